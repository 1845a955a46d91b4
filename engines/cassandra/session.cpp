/*
 * Runs CQL statements for one Cassandra or ScyllaDB session and hands back their rows page by
 * page. execute() answers client-side commands from local settings and passes the rest through
 * build_request, read_rows, run_page and send, which opens a new connection when the old one
 * broke. Rows beyond the caller's limit wait in open_result_ for fetch_more until the next execute
 * or release_result. Exports and grid pages go through stream_pages instead and leave that open
 * result alone. Separate mutexes guard the connection, settings, prepared statements, cancel flags
 * and open result, so that cancel() can run while a statement holds open_mutex_.
 */
#include "engines/cassandra/session.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/param_text.hpp"
#include "core/redact.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/text.hpp"
#include "engines/cassandra/binding.hpp"
#include "engines/cassandra/encode.hpp"
#include "engines/cassandra/errors.hpp"

namespace cv::cassandra {
namespace {

using Clock = std::chrono::steady_clock;
using sql_text::ascii_upper;
using sql_text::trim_spaces;

// Kept in upper case because one_of compares exactly and command_words upper-cases what the user
// typed. session_options offers the same list.
constexpr std::string_view kConsistencyNames[] = {"ANY", "ONE", "TWO", "THREE", "QUORUM", "ALL",
                                                  "LOCAL_QUORUM", "EACH_QUORUM", "LOCAL_ONE"};
constexpr std::string_view kSerialNames[] = {"SERIAL", "LOCAL_SERIAL"};
// Page size of stream_pages, which does not follow the PAGING setting.
constexpr std::int32_t kStreamPageSize = 1000;
// Cell limits for rows read through execute and fetch_more. stream_rows passes UINT64_MAX for both
// values instead.
constexpr CellLimits kEditorLimits{262144, 32};

// Compares with fixed ASCII characters, so the locale plays no part and the bytes of a multi-byte
// UTF-8 character never count as blank.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The steady clock cannot run backwards, so the cast to unsigned is sound for a past start.
// Fractions are cut: 1.9 ms gives 1.
std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A cancel only ends the client's wait. The server may still finish the work, so a cancelled write
// can have taken effect.
AppError cancelled_error() {
  return AppError::cancelled("The statement was cancelled. CQL cannot stop it on the server.");
}

// Taking the array by reference lets N be deduced, so both name tables fit although their lengths
// differ. The message repeats what the user typed, hence the redaction.
template <std::size_t N>
AppError not_one_of_error(std::string_view word, const std::string_view (&names)[N]) {
  std::string list;
  for (std::string_view n : names) list += (list.empty() ? "" : ", ") + std::string(n);
  return AppError::invalid_input(redact_secrets(fmt::format("`{}` is not one of {}.", word, list)));
}

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), word) != std::end(names);
}

// Wraps the raw bytes as a uuid value so that the tracing id is written by the same function as
// catalog values.
std::string uuid_text_of(const std::string& bytes) {
  CqlValue v = CqlValue::of(CqlKind::uuid);
  v.bytes = bytes;
  return cql_value_text(v);
}

// Shapes the reply to a local command as a result of one row and one column, so the caller can
// show it like the answer to a query.
StatementResult text_command_outcome(std::string_view command, std::string reply) {
  StatementResult out;
  ResultPage page;
  page.columns.push_back({"result", "text", false});
  page.rows.push_back({Cell::text(std::move(reply))});
  out.page = std::move(page);
  out.command_tag = std::string(command);
  return out;
}

// The words of a text as the client-side commands read them.
std::vector<std::string> command_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_blank(text[at])) ++at;
    std::size_t start = at;
    while (at < text.size() && !is_blank(text[at])) ++at;
    // Reached when only trailing blanks were left; without it an empty word would be added at the
    // end.
    if (start == at) break;
    std::string_view w = text.substr(start, at - start);
    while (!w.empty() && w.back() == ';') w.remove_suffix(1);
    // A word made only of semicolons is still added, as an empty string, so positions hold.
    // "consistency quorum;" gives CONSISTENCY and QUORUM, while a lone ";" gives "", which
    // client_command treats as no argument.
    words.push_back(ascii_upper(w));
  }
  return words;
}

// The text may hold several statements, and one that writes is enough for true.
bool writes(std::string_view text) {
  for (const StatementInfo& s : analyze_statements(text, Flavor::cql)) {
    if (s.writes) return true;
  }
  return false;
}

// Keeps the order of the parameters: build_request pairs entry i with marker i of the prepared
// statement.
std::vector<std::optional<std::string>> text_values(Params params) {
  std::vector<std::optional<std::string>> out;
  out.reserve(params.size());
  for (const ParamValue& p : params) out.push_back(param_value_text(p));
  return out;
}

}  // namespace

