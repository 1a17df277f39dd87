/*
 * Turns the readings of one check run into a list of verdicts and one score, with no I/O and no
 * state kept between calls. judge goes through the subjects in a fixed order and pushes one item
 * for each, leaving latency out when it has no value; leakItem supplies the last. score then
 * weighs that list by item id and level, so the ids written in judge and the keys in weightOf must
 * stay in step.
 */
#include "core/security/security_check.h"

#include <QtCore/QStringList>
#include <map>

namespace velmora {

namespace {

constexpr int kSlowLatencyMs = 300;

CheckItem item(const char* id, const char* title, const char* detail, CheckLevel level,
               const char* advice = nullptr, std::optional<QString> value = std::nullopt) {
  CheckItem i;
  i.id = QString::fromLatin1(id);
  i.title = QString::fromLatin1(title);
  i.detail = QString::fromLatin1(detail);
  i.level = level;
  if (advice) i.advice = QString::fromLatin1(advice);
  i.value = std::move(value);
  return i;
}

// The six listed weights add up to 100, but an id without an entry, such as "leak", weighs 5. A
// renamed id would therefore fall to 5 without any error.
int weightOf(const QString& id) {
  static const std::map<QString, int> weights{
      {QStringLiteral("vpn"), 40}, {QStringLiteral("ip"), 20},     {QStringLiteral("ipv6"), 20},
      {QStringLiteral("dns"), 10}, {QStringLiteral("network"), 5}, {QStringLiteral("latency"), 5}};
  const auto it = weights.find(id);
  return it == weights.end() ? 5 : it->second;
}

// Protected only when nothing answered and the firewall's counter shows every probe stopped.
CheckItem leakItem(const CheckInputs& in) {
  const auto verdict = [](const char* detail, CheckLevel level, const char* advice = nullptr) {
    return item("leak", "checkLeak", detail, level, advice);
  };
  if (!in.connected) return verdict("checkLeakNotConnected", CheckLevel::info);
  // Zero probes must stop here: a rise of 0 is not below 0 sent, so the last test would call it
  // protected.
  if (!in.leak || in.leak->sent <= 0) return verdict("checkLeakUnverified", CheckLevel::info);
  const LeakTestOutcome& leak = *in.leak;
  const auto leaking = [&] {
    return verdict("checkLeakLeaking", CheckLevel::risk, "checkLeakAdvice");
  };
  // One answer settles it, whatever the counter says, so this comes before the counter tests.
  if (leak.answered > 0) return leaking();
  // No counter: nothing shows the probes were stopped rather than lost.
  if (!leak.droppedBefore || !leak.droppedAfter) return leaking();
  // The counter went back: the firewall was replaced meanwhile (a line switch), so the rise
  // cannot be told.
  if (*leak.droppedAfter < *leak.droppedBefore) {
    return verdict("checkLeakUnverified", CheckLevel::info);
  }
  // Cannot wrap, since a smaller second reading has already returned. With 3 probes sent, 10
  // before and 13 after is a rise of 3 and passes; 12 after is a rise of 2, so one probe is
  // unaccounted for and the verdict is leaking.
  const std::uint64_t rise = *leak.droppedAfter - *leak.droppedBefore;
  if (rise < static_cast<std::uint64_t>(leak.sent)) return leaking();
  return verdict("checkLeakProtected", CheckLevel::pass);
}

}  // namespace

std::optional<TraceResult> TraceResult::parse(const QString& text) {
  std::map<QString, QString> fields;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    // Splits at the first '=', so a value may itself contain one; when a key repeats, the last
    // line wins.
    const qsizetype at = line.indexOf(QLatin1Char('='));
    if (at < 1) continue;
    fields[line.left(at).trimmed()] = line.mid(at + 1).trimmed();
  }
  const auto ip = fields.find(QStringLiteral("ip"));
  if (ip == fields.end() || ip->second.isEmpty()) return std::nullopt;
  TraceResult out;
  out.ip = ip->second;
  if (const auto loc = fields.find(QStringLiteral("loc")); loc != fields.end()) {
    const QString code = loc->second.toUpper();
    if (!code.isEmpty() && code != QLatin1String("XX")) out.loc = code;
  }
  return out;
}

