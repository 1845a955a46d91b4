// The DuckDB benchmarks' table: one column of each usual kind (integers, a
// double, a decimal, a text, a date, timestamps, a boolean and a blob),
// made in a database file by a process of its own (`BENCH --make PATH
// ROWS`), so the filling does not raise the benchmark's peak memory.
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace cv::bench {

inline constexpr const char* kDuckDbTable =
    "CREATE TABLE t AS SELECT range::INTEGER AS i, range * 7919 AS b, range / 7.0 AS d, "
    "(range / 1000.0)::DECIMAL(18,3) AS m, 'customer-' || (range % 100003) AS s, "
    "DATE '2000-01-01' + (range % 9000)::INTEGER AS dt, TIMESTAMP '2020-01-01' + "
    "to_microseconds(range) AS ts, TIMESTAMPTZ '2020-01-01 00:00:00+00' + to_seconds(range) AS "
    "tz, range % 2 = 0 AS flag, ('\\xAB\\xCD'::BLOB || range::VARCHAR::BLOB) AS bin FROM range({})";

// Runs one statement, printing its failure.
inline bool duckdb_run(duckdb_connection conn, const std::string& sql) {
  duckdb_result result;
  const bool ok = duckdb_query(conn, sql.c_str(), &result) == DuckDBSuccess;
  if (!ok) std::fprintf(stderr, "%s: %s\n", sql.c_str(), duckdb_result_error(&result));
  duckdb_destroy_result(&result);
  return ok;
}

// The --make side: the table of `rows` rows in the file at `path`.
inline int fill_duckdb_table(const char* path, std::int64_t rows) {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  if (duckdb_open(path, &db) != DuckDBSuccess) return 1;
  duckdb_connect(db, &conn);
  const bool ok = duckdb_run(conn, fmt::format(kDuckDbTable, rows));
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  return ok ? 0 : 1;
}

// Makes the table through `self --make`; false after printing the failure.
inline bool make_duckdb_table(const char* self, const std::string& path, std::int64_t rows) {
  const std::string command = fmt::format("'{}' --make '{}' {}", self, path, rows);
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "could not make %s\n", path.c_str());
  return false;
}

}  // namespace cv::bench
