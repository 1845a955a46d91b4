/*
 * Runs SQL for one connection along two paths. Statements share one server-side session, so
 * open_mutex_ puts them in line and a result that still has rows is closed and killed before the
 * next statement goes out. Exports, page reads and edits send no session id and can run beside
 * them. running_mutex_ guards what a cancel needs: the running statement's id and signal, and the
 * signals of the other path. Connecting probes the server first, and the answer fills the
 * ServerInfo whose database later calls fall back on.
 */
#include "engines/clickhouse/session.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/param_text.hpp"
#include "core/sql/explain.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "engines/clickhouse/errors.hpp"
#include "engines/clickhouse/values.hpp"

namespace cv::clickhouse {

namespace {

// open() reads these four columns by position, so their order matters. The readonly setting is
// turned into text to be compared as a string.
constexpr const char* kProbe =
    "SELECT version(), currentUser(), currentDatabase(), toString(getSetting('readonly'))";
// The row limit explain() asks for; execute() still holds it to kMaxPageRows.
constexpr std::uint32_t kExplainRows = 10000;
// Counts sends, not waits: nine sends have eight waits between them, from 50 ms doubling to 6400
// ms, 12750 ms in all.
constexpr int kSessionLockedSends = 9;
// Rows gathered by stream_query before each call of the sink; it bounds how many converted rows
// are held at once.
constexpr std::size_t kChunkRows = 1000;
// Past the statement time-out the server's own limit is given this long to
// answer before the client gives up the wait.
constexpr std::chrono::seconds kTimeoutGrace{3};
// A KILL QUERY that gets no byte for this long is given up.
constexpr std::chrono::seconds kKillWait{5};
// The whole of a cancel's kill request.
constexpr std::chrono::seconds kCancelKillBound{2};

// Uses the steady clock, so a change of the system time cannot make a duration negative.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// Makes the server session's id in open() as well as the id of each statement. Failing to get
// random bytes is returned as an error, as a query id is what a later kill goes by.
Result<std::string> new_query_id() {
  std::expected<std::string, int> id = random_uuid_text();
  if (!id) return std::unexpected(random_id_error("query id", id.error()));
  return *id;
}

std::vector<TextParam> param_values(Params params) {
  std::vector<TextParam> out;
  out.reserve(params.size());
  for (const ParamValue& value : params) out.push_back(param_value_text(value));
  return out;
}

// The converted values live only until this returns, so the bindings are built here in one step
// from the SQL and its parameters.
Result<std::vector<ParamBinding>> bind_params(std::string_view sql, Params params) {
  const std::vector<TextParam> values = param_values(params);
  return bind_named_parameters(sql, Flavor::clickhouse, values);
}

// Pairs values with columns by position and stops at the shorter of the two, so a row of another
// length than the header cannot read past either. text_limit is handed on for each cell.
CellRow row_cells(json::Value::Array& values, const std::vector<ColumnMeta>& columns,
                  std::uint64_t text_limit) {
  const std::size_t n = std::min(values.size(), columns.size());
  CellRow row;
  row.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    row.push_back(clickhouse_value_to_cell(values[i], columns[i].type_name, text_limit));
  }
  return row;
}

// What a refusal of the probe says the server lacks: a setting or the
// result format every request carries, or a function of the probe. None
// for any other failure.
std::optional<std::string> lacking_feature(const AppError& error) {
  // The code and the start of the message must both fit, and {} in the last field takes the name
  // found in the message.
  struct Refusal {
    std::string_view code, prefix, what;
  };
  static constexpr Refusal kRefusals[] = {
      {"115", "Unknown setting ", "the setting {}"},
      {"73", "Unknown format ", "the result format {}"},
      {"46", "Unknown function ", "the function {}"},
  };
  if (!error.code) return std::nullopt;
  for (const Refusal& refusal : kRefusals) {
    if (*error.code != refusal.code || !error.message.starts_with(refusal.prefix)) continue;
    std::string_view name = std::string_view(error.message).substr(refusal.prefix.size());
    // The name ends at the first space or punctuation mark listed, or at the end of the message.
    // "Unknown function getSetting: ..." gives "getSetting", and the result reads "the function
    // getSetting".
    name = name.substr(0, name.find_first_of(" :,.("));
    // A message that ends right after the prefix names nothing, so the caller reports the server's
    // own error instead.
    if (name.empty()) return std::nullopt;
    // The pattern comes from the table at run time, so fmt cannot check it while compiling and
    // needs fmt::runtime.
    return fmt::format(fmt::runtime(refusal.what), name);
  }
  return std::nullopt;
}

// The version of a server that refused the probe, asked in its own default
// format with nothing else sent; none when it does not answer plainly.
std::optional<std::string> bare_server_version(const ClickHouseClient& client) {
  RequestOptions options;
  options.bare = true;
  Result<std::unique_ptr<http::Stream>> answer = client.send("SELECT version()", options);
  if (!answer) return std::nullopt;
  std::string body;
  // Stops soon after 64 bytes: a longer answer is no version, and reading on would only take in a
  // page sent by something else. A read error also ends the loop, and the checks below judge what
  // has arrived.
  while (body.size() <= 64) {
    auto chunk = (*answer)->read();
    if (!chunk || !*chunk) break;
    body.append(**chunk);
  }
  const std::string_view version = sql_text::trim_spaces(body);
  // Space inside the trimmed text means a sentence or several lines rather than a version such as
  // 18.16.1.
  if (version.empty() || version.size() > 64 || version.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(version);
}

// The probe's refusal by a server too old for what the engine sends, named
// with the server's version and what it lacks.
AppError too_old_server(const ClickHouseClient& client, AppError refusal, const std::string& lacking) {
  // Asking for the version is a second request and may fail too; the message then speaks of the
  // server without a number.
  const std::optional<std::string> version = bare_server_version(client);
  const std::string server = version ? fmt::format("ClickHouse {}", *version) : "This ClickHouse server";
  // The feature's name and the version are text from the server, so the password is masked in the
  // finished message. The refusal's code is kept for the caller.
  AppError error = AppError::unsupported(
      mask_password(fmt::format("{} is too old for Corvalith: it does not know {}.", server, lacking),
                    client.password()));
  error.code = std::move(refusal.code);
  return std::move(error).with_action("Connect to a newer ClickHouse server.");
}

// Unlike present() of the monitor, this keeps an empty string as a value; only a NULL or a missing
// column gives none.
std::optional<std::string> value_at(const TextRow& row, std::size_t i) {
  if (i >= row.size()) return std::nullopt;
  return row[i];
}

}  // namespace

// ---- connect ----------------------------------------------------------------

Result<std::shared_ptr<ClickHouseSession>> ClickHouseSession::open(const ConnectRequest& request) {
  // Taken before the client is made, so the latency reported covers the whole opening: the probe
  // and, when a database is set, the USE.
  const auto start = std::chrono::steady_clock::now();
  Result<ClickHouseClient> client = ClickHouseClient::create(request);
  if (!client) return std::unexpected(std::move(client.error()));
  Result<std::string> session_id = new_query_id();
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  const std::string database(sql_text::trim_spaces(request.config.database));

  // Names the database on the request itself, so that currentDatabase() answers with the
  // configured one before any USE has run.
  RequestOptions probe;
  if (!database.empty()) probe.database = database;
  probe.session_id = *session_id;
  probe.max_execution_time = 30;
  Result<std::vector<TextRow>> rows = client->query_text_rows(kProbe, probe);
  if (!rows) {
    // lacking_feature returns its own string, so the error can be moved into too_old_server
    // afterwards.
    if (std::optional<std::string> lacking = lacking_feature(rows.error())) {
      return std::unexpected(too_old_server(*client, std::move(rows.error()), *lacking));
    }
    return std::unexpected(std::move(rows.error()));
  }
  if (rows->empty()) return std::unexpected(AppError::internal("the server returned no version"));
  // The database named on the probe holds for that request alone. execute() sends only the session
  // id, so USE is what makes the choice last for its statements.
  if (!database.empty()) {
    RequestOptions use;
    use.session_id = *session_id;
    Result<std::vector<TextRow>> used = client->query_text_rows(
        fmt::format("USE {}", quote_identifier_backtick_escaped(database)), use);
    if (!used) return std::unexpected(std::move(used.error()));
  }
  const TextRow& row = rows->front();
  ServerInfo server;
  server.engine = request.config.engine;
  server.version = fmt::format("ClickHouse {}", value_at(row, 0).value_or(""));
  server.user = value_at(row, 1).value_or("");
  server.database = value_at(row, 2).value_or("");
  const std::optional<std::string> readonly = value_at(row, 3);
  // Read-only when the connection asks for it or the server's setting is anything but "0": both
  // "1" and "2" count, and so does a missing value.
  server.read_only = request.config.read_only || !readonly || *readonly != "0";
  // TLS details are filled in for any mode but disable. Only the two verifying modes mark the
  // connection as verified; another mode still encrypts without that claim.
  if (request.config.ssl_mode != SslMode::disable) {
    TlsInfo tls;
    tls.verified = request.config.ssl_mode == SslMode::verify_ca ||
                   request.config.ssl_mode == SslMode::verify_full;
    tls.mode = request.config.ssl_mode;
    server.tls = tls;
  }
  server.latency_ms = elapsed_ms_since(start);
  return std::shared_ptr<ClickHouseSession>(
      new ClickHouseSession(std::move(*client), std::move(server), std::move(*session_id)));
}

const SqlDialect& ClickHouseSession::dialect() const { return clickhouse_dialect(); }

// Sets the id and its signal under one lock, so cancel() cannot pair one statement's id with the
// signal of another. An empty id clears both at the end of a statement.
void ClickHouseSession::set_running_query_id(std::optional<std::string> id,
                                             std::shared_ptr<http::Cancel> cancel) {
  std::lock_guard lock(running_mutex_);
  running_query_id_ = std::move(id);
  running_cancel_ = std::move(cancel);
}

bool ClickHouseSession::statement_running() const {
  std::lock_guard lock(running_mutex_);
  return running_query_id_.has_value();
}

// Sends no session id, so the kill is not held up by the very statement that keeps the session
// locked. SYNC answers once the query has stopped; ASYNC answers without waiting for that.
Result<std::vector<TextRow>> ClickHouseSession::kill_query(const std::string& query_id,
                                                           bool sync) const {
  RequestOptions options;
  options.params.push_back({"id", query_id});
  options.max_execution_time = 30;
  options.wait_limit = kKillWait;
  return client_.query_text_rows(
      sync ? "KILL QUERY WHERE query_id = {id:String} SYNC"
           : "KILL QUERY WHERE query_id = {id:String} ASYNC",
      options);
}

// ---- statements -------------------------------------------------------------

Result<std::unique_ptr<http::Stream>> ClickHouseSession::send_with_session_retry(
    std::string_view sql, const RequestOptions& options, http::Cancel* cancel) {
  // Only error 373 is tried again. Any other error, a success or the ninth send is returned as it
  // is, so the caller sees the lock error if the session stays busy.
  std::chrono::milliseconds wait(50);
  for (int send = 1;; ++send) {
    Result<std::unique_ptr<http::Stream>> reply = client_.send(sql, options, cancel);
    // The server session is still busy with an earlier request.
    if (reply || send == kSessionLockedSends || reply.error().code != "373") return reply;
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
}

void ClickHouseSession::close_open_result() {
  // The caller must hold open_mutex_. The member is emptied first, and the id is copied because it
  // goes away with the result. The kill waits with SYNC so that the server session is free for the
  // next request; its failure is ignored.
  if (std::optional<OpenResult> old = std::exchange(open_, std::nullopt)) {
    const std::string old_id = old->query_id;
    old.reset();  // closes its response first
    (void)kill_query(old_id, true);
  }
}

Result<void> ClickHouseSession::use_database(std::string_view database) {
  std::lock_guard lock(open_mutex_);
  // The server session is locked while a result streams from it.
  close_open_result();
  // USE goes out under the session id, so the new database holds for the later statements of this
  // session.
  RequestOptions use;
  use.session_id = session_id_;
  Result<std::vector<TextRow>> used =
      client_.query_text_rows(fmt::format("USE {}", quote_identifier_backtick_escaped(database)), use);
  if (!used) return std::unexpected(std::move(used.error()));
  return {};
}

// Reads one row past the page to learn whether more follow, and keeps it for the next page. With
// 250 rows and a limit of 100, the first call reads 101 rows and returns 100; the second starts
// with the kept row; the third returns 50 and reports no more.
Result<RowsPage> read_page(OpenResult& open, std::uint32_t limit) {
  RowsPage page;
  // The reservation is capped, so a large limit does not claim memory for rows that may not come.
  page.rows.reserve(std::min<std::uint32_t>(limit, 1024));
  // The kept row counts towards this page. Callers pass a limit of at least 1, so it always fits.
  if (open.looked_ahead) {
    page.rows.push_back(row_cells(*open.looked_ahead, open.columns, kEditorTextLimit));
    open.looked_ahead.reset();
  }
  while (page.rows.size() < limit) {
    Result<std::optional<json::Value::Array>> row = open.stream.next_row();
    if (!row) return std::unexpected(std::move(row.error()));
    // The result ended inside the page, so it is returned without has_more being set.
    if (!*row) return page;
    page.rows.push_back(row_cells(**row, open.columns, kEditorTextLimit));
  }
  Result<std::optional<json::Value::Array>> next = open.stream.next_row();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) {
    open.looked_ahead = std::move(**next);
    page.has_more = true;
  }
  return page;
}

Result<StatementResult> ClickHouseSession::execute(std::string_view sql, Params params,
                                                   std::uint32_t row_limit,
                                                   std::uint32_t timeout_secs) {
  // A row limit of 0 becomes 1. A time-out of 0 is left alone by the min below and means no
  // time-out.
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxPageRows);
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  // Remembered for stream_query, which has no time-out argument and uses the latest one as its
  // limit on silence.
  statement_timeout_secs_.store(timeout_secs);
  std::lock_guard lock(open_mutex_);
  close_open_result();
  Result<std::vector<ParamBinding>> bound = bind_params(sql, params);
  if (!bound) return std::unexpected(std::move(bound.error()));
  Result<std::string> query_id = new_query_id();
  if (!query_id) return std::unexpected(std::move(query_id.error()));
  // Shared because several hold it: the running-statement record, a cancel under way and the open
  // result, whose later page reads outlive this call.
  auto signal = std::make_shared<http::Cancel>();
  // Published before the request is sent, so a cancel can already reach a statement still waiting
  // for its first reply.
  set_running_query_id(*query_id, signal);
  // Wrapped in a lambda so that each early return inside still passes the line that clears the
  // running id.
  Result<StatementResult> outcome = [&]() -> Result<StatementResult> {
    RequestOptions options;
    options.params = std::move(*bound);
    options.session_id = session_id_;
    options.query_id = *query_id;
    options.max_execution_time = timeout_secs;
    // The time-out is kept by the client too: a server that stops
    // answering must not hold the statement, nor a page read of it.
    // Without a time-out the statement may run as long as it takes.
    options.wait_limit = timeout_secs > 0 ? std::chrono::milliseconds(std::chrono::seconds(timeout_secs) + kTimeoutGrace)
                                          : std::chrono::milliseconds(0);
    options.readonly = read_only_;
    Result<std::unique_ptr<http::Stream>> reply = send_with_session_retry(sql, options, signal.get());
    if (!reply) return std::unexpected(std::move(reply.error()));
    Result<ResultStream> stream = ResultStream::open(std::move(*reply), client_.password());
    if (!stream) return std::unexpected(std::move(stream.error()));
    StatementResult result;
    result.command_tag = leading_keyword(sql, Flavor::clickhouse);
    // No columns means a statement without a result set. It is read to the end all the same,
    // because an error can arrive late and the written-row count is taken after the last read.
    if (stream->names().empty()) {
      while (true) {
        Result<std::optional<json::Value::Array>> row = stream->next_row();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
      }
      // Affected rows are given for an INSERT only; other statements without columns leave the
      // field unset.
      const std::optional<StatementInfo> first = first_statement(sql, Flavor::clickhouse);
      if (first && first->kind == StatementKind::insert) result.affected_rows = stream->written_rows();
      return result;
    }
    // The stream moves into the open result first, and the columns are then made from its new
    // place, since the old one has been moved from.
    OpenResult open{signal, std::move(*stream), {}, *query_id, std::nullopt};
    open.columns = column_metas(open.stream.names(), open.stream.types());
    Result<RowsPage> page = read_page(open, row_limit);
    if (!page) return std::unexpected(std::move(page.error()));
    result.has_more = page->has_more;
    result.page = ResultPage{open.columns, std::move(page->rows)};
    // Kept only when a further row was seen. A complete result ends here, so open_ stands for one
    // that still has rows to give.
    if (result.has_more) open_.emplace(std::move(open));
    return result;
  }();
  set_running_query_id(std::nullopt);
  return outcome;
}

