// A SQL Server session: the query connection on which the editor's
// statements run one at a time (pages with one row read ahead, cancel and the
// statement time-out through an Attention), and a small pool of further
// connections, each in the database it was last switched to, for browsing,
// table pages and exports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/records.hpp"
#include "core/records/connection.hpp"
#include "engines/sqlserver/connection.hpp"

namespace cv::sqlserver {

inline constexpr std::uint32_t kMaxPageRows = 100000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86400;
inline constexpr std::size_t kBatchRows = 1000;
inline constexpr std::string_view kVersionProbe =
    "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)), CAST(SERVERPROPERTY('Edition') AS "
    "nvarchar(128)), SUSER_SNAME(), DB_NAME(), @@SPID, CAST(DATABASEPROPERTYEX(DB_NAME(), 'Updateability') AS "
    "nvarchar(32)), (SELECT encrypt_option FROM sys.dm_exec_connections WHERE session_id = @@SPID)";
inline constexpr std::string_view kMoreResultSets = "The batch returned more than one result set; only the first is shown.";
inline constexpr std::string_view kReopened =
    "The connection was reopened: any open transaction was rolled back and the database is the configured one.";

using TextParams = std::vector<std::optional<std::string>>;
using TextRow = std::vector<std::optional<std::string>>;

// One page of a result read from a connection.
struct ReadPage {
  std::vector<ResultColumn> columns;
  std::vector<CellRow> rows;
  bool has_more = false;
  bool more_result_sets = false;
};

// Reads at most `limit` rows after the pending one; a further row becomes
// the new pending row (unconverted), a second result set stops the page.
Result<ReadPage> read_result_page(TdsConnection& connection, std::uint32_t limit, std::vector<ResultColumn> columns,
                                  std::optional<Row>& pending, const CellLimits& limits, Clock::time_point deadline,
                                  Waker* waker);

// False only for a batch that starts with INSERT, UPDATE, DELETE or MERGE
// and has no OUTPUT anywhere: its row counts are all it gives.
bool batch_returns_rows(std::string_view sql);

// Reads the reply of a statement for its row counts: the last one reported
// (0 when none was), or the first server error once the reply is read.
Result<std::uint64_t> read_row_counts(TdsConnection& connection, Clock::time_point deadline, Waker* waker);

// The product name and year from the probe's version and edition.
std::string product_version_text(std::string_view product_version, std::string_view edition);

class SqlServerSession {
 public:
  static Result<std::unique_ptr<SqlServerSession>> open(const ConnectRequest& request);
  ~SqlServerSession();

  const ServerInfo& server_info() const { return server_; }
  std::int64_t query_spid() const { return query_spid_; }

  Result<StatementResult> execute(std::string_view sql, const TextParams& params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs);
  Result<RowsPage> fetch_more(std::uint32_t limit);
  // Gives up the open result with an Attention; true when there was one.
  bool release_result();
  // True when a statement or an export was running and is asked to stop.
  bool cancel();
  void close();

  // On a pooled connection in `database` (empty: the one of the login).
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, const TextParams& params,
                                const CellLimits& limits);
  // Hands the first result set to `sink` in batches of 1000 (the last, maybe
  // empty, always) and answers the row count.
  Result<std::uint64_t> stream_rows(std::string_view database, std::string_view sql, const TextParams& params,
                                    const RowSink& sink, std::optional<CellLimits> limits = std::nullopt);
  // The first result set's rows as texts, values whole, NULL as none.
  Result<std::vector<TextRow>> catalog_rows(std::string_view database, std::string_view sql,
                                            const TextParams& params = {});

  // Statements run one after another on one pooled connection in `database`
  // (empty: the one of the login), returned to the pool afterwards.
  using CatalogRunner = std::function<Result<std::vector<TextRow>>(std::string_view sql, const TextParams& params)>;
  Result<void> with_pooled_connection(std::string_view database,
                                      const std::function<Result<void>(const CatalogRunner&)>& work);

  // The statements as one transaction on the edit connection, every
  // expected row count checked; kept for reuse for 60 s.
  Result<void> apply_changes(std::string_view database, const PlannedSource& statements);

  const ConnectSettings& settings() const { return *settings_; }

