// The lenient readers and the records built with them: what an odd answer turns into.

#include <gtest/gtest.h>

#include "core/extras/business_records.h"
#include "core/lottery/lottery_records.h"

namespace velmora {
namespace {

// Runs `fn` and hands back the ApiFailure it throws. When `fn` returns normally the result is the
// code 0 and "none" pair, so a reader that accepts what it should refuse shows up as a mismatch in
// the caller's comparison. An exception of another type is not caught here and goes on to the test
// framework.
ApiFailure failureOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ApiFailure& f) {
    return f;
  }
  return {0, QStringLiteral("none")};
}

// The test program runs in Asia/Tokyo (UTC+9, no daylight saving).
TEST(BusinessReaders, TimesInSecondsMillisecondsAndText) {
  // 1741305900 is 2025-03-07 00:05 UTC, and nine hours more give 09:05. A negative count is a real
  // time before 1970, while 0, as a number or as text, means no time and shows a dash. Text that
  // is neither a whole number nor a date comes back as it is, without its outer spaces.
  struct Case {
    const char* json;
    const char* shown;
  } cases[] = {
      {"1741305900", "2025-03-07 09:05"},
      {"1741305900000", "2025-03-07 09:05"},  // the same instant in milliseconds
      {R"(" 1741305900 ")", "2025-03-07 09:05"},
      {R"("2025-03-07T00:05:00Z")", "2025-03-07 09:05"},
      {"-86400", "1969-12-31 09:00"},
      {"0", "—"},
      {R"("0")", "—"},
      {R"("  ")", "—"},
      {"null", "—"},
      {R"("next week")", "next week"},
      {R"(" 7.5 ")", "7.5"},
  };
  for (const auto& c : cases) {
    // The dash is more than one byte in the source text, hence the explicit UTF-8 conversion.
    EXPECT_EQ(businessTime(Json::parse(c.json)), QString::fromUtf8(c.shown)) << c.json;
  }
}

TEST(BusinessReaders, FlagsMinutesAndExpiry) {
  // One JSON value goes through three readers, and `nullopt` means that the reader found nothing
  // usable. The value 2 shows why they are separate: it is no flag, but it is a valid number of
  // minutes and a valid expiry. Zero is a flag and a duration, yet no expiry. The expiry counts
  // seconds even for huge numbers: 8640000000000 seconds are 100,000,000 days, the last value
  // accepted, and one more gives none.
  struct Case {
    const char* json;
    std::optional<bool> flag;
    std::optional<qint64> minutes;
    std::optional<QString> expiry;
  } cases[] = {
      {"true", true, std::nullopt, std::nullopt},
      {"1", true, 1, QStringLiteral("1970-01-01 09:00")},
      {R"("1")", true, 1, QStringLiteral("1970-01-01 09:00")},
      {R"("true")", true, std::nullopt, std::nullopt},
      {"false", false, std::nullopt, std::nullopt},
      {"0", false, 0, std::nullopt},
      {R"("false")", false, std::nullopt, std::nullopt},
      {"2", std::nullopt, 2, QStringLiteral("1970-01-01 09:00")},
      {R"("yes")", std::nullopt, std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"8640000000000", std::nullopt, 8640000000000, QStringLiteral("275760-09-13 09:00")},
      {"8640000000001", std::nullopt, 8640000000001, std::nullopt},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    // Comparing optionals keeps "unknown" apart from "false"; a plain truth test would mix them
    // up.
    EXPECT_EQ(welfareBoolean(v), c.flag) << c.json;
    EXPECT_EQ(welfareMinutes(v), c.minutes) << c.json;
    EXPECT_EQ(welfareExpiry(v), c.expiry) << c.json;
  }
}

TEST(BusinessReaders, ListsAndObjectsOfTheWrongShapeFailWhole) {
  // One element that is not an object spoils the whole list, even after a good one: nothing is
  // skipped and no partial list comes back.
  const char* bad[] = {R"([{"id":1},7])", R"([{"id":1},null])", R"({"id":1})", "null", "[[]]"};
  for (const char* json : bad) {
    EXPECT_EQ(failureOf([&] { businessList(Json::parse(json)); }), failures::responseDecodeError())
        << json;
  }
  // An empty array is a valid answer with no entries, not a failure.
  EXPECT_TRUE(businessList(Json::array()).empty());
  for (const char* json : {"[]", "null", R"("x")"}) {
    EXPECT_EQ(failureOf([&] { businessObject(Json::parse(json)); }),
              failures::responseDecodeError())
        << json;
  }
}

