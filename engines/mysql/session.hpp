// A live session with a MySQL, MariaDB or SingleStore server: one session
// connection for the editor's statements and two pools, the catalog pool
// (read-only, 60-second statement limit: tree, structure, definitions,
// monitor and account reads, pages, exports, KILL statements) and the edit
// pool (the connection's own read-only setting, matched rows counted:
// grid edits, schema changes, account statements).
//
// Shared by every command running on it. execute and fetch_more take the
// statement lock (one at a time on the session connection); cancel and
// close never take it; every other operation works on its own pooled
// connection and may run beside the editor's statement.
//
// The statement time-out is kept on the client side too, and a cancel
// ends the wait within a few seconds: the statement is stopped with KILL
// QUERY, and when that gets no answer or does not end it, the session
// connection is broken off and the session is lost (reconnect).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/conn_config.hpp"
#include "core/engine/activity_monitor.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/job_scope.hpp"
#include "core/engine/user_admin.hpp"
#include "engines/mysql/flavour.hpp"
#include "engines/mysql/values.hpp"

namespace cv {
struct StatementInfo;
}  // namespace cv

namespace cv::mysql {

class Connection;
class Pool;
enum class Interruption : std::uint8_t;

// What a stop of the session's statement came to: the kill unanswered, or
// answered; and, over a session link that had gone quiet, the session ended
// from another connection, its statement stopped by then or not. Found
// stopped, the server showed a transaction open there (ended_open, which
// the end rolled back), none (ended_idle: the statement had ended, its
// COMMIT too) or did not show it (ended_stopped).
enum class StopEnd : std::uint8_t {
  unanswered,
  heard,
  ended_stopped,
  ended_running,
  ended_open,
  ended_idle
};
// What the server shows of a connection, asked from another one: no
// statement, one at work, or one blocked sending its answer to a client
// that gets none.
enum class ServerStatement : std::uint8_t { none, running, sending };
class PooledConnection;
class ResultStream;

class MySqlSession final : public EngineSession, public ActivityMonitor, public UserAdmin {
 public:
  // Opens the session connection within the connect timeout, probes the
  // server and builds the pools (which open nothing yet). The settings must
  // already have passed validate_conn_config.
  static Result<std::shared_ptr<MySqlSession>> open(const ConnectRequest& request);
  // Whether the server answers: one connection opened as the session's
  // (TLS checked alike) that asks SELECT 1 only, and closed.
  static Result<void> answers(const ConnectRequest& request);
  ~MySqlSession() override;

