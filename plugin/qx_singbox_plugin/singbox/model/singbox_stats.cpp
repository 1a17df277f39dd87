/*
 * Converts one traffic report of the core between JSON and a plain value, and gives that value a
 * text form and a hash. The JSON side uses hyphenated keys, while the text form prints the member
 * names. A field added to the struct has to be added to all four functions here.
 */
#include "qx_singbox_plugin/singbox/model/singbox_stats.h"

#include "qx_singbox_plugin/singbox/model/record_support.h"

namespace velmora::singbox {

using detail::Json;
using detail::requireInt;
using L = QLatin1String;

SingboxStats SingboxStats::fromJson(const Json& json) {
  SingboxStats v;
  // A throw from any of these reads leaves before the return, so a caller never gets a half-filled
  // record.
  v.connectionsIn = requireInt<std::int64_t>(json, "connections-in");
  v.connectionsOut = requireInt<std::int64_t>(json, "connections-out");
  v.uplink = requireInt<std::int64_t>(json, "uplink");
  v.downlink = requireInt<std::int64_t>(json, "downlink");
  v.uplinkTotal = requireInt<std::int64_t>(json, "uplink-total");
  v.downlinkTotal = requireInt<std::int64_t>(json, "downlink-total");
  return v;
}

Json SingboxStats::toJson() const {
  Json j = Json::object();
  j["connections-in"] = connectionsIn;
  j["connections-out"] = connectionsOut;
  j["uplink"] = uplink;
  j["downlink"] = downlink;
  j["uplink-total"] = uplinkTotal;
  j["downlink-total"] = downlinkTotal;
  return j;
}

QString SingboxStats::toString() const {
  return detail::RecordText(L("SingboxStats"))
      .field(L("connectionsIn"), connectionsIn)
      .field(L("connectionsOut"), connectionsOut)
      .field(L("uplink"), uplink)
      .field(L("downlink"), downlink)
      .field(L("uplinkTotal"), uplinkTotal)
      .field(L("downlinkTotal"), downlinkTotal)
      .str();
}

size_t SingboxStats::hash(size_t seed) const {
  // Covers the same six fields as the defaulted operator==, so equal records hash alike.
  return detail::hashFields(seed, connectionsIn, connectionsOut, uplink, downlink, uplinkTotal,
                            downlinkTotal);
}

}  // namespace velmora::singbox
