/*
 * Opens one server connection and moves whole protocol messages over it. open() dials, switches to
 * TLS when asked, sends the start-up pairs and answers authentication requests until
 * ReadyForQuery, then makes some connections read-only. After that, reads pass from fill() through
 * read_any() to read_message() or expect_idle(), and requests leave through write_and_flush().
 * They share lost_: once a stream call fails or a reply breaks the protocol, later calls to these
 * return the lost error without touching the stream. wait_deadline() bounds each wait, by
 * deadline_ while it is set and by wait_limit_ afterwards.
 */
#include "engines/vertica/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/net/tcp_connect.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "engines/vertica/values.hpp"

namespace cv::vertica {

namespace {

using Clock = std::chrono::steady_clock;

// The least a read asks for, so that many small messages can arrive in one call.
constexpr std::size_t kReadChunk = 64 * 1024;
// Requests of this size or more skip the buffer and are written directly.
constexpr std::size_t kWriteBuffer = 16 * 1024;
// A body is read as it arrives, never allocated far ahead of its bytes.
constexpr std::size_t kReserveAhead = 1u << 20;
// Reads and writes after the start-up have no limit of their own.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);
// Past the connect time-out, how long a read or write outside a statement's
// guard may wait before it is given up.
constexpr auto kSideWaitGrace = std::chrono::seconds(3);
// How long a report the server sent on its own between statements may take
// to arrive whole once it has begun.
constexpr auto kIdleMessageBound = std::chrono::seconds(2);

AppError timed_out_connecting(const ConnectRequest& request) {
  return AppError::with_kind_hint(ErrorKind::timeout, fmt::format("Timed out connecting to {}:{}.",
                                                                   request.config.host, request.config.port));
}

// A stream error as the kinds the connection tells apart.
IoFailure io_failure_of(const AppError& error) {
  IoFailure failure;
  failure.text = error.message;
  // The error's kind decides first. An end of stream is recognised only by the word "closed" in
  // its text, so rewording that message would change what io_failed() reports.
  if (error.kind == ErrorKind::timeout) failure.kind = IoFailure::Kind::timed_out;
  else if (error.kind == ErrorKind::tls) failure.kind = IoFailure::Kind::tls;
  else if (error.message.find("closed") != std::string::npos) failure.kind = IoFailure::Kind::unexpected_eof;
  return failure;
}

// A failure that loses the connection keeps its words and takes the code
// that makes the window offer Reconnect.
AppError lost_with(AppError error) { return std::move(error).with_code(kConnectionLostCode); }

}  // namespace

AppError lost_connection_error() {
  return AppError::network("The connection to the server was lost.")
      .with_code(kConnectionLostCode)
      .with_action("Reconnect to run statements again.");
}

AppError unexpected_reply_error(std::string_view text) {
  return AppError::network(fmt::format("Unexpected reply from the server: {}", text))
      .with_action("Check that host and port belong to a Vertica server, then reconnect.");
}

std::vector<std::pair<std::string, std::string>> startup_parameters(const ConnectParams& params,
                                                                    ConnectionRole role, bool autocommit) {
  // Indexed by the numeric value of the role, so the order must follow ConnectionRole: catalog is
  // 1 and gives "Corvalith (catalog)". A new role needs its label here, or the index runs past the
  // array.
  static constexpr std::string_view kLabels[] = {"Corvalith", "Corvalith (catalog)", "Corvalith (export)",
                                                 "Corvalith (edit)"};
  const ConnConfig& config = params.request.config;
  // auth_category depends on whether a password is present, not on its content: an empty password
  // still sends "User", no password sends an empty value.
  return {
      {"user", config.username},
      {"database", config.database},
      {"client_label", std::string(kLabels[static_cast<int>(role)])},
      {"client_type", "Corvalith"},
      {"client_version", std::string(kClientVersion)},
      {"client_os", "linux"},
      {"client_pid", fmt::format("{}", ::getpid())},
      {"autocommit", autocommit ? "on" : "off"},
      {"binary_data_protocol", "0"},
      {"protocol_features", "{\"request_complex_types\":true}"},
      {"protocol_compat", "VER"},
      {"auth_category", params.request.password ? "User" : ""},
  };
}

Clock::time_point connect_deadline(const ConnectParams& params) {
  // A time-out of 0 counts as 1 second; otherwise the deadline would have passed before the dial
  // began.
  return Clock::now() + std::chrono::seconds(std::max<std::uint32_t>(params.request.config.connect_timeout_secs, 1));
}

Result<Transport> connect_transport(const ConnectParams& params, Clock::time_point deadline) {
  const ConnConfig& config = params.request.config;
  // The address dialled can differ from the configured one, as with a tunnel; the time-out error
  // still names the configured host and port.
  const DialTarget dial = dial_host_port(params.request);
  auto tcp = net::tcp_connect(dial.host, dial.port, deadline);
  if (std::holds_alternative<net::TcpTimedOut>(tcp)) return std::unexpected(timed_out_connecting(params.request));
  if (auto* failed = std::get_if<net::TcpFailed>(&tcp)) {
    // An error number of 0 means that no address was ever tried, so there is no system error text
    // to show.
    const std::string reason = failed->error_number == 0 ? std::string("could not resolve to any address")
                                                          : std::strerror(failed->error_number);
    return std::unexpected(connection_error({IoFailure::Kind::other, reason}));
  }
  net::UniqueFd fd = std::move(std::get<net::UniqueFd>(tcp));
  net::set_tcp_keepalive(fd.get(), config.options.keepalive_secs);
  if (!params.tls) return Transport{net::AnyStream{net::TcpStream(std::move(fd))}, std::nullopt};

  net::TcpStream plain(std::move(fd));
  // The request for TLS goes out in plain text before the start-up message, so neither user name
  // nor database has been sent yet when the server answers.
  if (auto sent = plain.write_all(kSslRequest, deadline); !sent) {
    return std::unexpected(connection_error(io_failure_of(sent.error())));
  }
  char answer = 0;
  // Exactly one byte is read, so whatever follows it stays in the socket for the TLS handshake.
  auto got = plain.read_some(std::span<char>(&answer, 1), deadline);
  if (!got) return std::unexpected(connection_error(io_failure_of(got.error())));
  if (*got == 0) return std::unexpected(connection_error({IoFailure::Kind::unexpected_eof, "early eof"}));
  // Only 'S' leads on to the handshake. On any other answer, prefer goes on in plain text over the
  // same socket and the stricter modes fail. A handshake that fails after 'S' is an error for
  // prefer as well.
  if (answer != 'S') {
    if (config.ssl_mode == SslMode::prefer) return Transport{net::AnyStream{std::move(plain)}, std::nullopt};
    return std::unexpected(AppError::tls("The server does not accept TLS connections.")
                               .with_action("Enable TLS on the server, or choose SSL mode `disable` only if this "
                                            "network is trusted."));
  }
  // The handshake takes the socket over; the plain stream lets it go.
  const int raw = ::dup(plain.native_fd());
  // raw is a second descriptor of the same socket, so closing the first one leaves the connection
  // open for TLS.
  plain.close();
  if (raw < 0) return std::unexpected(connection_error({IoFailure::Kind::other, std::strerror(errno)}));
  Result<TlsStream> tls = TlsStream::connect(*params.tls, raw, params.request, deadline);
  if (!tls) return std::unexpected(std::move(tls.error()));
  // Taken before the stream is moved into the Transport on the next line.
  std::string version = tls->protocol_version();
  return Transport{net::AnyStream{std::move(*tls)}, std::move(version)};
}

// ---- the connection ---------------------------------------------------------

Result<std::unique_ptr<VerticaConnection>> VerticaConnection::open(const ConnectParams& params,
                                                                   ConnectionRole role, bool autocommit) {
  const ConnConfig& config = params.request.config;
  // One bound for the whole connect: TCP, TLS and the start-up exchange.
  const auto deadline = connect_deadline(params);
  // A server or library message may quote the password, so it is masked before an error leaves
  // open().
  const auto masked = [&](AppError error) {
    if (params.request.password && !params.request.password->empty()) {
      return redact_error_with(std::move(error), *params.request.password);
    }
    return error;
  };
  Result<Transport> transport = connect_transport(params, deadline);
  if (!transport) return std::unexpected(masked(std::move(transport.error())));
  std::unique_ptr<VerticaConnection> connection(new VerticaConnection(std::move(*transport)));
  // The start-up reads and writes get what the dial left over: with a time-out of 10 s and 4 s
  // spent on TCP and TLS, 6 s remain for the whole exchange.
  connection->deadline_ = deadline;
  const auto pairs = startup_parameters(params, role, autocommit);
  const auto fail = [&](AppError error) -> std::unexpected<AppError> {
    // A wait that ran out had the connect's own deadline, even when its poll
    // woke a moment before it.
    if (error.kind == ErrorKind::timeout || Clock::now() >= deadline) {
      return std::unexpected(timed_out_connecting(params.request));
    }
    return std::unexpected(masked(std::move(error)));
  };
  if (auto sent = connection->write_and_flush(startup_message(pairs)); !sent) return fail(std::move(sent.error()));
  // A first reply that is no start-up message of Vertica: another service listens there.
  const auto another_service = [&] {
    return std::unexpected(
        AppError::network(fmt::format("The server at {}:{} does not answer as a Vertica server.", config.host,
                                      config.port))
            .with_action("Check the host and port: another kind of server may listen there."));
  };
  // Becomes true with the first message that decodes. From then on the peer counts as a Vertica
  // server, and odd bytes are reported as a protocol error instead of as another service.
  bool answered = false;
  while (true) {
    Result<BackendMessage> message = connection->read_message();
    if (!message && !answered && connection->garbled_) return another_service();
    if (!message) return fail(std::move(message.error()));
    // exchange() returns the old value, so first is true for one message only.
    const bool first = !std::exchange(answered, true);
    if (auto* auth = std::get_if<msg::Authentication>(&*message)) {
      const std::int32_t code = auth->request.code;
      // These codes want no answer; the loop waits for the next message.
      if (code == 0 || code == 11) continue;
      if (code == 9) {
        return fail(AppError::auth("The password of this user has expired.")
                        .with_action("Change it with vsql or ask the database administrator."));
      }
      // No answer comes back for a method that is not supported; the code then goes into the error
      // so that the user can name it.
      std::optional<std::string> answer = password_response(auth->request, config.username, params.request.password);
      if (!answer) {
        return fail(AppError::unsupported(
                        fmt::format("The server asks for an authentication method Corvalith does not offer (code {}).",
                                    code))
                        .with_action("Use password authentication (MD5 or SHA-512) for this user."));
      }
      if (auto sent = connection->write_and_flush(password_message(*answer)); !sent) return fail(std::move(sent.error()));
      continue;
    }
    if (auto* key = std::get_if<msg::KeyData>(&*message)) {
      // Kept because a cancel request is sent over another connection and must present this key.
      connection->key_data_ = *key;
      continue;
    }
    if (std::holds_alternative<msg::ReadyForQuery>(*message)) break;
    if (auto* error = std::get_if<msg::Error>(&*message)) return fail(server_error(error->fields));
    // The message decoded but has no place in a start-up. As the first reply it points to another
    // service; later it is an unexpected reply.
    if (first) return another_service();
    return fail(unexpected_reply_error(fmt::format("{} during startup", debug_text(*message))));
  }
  // deadline_ takes precedence in wait_deadline(), so it must go before wait_limit_ can count. The
  // read-only exchange below already runs under the new limit: a time-out of 10 s allows 13 s for
  // each wait.
  connection->deadline_.reset();
  connection->wait_limit_ = std::chrono::seconds(config.connect_timeout_secs) + kSideWaitGrace;
  if (config.read_only || role == ConnectionRole::catalog || role == ConnectionRole::export_rows) {
    if (auto sent = connection->write_and_flush(query_message("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
        !sent) {
      return std::unexpected(masked(std::move(sent.error())));
    }
    // The first error is kept while reading goes on to ReadyForQuery, which ends the exchange. A
    // refusal then fails open(), so a connection that had to be read-only is not handed out
    // writable.
    std::optional<AppError> refused;
    while (true) {
      Result<BackendMessage> message = connection->read_message();
      if (!message) return std::unexpected(masked(std::move(message.error())));
      if (auto* error = std::get_if<msg::Error>(&*message); error && !refused) refused = server_error(error->fields);
      if (std::holds_alternative<msg::ReadyForQuery>(*message)) break;
    }
    if (refused) return std::unexpected(std::move(*refused));
  }
  return connection;
}

// Worked out anew for each stream call, so wait_limit_ bounds each silence of the server and not
// the time a long message takes as a whole.
VerticaConnection::Clock::time_point VerticaConnection::wait_deadline() const {
  if (deadline_) return *deadline_;
  return Clock::now() + (wait_limit_ ? Clock::duration(*wait_limit_) : Clock::duration(kNoLimit));
}

AppError VerticaConnection::io_failed(const AppError& error) {
  lost_ = true;
  // Tested first: after abandon() the stream fails with whatever the interruption produced, and
  // that text would mislead the user.
  if (abandoned_.load()) return lost_connection_error();
  const IoFailure failure = io_failure_of(error);
  if (failure.kind == IoFailure::Kind::unexpected_eof) return lost_connection_error();
  // Only this connection is given up; the session opens a new one for the
  // next call.
  if (failure.kind == IoFailure::Kind::timed_out && !deadline_ && wait_limit_) {
    return AppError::timeout(fmt::format("The server did not answer for {} s.", wait_limit_->count()))
        .with_action("Try again; check that the server is running and reachable.");
  }
  return lost_with(connection_error(failure));
}

// n counts from read_at_, not from the start of the buffer. A call may move or reallocate the
// buffer, which invalidates views into it.
Result<void> VerticaConnection::fill(std::size_t n) {
  if (read_buffer_.size() - read_at_ >= n) return {};
  // Only what is not read yet stays, so the buffer holds about one message.
  read_buffer_.erase(0, read_at_);
  read_at_ = 0;
  while (read_buffer_.size() - read_at_ < n) {
    const std::size_t missing = n - (read_buffer_.size() - read_at_);
    // 10 missing bytes still ask for 64 KiB; 5 MiB missing ask for 1 MiB per round, so the buffer
    // grows with the data received and not with the length a message claims.
    const std::size_t want = std::max(kReadChunk, std::min(missing, kReserveAhead));
    const std::size_t old = read_buffer_.size();
    read_buffer_.resize(old + want);
    auto got = stream_.read_some(std::span<char>(read_buffer_.data() + old, want), wait_deadline());
    if (!got) {
      // Drops the space added for this read, so that its filler bytes are never taken for data.
      read_buffer_.resize(old);
      return std::unexpected(io_failed(got.error()));
    }
    read_buffer_.resize(old + *got);
    // A read of zero bytes means that the server closed the stream in the middle of a message or
    // before one.
    if (*got == 0) {
      lost_ = true;
      return std::unexpected(lost_connection_error());
    }
  }
  return {};
}

Result<BackendMessage> VerticaConnection::read_any() {
  if (lost_) return std::unexpected(lost_connection_error());
  CV_TRY(fill(5));
  const char type = read_buffer_[read_at_];
  std::uint32_t length = 0;
  // The length is big-endian: 00 00 00 0C gives 12. Without the cast, a byte of 0x80 or more could
  // be sign-extended and spoil the higher bits.
  for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(read_buffer_[read_at_ + i]);
  // The length counts its own four bytes but not the type byte, so 4 is an empty body and anything
  // less would wrap around in length - 4. Text from another service gives absurd values: the bytes
  // "TTP/" after an 'H' read as 1414811695.
  if (length < 4 || length > kMaxMessageLength) {
    lost_ = true;
    garbled_ = true;
    return std::unexpected(
        lost_with(connection_error({IoFailure::Kind::invalid_data, fmt::format("message of {} bytes", length)})));
  }
  CV_TRY(fill(1 + length));
  // The view is taken only after the second fill(), which may have moved the bytes. For a length
  // of 9 it covers 5 bytes, and the whole message takes 10.
  const std::string_view body(read_buffer_.data() + read_at_ + 5, length - 4);
  auto decoded = read_backend_message(type, body, complex_types_ && protocol_version_ > 0x0003000B);
  read_at_ += 1 + length;
  if (!decoded) {
    lost_ = true;
    garbled_ = true;
    return std::unexpected(lost_with(unexpected_reply_error(decoded.error())));
  }
  if (auto* status = std::get_if<msg::ParameterStatus>(&*decoded)) {
    // These two reports change how later messages are decoded, so they must be applied in the
    // order they arrive. A version that is no number becomes 0, which keeps the complex type
    // format off.
    if (status->name == "request_complex_types") complex_types_ = status->value == "on";
    if (status->name == "protocol_version") {
      protocol_version_ = sql_text::unsigned_decimal<std::uint32_t>(status->value).value_or(0);
    }
  } else if (auto* notice = std::get_if<msg::Notice>(&*decoded)) {
    std::optional<std::string> severity;
    std::optional<std::string> message;
    for (const auto& [code, text] : notice->fields) {
      if (code == 'S' && !severity) severity = text;
      if (code == 'M' && !message) message = text;
    }
    notices_.push_back(fmt::format("{}: {}", severity.value_or("ERROR"), message.value_or("")));
  }
  return std::move(*decoded);
}

// A server error comes back as a msg::Error value, so callers must look for it. The Result itself
// fails only when the connection is lost.
Result<BackendMessage> VerticaConnection::read_message() {
  while (true) {
    Result<BackendMessage> message = read_any();
    if (!message) return message;
    if (std::holds_alternative<msg::ParameterStatus>(*message) || std::holds_alternative<msg::Notice>(*message)) {
      continue;
    }
    return message;
  }
}

Result<void> VerticaConnection::expect_idle() {
  if (lost_) return std::unexpected(lost_connection_error());
  // The short bound replaces the current deadline for this call and covers all its messages
  // together; the old value is put back on every way out.
  const std::optional<Clock::time_point> kept = deadline_;
  deadline_ = Clock::now() + kIdleMessageBound;
  Result<void> outcome;
  // With nothing buffered and nothing waiting in the socket the loop does not run, so the usual
  // check costs no wait.
  while (outcome && (read_at_ < read_buffer_.size() || stream_.input_waiting())) {
    Result<BackendMessage> message = read_any();
    if (!message) {
      outcome = std::unexpected(std::move(message.error()));
    } else if (auto* error = std::get_if<msg::Error>(&*message)) {
      // A server that ends the session says why before it closes.
      std::string said;
      for (const auto& [code, text] : error->fields) {
        if (code == 'M') said = text;
      }
      outcome = std::unexpected(refuse_reply(said.empty() ? "The server sent an error between statements." : said));
    } else if (!std::holds_alternative<msg::ParameterStatus>(*message) &&
               !std::holds_alternative<msg::Notice>(*message)) {
      outcome = std::unexpected(refuse_reply(
          fmt::format("The server sent a reply nobody asked for: {}", debug_text(*message))));
    }
  }
  deadline_ = kept;
  return outcome;
}

AppError VerticaConnection::refuse_reply(std::string_view what) {
  // Set directly, as the owner of the connection calls this; interrupting the stream also ends the
  // exchange for the server.
  lost_ = true;
  stream_.interrupt();
  return lost_connection_error().with_detail(what);
}

void VerticaConnection::abandon() {
  // The flag is set before the stream is shut, so the read or write that fails because of it finds
  // the flag in io_failed(). lost_ is not atomic and is left to the owner's thread.
  abandoned_.store(true);
  stream_.interrupt();
}

Result<void> VerticaConnection::flush_buffer() {
  if (write_buffer_.empty()) return {};
  auto written = stream_.write_all(write_buffer_, wait_deadline());
  // Cleared even when the write failed: part of the bytes may have gone out, and sending them
  // again would garble the stream.
  write_buffer_.clear();
  if (!written) return std::unexpected(io_failed(written.error()));
  return {};
}

Result<void> VerticaConnection::write_and_flush(std::string_view bytes) {
  if (lost_) return std::unexpected(lost_connection_error());
  // Earlier bytes leave before a large request is written directly, which keeps the order. 16383
  // bytes still go through the buffer, 16384 do not.
  if (write_buffer_.size() + bytes.size() > kWriteBuffer) CV_TRY(flush_buffer());
  if (bytes.size() < kWriteBuffer) {
    write_buffer_.append(bytes);
    return flush_buffer();
  }
  auto written = stream_.write_all(bytes, wait_deadline());
  if (!written) return std::unexpected(io_failed(written.error()));
  return {};
}

void VerticaConnection::shut_down() {
  (void)flush_buffer();
  stream_.close();
  // From here on reads and writes return the lost error instead of using the closed stream.
  lost_ = true;
}

}  // namespace cv::vertica
