#include "screen/screen_providers.h"

#include <QtGui/QDesktopServices>

#include "core/app_providers.h"
#include "core/membership_providers.h"

namespace velmora {

const Mutable<bool> connectionLatencyBusyProvider("connectionLatencyBusyProvider",
                                                  [](Ref&) { return false; });

void installPaymentLauncher(Graph& graph) {
  if (graph.exists(paymentLauncherProvider)) return;  // a test's launcher stays
  // Payment links go to the system's handler for their scheme (the browser for https).
  graph.overrideValue(paymentLauncherProvider, PaymentLauncher([](QUrl url) -> QCoro::Task<bool> {
                        co_return QDesktopServices::openUrl(url);
                      }));
}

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
