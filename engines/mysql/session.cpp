// Opening a MySQL session, running the editor's statements on the session
// connection, reading pages and exports through the catalog pool, cancel
// and close.
#include "engines/mysql/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/cancel_wait.hpp"
#include "core/engine/param_text.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/net/tcp_connect.hpp"
#include "core/redact.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/tls/tls_config.hpp"
#include "core/tls/tls_files.hpp"
#include "engines/mysql/connect.hpp"
#include "engines/mysql/errors.hpp"
#include "engines/mysql/internal/alarm.hpp"
#include "engines/mysql/internal/client.hpp"
#include "engines/mysql/internal/pool.hpp"
#include "engines/mysql/internal/session_state.hpp"

namespace cv::mysql {
namespace {

constexpr std::uint32_t kMaxPageRows = 100000;
constexpr std::uint32_t kMaxTimeLimitSecs = 86400;
constexpr std::size_t kSinkBatchRows = 1000;
constexpr CellCut kPageCut{262144, 32};
// Past the statement time-out the server's own limit is given this long to
// answer before the client stops the statement itself.
constexpr std::chrono::seconds kTimeoutGrace{1};
// Past the connect time-out, how long a wait on a pooled connection (the
// catalogue, pages, exports, edits) may see nothing before it is given up.
constexpr std::chrono::seconds kPooledWaitGrace{3};

// A reply that trickled in past the user's statement time-out (or, not
// `trickled`, that did not come), its connection closed.
AppError statement_timeout_lost_error(std::chrono::seconds timeout, bool trickled = true) {
  AppError late = connection_lost_error(statement_timeout_gave_up_message(timeout.count(), trickled));
  late.kind = ErrorKind::timeout;
  late.message = statement_timeout_gave_up_message(timeout.count(), trickled);
  // The client's own give-up has no driver words to add.
  late.detail.reset();
  return late;
}

// Rows that stopped coming part way, nothing more arriving for the user's
// time-out, from a server that (asked apart) shows their statement finished
// or blocked sending them: the link lost them, and the statement did not
// run long.
AppError rows_lost_on_the_way(std::uint32_t timeout_secs, ServerStatement shown) {
  AppError lost = statement_timeout_lost_error(std::chrono::seconds(timeout_secs), false);
  lost.message = fmt::format(
      "The rows stopped coming part way: nothing more arrived within the statement timeout of "
      "{} s, though asked over a new connection the server shows the statement {}. The link to "
      "the server stopped delivering the rows, so the connection to it was closed.",
      timeout_secs, shown == ServerStatement::sending ? "still sending its rows" : "finished");
  return lost;
}

// A KILL QUERY is waited for this long, and then the statement this long
// to end, before its connection is broken off.
constexpr std::chrono::milliseconds kKillBound{1000};
constexpr std::chrono::milliseconds kEndBound{500};
// A cancel's KILL QUERY is waited for this long: a server that has not
// taken it by then will not end the statement, and the user asked for the
// wait to end.
constexpr std::chrono::milliseconds kCancelKillBound{250};
// How long a server asked apart, once the client gave a read up, has to
// answer before it is told as silent: a live one on a loaded machine may
// be slow to take a new connection.
constexpr std::chrono::milliseconds kAliveAskBound{2000};
// How long before the server's own stop of a page it is asked whether the
// page waits on a lock (at most half the time-out).
constexpr std::chrono::milliseconds kLockLookAhead{1000};
// A pooled connection asked to carry a kill whose socket has received
// nothing for this long may sit on a link gone dead; a new one is opened.
constexpr std::chrono::milliseconds kTrustedQuiet{500};
// Across a slow link the kill may first open its pooled connection (the
// greeting, the sign-in, the set-up) before its own two statements.
constexpr int kKillRoundTrips = 10;
// The cancel's stop got no answer from the server in time.
constexpr std::string_view kCancelUnreachedWords =
    "The request to cancel the statement could not reach the server, so the connection to it was closed.";

// A session given up whose end, asked from another connection, got no
// answer from the server in time.
constexpr std::string_view kSessionEndUnreachedWords =
    "The request to end the session from another connection could not reach the server.";

std::uint32_t clamp_rows(std::uint32_t rows) { return std::clamp<std::uint32_t>(rows, 1, kMaxPageRows); }

AppError read_only_error() {
  AppError e = AppError::permission("This connection is read-only.");
  e.action = "Edit the connection and turn off Read-only to change data.";
  return e;
}

std::optional<std::string> first_text(const std::optional<Row>& row, std::size_t index) {
  if (!row) return std::nullopt;
  return mysql_cell_text(*row, index);
}

// The server's warnings of the last statement as "{Level} {Code}: {Message}";
// none when it reported none or the query fails. A message may quote a
// credential (a SIGNAL's text, a statement echoed back), so each is masked
// as the server's errors are, `secret` (the session's password) first.
std::vector<std::string> read_warnings(Connection& connection, std::uint32_t warning_count,
                                       std::optional<std::string_view> secret) {
  std::vector<std::string> notices;
  if (warning_count == 0) return notices;
  auto rows = connection.query_rows("SHOW WARNINGS LIMIT 50");
  if (!rows) return notices;
  for (const Row& row : *rows) {
    const std::string text = fmt::format("{} {}: {}", mysql_cell_text(row, 0).value_or(""),
                                         mysql_cell_text(row, 1).value_or(""), mysql_cell_text(row, 2).value_or(""));
    notices.push_back(secret && secret->size() >= 3 ? redact_secrets_with(text, *secret) : redact_secrets(text));
  }
  return notices;
}

struct Page {
  std::vector<CellRow> rows;
  bool has_more = false;
};

// The next page of an open result: the pending look-ahead row first, then
// up to `limit` rows, then one more read to tell whether more follow.
Result<Page> read_page(OpenResult& open, std::uint32_t limit, const CellCut& cut) {
  Page page;
  page.rows.reserve(std::min<std::uint32_t>(limit, 1024));
  if (open.lookahead) {
    page.rows.push_back(std::move(*open.lookahead));
    open.lookahead.reset();
  }
  while (page.rows.size() < limit) {
    auto more = open.stream->next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return page;
    page.rows.push_back(open.stream->cells(cut));
  }
  auto more = open.stream->next();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) {
    open.lookahead = open.stream->cells(cut);
    page.has_more = true;
  }
  return page;
}

}  // namespace

// MySQL reads a boolean parameter as 1 or 0; the rest as every engine.
std::optional<std::string> param_text(const ParamValue& value) {
  if (value.type() == json::Type::boolean) return value.as_bool() ? "1" : "0";
  return param_value_text(value);
}

std::vector<std::optional<std::string>> param_texts(Params params) {
  std::vector<std::optional<std::string>> out;
  out.reserve(params.size());
  for (const ParamValue& value : params) out.push_back(param_text(value));
  return out;
}

MySqlSession::MySqlSession() : state_(std::make_unique<SessionState>()) {}

MySqlSession::~MySqlSession() = default;

const SqlDialect& MySqlSession::dialect() const { return mysql_dialect(); }

UserAdmin* MySqlSession::user_admin() {
  if (flavour_ == MySqlFlavour::singlestore) return nullptr;
  return this;
}

std::optional<std::string_view> MySqlSession::secret() const {
  if (!resolved_.password) return std::nullopt;
  return std::string_view(*resolved_.password);
}

namespace {

// The options of a connection of `request` with `setup`, its TLS files and
// roots checked first.
Result<ClientOptions> checked_client_options(const ConnectRequest& request, std::vector<std::string> setup) {
  init_client_library();
  const ConnConfig& config = request.config;
  if (config.ssl_mode != SslMode::disable) CV_TRY(check_tls_files(config.tls_files));
  ClientOptions options = mysql_client_options(request, config.ssl_mode, std::move(setup), false);
  // Without a root the client would accept any chain, and the session would
  // claim a verification that never happened.
  if (tls_verification(config.ssl_mode) != TlsVerification::none && options.tls &&
      !options.tls->ca_file && !options.tls->ca_path) {
    return std::unexpected(AppError::with_kind_hint(
        ErrorKind::tls, "TLS setup failed: no trusted root certificates were found on this system"));
  }
  return options;
}

// The client cannot tell a refused connect from one reset as soon as it was
// taken: a port that takes a bare TCP connection has a server behind it,
// whose end reset this one before its greeting.
AppError told_connect_failure(AppError error, const ClientOptions& options, const ConnConfig& config) {
  AppError reset = reset_at_connect_to(error, config.host, config.port);
  if (reset.message == error.message || options.host.empty()) return error;
  const net::TcpResult probe =
      net::tcp_connect(options.host, options.port, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  return std::holds_alternative<net::UniqueFd>(probe) ? reset : error;
}

}  // namespace

Result<void> MySqlSession::answers(const ConnectRequest& request) {
  // The one question is a setup statement: the connect time-out bounds it
  // with the rest of the opening.
  Result<ClientOptions> options = checked_client_options(request, {"SELECT 1"});
  if (!options) return std::unexpected(std::move(options.error()));
  const ConnConfig& config = request.config;
  auto opened = connect_within_timeout(*options, config.connect_timeout_secs, config.host, config.port);
  if (!opened) return std::unexpected(told_connect_failure(std::move(opened.error().error), *options, config));
  (*opened)->quit();
  return {};
}

Result<std::shared_ptr<MySqlSession>> MySqlSession::open(const ConnectRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  const ConnConfig& config = request.config;
  Result<ClientOptions> options = checked_client_options(request, session_setup_statements(config.read_only));
  if (!options) return std::unexpected(std::move(options.error()));
  auto opened = connect_within_timeout(*options, config.connect_timeout_secs, config.host, config.port);
  if (!opened) return std::unexpected(told_connect_failure(std::move(opened.error().error), *options, config));
  std::unique_ptr<Connection> connection = std::move(*opened);

  auto probe = connection->query_first(
      "SELECT VERSION(), CURRENT_USER(), DATABASE(), @@global.read_only, @@version_comment");
  if (!probe) return std::unexpected(std::move(probe.error()));
  if (!*probe) return std::unexpected(AppError::internal("the server returned no version"));
  const Row& row = **probe;

  // One statement, one round trip: what a cancel's bounds follow.
  const auto ssl_asked = std::chrono::steady_clock::now();
  auto ssl = connection->query_first("SHOW SESSION STATUS LIKE 'Ssl_version'");
  const auto round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - ssl_asked);
  if (!ssl) return std::unexpected(std::move(ssl.error()));
  std::optional<std::string> ssl_version = first_text(*ssl, 1);
  if (ssl_version && ssl_version->empty()) ssl_version.reset();

  std::string version = mysql_cell_text(row, 0).value_or("");
  const MySqlFlavour flavour = detect_flavour(version, mysql_cell_text(row, 4));
  if (flavour == MySqlFlavour::singlestore) {
    auto memsql = connection->query_first("SELECT @@memsql_version");
    if (!memsql) return std::unexpected(std::move(memsql.error()));
    if (*memsql && !(**memsql).empty() && std::holds_alternative<std::string>((**memsql)[0])) {
      version = std::get<std::string>((**memsql)[0]);
    }
  }

