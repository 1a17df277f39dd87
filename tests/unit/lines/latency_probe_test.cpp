/*
 * Pins down the reading the latency probe gives in each situation, the node it picks as its
 * target, and how the TCP handshake behaves on loopback. ProbeScene supplies fakes for the node
 * list, the session epoch, the tunnel phase and the handshake; its run() builds a probe on them
 * and waits for the reading, while the record of dialled hosts shows whether the probe got as far
 * as the network. The TCP tests leave these fakes aside and use real sockets, so they check
 * elapsed time against generous upper bounds.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QtCore/QElapsedTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include "core/lines/latency.h"
#include "core/models/api_failure.h"
#include "sync_await.h"

namespace velmora {
namespace {

using testing::syncAwait;

// Both fields are Json rather than a text and a number, so a case can pass a wrong type such as a
// null host or the port "https".
Json node(Json host, Json port) {
  Json n = Json::object();
  n["host"] = std::move(host);
  n["conn_port"] = std::move(port);
  return n;
}

// Everything one probe meets, with what it did.
struct ProbeScene {
  // The defaults describe a probe that succeeds: a usable node, no tunnel and a handshake of 37
  // ms. Each case changes just what it is about.
  std::vector<Json> nodes{node("10.0.0.1", 443)};
  std::exception_ptr fetchFailure;
  int epoch = 4;
  bool epochMovesDuringFetch = false;
  TunnelPhase phase = TunnelPhase::disconnected;
  std::optional<int> handshake = 37;
  bool handshakeThrows = false;

  // Each call of the fake handshake, in order. Empty after run() means the probe settled its
  // reading without dialling.
  std::vector<std::pair<QString, int>> dialled;

  // The fakes capture this scene by pointer, which holds because syncAwait returns the finished
  // reading before the scene can go away.
  LatencyReading run() {
    LatencyProbeDeps d;
    d.fetchNodes = [this](Line) -> QCoro::Task<std::vector<Json>> {
      // Raised inside the fetch, so the epoch is 4 before the request and 5 when the nodes come
      // back.
      if (epochMovesDuringFetch) ++epoch;
      if (fetchFailure) std::rethrow_exception(fetchFailure);
      co_return nodes;
    };
    d.sessionEpoch = [this] { return epoch; };
    d.tunnelPhase = [this] { return phase; };
    d.tcp = [this](QString host, int port) -> QCoro::Task<std::optional<int>> {
      // Recorded before the throw, so a handshake that breaks still counts as a dial.
      dialled.emplace_back(host, port);
      if (handshakeThrows) throw std::runtime_error("socket broke");
      co_return handshake;
    };
    return syncAwait(makeLatencyProbe(std::move(d))(Line{QStringLiteral("1")}));
  }
};

TEST(LatencyProbe, ReadingForEachSituation) {
  struct Case {
    const char* what;
    std::function<void(ProbeScene&)> set;
    LatencyReading expected;
    bool dials;
  };
  // Takes an error code and returns the setter for a case: failWith(40041) makes the fetch throw
  // an ApiFailure with that code.
  const auto failWith = [](int code) {
    return [code](ProbeScene& s) {
      s.fetchFailure = std::make_exception_ptr(ApiFailure(code, QStringLiteral("refused")));
    };
  };
  // Codes 40041 to 40045 read as locked, and the neighbours 40040 and 40046 pin both ends of that
  // range by reading as pending. A handshake of 0 is a measured time, unlike an empty optional,
  // which is a failure.
  const Case cases[] = {
      {"reachable node", [](ProbeScene&) {}, LatencyReading::measuredIn(37), true},
      {"zero is a time", [](ProbeScene& s) { s.handshake = 0; }, LatencyReading::measuredIn(0),
       true},
      {"handshake fails", [](ProbeScene& s) { s.handshake.reset(); },
       LatencyReading::of(LatencyStatus::failed), true},
      {"handshake throws", [](ProbeScene& s) { s.handshakeThrows = true; },
       LatencyReading::of(LatencyStatus::failed), true},
      {"connected", [](ProbeScene& s) { s.phase = TunnelPhase::connected; },
       LatencyReading::of(LatencyStatus::pending), false},
      {"connecting", [](ProbeScene& s) { s.phase = TunnelPhase::connecting; },
       LatencyReading::of(LatencyStatus::pending), false},
      {"failed tunnel is not down", [](ProbeScene& s) { s.phase = TunnelPhase::failed; },
       LatencyReading::of(LatencyStatus::pending), false},
      {"all ports zero",
       [](ProbeScene& s) {
         // A zero port counts as unusable both as a number and as text, and gives the same reading
         // as an empty list.
         s.nodes = {node("a.test", 0), node("b.test", "0")};
       },
       LatencyReading::of(LatencyStatus::locked), false},
      {"no nodes", [](ProbeScene& s) { s.nodes.clear(); },
       LatencyReading::of(LatencyStatus::locked), false},
      {"40041", failWith(40041), LatencyReading::of(LatencyStatus::locked), false},
      {"40042", failWith(40042), LatencyReading::of(LatencyStatus::locked), false},
      {"40043", failWith(40043), LatencyReading::of(LatencyStatus::locked), false},
      {"40044", failWith(40044), LatencyReading::of(LatencyStatus::locked), false},
      {"40045", failWith(40045), LatencyReading::of(LatencyStatus::locked), false},
      {"40040", failWith(40040), LatencyReading::of(LatencyStatus::pending), false},
      {"40046", failWith(40046), LatencyReading::of(LatencyStatus::pending), false},
      {"network", failWith(-1), LatencyReading::of(LatencyStatus::pending), false},
      {"other error",
       [](ProbeScene& s) { s.fetchFailure = std::make_exception_ptr(std::runtime_error("x")); },
       LatencyReading::of(LatencyStatus::pending), false},
      {"session changed", [](ProbeScene& s) { s.epochMovesDuringFetch = true; },
       LatencyReading::of(LatencyStatus::pending), false},
  };
  for (const auto& c : cases) {
    // A fresh scene for each case, so neither changed settings nor dialled hosts carry over.
    ProbeScene scene;
    c.set(scene);
    EXPECT_EQ(scene.run(), c.expected) << c.what;
    // The reading alone does not tell whether a connection was tried, so the dial is checked
    // separately: a pending or locked line must leave the network alone.
    EXPECT_EQ(!scene.dialled.empty(), c.dials) << c.what;
  }
}

TEST(LatencyProbe, TargetIsTheFirstUsableNode) {
  struct Case {
    const char* what;
    std::vector<Json> nodes;
    std::optional<std::pair<QString, int>> expected;
  };
  const auto at = [](const char* host, int port) {
    return std::make_optional(std::make_pair(QString::fromLatin1(host), port));
  };
  // Ports count from 1 to 65535, as a whole number or as text with blanks around it. In "limits",
  // 65536 and -1 are passed over and the third node is chosen. When no node qualifies there is no
  // target.
  const Case cases[] = {
      {"number port", {node("10.0.0.1", 443)}, at("10.0.0.1", 443)},
      {"text port, host trimmed", {node("  10.0.0.2 ", " 8443 ")}, at("10.0.0.2", 8443)},
      {"limits", {node("a", 65536), node("b", -1), node("c", 65535)}, at("c", 65535)},
      {"port one", {node("a", 1)}, at("a", 1)},
      {"blank host skipped", {node("  ", 443), node("b", 80)}, at("b", 80)},
      {"host not text", {node(12, 443), node(nullptr, 443)}, std::nullopt},
      {"port not a number", {node("a", "https"), node("b", 4.5), node("c", nullptr)}, std::nullopt},
      {"port missing", {Json{{"host", "a"}}}, std::nullopt},
      {"not an object", {Json("10.0.0.1:443")}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probeTarget(c.nodes), c.expected) << c.what;
}

// ---- the TCP probe, on loopback only ----

std::optional<int> handshake(quint16 port, std::chrono::milliseconds limit = kTcpConnectLimit) {
  // Runs the real probe to its end on the calling thread; an empty result means no connection
  // within the limit.
  return syncAwait(makeTcpLatencyProbe(limit)(QStringLiteral("127.0.0.1"), port));
}

TEST(TcpLatencyProbe, ListeningPortGivesATime) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  const auto ms = handshake(server.serverPort());
  // Fatal on failure, because the next lines read the value.
  ASSERT_TRUE(ms.has_value());
  EXPECT_GE(*ms, 0);
  EXPECT_LT(*ms, 5000);
  // The probe closes its connection at once.
  ASSERT_TRUE(server.hasPendingConnections() || server.waitForNewConnection(2000));
  // The server owns this socket as its parent, so the test does not delete it.
  QTcpSocket* accepted = server.nextPendingConnection();
  ASSERT_NE(accepted, nullptr);
  // The state is looked at first because waitForDisconnected returns false on a socket that is
  // already unconnected.
  EXPECT_TRUE(accepted->state() == QAbstractSocket::UnconnectedState ||
              accepted->waitForDisconnected(2000));
}

TEST(TcpLatencyProbe, ClosedPortFailsAtOnce) {
  quint16 port = 0;
  {
    // The server lives just long enough to obtain a port number. Leaving the block closes it, so
    // the port then has no listener and the connection is refused.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    port = server.serverPort();
  }
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(handshake(port), std::nullopt);
  EXPECT_LT(t.elapsed(), 2000) << "a refusal must not wait for the limit";
}

// A listener whose accept queue is full drops further handshakes, so the connection hangs
// without leaving loopback.
TEST(TcpLatencyProbe, HandshakeLongerThanTheLimitFails) {
  // A plain socket instead of QTcpServer, so that nothing accepts the connections and they stay in
  // the queue.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Port 0 in the address lets the system choose a port, which getsockname reads back below; a
  // backlog of 0 keeps the accept queue as short as the system allows.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const quint16 port = ntohs(addr.sin_port);

  // Fill the queue with connections nobody accepts.
  std::vector<std::unique_ptr<QTcpSocket>> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(std::make_unique<QTcpSocket>());
    fillers.back()->connectToHost(QHostAddress::LocalHost, port);
    // The result is not checked: once the queue is full a filler cannot connect either, and the
    // wait just ends after 300 ms.
    fillers.back()->waitForConnected(300);
  }

  const auto limit = std::chrono::milliseconds(400);
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(handshake(port, limit), std::nullopt);
  // The lower bound shows that the probe really waited: a quick refusal would also give an empty
  // result, but not after 390 of the 400 ms.
  EXPECT_GE(t.elapsed(), 390);
  EXPECT_LT(t.elapsed(), 3000);
  fillers.clear();
  ::close(listener);
}

}  // namespace
}  // namespace velmora
