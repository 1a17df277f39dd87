// The helper's own small log in its working directory. Never receives the token.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace orvik {

class HelperLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr const char* kFileName = "OrvikCli.log";
  static constexpr const char* kPreviousFileName = "OrvikCli.log.1";
  // Each of the two files stays within this; together they are all the disk the log takes.
  static constexpr off_t kSizeLimit = 256 * 1024;
  // Any local process can open connections, so what they cause is logged at this rate at most.
  static constexpr int kRefusalsPerWindow = 10;
  static constexpr std::chrono::seconds kRefusalWindow{60};

  // `clock` paces the refusal lines only; the time written on each line is the system's.
  explicit HelperLog(Clock clock = std::chrono::steady_clock::now);
  HelperLog(const HelperLog&) = delete;
  HelperLog& operator=(const HelperLog&) = delete;
  ~HelperLog();

  // Opens "OrvikCli.log" in the current directory without following links; a log that grew
  // past its limit starts over.
  bool open();
  // The helper's own start, stop and errors: always written.
  void write(const std::string& line);
  // Something a connection caused (a refused request, an over-long line, an idle close): at most
  // kRefusalsPerWindow per window, then one "suppressed K similar lines" once lines are let
  // through again or the helper writes a line of its own.
  void writeRefusal(const std::string& line);

 private:
  void flushSuppressed();
  void append(const std::string& line);
  bool rotate();

  Clock clock_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point windowStart_{};
  bool windowOpen_ = false;
  int inWindow_ = 0;
  std::size_t suppressed_ = 0;
};

// Writes `content` to `name` in the current directory through a fresh file and a rename, so an
// existing link there is replaced rather than written through.
bool writeFileReplacing(const std::string& name, const std::string& content);

}  // namespace orvik
