/*
 * Runs a database session against Snowflake: it opens the login, executes editor statements, pages
 * and exports results, saves edit batches and reads the catalog. Statement text goes through a
 * SnowflakeClient, whose answer is either a count of changed rows or a ResultCursor that downloads
 * further chunks on demand. Editor statements and exports share one login, while edit batches use
 * a second one so that their transaction stays apart from the editor's. open_mutex_ serialises
 * statements and guards the kept cursor, edit_mutex_ serialises batches, and running_mutex_ guards
 * what cancel() needs to reach work in progress. Catalog methods build on run_catalog_query(),
 * which turns a whole result into rows of text read by position or by lower-case column name.
 */
#include "engines/snowflake/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/catalog_rows.hpp"
#include "core/cell.hpp"
#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/param_text.hpp"
#include "core/redact.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tx_effect.hpp"
#include "core/text.hpp"
#include "engines/snowflake/plan.hpp"

namespace cv::snowflake {

namespace {

// open() reads this row by position: version at 0, user at 1, database at 2. Keep the order when
// adding a column.
constexpr std::string_view kIdentity = "SELECT CURRENT_VERSION(), CURRENT_USER(), CURRENT_DATABASE()";
// Row limit explain() hands to execute(). Only this first page is read, so the plan text must fit
// in it.
constexpr std::uint32_t kExplainRows = 100;
// Used as the LIMIT on columns, not tables, in schema_model(). Reaching it marks the model as
// truncated.
constexpr std::size_t kSchemaModelRows = 40000;
constexpr std::size_t kSchemaModelTables = 2000;

// The steady clock keeps a change of the system time from producing a negative or huge duration.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::unexpected<AppError> read_only_refusal() {
  return std::unexpected(AppError::permission("This connection is read-only.")
                             .with_action("Edit the connection and turn off Read-only to change data."));
}

// Order is kept because the texts are matched to the `?` marks by position.
TextParams text_params(Params params) {
  TextParams out;
  out.reserve(params.size());
  for (const ParamValue& value : params) out.push_back(param_value_text(value));
  return out;
}

// Quoting is unconditional here: Snowflake folds an unquoted name to upper case, so a database
// created as "sales" would otherwise be looked up as SALES.
std::string quoted_database(std::string_view database) { return quote_identifier_double(database); }

std::string information_schema(std::string_view database) {
  return fmt::format("{}.INFORMATION_SCHEMA", quoted_database(database));
}

// Removes apostrophes at both ends only. For `'8.1'` the first other character is at 1 and the
// last at 3, so substr(1, 3) gives `8.1`. Empty text, or text made only of apostrophes, gives an
// empty string.
std::string strip_apostrophes(std::string text) {
  const std::size_t first = text.find_first_not_of('\'');
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of('\'');
  return text.substr(first, last - first + 1);
}

// The match is exact, so callers pass lower-case names to suit the names run_catalog_query()
// produces.
std::optional<std::size_t> column_index(const std::vector<std::string>& names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

// A column that the result does not have reads as empty text, so a SHOW command that lacks an
// optional column such as a comment does not fail the caller.
std::string cell_at(const CatalogRow& row, std::optional<std::size_t> index) {
  return index ? row_text_or_empty(row, *index) : std::string();
}

// One folder under a schema. The label is both what the tree shows and the key by which
// list_children() finds the entry again. The view and column names are pasted into SQL because
// identifiers cannot be sent as `?` values, so they must stay constants.
struct Group {
  std::string_view label;
  std::string_view view;
  std::string_view name_column;
  std::string_view schema_column;
  ObjectKind kind;
};

// The folders appear in the tree in this order, after the tables and views.
constexpr Group kGroups[] = {
    {"sequences", "SEQUENCES", "SEQUENCE_NAME", "SEQUENCE_SCHEMA", ObjectKind::sequence},
    {"functions", "FUNCTIONS", "FUNCTION_NAME", "FUNCTION_SCHEMA", ObjectKind::function},
    {"procedures", "PROCEDURES", "PROCEDURE_NAME", "PROCEDURE_SCHEMA", ObjectKind::procedure},
};

// The rows of a SHOW ... KEYS result, one group per table and constraint, in
// the order each first appears.
std::vector<KeyRowGroup> key_groups(const CatalogResult& shown) {
  // Finds the first column that bears either name, in the order of the result. Foreign key results
  // prefix their columns with fk_, primary and unique key results do not, and this lets one
  // function group them all.
  const auto first_of = [&](std::string_view a, std::string_view b) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < shown.names.size(); ++i) {
      if (shown.names[i] == a || shown.names[i] == b) return i;
    }
    return std::nullopt;
  };
  const auto table = first_of("fk_table_name", "table_name");
  const auto constraint = first_of("fk_name", "constraint_name");
  std::vector<KeyRowGroup> groups;
  std::vector<std::string> keys;
  for (const CatalogRow& row : shown.rows) {
    // The separator keeps different pairs apart: without it, table `ab` with constraint `c` and
    // table `a` with constraint `bc` would both give `abc`.
    const std::string key = cell_at(row, table) + '\x1f' + cell_at(row, constraint);
    const auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) {
      keys.push_back(key);
      // keys and groups grow together, so a position found in keys is also the position of its
      // group. Each group carries its own copy of the column names so that it can be read without
      // the original result.
      groups.push_back({shown.names, {row}});
    } else {
      // Rows stay in the order the server sent them, and that order becomes the column order of a
      // composite key.
      groups[static_cast<std::size_t>(at - keys.begin())].rows.push_back(row);
    }
  }
  return groups;
}

std::string group_cell(const KeyRowGroup& group, const CatalogRow& row, std::string_view column) {
  return cell_at(row, column_index(group.column_names, column));
}

std::string quoted_column_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& name : names) quoted.push_back(snowflake_dialect().quote_if_needed(name));
  return fmt::format("{}", fmt::join(quoted, ", "));
}

// Decides whether a failed call leads to a new sign-in. execute() and apply_changes() both rely on
// it to tell a lost login from a statement that failed by itself.
bool session_expired(const AppError& error) { return error.code == "390112" || error.code == "390114"; }

// A cancelled edit batch's login is rolled back and ended within this.
constexpr std::chrono::milliseconds kCancelEditEndBound{2000};

AppError cancelled_error() { return AppError::make(ErrorKind::cancelled, "The statement was cancelled."); }

AppError timeout_error(std::uint32_t secs) {
  return AppError::make(ErrorKind::timeout,
                        fmt::format("The statement ran longer than {} s and was stopped.", secs))
      .with_action("Narrow the query or raise the statement timeout in Settings.");
}

}  // namespace

// ---- catalog queries and cursors ------------------------------------------------

