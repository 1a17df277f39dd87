#pragma once

// Every write of the account extras (mark read, remove a device, send feedback, claim the
// benefit, check in) runs here, through the same phases: submitting, then refreshing what the
// write changed, then confirmed. A write whose answer was lost or whose reload failed is never
// sent again on its own: `refreshFailed` stays until a retried reload or a change of session.

#include <QtCore/QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "core/extras/business_records.h"
#include "core/network/business_repository.h"
#include "core/util/graph.h"

namespace velmora {

enum class BusinessActionPhase { idle, submitting, refreshing, confirmed, refreshFailed, failed };

// What a submit step returned.
using BusinessActionResult = std::variant<std::monostate, WelfareResult, CheckInResult>;

struct BusinessActionState {
  BusinessActionPhase phase = BusinessActionPhase::idle;
  std::optional<QString> message;  // a localisation key or the service's own message
  BusinessActionResult result;

  bool operator==(const BusinessActionState&) const = default;
};

// States are shared and never changed: a new state is a new object, so a reader can tell
// whether an action moved on since it last looked.
using BusinessActionStateRef = std::shared_ptr<const BusinessActionState>;
// The published state: action key to state; an absent key reads as idle.
using BusinessActionMap = std::map<QString, BusinessActionStateRef>;

// The one idle state.
const BusinessActionStateRef& idleBusinessActionState();

// Action keys.
namespace actionKeys {
inline QString feedback() { return QStringLiteral("feedback"); }
inline QString welfare() { return QStringLiteral("welfare"); }
inline QString checkIn() { return QStringLiteral("checkIn"); }
inline QString notice(qint64 id) { return QStringLiteral("notice:") + QString::number(id); }
inline QString device(const QString& id) { return QStringLiteral("device:") + id; }
}  // namespace actionKeys

// What the controller asks of the rest of the application. The graph entry fills it in; tests
// may script it.
struct BusinessActionsDeps {
  std::function<int()> sessionEpoch;
  std::function<bool()> signedIn;
  std::function<std::shared_ptr<BusinessRepository>()> repository;
  // Each reloads one entry and finishes with its new value (or its failure).
  std::function<QCoro::Task<void>()> reloadUnread;
  std::function<QCoro::Task<void>()> reloadDevices;
  std::function<QCoro::Task<void>()> reloadFeedbackHistory;
  std::function<QCoro::Task<WelfareStatus>()> reloadWelfare;
  // Marks the check-in status for reloading without waiting for it.
  std::function<void()> invalidateCheckInStatus;
  // Reads the account again (a new membership or trial shows there).
  std::function<QCoro::Task<void>()> refreshAccount;
  std::function<void()> resetFeedbackDraft;
};

class BusinessActions : public StateNotifier<BusinessActionMap>,
                        public std::enable_shared_from_this<BusinessActions> {
 public:
  using Submit = std::function<QCoro::Task<BusinessActionResult>()>;
  using Refresh = std::function<QCoro::Task<void>()>;

  explicit BusinessActions(BusinessActionsDeps deps);

  // The state of key; never null.
  BusinessActionStateRef status(const QString& key) const;

  // Runs submit, then refresh, publishing each phase under key. False when the action did not
  // start (already running, confirmed, refreshFailed, or nobody signed in), when submit failed
  // (the failure becomes the state), or when the session changed meanwhile. Never throws.
  QCoro::Task<bool> run(QString key, Submit submit, Refresh refresh);
  // Forgets an idle, failed or confirmed action.
  void reset(const QString& key);
  // Reloads again after a failed reload; does nothing in any other phase.
  QCoro::Task<void> retryRefresh(QString key);
  // A new session: everything of the old one is forgotten and its running work publishes nothing.
  void resetSession();

  QCoro::Task<bool> readBulletin(qint64 id);
  QCoro::Task<bool> revokeDevice(AccountDevice device);
  QCoro::Task<bool> sendFeedback(int type, QString content);
  QCoro::Task<bool> claimWelfare();
  QCoro::Task<bool> checkIn();

  // The welfare page's reload: the benefit and check-in status and the account. A confirmed
  // check-in or claim that nothing touched since goes back to idle once the data shows the
  // action open again. Fails when a read fails.
  QCoro::Task<void> refreshWelfare();
  // Reads the account again.
  QCoro::Task<void> refreshBenefits();

 private:
  bool current(int session, int epoch) const;
  void set(const QString& key, BusinessActionState state);
  // Runs the registered reload of key and publishes its outcome for the capture (session, epoch).
  static QCoro::Task<void> refreshStep(std::weak_ptr<BusinessActions> weak, QString key,
                                       int session, int epoch);

  BusinessActionsDeps deps_;
  std::map<QString, Refresh> refreshers_;
  int session_ = 0;
};

// Runs both, concurrently, and finishes when both have; fails with the first failure.
QCoro::Task<void> bothOf(QCoro::Task<void> a, QCoro::Task<void> b);

}  // namespace velmora
