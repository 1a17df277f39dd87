#pragma once

// The screen side of membership gating: runs a user's connection action and turns the service's
// refusals for lack of membership into one prompt that leads to the membership screen; other
// failures become an error message for the screen.

#include <QtCore/QString>
#include <functional>

#include <qcoro/qcorotask.h>

#include "core/util/graph.h"

namespace velmora {

// What a connection action needs from its screen.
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
