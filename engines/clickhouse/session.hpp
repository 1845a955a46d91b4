// A ClickHouse connection: one HTTP client and one server-side HTTP session
// in which the editor's statements run, each under a fresh query id that
// cancel names in KILL QUERY. Pages, exports, edits, catalog and monitor
// reads run outside that server session, so they never wait for it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "core/engine/engine.hpp"
#include "engines/clickhouse/client.hpp"

namespace cv::clickhouse {

inline constexpr std::uint32_t kMaxPageRows = 100000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86400;
inline constexpr std::uint64_t kEditorTextLimit = 262144;

// The result of the last statement that still has rows to hand out.
struct OpenResult {
  // The cancel signal of the statement's reply, which outlives the stream.
  std::shared_ptr<http::Cancel> cancel;
  ResultStream stream;
  std::vector<ColumnMeta> columns;
  std::string query_id;
  std::optional<json::Value::Array> looked_ahead;
};

class ClickHouseSession final : public EngineSession, public ActivityMonitor {
 public:
  // Builds the client, probes the server, switches the HTTP session to the
  // configured database.
  static Result<std::shared_ptr<ClickHouseSession>> open(const ConnectRequest& request);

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
  ActivityMonitor* monitor() override { return this; }
  // USE in the HTTP session: the session reaches every database.
  Result<void> use_database(std::string_view database) override;
  Result<void> close() override;

  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database,
                                                     std::uint32_t limit) override;
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;

  const std::string& session_id() const { return session_id_; }
  const ClickHouseClient& client() const { return client_; }
  // Whether cancel would name a running statement now.
  bool statement_running() const;

  // Runs a read statement and hands its rows to `sink` in chunks of 1000
  // (the last, maybe empty, always); answers the rows read. `cancel`, when
  // given, ends the wait on the reply once raised.
  Result<std::uint64_t> stream_query(std::uint64_t text_limit, std::string_view sql, Params params,
                                     std::string_view database, const RowSink& sink,
                                     http::Cancel* cancel = nullptr);
  // stream_query under a signal of its own that cancel raises: an
  // export's or a grid page's wait ends at once on a cancel, and the
  // aborted transfer's connection is not reused.
  Result<std::uint64_t> stream_cancellable(std::uint64_t text_limit, std::string_view sql, Params params,
                                           std::string_view database, const RowSink& sink);

 private:
  ClickHouseSession(ClickHouseClient client, ServerInfo server, std::string session_id)
      : client_(std::move(client)), server_(std::move(server)), session_id_(std::move(session_id)),
        read_only_(server_.read_only) {}

  void set_running_query_id(std::optional<std::string> id,
                            std::shared_ptr<http::Cancel> cancel = nullptr);
  // Closes the open result and stops its query; open_mutex_ is held.
  void close_open_result();
  // Sends KILL QUERY for `query_id` (SYNC or ASYNC) outside the session.
  Result<std::vector<TextRow>> kill_query(const std::string& query_id, bool sync) const;
  Result<std::unique_ptr<http::Stream>> send_with_session_retry(std::string_view sql,
                                                                const RequestOptions& options,
                                                                http::Cancel* cancel);

  ClickHouseClient client_;
  ServerInfo server_;
  std::string session_id_;
  bool read_only_;

  // Held by execute and fetch_more for their whole run.
  std::mutex open_mutex_;
  std::optional<OpenResult> open_;

  mutable std::mutex running_mutex_;
  std::optional<std::string> running_query_id_;
  // The running statement's signal: cancel ends the wait on its reply.
  std::shared_ptr<http::Cancel> running_cancel_;
  // The signals of the running exports, which cancel raises.
  std::vector<http::Cancel*> exports_;  // guarded by running_mutex_

  // The statement time-out the last statement ran with (0: none, or none
  // ran yet): an export may wait that long for a byte of the server.
  std::atomic<std::uint32_t> statement_timeout_secs_{0};

  // The kills going on on the server after a cancel answered, each within
  // its own short bound; last, so that they end before the client they use
  // goes. Guarded by stoppers_mutex_.
  struct Stopper {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex stoppers_mutex_;
  std::vector<Stopper> stoppers_;
};

// Reads `limit` rows (at most) of `open`, one row beyond kept to know
// whether more follow.
Result<RowsPage> read_page(OpenResult& open, std::uint32_t limit);

}  // namespace cv::clickhouse
