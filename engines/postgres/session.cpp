// Opening a session (the server probe), the catalog-connection cache, the
// operations routed to the catalog readers, and close.
#include "engines/postgres/session.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <system_error>
#include <thread>
#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/split_statements.hpp"
#include "core/tls/tls_config.hpp"
#include "engines/postgres/connect.hpp"
#include "engines/postgres/connection.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/row_stream.hpp"

namespace cv::postgres {
namespace {

using Clock = std::chrono::steady_clock;

// One row of a probe query in text form.
Result<std::vector<std::optional<std::string>>> probe_row(PgConnection& conn,
                                                          const std::string& sql, int columns) {
  Result<pq::Result> answer =
      conn.exec([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  const PGresult* result = answer->get();
  if (PQresultStatus(result) != PGRES_TUPLES_OK) return std::unexpected(conn.error_of(result));
  if (PQntuples(result) < 1) {
    return std::unexpected(
        pg_error(PgClientError{"query returned an unexpected number of rows"}, std::nullopt));
  }
  if (PQnfields(result) != columns) {
    return std::unexpected(
        AppError::internal("The server's answer to the connection probe could not be read."));
  }
  return pq::text_row(result, 0);
}

// How long a server asked apart, once a catalog read went silent, has to
// say what the read waits for: one that does not is taken as silent.
constexpr std::chrono::milliseconds kLockAskBound{1500};

// A connection to `database` that asks the server about another one: it
// opens within a short time-out and waits for an answer no longer.
Result<OpenedConnection> open_asking(const ConnectRequest& request, const std::string& database) {
  ConnectRequest asking = request;
  asking.config.connect_timeout_secs = 2;
  Result<OpenedConnection> opened = open_pg_connection(asking, database, ConnectPurpose::catalog, nullptr, false);
  if (opened) opened->connection->set_wait_limit(kLockAskBound);
  return opened;
}

// What gives up a silent catalog read of backend `pid` on `database`: a
// server that answers a connection of its own and shows the read waiting
// on a lock is not called silent. The read is told as held by another
// session instead, naming the table it waits for where the server shows
// it, and the server is asked to end its wait: the connection closed here
// would not end it until the lock goes. Any other answer (or none in time)
// keeps the silence's words. A server that does not answer holds the
// asking thread only.
std::function<std::optional<AppError>(std::chrono::milliseconds)> lock_wait_told(const ConnectRequest& request,
                                                                                std::string database, int pid) {
  struct Held {
    bool waits = false;
    std::optional<std::string> table;
  };
  return [request, database = std::move(database), pid](std::chrono::milliseconds silent) -> std::optional<AppError> {
    // A silence the connect time-out bounded is told by that setting, the
    // one the user knows, not by the grace added to it.
    const auto unanswered = [&]() -> std::optional<AppError> {
      const std::uint32_t connect = request.config.connect_timeout_secs;
      if (connect == 0 || silent != std::chrono::seconds(connect) + kTimeoutGrace) return std::nullopt;
      AppError error = AppError::timeout(fmt::format(
          "The server did not answer within the connect timeout of {} s; the connection to it was closed.", connect));
      error.code = std::string(kConnectionLostCode);
      error.action = "Reconnect to open a new connection.";
      return error;
    };
    auto told = std::make_shared<std::promise<Held>>();
    std::future<Held> answer = told->get_future();
    try {
      std::thread([told, request, database, pid] {
        Result<OpenedConnection> opened = open_asking(request, database);
        if (!opened) return told->set_value({});
        PgConnection& conn = *opened->connection;
        Result<std::vector<std::optional<std::string>>> row = probe_row(
            conn,
            fmt::format("SELECT COALESCE((SELECT wait_event_type FROM pg_catalog.pg_stat_activity WHERE pid = {0}), ''), "
                        "(SELECT pg_catalog.quote_ident(n.nspname) OPERATOR(pg_catalog.||) '.' "
                        "OPERATOR(pg_catalog.||) pg_catalog.quote_ident(c.relname) FROM pg_catalog.pg_locks l "
                        "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) l.relation "
                        "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
                        "WHERE l.pid OPERATOR(pg_catalog.=) {0} AND NOT l.granted LIMIT 1)",
                        pid),
            2);
        Held held;
        held.waits = row && (*row)[0] && *(*row)[0] == "Lock";
        if (held.waits) {
          held.table = (*row)[1];
          (void)probe_row(conn, fmt::format("SELECT pg_catalog.pg_cancel_backend({})::text", pid), 1);
        }
        told->set_value(std::move(held));
      }).detach();
    } catch (const std::system_error&) {
      return unanswered();
    }
    if (answer.wait_for(kLockAskBound) != std::future_status::ready) return unanswered();
    const Held held = answer.get();
    if (!held.waits) return unanswered();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
    AppError error = AppError::timeout(
        held.table ? fmt::format("The read waited {} s for the table {}, which another session holds, and was stopped; "
                                 "the connection to the server was closed.",
                                 seconds, *held.table)
                   : fmt::format("The read waited {} s for a table another session holds and was stopped; the "
                                 "connection to the server was closed.",
                                 seconds));
    error.code = std::string(kConnectionLostCode);
    error.action = "End that session or wait until it ends, then try again.";
    return error;
  };
}

// What a statement's silent wait asks of the server, from a new connection,
// about its backend `pid` (see PgConnection::set_silence_asked). A backend
// that waits on its client (a reply the link does not take, a request that
// never came whole) does no work; the ask ends early at a cancel, which
// ends the wait anyway.
PgConnection::SilenceAsked running_asked(const ConnectRequest& request, std::string database, int pid,
                                         std::shared_ptr<WaitInterrupt> interrupt) {
  return [request, database = std::move(database), pid,
          interrupt = std::move(interrupt)](std::chrono::milliseconds silent) -> std::optional<AppError> {
    auto told = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> answer = told->get_future();
    try {
      std::thread([told, request, database, pid] {
        Result<OpenedConnection> opened = open_asking(request, database);
        if (!opened) return told->set_value(std::nullopt);
        Result<std::vector<std::optional<std::string>>> row = probe_row(
            *opened->connection,
            fmt::format("SELECT COALESCE((SELECT CASE WHEN state OPERATOR(pg_catalog.=) 'active' AND "
                        "COALESCE(wait_event, '') NOT IN ('ClientRead', 'ClientWrite') THEN 'running' ELSE "
                        "'idle' END FROM pg_catalog.pg_stat_activity WHERE pid OPERATOR(pg_catalog.=) {}), 'gone')",
                        pid),
            1);
        told->set_value(row && (*row)[0] ? std::optional<std::string>(*(*row)[0]) : std::nullopt);
      }).detach();
    } catch (const std::system_error&) {
      return std::nullopt;
    }
    const Clock::time_point until = Clock::now() + std::chrono::seconds(2) + kLockAskBound;
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (interrupt->deadline()) return std::nullopt;
      if (Clock::now() >= until) break;
    }
    const std::optional<std::string> state =
        answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? answer.get() : std::nullopt;
    if (state == "running") return std::nullopt;
    return silent_link_error(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(silent).count()),
                             state.has_value());
  };
}

AppError unreadable_probe() {
  return AppError::internal("The server's answer to the connection probe could not be read.");
}

}  // namespace

Result<void> check_parameter_count(std::size_t statement_params, std::size_t values) {
  if (statement_params == values) return {};
  AppError error = AppError::invalid_input(fmt::format(
      "The statement has {} parameter(s) but {} value(s) were given.", statement_params, values));
  error.action = "Fill in a value for every $n placeholder.";
  return std::unexpected(std::move(error));
}

namespace {

// The settings' own checks before any connection.
Result<void> check_settings(const ConnectRequest& request) {
  CV_TRY(validate_conn_config(request.config));
  // libpq does its own TLS; building our configuration checks the files
  // with the same messages as every other engine.
  if (request.config.ssl_mode != SslMode::disable) {
    CV_TRY(build_tls_client_config(request.config.ssl_mode, request.config.tls_files));
  }
  return {};
}

}  // namespace

namespace {

// Holds the statements that follow the sign-in on `conn` to what is left of
// the connect time-out counted from `start`: a slow link's round trips, each
// under the time-out, do not add up past it.
class ConnectBound {
 public:
  ConnectBound(PgConnection& conn, const ConnConfig& config, Clock::time_point start)
      : conn_(conn), config_(config), by_(start + std::chrono::seconds(config.connect_timeout_secs)) {
    if (config.connect_timeout_secs > 0) conn_.set_wait_bound(by_, std::chrono::seconds(config.connect_timeout_secs));
  }
  ~ConnectBound() { conn_.set_wait_bound(std::nullopt); }
  ConnectBound(const ConnectBound&) = delete;
  ConnectBound& operator=(const ConnectBound&) = delete;