TEST(BusinessRecords, ReadLenientlyFromTheirKeys) {
  const auto bulletin = Bulletin::fromJson(Json::parse(
      R"({"id":"12","title":" Notice ","content":"<p>x</p>","publish_time":1741305900})"));
  EXPECT_EQ(bulletin.id, 12);
  EXPECT_EQ(bulletin.title, "Notice");
  EXPECT_EQ(bulletin.publishTime, "2025-03-07 09:05");
  // An id that is no number leaves the field without a value instead of failing the record.
  EXPECT_FALSE(Bulletin::fromJson(Json::parse(R"({"id":"n/a"})")).id);

  const auto device = AccountDevice::fromJson(Json::parse(
      R"({"id":7,"device_name":"Laptop","platform":"linux","last_seen_at":"0","is_self":"1"})"));
  // This id is kept as text, so the number 7 becomes "7", whereas the bulletin's "12" above became
  // a number.
  EXPECT_EQ(device.id, "7");
  EXPECT_EQ(device.lastSeen, "—");
  EXPECT_TRUE(device.isSelf);
  // The text "1" counts as yes for this field but the text "true" does not, which is stricter than
  // `welfareBoolean`.
  EXPECT_FALSE(AccountDevice::fromJson(Json::parse(R"({"is_self":"true"})")).isSelf);

  const auto feedback = FeedbackRecord::fromJson(
      Json::parse(R"({"type":3,"content":"slow","reply":null,"created_at":1741305900000})"));
  EXPECT_EQ(feedback.type, 3);
  // A null reply becomes an empty string, and the absent reply time shows the same dash as a null
  // one.
  EXPECT_EQ(feedback.reply, "");
  EXPECT_EQ(feedback.createdAt, "2025-03-07 09:05");
  EXPECT_EQ(feedback.repliedAt, "—");

  // The two answers are independent: status 0 with enabled "1" is enabled but allows no check-in.
  // Status 2 allows none either, and missing keys read as no.
  struct CheckIn {
    const char* json;
    bool canCheckIn;
    bool enabled;
  } checkIns[] = {
      {R"({"status":1,"enabled":1})", true, true},
      {R"({"status":"1","enabled":true})", true, true},
      {R"({"status":0,"enabled":"1"})", false, true},
      {R"({"status":2,"enabled":"true"})", false, false},
      {R"({})", false, false},
  };
  for (const auto& c : checkIns) {
    const auto s = CheckInStatus::fromJson(Json::parse(c.json));
    EXPECT_EQ(s.canCheckIn, c.canCheckIn) << c.json;
    EXPECT_EQ(s.enabled, c.enabled) << c.json;
  }

  const auto claimed = WelfareResult::fromJson(
      Json::parse(R"({"claimed":"1","duration_minutes":-3,"expire_at":1741305900})"));
  EXPECT_EQ(claimed.claimed, true);
  // A negative duration is dropped on its own; the flag and the expiry beside it are still read.
  EXPECT_FALSE(claimed.durationMinutes);
  EXPECT_EQ(claimed.expireAt, "2025-03-07 09:05");
  const auto status =
      WelfareStatus::fromJson(Json::parse(R"({"can_claim":"maybe","duration_minutes":"1440"})"));
  EXPECT_FALSE(status.canClaim);
  EXPECT_EQ(status.durationMinutes, 1440);
}

TEST(LotteryRecords, CycleIdentityAndDecodingFailures) {
  const auto info = LotteryInfo::fromJson(Json::parse(
      R"({"activity_id":"7","activity_name":"Weekly","can_claim":1,"winner_count":-1,
          "cycle_start_time":"2025-03-03T00:00:00Z","cycle_end_time":"2025-03-10T00:00:00Z"})"));
  // The identity joins the activity id and both cycle times with colons, using the time texts as
  // received rather than in local time.
  EXPECT_EQ(info.cycle(), "7:2025-03-03T00:00:00Z:2025-03-10T00:00:00Z");
  EXPECT_EQ(info.canClaim, true);
  EXPECT_FALSE(info.winnerCount);
  // Each part is required: the first input has no activity id, and the second has an end time of
  // spaces, which counts as missing.
  for (const char* json : {R"({"cycle_start_time":"a","cycle_end_time":"b"})",
                           R"({"activity_id":7,"cycle_start_time":"a","cycle_end_time":" "})"}) {
    EXPECT_FALSE(LotteryInfo::fromJson(Json::parse(json)).cycle()) << json;
  }

  const auto page = LotteryRecords::fromJson(
      Json::parse(R"({"list":[{"id":"3","reward_minutes":"720"}],"page":"2","has_more":0})"));
  ASSERT_EQ(page.list.size(), 1u);
  EXPECT_EQ(page.list[0].id, 3);
  EXPECT_EQ(page.list[0].rewardMinutes, 720);
  EXPECT_EQ(page.page, 2);
  EXPECT_EQ(page.hasMore, false);

  // The page is stricter than its fields: a list entry that is no object, or no list at all, fails
  // the whole page.
  const char* badRecords[] = {R"({"list":[{"id":1},5],"page":1})", R"({"page":1})"};
  for (const char* json : badRecords) {
    EXPECT_EQ(failureOf([&] { LotteryRecords::fromJson(Json::parse(json)); }),
              failures::responseDecodeError())
        << json;
  }
  EXPECT_EQ(LotteryResult::fromJson(Json::parse(R"({"won":"1","reward_minutes":720})")),
            (LotteryResult{true, 720}));
  // `won` must be present and readable. A draw without a clear outcome is a decoding failure, not
  // a loss.
  for (const char* json : {R"({"reward_minutes":720})", R"({"won":"yes"})"}) {
    EXPECT_EQ(failureOf([&] { LotteryResult::fromJson(Json::parse(json)); }),
              failures::responseDecodeError())
        << json;
  }
}

}  // namespace
}  // namespace velmora
