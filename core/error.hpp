// The one error record of the program and the Result type every fallible
// operation returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

class FileBackup;

// The class of a failure; decides how the interface presents it. The numbers
// and names are wire values and never change.
enum class ErrorKind : std::uint8_t {
  auth = 0,
  network = 1,
  tls = 2,
  timeout = 3,
  cancelled = 4,
  syntax = 5,
  permission = 6,
  not_found = 7,
  constraint = 8,
  invalid_input = 9,
  unsupported = 10,
  server = 11,
  storage = 12,
  keychain = 13,
  internal = 14,
};

inline constexpr int kErrorKindCount = 15;

// The JSON name of a kind ("not_found").
std::string_view error_kind_name(ErrorKind kind);
std::optional<ErrorKind> error_kind_from_name(std::string_view name);

// The standard next step of auth, network, tls and timeout; empty otherwise.
std::string_view standard_action(ErrorKind kind);

// A failure: an owned value, moved across threads to the command that
// answers it. The message is masked when the record is built, so no factory
// call can leak a credential.
struct AppError {
  ErrorKind kind = ErrorKind::internal;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::string> action;
  // 1-based character position in the statement text.
  std::optional<std::uint32_t> position;
  // The server dropped the session's open transaction with this failure, so
  // the editor's transaction state is auto again. Not part of the reply.
  bool transaction_lost = false;
  // Where on the server the failure arose, one frame a line, innermost
  // first (PostgreSQL's CONTEXT: "PL/pgSQL function f() line 5 at RAISE"):
  // the code that raised it, for the masking to judge. It may quote that
  // code's statements, so it is never shown. Not part of the reply.
  std::optional<std::string> context;
  // The program's stop of the statement, or its end of the session from
  // another connection, got no answer from the server in time: the
  // statement, and the session it ran on, may stay there, and a new
  // connection would most likely get no answer either. Not part of the
  // reply; the words say it to the user.
  bool stop_unreached = false;

  // Builds a record of `kind` with the masked `message` and nothing else.
  static AppError make(ErrorKind kind, std::string_view message);
  // make() plus the standard action for auth, network, tls and timeout.
  static AppError with_kind_hint(ErrorKind kind, std::string_view message);

  static AppError auth(std::string_view m) { return make(ErrorKind::auth, m); }
  static AppError network(std::string_view m) { return make(ErrorKind::network, m); }
  static AppError tls(std::string_view m) { return make(ErrorKind::tls, m); }
  static AppError timeout(std::string_view m) { return make(ErrorKind::timeout, m); }
  static AppError cancelled(std::string_view m) { return make(ErrorKind::cancelled, m); }
  static AppError syntax(std::string_view m) { return make(ErrorKind::syntax, m); }
  static AppError permission(std::string_view m) { return make(ErrorKind::permission, m); }
  static AppError not_found(std::string_view m) { return make(ErrorKind::not_found, m); }
  static AppError constraint(std::string_view m) { return make(ErrorKind::constraint, m); }
  static AppError invalid_input(std::string_view m) { return make(ErrorKind::invalid_input, m); }
  static AppError unsupported(std::string_view m) { return make(ErrorKind::unsupported, m); }
  static AppError server(std::string_view m) { return make(ErrorKind::server, m); }
  static AppError storage(std::string_view m) { return make(ErrorKind::storage, m); }
  static AppError keychain(std::string_view m) { return make(ErrorKind::keychain, m); }
  static AppError internal(std::string_view m) { return make(ErrorKind::internal, m); }

  // Builders for the optional fields. Detail and hint are masked, since they
  // carry server text; code and action are program-chosen and kept as given.
  AppError&& with_code(std::string_view c) &&;
  AppError&& with_detail(std::string_view d) &&;
  AppError&& with_hint(std::string_view h) &&;
  AppError&& with_action(std::string_view a) &&;
  AppError&& with_position(std::uint32_t p) &&;
  AppError&& with_transaction_lost() && {
    transaction_lost = true;
    return std::move(*this);
  }
  AppError&& with_stop_unreached() && {
    stop_unreached = true;
    return std::move(*this);
  }

  bool operator==(const AppError&) const = default;
};

// error_with_kind_hint of the error model: make() plus the standard action.
inline AppError error_with_kind_hint(ErrorKind kind, std::string_view message) {
  return AppError::with_kind_hint(kind, message);
}

// The kind of a SQLSTATE by its class: 28 auth, 08 network, 23 constraint,
// 42 and 22 syntax, anything else (a code shorter than 2 too) server.
ErrorKind sqlstate_class_kind(std::string_view code);

// The assistant's network failure: code "AI" and the network action.
AppError ai_network_error(std::string_view text);

// The code of a statement's failure because the session's own connection
// to the server is gone (the server restarted or the network dropped it).
// The session stays unusable for statements until it is reconnected, so
// the interface offers that step on this code.
// Three facts share the loss, each with its code, since only one of them
// makes running the statement again on a new connection safe:
// CONNECTION_LOST, the statement may have reached the server (the default of
// every path that cannot prove otherwise); CONNECTION_LOST_UNSENT, nothing of
// it left the client (the connection was already known broken, or its send
// was refused); CONNECTION_LOST_CANCEL_UNANSWERED, the client gave the
// connection up after a cancel the server did not act on, so the statement
// may still complete there.
inline constexpr std::string_view kConnectionLostCode = "CONNECTION_LOST";
inline constexpr std::string_view kConnectionLostUnsentCode = "CONNECTION_LOST_UNSENT";
inline constexpr std::string_view kConnectionLostCancelUnansweredCode =
    "CONNECTION_LOST_CANCEL_UNANSWERED";
