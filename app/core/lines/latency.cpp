/*
 * Measures how long a TCP connection to one node of each line takes and publishes the readings as
 * a map. LatencyController queues lines and starts probes up to the limit; each probe ends in
 * finish, which stores the reading and starts the next line. A probe fetches the line's nodes,
 * picks a target, checks the session and the tunnel, and then opens a socket through
 * ConnectAwaiter. Replacing the catalogue raises a generation number, so late results of the old
 * one are dropped while their slots are still returned. The entries at the end connect this to the
 * repository, session and tunnel state.
 */
#include "core/lines/latency.h"

#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>
#include <coroutine>

#include "core/app_providers.h"
#include "core/models/api_failure.h"
#include "core/session_providers.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/membership_gating.h"

namespace velmora {

QString latencyStatusName(LatencyStatus status) {
  switch (status) {
    case LatencyStatus::pending:
      return QStringLiteral("pending");
    case LatencyStatus::measuring:
      return QStringLiteral("measuring");
    case LatencyStatus::measured:
      return QStringLiteral("measured");
    case LatencyStatus::locked:
      return QStringLiteral("locked");
    case LatencyStatus::failed:
      return QStringLiteral("failed");
  }
  // Reached only for a value outside the enumerators.
  return QStringLiteral("pending");
}

// ---- controller ----

LatencyController::LatencyController(LatencyProbe probe) : probe_(std::move(probe)) {}

void LatencyController::measure(const std::vector<Line>& lines) {
  if (!alive_) return;
  LatencyMap next = state();
  for (const Line& line : lines) {
    auto it = next.find(line.id);
    // Measuring lines are already queued or running. Because next is updated inside the loop, a
    // line listed twice in one call is also queued once. Measured and failed lines are measured
    // again.
    if (it != next.end() && (it->second.status == LatencyStatus::measuring ||
                             it->second.status == LatencyStatus::locked)) {
      continue;
    }
    next[line.id] = LatencyReading::of(LatencyStatus::measuring);
    queue_.push_back(line);
  }
  // Publish before draining: a probe that finishes at once writes its reading into the state, and
  // a later setState of this copy would overwrite it with measuring.
  setState(std::move(next));
  drain();
}

void LatencyController::replace(std::shared_ptr<const std::vector<Line>> lines, bool measureAll) {
  // Compares the pointers, not the contents, so an equal list in a new object does start over.
  if (!alive_ || lines == currentLines_) return;
  currentLines_ = std::move(lines);
  // Running probes are not stopped, and running_ is left alone because they still hold their
  // slots. With three old probes running, the first new line starts only when one of them
  // finishes.
  ++generation_;
  queue_.clear();
  setState({});
  if (measureAll && currentLines_) measure(*currentLines_);
}

// Nothing is queued or published after this, but probes under way still come back through finish
// to lower running_.
void LatencyController::dispose() {
  alive_ = false;
  ++generation_;
  queue_.clear();
}

void LatencyController::drain() {
  // With five lines and nothing running, three start and two wait for finish to call this again.
  // The counter goes up before run because a probe may complete without suspending and re-enter
  // this loop through finish.
  while (alive_ && running_ < kLatencyConcurrency && !queue_.empty()) {
    Line line = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // weak_from_this needs the controller to be owned by a shared_ptr; otherwise the pointer is
    // empty and finish is never called.
    run(weak_from_this(), probe_, std::move(line), generation_);
  }
}

// Static and given everything by value, so the coroutine does not touch the controller while
// suspended. A controller destroyed in the meantime is noticed when the weak pointer fails to
// lock.
QCoro::Task<> LatencyController::run(std::weak_ptr<LatencyController> self, LatencyProbe probe,
                                     Line line, int generation) {
  LatencyReading reading = LatencyReading::of(LatencyStatus::pending);
  bool probed = false;
  try {
    auto task = probe(line);
    reading = co_await std::move(task);
    probed = true;
  } catch (...) {
  }
  // A probe that threw leaves the line pending, so it can be measured again. The exception must
  // not escape, since finish has to run to free the slot.
  if (!probed) reading = LatencyReading::of(LatencyStatus::pending);
  if (auto controller = self.lock()) controller->finish(line, reading, generation);
}

void LatencyController::finish(const Line& line, LatencyReading reading, int generation) {
  // A stale generation discards only the reading. The slot below is released either way, or three
  // outdated probes would block the queue for good.
  if (alive_ && generation == generation_) {
    LatencyMap next = state();
    next[line.id] = reading;
    setState(std::move(next));
  }
  --running_;
  drain();
}

// ---- probe ----

std::optional<std::pair<QString, int>> probeTarget(const std::vector<Json>& nodes) {
  // Nodes that cannot be used are skipped rather than ending the search: with a blank host first,
  // port 70000 second and port 443 third, the third is chosen.
  for (const Json& node : nodes) {
    const Json& host = member(node, "host");
    if (!host.is_string()) continue;
    const QString trimmed = QString::fromStdString(host.get<std::string>()).trimmed();
    if (trimmed.isEmpty()) continue;
    const Json& portValue = member(node, "conn_port");
    if (portValue.is_null()) continue;
    bool ok = false;
    const qint64 port = writtenAsText(portValue).trimmed().toLongLong(&ok, 10);
    if (!ok || port < 1 || port > 65535) continue;
    return std::make_pair(trimmed, static_cast<int>(port));
  }
  return std::nullopt;
}

namespace {

QCoro::Task<LatencyReading> probeLine(std::shared_ptr<const LatencyProbeDeps> deps, Line line) {
  // Taken before the fetch, so a session change during the wait shows up as a different number
  // afterwards.
  const int epoch = deps->sessionEpoch();
  std::vector<Json> nodes;
  std::optional<LatencyStatus> refused;
  try {
    auto fetch = deps->fetchNodes(line);
    nodes = co_await std::move(fetch);
  } catch (const ApiFailure& failure) {
    // Locked is lasting: measure skips such a line until the map is cleared. Other failures give
    // pending, which allows another attempt.
    refused = isMembershipPermission(failure.code) ? LatencyStatus::locked : LatencyStatus::pending;
  } catch (...) {
    refused = LatencyStatus::pending;
  }
  if (refused) co_return LatencyReading::of(*refused);
  // A reading taken for another account means nothing to this one.
  if (deps->sessionEpoch() != epoch) co_return LatencyReading::of(LatencyStatus::pending);
  const auto target = probeTarget(nodes);
  if (!target) co_return LatencyReading::of(LatencyStatus::locked);
  // Through the tunnel the handshake would measure the tunnel, not the line.
  if (deps->tunnelPhase() != TunnelPhase::disconnected) {
    co_return LatencyReading::of(LatencyStatus::pending);
  }
  std::optional<int> ms;
  try {
    auto connect = deps->tcp(target->first, target->second);
    ms = co_await std::move(connect);
  } catch (...) {
    ms.reset();
  }
  if (!ms) co_return LatencyReading::of(LatencyStatus::failed);
  co_return LatencyReading::measuredIn(*ms);
}

// Resumes when the socket connects (with the elapsed time), fails, or the limit passes. The
// state is shared so that the awaiter itself may be copied.
class ConnectAwaiter {
 public:
  ConnectAwaiter(QTcpSocket& socket, QString host, int port, std::chrono::milliseconds limit)
      : state_(std::make_shared<State>()) {
    state_->socket = &socket;
    state_->host = std::move(host);
    state_->port = port;
    state_->limit = limit;
  }

