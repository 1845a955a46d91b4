// The folder-sync runs, their statuses and events, and the watchers that
// start them.
#include "app/sync/folder_sync.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "app/command_adapter.hpp"
#include "app/connector/connector.hpp"
#include "app/state/app_state.hpp"
#include "app/state/blocking_pool.hpp"
#include "app/state/command_checks.hpp"
#include "app/sync/folder_watcher.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "core/records/settings.hpp"
#include "store/local_store.hpp"
#include "store/record_ids.hpp"
#include "store/secret_store.hpp"
#include "store/sync/sync_run.hpp"

namespace cv::app {
namespace {

// Runs connection syncs and scripts-folder syncs, and turns file events and local changes into
// such runs. An event that passes a watcher's filter goes to a Trigger; quiet_period_loop waits
// for the burst to end and then starts a run. The request functions wait a fixed delay instead and
// merge what arrives within it. Each run takes the run lock of its kind before it reads the
// settings, works in the store and publishes a status, which is stored before it is sent as an
// event. The detached threads are counted in FolderSync::background, so that stop_and_wait can
// tell when they are gone.
const Logger& folder_sync_log() {
  static const Logger log("corvalith_lib::folder_sync");
  return log;
}

void warn(std::string_view what, std::string_view text) {
  folder_sync_log().log(LogLevel::warn, "{}: {}", what, text);
}

// A channel of empty messages from a watcher callback to its quiet-period
// thread. Closed when the callback (and so the watcher) is destroyed.
class Trigger {
 public:
  // A flag and not a count: several sends before the reader wakes give it one message.
  void send() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    wake_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_one();
  }
  // Waits for a message; false once the channel is closed.
  bool wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a message sent before the wait began as well as a spurious wake-up.
    wake_.wait(lock, [&] { return pending_ || closed_; });
    // Answers by the message, not by closed_: one sent just before the close is still delivered,
    // and the call after it gives false.
    return take();
  }
  // Waits at most `limit`; true when a message came.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // On a closed channel this returns at once, so the last burst is not held back for the rest of
    // the quiet period.
    wake_.wait_for(lock, limit, [&] { return pending_ || closed_; });
    return take();
  }

 private:
  // Takes the message, so that it is delivered once. The caller holds mutex_.
  bool take() {
    const bool got = pending_;
    pending_ = false;
    return got;
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;  // guarded by mutex_
  bool closed_ = false;   // guarded by mutex_
};

// Closes the channel when it is destroyed. The callback holds it through a shared_ptr because a
// std::function must be copyable: its copies share one sender, and the channel closes with the
// last of them. A copyable sender would close it too early.
struct TriggerSender {
  explicit TriggerSender(std::shared_ptr<Trigger> t) : trigger(std::move(t)) {}
  TriggerSender(const TriggerSender&) = delete;
  TriggerSender& operator=(const TriggerSender&) = delete;
  ~TriggerSender() { trigger->close(); }
  std::shared_ptr<Trigger> trigger;
};

// The handle a detached thread keeps: it must not keep the application alive.
struct WeakApp {
  std::weak_ptr<AppState> state;
  std::weak_ptr<FolderSync> folder_sync;
  std::weak_ptr<CompareRegistry> compares;

  std::optional<Application> lock() const {
    Application app{state.lock(), folder_sync.lock(), compares.lock()};
    // The state and the folder sync are required; compares may be null in the handle that is
    // returned.
    if (!app.state || !app.folder_sync) return std::nullopt;
    return app;
  }
};

WeakApp weak_of(const Application& app) { return {app.state, app.folder_sync, app.compares}; }

enum class WatchKind { sync_folder, scripts_folder };

