#pragma once

#include <optional>
#include <string>
#include <vector>

#include "log.h"

namespace velmora::devservice {

struct Endpoint {
  std::string host;  // without brackets
  int port = 0;
  std::string text() const;  // host:port, IPv6 in brackets
};

// "127.0.0.1:8443" or "[::1]:8443"; only loopback addresses are accepted.
std::optional<Endpoint> parseEndpoint(const std::string& text, std::string& error);

struct Options {
  std::vector<Endpoint> listen;
  std::optional<Endpoint> httpListen;
  std::string tlsCert;
  std::string tlsKey;
  std::string db;
  std::string appKey;
  std::string apiSecret;
  std::string seedFile;
  std::string publicOrigin;
  std::string logFile;
  LogLevel logLevel = LogLevel::Info;
  bool help = false;
  bool printSeed = false;
  // admin subcommand
  bool admin = false;
  std::vector<std::string> adminArgs;
};

std::string usage();

// Fills `out` or returns the problem. Defaults are applied here.
std::string parseOptions(const std::vector<std::string>& args, Options& out);

}  // namespace velmora::devservice
