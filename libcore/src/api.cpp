// The exported C interface. Every call is carried over to the core's single I/O thread, so the
// core's state is only ever touched there; results are texts owned by this library (per calling
// thread, valid until that thread's next call).
#include <velmora/libcore.h>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core.hpp"
#include "helper_link.hpp"

namespace velmora::core {
namespace {

// A profile of exactly this size is still accepted.
constexpr size_t kMaxProfileSize = 16 * 1024 * 1024;

class Library {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued. The thread starts in
  // the body, when all members, including those declared after it, are already constructed.
  Library() : work_(asio::make_work_guard(io_)), statsTimer_(io_), groupsTimer_(io_) {
    thread_ = std::thread([this] { io_.run(); });
  }

  // Handlers still queued are abandoned. The join has to finish before the members go away,
  // because the thread works on them.
  ~Library() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  template <typename F>
  std::string run(F&& fn) {
    // On the I/O thread the function runs in place; waiting there for a posted task would block
    // the only thread able to run it.
    if (thread_.get_id() == std::this_thread::get_id()) return fn();
    std::packaged_task<std::string()> task(std::forward<F>(fn));
    auto result = task.get_future();
    // The task can be captured by reference because get() keeps this frame waiting for its
    // outcome. An exception from fn travels through the future and is rethrown on the calling
    // thread, where guarded() turns it into text.
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  void setHost(const VelmoraHostApi* api) {
    std::lock_guard lock(hostMutex_);
    // An unusable table is ignored and an earlier one stays in force. The struct is copied, so the
    // caller's copy may go away, but its context must stay valid for later posts.
    if (api != nullptr && api->version >= 1 && api->post != nullptr) {
      host_ = *api;
      hasHost_ = true;
    }
  }

  std::string setup(const std::string& workingDir, int64_t statusPort, bool debug) {
    {
      // The lock ends before run() waits: the I/O thread takes the same mutex in post(), and
      // holding it here could leave both threads waiting for each other.
      std::lock_guard lock(hostMutex_);
      if (!hasHost_) return "setupOnce was not given a host table";
    }
    return run([=, this] {
      workingDir_ = workingDir;
      statusPort_ = statusPort;
      debug_ = debug;
      isSetup_ = true;
      return std::string();
    });
  }

  std::string changeOptions(const std::string& json) {
    CoreOptions parsed;
    // Parsing goes into a local on the calling thread, so a rejected text leaves the previous
    // options untouched.
    std::string error = parseOptions(json, parsed);
    if (!error.empty()) return error;
    return run([&, this] {
      options_ = std::move(parsed);
      return std::string();
    });
  }

  std::string start(const std::string& path) {
    return run([&, this]() -> std::string {
      if (!isSetup_) return "core is not set up";
      if (core_ && core_->running()) return "core already started";
      postStatus("Starting");
      std::string text;
      if (!readProfile(path, text)) {
        postStatus("Stopped", "EmptyConfiguration", "profile cannot be read");
        return "profile cannot be read";
      }
      ProfileResult profile = parseProfile(text);
      if (!profile.alert.empty()) {
        postStatus("Stopped", profile.alert, profile.message);
        return profile.message;
      }
      log_ = Log(debug_ ? LogLevel::Debug : *parseLogLevel(options_.logLevel));
      reportIgnoredOptions();
      if (options_.region == "cn") loadGeoIp();
      auto core = std::make_shared<Core>(
          io_, options_, std::move(profile.nodes), geoV4_.isOpen() ? &geoV4_ : nullptr,
          geoV6_.isOpen() ? &geoV6_ : nullptr, [this] { groupsChanged(); }, log_,
          CoreLimits::forDescriptors(descriptorLimit()));
      core->setTunnelHelper(workingDir_, helperPort());
      // A fault of the line keeps the core up: it is a "Started" that carries an alert. Without
      // its helper the tunnel is gone: the core stops, and says why.
      core->setFaultReport([this](const std::string& alert, const std::string& message) {
        if (alert != "HelperLost") {
          postStatus("Started", alert, message);
          return;
        }
        asio::post(io_, [this, message] {
          if (!core_ || !core_->running()) return;
          log_.write(LogLevel::Error, "stopping: " + message);
          core_->stop();
          core_.reset();
          postStatus("Stopped", "HelperLost", message);
          groupsChanged();
        });
      });
      std::string error = core->start();
      if (!error.empty()) {
        postStatus("Stopped", "StartService", error);
        return error;
      }
      core_ = std::move(core);
      lastUplink_ = lastDownlink_ = 0;
      lastSample_ = Clock::now();
      log_.write(LogLevel::Info, "started on 127.0.0.1:" + std::to_string(core_->port()));
      postStatus("Started");
      groupsChanged();
      return {};
    });
  }

  std::string stop() {
    return run([this]() -> std::string {
      if (!core_ || !core_->running()) return "core not started";
      postStatus("Stopping");
      core_->stop();
      // With core_ empty, the groupsChanged() call below makes a listening groups client receive
      // "[]".
      core_.reset();
      postStatus("Stopped");
      groupsChanged();
      return {};
    });
  }

  std::string startClient(int32_t command, int64_t port) {
    if (command != VELMORA_COMMAND_STATS && command != VELMORA_COMMAND_GROUPS) {
      return "unknown command " + std::to_string(command);
    }
    return run([=, this] {
      Client& c = command == VELMORA_COMMAND_STATS ? stats_ : groups_;
      c.port = port;
      // A second start of the same command replaces the port and retires the old loop: if that
      // loop was started as generation 3, the counter is now 4 and its condition fails when it
      // wakes.
      ++c.generation;
      if (command == VELMORA_COMMAND_STATS) {
        // Cancelling wakes the old loop now, so it ends without sleeping out its interval.
        statsTimer_.cancel();
        asio::co_spawn(io_, statsLoop(c.generation), asio::detached);
      } else {
        groupsTimer_.cancel();
        asio::co_spawn(io_, groupsLoop(c.generation), asio::detached);
      }
      return std::string();
    });
  }

  std::string stopClient(int32_t command) {
    if (command != VELMORA_COMMAND_STATS && command != VELMORA_COMMAND_GROUPS) {
      return "unknown command " + std::to_string(command);
    }
    return run([=, this] {
      Client& c = command == VELMORA_COMMAND_STATS ? stats_ : groups_;
      if (!c.port) return std::string("command client ") + std::to_string(command) + " not started";
      // Both the empty port and the new generation end the loop. The generation also matters when
      // a client is started again before the old loop has woken.
      c.port.reset();
      ++c.generation;
      (command == VELMORA_COMMAND_STATS ? statsTimer_ : groupsTimer_).cancel();
      return std::string();
    });
  }

  std::string select(const std::string& group, const std::string& outbound) {
    return run([&, this]() -> std::string {
      if (!core_) return "core not started";
      return core_->select(group, outbound);
    });
  }

  std::string urlTest(const std::string& group) {
    // The test is a coroutine that needs the I/O thread to make progress, so unlike run() it
    // cannot be done in place there; the wait below would never end.
    if (thread_.get_id() == std::this_thread::get_id()) return "urlTest called on the core thread";
    std::promise<std::string> done;
    auto result = done.get_future();
    asio::co_spawn(
        io_,
        [this, group]() -> awaitable<std::string> {
          if (!core_) co_return std::string("core not started");
          // An own reference keeps the core alive while the test is suspended, even if stop()
          // resets core_ in the meantime.
          auto core = core_;
          co_return co_await core->urlTest(group);
        },
        [&done](std::exception_ptr error, std::string text) {
          // The promise lives on the waiting caller's stack, which get() holds in place. An
          // exception is reported as text and does not reach the caller as an exception.
          done.set_value(error ? std::string("delay test failed") : std::move(text));
        });
    return result.get();
  }

 private:
  // An empty port means nobody listens; generation tells the current loop from retired ones.
  struct Client {
    std::optional<int64_t> port;
    uint64_t generation = 0;
  };

  // The host's function runs with the lock held, so it must not call setupOnce or setup from
  // inside the callback: both take the same non-recursive mutex.
  void post(int64_t port, const std::string& text) {
    std::lock_guard lock(hostMutex_);
    if (hasHost_) host_.post(host_.context, port, text.c_str());
  }

  void postStatus(const char* status, const std::string& alert = {},
                  const std::string& message = {}) {
    nlohmann::ordered_json j;
    j["status"] = status;
    // Empty alert and message become JSON null, so the receiver can tell "none" from a text.
    j["alert"] = alert.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(alert);
    j["message"] = message.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(message);
    post(statusPort_, j.dump());
  }

  // The helper's control port; a test or a second instance names another in the environment.
  static uint16_t helperPort() {
    const char* text = std::getenv("ORVIKCLI_CONTROL_PORT");
    if (text == nullptr || *text == '\0') return kHelperDefaultPort;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The whole text must be a number in 1 to 65535; "80x", "0" and "65536" all give the default.
    return *end == '\0' && v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : kHelperDefaultPort;
  }

  static size_t descriptorLimit() {
    rlimit limit{};
    // An unlimited or unreadable limit is replaced by 1048576, so the core's limits are computed
    // from a finite number. Otherwise the soft limit counts, being the one the kernel enforces.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<size_t>(limit.rlim_cur);
  }

  void reportIgnoredOptions() {
    auto joined = [](const std::vector<std::string>& items) {
      std::string out;
      for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
      return out;
    };
    if (!options_.unsupported.empty()) {
      log_.write(LogLevel::Warn, "not supported, ignored: " + joined(options_.unsupported));
    }
    if (!options_.ignored.empty()) {
      log_.write(LogLevel::Info, "options without effect here: " + joined(options_.ignored));
    }
    if (!options_.unknown.empty()) {
      log_.write(LogLevel::Info, "unknown options, ignored: " + joined(options_.unknown));
    }
  }

  static bool readProfile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    // An empty file counts as unreadable, which is why the caller reports it as
    // EmptyConfiguration.
    return !out.empty() && out.size() <= kMaxProfileSize;
  }