Result<RowsPage> ClickHouseSession::fetch_more(std::uint32_t limit) {
  const auto start = std::chrono::steady_clock::now();
  // The clock started before this lock, so the duration reported includes the wait for another
  // call to finish.
  std::lock_guard lock(open_mutex_);
  if (!open_) {
    return std::unexpected(
        AppError::invalid_input("No more rows: the result was closed by a newer query."));
  }
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPageRows);
  Result<RowsPage> page = read_page(*open_, limit);
  // A failed read or the last page drops the result, and a further fetch then gets the error
  // above. No kill is sent here, unlike in release_result.
  if (!page || !page->has_more) open_.reset();
  if (page) page->duration_ms = elapsed_ms_since(start);
  return page;
}

// Returns false when nothing is open. Otherwise the response is closed before the kill, with the
// id copied out first.
bool ClickHouseSession::release_result() {
  std::lock_guard lock(open_mutex_);
  if (!open_) return false;
  const std::string id = open_->query_id;
  open_.reset();
  (void)kill_query(id, true);
  return true;
}

Result<void> ClickHouseSession::cancel() {
  std::optional<std::string> id;
  std::shared_ptr<http::Cancel> signal;
  {
    // The export signals are locals of calls still running. Those calls take themselves off the
    // list under this same lock, so a pointer found here is still valid when raised.
    std::lock_guard lock(running_mutex_);
    id = running_query_id_;
    signal = running_cancel_;
    for (http::Cancel* running : exports_) running->raise();
  }
  // With no statement running there is nothing to kill on the server, but the exports and edits
  // above have been signalled already.
  if (!id) return {};
  // The wait ends at once, whether or not the server hears the kill.
  if (signal) signal->raise();
  // The cancel answers at once; the kill goes on within its own bound, so
  // a server that does not answer holds neither.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(stoppers_mutex_);
  // Destroying a jthread joins it, so only those that have set their flag are dropped; erasing one
  // still at work would make this cancel wait for its kill.
  std::erase_if(stoppers_, [](const Stopper& s) { return s.done->load(); });
  stoppers_.push_back({done, std::jthread([this, id = *id, done] {
                         // The bound covers the kill made on this thread, which lies below the
                         // five seconds of silence that kill_query would allow by itself.
                         const http::CallBound bound(kCancelKillBound);
                         (void)kill_query(id, false);
                         done->store(true);
                       })});
  return {};
}

