/*
 * Turns a catalogue of lines and their latency readings into Qt list models. LineGroupListModel
 * filters and groups the lines in show and gives each group its own nested tile model; later
 * readings pass through applyReadings, which changes tiles in place instead of rebuilding them.
 * RegionListModel keeps its own catalogue and search text and rebuilds its rows when either is
 * set. The layout model simply reads a fixed table.
 */
#include "features/lines/line_models.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QVariantMap>
#include <algorithm>
#include <map>

#include "core/vpn/line_selection.h"

namespace velmora {

QString linePrimaryText(const Line& line) {
  return line.country.isEmpty() ? line.name : line.country;
}

// Gives the line's name only where it adds something to the primary text and the group title, and
// an empty string otherwise.
QString lineSecondaryText(const Line& line, const QString& groupTitle) {
  // Matches a bare tier name in any letter case: "VIP", "svip 2" and "VIP3" match, "VIP Tokyo"
  // does not. Static, so the pattern is built once.
  static const QRegularExpression tierName(QStringLiteral("^(?:S?VIP)(?:\\s*\\d+)?$"),
                                           QRegularExpression::CaseInsensitiveOption);
  const QString name = line.name;
  // Without a country the name already serves as the primary text.
  if (line.country.trimmed().isEmpty() || name.trimmed().isEmpty()) return {};
  if (name == groupTitle) return {};
  if (tierName.match(name.trimmed()).hasMatch()) return {};
  // Only a name found within the country is dropped: "Japan" under Japan goes, "Japan 01" stays.
  if (line.country.contains(name, Qt::CaseInsensitive)) return {};
  return name;
}

namespace {

std::optional<LatencyReading> readingOf(const LatencyMap& readings, const QString& id) {
  const auto it = readings.find(id);
  if (it == readings.end()) return std::nullopt;
  return it->second;
}

// No reading gives an invalid QVariant, which QML sees as undefined. The "ms" key is present only
// when the reading has a number, so test for it before use.
QVariant latencyValue(const std::optional<LatencyReading>& reading) {
  if (!reading) return {};
  QVariantMap r;
  r[QStringLiteral("status")] = latencyStatusName(reading->status);
  if (reading->milliseconds) r[QStringLiteral("ms")] = *reading->milliseconds;
  return r;
}

bool validRow(const QModelIndex& index, std::size_t size) {
  return index.isValid() && !index.parent().isValid() && index.row() >= 0 &&
         static_cast<std::size_t>(index.row()) < size;
}

}  // namespace

// ---- the lines of one group ----

int LineTileListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant LineTileListModel::data(const QModelIndex& index, int role) const {
  if (!validRow(index, tiles_.size())) return {};
  const Tile& tile = tiles_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case LineIdRole:
      return tile.id;
    case Qt::DisplayRole:
    case PrimaryRole:
      return tile.primary;
    case SecondaryRole:
      return tile.secondary;
    case IsoRole:
      return tile.iso;
    case LatencyRole:
      return latencyValue(tile.reading);
    default:
      return {};
  }
}

QHash<int, QByteArray> LineTileListModel::roleNames() const {
  return {{LineIdRole, "lineId"},
          {PrimaryRole, "primary"},
          {SecondaryRole, "secondary"},
          {IsoRole, "iso"},
          {LatencyRole, "latency"}};
}

void LineTileListModel::reset(std::vector<Tile> tiles) {
  // Compared before the move replaces tiles_; the signal waits until the reset has ended, so
  // listeners find the new rows.
  const bool countChanges = tiles.size() != tiles_.size();
  beginResetModel();
  tiles_ = std::move(tiles);
  endResetModel();
  if (countChanges) emit countChanged();
}