// Gives one run per burst of events. With a quiet period of 500 ms and events at 0, 300 and 700
// ms, each event starts the wait again and the run starts at about 1200 ms. `counted` is held by
// value, so the thread counts as background work until it ends.
void quiet_period_loop(std::shared_ptr<Trigger> trigger, WeakApp weak, WatchKind kind,
                       std::chrono::milliseconds quiet, BackgroundTask counted) {
  (void)counted;
  // Linux allows 15 characters in a thread name besides the terminator, and this one uses all 15;
  // a longer name would be refused.
  pthread_setname_np(pthread_self(), "cv-folder-watch");
  while (trigger->wait()) {
    while (trigger->wait_for(quiet)) {
    }
    // Locked anew for each burst and dropped at the end of the pass, so the application is not
    // kept alive while the thread waits for events.
    auto app = weak.lock();
    if (!app) return;
    if (kind == WatchKind::sync_folder) {
      // On a thread of its own, because a connection sync may wait long for the folder's turn and
      // this loop has to go on reading events. The task and the cancel count are captured before
      // the thread starts: the run is counted from here, and a cancel made before it gets going
      // still ends it.
      std::thread([app = *app, task = BackgroundTask(app->folder_sync->background),
                   cancels = app->folder_sync->connection_cancels.load()] {
        run_connection_sync(app, SyncStarter::folder_watcher, cancels);
      }).detach();
    } else {
      request_scripts_folder_sync(*app);
    }
  }
}

// A watcher whose callback sends on a new channel read by a new
// "cv-folder-watch" thread.
Result<std::unique_ptr<FolderWatcher>> watch(const Application& app, const std::string& folder,
                                             WatchKind kind) {
  auto trigger = std::make_shared<Trigger>();
  auto sender = std::make_shared<TriggerSender>(trigger);
  FolderWatcher::Callback callback;
  if (kind == WatchKind::sync_folder) {
    callback = [sender](const FolderWatchEvent& event) {
      if (sync_folder_filter(event)) sender->trigger->send();
    };
  } else {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
    // A folder that cannot be resolved is compared under its configured path alone.
    if (ec) canonical = folder;
    callback = [sender, folder = std::filesystem::path(folder), canonical](const FolderWatchEvent& event) {
      if (scripts_folder_filter(event, folder, canonical)) sender->trigger->send();
    };
  }
  auto watcher = FolderWatcher::start(folder, kind == WatchKind::scripts_folder, std::move(callback));
  if (!watcher) return watcher;
  try {
    // The BackgroundTask is made before the thread exists, so there is no moment when the thread
    // runs uncounted. If the thread cannot be started, the task's destructor takes the count back,
    // and the watcher is destroyed on the error return.
    std::thread(quiet_period_loop, trigger, weak_of(app), kind, app.folder_sync->options.quiet_period,
                BackgroundTask(app.folder_sync->background))
        .detach();
  } catch (const std::system_error& error) {
    return std::unexpected(AppError::internal(error.what()));
  }
  return watcher;
}

std::int64_t wall_now() { return store::current_time_ms(); }

std::string installation_name(const FolderSyncOptions& options) {
  if (!options.installation_name.empty()) return options.installation_name;
  // Zero-filled, with the last byte kept out of the call, so a host name cut to fit is still
  // terminated.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

// One run `delay` from now, unless one is waiting to start: requests within
// the delay give one run.
template <class Run>
void request_delayed_run(const Application& app, std::atomic<bool>& waiting,
                         std::chrono::milliseconds delay, Run run, std::string_view failure) {
  // Tests and sets in one step, so of two threads asking at once just one starts a run.
  if (waiting.exchange(true)) return;
  try {
    std::thread([app, &waiting, delay, run, task = BackgroundTask(app.folder_sync->background)] {
      std::this_thread::sleep_for(delay);
      // Cleared before the run, not after it: a request made while the run works may concern data
      // it has already read, and has to give another run.
      waiting.store(false);
      run(app);
    }).detach();
  } catch (const std::system_error& error) {
    // Without this, a failed start would leave the flag set and block the requests that follow.
    waiting.store(false);
    warn(failure, error.what());
  }
}

}  // namespace

// Defined here and not in the header, where FolderWatcher is merely declared: destroying a
// unique_ptr to it needs the full type.
FolderSync::FolderSync() = default;
FolderSync::FolderSync(FolderSyncOptions o) : options(o) {}
FolderSync::~FolderSync() = default;

