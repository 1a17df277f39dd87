/*
 * Splits a process's descriptor limit into connection caps: UDP shares are taken first, sessions
 * get the rest, and the remaining caps follow from the session cap.
 */
#include "session.hpp"

#include <algorithm>

namespace velmora::core {

CoreLimits CoreLimits::forDescriptors(size_t descriptorLimit) {
  CoreLimits limits;
  // Comparing before subtracting keeps the unsigned result from wrapping: a limit of 300 gives 64,
  // and 1024 gives 768.
  const size_t budget =
      descriptorLimit > kReservedDescriptors + 64 ? descriptorLimit - kReservedDescriptors : 64;
  limits.maxUdpAssociations =
      std::clamp<size_t>(budget / 4 / kDescriptorsPerAssociation, 1, kMaxUdpAssociations);
  limits.maxTunnelUdpFlows =
      std::clamp<size_t>(budget / 8 / kDescriptorsPerUdpFlow, 4, kMaxTunnelUdpFlows);
  const size_t forSessions = budget - limits.maxUdpAssociations * kDescriptorsPerAssociation -
                             limits.maxTunnelUdpFlows * kDescriptorsPerUdpFlow;
  limits.maxSessions = std::clamp<size_t>(forSessions / 2, 16, kMaxSessions);
  // At the floor of 16 sessions this gives 16, not 64.
  limits.maxRefusing = std::min(kMaxRefusing, limits.maxSessions);
  // Entries past the session cap could only be refused once accepted.
  limits.maxTunnelFlows = std::min(kMaxTunnelFlows, limits.maxSessions * 4);
  return limits;
}

}  // namespace velmora::core
