// app_idle: the application's cost while it only sits on screen, against a minimal Qt Quick
// window measured in the same run. Under Xvfb with software rendering, against the development
// service and its node servers, in a network namespace of its own (it re-runs itself through
// in_netns when root). For welcome, home disconnected and home connected, each with the window
// active, inactive (the other window has the focus) and minimized, then home connected with
// reduced motion, it prints the CPU used over the period (% of one core), the frames drawn per
// second, and the RSS of both processes.
//
//   app_idle [SECONDS]            seconds per measurement, default 60
//   app_idle SECONDS connected    only the connected figures and the RSS (for profiling)
//
// The application runs in this process, driven by control key as the end-to-end run drives it;
// "connected" is a real connection: the core in this process and the tunnel helper, against a
// node server on loopback. There is no window manager under Xvfb: "minimized" unmaps the window
// from outside, as a window manager does when it iconifies one.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QtCore/QEventLoop>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtQuick/QQuickWindow>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config/app_config.h"
#include "e2e_env.h"
#include "e2e_flow.h"
#include "startup/memory.h"
#include "startup/startup.h"
#include "x_window.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::e2e;

// CPU time of a process in seconds (user + system, every thread, ended ones included). The
// process clock counts in nanoseconds; /proc's ticks (10 ms) are too coarse for 0.1 % of a core.
double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double rssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void runFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The minimal window: one rectangle and a text, shown, doing nothing. It takes the focus when
// asked on its standard input ("focus"), and quits at the end of it.
int peerMain(int argc, char** argv) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  QQuickView view;
  QQmlComponent component(view.engine());
  component.setData(
      "import QtQuick\nRectangle { width: 400; height: 740; color: '#F6F8F3'\n"
      "  Text { anchors.centerIn: parent; text: 'minimal window' } }",
      QUrl());
  view.setContent(QUrl(), &component, component.create());
  view.setTitle(QStringLiteral("minimal window"));
  view.show();
  QSocketNotifier commands(0, QSocketNotifier::Read);
  QObject::connect(&commands, &QSocketNotifier::activated, [&] {
    char buffer[64];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
      app.quit();
      return;
    }
    view.requestActivate();
  });
  return app.exec();
}

struct Peer {
  pid_t pid = -1;
  int command = -1;
  void focus() const {
    if (::write(command, "focus\n", 6) < 0) std::perror("app_idle: peer");
  }
};

Peer startPeer(const char* self) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[1]);
    ::execl(self, self, "--peer", nullptr);
    ::_exit(127);
  }
  ::close(fds[0]);
  return {pid, fds[1]};
}

std::string startXvfb(std::unique_ptr<Process>& xvfb, const std::string& log) {
  for (int display = 90; display < 120; ++display) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    if (fs::exists(socket)) continue;
    const std::string name = ":" + std::to_string(display);
    xvfb = std::make_unique<Process>(
        std::vector<std::string>{"Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
        log);
    for (int i = 0; i < 100 && !fs::exists(socket); ++i) ::usleep(50000);
    if (fs::exists(socket)) return name;
    xvfb.reset();
  }
  return {};
}

struct Figures {
  double cpu = 0;      // % of one core
  double peerCpu = 0;  // the minimal window's, over the same period
  double fps = 0;
};

class Bench {
 public:
  Bench(QQuickWindow& window, Peer peer, int seconds, XConnection* x)
      : window_(window), peer_(peer), seconds_(seconds), x_(x) {
    QObject::connect(&window_, &QQuickWindow::frameSwapped, [this] { ++frames_; });
  }

  void active() {
    xMap(x_, window_.winId());
    runFor(300);
    window_.requestActivate();
    waitUntil([&] { return window_.isActive(); });
  }
  void inactive() {
    active();
    peer_.focus();
    waitUntil([&] { return !window_.isActive(); });
    // Without a window manager the other program's own request may not be honoured.
    if (window_.isActive()) xFocusWindowNamed(x_, "minimal window");
    waitUntil([&] { return !window_.isActive(); });
  }
  void minimized() {
    active();
    xUnmap(x_, window_.winId());
    waitUntil([&] { return !window_.isExposed(); });
  }

