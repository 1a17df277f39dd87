/*
 * Runs rounds of delay tests on one io_context and hands the results to the groups. The periodic
 * loop and outside callers share one entry, test(), which spawns a measure() coroutine per node
 * and sleeps until the last one reports. A failed test is stored as delay 0. The running flag and
 * the epoch are checked again as each result lands, because both can change while the tests are
 * suspended.
 */
#include "delay_prober.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::core {
namespace {

// Applied to the dial and then afresh to the request and answer, so one test may take about twice
// this.
constexpr auto kTestLimit = std::chrono::seconds(5);

}  // namespace

DelayProber::DelayProber(asio::io_context& io, const Log& log, const CoreOptions& options,
                         OutboundGroups& groups, asio::ssl::context* tls, BufferBudget* budget)
    : io_(io),
      log_(log),
      options_(options),
      groups_(groups),
      tls_(tls),
      budget_(budget),
      url_(parseHttpUrl(options.connectionTestUrl)),
      timer_(io) {}

// The loop's frame holds owner, which is let go only once stop() has ended the loop.
void DelayProber::start(std::shared_ptr<const void> owner) {
  running_ = true;
  asio::co_spawn(io_, periodic(std::move(owner)), asio::detached);
}

void DelayProber::stop() {
  running_ = false;
  timer_.cancel();
}

awaitable<void> DelayProber::periodic(std::shared_ptr<const void> owner) {
  while (running_) {
    if (!held_) co_await test({}, owner);
    if (!running_) break;
    // Counted from the end of a round, and it runs while held too, so a lifted hold takes effect
    // at the next expiry.
    timer_.expires_after(std::chrono::seconds(options_.urlTestIntervalSeconds));
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

awaitable<void> DelayProber::test(std::vector<size_t> which, std::shared_ptr<const void> owner) {
  const auto& nodes = groups_.nodes();
  if (which.empty()) {
    for (size_t i = 0; i < nodes.size(); ++i) which.push_back(i);
  }
  // Every node is tested at once; the timer serves as the "all done" signal.
  const unsigned epoch = epoch_;
  auto remaining = std::make_shared<size_t>(which.size());
  auto done = std::make_shared<asio::steady_timer>(io_, Clock::time_point::max());
  for (size_t index : which) {
    asio::co_spawn(
        io_, [this, owner, index]() -> awaitable<uint16_t> { co_return co_await measure(index); },
        [this, owner, index, epoch, remaining, done](std::exception_ptr error, uint16_t delay) {
          if (error) {
            log_.at(LogLevel::Debug, [&] {
              std::string what = "unknown error";
              try {
                std::rethrow_exception(error);
              } catch (const std::exception& e) {
                what = e.what();
              } catch (...) {
              }
              return "delay test via " + groups_.nodes()[index].tag + " failed: " + what;
            });
          }
          if (running_ && epoch == epoch_) groups_.setDelay(index, error ? 0 : delay);
          // Dropped and failed results count as well, otherwise the waiting round would never
          // wake.
          if (--*remaining == 0) done->cancel();
        });
  }
  // With no nodes nothing would ever cancel the timer, so the wait must be skipped.
  if (*remaining > 0) {
    asio::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!running_ || epoch != epoch_) co_return;
  groups_.testsDone();
}

awaitable<uint16_t> DelayProber::measure(size_t index) {
  if (!url_) throw std::runtime_error("unsupported test URL");
  const NodeConfig node = groups_.nodes()[index];
  auto started = Clock::now();
  DialContext ctx{tls_, kTestLimit, budget_, options_.ipv6Mode};
  if (egress_) egress_(ctx);
  auto stream = co_await dialNode(node, url_->target, ctx);
  Stream* raw = stream.get();
  // Closing the stream makes a stuck read or write end. Declared after stream, the deadline is
  // destroyed first and raw cannot dangle.
  Deadline deadline(io_.get_executor(), kTestLimit, [raw] { raw->close(); });
  std::string request = "GET " + url_->path + " HTTP/1.1\r\nHost: " + url_->hostHeader +
                        "\r\nUser-Agent: velmora-core\r\nConnection: close\r\n\r\n";
  co_await writeText(*stream, request);
  std::string head;
  while (head.find("\r\n") == std::string::npos) {
    ByteView data = co_await stream->read();
    if (data.empty() || head.size() > 4096) throw std::runtime_error("no answer");
    head.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  // "HTTP/1.1 200" is 12 characters. The status code is not examined, so a 404 also counts as an
  // answer.
  if (head.compare(0, 7, "HTTP/1.") != 0 || head.size() < 12) {
    throw std::runtime_error("not an HTTP answer");
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  // 0 means failure, so an answer within 0.4 ms becomes 1, and 70000 ms becomes 65535 instead of
  // wrapping.
  co_return static_cast<uint16_t>(std::clamp<long long>(ms, 1, 65535));
}

}  // namespace velmora::core