Result<ResultCursor> open_cursor(const std::shared_ptr<SnowflakeClient>& client, QueryData data,
                                 std::uint64_t text_limit, std::size_t binary_head,
                                 std::shared_ptr<StopSignal> stop) {
  // The headers must be taken while data is still whole, since it is moved into the cursor below.
  std::vector<http::Header> headers = chunk_request_headers(data);
  // The cursor may be kept in the session between pages. A weak pointer lets it do so without
  // keeping the client alive, and a fetch after the client is gone returns an error.
  std::weak_ptr<SnowflakeClient> weak = client;
  ChunkFetcher fetch = [weak, headers = std::move(headers), stop = std::move(stop)](const std::vector<Chunk>& chunks)
      -> Result<std::vector<std::string>> {
    // Holding the locked pointer for the length of the download keeps the client from being
    // destroyed in the middle of it.
    std::shared_ptr<SnowflakeClient> c = weak.lock();
    if (!c) return std::unexpected(AppError::invalid_input("The session is closed."));
    return c->download_chunks(chunks, headers, stop.get());
  };
  return ResultCursor::open(std::move(data), std::move(fetch), text_limit, binary_head);
}

// Runs one query and reads its whole result into memory as text. There is no row cap, so queries
// that can grow large need their own LIMIT. It passes no stop signal, so cancel() does not end it.
Result<CatalogResult> run_catalog_query(SnowflakeClient& client, std::string_view sql,
                                        const std::vector<std::string>& binds) {
  TextParams params(binds.begin(), binds.end());
  Result<std::string> id = new_request_id();
  if (!id) return std::unexpected(std::move(id.error()));
  Result<QueryData> data = client.run_query(sql, params, *id);
  if (!data) return std::unexpected(std::move(data.error()));
  CatalogResult out;
  for (const RowType& column : data->rowtype) {
    std::string name = column.name;
    for (char& c : name) {
      // SELECT reports unquoted column names in upper case while SHOW uses lower case. Lowering
      // the ASCII letters lets column_index() look up both in the same way.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.names.push_back(std::move(name));
  }
  std::vector<http::Header> headers = chunk_request_headers(*data);
  // Capturing the client by reference is enough here because the cursor and its fetcher end with
  // this call.
  ChunkFetcher fetch = [&client, headers](const std::vector<Chunk>& chunks) {
    return client.download_chunks(chunks, headers);
  };
  // The two maximum values leave texts and binary values uncut: a shortened name or definition
  // would be wrong, not just incomplete.
  Result<ResultCursor> cursor = ResultCursor::open(std::move(*data), fetch, UINT64_MAX, SIZE_MAX);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  bool more = false;
  Result<std::vector<CellRow>> rows = cursor->next_rows(UINT64_MAX, more);
  if (!rows) return std::unexpected(std::move(rows.error()));
  out.rows.reserve(rows->size());
  for (const CellRow& row : *rows) {
    CatalogRow texts;
    texts.reserve(row.size());
    for (const Cell& cell : row) texts.push_back(cell_display_text(cell));
    out.rows.push_back(std::move(texts));
  }
  return out;
}

// ---- open and close -------------------------------------------------------------

Result<std::shared_ptr<SnowflakeSession>> SnowflakeSession::open(const ConnectRequest& request,
                                                                 std::string extra_roots_pem) {
  // Started before the client is created, so the reported latency covers setup, login and the
  // identity query together.
  const auto start = std::chrono::steady_clock::now();
  Result<std::shared_ptr<SnowflakeClient>> client = SnowflakeClient::create(request, extra_roots_pem);
  if (!client) return std::unexpected(std::move(client.error()));
  Result<json::Value> login = (*client)->login();
  if (!login) return std::unexpected(std::move(login.error()));
  Result<CatalogResult> identity = run_catalog_query(**client, kIdentity, {});
  if (!identity) return std::unexpected(std::move(identity.error()));
  // An identity result without rows is not an error; the fields read from it are left blank.
  const CatalogRow row = identity->rows.empty() ? CatalogRow{} : identity->rows.front();
  ServerInfo server;
  server.engine = request.config.engine;
  server.version = fmt::format("Snowflake {}", strip_apostrophes(row_text_or_empty(row, 0)));
  server.user = row_text_or_empty(row, 1);
  // CURRENT_DATABASE() is null when the login has no database selected. The name in the login
  // answer is then used if it is there, and otherwise the database stays empty, which
  // search_objects() checks for.
  if (row.size() >= 3 && row[2]) {
    server.database = *row[2];
  } else if (const json::Value* info = login->find("sessionInfo"); info && info->is_object()) {
    const json::Value* db = info->find("databaseName");
    if (db && db->is_string()) server.database = db->as_string();
  }
  if (request.config.ssl_mode != SslMode::disable) {
    TlsInfo tls;
    // This follows from the configured mode: verify_ca and verify_full set it, while the other
    // modes that use TLS leave it false.
    tls.verified = request.config.ssl_mode == SslMode::verify_ca || request.config.ssl_mode == SslMode::verify_full;
    tls.mode = request.config.ssl_mode;
    server.tls = tls;
  }
  server.read_only = request.config.read_only;
  server.latency_ms = elapsed_ms_since(start);
  // The request and the extra roots go along with the client because edit_client() needs them
  // later to create a second one.
  return std::shared_ptr<SnowflakeSession>(
      new SnowflakeSession(std::move(*client), std::move(server), request, std::move(extra_roots_pem)));
}

const SqlDialect& SnowflakeSession::dialect() const { return snowflake_dialect(); }

// Cancelling comes first so that running work stops waiting. Taking edit_mutex_ then waits for a
// batch that is still winding down, and the edit login is ended only after the batch has let go of
// it.
Result<void> SnowflakeSession::close() {
  (void)cancel();
  client_->delete_session();
  std::lock_guard lock(edit_mutex_);
  // Empty if nothing was ever edited, or if a cancelled batch has already handed its login to
  // end_cancelled_edit().
  if (edit_client_) {
    edit_client_->delete_session();
    edit_client_.reset();
  }
  return {};
}

// Tells what execute() has tracked from the statements it ran. Edit batches have their own login
// and do not change it.
bool SnowflakeSession::in_transaction() const {
  std::lock_guard lock(running_mutex_);
  return in_transaction_;
}

// ---- statements -------------------------------------------------------------------

Result<StatementResult> SnowflakeSession::execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                                  std::uint32_t timeout_secs) {
  // Every statement in the text is checked before anything is sent, so a write placed after a
  // harmless SELECT refuses the whole text.
  if (server_.read_only) {
    for (const StatementInfo& info : analyze_statements(sql, Flavor::snowflake)) {
      if (info.writes) return read_only_refusal();
    }
  }
  // A limit of 0 becomes 1, and one above kMaxPageRows is lowered to it.
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxPageRows);
  // Zero passes through unchanged and means no deadline.
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  // Remembered for stream_rows(), which uses it as the longest silence it accepts during an
  // export.
  statement_timeout_secs_.store(timeout_secs);
  // Taken before the lock, so time spent waiting for an earlier statement counts against the
  // timeout.
  const auto start = std::chrono::steady_clock::now();
  // Held until the first page has been read, so statements run one at a time and fetch_more()
  // waits for them. cancel() does not take this lock and can therefore still reach the running
  // statement.
  std::lock_guard lock(open_mutex_);
  // The previous result is given up even if the new statement fails later, so fetch_more() can
  // never continue an older query.
  open_.reset();
  Result<std::string> id = new_request_id();
  if (!id) return std::unexpected(std::move(id.error()));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_secs > 0) deadline = start + std::chrono::seconds(timeout_secs);
  auto stop = std::make_shared<StopSignal>(deadline);
  bool in_tx = false;
  {
    // Published before the statement is sent, so a cancel at any moment finds both the signal to
    // raise and the request id to abort. The SQL is copied because cancel() uses it after
    // releasing the lock.
    std::lock_guard running(running_mutex_);
    running_ = std::pair{*id, std::string(sql)};
    running_stop_ = stop;
    // Remembered now because a new login would silently lose an open transaction, and the retry
    // below has to know whether there was one.
    in_tx = in_transaction_;
  }
  const TextParams texts = text_params(params);
  // Set by submit_query() once the statement has reached Snowflake. From then on it may have run,
  // so sending it again could apply a change twice.
  bool accepted = false;
  Result<QueryData> data = client_->submit_query(sql, texts, *id, stop.get(), &accepted);
  // The login expired while the statement ran: it is not sent again.
  if (!data && session_expired(data.error()) && !stop->stopped() && !accepted) {
    Result<json::Value> relogin = client_->login();
    if (!relogin) {
      data = std::unexpected(std::move(relogin.error()));
    } else if (in_tx) {
      // The new login is a new server session: the open transaction is gone.
      data = std::unexpected(AppError::make(ErrorKind::auth,
                                            "The Snowflake session expired; its open transaction was rolled "
                                            "back. Run the transaction again.")
                                 .with_transaction_lost());
    } else {
      // The same request id is used again, so the entry in running_ stays right and cancel() still
      // aborts the correct statement.
      data = client_->submit_query(sql, texts, *id, stop.get());
    }
  }
  // A detail that is already there is kept, as it says more about the failure than this general
  // note.
  if (!data && accepted && session_expired(data.error()) && !data.error().detail) {
    data.error().detail = "The statement reached Snowflake before the login expired; it may have run.";
  }
  if (!data) {
    // A user's cancel is tested before the deadline, so if both have happened the statement is
    // reported as cancelled. In that case cancel() sends the abort itself; after a time-out it has
    // to be sent from here.
    if (stop->raised()) {
      data = std::unexpected(cancelled_error());
    } else if (stop->expired()) {
      (void)client_->abort_query(sql, *id);
      data = std::unexpected(timeout_error(timeout_secs));
    }
  }
  {
    // From here cancel() no longer sees this statement. The transaction flag changes under the
    // same lock, so in_transaction() cannot read it half updated.
    std::lock_guard running(running_mutex_);
    running_.reset();
    running_stop_.reset();
    // Only a statement that succeeded moves the flag. An ordinary failure leaves it as it was, and
    // one that lost the transaction clears it.
    if (data) {
      const TxEffect effect = transaction_effect(sql, Flavor::snowflake);
      if (effect == TxEffect::begin) in_transaction_ = true;
      if (effect == TxEffect::end) in_transaction_ = false;
    } else if (data.error().transaction_lost) {
      in_transaction_ = false;
    }
  }
  if (!data) return std::unexpected(std::move(data.error()));

  StatementResult result;
  result.command_tag = leading_keyword(sql, Flavor::snowflake);
  // A data change answers with a count instead of rows, so it returns without a page and leaves no
  // cursor open.
  if (const std::optional<std::uint64_t> affected = dml_affected_rows(*data)) {
    result.affected_rows = *affected;
    return result;
  }
  // The cursor gets no stop signal, so the deadline of this statement does not apply to pages
  // fetched later.
  Result<ResultCursor> cursor = open_cursor(client_, std::move(*data), kEditorTextLimit, kEditorBinaryHead);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  bool more = false;
  Result<std::vector<CellRow>> rows = cursor->next_rows(row_limit, more);
  if (!rows) return std::unexpected(std::move(rows.error()));
  result.page = ResultPage{result_columns(cursor->columns()), std::move(*rows)};
  result.has_more = more;
  // Kept only while rows remain. A result that fits in the first page leaves nothing for
  // fetch_more() or release_result().
  if (more) open_.emplace(std::move(*cursor));
  return result;
}

