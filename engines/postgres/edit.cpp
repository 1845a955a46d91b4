// Row edits: the statements of one batch in a checked transaction on the
// session's edit connection.
#include "engines/postgres/connect.hpp"
#include "engines/postgres/connection.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/params.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

// libpq takes a ParameterDescription of at most 30000 bytes (2 + 4 per
// parameter) and loses the connection's protocol state on a longer one, so
// a statement with more parameters is not described: the server still
// refuses a wrong count when it binds them.
constexpr std::size_t kDescribableParameters = (30000 - 2) / 4;

// Runs one change statement and returns the count of rows it changed.
Result<std::uint64_t> run_change(PgConnection& conn, const PlannedStatement& statement) {
  CV_TRY(check_statement_text(statement.sql));
  const std::string sql = statement.sql;
  pq::Result prepared(PQprepare(conn.raw(), "", sql.c_str(), 0, nullptr));
  if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
    return std::unexpected(conn.error_of(prepared.get()));
  }
  if (statement.params.size() <= kDescribableParameters) {
    pq::Result described(PQdescribePrepared(conn.raw(), ""));
    if (!described || PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
      return std::unexpected(conn.error_of(described.get()));
    }
    CV_TRY(check_parameter_count(static_cast<std::size_t>(PQnparams(described.get())),
                                 statement.params.size()));
  }
  Result<std::vector<std::optional<std::string>>> texts = param_texts(statement.params);
  if (!texts) return std::unexpected(std::move(texts.error()));
  const std::vector<const char*> values = pq::param_pointers(*texts);
  pq::Result result(PQexecPrepared(conn.raw(), "", static_cast<int>(values.size()), values.data(),
                                   nullptr, nullptr, 0));
  if (!result || !pq::succeeded(result.get())) return std::unexpected(conn.error_of(result.get()));
  return pq::affected_rows(result.get());
}

}  // namespace

Result<std::unique_ptr<PgConnection>> PgSession::take_edit_connection(const std::string& database) {
  std::optional<EditSlot> slot;
  {
    std::lock_guard lock(edit_mutex_);
    slot.swap(edit_slot_);
  }
  if (slot && slot->database == database &&
      std::chrono::steady_clock::now() - slot->last_use < kEditConnectionIdle &&
      !slot->connection->is_closed()) {
    return std::move(slot->connection);
  }
  slot.reset();
  Result<OpenedConnection> opened = open_pg_connection(request_, database, ConnectPurpose::edit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->connection);
}

Result<void> PgSession::apply_changes(std::string_view database, const PlannedSource& statements) {
  if (refuses_writes()) {
    AppError error = AppError::permission("This connection is read-only.");
    error.action = "Edit the connection and turn off Read-only to change data.";
    return std::unexpected(std::move(error));
  }
  const std::string name(database_or_current(database));
  Result<std::unique_ptr<PgConnection>> taken = take_edit_connection(name);
  if (!taken) return std::unexpected(std::move(taken.error()));
  std::unique_ptr<PgConnection> conn = std::move(*taken);

  // A failure closes the connection, which abandons its transaction; the
  // ROLLBACK only lets the server release its locks at once.
  const auto fail = [&conn](AppError error, bool in_transaction) -> Result<void> {
    if (in_transaction && PQstatus(conn->raw()) == CONNECTION_OK)
      PQsendQuery(conn->raw(), "ROLLBACK");
    conn.reset();
    return std::unexpected(std::move(error));
  };
  if (Result<void> begun = conn->run_simple("START TRANSACTION"); !begun)
    return fail(std::move(begun.error()), true);
  while (std::optional<PlannedItem> item = statements()) {
    if (!*item) return fail(std::move(item->error()), true);
    Result<std::uint64_t> affected = run_change(*conn, **item);
    if (!affected) return fail(std::move(affected.error()), true);
    if (Result<void> matched = check_rows_matched((*item)->expected_rows, *affected); !matched) {
      return fail(std::move(matched.error()), true);
    }
  }
  if (Result<void> committed = conn->run_simple("COMMIT"); !committed)
    return fail(std::move(committed.error()), false);

  std::optional<EditSlot> replaced;  // released after the lock
  std::lock_guard lock(edit_mutex_);
  replaced.swap(edit_slot_);
  edit_slot_ = EditSlot{name, std::chrono::steady_clock::now(), std::move(conn)};
  return {};
}

void PgSession::TEST_age_edit_connection(std::chrono::seconds age) {
  std::lock_guard lock(edit_mutex_);
  if (edit_slot_) edit_slot_->last_use -= age;
}

const void* PgSession::TEST_edit_connection_id() {
  std::lock_guard lock(edit_mutex_);
  return edit_slot_ ? static_cast<const void*>(edit_slot_->connection.get()) : nullptr;
}

}  // namespace cv::postgres
