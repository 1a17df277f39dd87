#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::devservice {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// Parses "error", "warn", "info" or "debug"; false for anything else.
bool parseLogLevel(std::string_view text, LogLevel& out);

// Lines go to stderr and, when configured, to a file. Never pass tokens, passwords or bodies:
// the only secret that reaches the log on purpose is the dev e-mail code, the service's
// stand-in for mail delivery.
class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void setLevel(LogLevel level) { level_ = level; }
  bool openFile(const std::string& path);
  void setStderr(bool on) { stderr_ = on; }
  bool enabled(LogLevel level) const { return level <= level_; }
  void write(LogLevel level, std::string_view message);

 private:
  LogLevel level_ = LogLevel::Info;
  bool stderr_ = true;
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
};

}  // namespace velmora::devservice
