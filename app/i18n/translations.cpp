/*
 * Reads JSON text tables from the Qt resources, one per locale on first request, and answers key
 * lookups from nested hashes. Building the table of another locale first builds the base table and
 * keeps a pointer to it, which only the dotted lookup follows. The current locale is a separate
 * atomic value: storing it loads no table and notifies nobody.
 */
#include "i18n/translations.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>

#include <atomic>
#include <memory>
#include <mutex>

Q_LOGGING_CATEGORY(lcI18n, "velmora.i18n")

namespace velmora::i18n {

Translations::Translations(AppLocale locale, const QJsonObject& document, const Translations* base)
    : locale_(locale), base_(base) {
  for (auto group = document.begin(); group != document.end(); ++group) {
    const QJsonObject entries = group.value().toObject();
    QHash<QString, QString>& table = groups_[group.key()];
    table.reserve(entries.size());
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
      // A value that is not a string is skipped, so its key counts as missing and a dotted lookup
      // can still reach the base text.
      if (entry.value().isString()) table.insert(entry.key(), entry.value().toString());
    }
  }
}

std::optional<QString> Translations::text(QStringView group, QStringView key) const {
  const auto g = groups_.constFind(group.toString());
  if (g == groups_.cend()) return std::nullopt;
  const auto t = g->constFind(key.toString());
  if (t == g->cend()) return std::nullopt;
  return *t;
}

std::optional<QString> Translations::lookup(QStringView dottedKey) const {
  const qsizetype dot = dottedKey.indexOf(u'.');
  // "ui.connect" has its dot at 2 and splits into "ui" and "connect"; "connect", ".connect" and
  // "ui." are refused. Only the first dot splits, so "ui.a.b" looks for "a.b".
  if (dot <= 0 || dot == dottedKey.size() - 1) return std::nullopt;
  if (auto own = text(dottedKey.left(dot), dottedKey.mid(dot + 1))) return own;
  return base_ ? base_->lookup(dottedKey) : std::nullopt;
}

std::optional<QString> Translations::find(QStringView key) const {
  // A plain key never falls back to the base locale; the same key written as "ui.key" does.
  return key.contains(u'.') ? lookup(key) : text(kUiGroup, key);
}

QStringList Translations::keys(QStringView group) const {
  QStringList result = groups_.value(group.toString()).keys();
  result.sort();
  return result;
}

namespace {

QJsonObject loadDocument(AppLocale locale) {
  const QString path = QStringLiteral(":/velmora/i18n/texts/%1.json").arg(qtLocaleName(locale));
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    // Only a broken build gets here; every lookup then shows its key.
    qCWarning(lcI18n) << "missing text table" << path;
    return {};
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError) {
    qCWarning(lcI18n) << "unreadable text table" << path << error.errorString();
  }
  return doc.object();
}

std::atomic<AppLocale> g_current{kBaseLocale};

}  // namespace

const Translations& Translations::of(AppLocale locale) {
  // The enumerator's value is the index, so it must stay below the size of kSupportedLocales.
  static std::once_flag once[kSupportedLocales.size()];
  static std::unique_ptr<Translations> tables[kSupportedLocales.size()];
  const auto index = static_cast<std::size_t>(locale);
  std::call_once(once[index], [locale, index] {
    // The nested call waits on the base locale's own flag, not the one being run, so it cannot
    // deadlock; the base itself does not recurse.
    const Translations* base = locale == kBaseLocale ? nullptr : &of(kBaseLocale);
    tables[index] = std::make_unique<Translations>(locale, loadDocument(locale), base);
  });
  return *tables[index];
}

AppLocale currentLocale() { return g_current.load(std::memory_order_relaxed); }

void detail::setCurrentLocale(AppLocale locale) {
  g_current.store(locale, std::memory_order_relaxed);
}

}  // namespace velmora::i18n