  // EngineSession.
  const ServerInfo& server_info() const override { return info_; }
  const SqlDialect& dialect() const override;
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text,
                                                 std::uint32_t limit) override;
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  // Sends the text whole with several statements allowed for it alone,
  // answering every statement's result (mysql_next_result) up to the first
  // failure.
  Result<std::optional<SeveralResults>> execute_several(std::string_view sql, std::uint32_t row_limit,
                                                        std::uint32_t timeout_secs) override;
  Result<RowsPage> fetch_more(std::uint32_t limit) override;
  bool release_result() override;
  Result<void> cancel() override;
  // The session connection's statement only for kNoJob; the exports, pages
  // and batches of edits of `job` (each registered under its thread's job
  // as it starts) for any job.
  Result<void> cancel_for(JobId job) override;
  Result<TableStructure> describe_object(const ObjectRef& object) override;
  // The look held to the statement time-out (0: the catalogue's bound).
  Result<TableStructure> describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) override;
  Result<std::string> object_definition(const ObjectRef& object) override;
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override;
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override;
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override;
  // A page's whole wait is held to the statement time-out (0: none), on the
  // server too, and a grace; a page past it fails with timeout "The
  // server's reply did not end within {} s; the connection to it was
  // closed.". query_page keeps the catalog connection's 60 s.
  Result<ResultPage> query_page_within(std::string_view database, std::string_view sql,
                                       Params params, const CellLimits& limits,
                                       std::uint32_t timeout_secs) override;
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override;
  Result<void> stream_rows_within(std::string_view database, std::string_view sql, Params params,
                                  const RowSink& sink, std::uint32_t timeout_secs) override;
  Result<void> stream_rows_each_within(std::string_view database, std::string_view sql, Params params,
                                       const RowSink& sink, std::uint32_t timeout_secs) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  Result<void> apply_changes_within(std::string_view database, const PlannedSource& statements,
                                    std::uint32_t timeout_secs) override;
  // The check reads in a SERIALIZABLE transaction, which InnoDB reads with
  // shared locks.
  Result<void> apply_changes_checked(std::string_view database, const BatchCheck& check,
                                     const PlannedSource& statements, std::uint32_t timeout_secs) override;
  // Save binds every value; the preview writes them as literals, whose
  // backslash escapes a server in NO_BACKSLASH_ESCAPES reads as characters.
  // A preview holding a backslash turns the mode off for its statements and
  // puts the session's mode back, as an SQL export does, so that it gives
  // what Save stores in a session of either mode.
  std::string edits_as_sent(std::span<const std::string> statements) const override;
  ActivityMonitor* monitor() override { return this; }
  UserAdmin* user_admin() override;
  // USE on the session's own connection: one session reaches every database.
  Result<void> use_database(std::string_view database) override;
  Result<void> close() override;

  // ActivityMonitor.
  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(
      const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database,
                                                     std::uint32_t limit) override;
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;

  // UserAdmin.
  AccountModel account_model() const override;
  Result<AccountListing> list_accounts() override;
  Result<AccountPrivileges> account_privileges(const AccountRef& account,
                                               std::string_view database) override;
  Result<void> apply_statements(std::string_view database, std::span<const std::string> statements,
                                std::uint32_t timeout_secs) override;

  MySqlFlavour flavour() const { return flavour_; }
  // The server's id of the session connection, the target of KILL QUERY.
  std::uint32_t session_connection_id() const { return connection_id_; }
  // The session connection's (first) and those of the exports and pages
  // being read, then of the last reads whose connection broke, then the
  // pools' (idle, in use, the last a wait limit gave up). None once the
  // session connection is broken off: the session holds no process on the
  // server then, and a read made elsewhere for it would wait on a server the
  // session already gave up.
  std::vector<std::int64_t> server_process_ids() const override;
  std::size_t connections_unconfirmed() const override;
  // The settings the session's later connections are built from: the
  // password, and prefer resolved to require or disable.
  const ConnectRequest& resolved_settings() const { return resolved_; }

  // Test hook: treats the session as one of another flavour from now on,
  // so the flavour's own paths run against whatever server is at hand.
  void TEST_set_flavour(MySqlFlavour flavour) { flavour_ = flavour; }
  // Test hook: whether a statement or page read waits on the session
  // connection now.
  bool TEST_running() const { return running_.load(); }
  // Test hook: a cancel's KILL of a batch of edits goes out this long after
  // the kill thread saw the batch still running, as a kill held up on its
  // way would.
  void TEST_delay_edit_kills(std::chrono::milliseconds delay) { test_kill_delay_ = delay; }
  // Test hook: the KILL of the session's statement goes out this long
  // after it was asked for, as from a server slow to take the connection.
  void TEST_delay_statement_kills(std::chrono::milliseconds delay) { test_statement_kill_delay_ = delay; }
  // Test hook: a batch's statement past its time-out is stopped this long
  // late, as on a loaded machine.
  void TEST_delay_overdue_stops(std::chrono::milliseconds delay) {
    test_overdue_stop_delay_ = delay;
  }

  struct SessionState;

 private:
  MySqlSession();

  // A connection of the catalog pool; its failure mapped with the password.
  // Ends its wait for a connection, and the opening of one, within the
  // connect time-out; the catalogue's call then ends as a whole a few
  // seconds later, whatever trickles in.
  Result<PooledConnection> take_catalog_connection();
  // A job's catalogue read on `connection`, which the job's cancel closes
  // while the holder lives (none outside a job).
  std::shared_ptr<void> listed_for_cancel(Connection& connection);
  // The batch of apply_changes_within, `check` (none: unchecked) read first.
  Result<void> apply_batch(std::string_view database, const BatchCheck* check, const PlannedSource& statements,
                           std::uint32_t timeout_secs);
  // `taken` with its waits on the server limited to the connect time-out
  // and a few seconds; a wait past that fails as timeout.
  Result<PooledConnection> limited(Result<PooledConnection> taken) const;
  // When a call that began at `began` must have its connection.
  std::chrono::steady_clock::time_point connected_by(std::chrono::steady_clock::time_point began) const;
  AppError connect_timed_out() const;
  struct KillAttempt;
  class ExportRegistration;
  struct SideOpening;
  // A connection of `pool` for an export, a page, a batch of edits or an
  // account change: the wait for it (an opening that the server does not
  // answer, a full pool) ends when the work is cancelled, with kind
  // cancelled and `cancelled`.
  Result<PooledConnection> take_side_connection(const std::shared_ptr<Pool>& pool,
                                                std::string_view cancelled);
  // Runs `sql`, a statement that readies `connection` (taken for a call
  // that began at `began`) for the work: part of its opening, it ends by
  // the connect time-out, and at the cancel with kind cancelled and
  // `cancelled`, the connection then closed.
  Result<void> ready_opened(PooledConnection& connection,
                            std::chrono::steady_clock::time_point began, std::string_view sql,
                            std::string_view cancelled);
  // cancel and cancel_for: every job's work, or `job`'s only.
  Result<void> cancel_work(std::optional<JobId> job);
  // Sends "KILL QUERY {}" for the session connection from a catalog
  // connection, on a thread of its own, and waits for its answer at most
  // `bound` (an attempt still under way is waited for instead of sending
  // another); an unknown thread counts as done.
  Result<void> kill_running_query(std::chrono::milliseconds bound);
  // Stops the wait on the session connection: KILL QUERY, then, when the
  // wait has not ended shortly after, the connection is interrupted for
  // `reason`; a session the server heard the kill for is ended there
  // first (end_quiet_session), so that no transaction stays open.
  void stop_statement(Interruption reason);
  void end_quiet_session();
  // Runs `work` on the session connection (statement lock held) as the
  // running wait that cancel stops, under the statement time-out plus a
  // grace when `timeout_secs` is not 0; true when that passed and the
  // statement was stopped.
  bool watched(std::uint32_t timeout_secs, const std::function<void()>& work);
  // Whether the running wait ended before `until`.
  bool wait_run_end(std::chrono::steady_clock::time_point until);
  void set_running(bool running);
  // Ends the open result, stopping the server's work on it; false when
  // there is none. Called with statement_lock_ held.
  bool give_up_open(SessionState& state);
  // Stops, from the catalog pool, the statement running on the side
  // connection `id`; false when the server did not take the kill within a
  // short bound.
  // Stops the statement on connection `id`; whether the server answered.
  // With `held`, first looks whether it waits on a lock another session
  // holds (false when the server does not say); with `shown`, what the
  // server showed of the connection before the stop (none when it did not
  // say).
  bool stop_side_query(std::uint32_t id, bool* held = nullptr,
                       std::optional<ServerStatement>* shown = nullptr);
  // How long a pooled connection's wait may see nothing from the server.
  std::chrono::seconds silence_limit() const;
  // How long a server asked apart (a kill, a look) has to answer.
  std::chrono::milliseconds alive_ask_bound() const;
  // The rows of `sql` on a side connection, which cancel reaches. An
  // export (`lift_time_limit`) reads typed values with no time limit; a
  // page's whole wait ends `bound` (when set) after it starts. With
  // `timeout_secs` (the user's statement time-out, 0: none) a silence may
  // last that long, not the explorer's short limit. `each_slice`: each
  // batch of rows must also arrive whole within that time-out, counted
  // from the end of the one before (a compare's read).
  Result<std::uint64_t> read_rows_into_sink(std::string_view sql, Params params,
                                            const CellCut& cut, bool lift_time_limit,
                                            const RowSink& sink,
                                            std::optional<std::uint32_t> bound_secs = std::nullopt,
                                            std::uint32_t timeout_secs = 0, bool each_slice = false);
  Result<StatementResult> run_first_page(SessionState& state, std::string_view sql,
                                         const std::vector<std::optional<std::string>>& params,
                                         std::uint32_t row_limit);
  // The first page of each statement of a text of several, `statements` its
  // analysis; the last one's stays open when it has more.
  SeveralResults run_all_pages(SessionState& state, std::string_view sql,
                               const std::vector<StatementInfo>& statements, std::uint32_t row_limit);
  // execute and execute_several past their checks: `run` on the session
  // connection under the time limit, with the row limit clamped. `writes`:
  // the statements may change data, which a cancel that cannot tell how
  // they ended says may have been saved; `commits`: the statement is a
  // COMMIT, which a session found idle with no transaction open has done.
  Result<SeveralResults> run_on_session(
      std::uint32_t row_limit, std::uint32_t timeout_secs, bool writes, bool commits,
      const std::function<SeveralResults(SessionState&, std::uint32_t)>& run);
  std::optional<std::string_view> secret() const;

  // Constant after open (flavour_ changes only through the test hook).
  ConnectRequest resolved_;
  ServerInfo info_;
  MySqlFlavour flavour_ = MySqlFlavour::mysql;
  std::uint32_t connection_id_ = 0;
  // One round trip to the server, measured at connect: a cancel's bounds
  // follow it (see cancel_hear_bound).
  std::chrono::milliseconds round_trip_{0};
  std::shared_ptr<Pool> catalog_pool_;
  std::shared_ptr<Pool> edit_pool_;
  // Whether the server was seen ending a connection of the session (its
  // own or a pool's) since one last opened: what tells a connection the
  // server refused, gone, from one reset at its end (the client words both
  // alike).
  std::shared_ptr<std::atomic<bool>> server_ended_ = std::make_shared<std::atomic<bool>>(false);

  // Guards state_: the session connection, its open result and the time
  // limit it runs under.
  std::mutex statement_lock_;
  std::unique_ptr<SessionState> state_;

  // The session connection, constant after open; any thread may interrupt it.
  Connection* session_connection_ = nullptr;

  // Set exactly while a statement or page read works on the session
  // connection; its end is signalled on running_cv_.
  std::atomic<bool> running_{false};
  // The job the running statement works for (kNoJob: the editor's).
  std::atomic<JobId> running_job_{kNoJob};
  std::mutex running_mutex_;
  std::condition_variable running_cv_;
  // The session connection's bytes received as the watched statement went
  // out (kNoMark: unknown), and whether more had come by its time-out: a
  // reply that trickled in, not a server that said nothing.
  static constexpr std::uint64_t kNoMark = ~std::uint64_t{0};
  std::atomic<std::uint64_t> reply_mark_{kNoMark};
  std::atomic<bool> reply_trickled_{false};
  void mark_reply_start();
  // How the last watched wait with no time-out was given up as silent, if
  // it was: written by its alarm, read once that is gone.
  std::optional<AppError> silence_given_up_;

  // The KILL QUERY under way, if any.
  std::mutex kill_mutex_;
  std::shared_ptr<KillAttempt> kill_attempt_;

  // The catalog connections of the running exports and pages, which
  // cancel breaks off; guarded by exports_mutex_.
  struct SideRun {
    SideRun(Connection* side, std::uint32_t side_id, JobId for_job) : connection(side), id(side_id), job(for_job) {}
    Connection* const connection;
    const std::uint32_t id;
    const JobId job;
    std::atomic<bool> cancelled{false};
    // Whether the server took the cancel's stop, once that is known.
    std::mutex stop_mutex;
    std::condition_variable stop_known;
    std::optional<bool> stop_heard;  // guarded by stop_mutex
  };
  mutable std::mutex exports_mutex_;
  std::vector<std::shared_ptr<SideRun>> exports_;
  // The server's ids of the last connections of reads that ended with their
  // connection broken: over a link gone dead the server may still run them,
  // and whoever ends this session's work there ends them too. Guarded by
  // exports_mutex_.
  std::deque<std::uint32_t> lost_ids_;
  // The connections being opened for exports, pages and batches, whose wait
  // cancel ends; guarded by exports_mutex_.
  std::vector<std::shared_ptr<SideOpening>> side_openings_;
  std::atomic<std::chrono::milliseconds> test_kill_delay_{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::milliseconds> test_statement_kill_delay_{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::milliseconds> test_overdue_stop_delay_{std::chrono::milliseconds(0)};
  // The edit connections of the running batches, which cancel stops with a
  // KILL QUERY so that their transaction rolls back; guarded by
  // exports_mutex_.
  struct EditRun {
    EditRun(std::uint32_t connection_id, Connection& c) : id(connection_id), job(current_job()), connection(&c) {}
    const std::uint32_t id;
    const JobId job;
    std::atomic<bool> cancelled{false};
    // The batch is over; its connection may serve others.
    std::atomic<bool> ended{false};
    // Guards the ones below against a cancel that gives the connection up.
    std::mutex mutex;
    Connection* connection;  // none once the batch is over
    // The COMMIT was sent: given up now, the batch might be saved or not.
    bool committing = false;
    // A cancel the server did not hear closed the connection.
    bool given_up = false;
    // What the server showed of the batch when a cancel gave its unanswered
    // COMMIT up: the batch's own words come from it.
    std::optional<UnansweredCommit> commit_fate;
    // Set while such a cancel asks the server: its end of the session may
    // fail the COMMIT before the fate is known, which is then waited for.
    bool fate_pending = false;
    std::condition_variable fate_known;
  };
  std::vector<std::shared_ptr<EditRun>> edit_runs_;
  // Lists a batch's edit connection for cancel while the batch runs.
  class EditRegistration {
   public:
    EditRegistration(MySqlSession& session, std::uint32_t connection_id, Connection& connection)
        : session_(session), run_(std::make_shared<EditRun>(connection_id, connection)) {
      std::lock_guard lock(session_.exports_mutex_);
      session_.edit_runs_.push_back(run_);
    }
    ~EditRegistration() {
      {
        std::lock_guard lock(run_->mutex);
        run_->connection = nullptr;
      }
      run_->ended.store(true);
      std::lock_guard lock(session_.exports_mutex_);
      std::erase(session_.edit_runs_, run_);
    }
    EditRegistration(const EditRegistration&) = delete;
    EditRegistration& operator=(const EditRegistration&) = delete;
    bool cancelled() const { return run_->cancelled.load(); }
    const std::shared_ptr<EditRun>& run() const { return run_; }
    // The COMMIT goes out from now on; false when a cancel closed the
    // connection first.
    bool begin_commit() {
      std::lock_guard lock(run_->mutex);
      if (run_->given_up) return false;
      run_->committing = true;
      return true;
    }

   private:
    MySqlSession& session_;
    std::shared_ptr<EditRun> run_;
  };

  // Stops the statement of the batch `run` on its connection `c`, whose
  // statement time-out `timeout_secs` passed (or what was left of it, `let`
  // after the statement began) while `runs` answered true: a KILL QUERY
  // from the catalog pool, and the connection given up as silent when the
  // server does not take it or the statement goes on past it. True when
  // the server ended the statement itself; `held` then tells whether the
  // statement waited on a lock another session holds.
  bool stop_overdue_edit(const std::shared_ptr<EditRun>& run, Connection& c,
                         std::uint32_t timeout_secs, std::chrono::milliseconds let,
                         const std::function<bool()>& runs, std::atomic<bool>& held);
  // Ends the transaction a failed batch left open on `connection` (server
  // id `id`): one
  // `cancelled` between statements is rolled back within a cancel's bound
  // (others as the connection goes back to the pool);
  // one whose connection is broken off is killed from a new connection
  // before the batch returns, since over a link gone dead the server would
  // hold it, with its row locks, until the link returns. How it ended:
  // rolled back over its own connection, ended from a new one, found gone
  // already, or not heard (it may stay open there).
  enum class BatchEnd : std::uint8_t { rolled_back, ended, gone, unheard };
  BatchEnd end_open_batch(PooledConnection& connection, std::uint32_t id, bool cancelled);
  // Limits the waits of an edit connection under a statement time-out
  // (0: none) as limited() does, past the time-out and its stop.
  void limit_edit_waits(PooledConnection& connection, std::uint32_t timeout_secs) const;
  // Lets a batch with no statement time-out wait as long as the server
  // works on its statement (one waiting on a row lock until the server's
  // lock wait timeout): a silence is given up only once the server, asked
  // apart, no longer answers or runs it.
  void wait_while_the_server_works(PooledConnection& connection) const;
  // `error`, of a batch's COMMIT on the edit connection `id` given up
  // without the server's answer: the connection is ended from another, and
  // the words say whether the changes were saved, as far as the server
  // showed it then.
  AppError commit_unanswered(EditRun& run, AppError error);
  // The failure of a COMMIT given up at the statement time-out `timeout_secs`.
  static AppError commit_timed_out(std::uint32_t timeout_secs);
  // The failure of a batch whose answers, trickling in, did not all come
  // within the statement time-out `timeout_secs` and its grace.
  static AppError batch_timed_out(std::uint32_t timeout_secs);

  // The stop of the editor's statement a cancel asked for, going on after
  // the cancel answered: the kill, then the socket closed when the server
  // does not act on it. Last, so it ends before what it uses goes.
  std::atomic<bool> stopping_{false};
  // What the last stop's kill came to on the server.
  std::atomic<StopEnd> stop_heard_{StopEnd::heard};
  std::mutex stopper_mutex_;
  std::jthread stopper_;  // guarded by stopper_mutex_
};

// The texts of JSON parameter values as the server receives them: none for
// null, strings as they are, booleans as 1 and 0, numbers in their shortest
// form, arrays and objects as compact JSON.
std::vector<std::optional<std::string>> param_texts(Params params);
// The text of one such value.
std::optional<std::string> param_text(const ParamValue& value);

}  // namespace cv::mysql
