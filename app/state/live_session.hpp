// One open connection to a database server as the application keeps it: the
// engine's session with its tunnel, table-structure cache, transaction state,
// last use and idle limit, and the lease through which a command uses it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/clock.hpp"
#include "app/state/copied_tables.hpp"
#include "app/state/known_secrets.hpp"
#include "core/conn_config.hpp"
#include "core/error.hpp"

namespace cv {
class EngineSession;
struct SchemaModel;
struct TableStructure;
namespace json {
class Writer;
}
}  // namespace cv

namespace cv::app {

// The session's transaction state. Numbers and names are wire values.
enum class TxState : std::uint8_t {
  auto_ = 0,   // no transaction open; each statement commits by itself
  open = 1,    // a transaction begun by the user or by manual-commit mode
  failed = 2,  // the open transaction hit an aborting error; only rollback works
};

// "auto", "open", "failed".
std::string_view tx_state_name(TxState state);
void write_json(json::Writer& w, TxState state);

// What the application needs of a session's SSH tunnel; the connector
// provides the implementation.
class SessionTunnel {
 public:
  virtual ~SessionTunnel() = default;
  // False once the forwarder has finished or any hop's connection has
  // closed. Must not block.
  virtual bool alive() const = 0;
  // The local end that reaches the server, for programs that must go the
  // same way (the backup tools); none when it is not known.
  virtual std::optional<SocketAddress> local_address() const { return std::nullopt; }
};

// Table structures fetched for one session, each kept for `ttl` after it was
// fetched. Keys are chosen by the callers. Safe to use from any thread.
class SchemaCache {
 public:
  static constexpr std::chrono::seconds kDefaultTtl{30};

  explicit SchemaCache(std::chrono::nanoseconds ttl = kDefaultTtl) : ttl_(ttl) {}

  std::chrono::nanoseconds ttl() const { return ttl_; }
  // The entry under `key` when it was fetched less than ttl before `now`.
  std::shared_ptr<const TableStructure> get(const std::string& key, Clock::SteadyTime now) const;
  void put(std::string key, std::shared_ptr<const TableStructure> structure,
           Clock::SteadyTime fetched);
  void clear();

 private:
  struct Entry {
    std::shared_ptr<const TableStructure> structure;
    Clock::SteadyTime fetched;
  };

  // Constant after construction.
  const std::chrono::nanoseconds ttl_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, Entry, std::less<>> entries_;
};

// What fetch_more answers once the session's open result was released for
// idleness, until the next statement.
AppError result_released_error();

// `session` as every command reaches it: where the engine names a lost
// connection, a network failure of an operation is answered as one
// (connection_lost_error), so a screen offers Reconnect. Live sessions are
// held so; a session a command opens for itself is wrapped with this.
std::shared_ptr<EngineSession> naming_lost_connection(std::shared_ptr<EngineSession> session);

class LiveSession {
 public:
  // An open result of a session idle this long is released when the
  // connection sets no idle limit.
  static constexpr std::chrono::minutes kResultIdleLimit{10};

  // `tunnel` is null for a session without an SSH tunnel. `idle_minutes` 0
  // means the session is never closed for idleness. `database` is the one
  // it was opened on in place of the saved connection's, if any;
  // `saved_secrets` the connection's saved password and SSH passwords or
  // passphrases it signed in with; `known` the installation's secrets
  // (KnownSecrets), masked as those are; `copies` the tables the
  // connection's sessions filled from a credential (CopiedTables), which
  // this one masks as it does those it fills and adds to (none: only its
  // own are known).
  LiveSession(std::string connection_id, std::shared_ptr<EngineSession> session,
              std::shared_ptr<SessionTunnel> tunnel, std::uint32_t idle_minutes,
              std::int64_t created_ms, std::optional<std::string> database = std::nullopt,
              std::vector<std::string> saved_secrets = {},
              std::shared_ptr<const KnownSecrets> known = nullptr,
              std::shared_ptr<CopiedTables> copies = nullptr);
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // The saved connection the session was opened from.
  const std::string& connection_id() const { return connection_id_; }
  // The database it was opened on in place of the saved one; none when it
  // was opened as saved. A reconnect opens the same one again.
  const std::optional<std::string>& opened_database() const { return opened_database_; }
  // The connection's saved password, which the history masks where a
  // statement holds it as a literal (the engine masks it in its errors),
  // those it was saved with since the session opened, every other saved
  // connection's (typed or pasted into this session), and the
  // installation's secrets as they are now (an assistant's key).
  std::vector<std::string> saved_secrets() const {
    std::vector<std::string> out = saved_secrets_;
    if (known_) {
      for (std::string& value : known_->all_saved()) {
        if (std::find(saved_secrets_.begin(), saved_secrets_.end(), value) == saved_secrets_.end()) {
          out.push_back(std::move(value));
        }
      }
      for (std::string& value : known_->values()) out.push_back(std::move(value));
    }
    return out;
  }
  // The engine session as the engine made it, for closing it. Commands use
  // it through their lease (SessionLease::engine).
  const std::shared_ptr<EngineSession>& session() const { return session_; }
  // The engine session as commands use it, for the helpers of a command
  // that holds the session's lease (SessionLease::engine is the same).
  EngineSession& engine() const { return *leased_; }
  // Null without a tunnel.
  const std::shared_ptr<SessionTunnel>& tunnel() const { return tunnel_; }
  SchemaCache& schema_cache() { return schema_cache_; }
  std::uint32_t idle_minutes() const { return idle_minutes_; }

  // Each holds the "tx lock" only for the one read or write. A state other
  // than open ends what transaction_unstarted says.
  TxState get_tx_state() const;
  void set_tx_state(TxState state);