std::string write_sync_status(const SyncStatus& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("folder", s.folder);
  w.field("has_passphrase", s.has_passphrase);
  w.field("running", s.running);
  w.field("last_synced_at", s.last_synced_at);
  w.field("error", s.error);
  w.field("hint", s.hint);
  w.field("warnings", s.warnings);
  w.field("changed", s.changed);
  w.field("connections", s.connections);
  w.field("pending", s.pending);
  w.field("waiting", s.waiting);
  w.end_object();
  return out;
}

std::string write_scripts_folder_status(const ScriptsFolderStatus& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("folder", s.folder);
  w.field("report", s.report);
  w.field("error", s.error);
  w.end_object();
  return out;
}

// Dropping a watcher destroys its callback, which closes the channel and lets the quiet-period
// thread end. Runs already working are waited for, not cancelled; end_waits is what cancels them.
bool FolderSync::stop_and_wait(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(sync_watcher_lock);
    sync_watcher.reset();
  }
  {
    std::lock_guard lock(scripts_watcher_lock);
    scripts_watcher.reset();
  }
  // The steady clock keeps a change of the system time from shortening or stretching the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (background->load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

SyncStatus FolderSync::sync_status() const {
  std::lock_guard lock(status_lock);
  return status;
}

ScriptsFolderStatus FolderSync::scripts_status() const {
  std::lock_guard lock(scripts_status_lock);
  return scripts;
}

void FolderSync::forget_sync_key() {
  std::optional<store::SyncKey> taken;
  {
    std::lock_guard lock(key_lock);
    taken = std::move(key);
    // A moved-from optional still counts as holding a value; the reset is what makes the cache
    // empty.
    key.reset();
  }
  store::forget_key(taken);
}

void FolderSync::publish_sync_status(const AppState& state, SyncStatus next) {
  {
    std::lock_guard lock(status_lock);
    // Stored before the event is sent, so a listener that asks for the status on receiving it does
    // not get an older one. The event is sent after the lock is released, since a listener may ask
    // for the status at once.
    status = next;
  }
  state.emit("sync-status", write_sync_status(next));
}

void FolderSync::publish_scripts_status(const AppState& state, ScriptsFolderStatus next) {
  {
    std::lock_guard lock(scripts_status_lock);
    scripts = next;
  }
  state.emit("scripts-folder", write_scripts_folder_status(next));
}

std::vector<std::string> FolderSync::note_replaced_edits(const std::vector<std::string>& named) {
  std::lock_guard lock(status_lock);
  // Sentences are compared by their whole text and keep the order they were first named in: with A
  // and B stored, naming B and C gives A, B, C.
  for (const auto& sentence : named) {
    if (std::find(replaced_edits.begin(), replaced_edits.end(), sentence) == replaced_edits.end()) {
      replaced_edits.push_back(sentence);
    }
  }
  return replaced_edits;
}

void FolderSync::clear_replaced_edits() {
  std::lock_guard lock(status_lock);
  replaced_edits.clear();
}

void FolderSync::note_local_change(const AppState& state) {
  // Counted even while sync is off. A run that read the count before this and works out its final
  // status after it finds the two counts different and reports the change as pending.
  local_changes.fetch_add(1);
  std::optional<SyncStatus> marked;
  {
    // Marked in place: a copy published after a run's final status would
    // bring its "running" back.
    std::lock_guard lock(status_lock);
    if (!status.folder) return;
    // A second change while one is pending sends no event, but a sync is still requested below.
    if (!status.pending) {
      status.pending = true;
      marked = status;
    }
  }
  if (marked) {
    state.emit("sync-status", write_sync_status(*marked));
    // A run that stored its status while this one was sent has sent it
    // before, or will send it after: the last event is the stored status.
    SyncStatus latest = sync_status();
    if (latest != *marked) state.emit("sync-status", write_sync_status(latest));
  }
  if (connection_sync_requested) connection_sync_requested();
}

