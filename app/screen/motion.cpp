/*
 * Decides whether screens keep still by combining an environment variable, the stored choice and
 * the desktop's own settings. DesktopMotionPortal passes both the replies to its first reads and
 * later change signals through take(), which stores the value and emits changed() only when its
 * verdict flips. MotionState forwards that signal to QML and caches no result: reducedMotion()
 * works it out again from the three inputs on each call.
 */
#include "screen/motion.h"

#include <QtCore/QLoggingCategory>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtQml/QQmlEngine>

#include "core/app_providers.h"
#include "core/storage/preferences.h"
#include "screen/app_context.h"

Q_LOGGING_CATEGORY(lcMotion, "velmora.motion")

namespace velmora {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGnomeGroup = QStringLiteral("org.gnome.desktop.interface");
const QString kGnomeKey = QStringLiteral("enable-animations");
const QString kKdeGroup = QStringLiteral("org.kde.kdeglobals.KDE");
const QString kKdeKey = QStringLiteral("AnimationDurationFactor");

// Older portals wrap the value in one more variant than newer ones.
QVariant unwrap(QVariant value) {
  // Peels as many layers as there are, so a doubly wrapped false and a plain false both come out
  // as false.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
    value = qvariant_cast<QDBusVariant>(value).variant();
  return value;
}

}  // namespace

QString motionPreferenceName(MotionPreference preference) {
  switch (preference) {
    case MotionPreference::on:
      return QStringLiteral("on");
    case MotionPreference::off:
      return QStringLiteral("off");
    case MotionPreference::system:
      break;
  }
  return QStringLiteral("system");
}

MotionPreference motionPreferenceFromName(const QString& name) {
  // The match is exact: "On", or the empty string used when nothing is stored, gives system.
  if (name == QLatin1String("on")) return MotionPreference::on;
  if (name == QLatin1String("off")) return MotionPreference::off;
  return MotionPreference::system;
}

bool desktopReducesMotion(std::optional<bool> enableAnimations,
                          std::optional<double> animationFactor) {
  // An unset value never asks for less motion. With animations true and a factor of 0 the answer
  // is still true; with a factor of 0.5 it is false.
  if (enableAnimations && !*enableAnimations) return true;
  return animationFactor && *animationFactor <= 0;
}

bool resolveReducedMotion(MotionPreference preference, bool desktopReduces,
                          const QString& variable) {
  // Tested first, so it overrides even a stored "off". Values other than "1", such as "0" or
  // "true", have no effect.
  if (variable == QLatin1String("1")) return true;
  switch (preference) {
    case MotionPreference::on:
      return true;
    case MotionPreference::off:
      return false;
    case MotionPreference::system:
      break;
  }
  return desktopReduces;
}

DesktopMotionPortal::DesktopMotionPortal(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) {
    qCDebug(lcMotion) << "no session bus: the desktop's motion setting is not known";
    return;
  }
  // Subscribed before the reads, so a change made while they are under way is still reported. The
  // slot is matched by its signature text at run time, so it must follow any change to the
  // parameters of onSettingChanged.
  bus_.connect(kPortalService, kPortalPath, kSettings, QStringLiteral("SettingChanged"), this,
               SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  read(kGnomeGroup, kGnomeKey);
  read(kKdeGroup, kKdeKey);
}

void DesktopMotionPortal::read(const QString& group, const QString& key) {
  QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettings,
                                                     QStringLiteral("Read"));
  call << group << key;
  // Counted as each call is sent. Replies arrive through the event loop, so both reads are counted
  // before either is answered and readsFinished() comes once, after the second. Without a bus the
  // count stays 0 and that signal is never emitted.
  ++pending_;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, group, key](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *done;
            if (reply.isError()) {
              // No portal, or a desktop without this setting: it stays unknown.
              qCDebug(lcMotion) << "portal setting" << group << key
                                << "not read:" << reply.error().name();
            } else {
              take(group, key, reply.argumentAt<0>().variant());
            }
            // Counted down after take() and on errors too, so a listener finds the values already
            // stored and a failed read cannot hold up the end.
            if (--pending_ == 0) emit readsFinished();
          });
}

void DesktopMotionPortal::onSettingChanged(const QString& group, const QString& key,
                                           const QDBusVariant& value) {
  take(group, key, value.variant());
}

void DesktopMotionPortal::take(const QString& group, const QString& key, const QVariant& raw) {
  const QVariant value = unwrap(raw);
  // The combined verdict is compared, not the single value: if animations are already disabled, a
  // factor going from 1 to 0 changes nothing and emits nothing.
  const bool before = reducesMotion();
  if (group == kGnomeGroup && key == kGnomeKey && value.canConvert<bool>()) {
    enableAnimations_ = value.toBool();
  } else if (group == kKdeGroup && key == kKdeKey) {
    bool ok = false;
    const double factor = value.toDouble(&ok);
    // A failed conversion yields 0, which would read as a request for no animations, so the
    // earlier factor is kept instead.
    if (!ok) return;
    animationFactor_ = factor;
  } else {
    return;
  }
  qCDebug(lcMotion) << "desktop setting" << group << key << "=" << value;
  if (reducesMotion() != before) emit changed();
}

MotionState* MotionState::create(QQmlEngine* qml, QJSEngine*) {
  std::shared_ptr<Preferences> prefs;
  // Without a context the preferences stay null, and a choice then lasts only as long as this
  // object.
  if (auto* context = AppContext::of(qml)) prefs = context->graph().read(preferencesProvider);
  return new MotionState(std::move(prefs), qEnvironmentVariable("VELMORA_REDUCED_MOTION"));
}

MotionState::MotionState(std::shared_ptr<Preferences> prefs, QString variable, QDBusConnection bus,
                         QObject* parent)
    : QObject(parent),
      prefs_(std::move(prefs)),
      variable_(std::move(variable)),
      portal_(std::move(bus)) {
  if (prefs_) {
    preference_ = motionPreferenceFromName(
        prefs_->getString(QString::fromLatin1(kReduceMotionKey)).value_or(QString()));
  }
  connect(&portal_, &DesktopMotionPortal::changed, this, &MotionState::changed);
}

bool MotionState::reducedMotion() const {
  return resolveReducedMotion(preference_, portal_.reducesMotion(), variable_);
}

void MotionState::setPreference(const QString& name) {
  const MotionPreference chosen = motionPreferenceFromName(name);
  // Compared after parsing, so an unknown name counts as "system" and does nothing when that is
  // already the choice.
  if (chosen == preference_) return;
  preference_ = chosen;
  if (prefs_)
    prefs_->setString(QString::fromLatin1(kReduceMotionKey), motionPreferenceName(chosen));
  // Emitted even when reducedMotion stays the same, because the preference property shares this
  // signal.
  emit changed();
}

}  // namespace velmora
