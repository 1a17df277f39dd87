// The safety check page and the auto-connect page with scripted traces, network and native side.
#include <gtest/gtest.h>

#include "security_fixture.h"

namespace velmora::testing {
namespace {

const QString kRoute = QStringLiteral("/security-check");

// Compares the message key and not the displayed text, so a change of wording does not break these
// tests. The id is the card's suffix, such as ip or dns.
QString detailOf(SecurityApp& app, const char* id) {
  return app.prop(QStringLiteral("check-detail-") + QLatin1String(id), "key");
}
QString levelOf(SecurityApp& app, const char* id) {
  return app.prop(QStringLiteral("check-level-") + QLatin1String(id), "levelKey");
}
// The text as displayed at this moment, masked or in full.
QString valueOf(SecurityApp& app, const char* id) {
  return app.prop(QStringLiteral("check-value-") + QLatin1String(id), "shownText");
}

// The traces are left unanswered at first, which holds the run open long enough to look at the
// page while it is checking.
TEST(SecurityCheckScreen, DisconnectedCheckScoresSevenAndUnmasksOnTap) {
  SecurityApp app;
  ASSERT_TRUE(app.open(kRoute));
  // The first run starts by itself: no score yet, a progress indicator instead of cards.
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("check-progress")));
  EXPECT_EQ(app.h->text(QStringLiteral("check-score")), QStringLiteral("--"));
  EXPECT_EQ(app.h->text(QStringLiteral("check-heading")), QStringLiteral("Velmora is checking…"));
  EXPECT_FALSE(app.h->find(QStringLiteral("check-rerun"))->isEnabled());

  // Both families answer, so both address cards have something to mask.
  app.traces->answer(traceOf("203.0.113.7", "JP"), traceOf("2001:db8::7", "JP"));
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("check-item-network")));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("check-progress")));
  EXPECT_EQ(app.h->text(QStringLiteral("check-score")), QStringLiteral("7"));
  EXPECT_EQ(app.h->text(QStringLiteral("check-heading")),
            QStringLiteral("Your network is at risk"));
  EXPECT_EQ(levelOf(app, "vpn"), QStringLiteral("checkRisk"));
  EXPECT_EQ(levelOf(app, "ip"), QStringLiteral("checkRisk"));
  EXPECT_EQ(levelOf(app, "ipv6"), QStringLiteral("checkInfo"));
  EXPECT_EQ(levelOf(app, "dns"), QStringLiteral("checkWarn"));
  EXPECT_EQ(detailOf(app, "network"), QStringLiteral("checkNetworkWifi"));
  // Uses find and not isShown: without a tunnel the latency card is not created at all.
  EXPECT_FALSE(app.h->find(QStringLiteral("check-item-latency")));
  // Nothing is probed while disconnected.
  EXPECT_EQ(detailOf(app, "leak"), QStringLiteral("checkLeakNotConnected"));
  EXPECT_EQ(levelOf(app, "leak"), QStringLiteral("checkInfo"));
  EXPECT_TRUE(app.probes->plans.empty());

  // Addresses are masked until tapped; a tap toggles that card only.
  EXPECT_EQ(valueOf(app, "ip"), QStringLiteral("203.0.*.*"));
  EXPECT_EQ(valueOf(app, "ipv6"), QStringLiteral("2001:db8:*"));
  ASSERT_TRUE(app.h->tap(QStringLiteral("check-value-ip")));
  EXPECT_TRUE(app.h->waitFor([&] { return valueOf(app, "ip") == QLatin1String("203.0.113.7"); }));
  // Still masked although the IPv4 card was just opened, so the two cards do not share one switch.
  EXPECT_EQ(valueOf(app, "ipv6"), QStringLiteral("2001:db8:*"));
  ASSERT_TRUE(app.h->tap(QStringLiteral("check-value-ip")));
  EXPECT_TRUE(app.h->waitFor([&] { return valueOf(app, "ip") == QLatin1String("203.0.*.*"); }));

  // The new pair must be in place before the tap; with the completed one the rerun could be over
  // before the picture is taken.
  app.traces->renew();
  ASSERT_TRUE(app.h->tap(QStringLiteral("check-rerun")));
  app.shoot(QStringLiteral("security-check-rerun"));
  // Lets the rerun end, here with no address found, before the Fix buttons are looked at.
  app.traces->answer(std::nullopt, std::nullopt);

  // Only the advice that leads somewhere has a Fix: the VPN one goes home.
  EXPECT_FALSE(app.h->isShown(QStringLiteral("check-fix-dns")));
  ASSERT_TRUE(app.h->tap(QStringLiteral("check-fix-vpn")));
  EXPECT_TRUE(app.waitForLocation(QStringLiteral("/")));
}