  Figures measure() {
    // The flow taps with synthetic pointer events; the X pointer never entered the window, so
    // it is told what the window system would say: the pointer is elsewhere. (Otherwise Qt Quick
    // keeps re-delivering hover at that point with every frame.)
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&window_, &leave);
    runFor(1500);  // what the change itself set going (fades, the last frames) settles first
    const pid_t self = ::getpid();
    const double before = cpuSeconds(self), peerBefore = cpuSeconds(peer_.pid);
    const int frames = frames_;
    runFor(seconds_ * 1000);
    Figures f;
    f.cpu = 100.0 * (cpuSeconds(self) - before) / seconds_;
    f.peerCpu = 100.0 * (cpuSeconds(peer_.pid) - peerBefore) / seconds_;
    f.fps = double(frames_ - frames) / seconds_;
    return f;
  }

  void row(const char* screen, const char* state, double limit) {
    if (std::string(state) == "active")
      active();
    else if (std::string(state) == "inactive")
      inactive();
    else
      minimized();
    const bool activeNow = window_.isActive(), exposedNow = window_.isExposed();
    const Figures f = measure();
    std::printf(
        "%-26s %-9s %s cpu %6.2f %% (target <= %.1f %%: %s)  frames/s %5.1f  minimal window "
        "cpu %5.2f %%\n",
        screen, state,
        activeNow    ? "[focused]  "
        : exposedNow ? "[unfocused]"
                     : "[unmapped] ",
        f.cpu, limit, f.cpu <= limit ? "met" : "MISSED", f.fps, f.peerCpu);
    std::fflush(stdout);
  }

 private:
  void waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) runFor(20);
  }
  QQuickWindow& window_;
  Peer peer_;
  int seconds_;
  XConnection* x_;
  int frames_ = 0;
};

