/*
 * Keeps the state of one message and the single-shot timer that ends it. show() overwrites that
 * state and restarts the timer; dismiss(), called from outside or by the timeout, clears only the
 * active flag, so key and tone stay readable afterwards. The serial rises with each accepted
 * message, so the same key shown twice can still be told apart.
 */
#include "orvik_message_center.h"

#include <QQuickItem>
#include <QQuickWindow>

OrvikMessageCenter::OrvikMessageCenter(QObject* parent) : QObject(parent) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &OrvikMessageCenter::dismiss);
}

void OrvikMessageCenter::setDuration(int ms) {
  // Negative values become 0. A message already on display keeps the time it started with.
  ms = qMax(0, ms);
  if (ms == duration_) return;
  duration_ = ms;
  emit durationChanged();
}

bool OrvikMessageCenter::isShown(QObject* context) {
  if (!context) return false;
  auto* item = qobject_cast<QQuickItem*>(context);
  if (!item) return true;  // a non-visual owner (a view model) counts while it lives
  return item->window() != nullptr && item->isVisible();
}

bool OrvikMessageCenter::show(QObject* context, const QString& key, const QString& tone) {
  if (!isShown(context)) return false;
  key_ = key;
  tone_ = (tone == QLatin1String("success") || tone == QLatin1String("error"))
              ? tone
              : QStringLiteral("neutral");
  active_ = true;
  ++serial_;
  timer_.start(duration_);
  emit messageChanged();
  return true;
}

void OrvikMessageCenter::dismiss() {
  timer_.stop();
  // Without this check, dismissing twice would signal a change that did not happen.
  if (!active_) return;
  active_ = false;
  emit messageChanged();
}

QString OrvikMessageCenter::failureKey(const QJSValue& error) {
  if (error.isObject()) {
    const QJSValue key = error.property(QStringLiteral("key"));
    if (key.isString() && !key.toString().isEmpty()) return key.toString();
  }
  return QStringLiteral("requestFailed");
}
