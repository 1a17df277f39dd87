/*
 * Pins down when two TunnelState values count as equal and which fields normalized() keeps in each
 * phase. Both tests start from a fully filled connected state and derive variants through the with
 * functions, which return changed copies and leave the base alone.
 */
#include <gtest/gtest.h>

#include <QtCore/QTimeZone>
#include <unordered_set>

#include "core/vpn/tunnel_state.h"

namespace velmora {
namespace {

const QDateTime kStart = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);

// The error is left unset, so the equality test can set an absent error against an empty one.
TunnelState fullConnected() {
  TunnelState s;
  s.phase = TunnelPhase::connected;
  s.connectedAt = kStart;
  s.upload = 1200;
  s.download = 34000;
  s.latencyMs = 88;
  s.nodeId = QStringLiteral("12");
  return s;
}

TEST(TunnelState, EqualityAndHashFollowEveryField) {
  struct Case {
    const char* name;
    TunnelState a;
    TunnelState b;
    bool equal;
  };
  const TunnelState base = fullConnected();
  // Times compare by instant, so another zone makes no difference. An absent value is distinct
  // from an empty or zero one: no upload rate is not the same as a rate of 0.
  const Case cases[] = {
      {"same fields", base, fullConnected(), true},
      {"initial values", TunnelState{}, TunnelState{}, true},
      {"same instant in another zone", base,
       base.withConnectedAt(kStart.toTimeZone(QTimeZone(3600))), true},
      {"phase", base, base.withPhase(TunnelPhase::disconnecting), false},
      {"error absent vs empty", base, base.withError(QString()), false},
      {"connectedAt", base, base.withConnectedAt(kStart.addMSecs(1)), false},
      {"connectedAt absent", base, base.withConnectedAt(std::nullopt), false},
      {"upload absent vs zero", base.withRates(std::nullopt, 34000), base.withRates(0, 34000),
       false},
      {"download", base, base.withRates(1200, 34001), false},
      {"latency", base, base.withLatencyMs(89), false},
      {"node", base, base.withNodeId(QStringLiteral("13")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Hashes are compared for equal pairs only, because unequal states may share a hash.
    if (c.equal) {
      EXPECT_EQ(qHash(c.a), qHash(c.b));
    }
  }
  std::unordered_set<TunnelState> set{base, fullConnected(), TunnelState{}};
  // Three states go in, but the first two are equal, so two remain.
  EXPECT_EQ(set.size(), 2u);
}

TEST(TunnelState, NormalizedKeepsOnlyWhatThePhaseAllows) {
  struct Case {
    TunnelPhase phase;
    bool keepsStart;
    bool keepsLiveFields;
  };
  // The live fields are upload, download, latency and node. Disconnecting is the one phase that
  // keeps the start time but drops these.
  const Case cases[] = {
      {TunnelPhase::connected, true, true},    {TunnelPhase::disconnecting, true, false},
      {TunnelPhase::connecting, false, false}, {TunnelPhase::disconnected, false, false},
      {TunnelPhase::failed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tunnelPhaseName(c.phase).toStdString());
    // Each phase begins with all fields filled and an error set, so a value absent from the result
    // was dropped by normalized(). The error has to survive in every phase, connected included.
    const TunnelState in =
        fullConnected().withPhase(c.phase).withError(QStringLiteral("tunnelStartFailed"));
    const TunnelState out = in.normalized();
    EXPECT_EQ(out.phase, c.phase);
    EXPECT_EQ(out.error, in.error);
    EXPECT_EQ(out.connectedAt.has_value(), c.keepsStart);
    EXPECT_EQ(out.upload.has_value(), c.keepsLiveFields);
    EXPECT_EQ(out.download.has_value(), c.keepsLiveFields);
    EXPECT_EQ(out.latencyMs.has_value(), c.keepsLiveFields);
    EXPECT_EQ(out.nodeId.has_value(), c.keepsLiveFields);
  }
}

}  // namespace
}  // namespace velmora
