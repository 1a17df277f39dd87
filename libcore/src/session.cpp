/*
 * Divides a descriptor budget in a fixed order, UDP first, then port sessions, then tunnel flows,
 * each step working from the caps already clamped.
 */
#include "session.hpp"

#include <algorithm>

namespace velmora::core {

CoreLimits CoreLimits::forDescriptors(size_t descriptorLimit) {
  CoreLimits limits;
  // Compared before subtracting, as size_t would wrap below the reserve: 1024 leaves 768, while
  // 320 or less counts as 64.
  const size_t budget =
      descriptorLimit > kReservedDescriptors + 64 ? descriptorLimit - kReservedDescriptors : 64;
  limits.maxUdpAssociations =
      std::clamp<size_t>(budget / 4 / kDescriptorsPerAssociation, 1, kMaxUdpAssociations);
  limits.maxTunnelUdpFlows =
      std::clamp<size_t>(budget / 8 / kDescriptorsPerUdpFlow, 4, kMaxTunnelUdpFlows);
  const size_t forConnections = budget - limits.maxUdpAssociations * kDescriptorsPerAssociation -
                                limits.maxTunnelUdpFlows * kDescriptorsPerUdpFlow;
  limits.maxSessions = std::clamp<size_t>(forConnections / 4 / 2, 16, kMaxSessions);
  limits.maxRefusing = std::min(kMaxRefusing, limits.maxSessions);
  // Subtracts the clamped cap, so what the port cannot use above kMaxSessions goes to the tunnel.
  const size_t forTunnel =
      forConnections > limits.maxSessions * 2 ? forConnections - limits.maxSessions * 2 : 0;
  limits.maxTunnelFlows = std::clamp<size_t>(forTunnel / 2, 16, kMaxTunnelFlows);
  return limits;
}

}  // namespace velmora::core
