// Statements and batches on the store's SQLite connection.
#include "store/local_store_sql.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

#include "store/store_errors.hpp"

namespace cv::store {
namespace {

// The words carry their article because column_error puts them straight into its sentence.
// SQLITE_NULL has no case of its own and reaches "null" through the default.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "null";
  }
}

}  // namespace

// sqlite3_errmsg answers for the latest call on the connection, so this must run before anything
// else uses db.
AppError last_storage_error(sqlite3* db) {
  return storage_error(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Leaving null behind keeps one owner per handle: the moved-from destructor then finalizes null,
// which SQLite treats as a no-op.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      bind_status_(other.bind_status_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, self-assignment would finalize the very handle it is about to keep.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_status_ = other.bind_status_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  // The first failing code is kept. With two parameters, bind(1, a).bind(9, b).bind(2, c) still
  // reports the out-of-range 9.
  if (bind_status_ == SQLITE_OK) bind_status_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: the statement keeps its own copy, so the caller's
  // buffer may go away before the statement runs.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (bind_status_ == SQLITE_OK) bind_status_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (bind_status_ == SQLITE_OK) bind_status_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // SQLite would run a parameter that failed to bind as NULL, so the statement is not started. The
  // text comes from the kept code, as later calls may have replaced the connection's own error.
  if (bind_status_ != SQLITE_OK) {
    return std::unexpected(storage_error(sqlite3_errstr(bind_status_)));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_storage_error(db_));
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values, so they are cleared separately; a parameter not bound again
  // is then NULL, not the last run's value.
  sqlite3_clear_bindings(stmt_);
  bind_status_ = SQLITE_OK;
}

// sqlite3_data_count is zero while no row is current, so the range checks in the typed reads also
// refuse a read before the first step() or after the last row.
int Statement::column_count() const { return sqlite3_data_count(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

AppError Statement::column_error(int column, std::string_view expected) const {
  if (column < 0 || column >= column_count()) {
    return storage_error(fmt::format("column index {} is out of range", column));
  }
  const char* name = sqlite3_column_name(stmt_, column);
  return storage_error(fmt::format("column {} ({}) holds {}, expected {}",
                                   name != nullptr ? name : "?", column,
                                   type_name(sqlite3_column_type(stmt_, column)), expected));
}

Result<std::int64_t> Statement::int64(int column) const {
  // The type is tested first because sqlite3_column_int64 converts: the text 'abc' would come back
  // as 0 instead of an error.
  if (column < 0 || column >= column_count() ||
      sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) {
    return std::unexpected(column_error(column, "an integer"));
  }
  return sqlite3_column_int64(stmt_, column);
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
  // An index out of range falls through to int64(), so it yields an error and does not pass for a
  // null.
  if (column >= 0 && column < column_count() && is_null(column)) {
    return std::optional<std::int64_t>();
  }
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

Result<bool> Statement::boolean(int column) const {
  auto value = int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

Result<std::string> Statement::text(int column) const {
  if (column < 0 || column >= column_count() ||
      sqlite3_column_type(stmt_, column) != SQLITE_TEXT) {
    return std::unexpected(column_error(column, "text"));
  }
  // The pointer is fetched before the size, since sqlite3_column_text may convert the value and
  // change its byte count. Building from the size keeps zero bytes inside the text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr) return std::unexpected(last_storage_error(db_));
  return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (column >= 0 && column < column_count() && is_null(column)) {
    return std::optional<std::string>();
  }
  auto value = text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  // Nothing is rolled back here: if a batch fails after its BEGIN, the COMMIT is not reached and
  // the caller must end the transaction.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string reason = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(storage_error(reason));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_storage_error(db_));
  }
  if (stmt == nullptr) return std::unexpected(storage_error("the statement text is empty"));
  // Wrapped before the tail is checked, so that a refusal below finalizes the handle through the
  // destructor.
  Statement statement(db_, stmt);
  // The tail points into sql just past the first statement. "SELECT 1; " leaves a blank and
  // passes, while "SELECT 1; SELECT 2" leaves " SELECT 2" and is refused.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return std::unexpected(storage_error("more than one statement was given"));
  }
  return statement;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace cv::store