AppError read_only_error() {
  return AppError::permission("This connection is read-only.")
      .with_action("Edit the connection and turn off Read-only to change data.");
}

// ---- opening ------------------------------------------------------------------

CassandraSession::CassandraSession(ServerInfo server, ConnectSettings settings,
                                   std::unique_ptr<CqlConnection> connection, std::optional<std::string> keyspace)
    : server_(std::move(server)),
      settings_(std::move(settings)),
      connection_(std::move(connection)),
      keyspace_(std::move(keyspace)),
      dialect_(make_cql_dialect([this](std::string_view name) -> std::optional<CqlUserTypeFields> {
        // The dialect calls back into this session, so the session must stay at its address for as
        // long as the dialect is used. The fields are returned as a copy, because a reference into
        // the map would outlive the lock.
        std::lock_guard lock(user_types_mutex_);
        const auto found = user_types_.find(name);
        if (found == user_types_.end()) return std::nullopt;
        return found->second;
      })) {}

CassandraSession::~CassandraSession() {
  // The pointer is null after drop_connection or after a reopen that failed.
  if (connection_) connection_->shut_down();
}

const SqlDialect& CassandraSession::dialect() const { return *dialect_; }

// Connects first, then asks the server for its version over the new session. Any failure up to and
// including the release_version query fails the whole open.
Result<std::shared_ptr<CassandraSession>> CassandraSession::open(const ConnectRequest& request) {
  // Taken before the TLS set-up, so latency_ms covers connecting and both version queries, not a
  // single round trip.
  const auto started = Clock::now();
  const ConnConfig& config = request.config;
  ConnectSettings settings{request, std::nullopt};
  if (config.ssl_mode != SslMode::disable) {
    // prefer is require here: the session never falls back to plain text.
    Result<TlsConfig> tls = build_tls_client_config(config.ssl_mode, config.tls_files);
    if (!tls) return std::unexpected(std::move(tls.error()));
    settings.tls = std::move(*tls);
  }
  std::optional<std::string> keyspace;
  const std::string database(trim_spaces(config.database));
  if (!database.empty()) {
    // CQL folds unquoted names to lower case, so a name with a capital must be quoted to be found:
    // Sales becomes "Sales" in quotes, while sales is passed as it is.
    const bool sensitive = std::any_of(database.begin(), database.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    keyspace = sensitive ? cql_dialect().quote_identifier(database) : database;
  }
  Result<std::unique_ptr<CqlConnection>> connection = CqlConnection::open(settings, keyspace);
  if (!connection) return std::unexpected(std::move(connection.error()));

  ServerInfo info;
  info.engine = config.engine;
  info.user = trim_spaces(config.username).empty() ? "anonymous" : config.username;
  info.database = database;
  info.read_only = config.read_only;
  if (config.ssl_mode != SslMode::disable) {
    // The flag is true only for the two verify modes; the other TLS modes are reported as
    // encrypted but not verified.
    info.tls = TlsInfo{std::nullopt, config.ssl_mode == SslMode::verify_ca || config.ssl_mode == SslMode::verify_full,
                       config.ssl_mode};
  }
  // The session is built before the version is known because catalog_rows needs it to send the
  // queries. That is why the version and latency are written to session->server_ afterwards and
  // not to info.
  std::shared_ptr<CassandraSession> session(
      new CassandraSession(info, std::move(settings), std::move(*connection), keyspace));
  // Also proves that the connection can answer a query, so an error here is returned and not
  // ignored.
  Result<std::vector<TextRow>> release =
      session->catalog_rows("SELECT release_version FROM system.local WHERE key = 'local'");
  if (!release) return std::unexpected(std::move(release.error()));
  std::string release_text;
  if (!release->empty() && !release->front().empty()) release_text = release->front().front().value_or("");
  // ScyllaDB has this table and Cassandra does not, so an error here is an expected answer: it
  // selects the Cassandra branch and does not fail the open.
  Result<std::vector<TextRow>> scylla = session->catalog_rows("SELECT version FROM system.versions WHERE key = 'local'");
  if (scylla && !scylla->empty()) {
    std::string version = scylla->front().empty() ? "" : scylla->front().front().value_or("");
    // Cuts the build suffix at the first dash: "5.4.1-0.2024" gives "5.4.1". Without a dash find
    // returns npos and substr keeps the whole text.
    session->server_.version = fmt::format("ScyllaDB {}", version.substr(0, version.find('-')));
    session->is_scylla_ = true;
  } else {
    session->server_.version = fmt::format("Cassandra {}", release_text);
  }
  session->server_.latency_ms = elapsed_ms(started);
  return session;
}

Result<std::shared_ptr<CqlConnection>> CassandraSession::connection() {
  // Held while reopening, so callers that arrive together wait and share one new connection. They
  // get a shared pointer, which keeps the object alive for a running request even if another
  // thread drops it from the session.
  std::lock_guard lock(connection_mutex_);
  if (connection_ && !connection_->broken()) return connection_;
  if (connection_) connection_->shut_down();
  // Cleared before the reopen, so that a failure leaves null behind and the next call tries again.
  connection_.reset();
  // keyspace_ holds the last keyspace that USE set, so the new connection starts in the same
  // keyspace as the lost one.
  Result<std::unique_ptr<CqlConnection>> reopened = CqlConnection::open(settings_, keyspace_);
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  connection_ = std::move(*reopened);
  // Statements prepared on the lost connection are known to the server by
  // id, which survives; the cache stays.
  return connection_;
}

// Called when a reply could not be decoded. It does not reconnect; the next send does that through
// connection().
void CassandraSession::drop_connection() {
  std::lock_guard lock(connection_mutex_);
  if (connection_) connection_->shut_down();
  connection_.reset();
}

// Sends one request and turns each kind of failure into an AppError. build receives the stream id
// and must put it in the frame it returns. server_code is written only when the server answers
// with an error, so the caller must give it a starting value.
Result<Frame> CassandraSession::send(const std::function<std::string(std::int16_t)>& build,
                                     std::uint32_t timeout_secs, const std::atomic<bool>* cancel,
                                     std::int32_t* server_code) {
  Result<std::shared_ptr<CqlConnection>> connection = this->connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Zero means no timeout was chosen and selects the default; it does not mean waiting forever.
  const std::uint32_t secs = timeout_secs == 0 ? kDefaultRequestSecs : timeout_secs;
  // The deadline is counted from here, after connection() has returned, so time spent reopening
  // does not use up the statement's own timeout.
  Answer<Frame> answer = (*connection)->request(build, Clock::now() + std::chrono::seconds(secs), cancel);
  if (!answer) {
    CqlFailure failure;
    switch (answer.error().kind) {
      case RequestFailure::Kind::cancelled: return std::unexpected(cancelled_error());
      case RequestFailure::Kind::timed_out:
        failure.category = CqlFailure::Category::client_timeout;
        failure.timeout = std::chrono::seconds(secs);
        break;
      case RequestFailure::Kind::lost:
        // A dropped connection, or one that broke on a frame, is opened
        // again by the next request, so the page offers the step that gets
        // there, the client's words in the detail.
        return std::unexpected(connection_lost_error(answer.error().text));
      case RequestFailure::Kind::busy:
        failure.category = CqlFailure::Category::other;
        failure.description = answer.error().text;
        break;
    }
    return std::unexpected(cql_execution_error(failure));
  }
  // For the transport an ERROR frame is a normal answer, so it has to be told apart here. The
  // connection is kept, since the exchange itself worked.
  if (answer->header.opcode == Opcode::error) {
    Result<ServerError> e = read_error(answer->body);
    if (!e) return std::unexpected(std::move(e.error()));
    // Handed out as a number so that run_page can recognise an unprepared statement without
    // reading the message.
    if (server_code) *server_code = e->code;
    CqlFailure failure;
    failure.category = CqlFailure::Category::server_answer;
    failure.code = e->code;
    failure.server_message = e->message;
    return std::unexpected(cql_execution_error(failure));
  }
  return std::move(*answer);
}

// ---- statements ---------------------------------------------------------------

StatementSettings CassandraSession::settings_snapshot() {
  // Returns a copy, so a statement works with one consistent set of settings even if an option
  // changes while it runs.
  std::lock_guard lock(settings_mutex_);
  return statement_settings_;
}

std::shared_ptr<std::atomic<bool>> CassandraSession::arm_cancel() {
  // Each operation gets a fresh flag, so a cancel aimed at an earlier one cannot stop a later one.
  // The list and the caller share ownership, and the caller must pass the flag to disarm_cancel
  // when done or it stays in the list.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(cancel_mutex_);
  cancel_signals_.push_back(flag);
  return flag;
}

void CassandraSession::disarm_cancel(const std::shared_ptr<std::atomic<bool>>& flag) {
  std::lock_guard lock(cancel_mutex_);
  // Compares pointers, so only this operation's flag goes and others running beside it stay armed.
  std::erase(cancel_signals_, flag);
}

Result<std::shared_ptr<const Prepared>> CassandraSession::prepare_cached(const std::string& text, bool refresh,
                                                                         std::uint32_t timeout_secs,
                                                                         const std::atomic<bool>* cancel) {
  // Held across the round trip to the server: a second caller with the same text then finds the
  // finished entry and does not prepare it again, while callers with other texts wait too.
  std::lock_guard lock(prepared_mutex_);
  if (auto it = prepared_.find(text); it != prepared_.end()) {
    if (!refresh) return it->second;
    // Removed before the request, so a PREPARE that fails does not leave the stale id in the
    // cache.
    prepared_.erase(it);
  }
  Result<Frame> frame = send([&](std::int16_t id) { return encode_prepare(id, text); }, timeout_secs, cancel);
  if (!frame) return std::unexpected(std::move(frame.error()));
  Result<ResultMessage> result = read_result(frame->body);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->kind != ResultMessage::Kind::prepared) {
    return std::unexpected(AppError::server("The server answered PREPARE without a prepared statement."));
  }
  auto prepared = std::make_shared<Prepared>(Prepared{result->prepared.id, result->prepared.markers});
  // A full cache is emptied as a whole, with no order of use kept. Requests still holding a
  // statement are not affected, as they share ownership of it.
  if (prepared_.size() >= kPreparedCacheSize) prepared_.clear();
  prepared_[text] = prepared;
  return prepared;
}

