// What a local client reads back from the mixed port: the SOCKS5 reply or HTTP status for each
// way a request can end, sent in steps or pipelined behind the greeting, and the relay or
// forwarded request that follows a success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "in_process_core.hpp"
#include "inbound_parsers.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

// A SOCKS5 request for an IPv4 destination.
std::string socksRequest(SocksCommand command, const char (&ip)[4], uint16_t port) {
  std::string request{5, static_cast<char>(command), 0, 1};
  request.append(ip, 4);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  return request;
}

// Reads an HTTP head up to its blank line (or whatever came before a close or time-out).
std::string readHead(int fd) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string byte = readExactly(fd, 1, 2s);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

class MixedInboundTest : public InProcessCoreTest {
 protected:
  // Destinations in 127.0.0.2/32 are blocked by a rule.
  void SetUp() override {
    CoreOptions options;
    RoutingRule block;
    block.cidrs.push_back(*CidrRange::parse("127.0.0.2/32"));
    block.action = RuleAction::Block;
    options.rules.push_back(block);
    startCore({}, options);
  }

  EchoServer echo_;
  const uint16_t closedPort_ = testkit::freePort();
};

TEST_F(MixedInboundTest, SocksRepliesOnTheWire) {
  constexpr char kHere[4] = {127, 0, 0, 1}, kBlocked[4] = {127, 0, 0, 2}, kAny[4] = {0, 0, 0, 0};
  struct Case {
    const char* what;
    std::string request;
    bool pipelined;  // sent in the same write as the greeting: both answers come in one
    SocksReply reply;
  };
  const Case cases[] = {
      {"connect", socksRequest(SocksCommand::Connect, kHere, echo_.port()), false,
       SocksReply::Succeeded},
      {"connect, pipelined", socksRequest(SocksCommand::Connect, kHere, echo_.port()), true,
       SocksReply::Succeeded},
      {"udp associate", socksRequest(SocksCommand::UdpAssociate, kAny, 0), false,
       SocksReply::Succeeded},
      {"port 0", socksRequest(SocksCommand::Connect, kHere, 0), false, SocksReply::GeneralFailure},
      {"bind", socksRequest(SocksCommand::Bind, kHere, echo_.port()), false,
       SocksReply::CommandNotSupported},
      {"unknown address type", std::string("\x05\x01\x00\x07\x00\x00", 6), false,
       SocksReply::AddressTypeNotSupported},
      {"unknown address type, pipelined", std::string("\x05\x01\x00\x07\x00\x00", 6), true,
       SocksReply::AddressTypeNotSupported},
      {"blocked by a rule", socksRequest(SocksCommand::Connect, kBlocked, echo_.port()), true,
       SocksReply::NotAllowedByRuleset},
      {"nothing listens", socksRequest(SocksCommand::Connect, kHere, closedPort_), false,
       SocksReply::ConnectionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = testkit::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    const std::string greeting("\x05\x01\x00", 3);
    std::string answer;
    if (c.pipelined) {
      sendAll(fd, greeting + c.request);
      answer = readExactly(fd, 12);
    } else {
      sendAll(fd, greeting);
      answer = readExactly(fd, 2);
      sendAll(fd, c.request);
      answer += readExactly(fd, 10);
    }
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(answer.substr(0, 2), std::string("\x05\x00", 2)) << "method answer";
    const std::string reply = answer.substr(2);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(static_cast<uint8_t>(reply[1]), static_cast<uint8_t>(c.reply));
    EXPECT_EQ(reply.substr(2, 2), std::string("\x00\x01", 2)) << "an IPv4 bound address";
    const std::string bound = reply.substr(4);
    if (c.reply != SocksReply::Succeeded) {
      EXPECT_EQ(bound, std::string(6, '\0'));
      EXPECT_TRUE(closedWithin(fd, 2s));
    } else if (c.request[1] == static_cast<char>(SocksCommand::UdpAssociate)) {
      // The relay socket the client is to send its datagrams to.
      EXPECT_EQ(bound.substr(0, 4), std::string(kHere, 4));
      EXPECT_NE(bound.substr(4), std::string(2, '\0'));
    } else {
      EXPECT_EQ(bound, std::string(6, '\0'));
      sendAll(fd, "relayed");
      EXPECT_EQ(readExactly(fd, 7), "relayed");
    }
    ::close(fd);
  }
}

TEST_F(MixedInboundTest, HttpAnswersOnTheWire) {
  const std::string here = "127.0.0.1:" + std::to_string(echo_.port());
  struct Case {
    const char* what;
    std::string request;
    std::string head;  // what the client reads first
    bool served;       // the connection then carries the client's bytes
  };
  const Case cases[] = {
      {"connect", "CONNECT " + here + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 Connection established\r\n\r\n", true},
      // The echo server sends the forwarded head back: origin form, no proxy headers.
      {"plain request",
       "GET http://" + here + "/x HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: " + here + "\r\nConnection: close\r\n\r\n", true},
      {"blocked by a rule",
       "CONNECT 127.0.0.2:" + std::to_string(echo_.port()) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"nothing listens", "CONNECT 127.0.0.1:" + std::to_string(closedPort_) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"not a proxy request", "GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = testkit::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    EXPECT_EQ(readHead(fd), c.head);
    if (c.served) {
      sendAll(fd, "relayed");
      EXPECT_EQ(readExactly(fd, 7), "relayed");
    } else {
      EXPECT_TRUE(closedWithin(fd, 2s));
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace velmora::core
