/*
 * Finds out whose program listens on the helper's control port, and speaks the helper's one-line
 * protocol over loopback TCP. inspectHelperPortOwner drives the check: the /proc owner check goes
 * first, and when that cannot tell for a non-root user, the kernel's socket tables are parsed and
 * an authenticated ping settles the verdict. It reads and sends the token only after the first
 * check has named the helper or the tables show a lone root-owned listener, so the order of its
 * steps matters. Every request opens and closes its own connection, and no state is kept between
 * calls.
 */
#include "core/vpn/desktop/linux_helper_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include <orvik/protocol.h>

#include "core/vpn/desktop/portable/auth_token.h"
#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/linux_port_owner.h"

namespace velmora::desktop {

namespace {

namespace proto = orvik::proto;

// Runs of blanks count as one separator, so the padding of the /proc tables yields no empty
// fields: "  0: 0100007F:1F90" gives "0:" and "0100007F:1F90". The views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parseNumber(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The whole text has to be used up: for "12x" from_chars stops at the x and the call fails, as
  // it does through ec for a value too large for T. `out` may already hold the 12 by then, so
  // callers use it only on true.
  return ec == std::errc() && end == text.data() + text.size();
}

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened reads as empty text, which the table parser takes as a table
  // without listeners rather than as a failure. A kernel without IPv6, which has no net/tcp6,
  // therefore still gets a verdict.
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// tun.status's on/off fields; anything else counts as not said.
std::optional<bool> onOffValue(std::string_view value) {
  if (value == proto::value::kOn) return true;
  if (value == proto::value::kOff) return false;
  return std::nullopt;
}

// An uplink device as tun.status names it: "-" is none, and so is a name longer than any
// interface's (SO_BINDTODEVICE would cut it to some other device's name).
std::string deviceValue(std::string_view value) {
  if (value == proto::value::kNoDevice || value.size() >= 16) return {};
  return std::string(value);
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // All steps of a request share one deadline, so a late step gets only the time that is left.
  // Less than a millisecond is cut to zero and counts as expired.
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(left.count()));
  } while (r < 0 && errno == EINTR);
  // A hang-up or error alone is not readiness: one of the requested events must be reported too.
  return r == 1 && (p.revents & events);
}

}  // namespace

std::optional<std::vector<ProcNetListener>> parseProcNetListenerOwners(std::string_view text,
                                                                       std::uint16_t port) {
  std::vector<ProcNetListener> out;
  bool header = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The first line holds the column titles, so it is dropped unread.
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields(line);
    if (f.empty()) continue;
    // The fields used are 1 (local address), 3 (state) and 7 (uid). A shorter line fails the whole
    // table whatever its port, because a listener lost in it would leave the verdict resting on an
    // incomplete list.
    if (f.size() < 10) return std::nullopt;
    const std::size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned localPort = 0;
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
    // is 8080.
    if (!parseNumber(f[1].substr(colon + 1), localPort, 16)) return std::nullopt;
    // 0A is the listening state. Accepted connections share the local port but say nothing new
    // about who holds it, so they are skipped.
    if (localPort != port || f[3] != "0A") continue;
    ProcNetListener listener;
    listener.localAddress = std::string(f[1].substr(0, colon));
    if (!parseNumber(f[7], listener.uid, 10)) return std::nullopt;
    out.push_back(std::move(listener));
  }
  return out;
}

DesktopTunPortOwner decideUnprivilegedOwner(const std::optional<std::vector<ProcNetListener>>& v4,
                                            const std::optional<std::vector<ProcNetListener>>& v6,
                                            bool answersPing) {
  if (!v4 || !v6) return DesktopTunPortOwner::unknown;
  std::vector<ProcNetListener> all = *v4;
  all.insert(all.end(), v6->begin(), v6->end());
  if (all.empty()) return DesktopTunPortOwner::unknown;
  for (const auto& l : all) {
    // Nobody but root owns the helper's socket.
    if (l.uid != 0) return DesktopTunPortOwner::other;
  }
  if (all.size() != 1 || v4->size() != 1 || (*v4)[0].localAddress != "0100007F") {
    return DesktopTunPortOwner::unknown;
  }
  // Root's helper socket, but our token is refused: a helper started for someone else.
  return answersPing ? DesktopTunPortOwner::helper : DesktopTunPortOwner::foreignHelper;
}

