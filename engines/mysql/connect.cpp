// Connection options of MySQL sessions.
#include "engines/mysql/connect.hpp"

#include "core/tls/tls_config.hpp"

namespace cv::mysql {

std::optional<TlsOptions> mysql_tls_options(const ConnectRequest& request, SslMode mode) {
  if (mode == SslMode::disable) return std::nullopt;
  const ConnConfig& config = request.config;
  TlsOptions tls;
  // Only prefer leaves this false, so a server without TLS can still be used in that mode; require
  // and both verify modes set it.
  tls.required = mode != SslMode::prefer;
  const TlsVerification verification = tls_verification(mode);
  if (verification != TlsVerification::none) {
    // With a root configured the client checks the chain before it sends
    // any credential.
    if (config.tls_files.ca_file) {
      tls.ca_file = config.tls_files.ca_file;
    } else {
      // The system file and directories may both be set, or neither. The directories become one
      // string joined by colons, the list form OpenSSL reads: "/a" and "/b" give "/a:/b".
      const SystemTrustPaths system = system_trust_paths();
      if (!system.file.empty()) tls.ca_file = system.file;
      std::string dirs;
      for (const std::string& dir : system.dirs) {
        if (!dirs.empty()) dirs += ':';
        dirs += dir;
      }
      if (!dirs.empty()) tls.ca_path = dirs;
    }
  }
  if (verification == TlsVerification::chain_and_host) {
    // Through a tunnel the dialled address is the tunnel's, which the server's certificate does
    // not name, so the configured host is handed over to be compared instead. Exactly one of the
    // two fields is set here.
    if (request.tunnel_addr) {
      tls.verify_host_name = config.host;
    } else {
      tls.verify_dialled_host = true;
    }
  }
  if (config.tls_files.client_cert_file) {
    tls.cert_file = config.tls_files.client_cert_file;
    // A PEM file can hold both certificate and key, so the certificate file stands in when no key
    // file is named. A key file without a certificate is ignored.
    tls.key_file = config.tls_files.client_key_file ? config.tls_files.client_key_file
                                                    : config.tls_files.client_cert_file;
  }
  return tls;
}

ClientOptions mysql_client_options(const ConnectRequest& request, SslMode mode,
                                   std::vector<std::string> setup, bool found_rows) {
  const ConnConfig& config = request.config;
  const DialTarget dial = dial_host_port(request);
  ClientOptions options;
  options.host = dial.host;
  options.port = dial.port;
  options.user = config.username;
  options.password = request.password;
  // An empty name leaves the option unset rather than set to an empty string.
  if (!config.database.empty()) options.database = config.database;
  options.keepalive_secs = config.options.keepalive_secs;
  options.tls = mysql_tls_options(request, mode);
  options.setup = std::move(setup);
  options.found_rows = found_rows;
  options.connect_timeout_secs = config.connect_timeout_secs;
  return options;
}

std::vector<std::string> session_setup_statements(bool read_only) {
  if (!read_only) return {};
  return {std::string(kReadOnlyStatement)};
}

}  // namespace cv::mysql
