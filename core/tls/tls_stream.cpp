// The client TLS stream over a non-blocking socket: OpenSSL runs over a small
// socket BIO of ours that sends with MSG_NOSIGNAL (a server that goes away
// must not raise SIGPIPE in the whole program) and keeps the socket's errno.
#include "core/tls/tls_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/tls/internal/bounded_read.hpp"
#include "core/tls/internal/openssl_glue.hpp"

namespace cv {
namespace {

using tls_internal::os_reason;
using tls_internal::take_openssl_reason;

// --- The socket BIO --------------------------------------------------------

struct SocketState {
  int fd = -1;
  int last_errno = 0;
  bool eof = false;
};

int socket_bio_write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t sent = ::send(state->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
  } else {
    state->last_errno = errno;
  }
  return -1;
}

int socket_bio_read(BIO* bio, char* data, int length) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const ssize_t got = ::recv(state->fd, data, static_cast<std::size_t>(length), 0);
  if (got > 0) return static_cast<int>(got);
  if (got == 0) {
    state->eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  } else {
    state->last_errno = errno;
  }
  return -1;
}

long socket_bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<SocketState*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int socket_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cv socket");
    if (m) {
      BIO_meth_set_write(m, socket_bio_write);
      BIO_meth_set_read(m, socket_bio_read);
      BIO_meth_set_ctrl(m, socket_bio_ctrl);
      BIO_meth_set_create(m, socket_bio_create);
    }
    return m;
  }();
  return method;
}

// --- Waiting ---------------------------------------------------------------

enum class Wait : std::uint8_t { ready, timed_out };

Wait wait_for(int fd, short events, TlsStream::Deadline deadline) {
  for (;;) {
    const auto left = deadline - TlsStream::Clock::now();
    if (left <= TlsStream::Clock::duration::zero()) return Wait::timed_out;
    // Rounded up, so a wait never ends just before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
    if (ready > 0) return Wait::ready;  // errors and hang-ups show in the next I/O call
    if (ready < 0 && errno != EINTR) return Wait::ready;
  }
}

// --- Errors ----------------------------------------------------------------

AppError closed_error() { return AppError::with_kind_hint(ErrorKind::network, "The connection is closed."); }

bool unexpected_eof_reason(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The reason of a failed handshake: the certificate check's own words when
// that is what refused the server.
std::string handshake_reason(SSL* ssl, int ssl_error, const SocketState& socket) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  }
  if (ssl_error == SSL_ERROR_SYSCALL && socket.last_errno != 0) {
    ERR_clear_error();
    return os_reason(socket.last_errno);
  }
  const unsigned long code = ERR_peek_error();
  if (socket.eof || code == 0 || unexpected_eof_reason(code)) {
    ERR_clear_error();
    return "the server closed the connection";
  }
  return take_openssl_reason("unknown failure");
}

bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_ip_address(const std::string& text) {
  unsigned char buffer[16];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last_label;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!is_dns_label_char(c)) return false;
    }
    last_label = label;
    start = end + 1;
  }
  return last_label.find_first_not_of("0123456789") != std::string_view::npos;
}

}  // namespace

bool is_plain_server_reason(std::string_view reason) {
  for (const std::string_view plain : {"wrong version number", "packet length too long", "record layer failure"}) {
    if (reason.find(plain) != std::string_view::npos) return true;
  }
  return false;
}

bool is_plain_server_failure(const AppError& error) {
  static constexpr std::string_view kPrefix = "TLS handshake failed: ";
  if (error.kind != ErrorKind::tls || !error.message.starts_with(kPrefix)) return false;
  const std::string_view reason = std::string_view(error.message).substr(kPrefix.size());
  return is_plain_server_reason(reason) || reason == "the server closed the connection" ||
         reason == os_reason(ECONNRESET);
}

AppError plain_server_error(std::string_view host, std::uint16_t port) {
  return AppError::with_kind_hint(
      ErrorKind::tls, fmt::format("The server on {}:{} does not use TLS; choose SSL mode Disable.", host, port));
}

bool is_valid_tls_server_name(std::string_view name) {
  return is_dns_name(name) || is_ip_address(std::string(name));
}

