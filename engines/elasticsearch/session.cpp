/*
 * Turns editor text, document browser calls and catalog reads into HTTP requests to one cluster
 * through a shared client, and shapes the replies into tables, pages and plans. Opening a session
 * reads the version first, because that decides how later paging can use a point in time. Editor
 * requests run under a tag, by which a cancel from another thread finds their task on the cluster;
 * exports, finds and counts put a cancel signal into a shared list instead. Rows beyond the first
 * page wait in memory. Separate mutexes guard these pieces of shared state.
 */
#include "engines/elasticsearch/session.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/json/writer.hpp"
#include "core/sql/split_statements.hpp"
#include "core/transfer/document_batch.hpp"
#include "core/uuid.hpp"
#include "engines/elasticsearch/documents.hpp"
#include "engines/elasticsearch/json_members.hpp"
#include "engines/elasticsearch/monitor.hpp"
#include "engines/elasticsearch/plans.hpp"
#include "engines/elasticsearch/replies.hpp"

namespace cv::elasticsearch {

namespace {

// The whole of cancel's exchange with the cluster (the task list and the
// task's cancel), so a cluster that does not answer cannot hold it.
constexpr std::chrono::milliseconds kCancelServerBound{2000};
// How long a cancelled request's answer waits for that exchange: a cluster
// that answers at once says how the stop went, one that does not holds
// the user no longer.
constexpr std::chrono::milliseconds kCancelAnswerBound{250};
// Passed with a bulk import as its time-out, five minutes; single document writes below pass 0
// instead.
constexpr std::uint32_t kImportTimeoutSecs = 300;

constexpr std::string_view kNoParameters =
    "Elasticsearch requests take no parameters; write the values into the body.";

// Uses the steady clock, which does not go back when the system time is changed; a negative
// difference would turn into a huge number in the unsigned cast.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Compares whole path segments, so "/logs/_bulk" matches `_bulk` but an index called "my_bulk"
// does not.
bool path_has_segment(const RestRequest& request, std::initializer_list<std::string_view> names) {
  for (const std::string& segment : request_path_segments(request)) {
    for (std::string_view name : names) {
      if (segment == name) return true;
    }
  }
  return false;
}

// Bulk and multi-search bodies are JSON documents separated by line feeds, not one JSON value, and
// the client has to be told so.
bool is_ndjson(const RestRequest& request) { return path_has_segment(request, {"_bulk", "_msearch"}); }

// Empty without an index, so that adding "/_search" works for both: "/logs/_search" for one index
// and "/_search" for the whole cluster. The name is encoded to remain one segment.
std::string index_path_prefix(const std::optional<std::string>& index) {
  return index ? "/" + encode_path_segment(*index) : std::string();
}

// Parameters are refused instead of ignored, since a request sent without its values would do
// something other than what was asked. Callers check this before they parse or send.
Result<void> refuse_parameters(Params params) {
  if (!params.empty()) return std::unexpected(AppError::invalid_input(kNoParameters));
  return {};
}

// A read of the document browser. Without a statement time-out it is held
// to the client's stall limit, as the explorer's are; with one it is held to
// that alone (0: until a cancel), as a statement is, since a search sends
// nothing until it is done and a slow but healthy index must stay readable.
EsRequest browse_request(std::string method, std::string path, std::string body,
                         std::optional<std::uint32_t> timeout_secs) {
  EsRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  // An unset time-out and a time-out of 0 differ here: unset leaves the client's stall limit in
  // force, 0 lifts it as well.
  if (timeout_secs) {
    request.may_stall = true;
    request.timeout_secs = *timeout_secs;
  }
  return request;
}

// Passes an error on and otherwise hands out the reply's value. An answer that is not JSON does
// not become an error here; callers notice it by the members they fail to find.
Result<json::Value> json_reply(Result<EsReply> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->json_or_null();
}

}  // namespace

// ---- request helpers --------------------------------------------------------

std::optional<std::string> request_index_name(const RestRequest& request) {
  // Index names cannot begin with an underscore, so a first segment that does is an API name:
  // "/logs/_search" gives "logs", "/_cat/indices" gives none. Several names joined by commas come
  // back as one text.
  const std::vector<std::string> segments = request_path_segments(request);
  if (segments.empty() || segments.front().starts_with('_')) return std::nullopt;
  return segments.front();
}

// Looks at the last segment, so "/_search/scroll" is not taken for a search. Exports and plans
// depend on this answer before they read the body as a search and change it.
bool is_search_request(const RestRequest& request) {
  const std::vector<std::string> segments = request_path_segments(request);
  return !segments.empty() && segments.back() == "_search" && (request.method == "GET" || request.method == "POST");
}

// Names the request by its method and its first API segment: "POST /logs/_doc/1" becomes "POST
// _doc". Without such a segment the whole path stands, as in "PUT /logs".
std::string request_command(const RestRequest& request) {
  for (const std::string& segment : request_path_segments(request)) {
    if (segment.starts_with('_')) return fmt::format("{} {}", request.method, segment);
  }
  return fmt::format("{} {}", request.method, request.path);
}

// A missing body counts as an empty object, because a search without one is valid. The result is
// therefore an object or an error, which the callers need before they set or take members.
Result<json::Value> read_search_body(const RestRequest& request) {
  if (request.body.empty()) return json::Value::object();
  Result<json::Value> body = json::parse(request.body);
  if (!body) {
    return std::unexpected(AppError::syntax(fmt::format("The request body is not valid JSON: {}", body.error().message)));
  }
  if (!body->is_object()) return std::unexpected(AppError::invalid_input("The search body must be a JSON object."));
  return body;
}

// Rebuilds the path of a search so that it opens a scroll: "/logs/_search?size=5&q=a" becomes
// "/logs/_search?q=a&scroll=1m". Kept pairs are copied with a trailing "&", so the scroll
// parameter can be added without looking at what came before.
std::string scroll_start_path(const RestRequest& request) {
  std::string path = index_path_prefix(request_index_name(request)) + "/_search?";
  const std::size_t question = request.path.find('?');
  if (question != std::string::npos) {
    std::string_view query = std::string_view(request.path).substr(question + 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      const std::string_view name = pair.substr(0, pair.find('='));
      // These three are settled by the export itself: the scroll is added at the end, the size
      // goes into the body, and a scroll does not accept a start offset. A name without "=" is
      // compared as well, as the whole pair is then the name.
      if (!pair.empty() && name != "scroll" && name != "size" && name != "from") {
        path.append(pair);
        path.push_back('&');
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return path + "scroll=1m";
}

// Replaces the value in place, which keeps the member order and avoids writing a name twice; a
// name that is not there is added at the end.
void set_member(json::Value& object, std::string_view key, json::Value value) {
  for (json::Member& m : object.as_object()) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  object.add(std::string(key), std::move(value));
}

// Removes the first member of that name and hands over its value. The value is moved out before
// the erase, which destroys the member, and the function returns at once because the erase makes
// the iterators invalid.
std::optional<json::Value> take_member(json::Value& object, std::string_view key) {
  json::Value::Object& members = object.as_object();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key == key) {
      json::Value value = std::move(it->value);
      members.erase(it);
      return value;
    }
  }
  return std::nullopt;
}

// ---- connect ----------------------------------------------------------------

Result<std::shared_ptr<EsSession>> EsSession::open(const ConnectRequest& request, std::chrono::seconds stall_limit) {
  // Started before the client is created, so the latency covers setting it up and the first round
  // trip, but not the user look-up further down.
  const auto start = std::chrono::steady_clock::now();
  Result<EsClient> client = EsClient::create(request, stall_limit);
  if (!client) return std::unexpected(std::move(client.error()));
  // This first read also proves that the cluster can be reached and accepts the login; when it
  // fails, no session is made.
  Result<json::Value> root = client->get("/");
  if (!root) return std::unexpected(std::move(root.error()));
  ServerInfo server;
  server.latency_ms = elapsed_ms_since(start);
  server.engine = request.config.engine;
  const json::Value* version = member(&*root, "version");
  const std::string* number = text_member(version, "number");
  const std::string* distribution = text_member(version, "distribution");
  // Just the exact text "opensearch" selects that name. A reply without a distribution is named
  // Elasticsearch, and a missing number shows as "?".
  server.version = fmt::format("{} {}", distribution && *distribution == "opensearch" ? "OpenSearch" : "Elasticsearch",
                               number ? *number : "?");
  // Security may be off or the user may lack the privilege: then the saved name stands.
  Result<json::Value> who = client->get("/_security/_authenticate");
  if (const std::string* user = who ? text_member(&*who, "username") : nullptr) {
    server.user = *user;
  } else {
    // The user name stays usable when the cluster does not tell it: the configured one, or
    // "anonymous" when that is empty too.
    server.user = request.config.username.empty() ? "anonymous" : request.config.username;
  }
  const std::string* cluster = text_member(&*root, "cluster_name");
  server.database = cluster ? *cluster : "cluster";
  server.read_only = request.config.read_only;
  if (request.config.ssl_mode != SslMode::disable) {
    TlsInfo tls;
    // Only the two verifying modes count as verified. The other modes except disable still get TLS
    // details, marked as unverified; with disable the details stay unset.
    tls.verified =
        request.config.ssl_mode == SslMode::verify_ca || request.config.ssl_mode == SslMode::verify_full;
    tls.mode = request.config.ssl_mode;
    server.tls = tls;
  }
  // Decided once here and kept for the session. With the dialect none, no point in time is opened
  // and the browser pages with plain searches.
  const PitDialect pits = pit_dialect(distribution && *distribution == "opensearch", number ? *number : "");
  return std::shared_ptr<EsSession>(new EsSession(std::move(*client), std::move(server), pits));
}

const SqlDialect& EsSession::dialect() const { return query_dsl_dialect(); }

// ---- tagged requests and cancel ---------------------------------------------

Result<void> EsSession::refuse_on_read_only() const {
  // Shared by the write paths and the editor check, so a read-only session refuses with the same
  // words and the same advice wherever the write came from.
  if (!server_.read_only) return {};
  return std::unexpected(AppError::permission("This connection is read-only.")
                             .with_action("Edit the connection and turn off Read-only to change data."));
}

// The common gate for editor text: it must parse as a request, and on a read-only connection no
// statement in it may write. Execute, page queries, exports and plans go through it before
// anything is sent.
Result<RestRequest> EsSession::read_editor_request(std::string_view text) const {
  Result<RestRequest> request = parse_rest_request(text);
  if (!request) return std::unexpected(std::move(request.error()));
  if (server_.read_only) {
    for (const StatementInfo& statement : analyze_statements(text, Flavor::query_dsl)) {
      // Taking the error without a check is sound because the session is known to be read-only at
      // this point, so the result holds one.
      if (statement.writes) return std::unexpected(refuse_on_read_only().error());
    }
  }
  return request;
}

// Sends a request that can be stopped from another thread. The running entry carries the tag, the
// local cancel signal and the outcome of the stop. It is published before the send, so a cancel
// finds it from the first moment on.
Result<std::string> EsSession::run_tagged(const RestRequest& request, std::uint32_t timeout_secs) {
  std::expected<std::string, int> uuid = random_uuid_text();
  if (!uuid) return std::unexpected(random_id_error("request tag", uuid.error()));
  auto running = std::make_shared<Running>();
  running->tag = "corvalith-" + *uuid;
  {
    std::lock_guard lock(tag_mutex_);
    running_ = running;
  }
  EsRequest call;
  call.method = request.method;
  call.path = request.path;
  call.body = request.body;
  // The cluster repeats this tag in its task list, which is how the stop recognises the task of
  // this request among others.
  call.tag = running->tag;
  call.timeout_secs = timeout_secs;
  call.ndjson = is_ndjson(request);
  // A search is silent until it is done, so silence must not end it; the statement's time-out and
  // the cancel do.
  call.may_stall = true;
  Result<std::string> reply = client_.send_for_body(call, &running->cancel);
  {
    std::lock_guard lock(tag_mutex_);
    // Clears the entry only if it is still this request's own. A request started meanwhile has put
    // its entry there, and removing that one would make it impossible to cancel.
    if (running_ == running) running_.reset();
  }
  // The local wait ends as soon as cancel is asked. The stop on the
  // cluster goes on within its own bound; the answer says how it went when
  // that is known at once, else only that it was asked.
  if (running->cancel_asked.load() && (!reply || running->cancel.raised())) {
    if (running->settled_future.wait_for(kCancelAnswerBound) != std::future_status::ready) {
      return std::unexpected(cancel_asked_error());
    }
    if (running->unreached.load()) return std::unexpected(cancel_unreached_error());
    // The refusal is a plain value without a lock. It may be read here because the future has
    // become ready, and the stopping thread writes it before it settles that future.
    if (running->refusal) return std::unexpected(cancel_refused_error(*running->refusal));
    // The flag is still false when no matching task was found on the cluster, for example because
    // it had ended already; the error then does not claim a stop there.
    return std::unexpected(cancelled_error(running->stopped_on_cluster.load()));
  }
  return reply;
}

bool EsSession::request_running() const {
  std::lock_guard lock(tag_mutex_);
  return running_ != nullptr;
}

// Returns false when nothing runs and true when a stop has been asked, also by an earlier call.
// The copied shared pointer keeps the entry alive for the stopping thread after the request itself
// has returned.
bool EsSession::cancel_request() {
  std::shared_ptr<Running> running;
  {
    std::lock_guard lock(tag_mutex_);
    running = running_;
  }
  if (!running) return false;
  // The exchange lets one caller alone go on to the stop. A second one would settle the same
  // promise again, which throws.
  const bool asked_before = running->cancel_asked.exchange(true);
  // The local wait ends first and cancel answers at once: a cluster that
  // does not answer must hold neither.
  running->cancel.raise();
  // One stop on the cluster per request, which settles its words once.
  if (asked_before) return true;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(stoppers_mutex_);
  // Threads of earlier cancels are joined here, when their entry is erased. The flag is the last
  // thing they set, so the join does not wait for a slow cluster while the lock is held.
  std::erase_if(stoppers_, [](const Stopper& s) { return s.done->load(); });
  // The thread works through this session and its client, so it must be joined before either goes
  // away. The jthread joins when its entry is destroyed.
  stoppers_.push_back({done, std::jthread([this, running, done] {
                         stop_on_cluster(*running);
                         // Settled after the exchange with the cluster, so that a waiting request
                         // sees the final flags and the refusal, not a state in between.
                         running->settled.set_value();
                         done->store(true);
                       })});
  return true;
}

// Finds the tasks that carry the request's tag and asks the cluster to cancel them. It returns
// nothing; what happened is left in the running entry, from which the waiting request words its
// error. The bound object has to live until the end, since it limits the task list and the cancels
// together.
void EsSession::stop_on_cluster(Running& running) const {
  const http::CallBound bound(kCancelServerBound);
  // A refusal is an answer: only a cluster that said nothing was not reached.
  const auto unanswered = [](const AppError& error) {
    return error.kind == ErrorKind::timeout || error.kind == ErrorKind::network;
  };
  Result<json::Value> tasks = client_.get("/_tasks?detailed=true");
  // The later loop is skipped without a task list. An answered error, such as a missing privilege,
  // leaves the flags alone, and the user is told of a cancel without a stop on the cluster.
  if (!tasks && unanswered(tasks.error())) running.unreached.store(true);
  if (tasks) {
    if (const json::Value* nodes = member(&*tasks, "nodes"); nodes != nullptr && nodes->is_object()) {
      // Tasks are grouped by node, and a task's key is its id. The loop does not end at the first
      // match, as one request may show up as several tasks with the same tag.
      for (const json::Member& node : nodes->as_object()) {
        const json::Value* node_tasks = member(&node.value, "tasks");
        if (node_tasks == nullptr || !node_tasks->is_object()) continue;
        for (const json::Member& task : node_tasks->as_object()) {
          const std::string* opaque = text_member(member(&task.value, "headers"), "X-Opaque-Id");
          const json::Value* cancellable = member(&task.value, "cancellable");
          // A task without a text tag, with another tag or not marked as cancellable is left
          // alone; other users' requests run on the same cluster.
          if (opaque == nullptr || *opaque != running.tag || cancellable == nullptr ||
              !cancellable->is_bool() || !cancellable->as_bool()) {
            continue;
          }
          EsRequest cancel;
          cancel.method = "POST";
          cancel.path = fmt::format("/_tasks/{}/_cancel", encode_path_segment(task.key));
          if (auto sent = client_.send(cancel)) {
            // A node that could not act on it answers in the reply's
            // failures, with the request's status still 200.
            if (std::optional<std::string> refused = cancel_failure(sent->json_or_null())) {
              // Several tasks may answer differently. The waiting request looks at an unreached
              // cluster first, then at a refusal, and at a successful stop last, so one success
              // does not hide a failure.
              running.refusal = std::move(refused);
            } else {
              running.stopped_on_cluster.store(true);
            }
          } else if (unanswered(sent.error())) {
            running.unreached.store(true);
          }
        }
      }
    }
  }
}

// Ends whatever the session is doing: the signals of exports, finds and counts, then the tagged
// request. It reports success also when nothing was running.
Result<void> EsSession::cancel() {
  {
    std::lock_guard lock(tag_mutex_);
    for (const std::shared_ptr<http::Cancel>& stream : streams_) stream->raise();
  }
  // Called after the lock is released, because it takes the same mutex itself.
  cancel_request();
  return {};
}

// ---- editor requests --------------------------------------------------------

Result<StatementResult> EsSession::execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                           std::uint32_t timeout_secs) {
  // Runs one editor request and reads its reply whole. The first rows go into the result, the rest
  // stays in memory for the next pages, so paging does not send the request again.
  CV_TRY(refuse_parameters(params));
  Result<RestRequest> request = read_editor_request(sql);
  if (!request) return std::unexpected(std::move(request.error()));
  {
    std::lock_guard lock(pending_mutex_);
    // Cleared before the request is sent: if it fails, a later fetch finds nothing instead of rows
    // of the previous statement.
    pending_rows_.clear();
  }
  // Kept for exports, which are given no time-out of their own and use this as the longest silence
  // they accept.
  statement_timeout_secs_.store(timeout_secs);
  Result<std::string> reply = run_tagged(*request, timeout_secs);
  if (!reply) {
    // Examined only after a failure. A write whose answer was lost or cancelled may have taken
    // effect on the cluster, and the error has to say so; a failed read needs no such words.
    const std::vector<StatementInfo> statements = analyze_statements(sql, Flavor::query_dsl);
    const bool writes = std::any_of(statements.begin(), statements.end(),
                                    [](const StatementInfo& statement) { return statement.writes; });
    return std::unexpected(writes ? unsettled_write_error(std::move(reply.error())) : std::move(reply.error()));
  }
  Result<BodyTable> read = body_to_table(std::move(*reply), kEditorTextLimit);
  if (!read) return std::unexpected(std::move(read.error()));
  ReplyTable& table = read->table;
  StatementResult result;
  // With a limit of 100 and 250 rows, 100 stay in the table, 150 move to the waiting rows and the
  // result says there is more. With fewer rows than the limit nothing is left over.
  const std::size_t first = std::min<std::size_t>(row_limit, table.rows.size());
  // The tail is moved out before the table is shortened; the other way round the resize would
  // destroy those rows first.
  std::deque<CellRow> rest(std::make_move_iterator(table.rows.begin() + static_cast<std::ptrdiff_t>(first)),
                           std::make_move_iterator(table.rows.end()));
  table.rows.resize(first);
  result.has_more = !rest.empty();
  {
    std::lock_guard lock(pending_mutex_);
    pending_rows_ = std::move(rest);
  }
  // A reply without columns and rows, such as an empty array or a search without hits, has no
  // page, just its command, its count if known and its notices.
  if (!table.columns.empty() || !table.rows.empty()) {
    result.page = ResultPage{std::move(table.columns), std::move(table.rows)};
  }
  result.command_tag = request_command(*request);
  result.affected_rows = read->affected;
  result.notices = std::move(table.notices);
  return result;
}

// Serves the waiting rows in order without a request to the cluster. With 150 waiting and a limit
// of 100, the first call gives 100 and says there is more, the second gives 50 and says there is
// not. The lock is held throughout, so two calls cannot take rows from each other's page.
Result<RowsPage> EsSession::fetch_more(std::uint32_t limit) {
  const auto start = std::chrono::steady_clock::now();
  RowsPage page;
  std::lock_guard lock(pending_mutex_);
  const std::size_t n = std::min<std::size_t>(limit, pending_rows_.size());
  page.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    page.rows.push_back(std::move(pending_rows_.front()));
    pending_rows_.pop_front();
  }
  page.has_more = !pending_rows_.empty();
  page.duration_ms = elapsed_ms_since(start);
  return page;
}

