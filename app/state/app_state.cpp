// The application state: session lookups, registration and the idle sweep.
#include "app/state/app_state.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/engine/open_files.hpp"
#include "core/records/connection.hpp"
#include "core/records/settings.hpp"
#include "store/local_store.hpp"

namespace cv::app {

// Absent options are filled in: the system clock and the built-in engine registry. copied_tables_
// and transfers_ are built from the members, not from the parameters, which have been moved from
// by then; those members must therefore stay declared ahead of them.
AppState::AppState(std::shared_ptr<store::LocalStore> store,
                   std::shared_ptr<store::SecretStore> secrets,
                   std::shared_ptr<ssh::HostKeyStore> host_keys, AppStateOptions options)
    : store_(std::move(store)),
      secrets_(std::move(secrets)),
      host_keys_(std::move(host_keys)),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      emit_(std::move(options.emit)),
      engines_(options.engines ? std::move(*options.engines) : build_engine_registry()),
      data_dir_(std::move(options.data_dir)),
      copied_tables_(std::make_shared<CopiedTables>(store_)),
      transfers_(emit_, clock_) {}

// Without an emitter the event is dropped silently.
void AppState::emit(std::string_view event, std::string payload_json) const {
  if (emit_) emit_(event, std::move(payload_json));
}

// Hands out a session for use. An unknown id gives a not-found error, a closed SSH tunnel a
// network error, and success marks the session as used now.
Result<SessionLease> AppState::get_session(const std::string& session_id) const {
  std::shared_ptr<LiveSession> found;
  {
    std::shared_lock lock(sessions_mutex_);
    auto entry = sessions_.find(session_id);
    if (entry != sessions_.end()) {
      found = entry->second;
      // Counted while the lock is held, so the idle closer (which removes
      // under the write lock) cannot take the session between this lookup
      // and the start of its use.
      found->begin_use();
    }
  }
  if (!found) {
    return std::unexpected(AppError::not_found("The connection is closed. Connect again."));
  }
  SessionLease lease(std::move(found), clock_);
  if (const auto& tunnel = lease->tunnel(); tunnel && !tunnel->alive()) {
    // The server's connection went with the tunnel, and with it a
    // transaction open on it: nothing is left to commit.
    const bool had_transaction = lease->get_tx_state() != TxState::auto_;
    // With the state back at auto_, transaction_session_ids no longer lists the session and an
    // open transaction no longer holds it back from the idle sweep.
    lease->set_tx_state(TxState::auto_);
    lease.abandon();
    return std::unexpected(
        AppError::network(had_transaction ? "The SSH tunnel closed, and the open transaction with it."
                                          : "The SSH tunnel closed.")
            .with_code(kConnectionLostUnsentCode)
            .with_action("Reconnect to open a new tunnel."));
  }
  // Restarts the idle time that take_idle_sessions measures. The failed lookups above return
  // earlier and do not extend it.
  lease->touch(clock_->wall_ms());
  return lease;
}

// Registers the session and returns the one that had the id before, or null. The caller receives
// the old one, so it is not destroyed while the lock is held.
std::shared_ptr<LiveSession> AppState::insert_session(const std::string& session_id,
                                                      std::shared_ptr<LiveSession> session) {
  std::shared_ptr<LiveSession> replaced;
  std::unique_lock lock(sessions_mutex_);
  // Passes a copy, because the pointer is still needed below when the id is taken.
  auto [entry, inserted] = sessions_.try_emplace(session_id, session);
  if (!inserted) {
    replaced = std::move(entry->second);
    entry->second = std::move(session);
  }
  return replaced;
}

// Returns null for an unknown id. Unlike the idle sweep it does not look at uses in flight or open
// transactions.
std::shared_ptr<LiveSession> AppState::remove_session(const std::string& session_id) {
  std::unique_lock lock(sessions_mutex_);
  auto entry = sessions_.find(session_id);
  if (entry == sessions_.end()) return nullptr;
  std::shared_ptr<LiveSession> removed = std::move(entry->second);
  sessions_.erase(entry);
  return removed;
}

std::size_t AppState::session_count() const {
  std::shared_lock lock(sessions_mutex_);
  return sessions_.size();
}

std::vector<std::string> AppState::transaction_session_ids() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) {
      if (session->get_tx_state() != TxState::auto_) ids.push_back(id);
    }
  }
  // Sorted outside the lock, so the result does not depend on how the sessions are stored.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Lists sessions whose use count, raised by get_session, has not yet returned to zero.
std::vector<std::string> AppState::busy_session_ids() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) {
      if (session->uses_in_flight() > 0) ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Joins the process ids of all sessions of one connection; with no such session the list is empty.
std::vector<std::int64_t> AppState::server_process_ids_of(const std::string& connection_id) const {
  std::vector<std::int64_t> ids;
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_) {
    if (session->connection_id() != connection_id) continue;
    const std::vector<std::int64_t> own = session->session()->server_process_ids();
    ids.insert(ids.end(), own.begin(), own.end());
  }
  return ids;
}

std::vector<std::string> AppState::saved_secrets_of_sessions() const {
  // The pointers are copied first, so the sessions stay alive and the secrets are gathered without
  // holding the lock.
  std::vector<std::shared_ptr<LiveSession>> live;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) live.push_back(session);
  }
  std::vector<std::string> secrets;
  for (const std::shared_ptr<LiveSession>& session : live) {
    for (std::string& secret : session->saved_secrets()) {
      // A secret shared by several sessions is listed once, at its first place.
      if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) secrets.push_back(std::move(secret));
    }
  }
  return secrets;
}

