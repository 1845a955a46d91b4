// A BigQuery connection: a REST client with its token cache, the open
// result of the last editor statement, and the jobs the editor's runs are
// waiting for, so that cancel reaches each of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "core/engine/engine.hpp"
#include "engines/bigquery/client.hpp"
#include "engines/bigquery/cursor.hpp"
#include "engines/bigquery/jobs.hpp"

namespace cv::bigquery {

inline constexpr std::uint32_t kMaxRowLimit = 100000;
inline constexpr std::uint32_t kMaxStatementTimeoutSecs = 86400;
inline constexpr std::size_t kResultTextLimit = 262144;
inline constexpr std::size_t kResultBinaryHead = 32;
// How long past its time-out a statement waits for the service's own
// answer before giving up on it.
inline constexpr std::chrono::seconds kDeadlineGrace{1};
// How long the cancel of a run waits for its answer: the service may not be
// listening any more, and the job's own time-out stops it there anyway.
inline constexpr std::chrono::milliseconds kCancelWait{1000};

// What the code building a session may add that no setting reaches.
struct SessionOptions {
  // Roots trusted besides the system's, for a token endpoint or API served
  // with a private certificate.
  std::string extra_roots_pem;
};

// "BigQuery: 1.5 KiB processed · …." from a job's statistics; none when they
// hold no figure.
std::optional<std::string> statistics_notice(const json::Value& statistics);
std::string format_byte_count(std::uint64_t bytes);
// A count the service sends as a JSON string or number.
std::optional<std::uint64_t> stats_u64(const json::Value& object, std::string_view key);
std::optional<std::uint64_t> dml_affected_rows(const json::Value& statistics);
// "+" and digits up to 2^64 - 1; none for anything else.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);
// An optional sign and digits within the signed 64-bit range.
std::optional<std::int64_t> signed_decimal(std::string_view text);
// "This connection is read-only." when the statements of `sql` write.
Result<void> refuse_writes(std::string_view sql);

// A user's statement as a job in the session's location and default
// dataset, its values typed as they read when `infer`, else all STRING.
Result<QueryJobRequest> statement_request(const BigQueryClient& client, std::string_view sql,
                                          Params params, bool infer);

class BigQuerySession final : public EngineSession, public ActivityMonitor {
 public:
  // Builds the client, chooses the credentials and probes the project.
  static Result<std::shared_ptr<BigQuerySession>> open(const ConnectRequest& request,
                                                       const SessionOptions& options = {});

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
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements) override;
  Result<ExplainResult> explain(std::string_view sql, Params params, bool analyze,
                                std::uint32_t timeout_secs) override;
  Result<std::vector<KeyRole>> key_roles(const ObjectRef& object) override;
  Result<void> close() override;
  ActivityMonitor* monitor() override { return this; }

  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database,
                                                     std::uint32_t limit) override;
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;

  const BigQueryClient& client() const { return client_; }
  // Whether a run waits for a job now (cancel would reach it).
  bool job_running() const;

  // Creates the job and waits for its first page, ending early on cancel or
  // past the timeout plus a grace.
  Result<std::pair<JobRef, QueryPage>> run_query_job(const QueryJobRequest& request,
                                                     std::uint32_t page_size);
  // Runs the statement and hands every row to `sink` in batches of 2000;
  // answers the number of rows handed. `silence`: how long each call may go
  // without a byte (0: the client's own limit).
  Result<std::uint64_t> stream_query_job(std::string_view sql, Params params,
                                         std::size_t text_limit, std::size_t binary_head,
                                         const RowSink& sink,
                                         std::chrono::seconds silence = std::chrono::seconds(0));

 private:
  struct RunningJob {
    std::uint64_t run = 0;
    JobRef job;
    std::shared_ptr<http::Cancel> cancel;
  };

  BigQuerySession(BigQueryClient client, ServerInfo info)
      : client_(std::move(client)), info_(std::move(info)) {}

  // `limits` must outlive the reader.
  PageReader page_reader(const BigQueryCursor& cursor, const CallLimits& limits) const;
  Result<std::uint64_t> stream_request(const QueryJobRequest& request, std::size_t text_limit,
                                       std::size_t binary_head, const RowSink& sink,
                                       std::chrono::seconds silence = std::chrono::seconds(0));
  // cancel_job bounded by kCancelWait; its outcome is not waited for longer.
  void abandon_job(const JobRef& job);
  // Lists a run as running, with the signal cancel() raises; answers its number.
  std::pair<std::uint64_t, std::shared_ptr<http::Cancel>> start_run(const JobRef& job);
  void remember_job(std::uint64_t run, const JobRef& job);
  void forget_run(std::uint64_t run);
  Result<json::Value> table_resource(const ObjectRef& object);
  // The first cell of the first row of a read with one STRING value, as
  // text; none when it fails, has no row or the cell is NULL.
  std::optional<std::string> first_text(const std::string& sql, const std::string& value);
  // Every row of a read without values, each cell as text (none for NULL).
  Result<std::vector<std::vector<std::optional<std::string>>>> text_rows(const std::string& sql);

  BigQueryClient client_;
  ServerInfo info_;

  std::mutex open_mutex_;
  std::optional<BigQueryCursor> open_;

  // The statement time-out the last statement ran with (0: none, or none
  // ran yet): an export may wait that long for a byte of the service.
  std::atomic<std::uint32_t> statement_timeout_secs_{0};
  mutable std::mutex running_mutex_;
  std::vector<RunningJob> running_;
  std::uint64_t next_run_ = 0;

  std::mutex monitor_mutex_;
  std::vector<JobRef> monitor_jobs_;

  // The ends of cancelled edits' sessions (their rollback and the session's
  // abort), going on after the edits answered; last, so that they end
  // before the rest of the session goes. Guarded by enders_mutex_.
  std::mutex enders_mutex_;
  std::vector<std::jthread> enders_;
};

}  // namespace cv::bigquery
