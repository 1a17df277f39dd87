/*
 * Declares the loop that retries the session, the payments and the connection while the
 * application is offline. Its owner reports the offline state, the system's network and whether
 * the shell is shown; the loop keeps the timing and calls the owner's hooks in turn.
 */
#pragma once

#include <QtCore/QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velmora {

class Clock;

// Brings the application back while it is offline: retries after 5, 10, 20, 30, 30 … seconds.
class ReconnectLoop : public std::enable_shared_from_this<ReconnectLoop> {
 public:
  // An empty hook is skipped. If resumePayments throws, initializeConnection is not run in that
  // attempt.
  struct Hooks {
    std::function<QCoro::Task<void>()> refreshSession;
    std::function<QCoro::Task<void>()> resumePayments;
    std::function<QCoro::Task<void>()> initializeConnection;
  };
  static std::shared_ptr<ReconnectLoop> create(Clock& clock, Hooks hooks);

  void offlineChanged(bool offline);
  void systemOnlineChanged(std::optional<bool> online);
  // The offline banner's retry.
  void retry();
  // Leaving the shell cancels the timer.
  void setShown(bool shown);

  int attempts() const { return attempts_; }
  bool timerActive() const { return timerActive_; }
  int reconnects() const { return reconnects_; }

 private:
  // Private so that create puts the loop in a shared_ptr, which shared_from_this needs.
  ReconnectLoop(Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}
  void cancelTimer();
  void schedule();
  void reconnectNow();
  QCoro::Task<> reconnect();

  Clock& clock_;
  Hooks hooks_;
  // Empty until the first report, and read as not offline until then.
  std::optional<bool> offline_;
  std::optional<bool> systemOnline_;
  bool shown_ = true;
  int attempts_ = 0;
  // Raised by each cancel; a timer that took an older number does nothing on waking.
  int timerGeneration_ = 0;
  bool timerActive_ = false;
  int reconnects_ = 0;
};

}  // namespace velmora
