// The connector: the one way the application opens an engine session. It
// reads a connection's secrets (from the secret store for a saved
// connection, from the typed values of a draft), checks the settings and
// TLS files, finds the engine's factory, fetches a cloud access token when
// the connection signs in with a cloud identity, opens the SSH route when
// it has one, and asks the factory to connect, repeating the attempt after
// network and time-out failures.
//
// Every call blocks the calling command's thread; secret reads and the TLS
// file check run on the blocking pool. Calls share nothing but what the
// stores lock themselves, so any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/live_session.hpp"
#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/records/connection.hpp"

namespace cv {
class EngineSession;
struct ConnectionDraft;
struct PasswordChange;
}  // namespace cv

namespace cv::ssh {
class TunnelHandle;
}

namespace cv::app {

class AppState;

// The secrets of one connect: the database password and the secret of each
// SSH hop in chain order (a password or a key passphrase); a missing or
// absent entry means none.
struct ConnectionSecrets {
  std::optional<std::string> password;
  std::vector<std::optional<std::string>> ssh;

  bool operator==(const ConnectionSecrets&) const = default;
};

// The open SSH route of a session. Dropping the last reference stops the
// local listener and lets go of the hops.
class ConnectionTunnel final : public SessionTunnel {
 public:
  explicit ConnectionTunnel(std::unique_ptr<ssh::TunnelHandle> handle);
  ~ConnectionTunnel() override;

  // False once the listener stopped or any hop's SSH connection closed.
  bool alive() const override;
  // 127.0.0.1 and the port the system assigned.
  const SocketAddress& local_addr() const;
  std::optional<SocketAddress> local_address() const override { return local_addr(); }

 private:
  std::unique_ptr<ssh::TunnelHandle> handle_;
};

// An engine session with the route it was opened through, if any (present
// exactly when the settings have an SSH route). The holder owns both.
struct EstablishedConnection {
  // Before the session, which is dropped first: the driver says goodbye and
  // closes its connection, so the route's channels have ended when the
  // route lets go of them.
  std::shared_ptr<ConnectionTunnel> tunnel;
  std::shared_ptr<EngineSession> session;
};

// The wait after failed attempt number `attempt` (from 1): 500 ms, doubling
// up to 8 s for the fifth and every later attempt.
std::chrono::milliseconds connect_retry_delay(std::uint32_t attempt);

// The database file a connection of a file engine opens, if it names one
// (an absolute path; none for another engine or an in-memory database).
std::optional<std::string> config_database_file(const ConnConfig& config);

// Opens a session for `config`: validate_conn_config; check_tls_files when
// the SSL mode is not disable and a TLS file is set; the engine's factory
// ("{} is not available in this build yet."); then up to connect_retries + 1
// attempts of cloud token, SSH route (each hop within connect_timeout_secs)
// and EngineFactory::connect. Only errors of kind network or timeout are
// retried, after connect_retry_delay on the state's clock, each retry
// logged as "connect failed, retrying"; the last attempt's error is
// returned unchanged. A failed attempt's route is closed before the next.
// The session opened is noted in `state` (note_opened_session), so the
// files it holds are guarded for as long as it lives; its database file
// is guarded while it opens too.
Result<EstablishedConnection> establish_connection(const AppState& state, const ConnConfig& config,
                                                   const ConnectionSecrets& secrets);

// One secret-store read on the blocking pool: the text, or none when there
// is no entry. Store failures come back as the store reports them.
Result<std::optional<std::string>> read_secret(const AppState& state, std::string name);

// The saved secrets of `connection`: the password only when has_password,
// and the secret of hop i only where ssh_secrets[i] is set (one entry per
// flag). A flagged entry that is missing gives none; the first failing read
// ends the load.
Result<ConnectionSecrets> load_connection_secrets(const AppState& state,
                                                  const SavedConnection& connection);

// The secrets of `secrets` that are set, the password first, then each SSH
// hop's: what no statement, error or prompt may carry out.
std::vector<std::string> saved_secrets_of(const ConnectionSecrets& secrets);

// Reads, once a run for each saved connection, the secrets the store keeps
// for it into the installation's known secrets (KnownSecrets::add_saved),
// so that every session masks each saved connection's password and SSH
// secrets as it masks its own. The first read that fails ends the call and
// leaves the rest to a later one; after a failure only a call whose caller
// has just read secrets from the store (`store_answered`) tries again, so
// a locked keychain does not hold up each connect. Nothing read is logged.
void remember_saved_connection_secrets(const AppState& state, bool store_answered);

// load_connection_secrets for opening a session: a secret the record says is
// kept but the store does not hold (a keyring reset since it was saved) is
// refused before anything is sent, as auth "The {API token, secret access
// key, password} of this connection is missing from the system keychain." or
// "The SSH {password, key passphrase} of {host} (hop N) is missing …", code
// "secret_missing", with an action to enter it again.
Result<ConnectionSecrets> load_secrets_to_connect(const AppState& state,
                                                  const SavedConnection& connection);

// Which of the secrets the record of `connection` says are kept the store
// holds: the password (false when none is kept) and one flag per hop.
struct HeldSecrets {
  bool password = false;
  std::vector<bool> ssh;
};
Result<HeldSecrets> held_secrets(const AppState& state, const SavedConnection& connection);

// What one change of a draft gives for a connect: the value of a non-empty
// set, none for clear or an empty set, and for keep the stored entry `entry`
// (none without an entry name, as for a draft never saved).
Result<std::optional<std::string>> resolve_draft_secret(const AppState& state,
                                                        const std::optional<std::string>& entry,
                                                        const PasswordChange& change);

// The secrets a draft connects with: its password change, and for each hop
// of its route the change at that index (keep when the list is shorter),
// resolved against the entries of the draft's id when it has one. A secret
// the draft keeps that its saved record says is kept but the store lacks is
// refused as load_secrets_to_connect refuses it.
Result<ConnectionSecrets> load_draft_secrets(const AppState& state, const ConnectionDraft& draft);

// One side of a data compare or schema diff: the saved connection and a
// session of its own, never registered among the live sessions.
struct CompareSide {
  SavedConnection connection;
  EstablishedConnection established;
};

// Loads the saved connection and its secrets and opens a session for it
// with establish_connection, in `database` where one is given (its
// statements then run there). "This connection no longer exists." once
// deleted; every other failure comes back unchanged.
Result<CompareSide> open_compare_side(const AppState& state, const std::string& connection_id,
                                      const std::optional<std::string>& database = std::nullopt);

}  // namespace cv::app
