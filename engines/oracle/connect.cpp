/*
 * Turns a connection request into an open Oracle session and gathers the facts shown about its
 * server. Opening goes through the process-wide client library, then the connect string, the login
 * and the session settings, and stops at the first failure. The probe builds on that: it opens a
 * connection, reads details, version and session ids from it, and hands the live connection over
 * with them. Once a login has succeeded, a later failure closes the connection before the error is
 * returned.
 */
#include "engines/oracle/connect.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "engines/oracle/catalog_query.hpp"
#include "engines/oracle/errors.hpp"

namespace cv::oracle {

namespace {

constexpr std::string_view kLibraryAction =
    "Install Oracle Instant Client (Basic or Basic Light) and restart Corvalith, or set CORVALITH_ORACLE_CLIENT to "
    "the folder that contains it.";

// Modes other than these three connect over plain tcp; nothing here tries TLS first and falls
// back.
bool uses_tls(SslMode mode) {
  return mode == SslMode::require || mode == SslMode::verify_ca || mode == SslMode::verify_full;
}

// The view borrows from `request`, which must outlive it. No password gives nullopt, which differs
// from an empty one.
std::optional<std::string_view> secret_of(const ConnectRequest& request) {
  if (!request.password) return std::nullopt;
  return std::string_view(*request.password);
}

}  // namespace

Result<std::string> oracle_connect_string(const ConnectRequest& request) {
  const ConnConfig& config = request.config;
  const std::string_view service = sql_text::trim_spaces(config.database);
  if (service.empty()) {
    return std::unexpected(AppError::invalid_input("Enter the service name (for example FREEPDB1 or ORCLPDB1)."));
  }
  const DialTarget target = dial_host_port(request);
  // An IPv6 address is put in brackets, ::1 becoming [::1], so that its colons can't be confused
  // with the one before the port.
  const std::string host = target.host.find(':') != std::string::npos ? fmt::format("[{}]", target.host) : target.host;
  const bool tls = uses_tls(config.ssl_mode);
  std::vector<std::string> params;
  params.push_back(fmt::format("connect_timeout={}", config.connect_timeout_secs));
  params.push_back("retry_count=0");
  if (config.options.keepalive_secs != 0) {
    // The setting is in seconds but expire_time is in minutes: 150 gives 2, and 30 would give 0,
    // which turns the probes off, so it is raised to 1. A setting of 0 leaves the parameter out.
    params.push_back(fmt::format("expire_time={}", std::max<std::uint32_t>(config.options.keepalive_secs / 60, 1)));
  }
  if (tls) {
    // Only verify_full compares the certificate's name with the server; require and verify_ca send
    // false.
    params.push_back(fmt::format("ssl_server_dn_match={}", config.ssl_mode == SslMode::verify_full ? "true" : "false"));
    // Through a tunnel the expected name is spelled out from the configured host, because the
    // address dialed need not be the server's own.
    if (request.tunnel_addr) params.push_back(fmt::format("ssl_server_cert_dn=\"CN={}\"", config.host));
    if (config.tls_files.ca_file) {
      const std::filesystem::path ca(*config.tls_files.ca_file);
      // The root folder alone has no parent; a bare file name has an empty one.
      const std::filesystem::path parent = ca.parent_path();
      // The parameter names a folder, not a file: /etc/certs/ca.pem gives /etc/certs.
      if (parent != ca) params.push_back(fmt::format("wallet_location={}", parent.string()));
    }
  }
  std::string joined;
  for (const std::string& p : params) {
    if (!joined.empty()) joined.push_back('&');
    joined += p;
  }
  return fmt::format("{}://{}:{}/{}?{}", tls ? "tcps" : "tcp", host, target.port, service, joined);
}

Result<std::shared_ptr<Connection>> open_oracle_connection(const ConnectRequest& request) {
  // Checked before the connect string, so a missing client is reported even when the service name
  // is empty too.
  const ClientLoad& load = oracle_client();
  if (load.library == nullptr) {
    return std::unexpected(
        AppError::unsupported(fmt::format("The Oracle client library could not be loaded: {}", load.failure))
            .with_action(kLibraryAction));
  }
  Result<std::string> connect_string = oracle_connect_string(request);
  if (!connect_string) return std::unexpected(std::move(connect_string.error()));
  const std::string password = request.password.value_or("");
  ClientResult<std::shared_ptr<Connection>> connection =
      Connection::open(*load.library, request.config.username, password, *connect_string);
  if (!connection) return std::unexpected(map_oracle_error(connection.error(), secret_of(request)));
  // Run before the connection is handed out, so no caller of this function receives a session
  // without these settings.
  Result<void> settings = oracle_run(**connection, kSessionSettingsSql, secret_of(request));
  if (!settings) {
    (*connection)->close();
    return std::unexpected(std::move(settings.error()));
  }
  return *connection;
}

Result<SessionIds> read_oracle_session_ids(Connection& connection) {
  Result<std::optional<CatalogRow>> row = oracle_catalog_row(connection, kSessionIdSql);
  if (!row) return std::unexpected(std::move(row.error()));
  // Two layers are tested: the outer Result fails when the query does, the inner optional is empty
  // when it returned no row.
  if (!*row) return std::unexpected(AppError::internal("the server returned no session id"));
  // A column without a value becomes 0 rather than an error.
  return SessionIds{row_int(**row, 0).value_or(0), row_int(**row, 1).value_or(0)};
}

std::string oracle_version_text(const ServerVersion& version) {
  std::string_view product = version.banner;
  // Keeps the product name: "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0" is cut
  // before " Release", then loses its leading "Oracle ", leaving "Database 19c Enterprise Edition"
  // for the parentheses.
  if (const std::size_t at = product.find(" Release"); at != std::string_view::npos) product = product.substr(0, at);
  while (product.starts_with("Oracle ")) product.remove_prefix(7);
  return fmt::format("Oracle {}.{}.{}.{}.{} ({})", version.numbers[0], version.numbers[1], version.numbers[2],
                     version.numbers[3], version.numbers[4], product);
}

Result<ProbedServer> probe_oracle_server(const ConnectRequest& request, std::chrono::steady_clock::time_point start) {
  Result<std::shared_ptr<Connection>> opened = open_oracle_connection(request);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<Connection> connection = std::move(*opened);
  // Usable only while `connection` still holds the pointer, so the move into `out` has to stay
  // after the last call that can fail.
  auto failed = [&](AppError error) -> Result<ProbedServer> {
    connection->close();
    return std::unexpected(std::move(error));
  };
  Result<std::optional<CatalogRow>> details = oracle_catalog_row(*connection, kDetailsSql);
  if (!details) return failed(std::move(details.error()));
  if (!*details) return failed(AppError::internal("the server returned no session details"));
  ClientResult<ServerVersion> version = connection->server_version();
  if (!version) return failed(map_oracle_error(version.error(), std::nullopt));
  ProbedServer out;
  ServerInfo& info = out.info;
  info.engine = request.config.engine;
  info.version = oracle_version_text(*version);
  // Counts from the caller's `start` and so includes the library load on first use, the login, the
  // settings, the details query and the version call, but not the session id query below.
  info.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  info.user = row_text_or_empty(**details, 1);
  info.database = row_text_or_empty(**details, 0);
  if (uses_tls(request.config.ssl_mode)) {
    TlsInfo tls;
    tls.mode = request.config.ssl_mode;
    // Follows from the mode: false for require, true for verify_ca and verify_full.
    tls.verified = request.config.ssl_mode != SslMode::require;
    info.tls = tls;
  }
  // Either side can make it read-only: the user's setting, or a server whose fourth details column
  // contains STANDBY, as "PHYSICAL STANDBY" does.
  info.read_only = request.config.read_only ||
                   row_text_or_empty(**details, 3).find("STANDBY") != std::string::npos;
  Result<SessionIds> ids = read_oracle_session_ids(*connection);
  if (!ids) return failed(std::move(ids.error()));
  out.ids = *ids;
  out.connection = std::move(connection);
  return out;
}

}  // namespace cv::oracle