Result<RowsPage> SnowflakeSession::fetch_more(std::uint32_t limit) {
  const auto start = std::chrono::steady_clock::now();
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPageRows);
  std::lock_guard lock(open_mutex_);
  if (!open_) {
    return std::unexpected(AppError::invalid_input("No more rows: the result was closed by a newer query."));
  }
  RowsPage page;
  Result<std::vector<CellRow>> rows = open_->next_rows(limit, page.has_more);
  // The cursor is dropped at the end and also after an error, so a failed fetch cannot be
  // continued: the next call reports that there are no more rows.
  if (!rows || !page.has_more) open_.reset();
  if (!rows) return std::unexpected(std::move(rows.error()));
  page.rows = std::move(*rows);
  page.duration_ms = elapsed_ms_since(start);
  return page;
}

// Returns whether there was an open result to drop. Calling it again is harmless and gives false.
bool SnowflakeSession::release_result() {
  std::lock_guard lock(open_mutex_);
  const bool had = open_.has_value();
  open_.reset();
  return had;
}

Result<void> SnowflakeSession::cancel() {
  std::optional<std::pair<std::string, std::string>> running;
  std::shared_ptr<StopSignal> stop;
  std::vector<std::shared_ptr<RunningStream>> to_abort;
  {
    // Only copies and signals are handled under the lock. The aborts are network calls and run
    // after it is released, so statements can still finish and take themselves off the lists.
    std::lock_guard lock(running_mutex_);
    running = running_;
    stop = running_stop_;
    // Edits get only the signal. apply_changes() notices it and has the batch's own login rolled
    // back, so no abort is sent for them here.
    for (const std::shared_ptr<StopSignal>& edit : edit_stops_) edit->raise();
    for (const std::shared_ptr<RunningStream>& stream : streams_) {
      stream->stop->raise();
      // Asked again while the export winds down: the server hears it once.
      if (!std::exchange(stream->aborted, true)) to_abort.push_back(stream);
    }
  }
  // Every local wait ends before the server is asked anything: a server
  // that does not answer the aborts must not hold the statement.
  if (running && stop) stop->raise();
  for (const std::shared_ptr<RunningStream>& stream : to_abort) {
    (void)client_->abort_query(stream->sql, stream->request_id);
  }
  // Having nothing to cancel counts as success, and so does an abort that fails, because the local
  // waits have already ended.
  if (!running) return {};
  (void)client_->abort_query(running->second, running->first);
  return {};
}

