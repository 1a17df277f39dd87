#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <memory>

#include "screen/operation.h"

namespace velmora {

class Graph;

// The sign-in screen's logic: field checks, the consent rule, the code request with its
// 60-second cool-down on the graph's clock, and the session operation of each mode.
class AuthViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AuthModel)
  Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
  Q_PROPERTY(bool useCode READ useCode WRITE setUseCode NOTIFY useCodeChanged)
  Q_PROPERTY(bool consented READ consented NOTIFY consentedChanged)
  Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
  Q_PROPERTY(int cooldown READ cooldown NOTIFY cooldownChanged)
  Q_PROPERTY(bool loginMode READ loginMode NOTIFY modeChanged)

 public:
  explicit AuthViewModel(QObject* parent = nullptr);
  ~AuthViewModel() override;

  QString mode() const { return mode_; }
  void setMode(const QString& mode);
  bool useCode() const { return useCode_; }
  void setUseCode(bool v);
  bool consented() const;
  bool sending() const { return sending_; }
  int cooldown() const { return cooldown_; }
  bool loginMode() const { return mode_ == u"login" || mode_ == u"code"; }

  // Error keys ("" when the value passes).
  Q_INVOKABLE QString emailError(const QString& email) const;
  Q_INVOKABLE QString passwordError(const QString& password) const;
  Q_INVOKABLE QString requiredError(const QString& value, bool trim) const;
  Q_INVOKABLE QString confirmError(const QString& password, const QString& confirm) const;

  // Starts the code request; null with the error already chosen (emitted as refused(key)) when
  // nothing was sent.
  Q_INVOKABLE velmora::Operation* sendCode(const QString& email, bool consentTicked);
  // Runs the mode's session operation with the (already validated) inputs. On success the
  // operation's key is a message to show ("" for none) and its value where to go now ("/",
  // "/auth/login", or "" for nowhere).
  Q_INVOKABLE velmora::Operation* submit(const QString& email, const QString& password,
                                         const QString& code, const QString& oldPassword,
                                         const QString& confirm, bool signOutOthers,
                                         bool consentTicked);

 signals:
  void modeChanged();
  void useCodeChanged();
  void consentedChanged();
  void sendingChanged();
  void cooldownChanged();
  void refused(const QString& key);
  void codeSent();

 private:
  Graph* graph() const;
  void startCooldown();
  void setSending(bool v);
  void setCooldown(int v);

  QString mode_ = QStringLiteral("login");
  bool useCode_ = false;
  bool sending_ = false;
  int cooldown_ = 0;
  // Shared with running coroutines: false once the screen is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<int> timerGeneration_ = std::make_shared<int>(0);
};

}  // namespace velmora
