#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <vector>

#include "qx_singbox_plugin/singbox/model/enums.h"

namespace velmora::singbox {

struct SingboxOutboundGroupItem {
  QString tag;
  ProxyType type = ProxyType::unknown;  // read case-insensitively; unrecognised gives unknown
  int urlTestDelay = 0;                 // milliseconds; any JSON number, truncated

  static SingboxOutboundGroupItem fromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const SingboxOutboundGroupItem&) const = default;
};

struct SingboxOutboundGroup {
  QString tag;
  ProxyType type = ProxyType::unknown;
  QString selected;
  std::vector<SingboxOutboundGroupItem> items;  // absent or null "items" reads as empty

  static SingboxOutboundGroup fromJson(const nlohmann::ordered_json& json);
  // A report of the groups command: a list of group objects.
  static std::vector<SingboxOutboundGroup> listFromJson(const nlohmann::ordered_json& json);
  nlohmann::ordered_json toJson() const;
  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const SingboxOutboundGroup&) const = default;
};

inline size_t qHash(const SingboxOutboundGroupItem& v, size_t seed = 0) { return v.hash(seed); }
inline size_t qHash(const SingboxOutboundGroup& v, size_t seed = 0) { return v.hash(seed); }

}  // namespace velmora::singbox
