// The SQLite session: three connections to one database (a file or a
// private in-memory database), opened alike.
//
// - The query connection belongs to the session's query thread, which runs
//   execute and fetch_more one request at a time and keeps one result open.
// - The catalog connection serves the explorer, structure, definitions,
//   dependencies, schema model, plans and query_page, one call at a time
//   under its lock.
// - The edit connection serves grid edits and restores under its own lock.
//
// Exports and backups read through a fresh connection opened for the call,
// with the session's attached databases attached again. The connections
// meet only through SQLite's file locks, each wait bounded by a 5-second
// busy timeout that a cancel or the statement time-out ends at once (an
// edit batch's waits by one such timeout together; the connect's by the
// connect time-out). The session is shared by every command running on it;
// all operations may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/running_work.hpp"
#include "core/engine/open_files.hpp"
#include "core/engine/file_backup.hpp"
#include "engines/sqlite/internal/access.hpp"

namespace cv::sqlite {

// The notices of a page and of an export in which a text held bytes that
// are not UTF-8.
inline constexpr std::string_view kReplacedTextNotice =
    "Some texts are not valid UTF-8, so their invalid bytes are shown as U+FFFD. Select them "
    "with CAST(column AS BLOB) to see every byte.";
inline constexpr std::string_view kReplacedTextExportNotice =
    "Some texts are not valid UTF-8, so their invalid bytes were written as U+FFFD. Select them "
    "with CAST(column AS BLOB) to keep every byte.";

class QueryWorker;

// What SQLite is handed to open a session's database.
struct OpenTarget {
  // The trimmed path, or "file:corvalith-{uuid}?mode=memory&cache=shared".
  std::string target;
  int open_flags = kOpenReadWrite;
};

// The target of the settings: ":memory:" (after trimming) is a new private
// in-memory database, always opened read-write; a read-only path must
// exist ("{} does not exist."); a read-write path needs an existing folder
// ("The folder of {} does not exist."), both kind storage.
Result<OpenTarget> resolve_open_target(const ConnConfig& config);

// One configured connection: opened with the flags, a busy timeout of 5 s,
// foreign keys enforced and, when read-only, the query-only PRAGMA.
Result<Connection> open_connection(const std::string& target, int flags, bool read_only);

// A successful ATTACH or DETACH of the editor, replayed on every new
// connection.
struct AttachmentEntry {
  std::string sql;
  std::vector<ParamValue> params;
};

class SqliteSession final : public EngineSession, public FileBackup, public OpenDatabaseFiles {
 public:
  // Opens the three connections, probes the file and starts the query
  // thread. Nothing is left open or running on failure.
  static Result<std::shared_ptr<SqliteSession>> open(const ConnConfig& config);
  ~SqliteSession() override;

  const ServerInfo& server_info() const override { return server_info_; }
  const SqlDialect& dialect() const override;

  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text,
                                                 std::uint32_t limit) override;

  // Refuses writing statements on a read-only session; clamps the row limit
  // to 1..100000 and the timeout to one day. An ATTACH or DETACH is
  // repeated on the side connections and remembered.
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  Result<RowsPage> fetch_more(std::uint32_t limit) override;
  bool release_result() override;
  // Interrupts the statement the query thread is stepping, if any, and
  // every page and export running.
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
  // Fails when a text is not valid UTF-8: a compare of its replacement
  // would call other bytes equal, and write them so.
  Result<void> stream_rows_each_within(std::string_view database, std::string_view sql,
                                       Params params, const RowSink& sink,
                                       std::uint32_t timeout_secs) override;
  // Says so when a text's invalid UTF-8 was replaced.
  Result<std::vector<std::string>> stream_rows_with_notices(std::string_view database,
                                                            std::string_view sql, Params params,
                                                            const RowSink& sink,
                                                            std::uint32_t timeout_secs) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  // The check reads on the edit connection after BEGIN IMMEDIATE: no other
  // connection writes between its reads and the statements.
  Result<void> apply_changes_checked(std::string_view database, const BatchCheck& check,
                                     const PlannedSource& statements, std::uint32_t timeout_secs) override;
  // EXPLAIN QUERY PLAN on the catalog connection; the statement never runs
  // and the timeout does not apply. Refuses `analyze`.
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override;

