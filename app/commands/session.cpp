// Opening, replacing and closing the live session of a saved connection.
#include "app/commands/session.hpp"

#include "app/commands/ai.hpp"
#include "app/commands/backup.hpp"
#include "app/connector/connector.hpp"
#include "app/logging.hpp"
#include "app/state/app_state.hpp"
#include "app/state/command_checks.hpp"
#include "core/catalogue.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/document_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/key_browser.hpp"
#include "core/engine/user_admin.hpp"
#include "core/schema/table_action_notes.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

const Logger& session_log() {
  static const Logger logger("corvalith_lib::commands::session");
  return logger;
}

AppError belongs_to_another_connection() {
  return AppError::invalid_input("This session belongs to another connection.");
}

// What the interface needs to know of a new session; only the session's
// synchronous accessors are used, nothing is sent to the server.
SessionInfo collect_session_info(const std::string& session_id, SavedConnection connection,
                                 const EstablishedConnection& established,
                                 const EngineFactory& factory) {
  EngineSession& session = *established.session;
  SessionInfo info;
  info.session_id = session_id;
  info.server = session.server_info();
  info.capabilities = factory.capabilities();
  info.flavor = session.dialect().flavor();
  if (UserAdmin* users = session.user_admin()) info.users = users->account_model();
  if (KeyBrowser* keys = session.key_browser()) {
    const auto [databases, memory_usage] = keys->keyspace();
    info.keys = KeyBrowserProfile{databases, memory_usage};
  }
  if (DocumentStore* documents = session.documents()) info.documents = documents->profile();
  info.tunneled = established.tunnel != nullptr;
  info.insecure = tls_warnings(connection.config);
  info.table_actions = table_action_notes(info.flavor, connection.config.engine);
  info.connection = std::move(connection);
  return info;
}

// open_session; with `verify_owner`, a session found under the id after the
// new one was registered that belongs to another connection is put back and
// the new one closed (for a reconnect whose lookup could not tell the owner).
Result<SessionInfo> open_session_checked(const std::string& session_id, AppState& state,
                                         const std::string& connection_id, bool verify_owner,
                                         std::optional<std::string> database) {
  auto connection = state.load_connection(connection_id);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto secrets = load_secrets_to_connect(state, *connection);
  if (!secrets) return std::unexpected(std::move(secrets.error()));

  if (database && database->empty()) database.reset();
  // For the local engines the database is the file: another one is another
  // connection, not another database of this one.
  const EngineKind engine = connection->config.engine;
  if (database && *database != connection->config.database &&
      (engine == EngineKind::sqlite || engine == EngineKind::duckdb)) {
    return std::unexpected(AppError::invalid_input(
        "A database file connection opens only its own file; save another connection for another file."));
  }
  // Another database of the same connection is a copy of its settings for
  // this session only; the saved connection stays as it is.
  ConnConfig config = connection->config;
  if (database) config.database = *database;
  auto established = establish_connection(state, config, *secrets);
  if (!established) {
    if (!secrets->password) return std::unexpected(explain_missing_password(established.error(), connection->config));
    return std::unexpected(std::move(established.error()));
  }
  auto factory = find_engine_factory(state.engines(), connection->config.engine);
  if (!factory) {
    (void)established->session->close();
    return std::unexpected(std::move(factory.error()));
  }
  // A job of an earlier run, killed with it, may have left its tool's
  // session running on this server: ended now, before it changes more.
  end_server_work_left(state, connection_id, connection->config.engine, *established->session);

  const std::uint32_t idle_minutes = connection->config.options.idle_timeout_mins;
  SessionInfo info = collect_session_info(session_id, std::move(*connection), *established,
                                          **factory);
  // The assistant's keys, the sync passphrase and every other saved
  // connection's secrets are masked in the session's texts too.
  remember_stored_secrets(state);
  remember_saved_connection_secrets(state, !saved_secrets_of(*secrets).empty());
  std::shared_ptr<LiveSession> live =
      new_live_session(connection_id, established->session, established->tunnel, idle_minutes,
                       *state.clock(), std::move(database), saved_secrets_of(*secrets),
                       state.known_secrets(), state.copied_tables());

  // The sessions lock is held for the insert alone; the replaced session is
  // closed after it.
  std::shared_ptr<LiveSession> replaced = state.insert_session(session_id, live);
  if (replaced && verify_owner && replaced->connection_id() != connection_id) {
    std::shared_ptr<LiveSession> ours = state.insert_session(session_id, std::move(replaced));
    if (ours) (void)ours->session()->close();
    return std::unexpected(belongs_to_another_connection());
  }
  // A close that fails changes nothing for the user: the session is replaced.
  if (replaced) (void)replaced->session()->close();
  replaced.reset();

  auto touched = state.with_store(
      [id = connection_id](store::LocalStore& local) { return local.touch_connection(id); });
  if (!touched) {
    session_log().warn("could not record the last use: connection_id={} error={}",
                       connection_id, touched.error().message);
  }
  return info;
}

}  // namespace

