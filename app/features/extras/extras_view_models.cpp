/*
 * Feeds the extras pages from the Graph and runs their actions. Once a component is complete,
 * listen subscribes to providers; asynchronous results pass through asyncMap into maps for QML,
 * and list rows are written into a RecordListModel before the change signal goes out. User actions
 * go the other way, through the shared BusinessActions controller, whose progress
 * BusinessActionModel shows for one key. The refresh methods return an Operation that covers the
 * reload, while the retry methods for data only start one and let the result arrive through the
 * subscription.
 */
#include "features/extras/extras_view_models.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <algorithm>

#include "core/app_providers.h"
#include "core/extras_providers.h"
#include "core/membership/membership_text.h"
#include "core/models/api_failure.h"
#include "core/session_providers.h"
#include "core/util/clock.h"
#include "core/web/public_html.h"
#include "features/extras/extras_format.h"

namespace velmora {

namespace {

Q_LOGGING_CATEGORY(lcExtras, "velmora.extras")

// Reloads an entry and finishes when its new value (or failure) is there.
template <class T>
QCoro::Task<void> reloaded(Graph& g, const Async<T>& entry) {
  // g and entry are held by reference across the suspension, so callers must pass providers that
  // outlive the reload, not temporaries.
  auto reloading = reloadEntry(g, entry);
  co_await std::move(reloading);
}

// Drops the action's bool so that it can be handed to operationOf like a reload. A false result
// therefore does not show in the Operation; the page learns it from the phase kept under the
// action's key.
QCoro::Task<void> ranAction(QCoro::Task<bool> action) { co_await std::move(action); }

// -1 stands for a missing value, which keeps it apart from a real 0.
QVariant optionalInt(const std::optional<qint64>& v) { return v ? QVariant(*v) : QVariant(-1); }

// A missing type counts as 0 and ends in the default branch, so both no type and an unlisted one
// such as 7 read as "other".
QString typeKey(std::optional<qint64> type) {
  switch (type.value_or(0)) {
    case 1:
      return QStringLiteral("bug");
    case 2:
      return QStringLiteral("billing");
    case 3:
      return QStringLiteral("connectionIssue");
    default:
      return QStringLiteral("other");
  }
}

}  // namespace

// ---- ExtrasPageModel ----

ExtrasPageModel::~ExtrasPageModel() { *alive_ = false; }

void ExtrasPageModel::componentComplete() {
  // The listen hooks run only when there is a Graph, which is why they take a reference and do not
  // check. Without one the page keeps its initial values.
  if (Graph* g = graph()) listen(*g);
}

// Returns -1 without a Graph, a value that BulletinDetailViewModel treats as no session.
int ExtrasPageModel::epoch() const {
  Graph* g = graph();
  return g ? g->read(sessionEpochProvider) : -1;
}

void ExtrasPageModel::copy(const QString& text) const {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

// Null without a Graph, so each caller checks the controller before using it.
std::shared_ptr<BusinessActions> ExtrasPageModel::actions() const {
  Graph* g = graph();
  return g ? g->controller(businessActionsProvider) : nullptr;
}

// ---- BusinessActionModel ----

void BusinessActionModel::componentComplete() {
  // QML assigns properties before it completes the component, so a key set in the markup is only
  // stored at first and one subscription is made here.
  complete_ = true;
  listen();
}

void BusinessActionModel::setActionKey(const QString& key) {
  if (key_ == key) return;
  key_ = key;
  emit actionKeyChanged();
  // After completion a new key replaces the subscription, and its callback then reads the status
  // under the new key.
  if (complete_) listen();
}

void BusinessActionModel::listen() {
  Graph* g = graphOf(this);
  if (!g) return;
  // The map covers all action keys, so this also runs when another action changes. The status is
  // read for key_ as it stands at that moment, and the comparison keeps unrelated changes from
  // emitting stateChanged. g is captured as a plain pointer, so the Graph must outlive sub_.
  sub_ = follow(*g, businessActionsProvider, [this, g](const BusinessActionMap&) {
    auto next = g->controller(businessActionsProvider)->status(key_);
    if (next == state_) return;
    state_ = std::move(next);
    emit stateChanged();
  });
}

BusinessActionModel::Phase BusinessActionModel::phase() const {
  // state_ is dereferenced without a check here and in the getters below, so it must hold a status
  // before QML first reads a property.
  switch (state_->phase) {
    case BusinessActionPhase::idle:
      return Idle;
    case BusinessActionPhase::submitting:
      return Submitting;
    case BusinessActionPhase::refreshing:
      return Refreshing;
    case BusinessActionPhase::confirmed:
      return Confirmed;
    case BusinessActionPhase::refreshFailed:
      return RefreshFailed;
    case BusinessActionPhase::failed:
      return Failed;
  }
  return Idle;
}

QString BusinessActionModel::message() const { return state_->message.value_or(QString()); }

QString BusinessActionModel::resultMessage() const {
  // result holds one of several types. For an action other than a check-in get_if gives null and
  // the message stays empty.
  if (const auto* r = std::get_if<CheckInResult>(&state_->result)) return r->message;
  return {};
}

QVariantMap BusinessActionModel::welfareResult() const {
  const auto* r = std::get_if<WelfareResult>(&state_->result);
  // An empty map tells QML that there is no reward result yet; a result with missing fields still
  // gives a full map, with claimed false, minutes -1 and an empty expireAt.
  if (!r) return {};
  return {{QStringLiteral("claimed"), r->claimed.value_or(false)},
          {QStringLiteral("minutes"), optionalInt(r->durationMinutes)},
          {QStringLiteral("expireAt"), r->expireAt.value_or(QString())}};
}

void BusinessActionModel::retryRefresh() {
  Graph* g = graphOf(this);
  if (!g) return;
  // The task runs on after it is dropped here; progress comes back through stateChanged, not
  // through an Operation.
  auto retrying = g->controller(businessActionsProvider)->retryRefresh(key_);
  Q_UNUSED(retrying);
}

// ---- Orders ----

namespace {
// Listening, refreshing and retrying must all address the same entry, so the resource name stands
// only here.
const Async<Json>& orderList() { return resourceProvider(QStringLiteral("order_list")); }
}  // namespace

// The role names have to match the keys of the rows built in listen, or a column stays empty. The
// list is a child of this model and is deleted with it.
OrdersViewModel::OrdersViewModel(QObject* parent)
    : ExtrasPageModel(parent),
      list_(new RecordListModel(
          {QStringLiteral("orderId"), QStringLiteral("name"), QStringLiteral("price"),
           QStringLiteral("statusKey"), QStringLiteral("paid"), QStringLiteral("statusIcon"),
           QStringLiteral("time")},
          this)) {}

void OrdersViewModel::listen(Graph& g) {
  subs_.push_back(follow(g, orderList(), [this](const AsyncValue<Json>& v) {
    // asyncMap calls this conversion only when there is data to show. During a first load or after
    // a failure the list keeps its old rows, but data is null, so the page has to go by that and
    // not by the row count.
    orders_ = asyncMap(v, [this](const Json& data) {
      std::vector<QVariantMap> rows;
      for (const Json& element : asList(data)) {
        const Json order = asMap(element);
        const OrderStatus status = orderStatus(member(order, "pay_status"));
        const QString id = field(order, "order_id");
        rows.push_back({{QStringLiteral("orderId"), id},
                        {QStringLiteral("name"), text(order, "name")},
                        {QStringLiteral("price"), yuanPrice(member(order, "pay_price"))},
                        {QStringLiteral("statusKey"), orderStatusKey(status)},
                        {QStringLiteral("paid"), status == OrderStatus::paid},
                        {QStringLiteral("statusIcon"),
                         status == OrderStatus::paid       ? QStringLiteral("check-circle")
                         : status == OrderStatus::pending  ? QStringLiteral("clock")
                         : status == OrderStatus::canceled ? QStringLiteral("close")
                                                           : QStringLiteral("help")},
                        {QStringLiteral("time"), orderTime(member(order, "created_at"))}});
      }
      // The rows are replaced inside the same list object, so the pointer handed to QML stays the
      // same across reloads.
      list_->setRows(std::move(rows));
      return QVariant::fromValue<QObject*>(list_);
    });
    emit ordersChanged();
  }));
}

Operation* OrdersViewModel::refresh() {
  Graph* g = graph();
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  // The Operation follows the whole reload, which lets the page keep its refresh sign up until the
  // new orders or the failure are there.
  return operationOf(this, reloaded(*g, orderList()));
}

void OrdersViewModel::retry() {
  // Nothing is returned: the outcome reaches the page through the subscription made in listen.
  if (Graph* g = graph()) g->refresh(orderList());
}

// ---- Devices ----

DevicesViewModel::DevicesViewModel(QObject* parent)
    : ExtrasPageModel(parent),
      list_(new RecordListModel(
          {QStringLiteral("deviceId"), QStringLiteral("name"), QStringLiteral("platform"),
           QStringLiteral("showPlatform"), QStringLiteral("lastSeen"), QStringLiteral("isSelf"),
           QStringLiteral("phone")},
          this)) {}

void DevicesViewModel::listen(Graph& g) {
  subs_.push_back(
      follow(g, devicesProvider, [this](const AsyncValue<std::vector<AccountDevice>>& v) {
        devices_ = asyncMap(v, [this](const std::vector<AccountDevice>& devices) {
          // A copy is kept in display order because revoke looks up its row here.
          shown_ = devices;
          // Moves the user's own device to the front and leaves the others in their order: A, B
          // (own), C becomes B, A, C.
          std::stable_partition(shown_.begin(), shown_.end(),
                                [](const AccountDevice& d) { return d.isSelf; });
          std::vector<QVariantMap> rows;
          for (const AccountDevice& d : shown_) {
            // The platform is hidden when it is empty or only repeats the name, so "iPhone" with
            // platform "iphone" shows it once. phone is true for a platform such as "Android 14"
            // and false for one that does not contain "android".
            rows.push_back({{QStringLiteral("deviceId"), d.id},
                            {QStringLiteral("name"), d.deviceName},
                            {QStringLiteral("platform"), d.platform},
                            {QStringLiteral("showPlatform"),
                             !d.platform.isEmpty() &&
                                 d.platform.compare(d.deviceName, Qt::CaseInsensitive) != 0},
                            {QStringLiteral("lastSeen"), d.lastSeen},
                            {QStringLiteral("isSelf"), d.isSelf},
                            {QStringLiteral("phone"),
                             d.platform.toLower().contains(QLatin1String("android"))}});
          }
          list_->setRows(std::move(rows));
          return QVariant::fromValue<QObject*>(list_);
        });
        emit devicesChanged();
      }));
  // The rule text has its own subscription and map, so a failure to load it leaves the device list
  // on screen.
  subs_.push_back(follow(g, deviceRuleProvider, [this](const AsyncValue<QString>& v) {
    rule_ = asyncMap(v, [](const QString& text) { return QVariant(text.trimmed()); });
    emit ruleChanged();
  }));
}

Operation* DevicesViewModel::refresh() {
  Graph* g = graph();
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  // Both reloads start when their tasks are created, so they run side by side and not one after
  // the other.
  return operationOf(this, bothOf(reloaded(*g, devicesProvider), reloaded(*g, deviceRuleProvider)));
}

void DevicesViewModel::retryDevices() {
  if (Graph* g = graph()) g->refresh(devicesProvider);
}

void DevicesViewModel::retryRule() {
  if (Graph* g = graph()) g->refresh(deviceRuleProvider);
}

Operation* DevicesViewModel::revoke(int row, int epochBefore) {
  auto controller = actions();
  // row counts in the sorted shown_, not in the provider's list. With three devices, 0 to 2 are
  // valid, and -1 or 3 starts nothing. The range is tested before the row is used as an index.
  if (!controller || row < 0 || row >= static_cast<int>(shown_.size()) || epoch() != epochBefore) {
    // The page or the session moved on while the question was open: nothing to do.
    auto* done = new Operation(this);
    done->succeed();
    return done;
  }
  return operationOf(this, ranAction(controller->revokeDevice(shown_[static_cast<size_t>(row)])));
}

// ---- Notices ----

NoticesViewModel::NoticesViewModel(QObject* parent)
    : ExtrasPageModel(parent),
      list_(new RecordListModel({QStringLiteral("bulletinId"), QStringLiteral("title"),
                                 QStringLiteral("html"), QStringLiteral("publishTime")},
                                this)) {}

void NoticesViewModel::listen(Graph& g) {
  subs_.push_back(follow(g, bulletinsProvider, [this](const AsyncValue<std::vector<Bulletin>>& v) {
    bulletins_ = asyncMap(v, [this](const std::vector<Bulletin>& list) {
      std::vector<QVariantMap> rows;
      for (const Bulletin& b : list) {
        // A notice without an id gets 0, which BulletinDetailViewModel never marks as read because
        // it asks for an id of at least 1.
        rows.push_back({{QStringLiteral("bulletinId"), b.id.value_or(0)},
                        {QStringLiteral("title"), b.title},
                        {QStringLiteral("html"), b.content},
                        {QStringLiteral("publishTime"), b.publishTime}});
      }
      list_->setRows(std::move(rows));
      return QVariant::fromValue<QObject*>(list_);
    });
    emit bulletinsChanged();
  }));
  // The unread count is loaded apart from the list, so either can fail or be retried without the
  // other.
  subs_.push_back(follow(g, unreadProvider, [this](const AsyncValue<qint64>& v) {
    unread_ = asyncMap(v, [](qint64 n) { return QVariant(n); });
    emit unreadChanged();
  }));
}

Operation* NoticesViewModel::refresh() {
  Graph* g = graph();
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, bothOf(reloaded(*g, bulletinsProvider), reloaded(*g, unreadProvider)));
}

void NoticesViewModel::retryBulletins() {
  if (Graph* g = graph()) g->refresh(bulletinsProvider);
}

void NoticesViewModel::retryUnread() {
  if (Graph* g = graph()) g->refresh(unreadProvider);
}

QString NoticesViewModel::plainText(const QString& html) const {
  // simplified() trims the text and turns each run of spaces and line breaks into one space, which
  // gives a single-line preview.
  return plainDocumentText(html).simplified();
}

// ---- Announcement detail ----

void BulletinDetailViewModel::listen(Graph& g) { epoch_ = g.read(sessionEpochProvider); }

QString BulletinDetailViewModel::actionKey() const { return actionKeys::notice(id_); }

void BulletinDetailViewModel::markDisplayed(bool shown) {
  // Marks only a notice that is really shown, has a valid id and was opened in the session that
  // still runs. epoch_ was taken in listen, so after a change of session the notice is not marked
  // for the new one.
  if (marked_ || !shown || id_ < 1 || epoch_ < 0 || epoch() != epoch_) return;
  auto controller = actions();
  if (!controller) return;
  // Set only once a controller is at hand, so an attempt without one can be repeated, and before
  // the call, so that showing the notice again does not send it twice.
  marked_ = true;
  auto reading = controller->readBulletin(id_);
  Q_UNUSED(reading);
}

void BulletinDetailViewModel::retryMarkRead(bool shown) {
  // Clears the guard that would stop a second attempt; the other conditions in markDisplayed still
  // apply.
  marked_ = false;
  markDisplayed(shown);
}

// ---- Feedback ----

void FeedbackViewModel::listen(Graph& g) {
  subs_.push_back(follow(g, feedbackDraftProvider, [this](const FeedbackDraft& draft) {
    // setDraft writes to the provider that is followed here, so the user's own edits come back; an
    // equal draft is not announced again.
    if (draft == draft_) return;
    draft_ = draft;
    emit draftChanged();
  }));
}

void FeedbackViewModel::setDraft(int type, const QString& text) {
  Graph* g = graph();
  if (!g) return;
  g->set(feedbackDraftProvider, FeedbackDraft{type, text});
  // An edit begins a new attempt, so the state kept under the feedback key is reset together with
  // the draft.
  g->controller(businessActionsProvider)->reset(actionKeys::feedback());
}

namespace {
QCoro::Task<void> sendFeedback(QPointer<Operation> operation, std::shared_ptr<bool> alive, Graph* g,
                               std::shared_ptr<BusinessActions> controller, int type, QString text,
                               int epochBefore) {
  auto sending = controller->sendFeedback(type, std::move(text));
  const bool sent = co_await std::move(sending);
  // The order matters: g is a plain pointer and is read only after alive says the page still
  // exists. The epoch test keeps a late answer from clearing a draft that belongs to a newer
  // session.
  const bool current = sent && *alive && g->read(sessionEpochProvider) == epochBefore;
  if (current) g->set(feedbackDraftProvider, FeedbackDraft{});
  // The Operation succeeds even if sending failed; its value tells the page whether the feedback
  // was sent and still belongs to this page and session.
  if (operation) operation->succeed({}, current);
}
}  // namespace

Operation* FeedbackViewModel::submit(int type, const QString& text) {
  Graph* g = graph();
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  auto* operation = new Operation(this);
  // alive_ is passed as a shared pointer, so the flag can still be read after the model is
  // destroyed, and operation becomes a QPointer for the same reason.
  auto sending = sendFeedback(operation, alive_, g, g->controller(businessActionsProvider), type,
                              text, g->read(sessionEpochProvider));
  Q_UNUSED(sending);
  return operation;
}

// ---- Feedback history ----

FeedbackHistoryViewModel::FeedbackHistoryViewModel(QObject* parent)
    : ExtrasPageModel(parent),
      list_(new RecordListModel(
          {QStringLiteral("typeKey"), QStringLiteral("message"), QStringLiteral("reply"),
           QStringLiteral("replied"), QStringLiteral("createdAt"), QStringLiteral("repliedAt")},
          this)) {}

void FeedbackHistoryViewModel::listen(Graph& g) {
  subs_.push_back(
      follow(g, feedbackHistoryProvider, [this](const AsyncValue<std::vector<FeedbackRecord>>& v) {
        records_ = asyncMap(v, [this](const std::vector<FeedbackRecord>& list) {
          std::vector<QVariantMap> rows;
          for (const FeedbackRecord& r : list) {
            // replied is derived from the reply text alone, so a record with a reply date but no
            // text counts as unanswered.
            rows.push_back({{QStringLiteral("typeKey"), typeKey(r.type)},
                            {QStringLiteral("message"), r.content},
                            {QStringLiteral("reply"), r.reply},
                            {QStringLiteral("replied"), !r.reply.isEmpty()},
                            {QStringLiteral("createdAt"), r.createdAt},
                            {QStringLiteral("repliedAt"), r.repliedAt}});
          }
          list_->setRows(std::move(rows));
          return QVariant::fromValue<QObject*>(list_);
        });
        emit recordsChanged();
      }));
}

Operation* FeedbackHistoryViewModel::refresh() {
  Graph* g = graph();
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, reloaded(*g, feedbackHistoryProvider));
}