  std::shared_ptr<MySqlSession> session(new MySqlSession());
  session->flavour_ = flavour;
  session->round_trip_ = round_trip;
  ServerInfo& info = session->info_;
  info.engine = config.engine;
  info.version = server_version_text(flavour, version);
  info.user = mysql_cell_text(row, 1).value_or("");
  info.database = mysql_cell_text(row, 2).value_or("");
  info.read_only = config.read_only || mysql_cell_text(row, 3) == std::optional<std::string>("1");
  if (ssl_version) {
    info.tls = TlsInfo{ssl_version,
                       config.ssl_mode == SslMode::verify_ca || config.ssl_mode == SslMode::verify_full,
                       config.ssl_mode};
  }
  info.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());

  session->resolved_ = request;
  if (config.ssl_mode == SslMode::prefer) {
    session->resolved_.config.ssl_mode = ssl_version ? SslMode::require : SslMode::disable;
  }
  const ConnectRequest& resolved = session->resolved_;
  auto opener = [&config](ClientOptions pool_options) {
    // The whole opening, setup statements included, keeps the connect
    // time-out: a server that stopped answering holds no call longer.
    // A call that waited for another's connection first keeps its own.
    return [pool_options = std::move(pool_options), timeout = config.connect_timeout_secs,
            host = config.host,
            port = config.port](std::optional<Pool::Clock::time_point> by,
                                bool& still_heard) -> Result<std::unique_ptr<Connection>> {
      auto c = by ? connect_by(pool_options, *by, host, port)
                  : connect_within_timeout(pool_options, timeout, host, port);
      if (!c) {
        still_heard = c.error().still_heard;
        return std::unexpected(std::move(c.error().error));
      }
      return std::move(*c);
    };
  };
  const std::size_t pool_size = config.options.pool_size;
  // The session's sign-in shows the server takes connections: one that
  // cannot be made while none was seen ended by it was reset at its end.
  const auto open_failure = [host = config.host, port = config.port](AppError error) {
    return reset_at_connect_to(std::move(error), host, port);
  };
  session->catalog_pool_ = Pool::make(
      opener(mysql_client_options(resolved, resolved.config.ssl_mode,
                                  catalog_setup_statements(flavour), false)),
      pool_size, open_failure, session->server_ended_);
  session->edit_pool_ = Pool::make(
      opener(mysql_client_options(resolved, resolved.config.ssl_mode,
                                  session_setup_statements(config.read_only), true)),
      pool_size, open_failure, session->server_ended_);
  session->connection_id_ = connection->connection_id();
  session->session_connection_ = connection.get();
  session->state_->connection = std::move(connection);
  return session;
}

Pool::Clock::time_point MySqlSession::connected_by(Pool::Clock::time_point began) const {
  return began + std::chrono::seconds(std::max<std::uint32_t>(resolved_.config.connect_timeout_secs, 1));
}

AppError MySqlSession::connect_timed_out() const {
  AppError e = AppError::timeout(
      fmt::format("Timed out connecting to {}:{}.", resolved_.config.host, resolved_.config.port));
  e.action = "The server did not answer in time. Try again or raise the timeout.";
  return e;
}

Result<PooledConnection> MySqlSession::take_catalog_connection() {
  const Pool::Clock::time_point began = Pool::Clock::now();
  // A look the user waits on (a compare's at a table, the accounts) ends
  // with what is left of their statement time-out, as its rows' reads do;
  // so does the opening of its connection.
  const std::optional<ReadTimeoutScope::Bound> user = ReadTimeoutScope::current();
  Pool::Clock::time_point by = connected_by(began);
  if (user) by = std::min(by, user->until + kTimeoutGrace);
  // A job's catalog reads (the structure a grid page reads first) end on
  // the job's cancel while their connection opens, as its exports do.
  Result<PooledConnection> taken =
      current_job() != kNoJob
          ? take_side_connection(catalog_pool_, "The connection was not opened: it was cancelled.")
          : limited(catalog_pool_->acquire(by, connect_timed_out()));
  if (!taken) return taken;
  const auto user_end = user ? std::optional(user->until + kTimeoutGrace) : std::nullopt;
  // A reply that trickles in is never silent: the catalogue's read ends as
  // a whole, just after a silent server's would (which is told as silence).
  const auto bound = connected_by(began) + kPooledWaitGrace + kTimeoutGrace;
  if (user_end && *user_end < bound) {
    // Held to the user's time-out as a whole, silent or not, as a page is:
    // the words say whether the reply was still coming then.
    taken->lift_wait_limit();
    const std::chrono::milliseconds lately = std::max<std::chrono::milliseconds>(
        kKillBound, std::chrono::milliseconds(user->timeout) / 2);
    taken->end_by(*user_end, [first = (*taken)->bytes_received(), timeout = user->timeout,
                              lately](const Connection& side) {
      const std::optional<std::uint64_t> now = side.bytes_received();
      const std::optional<std::chrono::milliseconds> quiet = side.quiet_for();
      const bool came = first && now && *now != *first;
      return statement_timeout_lost_error(timeout, came && quiet && *quiet < lately);
    });
    return taken;
  }
  const auto shown = std::chrono::duration_cast<std::chrono::seconds>(bound - began);
  AppError late = AppError::timeout(
      fmt::format("The server's reply did not end within {} s; the connection to it was closed.", shown.count()));
  late.action = "Try again; check that the server is running and reachable.";
  taken->end_by(bound, std::move(late));
  return taken;
}

struct MySqlSession::SideOpening {
  const JobId job = current_job();
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<Result<PooledConnection>> taken;
  bool cancelled = false;
};

Result<PooledConnection> MySqlSession::take_side_connection(const std::shared_ptr<Pool>& pool,
                                                            std::string_view cancelled_words) {
  auto opening = std::make_shared<SideOpening>();
  {
    std::lock_guard lock(exports_mutex_);
    side_openings_.push_back(opening);
  }
  // The client library blocks while it opens; the opening runs on a thread
  // of its own so that a cancel need not wait for it.
  // A read the user waits on opens within what is left of their time-out.
  Pool::Clock::time_point by = connected_by(Pool::Clock::now());
  if (const std::optional<ReadTimeoutScope::Bound> user = ReadTimeoutScope::current();
      user && user->until + kTimeoutGrace < by) {
    by = user->until + kTimeoutGrace;
  }
  std::thread([opening, pool, by, late = connect_timed_out()] {
    Result<PooledConnection> taken = pool->acquire(by, late);
    std::unique_lock lock(opening->mutex);
    if (opening->cancelled) {
      lock.unlock();
      // Nobody waits for it: dropped without a reset the server may not answer.
      if (taken) taken->discard();
      return;
    }
    opening->taken = std::move(taken);
    opening->done_cv.notify_all();
  }).detach();
  std::optional<Result<PooledConnection>> taken;
  bool cancelled = false;
  {
    std::unique_lock lock(opening->mutex);
    opening->done_cv.wait(lock, [&] { return opening->taken.has_value() || opening->cancelled; });
    if (opening->taken) taken = std::move(opening->taken);
    // A cancel that came as the connection did still ends the work.
    cancelled = opening->cancelled = opening->cancelled || !taken.has_value();
  }
  {
    std::lock_guard lock(exports_mutex_);
    std::erase(side_openings_, opening);
  }
  if (cancelled) {
    if (taken && *taken) (*taken)->discard();
    return std::unexpected(AppError::cancelled(std::string(cancelled_words)));
  }
  return limited(std::move(*taken));
}

namespace {

// Gives a wait of `connection` on the server that sees nothing for `limit`
// up as timed out.
void limit_pooled_waits(PooledConnection& connection, std::chrono::seconds limit) {
  AppError error = AppError::timeout(fmt::format("The server did not answer for {} s.", limit.count()));
  error.action = "Try again; check that the server is running and reachable.";
  connection.limit_waits(limit, std::move(error));
}

// MariaDB's error for a query id that no statement has (any more).
constexpr std::uint32_t kErNoSuchQuery = 1957;

// Stops, from `killer`, the statement running on the connection `id`, and
// only that statement. MariaDB names it by its query id, read first, so
// that a kill that arrives late finds nothing instead of the connection's
// next statement; `wanted`, asked once the id is read, says whether what
// runs there is still what was meant to stop. The other flavours have only
// the connection's id. An idle connection, an unknown thread or query
// count as done.
Result<void> kill_query_of(Connection& killer, std::uint32_t id, MySqlFlavour flavour,
                           const std::function<bool()>& wanted) {
  std::string kill = fmt::format("KILL QUERY {}", id);
  if (flavour == MySqlFlavour::mariadb) {
    auto running = killer.query_first(fmt::format(
        "SELECT QUERY_ID FROM information_schema.PROCESSLIST WHERE ID = {} AND COMMAND <> 'Sleep'", id));
    if (!running) return std::unexpected(std::move(running.error()));
    const std::optional<std::string> query = first_text(*running, 0);
    if (!query) return {};
    kill = fmt::format("KILL QUERY ID {}", *query);
  }
  if (wanted && !wanted()) return {};
  auto killed = killer.execute(kill);
  if (!killed && killed.error().code != fmt::format("{}", kErUnknownThread) &&
      killed.error().code != fmt::format("{}", kErNoSuchQuery)) {
    return std::unexpected(std::move(killed.error()));
  }
  return {};
}

// Ends on the server, from `asker`, the pooled connections closed as
// untrusted: over a link gone dead their close never arrived, and the
// server would keep them until the link returns.
void end_dropped(Connection& asker, const std::vector<std::uint32_t>& dropped) {
  for (const std::uint32_t id : dropped) {
    if (asker.broken()) return;
    (void)asker.execute(fmt::format("KILL CONNECTION {}", id));
  }
}

// A question asked on another connection for a read: its connection opens
// and answers within the asker's bound, and goes with the read, so that
// nothing of it stays on the server past the read (an answer trickling in
// over the read's own slow link would keep it for minutes).
struct HeldAsk {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<bool> answer;  // guarded by mutex, as the rest
  Connection* connection = nullptr;
  bool over = false;

