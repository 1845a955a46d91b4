// SQLite failures as error records.
#include "engines/sqlite/errors.hpp"

#include <sqlite3.h>

#include <cctype>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace cv::sqlite {
namespace {

// The texts for a library failure without a message of SQLite's.
std::string code_description(int code) {
  // The low byte is the primary code, so an extended code built on SQLITE_TOOBIG gets this fixed
  // text too. The other codes take SQLite's own wording.
  if ((code & 0xff) == SQLITE_TOOBIG) return "String or BLOB exceeds size limit";
  return sqlite3_errstr(code);
}

// What a primary code alone decides. The action is a view, which stays valid because class_of_code
// fills it only from the constants in the header.
struct CodeClass {
  ErrorKind kind;
  std::optional<std::string_view> action;
};

// Expects a code already cut to its low byte: SQLITE_BUSY_SNAPSHOT (517) matches no case here,
// while 517 & 0xff is 5, SQLITE_BUSY. An empty result means the code does not settle the kind and
// the caller goes on to the message.
std::optional<CodeClass> class_of_code(int primary) {
  switch (primary) {
    case SQLITE_PERM:
      return CodeClass{ErrorKind::storage, kFileAccessAction};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return CodeClass{ErrorKind::server, kBusyAction};
    case SQLITE_READONLY:
      return CodeClass{ErrorKind::permission, kReadOnlyFileAction};
    case SQLITE_INTERRUPT:
      return CodeClass{ErrorKind::cancelled, std::nullopt};
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
      return CodeClass{ErrorKind::storage, std::nullopt};
    case SQLITE_CANTOPEN:
      return CodeClass{ErrorKind::storage, kFileAccessAction};
    case SQLITE_CONSTRAINT:
      return CodeClass{ErrorKind::constraint, std::nullopt};
    case SQLITE_NOTADB:
      return CodeClass{ErrorKind::storage, kNotADatabaseAction};
    default:
      // SQLITE_ERROR, SQLITE_TOOBIG and SQLITE_MISMATCH end here, so the text rules in
      // sqlite_app_error are tried before the fallback by code.
      return std::nullopt;
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Leaves the position empty even if the text names a token.
SqliteFailure library_failure(int extended_code, std::optional<std::string> text) {
  return SqliteFailure{SqliteFailure::Shape::library, extended_code, std::move(text), std::nullopt};
}

SqliteFailure input_failure(std::string_view message, std::string_view statement,
                            int byte_offset) {
  // The code 0 is only a filler, since sqlite_app_error reports codes for the library shape alone.
  // The position is worked out from the bare message, not from the longer text that also quotes
  // the statement.
  return SqliteFailure{SqliteFailure::Shape::input, 0,
                       fmt::format("{} in {} at offset {}", message, statement, byte_offset),
                       sqlite_error_position(statement, byte_offset, message)};
}

std::optional<std::uint32_t> sqlite_error_position(std::string_view statement, int byte_offset,
                                                   std::string_view message) {
  // Offset 0 is a real place, the first byte. The check also has to come before the cast, which
  // would turn a negative offset into a huge one.
  if (byte_offset >= 0) {
    return character_position(statement, static_cast<std::size_t>(byte_offset));
  }
  if (message.find("incomplete input") != std::string_view::npos) {
    // The statement ended too early: its end is the place.
    std::size_t end = statement.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(statement[end - 1]))) --end;
    // The position lies one past the last character that is not white space: "SELECT (1 " is cut
    // to 9 bytes and gives 10. A blank statement ends up at 0 bytes.
    return character_position(statement, end);
  }
  constexpr std::string_view kNear = "near \"";
  // For near "FORM": syntax error, the token runs from index 6 to 10. In "SELECT 1 FORM t" it is
  // found at byte 9, which makes position 10.
  const std::size_t start = message.find(kNear);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t token_start = start + kNear.size();
  const std::size_t token_end = message.find("\":", token_start);
  // An empty token must stop here, because searching for an empty string succeeds at 0 and would
  // point at the start of the statement.
  if (token_end == std::string_view::npos || token_end == token_start) return std::nullopt;
  const std::size_t found = statement.find(message.substr(token_start, token_end - token_start));
  if (found == std::string_view::npos) return std::nullopt;
  return character_position(statement, found);
}

SqliteFailure access_failure(std::string_view text) {
  return SqliteFailure{SqliteFailure::Shape::access, 0, std::string(text), std::nullopt};
}

AppError sqlite_app_error(const SqliteFailure& failure) {
  const bool library = failure.shape == SqliteFailure::Shape::library;
  const std::string text =
      failure.text ? *failure.text
                   : fmt::format("Error code {}: {}", failure.code, code_description(failure.code));
  // Drops the extended part: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19,
  // SQLITE_CONSTRAINT.
  const int primary = failure.code & 0xff;

  // Stays in force for input and access failures whose text matches none of the rules below.
  ErrorKind kind = ErrorKind::invalid_input;
  std::optional<std::string_view> action;
  std::optional<CodeClass> by_code = library ? class_of_code(primary) : std::nullopt;
  if (by_code) {
    kind = by_code->kind;
    action = by_code->action;
  } else if (text.starts_with("no such ")) {
    kind = ErrorKind::not_found;
    action = kNotFoundAction;
  } else if (contains(text, "syntax error") || contains(text, "incomplete input")) {
    kind = ErrorKind::syntax;
  } else if (library && (primary == SQLITE_TOOBIG || primary == SQLITE_MISMATCH)) {
    // Must stand before the general library branch, which would make these two codes server
    // errors.
    kind = ErrorKind::invalid_input;
  } else if (library) {
    kind = ErrorKind::server;
  }

  // The library's own word for a stop asked of it ("interrupted") says
  // less than the program's.
  AppError error = kind == ErrorKind::cancelled ? AppError::make(kind, "The statement was cancelled.")
                                                : AppError::make(kind, text);
  if (kind == ErrorKind::cancelled) error.detail = text;
  // The full extended code is reported, not the primary one used for the choice above.
  if (library) error.code = std::to_string(failure.code);
  if (action) error.action = std::string(*action);
  error.position = failure.position;
  return error;
}

// Works on a lower-case copy, so the patterns below must be in lower case. The first match wins: a
// text with both "constraint failed" and "no such " is a constraint error.
ErrorClass classify_sqlite_error(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) {
    // Only ASCII letters change, whatever the locale; the bytes of multi-byte characters stay as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (contains(lower, "constraint failed") || contains(lower, "sqlite_constraint")) {
    return {ErrorKind::constraint, std::nullopt};
  }
  // Matches anywhere in the text, unlike sqlite_app_error, which wants these words at the start.
  if (contains(lower, "no such ")) return {ErrorKind::not_found, kNotFoundAction};
  if (contains(lower, "syntax error") || contains(lower, "incomplete input") ||
      contains(lower, "parse error")) {
    return {ErrorKind::syntax, std::nullopt};
  }
  if (contains(lower, "readonly") || contains(lower, "read-only") ||
      contains(lower, "not authorized")) {
    return {ErrorKind::permission, std::nullopt};
  }
  if (contains(lower, "interrupted")) return {ErrorKind::cancelled, std::nullopt};
  if (contains(lower, "database is locked") || contains(lower, "database is busy")) {
    return {ErrorKind::server, kBusyAction};
  }
  return {ErrorKind::server, std::nullopt};
}

AppError read_only_error() {
  return AppError::permission("This connection is read-only.")
      .with_action("Edit the connection and turn off Read-only to change data.");
}

}  // namespace cv::sqlite
