// The thin layer through which the engine calls the SQLite library: owned
// connections and statements, preparing exactly one statement, binding
// parameters as text, stepping, reading columns and rows. Every failure
// comes back converted by sqlite_app_error.
//
// A Connection or Statement is used by one thread at a time; the library is
// opened without its own mutex (SQLITE_OPEN_NOMUTEX).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog_rows.hpp"
#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/sqlite/values.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace cv::sqlite {

// SQLITE_OPEN_READWRITE | CREATE | URI | NOMUTEX, and READONLY | URI | NOMUTEX.
inline constexpr int kOpenReadWrite = 32838;
inline constexpr int kOpenReadOnly = 32833;
// READONLY | NOMUTEX: a file name taken literally, not as a URI.
inline constexpr int kOpenReadOnlyLiteral = 32769;

// Texts longer than this are refused before SQLite sees them.
inline constexpr std::size_t kMaxTextBytes = 2147483646;

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() { close(); }
  Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

 private:
  sqlite3* db_ = nullptr;
};

// Opens `target` with `flags` and extended result codes on. A CANTOPEN
// failure with SQLite's message reads "{message}: {target}".
Result<Connection> open_database(const std::string& target, int flags);

// The error of result code `rc` on `db`: the connection's message when its
// latest error is this one, else SQLite's text of the code.
AppError connection_error(sqlite3* db, int rc);

// Sets the busy timeout; a statement that finds the file locked retries for
// up to this long, or until interrupt_connection.
[[nodiscard]] Result<void> set_busy_timeout(sqlite3* db, int milliseconds);
// sqlite3_interrupt, which also ends a wait for a locked file at once: the
// statement then fails as interrupted. Any thread may call it while the
// connection is open.
void interrupt_connection(sqlite3* db);

// Runs a batch of statements without results (PRAGMAs, BEGIN, COMMIT).
[[nodiscard]] Result<void> exec_batch(sqlite3* db, const std::string& sql);

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepares the one statement of `sql`. A further statement after it fails
  // with "Multiple statements provided"; a text without any statement gives
  // an empty statement that has no columns and finishes at its first step.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);

  sqlite3_stmt* handle() const { return stmt_; }
  int column_count() const;
  int parameter_count() const;

  // Binds entry i to parameter i + 1: strings as text, null as NULL, other
  // JSON values as their text (booleans as 1 and 0). Fails with "Wrong number
  // of parameters passed to query. Got {}, needed {}" when the count differs;
  // counting stops one past the parameter count.
  [[nodiscard]] Result<void> bind(std::span<const ParamValue> params);
  // The same with text values (catalog queries) or optional texts.
  [[nodiscard]] Result<void> bind(std::span<const std::string> params);
  [[nodiscard]] Result<void> bind(std::span<const std::optional<std::string>> params);

  // One step: true on a row, false at the end.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  [[nodiscard]] Result<void> run_to_end();

  // The value of column `index` of the current row.
  SqliteValueView value(int index) const;

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  template <class Getter>
  Result<void> bind_with(std::size_t count, Getter get);

  sqlite3_stmt* stmt_ = nullptr;
};

// One ColumnMeta per result column: its name, its declared type or "", and
// column_affinity of that type.
std::vector<ColumnMeta> sqlite_statement_columns(const Statement& statement);

// The cells of the current row, column i read with the declared type of
// columns[i]. An index past the statement's columns fails with "Invalid
// column index: {}".
Result<CellRow> sqlite_row_cells(const Statement& statement, std::span<const ColumnMeta> columns,
                                 std::size_t column_count, std::uint64_t text_limit,
                                 std::uint64_t head_limit);
// The same cells written into `row`, resized to `column_count`; cells it
// already holds keep their buffers for the new values. `replaced`, when
// given, is set once a text's invalid UTF-8 was replaced; `replaced_in`, to
// the name of the first column where it was.
[[nodiscard]] Result<void> sqlite_row_cells_into(const Statement& statement,
                                                 std::span<const ColumnMeta> columns,
                                                 std::size_t column_count, std::uint64_t text_limit,
                                                 std::uint64_t head_limit, CellRow& row,
                                                 bool* replaced = nullptr,
                                                 std::optional<std::string>* replaced_in = nullptr);

// Every row of one statement with text parameters ?1, ?2, ..., each value
// as sqlite_value_text gives it.
Result<std::vector<CatalogRow>> run_catalog_query(sqlite3* db, std::string_view sql,
                                                  std::span<const std::string> params);

// The first row of a query; "Query returned no rows" when it has none.
Result<CatalogRow> query_one_row(sqlite3* db, std::string_view sql);

}  // namespace cv::sqlite
