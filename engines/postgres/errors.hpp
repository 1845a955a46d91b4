// The one conversion of a PostgreSQL protocol failure into an AppError. It
// picks the kind from the SQLSTATE or the client's text, keeps the server's
// code, detail, hint and position, adds the next step, and masks the
// session's password and every other credential in the texts it copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace cv::postgres {

// The server sent an ErrorResponse.
struct PgServerError {
  std::string sqlstate;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  // 1-based character position in the statement; absent when the server
  // reports none or reports one inside an internal query.
  std::optional<std::uint32_t> position;
  // Raised inside a function or a DO block (its CONTEXT names one), where a
  // value it quotes may be one the routine read, which the statement that
  // called it never named.
  bool in_routine = false;
  // The server's CONTEXT, carried to the error for the masking.
  std::optional<std::string> context;
};

// Any other failure, as the client library words it: a refused or broken
// connection, a time-out, a TLS failure, a lost server.
struct PgClientError {
  std::string text;
};

using PgFailure = std::variant<PgServerError, PgClientError>;

// Never fails. `password` is masked in message, detail and hint when it has
// at least 3 characters, but where the refusal of `statement` (when known)
// quotes a name the statement gives bare (redact_refusal_with);
// redact_secrets applies in every case.
AppError pg_error(const PgFailure& failure, std::optional<std::string_view> password,
                  std::string_view statement = {});

// Reads the server error the client library writes into its message when
// it runs with verbose errors ("FATAL:  28P01: password authentication
// failed ...", with DETAIL and HINT lines). The connection start-up reports
// its errors only this way. None when the text holds no SQLSTATE.
std::optional<PgServerError> parse_verbose_server_error(std::string_view text);

}  // namespace cv::postgres
