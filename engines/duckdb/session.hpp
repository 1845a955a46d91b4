// The DuckDB session: one database (a file shared by every session of it in
// the process, or a private ":memory:" database) reached through three
// connections.
//
// - The query connection belongs to the session's query thread, which runs
//   execute and fetch_more one request at a time and keeps one result open;
//   a transaction the user opens in the editor covers only this connection.
// - The shared connection serves the explorer, structure, definitions,
//   dependencies, schema model, plans, the monitor and query_page, one call
//   at a time under its lock; exports clone a private connection from it.
// - The edit connection serves grid edits under its own lock.
//
// A statement on one connection never waits for work on another at the
// program's level; the database's own concurrency control decides.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/engine/activity_monitor.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/running_work.hpp"
#include "core/engine/open_files.hpp"
#include "engines/duckdb/internal/library.hpp"

namespace cv::duckdb {

class QueryWorker;
class StatementState;

// Opens the settings' database: ":memory:" (after trimming, exactly) is a
// new database; a file opens read-only with the library's access mode, or
// read-write once its folder exists ("The folder of {} does not exist.",
// kind storage). The library creates a missing file.
Result<std::shared_ptr<Database>> open_duckdb_database(const ConnConfig& config);

class DuckDbSession final : public EngineSession, public ActivityMonitor, public OpenDatabaseFiles {
 public:
  // Opens the database and its three connections, probes it and starts the
  // query thread. Nothing is left open or running on failure.
  static Result<std::shared_ptr<DuckDbSession>> open(const ConnConfig& config);
  // Stops a running statement and waits for the query thread to end.
  ~DuckDbSession() override;

  const ServerInfo& server_info() const override { return server_info_; }
  const SqlDialect& dialect() const override;

  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text,
                                                 std::uint32_t limit) override;

  // Refuses writing statements on a read-only session; clamps the row limit
  // to 1..100000 and the timeout to one day.
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  Result<RowsPage> fetch_more(std::uint32_t limit) override;
  // Interrupts the statement on the query thread, if any, and every page
  // and export running.
  Result<void> cancel() override;
  // kNoJob: the editor's statement and the grid's pages; another job: that
  // job's pages and exports only.
  Result<void> cancel_for(JobId job) override;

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
  // EXPLAIN (FORMAT JSON), or the profile of a real run with `analyze`, run
  // as a statement of the editor under its time limit.
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override;

  std::vector<SessionOption> session_options() override { return {}; }
  ActivityMonitor* monitor() override { return this; }
  // The file of every database attached to the session's database (its own
  // among them), whichever connection attached it, each with the file its
  // name reached when the session first saw it (after each statement).
  std::vector<HeldDatabaseFile> open_database_files() override;

  // The monitor: the query editor is the one process (pid 1).
  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database,
                                                     std::uint32_t limit) override;
  // Cancels the editor's statement; ending the session is refused.
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;
  // Interrupts a running statement; the connections close when the last
  // reference goes.
  Result<void> close() override;

  // The engine's own answers behind the interface's narrower ones.
  bool interrupt_running();
  bool statement_running() const;
  Result<std::uint64_t> stream_row_count(std::string_view sql, Params params, const RowSink& sink);
  // The matched-row count of every statement, in order, all in one
  // transaction. The cancel of the calling thread's job ends the batch
  // with cancelled "The changes were cancelled; nothing was saved." unless
  // its COMMIT went through.
  Result<std::vector<std::uint64_t>> apply_batch(const PlannedSource& statements);
  const std::shared_ptr<StatementState>& statement_state() const;
  // Ends the query thread and waits for it; later requests are refused.
  void stop_query_thread();

 private:
  struct LockedConnection {
    std::mutex mutex;  // the connection lock, held for a whole operation
    Connection connection;
  };

  DuckDbSession(ServerInfo info, bool read_only, std::unique_ptr<QueryWorker> worker,
                Connection shared, Connection edit);

  const ServerInfo server_info_;
  const bool read_only_;
  const std::unique_ptr<QueryWorker> worker_;
  // The attached files, each known by the file its name reached when
  // first seen; the caller holds shared_.mutex.
  std::vector<HeldDatabaseFile> held_files_locked();
  std::vector<HeldDatabaseFile> held_files_;  // guarded by shared_.mutex
  LockedConnection shared_;
  LockedConnection edit_;

  // The pages on the shared connection (the one work there a cancel stops:
  // the explorer's reads on it are no statement's), the edit batches on the
  // edit connection and the exports, each on a connection of its own, by
  // job.
  RunningWork reads_;
};

}  // namespace cv::duckdb
