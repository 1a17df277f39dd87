// What a local client sends to the mixed port: SOCKS5 greeting and request, HTTP proxy heads.
#include <gtest/gtest.h>

#include <string>

#include "inbound_parsers.hpp"

namespace velmora::core {
namespace {

// Feeds raw client bytes to the three inbound parsers and checks the status first, then the fields
// that matter for it. Done comes with the parsed values and the number of bytes consumed,
// Incomplete means the input is a valid start that needs more bytes, and Invalid comes with the
// reply code or HTTP status for the client where the protocol part has one. The tables hold whole
// inputs, so no state passes from one case to the next. The view made here does not own its bytes:
// the string must outlive the parser call, as the table rows do.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A greeting is a version, a method count and that many methods, so its length is 2 plus the
// count. For 05 02 02 00 that is 4, and the "extra" behind it stays unconsumed for the next step.
// With 05 02 00 one of two methods is still to come, so it is Incomplete.
TEST(SocksParser, Greeting) {
  struct Case {
    std::string input;
    ParseStatus status;
    bool noAuth;
    size_t consumed;
  };
  // Lengths are given because the inputs contain zero bytes, which would end a plain C string. The
  // literal is split before "extra" because "e" is a hex digit and would be read as part of the
  // \x00 escape.
  const Case cases[] = {
      {std::string("\x05", 1), ParseStatus::Incomplete, false, 0},
      {std::string("\x05\x02\x00", 3), ParseStatus::Incomplete, false, 0},
      {std::string("\x05\x01\x00", 3), ParseStatus::Done, true, 3},
      {std::string("\x05\x02\x02\x00"
                   "extra",
                   9),
       ParseStatus::Done, true, 4},
      {std::string("\x05\x01\x02", 3), ParseStatus::Done, false, 3},
      {std::string("\x05\x00", 2), ParseStatus::Done, false, 2},
      {std::string("\x04\x01\x00", 3), ParseStatus::Invalid, false, 0},
  };
  for (const auto& c : cases) {
    auto g = parseSocksGreeting(bytes(c.input));
    EXPECT_EQ(g.status, c.status) << c.input.size();
    // The other fields are compared only for a finished greeting; the values in the remaining rows
    // are fillers.
    if (c.status == ParseStatus::Done) {
      EXPECT_EQ(g.noAuthOffered, c.noAuth);
      EXPECT_EQ(g.consumed, c.consumed);
    }
  }
}

TEST(SocksParser, Request) {
  struct Case {
    std::string input;
    ParseStatus status;
    std::string host;
    uint16_t port;
    SocksReply replyCode;
  };
  using enum SocksReply;
  // The port is the last two bytes, high byte first: 1f 90 is 31 * 256 + 144 = 8080. A name is
  // preceded by its length, so 09 followed by only "node" is Incomplete, while a length of 0 is
  // Invalid at once.
  const Case cases[] = {
      {std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10), ParseStatus::Done, "127.0.0.1",
       8080, Succeeded},
      {std::string("\x05\x01\x00\x03\x09node.test\x01\xbb", 16), ParseStatus::Done, "node.test",
       443, Succeeded},
      // A name that is an address literal is treated as the address.
      {std::string("\x05\x01\x00\x03\x07"
                   "1.2.3.4\x00\x50",
                   14),
       ParseStatus::Done, "1.2.3.4", 80, Succeeded},
      {std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x35", 3),
       ParseStatus::Done, "::1", 53, Succeeded},
      {std::string("\x05\x01\x00\x01\x7f\x00", 6), ParseStatus::Incomplete, "", 0, Succeeded},
      {std::string("\x05\x01\x00\x03\x09node", 9), ParseStatus::Incomplete, "", 0, Succeeded},
      {std::string("\x05\x01\x00\x03\x00\x00\x50", 7), ParseStatus::Invalid, "", 0,
       AddressTypeNotSupported},
      {std::string("\x05\x01\x00\x03\x03"
                   "a b\x00\x50",
                   10),
       ParseStatus::Invalid, "", 0, AddressTypeNotSupported},
      // Brackets must hold an IPv6 literal; "[]" once became an empty host.
      {std::string("\x05\x01\x00\x03\x02[]\xf6\xff", 9), ParseStatus::Invalid, "", 0,
       AddressTypeNotSupported},
      {std::string("\x05\x01\x00\x03\x05[::1]\x00\x35", 12), ParseStatus::Done, "::1", 53,
       Succeeded},
      {std::string("\x05\x01\x00\x07\x00\x00", 6), ParseStatus::Invalid, "", 0,
       AddressTypeNotSupported},
      {std::string("\x04\x01\x00\x01", 4), ParseStatus::Invalid, "", 0, GeneralFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = parseSocksRequest(bytes(c.input));
    EXPECT_EQ(r.status, c.status);
    if (c.status == ParseStatus::Done) {
      EXPECT_EQ(r.target.host, c.host);
      EXPECT_EQ(r.target.port, c.port);
      // Each finished row ends with its port, so the parser must consume the input to the last
      // byte.
      EXPECT_EQ(r.consumed, c.input.size());
      EXPECT_EQ(r.command, 1);
    }
    // The reply code counts only here, so the Succeeded in the Incomplete rows is never compared.
    if (c.status == ParseStatus::Invalid) {
      EXPECT_EQ(r.replyCode, c.replyCode);
    }
  }
}

// CONNECT yields just a target and an empty forwardHead, while a plain request is rewritten for
// the origin server. In the Example.test row the URL shrinks to "/a?b=1", Host is taken from the
// URL and not from the client's "wrong", both Proxy- headers go, and Connection: close is added at
// the end. A URL without a path becomes "/", and the client's HTTP version is kept.
TEST(HttpParser, ConnectAndPlainRequests) {
  struct Case {
    std::string input;
    ParseStatus status;
    bool isConnect;
    std::string target;  // host:port
    std::string forwardHead;
    int errorStatus;
  };
  const Case cases[] = {
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n", ParseStatus::Done, true,
       "127.0.0.1:443", "", 0},
      {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", ParseStatus::Done, true, "[::1]:8443", "", 0},
      {"GET http://Example.test/a?b=1 HTTP/1.1\r\nHost: wrong\r\nProxy-Connection: keep-alive\r\n"
       "Proxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\n",
       ParseStatus::Done, false, "Example.test:80",
       "GET /a?b=1 HTTP/1.1\r\nHost: Example.test\r\nAccept: */*\r\nConnection: close\r\n\r\n", 0},
      {"POST http://10.0.0.1:8080 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", ParseStatus::Done,
       false, "10.0.0.1:8080",
       "POST / HTTP/1.0\r\nHost: 10.0.0.1:8080\r\nContent-Length: 3\r\nConnection: close\r\n\r\n",
       0},
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n", ParseStatus::Incomplete, false, "", "",
       0},
      {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"CONNECT 127.0.0.1:65536 HTTP/1.1\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"CONNECT ::1:443 HTTP/1.1\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"GET /relative HTTP/1.1\r\nHost: a.test\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"GET https://a.test/ HTTP/1.1\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"GET http://user@a.test/ HTTP/1.1\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"GET http://a.test/ HTTP/2.0\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"GET  http://a.test/ HTTP/1.1\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      // Header lines that could smuggle a second request are refused.
      {"GET http://a.test/ HTTP/1.1\r\nX: a\nY: b\r\n\r\n", ParseStatus::Invalid, false, "", "",
       400},
      {"GET http://a.test/ HTTP/1.1\r\n folded\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"GET http://a.test/ HTTP/1.1\r\nNoColon\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
      {"GET http://a b/ HTTP/1.1\r\n\r\n", ParseStatus::Invalid, false, "", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parseHttpRequest(bytes(c.input));
    // Ends the test at the first wrong status, since the fields below have meaning only for the
    // right one.
    ASSERT_EQ(r.status, c.status);
    if (c.status == ParseStatus::Done) {
      EXPECT_EQ(r.isConnect, c.isConnect);
      // The text form always shows the port, 80 when the URL names none, and keeps the brackets
      // around an IPv6 address.
      EXPECT_EQ(r.target.text(), c.target);
      EXPECT_EQ(r.forwardHead, c.forwardHead);
      // No complete blank line may be left after the consumed part. The POST row has body bytes
      // behind its head, which must not be needed to finish parsing it.
      EXPECT_EQ(c.input.substr(r.consumed).find("\r\n\r\n"), std::string::npos);
    }
    if (c.status == ParseStatus::Invalid) {
      EXPECT_EQ(r.errorStatus, c.errorStatus);
    }
  }
}

// The filler alone is as long as the limit, so the request line and "X: " push the head over it.
// There is no blank line, which in a short head means Incomplete; past the limit it must become
// Invalid, or a client that never ends its head would be waited for without end.
TEST(HttpParser, OversizedHeadIsRefused) {
  std::string head = "GET http://a.test/ HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a');
  auto r = parseHttpRequest(bytes(head));
  EXPECT_EQ(r.status, ParseStatus::Invalid);
  EXPECT_EQ(r.errorStatus, 431);
}

}  // namespace
}  // namespace velmora::core
