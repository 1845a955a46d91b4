// The session of the PostgreSQL family: one per live connection, shared by
// the application state and the commands running on it.
//
// A session holds four kinds of server connection:
// - main: the editor's statements (execute, fetch_more, explain), guarded by
//   one mutex for a whole execute or fetch_more; cancel never takes it;
// - catalog: one per database, cached up to the pool size, read-only with a
//   60-second statement timeout; grid pages and every catalog query;
// - export: one per stream_rows call;
// - edit: one cached connection for grid edits, reused within 60 seconds.
// Operations may be called from any thread, concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/job_scope.hpp"
#include "core/engine/read_timeout.hpp"
#include "engines/postgres/catalog_queries.hpp"
#include "engines/postgres/connect.hpp"
#include "engines/postgres/family.hpp"
#include "engines/postgres/notices.hpp"
#include "engines/postgres/type_cache.hpp"

namespace cv::postgres {

class PgConnection;
class CancelKey;
class RowStream;
class WaitInterrupt;

// invalid_input "The statement has {} parameter(s) but {} value(s) were
// given." with the action "Fill in a value for every $n placeholder." when
// the counts differ.
[[nodiscard]] Result<void> check_parameter_count(std::size_t statement_params, std::size_t values);

// The cell limits of the editor's pages: 256 KiB of text, 32 bytes of bytea.
inline constexpr CellLimits kPageCellLimits{262144, 32};

// How long a cached edit connection may sit idle and still be reused.
inline constexpr std::chrono::seconds kEditConnectionIdle{60};

// How long past a statement's time-out the server may stay silent before
// its connection is given up: the server itself ends the statement at the
// time-out, so its silence means it is not there any more.
inline constexpr std::chrono::seconds kTimeoutGrace{2};
// How long a cancelled statement has to end before its connection is given
// up: lost when the server did not take the request, else closed to end a
// reply still on its way (a slow link), which the user waits no longer for.
inline constexpr std::chrono::milliseconds kCancelGrace{1000};
// How long cancel waits for the server to take the request.
inline constexpr std::chrono::milliseconds kCancelSendBound{1000};
// How long a cancel waits, beside its answer, for the server to take the
// request: a statement whose server has not taken it by then is given up,
// since nothing else will end it.
inline constexpr std::chrono::milliseconds kCancelTakenBound{250};
// How long a reply given up at a cancel had to be quiet for its link to be
// taken as possibly dead (a live link streaming rows is never quiet that
// long); one given up at its time-out, the larger of this and half of it.
inline constexpr std::chrono::milliseconds kQuietReply{1000};
// How long a backend ended from another connection is looked at for its
// end: a live one is gone within milliseconds; one still there is said to
// be being ended (its process may be stopped, and ends once it runs), and
// the answer of a cancel does not wait for it any longer.
inline constexpr std::chrono::milliseconds kBackendGoneBound{300};
// The longest wait limit of a catalog connection: its statement time-out
// and the grace (shortened to the connect time-out's, see
// browse_wait_limit).
inline constexpr std::chrono::milliseconds kCatalogWaitLimit{
    std::chrono::seconds(kCatalogStatementTimeoutSecs) + kTimeoutGrace};

// What the server showed of a backend as another connection ended it.
struct BackendSeen {
  bool found = false;           // still there, and now ended
  bool running = false;         // in a statement
  bool in_transaction = false;  // inside a transaction, which the end rolls back
  // Whether its last statement was the one asked about; none when the
  // server shows no statement text. Not where its state last changed
  // before that statement was sent: the same text run before is no sign
  // that the backend read it again.
  std::optional<bool> ran_statement;
  // Still there kBackendGoneBound after it was told to end: its process
  // may act on no request (stopped, or hung), in which case it read no
  // cancel either and ends once it runs again.
  bool lingers = false;
};

class PgSession final : public EngineSession, public CatalogContext {
 public:
  // Validates the settings, opens the main connection and probes the
  // server (version, user, database, recovery state, TLS). `make_catalog`
  // builds the session's catalog operations. Errors: those of
  // validate_conn_config, build_tls_client_config, open_pg_connection, and
  // pg_error records of failed probe queries.
  static Result<std::shared_ptr<PgSession>> open(
      const ConnectRequest& request,
      std::unique_ptr<CatalogQueries> (*make_catalog)(CatalogContext&) = &make_catalog_queries);
  // Whether the server answers: the settings checked as open checks them,
  // one connection that asks SELECT 1 only (its port not probed for
  // another kind of server), and closed.
  static Result<void> answers(const ConnectRequest& request);
  // The table of pg_catalog another session holds so that a new session
  // waits to read it: each one locked in turn without waiting, on a
  // connection that names them with no search path to look up.
  static Result<std::optional<std::string>> held_system_table(const ConnectRequest& request);

