/*
 * Keeps the campaign entry, its picture and its dismissed flag in step with the graph, and handles
 * placing, closing and opening the card. A new entry passes through applyEntry(), which reloads
 * the picture only when the identity changed. open() checks the entry against the bridge policy,
 * then hands an external address to the desktop or pushes a page inside the app. In the second
 * case opening_ stays up until that page has left the router's stacks.
 */
#include "features/extras/campaign_view_model.h"

#include <QtCore/QBuffer>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRectF>
#include <QtGui/QDesktopServices>
#include <QtGui/QImage>

#include "core/app_providers.h"
#include "core/campaign/campaign_providers.h"
#include "core/util/async.h"
#include "screen/router.h"

namespace velmora {

namespace {

Q_LOGGING_CATEGORY(lcCampaignCard, "velmora.campaign")

// Every page key on the router's stacks.
std::vector<int> pageKeys(const RouterState& s) {
  std::vector<int> keys;
  for (const Page& p : s.stack) keys.push_back(p.key);
  for (const auto& branch : s.branches) {
    for (const Page& p : branch) keys.push_back(p.key);
  }
  return keys;
}

// Opens path on top and finishes once that page is gone from every stack.
QCoro::Task<void> pushAndWaitClosed(std::shared_ptr<Router> router, QString path,
                                    QVariantMap extra) {
  // The new page is found by comparison: with keys 1 and 2 before the push and 1, 2 and 5 after
  // it, the pushed page is 5.
  const std::vector<int> before = pageKeys(router->state());
  router->push(path, extra);
  int pushed = 0;
  for (int key : pageKeys(router->state())) {
    if (std::find(before.begin(), before.end(), key) == before.end())
      pushed = std::max(pushed, key);
  }
  // The push added no page, so there is none whose closing could end the wait.
  if (pushed == 0) co_return;
  Completer<bool> closed;
  // The subscription has to stay in the frame during the wait; dropping it earlier would leave the
  // completer without anyone to complete it.
  Subscription watching = router->subscribe([closed, pushed](const RouterState& s) {
    const auto keys = pageKeys(s);
    if (std::find(keys.begin(), keys.end(), pushed) == keys.end()) {
      // Captures are const in this lambda, so a copy is completed; it shares its state with the
      // one awaited below.
      Completer<bool> c = closed;
      c.complete(true);
    }
  });
  co_await closed.wait();
}

}  // namespace

CampaignViewModel::CampaignViewModel(QObject* parent) : QObject(parent) {}

CampaignViewModel::~CampaignViewModel() { *alive_ = false; }

void CampaignViewModel::componentComplete() {
  Graph* g = graphOf(this);
  if (!g) return;
  epochSub_ = follow(*g, sessionEpochProvider, [this](int epoch) {
    if (epoch == epoch_) return;
    // A new session shows a closed or failed campaign again.
    epoch_ = epoch;
    if (imageFailed_) {
      imageFailed_ = false;
      emit imageChanged();
    }
    emit sessionChanged();
  });
  entrySub_ = follow(*g, campaignEntryProvider, [this](const CampaignEntry& e) { applyEntry(e); });
  dismissedSub_ = follow(*g, campaignDismissedProvider, [this](const std::set<QString>& closed) {
    const bool now = closed.count(entry_.identity()) != 0;
    if (now == dismissed_) return;
    dismissed_ = now;
    emit entryChanged();
  });
}

bool CampaignViewModel::wanted() const { return entry_.visible() && !dismissed_; }

void CampaignViewModel::applyEntry(const CampaignEntry& entry) {
  // Compared before entry_ is overwritten, or the identities would always match.
  const bool newIdentity = entry.identity() != entry_.identity();
  entry_ = entry;
  if (Graph* g = graphOf(this)) {
    // Read directly because the set of closed campaigns need not change when the entry does, and
    // then its listener would not run.
    dismissed_ = g->read(campaignDismissedProvider).count(entry_.identity()) != 0;
  }
  if (newIdentity) {
    imageFailed_ = false;
    imageSource_.clear();
    loadImage();
    emit imageChanged();
  }
  emit entryChanged();
}

void CampaignViewModel::loadImage() {
  // The old subscription goes first, so an entry that is not visible ends up following no picture.
  imageSub_ = {};
  Graph* g = graphOf(this);
  if (!g || !entry_.visible()) return;
  const QString address = entry_.icon->toString(QUrl::FullyEncoded);
  const QString identity = entry_.identity();
  imageSub_ =
      follow(*g, campaignImageProvider(address), [this, identity](const AsyncValue<QByteArray>& v) {
        // The identity was captured when loading began; a result for an entry replaced since then
        // is ignored.
        if (identity != entry_.identity() || v.isLoading()) return;
        QImage image;
        if (v.hasData() && image.loadFromData(*v.data)) {
          // The picture is encoded again as PNG so that it fits the fixed type in the data
          // address, whatever format arrived.
          QByteArray png;
          QBuffer buffer(&png);
          buffer.open(QIODevice::WriteOnly);
          image.save(&buffer, "PNG");
          imageSource_ =
              QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
        } else {
          qCInfo(lcCampaignCard) << "campaign image could not be shown";
          imageSource_.clear();
          imageFailed_ = true;
        }
        emit imageChanged();
      });
}

QVariant CampaignViewModel::dock(double areaWidth, double areaHeight, double x, double y,
                                 const QVariant& obstacle) const {
  // One rectangle, or a list of them.
  std::vector<QRectF> rects;
  // A single rectangle does not convert to a list and would be lost, so it is wrapped. A value
  // that is neither gives an empty list, meaning no obstacles.
  const QVariantList list =
      obstacle.metaType().id() == QMetaType::QRectF ? QVariantList{obstacle} : obstacle.toList();
  for (const QVariant& v : list) {
    const QRectF r = v.toRectF();
    // Rectangles with a zero or negative width or height are left out.
    if (r.isValid()) rects.push_back(r);
  }
  const auto at = campaignDock({areaWidth, areaHeight}, entry_.cardSize(), {x, y}, rects);
  // With no place for the card the result is an empty QVariant, which QML sees as undefined.
  if (!at) return {};
  return QVariant(*at);
}

QVariant CampaignViewModel::firstPlacement(double areaWidth, double areaHeight) const {
  return QVariant(campaignFirstPlacement({areaWidth, areaHeight}, entry_.cardSize()));
}

void CampaignViewModel::dismiss() {
  Graph* g = graphOf(this);
  if (!g) return;
  // This is a copy, changed and stored back whole. dismissed_ is not touched here; the listener
  // from componentComplete() updates it and signals the change.
  auto closed = g->read(campaignDismissedProvider);
  closed.insert(entry_.identity());
  g->set(campaignDismissedProvider, std::move(closed));
}

void CampaignViewModel::setOpening(bool opening) {
  if (opening_ == opening) return;
  opening_ = opening;
  emit openingChanged();
}

namespace {
QCoro::Task<void> openActivity(QPointer<CampaignViewModel> self, QPointer<Operation> operation,
                               std::shared_ptr<Router> router, QString url,
                               std::function<void()> done) {
  QVariantMap extra{{QStringLiteral("url"), url},
                    {QStringLiteral("title"), QStringLiteral("activities")},
                    {QStringLiteral("bridge"), true}};
  auto waiting = pushAndWaitClosed(std::move(router), QStringLiteral("/activity"), extra);
  co_await std::move(waiting);
  // Lowers opening_ before the operation reports success, so a handler of that success can open
  // the campaign again.
  if (self) done();
  if (operation) operation->succeed();
}
}  // namespace

Operation* CampaignViewModel::open() {
  Graph* g = graphOf(this);
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  auto* operation = new Operation(this);
  // A second request while the first is still open counts as done and opens nothing more.
  if (opening_) {
    operation->succeed();
    return operation;
  }
  const BridgePolicy policy(g->read(configProvider), false);
  if (!entry_.canOpen(policy)) {
    operation->fail(QStringLiteral("untrustedPage"));
    return operation;
  }
  // Raised before the coroutine starts, since that finishes at once when no page was pushed;
  // raised later, the flag would stay up.
  setOpening(true);
  if (entry_.external) {
    const bool opened = QDesktopServices::openUrl(*entry_.url);
    setOpening(false);
    if (opened) {
      operation->succeed();
    } else {
      operation->fail(QStringLiteral("cannotOpenLink"));
    }
    return operation;
  }
  QPointer<CampaignViewModel> self(this);
  auto opening = openActivity(self, operation, g->read(routerProvider),
                              entry_.url->toString(QUrl::FullyEncoded), [self] {
                                if (self) self->setOpening(false);
                              });
  // Letting go of the task handle does not stop the coroutine; it runs on and ends the operation
  // itself.
  Q_UNUSED(opening);
  return operation;
}

}  // namespace velmora
