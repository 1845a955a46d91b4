// The library of the local store: query history, saved scripts and
// snippets.
#include "app/commands/history.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "app/command_adapter.hpp"
#include "app/logging.hpp"
#include "app/state/app_state.hpp"
#include "app/state/blocking_pool.hpp"
#include "app/sync/folder_sync.hpp"
#include "core/records/settings.hpp"
#include "core/sql/statement_utils.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

const Logger& query_log() {
  static const Logger logger("corvalith_lib::commands::query");
  return logger;
}

// The batch writes started and not yet ended.
class PendingWrites {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void ended() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) none_left_.notify_all();
  }
  bool wait_for_none(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return none_left_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  std::size_t count_ = 0;  // guarded by mutex_
};

// Never destroyed: a write may end while the process exits.
PendingWrites& pending_writes() {
  static PendingWrites* const pending = new PendingWrites;
  return *pending;
}

// Every successful change of the saved scripts, whatever it changed.
template <class T>
Result<T> then_sync_scripts(Application& app, Result<T> changed) {
  if (changed && app.folder_sync) app.folder_sync->schedule_scripts_sync();
  return changed;
}

}  // namespace

Result<store::HistoryPage> list_history(AppState& state, const store::HistoryQuery& query) {
  return state.with_store([query](store::LocalStore& local) { return local.list_history(query); });
}

Result<void> clear_history(AppState& state, const std::optional<std::string>& connection_id) {
  return state.with_store(
      [connection_id](store::LocalStore& local) { return local.clear_history(connection_id); });
}

Result<void> apply_history_retention(AppState& state) {
  auto settings = state.load_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return state.with_store([entries = settings->history_max_entries,
                           days = settings->history_max_days](store::LocalStore& local) {
    return local.apply_history_retention(entries, days);
  });
}

void write_history_batch(HistoryBatch batch) {
  if (!batch.store || batch.entries.empty()) return;
  if (batch.redact_literals) {
    for (store::HistoryEntry& entry : batch.entries) {
      entry.sql = mask_literals(entry.sql, *batch.redact_literals);
    }
  }
  auto inserted = batch.store->insert_history(batch.entries, batch.history_max_entries,
                                              batch.history_max_days, batch.engine);
  if (!inserted) query_log().warn("could not record history: error={}", inserted.error().message);
}

namespace {

// Batches are written one after another in the order they were started, so
// the history's order is the order the statements ran in, however long one
// batch's masking takes. Never destroyed: a write may still run at exit.
struct HistoryQueue {
  std::mutex mutex;
  std::deque<std::shared_ptr<HistoryBatch>> batches;  // guarded by mutex
  bool writing = false;                                // guarded by mutex
};

HistoryQueue& history_queue() {
  static HistoryQueue& queue = *new HistoryQueue;
  return queue;
}

// The next batch to write, or none (and the queue no longer writing).
std::shared_ptr<HistoryBatch> next_history_batch(HistoryQueue& queue) {
  std::lock_guard lock(queue.mutex);
  if (queue.batches.empty()) {
    queue.writing = false;
    return nullptr;
  }
  std::shared_ptr<HistoryBatch> batch = std::move(queue.batches.front());
  queue.batches.pop_front();
  return batch;
}

}  // namespace

void start_history_batch(HistoryBatch batch) {
  if (!batch.store || batch.entries.empty()) return;
  PendingWrites& pending = pending_writes();
  pending.started();
  HistoryQueue& queue = history_queue();
  {
    std::lock_guard lock(queue.mutex);
    queue.batches.push_back(std::make_shared<HistoryBatch>(std::move(batch)));
    if (queue.writing) return;
    queue.writing = true;
  }
  blocking_pool().detach(
      [&queue, &pending] {
        while (std::shared_ptr<HistoryBatch> next = next_history_batch(queue)) {
          // Ended however the write ends, a throw included.
          struct Ended {
            PendingWrites& pending;
            ~Ended() { pending.ended(); }
          } ended{pending};
          write_history_batch(std::move(*next));
        }
      },
      [&queue, &pending](std::string_view how) {
        query_log().warn("could not record history: error={}", background_task_failed(how).message);
        // What the writer did not reach is lost with it; its waits end.
        while (next_history_batch(queue)) pending.ended();
      });
}

bool wait_for_history_writes(std::chrono::milliseconds limit) {
  return pending_writes().wait_for_none(limit);
}

Result<SavedScript> save_script(AppState& state, Application& app, const store::ScriptDraft& draft) {
  return then_sync_scripts(
      app, state.with_store([draft](store::LocalStore& local) { return local.save_script(draft); }));
}

Result<std::vector<SavedScript>> list_scripts(AppState& state) {
  return state.with_store([](store::LocalStore& local) { return local.list_scripts(); });
}

Result<void> update_script_sql(AppState& state, Application& app, const std::string& id,
                               const std::string& sql, const std::optional<std::string>& base) {
  return then_sync_scripts(app, state.with_store([&id, &sql, &base](store::LocalStore& local) {
    return local.update_script_sql(id, sql, base);
  }));
}

Result<void> delete_script(AppState& state, Application& app, const std::string& id) {
  return then_sync_scripts(
      app, state.with_store([id](store::LocalStore& local) { return local.delete_script(id); }));
}

Result<Snippet> save_snippet(AppState& state, const store::SnippetDraft& draft) {
  return state.with_store([draft](store::LocalStore& local) { return local.save_snippet(draft); });
}

Result<std::vector<Snippet>> list_snippets(AppState& state) {
  return state.with_store([](store::LocalStore& local) { return local.list_snippets(); });
}

Result<void> delete_snippet(AppState& state, const std::string& id) {
  return state.with_store([id](store::LocalStore& local) { return local.delete_snippet(id); });
}

}  // namespace cv::app
