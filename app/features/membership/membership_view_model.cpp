/*
 * Turns offers, catalogue, payment state and account into the rows and texts of a membership page,
 * and runs its purchase and refresh. Provider listeners store what they receive in members and
 * call rebuild, which refills both row models and emits changed; the user's choices take the same
 * path. A purchase starts with beginPurchase and ends in completePurchase or cancelPurchase, with
 * the session epoch and account id noted in between. Geometry helpers, a separate loader for
 * payment channels and a painted crown icon complete the page. Coroutines hold the shared alive
 * flag and check it after waiting, before they touch their view model.
 */
#include "features/membership/membership_view_model.h"

#include <QtCore/QPointer>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <algorithm>
#include <cmath>

#include "core/app_providers.h"
#include "core/membership/membership_text.h"
#include "core/membership_providers.h"
#include "core/network/business_repository.h"
#include "core/session/session_controller.h"
#include "core/session_providers.h"
#include "core/vpn/connection_providers.h"
#include "i18n/tr.h"
#include "screen/view_model_support.h"

namespace velmora {

// Turns a horizontal drag into a step through the groups: a drag to the right gives -1, to the
// left 1. A drag of 56 counts at any speed, a shorter one from 18 only at a velocity of 450 or
// more. So -20 at 500 gives 1, while 40 at 100 gives 0.
int tierSwipeStep(double distance, double velocity) {
  const double d = std::abs(distance);
  const bool counts = d >= 56 || (d >= 18 && std::abs(velocity) >= 450);
  if (!counts) return 0;
  return distance >= 0 ? -1 : 1;
}

// True when the dock's slot is not fully visible between header and page bottom. The half unit of
// tolerance keeps rounding from toggling it: with a page height of 760, a dock of 80 at 680 fits
// exactly, and at 681 it floats.
bool dockFloats(double slotTop, double dockHeight, double headerBottom, double pageHeight) {
  // The inner max keeps the clamp's upper bound from falling below zero, which std::clamp does not
  // allow, when the page height is negative.
  const double limit = std::clamp(headerBottom, 0.0, std::max(0.0, pageHeight));
  return slotTop < limit - 0.5 || slotTop + dockHeight > pageHeight + 0.5;
}

// Shares the width among at most three tiles with gaps of 8, then bounds the result by limits that
// grow with the text scale. At scale 1, 360 for three plans gives (360 - 16) / 3, about 114.7; 500
// for two gives 246, cut to 220.
double planTileWidth(double available, int plans, double textScale) {
  const int v = std::clamp(plans, 1, 3);
  const double width = (available - (v - 1) * 8.0) / v;
  return std::clamp(width, 88.0 * textScale, 220.0 * textScale);
}

// Counts all plans, while the tile width is shared among three at most, so five plans in 360 need
// about 605 and scroll. Three plans in 240 scroll as well, because the minimum of 88 makes them
// 280 wide.
bool planRowScrolls(double available, int plans, double textScale) {
  if (plans <= 0) return false;
  const double total = plans * planTileWidth(available, plans, textScale) + (plans - 1) * 8.0;
  return total > available + 0.5;
}

namespace {

// A value that is not a string counts as empty text, so callers need only one check for both
// cases.
QString trimmedText(const Json& value) {
  return value.is_string() ? QString::fromStdString(value.get<std::string>()).trimmed() : QString();
}

bool activeEntry(const Json& entry) { return asBool(asMap(entry)["is_active"]); }

}  // namespace

// The role order here must match the order of the values that rebuild puts into each row, as the
// rows carry no names of their own.
MembershipViewModel::MembershipViewModel(QObject* parent)
    : QObject(parent),
      groups_(new MembershipRowsModel({"groupId", "name", "badge", "selected"}, this)),
      plans_(new MembershipRowsModel({"offerId", "name", "primary", "secondary", "price",
                                      "breakPrice", "averagePrice", "badge", "selected"},
                                     this)) {}

// Clears the flag before any member goes, since a QPointer to this object becomes null only later,
// in the QObject destructor.
MembershipViewModel::~MembershipViewModel() { *alive_ = false; }

Graph* MembershipViewModel::graph() const { return graphOf(this); }

void MembershipViewModel::componentComplete() {
  Graph* g = graph();
  if (!g) return;
  subscriptions_.push_back(g->listen(offersProvider, [this](const auto&) { onOffers(); }));
  subscriptions_.push_back(
      g->listen(membershipCatalogProvider, [this](const auto&) { onOffers(); }));
  subscriptions_.push_back(g->listen(paymentProvider, [this](const PaymentViewState& s) {
    payment_ = s;
    rebuild();
  }));
  subscriptions_.push_back(g->listen(sessionProvider, [this](const SessionState& s) {
    account_ = s.hasData() ? *s.data : std::nullopt;
    rebuild();
  }));
  // Flattens "no entry" and "entry without a level" into one empty value, which means no group is
  // asked for.
  const auto entryLevel = [](const std::optional<MembershipEntry>& e) -> std::optional<qint64> {
    if (!e || !e->level) return std::nullopt;
    return *e->level;
  };
  subscriptions_.push_back(g->listen(membershipEntryProvider,
                                     [this, entryLevel](const std::optional<MembershipEntry>& e) {
                                       // The selection changes first, so whoever handles
                                       // entryRequested already reads the new group.
                                       onEntry(entryLevel(e));
                                       emit entryRequested();
                                     }));
  // Start: the entry's level preselects a group.
  const auto level = entryLevel(g->read(membershipEntryProvider));
  selectedGroupId_ = level;
  requestedGroupId_ = level;
  payment_ = g->read(paymentProvider);
  const SessionState session = g->read(sessionProvider);
  account_ = session.hasData() ? *session.data : std::nullopt;
  // Comes last because it rebuilds the rows, which need the selection, payment and account set
  // above.
  onOffers();
}

// An entry replaces the user's own choice of group and plan. Without a level it clears them, and
// effectiveGroup falls back to the first offer's group.
void MembershipViewModel::onEntry(const std::optional<qint64>& level) {
  selectedGroupId_ = level;
  requestedGroupId_ = level;
  selectedOfferId_.reset();
  rebuild();
}

// Serves both the offers and the catalogue listener, reading both afresh each time. The last
// delivered offers and catalogue stay in place while loading or after a failure; phase_ decides
// whether plans are shown from them.
void MembershipViewModel::onOffers() {
  Graph* g = graph();
  if (!g) return;
  const auto offers = g->read(offersProvider);
  const auto catalogue = g->read(membershipCatalogProvider);
  if (catalogue.hasData()) catalogue_ = *catalogue.data;
  // Tested before the data, so an error wins if old data is still present beside it.
  if (offers.hasError()) {
    phase_ = Error;
    errorKey_ = failureKey(offers.error);
  } else if (offers.hasData()) {
    phase_ = Data;
    errorKey_.clear();
    offers_ = *offers.data;
  } else {
    phase_ = Loading;
    errorKey_.clear();
  }
  rebuild();
}

void MembershipViewModel::setLanguage(const QString& language) {
  if (language_ == language) return;
  language_ = language;
  rebuild();
}

// Groups come in the order of their first offer: offers of groups 2, 1, 2 give 2, then 1. The
// chips and the swipe steps both rely on this order.
std::vector<std::pair<qint64, QString>> MembershipViewModel::groupMap() const {
  std::vector<std::pair<qint64, QString>> map;
  for (const Offer& o : offers_) {
    auto it =
        std::find_if(map.begin(), map.end(), [&](const auto& p) { return p.first == o.groupId; });
    if (it == map.end()) {
      map.emplace_back(o.groupId, o.groupName);
    } else {
      it->second = o.groupName;  // the group's last offer names it
    }
  }
  return map;
}

// A group asked for by an entry is kept even if no offer has it, so its plan list is empty instead
// of showing another group's plans. With offers in groups 1 and 2, a requested 5 stays 5, but a
// selected 5 that was not requested falls back to the first offer's group.
std::optional<qint64> MembershipViewModel::effectiveGroup() const {
  const auto map = groupMap();
  const bool known = selectedGroupId_ && std::any_of(map.begin(), map.end(), [&](const auto& p) {
                       return p.first == *selectedGroupId_;
                     });
  if (!requestedGroupId_ && !known) {
    if (offers_.empty()) return std::nullopt;
    return offers_.front().groupId;
  }
  return selectedGroupId_;
}

// The pointers lead into offers_ and are valid only until onOffers assigns a new list, so they
// must not be stored or carried across a wait.
std::vector<const Offer*> MembershipViewModel::groupPlans() const {
  std::vector<const Offer*> plans;
  const auto group = effectiveGroup();
  if (!group) return plans;
  for (const Offer& o : offers_) {
    if (o.groupId == *group) plans.push_back(&o);
  }
  return plans;
}

// A chosen id that the current group does not contain is passed over in favour of the group's
// first plan. The result is null only when the group has no plans.
const Offer* MembershipViewModel::selectedPlan() const {
  const auto plans = groupPlans();
  if (selectedOfferId_) {
    for (const Offer* o : plans) {
      if (o->id == *selectedOfferId_) return o;
    }
  }
  return plans.empty() ? nullptr : plans.front();
}

// Answers only once offers are there, because a group absent during loading may still arrive.
bool MembershipViewModel::requestedGroupMissing() const {
  if (!requestedGroupId_ || phase_ != Data) return false;
  const auto map = groupMap();
  return std::none_of(map.begin(), map.end(),
                      [&](const auto& p) { return p.first == *requestedGroupId_; });
}

// A single group needs no chips unless the requested one is missing, or the catalogue has a badge
// that would otherwise have no place.
bool MembershipViewModel::showChips() const {
  if (phase_ == Error) return false;
  if (groupMap().size() > 1 || requestedGroupMissing()) return true;
  if (!catalogue_) return false;
  return std::any_of(catalogue_->groups().begin(), catalogue_->groups().end(),
                     [](const MembershipGroup& g) { return !g.badgeText.isEmpty(); });
}

// Looks at the offers of all groups, so the reserved space does not change when the user switches
// groups.
bool MembershipViewModel::reserveBadge() const {
  return std::any_of(offers_.begin(), offers_.end(),
                     [](const Offer& o) { return !o.badgeText.trimmed().isEmpty(); });
}

bool MembershipViewModel::swipeEnabled() const {
  return !busy() && phase_ == Data && groupMap().size() > 1;
}

// This and the getters below check the phase because selectedPlan would still find a plan in the
// offers kept from an earlier load.
QString MembershipViewModel::selectedOfferId() const {
  const Offer* o = phase_ == Data ? selectedPlan() : nullptr;
  return o ? o->id : QString();
}
QString MembershipViewModel::selectedName() const {
  const Offer* o = phase_ == Data ? selectedPlan() : nullptr;
  return o ? o->name : QString();
}
QString MembershipViewModel::selectedPrice() const {
  const Offer* o = phase_ == Data ? selectedPlan() : nullptr;
  return o ? yuanPrice(o->price) : QString();
}
QString MembershipViewModel::selectedPriceRaw() const {
  const Offer* o = phase_ == Data ? selectedPlan() : nullptr;
  return o ? o->price : QString();
}
QString MembershipViewModel::selectedDescription() const {
  const Offer* o = phase_ == Data ? selectedPlan() : nullptr;
  return o ? o->description : QString();
}

QString MembershipViewModel::paymentNotice() const {
  return catalogue_ ? catalogue_->paymentNotice() : QString();
}

// Joins the tiers of the active memberships, as in "A / B", and falls back to a translated summary
// when none of them names a tier.
QString MembershipViewModel::statusTitle() const {
  QStringList tiers;
  if (account_) {
    for (const Json& entry : account_->memberships) {
      if (!activeEntry(entry)) continue;
      const QString tier = trimmedText(asMap(entry)["vip_level"]);
      if (!tier.isEmpty()) tiers << tier;
    }
  }
  if (!tiers.isEmpty()) return tiers.join(QStringLiteral(" / "));
  return velmora::tr(membershipSummaryKey(account_));
}

QStringList MembershipViewModel::statusLines() const {
  QStringList lines;
  if (!account_) return lines;
  const Translate translate = [](const QString& key) { return velmora::tr(key); };
  int active = 0;
  bool titleHasTiers = false;
  for (const Json& entry : account_->memberships) {
    if (!activeEntry(entry)) continue;
    ++active;
    titleHasTiers = titleHasTiers || !trimmedText(asMap(entry)["vip_level"]).isEmpty();
  }
  // One active membership whose tier is already the title can do without its name; with two or
  // more, each line needs it to be told apart.
  const bool includeName = !titleHasTiers || active > 1;
  for (const Json& entry : account_->memberships) {
    if (!activeEntry(entry)) continue;
    const QString line = membershipDetails(entry, offers_, includeName, translate);
    if (!line.isEmpty()) lines << line;
  }
  return lines;
}

// The counterpart of statusLines for entries that are not active. The title does not mention
// these, so the name is always asked for.
QStringList MembershipViewModel::recordLines() const {
  QStringList lines;
  if (!account_) return lines;
  const Translate translate = [](const QString& key) { return velmora::tr(key); };
  for (const Json& entry : account_->memberships) {
    if (activeEntry(entry)) continue;
    const QString line = membershipDetails(entry, offers_, true, translate);
    if (!line.isEmpty()) lines << line;
  }
  return lines;
}

// Refills both models from the current members and then emits changed, so whoever handles the
// signal finds rows and getters in agreement. Call it after every change to a member they depend
// on.
void MembershipViewModel::rebuild() {
  std::vector<QVariantList> groupRows;
  const auto current = effectiveGroup();
  for (const auto& [id, name] : groupMap()) {
    const QString badge = catalogue_ ? catalogue_->badgeFor(id) : QString();
    groupRows.push_back({QVariant::fromValue(id), name, badge, current && *current == id});
  }
  groups_->setRows(std::move(groupRows));

  std::vector<QVariantList> planRows;
  const Offer* selected = selectedPlan();
  // Group rows are kept in any phase, but plan rows exist only with loaded offers; otherwise the
  // list is emptied.
  if (phase_ == Data) {
    for (const Offer* o : groupPlans()) {
      const auto split = splitOfferName(o->name);
      // A name that cannot be split goes whole into the primary text, with an empty secondary one.
      // The selected mark compares addresses, which works because both pointers lead into offers_.
      planRows.push_back({o->id, o->name, split ? split->first : o->name,
                          split ? split->second : QString(), o->price, o->breakPrice,
                          o->averagePrice, o->badgeText.trimmed(), o == selected});
    }
  }
  plans_->setRows(std::move(planRows));
  emit changed();
}

bool MembershipViewModel::selectGroup(qint64 groupId) {
  if (busy()) return false;
  // With nothing selected, the first offer's group counts as current, as in effectiveGroup, so
  // tapping it changes nothing and returns false.
  const std::optional<qint64> current =
      selectedGroupId_ ? selectedGroupId_
                       : (offers_.empty() ? std::nullopt : std::optional(offers_.front().groupId));
  if (current && *current == groupId) return false;
  selectedGroupId_ = groupId;
  // Ends the entry's request, so a missing requested group is no longer reported and the fallback
  // in effectiveGroup applies again.
  requestedGroupId_.reset();
  selectedOfferId_.reset();
  rebuild();
  return true;
}

// The id is not checked here; selectedPlan handles one that the group lacks.
void MembershipViewModel::selectOffer(const QString& offerId) {
  if (busy()) return;
  selectedOfferId_ = offerId;
  rebuild();
}

bool MembershipViewModel::finishSwipe(double distance, double velocity) {
  if (!swipeEnabled()) return false;
  const int step = tierSwipeStep(distance, velocity);
  if (step == 0) return false;
  const auto map = groupMap();
  const auto current = effectiveGroup();
  // Finds nothing when the current group is a requested one without offers; there is then no
  // position to step from.
  auto it = std::find_if(map.begin(), map.end(),
                         [&](const auto& p) { return current && p.first == *current; });
  if (it == map.end()) return false;
  const auto index = (it - map.begin()) + step;
  // Swiping past either end does nothing: from the last of three groups, index 2, a step of 1
  // gives 3 and is refused. The index is signed, so -1 is caught too.
  if (index < 0 || index >= static_cast<long>(map.size())) return false;
  return selectGroup(map[static_cast<std::size_t>(index)].first);
}

void MembershipViewModel::retryCatalogue() {
  if (Graph* g = graph()) g->refresh(membershipCatalogProvider);
}

// Returns the page's next step: "bind" for a guest or missing account, "sheet" to pick a channel,
// empty when nothing can start. After "sheet", completePurchase or cancelPurchase must follow,
// because purchasing_ blocks further purchases and refreshes until then.
QString MembershipViewModel::beginPurchase() {
  if (purchasing_ || refreshing_ || payment_.busy) return {};
  Graph* g = graph();
  if (!account_ || account_->isGuest) {
    // The purchase continues once the account is bound (takeResumedPurchase).
    if (g) {
      const Offer* plan = selectedPlan();
      resume_ = PendingResume{g->read(sessionEpochProvider), effectiveGroup(),
                              plan ? std::optional<QString>(plan->id) : std::nullopt};
    }
    return QStringLiteral("bind");
  }
  if (!g || !selectedPlan()) return {};
  purchasing_ = true;
  // Noted so that completePurchase can tell whether the session or account changed while the sheet
  // was open.
  purchaseEpoch_ = g->read(sessionEpochProvider);
  purchaseAccount_ = account_->id;
  rebuild();
  return QStringLiteral("sheet");
}

// Restores the group and plan remembered by beginPurchase; true means a plan is selected, but the
// purchase itself is not begun here.
bool MembershipViewModel::takeResumedPurchase() {
  if (!resume_) return false;
  const PendingResume pending = *resume_;
  // Dropped before the checks, so a remembered purchase is tried at most once, whatever the
  // outcome.
  resume_.reset();
  Graph* g = graph();
  // Only for the same session, and only once the account is bound: coming back unbound drops it.
  if (!g || !account_ || account_->isGuest || g->read(sessionEpochProvider) != pending.epoch) {
    return false;
  }
  selectedGroupId_ = pending.groupId;
  requestedGroupId_.reset();
  selectedOfferId_ = pending.offerId;
  rebuild();
  return selectedPlan() != nullptr;
}

void MembershipViewModel::cancelPurchase() {
  if (!purchasing_) return;
  purchasing_ = false;
  rebuild();
}

// Buys the plan selected at this moment through the given channel. A refused call succeeds without
// buying, so the page has no failure to show.
Operation* MembershipViewModel::completePurchase(const QString& channelId) {
  auto* operation = new Operation(this);
  Graph* g = graph();
  const Offer* plan = selectedPlan();
  const bool same = g && account_ && account_->id == purchaseAccount_ &&
                    g->read(sessionEpochProvider) == purchaseEpoch_;
  if (!purchasing_ || channelId.isEmpty() || !plan || !same) {
    // Dismissed, or the account changed while the sheet was open: nothing is bought.
    cancelPurchase();
    operation->succeed();
    return operation;
  }
  auto gateway = g->controller(paymentProvider);
  // The lambda captures nothing and takes all it needs as parameters: those are copied into the
  // coroutine's frame, while captures would vanish with the temporary lambda at the first
  // suspension. The offer is a copy because offers_ may be replaced during the payment.
  [](QPointer<MembershipViewModel> self, std::shared_ptr<bool> alive,
     std::shared_ptr<MobilePaymentGateway> gateway, Offer offer, QString channelId,
     QPointer<Operation> operation) -> QCoro::Task<> {
    std::exception_ptr failure;
    try {
      auto purchase = gateway->purchase(std::move(offer), std::move(channelId));
      co_await std::move(purchase);
    } catch (...) {
      failure = std::current_exception();
    }
    // Clears purchasing_ after success and failure alike, and before the operation settles, so its
    // handlers find the purchase ended.
    if (*alive && self) self->cancelPurchase();
    if (!operation) co_return;
    if (failure) {
      operation->fail(failureKey(failure));
    } else {
      operation->succeed();
    }
  }(this, alive_, gateway, *plan, channelId, operation);
  return operation;
}

// Refreshes the session, resumes payments, then reloads the catalogue and waits for offers, each
// step after the one before. A failure in any of them skips the rest and fails the operation. A
// call during another refresh or a purchase succeeds at once.
Operation* MembershipViewModel::refresh() {
  auto* operation = new Operation(this);
  Graph* g = graph();
  if (!g || refreshing_ || purchasing_) {
    operation->succeed();
    return operation;
  }
  refreshing_ = true;
  rebuild();
  [](QPointer<MembershipViewModel> self, std::shared_ptr<bool> alive, Graph* g,
     QPointer<Operation> operation) -> QCoro::Task<> {
    std::exception_ptr failure;
    try {
      auto session = g->controller(sessionProvider);
      auto refreshSession = session->refresh();
      co_await std::move(refreshSession);
      if (!*alive || !self) co_return;
      auto gateway = g->controller(paymentProvider);
      auto resume = gateway->resume();
      co_await std::move(resume);
      if (!*alive || !self) co_return;
      g->refresh(membershipCatalogProvider);
      // Wait for the new offers (or their failure).
      auto loaded = std::make_shared<Completer<bool>>();
      Subscription watch;
      // Listens only while offers are loading; if they have already settled, no further delivery
      // might come and the wait would not end.
      if (g->read(offersProvider).isLoading()) {
        watch = g->listen(offersProvider, [loaded](const AsyncValue<std::vector<Offer>>& v) {
          // Offers can be delivered more than once before the coroutine goes on, and the completer
          // must be completed only once.
          if (!v.isLoading() && !loaded->isCompleted()) loaded->complete(true);
        });
        co_await loaded->wait();
      }
      const auto offers = g->read(offersProvider);
      // Sends a failed load of the offers through the same catch as the steps above.
      if (offers.hasError()) std::rethrow_exception(offers.error);
    } catch (...) {
      failure = std::current_exception();
    }
    if (*alive && self) {
      // Cleared before onOffers, whose changed signal makes the page read the state again.
      self->refreshing_ = false;
      self->onOffers();
    }
    if (!operation) co_return;
    if (failure) {
      operation->fail(failureKey(failure));
    } else {
      operation->succeed();
    }
  }(this, alive_, g, operation);
  return operation;
}

// Builds one styled span per piece of the price; a piece without its own size or weight takes the
// caller's.
QString MembershipViewModel::priceHtml(const QString& price, double fontSize, int fontWeight,
                                       const QColor& color) const {
  PriceStyle style;
  style.fontSize = fontSize;
  style.fontWeight = fontWeight;
  const PriceSpan span = membershipPriceSpan(yuanPrice(price), style);
  QString html;
  for (const PricePiece& piece : span.pieces) {
    QColor c = color;
    // Multiplies the opacities, so a colour at 0.5 with a piece at 0.6 is drawn at 0.3. The name
    // below must be HexArgb, as the default format leaves out the alpha.
    c.setAlphaF(c.alphaF() * piece.colourOpacity);
    html += QStringLiteral("<span style=\"font-size:%1px;font-weight:%2;color:%3")
                .arg(piece.fontSize.value_or(fontSize))
                .arg(piece.fontWeight.value_or(fontWeight))
                .arg(c.name(QColor::HexArgb));
    if (piece.letterSpacing)
      html += QStringLiteral(";letter-spacing:%1px").arg(*piece.letterSpacing);
    html += QStringLiteral("\">") + piece.text.toHtmlEscaped() + QStringLiteral("</span>");
  }
  return html;
}

QString MembershipViewModel::priceText(const QString& price) { return yuanPrice(price); }

PaymentChannelsViewModel::PaymentChannelsViewModel(QObject* parent)
    : QObject(parent), channels_(new MembershipRowsModel({"channelId", "name"}, this)) {}

PaymentChannelsViewModel::~PaymentChannelsViewModel() { *alive_ = false; }

// Loads the channels anew, and may be called again while a load is running. Rows from an earlier
// load stay in the model during loading and after a failure, so the phase tells whether they are
// current.
void PaymentChannelsViewModel::reload() {
  Graph* g = graphOf(this);
  if (!g) return;
  const int generation = ++generation_;
  phase_ = Loading;
  errorKey_.clear();
  emit changed();
  auto repository = g->read(repositoryProvider);
  [](QPointer<PaymentChannelsViewModel> self, std::shared_ptr<bool> alive,
     std::shared_ptr<BusinessRepository> repository, int generation) -> QCoro::Task<> {
    std::vector<PaymentChannel> channels;
    std::exception_ptr failure;
    try {
      auto load = repository->paymentChannels();
      channels = co_await std::move(load);
    } catch (...) {
      failure = std::current_exception();
    }
    // Only the latest call may report: if a second reload raises generation_ to 2, the first one
    // returns with 1 and is dropped, even when it finishes last.
    if (!*alive || !self || self->generation_ != generation) co_return;
    if (failure) {
      self->phase_ = Error;
      self->errorKey_ = failureKey(failure);
    } else {
      std::vector<QVariantList> rows;
      for (const auto& c : channels) rows.push_back({c.id, c.name});
      self->channels_->setRows(std::move(rows));
      self->phase_ = Data;
    }
    emit self->changed();
  }(this, alive_, repository, generation);
}

CrownPainter::CrownPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void CrownPainter::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  emit colorChanged();
  update();
}

