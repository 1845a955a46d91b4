// MySQL protocol client failures as the program's error records: server
// error packets keep their number as code and "SQLSTATE {}" as detail; TLS,
// network and other client failures get their kind and the next step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv::mysql {

// One failure of the protocol client: the error number it reported (a
// server error number, or a client error code), the SQLSTATE and the text.
struct ClientFailure {
  std::uint32_t number = 0;
  std::string sqlstate;
  std::string message;
};

// Where a failure arose.
enum class FailureSource : std::uint8_t {
  server,  // an error packet of the server
  tls,     // the TLS layer: handshake, certificate or record
  io,      // the connection's input/output: refused, reset, closed, timed out
  client,  // the client itself: protocol state, options, addresses
};
FailureSource failure_source(const ClientFailure& failure);

// Server error numbers the engine acts on.
inline constexpr std::uint32_t kErUnknownThread = 1094;
inline constexpr std::uint32_t kErQueryInterrupted = 1317;

// The next step after a wait the statement time-out stopped on a server
// that answers (one behind a lock another session holds, most often).
inline constexpr std::string_view kStoppedWaitAction = "Try again later or raise the statement timeout in Settings.";

// A statement the time-out stopped while it waited on a lock another
// session holds: told as that, not as a slow statement.
AppError held_lock_error(std::uint32_t timeout_secs);

// The failure as an AppError. `secret` (the session's password), when it
// has at least 3 characters, is masked in the message before the general
// credential masking; the SQLSTATE detail passes the general masking only.
AppError mysql_app_error(const ClientFailure& failure,
                         std::optional<std::string_view> secret = std::nullopt);

// A failure on a connection whose TLS handshake completed: a reset, a
// broken pipe or an end of the stream that the TLS layer reports (as a
// system error or as an unexpected end) is the link lost, as the client
// reports it over a connection without TLS; any other failure (a record
// that does not decrypt among them) is returned as it is.
ClientFailure after_tls_handshake(ClientFailure failure);

// The greeting read that ran out of time, in the words mysql_app_error
// gives it; and what a connect says instead when that failure came before
// the connect's own time-out could have run out: the bytes that came were
// no greeting (the library reports them with the last system call's error).
inline constexpr std::string_view kGreetingTimedOut =
    "The server's greeting did not arrive whole within the connect time-out.";
AppError no_greeting_error();
// A connect to host:port that the server's end closed or reset before its
// greeting came whole: "Could not connect to {host}:{port}: ...", the
// reason in the program's words and the client's own as the detail. Other
// failures (a refused connect among them, also a server gone) are returned
// as they are.
AppError connect_failure_at(AppError error, std::string_view host, std::uint16_t port);
// A new connection of a signed-in session whose TCP connect did not
// complete, while no connection of the session was seen ended by the
// server: the server is there, so its end reset this one before the
// greeting, told as connect_failure_at tells a reset. Other failures are
// returned as they are.
AppError reset_at_connect_to(AppError error, std::string_view host, std::uint16_t port);

// Where a server's syntax error points in `statement`, as a 1-based
// character position: its "near '...' at line N" quotes the statement from
// the failing place on (cut short when long), and an empty quote means the
// end of the statement. None when the message has no such part or the quoted
// text is not in the statement.
std::optional<std::uint32_t> mysql_error_position(std::string_view statement,
                                                  std::string_view message);

}  // namespace cv::mysql
