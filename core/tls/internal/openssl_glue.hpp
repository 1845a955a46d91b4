// What the TLS configuration and the TLS stream share on the OpenSSL side.
// Included only by core/tls sources and their tests.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "core/tls/tls_config.hpp"

namespace cv {

struct TlsConfig::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { SSL_CTX_free(ctx); }

  SslMode mode = SslMode::verify_full;
  TlsVerification verification = TlsVerification::chain_and_host;
  TlsFiles files;
  bool client_identity = false;
  // Set up once before the Impl is shared; SSL_new only reads it.
  SSL_CTX* ctx = nullptr;
};

namespace tls_internal {

// The reason text of the oldest error on this thread's OpenSSL error queue,
// or `fallback` when the queue is empty; the queue is cleared.
std::string take_openssl_reason(std::string_view fallback);

// Forgets the operating system's roots so the next configuration reads them
// again; only tests call it, after changing SSL_CERT_FILE or SSL_CERT_DIR.
void TEST_reset_system_roots();

}  // namespace tls_internal
}  // namespace cv