Result<void> ClickHouseSession::close() {
  (void)cancel();
  return {};
}

Result<ExplainResult> ClickHouseSession::explain(std::string_view sql, Params params, bool analyze,
                                                 std::uint32_t timeout_secs) {
  // Refused before anything is sent, so a result that is still open stays usable.
  if (analyze) {
    return std::unexpected(AppError::unsupported(
        "ClickHouse has no EXPLAIN ANALYZE. Use Explain, or check system.query_log after running "
        "the query."));
  }
  // The statement becomes the tail of an EXPLAIN, so surrounding space and closing semicolons are
  // taken off: "SELECT 1;;" is sent as EXPLAIN ... SELECT 1.
  std::string_view statement = sql_text::trim_spaces(sql);
  while (statement.ends_with(';')) statement.remove_suffix(1);
  // Goes through execute(), so it sees the session's database and settings, obeys the time-out and
  // can be cancelled, but it also closes an open result.
  Result<StatementResult> result =
      execute(fmt::format("EXPLAIN json = 1, indexes = 1, description = 1 {}", statement), params,
              kExplainRows, timeout_secs);
  if (!result) return std::unexpected(std::move(result.error()));
  std::string raw;
  if (result->page) {
    // The plan is joined from the first cell of each row with line breaks between them; rows
    // without text add neither text nor break.
    bool first = true;
    for (const CellRow& row : result->page->rows) {
      if (row.empty()) continue;
      std::optional<std::string> text = cell_display_text(row.front());
      if (!text) continue;
      if (!first) raw.push_back('\n');
      raw += *text;
      first = false;
    }
  }
  // ClickHouse's JSON plan nests its nodes under Plan and Plans as PostgreSQL's does, so the same
  // parser reads it.
  Result<QueryPlan> plan = parse_plan_output(ExplainStyle::postgres, raw, false);
  if (!plan) return std::unexpected(std::move(plan.error()));
  ExplainResult out;
  // A plan without a root still returns the raw text.
  if (plan->root) out.plan = std::move(*plan->root);
  out.raw = std::move(plan->raw);
  out.analyzed = false;
  return out;
}

