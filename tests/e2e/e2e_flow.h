// The main path of the product driven through its screens by control key: guest start, lines
// with measured latency, connect with "Smart location", a page fetched through the local proxy,
// rates, a line switch, disconnect; a membership-gated line leading to "/membership", the purchase
// that opens it, and the account's service pages afterwards. Each step prints one line; every
// wait has a limit.
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "e2e_env.h"
#include "screen_harness.h"

class QObject;
class QQuickItem;

namespace velmora {
struct TunnelState;
}

namespace velmora::e2e {

inline constexpr uint16_t kMixedPort = 13434;

// The application started for the stack's service, with a fresh in-memory store and token. Its
// payment links are recorded (paymentLinks()) instead of opened in a browser.
std::unique_ptr<ScreenHarness> startApplication(Stack& stack);
// The payment links the application started last asked to open, oldest first.
QList<QUrl> paymentLinks();

class Flow {
 public:
  Flow(ScreenHarness& h, Stack& stack, std::FILE* out, std::string artifactDir);

  // Every step of the main path in order; false at the first failure.
  bool runMainPath();
  // Chooses a line the service gates for a guest and follows the prompt to "/membership".
  bool runGatedLine();
  // From the membership screen: binds an e-mail account, buys the gated line's plan, confirms
  // the payment on the service's payment page, and connects on the line that was locked.
  bool runPurchase();
  // The account's service pages after the purchase: the paid order listed, an announcement read
  // (the unread count falls) and the prize draw entered.
  bool runExtras();
  // The failure of the last failed step.
  const std::string& failure() const { return failure_; }

  // Steps (each returns an empty text on success, else the reason).
  std::string guestStart();
  std::string linesMeasured();
  std::string connectSmart();
  std::string fetchPage();
  std::string ratesShown();
  std::string switchLine();
  std::string disconnect();
  std::string gatedLine();
  std::string bindAccount();
  std::string buyPlan();
  std::string confirmPayment();
  std::string connectMemberLine();
  std::string paidOrderListed();
  std::string announcementRead();
  std::string drawEntered();

 private:
  bool step(const char* name, const std::function<std::string()>& body);
  bool openTab(int index, const QString& shownKey);
  bool waitForPhase(const QString& phase, int ms);
  TunnelState tunnel();
  QString phaseName();
  QString itemText(const QString& key);
  QString describeFailureState();
  QObject* openDialog(const QString& name);
  QList<QObject*> objectsNamed(const QString& name);
  QQuickItem* shownItem(const QString& name);
  bool clickShown(const QString& name);
  bool scrollToAndClick(const QString& name);
  QString location();
  std::string fetchInBackground(const std::string& path, Fetch& result, int ms);

  ScreenHarness& h_;
  Stack& stack_;
  std::FILE* out_;
  std::string artifacts_;
  std::string detail_;
  std::string failure_;
  std::string lastNode_;
  QString gatedLineId_;
  QString orderId_;
};

// Ends the tunnel helper the application may have started in `supportDir`.
void stopTunnelHelper(const std::string& buildDir, const std::string& supportDir);

}  // namespace velmora::e2e
