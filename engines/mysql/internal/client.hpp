// The engine's use of MariaDB Connector/C: one connection with its options,
// TLS and setup statements, text and prepared statements, and results read
// row by row from the network. The library's own types stay inside
// client.cpp.
//
// A Connection is used by one thread at a time; its owner serialises calls.
// A ResultStream borrows its connection, which must outlive it: at most one
// is open per connection. Destroying a stream before its rows were read to
// the end shuts the connection down (it is then broken and must be
// dropped); drain() keeps it usable at the cost of reading what is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "engines/mysql/errors.hpp"
#include "engines/mysql/values.hpp"

namespace cv::mysql {

// How TLS is used on one connection.
struct TlsOptions {
  // false (prefer): a server without TLS is reached without it. true: such
  // a server is refused before any credential is sent.
  bool required = true;
  // The trusted roots; with none the certificate chain is not checked.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_path;  // folders joined by ":"
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  // The client compares the certificate with the dialled host itself.
  bool verify_dialled_host = false;
  // The name checked on the peer certificate after the handshake, where it
  // differs from the dialled host (a tunnel).
  std::optional<std::string> verify_host_name;
};

// The options of one connection.
struct ClientOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::uint32_t keepalive_secs = 0;  // 0: no keep-alive
  std::optional<TlsOptions> tls;
  // Run after connecting and after every reset, from the last to the first.
  std::vector<std::string> setup;
  // Affected rows of an UPDATE count the rows it matched.
  bool found_rows = false;
  // Bounds the TCP connect and the wait for the server's greeting.
  std::uint32_t connect_timeout_secs = 10;
};

// Why a connection could not be opened: the server offers no TLS while it
// was required (nothing was sent to it), or the mapped error.
struct ConnectFailure {
  bool no_tls = false;
  AppError error;
  // Given up at its deadline while the server's bytes still came: the link
  // carries the connection's close, and the server ends whatever it signed
  // in.
  bool still_heard = false;
};

// One value bound to a placeholder: NULL, a text (the server converts it to
// the placeholder's type) or an integer.
struct BindParam {
  BindParam() = default;
  BindParam(std::nullopt_t) {}
  BindParam(std::string value) : text(std::move(value)) {}
  BindParam(std::string_view value) : text(std::string(value)) {}
  BindParam(const char* value) : text(std::string(value)) {}
  BindParam(std::optional<std::string> value) : text(std::move(value)) {}
  static BindParam integer(std::int64_t value) {
    BindParam p;
    p.number = value;
    return p;
  }

  std::optional<std::string> text;
  std::optional<std::int64_t> number;
};

// Texts (or NULL) as bind values.
std::vector<BindParam> text_params(const std::vector<std::optional<std::string>>& texts);

// A text bound where it is, without a copy; absent is NULL.
using ParamText = std::optional<std::string_view>;

class Connection;

// Why another thread broke a connection off.
enum class Interruption : std::uint8_t { none, timed_out, cancelled };

// The rows of one statement as they arrive.
class ResultStream {
 public:
  ~ResultStream();
  ResultStream(const ResultStream&) = delete;
  ResultStream& operator=(const ResultStream&) = delete;

  // The result's columns; empty for a statement without a result set.
  const std::vector<ColumnDesc>& columns() const { return columns_; }
  bool has_rows() const { return !columns_.empty(); }
  // Whether the rows come typed (prepared statement).
  bool binary() const;

  // Advances to the next row: true when there is one, false at the end.
  Result<bool> next();
  // The current row as cells (after next() answered true).
  CellRow cells(const CellCut& cut) const;
  // The current row as owned values.
  Row values() const;

  // The server's affected-row count of a statement without a result set.
  std::uint64_t affected_rows() const { return affected_; }
  // The warning count of the statement, read when the result ended.
  std::uint32_t warning_count() const;

  // Reads and discards the remaining rows and any further results of the
  // statement, so that the connection can run the next one.
  Result<void> drain();
  // Of a text of several statements (run_several): reads and discards the
  // rest of the current result and moves to the next statement's, which
  // columns() and affected_rows() then describe. false when there is none;
  // the error of the statement that failed (those after it did not run).
  Result<bool> next_result();

  struct Impl;

 private:
  friend class Connection;
  explicit ResultStream(std::unique_ptr<Impl> impl);
  // Takes the result the connection has reached after a text query.
  Result<void> attach_text_result();

  std::unique_ptr<Impl> impl_;
  std::vector<ColumnDesc> columns_;
  std::uint64_t affected_ = 0;
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a connection: TCP, TLS, authentication, keep-alive and the setup
  // statements. Blocks; the connect timeout bounds only the first steps.
  static std::expected<std::unique_ptr<Connection>, ConnectFailure> open(
      const ClientOptions& options);

