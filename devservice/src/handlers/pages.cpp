#include "handlers/pages.h"

#include <array>

#include "crypto.h"

namespace velmora::devservice {
namespace {

constexpr const char* kFloatBallPng =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAAZ0lEQVR42u3Xyw0AEBBFURVpR1GKpgAhmN8TbxLre3Z"
    "mUnppci1t54VETTDSuAihFb9CaMePEFbxLYR1fInwik8RfwO84wOCAAIIICAcwL8AAhC+kECsZBBLKcRaDnGYQJxmEM"
    "ep9XS2afOosNauGgAAAABJRU5ErkJggg==";

constexpr std::array<const char*, 3> kLangs = {"zh-CN", "zh-TW", "en"};
constexpr std::array<const char*, 3> kIntros = {
    "本文件由开发服务提供，仅用于测试。", "本文件由開發服務提供，僅供測試。",
    "This document is served by the development service for testing only."};
constexpr std::array<const char*, 3> kBodies = {
    "<h2>一、总则</h2><p>使用本服务即表示您同意本文件的条款。</p><h2>二、数据</"
    "h2><p>我们只保存提供服务所需的数据。</p>",
    "<h2>一、總則</h2><p>使用本服務即表示您同意本文件的條款。</p><h2>二、資料</"
    "h2><p>我們只保存提供服務所需的資料。</p>",
    "<h2>1. General</h2><p>By using the service you accept these terms.</p><h2>2. Data</h2><p>We "
    "keep only "
    "the data needed to provide the service.</p>"};

}  // namespace

PageHandlers::PageHandlers(const HandlerEnv& env) : appKey_(env.config.appKey), seed_(env.seed) {}

void PageHandlers::registerRoutes(RouteTable& r) {
  r.page("/", [](const WebCtx&) -> std::optional<HttpResponse> {
    return htmlPage(
        200, "Velmora development service",
        "<p>The signed JSON interface lives under /api/. See devservice/README.md.</p>");
  });
  r.pagesUnder("/api/agreement/", [this](const WebCtx& w) -> std::optional<HttpResponse> {
    // <document>/<app key>, nothing more
    const auto slash = w.rest.find('/');
    if (slash == std::string_view::npos || w.rest.find('/', slash + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    return agreementPage(std::string(w.rest.substr(0, slash)),
                         std::string(w.rest.substr(slash + 1)));
  });
  r.page("/api/redirect/quick-start", [](const WebCtx&) -> std::optional<HttpResponse> {
    HttpResponse res;
    res.status = 302;
    res.contentType = "text/plain; charset=utf-8";
    res.headers.emplace_back("Location", "/docs/quick-start");
    res.body = "see /docs/quick-start\n";
    return res;
  });
  // A chain of redirects ending at the quick-start guide: /dev/redirect/3 -> 2 -> 1 -> 0 -> guide.
  // Long chains let a client's redirect limit be seen against a real server.
  r.pagesUnder("/dev/redirect/", [](const WebCtx& w) -> std::optional<HttpResponse> {
    if (w.rest.empty() || w.rest.size() > 2 ||
        w.rest.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    const int hops = std::stoi(std::string(w.rest));
    HttpResponse res;
    res.status = 302;
    res.contentType = "text/plain; charset=utf-8";
    res.headers.emplace_back("Location", hops == 0 ? std::string("/docs/quick-start")
                                                   : "/dev/redirect/" + std::to_string(hops - 1));
    return res;
  });
  r.page("/docs/quick-start", [](const WebCtx&) -> std::optional<HttpResponse> {
    return htmlPage(
        200, "Quick start",
        "<ol><li>Accept the agreements.</li><li>Sign in or continue as a guest.</li>"
        "<li>Pick a line, or leave it on Smart location.</li><li>Press connect.</li></ol>");
  });
  r.page("/dev/assets/float-ball.png", [](const WebCtx&) -> std::optional<HttpResponse> {
    HttpResponse res;
    res.contentType = "image/png";
    res.body = crypto::base64Decode(kFloatBallPng).value_or("");
    return res;
  });
  r.page("/dev/campaign", [](const WebCtx&) -> std::optional<HttpResponse> {
    return htmlPage(200, "Campaign", "<p>A campaign page of the development service.</p>");
  });
  r.page("/dev/download", [](const WebCtx&) -> std::optional<HttpResponse> {
    return htmlPage(200, "Download", "<p>Development builds are not distributed here.</p>");
  });
}

HttpResponse PageHandlers::agreementPage(const std::string& doc, const std::string& appKey) {
  const SeedDocument* d = seed_.document(doc);
  if (d == nullptr || !crypto::constantTimeEqual(appKey, appKey_)) {
    return htmlPage(404, "Not found", "<p>No such document.</p>");
  }
  auto title = [&](const char* lang) { return htmlEscape(d->titles.at(lang)); };
  std::string body =
      "<!doctype html>\n<html lang=\"zh-CN\" data-orvik-public=\"1\" data-theme=\"light\">"
      "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>" +
      title(kLangs[0]) +
      "</title>"
      "<style>body{font-family:sans-serif;max-width:48em;margin:auto;padding:1em}"
      "[data-theme=dark] body{background:#111;color:#eee}</style></head><body>"
      "<header data-orvik-cover><h1>" +
      title(kLangs[0]) + "</h1><p class=\"intro\">" + kIntros[0] + "</p><nav class=\"language\">";
  for (std::size_t i = 0; i < kLangs.size(); ++i) {
    body += std::string("<a href=\"#") + kLangs[i] + "\">" + kLangs[i] + "</a> ";
  }
  body += "</nav></header><main>";
  for (std::size_t i = 0; i < kLangs.size(); ++i) {
    body += "<article data-orvik-document=\"" + htmlEscape(d->name) + "\" id=\"" + kLangs[i] +
            "\" lang=\"" + kLangs[i] + "\" data-document-title=\"" + title(kLangs[i]) +
            "\" data-document-intro=\"" + kIntros[i] + "\"" + (i == 0 ? "" : " hidden") + "><h1>" +
            title(kLangs[i]) + "</h1>" + kBodies[i] + "</article>";
  }
  body += "</main></body></html>\n";
  HttpResponse res;
  res.contentType = "text/html; charset=utf-8";
  res.body = std::move(body);
  return res;
}

}  // namespace velmora::devservice
