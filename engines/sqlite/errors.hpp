// Failures of the SQLite library and of the engine's access layer, and their
// conversion into error records: kind, code (the extended result code) and
// next step. The text classifier serves engines that receive SQLite errors as
// text only (SQLite over HTTP).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv::sqlite {

// One failure as the access layer reports it.
struct SqliteFailure {
  enum class Shape : std::uint8_t {
    // SQLite returned a result code; `code` is the extended code. An empty
    // text means SQLite gave none (only the size guard).
    library,
    // Preparing failed on a token at a known offset; `text` is already
    // "{message} in {statement} at offset {offset}".
    input,
    // Raised by the access layer itself ("Multiple statements provided").
    access,
  };
  Shape shape = Shape::access;
  int code = 0;
  std::optional<std::string> text;
  // 1-based character position in the statement, when the failure has one.
  std::optional<std::uint32_t> position;
};

SqliteFailure library_failure(int extended_code, std::optional<std::string> text);
SqliteFailure input_failure(std::string_view message, std::string_view statement,
                            int byte_offset);
SqliteFailure access_failure(std::string_view text);

// Where a failure to prepare `statement` points: SQLite's byte offset when it
// gave one (0 or more), else the end for "incomplete input", else the first
// place of the token that a `near "x"` in the message names; none when
// nothing is found.
std::optional<std::uint32_t> sqlite_error_position(std::string_view statement, int byte_offset,
                                                   std::string_view message);

// The error record of a failure: the masked text as message, the extended
// code in decimal for library failures, kind and action by the primary code
// and then by the message, and the failure's position.
AppError sqlite_app_error(const SqliteFailure& failure);

// Kind and next step of a failure known only by its text.
struct ErrorClass {
  ErrorKind kind = ErrorKind::server;
  std::optional<std::string_view> action;
  bool operator==(const ErrorClass&) const = default;
};
ErrorClass classify_sqlite_error(std::string_view message);

// The fixed texts of this engine that several parts share.
inline constexpr std::string_view kNotFoundAction = "Check the name and its database.";
inline constexpr std::string_view kBusyAction =
    "Another connection or program is writing to this file. Try again in a moment.";
inline constexpr std::string_view kFileAccessAction =
    "Check that the file exists and that you may read (and write) it.";
inline constexpr std::string_view kNotADatabaseAction = "Choose a SQLite database file.";
inline constexpr std::string_view kReadOnlyFileAction =
    "The database file is read-only, or the connection is.";

// "This connection is read-only." with its action, kind permission.
AppError read_only_error();

}  // namespace cv::sqlite
