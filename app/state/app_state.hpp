// The one shared state object of the application: the local store, the
// system secret store, the engine registry, the SSH host-key store, the live
// sessions by id and the running transfers. Built once by the setup hook;
// every command handler reaches it by reference, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/command_host.hpp"
#include "app/state/blocking_pool.hpp"
#include "app/state/clock.hpp"
#include "app/state/copied_tables.hpp"
#include "app/state/engine_registry.hpp"
#include "app/state/known_secrets.hpp"
#include "app/state/live_session.hpp"
#include "app/state/transfers.hpp"
#include "core/error.hpp"
#include "core/fs/write_guard.hpp"

namespace cv {
struct SavedConnection;
struct Settings;
}  // namespace cv

namespace cv::store {
class LocalStore;
class SecretStore;
}  // namespace cv::store

namespace cv::ssh {
class HostKeyStore;
}

namespace cv::app {

// What the application state uses besides its stores; tests replace them.
struct AppStateOptions {
  std::shared_ptr<Clock> clock;           // default: the system clock
  EventSink emit;                         // default: events are dropped
  std::optional<EngineRegistry> engines;  // default: build_engine_registry()
  // The program's data folder, whose files no command writes over; none
  // guards no folder.
  std::optional<std::string> data_dir;
};


// A session the idle closer took out of the sessions map.
struct RemovedSession {
  std::string id;
  std::shared_ptr<LiveSession> session;
};

class AppState {
 public:
  AppState(std::shared_ptr<store::LocalStore> store, std::shared_ptr<store::SecretStore> secrets,
           std::shared_ptr<ssh::HostKeyStore> host_keys, AppStateOptions options = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::shared_ptr<store::LocalStore>& store() const { return store_; }
  const std::shared_ptr<store::SecretStore>& secrets() const { return secrets_; }
  const std::shared_ptr<ssh::HostKeyStore>& host_keys() const { return host_keys_; }
  const EngineRegistry& engines() const { return engines_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  // The assistant's provider keys as far as they were read or saved, which
  // every session masks besides its own saved secrets.
  const std::shared_ptr<KnownSecrets>& known_secrets() const { return known_secrets_; }
  const std::optional<std::string>& data_dir() const { return data_dir_; }
  // The tables each saved connection's sessions filled with a copy of a
  // credential, which every later session of it masks as its own.
  const std::shared_ptr<CopiedTables>& copied_tables() const { return copied_tables_; }
  TransferRegistry& transfers() { return transfers_; }
  // Sends an event with its JSON payload to every page.
  void emit(std::string_view event, std::string payload_json) const;

  // The session registered under `session_id`, leased to the caller until
  // the lease ends. Fails with not_found "The connection is closed. Connect
  // again." when there is none, and with network "The SSH tunnel closed."
  // (code CONNECTION_LOST_UNSENT: nothing was sent, action "Reconnect to
  // open a new tunnel.") when its tunnel has died, or
  // "The SSH tunnel closed, and the open transaction with it." when a
  // transaction was open (the state is auto again); the
  // session then stays registered and its last use is left alone. Otherwise
  // the last use is stamped now.
  Result<SessionLease> get_session(const std::string& session_id) const;

  // Registers `session` under `session_id` and returns the session it
  // replaced there, if any (the caller closes it).
  std::shared_ptr<LiveSession> insert_session(const std::string& session_id,
                                              std::shared_ptr<LiveSession> session);
  // Takes the session out of the map; null when there was none.
  std::shared_ptr<LiveSession> remove_session(const std::string& session_id);
  std::size_t session_count() const;
  // The ids of the sessions whose transaction state is open or failed right
  // now, in id order; read under the sessions lock, changes nothing.
  std::vector<std::string> transaction_session_ids() const;
  // The ids of the sessions a command is using right now, in id order; read
  // under the sessions lock, changes nothing.
  std::vector<std::string> busy_session_ids() const;
  // The server process ids of every live session opened from
  // `connection_id`; read under the sessions lock, uses no session.
  std::vector<std::int64_t> server_process_ids_of(const std::string& connection_id) const;
  // The saved passwords of every live session (LiveSession::saved_secrets),
  // each once: what a text that any of them may have sent is masked with.
  std::vector<std::string> saved_secrets_of_sessions() const;
  // The saved connections of the live sessions, each once, in no set
  // order; read under the sessions lock, uses no session.
  std::vector<std::string> open_connection_ids() const;
  // The database files every live session holds open (each attached one
  // too), and those of every session noted with note_opened_session while
  // it lives, as the engines name them; the sessions are asked outside the
  // sessions lock, so a busy one delays only the caller.
  std::vector<HeldDatabaseFile> open_database_files() const;
  // Keeps a weak hold of an engine session the program opened, a user's or
  // one of its own work (a compare's side, a diff's), so that the files it
  // holds are guarded until the last holder lets it go.
  void note_opened_session(const std::shared_ptr<EngineSession>& session) const;
  // The database file of a session still being opened: it holds the file
  // before it can be noted, so a write meanwhile is refused all the same.
  // Counted, as two sessions may open one file at once.
  void note_opening_file(const std::string& path) const;
  void forget_opening_file(const std::string& path) const;
  std::vector<std::string> opening_database_files() const;

  // Drops the cached table structures of every live session opened from
  // `connection_id`, so their grids read a changed table afresh.
  void forget_structures_of(const std::string& connection_id) const;

  // Under one hold of the sessions lock for writing, removes and returns
  // every session that is idle at wall time `now_ms`: its idle limit is not
  // 0, no command is using it, its transaction state is auto and more than
  // the limit has passed since its last use.
  std::vector<RemovedSession> take_idle_sessions(std::int64_t now_ms);
  // The sessions whose open result is due for release at wall time
  // `now_ms` (LiveSession::take_result_release_due), read under the
  // sessions lock for reading; each is returned once per idle stretch.
  std::vector<std::shared_ptr<LiveSession>> take_idle_results(std::int64_t now_ms);

  // Runs `work(LocalStore&)`, which returns a Result, on the blocking pool
  // and returns what it returns.
  template <class F>
  auto with_store(F&& work) const -> std::invoke_result_t<F&, store::LocalStore&>;

  // The saved connection, read on the blocking pool; a store failure comes
  // back unchanged ("This connection no longer exists." once deleted).
  Result<SavedConnection> load_connection(const std::string& connection_id) const;
  // The settings record, read on the blocking pool.
  Result<Settings> load_settings() const;

 private:
  // Constant after construction.
  const std::shared_ptr<store::LocalStore> store_;
  const std::shared_ptr<store::SecretStore> secrets_;
  const std::shared_ptr<ssh::HostKeyStore> host_keys_;
  const std::shared_ptr<Clock> clock_;
  const EventSink emit_;
  const EngineRegistry engines_;
  const std::optional<std::string> data_dir_;
  const std::shared_ptr<KnownSecrets> known_secrets_ = std::make_shared<KnownSecrets>();
  const std::shared_ptr<CopiedTables> copied_tables_;

  TransferRegistry transfers_;

  mutable std::mutex opened_mutex_;
  // Guarded by opened_mutex_; expired ones are dropped at the next note.
  mutable std::vector<std::weak_ptr<EngineSession>> opened_sessions_;
  mutable std::vector<std::string> opening_files_;  // guarded by opened_mutex_

  mutable std::shared_mutex sessions_mutex_;
  // Guarded by sessions_mutex_.
  std::unordered_map<std::string, std::shared_ptr<LiveSession>> sessions_;
};

// A new session id: a random version-4 UUID in its 36-character lower-case
// hyphenated form.
std::string new_session_id();

// Implementation details follow.

template <class F>
auto AppState::with_store(F&& work) const -> std::invoke_result_t<F&, store::LocalStore&> {
  return run_blocking(
      [store = store_, work = std::forward<F>(work)]() mutable { return work(*store); });
}

}  // namespace cv::app
