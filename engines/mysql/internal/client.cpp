// MariaDB Connector/C behind the engine's connection and result types.
#include "engines/mysql/internal/client.hpp"
#include "core/net/socket_bytes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mysql.h>
// The peer certificate is reached through the connection's TLS layer, whose
// types the connector ships for plugin authors.
#define HAVE_TLS
// The connector's header below uses uchar in its structs and shows the TLS member of the
// connection layer only when HAVE_TLS is defined, so both have to stay above its include.
typedef unsigned char uchar;
#include <ma_pvio.h>

#include "core/conn_config.hpp"
#include "core/tls/tls_config.hpp"
#include "engines/mysql/errors.hpp"

// Exported by the connector: a hook called with the bytes of every read and
// write of every connection. It is the only place where the server's
// greeting can be inspected before the client answers it.
extern "C" int ma_pvio_register_callback(
    my_bool register_callback,
    void (*callback_function)(int mode, MYSQL* mysql, const unsigned char* buffer, size_t length));

namespace cv::mysql {
namespace {

// Bit 11 of the flags (0x0800). It lies in the low 16 bits, so the first two capability bytes of
// the greeting are enough to test it.
constexpr unsigned long kClientSslCapability = 2048;  // CLIENT_SSL

// What the greeting hook learns about one connection attempt; shared with
// the thread that waits for the attempt's deadline.
struct ConnectWatch {
  // This flag, the greeting bytes, greeting_read and no_tls are touched only by the connecting
  // thread, so they need no lock.
  bool tls_required = false;
  std::string greeting;  // the bytes read so far, until the capabilities are known
  bool greeting_read = false;
  // Set by the hook just before it shuts the socket, so that open_watched can tell this refusal
  // from an ordinary failed connect.
  bool no_tls = false;

  // Guards fd, abandoned, greeting_arriving and signing_in, which the connecting thread and the
  // thread keeping the deadline both use.
  std::mutex mutex;
  int fd = -1;  // the attempt's socket while it may still be used
  // Set once the deadline has passed. The connecting thread looks at it wherever it publishes a
  // socket, because the other thread can only shut a socket it has been shown.
  bool abandoned = false;
  // Bytes of the greeting came, and not yet all it takes to tell it.
  bool greeting_arriving = false;
  // A server's greeting came whole: the sign-in (and the setup statements)
  // wait on its answers.
  bool signing_in = false;
};

// The hook gets no argument of its own, so the attempt reaches it through this thread-local. It is
// set only around mysql_real_connect; on a thread with no attempt under way it is null and the
// hook returns at once.
thread_local ConnectWatch* t_watch = nullptr;

// The longest a link that still carries the server's bytes, slowly, is
// silent between two of them.
constexpr std::chrono::milliseconds kStillHeard{800};

// The capability flags of a protocol-10 greeting, once enough bytes came.
std::optional<unsigned long> greeting_capabilities(std::string_view packet, bool& complete) {
  // True means that further bytes would change nothing, which is not the same as having found
  // capabilities: an error packet is complete and still yields nullopt.
  complete = false;
  // Four bytes of packet header and at least one of payload, the protocol number.
  if (packet.size() < 5) return std::nullopt;
  const std::string_view payload = packet.substr(4);
  if (static_cast<unsigned char>(payload[0]) != 10) {
    complete = true;  // an error packet or an old protocol: the client decides
    return std::nullopt;
  }
  // The server's version text starts at payload byte 1 and ends with a NUL. Until that NUL has
  // come, the place of the capabilities is unknown.
  const std::size_t version_end = payload.find('\0', 1);
  if (version_end == std::string_view::npos) return std::nullopt;
  // connection id (4), first scramble part (8), filler (1), capabilities (2)
  const std::size_t caps = version_end + 1 + 4 + 8 + 1;
  // With version "8.0.36" the text fills bytes 1 to 6 and the NUL is byte 7, so caps is 7 + 1 + 4
  // + 8 + 1 = 21 and 23 payload bytes are needed.
  if (payload.size() < caps + 2) return std::nullopt;
  complete = true;
  // The two bytes come low byte first: FF F7 reads as 0xF7FF, in which bit 0x0800 is clear, so
  // such a server offers no TLS.
  return static_cast<unsigned long>(static_cast<unsigned char>(payload[caps])) |
         (static_cast<unsigned long>(static_cast<unsigned char>(payload[caps + 1])) << 8);
}

// Runs inside the library's own reads, on the thread that called mysql_real_connect. It gathers
// the greeting across as many reads as it takes, keeps the watch up to date for the waiting
// thread, and stops looking once the greeting is complete.
void on_pvio(int mode, MYSQL* mysql, const unsigned char* buffer, size_t length) {
  ConnectWatch* watch = t_watch;
  if (watch == nullptr || watch->greeting_read || mode != 0) return;
  // A failed read reports its -1 as the length.
  if (static_cast<std::ptrdiff_t>(length) <= 0) return;
  {
    // The first read is where the socket becomes known to the waiting thread. If the deadline
    // passed before that, connect_by had no descriptor to shut, so the shutdown falls to this
    // thread.
    std::lock_guard lock(watch->mutex);
    if (watch->fd < 0) watch->fd = static_cast<int>(mysql_get_socket(mysql));
    if (watch->abandoned) ::shutdown(watch->fd, SHUT_RDWR);
  }
  // The bytes are parsed again from the start on each read, so a greeting split at any point, even
  // inside its header, gives the same result.
  watch->greeting.append(reinterpret_cast<const char*>(buffer), length);
  bool complete = false;
  const std::optional<unsigned long> caps = greeting_capabilities(watch->greeting, complete);
  {
    std::lock_guard lock(watch->mutex);
    // Both flags change under one lock, so the waiting thread sees a consistent pair. An error
    // packet leaves both false: it is complete but has no capabilities.
    watch->greeting_arriving = !complete;
    watch->signing_in = caps.has_value();
  }
  if (!complete) return;
  watch->greeting_read = true;
  if (watch->tls_required && caps && (*caps & kClientSslCapability) == 0) {
    // Refuse before the client sends its credentials in the clear.
    watch->no_tls = true;
    // The lock keeps this shutdown in order with the one connect_by may make on the same
    // descriptor. The library's next use of the socket fails, which ends mysql_real_connect.
    std::lock_guard lock(watch->mutex);
    ::shutdown(watch->fd, SHUT_RDWR);
  }
}

// Shuts a connection's socket down half way through a reply, so that a
// call waiting on it returns. Its close, whoever closes it, is then a
// reset, not a FIN: the server may be blocked writing rows nobody reads,
// and only a reset fails that write (and frees the statement's locks) at
// once rather than at the server's write time-out.
void break_off(int fd) {
  // Linger on with a time of 0 seconds makes the later close discard unsent data and send a reset.
  // The option is set before the shutdown, so it is in force by the time anyone closes the socket.
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd, SHUT_RDWR);
}

// Has to be read before the next call on the same handle, which replaces the error held there.
ClientFailure connection_failure(MYSQL* m) {
  return ClientFailure{mysql_errno(m), mysql_sqlstate(m), mysql_error(m)};
}

// The number and texts live in the statement handle, so this must run before mysql_stmt_close.
// run_change relies on that order: it builds the error first and drops the statement afterwards.
ClientFailure statement_failure(MYSQL_STMT* st) {
  return ClientFailure{mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st)};
}

