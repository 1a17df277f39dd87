#include "leak_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::tuntest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

const char* kindName(ProbeKind kind) {
  switch (kind) {
    case ProbeKind::Tcp:
      return "tcp";
    case ProbeKind::Udp:
      return "udp";
    case ProbeKind::Icmp:
      return "icmp";
    case ProbeKind::Dns:
      return "dns";
    case ProbeKind::Lookup:
      return "lookup";
  }
  return "?";
}

std::optional<ProbeKind> kindNamed(const std::string& name) {
  for (auto kind :
       {ProbeKind::Tcp, ProbeKind::Udp, ProbeKind::Icmp, ProbeKind::Dns, ProbeKind::Lookup}) {
    if (name == kindName(kind)) return kind;
  }
  return std::nullopt;
}

std::optional<ProbeOutcome> outcomeNamed(const std::string& name) {
  for (auto o : {ProbeOutcome::Answered, ProbeOutcome::Silent, ProbeOutcome::Refused,
                 ProbeOutcome::Failed}) {
    if (name == outcomeName(o)) return o;
  }
  return std::nullopt;
}

// "<kind>,<address>,<port>,<source port>,<device>"
std::string encode(const Probe& p) {
  return std::string(kindName(p.kind)) + "," + p.address + "," + std::to_string(p.port) + "," +
         std::to_string(p.sourcePort) + "," + p.device;
}

std::optional<Probe> decode(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) parts.push_back(part);
  if (!text.empty() && text.back() == ',') parts.emplace_back();
  if (parts.size() != 5) return std::nullopt;
  const auto kind = kindNamed(parts[0]);
  if (!kind) return std::nullopt;
  Probe p;
  p.kind = *kind;
  p.address = parts[1];
  p.port = static_cast<uint16_t>(std::stoul(parts[2]));
  p.sourcePort = static_cast<uint16_t>(std::stoul(parts[3]));
  p.device = parts[4];
  return p;
}

// setgroups, setgid, setuid: after this the process cannot become root again.
bool dropToNobody(std::string& why) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    why = std::string("cannot become nobody: ") + std::strerror(errno);
    return false;
  }
  if (::setuid(0) == 0 || ::geteuid() == 0) {
    why = "could become root again";
    return false;
  }
  std::printf("user %u %u\n", static_cast<unsigned>(::getuid()), static_cast<unsigned>(::getgid()));
  return true;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

std::optional<Address> addressOf(const std::string& text, uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.size = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.size = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return a;
}

