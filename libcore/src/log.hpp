// The core's log: lines at or above the level the host chose ("log-level") go to a sink,
// standard error unless a test supplies its own. Lines never carry keys, passwords or UUIDs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::core {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal, Panic };

std::optional<LogLevel> parseLogLevel(std::string_view name);
const char* logLevelName(LogLevel level);

class Log {
 public:
  using Sink = std::function<void(LogLevel, const std::string&)>;
  // No sink: standard error.
  explicit Log(LogLevel threshold = LogLevel::Warn, Sink sink = {});

  bool enabled(LogLevel level) const { return level >= threshold_; }
  void write(LogLevel level, const std::string& line) const {
    if (enabled(level)) sink_(level, line);
  }
  // The line is only built when it will be written: debug lines sit on hot error paths.
  template <typename MakeLine>
  void at(LogLevel level, MakeLine&& makeLine) const {
    if (enabled(level)) sink_(level, std::forward<MakeLine>(makeLine)());
  }

 private:
  LogLevel threshold_;
  Sink sink_;
};

}  // namespace velmora::core