// The order of the steps matters: the cancel and folder-change counts are read before the run lock
// is waited for, the change count before the store is read, and the folder's turn is taken before
// the cached key and the store. Must not be called with connection_run_lock held, as that mutex is
// not recursive.
SyncStatus run_connection_sync(const Application& app, SyncStarter starter,
                               std::optional<std::uint64_t> decided_at) {
  FolderSync& sync = *app.folder_sync;
  AppState& state = *app.state;
  // Read before the turn is waited for: a cancel while this run is queued
  // behind another ends it too.
  const std::uint64_t cancels_seen = decided_at.value_or(sync.connection_cancels.load());
  const auto cancelled = [&] { return sync.ending.load() || sync.connection_cancels.load() != cancels_seen; };
  // Read before the settings are: a change saved after this ends the wait
  // for the folder read here.
  const std::uint64_t folder_seen = sync.folder_changes.load();
  const auto superseded = [&] { return sync.folder_changes.load() != folder_seen; };
  std::lock_guard run(sync.connection_run_lock);
  // Counts the run on each way out. It is declared after the lock guard and so destroyed before
  // it: the count rises while the run lock is still held.
  struct Counted {
    std::atomic<std::uint32_t>& runs;
    ~Counted() { runs.fetch_add(1); }
  } counted{sync.connection_runs};
  // What the cancelled run left stays shown.
  if (cancelled()) return sync.sync_status();
  // Read before the run reads the store: a change after this stays pending.
  const std::uint64_t changes_seen = sync.local_changes.load();

  auto settings = state.load_settings();
  if (!settings) {
    // Returned to the caller but not published, so the stored status stays as it was.
    SyncStatus kept = sync.sync_status();
    kept.error = settings.error().message;
    return kept;
  }
  const std::string folder = settings->sync_folder;
  if (folder.empty()) {
    // The default status is the one that shows sync as off.
    sync.publish_sync_status(state, SyncStatus{});
    return SyncStatus{};
  }
  const SyncStatus previous = sync.sync_status();
  // Starts from the previous status, so the last sync time and the warnings stay visible while the
  // run works.
  SyncStatus running = previous;
  running.folder = folder;
  running.running = true;
  running.waiting.reset();
  sync.publish_sync_status(state, running);

  // Before the store is read: a run that waits its turn holds nothing else,
  // and one cancelled while it waits has changed nothing.
  store::SyncLockWait wait;
  wait.waiting = [&] {
    SyncStatus waiting = running;
    switch (starter) {
      case SyncStarter::user:
        waiting.waiting = "Waiting for another Corvalith to finish syncing this folder\u2026";
        break;
      case SyncStarter::folder_watcher:
        waiting.waiting =
            "A change in the sync folder is waiting for another Corvalith to finish syncing this folder\u2026";
        break;
      case SyncStarter::local_change:
        waiting.waiting =
            "A change to your connections is waiting for another Corvalith to finish syncing this folder\u2026";
        break;
    }
    sync.publish_sync_status(state, std::move(waiting));
  };
  // Either reason ends the wait; which of them it was is told apart below.
  wait.cancelled = [&] { return cancelled() || superseded(); };
  auto folder_lock = run_blocking([&] { return store::lock_sync_folder(folder, wait); });
  if (!folder_lock && !cancelled() && superseded()) {
    // The run after the change publishes the new folder's status; this
    // one's would bring the old folder back.
    SyncStatus left = previous;
    left.folder = folder;
    left.running = false;
    left.waiting.reset();
    left.error = fmt::format(
        "The sync folder was changed while this sync waited for another Corvalith to finish syncing {}; nothing "
        "was changed there.",
        folder);
    return left;
  }
  if (!folder_lock) {
    // What the last run of this folder left stays; a folder just chosen has
    // none yet, only whether its passphrase is here.
    SyncStatus kept = previous.folder == folder ? previous : SyncStatus{};
    if (previous.folder != folder) {
      auto secrets = state.secrets();
      auto stored = run_blocking([&] { return secrets->get(store::kSyncPassphraseEntryName); });
      // Two questions in one: whether the secret store could be read, and whether it has an entry.
      // A failed read shows as no passphrase.
      kept.has_passphrase = stored && *stored;
      // The passphrase was read just to learn that it exists. OPENSSL_cleanse is used because a
      // plain overwrite of memory about to be freed may be optimized away.
      if (stored && *stored) OPENSSL_cleanse((*stored)->data(), (*stored)->size());
    }
    kept.folder = folder;
    kept.running = false;
    kept.waiting.reset();
    // Just a cancelled first sync gets the longer text; any other failure, or a folder that has
    // synced before, shows the lock's own message.
    const bool first = !kept.last_synced_at && folder_lock.error().kind == ErrorKind::cancelled;
    kept.error = !first ? folder_lock.error().message
                        : "This folder is set for sync but has not synced yet: the sync was "
                                       "cancelled while another Corvalith was syncing it. Nothing was changed.";
    kept.hint = folder_lock.error().hint;
    kept.pending = sync.local_changes.load() != sync.written_changes.load();
    sync.publish_sync_status(state, kept);
    return kept;
  }

  std::optional<store::SyncKey> slot;
  {
    std::lock_guard lock(sync.key_lock);
    // Moved out so that the run can use the key without holding key_lock while it works. The run
    // lock keeps another run from finding the cache empty meanwhile.
    slot = std::move(sync.key);
    sync.key.reset();
  }
  enum class Outcome { synced, no_passphrase, failed };
  struct StepOutcome {
    Outcome outcome = Outcome::failed;
    store::SyncReport report;
    AppError error;
    // Whether the key may go back to the cache. It stays false when the secret store or the local
    // store could not be used, and the key is then wiped.
    bool hand_back = false;
  };
  const auto params = sync.options.new_key_params;
  auto secrets = state.secrets();
  // A failure inside the step is returned as a StepOutcome value, so an error in `done` means that
  // with_store itself failed.
  auto done = state.with_store([&, secrets](store::LocalStore& local) -> Result<StepOutcome> {
    StepOutcome r;
    auto passphrase = secrets->get(store::kSyncPassphraseEntryName);
    if (!passphrase) {
      store::forget_key(slot);
      r.error = std::move(passphrase.error());
      return r;
    }
    if (!*passphrase) {
      r.outcome = Outcome::no_passphrase;
      // The key was not touched, so it goes back to the cache as it was.
      r.hand_back = true;
      return r;
    }
    auto report = store::sync_connections_file(local, *secrets, folder, **passphrase, slot, params,
                                               wall_now(), installation_name(sync.options), &*folder_lock);
    // Wiped before the report is looked at, so success and failure both pass here.
    OPENSSL_cleanse((*passphrase)->data(), (*passphrase)->size());
    r.hand_back = true;
    if (report) {
      r.outcome = Outcome::synced;
      r.report = std::move(*report);
    } else {
      r.error = std::move(report.error());
    }
    return r;
  });
  std::optional<StepOutcome> outcome;
  if (done) {
    outcome = std::move(*done);
  } else {
    store::forget_key(slot);
    outcome = StepOutcome{Outcome::failed, {}, std::move(done.error()), false};
  }
  if (outcome->hand_back) {
    std::lock_guard lock(sync.key_lock);
    // Should the cache hold a key again by now, it is wiped before the assignment replaces it.
    if (sync.key) sync.key->wipe();
    sync.key = std::move(slot);
  } else {
    store::forget_key(slot);
  }

  // Built afresh, so an old error, hint or waiting text does not survive the run.
  SyncStatus final_status;
  final_status.folder = folder;
  final_status.has_passphrase = true;
  switch (outcome->outcome) {
    case Outcome::synced:
      final_status.last_synced_at = wall_now();
      final_status.warnings = outcome->report.warnings;
      for (auto& sentence : sync.note_replaced_edits(outcome->report.replaced)) {
        final_status.warnings.push_back(std::move(sentence));
      }
      final_status.changed = outcome->report.changed;
      final_status.connections = outcome->report.connections;
      // The open sessions mask the passwords the sync brought from now on.
      if (outcome->report.changed) {
        state.known_secrets()->forget_saved_reads();
        remember_saved_connection_secrets(state, true);
      }
      // Stores the count read at the start, not the present one. If the run began at 7 and a
      // change made it 8 meanwhile, 7 is stored and the status below is pending, as 8 differs from
      // 7.
      sync.written_changes.store(changes_seen);
      break;
    case Outcome::no_passphrase:
      final_status.has_passphrase = false;
      final_status.error = "Enter the sync passphrase for this device.";
      break;
    case Outcome::failed:
      final_status.error = outcome->error.message;
      final_status.hint = outcome->error.hint;
      break;
  }
  // A run that did not sync keeps the time of the last one that did.
  if (!final_status.last_synced_at) final_status.last_synced_at = previous.last_synced_at;
  final_status.pending = sync.local_changes.load() != sync.written_changes.load();
  if (final_status.error) warn("connection sync failed", *final_status.error);
  sync.publish_sync_status(state, final_status);
  return final_status;
}

