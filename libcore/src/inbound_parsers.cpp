/*
 * Parses the first bytes a SOCKS5 or HTTP proxy client sends. The parsers keep no state: the
 * caller passes the buffer from its start each time, gets Incomplete while a stream message is
 * short, and on Done learns from consumed how many bytes it took. Destinations go through
 * parseSocksAddress() or parseAuthority() into a Target. An HTTP request other than CONNECT is
 * also rewritten into a head for the origin server.
 */
#include "inbound_parsers.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace velmora::core {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "host:port", "[v6]:port" or (when defaultPort) "host"; false when malformed.
bool parseAuthority(std::string_view auth, int defaultPort, Target& out) {
  std::string_view host;
  std::string_view portText;
  bool hasPort = false;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets are dropped: "[v6]:80" gives host "v6" and port text "80".
    host = auth.substr(1, close - 1);
    auto rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      hasPort = true;
    }
    asio::error_code ec;
    // Only checks the literal; the parsed address is discarded and Target is made from the text.
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return false;
  } else {
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      if (auth.find(':') != colon) return false;  // bare IPv6 needs brackets
      host = auth.substr(0, colon);
      portText = auth.substr(colon + 1);
      hasPort = true;
    } else {
      host = auth;
    }
    if (!validHostName(host)) return false;
    for (char c : host) {
      if (c == '[' || c == ']' || c == '?' || c == '#') return false;
    }
  }
  // A default of -1 fails the range check below, which makes the port mandatory.
  long port = defaultPort;
  if (hasPort) {
    // Five digits reach at most 99999, so the sum cannot overflow before the range check. "host:"
    // is refused even when there is a default port.
    if (portText.empty() || portText.size() > 5) return false;
    port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
    }
  }
  if (port < 1 || port > 65535) return false;
  out = Target::make(host, static_cast<uint16_t>(port));
  return true;
}

}  // namespace

SocksGreeting parseSocksGreeting(std::span<const uint8_t> data) {
  SocksGreeting g;
  if (data.size() < 2) return g;
  if (data[0] != 5) {
    g.status = ParseStatus::Invalid;
    return g;
  }
  size_t n = data[1];
  // The second byte counts the methods that follow: 05 02 00 02 is complete at 4 bytes and offers
  // method 0. A count of 0 is also Done, with noAuthOffered false.
  if (data.size() < 2 + n) return g;
  g.noAuthOffered = std::find(data.begin() + 2, data.begin() + 2 + n, 0) != data.begin() + 2 + n;
  g.consumed = 2 + n;
  g.status = ParseStatus::Done;
  return g;
}

SocksRequest parseSocksRequest(std::span<const uint8_t> data) {
  SocksRequest r;
  if (data.size() < 4) return r;
  if (data[0] != 5) {
    r.status = ParseStatus::Invalid;
    r.replyCode = SocksReply::GeneralFailure;
    return r;
  }
  // The span starts at the address type, the fourth byte. Zero asks for more data and a negative
  // result is an error; an IPv4 address takes 1 + 4 + 2 = 7 bytes, making the request 10 long.
  long used = parseSocksAddress(data.subspan(3), r.target);
  if (used == 0) return r;
  if (used < 0) {
    r.status = ParseStatus::Invalid;
    r.replyCode = SocksReply::AddressTypeNotSupported;
    return r;
  }
  // Copied unchecked, so the caller must compare it with the SocksCommand values it supports.
  r.command = data[1];
  r.consumed = 3 + static_cast<size_t>(used);
  r.status = ParseStatus::Done;
  return r;
}

SocksUdpHeader parseSocksUdpHeader(std::span<const uint8_t> data) {
  SocksUdpHeader h;
  if (data.size() < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0) return h;  // no fragments
  long used = parseSocksAddress(data.subspan(3), h.target);
  // A datagram gets no later bytes, so a header that is too short is Invalid here, not Incomplete.
  if (used <= 0) return h;
  h.headerSize = 3 + static_cast<size_t>(used);
  h.status = ParseStatus::Done;
  return h;
}