// Connects in the middle of the second run and expects the verdicts of a disconnected one.
TEST(SecurityCheckScreen, ARerunKeepsTheCardsAndJudgesTheTunnelAsItWasAtTheStart) {
  SecurityApp app;
  ASSERT_TRUE(app.open(kRoute));
  app.traces->answer(std::nullopt, std::nullopt);
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("check-item-ip")));
  EXPECT_EQ(detailOf(app, "ip"), QStringLiteral("checkIpUnknown"));

  app.traces->renew();
  ASSERT_TRUE(app.h->tap(QStringLiteral("check-rerun")));
  // Two requests from the first run and two from the second. Waiting for the fourth makes sure the
  // rerun has begun before the tunnel comes up below; otherwise it might start connected.
  ASSERT_TRUE(app.h->waitFor([&] { return app.traces->calls == 4; }));
  // The old cards stay, the score waits for the new run.
  EXPECT_TRUE(app.h->isShown(QStringLiteral("check-item-ip")));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("check-progress")));
  // The last score is withdrawn during a rerun, while the cards of the last run stay readable.
  EXPECT_EQ(app.h->text(QStringLiteral("check-score")), QStringLiteral("--"));
  EXPECT_FALSE(app.h->find(QStringLiteral("check-rerun"))->isEnabled());

  // Connected meanwhile: this run still started disconnected.
  app.connect("JP", 40);
  // The trace names the same country as the line that has just connected, yet the address must
  // count as exposed, because the run began without a tunnel.
  app.traces->answer(traceOf("198.51.100.9", "JP"), std::nullopt);
  // Waits for the detail to change from checkIpUnknown; the card itself was on the page all along,
  // so waiting for it to be shown would prove nothing.
  ASSERT_TRUE(
      app.h->waitFor([&] { return detailOf(app, "ip") == QLatin1String("checkIpExposed"); }));
  EXPECT_EQ(levelOf(app, "vpn"), QStringLiteral("checkRisk"));
  EXPECT_TRUE(app.h->find(QStringLiteral("check-rerun"))->isEnabled());
}

TEST(SecurityCheckScreen, FixesLeadToTheLinesAndToAutoConnect) {
  // Auto-connect has to be supported here for the network card's Fix to lead to its settings.
  SecurityApp app(true);
  app.network = NetworkType::wifi;
  // Connected before the page opens, so the first run already starts with a tunnel and has a
  // latency to show.
  app.connect("JP", 420);
  ASSERT_TRUE(app.open(kRoute));
  app.traces->answer(traceOf("198.51.100.9", "US"), std::nullopt);
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("check-item-latency")));
  // The line is in JP but the trace says US: a mismatch, which is a warning and not a risk.
  EXPECT_EQ(detailOf(app, "ip"), QStringLiteral("checkIpMismatch"));
  EXPECT_EQ(levelOf(app, "ip"), QStringLiteral("checkWarn"));
  EXPECT_EQ(valueOf(app, "latency"), QStringLiteral("420 ms"));
  // No helper status is scripted, so this follows from the default setup, whose second value is
  // true; the next test turns that value off.
  EXPECT_EQ(detailOf(app, "dns"), QStringLiteral("checkDnsTunnel"));
  EXPECT_TRUE(app.h->isShown(QStringLiteral("check-fix-latency")));

  // Auto-connect is off on Wi-Fi: its Fix opens the settings on top of the check.
  ASSERT_TRUE(app.h->tap(QStringLiteral("check-fix-network")));
  ASSERT_TRUE(app.waitForLocation(QStringLiteral("/settings/auto-connect")));
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("auto-connect-enabled")));
  ASSERT_TRUE(app.h->tap(QStringLiteral("back")));
  // Back returns to the check, which shows that the settings were pushed on top of it and did not
  // replace it.
  ASSERT_TRUE(app.waitForLocation(kRoute));

  ASSERT_TRUE(app.h->tap(QStringLiteral("check-fix-ip")));
  EXPECT_TRUE(app.waitForLocation(QStringLiteral("/lines")));
}

