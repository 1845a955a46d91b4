// What the query, explorer and table commands share: replies built with the
// JSON writer, the danger reasons of analysed statements, the settings they
// run with, the session's table-structure cache, the record of which
// session runs a statement (for cancel) and the run history recorder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/guards.hpp"
#include "app/state/transfers.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection.hpp"
#include "core/records/library.hpp"
#include "core/records/settings.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/split_statements.hpp"
#include "store/library_records.hpp"

namespace cv {
class EngineSession;
class SqlDialect;
struct TableStructure;
struct ObjectRef;
struct ResultPage;
struct CellLimits;
}  // namespace cv

// Binds the value of a Result to `name`, or returns its error from the
// enclosing function.
#define CV_QUERY_ASSIGN(name, expr)                                        \
  auto name##_result_ = (expr);                                            \
  if (!name##_result_) return std::unexpected(std::move(name##_result_).error()); \
  auto name = std::move(*name##_result_)

namespace cv::app {

class AppState;
class LiveSession;
class SessionLease;

// The largest editor text the run, plan and analysis commands take.
inline constexpr std::size_t kMaxEditorTextBytes = 8u * 1024u * 1024u;

// The reply written by `write`, kept as its JSON text.
template <class F>
Result<json::RawJson> json_reply(F&& write) {
  json::RawJson reply;
  json::Writer w(reply.text);
  write(w);
  return reply;
}

// A small reply as its JSON text.
template <class T>
json::RawJson raw_reply(const T& value) {
  return {json::to_json(value)};
}

// {"status":"needs_confirmation","request":{...}}: a guarded command asks.
Result<json::RawJson> needs_confirmation_reply(const ConfirmRequest& request);

// The user-facing text of one danger.
std::string_view destructive_reason_text(DestructiveReason reason);
// The words of one statement's danger: a DELETE or UPDATE with a WHERE of
// its own that may hold for every row is not told it has none.
std::string destructive_reason_words(DestructiveReason reason, std::string_view statement, Flavor flavor);
// One text per statement with a danger, in statement order; writes when any
// statement writes. `script` is the text the statements were split from.
WriteCheck statement_danger_reasons(std::span<const StatementInfo> statements, std::string_view script,
                                    Flavor flavor);
// The statements of `sql` in the session's language, classified as its
// server reads them: a MySQL or MariaDB server's versioned comments by the
// session's version, as the editor's Run reads them, and a column's type
// change against the column's present type.
//
// `looks`, when given, holds the looks taken at a key-value server (a
// renamed command's name, whether a key holds a value) to the command's
// time-out; see ServerLooks.
class ServerLooks;
std::vector<StatementInfo> session_statements(EngineSession& engine, std::string_view sql,
                                              ServerLooks* looks = nullptr);

// The looks the write guard takes at a key-value server before a command
// is sent share the command's statement time-out (0: the browsing bound):
// one deadline for them all. The first the server does not answer (a
// time-out, a lost or unopened connection, a cancel) ends the rest, and
// `unanswered` then holds the failure that ends the command unsent: a
// command is not sent to a server that just failed to answer.
class ServerLooks {
 public:
  explicit ServerLooks(std::uint32_t timeout_secs);
  // One look, within what is left of the time-out.
  Result<ResultPage> look(EngineSession& engine, std::string_view database, std::string_view line,
                          const CellLimits& limits);
  const std::optional<AppError>& unanswered() const { return unanswered_; }

 private:
  std::uint32_t timeout_secs_;
  std::chrono::steady_clock::time_point until_;
  std::optional<AppError> unanswered_;
};
// The parts of a name as a statement writes it ("s"."T", `db`.t), quotes
// removed and doubled quotes read; an unquoted part is folded to lower case
// where the server folds it (PostgreSQL).
std::vector<std::string> written_name_parts(std::string_view written, Flavor flavor);
// A column's present type as the session's server shows it (PostgreSQL,
// MySQL and MariaDB, DuckDB), for judging a type change; none for another
// server or where the column is not found. `database` and `schema`, when
// given, are where the statements run instead of the session's own.
ColumnTypeSource::Lookup column_type_lookup(EngineSession& engine, std::string database = {},
                                            std::string schema = {});
// What else a type change and a script's tables are judged by, as the
// session's server tells it: a PostgreSQL domain's base type, a MySQL or
// MariaDB session's sql_mode, whether a table is there. With
// `editor_connection`, the sql_mode is read where the editor's statements
// run, as an earlier run there left it; else a pooled connection's.
ColumnTypeSource::Catalogue session_catalogue(EngineSession& engine, std::string database = {},
                                              std::string schema = {}, bool editor_connection = false);

// The statements earlier runs prepared on a MySQL or MariaDB session,
// whose server does not tell their texts: what the session remembers of
// them, for Catalogue::prepared_text. Before a run, forget_prepared drops
// every one its statements may prepare or drop again (all of them for a
// statement that may prepare any); remember_prepared then keeps the text
// of each PREPARE that ran.
std::function<std::optional<std::optional<std::string>>(std::string_view)> remembered_prepared(
    const LiveSession& session);
void forget_prepared(LiveSession& session, std::string_view sql, std::span<const StatementInfo> statements,
                     Flavor flavor);
void remember_prepared(LiveSession& session, std::string_view statement, Flavor flavor);

// A key-value session's own names of its commands, read by COMMAND INFO on
// a pooled connection: a renamed command is judged as what it is. Empty
// for another engine.
RedisCommandNames::Lookup redis_command_lookup(EngineSession& engine, ServerLooks* looks = nullptr);

// A key-value session's answer to a reading command that answers a number
// (EXISTS k, LLEN k), on a pooled connection; empty for another engine.
RedisCommandNames::Probe redis_key_probe(EngineSession& engine, ServerLooks* looks = nullptr);

// The row limit (1..100000) and time-out (at most 86400 s) of the settings,
// clamped again in case a record predates normalisation.
std::uint32_t effective_row_limit(const Settings& settings);
std::uint32_t effective_timeout_secs(const Settings& settings);

// The saved connection and the settings, read concurrently.
Result<std::pair<SavedConnection, Settings>> load_guard_inputs(const AppState& state,
                                                               const std::string& connection_id);

// The structure of `object` from the session's cache, fetched through
// describe_with_row_identity when the entry is missing or stale.
Result<std::shared_ptr<const TableStructure>> get_table_structure(const AppState& state,
                                                                  LiveSession& live,
                                                                  const ObjectRef& object);
// The same, a read of the engine held to the statement time-out
// (`timeout_secs`, describe_object_within): a job's look at its table.
Result<std::shared_ptr<const TableStructure>> get_table_structure(const AppState& state,
                                                                  LiveSession& live,
                                                                  const ObjectRef& object,
                                                                  std::uint32_t timeout_secs);
// "orders is a MyISAM table" when `table` is kept by a MySQL-family engine
// that cannot roll back (MyISAM, Aria, MEMORY…), so that what a job wrote
// stays whatever its transaction; none otherwise. A look that failed is no
// answer: its error, said as the look's, comes back.
Result<std::optional<std::string>> non_transactional_table(EngineSession& engine, const ObjectRef& table);

// Stores a freshly read structure as the cache entry of `object`.
void refresh_table_structure(const AppState& state, LiveSession& live, const ObjectRef& object,
                             std::shared_ptr<const TableStructure> structure);

// The transaction state after one statement of the editor or the console:
// a failed statement never ends a transaction.
void track_transaction(LiveSession& live, const SqlDialect& dialect, std::string_view text,
                       bool succeeded);

struct KeptCancel;

// Marks `live` as running a statement while it lives, so a cancel can tell
// whether it met a running statement.
class RunningStatement {
 public:
  explicit RunningStatement(const LiveSession& live);
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;
  ~RunningStatement();

  // The error to answer for a failed statement: the engine's own. It is
  // of kind cancelled only when the cancel itself ended the statement; a
  // time-out or a lost connection keeps its kind while a cancel is pending.
  AppError failure(AppError error) const;

  // Whether a cancel answered true while this statement ran (note_cancel
  // named it). A read whose rows came anyway ends as cancelled: the user
  // was told the cancel took.
  bool cancel_answered() const;

 private:
  const LiveSession* live_;
  std::uint64_t number_ = 0;
  // Set when the statement starts under a cancel kept for its run: the
  // cancel is sent until the statement ends.
  std::shared_ptr<KeptCancel> kept_;
};

// The number of the newest statement running on `live`, if one is; that
// statement is marked as cancelled (RunningStatement::cancel_answered).
std::optional<std::uint64_t> note_cancel(const LiveSession& live);

// A command that runs statements on a session, from the moment it is
// accepted until it ends. A cancel of the session that comes before the
// statement is running (still queued, reading its settings, not yet sent)
// is kept here: each statement the command starts from then on is
// cancelled as it starts, rather than left to its whole time-out.
class AcceptedRun {
 public:
  explicit AcceptedRun(std::string session_id);
  AcceptedRun(const AcceptedRun&) = delete;
  AcceptedRun& operator=(const AcceptedRun&) = delete;
  ~AcceptedRun();

  // Makes `run` the calling thread's while it lives: the statements
  // started on this thread meanwhile are the run's.
  class OnThisThread {
   public:
    explicit OnThisThread(AcceptedRun& run);
    OnThisThread(const OnThisThread&) = delete;
    OnThisThread& operator=(const OnThisThread&) = delete;
    ~OnThisThread();

   private:
    AcceptedRun* previous_;
  };

  // Whether a cancel of the session answered true while the run lived.
  bool cancel_asked() const { return flag_->load(); }

 private:
  friend bool cancel_accepted_runs(const std::string& session_id);
  friend CancelFlag accepted_run_cancel();
  friend class RunningStatement;
  const std::string session_id_;
  bool cancelled_ = false;  // guarded by the book's mutex
  // Set with cancelled_, for work of the run that is no statement.
  const CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
};

// Marks every accepted run of the session cancelled; true when there was one.
bool cancel_accepted_runs(const std::string& session_id);

// The flag a cancel of the calling thread's run sets, for the run's work
// before its statement (the table structure a page reads first, which may
// wait on a connection being opened): a CancelRelay passes it on. A flag
// nothing sets off a run.
CancelFlag accepted_run_cancel();

// True while the statement numbered `statement` by note_cancel runs on `live`.
bool still_running(const LiveSession& live, std::uint64_t statement);

// Collects the history entries of one run and, when history is kept, hands
// them in batches of 100 and at the end to a detached write
// (start_history_batch): the run never waits for the store.
class HistoryRecorder {
 public:
  // `saved_secrets`: the session's (LiveSession::saved_secrets), masked
  // where a statement holds one as a literal. `named`: those of them a
  // statement may use as a bare name, which stays (a column named test).
  HistoryRecorder(const AppState& state, const SavedConnection& connection,
                  const Settings& settings, const std::string& database, Flavor flavor,
                  std::vector<std::string> saved_secrets = {}, std::vector<std::string> named = {});
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;
  ~HistoryRecorder();

  void record(std::string_view statement, std::uint64_t duration_ms,
              const Result<std::optional<std::int64_t>>& outcome);
  void flush();

 private:
  const AppState& state_;
  bool keep_;
  std::string connection_id_;
  std::string connection_name_;
  std::string database_;
  std::uint32_t max_entries_;
  std::uint32_t max_days_;
  std::optional<Flavor> redact_flavor_;
  Flavor flavor_;
  std::vector<std::string> saved_secrets_;
  std::vector<std::string> named_;
  std::vector<store::HistoryEntry> pending_;
};

}  // namespace cv::app