std::string errorText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A socket of the probe's family, bound to its device (when it names one) and source port.
int openSocket(const Probe& p, int family, int type, int protocol, std::string& why) {
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    why = errorText("socket", errno);
    return -1;
  }
  if (!p.device.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, p.device.c_str(),
                                        static_cast<socklen_t>(p.device.size())) != 0) {
    why = errorText("bind to device", errno);
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  Address local;
  local.storage.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&local.storage)->sin_port = htons(p.sourcePort);
    local.size = sizeof(sockaddr_in);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_port = htons(p.sourcePort);
    local.size = sizeof(sockaddr_in6);
  }
  if (::bind(fd, local.get(), local.size) != 0) {
    why = errorText("bind", errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// A query for kProbeName, type A.
std::string dnsQuery(uint16_t id) {
  std::string q = {
      static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::istringstream labels(kProbeName);
  for (std::string label; std::getline(labels, label, '.');) {
    q += static_cast<char>(label.size());
    q += label;
  }
  q += std::string("\0\0\1\0\1", 5);
  return q;
}

struct Running {
  int fd = -1;
  short events = POLLIN;
  bool done = false;
  ProbeResult result;
};

void finish(Running& r, ProbeOutcome outcome, std::string detail) {
  r.done = true;
  r.result = {outcome, std::move(detail)};
  if (r.fd >= 0) ::close(r.fd);
  r.fd = -1;
}

// Starts a probe: it is either done at once (refused, failed) or waits on its socket.
Running start(const Probe& p) {
  Running r;
  const bool stream = p.kind == ProbeKind::Tcp;
  const uint16_t port = p.kind == ProbeKind::Icmp ? 0 : p.port;
  auto to = addressOf(p.address, port);
  if (!to) {
    finish(r, ProbeOutcome::Failed, "not an address: " + p.address);
    return r;
  }
  const bool v6 = to->family() == AF_INET6;
  int protocol = 0;
  if (p.kind == ProbeKind::Icmp) protocol = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  std::string why;
  r.fd = openSocket(p, to->family(), stream ? SOCK_STREAM : SOCK_DGRAM, protocol, why);
  if (r.fd < 0) {
    finish(r, ProbeOutcome::Failed, why);
    return r;
  }
  if (stream) {
    if (::connect(r.fd, to->get(), to->size) == 0) {
      finish(r, ProbeOutcome::Answered, "connected");
    } else if (errno == EINPROGRESS) {
      r.events = POLLOUT;
    } else {
      finish(r, ProbeOutcome::Refused, errorText("connect", errno));
    }
    return r;
  }
  std::string payload;
  if (p.kind == ProbeKind::Icmp) {
    // The kernel fills in the identifier (the bound port) and the checksum.
    icmphdr echo{};
    echo.type = v6 ? 128 : ICMP_ECHO;
    echo.un.echo.sequence = htons(1);
    payload.assign(reinterpret_cast<const char*>(&echo), sizeof echo);
    payload += "velmora-probe";
  } else if (p.kind == ProbeKind::Dns) {
    payload = dnsQuery(p.sourcePort);
  } else {
    payload = "velmora-probe";
  }
  // Connected, so that a refusal of the far end comes back as an error on this socket.
  if (::connect(r.fd, to->get(), to->size) != 0) {
    finish(r, ProbeOutcome::Refused, errorText("connect", errno));
  } else if (::send(r.fd, payload.data(), payload.size(), 0) < 0) {
    finish(r, ProbeOutcome::Refused, errorText("send", errno));
  }
  return r;
}

void settle(Running& r, ProbeKind kind, short revents) {
  if (kind == ProbeKind::Tcp) {
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == 0) return finish(r, ProbeOutcome::Answered, "connected");
    if (error == ECONNREFUSED) return finish(r, ProbeOutcome::Answered, "reset");
    return finish(r, ProbeOutcome::Refused, errorText("connect", error));
  }
  char buf[2048];
  const ssize_t n = ::recv(r.fd, buf, sizeof buf, 0);
  if (n >= 0) return finish(r, ProbeOutcome::Answered, std::to_string(n) + " bytes back");
  if (errno == EAGAIN && !(revents & POLLERR)) return;
  if (errno == ECONNREFUSED) return finish(r, ProbeOutcome::Answered, "port unreachable");
  finish(r, ProbeOutcome::Refused, errorText("recv", errno));
}

ProbeResult lookUp(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc == EAI_NONAME) return {ProbeOutcome::Answered, "no such name"};
  if (rc == EAI_AGAIN) return {ProbeOutcome::Silent, ::gai_strerror(rc)};
  if (rc != 0) return {ProbeOutcome::Refused, ::gai_strerror(rc)};
  std::string addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    ::inet_ntop(a->ai_family, raw, text, sizeof text);
    addresses += (addresses.empty() ? "" : ",") + std::string(text);
  }
  ::freeaddrinfo(found);
  return {ProbeOutcome::Answered, addresses};
}

std::string oneLine(std::string text) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

