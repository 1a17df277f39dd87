/*
 * Turns the service's campaign data into a card description, decides whether the card may show and
 * open, and works out where it sits. Reading is lenient: bad sizes and addresses fall back instead
 * of failing, and the web-address check waits until visible and canOpen. campaignDock turns a drop
 * point, the user's or the one from campaignFirstPlacement, into the final position.
 */
#include "core/campaign/campaign_entry.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora {

namespace {

std::optional<QUrl> uriOf(const Json& map, std::string_view key) {
  const QString text = field(map, key);
  if (text.isEmpty()) return std::nullopt;
  QUrl uri(text, QUrl::StrictMode);
  if (!uri.isValid()) return std::nullopt;
  return uri;
}

double sizeOf(const Json& map, std::string_view key) {
  bool ok = false;
  const double v = field(map, key).toDouble(&ok);
  // Missing, unreadable, zero or negative sizes become 64, while usable ones are only limited:
  // "10" gives 32 and "500" gives 120.
  if (!ok || !std::isfinite(v) || v <= 0) return 64;
  return std::clamp(v, 32.0, 120.0);
}

}  // namespace

CampaignEntry CampaignEntry::fromJson(const Json& data) {
  const Json map = asMap(data);
  CampaignEntry e;
  e.show = asBool(member(map, "show"));
  e.closable = asBool(member(map, "closable"));
  const QString openType = field(map, "open_type");
  e.external = openType == QLatin1String("external") || openType == QLatin1String("browser");
  e.icon = uriOf(map, "icon");
  e.url = uriOf(map, "url");
  e.width = sizeOf(map, "width");
  e.height = sizeOf(map, "height");
  return e;
}

// Only the two addresses count, so a new size or flag leaves the identity unchanged, while a new
// icon or link makes it another campaign.
QString CampaignEntry::identity() const {
  const auto text = [](const std::optional<QUrl>& u) {
    return u ? u->toString() : QStringLiteral("null");
  };
  return text(icon) + QLatin1Char('|') + text(url);
}

bool campaignSafeWeb(const std::optional<QUrl>& uri) {
  if (!uri || !uri->isValid()) return false;
  const QString scheme = uri->scheme().toLower();
  return (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
         !uri->host().isEmpty() && uri->userInfo().isEmpty();
}

bool CampaignEntry::visible() const { return show && campaignSafeWeb(icon); }

bool CampaignEntry::canOpen(const BridgePolicy& policy) const {
  // This also refuses an absent url, so the dereference below has a value. External links skip the
  // policy.
  if (!campaignSafeWeb(url)) return false;
  return external || policy.trusted(*url);
}

QSizeF CampaignEntry::cardSize() const {
  const double extra = closable ? 24 : 0;
  return {std::max(width, 48.0) + extra, std::max(height, 48.0) + extra};
}

std::optional<QPointF> campaignDock(QSizeF area, QSizeF box, QPointF desired,
                                    std::optional<QRectF> obstacle) {
  return campaignDock(area, box, desired,
                      obstacle ? std::vector<QRectF>{*obstacle} : std::vector<QRectF>{});
}

std::optional<QPointF> campaignDock(QSizeF area, QSizeF box, QPointF desired,
                                    const std::vector<QRectF>& obstacles) {
  constexpr double kMargin = 8;
  // A 72 by 72 box needs at least 88 by 88. Passing this test also keeps maxY at or above kMargin,
  // which std::clamp requires.
  if (area.width() < box.width() + 2 * kMargin || area.height() < box.height() + 2 * kMargin) {
    return std::nullopt;
  }
  // The box's centre picks the side, and a tie goes right: with area width 400 and box width 72, a
  // drop at x 164 docks at 320.
  const double x = desired.x() + box.width() / 2 >= area.width() / 2
                       ? area.width() - box.width() - kMargin
                       : kMargin;
  const double maxY = area.height() - box.height() - kMargin;
  const double y = std::clamp(desired.y(), kMargin, maxY);
  std::vector<QRectF> grown;
  for (const QRectF& o : obstacles)
    grown.push_back(o.adjusted(-kMargin, -kMargin, kMargin, kMargin));
  const auto clear = [&](double top) {
    const QRectF at(QPointF(x, top), box);
    // Rectangles that merely touch do not intersect, so a box resting exactly on a grown edge is
    // clear.
    return std::none_of(grown.begin(), grown.end(),
                        [&](const QRectF& g) { return at.intersects(g); });
  };
  if (clear(y)) return QPointF(x, y);
  std::vector<double> candidates;
  for (const QRectF& g : grown) {
    // An obstacle from 100 to 150 grows to 92 to 158. For a box 72 high dropped at 110 the
    // candidates are 20 and 158, and 158 wins, being 48 away instead of 90. The side never
    // changes, even when no candidate is left.
    for (double c : {g.top() - box.height(), g.bottom()}) {
      if (c >= kMargin && c <= maxY && clear(c)) candidates.push_back(c);
    }
  }
  if (candidates.empty()) return std::nullopt;
  const double best =
      *std::min_element(candidates.begin(), candidates.end(),
                        [y](double a, double b) { return std::abs(a - y) < std::abs(b - y); });
  return QPointF(x, best);
}

QPointF campaignFirstPlacement(QSizeF area, QSizeF box) {
  // The x lies outside the area on purpose, so campaignDock picks the right edge. With height 600
  // and a box 72 high, y is 504, which leaves 24 below the card.
  return {area.width(), area.height() - box.height() - 24};
}

}  // namespace velmora
