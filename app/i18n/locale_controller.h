#pragma once

// LocaleController: the process-wide language state (QML singleton `I18n` in Velmora.I18n).
//
// Start-up (before the first screen):
//     auto* i18n = velmora::i18n::LocaleController::instance();   // needs a QCoreApplication
//     i18n->chooseAtStartup(prefs.value("locale").toString());      // empty -> follow the system
//     i18n->attachEngine(&engine);                                  // every QML engine
// Settings screen (the caller stores the preference):
//     I18n.setLocale(tag); prefs.setValue("locale", I18n.language)
//
// `language` is the current tag ("zh-CN", "en", "zh-TW"); `supportedLocales` lists
// {tag, name} in picker order. setLocale(tag) resolves any language tag to a supported locale
// and stops following the system; useDeviceLocale() follows the system's first preferred
// language from then on. localeChanged(tag) fires after every change, once all texts are updated.
//
// Live switching: a translator that serves the text tables is installed in the application, so
// qsTr("connect") in any QML file yields the current text; on a change it is re-installed (Qt
// sends LanguageChange) and every attached engine gets its uiLanguage set and retranslate()
// called, which re-evaluates all qsTr bindings. Engines that use the `I18n` singleton are
// attached automatically. Qt's own translations of standard controls follow when installed.

#include "i18n/app_locale.h"

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <QVariantList>

#include <functional>
#include <memory>

class QQmlEngine;
class QJSEngine;

namespace velmora::i18n {

// Answers Qt's translation requests from the text tables of the current locale: a plain key
// from the "ui" group, a dotted key through the dotted lookup; anything else is left to Qt.
class TableTranslator : public QTranslator {
  Q_OBJECT
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* sourceText, const char* disambiguation,
                    int n) const override;
  bool isEmpty() const override { return false; }
};

class LocaleController : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(I18n)
  QML_SINGLETON
  Q_PROPERTY(QString language READ language NOTIFY localeChanged)
  Q_PROPERTY(QString displayName READ currentDisplayName NOTIFY localeChanged)
  Q_PROPERTY(QVariantList supportedLocales READ supportedLocales CONSTANT)
  Q_PROPERTY(bool followingSystem READ followingSystem NOTIFY followingSystemChanged)

 public:
  using LanguagesSource = std::function<QStringList()>;

  // The one instance, created on first use as a child of the application object.
  static LocaleController* instance();
  // QML singleton factory: the process instance, with `engine` attached.
  static LocaleController* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  ~LocaleController() override;

  AppLocale currentLocale() const { return current_; }
  QString language() const { return languageTag(current_); }
  QString currentDisplayName() const { return displayName(current_); }
  QVariantList supportedLocales() const;
  bool followingSystem() const { return following_; }

  // The stored preference "locale" when it holds a tag, else the system's languages.
  void chooseAtStartup(const QString& storedTag);
  void setLocale(AppLocale locale);
  // Parses and resolves `tag` (unsupported or malformed tags resolve as described in
  // app_locale.h) and makes the result current.
  Q_INVOKABLE void setLocale(const QString& tag);
  Q_INVOKABLE void useDeviceLocale();
  // Text of a key in the current locale (as velmora::tr). In QML prefer qsTr, which is refreshed
  // on a language change; a binding on text() must also read `language` to be refreshed.
  Q_INVOKABLE QString text(const QString& key) const;

  void attachEngine(QQmlEngine* engine);
  void detachEngine(QQmlEngine* engine);

  // The system's preferred languages, best first; QLocale::system().uiLanguages() by default.
  void setLanguagesSource(LanguagesSource source);
  // Re-reads the system's languages; applies them while the system is followed.
  void systemLanguagesChanged();

 signals:
  void localeChanged(const QString& tag);
  void followingSystemChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit LocaleController(QObject* parent);
  void apply(AppLocale locale, bool follow);
  void setFollowing(bool follow);
  void reloadToolkitTranslations();

  AppLocale current_;
  bool following_ = false;
  bool applied_ = false;
  TableTranslator tables_;
  std::unique_ptr<QTranslator> toolkit_;
  QList<QPointer<QQmlEngine>> engines_;
  LanguagesSource languages_;
};

}  // namespace velmora::i18n