std::vector<CheckItem> judge(const CheckInputs& in) {
  std::vector<CheckItem> items;
  const bool connected = in.connected;

  if (connected) {
    items.push_back(item("vpn", "checkVpn", "checkVpnOn", CheckLevel::pass));
  } else {
    items.push_back(item("vpn", "checkVpn", "checkVpnOff", CheckLevel::risk, "checkVpnAdvice"));
  }

  std::optional<QString> expected;
  if (in.line) expected = in.line->iso.toUpper();
  const bool expectedKnown = expected && !expected->isEmpty();

  if (!in.ipv4) {
    items.push_back(item("ip", "checkIp", "checkIpUnknown", CheckLevel::info));
  } else if (connected) {
    // A mismatch needs both countries. With the line at DE, a trace from FR warns; a trace without
    // a country passes as protected.
    if (in.ipv4->loc && expectedKnown && *in.ipv4->loc != *expected) {
      items.push_back(item("ip", "checkIp", "checkIpMismatch", CheckLevel::warn,
                           "checkIpMismatchAdvice", in.ipv4->ip));
    } else {
      items.push_back(
          item("ip", "checkIp", "checkIpProtected", CheckLevel::pass, nullptr, in.ipv4->ip));
    }
  } else {
    items.push_back(
        item("ip", "checkIp", "checkIpExposed", CheckLevel::risk, nullptr, in.ipv4->ip));
  }

  // The region IPv6 should exit in: the chosen line's, else what IPv4 reported.
  std::optional<QString> region = expectedKnown ? expected : std::nullopt;
  // Still empty when the IPv4 trace failed or named no country; while connected, an IPv6 answer
  // then ends as unverified unless the helper has decided.
  if (!region && in.ipv4) region = in.ipv4->loc;
  const bool ipv6Answered = in.ipv6 && in.ipv6->isIpv6();
  const std::optional<desktop::HelperIpv6Path> ipv6Path =
      connected && in.helper ? in.helper->ipv6 : std::nullopt;
  if (ipv6Path == desktop::HelperIpv6Path::blocked) {
    // Blocked, yet the IPv6 trace got an answer: something goes around the helper.
    if (ipv6Answered) {
      items.push_back(item("ipv6", "checkIpv6", "checkIpv6Leak", CheckLevel::risk,
                           "checkIpv6Advice", in.ipv6->ip));
    } else {
      items.push_back(item("ipv6", "checkIpv6", "checkIpv6Blocked", CheckLevel::pass));
    }
  } else if (ipv6Path == desktop::HelperIpv6Path::tunnel) {
    items.push_back(item("ipv6", "checkIpv6", "checkIpv6Tunnel", CheckLevel::pass, nullptr,
                         ipv6Answered ? std::optional(in.ipv6->ip) : std::nullopt));
  } else if (!ipv6Answered) {
    items.push_back(item("ipv6", "checkIpv6", "checkIpv6None", CheckLevel::pass));
  } else if (!connected) {
    // Without a tunnel an IPv6 address is a plain fact and not a leak, so it is info and stays out
    // of the score.
    items.push_back(
        item("ipv6", "checkIpv6", "checkIpv6Available", CheckLevel::info, nullptr, in.ipv6->ip));
  } else if (!in.ipv6->loc || !region) {
    items.push_back(
        item("ipv6", "checkIpv6", "checkIpv6Unverified", CheckLevel::warn, nullptr, in.ipv6->ip));
  } else if (*in.ipv6->loc == *region) {
    items.push_back(
        item("ipv6", "checkIpv6", "checkIpv6Tunnel", CheckLevel::pass, nullptr, in.ipv6->ip));
  } else {
    items.push_back(item("ipv6", "checkIpv6", "checkIpv6Leak", CheckLevel::risk, "checkIpv6Advice",
                         in.ipv6->ip));
  }

  if (!connected) {
    items.push_back(item("dns", "checkDns", "checkDnsLocal", CheckLevel::warn));
  } else if (in.helper) {
    // The helper's word: DNS stays in the tunnel only with the firewall up and the tunnel's
    // resolver in place.
    const bool guarded = in.helper->firewall.value_or(false);
    if (guarded && in.helper->dnsThroughTunnel()) {
      items.push_back(item("dns", "checkDns", "checkDnsTunnel", CheckLevel::pass));
    } else {
      items.push_back(item("dns", "checkDns", guarded ? "checkDnsBypass" : "checkDnsUnguarded",
                           CheckLevel::risk, "checkDnsAdvice"));
    }
  } else if (in.tunnel && !in.tunnel->inPlace()) {
    items.push_back(item("dns", "checkDns", "checkDnsBypass", CheckLevel::risk, "checkDnsAdvice"));
  } else {
    items.push_back(item("dns", "checkDns", "checkDnsTunnel", CheckLevel::pass));
  }

  const char* networkDetail = in.network == NetworkType::wifi       ? "checkNetworkWifi"
                              : in.network == NetworkType::cellular ? "checkNetworkCellular"
                                                                    : "checkNetworkUnknown";
  // Wi-Fi warns only where auto-connect exists and is off; the other cases are info, so the
  // network type alone does not cost points.
  if (in.network == NetworkType::wifi && in.autoConnectSupported && !in.autoConnectEnabled) {
    items.push_back(item("network", "checkNetwork", networkDetail, CheckLevel::warn,
                         "checkNetworkAutoConnect"));
  } else {
    items.push_back(item("network", "checkNetwork", networkDetail, CheckLevel::info));
  }

  // Without a figure no item is added, so its weight of 5 also stays out of the total in score.
  if (connected && in.latencyMs) {
    const QString shown = QString::number(*in.latencyMs) + QStringLiteral(" ms");
    if (*in.latencyMs > kSlowLatencyMs) {
      items.push_back(item("latency", "checkLatency", "checkLatencySlow", CheckLevel::warn,
                           "checkLatencyAdvice", shown));
    } else {
      items.push_back(
          item("latency", "checkLatency", "checkLatencyGood", CheckLevel::pass, nullptr, shown));
    }
  }

  items.push_back(leakItem(in));
  return items;
}