  // Always suspends, because the result is only produced by done, which resumes the stored handle.
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    State* s = state_.get();
    const std::weak_ptr<State> weak = state_;
    s->waiter = waiter;
    // The receiver of all three connections; deleting it disconnects them together. The handlers
    // hold the state weakly, since a strong reference would make the state own itself through its
    // timer and context.
    s->context = std::make_unique<QObject>();
    QObject::connect(s->socket, &QAbstractSocket::connected, s->context.get(), [weak] {
      auto st = weak.lock();
      if (!st) return;
      const auto elapsed = std::chrono::steady_clock::now() - st->start;
      st->done(
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    });
    QObject::connect(s->socket, &QAbstractSocket::errorOccurred, s->context.get(),
                     [weak](QAbstractSocket::SocketError) {
                       if (auto st = weak.lock()) st->done(std::nullopt);
                     });
    s->timer.setSingleShot(true);
    s->timer.setTimerType(Qt::PreciseTimer);  // coarse timers may fire 5% early
    QObject::connect(&s->timer, &QTimer::timeout, s->context.get(), [weak] {
      if (auto st = weak.lock()) st->done(std::nullopt);
    });
    // Clock and timer start before connectToHost, so an error reported immediately finds
    // everything in place. For a host name the measured time includes the lookup.
    s->start = std::chrono::steady_clock::now();
    s->timer.start(s->limit);
    s->socket->connectToHost(s->host, static_cast<quint16>(s->port));
  }
  std::optional<int> await_resume() const { return state_->result; }

