// A Cassandra or ScyllaDB session: one multiplexed connection (reopened in
// the session's keyspace after it drops), the statement settings the
// client-side commands change, prepared statements by text, and the one
// result that fetch_more continues.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/dialect/cql_literal.hpp"
#include "core/engine/activity_monitor.hpp"
#include "core/engine/engine.hpp"
#include "engines/cassandra/connection.hpp"

namespace cv::cassandra {

inline constexpr std::uint32_t kMaxRowLimit = 100000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86400;
inline constexpr std::uint32_t kDefaultRequestSecs = 30;
inline constexpr std::size_t kPreparedCacheSize = 512;
inline constexpr std::uint32_t kEditorPageSize = 5000;

struct StatementSettings {
  std::string consistency = "LOCAL_QUORUM";
  std::string serial_consistency = "SERIAL";
  std::optional<std::uint32_t> page_size;
  bool tracing = false;
};

struct Prepared {
  std::string id;
  std::vector<ColumnSpec> markers;
};

struct CqlRequest {
  std::string text;
  std::shared_ptr<const Prepared> prepared;  // else the text is sent as it is
  std::vector<std::optional<std::string>> values;  // serialised for the markers
  Consistency consistency = Consistency::local_quorum;
  std::optional<Consistency> serial;
  std::int32_t page_size = 5000;
  std::uint32_t timeout_secs = 0;  // 0: the default request time-out
  bool tracing = false;
};

struct PageRead {
  DecodedPage page;
  std::optional<std::string> tracing_id;
  std::optional<std::string> paging_state;  // present while more pages follow
};

struct OpenResult {
  CqlRequest request;
  bool more = true;
  std::string paging_state;
  std::deque<CellRow> buffered;
};

// SipHash-1-3 with a zero key, and the pid the monitor gives a client
// address: its hash with a 0xFF byte appended, shifted to stay positive.
std::uint64_t siphash13(std::string_view bytes);
std::int64_t connection_pid(std::string_view client);

// A write refused on a read-only connection.
AppError read_only_error();

// The names of the keys of `role`, each with " DESC" when descending.
std::string key_column_list(const std::vector<KeyRole>& keys, KeyRoleKind role);

// A catalog row: every cell as its text, none for null.
using TextRow = std::vector<std::optional<std::string>>;

class CassandraSession final : public EngineSession, public ActivityMonitor {
 public:
  static Result<std::shared_ptr<CassandraSession>> open(const ConnectRequest& request);
  ~CassandraSession() override;

  const ServerInfo& server_info() const override { return server_; }
  const SqlDialect& dialect() const override;
  bool is_scylla() const { return is_scylla_; }

  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  Result<RowsPage> fetch_more(std::uint32_t limit) override;
  bool release_result() override;
  Result<void> cancel() override;
  Result<void> close() override;
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override;
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override;
  std::vector<SessionOption> session_options() override;
  Result<std::vector<SessionOption>> set_session_option(std::string_view name, const json::Value& value) override;
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  std::string edits_as_sent(std::span<const std::string> statements) const override;
  // explain.cpp
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override;

  // The monitor (monitor.cpp).
  ActivityMonitor* monitor() override { return this; }
  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database, std::uint32_t limit) override;
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;

