// Grid edits and schema-change batches of MySQL sessions: one transaction
// on an edit connection, each statement checked against its expected row
// count.
#include <fmt/format.h>

#include "core/sql/statement_utils.hpp"
#include "engines/mysql/internal/pool.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

// Statements the MySQL family commits by themselves, whatever transaction
// is open.
bool commits_by_itself(std::string_view sql) {
  const std::optional<StatementInfo> info = first_statement(sql, Flavor::mysql);
  if (!info) return false;
  switch (info->kind) {
    case StatementKind::create:
    case StatementKind::alter:
    case StatementKind::drop:
    case StatementKind::truncate:
    case StatementKind::grant:
      return true;
    default:
      return leading_keyword(sql, Flavor::mysql) == "RENAME";
  }
}

}  // namespace

Result<void> MySqlSession::apply_changes(std::string_view, const PlannedSource& statements) {
  if (resolved_.config.read_only && flavour_ == MySqlFlavour::singlestore) {
    AppError e = AppError::permission("This connection is read-only.");
    e.action = "Edit the connection and turn off Read-only to change data.";
    return std::unexpected(std::move(e));
  }
  auto connection = take_edit_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  // A failure below hands the connection back with the transaction open;
  // the pool's reset rolls it back before anyone else uses it.
  CV_TRY(c.execute("START TRANSACTION"));
  std::size_t ran = 0;
  bool schema_batch = false;
  while (std::optional<PlannedItem> item = statements()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    const PlannedStatement& statement = **item;
    const bool schema_statement = commits_by_itself(statement.sql);
    schema_batch = schema_batch || schema_statement;
    auto stream = c.run(statement.sql, text_params(param_texts(statement.params)));
    Result<void> done;
    std::uint64_t affected = 0;
    if (!stream) {
      done = std::unexpected(std::move(stream.error()));
    } else {
      affected = (*stream)->affected_rows();
      done = (*stream)->drain();
    }
    if (!done) {
      AppError error = std::move(done.error());
      if (schema_batch) {
        // Each schema statement has committed by itself: say how much of the
        // batch stays applied instead of implying that nothing changed.
        std::size_t total = ran + 1;
        while (statements()) ++total;
        std::string detail = fmt::format(
            "{} of {} statements ran before this one and stay applied: each schema statement "
            "commits by itself.",
            ran, total);
        if (error.detail) detail += " " + *error.detail;
        error.detail = std::move(detail);
      }
      return std::unexpected(std::move(error));
    }
    CV_TRY(check_rows_matched(statement.expected_rows, affected));
    ++ran;
  }
  if (auto committed = c.execute("COMMIT"); !committed) {
    (void)c.execute("ROLLBACK");
    return std::unexpected(std::move(committed.error()));
  }
  return {};
}

}  // namespace cv::mysql