// Fixes everything that a statement's pages need in one request, so later pages keep the
// consistency, page size and tracing of the first even if the settings change in between.
Result<CqlRequest> CassandraSession::build_request(std::string_view text, Params params, std::int32_t page_size,
                                                   std::uint32_t timeout_secs, bool tracing,
                                                   const std::atomic<bool>* cancel) {
  CqlRequest request;
  request.text = std::string(text);
  const StatementSettings settings = settings_snapshot();
  // A consistency name that does not parse falls back to LOCAL_QUORUM, while a serial name that
  // does not parse leaves the field unset.
  request.consistency = parse_consistency_name(settings.consistency).value_or(Consistency::local_quorum);
  request.serial = parse_serial_consistency_name(settings.serial_consistency);
  request.page_size = std::max(page_size, 1);
  request.timeout_secs = timeout_secs;
  request.tracing = tracing;
  // Without values the text is sent as a plain query, which saves the PREPARE round trip. With
  // values the prepared markers are needed, because they give the type each value must be encoded
  // as.
  if (params.empty()) return request;
  Result<std::shared_ptr<const Prepared>> prepared = prepare_cached(request.text, false, timeout_secs, cancel);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const auto& markers = (*prepared)->markers;
  // Must come before the loop, which indexes markers by the position of the value. Two markers
  // with one value stop here.
  if (markers.size() != params.size()) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "The statement has {} parameter(s) but {} value(s) were given.", markers.size(), params.size())));
  }
  const std::vector<std::optional<std::string>> texts = text_values(params);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Positions are passed counting from 1, so the first value is parameter 1.
    Result<std::optional<CqlValue>> value = bind_parameter_value(i + 1, texts[i], markers[i].type);
    if (!value) return std::unexpected(std::move(value.error()));
    request.values.push_back(encode_cql_value(*value, markers[i].type));
  }
  request.prepared = *prepared;
  return request;
}

