#include "client_role.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QUuid>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "core/config/app_config.h"
#include "core/models/api_failure.h"
#include "core/network/business_repository.h"
#include "core/network/nebrin_api_client.h"
#include "core/platform/descriptor_limit.h"
#include "core/storage/token_store.h"
#include "core/util/clock.h"
#include "core/vpn/desktop/desktop_vpn_engine.h"
#include "core/vpn/desktop/portable/desktop_tun_types.h"
#include "core/vpn/desktop/tunnel_helper_launcher.h"
#include "core/vpn/vpn_config_builder.h"
#include "leak_probe.h"
#include "loopback_kit.h"
#include "sync_await.h"

extern char** environ;

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;
using velmora::testing::syncAwait;
using velmora::testing::waitUntil;

// The link names the running binary whatever the working directory or argv[0] is; a failure to
// read it throws.
std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string link(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// True only in a mount namespace of its own whose /etc/resolv.conf is the namespace's file.
bool resolvConfIsPrivate(const std::string& ns, std::string* why) {
  // Equal link texts mean the same namespace. If neither link can be read, both are empty and the
  // check refuses as well.
  if (link("/proc/self/ns/mnt") == link("/proc/" + std::to_string(::getppid()) + "/ns/mnt")) {
    *why = "same mount namespace as the test";
    return false;
  }
  struct stat here {};
  struct stat own {};
  if (::stat("/etc/resolv.conf", &here) != 0 ||
      ::stat(("/etc/netns/" + ns + "/resolv.conf").c_str(), &own) != 0) {
    *why = "resolv.conf missing";
    return false;
  }
  // Device and inode together identify a file, so a bind mount of the namespace's file matches,
  // while a copy with the same content does not.
  if (here.st_dev != own.st_dev || here.st_ino != own.st_ino) {
    *why = "/etc/resolv.conf is not /etc/netns/" + ns + "/resolv.conf";
    return false;
  }
  return true;
}

// What the test tells the client about the service (the "service" command): the build's API
// origin, its keys, and the CA its certificate comes from.
struct ServiceAccess {
  QString origin, appKey, apiSecret;
};

AppConfig serviceConfig(const ServiceAccess& access) {
  BuildSettings s;
  s.appEnv = QStringLiteral("dev");
  s.apiDomains = access.origin;
  s.appKey = access.appKey;
  s.apiSecret = access.apiSecret;
  s.backendProfile = QStringLiteral("tun-test");
  return AppConfig::fromSettings(s);
}

// The user's choices as the engine reads them at every connect.
struct Choices {
  bool killSwitch = true;
  bool allowLocalNetwork = true;
};

std::shared_ptr<desktop::DesktopVpnEngine> makeEngine(const QString& workDir,
                                                      std::shared_ptr<Choices> choices,
                                                      const std::optional<ServiceAccess>& service) {
  using namespace velmora::desktop;
  const std::filesystem::path helper =
      std::filesystem::path(VELMORA_HELPER_DIR) / kPosixHelperFileName;
  DesktopEngineSettings settings;
  settings.baseDir = workDir;
  settings.helperDirectory = QString::fromLatin1(VELMORA_HELPER_DIR);
  settings.launcher = std::make_shared<LinuxTunnelHelperLauncher>(systemLinuxLauncherOps(helper),
                                                                  kHelperControlPort);
  settings.corePorts.connectionTestUrl =
      std::string("http://") + kTargetV4 + ":" + std::to_string(kProbePort) + "/generate_204";
  settings.corePorts.remoteDnsAddress = kRemoteDns;
  settings.killSwitch = [choices] { return choices->killSwitch; };
  settings.allowLocalNetwork = [choices] { return choices->allowLocalNetwork; };
  if (service) settings.serviceEndpoints = desktopServiceEndpoints(serviceConfig(*service));
  return std::make_shared<DesktopVpnEngine>(singbox::createSingboxService(),
                                            std::make_shared<SystemClock>(), QStringList{},
                                            std::move(settings));
}

// The nodes of the automatic selection, as the application asks for them: the signed request
// protocol against the service's origin, signed in as a guest of this device.
QCoro::Task<std::vector<Json>> fetchNodes(ServiceAccess access) {
  const auto tokens = std::make_shared<MemoryTokenStore>();
  NebrinApiClientOptions o;
  o.config = serviceConfig(access);
  o.tokens = tokens;
  o.deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  o.platform = QStringLiteral("linux");
  o.osVersion = QStringLiteral("TunTest 1.0");
  o.installationId = [] { return std::optional<QString>(); };
  o.languageTag = [] { return QStringLiteral("en"); };
  o.sessionEpoch = [] { return 0; };
  o.reportReachable = [](bool) {};
  o.endSession = []() -> QCoro::Task<void> { co_return; };
  o.transportFactory = [] { return createDesktopHttpClient(false); };
  o.clock = std::make_shared<SystemClock>();
  const auto api = std::make_shared<NebrinApiClient>(std::move(o));
  co_await api->initialize();
  const Json login = co_await api->request(QStringLiteral("/api/yk_login"));
  co_await tokens->write(text(login, "token"));
  BusinessRepository repository(api);
  co_return co_await repository.nodes(std::nullopt);
}

// The configuration the connection controller builds from those nodes (global mode).
Json configFromNodes(const std::vector<Json>& nodes, const ServiceAccess& access) {
  VpnConfigSettings settings;
  settings.connectivityCheckUrl = QStringLiteral("http://%1:%2/generate_204")
                                      .arg(QString::fromLatin1(kTargetV4))
                                      .arg(kProbePort);
  settings.ruleSetBaseUrl = access.origin + QStringLiteral("/rule-set/country/");
  settings.dnsServer = QString::fromLatin1(kDnsV4);
  const AppConfig config = serviceConfig(access);
  return VpnConfigBuilder(settings).build(nodes, config, VpnConfigBuilder::directHostsFor(config),
                                          true);
}

void trustCa(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path);
  auto conf = QSslConfiguration::defaultConfiguration();
  conf.addCaCertificates(QSslCertificate::fromData(file.readAll(), QSsl::Pem));
  QSslConfiguration::setDefaultConfiguration(conf);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string guardName(TunnelGuardState state) {
  // There is no default case, so a compiler can warn when a state is added; unknown and values
  // outside the enum reach the return below.
  switch (state) {
    case TunnelGuardState::idle:
      return "idle";
    case TunnelGuardState::open:
      return "open";
    case TunnelGuardState::blocked:
      return "blocked";
    case TunnelGuardState::unknown:
      break;
  }
  return "unknown";
}

void reply(const std::string& line) {
  std::printf("@@ %s\n", line.c_str());
  // Standard output is a pipe here and therefore fully buffered; without the flush the test would
  // wait for an answer still held in this process.
  std::fflush(stdout);
}

std::string stateText(const TunnelState& s) {
  return "phase=" + tunnelPhaseName(s.phase).toStdString() +
         " error=" + s.error.value_or(QStringLiteral("-")).toStdString();
}

// The same as one word, for the state commands.
std::string stateWord(const TunnelState& s) {
  std::string text = stateText(s);
  text[text.find(' ')] = ',';
  return text;
}

int clientRole(const std::string& workDir, const std::string& ns, bool raiseLimit) {
  // What the application's start does before any core runs (Application::start).
  if (raiseLimit) raiseDescriptorLimit();
  int argc = 1;
  char name[] = "tun-client";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  std::string why;
  if (!resolvConfIsPrivate(ns, &why)) {
    reply("refused " + why);
    return 3;
  }
  std::shared_ptr<desktop::DesktopVpnEngine> engine;
  const auto choices = std::make_shared<Choices>();
  std::optional<ServiceAccess> service;
  TunnelState last;
  Subscription states;
  std::string pending;
  const auto connectWith = [&](const Json& config) {
    syncAwait(engine->connect(config), 90s);
    waitUntil([&] { return last.phase != TunnelPhase::connecting; }, 40s);
    return last.phase == TunnelPhase::connected ? "connected" : "failed " + stateText(last);
  };
  const auto disconnect = [&] {
    syncAwait(engine->disconnect(), 60s);
    waitUntil([&] { return last.phase == TunnelPhase::disconnected; }, 30s);
    return last.phase == TunnelPhase::disconnected ? std::string("disconnected")
                                                   : "failed " + stateText(last);
  };
  for (;;) {
    // Commands arrive on standard input; the event loop turns while waiting for them.
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      app.processEvents();
      continue;
    }
    char buf[1024];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    const size_t eol = pending.find('\n');
    if (eol == std::string::npos) continue;
    const std::vector<std::string> line = words(pending.substr(0, eol));
    pending.erase(0, eol + 1);
    if (line.empty()) continue;
    const std::string& command = line[0];
    try {
      if (command == "service") {
        // Before the engine exists: the service's origin is part of its settings.
        if (line.size() != 5 || engine) throw std::runtime_error("service comes first, once");
        trustCa(line[2]);
        service = ServiceAccess{QString::fromStdString(line[1]), QString::fromStdString(line[3]),
                                QString::fromStdString(line[4])};
        reply("service");
        continue;
      }
      if (!engine) {
        engine = makeEngine(QString::fromStdString(workDir), choices, service);
        states = engine->states().listen([&last](const TunnelState& s) { last = s; });
      }
      if (command == "connect" && line.size() >= 2) {
        choices->killSwitch = true;
        choices->allowLocalNetwork = true;
        for (size_t i = 2; i < line.size(); ++i) {
          if (line[i] == "kill-switch=off") {
            choices->killSwitch = false;
          } else if (line[i] == "lan=off") {
            choices->allowLocalNetwork = false;
          } else {
            throw std::runtime_error("unknown choice " + line[i]);
          }
        }
        reply(connectWith(nlohmann::ordered_json::parse(testkit::readFile(line[1]))));
      } else if (command == "switch" && line.size() == 2) {
        // As the line switch does: the running tunnel goes, then the other line's comes up.
        const auto config = nlohmann::ordered_json::parse(testkit::readFile(line[1]));
        syncAwait(engine->holdForSwitch(), 30s);
        const std::string stopped = disconnect();
        reply(stopped != "disconnected" ? stopped : connectWith(config));
      } else if (command == "fetch-nodes" && line.size() == 2) {
        if (!service) throw std::runtime_error("no service");
        const auto nodes = syncAwait(fetchNodes(*service), 60s);
        testkit::writeFile(line[1], configFromNodes(nodes, *service).dump());
        reply("nodes " + std::to_string(nodes.size()));
      } else if (command == "lan" && line.size() == 2) {
        // The settings switch while connected: the preference changes and the engine applies it.
        choices->allowLocalNetwork = line[1] == "on";
        syncAwait(engine->applyLocalNetwork(choices->allowLocalNetwork), 30s);
        reply("lan " + line[1]);
      } else if (command == "disconnect") {
        reply(disconnect());
      } else if (command == "guard") {
        reply("guard " + guardName(syncAwait(engine->guardState(), 30s)));
      } else if (command == "unblock") {
        syncAwait(engine->releaseBlock(), 30s);
        reply("unblocked");
      } else if (command == "state") {
        reply("state " + stateWord(last));
      } else if (command == "wait-state" && line.size() == 3) {
        // Until the engine's state is `line[1]`; the state at the end either way.
        const auto limit = std::chrono::milliseconds(std::stol(line[2]));
        waitUntil([&] { return stateWord(last) == line[1]; }, limit);
        reply("state " + stateWord(last));
      } else if (command == "exit-helper") {
        reply(syncAwait(engine->exitHelper(), 60s) ? "exited" : "failed");
      } else {
        reply("failed unknown command");
      }
    } catch (const ApiFailure& f) {
      reply("failed " + std::to_string(f.code) + " " + f.key.toStdString());
    } catch (const std::exception& e) {
      reply(std::string("failed ") + e.what());
    }
  }
  if (engine) {
    syncAwait(engine->shutdown(), 20s);
    engine->dispose();
  }
  return 0;
}

