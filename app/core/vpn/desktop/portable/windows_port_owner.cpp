/*
 * Finds out which program listens on a TCP port by running netstat for the process id and then
 * tasklist for the image name of that id. Each tool's text goes through a strict parser that
 * returns a reason word and whether another try could help. The probe ties these together under
 * one time budget, with at most two attempts, and answers unknown whenever a step gives no clear
 * result. The clock, the tool runner, the log and the sleep come from the environment object.
 */
#include "core/vpn/desktop/portable/windows_port_owner.h"

#include <algorithm>
#include <limits>
#include <regex>

#include "core/vpn/desktop/portable/text_util.h"

namespace velmora::desktop {
namespace {

WindowsListenerResult listenerResult(std::vector<std::uint32_t> pids, std::string reason) {
  // Worked out before reason is moved away. Of the listener results only a missing listener is
  // worth another try.
  const bool retryable = reason == "listener_missing";
  return {std::move(pids), std::move(reason), retryable};
}

bool isClosedOrConnectedState(const std::string& state) {
  // Connections can share the listener's local port, so rows in these states are passed over
  // rather than taken as errors.
  static const char* const kSkipped[] = {"CLOSED",      "SYN_SENT",   "SYN_RECEIVED", "SYN_RCVD",
                                         "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2",   "CLOSE_WAIT",
                                         "CLOSING",     "LAST_ACK",   "TIME_WAIT",    "DELETE_TCB"};
  return std::any_of(std::begin(kSkipped), std::end(kSkipped),
                     [&](const char* s) { return state == s; });
}

bool hasControlOrReplacement(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) return true;
    // These three bytes are U+FFFD, which decodeUtf8Lenient puts in place of invalid input. A name
    // holding it is no longer the one the tool printed.
    if (text.substr(i, 3) == "\xEF\xBF\xBD") return true;
  }
  return false;
}

}  // namespace

WindowsListenerResult parseWindowsListenerPids(std::string_view text, std::uint16_t port) {
  static const std::regex kLocalAddress(R"(^(?:\d{1,3}(?:\.\d{1,3}){3}|\[[0-9a-fA-F:%]+\]):\d+$)");
  std::vector<std::uint32_t> pids;
  for (const auto& rawLine : splitLines(_stripBom(text))) {
    const auto fields = splitWhitespace(trimText(rawLine));
    if (fields.size() < 2 || toUpperAscii(fields[0]) != "TCP") continue;
    const auto& local = fields[1];
    // The last colon, because IPv6 addresses contain colons themselves: "[::]:8080" must give
    // 8080.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    const auto localPort = parseDecimal(std::string_view(local).substr(colon + 1));
    // Rows for other ports drop out before the strict checks, so an odd row elsewhere in the table
    // cannot spoil the answer. From here on an unexpected row ends the parse.
    if (!localPort || *localPort != port) continue;

    // The five fields are protocol, local address, foreign address, state and process id.
    if (fields.size() != 5 || !std::regex_match(local, kLocalAddress)) {
      return listenerResult(std::move(pids), "malformed_listener");
    }
    const auto state = toUpperAscii(fields[3]);
    if (isClosedOrConnectedState(state)) continue;
    // A state word that is neither listed above nor LISTENING is not guessed at.
    if (state != "LISTENING") return listenerResult(std::move(pids), "unknown_listener_state");
    const auto pid = parseDecimal(fields[4]);
    if (!pid || *pid < 1 || *pid > std::numeric_limits<std::uint32_t>::max()) {
      return listenerResult(std::move(pids), "invalid_listener_pid");
    }
    const auto id = static_cast<std::uint32_t>(*pid);
    // Several rows of one process count once: 1234 twice is still ready, while 1234 and 5678 are
    // ambiguous.
    if (std::find(pids.begin(), pids.end(), id) == pids.end()) pids.push_back(id);
  }
  if (pids.empty()) return listenerResult(std::move(pids), "listener_missing");
  if (pids.size() == 1) return listenerResult(std::move(pids), "ready");
  return listenerResult(std::move(pids), "ambiguous_listener");
}