TEST(SecurityCheckScreen, DnsOutsideTheTunnelIsARisk) {
  SecurityApp app;
  // Differs from the default only in the second value. It must be set before the page opens, since
  // the reader copies it when its provider is built.
  app.setup = TunnelSetup{true, false};
  app.connect("JP");
  ASSERT_TRUE(app.open(kRoute));
  app.traces->answer(traceOf("198.51.100.9", "JP"), std::nullopt);
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("check-item-dns")));
  EXPECT_EQ(detailOf(app, "dns"), QStringLiteral("checkDnsBypass"));
  EXPECT_EQ(levelOf(app, "dns"), QStringLiteral("checkRisk"));
  // A risk, but one without a page to send the user to, so no Fix is offered.
  EXPECT_FALSE(app.h->isShown(QStringLiteral("check-fix-dns")));
  EXPECT_EQ(app.h->text(QStringLiteral("check-score")), QStringLiteral("89"));
}

// An open tunnel with the firewall on; only the dropped counter varies, so two calls can play the
// readings before and after the probes. The device and uplink names come back in the probe plan,
// where the test looks for them.
desktop::HelperTunnelStatus guardedStatus(std::uint64_t dropped) {
  desktop::HelperTunnelStatus h;
  h.state = desktop::HelperTunnelState::open;
  h.name = "orvik0";
  h.firewall = true;
  h.dropped = dropped;
  h.dns = "tunnel";
  h.ipv6 = desktop::HelperIpv6Path::blocked;
  h.uplink4 = "eth0";
  return h;
}

// Connected with the helper's firewall: DNS and IPv6 as the helper reports them, and the leak
// card from the probes and the helper's counter.
TEST(SecurityCheckScreen, TheHelperAndTheLeakProbesDecideTheirCards) {
  // The two statuses are the helper's readings around the probes, and the report is what the
  // probes bring back.
  struct Case {
    const char* name;
    std::vector<desktop::HelperTunnelStatus> statuses;
    desktop::LeakProbeReport report;
    const char* leakDetail;
    const char* leakLevel;
    const char* dnsDetail;
  };
  // Both readings use this same status, and its DNS field still says tunnel: with the firewall off
  // the DNS card must nevertheless report checkDnsUnguarded.
  desktop::HelperTunnelStatus unguarded = guardedStatus(20);
  unguarded.firewall = false;
  // The first case passes because no probe was answered and the counter went from 10 to 16. The
  // second changes only the report, the third only the later reading, and either change alone is
  // enough to turn the card into a risk.
  const Case cases[] = {
      {"every probe stopped and counted",
       {guardedStatus(10), guardedStatus(16)},
       {3, 0},
       "checkLeakProtected",
       "checkPass",
       "checkDnsTunnel"},
      {"one probe answered",
       {guardedStatus(10), guardedStatus(16)},
       {3, 1},
       "checkLeakLeaking",
       "checkRisk",
       "checkDnsTunnel"},
      {"the counter did not rise",
       {guardedStatus(10), guardedStatus(10)},
       {3, 0},
       "checkLeakLeaking",
       "checkRisk",
       "checkDnsTunnel"},
      {"the firewall is off",
       {unguarded, unguarded},
       {3, 0},
       "checkLeakLeaking",
       "checkRisk",
       "checkDnsUnguarded"},
  };
  // Each case gets an app of its own, so the readings and plans counted below start from zero. A
  // failed ASSERT leaves the whole test, not just the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecurityApp app;
    // The helper, the report and the tunnel are all set up before the page opens, because the
    // check starts by itself as soon as it does.
    app.helper->statuses = c.statuses;
    app.probes->report = c.report;
    app.connect("JP");
    ASSERT_TRUE(app.open(kRoute));
    app.traces->answer(traceOf("198.51.100.9", "JP"), std::nullopt);
    ASSERT_TRUE(app.h->waitForShown(QStringLiteral("check-item-leak")));
    EXPECT_EQ(detailOf(app, "leak"), QLatin1String(c.leakDetail));
    EXPECT_EQ(levelOf(app, "leak"), QLatin1String(c.leakLevel));
    EXPECT_EQ(detailOf(app, "dns"), QLatin1String(c.dnsDetail));
    // The helper's status decides this card: the trace found no IPv6 address, but the detail says
    // blocked, not missing.
    EXPECT_EQ(detailOf(app, "ipv6"), QStringLiteral("checkIpv6Blocked"));
    // The advice has nowhere to lead.
    EXPECT_FALSE(app.h->isShown(QStringLiteral("check-fix-leak")));
    // Must stop the test on failure, since the next lines index the first plan.
    ASSERT_EQ(app.probes->plans.size(), 1u);
    EXPECT_EQ(app.probes->plans[0].uplink4, "eth0");
    EXPECT_EQ(app.probes->plans[0].tunnelDevice, "orvik0");
    EXPECT_EQ(app.helper->reads, 2u) << "before and after the probes";
    // Compares addresses, which works because c is a reference into the table; the picture is
    // taken for the first case only.
    if (&c == &cases[0]) {
      // Scrolled into view for the review picture; the card itself does nothing on a tap.
      ASSERT_TRUE(app.h->tap(QStringLiteral("check-item-leak")));
      app.shoot(QStringLiteral("security-check-leak-protected"));
    }
  }
}

