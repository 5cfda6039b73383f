// SPDX-License-Identifier: Apache-2.0
// A thin RAII layer over SQLite for the token store: one connection, prepared statements with
// bound values, and transactions that roll back unless committed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zq5::vtoken {

class sqlite_db {
 public:
  sqlite_db() = default;
  ~sqlite_db();
  sqlite_db(sqlite_db&& other) noexcept
      : db_(other.db_), statements_(std::move(other.statements_)) {
    other.db_ = nullptr;
  }
  sqlite_db& operator=(sqlite_db&& other) noexcept;
  sqlite_db(const sqlite_db&) = delete;
  sqlite_db& operator=(const sqlite_db&) = delete;

  // Opens (create: or creates) the database at path; ":memory:" gives a private in-memory one.
  // On failure *error says why.
  bool open(const std::string& path, bool create, std::string* error);
  void close();
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs statements without results (schema, pragmas). False with *error set on failure.
  bool exec(const char* sql, std::string* error = nullptr);
  std::string last_error() const;

 private:
  friend class sqlite_statement;
  // Each statement text is prepared once per connection and kept: parsing the SQL again for
  // every query cost more than running it. A text already in use is prepared afresh.
  struct kept_statement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  void finalize_kept();

  sqlite3* db_ = nullptr;
  // Statements run through a const connection; the kept ones are not its state.
  mutable std::map<std::string, kept_statement, std::less<>> statements_;
};

// One prepared statement. Binding is by position, from 1; a failed prepare or bind leaves the
// statement failed, so that step() reports the failure instead of running something else.
class sqlite_statement {
 public:
  sqlite_statement(const sqlite_db& db, const char* sql);
  ~sqlite_statement();
  sqlite_statement(const sqlite_statement&) = delete;
  sqlite_statement& operator=(const sqlite_statement&) = delete;

  sqlite_statement& bind(int index, std::int64_t value);
  sqlite_statement& bind(int index, std::span<const std::uint8_t> blob);
  sqlite_statement& bind_text(int index, std::string_view text);

  // Steps once: true with a row ready, false at the end or on failure (see failed()).
  bool next_row();
  // Runs to completion; true when the statement succeeded.
  bool run();
  bool failed() const { return failed_; }

  std::int64_t integer(int column) const;
  std::vector<std::uint8_t> blob(int column) const;
  std::string text(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite_db::kept_statement* kept_ = nullptr;  // set when stmt_ is the connection's kept one
  bool failed_ = false;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() succeeded.
class sqlite_transaction {
 public:
  explicit sqlite_transaction(sqlite_db& db);
  ~sqlite_transaction();
  sqlite_transaction(const sqlite_transaction&) = delete;
  sqlite_transaction& operator=(const sqlite_transaction&) = delete;

  bool active() const { return active_; }
  bool commit();

 private:
  sqlite_db& db_;
  bool active_ = false;
};

}  // namespace zq5::vtoken
