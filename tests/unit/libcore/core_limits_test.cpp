// The mixed port under pressure from local processes: the session and UDP caps refuse with a
// proper answer and free up again, idle relays are closed, and accept errors back off instead of
// spinning. A core runs in-process on its own I/O thread with small limits and a log sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "in_process_core.hpp"

namespace velmora::core {
namespace {

using namespace std::chrono_literals;

class CoreLimitsTest : public InProcessCoreTest {};

// The caps must bind before the process runs out of descriptors, whatever its limit, and the
// tunnel keeps a share of its own that the mixed port's clients cannot take.
TEST(CoreLimitsForDescriptors, CapsFitTheDescriptorLimit) {
  struct Case {
    size_t limit, sessions, udp, tunnelFlows;
  } cases[] = {
      {1024, 61, 5, 185},                                             // the usual soft limit
      {4096, 303, 26, 909},                                           // roomy
      {1 << 20, kMaxSessions, kMaxUdpAssociations, kMaxTunnelFlows},  // everything at its cap
      {100, 16, 1, 16},                                               // tiny: the floors
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    CoreLimits l = CoreLimits::forDescriptors(c.limit);
    EXPECT_EQ(l.maxSessions, c.sessions);
    EXPECT_EQ(l.maxUdpAssociations, c.udp);
    EXPECT_EQ(l.maxTunnelFlows, c.tunnelFlows);
    EXPECT_LE(l.maxRefusing, l.maxSessions);
    if (c.limit > kReservedDescriptors + 64) {
      EXPECT_LE(l.maxSessions * 2 + l.maxTunnelFlows * 2 +
                    l.maxUdpAssociations * kDescriptorsPerAssociation +
                    l.maxTunnelUdpFlows * kDescriptorsPerUdpFlow,
                c.limit - kReservedDescriptors);
    }
  }
}

TEST_F(CoreLimitsTest, SessionCapRefusesWithAnAnswerAndServesOnceASlotFrees) {
  EchoServer echo;
  CoreLimits limits;
  limits.maxSessions = 2;
  startCore(limits);

  int first = testkit::connectLoopback(port_);
  int second = testkit::connectLoopback(port_);
  ASSERT_EQ(socksConnect(first, echo.port()), 0);
  ASSERT_EQ(socksConnect(second, echo.port()), 0);

  // Over the cap: SOCKS general failure, HTTP 503; both connections then closed.
  int refusedSocks = testkit::connectLoopback(port_);
  EXPECT_EQ(socksConnect(refusedSocks, echo.port()), 1);
  EXPECT_TRUE(closedWithin(refusedSocks, 2s));
  int refusedHttp = testkit::connectLoopback(port_);
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n\r\n";
  sendAll(refusedHttp, connect);
  EXPECT_EQ(readExactly(refusedHttp, 12), "HTTP/1.1 503");
  EXPECT_GE(lines_.count("session limit of 2 reached"), 1u);

  // The sessions already relaying are untouched.
  sendAll(second, "still here");
  EXPECT_EQ(readExactly(second, 10), "still here");

  ::close(first);
  int next = acceptedOnceFree([&](int fd) { return socksConnect(fd, echo.port()); });
  ASSERT_GE(next, 0);
  sendAll(next, "served");
  EXPECT_EQ(readExactly(next, 6), "served");
  for (int fd : {second, refusedSocks, refusedHttp, next}) ::close(fd);
}

// Past the refusals being answered, a client gets no answer, but a reset: an error at once, not
// an end of stream it could take for an empty answer.
TEST_F(CoreLimitsTest, PastTheRefusalsAClientIsResetNotEnded) {
  EchoServer echo;
  CoreLimits limits;
  limits.maxSessions = 1;
  limits.maxRefusing = 1;
  startCore(limits);
  int served = testkit::connectLoopback(port_);
  ASSERT_EQ(socksConnect(served, echo.port()), 0);
  int refusing = testkit::connectLoopback(port_);  // says nothing: its refusal waits for it
  std::this_thread::sleep_for(100ms);
  int dropped = testkit::connectLoopback(port_);
  timeval limit{2, 0};
  ::setsockopt(dropped, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char c;
  EXPECT_EQ(::recv(dropped, &c, 1, 0), -1) << "closed without a reset";
  EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
  for (int fd : {served, refusing, dropped}) ::close(fd);
}

TEST_F(CoreLimitsTest, IdleRelayIsClosedWhileABusyOneStays) {
  EchoServer echo;
  CoreLimits limits;
  limits.relayIdle = 300ms;
  startCore(limits);

  int idle = testkit::connectLoopback(port_);
  int busy = testkit::connectLoopback(port_);
  ASSERT_EQ(socksConnect(idle, echo.port()), 0);
  ASSERT_EQ(socksConnect(busy, echo.port()), 0);
  // Traffic every 100 ms for a second keeps the busy relay alive past three idle limits.
  for (int i = 0; i < 10; ++i) {
    sendAll(busy, "x");
    ASSERT_EQ(readExactly(busy, 1), "x") << "busy relay closed after " << i * 100 << " ms";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closedWithin(idle, 2s));
  EXPECT_GE(lines_.count("closed after being idle"), 1u);
  ::close(idle);
  ::close(busy);
}

TEST_F(CoreLimitsTest, UdpAssociationCapRefusesAndIdleAssociationCloses) {
  CoreLimits limits;
  limits.maxUdpAssociations = 1;
  limits.udpIdle = 300ms;
  startCore(limits);

  int first = testkit::connectLoopback(port_);
  ASSERT_EQ(udpAssociate(first), 0);
  int second = testkit::connectLoopback(port_);
  EXPECT_EQ(udpAssociate(second), 1);
  EXPECT_GE(lines_.count("UDP association limit of 1 reached"), 1u);
  ::close(second);

  // No datagram: the association and its control connection end, and the slot is free again.
  EXPECT_TRUE(closedWithin(first, 3s));
  ::close(first);
  int third = acceptedOnceFree([&](int fd) { return udpAssociate(fd); });
  EXPECT_GE(third, 0);
  ::close(third);
}

// Out of descriptors, a waiting connection stays queued and every accept fails at once: without
// a pause the loop would spin on one core. With the back-off, a second holds only a few tries,
// and the queued clients are served once descriptors are back.
TEST_F(CoreLimitsTest, AcceptErrorsBackOffAndRecover) {
  startCore({});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  std::vector<int> hogs{::open("/dev/null", O_RDONLY)};
  for (int fd; (fd = ::dup(hogs[0])) >= 0;) hogs.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  const auto target = testkit::loopbackAddress(port_);
  for (int c : clients) {
    ASSERT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  }
  std::this_thread::sleep_for(1200ms);
  const size_t tries = lines_.count("accept failed");
  for (int fd : hogs) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_GE(tries, 2u);
  EXPECT_LE(tries, 12u) << "accept retried without pausing";
  EXPECT_GE(lines_.count("accepting on the mixed port failed"), 1u);
  for (int c : clients) {
    EXPECT_EQ(socksConnect(c, 9), 5) << "a queued client was not served after recovery";
    ::close(c);
  }
}

}  // namespace
}  // namespace velmora::core
