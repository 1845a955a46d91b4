// Opening a SQLite session, and its statement, paging and catalog operations.
#include "engines/sqlite/session.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"
#include "engines/sqlite/backup.hpp"
#include "engines/sqlite/catalog.hpp"
#include "engines/sqlite/definitions.hpp"
#include "engines/sqlite/errors.hpp"
#include "engines/sqlite/explain.hpp"
#include "engines/sqlite/internal/paged_reader.hpp"
#include "engines/sqlite/internal/worker.hpp"
#include "engines/sqlite/structure.hpp"
#include "engines/sqlite/tree.hpp"

namespace cv::sqlite {
namespace {

// Runs each kind of work on a connection of its own: editor statements on the worker, catalog
// reads, pages and plans on the catalog connection, edit batches and restores on the edit
// connection. Exports and backups open a further connection per call. A successful ATTACH or
// DETACH goes from the worker to both side connections and is then remembered, so that later
// connections can replay it. Pages, exports and edit batches list themselves in reads_, which is
// how a cancel finds them. Where catalog_.mutex and held_mutex_ are both needed, catalog_.mutex is
// taken first.
constexpr int kBusyTimeoutMs = 5000;
// How long an edit batch sleeps between two looks at a lock it waits on.
constexpr std::chrono::milliseconds kBusyStep{10};
// Virtual machine steps between two looks at an edit batch's cancel.
constexpr int kProgressSteps = 1000;
constexpr std::uint32_t kMaxRowLimit = 100000;
constexpr std::uint32_t kMaxTimeoutSecs = 86400;

// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid() {
  std::random_device device;
  std::uint8_t bytes[16];
  // Four 32-bit draws fill the 16 bytes, low byte first: a word 0x11223344 is stored as 44 33 22
  // 11.
  for (std::size_t i = 0; i < 16; i += 4) {
    const std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  // The high half of byte 6 carries the version, so 0xab becomes 0x4b. The top two bits of byte 8
  // carry the variant, so 0xff becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// The error_code overload reports failure by value instead of throwing. A path whose status cannot
// be read counts the same as a missing one; whether the content can be read is not tested here.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

// The folder that holds `path`, none for a root; empty for a bare name.
std::optional<std::filesystem::path> parent_folder(std::string_view path) {
  // Trailing slashes must go first, because the parent_path of "/data/db/" is "/data/db" and not
  // "/data". The size test keeps a lone "/" whole.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::filesystem::path p(trimmed);
  // "/" and the empty path have no relative part and give nullopt. "app.db" has one, and its
  // parent is the empty path.
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

// Runs one statement and keeps no rows. Parameters are bound anew on every call, so a remembered
// ATTACH can be repeated on another connection with the values it first had.
Result<void> run_on(sqlite3* db, std::string_view sql, Params params) {
  Result<Statement> statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  CV_TRY(statement->bind(params));
  return statement->run_to_end();
}

// The lock waits and the cancel of one edit batch, on the edit connection
// while the batch runs: its waits for locks share one busy timeout (a
// batch that waits before its first statement and again at its COMMIT
// does not wait twice as long), and a stop ends a wait or a running
// statement at once. The connection's own busy timeout comes back after.
class EditWait {
 public:
  // A connection has one busy handler, so this one replaces the timeout that open_connection set.
  // Both callbacks receive this object's address, which is why it can be neither copied nor moved
  // and must outlive the statements it watches.
  explicit EditWait(sqlite3* db) : db_(db) {
    sqlite3_busy_handler(db_, &EditWait::busy, this);
    sqlite3_progress_handler(db_, kProgressSteps, &EditWait::progress, this);
  }
  ~EditWait() {
    // Neither callback may stay on the connection once this object is gone: the progress handler
    // is removed here, and setting the timeout below replaces the busy handler.
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    // The connection's own handler, which an interrupt ends, not SQLite's plain timeout.
    static_cast<void>(set_busy_timeout(db_, kBusyTimeoutMs));
  }
  EditWait(const EditWait&) = delete;
  EditWait& operator=(const EditWait&) = delete;

  // From any thread. An interrupt that finds no statement stepping is lost
  // by SQLite; the progress handler and the lock waits still see the flag.
  void stop() {
    // The flag is stored before the interrupt, so a statement that ends because of the interrupt
    // already finds it set, and apply_batch can tell a cancel from another failure.
    stopped_.store(true);
    sqlite3_interrupt(db_);
  }
  bool stopped() const { return stopped_.load(); }

 private:
  // SQLite calls this when a lock is taken: 1 makes it try again, 0 makes it give up with a busy
  // error. The budget runs over the whole batch, so SQLite's count for the single wait is ignored.
  // After 4995 ms of waiting the next sleep asks for 5 ms, and the call after that gives up.
  static int busy(void* self, int /*count*/) {
    auto* wait = static_cast<EditWait*>(self);
    const std::chrono::steady_clock::duration left =
        std::chrono::milliseconds(kBusyTimeoutMs) - wait->waited_;
    if (wait->stopped() || left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kBusyStep));
    // The time measured is added, not the time asked for, since a sleep may last longer than its
    // step.
    wait->waited_ += std::chrono::steady_clock::now() - start;
    return wait->stopped() ? 0 : 1;
  }
  // A nonzero answer makes SQLite end the running statement as interrupted.
  static int progress(void* self) { return static_cast<EditWait*>(self)->stopped() ? 1 : 0; }

  sqlite3* const db_;
  std::atomic<bool> stopped_{false};
  std::chrono::steady_clock::duration waited_{};  // the batch's thread only
};

AppError edits_cancelled_error() {
  return AppError::cancelled("The changes were cancelled; nothing was saved.");
}

// One writing statement is enough, wherever it stands in the text, so a read followed by a write
// counts as writing. Text without statements gives false.
bool writes_anything(std::string_view sql) {
  for (const StatementInfo& info : analyze_statements(sql, Flavor::sqlite)) {
    if (info.writes) return true;
  }
  return false;
}

}  // namespace

// ---- opening --------------------------------------------------------------

Result<OpenTarget> resolve_open_target(const ConnConfig& config) {
  const std::string path(trim_unicode_white_space(config.database));
  if (path == ":memory:") {
    // Every session gets its own database, shared by its connections and
    // gone with the last of them; a read-only one is guarded by query_only.
    return OpenTarget{fmt::format("file:corvalith-{}?mode=memory&cache=shared", new_uuid()),
                      kOpenReadWrite};
  }
  // A read-only session needs the file itself. For a read-write one only the folder is checked,
  // because opening may create the file.
  if (config.read_only) {
    if (!metadata_readable(path)) {
      return std::unexpected(AppError::storage(fmt::format("{} does not exist.", path)));
    }
    return OpenTarget{path, kOpenReadOnly};
  }
  const std::optional<std::filesystem::path> folder = parent_folder(path);
  if (!folder) {
    return std::unexpected(AppError::storage(fmt::format("The folder of {} does not exist.", path)));
  }
  // An empty folder means a bare file name, relative to the current directory, so there is nothing
  // to look up.
  if (!folder->empty() && !metadata_readable(*folder)) {
    return std::unexpected(AppError::storage(fmt::format("The folder of {} does not exist.", path)));
  }
  return OpenTarget{path, kOpenReadWrite};
}

Result<Connection> open_connection(const std::string& target, int flags, bool read_only) {
  Result<Connection> connection = open_database(target, flags);
  if (!connection) return connection;
  CV_TRY(set_busy_timeout(connection->handle(), kBusyTimeoutMs));
  CV_TRY(exec_batch(connection->handle(), read_only
                                              ? "PRAGMA foreign_keys = ON; PRAGMA query_only = ON;"
                                              : "PRAGMA foreign_keys = ON;"));
  return connection;
}

Result<std::shared_ptr<SqliteSession>> SqliteSession::open(const ConnConfig& config) {
  Result<OpenTarget> target = resolve_open_target(config);
  if (!target) return std::unexpected(std::move(target.error()));
  const bool read_only = config.read_only;

  const auto start = std::chrono::steady_clock::now();
  // Marked before SQLite locks it, so that a mark of another session of
  // this process dropped meanwhile keeps its descriptor; the session marks
  // the file again as it holds it.
  const DatabaseFileMark opening = DatabaseFileMark::take(target->target);
  Result<Connection> query = open_connection(target->target, target->open_flags, read_only);
  if (!query) return std::unexpected(std::move(query.error()));
  Result<CatalogRow> version = query_one_row(query->handle(), "SELECT sqlite_version()");
  if (!version) return std::unexpected(std::move(version.error()));
  // A file another process holds locked keeps the connect within its own
  // time-out, not the statements' lock wait.
  const std::uint32_t connect_secs = config.connect_timeout_secs;
  // A setting of 3 makes the probe wait at most 3000 ms. With 0, or with 5 and above, the 5-second
  // wait already set stays.
  if (connect_secs > 0 && connect_secs * 1000 < static_cast<std::uint32_t>(kBusyTimeoutMs)) {
    CV_TRY(set_busy_timeout(query->handle(), static_cast<int>(connect_secs * 1000)));
  }
  // Reading the catalog makes SQLite read the file header, so a file that
  // is no database fails here.
  Result<CatalogRow> probe = query_one_row(query->handle(), "SELECT count(*) FROM sqlite_master");
  if (!probe) return std::unexpected(std::move(probe.error()));
  // The full wait must be back before the worker gets this connection, or editor statements would
  // keep the connect's shorter one.
  CV_TRY(set_busy_timeout(query->handle(), kBusyTimeoutMs));
  // For an in-memory target the same URI reaches the same database, because the query connection
  // is still open and keeps it alive.
  Result<Connection> catalog = open_connection(target->target, target->open_flags, read_only);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  Result<Connection> edit = open_connection(target->target, target->open_flags, read_only);
  if (!edit) return std::unexpected(std::move(edit.error()));

  ServerInfo info;
  info.engine = config.engine;
  info.version = fmt::format("SQLite {}", row_text_or_empty(*version, 0));
  // The latency covers opening all three connections and the probe, but not the start of the
  // worker.
  info.latency_ms = elapsed_ms(start);
  info.user = "";
  info.database = "main";
  info.read_only = read_only;

  // The worker takes over the query connection here, so anything that reads through `query` has to
  // come before this line.
  Result<std::unique_ptr<QueryWorker>> worker = QueryWorker::start(std::move(*query));
  if (!worker) return std::unexpected(std::move(worker.error()));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<SqliteSession>(new SqliteSession(std::move(info), std::move(*target),
                                                          read_only, std::move(*worker),
                                                          std::move(*catalog), std::move(*edit)));
}

SqliteSession::SqliteSession(ServerInfo info, OpenTarget target, bool read_only,
                             std::unique_ptr<QueryWorker> worker, Connection catalog,
                             Connection edit)
    : server_info_(std::move(info)),
      target_(std::move(target)),
      read_only_(read_only),
      worker_(std::move(worker)) {
  // A LockedConnection holds a mutex and cannot be moved, so the connections are moved into the
  // members that already exist.
  catalog_.connection = std::move(catalog);
  edit_.connection = std::move(edit);
  // The file opened now is the one guarded, whatever it is named later.
  std::lock_guard lock(catalog_.mutex);
  held_files_locked();
}

// Defined here because the header only declares QueryWorker, and the unique_ptr to it needs the
// complete type to destroy it.
SqliteSession::~SqliteSession() = default;

Result<Connection> SqliteSession::open_fresh_connection() {
  // The list is copied under the lock and checked after it, so the file lookups below do not hold
  // up another thread that needs held_mutex_.
  std::vector<HeldDatabaseFile> held;
  {
    std::lock_guard lock(held_mutex_);
    held = held_files_;
  }
  for (const HeldDatabaseFile& file : held) {
    // A file whose identity is not known has nothing to compare with and is passed over. For the
    // others, a different identity under the same path means that the name now leads to another
    // file or to none.
    if (file.identity && file_identity(file.path) != file.identity) {
      return std::unexpected(AppError::invalid_input(
          fmt::format("The database file {} was moved, renamed or replaced since it was opened here.",
                      url::utf8_with_replacement(file.path)))
                                 .with_action("Reconnect to open the database where it is now."));
    }
  }
  // Copied as well, since each replayed statement may wait for a file lock and attachments_mutex_
  // should not be held that long.
  std::vector<AttachmentEntry> entries;
  {
    std::lock_guard lock(attachments_mutex_);
    entries = attachments_;
  }
  Result<Connection> connection = open_connection(target_.target, target_.open_flags, read_only_);
  if (!connection) return connection;
  // The entries run in the order they were made, DETACH included, because a later one may reuse a
  // name. After ATTACH one file AS x, DETACH x and ATTACH another file AS x, only the last file
  // must remain as x. The first failure abandons the new connection.
  for (const AttachmentEntry& entry : entries) {
    CV_TRY(run_on(connection->handle(), entry.sql, entry.params));
  }
  return connection;
}

// ---- statements -----------------------------------------------------------

const SqlDialect& SqliteSession::dialect() const { return sqlite_dialect(); }

Result<StatementResult> SqliteSession::execute(std::string_view sql, Params params,
                                               std::uint32_t row_limit,
                                               std::uint32_t timeout_secs) {
  // Decided from the text alone, before the worker sees it, so a refused statement leaves an open
  // result as it is.
  if (read_only_ && writes_anything(sql)) return std::unexpected(read_only_error());
  // A limit of 0 becomes 1 and 200000 becomes 100000. The timeout has only an upper bound, so 0
  // reaches the worker as 0.
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxRowLimit);
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  Result<StatementResult> outcome = worker_->run(sql, params, row_limit, timeout_secs);
  if (!outcome) return outcome;

