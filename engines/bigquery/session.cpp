/*
 * Runs SQL as query jobs over the REST client and turns their results into pages, row streams and
 * notices. A statement becomes a request in statement_request, is inserted under a job id chosen
 * here, and is waited for until its first page; a cursor built from that page then yields the rows
 * through take_rows. Two locks split the shared state: open_mutex_ guards the cursor that execute
 * leaves for fetch_more, and running_mutex_ guards the list of runs that cancel works from. They
 * are separate so that cancel can get through while execute holds open_mutex_ for the whole run.
 * Each listed run goes through start_run, remember_job once the insert is answered, and forget_run
 * at the end.
 */
#include "engines/bigquery/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/fs/user_file.hpp"
#include "core/engine/param_text.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engines/bigquery/parameters.hpp"
#include "engines/bigquery/values.hpp"

namespace cv::bigquery {
namespace {

// Serves both as the size of the first page asked for and as the largest batch given to a sink:
// 4500 rows can go out as 2000, 2000 and 500.
constexpr std::size_t kStreamBatchRows = 2000;
constexpr std::size_t kStreamPageFloor = 50000;
constexpr std::uint32_t kCatalogTimeoutSecs = 120;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// A missing key and a blank value are the same to callers: both give none, and " eu " gives "eu".
std::optional<std::string> property(const ConnConfig& config, const std::string& key) {
  auto it = config.properties.find(key);
  if (it == config.properties.end()) return std::nullopt;
  std::string value(sql_text::trim_spaces(it->second));
  if (value.empty()) return std::nullopt;
  return value;
}

// Why a file could not be read, in a few words.
std::string read_failure(int error) {
  switch (error) {
    case ENOENT:
      return "not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EISDIR:
      return "it is a folder";
    default:
      return std::strerror(error);
  }
}

Result<std::string> read_key_file(const std::string& path) {
  const auto refuse = [](std::string reason) {
    return std::unexpected(
        AppError::auth(fmt::format("The key file could not be read ({}).", reason))
            .with_action("Choose the service account's JSON key file again."));
  };
  // A service account key is a few KB; a larger file is no key.
  constexpr std::uint64_t kMaxKeyFileBytes = 1u << 20;
  // The cap is 1048576 bytes. ENODEV is tested before the general refusal because a path that is
  // no regular file has its own error.
  auto read = read_user_file_fd(path, kMaxKeyFileBytes);
  if (!read && read.error() == ENODEV) return std::unexpected(not_a_regular_file(path));
  if (!read) return refuse(read_failure(read.error()));
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) return refuse("not UTF-8 text");
  return text;
}

// The order decides: IAM sign-in wins even when a key file is also set, and a blank key_file
// counts as not set. A key file that is set but cannot be read or loaded is an error and never
// falls through to Anonymous.
Result<GoogleCredentials> choose_credentials(const ConnConfig& config) {
  if (std::holds_alternative<GcpIamAuth>(config.auth)) return GcloudCli{};
  if (std::optional<std::string> key_file = property(config, "key_file")) {
    auto text = read_key_file(*key_file);
    if (!text) return std::unexpected(std::move(text.error()));
    return load_credentials(*text);
  }
  return Anonymous{};
}

}  // namespace

