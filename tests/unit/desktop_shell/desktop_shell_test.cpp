/*
 * Checks how the desktop shell reacts to the close button, tray events and quit requests, using
 * hand-written doubles for window, tray and tunnel. The doubles append each recorded call to one
 * shared text list, so a single comparison covers the order across all three. Most tests build a
 * shell from Fixture, run init, clear the list and then compare what one trigger added. Two tests
 * go through the dependency graph instead, to cover how the shell and the tunnel control are put
 * together. A hanging tunnel stop is brought to its end by advancing a fake clock.
 */
#include "core/desktop_shell/desktop_shell.h"

#include <gtest/gtest.h>

#include <QtCore/QStringList>
#include <map>
#include <ostream>
#include <stdexcept>

#include "core/app_providers.h"
#include "core/util/async.h"
#include "core/vpn/connection_providers.h"

// Readable failures: step lists print as text.
void PrintTo(const QString& text, std::ostream* os) { *os << text.toStdString(); }

using namespace velmora;

namespace {

// Every call on the window, tray and tunnel doubles, in order.
using Steps = std::shared_ptr<QStringList>;

// Writes window calls into the shared list and holds back the ready callback, so a test can look
// at the steps both before and after the window becomes ready.
class WindowDouble final : public DesktopWindowService {
 public:
  explicit WindowDouble(Steps steps) : steps_(std::move(steps)) {}
  void initialize() override { *steps_ << "window.initialize"; }
  // Adds no step of its own: the expected lists go straight from "window.initialize" to what the
  // callback does.
  void waitUntilReadyToShow(std::function<void()> ready) override { ready_ = std::move(ready); }
  void setResizable(bool r) override { *steps_ << (r ? "window.resizable" : "window.fixed"); }
  void show() override { *steps_ << "window.show"; }
  void focus() override { *steps_ << "window.focus"; }
  void hide() override { *steps_ << "window.hide"; }
  // The value is part of the step, so filtering on "window.preventClose=" counts calls with either
  // value.
  void setPreventClose(bool p) override { *steps_ << QString("window.preventClose=%1").arg(p); }
  void destroy() override { *steps_ << "window.destroy"; }
  // Drops the handler. The tests call onWindowClose and onTrayEvent on the shell themselves.
  Subscription listen(std::function<void(DesktopWindowEvent)>) override { return {}; }

  std::function<void()> ready_;

 private:
  Steps steps_;
};

// Records tray calls and can play a desktop without a tray, a tray that refuses its icon, or one
// that is already gone at quit.
class TrayDouble final : public DesktopTrayService {
 public:
  explicit TrayDouble(Steps steps) : steps_(std::move(steps)) {}
  bool available() const override { return available_; }
  void setIcon(const QString& asset) override {
    *steps_ << "tray.icon " + asset;
    // Thrown after the step is recorded, so a refused icon still counts as an attempt.
    if (iconFails_) throw std::runtime_error("refused");
  }
  void setToolTip(const QString& text) override { *steps_ << "tray.toolTip " + text; }
  void setContextMenu(const std::vector<DesktopTrayMenuItem>& items) override {
    *steps_ << "tray.menu";
    // Replaced as a whole, so menu_ is the last menu set; the step itself says nothing about its
    // items.
    menu_ = items;
  }
  void popUpContextMenu() override { *steps_ << "tray.popUp"; }
  void destroy() override {
    *steps_ << "tray.destroy";
    // The step is already in the list here, which lets the "tray already gone" case expect the
    // same order as the others.
    if (destroyFails_) throw std::runtime_error("gone already");
  }
  Subscription listen(std::function<void(const DesktopTrayEvent&)>) override { return {}; }

  bool available_ = true;
  bool iconFails_ = false;
  bool destroyFails_ = false;
  std::vector<DesktopTrayMenuItem> menu_;

 private:
  Steps steps_;
};

// Stands in for the tunnel; stop_ has to be set before shutdown() is called, because its value is
// passed on at that moment.
class TunnelDouble final : public DesktopTunnelControl {
 public:
  enum class Stop { done, throws, hangs };
  explicit TunnelDouble(Steps steps) : steps_(std::move(steps)) {}
  QCoro::Task<void> shutdown() override {
    *steps_ << "tunnel.shutdown";
    // shutdown() is a plain function that returns another coroutine's task, so its step is
    // recorded during the call itself, whatever the stop does later.
    return stopping(stop_, never_);
  }
  QCoro::Task<bool> exitHelper() override {
    // The lambda captures nothing, so the coroutine does not depend on the lambda object, which is
    // gone after this statement.
    return []() -> QCoro::Task<bool> { co_return true; }();
  }

