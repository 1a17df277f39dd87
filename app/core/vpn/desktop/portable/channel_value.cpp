/*
 * Builds and reads a tagged value in which kind tells which one field counts; the factories leave
 * the others at their defaults.
 */
#include "core/vpn/desktop/portable/channel_value.h"

namespace velmora::desktop {

ChannelValue ChannelValue::fromBool(bool v) {
  ChannelValue c;
  c.kind = Kind::boolean;
  c.boolean = v;
  return c;
}
ChannelValue ChannelValue::fromInt(std::int64_t v) {
  ChannelValue c;
  c.kind = Kind::integer;
  c.integer = v;
  return c;
}
ChannelValue ChannelValue::fromString(std::string v) {
  ChannelValue c;
  c.kind = Kind::string;
  c.string = std::move(v);
  return c;
}
ChannelValue ChannelValue::fromList(std::vector<ChannelValue> v) {
  ChannelValue c;
  c.kind = Kind::list;
  c.list = std::move(v);
  return c;
}
ChannelValue ChannelValue::fromMap(std::vector<ChannelEntry> v) {
  ChannelValue c;
  c.kind = Kind::map;
  c.map = std::move(v);
  return c;
}

// With duplicate keys from fromMap the first entry wins. The pointer refers into the map, so a
// later set that appends may invalidate it.
const ChannelValue* ChannelValue::find(std::string_view key) const {
  if (kind != Kind::map) return nullptr;
  for (const auto& e : map)
    if (e.key == key) return &e.value;
  return nullptr;
}

// Turns a value of another kind into a map. An existing key keeps its position.
void ChannelValue::set(std::string key, ChannelValue value) {
  kind = Kind::map;
  for (auto& e : map) {
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  map.push_back({std::move(key), std::move(value)});
}

}  // namespace velmora::desktop
