/*
 * Drives the running application through whole user journeys against a local test stack and checks
 * each result both on the screen and from outside it, in the provider graph, the page's visitor
 * list, the service log and the order list. A journey is a chain of steps: each body returns an
 * empty string on success or the reason it failed, and step() times it, prints it and stops the
 * chain at the first failure. Steps hand results on through shared members: the node that carried
 * the last request, the membership line that was refused and the id of the bought order. So the
 * gated-line journey must come before the purchase, and the purchase before the extras. The
 * payment launcher is replaced by one that records links, which the purchase steps then open over
 * HTTP.
 */
#include "e2e_flow.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtGui/QImage>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickView>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "core/membership_providers.h"
#include "core/network/business_repository.h"
#include "core/session_providers.h"
#include "core/storage/token_store.h"
#include "core/util/graph.h"
#include "core/util/json_readers.h"
#include "core/vpn/connection_controller.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/vpn_providers.h"
#include "screen/router.h"

namespace velmora::e2e {

namespace {

// All waits here are in milliseconds. The short one mostly covers the screen's own reaction to a
// press, the longer one loading and answers from the service.
constexpr int kShortWait = 5000;
constexpr int kScreenWait = 15000;
// The controller gives up after 35 s; a little more shows its own failure.
constexpr int kConnectWait = 40000;

std::string str(const QString& s) { return s.toStdString(); }

// Keys of the items in a line's row are a fixed prefix followed by the line's id: "select-line-"
// and "102" give "select-line-102".
QString lineKey(const QString& prefix, const QString& id) { return prefix + id; }

}  // namespace

namespace {
// The payment launcher of the application this process started last.
std::shared_ptr<QList<QUrl>> g_paymentLinks = std::make_shared<QList<QUrl>>();
}  // namespace

// Hands out a copy, so it is a snapshot: to notice a new link, call it again and compare the
// sizes, as buyPlan() does.
QList<QUrl> paymentLinks() { return *g_paymentLinks; }

// Builds the application with the compiled settings, but with its API address pointing at the
// stack's service and with the token store and payment launcher replaced. The window size and the
// locale are fixed as well; the steps compare English texts such as "Connected", so another locale
// would break them.
std::unique_ptr<ScreenHarness> startApplication(Stack& stack) {
  ScreenHarness::Options options;
  options.settings = BuildSettings::compiled();
  options.settings.apiDomains = QString::fromStdString(stack.serviceOrigin());
  options.window = {480, 820};
  options.locale = QStringLiteral("en");
  // A new list is made instead of clearing the old one. The launcher holds its list through the
  // captured shared pointer, so an application started earlier keeps writing to its own list and
  // cannot add links to this one's.
  g_paymentLinks = std::make_shared<QList<QUrl>>();
  options.overrides = [links = g_paymentLinks](Graph& g) {
    // A fresh guest every run; the secure store may have no keyring behind it here.
    g.overrideValue(tokenStoreProvider,
                    std::static_pointer_cast<TokenStore>(std::make_shared<MemoryTokenStore>()));
    // The run plays the person at the payment page itself: no browser opens.
    g.overrideValue(paymentLauncherProvider,
                    PaymentLauncher([links](QUrl url) -> QCoro::Task<bool> {
                      // The link is recorded before the launcher answers true, so the caller sees
                      // a successful opening and the steps find the link in paymentLinks().
                      links->append(url);
                      co_return true;
                    }));
  };
  return std::make_unique<ScreenHarness>(options);
}

// An empty artifactDir turns off the screenshots that step() takes on failure; everything else
// works the same.
Flow::Flow(ScreenHarness& h, Stack& stack, std::FILE* out, std::string artifactDir)
    : h_(h), stack_(stack), out_(out), artifacts_(std::move(artifactDir)) {}

// Runs one step and turns its outcome into a printed line and a bool. An empty string from the
// body means success, any other text is the reason for the failure, and an exception derived from
// std::exception is treated as such a reason. On failure, failure_ keeps "name: reason" for
// whoever reports the run.
bool Flow::step(const char* name, const std::function<std::string()>& body) {
  // Cleared first because the body fills detail_ only when it succeeds; a step that sets none
  // would otherwise print the detail of the step before it.
  detail_.clear();
  QElapsedTimer timer;
  timer.start();
  std::string error;
  try {
    error = body();
  } catch (const std::exception& e) {
    error = std::string("exception: ") + e.what();
  }
  const double seconds = static_cast<double>(timer.elapsed()) / 1000.0;
  if (error.empty()) {
    std::fprintf(out_, "step: %s … ok (%.1f s)%s%s\n", name, seconds, detail_.empty() ? "" : ": ",
                 detail_.c_str());
    // Flushed after each step so that the progress is already written if the process dies or hangs
    // in a later one.
    std::fflush(out_);
    return true;
  }
  failure_ = std::string(name) + ": " + error;
  std::fprintf(out_, "step: %s … FAILED after %.1f s: %s\n", name, seconds, error.c_str());
  if (!artifacts_.empty()) {
    // The file name takes at most 24 characters of the step's name: "lines listed with measured
    // latency" becomes "failed-lines-listed-with-measur.png" once the spaces are replaced.
    const std::string shot = artifacts_ + "/failed-" + std::string(name).substr(0, 24) + ".png";
    std::string file = shot;
    // The replacement starts after the directory and its slash, so a space in the artifact
    // directory's own path stays as it is and the path still points there.
    std::replace(file.begin() + static_cast<long>(artifacts_.size()) + 1, file.end(), ' ', '-');
    if (h_.grab().save(QString::fromStdString(file))) {
      std::fprintf(out_, "      screen at the failure: %s\n", file.c_str());
    }
  }
  // The node servers' log is added only to a failure, to show whether the traffic got as far as a
  // node.
  const std::string log = stack_.accessLog();
  if (!log.empty())
    std::fprintf(out_, "      node servers' access log (last lines):\n%s", log.c_str());
  std::fflush(out_);
  return false;
}

// Reads the provider anew on each call, so it can be polled inside a wait condition.
TunnelState Flow::tunnel() { return h_.graph().read(connectionProvider); }

QString Flow::phaseName() { return tunnelPhaseName(tunnel().phase); }

QString Flow::location() { return h_.graph().read(routerProvider)->state().location; }

// The text of an item, or the texts of the items inside it.
QString Flow::itemText(const QString& key) {
  // A missing item gives an empty string, the same as an item without text. Callers that must tell
  // the two apart have to look the item up themselves.
  QQuickItem* item = h_.find(key);
  if (!item) return {};
  // The item's own text wins, and the items inside it are then not looked at. That keeps a
  // control's text from being joined with that of its inner label.
  const QString own = item->property("text").toString();
  if (!own.isEmpty()) return own;
  QStringList parts;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    for (QQuickItem* child : i->childItems()) {
      // An invisible child is skipped with everything below it, so labels that are hidden at the
      // moment do not end up in the compared text.
      if (!child->isVisible()) continue;
      const QString t = child->property("text").toString();
      if (!t.isEmpty()) parts << t;
      walk(child);
    }
  };
  walk(item);
  // simplified() trims the ends and reduces runs of white space, including line breaks, to one
  // space, so comparisons do not depend on the layout.
  return parts.join(QLatin1Char(' ')).simplified();
}

