/*
 * Obtains a TUN device from a helper process on the same machine and later gives the session up
 * again. tunOpenRequest and tunOpenLine turn nodes and options into one text line, requestTunnel
 * exchanges that line for a one-line answer over loopback TCP, and receiveTunDescriptor collects
 * the descriptors from an abstract Unix socket. That second connection stays open as the lifeline
 * which closeTunnel finally uses up, and the extra descriptor can feed a ProtectChannel. The
 * socket exchanges here poll non-blocking descriptors against a single deadline, so several small
 * steps cannot add up to more than the caller's limit.
 */
#include "helper_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <orvik/handover.h>

namespace velmora::core {
namespace {

namespace proto = orvik::proto;

using Clock = std::chrono::steady_clock;

// The casts matter: std::isspace is undefined for a negative char, which a byte above 0x7F can be
// where char is signed.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Converts a deadline into poll's time-out. A deadline already passed gives 0, which makes poll
// check once without waiting, and never a negative number, which would make it wait for ever. The
// cap of 1 << 30 keeps a far deadline within int.
int remainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remainingMs(until));
    // True also covers an error or a hang-up, which poll reports without being asked. It therefore
    // means "try the call again", and that next call brings the real error to light.
    if (r > 0) return true;
    if (r == 0) return false;
    // A signal only interrupts the wait. The next round computes the remaining time afresh, so
    // repeated signals do not stretch the deadline.
    if (errno != EINTR) return false;
  }
}

// Sends all of data, going on after partial writes. On false an unknown part may already have gone
// out, so the connection cannot be reused for another message.
bool writeAll(int fd, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLOUT, until)) continue;
    return false;
  }
  return true;
}

// One line (without its LF and a CR before it); nullopt on end, error or time-out.
std::optional<std::string> readLine(int fd, Clock::time_point until,
                                    size_t max = proto::kMaxLineBytes) {
  std::string line;
  for (;;) {
    char c = 0;
    // Reading one byte at a time leaves everything after the LF in the socket. closeTunnel depends
    // on this, since it may read several lines in a row with separate calls and no shared buffer.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) {
      if (c == '\n') break;
      line.push_back(c);
      // Bounds the memory a peer can make us use by never sending an LF.
      if (line.size() > max) return std::nullopt;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLIN, until)) continue;
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string percentEncode(std::string_view text) { return proto::percentEncode(text); }

std::string percentDecode(std::string_view text) { return proto::percentDecodeLoose(text); }

// An error answer is still a parsed answer, with ok false and code and text filled; nullopt is
// kept for a line that fits neither form.
std::optional<HelperAnswer> parseHelperAnswer(std::string_view line) {
  auto reply = proto::parseReply(line);
  if (!reply) return std::nullopt;
  HelperAnswer a;
  a.ok = reply->ok;
  // Later fields of the same name win, as the core has always read them.
  for (auto& [key, value] : reply->fields) a.fields[key] = std::move(value);
  a.code = std::move(reply->code);
  a.text = std::move(reply->text);
  return a;
}

std::vector<std::string> nameServersIn(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    // inet_pton refuses a zone suffix, so it goes first: "fe80::1%eth0" is checked, compared and
    // stored as "fe80::1".
    auto percent = value.find('%');
    if (percent != std::string::npos) value.resize(percent);
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, value.c_str(), &a4) != 1 &&
        ::inet_pton(AF_INET6, value.c_str(), &a6) != 1) {
      continue;
    }
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
  }
  return out;
}

std::vector<std::string> systemNameServers(const std::string& resolvConf,
                                           const std::string& resolvedConf) {
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto servers = nameServersIn(read(resolvConf));
  // all_of is true for an empty list, hence the separate check: a file without servers must not
  // count as naming only the stub.
  const bool onlyStub =
      !servers.empty() &&
      std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s == "127.0.0.53"; });
  if (onlyStub && ::access(resolvedConf.c_str(), R_OK) == 0) {
    auto upstream = nameServersIn(read(resolvedConf));
    // When the second file lists nothing usable, the stub address is still returned, as it is
    // better than no server.
    if (!upstream.empty()) return upstream;
  }
  return servers;
}

std::string readHelperToken(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = "no working folder for the helper's token";
    return {};
  }
  std::ifstream in(dir + "/tunnel-auth-token", std::ios::binary);
  if (!in) {
    error = "the helper's token cannot be read";
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  std::string token = trim(s.str());
  // The limit applies after trimming, so a trailing newline in the file does not count towards the
  // 1024 bytes.
  if (token.empty() || token.size() > 1024) {
    error = "the helper's token is unusable";
    return {};
  }
  return token;
}

