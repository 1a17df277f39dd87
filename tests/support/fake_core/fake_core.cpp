// Test double of libcore: records calls, answers scripted results and posts scripted reports
// through the host table from its own thread, as the real core does.
#include "fake_core.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Text = std::optional<std::string>;

// An empty optional is delivered as a null pointer, which keeps a null report distinct from an
// empty string.
struct Post {
  int64_t port;
  Text text;
};

// The mutex guards every field. The single condition variable serves three waits: the core thread
// for a queued report, blocking calls for the end of a hold, and fakecore_wait_idle for a drained
// queue. That is why changes are announced with notify_all; notify_one could wake the wrong
// waiter.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  const VelmoraHostApi* api = nullptr;
  // Negative until setup runs, and again after a reset; status reports are not queued while it is.
  int64_t statusPort = -1;
  std::map<int32_t, int64_t> commandPorts;
  std::map<std::string, std::string> results;
  std::map<std::string, std::vector<Text>> scripts;
  Json calls = Json::array();
  Json counters = Json::object();
  int blockMs = 0;
  bool hold = false;
  int held = 0;
  // Reports waiting for the core thread.
  std::deque<Post> queue;
  // True from taking a report off the queue until its post returns, so an empty queue alone does
  // not mean idle.
  bool posting = false;
  bool threadStarted = false;
};

State& state() {
  static State* s = new State();  // never destroyed: the core thread outlives static teardown
  return *s;
}

int64_t threadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

void coreThread() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.changed.wait(lock, [&] { return !s.queue.empty(); });
    Post post = std::move(s.queue.front());
    s.queue.pop_front();
    s.posting = true;
    const VelmoraHostApi* api = s.api;
    // The host is called without the lock, so its callback may call back into functions that take
    // the mutex. It must not call fakecore_wait_idle or fakecore_reset, though: posting stays true
    // until the callback returns, so they would wait forever.
    lock.unlock();
    if (api != nullptr)
      api->post(api->context, post.port, post.text ? post.text->c_str() : nullptr);
    lock.lock();
    s.posting = false;
    s.changed.notify_all();
  }
}

// Caller holds the lock.
void enqueue(State& s, int64_t port, Text text) {
  // The new thread first blocks on the mutex the caller holds, so it cannot look at the queue
  // before the report below is in it.
  if (!s.threadStarted) {
    std::thread(coreThread).detach();
    s.threadStarted = true;
  }
  s.queue.push_back({port, std::move(text)});
  s.changed.notify_all();
}

// A null argument is recorded as JSON null, so a test can tell it from "".
Json textJson(const char* text) { return text != nullptr ? Json(text) : Json(nullptr); }

// Records the call and answers its scripted result; blocking functions honour the sleep and the
// hold first. The answer stays valid until the next call of the same function on this thread.
const char* answer(const char* function, Json args, bool blocking) {
  State& s = state();
  std::string result;
  std::vector<Text> script;
  int sleepMs = 0;
  {
    // Recorded before any sleep or hold, so a test can see the call in fakecore_calls while it is
    // still blocked.
    std::lock_guard lock(s.mutex);
    s.calls.push_back(Json{{"fn", function}, {"args", std::move(args)}, {"thread", threadId()}});
    s.counters[function] = s.counters.value(function, 0) + 1;
    sleepMs = blocking ? s.blockMs : 0;
  }
  if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  bool timedOut = false;
  if (blocking) {
    std::unique_lock lock(s.mutex);
    ++s.held;
    s.changed.notify_all();
    // Returns at once when nothing is held. If the hold lasts 10 seconds, the call gives up and
    // answers an error text instead of hanging the test.
    timedOut = !s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !s.hold; });
    --s.held;
  }
  {
    // The result is looked up only after the hold, so one set while the call was held still
    // applies.
    std::lock_guard lock(s.mutex);
    const auto it = s.results.find(function);
    result = timedOut ? "fake core: hold timed out" : (it != s.results.end() ? it->second : "");
    // An empty result means success, and only then is the script queued. The script is kept: ["a",
    // null] set for start posts "a" and then null on each successful start.
    if (result.empty()) {
      const auto sc = s.scripts.find(function);
      if (sc != s.scripts.end() && s.statusPort >= 0) {
        for (const auto& text : sc->second) enqueue(s, s.statusPort, text);
      }
    }
  }
  // One entry per function and thread: a second stop overwrites the first one's text, but leaves
  // the text from start alone, since map nodes do not move.
  thread_local std::map<std::string, std::string> answers;
  return (answers[function] = std::move(result)).c_str();
}

}  // namespace

extern "C" {

// ---- the core's functions ----

void setupOnce(const VelmoraHostApi* api) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    // A table of another version is stored as null: emits then return false, and the core thread
    // drops what it takes off the queue.
    s.api = (api != nullptr && api->version == VELMORA_HOST_API_VERSION) ? api : nullptr;
  }
  answer("setupOnce", Json::array({api != nullptr ? Json(api->version) : Json(nullptr)}), false);
}