  // Reached only when the worker succeeded, so a failed ATTACH is neither replayed nor remembered.
  const std::string keyword = leading_keyword(sql, Flavor::sqlite);
  if (keyword == "ATTACH" || keyword == "DETACH") {
    // The explorer, edits and later connections must see the same schemas
    // as the editor.
    CV_TRY(replay_on(catalog_, sql, params));
    CV_TRY(replay_on(edit_, sql, params));
    {
      // Records the identity of a newly attached file and drops a detached one. The scope ends
      // this lock before attachments_mutex_ is taken, so the two are not held together.
      std::lock_guard lock(catalog_.mutex);
      held_files_locked();
    }
    std::lock_guard lock(attachments_mutex_);
    // The text and the values are copied because `sql` only views the caller's memory, while the
    // entry lives as long as the session.
    attachments_.push_back({std::string(sql), std::vector<ParamValue>(params.begin(), params.end())});
  }
  return outcome;
}

Result<void> SqliteSession::replay_on(LockedConnection& side, std::string_view sql,
                                      Params params) {
  // Waits for whatever is running on that connection, so an ATTACH may be held up by a long page
  // or an edit batch.
  std::lock_guard lock(side.mutex);
  return run_on(side.connection.handle(), sql, params);
}

Result<RowsPage> SqliteSession::fetch_more(std::uint32_t limit) {
  return worker_->fetch_more(limit);
}

bool SqliteSession::release_result() { return worker_->release_result(); }

bool SqliteSession::interrupt_running() { return worker_->interrupt_running(); }

bool SqliteSession::statement_running() const { return worker_->timer()->armed(); }

Result<void> SqliteSession::cancel() {
  // The answer is dropped: having nothing to interrupt is a success too.
  interrupt_running();
  reads_.stop(std::nullopt);
  return {};
}

Result<void> SqliteSession::cancel_for(JobId job) {
  // The editor's statement belongs to no job, so cancelling a job leaves it running.
  if (job == kNoJob) interrupt_running();
  reads_.stop(job);
  return {};
}

Result<void> SqliteSession::close() { return cancel(); }

Result<ResultPage> SqliteSession::query_page(std::string_view /*database*/, std::string_view sql,
                                             Params params, const CellLimits& limits) {
  ResultPage page;
  std::optional<std::string> replaced;
  std::lock_guard lock(catalog_.mutex);
  // Declared after the lock and therefore destroyed before it: the page leaves the list while the
  // mutex is still held. In the other order a late cancel could interrupt the next caller's work
  // on the same connection.
  const RunningWork::Entry listed(reads_, [db = catalog_.connection.handle()] { interrupt_connection(db); });
  Result<void> read = read_chunks(
      catalog_.connection.handle(), sql, params, limits,
      [&](const std::vector<ColumnMeta>& columns, std::vector<CellRow>&& rows) {
        // The callback can run several times for one page. The columns are taken from the first
        // call and the rows are gathered from all of them.
        if (page.columns.empty()) page.columns = columns;
        for (CellRow& row : rows) page.rows.push_back(std::move(row));
        return true;
      },
      {}, &replaced);
  if (!read) return std::unexpected(std::move(read.error()));
  // One notice serves the whole page, however many texts were changed.
  if (replaced) page.notices.emplace_back(kReplacedTextNotice);
  return page;
}

Result<std::uint64_t> SqliteSession::stream_row_count(std::string_view sql, Params params,
                                                      const RowSink& sink,
                                                      std::optional<std::string>* replaced) {
  Result<Connection> connection = open_fresh_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The callback keeps the raw handle, so the entry must go before the connection closes. Being
  // declared after `connection`, it is destroyed first.
  const RunningWork::Entry listed(reads_, [db = connection->handle()] { interrupt_connection(db); });
  // Exports keep every value whole.
  const CellLimits whole{kNoLimit, kNoLimit};
  return stream_chunks(connection->handle(), sql, params, whole, sink, replaced);
}

Result<void> SqliteSession::stream_rows(std::string_view /*database*/, std::string_view sql,
                                        Params params, const RowSink& sink) {
  Result<std::uint64_t> count = stream_row_count(sql, params, sink);
  if (!count) return std::unexpected(std::move(count.error()));
  return {};
}

Result<void> SqliteSession::stream_rows_each_within(std::string_view /*database*/,
                                                    std::string_view sql, Params params,
                                                    const RowSink& sink,
                                                    std::uint32_t /*timeout_secs*/) {
  std::optional<std::string> replaced;
  Result<std::uint64_t> count = stream_row_count(sql, params, sink, &replaced);
  if (!count) return std::unexpected(std::move(count.error()));
  // This is known only after the stream has ended, so the sink may already have received rows when
  // the error comes back. The caller must not treat them as a complete result.
  if (replaced) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "A text of the column {} is not valid UTF-8, so it cannot be compared or written byte for byte (its "
        "invalid bytes would become U+FFFD). Compare that column as bytes (CAST({} AS BLOB)), or leave it out.",
        quote_identifier_double(*replaced), quote_identifier_double(*replaced))));
  }
  return {};
}

