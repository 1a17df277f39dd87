// Renders the UI kit offscreen and saves PNG files, for looking at the components in both themes.
//   velmora-ui-gallery --scene kit --theme both --out /tmp/gallery [--size 420x900] [--wait 600]
//   velmora-ui-gallery --scene pose --pose idle --frame 30 --out /tmp/pose
// Files: <out>-<theme>.png. Exits non-zero when the scene cannot be loaded or saved.
#include <QtQml/qqmlextensionplugin.h>
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QTranslator>

#include <cstdio>

// The UI kit is linked in as a static QML plugin. This macro refers to its plugin class, so the
// linker keeps it and the QML engine can find the module; without it the module's import can fail
// at run time.
Q_IMPORT_QML_PLUGIN(Velmora_UiPlugin)

namespace {

// English texts of the keys the gallery shows, so the pictures read like the product.
class GalleryTexts : public QTranslator {
 public:
  // Looks up by key alone; context, disambiguation and plural count are ignored. A key outside the
  // table gives a null string, which Qt takes as "no translation", so the picture shows the raw
  // key.
  QString translate(const char*, const char* key, const char*, int) const override {
    static const QHash<QString, QString> texts = {
        {"getStarted", "Agree & get started"},
        {"login", "Sign in"},
        {"retry", "Try again"},
        {"logout", "Sign out"},
        {"offlineRetry", "Retry now"},
        {"settingsHeroTitle", "Settings"},
        {"settingsHeroHint", "Language, appearance and how Velmora behaves on this computer."},
        {"connect", "Connect"},
        {"settings", "Settings"},
        {"notices", "Announcements"},
        {"connectionOverview", "Connection at a glance"},
        {"loadingHint", "Orvik is gathering your content. One moment."},
        {"loading", "Loading…"},
        {"memberHeadline", "Go further with Velmora"},
        {"memberSubtitle", "Faster lines and more places."},
        {"inviteHeroTitle", "Invite friends"},
        {"inviteHeroHint", "Share your code and both of you get rewards."},
        {"copied", "Copied"},
        {"requestFailed", "Request failed. Please try again."},
        {"codeSent", "Code sent. Check your inbox."},
        {"loadFailedTitle", "Content couldn’t load"},
        {"networkUnavailable", "The network is unavailable."},
        {"ready", "Ready"},
        {"emptyTitle", "Nothing here yet"},
        {"emptyBody", "New activity will appear here."},
        {"configurationRequired", "Velmora service configuration is required"},
        {"configurationHint", "Add Velmora's independent service configuration and rebuild."},
        {"welcome", "A little orvik. A world of possibilities."},
        {"revokeDevice", "Remove this device?"},
        {"revokeDeviceHint", "Remove the selected device?"},
        {"cancel", "Cancel"},
        {"confirm", "Confirm"},
        {"noticesHeroTitle", "Announcements"},
        {"noticesHeroHint", "News from the Velmora team."},
        {"pullToRefresh", "Pull to refresh"},
        {"releaseToRefresh", "Release to refresh"},
        {"refreshing", "Refreshing…"},
        {"refreshComplete", "Up to date"},
        {"refreshFailed", "Refresh failed"},
        {"close", "Close"},
    };
    return texts.value(QString::fromUtf8(key));
  }
  // The base class answers from loaded .qm data, and there is none here. Left at true,
  // installTranslator() would report failure and send no language change event.
  bool isEmpty() const override { return false; }
};

}  // namespace

int main(int argc, char* argv[]) {
  // Has to come before the first window is created. The software renderer draws without a GPU, so
  // the grabs also work on a machine with no graphics stack.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  // The style is fixed once Qt Quick Controls are loaded, so it is chosen before the engine loads
  // any QML.
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  // Declared after the application, so it is destroyed first, and installed before the load, so
  // the first bindings already get the English texts.
  GalleryTexts texts;
  QGuiApplication::installTranslator(&texts);

  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({"scene", "kit, states, brand, dialog, refresh, mascots, pose", "name", "kit"});
  parser.addOption({"theme", "light, dark or both", "theme", "both"});
  parser.addOption({"out", "output path without suffix", "path", "gallery"});
  parser.addOption({"size", "window size WxH", "size", "420x900"});
  parser.addOption({"wait", "milliseconds before each grab", "ms", "700"});
  parser.addOption({"pose", "mascot pose for the pose scene", "pose", "idle"});
  parser.addOption({"frame", "frame for the pose scene (-1 plays)", "frame", "-1"});
  // Ends the process itself on --help or an unknown option; the code below sees only parsed
  // arguments.
  parser.process(app);

  // Each half falls back by itself when missing, not a number or not above zero: "800" gives
  // 800x900 and "0x600" gives 420x600.
  const QStringList size = parser.value("size").split('x');
  const int width = size.value(0).toInt() > 0 ? size.value(0).toInt() : 420;
  const int height = size.value(1).toInt() > 0 ? size.value(1).toInt() : 900;
  const int wait = parser.value("wait").toInt();
  // Only "both" is expanded. Any other value goes to the scene unchanged and becomes part of the
  // file name.
  QStringList themes = {parser.value("theme")};
  if (themes.first() == QLatin1String("both")) themes = {"light", "dark"};

  QQmlApplicationEngine engine;
  // Initial properties are set as the root object is created, so the scene starts with the right
  // size and first theme instead of changing after its first bindings. They must be given before
  // load().
  engine.setInitialProperties({{"scene", parser.value("scene")},
                               {"theme", themes.first()},
                               {"pose", parser.value("pose")},
                               {"frame", parser.value("frame").toInt()},
                               {"outPath", parser.value("out")},
                               {"width", width},
                               {"height", height}});
  engine.load(QUrl(QStringLiteral("qrc:/gallery/Gallery.qml")));
  // A failed load leaves the list of root objects empty, and the cast gives null for a root that
  // is not a window; both end in the error below.
  auto* window = engine.rootObjects().isEmpty()
                     ? nullptr
                     : qobject_cast<QQuickWindow*>(engine.rootObjects()[0]);
  if (!window) {
    std::fprintf(stderr, "velmora-ui-gallery: the gallery did not load\n");
    return 1;
  }
  window->show();

  const QString out = parser.value("out");
  int index = 0;
  int status = 0;
  // Takes one picture per timer tick and queues itself until the themes run out. With "both" and
  // --out g it saves g-light.png, switches to dark, waits again, saves g-dark.png and exits. It
  // captures locals of main() by reference, which holds because app.exec() returns before they go
  // away.
  std::function<void()> grabNext = [&]() {
    const QString theme = themes.at(index);
    const QString file = out + '-' + theme + ".png";
    if (!window->grabWindow().save(file)) {
      std::fprintf(stderr, "velmora-ui-gallery: cannot write %s\n", qPrintable(file));
      // A failed save does not stop the run: the remaining themes are still tried, and the exit
      // code keeps the failure.
      status = 1;
    } else {
      std::printf("%s\n", qPrintable(file));
    }
    if (++index < themes.size()) {
      // The new theme is set before the wait, so the scene has that time to repaint and settle
      // before the next grab.
      window->setProperty("theme", themes.at(index));
      QTimer::singleShot(wait, grabNext);
    } else {
      app.exit(status);
    }
  };
  QTimer::singleShot(wait, grabNext);
  return app.exec();
}