AppError parameter_count_error(unsigned long expected, std::size_t given) {
  return AppError::invalid_input(fmt::format(
      "The statement has {} parameter(s) but {} value(s) were given.", expected, given));
}

// Names are copied out of the field array, which belongs to the result. run_prepared frees its
// metadata right after this call and goes on using the descriptions.
std::vector<ColumnDesc> describe_fields(const MYSQL_FIELD* fields, unsigned count) {
  std::vector<ColumnDesc> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = fields[i];
    // MariaDB names the format of a JSON column (a LONGTEXT to the protocol)
    // and of a JSON function's result; MySQL sends its own JSON type code.
    MARIADB_CONST_STRING format{};
    // The attribute call returns 0 when it filled in the format; only then is the text compared.
    const bool json_format =
        mariadb_field_attr(&format, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 &&
        std::string_view(format.str, format.length) == "json";
    out.push_back(ColumnDesc{std::string(f.name, f.name_length), static_cast<std::uint8_t>(f.type),
                             static_cast<std::uint16_t>(f.flags),
                             static_cast<std::uint16_t>(f.charsetnr),
                             static_cast<std::uint8_t>(f.decimals), json_format});
  }
  return out;
}

bool is_ip_text(std::string_view host) {
  // Sixteen bytes hold an IPv6 address, the longer of the two forms; the parsed address itself is
  // not used.
  unsigned char buf[16];
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Whether the peer certificate of a TLS connection is valid for `host`.
bool peer_matches_host(MYSQL* m, const std::string& host) {
  MARIADB_PVIO* pvio = m->net.pvio;
  // Without a TLS layer there is no certificate to compare, and that counts as a mismatch, so
  // open_watched refuses the connection.
  if (pvio == nullptr || pvio->ctls == nullptr || pvio->ctls->ssl == nullptr) return false;
  SSL* ssl = static_cast<SSL*>(pvio->ctls->ssl);
  // This call hands over a reference of its own, hence the X509_free below on the way out.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return false;
  const bool ok = is_ip_text(host) ? X509_check_ip_asc(cert, host.c_str(), 0) == 1
                                   : X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
  X509_free(cert);
  return ok;
}

// Option calls that fail are ignored: the connection works without them, only with other timing.
void set_socket_options(MYSQL* m, std::uint32_t keepalive_secs) {
  const int fd = static_cast<int>(mysql_get_socket(m));
  if (fd < 0) return;
  // Small requests go out at once instead of waiting to be joined with later data.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Zero seconds turns keepalive off explicitly rather than leaving the socket's default.
  int keepalive = keepalive_secs > 0 ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, sizeof keepalive);
  // One value serves as idle time and as interval: with 30, the first probe goes out after 30
  // quiet seconds and unanswered ones repeat every 30 seconds.
  if (keepalive_secs > 0) {
    int idle = static_cast<int>(keepalive_secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  }
}

// A connection that was shut down earlier (an abandoned result).
AppError closed_error() {
  // 2006 is the client library's own number for a server that has gone away, so this error takes
  // the same mapping as one the library reports.
  return mysql_app_error(ClientFailure{2006, "HY000", "The connection was closed."});
}

AppError no_tls_error() {
  AppError e = AppError::tls("The server does not support TLS.");
  e.action = "The server does not accept TLS. Choose SSL mode `disable` only if this network is trusted.";
  return e;
}

// One typed output buffer of a prepared statement's result column.
struct ColumnBuffer {
  // Tells which member holds the value. bind_column chooses it and append_value and buffer_cell
  // switch on it, so a new kind needs a branch in all three.
  enum class Kind : std::uint8_t { signed_int, unsigned_int, float32, float64, temporal, bytes };
  Kind kind = Kind::bytes;
  // Holds signed and unsigned integers alike, as the same 64 bits; the kind decides how they are
  // read back.
  std::int64_t integer = 0;
  float f32 = 0;
  double f64 = 0;
  MYSQL_TIME time{};
  // A TIME column: the client marks a zero TIME (midnight, sent as no
  // bytes) as a datetime, so the column's type tells, not the value's.
  bool time_of_day = false;
  // Its size is the room available, not the size of the value, which is in length. After a
  // truncated fetch length is the larger of the two.
  std::vector<char> bytes;
  unsigned long length = 0;
  // The library writes this flag, the one below and length through pointers in the MYSQL_BIND, so
  // a ColumnBuffer must keep its address once it is bound.
  my_bool is_null = 0;
  my_bool error = 0;
};

// Starting room for a text or binary value. A longer one is fetched again by
// ResultStream::Impl::next, and the larger buffer is then kept.
constexpr unsigned long kInitialBytes = 256;

void bind_column(const ColumnDesc& column, ColumnBuffer& buffer, MYSQL_BIND& bind) {
  // Clears everything first, so it must stay ahead of the pointer assignments; fields not set
  // below are then zero.
  std::memset(&bind, 0, sizeof bind);
  bind.is_null = &buffer.is_null;
  bind.error = &buffer.error;
  bind.length = &buffer.length;
  switch (column.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      // Every integer width is widened to 64 bits by the client, so one member serves them all.
      // The unsigned flag goes into both the kind and the bind: without it a BIGINT UNSIGNED above
      // the signed range would be taken for too large.
      buffer.kind = (column.flags & kUnsignedFlag) ? ColumnBuffer::Kind::unsigned_int
                                                   : ColumnBuffer::Kind::signed_int;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &buffer.integer;
      bind.is_unsigned = (column.flags & kUnsignedFlag) ? 1 : 0;
      return;
    case MYSQL_TYPE_FLOAT:
      buffer.kind = ColumnBuffer::Kind::float32;
      bind.buffer_type = MYSQL_TYPE_FLOAT;
      bind.buffer = &buffer.f32;
      return;
    case MYSQL_TYPE_DOUBLE:
      buffer.kind = ColumnBuffer::Kind::float64;
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &buffer.f64;
      return;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      buffer.kind = ColumnBuffer::Kind::temporal;
      buffer.time_of_day = column.type == MYSQL_TYPE_TIME || column.type == MYSQL_TYPE_TIME2;
      // The column's own temporal type is kept, so the client fills MYSQL_TIME without converting
      // between dates and times.
      bind.buffer_type = static_cast<enum_field_types>(column.type);
      bind.buffer = &buffer.time;
      bind.buffer_length = sizeof buffer.time;
      return;
    default:
      buffer.kind = ColumnBuffer::Kind::bytes;
      // Types with no case above arrive as raw bytes. The buffer only grows here, so room gained
      // earlier is not given up.
      if (buffer.bytes.size() < kInitialBytes) buffer.bytes.resize(kInitialBytes);
      bind.buffer_type = MYSQL_TYPE_BLOB;
      bind.buffer = buffer.bytes.data();
      bind.buffer_length = static_cast<unsigned long>(buffer.bytes.size());
      return;
  }
}

// A TIME of 838:59:59 arrives as 838 hours and becomes 34 days and 22 hours (34 * 24 = 816, and
// 838 - 816 = 22). The sign is carried apart from the numbers.
TimeValue time_value(const MYSQL_TIME& t) {
  // The client folds the days of a long time into its hours.
  return TimeValue{t.neg != 0, t.day + t.hour / 24, static_cast<std::uint8_t>(t.hour % 24),
                   static_cast<std::uint8_t>(t.minute), static_cast<std::uint8_t>(t.second),
                   static_cast<std::uint32_t>(t.second_part)};
}

// The fields are copied as they come, so a zero date stays all zeros; nothing here checks the
// calendar.
DateValue date_value(const MYSQL_TIME& t) {
  return DateValue{static_cast<std::uint16_t>(t.year),   static_cast<std::uint8_t>(t.month),
                   static_cast<std::uint8_t>(t.day),     static_cast<std::uint8_t>(t.hour),
                   static_cast<std::uint8_t>(t.minute),  static_cast<std::uint8_t>(t.second),
                   static_cast<std::uint32_t>(t.second_part)};
}

// Appends the buffer's value to `row`, built in place.
void append_value(Row& row, const ColumnBuffer& b) {
  // Tested before the kind, because the buffers are reused from row to row and still hold an
  // earlier value when this one is NULL.
  if (b.is_null) {
    row.emplace_back(std::in_place_type<NullValue>);
    return;
  }
  switch (b.kind) {
    case ColumnBuffer::Kind::signed_int:
      row.emplace_back(std::in_place_type<std::int64_t>, b.integer);
      return;
    case ColumnBuffer::Kind::unsigned_int:
      // Restores the unsigned reading of the shared 64 bits: stored as -1, the value comes out as
      // 18446744073709551615.
      row.emplace_back(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(b.integer));
      return;
    case ColumnBuffer::Kind::float32:
      row.emplace_back(std::in_place_type<float>, b.f32);
      return;
    case ColumnBuffer::Kind::float64:
      row.emplace_back(std::in_place_type<double>, b.f64);
      return;
    case ColumnBuffer::Kind::temporal:
      if (b.time_of_day) {
        row.emplace_back(std::in_place_type<TimeValue>, time_value(b.time));
      } else {
        row.emplace_back(std::in_place_type<DateValue>, date_value(b.time));
      }
      return;
    case ColumnBuffer::Kind::bytes:
      // The length is needed, since the buffer is usually larger than the value and the value may
      // contain NUL bytes.
      row.emplace_back(std::in_place_type<std::string>, b.bytes.data(), b.length);
      return;
  }
}

// The buffer's value as a cell of its column.
Cell buffer_cell(const ColumnDesc& column, const ColumnBuffer& b, const CellCut& cut) {
  if (b.is_null) return Cell::null();
  // Follows the same cases as append_value, but hands the value and its column to the cell
  // conversion together with the cut.
  switch (b.kind) {
    case ColumnBuffer::Kind::signed_int: return mysql_value_to_cell(column, Value(b.integer), cut);
    case ColumnBuffer::Kind::unsigned_int:
      return mysql_value_to_cell(column, Value(static_cast<std::uint64_t>(b.integer)), cut);
    case ColumnBuffer::Kind::float32: return mysql_value_to_cell(column, Value(b.f32), cut);
    case ColumnBuffer::Kind::float64: return mysql_value_to_cell(column, Value(b.f64), cut);
    case ColumnBuffer::Kind::temporal:
      if (b.time_of_day) {
        return mysql_value_to_cell(column, Value(time_value(b.time)), cut);
      }
      return mysql_value_to_cell(column, Value(date_value(b.time)), cut);
    case ColumnBuffer::Kind::bytes:
      return mysql_bytes_to_cell(column, std::string_view(b.bytes.data(), b.length), cut);
  }
  return Cell::null();
}

}  // namespace

