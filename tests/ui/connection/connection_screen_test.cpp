// The home tab driven through its controls, with the real connection controller between the
// screen and a scripted engine.
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtQuick/QQuickItem>
#include <QtTest/QSignalSpy>

#include "connection_fixture.h"
#include "core/vpn/membership_gating.h"
#include "features/connection/connection_view_model.h"

namespace velmora::testing {
namespace {

const QString kMain = QStringLiteral("connection-main-button");
const QString kGlobal = QStringLiteral("routing-mode-global");
const QString kSmart = QStringLiteral("routing-mode-smart");

// The guard keeps its default answer of unknown and no notice reply is set up, so both optional
// rows must stay away. The 400 wide window is the compact layout, which has no lines beside the
// page.
TEST(ConnectionScreen, DisconnectedShowsReadyStateAndSmartRoutingByDefault) {
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  EXPECT_EQ(app.h->text("connection-status"), "Not connected");
  EXPECT_EQ(app.h->text("connection-subline"), "One tap. You're on your way.");
  EXPECT_EQ(app.h->text(kMain), "Let's connect");
  EXPECT_EQ(app.h->text("connection-location-name"), "Smart location");
  EXPECT_EQ(app.h->text("connection-location-title"), "Your location");
  EXPECT_TRUE(app.selected(kSmart));
  EXPECT_FALSE(app.selected(kGlobal));
  EXPECT_EQ(app.h->text("routing-mode-hint"), "Direct locally, proxy as needed");
  EXPECT_FALSE(app.h->isShown("connection-overview"));
  EXPECT_FALSE(app.h->isShown("connection-error"));
  EXPECT_FALSE(app.h->isShown("home-notice")) << "no notice title, no row";
  EXPECT_FALSE(app.h->isShown("connection-split-lines")) << "compact window";
  EXPECT_FALSE(app.h->isShown("connection-blocked-notice")) << "no helper to say otherwise";
  app.shoot("connection-disconnected");
}

const QString kBlocked = QStringLiteral("connection-blocked-notice");
const QString kReconnect = QStringLiteral("connection-blocked-reconnect");
const QString kUnblock = QStringLiteral("connection-blocked-unblock");

TEST(ConnectionScreen, BlockedTrafficNoticeUnblocksThroughTheHelper) {
  ConnectionApp app({400, 740}, {}, TunnelGuardState::blocked);
  ASSERT_TRUE(app.reachPage());
  ASSERT_TRUE(app.h->waitForShown(kBlocked));
  EXPECT_EQ(app.h->text("connection-blocked-text"),
            "Traffic is blocked because the VPN connection dropped unexpectedly.");
  EXPECT_EQ(app.h->text(kReconnect), "Reconnect");
  EXPECT_EQ(app.h->text(kUnblock), "Unblock");
  EXPECT_EQ(app.h->text("connection-status"), "Not connected");
  app.shoot("connection-blocked");

  // The scripted release throws before it touches the state, so the guard still answers blocked
  // and the notice has to survive the message.
  app.guard->releaseFailure = ApiFailure(-1, QStringLiteral("requestFailed"));
  ASSERT_TRUE(app.h->tap(kUnblock));
  ASSERT_TRUE(app.h->waitFor([&] { return app.messageKey() == "requestFailed"; }));
  EXPECT_TRUE(app.h->isShown(kBlocked)) << "a failed unblock leaves the notice";

  app.guard->releaseFailure.reset();
  ASSERT_TRUE(app.h->tap(kUnblock));
  ASSERT_TRUE(app.h->waitFor([&] { return !app.h->isShown(kBlocked); }));
  EXPECT_EQ(app.guard->releases, 2);
  EXPECT_TRUE(app.engine->connects.empty()) << "unblocking does not connect";
}

// Follows the notice as it hides for an attempt, returns when the attempt fails and stays away
// after a good one. Reconnect goes through the engine and leaves the guard's release alone.
TEST(ConnectionScreen, ReconnectFromTheBlockedNoticeConnectsAndAFailureShowsItAgain) {
  ConnectionApp app({400, 740}, {}, TunnelGuardState::blocked);
  ASSERT_TRUE(app.reachPage());
  ASSERT_TRUE(app.h->waitForShown(kBlocked));
  ASSERT_TRUE(app.h->tap(kReconnect));
  ASSERT_TRUE(app.h->waitFor([&] { return app.engine->connects.size() == 1; }));
  // The guard still answers blocked here, since nothing was released; the connecting attempt alone
  // has to hide the notice.
  EXPECT_TRUE(app.h->waitFor([&] { return !app.h->isShown(kBlocked); }))
      << "a tunnel coming up replaces the block";
  EXPECT_EQ(app.guard->releases, 0);

  // The system-wide set-up failed: the helper still blocks, and the screen says both.
  const int asked = app.guard->asks;
  app.engine->publish(TunnelState{TunnelPhase::failed, QStringLiteral("desktopTunNetworkFailed")});
  ASSERT_TRUE(app.waitForPhase(TunnelPhase::failed));
  ASSERT_TRUE(app.h->waitForShown(kBlocked));
  // The app has to ask the guard again after the failure and not show the notice from the answer
  // it had before.
  EXPECT_GT(app.guard->asks, asked);
  EXPECT_EQ(app.h->text("connection-error"),
            "Velmora couldn't set up the system-wide connection. Try again.");
  app.shoot("connection-blocked-failed");

  // Changed before the tap, so a question asked during the new attempt already finds the block
  // gone.
  app.guard->state = TunnelGuardState::idle;
  ASSERT_TRUE(app.h->tap(kReconnect));
  ASSERT_TRUE(app.h->waitFor([&] { return app.engine->connects.size() == 2; }));
  app.engine->publish(TunnelState{TunnelPhase::connected});
  ASSERT_TRUE(app.waitForPhase(TunnelPhase::connected));
  EXPECT_FALSE(app.h->isShown(kBlocked));
}

// The faults of a connected tunnel, as the engine reports them, in each language: the line's
// servers are silent or the network is gone (the tunnel is retrying), or the helper stopped.
TEST(ConnectionScreen, TunnelFaultsAreShownInEachLanguage) {
  // One row per language and fault. A connecting phase stands for a tunnel that is retrying, a
  // failed phase for one that ended, and the phase decides how the loop clears the error.
  struct Case {
    const char* locale;
    TunnelPhase phase;
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"en", TunnelPhase::connecting, "serversNotAnswering",
       "This line's servers aren't answering — reconnecting…"},
      {"zh_CN", TunnelPhase::connecting, "serversNotAnswering",
       "该线路的服务器没有响应，正在重新连接…"},
      {"zh_TW", TunnelPhase::connecting, "serversNotAnswering",
       "此線路的伺服器沒有回應，正在重新連線…"},
      {"en", TunnelPhase::failed, "helperStopped",
       "The background service stopped, so the connection dropped. Reconnect to go on."},
      {"zh_CN", TunnelPhase::failed, "helperStopped", "后台服务已停止，连接已断开。重新连接即可继续。"},
      {"zh_TW", TunnelPhase::failed, "helperStopped", "背景服務已停止，連線已中斷。重新連線即可繼續。"},
      {"en", TunnelPhase::connecting, "waitingForNetwork",
       "Waiting for a network — traffic stays blocked until it's back."},
      {"zh_CN", TunnelPhase::connecting, "waitingForNetwork", "正在等待网络，恢复前流量保持拦截。"},
      {"zh_TW", TunnelPhase::connecting, "waitingForNetwork",
       "正在等待網路，恢復前流量會保持封鎖。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.key);
    // Each row starts its own app, because the locale is handed over when the harness is built,
    // and no error carries over from the row before.
    ConnectionApp app({400, 740}, {}, TunnelGuardState::unknown, QLatin1String(c.locale));
    ASSERT_TRUE(app.reachPage());
    ASSERT_TRUE(app.connect());
    EXPECT_FALSE(app.h->isShown("connection-error"));
    app.engine->publish(TunnelState{c.phase, QLatin1String(c.key)});
    ASSERT_TRUE(app.waitForPhase(c.phase));
    ASSERT_TRUE(app.h->waitForShown(QStringLiteral("connection-error")));
    EXPECT_EQ(app.h->text("connection-error"), QString::fromUtf8(c.text));
    app.shoot(
        QStringLiteral("connection-%1-%2").arg(QLatin1String(c.key), QLatin1String(c.locale)));

    // A node that answers again, or a reconnect, clears it.
    if (c.phase == TunnelPhase::connecting) {
      app.engine->publish(TunnelState{TunnelPhase::connected});
    } else {
      // A failed tunnel needs a new attempt: connect() presses the main button and waits for one
      // more request before it publishes. A retrying tunnel needs only the engine's report.
      EXPECT_TRUE(app.connect());
    }
    ASSERT_TRUE(app.waitForPhase(TunnelPhase::connected));
    EXPECT_TRUE(app.h->waitFor([&] { return !app.h->isShown("connection-error"); }));
  }
}

TEST(ConnectionScreen, ConnectedFiguresTickEverySecondWithThreeDigitHours) {
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  TunnelState up{TunnelPhase::connected};
  // 123 h, 4 min and 5 s make 443045 s, or 443045000 ms before now, which must read 123:04:05: the
  // hours run past 99 and do not roll over into days.
  up.connectedAt =
      QDateTime::fromMSecsSinceEpoch(app.clock->nowMs() - (123 * 3600 + 4 * 60 + 5) * 1000LL);
  // 1048576 bytes are exactly 1024 * 1024 and show as 1.0 MB/s, while 1023 is one short of 1024
  // and stays in bytes.
  up.download = 1048576;
  up.upload = 1023;
  up.latencyMs = 87;
  up.nodeId = QStringLiteral("6");
  ASSERT_TRUE(app.connect(up));
  ASSERT_TRUE(app.h->waitForShown("connection-overview"));
  EXPECT_EQ(app.h->text("connection-status"), "Connected");
  EXPECT_EQ(app.h->text("connection-subline"), "You're good to go.");
  EXPECT_EQ(app.h->text(kMain), "Disconnect");
  EXPECT_EQ(app.h->text("connection-time-value"), "123:04:05");
  EXPECT_EQ(app.h->text("connection-latency-value"), "87 ms");
  EXPECT_EQ(app.h->text("connection-download-value"), "1.0 MB/s");
  EXPECT_EQ(app.h->text("connection-upload-value"), "1023 B/s");
  app.shoot("connection-connected");

  app.clock->advance(1000);
  EXPECT_TRUE(app.h->waitFor([&] { return app.h->text("connection-time-value") == "123:04:06"; }));
  app.clock->advance(2000);
  EXPECT_TRUE(app.h->waitFor([&] { return app.h->text("connection-time-value") == "123:04:08"; }));
}

// The screen hears of the connected time only when its text changes: a report of new rates, or
// a wake-up within the same second, must not redraw it.
TEST(ConnectionScreen, ConnectedTimeIsToldOnlyWhenItsTextChanges) {
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  TunnelState up{TunnelPhase::connected};
  up.connectedAt = QDateTime::fromMSecsSinceEpoch(app.clock->nowMs() - 5'000);
  up.download = 10;
  ASSERT_TRUE(app.connect(up));
  ASSERT_TRUE(app.h->waitFor([&] { return app.h->text("connection-time-value") == "00:00:05"; }));
  ConnectionViewModel* model = nullptr;
  // Climbs from the main button towards the root and looks only at the direct children of each
  // item, so the nearest view model is taken. The loop ends at the first hit or when there is no
  // parent left, and the assertion below catches the second case.
  for (QQuickItem* item = app.h->find(kMain); item && !model; item = item->parentItem())
    model = item->findChild<ConnectionViewModel*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_NE(model, nullptr);
  // The spy is set up after 00:00:05 is on screen, so the change that brought that text is not
  // counted.
  QSignalSpy told(model, &ConnectionViewModel::durationChanged);

  // 5000 + 400 = 5400 ms is still 00:00:05, while the new rate changes the download text.
  app.clock->advance(400);
  up.download = 2048;
  app.engine->publish(up);
  // The changed rate proves that the report has reached the screen; without this wait a count of
  // zero would prove nothing.
  ASSERT_TRUE(app.h->waitFor([&] { return app.h->text("connection-download-value") != "10 B/s"; }));
  QTest::qWait(50);
  EXPECT_EQ(told.count(), 0) << "same second, new rates";

  // 5400 + 600 = 6000 ms crosses into the next second, which allows one signal; 1000 more makes
  // 7000 ms and the second one.
  app.clock->advance(600);
  EXPECT_TRUE(app.h->waitFor([&] { return app.h->text("connection-time-value") == "00:00:06"; }));
  EXPECT_EQ(told.count(), 1);
  app.clock->advance(1000);
  EXPECT_TRUE(app.h->waitFor([&] { return app.h->text("connection-time-value") == "00:00:07"; }));
  EXPECT_EQ(told.count(), 2);
}

TEST(ConnectionScreen, LatencyTileShowsTheMeasurementAndReportsAFailedRefresh) {
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  ASSERT_TRUE(app.connect());  // no delay yet: the controller measures for up to 12 s
  ASSERT_TRUE(app.h->waitForShown("connection-latency-busy"));
  EXPECT_FALSE(app.h->isShown("connection-latency-value"));
  // The result is not checked, because what counts is that no refresh reaches the engine.
  app.h->tap("connection-latency");
  EXPECT_EQ(app.engine->latencyRefreshes, 0) << "no tap while measuring";

  // Twelve seconds on the fake clock use up the measuring time at once. No latency was published,
  // so the tile falls back to a dash.
  app.clock->advance(12'000);
  ASSERT_TRUE(app.h->waitForShown("connection-latency-value"));
  EXPECT_EQ(app.h->text("connection-latency-value"), "—");
  auto* tile = app.h->find("connection-latency");
  ASSERT_NE(tile, nullptr);
  EXPECT_TRUE(tile->property("spokenValue").toString().contains("Unavailable"));

  // Now that measuring is over a tap is accepted: it reaches the engine once, fails, and must end
  // in a message with the value visible again.
  app.engine->latencyFailure = true;
  ASSERT_TRUE(app.h->tap("connection-latency"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.messageKey() == "latencyTestFailed"; }));
  EXPECT_EQ(app.engine->latencyRefreshes, 1);
  EXPECT_TRUE(app.h->isShown("connection-latency-value")) << "the busy flag ends with the failure";
}

// No connected state is published here, so the attempt stays open and the same button has to act
// as its cancel.
TEST(ConnectionScreen, PressingTheMainButtonWhileConnectingDisconnects) {
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  ASSERT_TRUE(app.h->tap(kMain));
  ASSERT_TRUE(app.h->waitFor([&] { return app.engine->connects.size() == 1; }));
  ASSERT_EQ(app.phase(), TunnelPhase::connecting);
  // The phase is read from the graph, while the label follows it through the screen and may need
  // another turn of the event loop.
  ASSERT_TRUE(app.h->waitFor([&] { return app.h->text(kMain) == "Cancel"; }));
  EXPECT_EQ(app.h->text("connection-status"), "Connecting");
  EXPECT_TRUE(app.mainButtonEnabled());

  ASSERT_TRUE(app.h->tap(kMain));
  ASSERT_TRUE(app.waitForPhase(TunnelPhase::disconnected));
  EXPECT_EQ(app.engine->disconnects, 1);
  EXPECT_EQ(app.engine->connects.size(), 1u) << "cancelling does not start another attempt";
  EXPECT_TRUE(app.h->waitFor([&] { return app.h->text(kMain) == "Let's connect"; }));
}

TEST(ConnectionScreen, WhileDisconnectingNothingCanBePressed) {
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  ASSERT_TRUE(app.connect());
  // The engine then leaves the disconnect unfinished, which holds the controller in the
  // disconnecting phase until the test publishes a state.
  app.engine->holdDisconnect = true;
  ASSERT_TRUE(app.h->tap(kMain));
  ASSERT_TRUE(app.waitForPhase(TunnelPhase::disconnecting));
  ASSERT_TRUE(app.h->waitFor([&] { return !app.mainButtonEnabled(); }));
  EXPECT_EQ(app.h->text(kMain), "Disconnecting");
  EXPECT_EQ(app.h->text("connection-status"), "Disconnecting");

  app.h->tap(kMain);
  app.h->tap(kGlobal);
  // The condition never holds, so this simply runs the event loop for 200 ms. Without it the
  // checks below could pass before a wrongly accepted press had any effect.
  app.h->waitFor([] { return false; }, 200);
  EXPECT_FALSE(app.globalMode());
  EXPECT_FALSE(app.dialogShown("confirm"));
  EXPECT_EQ(app.engine->disconnects, 1);
  EXPECT_EQ(app.engine->connects.size(), 1u);

  // A default TunnelState has the disconnected phase, so this is the engine's report that the
  // disconnect is done.
  app.engine->publish(TunnelState{});
  ASSERT_TRUE(app.waitForPhase(TunnelPhase::disconnected));
  EXPECT_TRUE(app.h->waitFor([&] { return app.mainButtonEnabled(); }));
}

TEST(ConnectionScreen, ModeChangeWhileDisconnectedOnlyStoresTheMode) {
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  ASSERT_TRUE(app.h->tap(kGlobal));
  ASSERT_TRUE(app.h->waitFor([&] { return app.globalMode(); }));
  EXPECT_TRUE(app.h->waitFor([&] { return app.selected(kGlobal) && !app.selected(kSmart); }));
  EXPECT_EQ(app.h->text("routing-mode-hint"), "Proxy traffic by default");
  EXPECT_FALSE(app.dialogShown("confirm"));
  // The key comes from the app's own preferences object, so the test need not spell it out. The
  // value is then read from the store itself, since the mode in the graph may change before it is
  // written.
  auto prefs = app.graph().read(connectionPreferencesProvider);
  ASSERT_NE(prefs, nullptr);
  EXPECT_TRUE(app.h->waitFor([&] { return app.prefs->getBool(prefs->globalKey()) == true; }));
  EXPECT_TRUE(app.engine->connects.empty());
  EXPECT_EQ(app.engine->disconnects, 0);
  EXPECT_EQ(app.phase(), TunnelPhase::disconnected);
}

TEST(ConnectionScreen, ModeChangeWhileConnectedAsksAndReconnectsOnlyWhenConfirmed) {
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  ASSERT_TRUE(app.connect());

  ASSERT_TRUE(app.h->tap(kGlobal));
  ASSERT_TRUE(app.h->waitFor([&] { return app.dialogShown("confirm"); }));
  ASSERT_TRUE(app.press("cancel"));
  ASSERT_TRUE(app.h->waitFor([&] { return !app.dialogShown("confirm"); }));
  // Time for a wrongly started reconnect to show itself; the mode, the phase and both counts have
  // to be as before the tap.
  app.h->waitFor([] { return false; }, 200);
  EXPECT_FALSE(app.globalMode());
  EXPECT_TRUE(app.selected(kSmart));
  EXPECT_EQ(app.phase(), TunnelPhase::connected);
  EXPECT_EQ(app.engine->disconnects, 0);
  EXPECT_EQ(app.engine->connects.size(), 1u);

  ASSERT_TRUE(app.h->tap(kGlobal));
  ASSERT_TRUE(app.h->waitFor([&] { return app.dialogShown("confirm"); }));
  ASSERT_TRUE(app.press("confirm"));
  ASSERT_TRUE(app.h->waitFor([&] { return app.engine->connects.size() == 2; }));
  EXPECT_TRUE(app.globalMode());
  EXPECT_EQ(app.engine->disconnects, 1);
  // Nothing has been published for the second request, so the phase rests at connecting.
  EXPECT_EQ(app.phase(), TunnelPhase::connecting) << "reconnecting with the new mode";
  // The first request was made in smart mode and the second in global mode; if the dumps were
  // equal, the new mode would not have reached the engine.
  EXPECT_NE(app.engine->connects[0].dump(), app.engine->connects[1].dump())
      << "the new configuration routes by the new mode";
}

TEST(ConnectionScreen, MembershipRefusalsPromptAndLeadToTheMembershipScreen) {
  // The level a refusal code leads to on the membership screen; no value means that the entry
  // names none.
  struct Case {
    int code;
    std::optional<int> level;
  };
  const Case cases[] = {
      {40041, std::nullopt}, {40042, 200}, {40043, 400}, {40044, 100}, {40045, std::nullopt},
  };
  // One app serves all rows, so each round also shows that the one before left nothing open that
  // would keep the prompt away.
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  const QString nodes = QStringLiteral("/api/auto_node_list");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The refusal is set on the node list, so the attempt fails while looking for a node. The code
    // is part of the text, so a message left from the previous round cannot pass for this one.
    app.service->fail(nodes, c.code, QStringLiteral("Members only %1").arg(c.code));
    ASSERT_TRUE(app.h->tap(kMain));
    ASSERT_TRUE(app.h->waitFor([&] { return app.dialogShown("viewMembership"); }));
    EXPECT_EQ(app.dialogText("membership-access-text"),
              QStringLiteral("Members only %1").arg(c.code));
    app.shoot("connection-membership-prompt");
    ASSERT_TRUE(app.press("viewMembership"));
    ASSERT_TRUE(app.waitForLocation("/membership"));
    auto entry = app.graph().read(membershipEntryProvider);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->level, c.level);
    // The open flag has to drop along with the dialog, or the app would go on believing a prompt
    // is up.
    EXPECT_FALSE(app.graph().controller(membershipPromptOpenProvider)->isOpen());
    app.router()->replace("/");
    ASSERT_TRUE(app.reachPage());
    EXPECT_EQ(app.h->text("connection-error"), QStringLiteral("Members only %1").arg(c.code));
  }

