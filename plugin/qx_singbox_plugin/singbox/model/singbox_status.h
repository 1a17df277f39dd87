#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

#include "qx_singbox_plugin/singbox/model/enums.h"

namespace velmora::singbox {

// The core's status: one of stopped (with an optional alert and message), starting, started,
// stopping. A stopped status may carry why; a started one may carry a fault of the running core
// (a line that does not answer, a lost tunnel), and a started one without fields says it is over.
class SingboxStatus {
 public:
  enum class Kind { stopped, starting, started, stopping };

  static SingboxStatus stopped(std::optional<SingboxAlert> alert = std::nullopt,
                               std::optional<QString> message = std::nullopt);
  static SingboxStatus starting();
  static SingboxStatus started(std::optional<SingboxAlert> alert = std::nullopt,
                               std::optional<QString> message = std::nullopt);
  static SingboxStatus stopping();

  // One decoded status report. Throws FormatError "unexpected status [<event>]" for anything
  // that is not a known status object.
  static SingboxStatus fromEvent(const nlohmann::ordered_json& event);

  Kind kind() const { return _kind; }
  bool isStopped() const { return _kind == Kind::stopped; }
  const std::optional<SingboxAlert>& alert() const { return _alert; }
  const std::optional<QString>& message() const { return _message; }

  // "SingboxStatus.stopped(alert: SingboxAlert.x, message: ...)", "SingboxStatus.started()".
  QString toString() const;
  size_t hash(size_t seed = 0) const;
  bool operator==(const SingboxStatus&) const = default;

 private:
  SingboxStatus(Kind kind, std::optional<SingboxAlert> alert, std::optional<QString> message)
      : _kind(kind), _alert(alert), _message(std::move(message)) {}

  Kind _kind;
  std::optional<SingboxAlert> _alert;
  std::optional<QString> _message;
};

inline size_t qHash(const SingboxStatus& v, size_t seed = 0) { return v.hash(seed); }

}  // namespace velmora::singbox