void setReducedMotion(QQmlEngine* engine, bool on) {
  QQmlComponent set(engine);
  set.setData(QByteArray("import QtQml\nimport Velmora.Screen\nQtObject { Component.onCompleted: "
                         "MotionState.setPreference('") +
                  (on ? "on" : "system") + "') }",
              QUrl());
  delete set.create();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--peer") return peerMain(argc, argv);
  velmora::limitAllocatorArenas();  // as the program does
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const bool connectedOnly = argc > 2 && std::string(argv[2]) == "connected";
  std::error_code ec;
  const bool isolated =
      fs::read_symlink("/proc/self/ns/net", ec) != fs::read_symlink("/proc/1/ns/net", ec);
  if (::getuid() == 0 && !isolated) {
    // The connection changes routes and DNS: inside a namespace of its own only.
    std::vector<char*> args{const_cast<char*>(VELMORA_IN_NETNS_SCRIPT), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::perror("app_idle: in_netns");
    return 1;
  }
  if (findProgram("v2ray").empty() || findProgram("Xvfb").empty()) {
    std::fprintf(stderr, "app_idle: needs v2ray and Xvfb (scripts/bootstrap installs them)\n");
    return 1;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const velmora::BuildSettings compiled = velmora::BuildSettings::compiled();
  StackOptions so;
  so.buildDir = self.parent_path().parent_path().string();
  so.sourceDir = VELMORA_E2E_SOURCE_DIR;
  so.devDir = VELMORA_E2E_DEV_DIR;
  so.appKey = compiled.appKey.toStdString();
  so.apiSecret = compiled.apiSecret.toStdString();
  Stack stack(so);
  const std::string state = stack.workDir() + "/state";
  fs::create_directories(state);
  ::setenv("XDG_DATA_HOME", (state + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (state + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (state + "/cache").c_str(), 1);
  ::unsetenv("VELMORA_REDUCED_MOTION");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no desktop portal: the choice decides

  std::unique_ptr<Process> xvfb;
  const std::string display = startXvfb(xvfb, stack.workDir() + "/xvfb.log");
  if (display.empty()) {
    std::fprintf(stderr, "app_idle: Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  {
    std::string bundle =
        readFile("/etc/ssl/certs/ca-certificates.crt") + "\n" + readFile(so.devDir + "/ca.pem");
    writeFile(stack.workDir() + "/trust.pem", bundle);
    ::setenv("SSL_CERT_FILE", (stack.workDir() + "/trust.pem").c_str(), 1);
  }
  std::string error;
  std::fprintf(stderr, "app_idle: starting the service and node servers\n");
  if (!stack.start(error)) {
    std::fprintf(stderr, "app_idle: the service or node servers did not start: %s\n",
                 error.c_str());
    return 1;
  }
  const Peer peer = startPeer(self.c_str());
  std::FILE* log = std::fopen((stack.workDir() + "/velmora.log").c_str(), "a");
  static std::FILE* appLog = log;
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext& c, const QString& m) {
    if (appLog) std::fprintf(appLog, "%s: %s\n", c.category, m.toLocal8Bit().constData());
  });
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Velmora"));
  QGuiApplication::setOrganizationName(QStringLiteral("Velmora"));
  const std::string support =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
  XConnection* x = xOpen(display);
  if (!x) return 1;

  std::printf("app_idle: %d s per figure; Xvfb %s, software rendering; service %s\n", seconds,
              display.c_str(), stack.serviceOrigin().c_str());
  int status = 0;
  {
    auto harness = startApplication(stack);
    auto* window = qobject_cast<QQuickWindow*>(&harness->application().window());
    if (!window) return 1;
    Flow flow(*harness, stack, log, stack.workDir());
    Bench bench(*window, peer, seconds, x);
    const double activeLimit = 3.0, idleLimit = 0.1;
    // Focused, so that the launch runs to its end today (it waits for the focus).
    bench.active();
    if (!harness->waitForShown(QStringLiteral("welcome-start"), 30000)) {
      std::printf("app_idle: the welcome screen did not appear\n");
      return 1;
    }
    for (const char* s : {"active", "inactive", "minimized"})
      if (!connectedOnly)
        bench.row("welcome", s, std::string(s) == "active" ? activeLimit : idleLimit);
    bench.active();
    if (const std::string why = flow.guestStart(); !why.empty()) {
      std::printf("app_idle: guest start failed: %s\n", why.c_str());
      return 1;
    }
    for (const char* s : {"active", "inactive", "minimized"})
      if (!connectedOnly)
        bench.row("home disconnected", s, std::string(s) == "active" ? activeLimit : idleLimit);
    bench.active();
    if (const std::string why = flow.connectSmart(); !why.empty()) {
      std::printf("app_idle: connect failed: %s\n", why.c_str());
      status = 1;
    } else {
      for (const char* s : {"active", "inactive", "minimized"})
        bench.row("home connected", s, std::string(s) == "active" ? activeLimit : idleLimit);
      setReducedMotion(qmlEngine(harness->root()), true);
      bench.row("home connected, reduced", "active", idleLimit);
      setReducedMotion(qmlEngine(harness->root()), false);
      flow.disconnect();
    }
    const double rss = rssMiB(::getpid()), peerRss = rssMiB(peer.pid);
    std::printf(
        "rss: application %.1f MiB, minimal window %.1f MiB, ratio %.2f (target <= 1.5: "
        "%s)\n",
        rss, peerRss, rss / peerRss, rss / peerRss <= 1.5 ? "met" : "MISSED");
    std::printf(
        "connected means: a real connection (the core in this process, the tunnel helper, "
        "a loopback v2ray node of the development service) in this namespace\n");
  }
  stopTunnelHelper(so.buildDir, support);
  ::close(peer.command);
  ::waitpid(peer.pid, nullptr, 0);
  xClose(x);
  return status;
}
