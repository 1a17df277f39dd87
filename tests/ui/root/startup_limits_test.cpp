// The application raises its soft open-file limit to the hard one as it starts, so that the
// proxy core, which fits its connection caps to the soft limit, gets what the system allows.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "screen_harness.h"

using namespace velmora;

TEST(Startup, RaisesTheSoftOpenFileLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 1024 || saved.rlim_max == RLIM_INFINITY) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise to";
  }
  // As a desktop session starts programs.
  const rlimit desktop{1024, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &desktop), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  ScreenHarness h;
  ASSERT_TRUE(h.waitForShown("startup-launch"));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max) << "the hard limit must stay";
}
