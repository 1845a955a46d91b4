// Opening engine sessions: secrets, checks, the attempt loop and the SSH
// route of each attempt.
#include "app/connector/connector.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "app/connector/cloud_token.hpp"
#include "app/logging.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "core/dialect/white_space.hpp"
#include "core/engine/engine.hpp"
#include "core/records/connection_draft.hpp"
#include "core/tls/tls_files.hpp"
#include "engines/cassandra/connection.hpp"
#include "ssh/tunnel.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace cv::app {
namespace {

// The logger is built on first use and then shared; C++ makes the initialisation of a local static
// thread-safe, so connects on several threads may reach it at once.
const Logger& connector_log() {
  static const Logger logger("corvalith_lib::connector");
  return logger;
}

// Whole seconds are written as seconds and the rest as milliseconds: 1000 gives "1s", 500 gives
// "500ms", and 1500 would give "1500ms", not a fraction.
std::string delay_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return fmt::format("{}s", delay.count() / 1000);
  return fmt::format("{}ms", delay.count());
}

// Serves two decisions: whether establish_connection tries again, and whether attempt_connection
// asks the route for a refusal that explains the engine's error. Adding a kind here changes both.
bool is_retryable(const AppError& error) {
  return error.kind == ErrorKind::network || error.kind == ErrorKind::timeout;
}

// Tells only that some path is set; whether the file exists or can be used is for check_tls_files
// to find out.
bool has_tls_file(const TlsFiles& files) {
  return files.ca_file || files.client_cert_file || files.client_key_file;
}

// One attempt: token, route, engine connect. A route opened here is closed
// when the attempt fails, since nothing else holds it then.
Result<EstablishedConnection> attempt_connection(const AppState& state,
                                                 const EngineFactory& factory,
                                                 const ConnConfig& config,
                                                 const ConnectionSecrets& secrets) {
  // Comes before the route, so a failed fetch leaves nothing to close. Its error goes through the
  // same loop as the others: one of kind network or timeout is retried.
  auto password = fetch_cloud_token(secrets.password, config);
  if (!password) return std::unexpected(std::move(password.error()));

  std::unique_ptr<ssh::TunnelHandle> route;
  if (config.ssh) {
    // An internal error is not retryable, so a missing store ends the connect at the first
    // attempt.
    if (!state.host_keys()) {
      return std::unexpected(AppError::internal("The SSH host-key store is not available."));
    }
    // A CQL host list is forwarded to its first contact point only.
    std::string host = config.host;
    std::uint16_t port = config.port;
    // Only the local host and port change. The request below is still built from the unchanged
    // config, so the engine gets the whole list. When no contact point comes out, the route goes
    // to the host and port as set.
    if (config.engine == EngineKind::cassandra || config.engine == EngineKind::scylladb) {
      const auto points = cassandra::contact_points(config.host, config.port);
      if (!points.empty()) {
        host = points.front().host;
        port = points.front().port;
      }
    }
    auto opened = ssh::open_ssh_route(*config.ssh, secrets.ssh, state.host_keys(), host, port,
                                      std::chrono::seconds(config.connect_timeout_secs));
    if (!opened) return std::unexpected(std::move(opened.error()));
    route = std::move(*opened);
  }

  ConnectRequest request{config, std::move(*password), std::nullopt};
  // The address stays empty without a route, which is how a factory tells a direct connect from
  // one through the forward.
  if (route) request.tunnel_addr = route->local_addr();
  auto session = factory.connect(request);
  if (!session) {
    // The failure may have used up the connect time-out on a server that
    // stopped answering; closing the route must not add to it.
    if (route) route->release_without_waiting();
    // The engine saw only its local connection closed, before any server
    // spoke: the SSH server's refusal of the channel says why.
    if (route && is_retryable(session.error())) {
      // The handle is asked after its release, so it must still exist here; `route` owns it until
      // the return. The refusal replaces the engine's error, and its kind then decides whether the
      // loop tries again.
      if (std::optional<AppError> refusal = route->channel_refusal())
        return std::unexpected(std::move(*refusal));
    }
    return std::unexpected(std::move(session.error()));
  }

  EstablishedConnection established;
  established.session = std::move(*session);
  // Ownership passes from this attempt to the result. From here the route closes with the last
  // reference to the tunnel, no longer with the end of this function.
  if (route) established.tunnel = std::make_shared<ConnectionTunnel>(std::move(route));
  return established;
}

}  // namespace

// The handle must not be null: alive() and local_addr() use it without a check.
ConnectionTunnel::ConnectionTunnel(std::unique_ptr<ssh::TunnelHandle> handle)
    : handle_(std::move(handle)) {}

