#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusVariant>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace velmora {

class Preferences;

// The user's "Reduce motion" choice: follow the desktop, always reduce, never reduce.
enum class MotionPreference { system, on, off };
QString motionPreferenceName(MotionPreference preference);
MotionPreference motionPreferenceFromName(const QString& name);  // unknown: system

// Where the choice is kept (a global preference).
inline constexpr const char* kReduceMotionKey = "motion.reduce";

// What the desktop says, from its settings portal: GNOME's "enable-animations" and KDE's
// animation duration factor (0 = no animations). Either one asking for less motion is enough;
// nothing known (no bus, no portal, no such setting) is full motion.
bool desktopReducesMotion(std::optional<bool> enableAnimations,
                          std::optional<double> animationFactor);

// Whether screens keep still. VELMORA_REDUCED_MOTION=1 (`variable`) forces it for automation;
// otherwise the user's choice, and with "system" the desktop's.
bool resolveReducedMotion(MotionPreference preference, bool desktopReduces,
                          const QString& variable);

// Reads the desktop's motion settings from org.freedesktop.portal.Settings on the session bus,
// then follows their changes. Every call is asynchronous; until an answer comes, and for good
// without a bus or a portal, nothing is known.
class DesktopMotionPortal : public QObject {
  Q_OBJECT
 public:
  explicit DesktopMotionPortal(QDBusConnection bus = QDBusConnection::sessionBus(),
                               QObject* parent = nullptr);

  std::optional<bool> enableAnimations() const { return enableAnimations_; }
  std::optional<double> animationFactor() const { return animationFactor_; }
  bool reducesMotion() const { return desktopReducesMotion(enableAnimations_, animationFactor_); }
  // Whether the first reads have all been answered (or failed).
  bool settled() const { return pending_ == 0; }

 signals:
  void changed();
  void readsFinished();

 private slots:
  void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  void read(const QString& group, const QString& key);
  void take(const QString& group, const QString& key, const QVariant& value);

  QDBusConnection bus_;
  int pending_ = 0;
  std::optional<bool> enableAnimations_;
  std::optional<double> animationFactor_;
};

// The QML face: `MotionState.reducedMotion` for every screen, and the Settings row's choice.
class MotionState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool reducedMotion READ reducedMotion NOTIFY changed)
  Q_PROPERTY(QString preference READ preference NOTIFY changed)
  Q_PROPERTY(bool desktopReducesMotion READ desktopReduces NOTIFY changed)

 public:
  static MotionState* create(QQmlEngine* qml, QJSEngine*);
  MotionState(std::shared_ptr<Preferences> prefs, QString variable,
              QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  bool reducedMotion() const;
  QString preference() const { return motionPreferenceName(preference_); }
  bool desktopReduces() const { return portal_.reducesMotion(); }
  const DesktopMotionPortal& portal() const { return portal_; }

  // "system", "on" or "off"; applied at once and kept.
  Q_INVOKABLE void setPreference(const QString& name);

 signals:
  void changed();

 private:
  std::shared_ptr<Preferences> prefs_;
  QString variable_;
  MotionPreference preference_ = MotionPreference::system;
  DesktopMotionPortal portal_;
};

}  // namespace velmora
