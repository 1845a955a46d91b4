// The query thread, its request queue and the statement state.
#include "engines/duckdb/internal/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <future>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/engine/request_queue.hpp"
#include "core/sql/statement_utils.hpp"
#include "engines/duckdb/values.hpp"

namespace cv::duckdb {

// ---- statement state --------------------------------------------------------

Result<std::shared_ptr<StatementState>> StatementState::create(duckdb_connection conn) {
  // Builds the state and its watchdog thread together. The thread gets a raw pointer, because a
  // shared one would keep the state alive for good; the pointer stays valid since the destructor
  // joins the thread.
  std::shared_ptr<StatementState> state(new StatementState(conn));
  try {
    state->watchdog_ = std::thread([raw = state.get()] { raw->watch(); });
  } catch (const std::system_error& e) {
    return std::unexpected(
        AppError::internal(fmt::format("The statement timer could not be started: {}", e.what())));
  }
  return state;
}

StatementState::~StatementState() {
  {
    // The flag is set under the mutex so that the watchdog can't check it, miss the change and
    // then sleep through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

// Marks a statement or page read as running and arms its timeout. It all happens under one lock,
// so an interrupt sees the request either still waiting or already running, never in between.
void StatementState::begin(std::string_view text, std::uint32_t timeout_secs,
                           std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    // A new number for every begin and every finish lets the watchdog tell whether a deadline
    // still belongs to what is running.
    ++generation_;
    running_ = true;
    timed_out_ = false;
    // Ends the ticket's wait and tells whether the request was cancelled while it was queued.
    const bool cancelled = waiting_.settle(ticket);
    // Also clears a stop left over from the previous statement, which would otherwise stop this
    // one.
    stop_.requested.store(cancelled);
    // Reaches a page read of an open result; a statement about to start
    // repeats it from the flag.
    if (cancelled && conn_ != nullptr) duckdb_interrupt(conn_);
    current_.emplace(std::string(text), std::chrono::steady_clock::now());
    if (timeout_secs == 0) {
      // Zero means no timeout. The watchdog needs no waking: if it still sleeps towards an older
      // time, it finds no deadline then and goes back to waiting.
      deadline_.reset();
      return;
    }
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    deadline_generation_ = generation_;
  }
  // Wakes the watchdog so that it takes up the new deadline; while none was set it waits without a
  // time limit.
  watch_cv_.notify_all();
}

bool StatementState::finish_only() {
  std::lock_guard lock(mutex_);
  // Moves past the finished statement's number, so its deadline can no longer interrupt whatever
  // comes next.
  ++generation_;
  running_ = false;
  current_.reset();
  deadline_.reset();
  // The flag is set only by the watchdog and stays until the next begin, so the caller can tell a
  // timeout from an interrupt by the user.
  return timed_out_;
}

// Registers a request before it is queued. Its ticket has to be settled afterwards, by begin when
// it runs or by forget when it never does.
std::uint64_t StatementState::announce() {
  std::lock_guard lock(mutex_);
  return waiting_.announce();
}

void StatementState::forget(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  (void)waiting_.settle(ticket);
}

bool StatementState::interrupt_running() {
  std::lock_guard lock(mutex_);
  // With nothing running, the stop goes to the requests still in the queue, and begin applies it
  // when their turn comes.
  if (!running_) return waiting_.cancel_waiting();
  // The flag comes before the interrupt: if the start of the statement clears the interrupt, run()
  // still sees the flag and repeats it.
  stop_.requested.store(true);
  if (conn_ != nullptr) duckdb_interrupt(conn_);
  return true;
}

void StatementState::detach_connection() {
  // Interrupts are sent under the same mutex, so once this returns none can reach the connection
  // and it may be closed.
  std::lock_guard lock(mutex_);
  conn_ = nullptr;
}

bool StatementState::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::uint64_t StatementState::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>
StatementState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

// Sleeps until the current deadline or a notification, then works out again what applies. The
// mutex is held except while waiting, so each check and the interrupt that follows it act on one
// consistent state.
void StatementState::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!deadline_) {
      watch_cv_.wait(lock);
      continue;
    }
    // Copied because the wait gives up the mutex, and begin or finish_only may change both fields
    // meanwhile. Say statement 1 has a deadline at 30 s, finishes as generation 2, and the next
    // begins as generation 3: waking with a remembered 1 against 3 starts the loop over.
    const auto due = *deadline_;
    const std::uint64_t generation = deadline_generation_;
    watch_cv_.wait_until(lock, due);
    if (stopping_) break;
    // A later statement or a finish replaced the deadline in the meantime.
    if (!deadline_ || deadline_generation_ != generation ||
        std::chrono::steady_clock::now() < due) {
      continue;
    }
    // Cleared so that one deadline fires once.
    deadline_.reset();
    if (running_ && generation_ == generation) {
      timed_out_ = true;
      stop_.requested.store(true);
      if (conn_ != nullptr) duckdb_interrupt(conn_);
    }
  }
}

