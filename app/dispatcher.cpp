// The command dispatcher and its task pool.
#include "app/dispatcher.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <expected>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/query_support.hpp"
#include "app/state/app_state.hpp"
#include "app/state/blocking_pool.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/arguments.hpp"

namespace cv::app {

// ---------------------------------------------------------------------------
// Task pool

struct TaskPool::Shared {
  Shared(std::size_t max, std::chrono::milliseconds timeout)
      : max_threads(max == 0 ? 1 : max), idle_timeout(timeout) {}

  const std::size_t max_threads;
  const std::chrono::milliseconds idle_timeout;

  mutable std::mutex mutex;
  // Guarded by mutex.
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<Task> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : shared_(std::make_shared<Shared>(max_threads, idle_timeout)) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
  shared_->ended.wait(lock, [&] { return shared_->threads == 0; });
}

void TaskPool::post(Task task) {
  std::lock_guard lock(shared_->mutex);
  shared_->queue.push_back(std::move(task));
  if (shared_->queue.size() <= shared_->idle) {
    shared_->wake.notify_one();
    return;
  }
  if (shared_->threads >= shared_->max_threads) return;  // waits for a busy thread
  try {
    std::thread(&TaskPool::work, shared_).detach();
    ++shared_->threads;
  } catch (const std::system_error& e) {
    // A busy thread takes the task when it is free; with no thread at all
    // it would never run, and neither would any later one.
    if (shared_->threads == 0) {
      std::fprintf(stderr, "OS can't spawn worker thread: %s\n", e.what());
      std::abort();
    }
  }
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

std::size_t TaskPool::queued() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size();
}

void TaskPool::work(std::shared_ptr<Shared> shared) {
  pthread_setname_np(pthread_self(), "cv-command");
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->queue.empty()) {
      ++shared->idle;
      const bool woken = shared->wake.wait_for(lock, shared->idle_timeout, [&] {
        return !shared->queue.empty() || shared->stopping;
      });
      --shared->idle;
      if (!woken || shared->queue.empty()) {
        --shared->threads;
        shared->ended.notify_all();
        return;
      }
    }
    Task task = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the next wait
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// Matching

namespace {

constexpr std::size_t kShortestName = 6;
constexpr std::size_t kLongestName = 25;

// The rows grouped by name length, so a name is compared only with the
// names of its own length.
struct LengthIndex {
  std::vector<const CommandRow*> rows;
  std::array<std::size_t, kLongestName + 2> begin{};

  LengthIndex() {
    for (const CommandRow& row : command_table()) rows.push_back(&row);
    std::stable_sort(rows.begin(), rows.end(), [](const CommandRow* a, const CommandRow* b) {
      return a->name.size() < b->name.size();
    });
    std::size_t at = 0;
    for (std::size_t length = 0; length <= kLongestName + 1; ++length) {
      while (at < rows.size() && rows[at]->name.size() < length) ++at;
      begin[length] = at;
    }
  }
};

const LengthIndex& length_index() {
  static const LengthIndex index;
  return index;
}

// Answers the shell's reply at most once.
class ReplyOnce {
 public:
  explicit ReplyOnce(Reply reply) : reply_(std::move(reply)) {}
  void operator()(bool ok, std::string json) {
    if (!reply_) return;
    Reply reply = std::exchange(reply_, nullptr);
    reply(ok, std::move(json));
  }

 private:
  Reply reply_;
};

}  // namespace

const CommandRow* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  const LengthIndex& index = length_index();
  for (std::size_t i = index.begin[name.size()]; i < index.begin[name.size() + 1]; ++i) {
    if (index.rows[i]->name == name) return index.rows[i];
  }
  return nullptr;
}

std::string command_not_found(std::string_view name) {
  std::string out;
  json::append_quoted(out, fmt::format("Command {} not found", name));
  return out;
}

// ---------------------------------------------------------------------------
// Running a command

namespace {

// A command without arguments reads nothing, so whatever the call carries
// cannot be misread; the others take only an argument object.
std::expected<json::Value, std::string> parse_args(const CommandRow& row, std::string_view command,
                                                   std::string_view args_json) {
  if (row.spec.keys().empty()) return json::Value();
  return parse_argument_object(args_json, command);
}

// The commands of the jobs tray: each ends with the "transfer-ended" event
// too, so a page loaded while one ran (the one that started it was reloaded
// or crashed) learns how it ended.
bool is_job_command(std::string_view command) {
  static constexpr std::string_view kJobs[] = {
      "backup_database", "data_compare", "data_compare_apply", "export_data", "import_data", "restore_database",
  };
  return std::find(std::begin(kJobs), std::end(kJobs), command) != std::end(kJobs);
}

void announce_job_end(const Application& app, std::string_view args_json, const CommandOutcome& outcome) {
  if (!app.state) return;
  const auto args = parse_argument_object(args_json, "job");
  if (!args) return;
  const json::Value* job_id = args->find("jobId");
  if (job_id == nullptr || !job_id->is_string()) return;
  // A command refused for an id still running never held that job: the
  // job under it has not ended.
  if (!outcome.ok && app.state->transfers().is_registered(job_id->as_string())) return;
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.field("job_id", job_id->as_string());
  w.field("ok", outcome.ok);
  w.key("reply");
  w.raw(outcome.json);
  w.end_object();
  app.state->emit("transfer-ended", std::move(payload));
}

}  // namespace

