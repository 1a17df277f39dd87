/*
 * Defines one interface for small settings and two forms of it, one kept in QSettings and one held
 * in a hash that is gone when the object is. Code written against the abstract type works with
 * either form. Getters return an optional, which leaves the choice of a default to the caller and
 * keeps a stored false or 0 apart from a missing key. Setters replace what the key held, whatever
 * its type was.
 */
#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <memory>
#include <optional>

class QSettings;

namespace velmora {

// The preference store: texts, flags and integers under string keys.
class Preferences {
 public:
  virtual ~Preferences() = default;
  virtual std::optional<QString> getString(const QString& key) const = 0;
  virtual std::optional<bool> getBool(const QString& key) const = 0;
  virtual std::optional<qint64> getInt(const QString& key) const = 0;
  virtual void setString(const QString& key, const QString& value) = 0;
  virtual void setBool(const QString& key, bool value) = 0;
  virtual void setInt(const QString& key, qint64 value) = 0;
  virtual void remove(const QString& key) = 0;
  // Do not rely on the order: the in-memory form lists the keys of a QHash, which has no fixed
  // one.
  virtual QStringList keys() const = 0;
};

// Backed by QSettings (an INI file in the user's configuration folder).
class SettingsPreferences final : public Preferences {
 public:
  // An empty path uses the application's standard location.
  explicit SettingsPreferences(const QString& path = {});
  // Defined in the source file because unique_ptr needs the complete QSettings type to delete it,
  // and here it is only declared.
  ~SettingsPreferences() override;
  std::optional<QString> getString(const QString& key) const override;
  std::optional<bool> getBool(const QString& key) const override;
  std::optional<qint64> getInt(const QString& key) const override;
  void setString(const QString& key, const QString& value) override;
  void setBool(const QString& key, bool value) override;
  void setInt(const QString& key, qint64 value) override;
  void remove(const QString& key) override;
  QStringList keys() const override;

 private:
  std::unique_ptr<QSettings> settings_;
};

class MemoryPreferences final : public Preferences {
 public:
  std::optional<QString> getString(const QString& key) const override;
  std::optional<bool> getBool(const QString& key) const override;
  std::optional<qint64> getInt(const QString& key) const override;
  void setString(const QString& key, const QString& value) override { values_[key] = value; }
  void setBool(const QString& key, bool value) override { values_[key] = value; }
  void setInt(const QString& key, qint64 value) override { values_[key] = value; }
  void remove(const QString& key) override { values_.remove(key); }
  QStringList keys() const override { return values_.keys(); }

 private:
  QHash<QString, QVariant> values_;
};

}  // namespace velmora
