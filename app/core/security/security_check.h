#pragma once

// The network safety check's pure parts: the trace answer, the six verdicts, the score and the
// masked address the page shows until tapped.

#include <QtCore/QString>
#include <optional>
#include <vector>

#include "core/device/device_identity.h"
#include "core/models/line.h"
#include "core/vpn/desktop/portable/desktop_tun_types.h"

namespace velmora {

// The public address and country one trace request reported.
struct TraceResult {
  QString ip;                  // never empty
  std::optional<QString> loc;  // upper-case country code

  bool isIpv6() const { return ip.contains(QLatin1Char(':')); }

  // key=value lines; nothing without a non-empty "ip". An empty "loc" or "XX" is no country.
  static std::optional<TraceResult> parse(const QString& text);

  bool operator==(const TraceResult&) const = default;
};

enum class CheckLevel { pass, warn, risk, info };

struct CheckItem {
  QString id;
  QString title;   // text key
  QString detail;  // text key
  CheckLevel level = CheckLevel::info;
  std::optional<QString> advice;  // text key
  std::optional<QString> value;

  bool operator==(const CheckItem&) const = default;
};

// What the machine shows of the system-wide tunnel while connected: its routes on a tunnel
// interface and DNS pointed at the tunnel. The verdict on DNS rests on this, not on the phase.
struct TunnelSetup {
  bool interfaceUp = false;
  bool dnsInPlace = false;
  bool inPlace() const { return interfaceUp && dnsInPlace; }
  bool operator==(const TunnelSetup&) const = default;
};

// What the leak test saw: the probes sent around the tunnel, those answered, and the helper's
// drop counter before and after (absent where the helper did not report it).
struct LeakTestOutcome {
  int sent = 0;
  int answered = 0;
  std::optional<std::uint64_t> droppedBefore;
  std::optional<std::uint64_t> droppedAfter;
  bool operator==(const LeakTestOutcome&) const = default;
};

struct CheckInputs {
  bool connected = false;
  std::optional<Line> line;
  std::optional<TraceResult> ipv4;
  std::optional<TraceResult> ipv6;
  NetworkType network = NetworkType::unknown;
  bool autoConnectSupported = false;
  bool autoConnectEnabled = false;
  std::optional<int> latencyMs;
  // Only looked at while connected; none where the platform cannot tell.
  std::optional<TunnelSetup> tunnel;
  // The helper's report while connected ("tun.status"); none without a helper to ask. Where it
  // speaks of DNS and IPv6 its word decides those verdicts.
  std::optional<desktop::HelperTunnelStatus> helper;
  // Only while connected; none when the leak test could not run.
  std::optional<LeakTestOutcome> leak;
};

// The items in their fixed order: vpn, ip, ipv6, dns, network, latency when known, then leak.
std::vector<CheckItem> judge(const CheckInputs& inputs);

// 0..100 from the weighted verdicts; info items do not count.
int score(const std::vector<CheckItem>& items);

// "2001:db8:*" and "203.0.*.*" forms; anything else unchanged.
QString maskIp(const QString& text);

}  // namespace velmora