  // Ends the ask now: a wait of its connection fails at once, and the
  // connection is closed rather than handed on.
  void end() {
    std::lock_guard lock(mutex);
    over = true;
    if (connection != nullptr) {
      connection->give_up(AppError::cancelled("The question was no longer needed."));
    }
    done_cv.notify_all();
  }
};

// What `ask` answers on another connection of `pool` within `bound`, held
// by `held`: at the bound (or, given `lingers`, that long after the start:
// a kill that comes late still stops what it was sent for), or once `held`
// is ended, the ask and its connection end too.
bool answered_held(const std::shared_ptr<Pool>& pool, const std::shared_ptr<HeldAsk>& held,
                   std::function<bool(Connection&)> ask, std::chrono::milliseconds bound,
                   std::optional<std::chrono::milliseconds> lingers = std::nullopt) {
  const auto answer_by = Pool::Clock::now() + bound;
  const auto until = Pool::Clock::now() + std::max(bound, lingers.value_or(bound));
  {
    std::lock_guard lock(held->mutex);
    if (held->over) return false;
  }
  std::thread([held, pool, until, ask = std::move(ask)] {
    std::vector<std::uint32_t> dropped;
    auto connection =
        pool->acquire_live(until, AppError::timeout("The server did not answer in time."), kTrustedQuiet, &dropped);
    std::unique_lock lock(held->mutex);
    if (!connection || held->over) {
      if (connection) connection->discard();
      held->answer = false;
      held->done_cv.notify_all();
      return;
    }
    held->connection = &**connection;
    lock.unlock();
    connection->end_by(until, AppError::timeout("The server did not answer in time."));
    const bool answer = ask(**connection);
    lock.lock();
    held->connection = nullptr;
    held->answer = answer && !held->over;
    const bool keep = !held->over;
    held->done_cv.notify_all();
    lock.unlock();
    // After the answer, which the asker waits for within its bound.
    if (keep) end_dropped(**connection, dropped);
    if (!keep) connection->discard();
  }).detach();
  std::unique_lock lock(held->mutex);
  held->done_cv.wait_until(lock, answer_by, [&] { return held->answer.has_value() || held->over; });
  const bool answer = held->answer.value_or(false);
  const bool answered = held->answer.has_value();
  lock.unlock();
  if (!answer && (answered || !lingers)) held->end();
  return answer;
}

// What `ask` answers on another connection of `pool` within `bound`;
// false when the server gives no answer by then. The ask and its
// connection end at the bound too: over a slow link its answer would keep
// a connection on the server long after the caller stopped waiting.
bool answered_apart(const std::shared_ptr<Pool>& pool, std::function<bool(Connection&)> ask,
                    std::chrono::milliseconds bound = kKillBound,
                    std::optional<std::chrono::milliseconds> lingers = std::nullopt) {
  return answered_held(pool, std::make_shared<HeldAsk>(), std::move(ask), bound, lingers);
}

// Stops what runs on the connection `id` within `bound`: its statement
// only, or (`whole`, for a connection broken off, which serves nobody
// again) the connection itself, which also ends a statement the server
// would only notice at its next row, or one blocked writing to a client
// that no longer reads. Whether the server took the stop.
bool stopped_apart(const std::shared_ptr<Pool>& pool, std::uint32_t id, MySqlFlavour flavour, bool whole,
                   std::chrono::milliseconds bound,
                   std::optional<std::chrono::milliseconds> lingers = std::nullopt,
                   std::function<void(Connection&)> first = nullptr,
                   std::shared_ptr<std::atomic<bool>> gone = nullptr) {
  return answered_apart(
      pool,
      [id, flavour, whole, first = std::move(first), gone = std::move(gone)](Connection& connection) {
        if (first) first(connection);
        if (!whole) return kill_query_of(connection, id, flavour, nullptr).has_value();
        // An id the server no longer knows is a connection already gone.
        const Result<void> killed = connection.execute(fmt::format("KILL CONNECTION {}", id));
        const bool unknown = !killed && killed.error().code == fmt::format("{}", kErUnknownThread);
        if (unknown && gone) gone->store(true);
        return killed || unknown;
      },
      bound, lingers);
}

// The same on a thread of its own: a server that does not answer holds
// that thread, never the caller, and only up to the bound.
void stop_apart(const std::shared_ptr<Pool>& pool, std::uint32_t id, MySqlFlavour flavour, bool whole,
                std::chrono::milliseconds bound) {
  std::thread([pool, id, flavour, whole, bound] { (void)stopped_apart(pool, id, flavour, whole, bound); }).detach();
}

// The end of a read's connection `id` made ready beside the read's wait,
// shortly before the read would be given up over a quiet link: a
// connection of the pool opened (or taken) and heard from, on which the
// KILL CONNECTION goes only once the read is given up. A server busy
// computing, which answers, is left alone until then; one that answers no
// new connection is known as such by the time the read is given up, which
// then waits no longer on it, nor tries the stop of its statement on yet
// another. Held for a few bounds at most: a read that moved on again lets
// the connection go.
class ReadyKill {
 public:
  ReadyKill(std::shared_ptr<Pool> pool, std::uint32_t id, std::chrono::milliseconds bound)
      : state_(std::make_shared<State>()) {
    state_->answer_by = Pool::Clock::now() + bound;
    std::thread([state = state_, pool = std::move(pool), id, bound] {
      const AppError late = AppError::timeout("The server did not answer in time.");
      std::vector<std::uint32_t> dropped;
      auto connection = pool->acquire_live(state->answer_by, late, kTrustedQuiet, &dropped);
      // A pooled connection may sit on the same dead route: a round trip
      // tells.
      if (connection) {
        connection->end_by(state->answer_by, late);
        if (!(*connection)->execute("DO 0")) connection = std::unexpected(late);
      }
      std::unique_lock lock(state->mutex);
      if (!connection) {
        state->outcome = false;
        state->done_cv.notify_all();
        return;
      }
      state->heard = true;
      state->done_cv.notify_all();
      // The KILL has the whole bound from the give-up; until then the
      // connection only waits.
      connection->end_by(Pool::Clock::now() + kReadyKillHeld * bound, late);
      const bool asked = state->done_cv.wait_for(lock, kReadyKillHeld * bound - bound,
                                                 [&] { return state->go || state->over; });
      if (!asked || state->over) {
        state->expired = true;
        state->done_cv.notify_all();
        lock.unlock();
        connection->discard();
        return;
      }
      lock.unlock();
      connection->end_by(Pool::Clock::now() + bound, late);
      const Result<void> killed = (*connection)->execute(fmt::format("KILL CONNECTION {}", id));
      const bool ended = killed || killed.error().code == fmt::format("{}", kErUnknownThread);
      lock.lock();
      state->outcome = ended;
      state->done_cv.notify_all();
      lock.unlock();
      if (ended) end_dropped(**connection, dropped);
      connection->discard();
    }).detach();
  }
  // Not used: its connection is let go.
  ~ReadyKill() {
    std::lock_guard lock(state_->mutex);
    state_->over = true;
    state_->done_cv.notify_all();
  }
  ReadyKill(const ReadyKill&) = delete;
  ReadyKill& operator=(const ReadyKill&) = delete;

  // Whether the server answered the ready connection, known by the end of
  // the bound it was opened within at most.
  bool answered() {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait_until(lock, state_->answer_by,
                               [&] { return state_->outcome.has_value() || state_->heard; });
    return state_->heard;
  }

  // Sends the KILL and waits for its answer: within what is left of the
  // bound while the connection is still opening, within `bound` once the
  // server answered on it. Whether the server took it; none when the
  // connection was let go already (the read had moved on meanwhile).
  std::optional<bool> end(std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    if (state_->expired) return std::nullopt;
    state_->go = true;
    state_->done_cv.notify_all();
    state_->done_cv.wait_until(lock, state_->answer_by,
                               [&] { return state_->outcome.has_value() || state_->heard; });
    if (!state_->outcome && state_->heard) {
      state_->done_cv.wait_for(lock, bound,
                               [&] { return state_->outcome.has_value() || state_->expired; });
      if (state_->expired) return std::nullopt;
    }
    return state_->outcome.value_or(false);
  }

 private:
  // How many bounds the ready connection is held, its opening included.
  static constexpr int kReadyKillHeld = 3;
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    Pool::Clock::time_point answer_by;  // constant once the thread starts
    bool heard = false;                 // guarded by mutex, as the rest
    bool go = false;
    bool over = false;
    bool expired = false;
    std::optional<bool> outcome;
  };
  std::shared_ptr<State> state_;
};

// Whether the statement on the connection `id` waits on a table or row
// lock another session holds.
bool waits_on_lock(Connection& connection, std::uint32_t id) {
  // A row's wait shows only to an account with the PROCESS privilege.
  const auto shows = [&](const std::string& sql) {
    auto found = connection.query_first(sql);
    return found && first_text(*found, 0) == std::optional<std::string>("1");
  };
  return shows(fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {} AND STATE "
                           "LIKE 'Waiting for%lock%'",
                           id)) ||
         shows(fmt::format("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_mysql_thread_id = "
                           "{} AND trx_state = 'LOCK WAIT'",
                           id));
}

// What the server shows `asker` of the connection `id`; none when it
// answered not even the first look.
std::optional<ServerStatement> statement_shown(Connection& asker, std::uint32_t id) {
  std::optional<ServerStatement> shown;
  // A statement blocked sending shows so only now and then (between tries
  // it shows its work): a few looks tell it.
  for (int look = 0; look < 4; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(80));
    auto running = asker.query_first(
        fmt::format("SELECT IFNULL(STATE, '') FROM information_schema.PROCESSLIST WHERE ID = "
                    "{} AND COMMAND <> 'Sleep'",
                    id));
    if (!running) return shown;
    const std::optional<std::string> state = first_text(*running, 0);
    if (!state) return ServerStatement::none;
    shown = *state == "Writing to net" ? ServerStatement::sending : ServerStatement::running;
    if (shown == ServerStatement::sending) return shown;
  }
  return shown;
}

// That, asked apart; none when the server gave no answer within the ask's
// `bound`.
std::optional<ServerStatement> statement_on_asked(const std::shared_ptr<Pool>& pool,
                                                  std::uint32_t id,
                                                  std::chrono::milliseconds bound = kKillBound) {
  // Written by the ask, which may outlive the bound.
  auto shown = std::make_shared<std::atomic<ServerStatement>>(ServerStatement::none);
  const bool answered = answered_apart(
      pool,
      [id, shown](Connection& connection) {
        const std::optional<ServerStatement> seen = statement_shown(connection, id);
        if (seen) shown->store(*seen);
        return seen.has_value();
      },
      bound);
  if (!answered) return std::nullopt;
  return shown->load();
}

// Whether a statement the server shows still comes to `heard`: one at
// work does, and one sending its answer does while bytes wait unread in
// `heard`'s socket (its reader is slow). Sending into a socket that holds
// nothing, its answer is lost on the way: the link is dead.
bool comes_to(std::optional<ServerStatement> shown, const Connection& heard) {
  return shown == ServerStatement::running || (shown == ServerStatement::sending && heard.holds_unread());
}

// A wait given up after `silent` of silence the server, asked apart, did
// not explain.
AppError silent_for(std::chrono::seconds silent) {
  AppError e = AppError::timeout(fmt::format("The server did not answer for {} s.", silent.count()));
  e.action = "Try again; check that the server is running and reachable.";
  return e;
}

}  // namespace

void MySqlSession::wait_while_the_server_works(PooledConnection& connection) const {
  // A live server slow to take a new connection (a loaded machine) still
  // shows a batch waiting on a row: the silence is not given up on it.
  connection.limit_waits(
      silence_limit(), silent_for,
      [pool = catalog_pool_, id = connection->connection_id(), edit = &*connection,
       bound = alive_ask_bound()] { return comes_to(statement_on_asked(pool, id, bound), *edit); });
}

Result<PooledConnection> MySqlSession::limited(Result<PooledConnection> taken) const {
  if (!taken) return taken;
  limit_pooled_waits(*taken, silence_limit());
  return taken;
}

bool MySqlSession::stop_overdue_edit(const std::shared_ptr<EditRun>& run, Connection& c,
                                     std::uint32_t timeout_secs, std::chrono::milliseconds let,
                                     const std::function<bool()>& runs, std::atomic<bool>& held) {
  std::this_thread::sleep_for(test_overdue_stop_delay_.load());
  // The ask may outlive this call.
  auto waited = std::make_shared<std::atomic<bool>>(false);
  const bool look = flavour_ != MySqlFlavour::singlestore;
  const bool heard = answered_apart(
      catalog_pool_,
      [run, flavour = flavour_, waited, look](Connection& killer) {
        if (look && !run->ended.load()) waited->store(waits_on_lock(killer, run->id));
        // Once the batch is over its connection serves others.
        return kill_query_of(killer, run->id, flavour, [&run] { return !run->ended.load(); }).has_value();
      },
      kKillBound, alive_ask_bound());
  held.store(heard && waited->load());
  const auto until = std::chrono::steady_clock::now() + cancel_hear_bound(kEndBound, round_trip_);
  while (heard && runs() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!runs()) return true;
  // The server took no stop, or took it and did not act: it is not
  // answering, and the wait ends here; the words say whether its reply was
  // still trickling in.
  const std::optional<std::chrono::milliseconds> quiet = c.quiet_for();
  const bool trickling = quiet && *quiet < std::max<std::chrono::milliseconds>(kKillBound, let / 2);
  AppError silent = AppError::timeout(statement_timeout_gave_up_message(timeout_secs, trickling));
  silent.action = "Try again; check that the server is running and reachable.";
  c.give_up(std::move(silent));
  return false;
}

MySqlSession::BatchEnd MySqlSession::end_open_batch(PooledConnection& connection, std::uint32_t id, bool cancelled) {
  Connection& c = *connection;
  if (cancelled && !c.broken()) {
    AppError late = AppError::cancelled("The changes were cancelled; the server did not answer the rollback.");
    connection.end_by(std::chrono::steady_clock::now() + cancel_hear_bound(kEndBound, round_trip_), std::move(late));
    (void)connection.ready_for_reuse();
  }
  // A server that cannot hear holds a cancelled batch no longer than a
  // cancel's bound, the kill going on within its own; a batch given up by
  // its bounds waits for the kill as long as a live server on a loaded
  // machine may take a new connection, so that its words can say whether
  // the transaction is gone.
  if (!c.broken()) return BatchEnd::rolled_back;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  const std::chrono::milliseconds answer_within =
      cancelled ? cancel_hear_bound(kEndBound, round_trip_) : alive_ask_bound();
  if (!stopped_apart(catalog_pool_, id, flavour_, true, answer_within, alive_ask_bound(), nullptr,
                     gone)) {
    return BatchEnd::unheard;
  }
  return gone->load() ? BatchEnd::gone : BatchEnd::ended;
}

