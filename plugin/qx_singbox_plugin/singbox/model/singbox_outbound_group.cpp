/*
 * Reads outbound groups and their items from JSON, writes them back, and gives their text form and
 * hash. `listFromJson` reads a whole report by calling the group reader, which in turn calls the
 * item reader; an error at any level throws and drops the entire result. Tags, selection and
 * delays are strict, while the proxy type and a missing item list are tolerated.
 */
#include "qx_singbox_plugin/singbox/model/singbox_outbound_group.h"

#include "qx_singbox_plugin/singbox/model/record_support.h"

namespace velmora::singbox {

using detail::Json;
using detail::requireInt;
using detail::requireKey;
using detail::requireString;
using L = QLatin1String;

namespace {

// Never fails over the type: an absent key or a non-text value gives unknown, so a new kind of
// proxy does not make the report unreadable.
ProxyType readProxyType(const Json& json) {
  const auto it = json.find("type");
  if (it == json.end() || !it->is_string()) return ProxyType::unknown;
  // Borrows the stored text without a copy; the type was checked above, as `get_ref` throws on a
  // mismatch.
  return proxyTypeFromText(it->get_ref<const std::string&>());
}

}  // namespace

SingboxOutboundGroupItem SingboxOutboundGroupItem::fromJson(const Json& json) {
  SingboxOutboundGroupItem v;
  v.tag = requireString(json, "tag");
  v.type = readProxyType(json);
  // Required, unlike the type; 120.7 reads as 120.
  v.urlTestDelay = requireInt<int>(json, "url-test-delay");
  return v;
}

Json SingboxOutboundGroupItem::toJson() const {
  Json j = Json::object();
  j["tag"] = tag.toStdString();
  // Writes the name of the enum value, not the text that was read, so an unrecognised type is not
  // preserved.
  j["type"] = std::string(enumName(type));
  j["url-test-delay"] = urlTestDelay;
  return j;
}

QString SingboxOutboundGroupItem::toString() const {
  return detail::RecordText(L("SingboxOutboundGroupItem"))
      .field(L("tag"), tag)
      .field(L("type"), type)
      .field(L("urlTestDelay"), urlTestDelay)
      .str();
}

size_t SingboxOutboundGroupItem::hash(size_t seed) const {
  return detail::hashFields(seed, tag, type, urlTestDelay);
}

SingboxOutboundGroup SingboxOutboundGroup::fromJson(const Json& json) {
  SingboxOutboundGroup v;
  v.tag = requireString(json, "tag");
  v.type = readProxyType(json);
  v.selected = requireString(json, "selected");
  // `requireString` has already proved that `json` is an object. The end test must come before the
  // iterator is used.
  const auto items = json.find("items");
  if (items != json.end() && !items->is_null()) {
    if (!items->is_array()) detail::fail("items", "a list");
    for (const Json& item : *items) {
      // Names "items" in the error, where the item reader could only give a general one.
      if (!item.is_object()) detail::fail("items", "a list of objects");
      v.items.push_back(SingboxOutboundGroupItem::fromJson(item));
    }
  }
  return v;
}

// An empty list gives an empty vector. The top level has no key to name, so the messages start
// with "groups:" instead.
std::vector<SingboxOutboundGroup> SingboxOutboundGroup::listFromJson(const Json& json) {
  if (!json.is_array()) throw FormatError(QStringLiteral("groups: expected a list"));
  std::vector<SingboxOutboundGroup> groups;
  groups.reserve(json.size());
  for (const Json& group : json) {
    if (!group.is_object()) throw FormatError(QStringLiteral("groups: expected a list of objects"));
    groups.push_back(fromJson(group));
  }
  return groups;
}

Json SingboxOutboundGroup::toJson() const {
  Json j = Json::object();
  j["tag"] = tag.toStdString();
  j["type"] = std::string(enumName(type));
  j["selected"] = selected.toStdString();
  // An explicit array, so a group without items is written with [] and not null.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item.toJson());
  j["items"] = std::move(list);
  return j;
}

QString SingboxOutboundGroup::toString() const {
  return detail::RecordText(L("SingboxOutboundGroup"))
      .field(L("tag"), tag)
      .field(L("type"), type)
      .field(L("selected"), selected)
      .field(L("items"), items)
      .str();
}

size_t SingboxOutboundGroup::hash(size_t seed) const {
  // The order of the items counts, in line with the vector comparison in `==`.
  return detail::hashFields(seed, tag, type, selected, items);
}

}  // namespace velmora::singbox