void init_client_library() {
  // Each connect passes through here, from several threads at once if need be. The first does the
  // work and the others wait until it is finished.
  static std::once_flag once;
  std::call_once(once, [] {
    ensure_crypto_provider();
    mysql_library_init(0, nullptr, nullptr);
    // The hook is registered once for the whole process, before the first connection made here, so
    // no greeting is missed. Which attempt the bytes belong to is settled by t_watch.
    ma_pvio_register_callback(1, on_pvio);
  });
}

// --- Connection ---------------------------------------------------------------

struct Connection::Impl {
  MYSQL* mysql = nullptr;
  // Kept for the life of the connection: reset() runs the setup statements again, and error()
  // needs the password.
  ClientOptions options;
  // A result was abandoned; the socket is shut. The session asks from
  // other threads whether its connection still stands.
  std::atomic<bool> broken{false};
  bool several = false;  // the server takes several statements in one text
  // The connect completed, its TLS handshake (if any) with it: a reset that
  // the TLS layer reports from now on is the link lost, not a TLS set-up.
  bool handshaken = false;
  // The statement run_change prepared last, its text and its bind buffers.
  MYSQL_STMT* kept = nullptr;
  // Filled only after a successful prepare, so it never names a statement that is not ready to
  // run.
  std::string kept_sql;
  std::vector<MYSQL_BIND> kept_binds;
  std::vector<unsigned long> kept_lengths;

  // What interrupt() reaches from other threads: the socket while the
  // connection is open, and why it was broken off.
  std::mutex interrupt_mutex;
  // Set when the connection is open and put back to -1 under the mutex before the socket is
  // closed.
  int fd = -1;
  // Never cleared once set: an interrupted connection cannot be used again. take_interruption
  // clears only the reason.
  std::atomic<bool> interrupted{false};
  Interruption reason = Interruption::none;
  std::optional<AppError> given_up;  // give_up's error

  // The kept statement goes first, because closing it uses the connection it was prepared on.
  ~Impl() {
    drop_kept();
    close();
  }

  void close() {
    if (mysql == nullptr) return;
    {
      // The descriptor is withdrawn under the lock before mysql_close. Otherwise another thread
      // could shut down a number that the system has already given to a different socket.
      std::lock_guard lock(interrupt_mutex);
      fd = -1;
    }
    mysql_close(mysql);
    // Makes a second call do nothing, as when the destructor runs after quit().
    mysql = nullptr;
  }

  // Either this side gave up on a reply or a failed ping (broken), or another thread broke the
  // socket (interrupted). Calls that would send a statement check this first.
  bool unusable() const { return broken || interrupted.load(); }
  // The failure of a call on a connection that is unusable.
  AppError unusable_error() {
    std::lock_guard lock(interrupt_mutex);
    if (given_up) return *given_up;
    return closed_error();
  }

  void drop_kept() {
    // Also called when nothing is kept; it then only clears the text.
    if (kept != nullptr) mysql_stmt_close(kept);
    kept = nullptr;
    kept_sql.clear();
  }

