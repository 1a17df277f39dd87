#include "screen/screen_providers.h"

#include "core/app_providers.h"

namespace velmora {

const Mutable<bool> connectionLatencyBusyProvider("connectionLatencyBusyProvider",
                                                  [](Ref&) { return false; });

void installScreenEntries(Graph& graph) {
  graph.overrideFactory(latencyBusyFlagProvider, [](Ref& ref) {
    Graph& g = ref.graph();
    LatencyBusyFlag flag;
    flag.get = [&g] { return g.read(connectionLatencyBusyProvider); };
    flag.set = [&g](bool busy) { g.set(connectionLatencyBusyProvider, busy); };
    return flag;
  });
}

}  // namespace velmora
