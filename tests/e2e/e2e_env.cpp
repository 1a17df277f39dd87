#include "e2e_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::e2e {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the port in host byte order; htons() turns it into the network order that bind() and
// connect() expect.
sockaddr_in loopback(uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A connection that succeeds shows that something listens on the port. It is closed at once
// without sending a byte.
bool connectsTo(uint16_t port) {
  const int fd = testkit::connectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// send() may take just a part of the data, so the loop goes on from the offset reached.
// MSG_NOSIGNAL turns a peer that has gone away into a false result; without it SIGPIPE would end
// the whole test process.
bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The output of a program run without a shell; throws when it does not exit with 0.
std::string captureOutput(const std::vector<std::string>& argv) {
  int pipeFds[2];
  // With O_CLOEXEC the program started below keeps the copy dup2() makes on its standard output
  // but neither original pipe end. The parent closes its own write end as well, or read() would
  // never report the end of the output.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    // execv() does not search PATH, so argv[0] must be a path to the program. The argument array
    // has to end with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The output is drained before waitpid(). In the other order a child that writes more than the
  // pipe holds would block on its write while the parent waits for its exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that could not be executed ends up here too, since the child then exits with 127.
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed");
  }
  return out;
}

// Steps back one newline at a time from the end. The newline that closes the text uses up one
// step, hence `<= count`: for "a\nb\n" and count 1 it finds index 3, then index 1, and returns
// "b\n". Text with fewer lines comes back whole.
std::string lastLines(const std::string& text, int count) {
  size_t pos = text.size();
  for (int i = 0; i <= count && pos != std::string::npos && pos > 0; ++i) {
    pos = text.rfind('\n', pos - 1);
  }
  return pos == std::string::npos ? text : text.substr(pos + 1);
}

// Children by slot, for the signal handler.
std::atomic<pid_t> gChildren[8];

// Claims the first slot that holds 0 by an atomic exchange, so two threads cannot take the same
// one. The table holds eight children at a time; with no slot free the pid is not recorded and the
// signal handler does not reach it.
void remember(pid_t pid) {
  for (auto& slot : gChildren) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// A failed exchange overwrites `mine` with the slot's value, which is why it is set again for each
// slot.
void forget(pid_t pid) {
  for (auto& slot : gChildren) {
    pid_t mine = pid;
    slot.compare_exchange_strong(mine, 0);
  }
}

}  // namespace

// Restricted to atomic loads and kill(), which may be called from a signal handler; a lock or an
// allocation here could deadlock. The negative pid addresses the child's whole process group.
void terminateChildrenFromSignal() {
  for (auto& slot : gChildren) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, SIGTERM);
  }
}

// Tries to bind rather than connect. SO_REUSEADDR lets a port with just old closing connections
// count as free, while a listening socket still makes bind() fail. Failure to get a socket counts
// as not free.
bool portFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH stands for the current directory, so "/bin::/usr/bin" also tries
    // "./name".
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Works on the parsed fixture and returns the changed copy. A node whose id is missing from
// `ports` keeps the fixture's port, so an empty map leaves the ports alone; startNodes() uses that
// to learn the ids first.
Json nodeServerConfig(const std::string& fixtureText, const std::string& cert,
                      const std::string& key, const std::map<int, uint16_t>& ports,
                      const std::string& accessLog) {
  Json config = Json::parse(fixtureText);
  Json outbounds = Json::array();
  Json rules = Json::array();
  for (Json& inbound : config.at("inbounds")) {
    // substr(5) drops "node-" and stoi() stops at the next dash: "node-3-vless-tls" gives
    // "3-vless-tls" and then 3. A tag without a number there throws.
    const std::string tag = inbound.at("tag").get<std::string>();
    // Tags read "node-<id>-<protocol>".
    const int id = std::stoi(tag.substr(5));
    if (auto p = ports.find(id); p != ports.end()) inbound["port"] = p->second;
    if (inbound.contains("streamSettings")) {
      for (Json& c : inbound["streamSettings"]["tlsSettings"]["certificates"]) {
        c["certificateFile"] = cert;
        c["keyFile"] = key;
      }
    }
    // One outbound and one rule per inbound tie the two together: what enters at node 3 leaves
    // through "via-node-3" from 127.0.2.3. UseIP makes v2ray resolve the target with its own DNS
    // settings, where the hosts entry below knows kPageHost. The id becomes the last part of an
    // IPv4 address, so it must fit there.
    const std::string out = "via-node-" + std::to_string(id);
    outbounds.push_back(Json{{"tag", out},
                             {"protocol", "freedom"},
                             {"sendThrough", "127.0.2." + std::to_string(id)},
                             {"settings", {{"domainStrategy", "UseIP"}}}});
    rules.push_back(
        Json{{"type", "field"}, {"inboundTag", Json::array({tag})}, {"outboundTag", out}});
  }
  // The fixture's own outbound stays last, for anything no rule names.
  for (const Json& o : config.at("outbounds")) outbounds.push_back(o);
  config["outbounds"] = outbounds;
  config["routing"] = Json{{"rules", rules}};
  config["dns"] = Json{{"hosts", {{kPageHost, "127.0.0.1"}}}};
  config["log"] = Json{{"loglevel", "warning"}, {"access", accessLog}};
  return config;
}