  // Whatever runs next is one statement again after run_several.
  Result<void> single_statements() {
    // Costs a round trip to the server only after run_several has switched the option on.
    if (!several) return {};
    if (mysql_set_server_option(mysql, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) {
      return std::unexpected(last_error());
    }
    several = false;
    return {};
  }

  AppError error(const ClientFailure& failure) {
    {
      std::lock_guard lock(interrupt_mutex);
      // Whatever failure the broken socket produced, the caller gets the error passed to give_up,
      // which holds the real cause.
      if (given_up) return *given_up;
    }
    const ClientFailure read = handshaken ? after_tls_handshake(failure) : failure;
    if (options.password) return mysql_app_error(read, *options.password);
    return mysql_app_error(read);
  }
  AppError last_error() { return error(connection_failure(mysql)); }

  void abandon() {
    // A second call does nothing. The handle is not closed here: it stays valid for the results
    // and statements still to be freed, and Impl's destructor closes it.
    if (broken) return;
    broken = true;
    const int fd = static_cast<int>(mysql_get_socket(mysql));
    if (fd >= 0) break_off(fd);
  }

  Result<void> run_setup() {
    // The list runs from its last entry to its first: A, B, C reach the server as C, B, A. The
    // first failure ends it, and the rest do not run.
    for (auto it = options.setup.rbegin(); it != options.setup.rend(); ++it) {
      if (mysql_real_query(mysql, it->data(), it->size()) != 0) return std::unexpected(last_error());
      // A setup statement may return rows. They have to be read off the connection before the next
      // statement can be sent.
      MYSQL_RES* res = mysql_store_result(mysql);
      if (res != nullptr) mysql_free_result(res);
    }
    return {};
  }
};

namespace {

// Does the blocking work of a connect on the calling thread and reports its progress through the
// watch. The Impl owns the handle from the moment it exists, so every early return closes whatever
// was opened.
std::expected<std::unique_ptr<Connection::Impl>, ConnectFailure> open_watched(
    const ClientOptions& options, ConnectWatch& watch) {
  init_client_library();
  auto impl = std::make_unique<Connection::Impl>();
  impl->options = options;
  impl->mysql = mysql_init(nullptr);
  if (impl->mysql == nullptr) {
    return std::unexpected(ConnectFailure{false, AppError::internal("out of memory")});
  }
  MYSQL* m = impl->mysql;
  // Without this the library takes the host name "localhost" to mean a Unix socket and leaves the
  // port aside.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned timeout = options.connect_timeout_secs;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // A silent reconnect would give a session without the setup statements, open transaction or
  // prepared statements that the callers count on.
  my_bool off = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  // A server must never make the client send one of its files.
  unsigned no_local_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  if (options.tls) {
    const TlsOptions& tls = *options.tls;
    my_bool on = 1;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    if (tls.ca_file) mysql_options(m, MYSQL_OPT_SSL_CA, tls.ca_file->c_str());
    if (tls.ca_path) mysql_options(m, MYSQL_OPT_SSL_CAPATH, tls.ca_path->c_str());
    if (tls.cert_file) mysql_options(m, MYSQL_OPT_SSL_CERT, tls.cert_file->c_str());
    if (tls.key_file) mysql_options(m, MYSQL_OPT_SSL_KEY, tls.key_file->c_str());
    // This is the library's check, against the host it dials. A certificate that should carry a
    // different name is checked further down by peer_matches_host.
    my_bool verify = tls.verify_dialled_host ? 1 : 0;
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    watch.tls_required = tls.required;
  }
  // Allows several results for one statement, as a CALL gives. Several statements in one text stay
  // off until run_several asks for them.
  unsigned long flags = CLIENT_MULTI_RESULTS;
  // Makes an UPDATE count matched rows instead of changed ones: setting 3 rows to the value they
  // already have reports 3, not 0.
  if (options.found_rows) flags |= CLIENT_FOUND_ROWS;

  // Set as late and cleared as early as possible: the hook must see this connect's reads and no
  // later traffic on this thread.
  t_watch = &watch;
  MYSQL* connected = mysql_real_connect(
      m, options.host.c_str(), options.user.c_str(),
      options.password ? options.password->c_str() : nullptr,
      options.database ? options.database->c_str() : nullptr, options.port, nullptr, flags);
  t_watch = nullptr;
  bool abandoned = false;
  {
    std::lock_guard lock(watch.mutex);
    // From here until the setup statements the waiting thread has no socket to shut, so this
    // thread alone decides whether the handle is closed. The flag is copied under the same lock.
    watch.fd = -1;
    abandoned = watch.abandoned;
  }
  // Comes before the general failure: the hook's shutdown makes the connect fail too, with an
  // error that says nothing about TLS.
  if (watch.no_tls) return std::unexpected(ConnectFailure{true, no_tls_error()});
  if (connected == nullptr) return std::unexpected(ConnectFailure{false, impl->last_error()});
  if (abandoned) return std::unexpected(ConnectFailure{false, AppError::timeout("abandoned")});
  // The hook judges what the server offers, this what was agreed: a connection without a cipher is
  // refused when TLS is required.
  if (options.tls && options.tls->required && mysql_get_ssl_cipher(m) == nullptr) {
    return std::unexpected(ConnectFailure{true, no_tls_error()});
  }
  if (options.tls && options.tls->verify_host_name &&
      !peer_matches_host(m, *options.tls->verify_host_name)) {
    // 2026 is the client library's number for a TLS failure, so a wrong host name is mapped like
    // any certificate error of its own.
    const ClientFailure failure{2026, "HY000",
                                fmt::format("TLS/SSL error: the server certificate is not valid for {}",
                                            *options.tls->verify_host_name)};
    return std::unexpected(ConnectFailure{false, impl->error(failure)});
  }
  // Set only after the certificate checks, so their failures are still read as TLS set-up errors.
  impl->handshaken = true;
  set_socket_options(m, options.keepalive_secs);
  impl->fd = static_cast<int>(mysql_get_socket(m));
  {
    // The setup statements wait on the server too: a deadline that passes
    // meanwhile breaks them off.
    std::lock_guard lock(watch.mutex);
    // The deadline may have passed since the flag was copied. Testing it and publishing the socket
    // under one lock leaves no gap: either the deadline is seen here, or connect_by sees the
    // socket.
    if (watch.abandoned) return std::unexpected(ConnectFailure{false, AppError::timeout("abandoned")});
    watch.fd = impl->fd;
  }
  auto setup = impl->run_setup();
  {
    std::lock_guard lock(watch.mutex);
    // Withdrawn before the Impl is returned or destroyed, so that a late deadline cannot shut a
    // socket that is already in use or closed.
    watch.fd = -1;
  }
  if (!setup) return std::unexpected(ConnectFailure{false, std::move(setup.error())});
  return impl;
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the full definition of Impl.
Connection::~Connection() = default;

std::expected<std::unique_ptr<Connection>, ConnectFailure> Connection::open(
    const ClientOptions& options) {
  // No second thread shares this watch, so only the library's connect timeout limits the attempt.
  // The hook still uses it to refuse a server without TLS.
  ConnectWatch watch;
  auto impl = open_watched(options, watch);
  if (!impl) return std::unexpected(std::move(impl.error()));
  return std::unique_ptr<Connection>(new Connection(std::move(*impl)));
}

std::expected<std::unique_ptr<Connection>, ConnectFailure> connect_within_timeout(
    const ClientOptions& options, std::uint32_t timeout_secs, std::string_view shown_host,
    std::uint16_t shown_port) {
  // The time is fixed once, before any work starts, so the whole attempt shares a single limit.
  return connect_by(options, std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs), shown_host,
                    shown_port);
}

std::expected<std::unique_ptr<Connection>, ConnectFailure> connect_by(
    const ClientOptions& options, std::chrono::steady_clock::time_point deadline,
    std::string_view shown_host, std::uint16_t shown_port) {
  // Held by shared_ptr from both threads, because the waiting caller may return while the detached
  // thread is still inside the library.
  struct Attempt {
    ConnectWatch watch;
    // Guards done, given_up and outcome. The waiting thread takes it before watch.mutex; the
    // attempt's thread never holds both, so the two cannot deadlock.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool given_up = false;
    std::optional<std::expected<std::unique_ptr<Connection::Impl>, ConnectFailure>> outcome;
  };
  auto attempt = std::make_shared<Attempt>();
  // Rounds up to whole seconds, and a deadline already past counts as zero: 2.3 seconds left give
  // 3 here and 4 for the library.
  const auto left = std::chrono::ceil<std::chrono::seconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  const auto timeout_secs = static_cast<std::uint32_t>(left.count());
  // The deadline below is the limit the user set; the library's own limit
  // comes a second later so that its failure (a read error while waiting for
  // the greeting) never wins the race and hides that it was a time-out.
  ClientOptions library_options = options;
  library_options.connect_timeout_secs = timeout_secs + 1;
  // The client library blocks; the attempt runs on its own thread so that
  // the deadline can be kept whatever step it hangs in.
  std::thread([attempt, options = std::move(library_options)] {
    auto outcome = open_watched(options, attempt->watch);
    std::unique_lock lock(attempt->mutex);
    // Tested under the lock that sets it, so either the caller takes the outcome or this thread
    // discards it.
    if (attempt->given_up) {
      lock.unlock();
      return;  // the connection, if any, closes here
    }
    attempt->outcome = std::move(outcome);
    attempt->done = true;
    attempt->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(attempt->mutex);
  // The predicate is tested once more at the deadline, so an outcome that arrives just in time
  // still counts as a success.
  if (!attempt->done_cv.wait_until(lock, deadline, [&] { return attempt->done; })) {
    attempt->given_up = true;
    bool arriving = false;
    bool signing_in = false;
    bool still_heard = false;
    {
      std::lock_guard watch_lock(attempt->watch.mutex);
      attempt->watch.abandoned = true;
      // A negative descriptor means that no byte has been read yet or that the attempt is between
      // two steps. The flag set above then stops the attempt at its next check.
      if (attempt->watch.fd >= 0) {
        const std::optional<std::chrono::milliseconds> quiet =
            net::socket_quiet_for(attempt->watch.fd);
        // Measured before the shutdown, which would disturb it. Bytes heard 300 ms ago count as a
        // link still heard, 900 ms ago do not.
        still_heard = quiet && *quiet < kStillHeard;
        ::shutdown(attempt->watch.fd, SHUT_RDWR);
      }
      arriving = attempt->watch.greeting_arriving;
      signing_in = attempt->watch.signing_in;
    }
    // A greeting that began is a server's, over a slow link or a slow
    // server: not one that did not answer.
    std::string step;
    // At most one of the two holds: arriving means that the greeting is incomplete, signing_in
    // that it is complete with capabilities.
    if (arriving) step = ": the server did not finish its greeting in time";
    if (signing_in) step = ": the server did not answer the sign-in in time";
    // The message names the address shown to the user, which the caller passes apart from the one
    // dialled in options.
    AppError e = AppError::timeout(fmt::format("Timed out connecting to {}:{}{}.", shown_host, shown_port, step));
    e.action = arriving ? "Try again or raise the timeout; check the link to the server."
                        : "The server did not answer in time. Try again or raise the timeout.";
    return std::unexpected(ConnectFailure{false, std::move(e), still_heard});
  }
  // The wait ended with done set, and the outcome is stored before that flag, so it has a value
  // here.
  auto outcome = std::move(*attempt->outcome);
  if (!outcome) {
    // The library's own limit is a second past the deadline: a greeting it
    // says ran out of time before then was bytes that are no greeting.
    AppError& error = outcome.error().error;
    if (error.kind == ErrorKind::timeout && error.message == kGreetingTimedOut) error = no_greeting_error();
    error = connect_failure_at(std::move(error), shown_host, shown_port);
    return std::unexpected(std::move(outcome.error()));
  }
  return std::unique_ptr<Connection>(new Connection(std::move(*outcome)));
}

std::uint32_t Connection::connection_id() const {
  return static_cast<std::uint32_t>(mysql_thread_id(impl_->mysql));
}

bool Connection::commits_each_statement() const {
  unsigned int status = 0;
  // Reads the status flags of the last reply, without a round trip. If they cannot be read the
  // answer is false, so the caller does not assume that a statement is committed.
  if (mariadb_get_infov(impl_->mysql, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  // Both parts are needed: after BEGIN the session still has autocommit on, yet statements wait
  // for a COMMIT.
  return (status & SERVER_STATUS_AUTOCOMMIT) != 0 && (status & SERVER_STATUS_IN_TRANS) == 0;
}

std::optional<std::uint64_t> Connection::bytes_received() const {
  // Holding the lock keeps the descriptor open during the query, since close() must take it before
  // closing. This lets another thread ask while a statement runs.
  std::lock_guard lock(impl_->interrupt_mutex);
  return net::socket_bytes_received(impl_->fd);
}

std::optional<std::chrono::milliseconds> Connection::quiet_for() const {
  std::lock_guard lock(impl_->interrupt_mutex);
  return net::socket_quiet_for(impl_->fd);
}

bool Connection::holds_unread() const {
  std::lock_guard lock(impl_->interrupt_mutex);
  // An unknown count is treated as nothing unread.
  return net::socket_unread_bytes(impl_->fd).value_or(0) > 0;
}

std::optional<std::string> Connection::tls_cipher() const {
  const char* cipher = mysql_get_ssl_cipher(impl_->mysql);
  if (cipher == nullptr) return std::nullopt;
  return std::string(cipher);
}

std::optional<std::string_view> Connection::secret() const {
  if (!impl_->options.password) return std::nullopt;
  // The view points into this connection's options and is valid only as long as the connection
  // exists.
  return std::string_view(*impl_->options.password);
}

Result<void> Connection::reset() {
  if (impl_->unusable()) return std::unexpected(impl_->unusable_error());
  // The server discards prepared statements on a reset, so a kept one would no longer run.
  impl_->drop_kept();
  if (mysql_reset_connection(impl_->mysql) != 0) return std::unexpected(impl_->last_error());
  // The reset also puts session variables back to their defaults, so the setup statements have to
  // run again.
  return impl_->run_setup();
}

void Connection::quit() {
  // Quitting twice is allowed. Afterwards broken() is true, because the handle is null.
  if (impl_->mysql != nullptr) {
    impl_->drop_kept();
    impl_->close();
  }
}

bool Connection::broken() const { return impl_->unusable() || impl_->mysql == nullptr; }

void Connection::interrupt(Interruption reason) {
  std::lock_guard lock(impl_->interrupt_mutex);
  // The first interruption wins; a later one changes neither the reason nor the socket.
  if (impl_->interrupted.load()) return;
  impl_->reason = reason;
  // Stored before the socket is broken, so a call that fails because of it already finds the
  // connection marked as unusable.
  impl_->interrupted.store(true);
  if (impl_->fd >= 0) break_off(impl_->fd);
}

void Connection::give_up(AppError error) {
  {
    // The error is stored before the interruption, so the call it breaks off already reports it.
    // The lock ends with this block because interrupt() takes the same mutex, which cannot be
    // locked twice by one thread.
    std::lock_guard lock(impl_->interrupt_mutex);
    if (!impl_->given_up) impl_->given_up = std::move(error);
  }
  interrupt(Interruption::timed_out);
}

Interruption Connection::take_interruption() {
  std::lock_guard lock(impl_->interrupt_mutex);
  // Hands the reason out once; the next call gets none, while the connection stays unusable.
  return std::exchange(impl_->reason, Interruption::none);
}

bool Connection::ended_while_idle() const {
  if (broken()) return true;
  const int fd = static_cast<int>(mysql_get_socket(impl_->mysql));
  if (fd < 0) return true;
  // Bytes the client read ahead of the last reply belong to no request.
  const MARIADB_PVIO* pvio = impl_->mysql->net.pvio;
  // Such bytes have left the socket already, so the poll below would not see them.
  if (pvio != nullptr && pvio->cache != nullptr && pvio->cache_pos < pvio->cache + pvio->cache_size) {
    return true;
  }
  pollfd watch{fd, POLLIN, 0};
  // A time-out of 0 makes this a look, not a wait. Between requests the server has nothing to
  // send, so data, a close and an error all mean that the connection is done for, and so does a
  // failed poll.
  return ::poll(&watch, 1, 0) != 0;
}

// Narrower than ended_while_idle: it is true only when there really are bytes, not when the server
// merely closed.
bool Connection::holds_unasked_bytes() const {
  if (broken()) return false;
  const MARIADB_PVIO* pvio = impl_->mysql->net.pvio;
  if (pvio != nullptr && pvio->cache != nullptr && pvio->cache_pos < pvio->cache + pvio->cache_size) {
    return true;
  }
  const int fd = static_cast<int>(mysql_get_socket(impl_->mysql));
  if (fd < 0) return false;
  char probe = 0;
  // Peeking leaves the byte in place for the client. A closed connection gives 0 and an empty one
  // -1, and both answer false.
  return ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool Connection::alive() {
  if (broken()) return false;
  if (mysql_ping(impl_->mysql) == 0) return true;
  // After a failed ping later statements are refused at once instead of being tried on the same
  // socket.
  impl_->broken = true;
  return false;
}

// --- ResultStream -------------------------------------------------------------

struct ResultStream::Impl {
  // Borrowed, not owned: the connection has to outlive its stream, whose destructor still uses it.
  Connection::Impl* conn = nullptr;
  // Text protocol.
  MYSQL_RES* res = nullptr;
  // The row and its lengths belong to the library and hold only until the next fetch.
  MYSQL_ROW row = nullptr;
  unsigned long* lengths = nullptr;
  // Binary protocol.
  MYSQL_STMT* stmt = nullptr;
  // Buffers and binds run in parallel, one of each per column, and each bind points into its
  // buffer. Neither may be resized once they are bound.
  std::vector<ColumnBuffer> buffers;
  std::vector<MYSQL_BIND> binds;
  const std::vector<ColumnDesc>* columns = nullptr;

  bool set_finished = false;  // the current result set was read to its end
  bool drained = false;       // nothing of the statement is left on the wire
  std::uint32_t warnings = 0;

  ~Impl() {
    // Three cases: a drained stream leaves the connection ready, a set read to its end only needs
    // its follow-up results cleared, and a set left among its rows costs the connection, since the
    // number of rows still to come is unknown.
    if (!drained) {
      if (!set_finished) {
        conn->abandon();
      } else {
        (void)drain();
      }
    }
    // Freeing an unbuffered result reads its remaining rows. That is why abandon() comes first: on
    // a shut socket these calls return at once.
    if (res != nullptr) mysql_free_result(res);
    if (stmt != nullptr) mysql_stmt_close(stmt);
  }

  AppError stmt_error() const {
    // A server error among the rows (a subquery that returns two rows) is
    // kept by the connection, not by the statement.
    const ClientFailure failure = statement_failure(stmt);
    if (failure.number == 0 && mysql_errno(conn->mysql) != 0) return conn->last_error();
    return conn->error(failure);
  }

  // True means that a row is ready, false the end of the set. An error also ends the set, so
  // asking again gives false rather than the same error.
  Result<bool> next() {
    if (set_finished) return false;
    if (stmt != nullptr) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) return finish();
      if (rc == 1) {
        set_finished = true;
        return std::unexpected(stmt_error());
      }
      if (rc == MYSQL_DATA_TRUNCATED) {
        bool rebind = false;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
          ColumnBuffer& b = buffers[i];
          // Only byte buffers can be made larger; a flag on another kind leaves its value as
          // fetched.
          if (!b.error || b.kind != ColumnBuffer::Kind::bytes) continue;
          // A value of 1000 bytes in the first 256-byte buffer arrives cut, with length 1000. The
          // buffer grows to 1000 and the column is fetched again from offset 0, without another
          // row being read.
          b.bytes.resize(b.length);
          binds[i].buffer = b.bytes.data();
          binds[i].buffer_length = b.length;
          if (mysql_stmt_fetch_column(stmt, &binds[i], static_cast<unsigned>(i), 0) != 0) {
            set_finished = true;
            return std::unexpected(stmt_error());
          }
          rebind = true;
        }
        // Resizing moved the storage, and the statement still holds the old addresses from its
        // last bind. Without this the next fetch would write to freed memory.
        if (rebind && mysql_stmt_bind_result(stmt, binds.data()) != 0) {
          set_finished = true;
          return std::unexpected(stmt_error());
        }
      }
      return true;
    }
    // A statement without a result set has no rows, so its end is reached at once.
    if (res == nullptr) return finish();
    row = mysql_fetch_row(res);
    if (row == nullptr) {
      // A null row means either the end or a failure on the way; only the error number tells them
      // apart.
      if (mysql_errno(conn->mysql) != 0) {
        set_finished = true;
        return std::unexpected(conn->last_error());
      }
      return finish();
    }
    lengths = mysql_fetch_lengths(res);
    return true;
  }

  // Returns false so that next() can pass it straight on as the end of the rows. The warning count
  // is taken now, before a later result replaces it.
  bool finish() {
    set_finished = true;
    warnings = mysql_warning_count(conn->mysql);
    return false;
  }

  Result<void> drain() {
    if (drained) return {};
    // Set before the work, so a failure is reported once and the destructor does not try again on
    // the same connection.
    drained = true;
    if (stmt != nullptr) {
      mysql_stmt_free_result(stmt);
      while (mysql_stmt_more_results(stmt)) {
        // The library returns 0 for another result, -1 for none and a positive number for an
        // error.
        if (mysql_stmt_next_result(stmt) > 0) return std::unexpected(stmt_error());
        mysql_stmt_free_result(stmt);
      }
      return {};
    }
    if (res != nullptr) {
      mysql_free_result(res);
      res = nullptr;
      // Freeing reads the unread rows, so it can meet an error. After a finished set the number
      // would be an old one that next() has already dealt with.
      if (mysql_errno(conn->mysql) != 0 && !set_finished) return std::unexpected(conn->last_error());
    }
    set_finished = true;
    // Later results are thrown away one by one, but their errors are not: a failure in the third
    // statement of a text still reaches the caller.
    while (mysql_more_results(conn->mysql)) {
      if (mysql_next_result(conn->mysql) > 0) return std::unexpected(conn->last_error());
      MYSQL_RES* more = mysql_use_result(conn->mysql);
      if (more != nullptr) mysql_free_result(more);
    }
    return {};
  }
};

ResultStream::ResultStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->columns = &columns_;
}
ResultStream::~ResultStream() = default;

bool ResultStream::binary() const { return impl_->stmt != nullptr; }

Result<bool> ResultStream::next() { return impl_->next(); }

std::uint32_t ResultStream::warning_count() const { return impl_->warnings; }

Result<void> ResultStream::drain() { return impl_->drain(); }

// Valid only after next() returned true; it reads the current row without moving on, so it may be
// called again with another cut.
CellRow ResultStream::cells(const CellCut& cut) const {
  CellRow out;
  out.reserve(columns_.size());
  if (impl_->stmt != nullptr) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      out.push_back(buffer_cell(columns_[i], impl_->buffers[i], cut));
    }
    return out;
  }
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // The text protocol marks NULL by a null pointer, which keeps it apart from an empty string of
    // length 0.
    if (impl_->row[i] == nullptr) {
      out.push_back(Cell::null());
    } else {
      out.push_back(mysql_bytes_to_cell(columns_[i], std::string_view(impl_->row[i], impl_->lengths[i]), cut));
    }
  }
  return out;
}

