#pragma once

#include <QtCore/QString>

namespace velmora::testing {

// Where the sweep saves its pictures; empty: none are saved.
inline QString& shotsDirectory() {
  static QString dir;
  return dir;
}

}  // namespace velmora::testing
