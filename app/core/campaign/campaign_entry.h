#pragma once

// The campaign the service advertises as a small floating card over the connection screen: what
// the service says about it, and where the card may sit.

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <optional>
#include <vector>

#include "core/util/json_readers.h"
#include "core/web/bridge_policy.h"

namespace velmora {

struct CampaignEntry {
  bool show = false;
  bool closable = false;
  bool external = false;  // opened by the operating system instead of the activity page
  std::optional<QUrl> icon;
  std::optional<QUrl> url;
  double width = 64;
  double height = 64;

  // Reads the data of "/api/float_ball"; anything but an object reads as an empty one.
  static CampaignEntry fromJson(const Json& data);

  // Names one campaign: a closed one stays closed for the session under this text.
  QString identity() const;
  // Shown at all: the service asks for it and its image is a plain web address.
  bool visible() const;
  bool canOpen(const BridgePolicy& policy) const;
  // The tap area (at least 48 each way) plus room for the close button when closable.
  QSizeF cardSize() const;

  bool operator==(const CampaignEntry&) const = default;
};

// A web address without credentials: http or https with a host and no user-info.
bool campaignSafeWeb(const std::optional<QUrl>& uri);

// Where a card of size box goes in an overlay of size area when dropped at desired: docked to
// the nearer side edge, 8 inside, clear of the obstacle (grown by 8). None when it does not fit.
std::optional<QPointF> campaignDock(QSizeF area, QSizeF box, QPointF desired,
                                    std::optional<QRectF> obstacle);
// The same clear of every obstacle: a box that overlaps one moves just above or just below one
// of them, to the nearest such place that overlaps none. With one obstacle this is the rule
// above.
std::optional<QPointF> campaignDock(QSizeF area, QSizeF box, QPointF desired,
                                    const std::vector<QRectF>& obstacles);

// The drop point of a card that has not been placed yet: right edge, 24 above the lowest spot.
QPointF campaignFirstPlacement(QSizeF area, QSizeF box);

}  // namespace velmora
