#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtQml/QQmlParserStatus>
#include <memory>

#include "core/desktop_shell/desktop_shell.h"
#include "core/util/subscription.h"
#include "screen/operation.h"
#include "screen/page_questions.h"

namespace velmora {

// The desktop section of the settings screen: the close button's behaviour, whether there is a
// tray to close to, and removing the background service.
class DesktopSettingsViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(DesktopSettingsModel)
  Q_PROPERTY(CloseBehavior closeBehavior READ closeBehavior NOTIFY closeBehaviorChanged)
  Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY trayAvailableChanged)
  Q_PROPERTY(velmora::PageQuestions* questions READ questions CONSTANT)
  Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY startAtLoginChanged)

 public:
  enum CloseBehavior { MinimizeToTray, QuitApp };
  Q_ENUM(CloseBehavior)

  explicit DesktopSettingsViewModel(QObject* parent = nullptr);
  ~DesktopSettingsViewModel() override;
  void classBegin() override {}
  void componentComplete() override;

  CloseBehavior closeBehavior() const { return closeBehavior_; }
  bool trayAvailable() const { return trayAvailable_; }
  PageQuestions* questions() const { return questions_; }

  Q_INVOKABLE void setCloseBehavior(velmora::DesktopSettingsViewModel::CloseBehavior behavior);
  // Asks first; declined, it ends without a message. Succeeds with "desktopStopHelperDone",
  // fails with "desktopStopHelperFailed".
  Q_INVOKABLE velmora::Operation* removeBackgroundService();

  // Whether the sign-in autostart entry is there (read from disk each time the section opens).
  bool startAtLogin() const { return startAtLogin_; }
  // Writes or removes the entry; false when that failed (the switch stays as it was).
  Q_INVOKABLE bool setStartAtLogin(bool on);

 signals:
  void closeBehaviorChanged();
  void trayAvailableChanged();
  void startAtLoginChanged();

 private:
  void apply(DesktopCloseBehavior behavior);

  std::shared_ptr<DesktopCloseBehaviorController> controller_;
  std::shared_ptr<DesktopTunnelControl> tunnel_;
  CloseBehavior closeBehavior_ = MinimizeToTray;
  bool trayAvailable_ = false;
  bool startAtLogin_ = false;
  PageQuestions* questions_ = new PageQuestions(this);
  Subscription sub_;
};

}  // namespace velmora