// Runs a query of its own and hands the rows to the sink batch by batch. It takes neither
// open_mutex_ nor the kept cursor, so an export can run beside the editor without closing its
// result.
Result<std::uint64_t> SnowflakeSession::stream_query(std::string_view sql, Params params,
                                                     std::uint64_t text_limit, std::size_t binary_head,
                                                     const RowSink& sink, std::chrono::seconds silence) {
  Result<std::string> id = new_request_id();
  if (!id) return std::unexpected(std::move(id.error()));
  // Listed before the query is sent so that cancel() can find it. The pointer is shared because
  // cancel() may still be using the entry after this call has removed it.
  auto stream = std::make_shared<RunningStream>(RunningStream{*id, std::string(sql), std::make_shared<StopSignal>()});
  {
    std::lock_guard lock(running_mutex_);
    streams_.push_back(stream);
  }
  const std::shared_ptr<StopSignal>& stop = stream->stop;
  stop->limit_silence(silence);
  // The work sits in a lambda so that its many early returns all lead to the code below, which
  // rewords the error and takes the stream off the list.
  Result<std::uint64_t> streamed = [&]() -> Result<std::uint64_t> {
    Result<QueryData> data = client_->run_query(sql, text_params(params), *id, stop.get());
    if (!data) return std::unexpected(std::move(data.error()));
    Result<ResultCursor> cursor = open_cursor(client_, std::move(*data), text_limit, binary_head, stop);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    cursor->set_read_all(true);
    const std::vector<ColumnMeta> columns = result_columns(cursor->columns());
    std::uint64_t total = 0;
    while (true) {
      // Checked between batches as well, since a cancel can arrive while the sink is writing and
      // no request is waiting.
      if (stop->raised()) return std::unexpected(cancelled_error());
      bool more = false;
      Result<std::vector<CellRow>> rows = cursor->next_rows(kBatchRows, more);
      if (!rows) return std::unexpected(std::move(rows.error()));
      total += rows->size();
      // The sink is called before `more` is tested, so an empty result still reaches it once and
      // an export can write its column headings. An error from the sink ends the stream.
      CV_TRY(sink(columns, *rows));
      if (!more) break;
    }
    return total;
  }();
  // Stopping a request can surface as various errors; after a cancel they are all reported as one.
  // A stream that finished in spite of the cancel keeps its success.
  if (!streamed && stop->raised()) streamed = std::unexpected(cancelled_error());
  // The client's own wait's words, not another time-out's.
  if (!streamed && streamed.error().kind == ErrorKind::timeout && silence.count() > 0 &&
      streamed.error().detail && streamed.error().detail->starts_with("The server sent nothing for")) {
    // The test above depends on the beginning of the client's detail text, so a change of that
    // wording must be made in both places.
    streamed = std::unexpected(
        AppError::timeout(fmt::format("Snowflake sent nothing for {} s; the export was stopped.", silence.count()))
            .with_action("Check that the server is up, then try again."));
  }
  std::lock_guard lock(running_mutex_);
  std::erase(streams_, stream);
  return streamed;
}

Result<ResultPage> SnowflakeSession::query_page(std::string_view, std::string_view sql, Params params,
                                                const CellLimits& limits) {
  // Collects the whole result in memory. The limits shorten single cells, not the number of rows,
  // so the SQL itself has to bound the page.
  ResultPage page;
  RowSink collector = [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
    // The sink receives the columns with each batch, and they are copied only the first time.
    if (page.columns.empty()) page.columns.assign(columns.begin(), columns.end());
    for (CellRow& row : rows) page.rows.push_back(std::move(row));
    return {};
  };
  Result<std::uint64_t> read = stream_query(sql, params, limits.max_text_bytes,
                                            static_cast<std::size_t>(limits.binary_head_bytes), collector);
  if (!read) return std::unexpected(std::move(read.error()));
  return page;
}

