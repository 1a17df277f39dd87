#include "startup/startup.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtQuickControls2/QQuickStyle>

#include "core/app_providers.h"
#include "core/desktop_shell/desktop_shell.h"
#include "core/device/device_identity.h"
#include "core/membership_providers.h"
#include "core/platform/descriptor_limit.h"
#include "core/public_document_providers.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/util/graph.h"
#include "i18n/locale_controller.h"
#include "screen/app_context.h"
#include "screen/screen_providers.h"
#include "screen/screen_registry.h"
#include "screen/view_model_support.h"
#include "shell/screens.h"
#include "startup/desktop_services_qt.h"
#include "startup/keyboard_navigation.h"
#include "startup/memory.h"
#include "startup/window_fit.h"

Q_IMPORT_QML_PLUGIN(VelmoraI18nPlugin)
Q_IMPORT_QML_PLUGIN(Velmora_UiPlugin)
// The shell brings in the screen kit and the screen modules (shell/screens.cpp).
Q_IMPORT_QML_PLUGIN(VelmoraShellPlugin)

Q_LOGGING_CATEGORY(lcStartup, "velmora.startup")

namespace velmora {

namespace {
constexpr QSize kPreferredWindowSize(400, 740);
}  // namespace

QString installedVersion() {
  const QString v = QCoreApplication::applicationVersion();
  return v.isEmpty() ? QStringLiteral("1.0.0") : v;
}

Application::~Application() {
  // Screens go first, then the components they were made from (while their engine is still
  // there), then the services they read.
  if (view_) view_->setSource(QUrl());
  // Items that lists released go now, while their engine is still there: left for later, they
  // would be destroyed after it (the next start in this process would crash on them).
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  screens_.reset();
  view_.reset();
  context_.reset();
  duties_.clear();
  graph_.reset();
}

void Application::watchDuties() {
  Graph& graph = *graph_;
  // Pending payments are checked, the device is reported once a day and the home-screen feed
  // runs, for the whole life of the application.
  duties_.push_back(graph.listen(paymentProvider, [](const PaymentViewState&) {}));
  duties_.push_back(graph.listen(widgetSyncProvider, [](bool) {}));
  duties_.push_back(graph.listen(deviceRegistrationProvider, [](const AsyncValue<bool>& v) {
    if (v.hasError()) qCInfo(lcStartup) << "device report not sent:" << failureKey(v.error);
  }));
}

QQmlEngine& Application::engine() { return *view_->engine(); }

std::unique_ptr<Application> Application::start(StartupOptions options) {
  // Before anything opens a file: the proxy core fits its connection caps to the soft limit
  // when it starts, and the usual 1024 would leave a desktop a few hundred connections.
  const auto before = descriptorLimit();
  const auto after = raiseDescriptorLimit();
  if (before && after && after->soft != before->soft) {
    qCInfo(lcStartup) << "open-file limit raised from" << before->soft << "to" << after->soft;
  } else if (after && after->soft < after->hard) {
    qCWarning(lcStartup) << "open-file limit stays at" << after->soft;
  }
  std::unique_ptr<Application> app(new Application);

  // The window comes first: the desktop shell shows it (fixed-size, focused) once the root
  // screen is ready.
  // The kit draws every control itself on top of the plain style.
  static const bool styled = [] {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    return true;
  }();
  Q_UNUSED(styled);
  app->view_ = std::make_unique<QQuickView>();
  QQuickView& view = *app->view_;
  view.setTitle(QStringLiteral("Velmora"));
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(kPreferredWindowSize);
  view.installEventFilter(new KeyboardNavigation(&view));
  releaseFreedMemoryWhenIdle(view);
  std::shared_ptr<QuickWindowService> windowService;
  if (options.desktopShell) {
    // On a screen too small for it the window shrinks to fit and the pages scroll.
    new WindowFit(view, kPreferredWindowSize);
    windowService = std::make_shared<QuickWindowService>(view);
    // Hidden only where the tray can bring the window back.
    const bool hidden = options.startMinimized && SystemTrayService().available();
    DesktopShell::prepareWindow(*windowService, hidden);
  }

  const AppConfig config = options.settings
                               ? AppConfig::fromSettings(*options.settings, installedVersion())
                               : AppConfig::fromEnvironment(installedVersion());

  std::shared_ptr<Preferences> prefs = options.preferences;
  if (!prefs) prefs = std::make_shared<SettingsPreferences>();

  const QString deviceId = ensureDeviceId(*prefs);

  auto* i18n = i18n::LocaleController::instance();
  if (!options.locale.isEmpty()) {
    i18n->setLocale(options.locale);
  } else {
    i18n->chooseAtStartup(prefs->getString(QStringLiteral("locale")).value_or(QString()));
  }

  app->graph_ = std::make_unique<Graph>();
  Graph& graph = *app->graph_;
  graph.overrideValue(configProvider, config);
  graph.set(launchIntroCompleteProvider, false);
  graph.overrideValue(preferencesProvider, prefs);
  graph.overrideValue(deviceIdProvider, deviceId);
  installScreenEntries(graph);
  // The device report gives the window's size as it is when the report is sent.
  graph.overrideValue(mainViewSizeProvider, std::function<QSize()>([v = QPointer(&view)] {
                        return v ? v->size() : QSize();
                      }));
  if (windowService) {
    graph.overrideValue(desktopWindowServiceProvider,
                        std::shared_ptr<DesktopWindowService>(windowService));
    graph.overrideValue(desktopTrayServiceProvider,
                        std::shared_ptr<DesktopTrayService>(std::make_shared<SystemTrayService>()));
  }
  // Public documents are asked for in the interface language, and again when it changes.
  graph.overrideFactory(publicDocumentLocaleProvider, [i18n](Ref& ref, Emitter<QString> sink) {
    sink(i18n->language());
    auto changed = QObject::connect(i18n, &i18n::LocaleController::localeChanged,
                                    [sink](const QString& tag) { sink(tag); });
    ref.onDispose([changed] { QObject::disconnect(changed); });
  });
  if (options.overrides) options.overrides(graph);
  installPaymentLauncher(graph);

  // Back in the foreground with a signed-in account: payments made meanwhile (in the browser)
  // are checked. The view is the connection's context, so it ends before the graph goes.
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &view,
                   [&graph](Qt::ApplicationState state) {
                     if (state != Qt::ApplicationActive) return;
                     if (!graph.controller(sessionProvider)->account()) return;
                     graph.controller(paymentProvider)->resume();
                   });
  app->context_ = std::make_unique<AppContext>(graph, options.arguments);
  app->context_->attachTo(view.engine());
  app->screens_ = std::make_unique<ScreenRegistry>(nullptr);
  registerScreens(*app->screens_);
  app->screens_->attachTo(view.engine());
  i18n->attachEngine(view.engine());
  view.setSource(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmora/Shell/OrvikApp.qml")));
  if (view.status() != QQuickView::Ready) {
    QStringList errors;
    for (const auto& e : view.errors()) errors << e.toString();
    throw std::runtime_error(
        ("the root screen failed to load: " + errors.join("; ")).toStdString());
  }
  qCDebug(lcStartup) << "root screen ready";
  // From the first turn of the event loop, once the caller has sized and shown the window.
  QTimer::singleShot(0, &view, [a = app.get()] { a->watchDuties(); });
  return app;
}

}  // namespace velmora