// A tile whose id is missing from readings loses the reading it had. Unchanged tiles emit nothing,
// and changed ones announce LatencyRole alone, so views keep their delegates and scroll position.
void LineTileListModel::applyReadings(const LatencyMap& readings) {
  for (std::size_t row = 0; row < tiles_.size(); ++row) {
    auto reading = readingOf(readings, tiles_[row].id);
    if (reading == tiles_[row].reading) continue;
    tiles_[row].reading = std::move(reading);
    const QModelIndex at = index(static_cast<int>(row));
    emit dataChanged(at, at, {LatencyRole});
  }
}

// ---- the groups ----

int LineGroupListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant LineGroupListModel::data(const QModelIndex& index, int role) const {
  if (!validRow(index, groups_.size())) return {};
  const Group& group = groups_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case LevelRole:
      return group.level;
    case Qt::DisplayRole:
    case TitleRole:
      return group.title;
    case CountRole:
      return group.tiles->count();
    case TilesRole:
      return QVariant::fromValue(static_cast<QObject*>(group.tiles));
    default:
      return {};
  }
}

QHash<int, QByteArray> LineGroupListModel::roleNames() const {
  return {{LevelRole, "level"}, {TitleRole, "title"}, {CountRole, "count"}, {TilesRole, "tiles"}};
}

// An empty region or search lets every line through. The search must arrive in lower case, because
// it is compared as given with lowered text.
void LineGroupListModel::show(const std::vector<Line>& catalogue, const QString& region,
                              const QString& search, const LatencyMap& readings) {
  const auto grouped = groupLinesByLevel(catalogue, [&region, &search](const Line& line) {
    if (!region.isEmpty() && line.iso != region) return false;
    // The fields are joined by spaces, so a search can span them: Japan, "Tokyo 1" and JP become
    // "japan tokyo 1 jp", which "japan tokyo" matches.
    const QString haystack =
        (line.country + QLatin1Char(' ') + line.name + QLatin1Char(' ') + line.iso).toLower();
    return haystack.contains(search);
  });
  std::vector<Group> groups;
  for (const LineGroup& group : grouped) {
    std::vector<LineTileListModel::Tile> tiles;
    for (const Line& line : group.lines) {
      tiles.push_back({line.id, linePrimaryText(line), lineSecondaryText(line, group.title),
                       line.iso, readingOf(readings, line.id)});
    }
    // The parent owns the tile model until replace retires it.
    auto* model = new LineTileListModel(this);
    model->reset(std::move(tiles));
    groups.push_back({group.level, group.title, model});
  }
  replace(std::move(groups));
}

void LineGroupListModel::clear() { replace({}); }

void LineGroupListModel::replace(std::vector<Group> groups) {
  const bool countChanges = groups.size() != groups_.size();
  beginResetModel();
  // After the swap, groups holds the old entries. Their models are children of this object and
  // would pile up until its destruction if they were not deleted below.
  std::swap(groups_, groups);
  endResetModel();
  // Delegates of the old groups may still hold their models until they are gone.
  for (const Group& old : groups) old.tiles->deleteLater();
  if (countChanges) emit countChanged();
}

// The tile models announce their own changes, so the group rows signal nothing.
void LineGroupListModel::applyReadings(const LatencyMap& readings) {
  for (const Group& group : groups_) group.tiles->applyReadings(readings);
}

bool LineTileListModel::anyMeasuring() const {
  // A tile without a reading does not count as measuring.
  return std::any_of(tiles_.begin(), tiles_.end(), [](const Tile& tile) {
    return tile.reading && tile.reading->status == LatencyStatus::measuring;
  });
}

// Counts the tiles on show, after the region and search filters.
int LineGroupListModel::lineCount() const {
  int n = 0;
  for (const Group& group : groups_) n += group.tiles->count();
  return n;
}

bool LineGroupListModel::anyMeasuring() const {
  return std::any_of(groups_.begin(), groups_.end(),
                     [](const Group& group) { return group.tiles->anyMeasuring(); });
}

