// A scripted platform for DesktopTunService: answers come from lists, every call is counted.
#pragma once

#include <QtCore/QStringList>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/util/clock.h"
#include "core/vpn/desktop/desktop_tun_service.h"

namespace velmora::desktop::testing {

// The warnings logged while `run` runs.
inline QStringList captureWarnings(const std::function<void()>& run) {
  // A Qt message handler is a plain function pointer, so the lambda cannot capture the list and
  // reaches it through this static. Messages other than warnings are dropped while `run` runs.
  static QStringList* sink = nullptr;
  QStringList captured;
  sink = &captured;
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg && sink) sink->append(text);
      });
  run();
  qInstallMessageHandler(previous);
  sink = nullptr;
  return captured;
}

// Sleeps return at once and move the clock, so that probe loops run instantly but their waits
// stay measurable.
class InstantClock final : public Clock {
 public:
  qint64 nowMs() const override { return now; }
  QCoro::Task<> sleep(qint64 ms) override {
    // Two sleeps of 250 leave `now` at 500 and `sleeps` at 2.
    now += ms;
    ++sleeps;
    co_return;
  }
  qint64 now = 0;
  int sleeps = 0;
};

// The defaults play a valid helper that is not running yet: inspection says ready, the port is
// closed and a launch succeeds.
struct FakePlatform {
  DesktopTunHelperInspection inspection{DesktopTunHelperInspectionStatus::ready, std::nullopt};
  // Consumed front to back; the last answer repeats.
  std::deque<bool> portOpen{false};
  DesktopTunPortOwner owner = DesktopTunPortOwner::helper;
  bool ownerThrows = false;
  std::string holder = "pid=4242 uid=0 program=/usr/lib/velmora/OrvikCli";
  std::optional<std::string> routeTable;
  DesktopTunHelperLaunchResult launch{DesktopTunHelperLaunchStatus::started, std::nullopt,
                                      std::nullopt};
  // Empty means that the exit was accepted; a text is the reason it was refused.
  std::optional<std::string> exitFailure;
  // Turned off, it plays a helper that accepts the exit but keeps its port open.
  bool closeOnExit = true;
  // Control requests answer from here by command word; a missing word gets no answer.
  std::map<std::string, std::string> answers;
  std::vector<std::vector<std::string>> requests;

  int inspectCalls = 0, routeCalls = 0, probeCalls = 0, ownerCalls = 0, launchCalls = 0,
      exitCalls = 0, describeCalls = 0;

  // The list must hold at least one value, since front() of an empty deque is undefined. With
  // {false, true} the answers are false, true, true and so on.
  bool nextOpen() {
    ++probeCalls;
    const bool open = portOpen.front();
    if (portOpen.size() > 1) portOpen.pop_front();
    return open;
  }

  // The lambdas keep `this`, so the platform must outlive the operations. They are also coroutines
  // whose captures live in the lambda object, so the returned struct has to stay alive until a
  // running call ends.
  DesktopTunOperations operations() {
    DesktopTunOperations ops;
    ops.inspectHelper = [this]() -> QCoro::Task<DesktopTunHelperInspection> {
      ++inspectCalls;
      co_return inspection;
    };
    ops.readRouteTable = [this]() -> QCoro::Task<std::optional<std::string>> {
      ++routeCalls;
      co_return routeTable;
    };
    ops.isPortOpen = [this](std::uint16_t) -> QCoro::Task<bool> { co_return nextOpen(); };
    ops.inspectPortOwner = [this](std::uint16_t) -> QCoro::Task<DesktopTunPortOwner> {
      ++ownerCalls;
      // Thrown inside the coroutine, so the caller meets it when awaiting the result; the call is
      // counted first.
      if (ownerThrows) throw std::runtime_error("probe broke");
      co_return owner;
    };
    ops.describePortOwner = [this](std::uint16_t) -> QCoro::Task<std::string> {
      ++describeCalls;
      std::string text = holder;
      co_return text;
    };
    ops.launchHelper = [this]() -> QCoro::Task<DesktopTunHelperLaunchResult> {
      ++launchCalls;
      co_return launch;
    };
    ops.exitHelper = [this]() -> QCoro::Task<std::optional<std::string>> {
      ++exitCalls;
      // Replaces the whole list, so values still waiting in it are dropped and later probes say
      // closed.
      if (!exitFailure && closeOnExit) portOpen = {false};
      co_return exitFailure;
    };
    ops.readHelperLogTail = []() -> QCoro::Task<std::optional<std::string>> {
      co_return std::nullopt;
    };
    ops.helperRequest =
        [this](std::uint16_t,
               std::vector<std::string> words) -> QCoro::Task<std::optional<std::string>> {
      // Recorded before the lookup, so a request that gets no answer can be checked too.
      requests.push_back(words);
      // An empty command goes straight to end(), because words[0] would not exist.
      const auto it = words.empty() ? answers.end() : answers.find(words[0]);
      if (it == answers.end()) co_return std::nullopt;
      // A copy: co_return moves from what it is given, and the answer may be asked for again.
      std::string answer = it->second;
      co_return answer;
    };
    return ops;
  }
};

class FakeRuntime final : public DesktopTunRuntime {
 public:
  QCoro::Task<std::optional<QString>> start(QString path) override {
    // The path is recorded even when `startError` is set; an empty error means that the start
    // succeeded.
    started.push_back(path);
    co_return startError;
  }
  QCoro::Task<std::optional<QString>> stop() override {
    ++stops;
    co_return stopError;
  }
  std::vector<QString> started;
  int stops = 0;
  std::optional<QString> startError;
  std::optional<QString> stopError;
};

}  // namespace velmora::desktop::testing