Result<std::vector<std::string>> SqliteSession::stream_rows_with_notices(std::string_view /*database*/,
                                                                         std::string_view sql,
                                                                         Params params,
                                                                         const RowSink& sink,
                                                                         std::uint32_t /*timeout_secs*/) {
  // A local file has no server to fall silent.
  std::optional<std::string> replaced;
  Result<std::uint64_t> count = stream_row_count(sql, params, sink, &replaced);
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<std::string> notices;
  // The same replacement that makes stream_rows_each_within fail is only reported here, and the
  // rows stand as written.
  if (replaced) notices.emplace_back(kReplacedTextExportNotice);
  return notices;
}

// ---- catalog ----------------------------------------------------------------

Result<std::vector<ObjectNode>> SqliteSession::list_children(
    const std::optional<ObjectRef>& parent) {
  // The executor works on the raw handle, so the lock is held until the read is done, here and in
  // the catalog methods below. These reads are not listed in reads_, so a cancel does not reach
  // them.
  std::lock_guard lock(catalog_.mutex);
  LocalCatalogExecutor executor(catalog_.connection.handle());
  return read_children(executor, parent);
}

Result<std::vector<ObjectNode>> SqliteSession::search_objects(std::string_view text,
                                                              std::uint32_t limit) {
  std::lock_guard lock(catalog_.mutex);
  LocalCatalogExecutor executor(catalog_.connection.handle());
  return search_catalog(executor, text, limit);
}

