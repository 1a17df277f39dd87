#pragma once

// Window placement and argument handling of the program, free of any platform API.

#include <string>
#include <vector>

namespace velmora::runner {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// Logical pixels to device pixels at a monitor's DPI: each value times DPI / 96, truncated.
Rect scaleToDpi(const Rect& logical, unsigned dpi);

// Command-line arguments (program name first) to UTF-8: the program name is dropped, at most
// 32767 UTF-16 units of each are read, and one that is not valid UTF-16 becomes "".
std::vector<std::string> argumentsFromUtf16(const std::vector<std::u16string>& argv);

}  // namespace velmora::runner