// Defaulted here and not in the header, which only forward-declares TunnelHandle: the unique_ptr
// needs the complete type to delete it.
ConnectionTunnel::~ConnectionTunnel() = default;

bool ConnectionTunnel::alive() const { return !handle_->closed(); }

// The address belongs to the handle, so copy it if it is needed after the tunnel is dropped.
const SocketAddress& ConnectionTunnel::local_addr() const { return handle_->local_addr(); }

std::chrono::milliseconds connect_retry_delay(std::uint32_t attempt) {
  // The clamp bounds the shift below to 0..4. Attempt 3 gives step 2 and 500 ms * 4 = 2 s; attempt
  // 9 counts as 5 and gives 500 ms * 16 = 8 s. Attempt 0 counts as 1.
  const std::uint32_t step = std::clamp<std::uint32_t>(attempt, 1, 5) - 1;
  return std::chrono::milliseconds(500) * (1 << step);
}

std::optional<std::string> config_database_file(const ConnConfig& config) {
  if (config.engine != EngineKind::sqlite && config.engine != EngineKind::duckdb) return std::nullopt;
  // Trimming comes before the path test, since a leading space would make an absolute path look
  // relative. A blank name becomes empty, is not absolute and gives none.
  std::string file(trim_unicode_white_space(config.database));
  // ":memory:" and the like have no file.
  if (!std::filesystem::path(file).is_absolute()) return std::nullopt;
  return file;
}

Result<EstablishedConnection> establish_connection(const AppState& state, const ConnConfig& config,
                                                   const ConnectionSecrets& secrets) {
  // Runs before the guard below exists, so refused settings never note a file.
  CV_TRY(validate_conn_config(config));
  // The session holds its file from the moment it opens it, before it
  // can be noted below.
  struct Opening {
    const AppState& state;
    std::optional<std::string> file;
    // Runs on every way out: a failed TLS check, a missing factory, the last failed attempt and
    // success. On success note_opened_session has already run, so the file passes from one guard
    // to the other without a gap.
    ~Opening() {
      if (file) state.forget_opening_file(*file);
    }
  } opening{state, config_database_file(config)};
  // Noted once for the whole loop, so the file stays guarded during the waits between attempts as
  // well.
  if (opening.file) state.note_opening_file(*opening.file);
  if (config.ssl_mode != SslMode::disable && has_tls_file(config.tls_files)) {
    // The task takes its own copy of the file settings. The check stands outside the loop, so a
    // bad file is reported at once and never retried.
    CV_TRY(run_blocking([files = config.tls_files] { return check_tls_files(files); }));
  }
  // Looked up before the loop, so an engine that is not available costs no token fetch and opens
  // no route.
  auto factory = find_engine_factory(state.engines(), config.engine);
  if (!factory) return std::unexpected(std::move(factory.error()));

  // The setting counts repeats, not attempts: 0 gives one attempt, 3 gives four.
  const std::uint32_t attempts = config.options.connect_retries + 1;
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto established = attempt_connection(state, **factory, config, secrets);
    // Whoever holds it, a session holds its database files from here on:
    // no write of the program goes over them meanwhile.
    if (established) state.note_opened_session(established->session);
    // The count is tested before the wait, so the last failure returns at once. With one retry:
    // attempt 1 fails, 500 ms pass, attempt 2 fails and its error is returned.
    if (established || !is_retryable(established.error()) || attempt >= attempts) {
      return established;
    }
    const auto delay = connect_retry_delay(attempt);
    connector_log().info("connect failed, retrying attempt={} delay={}", attempt,
                         delay_text(delay));
    const auto& clock = state.clock();
    // A default stop token can never be asked to stop, so nothing cuts this wait short. Waiting on
    // the state's clock lets a test replace it and read the waits.
    clock->sleep_until(clock->steady_now() + delay, std::stop_token());
  }
}

Result<std::optional<std::string>> read_secret(const AppState& state, std::string name) {
  // The task owns what it uses: its own handle to the store and the moved name. A missing entry is
  // a success holding no text, so callers must tell it apart from an error.
  return run_blocking([secrets = state.secrets(), name = std::move(name)] {
    return secrets->get(name);
  });
}

Result<ConnectionSecrets> load_connection_secrets(const AppState& state,
                                                  const SavedConnection& connection) {
  ConnectionSecrets secrets;
  if (connection.has_password) {
    auto password = read_secret(state, connection.id);
    if (!password) return std::unexpected(std::move(password.error()));
    secrets.password = std::move(*password);
  }
  for (std::size_t hop = 0; hop < connection.ssh_secrets.size(); ++hop) {
    if (!connection.ssh_secrets[hop]) {
      // An unflagged hop still takes its place, so that index i means hop i for whoever reads the
      // list. Flags {false, true} give {none, secret}; skipping the first would hand the second
      // hop's secret to the first.
      secrets.ssh.emplace_back();
      continue;
    }
    auto secret = read_secret(state, store::ssh_secret_name(connection.id, hop));
    if (!secret) return std::unexpected(std::move(secret.error()));
    secrets.ssh.push_back(std::move(*secret));
  }
  return secrets;
}