Result<ObjectSummary> SqliteSession::object_summary(const ObjectRef& object) {
  std::lock_guard lock(catalog_.mutex);
  LocalCatalogExecutor executor(catalog_.connection.handle());
  return read_object_summary(executor, object);
}

Result<TableStructure> SqliteSession::describe_object(const ObjectRef& object) {
  std::lock_guard lock(catalog_.mutex);
  LocalCatalogExecutor executor(catalog_.connection.handle());
  return read_table_structure(executor, object);
}

Result<std::string> SqliteSession::object_definition(const ObjectRef& object) {
  std::lock_guard lock(catalog_.mutex);
  LocalCatalogExecutor executor(catalog_.connection.handle());
  return read_object_definition(executor, object);
}

Result<ObjectDependencies> SqliteSession::object_dependencies(const ObjectRef& object) {
  std::lock_guard lock(catalog_.mutex);
  LocalCatalogExecutor executor(catalog_.connection.handle());
  return read_object_dependencies(executor, object);
}

Result<SchemaModel> SqliteSession::schema_model(const std::optional<std::string>& database,
                                                const std::optional<std::string>& /*schema*/) {
  std::lock_guard lock(catalog_.mutex);
  LocalCatalogExecutor executor(catalog_.connection.handle());
  // Without a database name the model is read for "main", which open put into server_info_.
  return read_schema_model(executor, database.value_or(server_info_.database));
}