// ---- reads outside the session -----------------------------------------------

Result<std::uint64_t> ClickHouseSession::stream_query(std::uint64_t text_limit, std::string_view sql,
                                                      Params params, std::string_view database,
                                                      const RowSink& sink, http::Cancel* cancel) {
  // Runs without the server session, so it neither closes the open result nor waits for it. The
  // price is that the session's database does not apply, and it has to be named on the request.
  Result<std::vector<ParamBinding>> bound = bind_params(sql, params);
  if (!bound) return std::unexpected(std::move(bound.error()));
  RequestOptions options;
  options.params = std::move(*bound);
  options.database = database.empty() ? server_.database : std::string(database);
  options.readonly = true;
  // A long read that keeps receiving goes on; a silent server ends it as
  // it would end a statement.
  if (const std::uint32_t silence = statement_timeout_secs_.load(); silence > 0) {
    // This limits the silence between bytes rather than the whole run: with 30 seconds, an export
    // of an hour goes on as long as data keeps coming.
    options.wait_limit = std::chrono::seconds(silence);
  }
  Result<std::unique_ptr<http::Stream>> reply = client_.send(sql, options, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  Result<ResultStream> stream = ResultStream::open(std::move(*reply), client_.password());
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::vector<ColumnMeta> columns = column_metas(stream->names(), stream->types());
  std::vector<CellRow> chunk;
  chunk.reserve(kChunkRows);
  std::uint64_t total = 0;
  while (true) {
    Result<std::optional<json::Value::Array>> row = stream->next_row();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    chunk.push_back(row_cells(**row, columns, text_limit));
    ++total;
    // A full chunk goes to the sink at once. The sink may move the rows out, so the chunk is
    // cleared before it is filled again; an error from the sink ends the read.
    if (chunk.size() == kChunkRows) {
      CV_TRY(sink(columns, chunk));
      chunk.clear();
    }
  }
  // Called even with an empty chunk, so a result without rows still delivers its columns. 2500
  // rows reach the sink as 1000, 1000 and 500; 2000 rows as 1000, 1000 and 0.
  CV_TRY(sink(columns, chunk));
  return total;
}

Result<ResultPage> ClickHouseSession::query_page(std::string_view database, std::string_view sql,
                                                 Params params, const CellLimits& limits) {
  ResultPage page;
  RowSink collector = [&](std::span<const ColumnMeta> columns,
                          std::vector<CellRow>& rows) -> Result<void> {
    // The sink gets the columns with each chunk, and the first call stores them. All rows are
    // gathered in memory, so any limit on their number has to be in the SQL.
    if (page.columns.empty()) page.columns.assign(columns.begin(), columns.end());
    for (CellRow& row : rows) page.rows.push_back(std::move(row));
    return {};
  };
  Result<std::uint64_t> read = stream_cancellable(limits.max_text_bytes, sql, params, database, collector);
  if (!read) return std::unexpected(std::move(read.error()));
  return page;
}

Result<std::uint64_t> ClickHouseSession::stream_cancellable(std::uint64_t text_limit, std::string_view sql,
                                                            Params params, std::string_view database,
                                                            const RowSink& sink) {
  // Lives on this stack and is listed by address, so it must be taken off the list before
  // returning, whatever the read gave.
  http::Cancel signal;
  {
    std::lock_guard lock(running_mutex_);
    exports_.push_back(&signal);
  }
  Result<std::uint64_t> read = stream_query(text_limit, sql, params, database, sink, &signal);
  {
    std::lock_guard lock(running_mutex_);
    std::erase(exports_, &signal);
  }
  return read;
}

Result<void> ClickHouseSession::stream_rows(std::string_view database, std::string_view sql,
                                            Params params, const RowSink& sink) {
  // The largest limit leaves text values uncut for an export, where query_page passes the limit of
  // its caller. The row count is not needed here.
  Result<std::uint64_t> read = stream_cancellable(UINT64_MAX, sql, params, database, sink);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

// ---- edits --------------------------------------------------------------------

Result<void> ClickHouseSession::apply_changes(std::string_view database,
                                              const PlannedSource& statements) {
  // Checked before the source is asked for its first statement, so nothing is planned or sent on a
  // read-only connection.
  if (read_only_) {
    return std::unexpected(AppError::permission("This connection is read-only.")
                               .with_action("Edit the connection and turn off Read-only to change data."));
  }
  const std::string target = database.empty() ? server_.database : std::string(database);
  // Counts statements read to their end without an error; the messages below use it to say what
  // stays applied.
  std::uint64_t ran = 0;
  // A cancel ends the wait of the statement on its way, as an export's.
  http::Cancel signal;
  {
    std::lock_guard lock(running_mutex_);
    exports_.push_back(&signal);
  }
  // Takes the signal off the list on each way out of this function. It is declared after the
  // signal and so destroyed before it, which keeps cancel() from finding a dead pointer.
  struct Unlisted {
    ClickHouseSession& session;
    http::Cancel& signal;
    ~Unlisted() {
      std::lock_guard lock(session.running_mutex_);
      std::erase(session.exports_, &signal);
    }
  } unlisted{*this, signal};
  // Earlier statements stay applied: ClickHouse has no transactions.
  const auto applied_before = [&](AppError error) -> std::unexpected<AppError> {
    // With nothing applied yet the error passes unchanged; after two finished statements it gains
    // a detail that begins with "2 statement(s)".
    if (ran == 0) return std::unexpected(std::move(error));
    return std::unexpected(std::move(error).with_detail(fmt::format(
        "{} statement(s) before this one stay applied: ClickHouse has no transactions.", ran)));
  };
  // A cancel ends the wait, not the statement: one the server took runs on
  // there, and may be applied whole or in part.
  const auto failed = [&](AppError error) -> std::unexpected<AppError> {
    // Both tests are needed: the error must be a cancellation, and it must come from this call's
    // own signal. Other errors keep their message.
    if (error.kind == ErrorKind::cancelled && signal.raised()) {
      error.message =
          "The changes were cancelled here, but their statement had been sent: the server may have "
          "applied it, in "
          "whole or in part, since ClickHouse has no transactions.";
    }
    return applied_before(std::move(error));
  };
  while (std::optional<PlannedItem> item = statements()) {
    // The source yields statements one by one, and an empty item ends the loop. An item can also
    // hold a planning error, which arrives after earlier statements have run.
    if (!*item) return applied_before(std::move(item->error()));
    // Looked at before each send, so a cancel between two statements stops cleanly and the message
    // can say that the next one was not sent.
    if (signal.raised()) {
      return applied_before(AppError::cancelled(
          ran == 0 ? "The changes were cancelled; nothing was saved."
                   : "The changes were cancelled before their next statement."));
    }
    const PlannedStatement& statement = **item;
    Result<std::vector<ParamBinding>> bound = bind_params(statement.sql, statement.params);
    if (!bound) return applied_before(std::move(bound.error()));
    // No session id is set, so edits do not disturb an open result; the target database is named
    // on each request instead.
    RequestOptions options;
    options.params = std::move(*bound);
    options.database = target;
    Result<std::unique_ptr<http::Stream>> reply = client_.send(statement.sql, options, &signal);
    if (!reply) return failed(std::move(reply.error()));
    Result<ResultStream> stream = ResultStream::open(std::move(*reply), client_.password());
    if (!stream) return failed(std::move(stream.error()));
    // Read to the end because the server can report an error after its reply has begun, and the
    // written-row count below is read once the stream is done.
    while (true) {
      Result<std::optional<json::Value::Array>> row = stream->next_row();
      if (!row) return failed(std::move(row.error()));
      if (!*row) break;
    }
    // Raised before the count is checked, so the mismatch message includes this statement among
    // those applied.
    ++ran;
    const std::uint64_t written = stream->written_rows().value_or(0);
    // A missing count is taken as 0. If one row was expected and 0 were written, the loop stops
    // here with a constraint error, and the statements after this one are not sent.
    if (statement.expected_rows && written != *statement.expected_rows) {
      return std::unexpected(AppError::constraint(fmt::format(
          "Expected to change {} row(s) but {} matched. {} statement(s) including this one stay "
          "applied: ClickHouse has no transactions.",
          *statement.expected_rows, written, ran)));
    }
  }
  return {};
}

}  // namespace cv::clickhouse