 private:
  struct State {
    QTcpSocket* socket = nullptr;
    QString host;
    int port = 0;
    std::chrono::milliseconds limit{0};
    QTimer timer;
    std::unique_ptr<QObject> context;
    std::coroutine_handle<> waiter;
    std::chrono::steady_clock::time_point start;
    std::optional<int> result;
    bool finished = false;

    void done(std::optional<int> r) {
      // Connected, error and timeout can compete; the first one wins, and the waiter must not be
      // resumed twice.
      if (finished) return;
      finished = true;
      result = r;
      timer.stop();
      // Drops every handler at once (also the one running now: its captures stay valid until
      // it returns). Resuming from inside a signal would run the rest of the coroutine inside
      // the socket's own call.
      context.release()->deleteLater();
      QTimer::singleShot(0, [w = waiter] { w.resume(); });
    }
  };
  std::shared_ptr<State> state_;
};

QCoro::Task<std::optional<int>> tcpHandshake(QString host, int port,
                                             std::chrono::milliseconds limit) {
  // Lives in the coroutine frame, so it outlasts the suspension. The inner block ends the awaiter,
  // which holds a raw pointer to the socket, before the socket is closed.
  QTcpSocket socket;
  std::optional<int> ms;
  {
    ConnectAwaiter wait(socket, host, port, limit);
    ms = co_await wait;
  }
  // Closes without waiting, and also cancels an attempt still in progress after the time limit.
  socket.abort();
  co_return ms;
}

}  // namespace

LatencyProbe makeLatencyProbe(LatencyProbeDeps deps) {
  // Each probe shares ownership of the dependencies, so one still running keeps them valid after
  // the returned function is gone.
  auto shared = std::make_shared<const LatencyProbeDeps>(std::move(deps));
  return [shared](Line line) { return probeLine(shared, std::move(line)); };
}

TcpLatencyProbe makeTcpLatencyProbe(std::chrono::milliseconds limit) {
  return [limit](QString host, int port) { return tcpHandshake(std::move(host), port, limit); };
}

// ---- graph entries ----

const Value<TcpLatencyProbe> tcpLatencyProbeProvider("tcpLatencyProbeProvider", [](Ref&) {
  return makeTcpLatencyProbe(kTcpConnectLimit);
});

const Value<LatencyProbe> latencyProbeProvider("latencyProbeProvider", [](Ref& ref) {
  Graph& g = ref.graph();
  // Expires with this entry (and with the graph): a probe that outlives it touches nothing.
  const std::weak_ptr<int> alive = ref.token();
  LatencyProbeDeps deps;
  deps.tcp = ref.watch(tcpLatencyProbeProvider);
  deps.fetchNodes = [&g, alive](Line line) -> QCoro::Task<std::vector<Json>> {
    if (alive.expired()) throw failures::requestFailed();
    return g.read(repositoryProvider)->nodes(std::move(line));
  };
  deps.sessionEpoch = [&g, alive] { return alive.expired() ? -1 : g.read(sessionEpochProvider); };
  deps.tunnelPhase = [&g, alive] {
    // With the entry gone, any phase other than disconnected makes probeLine return pending
    // without opening a socket.
    return alive.expired() ? TunnelPhase::disconnecting : g.read(connectionProvider).phase;
  };
  return makeLatencyProbe(std::move(deps));
});

const Controller<LatencyController> lineLatencyProvider("lineLatencyProvider", [](Ref& ref) {
  // The epoch value is not needed here; watching it builds a fresh controller with an empty map.
  ref.watch(sessionEpochProvider);
  auto controller = std::make_shared<LatencyController>(ref.watch(latencyProbeProvider));
  // Disposing at the moment of the rebuild clears the queue and makes readings still on their way
  // count for nothing.
  ref.onDispose([controller] { controller->dispose(); });
  return controller;
}, /*autoDispose=*/true);

}  // namespace velmora