// Fetches and decodes one page. An empty paging_state asks for the first page; otherwise it must
// be the state returned with the page before, used with the same request.
Result<PageRead> CassandraSession::run_page(const CqlRequest& request, const std::string& paging_state,
                                            const CellLimits& limits, const std::atomic<bool>* cancel) {
  QueryParameters p;
  p.consistency = request.consistency;
  p.values = request.values;
  p.page_size = request.page_size;
  if (!paging_state.empty()) p.paging_state = paging_state;
  p.serial_consistency = request.serial;
  std::shared_ptr<const Prepared> prepared = request.prepared;
  // Only a starting value, as a Result needs one; the first pass of the loop replaces it.
  Result<Frame> frame = std::unexpected(AppError::internal(""));
  // A server that forgot the statement (restarted, evicted it) gets it
  // prepared again, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::int32_t code = 0;
    // The lambda reads prepared by reference, so the second attempt sends the new id. A null
    // prepared means that the request has no values and goes out as text.
    frame = send(
        [&](std::int16_t id) {
          return prepared ? encode_execute(id, prepared->id, p, request.tracing)
                          : encode_query(id, request.text, p, request.tracing);
        },
        request.timeout_secs, cancel, &code);
    // Only an "unprepared" answer to a prepared statement, on the first attempt, leads to a retry.
    // The server did not run the statement in that case, so sending it again cannot apply a write
    // twice.
    if (frame || !prepared || code != server_code::unprepared || attempt == 1) break;
    Result<std::shared_ptr<const Prepared>> again = prepare_cached(request.text, true, request.timeout_secs, cancel);
    if (!again) return std::unexpected(std::move(again.error()));
    prepared = *again;
  }
  if (!frame) return std::unexpected(std::move(frame.error()));
  Result<DecodedPage> page = decode_result_page(*frame, limits.max_text_bytes, limits.binary_head_bytes);
  if (!page) {
    // After a reply that cannot be decoded the connection is not used again; the next request
    // opens a new one.
    drop_connection();
    return std::unexpected(std::move(page.error()));
  }
  PageRead out;
  // Copied before the next line moves the whole decoded page away.
  out.paging_state = page->paging_state;
  out.page = std::move(*page);
  out.tracing_id = frame->tracing_id;
  return out;
}