  // Runs one statement: as plain text without parameters, prepared with
  // them. The result must be finished before the next statement. A
  // parameter-count mismatch fails with "The statement has {} parameter(s)
  // but {} value(s) were given.".
  Result<std::unique_ptr<ResultStream>> run(std::string_view sql,
                                            const std::vector<BindParam>& params = {});
  // Runs one statement prepared, with or without parameters, so that its
  // values come typed: a FLOAT's own digits rather than the six of the
  // server's text. A statement the server cannot prepare runs as run()
  // runs it.
  Result<std::unique_ptr<ResultStream>> run_typed(std::string_view sql,
                                                  const std::vector<BindParam>& params = {});
  // Runs one statement with parameters, prepared, for its affected-row
  // count; any rows it answers are read and dropped. The prepared form of
  // the last text run here is kept until another text comes (or a failure,
  // or reset()), so that a repeated statement, such as the INSERTs of an
  // import, is neither parsed nor prepared again. A parameter-count
  // mismatch fails as run() does.
  Result<std::uint64_t> run_change(std::string_view sql, std::span<const ParamText> params);
  // Runs a text of several statements as one request, which the server
  // takes only here. The stream is the first statement's result; next_result
  // moves on. A failing first statement fails it. Any later run() is one
  // statement again.
  Result<std::unique_ptr<ResultStream>> run_several(std::string_view sql);
  // Runs a statement and reads all its rows as values.
  Result<std::vector<Row>> query_rows(std::string_view sql,
                                      const std::vector<BindParam>& params = {});
  // The first row, or none for an empty result.
  Result<std::optional<Row>> query_first(std::string_view sql,
                                         const std::vector<BindParam>& params = {});
  // Runs a statement and discards what it returns.
  Result<void> execute(std::string_view sql);

  // Clears the server session state (rolling back an open transaction) and
  // runs the setup statements again.
  Result<void> reset();
  // Sends the protocol's quit command and closes the socket.
  void quit();

  // The server's id of this connection.
  std::uint32_t connection_id() const;
  // Whether the next statement commits as it ends (autocommit on, no
  // transaction open), as the server's last answer said.
  bool commits_each_statement() const;
  // The bytes the connection's TCP socket has received so far; none when
  // that is unknown (a Unix socket, a closed connection). Any thread may ask.
  std::optional<std::uint64_t> bytes_received() const;
  // How long ago that socket last received anything; none as above.
  std::optional<std::chrono::milliseconds> quiet_for() const;
  // Whether bytes received wait unread in that socket: the link delivers,
  // and the reader is what keeps them waiting. False when unknown.
  bool holds_unread() const;
  // The negotiated TLS cipher, or none without TLS.
  std::optional<std::string> tls_cipher() const;
  // The error mapping's known secret (the session's password).
  std::optional<std::string_view> secret() const;
  // Whether the connection can no longer be used: a result was abandoned
  // before its end (which shuts the socket) or the connection was closed.
  bool broken() const;
  // Asks the server whether the connection still stands (a ping), for use
  // after a failure. A connection found gone counts as broken from then on,
  // since the client never reconnects by itself.
  bool alive();
  // Whether the server has ended an idle connection or sent what nothing
  // asked for: its socket reads as closed or has something to read, or the
  // client holds bytes read ahead, which an idle connection never has.
  // Looks without waiting and without a round trip.
  bool ended_while_idle() const;
  // Whether bytes past a complete reply are there (read ahead by the client
  // or waiting on the socket); a close is not counted, since a server may
  // end a connection right after its last answer.
  bool holds_unasked_bytes() const;

  // Shuts the socket down from any thread, so that a call waiting on it
  // returns at once; the connection is broken from then on. The first
  // reason counts.
  void interrupt(Interruption reason);
  // Interrupts the connection (as timed out) and makes `error` the failure
  // of the call under way and of every later one; the connection is then
  // broken. Any thread may call.
  void give_up(AppError error);
  // The reason of an interrupt, handed out once; none after that or when
  // there was none.
  Interruption take_interruption();

  struct Impl;

 private:
  friend std::expected<std::unique_ptr<Connection>, ConnectFailure> connect_by(
      const ClientOptions& options, std::chrono::steady_clock::time_point deadline,
      std::string_view shown_host, std::uint16_t shown_port);
  explicit Connection(std::unique_ptr<Impl> impl);
  Result<std::unique_ptr<ResultStream>> text_result(std::unique_ptr<ResultStream::Impl> impl);
  Result<std::unique_ptr<ResultStream>> run_prepared(std::string_view sql,
                                                     const std::vector<BindParam>& params,
                                                     std::unique_ptr<ResultStream::Impl> impl);

  std::unique_ptr<Impl> impl_;
};

// Opens a connection within `timeout_secs` seconds (TLS, authentication and
// setup statements included). Past the deadline the attempt is abandoned and
// fails with timeout "Timed out connecting to {host}:{port}." with the host
// and port given (the configured ones, not a tunnel's).
std::expected<std::unique_ptr<Connection>, ConnectFailure> connect_within_timeout(
    const ClientOptions& options, std::uint32_t timeout_secs, std::string_view shown_host,
    std::uint16_t shown_port);
// The same, ending at `deadline`: a call that waited before it opens keeps
// its own time-out.
std::expected<std::unique_ptr<Connection>, ConnectFailure> connect_by(
    const ClientOptions& options, std::chrono::steady_clock::time_point deadline,
    std::string_view shown_host, std::uint16_t shown_port);

// The process-wide set-up of the client library; runs once.
void init_client_library();

}  // namespace cv::mysql
