#pragma once

// The line catalogue as the lines screen groups it, and the selected line of the signed-in
// account (none = automatic, "Smart location").

#include <QtCore/QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/models/line.h"
#include "core/util/graph.h"

namespace velmora {

class ConnectionPreferences;

// One section of the lines screen: the lines of one level that pass the filter.
struct LineGroup {
  qint64 level = 0;
  QString title;  // first non-blank line name of the level; empty shows "Locations"
  std::vector<Line> lines;

  bool operator==(const LineGroup&) const = default;
};

// Levels ascending; lines in catalogue order; a level without a matching line is left out. The
// title comes from all lines of the level, matching or not.
std::vector<LineGroup> groupLinesByLevel(const std::vector<Line>& lines,
                                         const std::function<bool(const Line&)>& predicate);

class LineSelectionController : public StateNotifier<std::optional<Line>> {
 public:
  // prefs may be null (signed out): the selection starts automatic and is not stored.
  explicit LineSelectionController(std::shared_ptr<ConnectionPreferences> prefs);
  // Publishes the selection, then remembers it for the account (none removes the entry).
  void set(std::optional<Line> line);

 private:
  std::shared_ptr<ConnectionPreferences> prefs_;
};

}  // namespace velmora