// Everything with this key in the window: popups show their content in the window's overlay,
// outside the root item, and pages pushed at run time are not the root's children either.
QList<QObject*> Flow::objectsNamed(const QString& name) {
  // An item can be reached both as a visual child and as an object child, hence the check for
  // duplicates before each addition.
  QList<QObject*> found;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->objectName() == name && !found.contains(item)) found << item;
    // A popup is a QObject but not a QQuickItem, so it never appears among childItems(). It is
    // found here as an object child of an item on the walk, which is what lets openDialog() see
    // it.
    for (QObject* o : item->findChildren<QObject*>(name, Qt::FindDirectChildrenOnly)) {
      if (!found.contains(o)) found << o;
    }
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(h_.application().window().contentItem());
  return found;
}

// Returns the first item with this name, in the order of the walk, that has a size and is visible
// with an opacity above zero up to the root. Several items can share a name, for example the cards
// of a list or the same button on two pages of the stack.
QQuickItem* Flow::shownItem(const QString& name) {
  for (QObject* o : objectsNamed(name)) {
    auto* item = qobject_cast<QQuickItem*>(o);
    if (!item || item->width() <= 0 || item->height() <= 0) continue;
    bool shown = true;
    // The parents are checked one by one because opacity() gives only an item's own value: a
    // button inside a fully faded popup still has an opacity of 1.
    for (QQuickItem* i = item; i && shown; i = i->parentItem()) {
      shown = i->isVisible() && i->opacity() > 0.0;
    }
    if (shown) return item;
  }
  return nullptr;
}

// Clicks the centre of the shown item through the window, so the press lands on whatever lies on
// top at that point. True means only that the click was sent; callers wait for its effect.
bool Flow::clickShown(const QString& name) {
  QQuickItem* item = shownItem(name);
  if (!item) return false;
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(&h_.application().window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  return true;
}

// Scrolls the list holding the item so its centre is on screen, then clicks it.
bool Flow::scrollToAndClick(const QString& name) {
  QQuickItem* item = h_.find(name);
  if (!item) return false;
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    // The type is tested by its class name because QQuickFlickable is not part of Qt's public C++
    // headers. For the same reason its content item and scroll position are read and written as
    // properties.
    if (!p->inherits("QQuickFlickable")) continue;
    // Measured in the content item's coordinates, the position does not depend on how far the list
    // is scrolled already.
    const qreal inContent = item->mapToItem(p->property("contentItem").value<QQuickItem*>(),
                                            QPointF(0, item->height() / 2))
                                .y();
    // Puts the item's centre in the middle of the view, within the ends of the list. With a view
    // 600 high and content 1400 high, maxY is 800: a centre at 1250 asks for 950 and gets 800, and
    // one at 100 asks for -200 and gets 0. Content shorter than the view gives a maxY of 0, which
    // keeps the range for clamp valid.
    const qreal maxY = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
    p->setProperty("contentY", std::clamp<qreal>(inContent - p->height() / 2, 0, maxY));
    // Only the nearest flickable is scrolled; any further out stay where they are.
    break;
  }
  h_.waitFor([] { return false; }, 100);  // one layout pass
  return h_.click(name);
}

// The open dialog (a popup) whose key is `name`, or null.
QObject* Flow::openDialog(const QString& name) {
  // A popup's "opened" becomes true only when its enter transition has ended, so a dialog still
  // sliding or fading in gives null. Objects with the same name but without that property are
  // passed over, as their missing value reads as false.
  for (QObject* o : objectsNamed(name)) {
    if (o->property("opened").toBool()) return o;
  }
  return nullptr;
}

// Puts the tunnel's own state beside the error on the screen, since a failed wait may come from
// either. A part that has nothing to say is left out.
QString Flow::describeFailureState() {
  const TunnelState s = tunnel();
  QString text = QStringLiteral("tunnel ") + tunnelPhaseName(s.phase);
  if (s.error) text += QStringLiteral(" (error ") + *s.error + QLatin1Char(')');
  const QString shown = itemText(QStringLiteral("connection-error"));
  if (!shown.isEmpty()) text += QStringLiteral(", screen error \"") + shown + QLatin1Char('"');
  return text;
}

// Waits for a phase but also stops at "failed", so a refused connection is reported at once and
// not after the full time. When waiting for "connected" and the tunnel fails after 3 s, the wait
// ends there, and the second look at the phase turns that into false.
bool Flow::waitForPhase(const QString& phase, int ms) {
  return h_.waitFor(
             [&] {
               const QString now = phaseName();
               return now == phase || (now == QLatin1String("failed") && phase != now);
             },
             ms) &&
         phaseName() == phase;
}

// Brings up a tab and waits until shownKey is on screen. The tab is not pressed if that key is
// shown already, so pass a key that belongs to that tab alone. The steps use index 0 for the
// connection, 1 for the lines and 2 for the membership.
bool Flow::openTab(int index, const QString& shownKey) {
  if (!h_.isShown(shownKey)) {
    if (!h_.click(QStringLiteral("orvik-tab-") + QString::number(index))) return false;
  }
  return h_.waitForShown(shownKey, kScreenWait);
}

