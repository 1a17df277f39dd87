/*
 * Stores user feedback, answers it with a configured automatic reply, and serves the
 * customer-service page behind a signed link. No timer sends the replies: feedback_list writes
 * those that have fallen due just before it reads the list. The page has no session; it relies on
 * the uid, timestamp and signature in its URL, which it checks in turn before looking up the
 * account.
 */
#include "handlers/support.h"

#include <algorithm>
#include <cctype>

#include "admin.h"
#include "crypto.h"
#include "messages.h"

namespace velmora::devservice {

SupportHandlers::SupportHandlers(const HandlerEnv& env)
    : seed_(env.seed), db_(env.db), log_(env.log), apiSecret_(env.config.apiSecret) {}

void SupportHandlers::registerRoutes(RouteTable& r) {
  using S = SupportHandlers;
  admin::faultyApi(r, db_, "/api/feedback_list", Methods::Get, Auth::Required, this,
                   &S::feedback_list);
  admin::faultyApi(r, db_, "/api/feedback_commit", Methods::Post, Auth::Required, this,
                   &S::feedback_commit);
  r.page("/api/redirect/customer-service", [this](const WebCtx& w) -> std::optional<HttpResponse> {
    return customerServicePage(w.req, w.nowMs);
  });
}

Json SupportHandlers::feedback_commit(ApiCtx& c) {
  const std::int64_t type = bodyInt(c, "type");
  if (type < 1 || type > 4) throw ApiError{err::kBadRequest, 400, "\"type\" must be 1 to 4"};
  const std::string content = trim(bodyText(c, "content"));
  // The text is trimmed first, so a message of blanks counts as empty. Its limit is in characters,
  // while the one for img_url is in bytes.
  const std::size_t length = utf8Length(content);
  if (length == 0 || length > 2000) {
    throw ApiError{err::kBadRequest, 400, "\"content\" must be 1 to 2000 characters"};
  }
  const std::string img = bodyOptText(c, "img_url").value_or("");
  if (img.size() > 2048) throw ApiError{err::kBadRequest, 400, "\"img_url\" is too long"};
  db_.exec(
      "INSERT INTO feedback (user_id, type, content, img_url, created_at) VALUES (?, ?, ?, ?, ?)",
      c.user().userId, type, content, img, c.nowSec);
  log_.write(LogLevel::Info,
             "feedback " + std::to_string(db_.lastInsertId()) + " from account " + c.user().uid);
  c.message = "thanks for the feedback";
  return nullptr;
}

Json SupportHandlers::feedback_list(ApiCtx& c) {
  if (!seed_.autoReplyText.empty()) {
    // replied_at is computed from the creation time, not from the moment of reading. With a delay
    // of 60, feedback created at 1000 gets no reply at 1059; listed first at 5000, it shows a
    // reply dated 1060. Rows that already have a reply are left alone.
    db_.exec(
        "UPDATE feedback SET reply = ?, replied_at = created_at + ? WHERE user_id = ? AND "
        "reply IS NULL AND created_at + ? <= ?",
        seed_.autoReplyText, seed_.autoReplyDelaySeconds, c.user().userId,
        seed_.autoReplyDelaySeconds, c.nowSec);
  }
  Json list = Json::array();
  auto st = db_.query(
      "SELECT id, type, content, COALESCE(reply, ''), created_at, replied_at FROM feedback "
      "WHERE user_id = ? ORDER BY id DESC LIMIT 200",
      c.user().userId);
  while (st.next()) {
    // The reply is put through say with the request's language on each read; the stored text stays
    // as it was written.
    Json item{{"id", st.integer(0)},
              {"type", st.integer(1)},
              {"content", st.text(2)},
              {"reply", say(requestLang(c.req), st.text(3))},
              {"created_at", st.integer(4)}};
    item["replied_at"] = st.isNull(5) ? Json(nullptr) : Json(st.integer(5));
    list.push_back(std::move(item));
  }
  return list;
}

HttpResponse SupportHandlers::customerServicePage(const HttpRequest& req, std::int64_t nowMs) {
  const std::string uid = queryValue(req, "uid");
  const std::string ts = queryValue(req, "ts");
  const std::string sign = queryValue(req, "sign");
  std::int64_t tsValue = 0;
  // parseInteger reports bad input as an ApiError. It is caught here because a browser should get
  // a page, not an API reply.
  try {
    tsValue = parseInteger(ts, "ts");
  } catch (const ApiError&) {
    return htmlPage(403, "Link not valid", "<p>The link is incomplete.</p>");
  }
  const std::int64_t nowSec = nowMs / 1000;
  // The timestamp may lie on either side of the server's clock, which allows for a device running
  // ahead. A window of 300000 ms would accept 300 seconds each way, both ends included.
  if (uid.empty() || tsValue < nowSec - kSignatureWindowMs / 1000 ||
      tsValue > nowSec + kSignatureWindowMs / 1000) {
    return htmlPage(403, "Link expired", "<p>Open customer service from the app again.</p>");
  }
  // Letter case is folded so that a signature sent in capitals still matches.
  std::string given = sign;
  std::transform(given.begin(), given.end(), given.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The signature is computed over ts as received, not over the parsed number, because a different
  // spelling of the same number would give different input.
  if (!crypto::constantTimeEqual(given, customerServiceSign(uid, ts, apiSecret_))) {
    return htmlPage(403, "Link not valid", "<p>The link's signature does not match.</p>");
  }
  auto st = db_.query("SELECT 1 FROM users WHERE uid = ?", uid);
  if (!st.next()) return htmlPage(403, "Link not valid", "<p>Unknown account.</p>");
  // lang is not an input of the signature, so the language can change without a new link.
  const bool en = queryValue(req, "lang") == "en";
  return htmlPage(200, en ? "Customer service" : "在线客服",
                  "<p>" + std::string(en ? "Account" : "账号") + " " + htmlEscape(uid) + "</p><p>" +
                      (en ? "An agent of the development service will be with you shortly."
                          : "开发服务的客服稍后为您服务。") +
                      "</p>");
}

}  // namespace velmora::devservice
