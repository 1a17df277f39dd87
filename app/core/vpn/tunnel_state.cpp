#include "core/vpn/tunnel_state.h"

namespace velmora {

QString tunnelPhaseName(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::connecting:
      return QStringLiteral("connecting");
    case TunnelPhase::connected:
      return QStringLiteral("connected");
    case TunnelPhase::disconnecting:
      return QStringLiteral("disconnecting");
    case TunnelPhase::failed:
      return QStringLiteral("failed");
    case TunnelPhase::disconnected:
      break;
  }
  return QStringLiteral("disconnected");
}

TunnelState TunnelState::normalized() const {
  TunnelState s = *this;
  if (s.phase == TunnelPhase::connecting || s.phase == TunnelPhase::disconnected ||
      s.phase == TunnelPhase::failed) {
    s.connectedAt.reset();
  }
  if (s.phase != TunnelPhase::connected) {
    s.upload.reset();
    s.download.reset();
    s.latencyMs.reset();
    s.nodeId.reset();
  }
  return s;
}

bool TunnelState::operator==(const TunnelState& o) const {
  // QDateTime compares instants; two absent times are equal, an absent and a present one not.
  return phase == o.phase && error == o.error && connectedAt == o.connectedAt &&
         upload == o.upload && download == o.download && latencyMs == o.latencyMs &&
         nodeId == o.nodeId;
}

namespace {
template <class T>
size_t hashOptional(const std::optional<T>& v, size_t seed) {
  // Absent and present-with-default-value must differ.
  return v ? qHashMulti(seed, 1, *v) : qHashMulti(seed, 0);
}
}  // namespace

size_t qHash(const TunnelState& s, size_t seed) {
  size_t h = qHashMulti(seed, static_cast<int>(s.phase));
  h = hashOptional(s.error, h);
  // Equal instants in different zones compare equal, so hash the instant only.
  h = s.connectedAt ? qHashMulti(h, 1, s.connectedAt->toMSecsSinceEpoch()) : qHashMulti(h, 0);
  h = hashOptional(s.upload, h);
  h = hashOptional(s.download, h);
  h = hashOptional(s.latencyMs, h);
  h = hashOptional(s.nodeId, h);
  return h;
}

}  // namespace velmora