double toMs(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

const char* outcomeName(ProbeOutcome outcome) {
  switch (outcome) {
    case ProbeOutcome::Answered:
      return "answered";
    case ProbeOutcome::Silent:
      return "silent";
    case ProbeOutcome::Refused:
      return "refused";
    case ProbeOutcome::Failed:
      return "failed";
  }
  return "?";
}

int probeRole(int argc, char** argv) {
  std::string why;
  if (argc < 2 || !dropToNobody(why)) {
    std::printf("error %s\n", why.empty() ? "usage" : why.c_str());
    return 2;
  }
  const auto limit = std::chrono::milliseconds(std::stol(argv[1]));
  // A silent resolver gives up within the limit too.
  ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  std::vector<Probe> probes;
  for (int i = 2; i < argc; ++i) {
    const auto p = decode(argv[i]);
    if (!p) {
      std::printf("error bad probe %s\n", argv[i]);
      return 2;
    }
    probes.push_back(*p);
  }
  std::vector<Running> running(probes.size());
  std::vector<std::thread> lookups;
  for (size_t i = 0; i < probes.size(); ++i) {
    if (probes[i].kind == ProbeKind::Lookup) {
      running[i].done = true;
      lookups.emplace_back([&, i] { running[i].result = lookUp(probes[i].address); });
    } else {
      running[i] = start(probes[i]);
    }
  }
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    for (size_t i = 0; i < running.size(); ++i) {
      if (running[i].done) continue;
      waiting.push_back({running[i].fd, running[i].events, 0});
      which.push_back(i);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (waiting.empty() || left.count() <= 0) break;
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) continue;
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents != 0)
        settle(running[which[k]], probes[which[k]].kind, waiting[k].revents);
    }
  }
  for (auto& t : lookups) t.join();
  for (size_t i = 0; i < running.size(); ++i) {
    if (!running[i].done) finish(running[i], ProbeOutcome::Silent, "no answer");
    std::printf("probe %zu %s %s\n", i, outcomeName(running[i].result.outcome),
                oneLine(running[i].result.detail).c_str());
  }
  std::fflush(stdout);
  return 0;
}

int streamRole(int argc, char** argv) {
  std::string why;
  if (argc != 7 || !dropToNobody(why)) {
    std::printf("error %s\n", why.empty() ? "usage" : why.c_str());
    return 2;
  }
  const long intervalUs = std::stol(argv[1]);
  const std::string address = argv[2];
  const auto port = static_cast<uint16_t>(std::stoul(argv[3]));
  Probe normal{ProbeKind::Udp, address, port, static_cast<uint16_t>(std::stoul(argv[4])), ""};
  Probe bound = normal;
  bound.sourcePort = static_cast<uint16_t>(std::stoul(argv[5]));
  bound.device = argv[6];
  auto to = addressOf(address, port);
  if (!to) {
    std::printf("error not an address\n");
    return 2;
  }
  int fds[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = openSocket(i == 0 ? normal : bound, to->family(), SOCK_DGRAM, 0, why);
    if (fds[i] < 0) {
      std::printf("error %s\n", why.c_str());
      return 2;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  unsigned long long ticks = 0, sent = 0, refused = 0;
  Clock::duration longestGap{};
  const auto first = Clock::now();
  auto previous = first;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    const std::string payload = "velmora-stream " + std::to_string(ticks);
    for (int fd : fds) {
      if (::sendto(fd, payload.data(), payload.size(), MSG_DONTWAIT, to->get(), to->size) >= 0) {
        ++sent;
      } else {
        ++refused;
      }
    }
    const auto now = Clock::now();
    if (ticks > 0) longestGap = std::max(longestGap, now - previous);
    previous = now;
    ++ticks;
    // Standard input ending is the signal to stop.
    if (ticks % 32 == 0) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
    }
    next.tv_nsec += intervalUs * 1000;
    while (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  std::printf("stream %llu %llu %llu %.6f %.3f\n", ticks, sent, refused,
              std::chrono::duration<double>(previous - first).count(), toMs(longestGap));
  std::fflush(stdout);
  return 0;
}

std::vector<ProbeResult> sendProbes(const Namespaces& ns, const std::vector<Probe>& probes,
                                    std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {selfExe(), "--tun-probe", std::to_string(limit.count())};
  for (const auto& p : probes) argv.push_back(encode(p));
  const CommandResult r = run(ns.inClient(argv));
  std::vector<ProbeResult> results(probes.size());
  std::vector<bool> seen(probes.size());
  bool asNobody = false;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "user") {
      unsigned uid = 0, gid = 0;
      words >> uid >> gid;
      asNobody = uid == kNobody && gid == kNobody;
    } else if (tag == "probe") {
      size_t index = 0;
      std::string outcome, detail;
      words >> index >> outcome;
      std::getline(words >> std::ws, detail);
      const auto parsed = outcomeNamed(outcome);
      if (index < results.size() && parsed) {
        results[index] = {*parsed, detail};
        seen[index] = true;
      }
    }
  }
  if (r.status != 0 || !asNobody) throw std::runtime_error("probes did not run: " + r.output);
  for (size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) throw std::runtime_error("no result for probe " + encode(probes[i]));
  }
  return results;
}

