/*
 * Opens a CQL connection to the first contact point that accepts TCP, does the TLS, STARTUP,
 * authentication and USE steps, and then carries many requests at once over that one socket. Each
 * request takes a stream id, and its answer is matched by that id. There is no reader thread: the
 * threads waiting in exchange take turns reading, and file the answers of the others as they come.
 * mutex_ guards the table of pending requests and the frame reader, io_ guards the byte stream,
 * and io_ must not be taken while mutex_ is held. Once broken_ is set the connection stays failed,
 * and new requests are refused at once.
 */
#include "engines/cassandra/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/net/tcp_connect.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "engines/cassandra/errors.hpp"

namespace cv::cassandra {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// Stream ids are signed 16-bit numbers, and the negative ones belong to the server, so a client
// has 0 to 32767: 32768 requests at most.
constexpr std::int16_t kMaxStreamId = 32767;
// How long a waiting request sleeps before it looks at its cancel flag and
// deadline again, and a bound for one read once bytes are waiting.
constexpr auto kWaitSlice = std::chrono::milliseconds(25);
// It also caps a write, so a request with a distant deadline cannot hold io_ for longer than this.
constexpr auto kReadBound = std::chrono::seconds(30);
// A frame begun with no byte of it for this long when a request gives up
// is taken as cut short: the server will not send its rest.
constexpr auto kNoProgressBound = std::chrono::milliseconds(500);
// How long a node may take to answer OPTIONS before it counts as gone:
// a node that is only busy with a slow query answers it at once.
constexpr auto kHeartbeatBound = std::chrono::seconds(1);

// Accepts 0 to 65535 with an optional plus sign. The limit of five characters keeps the value far
// from overflow, and the check of the end pointer refuses text such as 90a2, where parsing stops
// early.
bool is_port(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() && value <= 65535;
}

// Expects text that is_port accepted: a parse error would go unnoticed here, and a value above
// 65535 would be cut by the cast.
std::uint16_t port_of(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  unsigned value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return static_cast<std::uint16_t>(value);
}

std::string strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

}  // namespace

// Splits a comma-separated list and gives the default port to entries without one. With port 9042,
// "a, b:9043,,[::1]:9044" becomes a on 9042, b on 9043 and ::1 on 9044; the empty piece is
// dropped.
std::vector<ContactPoint> contact_points(std::string_view hosts, std::uint16_t port) {
  std::vector<ContactPoint> out;
  std::size_t at = 0;
  while (at <= hosts.size()) {
    std::size_t comma = hosts.find(',', at);
    if (comma == std::string_view::npos) comma = hosts.size();
    std::string_view piece = sql_text::trim_spaces(hosts.substr(at, comma - at));
    at = comma + 1;
    if (piece.empty()) continue;
    const auto colons = std::count(piece.begin(), piece.end(), ':');
    // Two or more colons without brackets mean an address such as fe80::1, whose last group would
    // otherwise be taken for a port.
    if (colons >= 2 && piece.front() != '[') {
      out.push_back({std::string(piece), port});  // a bare IPv6 address
      continue;
    }
    const std::size_t last = piece.rfind(':');
    // In a bracketed entry the colon must follow the closing bracket. "[::1" ends in something
    // like a port, but the character before that colon is another colon, so the entry is kept
    // whole with the default port.
    if (last != std::string_view::npos && is_port(piece.substr(last + 1)) &&
        (piece.front() != '[' || piece[last - 1] == ']')) {
      out.push_back({strip_brackets(piece.substr(0, last)), port_of(piece.substr(last + 1))});
      continue;
    }
    out.push_back({strip_brackets(piece), port});
  }
  return out;
}

// ---- opening ------------------------------------------------------------------