// Draws on a 24 by 24 grid, scaled to the shorter side and centred. An item of 48 by 30 gets scale
// 1.25 and a left offset of 9.
void CrownPainter::paint(QPainter* painter) {
  const double scale = std::min(width(), height()) / 24.0;
  painter->setRenderHint(QPainter::Antialiasing);
  // Must precede the scaling, since the offsets are in item units, not grid units.
  painter->translate((width() - 24 * scale) / 2, (height() - 24 * scale) / 2);
  painter->scale(scale, scale);
  // The width is in grid units and grows with the icon: 1.8 becomes 3.6 at a size of 48.
  QPen pen(color_, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter->setPen(pen);
  painter->setBrush(Qt::NoBrush);
  QPainterPath outline;
  outline.moveTo(4.5, 17);
  for (const QPointF p : {QPointF(2.5, 7), QPointF(8, 10.5), QPointF(12, 4), QPointF(16, 10.5),
                          QPointF(21.5, 7), QPointF(19.5, 17)}) {
    outline.lineTo(p);
  }
  // Draws the crown's lower edge, from the last point back to the start; the bar beneath it is a
  // line of its own.
  outline.closeSubpath();
  painter->drawPath(outline);
  painter->drawLine(QPointF(5, 20), QPointF(19, 20));
}

}  // namespace velmora