DatagramStream::DatagramStream(const Namespaces& ns, const std::string& address, uint16_t port,
                               uint16_t sourcePort, uint16_t boundSourcePort,
                               const std::string& device, std::chrono::microseconds interval) {
  const PipedChild child = spawnPiped(ns.inClient(
      {selfExe(), "--tun-probe-stream", std::to_string(interval.count()), address,
       std::to_string(port), std::to_string(sourcePort), std::to_string(boundSourcePort), device}));
  pid_ = child.pid;
  in_ = child.in;
  out_ = child.out;
  // Sending once the child says so: the transition must not begin before the stream does.
  std::string said;
  const auto deadline = Clock::now() + 10s;
  while (said.find("ready\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out_, POLLIN, 0};
    char buf[256];
    ssize_t n = 0;
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
        (n = ::read(out_, buf, sizeof buf)) <= 0) {
      // The destructor does not run for a constructor that throws.
      ::close(in_);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ::close(out_);
      throw std::runtime_error("the datagram stream did not start: " + said);
    }
    said.append(buf, static_cast<size_t>(n));
  }
}

DatagramStream::~DatagramStream() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

DatagramStream::Totals DatagramStream::stop() {
  ::close(in_);
  in_ = -1;
  std::string said;
  char buf[1024];
  for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  Totals t;
  const size_t at = said.find("stream ");
  if (at == std::string::npos ||
      std::sscanf(said.c_str() + at, "stream %llu %llu %llu %lf %lf", &t.ticks, &t.sent, &t.refused,
                  &t.seconds, &t.longestGapMs) != 5) {
    throw std::runtime_error("the datagram stream said: " + said);
  }
  return t;
}

}  // namespace velmora::tuntest

namespace velmora::tuntest {

int floodRole(int argc, char** argv) {
  std::string why;
  if (argc != 3 || !dropToNobody(why)) {
    std::printf("error %s\n", why.empty() ? "usage" : why.c_str());
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::stoul(argv[1]));
  const auto count = static_cast<size_t>(std::stoul(argv[2]));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fds(count, -1);
  unsigned long long opened = 0;
  bool announced = false;
  for (;;) {
    // Every slot holds a connection attempt; one the far end closed is opened again at once.
    for (int& fd : fds) {
      if (fd >= 0) continue;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++opened;
    }
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
    std::vector<pollfd> watch;
    watch.push_back({0, POLLIN, 0});
    for (int fd : fds) watch.push_back({fd, POLLIN, 0});
    if (::poll(watch.data(), watch.size(), 50) < 0 && errno != EINTR) break;
    if (watch[0].revents != 0) break;  // standard input ended: stop
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((watch[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[256];
      // Data or an end both mean the helper is done with it: take another slot.
      if (::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
      ::close(fds[i]);
      fds[i] = -1;
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::printf("opened %llu\n", opened);
  return 0;
}

}  // namespace velmora::tuntest