AppError StatementState::timeout_error(std::uint32_t timeout_secs) {
  return AppError::timeout(
             fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs))
      .with_action("Narrow the query or raise the statement timeout in Settings.");
}

// ---- requests and queue ---------------------------------------------------

struct RunRequest {
  std::string sql;
  std::vector<ParamValue> params;
  std::uint32_t row_limit = 1;
  std::uint32_t timeout_secs = 0;
  std::uint64_t ticket = 0;
  // Destroying a request unanswered breaks this promise, which wakes the sender with an error
  // instead of leaving it blocked.
  std::promise<Result<StatementResult>> reply;
};

struct FetchRequest {
  // Zero is read as one row, and larger counts are capped in handle_fetch.
  std::uint32_t count = 0;
  std::uint64_t ticket = 0;
  std::promise<Result<RowsPage>> reply;
};

using QueryRequest = std::variant<RunRequest, FetchRequest>;

// The queue of the session's requests, at most kRequestQueueCapacity waiting.
class RequestQueue : public cv::RequestQueue<QueryRequest> {
 public:
  RequestQueue() : cv::RequestQueue<QueryRequest>(kRequestQueueCapacity) {}
};

// ---- the thread -----------------------------------------------------------

namespace {

struct Page {
  std::vector<CellRow> rows;
  bool has_more = false;
};

// The result kept between requests: the running statement's stream and
// rows already converted but not yet handed out.
struct OpenResult {
  std::string sql;
  std::uint32_t timeout_secs = 0;
  // Declared before the stream, so it is destroyed after it: the result goes first, then its
  // statement.
  Prepared prepared;
  StreamingResult stream;
  std::vector<ValueType> types;
  // Rows of a chunk beyond the page: if a chunk brings 2048 rows and the page takes 500, the other
  // 1548 wait here for the next request.
  std::deque<CellRow> buffer;

  // Converts the next chunk into the buffer; false at the end.
  Result<bool> read_chunk() {
    Result<std::optional<DataChunk>> chunk = stream.next();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    // False means the end and not an empty chunk, so callers check the buffer again after true.
    if (!*chunk) return false;
    std::vector<CellRow> rows;
    append_chunk_rows((*chunk)->handle(), types, CellLimits{kPageTextLimit, kPageBinaryHead}, rows);
    for (CellRow& row : rows) buffer.push_back(std::move(row));
    return true;
  }

