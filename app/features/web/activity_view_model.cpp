/*
 * Decides what an activity page may do with its address: show an error or offer it to the system
 * browser. start() arms a time limit, checks the address and ends in fail() or in the ready state,
 * both of which disarm the guard. A change of the session epoch after the start also ends in
 * fail().
 */
#include "features/web/activity_view_model.h"

#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

#include "core/app_providers.h"
#include "core/web/bridge_policy.h"
#include "screen/view_model_support.h"

namespace velmora {

const Value<ActivityTimeouts> activityTimeoutsProvider("activityTimeoutsProvider",
                                                       [](Ref&) { return ActivityTimeouts{}; });

ActivityLoadGuard::ActivityLoadGuard(std::function<void(const QString&)> fail)
    : fail_(std::move(fail)) {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    // Only the run that armed the timer may fail: the first start() moves the generation from 0 to
    // 1 and arms 1, the next one arms 2.
    if (!running_ || armed_ != generation_) return;
    // The run is closed before the callback, so the callback already sees a guard that is not
    // running.
    invalidate();
    fail_(QStringLiteral("activityLoadTimeout"));
  });
}

int ActivityLoadGuard::start(std::chrono::milliseconds limit) {
  invalidate();
  running_ = true;
  armed_ = generation_;
  timer_.start(limit);
  return generation_;
}

void ActivityLoadGuard::invalidate() {
  timer_.stop();
  ++generation_;
  running_ = false;
  ready_ = false;
}

ActivityViewModel::ActivityViewModel(QObject* parent)
    : QObject(parent), guard_([this](const QString& key) { fail(key); }) {}

ActivityViewModel::~ActivityViewModel() {
  // From here on fail() returns at once, so a late call emits no signal from an object being
  // destroyed.
  disposed_ = true;
  ++generation_;
  guard_.invalidate();
}

void ActivityViewModel::componentComplete() {
  if (Graph* g = graphOf(this)) {
    // Listening begins before start(); until started_ is set, onSessionEpoch() ignores what it is
    // given.
    epochSub_ = g->listen(sessionEpochProvider, [this](int epoch) { onSessionEpoch(epoch); });
  }
  start();
}

QString ActivityViewModel::errorTitle() const {
  if (error_.isEmpty()) return {};
  return error_ == QLatin1String("inviteUnavailable") ? QStringLiteral("inviteUnavailableTitle")
                                                      : QStringLiteral("loadFailedTitle");
}

void ActivityViewModel::start() {
  ++generation_;
  started_ = true;
  Graph* g = graphOf(this);
  epoch_ = g ? g->read(sessionEpochProvider) : 0;
  loading_ = true;
  error_.clear();
  browserReady_ = false;
  // Armed before the checks; each return through fail() below stops the timer again.
  guard_.start(g ? g->read(activityTimeoutsProvider).load : ActivityTimeouts{}.load);
  emit stateChanged();

  const QUrl uri(url_, QUrl::StrictMode);
  if (!activityUriConfigured(uri)) return fail(QStringLiteral("linkNotConfigured"));
  if (bridge_) {
    const AppConfig config = g ? g->read(configProvider) : AppConfig{};
    if (!BridgePolicy(config, allowInvitePages_).trusted(uri)) {
      return fail(QStringLiteral("untrustedPage"));
    }
  }
#ifdef Q_OS_WIN
  fail(QStringLiteral("desktopWebviewUnsupported"));
#else
  // No embedded web view here: a page that needs the bridge only works in the mobile app; any
  // other checked page opens in the system browser.
  if (bridge_) return fail(QStringLiteral("desktopBridgeUnsupported"));
  // Without this the timer would still run and replace the ready state with a timeout error, after
  // 20 seconds by default.
  guard_.invalidate();
  loading_ = false;
  browserReady_ = true;
  emit stateChanged();
#endif
}

void ActivityViewModel::fail(const QString& key) {
  if (disposed_) return;
  guard_.invalidate();
  loading_ = false;
  browserReady_ = false;
  error_ = key;
  emit stateChanged();
}

void ActivityViewModel::retry() {
  guard_.invalidate();
  // The opener takes over here, so the error and the other page states stay as they are.
  if (openerRetries_) {
    emit retryRequested();
    return;
  }
  error_.clear();
  start();
}

bool ActivityViewModel::openInBrowser() {
  if (!browserReady_) return false;
  return QDesktopServices::openUrl(QUrl(url_, QUrl::StrictMode));
}

void ActivityViewModel::onSessionEpoch(int epoch) {
  // An epoch equal to the one read in start() is no change and leaves the page alone.
  if (started_ && epoch != epoch_) fail(QStringLiteral("sessionChanged"));
}

}  // namespace velmora
