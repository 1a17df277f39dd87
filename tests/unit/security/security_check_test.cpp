// The safety check's pure parts: the trace answer, the verdicts, the score and the mask.
#include <gtest/gtest.h>

#include <QtCore/QStringList>
#include <functional>

#include "core/security/security_check.h"

namespace velmora {
namespace {

// Returns an optional because both the inputs of a check and the result of parse() are optional.
// Without loc the country stays unset, which is not the same as an empty text.
std::optional<TraceResult> trace(const char* ip, std::optional<const char*> loc = std::nullopt) {
  TraceResult t;
  t.ip = QString::fromLatin1(ip);
  if (loc) t.loc = QString::fromLatin1(*loc);
  return t;
}

Line lineOf(const char* iso) {
  Line l;
  l.id = QStringLiteral("l1");
  l.iso = QString::fromLatin1(iso);
  return l;
}

// "id:level:detail[:advice][=value]" per item, for compact expectations.
QString summary(const std::vector<CheckItem>& items) {
  QStringList out;
  for (const CheckItem& i : items) {
    // A chain of cases with info as the rest, so a level added later would show up as "info" here.
    const char* level = i.level == CheckLevel::pass   ? "pass"
                        : i.level == CheckLevel::warn ? "warn"
                        : i.level == CheckLevel::risk ? "risk"
                                                      : "info";
    QString s = i.id + QLatin1Char(':') + QLatin1String(level) + QLatin1Char(':') + i.detail;
    if (i.advice) s += QLatin1Char(':') + *i.advice;
    if (i.value) s += QLatin1Char('=') + *i.value;
    out << s;
  }
  // Cards are joined in the order judge() gave them, so the expectations fix the order too.
  return out.join(QLatin1Char(' '));
}

// An address is required and a country is not: without a usable ip there is no result, while a
// missing or unusable loc only leaves the country unset. Country codes come out in upper case, so
// jp becomes JP.
TEST(TraceResult, ParsesTheTraceText) {
  struct Case {
    const char* text;
    std::optional<TraceResult> expected;
  };
  const Case cases[] = {
      {"fl=1\nip=203.0.113.7\nloc=jp\n", trace("203.0.113.7", "JP")},
      // Keys and values trimmed, a later key replaces an earlier one, CR line ends.
      {" ip = 198.51.100.1 \r\nloc=US\r\nloc= de \r\n", trace("198.51.100.1", "DE")},
      // The value may itself hold "=".
      {"ip=2001:db8::1\nh=a=b\n", trace("2001:db8::1")},
      // No country: empty, XX in any case, or missing.
      {"ip=203.0.113.7\nloc=\n", trace("203.0.113.7")},
      {"ip=203.0.113.7\nloc=XX\n", trace("203.0.113.7")},
      {"ip=203.0.113.7\nloc=xx\n", trace("203.0.113.7")},
      // No usable ip.
      {"loc=JP\n", std::nullopt},
      {"ip=\nloc=JP\n", std::nullopt},
      {"ip=  \n", std::nullopt},
      // "=" at position 0 gives no key.
      {"=ip=203.0.113.7\n", std::nullopt},
      {"<html>not a trace</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TraceResult::parse(QString::fromLatin1(c.text)), c.expected);
  }
  EXPECT_TRUE(trace("2001:db8::1")->isIpv6());
  EXPECT_FALSE(trace("203.0.113.7")->isIpv6());
}

TEST(Judge, VerdictsAndScoresOfWholeChecks) {
  struct Case {
    const char* name;
    CheckInputs in;
    const char* items;
    int score;
  };
  CheckInputs offWifi;
  offWifi.ipv4 = trace("203.0.113.7", "JP");
  offWifi.ipv6 = trace("2001:db8::7", "JP");
  offWifi.network = NetworkType::wifi;

  CheckInputs mismatch;
  mismatch.connected = true;
  mismatch.line = lineOf("jp");
  mismatch.ipv4 = trace("198.51.100.9", "US");
  mismatch.network = NetworkType::cellular;

  CheckInputs xxCountry;
  xxCountry.connected = true;
  xxCountry.line = lineOf("JP");
  xxCountry.ipv4 = TraceResult::parse(QStringLiteral("ip=198.51.100.9\nloc=XX\n"));

  CheckInputs v4OnV6;
  v4OnV6.connected = true;
  v4OnV6.ipv4 = trace("198.51.100.9", "JP");
  v4OnV6.ipv6 = trace("198.51.100.9", "JP");

  CheckInputs slow;  // the worked example: 95 counted, 92.5 points
  slow.connected = true;
  slow.ipv4 = trace("198.51.100.9", "JP");
  slow.latencyMs = 420;

  CheckInputs v6Leak;
  v6Leak.connected = true;
  v6Leak.line = lineOf("JP");
  v6Leak.ipv4 = trace("198.51.100.9", "JP");
  v6Leak.ipv6 = trace("2001:db8::9", "US");
  v6Leak.latencyMs = 300;

  CheckInputs v6FromV4Region;  // automatic line: IPv6 is held to IPv4's country
  v6FromV4Region.connected = true;
  v6FromV4Region.line = lineOf("");
  v6FromV4Region.ipv4 = trace("198.51.100.9", "SG");
  v6FromV4Region.ipv6 = trace("2001:db8::9", "SG");
  v6FromV4Region.latencyMs = 301;

  CheckInputs v6Unverified;
  v6Unverified.connected = true;
  v6Unverified.ipv6 = trace("2001:db8::9", "SG");

  CheckInputs wifiAutoOff;
  wifiAutoOff.network = NetworkType::wifi;
  wifiAutoOff.autoConnectSupported = true;
  wifiAutoOff.latencyMs = 80;  // not judged while disconnected

  CheckInputs wifiAutoOn = wifiAutoOff;
  wifiAutoOn.autoConnectEnabled = true;

  CheckInputs dnsBypassed;
  dnsBypassed.connected = true;
  dnsBypassed.ipv4 = trace("198.51.100.9", "JP");
  dnsBypassed.tunnel = TunnelSetup{true, false};

  CheckInputs noTunnelDevice = dnsBypassed;
  noTunnelDevice.tunnel = TunnelSetup{false, true};

  CheckInputs tunnelInPlace = dnsBypassed;
  tunnelInPlace.tunnel = TunnelSetup{true, true};

  const Case cases[] = {
      {"disconnected on Wi-Fi", offWifi,
       "vpn:risk:checkVpnOff:checkVpnAdvice ip:risk:checkIpExposed=203.0.113.7 "
       "ipv6:info:checkIpv6Available=2001:db8::7 dns:warn:checkDnsLocal "
       "network:info:checkNetworkWifi leak:info:checkLeakNotConnected",
       7},
      {"JP line exits in US", mismatch,
       "vpn:pass:checkVpnOn ip:warn:checkIpMismatch:checkIpMismatchAdvice=198.51.100.9 "
       "ipv6:pass:checkIpv6None dns:pass:checkDnsTunnel network:info:checkNetworkCellular "
       "leak:info:checkLeakUnverified",
       89},
      {"XX is no country", xxCountry,
       "vpn:pass:checkVpnOn ip:pass:checkIpProtected=198.51.100.9 ipv6:pass:checkIpv6None "
       "dns:pass:checkDnsTunnel network:info:checkNetworkUnknown leak:info:checkLeakUnverified",
       100},
      {"IPv4 answer on the IPv6 trace", v4OnV6,
       "vpn:pass:checkVpnOn ip:pass:checkIpProtected=198.51.100.9 ipv6:pass:checkIpv6None "
       "dns:pass:checkDnsTunnel network:info:checkNetworkUnknown leak:info:checkLeakUnverified",
       100},
      {"slow line", slow,
       "vpn:pass:checkVpnOn ip:pass:checkIpProtected=198.51.100.9 ipv6:pass:checkIpv6None "
       "dns:pass:checkDnsTunnel network:info:checkNetworkUnknown "
       "latency:warn:checkLatencySlow:checkLatencyAdvice=420 ms leak:info:checkLeakUnverified",
       97},
      {"IPv6 leaves elsewhere, 300 ms", v6Leak,
       "vpn:pass:checkVpnOn ip:pass:checkIpProtected=198.51.100.9 "
       "ipv6:risk:checkIpv6Leak:checkIpv6Advice=2001:db8::9 dns:pass:checkDnsTunnel "
       "network:info:checkNetworkUnknown latency:pass:checkLatencyGood=300 ms "
       "leak:info:checkLeakUnverified",
       79},
      {"IPv6 matches IPv4's country, 301 ms", v6FromV4Region,
       "vpn:pass:checkVpnOn ip:pass:checkIpProtected=198.51.100.9 "
       "ipv6:pass:checkIpv6Tunnel=2001:db8::9 dns:pass:checkDnsTunnel "
       "network:info:checkNetworkUnknown latency:warn:checkLatencySlow:checkLatencyAdvice=301 ms "
       "leak:info:checkLeakUnverified",
       97},
      {"IPv6 without a region to hold it to", v6Unverified,
       "vpn:pass:checkVpnOn ip:info:checkIpUnknown ipv6:warn:checkIpv6Unverified=2001:db8::9 "
       "dns:pass:checkDnsTunnel network:info:checkNetworkUnknown leak:info:checkLeakUnverified",
       86},
      {"Wi-Fi, auto-connect off", wifiAutoOff,
       "vpn:risk:checkVpnOff:checkVpnAdvice ip:info:checkIpUnknown ipv6:pass:checkIpv6None "
       "dns:warn:checkDnsLocal network:warn:checkNetworkWifi:checkNetworkAutoConnect "
       "leak:info:checkLeakNotConnected",
       37},
      {"Wi-Fi, auto-connect on", wifiAutoOn,
       "vpn:risk:checkVpnOff:checkVpnAdvice ip:info:checkIpUnknown ipv6:pass:checkIpv6None "
       "dns:warn:checkDnsLocal network:info:checkNetworkWifi leak:info:checkLeakNotConnected",
       36},
      {"DNS not pointed at the tunnel", dnsBypassed,
       "vpn:pass:checkVpnOn ip:pass:checkIpProtected=198.51.100.9 ipv6:pass:checkIpv6None "
       "dns:risk:checkDnsBypass:checkDnsAdvice network:info:checkNetworkUnknown "
       "leak:info:checkLeakUnverified",
       89},
      {"no tunnel device", noTunnelDevice,
       "vpn:pass:checkVpnOn ip:pass:checkIpProtected=198.51.100.9 ipv6:pass:checkIpv6None "
       "dns:risk:checkDnsBypass:checkDnsAdvice network:info:checkNetworkUnknown "
       "leak:info:checkLeakUnverified",
       89},
      {"tunnel in place", tunnelInPlace,
       "vpn:pass:checkVpnOn ip:pass:checkIpProtected=198.51.100.9 ipv6:pass:checkIpv6None "
       "dns:pass:checkDnsTunnel network:info:checkNetworkUnknown leak:info:checkLeakUnverified",
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = judge(c.in);
    EXPECT_EQ(summary(items), QString::fromLatin1(c.items));
    EXPECT_EQ(score(items), c.score);
  }
}

TEST(Judge, TitlesFollowTheIds) {
  CheckInputs in;
  in.connected = true;
  in.latencyMs = 10;
  QStringList titles;
  for (const CheckItem& i : judge(in)) titles << i.id + QLatin1Char('=') + i.title;
  EXPECT_EQ(titles.join(QLatin1Char(' ')),
            QStringLiteral("vpn=checkVpn ip=checkIp ipv6=checkIpv6 dns=checkDns "
                           "network=checkNetwork latency=checkLatency leak=checkLeak"));
}

// What a helper with the firewall reports while connected.
desktop::HelperTunnelStatus guardedHelper() {
  desktop::HelperTunnelStatus h;
  h.state = desktop::HelperTunnelState::open;
  h.name = "orvik0";
  h.firewall = true;
  h.dns = "tunnel";
  h.ipv6 = desktop::HelperIpv6Path::blocked;
  h.uplink4 = "eth0";
  return h;
}

// Where the helper speaks of DNS and IPv6 its word decides; the files and the traces decide only
// without it.
TEST(Judge, TheHelperDecidesDnsAndIpv6WhileConnected) {
  struct Case {
    const char* name;
    std::function<void(CheckInputs&)> adjust;
    const char* ipv6;
    const char* dns;
  };
  using desktop::HelperIpv6Path;
  const Case cases[] = {
      {"firewall up, DNS in the tunnel, IPv6 blocked", [](CheckInputs&) {},
       "ipv6:pass:checkIpv6Blocked", "dns:pass:checkDnsTunnel"},
      // The helper's word stands even where the machine's files look fine.
      {"firewall off", [](CheckInputs& in) { in.helper->firewall = false; },
       "ipv6:pass:checkIpv6Blocked", "dns:risk:checkDnsUnguarded:checkDnsAdvice"},
      {"an older helper says nothing of a firewall",
       [](CheckInputs& in) {
         in.helper->firewall.reset();
         in.helper->ipv6.reset();
       },
       "ipv6:pass:checkIpv6None", "dns:risk:checkDnsUnguarded:checkDnsAdvice"},
      {"DNS elsewhere", [](CheckInputs& in) { in.helper->dns = "system"; },
       "ipv6:pass:checkIpv6Blocked", "dns:risk:checkDnsBypass:checkDnsAdvice"},
      {"blocked, yet an IPv6 trace got out",
       [](CheckInputs& in) { in.ipv6 = trace("2001:db8::9", "JP"); },
       "ipv6:risk:checkIpv6Leak:checkIpv6Advice=2001:db8::9", "dns:pass:checkDnsTunnel"},
      {"IPv6 through the tunnel, even to another region",
       [](CheckInputs& in) {
         in.helper->ipv6 = HelperIpv6Path::tunnel;
         in.ipv6 = trace("2001:db8::9", "US");
       },
       "ipv6:pass:checkIpv6Tunnel=2001:db8::9", "dns:pass:checkDnsTunnel"},
      {"IPv6 through the tunnel without a trace",
       [](CheckInputs& in) { in.helper->ipv6 = HelperIpv6Path::tunnel; },
       "ipv6:pass:checkIpv6Tunnel", "dns:pass:checkDnsTunnel"},
      {"no helper to ask: the files decide", [](CheckInputs& in) { in.helper.reset(); },
       "ipv6:pass:checkIpv6None", "dns:risk:checkDnsBypass:checkDnsAdvice"},
      {"disconnected: the helper is not heard",
       [](CheckInputs& in) {
         in.connected = false;
         in.ipv6 = trace("2001:db8::9", "JP");
       },
       "ipv6:info:checkIpv6Available=2001:db8::9", "dns:warn:checkDnsLocal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckInputs in;
    in.connected = true;
    in.line = lineOf("JP");
    in.ipv4 = trace("198.51.100.9", "JP");
    in.tunnel = TunnelSetup{true, false};
    in.helper = guardedHelper();
    c.adjust(in);
    QStringList got;
    for (const CheckItem& i : judge(in)) {
      if (i.id == QLatin1String("ipv6") || i.id == QLatin1String("dns")) got << summary({i});
    }
    EXPECT_EQ(got, (QStringList{QString::fromLatin1(c.ipv6), QString::fromLatin1(c.dns)}));
  }
}

TEST(Judge, LeakProtectionNeedsSilenceAndTheCounterToRise) {
  struct Case {
    const char* name;
    bool connected;
    std::optional<LeakTestOutcome> leak;
    const char* item;
  };
  const Case cases[] = {
      {"all stopped", true, LeakTestOutcome{6, 0, 40, 52}, "leak:pass:checkLeakProtected"},
      {"exactly one drop per probe", true, LeakTestOutcome{3, 0, 0, 3},
       "leak:pass:checkLeakProtected"},
      {"one answered", true, LeakTestOutcome{6, 1, 40, 60},
       "leak:risk:checkLeakLeaking:checkLeakAdvice"},
      {"the counter did not rise", true, LeakTestOutcome{6, 0, 40, 40},
       "leak:risk:checkLeakLeaking:checkLeakAdvice"},
      {"the counter rose less than the probes sent", true, LeakTestOutcome{6, 0, 40, 45},
       "leak:risk:checkLeakLeaking:checkLeakAdvice"},
      // A helper without the firewall has no counter: nothing stopped the probes.
      {"no counter", true, LeakTestOutcome{6, 0, std::nullopt, std::nullopt},
       "leak:risk:checkLeakLeaking:checkLeakAdvice"},
      {"the firewall was replaced meanwhile", true, LeakTestOutcome{6, 0, 900, 4},
       "leak:info:checkLeakUnverified"},
      {"nothing could be sent", true, LeakTestOutcome{0, 0, 40, 40},
       "leak:info:checkLeakUnverified"},
      {"the test did not run", true, std::nullopt, "leak:info:checkLeakUnverified"},
      {"not connected", false, LeakTestOutcome{6, 0, 40, 52}, "leak:info:checkLeakNotConnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckInputs in;
    in.connected = c.connected;
    in.leak = c.leak;
    const auto items = judge(in);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().id, QStringLiteral("leak"));
    EXPECT_EQ(summary({items.back()}), QString::fromLatin1(c.item));
  }
}

TEST(Score, RoundsHalvesAwayFromZero) {
  // Fills in just the id and the level, which is enough for score(): the texts of a card have no
  // part in it.
  const auto items = [](std::initializer_list<std::pair<const char*, CheckLevel>> list) {
    std::vector<CheckItem> out;
    for (const auto& [id, level] : list) {
      CheckItem i;
      i.id = QString::fromLatin1(id);
      i.level = level;
      out.push_back(i);
    }
    return out;
  };
  using L = CheckLevel;
  struct Case {
    const char* name;
    std::vector<CheckItem> items;
    int score;
  };
  // When no card counts, the total weight is 0 and the score must be 0, not the result of a
  // division by zero. In the last row vpn and ipv6 earn nothing and ip earns 10 of 20, out of 40 +
  // 20 + 20. Rounding 12.5 to even would give 12.
  const Case cases[] = {
      {"nothing counted", items({{"network", L::info}}), 0},
      {"empty", {}, 0},
      // 92.5 of 100: a truncating or to-even rounding gives 92.
      {"92.5",
       items({{"vpn", L::pass},
              {"ip", L::pass},
              {"ipv6", L::pass},
              {"dns", L::pass},
              {"network", L::warn},
              {"latency", L::risk}}),
       93},
      {"half of one", items({{"latency", L::warn}}), 50},
      // 2.5 of 10: two ids outside the table.
      {"unknown ids weigh 5", items({{"other", L::warn}, {"another", L::risk}}), 25},
      // 10 of 80 = 12.5.
      {"12.5", items({{"vpn", L::risk}, {"ip", L::warn}, {"ipv6", L::risk}}), 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(score(c.items), c.score);
  }
}

// Keeps the first two parts of an address. Empty IPv6 groups are skipped, so "::1" has a single
// group left and becomes "1:*". Text with no colon and other than four dotted parts comes back
// unchanged.
TEST(MaskIp, HidesTheHostPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.7", "203.0.*.*"},
      {"2001:db8::1", "2001:db8:*"},
      {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", "2001:0db8:*"},
      {"::1", "1:*"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"10.0.1", "10.0.1"},
      {"unknown", "unknown"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(maskIp(QString::fromLatin1(in)), QString::fromLatin1(out));
  }
}

}  // namespace
}  // namespace velmora
