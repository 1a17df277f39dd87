#pragma once

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>

// Reads vector animations ahead of time and decides whether the player can use them: the
// document must parse, have a size, a frame range and layers, embed every image it refers to,
// and use the keyframe form the player understands (every keyframe but the last carries "s" and
// "e"; the last is only a time). Results are kept per source.
class OrvikAnimationCheck : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit OrvikAnimationCheck(QObject* parent = nullptr) : QObject(parent) {}

  // The mascot poses, in the order the home screens use them.
  static QStringList homePoses();
  Q_INVOKABLE static QUrl poseSource(const QString& pose);

  // Empty when usable, otherwise why not. Cached per source.
  Q_INVOKABLE QString check(const QUrl& source);
  Q_INVOKABLE bool usable(const QUrl& source) { return check(source).isEmpty(); }
  // The composition's size in its own pixels (empty when unusable).
  Q_INVOKABLE QSizeF frameSize(const QUrl& source);
  // Checks every home pose now; returns the sources that cannot be used.
  Q_INVOKABLE QStringList preloadHome();

  // The rule itself, for documents already in memory.
  Q_INVOKABLE static QString checkDocument(const QByteArray& json);

 private:
  QHash<QString, QString> results_;
  QHash<QString, QSizeF> sizes_;
};
