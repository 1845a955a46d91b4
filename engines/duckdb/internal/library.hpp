// The access layer over the DuckDB C library: owned databases, connections,
// prepared statements and streaming results, with every failure classified.
// Nothing outside this module includes it.
#pragma once

#include <duckdb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/duckdb/values.hpp"

namespace cv::duckdb {

// One open database; closed when the last connection and holder let go.
class Database {
 public:
  // A file through the process-wide instance cache, so every session of
  // one file shares one database; ":memory:" is a new database each time.
  // `read_only` applies the library's read-only access mode to a file.
  static Result<std::shared_ptr<Database>> open(const std::string& path, bool read_only);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  duckdb_database handle() const { return db_; }

 private:
  explicit Database(duckdb_database db) : db_(db) {}
  duckdb_database db_;
};

class Connection {
 public:
  Connection() = default;
  static Result<Connection> connect(std::shared_ptr<Database> database);
  ~Connection() { close(); }
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  duckdb_connection handle() const { return conn_; }
  const std::shared_ptr<Database>& database() const { return database_; }
  // A further connection to the same database.
  Result<Connection> clone() const { return connect(database_); }
  void close();

 private:
  std::shared_ptr<Database> database_;
  duckdb_connection conn_ = nullptr;
};

// Runs `sql` to its end, discarding rows.
[[nodiscard]] Result<void> exec(duckdb_connection conn, std::string_view sql);

// Each row as optional texts (NULL and every non-text value absent); for
// catalog and probe queries, which cast what they read to VARCHAR.
Result<std::vector<std::vector<std::optional<std::string>>>> query_text_rows(
    duckdb_connection conn, std::string_view sql, std::span<const std::optional<std::string>> params = {});

// A stop request that a pending statement looks at between its tasks: an
// interrupt that comes before the library starts the statement is cleared
// by the start, so the query thread repeats it from the flag.
struct StopFlag {
  std::atomic<bool> requested{false};
};

class StreamingResult;

class Prepared {
 public:
  static Result<Prepared> prepare(duckdb_connection conn, std::string_view sql);
  ~Prepared();
  Prepared(Prepared&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Prepared& operator=(Prepared&&) = delete;

  // NULL binds SQL NULL; every other value binds its text as VARCHAR.
  [[nodiscard]] Result<void> bind(Params params);
  [[nodiscard]] Result<void> bind_texts(std::span<const std::optional<std::string>> params);
  // Starts the statement with a streaming result; `stop` is looked at
  // between execution tasks.
  Result<StreamingResult> run(duckdb_connection conn, const StopFlag* stop = nullptr);

  duckdb_prepared_statement handle() const { return stmt_; }

 private:
  explicit Prepared(duckdb_prepared_statement stmt) : stmt_(stmt) {}
  duckdb_prepared_statement stmt_;
};

// One chunk of a result; owned.
class DataChunk {
 public:
  explicit DataChunk(duckdb_data_chunk chunk) : chunk_(chunk) {}
  ~DataChunk() {
    if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
  }
  DataChunk(DataChunk&& other) noexcept : chunk_(other.chunk_) { other.chunk_ = nullptr; }
  DataChunk& operator=(DataChunk&&) = delete;
  duckdb_data_chunk handle() const { return chunk_; }
  std::size_t size() const { return duckdb_data_chunk_get_size(chunk_); }

 private:
  duckdb_data_chunk chunk_;
};

// The column types of a result, owned.
class ColumnTypes {
 public:
  ColumnTypes() = default;
  ~ColumnTypes();
  ColumnTypes(ColumnTypes&& other) noexcept : types_(std::move(other.types_)) { other.types_.clear(); }
  ColumnTypes& operator=(ColumnTypes&& other) noexcept;
  void push_back(duckdb_logical_type type) { types_.push_back(type); }
  std::size_t size() const { return types_.size(); }
  duckdb_logical_type operator[](std::size_t i) const { return types_[i]; }
  duckdb_logical_type* data() { return types_.data(); }

 private:
  std::vector<duckdb_logical_type> types_;
};

class StreamingResult {
 public:
  ~StreamingResult();
  StreamingResult(StreamingResult&& other) noexcept;
  StreamingResult& operator=(StreamingResult&&) = delete;

  const std::vector<std::string>& names() const { return names_; }
  const ColumnTypes& types() const { return types_; }
  // The columns' types as the readers of values.hpp take them.
  std::vector<ValueType> value_types();
  // The next chunk, none at the end.
  Result<std::optional<DataChunk>> next();
  duckdb_result* raw() { return result_.get(); }

 private:
  friend class Prepared;
  StreamingResult(std::unique_ptr<duckdb_result> result);
  std::unique_ptr<duckdb_result> result_;
  std::vector<std::string> names_;
  ColumnTypes types_;
  bool done_ = false;
};

}  // namespace cv::duckdb
