// Delay tests: an HTTP GET of "connection-test-url" through a node, timed from the dial to the
// answer's status line. Every node is tested at start, then every "url-test-interval" seconds,
// and when the C interface asks; the results go to the groups, whose "auto" follows them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "log.hpp"
#include "outbound.hpp"
#include "outbound_groups.hpp"

namespace velmora::core {

class DelayProber {
 public:
  // Everything given must outlive the prober; tls and budget are used by its dials.
  DelayProber(asio::io_context& io, const Log& log, const CoreOptions& options,
              OutboundGroups& groups, asio::ssl::context* tls, BufferBudget* budget);

  // Where the tests' node sockets go out (the core's uplink while the tunnel is up); unset: no
  // binding.
  void setEgress(std::function<void(DialContext&)> egress) { egress_ = std::move(egress); }
  // Tests every node now and then every interval until stop(). owner keeps what the prober
  // uses alive while a test runs.
  void start(std::shared_ptr<const void> owner);
  // Results that arrive after this are dropped.
  void stop();
  // While held, the periodic rounds are skipped: without a way out they would only fail.
  void hold(bool held) { held_ = held; }
  // Results of tests begun before this are dropped: they ran on a way out that is gone.
  void forget() { ++epoch_; }
  // Tests the given nodes (every node when none is given) at once; completes when every test
  // has finished and the groups have the results.
  awaitable<void> test(std::vector<size_t> which, std::shared_ptr<const void> owner);

 private:
  awaitable<void> periodic(std::shared_ptr<const void> owner);
  awaitable<uint16_t> measure(size_t index);

  asio::io_context& io_;
  const Log& log_;
  const CoreOptions& options_;
  OutboundGroups& groups_;
  asio::ssl::context* tls_;
  BufferBudget* budget_;
  std::function<void(DialContext&)> egress_;
  std::optional<HttpUrl> url_;
  asio::steady_timer timer_;
  bool running_ = false;
  bool held_ = false;
  unsigned epoch_ = 0;
};

}  // namespace velmora::core
