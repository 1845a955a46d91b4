// Row edits: the statements of one batch in a checked transaction on the
// session's edit connection.
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "core/engine/cancel_wait.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/sql/nul_text.hpp"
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

// The statements of one batch go out in pipeline mode, without waiting for
// each answer: the server works on one while the next is built. A statement
// whose text repeats the one before reuses its prepared form, so an import
// parses its full-size INSERT once per batch. At most kUnanswered executions
// are in flight, which bounds what a failure leaves to discard and keeps the
// server's answers from filling the socket.
constexpr std::size_t kUnanswered = 8;

// A batch cancelled before its COMMIT: its transaction goes with it.
constexpr std::string_view kBatchCancelledWords = "The changes were cancelled; nothing was saved.";

class ChangePipeline {
 public:
  // `timeout`: the user's statement time-out (none: no bound), which each
  // statement's answer must come within as a whole, a trickling one too.
  ChangePipeline(PgConnection& conn, std::optional<std::chrono::seconds> timeout)
      : conn_(conn),
        timeout_(timeout),
        bound_(timeout ? std::optional<std::chrono::milliseconds>(*timeout + kTimeoutGrace) : std::nullopt) {}

  Result<void> enter() {
    CV_TRY(conn_.check_idle_input());
    if (PQenterPipelineMode(conn_.raw()) == 0) return std::unexpected(conn_.connection_error());
    return {};
  }

  // Queues one statement; may read earlier answers, and returns the first
  // failure among them.
  Result<void> send(const PlannedStatement& statement) {
    CV_TRY(check_statement_text(statement.sql));
    CV_TRY(bind_texts(statement.params));
    const StatementBound within(conn_, bound_, timeout_);
    const Clock::time_point sent_at = Clock::now();
    PGconn* raw = conn_.raw();
    // A repeated text with another count of values is prepared and
    // described again, so that the count check still names the mismatch.
    if (!prepared_ || *prepared_ != statement.sql || prepared_params_ != statement.params.size()) {
      prepared_.reset();
      if (PQsendPrepare(raw, "", statement.sql.c_str(), 0, nullptr) == 0)
        return std::unexpected(conn_.connection_error());
      pending_.push_back({Answer::prepared, 0, std::nullopt, sent_at});
      if (statement.params.size() <= kDescribableParameters) {
        if (PQsendDescribePrepared(raw, "") == 0) return std::unexpected(conn_.connection_error());
        pending_.push_back({Answer::described, statement.params.size(), std::nullopt, sent_at});
      }
      prepared_ = statement.sql;
      prepared_params_ = statement.params.size();
    }
    if (PQsendQueryPrepared(raw, "", static_cast<int>(values_.size()), values_.data(), nullptr,
                            nullptr, 0) == 0) {
      return std::unexpected(conn_.connection_error());
    }
    pending_.push_back({Answer::executed, 0, statement.expected_rows, sent_at});
    ++executions_;
    // The server holds its answers until asked to flush them (or a sync).
    if (PQsendFlushRequest(raw) == 0) return std::unexpected(conn_.connection_error());
    CV_TRY(conn_.flush());
    while (executions_ > kUnanswered) CV_TRY(read_answer());
    // Answers already here are read at once, so a failure stops the batch
    // early.
    if (PQconsumeInput(raw) == 0) return std::unexpected(conn_.connection_error());
    while (!pending_.empty() && PQisBusy(raw) == 0) CV_TRY(read_answer());
    return {};
  }

  // Reads every answer up to the end of the pipeline and leaves it.
  Result<void> finish() {
    PGconn* raw = conn_.raw();
    if (PQpipelineSync(raw) == 0) return std::unexpected(conn_.connection_error());
    while (!pending_.empty()) CV_TRY(read_answer());
    const StatementBound within(conn_, left_of_bound(Clock::now()), timeout_);
    Result<pq::Result> sync = conn_.next_result();
    if (!sync) return std::unexpected(std::move(sync.error()));
    if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC)
      return std::unexpected(conn_.error_of(sync->get()));
    if (PQexitPipelineMode(raw) == 0) return std::unexpected(conn_.connection_error());
    conn_.drop_notifications();
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Answer { prepared, described, executed };
  struct Pending {
    Answer answer;
    std::size_t params = 0;
    std::optional<std::uint64_t> expected_rows;
    Clock::time_point sent_at;
  };