// Unlike a connection sync, this has no cancel and publishes no running state, just the result.
ScriptsFolderStatus run_scripts_folder_sync(const Application& app) {
  FolderSync& sync = *app.folder_sync;
  AppState& state = *app.state;
  std::lock_guard run(sync.scripts_run_lock);
  struct Counted {
    std::atomic<std::uint32_t>& runs;
    ~Counted() { runs.fetch_add(1); }
  } counted{sync.scripts_runs};

  auto settings = state.load_settings();
  if (!settings) {
    ScriptsFolderStatus kept = sync.scripts_status();
    kept.error = settings.error().message;
    return kept;
  }
  const std::string folder = settings->scripts_folder;
  ScriptsFolderStatus next;
  // With no folder set, the empty status is published, which clears an earlier report or error.
  if (!folder.empty()) {
    next.folder = folder;
    auto report = state.with_store([&](store::LocalStore& local) {
      return store::sync_scripts_folder(local, folder, wall_now());
    });
    if (report) {
      next.report = std::move(*report);
    } else {
      next.error = report.error().message;
      warn("scripts folder sync failed", *next.error);
    }
  }
  sync.publish_scripts_status(state, next);
  return next;
}

// After a watcher's event the delays add up: with the defaults, 500 ms of quiet and then 200 ms
// here, so about 700 ms after the last event.
void request_scripts_folder_sync(const Application& app) {
  request_delayed_run(app, app.folder_sync->scripts_pending, app.folder_sync->options.scripts_delay,
                      &run_scripts_folder_sync, "scripts folder sync failed");
}