Row ResultStream::values() const {
  Row out;
  out.reserve(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    // The protocol decides the types: a number 42 is an integer from a prepared statement but the
    // string "42" from a text query.
    if (impl_->stmt != nullptr) {
      append_value(out, impl_->buffers[i]);
    } else if (impl_->row[i] == nullptr) {
      out.emplace_back(std::in_place_type<NullValue>);
    } else {
      out.emplace_back(std::in_place_type<std::string>, impl_->row[i], impl_->lengths[i]);
    }
  }
  return out;
}

Result<void> ResultStream::attach_text_result() {
  Impl& s = *impl_;
  MYSQL* m = s.conn->mysql;
  columns_.clear();
  affected_ = 0;
  s.set_finished = false;
  // Opens the result without loading it, so rows are read from the socket as next() asks for them
  // and memory does not grow with the result.
  MYSQL_RES* res = mysql_use_result(m);
  if (res == nullptr) {
    // No result is normal for a statement without columns. If the server announced columns, it
    // means that reading them failed.
    if (mysql_field_count(m) != 0) {
      // Both flags are set so that the destructor neither drains nor breaks the connection after
      // this error.
      s.drained = s.set_finished = true;
      return std::unexpected(s.conn->last_error());
    }
    const my_ulonglong affected = mysql_affected_rows(m);
    // The library uses -1 as a mark for "no count"; passed on unsigned it would read as an
    // enormous number of rows.
    affected_ = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
    s.finish();
    return {};
  }
  s.res = res;
  columns_ = describe_fields(mysql_fetch_fields(res), mysql_num_fields(res));
  return {};
}