  // What is left of the bound of a statement sent at `sent_at`: its
  // answers, all of them, come within it from when the server could start
  // on it, once it had answered the statement before. A reply that
  // trickles in is not given the whole bound again at each answer.
  std::optional<std::chrono::milliseconds> left_of_bound(Clock::time_point sent_at) const {
    if (!bound_) return std::nullopt;
    const Clock::time_point until = std::max(sent_at, last_executed_) + *bound_;
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()),
                    std::chrono::milliseconds(1));
  }

  // Points at the statement's strings where they are already the text sent;
  // only other values are converted, into `converted_`.
  Result<void> bind_texts(Params params) {
    values_.clear();
    converted_.clear();
    converted_.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const ParamValue& value = params[i];
      if (value.is_string()) {
        const std::string& text = value.as_string();
        if (text.find('\0') != std::string::npos) {
          CV_TRY(check_parameter_has_no_nul(text, fmt::format("${}", i + 1), "PostgreSQL"));
        }
        values_.push_back(text.c_str());
        continue;
      }
      std::optional<std::string>& text = converted_.emplace_back(param_text(value));
      values_.push_back(text ? text->c_str() : nullptr);
    }
    return {};
  }

  Result<void> read_answer() {
    const Pending next = pending_.front();
    pending_.pop_front();
    if (next.answer == Answer::executed) --executions_;
    const StatementBound within(conn_, left_of_bound(next.sent_at), timeout_);
    Result<pq::Result> answer = conn_.next_result();
    if (!answer) return std::unexpected(std::move(answer.error()));
    const PGresult* result = answer->get();
    if (result == nullptr || !pq::succeeded(result)) return std::unexpected(conn_.error_of(result));
    // Each answer is followed by a null that separates it from the next.
    CV_TRY(conn_.end_of_results());
    if (next.answer == Answer::executed) last_executed_ = Clock::now();
    if (next.answer == Answer::described) {
      return check_parameter_count(static_cast<std::size_t>(PQnparams(result)), next.params);
    }
    if (next.answer == Answer::executed) {
      return check_rows_matched(next.expected_rows, pq::affected_rows(result));
    }
    return {};
  }

  PgConnection& conn_;
  const std::optional<std::chrono::milliseconds> timeout_;
  const std::optional<std::chrono::milliseconds> bound_;
  std::optional<std::string> prepared_;
  std::size_t prepared_params_ = 0;
  std::deque<Pending> pending_;
  std::size_t executions_ = 0;
  // When the last statement's execution was answered.
  Clock::time_point last_executed_ = Clock::now();
  std::vector<const char*> values_;
  std::vector<std::optional<std::string>> converted_;
};