  // Up to `limit` rows; has_more only when a further row exists.
  Result<Page> next_page(std::uint32_t limit) {
    Page page;
    // The reservation is capped, so a huge limit doesn't claim memory for rows that may not exist.
    page.rows.reserve(std::min<std::uint32_t>(limit, 4096));
    while (page.rows.size() < limit) {
      if (buffer.empty()) {
        Result<bool> more = read_chunk();
        // An error gives up the rows already gathered for this page; the caller gets the error
        // alone.
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return page;
        continue;
      }
      page.rows.push_back(std::move(buffer.front()));
      buffer.pop_front();
    }
    // Looks one row ahead. A result of exactly 100 rows read with a limit of 100 fills the page
    // above, then meets the end here, and has_more stays false. A row that is found stays buffered
    // for the next page.
    while (buffer.empty()) {
      Result<bool> more = read_chunk();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return page;
    }
    page.has_more = true;
    return page;
  }
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

bool reports_changes(const std::string& sql) {
  // Only the first statement of the text decides.
  const std::optional<StatementInfo> first = first_statement(sql, Flavor::duckdb);
  if (!first) return false;
  switch (first->kind) {
    case StatementKind::insert:
    case StatementKind::update:
    case StatementKind::delete_:
    case StatementKind::merge:
      return true;
    default:
      return false;
  }
}

// The "Count" cell as an unsigned decimal, an optional leading "+".
std::optional<std::uint64_t> count_of(const std::vector<CellRow>& rows) {
  // An empty result has no count, which is reported as unknown rather than as zero.
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  std::optional<std::string> text = cell_display_text(rows.front().front());
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  // from_chars doesn't accept a leading plus, so it is removed: "+12" gives 12.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number that fits: "12a" stops early, "-1" doesn't parse as unsigned
  // and a number above 64 bits overflows, so each gives no count.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// Runs the session's requests one at a time and is the only user of its connection, apart from
// interrupts sent through the shared state. It keeps at most one result open between requests.
class QueryThread {
 public:
  QueryThread(Connection connection, std::shared_ptr<RequestQueue> queue,
              std::shared_ptr<StatementState> state)
      : connection_(std::move(connection)), queue_(std::move(queue)), state_(std::move(state)) {}

  void operator()() {
    pthread_setname_np(pthread_self(), "duckdb-query");
    try {
      while (std::optional<QueryRequest> request = queue_->pop()) {
        if (auto* run = std::get_if<RunRequest>(&*request)) {
          // The earlier result is closed before the new statement is even prepared, so a statement
          // that fails to prepare still ends the paging of the one before.
          open_.reset();
          handle_run(*run);
        } else {
          handle_fetch(std::get<FetchRequest>(*request));
        }
      }
    } catch (...) {
      // Nothing here throws by design; should it, senders must not hang.
      queue_->close_and_clear();
    }
    // The order matters: the open result goes before its connection, and the state forgets the
    // handle before it is closed, so that no interrupt reaches a closed connection.
    open_.reset();
    state_->detach_connection();
    connection_.close();
  }

 private:
  void handle_run(RunRequest& request) {
    StatementResult outcome;
    outcome.command_tag = leading_keyword(request.sql, Flavor::duckdb);
    duckdb_connection conn = connection_.handle();

    // Preparing comes before begin, so it doesn't count towards the timeout. A stop that arrives
    // meanwhile is kept with the ticket and takes effect in begin.
    Result<Prepared> prepared = Prepared::prepare(conn, request.sql);
    if (!prepared) {
      // begin will never run for this request, so its ticket is settled here.
      state_->forget(request.ticket);
      request.reply.set_value(std::unexpected(std::move(prepared.error())));
      return;
    }
    state_->begin(request.sql, request.timeout_secs, request.ticket);
    std::optional<OpenResult> open;
    // Wrapped in a lambda so that a failed bind, run or first page all lead to the same finish
    // call below and none can return past it.
    Result<Page> page = [&]() -> Result<Page> {
      CV_TRY(prepared->bind(request.params));
      Result<StreamingResult> stream = prepared->run(conn, &state_->stop_flag());
      if (!stream) return std::unexpected(std::move(stream.error()));
      std::vector<ValueType> types = stream->value_types();
      // The statement moves in with its stream, because both have to live on for later pages.
      open.emplace(OpenResult{request.sql, request.timeout_secs, std::move(*prepared),
                              std::move(*stream), std::move(types), {}});
      return open->next_page(request.row_limit);
    }();
    page = state_->finish(std::move(page), request.timeout_secs);
    if (!page) {
      request.reply.set_value(std::unexpected(std::move(page.error())));
      return;
    }
    std::vector<ColumnMeta> columns = duckdb_column_meta(open->stream.names(), open->types);
    // The column name alone isn't enough, as a SELECT may name its column "Count" too; the kind of
    // statement decides whether the cell is a row count or data.
    if (columns.size() == 1 && columns.front().name == "Count" && reports_changes(request.sql)) {
      outcome.affected_rows = count_of(page->rows);
      outcome.has_more = false;
      request.reply.set_value(std::move(outcome));
      return;
    }
    outcome.has_more = page->has_more;
    outcome.page = ResultPage{std::move(columns), std::move(page->rows)};
    request.reply.set_value(std::move(outcome));
    // Keeping the result after replying is fine: a fetch sent at once by the woken caller waits in
    // the queue until this thread returns to it. A finished result isn't kept.
    if (page->has_more) open_.emplace(std::move(*open));
  }

  void handle_fetch(FetchRequest& request) {
    if (!open_) {
      state_->forget(request.ticket);
      request.reply.set_value(std::unexpected(
          AppError::invalid_input("No more rows: the result was closed by a newer query.")));
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    // Always asks for at least one row and never more than kMaxFetchRows, whatever the caller
    // sent.
    const std::uint32_t limit = request.count == 0 ? 1 : std::min(request.count, kMaxFetchRows);
    // Each page gets the full timeout of the original statement anew; the time between pages
    // doesn't count.
    state_->begin(open_->sql, open_->timeout_secs, request.ticket);
    Result<Page> page = state_->finish(open_->next_page(limit), open_->timeout_secs);
    if (!page) {
      // A stream that failed isn't read again; later fetches are told that there are no more rows.
      open_.reset();
      request.reply.set_value(std::unexpected(std::move(page.error())));
      return;
    }
    RowsPage reply;
    reply.rows = std::move(page->rows);
    reply.has_more = page->has_more;
    reply.duration_ms = elapsed_ms(start);
    if (!reply.has_more) open_.reset();
    request.reply.set_value(std::move(reply));
  }

  Connection connection_;
  std::shared_ptr<RequestQueue> queue_;
  std::shared_ptr<StatementState> state_;
  std::optional<OpenResult> open_;
};

AppError session_closed() { return AppError::invalid_input("The session is closed."); }
AppError thread_stopped() { return AppError::internal("the query thread stopped"); }

template <class T>
Result<T> await_reply(std::future<Result<T>>& reply) {
  try {
    // Blocks until the query thread answers. A promise destroyed without an answer throws here and
    // is reported as a stopped thread.
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(thread_stopped());
  }
}

}  // namespace

Result<std::unique_ptr<QueryWorker>> QueryWorker::start(Connection connection) {
  auto queue = std::make_shared<RequestQueue>();
  // The handle is taken before the connection moves into the thread; the state only borrows it
  // until detach_connection.
  Result<std::shared_ptr<StatementState>> state = StatementState::create(connection.handle());
  if (!state) return std::unexpected(std::move(state.error()));
  std::unique_ptr<QueryWorker> worker(new QueryWorker(queue, *state));
  try {
    // The thread holds its own references to queue and state, so it can go on after the worker is
    // gone.
    worker->thread_ = std::thread(QueryThread(std::move(connection), queue, *state));
  } catch (const std::system_error& e) {
    return std::unexpected(
        AppError::internal(fmt::format("The query thread could not be started: {}", e.what())));
  }
  return worker;
}

QueryWorker::~QueryWorker() {
  queue_->close();
  // Detached, not joined, so destroying a worker doesn't wait for a statement still running.
  if (thread_.joinable()) thread_.detach();
}

void QueryWorker::stop_and_join() {
  queue_->close();
  // Returns only after the thread has closed its connection. The destructor then finds nothing
  // left to detach.
  if (thread_.joinable()) thread_.join();
}

Result<StatementResult> QueryWorker::run(std::string_view sql, Params params,
                                         std::uint32_t row_limit, std::uint32_t timeout_secs) {
  RunRequest request;
  request.sql.assign(sql);
  request.params.assign(params.begin(), params.end());
  request.row_limit = row_limit;
  request.timeout_secs = timeout_secs;
  // Announced before the push, so that an interrupt can already cancel the request while it waits
  // in the queue.
  const std::uint64_t ticket = state_->announce();
  request.ticket = ticket;
  std::future<Result<StatementResult>> reply = request.reply.get_future();
  if (!queue_->push(std::move(request))) {
    // The request was refused and won't reach the thread, so its ticket is given back through the
    // copy kept here.
    state_->forget(ticket);
    return std::unexpected(session_closed());
  }
  return await_reply(reply);
}

Result<RowsPage> QueryWorker::fetch_more(std::uint32_t count) {
  FetchRequest request;
  request.count = count;
  const std::uint64_t ticket = state_->announce();
  request.ticket = ticket;
  // The future is taken before the push, because the promise moves away with the request.
  std::future<Result<RowsPage>> reply = request.reply.get_future();
  if (!queue_->push(std::move(request))) {
    state_->forget(ticket);
    return std::unexpected(session_closed());
  }
  return await_reply(reply);
}

}  // namespace cv::duckdb