int resolveRole(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    std::printf("error: %s\n", ::gai_strerror(rc));
    return 2;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text,
                  sizeof text);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                  sizeof text);
    std::printf("%s\n", text);
  }
  ::freeaddrinfo(found);
  return 0;
}

std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // An unsigned char keeps bytes from 0x80 up positive, as isalnum and the index into hex need. A
  // '+' is 0x2B and becomes "%2B".
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-._~/:=,", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

int runRoleIfAsked(int argc, char** argv) {
  const std::string role = argc >= 2 ? argv[1] : "";
  if (role == "--tun-client" && (argc == 4 || argc == 5)) {
    return clientRole(argv[2], argv[3], argc == 4 || std::string(argv[4]) != "keep-limit");
  }
  if (role == "--tun-resolve" && argc == 3) return resolveRole(argv[2]);
  if (role == "--tun-probe") return probeRole(argc - 1, argv + 1);
  if (role == "--tun-probe-stream") return streamRole(argc - 1, argv + 1);
  if (role == "--tun-flood") return floodRole(argc - 1, argv + 1);
  return -1;
}

ClientProcess::ClientProcess(const Namespaces& ns, const std::string& workDir, bool raiseLimit)
    : logPath_(workDir + "/client.log") {
  std::vector<std::string> argv{selfExe(), "--tun-client", workDir, ns.client()};
  if (!raiseLimit) argv.push_back("keep-limit");
  const PipedChild child = spawnPiped(ns.inClient(argv), logPath_);
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
}

