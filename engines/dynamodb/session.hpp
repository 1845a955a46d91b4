// A DynamoDB connection: one shared client, the editor's open result and
// client-side transaction, and the catalog read from ListTables and
// DescribeTable. Editor statements run one at a time; pages for other
// commands, catalog reads and cancel run beside them.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/engine/document_store.hpp"
#include "core/engine/engine.hpp"
#include "core/http/client.hpp"
#include "core/http/page_tokens.hpp"
#include "core/json/value.hpp"
#include "core/transfer/document_batch.hpp"
#include "engines/dynamodb/client.hpp"
#include "engines/dynamodb/dialect.hpp"
#include "engines/dynamodb/grid_pages.hpp"
#include "engines/dynamodb/statement.hpp"
#include "engines/dynamodb/transaction.hpp"

namespace cv::dynamodb {

inline constexpr std::uint32_t kMaxPageRows = 100000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86400;
inline constexpr std::uint32_t kRequestCap = 100;
// DescribeTable requests in flight while the explorer lists a region.
inline constexpr std::size_t kDescribeInFlight = 8;

// The rest of the editor's last result that has more pages.
struct OpenResult {
  std::string statement;
  std::vector<json::Value> parameters;
  std::vector<ColumnMeta> columns;
  std::string next_token;
  http::PageTokens followed;  // every token of this result's pages so far
};

// The items of a statement: as value trees, or, when the caller asked for
// cells, as rows read straight from the replies.
struct CollectedItems {
  std::vector<json::Value> items;
  std::vector<FlatDocument> rows;
  std::optional<std::string> next_token;
};

class DynamoSession final : public EngineSession, public DocumentStore {
 public:
  static Result<std::shared_ptr<DynamoSession>> open(const ConnectRequest& request);

  const ServerInfo& server_info() const override { return info_; }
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
  Result<ResultPage> query_page_within(std::string_view database, std::string_view sql, Params params,
                                       const CellLimits& limits, std::uint32_t timeout_secs) override;
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override;
  Result<void> close() override;
  DocumentStore* documents() override { return this; }

  // DocumentStore
  DocumentProfile profile() const override;
  Result<DocumentPage> find(const FindRequest& request) override;
  Result<RowCount> count(const ObjectRef& object, std::string_view filter) override;
  Result<std::vector<DocumentIndex>> indexes(const ObjectRef& object) override;
  Result<std::string> insert(const ObjectRef& object, std::string_view text) override;
  [[nodiscard]] Result<void> replace(const ObjectRef& object, std::string_view key,
                                     std::string_view text) override;
  [[nodiscard]] Result<void> remove(const ObjectRef& object, std::string_view key) override;
  Result<std::string> find_statement(const FindRequest& request) override;
  Result<std::uint64_t> import_rows(const ObjectRef& object, std::span<const ImportColumn> columns,
                                    std::span<const ImportRow> rows) override;

  const DynamoClient& client() const { return *client_; }
  // Whether an editor statement waits for the service now.
  bool statement_running() const { return running_.load() > 0; }

 private:
  // An editor call that waits for the service: counted as running, and
  // stopped by cancel through its own signal.
  struct RunningCall {
    explicit RunningCall(DynamoSession& session);
    ~RunningCall();
    RunningCall(const RunningCall&) = delete;
    RunningCall& operator=(const RunningCall&) = delete;
    http::Cancel cancel;

   private:
    DynamoSession& session_;
  };

  DynamoSession(std::shared_ptr<const DynamoClient> client, ServerInfo info)
      : client_(std::move(client)), info_(std::move(info)) {}

  // Sends up to `request_cap` requests until `wanted` items came or the
  // result ends; the time limit (0: none) and, when it listens, cancel stop it.
  // A reply naming a token this walk already sent (`followed`, kept by the
  // caller across calls, or this call's own) is kSamePageAgain.
  Result<CollectedItems> run_statement_guarded(const std::string& statement,
                                               const std::vector<json::Value>& parameters,
                                               std::optional<std::string> next_token,
                                               std::uint64_t wanted, bool writes,
                                               std::uint32_t timeout_secs,
                                               std::uint32_t request_cap = kRequestCap,
                                               bool listens_to_cancel = true,
                                               std::optional<CellLimits> cells = std::nullopt,
                                               http::PageTokens* followed = nullptr);
  // The table's key attribute names, hash key first; fetched once a session.
  Result<std::vector<std::string>> key_attribute_names(const std::string& table);
  // The key item of a key text, which must name exactly the key attributes.
  Result<std::pair<json::Value, std::vector<std::string>>> parse_key(const std::string& table,
                                                                      std::string_view key);
  Result<void> put_item(const std::string& table, const std::string& hash_key, json::Value item,
                        bool must_exist);
  Result<void> writable() const;
  Result<StatementResult> transaction_control(const std::string& statement);
  // One reply of a statement read straight into rows, cells cut by
  // `limits`; a NextToken the walk of `followed` already sent is
  // kSamePageAgain. A raised `cancel` ends the request and its retry waits.
  Result<StatementRows> rows_page(const std::string& statement, const std::vector<json::Value>& parameters,
                                  const std::optional<std::string>& next_token, std::optional<std::uint32_t> limit,
                                  const CellLimits& limits, http::PageTokens& followed,
                                  http::Cancel* cancel = nullptr,
                                  std::chrono::seconds silence = std::chrono::seconds(0));
  // Hands every page of a statement to `sink`, cells cut by `limits`; with
  // `listens_to_cancel`, cancel() ends it wherever it waits; `silence`:
  // how long each request may go without a byte (0: the client's limit).
  Result<void> stream_statement_pages(std::string_view sql, Params params, const CellLimits& limits,
                                      const RowSink& sink, bool listens_to_cancel = false,
                                      std::chrono::seconds silence = std::chrono::seconds(0));
  // The rows of one grid page: `paging.limit` items from `paging.offset` on,
  // read from the nearest cursor before the offset with requests for what
  // is still missing.
  Result<ResultPage> read_grid_page(const GridPaging& paging, const std::vector<json::Value>& parameters,
                                    const CellLimits& limits);
  Result<std::vector<std::string>> list_table_names(bool* truncated);
  Result<json::Value> describe_table(const std::string& name);
  // The descriptions of `names` in their order; none where one failed.
  std::vector<std::optional<json::Value>> describe_tables_ordered(const std::vector<std::string>& names);

  std::shared_ptr<const DynamoClient> client_;
  ServerInfo info_;

  std::mutex open_mutex_;
  std::optional<OpenResult> open_;

  // Taken only while open_mutex_ is held.
  std::mutex transaction_mutex_;
  TransactionQueue transaction_;

  GridCursors grid_cursors_;

  std::mutex key_cache_mutex_;
  std::map<std::string, std::vector<std::string>> key_cache_;

  std::atomic<std::uint32_t> running_{0};
  std::mutex cancels_mutex_;
  std::set<http::Cancel*> cancels_;
};

}  // namespace cv::dynamodb
