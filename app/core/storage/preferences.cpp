/*
 * Stores texts, flags and integers as QVariant values and turns them back into the type a getter
 * asks for. Both stores run their reads through the same three converters, so an absent key and a
 * value that does not convert come back alike as no value. The QSettings store escapes each key on
 * its way in and reverses that when keys are listed; the in-memory getters look keys up as they
 * are.
 */
#include "core/storage/preferences.h"

#include <QtCore/QSettings>

namespace velmora {

namespace {
// Values keep their type only loosely in an INI file: read them back by the asked type.
std::optional<QString> asString(const QVariant& v) {
  if (!v.isValid()) return std::nullopt;
  return v.toString();
}
// A flag set in this process is still a Bool, while one loaded from an INI file is the text "true"
// or "false". Other content, such as "1" or "TRUE", counts as no value rather than as false.
std::optional<bool> asBool(const QVariant& v) {
  if (!v.isValid()) return std::nullopt;
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  const auto text = v.toString();
  if (text == QLatin1String("true")) return true;
  if (text == QLatin1String("false")) return false;
  return std::nullopt;
}
std::optional<qint64> asInt(const QVariant& v) {
  if (!v.isValid()) return std::nullopt;
  bool ok = false;
  // toLongLong returns 0 on failure, so ok is what tells a stored "0" from text such as "abc".
  const qint64 n = v.toLongLong(&ok);
  return ok ? std::optional<qint64>(n) : std::nullopt;
}
// QSettings treats "/" as a group separator and "\" specially; keys here are dotted names.
QString settingsKey(const QString& key) {
  // "a/b" is stored as the flat key "a%2Fb"; left alone it would land as "b" inside a group "a".
  QString k = key;
  k.replace(QLatin1Char('/'), QStringLiteral("%2F"));
  k.replace(QLatin1Char('\\'), QStringLiteral("%5C"));
  return k;
}
QString fromSettingsKey(QString k) {
  k.replace(QStringLiteral("%2F"), QStringLiteral("/"));
  k.replace(QStringLiteral("%5C"), QStringLiteral("\\"));
  return k;
}
}  // namespace

SettingsPreferences::SettingsPreferences(const QString& path)
    : settings_(path.isEmpty() ? std::make_unique<QSettings>()
                               : std::make_unique<QSettings>(path, QSettings::IniFormat)) {}
SettingsPreferences::~SettingsPreferences() = default;

std::optional<QString> SettingsPreferences::getString(const QString& key) const {
  return asString(settings_->value(settingsKey(key)));
}
std::optional<bool> SettingsPreferences::getBool(const QString& key) const {
  return asBool(settings_->value(settingsKey(key)));
}
std::optional<qint64> SettingsPreferences::getInt(const QString& key) const {
  return asInt(settings_->value(settingsKey(key)));
}
void SettingsPreferences::setString(const QString& key, const QString& value) {
  settings_->setValue(settingsKey(key), value);
}
void SettingsPreferences::setBool(const QString& key, bool value) {
  settings_->setValue(settingsKey(key), value);
}
void SettingsPreferences::setInt(const QString& key, qint64 value) {
  settings_->setValue(settingsKey(key), value);
}
void SettingsPreferences::remove(const QString& key) { settings_->remove(settingsKey(key)); }
QStringList SettingsPreferences::keys() const {
  QStringList out;
  for (const auto& k : settings_->allKeys()) out << fromSettingsKey(k);
  return out;
}

std::optional<QString> MemoryPreferences::getString(const QString& key) const {
  return asString(values_.value(key));
}
std::optional<bool> MemoryPreferences::getBool(const QString& key) const {
  return asBool(values_.value(key));
}
std::optional<qint64> MemoryPreferences::getInt(const QString& key) const {
  return asInt(values_.value(key));
}

}  // namespace velmora