// Fails only when query_parameters refuses the values. The time-out is left for the caller to set,
// and callers that must not be tied to the session's location or dataset clear those fields on the
// returned request.
Result<QueryJobRequest> statement_request(const BigQueryClient& client, std::string_view sql,
                                          Params params, bool infer) {
  std::vector<TextParam> values;
  values.reserve(params.size());
  for (const ParamValue& value : params) values.push_back(param_value_text(value));
  auto parameters = query_parameters(sql, values, infer);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  QueryJobRequest request;
  request.query = std::string(sql);
  request.parameters = std::move(parameters->entries);
  request.named = parameters->named;
  request.location = client.location;
  request.use_default_dataset = true;
  return request;
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // std::from_chars takes a leading minus but not a plus, so the plus is removed first. The whole
  // text must be used up: "+42" gives 42, "12x" gives none because parsing stops at the x, and
  // 9223372036854775808 gives none because it is one past the range.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Looks at every statement of the text, so "SELECT 1; DELETE FROM t WHERE true" is refused for its
// second one. The verdict comes from the analysis of the text alone, before anything is sent.
Result<void> refuse_writes(std::string_view sql) {
  for (const StatementInfo& statement : analyze_statements(sql, Flavor::bigquery)) {
    if (statement.writes) {
      return std::unexpected(
          AppError::permission("This connection is read-only.")
              .with_action("Edit the connection and turn off Read-only to change data."));
    }
  }
  return {};
}

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  // Same scheme as signed_decimal, but an unsigned target makes from_chars reject a minus, so "-1"
  // gives none instead of wrapping round.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// Keeps a page between 1 and kMaxRowLimit rows: 0 becomes 1 and 250000 becomes 100000.
std::uint32_t clamp_rows(std::uint32_t n) { return n == 0 ? 1 : std::min(n, kMaxRowLimit); }

}  // namespace

// ---- statistics -------------------------------------------------------------