  // The catalog (catalog.cpp).
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text, std::uint32_t limit) override;
  Result<TableStructure> describe_object(const ObjectRef& object) override;
  Result<std::string> object_definition(const ObjectRef& object) override;
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override;
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  Result<std::vector<KeyRole>> key_roles(const ObjectRef& object) override;

  // A whole unpaged result as texts, the values bound to the markers as
  // texts; for the catalog and the probes.
  Result<std::vector<TextRow>> catalog_rows(std::string_view cql, const std::vector<std::string>& values = {});
  // The keyspace statements run in: the last USE, else the connection's.
  std::string current_keyspace();
  StatementSettings settings_snapshot();

 private:
  CassandraSession(ServerInfo server, ConnectSettings settings, std::unique_ptr<CqlConnection> connection,
                   std::optional<std::string> keyspace);

  Result<std::shared_ptr<CqlConnection>> connection();
  // After an answer that could not be read nothing later on the connection
  // can be trusted; the next request opens a new one.
  void drop_connection();
  // One request and its answer frame; an ERROR answer becomes the mapped
  // error, and a lost connection is dropped so the next request reopens it.
  Result<Frame> send(const std::function<std::string(std::int16_t)>& build, std::uint32_t timeout_secs,
                     const std::atomic<bool>* cancel, std::int32_t* server_code = nullptr);
  // The PREPARE waits as the statement it is for would: `timeout_secs` (0:
  // the default request time-out) and `cancel`.
  Result<std::shared_ptr<const Prepared>> prepare_cached(const std::string& text, bool refresh = false,
                                                         std::uint32_t timeout_secs = 0,
                                                         const std::atomic<bool>* cancel = nullptr);
  Result<CqlRequest> build_request(std::string_view text, Params params, std::int32_t page_size,
                                   std::uint32_t timeout_secs, bool tracing,
                                   const std::atomic<bool>* cancel = nullptr);
  Result<PageRead> run_page(const CqlRequest& request, const std::string& paging_state, const CellLimits& limits,
                            const std::atomic<bool>* cancel);
  struct Header {
    std::vector<ColumnMeta> columns;
    std::vector<std::string> warnings;
    std::optional<std::string> tracing_id;
    bool rows_result = false;
  };
  Result<std::optional<Header>> read_rows(OpenResult& open, std::uint32_t n, std::vector<CellRow>& rows,
                                          const std::atomic<bool>* cancel);
  // edits.cpp
  Result<CqlRequest> build_edit_request(std::string_view text, Params params);
  Result<ResultMessage> run_edit_request(const CqlRequest& request);
  Result<void> apply_one_by_one(std::vector<PlannedStatement> first, const PlannedSource& source);
  // The guard of a read-only connection, before anything is sent.
  Result<void> refuse_writes_when_read_only(std::string_view text);
  // Every page of a result to `sink`; each page's wait ends when `cancel`
  // (may be null) turns true.
  Result<void> stream_pages(std::string_view sql, Params params, const CellLimits& limits, const RowSink& sink,
                            const std::atomic<bool>* cancel);
  Result<StatementResult> client_command(const std::vector<std::string>& words);
  Result<StatementResult> use_keyspace(std::string_view text, std::uint32_t timeout_secs,
                                      const std::atomic<bool>* cancel);
  // execute() past its client-side commands, under the armed cancel.
  Result<StatementResult> run_statement(std::string_view text, Params params, std::uint32_t row_limit,
                                        std::uint32_t timeout_secs, const std::atomic<bool>* cancel);
  // The flag of one waiting call, which cancel() turns true with every
  // other armed one until the call disarms it.
  std::shared_ptr<std::atomic<bool>> arm_cancel();
  void disarm_cancel(const std::shared_ptr<std::atomic<bool>>& flag);

  ServerInfo server_;
  ConnectSettings settings_;
  bool is_scylla_ = false;

  std::mutex connection_mutex_;
  std::shared_ptr<CqlConnection> connection_;
  std::optional<std::string> keyspace_;  // as USE takes it, quoted when case-sensitive

  std::mutex settings_mutex_;
  StatementSettings statement_settings_;
  std::mutex open_mutex_;
  std::optional<OpenResult> open_result_;
  std::mutex cancel_mutex_;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancel_signals_;
  std::mutex prepared_mutex_;
  std::map<std::string, std::shared_ptr<const Prepared>, std::less<>> prepared_;

  // The user-defined types of the keyspace described last (describe_object),
  // by lower-case name: the preview of an edit writes the JSON a node reads
  // for a value holding one, which needs each field's type.
  std::mutex user_types_mutex_;
  std::map<std::string, CqlUserTypeFields, std::less<>> user_types_;
  std::unique_ptr<SqlDialect> dialect_;

};

}  // namespace cv::cassandra
