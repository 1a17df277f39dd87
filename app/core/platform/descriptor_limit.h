#pragma once

// The process's open-file limit. Desktop sessions start programs with a soft limit of 1024 and a
// far higher hard one; the proxy core fits its connection caps to the soft limit when it starts,
// so the application raises it to the hard limit first.

#include <cstdint>
#include <optional>

namespace velmora {

struct DescriptorLimit {
  uint64_t soft = 0, hard = 0;
  bool operator==(const DescriptorLimit&) const = default;
};

// The limit now; nullopt where the platform has none (Windows).
std::optional<DescriptorLimit> descriptorLimit();
// Raises the soft limit to the hard one (or to the kernel's ceiling when the hard limit is
// unlimited) and answers the limit in force afterwards; nullopt where there is none. A refused
// raise leaves the limit as it was.
std::optional<DescriptorLimit> raiseDescriptorLimit();

}  // namespace velmora
