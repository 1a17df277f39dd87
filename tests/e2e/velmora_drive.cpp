// velmora_drive: runs Velmora against the development service and its loopback node servers and
// drives the main path through the screens, printing one line per step. Exit status 0 only
// when every step passed.
//
//   velmora_drive [--use-running] [--gated] [--dev-dir DIR] [--state-dir DIR]
//   velmora_drive node-config --out FILE [--dev-dir DIR]
//
// Without --use-running it starts its own service and node servers on loopback; with it, it uses
// the ones scripts/run started (service on 8443, nodes from DIR/v2ray-nodes.json). node-config
// writes that node server config for scripts/run.

#include <signal.h>
#include <unistd.h>

#include <QtCore/QStandardPaths>
#include <QtGui/QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config/app_config.h"
#include "e2e_env.h"
#include "e2e_flow.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::e2e;

struct Args {
  bool nodeConfig = false;
  bool useRunning = false;
  bool gated = false;
  std::string out;
  std::string devDir = VELMORA_E2E_DEV_DIR;
  std::string stateDir;
};

int usage(const char* problem) {
  std::fprintf(stderr,
               "velmora_drive: %s\nusage: velmora_drive [--use-running] [--gated] [--dev-dir DIR] "
               "[--state-dir DIR]\n       velmora_drive node-config --out FILE [--dev-dir DIR]\n",
               problem);
  return 2;
}

std::string buildDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(VELMORA_E2E_BUILD_DIR) : self.parent_path().parent_path().string();
}

// Node TLS is checked against the trust store; the dev CA joins the system's for this process.
void trustDevCa(const std::string& devDir, const std::string& dir) {
  std::string bundle;
  try {
    bundle = readFile("/etc/ssl/certs/ca-certificates.crt");
  } catch (...) {
  }
  bundle += "\n" + readFile(devDir + "/ca.pem");
  writeFile(dir + "/trust.pem", bundle);
  ::setenv("SSL_CERT_FILE", (dir + "/trust.pem").c_str(), 1);
}

// The application's own log goes to a file, so the steps stay one line each.
std::FILE* gAppLog = nullptr;
void logToFile(QtMsgType, const QMessageLogContext& context, const QString& message) {
  if (!gAppLog) return;
  std::fprintf(gAppLog, "%s: %s\n", context.category ? context.category : "default",
               message.toLocal8Bit().constData());
  std::fflush(gAppLog);
}

void onSignal(int) {
  // The service and node servers sit in process groups of their own.
  terminateChildrenFromSignal();
  std::_Exit(130);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "node-config" && i == 1)
      a.nodeConfig = true;
    else if (arg == "--use-running")
      a.useRunning = true;
    else if (arg == "--gated")
      a.gated = true;
    else if (arg == "--out" && value(a.out))
      continue;
    else if (arg == "--dev-dir" && value(a.devDir))
      continue;
    else if (arg == "--state-dir" && value(a.stateDir))
      continue;
    else
      return usage(("unknown or incomplete argument " + arg).c_str());
  }
  if (a.devDir.empty()) return usage("no --dev-dir (the build knows no dev CA file)");

  if (a.nodeConfig) {
    if (a.out.empty()) return usage("node-config needs --out");
    try {
      const auto config = nodeServerConfig(readFile(std::string(VELMORA_E2E_SOURCE_DIR) +
                                                    "/tests/fixtures/devservice/v2ray-nodes.json"),
                                           a.devDir + "/server.pem", a.devDir + "/server.key", {},
                                           a.devDir + "/v2ray-access.log");
      writeFile(a.out, config.dump(2));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "velmora_drive: %s\n", e.what());
      return 1;
    }
    return 0;
  }

  if (!a.useRunning && findProgram("v2ray").empty()) {
    std::fprintf(stderr, "velmora_drive: v2ray is not installed (scripts/bootstrap installs it)\n");
    return 1;
  }
  const velmora::BuildSettings compiled = velmora::BuildSettings::compiled();
  StackOptions so;
  so.buildDir = buildDir();
  so.sourceDir = VELMORA_E2E_SOURCE_DIR;
  so.devDir = a.devDir;
  so.appKey = compiled.appKey.toStdString();
  so.apiSecret = compiled.apiSecret.toStdString();
  so.useRunning = a.useRunning;
  auto owned = std::make_unique<Stack>(so);
  Stack& stack = *owned;

  // Application state of this run only: preferences, support directory, helper token.
  const std::string state = a.stateDir.empty() ? stack.workDir() + "/state" : a.stateDir;
  fs::create_directories(state);
  ::setenv("XDG_DATA_HOME", (state + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (state + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (state + "/cache").c_str(), 1);
  ::setenv("VELMORA_REDUCED_MOTION", "1", 0);
  ::signal(SIGINT, onSignal);
  ::signal(SIGTERM, onSignal);

  std::printf("velmora_drive: build %s, dev material %s, work %s\n", so.buildDir.c_str(),
              so.devDir.c_str(), stack.workDir().c_str());
  std::string error;
  try {
    trustDevCa(so.devDir, stack.workDir());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora_drive: %s (run scripts/dev-env)\n", e.what());
    return 1;
  }
  if (!stack.start(error)) {
    std::printf("step: start the service, node servers and page … FAILED: %s\n", error.c_str());
    return 1;
  }
  std::printf("step: start the service, node servers and page … ok: service %s%s; nodes",
              stack.serviceOrigin().c_str(), a.useRunning ? " (scripts/run)" : "");
  for (const Node& n : stack.nodes()) std::printf(" %d=%s:%u", n.id, n.tag.c_str(), n.port);
  std::printf("; page http://%s:%u/ (127.0.0.1)\n", kPageHost, stack.page().port());
  std::fflush(stdout);

  gAppLog = std::fopen((stack.workDir() + "/velmora.log").c_str(), "a");
  qInstallMessageHandler(logToFile);
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Velmora"));
  QGuiApplication::setOrganizationName(QStringLiteral("Velmora"));
  const std::string support =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();

  bool passed = false;
  std::string failure;
  {
    std::unique_ptr<velmora::ScreenHarness> harness;
    try {
      harness = startApplication(stack);
    } catch (const std::exception& e) {
      std::printf("step: start Velmora … FAILED: %s\n", e.what());
      return 1;
    }
    Flow flow(*harness, stack, stdout, stack.workDir());
    passed = flow.runMainPath() &&
             (!a.gated || (flow.runGatedLine() && flow.runPurchase() && flow.runExtras()));
    failure = flow.failure();
  }
  stopTunnelHelper(so.buildDir, support);
  if (passed) {
    std::printf("velmora_drive: every step passed\n");
    const std::string work = stack.workDir();
    owned.reset();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  }
  std::printf(
      "velmora_drive: FAILED at %s (application log, node and service logs, screens in %s)\n",
      failure.c_str(), stack.workDir().c_str());
  return 1;
}
