// Every route of the router's table, drawn against the real development service at both window
// classes, light and dark, in the three languages: no text cut off unless the design elides it
// on purpose, nothing out of reach outside the window or under the tab bar, no icon without a
// drawing, and no page left on "Content couldn't load": the documents, the activity page, quick
// start and invitations load from the service. One app per combination walks all routes: public
// ones signed out, the rest as a guest. The service listens on the port the build trusts for its
// pages, inside the network of the test's own (tests/ui/quality/CMakeLists.txt).
#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <cstdio>

#include "core/storage/preferences.h"
#include "core/web/public_pages.h"
#include "dev_service_app.h"
#include "item_checks.h"
#include "shots.h"

namespace velmora::testing {
namespace {

// Real values for the families of paths that take any segment: every page the screen has.
const QHash<QString, QStringList> kSamples{
    {QStringLiteral("/legal/:type"), {QStringLiteral("terms"), QStringLiteral("privacy")}},
    {QStringLiteral("/business/:kind"),
     {QStringLiteral("orders"), QStringLiteral("invite"), QStringLiteral("welfare"),
      QStringLiteral("lottery"), QStringLiteral("devices"), QStringLiteral("notices"),
      QStringLiteral("feedback"), QStringLiteral("feedbackHistory"), QStringLiteral("support"),
      QStringLiteral("quickStart")}},
};

// Routes that show nothing of their own without the extra values their opener passes.
QVariant extraFor(const QString& path, const QString& origin) {
  if (path == QLatin1String("/activity")) {
    return QVariantMap{{QStringLiteral("url"), origin + QStringLiteral("/dev/campaign")},
                       {QStringLiteral("title"), QStringLiteral("activities")}};
  }
  return {};
}

// The keys of the messages of shown state panels that say a page failed to load. A page that
// passed its checks but needs the mobile app's bridge (the invitation activity) ends so on the
// desktop by design.
QStringList loadFailures(QQuickItem* root) {
  const QStringList designed{QStringLiteral("desktopBridgeUnsupported"),
                             QStringLiteral("desktopWebviewUnsupported")};
  QStringList out;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (!item->isVisible() || item->opacity() <= 0) return;
    if (item->objectName() == QLatin1String("state-title")) {
      for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
        const QVariant title = p->property("title");
        if (!title.isValid() || !p->property("accent").isValid()) continue;
        const QString message = p->property("message").toString();
        if (title.toString() == QLatin1String("loadFailedTitle") && !designed.contains(message)) {
          out << message;
        }
        break;
      }
    }
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(root);
  return out;
}

// The router's table with every parameter given its sample values.
QStringList allPaths() {
  QStringList out;
  for (const QString& pattern : routePatterns()) {
    const qsizetype colon = pattern.indexOf(QLatin1Char(':'));
    if (colon < 0) {
      out << pattern;
      continue;
    }
    const auto samples = kSamples.find(pattern);
    if (samples == kSamples.end()) {
      ADD_FAILURE() << "no sample value for " << pattern.toStdString() << ": add one above";
      continue;
    }
    for (const QString& value : *samples) out << pattern.left(colon) + value;
  }
  return out;
}

struct Combination {
  QSize window;
  const char* theme;
  const char* locale;
};

using Param = std::tuple<QSize, const char*, const char*>;
Combination combination(const Param& p) { return {std::get<0>(p), std::get<1>(p), std::get<2>(p)}; }

std::string comboName(const Combination& c) {
  return QStringLiteral("w%1_%2_%3")
      .arg(c.window.width())
      .arg(QLatin1String(c.theme), QLatin1String(c.locale))
      .toStdString();
}

class Quality : public DevServiceApp, public ::testing::WithParamInterface<Param> {
 protected:
  Quality()
      : DevServiceApp(QStringLiteral("qa-sweep-key-001"), QStringLiteral("qa-sweep-secret1")) {
    // The documents, quick start and invitations are taken only from the port the build trusts.
    servicePort_ = secureWebPort();
  }

  Combination combo() const { return combination(GetParam()); }