Result<std::unique_ptr<CqlConnection>> CqlConnection::open(const ConnectSettings& settings,
                                                           const std::optional<std::string>& keyspace) {
  // Only a failed TCP connect moves on to the next point. Once a node has accepted, a TLS, login
  // or keyspace failure ends the whole attempt with that error.
  const ConnectRequest& request = settings.request;
  const ConnConfig& config = request.config;
  // A configured time-out of zero becomes one second.
  const auto timeout = std::chrono::seconds(std::max<std::uint32_t>(config.connect_timeout_secs, 1));
  const std::string password = request.password.value_or("");
  // Error text may repeat what was sent, so the password is masked in it. With no password there
  // is nothing to look for.
  const auto masked = [&](AppError e) { return password.empty() ? e : redact_error_with(std::move(e), password); };
  const auto connect_failed = [&](std::string_view text, bool keyspace_switch) {
    return std::unexpected(masked(cql_connect_error(text, keyspace_switch)));
  };

  const std::vector<ContactPoint> configured = contact_points(config.host, config.port);
  std::vector<ContactPoint> dial = configured;
  // Through a tunnel only its local end is dialled; TLS still names the
  // first configured host.
  if (request.tunnel_addr) dial = {{request.tunnel_addr->ip_text(), request.tunnel_addr->port}};
  if (dial.empty()) return connect_failed("no contact point was given", false);

  std::string last_failure;
  for (const ContactPoint& point : dial) {
    // Each point gets a fresh deadline, which its TCP connect, TLS handshake and CQL steps share.
    // With three points and 5 s, the TCP attempts alone can take up to 15 s.
    const auto deadline = Clock::now() + timeout;
    net::TcpResult tcp = net::tcp_connect(point.host, point.port, deadline);
    if (std::holds_alternative<net::TcpTimedOut>(tcp)) {
      last_failure = fmt::format("{}:{}: timed out", point.host, point.port);
      continue;
    }
    if (auto* failed = std::get_if<net::TcpFailed>(&tcp)) {
      last_failure = fmt::format("{}:{}: {}", point.host, point.port,
                                 failed->error_number == 0 ? std::string("the name resolves to no address")
                                                           : std::string(std::strerror(failed->error_number)));
      continue;
    }
    net::UniqueFd fd = std::move(std::get<net::UniqueFd>(tcp));
    std::unique_ptr<CqlConnection> connection;
    if (!settings.tls) {
      connection.reset(new CqlConnection(net::AnyStream{net::TcpStream(std::move(fd))}));
    } else {
      const std::string& name = request.tunnel_addr && !configured.empty() ? configured.front().host : point.host;
      Result<TlsStream> tls = TlsStream::connect(*settings.tls, fd.release(), name, deadline);
      if (!tls) {
        AppError failed = masked(cql_connect_error(tls.error().message, false));
        // Without verification a failed handshake is most often a server
        // that speaks plain text, and these modes never fall back to it.
        if (config.ssl_mode == SslMode::prefer || config.ssl_mode == SslMode::require) {
          failed.action = fmt::format(
              "SSL mode `{}` always uses TLS and never falls back to plain text. If the server does "
              "not accept TLS, choose SSL mode `disable` only if this network is trusted.",
              ssl_mode_name(config.ssl_mode));
        }
        return std::unexpected(std::move(failed));
      }
      connection.reset(new CqlConnection(net::AnyStream{std::move(*tls)}));
    }

    // When the ERROR body itself cannot be decoded, the decoding failure stands in for the
    // server's message.
    const auto server_error = [](const Frame& f) {
      Result<ServerError> e = read_error(f.body);
      return e ? e->message : e.error().message;
    };
    // One setup request within the point's deadline. It passes no cancel flag and no heartbeat:
    // nothing else is in flight yet, and a silent node is simply reported as a time-out.
    const auto ask = [&](const std::function<std::string(std::int16_t)>& build) -> Result<Frame> {
      Answer<Frame> answer = connection->exchange(build, deadline, nullptr, false);
      if (!answer && answer.error().kind == RequestFailure::Kind::timed_out) {
        // A node that accepted and then said nothing gives no text of its own.
        return std::unexpected(AppError::with_kind_hint(
            ErrorKind::timeout, fmt::format("Timed out connecting to {}:{}.", point.host, point.port)));
      }
      if (!answer) return std::unexpected(AppError::network(answer.error().text));
      return std::move(*answer);
    };
    // A time-out already names the host and port, so it is passed on unchanged; other texts go
    // through cql_connect_error.
    const auto ask_failed = [&](AppError e, bool keyspace_switch) -> Result<std::unique_ptr<CqlConnection>> {
      if (e.kind == ErrorKind::timeout) return std::unexpected(std::move(e));
      return connect_failed(e.message, keyspace_switch);
    };
    Result<Frame> started = ask([](std::int16_t id) {
      return encode_startup(id, kDriverName, kDriverVersion, "Corvalith");
    });
    if (!started) return ask_failed(std::move(started.error()), false);
    if (started->header.opcode == Opcode::error) return connect_failed(server_error(*started), false);
    // A node that needs no login answers READY and skips this branch. Otherwise a single
    // AUTH_RESPONSE is sent, and only AUTH_SUCCESS is accepted; a further challenge ends the
    // attempt.
    if (started->header.opcode == Opcode::authenticate) {
      if (sql_text::trim_spaces(config.username).empty()) {
        return connect_failed("The server asks for authentication; set a username and password.", false);
      }
      Result<Frame> auth = ask([&](std::int16_t id) { return encode_auth_response(id, config.username, password); });
      if (!auth) return ask_failed(std::move(auth.error()), false);
      if (auth->header.opcode == Opcode::error) return connect_failed(server_error(*auth), false);
      if (auth->header.opcode != Opcode::auth_success) {
        return connect_failed("The server asked for more than the password authentication answers.", false);
      }
    } else if (started->header.opcode != Opcode::ready) {
      return connect_failed("The server did not answer STARTUP as a CQL node does.", false);
    }
    // USE sets the keyspace for the connection it runs on, so it has to be sent here, before the
    // connection is handed out.
    if (keyspace) {
      QueryParameters p;
      Result<Frame> used = ask([&](std::int16_t id) { return encode_query(id, "USE " + *keyspace, p, false); });
      if (!used) return ask_failed(std::move(used.error()), true);
      if (used->header.opcode == Opcode::error) return connect_failed(server_error(*used), true);
    }
    return connection;
  }
  // Reached only when no point accepted a TCP connection; the text is that of the last one tried.
  return connect_failed(last_failure, false);
}

