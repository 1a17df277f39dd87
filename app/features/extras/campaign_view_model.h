#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtQml/QQmlParserStatus>
#include <memory>

#include "core/campaign/campaign_entry.h"
#include "core/util/subscription.h"
#include "features/extras/extras_support.h"

namespace velmora {

// The campaign card over the connection page: which campaign, whether it may show, its image,
// where it docks, and opening and closing it. Placement and drag live in the QML layer, which
// asks dock() for every position.
class CampaignViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(CampaignModel)
  // The service asks for a card with a plain web image, and the user has not closed it.
  Q_PROPERTY(bool wanted READ wanted NOTIFY entryChanged)
  Q_PROPERTY(QString identity READ identity NOTIFY entryChanged)
  Q_PROPERTY(bool closable READ closable NOTIFY entryChanged)
  Q_PROPERTY(double imageWidth READ imageWidth NOTIFY entryChanged)
  Q_PROPERTY(double imageHeight READ imageHeight NOTIFY entryChanged)
  Q_PROPERTY(double cardWidth READ cardWidth NOTIFY entryChanged)
  Q_PROPERTY(double cardHeight READ cardHeight NOTIFY entryChanged)
  // The decoded image as a data address for Image; empty while loading or after a failure.
  Q_PROPERTY(QString imageSource READ imageSource NOTIFY imageChanged)
  // Set when the image failed to load or decode; reset by a new campaign or session.
  Q_PROPERTY(bool imageFailed READ imageFailed NOTIFY imageChanged)
  Q_PROPERTY(int sessionEpoch READ sessionEpoch NOTIFY sessionChanged)
  Q_PROPERTY(bool opening READ opening NOTIFY openingChanged)

 public:
  explicit CampaignViewModel(QObject* parent = nullptr);
  ~CampaignViewModel() override;
  void classBegin() override {}
  void componentComplete() override;

  bool wanted() const;
  QString identity() const { return entry_.identity(); }
  bool closable() const { return entry_.closable; }
  double imageWidth() const { return entry_.width; }
  double imageHeight() const { return entry_.height; }
  double cardWidth() const { return entry_.cardSize().width(); }
  double cardHeight() const { return entry_.cardSize().height(); }
  QString imageSource() const { return imageSource_; }
  bool imageFailed() const { return imageFailed_; }
  int sessionEpoch() const { return epoch_; }
  bool opening() const { return opening_; }

  // campaignDock for QML: a point {x, y}, or null when the card does not fit. obstacle is a
  // rect or null.
  Q_INVOKABLE QVariant dock(double areaWidth, double areaHeight, double x, double y,
                            const QVariant& obstacle) const;
  Q_INVOKABLE QVariant firstPlacement(double areaWidth, double areaHeight) const;

  // Hides the campaign for the rest of the session.
  Q_INVOKABLE void dismiss();
  // Opens the campaign: the system browser for an external one, else the activity page; ends
  // when that page is closed. Fails with untrustedPage or cannotOpenLink.
  Q_INVOKABLE velmora::Operation* open();

 signals:
  void entryChanged();
  void imageChanged();
  void sessionChanged();
  void openingChanged();

 private:
  void applyEntry(const CampaignEntry& entry);
  void loadImage();
  void setOpening(bool opening);

  CampaignEntry entry_;
  bool dismissed_ = false;
  QString imageSource_;
  bool imageFailed_ = false;
  int epoch_ = -1;
  bool opening_ = false;
  Subscription entrySub_;
  Subscription dismissedSub_;
  Subscription epochSub_;
  Subscription imageSub_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora
