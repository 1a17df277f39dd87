/*
 * Backs the AppState singleton. The configuration is copied once in the constructor, which suits
 * its CONSTANT properties, while the theme is read from the graph at each access. themeChanged
 * comes from two sources, the theme entry's listener and the application's palette event, so
 * setThemeMode only writes to the controller and emits nothing itself.
 */
#include "shell/root_view_model.h"

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <QtQml/QQmlEngine>

#include "core/app_providers.h"
#include "screen/app_context.h"

namespace velmora {

bool systemPrefersDark() {
  const QPalette palette = QGuiApplication::palette();
  // Dark means a background darker than its text: lightness 30 under text of 220 gives true, equal
  // values give false.
  return palette.color(QPalette::Window).lightness() <
         palette.color(QPalette::WindowText).lightness();
}

RootViewModel* RootViewModel::create(QQmlEngine* qml, QJSEngine*) {
  auto* context = AppContext::of(qml);
  if (!context) qFatal("AppState used outside the application's engine");
  // Built without a parent because the QML engine takes ownership of what a singleton factory
  // returns.
  return new RootViewModel(context->graph(), context->arguments());
}

RootViewModel::RootViewModel(Graph& graph, QStringList arguments, QObject* parent)
    : QObject(parent), graph_(graph), arguments_(std::move(arguments)) {
  const AppConfig config = graph_.read(configProvider);
  missing_ = config.missingConfiguration();
  development_ = config.environment == AppEnvironment::dev;
  version_ = config.appVersion;
  themeSub_ = graph_.listen(themeProvider, [this](ThemeMode) { emit themeChanged(); });
  // A system colour change matters while the theme follows the system.
  if (qApp) qApp->installEventFilter(this);
}

QString RootViewModel::themeMode() const { return themeModeName(graph_.read(themeProvider)); }

bool RootViewModel::dark() const {
  switch (graph_.read(themeProvider)) {
    case ThemeMode::dark:
      return true;
    case ThemeMode::light:
      return false;
    case ThemeMode::system:
      break;
  }
  return systemPrefersDark();
}

void RootViewModel::setThemeMode(const QString& mode) {
  graph_.controller(themeProvider)->set(themeModeFromName(mode));
}

bool RootViewModel::eventFilter(QObject* watched, QEvent* e) {
  // Emitted under a fixed light or dark theme too; bindings then just read the same value again.
  // The event itself is passed on.
  if (watched == qApp && e->type() == QEvent::ApplicationPaletteChange) emit themeChanged();
  return QObject::eventFilter(watched, e);
}

}  // namespace velmora