struct TlsStream::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    SSL_free(ssl);  // frees the BIO too
    if (socket.fd >= 0) ::close(socket.fd);
  }

  // Turns the outcome of one SSL call that did not succeed into a wait (an
  // empty result) or the stream's error. Marks the stream broken on error.
  Result<void> settle(int ssl_error, Deadline deadline, std::string_view timeout_message) {
    switch (ssl_error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: {
        const short events = ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        if (wait_for(socket.fd, events, deadline) == Wait::ready) return {};
        broken = true;
        return std::unexpected(AppError::with_kind_hint(ErrorKind::timeout, timeout_message));
      }
      default:
        break;
    }
    broken = true;
    if (ssl_error == SSL_ERROR_SYSCALL && socket.last_errno != 0) {
      ERR_clear_error();
      return std::unexpected(AppError::with_kind_hint(
          ErrorKind::network, fmt::format("Network error: {}", os_reason(socket.last_errno))));
    }
    const unsigned long code = ERR_peek_error();
    if (code == 0 || unexpected_eof_reason(code)) {
      ERR_clear_error();
      return std::unexpected(
          AppError::with_kind_hint(ErrorKind::network, "The server closed the connection."));
    }
    return std::unexpected(AppError::with_kind_hint(
        ErrorKind::tls, fmt::format("TLS error: {}", take_openssl_reason("unknown failure"))));
  }

  SocketState socket;
  SSL* ssl = nullptr;
  TlsVerification verification = TlsVerification::none;
  bool broken = false;
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

// The SSL object over `fd` with the checks of `config` for `server_name`;
// the handshake is the caller's.
Result<std::unique_ptr<TlsStream::Impl>> TlsStream::prepare(const TlsConfig& config, int fd,
                                                            std::string_view server_name) {
  auto impl = std::make_unique<Impl>();
  impl->socket.fd = fd;  // from here on the Impl closes it
  impl->verification = config.verification();

  if (!is_valid_tls_server_name(server_name)) {
    return std::unexpected(AppError::with_kind_hint(
        ErrorKind::tls, fmt::format("`{}` is not a valid TLS server name.", server_name)));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(AppError::with_kind_hint(
        ErrorKind::network, fmt::format("Network error: {}", os_reason(errno))));
  }

  ERR_clear_error();
  impl->ssl = SSL_new(config.impl_->ctx);
  BIO* bio = impl->ssl ? BIO_new(socket_bio_method()) : nullptr;
  if (!bio) {
    return std::unexpected(AppError::with_kind_hint(
        ErrorKind::tls,
        fmt::format("TLS handshake failed: {}", take_openssl_reason("out of memory"))));
  }
  BIO_set_data(bio, &impl->socket);
  SSL_set_bio(impl->ssl, bio, bio);

  // Certificates carry names without the final dot of an absolute name.
  std::string name(server_name);
  if (name.ends_with('.')) name.pop_back();
  const bool ip = is_ip_address(name);
  if (!ip) SSL_set_tlsext_host_name(impl->ssl, name.c_str());
  if (impl->verification == TlsVerification::chain_and_host) {
    SSL_set_hostflags(impl->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), name.c_str())
                       : SSL_set1_host(impl->ssl, name.c_str());
    if (set != 1) {
      return std::unexpected(AppError::with_kind_hint(
          ErrorKind::tls, fmt::format("`{}` is not a valid TLS server name.", server_name)));
    }
  }

  return impl;
}

Result<TlsStream> TlsStream::connect(const TlsConfig& config, int fd,
                                     std::string_view server_name, Deadline deadline) {
  Result<std::unique_ptr<Impl>> prepared = prepare(config, fd, server_name);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::unique_ptr<Impl> impl = std::move(*prepared);
  for (;;) {
    const int done = SSL_connect(impl->ssl);
    if (done == 1) break;
    const int ssl_error = SSL_get_error(impl->ssl, done);
    if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) {
      const short events = ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (wait_for(fd, events, deadline) == Wait::ready) continue;
      return std::unexpected(
          AppError::with_kind_hint(ErrorKind::timeout, "Timed out during the TLS handshake."));
    }
    return std::unexpected(AppError::with_kind_hint(
        ErrorKind::tls, fmt::format("TLS handshake failed: {}",
                                    handshake_reason(impl->ssl, ssl_error, impl->socket))));
  }
  return TlsStream(std::move(impl));
}

Result<TlsStream> TlsStream::connect(const TlsConfig& config, int fd,
                                     const ConnectRequest& request, Deadline deadline) {
  return connect(config, fd, request.config.host, deadline);
}