  Stop stop_ = Stop::done;

 private:
  // Static with parameters by value: the coroutine frame owns its copies, and a stop left
  // suspended does not reach back into the double.
  static QCoro::Task<void> stopping(Stop stop, Completer<bool> never) {
    // Inside a coroutine the exception is kept in the task and comes out where the task is
    // awaited, not at the call to shutdown().
    if (stop == Stop::throws) throw std::runtime_error("helper unreachable");
    // Nothing here completes never_, so a hanging stop ends only through the shell's time limit.
    if (stop == Stop::hangs) co_await never.wait();
  }
  Steps steps_;
  Completer<bool> never_;
};

// One list shared by three doubles. Members are initialised in order of declaration, so steps must
// stay first: the doubles' initialisers copy it.
struct Fixture {
  Steps steps = std::make_shared<QStringList>();
  std::shared_ptr<WindowDouble> window = std::make_shared<WindowDouble>(steps);
  std::shared_ptr<TrayDouble> tray = std::make_shared<TrayDouble>(steps);
  std::shared_ptr<TunnelDouble> tunnel = std::make_shared<TunnelDouble>(steps);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  DesktopCloseBehavior behavior = DesktopCloseBehavior::minimizeToTray;

  std::shared_ptr<DesktopShell> shell() {
    DesktopShellDeps deps;
    deps.window = window;
    deps.tray = tray;
    deps.tunnel = tunnel;
    deps.clock = clock;
    // Captures the fixture by pointer and reads behavior at each call, so the fixture must outlive
    // the shell and a later change to behavior is still seen.
    deps.closeBehavior = [this] { return behavior; };
    return std::make_shared<DesktopShell>(std::move(deps));
  }
};

// The returned function owns a copy of the table. An absent key gives nullopt while a stored ""
// gives an empty string, two cases the menu test tells apart.
DesktopTexts textsOf(std::map<QString, QString> table) {
  return [table](const QString& key) -> std::optional<QString> {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

const DesktopTexts kEnglish = textsOf({{"trayShow", "Show Velmora"}, {"trayQuit", "Quit"}});

// Flattens a menu to text, for example "quit=Quit" for an item and "---" for a separator, so that
// key, label and order are compared at once.
QStringList labels(const std::vector<DesktopTrayMenuItem>& items) {
  QStringList out;
  for (const auto& item : items) out << (item.separator ? "---" : item.key + "=" + item.label);
  return out;
}

}  // namespace

TEST(DesktopShell, PrepareWindowShowsAFixedFocusedWindowOnceReady) {
  Fixture f;
  DesktopShell::prepareWindow(*f.window);
  // Before the callback runs, the window must be neither shown nor resized.
  EXPECT_EQ(*f.steps, QStringList{"window.initialize"});
  ASSERT_TRUE(f.window->ready_);
  f.window->ready_();
  EXPECT_EQ(*f.steps,
            (QStringList{"window.initialize", "window.fixed", "window.show", "window.focus"}));

  // Started at sign-in with a tray: fixed-size, but left in the tray.
  Fixture hidden;
  DesktopShell::prepareWindow(*hidden.window, true);
  ASSERT_TRUE(hidden.window->ready_);
  hidden.window->ready_();
  EXPECT_EQ(*hidden.steps, (QStringList{"window.initialize", "window.fixed"}));
}

// Through the graph: the stored preference and what the tray could do decide whether the close
// button hides the window or quits.
TEST(DesktopShell, CloseButtonHidesOnlyWhenTheTrayCanBringTheWindowBack) {
  // stored is the raw preference text, with nullopt leaving the key unset. An unknown name must
  // act like nothing stored.
  struct Case {
    const char* name;
    std::optional<QString> stored;
    bool trayAvailable;
    bool iconFails;
    bool quits;
  } cases[] = {
      {"nothing stored", std::nullopt, true, false, false},
      {"unknown name", QString("closeToNowhere"), true, false, false},
      {"tray chosen", QString("minimizeToTray"), true, false, false},
      {"quit chosen", QString("quitApp"), true, false, true},
      {"no tray on this desktop", std::nullopt, false, false, true},
      {"tray icon refused", std::nullopt, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.tray->available_ = c.trayAvailable;
    f.tray->iconFails_ = c.iconFails;
    auto prefs = std::make_shared<MemoryPreferences>();
    if (c.stored) prefs->setString("desktop.closeBehavior", *c.stored);
    Graph graph;
    // The overrides come before the first read of desktopShellProvider, so the shell is built on
    // the doubles.
    graph.overrideValue(preferencesProvider, std::shared_ptr<Preferences>(prefs));
    graph.overrideValue(clockProvider, std::shared_ptr<Clock>(f.clock));
    graph.overrideValue(desktopWindowServiceProvider,
                        std::shared_ptr<DesktopWindowService>(f.window));
    graph.overrideValue(desktopTrayServiceProvider, std::shared_ptr<DesktopTrayService>(f.tray));
    graph.overrideValue(desktopTunnelControlProvider,
                        std::shared_ptr<DesktopTunnelControl>(f.tunnel));

    auto shell = graph.read(desktopShellProvider);
    EXPECT_EQ(shell, graph.read(desktopShellProvider)) << "one shell per graph";
    shell->init(kEnglish);
    // A tray needs both: with trayAvailable true and iconFails true it is not shown, and the close
    // button must quit although no preference asks for it.
    EXPECT_EQ(shell->trayShown(), c.trayAvailable && !c.iconFails);
    f.steps->clear();
    shell->onWindowClose();
    if (c.quits) {
      EXPECT_EQ(*f.steps, (QStringList{"tunnel.shutdown", "tray.destroy", "window.destroy"}));
    } else {
      EXPECT_EQ(*f.steps, QStringList{"window.hide"});
      EXPECT_FALSE(shell->quitting());
    }
  }
}

TEST(DesktopShell, CloseBehaviorIsPublishedAndStored) {
  auto prefs = std::make_shared<MemoryPreferences>();
  DesktopCloseBehaviorController controller(prefs);
  EXPECT_EQ(controller.state(), DesktopCloseBehavior::minimizeToTray);
  std::vector<DesktopCloseBehavior> seen;
  auto sub = controller.subscribe([&](DesktopCloseBehavior b) { seen.push_back(b); });

  controller.set(DesktopCloseBehavior::quitApp);
  // One entry only: subscribing does not deliver the current value, just the change.
  EXPECT_EQ(seen, std::vector{DesktopCloseBehavior::quitApp});
  EXPECT_EQ(prefs->getString("desktop.closeBehavior"), QString("quitApp"));
  // A second controller on the same preferences starts from the stored name, as after a restart.
  EXPECT_EQ(DesktopCloseBehaviorController(prefs).state(), DesktopCloseBehavior::quitApp);

  controller.set(DesktopCloseBehavior::minimizeToTray);
  // Going back to the default writes its name instead of removing the key.
  EXPECT_EQ(prefs->getString("desktop.closeBehavior"), QString("minimizeToTray"));
}

// Quitting stops the tunnel first and ends the application whatever the tunnel does: a failing
// stop goes on at once, a hanging one after the limit and not before.
TEST(DesktopShell, QuitStopsTheTunnelThenRemovesTheTrayThenTheWindow) {
  const QStringList order{"tunnel.shutdown", "tray.destroy", "window.destroy"};
  struct Case {
    const char* name;
    TunnelDouble::Stop stop;
    bool trayDestroyFails;
  } cases[] = {
      {"tunnel stops", TunnelDouble::Stop::done, false},
      {"stop fails", TunnelDouble::Stop::throws, false},
      {"tray already gone", TunnelDouble::Stop::done, true},
      {"stop hangs", TunnelDouble::Stop::hangs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.behavior = DesktopCloseBehavior::quitApp;
    f.tunnel->stop_ = c.stop;
    f.tray->destroyFails_ = c.trayDestroyFails;
    auto shell = f.shell();
    shell->init(kEnglish);
    f.steps->clear();

    shell->onWindowClose();
    // Already true while a hanging stop is still pending.
    EXPECT_TRUE(shell->quitting());
    if (c.stop == TunnelDouble::Stop::hangs) {
      EXPECT_EQ(*f.steps, QStringList{"tunnel.shutdown"});
      // One millisecond short of the limit nothing may have moved; the next one brings the
      // remaining two steps.
      f.clock->advance(kDesktopShutdownLimitMs - 1);
      EXPECT_EQ(*f.steps, QStringList{"tunnel.shutdown"});
      f.clock->advance(1);
    }
    EXPECT_EQ(*f.steps, order);
  }
}

TEST(DesktopShell, RepeatedRequestsQuitOnceAndInitialiseOnce) {
  Fixture f;
  // Keeps the first quit pending, so the later requests arrive in the middle of it.
  f.tunnel->stop_ = TunnelDouble::Stop::hangs;
  auto shell = f.shell();
  shell->init(kEnglish);
  // The second init is ignored as a whole: no second icon, and the menu keeps its English labels.
  shell->init(textsOf({{"trayShow", "显示 Velmora"}}));
  EXPECT_EQ(f.steps->filter("window.preventClose=").size(), 1);
  EXPECT_EQ(f.steps->filter("tray.icon").size(), 1);
  EXPECT_EQ(labels(f.tray->menu_), (QStringList{"show=Show Velmora", "---", "quit=Quit"}));

  f.steps->clear();
  shell->onMenuItem("quit");
  shell->onMenuItem("quit");
  shell->onWindowClose();
  f.clock->advance(kDesktopShutdownLimitMs);
  // A request after the quit has finished must add nothing either.
  shell->onMenuItem("quit");
  EXPECT_EQ(*f.steps, (QStringList{"tunnel.shutdown", "tray.destroy", "window.destroy"}));
}

TEST(DesktopShell, TrayMenuFollowsTheTextsWithFallbacks) {
  struct Case {
    const char* name;
    DesktopTexts texts;
    QStringList menu;
  } cases[] = {
      {"English", kEnglish, {"show=Show Velmora", "---", "quit=Quit"}},
      {"Simplified Chinese",
       textsOf({{"trayShow", "显示 Velmora"}, {"trayQuit", "退出"}}),
       {"show=显示 Velmora", "---", "quit=退出"}},
      {"texts missing", textsOf({}), {"show=Velmora", "---", "quit=Quit"}},
      {"texts empty",
       textsOf({{"trayShow", ""}, {"trayQuit", ""}}),
       {"show=Velmora", "---", "quit=Quit"}},
  };
  // One shell serves all cases, so "texts missing" follows the Chinese menu and shows that
  // fallbacks replace old labels.
  Fixture f;
  auto shell = f.shell();
  shell->init(kEnglish);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell->updateTrayMenu(c.texts);
    EXPECT_EQ(labels(f.tray->menu_), c.menu);
  }
}

// Only presses and known menu items act. Releases add no steps, so one click is not handled twice.
TEST(DesktopShell, TrayEventsShowPopUpOrQuit) {
  struct Case {
    const char* name;
    DesktopTrayEvent event;
    QStringList steps;
  } cases[] = {
      {"left press", {DesktopTrayEventKind::leftDown, {}}, {"window.show", "window.focus"}},
      {"right press", {DesktopTrayEventKind::rightDown, {}}, {"tray.popUp"}},
      {"left release", {DesktopTrayEventKind::leftUp, {}}, {}},
      {"right release", {DesktopTrayEventKind::rightUp, {}}, {}},
      {"show item", {DesktopTrayEventKind::menuItem, "show"}, {"window.show", "window.focus"}},
      {"unknown item", {DesktopTrayEventKind::menuItem, "settings"}, {}},
      {"quit item",
       {DesktopTrayEventKind::menuItem, "quit"},
       {"tunnel.shutdown", "tray.destroy", "window.destroy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell for each case, since the quit item leaves its shell quitting.
    Fixture f;
    auto shell = f.shell();
    shell->init(kEnglish);
    f.steps->clear();
    shell->onTrayEvent(c.event);
    EXPECT_EQ(*f.steps, c.steps);
  }
}

// The engine is made on first use; quitting before anything was connected must not make one.
TEST(DesktopShell, QuittingWithoutAnEngineMakesNone) {
  Graph graph;
  auto tunnel = graph.read(desktopTunnelControlProvider);
  bool done = false;
  // The tunnel is passed as a parameter, not captured, so the coroutine frame holds it. done is a
  // reference and is checked right after the call, so shutdown must finish without waiting.
  [](std::shared_ptr<DesktopTunnelControl> t, bool& d) -> QCoro::Task<> {
    auto stopping = t->shutdown();
    co_await std::move(stopping);
    d = true;
  }(tunnel, done);
  EXPECT_TRUE(done);
  // Asks whether the engine was made; reading the provider here would make one.
  EXPECT_FALSE(graph.exists(engineProvider));
}