CommandOutcome run_command(Application& app, const CommandRow& row, std::string_view command,
                           std::string_view args_json) {
  if (row.spec.immediate != nullptr) return {true, row.spec.immediate()};
  CommandOutcome outcome = [&]() -> CommandOutcome {
    try {
      const auto args = parse_args(row, command, args_json);
      if (!args) return input_failure(args.error());
      return row.spec.run(app, command, *args, row.spec.keys());
    } catch (const std::exception& e) {
      return handler_failure(background_task_failed(e.what()));
    } catch (...) {
      return handler_failure(background_task_failed("unknown exception"));
    }
  }();
  if (is_job_command(row.name)) announce_job_end(app, args_json, outcome);
  return outcome;
}

CommandOutcome read_command_inputs(Application& app, const CommandRow& row,
                                   std::string_view command, std::string_view args_json) {
  if (row.spec.read_inputs == nullptr) return {true, "null"};
  const auto args = parse_args(row, command, args_json);
  if (!args) return input_failure(args.error());
  return row.spec.read_inputs(app, command, *args, row.spec.keys());
}

bool runs_on_control_lane(std::string_view command) {
  // Answered from memory, or a short request to stop running work; none
  // touches a file or waits on the blocking pool, so a full pool cannot
  // hold them up either.
  static constexpr std::string_view kControl[] = {
      "app_info", "cancel_query", "cancel_transfer", "list_engines",
  };
  return std::find(std::begin(kControl), std::end(kControl), command) != std::end(kControl);
}

namespace {

std::unique_ptr<AcceptedRun> accept_run(std::string_view command, std::string_view args_json) {
  // The commands whose statements cancel_query stops.
  static constexpr std::string_view kCancellable[] = {
      "apply_changes", "explain",         "fetch_more",  "keys_console", "keys_count",
      "keys_scan",     "keys_value",      "row_count",   "run_sql",      "table_ddl",
      "table_page",    "table_structure", "transaction",
  };
  if (std::find(std::begin(kCancellable), std::end(kCancellable), command) == std::end(kCancellable)) {
    return nullptr;
  }
  auto args = json::parse(args_json);
  if (!args || !args->is_object()) return nullptr;
  const json::Value* session = args->find("sessionId");
  if (session == nullptr || !session->is_string()) return nullptr;
  return std::make_unique<AcceptedRun>(session->as_string());
}

bool is_table_read(std::string_view command) {
  static constexpr std::string_view kReads[] = {"row_count", "table_ddl", "table_page", "table_structure"};
  return std::find(std::begin(kReads), std::end(kReads), command) != std::end(kReads);
}

}  // namespace

bool runs_on_file_lane(std::string_view command) {
  static constexpr std::string_view kFile[] = {
      "import_connections", "import_preview", "read_connection_source", "read_sql_file",
  };
  return std::find(std::begin(kFile), std::end(kFile), command) != std::end(kFile);
}

Dispatcher::Dispatcher(std::shared_ptr<Application> app, const DispatcherLimits& limits)
    : app_(std::move(app)),
      commands_(limits.command_threads, limits.idle_timeout),
      control_(limits.control_threads, limits.idle_timeout),
      files_(limits.file_threads, limits.idle_timeout) {}

bool Dispatcher::dispatch(CommandCall& call) {
  const CommandRow* row = find_command(call.command);
  if (row == nullptr) return false;
  if (row->spec.immediate != nullptr) {
    // Answered before returning; the arguments are not looked at.
    ReplyOnce(std::move(call.reply))(true, row->spec.immediate());
    return true;
  }
  TaskPool& pool = runs_on_control_lane(row->name) ? control_
                   : runs_on_file_lane(row->name)  ? files_
                                                   : commands_;
  // Listed at once, before it waits for a thread: a cancel sent right
  // after the command is kept for its statements.
  std::unique_ptr<AcceptedRun> accepted = accept_run(row->name, call.args_json);
  pool.post([app = app_, row, command = std::move(call.command), accepted = std::move(accepted),
              args = std::move(call.args_json), reply = ReplyOnce(std::move(call.reply))]() mutable {
    CommandOutcome outcome = [&] {
      if (!accepted) return run_command(*app, *row, command, args);
      AcceptedRun::OnThisThread scope(*accepted);
      return run_command(*app, *row, command, args);
    }();
    // A grid page or a look at a table changes nothing: one whose cancel
    // answered true while it ran ends as cancelled, even when its rows came
    // first.
    if (accepted && outcome.ok && is_table_read(row->name) && accepted->cancel_asked()) {
      outcome = handler_failure(AppError::cancelled("The statement was cancelled."));
    }
    // Ended before the answer: a cancel sent after it finds nothing.
    accepted.reset();
    reply(outcome.ok, std::move(outcome.json));
  });
  return true;
}

void Dispatcher::call(std::string command, std::string args_json, Reply reply) {
  CommandCall call{std::move(command), std::move(args_json), std::move(reply)};
  if (dispatch(call)) return;
  call.reply(false, command_not_found(call.command));
}

}  // namespace cv::app
