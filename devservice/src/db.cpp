/*
 * Implements the SQLite wrapper: Stmt prepares, binds, steps and reads one statement, and Db opens
 * and configures the connection, runs fixed scripts and holds transactions. SQLite error codes
 * from preparing, binding, stepping and scripts become DbError with the connection's message.
 * Parameters count from 1 and columns from 0, as in SQLite, and columns may be read only after
 * next() has returned true.
 */
#include "db.h"

#include <chrono>
#include <thread>

namespace velmora::devservice {

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    throw DbError(std::string("prepare failed: ") + sqlite3_errmsg(db));
  }
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The source gives up its pointer, so that the statement is finalized once only.
Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_), done_(other.done_) {
  other.stmt_ = nullptr;
}

namespace {
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw DbError(std::string("bind failed: ") + sqlite3_errmsg(db));
}
}  // namespace

void Stmt::bind(int index, std::int64_t v) { check(db_, sqlite3_bind_int64(stmt_, index, v)); }
void Stmt::bind(int index, double v) { check(db_, sqlite3_bind_double(stmt_, index, v)); }
void Stmt::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound and die before
  // the statement is stepped.
  check(db_,
        sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
}
void Stmt::bind(int index, std::nullptr_t) { check(db_, sqlite3_bind_null(stmt_, index)); }

bool Stmt::next() {
  // Stepping a finished statement again would make SQLite restart it, and an INSERT would then run
  // twice.
  if (done_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(std::string("step failed: ") + sqlite3_errmsg(db_));
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::text(int col) const {
  // The text is fetched before its length because this call may convert the value, and the byte
  // count must be that of the converted text. NULL reads as an empty string; optText tells the two
  // apart.
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::optional<std::string> Stmt::optText(int col) const {
  if (isNull(col)) return std::nullopt;
  return text(col);
}
std::optional<std::int64_t> Stmt::optInteger(int col) const {
  if (isNull(col)) return std::nullopt;
  return integer(col);
}

Db::Db(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    // A failed open usually still leaves a handle to release, and the destructor does not run when
    // the constructor throws.
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("cannot open database " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 5000);
  // SQLite keeps this setting per connection, so each open has to switch it on.
  execScript("PRAGMA foreign_keys = ON;");
  // An in-memory database cannot use WAL.
  if (path != ":memory:") enableWal();
}

void Db::enableWal() {
  // Two processes opening a new database at once (the service and its admin command) both ask
  // for WAL; SQLite answers the loser of that lock race at once instead of waiting, since
  // waiting could deadlock. It is free to try again once the winner is done.
  constexpr int kAttempts = 200;
  for (int attempt = 1;; ++attempt) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL;", nullptr, nullptr, &msg);
    std::string text = msg != nullptr ? msg : "unknown error";
    sqlite3_free(msg);
    if (rc == SQLITE_OK) return;
    // Only a busy database is worth another try. With 200 attempts and 25 ms between them, the
    // pauses add up to about 5 seconds before giving up.
    if (rc != SQLITE_BUSY || attempt == kAttempts) throw DbError("sql failed: " + text);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Db::~Db() {
  if (db_ != nullptr) sqlite3_close(db_);
}

void Db::execScript(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : "unknown error";
    sqlite3_free(msg);
    throw DbError("sql failed: " + text);
  }
}

// IMMEDIATE takes the write lock at the start, so a wait for another writer happens here and not
// halfway through. Transactions do not nest: a second BEGIN on the connection fails.
Db::Transaction::Transaction(Db& db) : db_(db) { db_.execScript("BEGIN IMMEDIATE"); }

Db::Transaction::~Transaction() {
  if (!done_) {
    try {
      db_.execScript("ROLLBACK");
    } catch (...) {
    }
  }
}

void Db::Transaction::commit() {
  db_.execScript("COMMIT");
  // Set only once COMMIT has succeeded; if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace velmora::devservice