void FeedbackHistoryViewModel::retry() {
  if (Graph* g = graph()) g->refresh(feedbackHistoryProvider);
}

// ---- Support ----

void SupportViewModel::listen(Graph& g) {
  subs_.push_back(follow(g, supportContactsProvider, [this](const AsyncValue<SupportContacts>& v) {
    // Contacts form a single record, so they go to QML as one map and need no list model.
    contacts_ = asyncMap(v, [](const SupportContacts& c) {
      return QVariantMap{{QStringLiteral("customerEmail"), c.customerEmail},
                         {QStringLiteral("companyEmail"), c.companyEmail},
                         {QStringLiteral("officialWebsite"), c.officialAddress}};
    });
    emit contactsChanged();
  }));
}

Operation* SupportViewModel::refresh() {
  Graph* g = graph();
  if (!g) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, reloaded(*g, supportContactsProvider));
}

void SupportViewModel::retry() {
  if (Graph* g = graph()) g->refresh(supportContactsProvider);
}

Operation* SupportViewModel::supportLink() {
  Graph* g = graph();
  // Without a Graph there is no account either, so the check below also guarantees that g can be
  // used in the try block.
  const auto account = g ? g->controller(sessionProvider)->account() : std::nullopt;
  if (!account) return failedOperation(this, QStringLiteral("linkNotConfigured"));
  try {
    // The signature counts in whole seconds: 1700000000999 ms becomes 1700000000. The link is
    // built on each call, so it carries the time of that call.
    const qint64 now = g->read(clockProvider)->nowMs() / 1000;
    const QUrl link =
        customerServiceUri(g->read(languageTagProvider)(), g->read(apiProvider)->activeOrigin(),
                           account->id, g->read(configProvider).apiSecret, now);
    auto* operation = new Operation(this);
    operation->succeed({}, link.toString(QUrl::FullyEncoded));
    return operation;
  } catch (...) {
    return failedOperation(this, failureKey(std::current_exception()));
  }
}