Result<bool> ResultStream::next_result() {
  Impl& s = *impl_;
  // Moving between results is offered for text queries alone; for a prepared statement, drain()
  // clears what follows.
  if (s.stmt != nullptr || s.drained) return false;
  // Rows the caller did not read are read here, because the next result comes after them on the
  // wire. An error among them ends the whole stream.
  while (!s.set_finished) {
    auto more = s.next();
    if (!more) {
      s.drained = true;
      return std::unexpected(std::move(more.error()));
    }
  }
  if (s.res != nullptr) {
    mysql_free_result(s.res);
    s.res = nullptr;
  }
  MYSQL* m = s.conn->mysql;
  // The -1 stands for "no more", the value the library itself uses, so one test below covers both
  // ways of reaching the end.
  const int next = mysql_more_results(m) ? mysql_next_result(m) : -1;
  if (next != 0) {
    s.drained = true;
    if (next > 0) return std::unexpected(s.conn->last_error());
    return false;
  }
  CV_TRY(attach_text_result());
  return true;
}

// --- Running statements -------------------------------------------------------

std::vector<BindParam> text_params(const std::vector<std::optional<std::string>>& texts) {
  return std::vector<BindParam>(texts.begin(), texts.end());
}

// The result the connection has reached after a text query, read as it arrives.
Result<std::unique_ptr<ResultStream>> Connection::text_result(std::unique_ptr<ResultStream::Impl> impl) {
  std::unique_ptr<ResultStream> stream(new ResultStream(std::move(impl)));
  // If this fails the stream is destroyed on return, already marked as drained, so the connection
  // stays open.
  CV_TRY(stream->attach_text_result());
  return stream;
}