namespace {

// What the server showed of a batch's connection whose COMMIT went
// unanswered.
struct BatchSeen {
  bool answered = false;
  bool found = false;
  bool in_transaction = false;
  bool committing = false;

  UnansweredCommit fate() const {
    return !answered || committing ? UnansweredCommit::unseen
           : !found                ? UnansweredCommit::gone
           : in_transaction        ? UnansweredCommit::rolled_back
                                   : UnansweredCommit::saved;
  }
};

// Reads, from another connection of `pool` within `bound`, what the server
// shows of the batch's connection `id`, and ends that connection there: a
// COMMIT it still runs is left to finish, the ending would cut it off half
// way.
BatchSeen end_unanswered_batch(const std::shared_ptr<Pool>& pool, std::uint32_t id, std::chrono::milliseconds bound) {
  struct Seen {
    std::atomic<bool> found{false};
    std::atomic<bool> in_transaction{false};
    std::atomic<bool> committing{false};
  };
  auto seen = std::make_shared<Seen>();
  BatchSeen out;
  out.answered = answered_apart(
      pool,
      [id, seen](Connection& asker) {
        auto process = asker.query_first(fmt::format(
            "SELECT COALESCE(INFO, ''), (SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE "
            "trx_mysql_thread_id = {0}) FROM information_schema.PROCESSLIST WHERE ID = {0}",
            id));
        if (!process) return false;
        if (!*process) return true;
        seen->found.store(true);
        seen->committing.store(leading_keyword(first_text(*process, 0).value_or(""), Flavor::mysql) == "COMMIT");
        seen->in_transaction.store(first_text(*process, 1).value_or("0") != "0");
        if (seen->committing.load()) return true;
        auto killed = asker.execute(fmt::format("KILL CONNECTION {}", id));
        return killed.has_value() || killed.error().code == fmt::format("{}", kErUnknownThread);
      },
      bound);
  out.found = seen->found.load();
  out.in_transaction = seen->in_transaction.load();
  out.committing = seen->committing.load();
  return out;
}

}  // namespace

AppError MySqlSession::commit_unanswered(EditRun& run, AppError error) {
  std::optional<UnansweredCommit> fate;
  {
    // A cancel that gave the COMMIT up has asked the server already, and
    // ended the batch's session there; one still asking is waited for.
    std::unique_lock lock(run.mutex);
    run.fate_known.wait_for(lock, alive_ask_bound() + kKillBound,
                            [&run] { return !run.fate_pending; });
    fate = run.commit_fate;
  }
  if (!fate) fate = end_unanswered_batch(catalog_pool_, run.id, alive_ask_bound()).fate();
  return with_unanswered_commit_fate(std::move(error), *fate, false);
}

AppError MySqlSession::commit_timed_out(std::uint32_t timeout_secs) {
  return statement_timeout_lost_error(std::chrono::seconds(timeout_secs), false);
}

AppError MySqlSession::batch_timed_out(std::uint32_t timeout_secs) {
  return statement_timeout_lost_error(std::chrono::seconds(timeout_secs), true);
}

void MySqlSession::limit_edit_waits(PooledConnection& connection, std::uint32_t timeout_secs) const {
  // The grace outlasts the time-out's own stop (kTimeoutGrace, kKillBound,
  // kEndBound), which tells a live server from a silent one first.
  const std::chrono::seconds overdue = std::chrono::seconds(std::min(timeout_secs, kMaxTimeLimitSecs)) + kPooledWaitGrace;
  limit_pooled_waits(connection, std::max(silence_limit(), overdue));
}

struct MySqlSession::KillAttempt {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<Result<void>> outcome;
};

Result<void> MySqlSession::kill_running_query(std::chrono::milliseconds bound) {
  std::shared_ptr<KillAttempt> attempt;
  {
    std::lock_guard lock(kill_mutex_);
    if (kill_attempt_) {
      std::lock_guard attempt_lock(kill_attempt_->mutex);
      if (!kill_attempt_->outcome) attempt = kill_attempt_;
    }
    if (!attempt) {
      attempt = kill_attempt_ = std::make_shared<KillAttempt>();
      // A server that does not answer holds this thread, never the caller;
      // it keeps the pool, not the session. The kill and its connection end
      // once the caller stopped waiting: over a slow link its answer would
      // keep that connection on the server long after.
      // A pooled connection heard lately may still have died with the
      // session's link (the same route): a kill it does not carry within a
      // share of the bound goes again from a connection opened for it.
      std::thread([attempt, pool = catalog_pool_, id = connection_id_, flavour = flavour_,
                   delay = test_statement_kill_delay_.load(), lingers = std::max(bound, alive_ask_bound()),
                   first_try = bound * 2 / 5] {
        std::this_thread::sleep_for(delay);
        const auto until = Pool::Clock::now() + lingers;
        const AppError late = AppError::timeout("The server did not answer the request to stop the statement.");
        std::vector<std::uint32_t> dropped;
        std::optional<Result<PooledConnection>> connection;
        Result<void> outcome;
        for (const std::chrono::milliseconds trusted : {kTrustedQuiet, std::chrono::milliseconds(0)}) {
          if (connection && *connection) (*connection)->discard();
          connection = pool->acquire_live(until, late, trusted, &dropped);
          if (!*connection) {
            outcome = std::unexpected((*connection).error());
            break;
          }
          const bool retried = trusted == std::chrono::milliseconds(0);
          (*connection)->end_by(retried ? until : std::min(until, Pool::Clock::now() + first_try), late);
          outcome = kill_query_of(***connection, id, flavour, nullptr);
          if (outcome || !(**connection)->broken()) break;
        }
        {
          std::lock_guard lock(attempt->mutex);
          attempt->outcome = std::move(outcome);
          attempt->done_cv.notify_all();
        }
        if (connection && *connection && !(**connection)->broken()) end_dropped(***connection, dropped);
      }).detach();
    }
  }
  std::unique_lock lock(attempt->mutex);
  if (!attempt->done_cv.wait_for(lock, bound, [&] { return attempt->outcome.has_value(); })) {
    return std::unexpected(AppError::timeout("The server did not answer the request to stop the statement."));
  }
  return *attempt->outcome;
}

void MySqlSession::set_running(bool running) {
  {
    std::lock_guard lock(running_mutex_);
    running_.store(running);
  }
  running_cv_.notify_all();
}

bool MySqlSession::wait_run_end(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(running_mutex_);
  return running_cv_.wait_until(lock, until, [this] { return !running_.load(); });
}

void MySqlSession::stop_statement(Interruption reason) {
  const bool cancel = reason == Interruption::cancelled;
  // Across a slow link the kill and the statement's end take a few round
  // trips longer.
  const Result<void> killed = kill_running_query(
      cancel_hear_bound(cancel ? kCancelKillBound : kKillBound, round_trip_, kKillRoundTrips));
  stop_heard_.store(killed ? StopEnd::heard : StopEnd::unanswered);
  if ((killed || !cancel) &&
      wait_run_end(std::chrono::steady_clock::now() + cancel_hear_bound(kEndBound, round_trip_))) {
    return;
  }
  // A time-out ends the session there too: closed only here, over a link
  // gone quiet, it would keep its transaction and row locks on the server.
  if (killed) end_quiet_session();
  // The server did not hear the kill or did not act on it: the waiting
  // call is freed by closing its socket, and the session is lost.
  session_connection_->interrupt(reason);
}

void MySqlSession::end_quiet_session() {
  // The server heard the kill, yet no end came over the session's link: a
  // link gone quiet would keep the session, its transaction and its row
  // locks on the server until its wait_timeout, so it is ended from a
  // connection the server hears, which rolls the transaction back.
  auto seen = std::make_shared<std::atomic<StopEnd>>(StopEnd::ended_running);
  const bool ended = stopped_apart(
      catalog_pool_, connection_id_, flavour_, true,
      cancel_hear_bound(kCancelKillBound, round_trip_, kKillRoundTrips), std::nullopt,
      [seen, id = connection_id_](Connection& connection) {
        // The transaction shows only to an account with the PROCESS
        // privilege: without it the look fails, and nothing is told of it.
        auto command = connection.query_first(
            fmt::format("SELECT COMMAND, (SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE "
                        "trx_mysql_thread_id = {0}) "
                        "FROM information_schema.PROCESSLIST WHERE ID = {0}",
                        id));
        if (!command) {
          command = connection.query_first(
              fmt::format("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = {}", id));
        }
        if (!command || first_text(*command, 0) != std::optional<std::string>("Sleep")) return;
        const std::optional<std::string> open = first_text(*command, 1);
        seen->store(!open          ? StopEnd::ended_stopped
                    : *open == "0" ? StopEnd::ended_idle
                                   : StopEnd::ended_open);
      });
  if (ended) stop_heard_.store(seen->load());
}

void MySqlSession::mark_reply_start() {
  reply_mark_.store(session_connection_->bytes_received().value_or(kNoMark));
}

bool MySqlSession::watched(std::uint32_t timeout_secs, const std::function<void()>& work) {
  std::optional<Alarm> deadline;
  reply_trickled_.store(false);
  mark_reply_start();
  silence_given_up_.reset();
  if (timeout_secs > 0) {
    deadline.emplace(std::chrono::seconds(timeout_secs) + kTimeoutGrace, [this] {
      const std::uint64_t mark = reply_mark_.load();
      const std::optional<std::uint64_t> now = session_connection_->bytes_received();
      reply_trickled_.store(mark != kNoMark && now && *now != mark);
      stop_statement(Interruption::timed_out);
    });
  } else {
    // With no time-out a statement may think for as long as it likes, but
    // a link silent for the silence limit is asked about apart, and lasts
    // only while the server shows the statement running.
    const std::chrono::seconds limit = silence_limit();
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto sending = std::make_shared<std::atomic<bool>>(false);
    deadline.emplace(
        limit,
        [this, limit, reached, sending] {
          const std::optional<std::chrono::milliseconds> quiet = session_connection_->quiet_for();
          if (quiet && *quiet < limit) return true;
          // Within the while a live but loaded server takes a new connection.
          const std::optional<ServerStatement> shown =
              statement_on_asked(catalog_pool_, connection_id_, alive_ask_bound());
          reached->store(shown.has_value());
          sending->store(shown == ServerStatement::sending);
          return comes_to(shown, *session_connection_);
        },
        [this, limit, reached, sending] {
          const auto silent_secs = static_cast<std::uint64_t>(limit.count());
          silence_given_up_ =
              sending->load() ? lost_answer_error(silent_secs) : silent_link_error(silent_secs, reached->load());
          session_connection_->interrupt(Interruption::timed_out);
        });
  }
  running_job_.store(current_job());
  set_running(true);
  work();
  set_running(false);
  running_job_.store(kNoJob);
  const bool fired = deadline && deadline->fired();
  // Its alarm's thread is joined: what it wrote is seen.
  deadline.reset();
  return fired && timeout_secs > 0;
}

Result<void> MySqlSession::cancel() { return cancel_work(std::nullopt); }

Result<void> MySqlSession::cancel_for(JobId job) { return cancel_work(job); }