// Drops the waiting rows and tells whether there were any, so a second call returns false.
bool EsSession::release_result() {
  std::lock_guard lock(pending_mutex_);
  const bool had = !pending_rows_.empty();
  pending_rows_.clear();
  return had;
}

// Reads a request into one page with the caller's text limit. It keeps no rows back and leaves
// those of the editor untouched. The request carries no tag and registers no signal, so a cancel
// of the session does not reach it.
Result<ResultPage> EsSession::query_page(std::string_view, std::string_view sql, Params params,
                                         const CellLimits& limits) {
  CV_TRY(refuse_parameters(params));
  Result<RestRequest> request = read_editor_request(sql);
  if (!request) return std::unexpected(std::move(request.error()));
  EsRequest call{request->method, request->path, request->body, std::nullopt, 0, is_ndjson(*request)};
  Result<std::string> reply = client_.send_for_body(call);
  if (!reply) return std::unexpected(std::move(reply.error()));
  Result<BodyTable> read = body_to_table(std::move(*reply), limits.max_text_bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  return ResultPage{std::move(read->table.columns), std::move(read->table.rows)};
}

// Wraps an export so that cancel can end it: the signal is in the shared list while the export
// runs and is taken out on success and failure alike.
Result<void> EsSession::stream_rows(std::string_view, std::string_view sql, Params params, const RowSink& sink) {
  auto signal = std::make_shared<http::Cancel>();
  {
    std::lock_guard lock(tag_mutex_);
    streams_.push_back(signal);
  }
  Result<void> streamed = stream_request(sql, params, sink, *signal);
  {
    std::lock_guard lock(tag_mutex_);
    std::erase(streams_, signal);
  }
  // After a cancel, the error of the broken request would mislead, so it is replaced. An export
  // that finished in spite of the signal remains a success. False says that no stop was made on
  // the cluster.
  if (!streamed && signal->raised()) return std::unexpected(cancelled_error(false));
  return streamed;
}

// Sends the rows of a request to the sink. A search is read page by page through a scroll, so its
// result need not fit into memory; another request is read whole and handed over in one call.
Result<void> EsSession::stream_request(std::string_view sql, Params params, const RowSink& sink,
                                       http::Cancel& cancel) {
  CV_TRY(refuse_parameters(params));
  Result<RestRequest> request = read_editor_request(sql);
  if (!request) return std::unexpected(std::move(request.error()));
  // A long export that keeps receiving goes on; a silent cluster ends it.
  const std::chrono::seconds silence{statement_timeout_secs_.load()};
  // Requests of an export have no total time-out, given as 0; the limit on silence is set on its
  // own, so an export may take hours as long as data keeps coming.
  const auto exported = [&](std::string method, std::string path, std::string body, bool ndjson) {
    EsRequest call{std::move(method), std::move(path), std::move(body), std::nullopt, 0, ndjson};
    call.stall_limit = silence;
    return call;
  };
  if (!is_search_request(*request)) {
    EsRequest call = exported(request->method, request->path, request->body, is_ndjson(*request));
    Result<std::string> reply = client_.send_for_body(call, &cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    Result<BodyTable> read = body_to_table(std::move(*reply), kNoTextLimit);
    if (!read) return std::unexpected(std::move(read.error()));
    return sink(read->table.columns, read->table.rows);
  }
  Result<json::Value> body = read_search_body(*request);
  if (!body) return std::unexpected(std::move(body.error()));
  // Replaces a size given in the text: here it means the documents per page, not the end of the
  // result. The scroll goes on past it.
  set_member(*body, "size", json::Value(static_cast<std::int64_t>(kScrollPageSize)));
  // The cluster refuses a search that has both a start offset and a scroll.
  take_member(*body, "from");
  Result<std::string> reply =
      client_.send_for_body(exported("POST", scroll_start_path(*request), json::to_json(*body), false), &cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  HitBatch batch = read_hit_batch(*reply, kNoTextLimit);
  std::optional<std::string> scroll_id = std::move(batch.scroll_id);
  // One state serves the whole export, so later pages continue what the first began.
  DocumentBatchState state;
  state.sink = sink;
  Result<void> outcome;
  // Shards that failed make the page incomplete. The export ends with an error before the
  // documents of that page are written, as a file with silent gaps would pass for a full one.
  if (batch.shard_failure) outcome = std::unexpected(std::move(*batch.shard_failure));
  // The scroll has reached its end when a page comes back without documents. A search without
  // matches therefore calls the batch export not even once.
  while (outcome && !batch.documents.empty()) {
    outcome = export_document_batch(state, batch.documents);
    // Without a scroll id there is no way to ask for the next page, so the export ends after the
    // one at hand.
    if (!outcome || !scroll_id) break;
    json::Value next = json::Value::object();
    next.add("scroll", "1m");
    next.add("scroll_id", *scroll_id);
    // The sink may have taken long, and the cancel may have come meanwhile; asking here saves one
    // more request.
    if (cancel.raised()) {
      outcome = std::unexpected(cancelled_error(false));
      break;
    }
    reply = client_.send_for_body(exported("POST", "/_search/scroll", json::to_json(next), false), &cancel);
    if (!reply) {
      outcome = std::unexpected(std::move(reply.error()));
      break;
    }
    batch = read_hit_batch(*reply, kNoTextLimit);
    // The cluster may answer with a new id, and the next request must carry the latest one. A
    // reply without an id leaves the last one in use.
    if (batch.scroll_id) scroll_id = std::move(batch.scroll_id);
    if (batch.shard_failure) outcome = std::unexpected(std::move(*batch.shard_failure));
  }
  // The cluster drops the context itself a minute after its last use; after
  // a cancel, or a cluster that fell silent, the export does not wait on it.
  const bool silent = !outcome && outcome.error().kind == ErrorKind::timeout;
  // Ending the scroll early frees what the cluster holds for it, also when the sink failed. The
  // reply is ignored, since the rows are written by then and the outcome of the export should not
  // depend on it.
  if (scroll_id && !cancel.raised() && !silent) {
    json::Value clear = json::Value::object();
    clear.add("scroll_id", *scroll_id);
    (void)client_.send(exported("DELETE", "/_search/scroll", json::to_json(clear), false));
  }
  return outcome;
}

Result<void> EsSession::apply_changes(std::string_view, const PlannedSource&) {
  return std::unexpected(AppError::unsupported("Elasticsearch has no transactions; send the requests from the editor."));
}

Result<ExplainResult> EsSession::explain(std::string_view sql, Params params, bool analyze,
                                         std::uint32_t timeout_secs) {
  // Gives a plan in two ways: without analyze the cluster only validates and explains the query,
  // with analyze the search is really run and measured.
  CV_TRY(refuse_parameters(params));
  Result<RestRequest> request = read_editor_request(sql);
  if (!request) return std::unexpected(std::move(request.error()));
  if (!is_search_request(*request)) {
    return std::unexpected(AppError::unsupported("Only searches (`_search`) have query plans."));
  }
  Result<json::Value> body = read_search_body(*request);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::string prefix = index_path_prefix(request_index_name(*request));
  if (!analyze) {
    json::Value validation = json::Value::object();
    // The validation takes a query and nothing else, so the other members of the search, such as
    // sort or size, stay behind. A search without a query matches everything and is explained as
    // that.
    validation.add("query", take_member(*body, "query").value_or(json::Value::object({{"match_all", json::Value::object()}})));
    Result<json::Value> reply = client_.post(prefix + "/_validate/query?explain=true", validation);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return validation_plan(*reply);
  }
  // Set to true even if the text says otherwise, because the plan is read from the profile in the
  // reply.
  set_member(*body, "profile", json::Value(true));
  RestRequest profiled{"POST", prefix + "/_search", json::to_json(*body)};
  // Sent under a tag like an editor request, because it takes as long as the search itself and
  // must be open to a cancel.
  Result<std::string> reply = run_tagged(profiled, timeout_secs);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return profile_plan(EsReply::parse(std::move(*reply)).json_or_null());
}

// ---- catalog ----------------------------------------------------------------

Result<std::vector<ObjectNode>> EsSession::list_children(const std::optional<ObjectRef>& parent) {
  // The tree has two levels. Without a parent the cluster is the single root, shown as a database;
  // below it come the catalog's nodes, and a node of another kind has no children.
  if (!parent) {
    ObjectNode cluster;
    cluster.ref.kind = ObjectKind::database;
    cluster.ref.database = server_.database;
    cluster.ref.name = server_.database;
    cluster.expandable = true;
    cluster.current = true;
    return std::vector<ObjectNode>{std::move(cluster)};
  }
  if (parent->kind != ObjectKind::database) return std::vector<ObjectNode>{};
  return list_catalog_nodes(client_, server_.database);
}

Result<std::vector<ObjectNode>> EsSession::search_objects(std::string_view text, std::uint32_t limit) {
  // Reads the whole catalog and filters it here, so the limit bounds the result but not the read.
  Result<std::vector<ObjectNode>> nodes = list_catalog_nodes(client_, server_.database);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return filter_nodes(std::move(*nodes), text, limit);
}

Result<TableStructure> EsSession::describe_object(const ObjectRef& object) { return describe(object, std::nullopt); }

// The structure the user opens: as long as a statement may take. Its read
// has no cancel, so without a time-out it keeps the client's stall limit.
Result<TableStructure> EsSession::describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) {
  return describe(object, timeout_secs == 0 ? std::nullopt : std::optional(timeout_secs));
}

Result<TableStructure> EsSession::describe(const ObjectRef& object, std::optional<std::uint32_t> timeout_secs) {
  const std::string name = encode_path_segment(object.name);
  // Both at once: the structure takes as long as one read, within the time-out.
  auto stats = std::async(std::launch::async, [&] {
    return json_reply(client_.send(browse_request("GET", "/" + name + "/_stats/docs,store", "", timeout_secs)));
  });
  Result<json::Value> mapping = json_reply(client_.send(browse_request("GET", "/" + name + "/_mapping", "", timeout_secs)));
  Result<json::Value> stats_reply = stats.get();
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  // The sizes are an extra: without them the structure is still shown, whereas a failed mapping is
  // an error.
  return structure_of(object, mapping_properties(*mapping), stats_reply ? &*stats_reply : nullptr);
}

Result<std::string> EsSession::object_definition(const ObjectRef& object) {
  // A view stands for an alias here. Its definition is put together from the alias list, so a name
  // missing there has to be caught first; otherwise it would be built from no rows.
  if (object.kind == ObjectKind::view) {
    Result<std::vector<AliasRow>> rows = cat_aliases(client_);
    if (!rows) return std::unexpected(std::move(rows.error()));
    const bool found = std::any_of(rows->begin(), rows->end(), [&](const AliasRow& r) { return r.alias == object.name; });
    if (!found) return std::unexpected(AppError::not_found(fmt::format("No alias named {}.", object.name)));
    return alias_definition(object.name, *rows);
  }
  const std::string name = encode_path_segment(object.name);
  auto settings = std::async(std::launch::async, [&] { return client_.get("/" + name + "/_settings"); });
  Result<json::Value> mapping = client_.get("/" + name + "/_mapping");
  // Both replies are collected before either is judged. Unlike the structure, the definition needs
  // both, so one failure is enough to end it.
  Result<json::Value> settings_reply = settings.get();
  if (!settings_reply) return std::unexpected(std::move(settings_reply.error()));
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  return index_definition(object.name, *settings_reply, *mapping);
}

Result<ObjectDependencies> EsSession::object_dependencies(const ObjectRef& object) {
  Result<std::vector<AliasRow>> rows = cat_aliases(client_);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return dependencies_of(object, *rows);
}

Result<SchemaModel> EsSession::schema_model(const std::optional<std::string>& database,
                                            const std::optional<std::string>&) {
  // One read brings the mappings of the indexes together, so the model needs no request per index.
  // The database name is a label for the result, the session's own when none is given.
  Result<json::Value> reply = client_.get("/_mapping");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return schema_from_mapping(database.value_or(server_.database), *reply);
}

Result<ObjectSummary> EsSession::object_summary(const ObjectRef& object) {
  Result<std::vector<CatIndexRow>> rows = cat_indices(client_, object.name);
  if (!rows) return std::unexpected(std::move(rows.error()));
  ObjectSummary summary;
  std::uint64_t total = 0;
  for (const CatIndexRow& row : *rows) {
    // One index without a usable count leaves the estimate unset, since a sum over the others
    // would look complete. Counts of 10 and 20 give 30; with a third index that has none, there is
    // no estimate.
    if (!row.docs_count || *row.docs_count < 0) return summary;
    total += static_cast<std::uint64_t>(*row.docs_count);
  }
  summary.row_estimate = total;
  return summary;
}

// ---- monitor ----------------------------------------------------------------

Result<MonitorSnapshot> EsSession::snapshot(std::uint32_t long_running_secs) {
  // The three reads run at the same time, so the snapshot takes as long as the slowest instead of
  // their sum. A part that fails is listed as unavailable while the others are shown.
  auto tasks = std::async(std::launch::async, [&] {
    return client_.get(fmt::format("/_tasks?detailed=true&actions={}", kMonitoredActions));
  });
  auto nodes = std::async(std::launch::async, [&] { return client_.get("/_nodes/stats/http"); });
  Result<json::Value> health = client_.get("/_cluster/health");
  MonitorSnapshot snapshot;
  snapshot.version = server_.version;
  // A task can only be cancelled; the cluster has no sessions to end.
  snapshot.can_terminate = false;
  if (Result<json::Value> reply = tasks.get()) {
    // Widened to 64 bits before the multiplication, as seconds near the top of the 32-bit range
    // would overflow when turned into milliseconds.
    TaskRows rows = task_rows(*reply, static_cast<std::uint64_t>(long_running_secs) * 1000);
    snapshot.processes = std::move(rows.rows);
    snapshot.active_queries = static_cast<std::int64_t>(snapshot.processes.size());
    snapshot.long_running = rows.long_running;
    std::lock_guard lock(tasks_mutex_);
    // The monitor works with numbers while the cluster uses text ids; this map leads back from one
    // to the other for labels and cancels. Entries of earlier snapshots remain.
    for (auto& [pid, id] : rows.ids) monitor_tasks_[pid] = std::move(id);
  } else {
    snapshot.unavailable.push_back("Tasks: " + reply.error().message);
  }
  if (Result<json::Value> reply = nodes.get()) {
    snapshot.connections = ConnectionUsage{open_http_connections(*reply), 0};
  } else {
    snapshot.unavailable.push_back("Connections: " + reply.error().message);
  }
  // Evaluated last, so that the list of unavailable parts already tells whether the other two
  // reads failed.
  if (health) {
    snapshot.replication = cluster_replication(*health);
  } else {
    // A cluster that answered none of the three has no snapshot to show.
    if (snapshot.unavailable.size() == 2) return std::unexpected(std::move(health.error()));
    snapshot.unavailable.push_back("Cluster health: " + health.error().message);
  }
  return snapshot;
}

Result<std::vector<ServerSetting>> EsSession::server_settings(const std::optional<std::string>& search) {
  // Asks for the defaults too, not just for what was changed, and for flat dotted names, so that a
  // setting is one row and not a nested object.
  Result<json::Value> reply = client_.get("/_cluster/settings?include_defaults=true&flat_settings=true");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return settings_rows(*reply, search);
}

Result<std::vector<TableSizeEntry>> EsSession::largest_tables(std::string_view database, std::uint32_t limit) {
  Result<std::vector<CatIndexRow>> rows = cat_indices(client_, "*");
  if (!rows) return std::unexpected(std::move(rows.error()));
  return largest_index_rows(std::move(*rows), database, limit);
}

// The label is the task's id on the cluster. A number that no snapshot of this session has listed
// gives none.
std::optional<std::string> EsSession::process_label(std::int64_t pid) {
  std::lock_guard lock(tasks_mutex_);
  const auto it = monitor_tasks_.find(pid);
  if (it == monitor_tasks_.end()) return std::nullopt;
  return it->second;
}

// Cancels a task that a snapshot has shown. False means that there was nothing to cancel: the
// number is unknown here or the cluster no longer knows the task.
Result<bool> EsSession::kill_process(std::int64_t pid, bool) {
  std::optional<std::string> task_id;
  {
    std::lock_guard lock(tasks_mutex_);
    const auto it = monitor_tasks_.find(pid);
    if (it == monitor_tasks_.end()) return false;
    // Copied so that the lock is free during the request; a slow cluster must not block the next
    // snapshot or a label.
    task_id = it->second;
  }
  EsRequest cancel;
  cancel.method = "POST";
  cancel.path = fmt::format("/_tasks/{}/_cancel", encode_path_segment(*task_id));
  Result<EsReply> reply = client_.send(cancel);
  if (!reply) {
    if (reply.error().kind == ErrorKind::not_found) return false;
    return std::unexpected(std::move(reply.error()));
  }
  // The status alone does not tell whether the cancel was taken, so the reply's content decides.
  return cancel_accepted(reply->json_or_null());
}

// ---- documents --------------------------------------------------------------

DocumentProfile EsSession::profile() const { return es_document_profile(); }

// Gives the mapped type per dotted field path, read once per index and then from the cache. A
// failed read gives no types instead of an error, because documents can be shown without them. The
// lock is not held during the request, so two calls may both read; the later one stores its
// result.
FieldTypes EsSession::field_types(const std::string& index, http::Cancel* cancel,
                                  std::optional<std::uint32_t> timeout_secs) {
  {
    std::lock_guard lock(types_mutex_);
    if (auto it = field_type_cache_.find(index); it != field_type_cache_.end()) return it->second;
  }
  FieldTypes types;
  if (Result<json::Value> mapping = json_reply(
          client_.send(browse_request("GET", "/" + encode_path_segment(index) + "/_mapping", "", timeout_secs), cancel))) {
    for (auto& [path, type] : flatten_properties(mapping_properties(*mapping))) types.emplace(path, type);
  }
  // A read cut off by a cancel is not stored; its empty result would otherwise serve later pages
  // of the same index.
  if (cancel != nullptr && cancel->raised()) return types;
  std::lock_guard lock(types_mutex_);
  field_type_cache_[index] = types;
  return types;
}

// Without a point in time paging still works, so a failure to open one gives none instead of an
// error, and the caller keeps its plain search.
std::optional<std::string> EsSession::open_pit(const std::string& index, std::optional<std::uint32_t> timeout_secs) {
  if (pit_dialect_ == PitDialect::none) return std::nullopt;
  Result<EsReply> reply = client_.send(browse_request("POST", open_pit_path(pit_dialect_, index), "", timeout_secs));
  if (!reply) return std::nullopt;
  std::optional<std::string> id = opened_pit_id(reply->json_or_null());
  if (!id) return std::nullopt;
  std::lock_guard lock(pits_mutex_);
  // Beyond these the cluster's keep-alive alone ends the abandoned ones.
  if (open_pits_.size() < kTrackedPits) open_pits_.insert(*id);
  return id;
}

// Forgets the id before it asks the cluster to end it, so closing the session does not send the
// same request again. The reply is ignored, because an id that stays open runs out by itself.
void EsSession::close_pit(const std::string& id) {
  {
    std::lock_guard lock(pits_mutex_);
    open_pits_.erase(id);
  }
  auto [path, body] = close_pit_request(PitSearch{pit_dialect_, id});
  (void)client_.send(EsRequest{"DELETE", std::move(path), json::to_json(body), std::nullopt, 0, false});
}

// The cluster may answer a search with a new id for the same point in time. The new one takes the
// place of the old in the set, but only if the old one was tracked, which keeps the size of the
// set as it was.
void EsSession::renew_pit(const std::string& sent, const std::string& answered) {
  if (sent == answered) return;
  std::lock_guard lock(pits_mutex_);
  if (open_pits_.erase(sent) != 0) open_pits_.insert(answered);
}

Result<void> EsSession::close() {
  std::set<std::string> left;
  {
    std::lock_guard lock(pits_mutex_);
    // Swapped out under the lock first: closing a point in time takes the same mutex and erases
    // from the same set, which would break a loop over it.
    left.swap(open_pits_);
  }
  for (const std::string& id : left) close_pit(id);
  return {};
}

// Runs work with a signal that the session's cancel can raise. The signal leaves the list when the
// work is done, and a failure after a cancel is reported as the cancel. Work that succeeded in
// spite of it keeps its result.
template <class T, class F>
Result<T> EsSession::cancellable(F&& work) {
  auto signal = std::make_shared<http::Cancel>();
  {
    std::lock_guard lock(tag_mutex_);
    streams_.push_back(signal);
  }
  Result<T> done = work(*signal);
  {
    std::lock_guard lock(tag_mutex_);
    std::erase(streams_, signal);
  }
  if (!done && signal->raised()) return std::unexpected(cancelled_error(false));
  return done;
}

// The document browser's find is the grid's read: the session's cancel
// ends it at once, as it ends an export.
Result<DocumentPage> EsSession::find(const FindRequest& request) {
  return cancellable<DocumentPage>([&](http::Cancel& signal) { return find_page(request, signal, std::nullopt); });
}

Result<DocumentPage> EsSession::find_within(const FindRequest& request, std::uint32_t timeout_secs) {
  return cancellable<DocumentPage>([&](http::Cancel& signal) { return find_page(request, signal, timeout_secs); });
}

// Reads one page of documents. It settles the position from the cursor, picks a plain search or
// one in a point in time, and sends the search while the field types are read beside it. The id
// the cluster answers with goes into the page for the next cursor.
Result<DocumentPage> EsSession::find_page(const FindRequest& request, http::Cancel& cancel,
                                          std::optional<std::uint32_t> timeout_secs) {
  const auto start = std::chrono::steady_clock::now();
  Result<PagePosition> position = read_page_cursor(request.cursor);
  if (!position) return std::unexpected(std::move(position.error()));
  Result<json::Value> body = build_search_body(request, *position);
  // Past the window a search after ties would skip documents; in a point in
  // time the _shard_doc tiebreaker tells every document apart.
  std::optional<PitSearch> pit;
  bool opened_here = false;
  // A cursor that already carries a point in time goes on in it. Otherwise one is opened when the
  // page after this one must seek, so that both see the same state of the index. If that fails,
  // the plain body built above is used.
  if (const PageAfter* after = std::get_if<PageAfter>(&*position); after != nullptr && after->pit) {
    if (pit_dialect_ != PitDialect::none) pit = PitSearch{pit_dialect_, *after->pit};
    body = build_search_body(request, *position, pit);
  } else if (body && next_page_seeks(request, *position)) {
    if (std::optional<std::string> id = open_pit(request.object.name, timeout_secs)) {
      pit = PitSearch{pit_dialect_, std::move(*id)};
      opened_here = true;
      body = build_search_body(request, *position, pit);
    }
  }
  if (!body) {
    // A point in time opened a moment ago is known to nobody else yet, so it has to be ended here
    // before the error is returned.
    if (opened_here) close_pit(pit->id);
    return std::unexpected(std::move(body.error()));
  }
  // Uses the request and the signal by reference, so it is collected below before the function can
  // return. The same signal ends this read and the search.
  auto types = std::async(std::launch::async, [&] { return field_types(request.object.name, &cancel, timeout_secs); });
  // A search in a point in time names no index in its path, as the id already stands for one.
  const std::string path = pit ? std::string(kPitSearchPath) : "/" + encode_path_segment(request.object.name) + "/_search";
  Result<json::Value> reply =
      json_reply(client_.send(browse_request("POST", path, json::to_json(*body), timeout_secs), &cancel));
  const FieldTypes known = types.get();
  std::optional<AppError> failure;
  if (!reply) {
    failure = pit ? pit_search_error(std::move(reply.error())) : std::move(reply.error());
  } else {
    // A search can succeed as a request while some shards failed. Such a page would lack documents
    // without a hint, so it counts as a failure.
    failure = shard_failure(*reply);
  }
  if (failure) {
    // A page that failed on the way may be asked for again in the same
    // point in time; one that no cursor carries yet or that expired is done.
    if (pit && (opened_here || failure->kind == ErrorKind::not_found)) close_pit(pit->id);
    return std::unexpected(std::move(*failure));
  }
  std::optional<std::string> next_pit;
  if (pit) {
    next_pit = answered_pit_id(*reply, pit->id);
    // Done before the page is built, so the set holds the id that the cluster knows now when the
    // session closes.
    renew_pit(pit->id, *next_pit);
  }
  DocumentPage page = documents_page(*reply, request, *position, known, next_pit);
  // The last page keeps its point in time: Back reads the pages before it in
  // the same one, until the cluster's keep-alive or the session's close ends it.
  page.duration_ms = elapsed_ms_since(start);
  return page;
}

Result<RowCount> EsSession::count(const ObjectRef& object, std::string_view filter) {
  return count_of(object, filter, std::nullopt);
}

Result<RowCount> EsSession::count_within(const ObjectRef& object, std::string_view filter,
                                         std::uint32_t timeout_secs) {
  return count_of(object, filter, timeout_secs);
}

Result<RowCount> EsSession::count_of(const ObjectRef& object, std::string_view filter,
                                     std::optional<std::uint32_t> timeout_secs) {
  // The filter is read first, so a mistake in it is reported without a request.
  Result<json::Value> query = filter_query(filter);
  if (!query) return std::unexpected(std::move(query.error()));
  // The count the browser asks when an index opens ends with a cancel, as
  // the page's find does.
  Result<json::Value> reply = cancellable<json::Value>([&](http::Cancel& signal) {
    // The query is moved into the body, which is possible because the work runs once.
    const std::string body = json::to_json(json::Value::object({{"query", std::move(*query)}}));
    return json_reply(client_.send(
        browse_request("POST", "/" + encode_path_segment(object.name) + "/_count", body, timeout_secs), &signal));
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value* n = member(&*reply, "count");
  // Guards the read of the number below: a reply without a count, or with one that is no integer,
  // becomes an error instead of a wrong total.
  if (n == nullptr || n->type() != json::Type::integer) {
    return std::unexpected(AppError::server("The cluster answered the count without a number."));
  }
  return RowCount{n->as_int(), true};
}

Result<std::vector<DocumentIndex>> EsSession::indexes(const ObjectRef& object) {
  auto aliases = std::async(std::launch::async, [&] { return cat_aliases(client_); });
  Result<std::vector<CatIndexRow>> rows = cat_indices(client_, object.name);
  Result<std::vector<AliasRow>> alias_rows = aliases.get();
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The aliases are an extra: if their read failed, the indexes are listed without them.
  return index_rows(*rows, alias_rows ? *alias_rows : std::vector<AliasRow>{});
}

Result<json::Value> EsSession::send_document_write(std::string method, std::string path, std::string body,
                                                    std::string_view conditions) {
  CV_TRY(refuse_on_read_only());
  // The conditions stand directly before the refresh parameter, so a text that is not empty has to
  // end with "&". Without conditions "/logs/_doc" becomes "/logs/_doc?refresh=wait_for". The wait
  // makes the reply come once a search can see the change, so a page read afterwards shows it.
  Result<EsReply> reply = client_.send(EsRequest{std::move(method), fmt::format("{}?{}refresh=wait_for", path, conditions),
                                                 std::move(body), std::nullopt, 0, false});
  // After an error it may be open whether the cluster carried out the write, and the error is
  // worded for that.
  if (!reply) return std::unexpected(unsettled_write_error(std::move(reply.error())));
  return reply->json_or_null();
}

Result<std::string> EsSession::insert(const ObjectRef& object, std::string_view text) {
  Result<std::string> document = read_document_text(text);
  if (!document) return std::unexpected(std::move(document.error()));
  Result<json::Value> reply = send_document_write("POST", "/" + encode_path_segment(object.name) + "/_doc", *document);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const std::string* index = text_member(&*reply, "_index");
  const std::string* id = text_member(&*reply, "_id");
  // The index comes from the reply because a write through an alias lands in an index of another
  // name. The name that was asked for stands in when the reply has none.
  return fmt::format("{}/{}", index ? *index : object.name, id ? *id : "");
}

Result<void> EsSession::replace(const ObjectRef&, std::string_view key, std::string_view text) {
  Result<std::pair<std::string, std::string>> parts = split_document_key(key);
  if (!parts) return std::unexpected(std::move(parts.error()));
  Result<std::string> document = read_document_text(text);
  if (!document) return std::unexpected(std::move(document.error()));
  const std::string path =
      fmt::format("/{}/_doc/{}", encode_path_segment(parts->first), encode_path_segment(parts->second));
  // A plain PUT would bring a document deleted meanwhile back to life, so
  // the write is conditional on the version that is there now.
  CV_TRY(refuse_on_read_only());
  Result<json::Value> current = client_.get(path);
  if (!current) return std::unexpected(document_write_error(std::move(current.error())));
  Result<std::string> conditions = version_conditions(*current);
  if (!conditions) return std::unexpected(std::move(conditions.error()));
  // If the document changes between the read and this write, its version no longer fits the
  // conditions and the cluster refuses, so the other change is not overwritten.
  Result<json::Value> reply = send_document_write("PUT", path, *document, *conditions);
  if (!reply) return std::unexpected(document_write_error(std::move(reply.error())));
  return {};
}

Result<void> EsSession::remove(const ObjectRef&, std::string_view key) {
  Result<std::pair<std::string, std::string>> parts = split_document_key(key);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Sent without conditions: the document is deleted in whatever version it has by now.
  Result<json::Value> reply = send_document_write(
      "DELETE", fmt::format("/{}/_doc/{}", encode_path_segment(parts->first), encode_path_segment(parts->second)), "");
  if (!reply) return std::unexpected(document_write_error(std::move(reply.error())));
  return {};
}

Result<std::string> EsSession::find_statement(const FindRequest& request) { return find_statement_text(request); }

Result<std::uint64_t> EsSession::import_rows(const ObjectRef& object, std::span<const ImportColumn> columns,
                                             std::span<const ImportRow> rows) {
  CV_TRY(refuse_on_read_only());
  // The closing true marks the body as JSON lines, the form a bulk request needs.
  EsRequest bulk{"POST", "/_bulk?refresh=wait_for", bulk_import_body(object.name, columns, rows), std::nullopt,
                 kImportTimeoutSecs, true};
  Result<EsReply> reply = client_.send(bulk);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A bulk request can succeed as a whole while single rows fail, so the result is taken from the
  // items of the reply and compared with the number of rows sent.
  return bulk_import_result(reply->json_or_null(), rows.size());
}

}  // namespace cv::elasticsearch