// Appends rows until there are n, taking buffered ones first and then asking the server. The
// header stays empty when no page was fetched, as when the buffer alone met the limit.
Result<std::optional<CassandraSession::Header>> CassandraSession::read_rows(OpenResult& open, std::uint32_t n,
                                                                            std::vector<CellRow>& rows,
                                                                            const std::atomic<bool>* cancel) {
  std::optional<Header> header;
  while (rows.size() < n && !open.buffered.empty()) {
    rows.push_back(std::move(open.buffered.front()));
    open.buffered.pop_front();
  }
  // Loops on the row count and not on pages, because a server page can be short or even empty and
  // still carry a paging state.
  while (rows.size() < n && open.more) {
    open.more = false;
    Result<PageRead> page = run_page(open.request, open.paging_state, kEditorLimits, cancel);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!header) {
      header = Header{page->page.columns, page->page.warnings, page->tracing_id, page->page.rows_result};
    }
    // Rows over the limit are buffered, so the page size need not match n: with pages of 100 and n
    // = 150, the second page gives 50 rows now and keeps 50 for the next call.
    for (CellRow& row : page->page.rows) {
      if (rows.size() < n) rows.push_back(std::move(row));
      else open.buffered.push_back(std::move(row));
    }
    open.more = page->paging_state.has_value();
    open.paging_state = page->paging_state.value_or("");
  }
  return header;
}

// Answers from the session's settings without sending anything. The caller must have checked that
// words is not empty and starts with one of the four commands, since PAGING is assumed when
// nothing else matched.
Result<StatementResult> CassandraSession::client_command(const std::vector<std::string>& words) {
  const bool serial = words[0] == "SERIAL";
  // "CONSISTENCY ONE" has its argument at index 1, and "SERIAL CONSISTENCY LOCAL_SERIAL" at index
  // 2.
  const std::size_t arg_at = serial ? 2 : 1;
  const std::optional<std::string> arg =
      words.size() > arg_at && !words[arg_at].empty() ? std::optional(words[arg_at]) : std::nullopt;
  if (words[0] == "CONSISTENCY" || serial) {
    const std::string name = serial ? "SERIAL CONSISTENCY" : "CONSISTENCY";
    if (!arg) {
      const StatementSettings s = settings_snapshot();
      return text_command_outcome(name, serial ? fmt::format("Current serial consistency level is {}.",
                                                             s.serial_consistency)
                                               : fmt::format("Current consistency level is {}.", s.consistency));
    }
    if (serial ? !one_of(*arg, kSerialNames) : !one_of(*arg, kConsistencyNames)) {
      return std::unexpected(serial ? not_one_of_error(*arg, kSerialNames) : not_one_of_error(*arg, kConsistencyNames));
    }
    {
      std::lock_guard lock(settings_mutex_);
      (serial ? statement_settings_.serial_consistency : statement_settings_.consistency) = *arg;
    }
    return text_command_outcome(name, serial ? fmt::format("Serial consistency level set to {}.", *arg)
                                             : fmt::format("Consistency level set to {}.", *arg));
  }
  if (words[0] == "TRACING") {
    // An empty optional equals neither word, so TRACING alone falls through and reports the
    // current state, as does any other argument.
    if (arg == "ON" || arg == "OFF") {
      std::lock_guard lock(settings_mutex_);
      statement_settings_.tracing = *arg == "ON";
      return text_command_outcome("TRACING", fmt::format("Tracing {}.", *arg == "ON" ? "enabled" : "disabled"));
    }
    return text_command_outcome("TRACING", fmt::format("Tracing is {}.", settings_snapshot().tracing ? "on" : "off"));
  }
  // PAGING
  const auto reply = [](std::optional<std::uint32_t> size) {
    return text_command_outcome("PAGING", fmt::format("Page size: {}.", size ? std::to_string(*size) : "the row limit"));
  };
  if (!arg) return reply(settings_snapshot().page_size);
  std::optional<std::uint32_t> size;
  if (*arg == "ON") {
    // No size means that run_statement derives it from the row limit. OFF still reads in pages, of
    // kEditorPageSize rows.
    size = std::nullopt;
  } else if (*arg == "OFF") {
    size = kEditorPageSize;
  } else {
    std::string_view digits = *arg;
    // std::from_chars does not accept a plus sign, so one is removed: "+500" reads as 500, while
    // "++5" is still refused.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The check on end refuses trailing characters, as in "10x", and ec catches numbers too large
    // for 32 bits.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n < 1 ||
        n > static_cast<std::int32_t>(kEditorPageSize)) {
      return std::unexpected(AppError::invalid_input("The page size is between 1 and 5000."));
    }
    size = static_cast<std::uint32_t>(n);
  }
  {
    std::lock_guard lock(settings_mutex_);
    statement_settings_.page_size = size;
  }
  return reply(size);
}

