// A Snowflake connection: the main login on which the editor's statements
// run, and a second login of its own for grid edits, so that an edit batch
// never mixes with the editor's transaction.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/engine.hpp"
#include "engines/snowflake/catalog.hpp"
#include "engines/snowflake/client.hpp"

namespace cv::snowflake {

inline constexpr std::uint32_t kMaxPageRows = 100000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86400;
inline constexpr std::uint64_t kEditorTextLimit = 262144;
inline constexpr std::size_t kEditorBinaryHead = 32;
inline constexpr std::size_t kBatchRows = 2000;

// A catalog statement's result, whole: lower-case column names and texts.
struct CatalogResult {
  std::vector<std::string> names;
  std::vector<CatalogRow> rows;
};
Result<CatalogResult> run_catalog_query(SnowflakeClient& client, std::string_view sql,
                                        const std::vector<std::string>& binds);

// The cursor of a reply, its chunks fetched through `client`, each download
// stopped when `stop` (if any) is raised.
Result<ResultCursor> open_cursor(const std::shared_ptr<SnowflakeClient>& client, QueryData data,
                                 std::uint64_t text_limit, std::size_t binary_head,
                                 std::shared_ptr<StopSignal> stop = nullptr);

class SnowflakeSession final : public EngineSession {
 public:
  // `extra_roots_pem` as for SnowflakeClient::create.
  static Result<std::shared_ptr<SnowflakeSession>> open(const ConnectRequest& request,
                                                        std::string extra_roots_pem = {});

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

  SnowflakeClient& client() { return *client_; }
  // Whether the editor's statements run inside a transaction the engine saw begin.
  bool in_transaction() const;

 private:
  SnowflakeSession(std::shared_ptr<SnowflakeClient> client, ServerInfo server, ConnectRequest request,
                   std::string extra_roots_pem)
      : client_(std::move(client)), server_(std::move(server)), request_(std::move(request)),
        extra_roots_pem_(std::move(extra_roots_pem)) {}

  // `silence`: how long the read may go without a byte (0: the client's
  // own limit).
  Result<std::uint64_t> stream_query(std::string_view sql, Params params, std::uint64_t text_limit,
                                     std::size_t binary_head, const RowSink& sink,
                                     std::chrono::seconds silence = std::chrono::seconds(0));
  Result<CatalogRow> find_object_row(const ObjectRef& object);
  Result<std::shared_ptr<SnowflakeClient>> edit_client();
  Result<TableStructure> build_table_structure(const ObjectRef& object);
  Result<std::vector<ForeignKeyInfo>> show_foreign_keys(const ObjectRef& object, std::string_view which);
  // The foreign keys of SHOW IMPORTED (or EXPORTED) KEYS IN `target`, one per key.
  Result<std::vector<ForeignKeyInfo>> show_key_groups(std::string_view target, std::string_view database,
                                                      std::string_view which = "IMPORTED");

  std::shared_ptr<SnowflakeClient> client_;
  ServerInfo server_;
  ConnectRequest request_;
  std::string extra_roots_pem_;

  // Held by execute and fetch_more for their whole run.
  std::mutex open_mutex_;
  std::optional<ResultCursor> open_;

  mutable std::mutex running_mutex_;
  std::optional<std::pair<std::string, std::string>> running_;  // request id, text
  std::shared_ptr<StopSignal> running_stop_;
  // The streams reading now, raised and aborted by cancel().
  struct RunningStream {
    std::string request_id;
    std::string sql;
    std::shared_ptr<StopSignal> stop;
    bool aborted = false;
  };
  std::vector<std::shared_ptr<RunningStream>> streams_;
  // The stops of the edit batches running now, raised by cancel().
  std::vector<std::shared_ptr<StopSignal>> edit_stops_;
  // The statement time-out the last statement ran with (0: none, or none
  // ran yet): an export may wait that long for a byte of the server.
  std::atomic<std::uint32_t> statement_timeout_secs_{0};
  bool in_transaction_ = false;

  // Held for a whole edit batch: the edit login has one transaction.
  std::mutex edit_mutex_;
  std::shared_ptr<SnowflakeClient> edit_client_;

  // Rolls back and ends the edit login of a cancelled batch on a thread of
  // its own, within a short bound; the next batch signs in anew. Called
  // with edit_mutex_ held.
  void end_cancelled_edit();
  // Those ends, going on after their batches answered; last, so that they
  // end before the rest of the session goes. Guarded by enders_mutex_.
  std::mutex enders_mutex_;
  std::vector<std::jthread> enders_;
};

}  // namespace cv::snowflake