Result<ExplainResult> SqliteSession::explain(std::string_view sql, Params params, bool analyze,
                                             std::uint32_t /*timeout_secs*/) {
  if (analyze) return std::unexpected(no_explain_analyze_error());
  const std::string text = explain_query_plan_sql(sql);
  std::lock_guard lock(catalog_.mutex);
  Result<Statement> statement = Statement::prepare(catalog_.connection.handle(), text);
  if (!statement) {
    // The position counts in the wrapped text; the caller knows only its own.
    AppError error = std::move(statement.error());
    // `lead` is the number of bytes trimmed from the front of the caller's text, found by the
    // distance between the two views.
    const std::size_t lead = trim_unicode_white_space(sql).data() - sql.data();
    const auto wrapper = static_cast<std::uint32_t>(explain_query_plan_sql("").size());
    if (error.position && *error.position > wrapper) {
      // Removes the wrapper's length and adds back the trimmed white space. With two leading
      // spaces, an error at the fifth character after the wrapper gives 5 + 3 - 1 = 7, the seventh
      // character of the caller's text. character_position turns the byte offset into a character
      // count, which differs once the text is not plain ASCII.
      error.position = *error.position - wrapper + character_position(sql, lead) - 1;
    } else {
      // The position lies in the wrapper itself and would point at nothing the caller wrote.
      error.position.reset();
    }
    return std::unexpected(std::move(error));
  }
  CV_TRY(statement->bind(params));
  std::vector<PlanRow> rows;
  while (true) {
    Result<bool> more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    PlanRow row;
    // The columns of EXPLAIN QUERY PLAN are id, parent, an unused one and detail, so column 2 is
    // skipped. The parent ids are what the tree is built from.
    row.id = sqlite3_column_int64(statement->handle(), 0);
    row.parent = sqlite3_column_int64(statement->handle(), 1);
    row.detail = sqlite_value_text(statement->value(3)).value_or("");
    rows.push_back(std::move(row));
  }
  return build_query_plan_tree(rows);
}

