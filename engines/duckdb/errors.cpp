// The DuckDB error classifier.
#include "engines/duckdb/errors.hpp"

#include <optional>
#include <string>

#include "core/dialect/white_space.hpp"

namespace cv::duckdb {
namespace {

// Turns the text of a DuckDB failure into an AppError by looking up the words before its first
// colon in a fixed table. A match supplies the error's kind and perhaps a next step; text that
// matches no row becomes a plain server error. The read-only refusal is built here too, without
// any library text.
struct ErrorType {
  std::string_view prefix;
  ErrorKind kind;
  std::string_view action;
};

// Row order is free because the prefixes differ and are compared whole. The TransactionContext row
// has the same kind as the fallback and is here for its action.
constexpr ErrorType kErrorTypes[] = {
    {"IO Error", ErrorKind::storage,
     "Check that the file exists and that no other program holds a write lock on it."},
    {"Parser Error", ErrorKind::syntax, ""},
    {"Binder Error", ErrorKind::syntax, ""},
    {"Catalog Error", ErrorKind::not_found, "Check the name and its schema."},
    {"INTERRUPT Error", ErrorKind::cancelled, ""},
    {"Conversion Error", ErrorKind::syntax, ""},
    {"Constraint Error", ErrorKind::constraint, ""},
    {"Permission Error", ErrorKind::permission, "The database was opened read-only."},
    {"Invalid Input Error", ErrorKind::invalid_input, ""},
    {"TransactionContext Error", ErrorKind::server, "Roll back the failed transaction to continue."},
};

}  // namespace

AppError classify_duckdb_error(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view prefix =
      trim_unicode_white_space(colon == std::string_view::npos ? text : text.substr(0, colon));
  for (const ErrorType& type : kErrorTypes) {
    if (type.prefix != prefix) continue;
    AppError error = AppError::make(type.kind, text);
    // The library's own words for a stop asked of it say less than the
    // program's.
    if (type.kind == ErrorKind::cancelled) {
      error.message = "The statement was cancelled.";
      error.detail = std::string(text);
    }
    // An empty action leaves the field unset, so callers see no action instead of a blank one.
    if (!type.action.empty()) error.action = std::string(type.action);
    return error;
  }
  return AppError::server(text);
}

AppError read_only_error() {
  return AppError::permission("This connection is read-only.")
      .with_action("Edit the connection and turn off Read-only to change data.");
}

}  // namespace cv::duckdb
