/*
 * Scales window rectangles to a monitor's DPI and turns UTF-16 command-line arguments into UTF-8,
 * with plain arithmetic and no platform calls.
 */
#include "runner_logic.h"

namespace velmora::runner {

Rect scaleToDpi(const Rect& r, unsigned dpi) {
  // 96 DPI is scale 1. At 144 DPI the scale is 1.5, so 1280 x 720 becomes 1920 x 1080. The casts
  // cut towards zero, so an x of -5 gives -7.5 and then -7.
  const double scale = dpi / 96.0;
  return {static_cast<int>(r.x * scale), static_cast<int>(r.y * scale),
          static_cast<int>(r.width * scale), static_cast<int>(r.height * scale)};
}

namespace {
bool toUtf8(const std::u16string& in, std::string& out) {
  const std::size_t n = in.size() < 32767 ? in.size() : 32767;
  out.clear();
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs its partner inside the first n units, so a pair split by the length
      // limit fails as well.
      if (i + 1 >= n || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      // Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80.
      // The ++i consumes the second unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}
}  // namespace

std::vector<std::string> argumentsFromUtf16(const std::vector<std::u16string>& argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string utf8;
    // An invalid argument still takes a slot, so the later ones keep their positions.
    out.push_back(toUtf8(argv[i], utf8) ? utf8 : std::string());
  }
  return out;
}

}  // namespace velmora::runner
