/*
 * Dials SQL Server, settles encryption, logs in, then carries one request at a time and hands out
 * its reply as tokens. Bytes go from the stream into input_, packet bodies from there into
 * payload_, and tokens are parsed out of payload_; an offset beside each buffer marks what was
 * already used. A reply has to be read to its end, or stopped with an Attention and its
 * acknowledgement, before the next request is sent. Once broken_ is set nothing clears it, and
 * later sends and token reads fail at once.
 */
#include "engines/sqlserver/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/net/tcp_connect.hpp"
#include "core/redact.hpp"

namespace cv::sqlserver {
namespace {

// Also how far fill() grows input_ before each read; the buffer is then cut back to what arrived.
constexpr std::size_t kReadChunk = 64 * 1024;
// Long enough for a TLS record to arrive whole once its first bytes did.
constexpr auto kStrayReadLimit = std::chrono::seconds(1);
// Marks the end of a statement inside a procedure, so next_token() does not take it for the end of
// the reply even without kDoneMore.
constexpr std::uint8_t kDoneInProcToken = 0xFF;

constexpr std::string_view kUnasked = "The server sent data no request asked for.";
constexpr std::string_view kPastTheEnd = "The server's reply went on past its end.";
constexpr std::string_view kEndedEarly = "The server's reply ended early.";
constexpr std::string_view kLoginAckOutOfPlace = "The server acknowledged a login in the reply to a statement.";

// Names the configured host and port rather than the dialed ones, which may be a tunnel's local
// end.
AppError timed_out_connecting(const ConnectRequest& request) {
  return AppError::timeout(fmt::format("Timed out connecting to {}:{}.", request.config.host, request.config.port))
      .with_action("The server did not answer in time. Try again or raise the timeout.");
}

std::string handshake_timeout_text() {
  return fmt::format(
      "the connection handshake (prelogin, TLS negotiation and login) did not complete within {}s; the server "
      "accepted the TCP connection but did not finish the handshake in time",
      kHandshakeLimit.count());
}

// A stream error as the TDS client's failure categories.
TdsFailure stream_failure(const AppError& error) {
  // The TLS kind is kept apart from plain I/O; the second argument of io() below says whether the
  // failure was a timeout.
  if (error.kind == ErrorKind::tls) return TdsFailure::tls(error.message);
  return TdsFailure::io(error.message, error.kind == ErrorKind::timeout);
}

// `require` and the verifying modes share the default case. Only `required` makes login() refuse a
// server without encryption; `prefer` asks for `on` and can go on without it.
Encryption encryption_asked(SslMode mode) {
  switch (mode) {
    case SslMode::disable: return Encryption::not_supported;
    case SslMode::prefer: return Encryption::on;
    default: return Encryption::required;
  }
}

}  // namespace

// Every mode but `disable` either fills `tls` here or fails, which is why login() can dereference
// it without a check.
Result<std::shared_ptr<const ConnectSettings>> connect_settings(const ConnectRequest& request) {
  auto settings = std::make_shared<ConnectSettings>();
  settings->request = request;
  const SslMode mode = request.config.ssl_mode;
  if (mode != SslMode::disable) {
    ensure_crypto_provider();
    TlsFiles files = request.config.tls_files;
    // Without verification a CA file has nothing to vouch for.
    if (mode == SslMode::prefer || mode == SslMode::require) files.ca_file.reset();
    // A certificate given without a key file is taken to hold the key too, as a combined PEM file
    // does.
    if (files.client_cert_file && !files.client_key_file) files.client_key_file = files.client_cert_file;
    Result<TlsConfig> tls = build_tls_client_config(mode, files);
    if (!tls) return std::unexpected(std::move(tls.error()));
    settings->tls = std::move(*tls);
  }
  return std::shared_ptr<const ConnectSettings>(std::move(settings));
}

// ---- waking -----------------------------------------------------------------

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
// eventfd returns -1 on failure, and then there is nothing to close.
Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}
// Adds one to the eventfd's counter, which makes it readable. A wake that comes while nobody waits
// is not lost: it stays pending and ends the next poll on this waker.
void Waker::wake() {
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}
// One read returns the counter and sets it to zero, so three wakes need one drain. The descriptor
// is non-blocking, so nothing pending means an immediate return.
void Waker::drain() {
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

// ---- opening ----------------------------------------------------------------

Result<std::unique_ptr<TdsConnection>> TdsConnection::open(const ConnectSettings& settings, std::string_view database) {
  const ConnectRequest& request = settings.request;
  const ConnConfig& config = request.config;
  const auto start = Clock::now();
  // One deadline covers the dial, the login and the session batch. A configured timeout of 0
  // counts as 1 second, since it would otherwise have expired before the dial began.
  const auto deadline = start + std::chrono::seconds(std::max<std::uint32_t>(config.connect_timeout_secs, 1));
  // For errors that did not come through failure(), which is handed the password itself.
  const auto masked = [&](AppError error) {
    return request.password ? redact_error_with(std::move(error), *request.password) : std::move(error);
  };
  const auto reach_error = [&](std::string reason, ErrorKind kind) {
    return masked(AppError::make(kind, fmt::format("Could not reach {}:{}: {}", config.host, config.port, reason))
                      .with_action(kind == ErrorKind::timeout
                                       ? "The server did not answer in time. Try again or raise the timeout."
                                       : "Check the host, port and that the server is reachable from this machine."));
  };
  // Only the socket uses the dial target. Messages, TLS and the login keep config.host, so a
  // tunnel's local end never stands in for the server's name.
  const DialTarget dial = dial_host_port(request);
  auto tcp = net::tcp_connect(dial.host, dial.port, deadline);
  if (std::holds_alternative<net::TcpTimedOut>(tcp)) return std::unexpected(timed_out_connecting(request));
  if (auto* failed = std::get_if<net::TcpFailed>(&tcp)) {
    // Zero means that no connect was tried because the name gave no address; strerror(0) would
    // read as success.
    if (failed->error_number == 0) return std::unexpected(reach_error("could not resolve to any address", ErrorKind::network));
    return std::unexpected(reach_error(std::strerror(failed->error_number),
                                       failed->error_number == ETIMEDOUT ? ErrorKind::timeout : ErrorKind::network));
  }
  net::UniqueFd fd = std::move(std::get<net::UniqueFd>(tcp));
  net::set_tcp_keepalive(fd.get(), config.options.keepalive_secs);
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<TdsConnection> connection(
      new TdsConnection(net::AnyStream{net::TcpStream(std::move(fd))}, request.password));
  // With a connect timeout of 30 s and a dial that took 2 s, the handshake must end 17 s after the
  // start. With a timeout of 10 s the overall deadline comes first and the cap has no effect.
  const auto handshake_deadline = std::min(deadline, Clock::now() + kHandshakeLimit);
  if (auto in = connection->login(settings, database, handshake_deadline); !in) {
    // The overall deadline is tested first because the handshake's is never later: when both are
    // the same moment, the general timeout is reported. The longer text is left for a handshake
    // that used up its own cap.
    if (Clock::now() >= deadline) return std::unexpected(timed_out_connecting(request));
    if (Clock::now() >= handshake_deadline) {
      return std::unexpected(connection->failure(TdsFailure::io(handshake_timeout_text(), true)));
    }
    return std::unexpected(masked(std::move(in.error())));
  }
  // Runs before the caller gets the connection, so a server error in the session options fails the
  // open. It has the overall deadline, not the handshake's cap.
  if (auto set = connection->run_batch(kSessionSetBatch, deadline); !set) {
    if (Clock::now() >= deadline) return std::unexpected(timed_out_connecting(request));
    return std::unexpected(std::move(set.error()));
  }
  return connection;
}

TdsConnection::~TdsConnection() = default;

// The order is fixed: PRELOGIN settles encryption, TLS replaces the plain stream if it is to be
// used, LOGIN7 goes out over whichever stream is then in place, and its reply is read to the end.
Result<void> TdsConnection::login(const ConnectSettings& settings, std::string_view database,
                                  Clock::time_point deadline) {
  const ConnConfig& config = settings.request.config;
  const Encryption asked = encryption_asked(config.ssl_mode);
  CV_TRY(send_message(PacketType::prelogin, build_prelogin(asked), deadline));
  // The PRELOGIN answer is framed as a reply but carries no tokens.
  in_reply_ = true;
  // read_packet() sets this from the end-of-message mark, so an answer split over several packets
  // is collected whole.
  last_packet_ = false;
  while (!last_packet_) CV_TRY(read_packet(deadline, nullptr));
  in_reply_ = false;
  // Parsed before payload_ is cleared, since the view points into it.
  auto answer = parse_prelogin_reply(std::string_view(payload_).substr(payload_at_));
  payload_.clear();
  payload_at_ = 0;
  if (!answer) return std::unexpected(broke(TdsFailure::other(answer.error())));
  const bool server_encrypts = answer->encryption == Encryption::on || answer->encryption == Encryption::required;
  bool use_tls = false;
  // `disable` goes on in clear unless the server insists on encryption. Any other mode uses TLS
  // when the server answers `on`, `required` or even `off`. That leaves a server without support:
  // `prefer` goes on in clear, the stricter modes fail.
  if (asked == Encryption::not_supported) {
    if (answer->encryption == Encryption::required) {
      return std::unexpected(AppError::tls("The server requires encryption; SSL mode `disable` cannot connect.")
                                 .with_action("Choose SSL mode `require` or a verifying mode."));
    }
  } else if (server_encrypts || answer->encryption == Encryption::off) {
    use_tls = true;
  } else if (asked == Encryption::required) {
    return std::unexpected(AppError::tls("The server does not offer encryption; this SSL mode requires it.")
                               .with_action("Enable encryption on the server, or choose SSL mode `prefer`."));
  }
  if (use_tls) {
    auto& plain = std::get<net::TcpStream>(stream_.stream);
    // The handshake takes a socket of its own; the plain stream lets it go.
    const int raw = ::dup(plain.native_fd());
    if (raw < 0) return std::unexpected(broke(TdsFailure::io(std::strerror(errno))));
    // One step of the TLS handshake: the client's bytes go out in PRELOGIN packets and the
    // server's whole answer comes back. Empty input only reads. It runs on the plain stream, which
    // must stay open until connect_wrapped() has returned.
    const auto exchange = [&](std::string_view client_bytes) -> Result<std::string> {
      if (!client_bytes.empty()) CV_TRY(send_message(PacketType::prelogin, client_bytes, deadline));
      in_reply_ = true;
      last_packet_ = false;
      while (!last_packet_) CV_TRY(read_packet(deadline, nullptr));
      in_reply_ = false;
      std::string bytes = payload_.substr(payload_at_);
      payload_.clear();
      payload_at_ = 0;
      return bytes;
    };
    Result<TlsStream> tls = TlsStream::connect_wrapped(*settings.tls, raw, config.host, exchange);
    // `plain` refers into the variant that is assigned below and must not be used after that.
    plain.close();
    if (!tls) {
      // The plain stream is closed by now, so no request can follow on this connection.
      broken_ = true;
      if (tls.error().kind == ErrorKind::tls) {
        return std::unexpected(failure(TdsFailure::tls(tls.error().message)));
      }
      return std::unexpected(std::move(tls.error()));
    }
    stream_.stream = std::move(*tls);
  }
  Login7 login;
  char host[256] = {};
  // The buffer starts zeroed and its last byte is never offered, so a name that was cut is still
  // terminated.
  if (::gethostname(host, sizeof host - 1) == 0) login.host_name = host;
  login.user_name = config.username;
  login.password = settings.request.password.value_or("");
  login.app_name = "Corvalith";
  login.server_name = config.host;
  login.library_name = "Corvalith";
  login.database = database.empty() ? config.database : std::string(database);
  login.client_pid = static_cast<std::uint32_t>(::getpid());
  auto payload = build_login7(login);
  // The password copies are cleared before they go.
  std::fill(login.password.begin(), login.password.end(), '\0');
  if (!payload) return std::unexpected(AppError::invalid_input(payload.error()));
  auto sent = send_message(PacketType::login7, *payload, deadline);
  // Wiped before the result of the send is looked at, so a failed send clears it too.
  std::fill(payload->begin(), payload->end(), '\0');
  CV_TRY(sent);
  begin_reply();
  // Lets next_token() accept a LoginAck, which it treats as a fault in any other reply.
  logging_in_ = true;
  bool acknowledged = false;
  std::optional<AppError> refused;
  for (;;) {
    auto next = next_token(deadline, nullptr);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const Token& token = **next;
    if (std::holds_alternative<LoginAck>(token)) acknowledged = true;
    // The loop reads on after an error, but only the first one is kept. It outranks an
    // acknowledgement that came in the same reply.
    if (auto* m = std::get_if<ServerMessage>(&token); m && m->error && !refused) {
      refused = failure(TdsFailure::server(*m));
    }
    // A redirect to another server is reported as a refusal, not followed here; an error that came
    // earlier stays the result.
    if (auto* e = std::get_if<EnvChange>(&token); e && e->type == static_cast<std::uint8_t>(EnvType::routing)) {
      if (!refused) refused = failure(TdsFailure::redirect(e->new_value, e->routing_port));
    }
  }
  logging_in_ = false;
  if (refused) return std::unexpected(std::move(*refused));
  if (!acknowledged) return std::unexpected(broke(TdsFailure::other("The server ended the login without accepting it.")));
  return {};
}

// ---- requests ---------------------------------------------------------------

Result<void> TdsConnection::send_message(PacketType type, std::string_view payload, Clock::time_point deadline) {
  if (broken_) return std::unexpected(failure(TdsFailure::io("The connection is closed.")));
  auto written = stream_.write_all(frame_message(type, payload, packet_size_), deadline);
  // Part of the message may already be on the wire, so the connection cannot be used for another
  // one.
  if (!written) return std::unexpected(broke(stream_failure(written.error())));
  return {};
}

// The payload is built first: text that cannot be encoded is refused before anything is sent, and
// the connection stays usable. The descriptor in transaction_ ties the batch to the open
// transaction.
Result<void> TdsConnection::send_batch(std::string_view sql, Clock::time_point deadline) {
  auto payload = build_sql_batch(sql, transaction_);
  if (!payload) return std::unexpected(AppError::invalid_input(payload.error()));
  CV_TRY(expect_quiet());
  CV_TRY(send_message(PacketType::sql_batch, *payload, deadline));
  begin_reply();
  return {};
}

// Sent as an RPC instead of a batch, with the steps in the same order as send_batch() and for the
// same reasons.
Result<void> TdsConnection::send_executesql(std::string_view sql, const std::vector<std::optional<std::string>>& params,
                                            Clock::time_point deadline) {
  auto payload = build_executesql(sql, params, transaction_);
  if (!payload) return std::unexpected(AppError::invalid_input(payload.error()));
  CV_TRY(expect_quiet());
  CV_TRY(send_message(PacketType::rpc, *payload, deadline));
  begin_reply();
  return {};
}

// payload_ is not cleared here: expect_quiet() has found it empty before a request, and login()
// empties it itself. Columns of an earlier result must not be used to read rows of this reply.
void TdsConnection::begin_reply() {
  in_reply_ = true;
  last_packet_ = false;
  final_done_ = false;
  reader_.reset_columns();
}

Result<void> TdsConnection::expect_quiet() {
  if (broken_) return std::unexpected(failure(TdsFailure::io("The connection is closed.")));
  // Bytes already in these buffers would not show on the socket, so they are checked apart from
  // it.
  if (input_.size() > input_at_ || payload_.size() > payload_at_) return fault(std::string(kUnasked));
  if (!stream_.input_waiting()) return {};
  // One read tells a close from bytes sent out of turn.
  char probe[512];
  auto got = stream_.read_some(probe, Clock::now() + kStrayReadLimit);
  if (!got) return std::unexpected(broke(stream_failure(got.error())));
  if (*got == 0) return std::unexpected(broke(TdsFailure::io("The server closed the connection.")));
  return fault(std::string(kUnasked));
}

// Ends in_reply_ so that callers do not go on reading. The bare std::unexpected converts to any
// Result, whatever its value type.
std::unexpected<AppError> TdsConnection::fault(std::string text) {
  in_reply_ = false;
  return std::unexpected(broke(TdsFailure::other(std::move(text))));
}

// ---- reading ----------------------------------------------------------------

AppError TdsConnection::broke(const TdsFailure& f) {
  // For failures that leave the stream out of step. Where the connection can still be used, as
  // after a timed-out wait, failure() is called alone.
  broken_ = true;
  return failure(f);
}

// On success at least `n` unread bytes lie in input_, often more: a call for one header may bring
// in a whole chunk.
Result<void> TdsConnection::fill(std::size_t n, Clock::time_point deadline, Waker* waker) {
  while (input_.size() - input_at_ < n) {
    auto* tls = std::get_if<TlsStream>(&stream_.stream);
    // Decrypted bytes may already wait inside the TLS stream, where a poll on the socket would not
    // see them and could wait for nothing.
    if (!(tls && tls->has_buffered())) {
      const int fd = tls ? tls->native_fd() : std::get<net::TcpStream>(stream_.stream).native_fd();
      pollfd entries[2] = {{fd, POLLIN, 0}, {waker ? waker->fd() : -1, POLLIN, 0}};
      for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          interrupted_ = Interrupted::deadline;
          // Does not break the connection: no bytes were lost, so the caller can still send an
          // Attention.
          return std::unexpected(failure(TdsFailure::io("Timed out waiting for the server.", true)));
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // Rounding up makes a remainder of 0.4 ms wait 1 ms instead of spinning on zero. The cap
        // keeps the cast to int in range; a deadline 150 s away is waited out as 60, 60 and 30 s.
        const int ready = ::poll(entries, waker ? 2 : 1, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        // Looked at before the socket, so a cancel wins when both are ready.
        if (waker && (entries[1].revents & POLLIN)) {
          waker->drain();
          interrupted_ = Interrupted::woken;
          return std::unexpected(AppError::cancelled("The statement was cancelled."));
        }
        // Zero means that only this slice of the wait ran out, so the time left is worked out
        // again.
        if (ready != 0) break;
      }
    }
    // Read bytes are dropped before more come: a reply the server sends in
    // one burst would otherwise stay whole in the buffer.
    if (input_at_ > 0) {
      input_.erase(0, input_at_);
      input_at_ = 0;
    }
    const std::size_t old = input_.size();
    input_.resize(old + kReadChunk);
    auto got = stream_.read_some(std::span<char>(input_.data() + old, kReadChunk), deadline);
    if (!got) {
      input_.resize(old);
      return std::unexpected(broke(stream_failure(got.error())));
    }
    input_.resize(old + *got);
    if (*got == 0) return std::unexpected(broke(TdsFailure::io("The server closed the connection.")));
  }
  return {};
}

// input_at_ moves only once the whole packet is here. A wait cut off between header and body
// therefore loses nothing: the next call starts again at the same header.
Result<void> TdsConnection::read_packet(Clock::time_point deadline, Waker* waker) {
  CV_TRY(fill(kHeaderSize, deadline, waker));
  auto header = parse_packet_header(std::string_view(input_).substr(input_at_), std::max(packet_size_, kDefaultPacketSize));
  if (!header) return std::unexpected(broke(TdsFailure::other(header.error())));
  CV_TRY(fill(header->length, deadline, waker));
  if (payload_at_ > 0) {
    payload_.erase(0, payload_at_);
    payload_at_ = 0;
  }
  // The length in the header counts the header itself, so it is taken off to get the body.
  payload_.append(input_, input_at_ + kHeaderSize, header->length - kHeaderSize);
  input_at_ += header->length;
  last_packet_ = header->end_of_message();
  last_type_ = header->type;
  return {};
}

// Keeps what later requests depend on: the packet size they are framed with and the transaction
// descriptor they carry.
void TdsConnection::note_env(const EnvChange& change) {
  switch (static_cast<EnvType>(change.type)) {
    case EnvType::database: database_ = change.new_value; break;
    case EnvType::packet_size: {
      std::uint32_t size = 0;
      for (char c : change.new_value) {
        if (c < '0' || c > '9') return;
        size = size * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so a long number is dropped before it can overflow. A refused
        // value leaves the old size in force.
        if (size > kMaxPacketSize) return;
      }
      if (size >= kMinPacketSize) packet_size_ = size;
      break;
    }
    case EnvType::begin_transaction:
      // Zeroed first, so a short value leaves no bytes of an earlier descriptor. All zeros is what
      // in_transaction() reads as no transaction.
      transaction_ = {};
      for (std::size_t i = 0; i < transaction_.size() && i < change.new_value.size(); ++i) {
        transaction_[i] = static_cast<std::uint8_t>(change.new_value[i]);
      }
      break;
    case EnvType::commit_transaction:
    case EnvType::rollback_transaction:
    case EnvType::defect_transaction:
      transaction_ = {};
      break;
    default: break;
  }
}

// Parses what payload_ holds before it reads from the server, so the tokens of one packet come out
// call by call without a wait. After the closing DONE the caller has to call once more: that call
// checks that the message really ends there and returns none.
Result<std::optional<Token>> TdsConnection::next_token(Clock::time_point deadline, Waker* waker) {
  interrupted_ = Interrupted::none;
  if (broken_) return std::unexpected(failure(TdsFailure::io("The connection is closed.")));
  if (!in_reply_) return std::nullopt;
  // A reply is one message that its closing DONE ends; anything after it,
  // or a login acknowledgement outside the login, belongs to no request.
  // While an Attention is awaited everything before its acknowledgement
  // is dropped unread, so none of this is asked then.
  const bool strict = !draining_;
  for (;;) {
    // payload_ may have been moved or shifted by read_packet() since the last pass, so the reader
    // gets a new view each time.
    reader_.rebind(std::string_view(payload_).substr(payload_at_));
    auto token = reader_.next();
    payload_at_ += reader_.offset();
    if (token && *token) {
      if (strict && final_done_) return fault(std::string(kPastTheEnd));
      if (strict && !logging_in_ && std::holds_alternative<LoginAck>(**token)) {
        return fault(std::string(kLoginAckOutOfPlace));
      }
      // For two statements in a batch the first DONE carries kDoneMore and the second does not;
      // only the second closes the reply.
      if (auto* d = std::get_if<Done>(&**token); d && !(d->status & kDoneMore) && d->token != kDoneInProcToken) {
        final_done_ = true;
      }
      // Applied before the token is returned, so the caller finds the connection's state already
      // up to date.
      if (auto* e = std::get_if<EnvChange>(&**token)) note_env(*e);
      return std::move(*token);
    }
    if (!token && !is_cut_short(token.error())) return fault(token.error());
    if (token && last_packet_ && payload_at_ == payload_.size()) {
      if (strict && !final_done_) return fault(std::string(kEndedEarly));
      if (strict && input_.size() > input_at_) return fault(std::string(kUnasked));
      in_reply_ = false;
      return std::nullopt;
    }
    // No further packet will come, so the bytes left over can never become a whole token.
    if (last_packet_) return fault(token ? std::string(kEndedEarly) : token.error());
    if (strict && final_done_) return fault(std::string(kPastTheEnd));
    // A token cut short is read again from its start: wait for twice the
    // bytes first, so a long value costs a few passes, not one per packet.
    const std::size_t pending = payload_.size() - payload_at_;
    // A wake or timeout here leaves in_reply_ and both buffers as they are, so a later call can
    // take up the same reply.
    CV_TRY(read_packet(deadline, waker));
    if (strict && last_type_ != static_cast<std::uint8_t>(PacketType::reply)) {
      return fault(fmt::format("The server sent a packet of type {} where a reply belongs.", last_type_));
    }
    // With 4,000 bytes pending the next attempt waits for 8,000, the one after that for 16,000, or
    // for the last packet if it comes sooner.
    if (!token) {
      while (!last_packet_ && payload_.size() - payload_at_ < 2 * pending) CV_TRY(read_packet(deadline, waker));
    }
  }
}

// A server error does not stop the reading: the reply is used up first, so the connection is ready
// for another request when the error is returned.
Result<void> TdsConnection::finish_reply(Clock::time_point deadline) {
  std::optional<AppError> first;
  for (;;) {
    auto next = next_token(deadline, nullptr);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    if (auto* m = std::get_if<ServerMessage>(&**next); m && m->error && !first) first = failure(TdsFailure::server(*m));
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

Result<void> TdsConnection::run_batch(std::string_view sql, Clock::time_point deadline) {
  CV_TRY(send_batch(sql, deadline));
  return finish_reply(deadline);
}

// Does not go through expect_quiet(), since reply bytes may well be arriving at this point.
bool TdsConnection::send_attention(Clock::time_point deadline) {
  if (broken_) return false;
  auto written = stream_.write_all(attention_message(), deadline);
  if (!written) {
    broken_ = true;
    return false;
  }
  return true;
}

// A false result after a wake or timeout is not final: the flags are set again on entry, so
// another call goes on waiting for the same acknowledgement.
bool TdsConnection::await_attention(Clock::time_point deadline, Waker* waker) {
  // What is left of the reply, then the acknowledgement, which may come as
  // a reply of its own.
  in_reply_ = true;
  draining_ = true;
  for (;;) {
    auto token = next_token(deadline, waker);
    if (!token) {
      draining_ = false;
      return false;
    }
    if (!*token) {
      // The interrupted reply ended without the acknowledgement, so another message is expected.
      // Without setting this again next_token() would return none at once and the loop would spin.
      in_reply_ = true;
      last_packet_ = false;
      continue;
    }
    if (auto* d = std::get_if<Done>(&**token); d && (d->status & kDoneAttention)) {
      // The acknowledgement ends its reply.
      draining_ = false;
      in_reply_ = false;
      final_done_ = false;
      // Whatever followed the acknowledgement is dropped, or expect_quiet() would find it before
      // the next request.
      payload_.clear();
      payload_at_ = 0;
      return true;
    }
  }
}

// Passes no waker, so a second cancel cannot cut the wait short; only the deadline or a failure
// does.
bool TdsConnection::stop_running(Clock::time_point deadline) {
  return send_attention(deadline) && await_attention(deadline, nullptr);
}

void TdsConnection::close() {
  stream_.close();
  broken_ = true;
}

}  // namespace cv::sqlserver
