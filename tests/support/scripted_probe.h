#pragma once

// A latency probe whose answers the test gives line by line.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/lines/latency.h"
#include "core/util/async.h"

namespace velmora::testing {

struct ScriptedProbe {
  struct Call {
    QString id;
    Completer<LatencyReading> answer;
  };
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();

  LatencyProbe probe() const {
    return [calls = calls](Line line) -> QCoro::Task<LatencyReading> {
      Completer<LatencyReading> answer;
      calls->push_back({line.id, answer});
      co_return co_await answer.wait();
    };
  }
  std::vector<QString> ids() const {
    std::vector<QString> out;
    for (const auto& c : *calls) out.push_back(c.id);
    return out;
  }
  int open() const {
    int n = 0;
    for (const auto& c : *calls) n += !c.answer.isCompleted();
    return n;
  }
  // Answers the oldest open probe of the line; a line without one fails the test.
  bool answer(const QString& id, LatencyReading reading) {
    return settle(id, [&](Completer<LatencyReading>& a) { a.complete(reading); });
  }
  bool fail(const QString& id) {
    return settle(id, [](Completer<LatencyReading>& a) {
      a.fail(std::make_exception_ptr(std::runtime_error("probe broke")));
    });
  }
  // Answers every open probe, including those started meanwhile.
  void answerAll(const std::function<LatencyReading(const QString&)>& reading) {
    for (bool more = true; more;) {
      more = false;
      for (std::size_t i = 0; i < calls->size(); ++i) {
        if ((*calls)[i].answer.isCompleted()) continue;
        const QString id = (*calls)[i].id;
        answer(id, reading(id));
        more = true;
        break;
      }
    }
  }

 private:
  bool settle(const QString& id, const std::function<void(Completer<LatencyReading>&)>& how) {
    for (auto& c : *calls) {
      if (c.id == id && !c.answer.isCompleted()) {
        auto answer = c.answer;  // settling starts the next probe, which grows the list
        how(answer);
        return true;
      }
    }
    ADD_FAILURE() << "no running probe for " << id.toStdString();
    return false;
  }
};

}  // namespace velmora::testing