CqlConnection::~CqlConnection() { shut_down(); }

// Takes neither lock, so it does not have to wait for a thread that is busy reading or writing.
void CqlConnection::shut_down() { stream_.interrupt(); }

int CqlConnection::native_fd() const {
  return std::visit([](const auto& s) { return s.native_fd(); }, stream_.stream);
}

std::optional<std::string> CqlConnection::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

// Includes abandoned requests, whose ids stay taken until their late answers arrive.
std::size_t CqlConnection::streams_in_use() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// The caller holds mutex_. The first reason is kept, so a follow-up failure does not hide the
// cause. The waiting threads own their Pending through a shared_ptr, so erasing the entries here
// leaves them something to look at when they wake.
void CqlConnection::fail_locked(std::string why) {
  if (!broken_) broken_ = std::move(why);
  for (auto it = pending_.begin(); it != pending_.end();) {
    it->second->done = true;
    it = pending_.erase(it);
  }
  answered_.notify_all();
}

// ---- requests -----------------------------------------------------------------

Answer<Frame> CqlConnection::exchange(const std::function<std::string(std::int16_t)>& build,
                                      Clock::time_point deadline, const std::atomic<bool>* cancel, bool heartbeat) {
  auto pending = std::make_shared<Pending>();
  std::int16_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(RequestFailure{RequestFailure::Kind::lost, *broken_});
    // Refusing at 32768 entries also guarantees that the search for a free id below comes to an
    // end.
    if (pending_.size() > static_cast<std::size_t>(kMaxStreamId)) {
      return std::unexpected(RequestFailure{RequestFailure::Kind::busy, "every stream of the connection is in use"});
    }
    // Goes on from the last id instead of reusing the lowest free one. After 32767 it wraps to 0
    // and skips ids still pending.
    id = next_stream_;
    while (pending_.contains(id)) id = id == kMaxStreamId ? 0 : static_cast<std::int16_t>(id + 1);
    next_stream_ = id == kMaxStreamId ? 0 : static_cast<std::int16_t>(id + 1);
    // Registered before the frame is sent: another thread may read the answer before this one is
    // back from the write, and an id not in the table would fail the connection.
    pending_[id] = pending;
  }
  const std::string bytes = build(id);
  // Taken before the write, so bytes that arrive while it runs also count as a sign of life.
  const Clock::time_point sent_at = Clock::now();
  {
    // The lock spans the whole frame, since two frames mixed on the wire could not be told apart.
    // A failed write may have sent part of a frame, so it fails the connection and not just this
    // request.
    std::lock_guard io(io_);
    Result<void> sent = stream_.write_all(bytes, std::min(deadline, Clock::now() + kReadBound));
    if (!sent) {
      std::lock_guard lock(mutex_);
      fail_locked(sent.error().message);
      return std::unexpected(RequestFailure{RequestFailure::Kind::lost, sent.error().message});
    }
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    // Looked at first, so an answer that has already arrived wins over a cancel, a passed deadline
    // or a connection that broke afterwards.
    if (pending->frame) {
      pending_.erase(id);
      return std::move(*pending->frame);
    }
    if (pending->done || broken_) {
      return std::unexpected(RequestFailure{RequestFailure::Kind::lost, broken_.value_or("the connection closed")});
    }
    const bool cancelled = cancel && cancel->load();
    if (cancelled || Clock::now() >= deadline) {
      if (reader_.holds_partial() && Clock::now() - last_input_ >= kNoProgressBound) {
        // Waiting longer would not help: every later answer would be read
        // as the rest of this frame.
        fail_locked("The server stopped sending in the middle of a frame.");
        return std::unexpected(RequestFailure{RequestFailure::Kind::lost, *broken_});
      }
      // The entry stays in the table so that its id is not given out again. Otherwise the late
      // answer could be delivered to a newer request; read_once drops it and frees the id.
      pending->abandoned = true;
      const RequestFailure gave_up{cancelled ? RequestFailure::Kind::cancelled : RequestFailure::Kind::timed_out, ""};
      // Bytes since the request went out show the node alive; silence may
      // mean a node that will never answer anything on this connection, and
      // keeping it would make every later request wait out its time-out.
      if (!heartbeat || last_input_ >= sent_at) return std::unexpected(gave_up);
      // The heartbeat goes through exchange, which locks mutex_ itself, so keeping the lock here
      // would deadlock. It passes false for its own heartbeat, which stops the recursion after one
      // level.
      lock.unlock();
      if (answers_heartbeat()) return std::unexpected(gave_up);
      lock.lock();
      fail_locked(fmt::format("The server stopped answering: nothing came back for the {} request, "
                              "nor for a heartbeat within {} s.",
                              cancelled ? "cancelled" : "timed-out", kHeartbeatBound.count()));
      return std::unexpected(RequestFailure{RequestFailure::Kind::lost, *broken_});
    }
    // Another thread is reading and will file this answer too. The wait is cut into slices because
    // setting the cancel flag does not notify anyone.
    if (reading_) {
      answered_.wait_for(lock, kWaitSlice);
      continue;
    }
    // The flag, not the lock, marks who reads. mutex_ is free during the read, so other threads
    // can still register and send requests.
    reading_ = true;
    lock.unlock();
    read_once(std::min(deadline, Clock::now() + kWaitSlice));
    lock.lock();
    reading_ = false;
    // Wakes the threads whose answers were just filed, and lets one of the others take over
    // reading when this one leaves.
    answered_.notify_all();
  }
}

