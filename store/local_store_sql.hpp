// A thin layer over one SQLite connection for the store's own operations:
// batches, prepared statements with bound parameters and typed column reads,
// every failure already turned into the store's "Local storage error: {}".
// Only code that holds the store's lock (LocalStore::with_connection) sees
// these types; none of them is safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace cv::store {

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Bind failures are kept and answered by the next step() or run().
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Statement& bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done, ignoring any rows.
  [[nodiscard]] Result<void> run();
  // Makes the statement ready to run again with new bindings.
  void reset();

  // Typed reads of the current row. A column that is missing or holds
  // another SQLite type fails with the storage error, naming the column.
  int column_count() const;
  bool is_null(int column) const;
  Result<std::int64_t> int64(int column) const;
  Result<std::optional<std::int64_t>> optional_int64(int column) const;
  Result<bool> boolean(int column) const;  // an integer; non-zero is true
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  AppError column_error(int column, std::string_view expected) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_status_ = 0;  // SQLITE_OK
};

// A borrowed connection handle; the store owns and closes the connection.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}

  // Runs every statement of `sql` in order, accepting statements that answer
  // rows and skipping empty ones; the first failing statement stops it.
  [[nodiscard]] Result<void> exec(std::string_view sql);
  // Prepares exactly one statement.
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Whether a transaction is open (BEGIN without COMMIT or ROLLBACK yet).
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_;
};

// The storage error for the connection's latest failure.
AppError last_storage_error(sqlite3* db);

}  // namespace cv::store