// Rolls back the batch's open transaction on `conn` (in a pipeline or not)
// and waits at most `bound` for the server's answer: whether it came. A
// link that died after the failure's answer carries neither the ROLLBACK
// nor the connection's close to the server, whose session would keep the
// transaction open, and its row locks.
bool rolled_back(PgConnection& conn, std::chrono::milliseconds bound) {
  PGconn* raw = conn.raw();
  if (PQpipelineStatus(raw) == PQ_PIPELINE_OFF) {
    if (PQsendQuery(raw, "ROLLBACK") != 1) return false;
  } else if (PQpipelineSync(raw) != 1 ||
             // The server skips what follows a failure up to the sync point.
             PQsendQueryParams(raw, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
             PQpipelineSync(raw) != 1) {
    return false;
  }
  // A cancel's give-up time, past already, is not this wait's.
  conn.interrupt()->clear();
  conn.set_silence_asked(nullptr);
  conn.set_wait_limit(bound);
  conn.set_wait_bound(std::chrono::steady_clock::now() + bound, bound);
  // The answers still due before it, then its own; two ends in a row
  // (none outside a pipeline) are the last.
  int ends = 0;
  while (ends < (PQpipelineStatus(raw) == PQ_PIPELINE_OFF ? 1 : 2)) {
    Result<PgResult> result = conn.next_result();
    if (!result) return false;
    if (!*result) {
      ++ends;
      continue;
    }
    ends = 0;
    if (PQresultStatus(result->get()) == PGRES_COMMAND_OK &&
        std::string_view(PQcmdStatus(result->get())) == "ROLLBACK") {
      return true;
    }
  }
  return false;
}

// `error`, of a batch given up before its COMMIT was sent, with words on its
// transaction as the server showed its session when another connection
// ended it (none: the server could not be asked). Nothing was saved either
// way; only where the transaction stays differs.
AppError with_uncommitted_fate(AppError error, const std::optional<BackendSeen>& seen) {
  const std::string said =
      !seen ? fmt::format("Nothing of this batch was saved; {}.", kTransactionMayStayOpen)
      : !seen->found ? "Its session had already ended on the server: nothing of this batch was saved."
      // Its process may be stopped: the session ends once it runs again.
      : seen->lingers ? "Its session is being ended on the server, which rolls the changes back: nothing of this "
                        "batch was saved."
                      : "Its session was then ended on the server, which rolled the changes back: nothing of this "
                        "batch was saved.";
  error.message = fmt::format("{} {}", error.message, said);
  return error;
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
  Result<OpenedConnection> opened = open_stoppable(database, ConnectPurpose::edit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Each batch bounds its own waits (a row lock may hold it up).
  opened->connection->set_wait_limit(std::nullopt);
  return std::move(opened->connection);
}

Result<void> PgSession::apply_changes(std::string_view database, const PlannedSource& statements) {
  return apply_changes_within(database, statements, 0);
}

Result<void> PgSession::apply_changes_within(std::string_view database, const PlannedSource& statements,
                                             std::uint32_t timeout_secs) {
  return apply_batch(database, nullptr, statements, timeout_secs);
}

Result<void> PgSession::apply_changes_checked(std::string_view database, const BatchCheck& check,
                                              const PlannedSource& statements, std::uint32_t timeout_secs) {
  return apply_batch(database, &check, statements, timeout_secs);
}

Result<void> PgSession::apply_batch(std::string_view database, const BatchCheck* check,
                                    const PlannedSource& statements, std::uint32_t timeout_secs) {
  if (refuses_writes()) {
    AppError error = AppError::permission("This connection is read-only.");
    error.action = "Edit the connection and turn off Read-only to change data.";
    return std::unexpected(std::move(error));
  }
  const std::string name(database_or_current(database));
  Result<std::unique_ptr<PgConnection>> taken = take_edit_connection(name);
  if (!taken) return std::unexpected(std::move(taken.error()));
  std::unique_ptr<PgConnection> conn = std::move(*taken);
  edit_pid_ = PQbackendPID(conn->raw());
  // A link that goes silent must not hold the batch for ever: under a
  // time-out a server silent past it is gone; without one (the grid's
  // Save) the silence is asked about apart, and lasts while the server
  // still works on the batch (a row lock it waits for).
  // One budget for the whole batch, its COMMIT too: over a link that
  // trickles, each answer within its own would add up to many time-outs.
  // A Save that read its table first has what is left of its one.
  const std::chrono::steady_clock::time_point budget_end =
      timeout_secs > 0 ? ReadTimeoutScope::end_of(timeout_secs)
                       : std::chrono::steady_clock::time_point{};
  if (timeout_secs > 0) {
    conn->set_wait_limit(std::chrono::seconds(timeout_secs) + kTimeoutGrace);
    conn->set_silence_asked(nullptr);
    // A wait given up names the time-out the user set.
    conn->set_statement_timeout(std::chrono::seconds(timeout_secs));
    conn->set_wait_bound(budget_end + kTimeoutGrace, std::chrono::seconds(timeout_secs));
  } else {
    ask_when_silent(*conn, name);
  }

  // Listed for cancel once the batch runs (below).
  std::optional<SideRegistration> registration;
  // A failure closes the connection, which abandons its transaction.
  const auto fail = [this, &conn, &name, timeout_secs](AppError error,
                                                       bool in_transaction) -> Result<void> {
    PGconn* raw = conn->raw();
    // The server stopped a statement of the batch at the user's cancel (a
    // lock wait, most often): its words say only that.
    if (in_transaction && error.kind == ErrorKind::cancelled && error.code == "57014") {
      error.detail = error.detail ? error.message + " " + *error.detail : error.message;
      error.message = std::string(kBatchCancelledWords);
    }
    // The server's words say only that a lock was waited for.
    if (timeout_secs > 0 && error.code == "55P03") {
      error.detail = error.detail ? error.message + " " + *error.detail : error.message;
      error.message = fmt::format(
          "The statement waited longer than {} s for a table or row another session holds and was stopped; "
          "nothing of this batch was saved.",
          timeout_secs);
      error.kind = ErrorKind::timeout;
      error.action =
          "End that session or wait until it ends, then try again; or raise the statement timeout in Settings.";
    }
    // A connection that died (the server ended it, a tunnel dropped) is a
    // lost connection, whatever words the library found for it (over TLS,
    // "SSL SYSCALL error"): the window then offers Reconnect. Before the
    // COMMIT the server drops the transaction with the connection; during
    // it the changes may have been saved, and Save must not be pressed
    // again blindly.
    // The server's own word for ending the connection (an administrator's
    // or a shutdown's, 57P0x, or a failed connection, 08003/08006) may come
    // before the library has seen the connection close; a protocol
    // violation (08P01) leaves it open.
    const std::string code = error.code.value_or("");
    const bool ended = PQstatus(raw) != CONNECTION_OK || code.starts_with("57P0") || code == "08003" ||
                       code == "08006";
    // Lost inside the transaction, however (a reply gone quiet or
    // trickling, a cancel whose end never came back, a link closed on this
    // side only): the server may not hear the close, so the backend is
    // ended from a new connection, or its transaction would keep the rows
    // locked.
    // The server's own word that it ended the session needs no look.
    const bool looks_apart = in_transaction && edit_pid_.load() != 0 && !code.starts_with("57P0");
    if (ended && !is_connection_lost(error)) {
      const std::string driver = error.message;
      error = connection_lost_error(driver);
      // The look below says what became of the changes.
      if (!looks_apart) {
        error.message =
            in_transaction
                ? "The connection to the server was lost; the changes were not saved."
                : "The connection was lost while the changes were committed; they may have been "
                  "saved on the server. Reconnect and read the table again before saving again.";
      }
    }
    if (looks_apart && is_connection_lost(error)) {
      error = with_uncommitted_fate(std::move(error), end_backend_apart(name, edit_pid_.load()));
    }
    // The ROLLBACK lets the server release the locks at once; one it did
    // not answer may never have reached it: the session is ended apart. A
    // session the server ended, or a link given up, takes none.
    if (in_transaction && !is_connection_lost(error) && PQstatus(raw) == CONNECTION_OK &&
        !rolled_back(*conn, cancel_hear_bound(kCancelSendBound, round_trip_)) &&
        edit_pid_.load() != 0) {
      error = with_uncommitted_fate(std::move(error), end_backend_apart(name, edit_pid_.load()));
    }
    conn.reset();
    edit_pid_ = 0;
    return std::unexpected(std::move(error));
  };
  // A batch may wait on a row another connection holds: cancel reaches it
  // here. A cancel that comes between statements ends the batch before its
  // next one or before the COMMIT.
  registration.emplace(*this, *conn, SideEnd::by_server_resent);
  const auto cancelled = [] { return AppError::cancelled(std::string(kBatchCancelledWords)); };
  // Redshift and CockroachDB bound their lock waits their own way.
  const bool bounded = timeout_secs > 0 && (family_ == ServerFamily::postgres || family_ == ServerFamily::greenplum);
  // A checked batch reads and writes in one snapshot: a row committed after
  // the check read that a statement reaches (a cascade too) fails it.
  const std::string start =
      check != nullptr ? "START TRANSACTION ISOLATION LEVEL REPEATABLE READ" : "START TRANSACTION";
  // A row another session holds is waited for no longer than the budget
  // has left.
  const auto lock_ms = std::max<std::int64_t>(
      std::chrono::ceil<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now())
          .count(),
      1);
  const std::string begin =
      bounded ? fmt::format("{}; SET LOCAL lock_timeout = {}", start, lock_ms) : start;
  if (Result<void> begun = conn->run_simple(begin); !begun)
    return fail(std::move(begun.error()), true);
  if (check != nullptr) {
    const std::optional<std::chrono::milliseconds> limit =
        timeout_secs > 0 ? std::optional(std::chrono::seconds(timeout_secs) + kTimeoutGrace) : std::nullopt;
    const std::optional<std::chrono::milliseconds> named =
        timeout_secs > 0 ? std::optional<std::chrono::milliseconds>(std::chrono::seconds(timeout_secs)) : std::nullopt;
    const BatchRead read = [&](std::string_view sql, Params params) -> Result<BatchRows> {
      CV_TRY(check_statement_text(sql));
      Result<std::vector<std::optional<std::string>>> texts = param_texts(params);
      if (!texts) return std::unexpected(std::move(texts.error()));
      const std::vector<const char*> values = pq::param_pointers(*texts);
      const std::string text(sql);
      const StatementBound within(*conn, limit, named);
      Result<PgResult> answer = conn->exec([&](PGconn* c) {
        return PQsendQueryParams(c, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
      });
      if (!answer) return std::unexpected(std::move(answer.error()));
      const PGresult* result = answer->get();
      if (!pq::succeeded(result)) return std::unexpected(conn->error_of(result));
      BatchRows rows;
      for (int r = 0; r < PQntuples(result); ++r) {
        std::vector<std::optional<std::string>>& row = rows.emplace_back();
        for (int c = 0; c < PQnfields(result); ++c) {
          if (PQgetisnull(result, r, c)) {
            row.emplace_back();
          } else {
            row.emplace_back(std::string(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c))));
          }
        }
      }
      return rows;
    };
    if (registration->cancelled()) return fail(cancelled(), true);
    if (Result<void> checked = (*check)(read); !checked) {
      return fail(registration->cancelled() ? cancelled() : std::move(checked.error()), true);
    }
  }
  ChangePipeline pipeline(*conn, timeout_secs > 0 ? std::optional(std::chrono::seconds(timeout_secs)) : std::nullopt);
  if (Result<void> entered = pipeline.enter(); !entered)
    return fail(std::move(entered.error()), true);
  while (std::optional<PlannedItem> item = statements()) {
    if (registration->cancelled()) return fail(cancelled(), true);
    if (!*item) return fail(std::move(item->error()), true);
    if (Result<void> sent = pipeline.send(**item); !sent) return fail(std::move(sent.error()), true);
  }
  if (Result<void> answered = pipeline.finish(); !answered)
    return fail(std::move(answered.error()), true);
  if (registration->cancelled()) return fail(cancelled(), true);
  const std::chrono::steady_clock::time_point commit_sent = std::chrono::steady_clock::now();
  // A COMMIT still unanswered at the time-out may be behind a dead link,
  // and its session is then looked at from a new connection, which opens
  // meanwhile: the whole ends within the time-out and a few seconds.
  std::optional<EarlyLook> look;
  if (timeout_secs > 0)
    look.emplace(request_, name, commit_sent + std::chrono::seconds(timeout_secs));
  Result<void> committed = [&] {
    // A COMMIT waits on no lock: its answer, trickling too, is held to the
    // time-out as a whole.
    std::optional<StatementBound> within;
    if (timeout_secs > 0) {
      within.emplace(*conn, std::chrono::seconds(timeout_secs) + kTimeoutGrace, std::chrono::seconds(timeout_secs));
    }
    return conn->run_simple("COMMIT");
  }();
  if (!committed) {
    return fail(commit_unanswered(*conn, name, std::move(committed.error()), commit_sent,
                                  registration->cancelled(), look ? &*look : nullptr),
                false);
  }
  look.reset();
  // The batch is over before another one may take the connection. A
  // cancel that came during the COMMIT left the connection's waits set to
  // give up, and a request the server had not taken yet may still stop
  // the next batch: the connection is not kept then.
  const bool may_be_stopped = registration->finish() || registration->cancelled();
  registration.reset();
  if (may_be_stopped) {
    conn.reset();
    edit_pid_ = 0;
    return {};
  }

  conn->set_wait_bound(std::nullopt);
  conn->set_statement_timeout(std::nullopt);
  std::optional<EditSlot> replaced;  // released after the lock
  std::lock_guard lock(edit_mutex_);
  replaced.swap(edit_slot_);
  edit_slot_ = EditSlot{name, std::chrono::steady_clock::now(), std::move(conn)};
  return {};
}