TEST(SecurityCheckScreen, LeavingDropsTheCheck) {
  SecurityApp app;
  ASSERT_TRUE(app.open(kRoute));
  // Both traces are pending now, so the page is left with a run truly under way.
  ASSERT_TRUE(app.h->waitFor([&] { return app.traces->calls == 2; }));
  EXPECT_TRUE(app.graph().exists(securityCheckProvider));
  ASSERT_TRUE(app.h->tap(QStringLiteral("back")));
  ASSERT_TRUE(app.waitForLocation(QStringLiteral("/")));
  // The provider may be dropped a little after the location changes, hence the wait.
  EXPECT_TRUE(app.h->waitFor([&] { return !app.graph().exists(securityCheckProvider); }));
  // The run that was under way ends without anyone to tell.
  app.traces->answer(traceOf("203.0.113.7"), std::nullopt);
  // The condition is never true, so this just lets the event loop run for 50 ms, giving the late
  // answer time to bring the check back if it could.
  app.h->waitFor([] { return false; }, 50);
  EXPECT_FALSE(app.graph().exists(securityCheckProvider));

  // Back again: a new check from the start.
  app.traces->renew();
  // The renewed pair is unanswered, so the progress indicator stays up to be seen.
  ASSERT_TRUE(app.open(kRoute));
  EXPECT_TRUE(app.h->waitForShown(QStringLiteral("check-progress")));
}

// The default app does not support auto-connect: the page must explain that without a loading
// state and without sending anything to the native side.
TEST(AutoConnectScreen, ExplainsWhereItIsNotAvailable) {
  SecurityApp app;
  ASSERT_TRUE(app.open(QStringLiteral("/settings/auto-connect")));
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("auto-connect-unsupported")));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("auto-connect-enabled")));
  EXPECT_FALSE(app.h->isShown(QStringLiteral("auto-connect-loading")));
  EXPECT_TRUE(app.native->sent.empty());
}

