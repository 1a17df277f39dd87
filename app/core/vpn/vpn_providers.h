#pragma once

// Graph entries of the tunnel's per-account choices and of the line catalogue.

#include <QtCore/QString>
#include <memory>
#include <optional>
#include <vector>

#include "core/models/line.h"
#include "core/session/session_controller.h"
#include "core/util/graph.h"
#include "core/vpn/connection_preferences.h"
#include "core/vpn/line_selection.h"

namespace velmora {

// The signed-in account, also while the session reloads with an account still known.
std::optional<Account> signedInAccount(const SessionState& session);

// The id of the signed-in account, none when signed out or empty. Entries that depend only on
// the id watch this, so a session change that keeps the account does not rebuild them.
extern const Value<std::optional<QString>> signedInAccountIdProvider;
// Null while no account is signed in.
extern const Value<std::shared_ptr<ConnectionPreferences>> connectionPreferencesProvider;
// The selected line of the account; none = automatic.
extern const Controller<LineSelectionController> lineProvider;
// true = global routing, false = rule-based ("Smart routing", the default).
extern const Controller<RoutingModeController> globalModeProvider;
// The line catalogue; empty without asking the service while signed out.
extern const Async<std::vector<Line>> linesProvider;

}  // namespace velmora
