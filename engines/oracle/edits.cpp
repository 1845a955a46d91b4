// Table edits: one batch as one transaction on the session's edit
// connection, every statement checked against the rows it must change.
#include <fmt/format.h>

#include "core/engine/param_text.hpp"
#include "engines/oracle/errors.hpp"
#include "engines/oracle/session.hpp"

namespace cv::oracle {

namespace {

// nothing_ran is true only when the first statement failed, so no earlier one had changed a row.
// apply_changes needs this to decide whether the batch may run again.
struct EditOutcome {
  Result<std::vector<std::uint64_t>> counts;
  bool nothing_ran = false;
};

// Runs the statements in order and commits once after the last. On a failure it returns at once
// with the transaction still open; rolling back is left to the caller.
EditOutcome apply_oracle_edits(Connection& connection, const std::vector<PlannedStatement>& statements,
                               std::optional<std::string_view> secret) {
  std::vector<std::uint64_t> counts;
  counts.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const PlannedStatement& statement = statements[i];
    // For the first statement i is 0, which sets nothing_ran; a failure at the third gives false.
    const auto failed = [&](AppError error) { return EditOutcome{std::unexpected(std::move(error)), i == 0}; };
    BindValues values;
    values.reserve(statement.params.size());
    for (const ParamValue& p : statement.params) values.push_back(param_value_text(p));
    ClientResult<std::unique_ptr<Statement>> prepared = prepare_oracle_statement(connection, statement.sql, values, false, 0);
    if (!prepared) return failed(map_oracle_error(prepared.error(), secret));
    if (ClientResult<void> run = (*prepared)->execute(); !run) return failed(map_oracle_error(run.error(), secret));
    ClientResult<std::uint64_t> changed = (*prepared)->row_count();
    if (!changed) return failed(map_oracle_error(changed.error(), secret));
    // Checked before the commit, so a mismatch can still be undone: with 1 expected and 0 or 2
    // matched the batch stops. No expectation accepts any count.
    if (statement.expected_rows && *statement.expected_rows != *changed) {
      return failed(AppError::constraint(fmt::format(
          "Expected to change {} row(s) but {} matched. Nothing was saved; the row may have been changed or deleted "
          "by someone else.",
          *statement.expected_rows, *changed)));
    }
    counts.push_back(*changed);
  }
  // A failed commit never reports nothing_ran: the server may have committed before the link
  // broke, and a second run could apply the edits twice.
  if (ClientResult<void> committed = connection.commit(); !committed) {
    return EditOutcome{std::unexpected(map_oracle_error(committed.error(), secret)), false};
  }
  return EditOutcome{std::move(counts), false};
}

}  // namespace

Result<std::vector<std::uint64_t>> OracleSession::apply_changes(const PlannedSource& source) {
  if (pool_->settings.config.read_only) {
    return std::unexpected(AppError::permission("This connection is read-only.")
                               .with_action("Edit the connection and turn off Read-only to change data."));
  }
  std::vector<PlannedStatement> statements;
  // The whole plan is collected before a connection is touched, so an error from the source leaves
  // the database alone, and the list is there for a second run.
  while (std::optional<PlannedItem> item = source()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    statements.push_back(std::move(**item));
  }
  std::shared_ptr<Connection> connection;
  {
    // Taking the connection out leaves edit_ empty while the batch runs. A concurrent call then
    // opens its own instead of sharing this transaction, and the lock is not held during server
    // calls.
    std::lock_guard lock(edit_mutex_);
    connection.swap(edit_);
  }
  const bool kept = connection != nullptr;
  if (!kept) {
    Result<std::shared_ptr<Connection>> opened = open_oracle_connection(pool_->settings);
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection = std::move(*opened);
  }
  EditOutcome outcome = apply_oracle_edits(*connection, statements, secret());
  // A kept connection that died while it waited gets one more run on a new one.
  if (kept && !outcome.counts && outcome.counts.error().kind == ErrorKind::network && outcome.nothing_ran) {
    connection->close();
    Result<std::shared_ptr<Connection>> opened = open_oracle_connection(pool_->settings);
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection = std::move(*opened);
    // The second outcome is final, whatever it is; kept is not consulted again.
    outcome = apply_oracle_edits(*connection, statements, secret());
  }
  if (!outcome.counts) {
    (void)connection->rollback();
    // A connection whose batch failed is never put back in edit_, so the next batch starts on a
    // new one.
    connection->close();
    return std::unexpected(std::move(outcome.counts.error()));
  }
  {
    std::lock_guard lock(edit_mutex_);
    // Another call may have filled the slot meanwhile. One connection is kept and the surplus one
    // is closed below.
    if (!edit_) {
      edit_ = std::move(connection);
      return std::move(outcome.counts);
    }
  }
  connection->close();
  return std::move(outcome.counts);
}

}  // namespace cv::oracle