Result<void> SnowflakeSession::stream_rows(std::string_view, std::string_view sql, Params params,
                                           const RowSink& sink) {
  // A long export that keeps receiving goes on; a silent server ends it as
  // it would end a statement.
  const std::chrono::seconds silence{statement_timeout_secs_.load()};
  // An export writes values in full, so neither texts nor binary values are cut.
  Result<std::uint64_t> read = stream_query(sql, params, UINT64_MAX, SIZE_MAX, sink, silence);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

// ---- edits ------------------------------------------------------------------------

Result<std::shared_ptr<SnowflakeClient>> SnowflakeSession::edit_client() {
  // Must be called with edit_mutex_ held. The login is made on the first edit and reused, which
  // spares a sign-in for each later save.
  if (edit_client_) return edit_client_;
  Result<std::shared_ptr<SnowflakeClient>> client = SnowflakeClient::create(request_, extra_roots_pem_);
  if (!client) return std::unexpected(std::move(client.error()));
  Result<json::Value> login = (*client)->login();
  if (!login) return std::unexpected(std::move(login.error()));
  // Stored only after the login has succeeded, so a failed sign-in is tried afresh at the next
  // save.
  edit_client_ = *client;
  return edit_client_;
}

// Hands the edit login to a background thread so that the cancelled save can return at once.
// Moving it out empties the member, and the next save signs in anew instead of meeting the old
// transaction. The caller holds edit_mutex_.
void SnowflakeSession::end_cancelled_edit() {
  std::shared_ptr<SnowflakeClient> login = std::move(edit_client_);
  if (!login) return;
  std::lock_guard lock(enders_mutex_);
  // The thread owns a share of the client and does not need the session's member to stay set.
  enders_.emplace_back([login] {
    const http::CallBound bound(kCancelEditEndBound);
    // Sent without a stop signal, because the batch's own is already raised and would end the call
    // at once. The session is ended even if the rollback fails.
    if (Result<std::string> id = new_request_id()) (void)login->submit_query("ROLLBACK", {}, *id);
    login->delete_session();
  });
}

// Applies the batch as one transaction: all statements are committed together or none is.
// Statements are pulled from the source one at a time and the first failure ends the batch.
Result<void> SnowflakeSession::apply_changes(std::string_view, const PlannedSource& statements) {
  if (server_.read_only) return read_only_refusal();
  std::lock_guard lock(edit_mutex_);
  Result<std::shared_ptr<SnowflakeClient>> client = edit_client();
  if (!client) return std::unexpected(std::move(client.error()));
  // The local shared pointer keeps this reference valid even after edit_client_ has been moved
  // away or reset below.
  SnowflakeClient& edit = **client;
  // A cancel ends the batch's wait at once; its login's transaction is
  // rolled back after the answer, so a server that does not answer holds
  // neither.
  const auto stop = std::make_shared<StopSignal>();
  {
    std::lock_guard listed(running_mutex_);
    edit_stops_.push_back(stop);
  }
  // Takes the signal off the list on every way out of the method. It is declared after the lock,
  // so it runs before edit_mutex_ is released.
  struct Unlisted {
    SnowflakeSession& session;
    const std::shared_ptr<StopSignal>& stop;
    ~Unlisted() {
      std::lock_guard listed(session.running_mutex_);
      std::erase(session.edit_stops_, stop);
    }
  } unlisted{*this, stop};
  const auto cancelled = [&](const char* detail) -> std::unexpected<AppError> {
    end_cancelled_edit();
    AppError error = cancelled_error();
    error.detail = detail;
    return std::unexpected(std::move(error));
  };
  // Each statement gets its own request id, but all share one signal, so a single cancel ends
  // whichever is running.
  const auto run = [&](std::string_view sql, const TextParams& params) -> Result<QueryData> {
    Result<std::string> id = new_request_id();
    if (!id) return std::unexpected(std::move(id.error()));
    return edit.submit_query(sql, params, *id, stop.get());
  };
  if (Result<QueryData> begun = run("BEGIN TRANSACTION", {}); !begun) {
    if (stop->raised()) return cancelled("Nothing was saved.");
    if (!session_expired(begun.error())) return std::unexpected(std::move(begun.error()));
    // Before BEGIN nothing is lost: sign in again and start over once.
    CV_TRY(edit.login());
    // Tried just once more: a second failure is returned as it is, so a login that keeps expiring
    // cannot cause a loop.
    Result<QueryData> again = run("BEGIN TRANSACTION", {});
    if (!again) return std::unexpected(std::move(again.error()));
  }
  // Picks the way to end a failed batch. A cancel leaves the rollback to the background thread,
  // and an expired login has no session left to roll back. Otherwise ROLLBACK is sent and the
  // first error is returned, whatever ROLLBACK answers.
  const auto roll_back = [&](AppError error) -> std::unexpected<AppError> {
    if (stop->raised()) return cancelled("Nothing was saved; its transaction is rolled back.");
    if (session_expired(error)) {
      // Dropped so that the next save signs in again.
      edit_client_.reset();
      return std::unexpected(AppError::make(ErrorKind::auth,
                                            "The Snowflake session expired during the edit; nothing was saved.")
                                 .with_action("Save the changes again."));
    }
    (void)run("ROLLBACK", {});
    return std::unexpected(std::move(error));
  };
  while (std::optional<PlannedItem> item = statements()) {
    // The source itself can fail while it prepares a statement; what has been run up to then is
    // rolled back too.
    if (!*item) return roll_back(std::move(item->error()));
    const PlannedStatement& statement = **item;
    Result<QueryData> done = run(statement.sql, text_params(statement.params));
    if (!done) return roll_back(std::move(done.error()));
    // An answer without a count is taken as 0 rows, so it fails the check below if the statement
    // expected any.
    const std::uint64_t matched = dml_affected_rows(*done).value_or(0);
    // Guards against rows that changed since they were read. If an update expects 1 row and
    // another user has deleted it, 0 match and the whole batch is undone. Statements without an
    // expected count skip this check.
    if (statement.expected_rows && *statement.expected_rows != matched) {
      return roll_back(AppError::constraint(redact_secrets(fmt::format(
          "Expected to change {} row(s) but {} matched. Nothing was saved; the row may have been changed or "
          "deleted by someone else.",
          *statement.expected_rows, matched))));
    }
  }
  if (Result<QueryData> committed = run("COMMIT", {}); !committed) {
    // The only point where the outcome is unknown: COMMIT may have taken effect before the wait
    // ended, so the message must not claim that nothing was saved.
    if (stop->raised()) return cancelled("It came as the changes were committed: they may have been saved on the server.");
    return roll_back(std::move(committed.error()));
  }
  return {};
}

// ---- catalog ----------------------------------------------------------------------

Result<CatalogRow> SnowflakeSession::find_object_row(const ObjectRef& object) {
  // Looks the object up in TABLES first and then in VIEWS. Both queries return schema, name, type,
  // row count and comment in this order, which table_row_node() and the readers of positions 3 and
  // 4 depend on.
  if (!object.schema) return std::unexpected(AppError::invalid_input("A schema is required."));
  const std::string info = information_schema(object.database);
  Result<CatalogResult> tables = run_catalog_query(
      *client_,
      fmt::format("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ROW_COUNT, COMMENT FROM {}.TABLES WHERE "
                  "TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                  info),
      {*object.schema, object.name});
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (!tables->rows.empty()) return tables->rows.front();
  // The fixed 'VIEW' and NULL fill the places of the type and row count, so that the row has the
  // same shape as one from TABLES.
  Result<CatalogResult> views = run_catalog_query(
      *client_,
      fmt::format("SELECT TABLE_SCHEMA, TABLE_NAME, 'VIEW', NULL, COMMENT FROM {}.VIEWS WHERE TABLE_SCHEMA = ? "
                  "AND TABLE_NAME = ?",
                  info),
      {*object.schema, object.name});
  // An error from this second lookup is treated like no match, and both end in the object-gone
  // error.
  if (views && !views->rows.empty()) return views->rows.front();
  return std::unexpected(object_gone_error(object));
}

// Each kind of parent gives the next level: none lists databases, a database its schemas, a schema
// its tables, views and folders, and a folder its objects. Any other parent has no children.
Result<std::vector<ObjectNode>> SnowflakeSession::list_children(const std::optional<ObjectRef>& parent) {
  std::vector<ObjectNode> out;
  if (!parent) {
    Result<CatalogResult> shown = run_catalog_query(*client_, "SHOW DATABASES", {});
    if (!shown) return std::unexpected(std::move(shown.error()));
    const auto name = column_index(shown->names, "name");
    const auto comment = column_index(shown->names, "comment");
    for (const CatalogRow& row : shown->rows) {
      ObjectNode node;
      node.ref.kind = ObjectKind::database;
      node.ref.name = cell_at(row, name);
      node.ref.database = node.ref.name;
      const std::string text = cell_at(row, comment);
      if (!text.empty()) node.comment = text;
      node.expandable = true;
      // Marks the database the session was opened with.
      node.current = node.ref.name == server_.database;
      out.push_back(std::move(node));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ObjectNode& a, const ObjectNode& b) { return a.ref.name < b.ref.name; });
    return out;
  }
  const ObjectRef& p = *parent;
  if (p.kind == ObjectKind::database) {
    Result<CatalogResult> shown =
        run_catalog_query(*client_, fmt::format("SHOW SCHEMAS IN DATABASE {}", quoted_database(p.name)), {});
    if (!shown) return std::unexpected(std::move(shown.error()));
    const auto name = column_index(shown->names, "name");
    for (const CatalogRow& row : shown->rows) {
      std::string schema = cell_at(row, name);
      // The system schema is left out of the tree, although the queries here read from it.
      if (schema == "INFORMATION_SCHEMA") continue;
      ObjectNode node;
      node.ref.kind = ObjectKind::schema;
      node.ref.database = p.name;
      node.ref.schema = schema;
      node.ref.name = std::move(schema);
      node.expandable = true;
      out.push_back(std::move(node));
    }
    // PUBLIC comes first and the rest follow by name, so APP, PUBLIC and ZED are listed as PUBLIC,
    // APP, ZED.
    std::stable_sort(out.begin(), out.end(), [](const ObjectNode& a, const ObjectNode& b) {
      const bool a_public = a.ref.name == "PUBLIC";
      const bool b_public = b.ref.name == "PUBLIC";
      if (a_public != b_public) return a_public;
      return a.ref.name < b.ref.name;
    });
    return out;
  }
  if (p.kind == ObjectKind::schema) {
    const std::string info = information_schema(p.database);
    // The comparison in ORDER BY is false for base tables, and false sorts before true, so they
    // come ahead of the other types.
    Result<CatalogResult> tables = run_catalog_query(
        *client_,
        fmt::format("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ROW_COUNT, COMMENT FROM {}.TABLES WHERE "
                    "TABLE_SCHEMA = ? ORDER BY TABLE_TYPE <> 'BASE TABLE', TABLE_NAME",
                    info),
        {p.name});
    if (!tables) return std::unexpected(std::move(tables.error()));
    for (const CatalogRow& row : tables->rows) out.push_back(table_row_node(p.database, row));
    // Marks where the rows from TABLES end. A view may appear in both results, and only this first
    // part has to be searched to avoid listing it twice.
    const std::size_t from_tables = out.size();
    Result<CatalogResult> views = run_catalog_query(
        *client_,
        fmt::format("SELECT TABLE_SCHEMA, TABLE_NAME, 'VIEW', NULL, COMMENT FROM {}.VIEWS WHERE TABLE_SCHEMA = ?",
                    info),
        {p.name});
    // A failure here is not passed on: the tables already found are still shown.
    if (views) {
      for (const CatalogRow& row : views->rows) {
        ObjectNode node = table_row_node(p.database, row);
        // The iterators are taken anew for each row because push_back() may move the vector's
        // contents.
        const bool listed = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(from_tables),
                                        [&](const ObjectNode& n) { return n.ref.name == node.ref.name; });
        if (!listed) out.push_back(std::move(node));
      }
    }
    for (const Group& group : kGroups) {
      Result<CatalogResult> counted = run_catalog_query(
          *client_, fmt::format("SELECT COUNT(*) FROM {}.{} WHERE {} = ?", info, group.view, group.schema_column),
          {p.name});
      // A folder whose count fails is left out, so missing rights on one view do not hide the
      // whole schema. Empty folders are left out too.
      if (!counted || counted->rows.empty()) continue;
      const std::optional<std::int64_t> count = row_int(counted->rows.front(), 0);
      if (!count || *count <= 0) continue;
      ObjectNode node;
      node.ref.kind = ObjectKind::group;
      node.ref.database = p.database;
      node.ref.schema = p.name;
      node.ref.name = std::string(group.label);
      // For a folder this field carries the number of rows counted in its view. Overloads are
      // counted one by one here but listed once, so it can exceed the number of children.
      node.row_estimate = static_cast<std::uint64_t>(*count);
      node.expandable = true;
      out.push_back(std::move(node));
    }
    return out;
  }
  if (p.kind == ObjectKind::group) {
    if (!p.schema) return std::unexpected(AppError::invalid_input("A schema is required."));
    const Group* group = nullptr;
    for (const Group& g : kGroups) {
      if (g.label == p.name) group = &g;
    }
    if (!group) {
      return std::unexpected(AppError::invalid_input(redact_secrets(fmt::format("Unknown group `{}`.", p.name))));
    }
    // DISTINCT folds overloads together: two functions with the same name and different arguments
    // give one node.
    Result<CatalogResult> listed = run_catalog_query(
        *client_,
        fmt::format("SELECT DISTINCT {} FROM {}.{} WHERE {} = ? ORDER BY 1", group->name_column,
                    information_schema(p.database), group->view, group->schema_column),
        {*p.schema});
    if (!listed) return std::unexpected(std::move(listed.error()));
    for (const CatalogRow& row : listed->rows) {
      ObjectNode node;
      node.ref.kind = group->kind;
      node.ref.database = p.database;
      node.ref.schema = *p.schema;
      node.ref.name = row_text_or_empty(row, 0);
      out.push_back(std::move(node));
    }
    return out;
  }
  return out;
}

