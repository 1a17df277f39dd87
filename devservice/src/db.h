/*
 * Declares the thin C++ layer over SQLite through which the service reads and writes its data. Db
 * owns the connection; query prepares a statement and binds its arguments in order, and the
 * returned Stmt is stepped with next() and read column by column, while exec does the whole run at
 * once. A Transaction rolls back on leaving its scope unless commit() was reached. Statements and
 * transactions borrow the connection and must be gone before their Db.
 */
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::devservice {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One prepared statement. Values are always bound, never spliced into the SQL text.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;

  void bind(int index, std::int64_t v);
  // Without this overload a plain int would be ambiguous between the 64-bit, bool and double
  // versions.
  void bind(int index, int v) { bind(index, static_cast<std::int64_t>(v)); }
  void bind(int index, bool v) { bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  void bind(int index, double v);
  void bind(int index, std::string_view v);
  void bind(int index, const std::string& v) { bind(index, std::string_view(v)); }
  // Without this overload a string literal would pick the bool version, since pointer to bool is a
  // built-in conversion, and would be stored as 1.
  void bind(int index, const char* v) { bind(index, std::string_view(v)); }
  void bind(int index, std::nullptr_t);
  // An empty optional is stored as SQL NULL.
  template <class T>
  void bind(int index, const std::optional<T>& v) {
    if (v) {
      bind(index, *v);
    } else {
      bind(index, nullptr);
    }
  }

  // Steps once; true while a row is available.
  bool next();
  // Steps to the end and drops any rows; a failing step throws DbError.
  void run() {
    while (next()) {
    }
  }

  bool isNull(int col) const;
  std::int64_t integer(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::string> optText(int col) const;
  std::optional<std::int64_t> optInteger(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // Set once stepping has finished or failed; next() then returns false without touching SQLite.
  bool done_ = false;
};

class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // For fixed schema text only.
  void execScript(const char* sql);

  template <class... A>
  Stmt query(std::string_view sql, const A&... args) {
    Stmt st(db_, sql);
    // The comma fold binds from left to right, so the first argument goes to the first "?".
    // Nothing runs until the caller steps the statement.
    int i = 1;
    (st.bind(i++, args), ...);
    return st;
  }
  template <class... A>
  void exec(std::string_view sql, const A&... args) {
    query(sql, args...).run();
  }
  // Read this right after the INSERT, because the next one on the connection replaces it.
  std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }

  class Transaction {
   public:
    explicit Transaction(Db& db);
    ~Transaction();
    void commit();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

   private:
    Db& db_;
    bool done_ = false;
  };

 private:
  void enableWal();
  sqlite3* db_ = nullptr;
};

}  // namespace velmora::devservice
