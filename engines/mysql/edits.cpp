// Grid edits and schema-change batches of MySQL sessions: one transaction
// on an edit connection, each statement checked against its expected row
// count.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/sql/statement_utils.hpp"
#include "engines/mysql/errors.hpp"
#include "engines/mysql/internal/alarm.hpp"
#include "engines/mysql/internal/pool.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

// How long past the statement time-out a batch's COMMIT may wait for its
// answer before it is given up.
constexpr std::chrono::seconds kCommitGrace{1};
// What a whole batch is given past the statement time-out.
constexpr std::chrono::seconds kBatchGrace{3};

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

// Whether a statement commits by itself, judged once for a repeated text:
// an import's INSERTs repeat theirs, which is long, for the whole batch.
class SchemaStatements {
 public:
  bool commits_by_itself(const std::string& sql) {
    if (sql != last_) {
      last_ = sql;
      verdict_ = mysql::commits_by_itself(sql);
    }
    return verdict_;
  }

 private:
  std::string last_;
  bool verdict_ = false;
};

// The texts a statement's values are bound from: strings where they are,
// other values converted once.
class BoundTexts {
 public:
  std::span<const ParamText> of(Params params) {
    texts_.clear();
    converted_.clear();
    converted_.reserve(params.size());
    for (const ParamValue& value : params) {
      if (value.is_string()) {
        texts_.emplace_back(value.as_string());
      } else if (const std::optional<std::string>& text =
                     converted_.emplace_back(param_text(value))) {
        texts_.emplace_back(*text);
      } else {
        texts_.emplace_back();
      }
    }
    return texts_;
  }

 private:
  std::vector<ParamText> texts_;
  std::vector<std::optional<std::string>> converted_;  // reserved: never moves
};

// Runs a statement without parameters as plain text: its affected rows.
Result<std::uint64_t> run_plain(Connection& c, std::string_view sql) {
  auto stream = c.run(sql);
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::uint64_t affected = (*stream)->affected_rows();
  CV_TRY((*stream)->drain());
  return affected;
}

}  // namespace

std::string MySqlSession::edits_as_sent(std::span<const std::string> statements) const {
  std::string text = EngineSession::edits_as_sent(statements);
  if (text.find('\\') == std::string::npos) return text;
  return fmt::format("{}{}{}", kMysqlBackslashEscapesOn, text, kMysqlSessionModeBack);
}

Result<void> MySqlSession::apply_changes(std::string_view database,
                                         const PlannedSource& statements) {
  return apply_changes_within(database, statements, 0);
}

Result<void> MySqlSession::apply_changes_within(std::string_view database, const PlannedSource& statements,
                                                std::uint32_t timeout_secs) {
  return apply_batch(database, nullptr, statements, timeout_secs);
}

Result<void> MySqlSession::apply_changes_checked(std::string_view database, const BatchCheck& check,
                                                 const PlannedSource& statements, std::uint32_t timeout_secs) {
  return apply_batch(database, &check, statements, timeout_secs);
}

