/*
 * Maps log level names to levels and back, and gives a Log built without a sink one that prints to
 * standard error.
 */
#include "log.hpp"

#include <array>
#include <cstdio>

namespace velmora::core {
namespace {

// Indexed by LogLevel's value in both directions, so order and count must match the enum: "warn"
// is 3, as is LogLevel::Warn.
constexpr std::array<const char*, 7> kNames = {"trace", "debug", "info", "warn",
                                               "error", "fatal", "panic"};

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

const char* logLevelName(LogLevel level) { return kNames[static_cast<size_t>(level)]; }

Log::Log(LogLevel threshold, Sink sink) : threshold_(threshold), sink_(std::move(sink)) {
  if (!sink_) {
    sink_ = [](LogLevel level, const std::string& line) {
      std::fprintf(stderr, "[libcore] %s: %s\n", logLevelName(level), line.c_str());
    };
  }
}

}  // namespace velmora::core
