/*
 * Reads typed values out of a request and maps paths to handlers. Handler sets fill the table
 * through api, page and pagesUnder; a request is then resolved with findApi or findPage, and the
 * handler uses the readers on its context. Bad input from a client throws ApiError with status
 * 400, while a registration mistake throws std::logic_error.
 */
#include "routes.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velmora::devservice {

// Accepts surrounding blanks and a leading minus, but no plus. The limit of 18 characters, sign
// included, keeps the value within 64 bits, and a lone "-" is refused because no digit follows.
std::int64_t parseInteger(const std::string& text, const char* key) {
  const std::string t = trim(text);
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  if (t.size() == i || t.size() > 18 ||
      !std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(),
                   [](unsigned char c) { return std::isdigit(c) != 0; })) {
    throw ApiError{err::kBadRequest, 400, std::string("\"") + key + "\" must be an integer"};
  }
  return std::stoll(t);
}

std::optional<std::string> bodyOptText(const ApiCtx& c, const char* key) {
  auto it = c.body.find(key);
  // A JSON null counts as absent, but an empty text is a value and is returned.
  if (it == c.body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw ApiError{err::kBadRequest, 400, std::string("\"") + key + "\" must be a text"};
  }
  return it->get<std::string>();
}

std::string bodyText(const ApiCtx& c, const char* key) {
  auto v = bodyOptText(c, key);
  if (!v) throw ApiError{err::kBadRequest, 400, std::string("missing \"") + key + "\""};
  return *v;
}

// A text goes through parseInteger, so "" throws instead of counting as absent. Booleans become 1
// or 0, and a number written as 1.0 is refused because JSON parsing makes it a float.
std::optional<std::int64_t> bodyOptInt(const ApiCtx& c, const char* key) {
  auto it = c.body.find(key);
  if (it == c.body.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) return parseInteger(it->get<std::string>(), key);
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  throw ApiError{err::kBadRequest, 400, std::string("\"") + key + "\" must be an integer"};
}

std::int64_t bodyInt(const ApiCtx& c, const char* key) {
  auto v = bodyOptInt(c, key);
  if (!v) throw ApiError{err::kBadRequest, 400, std::string("missing \"") + key + "\""};
  return *v;
}

std::optional<std::string> queryOptText(const ApiCtx& c, const char* key) {
  auto it = c.req.query.find(key);
  if (it == c.req.query.end()) return std::nullopt;
  return it->second;
}

std::string queryText(const ApiCtx& c, const char* key) {
  auto v = queryOptText(c, key);
  if (!v || trim(*v).empty()) {
    throw ApiError{err::kBadRequest, 400, std::string("missing query \"") + key + "\""};
  }
  // Trimming serves only the blank test; the value is returned with its spaces.
  return *v;
}

bool ApiRoute::allows(const std::string& method) const {
  if (method == "GET") return methods != Methods::Post;
  if (method == "POST") return methods != Methods::Get;
  return false;
}

// Must run before the emplace, which would otherwise keep the first route and drop the second
// without a word.
void RouteTable::claim(const std::string& path) {
  if (api_.count(path) != 0 || pages_.count(path) != 0) {
    throw std::logic_error("route " + path + " is registered twice");
  }
}

void RouteTable::api(const std::string& path, Methods methods, Auth auth, ApiHandler handler) {
  claim(path);
  api_.emplace(path, ApiRoute{methods, auth, std::move(handler)});
}

void RouteTable::page(const std::string& path, WebHandler handler, bool plainHttp) {
  claim(path);
  pages_.emplace(path, WebRoute{std::move(handler), plainHttp});
  if (plainHttp) plainHttpPaths_.push_back(path);
}

void RouteTable::pagesUnder(const std::string& prefix, WebHandler handler) {
  // An empty prefix would match every path, so it is refused.
  if (prefix.empty() || !prefixes_.emplace(prefix, WebRoute{std::move(handler), false}).second) {
    throw std::logic_error("page prefix \"" + prefix + "\" is empty or registered twice");
  }
}

// The pointer leads into the map and stays valid when more routes are added.
const ApiRoute* RouteTable::findApi(const std::string& path) const {
  auto it = api_.find(path);
  return it == api_.end() ? nullptr : &it->second;
}

const WebRoute* RouteTable::findPage(const std::string& path, std::string_view& rest) const {
  rest = {};
  if (auto it = pages_.find(path); it != pages_.end()) return &it->second;
  // The descending order puts "/a/b/" before "/a/", so the first hit is the longest match. `rest`
  // points into `path`, which the caller must keep alive while using it.
  for (const auto& [prefix, route] : prefixes_) {
    if (path.compare(0, prefix.size(), prefix) == 0) {
      rest = std::string_view(path).substr(prefix.size());
      return &route;
    }
  }
  return nullptr;
}

}  // namespace velmora::devservice
