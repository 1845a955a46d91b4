#include "engines/redis/client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "core/net/any_stream.hpp"
#include "core/net/connect_cancel.hpp"
#include "core/net/socket_bytes.hpp"
#include "core/net/tcp_connect.hpp"
#include "core/net/tcp_stream.hpp"
#include "core/tls/tls_stream.hpp"

namespace cv::redis {

struct Connection::Stream : net::AnyStream {};

namespace {

Failure stream_failure(const AppError& error) {
  Failure::Io io = Failure::Io::other;
  if (error.kind == ErrorKind::timeout) {
    io = Failure::Io::timed_out;
  } else if (error.message.find("closed") != std::string::npos) {
    io = Failure::Io::eof;
  } else if (error.kind == ErrorKind::network) {
    io = Failure::Io::reset;
  }
  if (error.kind == ErrorKind::tls) {
    Failure failure;
    failure.type = Failure::Type::tls;
    failure.description = error.message;
    return failure;
  }
  return Failure::io_failure(io, error.message);
}

// Long enough for a TLS record to arrive whole once its first bytes did.
constexpr auto kStrayReadLimit = std::chrono::seconds(1);
constexpr std::string_view kUnasked = "The server sent data no request asked for.";

Failure protocol_failure(std::string description) {
  Failure failure;
  failure.type = Failure::Type::protocol;
  failure.description = std::move(description);
  return failure;
}

Failure read_failure(const ReadFailure& failure) {
  if (failure.type == ReadFailure::Type::io) return Failure::io_failure(Failure::Io::other, failure.text);
  return protocol_failure(failure.text);
}

}  // namespace

Failure Failure::from_reply(const Reply& error) {
  Failure failure;
  failure.type = Type::server;
  failure.code = error.text;
  failure.detail = error.detail;
  failure.description = error.detail ? fmt::format("{} {}", error.text, *error.detail) : error.text;
  return failure;
}

Failure Failure::conversion_failure(std::string description) {
  Failure failure;
  failure.type = Type::conversion;
  failure.description = std::move(description);
  return failure;
}

Failure Failure::io_failure(Io io, std::string description) {
  Failure failure;
  failure.type = Type::io;
  failure.io = io;
  failure.description = std::move(description);
  return failure;
}

bool is_server_error(const Failure& failure) { return failure.type == Failure::Type::server; }

bool is_connection_failure(const Failure& failure) {
  return failure.type == Failure::Type::io || failure.type == Failure::Type::protocol ||
         failure.type == Failure::Type::tls;
}

Connection::Connection(std::unique_ptr<Stream> stream)
    : stream_(std::move(stream)),
      reader_([this](std::string& buffer) -> std::variant<std::size_t, ReadFailure> {
        char chunk[64 * 1024];
        auto got = stream_->read_some(chunk, read_deadline_);
        if (!got) {
          stream_failure_ = stream_failure(got.error());
          return ReadFailure{ReadFailure::Type::io, stream_failure_->description};
        }
        if (*got == 0) stream_failure_ = Failure::io_failure(Failure::Io::eof, "The server closed the connection.");
        buffer.append(chunk, *got);
        return *got;
      }) {}

Connection::~Connection() = default;

namespace {

Failure cancelled_opening() {
  return Failure::io_failure(Failure::Io::other, "The connection was cancelled while it opened.");
}

// A TCP connection to the server within `deadline`, failing in words that
// name the address and the whole time-out. A `cancel` that fires ends it,
// and every wait on its socket after it, at once.
Outcome<net::UniqueFd> dial(const ClientSettings& settings, Deadline deadline, std::chrono::seconds timeout,
                            net::ConnectCancel* cancel, std::vector<net::ConnectCancel::Watch>& watches) {
  auto tcp = net::tcp_connect(settings.host, settings.port, deadline, cancel);
  if (std::holds_alternative<net::TcpTimedOut>(tcp)) {
    return std::unexpected(Failure::io_failure(
        Failure::Io::timed_out,
        fmt::format("Timed out connecting to {}:{} after {} s.", settings.host, settings.port,
                    timeout.count())));
  }
  if (auto* failed = std::get_if<net::TcpFailed>(&tcp)) {
    const int error = failed->error_number;
    if (error == ECANCELED && cancel != nullptr && cancel->fired()) return std::unexpected(cancelled_opening());
    const Failure::Io io = error == ECONNREFUSED ? Failure::Io::refused : Failure::Io::other;
    const std::string reason =
        error == 0 ? std::string("the host name resolved to no address") : std::strerror(error);
    return std::unexpected(Failure::io_failure(
        io, fmt::format("Cannot connect to {}:{}: {}", settings.host, settings.port, reason)));
  }
  net::UniqueFd fd = std::move(std::get<net::UniqueFd>(tcp));
  if (cancel != nullptr) watches.push_back(cancel->watch(fd.get()));
  return fd;
}

// Whether the server answers a plain PING with a RESP reply (PONG, or an
// error such as NOAUTH): a plain Redis waits silently through a ClientHello.
bool answers_plain_resp(const ClientSettings& settings, Deadline deadline, std::chrono::seconds timeout,
                        net::ConnectCancel* cancel) {
  std::vector<net::ConnectCancel::Watch> watches;
  auto fd = dial(settings, deadline, timeout, cancel, watches);
  if (!fd) return false;
  net::TcpStream stream(std::move(*fd));
  if (!stream.write_all("PING\r\n", deadline)) return false;
  char first = 0;
  auto got = stream.read_some(std::span<char>(&first, 1), deadline);
  return got && *got == 1 && (first == '+' || first == '-');
}

}  // namespace

Outcome<std::shared_ptr<Connection>> Connection::open(const ClientSettings& settings, const Created& created,
                                                     const std::vector<Words>& introduction,
                                                     std::vector<Reply>* answers, net::ConnectCancel* cancel) {
  const auto timeout = std::max(settings.connect_timeout, std::chrono::seconds(1));
  const auto start = Clock::now();
  const Deadline deadline = start + timeout;
  // Every socket of the opening, for the cancel to shut down; released
  // once the opening is over, when the connection's own interrupt takes on.
  std::vector<net::ConnectCancel::Watch> watches;
  auto fd = dial(settings, deadline, timeout, cancel, watches);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto stream = std::make_unique<Stream>(Stream{{net::TcpStream(net::UniqueFd(-1))}});
  // With prefer a plain server is asked first: it answers a PING at once but
  // waits silently through a TLS hello, and a TLS server refuses the PING at
  // once.
  const bool plain_first =
      settings.tls && settings.request.config.ssl_mode == SslMode::prefer &&
      answers_plain_resp(settings, Clock::now() + (deadline - Clock::now()) / 3, timeout, cancel);
  if (!settings.tls || plain_first) {
    stream->stream.emplace<net::TcpStream>(std::move(*fd));
  } else {
    // A TLS server answers the hello within a round trip; the rest of the
    // time-out is left for finding a plain server and connecting to it.
    const Deadline handshake_deadline = Clock::now() + (deadline - Clock::now()) / 3;
    auto tls = TlsStream::connect(*settings.tls, fd->release(), settings.request, handshake_deadline);
    if (!tls && cancel != nullptr && cancel->fired()) return std::unexpected(cancelled_opening());
    if (!tls) {
      const bool timed_out = tls.error().kind == ErrorKind::timeout;
      // A silent server may be a slow TLS one: the probe leaves it half of
      // what is left for a second handshake.
      const bool plain = is_plain_server_failure(tls.error()) ||
                         (timed_out && answers_plain_resp(settings, Clock::now() + (deadline - Clock::now()) / 2,
                                                          timeout, cancel));
      if (plain && settings.request.config.ssl_mode != SslMode::prefer) {
        return std::unexpected(
            stream_failure(plain_server_error(settings.request.config.host, settings.request.config.port)));
      }
      if (!plain && !timed_out) return std::unexpected(stream_failure(tls.error()));
      auto again = dial(settings, deadline, timeout, cancel, watches);
      if (!again) return std::unexpected(std::move(again.error()));
      if (plain) {
        stream->stream.emplace<net::TcpStream>(std::move(*again));
      } else {
        // A slow TLS server: the handshake again with the rest of the time-out.
        tls = TlsStream::connect(*settings.tls, again->release(), settings.request, deadline);
        if (!tls) return std::unexpected(stream_failure(tls.error()));
      }
    }
    if (tls) stream->stream.emplace<TlsStream>(std::move(*tls));
  }
  std::shared_ptr<Connection> connection(new Connection(std::move(stream)));
  if (created) created(connection);
  const Deadline answered_by = std::max(deadline, start + settings.answer_timeout);

  if (settings.password && !settings.password->empty()) {
    Words auth = {"AUTH"};
    if (settings.username) auth.push_back(*settings.username);
    auth.push_back(*settings.password);
    auto reply = connection->send(auth, answered_by);
    if (!reply) return std::unexpected(reply.error());
    if (reply->is_error() && settings.username && reply->text != "WRONGPASS" && reply->text != "BUSY") {
      // A server without ACL users refuses the two-word form.
      reply = connection->send({"AUTH", *settings.password}, answered_by);
      if (!reply) return std::unexpected(reply.error());
    }
    if (reply->is_error()) {
      Failure failure = Failure::from_reply(*reply);
      // A busy server has not judged the sign-in.
      if (failure.code != "WRONGPASS" && failure.code != "NOAUTH" && failure.code != "BUSY") {
        failure.type = Failure::Type::auth;
      }
      return std::unexpected(std::move(failure));
    }
  }
  std::vector<Words> commands;
  if (settings.report_library) {
    // Servers before 7.2 have no SETINFO; their refusal is expected.
    commands.push_back({"CLIENT", "SETINFO", "LIB-NAME", std::string(kClientLibraryName)});
    commands.push_back({"CLIENT", "SETINFO", "LIB-VER", std::string(kClientLibraryVersion)});
  }
  const std::size_t reported = commands.size();
  commands.insert(commands.end(), introduction.begin(), introduction.end());
  if (commands.empty()) return connection;
  auto replies = connection->pipeline(commands, answered_by, false);
  if (!replies) return std::unexpected(replies.error());
  if (replies->size() != commands.size()) {
    return std::unexpected(Failure::io_failure(Failure::Io::other, "The server did not answer each command of the connect."));
  }
  if (answers) answers->assign(std::make_move_iterator(replies->begin() + static_cast<std::ptrdiff_t>(reported)),
                               std::make_move_iterator(replies->end()));
  return connection;
}

void Connection::fail_all(const Failure& failure) {
  std::lock_guard lock(read_mutex_);
  if (!broken_) broken_ = failure;
  turn_.notify_all();
}

bool Connection::tls() const { return stream_->is_tls(); }

std::optional<std::chrono::milliseconds> Connection::quiet_for() const {
  // The socket stays open until the connection goes (an interrupt only
  // shuts it down), so its number is safe to ask about from another thread.
  const int fd = std::visit([](const auto& stream) { return stream.native_fd(); }, stream_->stream);
  return net::socket_quiet_for(fd);
}

bool Connection::broken() const {
  std::lock_guard lock(read_mutex_);
  return broken_.has_value();
}

bool Connection::sound_for_reuse() {
  std::lock_guard write(write_mutex_);
  std::lock_guard lock(read_mutex_);
  if (broken_) return false;
  if (serving_ != next_ticket_) return true;
  if (std::optional<Failure> stray = stray_input()) {
    broken_ = std::move(stray);
    stream_->interrupt();
    return false;
  }
  return true;
}

void Connection::interrupt() {
  stream_->interrupt();
  fail_all(Failure::io_failure(Failure::Io::other, "The connection was interrupted."));
}

namespace {

Failure unsent(Failure failure) {
  failure.unsent = true;
  return failure;
}

}  // namespace

Outcome<std::vector<Reply>> Connection::exchange(const std::vector<Words>& commands, Deadline deadline,
                                                 Keep keep) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard write(write_mutex_);
    {
      std::lock_guard lock(read_mutex_);
      if (broken_) return std::unexpected(unsent(*broken_));
      if (serving_ == next_ticket_) {
        if (std::optional<Failure> stray = stray_input()) {
          broken_ = stray;
          stream_->interrupt();
          return std::unexpected(unsent(std::move(*stray)));
        }
      }
    }
    std::string bytes;
    for (const Words& words : commands) bytes += encode_command(words);
    ticket = next_ticket_++;
    auto written = stream_->write_all(bytes, deadline);
    if (!written) {
      Failure failure = stream_failure(written.error());
      fail_all(failure);
      return std::unexpected(std::move(failure));
    }
  }
  std::unique_lock lock(read_mutex_);
  const bool my_turn = turn_.wait_until(lock, deadline, [&] { return broken_ || serving_ == ticket; });
  if (broken_) return std::unexpected(*broken_);
  if (!my_turn) {
    // Replies are matched by order, so a caller that stops waiting leaves
    // the stream out of step: the connection is given up.
    Failure failure = Failure::io_failure(Failure::Io::timed_out, "Timed out waiting for the server.");
    broken_ = failure;
    turn_.notify_all();
    stream_->interrupt();
    return std::unexpected(std::move(failure));
  }
  read_deadline_ = deadline;
  stream_failure_.reset();
  reader_.set_bulk_keep(keep.bulk);
  reader_.set_items_keep(keep.items);
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto next = reader_.read();
    if (auto* failed = std::get_if<ReadFailure>(&next)) {
      Failure failure = failed->type == ReadFailure::Type::io && stream_failure_
                            ? *stream_failure_
                            : read_failure(*failed);
      broken_ = failure;
      turn_.notify_all();
      return std::unexpected(std::move(failure));
    }
    replies.push_back(std::move(std::get<Reply>(next)));
  }
  // This client subscribes to nothing, so a push is never an answer; and
  // bytes past the replies that no later request can own were not asked for.
  std::optional<Failure> fault;
  if (std::ranges::any_of(replies, [](const Reply& r) { return r.kind == ReplyKind::push; })) {
    fault = protocol_failure("The server sent a push message, but this client subscribes to nothing.");
  } else if (reader_.buffered() > 0 && next_ticket_ == ticket + 1) {
    fault = protocol_failure(std::string(kUnasked));
  }
  if (fault) {
    broken_ = fault;
    turn_.notify_all();
    stream_->interrupt();
    return std::unexpected(std::move(*fault));
  }
  ++serving_;
  turn_.notify_all();
  return replies;
}

