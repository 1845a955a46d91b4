// The error record's names, standard actions and reply form.
#include "core/error.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/redact.hpp"

namespace cv {
namespace {

// Indexed by the number of the ErrorKind, so the order here must follow the enum: not_found is 7
// and its name stands at index 7. A name too few would still compile and leave the last one empty.
constexpr std::array<std::string_view, kErrorKindCount> kKindNames = {
    "auth",       "network",       "tls",         "timeout", "cancelled",
    "syntax",     "permission",    "not_found",   "constraint", "invalid_input",
    "unsupported", "server",       "storage",     "keychain", "internal",
};

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  // There is no range check: a kind cast from a number of 15 or more would read past the table.
  return kKindNames[static_cast<std::size_t>(kind)];
}

// The reverse of error_kind_name, by a scan for an exact, case-sensitive match; an unknown name
// gives nullopt rather than a fallback kind.
std::optional<ErrorKind> error_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<ErrorKind>(i);
  }
  return std::nullopt;
}

std::string_view standard_action(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::auth:
      return "Check the username and password. The saved password was not changed.";
    case ErrorKind::network:
      return "Check the host, port and that the server is reachable from this machine.";
    case ErrorKind::tls:
      return "Check the SSL mode and the server certificate.";
    case ErrorKind::timeout:
      return "The server did not answer in time. Try again or raise the timeout.";
    // The empty view is what with_kind_hint tests for, so these kinds leave the action unset
    // instead of storing an empty string.
    default:
      return {};
  }
}

AppError AppError::make(ErrorKind kind, std::string_view message) {
  AppError e;
  e.kind = kind;
  // Every factory ends up here, which makes this the one place where a new message is masked. Code
  // that assigns message later bypasses it.
  e.message = redact_secrets(message);
  return e;
}

AppError AppError::with_kind_hint(ErrorKind kind, std::string_view message) {
  AppError e = make(kind, message);
  auto action = standard_action(kind);
  if (!action.empty()) e.action = std::string(action);
  return e;
}

// The builders change the temporary in place and return a reference to it, so a chain must end in
// an AppError value; a reference kept from it would dangle after the full expression.
AppError&& AppError::with_code(std::string_view c) && {
  code = std::string(c);
  return std::move(*this);
}

AppError&& AppError::with_detail(std::string_view d) && {
  detail = redact_secrets(d);
  return std::move(*this);
}

AppError&& AppError::with_hint(std::string_view h) && {
  hint = redact_secrets(h);
  return std::move(*this);
}

AppError&& AppError::with_action(std::string_view a) && {
  action = std::string(a);
  return std::move(*this);
}

AppError&& AppError::with_position(std::uint32_t p) && {
  position = p;
  return std::move(*this);
}

AppError ai_network_error(std::string_view text) {
  return AppError::with_kind_hint(ErrorKind::network, text).with_code("AI");
}

ErrorKind sqlstate_class_kind(std::string_view code) {
  // Guards the two-character class taken next. For example "28P01" gives "28" and so auth, while
  // "40001" gives "40", which matches no case and falls to server.
  if (code.size() < 2) return ErrorKind::server;
  const std::string_view cls = code.substr(0, 2);
  if (cls == "28") return ErrorKind::auth;
  if (cls == "08") return ErrorKind::network;
  if (cls == "23") return ErrorKind::constraint;
  if (cls == "42" || cls == "22") return ErrorKind::syntax;
  return ErrorKind::server;
}

namespace {

// Shared by the three loss errors, which differ only in their code; kind, message and action are
// the same for all of them.
AppError lost_with_code(std::string_view code, std::string_view driver_text) {
  AppError error = AppError::network("The connection to the server was lost.")
                       .with_code(code)
                       .with_action("Reconnect to open a new connection.");
  // Without driver text the detail stays unset, so the reply does not carry an empty string.
  if (!driver_text.empty()) error.detail = redact_secrets(driver_text);
  return error;
}

}  // namespace

AppError connection_lost_error(std::string_view driver_text) {
  return lost_with_code(kConnectionLostCode, driver_text);
}

AppError connection_lost_unsent_error(std::string_view driver_text) {
  return lost_with_code(kConnectionLostUnsentCode, driver_text);
}

AppError connection_lost_cancel_unanswered_error(std::string_view driver_text) {
  return lost_with_code(kConnectionLostCancelUnansweredCode, driver_text);
}

std::string statement_timeout_gave_up_message(std::uint64_t timeout_secs, bool trickled) {
  return fmt::format("The server{} within the statement timeout of {} s; the connection was closed.",
                     trickled ? "'s reply did not end" : " did not answer", timeout_secs);
}

