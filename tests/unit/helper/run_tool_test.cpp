// A tool run by the root helper inherits nothing: no environment, no descriptor beyond 0-2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "system_ops.h"

namespace {

using namespace std::chrono_literals;

TEST(RunTool, StartsTheToolWithNothingInherited) {
  ::setenv("ORVIK_TEST_MARK", "inherited", 1);
  const int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: would pass through exec
  ASSERT_GE(stray, 3);
  const std::string fd = "/proc/self/fd/" + std::to_string(stray);
  // The shell's exit status reports what it found.
  EXPECT_EQ(orvik::runTool("/bin/sh", {"-c", "[ -z \"$ORVIK_TEST_MARK\" ]"}), 0);
  EXPECT_EQ(orvik::runTool("/bin/sh", {"-c", "[ ! -e " + fd + " ]"}), 0);
  EXPECT_EQ(orvik::runTool("/bin/sh", {"-c", "[ -e /proc/self/fd/2 ] && exit 7"}), 7);
  ::close(stray);
  ::unsetenv("ORVIK_TEST_MARK");
}

TEST(RunTool, RefusesRelativePathsAndStopsAToolThatHangs) {
  EXPECT_EQ(orvik::runTool("sh", {"-c", "exit 0"}), -1);  // no PATH search, ever
  EXPECT_EQ(orvik::runTool("/nonexistent/tool", {}), 127);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(orvik::runTool("/bin/sh", {"-c", "sleep 30"}, 200ms), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
