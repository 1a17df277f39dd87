#pragma once

#include <QtCore/QString>
#include <vector>

#include "core/util/json_readers.h"

namespace velmora {

// One selectable line: a service tier inside one region. Lines are matched by id.
struct Line {
  QString id;
  QString name;
  QString country;
  QString iso;
  qint64 group = 0;  // tier level; 50 is the free level

  // The lines of every region of a "/api/region_list" answer, in order.
  static std::vector<Line> fromRegions(const Json& data);

  bool operator==(const Line&) const = default;
};

}  // namespace velmora
