#include "handlers/checks.h"

#include <algorithm>
#include <cctype>

namespace velmora::devservice {

CheckHandlers::CheckHandlers(const HandlerEnv& env) : traceLoc_(env.seed.traceLoc) {}

void CheckHandlers::registerRoutes(RouteTable& r) {
  const bool plainHttp = true;
  r.page(
      "/generate_204",
      [](const WebCtx&) -> std::optional<HttpResponse> {
        HttpResponse res;
        res.status = 204;
        res.contentType.clear();
        return res;
      },
      plainHttp);
  r.page(
      "/cdn-cgi/trace",
      [this](const WebCtx& w) -> std::optional<HttpResponse> { return traceText(w.req, w.nowMs); },
      plainHttp);
  r.pagesUnder("/rule-set/country/", [](const WebCtx& w) -> std::optional<HttpResponse> {
    constexpr std::string_view kSuffix = ".srs";
    if (w.rest.size() <= kSuffix.size() ||
        w.rest.compare(w.rest.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      return std::nullopt;
    }
    const std::string_view name = w.rest.substr(0, w.rest.size() - kSuffix.size());
    if (name.size() > 64 || !std::all_of(name.begin(), name.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '-' || c == '_';
        })) {
      return std::nullopt;
    }
    // An empty binary rule set: magic, version 1, then zlib of a zero rule count.
    static constexpr unsigned char kEmpty[] = {'S',  'R',  'S',  0x01, 0x78, 0x9c, 0x63,
                                               0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
    HttpResponse res;
    res.contentType = "application/octet-stream";
    res.body.assign(reinterpret_cast<const char*>(kEmpty), sizeof kEmpty);
    return res;
  });
}

HttpResponse CheckHandlers::traceText(const HttpRequest& req, std::int64_t nowMs) {
  auto host = req.headers.find("Host");
  auto agent = req.headers.find("User-Agent");
  std::string clean = [](std::string s) {
    std::replace_if(
        s.begin(), s.end(), [](unsigned char c) { return c < 0x20; }, ' ');
    return s.substr(0, 200);
  }(agent == req.headers.end() ? std::string() : agent->second);
  HttpResponse res;
  res.contentType = "text/plain; charset=utf-8";
  res.body =
      "fl=dev\nh=" + (host == req.headers.end() ? std::string() : host->second.substr(0, 100)) +
      "\nip=" + req.remoteAddr + "\nts=" + std::to_string(nowMs / 1000) + "." +
      std::to_string(1000 + nowMs % 1000).substr(1) +
      "\nvisit_scheme=" + (req.secure ? "https" : "http") + "\nuag=" + clean +
      "\ncolo=DEV\nsliver=none\nhttp=http/1.1\nloc=" + traceLoc_ +
      "\ntls=" + (req.secure ? "TLSv1.3" : "off") +
      "\nsni=plaintext\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n";
  return res;
}

}  // namespace velmora::devservice