  ~PgSession() override;

  // EngineSession (and CatalogContext where the two share an operation).
  const ServerInfo& server_info() const override { return server_info_; }
  const SqlDialect& dialect() const override;
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text,
                                                 std::uint32_t limit) override;
  // A statement outside a transaction that changes data, whose reply is
  // given up at its time-out or silence, is told as possibly saved, or as
  // saved or not where its session, ended from a new connection, shows it.
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  Result<RowsPage> fetch_more(std::uint32_t limit) override;
  bool release_result() override;
  // Sends a protocol cancel request for the main connection while one of
  // its statements runs, on a thread of its own: the answer does not wait.
  // A statement whose server has not taken the request kCancelTakenBound
  // later, or that has not ended as long again after the taking (at most
  // kCancelGrace after the cancel), is given up and the session is lost. Running exports are given up at once.
  Result<void> cancel() override;
  // The main connection's statement only for kNoJob; a job's exports,
  // edits, pages and catalog reads (each registered under the thread's job
  // as it starts) for any job.
  Result<void> cancel_for(JobId job) override;
  Result<TableStructure> describe_object(const ObjectRef& object) override;
  // The same held to `timeout_secs` (0: the catalog's own bounds) on the
  // server too, each read taking the calling job's cancel there.
  Result<TableStructure> describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) override;
  Result<std::string> object_definition(const ObjectRef& object) override;
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override;
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override;
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override;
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
  // With no time-out of its own, a batch whose link goes silent for the
  // connect time-out and its grace asks the server apart and waits on
  // only while the server still works on it (a row lock it waits for).
  // Given up over a link gone quiet, its session is ended from a new
  // connection and the words say whether the changes were saved.
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  // A statement of the batch that waits on a lock another session holds
  // for the time-out is stopped on the server (lock_timeout, for the
  // batch's transaction only).
  Result<void> apply_changes_within(std::string_view database, const PlannedSource& statements,
                                    std::uint32_t timeout_secs) override;
  // The check reads in a REPEATABLE READ transaction, the batch's snapshot.
  Result<void> apply_changes_checked(std::string_view database, const BatchCheck& check,
                                     const PlannedSource& statements, std::uint32_t timeout_secs) override;
  ActivityMonitor* monitor() override;
  UserAdmin* user_admin() override;
  // The backend of the main connection, where the user's statements run.
  // Every connection of the session now open: its own, the catalog ones,
  // the kept edit one and those of running exports; and the latest of those
  // lost to their link or given up, whose backends the server may still
  // hold (an export's whose link was reset lasted only while it ran).
  std::vector<std::int64_t> server_process_ids() const override;
  std::size_t connections_unconfirmed() const override { return unconfirmed_.load(); }
  // Cancels a running statement, empties the catalog cache and closes the
  // edit connection. Never fails.
  // The search path of the session's own connection: the schema, then public.
  Result<void> use_schema(std::string_view schema) override;
  Result<void> close() override;

  // CatalogContext.
  Result<std::shared_ptr<CatalogConnection>> catalog_client(std::string_view database) override;
  ServerFamily family() const override { return family_; }
  bool legacy_server() const override { return legacy_server_; }
  const ConnConfig& config() const override { return request_.config; }

  // Test hooks.
  // The cached catalog connection of `database` when one is open.
  std::shared_ptr<CatalogConnection> TEST_find_catalog_connection(std::string_view database);
  // Makes the cached edit connection look idle for `age`.
  void TEST_age_edit_connection(std::chrono::seconds age);
  // The cached edit connection's identity, for reuse checks (null: none).
  const void* TEST_edit_connection_id();
  // The wait limit of catalog connections opened from now on.
  void TEST_set_catalog_wait_limit(std::chrono::milliseconds limit) {
    catalog_wait_limit_ = limit;
  }

 private:
  // stream_rows_within and stream_rows_each_within: under a time-out each
  // FETCH's answer must arrive whole within it, the slices sized to the
  // link's pace, so a reply that trickles ends while a slow export that
  // keeps moving runs on.
  Result<void> stream_rows_bounded(std::string_view database, std::string_view sql, Params params,
                                   const RowSink& sink, std::uint32_t timeout_secs);
  struct MainConnection {
    std::unique_ptr<PgConnection> connection;
    // The rows of the last statement not delivered yet.
    std::unique_ptr<RowStream> pending;
    // The statement whose rows are pending, and whether it ran outside a
    // transaction: a read of its rows given up settles its session as the
    // statement's own wait does.
    std::string pending_sql;
    bool pending_autocommitted = false;
    // The statement timeout last set on the connection, in seconds.
    std::optional<std::uint32_t> applied_timeout;
    // The timeout was set inside a transaction, whose end may undo it.
    bool timeout_set_in_transaction = false;
    // When the last statement went out to be executed; none while it was
    // only being prepared, which runs nothing.
    std::optional<std::chrono::steady_clock::time_point> executed_at;
    NoticeReceiver notices;
  };
  struct CatalogEntry {
    std::string database;
    std::shared_ptr<CatalogConnection> connection;
  };
  struct EditSlot {
    std::string database;
    std::chrono::steady_clock::time_point last_use;
    std::unique_ptr<PgConnection> connection;
  };
  // The server's process id of the edit connection, kept or in use; 0 when
  // there is none.
  std::atomic<std::int64_t> edit_pid_{0};
  // How cancel ends a statement running on a connection beside the main one.
  enum class SideEnd : std::uint8_t {
    // An export's or a grid page's: the connection is given up at once (a
    // reply that trickles in would hold the wait however the server acts).
    at_once,
    // A batch of edits': the server ends it and its transaction rolls back;
    // the request is sent again on each cancel, as the batch runs several
    // statements.
    by_server_resent,
    // A catalog read's: the server ends it; sent once, the statement is one.
    by_server,
  };
  // What cancel needs of a statement running on a connection beside the
  // main one, and the job it runs for.
  struct SideStatement {
    SideStatement(std::shared_ptr<CancelKey> key, std::shared_ptr<WaitInterrupt> wait,
                  std::int64_t backend_pid, SideEnd how, JobId for_job)
        : cancel(std::move(key)), interrupt(std::move(wait)), pid(backend_pid), end(how), job(for_job) {}
    std::shared_ptr<CancelKey> cancel;
    std::shared_ptr<WaitInterrupt> interrupt;
    std::atomic<bool> cancel_sent{false};
    const std::int64_t pid;
    const SideEnd end;
    const JobId job;
    // A request the server acts on is sent only while the statement is
    // still in flight, held from the send to the server's answer: one that
    // landed after the statement ended would stop the next statement on
    // the connection, whoever runs it.
    std::mutex send_mutex;
    bool ended = false;           // guarded by send_mutex
    bool unanswered_send = false;  // guarded by send_mutex: may still land
  };
  // Where a registration lists its statement: a side connection's in
  // side_statements_ under the calling thread's job, the main connection's
  // as main_statement_, which cancel(), the editor's cancel and a cancel of
  // the job that runs it reach.
  enum class Listing : std::uint8_t { side, main };
  // Lists a statement for its life; its waits start and end free of
  // earlier cancels.
  class SideRegistration {
   public:
    SideRegistration(PgSession& session, PgConnection& connection, SideEnd end,
                     Listing listing = Listing::side);
    ~SideRegistration();
    SideRegistration(const SideRegistration&) = delete;
    SideRegistration& operator=(const SideRegistration&) = delete;
    // cancel() reached the statement.
    bool cancelled() const { return running_->cancel_sent.load(); }
    // The statement is over: no cancel request goes out for it from now.
    // True when one sent earlier was not taken by the server in time and
    // may still land on the connection's next statement.
    bool finish();

    // Sends the statement's cancel request now, as a cancel would.
    void send_cancel() { (void)session_.send_while_in_flight(*running_); }

   private:
    PgSession& session_;
    const Listing listing_;
    std::shared_ptr<SideStatement> running_;
  };
  // Work not on a server connection yet: one being opened for it, or a
  // page waiting its turn on a shared one. A cancel that reaches it sets
  // the flag, which the wait looks at.
  struct Pending {
    Pending(JobId for_job, bool by_job) : job(for_job), job_cancel_reaches(by_job) {}
    std::atomic<bool> stop{false};
    const JobId job;
    // cancel_for(job) reaches it; otherwise only cancel() does, as for the
    // explorer's catalog connections, which are no job's work.
    const bool job_cancel_reaches;
  };
  // Lists a Pending of the calling thread's job for its life.
  class PendingScope {
   public:
    PendingScope(PgSession& session, bool job_cancel_reaches);
    ~PendingScope();
    PendingScope(const PendingScope&) = delete;
    PendingScope& operator=(const PendingScope&) = delete;
    const std::atomic<bool>& stop() const { return pending_->stop; }

   private:
    PgSession& session_;
    std::shared_ptr<Pending> pending_;
  };
  // A page on a catalog connection: with `timeout_secs` (the user's
  // statement time-out, 0: none) held to it, on the server too; without,
  // the program's own read, held to the explorer's bounds. `within`: the
  // command's time-out of which `timeout_secs` is what is left, which ends
  // the page with its grace and which a wait given up names.
  Result<ResultPage> catalog_page(
      std::string_view database, std::string_view sql, Params params, const CellLimits& limits,
      std::optional<std::uint32_t> timeout_secs,
      const std::optional<ReadTimeoutScope::Bound>& within = std::nullopt);
  // Opens a connection of `purpose` to `database`, which a cancel of the
  // calling thread's job ends.
  // `lock_timeout_ms` (0: the connection's own): the longest its
  // statements wait on a lock, the server ending the wait.
  Result<OpenedConnection> open_stoppable(std::string_view database, ConnectPurpose purpose,
                                          std::uint32_t lock_timeout_ms = 0);
  // The connection of a look at a session apart (end_backend_apart),
  // opened from `at` on, or once the look wants it, while the statement
  // it is for may still be answered: a sign-in slowed by a loaded machine
  // then takes up the wait's own grace rather than adding to it. Dropped,
  // it gives up an opening under way and closes a connection unused.
  class EarlyLook {
   public:
    EarlyLook(const ConnectRequest& request, std::string database,
              std::chrono::steady_clock::time_point at);
    ~EarlyLook();
    EarlyLook(const EarlyLook&) = delete;
    EarlyLook& operator=(const EarlyLook&) = delete;
    // The opening starts now if it has not yet; when it started.
    std::chrono::steady_clock::time_point start();
    // The opened connection, or why it did not open; none once `stop` is
    // set first, which then gives the opening up too.
    std::optional<Result<OpenedConnection>> take(const std::atomic<bool>& stop);

   private:
    std::atomic<bool> stop_{false};
    // The state below is guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool start_now_ = false;
    bool dropped_ = false;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::optional<Result<OpenedConnection>> opened_;
    std::thread opener_;
  };
  // A connection given up over a reply gone quiet may sit on a dead link,
  // whose close the server never hears: its backend `pid` would hold its
  // transaction, and the locks of it, until then. Ended through a new
  // connection to `database`, waited for at most a short bound; none when
  // the server gave no answer by then. `statement`: the one whose text the
  // backend's last is compared with (ran_statement), sent at `sent_at`.
  // `patience`: how much longer than the short bound the look may take,
  // for an answer worth the wait (whether a COMMIT went through).
  // `unanswered`, when given, tells whether the server left the new
  // connection unanswered until the bound (rather than refusing it).
  // `early`, when given, is the look's connection to `database`, whose
  // patience counts from when it began to open.
  std::optional<BackendSeen> end_backend_apart(
      std::string_view database, std::int64_t pid, std::string_view statement = {},
      std::optional<std::chrono::steady_clock::time_point> sent_at = std::nullopt,
      std::chrono::milliseconds patience = std::chrono::milliseconds(0), bool* unanswered = nullptr,
      EarlyLook* early = nullptr);
  // `error`, a statement's on the main connection, once its backend is
  // ended where the connection was given up over a link that may be dead
  // (a cancel the server took whose end never came back, a time-out with
  // the reply quiet): the words then say what the server did. Unchanged
  // when the server cannot be asked, or nothing was given up so.
  // `statement`: the one given up, its first rows or the later ones;
  // inside a transaction its backend is ended however the reply came, as
  // the server may never hear the close of a link that died under it.
  // `autocommitted`: it ran outside a transaction; one that changes data,
  // given up at its wait, is told as possibly saved, or as saved or not
  // where its backend, ended apart, shows it.
  AppError settle_given_up(MainConnection& main, AppError error, std::uint32_t timeout_secs,
                           std::string_view statement = {}, bool autocommitted = false);
  // `error`, of a batch's COMMIT sent at `sent_at` on the edit connection
  // `conn` to `database`, that lost the connection (`by_cancel`: a cancel
  // gave its wait up): the words say whether the changes were saved, as
  // far as the server, asked apart, shows it, through `early` when given.
  AppError commit_unanswered(PgConnection& conn, std::string_view database, AppError error,
                             std::chrono::steady_clock::time_point sent_at, bool by_cancel,
                             EarlyLook* early = nullptr);
  // The same, ended by `stop`.
  Result<OpenedConnection> open_until(std::string_view database, ConnectPurpose purpose,
                                      const std::atomic<bool>& stop, std::uint32_t lock_timeout_ms = 0);
  // How long a catalog read may go
  // without a byte: the catalog's own limit, but no longer than the connect
  // time-out and the grace, so that a server that stops holds the explorer
  // no longer than one that cannot be reached.
  std::chrono::milliseconds browse_wait_limit() const;
  // For a statement with no time-out the user chose: a wait of `conn` (on
  // `database`) silent for browse_wait_limit asks the server apart whether
  // the statement still runs, and goes on only while it does.
  void ask_when_silent(PgConnection& conn, std::string_view database) const;
  // The ask itself, for a scope that sets it.
  PgConnection::SilenceAsked silence_asked_for(PgConnection& conn, std::string_view database) const;
  // catalog_client, a connection being opened ended by `stop`.
  Result<std::shared_ptr<CatalogConnection>> catalog_connection(std::string_view database,
                                                                const std::atomic<bool>& stop);
  // Sends the cancel request of a statement the server ends, if it has not
  // ended yet (see SideStatement).
  Result<void> send_while_in_flight(SideStatement& running);
  // The same on a thread of its own, so that the cancel answers at once.
  // A request the server has not taken within kCancelTakenBound gives the
  // statement up then: nothing else would end it before the grace. One it
  // took gives the statement as long again to end.
  void send_beside(std::shared_ptr<SideStatement> running);
  // How long a cancelled statement has to end, and how long the server has
  // to take the request: kCancelGrace and kCancelTakenBound near by, longer
  // across a slow link.
  std::chrono::milliseconds cancel_grace() const;
  std::chrono::milliseconds cancel_taken_bound() const;
  // cancel and cancel_for: every job's work, or `job`'s only.
  Result<void> cancel_work(std::optional<JobId> job);

  PgSession(ConnectRequest request, ServerInfo info, FamilyDetection family,
            std::unique_ptr<PgConnection> main, NoticeReceiver notices);

  // Whether the engine must refuse writes itself: a read-only connection to
  // Redshift, which takes no read-only start-up option.
  bool refuses_writes() const;
  [[nodiscard]] Result<void> check_read_only(std::string_view sql) const;
  std::optional<std::string_view> password() const;
  std::string_view database_or_current(std::string_view database) const;
  std::shared_ptr<CatalogConnection> find_catalog_connection(const std::string& database);
  Result<StatementResult> run_on_main(MainConnection& main, std::string_view sql, Params params,
                                      std::uint32_t row_limit);
  void after_statement(MainConnection& main, std::string_view sql);
  // Ends the open result of the main connection; false when there is none.
  bool give_up_pending(MainConnection& main);
  Result<std::unique_ptr<PgConnection>> take_edit_connection(const std::string& database);
  // The batch of apply_changes_within, `check` (none: unchecked) read first.
  Result<void> apply_batch(std::string_view database, const BatchCheck* check, const PlannedSource& statements,
                           std::uint32_t timeout_secs);

  // Constant after open.
  const ConnectRequest request_;
  const ServerInfo server_info_;
  const ServerFamily family_;
  const bool legacy_server_;
  std::atomic<std::chrono::milliseconds> catalog_wait_limit_{kCatalogWaitLimit};
  TypeCache types_;
  std::unique_ptr<CatalogQueries> catalog_;
  // One round trip to the server, measured at connect: the cancel's bounds
  // follow it (see cancel_hear_bound).
  std::chrono::milliseconds round_trip_{0};

  const std::int64_t main_pid_;
  // Every connection open_until opens notes its backend here once lost.
  const std::shared_ptr<LostBackends> lost_backends_ = std::make_shared<LostBackends>();
  // Connections open_until began that never told their backend's id.
  std::atomic<std::size_t> unconfirmed_{0};
  std::mutex main_mutex_;
  MainConnection main_;  // guarded by main_mutex_

  mutable std::mutex catalog_mutex_;
  std::vector<CatalogEntry>
      catalog_connections_;  // guarded by catalog_mutex_; least recently used first

  mutable std::mutex edit_mutex_;
  std::optional<EditSlot> edit_slot_;  // guarded by edit_mutex_

  mutable std::mutex exports_mutex_;
  std::vector<std::shared_ptr<SideStatement>> side_statements_;  // guarded by exports_mutex_
  // The main connection's statement while one of execute, fetch_more or a
  // release of its result is being read.
  std::shared_ptr<SideStatement> main_statement_;  // guarded by exports_mutex_
  // Side work not on its connection yet.
  std::vector<std::shared_ptr<Pending>> pendings_;  // guarded by exports_mutex_
  // How many cancels each job had, and those of every job: work that fails
  // after its job's cancel came failed because of it, whatever its error
  // says (a connection given up on, a connect stopped). Guarded by
  // exports_mutex_.
  std::unordered_map<JobId, std::uint64_t> job_cancels_;
  std::uint64_t all_cancels_ = 0;
  std::uint64_t cancels_of(JobId job) const;
};

}  // namespace cv::postgres
