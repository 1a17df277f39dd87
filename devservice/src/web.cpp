// Pages outside the signed JSON interface: agreements, redirects, the dev payment page, the
// connectivity check, the trace and rule sets.
#include <algorithm>
#include <array>
#include <cctype>

#include "crypto.h"
#include "service.h"

namespace velmora::devservice {
namespace {

// Adjacent literals join into one base64 text, which is decoded on each request for the image.
constexpr const char* kFloatBallPng =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAAZ0lEQVR42u3Xyw0AEBBFURVpR1GKpgAhmN8TbxLre3Z"
    "mUnppci1t54VETTDSuAihFb9CaMePEFbxLYR1fInwik8RfwO84wOCAAIIICAcwL8AAhC+kECsZBBLKcRaDnGYQJxmEM"
    "ep9XS2afOosNauGgAAAABJRU5ErkJggg==";

// The position in titles is the language: it must follow the order of kLangs, as kIntros and
// kBodies do, because agreementPage reads all four with one index.
struct DocTexts {
  const char* name;
  std::array<const char*, 3> titles;  // zh-CN, zh-TW, en
};
// The name is matched exactly against the path segment and is also written into the page's
// attributes unescaped, so names and titles must stay free of quotes and markup.
constexpr std::array<DocTexts, 5> kDocs = {{
    {"user-agreement", {"用户协议", "使用者條款", "Terms of Service"}},
    {"privacy-policy", {"隐私政策", "隱私權政策", "Privacy Policy"}},
    {"membership-service-agreement", {"会员服务协议", "會員服務條款", "Membership Terms"}},
    {"auto-renewal-service-agreement",
     {"自动续费服务协议", "自動續費服務條款", "Auto-renewal Terms"}},
    {"account-cancellation-agreement",
     {"账号注销协议", "帳號註銷條款", "Account Cancellation Terms"}},
}};
// Index 0 is the default language: its title and intro fill the page header and its article is the
// one shown at first.
constexpr std::array<const char*, 3> kLangs = {"zh-CN", "zh-TW", "en"};
constexpr std::array<const char*, 3> kIntros = {
    "本文件由开发服务提供，仅用于测试。", "本文件由開發服務提供，僅供測試。",
    "This document is served by the development service for testing only."};
// These are HTML fragments and go into the page as they are, unlike the titles and intros, which
// are plain text.
constexpr std::array<const char*, 3> kBodies = {
    "<h2>一、总则</h2><p>使用本服务即表示您同意本文件的条款。</p><h2>二、数据</"
    "h2><p>我们只保存提供服务所需的数据。</p>",
    "<h2>一、總則</h2><p>使用本服務即表示您同意本文件的條款。</p><h2>二、資料</"
    "h2><p>我們只保存提供服務所需的資料。</p>",
    "<h2>1. General</h2><p>By using the service you accept these terms.</p><h2>2. Data</h2><p>We "
    "keep only "
    "the data needed to provide the service.</p>"};

// Escapes the title, used for both the tab and the heading, but inserts body verbatim. Callers
// must therefore pass anything that came from a request or the database through htmlEscape first.
HttpResponse html(int status, const std::string& title, const std::string& body) {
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

// A missing parameter and an empty one both come back as an empty string, so callers can't tell
// them apart.
std::string queryValue(const HttpRequest& req, const char* key) {
  auto it = req.query.find(key);
  return it == req.query.end() ? std::string() : it->second;
}

// application/x-www-form-urlencoded value of `key`, plain characters only (enough for the
// dev payment page's buttons).
std::string formValue(const std::string& body, const std::string& key) {
  // Walks the pairs between ampersands and returns the first match. For "x=1&action=confirm" the
  // first pair ends at 3, pos moves to 4, and the second pair yields "confirm". A trailing
  // ampersand leaves pos equal to the size, which substr still accepts and turns into an empty
  // pair.
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const std::size_t amp = body.find('&', pos);
    const std::string pair =
        body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

// Accepts "DEV" followed by 5 to 37 digits, for 8 to 40 characters in total. The length test comes
// first, so that begin() + 3 can't run past the end.
bool validOrderId(std::string_view id) {
  return id.size() >= 8 && id.size() <= 40 && id.substr(0, 3) == "DEV" &&
         std::all_of(id.begin() + 3, id.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

// Tries fixed paths and prefixes in turn and returns at the first match. A prefix whose remainder
// is malformed falls through to the final throw, so it gets the same 404 as an unknown path.
HttpResponse Service::handleWeb(const HttpRequest& req, std::int64_t nowMs) {
  const std::string& path = req.path;
  const std::int64_t nowSec = nowMs / 1000;
  if (path == "/generate_204") {
    HttpResponse res;
    res.status = 204;
    // A 204 answer carries no body, so the default content type is removed as well.
    res.contentType.clear();
    return res;
  }
  if (path == "/cdn-cgi/trace") return traceText(req, nowMs);
  if (path == "/") {
    return html(200, "Velmora development service",
                "<p>The signed JSON interface lives under /api/. See devservice/README.md.</p>");
  }
  constexpr std::string_view kRuleSets = "/rule-set/country/";
  // The strict size comparison demands at least one character between prefix and suffix. For
  // "/rule-set/country/us.srs" that is 24 characters against 18 + 4, and the substr below takes
  // the 2 that remain, "us".
  if (path.rfind(kRuleSets, 0) == 0 && path.size() > kRuleSets.size() + 4 &&
      path.compare(path.size() - 4, 4, ".srs") == 0) {
    const std::string name = path.substr(kRuleSets.size(), path.size() - kRuleSets.size() - 4);
    // The name isn't looked up anywhere: every well-formed one gets the same empty set.
    if (name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '-' || c == '_';
        })) {
      // An empty binary rule set: magic, version 1, then zlib of a zero rule count.
      static constexpr unsigned char kEmpty[] = {'S',  'R',  'S',  0x01, 0x78, 0x9c, 0x63,
                                                 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
      HttpResponse res;
      res.contentType = "application/octet-stream";
      // The length is passed explicitly because the data contains zero bytes, at which a plain
      // C-string assignment would stop.
      res.body.assign(reinterpret_cast<const char*>(kEmpty), sizeof kEmpty);
      return res;
    }
  }
  constexpr std::string_view kAgreement = "/api/agreement/";
  if (path.rfind(kAgreement, 0) == 0) {
    const std::string rest = path.substr(kAgreement.size());
    const auto slash = rest.find('/');
    // Exactly one slash may remain: "privacy-policy/KEY" splits into document and app key, while a
    // missing or second slash leads to the 404.
    if (slash != std::string::npos && rest.find('/', slash + 1) == std::string::npos) {
      return agreementPage(rest.substr(0, slash), rest.substr(slash + 1));
    }
  }
  if (path == "/api/redirect/quick-start") {
    HttpResponse res;
    res.status = 302;
    res.contentType = "text/plain; charset=utf-8";
    // A path without a host keeps the client on whatever origin it used to reach the service.
    res.headers.emplace_back("Location", "/docs/quick-start");
    res.body = "see /docs/quick-start\n";
    return res;
  }
  if (path == "/docs/quick-start") return quickStartPage(req);
  if (path == "/api/redirect/activity/invite") return invitePage(req);
  if (path == "/api/redirect/customer-service") return customerServicePage(req, nowMs);
  constexpr std::string_view kPay = "/dev/pay/";
  if (path.rfind(kPay, 0) == 0) return payPage(path.substr(kPay.size()), req, nowSec);
  if (path == "/dev/assets/float-ball.png") {
    HttpResponse res;
    res.contentType = "image/png";
    // Text that fails to decode would give an empty image body instead of an exception.
    res.body = crypto::base64Decode(kFloatBallPng).value_or("");
    return res;
  }
  if (path == "/dev/campaign") {
    return html(200, "Campaign", "<p>A campaign page of the development service.</p>");
  }
  if (path == "/dev/download") {
    return html(200, "Download", "<p>Development builds are not distributed here.</p>");
  }
  // The path is cut to 120 characters so that a very long request isn't echoed back in full.
  throw ApiError{err::kUnknownPath, 404, "unknown path " + path.substr(0, 120)};
}

// Answers with one key=value pair per line. The scheme and tls values follow req.secure and loc
// comes from the seed, while several others, such as colo and warp, are fixed text.
HttpResponse Service::traceText(const HttpRequest& req, std::int64_t nowMs) {
  auto host = req.headers.find("Host");
  auto agent = req.headers.find("User-Agent");
  // Control characters become spaces, since a line break inside the user agent would otherwise
  // start a line of its own in the output. The result is capped at 200 bytes, and a missing header
  // gives an empty value.
  std::string clean = [](std::string s) {
    std::replace_if(
        s.begin(), s.end(), [](unsigned char c) { return c < 0x20; }, ' ');
    return s.substr(0, 200);
  }(agent == req.headers.end() ? std::string() : agent->second);
  HttpResponse res;
  res.contentType = "text/plain; charset=utf-8";
  // Adding 1000 and dropping the first digit pads the milliseconds to three places: 7 becomes 1007
  // and then "007", so the time reads as seconds, a dot and "007".
  res.body =
      "fl=dev\nh=" + (host == req.headers.end() ? std::string() : host->second.substr(0, 100)) +
      "\nip=" + req.remoteAddr + "\nts=" + std::to_string(nowMs / 1000) + "." +
      std::to_string(1000 + nowMs % 1000).substr(1) +
      "\nvisit_scheme=" + (req.secure ? "https" : "http") + "\nuag=" + clean +
      "\ncolo=DEV\nsliver=none\nhttp=http/1.1\nloc=" + seed_.traceLoc +
      "\ntls=" + (req.secure ? "TLSv1.3" : "off") +
      "\nsni=plaintext\nwarp=off\ngateway=off\nrbi=off\nkex=X25519\n";
  return res;
}

// Builds one page holding all the languages, with the header in the first of them.
HttpResponse Service::agreementPage(const std::string& doc, const std::string& appKey) {
  const auto it =
      std::find_if(kDocs.begin(), kDocs.end(), [&](const DocTexts& d) { return doc == d.name; });
  // An unknown document and a wrong app key get the same answer, so the page doesn't tell which of
  // the two was at fault.
  if (it == kDocs.end() || !crypto::constantTimeEqual(appKey, config_.appKey)) {
    return html(404, "Not found", "<p>No such document.</p>");
  }
  // Assembled by hand rather than through html(), which has no room for the data attributes, the
  // style block or the theme.
  std::string body =
      "<!doctype html>\n<html lang=\"zh-CN\" data-orvik-public=\"1\" data-theme=\"light\">"
      "<head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>" +
      std::string(it->titles[0]) +
      "</title>"
      "<style>body{font-family:sans-serif;max-width:48em;margin:auto;padding:1em}"
      "[data-theme=dark] body{background:#111;color:#eee}</style></head><body>"
      "<header data-orvik-cover><h1>" +
      std::string(it->titles[0]) + "</h1><p class=\"intro\">" + kIntros[0] +
      "</p><nav class=\"language\">";
  for (std::size_t i = 0; i < kLangs.size(); ++i) {
    body += std::string("<a href=\"#") + kLangs[i] + "\">" + kLangs[i] + "</a> ";
  }
  body += "</nav></header><main>";
  // Each article's id is the target of the matching "#" link in the navigation. All but the first
  // start out hidden, and nothing in this markup reveals them, so switching is up to whoever
  // displays the page.
  for (std::size_t i = 0; i < kLangs.size(); ++i) {
    body += std::string("<article data-orvik-document=\"") + it->name + "\" id=\"" + kLangs[i] +
            "\" lang=\"" + kLangs[i] + "\" data-document-title=\"" + it->titles[i] +
            "\" data-document-intro=\"" + kIntros[i] + "\"" + (i == 0 ? "" : " hidden") + "><h1>" +
            it->titles[i] + "</h1>" + kBodies[i] + "</article>";
  }
  body += "</main></body></html>\n";
  HttpResponse res;
  res.contentType = "text/html; charset=utf-8";
  res.body = std::move(body);
  return res;
}

HttpResponse Service::quickStartPage(const HttpRequest&) {
  return html(200, "Quick start",
              "<ol><li>Accept the agreements.</li><li>Sign in or continue as a guest.</li>"
              "<li>Pick a line, or leave it on Smart location.</li><li>Press connect.</li></ol>");
}

HttpResponse Service::invitePage(const HttpRequest& req) {
  if (!crypto::constantTimeEqual(queryValue(req, "app_key"), config_.appKey)) {
    return html(403, "Forbidden", "<p>Unknown application.</p>");
  }
  // Only the exact value "en" selects English; a missing lang or one such as "en-US" gets Chinese.
  const bool en = queryValue(req, "lang") == "en";
  return html(200, en ? "Invite friends" : "邀请好友",
              en ? "<p>Share your invite code from the app; both of you get membership time.</p>"
                 : "<p>在应用中分享邀请码，双方均可获得会员时长。</p>");
}

// Checks run from cheap to costly: timestamp format, time window, signature, then the database. An
// account is looked up only once the signature matches, so "Unknown account" is told only to
// holders of a correctly signed link.
HttpResponse Service::customerServicePage(const HttpRequest& req, std::int64_t nowMs) {
  const std::string uid = queryValue(req, "uid");
  const std::string ts = queryValue(req, "ts");
  const std::string sign = queryValue(req, "sign");
  std::int64_t tsValue = 0;
  // The ApiError is caught here so that a browser gets an HTML page; left alone, it would reach
  // handle() and come out as a JSON envelope.
  try {
    tsValue = parseInteger(ts, "ts");
  } catch (const ApiError&) {
    return html(403, "Link not valid", "<p>The link is incomplete.</p>");
  }
  const std::int64_t nowSec = nowMs / 1000;
  // The window constant is in milliseconds and ts in seconds, hence the division. Both ends are
  // inclusive, and timestamps ahead of the server's clock are tolerated by the same margin as old
  // ones.
  if (uid.empty() || tsValue < nowSec - kSignatureWindowMs / 1000 ||
      tsValue > nowSec + kSignatureWindowMs / 1000) {
    return html(403, "Link expired", "<p>Open customer service from the app again.</p>");
  }
  // Lowercasing lets a signature written in uppercase hex match too.
  std::string given = sign;
  std::transform(given.begin(), given.end(), given.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Signs the ts text as received, not the parsed number, so the client must sign exactly the
  // characters it sends.
  if (!crypto::constantTimeEqual(given, customerServiceSign(uid, ts, config_.apiSecret))) {
    return html(403, "Link not valid", "<p>The link's signature does not match.</p>");
  }
  auto st = db_.query("SELECT 1 FROM users WHERE uid = ?", uid);
  if (!st.next()) return html(403, "Link not valid", "<p>Unknown account.</p>");
  const bool en = queryValue(req, "lang") == "en";
  return html(200, en ? "Customer service" : "在线客服",
              "<p>" + std::string(en ? "Account" : "账号") + " " + htmlEscape(uid) + "</p><p>" +
                  (en ? "An agent of the development service will be with you shortly."
                      : "开发服务的客服稍后为您服务。") +
                  "</p>");
}

// Shows an order and, on POST, applies the button that was pressed. Status 0 is pending, 1 paid
// and 2 canceled; only a pending order can change, and both outcomes are final.
HttpResponse Service::payPage(const std::string& orderId, const HttpRequest& req,
                              std::int64_t nowSec) {
  // The format check spares the database malformed ids and gives the same page as an id that isn't
  // stored.
  if (!validOrderId(orderId)) return html(404, "Order not found", "<p>No such order.</p>");
  auto st = db_.query(
      "SELECT user_id, group_id, name, price, days, status FROM orders WHERE order_id = ?",
      orderId);
  if (!st.next()) return html(404, "Order not found", "<p>No such order.</p>");
  const std::int64_t userId = st.integer(0);
  const int groupId = static_cast<int>(st.integer(1));
  const std::string name = st.text(2);
  const std::string price = st.text(3);
  const std::int64_t days = st.integer(4);
  std::int64_t status = st.integer(5);
  std::string note;
  // The action may come from the query or the form, and the query wins. Any other method only
  // displays the order.
  if (req.method == "POST") {
    std::string action = queryValue(req, "action");
    if (action.empty()) action = formValue(req.body, "action");
    if (action != "confirm" && action != "cancel") {
      return html(400, "Payment", "<p>Unknown action.</p>");
    }
    // Submitting the form again lands here, so a second confirm reports "already paid" and grants
    // no more membership.
    if (status != 0) {
      note = "This order is already " + std::string(status == 1 ? "paid" : "canceled") + ".";
    } else if (action == "confirm") {
      // Marking the order paid and granting the membership share one transaction, because either
      // without the other would leave a paid order with no membership or the reverse. The commit
      // must come after both.
      Db::Transaction tx(db_);
      db_.exec("UPDATE orders SET status = 1, paid_at = ? WHERE order_id = ? AND status = 0",
               nowSec, orderId);
      // Days are converted to minutes, so 30 days pass 43200. An order of 0 days passes 0 minutes
      // with the next flag set to true, matching the seed's rule that 0 means lifetime.
      grantMembership(userId, groupId, days * 1440, days == 0, false, nowSec);
      tx.commit();
      status = 1;
      note = "Payment confirmed: the order is paid.";
      log_.write(LogLevel::Info, "order " + orderId + " paid");
    } else {
      db_.exec("UPDATE orders SET status = 2 WHERE order_id = ? AND status = 0", orderId);
      // The local copy is updated along with the row, because the status text and the choice of
      // buttons below read it rather than the database.
      status = 2;
      note = "The order was canceled.";
    }
  }
  const char* statusText = status == 0 ? "pending" : status == 1 ? "paid" : "canceled";
  std::string body = "<p>Order <code>" + htmlEscape(orderId) + "</code></p><p>" + htmlEscape(name) +
                     " &middot; &yen;" + htmlEscape(price) +
                     "</p><p id=\"status\">Status: " + statusText + "</p>";
  if (!note.empty()) body += "<p id=\"note\">" + htmlEscape(note) + "</p>";
  // The buttons appear only while the order is pending. The form has no action attribute, so it
  // posts back to the page's own address, including its query.
  if (status == 0) {
    body +=
        "<form method=\"post\"><button name=\"action\" value=\"confirm\">Confirm payment</button> "
        "<button name=\"action\" value=\"cancel\">Cancel order</button></form>";
  }
  return html(200, "Development payment", body);
}

}  // namespace velmora::devservice
