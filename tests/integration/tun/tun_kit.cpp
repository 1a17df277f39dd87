/*
 * Builds a small network on one Linux machine, with a client and a world network namespace joined
 * by a veth pair, and provides the servers, proxy nodes, daemons and probes that tests run inside
 * it. A Namespaces object comes first, because the other parts take its descriptors or its ip
 * netns exec command lines; sockets are opened inside a namespace and then used from ordinary
 * threads. Servers answer on background threads and record what they saw under a mutex, while
 * PacketWatch counts the packets that arrive at the world's end of the veth. Tests read those
 * records after their traffic, and compare network snapshots taken before and after a tunnel.
 * Objects that start children or threads stop them in their destructors, so they must go before
 * the Namespaces they run in.
 */
#include "tun_kit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

#include <orvik/handover.h>

#include "loopback_kit.h"

extern char** environ;

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Splits the limit into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000
// us. The limit holds for a single send or receive, not for a whole exchange, and a limit of 0
// switches the timeout off, so the call may block for good.
void setTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Repeats send until everything is out, since a stream socket may accept just part of the data.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the whole
// test process. A send timeout also gives false, and part of the data may have left by then.
bool sendAll(int fd, const char* data, size_t size) {
  for (size_t off = 0; off < size;) {
    const ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Runs fn on a thread that has entered the namespace of nsFd.
void inNamespace(int nsFd, const std::function<void()>& fn) {
  // setns changes just the calling thread, so the work gets a thread of its own and the caller
  // stays in its namespace. The join makes it correct for fn to use the caller's locals by
  // reference, and an exception is carried over by hand because one that leaves a thread ends the
  // process.
  std::exception_ptr failure;
  std::thread([&] {
    if (::setns(nsFd, CLONE_NEWNET) != 0) {
      failure = std::make_exception_ptr(
          std::runtime_error(std::string("setns: ") + std::strerror(errno)));
      return;
    }
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

// An IPv4 or IPv6 address in the form bind, connect and sendto take. size is the length of the
// family's own structure, not of the storage, and is 0 until parseAddress fills it in.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Takes numeric addresses only and tries IPv4 before IPv6; a host name throws, so no lookup can
// slip out of the wrong namespace. The family found here also decides which kind of socket the
// callers open.
SocketAddress parseAddress(const std::string& address, uint16_t port) {
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.size = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.size = sizeof(sockaddr_in6);
  } else {
    throw std::invalid_argument("not an address: " + address);
  }
  return out;
}

// IPv6 text gets no brackets, so with a port the port is whatever follows the last colon.
// HttpTarget::targetRequests relies on that form. A family other than the two gives an empty
// address and port 0.
std::string addressText(const sockaddr_storage& storage, bool withPort) {
  char text[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  std::string out = text;
  if (withPort) out += ":" + std::to_string(port);
  return out;
}

// Opens a listening socket inside the namespace and hands the descriptor to the caller, which must
// close it; TcpServer does so for the ones it is given.
int listenIn(int nsFd, const std::string& address, uint16_t port) {
  const SocketAddress at = parseAddress(address, port);
  const int fd = socketIn(nsFd, at.family(), SOCK_STREAM);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Without this an IPv6 wildcard socket would also claim the IPv4 port, and a separate IPv4
  // listener on the same port could not be bound.
  if (at.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, at.get(), at.size) != 0 || ::listen(fd, 128) != 0) {
    // The reason is copied before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("listen on " + address + ":" + std::to_string(port) + ": " + why);
  }
  return fd;
}

// Gives two characters for each byte, high half first: 0xA7 becomes "a7", so 16 bytes make 32
// characters.
std::string randomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned char>(in.get());
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Cuts 32 hex digits into groups of 8, 4, 4, 4 and 12. Digit 12 opens the third group and holds
// the version; digit 16 opens the fourth and holds the variant.
std::string randomUuid() {
  std::string h = randomHex(16);
  h[12] = '4';  // version 4
  // The variant digit has to be 8, 9, a or b. The character code modulo 4 picks one: '0' is 48,
  // which gives index 0 and '8', and 'a' is 97, which gives index 1 and '9'.
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// The repeating pattern that bodyIntact checks, built once. It is one period longer than 1 MiB so
// that a send can start at an offset below the period and still have a full 1 MiB chunk after it.
const std::vector<char>& bodyBlock() {
  static const std::vector<char> block = [] {
    std::vector<char> b((1 << 20) + kBodyPeriod);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % kBodyPeriod);
    return b;
  }();
  return block;
}

}  // namespace

// Starts a child with pipes on its standard input and output. The caller owns both returned
// descriptors and the process, which it has to reap. Error output is dropped, or appended to
// errorFile when one is named.
PipedChild spawnPiped(const std::vector<std::string>& argv, const std::string& errorFile) {
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps the parent's ends out of this child and of children started later. Otherwise
  // another process could hold the write end open, and closing child.in would not give the child
  // its end of input. The dup2 actions below clear the flag on descriptors 0 and 1.
  if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  if (errorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  PipedChild child;
  const int spawned = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (spawned != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    throw std::runtime_error("cannot start " + argv.front());
  }
  child.in = toChild[1];
  child.out = fromChild[0];
  return child;
}

// Runs a command to its end and collects standard output and error together, in the order written.
// A program that could not be started is reported through the output text, and one ended by a
// signal has status -1.
CommandResult run(const std::vector<std::string>& argv) {
  CommandResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }
  char buf[4096];
  // Reading goes on until the last writer closes the pipe, which is why the parent closes its own
  // write end first. Draining before waitpid matters too: a child with more output than the pipe
  // holds would block, and so would the wait. A background process that keeps the output open
  // delays the return.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// For set-up steps that must succeed: a status other than 0 becomes an exception with the full
// command line and its output, so a failed step explains itself in the test log.
std::string runOrThrow(const std::vector<std::string>& argv) {
  CommandResult r = run(argv);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "-> " + std::to_string(r.status) + ": " + r.output);
  }
  return r.output;
}

// Checks the condition before looking at the clock, so it runs at least once even with a limit of
// 0. The limit is not a hard stop: a condition that is slow itself, such as one that runs a
// command, can carry the call past it.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Namespaces

namespace {

// run mixes error output into the text, so lines that do not start with a digit are skipped; for a
// namespace that does not exist the result is then an empty list instead of a parse error.
std::vector<pid_t> pidsIn(const std::string& ns) {
  std::vector<pid_t> pids;
  std::istringstream in(run({"ip", "netns", "pids", ns}).output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

// Ends every process inside the namespace, then removes it and its /etc/netns directory.
void removeNamespace(const std::string& ns) {
  // Up to 100 rounds with 50 ms between them, about 5 s. Processes may start others while being
  // killed, so the list is read anew each round. The wait inside reaps whichever child of this
  // process has ended, so an object that still wants to wait for its own child has to do so before
  // the namespace goes.
  for (int round = 0; round < 100; ++round) {
    const auto pids = pidsIn(ns);
    if (pids.empty()) break;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    // Our own children must be reaped to leave the namespace.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(50ms);
  }
  // The result is ignored on purpose of being called from clean-up: the namespace may be half made
  // or already gone.
  run({"ip", "netns", "del", ns});
  std::error_code ignored;
  std::filesystem::remove_all("/etc/netns/" + ns, ignored);
}

}  // namespace

// Clears up after runs that ended without their destructors. A name is the prefix, a role and the
// owner's process id, so with prefix "x-" the name "x-c-4321" belongs to process 4321.
void Namespaces::removeStale(const std::string& prefix) {
  std::istringstream in(run({"ip", "netns", "list"}).output);
  for (std::string line; std::getline(in, line);) {
    // ip may print an id after the name, as in "x-c-4321 (id: 0)", so the name ends at the first
    // space; a line without a space is taken whole.
    const std::string name = line.substr(0, line.find(' '));
    for (const char* role : {"c-", "w-"}) {
      const std::string start = prefix + role;
      if (name.rfind(start, 0) != 0) continue;
      const std::string digits = name.substr(start.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto owner = static_cast<pid_t>(std::stol(digits));
      // Signal 0 sends nothing and only tests for the process. ESRCH means the owner is gone;
      // another error, such as a lack of permission, means it exists, and its namespace is left
      // alone so that test runs side by side do not remove each other's.
      if (::kill(owner, 0) != 0 && errno == ESRCH) removeNamespace(name);
    }
  }
}

// The process id in the names keeps parallel runs apart. The veth names are just two letters and
// the id, because Linux allows an interface name 15 characters at most.
Namespaces::Namespaces(const std::string& prefix) : prefix_(prefix) {
  removeStale(prefix);
  const std::string pid = std::to_string(::getpid());
  client_ = prefix + "c-" + pid;
  world_ = prefix + "w-" + pid;
  clientVeth_ = "vc" + pid;
  worldVeth_ = "vw" + pid;
  try {
    runOrThrow({"ip", "netns", "add", client_});
    runOrThrow({"ip", "netns", "add", world_});
    // These descriptors are what socketIn and inNamespace enter the namespaces with. They also
    // keep a namespace alive after its name is deleted, so teardown has to close them.
    clientFd_ = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
    worldFd_ = ::open(("/run/netns/" + world_).c_str(), O_RDONLY | O_CLOEXEC);
    if (clientFd_ < 0 || worldFd_ < 0) throw std::runtime_error("cannot open the namespaces");
    runOrThrow({"ip", "link", "add", clientVeth_, "netns", client_, "type", "veth", "peer", "name",
                worldVeth_, "netns", world_});
    // The order matters: devices get their addresses and come up before the default routes, which
    // need a gateway that is reachable. The world's further addresses sit on its loopback device,
    // so one namespace can play node, target, DNS server and service. "nodad" skips duplicate
    // address detection, so the IPv6 addresses can be bound at once.
    const std::vector<std::vector<std::string>> steps = {
        {"-n", client_, "link", "set", "lo", "up"},
        {"-n", world_, "link", "set", "lo", "up"},
        {"-n", client_, "addr", "add", std::string(kClientV4) + "/24", "dev", clientVeth_},
        {"-n", client_, "addr", "add", std::string(kClientV6) + "/64", "dev", clientVeth_, "nodad"},
        {"-n", world_, "addr", "add", std::string(kWorldV4) + "/24", "dev", worldVeth_},
        {"-n", world_, "addr", "add", std::string(kWorldV6) + "/64", "dev", worldVeth_, "nodad"},
        {"-n", world_, "addr", "add", std::string(kNodeV4) + "/32", "dev", "lo"},
        {"-n", world_, "addr", "add", std::string(kTargetV4) + "/32", "dev", "lo"},
        {"-n", world_, "addr", "add", std::string(kDnsV4) + "/32", "dev", "lo"},
        {"-n", world_, "addr", "add", std::string(kServiceV4) + "/32", "dev", "lo"},
        {"-n", world_, "addr", "add", std::string(kMarkerV4) + "/32", "dev", "lo"},
        {"-n", world_, "addr", "add", std::string(kMarkerV6) + "/128", "dev", "lo"},
        {"-n", world_, "addr", "add", std::string(kTargetV6) + "/128", "dev", "lo"},
        {"-n", client_, "link", "set", clientVeth_, "up"},
        {"-n", world_, "link", "set", worldVeth_, "up"},
        {"-n", client_, "route", "add", "default", "via", kWorldV4, "dev", clientVeth_},
        {"-n", client_, "-6", "route", "add", "default", "via", kWorldV6, "dev", clientVeth_},
    };
    for (auto step : steps) {
      step.insert(step.begin(), "ip");
      runOrThrow(step);
    }
    // The probes' ping sockets, as nobody (the range is the namespace's own).
    inNamespace(clientFd_, [] {
      // The files under /proc/sys/net show the namespace of the thread that opens them, so the
      // write has to happen on a thread inside the client's.
      testkit::writeFile("/proc/sys/net/ipv4/ping_group_range",
                         std::to_string(kNobody) + " " + std::to_string(kNobody) + "\n");
    });
    // Another firewall's table, with a base chain on the same hook as the helper's.
    const std::string table = kBystanderTable;
    runOrThrow(inClient({"nft", "add", "table", "inet", table}));
    runOrThrow(inClient({"nft", "add", "chain", "inet", table, "out", "{", "type", "filter", "hook",
                         "output", "priority", "10", ";", "policy", "accept", ";", "}"}));
    // The rule gives the table some content, so that a change to the rule as well as the loss of
    // the table shows up when captureNetworkState lists it.
    runOrThrow(inClient(
        {"nft", "add", "rule", "inet", table, "out", "ip", "daddr", "192.0.2.250", "counter"}));
    // ip netns exec mounts the files of /etc/netns/<name> over those in /etc for the command it
    // runs. That gives each namespace its own resolv.conf and leaves the machine's file as it is.
    std::filesystem::create_directories("/etc/netns/" + client_);
    testkit::writeFile(resolvConfPath(), std::string("nameserver ") + kWorldV4 + "\n");
    // The nodes resolve the names they are asked for with the world's own DNS server.
    std::filesystem::create_directories("/etc/netns/" + world_);
    testkit::writeFile("/etc/netns/" + world_ + "/resolv.conf",
                       std::string("nameserver ") + kDnsV4 + "\n");
  } catch (...) {
    // A constructor that throws gets no destructor call, so the half-built network is taken down
    // here before the error goes on.
    teardown();
    throw;
  }
}

Namespaces::~Namespaces() { teardown(); }

// Works on a network in any state of construction: empty names and descriptors of -1 are skipped.
// Errors are swallowed because it also runs in the destructor and while another exception is on
// its way.
void Namespaces::teardown() noexcept {
  try {
    if (!client_.empty()) removeNamespace(client_);
    if (!world_.empty()) removeNamespace(world_);
  } catch (...) {
  }
  if (clientFd_ >= 0) ::close(clientFd_);
  if (worldFd_ >= 0) ::close(worldFd_);
  // Resetting the descriptors keeps a second call from closing numbers that may belong to
  // something else by then.
  clientFd_ = worldFd_ = -1;
}

std::string Namespaces::resolvConfPath() const { return "/etc/netns/" + client_ + "/resolv.conf"; }

std::vector<std::string> Namespaces::inClient(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", client_});
  return argv;
}

std::vector<std::string> Namespaces::inWorld(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", world_});
  return argv;
}

// A socket stays in the namespace it was created in, so the descriptor can be used from any thread
// afterwards. The caller owns it. A failed socket call gives -1, while a namespace that cannot be
// entered throws.
int socketIn(int nsFd, int domain, int type) {
  int fd = -1;
  int error = 0;
  inNamespace(nsFd, [&] {
    fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    // errno belongs to each thread separately, so it is saved on the helper thread and set again
    // on the caller's, where it is read after a result of -1.
    error = errno;
  });
  errno = error;
  return fd;
}

// ---------------------------------------------------------------------------------------------
// Servers

TcpServer::TcpServer(std::vector<int> listeners, std::function<void(int fd)> handle)
    : handle_(std::move(handle)), listeners_(std::move(listeners)) {
  // One thread accepts for each listener and one more serves each connection. The server owns the
  // listeners and the accepted descriptors, so a handler may shut its connection down but must not
  // close it.
  for (int listenFd : listeners_) {
    acceptors_.emplace_back([this, listenFd] {
      while (!stopping_) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          // The destructor's shutdown makes a blocked accept4 fail, which ends the loop here.
          // Other failures, such as a connection that was reset before it was accepted, do not
          // stop the server.
          if (stopping_ || errno == EBADF || errno == EINVAL) break;
          continue;
        }
        std::lock_guard lock(mutex_);
        // The descriptor enters the set before its worker starts, so the worker's erase cannot
        // come first and the destructor can find the connection.
        open_.insert(fd);
        // A connection that slips in during destruction is shut down right away, so its handler's
        // first read ends instead of waiting for a timeout.
        if (stopping_) ::shutdown(fd, SHUT_RDWR);
        workers_.emplace_back([this, fd] {
          handle_(fd);
          {
            std::lock_guard lock(mutex_);
            // The number leaves the set before it is closed. The other way round, the system could
            // give it to a new connection first, and this erase would then remove that
            // connection's entry.
            open_.erase(fd);
          }
          ::close(fd);
        });
      }
    });
  }
}

// Ends in stages: wake and join the acceptors, so that no worker can be added, then shut down the
// open connections and join the workers. The listeners are closed after the join, so an acceptor
// cannot call accept4 on a number that has been reused.
TcpServer::~TcpServer() {
  stopping_ = true;
  for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
  for (auto& a : acceptors_) a.join();
  for (int fd : listeners_) ::close(fd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The workers are moved out and joined without the lock, because each needs the same mutex to
    // remove its descriptor; joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

// Compares against the pattern of bodyBlock, so lost, repeated or reordered data shows as well as
// a wrong length, unless the shift is a whole number of periods. The comparison with a single byte
// requires kBodyPeriod to be at most 256. An empty body is intact when 0 bytes are expected.
bool bodyIntact(const std::string& body, size_t expected) {
  if (body.size() != expected) return false;
  for (size_t i = 0; i < body.size(); ++i) {
    if (static_cast<unsigned char>(body[i]) != i % kBodyPeriod) return false;
  }
  return true;
}

// Listens on the target port over both families and on a second IPv4 port for probes. The three
// share one handler and one list of requests, which is why a request also keeps the local address
// it came in on.
HttpTarget::HttpTarget(int worldFd) {
  std::vector<int> listeners = {listenIn(worldFd, kTargetV4, kTargetPort),
                                listenIn(worldFd, kTargetV6, kTargetPort),
                                listenIn(worldFd, kTargetV4, kProbePort)};
  server_ = std::make_unique<TcpServer>(std::move(listeners), [this](int fd) { serve(fd); });
}

// Serves one request per connection, on a TcpServer worker: read the head, note who asked, answer,
// then wait for the client to close. A head that does not finish because the peer closes or stalls
// is dropped without a record; one of 64 KiB or more stops the reading.
void HttpTarget::serve(int fd) {
  setTimeouts(fd, 10s);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  Request request;
  sockaddr_storage peer{}, local{};
  socklen_t size = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
  size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  request.source = addressText(peer, false);
  request.local = addressText(local, true);
  // Takes the text between the first two spaces: in "GET /bytes/5000 HTTP/1.1" the second space is
  // at 15, so 11 characters from position 4 are kept. Another method leaves the path empty and
  // gets the 404, but is recorded all the same.
  if (head.rfind("GET ", 0) == 0) request.path = head.substr(4, head.find(' ', 4) - 4);
  {
    std::lock_guard lock(mutex_);
    // Recorded before anything is sent, so a client that holds its answer can count on finding its
    // request in the list.
    requests_.push_back(request);
  }
  const std::string& path = request.path;
  if (path.rfind("/bytes/", 0) == 0) {
    const unsigned long long want = std::strtoull(path.c_str() + 7, nullptr, 10);
    const std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(want) +
                          "\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd, h.data(), h.size())) return;
    // Large bodies may take long through a slow path; only a stalled peer ends them early.
    setTimeouts(fd, 30s);
    const auto& block = bodyBlock();
    for (unsigned long long done = 0; done < want;) {
      // Sends at most 1 MiB at a time, and the offset done % kBodyPeriod keeps the pattern in step
      // after a partial send. For /bytes/300000 the first chunk is the whole 300000 bytes.
      const size_t n = static_cast<size_t>(std::min<unsigned long long>(want - done, 1 << 20));
      const ssize_t sent = ::send(fd, block.data() + done % kBodyPeriod, n, MSG_NOSIGNAL);
      if (sent <= 0) return;
      done += static_cast<unsigned long long>(sent);
    }
  } else {
    const std::string answer =
        path == "/generate_204"
            ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
            : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sendAll(fd, answer.data(), answer.size());
  }
  ::shutdown(fd, SHUT_WR);
  // Reads until the client closes or the timeout strikes. Closing with unread data can make TCP
  // reset the connection, and the client could then lose the end of the answer.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

std::vector<HttpTarget::Request> HttpTarget::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Keeps the requests that came in on port 80 and leaves out those on the probe port. The colon is
// part of the comparison: an address that ends in ":8080" has "080" as its last three characters
// and does not match.
std::vector<HttpTarget::Request> HttpTarget::targetRequests() const {
  std::vector<Request> out;
  for (const auto& r : requests()) {
    if (r.local.size() > 3 && r.local.compare(r.local.size() - 3, 3, ":80") == 0) out.push_back(r);
  }
  return out;
}

// Opens the socket on the calling thread, so a failed bind throws to the caller, and then answers
// on a thread of its own. The answer function runs on that thread, so whatever it shares needs a
// lock; when it returns nothing, the question stays unanswered.
UdpServer::UdpServer(int nsFd, const std::string& address, uint16_t port, Answer answer) {
  const SocketAddress at = parseAddress(address, port);
  const bool v6 = at.family() == AF_INET6;
  fd_ = socketIn(nsFd, at.family(), SOCK_DGRAM);
  int one = 1;
  // Lets a second server hold the IPv4 wildcard address on the same port, as DnsServer does with
  // port 53.
  if (fd_ >= 0 && v6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Each answer leaves from the address its question went to, as a client that connected its
  // socket to that address expects (a server on the wildcard address would pick another).
  if (fd_ >= 0) {
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    } else {
      ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    }
  }
  if (fd_ < 0 || ::bind(fd_, at.get(), at.size) != 0) {
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("udp " + address + ":" + std::to_string(port) + ": " + why);
  }
  // The short receive timeout is what lets the loop look at stopping_ about ten times a second;
  // without it the destructor's join would wait for the next datagram.
  setTimeouts(fd_, 100ms);
  worker_ = std::thread([this, v6, answer = std::move(answer)] {
    std::string buf(65536, '\0');
    while (!stopping_) {
      sockaddr_storage from{};
      iovec data{buf.data(), buf.size()};
      alignas(cmsghdr) char control[256];
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &message, 0);
      if (n < 0) continue;
      // The destination of the question becomes the source of the answer.
      alignas(cmsghdr) char replyControl[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
      msghdr out{};
      // Looks for the control message that carries the address the datagram was sent to, and turns
      // it into one that sets the source of the reply. If there is none, out keeps no control data
      // and the system chooses the source.
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          // On receipt ipi_addr is the destination in the packet's header; on sending,
          // ipi_spec_dst is the source to use. So one is copied to the other. Index 0 leaves the
          // choice of device to the routes.
          info.ipi_spec_dst = info.ipi_addr;
          info.ipi_ifindex = 0;
          out.msg_control = replyControl;
          out.msg_controllen = CMSG_SPACE(sizeof info);
          // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both are set before it is
          // called.
          cmsghdr* r = CMSG_FIRSTHDR(&out);
          r->cmsg_level = IPPROTO_IP;
          r->cmsg_type = IP_PKTINFO;
          r->cmsg_len = CMSG_LEN(sizeof info);
          std::memcpy(CMSG_DATA(r), &info, sizeof info);
        } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          info.ipi6_ifindex = 0;
          out.msg_control = replyControl;
          out.msg_controllen = CMSG_SPACE(sizeof info);
          cmsghdr* r = CMSG_FIRSTHDR(&out);
          r->cmsg_level = IPPROTO_IPV6;
          r->cmsg_type = IPV6_PKTINFO;
          r->cmsg_len = CMSG_LEN(sizeof info);
          std::memcpy(CMSG_DATA(r), &info, sizeof info);
        }
      }
      const auto reply = answer(buf.substr(0, static_cast<size_t>(n)), addressText(from, false));
      if (reply) {
        iovec replyData{const_cast<char*>(reply->data()), reply->size()};
        out.msg_name = &from;
        // The length recvmsg filled in, which fits the sender's family, not the size of the
        // storage.
        out.msg_namelen = message.msg_namelen;
        out.msg_iov = &replyData;
        out.msg_iovlen = 1;
        ::sendmsg(fd_, &out, 0);
      }
    }
  });
}

UdpServer::~UdpServer() {
  stopping_ = true;
  worker_.join();
  ::close(fd_);
}

DnsServer::DnsServer(int worldFd)
    : server4_(worldFd, "0.0.0.0", 53,
               [this](const std::string& query, const std::string& from) {
                 return answer(query, from);
               }),
      server6_(worldFd, "::", 53, [this](const std::string& query, const std::string& from) {
        return answer(query, from);
      }) {}

std::vector<DnsServer::Query> DnsServer::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

// Answers one DNS query from a fixed table and records it. It is called from the threads of both
// the IPv4 and the IPv6 server, hence the lock around the list. A packet that is too short or
// whose name does not end properly gets no answer and no record.
std::optional<std::string> DnsServer::answer(const std::string& query, const std::string& from) {
  const auto* packet = reinterpret_cast<const unsigned char*>(query.data());
  const size_t n = query.size();
  if (n < 12) return std::nullopt;
  // The first question: labels (no compression in a query), type, class.
  size_t at = 12;
  std::string name;
  // Each label is a length byte and its text, and a length of 64 or more is not a plain label. For
  // "node.test" the position goes from 12 to 17 to 22, where the zero byte ends the name.
  while (at < n && packet[at] != 0 && packet[at] < 64) {
    const size_t len = packet[at];
    if (at + 1 + len > n) break;
    if (!name.empty()) name += '.';
    name.append(query, at + 1, len);
    at += 1 + len;
  }
  // After the closing zero come two bytes of type and two of class, five in all. With the zero at
  // 22 the question ends at 27. The length test comes first, so packet[at] is not read past the
  // end.
  if (at + 5 > n || packet[at] != 0) return std::nullopt;
  const size_t questionEnd = at + 5;
  const uint16_t type = static_cast<uint16_t>(packet[at + 1] << 8 | packet[at + 2]);
  // DNS names ignore letter case, and a resolver may send mixed case, so the table is compared in
  // lower case. The reply still repeats the question as it was written, since it is copied from
  // the query.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  {
    std::lock_guard lock(mutex_);
    queries_.push_back({from, name, type});
  }
  // Two names are known. The first has an address of each family and the second only an IPv4 one,
  // so a known name is one with an IPv4 address.
  const char* v4 = name == kProbeName ? kTargetV4 : name == kNodeName ? kNodeV4 : nullptr;
  const char* v6 = name == kProbeName ? kTargetV6 : nullptr;
  const bool known = v4 != nullptr;
  // Copies the header and the first question and drops what follows, such as an EDNS record. The
  // counts set below have to agree with that: one question, at most one answer, nothing else.
  std::string answer = query.substr(0, questionEnd);
  answer[2] = static_cast<char>(0x80 | (packet[2] & 0x79));  // QR, opcode and RD kept
  answer[3] = static_cast<char>(0x80 | (known ? 0 : 3));     // RA; NXDOMAIN when unknown
  answer[4] = 0;
  answer[5] = 1;  // one question
  unsigned char rdata[16];
  size_t rdataSize = 0;
  // Type 1 asks for an IPv4 address and type 28 for an IPv6 one. A known name asked for something
  // it lacks gets a successful reply with no records; a name error there would make the resolver
  // give up on the name's other addresses too.
  if (v4 != nullptr && type == 1) {
    ::inet_pton(AF_INET, v4, rdata);
    rdataSize = 4;
  } else if (v6 != nullptr && type == 28) {
    ::inet_pton(AF_INET6, v6, rdata);
    rdataSize = 16;
  }
  answer[6] = 0;
  answer[7] = rdataSize != 0 ? 1 : 0;
  for (int i = 8; i < 12; ++i) answer[static_cast<size_t>(i)] = 0;
  if (rdataSize != 0) {
    // One record ahead of its data: 0xC0 0x0C points back to the name at offset 12, then type,
    // class 1, a lifetime of 60 seconds and the data length, 4 or 16.
    const unsigned char record[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(type),     0, 1, 0, 0,
                                    0,    60,   0, static_cast<unsigned char>(rdataSize)};
    answer.append(reinterpret_cast<const char*>(record), sizeof record);
    answer.append(reinterpret_cast<const char*>(rdata), rdataSize);
  }
  return answer;
}

UdpEcho::UdpEcho(int worldFd)
    : server4_(worldFd, kTargetV4, kEchoPort,
               [this](const std::string& datagram, const std::string& from) {
                 return echo(datagram, from);
               }),
      server6_(worldFd, kTargetV6, kEchoPort,
               [this](const std::string& datagram, const std::string& from) {
                 return echo(datagram, from);
               }) {}

// Notes the sender before the datagram goes back, so a client that has its echo can expect its
// address in sources(). The lock is needed because the two servers call this from different
// threads.
std::optional<std::string> UdpEcho::echo(const std::string& datagram, const std::string& from) {
  std::lock_guard lock(mutex_);
  sources_.push_back(from);
  return datagram;
}

std::vector<std::string> UdpEcho::sources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

TcpForward::TcpForward(int nsFd, const std::string& address, uint16_t port,
                       const std::string& toAddress, uint16_t toPort)
    : nsFd_(nsFd), toAddress_(toAddress), toPort_(toPort) {
  server_ = std::make_unique<TcpServer>(std::vector<int>{listenIn(nsFd, address, port)},
                                        [this](int fd) { join(fd); });
}

// Carries bytes both ways between an accepted connection and a new one until both directions have
// ended. It closes just the connection it opened; the accepted one belongs to TcpServer.
void TcpForward::join(int fd) {
  const SocketAddress to = parseAddress(toAddress_, toPort_);
  const int out = socketIn(nsFd_, to.family(), SOCK_STREAM);
  if (out < 0) return;
  if (::connect(out, to.get(), to.size) != 0) {
    ::close(out);
    return;
  }
  // Each direction ends on its own, as TLS closes one side before the other.
  int ends[2] = {fd, out};
  pollfd watch[2] = {{fd, POLLIN, 0}, {out, POLLIN, 0}};
  char buf[16384];
  for (int open = 2; open > 0;) {
    // Thirty seconds without data in either direction ends the pair, which also bounds how long a
    // forgotten connection can keep its worker.
    if (::poll(watch, 2, 30000) <= 0) break;
    bool failed = false;
    for (int i = 0; i < 2; ++i) {
      if (watch[i].fd < 0 || watch[i].revents == 0) continue;
      const ssize_t n = ::recv(ends[i], buf, sizeof buf, 0);
      // The end of one side is passed on as a half-close of the other, while the opposite
      // direction goes on. poll ignores an entry whose descriptor is -1, so a finished side does
      // not wake the loop again, and open counts the directions left from 2 down to 0.
      if (n <= 0) {
        ::shutdown(ends[1 - i], SHUT_WR);
        watch[i].fd = -1;
        --open;
      } else if (!sendAll(ends[1 - i], buf, static_cast<size_t>(n))) {
        failed = true;
      }
    }
    if (failed) break;
  }
  ::close(out);
}

LanHost::LanHost(int worldFd) {
  std::vector<int> listeners = {listenIn(worldFd, kWorldV4, kLanPort),
                                listenIn(worldFd, kWorldV6, kLanPort)};
  // Greets at once without waiting for a request, then reads until the visitor closes or is silent
  // for 2 s, so that the greeting is not lost to a reset. The count goes up before the greeting is
  // sent, so a visitor that has read it is already counted.
  server_ = std::make_unique<TcpServer>(std::move(listeners), [this](int fd) {
    ++connections_;
    sendAll(fd, "lan\n", 4);
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    setTimeouts(fd, 2s);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
}

// Sends one datagram and waits for one reply. An empty string stands for each kind of failure: no
// socket, nothing sent, or no reply in time. The payload must not be empty, because a send of 0
// bytes counts as failed.
std::string udpExchange(int nsFd, const std::string& address, uint16_t port,
                        const std::string& payload, std::chrono::milliseconds limit) {
  const SocketAddress at = parseAddress(address, port);
  const int fd = socketIn(nsFd, at.family(), SOCK_DGRAM);
  if (fd < 0) return "";
  setTimeouts(fd, limit);
  std::string reply;
  if (::sendto(fd, payload.data(), payload.size(), 0, at.get(), at.size) > 0) {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) reply.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Keeps trying TCP and UDP from the namespace until destroyed, without caring whether an attempt
// succeeds; the packet watch is what shows if something got out. The loop stays on one thread
// inside the namespace, so plain socket calls do there. The addresses must be numeric, as an
// exception on this thread would end the process.
BackgroundTraffic::BackgroundTraffic(int nsFd, std::vector<std::string> addresses) {
  worker_ = std::thread([this, nsFd, addresses = std::move(addresses)] {
    inNamespace(nsFd, [&] {
      while (!stopping_) {
        for (const auto& address : addresses) {
          const SocketAddress tcp = parseAddress(address, kTargetPort);
          const int fd = ::socket(tcp.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (fd >= 0) {
            ::connect(fd, tcp.get(), tcp.size);
            // Gives the connection attempt 2 ms and then drops it. With two addresses a round
            // waits about 2 x 2 + 2 = 6 ms at most, so new attempts keep coming while the routes
            // change.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 2);
            ::close(fd);
          }
          const SocketAddress udp = parseAddress(address, kEchoPort);
          const int u = ::socket(udp.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
          if (u >= 0) {
            ::sendto(u, "x", 1, MSG_DONTWAIT, udp.get(), udp.size);
            ::close(u);
          }
        }
        // Counts rounds, not successes, so that a test can wait until traffic was tried on both
        // sides of an event.
        ++rounds_;
        std::this_thread::sleep_for(2ms);
      }
    });
  });
}

BackgroundTraffic::~BackgroundTraffic() {
  stopping_ = true;
  worker_.join();
}

// ---------------------------------------------------------------------------------------------
// Packet watch

PacketWatch::PacketWatch(int worldFd, const std::string& worldVeth, std::string clientVeth)
    : clientVeth_(std::move(clientVeth)) {
  int error = 0;
  inNamespace(worldFd, [&] {
    // SOCK_DGRAM on a packet socket strips the link header, so loop() finds the IP header at
    // offset 0. Binding to the interface limits the watch to the world's end of the veth.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    error = errno;
    if (fd_ < 0) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(worldVeth.c_str()));
    if (at.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      error = errno;
      ::close(fd_);
      fd_ = -1;
    }
  });
  if (fd_ < 0) throw std::runtime_error(std::string("packet socket: ") + std::strerror(error));
  // 4 MiB of receive buffer, so that a burst is not dropped, and thus missed by the counts, while
  // the thread is busy. The forced variant may go beyond the system's normal limit.
  int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setTimeouts(fd_, 100ms);
  worker_ = std::thread([this] { loop(); });
}

PacketWatch::~PacketWatch() {
  stopping_ = true;
  worker_.join();
  ::close(fd_);
}

// Reads one packet at a time, takes destination, protocol and ports from its headers and adds them
// to the counters in one locked step. Nothing is stored of a packet except the text of a marker.
void PacketWatch::loop() {
  unsigned char packet[65536];
  const auto be16 = [&](size_t at) {
    return static_cast<uint16_t>(packet[at] << 8 | packet[at + 1]);
  };
  while (!stopping_) {
    sockaddr_ll from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
    // Outgoing packets are the world's own answers. Skipping them leaves what arrived from the
    // client, which is what the tests make claims about.
    if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    const auto size = static_cast<size_t>(n);
    char text[INET6_ADDRSTRLEN] = "";
    int protocol = -1;
    size_t l4 = 0;
    bool firstFragment = true;
    if (ntohs(from.sll_protocol) == ETH_P_IP && size >= 20) {
      ::inet_ntop(AF_INET, packet + 16, text, sizeof text);
      protocol = packet[9];
      // The low half of the first byte is the header length in units of 4 bytes: 0x45 gives 5 x 4
      // = 20, and options make it longer.
      l4 = static_cast<size_t>(packet[0] & 0x0F) * 4;
      // The low 13 bits are the fragment offset and the bits above them are flags: 0x4000, "do not
      // fragment", still counts as a first fragment. Later fragments carry no port header, so they
      // are counted by destination alone.
      firstFragment = (be16(6) & 0x1FFF) == 0;
    } else if (ntohs(from.sll_protocol) == ETH_P_IPV6 && size >= 40) {
      ::inet_ntop(AF_INET6, packet + 24, text, sizeof text);
      protocol = packet[6];
      l4 = 40;
    } else {
      continue;
    }
    // Destination port (ICMP: type) and source port (ICMP: an echo request's identifier).
    std::optional<uint16_t> port, source;
    // Eight bytes cover a UDP header, the ports of TCP and an ICMP echo header up to its
    // identifier, so the reads below stay within the packet.
    if (firstFragment && size >= l4 + 8) {
      if (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) {
        source = be16(l4);
        port = be16(l4 + 2);
      } else if (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6) {
        port = packet[l4];
        // Type 8 is an echo request in ICMP and 128 in ICMPv6. The identifier takes the place of a
        // source port, so that a probe's pings can be told apart with from().
        if (packet[l4] == (protocol == IPPROTO_ICMP ? 8 : 128)) source = be16(l4 + 4);
      }
    }
    std::string marker;
    if (protocol == IPPROTO_UDP && port == 9 && size > l4 + 8)
      marker.assign(reinterpret_cast<const char*>(packet + l4 + 8), size - l4 - 8);
    std::lock_guard lock(mutex_);
    ++byDestination_[text];
    if (port) ++byDestinationPort_[{text, protocol, *port}];
    if (source) ++bySourcePort_[{protocol, *source}];
    // Added under the same lock as the counters, so when sync() sees a marker, the packets read
    // before it are already counted.
    if (marker.rfind("vtun-marker-", 0) == 0) markers_.insert(marker);
    changed_.notify_all();
  }
}

// The address has to be written as inet_ntop prints it, because the counters are keyed by that
// text. An address that was not seen gives 0.
size_t PacketWatch::towards(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto it = byDestination_.find(address);
  return it == byDestination_.end() ? 0 : it->second;
}

size_t PacketWatch::towards(const std::string& address, int protocol, uint16_t port) const {
  std::lock_guard lock(mutex_);
  const auto it = byDestinationPort_.find({address, protocol, port});
  return it == byDestinationPort_.end() ? 0 : it->second;
}

size_t PacketWatch::from(int protocol, uint16_t port) const {
  std::lock_guard lock(mutex_);
  const auto it = bySourcePort_.find({protocol, port});
  return it == bySourcePort_.end() ? 0 : it->second;
}

// Makes sure the counters have caught up: it sends a marker over each family from the client and
// waits until loop() has read both. Packets that reached the watch earlier are counted by then.
// Call it before reading the counters; false means a marker was not sent or not seen, and the
// counts prove nothing.
bool PacketWatch::sync(int clientFd, std::chrono::milliseconds limit) {
  std::vector<std::string> sent;
  for (const char* to : {kMarkerV4, kMarkerV6}) {
    const SocketAddress at = parseAddress(to, 9);
    const int fd = socketIn(clientFd, at.family(), SOCK_DGRAM);
    if (fd < 0) return false;
    // The mark and the binding to the veth are meant to take the markers out by the client's own
    // device even while a tunnel is up. If either cannot be set, sync gives up, since a marker
    // that took another way would not show up at the watch.
    const uint32_t mark = orvik::proto::handover::kBypassMark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, clientVeth_.c_str(),
                     static_cast<socklen_t>(clientVeth_.size())) != 0) {
      ::close(fd);
      return false;
    }
    std::string marker;
    {
      std::lock_guard lock(mutex_);
      // Each marker gets a new number, as in "vtun-marker-1" and "vtun-marker-2", so one left over
      // from an earlier call cannot satisfy this wait.
      marker = "vtun-marker-" + std::to_string(++markerCount_);
    }
    const bool ok = ::sendto(fd, marker.data(), marker.size(), 0, at.get(), at.size) > 0;
    ::close(fd);
    if (!ok) return false;
    sent.push_back(marker);
  }
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex while sleeping, which loop() needs in order to record the markers.
  // The condition is checked first, so markers that arrived before the wait began are not missed.
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& m : sent) {
      if (!markers_.count(m)) return false;
    }
    return true;
  });
}

// ---------------------------------------------------------------------------------------------
// HTTP client

HttpResult httpGet(int nsFd, const std::string& address, uint16_t port, const std::string& path,
                   std::chrono::milliseconds limit) {
  // The connection is opened without blocking so that limit can bound it; after that the same
  // limit holds for each send and receive, so a slow but steady answer may take longer in all.
  // Failures come back in error, with an empty string for a complete HTTP head.
  HttpResult result;
  const SocketAddress at = parseAddress(address, port);
  const int fd = socketIn(nsFd, at.family(), SOCK_STREAM | SOCK_NONBLOCK);
  if (fd < 0) {
    result.error = std::string("socket: ") + std::strerror(errno);
    return result;
  }
  int error = 0;
  if (::connect(fd, at.get(), at.size) != 0) {
    error = errno;
    // A non-blocking connect reports its outcome through SO_ERROR once the socket is writable.
    // Reading it tells a refused connection from an established one, as poll wakes for both.
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      } else {
        error = ETIMEDOUT;
      }
    }
  }
  if (error != 0) {
    ::close(fd);
    result.error = std::string("connect: ") + std::strerror(error);
    return result;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  setTimeouts(fd, limit);
  const std::string host = at.family() == AF_INET6 ? "[" + address + "]" : address;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (sendAll(fd, request.data(), request.size())) {
    char buf[65536];
    // "Connection: close" makes the end of the stream the end of the body. A timeout ends this
    // loop in the same way, so a body that was cut short is not an error here; callers check its
    // length with bodyIntact.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
  }
  ::close(fd);
  const size_t headEnd = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) {
    result.error = "no HTTP answer (" + std::to_string(reply.size()) + " bytes)";
    return result;
  }
  // "HTTP/1.1 " is 9 characters long, so the status code starts at offset 9.
  result.status = std::atoi(reply.c_str() + 9);
  result.body = reply.substr(headEnd + 4);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Handover

