/*
 * Runs withDeadline with a 100 ms limit against a step the test finishes, fails or leaves hanging,
 * and checks what the caller sees. A fake clock moves time by hand, so each case is exact to the
 * millisecond and waits for nothing real.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/util/async.h"
#include "core/util/clock.h"
#include "core/util/deadline.h"

namespace velmora {
namespace {

// What the step does while the deadline runs, and what its caller sees.
enum class Step { finishes, fails, hangs };

struct Case {
  const char* name;
  Step step;
  qint64 stepAfterMs;
  std::optional<std::string> seen;  // the caller's failure, or none
};

TEST(DeadlineTest, PassesTheStepsOutcomeOrFailsWithTheTimeoutAtTheLimit) {
  const Case cases[] = {
      {"finished in time", Step::finishes, 99, std::nullopt},
      {"own failure passed on", Step::fails, 50, "step broke"},
      {"late finish is dropped", Step::finishes, 100, "timed out"},
      {"never finishes", Step::hangs, 0, "timed out"},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    Completer<bool> step;
    // The completer is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures would die with this temporary lambda.
    auto op = [](Completer<bool> s) -> QCoro::Task<void> { co_await s.wait(); }(step);
    bool done = false;
    std::optional<std::string> seen;
    [](QCoro::Task<void> t, bool& d,
       std::optional<std::string>& e) -> QCoro::Task<> {
      try {
        co_await std::move(t);
      } catch (const std::exception& ex) {
        e = ex.what();
      }
      d = true;
    }(withDeadline(clock, std::move(op), 100,
                                      std::make_exception_ptr(std::runtime_error("timed out"))),
                                      done, seen);

    if (c.step != Step::hangs) {
      // Time moves before the step settles. At 99 the step still wins; at 100 the limit has
      // already fired, so completing comes too late.
      clock->advance(c.stepAfterMs);
      if (c.step == Step::finishes) step.complete(true);
      if (c.step == Step::fails)
        step.fail(std::make_exception_ptr(std::runtime_error("step broke")));
    }
    clock->advance(200);
    EXPECT_TRUE(done) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

}  // namespace
}  // namespace velmora
