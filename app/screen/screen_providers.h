#pragma once

// Graph entries that only screens read, and the start-up step that connects them to the core.

#include "core/util/graph.h"

namespace velmora {

// The connection screen's latency spinner: on while the connection awaits a latency reading.
extern const Mutable<bool> connectionLatencyBusyProvider;

// Points the core's hooks at the entries above; call before anything is read.
void installScreenEntries(Graph& graph);
// Gives the payment flow the desktop's link handler unless one was already put in place.
void installPaymentLauncher(Graph& graph);

}  // namespace velmora
