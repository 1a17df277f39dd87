/*
 * Decides whether a vector animation is usable, and gives the reason when it is not. check() reads
 * a source once and passes the bytes to checkDocument(), which tests the top-level fields and then
 * lets checkValue() descend through the layers, handing each animated property's list to
 * checkKeyframes(). At every level an empty string means "passed", so the first reason found ends
 * the walk and travels up unchanged. Verdicts, and the sizes of usable sources, are stored under
 * the URL text; the other lookups go through check(), so they can be called in any order.
 */
#include "orvik_animation_check.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QQmlFile>

namespace {

// [{"t":0,"s":[0],"e":[10]},{"t":30}] passes; an "s" in the second entry would fail it. An entry
// that is not an object reads as an empty one and so has no time. An empty list passes.
QString checkKeyframes(const QJsonArray& frames) {
  for (qsizetype i = 0; i < frames.size(); ++i) {
    const QJsonObject frame = frames.at(i).toObject();
    if (!frame.contains(QLatin1String("t"))) return QStringLiteral("keyframe without time");
    const bool last = i == frames.size() - 1;
    if (last) {
      if (frame.contains(QLatin1String("s")))
        return QStringLiteral("last keyframe carries a value");
    } else if (!frame.contains(QLatin1String("s")) || !frame.contains(QLatin1String("e"))) {
      return QStringLiteral("keyframe without start and end values");
    }
  }
  return {};
}

// Walks the whole document; an animated property is an object with "a": 1 and a "k" list.
QString checkValue(const QJsonValue& value) {
  if (value.isArray()) {
    for (const QJsonValue& child : value.toArray()) {
      if (QString why = checkValue(child); !why.isEmpty()) return why;
    }
    return {};
  }
  if (!value.isObject()) return {};
  const QJsonObject object = value.toObject();
  // Both conditions are needed: with "a": 0 the "k" is a plain value, and the loop below walks it
  // like any other member.
  if (object.value(QLatin1String("a")).toInt() == 1 && object.value(QLatin1String("k")).isArray())
    return checkKeyframes(object.value(QLatin1String("k")).toArray());
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (QString why = checkValue(it.value()); !why.isEmpty()) return why;
  }
  return {};
}

}  // namespace

QStringList OrvikAnimationCheck::homePoses() {
  return {QStringLiteral("idle"),          QStringLiteral("wave"),
          QStringLiteral("connecting"),    QStringLiteral("connected"),
          QStringLiteral("disconnecting"), QStringLiteral("failed")};
}

// "idle" gives qrc:/assets/animations/orvik-idle.json. The name is not verified here; an unknown
// pose shows up as "cannot read" in check().
QUrl OrvikAnimationCheck::poseSource(const QString& pose) {
  return QUrl(QStringLiteral("qrc:/assets/animations/orvik-%1.json").arg(pose));
}

QString OrvikAnimationCheck::checkDocument(const QByteArray& json) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject())
    return QStringLiteral("not a JSON object");
  const QJsonObject root = document.object();
  // Missing or non-numeric fields read as 0, so this also rejects a document without them.
  // Likewise a missing "ip" counts as frame 0.
  if (root.value(QLatin1String("w")).toDouble() <= 0 ||
      root.value(QLatin1String("h")).toDouble() <= 0)
    return QStringLiteral("no size");
  if (root.value(QLatin1String("op")).toDouble() <= root.value(QLatin1String("ip")).toDouble())
    return QStringLiteral("empty frame range");
  if (root.value(QLatin1String("layers")).toArray().isEmpty()) return QStringLiteral("no layers");
  for (const QJsonValue& asset : root.value(QLatin1String("assets")).toArray()) {
    const QJsonObject object = asset.toObject();
    if (!object.contains(QLatin1String("p"))) continue;  // a precomposition, not an image
    const bool embedded = object.value(QLatin1String("e")).toInt() == 1 ||
                          object.value(QLatin1String("p")).toString().startsWith("data:");
    if (!embedded) return QStringLiteral("refers to an image it does not embed");
  }
  return checkValue(root.value(QLatin1String("layers")));
}

QString OrvikAnimationCheck::check(const QUrl& source) {
  const QString id = source.toString();
  // Uses find, not value(), because a stored empty string means "usable" and must differ from "not
  // checked yet". Failures are kept too, so a source is not read again during this object's life.
  if (auto it = results_.constFind(id); it != results_.constEnd()) return *it;
  // Turns a qrc: URL into the ":/" path that QFile opens.
  QFile file(QQmlFile::urlToLocalFileOrQrc(source));
  QString why;
  if (!file.open(QIODevice::ReadOnly)) {
    why = QStringLiteral("cannot read");
  } else {
    const QByteArray json = file.readAll();
    why = checkDocument(json);
    if (why.isEmpty()) {
      // Parsed a second time because checkDocument() returns only the reason, not the document.
      const QJsonObject root = QJsonDocument::fromJson(json).object();
      sizes_.insert(id, QSizeF(root.value(QLatin1String("w")).toDouble(),
                               root.value(QLatin1String("h")).toDouble()));
    }
  }
  results_.insert(id, why);
  return why;
}

QSizeF OrvikAnimationCheck::frameSize(const QUrl& source) {
  // This call also fills sizes_ on first use, so it must come before the lookup.
  if (!usable(source)) return {};
  return sizes_.value(source.toString());
}

// Goes on past a broken pose to list them all, and leaves every verdict cached for later calls.
QStringList OrvikAnimationCheck::preloadHome() {
  QStringList broken;
  for (const QString& pose : homePoses()) {
    const QUrl source = poseSource(pose);
    if (!usable(source)) broken << source.toString();
  }
  return broken;
}