  // Whether the open transaction (PostgreSQL) has sent nothing since its
  // BEGIN that takes a snapshot: a read of the program's in it would fix
  // the snapshot and count as its first query. Marked where a BEGIN opens
  // it; any statement the session sends but a SET, RESET or SHOW ends it.
  bool transaction_unstarted() const { return tx_unstarted_.load(); }
  void mark_transaction_unstarted() { tx_unstarted_.store(true); }

  // The texts of the statements earlier runs prepared on the session's
  // connection, by name as the server compares it, where the server does
  // not tell them (MySQL, MariaDB); one not here may be any.
  std::map<std::string, std::string> prepared_texts() const {
    std::lock_guard lock(tx_mutex_);
    return prepared_;
  }
  void set_prepared_texts(std::map<std::string, std::string> texts) {
    std::lock_guard lock(tx_mutex_);
    prepared_ = std::move(texts);
  }

  // PostgreSQL's search path on the session's connection as the last run
  // that read it left it (nullopt: the connection's default), for finding
  // the tables the assistant's prompts name where the run would.
  std::optional<std::string> search_path() const {
    std::lock_guard lock(tx_mutex_);
    return search_path_;
  }
  void set_search_path(std::optional<std::string> path) {
    std::lock_guard lock(tx_mutex_);
    search_path_ = std::move(path);
  }

  // Wall-clock milliseconds of the last use (creation, then each lookup and
  // the end of each command that used it).
  std::int64_t last_used_ms() const { return last_used_ms_.load(); }
  void touch(std::int64_t now_ms) { last_used_ms_.store(now_ms); }

  // Commands holding a lease on the session right now. The idle closer
  // leaves a session alone while this is not 0.
  std::uint32_t uses_in_flight() const { return in_flight_.load(); }

  // How long the session may sit unused before its open result is released:
  // its idle limit, or kResultIdleLimit without one.
  std::int64_t result_idle_limit_ms() const;
  // Whether the open result is due for release at wall time `now_ms`: no
  // command is using the session, it has been idle past the limit, and it
  // was not released since its last use. Marks it as looked at.
  bool take_result_release_due(std::int64_t now_ms);
  // Gives up the open result and the server work behind it; fetch_more then
  // fails with result_released_error() until the next statement. False when
  // there was no open result.
  bool release_idle_result();

  // `model` as the assistant's prompts may carry it: without the objects
  // the session's statements may have named from a credential
  // (CredentialObjects), which reads the side connection, and with every
  // name or type shaped as a stored password hash or verifier masked.
  SchemaModel schema_for_prompts(SchemaModel model) const;

 private:
  friend class AppState;
  friend class SessionLease;

  void begin_use() { in_flight_.fetch_add(1); }
  void end_use() { in_flight_.fetch_sub(1); }

  // Before leased_, which clears it.
  std::atomic<bool> tx_unstarted_{false};

  // Constant after construction.
  const std::string connection_id_;
  const std::optional<std::string> opened_database_;
  const std::vector<std::string> saved_secrets_;
  const std::shared_ptr<const KnownSecrets> known_;
  // Before the session, so it is let go of after the driver closed what it
  // carries.
  const std::shared_ptr<SessionTunnel> tunnel_;
  const std::shared_ptr<EngineSession> session_;
  // session_ behind a layer that remembers a released result.
  const std::shared_ptr<EngineSession> leased_;
  const std::uint32_t idle_minutes_;

  SchemaCache schema_cache_;

  mutable std::mutex tx_mutex_;  // the "tx lock"
  TxState tx_ = TxState::auto_;  // guarded by tx_mutex_
  std::map<std::string, std::string> prepared_;  // guarded by tx_mutex_
  std::optional<std::string> search_path_;       // guarded by tx_mutex_

  std::atomic<std::int64_t> last_used_ms_;
  std::atomic<std::uint32_t> in_flight_{0};
  // The last use at which the result was last looked at for release; -1 never.
  std::atomic<std::int64_t> result_checked_at_{-1};
};

// A new session: empty cache with the default time to live, state auto, last
// use now.
std::shared_ptr<LiveSession> new_live_session(std::string connection_id,
                                              std::shared_ptr<EngineSession> session,
                                              std::shared_ptr<SessionTunnel> tunnel,
                                              std::uint32_t idle_minutes, const Clock& clock,
                                              std::optional<std::string> database = std::nullopt,
                                              std::vector<std::string> saved_secrets = {},
                                              std::shared_ptr<const KnownSecrets> known = nullptr,
                                              std::shared_ptr<CopiedTables> copies = nullptr);

// A command's use of a live session, from its lookup until the command ends.
// While a lease lives the session counts as in use, so the idle closer does
// not close it; when the lease ends it stamps the session's last use.
// Move-only.
class SessionLease {
 public:
  SessionLease(SessionLease&& other) noexcept
      : session_(std::move(other.session_)), clock_(std::move(other.clock_)) {}
  SessionLease& operator=(SessionLease&& other) noexcept;
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  ~SessionLease() { release(); }

  LiveSession& operator*() const { return *session_; }
  LiveSession* operator->() const { return session_.get(); }
  // The session itself, for holders that must keep it past the command; such
  // a reference does not count as a use.
  const std::shared_ptr<LiveSession>& shared() const { return session_; }
  // The engine session; fetch_more on it tells a released result
  // (release_idle_result) from one a newer query closed.
  EngineSession& engine() const { return session_->engine(); }

 private:
  friend class AppState;
  // Takes over a use already counted by begin_use().
  SessionLease(std::shared_ptr<LiveSession> session, std::shared_ptr<const Clock> clock)
      : session_(std::move(session)), clock_(std::move(clock)) {}
  void release();
  // Ends the use without stamping it (a lookup that failed).
  void abandon();

  std::shared_ptr<LiveSession> session_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace cv::app