  // Declining keeps the user here; other refusals are messages, not prompts.
  app.service->fail(nodes, 40043, QStringLiteral("Members only"));
  ASSERT_TRUE(app.h->tap(kMain));
  ASSERT_TRUE(app.h->waitFor([&] { return app.dialogShown("viewMembership"); }));
  ASSERT_TRUE(app.press("cancel"));
  ASSERT_TRUE(app.h->waitFor([&] { return !app.dialogShown("viewMembership"); }));
  EXPECT_EQ(app.location(), "/");
  EXPECT_FALSE(app.graph().controller(membershipPromptOpenProvider)->isOpen());

  // A session change takes an open prompt away.
  ASSERT_TRUE(app.h->tap(kMain));
  ASSERT_TRUE(app.h->waitFor([&] { return app.dialogShown("viewMembership"); }));
  // Adding one to the epoch plays a session change without going through a sign-out.
  app.graph().set(sessionEpochProvider, app.graph().read(sessionEpochProvider) + 1);
  ASSERT_TRUE(app.h->waitFor([&] { return !app.dialogShown("viewMembership"); }));
  EXPECT_EQ(app.location(), "/");
  EXPECT_FALSE(app.graph().controller(membershipPromptOpenProvider)->isOpen());

  // 40000 is not among the membership codes above, so the same failed request must end in a
  // message and no prompt.
  app.service->fail(nodes, 40000, QStringLiteral("serverBusy"));
  ASSERT_TRUE(app.h->tap(kMain));
  ASSERT_TRUE(app.h->waitFor([&] { return app.messageKey() == "serverBusy"; }));
  app.shoot("connection-failed");
  EXPECT_FALSE(app.dialogShown("viewMembership"));
}

TEST(ConnectionScreen, LocationCardShowsTheSelectedLineAndOpensTheLines) {
  ConnectionApp app;
  ASSERT_TRUE(app.reachPage());
  Line line;
  line.id = QStringLiteral("7");
  line.name = QStringLiteral("Tokyo Premium");
  line.country = QStringLiteral("Japan");
  line.iso = QStringLiteral("JP");
  line.group = 200;
  app.graph().controller(lineProvider)->set(line);
  ASSERT_TRUE(
      app.h->waitFor([&] { return app.h->text("connection-location-name") == "Tokyo Premium"; }));
  // The country is appended to the title; with no line chosen, the first test finds the title
  // alone.
  EXPECT_EQ(app.h->text("connection-location-title"), "Your location · Japan");
  app.shoot("connection-line");
  ASSERT_TRUE(app.h->tap("connection-location-card"));
  EXPECT_TRUE(app.waitForLocation("/lines"));
}

TEST(ConnectionScreen, HomeNoticeOpensItsPageOrItsText) {
  {
    // The reply is set through the setup hook, because the notice is to be there when the page
    // first loads.
    ConnectionApp app({400, 740}, [](FakeService& s) {
      s.reply("/api/home_notice",
              Json{{"title", "Spring sale"}, {"h5_url", "https://example.invalid/n"}});
    });
    ASSERT_TRUE(app.reachPage());
    ASSERT_TRUE(app.h->waitForShown("home-notice"));
    EXPECT_EQ(app.h->text("home-notice-title"), "Spring sale");
    app.shoot("connection-notice");
    ASSERT_TRUE(app.h->tap("home-notice"));
    ASSERT_TRUE(app.waitForLocation("/activity"));
    const QVariantMap extra = app.router()->state().stack.back().extra.toMap();
    EXPECT_EQ(extra.value("url").toString(), "https://example.invalid/n");
    EXPECT_EQ(extra.value("title").toString(), "Spring sale");
    EXPECT_TRUE(extra.value("bridge").toBool());
  }
  {
    // This notice brings its text in content_html, which opens over the home tab: the location
    // stays the same, and the back button only closes the detail.
    ConnectionApp app({400, 740}, [](FakeService& s) {
      s.reply("/api/home_notice",
              Json{{"title", "Maintenance"}, {"h5_url", ""}, {"content_html", "<p>Tonight</p>"}});
    });
    ASSERT_TRUE(app.reachPage());
    ASSERT_TRUE(app.h->waitForShown("home-notice"));
    ASSERT_TRUE(app.h->tap("home-notice"));
    ASSERT_TRUE(app.h->waitForShown("notice-detail"));
    app.shoot("connection-notice-detail");
    EXPECT_EQ(app.location(), "/");
    EXPECT_TRUE(app.h->text("notice-detail-content").contains("Tonight"));
    ASSERT_TRUE(app.h->tap("notice-detail-back"));
    EXPECT_TRUE(app.h->waitFor([&] { return !app.h->isShown("notice-detail"); }));
  }
}

// 800 wide is still too narrow for the split; 1100 in the next test is wide enough, so the limit
// lies between them.
TEST(ConnectionScreen, OnlyExpandedWindowsSplit) {
  ConnectionApp app({800, 600});
  ASSERT_TRUE(app.reachPage());
  EXPECT_FALSE(app.h->isShown("connection-split-lines")) << "medium window";
}

TEST(ConnectionScreen, ExpandedWindowShowsTheLinesBesideThePage) {
  ConnectionApp app({1100, 700});
  ASSERT_TRUE(app.reachPage());
  ASSERT_TRUE(app.h->waitForShown("connection-split-lines"));
  auto* page = app.h->find("connection-page");
  auto* lines = app.h->find("connection-split-lines");
  ASSERT_NE(page, nullptr);
  ASSERT_NE(lines, nullptr);
  EXPECT_NEAR(page->width(), lines->width(), 2.0) << "equal halves";
  app.shoot("connection-split");
  EXPECT_TRUE(app.h->tap("notices-button"));
  EXPECT_TRUE(app.waitForLocation("/business/notices"));
}

}  // namespace
}  // namespace velmora::testing