  void start() {
    auto prefs = std::make_shared<MemoryPreferences>();
    prefs->setString(QStringLiteral("theme"), QLatin1String(combo().theme));
    ScreenHarness::Options options;
    options.window = combo().window;
    options.locale = QLatin1String(combo().locale);
    options.preferences = prefs;
    options.settings.apiDomains = service_->origin();
    options.settings.appKey = appKey_;
    options.settings.apiSecret = secret_;
    options.overrides = [tokens = tokens_](Graph& g) {
      g.overrideValue(tokenStoreProvider, std::static_pointer_cast<TokenStore>(tokens));
    };
    h_ = std::make_unique<ScreenHarness>(options);
  }

  // What is on display, to tell when a page has stopped changing.
  QByteArray signature() {
    QCryptographicHash hash(QCryptographicHash::Md5);
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
      hash.addData(QStringLiteral("%1,%2,%3,%4;")
                       .arg(box.x())
                       .arg(box.y())
                       .arg(box.width())
                       .arg(box.height())
                       .toUtf8());
      if (item->inherits("QQuickText")) hash.addData(item->property("text").toString().toUtf8());
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(h_->application().window().contentItem());
    return hash.result();
  }

  // Until two looks 150 ms apart see the same page (data and images arrive late), at most 4 s.
  void settle() {
    QByteArray last;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 4000) {
      h_->waitFor([] { return false; }, 150);
      const QByteArray now = signature();
      if (now == last) return;
      last = now;
    }
  }

  void visit(const QString& path) {
    router().replace(path, extraFor(path, service_->origin()));
    settle();
    const QString where = QStringLiteral("%1 %2x%3 %4 %5")
                              .arg(path)
                              .arg(combo().window.width())
                              .arg(combo().window.height())
                              .arg(QLatin1String(combo().theme), QLatin1String(combo().locale));
    if (location() != path) {
      ADD_FAILURE() << where.toStdString() << ": shows " << location().toStdString();
      return;
    }
    if (!shotsDirectory().isEmpty()) {
      QDir().mkpath(shotsDirectory());
      const QString file = QStringLiteral("%1_%2x%3_%4_%5.png")
                               .arg(path == QLatin1String("/")
                                        ? QStringLiteral("home")
                                        : path.mid(1).replace(QLatin1Char('/'), QLatin1Char('-')))
                               .arg(combo().window.width())
                               .arg(combo().window.height())
                               .arg(QLatin1String(combo().theme), QLatin1String(combo().locale));
      h_->grab().save(shotsDirectory() + QLatin1Char('/') + file);
    }
    for (const Finding& f : checkWindow(h_->application().window())) {
      ADD_FAILURE() << where.toStdString() << ": " << f.describe().toStdString();
    }
    for (const QString& key : loadFailures(h_->application().window().contentItem())) {
      ADD_FAILURE() << where.toStdString() << ": content couldn't load (" << key.toStdString()
                    << ")";
    }
  }
};

TEST_P(Quality, EveryRouteIsDrawnCleanly) {
  QElapsedTimer timer;
  timer.start();
  start();
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("welcome-start"), 20000));

  const QStringList paths = allPaths();
  QStringList signedIn;
  QStringList unreachable;
  const RedirectInput out{true, true, SessionPhase::signedOut};
  const RedirectInput in{true, true, SessionPhase::signedIn};
  for (const QString& path : paths) {
    if (!redirectFor(path, out)) {
      visit(path);
    } else if (!redirectFor(path, in)) {
      signedIn << path;
    } else {
      unreachable << path;  // the start-up screen, gone once the app is ready
    }
  }
  router().replace(QStringLiteral("/welcome"));
  startAsGuest();
  for (const QString& path : signedIn) visit(path);

  std::printf("%s: %lld routes in %.1f s (not reachable once started: %s)\n",
              comboName(combo()).c_str(), static_cast<long long>(paths.size()),
              timer.elapsed() / 1000.0,
              unreachable.join(QStringLiteral(", ")).toUtf8().constData());
}

INSTANTIATE_TEST_SUITE_P(AllRoutes, Quality,
                         ::testing::Combine(::testing::Values(QSize(400, 740), QSize(1100, 700)),
                                            ::testing::Values("light", "dark"),
                                            ::testing::Values("en", "zh_CN", "zh_TW")),
                         [](const auto& info) { return comboName(combination(info.param)); });

}  // namespace
}  // namespace velmora::testing
