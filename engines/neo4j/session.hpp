// A Neo4j connection over the HTTP Query API: the editor's statements run
// one at a time under the state lock, tagged so that a cancel or a time-out
// can find and end them on the server; BEGIN, COMMIT, ROLLBACK and USE are
// carried out here. Pages, exports and catalog reads run beside them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/engine/activity_monitor.hpp"
#include "core/engine/document_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/periodic_task.hpp"
#include "engines/neo4j/client.hpp"

namespace cv::neo4j {

inline constexpr std::uint32_t kEditorRowCap = 100000;
inline constexpr std::uint64_t kEditorTextLimit = 262144;
inline constexpr std::uint64_t kEditorBinaryHead = 32;
inline constexpr std::chrono::milliseconds kKeepAliveTick{30000};
inline constexpr std::size_t kImportBatchRows = 500;

enum class EditorCommandKind : std::uint8_t { server, begin, commit, rollback, use };
struct EditorCommand {
  EditorCommandKind kind = EditorCommandKind::server;
  std::string database;  // of USE
};
// BEGIN, COMMIT, ROLLBACK alone and "USE name" (or ":use") are ours; any
// other text goes to the server.
EditorCommand classify_editor_statement(std::string_view text);

// The number after the last "-" of a server transaction id.
std::optional<std::int64_t> transaction_number(std::string_view id);

// Whether a plain read gets LIMIT 100001 so the editor never takes more
// than it keeps.
bool needs_row_cap(std::string_view text);

// The text without white space around it and without the semicolons that
// end it.
std::string_view statement_text(std::string_view text);

struct SessionState {
  // An editor statement waiting for it still hears its cancel (it polls
  // with try_lock: a timed mutex's clocked lock is hidden from the thread
  // checker, which then reports every use of it).
  std::mutex lock;
  std::string database;
  std::deque<CellRow> pending_rows;
  std::optional<QueryApiTransaction> open_transaction;
  // Closing ends the keep-alive's request (a stalled server holds it, and
  // the lock with it) rather than waiting out its deadline.
  std::atomic<bool> closing{false};
  std::mutex ping_mutex;
  std::shared_ptr<http::Cancel> ping;
};

class Neo4jSession final : public EngineSession, public ActivityMonitor, public DocumentStore {
 public:
  // Discovery, the version probe, then the keep-alive task with its tick.
  static Result<std::shared_ptr<Neo4jSession>> open(const ConnectRequest& request,
                                                    std::chrono::milliseconds keepalive_tick = kKeepAliveTick);
  ~Neo4jSession() override;

