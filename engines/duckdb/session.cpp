// Opening a DuckDB session, and its statement, paging and edit operations.
#include "engines/duckdb/session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/fs/user_file.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/catalog_rows.hpp"
#include "engines/duckdb/catalog.hpp"
#include "engines/duckdb/errors.hpp"
#include "engines/duckdb/explain.hpp"
#include "engines/duckdb/monitor.hpp"
#include "engines/duckdb/internal/reader.hpp"
#include "engines/duckdb/internal/worker.hpp"
#include "engines/duckdb/structure.hpp"
#include "engines/duckdb/tree.hpp"
#include "engines/duckdb/values.hpp"

namespace cv::duckdb {
namespace {

constexpr std::uint32_t kMaxRowLimit = 100000;
constexpr std::uint32_t kMaxTimeoutSecs = 86400;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

bool writes_anything(std::string_view sql) {
  for (const StatementInfo& info : analyze_statements(sql, Flavor::duckdb)) {
    if (info.writes) return true;
  }
  return false;
}

// The folder that holds `path`; none for the root itself.
std::optional<std::filesystem::path> parent_folder(std::string_view path) {
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::filesystem::path p(trimmed);
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

// What a path that names no regular file names instead, from its metadata
// alone: opening a FIFO waits for a writer, and opening a device may do
// something of its own. None for a regular file (or a link to one) and for
// a path whose metadata cannot be read (missing: a new database).
std::optional<std::string> special_file_kind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISFIFO(info.st_mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "a device";
}

// What a file that is not a DuckDB database holds: what special_file_kind
// names, or judged by its first bytes "an empty file", "a SQLite database",
// "a Parquet file", "a text file", or empty when it is none of these. None
// for a DuckDB database and for a file that cannot be read (the library
// reports that).
// Checked before the library sees the file: it would take a foreign file for
// one of its extensions and fetch that over the network.
std::optional<std::string> foreign_file_kind(const std::string& path) {
  if (std::optional<std::string> special = special_file_kind(path)) return special;
  // The open does not wait on a file swapped for a FIFO since the look.
  std::expected<std::string, int> read = read_user_file_fd(path, 4095);
  if (!read && (read.error() == EISDIR || read.error() == ENODEV)) {
    return special_file_kind(path).value_or("a special file");
  }
  if (!read) return std::nullopt;
  const std::string& head = *read;
  if (head.empty()) return "an empty file";
  // A DuckDB file has its magic bytes after the header's checksum.
  if (head.size() >= 12 && head.compare(8, 4, "DUCK") == 0) return std::nullopt;
  if (head.starts_with(std::string_view("SQLite format 3\0", 16))) return "a SQLite database";
  if (head.starts_with("PAR1")) return "a Parquet file";
  const bool text = std::none_of(head.begin(), head.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || byte == 0x7F;
  });
  return text ? "a text file" : "";
}

AppError not_a_duckdb_file(const std::string& path, const std::string& kind) {
  const std::string message = kind.empty()
                                  ? fmt::format("{} is not a DuckDB database file.", path)
                                  : fmt::format("{} is {}, not a DuckDB database.", path, kind);
  return AppError::storage(message).with_action("Choose a DuckDB database file.");
}

Result<std::string> first_text(duckdb_connection conn, std::string_view sql, bool need_row) {
  Result<std::vector<std::vector<std::optional<std::string>>>> rows = query_text_rows(conn, sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty() || rows->front().empty()) {
    if (need_row) return std::unexpected(classify_duckdb_error(fmt::format("{} returned no row", sql)));
    return std::string();
  }
  return rows->front().front().value_or("");
}

// The first row's first cell as an unsigned count: 0 when absent or not a
// plain decimal.
std::uint64_t matched_count(const std::vector<CellRow>& rows) {
  if (rows.empty() || rows.front().empty()) return 0;
  const std::optional<std::string> text = cell_display_text(rows.front().front());
  if (!text) return 0;
  std::string_view digits(*text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace

// ---- opening --------------------------------------------------------------

Result<std::shared_ptr<Database>> open_duckdb_database(const ConnConfig& config) {
  const std::string path(trim_unicode_white_space(config.database));
  if (path != ":memory:" && !config.read_only) {
    const std::optional<std::filesystem::path> folder = parent_folder(path);
    if (!folder || (!folder->empty() && !metadata_readable(*folder))) {
      return std::unexpected(
          AppError::storage(fmt::format("The folder of {} does not exist.", path)));
    }
  }
  if (path != ":memory:") {
    if (std::optional<std::string> kind = foreign_file_kind(path)) {
      return std::unexpected(not_a_duckdb_file(path, *kind));
    }
  }
  return Database::open(path, config.read_only);
}

Result<std::shared_ptr<DuckDbSession>> DuckDbSession::open(const ConnConfig& config) {
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<Database>> database = open_duckdb_database(config);
  if (!database) return std::unexpected(std::move(database.error()));
  Result<Connection> query = Connection::connect(*database);
  if (!query) return std::unexpected(std::move(query.error()));
  Result<std::string> version = first_text(query->handle(), "SELECT version()", true);
  if (!version) return std::unexpected(std::move(version.error()));
  Result<std::string> current = first_text(query->handle(), "SELECT current_database()", false);
  if (!current) return std::unexpected(std::move(current.error()));
  Result<Connection> shared = query->clone();
  if (!shared) return std::unexpected(std::move(shared.error()));
  Result<Connection> edit = query->clone();
  if (!edit) return std::unexpected(std::move(edit.error()));

  ServerInfo info;
  info.engine = config.engine;
  info.version = fmt::format("DuckDB {}", *version);
  info.user = "";
  info.database = std::move(*current);
  info.latency_ms = elapsed_ms(start);
  info.read_only = config.read_only;

  Result<std::unique_ptr<QueryWorker>> worker = QueryWorker::start(std::move(*query));
  if (!worker) return std::unexpected(std::move(worker.error()));
  return std::shared_ptr<DuckDbSession>(new DuckDbSession(
      std::move(info), config.read_only, std::move(*worker), std::move(*shared), std::move(*edit)));
}

DuckDbSession::DuckDbSession(ServerInfo info, bool read_only, std::unique_ptr<QueryWorker> worker,
                             Connection shared, Connection edit)
    : server_info_(std::move(info)), read_only_(read_only), worker_(std::move(worker)) {
  shared_.connection = std::move(shared);
  edit_.connection = std::move(edit);
  // The file opened now is the one guarded, whatever it is named later.
  std::lock_guard lock(shared_.mutex);
  held_files_locked();
}

// The database is closed by the time the last holder has let go, so the file
// can be opened again at once, also with other settings (the instance cache
// refuses a second configuration of an open file).
DuckDbSession::~DuckDbSession() {
  interrupt_running();
  worker_->stop_and_join();
}

const SqlDialect& DuckDbSession::dialect() const { return duckdb_dialect(); }

const std::shared_ptr<StatementState>& DuckDbSession::statement_state() const {
  return worker_->state();
}

void DuckDbSession::stop_query_thread() { worker_->stop_and_join(); }

// ---- statements -----------------------------------------------------------

Result<StatementResult> DuckDbSession::execute(std::string_view sql, Params params,
                                               std::uint32_t row_limit,
                                               std::uint32_t timeout_secs) {
  if (read_only_ && writes_anything(sql)) return std::unexpected(read_only_error());
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxRowLimit);
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  Result<StatementResult> outcome = worker_->run(sql, params, row_limit, timeout_secs);
  // A file the statement attached is known by the file it is now; other
  // statements do not wait for the shared connection for it.
  constexpr std::string_view kAttach = "attach";
  const auto attach = std::ranges::search(sql, kAttach, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  if (!attach.empty()) {
    std::lock_guard lock(shared_.mutex);
    held_files_locked();
  }
  return outcome;
}

Result<RowsPage> DuckDbSession::fetch_more(std::uint32_t limit) {
  return worker_->fetch_more(limit);
}

bool DuckDbSession::interrupt_running() { return worker_->interrupt_running(); }

bool DuckDbSession::statement_running() const { return worker_->state()->running(); }

Result<void> DuckDbSession::cancel() {
  interrupt_running();
  reads_.stop(std::nullopt);
  return {};
}

Result<void> DuckDbSession::cancel_for(JobId job) {
  if (job == kNoJob) interrupt_running();
  reads_.stop(job);
  return {};
}

Result<void> DuckDbSession::close() { return cancel(); }

Result<ResultPage> DuckDbSession::query_page(std::string_view /*database*/, std::string_view sql,
                                             Params params, const CellLimits& limits) {
  ResultPage page;
  std::lock_guard lock(shared_.mutex);
  const RunningWork::Entry listed(reads_, [conn = shared_.connection.handle()] { duckdb_interrupt(conn); });
  Result<void> read = read_chunks(shared_.connection.handle(), sql, params, limits,
                                  [&](const std::vector<ColumnMeta>& columns, std::vector<CellRow>&& rows) {
                                    if (page.columns.empty()) page.columns = columns;
                                    for (CellRow& row : rows) page.rows.push_back(std::move(row));
                                    return true;
                                  });
  if (!read) return std::unexpected(std::move(read.error()));
  return page;
}

Result<std::uint64_t> DuckDbSession::stream_row_count(std::string_view sql, Params params,
                                                      const RowSink& sink) {
  // The shared connection is set once at opening, so the clone waits for
  // no page running on it: the export is listed for its cancel at once.
  Result<Connection> connection = shared_.connection.clone();
  if (!connection) return std::unexpected(std::move(connection.error()));
  const RunningWork::Entry listed(reads_, [conn = connection->handle()] { duckdb_interrupt(conn); });
  // Exports keep every value whole.
  return stream_chunks(connection->handle(), sql, params, CellLimits{kNoLimit, kNoLimit}, sink);
}

Result<void> DuckDbSession::stream_rows(std::string_view /*database*/, std::string_view sql,
                                        Params params, const RowSink& sink) {
  Result<std::uint64_t> count = stream_row_count(sql, params, sink);
  if (!count) return std::unexpected(std::move(count.error()));
  return {};
}

// ---- catalog --------------------------------------------------------------

Result<std::vector<ObjectNode>> DuckDbSession::list_children(
    const std::optional<ObjectRef>& parent) {
  std::lock_guard lock(shared_.mutex);
  LocalCatalogExecutor executor(shared_.connection.handle());
  return read_children(executor, parent, server_info_.database);
}

Result<std::vector<ObjectNode>> DuckDbSession::search_objects(std::string_view text,
                                                              std::uint32_t limit) {
  std::lock_guard lock(shared_.mutex);
  LocalCatalogExecutor executor(shared_.connection.handle());
  return search_catalog(executor, text, limit);
}

Result<ObjectSummary> DuckDbSession::object_summary(const ObjectRef& object) {
  std::lock_guard lock(shared_.mutex);
  LocalCatalogExecutor executor(shared_.connection.handle());
  return read_object_summary(executor, object);
}

Result<TableStructure> DuckDbSession::describe_object(const ObjectRef& object) {
  std::lock_guard lock(shared_.mutex);
  LocalCatalogExecutor executor(shared_.connection.handle());
  return read_table_structure(executor, object);
}

Result<std::string> DuckDbSession::object_definition(const ObjectRef& object) {
  std::lock_guard lock(shared_.mutex);
  LocalCatalogExecutor executor(shared_.connection.handle());
  return read_object_definition(executor, object);
}

Result<ObjectDependencies> DuckDbSession::object_dependencies(const ObjectRef& object) {
  std::lock_guard lock(shared_.mutex);
  LocalCatalogExecutor executor(shared_.connection.handle());
  return read_object_dependencies(executor, object);
}

Result<SchemaModel> DuckDbSession::schema_model(const std::optional<std::string>& database,
                                                const std::optional<std::string>& schema) {
  const std::string name =
      database && !database->empty() ? *database : server_info_.database;
  std::lock_guard lock(shared_.mutex);
  LocalCatalogExecutor executor(shared_.connection.handle());
  return read_schema_model(executor, name, schema);
}

// ---- edits ----------------------------------------------------------------

Result<std::vector<std::uint64_t>> DuckDbSession::apply_batch(const PlannedSource& source) {
  if (read_only_) return std::unexpected(read_only_error());
  std::vector<PlannedStatement> statements;
  while (std::optional<PlannedItem> item = source ? source() : std::nullopt) {
    if (!*item) return std::unexpected(std::move(item->error()));
    statements.push_back(std::move(**item));
  }

  std::lock_guard lock(edit_.mutex);
  duckdb_connection conn = edit_.connection.handle();
  // A cancel reaches a statement of the batch while it runs; one that comes
  // between statements (an interrupt that finds none running is lost) ends
  // the batch before the next or before the COMMIT.
  std::atomic<bool> stop{false};
  std::optional<RunningWork::Entry> listed(std::in_place, reads_, [&stop, conn] {
    stop.store(true);
    duckdb_interrupt(conn);
  });
  const auto cancelled = [] { return AppError::cancelled("The changes were cancelled; nothing was saved."); };
  auto run_all = [&]() -> Result<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> counts;
    counts.reserve(statements.size());
    for (const PlannedStatement& planned : statements) {
      if (stop.load()) return std::unexpected(cancelled());
      std::vector<CellRow> rows;
      CV_TRY(read_chunks(conn, planned.sql, planned.params,
                         CellLimits{kPageTextLimit, kPageBinaryHead},
                         [&](const std::vector<ColumnMeta>&, std::vector<CellRow>&& chunk) {
                           // Only the first row matters.
                           if (rows.empty() && !chunk.empty()) rows.push_back(std::move(chunk.front()));
                           return true;
                         }));
      const std::uint64_t matched = matched_count(rows);
      CV_TRY(check_rows_matched(planned.expected_rows, matched));
      counts.push_back(matched);
    }
    if (stop.load()) return std::unexpected(cancelled());
    CV_TRY(exec(conn, "COMMIT"));
    return counts;
  };
  Result<void> begun = exec(conn, "BEGIN TRANSACTION");
  Result<std::vector<std::uint64_t>> counts =
      begun ? run_all() : Result<std::vector<std::uint64_t>>(std::unexpected(std::move(begun.error())));
  // Unlisted before the ROLLBACK, which no cancel may interrupt.
  listed.reset();
  if (!counts) {
    if (begun) (void)exec(conn, "ROLLBACK");
    // A COMMIT that went through is kept whatever came meanwhile; a failure
    // with a cancel pending is the cancel's.
    if (stop.load()) return std::unexpected(cancelled());
  }
  return counts;
}

Result<void> DuckDbSession::apply_changes(std::string_view /*database*/,
                                          const PlannedSource& statements) {
  Result<std::vector<std::uint64_t>> counts = apply_batch(statements);
  if (!counts) return std::unexpected(std::move(counts.error()));
  return {};
}

// ---- monitor and plans ------------------------------------------------------

Result<MonitorSnapshot> DuckDbSession::snapshot(std::uint32_t long_running_secs) {
  return monitor_snapshot(server_info_, worker_->state()->current(), long_running_secs,
                          std::chrono::steady_clock::now());
}

Result<std::vector<ServerSetting>> DuckDbSession::server_settings(
    const std::optional<std::string>& search) {
  std::lock_guard lock(shared_.mutex);
  LocalCatalogExecutor executor(shared_.connection.handle());
  return read_server_settings(executor, search);
}

Result<std::vector<TableSizeEntry>> DuckDbSession::largest_tables(std::string_view database,
                                                                  std::uint32_t limit) {
  const std::string name = database.empty() ? server_info_.database : std::string(database);
  std::lock_guard lock(shared_.mutex);
  LocalCatalogExecutor executor(shared_.connection.handle());
  return read_largest_tables(executor, name, limit);
}

Result<bool> DuckDbSession::kill_process(std::int64_t pid, bool terminate) {
  CV_TRY(check_kill_request(pid, terminate));
  return interrupt_running();
}

Result<ExplainResult> DuckDbSession::explain(std::string_view sql, Params params, bool analyze,
                                             std::uint32_t timeout_secs) {
  Result<StatementResult> result = execute(explain_sql(sql, analyze), params, 100, timeout_secs);
  if (!result) return std::unexpected(std::move(result.error()));
  std::string output;
  bool first = true;
  if (result->page) {
    for (const CellRow& row : result->page->rows) {
      if (row.empty()) continue;
      const std::optional<std::string> text = cell_display_text(row.back());
      if (!text) continue;
      if (!first) output += '\n';
      output += *text;
      first = false;
    }
  }
  return build_explain_result(output, analyze);
}

std::vector<HeldDatabaseFile> DuckDbSession::held_files_locked() {
  LocalCatalogExecutor executor(shared_.connection.handle());
  Result<std::vector<CatalogRow>> rows =
      executor.query("SELECT path FROM duckdb_databases() WHERE path IS NOT NULL AND path <> ''", {});
  if (!rows) return held_files_;
  std::vector<HeldDatabaseFile> files;
  for (const CatalogRow& row : *rows) {
    std::string file = row_text_or_empty(row, 0);
    const auto known = std::ranges::find(held_files_, file, &HeldDatabaseFile::path);
    if (known != held_files_.end()) {
      files.push_back(*known);
    } else {
      std::optional<FileIdentity> identity = file_identity(file);
      files.push_back({std::move(file), identity});
    }
  }
  // A detached file is forgotten.
  held_files_ = files;
  return files;
}

std::vector<HeldDatabaseFile> DuckDbSession::open_database_files() {
  std::lock_guard lock(shared_.mutex);
  return held_files_locked();
}

}  // namespace cv::duckdb
