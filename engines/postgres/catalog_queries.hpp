// The seam between a PostgreSQL-family session and its catalog readers.
//
// The session answers the explorer, structure, definition, dependency,
// schema-model and summary operations, and offers its activity monitor and
// account administration, by calling one CatalogQueries object that it
// creates when it opens and keeps for its life. The catalog readers reach
// the server only through the CatalogContext the session hands them: a
// catalog connection per database (read-only, 60-second statement timeout,
// cached by the session) on which they run fixed statements with text
// parameters and read rows of optional texts.
//
// Thread safety: the session's operations may run concurrently, so every
// CatalogQueries operation may be called from several threads at once.
// A CatalogConnection may be shared by several callers; it runs one
// statement (or one batch) at a time and queues the others.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/conn_config.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/connection.hpp"
#include "core/records/object_ref.hpp"
#include "engines/postgres/connection.hpp"
#include "engines/postgres/family.hpp"

namespace cv {
class ActivityMonitor;
class UserAdmin;
class SqlDialect;
}  // namespace cv

namespace cv::postgres {

class PgConnection;
class TypeCache;

// A text parameter or result value; none is SQL NULL.
using TextValue = std::optional<std::string>;
using TextRow = std::vector<TextValue>;

// The answer of one statement in the text format.
struct TextResult {
  std::vector<std::string> columns;
  std::vector<TextRow> rows;
  // The command tag, "SELECT 3" or "SET".
  std::string command_tag;
};

// One statement of a batch.
struct TextStatement {
  std::string_view sql;
  std::span<const TextValue> params;
};

// The statement time-out a catalog connection opens with (its start-up
// options), which ends the explorer's reads on the server.
inline constexpr std::uint32_t kCatalogStatementTimeoutSecs = 60;

// Holds the catalog reads the calling thread makes while it lives to
// `timeout` from now, in all, for a read the user waits on (a compare's or
// an export's look at its table): the server ends each statement at what is
// left of it (its statement_timeout, in whole seconds), and a wait for the
// server goes no longer than that and `grace`, giving up in words that name
// `timeout`. Outside every such scope the reads keep the catalog's minute
// and the connection's own wait limit.
class CatalogReadBound {
 public:
  CatalogReadBound(std::chrono::milliseconds timeout, std::chrono::milliseconds grace);
  ~CatalogReadBound();
  CatalogReadBound(const CatalogReadBound&) = delete;
  CatalogReadBound& operator=(const CatalogReadBound&) = delete;

  // The calling thread's innermost bound; null outside every scope.
  static const CatalogReadBound* current();
  std::chrono::steady_clock::time_point until() const { return until_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  std::chrono::milliseconds grace() const { return grace_; }

 private:
  const std::chrono::steady_clock::time_point until_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds grace_;
  const CatalogReadBound* const outer_;
};

// A catalog connection to one database. Errors are pg_error records with
// the session's password masked (a server error keeps its SQLSTATE in
// `code`). Its statements only read, so one stopped by a cancel request
// meant for an earlier statement runs once more.
class CatalogConnection {
 public:
  explicit CatalogConnection(std::unique_ptr<PgConnection> connection);
  ~CatalogConnection();
  CatalogConnection(const CatalogConnection&) = delete;
  CatalogConnection& operator=(const CatalogConnection&) = delete;

  // Runs one statement through the extended protocol: $1..$n take `params`
  // in order (sent as text; the server converts them), and every row comes
  // back with its values as text.
  Result<TextResult> query(std::string_view sql, std::span<const TextValue> params = {});
  // The same for a statement that returns at most one row: that row, or
  // none when there is no row.
  Result<std::optional<TextRow>> query_opt(std::string_view sql,
                                           std::span<const TextValue> params = {});
  // Sends the statements at once and reads their answers in order, all in
  // one round trip. The first failing statement's error is the result; the
  // statements after it are not run.
  Result<std::vector<TextResult>> query_batch(std::span<const TextStatement> statements);
  // Runs a text through the simple query protocol (no parameters, several
  // statements allowed) and returns one answer per statement.
  Result<std::vector<TextResult>> simple_query(std::string_view sql);

