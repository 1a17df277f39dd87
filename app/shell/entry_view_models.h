#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <memory>

#include "core/util/subscription.h"
#include "screen/operation.h"

namespace velmora {

// What the start-up and welcome screens read of the session and the launch state, and the
// operations they run.
class EntryViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(EntryModel)
  // "loading", "error", "signedIn" or "signedOut".
  Q_PROPERTY(QString sessionPhase READ sessionPhase NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionErrorKey READ sessionErrorKey NOTIFY sessionChanged)
  Q_PROPERTY(bool launchIntroComplete READ launchIntroComplete NOTIFY launchChanged)
  Q_PROPERTY(bool consented READ consented NOTIFY consentedChanged)
  Q_PROPERTY(bool developmentBannerVisible READ developmentBannerVisible CONSTANT)

 public:
  explicit EntryViewModel(QObject* parent = nullptr);
  ~EntryViewModel() override;

  QString sessionPhase() const;
  QString sessionErrorKey() const;
  bool launchIntroComplete() const;
  bool consented() const;
  bool developmentBannerVisible() const;

  Q_INVOKABLE void completeLaunchIntro();
  // Stores the consent and signs in as a guest.
  Q_INVOKABLE velmora::Operation* startAsGuest();
  Q_INVOKABLE velmora::Operation* retryRestore();

 signals:
  void sessionChanged();
  void launchChanged();
  void consentedChanged();

 private:
  void attach() const;
  mutable bool attached_ = false;
  mutable Subscription sessionSub_;
  mutable Subscription launchSub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
