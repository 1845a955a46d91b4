// The SQLite access layer.
#include "engines/sqlite/internal/access.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/sql/nul_text.hpp"
#include "engines/sqlite/errors.hpp"

namespace cv::sqlite {
namespace {

// The failure of `rc` on `db`: the connection's message when its latest
// error is this one, else SQLite's standard text of the code.
SqliteFailure failure_of(sqlite3* db, int rc) {
  // The connection's message describes only its latest error. Comparing the codes keeps the text
  // of some other failure from being attached to rc.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return library_failure(rc, std::string(sqlite3_errmsg(db)));
  }
  // Needs no connection, so this also serves a null db.
  return library_failure(rc, std::string(sqlite3_errstr(rc)));
}

// SQLite's own busy timeout sleeps through sqlite3_interrupt, so a cancel
// or the statement time-out would wait for the lock until the timeout ran
// out. This wait looks for an interrupt between short sleeps instead.
struct BusyWait {
  std::chrono::milliseconds budget{0};
  // Raised by interrupt_connection on whichever thread calls it, while on_busy reads it on the
  // statement's thread.
  std::atomic<std::uint64_t> interrupts{0};
  // The statement's thread alone touches these.
  std::uint64_t interrupts_at_start = 0;
  std::chrono::steady_clock::time_point started;
  bool ended_by_interrupt = false;
};

// Bounds how late a wait notices an interrupt: about 10 ms.
constexpr std::chrono::milliseconds kBusyNap{10};

// Never destroyed: a session's query thread may still close its connection
// while the program's statics are torn down at exit.
std::mutex& busy_mutex = *new std::mutex;
// Guarded by busy_mutex.
std::unordered_map<sqlite3*, std::unique_ptr<BusyWait>>& busy_waits =
    *new std::unordered_map<sqlite3*, std::unique_ptr<BusyWait>>;

// The pointer is used after the lock is gone. That holds because the unique_ptr keeps the state at
// one address when the map grows, and Connection::close alone erases it.
BusyWait* busy_wait_of(sqlite3* db) {
  std::lock_guard lock(busy_mutex);
  auto found = busy_waits.find(db);
  return found == busy_waits.end() ? nullptr : found->second.get();
}

// SQLite calls this each time it finds the file locked, with the number of earlier calls for the
// same wait. 1 means try again, 0 gives up and lets the statement fail as busy. With a budget of
// 25 ms the naps are about 10, 10 and 5 ms, then the next call returns 0.
int on_busy(void* arg, int count) {
  auto* wait = static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  // The first call of a wait records where the counter stands. Comparing with that value, rather
  // than testing a flag, means interrupts of earlier waits need no clearing.
  if (count == 0) {
    wait->interrupts_at_start = wait->interrupts.load();
    wait->started = now;
    wait->ended_by_interrupt = false;
  }
  if (wait->interrupts.load() != wait->interrupts_at_start) {
    wait->ended_by_interrupt = true;
    return 0;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait->started);
  // With a budget of 0 this is true on the first call, so a locked file fails without any sleep.
  if (waited >= wait->budget) return 0;
  std::this_thread::sleep_for(std::min(kBusyNap, wait->budget - waited));
  return 1;
}

// Masking with 0xff leaves the primary code, so extended forms count as busy too: 261
// (SQLITE_BUSY_RECOVERY) & 255 is 5 (SQLITE_BUSY).
AppError error_of(sqlite3* db, int rc) {
  // A lock wait that an interrupt ended is told as the interrupt it was.
  if ((rc & 0xff) == SQLITE_BUSY && db != nullptr) {
    BusyWait* wait = busy_wait_of(db);
    if (wait != nullptr && wait->ended_by_interrupt) {
      // Reading the mark uses it up; otherwise a later busy error of another origin could pass for
      // an interrupt.
      wait->ended_by_interrupt = false;
      return sqlite_app_error(library_failure(SQLITE_INTERRUPT, std::string(sqlite3_errstr(SQLITE_INTERRUPT))));
    }
  }
  return sqlite_app_error(failure_of(db, rc));
}

// Made before SQLite is called, so there is no connection message to take and the text stays
// empty.
AppError too_big() { return sqlite_app_error(library_failure(SQLITE_TOOBIG, std::nullopt)); }

// Preparation failures on a token at a known offset are the user's input;
// codes that say something about the file or the library are not.
bool is_input_code(int primary) {
  // Works on primary codes. What stays outside the ranges is mainly 1 (SQLITE_ERROR), which SQLite
  // gives for syntax errors and unknown tables; 5 (busy) or 11 (corrupt) fall inside and do not
  // count as input.
  const bool library_code = (primary >= 2 && primary <= 15) || (primary >= 17 && primary <= 23) ||
                            primary == 25 || primary == 26;
  return !library_code;
}

// Whether the text after a statement holds another one. SQLite itself
// decides, so comments, blanks and lone semicolons do not count.
bool holds_statement(sqlite3* db, const char* tail, const char* end) {
  // For "SELECT 1; -- done" the tail is " -- done": it prepares to no statement, rest reaches the
  // end and the answer is false. For "SELECT 1; SELECT 2" the first pass already gives a
  // statement.
  while (tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    const int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, &rest);
    // Text that does not compile is still more than blanks and comments, so it counts as a further
    // statement.
    if (rc != SQLITE_OK) return true;
    if (next != nullptr) {
      sqlite3_finalize(next);
      return true;
    }
    // Without progress the loop would prepare the same text forever.
    if (rest == nullptr || rest <= tail) return false;
    tail = rest;
  }
  return false;
}

}  // namespace