Result<void> MySqlSession::cancel_work(std::optional<JobId> job) {
  const auto reaches = [&](JobId of) { return !job || *job == of; };
  {
    // An export's or a page's connection is closed rather than asked to
    // stop: the wait ends at once whether or not the server still answers,
    // and the pool never hands out a connection that is broken off. Its
    // statement, which may work on for minutes without looking at its
    // client, is then stopped on the server from a thread of its own.
    std::lock_guard lock(exports_mutex_);
    for (const std::shared_ptr<SideRun>& run : exports_) {
      if (!reaches(run->job) || run->cancelled.exchange(true)) continue;
      run->connection->interrupt(Interruption::cancelled);
      std::thread([run, pool = catalog_pool_, flavour = flavour_, bound = alive_ask_bound()] {
        const bool heard = stopped_apart(pool, run->id, flavour, false, bound);
        std::lock_guard stop_lock(run->stop_mutex);
        run->stop_heard = heard;
        run->stop_known.notify_all();
      }).detach();
    }
    for (const auto& opening : side_openings_) {
      if (!reaches(opening->job)) continue;
      std::lock_guard opening_lock(opening->mutex);
      opening->cancelled = true;
      opening->done_cv.notify_all();
    }
  }
  {
    // A batch of edits may wait on a row another connection holds; the
    // server ends its statement and the batch rolls back. The kill runs on a
    // thread of its own, so a silent server holds that thread, not cancel.
    std::lock_guard lock(exports_mutex_);
    for (const std::shared_ptr<EditRun>& run : edit_runs_) {
      if (!reaches(run->job) || run->cancelled.exchange(true)) continue;
      std::thread([pool = catalog_pool_, run, flavour = flavour_, delay = test_kill_delay_.load(),
                   bound = cancel_hear_bound(kCancelKillBound, round_trip_, kKillRoundTrips),
                   end_bound = cancel_hear_bound(kEndBound, round_trip_), alive = alive_ask_bound()] {
        // A COMMIT already sent is not stopped: its answer is given the
        // while a stopped statement's is.
        const bool at_commit = [&run] {
          std::lock_guard lock(run->mutex);
          return run->committing;
        }();
        const bool heard = at_commit || answered_apart(
                                            pool,
                                            [run, flavour, delay](Connection& killer) {
                                              // Once the batch is over its connection serves others.
                                              return kill_query_of(killer, run->id, flavour, [&run, delay] {
                                                       const bool batch_runs = !run->ended.load();
                                                       std::this_thread::sleep_for(delay);
                                                       return batch_runs;
                                                     }).has_value();
                                            },
                                            bound, alive);
        // A statement the server stopped may still have its answer trickle
        // in over a slow link.
        const auto until = std::chrono::steady_clock::now() + end_bound;
        while (heard && !run->ended.load() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (run->ended.load()) return;
        // A server that does not hear the kill (stopped, cut off), or whose
        // answer does not come, would hold the batch until its time-out:
        // its connection is closed instead,
        // and the server ends the connection, and with it the transaction,
        // once it hears again.
        {
          std::lock_guard lock(run->mutex);
          if (run->connection == nullptr) return;
          if (!run->committing) {
            run->given_up = true;
            // A server that took the stop is reachable: only this link is
            // lost.
            AppError closed = AppError::cancelled(
                heard ? "The changes were cancelled; the server took the request to stop them, but the statement's "
                        "end did not come back over its connection, so the connection to it was closed."
                      : "The changes were cancelled; the server did not answer the request to stop them, so the "
                        "connection to it was closed.");
            if (!heard) closed.action = "Check that the server is running and reachable.";
            run->connection->give_up(std::move(closed));
            // The batch, its statement failed, ends its transaction on the
            // server from a new connection (end_open_batch).
            return;
          }
        }
        // The COMMIT went out and its answer has not come: over a link gone
        // dead it never will. The server, asked apart, tells whether it runs
        // the COMMIT (its outcome is the batch's, and is waited for), holds
        // the batch still open (the COMMIT never arrived: the session is
        // ended, and the batch rolls back) or has saved it.
        {
          std::lock_guard lock(run->mutex);
          run->fate_pending = true;
        }
        const BatchSeen seen = end_unanswered_batch(pool, run->id, alive);
        std::lock_guard lock(run->mutex);
        run->fate_pending = false;
        run->fate_known.notify_all();
        if (seen.answered && seen.committing) return;
        run->commit_fate = seen.fate();
        if (run->connection == nullptr) return;
        run->given_up = true;
        run->connection->give_up(AppError::cancelled(std::string(kCancelAtCommitWords)));
      }).detach();
    }
  }
  // A job's cancel reaches the session connection only while the job itself
  // runs a statement there (a restore's CREATE DATABASE); the editor's
  // statement runs on.
  if (job && *job != kNoJob && running_job_.load() != *job) return {};
  if (!running_.load()) return {};
  // The cancel answers at once; a stopped server holds the stop, not it.
  std::lock_guard lock(stopper_mutex_);
  if (stopping_.exchange(true)) return {};
  if (stopper_.joinable()) stopper_.join();
  stopper_ = std::jthread([this] {
    stop_statement(Interruption::cancelled);
    stopping_.store(false);
  });
  return {};
}

Result<void> MySqlSession::close() {
  (void)cancel();
  {
    // The session ends only once its statement's stop is over.
    std::lock_guard lock(stopper_mutex_);
    if (stopper_.joinable()) stopper_.join();
  }
  catalog_pool_->disconnect();
  edit_pool_->disconnect();
  return {};
}

namespace {

// A failure that ended the session's own connection (a server restart, a
// dropped network, a wait broken off by the time-out or a cancel) is
// reported as the lost connection: the client does not reconnect, so every
// later statement would fail the same way. `interruption` is the
// connection's, taken once the call returned; the connection was asked
// whether it stands (alive) while the time-out still watched the call.
// `in_transaction`: the statement ran inside a transaction, `commits` it
// was its COMMIT; the server's view of a session it ended tells how that
// transaction ended.
AppError lost_if_closed(Connection& connection, AppError error, Interruption interruption,
                        std::uint32_t timeout_secs, bool trickled = false,
                        StopEnd stop = StopEnd::heard,
                        const std::optional<AppError>& silent = std::nullopt,
                        bool commits_changes = false, bool in_transaction = false,
                        bool commits = false) {
  const bool found_stopped =
      stop == StopEnd::ended_stopped || stop == StopEnd::ended_open || stop == StopEnd::ended_idle;
  const bool ended = found_stopped || stop == StopEnd::ended_running;
  switch (interruption) {
    case Interruption::timed_out: {
      // With no time-out, only a silence the server did not explain.
      if (silent) return *silent;
      AppError lost = connection_lost_error(error.message);
      lost.kind = ErrorKind::timeout;
      lost.message = statement_timeout_gave_up_message(timeout_secs, trickled);
      if (lost.detail == lost.message) lost.detail.reset();
      if (ended && in_transaction) {
        lost.message +=
            commits && stop == StopEnd::ended_idle
                ? " The statement had completed on the server, leaving no transaction open: the "
                  "transaction was "
                  "committed; its session was then ended there."
            : commits && stop == StopEnd::ended_stopped
                ? " Its session was then ended on the server: the COMMIT may have completed before "
                  "that, or the end "
                  "rolled the transaction back."
            : stop == StopEnd::ended_idle
                ? " Its session was then ended on the server, where no transaction was open."
                : " Its session was then ended on the server, which rolled back the open "
                  "transaction's changes; a "
                  "table that cannot roll back, such as a MyISAM table, keeps its own.";
      }
      return lost;
    }
    case Interruption::cancelled: {
      // A kill that got no answer may never have reached the server, which
      // then runs the statement on.
      if (stop == StopEnd::unanswered) {
        AppError unreached = connection_lost_cancel_unanswered_error(
            "The server did not answer the request to stop the statement, so the connection was closed; it may "
            "still be running the statement.");
        unreached.message = std::string(kCancelUnreachedWords);
        unreached.stop_unreached = true;
        return unreached;
      }
      if (stop == StopEnd::heard) {
        return connection_lost_cancel_unanswered_error(
            "The server did not stop the statement when asked to; the connection was closed.");
      }
      // Ended on the server: nothing of the session stays there.
      AppError ended = connection_lost_error(
          found_stopped
              ? "The server stopped the statement when asked to, but its answer did not come back "
                "over the "
                "connection, so the session was ended on the server and the connection closed."
              : "The server did not stop the statement when asked to, so the session was ended on "
                "the server and "
                "the connection closed.");
      ended.kind = ErrorKind::cancelled;
      ended.message = "The statement was cancelled. Its connection to the server had stopped answering, so the "
                      "session was ended on the server.";
      // Found idle, the statement may as well have ended, and committed,
      // before the kill came: its answer is what would have told.
      const bool idle_commit = in_transaction && commits && stop != StopEnd::ended_open;
      if (found_stopped && (commits_changes || idle_commit)) {
        ended.detail = "The statement was no longer running when the server was asked to stop it, and its answer did "
                       "not come back over the connection, so the session was ended on the server and the connection "
                       "closed.";
      }
      if (found_stopped && commits_changes) {
        ended.message += " The statement changes data, and its changes may have been saved on the server.";
        ended.action = "Reconnect and check the data before running the statement again.";
      } else if (found_stopped && idle_commit) {
        ended.message = std::string(stop == StopEnd::ended_idle ? kCommittedBeforeCancelWords
                                                                : kCommitUnknownAtCancelWords);
        ended.action = "Reconnect and check the data before making the changes again.";
      }
      return ended;
    }
    case Interruption::none: break;
  }
  if (!connection.broken()) return error;
  return connection_lost_error(error.message);
}

// Bytes or a close on the idle session connection answer nothing that was
// asked: read as the next statement's reply they would shift every answer
// after it, so the connection is given up.
AppError unasked_data_error() {
  return connection_lost_error("The server sent data that no request asked for, or closed the connection.");
}

}  // namespace

Result<StatementResult> MySqlSession::run_first_page(
    SessionState& state, std::string_view sql, const std::vector<std::optional<std::string>>& params,
    std::uint32_t row_limit) {
  auto stream = state.connection->run(sql, text_params(params));
  if (!stream) return std::unexpected(std::move(stream.error()));
  StatementResult outcome;
  outcome.command_tag = leading_keyword(sql, Flavor::mysql);
  if (!(*stream)->has_rows()) {
    outcome.affected_rows = (*stream)->affected_rows();
    CV_TRY((*stream)->drain());
    outcome.notices = read_warnings(*state.connection, (*stream)->warning_count(), secret());
    return outcome;
  }
  OpenResult open;
  open.columns = mysql_result_columns((*stream)->columns());
  open.stream = std::move(*stream);
  auto page = read_page(open, row_limit, kPageCut);
  if (!page) return std::unexpected(std::move(page.error()));
  outcome.page = ResultPage{open.columns, std::move(page->rows)};
  outcome.has_more = page->has_more;
  if (page->has_more) {
    state.open = std::move(open);
    return outcome;
  }
  CV_TRY(open.stream->drain());
  outcome.notices = read_warnings(*state.connection, open.stream->warning_count(), secret());
  return outcome;
}

SeveralResults MySqlSession::run_all_pages(SessionState& state, std::string_view sql,
                                           const std::vector<StatementInfo>& statements,
                                           std::uint32_t row_limit) {
  SeveralResults done;
  auto first = state.connection->run_several(sql);
  if (!first) {
    done.failure = std::move(first.error());
    return done;
  }
  std::unique_ptr<ResultStream> stream = std::move(*first);
  // The server answers a CALL with the result sets of the procedure and then
  // the CALL's own status, without rows: until that status comes, every
  // result is the CALL's, so the next statement's begins after it.
  std::size_t index = 0;
  bool call_answered = false;
  auto keep = [&](StatementResult outcome) {
    done.results.push_back(std::move(outcome));
    done.statement_of.push_back(index);
  };
  auto fail = [&](AppError error) {
    done.failure = std::move(error);
    done.statement_of.push_back(index);
    return done;
  };
  for (;;) {
    const StatementInfo& statement = statements[std::min(index, statements.size() - 1)];
    const std::string_view text = statement_text(sql, statement);
    StatementResult outcome;
    outcome.command_tag = leading_keyword(text, Flavor::mysql);
    // EXECUTE of a prepared CALL answers as the CALL does; nothing in the
    // answer tells it from EXECUTE of a SELECT, whose next result is the
    // next statement's, so only a last EXECUTE counts as one (every result
    // after it is its own either way).
    const bool call = outcome.command_tag == "CALL" ||
                      (outcome.command_tag == "EXECUTE" && index + 1 >= statements.size());
    const bool rows = stream->has_rows();
    if (!rows) {
      outcome.affected_rows = stream->affected_rows();
    } else {
      OpenResult open;
      open.columns = mysql_result_columns(stream->columns());
      open.stream = std::move(stream);
      auto page = read_page(open, row_limit, kPageCut);
      stream = std::move(open.stream);
      if (!page) return fail(std::move(page.error()));
      outcome.page = ResultPage{open.columns, std::move(page->rows)};
      outcome.has_more = page->has_more;
      // Only the last statement's rows can wait for fetch_more: the server
      // runs the next one only once these were read to their end. A CALL's
      // result sets come before its status, which is its last result: one
      // left open would hide every set after it, so each set shows its
      // first page and says so.
      if (page->has_more && index + 1 >= statements.size() && !call) {
        open.stream = std::move(stream);
        state.open = std::move(open);
        keep(std::move(outcome));
        return done;
      }
      if (page->has_more && call) {
        outcome.notices.push_back(fmt::format(
            "Only the first {} rows of this result set are shown: the rest were passed over to reach the results "
            "after it.",
            row_limit));
      }
    }
    // A CALL's status after its result sets says no more than that it ended.
    const bool ends_call = call && !rows;
    const bool shown = !(ends_call && call_answered);
    auto more = stream->next_result();
    if (!more) {
      if (shown) keep(std::move(outcome));
      if (call && rows) return fail(std::move(more.error()));
      ++index;
      return fail(std::move(more.error()));
    }
    if (!*more) {
      // The server keeps the warnings of the last statement only.
      std::vector<std::string> warnings = read_warnings(*state.connection, stream->warning_count(), secret());
      std::vector<std::string>& notices = shown || done.results.empty() ? outcome.notices : done.results.back().notices;
      notices.insert(notices.end(), warnings.begin(), warnings.end());
      if (shown) keep(std::move(outcome));
      return done;
    }
    if (shown) keep(std::move(outcome));
    if (call && rows) {
      call_answered = true;
    } else {
      call_answered = false;
      ++index;
    }
  }
}

Result<StatementResult> MySqlSession::execute(std::string_view sql, Params params,
                                              std::uint32_t row_limit, std::uint32_t timeout_secs) {
  const std::vector<StatementInfo> statements = analyze_statements(sql, Flavor::mysql);
  if (statements.size() > 1) return std::unexpected(AppError::invalid_input("Run one statement at a time."));
  // The server holds MySQL and MariaDB session connections read-only, but a
  // statement may lift that (SET SESSION TRANSACTION READ WRITE and its
  // kin, which the classifier counts as writes); SingleStore has no such
  // mode at all. So the guard stands for every flavour.
  if (resolved_.config.read_only && !statements.empty() && statements.front().writes) {
    return std::unexpected(read_only_error());
  }
  const std::vector<std::optional<std::string>> texts = param_texts(params);
  const bool writes = !statements.empty() && statements.front().writes;
  const bool commits = !statements.empty() && leading_keyword(sql, Flavor::mysql) == "COMMIT";
  auto ran = run_on_session(row_limit, timeout_secs, writes, commits,
                            [&](SessionState& state, std::uint32_t limit) {
                              SeveralResults one;
                              auto result = run_first_page(state, sql, texts, limit);
                              if (result) {
                                one.results.push_back(std::move(*result));
                              } else {
                                one.failure = std::move(result.error());
                              }
                              return one;
                            });
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->failure) {
    AppError error = std::move(*ran->failure);
    if (!error.position) error.position = mysql_error_position(sql, error.message);
    return std::unexpected(std::move(error));
  }
  return std::move(ran->results.front());
}