// `source` must be built exactly like the sendThrough value in nodeServerConfig(), since
// nodeFrom() compares it with the address the page saw.
std::vector<Node> nodesOf(const Json& config) {
  std::vector<Node> nodes;
  for (const Json& inbound : config.at("inbounds")) {
    Node n;
    n.tag = inbound.at("tag").get<std::string>();
    n.id = std::stoi(n.tag.substr(5));
    n.port = inbound.at("port").get<uint16_t>();
    n.source = "127.0.2." + std::to_string(n.id);
    nodes.push_back(n);
  }
  return nodes;
}

// The group is set in the child and again in the parent, so it exists whichever runs first and a
// kill(-pid_) soon after the fork finds it. A program that cannot be executed does not throw here;
// it shows as a child that exits with 127, which running() notices.
Process::Process(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Opened for appending, so a second start with the same log keeps the earlier output.
    // O_CLOEXEC closes this descriptor at exec, while the copies on 1 and 2 stay open.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  remember(pid_);
}

// Also reaps a child that has exited. The pid is then forgotten and set to -1, because the system
// may give the number to another process and stop() must not signal that one.
bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    forget(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

// Asks the group to end with SIGTERM, polls every 20 ms for up to 5 s and then uses SIGKILL. It
// blocks for that long at worst, and does nothing when called a second time.
void Process::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  const auto end = Clock::now() + milliseconds(5000);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  forget(pid_);
  pid_ = -1;
}

PageServer::PageServer(std::string marker) : marker_(std::move(marker)) {
  listenFd_ = testkit::listenLoopback(64);
  if (listenFd_ < 0) throw std::runtime_error("the page server cannot listen");
  port_ = testkit::localPort(listenFd_);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      // Waits without waking: the measured application shares this process (bench/app_idle),
      // and the destructor's shutdown ends the wait.
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0 || stopping_) continue;
      sockaddr_in peer{};
      socklen_t plen = sizeof peer;
      const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd, who = std::string(text)] { serve(fd, who); });
    }
  });
}

PageServer::~PageServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<std::string> PageServer::pageVisitors() {
  std::lock_guard lock(mutex_);
  return visitors_;
}