Result<std::unique_ptr<ResultStream>> Connection::run_several(std::string_view sql) {
  if (impl_->unusable()) return std::unexpected(impl_->unusable_error());
  MYSQL* m = impl_->mysql;
  // The option stays on between calls, so a series of such texts pays for one switch.
  // single_statements turns it off before anything else runs.
  if (!impl_->several) {
    if (mysql_set_server_option(m, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
      return std::unexpected(impl_->last_error());
    }
    impl_->several = true;
  }
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return std::unexpected(impl_->last_error());
  auto impl = std::make_unique<ResultStream::Impl>();
  impl->conn = impl_.get();
  return text_result(std::move(impl));
}

Result<std::unique_ptr<ResultStream>> Connection::run(std::string_view sql,
                                                      const std::vector<BindParam>& params) {
  if (impl_->unusable()) return std::unexpected(impl_->unusable_error());
  MYSQL* m = impl_->mysql;
  // Turned off first, so that a text holding a second statement after a semicolon is refused by
  // the server rather than run.
  CV_TRY(impl_->single_statements());
  auto impl = std::make_unique<ResultStream::Impl>();
  impl->conn = impl_.get();
  if (params.empty()) {
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
      // The Impl was made before the query. Unmarked, its destructor would take the failed query
      // for an unread result and shut down the socket.
      impl->drained = impl->set_finished = true;
      return std::unexpected(impl_->last_error());
    }
    return text_result(std::move(impl));
  }
  return run_prepared(sql, params, std::move(impl));
}

Result<std::unique_ptr<ResultStream>> Connection::run_typed(std::string_view sql,
                                                            const std::vector<BindParam>& params) {
  if (impl_->unusable()) return std::unexpected(impl_->unusable_error());
  CV_TRY(impl_->single_statements());
  auto impl = std::make_unique<ResultStream::Impl>();
  impl->conn = impl_.get();
  auto stream = run_prepared(sql, params, std::move(impl));
  // A statement the server cannot prepare runs as plain text.
  constexpr std::string_view kUnsupportedPrepare = "1295";
  // The plain-text way carries no values, so it is open only to a statement without parameters.
  if (!stream && stream.error().code == kUnsupportedPrepare && params.empty()) return run(sql);
  return stream;
}