// Closes the connection held so far before taking the other one. The self check matters because
// close() would otherwise destroy the very handle being moved.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

// Does nothing when empty or already closed, so the destructor may follow an explicit call. The
// entry in busy_waits goes before the handle is released, because a later connection may get the
// same address and would then find the old state.
void Connection::close() {
  if (db_ != nullptr) {
    // A statement that outlives the connection must not reach the wait's
    // state once it is gone.
    sqlite3_busy_handler(db_, nullptr, nullptr);
    {
      std::lock_guard lock(busy_mutex);
      busy_waits.erase(db_);
    }
    // v2 defers the close until every statement and backup of the
    // connection is finished, so a statement that outlives it stays valid.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

namespace {

// The value 0 to 15 of a digit in either case, so 'b' and 'B' both give 11; -1 marks any other
// byte.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// unhex(X) as SQLite 3.41 has it built in: the bytes of the hex digits X,
// NULL when X is NULL or holds anything but pairs of hex digits.
void unhex_function(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  // The text is fetched before its size: this call may convert the value, and the byte count then
  // refers to the converted UTF-8 form.
  const auto* text = sqlite3_value_text(argv[0]);
  const int size = sqlite3_value_bytes(argv[0]);
  // An odd count cannot form pairs. Empty text passes and gives an empty blob, not NULL.
  if (text == nullptr || size % 2 != 0) return sqlite3_result_null(context);
  std::string bytes(static_cast<std::size_t>(size / 2), '\0');
  for (int i = 0; i < size; i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return sqlite3_result_null(context);
    // Two digits make one byte: "4a" gives 4 * 16 + 10 = 74.
    bytes[static_cast<std::size_t>(i / 2)] = static_cast<char>(high * 16 + low);
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which end with this function.
  sqlite3_result_blob64(context, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

}  // namespace

Result<Connection> open_database(const std::string& target, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
  // Wrapped before rc is examined, because SQLite usually hands out a handle even when the open
  // fails and that handle must be closed as well.
  Connection connection(db);
  if (db != nullptr) sqlite3_extended_result_codes(db, 1);
  // The dialect writes bytes imported as hex text through unhex(), which
  // libraries before 3.41 lack.
  if (db != nullptr && rc == SQLITE_OK && sqlite3_libversion_number() < 3041000) {
    // Functions belong to one connection, so each open registers it anew. The version number is
    // major * 1000000 + minor * 1000 + patch: 3.40.1 gives 3040001 and gets this function, 3.41.0
    // gives 3041000 and keeps the built-in one.
    sqlite3_create_function_v2(db, "unhex", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               unhex_function, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    SqliteFailure failure = failure_of(db, rc);
    // SQLite's own text does not say which file it was; with the target it reads like "unable to
    // open database file: data.db".
    if ((rc & 0xff) == SQLITE_CANTOPEN && db != nullptr && failure.text) {
      failure.text = fmt::format("{}: {}", *failure.text, target);
    }
    return std::unexpected(sqlite_app_error(failure));
  }
  return connection;
}

// Goes through error_of, so a lock wait ended by an interrupt is reported as one here too, and
// asking uses up that mark.
AppError connection_error(sqlite3* db, int rc) { return error_of(db, rc); }

Result<void> set_busy_timeout(sqlite3* db, int milliseconds) {
  BusyWait* wait = nullptr;
  {
    std::lock_guard lock(busy_mutex);
    // A second call reuses the existing state, so the address SQLite already holds stays valid and
    // the interrupt count carries on.
    std::unique_ptr<BusyWait>& slot = busy_waits[db];
    if (!slot) slot = std::make_unique<BusyWait>();
    wait = slot.get();
  }
  // A negative timeout counts as 0. The budget is neither atomic nor under the lock, so this must
  // not run while a statement of the connection may be waiting in on_busy.
  wait->budget = std::chrono::milliseconds(std::max(milliseconds, 0));
  const int rc = sqlite3_busy_handler(db, &on_busy, wait);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  return {};
}

// Two ways to stop are needed: the counter ends a wait inside on_busy, and sqlite3_interrupt ends
// a statement that is executing. A null db is accepted, which StatementTimer relies on after
// detach_connection.
void interrupt_connection(sqlite3* db) {
  if (db == nullptr) return;
  {
    // Held while the counter is raised, so close() cannot erase the state at the same moment.
    std::lock_guard lock(busy_mutex);
    auto found = busy_waits.find(db);
    if (found != busy_waits.end()) found->second->interrupts.fetch_add(1);
  }
  sqlite3_interrupt(db);
}

// SQLite stops at the first statement that fails. What ran before it keeps its effect unless the
// caller opened a transaction and rolls it back.
Result<void> exec_batch(sqlite3* db, const std::string& sql) {
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  return {};
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Finalizes the statement held so far, then leaves the other one empty so that its destructor does
// not finalize the same handle again.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  // Comes before the casts to int below; the limit is one less than the largest 32-bit int, so the
  // size always fits.
  if (sql.size() > kMaxTextBytes) return std::unexpected(too_big());
  // SQLite reads SQL text only up to a NUL, whatever length it is given,
  // and takes the rest for the tail; values carry it whole when bound.
  CV_TRY(check_statement_has_no_nul(sql, "SQLite"));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    // Read at once, as the offset belongs to the connection's latest error. It is -1 when the
    // error names no particular token.
    const int offset = sqlite3_error_offset(db);
    // For "SELEC 1" the code is 1 and the offset 0, so the error points at the first word of the
    // user's text.
    if (is_input_code(rc & 0xff) && offset >= 0) {
      return std::unexpected(
          sqlite_app_error(input_failure(sqlite3_errmsg(db), sql, offset)));
    }
    AppError error = error_of(db, rc);
    // Without an offset, the position is worked out from the message instead, and only for input
    // errors: a busy or corrupt file has no place in the text.
    if (is_input_code(rc & 0xff)) error.position = sqlite_error_position(sql, -1, error.message);
    return std::unexpected(std::move(error));
  }
  // Owned from here on, so the early return below finalizes it.
  Statement statement(stmt);
  // The tail points into the buffer of sql itself, so the end of the same buffer bounds the
  // search.
  if (tail != nullptr && holds_statement(db, tail, sql.data() + sql.size())) {
    return std::unexpected(sqlite_app_error(access_failure("Multiple statements provided")));
  }
  return statement;
}

// An empty statement has no handle to ask, and 0 columns makes callers run it like a statement
// without a result.
int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
// SQLite reports the highest parameter number, so a lone ?3 asks for three values.
int Statement::parameter_count() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

// The loop behind the three bind overloads. get(i) returns the text of entry i, or nullopt for
// NULL, and its view need only last until the next call. With 2 parameters, five values stop at i
// = 2 and report "Got 3, needed 2"; a single value reports "Got 1, needed 2". An empty statement
// needs 0, so no bind call ever sees its null handle.
template <class Getter>
Result<void> Statement::bind_with(std::size_t count, Getter get) {
  const auto needed = static_cast<std::size_t>(parameter_count());
  std::size_t bound = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Counting stops one past the statement's parameters.
    if (i == needed) {
      bound = needed + 1;
      break;
    }
    const std::optional<std::string_view> text = get(i);
    int rc = SQLITE_OK;
    const int position = static_cast<int>(i) + 1;
    if (!text) {
      rc = sqlite3_bind_null(stmt_, position);
    } else {
      if (text->size() > kMaxTextBytes) return std::unexpected(too_big());
      // SQLite copies the text here, which lets the getters reuse a buffer and the caller drop its
      // values.
      rc = sqlite3_bind_text(stmt_, position, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
    bound = i + 1;
  }
  if (bound != needed) {
    return std::unexpected(sqlite_app_error(access_failure(fmt::format(
        "Wrong number of parameters passed to query. Got {}, needed {}", bound, needed))));
  }
  return {};
}

Result<void> Statement::bind(std::span<const ParamValue> params) {
  // One buffer for the values that are not strings. Each overwrites the one before, which is fine
  // because bind_with has had the earlier text copied by then.
  std::string scratch;
  return bind_with(params.size(), [&](std::size_t i) -> std::optional<std::string_view> {
    const ParamValue& value = params[i];
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return std::string_view(value.as_string());
    scratch = *param_text(value);
    return std::string_view(scratch);
  });
}

// NULL cannot be passed this way; an empty string is bound as empty text.
Result<void> Statement::bind(std::span<const std::string> params) {
  return bind_with(params.size(), [&](std::size_t i) -> std::optional<std::string_view> {
    return std::string_view(params[i]);
  });
}

Result<void> Statement::bind(std::span<const std::optional<std::string>> params) {
  return bind_with(params.size(), [&](std::size_t i) -> std::optional<std::string_view> {
    if (!params[i]) return std::nullopt;
    return std::string_view(*params[i]);
  });
}

// After true the row can be read with value() until the next step. An empty statement is at its
// end from the start.
Result<bool> Statement::step() {
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}

// A statement takes effect by being stepped, so even one without rows must go through here. The
// first error ends the loop.
Result<void> Statement::run_to_end() {
  while (true) {
    Result<bool> row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The accessor follows the value's own storage class, not the column's declared type, so SQLite
// converts nothing. Text and blob views point into SQLite's memory and end with the next step or
// the statement itself.
SqliteValueView Statement::value(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return SqliteValueView::of_integer(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return SqliteValueView::of_real(sqlite3_column_double(stmt_, index));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
      return SqliteValueView::of_text(text ? std::string_view(text, size) : std::string_view());
    }
    case SQLITE_BLOB: {
      // SQLite returns a null pointer for a blob of length zero, hence the check below.
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
      return SqliteValueView::of_blob(blob ? std::string_view(blob, size) : std::string_view());
    }
    default:
      return SqliteValueView::null();
  }
}

std::vector<ColumnMeta> sqlite_statement_columns(const Statement& statement) {
  std::vector<ColumnMeta> columns;
  const int count = statement.column_count();
  columns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(statement.handle(), i);
    // Null for a result that is no plain table column, such as a + 1; the type name is then empty.
    const char* type = sqlite3_column_decltype(statement.handle(), i);
    ColumnMeta meta;
    meta.name = name ? utf8_text(name) : std::string();
    meta.type_name = type ? utf8_text(type) : std::string();
    meta.numeric = column_affinity(meta.type_name);
    columns.push_back(std::move(meta));
  }
  return columns;
}

Result<void> sqlite_row_cells_into(const Statement& statement, std::span<const ColumnMeta> columns,
                                   std::size_t column_count, std::uint64_t text_limit,
                                   std::uint64_t head_limit, CellRow& row, bool* replaced,
                                   std::optional<std::string>* replaced_in) {
  const auto own = static_cast<std::size_t>(statement.column_count());
  // The first index that cannot be read: 5 cells asked of a statement with 3 columns and 4
  // descriptions give 3, which the error reports.
  const std::size_t valid = std::min({column_count, own, columns.size()});
  if (valid < column_count) {
    return std::unexpected(
        sqlite_app_error(access_failure(fmt::format("Invalid column index: {}", valid))));
  }
  // Resized after the check, so a refused call leaves the caller's row as it was.
  row.resize(column_count);
  for (std::size_t i = 0; i < column_count; ++i) {
    const bool exact = sqlite_value_into_cell(statement.value(static_cast<int>(i)),
                                              columns[i].type_name, text_limit, head_limit, row[i]);
    if (exact) continue;
    if (replaced != nullptr) *replaced = true;
    // Written only while empty, so over many rows the first column found stays.
    if (replaced_in != nullptr && !*replaced_in) *replaced_in = columns[i].name;
  }
  return {};
}

Result<CellRow> sqlite_row_cells(const Statement& statement, std::span<const ColumnMeta> columns,
                                 std::size_t column_count, std::uint64_t text_limit,
                                 std::uint64_t head_limit) {
  CellRow row;
  CV_TRY(sqlite_row_cells_into(statement, columns, column_count, text_limit, head_limit, row));
  return row;
}

Result<std::vector<CatalogRow>> run_catalog_query(sqlite3* db, std::string_view sql,
                                                  std::span<const std::string> params) {
  Result<Statement> statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  CV_TRY(statement->bind(params));
  const int columns = statement->column_count();
  std::vector<CatalogRow> rows;
  while (true) {
    Result<bool> row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    CatalogRow cells;
    cells.reserve(static_cast<std::size_t>(columns));
    // Taken before the next step, which ends the views that value() returns.
    for (int i = 0; i < columns; ++i) cells.push_back(sqlite_value_text(statement->value(i)));
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Runs the query to its end and collects every row before taking the first, so it suits queries
// with small results.
Result<CatalogRow> query_one_row(sqlite3* db, std::string_view sql) {
  Result<std::vector<CatalogRow>> rows = run_catalog_query(db, sql, {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    return std::unexpected(sqlite_app_error(access_failure("Query returned no rows")));
  }
  return std::move(rows->front());
}

}  // namespace cv::sqlite
