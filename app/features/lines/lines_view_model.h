#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtQml/QQmlParserStatus>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/lines/latency.h"
#include "core/models/line.h"
#include "core/util/async.h"
#include "core/util/subscription.h"
#include "features/lines/line_models.h"
#include "screen/operation.h"
#include "screen/page_questions.h"

namespace velmora {

class Graph;

// The lines screen's logic: catalogue state, search and region filter, groups, region choices,
// the latency readings and the hand-over of each catalogue to the latency controller, the
// layout, and choosing a line through membership gating.
//
// Questions for the user (the switch confirmation, the membership prompt) go to the page through
// questions.
class LinesViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(LinesModel)
  Q_PROPERTY(velmora::PageQuestions* questions READ questions CONSTANT)
  Q_PROPERTY(CataloguePhase phase READ phase NOTIFY catalogueChanged)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY catalogueChanged)
  Q_PROPERTY(velmora::LineGroupListModel* groups READ groups CONSTANT)
  Q_PROPERTY(int shownCount READ shownCount NOTIFY listChanged)
  Q_PROPERTY(int totalCount READ totalCount NOTIFY listChanged)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY listChanged)
  Q_PROPERTY(QString regionCode READ regionCode NOTIFY listChanged)
  Q_PROPERTY(QString regionLabel READ regionLabel NOTIFY listChanged)
  // The region picker's rows; the picker sets their search.
  Q_PROPERTY(velmora::RegionListModel* regions READ regions CONSTANT)
  Q_PROPERTY(QString selectedLineId READ selectedLineId NOTIFY selectionChanged)
  Q_PROPERTY(bool automatic READ automatic NOTIFY selectionChanged)
  Q_PROPERTY(bool anyMeasuring READ anyMeasuring NOTIFY latencyChanged)
  // Whether a line the list shows is being measured: what the toolbar's progress ring tells.
  // Lines a search or region hides may still be measured meanwhile.
  Q_PROPERTY(bool shownMeasuring READ shownMeasuring NOTIFY latencyChanged)
  Q_PROPERTY(bool canMeasureAll READ canMeasureAll NOTIFY latencyChanged)
  Q_PROPERTY(velmora::LineLayoutEnum::Value layout READ layout NOTIFY layoutChanged)
  // "comfortable", "compact" or "cards": names the layout's icon.
  Q_PROPERTY(QString layoutName READ layoutName NOTIFY layoutChanged)
  Q_PROPERTY(velmora::LineLayoutListModel* layouts READ layouts CONSTANT)
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
  Q_PROPERTY(int sessionEpoch READ sessionEpoch NOTIFY sessionEpochChanged)
  // Set by the page: whether it is on display (late failures are not shown otherwise).
  Q_PROPERTY(bool shown MEMBER shown_)

 public:
  enum CataloguePhase { Loading, Error, Data };
  Q_ENUM(CataloguePhase)

  explicit LinesViewModel(QObject* parent = nullptr);
  ~LinesViewModel() override;

  void classBegin() override {}
  void componentComplete() override;

  CataloguePhase phase() const;
  QString errorKey() const { return errorKey_; }
  LineGroupListModel* groups() const { return groups_; }
  int shownCount() const { return shownCount_; }
  int totalCount() const { return catalogue_ ? static_cast<int>(catalogue_->size()) : 0; }
  QString searchText() const { return search_; }
  void setSearchText(const QString& text);
  QString regionCode() const;
  QString regionLabel() const;
  RegionListModel* regions() const { return regions_; }
  QString selectedLineId() const { return selected_ ? selected_->id : QString(); }
  bool automatic() const { return !selected_.has_value(); }
  bool anyMeasuring() const;
  bool shownMeasuring() const { return groups_->anyMeasuring(); }
  bool canMeasureAll() const;
  LineLayoutEnum::Value layout() const;
  QString layoutName() const;
  LineLayoutListModel* layouts() const { return layouts_; }
  bool connected() const { return connected_; }
  int sessionEpoch() const { return epoch_; }

  // The region the picker chose ("" = all), applied only while the session is the one the
  // picker was opened in.
  Q_INVOKABLE void pickRegion(const QString& code, int epochAtOpen);
  Q_INVOKABLE void measureLine(const QString& id);
  Q_INVOKABLE void measureAll();
  // Loads the catalogue again (the error state's retry).
  Q_INVOKABLE void retry();
  // Pull-to-refresh: finishes when the catalogue has settled.
  Q_INVOKABLE velmora::Operation* refresh();
  // Fails with the key of a layout that could not be stored.
  Q_INVOKABLE velmora::Operation* setLayout(velmora::LineLayoutEnum::Value layout);
  // Chooses a line ("" = automatic).
  Q_INVOKABLE velmora::Operation* choose(const QString& lineId);
  PageQuestions* questions() const { return questions_; }

 signals:
  void catalogueChanged();
  void listChanged();
  void selectionChanged();
  void latencyChanged();
  void layoutChanged();
  void connectedChanged();
  void sessionEpochChanged();
  void message(const QString& key, const QString& tone);
  void keyboardDismissed();

 private:
  Graph* graph() const;
  void onCatalogue();
  void onLatency(const LatencyMap& map);
  void updateMeasureFlags();
  void rebuildList();
  void scheduleHandOver();
  static void settle(Operation* operation, bool ok, const QString& key);
  static QCoro::Task<> runChoice(QPointer<LinesViewModel> self, std::shared_ptr<bool> alive,
                                 Graph* graph, std::optional<Line> line,
                                 QPointer<Operation> operation);

  // The catalogue as last delivered; a new delivery is a new object (the latency controller
  // compares by identity).
  std::shared_ptr<const std::vector<Line>> catalogue_;
  bool loading_ = true;
  int refreshing_ = 0;  // pull-to-refresh operations that have not settled
  QString errorKey_;
  QString search_;
  std::optional<QString> region_;  // upper-case code; none = all regions
  std::optional<Line> selected_;
  LatencyMap readings_;
  LineGroupListModel* groups_ = new LineGroupListModel(this);
  RegionListModel* regions_ = new RegionListModel(this);
  LineLayoutListModel* layouts_ = new LineLayoutListModel(this);
  int shownCount_ = 0;
  // anyMeasuring, shownMeasuring, canMeasureAll as announced
  std::tuple<bool, bool, bool> measureFlags_{false, false, false};
  bool connected_ = false;
  int epoch_ = 0;
  bool shown_ = true;

  // What was last handed to the latency controller.
  std::shared_ptr<const std::vector<Line>> handedCatalogue_;
  std::optional<int> handedEpoch_;

  std::vector<Subscription> subscriptions_;
  PageQuestions* questions_ = new PageQuestions(this);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