Result<std::optional<SeveralResults>> MySqlSession::execute_several(std::string_view sql,
                                                                    std::uint32_t row_limit,
                                                                    std::uint32_t timeout_secs) {
  const std::vector<StatementInfo> statements = analyze_statements(sql, Flavor::mysql);
  if (statements.empty()) return std::optional<SeveralResults>{};
  const bool writes = std::any_of(statements.begin(), statements.end(),
                                  [](const StatementInfo& s) { return s.writes; });
  if (resolved_.config.read_only && writes) return std::unexpected(read_only_error());
  auto ran = run_on_session(row_limit, timeout_secs, writes, false,
                            [&](SessionState& state, std::uint32_t limit) {
                              return run_all_pages(state, sql, statements, limit);
                            });
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->failure && !ran->failure->position) {
    // The position counts within the statement that failed.
    const StatementInfo& failed = statements[std::min(ran->results.size(), statements.size() - 1)];
    ran->failure->position = mysql_error_position(statement_text(sql, failed), ran->failure->message);
  }
  return std::optional<SeveralResults>(std::move(*ran));
}

Result<SeveralResults> MySqlSession::run_on_session(
    std::uint32_t row_limit, std::uint32_t timeout_secs, bool writes, bool commits,
    const std::function<SeveralResults(SessionState&, std::uint32_t)>& run) {
  row_limit = clamp_rows(row_limit);
  timeout_secs = std::min(timeout_secs, kMaxTimeLimitSecs);
  // A program's read given what is left of a command's time-out names the
  // time-out the user set, not the smaller limit the server was given.
  std::uint32_t told_secs = timeout_secs;
  if (const std::optional<ReadTimeoutScope::Bound> user = ReadTimeoutScope::current(); user && timeout_secs > 0) {
    told_secs = std::max(timeout_secs, static_cast<std::uint32_t>(std::min<long long>(user->timeout.count(),
                                                                                      kMaxTimeLimitSecs)));
  }

  std::lock_guard lock(statement_lock_);
  SessionState& state = *state_;
  Connection& connection = *state.connection;
  std::optional<AppError> failure;
  SeveralResults outcome;
  bool stopped_at_limit = false;
  bool unasked = false;
  // Set while nothing of the statements has been sent.
  bool unsent = false;
  std::optional<AppError> kill_error;
  // Read before anything is sent: the server's last answer tells it.
  const bool in_transaction = !connection.commits_each_statement();
  const bool commits_changes = writes && !in_transaction;
  const bool overdue = watched(timeout_secs, [&] {
    give_up_open(state);
    if (connection.broken()) {
      unsent = true;
      return;
    }
    if (connection.ended_while_idle()) {
      server_ended_->store(true);
      connection.interrupt(Interruption::none);
      unasked = true;
      unsent = true;
      return;
    }
    if (state.applied_time_limit != timeout_secs) {
      if (auto statement = time_limit_statement(flavour_, timeout_secs)) {
        Result<void> applied = connection.execute(*statement);
        if (!applied) {
          (void)connection.alive();
          failure = std::move(applied.error());
          unsent = true;
          return;
        }
      }
      state.applied_time_limit = timeout_secs;
    }
    // SingleStore has no limit of its own: the client stops the statement
    // when its time is up.
    std::optional<Alarm> limit;
    if (flavour_ == MySqlFlavour::singlestore && timeout_secs > 0) {
      limit.emplace(std::chrono::seconds(timeout_secs), [&] {
        auto killed = kill_running_query(kKillBound + kEndBound);
        if (!killed) kill_error = std::move(killed.error());
      });
    }
    // What the time-limit statement received is not the reply.
    mark_reply_start();
    outcome = run(state, row_limit);
    // A reply read whole with bytes behind it was not the reply to this
    // statement alone (a packet came before it, or an answer twice): its
    // result cannot be trusted, and the bytes would answer the next one.
    if (!state.open && connection.holds_unasked_bytes()) {
      connection.interrupt(Interruption::none);
      unasked = true;
      return;
    }
    if (outcome.failure) (void)connection.alive();
    if (limit && limit->fired()) {
      stopped_at_limit = true;
      if (state.open) {
        (void)state.open->stream->drain();
        state.open.reset();
      }
    }
  });
  const Interruption interruption = connection.take_interruption();
  if (unasked) {
    return std::unexpected(unsent ? lost_before_sending(unasked_data_error()) : unasked_data_error());
  }
  if (unsent && !failure) {
    return std::unexpected(connection_lost_unsent_error("The connection was already closed."));
  }
  if (failure) {
    AppError lost = lost_if_closed(connection, std::move(*failure), interruption, told_secs,
                                   reply_trickled_.load(), stop_heard_.load(), silence_given_up_,
                                   commits_changes, in_transaction, commits);
    // Only a loss is known to have come first; a cancel or a time-out that
    // ended the limit's statement is told as it was.
    if (unsent && interruption == Interruption::none && is_connection_lost(lost)) {
      lost = lost_before_sending(std::move(lost));
    }
    return std::unexpected(std::move(lost));
  }
  // A statement the client stopped at its time-out (the connection still
  // stands) failed as interrupted; it is told as the time-out it was.
  if ((stopped_at_limit || (overdue && outcome.failure)) && interruption == Interruption::none) {
    AppError e = AppError::timeout(
        fmt::format("The statement ran longer than {} s and was stopped.", told_secs));
    e.action = "Narrow the query or raise the statement timeout in Settings.";
    // Nobody asked for the stop: what became of it is a detail of the time-out.
    if (kill_error) e.detail = std::move(kill_error->message);
    return std::unexpected(std::move(e));
  }
  if (outcome.failure) {
    outcome.failure = lost_if_closed(connection, std::move(*outcome.failure), interruption,
                                     told_secs, reply_trickled_.load(), stop_heard_.load(),
                                     silence_given_up_, commits_changes, in_transaction, commits);
  }
  return outcome;
}

