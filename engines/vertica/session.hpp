// A Vertica session's main connection and the user's statements on it: one
// statement at a time, pages of at most 100,000 rows with one row read
// ahead, the statement time-out through a cancel request, and autocommit
// switched off for explicit transactions. The catalog connection that
// browsing uses is opened on first use and reopened after it was lost.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/records.hpp"
#include "core/records/connection.hpp"
#include "engines/vertica/statement.hpp"
#include "engines/vertica/statement_guard.hpp"

namespace cv::vertica {

inline constexpr std::uint32_t kMaxPageRows = 100000;
inline constexpr std::uint32_t kMaxTimeoutSecs = 86400;

struct OpenResult {
  std::vector<Column> columns;
  std::optional<RowValues> pending_row;
};

struct ConnSlot {
  std::unique_ptr<VerticaConnection> connection;
  std::optional<OpenResult> open_result;
  bool in_transaction = false;
};

// The shared settings of a session's connections, with the TLS
// configuration built once.
Result<std::shared_ptr<const ConnectParams>> connect_params(const ConnectRequest& request);

class VerticaSession {
 public:
  // Opens the main connection and reads the server's version, user and
  // database.
  static Result<std::unique_ptr<VerticaSession>> open(const ConnectRequest& request);

  const ServerInfo& server_info() const { return server_; }

  Result<StatementResult> execute(std::string_view sql, const StatementValues& params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs);
  Result<RowsPage> fetch_more(std::uint32_t row_limit);
  Result<ExplainResult> explain(std::string_view sql, const StatementValues& params, bool analyze,
                                std::uint32_t timeout_secs);
  // True when a cancel request was sent for a running statement (an export
  // is given up at once, its connection closed). A
  // statement the server does not stop within kCancelGrace after it (or
  // that the request cannot reach) ends at once and loses the connection.
  Result<bool> cancel();
  void close();
  Result<std::vector<SessionOption>> set_session_option(std::string_view name);

  // The catalog connection under its lock, opened when needed.
  class CatalogLease {
   public:
    VerticaConnection& connection() { return *slot_.connection; }

   private:
    friend class VerticaSession;
    CatalogLease(std::unique_lock<std::mutex> lock, ConnSlot& slot) : lock_(std::move(lock)), slot_(slot) {}
    std::unique_lock<std::mutex> lock_;
    ConnSlot& slot_;
  };
  Result<CatalogLease> acquire_catalog_connection();

  bool statement_running() const { return running_.load(); }
  bool in_transaction();

  // A grid page, a count or a row reload on the catalog connection, whole.
  Result<ResultPage> query_page(std::string_view sql, const StatementValues& params, const CellLimits& limits);
  // An export on a connection of its own, in batches of 1000, cells uncut.
  Result<std::uint64_t> stream_rows(std::string_view sql, const StatementValues& params, const RowSink& sink);
  // One transaction on the edit connection, kept for reuse for 60 s.
  Result<void> apply_changes(const PlannedSource& statements);

 private:
  VerticaSession(ServerInfo server, std::shared_ptr<const ConnectParams> params, std::unique_ptr<VerticaConnection> main)
      : server_(std::move(server)), params_(std::move(params)), cancel_key_(main->key_data()) {
    main_.connection = std::move(main);
  }

  // Puts a guard over the main connection's next wait and marks it running.
  std::shared_ptr<StatementGuard> watch_main(std::uint32_t timeout_secs);
  void unwatch_main(StatementGuard& guard);

  ServerInfo server_;
  std::shared_ptr<const ConnectParams> params_;
  msg::KeyData cancel_key_;
  std::mutex main_mutex_;
  ConnSlot main_;
  std::mutex catalog_mutex_;
  ConnSlot catalog_;
  // Held only to take or put the cached edit connection.
  std::mutex edit_mutex_;
  std::unique_ptr<VerticaConnection> edit_connection_;
  std::chrono::steady_clock::time_point edit_stored_;
  std::atomic<bool> running_{false};
  // The guard of the statement or page being read on the main connection;
  // held only to put, take or clear it.
  std::mutex guard_mutex_;
  std::shared_ptr<StatementGuard> guard_;
  // The connections of the running exports, each with whether a cancel was
  // sent for it; guarded by exports_mutex_.
  struct RunningExport {
    VerticaConnection* connection;
    bool cancel_sent = false;
  };
  std::mutex exports_mutex_;
  std::vector<RunningExport> exports_;
  // The time-out of the last statement, which its later pages keep.
  std::uint32_t timeout_secs_ = 0;
};

// Runs a statement and hands its rows to `sink` in batches of 1000, the
// last (maybe empty) always; a statement without rows calls it once with
// neither. Answers the rows handed over.
Result<std::uint64_t> stream_result(VerticaConnection& connection, std::string_view sql, const StatementValues& params,
                                    const CellLimits& limits, const RowSink& sink);

// Reads up to `n` rows of `result` and one more to know whether more follow.
Result<std::vector<RowValues>> read_page(VerticaConnection& connection, OpenResult& result, std::uint32_t n,
                                         bool& has_more);

}  // namespace cv::vertica
