/*
 * Finds fixtures under the directory given by VELMORA_DESKTOP_FIXTURES and reads them as unaltered
 * bytes, throwing when one can't be opened.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace velmora::desktop::test {

inline std::string fixturePath(const std::string& name) {
  return std::string(VELMORA_DESKTOP_FIXTURES) + "/" + name;
}

inline std::string readFixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velmora::desktop::test