// network, code CONNECTION_LOST, "The connection to the server was lost.",
// the driver's own words (masked) as the detail, and the action
// "Reconnect to open a new connection.".
AppError connection_lost_error(std::string_view driver_text);
// The same words under CONNECTION_LOST_UNSENT.
AppError connection_lost_unsent_error(std::string_view driver_text);
// The same words under CONNECTION_LOST_CANCEL_UNANSWERED.
AppError connection_lost_cancel_unanswered_error(std::string_view driver_text);
// The words of a wait given up at the statement time-out the user set:
// "The server did not answer within the statement timeout of {} s; the
// connection was closed.", or for a reply that kept coming too slowly to
// end "The server's reply did not end within the statement timeout of {} s;
// the connection was closed.".
std::string statement_timeout_gave_up_message(std::uint64_t timeout_secs, bool trickled);
// A wait with no statement time-out given up after `silent_secs` of
// silence, the server asked from a new connection whether the session
// still runs a statement: timeout, code CONNECTION_LOST, the action
// "Reconnect to open a new connection." and words that say whether the
// server was `reached` (it showed nothing running then) or the statement
// may still be running there.
AppError silent_link_error(std::uint64_t silent_secs, bool reached);
// The same when the server, asked apart, shows the statement blocked
// sending an answer that never arrives.
AppError lost_answer_error(std::uint64_t silent_secs);
// How a batch of changes whose COMMIT got no answer stood, as the server
// showed its session when another connection ended it: not seen (no
// answer), already gone, in its transaction (which the end rolled back),
// or out of it (committed).
enum class UnansweredCommit : std::uint8_t { unseen, gone, rolled_back, saved };
// `error`, of such a COMMIT, with words saying whether the changes were
// saved; `all_roll_back` false adds that a table that cannot roll back
// keeps its own changes.
AppError with_unanswered_commit_fate(AppError error, UnansweredCommit fate, bool all_roll_back = true);
// What a batch's words say when its transaction could not be ended on the
// server.
inline constexpr std::string_view kTransactionMayStayOpen =
    "its transaction may stay open on the server, holding the rows it changed, until the server notices the "
    "connection is gone";
// What those words say of a batch the server rolled back.
inline constexpr std::string_view kNothingOfTheBatchSaved = "nothing of this batch was saved";
// How the words start of a cancel that came while such a COMMIT waited.
inline constexpr std::string_view kCancelAtCommitWords =
    "The cancel came as the changes were committed, and the server did not answer the commit, so the connection to "
    "it was closed.";
// The words of a cancel that found the session's COMMIT already done on the
// server (idle there, no transaction open), its answer lost on the way: the
// transaction was committed, and the session was then ended there.
inline constexpr std::string_view kCommittedBeforeCancelWords =
    "The statement was cancelled, but it had already completed on the server, leaving no "
    "transaction open: the "
    "transaction was committed. Its connection to the server had stopped answering, so the session "
    "was then ended "
    "there.";
// The words of a cancel whose statement's end never came back over its
// connection, the session then ended on the server from another one.
inline constexpr std::string_view kEndedAtCancelWords =
    "The statement was cancelled. Its connection to the server had stopped answering, so the session was ended on "
    "the server.";
// The same when the session had not ended yet as the cancel answered (its
// server process may be stopped): it ends once that process runs again.
inline constexpr std::string_view kBeingEndedAtCancelWords =
    "The statement was cancelled. Its connection to the server had stopped answering, so the connection was closed "
    "and the session is being ended on the server.";
// The same when the server did not show whether a transaction was still
// open as the session was ended there.
inline constexpr std::string_view kCommitUnknownAtCancelWords =
    "The statement was cancelled. Its connection to the server had stopped answering, so the "
    "session was ended on "
    "the server: the COMMIT may have completed before that, or the end rolled the transaction "
    "back.";
// True for all three codes.
bool is_connection_lost(const AppError& error);
// True only for CONNECTION_LOST_UNSENT.
bool is_lost_before_sending(const AppError& error);
// A failure met before anything was sent that leaves the connection gone (a
// lost connection of any code, or any network failure) as
// CONNECTION_LOST_UNSENT, keeping its kind and words; others unchanged.
AppError lost_before_sending(AppError error);

template <class T>
using Result = std::expected<T, AppError>;

// The session's own restore facility, or unsupported "This connection
// cannot restore itself." when it has none (`facility` null).
Result<FileBackup*> cannot_restore_itself_error(FileBackup* facility);

// The compact JSON text of the seven-member error reply, members always in
// the order kind, code, message, detail, hint, action, position.
std::string serialize_error_reply(const AppError& error);

}  // namespace cv

// Returns the error of a failed Result from the enclosing function.
#define CV_TRY(expr)                                                   \
  do {                                                                 \
    auto&& cv_try_result_ = (expr);                                    \
    if (!cv_try_result_) return std::unexpected(std::move(cv_try_result_).error()); \
  } while (0)
