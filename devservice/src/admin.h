#pragma once

// The admin subcommand's operations, run straight against the database file.

#include <cstdint>
#include <string>
#include <vector>

#include "db.h"
#include "protocol.h"
#include "seed.h"

namespace velmora::devservice::admin {

// Return a human-readable error or "".
std::string replyFeedback(Db& db, std::int64_t feedbackId, const std::string& reply,
                          std::int64_t nowSec);
// duration: "<n>d", "<n>m" (days/minutes from now), "forever", "expired" or "none".
std::string setMembership(Db& db, const Seed& seed, const std::string& account, int groupId,
                          const std::string& duration, std::int64_t nowSec);
std::vector<Json> listFeedback(Db& db);
// A ready e-mail account for development and tests; gives the uid or throws ApiError.
std::string createAccount(Db& db, const std::string& email, const std::string& password,
                          int iterations, std::int64_t nowSec);

}  // namespace velmora::devservice::admin
