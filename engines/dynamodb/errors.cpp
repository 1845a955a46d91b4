/*
 * Maps an error reply to an AppError and decides whether and when a request is tried again. The
 * reply's JSON type, or the HTTP status without one, becomes the code. Two codes get messages of
 * their own; the rest take the server's text, and a table sets their kind and action. A code not
 * in the table keeps kind server, which is what the retry check looks for, so the table also
 * decides what can be retried.
 */
#include "engines/dynamodb/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cv::dynamodb {
namespace {

// Limits only the raw body used as a message; a message taken from the JSON is kept whole.
constexpr std::size_t kMessageCharacters = 500;

// The first `limit` characters, never splitting a UTF-8 sequence.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    const std::size_t len = utf8_lead(static_cast<unsigned char>(text[pos])).length;
    // A length of 0 still moves on by one byte, or the rest of the limit would be spent on the
    // same byte.
    pos += len == 0 ? 1 : len;
  }
  // A sequence cut off at the end of the text can carry pos past it, hence the min.
  return text.substr(0, std::min(pos, text.size()));
}

// Accepts a null reply, for a body that is not JSON, and then falls back to the body.
std::string server_message(const json::Value* reply, std::string_view body) {
  if (reply && reply->is_object()) {
    const json::Value* member = reply->find("message");
    // Tried only when `message` is absent. A `message` of another type leads to the body, not to
    // this spelling.
    if (!member) member = reply->find("Message");
    if (member && member->is_string()) return member->as_string();
  }
  return std::string(first_characters(sql_text::trim_spaces(body), kMessageCharacters));
}

constexpr std::string_view kCheckKeys =
    "Check the access key ID, the secret access key and the region. The saved secret was not "
    "changed.";

// An empty action leaves the error's action unset.
struct Row {
  std::string_view code;
  ErrorKind kind;
  std::string_view action;
};

// Keep the size equal to the number of rows. Too small does not compile, and too large adds a row
// whose empty code would match an empty type.
constexpr std::array<Row, 8> kRows = {{
    {"ValidationException", ErrorKind::invalid_input, ""},
    {"SerializationException", ErrorKind::invalid_input, ""},
    {"ResourceNotFoundException", ErrorKind::not_found, "Check the table name and the region."},
    {"AccessDeniedException", ErrorKind::permission,
     "The IAM identity lacks the DynamoDB permission for this action."},
    {"ExpiredTokenException", ErrorKind::auth,
     "The temporary credentials expired. Run `aws sso login` and reconnect."},
    {"InvalidSignatureException", ErrorKind::auth, kCheckKeys},
    {"UnrecognizedClientException", ErrorKind::auth, kCheckKeys},
    {"MissingAuthenticationTokenException", ErrorKind::auth, kCheckKeys},
}};

// None of these may also stand in kRows with another kind, since is_retryable turns away
// everything but server errors before it looks here.
constexpr std::array<std::string_view, 6> kRetryableCodes = {
    "ServiceUnavailable",   "ThrottlingException",    "InternalServerError",
    "RequestLimitExceeded", "LimitExceededException", "ProvisionedThroughputExceededException"};

}  // namespace

std::vector<std::string> cancellation_reason_lines(const json::Value& reasons) {
  std::vector<std::string> lines;
  if (!reasons.is_array()) return lines;
  std::size_t number = 0;
  for (const json::Value& reason : reasons.as_array()) {
    // Counted before any skip, so the number stays the statement's position: with a first reason
    // of `None`, the second is still reported as statement 2.
    ++number;
    if (!reason.is_object()) continue;
    const json::Value* code = reason.find("Code");
    if (!code || !code->is_string() || code->as_string() == "None") continue;
    const json::Value* message = reason.find("Message");
    const std::string line =
        fmt::format("statement {}: {} {}", number, code->as_string(),
                    message && message->is_string() ? message->as_string() : std::string());
    // Without a message the line ends in a space, which the trim removes.
    lines.emplace_back(sql_text::trim_spaces(line));
  }
  return lines;
}

AppError invalid_json_error(std::string_view message) {
  return AppError::server(fmt::format("DynamoDB returned invalid JSON: {}", message));
}

AppError error_from_reply(long http_status, std::string_view body) {
  const auto parsed = json::parse(body);
  // Points into `parsed`, which has to stay alive for as long as reply is used.
  const json::Value* reply = parsed ? &*parsed : nullptr;
  std::string code = fmt::format("HTTP {}", http_status);
  if (reply && reply->is_object()) {
    if (const json::Value* type = reply->find("__type"); type && type->is_string()) {
      const std::string& text = type->as_string();
      const std::size_t hash = text.rfind('#');
      code = hash == std::string::npos ? text : text.substr(hash + 1);
    }
  }
  const std::string message = server_message(reply, body);

  AppError error;
  if (code == "ConditionalCheckFailedException") {
    error = AppError::constraint("The item changed or no longer exists. Reload.");
  } else if (code == "TransactionCanceledException") {
    std::string joined;
    // reply cannot be null here: the fallback code starts with `HTTP `, so this code can only have
    // come from a JSON object.
    if (const json::Value* reasons = reply->find("CancellationReasons")) {
      for (const std::string& line : cancellation_reason_lines(*reasons)) {
        if (!joined.empty()) joined += "; ";
        joined += line;
      }
    }
    // When no reason is worth listing, the server's own message takes their place.
    error = AppError::constraint(
        fmt::format("The transaction was cancelled: {}", joined.empty() ? message : joined));
  } else {
    error = AppError::make(ErrorKind::server, message);
    for (const Row& row : kRows) {
      if (row.code != code) continue;
      error.kind = row.kind;
      if (!row.action.empty()) error.action = std::string(row.action);
      break;
    }
  }
  // Moved last, because the comparisons above still read it.
  error.code = std::move(code);
  return error;
}

bool is_retryable(const AppError& error) {
  // Checking the kind first keeps an error of another kind from being retried because of its code
  // alone.
  if (error.kind != ErrorKind::server || !error.code) return false;
  const std::string& code = *error.code;
  // Such a code exists only when the reply had no type; a 500 with an unlisted type is not
  // retried.
  if (code.starts_with("HTTP 5")) return true;
  return std::find(kRetryableCodes.begin(), kRetryableCodes.end(), code) != kRetryableCodes.end();
}

std::optional<std::chrono::milliseconds> retry_wait(const AppError& error, int failed_attempt,
                                                    std::int64_t wall_clock_nanos) {
  // The bounds also keep the shift below within 1 to 4, for bases of 50, 100, 200 and 400 ms.
  if (failed_attempt < 1 || failed_attempt >= kMaxAttempts || !is_retryable(error)) {
    return std::nullopt;
  }
  const std::int64_t base = std::int64_t{25} << failed_attempt;
  // The modulus is base + 1 so that the jitter can reach the base itself: on attempt 1, 50 ns
  // gives 50 + 50 = 100 ms and 51 ns gives 50 + 0. A negative value would leave a negative
  // remainder and shorten the wait, so it counts as 0.
  const std::int64_t jitter = wall_clock_nanos < 0 ? 0 : wall_clock_nanos % (base + 1);
  return std::chrono::milliseconds(base + jitter);
}

}  // namespace cv::dynamodb