const char* setup(const char* baseDir, const char* workingDir, const char* tempDir,
                  int64_t statusPort, uint8_t debug) {
  {
    // Stored before answer runs, so that a script set for setup itself already goes to this port.
    std::lock_guard lock(state().mutex);
    state().statusPort = statusPort;
  }
  return answer("setup",
                Json::array({textJson(baseDir), textJson(workingDir), textJson(tempDir),
                             std::to_string(statusPort), std::to_string(debug)}),
                true);
}

const char* changeConfigOptions(const char* optionsJson) {
  return answer("changeConfigOptions", Json::array({textJson(optionsJson)}), true);
}

const char* start(const char* configPath, uint8_t disableMemoryLimit) {
  return answer("start", Json::array({textJson(configPath), std::to_string(disableMemoryLimit)}),
                true);
}

const char* stop(void) { return answer("stop", Json::array(), true); }

const char* startCommandClient(int32_t command, int64_t port) {
  const char* result = answer("startCommandClient",
                              Json::array({std::to_string(command), std::to_string(port)}), false);
  // The port is registered only on success; a scripted error leaves an earlier registration of the
  // command as it was.
  if (*result == '\0') {
    std::lock_guard lock(state().mutex);
    state().commandPorts[command] = port;
  }
  return result;
}

const char* stopCommandClient(int32_t command) {
  {
    // The port goes even when the scripted result is an error.
    std::lock_guard lock(state().mutex);
    state().commandPorts.erase(command);
  }
  return answer("stopCommandClient", Json::array({std::to_string(command)}), false);
}

const char* selectOutbound(const char* groupTag, const char* outboundTag) {
  return answer("selectOutbound", Json::array({textJson(groupTag), textJson(outboundTag)}), true);
}

const char* urlTest(const char* groupTag) {
  return answer("urlTest", Json::array({textJson(groupTag)}), true);
}

// ---- scripting ----

void fakecore_reset(void) {
  // Must come before the lock, because it takes the same non-recursive mutex. Draining first keeps
  // queued reports from reaching the next test. The host table survives the reset.
  fakecore_wait_idle();
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.statusPort = -1;
  s.commandPorts.clear();
  s.results.clear();
  s.scripts.clear();
  s.calls = Json::array();
  s.counters = Json::object();
  s.blockMs = 0;
  s.hold = false;
  // Wakes calls still held, which now see hold as false.
  s.changed.notify_all();
}

void fakecore_set_result(const char* function, const char* result) {
  std::lock_guard lock(state().mutex);
  state().results[function] = result != nullptr ? result : "";
}

void fakecore_block_calls(int milliseconds) {
  std::lock_guard lock(state().mutex);
  state().blockMs = milliseconds;
}

void fakecore_hold_calls(bool hold) {
  std::lock_guard lock(state().mutex);
  state().hold = hold;
  state().changed.notify_all();
}

int fakecore_held_calls(void) {
  std::lock_guard lock(state().mutex);
  return state().held;
}

void fakecore_script_status(const char* function, const char* messagesJson) {
  // Parsed before the lock is taken, so malformed JSON throws without touching the state. Any item
  // that is not a string becomes a null report: ["a", 3] gives "a" and null.
  std::vector<Text> texts;
  for (const Json& item : Json::parse(messagesJson)) {
    texts.push_back(item.is_string() ? Text(item.get<std::string>()) : std::nullopt);
  }
  std::lock_guard lock(state().mutex);
  state().scripts[function] = std::move(texts);
}

bool fakecore_emit_status(const char* utf8) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // True means queued, not delivered; fakecore_wait_idle waits for the delivery.
  if (s.api == nullptr || s.statusPort < 0) return false;
  enqueue(s, s.statusPort, utf8 != nullptr ? Text(utf8) : std::nullopt);
  return true;
}

bool fakecore_emit(int32_t command, const char* utf8) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const auto it = s.commandPorts.find(command);
  if (s.api == nullptr || it == s.commandPorts.end()) return false;
  enqueue(s, it->second, utf8 != nullptr ? Text(utf8) : std::nullopt);
  return true;
}

bool fakecore_post_now(int64_t port, const char* utf8) {
  const VelmoraHostApi* api = nullptr;
  {
    std::lock_guard lock(state().mutex);
    api = state().api;
  }
  // Posts on the caller's own thread, past the queue, so it can overtake reports still waiting
  // there.
  return api != nullptr && api->post(api->context, port, utf8);
}

void fakecore_wait_idle(void) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.queue.empty() && !s.posting; });
}

int64_t fakecore_status_port(void) {
  std::lock_guard lock(state().mutex);
  return state().statusPort;
}

int64_t fakecore_command_port(int32_t command) {
  std::lock_guard lock(state().mutex);
  const auto it = state().commandPorts.find(command);
  return it != state().commandPorts.end() ? it->second : -1;
}

const char* fakecore_calls(void) {
  // The returned pointer is valid until this thread asks again.
  thread_local std::string text;
  std::lock_guard lock(state().mutex);
  text = state().calls.dump();
  return text.c_str();
}

const char* fakecore_counters(void) {
  thread_local std::string text;
  std::lock_guard lock(state().mutex);
  text = state().counters.dump();
  return text.c_str();
}

// The same kind of id as "thread" in the recorded calls, so a test can check which thread made a
// call.
int64_t fakecore_thread_id(void) { return threadId(); }

}  // extern "C"
