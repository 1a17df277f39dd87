#include "core/vpn/desktop/portable/macos_adapter.h"

#include <algorithm>
#include <limits>

#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/text_util.h"

namespace velmora::desktop {
namespace {

// The index of the "pid" column in data rows: the header spells two columns with two words
// each ("Local Address", "Foreign Address"), the rows fill them with one field.
std::optional<std::size_t> pidColumn(const std::vector<std::string>& header) {
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i + 1 < header.size() && header[i + 1] == "Address" &&
        (header[i] == "Local" || header[i] == "Foreign")) {
      columns.push_back(header[i] + " Address");
      ++i;
    } else {
      columns.push_back(header[i]);
    }
  }
  if (std::find(columns.begin(), columns.end(), "Local Address") == columns.end()) {
    return std::nullopt;
  }
  const auto pid = std::find(columns.begin(), columns.end(), "pid");
  if (pid == columns.end()) return std::nullopt;
  return static_cast<std::size_t>(pid - columns.begin());
}

std::optional<std::uint32_t> parsePid(std::string_view text) {
  const auto v = parseDecimal(text, false);
  if (!v || *v < 1 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The id of a "name:id" field after the state column, the last one when there are several.
std::optional<std::uint32_t> processFieldPid(const std::vector<std::string>& fields) {
  for (std::size_t i = fields.size(); i-- > 6;) {
    const auto colon = fields[i].rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    if (const auto pid = parsePid(std::string_view(fields[i]).substr(colon + 1))) return pid;
  }
  return std::nullopt;
}

bool endsWithPort(const std::string& address, std::uint16_t port) {
  const std::string suffix = std::to_string(port);
  if (address.size() <= suffix.size()) return false;
  const auto cut = address.size() - suffix.size();
  return address.compare(cut, suffix.size(), suffix) == 0 &&
         (address[cut - 1] == '.' || address[cut - 1] == ':');
}

bool hasReplacementCharacter(std::string_view text) {
  return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

}  // namespace

bool _probeSucceeded(const DesktopTunProcessResult& result) {
  return result.completion == DesktopTunProcessCompletion::exited && result.exitCode == 0 &&
         !result.outputReadFailed;
}

std::optional<std::vector<std::uint32_t>> _parseMacosNetstatListenerPids(std::string_view text,
                                                                         std::uint16_t port) {
  std::optional<std::size_t> pidAt;
  std::vector<std::uint32_t> pids;
  for (const auto& line : splitLines(text)) {
    const auto fields = splitWhitespace(trimText(line));
    if (fields.empty()) continue;
    if (fields[0] == "Proto") {
      pidAt = pidColumn(fields);
      continue;
    }
    // Proto, Recv-Q, Send-Q, local and foreign address, state.
    if (fields.size() < 6 || fields[0].rfind("tcp", 0) != 0) continue;
    if (fields[5] != "LISTEN" || !endsWithPort(fields[3], port)) continue;
    std::optional<std::uint32_t> pid;
    if (pidAt) {
      if (*pidAt >= fields.size()) return std::nullopt;
      pid = parsePid(fields[*pidAt]);
    } else {
      pid = processFieldPid(fields);
    }
    if (!pid) return std::nullopt;
    if (std::find(pids.begin(), pids.end(), *pid) == pids.end()) pids.push_back(*pid);
  }
  return pids;
}

std::optional<std::string> parseMacosPsCommand(const DesktopTunProcessResult& result) {
  if (!_probeSucceeded(result)) return std::nullopt;
  const auto command = trimText(result.stdoutText);
  if (command.empty() || command.find('\n') != std::string::npos ||
      command.find('\r') != std::string::npos || hasReplacementCharacter(command)) {
    return std::nullopt;
  }
  return command;
}

DesktopTunPortOwner probeMacosHelperPortOwner(std::uint16_t port, const MacosProcessRun& run,
                                              const std::function<void(const std::string&)>& log) {
  const auto unknown = [&](const char* reason) {
    if (log) log(std::string("macos owner: ") + reason);
    return DesktopTunPortOwner::unknown;
  };
  try {
    const auto netstat = run(kMacosNetstat, {"-anv", "-p", "tcp"}, kMacosToolLimit);
    if (!_probeSucceeded(netstat)) return unknown("netstat failed");
    const auto pids = _parseMacosNetstatListenerPids(netstat.stdoutText, port);
    if (!pids || pids->size() != 1) {
      return unknown("netstat listener missing, ambiguous or malformed");
    }
    const auto command = parseMacosPsCommand(
        run(kMacosPs, {"-p", std::to_string(pids->front()), "-o", "comm="}, kMacosToolLimit));
    if (!command) return unknown("ps gave no command");
    return isExpectedMacosHelperProcessCommand(*command) ? DesktopTunPortOwner::helper
                                                         : DesktopTunPortOwner::other;
  } catch (const std::exception&) {
    return unknown("tool could not be started");
  }
}

std::optional<std::string> readMacosRouteTable(const MacosProcessRun& run) {
  try {
    const auto r = run(kMacosNetstat, {"-rn", "-f", "inet"}, kMacosToolLimit);
    if (r.completion == DesktopTunProcessCompletion::exited && r.exitCode == 0) return r.stdoutText;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace velmora::desktop