AppError silent_link_error(std::uint64_t silent_secs, bool reached) {
  const std::string message =
      reached ? fmt::format("The server sent nothing for {} s, and asked over a new connection it shows no statement "
                            "running for this session: the request or its answer was lost on the way, so the "
                            "connection to it was closed.",
                            silent_secs)
              : fmt::format("The server sent nothing for {} s, and a new connection could not reach it to ask "
                            "whether the statement still runs, so the connection to it was closed. The statement "
                            "may still be running on the server until it notices the connection is gone.",
                            silent_secs);
  // The kind is timeout although the code is that of a lost connection, so callers have to test
  // for the loss with is_connection_lost and not by kind.
  AppError error = AppError::timeout(message);
  error.code = std::string(kConnectionLostCode);
  error.action = "Reconnect to open a new connection.";
  return error;
}

AppError lost_answer_error(std::uint64_t silent_secs) {
  AppError error = AppError::timeout(fmt::format(
      "The server sent nothing for {} s, though asked over a new connection it shows this session's statement "
      "sending its answer: the answer was lost on the way, so the connection to it was closed. The statement ends on "
      "the server once the server notices the connection is gone.",
      silent_secs));
  error.code = std::string(kConnectionLostCode);
  error.action = "Reconnect to open a new connection.";
  return error;
}

// Works on its own copy of the error: it extends the message with the fate of the changes and
// replaces the action where the fate calls for it. all_roll_back matters only for rolled_back.
AppError with_unanswered_commit_fate(AppError error, UnansweredCommit fate, bool all_roll_back) {
  const std::string said =
      fate == UnansweredCommit::unseen
          ? "The changes may have been saved on the server, or may still be held open there until it notices the "
            "connection is gone."
      : fate == UnansweredCommit::gone
          ? "Its session had already ended on the server: the changes may have been saved, or rolled back."
      : fate == UnansweredCommit::rolled_back
          ? fmt::format("Its session was then ended on the server, which rolled the changes back: {}{}.",
                        kNothingOfTheBatchSaved,
                        all_roll_back ? "" : "; a table that cannot roll back, such as a MyISAM table, keeps its own")
          : "The changes were saved on the server; its session was then ended there.";
  // Compares with the exact sentence that lost_with_code sets, so the two must change together.
  // Any other message, such as that of a time-out, is kept and only gets the fate added after it.
  if (error.message == "The connection to the server was lost.") {
    error.message = "The connection was lost while the changes were committed.";
  }
  error.message = fmt::format("{} {}", error.message, said);
  // Saving again after a COMMIT that may have gone through writes the
  // changes twice: only a batch known to be rolled back is tried again.
  if (fate == UnansweredCommit::saved) {
    error.action = "Reconnect and read the table: the changes are there, so saving them again would write them twice.";
  } else if (fate != UnansweredCommit::rolled_back) {
    // Covers unseen and gone, where the outcome is not known. For rolled_back neither branch runs
    // and the action the error came with remains.
    error.action = "Reconnect and read the table again before saving again.";
  }
  return error;
}

bool is_connection_lost(const AppError& error) {
  // An unset code equals none of the three, so an error without a code is not a lost connection.
  return error.code == kConnectionLostCode || error.code == kConnectionLostUnsentCode ||
         error.code == kConnectionLostCancelUnansweredCode;
}

bool is_lost_before_sending(const AppError& error) { return error.code == kConnectionLostUnsentCode; }

AppError lost_before_sending(AppError error) {
  // The code is tested before the kind because a lost connection can have kind timeout, as from
  // silent_link_error; testing the kind first would return it with its old code. Here only the
  // code changes.
  if (is_connection_lost(error)) {
    error.code = std::string(kConnectionLostUnsentCode);
    return error;
  }
  if (error.kind != ErrorKind::network) return error;
  // A network failure with another code is rebuilt: its detail, or its message when it has no
  // detail, becomes the new detail under the standard lost-connection message. For example a bare
  // "connection refused" moves from message to detail.
  return connection_lost_unsent_error(error.detail.value_or(error.message));
}

// Also the success path, despite the name: a non-null pointer comes back unchanged, and ownership
// is not touched.
Result<FileBackup*> cannot_restore_itself_error(FileBackup* facility) {
  if (facility == nullptr) {
    return std::unexpected(AppError::unsupported("This connection cannot restore itself."));
  }
  return facility;
}

std::string serialize_error_reply(const AppError& error) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // Sent as its name, not its number, so the kind must have an entry in kKindNames.
  w.field("kind", error_kind_name(error.kind));
  w.field("code", error.code);
  w.field("message", error.message);
  w.field("detail", error.detail);
  w.field("hint", error.hint);
  w.field("action", error.action);
  w.field("position", error.position);
  w.end_object();
  return out;
}

}  // namespace cv