namespace {

// Chooses only the wording of the message in missing_saved_secret; engines not named here say
// "password".
std::string_view secret_word(EngineKind engine) {
  switch (engine) {
    case EngineKind::d1:
    case EngineKind::libsql:
      return "API token";
    case EngineKind::dynamodb:
      return "secret access key";
    default:
      return "password";
  }
}

AppError secret_missing(std::string message) {
  AppError error = AppError::auth(std::move(message))
                       .with_action("The keychain may have been reset since it was saved. Edit the connection and enter it again.");
  // The message varies with the secret, so the code is the fixed mark by which a caller can
  // recognise this error.
  error.code = "secret_missing";
  return error;
}

// The first secret `connection` says is kept that `secrets` lacks, named.
std::optional<AppError> missing_saved_secret(const SavedConnection& connection,
                                             const ConnectionSecrets& secrets) {
  if (connection.has_password && !secrets.password) {
    return secret_missing(fmt::format("The {} of this connection is missing from the system keychain.",
                                      secret_word(connection.config.engine)));
  }
  // Both bounds are needed: for a draft, the flags come from the saved record and the secrets from
  // the draft's route, and the two may differ in length.
  for (std::size_t hop = 0; hop < connection.ssh_secrets.size() && hop < secrets.ssh.size(); ++hop) {
    if (!connection.ssh_secrets[hop] || secrets.ssh[hop]) continue;
    // These words stand when the settings have no route, or one with fewer hops than the record
    // has flags.
    std::string host = "an SSH host";
    std::string_view kind = "password";
    if (connection.config.ssh) {
      const SshTunnel& route = *connection.config.ssh;
      // The route's own host comes after its jumps. With two jumps, hops 0 and 1 are the jumps,
      // hop 2 is the host, and hop 3 keeps the general words.
      if (hop <= route.jumps.size()) {
        const SshHop& at = hop < route.jumps.size() ? route.jumps[hop] : route.host;
        host = at.host;
        if (std::holds_alternative<SshPrivateKeyAuth>(at.auth)) kind = "key passphrase";
      }
    }
    // Hops counted from 1, in the form's order.
    return secret_missing(
        fmt::format("The SSH {} of {} (hop {}) is missing from the system keychain.", kind, host, hop + 1));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> saved_secrets_of(const ConnectionSecrets& secrets) {
  std::vector<std::string> out;
  if (secrets.password) out.push_back(*secrets.password);
  for (const std::optional<std::string>& hop : secrets.ssh) {
    if (hop) out.push_back(*hop);
  }
  return out;
}

void remember_saved_connection_secrets(const AppState& state, bool store_answered) {
  KnownSecrets& known = *state.known_secrets();
  if (!store_answered && known.saved_unreadable()) return;
  auto connections = state.with_store([](store::LocalStore& local) { return local.list_connections(); });
  // A failed listing leaves the marks as they were, so it does not by itself hold back a later
  // call.
  if (!connections) return;
  for (const SavedConnection& connection : *connections) {
    if (known.saved_read(connection.id)) continue;
    const bool keeps_any = connection.has_password ||
                           std::find(connection.ssh_secrets.begin(), connection.ssh_secrets.end(), true) !=
                               connection.ssh_secrets.end();
    // A connection that keeps nothing is marked read without touching the secret store.
    if (keeps_any) {
      auto secrets = load_connection_secrets(state, connection);
      if (!secrets) {
        // This connection is not marked read, so the next call that gets this far tries it again,
        // while those read before it are skipped.
        known.mark_saved_unreadable(true);
        return;
      }
      known.add_saved(connection.id, saved_secrets_of(*secrets));
    }
    // Marked only after its secrets were added; the other order could count a connection as read
    // while its secrets are not yet masked.
    known.mark_saved_read(connection.id);
  }
  // Reached only when no read failed, which lifts the limit set by an earlier failure.
  known.mark_saved_unreadable(false);
}

Result<ConnectionSecrets> load_secrets_to_connect(const AppState& state,
                                                  const SavedConnection& connection) {
  auto secrets = load_connection_secrets(state, connection);
  if (!secrets) return secrets;
  // The plain load reports a missing entry as none; here that becomes an error, so no connect goes
  // out without a secret the record promises.
  if (auto missing = missing_saved_secret(connection, *secrets)) return std::unexpected(std::move(*missing));
  return secrets;
}

Result<HeldSecrets> held_secrets(const AppState& state, const SavedConnection& connection) {
  auto secrets = load_connection_secrets(state, connection);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  HeldSecrets held;
  held.password = secrets->password.has_value();
  // False covers both a secret that is not kept and one that is kept but missing; the record's own
  // flags tell which. No secret text leaves this function.
  for (const std::optional<std::string>& hop : secrets->ssh) held.ssh.push_back(hop.has_value());
  return held;
}

Result<std::optional<std::string>> resolve_draft_secret(const AppState& state,
                                                        const std::optional<std::string>& entry,
                                                        const PasswordChange& change) {
  if (const auto* set = std::get_if<PasswordChange::Set>(&change.change)) {
    // An empty typed value means no secret and does not fall back to the stored one.
    if (set->value.empty()) return std::optional<std::string>();
    return std::optional<std::string>(set->value);
  }
  if (std::holds_alternative<PasswordChange::Clear>(change.change) || !entry) {
    return std::optional<std::string>();
  }
  // Only a kept secret with an entry name gets here, so typed and cleared ones cause no store
  // read.
  return read_secret(state, *entry);
}

namespace {

// The secrets a draft's changes give, before any check against its record.
Result<ConnectionSecrets> resolve_draft_secrets(const AppState& state, const ConnectionDraft& draft) {
  ConnectionSecrets secrets;
  auto password = resolve_draft_secret(state, draft.id, draft.password);
  if (!password) return std::unexpected(std::move(password.error()));
  secrets.password = std::move(*password);
  // Without a route the hop list stays empty, even if the draft still carries changes for hops.
  if (!draft.config.ssh) return secrets;

  // One more than the jumps, for the route's own host, which takes the last place.
  const std::size_t hops = draft.config.ssh->jumps.size() + 1;
  const PasswordChange keep{PasswordChange::Keep{}};
  for (std::size_t hop = 0; hop < hops; ++hop) {
    const PasswordChange& change = hop < draft.ssh_secrets.size() ? draft.ssh_secrets[hop] : keep;
    std::optional<std::string> entry;
    if (draft.id) entry = store::ssh_secret_name(*draft.id, hop);
    auto secret = resolve_draft_secret(state, entry, change);
    if (!secret) return std::unexpected(std::move(secret.error()));
    secrets.ssh.push_back(std::move(*secret));
  }
  return secrets;
}

}  // namespace

Result<ConnectionSecrets> load_draft_secrets(const AppState& state, const ConnectionDraft& draft) {
  auto secrets = resolve_draft_secrets(state, draft);
  if (!secrets || !draft.id) return secrets;
  // What the draft keeps of its saved connection must still be in the
  // keychain; a connection deleted meanwhile is the connect's to report.
  auto record = state.load_connection(*draft.id);
  // The load error is dropped on purpose of the flow here: the resolved secrets are returned and
  // the check is skipped.
  if (!record) return secrets;
  const auto keeps = [](const PasswordChange& change) {
    return std::holds_alternative<PasswordChange::Keep>(change.change);
  };
  SavedConnection kept = *record;
  // The draft's settings replace the saved ones, so that a message names the hosts and the kind of
  // secret the user has in front of them.
  kept.config = draft.config;
  kept.has_password = record->has_password && keeps(draft.password);
  for (std::size_t hop = 0; hop < kept.ssh_secrets.size(); ++hop) {
    // Only what the draft keeps stays flagged, since a typed or cleared secret need not be in the
    // store. Saved flags {true, true} with one change, a set for hop 0, become {false, true}: only
    // hop 1 is checked.
    kept.ssh_secrets[hop] = kept.ssh_secrets[hop] && (hop >= draft.ssh_secrets.size() || keeps(draft.ssh_secrets[hop]));
  }
  if (auto missing = missing_saved_secret(kept, *secrets)) return std::unexpected(std::move(*missing));
  return secrets;
}

Result<CompareSide> open_compare_side(const AppState& state, const std::string& connection_id,
                                      const std::optional<std::string>& database) {
  auto connection = state.load_connection(connection_id);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto secrets = load_secrets_to_connect(state, *connection);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  ConnConfig config = connection->config;
  // Changes a copy, so the connection returned in the CompareSide still names its saved database.
  if (database) config.database = *database;
  auto established = establish_connection(state, config, *secrets);
  if (!established) return std::unexpected(std::move(established.error()));
  // The session is handed over and the result put back in its place, so the caller holds only the
  // wrapped one; the tunnel beside it is untouched.
  established->session = naming_lost_connection(std::move(established->session));
  return CompareSide{std::move(*connection), std::move(*established)};
}

}  // namespace cv::app
