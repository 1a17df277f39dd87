#pragma once

#include <QtQml/qqmlregistration.h>
#include <QJSValue>
#include <QObject>
#include <QString>
#include <QTimer>

// The one message bar of the window: at most one message at a time, each shown for `duration`
// milliseconds. Screens go through the `Orvik` singleton; `OrvikMessageHost` draws the bar.
class OrvikMessageCenter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString key READ key NOTIFY messageChanged)
  Q_PROPERTY(QString tone READ tone NOTIFY messageChanged)
  Q_PROPERTY(bool active READ active NOTIFY messageChanged)
  Q_PROPERTY(int serial READ serial NOTIFY messageChanged)
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(int defaultDuration READ defaultDuration CONSTANT)

 public:
  static constexpr int kDefaultDuration = 6000;

  explicit OrvikMessageCenter(QObject* parent = nullptr);

  QString key() const { return key_; }
  QString tone() const { return tone_; }
  bool active() const { return active_; }
  int serial() const { return serial_; }
  int duration() const { return duration_; }
  static int defaultDuration() { return kDefaultDuration; }
  void setDuration(int ms);

  // True while `context` still belongs to a shown screen: alive, and when it is an item, placed
  // in a window and visible along its whole parent chain. A destroyed context arrives as null.
  Q_INVOKABLE static bool isShown(QObject* context);

  // Replaces whatever is on display. Unknown tones count as "neutral". Returns whether shown.
  Q_INVOKABLE bool show(QObject* context, const QString& key, const QString& tone = {});
  Q_INVOKABLE void dismiss();

  // The text key of a failure: the `key` of an ApiFailure-like value ({code, key}), otherwise
  // "requestFailed" (plain errors, strings, nothing).
  Q_INVOKABLE static QString failureKey(const QJSValue& error);

 signals:
  void messageChanged();
  void durationChanged();

 private:
  QTimer timer_;
  QString key_;
  QString tone_ = QStringLiteral("neutral");
  bool active_ = false;
  int serial_ = 0;
  int duration_ = kDefaultDuration;
};