Result<TlsStream> TlsStream::connect_wrapped(const TlsConfig& config, int fd, std::string_view server_name,
                                             const HandshakeExchange& exchange) {
  Result<std::unique_ptr<Impl>> prepared = prepare(config, fd, server_name);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::unique_ptr<Impl> impl = std::move(*prepared);
  SSL_set_max_proto_version(impl->ssl, TLS1_2_VERSION);
  // Memory BIOs while the records travel inside the carrier's messages; the
  // socket BIO stays referenced and takes over afterwards.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO* socket_bio = SSL_get_rbio(impl->ssl);
  BIO_up_ref(socket_bio);
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    BIO_free(socket_bio);
    return std::unexpected(AppError::with_kind_hint(ErrorKind::tls, "TLS handshake failed: out of memory"));
  }
  SSL_set_bio(impl->ssl, in, out);
  const auto fail = [&](AppError error) -> std::unexpected<AppError> {
    BIO_free(socket_bio);
    return std::unexpected(std::move(error));
  };
  const auto pending_output = [&] {
    std::string bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
    if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  };
  for (;;) {
    const int done = SSL_connect(impl->ssl);
    if (done == 1) break;
    const int ssl_error = SSL_get_error(impl->ssl, done);
    if (ssl_error != SSL_ERROR_WANT_READ) {
      return fail(AppError::with_kind_hint(
          ErrorKind::tls,
          fmt::format("TLS handshake failed: {}", handshake_reason(impl->ssl, ssl_error, impl->socket))));
    }
    Result<std::string> answer = exchange(pending_output());
    if (!answer) return fail(std::move(answer.error()));
    if (answer->empty()) {
      return fail(AppError::with_kind_hint(ErrorKind::tls,
                                           "TLS handshake failed: the server closed the connection"));
    }
    BIO_write(in, answer->data(), static_cast<int>(answer->size()));
  }
  if (BIO_ctrl_pending(out) != 0 || BIO_ctrl_pending(in) != 0) {
    return fail(AppError::with_kind_hint(ErrorKind::tls,
                                         "TLS handshake failed: records left over after the handshake"));
  }
  SSL_set_bio(impl->ssl, socket_bio, socket_bio);  // takes the reference taken above
  return TlsStream(std::move(impl));
}

Result<std::size_t> TlsStream::read_some(std::span<char> buffer, Deadline deadline) {
  if (impl_->broken || impl_->socket.fd < 0) return std::unexpected(closed_error());
  if (buffer.empty()) return 0;
  impl_->socket.last_errno = 0;
  ERR_clear_error();
  for (;;) {
    std::size_t got = 0;
    if (SSL_read_ex(impl_->ssl, buffer.data(), buffer.size(), &got) == 1) return got;
    const int ssl_error = SSL_get_error(impl_->ssl, 0);
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return 0;
    CV_TRY(impl_->settle(ssl_error, deadline, "Timed out waiting for the server."));
  }
}

Result<void> TlsStream::write_all(std::string_view bytes, Deadline deadline) {
  if (impl_->broken || impl_->socket.fd < 0) return std::unexpected(closed_error());
  impl_->socket.last_errno = 0;
  ERR_clear_error();
  while (!bytes.empty()) {
    std::size_t sent = 0;
    if (SSL_write_ex(impl_->ssl, bytes.data(), bytes.size(), &sent) == 1) {
      bytes.remove_prefix(sent);
      continue;
    }
    const int ssl_error = SSL_get_error(impl_->ssl, 0);
    CV_TRY(impl_->settle(ssl_error, deadline, "Timed out sending to the server."));
  }
  return {};
}

void TlsStream::close(Deadline deadline) {
  if (!impl_ || impl_->socket.fd < 0) return;
  if (!impl_->broken) {
    for (;;) {
      const int done = SSL_shutdown(impl_->ssl);
      if (done >= 0) break;  // close_notify sent; the server's is not awaited
      const int ssl_error = SSL_get_error(impl_->ssl, done);
      if (ssl_error != SSL_ERROR_WANT_WRITE && ssl_error != SSL_ERROR_WANT_READ) break;
      if (wait_for(impl_->socket.fd, ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                   deadline) == Wait::timed_out) {
        break;
      }
    }
  }
  ERR_clear_error();
  impl_->broken = true;
  ::close(impl_->socket.fd);
  impl_->socket.fd = -1;
}

void TlsStream::interrupt() {
  if (impl_ && impl_->socket.fd >= 0) ::shutdown(impl_->socket.fd, SHUT_RDWR);
}

std::string TlsStream::protocol_version() const { return SSL_get_version(impl_->ssl); }

std::string TlsStream::cipher() const {
  const char* name = SSL_get_cipher_name(impl_->ssl);
  return name ? name : "";
}

bool TlsStream::verified() const {
  return impl_->verification != TlsVerification::none &&
         SSL_get_verify_result(impl_->ssl) == X509_V_OK;
}

bool TlsStream::has_buffered() const { return impl_ && impl_->ssl && SSL_pending(impl_->ssl) > 0; }

bool TlsStream::input_waiting() const {
  if (!impl_ || !impl_->ssl || impl_->broken || impl_->socket.fd < 0) return false;
  if (SSL_pending(impl_->ssl) > 0) return true;
  pollfd entry{impl_->socket.fd, POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0) return false;
  ERR_clear_error();
  char probe = 0;
  std::size_t got = 0;
  if (SSL_peek_ex(impl_->ssl, &probe, 1, &got) == 1) return true;
  const int ssl_error = SSL_get_error(impl_->ssl, 0);
  ERR_clear_error();
  return ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE;
}

int TlsStream::native_fd() const { return impl_ ? impl_->socket.fd : -1; }

}  // namespace cv