bool SupportViewModel::openWebsite(const QString& address) const {
  const QUrl uri(address.trimmed(), QUrl::StrictMode);
  const QString scheme = uri.scheme().toLower();
  // Only a full http or https address with a host and no user-info goes to the system. "mailto:"
  // links and a bare host name without a scheme return false.
  if (!uri.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      uri.authority().isEmpty() || !uri.userInfo().isEmpty()) {
    return false;
  }
  const bool opened = QDesktopServices::openUrl(uri);
  if (!opened) qCInfo(lcExtras) << "the system did not open the website";
  return opened;
}

// ---- Check-in and rewards ----

void WelfareViewModel::listen(Graph& g) {
  // Check-in and reward status are followed separately, so the page can show one while the other
  // loads or has failed.
  subs_.push_back(follow(g, checkInStatusProvider, [this](const AsyncValue<CheckInStatus>& v) {
    checkIn_ = asyncMap(v, [](const CheckInStatus& s) {
      return QVariantMap{{QStringLiteral("enabled"), s.enabled},
                         {QStringLiteral("canCheckIn"), s.canCheckIn}};
    });
    emit checkInChanged();
  }));
  subs_.push_back(follow(g, welfareProvider, [this](const AsyncValue<WelfareStatus>& v) {
    welfare_ = asyncMap(v, [](const WelfareStatus& s) {
      // canClaim keeps three states: true, false, and null when the service did not say. This
      // differs from welfareResult, where a missing claimed counts as false.
      return QVariantMap{
          {QStringLiteral("canClaim"), s.canClaim ? QVariant(*s.canClaim) : QVariant()},
          {QStringLiteral("minutes"), optionalInt(s.durationMinutes)}};
    });
    emit welfareChanged();
  }));
}

