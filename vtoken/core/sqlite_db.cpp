// SPDX-License-Identifier: Apache-2.0
#include "core/sqlite_db.h"

#include <sqlite3.h>

#include <limits>
#include <string_view>

namespace zq5::vtoken {

// Wraps a SQLite connection, its prepared statements and its transactions so that each is released
// by its destructor. A statement remembers its first failure, and later binds and steps then do
// nothing, which lets callers chain binds and check only the result of run(). A transaction keeps
// a reference to its connection, so the connection must outlive it.
sqlite_db::~sqlite_db() {
  close();
}

sqlite_db& sqlite_db::operator=(sqlite_db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    statements_ = std::move(other.statements_);
    other.db_ = nullptr;
  }
  return *this;
}

bool sqlite_db::open(const std::string& path, bool create, std::string* error) {
  close();
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 usually hands back a handle even when it fails, so the message is read from
    // it before close() releases it; without a handle only the generic text for the code is left.
    if (error != nullptr)
      *error = db_ != nullptr ? sqlite3_errmsg(db_) : std::string(sqlite3_errstr(rc));
    close();
    return false;
  }
  // A busy database is an error at once: the lock file already keeps other token processes out.
  sqlite3_busy_timeout(db_, 0);
  return true;
}

void sqlite_db::finalize_kept() {
  for (auto& [sql, kept] : statements_) sqlite3_finalize(kept.stmt);
  statements_.clear();
}

void sqlite_db::close() {
  finalize_kept();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool sqlite_db::exec(const char* sql, std::string* error) {
  if (db_ == nullptr) {
    if (error != nullptr) *error = "database not open";
    return false;
  }
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK && error != nullptr)
    *error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return rc == SQLITE_OK;
}

std::string sqlite_db::last_error() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "database not open";
}

sqlite_statement::sqlite_statement(const sqlite_db& db, const char* sql) {
  if (db.handle() == nullptr) {
    failed_ = true;
    return;
  }
  const auto found = db.statements_.find(std::string_view(sql));
  if (found != db.statements_.end() && !found->second.in_use) {
    stmt_ = found->second.stmt;
    kept_ = &found->second;
    kept_->in_use = true;
    return;
  }
  const bool keep = found == db.statements_.end();
  if (sqlite3_prepare_v3(db.handle(), sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_,
                         nullptr) != SQLITE_OK ||
      stmt_ == nullptr) {
    failed_ = true;
    return;
  }
  if (keep) {
    kept_ = &db.statements_[sql];
    kept_->stmt = stmt_;
    kept_->in_use = true;
  }
}

sqlite_statement::~sqlite_statement() {
  if (kept_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Ready for the next use, holding no read or write lock and none of this use's values.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  kept_->in_use = false;
}

sqlite_statement& sqlite_statement::bind(int index, std::int64_t value) {
  if (!failed_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) failed_ = true;
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's buffer may go away before
// the statement is stepped.
sqlite_statement& sqlite_statement::bind(int index, std::span<const std::uint8_t> blob) {
  if (failed_) return *this;
  if (blob.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    failed_ = true;
    return *this;
  }
  // A zero-length blob must still be a blob, not NULL: bind a zeroblob for it.
  const int rc = blob.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                              : sqlite3_bind_blob(stmt_, index, blob.data(),
                                                  static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) failed_ = true;
  return *this;
}

// SQLite never treats a blob and a text value as equal, so names stored this way must also be
// looked up this way.
sqlite_statement& sqlite_statement::bind_text(int index, std::string_view text) {
  return bind(index, std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool sqlite_statement::next_row() {
  if (failed_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) failed_ = true;
  return false;
}

bool sqlite_statement::run() {
  while (next_row()) {
  }
  return !failed_;
}

std::int64_t sqlite_statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

// The bytes are copied out because SQLite's pointer is valid only until the statement is next
// stepped or finalized.
std::vector<std::uint8_t> sqlite_statement::blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  return {p, p + size};
}

std::string sqlite_statement::text(int column) const {
  const std::vector<std::uint8_t> bytes = blob(column);
  return {bytes.begin(), bytes.end()};
}

sqlite_transaction::sqlite_transaction(sqlite_db& db) : db_(db) {
  active_ = db_.exec("BEGIN IMMEDIATE");
}

sqlite_transaction::~sqlite_transaction() {
  if (active_) db_.exec("ROLLBACK");
}

bool sqlite_transaction::commit() {
  if (!active_) return false;
  if (!db_.exec("COMMIT")) return false;  // still active: the destructor rolls back
  active_ = false;
  return true;
}

}  // namespace zq5::vtoken
