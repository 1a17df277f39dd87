#pragma once

// Membership gating: runs a user's connection action and turns the service's refusals for lack
// of membership (40041 to 40045) into one prompt that leads to the membership screen.

#include <QtCore/QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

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

// The screen side of a connection action.
struct ConnectionActionContext {
  std::function<bool()> mounted;
  std::function<bool()> visible;  // animations enabled: the screen is on display
  // Shows the dialog titled `titleKey` with `text` (shown as received); yields true for
  // "viewMembership", false for "cancel".
  std::function<QCoro::Task<bool>(QString titleKey, QString text)> askMembership;
  // Removes the open dialog (the session changed meanwhile); the pending ask then yields false.
  std::function<void()> dismissPrompt;
  // Shows an error message for a localisation key.
  std::function<void(QString key)> showError;
  std::function<void(QString route)> navigate;
};

inline constexpr const char* kConnectionAccessTitle = "connectionAccessTitle";
inline constexpr const char* kMembershipRoute = "/membership";

QCoro::Task<void> performConnectionAction(ConnectionActionContext context, Graph& graph,
                                          std::function<QCoro::Task<void>()> action);

}  // namespace velmora