  // The statement's plan from the query connection, in the user's server
  // session: under SHOWPLAN_XML (compiled, not run) or, when `measured`,
  // under STATISTICS XML (run, the actual plan). The option is switched off
  // again before the answer whenever the connection is kept.
  Result<ExplainResult> explain(std::string_view sql, const TextParams& params, bool measured,
                                std::uint32_t timeout_secs);

 private:
  struct Pooled {
    std::unique_ptr<TdsConnection> connection;
  };
  struct OpenResult {
    std::vector<ResultColumn> columns;
    std::optional<Row> pending;
    std::uint32_t timeout_secs = 0;
    bool more_result_sets = false;
  };
  class Checkout;

  SqlServerSession(std::shared_ptr<const ConnectSettings> settings, std::unique_ptr<TdsConnection> query)
      : settings_(std::move(settings)), query_(std::move(query)) {}

  Result<Checkout> checkout(std::string_view database);
  Result<std::uint64_t> stream_pooled(std::string_view database, std::string_view sql, const TextParams& params,
                                      const RowSink& sink, std::optional<CellLimits> limits, Waker* waker);
  // Each wait on the server (sending, every token) ends after `wait`
  // without progress; `waker`, when given, ends it at once.
  static Result<std::uint64_t> stream_first_result(TdsConnection& c, std::string_view sql, const TextParams& params,
                                                   const RowSink& sink, Clock::duration wait,
                                                   std::optional<CellLimits> limits = std::nullopt,
                                                   Waker* waker = nullptr);
  static Result<std::vector<TextRow>> text_rows(TdsConnection& c, std::string_view sql, const TextParams& params,
                                                Clock::duration wait);
  // How long a call without a statement time-out (catalogue, page, export,
  // edit) waits on the server: the connect time-out and a few seconds.
  Clock::duration pooled_wait() const;
  void checkin(std::unique_ptr<TdsConnection> connection);
  void release_slot();
  // The Attention after a stopped or abandoned statement, its
  // acknowledgement awaited on a thread of its own; the connection is given
  // up when it cannot be brought back in step.
  void stop_query_connection();
  // Waits for the acknowledgement of an Attention sent, if any: the
  // connection is given up when none came in time.
  void settle_attention();
  Result<void> ensure_query_connection();
  Clock::time_point statement_deadline(std::uint32_t timeout_secs) const;
  // The error of a statement that ended badly on the query connection: the
  // stop error after a cancel or the time-out, the transaction-lost mark
  // when the connection was lost inside one; the connection is brought back
  // in step or given up.
  AppError statement_failure(AppError error, bool had_transaction, std::uint32_t timeout_secs);
  Result<void> refuse_writes(std::string_view sql) const;

  ServerInfo server_;
  std::shared_ptr<const ConnectSettings> settings_;
  std::int64_t query_spid_ = 0;
  std::string default_database_;

  std::mutex query_mutex_;
  std::unique_ptr<TdsConnection> query_;  // guarded by query_mutex_
  std::optional<OpenResult> open_;        // guarded by query_mutex_
  bool reopened_ = false;                 // guarded by query_mutex_
  std::thread attention_;                 // awaits an acknowledgement; joined under query_mutex_
  bool acknowledged_ = false;             // written by attention_, read once it is joined
  Waker attention_waker_;                 // ends that wait when the session goes
  std::atomic<bool> busy_{false};
  std::atomic<bool> cancel_requested_{false};
  Waker waker_;
  // The wakers of the running exports, which cancel() wakes.
  std::mutex streams_mutex_;
  std::vector<Waker*> streams_;  // guarded by streams_mutex_

  // Held only to take or put the parked edit connection.
  std::mutex edit_mutex_;
  std::unique_ptr<TdsConnection> edit_;  // guarded by edit_mutex_
  std::string edit_database_;            // guarded by edit_mutex_
  Clock::time_point edit_parked_;        // guarded by edit_mutex_

  std::mutex pool_mutex_;
  std::condition_variable slot_free_;
  std::vector<std::unique_ptr<TdsConnection>> idle_;  // guarded by pool_mutex_
  std::size_t slots_used_ = 0;                        // guarded by pool_mutex_
  std::size_t slots_ = 1;
};

}  // namespace cv::sqlserver