  const ServerInfo& server_info() const override { return server_; }
  const SqlDialect& dialect() const override;
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text, std::uint32_t limit) override;
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  Result<RowsPage> fetch_more(std::uint32_t limit) override;
  bool release_result() override;
  Result<void> cancel() override;
  Result<TableStructure> describe_object(const ObjectRef& object) override;
  Result<std::string> object_definition(const ObjectRef& object) override;
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override;
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override;
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override;
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override;
  Result<void> close() override;
  ActivityMonitor* monitor() override { return this; }

  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database, std::uint32_t limit) override;
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;

  DocumentStore* documents() override { return this; }
  DocumentProfile profile() const override;
  Result<DocumentPage> find(const FindRequest& request) override;
  Result<RowCount> count(const ObjectRef& object, std::string_view filter) override;
  Result<std::vector<DocumentIndex>> indexes(const ObjectRef& object) override;
  Result<std::string> insert(const ObjectRef& object, std::string_view text) override;
  Result<void> replace(const ObjectRef& object, std::string_view key, std::string_view text) override;
  Result<void> remove(const ObjectRef& object, std::string_view key) override;
  Result<std::string> find_statement(const FindRequest& request) override;
  Result<std::uint64_t> import_rows(const ObjectRef& object, std::span<const ImportColumn> columns,
                                    std::span<const ImportRow> rows) override;

  const QueryClient& client() const { return *client_; }
  // What the editor's statements run on now.
  std::string current_database();
  std::optional<QueryApiTransaction> open_transaction();

 private:
  Neo4jSession(std::shared_ptr<const QueryClient> client, ServerInfo server, std::string database,
               bool read_only);
  void start_keep_alive(std::chrono::milliseconds tick);
  // Ends a keep-alive request under way and lets no new one start.
  void end_keep_alive();
  // The database browsing starts from: the editor's, unless a statement
  // holds the state right now.
  std::string browsing_database();

  // The editor's statement, under the state lock the caller holds, its
  // cancel `signal` armed by the caller before it took that lock.
  Result<QueryApiReply> run_tagged_statement(SessionState& state, const std::shared_ptr<http::Cancel>& signal,
                                             std::string_view statement, json::Value parameters,
                                             std::size_t row_cap, bool write, std::uint32_t timeout_secs,
                                             std::optional<CellLimits> cell_limits = std::nullopt);
  // The state lock for an editor statement whose cancel `signal` is armed,
  // or none once the signal is raised while it waits: a keep-alive request
  // to a server that stopped answering holds the lock for a while, and a
  // cancel in that time must still end the statement.
  std::unique_lock<std::mutex> lock_for_statement(const http::Cancel& signal);
  // Finds the tagged statement among the server's transactions and ends it
  // within `budget`; false when that could not be confirmed.
  bool stop_on_server(const std::string& database, const std::string& tag,
                      std::chrono::milliseconds budget) const;
  // Stops a cancelled statement on the server on a thread of its own, within
  // a short bound, and rolls back the transaction it ran in if it was not
  // found there.
  void stop_in_background(std::string database, std::string tag,
                          std::optional<QueryApiTransaction> transaction);
  // Rolls back a cancelled save's transaction on a thread of its own,
  // within a short bound.
  void roll_back_in_background(QueryApiTransaction transaction);
  // A fresh signal that cancel raises until it is disarmed.
  std::shared_ptr<http::Cancel> arm_cancel();
  void disarm_cancel(const std::shared_ptr<http::Cancel>& signal);
  // A signal armed for as long as the object lives.
  struct ArmedCancel {
    explicit ArmedCancel(Neo4jSession& session) : session(session), signal(session.arm_cancel()) {}
    ~ArmedCancel() { session.disarm_cancel(signal); }
    ArmedCancel(const ArmedCancel&) = delete;
    ArmedCancel& operator=(const ArmedCancel&) = delete;
    Neo4jSession& session;
    const std::shared_ptr<http::Cancel> signal;
  };

  Result<StatementResult> begin(SessionState& state);
  Result<StatementResult> finish_transaction(SessionState& state, bool commit);
  Result<StatementResult> use(SessionState& state, const std::string& database);
  Result<StatementResult> server_statement(SessionState& state, const std::shared_ptr<http::Cancel>& signal,
                                           std::string_view sql, Params params, std::uint32_t row_limit,
                                           std::uint32_t timeout_secs);
  // `silence`: how long the read may go without a byte (0: the client's
  // own limit).
  Result<ResultPage> read_page(std::string_view database, std::string_view sql, Params params,
                               const CellLimits& limits, std::chrono::seconds silence = std::chrono::seconds(0));

  std::shared_ptr<const QueryClient> client_;
  ServerInfo server_;
  bool read_only_;
  std::shared_ptr<SessionState> state_;

  // The statement time-out the last statement ran with (0: none, or none
  // ran yet): an export may wait that long for a byte of the server.
  std::atomic<std::uint32_t> statement_timeout_secs_{0};

  std::mutex running_mutex_;
  // The signals of the calls running now, a statement's and a read's: cancel raises them all.
  std::vector<std::shared_ptr<http::Cancel>> running_;

  // The transactions of the last snapshot by number; none where two
  // databases share one.
  std::mutex monitored_mutex_;
  std::map<std::int64_t, std::optional<std::string>> monitored_transactions_;

  std::unique_ptr<PeriodicTask> keep_alive_;

  // The stops of cancelled statements going on on the server after their
  // local wait ended; last, so that they end before the client they use
  // goes. Guarded by stoppers_mutex_.
  struct Stopper {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex stoppers_mutex_;
  std::vector<Stopper> stoppers_;
};

}  // namespace cv::neo4j
