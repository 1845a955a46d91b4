// What both SQLite-over-HTTP services offer the session: SQLite values and
// result sets as they arrive, and the statement-level Transport every
// service implements (libSQL's pipeline, D1's query API).
//
// A transport is shared by every running operation of its session and may
// be called from several threads at once; each implementation guards what
// it keeps between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "engines/sqlite/values.hpp"

namespace cv::sqlite_http {

// One value in SQLite's storage classes, in the order null, integer, real,
// text, blob.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// The view the SQLite engine's conversions take; borrows from `value`.
sqlite::SqliteValueView value_view(const SqliteValue& value);

struct ColumnInfo {
  std::string name;
  std::string declared_type;  // empty when the service gives none
  bool operator==(const ColumnInfo&) const = default;
};

// The result of one statement.
struct RowSet {
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<SqliteValue>> rows;
  std::uint64_t changes = 0;
  // Set when integers may have been rounded on the way (D1's numbers).
  bool rounded_integers = false;
};

// One statement of a grid edit and the rows it must change.
struct GuardedStatement {
  std::optional<std::uint64_t> expected_rows;
  std::string sql;
  std::vector<std::optional<std::string>> params;  // none is NULL, else bound as text
};

using TextParams = std::vector<std::optional<std::string>>;

// How long one call may take and the signal that abandons it. A call that
// is cancelled or runs out of time stops its transfer and returns at once.
struct CallControl {
  std::optional<std::chrono::milliseconds> time_limit;  // none: no limit
  http::Cancel* cancel = nullptr;
  // No byte from the service for this long ends the call; none: no limit.
  std::optional<std::chrono::milliseconds> silence_limit{};
};

// What a save cut short before its end leaves on the service.
enum class SaveStage {
  uncommitted,  // its transaction is abandoned, never committed
  committing,   // its COMMIT was sent
  whole,        // its one all-or-nothing request was sent
};

// Whether `error` ended a call's wait before the service answered (a
// cancel or the time limit).
bool cut_short(const AppError& error);

// The error of a save that `error` (cut_short) ended at `stage`, in words
// that say what the service may have kept.
AppError save_cut_short(const AppError& error, const CallControl& control, SaveStage stage);

// The control of a later request of a call that began at `started`: what
// is left of its time limit (at least 1 ms), the same cancel.
CallControl rest_of(const CallControl& control, std::chrono::steady_clock::time_point started);

class Transport {
 public:
  virtual ~Transport() = default;
  // One statement on its own; leaves nothing on the service.
  virtual Result<RowSet> query(const CallControl& control, const std::string& sql,
                               const TextParams& params) = 0;
  // The editor's statement, in whatever context earlier ones left (an open
  // transaction). Default: query.
  virtual Result<RowSet> execute(const CallControl& control, const std::string& sql,
                                 const TextParams& params) {
    return query(control, sql, params);
  }
  // Every text as one request with every result, or none when the service
  // offers no batch (the caller then runs them one by one). Default: none.
  virtual Result<std::optional<std::vector<RowSet>>> run_batch(
      const CallControl& /*control*/, const std::vector<std::string>& /*texts*/) {
    return std::optional<std::vector<RowSet>>{};
  }
  // All statements or none; the changed-row count of each. The control's
  // time limit holds the whole save, every request of it together. A save
  // cut short (kind timeout or cancelled) says whether the changes may have
  // been saved.
  virtual Result<std::vector<std::uint64_t>> apply_edits(
      const CallControl& control, const std::vector<GuardedStatement>& statements) = 0;
  // Releases what the transport keeps open on the service; never fails.
  virtual void close() {}
};

}  // namespace cv::sqlite_http
