// Error mapping of MySQL protocol client failures.
#include "engines/mysql/errors.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/utf8.hpp"

namespace cv::mysql {
namespace {

// Also serves as a marker: connect_failure_at recognises this failure by comparing the whole
// AppError::message with this constant. Code between no_greeting_error and that check must pass
// the text on unaltered.
constexpr std::string_view kNoGreeting =
    "The server did not send a MySQL or MariaDB greeting: the connection ended before one arrived whole.";
// Matched by equality in connect_failure_at too, which then swaps it for a message with host and
// port, and kResetReason as the reason.
constexpr std::string_view kGreetingReset =
    "The connection to the server ended before its greeting arrived: the connection was reset.";
constexpr std::string_view kResetReason = "the connection was reset before the server's greeting arrived";
// The client's words for a TCP connect that did not complete (a refusal or
// a reset, which it does not tell apart), as mysql_app_error gives them.
constexpr std::string_view kConnectLead = "Network error: Can't connect to server on ";
// Joins two methods: with_named_errno writes it for system error 115, and reset_at_connect_to
// looks for it just before the closing parenthesis. Giving another errno the same words would make
// that failure count as a reset too.
constexpr std::string_view kNotMade = "the connection could not be made";

constexpr std::string_view kTlsAction = "Check the SSL mode and the server certificate.";
constexpr std::string_view kNetworkAction =
    "Check the host, port and that the server is reachable from this machine.";
constexpr std::string_view kTimeoutAction =
    "The server did not answer in time. Try again or raise the timeout.";
constexpr std::string_view kPrivilegeAction = "Your account lacks the privilege for this action.";
constexpr std::string_view kAuthAction =
    "Check the username and password. The saved password was not changed.";
constexpr std::string_view kReadOnlyAction = "This connection or server is read-only.";
constexpr std::string_view kStatementTimeoutAction =
    "Narrow the query or raise the statement timeout in Settings.";

// One server error number with its kind and next step. An empty action makes make_error leave the
// action as AppError::make set it.
struct ServerRule {
  std::uint32_t number;
  ErrorKind kind;
  std::string_view action;
};

// clang-format off
constexpr ServerRule kServerRules[] = {
    {1040, ErrorKind::server, "The server has too many connections. Close idle sessions and retry."},
    {1044, ErrorKind::permission, kPrivilegeAction},
    {1045, ErrorKind::auth, kAuthAction},
    {1048, ErrorKind::constraint, {}},
    {1049, ErrorKind::not_found, "Check the database name."},
    {1054, ErrorKind::syntax, {}},
    {1062, ErrorKind::constraint, {}},
    {1064, ErrorKind::syntax, {}},
    {1065, ErrorKind::syntax, {}},
    {1142, ErrorKind::permission, kPrivilegeAction},
    {1143, ErrorKind::permission, kPrivilegeAction},
    {1146, ErrorKind::not_found, "Check the table name and the database it lives in."},
    {1149, ErrorKind::syntax, {}},
    {1166, ErrorKind::syntax, {}},
    {1216, ErrorKind::constraint, {}},
    {1217, ErrorKind::constraint, {}},
    {1227, ErrorKind::permission, kPrivilegeAction},
    {1290, ErrorKind::permission, kReadOnlyAction},
    {1292, ErrorKind::syntax, {}},
    {1317, ErrorKind::cancelled, {}},
    {1366, ErrorKind::syntax, {}},
    {1370, ErrorKind::permission, kPrivilegeAction},
    {1406, ErrorKind::syntax, {}},
    {1451, ErrorKind::constraint, {}},
    {1452, ErrorKind::constraint, {}},
    {1698, ErrorKind::auth, kAuthAction},
    {1792, ErrorKind::permission, kReadOnlyAction},
    {1969, ErrorKind::timeout, kStatementTimeoutAction},
    {3024, ErrorKind::timeout, kStatementTimeoutAction},
    {3819, ErrorKind::constraint, {}},
    {4025, ErrorKind::constraint, {}},
};
// clang-format on

// Client error codes of MariaDB Connector/C (errmsg.h).
constexpr std::uint32_t kCrSslConnectionError = 2026;
// Listed in kIoErrors, so a failure that after_tls_handshake renumbers to this is sorted as io and
// no longer as tls.
constexpr std::uint32_t kCrServerLost = 2013;
constexpr std::uint32_t kIoErrors[] = {
    2002,  // cannot connect through the socket
    2003,  // cannot connect to the host
    2004,  // cannot create a TCP/IP socket
    2005,  // unknown host
    2006,  // server has gone away
    2013,  // lost connection during a query
    2055,  // lost connection, with the system error
};

// Server numbers lie on both sides of the first range: 1045, 3024 and 4025 are server errors, 2013
// is a client one. 0 is in neither range, so failure_source tests for it separately.
bool is_client_code(std::uint32_t number) {
  return (number >= 2000 && number <= 2999) || (number >= 5000 && number <= 5999);
}

// Folds case byte by byte. The casts to unsigned char are needed because std::tolower is undefined
// for negative values, which bytes of non-ASCII text can be where char is signed.
bool contains_ascii_ci(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// Case counts here: only the capitals match, so a lower-case "ssl" in a host name does not turn a
// network failure into a TLS one.
bool names_tls(std::string_view text) {
  return text.find("TLS") != std::string_view::npos || text.find("SSL") != std::string_view::npos;
}

// A system error 110 (ETIMEDOUT) or the client's own time-out wording.
bool is_time_out(std::string_view text) {
  // The "(110)" test needs the client's raw text. After with_named_errno the number is gone, so
  // callers test first and rename afterwards.
  return contains_ascii_ci(text, "timed out") || contains_ascii_ci(text, "timeout") ||
         text.find("(110)") != std::string_view::npos;
}

// Whether `digits` is a system error number as the client writes one.
bool is_errno_text(std::string_view digits) {
  // The limit of three digits keeps longer numbers in parentheses, such as "(1045)", from being
  // taken for a system error.
  return !digits.empty() && digits.size() <= 3 &&
         std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

// The client ends its network failures with the system's error number, in
// parentheses ("Can't connect to server on 'h' (111)") or after the words
// "system error: " ("... packet', system error: 11"); the user is given its
// name instead.
std::string with_named_errno(std::string_view text) {
  struct Named {
    std::string_view number;
    std::string_view name;
  };
  // Keyed by the digits as text, since the number is cut from a message and needs no conversion
  // that way.
  static constexpr Named kNames[] = {
      {"2", "no such socket file"},
      {"11", "the wait for the server ran out"},
      {"13", "permission denied"},
      {"101", "the network is unreachable"},
      {"104", "the connection was reset"},
      {"110", "the connection timed out"},
      {"111", "the connection was refused"},
      {"113", "no route to the host"},
      // The client's own report of a connect it could not complete, a
      // refused one among them.
      {"115", kNotMade},
  };
  const auto name_of = [](std::string_view digits) -> std::string {
    for (const Named& n : kNames) {
      if (n.number == digits) return std::string(n.name);
    }
    // An unlisted number stays visible: 32 becomes "system error 32".
    return fmt::format("system error {}", digits);
  };
  constexpr std::string_view kSystemError = "system error: ";
  // The worded form is tried first and counts only if the digits run to the end of the text.
  // "packet', system error: 11" becomes "packet', the wait for the server ran out". With anything
  // after the digits, the parenthesised form below is tried.
  if (const std::size_t at = text.rfind(kSystemError); at != std::string_view::npos) {
    const std::string_view digits = text.substr(at + kSystemError.size());
    if (is_errno_text(digits)) return fmt::format("{}{}", text.substr(0, at), name_of(digits));
  }
  if (!text.ends_with(')')) return std::string(text);
  const std::size_t open = text.rfind('(');
  // A space must stand before the parenthesis, so text such as "f(2)" is returned unchanged.
  // Testing open == 0 first keeps open - 1 from wrapping around.
  if (open == std::string_view::npos || open == 0 || text[open - 1] != ' ') return std::string(text);
  // The 2 takes off both parentheses: "'h' (111)" gives "111", and the result reads "'h' (the
  // connection was refused)".
  const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (!is_errno_text(digits)) return std::string(text);
  return fmt::format("{}({})", text.substr(0, open), name_of(digits));
}

// The TLS layer's own words, without the client's generic lead-in.
std::string_view tls_description(std::string_view text) {
  // At most one lead-in is removed. The result is a view into the caller's text, which must
  // outlive it.
  for (std::string_view prefix : {"TLS/SSL error: ", "SSL connection error: "}) {
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return text;
}

// A present secret selects the masking that also knows the session's password; without one only
// the general masking runs.
std::string mask(std::string_view text, std::optional<std::string_view> secret) {
  if (secret) return redact_secrets_with(text, *secret);
  return redact_secrets(text);
}

AppError make_error(ErrorKind kind, std::string_view message, std::string_view action) {
  AppError e = AppError::make(kind, message);
  if (!action.empty()) e.action = std::string(action);
  return e;
}

// The client's words for a failure before the server's greeting arrived
// whole, and for a greeting of another protocol: the program's words,
// naming what the peer did. Nullopt for any other failure.
constexpr std::uint32_t kCrVersionError = 2007;
// Shared by the protocol mismatch and by no_greeting_error, as both can mean that something else
// answers on the port.
constexpr std::string_view kOtherServerAction = "Check the host and port: another kind of server may listen there.";

// mysql_app_error calls this before it sorts by source, and only for failures that are neither the
// server's nor worded as TLS. A value returned here therefore overrides the general io and client
// messages.
std::optional<AppError> before_greeting(const ClientFailure& failure) {
  const std::string_view text = failure.message;
  if (failure.number == kCrVersionError) {
    constexpr std::string_view kServer = "Server Version = ";
    std::string version;
    if (const std::size_t at = text.find(kServer); at != std::string_view::npos) {
      // Copies just the leading digits, so "Server Version = 9, ..." yields "9". If no digit
      // follows, version stays empty and the message without a number is used.
      for (const char c : text.substr(at + kServer.size())) {
        if (c < '0' || c > '9') break;
        version.push_back(c);
      }
    }
    return make_error(ErrorKind::network,
                      version.empty() ? std::string("The server does not answer as a MySQL or MariaDB server.")
                                      : fmt::format("The server does not answer as a MySQL or MariaDB server: "
                                                    "its greeting is of protocol {}, not 10.",
                                                    version),
                      kOtherServerAction);
  }
  // The client's phrase for the greeting read is the only sign of this stage, as the error number
  // alone does not tell it from a connection lost later.
  if (text.find("reading initial communication packet") == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kSystemError = "system error: ";
  const std::size_t at = text.rfind(kSystemError);
  // Empty when the marker is absent. Then `at` is npos, and text.substr(0, at) below covers the
  // whole message.
  const std::string_view number = at == std::string_view::npos ? std::string_view() : text.substr(at + kSystemError.size());
  // 11: the read's time (the connect time-out) ran out; 110 the same from the kernel.
  if (number == "11" || number == "110" || is_time_out(text.substr(0, at))) {
    return make_error(ErrorKind::timeout, kGreetingTimedOut,
                      kTimeoutAction);
  }
  // Compared with all the text after the marker, so the number must be the message's last word.
  if (number == "104") {
    return make_error(ErrorKind::network, kGreetingReset, kNetworkAction);
  }
  // Other numbers are the last system call's, not the cause: bytes that are
  // no greeting (another service's reply) end the read at once.
  return no_greeting_error();
}

}  // namespace

AppError held_lock_error(std::uint32_t timeout_secs) {
  AppError held = AppError::timeout(fmt::format(
      "The statement waited longer than {} s for a table or row another session holds and was stopped.",
      timeout_secs));
  // Set after AppError::timeout so that this advice replaces any action it may have filled in.
  held.action = "End that session or wait until it ends, then try again; or raise the statement timeout in Settings.";
  return held;
}

AppError no_greeting_error() { return make_error(ErrorKind::network, kNoGreeting, kOtherServerAction); }

namespace {

// Puts the new message in place and moves the old one to detail, overwriting what detail held.
// `reason` must not view error.message; the callers pass constants or literals.
AppError connect_failure_for(AppError error, std::string_view host, std::uint16_t port, std::string_view reason) {
  std::string message = fmt::format("Could not connect to {}:{}: {}.", host, port, reason);
  error.detail = std::exchange(error.message, std::move(message));
  return error;
}

}  // namespace

// Only the two greeting messages that before_greeting can give with kind network are rewritten. A
// greeting that timed out has kind timeout and leaves at the first test.
AppError connect_failure_at(AppError error, std::string_view host, std::uint16_t port) {
  if (error.kind != ErrorKind::network) return error;
  if (error.message == kNoGreeting) {
    return connect_failure_for(std::move(error), host, port,
                               "the server sent no MySQL or MariaDB greeting before the connection ended");
  }
  if (error.message == kGreetingReset) return connect_failure_for(std::move(error), host, port, kResetReason);
  return error;
}

// Relies on the exact wording of mysql_app_error: "Network error: Can't connect to server on 'h'
// (the connection could not be made)" matches, while the same text ending in "(the connection was
// refused)" is returned as it is.
AppError reset_at_connect_to(AppError error, std::string_view host, std::uint16_t port) {
  const std::string_view text = error.message;
  if (error.kind != ErrorKind::network || !text.starts_with(kConnectLead) || !text.ends_with(')') ||
      !text.substr(0, text.size() - 1).ends_with(kNotMade)) {
    return error;
  }
  // `text` views error.message, so it must not be read once error has been moved from here.
  return connect_failure_for(std::move(error), host, port, kResetReason);
}

// Goes by number alone: 1045 gives server, 2026 tls, 2013 io, and any other client code, as well
// as 0, gives client. The message can still change the resulting kind in mysql_app_error.
FailureSource failure_source(const ClientFailure& failure) {
  if (failure.number != 0 && !is_client_code(failure.number)) return FailureSource::server;
  if (failure.number == kCrSslConnectionError) return FailureSource::tls;
  if (std::find(std::begin(kIoErrors), std::end(kIoErrors), failure.number) != std::end(kIoErrors)) {
    return FailureSource::io;
  }
  return FailureSource::client;
}

ClientFailure after_tls_handshake(ClientFailure failure) {
  // Other codes already describe the link in the client's plain words and need no rewriting.
  if (failure.number != kCrSslConnectionError) return failure;
  const std::string_view text = tls_description(failure.message);
  // OpenSSL's words for a peer that closed without ending the TLS session.
  const bool ended = contains_ascii_ci(text, "unexpected eof");
  std::string_view system_error;
  // Looks for a number in parentheses at the end: from "... (104)" it takes "104". The 3 counts
  // the space and both parentheses. Text in parentheses that is no number is dropped again.
  if (const std::size_t open = text.rfind(" (");
      open != std::string_view::npos && text.ends_with(')')) {
    system_error = text.substr(open + 2, text.size() - open - 3);
    if (!is_errno_text(system_error)) system_error = {};
  }
  // With neither an unexpected end nor a system error, the TLS layer itself failed, so the failure
  // keeps its TLS code.
  if (!ended && system_error.empty()) return failure;
  // Errno 0: the stream ended with no error of the system.
  const std::string lost =
      ended || system_error == "0"
          ? std::string("Lost connection to server during query")
          : fmt::format("Lost connection to server during query ({})", system_error);
  // The new text names neither TLS nor SSL, or mysql_app_error would turn it back into a TLS
  // error. A kept number is still read there: "(104)" becomes "(the connection was reset)", and
  // "(110)" makes the kind timeout.
  return ClientFailure{kCrServerLost, std::move(failure.sqlstate), lost};
}

// Works in three steps: greeting failures first, then the source by number, then the wording,
// which can move an io or client failure to tls and an io failure to timeout. Text taken from the
// failure's message is masked before it enters the AppError.
AppError mysql_app_error(const ClientFailure& failure, std::optional<std::string_view> secret) {
  // Messages that name TLS skip the greeting check, so that a failed handshake keeps its TLS kind
  // and advice.
  if (failure_source(failure) != FailureSource::server && !names_tls(failure.message)) {
    if (std::optional<AppError> greeting = before_greeting(failure)) return *std::move(greeting);
  }
  switch (failure_source(failure)) {
    case FailureSource::server: {
      ErrorKind kind = ErrorKind::server;
      std::string_view action;
      // A number without a rule keeps ErrorKind::server and an empty action; the server's own
      // message is still shown.
      for (const ServerRule& rule : kServerRules) {
        if (rule.number == failure.number) {
          kind = rule.kind;
          action = rule.action;
          break;
        }
      }
      AppError e = make_error(kind, mask(failure.message, secret), action);
      e.code = fmt::format("{}", failure.number);
      e.detail = redact_secrets(fmt::format("SQLSTATE {}", failure.sqlstate));
      return e;
    }
    case FailureSource::tls:
      return make_error(ErrorKind::tls,
                        mask(fmt::format("TLS error: {}", tls_description(failure.message)), secret),
                        kTlsAction);
    case FailureSource::io:
      // Tested before the time-out, so a message that names both TLS and a time-out is reported as
      // tls.
      if (names_tls(failure.message)) {
        return make_error(ErrorKind::tls,
                          mask(fmt::format("TLS error: {}", failure.message), secret), kTlsAction);
      }
      // Uses the raw message, because "(110)" is replaced by its name in the text built below.
      if (is_time_out(failure.message)) {
        return make_error(ErrorKind::timeout,
                          mask(fmt::format("Network error: {}", with_named_errno(failure.message)), secret),
                          kTimeoutAction);
      }
      return make_error(ErrorKind::network,
                        mask(fmt::format("Network error: {}", with_named_errno(failure.message)), secret),
                        kNetworkAction);
    case FailureSource::client:
      break;
  }
  if (names_tls(failure.message)) {
    return make_error(ErrorKind::tls, mask(failure.message, secret), kTlsAction);
  }
  // Some client failures come without words; never hand the user an empty message.
  if (failure.message.empty()) {
    return make_error(ErrorKind::network,
                      failure.number == 0
                          ? std::string("The connection to the server failed.")
                          : fmt::format("The connection to the server failed (client error {}).",
                                        failure.number),
                      kNetworkAction);
  }
  // Unlike the io case, this adds no "Network error: " lead, so reset_at_connect_to does not match
  // a message that starts with the client's bare words.
  return make_error(ErrorKind::network, mask(with_named_errno(failure.message), secret), kNetworkAction);
}

std::optional<std::uint32_t> mysql_error_position(std::string_view statement,
                                                  std::string_view message) {
  constexpr std::string_view kNear = "near '";
  constexpr std::string_view kAtLine = "' at line ";
  // The first "near '" and the last "' at line " bound the quote, so a quoted piece of SQL may
  // itself contain quotes or either phrase.
  const std::size_t near = message.find(kNear);
  const std::size_t at_line = message.rfind(kAtLine);
  if (near == std::string_view::npos || at_line == std::string_view::npos ||
      at_line < near + kNear.size()) {
    return std::nullopt;
  }
  const std::string_view quoted = message.substr(near + kNear.size(), at_line - near - kNear.size());
  std::size_t line = 0;
  for (const char c : message.substr(at_line + kAtLine.size())) {
    if (c < '0' || c > '9') break;
    line = line * 10 + static_cast<std::size_t>(c - '0');
    // A statement of n bytes has at most n + 1 lines, so a larger number cannot belong to it.
    // Stopping inside the loop also keeps a long run of digits from overflowing.
    if (line > statement.size() + 1) return std::nullopt;
  }
  // Covers both a literal 0 and a message with no digit after "at line ".
  if (line == 0) return std::nullopt;

  if (quoted.empty()) {
    // Nothing left to quote: the statement ended too early.
    std::size_t end = statement.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(statement[end - 1]))) --end;
    // Trailing blanks are left out: for "SELECT 1 +" followed by two spaces, end is 10, just past
    // the plus sign. The line number plays no part here.
    return character_position(statement, end);
  }
  std::size_t line_start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t newline = statement.find('\n', line_start);
    if (newline == std::string_view::npos) return std::nullopt;
    line_start = newline + 1;
  }
  // A short statement is quoted to its end, which places the quote exactly.
  if (statement.size() - line_start >= quoted.size() && statement.ends_with(quoted)) {
    return character_position(statement, statement.size() - quoted.size());
  }
  // Reached when the statement does not end with the quote, as when the server cut it short. The
  // first match from the start of the line is taken, so earlier lines are never considered.
  const std::size_t found = statement.find(quoted, line_start);
  if (found == std::string_view::npos) return std::nullopt;
  return character_position(statement, found);
}

}  // namespace cv::mysql
