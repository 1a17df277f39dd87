/*
 * Formats a log message as one line with a UTC timestamp and a level name, and sends it to stderr,
 * a file or both. The line is built in local buffers before the mutex is taken, so threads wait
 * for one another just during the output itself. openFile takes the same mutex because it replaces
 * the file handle that write uses.
 */
#include "log.h"

#include <chrono>
#include <ctime>

namespace velmora::devservice {

bool parseLogLevel(std::string_view text, LogLevel& out) {
  if (text == "error") {
    out = LogLevel::Error;
  } else if (text == "warn") {
    out = LogLevel::Warn;
  } else if (text == "info") {
    out = LogLevel::Info;
  } else if (text == "debug") {
    out = LogLevel::Debug;
  } else {
    return false;
  }
  return true;
}

Logger::~Logger() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Logger::openFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The new file is opened before the old one is closed, so a failed open leaves logging on the
  // previous file.
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return false;
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  return true;
}

void Logger::write(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  // Indexed by the numeric value of LogLevel, so the order must match the enum.
  static constexpr const char* kNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  // Control characters from request data must not forge extra log lines.
  std::string clean;
  clean.reserve(message.size());
  // The cast to unsigned char keeps bytes from 0x80 up, and with them UTF-8 text, from counting as
  // negative and turning into '?'.
  for (char c : message) clean.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  std::lock_guard lock(mutex_);
  const int idx = static_cast<int>(level);
  if (stderr_) {
    std::fprintf(stderr, "%s %-5s %s\n", stamp, kNames[idx], clean.c_str());
    std::fflush(stderr);
  }
  if (file_ != nullptr) {
    std::fprintf(file_, "%s %-5s %s\n", stamp, kNames[idx], clean.c_str());
    std::fflush(file_);
  }
}

}  // namespace velmora::devservice