// ---- edits ----------------------------------------------------------------

Result<std::vector<std::uint64_t>> SqliteSession::apply_batch(const PlannedSource& source,
                                                              const BatchCheck* check) {
  if (read_only_) return std::unexpected(read_only_error());
  std::lock_guard lock(edit_.mutex);
  sqlite3* db = edit_.connection.handle();
  // Both this and `listed` are optionals so that they can be ended by hand before the ROLLBACK.
  // The edit lock comes first, because the handlers belong to a connection that restores and
  // replays use too.
  std::optional<EditWait> wait(std::in_place, db);
  // A cancel reaches the batch while it waits for a lock, runs a statement
  // or commits; one that comes between statements ends it before the next.
  std::optional<RunningWork::Entry> listed(std::in_place, reads_, [&wait] { wait->stop(); });
  // Statements are pulled one at a time, so an import holds one statement's
  // rows, not its file; a text that repeats the one before reuses its
  // prepared form.
  // Cells as the session's reads give them, and their display text.
  const BatchRead read = [db](std::string_view sql, Params params) -> Result<BatchRows> {
    BatchRows rows;
    CV_TRY(read_chunks(db, sql, params, CellLimits{65536, 64},
                       [&](const std::vector<ColumnMeta>&, std::vector<CellRow>&& chunk) {
                         for (const CellRow& row : chunk) {
                           std::vector<std::optional<std::string>>& texts = rows.emplace_back();
                           for (const Cell& cell : row) texts.push_back(cell_display_text(cell));
                         }
                         return true;
                       }));
    return rows;
  };
  auto run_all = [&]() -> Result<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> counts;
    // Runs inside the transaction and before the first statement is pulled, so a failed check ends
    // the batch with nothing changed.
    if (check != nullptr) CV_TRY((*check)(read));
    Statement statement;
    std::optional<std::string> prepared_sql;
    // An empty source function counts as a source without statements: the loop is skipped and an
    // empty transaction is committed.
    while (std::optional<PlannedItem> item = source ? source() : std::nullopt) {
      // The flag is read after the pull, so a stop that arrives while the source is producing an
      // item keeps that item from running.
      if (wait->stopped()) return std::unexpected(edits_cancelled_error());
      if (!*item) return std::unexpected(std::move(item->error()));
      const PlannedStatement& planned = **item;
      if (prepared_sql && *prepared_sql == planned.sql) {
        // A statement that has been stepped must be reset before new values can be bound. The
        // returned code is not needed, since a failed step has already ended the batch.
        sqlite3_reset(statement.handle());
      } else {
        prepared_sql.reset();
        Result<Statement> prepared = Statement::prepare(db, planned.sql);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        statement = std::move(*prepared);
        // A copy, because `planned` refers into `item`, which the next turn of the loop replaces.
        prepared_sql = planned.sql;
      }
      CV_TRY(statement.bind(planned.params));
      // The running total shows whether anything changed, and sqlite3_changes64 then tells how
      // many rows. After an UPDATE of 3 rows, a CREATE TABLE still finds 3 in the latter, but the
      // total has not moved and the count is 0. Rows changed by triggers raise the total but are
      // not in the count.
      const sqlite3_int64 before = sqlite3_total_changes64(db);
      Result<bool> row = statement.step();
      if (!row) return std::unexpected(std::move(row.error()));
      // A row means that the statement reads or returns data. It is refused even if it has changed
      // something, and the ROLLBACK undoes that with the rest.
      if (*row) {
        return std::unexpected(AppError::invalid_input(
            "A statement of the batch returned rows; only statements that change data can be "
            "saved."));
      }
      // DDL leaves the change counter of the last INSERT, UPDATE or DELETE
      // as it was; only a statement that changed rows counts them.
      const std::uint64_t changed =
          sqlite3_total_changes64(db) == before
              ? 0
              : static_cast<std::uint64_t>(sqlite3_changes64(db));
      // A count that does not fit what the statement expected ends the batch, and the statements
      // before it are undone as well.
      CV_TRY(check_rows_matched(planned.expected_rows, changed));
      counts.push_back(changed);
    }
    // A statement left mid-way would keep the COMMIT from finishing.
    statement = Statement();
    // The last look between statements. From here on, a stop can only end the COMMIT through the
    // handlers or the interrupt.
    if (wait->stopped()) return std::unexpected(edits_cancelled_error());
    CV_TRY(exec_batch(db, "COMMIT"));
    return counts;
  };
  // Taking the write lock first means a batch never fails half-way for want
  // of it.
  Result<void> begun = exec_batch(db, "BEGIN IMMEDIATE");
  // A failed BEGIN leaves no transaction, so nothing is pulled from the source and its error
  // becomes the result.
  Result<std::vector<std::uint64_t>> counts =
      begun ? run_all() : Result<std::vector<std::uint64_t>>(std::unexpected(std::move(begun.error())));
  // Unlisted before the ROLLBACK, which no cancel may interrupt.
  listed.reset();
  // Read once the batch is unlisted, when no cancel can reach it any more, and before the next
  // line destroys the flag.
  const bool stopped = wait->stopped();
  // Has to follow listed.reset(), because the stop callback goes through `wait`. It also gives the
  // connection its ordinary busy timeout back before the ROLLBACK.
  wait.reset();
  if (!counts) {
    // After some errors SQLite has already rolled back by itself, and this ROLLBACK then fails for
    // want of a transaction. Its result is ignored so that the first error is the one reported.
    if (begun) (void)exec_batch(db, "ROLLBACK");
    // A COMMIT that went through is kept whatever came meanwhile; a failure
    // with a cancel pending is the cancel's.
    if (stopped) return std::unexpected(edits_cancelled_error());
  }
  return counts;
}

