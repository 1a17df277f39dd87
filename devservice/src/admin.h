#pragma once

// The admin subcommand's operations, run straight against the database file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "protocol.h"
#include "routes.h"
#include "seed.h"

namespace velmora::devservice::admin {

// Return a human-readable error or "".
std::string replyFeedback(Db& db, std::int64_t feedbackId, const std::string& reply,
                          std::int64_t nowSec);
// duration: "<n>d", "<n>m" (days/minutes from now), "forever", "expired" or "none".
std::string setMembership(Db& db, const Seed& seed, const std::string& account, int groupId,
                          const std::string& duration, std::int64_t nowSec);
std::vector<Json> listFeedback(Db& db);
// Every device row with its account's uid and the last report it sent (null before any).
std::vector<Json> listDevices(Db& db);
// A ready e-mail account for development and tests; gives the uid or throws ApiError.
std::string createAccount(Db& db, const std::string& email, const std::string& password,
                          int iterations, std::int64_t nowSec);

// Test faults: what the next answers of one path do. Kept in a table of their own, outside the
// service's schema, since only tests and manual checks write it.
enum class FaultKind { fail, lose, hang };
struct Fault {
  FaultKind kind = FaultKind::fail;
  int seconds = 0;  // hang only
};
void createFaultTable(Db& db);
// The next `count` answers of `path` (a signed /api/ path): "fail" answers HTTP 500 without
// running the handler; "lose" runs it (the write happens) and then answers HTTP 500, as when an
// answer is lost; "hang" waits `seconds` (1 to 120) before answering, holding up the whole
// service meanwhile. Returns a problem or "".
std::string setFault(Db& db, const std::string& path, const std::string& kind, int count,
                     int seconds);
void clearFaults(Db& db);
// Takes the oldest pending fault of path, if any.
std::optional<Fault> takeFault(Db& db, const std::string& path);
// A handler to which the faults of its path apply.
ApiHandler withFaults(Db& db, std::string path, ApiHandler handler);
template <class Set>
void faultyApi(RouteTable& routes, Db& db, const std::string& path, Methods methods, Auth auth,
               Set* set, Json (Set::*fn)(ApiCtx&)) {
  routes.api(path, methods, auth,
             withFaults(db, path, [set, fn](ApiCtx& c) { return (set->*fn)(c); }));
}

// As if a new day had begun for the account: today's check-in moves to yesterday (or goes when
// yesterday has one) and a benefit claimed today can be claimed again. Returns a problem or "".
std::string startNewDay(Db& db, const std::string& account, std::int64_t nowSec);
// Gives the account `count` (1 to 1000) won draws, one per cycle before the account existed, so
// that its reward records run over several pages. Returns a problem or "".
std::string addLotteryWins(Db& db, const Seed& seed, const std::string& account, int count);

// The extras' commands: fault <path> <fail|lose|hang> [count] [seconds], clear-faults,
// new-day <e-mail|uid>, add-lottery-wins <e-mail|uid> <count>. None when args name none of
// them; otherwise the problem or "".
std::optional<std::string> runExtrasCommand(Db& db, const Seed& seed,
                                            const std::vector<std::string>& args,
                                            std::int64_t nowSec);

}  // namespace velmora::devservice::admin
