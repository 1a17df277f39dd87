/*
 * Connects the auto-connect settings page in QML to a shared AutoConnectPage. On completion it
 * either stops at an unsupported platform, leaving page_ null so that operations fail, or
 * subscribes and loads. State comes back through apply, which keeps a copy and rebuilds the
 * trusted rows; the setters derive a whole settings value from that copy and pass it to change.
 */
#include "features/security/auto_connect_view_model.h"

#include "core/security/security_providers.h"
#include "screen/operation.h"
#include "screen/view_model_support.h"

namespace velmora {

namespace {

// Both parameters are taken by value so the coroutine frame keeps the page and the new settings
// alive while the save is suspended.
QCoro::Task<void> changeOn(std::shared_ptr<AutoConnectPage> page, AutoConnectSettings next) {
  co_await page->change(std::move(next));
}

}  // namespace

AutoConnectViewModel::AutoConnectViewModel(QObject* parent)
    : QObject(parent), trusted_(new RecordListModel({QStringLiteral("name")}, this)) {}

AutoConnectViewModel::~AutoConnectViewModel() = default;

void AutoConnectViewModel::componentComplete() {
  Graph* g = graphOf(this);
  if (!g) return;
  supported_ = g->read(autoConnectSupportedProvider);
  if (!supported_) {
    emit stateChanged();
    return;
  }
  page_ = std::make_shared<AutoConnectPage>(g->read(autoConnectChannelProvider));
  // Subscribed before reload, so states published during the load reach apply.
  sub_ = page_->subscribe([this](const AutoConnectPageState& s) { apply(s); });
  reload();
}

AutoConnectViewModel::Phase AutoConnectViewModel::phase() const {
  if (!supported_) return Unsupported;
  switch (state_.phase) {
    case AutoConnectPageState::Phase::loading:
      return Loading;
    case AutoConnectPageState::Phase::failed:
      return Failed;
    case AutoConnectPageState::Phase::ready:
      break;
  }
  return Ready;
}

void AutoConnectViewModel::apply(const AutoConnectPageState& state) {
  state_ = state;
  std::vector<QVariantMap> rows;
  for (const QString& name : settings().trustedSsids)
    rows.push_back({{QStringLiteral("name"), name}});
  trusted_->setRows(std::move(rows));
  emit stateChanged();
}

Operation* AutoConnectViewModel::reload() {
  if (!page_) return failedOperation(this, QStringLiteral("unsupportedOperation"));
  return operationOf(this, page_->load());
}

// An empty next means nothing to change. Until settings have loaded every call fails, because
// settings() would return defaults and saving those would replace the stored values.
Operation* AutoConnectViewModel::change(const std::optional<AutoConnectSettings>& next) {
  if (!page_ || !state_.settings) {
    return failedOperation(this, QStringLiteral("unsupportedOperation"));
  }
  // The lambda captures nothing, so its coroutine can outlive the temporary closure.
  if (!next) return operationOf(this, []() -> QCoro::Task<void> { co_return; }());
  return operationOf(this, changeOn(page_, *next));
}

Operation* AutoConnectViewModel::setEnabled(bool on) {
  // Only a configured profile can be started by the native side.
  if (on && !configured()) return change(std::nullopt);
  return change(settings().withEnabled(on));
}

Operation* AutoConnectViewModel::setWifi(bool on) { return change(settings().withWifi(on)); }

Operation* AutoConnectViewModel::setCellular(bool on) {
  return change(settings().withCellular(on));
}

Operation* AutoConnectViewModel::addTrusted(const QString& name) {
  const auto list = withTrustedName(settings().trustedSsids, name);
  return change(list ? std::optional(settings().withTrustedSsids(*list)) : std::nullopt);
}

Operation* AutoConnectViewModel::removeTrusted(int row) {
  QStringList list = settings().trustedSsids;
  // With two names, rows 0 and 1 are removed, while -1 or 2 saves nothing.
  if (row < 0 || row >= list.size()) return change(std::nullopt);
  list.removeAt(row);
  return change(settings().withTrustedSsids(list));
}

}  // namespace velmora
