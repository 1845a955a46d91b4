// Catalog connections (text statements, batches) and the default catalog
// operations.
#include "engines/postgres/catalog_queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/engine/read_timeout.hpp"
#include "core/sql/nul_text.hpp"
#include "engines/postgres/catalog/catalog.hpp"
#include "engines/postgres/connection.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

// Runs text statements over one catalog connection and copies the libpq answers into plain
// TextResult values. A read takes the connection's mutex, sets up ReadBounds and the optional
// watch, and then brings the server's statement time-out into line before anything is sent. The
// time allowed comes from the innermost CatalogReadBound of the thread, else from the
// ReadTimeoutScope, else from the connection's own wait limit. Statements go out singly, as a
// pipeline, or as one simple-protocol text. The catalog operations at the end only answer that
// they are unavailable, while make_catalog_queries supplies the PostgreSQL catalog.
TextResult text_result(const PGresult* r) {
  TextResult out;
  const int columns = PQnfields(r);
  out.columns.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) out.columns.emplace_back(PQfname(r, i));
  const int rows = PQntuples(r);
  out.rows.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) out.rows.push_back(pq::text_row(r, row));
  out.command_tag = PQcmdStatus(const_cast<PGresult*>(r));
  return out;
}

AppError unavailable() { return AppError::unsupported(kCatalogUnavailable); }

// Catalog values (object names, search texts) would be cut at a NUL like
// any other text parameter.
Result<void> check_text_values(std::span<const TextValue> params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    // An absent value is an SQL NULL and has no text to check. The message counts as SQL does, so
    // index 0 is reported as "$1".
    if (params[i]) {
      CV_TRY(check_parameter_has_no_nul(*params[i], fmt::format("${}", i + 1), "PostgreSQL"));
    }
  }
  return {};
}

}  // namespace

namespace {

// The innermost bound of this thread; the outer ones hang behind it through outer_. Being per
// thread, a bound has no effect on reads that run on another thread.
thread_local const CatalogReadBound* t_read_bound = nullptr;

// The bounds of one catalog read while it lives: the connection's own wait
// limit, the whole read held to it; within a CatalogReadBound, what is left
// of that bound and its grace, the silence included, so that the server's
// end of the statement comes first.
class ReadBounds {
  struct Within {
    std::chrono::steady_clock::time_point until;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds grace;
  };
  // The engine's own bound first, else the command's statement time-out
  // (its reads of a table, a definition or a schema the user waits on).
  static std::optional<Within> current_bound() {
    if (const CatalogReadBound* own = CatalogReadBound::current()) {
      return Within{own->until(), own->timeout(), own->grace()};
    }
    if (const std::optional<ReadTimeoutScope::Bound> user = ReadTimeoutScope::current()) {
      return Within{user->until, user->timeout, kTimeoutGrace};
    }
    return std::nullopt;
  }

 public:
  // The wait limit is saved before the body changes it, so that the destructor can put it back.
  explicit ReadBounds(PgConnection& conn) : conn_(conn), outer_limit_(conn.wait_limit()) {
    std::optional<Within> within = current_bound();
    if (!within) {
      // With no bound in force the read keeps the connection's limit, and server_ms_ keeps its
      // default, the catalog time-out.
      bound_.emplace(conn, conn.wait_limit());
      return;
    }
    // A bound that has already run out still gives 1 ms, never zero or less. Rounded up to seconds
    // for the server, 2300 ms left become 3000 and 1 ms becomes 1000.
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(within->until -
                                                                            std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(1));
    // Whole seconds, so that the reads of one look at a table share a SET.
    server_ms_ = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(left).count()) * 1000;
    conn.set_wait_limit(left + within->grace);
    bound_.emplace(conn, left + within->grace, within->timeout);
  }
  ~ReadBounds() {
    // Reset by hand because members are destroyed only after this body: the statement bound has to
    // end before the outer wait limit returns.
    bound_.reset();
    conn_.set_wait_limit(outer_limit_);
  }
  ReadBounds(const ReadBounds&) = delete;
  ReadBounds& operator=(const ReadBounds&) = delete;

  // The explorer's reads run under the catalog connection's minute; a grid
  // page or a bounded read may have left another time-out on the server.
  [[nodiscard]] Result<void> keep_server_timeout() { return conn_.keep_server_statement_timeout(server_ms_); }

 private:
  PgConnection& conn_;
  const std::optional<std::chrono::milliseconds> outer_limit_;
  std::uint64_t server_ms_ = std::uint64_t{kCatalogStatementTimeoutSecs} * 1000;
  std::optional<StatementBound> bound_;
};

}  // namespace