Result<StatementResult> CassandraSession::use_keyspace(std::string_view text, std::uint32_t timeout_secs,
                                                      const std::atomic<bool>* cancel) {
  // The caller has checked that the text starts with USE, so dropping three characters is in
  // range.
  std::string_view name = trim_spaces(text.substr(3));
  // A quoted name is already in the form USE takes it, case kept.
  const std::string keyspace(name);
  Result<Frame> frame = send([&](std::int16_t id) { return encode_query(id, "USE " + keyspace, {}, false); },
                             timeout_secs, cancel);
  if (!frame) return std::unexpected(AppError::invalid_input(redact_secrets(frame.error().message)));
  {
    // Stored only once the server has accepted the name, since connection() reopens with it. The
    // lock cannot be taken earlier, because send() locks the same mutex through connection().
    std::lock_guard lock(connection_mutex_);
    keyspace_ = keyspace;
  }
  StatementResult out;
  out.command_tag = "USE";
  return out;
}

// Gives the plain name without CQL quoting: an unquoted Sales becomes sales, as the server folds
// it, while a quoted one keeps its case.
std::string CassandraSession::current_keyspace() {
  std::lock_guard lock(connection_mutex_);
  if (!keyspace_) return server_.database;
  std::string_view k = *keyspace_;
  if (k.size() >= 2 && k.front() == '"' && k.back() == '"') {
    std::string out;
    k = k.substr(1, k.size() - 2);
    for (std::size_t i = 0; i < k.size(); ++i) {
      out += k[i];
      // Skips the second of two quotes, since a doubled quote inside a quoted name stands for one:
      // a""b gives a"b.
      if (k[i] == '"' && i + 1 < k.size() && k[i + 1] == '"') ++i;
    }
    return out;
  }
  std::string out(k);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Judges by the text alone and so runs before anything is sent, both for execute and for
// stream_pages.
Result<void> CassandraSession::refuse_writes_when_read_only(std::string_view text) {
  if (server_.read_only && writes(text)) return std::unexpected(read_only_error());
  return {};
}

Result<StatementResult> CassandraSession::execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                                  std::uint32_t timeout_secs) {
  // A limit of 0 becomes 1. A timeout of 0 passes the next line unchanged and gets its default in
  // send().
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxRowLimit);
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  std::string_view text = trim_spaces(sql);
  while (!text.empty() && text.back() == ';') text = trim_spaces(text.substr(0, text.size() - 1));

  // Held until the statement ends, so execute, fetch_more and release_result take turns on
  // open_result_. The previous result is closed even when the new text turns out to be a client
  // command or fails.
  std::lock_guard open_lock(open_mutex_);
  open_result_.reset();

  const std::vector<std::string> words = command_words(text);
  // SERIAL counts only when CONSISTENCY follows. These commands change nothing but local settings,
  // which is why they come before the read-only check.
  if (!words.empty() && (words[0] == "CONSISTENCY" || words[0] == "TRACING" || words[0] == "PAGING" ||
                         (words[0] == "SERIAL" && words.size() > 1 && words[1] == "CONSISTENCY"))) {
    return client_command(words);
  }
  // Returns early on a refusal, so it has to stay ahead of arm_cancel; otherwise the flag would
  // never be disarmed.
  CV_TRY(refuse_writes_when_read_only(text));
  // Armed before anything is sent: the PREPARE of a statement with values
  // and a USE wait on the server as its rows do.
  const auto flag = arm_cancel();
  Result<StatementResult> out = run_statement(text, params, row_limit, timeout_secs, flag.get());
  disarm_cancel(flag);
  return out;
}