// Takes one address per entry in each round. With entries {A1, A2} and {B1} and a cap of 2, round
// 0 puts A1 and B1 into out, round 1 puts A2 into dropped, and round 2 finds no entry long enough
// and ends the loop; leftOut is 1.
std::vector<asio::ip::tcp::endpoint> serviceAddresses(
    const std::vector<std::vector<asio::ip::tcp::endpoint>>& perEntry, size_t cap,
    size_t& leftOut) {
  std::vector<asio::ip::tcp::endpoint> out, dropped;
  for (size_t round = 0;; ++round) {
    bool more = false;
    for (const auto& endpoints : perEntry) {
      if (round >= endpoints.size()) continue;
      more = true;
      const auto& e = endpoints[round];
      auto& into = out.size() < cap ? out : dropped;
      // Both lists are searched, so an address repeated after the cap was reached is counted once
      // in leftOut, and one already chosen is not counted at all.
      if (std::find(out.begin(), out.end(), e) == out.end() &&
          std::find(dropped.begin(), dropped.end(), e) == dropped.end()) {
        into.push_back(e);
      }
    }
    if (!more) break;
  }
  leftOut = dropped.size();
  return out;
}

TunOpenRequest tunOpenRequest(const std::vector<NodeConfig>& nodes,
                              const std::vector<asio::ip::tcp::endpoint>& service,
                              const CoreOptions& options) {
  TunOpenRequest r;
  r.mtu = options.mtu;
  r.ipv6 = options.ipv6Mode != IpMode::Ipv4Only;
  r.killSwitch = options.killSwitch;
  r.strictRoute = options.strictRoute;
  r.lan = options.allowLocalNetwork;
  auto add = [](std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  };
  auto endpoint = [](const char* transport, const asio::ip::address& a, uint16_t port) {
    const std::string address = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return std::string(transport) + ":" + address + ":" + std::to_string(port);
  };
  for (const auto& node : nodes) {
    asio::error_code ec;
    const auto address = asio::ip::make_address(node.server, ec);
    // Skipping a server that is still a name keeps resolution out of this function; such a node
    // gets neither a route exclusion nor a firewall entry.
    if (ec) continue;
    add(r.exclude, address.to_string());
    add(r.nodes, endpoint(proto::value::kTcp, address, node.port));
    if (node.protocol == Protocol::Shadowsocks) {
      add(r.nodes, endpoint(proto::value::kUdp, address, node.port));
    }
  }
  for (const auto& e : service) add(r.service, endpoint(proto::value::kTcp, e.address(), e.port()));
  return r;
}

std::string tunOpenLine(const std::string& token, const TunOpenRequest& request,
                        std::string& error) {
  auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& e : list) out += (out.empty() ? "" : ",") + e;
    return out;
  };
  namespace field = proto::field;
  std::string line = proto::formatRequest(
      {token,
       proto::cmd::kTunOpen,
       {proto::argument(field::kMtu, std::to_string(request.mtu)),
        proto::argument(field::kIpv6, proto::onOff(request.ipv6)),
        proto::argument(field::kExclude, joined(request.exclude)),
        proto::argument(field::kKillSwitch, proto::onOff(request.killSwitch)),
        proto::argument(field::kStrictRoute, proto::onOff(request.strictRoute)),
        proto::argument(field::kNodes, joined(request.nodes)),
        proto::argument(field::kService, joined(request.service)),
        proto::argument(field::kLan, proto::onOff(request.lan))}});
  // Checked on the finished line, because encoding can make values longer than the lists they came
  // from.
  if (line.size() > proto::kMaxLineBytes) {
    error = "too many node and service addresses for the helper (" +
            std::to_string(request.nodes.size()) + " node and " +
            std::to_string(request.service.size()) + " service endpoints)";
    return {};
  }
  return line;
}

std::optional<HelperAnswer> requestTunnel(uint16_t port, const std::string& token,
                                          const TunOpenRequest& request, std::string& error,
                                          std::chrono::seconds limit) {
  const std::string line = tunOpenLine(token, request, error);
  // An empty line is tunOpenLine's failure sign, and error is already set by then.
  if (line.empty()) return std::nullopt;
  // This one deadline covers connecting, sending and waiting for the answer.
  const auto until = Clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  // A non-blocking connect usually reports EINPROGRESS. The socket turns writable when the attempt
  // ends, whether it succeeded or failed, so SO_ERROR has to tell which.
  if (!connected && errno == EINPROGRESS && waitFor(fd, POLLOUT, until)) {
    int e = 0;
    socklen_t size = sizeof e;
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &size) == 0 && e == 0;
  }
  if (!connected) {
    ::close(fd);
    error = "the tunnel helper is not reachable on port " + std::to_string(port);
    return std::nullopt;
  }
  std::optional<std::string> answer;
  if (writeAll(fd, line + "\n", until)) answer = readLine(fd, until);
  ::close(fd);
  if (!answer) {
    error = "the tunnel helper gave no answer";
    return std::nullopt;
  }
  auto parsed = parseHelperAnswer(*answer);
  // Only an unreadable answer sets error here. A refusal by the helper comes back as a value with
  // ok false, so callers must check ok as well.
  if (!parsed) error = "the tunnel helper's answer is not understood";
  return parsed;
}