ClientProcess::~ClientProcess() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    // Closing its input ends the client: the engine shuts down within its limit.
    const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 30s);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Closed last, so a client that still prints while shutting down does not hit a broken pipe.
  if (out_ >= 0) ::close(out_);
}

std::string ClientProcess::request(const std::string& command, std::chrono::milliseconds limit) {
  const std::string line = command + "\n";
  if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "ended";
  // Fixed once, so output lines that are skipped do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before polling, because an earlier read may already have brought the
    // answer.
    for (size_t eol; (eol = buffered_.find('\n')) != std::string::npos;) {
      std::string got = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      // Anything else a library prints on standard output is skipped.
      if (got.rfind("@@ ", 0) == 0) return got.substr(3);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "timeout";
    pollfd p{out_, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, and the deadline check above decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return "ended";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void ClientProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Marks the child as reaped, so the destructor neither waits for it nor signals a process id
  // that may be in use again.
  pid_ = -1;
}

std::string ClientProcess::log() const {
  std::ifstream in(logPath_);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> resolveInClient(const Namespaces& ns, const std::string& name,
                                         std::string* error) {
  const CommandResult r = run(ns.inClient({selfExe(), "--tun-resolve", name}));
  std::vector<std::string> out;
  if (r.status != 0) {
    *error = r.output.empty() ? "exit " + std::to_string(r.status) : r.output;
    return out;
  }
  // Splits at each newline and drops any text after the last one; resolveRole ends every address
  // with a newline.
  size_t start = 0;
  for (size_t eol; (eol = r.output.find('\n', start)) != std::string::npos; start = eol + 1)
    out.push_back(r.output.substr(start, eol - start));
  return out;
}

std::string helperRequest(const Namespaces& ns, const std::string& workDir,
                          const std::string& command) {
  std::string token;
  try {
    token = testkit::readFile(workDir + "/" + desktop::kAuthTokenFileName);
  } catch (const std::exception&) {
    return "";  // no token: nobody started a helper here
  }
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  // A socket stays in the network namespace it was made in, so the loopback address below is the
  // client's, although this process remains outside.
  const int fd = socketIn(ns.clientFd(), AF_INET, SOCK_STREAM);
  sockaddr_in at = testkit::loopbackAddress(desktop::kHelperControlPort);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Encoding turns a space in the token into "%20", so the first space on the line separates token
  // and command.
  const std::string line = percentEncode(token) + " " + command + "\n";
  std::string answer;
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    // Reading stops at the newline, when the helper closes, or after 10 s of silence; whatever has
    // arrived by then is returned.
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
  }
  ::close(fd);
  return answer;
}

}  // namespace velmora::tuntest
