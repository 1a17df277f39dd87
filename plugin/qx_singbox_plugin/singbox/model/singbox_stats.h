#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>

namespace velmora::singbox {

// Traffic statistics of the running core. Rates in bytes per second, totals in bytes.
struct SingboxStats {
  std::int64_t connectionsIn = 0;
  std::int64_t connectionsOut = 0;
  std::int64_t uplink = 0;
  std::int64_t downlink = 0;
  std::int64_t uplinkTotal = 0;
  std::int64_t downlinkTotal = 0;

  // All six keys must be numbers (truncated); otherwise FormatError.
  static SingboxStats fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const SingboxStats&) const = default;
};

inline size_t qHash(const SingboxStats& v, size_t seed = 0) { return v.hash(seed); }

}  // namespace velmora::singbox
