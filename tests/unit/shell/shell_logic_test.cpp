/*
 * Runs one ReconnectLoop on a fake clock, recording the time of each refresh, so minutes of
 * back-off pass without real waiting. The sections share that loop and build on each other:
 * back-off, reset, immediate reconnects, then leaving the shell.
 */
#include <gtest/gtest.h>

#include "core/util/clock.h"
#include "shell/shell_logic.h"

using namespace velmora;

TEST(ShellLogic, ReconnectBacksOffAndResets) {
  FakeClock clock;
  std::vector<qint64> refreshes;
  int initializes = 0;
  ReconnectLoop::Hooks hooks;
  hooks.refreshSession = [&]() -> QCoro::Task<void> {
    refreshes.push_back(clock.nowMs());
    throw std::runtime_error("offline");  // ignored
    // Never reached, but it makes the lambda a coroutine, so the exception lands in the task
    // instead of escaping from the call.
    co_return;
  };
  hooks.initializeConnection = [&]() -> QCoro::Task<void> {
    ++initializes;
    co_return;
  };
  auto loop = ReconnectLoop::create(clock, hooks);
  const qint64 t0 = clock.nowMs();
  loop->offlineChanged(true);
  clock.advance(120'000);
  std::vector<qint64> gaps;
  qint64 last = t0;
  for (auto t : refreshes) {
    gaps.push_back(t - last);
    last = t;
  }
  ASSERT_GE(gaps.size(), 5u);
  // The five gaps put refreshes at 5, 15, 35, 65 and 95 s, all within the 120 s advanced.
  EXPECT_EQ(std::vector<qint64>(gaps.begin(), gaps.begin() + 5),
            (std::vector<qint64>{5000, 10000, 20000, 30000, 30000}));
  // Equal counts show that initializeConnection still runs after a refresh that threw.
  EXPECT_EQ(initializes, static_cast<int>(refreshes.size()));

  // Online again: no timer, counter reset; offline again starts from 5 s.
  loop->offlineChanged(false);
  EXPECT_FALSE(loop->timerActive());
  EXPECT_EQ(loop->attempts(), 0);
  refreshes.clear();
  loop->offlineChanged(true);
  clock.advance(4999);
  EXPECT_TRUE(refreshes.empty());
  clock.advance(1);
  EXPECT_EQ(refreshes.size(), 1u);

  // The system coming back reconnects at once; the banner's retry too.
  loop->systemOnlineChanged(false);
  loop->systemOnlineChanged(true);
  EXPECT_EQ(refreshes.size(), 2u);
  loop->retry();
  EXPECT_EQ(refreshes.size(), 3u);

  // Leaving the shell stops the loop.
  loop->setShown(false);
  clock.advance(300'000);
  EXPECT_EQ(refreshes.size(), 3u);
}