  // Whether the server or the network ended the connection. A connection
  // that is running a statement counts as open.
  bool is_closed();
  // The server's process id of this connection.
  std::int64_t backend_pid() const { return backend_pid_; }
  // How many requests went to the server, each a round trip.
  std::uint64_t round_trips();

  // What the session holds while one read of query, query_batch or
  // simple_query runs, so that a cancel reaches it (null: nothing to hold).
  // Set once, before the connection is shared.
  using Watch = std::function<std::shared_ptr<void>(PgConnection&)>;
  void set_watch(Watch watch) { watch_ = std::move(watch); }

  // Gives `work` the connection to itself, after the statements queued
  // before it. For the session's own use (grid pages read in binary);
  // `work` must not call the other operations of this object; what it runs
  // under a statement time-out other than the catalog's minute it sets
  // through keep_server_statement_timeout, which the other operations set
  // back.
  template <class Work>
  auto with_connection(Work&& work) {
    std::lock_guard lock(mutex_);
    const StatementBound bound(*connection_, connection_->wait_limit());
    return work(*connection_);
  }
  // The same, unless `stop` is set (from another thread) while the work
  // queued before it runs: none then, within a few milliseconds.
  template <class Work>
  auto with_connection_unless(const std::atomic<bool>& stop, Work&& work)
      -> std::optional<decltype(work(std::declval<PgConnection&>()))> {
    // Polled rather than a timed lock, whose clock-based wait the thread
    // sanitizer cannot follow.
    std::unique_lock lock(mutex_, std::defer_lock);
    while (!lock.try_lock()) {
      if (stop.load()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (stop.load()) return std::nullopt;
    const StatementBound bound(*connection_, connection_->wait_limit());
    return work(*connection_);
  }

 private:
  // query_batch's exchange, the lock held.
  Result<std::vector<TextResult>> run_batch(PgConnection& conn,
                                            std::span<const TextStatement> statements);

  std::mutex mutex_;                          // one statement at a time
  std::unique_ptr<PgConnection> connection_;  // guarded by mutex_
  const std::int64_t backend_pid_;
  Watch watch_;
};

// What the catalog readers may use of the session. Implemented by the
// session itself; valid as long as the session lives.
class CatalogContext {
 public:
  virtual ~CatalogContext() = default;

  // The catalog connection of `database` (empty: the session's current
  // database), opened on first use and cached by the session; the error of
  // the open when none can be had. Hold it for one operation only.
  virtual Result<std::shared_ptr<CatalogConnection>> catalog_client(std::string_view database) = 0;

  virtual const ServerInfo& server_info() const = 0;
  virtual const SqlDialect& dialect() const = 0;
  // The family and legacy flag read from the server's version text.
  virtual ServerFamily family() const = 0;
  virtual bool legacy_server() const = 0;
  // The settings the session was opened with.
  virtual const ConnConfig& config() const = 0;

  // Runs statements in one checked transaction on the session's edit
  // connection (the account statements of an account change).
  virtual Result<void> apply_changes(std::string_view database,
                                     const PlannedSource& statements) = 0;
};

// The message of every operation that this build does not offer yet.
inline constexpr std::string_view kCatalogUnavailable =
    "This part of the PostgreSQL engine is not available in this build yet.";

// The catalog operations of a session. Every operation has a body that fails
// with kind unsupported and kCatalogUnavailable (monitor and user_admin
// answer none); an implementation overrides what it offers.
class CatalogQueries {
 public:
  virtual ~CatalogQueries() = default;

  virtual Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent);
  virtual Result<std::vector<ObjectNode>> search_objects(std::string_view text,
                                                         std::uint32_t limit);
  virtual Result<TableStructure> describe_object(const ObjectRef& object);
  virtual Result<std::string> object_definition(const ObjectRef& object);
  virtual Result<ObjectDependencies> object_dependencies(const ObjectRef& object);
  virtual Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                           const std::optional<std::string>& schema);
  virtual Result<ObjectSummary> object_summary(const ObjectRef& object);
  // The views; valid while the CatalogQueries object lives. The session
  // answers none for user_admin on Redshift without asking.
  virtual ActivityMonitor* monitor();
  virtual UserAdmin* user_admin();
};

// The catalog operations a new session gets, bound to its context.
std::unique_ptr<CatalogQueries> make_catalog_queries(CatalogContext& context);

}  // namespace cv::postgres
