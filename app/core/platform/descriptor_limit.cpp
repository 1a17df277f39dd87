/*
 * Reads and raises RLIMIT_NOFILE through the kernel, keeping no state between calls; the Windows
 * branch answers nullopt from both functions.
 */
#include "core/platform/descriptor_limit.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <fstream>
#endif

namespace velmora {

#ifndef _WIN32

std::optional<DescriptorLimit> descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return DescriptorLimit{static_cast<uint64_t>(limit.rlim_cur),
                         static_cast<uint64_t>(limit.rlim_max)};
}

std::optional<DescriptorLimit> raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    if (raised.rlim_max == RLIM_INFINITY) {
      // The soft limit cannot be unlimited: the kernel's per-process ceiling is the most.
      uint64_t ceiling = 0;
      std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
      // An unreadable file leaves ceiling at 0, so the soft limit is kept and the check below
      // skips setrlimit.
      raised.rlim_cur = ceiling > 0 ? static_cast<rlim_t>(ceiling) : limit.rlim_cur;
    } else {
      raised.rlim_cur = raised.rlim_max;
    }
    // Never lowers: a soft limit already above the ceiling stays.
    if (raised.rlim_cur > limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  // Asks the kernel again because setrlimit's result is ignored, so a refused raise reports the
  // old limit.
  return descriptorLimit();
}

#else

std::optional<DescriptorLimit> descriptorLimit() { return std::nullopt; }
std::optional<DescriptorLimit> raiseDescriptorLimit() { return std::nullopt; }

#endif

}  // namespace velmora