// Searches only the session's database, and without one it returns an empty list instead of an
// error.
Result<std::vector<ObjectNode>> SnowflakeSession::search_objects(std::string_view text, std::uint32_t limit) {
  std::vector<ObjectNode> out;
  if (server_.database.empty()) return out;
  const std::uint32_t capped = std::min<std::uint32_t>(limit, 1000);
  // The user's text is escaped so that `%` and `_` match themselves. Shorter names come first, so
  // a search for `order` gives ORDERS before ORDER_ITEMS. After C++ and Snowflake have each read
  // the escape literal, a single backslash remains.
  Result<CatalogResult> found = run_catalog_query(
      *client_,
      fmt::format("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ROW_COUNT, COMMENT FROM {}.TABLES WHERE TABLE_NAME "
                  "ILIKE ? ESCAPE '\\\\' AND TABLE_SCHEMA <> 'INFORMATION_SCHEMA' ORDER BY LENGTH(TABLE_NAME), "
                  "TABLE_NAME LIMIT {}",
                  information_schema(server_.database), capped),
      {fmt::format("%{}%", escape_like_pattern(text))});
  if (!found) return std::unexpected(std::move(found.error()));
  for (const CatalogRow& row : found->rows) out.push_back(table_row_node(server_.database, row));
  return out;
}

Result<ObjectSummary> SnowflakeSession::object_summary(const ObjectRef& object) {
  Result<CatalogRow> row = find_object_row(object);
  if (!row) return std::unexpected(std::move(row.error()));
  ObjectSummary summary;
  // Position 3 is the row count. It is null for a row from VIEWS, and the estimate then stays
  // unset, which differs from a count of zero.
  if (const auto count = row_int(*row, 3); count && *count >= 0) {
    summary.row_estimate = static_cast<std::uint64_t>(*count);
  }
  return summary;
}

// `which` is pasted into the SHOW command, so it must be a fixed word; the callers pass IMPORTED
// or EXPORTED.
Result<std::vector<ForeignKeyInfo>> SnowflakeSession::show_foreign_keys(const ObjectRef& object,
                                                                        std::string_view which) {
  return show_key_groups(fmt::format("TABLE {}", snowflake_dialect().table_reference(object)), object.database,
                         which);
}

// Accepts a table or a whole schema as target, so that schema_model() gets all its foreign keys
// with one query instead of one per table.
Result<std::vector<ForeignKeyInfo>> SnowflakeSession::show_key_groups(std::string_view target,
                                                                      std::string_view database,
                                                                      std::string_view which) {
  Result<CatalogResult> shown = run_catalog_query(*client_, fmt::format("SHOW {} KEYS IN {}", which, target), {});
  if (!shown) return std::unexpected(std::move(shown.error()));
  const std::vector<KeyRowGroup> groups = key_groups(*shown);
  return foreign_keys_from_rows(database, groups);
}

