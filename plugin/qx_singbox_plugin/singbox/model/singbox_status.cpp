#include "qx_singbox_plugin/singbox/model/singbox_status.h"

#include "qx_singbox_plugin/singbox/model/record_support.h"

namespace velmora::singbox {

using detail::Json;

SingboxStatus SingboxStatus::stopped(std::optional<SingboxAlert> alert,
                                     std::optional<QString> message) {
  return {Kind::stopped, alert, std::move(message)};
}
SingboxStatus SingboxStatus::starting() { return {Kind::starting, std::nullopt, std::nullopt}; }
SingboxStatus SingboxStatus::started(std::optional<SingboxAlert> alert,
                                     std::optional<QString> message) {
  return {Kind::started, alert, std::move(message)};
}
SingboxStatus SingboxStatus::stopping() { return {Kind::stopping, std::nullopt, std::nullopt}; }

namespace {

// A missing key gives false, which differs from a key that is present with a null value.
bool isTextOrNull(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && (it->is_string() || it->is_null());
}

}  // namespace

SingboxStatus SingboxStatus::fromEvent(const Json& event) {
  if (event.is_object()) {
    const auto status = event.find("status");
    if (status != event.end() && status->is_string()) {
      const auto& name = status->get_ref<const std::string&>();
      const bool withFields = isTextOrNull(event, "alert") && isTextOrNull(event, "message");
      auto alert = [&]() -> std::optional<SingboxAlert> {
        const Json& a = event.at("alert");
        return a.is_string() ? alertFromText(a.get<std::string>()) : std::nullopt;
      };
      auto message = [&]() -> std::optional<QString> {
        const Json& m = event.at("message");
        return m.is_string() ? std::optional<QString>(detail::qs(m.get<std::string>()))
                             : std::nullopt;
      };
      if (name == "Stopped") return withFields ? stopped(alert(), message()) : stopped();
      if (name == "Starting") return starting();
      if (name == "Started") {
        // A fault we do not know is no fault to show.
        if (!withFields || !alert()) return started();
        return started(alert(), message());
      }
      if (name == "Stopping") return stopping();
    }
  }
  throw FormatError(QStringLiteral("unexpected status [%1]").arg(detail::qs(event.dump())));
}

QString SingboxStatus::toString() const {
  switch (_kind) {
    case Kind::stopped:
      return QStringLiteral("SingboxStatus.stopped(alert: %1, message: %2)")
          .arg(detail::textOf(_alert), detail::textOf(_message));
    case Kind::starting:
      return QStringLiteral("SingboxStatus.starting()");
    case Kind::started:
      if (!_alert) return QStringLiteral("SingboxStatus.started()");
      return QStringLiteral("SingboxStatus.started(alert: %1, message: %2)")
          .arg(detail::textOf(_alert), detail::textOf(_message));
    case Kind::stopping:
      return QStringLiteral("SingboxStatus.stopping()");
  }
  return {};
}

size_t SingboxStatus::hash(size_t seed) const {
  return detail::hashFields(seed, static_cast<int>(_kind), _alert, _message);
}

}  // namespace velmora::singbox