// Several sessions may belong to one connection; its id appears once.
std::vector<std::string> AppState::open_connection_ids() const {
  std::vector<std::string> ids;
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_) {
    if (std::find(ids.begin(), ids.end(), session->connection_id()) == ids.end()) {
      ids.push_back(session->connection_id());
    }
  }
  return ids;
}

// Draws on two lists: the registered sessions, and those noted by note_opened_session, which may
// not be registered yet or any more. The two locks are taken one after the other, not nested, and
// the sessions are asked for their files after both are released.
std::vector<HeldDatabaseFile> AppState::open_database_files() const {
  std::vector<std::shared_ptr<EngineSession>> live;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) live.push_back(session->session());
  }
  {
    std::lock_guard lock(opened_mutex_);
    for (const std::weak_ptr<EngineSession>& opened : opened_sessions_) {
      // Locking the weak pointer either keeps the session alive for the rest of the call or gives
      // null if it is already gone. A session in both lists is asked once.
      std::shared_ptr<EngineSession> session = opened.lock();
      if (session && std::find(live.begin(), live.end(), session) == live.end()) live.push_back(std::move(session));
    }
  }
  std::vector<HeldDatabaseFile> files;
  for (const auto& session : live) {
    // An engine session without this interface holds no files to report and is passed over.
    auto* files_of = dynamic_cast<OpenDatabaseFiles*>(session.get());
    if (files_of == nullptr) continue;
    std::vector<HeldDatabaseFile> own = files_of->open_database_files();
    files.insert(files.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  return files;
}

// Holds weak pointers, so noting a session does not keep it open. Expired entries are cleared on
// each call, which stops the list from growing with every session ever opened.
void AppState::note_opened_session(const std::shared_ptr<EngineSession>& session) const {
  std::lock_guard lock(opened_mutex_);
  std::erase_if(opened_sessions_, [](const std::weak_ptr<EngineSession>& opened) { return opened.expired(); });
  opened_sessions_.push_back(session);
}

// A path may be listed more than once: two openings at the same time add it twice, and each
// forget_opening_file takes one entry away.
void AppState::note_opening_file(const std::string& path) const {
  std::lock_guard lock(opened_mutex_);
  opening_files_.push_back(path);
}

void AppState::forget_opening_file(const std::string& path) const {
  std::lock_guard lock(opened_mutex_);
  // Erases a single match, so another opening of the same file remains listed; an unknown path
  // changes nothing.
  const auto found = std::find(opening_files_.begin(), opening_files_.end(), path);
  if (found != opening_files_.end()) opening_files_.erase(found);
}

std::vector<std::string> AppState::opening_database_files() const {
  std::lock_guard lock(opened_mutex_);
  return opening_files_;
}

// Removes the sessions that have been idle too long and hands them to the caller. The write lock
// shuts out get_session, so a use count of zero cannot rise between the check and the removal.
std::vector<RemovedSession> AppState::take_idle_sessions(std::int64_t now_ms) {
  std::vector<RemovedSession> removed;
  std::unique_lock lock(sessions_mutex_);
  for (auto entry = sessions_.begin(); entry != sessions_.end();) {
    const LiveSession& session = *entry->second;
    const std::int64_t limit_ms = std::int64_t{session.idle_minutes()} * 60'000;
    // Zero minutes switches the limit off, and an open transaction or a running use keeps the
    // session. With 5 minutes the limit is 300000 ms: last used at 1000000, it stays at 1300000
    // and goes at 1300001.
    const bool idle = session.idle_minutes() != 0 && session.uses_in_flight() == 0 &&
                      session.get_tx_state() == TxState::auto_ &&
                      now_ms - session.last_used_ms() > limit_ms;
    if (idle) {
      // The key is copied and the pointer moved out before erase destroys the entry; erase then
      // gives the next position.
      removed.push_back({entry->first, std::move(entry->second)});
      entry = sessions_.erase(entry);
    } else {
      ++entry;
    }
  }
  return removed;
}

// The sessions stay registered, so the shared lock is enough and lookups can go on meanwhile.
std::vector<std::shared_ptr<LiveSession>> AppState::take_idle_results(std::int64_t now_ms) {
  std::vector<std::shared_ptr<LiveSession>> due;
  std::shared_lock lock(sessions_mutex_);
  for (auto& [id, session] : sessions_) {
    if (session->take_result_release_due(now_ms)) due.push_back(session);
  }
  return due;
}

Result<SavedConnection> AppState::load_connection(const std::string& connection_id) const {
  return with_store([&](store::LocalStore& local) { return local.get_connection(connection_id); });
}

Result<Settings> AppState::load_settings() const {
  return with_store([](store::LocalStore& local) { return local.read_settings(); });
}

// Clears the schema cache of each session of the connection; the sessions themselves stay open.
void AppState::forget_structures_of(const std::string& connection_id) const {
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_) {
    if (session->connection_id() == connection_id) session->schema_cache().clear();
  }
}

// Builds a random UUID of 36 characters. The random source is separate for each thread, so
// concurrent calls need no lock.
std::string new_session_id() {
  thread_local std::random_device source;
  std::array<unsigned char, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = source();
    // Splits the 32-bit word into four bytes, lowest first; four words fill the 16 bytes.
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  // Sets the upper four bits and keeps the lower ones: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits to 10, so 0xFF becomes 0xBF and the first digit of this byte is 8, 9, a
  // or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 dashes
    // fill the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += fmt::format("{:02x}", bytes[i]);
  }
  return id;
}

}  // namespace cv::app
