/*
 * Turns failed transfers and server exceptions into AppError values and masks the password in the
 * text they carry. For an exception the code decides first, taken from the header or else from the
 * text, and looked up in kCodeRules. A code without a rule, or no code, falls back to the HTTP
 * status and then to a plain server error. The client uses the same mapping for error replies and
 * for exception lines inside a result body.
 */
#include "engines/clickhouse/errors.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"
#include "engines/clickhouse/values.hpp"

namespace cv::clickhouse {

namespace {

constexpr std::string_view kAuthAction =
    "Check the username and password. The saved password was not changed.";

std::optional<std::uint32_t> read_code(std::string_view digits) {
  return unsigned_decimal<std::uint32_t>(digits);
}

// An empty action means that the mapper leaves the action of the new error as it is.
struct CodeRule {
  std::uint32_t code;
  ErrorKind kind;
  std::string_view action;
};

// Searched from the top until a code matches; each code stands here once, so the order has no
// effect. A code not listed, such as 241, keeps its number but gets the kind from the HTTP status.
constexpr CodeRule kCodeRules[] = {
    {6, ErrorKind::syntax, ""},     {27, ErrorKind::syntax, ""},   {36, ErrorKind::syntax, ""},
    {38, ErrorKind::syntax, ""},    {41, ErrorKind::syntax, ""},   {43, ErrorKind::syntax, ""},
    {44, ErrorKind::syntax, ""},    {53, ErrorKind::syntax, ""},   {62, ErrorKind::syntax, ""},
    {70, ErrorKind::syntax, ""},    {72, ErrorKind::syntax, ""},   {386, ErrorKind::syntax, ""},
    {16, ErrorKind::syntax, "Check the column name."},
    {47, ErrorKind::syntax, "Check the column name."},
    {46, ErrorKind::not_found, "Check the name and its database."},
    {60, ErrorKind::not_found, "Check the name and its database."},
    {81, ErrorKind::not_found, "Check the database name."},
    {159, ErrorKind::timeout, "Narrow the query or raise the statement timeout in Settings."},
    {160, ErrorKind::timeout, "Narrow the query or raise the statement timeout in Settings."},
    {164, ErrorKind::permission, "This connection is read-only."},
    {192, ErrorKind::auth, kAuthAction},
    {193, ErrorKind::auth, kAuthAction},
    {194, ErrorKind::auth, kAuthAction},
    {516, ErrorKind::auth, kAuthAction},
    {373, ErrorKind::server,
     "Another statement is still running in this session. Wait for it or cancel it."},
    {394, ErrorKind::cancelled, ""},
    {497, ErrorKind::permission, "Your user lacks the privilege for this action."},
};

// The range leaves out the space, so "60 " is refused and not trimmed.
bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7e) return false;
  }
  return true;
}

}  // namespace

std::string mask_password(std::string_view text, const std::optional<std::string>& password) {
  return redact_secrets_with_saved(text, password);
}

// A cancelled transfer gets a fixed text, without the words of the failure. A time-out is tested
// before the search for TLS words, so "certificate wait timed out" counts as timeout.
AppError map_transport_error(const http::Failure& failure,
                             const std::optional<std::string>& password) {
  if (failure.kind == http::FailureKind::cancelled) return AppError::cancelled("The statement was cancelled.");
  const std::string masked = mask_password(failure.text, password);
  ErrorKind kind = ErrorKind::network;
  if (failure.kind == http::FailureKind::timeout) {
    kind = ErrorKind::timeout;
  } else if (masked.find("certificate") != std::string::npos ||
             masked.find("tls") != std::string::npos || masked.find("TLS") != std::string::npos) {
    kind = ErrorKind::tls;
  }
  return AppError::with_kind_hint(kind, masked);
}

std::optional<std::uint32_t> header_exception_code(std::string_view value) {
  if (value.empty() || !is_visible_ascii(value)) return std::nullopt;
  return read_code(value);
}

// The text is cut through views into the caller's string; the first copy is the masked one, and
// each return below uses that copy.
AppError map_server_exception(std::optional<std::uint32_t> code, std::string_view text,
                              long http_status, const std::optional<std::string>& password) {
  std::string_view trimmed = sql_text::trim_spaces(text);
  // Servers before 19.x write "Code: N, e.displayText() = DB::Exception: …,
  // e.what() = DB::Exception": the code ends at a comma there.
  if (!code && trimmed.starts_with("Code: ")) {
    std::string_view rest = trimmed.substr(6);
    // Cuts at the first period or comma: "60. DB::Exception" gives 60 and "115, e.displayText()"
    // gives 115. Digits that do not fit 32 bits leave the code unset.
    code = read_code(rest.substr(0, rest.find_first_of(".,")));
  }
  std::string_view message = trimmed;
  if (const std::size_t at = message.find("DB::Exception: "); at != std::string_view::npos) {
    // 15 is the length of "DB::Exception: ". The first occurrence is used, so a nested exception
    // stays in the message.
    message = message.substr(at + 15);
  }
  // Searches from the end because the message may itself contain these words. The older ending is
  // tried only when there is no version.
  if (const std::size_t at = message.rfind(" (version "); at != std::string_view::npos) {
    message = message.substr(0, at);
  } else if (const std::size_t old = message.rfind(", e.what() = "); old != std::string_view::npos) {
    message = message.substr(0, old);
  }
  message = sql_text::trim_spaces(message);
  const std::string masked = mask_password(message, password);
  const bool auth_status = http_status == 401 || http_status == 403;
  if (!code) {
    if (auth_status) return AppError::make(ErrorKind::auth, masked).with_action(kAuthAction);
    return AppError::server(masked);
  }
  const std::string code_text = fmt::format("{}", *code);
  for (const CodeRule& rule : kCodeRules) {
    if (rule.code != *code) continue;
    AppError error = AppError::make(rule.kind, masked).with_code(code_text);
    if (!rule.action.empty()) error.action = std::string(rule.action);
    return error;
  }
  // Reached only when no rule matched, so code 60 with status 403 stays not_found, while 999 with
  // 403 becomes auth.
  if (auth_status) {
    return AppError::make(ErrorKind::auth, masked).with_code(code_text).with_action(kAuthAction);
  }
  return AppError::server(masked).with_code(code_text);
}

}  // namespace cv::clickhouse
