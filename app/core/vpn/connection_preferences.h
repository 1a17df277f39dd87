#pragma once

// Per-account connection choices in the preference store: the selected line, the start of the
// current connection and the routing mode, under "<namespace>.vpn.<URI-encoded account id>".
// Writes are fire-and-forget: nobody waits for them and a failing store is ignored.

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <memory>
#include <optional>

#include "core/models/line.h"
#include "core/util/graph.h"

namespace velmora {

class Preferences;
class Clock;

// The stored form of a line: {"id", "name", "country", "iso", "group"} in that order.
Json lineToStoredJson(const Line& line);
// Accepted only with a non-blank text id, text name, country and iso, and an integer group.
std::optional<Line> lineFromStoredJson(const Json& value);

class ConnectionPreferences {
 public:
  ConnectionPreferences(std::shared_ptr<Preferences> prefs, const QString& storageNamespace,
                        const QString& accountId, std::shared_ptr<Clock> clock);

  const QString& keyPrefix() const { return prefix_; }
  QString lineKey() const { return prefix_ + QStringLiteral(".line"); }
  QString connectedAtKey() const { return prefix_ + QStringLiteral(".connectedAt"); }
  QString globalKey() const { return prefix_ + QStringLiteral(".global"); }

  // The remembered line; none for automatic or an unreadable entry (left in place until the next
  // save overwrites it).
  std::optional<Line> readLine() const;
  // None removes the entry.
  void saveLine(const std::optional<Line>& line);

  // The stored start, if positive and not later than now.
  std::optional<QDateTime> readConnectedAt() const;
  // None removes the entry; otherwise written only when it differs from the readable value.
  void saveConnectedAt(const std::optional<QDateTime>& time);

  // False when absent or unreadable: rule-based routing is the default.
  bool readGlobal() const;
  void saveGlobal(bool value);

 private:
  template <class Fn>
  void write(Fn fn);

  std::shared_ptr<Preferences> prefs_;
  std::shared_ptr<Clock> clock_;
  QString prefix_;
};

// Whether traffic goes through the tunnel globally (true) or by rules ("Smart routing", false).
class RoutingModeController : public StateNotifier<bool> {
 public:
  // prefs may be null (signed out): the mode is then false and not stored.
  explicit RoutingModeController(std::shared_ptr<ConnectionPreferences> prefs);
  // Publishes the mode, then stores it.
  void set(bool global);

 private:
  std::shared_ptr<ConnectionPreferences> prefs_;
};

}  // namespace velmora