int score(const std::vector<CheckItem>& items) {
  // Counted in half weights so that a warning's half point stays exact.
  long long total = 0;
  long long halves = 0;
  for (const CheckItem& i : items) {
    if (i.level == CheckLevel::info) continue;
    const int weight = weightOf(i.id);
    total += weight;
    // A pass earns its full weight, a warning half of it; a risk earns nothing yet still counts in
    // the total.
    if (i.level == CheckLevel::pass) halves += 2LL * weight;
    if (i.level == CheckLevel::warn) halves += weight;
  }
  // An empty list or one of info items only would otherwise divide by zero.
  if (total == 0) return 0;
  // round(halves * 100 / (2 * total)), halves away from zero (both are never negative).
  const long long numerator = halves * 100;
  const long long denominator = 2 * total;
  // Adding one denominator before dividing by two of them rounds to nearest. Passes weighing 80, a
  // warning of 5 and a risk of 10 give total 95 and halves 165: numerator 16500, denominator 190,
  // and (33000 + 190) / 380 is 87.
  return static_cast<int>((2 * numerator + denominator) / (2 * denominator));
}

QString maskIp(const QString& text) {
  if (text.contains(QLatin1Char(':'))) {
    // Empty parts are skipped because "::" would yield one: "2001:db8::1" splits into 2001, db8
    // and 1, and the first two are kept.
    const QStringList groups = text.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return groups.mid(0, 2).join(QLatin1Char(':')) + QStringLiteral(":*");
  }
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() == 4) return parts[0] + QLatin1Char('.') + parts[1] + QStringLiteral(".*.*");
  return text;
}

}  // namespace velmora
