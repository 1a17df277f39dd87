#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtQml/QQmlParserStatus>
#include <chrono>
#include <functional>

#include "core/util/graph.h"
#include "core/util/subscription.h"

namespace velmora {

struct ActivityTimeouts {
  std::chrono::milliseconds load{20'000};
  // The bridge's ready wait; nothing on this platform waits for it.
  std::chrono::milliseconds ready{5'000};
  bool operator==(const ActivityTimeouts&) const = default;
};
extern const Value<ActivityTimeouts> activityTimeoutsProvider;

// Fails a page load that runs too long. Every start() invalidates the run before it, so a late
// timer of an earlier run never fails a later one.
class ActivityLoadGuard {
 public:
  explicit ActivityLoadGuard(std::function<void(const QString&)> fail);

  int start(std::chrono::milliseconds limit);
  void invalidate();
  void markReady() { ready_ = true; }

  int generation() const { return generation_; }
  bool running() const { return running_; }
  bool ready() const { return ready_; }

 private:
  QTimer timer_;
  int generation_ = 0;
  int armed_ = -1;
  bool running_ = false;
  bool ready_ = false;
  std::function<void(const QString&)> fail_;
};

// The activity page's states. The page gives its inputs, then start() runs on first show.
// After the address checks a page ends in one of: an error, or (off Windows, without the bridge)
// ready to open in the system browser.
class ActivityViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(ActivityModel)
  Q_PROPERTY(QString url MEMBER url_ NOTIFY inputsChanged)
  Q_PROPERTY(QString html MEMBER html_ NOTIFY inputsChanged)
  Q_PROPERTY(bool bridge MEMBER bridge_ NOTIFY inputsChanged)
  Q_PROPERTY(bool customerService MEMBER customerService_ NOTIFY inputsChanged)
  Q_PROPERTY(bool allowInvitePages MEMBER allowInvitePages_ NOTIFY inputsChanged)
  // Set when the opener handles retry itself (retryRequested is emitted instead of a restart).
  Q_PROPERTY(bool openerRetries MEMBER openerRetries_ NOTIFY inputsChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY stateChanged)
  Q_PROPERTY(QString errorTitle READ errorTitle NOTIFY stateChanged)
  Q_PROPERTY(bool browserReady READ browserReady NOTIFY stateChanged)

 public:
  explicit ActivityViewModel(QObject* parent = nullptr);
  ~ActivityViewModel() override;

  void classBegin() override {}
  void componentComplete() override;

  bool loading() const { return loading_; }
  QString errorKey() const { return error_; }
  QString errorTitle() const;
  bool browserReady() const { return browserReady_; }

  Q_INVOKABLE void start();
  Q_INVOKABLE void retry();
  // Fails the page with a message key (ignored once the page is gone).
  Q_INVOKABLE void fail(const QString& key);
  // Opens the checked address in the system browser; false when nothing could open it.
  Q_INVOKABLE bool openInBrowser();

 signals:
  void inputsChanged();
  void stateChanged();
  void retryRequested();

 private:
  void onSessionEpoch(int epoch);

  QString url_;
  QString html_;
  bool bridge_ = false;
  bool customerService_ = false;
  bool allowInvitePages_ = false;
  bool openerRetries_ = false;

  bool loading_ = true;
  QString error_;
  bool browserReady_ = false;
  int generation_ = 0;
  int epoch_ = 0;
  bool started_ = false;
  bool disposed_ = false;
  ActivityLoadGuard guard_;
  Subscription epochSub_;
};

}  // namespace velmora
