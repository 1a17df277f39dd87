/*
 * Holds small helpers for requests and responses: case-insensitive ordering, HTML escaping, UTC
 * timestamps, page building and query lookup. They keep no shared state, and htmlPage relies on
 * htmlEscape for its title.
 */
#include "http.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace velmora::devservice {

// Keys differing only in case count as equal in a container ordered by this. The lambda takes
// unsigned char because std::tolower is undefined for negative values.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string isoTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Only the title is escaped. The body is inserted as markup, so callers must escape any plain text
// in it first.
HttpResponse htmlPage(int status, const std::string& title, const std::string& body) {
  HttpResponse res;
  res.status = status;
  res.contentType = "text/html; charset=utf-8";
  res.body =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>" +
      htmlEscape(title) + "</title></head><body><h1>" + htmlEscape(title) + "</h1>" + body +
      "</body></html>\n";
  return res;
}

// A missing key and an empty value both give "".
std::string queryValue(const HttpRequest& req, const char* key) {
  auto it = req.query.find(key);
  return it == req.query.end() ? std::string() : it->second;
}

}  // namespace velmora::devservice
