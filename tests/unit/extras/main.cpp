#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  // Times are shown in local time: one fixed zone without daylight saving makes them literal.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