Result<void> SqliteSession::apply_changes(std::string_view /*database*/,
                                          const PlannedSource& statements) {
  Result<std::vector<std::uint64_t>> counts = apply_batch(statements);
  if (!counts) return std::unexpected(std::move(counts.error()));
  return {};
}

Result<void> SqliteSession::apply_changes_checked(std::string_view /*database*/, const BatchCheck& check,
                                                  const PlannedSource& statements,
                                                  std::uint32_t /*timeout_secs*/) {
  Result<std::vector<std::uint64_t>> counts = apply_batch(statements, &check);
  if (!counts) return std::unexpected(std::move(counts.error()));
  return {};
}

// ---- backup and restore -----------------------------------------------------

Result<std::uint64_t> SqliteSession::backup_to(std::string_view database, std::string_view path,
                                               const JobContext& job) {
  // `database` may name an attached schema, which exists on the new connection because the
  // attachments are replayed there.
  Result<Connection> source = open_fresh_connection();
  if (!source) return std::unexpected(std::move(source.error()));
  return backup_database(source->handle(), database, std::string(path), job);
}

Result<FileRestore> SqliteSession::restore_from(std::string_view database,
                                                std::string_view path, const JobContext& job) {
  if (read_only_) return std::unexpected(read_only_error());
  // Opened before the edit lock is taken, so a file that cannot be used fails without waiting for
  // a running batch.
  Result<RestoreSource> source = open_restore_source(std::string(path));
  if (!source) return std::unexpected(std::move(source.error()));
  std::lock_guard lock(edit_.mutex);
  Result<std::uint64_t> bytes = restore_database(*source, edit_.connection.handle(), database, job);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return FileRestore{*bytes, source->objects};
}