// Accepts only fully quoted fields separated by single commas, with a doubled quote standing for
// one quote inside a field. Unquoted text, a missing closing quote or anything but a comma after a
// field rejects the whole line.
std::optional<std::vector<std::string>> _parseTaskCsv(std::string_view line) {
  if (line.empty()) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (true) {
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    ++pos;
    std::string field;
    bool closed = false;
    while (pos < line.size()) {
      if (line[pos] == '"') {
        if (pos + 1 < line.size() && line[pos + 1] == '"') {
          field.push_back('"');
          pos += 2;
          continue;
        }
        ++pos;
        closed = true;
        break;
      }
      field.push_back(line[pos++]);
    }
    if (!closed) return std::nullopt;
    fields.push_back(std::move(field));
    if (pos == line.size()) return fields;
    if (line[pos] != ',') return std::nullopt;
    ++pos;  // a line ending right after the comma fails the quote check above
  }
}

WindowsTaskResult parseWindowsTaskIdentity(std::string_view text, std::uint32_t pid) {
  std::vector<std::string> lines;
  for (const auto& line : splitLines(_stripBom(text))) {
    auto trimmed = trimText(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  using O = DesktopTunPortOwner;
  // With no matching process tasklist prints a message instead of a row. Testing for the opening
  // quote recognises this without depending on the language of the message.
  if (lines.empty() || (lines.size() == 1 && lines[0][0] != '"')) {
    return {O::unknown, "process_missing", true};
  }
  if (lines.size() > 1) return {O::unknown, "multiple_process_records", false};
  const auto fields = _parseTaskCsv(lines[0]);
  // Image name and process id are the first two of the five columns; the other three only have to
  // be present.
  if (!fields || fields->size() != 5 || (*fields)[0].empty()) {
    return {O::unknown, "malformed_process_identity", false};
  }
  const auto& image = (*fields)[0];
  const auto& pidText = (*fields)[1];
  if (hasControlOrReplacement(image)) return {O::unknown, "malformed_process_identity", false};
  if (pidText.empty() ||
      !std::all_of(pidText.begin(), pidText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {O::unknown, "malformed_process_identity", false};
  }
  // The text is all digits by now, so this fails only on a number too large for 64 bits.
  const auto parsed = parseDecimal(pidText, false);
  if (!parsed || *parsed == 0) return {O::unknown, "invalid_process_pid", false};
  // The row belongs to another process than the one asked for. It is retryable, and the next
  // attempt starts again at netstat with a fresh id.
  if (*parsed != static_cast<long long>(pid)) return {O::unknown, "process_pid_changed", true};
  if (toLowerAscii(image) == "orvikcli.exe") return {O::helper, "verified", false};
  return {O::other, "other_process", false};
}

// env.now and env.run must be set, while env.log and env.sleep may be empty. A helper or other
// verdict ends the probe at once; unknown leads to a second attempt only if the last stage reached
// allows it.
DesktopTunPortOwner probeWindowsTunPortOwner(std::uint16_t port,
                                             const WindowsPortProbeEnvironment& env) {
  using namespace std::chrono;
  const auto start = env.now();
  // Both attempts count from the same start, and the value can go below zero.
  const auto remaining = [&] {
    return duration_cast<microseconds>(kWindowsProbeBudget) -
           duration_cast<microseconds>(env.now() - start);
  };
  const auto log = [&](const std::string& line) {
    if (env.log) env.log(line);
  };

  // One tool run inside the budget; nothing when it did not run or could not start.
  const auto step = [&](const std::string& tool, const std::vector<std::string>& args,
                        int attempt) -> std::optional<DesktopTunProcessResult> {
    const auto left = remaining();
    const auto prefix = "stage=" + tool + " attempt=" + std::to_string(attempt);
    if (left <= microseconds::zero()) {
      log(prefix + " reason=budget_exhausted");
      return std::nullopt;
    }
    // A single tool may use its step limit at most, and less when the budget is nearly spent.
    const auto limit = std::min(left, duration_cast<microseconds>(kWindowsProbeStepLimit));
    const auto stepStart = env.now();
    // A failure to run the tool is logged and becomes an empty result, which retryFlag treats as
    // final.
    try {
      auto result = env.run(tool, args, limit);
      const auto elapsedMs = duration_cast<milliseconds>(env.now() - stepStart).count();
      log(prefix + " elapsedMs=" + std::to_string(elapsedMs) +
          " completion=" + toString(result.completion) + " exitCode=" +
          (result.exitCode ? std::to_string(*result.exitCode) : std::string("null")) +
          " outputReadFailed=" + (result.outputReadFailed ? "true" : "false"));
      return result;
    } catch (const ProcessStartError&) {
      log(prefix + " reason=command_exception type=ProcessStartError");
    } catch (const std::exception&) {
      log(prefix + " reason=command_exception type=exception");
    }
    return std::nullopt;
  };
  // Only a timeout or a broken output read is worth repeating; a tool that ended with a non-zero
  // code is not run again for that.
  const auto retryFlag = [](const std::optional<DesktopTunProcessResult>& r) {
    if (!r) return false;
    if (r->completion == DesktopTunProcessCompletion::timedOut) return true;
    return r->outputReadFailed;
  };
  // A missing exit code compares unequal to 0, so it is not usable either.
  const auto usable = [](const std::optional<DesktopTunProcessResult>& r) {
    return r && r->completion == DesktopTunProcessCompletion::exited && r->exitCode == 0 &&
           !r->outputReadFailed;
  };

  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto n = std::to_string(attempt);
    const auto netstat = step("netstat", {"-ano", "-p", "tcp"}, attempt);
    bool retry = retryFlag(netstat);
    if (usable(netstat)) {
      const auto listener = parseWindowsListenerPids(netstat->stdoutText, port);
      std::string ids;
      // At most eight ids are logged, which keeps the line short.
      for (std::size_t i = 0; i < listener.pids.size() && i < 8; ++i) {
        if (i) ids += ",";
        ids += std::to_string(listener.pids[i]);
      }
      log("stage=listener attempt=" + n + " reason=" + listener.reason + " pids=" + ids);
      // Each stage reached overwrites retry, so the decision at the end of the attempt follows the
      // latest one.
      retry = listener.retryable;
      // "ready" means exactly one id, which makes front() valid.
      if (listener.reason == "ready" && remaining() > microseconds::zero()) {
        const auto id = listener.pids.front();
        const auto tasklist =
            step("tasklist", {"/FI", "PID eq " + std::to_string(id), "/FO", "CSV", "/NH"}, attempt);
        retry = retryFlag(tasklist);
        if (usable(tasklist)) {
          const auto task = parseWindowsTaskIdentity(tasklist->stdoutText, id);
          log("stage=identity attempt=" + n + " pid=" + std::to_string(id) +
              " reason=" + task.reason);
          if (remaining() <= microseconds::zero()) {
            // A verdict reached after the budget is not trusted.
            log("stage=identity attempt=" + n + " reason=budget_exhausted");
            return DesktopTunPortOwner::unknown;
          }
          if (task.owner != DesktopTunPortOwner::unknown) return task.owner;
          retry = task.retryable;
        }
      }
    }
    if (!retry || attempt == 2) return DesktopTunPortOwner::unknown;
    // The pause must fit with time to spare, otherwise the second attempt would start with nothing
    // left.
    if (remaining() <= duration_cast<microseconds>(kWindowsProbeRetryDelay)) {
      log("stage=retry attempt=" + n + " reason=budget_exhausted");
      return DesktopTunPortOwner::unknown;
    }
    if (env.sleep) env.sleep(kWindowsProbeRetryDelay);
  }
  return DesktopTunPortOwner::unknown;
}

}  // namespace velmora::desktop
