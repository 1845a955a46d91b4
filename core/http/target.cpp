/*
 * Builds the base request and base URL for a connection from its config. Certificate files are
 * loaded only when TLS is on, and any failure there ends the call before an address is formed. The
 * URL goes into base_url alone; base.url is not set here.
 */
#include "core/http/target.hpp"

#include <fmt/format.h>

#include "core/tls/tls_files.hpp"

namespace cv::http {

Result<Target> connection_target(const ConnectRequest& request) {
  const ConnConfig& config = request.config;
  Target target;
  Request& base = target.base;
  base.connect_timeout = std::chrono::seconds(config.connect_timeout_secs);
  base.keepalive_secs = config.options.keepalive_secs;
  base.headers.push_back({"User-Agent", "Corvalith"});
  const bool tls = config.ssl_mode != SslMode::disable;
  if (tls) {
    base.verify_peer = config.ssl_mode == SslMode::verify_ca || config.ssl_mode == SslMode::verify_full;
    base.verify_host = config.ssl_mode == SslMode::verify_full;
    if (config.tls_files.ca_file && !config.tls_files.ca_file->empty()) {
      Result<std::string> pem = read_tls_file(*config.tls_files.ca_file, kCaFileLabel);
      if (!pem) return std::unexpected(std::move(pem.error()));
      base.extra_roots_pem = std::move(*pem);
    }
    Result<std::optional<std::string>> identity = load_client_identity_pem(config.tls_files);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (*identity) {
      const PemScan scan = scan_pem_sections(**identity);
      // A PEM text may hold a key without a certificate, so loading it successfully is not enough
      // to present it as an identity.
      if (!scan.has("CERTIFICATE")) {
        return std::unexpected(AppError::with_kind_hint(
            ErrorKind::tls, "Invalid client certificate: no certificate in the PEM text"));
      }
      base.client_identity_pem = std::move(**identity);
    }
    // Copies verify_peer, so it must follow the assignment above. For require it reports false:
    // encrypted, but with the peer not checked.
    target.tls = TlsInfo{std::nullopt, base.verify_peer, config.ssl_mode};
  }
  // A colon in the host marks an IPv6 literal, which needs brackets to keep it apart from the
  // port: "::1" with port 7474 gives "[::1]:7474".
  const std::string host =
      config.host.find(':') != std::string::npos ? "[" + config.host + "]" : config.host;
  const std::uint16_t port = request.tunnel_addr ? request.tunnel_addr->port : config.port;
  if (request.tunnel_addr) {
    const std::string address = request.tunnel_addr->family == SocketAddress::Family::ipv6
                                    ? fmt::format("[{}]", request.tunnel_addr->ip_text())
                                    : request.tunnel_addr->ip_text();
    base.connect_to = fmt::format("{}:{}:{}:{}", host, port, address, port);
  }
  target.base_url = fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);
  return target;
}

}  // namespace cv::http
