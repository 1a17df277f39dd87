/*
 * Checks windowClassFor on both sides of its limits: widths of 599 and 600, then 1023.9 and 1024,
 * and heights of 470 and 480, where a low window is compact even at 1200 wide.
 */
#include <gtest/gtest.h>

#include "screen/window_class.h"

using namespace velmora;

TEST(WindowClass, Thresholds) {
  struct Case {
    double w, h;
    WindowClass c;
  } cases[] = {
      {1000, 470, WindowClass::compact}, {1024, 600, WindowClass::expanded},
      {800, 600, WindowClass::medium},   {599, 900, WindowClass::compact},
      {600, 480, WindowClass::medium},   {1023.9, 480, WindowClass::medium},
      {400, 740, WindowClass::compact},  {1100, 700, WindowClass::expanded},
      {800, 500, WindowClass::medium},   {1024, 480, WindowClass::expanded},
      {1200, 400, WindowClass::compact},
  };
  for (const auto& c : cases) EXPECT_EQ(windowClassFor(c.w, c.h), c.c) << c.w << "x" << c.h;
}