std::optional<std::string> helperRequest(std::uint16_t port, const std::string& token,
                                         const std::vector<std::string>& words,
                                         std::chrono::milliseconds limit) {
  // The helper closes on a request without a command; not worth a connection.
  if (words.empty()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  // The body runs once; the loop exists so that a break at this level reaches the close below.
  // Breaks inside the send and receive loops leave only those, so a check after each loop decides
  // whether to go on.
  do {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking, so connect usually reports EINPROGRESS. Becoming writable only
    // means that the attempt has ended; SO_ERROR then tells whether it succeeded.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS || !waitFor(fd, POLLOUT, deadline)) break;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) break;
    }
    const std::string request =
        proto::formatRequest({token, words.front(), {words.begin() + 1, words.end()}}) + '\n';
    std::size_t sent = 0;
    while (sent < request.size()) {
      if (!waitFor(fd, POLLOUT, deadline)) break;
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
      // end the process by default.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent < request.size()) break;
    std::string answer;
    // The size is tested before each read, so a peer that never sends a line end can overrun the
    // limit by less than one buffer.
    while (answer.find('\n') == std::string::npos && answer.size() < proto::kMaxLineBytes) {
      if (!waitFor(fd, POLLIN, deadline)) break;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t nl = answer.find('\n');
    // An answer cut off by the deadline or by a close has no line end and is dropped whole, never
    // passed on in part.
    if (nl == std::string::npos) break;
    std::string line = answer.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    result = std::move(line);
  } while (false);
  ::close(fd);
  return result;
}

bool helperAnswersPing(std::uint16_t port, const std::string& token,
                       std::chrono::milliseconds limit) {
  const auto answer = helperRequest(port, token, {proto::cmd::kPing}, limit);
  const auto reply = answer ? proto::parseReply(*answer) : std::nullopt;
  // "OK pong <version>": any version will do for telling whose port it is.
  return reply && reply->ok && reply->words.size() >= 2 && reply->words[0] == proto::word::kPong;
}

std::optional<HelperTunnelStatus> parseHelperTunnelStatus(std::string_view line) {
  const auto reply = proto::parseReply(line);
  if (!reply || !reply->ok) return std::nullopt;
  std::optional<HelperTunnelState> state;
  HelperTunnelStatus status;
  for (const auto& [key, value] : reply->fields) {
    if (key == proto::field::kState) {
      if (value == proto::value::kIdle) {
        state = HelperTunnelState::idle;
      } else if (value == proto::value::kOpen) {
        state = HelperTunnelState::open;
      } else if (value == proto::value::kBlocked) {
        state = HelperTunnelState::blocked;
      } else {
        // An unknown state voids the whole answer, whereas an unreadable value in the optional
        // fields below only leaves that field unset.
        return std::nullopt;
      }
    } else if (key == proto::field::kName) {
      status.name = value;
    } else if (key == proto::field::kFirewall) {
      status.firewall = onOffValue(value);
    } else if (key == proto::field::kDropped) {
      std::uint64_t dropped = 0;
      status.dropped = parseNumber(value, dropped, 10) ? std::optional(dropped) : std::nullopt;
    } else if (key == proto::field::kLan) {
      status.lan = onOffValue(value);
    } else if (key == proto::field::kRecovered) {
      status.recovered = value == proto::value::kYes;
    } else if (key == proto::field::kDns) {
      status.dns = value.empty() ? std::nullopt : std::optional(value);
    } else if (key == proto::field::kIpv6) {
      if (value == proto::value::kTunnel) {
        status.ipv6 = HelperIpv6Path::tunnel;
      } else if (value == proto::value::kBlocked) {
        status.ipv6 = HelperIpv6Path::blocked;
      } else {
        status.ipv6.reset();
      }
    } else if (key == proto::field::kUplink4) {
      status.uplink4 = deviceValue(value);
    } else if (key == proto::field::kUplink6) {
      status.uplink6 = deviceValue(value);
    }
  }
  // A reply can be OK and still lack a state; the default in `status` must not pass for a reported
  // one.
  if (!state) return std::nullopt;
  status.state = *state;
  return status;
}

std::optional<std::string> readAuthToken(const std::filesystem::path& workingDirectory) {
  const std::string path =
      _joinDesktopTunPath(workingDirectory.string(), DesktopTunPlatform::linux);
  // The error_code overload makes a missing or inaccessible path an ordinary "no token" instead of
  // an exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::string text = readWhole(path);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  text = text.substr(first, last - first + 1);
  if (!isAuthTokenSufficient(text)) return std::nullopt;
  return text;
}

DesktopTunPortOwner inspectHelperPortOwner(std::uint16_t port,
                                           const std::filesystem::path& helperFile,
                                           const std::filesystem::path& workingDirectory,
                                           const std::filesystem::path& procRoot) {
  const DesktopTunPortOwner owner = inspectLinuxPortOwner(port, helperFile, procRoot);
  if (owner == DesktopTunPortOwner::helper) {
    // Our helper program, but perhaps run for another user or profile with a token of its own:
    // it then closes every request of ours unanswered.
    const auto token = readAuthToken(workingDirectory);
    // Without a readable token there is nothing to ping with, so the first verdict stands.
    if (token && !helperAnswersPing(port, *token)) return DesktopTunPortOwner::foreignHelper;
    return owner;
  }
  // Root could already read every descriptor, so the socket tables would add nothing for it; a
  // definite verdict is final for any user.
  if (owner != DesktopTunPortOwner::unknown || ::geteuid() == 0) return owner;
  const auto v4 = parseProcNetListenerOwners(readWhole(procRoot / "net/tcp"), port);
  const auto v6 = parseProcNetListenerOwners(readWhole(procRoot / "net/tcp6"), port);
  // Decide first without the ping, so that the token goes only to a root-owned listener.
  const DesktopTunPortOwner without = decideUnprivilegedOwner(v4, v6, false);
  if (without == DesktopTunPortOwner::other) return without;
  // This gate protects the token: exactly one IPv4 listener, owned by root, and none on IPv6. With
  // a second socket it would be unclear which program receives the ping.
  if (!v4 || !v6 || v4->size() != 1 || !v6->empty() || (*v4)[0].uid != 0) {
    return DesktopTunPortOwner::unknown;
  }
  const auto token = readAuthToken(workingDirectory);
  if (!token) return DesktopTunPortOwner::unknown;
  return decideUnprivilegedOwner(v4, v6, helperAnswersPing(port, *token));
}

}  // namespace velmora::desktop