// Sends the request through the local proxy on another thread and waits for it with the harness. A
// blocking request on this thread would stop the application that the tunnel and the screens
// depend on. The returned string is the request's error, empty when there was none; the HTTP
// status is left for the caller to check.
std::string Flow::fetchInBackground(const std::string& path, Fetch& result, int ms) {
  auto future = std::async(std::launch::async, [&] {
    return fetchThroughProxy(kMixedPort, kPageHost, stack_.page().port(), path,
                             std::chrono::milliseconds(ms));
  });
  // The screens keep running while the request is under way.
  h_.waitFor([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             ms + 2000);
  // get() blocks until the worker has finished, even if the wait above ran out. The worker uses
  // this call's arguments by reference, so it must not outlive the call.
  result = future.get();
  return result.error;
}

// Passes the welcome screen as a guest, then checks three things: the connection screen at "/", a
// signed-in account in the session, and the device report that the service stored for that
// account.
std::string Flow::guestStart() {
  if (!h_.waitForShown(QStringLiteral("welcome-start"), 30000)) {
    return "the welcome screen did not appear (location " + str(location()) + ")";
  }
  // The consent is given before the start button is pressed; the order matters for the step to get
  // past the welcome screen as a user would.
  if (!h_.click(QStringLiteral("welcome-consent"))) return "no consent box \"welcome-consent\"";
  if (!h_.click(QStringLiteral("welcome-start"))) return "no start button \"welcome-start\"";
  if (!h_.waitFor([&] { return location() == QLatin1String("/"); }, kScreenWait)) {
    return "still at " + str(location()) + " after the guest start";
  }
  if (!h_.waitForShown(QStringLiteral("connection-main-button"), kScreenWait)) {
    return "the connection screen shows no \"connection-main-button\"";
  }
  const SessionState session = h_.graph().read(sessionProvider);
  const auto account = signedInAccount(session);
  if (!account) return "no signed-in account after the guest start";
  // The start-up's device report, as the service stored it.
  Json report;
  // The result of the wait is not used: report stays null until a device row of this account
  // carries a report object, and that is what is tested afterwards. A row without a report just
  // keeps the wait going.
  h_.waitFor(
      [&] {
        for (const Json& d : stack_.devices()) {
          if (d.value("uid", "") == account->id.toStdString() && d["report"].is_object()) {
            report = d["report"];
          }
        }
        return !report.is_null();
      },
      kScreenWait);
  if (report.is_null()) return "the devices table holds no report of " + str(account->id);
  const qint64 width = asInt(report["screenWidth"]);
  const qint64 height = asInt(report["screenHeight"]);
  if (width <= 0 || height <= 0) return "the device report has no screen size: " + report.dump();
  detail_ = "guest account " + str(account->id) + ", on \"/\"; device reported at " +
            std::to_string(width) + "x" + std::to_string(height);
  return {};
}

// Checks the catalogue in three stages: the provider has data, each line has its row, and each
// latency badge has come to an end state. Only then are the readings judged, so a slow measurement
// is not taken for a missing one.
std::string Flow::linesMeasured() {
  if (!openTab(1, QStringLiteral("lines-page"))) return "the lines tab did not open";
  if (!h_.waitFor([&] { return h_.graph().read(linesProvider).hasData(); }, kScreenWait)) {
    return "the line catalogue did not load";
  }
  const std::vector<Line> lines = h_.graph().read(linesProvider).value();
  if (lines.empty()) return "the service listed no lines";
  // An absent badge gives an empty status, which settled() counts as not finished yet.
  auto status = [&](const Line& l) {
    QQuickItem* badge = h_.find(lineKey(QStringLiteral("line-latency-"), l.id));
    return badge ? badge->property("status").toString() : QString();
  };
  for (const Line& l : lines) {
    if (!h_.waitFor([&] { return h_.find(lineKey(QStringLiteral("select-line-"), l.id)); },
                    kScreenWait)) {
      return "line " + str(l.id) + " is not listed (no \"select-line-" + str(l.id) + "\")";
    }
  }
  // "failed" also ends the wait, since nothing more will come of that reading; whether it is
  // acceptable is decided further down.
  const auto settled = [&] {
    return std::all_of(lines.begin(), lines.end(), [&](const Line& l) {
      const QString s = status(l);
      return s == QLatin1String("measured") || s == QLatin1String("locked") ||
             s == QLatin1String("failed");
    });
  };
  if (!h_.waitFor(settled, 30000)) {
    // On a timeout every line is listed as id=status, which shows the ones that are still open.
    QStringList open;
    for (const Line& l : lines) open << l.id + QLatin1Char('=') + status(l);
    return "latency readings did not settle: " + str(open.join(QLatin1Char(' ')));
  }
  QStringList shown;
  int measured = 0;
  for (const Line& l : lines) {
    const QString s = status(l);
    if (s == QLatin1String("measured")) ++measured;
    const QString text = itemText(lineKey(QStringLiteral("line-latency-"), l.id));
    shown << QStringLiteral("%1 %2 %3 [%4]")
                 .arg(l.id, l.country, l.name, s == QLatin1String("measured") ? text : s);
  }
  // Lines with a group above 50 need a membership and may stay locked; those up to and including
  // 50 must have been measured. A group 50 line with "failed" fails the step, a group 51 line with
  // "locked" does not. Without any free line this test is true by itself, so measured == 0 is
  // checked as well.
  const bool freeMeasured = std::all_of(lines.begin(), lines.end(), [&](const Line& l) {
    return l.group > 50 || status(l) == QLatin1String("measured");
  });
  if (measured == 0 || !freeMeasured) {
    return "free lines without a measurement: " + str(shown.join(QStringLiteral("; ")));
  }
  detail_ = std::to_string(lines.size()) + " lines, " + std::to_string(measured) +
            " measured: " + str(shown.join(QStringLiteral("; ")));
  return {};
}

// Connects with the automatic choice of line. It makes sure that no line is selected, checks the
// name on the location card, presses the main button, and accepts the result only when the tunnel,
// the status text and the proxy port agree.
std::string Flow::connectSmart() {
  // An empty lineProvider stands for the automatic choice. A line left over from earlier would
  // make the run connect to that line instead.
  if (h_.graph().read(lineProvider).has_value()) {
    // A line is chosen: go back to the automatic choice on the lines screen.
    if (!openTab(1, QStringLiteral("line-auto-select"))) return "no \"line-auto-select\"";
    h_.click(QStringLiteral("line-auto-select"));
    if (!h_.waitFor([&] { return !h_.graph().read(lineProvider).has_value(); }, kShortWait)) {
      return "\"line-auto-select\" did not choose the automatic line";
    }
  }
  if (!openTab(0, QStringLiteral("connection-main-button")))
    return "the connection tab did not open";
  const QString name = QStringLiteral("Smart location");
  if (!h_.waitFor([&] { return itemText(QStringLiteral("connection-location-name")) == name; },
                  kShortWait)) {
    return "the location card shows \"" +
           str(itemText(QStringLiteral("connection-location-name"))) + "\", not \"Smart location\"";
  }
  if (!h_.click(QStringLiteral("connection-main-button"))) return "the main button is not shown";
  if (!waitForPhase(QStringLiteral("connected"), kConnectWait)) {
    return "not connected: " + str(describeFailureState());
  }
  // The phase comes from the provider and the text from the screen; the text is given a moment to
  // follow, and a screen that never does is a failure of its own.
  if (!h_.waitFor(
          [&] {
            return itemText(QStringLiteral("connection-status")) == QLatin1String("Connected");
          },
          kShortWait)) {
    return "tunnel connected but the screen shows \"" +
           str(itemText(QStringLiteral("connection-status"))) + "\"";
  }
  // The phase alone does not show that the proxy accepts connections, and the steps after this one
  // send their requests to that port.
  if (!waitForPort(kMixedPort, std::chrono::milliseconds(kShortWait))) {
    return "connected, but nothing listens on 127.0.0.1:13434";
  }
  detail_ = "\"Smart location\", status \"Connected\", node " +
            str(tunnel().nodeId.value_or(QStringLiteral("?")));
  return {};
}

// Fetches the test page through the proxy and proves the way it took. The marker shows that the
// answer is the real page, and the page's record of its visitors shows that the request came out
// of one of the stack's nodes. Also used by switchLine() and connectMemberLine(), which build on
// lastNode_ and detail_.
std::string Flow::fetchPage() {
  // Counted before the request so that a visit from an earlier step cannot pass for this one.
  const size_t before = stack_.page().pageVisitors().size();
  Fetch f;
  const std::string url =
      std::string("http://") + kPageHost + ":" + std::to_string(stack_.page().port()) + "/";
  if (std::string e = fetchInBackground("/", f, 15000); !e.empty()) {
    return "GET " + url + " through 127.0.0.1:13434: " + e;
  }
  if (f.status != 200) return "GET " + url + " answered " + std::to_string(f.status);
  if (f.body.find(stack_.page().marker()) == std::string::npos) {
    return "the answer lacks the page's marker: " + f.body.substr(0, 200);
  }
  const auto visitors = stack_.page().pageVisitors();
  if (visitors.size() <= before) return "the page saw no request";
  // The newest visitor address is traced back to a node. No match means that the page was reached
  // by a way around the tunnel, even though the content was right.
  const Node* node = stack_.nodeFrom(visitors.back());
  if (!node) {
    return "the page was reached from " + visitors.back() + ", not through a node";
  }
  // Kept as text for later steps: switchLine() picks a line that avoids this node, and both line
  // checks compare it with the nodes of the line in use.
  lastNode_ = std::to_string(node->id);
  detail_ = "GET " + url + " via 127.0.0.1:13434 -> 200 with marker \"" + stack_.page().marker() +
            "\"; carried by node " + lastNode_ + " (" + node->tag +
            ", 127.0.0.1:" + std::to_string(node->port) + "); tunnel reports node " +
            str(tunnel().nodeId.value_or(QStringLiteral("?")));
  return {};
}

// Keeps a download running on a second thread while this one watches the figures, because a rate
// appears only while data flows.
std::string Flow::ratesShown() {
  if (!openTab(0, QStringLiteral("connection-overview"))) {
    return "the figures \"connection-overview\" are not shown while connected";
  }
  // Both values are shared between the two threads, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<long long> bytes{0};
  // Destroying a thread that is still joinable ends the process, so no return may be placed
  // between here and the join below.
  std::thread load([&] {
    while (!stop) {
      const Fetch f = fetchThroughProxy(kMixedPort, kPageHost, stack_.page().port(),
                                        "/bytes/2097152", std::chrono::milliseconds(10000));
      bytes += static_cast<long long>(f.body.size());
      // With a proxy that refuses at once, the loop would otherwise spin without a pause.
      if (!f.error.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // An empty text, a dash or a value starting with "0 " counts as no traffic. "0 B/s" is rejected,
  // while "0.5 MB/s" passes because a point follows the zero and not a space.
  const auto moving = [&](const QString& key) {
    const QString t = itemText(key);
    return !t.isEmpty() && t != QStringLiteral("—") && !t.startsWith(QLatin1String("0 "));
  };
  const bool shown =
      h_.waitFor([&] { return moving(QStringLiteral("connection-download-value")); }, 20000);
  // The figures are read before the download is stopped, as the rates may fall back to zero
  // afterwards.
  const QString down = itemText(QStringLiteral("connection-download-value"));
  const QString up = itemText(QStringLiteral("connection-upload-value"));
  const QString time = itemText(QStringLiteral("connection-time-value"));
  const QString latency = itemText(QStringLiteral("connection-latency-value"));
  stop = true;
  // The loop looks at stop only between requests, so the join can take as long as the request
  // under way, which has a limit of 10 s.
  load.join();
  if (!shown) {
    return "no download rate shown (\"" + str(down) + "\") after " + std::to_string(bytes.load()) +
           " bytes through the proxy";
  }
  // Shifting right by 20 divides by 1048576: five full answers of 2097152 bytes make 10485760,
  // shown as 10 MiB. A remainder is dropped.
  detail_ = "download " + str(down) + ", upload " + str(up) + ", connected for " + str(time) +
            ", latency " + str(latency) + " (" + std::to_string(bytes.load() >> 20) +
            " MiB fetched)";
  return {};
}

// Changes the line while connected and proves by a new request that the traffic moved to a node of
// that line. It needs a standing connection, for the confirmation dialog, and lastNode_ from an
// earlier fetchPage().
std::string Flow::switchLine() {
  if (!openTab(1, QStringLiteral("lines-page"))) return "the lines tab did not open";
  const std::vector<Line> lines = h_.graph().read(linesProvider).value();
  // A free line whose nodes leave out the one that carried the last request, when there is one.
  const Line* target = nullptr;
  // The first free line is kept as a fallback and replaced by the first one that avoids the last
  // node. If node 3 carried the request, and line A has nodes 3 and 4 and line B has node 5, A is
  // taken first, then B replaces it and the search ends. If every line includes node 3, A stays.
  for (const Line& l : lines) {
    if (l.group > 50) continue;
    const auto nodes = stack_.lineNodes().find(str(l.id));
    const bool avoids = nodes != stack_.lineNodes().end() &&
                        std::find(nodes->second.begin(), nodes->second.end(),
                                  std::atoi(lastNode_.c_str())) == nodes->second.end();
    if (!target || avoids) target = &l;
    if (avoids) break;
  }
  if (!target) return "no free line to switch to";
  const Line line = *target;
  const QString key = lineKey(QStringLiteral("select-line-"), line.id);
  if (!h_.waitForShown(key, kScreenWait) || !scrollToAndClick(key)) {
    return "cannot press " + str(key);
  }
  if (!h_.waitFor([&] { return openDialog(QStringLiteral("orvik-confirm")); }, kShortWait)) {
    return "no confirmation \"orvik-confirm\" before switching while connected";
  }
  // The button sits in the dialog, whose content lies in the window's overlay, so it is looked up
  // with clickShown().
  if (!clickShown(QStringLiteral("confirm"))) return "no \"confirm\" button in the dialog";
  // Both conditions are needed: right after the press the tunnel may still be "connected" on the
  // old line, and the new choice alone does not mean that it is connected.
  if (!h_.waitFor(
          [&] {
            const auto chosen = h_.graph().read(lineProvider);
            return chosen && chosen->id == line.id && phaseName() == QLatin1String("connected");
          },
          kConnectWait)) {
    return "not reconnected on line " + str(line.id) + ": " + str(describeFailureState());
  }
  // Saved first because fetchPage() overwrites lastNode_.
  const std::string previous = lastNode_;
  if (std::string e = fetchPage(); !e.empty()) return "after the switch: " + e;
  const auto nodes = stack_.lineNodes().find(str(line.id));
  // A line that the stack has no node list for is not checked here; connectMemberLine() treats the
  // same case as a failure.
  if (nodes != stack_.lineNodes().end() &&
      std::find(nodes->second.begin(), nodes->second.end(), std::atoi(lastNode_.c_str())) ==
          nodes->second.end()) {
    return "line " + str(line.id) + " was carried by node " + lastNode_ +
           ", which is not one of its nodes";
  }
  // The detail_ at the end is still the one fetchPage() wrote, so the printed line tells of the
  // switch and then of the request.
  detail_ = "line " + str(line.id) + " (" + str(line.country) + " " + str(line.name) + "): node " +
            previous + " -> node " + lastNode_ + "; " + detail_;
  return {};
}

// Presses the same main button that connects, so the tunnel must be up when this step starts.
// Afterwards it checks the phase, the status text and that the proxy no longer carries a request.
std::string Flow::disconnect() {
  if (!openTab(0, QStringLiteral("connection-main-button")))
    return "the connection tab did not open";
  if (!h_.click(QStringLiteral("connection-main-button"))) return "the main button is not shown";
  if (!waitForPhase(QStringLiteral("disconnected"), 20000)) {
    return "not disconnected: " + str(describeFailureState());
  }
  if (!h_.waitFor(
          [&] {
            return itemText(QStringLiteral("connection-status")) == QLatin1String("Not connected");
          },
          kShortWait)) {
    return "the screen shows \"" + str(itemText(QStringLiteral("connection-status"))) + "\"";
  }
  Fetch f;
  // Here the request is meant to fail, so its error is not returned but shown in the detail. The
  // limit of 3 s keeps the step short if the proxy does not answer at all.
  fetchInBackground("/", f, 3000);
  if (f.ok()) return "the proxy still carries requests after the disconnect";
  detail_ = "status \"Not connected\"; the proxy no longer answers (" + f.error + ")";
  return {};
}

// Chooses a line that the guest has no right to, tries to connect and follows the membership
// prompt to /membership. It ends on that page on purpose, because bindAccount() starts there.
std::string Flow::gatedLine() {
  if (!openTab(1, QStringLiteral("lines-page"))) return "the lines tab did not open";
  const std::vector<Line> lines = h_.graph().read(linesProvider).value();
  const Line* gated = nullptr;
  for (const Line& l : lines) {
    if (l.group > 50 && (!gated || l.id == QLatin1String("102"))) gated = &l;
  }
  if (!gated) return "the catalogue has no membership line";
  const Line line = *gated;
  const QString key = lineKey(QStringLiteral("select-line-"), line.id);
  if (!h_.waitForShown(key, kScreenWait) || !scrollToAndClick(key)) {
    return "cannot press " + str(key);
  }
  // The confirmation appears only in some states, so its absence is no failure; the step then just
  // spends the full second waiting.
  if (h_.waitFor([&] { return openDialog(QStringLiteral("orvik-confirm")); }, 1000)) {
    if (!clickShown(QStringLiteral("confirm"))) return "no \"confirm\" in the switch confirmation";
  }
  if (!h_.waitFor(
          [&] {
            const auto chosen = h_.graph().read(lineProvider);
            return chosen && chosen->id == line.id;
          },
          kShortWait)) {
    return "line " + str(line.id) + " was not chosen";
  }
  if (!openTab(0, QStringLiteral("connection-main-button")))
    return "the connection tab did not open";
  // The button is pressed only when not connected, because on a standing connection the same
  // button disconnects.
  if (phaseName() != QLatin1String("connected") &&
      !h_.click(QStringLiteral("connection-main-button"))) {
    return "the main button is not shown";
  }
  if (!h_.waitFor([&] { return shownItem(QStringLiteral("viewMembership")) != nullptr; },
                  kConnectWait)) {
    return "no membership prompt (\"viewMembership\"): " + str(describeFailureState());
  }
  // The prompt as the user reads it: once it has finished opening.
  QObject* dialog = nullptr;
  // The button inside the prompt can be visible before the dialog has finished opening, so the
  // wait goes on until openDialog() reports it as open. The lambda keeps the pointer for the reads
  // below.
  h_.waitFor([&] { return (dialog = openDialog(QStringLiteral("membership-access-dialog"))); },
             kShortWait);
  if (!dialog) return "the membership prompt did not finish opening";
  const QString prompt = QStringLiteral("\"") + dialog->property("message").toString() + '"';
  // The tunnel's error is read before leaving the screen, so that the detail shows the refusal
  // that belongs to this prompt.
  const QString refusal = tunnel().error.value_or(QString());
  if (!clickShown(QStringLiteral("viewMembership"))) return "cannot press \"viewMembership\"";
  if (!h_.waitFor([&] { return location() == QLatin1String("/membership"); }, kShortWait)) {
    return "\"viewMembership\" led to " + str(location()) + ", not /membership";
  }
  // Until it has faded out the prompt still covers the window and takes its clicks.
  if (!h_.waitFor([&] { return !dialog->property("visible").toBool(); }, kShortWait)) {
    return "the membership prompt stays on screen";
  }
  // Set only at the very end: a step that failed on the way leaves it empty, and
  // connectMemberLine() then refuses to start.
  gatedLineId_ = line.id;
  detail_ = "line " + str(line.id) + " (" + str(line.country) + " " + str(line.name) + ", level " +
            std::to_string(line.group) + "): prompt " + str(prompt.left(160)) +
            " (tunnel error \"" + str(refusal) + "\") -> /membership";
  return {};
}

// The && chain stops at the first failure, which the later steps rely on: the rates and the switch
// need the connection, and the switch needs the node found by the page request.
bool Flow::runMainPath() {
  return step("guest start", [&] { return guestStart(); }) &&
         step("lines listed with measured latency", [&] { return linesMeasured(); }) &&
         step("connect with \"Smart location\"", [&] { return connectSmart(); }) &&
         step("page through 127.0.0.1:13434", [&] { return fetchPage(); }) &&
         step("rates shown", [&] { return ratesShown(); }) &&
         step("switch line", [&] { return switchLine(); }) &&
         step("disconnect", [&] { return disconnect(); });
}

bool Flow::runGatedLine() {
  return step("membership-gated line", [&] { return gatedLine(); });
}

// Continues where runGatedLine() ends, on /membership with the refused line remembered. Each step
// uses the outcome of the one before: the bound account resumes the purchase, the purchase yields
// the link, and the payment opens the line.
bool Flow::runPurchase() {
  return step("bind an e-mail account", [&] { return bindAccount(); }) &&
         step("buy the line's plan through a channel", [&] { return buyPlan(); }) &&
         step("confirm on the payment page", [&] { return confirmPayment(); }) &&
         step("connect on the member line", [&] { return connectMemberLine(); });
}

// Starts a purchase as a guest, which must lead to the binding page, binds an e-mail address with
// the code from the service's log, and checks that the purchase then resumes by itself with the
// choice of channel.
std::string Flow::bindAccount() {
  if (location() != QLatin1String("/membership"))
    return "not on /membership but " + str(location());
  if (!h_.waitForShown(QStringLiteral("membership-purchase"), kScreenWait) ||
      !h_.click(QStringLiteral("membership-purchase"))) {
    return "no purchase button \"membership-purchase\"";
  }
  if (!h_.waitFor([&] { return location() == QLatin1String("/auth/bind"); }, kShortWait)) {
    return "a guest's purchase led to " + str(location()) + ", not /auth/bind";
  }
  if (!h_.waitForShown(QStringLiteral("auth-bind-reason"), kShortWait)) {
    return "the binding page does not say why a purchase needs it";
  }
  const QString email = QStringLiteral("e2e-%1-%2@velmora.test")
                            .arg(::getpid())
                            .arg(QDateTime::currentSecsSinceEpoch());
  if (!h_.waitForShown(QStringLiteral("auth-email-input"), kShortWait) ||
      !h_.type(QStringLiteral("auth-email-input"), email) ||
      !h_.type(QStringLiteral("auth-password-input"), QStringLiteral("e2e-password-1"))) {
    return "the binding form has no e-mail or password field";
  }
  // The consent box is not required to be there; it is ticked only when the form shows it.
  if (h_.isShown(QStringLiteral("auth-consent"))) h_.click(QStringLiteral("auth-consent"));
  if (!h_.click(QStringLiteral("auth-send-code"))) return "no \"auth-send-code\"";
  // The service "mails" the code to its log.
  const QRegularExpression mailed(
      QStringLiteral("code for %1: (\\d{6})").arg(QRegularExpression::escape(email)));
  QString code;
  if (!h_.waitFor(
          [&] {
            // The whole log is read again on each poll, as the line is written some time after the
            // button was pressed.
            const auto m = mailed.match(QString::fromStdString(readFile(stack_.serviceLog())));
            if (m.hasMatch()) code = m.captured(1);
            return !code.isEmpty();
          },
          kScreenWait)) {
    return "no code for " + str(email) + " in " + stack_.serviceLog();
  }
  if (!h_.type(QStringLiteral("auth-code-input"), code) ||
      !h_.click(QStringLiteral("auth-submit"))) {
    return "cannot submit the binding form";
  }
  // Bound, the purchase carries on: back on the membership tab, asked for a channel.
  if (!h_.waitFor([&] { return location() == QLatin1String("/membership"); }, kScreenWait)) {
    return "at " + str(location()) + " after binding, not back at the purchase on /membership";
  }
  if (!h_.waitForShown(QStringLiteral("payment-channel-1"), kScreenWait)) {
    return "back on /membership, but the purchase did not ask for a channel";
  }
  // Being back on the page is not enough: the session itself must hold an account that is no
  // longer a guest and carries this very address.
  const auto account = signedInAccount(h_.graph().read(sessionProvider));
  if (!account || account->isGuest || account->email != email) {
    return "the account is not the bound " + str(email);
  }
  detail_ = str(email) + " (code " + str(code) + " from the service log), account " +
            str(account->id) + "; back at the purchase";
  return {};
}

// Works from two starting points: with the channel sheet that binding left open, or from the
// membership tab, where it presses the purchase button itself. It ends when the launcher has been
// given a payment link, from which the order id is taken.
std::string Flow::buyPlan() {
  // The purchase that binding resumed has its channel sheet open already.
  const bool resumed = h_.isShown(QStringLiteral("payment-channel-1"));
  if (!resumed && !openTab(2, QStringLiteral("membership-page"))) {
    return "the membership tab did not open";
  }
  // With the sheet open, the purchase button lies beneath it and only has to exist; otherwise it
  // must be on screen to be pressed.
  if (!h_.find(QStringLiteral("membership-purchase")) ||
      (!resumed && !h_.waitForShown(QStringLiteral("membership-purchase"), kScreenWait))) {
    return "no plan to buy: " + str(itemText(QStringLiteral("membership-purchase-surface")));
  }
  // The summary's price is rich text: its tags are not part of what it says.
  const QString plan = itemText(QStringLiteral("membership-purchase-summary"))
                           .remove(QRegularExpression(QStringLiteral("<[^>]*>")));
  // Counted before anything is pressed, so that only a link from this purchase ends the wait
  // below.
  const int before = paymentLinks().size();
  if (!resumed && !clickShown(QStringLiteral("membership-purchase"))) {
    return "cannot press \"membership-purchase\"";
  }
  if (!h_.waitForShown(QStringLiteral("payment-channel-1"), kScreenWait)) {
    return "the channel sheet shows no channel \"payment-channel-1\"";
  }
  if (!h_.click(QStringLiteral("payment-channel-1"))) return "cannot choose channel 1";
  if (!h_.waitFor([&] { return paymentLinks().size() > before; }, kScreenWait)) {
    return "no payment link was opened; the screen says \"" +
           str(itemText(QStringLiteral("membership-message"))) + "\"";
  }
  const QUrl link = paymentLinks().back();
  // The order id is the last part of the path: "/dev/pay/A17" gives "A17". A path ending in a
  // slash gives an empty id and is rejected below.
  orderId_ = link.path().section(QLatin1Char('/'), -1);
  if (!link.path().startsWith(QLatin1String("/dev/pay/")) || orderId_.isEmpty()) {
    return "unexpected payment link " + str(link.toString());
  }
  detail_ = str(plan) + " via channel 1: order " + str(orderId_) + ", link " + str(link.toString());
  return {};
}

// Plays the person at the payment page: it loads the link, posts the page's form back and then
// waits for the application to notice on its own. It needs the link recorded by buyPlan() and ends
// by checking that the service lists the order as paid.
std::string Flow::confirmPayment() {
  const QUrl link = paymentLinks().back();
  QNetworkAccessManager net;
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  // The stack's certificate authority is added to a copy of the default settings, so it is
  // accepted for these two requests only and the application's own connections are not affected.
  tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(stack_.caFile())));
  // Waits through the harness so that the application and the network code keep running. Returns
  // the HTTP status, or 0 when the time ran out or no HTTP answer came, so comparing with 200
  // covers each kind of failure. A reply given up on belongs to net and is deleted with it.
  auto send = [&](QNetworkReply* reply, QByteArray& body) {
    if (!h_.waitFor([&] { return reply->isFinished(); }, kScreenWait)) return 0;
    body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
  };
  QNetworkRequest request(link);
  request.setSslConfiguration(tls);
  QByteArray page;
  if (send(net.get(request), page) != 200) return "the payment page did not load";
  // The page's own form carries the token that lets it confirm.
  const auto token = QRegularExpression(QStringLiteral("name=\"token\" value=\"([0-9a-f]+)\""))
                         .match(QString::fromUtf8(page));
  if (!token.hasMatch()) return "the payment page has no form token";
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    QStringLiteral("application/x-www-form-urlencoded"));
  QByteArray answer;
  const QByteArray form = "action=confirm&token=" + token.captured(1).toLatin1();
  if (send(net.post(request, form), answer) != 200) return "the confirmation was refused";
  // Nothing is pressed in the application here: it has to learn of the payment by itself.
  if (!h_.waitFor(
          [&] {
            return itemText(QStringLiteral("membership-message")) ==
                   QLatin1String("Purchase confirmed");
          },
          20000)) {
    return "the screen says \"" + str(itemText(QStringLiteral("membership-message"))) +
           "\", not \"Purchase confirmed\"";
  }
  if (!h_.waitForShown(QStringLiteral("membership-status-line"), kScreenWait)) {
    return "the membership card shows no membership line";
  }
  const QString membership = itemText(QStringLiteral("membership-status-line"));
  // The order as the orders page reads it.
  Json orders;
  auto repository = h_.graph().read(repositoryProvider);
  bool done = false;
  std::string failure;
  // The coroutine gets its data as parameters and captures nothing. Parameters are copied into the
  // coroutine's frame, whereas captures live in the lambda object, which is gone after this
  // statement while the fetch is still suspended. The shared pointer also keeps the repository
  // alive until then.
  [](std::shared_ptr<BusinessRepository> repository, Json* out, bool* done,
     std::string* failure) -> QCoro::Task<> {
    try {
      *out = co_await repository->fetch(QStringLiteral("order_list"));
    } catch (const std::exception& e) {
      *failure = e.what();
    } catch (...) {
      *failure = "order_list failed";
    }
    *done = true;
  }(repository, &orders, &done, &failure);
  // done is set last, after a result as well as after an error, so failure is final once the wait
  // has ended.
  if (!h_.waitFor([&] { return done; }, kScreenWait) || !failure.empty()) {
    return "the order list did not load: " + failure;
  }
  bool listed = false;
  for (const Json& o : asList(orders)) {
    // The order counts only if the same entry has both the id and pay_status 1; another paid order
    // does not help.
    listed = listed ||
             (asMap(o)["order_id"] == orderId_.toStdString() && asInt(asMap(o)["pay_status"]) == 1);
  }
  if (!listed) return "order " + str(orderId_) + " is not listed as paid: " + orders.dump();
  detail_ = "\"Purchase confirmed\"; card \"" + str(membership) + "\"; order " + str(orderId_) +
            " paid in order_list";
  return {};
}

// Repeats the choice that gatedLine() saw refused, now with a membership, and proves with a
// request that a node of that line carries the traffic.
std::string Flow::connectMemberLine() {
  if (gatedLineId_.isEmpty()) return "no gated line was found earlier";
  if (!openTab(1, QStringLiteral("lines-page"))) return "the lines tab did not open";
  const QString key = lineKey(QStringLiteral("select-line-"), gatedLineId_);
  if (!h_.waitForShown(key, kScreenWait) || !scrollToAndClick(key))
    return "cannot press " + str(key);
  if (h_.waitFor([&] { return openDialog(QStringLiteral("orvik-confirm")); }, 1000)) {
    if (!clickShown(QStringLiteral("confirm"))) return "no \"confirm\" in the switch confirmation";
  }
  if (!openTab(0, QStringLiteral("connection-main-button")))
    return "the connection tab did not open";
  // "connecting" is accepted too, because choosing the line may already have started a connection,
  // and pressing the button could then interfere with it.
  if (phaseName() != QLatin1String("connected") && phaseName() != QLatin1String("connecting") &&
      !h_.click(QStringLiteral("connection-main-button"))) {
    return "the main button is not shown";
  }
  if (!waitForPhase(QStringLiteral("connected"), kConnectWait)) {
    return "not connected on line " + str(gatedLineId_) + ": " + str(describeFailureState());
  }
  if (std::string e = fetchPage(); !e.empty()) return e;
  const auto nodes = stack_.lineNodes().find(str(gatedLineId_));
  // A line missing from the stack's node list is a failure here, since the step could not prove
  // which line was used.
  if (nodes == stack_.lineNodes().end() ||
      std::find(nodes->second.begin(), nodes->second.end(), std::atoi(lastNode_.c_str())) ==
          nodes->second.end()) {
    return "the page came through node " + lastNode_ + ", not one of line " + str(gatedLineId_) +
           "'s";
  }
  detail_ =
      "line " + str(gatedLineId_) + " connected; page through node " + lastNode_ + "; " + detail_;
  return {};
}

// Runs after the purchase, as the first step looks for the order bought there. The steps open
// their pages through the router and leave them again when they succeed.
bool Flow::runExtras() {
  return step("the paid order on the orders page", [&] { return paidOrderListed(); }) &&
         step("an announcement read", [&] { return announcementRead(); }) &&
         step("the prize draw entered", [&] { return drawEntered(); });
}

std::string Flow::paidOrderListed() {
  if (orderId_.isEmpty()) return "no order was bought earlier";
  Router& router = *h_.graph().read(routerProvider);
  router.push(QStringLiteral("/business/orders"));
  QQuickItem* card = nullptr;
  const bool found = h_.waitFor(
      [&] {
        // Cards are told apart by their orderId property, since they all share one name; the
        // search is repeated until the list has loaded.
        for (QObject* o : objectsNamed(QStringLiteral("order-card"))) {
          if (o->property("orderId").toString() == orderId_) card = qobject_cast<QQuickItem*>(o);
        }
        return card != nullptr;
      },
      kScreenWait);
  if (!found) return "order " + str(orderId_) + " is not on the orders page";
  // The status chip's text key and what it shows.
  QString key;
  QStringList shown;
  // The chip's text key decides whether the order is paid, independent of the language; the
  // visible text is collected only for the report.
  for (QQuickItem* chip : card->findChildren<QQuickItem*>(QStringLiteral("order-status"))) {
    key = chip->property("key").toString();
    for (QQuickItem* t : chip->findChildren<QQuickItem*>()) {
      if (t->isVisible() && !t->property("text").toString().isEmpty())
        shown << t->property("text").toString();
    }
  }
  const QString status = shown.join(QLatin1Char(' '));
  // The page is left before the verdict, so the next step starts from the same place. Key and text
  // were copied beforehand, because the card may be destroyed together with its page.
  router.pop();
  if (key != QLatin1String("statusPaid")) {
    return "order " + str(orderId_) + " shows \"" + str(status) + "\" (" + str(key) + "), not paid";
  }
  detail_ = "order " + str(orderId_) + " \"" + str(status) + "\"";
  return {};
}

// Opens an announcement from the list and checks that the unread count drops by exactly one after
// coming back.
std::string Flow::announcementRead() {
  Router& router = *h_.graph().read(routerProvider);
  router.push(QStringLiteral("/business/notices"));
  bool counted = false;
  int before = 0;
  h_.waitFor(
      [&] {
        // counted is false while the count is missing or is not a number, so the wait goes on
        // until there is a real figure and a card to press.
        before = itemText(QStringLiteral("unread-count")).toInt(&counted);
        return counted && shownItem(QStringLiteral("notice-card")) != nullptr;
      },
      kScreenWait);
  if (!counted || before < 1)
    return "no unread announcement (count " + std::to_string(before) + ")";
  if (!clickShown(QStringLiteral("notice-card"))) return "no announcement to open";
  if (!h_.waitFor([&] { return shownItem(QStringLiteral("bulletin-detail-page")) != nullptr; },
                  kShortWait)) {
    return "the announcement did not open";
  }
  // The title is read while the announcement is still open; after the pop the title bar is that of
  // the list.
  const QString title = itemText(QStringLiteral("title-bar-title"));
  router.pop();
  int after = before;
  if (!h_.waitFor(
          [&] {
            bool ok = false;
            after = itemText(QStringLiteral("unread-count")).toInt(&ok);
            // Any other change fails: with 3 unread before, only 2 is accepted. The last value
            // read stays in after for the message.
            return ok && after == before - 1;
          },
          kScreenWait)) {
    return "the unread count went from " + std::to_string(before) + " to " + std::to_string(after) +
           ", not one less";
  }
  // The second pop leaves the list itself; the first one left only the announcement.
  router.pop();
  detail_ = "\"" + str(title) + "\" read; unread " + std::to_string(before) + " -> " +
            std::to_string(after);
  return {};
}

// Enters the prize draw and waits for an outcome. Any outcome will do, a win or not: the step
// reports the text and does not judge it.
std::string Flow::drawEntered() {
  Router& router = *h_.graph().read(routerProvider);
  router.push(QStringLiteral("/business/lottery"));
  QQuickItem* enter = nullptr;
  if (!h_.waitFor(
          [&] {
            // The button can be shown but disabled when the account may not take part. The wait
            // then runs out, and the page's own text on eligibility becomes the reason.
            enter = shownItem(QStringLiteral("lottery-claim"));
            return enter && enter->isEnabled();
          },
          kScreenWait)) {
    return "the draw cannot be entered: " + str(itemText(QStringLiteral("lottery-eligibility")));
  }
  if (!clickShown(QStringLiteral("lottery-claim"))) return "cannot press \"lottery-claim\"";
  if (!h_.waitFor([&] { return shownItem(QStringLiteral("lottery-result")) != nullptr; },
                  kScreenWait)) {
    return "no outcome after entering the draw";
  }
  const QString outcome = itemText(QStringLiteral("lottery-result"));
  router.pop();
  detail_ = "outcome \"" + str(outcome) + "\"";
  return {};
}

// Asks a tunnel helper that is still running to exit, through the command-line program in the
// build directory. It does its best and reports nothing: the program's exit status is not looked
// at.
void stopTunnelHelper(const std::string& buildDir, const std::string& supportDir) {
  const std::string token = supportDir + "/tunnel-auth-token";
  const std::string helper = buildDir + "/bin/OrvikCli";
  // Does nothing unless the token can be read, the program can be run and something answers on the
  // port within 300 ms, so it is harmless to call when no helper was started.
  if (supportDir.empty() || ::access(token.c_str(), R_OK) != 0 ||
      ::access(helper.c_str(), X_OK) != 0 || !waitForPort(18120, std::chrono::milliseconds(300))) {
    return;
  }
  const pid_t pid = ::fork();
  // The child only replaces itself with the program. If that fails it leaves through _exit(),
  // which skips the exit handlers and the buffered output inherited from the parent, so nothing is
  // run or printed twice.
  if (pid == 0) {
    ::execl(helper.c_str(), helper.c_str(), "-D", supportDir.c_str(), "tunnel", "exit",
            "--auth-token-file", token.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return;
  int status = 0;
  // Checks up to 100 times, 50 ms apart, which allows about 5 s. The loop ends early when
  // waitpid() returns something other than 0, which includes the child having exited and been
  // collected.
  for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only a child that is still running gives 0 here. One already collected in the loop gives -1,
  // so the kill is skipped and cannot hit another process that was given the same id. After the
  // kill, the blocking wait collects the child and leaves no zombie.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace velmora::e2e
