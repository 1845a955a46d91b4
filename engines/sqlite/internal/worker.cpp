// The query thread, its request queue and the statement timer.
#include "engines/sqlite/internal/worker.hpp"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/engine/request_queue.hpp"
#include "core/sql/statement_utils.hpp"
#include "engines/sqlite/internal/access.hpp"

namespace cv::sqlite {

// ---- statement timer ------------------------------------------------------

// How many virtual machine steps pass between two looks at the stop flag.
constexpr int kProgressSteps = 1000;

// SQLite keeps this object's address, so the timer must stay in place until detach_connection
// takes the handler away.
StatementTimer::StatementTimer(sqlite3* db) : db_(db) {
  if (db_ != nullptr) sqlite3_progress_handler(db_, kProgressSteps, &StatementTimer::progress, this);
}

// Called by SQLite on the thread that runs the statement; a result other than 0 makes it fail as
// interrupted. Relaxed order is enough, as the flag guards no other data.
int StatementTimer::progress(void* timer) {
  return static_cast<StatementTimer*>(timer)->stop_.load(std::memory_order_relaxed) ? 1 : 0;
}

// The flag is set under the mutex so that watch() cannot miss it between its test and its wait.
// There is nothing to join when no statement ever had a timeout.
StatementTimer::~StatementTimer() {
  {
    std::lock_guard lock(watch_mutex_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

// Starts a statement's time. The new generation ties the deadline to this arming, so a late
// wake-up for an earlier statement does no harm. False means that the watchdog thread could not be
// started; the ticket is settled in that case too.
bool StatementTimer::arm(std::uint32_t timeout_secs, std::uint64_t ticket) {
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  timed_out_.store(false);
  {
    std::lock_guard lock(cancel_mutex_);
    // What settle() reports for the ticket becomes the stop flag, so a cancel that came while the
    // request waited stops it at its first look at the flag. Doing this and setting armed_ under
    // one lock leaves no gap in which interrupt_running would find the request neither waiting nor
    // running.
    stop_.store(waiting_.settle(ticket));
    armed_.store(true);
  }
  // 0 means no time limit; a cancel still works, as it does not need the watchdog.
  if (timeout_secs == 0) return true;
  {
    std::lock_guard lock(watch_mutex_);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
    deadline_generation_ = generation;
    // Started with the first timeout and kept for later ones. The new thread waits for
    // watch_mutex_, so it finds the deadline set above.
    if (!watchdog_.joinable()) {
      try {
        watchdog_ = std::thread([this] { watch(); });
      } catch (const std::system_error&) {
        deadline_.reset();
        armed_.store(false);
        return false;
      }
    }
  }
  watch_cv_.notify_all();
  return true;
}

// Clearing armed_ first keeps a watchdog that has just woken from interrupting a finished
// statement. Taking the lock then waits out an interrupt already under way.
void StatementTimer::disarm_only() {
  armed_.store(false);
  // The watchdog wakes at the old deadline, finds none and sleeps on.
  std::lock_guard lock(watch_mutex_);
  deadline_.reset();
}

std::uint64_t StatementTimer::announce() {
  std::lock_guard lock(cancel_mutex_);
  return waiting_.announce();
}

// For a request that ends before arm(), which would otherwise settle its ticket.
void StatementTimer::forget(std::uint64_t ticket) {
  std::lock_guard lock(cancel_mutex_);
  (void)waiting_.settle(ticket);
}

bool StatementTimer::interrupt_running() {
  {
    std::lock_guard lock(cancel_mutex_);
    // With nothing running, the cancel goes to the requests still in the queue, and the result
    // tells whether it found one.
    if (!armed_.load()) return waiting_.cancel_waiting();
  }
  interrupt();
  return true;
}

// sqlite3_interrupt has no effect when no statement is executing, so one sent just before the
// first step would be lost. The flag is set first and stays, and the progress handler finds it.
void StatementTimer::interrupt() {
  stop_.store(true);
  std::lock_guard lock(handle_mutex_);
  interrupt_connection(db_);
}

// Must come before the connection is closed. Holding handle_mutex_ lets a running interrupt()
// finish, and later ones find a null db_ and do nothing to SQLite.
void StatementTimer::detach_connection() {
  std::lock_guard lock(handle_mutex_);
  if (db_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  db_ = nullptr;
}

void StatementTimer::watch() {
  std::unique_lock lock(watch_mutex_);
  while (!stopping_) {
    if (!deadline_) {
      watch_cv_.wait(lock);
      continue;
    }
    // Copied because the wait releases the mutex, and arm() may set another deadline meanwhile.
    const auto due = *deadline_;
    const std::uint64_t generation = deadline_generation_;
    watch_cv_.wait_until(lock, due);
    if (stopping_) break;
    // A later arming or a disarm replaced the deadline in the meantime.
    if (!deadline_ || deadline_generation_ != generation ||
        std::chrono::steady_clock::now() < due) {
      continue;
    }
    // Each deadline fires once; the loop then sleeps until the next arming.
    deadline_.reset();
    if (armed_.load() && generation_.load() == generation) {
      // Set before the interrupt, so the mark is in place when the statement returns with its
      // error.
      timed_out_.store(true);
      interrupt();
    }
  }
}

AppError StatementTimer::timeout_error(std::uint32_t timeout_secs) {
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
  // From announce(); it lets a cancel reach this request while it is still in the queue.
  std::uint64_t ticket = 0;
  // If the request is destroyed unanswered, the sender's future throws and await_reply turns that
  // into an error.
  std::promise<Result<StatementResult>> reply;
};

struct FetchRequest {
  std::uint32_t count = 0;
  std::uint64_t ticket = 0;
  std::promise<Result<RowsPage>> reply;
};

struct ReleaseRequest {
  std::promise<Result<bool>> reply;
};

using QueryRequest = std::variant<RunRequest, FetchRequest, ReleaseRequest>;

// The queue of the session's requests, at most kRequestQueueCapacity waiting.
class RequestQueue : public cv::RequestQueue<QueryRequest> {
 public:
  RequestQueue() : cv::RequestQueue<QueryRequest>(kRequestQueueCapacity) {}
};

// ---- the thread -----------------------------------------------------------

namespace {

// The result kept between requests.
struct OpenResult {
  Statement statement;
  std::vector<ColumnMeta> columns;
  // A row already stepped past in SQLite but not yet handed out. It has to open the next page or
  // it would be lost.
  std::optional<CellRow> look_ahead;
  // The time limit of the original run, applied afresh to each later fetch.
  std::uint32_t timeout_secs = 0;
};

struct Page {
  std::vector<CellRow> rows;
  bool has_more = false;
};

// Up to `limit` rows, starting with the look-ahead row, and one row past them
// to know whether more follow; that row becomes the new look-ahead.
Result<Page> read_page(Statement& statement, std::span<const ColumnMeta> columns,
                       std::optional<CellRow>& look_ahead, std::uint32_t limit) {
  Page page;
  // Capped so that a huge limit does not reserve memory for rows that may not exist.
  page.rows.reserve(std::min<std::uint32_t>(limit, 4096));
  // With 250 rows and a limit of 100, the first page steps 101 times and keeps row 101. The second
  // starts with it and keeps row 201, and the third returns rows 201 to 250 with has_more false.
  if (look_ahead) {
    page.rows.push_back(std::move(*look_ahead));
    look_ahead.reset();
  }
  auto next_row = [&]() -> Result<std::optional<CellRow>> {
    Result<bool> row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<CellRow>{};
    Result<CellRow> cells =
        sqlite_row_cells(statement, columns, columns.size(), kPageTextLimit, kPageBinaryHead);
    if (!cells) return std::unexpected(std::move(cells.error()));
    return std::optional<CellRow>(std::move(*cells));
  };
  while (page.rows.size() < limit) {
    Result<std::optional<CellRow>> row = next_row();
    if (!row) return std::unexpected(std::move(row.error()));
    // Returns without the extra step: stepping a finished statement again would make SQLite start
    // it over.
    if (!*row) return page;
    page.rows.push_back(std::move(**row));
  }
  Result<std::optional<CellRow>> extra = next_row();
  if (!extra) return std::unexpected(std::move(extra.error()));
  if (*extra) {
    look_ahead = std::move(*extra);
    page.has_more = true;
  }
  return page;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

AppError timer_start_error() {
  return AppError::internal("The statement timer could not be started.");
}

// SQLite keeps the change count of the last INSERT, UPDATE or DELETE, so after a SELECT or CREATE
// it would still show an older statement's number.
bool reports_changes(const std::string& sql) {
  const std::optional<StatementInfo> first = first_statement(sql, Flavor::sqlite);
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

class QueryThread {
 public:
  QueryThread(Connection connection, std::shared_ptr<RequestQueue> queue,
              std::shared_ptr<StatementTimer> timer)
      : connection_(std::move(connection)), queue_(std::move(queue)), timer_(std::move(timer)) {}

  void operator()() {
    pthread_setname_np(pthread_self(), "sqlite-query");
    try {
      // Requests run one after another in queue order, and the loop ends when pop() has nothing
      // more to give.
      while (std::optional<QueryRequest> request = queue_->pop()) {
        if (auto* run = std::get_if<RunRequest>(&*request)) {
          // The old result closes before the new statement runs, because an unfinished read keeps
          // its transaction open.
          open_.reset();
          handle_run(*run);
        } else if (auto* fetch = std::get_if<FetchRequest>(&*request)) {
          handle_fetch(*fetch);
        } else {
          // Noted before the reset; the answer goes out only once the statement is finalized.
          const bool open = open_.has_value();
          open_.reset();
          std::get<ReleaseRequest>(*request).reply.set_value(open);
        }
      }
    } catch (...) {
      // Nothing here throws by design; should it, senders must not hang.
      queue_->close_and_clear();
    }
    // The open statement goes first, then the timer lets go of the handle, and only then is the
    // connection closed.
    open_.reset();
    timer_->detach_connection();
    connection_.close();
  }

 private:
  void handle_run(RunRequest& request) {
    StatementResult outcome;
    outcome.command_tag = leading_keyword(request.sql, Flavor::sqlite);

    // Prepared before the timer is armed, so the time limit covers binding and stepping only. A
    // failure here must therefore give the ticket back itself.
    Result<Statement> prepared = Statement::prepare(connection_.handle(), request.sql);
    if (!prepared) {
      timer_->forget(request.ticket);
      request.reply.set_value(std::unexpected(std::move(prepared.error())));
      return;
    }
    Statement statement = std::move(*prepared);
    std::vector<ColumnMeta> columns = sqlite_statement_columns(statement);
    if (!timer_->arm(request.timeout_secs, request.ticket)) {
      request.reply.set_value(std::unexpected(timer_start_error()));
      return;
    }

    std::optional<CellRow> look_ahead;
    // Wrapped in a lambda so that a failing CV_TRY ends up in page instead of leaving handle_run,
    // and the timer is disarmed on every outcome.
    Result<Page> page = [&]() -> Result<Page> {
      CV_TRY(statement.bind(request.params));
      // Without columns there is nothing to page, so the statement runs to its end. An INSERT with
      // RETURNING has columns and is read as rows.
      if (columns.empty()) {
        CV_TRY(statement.run_to_end());
        return Page{};
      }
      return read_page(statement, columns, look_ahead, request.row_limit);
    }();
    page = timer_->disarm(std::move(page), request.timeout_secs);
    if (!page) {
      request.reply.set_value(std::unexpected(std::move(page.error())));
      return;
    }

    // While rows remain the statement has not finished, so its count is not reported.
    if (!page->has_more && reports_changes(request.sql)) {
      outcome.affected_rows = static_cast<std::uint64_t>(sqlite3_changes64(connection_.handle()));
    }
    outcome.has_more = page->has_more;
    // The columns are copied, as open_ below may still need them; the rows are moved.
    if (!columns.empty()) outcome.page = ResultPage{columns, std::move(page->rows)};
    // Answering before open_ is filled is fine: this thread alone uses open_, and it takes the
    // next request only after returning.
    request.reply.set_value(std::move(outcome));
    if (page->has_more) {
      open_ = OpenResult{std::move(statement), std::move(columns), std::move(look_ahead),
                         request.timeout_secs};
    }
  }

  void handle_fetch(FetchRequest& request) {
    if (!open_) {
      timer_->forget(request.ticket);
      request.reply.set_value(std::unexpected(
          AppError::invalid_input("No more rows: the result was closed by a newer query.")));
      return;
    }
    // Taken when the request is handled, so the duration leaves out the time spent in the queue.
    const auto start = std::chrono::steady_clock::now();
    if (!timer_->arm(open_->timeout_secs, request.ticket)) {
      open_.reset();
      request.reply.set_value(std::unexpected(timer_start_error()));
      return;
    }
    // A count of 0 is read as 1, and large ones are cut to kMaxFetchRows.
    const std::uint32_t limit =
        request.count == 0 ? 1 : std::min(request.count, kMaxFetchRows);
    Result<Page> page = timer_->disarm(
        read_page(open_->statement, open_->columns, open_->look_ahead, limit),
        open_->timeout_secs);
    if (!page) {
      // A failed read, a timeout included, drops the result, so a later fetch is told that it was
      // closed.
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
  std::shared_ptr<StatementTimer> timer_;
  std::optional<OpenResult> open_;
};

AppError session_closed() { return AppError::invalid_input("The session is closed."); }
AppError thread_stopped() { return AppError::internal("the query thread stopped"); }

// Blocks until the query thread answers. A request dropped unanswered breaks its promise, and the
// future_error this raises becomes an ordinary error.
template <class T>
Result<T> await_reply(std::future<Result<T>>& reply) {
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(thread_stopped());
  }
}

}  // namespace

Result<std::unique_ptr<QueryWorker>> QueryWorker::start(Connection connection) {
  auto queue = std::make_shared<RequestQueue>();
  auto timer = std::make_shared<StatementTimer>(connection.handle());
  try {
    // Detached, so nobody waits for the thread. It owns the connection and shares the queue and
    // the timer, which therefore live on after the QueryWorker is gone.
    std::thread(QueryThread(std::move(connection), queue, timer)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        AppError::internal(fmt::format("The query thread could not be started: {}", e.what())));
  }
  return std::unique_ptr<QueryWorker>(new QueryWorker(std::move(queue), std::move(timer)));
}

// Closing the queue is the signal to end; the destructor does not wait for a statement in
// progress.
QueryWorker::~QueryWorker() { queue_->close(); }

Result<StatementResult> QueryWorker::run(std::string_view sql, Params params,
                                         std::uint32_t row_limit, std::uint32_t timeout_secs) {
  RunRequest request;
  request.sql.assign(sql);
  request.params.assign(params.begin(), params.end());
  request.row_limit = row_limit;
  request.timeout_secs = timeout_secs;
  // Announced before the push, so a cancel arriving in between already finds the request. The
  // number is also kept locally because the push moves the request away.
  const std::uint64_t ticket = timer_->announce();
  request.ticket = ticket;
  std::future<Result<StatementResult>> reply = request.reply.get_future();
  if (!queue_->push(std::move(request))) {
    timer_->forget(ticket);
    return std::unexpected(session_closed());
  }
  return await_reply(reply);
}

Result<RowsPage> QueryWorker::fetch_more(std::uint32_t count) {
  FetchRequest request;
  request.count = count;
  const std::uint64_t ticket = timer_->announce();
  request.ticket = ticket;
  std::future<Result<RowsPage>> reply = request.reply.get_future();
  if (!queue_->push(std::move(request))) {
    timer_->forget(ticket);
    return std::unexpected(session_closed());
  }
  return await_reply(reply);
}

// Carries no ticket, so a cancel does not touch it. False covers a closed session, a stopped
// thread and the case that no result was open.
bool QueryWorker::release_result() {
  ReleaseRequest request;
  std::future<Result<bool>> reply = request.reply.get_future();
  if (!queue_->push(std::move(request))) return false;
  return await_reply(reply).value_or(false);
}

}  // namespace cv::sqlite