Result<std::unique_ptr<ResultStream>> Connection::run_prepared(
    std::string_view sql, const std::vector<BindParam>& params,
    std::unique_ptr<ResultStream::Impl> impl) {
  MYSQL* m = impl_->mysql;
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (st == nullptr) return std::unexpected(impl_->last_error());
  // Handed over at once, so the handle is closed on every way out of this method.
  impl->stmt = st;
  std::unique_ptr<ResultStream> stream(new ResultStream(std::move(impl)));
  ResultStream::Impl& s = *stream->impl_;
  // After a failed step no rows are waiting, so the stream is marked as finished and drained; its
  // destructor then frees the statement and leaves the connection alone.
  auto fail = [&](AppError e) -> Result<std::unique_ptr<ResultStream>> {
    s.drained = s.set_finished = true;
    return std::unexpected(std::move(e));
  };
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return fail(s.stmt_error());
  const unsigned long expected = mysql_stmt_param_count(st);
  // The library reads as many binds as the statement has parameters, so a shorter list must not
  // reach it.
  if (expected != params.size()) return fail(parameter_count_error(expected, params.size()));
  // All three are sized before any address is taken, as the binds point into the other two. They
  // have to live until the execute below, which reads the values through them.
  std::vector<MYSQL_BIND> param_binds(params.size());
  std::vector<unsigned long> param_lengths(params.size());
  std::vector<long long> param_numbers(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = param_binds[i];
    std::memset(&b, 0, sizeof b);
    // A number comes before a text, and a parameter with neither is sent as NULL. An empty string
    // is still a text and goes out with length 0.
    if (params[i].number) {
      param_numbers[i] = *params[i].number;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &param_numbers[i];
      continue;
    }
    if (!params[i].text) {
      b.buffer_type = MYSQL_TYPE_NULL;
      continue;
    }
    const std::string& text = *params[i].text;
    param_lengths[i] = static_cast<unsigned long>(text.size());
    b.buffer_type = MYSQL_TYPE_STRING;
    // The bind's pointer is not const because it also serves for output; for a parameter the
    // library only reads through it.
    b.buffer = const_cast<char*>(text.data());
    b.buffer_length = param_lengths[i];
    b.length = &param_lengths[i];
  }
  if (!param_binds.empty() && mysql_stmt_bind_param(st, param_binds.data()) != 0) {
    return fail(s.stmt_error());
  }
  if (mysql_stmt_execute(st) != 0) return fail(s.stmt_error());
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (meta == nullptr) {
    const my_ulonglong affected = mysql_stmt_affected_rows(st);
    stream->affected_ = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
    // Marked as finished but not as drained: a CALL may have more results behind this one, and the
    // destructor or drain() clears them.
    s.finish();
    return stream;
  }
  stream->columns_ = describe_fields(mysql_fetch_fields(meta), mysql_num_fields(meta));
  mysql_free_result(meta);
  // Resized once, before binding, so that the addresses handed to the library stay good.
  s.buffers.resize(stream->columns_.size());
  s.binds.resize(stream->columns_.size());
  for (std::size_t i = 0; i < stream->columns_.size(); ++i) {
    bind_column(stream->columns_[i], s.buffers[i], s.binds[i]);
  }
  if (!s.binds.empty() && mysql_stmt_bind_result(st, s.binds.data()) != 0) {
    return fail(s.stmt_error());
  }
  // The rows are not loaded here; each next() fetches one into the bound buffers.
  return stream;
}

Result<std::uint64_t> Connection::run_change(std::string_view sql,
                                             std::span<const ParamText> params) {
  if (impl_->unusable()) return std::unexpected(impl_->unusable_error());
  Impl& c = *impl_;
  CV_TRY(c.single_statements());
  // A failure leaves nothing kept: the next statement is prepared afresh.
  const auto fail = [&c](AppError error) -> Result<std::uint64_t> {
    c.drop_kept();
    return std::unexpected(std::move(error));
  };
  // The same text as last time skips the prepare: 1000 inserts in a row prepare once and execute
  // 1000 times. Only the latest statement is kept, so two texts in turn are prepared anew each
  // time.
  if (c.kept == nullptr || c.kept_sql != sql) {
    c.drop_kept();
    c.kept = mysql_stmt_init(c.mysql);
    if (c.kept == nullptr) return std::unexpected(c.last_error());
    if (mysql_stmt_prepare(c.kept, sql.data(), sql.size()) != 0) {
      return fail(c.error(statement_failure(c.kept)));
    }
    c.kept_sql = sql;
  }
  MYSQL_STMT* st = c.kept;
  const unsigned long expected = mysql_stmt_param_count(st);
  if (expected != params.size()) return fail(parameter_count_error(expected, params.size()));
  // Fresh zeroed binds for each call, so a parameter that was a text last time and is NULL now
  // carries nothing over.
  c.kept_binds.assign(params.size(), MYSQL_BIND{});
  // Sized before the loop takes the addresses of its elements.
  c.kept_lengths.resize(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = c.kept_binds[i];
    if (!params[i]) {
      b.buffer_type = MYSQL_TYPE_NULL;
      continue;
    }
    c.kept_lengths[i] = static_cast<unsigned long>(params[i]->size());
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(params[i]->data());
    b.buffer_length = c.kept_lengths[i];
    b.length = &c.kept_lengths[i];
  }
  if (!params.empty() && mysql_stmt_bind_param(st, c.kept_binds.data()) != 0) {
    return fail(c.error(statement_failure(st)));
  }
  if (mysql_stmt_execute(st) != 0) return fail(c.error(statement_failure(st)));
  // Read straight after the execute, because the results cleared below may change the count.
  const my_ulonglong affected = mysql_stmt_affected_rows(st);
  if (MYSQL_RES* meta = mysql_stmt_result_metadata(st)) {
    mysql_free_result(meta);
    // Rows are fetched only to be dropped: the connection must have nothing unread before its next
    // command.
    if (mysql_stmt_store_result(st) != 0) return fail(c.error(statement_failure(st)));
  }
  mysql_stmt_free_result(st);
  // The statement is kept for the next call, so every result of this one has to be gone before it
  // can execute again.
  while (mysql_stmt_more_results(st)) {
    if (mysql_stmt_next_result(st) > 0) return fail(c.error(statement_failure(st)));
    mysql_stmt_free_result(st);
  }
  return affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
}

Result<std::vector<Row>> Connection::query_rows(std::string_view sql,
                                                const std::vector<BindParam>& params) {
  auto stream = run(sql, params);
  if (!stream) return std::unexpected(std::move(stream.error()));
  std::vector<Row> rows;
  while (true) {
    auto more = (*stream)->next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    rows.push_back((*stream)->values());
  }
  // The rows are complete by now, but a later result may still hold an error, and then the call
  // fails as a whole.
  CV_TRY((*stream)->drain());
  return rows;
}

Result<std::optional<Row>> Connection::query_first(std::string_view sql,
                                                   const std::vector<BindParam>& params) {
  auto rows = query_rows(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No row is not an error. Since query_rows reads everything, the rows after the first have been
  // fetched as well and are dropped here.
  if (rows->empty()) return std::optional<Row>{};
  return std::optional<Row>(std::move(rows->front()));
}

Result<void> Connection::execute(std::string_view sql) {
  // Goes through query_rows so that any rows and further results are read off the connection, even
  // though the caller wants none of them.
  auto rows = query_rows(sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

}  // namespace cv::mysql