std::vector<std::int64_t> MySqlSession::server_process_ids() const {
  if (session_connection_ == nullptr || session_connection_->broken()) return {};
  std::vector<std::int64_t> ids{connection_id_};
  const auto add = [&ids](std::int64_t id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  {
    std::lock_guard lock(exports_mutex_);
    for (const std::shared_ptr<SideRun>& running : exports_) add(running->id);
    for (const std::uint32_t id : lost_ids_) add(id);
  }
  // A pool's connections, idle or at other work, are the session's too.
  for (const std::shared_ptr<Pool>& pool : {catalog_pool_, edit_pool_}) {
    for (const std::uint32_t id : pool->connection_ids()) add(id);
  }
  return ids;
}

std::size_t MySqlSession::connections_unconfirmed() const {
  return catalog_pool_->unconfirmed() + edit_pool_->unconfirmed();
}

Result<void> MySqlSession::use_database(std::string_view database) {
  std::lock_guard lock(statement_lock_);
  SessionState& state = *state_;
  const std::uint32_t timeout_secs = state.applied_time_limit.value_or(0);
  Result<void> used;
  watched(timeout_secs, [&] {
    give_up_open(state);
    used = state.connection->execute(fmt::format("USE {}", quote_identifier_backtick(database)));
    if (!used) (void)state.connection->alive();
  });
  const Interruption interruption = state.connection->take_interruption();
  if (!used) {
    return std::unexpected(lost_if_closed(*state.connection, std::move(used.error()), interruption, timeout_secs, false,
                                          stop_heard_.load(), silence_given_up_));
  }
  return {};
}

bool MySqlSession::give_up_open(SessionState& state) {
  if (!state.open) return false;
  OpenResult old = std::move(*state.open);
  state.open.reset();
  (void)kill_running_query(kKillBound);
  (void)old.stream->drain();
  return true;
}

bool MySqlSession::release_result() {
  std::lock_guard lock(statement_lock_);
  SessionState& state = *state_;
  bool released = false;
  watched(state.applied_time_limit.value_or(0), [&] { released = give_up_open(state); });
  (void)state.connection->take_interruption();
  return released;
}

Result<RowsPage> MySqlSession::fetch_more(std::uint32_t limit) {
  const auto started = std::chrono::steady_clock::now();
  std::lock_guard lock(statement_lock_);
  SessionState& state = *state_;
  if (!state.open) {
    return std::unexpected(
        AppError::invalid_input("No more rows: the result was closed by a newer query."));
  }
  // The page is read under the time-out of the statement that opened it.
  const std::uint32_t timeout_secs = state.applied_time_limit.value_or(0);
  Result<Page> page;
  watched(timeout_secs, [&] {
    page = read_page(*state.open, clamp_rows(limit), kPageCut);
    if (!page) (void)state.connection->alive();
  });
  const Interruption interruption = state.connection->take_interruption();
  if (!page) {
    state.open.reset();
    return std::unexpected(
        lost_if_closed(*state.connection, std::move(page.error()), interruption, timeout_secs,
                                          reply_trickled_.load(), stop_heard_.load(), silence_given_up_));
  }
  if (!page->has_more) {
    (void)state.open->stream->drain();
    state.open.reset();
  }
  RowsPage out;
  out.rows = std::move(page->rows);
  out.has_more = page->has_more;
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  return out;
}

// Lists an export's or a page's connection for cancel while it is read.
class MySqlSession::ExportRegistration {
 public:
  ExportRegistration(MySqlSession& session, Connection& connection)
      : session_(session), run_(std::make_shared<SideRun>(&connection, connection.connection_id(), current_job())) {
    std::lock_guard lock(session_.exports_mutex_);
    session_.exports_.push_back(run_);
  }
  ~ExportRegistration() {
    const bool lost = run_->connection->broken();
    std::lock_guard lock(session_.exports_mutex_);
    std::erase(session_.exports_, run_);
    if (lost) {
      constexpr std::size_t kLostKept = 32;
      session_.lost_ids_.push_back(run_->id);
      if (session_.lost_ids_.size() > kLostKept) session_.lost_ids_.pop_front();
    }
  }
  ExportRegistration(const ExportRegistration&) = delete;
  ExportRegistration& operator=(const ExportRegistration&) = delete;
  bool cancelled() const { return run_->cancelled.load(); }
  // Whether the cancel's stop reached the server within `bound`.
  bool stop_heard_within(std::chrono::milliseconds bound) const {
    std::unique_lock lock(run_->stop_mutex);
    return run_->stop_known.wait_for(lock, bound, [this] { return run_->stop_heard.has_value(); }) &&
           *run_->stop_heard;
  }

 private:
  MySqlSession& session_;
  std::shared_ptr<SideRun> run_;
};

Result<void> MySqlSession::ready_opened(PooledConnection& connection,
                                        std::chrono::steady_clock::time_point began,
                                        std::string_view sql, std::string_view cancelled) {
  AppError late = connect_timed_out();
  late.message = fmt::format(
      "Timed out connecting to {}:{}: the server did not answer the connection's settings in time.",
      resolved_.config.host, resolved_.config.port);
  connection.end_by(connected_by(began), std::move(late));
  Result<void> ready;
  bool stopped = false;
  {
    const ExportRegistration registered(*this, *connection);
    ready = connection->execute(sql);
    stopped = registered.cancelled();
  }
  connection.lift_end();
  if (stopped) {
    connection.discard();
    return std::unexpected(AppError::cancelled(std::string(cancelled)));
  }
  return ready;
}

std::shared_ptr<void> MySqlSession::listed_for_cancel(Connection& connection) {
  if (current_job() == kNoJob) return nullptr;
  return std::make_shared<ExportRegistration>(*this, connection);
}

Result<std::uint64_t> MySqlSession::read_rows_into_sink(std::string_view sql, Params params,
                                                        const CellCut& cut, bool lift_time_limit,
                                                        const RowSink& sink,
                                                        std::optional<std::uint32_t> bound_secs,
                                                        std::uint32_t timeout_secs, bool each_slice) {
  timeout_secs = std::min(timeout_secs, kMaxTimeLimitSecs);
  if (flavour_ == MySqlFlavour::singlestore) {
    for (const StatementInfo& statement : analyze_statements(sql, Flavor::mysql)) {
      if (statement.writes) return std::unexpected(read_only_error());
    }
  }
  const std::string_view cancelled_words =
      lift_time_limit ? "The export was cancelled." : "The statement was cancelled.";
  auto connection = take_side_connection(catalog_pool_, cancelled_words);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const ExportRegistration registered(*this, **connection);
  const std::uint32_t side_id = (*connection)->connection_id();
  // Whether the server has sent anything since the statement was asked
  // (or, while the time limit sent ahead of it is still answered, since
  // that), and lately: a reply on its way, however slowly, is no statement
  // waiting on a lock. One that stopped arriving a while ago comes over a
  // link gone dead, whose close the server may never hear.
  const std::chrono::milliseconds lately =
      std::max<std::chrono::milliseconds>(kKillBound, std::chrono::seconds(timeout_secs) / 2);
  auto statement_asked = std::make_shared<std::atomic<std::uint64_t>>(kNoMark);
  const auto replying = [side = &**connection, first = (*connection)->bytes_received(), statement_asked, lately] {
    const std::optional<std::uint64_t> now = side->bytes_received();
    const std::uint64_t asked = statement_asked->load();
    const bool came = asked != kNoMark ? now && *now != asked : first && now && *now != *first;
    const std::optional<std::chrono::milliseconds> quiet = side->quiet_for();
    return came && (!quiet || *quiet < lately);
  };
  // Whether a bound of the whole gave the read up, and whether its reply
  // still came then.
  enum class Cut : std::uint8_t { none, replying, quiet };
  auto cut_off = std::make_shared<std::atomic<Cut>>(Cut::none);
  // The words of the client's own give-up, told apart from the server's.
  std::vector<std::string> given_up_words;
  // A reply that trickles in is never silent for long: a page is held to
  // its time as a whole.
  std::optional<Alarm> bound;
  // A page with no bound at all is the user's, whose time-out is none.
  const bool unbounded_page = !lift_time_limit && !bound_secs;
  if (timeout_secs > 0) {
    // The read is one the user asked for: a server silent for their
    // time-out is gone (told so before a whole bound's grace runs out), not
    // one silent for the short limit the explorer's reads keep.
    AppError silent = AppError::timeout(statement_timeout_gave_up_message(timeout_secs, false));
    silent.action = "Try again; check that the server is running and reachable.";
    given_up_words.push_back(silent.message);
    // Half a second past the server's own limit and before the page's whole
    // bound, so that a live server's end of the statement, in its words,
    // comes first.
    connection->limit_waits(std::chrono::seconds(timeout_secs) + std::chrono::milliseconds(500), std::move(silent));
  } else if (unbounded_page || lift_time_limit) {
    // An export or a page with no time-out waits as long as the server
    // works on it (its first row may take minutes); silence is given up
    // only once the server, asked apart, no longer answers or runs it.
    // Asking the server apart takes a while of its own: the words tell the
    // silence there was, not the limit it was given up past.
    connection->limit_waits(silence_limit(), silent_for,
                            [pool = catalog_pool_, side_id, side = &**connection] {
                              return comes_to(statement_on_asked(pool, side_id), *side);
                            });
  }
  // The server's own limit: none for an export; the user's time-out for
  // their page; the catalog connection's, already set, for the program's.
  std::optional<std::uint32_t> server_limit;
  if (lift_time_limit) {
    server_limit = 0;
  } else if ((timeout_secs > 0 || unbounded_page) && timeout_secs != kCatalogTimeLimitSecs) {
    server_limit = timeout_secs;
  }
  if (bound_secs) {
    AppError late = AppError::timeout(statement_timeout_gave_up_message(*bound_secs, true));
    late.action = "Narrow the query or raise the statement timeout in Settings.";
    given_up_words.push_back(late.message);
    bound.emplace(std::chrono::seconds(*bound_secs) + kTimeoutGrace,
                  [side = &**connection, late = std::move(late), replying, cut_off] {
                    cut_off->store(replying() ? Cut::replying : Cut::quiet);
                    side->give_up(late);
                  });
  }
  // A compare's batch of rows that trickles in past the time-out ends the
  // read, its connection closed; the time the sink holds a batch (the
  // other side's read lagging) is not the server's.
  // Its words say whether the reply was still coming or had stopped.
  std::atomic<bool> in_sink{false};
  auto sliced = std::make_shared<std::atomic<bool>>(false);
  std::optional<Alarm> slice;
  if (each_slice && timeout_secs > 0) {
    slice.emplace(
        std::chrono::seconds(timeout_secs), [&in_sink] { return in_sink.load(); },
        [side = &**connection, timeout = std::chrono::seconds(timeout_secs), replying, cut_off, sliced] {
          const bool trickling = replying();
          cut_off->store(trickling ? Cut::replying : Cut::quiet);
          sliced->store(true);
          side->give_up(statement_timeout_lost_error(timeout, trickling));
        });
  }
  // A read whose link has been quiet for half the time-out, and within the
  // new connection's bound of it, has the end of its connection made ready
  // beside the wait, so that a server that answers no new connection does
  // not hold the give-up a whole bound more. Written by the alarm, read
  // once it is gone.
  std::shared_ptr<ReadyKill> ready_kill;
  std::optional<Alarm> ready_look;
  if (timeout_secs > 0) {
    const std::chrono::milliseconds limit = std::chrono::seconds(timeout_secs);
    const std::chrono::milliseconds ready_at = std::max(limit / 2, limit - alive_ask_bound());
    // Looked at often: the quiet is the link's, not the alarm's.
    ready_look.emplace(
        std::chrono::milliseconds(100),
        [&in_sink, side = &**connection, ready_at] {
          const std::optional<std::chrono::milliseconds> quiet = side->quiet_for();
          return in_sink.load() || (quiet && *quiet < ready_at);
        },
        [&ready_kill, pool = catalog_pool_, side_id, bound = alive_ask_bound()] {
          ready_kill = std::make_shared<ReadyKill>(pool, side_id, bound);
        });
  }
  // The server's own stop of a page at the user's time-out does not say
  // what the statement waited for: the server is asked apart a little
  // before, whether it waits on a lock another session holds.
  // A reply already on its way waits on no lock, and is not looked at.
  auto lock_seen = std::make_shared<std::atomic<bool>>(false);
  const auto look = std::make_shared<HeldAsk>();
  std::optional<Alarm> lock_look;
  if (!lift_time_limit && server_limit && *server_limit > 0 && flavour_ != MySqlFlavour::singlestore) {
    const std::chrono::milliseconds limit = std::chrono::seconds(*server_limit);
    const std::chrono::milliseconds ahead = std::min<std::chrono::milliseconds>(kLockLookAhead, limit / 2);
    lock_look.emplace(limit - ahead, [pool = catalog_pool_, side_id, lock_seen, look, replying, ahead] {
      if (replying()) return;
      lock_seen->store(answered_held(
          pool, look, [side_id](Connection& connection) { return waits_on_lock(connection, side_id); }, ahead));
    });
  }
  bool row_came = false;
  Result<std::uint64_t> read = [&]() -> Result<std::uint64_t> {
    if (server_limit) {
      // An export or a page may run for longer than the catalog limit; the
      // pool's reset puts the limit back before the connection serves
      // anyone else.
      if (auto statement = time_limit_statement(flavour_, *server_limit)) {
        CV_TRY((*connection)->execute(*statement));
      }
    }
    statement_asked->store((*connection)->bytes_received().value_or(kNoMark));
    const std::vector<std::optional<std::string>> texts = param_texts(params);
    // An export reads typed values: the server's text of a FLOAT keeps six
    // digits, which do not read back as the same value.
    auto stream = lift_time_limit ? (*connection)->run_typed(sql, text_params(texts))
                                  : (*connection)->run(sql, text_params(texts));
    if (!stream) return std::unexpected(std::move(stream.error()));
    const std::vector<ColumnMeta> columns = mysql_result_columns((*stream)->columns());
    const auto hand = [&](std::vector<CellRow>& rows) -> Result<void> {
      in_sink.store(true);
      Result<void> taken = sink(columns, rows);
      in_sink.store(false);
      if (slice) slice->postpone();
      return taken;
    };
    std::vector<CellRow> batch;
    batch.reserve(kSinkBatchRows);
    std::uint64_t handed = 0;
    while (true) {
      auto more = (*stream)->next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      row_came = true;
      // A broken-off socket still yields the rows it had taken in, often
      // the whole of a page: once cancelled, none of them is handed on.
      if (registered.cancelled()) return std::unexpected(AppError::cancelled(std::string(cancelled_words)));
      connection->progressed();
      batch.push_back((*stream)->cells(cut));
      if (batch.size() == kSinkBatchRows) {
        handed += batch.size();
        CV_TRY(hand(batch));
        batch.clear();
        connection->progressed();
      }
    }
    handed += batch.size();
    CV_TRY(hand(batch));
    CV_TRY((*stream)->drain());
    return handed;
  }();
  // Past the read its connection is not the slice's to close; the reset
  // that hands it back is held to the time-out too, whatever trickles in.
  slice.reset();
  ready_look.reset();
  if (read && timeout_secs > 0) {
    connection->end_by(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs) + kTimeoutGrace,
                       statement_timeout_lost_error(std::chrono::seconds(timeout_secs)));
  }
  // A read the client gave up on the user's time-out has its statement
  // stopped on the server, looked at first: whether it waits on a lock
  // another session holds.
  const bool given_up = !read && timeout_secs > 0 && !sliced->load() &&
                        std::find(given_up_words.begin(), given_up_words.end(), read.error().message) !=
                            given_up_words.end();
  // A look under way ends with the read.
  look->end();
  lock_look.reset();
  // A reply still coming when the time-out cut it off comes from a server
  // that answers and writes to the connection now closed, which ends the
  // statement there: asked apart over the same slow link, it would answer
  // past the time-out, and leave the asking connection behind.
  const bool replied_to_the_end = cut_off->load() == Cut::replying;
  bool held = false;
  // Rows that came before the silence: whether their statement still works
  // tells a link that stopped delivering them from a statement that ran long.
  std::optional<ServerStatement> shown;
  // What the server did not answer on the ready connection it will not
  // answer on another one a moment later.
  const bool unreachable = given_up && !replied_to_the_end && ready_kill && !ready_kill->answered();
  const bool stopped = given_up && !replied_to_the_end && !unreachable &&
                       stop_side_query(side_id, &held, row_came ? &shown : nullptr);
  if (unreachable) read.error().stop_unreached = true;
  // A read given up half way (a cancel, a sink that failed, a time-out)
  // leaves its connection broken off; the server may still be working on
  // the statement or blocked writing its rows. One the time-out cut off
  // after its reply stopped coming (a link gone dead, whose close the
  // server may never hear) waits for the stop, within its bound, so that
  // it is sent before the session that sends it closes.
  if (!read && !replied_to_the_end && (*connection)->broken()) {
    if (cut_off->load() == Cut::quiet && !registered.cancelled()) {
      // What the server did not take now, it will not take from a new
      // connection a moment later either: the caller is told so.
      std::optional<bool> ready = ready_kill ? ready_kill->end(alive_ask_bound()) : std::nullopt;
      const bool ended =
          ready ? *ready : stopped_apart(catalog_pool_, side_id, flavour_, true, alive_ask_bound());
      if (!ended) {
        if (!read.error().detail) read.error().detail = std::string(kSessionEndUnreachedWords);
        read.error().stop_unreached = true;
      }
    } else {
      stop_apart(catalog_pool_, side_id, flavour_, true, alive_ask_bound());
    }
  }
  // The reset that hands the connection on is the read's last wait on the
  // server, which its cancel reaches too; one the time-out cut off ends
  // the read as given up, rather than leave the next read to a new
  // connection over the same link.
  if (read) {
    if (Result<void> readied = connection->ready_for_reuse(); !readied && timeout_secs > 0) {
      read = std::unexpected(std::move(readied.error()));
    }
  }
  // A cancel that came while the rows were read ends the read as cancelled,
  // even one whose rows had all come: the cancel was answered as taken.
  if (registered.cancelled()) {
    // A read whose stop the server did not take may run on there, an
    // export's too.
    if (!registered.stop_heard_within(cancel_hear_bound(kCancelKillBound, round_trip_, kKillRoundTrips))) {
      return std::unexpected(AppError::cancelled(std::string(kCancelUnreachedWords))
                                 .with_action("Check that the server is running and reachable.")
                                 .with_stop_unreached());
    }
    return std::unexpected(AppError::cancelled(std::string(cancelled_words)));
  }
  if (stopped && shown && *shown != ServerStatement::running) {
    AppError lost = rows_lost_on_the_way(timeout_secs, *shown);
    lost.detail = std::move(read.error().detail);
    lost.stop_unreached = read.error().stop_unreached;
    return std::unexpected(std::move(lost));
  }
  if (lift_time_limit && stopped) {
    // An export or a compare's read that the server left without a row for
    // the user's time-out, while it answers (the statement waits on a lock):
    // its statement is stopped, and the server is not called silent.
    if (held) return std::unexpected(held_lock_error(timeout_secs));
    AppError timed_out = AppError::timeout(
        fmt::format("The server sent nothing within the statement timeout of {} s; the statement was stopped.",
                    timeout_secs));
    timed_out.action = std::string(kStoppedWaitAction);
    return std::unexpected(std::move(timed_out));
  }
  if (!read && !lift_time_limit && timeout_secs > 0) {
    // A page the user's time-out ended is stopped on the server too and told
    // in the time-out's words, as a statement is. Only a server that does
    // not take the kill either is told as one that did not answer.
    AppError& error = read.error();
    const bool server_stopped = error.code == "1969" || error.code == "3024";
    if (server_stopped || stopped) {
      if (held || (server_stopped && lock_seen->load())) return std::unexpected(held_lock_error(timeout_secs));
      AppError timed_out =
          AppError::timeout(fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs));
      timed_out.code = error.code;
      timed_out.action = "Narrow the query or raise the statement timeout in Settings.";
      return std::unexpected(std::move(timed_out));
    }
  }
  return read;
}

