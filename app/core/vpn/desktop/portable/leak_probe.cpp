#include "core/vpn/desktop/portable/leak_probe.h"

namespace velmora::desktop {

std::vector<unsigned char> leakProbeQuery(std::uint16_t id) {
  // The header: the id, a standard query with recursion desired, one question, no records.
  std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8),
                                  static_cast<unsigned char>(id & 0xff)};
  q.insert(q.end(), {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // ".invalid" never resolves anywhere.
  for (const char* label : {"leak-probe", "invalid"}) {
    const std::string text(label);
    q.push_back(static_cast<unsigned char>(text.size()));
    q.insert(q.end(), text.begin(), text.end());
  }
  q.push_back(0x00);
  q.insert(q.end(), {0x00, 0x01, 0x00, 0x01});  // type A, class IN
  return q;
}

}  // namespace velmora::desktop
