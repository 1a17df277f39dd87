/*
 * Talks to a local tunnel helper in single text lines and finds the system's name servers.
 * requestTunnel() sends one request with the token over loopback TCP and parses one reply.
 * receiveTunDescriptor() connects to an abstract Unix socket, takes a descriptor from it and
 * leaves that connection open as the lifeline, which closeTunnel() later uses for the closing
 * exchange and then closes. The sockets are non-blocking, and the waits within one call share a
 * deadline computed at its start.
 */
#include "helper_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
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

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Never negative, because poll() takes a negative time-out as "wait for ever". The upper cap keeps
// the value within int.
int remainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remainingMs(until));
    // Errors and hang-ups also count as ready; the caller's next send, recv or SO_ERROR check
    // reveals them.
    if (r > 0) return true;
    if (r == 0) return false;
    // A signal only repeats the poll with the time still left, so interruptions do not extend the
    // deadline.
    if (errno != EINTR) return false;
  }
}

bool writeAll(int fd, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // would end the process. A short send just shortens data and goes round again.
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
    // Reading byte by byte leaves whatever follows the LF in the socket for a later reader.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) {
      if (c == '\n') break;
      line.push_back(c);
      // A CR counts towards max, since it is removed only after the loop.
      if (line.size() > max) return std::nullopt;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && waitFor(fd, POLLIN, until)) continue;
    // End of stream (n == 0) lands here too, so a last line without LF is dropped rather than
    // returned in part.
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string percentEncode(std::string_view text) { return proto::percentEncode(text); }

std::string percentDecode(std::string_view text) { return proto::percentDecodeLoose(text); }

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
    // The zone must go before the check, as inet_pton does not accept one: "fe80::1%eth0" becomes
    // "fe80::1".
    auto percent = value.find('%');
    if (percent != std::string::npos) value.resize(percent);
    in_addr a4{};
    in6_addr a6{};
    if (::inet_pton(AF_INET, value.c_str(), &a4) != 1 &&
        ::inet_pton(AF_INET6, value.c_str(), &a6) != 1) {
      continue;
    }
    // Duplicates are compared as text, so two spellings of one IPv6 address both stay. The linear
    // search keeps the file's order.
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
  }
  return out;
}

std::vector<std::string> systemNameServers(const std::string& resolvConf,
                                           const std::string& resolvedConf) {
  // A file that cannot be opened reads as empty text and so yields no servers.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto servers = nameServersIn(read(resolvConf));
  // The empty check matters because all_of is true for an empty list.
  const bool onlyStub =
      !servers.empty() &&
      std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s == "127.0.0.53"; });
  if (onlyStub && ::access(resolvedConf.c_str(), R_OK) == 0) {
    auto upstream = nameServersIn(read(resolvedConf));
    // If the second list is empty, the stub address is still returned below.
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
  // Trimming lets the file end in a newline; the size limit applies to what is left.
  std::string token = trim(s.str());
  if (token.empty() || token.size() > 1024) {
    error = "the helper's token is unusable";
    return {};
  }
  return token;
}

std::optional<HelperAnswer> requestTunnel(uint16_t port, const std::string& token,
                                          const TunOpenRequest& request, std::string& error,
                                          std::chrono::seconds limit) {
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
  // Writable only means that the connection attempt has ended; SO_ERROR tells whether it
  // succeeded.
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
  std::string exclude;
  // Joins with commas and no trailing one: {"a", "b"} gives "a,b", an empty list gives "".
  for (const auto& e : request.exclude) exclude += (exclude.empty() ? "" : ",") + e;
  namespace field = proto::field;
  const std::string line =
      proto::formatRequest(
          {token,
           proto::cmd::kTunOpen,
           {proto::argument(field::kMtu, std::to_string(request.mtu)),
            proto::argument(field::kIpv6, proto::onOff(request.ipv6)),
            proto::argument(field::kExclude, exclude),
            proto::argument(field::kKillSwitch, proto::onOff(request.killSwitch)),
            proto::argument(field::kStrictRoute, proto::onOff(request.strictRoute))}}) +
      "\n";
  std::optional<std::string> answer;
  // A failed send leaves answer empty, so it gives the same error as a missing reply.
  if (writeAll(fd, line, until)) answer = readLine(fd, until);
  ::close(fd);
  if (!answer) {
    error = "the tunnel helper gave no answer";
    return std::nullopt;
  }
  auto parsed = parseHelperAnswer(*answer);
  // A refusal that parses is returned with ok false and error untouched, so the caller must check
  // ok as well as the optional.
  if (!parsed) error = "the tunnel helper's answer is not understood";
  return parsed;
}

int receiveTunDescriptor(const std::string& name, int& lifeline, std::string& error,
                         std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  // Set first, so that no failure path leaves an old descriptor number with the caller.
  lifeline = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte is the leading zero that marks an abstract name; with a 108-byte sun_path, a
  // name may have 107 bytes.
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) {
    error = "the helper named an unusable socket";
    return -1;
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length must be exact, since in an abstract address trailing zero bytes would belong to the
  // name. For "ab" it is the offset of sun_path plus 3.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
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
    return -1;
  }
  const auto got = proto::handover::receiveWithDescriptor(fd, until);
  if (got.fd < 0 || !got.complete || got.line != proto::handover::kTunLine) {
    // A descriptor may have arrived with a wrong or incomplete line; it is ours by then and would
    // leak if not closed.
    if (got.fd >= 0) ::close(got.fd);
    ::close(fd);
    error = got.fd < 0 ? "the helper sent no tunnel descriptor"
                       : "the helper's socket said something else";
    return -1;
  }
  const int tun = got.fd;
  // The connection stays open on success only. The caller now owns both descriptors and ends the
  // lifeline through closeTunnel().
  lifeline = fd;
  return tun;
}

// Takes ownership of lifeline: any non-negative value is closed on return, whatever the result,
// and must not be used again. False therefore means unconfirmed, not still open.
bool closeTunnel(int lifeline, std::chrono::milliseconds limit) {
  if (lifeline < 0) return false;
  const auto until = Clock::now() + limit;
  bool confirmed = false;
  if (writeAll(lifeline, std::string(proto::handover::kCloseLine) + "\n", until)) {
    auto line = readLine(lifeline, until);
    confirmed = line && *line == proto::handover::kClosedLine;
  }
  ::close(lifeline);
  return confirmed;
}

}  // namespace velmora::core
