#pragma once

// Membership gating: the service refuses connection actions for lack of membership with 40041 to
// 40045; one prompt at a time leads to the membership screen with a level preselected. The
// prompt's flow belongs to the screens (screen/membership_flow.h).

#include <QtCore/QString>
#include <optional>

#include "core/util/graph.h"

namespace velmora {

// The level the membership screen preselects; none leaves the choice to the screen.
struct MembershipEntry {
  std::optional<int> level;
  bool operator==(const MembershipEntry&) const = default;
};

// At most one membership prompt is open at a time.
class MembershipPromptGate : public StateNotifier<bool> {
 public:
  bool isOpen() const { return state(); }
  // False when already open.
  bool tryOpen() {
    if (state()) return false;
    setState(true);
    return true;
  }
  void close() { setState(false); }
};

class MembershipEntryController : public StateNotifier<std::optional<MembershipEntry>> {
 public:
  void set(std::optional<MembershipEntry> entry) { setState(std::move(entry)); }
};

bool isMembershipPermission(int code);
// 40042 -> 200, 40043 -> 400, 40044 -> 100; none for the others.
std::optional<int> membershipLevelFor(int code);

}  // namespace velmora
