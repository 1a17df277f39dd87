#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::devservice {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Transport-neutral request and answer, so the same handling runs behind the HTTPS server, in
// tests and under the fuzzer.
struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;
  std::string remoteAddr = "127.0.0.1";
  bool secure = true;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string htmlEscape(std::string_view text);
std::string isoTime(std::int64_t seconds);

// A small HTML page; title is escaped, body is markup the caller built (and escaped) itself.
HttpResponse htmlPage(int status, const std::string& title, const std::string& body);

// The query value of `key`, or "" when absent.
std::string queryValue(const HttpRequest& req, const char* key);

}  // namespace velmora::devservice
