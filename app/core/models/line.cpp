/*
 * Flattens the regions into one list of lines, giving each line its region's country name.
 */
#include "core/models/line.h"

namespace velmora {

namespace {
QString firstIso(std::initializer_list<const Json*> candidates) {
  for (const Json* v : candidates) {
    if (!v->is_string()) continue;
    const QString t = QString::fromStdString(v->get<std::string>()).trimmed();
    if (!t.isEmpty()) return t.toUpper();
  }
  return {};
}
}  // namespace

std::vector<Line> Line::fromRegions(const Json& data) {
  std::vector<Line> out;
  for (const Json& region : asList(data)) {
    for (const Json& l : asList(member(region, "lines"))) {
      Line line;
      line.id = writtenAsText(member(l, "line_id"));
      line.name = text(l, "name");
      line.country = text(region, "country_name");
      // The line's own code goes before the region's, and blank or non-text values are skipped: "
      // " on the line and "de" on the region give "DE".
      line.iso = firstIso({&member(l, "iso_code"), &member(l, "isocode"),
                           &member(region, "iso_code"), &member(region, "isocode")});
      line.group = asInt(member(l, "group"));
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace velmora