std::array<uint8_t, 10> socksReply(SocksReply code, const asio::ip::address_v4& bound,
                                   uint16_t port) {
  auto b = bound.to_bytes();
  return {5,
          static_cast<uint8_t>(code),
          0,
          1,
          b[0],
          b[1],
          b[2],
          b[3],
          static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port & 0xFF)};
}

HttpRequest parseHttpRequest(std::span<const uint8_t> data) {
  HttpRequest r;
  std::string_view text(reinterpret_cast<const char*>(data.data()),
                        std::min(data.size(), kMaxHttpHead));
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // The blank line must end within the first kMaxHttpHead bytes; once that many have arrived
    // without it, waiting longer cannot help.
    if (data.size() >= kMaxHttpHead) {
      r.status = ParseStatus::Invalid;
      r.errorStatus = 431;
    }
    return r;
  }
  // From here on each early return is a rejection, answered with the default 400, until a branch
  // sets Done.
  r.status = ParseStatus::Invalid;
  // Keeps the CRLF of the last line but not the blank line, so the searches for "\r\n" below
  // always find one.
  std::string_view head = text.substr(0, end + 2);
  r.consumed = end + 4;
  for (char c : head) {
    if (c == '\0') return r;
  }

  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  std::string_view rest = head.substr(lineEnd + 2);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return r;
  auto sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, which leaves no doubt where the target ends.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return r;
  std::string_view method = line.substr(0, sp1);
  std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(method.begin(), method.end(), isTokenChar)) return r;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return r;
  for (char c : line) {
    if (c == '\r' || c == '\n' || c == '\t') return r;
  }

  // Header lines: each "name: value", no folding and no bare CR or LF.
  std::string kept;
  bool hasHeaderError = false;
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        h.find_first_of("\r\n") != std::string_view::npos) {
      hasHeaderError = true;
      break;
    }
    std::string_view name = h.substr(0, colon);
    // This also refuses folded lines and a space before the colon, since a space is not a token
    // character.
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
      hasHeaderError = true;
      break;
    }
    // These concern the client's link to the proxy or are written anew below; Host is rebuilt from
    // the target, so it cannot disagree with the server being contacted.
    if (iequals(name, "proxy-connection") || iequals(name, "proxy-authorization") ||
        iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "host")) {
      continue;
    }
    kept.append(h);
    kept.append("\r\n");
  }
  if (hasHeaderError) return r;

  if (method == "CONNECT") {
    // CONNECT has no default port, and forwardHead stays empty for it.
    if (!parseAuthority(uri, -1, r.target)) return r;
    r.isConnect = true;
    r.status = ParseStatus::Done;
    return r;
  }

  constexpr std::string_view scheme = "http://";
  if (uri.size() <= scheme.size() || !iequals(uri.substr(0, scheme.size()), scheme)) return r;
  std::string_view afterScheme = uri.substr(scheme.size());
  auto pathStart = afterScheme.find_first_of("/?#");
  std::string_view authority = afterScheme.substr(0, pathStart);
  std::string path = pathStart == std::string_view::npos
                         ? std::string("/")
                         : std::string(afterScheme.substr(pathStart));
  // A query may follow the host directly: "h?q=1#x" gives "?q=1#x", then "/?q=1#x", and without
  // the fragment "/?q=1".
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (authority.find('@') != std::string_view::npos) return r;
  if (!parseAuthority(authority, 80, r.target)) return r;

  r.forwardHead.reserve(head.size() + 64);
  r.forwardHead.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  // The authority is copied as the client wrote it, so an explicit port is kept and the default 80
  // is not added.
  r.forwardHead.append("Host: ").append(authority).append("\r\n");
  r.forwardHead.append(kept);
  r.forwardHead.append("Connection: close\r\n\r\n");
  r.status = ParseStatus::Done;
  return r;
}

}  // namespace velmora::core
