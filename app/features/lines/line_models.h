#pragma once

// The lists of the lines screen as item models: the shown groups, each holding its lines as a
// model of its own, the region picker's rows and the layout picker's rows. A latency reading
// changes the one row of its line, so a delegate rebinds only when its own line changed.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QAbstractListModel>
#include <QtCore/QString>
#include <memory>
#include <optional>
#include <vector>

#include "core/lines/latency.h"
#include "core/lines/line_layout.h"
#include "core/models/line.h"

namespace velmora {

// The layouts as QML sees them: LineLayout.Comfortable, .Compact, .Cards.
namespace LineLayoutEnum {
Q_NAMESPACE
QML_NAMED_ELEMENT(LineLayout)
enum Value {
  Comfortable = static_cast<int>(LineLayout::comfortable),
  Compact = static_cast<int>(LineLayout::compact),
  Cards = static_cast<int>(LineLayout::cards),
};
Q_ENUM_NS(Value)
}  // namespace LineLayoutEnum

// The texts of a line tile: the country (or the name without one) and, below it, the name when
// it adds something: not a bare tier name such as "VIP 2", not the group title, not part of the
// country.
QString linePrimaryText(const Line& line);
QString lineSecondaryText(const Line& line, const QString& groupTitle);

// The lines of one group. The latency role is {status, ms} (ms for measured only), or null
// while the line has no reading (pending).
class LineTileListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { LineIdRole = Qt::UserRole + 1, PrimaryRole, SecondaryRole, IsoRole, LatencyRole };

  struct Tile {
    QString id;
    QString primary;
    QString secondary;
    QString iso;
    std::optional<LatencyReading> reading;
  };

  explicit LineTileListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(tiles_.size()); }

  void reset(std::vector<Tile> tiles);
  bool anyMeasuring() const;
  // Each row takes its line's reading from readings; a row whose reading differs announces
  // dataChanged for the latency role alone.
  void applyReadings(const LatencyMap& readings);

 signals:
  void countChanged();

 private:
  std::vector<Tile> tiles_;
};

// The groups the list shows: the lines of the catalogue that pass the region filter and the
// search, grouped by level. Roles: level, title, count, tiles (the group's LineTileListModel).
class LineGroupListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { LevelRole = Qt::UserRole + 1, TitleRole, CountRole, TilesRole };

  explicit LineGroupListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(groups_.size()); }

  // region: an upper-case code, empty for all; search: lower-case, matched against country,
  // name and code.
  void show(const std::vector<Line>& catalogue, const QString& region, const QString& search,
            const LatencyMap& readings);
  void clear();
  void applyReadings(const LatencyMap& readings);
  // The lines shown over all groups.
  int lineCount() const;
  // Whether a shown line is being measured.
  bool anyMeasuring() const;
  // The model of the group at row (for tests and the delegates).
  LineTileListModel* tilesAt(int row) const;

 signals:
  void countChanged();

 private:
  struct Group {
    qint64 level = 0;
    QString title;
    LineTileListModel* tiles = nullptr;  // owned by this model
  };
  void replace(std::vector<Group> groups);

  std::vector<Group> groups_;
};

// The region picker's rows: "all" first, then each code of the catalogue in order with its
// count; with a search only the regions whose name or code contains it, and a noMatch row after
// "all" when none does. Roles: code ("" = all), label, count, noMatch.
class RegionListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)

 public:
  enum Role { CodeRole = Qt::UserRole + 1, LabelRole, CountRole, NoMatchRole };

  struct Choice {
    QString code;
    QString label;
    int count = 0;
    bool noMatch = false;
  };

  explicit RegionListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString search() const { return search_; }
  void setSearch(const QString& text);
  void setCatalogue(std::shared_ptr<const std::vector<Line>> catalogue);

 signals:
  void searchChanged();

 private:
  void rebuild();

  std::shared_ptr<const std::vector<Line>> catalogue_;
  QString search_;
  std::vector<Choice> rows_;
};

// The layout picker's rows. Roles: layout (LineLayout value), name, label and hint (keys).
class LineLayoutListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  enum Role { LayoutRole = Qt::UserRole + 1, NameRole, LabelRole, HintRole };

  explicit LineLayoutListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
};

}  // namespace velmora