std::optional<std::string> tls_warnings(const ConnConfig& config) {
  if (config.engine == EngineKind::sqlite || config.engine == EngineKind::duckdb) {
    return std::nullopt;
  }
  // Without an endpoint host DynamoDB reaches AWS, whose certificate is always checked.
  if (config.engine == EngineKind::dynamodb && config.host.empty()) return std::nullopt;
  const bool tunneled = config.ssh.has_value();
  if (!tunneled &&
      (config.host == "::1" || config.host == "localhost" || config.host == "127.0.0.1")) {
    return std::nullopt;
  }
  switch (config.ssl_mode) {
    case SslMode::disable:
      // BigQuery's disable still checks the certificate of its endpoint.
      if (tunneled || config.engine == EngineKind::bigquery) return std::nullopt;
      return "TLS is off: passwords and data cross the network unencrypted.";
    case SslMode::prefer:
      // Over HTTPS prefer never falls back to plain text, it only skips the
      // checks; Oracle's prefer is plain TCP.
      if (reached_over_https(config.engine)) {
        return "The server certificate is not verified, so the server's identity is not checked.";
      }
      if (config.engine == EngineKind::oracle) {
        if (tunneled) return std::nullopt;
        return "TLS is off: passwords and data cross the network unencrypted.";
      }
      return "TLS is optional: the connection may fall back to plain text.";
    case SslMode::require:
      return "The server certificate is not verified, so the server's identity is not checked.";
    case SslMode::verify_ca:
    case SslMode::verify_full:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<SessionInfo> open_session(const std::string& session_id, AppState& state,
                                 const std::string& connection_id,
                                 const std::optional<std::string>& database) {
  return open_session_checked(session_id, state, connection_id, false, database);
}

Result<SessionInfo> connect(AppState& state, const std::string& connection_id,
                            const std::optional<std::string>& database) {
  return open_session(new_session_id(), state, connection_id, database);
}

Result<SessionInfo> reconnect(AppState& state, const std::string& session_id,
                              const std::string& connection_id,
                              const std::optional<std::string>& database) {
  bool owner_unknown = false;
  std::optional<std::string> reopen = database;
  {
    auto lease = state.get_session(session_id);
    if (lease) {
      if ((*lease)->connection_id() != connection_id) {
        return std::unexpected(belongs_to_another_connection());
      }
      // A session opened on another database comes back on that one.
      if (!reopen) reopen = (*lease)->opened_database();
    } else if (lease.error().kind != ErrorKind::not_found) {
      // Registered, but its tunnel has died, so the lookup does not say
      // whose session it is: the owner is checked when it is replaced.
      owner_unknown = true;
    }
  }
  return open_session_checked(session_id, state, connection_id, owner_unknown, std::move(reopen));
}

Result<void> disconnect(AppState& state, const std::string& session_id) {
  // Out of the map first, so no new command finds it; commands still
  // holding it finish on it.
  std::shared_ptr<LiveSession> removed = state.remove_session(session_id);
  // A failed close changes nothing for the user: the session is gone.
  if (removed) (void)removed->session()->close();
  return {};
}

}  // namespace cv::app
