/*
 * Turns a ConnectRequest into a ready base request, and words the error for a connect that ran out
 * of time. TLS material is read first and the first failure returns at once, so a caller gets
 * either a complete template or an error. The address is worked out last, from the config and the
 * optional tunnel end.
 */
#include "core/http/connection.hpp"

#include <fmt/format.h>

#include "core/tls/tls_config.hpp"
#include "core/tls/tls_files.hpp"

namespace cv::http {

Result<ConnectionTemplate> connection_template(const ConnectRequest& request) {
  const ConnConfig& config = request.config;
  ConnectionTemplate out;
  Request& t = out.request;
  t.deadline = std::chrono::milliseconds(0);
  t.connect_timeout = std::chrono::seconds(config.connect_timeout_secs);
  t.keepalive_secs = config.options.keepalive_secs;
  t.headers.push_back({"User-Agent", "Corvalith"});
  const bool tls = config.ssl_mode != SslMode::disable;
  if (tls) {
    // The mode decides how much is checked: require encrypts without checking, verify_ca checks
    // the chain, and verify_full also checks the host name. With disable, both flags keep the
    // defaults of Request.
    t.verify_peer = config.ssl_mode == SslMode::verify_ca || config.ssl_mode == SslMode::verify_full;
    t.verify_host = config.ssl_mode == SslMode::verify_full;
    // An empty path counts as no CA file, so nothing is read and extra_roots_pem stays as it was.
    if (config.tls_files.ca_file && !config.tls_files.ca_file->empty()) {
      Result<std::string> pem = read_tls_file(*config.tls_files.ca_file, kCaFileLabel);
      if (!pem) return std::unexpected(std::move(pem.error()));
      t.extra_roots_pem = std::move(*pem);
    }
    Result<std::optional<std::string>> identity = load_client_identity_pem(config.tls_files);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (*identity) {
      if (!scan_pem_sections(**identity).has("CERTIFICATE")) {
        return std::unexpected(AppError::with_kind_hint(
            ErrorKind::tls, "Invalid client certificate: no certificate in the PEM text"));
      }
      // libcurl only says that it could not set the key, so whether the key
      // belongs to the certificate is checked here.
      if (Result<TlsConfig> checked = build_tls_client_config(config.ssl_mode, config.tls_files); !checked) {
        return std::unexpected(
            AppError::with_kind_hint(ErrorKind::tls, "Invalid client certificate: " + checked.error().message));
      }
      // The move empties the loaded text, so it has to come after the section scan above.
      t.client_identity_pem = std::move(**identity);
    }
    out.tls = TlsInfo{std::nullopt, t.verify_peer, config.ssl_mode};
  }
  // The URL keeps the configured name, so TLS checks the certificate
  // against it; a tunnel only changes where the connection goes.
  const std::string host = config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
  const std::uint16_t port = request.tunnel_addr ? request.tunnel_addr->port : config.port;
  if (request.tunnel_addr) {
    const std::string address = request.tunnel_addr->family == SocketAddress::Family::ipv6
                                    ? fmt::format("[{}]", request.tunnel_addr->ip_text())
                                    : request.tunnel_addr->ip_text();
    t.connect_to = fmt::format("{}:{}:{}:{}", host, port, address, port);
  }
  out.base_url = fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);
  t.url = out.base_url;
  return out;
}

AppError connect_timed_out(const ConnConfig& config, std::string_view where) {
  const std::string place =
      where.empty() ? fmt::format("{}:{}", config.host, config.port) : std::string(where);
  return AppError::with_kind_hint(ErrorKind::timeout,
                                  fmt::format("Timed out connecting to {}.", place));
}

}  // namespace cv::http
