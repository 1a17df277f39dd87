#pragma once

// The account extras as the service answers them: announcements, signed-in devices, feedback,
// support contacts, the membership benefit and the daily check-in. Every record is built only
// through the lenient readers below, so an odd value shows as empty rather than failing the list.

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <optional>
#include <vector>

#include "core/network/business_repository.h"
#include "core/util/json_readers.h"

namespace velmora {

// A display text for a time the service sends as seconds, milliseconds or ISO 8601: the local
// time as year-month-day hour:minute; "—" for nothing or 0; a text it cannot read as it is.
QString businessTime(const Json& value);
// The local time of an instant as businessTime writes it.
QString businessTimeText(const QDateTime& instant);
// The integer of the value when it is 0 or more; otherwise none.
std::optional<qint64> welfareMinutes(const Json& value);
// Seconds from 1 to 8640000000000 as businessTime writes them; otherwise none.
std::optional<QString> welfareExpiry(const Json& value);

struct Bulletin {
  std::optional<qint64> id;
  QString title;
  QString content;  // may hold HTML
  QString publishTime;

  static Bulletin fromJson(const Json& map);
  bool operator==(const Bulletin&) const = default;
};

struct AccountDevice {
  QString id;
  QString deviceName;
  QString platform;
  QString lastSeen;
  bool isSelf = false;

  static AccountDevice fromJson(const Json& map);
  bool operator==(const AccountDevice&) const = default;
};

struct FeedbackRecord {
  std::optional<qint64> type;
  QString content;
  QString reply;
  QString createdAt;
  QString repliedAt;

  static FeedbackRecord fromJson(const Json& map);
  bool operator==(const FeedbackRecord&) const = default;
};

// What the feedback form holds between visits of the same session.
struct FeedbackDraft {
  int type = 1;  // 1 to 4
  QString content;

  bool operator==(const FeedbackDraft&) const = default;
};

struct SupportContacts {
  QString customerEmail;
  QString companyEmail;
  QString officialAddress;

  static SupportContacts fromJson(const Json& map);
  bool operator==(const SupportContacts&) const = default;
};

struct WelfareStatus {
  std::optional<bool> canClaim;
  std::optional<qint64> durationMinutes;

  static WelfareStatus fromJson(const Json& map);
  bool operator==(const WelfareStatus&) const = default;
};

struct WelfareResult {
  std::optional<bool> claimed;
  std::optional<qint64> durationMinutes;
  std::optional<QString> expireAt;

  static WelfareResult fromJson(const Json& map);
  bool operator==(const WelfareResult&) const = default;
};

struct CheckInStatus {
  bool canCheckIn = false;  // today's check-in is still open
  bool enabled = false;     // false: the welfare page hides the check-in card

  static CheckInStatus fromJson(const Json& map);
  bool operator==(const CheckInStatus&) const = default;
};

struct CheckInResult {
  QString message;  // the envelope's message: the action's success text

  bool operator==(const CheckInResult&) const = default;
};

template <class Record>
std::vector<Record> recordsOf(const std::vector<Json>& list) {
  std::vector<Record> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(Record::fromJson(e));
  return out;
}

}  // namespace velmora