// Kept apart from execute so that each early return here still passes through disarm_cancel there.
Result<StatementResult> CassandraSession::run_statement(std::string_view text, Params params, std::uint32_t row_limit,
                                                        std::uint32_t timeout_secs, const std::atomic<bool>* cancel) {
  // The character after USE must be blank or missing, so a word that merely starts with those
  // letters is not taken for the command.
  if (text.size() >= 3 && sql_text::iequals(text.substr(0, 3), "USE") &&
      (text.size() == 3 || is_blank(text[3]))) {
    return use_keyspace(text, timeout_secs, cancel);
  }

  const StatementSettings settings = settings_snapshot();
  // A size set by the user wins. Otherwise a row limit of 200 asks for pages of 200, and a limit
  // above kEditorPageSize is read in several pages.
  const auto page_size = static_cast<std::int32_t>(settings.page_size.value_or(std::min(row_limit, kEditorPageSize)));
  Result<CqlRequest> request = build_request(text, params, page_size, timeout_secs, settings.tracing, cancel);
  if (!request) return std::unexpected(std::move(request.error()));
  // Starts with more set to true and no paging state, which makes read_rows fetch the first page.
  OpenResult open{std::move(*request), true, "", {}};
  std::vector<CellRow> rows;
  Result<std::optional<Header>> header = read_rows(open, row_limit, rows, cancel);
  if (!header) return std::unexpected(std::move(header.error()));

  StatementResult out;
  // A statement that returns no rows, such as an INSERT, leaves page unset, which differs from a
  // SELECT that found nothing.
  if (*header && (*header)->rows_result) out.page = ResultPage{(*header)->columns, std::move(rows)};
  // A paging state only says that there may be more, so a later fetch_more can come back with no
  // rows.
  out.has_more = open.more || !open.buffered.empty();
  out.command_tag = leading_keyword(text, Flavor::cql);
  if (*header) {
    out.notices = (*header)->warnings;
    if ((*header)->tracing_id) {
      const std::string id = uuid_text_of(*(*header)->tracing_id);
      out.notices.push_back(
          fmt::format("Tracing session {}: SELECT * FROM system_traces.events WHERE session_id = {};", id, id));
    }
  }
  if (out.has_more) open_result_ = std::move(open);
  return out;
}

Result<RowsPage> CassandraSession::fetch_more(std::uint32_t limit) {
  const auto started = Clock::now();
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxRowLimit);
  std::lock_guard open_lock(open_mutex_);
  if (!open_result_) return std::unexpected(AppError::invalid_input("No more rows: the result was closed by a newer query."));
  // Taken out before reading, so an error on the way leaves the result closed and the next call
  // reports that. The reset is needed because moving from an optional does not empty it.
  OpenResult open = std::move(*open_result_);
  open_result_.reset();
  std::vector<CellRow> rows;
  const auto flag = arm_cancel();
  Result<std::optional<Header>> header = read_rows(open, limit, rows, flag.get());
  disarm_cancel(flag);
  if (!header) return std::unexpected(std::move(header.error()));
  RowsPage out;
  out.rows = std::move(rows);
  out.has_more = open.more || !open.buffered.empty();
  out.duration_ms = elapsed_ms(started);
  if (out.has_more) open_result_ = std::move(open);
  return out;
}

// Frees only client-side state and sends nothing to the server. It waits for a running statement,
// as that holds the same mutex.
bool CassandraSession::release_result() {
  std::lock_guard open_lock(open_mutex_);
  const bool had = open_result_.has_value();
  open_result_.reset();
  return had;
}

// Raises the flag of each armed operation and returns without waiting for them to stop. It must
// not take open_mutex_, which the statement to be cancelled is holding.
Result<void> CassandraSession::cancel() {
  std::lock_guard lock(cancel_mutex_);
  for (const auto& flag : cancel_signals_) flag->store(true);
  return {};
}

// Only stops what is running; the connection is shut down by the destructor.
Result<void> CassandraSession::close() {
  (void)cancel();
  return {};
}

// Passes pages to the sink as they arrive, so it holds one page at a time however long the result
// is. The timeout of 0 selects the default, counted anew for each page.
Result<void> CassandraSession::stream_pages(std::string_view sql, Params params, const CellLimits& limits,
                                            const RowSink& sink, const std::atomic<bool>* cancel) {
  std::string_view text = trim_spaces(sql);
  CV_TRY(refuse_writes_when_read_only(text));
  Result<CqlRequest> request = build_request(text, params, kStreamPageSize, 0, false, cancel);
  if (!request) return std::unexpected(std::move(request.error()));
  std::string state;
  std::vector<ColumnMeta> columns;
  bool first = true;
  for (;;) {
    Result<PageRead> page = run_page(*request, state, limits, cancel);
    if (!page) return std::unexpected(std::move(page.error()));
    if (first) columns = page->page.columns;
    first = false;
    // Called for the first page even if it has no rows, so the sink still learns the columns. An
    // error from the sink ends the reading.
    CV_TRY(sink(columns, page->page.rows));
    // The end is marked by a missing paging state and not by an empty page.
    if (!page->paging_state) return {};
    state = *page->paging_state;
  }
}

