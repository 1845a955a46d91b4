// The TLS client configuration of a connection: the process-wide
// cryptography provider, the server-certificate check that each SSL mode asks
// for, the trusted roots and the client identity.
//
// A TlsConfig is immutable once built and cheap to copy (copies share one
// context), so a session builds it once and every connection of its pool uses
// it from any thread. Building reads the TLS files afresh; only the provider
// and the operating system's roots are kept for the life of the process.
//
// Engines whose client library drives TLS itself (libpq, MariaDB Connector/C)
// take the paths from TlsFiles after check_tls_files, and the level of checking
// from tls_verification().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"

namespace cv {

// How the server certificate is checked.
enum class TlsVerification : std::uint8_t {
  // Any certificate and host name; the handshake's signatures are still
  // verified.
  none,
  // The chain must lead to a trusted root; the host name is not compared.
  chain,
  // The chain must lead to a trusted root and the certificate must be valid
  // for the host name.
  chain_and_host,
};

// disable, prefer, require: none; verify-ca: chain; verify-full:
// chain_and_host. Whether a mode uses TLS at all is the engine's decision.
TlsVerification tls_verification(SslMode mode);

// Installs the process-wide cryptography provider once (later calls do
// nothing). Providers that the OpenSSL configuration or another component
// made available first are kept; the default provider is loaded only when no
// usable one is there. Never fails: a provider that cannot be had surfaces as
// "TLS setup failed: {}" from build_tls_client_config.
void ensure_crypto_provider();

// Where the operating system's trusted roots are read from: the bundle file
// and the hashed certificate folders, honouring SSL_CERT_FILE and
// SSL_CERT_DIR. For client libraries that need a CA path when no CA file is
// set.
struct SystemTrustPaths {
  std::string file;
  std::vector<std::string> dirs;
};
SystemTrustPaths system_trust_paths();

class TlsStream;

class TlsConfig {
 public:
  TlsConfig(const TlsConfig&) = default;
  TlsConfig(TlsConfig&&) noexcept = default;
  TlsConfig& operator=(const TlsConfig&) = default;
  TlsConfig& operator=(TlsConfig&&) noexcept = default;

  SslMode ssl_mode() const;
  TlsVerification verification() const;
  // The files the configuration was built from.
  const TlsFiles& files() const;
  // Whether a client certificate is presented when the server asks.
  bool has_client_identity() const;

  struct Impl;

 private:
  explicit TlsConfig(std::shared_ptr<const Impl> impl);

  friend Result<TlsConfig> build_tls_client_config(SslMode mode, const TlsFiles& files);
  friend class TlsStream;

  std::shared_ptr<const Impl> impl_;
};

// Builds the configuration for `mode` (TLS 1.2 and 1.3). For verify-ca and
// verify-full the trusted roots are every certificate of the CA file when one
// is set, else the operating system's roots (read once per process). With a
// client certificate, its chain is every CERTIFICATE of the certificate file
// and the key is the first private key of the key file (or of the certificate
// file when none is set). Errors, all of kind tls:
// - "Cannot read {path}: {reason}" with the action kTlsFilesAction: the CA
//   file or a client identity file cannot be opened or read, holds a broken
//   item, or holds no certificate ("no certificates found") or key;
// - "The {label} {path} is larger than 4 MB; choose a PEM file.";
// - "TLS setup failed: {reason}": no trusted roots on the system, or the TLS
//   library refuses the set-up or the client identity (a key that does not
//   belong to the certificate).
[[nodiscard]] Result<TlsConfig> build_tls_client_config(SslMode mode, const TlsFiles& files);

}  // namespace cv