std::optional<TunHandover> receiveTunDescriptor(const std::string& name, std::string& error,
                                                std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name starts at the second byte of sun_path, so it must be at least one byte shorter than
  // the array: 107 bytes at most for Linux's 108.
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) {
    error = "the helper named an unusable socket";
    return std::nullopt;
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name begins with a zero byte, left by the initialisation of addr, and has no
  // terminator. Its length comes from this size alone; passing sizeof addr would make the trailing
  // zeros part of the name and address a different socket.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  bool connected = false;
  while (!connected) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
      int e = 0;
      socklen_t len = sizeof e;
      connected = waitFor(fd, POLLOUT, until) &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e == 0;
      if (!connected) break;
    } else {
      break;
    }
  }
  if (!connected) {
    ::close(fd);
    error = "cannot connect to the helper's socket";
    return std::nullopt;
  }
  const auto got = proto::handover::receiveWithDescriptor(fd, until);
  if (got.fd < 0 || !got.complete || got.line != proto::handover::kTunLine) {
    // Descriptors may have arrived although the message is rejected. They already belong to this
    // process, so they would leak if not closed here.
    if (got.fd >= 0) ::close(got.fd);
    if (got.extraFd >= 0) ::close(got.extraFd);
    ::close(fd);
    error = got.fd < 0 ? "the helper sent no tunnel descriptor"
                       : "the helper's socket said something else";
    return std::nullopt;
  }
  // fd is deliberately left open: it becomes the lifeline, and ownership of all the descriptors
  // passes to the caller.
  return TunHandover{got.fd, fd, got.extraFd};
}

ProtectChannel::ProtectChannel(int fd, std::function<void(const std::string&)> failed,
                               std::chrono::milliseconds limit)
    : fd_(fd), failed_(std::move(failed)), limit_(limit) {
  // Our end only: a helper that stops reading makes a request fail, never wait.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

ProtectChannel::~ProtectChannel() { close(); }

// Resetting fd_ makes a second call harmless, so the destructor may follow an explicit close()
// without closing a number the system has since reused.
void ProtectChannel::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ProtectChannel::protect(int socketFd) {
  if (fd_ < 0) {
    if (failed_) failed_("the tunnel helper's protect channel is closed");
    return false;
  }
  if (proto::handover::protectSocket(fd_, socketFd, limit_)) return true;
  if (failed_) failed_("the tunnel helper did not protect a direct socket");
  return false;
}

namespace {

// What the kernel takes as an interface name, or "-".
bool isDeviceWord(std::string_view word) {
  if (word == proto::value::kNoDevice) return true;
  // IF_NAMESIZE includes the terminating zero, so with Linux's 16 a name has at most 15
  // characters.
  if (word.empty() || word.size() >= IF_NAMESIZE || word == "." || word == "..") return false;
  return std::none_of(word.begin(), word.end(), [](char c) {
    return c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

}  // namespace

std::optional<UplinkChange> parseUplinkLine(std::string_view line) {
  const std::string_view word = proto::handover::kUplinkWord;
  // The length test comes before the indexing, so a line that is just the word is refused without
  // reading past its end.
  if (line.substr(0, word.size()) != word || line.size() <= word.size() ||
      line[word.size()] != ' ') {
    return std::nullopt;
  }
  line.remove_prefix(word.size() + 1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto device4 = line.substr(0, space), device6 = line.substr(space + 1);
  // A third word is caught here too: everything after the first space goes into device6, and a
  // name holding a space is refused. "uplink wlan0 -" passes with "wlan0" and "-".
  if (!isDeviceWord(device4) || !isDeviceWord(device6)) return std::nullopt;
  return UplinkChange{std::string(device4), std::string(device6)};
}

// Takes ownership of lifeline: whether or not the helper confirms, the descriptor is closed on
// return. Uplink lines that are skipped share the same deadline, so a stream of them cannot
// prolong the wait.
bool closeTunnel(int lifeline, std::chrono::milliseconds limit) {
  if (lifeline < 0) return false;
  const auto until = Clock::now() + limit;
  bool confirmed = false;
  if (writeAll(lifeline, std::string(proto::handover::kCloseLine) + "\n", until)) {
    auto line = readLine(lifeline, until);
    // A move of the uplink announced just before is no answer.
    while (line && parseUplinkLine(*line)) line = readLine(lifeline, until);
    confirmed = line && *line == proto::handover::kClosedLine;
  }
  ::close(lifeline);
  return confirmed;
}

}  // namespace velmora::core