  void loadGeoIp() {
    // Only a failure to open the IPv4 database is logged. A database that failed to open is tried
    // again at the next start that needs it.
    if (!geoV4_.isOpen() && !geoV4_.open("/usr/share/GeoIP/GeoIP.dat")) {
      log_.write(LogLevel::Warn,
                 "country database GeoIP.dat unavailable; region rules use names only");
    }
    if (!geoV6_.isOpen()) geoV6_.open("/usr/share/GeoIP/GeoIPv6.dat");
  }

  // Rates are the growth since the previous call divided by the time really elapsed: 3000 bytes
  // over 1.5 s give 2000. Each call moves the baseline, so a second caller would shorten the
  // interval the first one measures.
  std::string statsText() {
    auto now = Clock::now();
    uint64_t up = 0, down = 0;
    int64_t in = 0, out = 0;
    if (core_) {
      const Counters& c = core_->counters();
      up = c.uplink.load();
      down = c.downlink.load();
      in = c.connectionsIn.load();
      out = c.connectionsOut.load();
    }
    double seconds = std::chrono::duration<double>(now - lastSample_).count();
    auto rate = [&](uint64_t total, uint64_t last) -> uint64_t {
      // Totals fall back to zero when the core is gone; without this test the unsigned subtraction
      // would wrap to a huge rate.
      if (total < last || seconds <= 0) return 0;
      return static_cast<uint64_t>(static_cast<double>(total - last) / seconds);
    };
    nlohmann::ordered_json j;
    j["connections-in"] = in;
    j["connections-out"] = out;
    j["uplink"] = rate(up, lastUplink_);
    j["downlink"] = rate(down, lastDownlink_);
    j["uplink-total"] = up;
    j["downlink-total"] = down;
    lastUplink_ = up;
    lastDownlink_ = down;
    lastSample_ = now;
    return j.dump();
  }