Operation* WelfareViewModel::refresh() {
  auto controller = actions();
  if (!controller) return failedOperation(this, QStringLiteral("requestFailed"));
  // This refresh goes through the controller and not through reloaded, so a missing Graph shows up
  // here as a null controller.
  return operationOf(this, controller->refreshWelfare());
}

Operation* WelfareViewModel::runCheckIn() {
  auto controller = actions();
  if (!controller) return failedOperation(this, QStringLiteral("requestFailed"));
  // The Operation ends with the check-in whatever its result; the message comes from a
  // BusinessActionModel listening to that action's key.
  return operationOf(this, ranAction(controller->checkIn()));
}

Operation* WelfareViewModel::claim() {
  auto controller = actions();
  if (!controller) return failedOperation(this, QStringLiteral("requestFailed"));
  return operationOf(this, ranAction(controller->claimWelfare()));
}

void WelfareViewModel::retryWelfare() {
  // Reloads the status only and does not repeat a claim.
  if (Graph* g = graph()) g->refresh(welfareProvider);
}

void WelfareViewModel::retryCheckIn() {
  if (Graph* g = graph()) g->refresh(checkInStatusProvider);
}

// ---- Invitation ----

void InviteViewModel::listen(Graph& g) {
  subs_.push_back(
      follow(g, inviteOriginProvider, [this, &g](const AsyncValue<std::optional<QString>>& v) {
        origin_ = asyncMap(
            v, [](const std::optional<QString>& o) { return QVariant(o.value_or(QString())); });
        // Cleared on each update, so neither a link nor an error from an earlier origin remains
        // while the next one loads or after it fails.
        url_.clear();
        linkError_.clear();
        if (v.hasData() && !v.hasError()) {
          try {
            // A load can succeed without an origin. origin_ then holds an empty text, and
            // inviteActivityUrl throws networkUnavailable, which ends up in linkError_.
            url_ = inviteActivityUrl(g.read(configProvider), *v.data, g.read(languageTagProvider)())
                       .toString(QUrl::FullyEncoded);
          } catch (...) {
            linkError_ = failureValue(std::current_exception());
          }
        }
        // One signal covers origin_, url_ and linkError_, so it is sent only after all three
        // agree.
        emit stateChanged();
      }));
}

void InviteViewModel::retry() {
  // Runs the provider again, which initializes the client before reading its origin; the link is
  // rebuilt when the result arrives.
  if (Graph* g = graph()) g->refresh(inviteOriginProvider);
}

}  // namespace velmora