DeviceTaker::DeviceTaker(int clientFd) : socket_(socketIn(clientFd, AF_UNIX, SOCK_STREAM)) {}

DeviceTaker::~DeviceTaker() {
  for (int fd : {socket_, tun_, protect_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Connects to the helper's abstract socket and receives the device line with its descriptors.
// Returns an empty string on success and otherwise what went wrong. The descriptors are stored
// before the line is checked, so the destructor closes them in the failing cases too.
std::string DeviceTaker::take(const std::string& name) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  if (socket_ < 0 || name.empty() || name.size() + 1 > sizeof at.sun_path) return "no socket";
  // An abstract name starts with a zero byte, which at{} already holds, so the text goes in from
  // the second position. Such names belong to a network namespace, which is why the socket was
  // created in the client's.
  std::memcpy(at.sun_path + 1, name.data(), name.size());
  // The length has to cover exactly the zero byte and the name, since trailing zeros would count
  // as part of an abstract name. For "abc" it is 2 + 1 + 3 = 6.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&at), size) != 0)
    return std::string("connect: ") + std::strerror(errno);
  setTimeouts(socket_, 5s);
  const auto got =
      orvik::proto::handover::receiveWithDescriptor(socket_, std::chrono::steady_clock::now() + 5s);
  tun_ = got.fd;
  protect_ = got.extraFd;
  if (got.line != orvik::proto::handover::kTunLine) return "the helper said \"" + got.line + "\"";
  return tun_ < 0 ? "no device came with it" : "";
}

// Asks the other side to close and reads its answer byte by byte up to the newline. An empty
// result means the expected line came back. The descriptors stay open until the destructor runs;
// within this class the bare name close means this method, hence ::close elsewhere.
std::string DeviceTaker::close() {
  const std::string line = std::string(orvik::proto::handover::kCloseLine) + "\n";
  if (!sendAll(socket_, line.data(), line.size())) return "cannot send close";
  setTimeouts(socket_, 10s);
  std::string answer;
  char c;
  while (::recv(socket_, &c, 1, 0) == 1 && c != '\n') answer += c;
  return answer == orvik::proto::handover::kClosedLine ? ""
                                                       : "the helper answered \"" + answer + "\"";
}

// ---------------------------------------------------------------------------------------------
// Nodes

const std::vector<NodeKind>& nodeKinds() {
  // A name serves as the protocol in both configurations and as the stem of the node's file names,
  // so it cannot be changed in one place alone.
  static const std::vector<NodeKind> kinds = {
      {"shadowsocks", 8388}, {"vmess", 10086}, {"vless", 10443}, {"trojan", 10444}};
  return kinds;
}

namespace {

// One set of credentials per process, made on first use. The node's configuration, the client's
// outbound and the service's seed all draw on it, and so they agree without passing it around.
struct Secrets {
  std::string password = randomHex(16);
  std::string uuid = randomUuid();
};
Secrets& secrets() {
  static Secrets s;
  return s;
}

uint16_t portOf(const std::string& kind) {
  for (const auto& k : nodeKinds()) {
    if (k.name == kind) return k.port;
  }
  throw std::invalid_argument("no node kind " + kind);
}

// A throw-away CA and a certificate for node.test and the node's address.
void makeCertificates(const std::string& dir) {
  // openssl x509 -req does not take extensions over from the request by default, so they come from
  // this file. The alternative names matter because the client verifies the certificate, whether
  // it dials the node by name or by address.
  testkit::writeFile(dir + "/node.ext",
                     "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:node.test,IP:" +
                         std::string(kNodeV4) + "\n");
  runOrThrow(
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", dir + "/ca.key"});
  runOrThrow({"openssl", "req", "-x509", "-new", "-key", dir + "/ca.key", "-sha256", "-days", "2",
              "-subj", "/CN=TunnelTestCA", "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign", "-out", dir + "/ca.pem"});
  runOrThrow({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
              dir + "/node.key"});
  runOrThrow({"openssl", "req", "-new", "-key", dir + "/node.key", "-subj", "/CN=node.test", "-out",
              dir + "/node.csr"});
  runOrThrow({"openssl", "x509", "-req", "-in", dir + "/node.csr", "-CA", dir + "/ca.pem", "-CAkey",
              dir + "/ca.key", "-CAcreateserial", "-days", "2", "-sha256", "-extfile",
              dir + "/node.ext", "-out", dir + "/node.pem"});
}

// The server side of what outboundJson describes; method, credential and TLS must match there. An
// unknown kind throws in portOf, so the last branch is trojan.
Json inbound(const std::string& kind, const std::string& dir) {
  const Secrets& s = secrets();
  Json in = {{"tag", "in-" + kind}, {"listen", kNodeV4}, {"port", portOf(kind)}};
  const Json tls = {{"network", "tcp"},
                    {"security", "tls"},
                    {"tlsSettings",
                     {{"certificates", Json::array({{{"certificateFile", dir + "/node.pem"},
                                                     {"keyFile", dir + "/node.key"}}})}}}};
  if (kind == "shadowsocks") {
    in["protocol"] = "shadowsocks";
    in["settings"] = {{"method", "aes-128-gcm"}, {"password", s.password}, {"network", "tcp,udp"}};
  } else if (kind == "vmess") {
    in["protocol"] = "vmess";
    in["settings"] = {{"clients", Json::array({{{"id", s.uuid}, {"alterId", 0}}})}};
  } else if (kind == "vless") {
    in["protocol"] = "vless";
    in["settings"] = {{"clients", Json::array({{{"id", s.uuid}}})}, {"decryption", "none"}};
    in["streamSettings"] = tls;
  } else {
    in["protocol"] = "trojan";
    in["settings"] = {{"clients", Json::array({{{"password", s.password}}})}};
    in["streamSettings"] = tls;
  }
  return in;
}

}  // namespace

Nodes::Nodes(const Namespaces& ns, const std::string& dir) : dir_(dir), caFile_(dir + "/ca.pem") {
  makeCertificates(dir);
  // Starts the nodes first and waits for them in a second loop, so they come up side by side
  // instead of one after the other.
  for (const auto& kind : nodeKinds()) {
    const Json config = {
        {"log", {{"loglevel", "warning"}, {"access", dir + "/" + kind.name + ".access.log"}}},
        {"inbounds", Json::array({inbound(kind.name, dir)})},
        // Leaving from the node's own address makes "the target saw the node" a real check.
        {"outbounds", Json::array({{{"protocol", "freedom"}, {"sendThrough", kNodeV4}}})},
        {"policy", {{"levels", {{"0", {{"uplinkOnly", 0}, {"downlinkOnly", 0}}}}}}}};
    const std::string path = dir + "/" + kind.name + ".json";
    testkit::writeFile(path, config.dump(2));
    const std::vector<std::string> argv = ns.inWorld({"v2ray", "-config", path});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string log = dir + "/" + kind.name + ".log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both outputs share one open file and its position, so they do not overwrite each other as
    // two separate opens would.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start v2ray");
    pids_.push_back(pid);
  }
  for (const auto& kind : nodeKinds()) {
    const bool up = eventually(
        [&] {
          const int fd = socketIn(ns.worldFd(), AF_INET, SOCK_STREAM);
          const SocketAddress at = parseAddress(kNodeV4, kind.port);
          const bool ok = ::connect(fd, at.get(), at.size) == 0;
          ::close(fd);
          return ok;
        },
        10s);
    if (!up) throw std::runtime_error(kind.name + " node did not open: " + logOf(kind.name));
  }
}

Nodes::~Nodes() {
  // The signals go out first and the waits follow, so the nodes shut down at the same time. This
  // has to happen before the Namespaces object goes, because its teardown reaps children, and
  // their ids could then belong to other processes.
  for (pid_t pid : pids_) ::kill(pid, SIGTERM);
  for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
}

std::string Nodes::outboundJson(const std::string& kind, const std::string& server) const {
  const Secrets& s = secrets();
  Json out = {
      {"tag", "orvik-1"}, {"type", kind}, {"server", server}, {"server_port", portOf(kind)}};
  // The expected name is fixed, independent of server, so the certificate check also passes when
  // the node is dialled by its address.
  const Json tls = {{"enabled", true}, {"server_name", kNodeName}, {"insecure", false}};
  if (kind == "shadowsocks") {
    out["method"] = "aes-128-gcm";
    out["password"] = s.password;
  } else if (kind == "vmess") {
    out["uuid"] = s.uuid;
    out["security"] = "auto";
    out["alter_id"] = 0;
  } else if (kind == "vless") {
    out["uuid"] = s.uuid;
    out["tls"] = tls;
  } else {
    out["password"] = s.password;
    out["tls"] = tls;
  }
  return out.dump();
}

// Reads the node's access log from the start each time, so callers compare sizes before and after.
// The node writes the log on its own schedule; a test that expects a new line should wait with
// eventually. A missing file gives an empty list.
std::vector<std::string> Nodes::accepted(const std::string& kind,
                                         const std::string& destination) const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/" + kind + ".access.log");
  for (std::string line; std::getline(in, line);) {
    const std::string what = " accepted tcp:" + destination;
    const size_t at = line.find(what);
    const size_t end = at + what.size();
    // The destination must be followed by a space or the end of the line; otherwise a search for
    // port 80 would also match port 8080.
    if (at != std::string::npos && (end == line.size() || line[end] == ' ')) lines.push_back(line);
  }
  return lines;
}

std::pair<std::string, std::string> Nodes::issue(const std::string& name,
                                                 const std::string& subjectAltName) const {
  // Files are named after name in the nodes' directory, so "ca" and "node" must not be used: they
  // would overwrite the keys in use. The certificate comes from the same CA as the nodes', so
  // whoever trusts that CA accepts it too.
  const std::string base = dir_ + "/" + name;
  testkit::writeFile(base + ".ext",
                     "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                         subjectAltName + "\n");
  runOrThrow(
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", base + ".key"});
  runOrThrow({"openssl", "req", "-new", "-key", base + ".key", "-subj", "/CN=" + name, "-out",
              base + ".csr"});
  runOrThrow({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir_ + "/ca.pem", "-CAkey",
              dir_ + "/ca.key", "-CAcreateserial", "-days", "2", "-sha256", "-extfile",
              base + ".ext", "-out", base + ".pem"});
  return {base + ".pem", base + ".key"};
}

std::string Nodes::credential(const std::string& kind) const {
  // Called for its check alone: it throws for a kind that is not in the list.
  portOf(kind);  // a kind we run
  return kind == "vmess" || kind == "vless" ? secrets().uuid : secrets().password;
}

std::string Nodes::logOf(const std::string& kind) const {
  std::ifstream in(dir_ + "/" + kind + ".log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ---------------------------------------------------------------------------------------------
// Daemons of the world and the client

namespace {

// A program with its output in `log`, its standard input from /dev/null.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& log,
                  const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  // Extra variables are added after the inherited ones and do not replace one of the same name.
  // The pointers are taken once the list is complete, because growing the vector would move the
  // strings.
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Asks politely, waits up to 5 s and then kills, and reaps the child in both cases. The id becomes
// -1 afterwards, so a repeated call does nothing.
void stopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 5s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// An id that no user and no group has, from 999 down.
unsigned freeSystemId(const std::string& passwd, const std::string& group) {
  for (unsigned id = 999; id > 100; --id) {
    // The colons on both sides make this a whole field: ":999:" matches a user or group id of 999
    // but not 9990. A user's primary group in passwd is covered as well.
    const std::string field = ":" + std::to_string(id) + ":";
    if (passwd.find(field) == std::string::npos && group.find(field) == std::string::npos)
      return id;
  }
  throw std::runtime_error("no free system id");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The development service

WorldService::WorldService(const Namespaces& ns, const Nodes& nodes, const std::string& dir,
                           const std::string& programPath, const std::vector<std::string>& kinds)
    : dir_(dir), appKey_(randomHex(8)), apiSecret_(randomHex(8)) {
  // The certificate names an IP address because origin() builds its URL from the address, not from
  // a host name.
  const auto [cert, key] = nodes.issue("service", std::string("IP:") + kServiceV4);
  Json seedNodes = Json::array();
  Json ids = Json::array();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string& kind = kinds[i];
    Json node = {{"id", i + 1},          {"name", "World " + kind},
                 {"protocol", kind},     {"host", kNodeV4},
                 {"port", portOf(kind)}, {"credential", nodes.credential(kind)}};
    if (kind == "shadowsocks") node["cipher"] = "aes-128-gcm";
    if (kind == "vless" || kind == "trojan") node["sni"] = kNodeName;
    seedNodes.push_back(node);
    // The region's single line refers to the nodes by these ids, which count from 1: two kinds
    // give 1 and 2.
    ids.push_back(i + 1);
  }
  const Json seed = {
      {"nodes", seedNodes},
      {"regions",
       Json::array(
           {{{"id", 1},
             {"country_name", "Japan"},
             {"iso_code", "jp"},
             {"lines",
              Json::array(
                  {{{"line_id", 101}, {"name", "Free"}, {"group", 50}, {"nodes", ids}}})}}})}};
  testkit::writeFile(dir + "/service-seed.json", seed.dump(2));
  // The service listens on the world's loopback only, where the client cannot reach it. The
  // forward made at the end opens it on the service address, once it is known to accept
  // connections.
  constexpr uint16_t kInside = 8443;
  const std::string out = dir + "/service.out";
  pid_ = spawnLogged(ns.inWorld({programPath, "--tls-cert", cert, "--tls-key", key, "--db",
                                 dir + "/service.sqlite", "--app-key", appKey_, "--api-secret",
                                 apiSecret_, "--seed", dir + "/service-seed.json", "--listen",
                                 "127.0.0.1:" + std::to_string(kInside), "--http-listen", "off",
                                 "--log-file", dir + "/service.log"}),
                     out);
  const bool up = eventually(
      [&] {
        const int fd = socketIn(ns.worldFd(), AF_INET, SOCK_STREAM);
        const SocketAddress at = parseAddress("127.0.0.1", kInside);
        const bool ok = fd >= 0 && ::connect(fd, at.get(), at.size) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
      },
      10s);
  if (!up) {
    std::string why;
    try {
      why = testkit::readFile(out);
    } catch (...) {
    }
    // The destructor does not run when the constructor throws, so the process is stopped here.
    stopChild(pid_);
    throw std::runtime_error("the development service did not open: " + why);
  }
  forward_ =
      std::make_unique<TcpForward>(ns.worldFd(), kServiceV4, kServicePort, "127.0.0.1", kInside);
}

WorldService::~WorldService() {
  // The service first: its end of every forwarded connection closes, so the forward's ends too.
  stopChild(pid_);
  forward_.reset();
}

std::string WorldService::origin() const {
  return std::string("https://") + kServiceV4 + ":" + std::to_string(kServicePort);
}

std::string WorldService::log() const {
  std::ifstream in(dir_ + "/service.log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ---------------------------------------------------------------------------------------------
// systemd-resolved

SystemdResolved::SystemdResolved(const Namespaces& ns, const std::string& root,
                                 const std::string& dir)
    : ns_(ns), dir_(dir) {
  // Uses an unpacked copy of the package under root instead of an installed one, and checks both
  // programs before anything is changed.
  const std::string daemon = root + "/lib/systemd/systemd-resolved";
  const std::string tool = root + "/usr/bin/resolvectl";
  if (::access(daemon.c_str(), X_OK) != 0 || ::access(tool.c_str(), X_OK) != 0)
    throw std::runtime_error(root + " holds no extracted systemd-resolved package");
  // Everything below changes mounts: only ever in a namespace of the test's own.
  std::error_code ec;
  // Each link names the mount namespace of a process, so equal links mean this process shares that
  // of process 1. If neither can be read, both are empty and compare equal, and the constructor
  // refuses as well.
  if (std::filesystem::read_symlink("/proc/self/ns/mnt", ec) ==
      std::filesystem::read_symlink("/proc/1/ns/mnt", ec))
    throw std::runtime_error("not in a mount namespace of its own: refusing to mount anything");
  try {
    const auto mount = [&](std::vector<std::string> argv, const std::string& at) {
      argv.insert(argv.begin(), "mount");
      argv.push_back(at);
      runOrThrow(argv);
      // Noted after the mount succeeded, so teardown undoes exactly the mounts that were made, in
      // reverse order.
      mounted_.push_back(at);
    };
    const std::string passwd = testkit::readFile("/etc/passwd");
    const std::string group = testkit::readFile("/etc/group");
    const unsigned id = freeSystemId(passwd, group);
    const std::string ids = std::to_string(id);
    // The daemon runs under this user, which the machine may lack. A copy with the extra line is
    // mounted over the real file further down, so the real one stays unchanged.
    testkit::writeFile(dir + "/passwd",
                       passwd + "systemd-resolve:x:" + ids + ":" + ids + "::/:/usr/sbin/nologin\n");
    testkit::writeFile(dir + "/group", group + "systemd-resolve:x:" + ids + ":\n");
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::copy_file(tool, dir + "/bin/resolvectl",
                               std::filesystem::copy_options::overwrite_existing);
    testkit::writeFile(
        dir + "/bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type>\n"
        "<listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>\n"
        "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>\n"
        "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>\n"
        "<allow send_type=\"method_return\"/><allow send_type=\"error\"/>\n"
        "<allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>\n"
        "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>\n"
        "</policy></busconfig>\n");

    // A fresh tmpfs hides the machine's own runtime files, so the sockets waited for below can
    // only come from the daemons started here. The mounts come before the daemons because ip netns
    // exec gives its command a copy of the mounts that exist at that moment.
    mount({"-t", "tmpfs", "-o", "mode=0755", "tmpfs"}, "/run/systemd");
    std::filesystem::create_directories("/run/systemd/resolve");
    if (::chown("/run/systemd/resolve", id, id) != 0) throw std::runtime_error("chown");
    mount({"-t", "tmpfs", "-o", "mode=0755", "tmpfs"}, "/run/dbus");
    mount({"--bind", dir + "/passwd"}, "/etc/passwd");
    mount({"--bind", dir + "/group"}, "/etc/group");
    // The first lower directory wins, so resolvectl appears in /usr/bin beside the system's
    // programs. With no upper directory the overlay is read-only and nothing is written to the
    // real one.
    mount({"-t", "overlay", "overlay", "-o", "lowerdir=" + dir + "/bin:/usr/bin"}, "/usr/bin");

    bus_ = spawnLogged(
        {"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"},
        dir + "/dbus.log");
    // Each wait covers what the next step needs: the bus socket before resolved starts, then
    // resolved's own socket, then a real answer over the bus. The log goes into the error, as the
    // files may be gone once the test ends.
    if (!eventually([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); }, 10s))
      throw std::runtime_error("the private system bus did not start: " +
                               testkit::readFile(dir + "/dbus.log"));
    resolved_ =
        spawnLogged(ns.inClient({daemon}), dir + "/resolved.log", {"SYSTEMD_LOG_LEVEL=debug"});
    if (!eventually(
            [] { return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve"); }, 10s))
      throw std::runtime_error("systemd-resolved did not start: " + log());
    if (!eventually([&] { return resolvectl({"status"}).status == 0; }, 10s))
      throw std::runtime_error("systemd-resolved does not answer on the bus: " + log());
  } catch (...) {
    teardown();
    throw;
  }
}

SystemdResolved::~SystemdResolved() { teardown(); }

void SystemdResolved::teardown() noexcept {
  try {
    stopChild(resolved_);
    stopChild(bus_);
    // The daemons are stopped first, and the mounts go in the reverse of the order they were made.
    // -l detaches a mount even if something still uses it.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) run({"umount", "-l", *it});
    mounted_.clear();
  } catch (...) {
  }
}

// Runs in the client's namespace, but reaches the daemon through the bus socket in the file
// system, which is not tied to a network namespace.
CommandResult SystemdResolved::resolvectl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {"/usr/bin/resolvectl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(ns_.inClient(argv));
}

std::string SystemdResolved::log() const {
  std::ifstream in(dir_ + "/resolved.log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// ---------------------------------------------------------------------------------------------
// State

NetworkState captureNetworkState(const Namespaces& ns) {
  // Takes the state as the tools' own text, so two snapshots are equal only if routes, rules,
  // resolv.conf and tables match to the letter. A tool that fails throws here, so a failure is not
  // mistaken for an empty state.
  NetworkState state;
  state.route4 = runOrThrow({"ip", "-n", ns.client(), "route", "show"});
  state.route6 = runOrThrow({"ip", "-n", ns.client(), "-6", "route", "show"});
  state.rule4 = runOrThrow({"ip", "-n", ns.client(), "rule", "show"});
  state.rule6 = runOrThrow({"ip", "-n", ns.client(), "-6", "rule", "show"});
  state.resolvConf = testkit::readFile(ns.resolvConfPath());
  // This lists just the names of the tables. The bystander table is then listed in full, with -s
  // leaving out counter values, so that packets passing its rule do not look like a change.
  state.nftTables = runOrThrow(ns.inClient({"nft", "list", "tables"}));
  // A table that is gone reads as nft's error, which differs from the table.
  state.bystander =
      run(ns.inClient({"nft", "-s", "list", "table", "inet", kBystanderTable})).output;
  return state;
}

std::string describe(const NetworkState& s) {
  return "ip route:\n" + s.route4 + "ip -6 route:\n" + s.route6 + "ip rule:\n" + s.rule4 +
         "ip -6 rule:\n" + s.rule6 + "resolv.conf:\n" + s.resolvConf + "nft list tables:\n" +
         s.nftTables + "table inet " + kBystanderTable + ":\n" + s.bystander;
}

}  // namespace velmora::tuntest