bool CqlConnection::answers_heartbeat() {
  // Any answer on its stream will do: even an ERROR comes from a node
  // that still reads this connection.
  return exchange(encode_options, Clock::now() + kHeartbeatBound, nullptr, false).has_value();
}

// Waits for input without io_, so an idle connection does not hold up writers; the lock is taken
// only once poll has returned something to act on. An error of poll other than EINTR goes on to
// the read, which then meets the state of the socket.
void CqlConnection::read_once(Clock::time_point until) {
  pollfd entry{native_fd(), POLLIN, 0};
  const int wait = net::remaining_ms(until, static_cast<int>(kWaitSlice.count()));
  const int ready = ::poll(&entry, 1, wait);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return;
  std::string buffer(kReadChunk, '\0');
  Result<std::size_t> got;
  {
    std::lock_guard io(io_);
    got = stream_.read_some(buffer, Clock::now() + kReadBound);
  }
  std::lock_guard lock(mutex_);
  if (!got) return fail_locked(got.error().message);
  if (*got == 0) return fail_locked("The server closed the connection.");
  // Bytes for any stream count. exchange uses this time both to spot a stalled frame and to decide
  // whether a heartbeat is needed.
  last_input_ = Clock::now();
  reader_.feed({reinterpret_cast<const std::uint8_t*>(buffer.data()), *got});
  // One read can bring several frames or only part of one. Whole frames are filed in turn, and the
  // rest stays in reader_ for the next read.
  for (;;) {
    Result<std::optional<Frame>> next = reader_.next();
    if (!next) return fail_locked(next.error().message);
    if (!*next) return;
    Frame& frame = **next;
    if (frame.header.stream < 0) {
      // The connection never registers for events.
      return fail_locked(fmt::format("The server sent a frame nobody asked for: an event on stream {}",
                                     frame.header.stream));
    }
    // The entry of a delivered answer stays until its exchange collects it, which is how a second
    // answer on the same id is noticed.
    auto it = pending_.find(frame.header.stream);
    const bool answered = it != pending_.end() && it->second->frame.has_value();
    if (it == pending_.end() || answered) {
      // Of two answers on one stream, which is the right one cannot be told.
      if (answered) it->second->frame.reset();
      return fail_locked(fmt::format("The server sent a frame nobody asked for: an answer to stream {}, which {}",
                                     frame.header.stream, answered ? "was answered already" : "was never asked"));
    }
    // The late answer of a request that gave up is dropped, and its id becomes free again.
    if (it->second->abandoned) {
      pending_.erase(it);
      continue;
    }
    it->second->frame = std::move(frame);
  }
}

}  // namespace cv::cassandra
