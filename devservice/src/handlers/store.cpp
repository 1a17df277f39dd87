/*
 * Serves the plan catalogue from the seed and takes an order from creation to payment. pay_client
 * stores a pending order and returns a URL under /dev/pay/, where payPage shows it and handles the
 * form's buttons. Confirming marks the order paid and grants the membership in one transaction;
 * the client follows progress through order_query and order_list. The order's status in the
 * database drives all of this: 0 is pending, 1 paid and 2 canceled, and the page's updates only
 * move an order out of 0.
 */
#include "handlers/store.h"

#include <algorithm>
#include <cctype>

#include "crypto.h"
#include "membership.h"

namespace velmora::devservice {
namespace {

// application/x-www-form-urlencoded value of `key`, plain characters only (enough for the
// dev payment page's buttons and its hex token).
std::string formValue(const std::string& body, const std::string& key) {
  // Walks the pairs between ampersands. For "token=ab&action=confirm" and the key "action", the
  // first pair fails, pos moves to 9 and the second pair yields "confirm". The loop allows pos to
  // equal the size because a trailing ampersand leads there, and substr accepts that position.
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const std::size_t amp = body.find('&', pos);
    const std::string pair =
        body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const std::size_t eq = pair.find('=');
    // The first match wins and a pair without "=" is skipped. A missing key and an empty value
    // both come back as an empty string.
    if (eq != std::string::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

// Accepts "DEV" followed by 5 to 37 digits, which covers the numbers pay_client makes. The length
// test has to come first, since it keeps begin() + 3 within the text. The unsigned char parameter
// keeps isdigit within its allowed range.
bool validOrderId(std::string_view id) {
  return id.size() >= 8 && id.size() <= 40 && id.substr(0, 3) == "DEV" &&
         std::all_of(id.begin() + 3, id.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

StoreHandlers::StoreHandlers(const HandlerEnv& env)
    : seed_(env.seed), db_(env.db), log_(env.log), publicOrigin_(env.config.publicOrigin) {}

void StoreHandlers::registerRoutes(RouteTable& r) {
  using S = StoreHandlers;
  // The catalogue can be read without signing in; creating and reading orders needs an account.
  r.api("/api/vip_types", Methods::Get, Auth::Optional, this, &S::vip_types);
  r.api("/api/product_config", Methods::Get, Auth::Optional, this, &S::product_config);
  r.api("/api/pay_channels", Methods::Get, Auth::Optional, this, &S::pay_channels);
  r.api("/api/pay_client", Methods::Get, Auth::Required, this, &S::pay_client);
  r.api("/api/order_query", Methods::Post, Auth::Required, this, &S::order_query);
  r.api("/api/order_list", Methods::Get, Auth::Required, this, &S::order_list);
  // The part of the path after the prefix is taken as the order number. The prefix must stay the
  // same as the one pay_client puts into pay_url.
  r.pagesUnder("/dev/pay/", [this](const WebCtx& w) -> std::optional<HttpResponse> {
    return payPage(std::string(w.rest), w.req, w.nowSec);
  });
}

Json StoreHandlers::vip_types(ApiCtx&) {
  Json groups = Json::array();
  for (const auto& g : seed_.groups) {
    Json packages = Json::array();
    for (const auto& p : g.packages) {
      Json pkg{{"id", p.id}, {"name", p.name}, {"price", p.price}, {"desc", p.desc}};
      // Optional texts are left out of the package when the seed has none, so a client must treat
      // these keys as possibly absent.
      if (!p.badge.empty()) pkg["badge_text"] = p.badge;
      if (!p.breakPrice.empty()) pkg["break_price"] = p.breakPrice;
      if (!p.avgPrice.empty()) pkg["avg_price"] = p.avgPrice;
      pkg["days"] = p.days;
      packages.push_back(std::move(pkg));
    }
    groups.push_back(Json{{"group_id", g.groupId},
                          {"name", g.name},
                          {"badge_text", g.badge},
                          {"level", g.level},
                          {"packages", std::move(packages)}});
  }
  Json productConfig = seed_.productConfig;
  return Json{{"groups", std::move(groups)},
              {"product_config", std::move(productConfig)},
              {"payment_notice", seed_.paymentNotice}};
}

Json StoreHandlers::product_config(ApiCtx&) {
  // Works on a copy, since the seed is shared and const. A payment_notice already inside the
  // product configuration takes precedence over the seed's general one.
  Json config = seed_.productConfig;
  if (!config.contains("payment_notice")) config["payment_notice"] = seed_.paymentNotice;
  return config;
}

// Lists every configured channel, including types that pay_client does not accept.
Json StoreHandlers::pay_channels(ApiCtx&) {
  Json list = Json::array();
  for (const auto& ch : seed_.channels) {
    list.push_back(Json{{"id", ch.id}, {"type", ch.type}, {"name", ch.name}});
  }
  return list;
}

// Creates a pending order. Nothing is granted here; that waits until payPage confirms the payment.
Json StoreHandlers::pay_client(ApiCtx& c) {
  if (c.user().isGuest) {
    throw ApiError{err::kGuestNotAllowed, 200, "link your account before purchasing"};
  }
  const std::int64_t packageId = parseInteger(queryText(c, "vip_id"), "vip_id");
  const std::string channelId = trim(queryText(c, "pay_channel_target_id"));
  const SeedGroup* group = nullptr;
  // The lookup also reports the group that holds the package through its second argument. group is
  // dereferenced below, so it must be set whenever a package is returned.
  const SeedPackage* pkg = seed_.package(packageId, &group);
  if (pkg == nullptr) throw ApiError{err::kNotFound, 200, "this plan is not on sale"};
  const auto ch = std::find_if(seed_.channels.begin(), seed_.channels.end(),
                               [&](const SeedChannel& s) { return s.id == channelId; });
  // Orders can be placed only through channels of type 1 or 2; others get the same answer as an
  // unknown channel.
  if (ch == seed_.channels.end() || (ch->type != 1 && ch->type != 2)) {
    throw ApiError{err::kNotFound, 200, "this payment channel is not available"};
  }
  // At nowSec 1700000000 a candidate is "DEV1700000000" plus six random digits, 19 characters in
  // all. A number already in use is drawn again, up to five times, and orderId stays empty if all
  // five collide.
  std::string orderId;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string candidate = "DEV" + std::to_string(c.nowSec) + crypto::randomDigits(6);
    auto st = db_.query("SELECT 1 FROM orders WHERE order_id = ?", candidate);
    if (!st.next()) {
      orderId = candidate;
      break;
    }
  }
  if (orderId.empty()) throw ApiError{err::kInternal, 500, "could not allocate an order number"};
  // The plan's name, price and days are copied into the order, so a later change of the seed does
  // not alter what was bought.
  db_.exec(
      "INSERT INTO orders (order_id, user_id, package_id, group_id, name, price, days, "
      "channel_id, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
      orderId, c.user().userId, pkg->id, group->groupId, pkg->name, pkg->price, pkg->days,
      channelId, c.nowSec);
  log_.write(LogLevel::Info, "order " + orderId + " created for account " + c.user().uid);
  return Json{{"order_id", orderId}, {"pay_url", publicOrigin_ + "/dev/pay/" + orderId}};
}

Json StoreHandlers::order_query(ApiCtx& c) {
  std::string oid;
  // The order number may arrive as text or as a number; if neither is present, oid stays empty and
  // is refused below.
  if (auto text = bodyOptText(c, "oid")) {
    oid = trim(*text);
  } else if (auto num = bodyOptInt(c, "oid")) {
    oid = std::to_string(*num);
  }
  if (oid.empty()) throw ApiError{err::kBadRequest, 400, "missing \"oid\""};
  // Filtering by user makes another account's order look the same as one that does not exist.
  auto st = db_.query(
      "SELECT order_id, status, name, price, created_at, paid_at FROM orders WHERE order_id = ? "
      "AND user_id = ?",
      oid, c.user().userId);
  if (!st.next()) throw ApiError{err::kNotFound, 200, "no such order"};
  // status and pay_status carry the same value. paid_at is added only once the order has a payment
  // time.
  Json out{{"order_id", st.text(0)}, {"status", st.integer(1)}, {"pay_status", st.integer(1)},
           {"name", st.text(2)},     {"pay_price", st.text(3)}, {"created_at", st.integer(4)}};
  if (auto paid = st.optInteger(5)) out["paid_at"] = *paid;
  return out;
}

Json StoreHandlers::order_list(ApiCtx& c) {
  Json list = Json::array();
  auto st = db_.query(
      "SELECT order_id, name, price, status, created_at FROM orders WHERE user_id = ? ORDER BY "
      "id DESC LIMIT 200",
      c.user().userId);
  while (st.next()) {
    list.push_back(Json{{"order_id", st.text(0)},
                        {"name", st.text(1)},
                        {"pay_price", st.text(2)},
                        {"pay_status", st.integer(3)},
                        {"created_at", st.integer(4)}});
  }
  return list;
}

// Reloading the page for a pending order gets the same token until a POST uses it up. The returned
// reference stays valid while other orders are added, because std::map does not move its elements,
// but not after payPage erases this entry.
const std::string& StoreHandlers::formToken(const std::string& orderId) {
  auto it = formTokens_.find(orderId);
  if (it == formTokens_.end()) it = formTokens_.emplace(orderId, crypto::randomHex(16)).first;
  return it->second;
}

// Handles both showing the page and its buttons. A POST updates the local status and note as well
// as the database, so the page built at the end shows the new state without reading the order
// again.
HttpResponse StoreHandlers::payPage(const std::string& orderId, const HttpRequest& req,
                                    std::int64_t nowSec) {
  if (!validOrderId(orderId)) return htmlPage(404, "Order not found", "<p>No such order.</p>");
  auto st = db_.query(
      "SELECT user_id, group_id, name, price, days, status FROM orders WHERE order_id = ?",
      orderId);
  if (!st.next()) return htmlPage(404, "Order not found", "<p>No such order.</p>");
  const std::int64_t userId = st.integer(0);
  const int groupId = static_cast<int>(st.integer(1));
  const std::string name = st.text(2);
  const std::string price = st.text(3);
  const std::int64_t days = st.integer(4);
  std::int64_t status = st.integer(5);
  std::string note;
  if (req.method == "POST") {
    const std::string action = formValue(req.body, "action");
    if (action != "confirm" && action != "cancel") {
      return htmlPage(400, "Payment", "<p>Unknown action.</p>");
    }
    // The token matters only while the order is pending. For a settled order the request changes
    // nothing and just gets a note, so resending an old form shows the state instead of a 403.
    const auto token = formTokens_.find(orderId);
    if (status == 0 && (token == formTokens_.end() ||
                        !crypto::constantTimeEqual(formValue(req.body, "token"), token->second))) {
      log_.write(LogLevel::Info, "order " + orderId + ": a request without the page's token");
      return htmlPage(403, "Payment",
                      "<p>This request did not come from the payment page. Open the page again "
                      "and use its buttons.</p>");
    }
    // A token serves one accepted request. If the order is settled, no form is drawn and no new
    // token is made.
    formTokens_.erase(orderId);
    if (status != 0) {
      note = "This order is already " + std::string(status == 1 ? "paid" : "canceled") + ".";
    } else if (action == "confirm") {
      // The payment and the membership are committed together, so an order is not left paid
      // without its grant.
      Db::Transaction tx(db_);
      db_.exec("UPDATE orders SET status = 1, paid_at = ? WHERE order_id = ? AND status = 0",
               nowSec, orderId);
      // Days become minutes: 30 days pass 43200. A plan of 0 days passes 0 minutes and sets the
      // flag that follows.
      grantMembership(db_, userId, groupId, days * 1440, days == 0, false, nowSec);
      tx.commit();
      status = 1;
      note = "Payment confirmed: the order is paid.";
      log_.write(LogLevel::Info, "order " + orderId + " paid");
    } else {
      db_.exec("UPDATE orders SET status = 2 WHERE order_id = ? AND status = 0", orderId);
      status = 2;
      note = "The order was canceled.";
    }
  }
  const char* statusText = status == 0 ? "pending" : status == 1 ? "paid" : "canceled";
  std::string body = "<p>Order <code>" + htmlEscape(orderId) + "</code></p><p>" + htmlEscape(name) +
                     " &middot; &yen;" + htmlEscape(price) +
                     "</p><p id=\"status\">Status: " + statusText + "</p>";
  if (!note.empty()) body += "<p id=\"note\">" + htmlEscape(note) + "</p>";
  // formToken is called only for pending orders, which keeps tokens from being created for settled
  // ones.
  if (status == 0) {
    body += "<form method=\"post\"><input type=\"hidden\" name=\"token\" value=\"" +
            formToken(orderId) +
            "\"><button name=\"action\" value=\"confirm\">Confirm payment</button> "
            "<button name=\"action\" value=\"cancel\">Cancel order</button></form>";
  }
  return htmlPage(200, "Development payment", body);
}

}  // namespace velmora::devservice