// Gathers all pages in memory with no row cap of its own, so the statement has to carry the limit.
// It does not touch open_result_, so a result open in the editor can still be continued.
Result<ResultPage> CassandraSession::query_page(std::string_view, std::string_view sql, Params params,
                                                const CellLimits& limits) {
  ResultPage out;
  bool first = true;
  // A grid page, too, waits on the node for its pages: cancel reaches it.
  const auto flag = arm_cancel();
  Result<void> read = stream_pages(sql, params, limits, [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) {
    if (first) out.columns.assign(columns.begin(), columns.end());
    first = false;
    for (CellRow& row : rows) out.rows.push_back(std::move(row));
    return Result<void>{};
  }, flag.get());
  // Disarmed before the result is checked, because CV_TRY returns at once on an error.
  disarm_cancel(flag);
  CV_TRY(read);
  return out;
}

Result<void> CassandraSession::stream_rows(std::string_view, std::string_view sql, Params params,
                                           const RowSink& sink) {
  // An export needs whole values, so neither cell limit may cut anything.
  constexpr CellLimits kWhole{UINT64_MAX, UINT64_MAX};
  // An export cancels through cancel(), which must reach the page it waits for.
  const auto flag = arm_cancel();
  Result<void> out = stream_pages(sql, params, kWhole, sink, flag.get());
  disarm_cancel(flag);
  return out;
}

// The first text of each entry is the name set_session_option accepts, so the two functions have
// to change together.
std::vector<SessionOption> CassandraSession::session_options() {
  const StatementSettings s = settings_snapshot();
  const auto names = [](const auto& list) { return std::vector<std::string>(std::begin(list), std::end(list)); };
  return {
      {"consistency", "Consistency", s.consistency, names(kConsistencyNames)},
      {"serial_consistency", "Serial consistency", s.serial_consistency, names(kSerialNames)},
      {"page_size", "Page size", s.page_size ? std::to_string(*s.page_size) : "100", {"100", "500", "1000", "5000"}},
  };
}

Result<std::vector<SessionOption>> CassandraSession::set_session_option(std::string_view name,
                                                                        const json::Value& value) {
  // A number and a string give the same text, so 500 and "500" are both accepted, and names may
  // come in lower case. Other JSON types become an empty text.
  const std::string text = value.is_string() ? ascii_upper(trim_spaces(value.as_string()))
                           : value.is_number() ? std::to_string(value.as_int())
                                               : std::string();
  const auto invalid = [&] {
    return std::unexpected(AppError::invalid_input(redact_secrets(fmt::format("`{}` is not a valid {}.", text, name))));
  };
  if (name == "page_size") {
    // Narrower than the PAGING command, which takes any size in its range. As only these four
    // texts pass, std::stoul below cannot throw.
    if (text != "100" && text != "500" && text != "1000" && text != "5000") return invalid();
    std::lock_guard lock(settings_mutex_);
    statement_settings_.page_size = static_cast<std::uint32_t>(std::stoul(text));
  } else if (name == "serial_consistency") {
    if (!parse_serial_consistency_name(text)) return invalid();
    std::lock_guard lock(settings_mutex_);
    statement_settings_.serial_consistency = text;
  } else if (name == "consistency") {
    if (!parse_consistency_name(text)) return invalid();
    std::lock_guard lock(settings_mutex_);
    statement_settings_.consistency = text;
  } else {
    return std::unexpected(
        AppError::unsupported(redact_secrets(fmt::format("This connection has no setting `{}`.", name))));
  }
  // Returns the full list again, so the caller sees the settings as they stand after the change.
  return session_options();
}

// Runs the session's own catalog queries at fixed consistency levels, whatever the user has set.
// No cancel flag is passed, so cancel() does not stop them, and they use the default timeout.
Result<std::vector<TextRow>> CassandraSession::catalog_rows(std::string_view cql,
                                                           const std::vector<std::string>& values) {
  QueryParameters p;
  p.consistency = Consistency::local_quorum;
  p.serial_consistency = Consistency::local_serial;
  // Values are sent as their raw bytes without a PREPARE to learn the types, so each marker in cql
  // must stand for a text value.
  for (const std::string& v : values) p.values.emplace_back(v);
  Result<Frame> frame = send([&](std::int16_t id) { return encode_query(id, cql, p, false); }, 0, nullptr);
  if (!frame) return std::unexpected(std::move(frame.error()));
  Result<ResultMessage> result = read_result(frame->body);
  if (!result) {
    drop_connection();
    return std::unexpected(AppError::internal(fmt::format("Could not read the result: {}", result.error().message)));
  }
  Result<std::vector<ValueRow>> rows = collect_result_rows(*result);
  if (!rows) {
    drop_connection();
    return std::unexpected(std::move(rows.error()));
  }
  std::vector<TextRow> out;
  out.reserve(rows->size());
  for (const ValueRow& row : *rows) {
    TextRow texts;
    // A null stays an empty optional, so callers can tell it from an empty text.
    for (const auto& v : row) texts.push_back(v ? std::optional(cql_value_text(*v)) : std::nullopt);
    out.push_back(std::move(texts));
  }
  return out;
}

}  // namespace cv::cassandra