AppError PgSession::commit_unanswered(PgConnection& conn, std::string_view database, AppError error,
                                      std::chrono::steady_clock::time_point sent_at, bool by_cancel,
                                      EarlyLook* early) {
  if (!is_connection_lost(error)) return error;
  const std::int64_t pid = edit_pid_.load();
  // Over a link that died under the reply, quiet or trickling, the server
  // may never hear the close: its session is ended from a new connection,
  // and how it stood then says whether the changes were saved. A cancel
  // gives the wait up before the COMMIT may have arrived: it is ended so
  // too. Without the answer the user cannot tell whether to save again,
  // which may write the changes twice: a slow sign-in is waited for.
  const std::optional<BackendSeen> seen =
      (by_cancel || conn.abandoned_over_network()) && pid != 0
          ? end_backend_apart(database, pid, "COMMIT", sent_at, kTimeoutGrace, nullptr, early)
          : std::nullopt;
  if (by_cancel) {
    // Still a lost connection, as the window tells it.
    error = AppError::cancelled(std::string(kCancelAtCommitWords))
                .with_code(kConnectionLostCancelUnansweredCode)
                .with_action("Reconnect to open a new connection.");
  }
  // A COMMIT the server still ran when ended may have been saved or not;
  // so may one out of its transaction that it shows no sign of having read
  // (the last batch's COMMIT is the same text).
  return with_unanswered_commit_fate(std::move(error),
                                     !seen || (seen->running && seen->ran_statement != false)
                                         ? UnansweredCommit::unseen
                                     : !seen->found                 ? UnansweredCommit::gone
                                     : seen->in_transaction         ? UnansweredCommit::rolled_back
                                     : seen->ran_statement == false ? UnansweredCommit::unseen
                                                                    : UnansweredCommit::saved);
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