TEST(AutoConnectScreen, SavesEachChangeAndPutsBackAFailedOne) {
  SecurityApp app(true);
  // The map lacks the configured flag and has no switch values, only one trusted name, so the
  // switches show the page's own defaults: Wi-Fi on, cellular off.
  app.native->stored = ChannelValue::fromMap(
      {{"trustedSSIDs", ChannelValue::fromList({ChannelValue::fromString("Home")})}});
  ASSERT_TRUE(app.open(QStringLiteral("/settings/auto-connect")));
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("auto-connect-enabled")));
  // Not configured yet: the main switch is off limits and says why.
  EXPECT_FALSE(app.h->find(QStringLiteral("auto-connect-enabled"))->isEnabled());
  EXPECT_TRUE(app.h->isShown(QStringLiteral("auto-connect-enabled-subtitle")));
  EXPECT_TRUE(app.h->find(QStringLiteral("auto-connect-wifi"))->property("checked").toBool());
  EXPECT_FALSE(app.h->find(QStringLiteral("auto-connect-cellular"))->property("checked").toBool());
  EXPECT_EQ(app.h->text(QStringLiteral("auto-connect-trusted-name-0")), QStringLiteral("Home"));
  app.shoot(QStringLiteral("auto-connect-settings"));

  ASSERT_TRUE(app.h->tap(QStringLiteral("auto-connect-cellular")));
  // The map has to arrive before its first entry can be read below.
  ASSERT_TRUE(app.h->waitFor([&] { return app.native->sent.size() == 1; }));
  EXPECT_TRUE(app.native->sent[0].find("cellular")->boolean);
  EXPECT_TRUE(app.h->waitFor([&] {
    return app.h->find(QStringLiteral("auto-connect-cellular"))->property("checked").toBool();
  }));

  // A name that differs only by spaces is not added twice; a new one is, trimmed.
  for (const char* name : {"  Home ", " Office  "}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(app.h->tap(QStringLiteral("auto-connect-add-wifi")));
    ASSERT_TRUE(app.h->waitForShown(QStringLiteral("auto-connect-name-field")));
    ASSERT_TRUE(app.h->type(QStringLiteral("auto-connect-name-field"), QString::fromUtf8(name)));
    app.shoot(QStringLiteral("auto-connect-add"));
    ASSERT_TRUE(app.h->click(QStringLiteral("auto-connect-name-confirm")));
    // The dialog closes for the duplicate too. The next round must wait for that, or it would tap
    // behind the open dialog.
    ASSERT_TRUE(
        app.h->waitFor([&] { return !app.h->isShown(QStringLiteral("auto-connect-name-field")); }));
  }
  ASSERT_TRUE(app.h->waitForShown(QStringLiteral("auto-connect-trusted-name-1")));
  EXPECT_EQ(app.h->text(QStringLiteral("auto-connect-trusted-name-1")), QStringLiteral("Office"));
  // One save for cellular and one for Office; the repeated Home sent nothing.
  EXPECT_EQ(app.native->sent.size(), 2u);

  // The native side refuses: the switch goes back and the page says so.
  app.native->saves = false;
  // The map still reaches the native side and is recorded before the refusal, which matters for
  // the count further down.
  ASSERT_TRUE(app.h->tap(QStringLiteral("auto-connect-wifi")));
  ASSERT_TRUE(app.h->waitFor(
      [&] { return app.h->messageKey() == QLatin1String("autoConnectSaveFailed"); }));
  EXPECT_TRUE(app.h->find(QStringLiteral("auto-connect-wifi"))->property("checked").toBool());
  // The page must accept changes again after a failed save.
  EXPECT_TRUE(app.h->find(QStringLiteral("auto-connect-settings"))->isEnabled());

  app.native->saves = true;
  ASSERT_TRUE(app.h->tap(QStringLiteral("auto-connect-remove-0")));
  // Cellular, Office, the refused Wi-Fi change and this removal make four.
  ASSERT_TRUE(app.h->waitFor([&] { return app.native->sent.size() == 4; }));
  // The names are numbered by position, so Office moves from 1 to 0 once Home is gone.
  EXPECT_TRUE(app.h->waitFor([&] {
    return app.h->text(QStringLiteral("auto-connect-trusted-name-0")) == QLatin1String("Office");
  }));
  EXPECT_FALSE(app.h->find(QStringLiteral("auto-connect-trusted-name-1")));
}

}  // namespace
}  // namespace velmora::testing
