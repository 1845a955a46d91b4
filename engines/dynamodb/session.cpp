/*
 * Runs PartiQL statements and table lookups through one DynamoDB client and turns the replies into
 * rows, nodes and structures. execute() sends a statement and parks an unfinished read in open_,
 * from which fetch_more() goes on. query_page() and stream_rows() walk reply pages themselves, and
 * grid_cursors_ remembers where a grid page stopped. Writes inside a transaction wait in
 * transaction_ until COMMIT sends them as one request. Where locks nest, open_mutex_ comes first,
 * then transaction_mutex_, then cancels_mutex_; cancel() takes just the last, so it can reach a
 * statement that holds the others.
 */
#include "engines/dynamodb/session.hpp"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <iterator>

#include "core/engine/param_text.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/text.hpp"
#include "core/transfer/document_batch.hpp"
#include "core/uuid.hpp"
#include "engines/dynamodb/catalog.hpp"
#include "engines/dynamodb/item_codec.hpp"
#include "engines/dynamodb/statement.hpp"

namespace cv::dynamodb {
namespace {

using Clock = std::chrono::steady_clock;

// execute() and fetch_more() read with the same limits, so later rows of a result are cut the same
// way as its first ones.
constexpr CellLimits kEditorLimits{262144, 32};
// For exports through stream_rows(): no cell reaches these limits, so values are written in full.
constexpr CellLimits kWholeCells{UINT64_MAX, UINT64_MAX};

// Trims, drops the semicolons that end the text, trims again.
std::string prepare_statement(std::string_view text) {
  // The second trim removes the space that stood before the semicolons: "SELECT 1 ;; " becomes
  // "SELECT 1 ;;", then "SELECT 1 ", then "SELECT 1". Text made of semicolons alone comes out
  // empty.
  std::string_view out = sql_text::trim_spaces(text);
  while (!out.empty() && out.back() == ';') out.remove_suffix(1);
  return std::string(sql_text::trim_spaces(out));
}

// Each attribute is built from the parameter's text form. The order is kept, because PartiQL binds
// its question marks by position.
std::vector<json::Value> typed_parameters(Params params) {
  std::vector<json::Value> out;
  out.reserve(params.size());
  for (const ParamValue& value : params) out.push_back(attribute_from_text(param_value_text(value)));
  return out;
}

// Used for replies kept as a JSON tree. It gives the same FlatDocument rows that
// read_statement_rows() makes straight from reply text, so execute() can treat both alike
// afterwards.
FlatDocument item_document(const json::Value& item, const CellLimits& limits) {
  FlatDocument document;
  for (ValueNode& node : item_cells(item, limits.max_text_bytes, limits.binary_head_bytes)) {
    document.push_back({std::move(node.key), std::move(node.type_label), std::move(node.value)});
  }
  return document;
}

// Carries the columns chosen for the first page over to fetch_more(), which lays later rows out on
// them.
std::vector<DocumentColumn> document_columns_of(std::span<const ColumnMeta> columns) {
  std::vector<DocumentColumn> out;
  for (const ColumnMeta& column : columns) out.push_back({column.name, column.type_name});
  return out;
}

// The steady clock never runs backwards, so the difference cannot be negative and the cast to
// unsigned keeps its value.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ICU lowers the case of letters outside ASCII too, which a byte-wise tolower would leave alone.
std::string lower_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// A page whose items are not a list would read as an empty page and end
// the result early, so it is refused instead.
Result<void> check_statement_reply(const json::Value& reply) {
  // An object without "Items" passes, since a write may have nothing to return. {"Items": []}
  // passes as well, while {"Items": 5} or a reply that is not an object is an error.
  const json::Value* items = reply.is_object() ? reply.find("Items") : nullptr;
  if (reply.is_object() && (!items || items->is_array())) return {};
  return std::unexpected(AppError::server(std::string(kNoItemsList)));
}

// DynamoDB has no databases, so the region fills that level of the reference.
ObjectNode table_node(std::string name, const std::string& region) {
  ObjectNode node;
  node.ref.kind = ObjectKind::table;
  node.ref.database = region;
  node.ref.name = std::move(name);
  return node;
}

}  // namespace

// Creating a client alone does not show that the service answers, so one ListTables call with the
// smallest page tests address and credentials together. Any error from it fails the open, so an
// account that may not list tables gets no session. The latency reported covers client creation
// plus this round trip.
Result<std::shared_ptr<DynamoSession>> DynamoSession::open(const ConnectRequest& request) {
  const auto start = Clock::now();
  Result<std::shared_ptr<const DynamoClient>> client = DynamoClient::create(request);
  if (!client) return std::unexpected(std::move(client.error()));
  json::Value probe = json::Value::object();
  probe.add("Limit", std::int64_t{1});
  if (Result<json::Value> reply = (*client)->call("ListTables", probe); !reply) {
    return std::unexpected(std::move(reply.error()));
  }
  const DynamoEndpoint& endpoint = (*client)->endpoint();
  ServerInfo info;
  info.engine = request.config.engine;
  info.version = endpoint.local ? "DynamoDB Local" : "DynamoDB";
  info.latency_ms = elapsed_ms(start);
  // Over plain http the tls field stays empty, which differs from TLS with an unverified
  // certificate: there the field is set and verified is false.
  if (endpoint.scheme == "https") {
    TlsInfo tls;
    tls.verified = endpoint.check != CertificateCheck::none;
    tls.mode = request.config.ssl_mode;
    info.tls = tls;
  }
  // The service has no login name or database to report, so the access key id and the region take
  // their places. The secret part of the credentials is not copied here.
  info.user = (*client)->credentials().access_key_id;
  info.database = (*client)->region();
  info.read_only = request.config.read_only;
  return std::shared_ptr<DynamoSession>(new DynamoSession(std::move(*client), std::move(info)));
}

const SqlDialect& DynamoSession::dialect() const { return dynamo_dialect(); }

// ---- statements ------------------------------------------------------------

DynamoSession::RunningCall::RunningCall(DynamoSession& session) : session_(session) {
  // Registers the flag so that cancel() can raise it from another thread. The set and the counter
  // change under one lock and stay in step.
  std::lock_guard lock(session_.cancels_mutex_);
  session_.cancels_.insert(&cancel);
  ++session_.running_;
}

DynamoSession::RunningCall::~RunningCall() {
  // The set holds a bare pointer to a member of this object. It has to leave the set here, before
  // the member is destroyed, or cancel() would write to a dead flag.
  std::lock_guard lock(session_.cancels_mutex_);
  session_.cancels_.erase(&cancel);
  --session_.running_;
}

// Sends ExecuteStatement again and again until enough items are in, the service has no further
// page, or request_cap requests are spent. With cells given, the result lands in out.rows;
// without, in out.items as JSON. A next_token left in the result means more remains, even if fewer
// rows than wanted, or none, came back.
Result<CollectedItems> DynamoSession::run_statement_guarded(
    const std::string& statement, const std::vector<json::Value>& parameters,
    std::optional<std::string> next_token, std::uint64_t wanted, bool writes,
    std::uint32_t timeout_secs, std::uint32_t request_cap, bool listens_to_cancel,
    std::optional<CellLimits> cells, http::PageTokens* followed) {
  // Only the editor's statements listen to cancel; the document view's
  // pages run beside them untouched.
  std::optional<RunningCall> running;
  CallOptions options;
  // running is declared outside this block because options.cancel points into it; it must live
  // until the last request has returned.
  if (listens_to_cancel) {
    running.emplace(*this);
    options.cancel = &running->cancel;
  }
  options.apart = !listens_to_cancel;
  // One deadline is set before the loop and shared by its requests, so the time-out bounds the
  // whole walk and not each page. Zero means no deadline.
  if (timeout_secs > 0) options.deadline = Clock::now() + std::chrono::seconds(timeout_secs);
  options.write = writes;
  options.outcome_matters = writes;
  CollectedItems out;
  out.next_token = std::move(next_token);
  http::PageTokens own_walk;
  http::PageTokens& walk = followed ? *followed : own_walk;
  // The starting token is recorded before the first request, so a reply that hands it back is
  // caught as a repeat. When the caller passes its own walk the token is already in there, which
  // is why the result is not looked at.
  if (out.next_token) walk.follow(*out.next_token);
  // Rewords a time-out just when this statement had a deadline, keeping any detail the client
  // gave. Other errors, and time-outs without a deadline, pass through unchanged.
  const auto stopped = [&](AppError error) {
    if (error.kind == ErrorKind::timeout && options.deadline) {
      AppError timed_out =
          AppError::timeout(fmt::format(
                                "The statement ran longer than {} s; the wait for DynamoDB's answer was stopped.",
                                timeout_secs))
              .with_action("Narrow the query or raise the statement timeout in Settings.");
      if (error.detail) timed_out.detail = std::move(error.detail);
      error = std::move(timed_out);
    }
    return std::unexpected(std::move(error));
  };
  // With wanted at 100 and 60 items in the first reply, the second request works out its Limit
  // from 100 and 60. The cap matters for filters: the service can return empty pages with a token
  // for a long time, and the caller then gets the token to go on later.
  for (std::uint32_t sent = 0; sent < request_cap; ++sent) {
    const std::size_t collected = out.items.size() + out.rows.size();
    json::Value body = json::Value::object();
    body.add("Statement", statement);
    if (!parameters.empty()) body.add("Parameters", json::Value::array(parameters));
    if (out.next_token) body.add("NextToken", *out.next_token);
    body.add("Limit", static_cast<std::int64_t>(next_request_limit(wanted, collected)));
    if (cells) {
      // Rows are built from the reply's text here, so no JSON tree of the whole page is held
      // beside them.
      Result<std::string> reply = client_->call_text("ExecuteStatement", body, options);
      if (!reply) return stopped(std::move(reply.error()));
      Result<StatementRows> page = read_statement_rows(*reply, *cells);
      if (!page) return std::unexpected(std::move(page.error()));
      for (FlatDocument& row : page->items) out.rows.push_back(std::move(row));
      out.next_token = std::move(page->next_token);
    } else {
      Result<json::Value> reply = client_->call("ExecuteStatement", body, options);
      if (!reply) return stopped(std::move(reply.error()));
      CV_TRY(check_statement_reply(*reply));
      StatementReply page = read_statement_reply(std::move(*reply));
      for (json::Value& item : page.items) out.items.push_back(std::move(item));
      out.next_token = std::move(page.next_token);
    }
    // Following a token seen before would read the same page forever. The whole walk fails,
    // including the rows gathered so far.
    if (out.next_token && !walk.follow(*out.next_token)) {
      return std::unexpected(AppError::server(std::string(kSamePageAgain)));
    }
    if (!out.next_token || out.items.size() + out.rows.size() >= wanted) break;
  }
  return out;
}

// Holds open_mutex_ until the statement has ended, so fetch_more() and release_result() wait for
// it. The previous open result is dropped before the new statement is sent and stays dropped if
// that statement fails; only empty text is refused before that point.
Result<StatementResult> DynamoSession::execute(std::string_view sql, Params params,
                                               std::uint32_t row_limit, std::uint32_t timeout_secs) {
  // A row limit of 0 becomes 1, so a statement still asks for at least one item.
  const std::uint32_t page_size = std::clamp<std::uint32_t>(row_limit, 1, kMaxPageRows);
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  client_->note_statement_timeout(timeout_secs);
  const std::string statement = prepare_statement(sql);
  const std::vector<StatementInfo> analysed = analyze_statements(statement, Flavor::partiql);
  if (analysed.empty()) return std::unexpected(AppError::invalid_input("There is no statement to run."));
  const StatementInfo& info = analysed.front();

  std::lock_guard open_lock(open_mutex_);
  open_.reset();
  if (info.kind == StatementKind::transaction) return transaction_control(statement);
  // Checked before the queue is touched, so a read-only session refuses a write at once instead of
  // at COMMIT. Transaction words returned earlier and do not pass this check.
  if (info.writes) CV_TRY(writable());
  std::vector<json::Value> parameters = typed_parameters(params);
  StatementResult result;
  result.command_tag = leading_keyword(statement, Flavor::partiql);
  bool in_transaction = false;
  {
    // The lock covers the decision and the queueing, and is released before any request. A read
    // inside a transaction falls through and runs like any other.
    std::lock_guard transaction_lock(transaction_mutex_);
    in_transaction = transaction_.open();
    if (in_transaction && info.writes) {
      Result<void> queued = transaction_.queue(queued_write(statement, parameters));
      if (!queued) return std::unexpected(std::move(queued.error()));
      result.notices.push_back("Queued; runs at COMMIT.");
      return result;
    }
  }
  // Reads become cells as their replies are read; a write keeps the
  // reply's tree, as an unreadable reply then leaves its outcome open.
  http::PageTokens followed;
  Result<CollectedItems> collected =
      run_statement_guarded(statement, parameters, std::nullopt, page_size, info.writes, timeout_secs, kRequestCap,
                            true, info.writes ? std::nullopt : std::optional<CellLimits>(kEditorLimits), &followed);
  // Comes before the error check on purpose: a write that ended in an error may still have been
  // applied, and carried grid rows could then be stale.
  if (info.writes) grid_cursors_.clear();
  if (!collected) return std::unexpected(std::move(collected.error()));
  if (in_transaction) result.notices.push_back("This read ran at once; queued writes are not visible until COMMIT.");
  // For a read, items is empty and this does nothing. For a write it turns the items of a
  // RETURNING clause into rows.
  for (const json::Value& item : collected->items) collected->rows.push_back(item_document(item, kEditorLimits));
  // A PartiQL INSERT or UPDATE names a single item and fails if it cannot apply, so success
  // without rows counts as 1. A DELETE also succeeds when the key does not exist, so no number is
  // claimed for it.
  if (info.writes && collected->rows.empty()) {
    if (info.kind == StatementKind::delete_) {
      result.notices.push_back("DynamoDB does not report whether an item was deleted.");
    } else {
      result.affected_rows = 1;
    }
    return result;
  }
  // Counted now because the rows are moved away on the next line, and the notice below needs the
  // number.
  const std::size_t items = collected->rows.size();
  Result<ResultPage> grid = items_page(std::move(collected->rows));
  if (!grid) return std::unexpected(std::move(grid.error()));
  ResultPage& page = *grid;
  if (collected->next_token) {
    result.notices.push_back(fmt::format(
        "Columns come from the first {} items; open the table in the Documents view to see every attribute.",
        items));
    // Keeps what the next fetch needs: statement, parameters, token, the pages already followed,
    // and the columns, which are fixed from here on. page is still read here, so it is moved into
    // the result only afterwards.
    open_ = OpenResult{statement, std::move(parameters), page.columns, std::move(*collected->next_token),
                       std::move(followed)};
    result.has_more = true;
  }
  result.page = std::move(page);
  return result;
}

// Called from execute() with open_mutex_ held. It keeps transaction_mutex_ to the end, COMMIT's
// request included, so no write can be queued while the batch is under way.
Result<StatementResult> DynamoSession::transaction_control(const std::string& statement) {
  const std::string word = transaction_word(statement);
  StatementResult result;
  result.command_tag = word;
  std::lock_guard lock(transaction_mutex_);
  if (word == "BEGIN" || word == "START") {
    CV_TRY(transaction_.begin());
    result.notices.push_back("Transaction open: writes are queued and run together at COMMIT. Reads run at once.");
    return result;
  }
  if (word == "ROLLBACK") {
    // With no transaction open there is nothing to take, and the notice reports 0 statements;
    // ROLLBACK is not an error then.
    const auto writes = transaction_.take();
    result.notices.push_back(fmt::format("{} queued statements discarded.", writes ? writes->size() : 0));
    return result;
  }
  if (word != "COMMIT") {
    return std::unexpected(AppError::unsupported(fmt::format("DynamoDB does not support `{}`.", word)));
  }
  // The writes leave the queue before anything is sent, so a COMMIT that fails cannot be repeated
  // with them.
  const auto writes = transaction_.take();
  if (!writes || writes->empty()) {
    result.notices.push_back("Nothing to commit.");
    return result;
  }
  // DynamoDB treats an ExecuteTransaction repeated with the same token as the same request, so
  // sending this body twice does not apply its writes twice. Each COMMIT draws a new token.
  auto token = random_uuid_text();
  if (!token) return std::unexpected(AppError::internal("Could not draw a request token for the transaction."));
  const std::string body_text = execute_transaction_body(*writes, *token);
  Result<json::Value> body = json::parse(body_text);
  if (!body) return std::unexpected(std::move(body.error()));
  // The lambda ends the RunningCall as soon as the call returns. The options carry the cancel flag
  // but no deadline.
  Result<json::Value> reply = [&] {
    RunningCall running(*this);
    CallOptions options;
    options.cancel = &running.cancel;
    options.outcome_matters = true;
    return client_->call("ExecuteTransaction", *body, options);
  }();
  // Cleared on success and failure alike, as the outcome of a failed COMMIT may be unknown.
  grid_cursors_.clear();
  if (!reply) {
    AppError error = std::move(reply.error());
    // TransactionCanceledException is the service's definite answer that nothing was applied.
    // Other errors leave that open, so the user is told, unless the error already has a detail of
    // its own.
    if (error.code != "TransactionCanceledException" && !error.detail) error.detail = std::string(kMayHaveApplied);
    return std::unexpected(std::move(error).with_transaction_lost());
  }
  result.notices.push_back(fmt::format("{} statements committed in one transaction.", writes->size()));
  result.affected_rows = writes->size();
  return result;
}

// Goes on with the read that execute() left open and returns its next rows, on the columns of the
// first page.
Result<RowsPage> DynamoSession::fetch_more(std::uint32_t limit) {
  const auto start = Clock::now();
  const std::uint32_t page_size = std::clamp<std::uint32_t>(limit, 1, kMaxPageRows);
  std::lock_guard open_lock(open_mutex_);
  if (!open_) return std::unexpected(AppError::invalid_input("No more rows: the result was closed by a newer query."));
  // The open result is taken out first and put back only after success with a token remaining. An
  // error on the way therefore closes it, and the next call reports that there are no more rows.
  OpenResult open = std::move(*open_);
  open_.reset();
  // The 0 is the time-out, so this walk has no deadline, but it does listen to cancel(). Passing
  // open.followed lets a repeat be noticed across fetches, not just within one.
  Result<CollectedItems> collected = run_statement_guarded(open.statement, open.parameters, open.next_token,
                                                          page_size, false, 0, kRequestCap, true, kEditorLimits,
                                                          &open.followed);
  if (!collected) return std::unexpected(std::move(collected.error()));
  RowsPage page;
  const std::vector<DocumentColumn> columns = document_columns_of(open.columns);
  std::size_t attributes = 0;
  for (const FlatDocument& row : collected->rows) attributes += row.size();
  // Checked before the rows are laid out, so a grid that is too large is refused before its cells
  // are allocated.
  if (!grid_fits(collected->rows.size(), columns.size(), attributes)) return std::unexpected(grid_too_large());
  for (const FlatDocument& row : collected->rows) page.rows.push_back(document_row(columns, row));
  if (collected->next_token) {
    open.next_token = std::move(*collected->next_token);
    open_ = std::move(open);
    page.has_more = true;
  }
  page.duration_ms = elapsed_ms(start);
  return page;
}

// Tells the caller whether there was anything to release. It waits for a running execute() or
// fetch_more(), since both hold this lock while they read.
bool DynamoSession::release_result() {
  std::lock_guard open_lock(open_mutex_);
  const bool had = open_.has_value();
  open_.reset();
  return had;
}

Result<void> DynamoSession::cancel() {
  // Taking open_mutex_ here would make cancel() wait for the very statement it is meant to stop.
  client_->cancel_calls();
  if (running_.load() == 0) return {};
  // The lock keeps each RunningCall registered, and so its flag alive, while the flags are raised.
  std::lock_guard lock(cancels_mutex_);
  for (http::Cancel* cancel : cancels_) cancel->raise();
  return {};
}

// Fetches one page and makes no decision about going on. The caller owns followed and must pass
// the same one for each page of a walk, or a repeated token goes unnoticed. Without a limit, the
// service decides how much a page holds.
Result<StatementRows> DynamoSession::rows_page(const std::string& statement,
                                               const std::vector<json::Value>& parameters,
                                               const std::optional<std::string>& next_token,
                                               std::optional<std::uint32_t> limit, const CellLimits& limits,
                                               http::PageTokens& followed, http::Cancel* cancel,
                                               std::chrono::seconds silence) {
  json::Value body = json::Value::object();
  body.add("Statement", statement);
  if (!parameters.empty()) body.add("Parameters", json::Value::array(parameters));
  if (next_token) body.add("NextToken", *next_token);
  if (limit) body.add("Limit", static_cast<std::int64_t>(*limit));
  CallOptions options;
  options.cancel = cancel;
  options.silence = silence;
  Result<std::string> reply = client_->call_text("ExecuteStatement", body, options);
  // The client's own wait's words, not another time-out's.
  if (!reply && reply.error().kind == ErrorKind::timeout && silence.count() > 0 &&
      reply.error().message.starts_with("The server sent nothing for")) {
    // The message counts the silence between bytes, not the running time, so it differs from the
    // statement time-out's text in run_statement_guarded().
    return std::unexpected(
        AppError::timeout(fmt::format("DynamoDB sent nothing for {} s; the export was stopped.", silence.count()))
            .with_action("Check that the service is up, then try again."));
  }
  if (!reply) return std::unexpected(std::move(reply.error()));
  Result<StatementRows> page = read_statement_rows(*reply, limits);
  if (!page) return std::unexpected(std::move(page.error()));
  if (page->next_token && !followed.follow(*page->next_token)) {
    return std::unexpected(AppError::server(std::string(kSamePageAgain)));
  }
  return page;
}

// Walks the full result with no row or request cap. Each page is handed on before the next is
// asked for, so the reply pages do not pile up here.
Result<void> DynamoSession::stream_statement_pages(std::string_view sql, Params params,
                                                   const CellLimits& limits, const RowSink& sink,
                                                   bool listens_to_cancel, std::chrono::seconds silence) {
  const std::vector<json::Value> parameters = typed_parameters(params);
  const std::string statement = prepare_statement(sql);
  // One state serves all pages of the walk, so it has to be created outside the loop.
  DocumentBatchState state;
  state.sink = sink;
  std::optional<std::string> next_token;
  http::PageTokens followed;
  std::optional<RunningCall> running;
  if (listens_to_cancel) running.emplace(*this);
  http::Cancel* cancel = running ? &running->cancel : nullptr;
  for (;;) {
    // Stops a cancel that arrived while the last page was being written, before another request
    // goes out.
    if (cancel && cancel->raised()) return std::unexpected(AppError::cancelled("The statement was cancelled."));
    // A page that names a page already asked for is not written either.
    Result<StatementRows> page = rows_page(statement, parameters, next_token, std::nullopt, limits, followed, cancel, silence);
    if (!page) return std::unexpected(std::move(page.error()));
    CV_TRY(export_document_batch(state, page->items));
    // Only a missing token ends the walk. A page without items can still have one, when a filter
    // matched nothing in that stretch of the table.
    if (!page->next_token) return {};
    next_token = std::move(page->next_token);
  }
}

// Emulates OFFSET and LIMIT, which the service lacks, by counting items from the start of the
// result or from a kept cursor. For offset 100 and limit 51, end is 151, and the rows returned are
// those at positions 100 to 150.
Result<ResultPage> DynamoSession::read_grid_page(const GridPaging& paging,
                                                 const std::vector<json::Value>& parameters,
                                                 const CellLimits& limits) {
  // The cell limits are part of the key because carried rows are already cut to them; a request
  // with other limits must not get those rows.
  const std::string key = fmt::format("{}\n{}\n{} {}", paging.statement, json::to_json(json::Value::array(parameters)),
                                      limits.max_text_bytes, limits.binary_head_bytes);
  // Capped instead of added when the sum would overflow; a wrapped end would lie before the
  // offset.
  const std::uint64_t end =
      paging.limit > UINT64_MAX - paging.offset ? UINT64_MAX : paging.offset + paging.limit;
  std::uint64_t position = 0;  // of the first pending item in the result
  std::deque<FlatDocument> pending;
  std::optional<std::string> next_token;
  bool started = false;
  http::PageTokens followed;
  // Resumes at the cursor's position with the rows it carried, instead of reading the result again
  // from its first item.
  if (auto cursor = grid_cursors_.find(key, paging.offset)) {
    position = cursor->first;
    pending.assign(std::make_move_iterator(cursor->second.carry.begin()),
                   std::make_move_iterator(cursor->second.carry.end()));
    next_token = std::move(cursor->second.next_token);
    if (next_token) followed.follow(*next_token);
    // A cursor may have no token because the result ended with its carried rows. Without this flag
    // the loop below would take that for a fresh start and read from the beginning again.
    started = true;
  }
  std::vector<FlatDocument> rows;
  std::uint32_t asked = 0;
  bool short_reply = false;
  for (;;) {
    // Items before the offset had to be read, as the service cannot skip them, and are dropped
    // here uncounted in rows.
    for (; !pending.empty() && position < paging.offset; ++position) pending.pop_front();
    for (; !pending.empty() && rows.size() < paging.limit; ++position) {
      rows.push_back(std::move(pending.front()));
      pending.pop_front();
    }
    // A missing token has two meanings: before the first request it says nothing, after it the
    // result is at its end. started tells them apart.
    if (rows.size() >= paging.limit || (started && !next_token)) break;
    started = true;
    // pending is empty whenever this line is reached, so end - position is exactly what is still
    // needed. At offset 100 and limit 51 without a cursor, the first request is worked out from
    // 151.
    std::uint32_t limit = next_request_limit(end - position, 0);
    // A filter drops items after the service has read them, so a reply
    // short of its Limit that goes on is followed by a wider one.
    if (short_reply) limit = std::min(kMaxRequestItems, std::max(limit, asked * 2));
    Result<StatementRows> page = rows_page(paging.statement, parameters, next_token, limit, limits, followed);
    if (!page) return std::unexpected(std::move(page.error()));
    asked = limit;
    // If 51 were asked for and 3 came back with a token, the next request asks for at least 102,
    // or kMaxRequestItems if that is lower. This keeps a rare match from costing very many small
    // requests.
    short_reply = page->items.size() < limit;
    for (FlatDocument& item : page->items) pending.push_back(std::move(item));
    next_token = std::move(page->next_token);
  }
  // The grid asks one row more than it shows, to know whether another page
  // follows; that page starts at this page's last row.
  if (paging.limit > 0 && rows.size() == paging.limit) {
    GridCursor next;
    next.carry.reserve(pending.size() + 1);
    // Copied, not moved, as this row is also returned with the current page.
    next.carry.push_back(rows.back());
    next.carry.insert(next.carry.end(), std::make_move_iterator(pending.begin()),
                      std::make_move_iterator(pending.end()));
    next.next_token = std::move(next_token);
    // end - 1 is the position of the last row returned. In the example above the cursor is kept at
    // 150 and carries that row first, so the page at offset 150 starts without rereading anything.
    grid_cursors_.keep(key, end - 1, std::move(next));
  }
  return items_page(std::move(rows));
}

// Text that split_grid_paging() recognises is served as one grid page; any other statement is read
// to its end and gathered in memory.
Result<ResultPage> DynamoSession::query_page(std::string_view, std::string_view sql, Params params,
                                             const CellLimits& limits) {
  if (std::optional<GridPaging> paging = split_grid_paging(prepare_statement(sql))) {
    return read_grid_page(*paging, typed_parameters(params), limits);
  }
  ResultPage out;
  CV_TRY(stream_statement_pages(sql, params, limits,
                                [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& batch) -> Result<void> {
                                  // Columns are replaced with each batch while rows are added, so
                                  // the result carries the columns of the last batch.
                                  out.columns.assign(columns.begin(), columns.end());
                                  for (CellRow& row : batch) out.rows.push_back(std::move(row));
                                  return {};
                                }));
  return out;
}

Result<ResultPage> DynamoSession::query_page_within(std::string_view database, std::string_view sql,
                                                    Params params, const CellLimits& limits,
                                                    std::uint32_t timeout_secs) {
  // The scope needs a name: an unnamed temporary would end on this line, before query_page() runs.
  const ReadTimeoutScope within(std::min(timeout_secs, kMaxTimeoutSecs));
  return query_page(database, sql, params, limits);
}

Result<void> DynamoSession::stream_rows(std::string_view, std::string_view sql, Params params,
                                        const RowSink& sink) {
  // A long export that keeps receiving goes on; a silent service ends it
  // as it would end a statement.
  const std::chrono::seconds silence{client_->statement_timeout_secs()};
  return stream_statement_pages(sql, params, kWholeCells, sink, true, silence);
}

Result<ExplainResult> DynamoSession::explain(std::string_view, Params, bool, std::uint32_t) {
  return std::unexpected(AppError::unsupported("Query plans are not available for this engine."));
}

// Stops running calls. cancel() has no failing path, so its result can be ignored.
Result<void> DynamoSession::close() {
  (void)cancel();
  return {};
}

// ---- catalog ---------------------------------------------------------------

Result<std::vector<std::string>> DynamoSession::list_table_names(bool* truncated) {
  // Collects table names page by page up to kTableNameCap. truncated may be null for callers that
  // do not need to know.
  std::vector<std::string> names;
  std::optional<std::string> start;
  http::PageTokens followed;
  if (truncated) *truncated = false;
  for (;;) {
    json::Value body = json::Value::object();
    // 100 is the most names ListTables returns in one page.
    body.add("Limit", std::int64_t{100});
    if (start) body.add("ExclusiveStartTableName", *start);
    Result<json::Value> reply = client_->call("ListTables", body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    TableNamePage page = read_table_name_page(*reply);
    for (std::string& name : page.names) names.push_back(std::move(name));
    // The comparison is strict, so exactly kTableNameCap names do not count as truncated; it takes
    // one more to prove that the list goes on.
    if (names.size() > kTableNameCap) {
      names.resize(kTableNameCap);
      if (truncated) *truncated = true;
      return names;
    }
    if (!page.last_evaluated) return names;
    if (!followed.follow(*page.last_evaluated)) return std::unexpected(AppError::server(std::string(kSamePageAgain)));
    start = std::move(page.last_evaluated);
  }
}

Result<json::Value> DynamoSession::describe_table(const std::string& name) {
  json::Value body = json::Value::object();
  body.add("TableName", name);
  Result<json::Value> reply = client_->call("DescribeTable", body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const json::Value* table = member(&*reply, "Table");
  // A reply without "Table" gives a null value, not an error; object_definition() checks for it.
  return table ? *table : json::Value();
}

// out[i] belongs to names[i] whichever call ends first. A table that cannot be described leaves an
// empty slot, so one failure does not spoil the whole list.
std::vector<std::optional<json::Value>> DynamoSession::describe_tables_ordered(
    const std::vector<std::string>& names) {
  std::vector<std::optional<json::Value>> out(names.size());
  // Works in batches to bound the number of threads. If kDescribeInFlight were 8, 20 names would
  // run as 0 to 7, 8 to 15 and 16 to 19, each batch ending before the next begins.
  for (std::size_t first = 0; first < names.size(); first += kDescribeInFlight) {
    const std::size_t last = std::min(names.size(), first + kDescribeInFlight);
    std::vector<std::future<Result<json::Value>>> running;
    for (std::size_t i = first; i < last; ++i) {
      // Capturing names by reference holds because a future from std::async waits in its
      // destructor, so no task outlives this function.
      running.push_back(std::async(std::launch::async, [this, &names, i] { return describe_table(names[i]); }));
    }
    for (std::size_t i = first; i < last; ++i) {
      Result<json::Value> described = running[i - first].get();
      if (described) out[i] = std::move(*described);
    }
  }
  return out;
}

// The tree has two levels: no parent gives the session's region, the region gives its tables, and
// any other parent has no children.
Result<std::vector<ObjectNode>> DynamoSession::list_children(const std::optional<ObjectRef>& parent) {
  std::vector<ObjectNode> out;
  if (!parent) {
    ObjectNode region;
    region.ref.kind = ObjectKind::database;
    region.ref.database = info_.database;
    region.ref.name = info_.database;
    region.expandable = true;
    region.current = true;
    out.push_back(std::move(region));
    return out;
  }
  if (parent->kind != ObjectKind::database) return out;
  Result<std::vector<std::string>> names = list_table_names(nullptr);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<std::optional<json::Value>> described = describe_tables_ordered(*names);
  for (std::size_t i = 0; i < names->size(); ++i) {
    ObjectNode node = table_node((*names)[i], info_.database);
    if (described[i]) {
      // DynamoDB refreshes ItemCount only every few hours, so it serves as an estimate. If it is
      // missing or negative, or the table could not be described, the estimate stays unset.
      if (const auto count = json_integer(member(&*described[i], "ItemCount")); count && *count >= 0) {
        node.row_estimate = static_cast<std::uint64_t>(*count);
      }
    }
    out.push_back(std::move(node));
  }
  return out;
}

// Finds the text anywhere in a name, ignoring case; empty text matches every name. A limit of 0
// returns before any request is made.
Result<std::vector<ObjectNode>> DynamoSession::search_objects(std::string_view text, std::uint32_t limit) {
  std::vector<ObjectNode> out;
  if (limit == 0) return out;
  const std::string wanted = lower_case(text);
  Result<std::vector<std::string>> names = list_table_names(nullptr);
  if (!names) return std::unexpected(std::move(names.error()));
  for (std::string& name : *names) {
    if (lower_case(name).find(wanted) == std::string::npos) continue;
    out.push_back(table_node(std::move(name), info_.database));
    if (out.size() >= limit) break;
  }
  return out;
}

Result<ObjectSummary> DynamoSession::object_summary(const ObjectRef& object) {
  ObjectSummary summary;
  if (object.kind != ObjectKind::table) return summary;
  Result<json::Value> description = describe_table(object.name);
  if (!description) return std::unexpected(std::move(description.error()));
  if (const auto count = json_integer(member(&*description, "ItemCount")); count && *count >= 0) {
    summary.row_estimate = static_cast<std::uint64_t>(*count);
  }
  return summary;
}

Result<ObjectDependencies> DynamoSession::object_dependencies(const ObjectRef&) {
  return ObjectDependencies{};
}

// The database argument only labels the tables; the names come from the session's own region
// whatever it says.
Result<SchemaModel> DynamoSession::schema_model(const std::optional<std::string>& database,
                                                const std::optional<std::string>&) {
  SchemaModel model;
  Result<std::vector<std::string>> names = list_table_names(&model.truncated);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::string under = database && !database->empty() ? *database : info_.database;
  std::vector<std::optional<json::Value>> described = describe_tables_ordered(*names);
  for (std::size_t i = 0; i < names->size(); ++i) {
    // A table whose description failed still appears in the model, with a null description.
    model.tables.push_back(schema_table((*names)[i], under, described[i] ? &*described[i] : nullptr));
  }
  return model;
}

Result<TableStructure> DynamoSession::describe_object(const ObjectRef& object) {
  Result<json::Value> description = describe_table(object.name);
  if (!description) return std::unexpected(std::move(description.error()));
  // A table declares its key attributes and no others, so up to 50 items are read to find the
  // rest. If this read fails, the whole call fails.
  json::Value body = json::Value::object();
  body.add("Statement", select_all_statement(object.name));
  body.add("Limit", std::int64_t{50});
  Result<json::Value> sample = client_->call("ExecuteStatement", body);
  if (!sample) return std::unexpected(std::move(sample.error()));
  return table_structure(object, *description, read_statement_reply(std::move(*sample)).items);
}

Result<std::string> DynamoSession::object_definition(const ObjectRef& object) {
  Result<json::Value> description = describe_table(object.name);
  if (!description) return std::unexpected(std::move(description.error()));
  json::Value body = json::Value::object();
  body.add("TableName", object.name);
  // The time-to-live setting is optional: if this call fails, the definition is built without it,
  // whereas a failed table description ends the method.
  Result<json::Value> ttl = client_->call("DescribeTimeToLive", body);
  if (description->is_null()) return std::unexpected(AppError::not_found("The table was not found."));
  return definition_text(*description, ttl ? member(&*ttl, "TimeToLiveDescription") : nullptr);
}

}  // namespace cv::dynamodb