// The end is fixed here, so several reads under one bound share its time and each gets only what
// is left.
CatalogReadBound::CatalogReadBound(std::chrono::milliseconds timeout, std::chrono::milliseconds grace)
    : until_(std::chrono::steady_clock::now() + timeout), timeout_(timeout), grace_(grace), outer_(t_read_bound) {
  t_read_bound = this;
}

// Puts the enclosing bound back, which requires nested bounds to end in reverse order and on the
// thread that created them.
CatalogReadBound::~CatalogReadBound() { t_read_bound = outer_; }

const CatalogReadBound* CatalogReadBound::current() { return t_read_bound; }

// The process id is read through connection_, so that member has to be initialised first.
CatalogConnection::CatalogConnection(std::unique_ptr<PgConnection> connection)
    : connection_(std::move(connection)), backend_pid_(PQbackendPID(connection_->raw())) {
  // Opened with the minute (in its start-up options, or set at once).
  connection_->note_server_statement_timeout(std::uint64_t{kCatalogStatementTimeoutSecs} * 1000);
}

std::uint64_t CatalogConnection::round_trips() {
  std::lock_guard lock(mutex_);
  return connection_->round_trips();
}

CatalogConnection::~CatalogConnection() = default;

Result<TextResult> CatalogConnection::query(std::string_view sql,
                                            std::span<const TextValue> params) {
  // Done before the lock, so a refused value never waits for or touches the connection.
  CV_TRY(check_text_values(params));
  std::lock_guard lock(mutex_);
  PgConnection& conn = *connection_;
  ReadBounds bounds(conn);
  // Kept in a variable so that the watch lasts for the whole read. Destruction runs backwards: the
  // watch ends first, then the bounds are restored, and the mutex is released last.
  const std::shared_ptr<void> watched = watch_ ? watch_(conn) : nullptr;
  // libpq needs NUL-terminated text, which a string_view does not promise.
  const std::string text(sql);
  const std::vector<const char*> values = pq::param_pointers(params);
  return read_past_stray_cancel(conn, [&]() -> Result<TextResult> {
    CV_TRY(bounds.keep_server_timeout());
    Result<pq::Result> result = conn.exec([&](PGconn* c) {
      // The null type array leaves the parameter types to the server, and the final 0 asks for
      // results in text form.
      return PQsendQueryParams(c, text.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    });
    conn.drop_notifications();
    if (!result) return std::unexpected(std::move(result.error()));
    if (!pq::succeeded(result->get())) return std::unexpected(conn.error_of(result->get()));
    return text_result(result->get());
  });
}

Result<std::optional<TextRow>> CatalogConnection::query_opt(std::string_view sql,
                                                            std::span<const TextValue> params) {
  Result<TextResult> result = query(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  // No row is a valid answer here, not an error; rows after the first are dropped.
  if (result->rows.empty()) return std::optional<TextRow>{};
  return std::optional<TextRow>(std::move(result->rows.front()));
}

Result<std::vector<TextResult>> CatalogConnection::query_batch(
    std::span<const TextStatement> statements) {
  // All statements are checked before the first is sent, so a bad value in the last one stops the
  // whole batch.
  for (const TextStatement& statement : statements) CV_TRY(check_text_values(statement.params));
  std::lock_guard lock(mutex_);
  PgConnection& conn = *connection_;
  ReadBounds bounds(conn);
  const std::shared_ptr<void> watched = watch_ ? watch_(conn) : nullptr;
  return read_past_stray_cancel(conn, [&]() -> Result<std::vector<TextResult>> {
    CV_TRY(bounds.keep_server_timeout());
    return run_batch(conn, statements);
  });
}

// Sends all statements before reading any answer, so the batch counts as one round trip. The
// caller must hold the mutex and have set the bounds. The result is all or nothing: one failure
// discards the answers already collected.
Result<std::vector<TextResult>> CatalogConnection::run_batch(
    PgConnection& conn, std::span<const TextStatement> statements) {
  PGconn* raw = conn.raw();
  CV_TRY(conn.check_idle_input());
  if (PQenterPipelineMode(raw) == 0) return std::unexpected(conn.connection_error());
  conn.count_round_trip();
  std::optional<AppError> failure;
  std::size_t sent = 0;
  for (const TextStatement& statement : statements) {
    const std::string text(statement.sql);
    const std::vector<const char*> values = pq::param_pointers(statement.params);
    Result<void> queued = conn.send([&](PGconn* c) {
      return PQsendQueryParams(c, text.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    });
    if (!queued) {
      // Stops queueing, but sent still counts the statements that went out, and exactly their
      // answers are read below.
      failure = std::move(queued.error());
      break;
    }
    ++sent;
  }
  // The sync is called first and regardless of an earlier failure, because the statements already
  // queued need it to be answered; only the recording of its error depends on failure.
  if (PQpipelineSync(raw) == 0 && !failure) failure = conn.connection_error();

  // A failure of the exchange itself leaves nothing to read.
  bool broken = false;
  std::vector<TextResult> out;
  out.reserve(sent);
  // Each statement's answer is followed by a null separator; the sync
  // point ends the batch.
  for (std::size_t i = 0; i < sent && !broken; ++i) {
    Result<pq::Result> result = conn.next_result();
    if (!result || !*result) {
      if (!failure) failure = result ? conn.connection_error() : std::move(result.error());
      broken = true;
      break;
    }
    // If the second of three statements fails, the first is already in out, the second sets
    // failure and the third arrives as aborted. The first error is the one reported.
    const ExecStatusType status = PQresultStatus(result->get());
    if (status == PGRES_PIPELINE_ABORTED) {
      // Skipped after an earlier failure, which is already recorded.
    } else if (!pq::succeeded(result->get())) {
      if (!failure) failure = conn.error_of(result->get());
    } else if (!failure) {
      out.push_back(text_result(result->get()));
    }
    // Consumes the null separator, without which the next call would take it for a missing answer.
    if (Result<void> ended = conn.end_of_results(); !ended) {
      failure = std::move(ended.error());
      broken = true;
    }
  }
  // Read up to the sync point so that the connection is idle again.
  for (std::size_t guard = 0;
       !broken && guard < 2 * statements.size() + 8 && PQstatus(raw) == CONNECTION_OK; ++guard) {
    // Null results are passed over until the sync arrives. The guard keeps the loop finite: three
    // statements allow 2 * 3 + 8 = 14 reads.
    Result<pq::Result> result = conn.next_result();
    if (!result) {
      failure = std::move(result.error());
      break;
    }
    if (*result && PQresultStatus(result->get()) == PGRES_PIPELINE_SYNC) break;
  }
  // libpq leaves pipeline mode only once no results are pending, which is why the loop above comes
  // first.
  PQexitPipelineMode(raw);
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// The simple protocol accepts several statements in one text and returns one result for each, but
// takes no parameters.
Result<std::vector<TextResult>> CatalogConnection::simple_query(std::string_view sql) {
  std::lock_guard lock(mutex_);
  PgConnection& conn = *connection_;
  ReadBounds bounds(conn);
  const std::shared_ptr<void> watched = watch_ ? watch_(conn) : nullptr;
  const std::string text(sql);
  return read_past_stray_cancel(conn, [&]() -> Result<std::vector<TextResult>> {
    CV_TRY(bounds.keep_server_timeout());
    CV_TRY(conn.send([&](PGconn* c) { return PQsendQuery(c, text.c_str()); }));
    std::vector<TextResult> out;
    std::optional<AppError> failure;
    for (;;) {
      Result<pq::Result> next = conn.next_result();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      const PGresult* raw = next->get();
      // After an error the remaining results are still read up to the closing null, since the
      // connection takes no new command before that.
      if (failure) continue;
      if (!pq::succeeded(raw)) {
        failure = conn.error_of(raw);
      } else {
        out.push_back(text_result(raw));
      }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  });
}

bool CatalogConnection::is_closed() {
  // Does not wait: a connection busy with a read on another thread is reported as open, so the
  // caller is not held up behind that read.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return connection_->is_closed();
}

// This and the six operations after it ignore their arguments and return the same unsupported
// error.
Result<std::vector<ObjectNode>> CatalogQueries::list_children(const std::optional<ObjectRef>&) {
  return std::unexpected(unavailable());
}
Result<std::vector<ObjectNode>> CatalogQueries::search_objects(std::string_view, std::uint32_t) {
  return std::unexpected(unavailable());
}
Result<TableStructure> CatalogQueries::describe_object(const ObjectRef&) {
  return std::unexpected(unavailable());
}
Result<std::string> CatalogQueries::object_definition(const ObjectRef&) {
  return std::unexpected(unavailable());
}
Result<ObjectDependencies> CatalogQueries::object_dependencies(const ObjectRef&) {
  return std::unexpected(unavailable());
}
Result<SchemaModel> CatalogQueries::schema_model(const std::optional<std::string>&,
                                                 const std::optional<std::string>&) {
  return std::unexpected(unavailable());
}
Result<ObjectSummary> CatalogQueries::object_summary(const ObjectRef&) {
  return std::unexpected(unavailable());
}
// Null means that the feature does not exist here, so callers have to test the pointer before
// using it.
ActivityMonitor* CatalogQueries::monitor() { return nullptr; }
UserAdmin* CatalogQueries::user_admin() { return nullptr; }

std::unique_ptr<CatalogQueries> make_catalog_queries(CatalogContext& context) {
  return make_pg_catalog(context);
}

}  // namespace cv::postgres