Result<TableStructure> SnowflakeSession::build_table_structure(const ObjectRef& object) {
  Result<CatalogRow> found = find_object_row(object);
  if (!found) return std::unexpected(std::move(found.error()));
  TableStructure out;
  // Taken from the catalog row, so the kind is what the server reports, even if the caller's
  // reference says otherwise.
  out.object = table_row_node(object.database, *found).ref;
  if (const auto count = row_int(*found, 3); count && *count >= 0) out.row_estimate = static_cast<std::uint64_t>(*count);
  out.comment = row_text(*found, 4);
  const bool table = out.object.kind == ObjectKind::table;
  std::vector<std::string> key_columns;
  std::string key_name;
  const std::string target = fmt::format("TABLE {}", snowflake_dialect().table_reference(out.object));
  if (table) {
    Result<CatalogResult> primary = run_catalog_query(*client_, fmt::format("SHOW PRIMARY KEYS IN {}", target), {});
    if (!primary) return std::unexpected(std::move(primary.error()));
    const std::vector<KeyRowGroup> groups = key_groups(*primary);
    // A table has at most one primary key, so only the first group is read. Its rows give the
    // key's columns.
    if (!groups.empty()) {
      key_name = group_cell(groups[0], groups[0].rows[0], "constraint_name");
      for (const CatalogRow& row : groups[0].rows) key_columns.push_back(group_cell(groups[0], row, "column_name"));
    }
  }
  std::vector<ConstraintInfo> unique;
  Result<CatalogResult> unique_keys = run_catalog_query(*client_, fmt::format("SHOW UNIQUE KEYS IN {}", target), {});
  if (!unique_keys) return std::unexpected(std::move(unique_keys.error()));
  for (const KeyRowGroup& group : key_groups(*unique_keys)) {
    std::vector<std::string> names;
    for (const CatalogRow& row : group.rows) names.push_back(group_cell(group, row, "column_name"));
    // The definition is written as SQL because object_definition() puts it straight into the
    // CREATE TABLE text.
    unique.push_back({ConstraintKind::unique, group_cell(group, group.rows[0], "constraint_name"),
                      fmt::format("UNIQUE ({})", quoted_column_list(names))});
  }
  // The loop below reads these by position. DATETIME_PRECISION stands last, at 8, though it
  // belongs with the type details at 2 to 4.
  Result<CatalogResult> columns = run_catalog_query(
      *client_,
      fmt::format("SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE, "
                  "IS_NULLABLE, COLUMN_DEFAULT, COMMENT, DATETIME_PRECISION FROM {}.COLUMNS WHERE TABLE_SCHEMA = ? "
                  "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                  information_schema(object.database)),
      {object.schema.value_or(""), object.name});
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (const CatalogRow& row : columns->rows) {
    StructureColumn column;
    column.name = row_text_or_empty(row, 0);
    const std::string data_type = row_text_or_empty(row, 1);
    column.data_type = catalog_type_name(data_type, row_int(row, 2), row_int(row, 3), row_int(row, 4), row_int(row, 8));
    // Only an explicit NO makes a column required, so a missing value counts as nullable.
    column.nullable = row_text_or_empty(row, 5) != "NO";
    column.default_value = row_text(row, 6);
    if (column.default_value && column.default_value->empty()) column.default_value.reset();
    // A column numbered by a sequence or an IDENTITY clause fills itself.
    const bool numbered = column.default_value && (column.default_value->find(".NEXTVAL") != std::string::npos ||
                                                   column.default_value->starts_with("IDENTITY"));
    // A default such as `ORDERS_SEQ.NEXTVAL`, or one that starts with IDENTITY, sets both flags. A
    // constant default such as `0` sets neither.
    column.generated = numbered;
    column.identity = numbered;
    column.comment = row_text(row, 7);
    column.primary_key = std::find(key_columns.begin(), key_columns.end(), column.name) != key_columns.end();
    // Tested on the catalog's own type word, because column.data_type has already been formatted
    // with the length or precision.
    column.numeric = data_type == "NUMBER" || data_type == "FLOAT";
    column.editable = table;
    out.columns.push_back(std::move(column));
  }
  if (!key_columns.empty()) {
    out.constraints.push_back(
        {ConstraintKind::primary_key, key_name, fmt::format("PRIMARY KEY ({})", quoted_column_list(key_columns))});
    // The primary key columns identify a row. Without a primary key this stays empty; unique
    // constraints are not used in its place.
    out.row_identity = key_columns;
  }
  for (ConstraintInfo& c : unique) out.constraints.push_back(std::move(c));
  if (table) {
    Result<std::vector<ForeignKeyInfo>> keys = show_foreign_keys(out.object, "IMPORTED");
    if (!keys) return std::unexpected(std::move(keys.error()));
    // The constraint texts are built before the list is moved into the result below.
    for (const ForeignKeyInfo& key : *keys) {
      out.constraints.push_back({ConstraintKind::foreign_key, key.name,
                                 fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", quoted_column_list(key.columns),
                                             snowflake_dialect().qualified_name(key.target),
                                             quoted_column_list(key.target_columns))});
    }
    out.foreign_keys = std::move(*keys);
  }
  return out;
}

Result<TableStructure> SnowflakeSession::describe_object(const ObjectRef& object) {
  return build_table_structure(object);
}

// Only foreign keys of tables count as dependencies. Imported keys name the tables this one refers
// to, and exported keys the tables that refer to it.
Result<ObjectDependencies> SnowflakeSession::object_dependencies(const ObjectRef& object) {
  ObjectDependencies out;
  if (object.kind != ObjectKind::table) return out;
  Result<std::vector<ForeignKeyInfo>> imported = show_foreign_keys(object, "IMPORTED");
  if (!imported) return std::unexpected(std::move(imported.error()));
  for (ForeignKeyInfo& key : *imported) out.uses.push_back({std::move(key.target), "foreign key"});
  Result<std::vector<ForeignKeyInfo>> exported = show_foreign_keys(object, "EXPORTED");
  if (!exported) return std::unexpected(std::move(exported.error()));
  for (ForeignKeyInfo& key : *exported) out.used_by.push_back({std::move(key.source), "foreign key"});
  return out;
}