  awaitable<void> statsLoop(uint64_t generation) {
    while (stats_.generation == generation && stats_.port) {
      post(*stats_.port, statsText());
      statsTimer_.expires_after(std::chrono::seconds(1));
      asio::error_code ec;
      // A cancelled wait fills ec and does not throw; the loop condition then decides whether this
      // loop is still the current one.
      co_await statsTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  awaitable<void> groupsLoop(uint64_t generation) {
    while (groups_.generation == generation && groups_.port) {
      post(*groups_.port, core_ ? core_->groups().dump() : std::string("[]"));
      groupsTimer_.expires_after(std::chrono::seconds(2));
      asio::error_code ec;
      co_await groupsTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Posts at once and restarts the two-second cadence.
  void groupsChanged() {
    // groups_ is used without a lock, so the core's callback has to arrive on the I/O thread.
    if (!groups_.port) return;
    // The running loop is retired and a new one posts at once; without the new generation two
    // loops would post side by side.
    ++groups_.generation;
    groupsTimer_.cancel();
    asio::co_spawn(io_, groupsLoop(groups_.generation), asio::detached);
  }

  // Declared first, so it is destroyed after the work guard, the core and the timers that refer to
  // it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

  // Guards host_ and hasHost_, which are written on a caller's thread and read on the I/O thread.
  std::mutex hostMutex_;
  VelmoraHostApi host_{};
  bool hasHost_ = false;

  // Owned by the I/O thread.
  int64_t statusPort_ = 0;
  std::string workingDir_;  // where the tunnel helper's token lies
  bool isSetup_ = false;
  bool debug_ = false;
  Log log_;
  CoreOptions options_;
  std::shared_ptr<Core> core_;
  GeoIpDatabase geoV4_, geoV6_;
  Client stats_, groups_;
  asio::steady_timer statsTimer_, groupsTimer_;
  // Totals and time of the previous stats sample, the baseline for the next rates.
  uint64_t lastUplink_ = 0, lastDownlink_ = 0;
  Clock::time_point lastSample_ = Clock::now();
};

// Built on first use, which also starts the I/O thread; the language guarantees a single
// construction even when several threads call at once.
Library& library() {
  static Library instance;
  return instance;
}

// The text is kept per thread, so the returned pointer survives calls made by other threads and is
// replaced by this thread's next result.
const char* result(std::string text) {
  thread_local std::string last;
  last = std::move(text);
  return last.c_str();
}

// A null pointer from C is treated as an empty text, since building a std::string from null is
// undefined.
std::string str(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// C callers cannot handle C++ exceptions, so standard ones are turned into a result text here at
// the boundary.
template <typename F>
const char* guarded(F&& fn) {
  try {
    return result(fn());
  } catch (const std::exception& e) {
    return result(std::string("internal error: ") + e.what());
  }
}

}  // namespace
}  // namespace velmora::core

using velmora::core::guarded;
using velmora::core::library;
using velmora::core::str;

extern "C" {

VELMORA_CORE_EXPORT void setupOnce(const VelmoraHostApi* api) { library().setHost(api); }

VELMORA_CORE_EXPORT const char* setup(const char* baseDir, const char* workingDir,
                                      const char* tempDir, int64_t statusPort, uint8_t debug) {
  // The core keeps no files; the working folder is where the tunnel helper's token lies.
  (void)baseDir;
  (void)tempDir;
  return guarded([&] { return library().setup(str(workingDir), statusPort, debug != 0); });
}

VELMORA_CORE_EXPORT const char* changeConfigOptions(const char* optionsJson) {
  return guarded([&] { return library().changeOptions(str(optionsJson)); });
}

VELMORA_CORE_EXPORT const char* start(const char* configPath, uint8_t disableMemoryLimit) {
  (void)disableMemoryLimit;
  return guarded([&] { return library().start(str(configPath)); });
}

VELMORA_CORE_EXPORT const char* stop(void) {
  return guarded([] { return library().stop(); });
}

VELMORA_CORE_EXPORT const char* startCommandClient(int32_t command, int64_t port) {
  return guarded([&] { return library().startClient(command, port); });
}

VELMORA_CORE_EXPORT const char* stopCommandClient(int32_t command) {
  return guarded([&] { return library().stopClient(command); });
}

VELMORA_CORE_EXPORT const char* selectOutbound(const char* groupTag, const char* outboundTag) {
  return guarded([&] { return library().select(str(groupTag), str(outboundTag)); });
}

VELMORA_CORE_EXPORT const char* urlTest(const char* groupTag) {
  return guarded([&] { return library().urlTest(str(groupTag)); });
}

}  // extern "C"
