/*
 * Translates auto-connect settings to and from channel values, calls the channel's methods, and
 * drives the settings page on top of them. A page action publishes its interim state, awaits the
 * channel, then publishes the outcome. Because the page can be destroyed during that wait, both
 * actions hold only a weak reference to it across the await and lock it afterwards. Failures meet
 * in the page: a failed load becomes a phase, a failed save restores the old settings and throws.
 */
#include "core/security/auto_connect.h"

#include <QtCore/QLoggingCategory>

#include "core/models/api_failure.h"

Q_DECLARE_LOGGING_CATEGORY(lcSecurity)

namespace velmora {

namespace {

// Not the opposite of isFalse(): a missing or non-boolean value gives false in both, which lets
// each field of fromChannel() keep its own default.
bool isTrue(const ChannelValue* v) {
  return v && v->kind == ChannelValue::Kind::boolean && v->boolean;
}
bool isFalse(const ChannelValue* v) {
  return v && v->kind == ChannelValue::Kind::boolean && !v->boolean;
}

// Lets a list entry that arrived as a number or boolean still count as a name: integer 12345
// becomes "12345". Other kinds give an empty text, which fromChannel() drops.
QString asText(const ChannelValue& v) {
  switch (v.kind) {
    case ChannelValue::Kind::string:
      return QString::fromStdString(v.string);
    case ChannelValue::Kind::integer:
      return QString::number(v.integer);
    case ChannelValue::Kind::boolean:
      return v.boolean ? QStringLiteral("true") : QStringLiteral("false");
    default:
      return {};
  }
}

ApiFailure saveFailed() { return {-4, QStringLiteral("autoConnectSaveFailed")}; }

}  // namespace

AutoConnectSettings AutoConnectSettings::fromChannel(const ChannelValue& value) {
  const ChannelValue empty = ChannelValue::fromMap({});
  const ChannelValue& map = value.isMap() ? value : empty;
  AutoConnectSettings s;
  s.enabled = isTrue(map.find("enabled"));
  // Wi-Fi defaults to on, so only an explicit false turns it off; the other flags need an explicit
  // true.
  s.wifi = !isFalse(map.find("wifi"));
  s.cellular = isTrue(map.find("cellular"));
  if (const ChannelValue* list = map.find("trustedSSIDs");
      list && list->kind == ChannelValue::Kind::list) {
    for (const ChannelValue& entry : list->list) {
      const QString name = asText(entry);
      if (!name.isEmpty()) s.trustedSsids << name;
    }
  }
  s.configured = isTrue(map.find("configured"));
  return s;
}

ChannelValue AutoConnectSettings::toChannel() const {
  std::vector<ChannelValue> names;
  for (const QString& n : trustedSsids) names.push_back(ChannelValue::fromString(n.toStdString()));
  return ChannelValue::fromMap({{"enabled", ChannelValue::fromBool(enabled)},
                                {"wifi", ChannelValue::fromBool(wifi)},
                                {"cellular", ChannelValue::fromBool(cellular)},
                                {"trustedSSIDs", ChannelValue::fromList(std::move(names))}});
}

AutoConnectSettings AutoConnectSettings::withEnabled(bool v) const {
  auto s = *this;
  s.enabled = v;
  return s;
}
AutoConnectSettings AutoConnectSettings::withWifi(bool v) const {
  auto s = *this;
  s.wifi = v;
  return s;
}
AutoConnectSettings AutoConnectSettings::withCellular(bool v) const {
  auto s = *this;
  s.cellular = v;
  return s;
}
AutoConnectSettings AutoConnectSettings::withTrustedSsids(QStringList v) const {
  auto s = *this;
  s.trustedSsids = std::move(v);
  return s;
}

// Names are compared trimmed but case-sensitively: with "Home" listed, " Home " is refused and
// "home" is added. Entries already listed are kept exactly as they are.
std::optional<QStringList> withTrustedName(const QStringList& list, const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  for (const QString& listed : list) {
    if (listed.trimmed() == trimmed) return std::nullopt;
  }
  QStringList out = list;
  out << trimmed;
  return out;
}

AutoConnectChannel::AutoConnectChannel(ControlChannelCall call) : call_(std::move(call)) {}

QCoro::Task<ChannelValue> AutoConnectChannel::call(std::string method, ChannelValue arg) {
  if (!call_) throw failures::requestFailed();
  // Copied first because method is moved into the call, and the warning below still needs the
  // name.
  const std::string name = method;
  std::optional<ChannelValue> answer = co_await call_(std::move(method), std::move(arg));
  if (!answer) {
    qCWarning(lcSecurity) << "nothing answers" << name.c_str() << "on" << kControlChannelName;
    throw ApiFailure(-1, QStringLiteral("unsupportedOperation"));
  }
  co_return std::move(*answer);
}

QCoro::Task<AutoConnectSettings> AutoConnectChannel::get() {
  const ChannelValue answer = co_await call("on_demand_get", ChannelValue::null());
  co_return AutoConnectSettings::fromChannel(answer);
}

QCoro::Task<bool> AutoConnectChannel::set(AutoConnectSettings settings) {
  const ChannelValue answer = co_await call("on_demand_set", settings.toChannel());
  // An answer that is not a boolean counts as not saved.
  co_return answer.kind == ChannelValue::Kind::boolean&& answer.boolean;
}

QCoro::Task<bool> AutoConnectChannel::clear() {
  const ChannelValue answer = co_await call("on_demand_clear", ChannelValue::null());
  co_return answer.kind == ChannelValue::Kind::boolean&& answer.boolean;
}

AutoConnectPage::AutoConnectPage(std::shared_ptr<AutoConnectChannel> channel)
    : channel_(std::move(channel)) {}

QCoro::Task<void> AutoConnectPage::load() {
  // Numbers this load. If another begins while this one waits, the counter moves on and the older
  // answer is dropped below, so a slow early read cannot overwrite a newer one.
  const int attempt = ++loads_;
  std::weak_ptr<AutoConnectPage> weak = weak_from_this();
  setState({AutoConnectPageState::Phase::loading, std::nullopt, false});
  // A local copy keeps the channel alive through the await even if the page is destroyed
  // meanwhile.
  auto channel = channel_;
  std::optional<AutoConnectSettings> loaded;
  try {
    loaded = co_await channel->get();
  } catch (...) {
    qCInfo(lcSecurity) << "auto-connect settings could not be read";
  }
  auto self = weak.lock();
  if (!self || self->loads_ != attempt) co_return;
  if (!loaded) {
    self->setState({AutoConnectPageState::Phase::failed, std::nullopt, false});
    co_return;
  }
  self->setState({AutoConnectPageState::Phase::ready, std::move(loaded), false});
}

QCoro::Task<bool> AutoConnectPage::change(AutoConnectSettings next) {
  // The busy flag set below makes changes strictly one at a time, so previous is never another
  // change's unconfirmed value.
  if (state().busy || !state().settings) co_return false;
  const AutoConnectSettings previous = *state().settings;
  if (next == previous) co_return false;
  std::weak_ptr<AutoConnectPage> weak = weak_from_this();
  setState({AutoConnectPageState::Phase::ready, next, true});
  auto channel = channel_;
  bool saved = false;
  try {
    saved = co_await channel->set(next);
  } catch (...) {
    qCInfo(lcSecurity) << "auto-connect settings were not saved";
  }
  auto self = weak.lock();
  // With the page gone there is no state to restore, so the result is returned plainly and a
  // failed save does not throw.
  if (!self) co_return saved;
  self->setState({AutoConnectPageState::Phase::ready, saved ? next : previous, false});
  // Thrown only after the old settings are back and busy is cleared, so the caller handling the
  // error finds the page usable again.
  if (!saved) throw saveFailed();
  co_return true;
}

}  // namespace velmora
