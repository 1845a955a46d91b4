// A live MongoDB session: a pool of libmongoc clients, the editor's state
// (an open transaction on a pinned client, the open result, the current
// database) behind one lock, and the running statement's comment tag by
// which cancel finds its server operation. The session is also its own
// document store. The document store and the catalog take no session lock
// and never join the editor's transaction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <span>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "core/engine/document_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/running_work.hpp"
#include "core/transfer/document_batch.hpp"
#include "engines/mongodb/client.hpp"
#include "engines/mongodb/shell_compile.hpp"

namespace cv::mongodb {

// The (host, port) pairs of a comma-separated list; [::1]:27018 gives ::1.
Result<std::vector<std::pair<std::string, std::uint16_t>>> parse_host_list(std::string_view text,
                                                                         std::uint16_t default_port);
// The documents of a reply whose shape carries documents; none for the
// shapes of writes and of cursors.
std::optional<std::vector<Document>> shaped_documents(const ShellCommand& command, const Document& reply);

// The clamps of the editor.
inline constexpr std::uint32_t kMaxPageRows = 100000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86400;

class Session final : public EngineSession,
                      public DocumentStore,
                      public ActivityMonitor,
                      public std::enable_shared_from_this<Session> {
 public:
  // With SSL mode prefer a server that does not speak TLS is connected to in
  // plain within the connect time-out; the other TLS modes refuse it with
  // tls "The server on {host}:{port} does not use TLS; choose SSL mode
  // Disable.".
  static Result<std::shared_ptr<Session>> open(const ConnectRequest& request);
  ~Session() override;

  const ServerInfo& server_info() const override { return info_; }
  const SqlDialect& dialect() const override;
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text, std::uint32_t limit) override;
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  Result<RowsPage> fetch_more(std::uint32_t limit) override;
  bool release_result() override;
  // Stops the editor's statement and every page and export.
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
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override;
  DocumentStore* documents() override { return this; }
  ActivityMonitor* monitor() override { return this; }
  Result<void> close() override;

  // DocumentStore
  DocumentProfile profile() const override;
  Result<DocumentPage> find(const FindRequest& request) override;
  Result<RowCount> count(const ObjectRef& object, std::string_view filter) override;
  Result<DocumentPage> aggregate(const ObjectRef& object, std::string_view pipeline,
                                 std::uint32_t limit) override;
  Result<std::vector<DocumentIndex>> indexes(const ObjectRef& object) override;
  Result<std::optional<std::string>> validation(const ObjectRef& object) override;
  Result<std::string> insert(const ObjectRef& object, std::string_view text) override;
  Result<void> replace(const ObjectRef& object, std::string_view key, std::string_view text) override;
  Result<void> remove(const ObjectRef& object, std::string_view key) override;
  Result<std::string> find_statement(const FindRequest& request) override;
  Result<std::uint64_t> import_rows(const ObjectRef& object, std::span<const ImportColumn> columns,
                                    std::span<const ImportRow> rows) override;

  // The command a grid page or an export may run: one read-only db.…
  // statement or show, on `database` (empty: the starting database).
  Result<ShellCommand> read_only_command(std::string_view database, std::string_view text) const;

  // ActivityMonitor
  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database, std::uint32_t limit) override;
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;

  // A command on a client of its own, outside any transaction.
  Result<Document> run_command(std::string_view database, const Document& command);
  // At most `max` documents of a cursor command, outside any transaction.
  Result<std::vector<Document>> collect_cursor_documents(std::string_view database,
                                                         const Document& command, std::size_t max);
  // Ends the server operations whose comment is `tag`; true when one was.
  Result<bool> kill_tagged_operations(const std::string& tag);
  // kill_tagged_operations within a short bound; a server that does not
  // answer in it cannot hear a cancel, and the session is lost.
  void stop_tagged_operations(const std::string& tag);

 private:
  // Stops the editor's running statement, if any.
  void cancel_statement();
  static Result<std::shared_ptr<Session>> open_within(const ConnectRequest& request, std::int32_t timeout_ms);
  static Result<std::shared_ptr<Session>> open_any_transport(const ConnectRequest& request);
  struct OpenResult {
    Cursor cursor;
    std::optional<Document> held_back;
    std::vector<DocumentColumn> columns;
  };
  struct State {
    std::unique_ptr<ClientSession> transaction;
    std::unique_ptr<OpenResult> open_result;
    // The time-out of the statement whose result is open; 0 for none.
    std::uint32_t open_timeout_secs = 0;
    std::string database;
  };
  // A lock that may be released by another thread than the one that took
  // it: an abandoned statement keeps the state until its call returns.
  class StateLock {
   public:
    void acquire();
    void release();

   private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
  };
  struct Page {
    std::vector<Document> documents;
    bool has_more = false;
  };

  Session(std::shared_ptr<Pool> pool, ServerInfo info, bool read_only, std::string database,
          std::optional<std::string> pem_file, std::chrono::seconds wait_limit);

  // Holds every wait on the server of the calling thread, while it lives, to
  // wait_limit_: for the calls that carry no time-out of their own
  // (catalogue, documents, pages, exports, edits, monitor).
  StreamDeadline call_bound() const;
  AppError call_timeout_error() const;

  // The work of one statement, with the state held.
  Result<StatementResult> run_statement(const ShellStatement& statement, std::uint32_t row_limit,
                                        std::uint32_t timeout_secs, const std::string& tag);
  Result<StatementResult> run_call(const ShellCommand& command, std::string label,
                                   std::uint32_t row_limit);
  Result<Page> read_result_page(OpenResult& result, std::uint32_t count);
  // Runs a command of read_only_command on a client of its own; its
  // documents reach `take` in buffers of at most 1000.
  Result<void> run_read_command(const ShellCommand& command,
                                const std::function<Result<void>(std::span<const Document>)>& take);
  Result<void> check_document_write(const ObjectRef& object) const;

  // Constant after construction.
  std::shared_ptr<Pool> pool_;
  ServerInfo info_;
  bool read_only_;
  std::optional<std::string> pem_file_;
  // The connect time-out and a few seconds.
  std::chrono::seconds wait_limit_;

  // The editor's state, guarded by state_lock_.
  StateLock state_lock_;
  State state_;

  // The running statement's tag and the cancel signal, guarded by signal_mutex_.
  std::mutex signal_mutex_;
  std::condition_variable signal_;
  std::optional<std::string> running_tag_;
  std::uint64_t cancel_generation_ = 0;

  // The running exports and grid pages by job, whose waits a cancel runs
  // out.
  RunningWork reads_;
};

}  // namespace cv::mongodb