// Returns null for a row out of range. The next show or clear schedules the returned model for
// deletion, so don't hold on to it.
LineTileListModel* LineGroupListModel::tilesAt(int row) const {
  if (row < 0 || row >= count()) return nullptr;
  return groups_[static_cast<std::size_t>(row)].tiles;
}

// ---- regions ----

int RegionListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RegionListModel::data(const QModelIndex& index, int role) const {
  if (!validRow(index, rows_.size())) return {};
  const Choice& choice = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case CodeRole:
      return choice.code;
    case Qt::DisplayRole:
    case LabelRole:
      return choice.label;
    case CountRole:
      return choice.count;
    case NoMatchRole:
      return choice.noMatch;
    default:
      return {};
  }
}

QHash<int, QByteArray> RegionListModel::roleNames() const {
  return {{CodeRole, "code"}, {LabelRole, "label"}, {CountRole, "count"}, {NoMatchRole, "noMatch"}};
}

void RegionListModel::setSearch(const QString& text) {
  if (text == search_) return;
  search_ = text;
  rebuild();
  emit searchChanged();
}

// The catalogue is shared and kept, as later searches rebuild from it. A null one empties the
// list, including the "all" row.
void RegionListModel::setCatalogue(std::shared_ptr<const std::vector<Line>> catalogue) {
  catalogue_ = std::move(catalogue);
  rebuild();
}

void RegionListModel::rebuild() {
  std::vector<Choice> rows;
  if (catalogue_) {
    // Each code's country name: for one code the last line wins.
    std::map<QString, QString> names;
    for (const Line& line : *catalogue_) names[line.iso] = line.country;
    std::vector<QString> order;
    std::map<QString, int> counts;
    for (const Line& line : *catalogue_) {
      if (line.iso.isEmpty()) continue;  // no code: reachable through "all" only
      // The count is 0 only at a code's first line, so regions keep catalogue order where the map
      // would sort them. Lines JP, US, JP give the order JP, US with counts 2 and 1.
      if (counts[line.iso]++ == 0) order.push_back(line.iso);
    }
    const QString needle = search_.trimmed().toLower();
    // The "all" row has an empty code, the value show takes as no region filter. It ignores the
    // search, and its count includes lines without a code, so it can exceed the sum of the other
    // rows.
    rows.push_back({QString(), QString(), static_cast<int>(catalogue_->size()), false});
    for (const QString& code : order) {
      // The first loop entered every code of this same catalogue, so at() finds it.
      const QString name = names.at(code);
      const QString label = name.isEmpty() ? code : name;
      if ((label + QLatin1Char(' ') + code).toLower().contains(needle)) {
        rows.push_back({code, label, counts[code], false});
      }
    }
    // One row means that only "all" is left. The no-match row is added only for an actual search,
    // so a catalogue without codes doesn't show it by itself.
    if (rows.size() == 1 && !needle.isEmpty()) rows.push_back({QString(), QString(), 0, true});
  }
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// ---- layouts ----

int LineLayoutListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(kLineLayouts.size());
}

QVariant LineLayoutListModel::data(const QModelIndex& index, int role) const {
  if (!validRow(index, kLineLayouts.size())) return {};
  // Rows follow the order of kLineLayouts, and LayoutRole gives the enum's number, which need not
  // equal the row.
  const LineLayout layout = kLineLayouts[static_cast<std::size_t>(index.row())];
  switch (role) {
    case LayoutRole:
      return static_cast<int>(layout);
    case NameRole:
      return lineLayoutName(layout);
    case Qt::DisplayRole:
    case LabelRole:
      return lineLayoutLabelKey(layout);
    case HintRole:
      return lineLayoutHintKey(layout);
    default:
      return {};
  }
}

QHash<int, QByteArray> LineLayoutListModel::roleNames() const {
  return {{LayoutRole, "layout"}, {NameRole, "name"}, {LabelRole, "label"}, {HintRole, "hint"}};
}

}  // namespace velmora