  // `error`, or the connect time-out's when the bound ended the wait.
  AppError told(AppError error) const {
    if (config_.connect_timeout_secs > 0 && Clock::now() >= by_ && error.kind == ErrorKind::timeout &&
        error.code == std::optional<std::string>(std::string(kConnectionLostCode))) {
      return connect_timed_out_error(config_);
    }
    return error;
  }
  // Whether the connect time-out has passed.
  bool ended() const { return config_.connect_timeout_secs > 0 && Clock::now() >= by_; }

 private:
  PgConnection& conn_;
  const ConnConfig& config_;
  const Clock::time_point by_;
};

// How long a server that let a connection in has to take the cancel of its
// first read for that read to count as held up there, not as a slow link.
constexpr std::chrono::milliseconds kFirstReadCancelBound{500};

// A first read after the sign-in that the connect time-out ended: the
// server let the connection in, so its backend still waits, most likely
// on a table of the catalogue another session holds, and would wait on
// until that goes. It is asked to stop; where the server takes that at
// once, the held table is looked up (as a sign-in of its own can) and
// named. Any other failure, a server slow to take the cancel or no table
// found held, as `bound` tells it.
AppError first_read_failed(PgConnection& conn, const ConnectRequest& request, const ConnectBound& bound,
                           AppError error) {
  AppError told = bound.told(std::move(error));
  if (!bound.ended() || told.kind != ErrorKind::timeout) return told;
  const std::optional<std::string_view> password =
      request.password ? std::optional<std::string_view>(*request.password) : std::nullopt;
  Result<bool> taken = send_cancel_answered(conn.cancel_key(), password, kFirstReadCancelBound);
  if (!taken || !*taken) return told;
  ConnectRequest asking = request;
  asking.config.connect_timeout_secs = std::min<std::uint32_t>(request.config.connect_timeout_secs, 2);
  // A link slow past the connect time-out shows no table held.
  Result<std::optional<std::string>> held = PgSession::held_system_table(asking);
  if (!held || !*held) return told;
  AppError out = AppError::timeout(fmt::format(
      "The server at {}:{} let the connection in, but its first read waited {} s for the table {}, which another "
      "session holds, and was stopped.",
      request.config.host, request.config.port, request.config.connect_timeout_secs, **held));
  out.detail = told.message;
  out.action = "End the session that holds it or wait until it ends, then try again.";
  return out;
}

}  // namespace

Result<void> PgSession::answers(const ConnectRequest& request) {
  CV_TRY(check_settings(request));
  const Clock::time_point start = Clock::now();
  Result<OpenedConnection> opened =
      open_pg_connection(request, request.config.database, ConnectPurpose::main, nullptr, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const ConnectBound bound(*opened->connection, request.config, start);
  Result<void> answered = opened->connection->run_simple("SELECT 1");
  if (!answered) return std::unexpected(first_read_failed(*opened->connection, request, bound, std::move(answered.error())));
  return {};
}

Result<std::optional<std::string>> PgSession::held_system_table(const ConnectRequest& request) {
  CV_TRY(check_settings(request));
  // The tables every session reads first, then the rest of the catalogue.
  static constexpr std::array<std::string_view, 64> kTables = {
      "pg_class", "pg_proc", "pg_type", "pg_namespace", "pg_attribute", "pg_operator", "pg_rewrite",
      "pg_index", "pg_depend", "pg_description", "pg_constraint", "pg_sequence", "pg_attrdef", "pg_trigger",
      "pg_inherits", "pg_extension", "pg_aggregate", "pg_am", "pg_amop", "pg_amproc", "pg_auth_members",
      "pg_authid", "pg_cast", "pg_collation", "pg_conversion", "pg_database", "pg_db_role_setting",
      "pg_default_acl", "pg_enum", "pg_event_trigger", "pg_foreign_data_wrapper", "pg_foreign_server",
      "pg_foreign_table", "pg_init_privs", "pg_language", "pg_largeobject", "pg_largeobject_metadata",
      "pg_opclass", "pg_opfamily", "pg_parameter_acl", "pg_partitioned_table", "pg_policy", "pg_publication",
      "pg_publication_namespace", "pg_publication_rel", "pg_range", "pg_replication_origin", "pg_seclabel",
      "pg_shdepend", "pg_shdescription", "pg_shseclabel", "pg_statistic", "pg_statistic_ext",
      "pg_statistic_ext_data", "pg_subscription", "pg_subscription_rel", "pg_tablespace", "pg_transform",
      "pg_ts_config", "pg_ts_config_map", "pg_ts_dict", "pg_ts_parser", "pg_ts_template", "pg_user_mapping"};
  const Clock::time_point start = Clock::now();
  ConnectRequest own = request;
  // A look up of a name that waits is a held table too.
  own.lock_timeout_ms = std::max<std::uint32_t>(request.lock_timeout_ms, 500);
  Result<OpenedConnection> opened = open_pg_connection(own, own.config.database, ConnectPurpose::main, nullptr, false);
  if (!opened) return std::unexpected(std::move(opened.error()));
  PgConnection& conn = *opened->connection;
  const ConnectBound bound(conn, own.config, start);
  // Named in pg_catalog alone, which no search path has to be read for.
  if (Result<void> set = conn.run_simple("SET search_path = ''"); !set) {
    return std::unexpected(bound.told(std::move(set.error())));
  }
  for (const std::string_view table : kTables) {
    Result<void> locked =
        conn.run_simple(fmt::format("BEGIN; LOCK TABLE {} IN ACCESS SHARE MODE NOWAIT; ROLLBACK", table));
    if (locked) continue;
    if (locked.error().code == std::optional<std::string>("55P03")) {
      (void)conn.run_simple("ROLLBACK");
      return std::optional<std::string>(fmt::format("pg_catalog.{}", table));
    }
    // A table this server lacks, or one this account may not read, is
    // the server's answer; a lost connection or a cancel is none.
    const std::optional<std::string>& code = locked.error().code;
    if (!code || code->size() != 5 || code->starts_with("08") || code->starts_with("57")) {
      return std::unexpected(bound.told(std::move(locked.error())));
    }
    if (Result<void> ended = conn.run_simple("ROLLBACK"); !ended) {
      return std::unexpected(bound.told(std::move(ended.error())));
    }
  }
  return std::optional<std::string>();
}

Result<std::shared_ptr<PgSession>> PgSession::open(
    const ConnectRequest& request,
    std::unique_ptr<CatalogQueries> (*make_catalog)(CatalogContext&)) {
  CV_TRY(check_settings(request));
  const Clock::time_point start = Clock::now();
  Result<OpenedConnection> opened =
      open_pg_connection(request, request.config.database, ConnectPurpose::main);
  if (!opened) return std::unexpected(std::move(opened.error()));
  PgConnection& conn = *opened->connection;
  std::optional<ConnectBound> bound(std::in_place, conn, request.config, start);

  // One statement, one round trip: what a cancel's bounds follow.
  const Clock::time_point probe_start = Clock::now();
  Result<std::vector<std::optional<std::string>>> version_row =
      probe_row(conn, "SELECT pg_catalog.version()", 1);
  const auto round_trip =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - probe_start);
  if (!version_row) return std::unexpected(first_read_failed(conn, request, *bound, std::move(version_row.error())));
  if (!(*version_row)[0]) return std::unexpected(unreadable_probe());
  const std::string version_text = *(*version_row)[0];
  const FamilyDetection detected = detect_server_family(version_text);

  ServerInfo info;
  info.engine = request.config.engine;
  info.read_only = request.config.read_only;
  const SslMode mode = request.config.ssl_mode;
  const bool verified = mode == SslMode::verify_ca || mode == SslMode::verify_full;
  if (detected.family == ServerFamily::cockroachdb || detected.family == ServerFamily::redshift) {
    Result<std::vector<std::optional<std::string>>> row =
        probe_row(conn, "SELECT current_user::text, current_database()::text", 2);
    if (!row) return std::unexpected(first_read_failed(conn, request, *bound, std::move(row.error())));
    if (!(*row)[0] || !(*row)[1]) return std::unexpected(unreadable_probe());
    info.user = *(*row)[0];
    info.database = *(*row)[1];
    if (mode == SslMode::require || verified) info.tls = TlsInfo{std::nullopt, verified, mode};
    info.version = server_version_text(detected.family, version_text, std::nullopt);
  } else {
    const std::string sql = fmt::format(
        "SELECT pg_catalog.current_setting('server_version'), CAST(current_user AS pg_catalog.text), "
        "CAST(pg_catalog.current_database() AS pg_catalog.text), pg_catalog.pg_is_in_recovery(), {}",
        detected.legacy_server ? "CAST(NULL AS pg_catalog.text)"
                               : "(SELECT version FROM pg_catalog.pg_stat_ssl "
                                 "WHERE pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid())");
    Result<std::vector<std::optional<std::string>>> row = probe_row(conn, sql, 5);
    if (!row) return std::unexpected(first_read_failed(conn, request, *bound, std::move(row.error())));
    const auto& r = *row;
    if (!r[0] || !r[1] || !r[2] || !r[3] || (*r[3] != "t" && *r[3] != "f")) {
      return std::unexpected(unreadable_probe());
    }
    info.user = *r[1];
    info.database = *r[2];
    // A hot standby refuses writes whatever the settings say.
    if (*r[3] == "t") info.read_only = true;
    if (r[4]) info.tls = TlsInfo{r[4], verified, mode};
    info.version = server_version_text(detected.family, version_text, std::string_view(*r[0]));
  }
  info.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  bound.reset();

  std::shared_ptr<PgSession> session(new PgSession(request, std::move(info), detected,
                                                   std::move(opened->connection),
                                                   std::move(opened->notices)));
  session->catalog_ = make_catalog(*session);
  session->round_trip_ = round_trip;
  return session;
}

PgSession::PgSession(ConnectRequest request, ServerInfo info, FamilyDetection family,
                     std::unique_ptr<PgConnection> main, NoticeReceiver notices)
    : request_(std::move(request)),
      server_info_(std::move(info)),
      family_(family.family),
      legacy_server_(family.legacy_server),
      main_pid_(PQbackendPID(main->raw())) {
  main_.connection = std::move(main);
  main_.connection->mark_user_statements();
  main_.notices = std::move(notices);
}

PgSession::~PgSession() {
  // The pending stream reads from the main connection: end it first,
  // unread, as the connection closes with the session.
  if (main_.pending) main_.pending->abandon();
  main_.pending.reset();
}

const SqlDialect& PgSession::dialect() const {
  return family_ == ServerFamily::redshift ? redshift_dialect() : postgres_dialect();
}

std::optional<std::string_view> PgSession::password() const {
  return request_.password ? std::optional<std::string_view>(*request_.password) : std::nullopt;
}

std::string_view PgSession::database_or_current(std::string_view database) const {
  return database.empty() ? std::string_view(server_info_.database) : database;
}

bool PgSession::refuses_writes() const {
  return request_.config.read_only &&
         (request_.config.engine == EngineKind::redshift || family_ == ServerFamily::redshift);
}

Result<void> PgSession::check_read_only(std::string_view sql) const {
  if (!refuses_writes()) return {};
  for (const StatementInfo& statement : analyze_statements(sql, Flavor::postgres)) {
    if (statement.writes) {
      AppError error = AppError::permission("This connection is read-only.");
      error.action = "Edit the connection and turn off Read-only to change data.";
      return std::unexpected(std::move(error));
    }
  }
  return {};
}

// ---- catalog connections ----------------------------------------------------

std::shared_ptr<CatalogConnection> PgSession::find_catalog_connection(const std::string& database) {
  for (auto it = catalog_connections_.begin(); it != catalog_connections_.end(); ++it) {
    if (it->database != database || it->connection->is_closed()) continue;
    CatalogEntry entry = std::move(*it);
    catalog_connections_.erase(it);
    catalog_connections_.push_back(std::move(entry));
    return catalog_connections_.back().connection;
  }
  return nullptr;
}

Result<std::shared_ptr<CatalogConnection>> PgSession::catalog_client(std::string_view database) {
  // A job's cancel stops the connection its reads wait for; the explorer's
  // reads are no job's, and only the session's whole cancel stops theirs.
  const PendingScope pending(*this, current_job() != kNoJob);
  return catalog_connection(database, pending.stop());
}

PgConnection::SilenceAsked PgSession::silence_asked_for(PgConnection& conn, std::string_view database) const {
  return running_asked(request_, std::string(database_or_current(database)), PQbackendPID(conn.raw()),
                       conn.interrupt());
}

void PgSession::ask_when_silent(PgConnection& conn, std::string_view database) const {
  conn.set_wait_limit(browse_wait_limit());
  conn.set_silence_asked(silence_asked_for(conn, database));
}

std::chrono::milliseconds PgSession::browse_wait_limit() const {
  const std::chrono::milliseconds own = catalog_wait_limit_.load();
  const std::uint32_t connect = request_.config.connect_timeout_secs;
  if (connect == 0) return own;
  return std::min<std::chrono::milliseconds>(own, std::chrono::seconds(connect) + kTimeoutGrace);
}

Result<std::shared_ptr<CatalogConnection>> PgSession::catalog_connection(
    std::string_view database, const std::atomic<bool>& stop) {
  const std::string name(database_or_current(database));
  {
    std::lock_guard lock(catalog_mutex_);
    if (std::shared_ptr<CatalogConnection> found = find_catalog_connection(name)) return found;
  }
  // Opened without the lock: another caller may open one meanwhile, and
  // the first one stored wins.
  Result<OpenedConnection> opened = open_until(name, ConnectPurpose::catalog, stop);
  if (!opened) return std::unexpected(std::move(opened.error()));
  opened->connection->set_wait_limit(browse_wait_limit());
  opened->connection->set_silence_told(lock_wait_told(request_, name, PQbackendPID(opened->connection->raw())));
  auto fresh = std::make_shared<CatalogConnection>(std::move(opened->connection));
  // A job's catalog reads (the structure an import writes to, say) may
  // wait on a lock; the job's cancel reaches them there. The editor's and
  // the explorer's are left to their own bounds.
  fresh->set_watch([this](PgConnection& connection) -> std::shared_ptr<void> {
    if (current_job() == kNoJob) return nullptr;
    return std::make_shared<SideRegistration>(*this, connection, SideEnd::by_server);
  });
  std::vector<CatalogEntry> dropped;  // released after the lock
  std::lock_guard lock(catalog_mutex_);
  if (std::shared_ptr<CatalogConnection> found = find_catalog_connection(name)) {
    dropped.push_back(CatalogEntry{name, std::move(fresh)});
    return found;
  }
  const std::size_t cap = std::max<std::size_t>(request_.config.options.pool_size, 1);
  std::vector<CatalogEntry> kept;
  for (CatalogEntry& entry : catalog_connections_) {
    if (entry.database == name || entry.connection->is_closed()) {
      dropped.push_back(std::move(entry));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  while (kept.size() >= cap) {
    dropped.push_back(std::move(kept.front()));
    kept.erase(kept.begin());
  }
  kept.push_back(CatalogEntry{name, fresh});
  catalog_connections_ = std::move(kept);
  return fresh;
}

std::shared_ptr<CatalogConnection> PgSession::TEST_find_catalog_connection(
    std::string_view database) {
  std::lock_guard lock(catalog_mutex_);
  return find_catalog_connection(std::string(database_or_current(database)));
}

// ---- catalog operations -------------------------------------------------------

Result<std::vector<ObjectNode>> PgSession::list_children(const std::optional<ObjectRef>& parent) {
  return catalog_->list_children(parent);
}
Result<std::vector<ObjectNode>> PgSession::search_objects(std::string_view text,
                                                          std::uint32_t limit) {
  return catalog_->search_objects(text, limit);
}
Result<TableStructure> PgSession::describe_object(const ObjectRef& object) {
  return catalog_->describe_object(object);
}
Result<TableStructure> PgSession::describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) {
  if (timeout_secs == 0) return describe_object(object);
  const std::chrono::seconds timeout(std::min<std::uint32_t>(timeout_secs, 86400));
  // Within a command that waited already, the look ends with what is left
  // of the command's time-out, in its words.
  if (const std::optional<ReadTimeoutScope::Bound> within = ReadTimeoutScope::current();
      within && within->until < Clock::now() + timeout) {
    return describe_object(object);
  }
  const CatalogReadBound bound(timeout, kTimeoutGrace);
  return catalog_->describe_object(object);
}
Result<std::string> PgSession::object_definition(const ObjectRef& object) {
  return catalog_->object_definition(object);
}
Result<ObjectDependencies> PgSession::object_dependencies(const ObjectRef& object) {
  return catalog_->object_dependencies(object);
}
Result<SchemaModel> PgSession::schema_model(const std::optional<std::string>& database,
                                            const std::optional<std::string>& schema) {
  return catalog_->schema_model(database, schema);
}
Result<ObjectSummary> PgSession::object_summary(const ObjectRef& object) {
  return catalog_->object_summary(object);
}
ActivityMonitor* PgSession::monitor() { return catalog_->monitor(); }
UserAdmin* PgSession::user_admin() {
  if (family_ == ServerFamily::redshift) return nullptr;
  return catalog_->user_admin();
}

// ---- close ----------------------------------------------------------------------

std::vector<std::int64_t> PgSession::server_process_ids() const {
  std::vector<std::int64_t> ids{main_pid_};
  {
    std::lock_guard lock(catalog_mutex_);
    for (const CatalogEntry& entry : catalog_connections_) ids.push_back(entry.connection->backend_pid());
  }
  if (const std::int64_t edit = edit_pid_.load(); edit != 0) ids.push_back(edit);
  {
    std::lock_guard lock(exports_mutex_);
    for (const auto& running : side_statements_) ids.push_back(running->pid);
  }
  for (const std::int64_t lost : lost_backends_->ids()) ids.push_back(lost);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<void> PgSession::close() {
  (void)cancel();
  std::vector<CatalogEntry> catalog;
  {
    std::lock_guard lock(catalog_mutex_);
    catalog.swap(catalog_connections_);
  }
  std::optional<EditSlot> edit;
  {
    std::lock_guard lock(edit_mutex_);
    edit.swap(edit_slot_);
  }
  edit_pid_ = 0;
  return {};
}

}  // namespace cv::postgres