// The run reads the cancel count when it starts, after the delay, so a cancel made during the
// delay does not end it.
void request_connection_sync(const Application& app) {
  request_delayed_run(app, app.folder_sync->connections_pending,
                      app.folder_sync->options.connections_delay,
                      [](const Application& a) { return run_connection_sync(a, SyncStarter::local_change); },
                      "connection sync failed");
}

void start_folder_watchers(const Application& app) {
  auto settings = app.state->load_settings();
  // Settings that cannot be read leave the present watchers in place.
  if (!settings) return;
  FolderSync& sync = *app.folder_sync;
  std::unique_ptr<FolderWatcher> sync_watcher;
  if (!settings->sync_folder.empty()) {
    auto made = watch(app, settings->sync_folder, WatchKind::sync_folder);
    if (made) {
      sync_watcher = std::move(*made);
    } else {
      warn("cannot watch the sync folder", made.error().message);
    }
  }
  {
    std::lock_guard lock(sync.sync_watcher_lock);
    // Replaces the old watcher even with null, so an emptied setting or a failed start ends the
    // old watch. The new one is built before the lock is taken, which keeps the lock short.
    sync.sync_watcher = std::move(sync_watcher);
  }
  std::unique_ptr<FolderWatcher> scripts_watcher;
  if (!settings->scripts_folder.empty()) {
    auto made = watch(app, settings->scripts_folder, WatchKind::scripts_folder);
    if (made) {
      scripts_watcher = std::move(*made);
    } else {
      warn("cannot watch the scripts folder", made.error().message);
    }
  }
  {
    std::lock_guard lock(sync.scripts_watcher_lock);
    sync.scripts_watcher = std::move(scripts_watcher);
  }
}

void start_folder_sync(const Application& app) {
  // The watchers come first, so a file changed while the first syncs work is noticed. Both syncs
  // then run in turn on the calling thread, which waits for them.
  start_folder_watchers(app);
  run_connection_sync(app);
  run_scripts_folder_sync(app);
}

}  // namespace cv::app