// Reads until the blank line that ends the headers, 16384 bytes, 5 s, a closed connection or the
// server's stop, whichever comes first. Whatever has arrived is then parsed; with no path in it
// the answer is 404.
void PageServer::serve(int fd, std::string peer) {
  std::string request;
  char buf[4096];
  const auto end = Clock::now() + milliseconds(5000);
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 &&
         Clock::now() < end && !stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string path;
  {
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method;
    line >> method >> path;
  }
  std::string status = "200 OK", type = "text/html; charset=utf-8", body;
  if (path == "/") {
    body = "<!doctype html><title>e2e</title><p>" + marker_ + "</p>\n";
    std::lock_guard lock(mutex_);
    // Recorded before the answer is sent, so a client that has the page can count on finding its
    // visit. Requests for "/bytes/N" are not recorded, so background load does not disturb the
    // list.
    visitors_.push_back(peer);
  } else if (path.rfind("/bytes/", 0) == 0) {
    // Index 7 is just past "/bytes/". Text that is not a number gives 0 and an empty body; larger
    // sizes are cut to 32 MiB (33554432 bytes).
    const size_t n = std::min<size_t>(std::strtoul(path.c_str() + 7, nullptr, 10), 32u << 20);
    body.assign(n, 'v');
    type = "application/octet-stream";
  } else {
    status = "404 Not Found";
    body = "not found\n";
  }
  sendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// One deadline covers connecting, sending and receiving. Problems are reported in Fetch::error,
// not thrown, and status and body may be filled even when error is set.
Fetch fetchThroughProxy(uint16_t proxyPort, const std::string& host, uint16_t port,
                        const std::string& path, milliseconds limit) {
  Fetch f;
  const auto end = Clock::now() + limit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    f.error = "no socket";
    return f;
  }
  // Never below 0, because a negative timeout would make poll() wait forever.
  auto left = [&] {
    return static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<milliseconds>(end - Clock::now()).count()));
  };
  sockaddr_in a = loopback(proxyPort);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    f.error = std::string("connect to the proxy failed: ") + std::strerror(errno);
    ::close(fd);
    return f;
  }
  // The socket is non-blocking, so the connect is finished once it turns writable, and SO_ERROR
  // then tells whether it worked. If poll() times out, soError is still 0 and selects the timeout
  // message.
  pollfd p{fd, POLLOUT, 0};
  int soError = 0;
  socklen_t len = sizeof soError;
  if (::poll(&p, 1, left()) <= 0 ||
      (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError != 0)) {
    f.error = soError ? std::string("connect to the proxy failed: ") + std::strerror(soError)
                      : "connect to the proxy timed out";
    ::close(fd);
    return f;
  }
  // A proxy request carries the absolute URL in its first line. "Connection: close" matters
  // because the loop below takes the closing of the connection as the end of the answer.
  const std::string authority = host + ":" + std::to_string(port);
  const std::string request = "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) break;
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  bool closed = false;
  while (!closed && left() > 0) {
    p = {fd, POLLIN, 0};
    if (::poll(&p, 1, left()) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0)
      closed = true;
    else
      answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head = answer.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the status code begins at index 9.
  if (answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12) f.status = std::atoi(&answer[9]);
  if (head != std::string::npos) f.body = answer.substr(head + 4);
  if (!closed)
    f.error = "no complete answer within the time limit";
  else if (head == std::string::npos)
    f.error = "the proxy closed without an answer";
  return f;
}

Stack::Stack(StackOptions options) : o_(std::move(options)) {
  work_ = makeTempDir("velmora-e2e");
  db_ = work_ + "/devservice.sqlite";
}

Stack::~Stack() {
  page_.reset();
  v2ray_.reset();
  service_.reset();
}

// httpsPort_ starts as 8443 for a running service and is replaced by startService(), so ask for
// the origin after start().
std::string Stack::serviceOrigin() const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_);
}

// The pointer leads into nodes_ and holds until start() fills that list again.
const Node* Stack::nodeFrom(const std::string& source) const {
  for (const Node& n : nodes_) {
    if (n.source == source) return &n;
  }
  return nullptr;
}

// An empty or unreadable log gives an empty string, so reporting a failure cannot fail itself.
std::string Stack::accessLog() const {
  const std::string path =
      o_.useRunning ? o_.devDir + "/v2ray-access.log" : work_ + "/v2ray-access.log";
  try {
    return lastLines(readFile(path), 12);
  } catch (...) {
    return {};
  }
}

// Builds the config twice: once with no ports to learn the node ids, then with a free port for
// each. `ports` is also the output that startService() writes into the seed.
bool Stack::startNodes(std::map<int, uint16_t>& ports, std::string& error) {
  const std::string fixture = o_.sourceDir + "/tests/fixtures/devservice/v2ray-nodes.json";
  Json config;
  try {
    const std::string text = readFile(fixture);
    // Free ports rather than the seed's fixed ones, so a running scripts/run or another test
    // cannot collide; the seed follows them.
    for (const Node& n : nodesOf(nodeServerConfig(text, "", "", {}, ""))) ports[n.id] = freePort();
    config = nodeServerConfig(text, o_.devDir + "/server.pem", o_.devDir + "/server.key", ports,
                              work_ + "/v2ray-access.log");
  } catch (const std::exception& e) {
    error = std::string("node config: ") + e.what();
    return false;
  }
  writeFile(work_ + "/v2ray-nodes.json", config.dump(2));
  nodes_ = nodesOf(config);
  v2ray_ = std::make_unique<Process>(
      std::vector<std::string>{"v2ray", "-config", work_ + "/v2ray-nodes.json"},
      work_ + "/v2ray.log");
  for (const Node& n : nodes_) {
    if (!waitForPort(n.port, milliseconds(10000))) {
      error = "the v2ray node " + std::to_string(n.id) +
              " did not listen on 127.0.0.1:" + std::to_string(n.port) + " (log " + work_ +
              "/v2ray.log)";
      return false;
    }
  }
  return true;
}

std::string Stack::serviceLog() const {
  return o_.useRunning ? o_.devDir + "/devservice.log" : work_ + "/devservice.log";
}

