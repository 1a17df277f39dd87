// A value of the launcher channel's method codec: null, bool, integer, string, list or map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

struct ChannelEntry;

struct ChannelValue {
  enum class Kind { null, boolean, integer, string, list, map };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string string;  // UTF-8
  std::vector<ChannelValue> list;
  std::vector<ChannelEntry> map;  // insertion order; keys are strings

  static ChannelValue null() { return {}; }
  static ChannelValue fromBool(bool v);
  static ChannelValue fromInt(std::int64_t v);
  static ChannelValue fromString(std::string v);
  static ChannelValue fromList(std::vector<ChannelValue> v);
  static ChannelValue fromMap(std::vector<ChannelEntry> v);

  bool isMap() const { return kind == Kind::map; }
  // The value under a string key of a map, or nothing.
  const ChannelValue* find(std::string_view key) const;
  void set(std::string key, ChannelValue value);
};

struct ChannelEntry {
  std::string key;
  ChannelValue value;
};

}  // namespace velmora::desktop
