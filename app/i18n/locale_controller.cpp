/*
 * Holds the application's interface language and switches it while the program runs. Explicit
 * choices and the device's languages both end in apply(), which updates the shared current locale,
 * Qt's default locale, the translators and the attached QML engines, and signals last. The
 * following flag records which kind of choice came last and decides whether a change of the system
 * languages has an effect.
 */
#include "i18n/locale_controller.h"

#include "i18n/tr.h"
#include "i18n/translations.h"

#include <QCoreApplication>
#include <QEvent>
#include <QJSEngine>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlEngine>
#include <QVariantMap>

namespace velmora::i18n {

QString TableTranslator::translate(const char* /*context*/, const char* sourceText,
                                   const char* /*disambiguation*/, int /*n*/) const {
  // A null string tells Qt that this translator has no entry, so it goes on to the next one and
  // finally to the source text.
  if (!sourceText || !*sourceText) return {};
  return Translations::of(currentLocale()).find(QString::fromUtf8(sourceText)).value_or(QString());
}

namespace {
// Becomes null when the application deletes the controller, so no dangling pointer stays behind.
QPointer<LocaleController> g_instance;
}

LocaleController* LocaleController::instance() {
  if (!g_instance) {
    Q_ASSERT_X(QCoreApplication::instance(), "LocaleController", "needs an application object");
    g_instance = new LocaleController(QCoreApplication::instance());
  }
  return g_instance;
}

LocaleController* LocaleController::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/) {
  LocaleController* controller = instance();
  // The instance belongs to the application, not to any engine.
  QJSEngine::setObjectOwnership(controller, QJSEngine::CppOwnership);
  controller->attachEngine(engine);
  return controller;
}

LocaleController::LocaleController(QObject* parent) : QObject(parent), current_(currentLocale()) {
  // Kept as a function so that the list is read anew on each use and setLanguagesSource() can
  // replace it.
  languages_ = [] { return QLocale::system().uiLanguages(); };
  QCoreApplication::installTranslator(&tables_);
  // The filter sits on the application object, which is where eventFilter() looks for
  // LocaleChange.
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(this);
}

LocaleController::~LocaleController() {
  // When the application object itself is going away it drops its translators on its own.
  if (!QCoreApplication::instance()) return;
  QCoreApplication::removeTranslator(&tables_);
  if (toolkit_) QCoreApplication::removeTranslator(toolkit_.get());
}

QVariantList LocaleController::supportedLocales() const {
  QVariantList result;
  for (AppLocale locale : kSupportedLocales) {
    result.append(QVariantMap{{QStringLiteral("tag"), languageTag(locale)},
                              {QStringLiteral("name"), displayName(locale)}});
  }
  return result;
}

void LocaleController::chooseAtStartup(const QString& storedTag) {
  // A stored tag of blanks counts as no choice and follows the device. Any other text is an
  // explicit choice, even if it does not parse and yields the base locale.
  if (storedTag.trimmed().isEmpty()) {
    useDeviceLocale();
  } else {
    setLocale(storedTag);
  }
}

void LocaleController::setLocale(AppLocale locale) { apply(locale, false); }

void LocaleController::setLocale(const QString& tag) { apply(resolveLocaleTag(tag), false); }

void LocaleController::useDeviceLocale() {
  // With no source function the list is empty, which resolves to the base locale.
  apply(resolvePreferredLanguages(languages_ ? languages_() : QStringList{}), true);
}

QString LocaleController::text(const QString& key) const { return velmora::tr(key); }

void LocaleController::attachEngine(QQmlEngine* engine) {
  if (!engine) return;
  for (const auto& known : std::as_const(engines_)) {
    // An engine already known is not added twice, so apply() retranslates it once per change.
    if (known == engine) return;
  }
  engines_.removeAll(nullptr);
  engines_.append(engine);
  // A newly attached engine gets the current language at once instead of waiting for the next
  // change.
  engine->setUiLanguage(language());
}

void LocaleController::detachEngine(QQmlEngine* engine) {
  engines_.removeAll(engine);
  engines_.removeAll(nullptr);
}

void LocaleController::setLanguagesSource(LanguagesSource source) {
  languages_ = std::move(source);
}

void LocaleController::systemLanguagesChanged() {
  if (following_) useDeviceLocale();
}

bool LocaleController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange) {
    systemLanguagesChanged();
  }
  // The event is only observed; the base class returns false, so the application still handles it.
  return QObject::eventFilter(watched, event);
}

void LocaleController::setFollowing(bool follow) {
  if (following_ == follow) return;
  following_ = follow;
  emit followingSystemChanged();
}

void LocaleController::apply(AppLocale locale, bool follow) {
  // Comes before the early return: picking by hand the language already shown changes no text but
  // must still end the following of the system.
  setFollowing(follow);
  // The first choice is applied in full even when it equals the initial base locale: the
  // toolkit's default locale and translations have not been set yet.
  if (applied_ && locale == current_) return;
  applied_ = true;
  current_ = locale;
  // Must precede the re-installation below, because TableTranslator::translate() looks up texts by
  // this shared locale.
  detail::setCurrentLocale(locale);
  QLocale::setDefault(QLocale(qtLocaleName(locale)));
  // Reads current_, so it has to run after the assignment above.
  reloadToolkitTranslations();

  // Re-installing makes Qt send LanguageChange to the application, which refreshes widgets and
  // QQmlApplicationEngine; plain engines are refreshed explicitly.
  QCoreApplication::removeTranslator(&tables_);
  // Qt asks the translator installed last first, so doing this after the toolkit's reload also
  // keeps the application's own tables ahead of Qt's texts.
  QCoreApplication::installTranslator(&tables_);
  const QString tag = language();
  // Null entries go first, since the loop uses each pointer without a check.
  engines_.removeAll(nullptr);
  for (const auto& engine : std::as_const(engines_)) {
    engine->setUiLanguage(tag);
    engine->retranslate();
  }
  // Sent last, so receivers find the new locale, translators and engines in place.
  emit localeChanged(tag);
}

void LocaleController::reloadToolkitTranslations() {
  if (toolkit_) QCoreApplication::removeTranslator(toolkit_.get());
  toolkit_ = std::make_unique<QTranslator>();
  // Qt's own texts (standard dialogs and controls) come from the optional Qt translation files.
  if (toolkit_->load(QLocale(qtLocaleName(current_)), QStringLiteral("qt"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(toolkit_.get());
  } else {
    // An empty toolkit_ means that nothing is installed; the next reload and the destructor rely
    // on this when they decide whether to remove it.
    toolkit_.reset();
  }
}

}  // namespace velmora::i18n
