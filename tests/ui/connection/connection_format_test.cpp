/*
 * Checks the display text of transfer rates and durations, mostly by running tables of inputs
 * against expected strings. The free functions are called directly, while the QVariant entry point
 * is tested separately for the missing values QML can pass.
 */
#include <gtest/gtest.h>

#include "features/connection/connection_format.h"

namespace velmora {
namespace {

TEST(ConnectionFormat, RateUnitsChangeAtTheirBoundaries) {
  struct Case {
    std::optional<qint64> value;
    const char* expected;
  };
  // Units step at powers of 1024 and keep one decimal, so 1048575 still counts as KB: 1048575 /
  // 1024 is 1023.999, shown as 1024.0.
  const Case cases[] = {
      {std::nullopt, "—"},      {-5, "0 B/s"},         {0, "0 B/s"},
      {1023, "1023 B/s"},       {1024, "1.0 KB/s"},    {1536, "1.5 KB/s"},
      {1048575, "1024.0 KB/s"}, {1048576, "1.0 MB/s"}, {5 * 1048576 + 524288, "5.5 MB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : -1);
    EXPECT_EQ(formatRate(c.value), QString::fromUtf8(c.expected));
  }
}

TEST(ConnectionFormat, QmlRateTreatsMissingValuesAsAbsent) {
  ConnectionFormat format;
  EXPECT_EQ(format.rate(QVariant()), QStringLiteral("—"));
  EXPECT_EQ(format.rate(QVariant::fromValue(nullptr)), QStringLiteral("—"));
  EXPECT_EQ(format.rate(QVariant(2048)), QStringLiteral("2.0 KB/s"));
}

TEST(ConnectionFormat, DurationKeepsTwoDigitsAndUnboundedHours) {
  struct Case {
    qint64 ms;
    const char* expected;
  };
  // Milliseconds are cut off, not rounded (999 gives zero seconds), hours do not wrap at 24, and
  // negative input reads as zero.
  const Case cases[] = {
      {0, "00:00:00"},
      {999, "00:00:00"},
      {61'000, "00:01:01"},
      {(23 * 3600 + 59 * 60 + 59) * 1000LL, "23:59:59"},
      {(25 * 3600) * 1000LL, "25:00:00"},
      {(123 * 3600 + 4 * 60 + 5) * 1000LL, "123:04:05"},
      {-5000, "00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(formatDuration(c.ms), QString::fromLatin1(c.expected));
  }
}

}  // namespace
}  // namespace velmora