Result<std::string> SnowflakeSession::object_definition(const ObjectRef& object) {
  std::string_view word;
  switch (object.kind) {
    case ObjectKind::table: word = "TABLE"; break;
    case ObjectKind::view: word = "VIEW"; break;
    case ObjectKind::materialized_view: word = "MATERIALIZED_VIEW"; break;
    case ObjectKind::sequence: word = "SEQUENCE"; break;
    case ObjectKind::function: word = "FUNCTION"; break;
    case ObjectKind::procedure: word = "PROCEDURE"; break;
    default: return std::unexpected(AppError::invalid_input("This object has no definition."));
  }
  Result<CatalogResult> ddl = run_catalog_query(*client_, "SELECT GET_DDL(?, ?)",
                                                {std::string(word), snowflake_dialect().table_reference(object)});
  // An error, a null or blank text all fall through to the code below, where a table can still be
  // described from its structure.
  if (ddl && !ddl->rows.empty()) {
    const std::optional<std::string> text = row_text(ddl->rows.front(), 0);
    if (text) {
      const std::string_view trimmed = sql_text::trim_spaces(*text);
      if (!trimmed.empty()) return std::string(trimmed) + "\n";
    }
  }
  if (object.kind != ObjectKind::table) {
    return std::unexpected(AppError::unsupported("This server does not provide definitions (GET_DDL)."));
  }
  // Rebuilds the statement from the catalog: first the columns, then the constraints in the order
  // build_table_structure() added them, which is primary key, unique, foreign keys. A required
  // column with a default reads like `QTY NUMBER DEFAULT 0 NOT NULL`.
  Result<TableStructure> structure = build_table_structure(object);
  if (!structure) return std::unexpected(std::move(structure.error()));
  std::vector<std::string> lines;
  for (const StructureColumn& c : structure->columns) {
    std::string line = fmt::format("{} {}", snowflake_dialect().quote_if_needed(c.name), c.data_type);
    if (c.default_value) line += fmt::format(" DEFAULT {}", *c.default_value);
    if (!c.nullable) line += " NOT NULL";
    lines.push_back(std::move(line));
  }
  for (const ConstraintInfo& c : structure->constraints) {
    lines.push_back(fmt::format("CONSTRAINT {} {}", snowflake_dialect().quote_if_needed(c.name), c.definition));
  }
  return fmt::format("CREATE TABLE {} (\n  {}\n);\n", snowflake_dialect().qualified_name(object),
                     fmt::join(lines, ",\n  "));
}

Result<SchemaModel> SnowflakeSession::schema_model(const std::optional<std::string>& database_arg,
                                                   const std::optional<std::string>& schema_arg) {
  // An empty database name is treated like a missing one and gives the session's database. A
  // missing schema means PUBLIC.
  const std::string database = database_arg && !database_arg->empty() ? *database_arg : server_.database;
  const std::string schema = schema_arg.value_or("PUBLIC");
  const std::string info = information_schema(database);
  // The precision column is a parameter so that the query can be repeated with NULL in its place.
  // The column count stays the same, and position 8 remains valid in both forms.
  const auto columns_sql = [&](std::string_view precision) {
    return fmt::format(
        "SELECT c.TABLE_NAME, COALESCE(t.TABLE_TYPE, 'VIEW'), c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH, "
        "c.NUMERIC_PRECISION, c.NUMERIC_SCALE, c.IS_NULLABLE, {} FROM {}.COLUMNS c LEFT JOIN {}.TABLES t ON "
        "t.TABLE_SCHEMA = c.TABLE_SCHEMA AND t.TABLE_NAME = c.TABLE_NAME WHERE c.TABLE_SCHEMA = ? ORDER BY "
        "c.TABLE_NAME, c.ORDINAL_POSITION LIMIT {}",
        precision, info, info, kSchemaModelRows);
  };
  Result<CatalogResult> rows = run_catalog_query(*client_, columns_sql("c.DATETIME_PRECISION"), {schema});
  // Only an error that names this column leads to the second attempt; other errors are returned.
  if (!rows && rows.error().message.find("DATETIME_PRECISION") != std::string::npos) {
    rows = run_catalog_query(*client_, columns_sql("NULL"), {schema});
  }
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::string target = fmt::format("SCHEMA {}.{}", quote_identifier_double(database), quote_identifier_double(schema));
  std::vector<std::pair<std::string, std::string>> key_pairs;
  // Keys are an extra here: if this query fails the model is still returned, just without primary
  // key marks. The foreign keys at the end are treated alike.
  if (Result<CatalogResult> keys = run_catalog_query(*client_, fmt::format("SHOW PRIMARY KEYS IN {}", target), {})) {
    for (const KeyRowGroup& group : key_groups(*keys)) {
      for (const CatalogRow& row : group.rows) {
        key_pairs.emplace_back(group_cell(group, row, "table_name"), group_cell(group, row, "column_name"));
      }
    }
  }
  SchemaModel model;
  for (const CatalogRow& row : rows->rows) {
    const std::string table = row_text_or_empty(row, 0);
    // Starts a new table whenever the name changes. This works only because the query sorts by
    // table name; unsorted rows would split a table into several entries.
    if (model.tables.empty() || model.tables.back().object.name != table) {
      SchemaTable entry;
      const std::string type = row_text_or_empty(row, 1);
      // The query supplies 'VIEW' when TABLES has no matching row, so such an object is never
      // taken for a table.
      entry.object.kind = type == "MATERIALIZED VIEW" ? ObjectKind::materialized_view
                          : type == "VIEW"            ? ObjectKind::view
                                                      : ObjectKind::table;
      entry.object.database = database;
      entry.object.schema = schema;
      entry.object.name = table;
      model.tables.push_back(std::move(entry));
    }
    SchemaColumn column;
    column.name = row_text_or_empty(row, 2);
    column.data_type = catalog_type_name(sql_text::ascii_upper(row_text_or_empty(row, 3)), row_int(row, 4),
                                         row_int(row, 5), row_int(row, 6), row_int(row, 8));
    column.nullable = row_bool(row, 7);
    // Compares table and column together, since a column name such as ID can be a key in one table
    // and not in another.
    column.primary_key = std::find(key_pairs.begin(), key_pairs.end(), std::pair{table, column.name}) != key_pairs.end();
    model.tables.back().columns.push_back(std::move(column));
  }
  // With 2,001 tables, 2,000 are kept and the flag is set.
  if (model.tables.size() > kSchemaModelTables) {
    model.tables.resize(kSchemaModelTables);
    model.truncated = true;
  } else if (rows->rows.size() >= kSchemaModelRows) {
    // The result came back at its LIMIT, so more columns may exist and the last table may be
    // incomplete. Exactly 40,000 columns also set the flag, because the two cases look the same.
    model.truncated = true;
  }
  if (Result<std::vector<ForeignKeyInfo>> keys = show_key_groups(target, database)) model.foreign_keys = std::move(*keys);
  return model;
}

// Runs through execute(), so read-only checks, timeout and cancel work as for other statements. It
// also closes the editor's open result, as any new statement does.
Result<ExplainResult> SnowflakeSession::explain(std::string_view sql, Params params, bool analyze,
                                                std::uint32_t timeout_secs) {
  // Refused before anything is sent, because EXPLAIN here only asks for the plan and does not run
  // the statement.
  if (analyze) return std::unexpected(analyze_refused());
  std::string_view statement = sql_text::trim_spaces(sql);
  while (statement.ends_with(';')) statement.remove_suffix(1);
  Result<StatementResult> result =
      execute(fmt::format("EXPLAIN USING JSON {}", statement), params, kExplainRows, timeout_secs);
  if (!result) return std::unexpected(std::move(result.error()));
  std::string text;
  bool first = true;
  if (result->page) {
    for (const CellRow& row : result->page->rows) {
      // Empty rows and null cells are skipped, and the remaining first cells are joined with line
      // breaks, so a plan spread over several rows reaches read_plan() as one text.
      if (row.empty()) continue;
      const std::optional<std::string> cell = cell_display_text(row.front());
      if (!cell) continue;
      if (!first) text.push_back('\n');
      text += *cell;
      first = false;
    }
  }
  return read_plan(text);
}

}  // namespace cv::snowflake