std::optional<Failure> Connection::stray_input() {
  if (reader_.buffered() > 0) return protocol_failure(std::string(kUnasked));
  if (!stream_->input_waiting()) return std::nullopt;
  // One read tells a close from bytes sent out of turn.
  char probe[512];
  auto got = stream_->read_some(probe, Clock::now() + kStrayReadLimit);
  if (!got) return stream_failure(got.error());
  if (*got == 0) return Failure::io_failure(Failure::Io::eof, "The server closed the connection.");
  return protocol_failure(std::string(kUnasked));
}

Outcome<Reply> Connection::send(const Words& words, Deadline deadline, Keep keep) {
  auto replies = exchange({words}, deadline, keep);
  if (!replies) return std::unexpected(replies.error());
  return std::move(replies->front());
}

Outcome<Reply> Connection::command(const Words& words, Deadline deadline) {
  auto reply = send(words, deadline);
  if (!reply) return reply;
  if (reply->is_error()) return std::unexpected(Failure::from_reply(*reply));
  return reply;
}

Outcome<std::vector<Reply>> Connection::pipeline(const std::vector<Words>& commands, Deadline deadline,
                                                 bool atomic) {
  if (!atomic) return exchange(commands, deadline, {});
  std::vector<Words> wrapped;
  wrapped.reserve(commands.size() + 2);
  wrapped.push_back({"MULTI"});
  wrapped.insert(wrapped.end(), commands.begin(), commands.end());
  // EXEC goes out only once the server has queued the rest: a wait that is
  // interrupted before then (a cancel, a time-out) leaves the connection
  // closed with the transaction unrun, whatever the server does later.
  auto replies = exchange(wrapped, deadline, {});
  if (!replies) return std::unexpected(replies.error());
  auto ran = exchange({{"EXEC"}}, deadline, {});
  if (!ran) return std::unexpected(ran.error());
  replies->push_back(std::move(ran->front()));
  const Reply& exec = replies->back();
  // EXEC answers each queued command once; another count belongs to no
  // request of ours.
  if (exec.kind == ReplyKind::array && exec.items.size() != commands.size()) {
    Failure failure = protocol_failure(fmt::format("The server answered {} commands of a transaction with {} replies.",
                                                   commands.size(), exec.items.size()));
    fail_all(failure);
    stream_->interrupt();
    return std::unexpected(std::move(failure));
  }
  if (exec.is_error()) {
    Failure failure = Failure::from_reply(exec);
    failure.type = Failure::Type::exec_abort;
    // The first queued command the server refused says why.
    for (std::size_t i = 1; i + 1 < replies->size(); ++i) {
      if ((*replies)[i].is_error()) {
        failure.description = Failure::from_reply((*replies)[i]).description;
        break;
      }
    }
    return std::unexpected(std::move(failure));
  }
  if (exec.kind == ReplyKind::nil) {
    Failure failure;
    failure.type = Failure::Type::exec_abort;
    failure.code = "EXECABORT";
    failure.description = "EXECABORT The transaction was aborted by a watched key.";
    return std::unexpected(std::move(failure));
  }
  return exec.items;
}

}  // namespace cv::redis