std::chrono::seconds MySqlSession::silence_limit() const {
  return std::chrono::seconds(std::max<std::uint32_t>(resolved_.config.connect_timeout_secs, 1)) + kPooledWaitGrace;
}

std::chrono::milliseconds MySqlSession::alive_ask_bound() const {
  // A live server on a loaded machine may take a while to take a new
  // connection; one that answers none within the connect time-out (at
  // most kAliveAskBound) is told as silent.
  return std::clamp<std::chrono::milliseconds>(std::chrono::seconds(resolved_.config.connect_timeout_secs), kKillBound,
                                               kAliveAskBound);
}

bool MySqlSession::stop_side_query(std::uint32_t id, bool* held,
                                   std::optional<ServerStatement>* shown) {
  const std::chrono::milliseconds bound = alive_ask_bound();
  // Written by the ask, which may outlive this call.
  struct Seen {
    std::atomic<bool> waited{false};
    std::atomic<bool> looked{false};
    std::atomic<ServerStatement> statement{ServerStatement::none};
  };
  auto seen = std::make_shared<Seen>();
  const bool look = held != nullptr && flavour_ != MySqlFlavour::singlestore;
  const bool answered = answered_held(
      catalog_pool_, std::make_shared<HeldAsk>(),
      [id, flavour = flavour_, seen, look,
       look_statement = shown != nullptr](Connection& connection) {
        if (look_statement) {
          const std::optional<ServerStatement> statement = statement_shown(connection, id);
          if (statement) seen->statement.store(*statement);
          seen->looked.store(statement.has_value());
        }
        // A statement no longer at work waits on no lock.
        if (look && !(seen->looked.load() && seen->statement.load() == ServerStatement::none)) {
          seen->waited.store(waits_on_lock(connection, id));
        }
        return kill_query_of(connection, id, flavour, nullptr).has_value();
      },
      bound);
  if (held != nullptr) *held = answered && seen->waited.load();
  if (shown != nullptr) {
    *shown = answered && seen->looked.load() ? std::optional(seen->statement.load()) : std::nullopt;
  }
  return answered;
}

namespace {

// The page `read` gives a sink of rows, cut to `limits`.
template <class Read>
Result<ResultPage> collect_page(const CellLimits& limits, Read&& read) {
  ResultPage page;
  bool have_columns = false;
  const RowSink collector = [&](std::span<const ColumnMeta> columns,
                                std::vector<CellRow>& batch) -> Result<void> {
    if (!have_columns) {
      page.columns.assign(columns.begin(), columns.end());
      have_columns = true;
    }
    std::move(batch.begin(), batch.end(), std::back_inserter(page.rows));
    return {};
  };
  const CellCut cut{static_cast<std::size_t>(limits.max_text_bytes),
                    static_cast<std::size_t>(limits.binary_head_bytes)};
  auto done = read(cut, collector);
  if (!done) return std::unexpected(std::move(done.error()));
  return page;
}

}  // namespace

Result<ResultPage> MySqlSession::query_page(std::string_view database, std::string_view sql, Params params,
                                            const CellLimits& limits) {
  // A program's read for a command the user waits on (a compare's look at
  // the catalogue) ends with what is left of that command's time-out.
  if (const std::optional<ReadTimeoutScope::Bound> within = ReadTimeoutScope::current()) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(within->until - std::chrono::steady_clock::now()).count();
    return query_page_within(database, sql, params, limits,
                             static_cast<std::uint32_t>(std::clamp<long long>(left, 1, kMaxTimeLimitSecs)));
  }
  // The program's own read keeps the catalog connection's bound.
  return collect_page(limits, [&](const CellCut& cut, const RowSink& sink) {
    return read_rows_into_sink(sql, params, cut, false, sink, kCatalogTimeLimitSecs, 0);
  });
}

Result<ResultPage> MySqlSession::query_page_within(std::string_view, std::string_view sql, Params params,
                                                   const CellLimits& limits, std::uint32_t timeout_secs) {
  // A page the user asked for is held to their time-out exactly, none for 0.
  std::optional<std::uint32_t> bound;
  if (timeout_secs > 0) bound = std::min(timeout_secs, kMaxTimeLimitSecs);
  return collect_page(limits, [&](const CellCut& cut, const RowSink& sink) {
    return read_rows_into_sink(sql, params, cut, false, sink, bound, timeout_secs);
  });
}

Result<void> MySqlSession::stream_rows(std::string_view database, std::string_view sql, Params params,
                                       const RowSink& sink) {
  return stream_rows_within(database, sql, params, sink, 0);
}

Result<void> MySqlSession::stream_rows_within(std::string_view, std::string_view sql, Params params,
                                              const RowSink& sink, std::uint32_t timeout_secs) {
  // No bound on the whole stream: a long export that keeps moving runs on.
  auto read = read_rows_into_sink(sql, params, CellCut{}, true, sink, std::nullopt, timeout_secs);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

Result<void> MySqlSession::stream_rows_each_within(std::string_view, std::string_view sql, Params params,
                                                   const RowSink& sink, std::uint32_t timeout_secs) {
  auto read = read_rows_into_sink(sql, params, CellCut{}, true, sink, std::nullopt, timeout_secs, true);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

}  // namespace cv::mysql