Result<void> MySqlSession::apply_batch(std::string_view, const BatchCheck* check, const PlannedSource& statements,
                                       std::uint32_t timeout_secs) {
  if (resolved_.config.read_only && flavour_ == MySqlFlavour::singlestore) {
    AppError e = AppError::permission("This connection is read-only.");
    e.action = "Edit the connection and turn off Read-only to change data.";
    return std::unexpected(std::move(e));
  }
  const auto cancelled = [] {
    return AppError::cancelled("The changes were cancelled; nothing was saved.");
  };
  // A server that accepts the connect and never answers would hold the
  // batch to the connect time-out: cancel reaches the opening too.
  auto connection = take_side_connection(edit_pool_, cancelled().message);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = **connection;
  // A failure below hands the connection back with the transaction open;
  // the pool's reset rolls it back before anyone else uses it.
  // A batch may wait on a row another connection holds: cancel reaches it
  // here, and one that comes between statements ends the batch before its
  // next one or before the COMMIT.
  EditRegistration registration(*this, c.connection_id(), c);
  // Under a statement time-out, a statement that runs past it (one waiting
  // on a lock another session holds) is stopped on the server, so that
  // nothing of it is left waiting there; the clock runs only while a
  // statement of the batch does.
  std::atomic<bool> in_statement{false};
  std::atomic<bool> overdue{false};
  std::atomic<bool> server_ended{false};
  std::atomic<bool> held{false};
  std::optional<Alarm> limit;
  // A Save that read its table first has what is left of its one budget.
  const std::optional<std::chrono::steady_clock::time_point> budget_end =
      timeout_secs > 0 ? std::optional(ReadTimeoutScope::end_of(timeout_secs)) : std::nullopt;
  if (budget_end) {
    limit_edit_waits(*connection, timeout_secs);
    const std::chrono::milliseconds let =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                     *budget_end - std::chrono::steady_clock::now()),
                 std::chrono::milliseconds(1));
    limit.emplace(
        let, [&] { return !in_statement.load(); },
        [&, let] {
          overdue.store(true);
          server_ended.store(stop_overdue_edit(
              registration.run(), c, timeout_secs, let, [&] { return in_statement.load(); }, held));
        });
  } else {
    // With none, a row another session holds is waited for as long as the
    // server waits for it, and its lock wait timeout is told in its words.
    wait_while_the_server_works(*connection);
  }
  // A statement the time-out stopped is told in the time-out's words, not
  // as the interruption the server answered with.
  bool stopped_by_limit = false;
  const auto run_limited =
      [&](const std::function<Result<std::uint64_t>()>& run) -> Result<std::uint64_t> {
    if (limit) limit->postpone();
    in_statement.store(true);
    Result<std::uint64_t> done = run();
    in_statement.store(false);
    if (!overdue.load() || registration.cancelled()) return done;
    // Waited for: the stop's words are set once it is over.
    limit.reset();
    // Only a failure the server answered is its stop's: a reply already on
    // its way when the stop came (trickling in) ends whole, or is given up
    // by the batch's bound with the connection closed, and a statement
    // after it fails, if it does, in its own words.
    const bool stopped = server_ended.exchange(false) && !done && !c.broken();
    overdue.store(false);
    if (!stopped) return done;
    stopped_by_limit = true;
    if (held.load()) return std::unexpected(held_lock_error(timeout_secs));
    AppError e = AppError::timeout(
        fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs));
    e.action = std::string(kStoppedWaitAction);
    return std::unexpected(std::move(e));
  };
  // A checked batch is serializable: InnoDB then reads the check's rows
  // with shared locks, and a row another session would add to what they
  // read waits for the batch to end.
  if (check != nullptr) CV_TRY(c.execute("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"));
  // One budget for the whole batch, its COMMIT too: over a link that
  // trickles, each statement within its own would add up to many
  // time-outs. The grace outlasts a statement's own stop at the time-out.
  const std::optional<std::chrono::steady_clock::time_point> batch_until =
      budget_end ? std::optional(*budget_end + kBatchGrace) : std::nullopt;
  if (batch_until) connection->end_by(*batch_until, batch_timed_out(timeout_secs));
  CV_TRY(c.execute("START TRANSACTION"));
  // Schema statements commit by themselves; nothing else of the batch is
  // saved before its COMMIT goes out.
  bool schema_batch = false;
  bool commit_sent = false;
  // The job's cancel may reach its statements' source before the batch:
  // the batch then ends as at a cancel of its own, within a cancel's bound,
  // rather than through the pool's reset, which over a link gone dead
  // waits out the silence limit with the transaction open on the server.
  bool source_cancelled = false;
  Result<void> applied = [&]() -> Result<void> {
    if (check != nullptr) {
      const BatchRead read = [&](std::string_view sql, Params params) -> Result<BatchRows> {
        BatchRows rows;
        const Result<std::uint64_t> done = run_limited([&]() -> Result<std::uint64_t> {
          auto stream = c.run(sql, text_params(param_texts(params)));
          if (!stream) return std::unexpected(std::move(stream.error()));
          for (;;) {
            Result<bool> more = (*stream)->next();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            std::vector<std::optional<std::string>>& row = rows.emplace_back();
            for (const Cell& cell : (*stream)->cells(CellCut{})) row.push_back(cell_display_text(cell));
          }
          return rows.size();
        });
        if (!done) return std::unexpected(done.error());
        return rows;
      };
      if (registration.cancelled()) return std::unexpected(cancelled());
      if (Result<void> checked = (*check)(read); !checked) {
        if (registration.cancelled()) return std::unexpected(cancelled());
        return std::unexpected(std::move(checked.error()));
      }
    }
    std::size_t ran = 0;
    SchemaStatements schema;
    BoundTexts bound;
    while (std::optional<PlannedItem> item = statements()) {
      if (registration.cancelled()) return std::unexpected(cancelled());
      if (!*item) {
        source_cancelled = item->error().kind == ErrorKind::cancelled;
        return std::unexpected(std::move(item->error()));
      }
      const PlannedStatement& statement = **item;
      schema_batch = schema.commits_by_itself(statement.sql) || schema_batch;
      // A statement with values is prepared, and a repeated one reuses its
      // prepared form.
      const Result<std::uint64_t> done = run_limited([&] {
        return statement.params.empty() ? run_plain(c, statement.sql)
                                        : c.run_change(statement.sql, bound.of(statement.params));
      });
      if (!done) {
        AppError error = done.error();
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
      CV_TRY(check_rows_matched(statement.expected_rows, *done));
      connection->progressed();
      ++ran;
    }
    if (registration.cancelled() && !schema_batch) return std::unexpected(cancelled());
    if (!registration.begin_commit()) return std::unexpected(cancelled());
    // A COMMIT unanswered by the time-out and a grace is given up as any
    // statement is; given up half way it might have saved the batch, so
    // the words come from what the server shows of the batch's session as
    // it is ended.
    if (batch_until) {
      const auto commit_until =
          std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs) + kCommitGrace;
      if (commit_until < *batch_until)
        connection->end_by(commit_until, commit_timed_out(timeout_secs));
    }
    commit_sent = true;
    if (auto committed = c.execute("COMMIT"); !committed) {
      (void)c.execute("ROLLBACK");
      AppError error = std::move(committed.error());
      // Lost, not only given up: a cancel's end of the session apart may
      // have closed it first, which the client reads as a network failure.
      if (c.broken() || is_connection_lost(error) || error.kind == ErrorKind::network) {
        return std::unexpected(commit_unanswered(*registration.run(), std::move(error)));
      }
      return std::unexpected(std::move(error));
    }
    return {};
  }();
  const auto fate_told = [&run = *registration.run()] {
    std::lock_guard lock(run.mutex);
    return run.commit_fate.has_value();
  };
  if (applied) return applied;
  // A link lost under the batch, closed on this side only, leaves the
  // session and its transaction on a server that never heard the close:
  // the connection counts as broken, so that the session is ended there.
  if ((is_connection_lost(applied.error()) || applied.error().kind == ErrorKind::network) &&
      !c.broken()) {
    c.give_up(applied.error());
  }
  const BatchEnd end =
      end_open_batch(*connection, registration.run()->id, registration.cancelled() || source_cancelled);
  AppError error = std::move(applied.error());
  if (commit_sent) {
    // A cancel that reached neither the COMMIT nor, apart, the session.
    if (end == BatchEnd::unheard && error.kind == ErrorKind::cancelled && !fate_told()) {
      error.message += fmt::format(" Nothing of this batch was saved; {}.", kTransactionMayStayOpen);
    }
    return std::unexpected(std::move(error));
  }
  if (schema_batch) return std::unexpected(std::move(error));
  // Before its COMMIT the batch saved nothing: its transaction ended with
  // it, one way or another, or may still be open on a server that did not
  // hear the end.
  constexpr std::string_view kKeptByTable = "a table that cannot roll back, such as a MyISAM table, keeps its own";
  switch (end) {
    case BatchEnd::ended:
      error.message += fmt::format(
          " Its session was then ended on the server, which rolled the changes back: {}; {}.", kNothingOfTheBatchSaved,
          kKeptByTable);
      break;
    case BatchEnd::gone:
      error.message +=
          fmt::format(" Its session had already ended on the server: {}; {}.", kNothingOfTheBatchSaved, kKeptByTable);
      break;
    case BatchEnd::unheard:
      error.message += fmt::format(" Nothing of this batch was saved; {}.", kTransactionMayStayOpen);
      break;
    case BatchEnd::rolled_back:
      if (stopped_by_limit) {
        // "…and was stopped." goes on with what it left.
        if (error.message.ends_with('.')) error.message.pop_back();
        error.message += fmt::format("; {}; {}.", kNothingOfTheBatchSaved, kKeptByTable);
      } else if (error.kind == ErrorKind::cancelled && error.code == fmt::format("{}", kErQueryInterrupted)) {
        // The server's words say only that its statement was interrupted.
        error.detail = error.detail ? error.message + " " + *error.detail : error.message;
        error.message = fmt::format("The changes were cancelled; {}; {}.", kNothingOfTheBatchSaved, kKeptByTable);
      }
      break;
  }
  return std::unexpected(std::move(error));
}

}  // namespace cv::mysql