std::vector<nlohmann::ordered_json> Stack::devices() const {
  const std::string db = o_.useRunning ? o_.devDir + "/devservice.sqlite" : db_;
  std::vector<nlohmann::ordered_json> out;
  std::istringstream lines(captureOutput(
      {o_.buildDir + "/bin/velmora-devservice", "admin", "--db", db, "list-devices"}));
  for (std::string line; std::getline(lines, line);) {
    auto device = nlohmann::ordered_json::parse(line, nullptr, false);
    if (device.is_object()) out.push_back(std::move(device));
  }
  return out;
}

// Starts the service with the node ports from `ports`, and returns once its HTTPS port accepts
// connections.
bool Stack::startService(const std::map<int, uint16_t>& ports, std::string& error) {
  const std::string binary = o_.buildDir + "/bin/velmora-devservice";
  std::vector<std::string> argv{binary,
                                "--tls-cert",
                                o_.devDir + "/server.pem",
                                "--tls-key",
                                o_.devDir + "/server.key",
                                "--db",
                                db_,
                                "--app-key",
                                o_.appKey,
                                "--api-secret",
                                o_.apiSecret,
                                "--log-file",
                                work_ + "/devservice.log"};
  if (!ports.empty()) {
    // The built-in seed with the node ports moved.
    try {
      Json seed = Json::parse(captureOutput({binary, "--print-seed"}));
      for (Json& node : seed.at("nodes")) {
        if (auto p = ports.find(node.at("id").get<int>()); p != ports.end()) {
          node["port"] = p->second;
        }
      }
      writeFile(work_ + "/seed.json", seed.dump(2));
    } catch (const std::exception& e) {
      error = std::string("seed: ") + e.what();
      return false;
    }
    argv.insert(argv.end(), {"--seed", work_ + "/seed.json"});
  }
  httpsPort_ = freePort();
  argv.insert(argv.end(), {"--listen", "127.0.0.1:" + std::to_string(httpsPort_)});
  // The connectivity check of dev builds (the core's URL test through each node) is fixed at
  // 18204; when another service holds it, that one answers.
  for (const char* http : {"127.0.0.1:18204", "off"}) {
    if (std::string(http) != "off" && !portFree(18204)) continue;
    std::vector<std::string> args = argv;
    args.insert(args.end(), {"--http-listen", http});
    service_ = std::make_unique<Process>(args, work_ + "/devservice.stderr");
    const auto end = Clock::now() + milliseconds(15000);
    // Ends early when the process exits, so a bad start does not cost the full 15 s.
    while (Clock::now() < end && service_->running() && !connectsTo(httpsPort_)) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (service_->running() && connectsTo(httpsPort_)) return true;
  }
  error = "the development service did not start (" + work_ + "/devservice.stderr)";
  return false;
}

bool Stack::start(std::string& error) {
  try {
    // The process id and clock value make the marker differ between runs, so a page left from
    // another run is not mistaken for this one.
    page_ = std::make_unique<PageServer>("velmora-e2e-page-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(Clock::now().time_since_epoch().count()));
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  try {
    const Json seed =
        Json::parse(captureOutput({o_.buildDir + "/bin/velmora-devservice", "--print-seed"}));
    for (const Json& region : seed.at("regions")) {
      for (const Json& line : region.at("lines")) {
        // Keyed by the line id as text, the form in which the application holds it. The node ids
        // stay valid when the ports move.
        lineNodes_[std::to_string(line.at("line_id").get<int>())] =
            line.at("nodes").get<std::vector<int>>();
      }
    }
  } catch (const std::exception& e) {
    error = std::string("the service's seed: ") + e.what();
    return false;
  }
  if (o_.useRunning) {
    // scripts/run started both on the dev ports; the node config lies in the dev directory.
    try {
      nodes_ = nodesOf(Json::parse(readFile(o_.devDir + "/v2ray-nodes.json")));
    } catch (const std::exception& e) {
      error = std::string("the node servers of scripts/run are unknown: ") + e.what();
      return false;
    }
    for (const Node& n : nodes_) {
      if (!waitForPort(n.port, milliseconds(5000))) {
        error = "no node server on 127.0.0.1:" + std::to_string(n.port);
        return false;
      }
    }
    if (!waitForPort(httpsPort_, milliseconds(5000))) {
      error = "no development service on 127.0.0.1:8443";
      return false;
    }
    return true;
  }
  std::map<int, uint16_t> ports;
  // The nodes go first because startNodes() fills the ports that startService() puts into the
  // seed.
  return startNodes(ports, error) && startService(ports, error);
}

}  // namespace velmora::e2e
