// The SQLite-over-HTTP session, written once over a Transport and used with
// libSQL's and D1's. Statements run one at a time under the result slot;
// cancel reaches a running one through the cancel slot without waiting for
// it; the catalog, pages, exports, plans and edits run beside a running
// statement, each on requests of its own. Catalog reads go through the
// SQLite engine's steps, fed by Transport::query.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/engine.hpp"
#include "engines/sqlite/catalog.hpp"
#include "engines/sqlite_http/transport.hpp"

namespace cv::sqlite_http {

// What differs between the two services beyond the transport.
struct ServiceTraits {
  const SqlDialect* dialect = nullptr;
  // Catalog names hidden besides SQLite's own, escaped for LIKE.
  std::string_view own_prefix;
  // Numbers arrive as JavaScript numbers (D1): grid pages and exports read
  // the columns that hold integers as their digits.
  bool integers_as_text = false;
};

inline constexpr std::string_view kRoundedIntegersNotice =
    "Cloudflare D1 sends numbers as JavaScript numbers, so integers beyond "
    "±9,007,199,254,740,991 are shown rounded. Select them with CAST(column AS TEXT) to see every "
    "digit.";
inline constexpr std::string_view kRoundedIntegersExportNotice =
    "Cloudflare D1 sends numbers as JavaScript numbers, so integers beyond "
    "±9,007,199,254,740,991 were written rounded. Select them with CAST(column AS TEXT) to keep "
    "every digit.";

class HttpSession final : public EngineSession {
 public:
  HttpSession(std::shared_ptr<Transport> transport, ServerInfo info, bool read_only,
              ServiceTraits traits);
  ~HttpSession() override;

  const ServerInfo& server_info() const override { return info_; }
  const SqlDialect& dialect() const override { return *traits_.dialect; }

  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text,
                                                 std::uint32_t limit) override;
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override;
  // D1 runs the split script in one request; libSQL declines.
  Result<std::optional<std::vector<StatementResult>>> run_script(
      std::string_view script, std::uint32_t row_limit, std::uint32_t timeout_secs) override;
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
  Result<std::vector<std::string>> stream_rows_with_notices(std::string_view database,
                                                            std::string_view sql, Params params,
                                                            const RowSink& sink,
                                                            std::uint32_t timeout_secs) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  Result<void> apply_changes_within(std::string_view database, const PlannedSource& statements,
                                    std::uint32_t timeout_secs) override;
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override;
  Result<void> close() override;

  // The engine's own answers behind the interface's narrower ones.
  // True when a running statement or script was signalled.
  bool cancel_running();
  // The rows handed to the sink.
  Result<std::uint64_t> stream_row_count(std::string_view sql, Params params, const RowSink& sink);
  // The changed-row count of every statement; a cancel or `timeout_secs`
  // (0: none) ends the wait.
  Result<std::vector<std::uint64_t>> apply_batch(const PlannedSource& statements, std::uint32_t timeout_secs);

 private:
  class Catalog;
  struct OpenResult {
    std::vector<ColumnMeta> columns;
    std::deque<std::vector<SqliteValue>> rows;
  };

  // Adds a fresh signal to those cancel raises: one per call running, a
  // statement and an export may run at once.
  std::shared_ptr<http::Cancel> arm_cancel();
  void disarm_cancel(const std::shared_ptr<http::Cancel>& signal);
  // The rows of a read, handed to `sink`; whether D1 had rounded an integer.
  Result<bool> read_rows(std::string_view sql, Params params, const CallControl& control,
                         const CellLimits& limits, const RowSink& sink, std::uint64_t* count);
  // The same for an export: cancel stops the read, whenever it waits.
  Result<bool> read_export_rows(std::string_view sql, Params params, const CellLimits& limits,
                                const RowSink& sink, std::uint64_t* count);

  // Constant after construction.
  const std::shared_ptr<Transport> transport_;
  const ServerInfo info_;
  const bool read_only_;
  const ServiceTraits traits_;
  const std::unique_ptr<Catalog> catalog_;

  std::mutex result_slot_;  // held for a whole execute, run_script or fetch_more
  std::optional<OpenResult> open_;  // guarded by result_slot_

  std::mutex cancel_slot_;  // held only to put, take or clear the signals
  std::vector<std::shared_ptr<http::Cancel>> cancels_;  // guarded by cancel_slot_

  // The statement time-out the last statement ran with (0: none, or none
  // ran yet): an export may wait that long for a byte of the service.
  std::atomic<std::uint32_t> statement_timeout_secs_{0};
};

}  // namespace cv::sqlite_http
