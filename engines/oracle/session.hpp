// An Oracle session's connections and the user's statements on them: one
// query connection for the editor (one call at a time, in arrival order), a
// pool of catalog connections lent to pages, streams, catalog reads and the
// server-side cancel, and the interruption of a running statement. Every
// call blocks its caller; cancel may come from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog_rows.hpp"
#include "core/engine/records.hpp"
#include "engines/oracle/connect.hpp"
#include "engines/oracle/prepare.hpp"
#include "engines/oracle/values.hpp"

namespace cv::oracle {

inline constexpr std::uint32_t kMaxPageRows = 100000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86400;
inline constexpr std::uint64_t kStatementTextLimit = 262144;
inline constexpr std::uint64_t kStatementBinaryHead = 32;
inline constexpr std::size_t kChunkRows = 1000;

inline constexpr std::string_view kCatalogPreparationSql =
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SEGMENT_ATTRIBUTES', FALSE); "
    "DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'STORAGE', FALSE); "
    "DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SQLTERMINATOR', TRUE); "
    "DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'PRETTY', TRUE); END;";

// A lock granted in arrival order.
class FifoLock {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// A counting semaphore whose waiters are served in arrival order.
class FifoPermits {
 public:
  explicit FifoPermits(std::uint32_t count) : free_(count) {}
  void acquire();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint32_t free_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

struct OraclePool {
  explicit OraclePool(ConnectRequest request)
      : settings(std::move(request)), permits(std::max<std::uint32_t>(settings.config.options.pool_size, 1)) {}
  ConnectRequest settings;
  // Held only to take or put a connection.
  std::mutex idle_mutex;
  std::vector<std::shared_ptr<Connection>> idle;
  FifoPermits permits;
};

// Who to interrupt: the query connection and its server session.
struct OracleCanceller {
  std::shared_ptr<Connection> query;
  std::shared_ptr<OraclePool> pool;
  std::int64_t sid = 0;
  std::int64_t serial = 0;
};

// Runs `work` on a catalog connection of `pool`: lent from the idle list or
// opened (and prepared), rolled back and put back afterwards, closed when
// the work failed with kind network or timeout.
Result<void> run_catalog_task(OraclePool& pool, const std::function<Result<void>(Connection&)>& work);

// Stops the statement of the canceller's session: ALTER SYSTEM CANCEL SQL on
// a catalog connection, else a break on the query connection. Reports
// nothing.
void interrupt_statement(const OracleCanceller& canceller);

struct OpenResult {
  std::unique_ptr<Statement> statement;
  std::vector<OracleColumn> columns;
  std::optional<CellRow> ahead;
};

// The plan tree from plan-table rows (id, parent id, operation, options,
// owner, name, cost, cardinality, bytes, access and filter predicates) in id
// order; none without rows.
std::optional<PlanNode> assemble_plan_tree(const std::vector<CatalogRow>& rows);

// Up to `max_rows` rows of `open` and, when full, one more kept ahead.
Result<std::vector<CellRow>> fetch_oracle_batch(OpenResult& open, std::uint32_t max_rows,
                                                std::optional<std::string_view> secret, bool& has_more);

class OracleSession {
 public:
  OracleSession(ProbedServer probed, ConnectRequest settings);
  ~OracleSession();

  const ServerInfo& server_info() const { return server_; }
  std::int64_t own_sid() const { return own_sid_; }
  const std::shared_ptr<OraclePool>& pool() const { return pool_; }

  Result<StatementResult> execute(std::string_view sql, const BindValues& params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs);
  Result<RowsPage> fetch_more(std::uint32_t limit);
  // The estimated plan (EXPLAIN PLAN) or a measured run (DISPLAY_CURSOR) on
  // the query connection; neither ends a transaction the user holds open.
  Result<ExplainResult> explain(std::string_view sql, const BindValues& params, bool analyze,
                                std::uint32_t timeout_secs);
  bool release_result();
  // True when a statement was running and an interruption was attempted.
  Result<bool> cancel();
  void close();
  bool in_transaction();

  // One transaction on the edit connection, kept between successful calls;
  // never touches the editor's transaction.
  Result<std::vector<std::uint64_t>> apply_changes(const PlannedSource& statements);

  Result<ResultPage> query_page(std::string_view sql, const BindValues& params, const CellLimits& limits);
  Result<std::uint64_t> stream_rows(std::string_view sql, const BindValues& params, const RowSink& sink);

 private:
  std::shared_ptr<const OracleCanceller> current_canceller();
  void check_query_connection();
  std::optional<std::string_view> secret() const;

  ServerInfo server_;
  std::shared_ptr<OraclePool> pool_;
  std::int64_t own_sid_ = 0;
  FifoLock query_lock_;
  // Guarded by query_lock_.
  std::shared_ptr<Connection> query_;
  std::optional<OpenResult> open_;
  bool in_transaction_ = false;
  // Held only to copy or replace the canceller.
  std::mutex interrupter_;
  std::shared_ptr<const OracleCanceller> canceller_;
  // The statement or fetch running now (0: none), shared with the cancel's
  // resends, which outlive a call but must reach only the one they named.
  std::shared_ptr<std::atomic<std::uint64_t>> running_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t runs_ = 0;
  // Held only to take or put the edit connection.
  std::mutex edit_mutex_;
  std::shared_ptr<Connection> edit_;
};

}  // namespace cv::oracle