  FileBackup* file_backup() override { return this; }
  // The main database's file and each attached one's, as the catalog
  // connection (which every ATTACH reaches) holds them, each with the file
  // its name reached when the session opened or attached it.
  std::vector<HeldDatabaseFile> open_database_files() override;
  // Interrupts a running statement; connections close when the last
  // reference goes.
  Result<void> close() override;

  // A backup reads through a fresh connection and holds no session lock.
  Result<std::uint64_t> backup_to(std::string_view database, std::string_view path,
                                  const JobContext& job) override;
  // A restore holds the edit connection for the whole copy.
  Result<FileRestore> restore_from(std::string_view database, std::string_view path,
                                     const JobContext& job) override;
  std::optional<std::string> database_file(std::string_view database) override;

  // The engine's own answers behind the interface's narrower ones.
  // True when a running statement was told to stop.
  bool interrupt_running();
  // Whether the query thread is running a statement now.
  bool statement_running() const;
  // The rows handed to the sink; `replaced` as stream_chunks sets it.
  Result<std::uint64_t> stream_row_count(std::string_view sql, Params params,
                                         const RowSink& sink,
                                         std::optional<std::string>* replaced = nullptr);
  // The changed-row count of every statement, in order, all in one
  // transaction. The cancel of the calling thread's job ends the batch
  // waiting for a lock or running with cancelled "The changes were
  // cancelled; nothing was saved." unless its COMMIT went through.
  // `check`, when given, reads first in the transaction; its failure ends
  // the batch, nothing applied.
  Result<std::vector<std::uint64_t>> apply_batch(const PlannedSource& statements,
                                                 const BatchCheck* check = nullptr);
  // A further connection to the session's database, attachments replayed.
  // Refused (invalid_input) when a file the session holds is no longer
  // under its name: opening that name would make an empty database there.
  Result<Connection> open_fresh_connection();

 private:
  struct LockedConnection {
    std::mutex mutex;  // the connection lock, held for a whole operation
    Connection connection;
  };

  SqliteSession(ServerInfo info, OpenTarget target, bool read_only,
                std::unique_ptr<QueryWorker> worker, Connection catalog, Connection edit);

  // Runs `sql` with `params` to its end on a side connection.
  Result<void> replay_on(LockedConnection& side, std::string_view sql, Params params);

  // Constant after opening.
  const ServerInfo server_info_;
  const OpenTarget target_;
  const bool read_only_;
  // One mark per held file, guarded by held_mutex_. Declared before the
  // connections so that it outlives them: its descriptor must not close
  // while a connection still locks the file.
  std::vector<DatabaseFileMark> marks_;
  const std::unique_ptr<QueryWorker> worker_;

  LockedConnection catalog_;
  LockedConnection edit_;

  // The pages on the catalog connection (the one work there a cancel stops:
  // the explorer's reads on it are no statement's), the edit batches on the
  // edit connection and the exports, each on a connection of its own, by
  // job.
  RunningWork reads_;

  // The held files of the catalog connection, each known by the file its
  // name reached when first seen, kept for open_fresh_connection, each
  // marked for other programs while held; the caller holds catalog_.mutex.
  std::vector<HeldDatabaseFile> held_files_locked();

  std::mutex attachments_mutex_;  // the attachment list lock
  std::vector<AttachmentEntry> attachments_;  // guarded by attachments_mutex_
  // A fresh connection reads these without waiting for the catalog
  // connection, which a long page may hold.
  std::mutex held_mutex_;
  std::vector<HeldDatabaseFile> held_files_;  // guarded by held_mutex_
};

}  // namespace cv::sqlite