std::optional<std::string> SqliteSession::database_file(std::string_view database) {
  const std::string name = backup_database_name(database);
  std::lock_guard lock(catalog_.mutex);
  const char* file = sqlite3_db_filename(catalog_.connection.handle(), name.c_str());
  // SQLite gives null for a name it does not know and an empty string for a database without a
  // file; both mean that there is no file to report.
  if (file == nullptr || *file == '\0') return std::nullopt;
  // SQLite owns the name it returned, so it is copied while the connection is still locked.
  return std::string(file);
}

// Brings held_files_ and marks_ into line with the schemas the catalog connection has now. A path
// seen before keeps its old entry, so a file replaced on disk still has its first identity here,
// and open_fresh_connection can notice the change.
std::vector<HeldDatabaseFile> SqliteSession::held_files_locked() {
  std::lock_guard lock(held_mutex_);
  std::vector<HeldDatabaseFile> files;
  sqlite3* db = catalog_.connection.handle();
  // sqlite3_db_name returns null past the last schema, which ends the loop.
  for (int i = 0; const char* name = sqlite3_db_name(db, i); ++i) {
    const char* file = sqlite3_db_filename(db, name);
    // In-memory and temporary databases have no file.
    if (file == nullptr || *file == '\0') continue;
    const auto known = std::ranges::find(held_files_, std::string_view(file), &HeldDatabaseFile::path);
    files.push_back(known != held_files_.end() ? *known : HeldDatabaseFile{file, file_identity(file)});
  }
  // A detached file is forgotten, and its mark goes.
  held_files_ = files;
  std::vector<DatabaseFileMark> marks;
  for (const HeldDatabaseFile& file : files) {
    const auto same = [&](const DatabaseFileMark& mark) {
      // Two schemas on one file share a mark. A file without a known identity matches none, so it
      // gets a mark of its own each time.
      return file.identity && mark.identity() == file.identity;
    };
    if (std::ranges::any_of(marks, same)) continue;
    // A mark already held is moved over, not taken anew, so its descriptor stays open while the
    // connections still lock the file. On POSIX systems, closing any descriptor of a file drops
    // the locks the process has on it.
    auto marked = std::ranges::find_if(marks_, same);
    marks.push_back(marked != marks_.end() ? std::move(*marked)
                                           : DatabaseFileMark::take(file.path));
  }
  // The marks not moved out above are destroyed by this assignment; they belong to files that no
  // schema holds any more.
  marks_ = std::move(marks);
  return files;
}

std::vector<HeldDatabaseFile> SqliteSession::open_database_files() {
  std::lock_guard lock(catalog_.mutex);
  return held_files_locked();
}

}  // namespace cv::sqlite
