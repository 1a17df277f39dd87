/*
 * Checks two pure helpers: scaling a window rectangle from 96 DPI, and turning UTF-16 program
 * arguments into UTF-8.
 */
#include <gtest/gtest.h>

#include "runner_logic.h"

using namespace velmora::runner;

TEST(RunnerLogic, WindowRectScalesWithMonitorDpi) {
  const Rect logical{10, 10, 400, 740};
  EXPECT_EQ(scaleToDpi(logical, 96), logical);
  EXPECT_EQ(scaleToDpi(logical, 144), (Rect{15, 15, 600, 1110}));
  // The factor is 120/96 = 1.25: 10 becomes 12.5 and comes out as 12, while 740 becomes exactly
  // 925.
  EXPECT_EQ(scaleToDpi(logical, 120), (Rect{12, 12, 500, 925}));
}

TEST(RunnerLogic, ArgumentsDropProgramAndRefuseInvalidUtf16) {
  const std::u16string lone(1, char16_t(0xD800));
  const auto args =
      argumentsFromUtf16({u"velmora.exe", u"--flag", lone, u"\u4e2d\u6587", u"\U0001F43C", u""});
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "--flag");
  EXPECT_EQ(args[1], "") << "an invalid argument keeps its place as an empty text";
  EXPECT_EQ(args[2], "\xe4\xb8\xad\xe6\x96\x87");
  EXPECT_EQ(args[3], "\xf0\x9f\x90\xbc");
  EXPECT_EQ(args[4], "");
  EXPECT_TRUE(argumentsFromUtf16({}).empty());

  std::u16string longArg(40000, u'a');
  // Overlong arguments are cut, not refused: 40000 units come out as 32767 bytes.
  EXPECT_EQ(argumentsFromUtf16({u"p", longArg})[0].size(), 32767u);
}
