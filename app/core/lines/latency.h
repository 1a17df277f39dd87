#pragma once

// Latency of lines: a TCP handshake to one node of each line, measured from this machine
// outside the tunnel. At most three probes run at a time; a new catalogue starts over.

#include <QtCore/QString>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/models/line.h"
#include "core/util/graph.h"
#include "core/util/json_readers.h"
#include "core/vpn/tunnel_state.h"

namespace velmora {

enum class LatencyStatus { pending, measuring, measured, locked, failed };

QString latencyStatusName(LatencyStatus status);

struct LatencyReading {
  LatencyStatus status = LatencyStatus::pending;
  std::optional<int> milliseconds;  // set for measured only

  static LatencyReading of(LatencyStatus s) { return {s, std::nullopt}; }
  static LatencyReading measuredIn(int ms) { return {LatencyStatus::measured, ms}; }
  bool operator==(const LatencyReading&) const = default;
};

// Line id -> reading; a line without an entry counts as pending.
using LatencyMap = std::map<QString, LatencyReading>;

using LatencyProbe = std::function<QCoro::Task<LatencyReading>(Line)>;
// (host, port) -> handshake time in milliseconds, none when the connection failed.
using TcpLatencyProbe = std::function<QCoro::Task<std::optional<int>>(QString, int)>;

inline constexpr int kLatencyConcurrency = 3;
inline constexpr std::chrono::milliseconds kTcpConnectLimit{5000};

class LatencyController : public StateNotifier<LatencyMap>,
                          public std::enable_shared_from_this<LatencyController> {
 public:
  explicit LatencyController(LatencyProbe probe);

  // Queues the lines that are neither measuring nor locked, in order.
  void measure(const std::vector<Line>& lines);
  // Starts over for a catalogue: the same list object again changes nothing.
  void replace(std::shared_ptr<const std::vector<Line>> lines, bool measureAll);
  void dispose();

  bool alive() const { return alive_; }
  int running() const { return running_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  void drain();
  static QCoro::Task<> run(std::weak_ptr<LatencyController> self, LatencyProbe probe, Line line,
                           int generation);
  void finish(const Line& line, LatencyReading reading, int generation);

  LatencyProbe probe_;
  std::deque<Line> queue_;
  int running_ = 0;
  int generation_ = 0;
  std::shared_ptr<const std::vector<Line>> currentLines_;
  bool alive_ = true;
};

// What one probe needs from the rest of the application.
struct LatencyProbeDeps {
  std::function<QCoro::Task<std::vector<Json>>(Line)> fetchNodes;
  std::function<int()> sessionEpoch;
  std::function<TunnelPhase()> tunnelPhase;
  TcpLatencyProbe tcp;
};

// The first node with a non-blank host and a port of 1 to 65535, as (trimmed host, port).
std::optional<std::pair<QString, int>> probeTarget(const std::vector<Json>& nodes);

LatencyProbe makeLatencyProbe(LatencyProbeDeps deps);

// Opens a TCP connection and closes it at once; the time to establish it on a steady clock.
TcpLatencyProbe makeTcpLatencyProbe(std::chrono::milliseconds limit = kTcpConnectLimit);

extern const Value<TcpLatencyProbe> tcpLatencyProbeProvider;
extern const Value<LatencyProbe> latencyProbeProvider;
// Rebuilt with an empty map whenever the session epoch or the probe changes; dropped when no
// screen watches it any more.
extern const Controller<LatencyController> lineLatencyProvider;

}  // namespace velmora
