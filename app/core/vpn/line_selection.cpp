/*
 * Sorts the line catalogue into sections by level and holds the selected line. The selection
 * starts from the stored preferences, and each change goes to listeners first and to storage
 * second.
 */
#include "core/vpn/line_selection.h"

#include <map>

#include "core/vpn/connection_preferences.h"

namespace velmora {

std::vector<LineGroup> groupLinesByLevel(const std::vector<Line>& lines,
                                         const std::function<bool(const Line&)>& predicate) {
  std::map<qint64, LineGroup> byLevel;  // ordered: levels come out ascending
  for (const Line& line : lines) {
    LineGroup& g = byLevel[line.group];
    g.level = line.group;
    if (g.title.trimmed().isEmpty() && !line.name.trimmed().isEmpty()) g.title = line.name;
    if (!predicate || predicate(line)) g.lines.push_back(line);
  }
  std::vector<LineGroup> out;
  for (auto& [level, g] : byLevel) {
    if (!g.lines.empty()) out.push_back(std::move(g));
  }
  return out;
}

// The base class is initialised before prefs_, so readLine() still sees the pointer that is moved
// from afterwards.
LineSelectionController::LineSelectionController(std::shared_ptr<ConnectionPreferences> prefs)
    : StateNotifier<std::optional<Line>>(prefs ? prefs->readLine() : std::nullopt),
      prefs_(std::move(prefs)) {}

void LineSelectionController::set(std::optional<Line> line) {
  setState(line);
  if (prefs_) prefs_->saveLine(line);
}

}  // namespace velmora