std::string format_byte_count(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so the largest count prints as "16384.0 PiB". The unit is chosen
  // before rounding: 1048576 bytes print as "1.0 MiB", but one byte fewer stays below the step and
  // prints as "1024.0 KiB".
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  // fmt rounds the exact binary value half to even.
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::optional<std::uint64_t> stats_u64(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const json::Value* v = object.find(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return unsigned_decimal(v->as_string());
  // A JSON number may be held as signed or unsigned, so both are taken. A negative or fractional
  // number gives none, not a converted value.
  if (v->type() == json::Type::integer) {
    if (v->as_int() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v->as_int());
  }
  if (v->type() == json::Type::unsigned_integer) return v->as_uint();
  return std::nullopt;
}

// Joins whichever figures are present, in a fixed order. With "1536" bytes processed and "2500"
// slot milliseconds it gives "BigQuery: 1.5 KiB processed · 2.5 slot seconds." A zero is still a
// figure and prints as "0 B processed"; a cacheHit of false adds nothing.
std::optional<std::string> statistics_notice(const json::Value& statistics) {
  if (!statistics.is_object()) return std::nullopt;
  const json::Value* q = statistics.find("query");
  if (!q) return std::nullopt;
  std::vector<std::string> parts;
  // The figure inside "query" is preferred; the one at the top level of the statistics is used
  // only when the inner one is absent or unreadable.
  std::optional<std::uint64_t> processed = stats_u64(*q, "totalBytesProcessed");
  if (!processed) processed = stats_u64(statistics, "totalBytesProcessed");
  if (processed) parts.push_back(format_byte_count(*processed) + " processed");
  if (auto billed = stats_u64(*q, "totalBytesBilled")) {
    parts.push_back(format_byte_count(*billed) + " billed");
  }
  if (const json::Value* hit = q->find("cacheHit"); hit && hit->is_bool() && hit->as_bool()) {
    parts.push_back("from cache");
  }
  if (auto slot = stats_u64(*q, "totalSlotMs")) {
    parts.push_back(fmt::format("{:.1f} slot seconds", static_cast<double>(*slot) / 1000.0));
  }
  if (parts.empty()) return std::nullopt;
  std::string out = "BigQuery: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " \u00b7 ";
    out += parts[i];
  }
  out += ".";
  return out;
}

// Takes the count only in its string form; a JSON number gives none here, unlike in stats_u64.
std::optional<std::uint64_t> dml_affected_rows(const json::Value& statistics) {
  const json::Value* v = json_at(statistics, {"query", "numDmlAffectedRows"});
  if (!v || !v->is_string()) return std::nullopt;
  return unsigned_decimal(v->as_string());
}

// ---- open -------------------------------------------------------------------

Result<std::shared_ptr<BigQuerySession>> BigQuerySession::open(const ConnectRequest& request,
                                                               const SessionOptions& options) {
  // The latency reported at the end is measured from here, so it covers reading the key and CA
  // files as well as the probe.
  const auto start = std::chrono::steady_clock::now();
  const ConnConfig& config = request.config;
  BigQueryClient client;
  auto base = resolve_base_url(config.properties);
  if (!base) return std::unexpected(std::move(base.error()));
  client.base_url = std::move(*base);
  client.http.connect_timeout = std::chrono::seconds(config.connect_timeout_secs);
  // Only prefer and require turn verification off; every other mode leaves it on.
  client.http.verify = config.ssl_mode != SslMode::prefer && config.ssl_mode != SslMode::require;
  client.http.extra_roots_pem = options.extra_roots_pem;
  if (const std::optional<std::string>& ca = config.tls_files.ca_file; ca && !ca->empty()) {
    // Read now, so a file that is gone is named before any request.
    if (auto opened = open_user_file_fd(*ca); !opened) {
      if (opened.error() == ENODEV) return std::unexpected(not_a_regular_file(*ca));
      return std::unexpected(AppError::with_kind_hint(
          ErrorKind::tls, fmt::format("Could not read the CA file: {}: {}", *ca, std::strerror(opened.error()))));
    }
    client.http.ca_file = *ca;
  }
  client.uses_https = client.base_url.starts_with("https://");
  // The connection's database setting is the project that the probe, the jobs and the reported
  // database name use.
  client.project = std::string(sql_text::trim_spaces(config.database));
  client.dataset = property(config, "dataset");
  client.location = property(config, "location");
  auto credentials = choose_credentials(config);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  client.credentials = std::move(*credentials);

  // Lists at most one dataset: a small request that still needs the address, the credentials and
  // the project to work together, so a wrong setting fails the opening and not the first
  // statement.
  ApiRequest probe;
  const std::vector<std::string> segments{"datasets"};
  probe.url = api_url(client, client.project, segments);
  probe.query = {{"maxResults", "1"}};
  auto answered = send_authorized(client, probe);
  if (!answered) return std::unexpected(std::move(answered.error()));

  ServerInfo info;
  info.engine = config.engine;
  info.version = "BigQuery (REST API v2)";
  if (client.uses_https) {
    TlsInfo tls;
    tls.verified = config.ssl_mode == SslMode::verify_ca || config.ssl_mode == SslMode::verify_full;
    tls.mode = config.ssl_mode;
    info.tls = tls;
  }
  // The other kinds of credentials carry no account name here, so the user stays unset for them.
  if (const auto* account = std::get_if<ServiceAccount>(&client.credentials)) {
    info.user = account->client_email;
  }
  info.database = client.project;
  info.read_only = config.read_only;
  info.latency_ms = elapsed_ms(start);
  // The constructor is private, which std::make_shared could not reach. The info must be complete
  // by now, since it copies the project and the account from the client that is moved away here.
  return std::shared_ptr<BigQuerySession>(new BigQuerySession(std::move(client), std::move(info)));
}

const SqlDialect& BigQuerySession::dialect() const { return bigquery_dialect(); }

// ---- runners ------------------------------------------------------------------

void BigQuerySession::abandon_job(const JobRef& job) {
  // Best effort: the outcome is dropped and the call is held to kCancelWait, so a service that has
  // stopped answering delays the caller by about a second at most.
  CallLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kCancelWait;
  (void)cancel_job(client_, job, limits);
}

std::pair<std::uint64_t, std::shared_ptr<http::Cancel>> BigQuerySession::start_run(const JobRef& job) {
  // The signal is shared between the list and the runner, so a copy of the entry taken by cancel()
  // can still be raised after the run has been forgotten. Runs are numbered from 1 and found by
  // that number, because the job reference of an entry changes once the insert is answered.
  auto cancel = std::make_shared<http::Cancel>();
  std::lock_guard lock(running_mutex_);
  const std::uint64_t run = ++next_run_;
  running_.push_back({run, job, cancel});
  return {run, std::move(cancel)};
}

void BigQuerySession::remember_job(std::uint64_t run, const JobRef& job) {
  std::lock_guard lock(running_mutex_);
  // Replaces the fallback reference with the one the service answered, so that a cancel from now
  // on names the right job. A run no longer listed is left alone.
  for (RunningJob& entry : running_) {
    if (entry.run == run) entry.job = job;
  }
}

void BigQuerySession::forget_run(std::uint64_t run) {
  std::lock_guard lock(running_mutex_);
  std::erase_if(running_, [&](const RunningJob& entry) { return entry.run == run; });
}

bool BigQuerySession::job_running() const {
  std::lock_guard lock(running_mutex_);
  return !running_.empty();
}

Result<std::pair<JobRef, QueryPage>> BigQuerySession::run_query_job(const QueryJobRequest& request,
                                                                    std::uint32_t page_size) {
  // The id is made here and not by the service, so the run can be listed, and its job named in a
  // cancel, before the insert has been answered.
  auto job_id = new_job_id();
  if (!job_id) return std::unexpected(std::move(job_id.error()));
  const JobRef fallback{client_.project, *job_id, request.location};
  const auto [run, cancel] = start_run(fallback);
  CallLimits limits;
  limits.cancel = cancel.get();
  // Zero means no limit, and no deadline is set. With 30 the calls below give up after 31 seconds,
  // which leaves the service a second to report its own time-out first.
  if (request.timeout_secs != 0) {
    limits.deadline = std::chrono::steady_clock::now() +
                      std::chrono::seconds(request.timeout_secs) + kDeadlineGrace;
  }
  const auto past_deadline = [&] {
    return limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline;
  };
  // Wrapped in a lambda so that each early return still passes through the error mapping and
  // forget_run below; a plain return here would leave the run listed and job_running() true for
  // good.
  Result<std::pair<JobRef, QueryPage>> outcome = [&]() -> Result<std::pair<JobRef, QueryPage>> {
    auto inserted = insert_query_job(client_, request, *job_id, limits);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    JobRef job = inserted_job_ref(*inserted, fallback);
    remember_job(run, job);
    auto page = wait_for_results(client_, job, page_size, limits);
    if (!page) return std::unexpected(std::move(page.error()));
    return std::pair{std::move(job), std::move(*page)};
  }();
  // Only a failure is rewritten: a result that arrives late is kept. A raised signal is ruled out
  // first, so a cancel that falls near the deadline is still reported as a cancel.
  if (!outcome && !cancel->raised() && past_deadline()) {
    JobRef job = fallback;
    {
      // The list holds the newest reference: the answered one if the insert got that far, else the
      // fallback. The lock ends before abandon_job, whose network wait would otherwise hold up
      // cancel() and other runs.
      std::lock_guard lock(running_mutex_);
      for (const RunningJob& entry : running_) {
        if (entry.run == run) job = entry.job;
      }
    }
    abandon_job(job);
    outcome = std::unexpected(
        AppError::timeout(fmt::format("The statement ran longer than {} s and was stopped.",
                                      request.timeout_secs))
            .with_action("Narrow the query or raise the statement timeout in Settings."));
  } else if (!outcome && cancel->raised()) {
    // Whatever error the interrupted call gave, the user sees the cancel. A run that finished
    // before the signal took effect keeps its result.
    outcome = std::unexpected(statement_cancelled());
  }
  forget_run(run);
  return outcome;
}

// Bound to the cursor whose later pages it reads, for their cells' columns and limits.
PageReader BigQuerySession::page_reader(const BigQueryCursor& cursor, const CallLimits& limits) const {
  // The cursor and the limits are captured by reference and read on each call, so the cursor must
  // stay in place, neither moved nor destroyed, while the reader is in use.
  return [this, &cursor, &limits](const JobRef& job, const QueryPairs& query) {
    return read_results_page(client_, job, query, cursor.fields, cursor.text_limit,
                             cursor.binary_head, limits);
  };
}

Result<std::uint64_t> BigQuerySession::stream_query_job(std::string_view sql, Params params,
                                                        std::size_t text_limit,
                                                        std::size_t binary_head,
                                                        const RowSink& sink, std::chrono::seconds silence) {
  auto made = statement_request(client_, sql, params, false);
  if (!made) return std::unexpected(std::move(made.error()));
  return stream_request(*made, text_limit, binary_head, sink, silence);
}

// Follows the steps of run_query_job but sets no overall deadline: the local calls are bounded by
// the silence between bytes, so a long result may go on for as long as data keeps coming.
Result<std::uint64_t> BigQuerySession::stream_request(const QueryJobRequest& request,
                                                      std::size_t text_limit,
                                                      std::size_t binary_head,
                                                      const RowSink& sink, std::chrono::seconds silence) {
  auto job_id = new_job_id();
  if (!job_id) return std::unexpected(std::move(job_id.error()));
  const JobRef fallback{client_.project, *job_id, request.location};
  // Listed as running, so cancel() stops the insert, the wait and every page read.
  const auto [run, cancel] = start_run(fallback);
  CallLimits limits;
  limits.cancel = cancel.get();
  limits.silence = silence;
  Result<std::uint64_t> streamed = [&]() -> Result<std::uint64_t> {
    auto inserted = insert_query_job(client_, request, *job_id, limits);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    JobRef job = inserted_job_ref(*inserted, fallback);
    remember_job(run, job);
    auto first = wait_for_results(client_, job, kStreamBatchRows, limits);
    if (!first) return std::unexpected(std::move(first.error()));
    // The reader below is bound to this very object, so both live and die inside the lambda.
    BigQueryCursor cursor = cursor_from_page(job, *first, text_limit, binary_head);
    cursor.page_floor = kStreamPageFloor;
    const std::vector<ColumnMeta> columns = column_metas(cursor.fields);
    const PageReader reader = page_reader(cursor, limits);
    std::uint64_t total = 0;
    while (true) {
      // Rows already fetched are handed out without a network call, so the signal has to be tested
      // here too, or a cancel could go unnoticed until the next page read.
      if (cancel->raised()) return std::unexpected(statement_cancelled());
      auto taken = take_rows(cursor, kStreamBatchRows, reader);
      if (!taken) return std::unexpected(std::move(taken.error()));
      // Counted before the sink runs, because the sink gets the vector itself and may empty it.
      total += taken->rows.size();
      // Runs at least once for a result that was read: an empty one still brings its columns with
      // no rows. An error from the sink ends the stream.
      CV_TRY(sink(columns, taken->rows));
      if (!taken->has_more) return total;
    }
  }();
  // Comes before the time-out mapping, so that a cancelled export is reported as cancelled.
  if (!streamed && cancel->raised()) streamed = std::unexpected(statement_cancelled());
  // The client's own wait's words, not another time-out's.
  if (!streamed && streamed.error().kind == ErrorKind::timeout && silence.count() > 0 &&
      streamed.error().detail && streamed.error().detail->starts_with("The server sent nothing for")) {
    streamed = std::unexpected(
        AppError::timeout(fmt::format("BigQuery sent nothing for {} s; the export was stopped.", silence.count()))
            .with_action("Check that the service is up, then try again."));
  }
  forget_run(run);
  return streamed;
}

// ---- statements ---------------------------------------------------------------

Result<StatementResult> BigQuerySession::execute(std::string_view sql, Params params,
                                                 std::uint32_t row_limit,
                                                 std::uint32_t timeout_secs) {
  // Comes before the open result is touched, so a refused statement leaves the earlier result's
  // remaining rows available to fetch_more.
  if (info_.read_only) CV_TRY(refuse_writes(sql));
  const auto start = std::chrono::steady_clock::now();
  row_limit = clamp_rows(row_limit);
  // Caps the time-out at 86400 seconds; 0 passes through and means none. The capped value is
  // stored for stream_rows even if this statement later fails.
  timeout_secs = std::min(timeout_secs, kMaxStatementTimeoutSecs);
  statement_timeout_secs_.store(timeout_secs);
  // Held until the statement is done, so fetch_more and release_result wait for it. cancel() must
  // therefore never take this lock.
  std::lock_guard lock(open_mutex_);
  // Dropped before the new job runs: once past the read-only check, even a failing statement
  // closes the previous result.
  open_.reset();
  auto request = statement_request(client_, sql, params, true);
  if (!request) return std::unexpected(std::move(request.error()));
  request->timeout_secs = timeout_secs;
  auto ran = run_query_job(*request, row_limit);
  if (!ran) return std::unexpected(std::move(ran.error()));
  auto& [job, page] = *ran;
  // The figures are a notice only: they get what is left of the statement's time.
  CallLimits statistics_limits;
  // Measured from the start of execute and not from now: with a limit of 30 seconds and a job that
  // took 25, about 6 are left for the figures. Without a limit there is no deadline here either.
  if (timeout_secs != 0) statistics_limits.deadline = start + std::chrono::seconds(timeout_secs) + kDeadlineGrace;
  const json::Value statistics = job_statistics(client_, job, statistics_limits);
  StatementResult result;
  if (auto notice = statistics_notice(statistics)) result.notices.push_back(std::move(*notice));
  result.command_tag = leading_keyword(sql, Flavor::bigquery);
  const json::Value* type = json_at(statistics, {"query", "statementType"});
  const bool dml = type && type->is_string() &&
                   (type->as_string() == "INSERT" || type->as_string() == "UPDATE" ||
                    type->as_string() == "DELETE" || type->as_string() == "MERGE");
  // A DML statement answers a row count and no page, even if the service sent a schema. The schema
  // test also catches statements without columns, and those whose statistics could not be had.
  if (dml || !page.schema || page.schema->empty()) {
    // The count on the page comes first; the statistics fill in only when it is absent or not a
    // number.
    if (page.num_dml_affected_rows) result.affected_rows = unsigned_decimal(*page.num_dml_affected_rows);
    if (!result.affected_rows) result.affected_rows = dml_affected_rows(statistics);
    return result;
  }
  BigQueryCursor cursor = cursor_from_page(job, page, kResultTextLimit, kResultBinaryHead);
  std::vector<ColumnMeta> columns = column_metas(cursor.fields);
  const CallLimits page_limits;
  // Takes up to row_limit rows and moves the cursor on past them; the reader fetches further pages
  // if the first does not suffice.
  auto taken = take_rows(cursor, row_limit, page_reader(cursor, page_limits));
  if (!taken) return std::unexpected(std::move(taken.error()));
  result.page = ResultPage{std::move(columns), std::move(taken->rows)};
  result.has_more = taken->has_more;
  // Kept only while rows remain, so an exhausted result leaves open_ empty. The reader bound to
  // the local cursor is already gone, which makes the move possible.
  if (result.has_more) open_ = std::move(cursor);
  return result;
}

Result<RowsPage> BigQuerySession::fetch_more(std::uint32_t limit) {
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(open_mutex_);
  // Taken out first and put back only after a good read with rows left. A failed read thus closes
  // the result, and a cursor that may have moved part of the way is not used again.
  std::optional<BigQueryCursor> cursor = std::exchange(open_, std::nullopt);
  if (!cursor) {
    return std::unexpected(
        AppError::invalid_input("No more rows: the result was closed by a newer query."));
  }
  const CallLimits page_limits;
  auto taken = take_rows(*cursor, clamp_rows(limit), page_reader(*cursor, page_limits));
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (taken->has_more) open_ = std::move(cursor);
  RowsPage page;
  page.rows = std::move(taken->rows);
  page.has_more = taken->has_more;
  page.duration_ms = elapsed_ms(start);
  return page;
}

bool BigQuerySession::release_result() {
  // Waits for a running execute or fetch_more. The answer tells whether there was a result to
  // drop.
  std::lock_guard lock(open_mutex_);
  return std::exchange(open_, std::nullopt).has_value();
}

Result<void> BigQuerySession::cancel() {
  // Works on a copy, so the lock is not held during the network calls below and the runs can still
  // remove themselves. The copied entries keep their signals alive.
  std::vector<RunningJob> entries;
  {
    std::lock_guard lock(running_mutex_);
    entries = running_;
  }
  // All signals go up before any request is sent, so every local wait can end at once and not
  // after the earlier jobs' cancel calls.
  for (const RunningJob& entry : entries) entry.cancel->raise();
  // An edit cancelled before its first job was sent has none to stop.
  for (const RunningJob& entry : entries) {
    // One after another, each bounded by kCancelWait: three jobs on a silent service take about
    // three seconds.
    if (!entry.job.job_id.empty()) abandon_job(entry.job);
  }
  return {};
}

Result<void> BigQuerySession::close() {
  (void)cancel();
  return {};
}

// The database argument is not used: the session's own project and default dataset apply. Neither
// open_ nor its lock is touched, so the editor's open result survives this read.
Result<ResultPage> BigQuerySession::query_page(std::string_view, std::string_view sql,
                                               Params params, const CellLimits& limits) {
  ResultPage page;
  RowSink collect = [&](std::span<const ColumnMeta> columns,
                        std::vector<CellRow>& rows) -> Result<void> {
    // Set from the first batch only. The sink is called for an empty result too, which is how the
    // page gets its columns when there are no rows.
    if (page.columns.empty()) page.columns.assign(columns.begin(), columns.end());
    for (CellRow& row : rows) page.rows.push_back(std::move(row));
    return {};
  };
  auto read = stream_query_job(sql, params, static_cast<std::size_t>(limits.max_text_bytes),
                               static_cast<std::size_t>(limits.binary_head_bytes), collect);
  if (!read) return std::unexpected(std::move(read.error()));
  return page;
}

Result<void> BigQuerySession::stream_rows(std::string_view, std::string_view sql, Params params,
                                          const RowSink& sink) {
  // A long export that keeps receiving goes on; a silent service ends it
  // as it would end a statement.
  const std::chrono::seconds silence{statement_timeout_secs_.load()};
  // Cells go out whole, without the limits of an editor page. A silence of 0, when the last
  // statement had no time-out or none has run, leaves the client's own limit in force.
  auto read = stream_query_job(sql, params, kNoLimit, kNoLimit, sink, silence);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

Result<std::vector<std::vector<std::optional<std::string>>>> BigQuerySession::text_rows(
    const std::string& sql) {
  std::vector<std::vector<std::optional<std::string>>> out;
  RowSink collect = [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
    for (const CellRow& row : rows) {
      std::vector<std::optional<std::string>> texts;
      for (const Cell& cell : row) texts.push_back(cell_display_text(cell));
      out.push_back(std::move(texts));
    }
    return {};
  };
  // Catalog reads run wherever the dataset lives, within two minutes.
  auto request = statement_request(client_, sql, {}, false);
  if (!request) return std::unexpected(std::move(request.error()));
  // statement_request filled in the session's location, which may differ from the dataset's; the
  // default dataset is kept.
  request->location.reset();
  request->timeout_secs = kCatalogTimeoutSecs;
  auto read = stream_request(*request, kNoLimit, kNoLimit, collect);
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// Each failure on the way gives none, so a caller cannot tell an error from an empty answer. The
// job is not listed in running_, so cancel() does not reach it.
std::optional<std::string> BigQuerySession::first_text(const std::string& sql,
                                                      const std::string& value) {
  const json::Value values[] = {json::Value(value)};
  auto request = statement_request(client_, sql, values, false);
  if (!request) return std::nullopt;
  // Catalog reads run wherever the dataset lives, not in the session's location.
  request->location.reset();
  request->use_default_dataset = false;
  auto job_id = new_job_id();
  if (!job_id) return std::nullopt;
  auto inserted = insert_query_job(client_, *request, *job_id);
  if (!inserted) return std::nullopt;
  // The fallback carries no location, to match the request whose location was cleared above.
  JobRef job = inserted_job_ref(*inserted, JobRef{client_.project, *job_id, std::nullopt});
  auto page = wait_for_results(client_, job, 1);
  if (!page || page->rows.empty()) return std::nullopt;
  // A row looks like {"f": [{"v": "x"}]}, with one "v" for each column; this row gives "x". A NULL
  // comes as a JSON null, which fails the string test below and gives none.
  const json::Value* cells = page->rows.front().find("f");
  if (!cells || !cells->is_array() || cells->as_array().empty()) return std::nullopt;
  const json::Value* v = cells->as_array().front().find("v");
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}


}  // namespace cv::bigquery
