// The error mapping of the MongoDB engine.
#include "engines/mongodb/errors.hpp"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace cv::mongodb {
namespace {

// Turns a failed command reply or a libmongoc error into one AppError with a kind, a message and,
// for some kinds, a next step. check_command_reply digs the error document out of a reply and
// hands its code, name and text to map_server_error, which looks the code up in a table of
// CodeRules, each tying a group of codes to a kind and an action. map_client_error deals with
// connection faults first, then switches on the error's domain and sends server errors through the
// same reply check and table. The functions keep no state between calls.
struct CodeRule {
  std::initializer_list<std::int32_t> codes;
  ErrorKind kind;
  std::string_view action;
};

// A code in none of these rows becomes ErrorKind::server. The lookup does not stop at a match, so
// if a code stood in two rows, the later one would win.
const CodeRule kCodeRules[] = {
    {{2, 9, 14, 15, 17, 40, 52, 72, 166, 168, 15955, 31249, 31254, 40324}, ErrorKind::syntax, ""},
    {{11, 18}, ErrorKind::auth, kAuthAction},
    {{13, 8000}, ErrorKind::permission, ""},
    {{26}, ErrorKind::not_found, ""},
    {{50, 202, 262}, ErrorKind::timeout, kTimeoutAction},
    {{59}, ErrorKind::unsupported, ""},
    {{121}, ErrorKind::constraint, kValidationAction},
    {{11000, 11001, 12582}, ErrorKind::constraint, ""},
    {{237, 11601, 11602}, ErrorKind::cancelled, ""},
};

std::optional<std::string> text_field(const Document& d, std::string_view name) {
  const Value* v = d.find(name);
  if (const auto* s = v ? v->get_if<std::string>() : nullptr) return *s;
  return std::nullopt;
}

// A missing code counts as 0, which no rule lists. For example, `{ code: 11000, errmsg: 'dup' }`
// with the suffix " (3 write errors)" gives a constraint error reading "dup (3 write errors)".
AppError from_error_document(const Document& d, std::string_view fallback, std::string suffix = "") {
  const auto code = static_cast<std::int32_t>(integer_field(d, "code").value_or(0));
  return map_server_error(code, text_field(d, "codeName"),
                          text_field(d, "errmsg").value_or(std::string(fallback)) + suffix);
}

AppError with_action(ErrorKind kind, std::string_view message, std::string_view action) {
  AppError e = AppError::make(kind, message);
  if (!action.empty()) e.action = std::string(action);
  return e;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The client library's "Failed to read N bytes" with a count no reply can
// have: its arithmetic on a reply the connection cut short.
bool names_impossible_read(std::string_view text) {
  constexpr std::string_view kWords = "Failed to read ";
  const std::size_t at = text.find(kWords);
  if (at == std::string_view::npos) return false;
  std::size_t digits = 0;
  // Counting digits avoids parsing a number of unknown size. 18446744073709551612 has 20 digits
  // and is over the limit at once; ten digits are compared as text, which orders equal lengths as
  // numbers: 4294967296 is over, 4294967295 is not.
  for (std::size_t i = at + kWords.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    ++digits;
  }
  // Past 4 GiB: a message's length is a 32-bit number.
  return digits > 10 || (digits == 10 && text.substr(at + kWords.size(), 10) > "4294967295");
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::int64_t> integer_value(const Value& value) {
  if (const auto* i = value.get_if<std::int32_t>()) return *i;
  if (const auto* l = value.get_if<std::int64_t>()) return *l;
  if (const auto* d = value.get_if<double>()) {
    if (std::isnan(*d)) return 0;
    // As a double this literal rounds to 2^63, one past the largest int64, so the test must be >=:
    // casting 2^63 would be undefined. NaN is caught earlier because it fails both comparisons and
    // would reach the cast.
    if (*d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (*d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> integer_field(const Document& document, std::string_view name) {
  const Value* v = document.find(name);
  return v ? integer_value(*v) : std::nullopt;
}

// The first hit in this order is the result: ok 0, the first write error, the write concern error.
// An `ok` that is missing or not a number is no failure by itself.
std::optional<AppError> check_command_reply(const Document& reply) {
  if (reply.contains("ok") && integer_field(reply, "ok") == 0) {
    return from_error_document(reply, "The command failed.");
  }
  if (const Value* errors = reply.find("writeErrors")) {
    const Array* items = errors->get_if<Array>();
    if (items && !items->empty()) {
      // If the first entry is not a document, the search goes on to writeConcernError.
      if (const Document* first = items->front().get_if<Document>()) {
        const std::string suffix =
            items->size() > 1 ? " (" + std::to_string(items->size()) + " write errors)" : "";
        return from_error_document(*first, "A write failed.", suffix);
      }
    }
  }
  if (const Value* wce = reply.find("writeConcernError")) {
    if (const Document* d = wce->get_if<Document>()) {
      return from_error_document(*d, "The write concern failed.");
    }
  }
  return std::nullopt;
}

AppError map_server_error(std::int32_t code, const std::optional<std::string>& code_name,
                          std::string_view message) {
  // The code alone does not decide: with any other message, 20 goes through the table and ends as
  // a server error.
  if (code == 20 && contains(message, "Transaction numbers")) {
    return AppError::unsupported("Transactions need a replica set or sharded cluster.")
        .with_code("20");
  }
  ErrorKind kind = ErrorKind::server;
  std::string_view action;
  for (const CodeRule& rule : kCodeRules) {
    if (std::find(rule.codes.begin(), rule.codes.end(), code) != rule.codes.end()) {
      kind = rule.kind;
      action = rule.action;
    }
  }
  // The server's name for the code is preferred, such as "NamespaceNotFound"; without one the
  // number stands as text, such as "11000".
  return with_action(kind, message, action).with_code(code_name ? *code_name : std::to_string(code));
}

AppError map_client_error(const ClientError& error) {
  // The client leaves some stream failures without words.
  const std::string m = error.message.empty() ? "the server sent no readable reply" : error.message;
  if (error.stream_failure) return *error.stream_failure;
  // Whatever the step that met it (a command, a server's selection).
  if (names_impossible_read(m)) {
    return with_action(ErrorKind::network, kReplyCutShort, kNetworkAction).with_detail(m);
  }
  switch (error.domain) {
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
    case MONGOC_ERROR_QUERY: {
      // The reply is read first, as it can hold the server's own code name and text. If it reports
      // no failure, or is empty because client_error could not convert it, libmongoc's code and
      // message go through the same table.
      if (auto reply_error = check_command_reply(error.reply)) return *reply_error;
      const auto name = text_field(error.reply, "codeName");
      return map_server_error(static_cast<std::int32_t>(error.code), name, m);
    }
    case MONGOC_ERROR_CLIENT:
      if (error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
        return with_action(ErrorKind::auth, "Authentication failed: " + m, kAuthAction);
      }
      if (error.code == MONGOC_ERROR_CLIENT_SESSION_FAILURE) {
        return AppError::unsupported("This server does not support sessions or transactions.");
      }
      if (error.code == MONGOC_ERROR_CLIENT_TOO_BIG) return AppError::invalid_input(m);
      // Other codes of this domain leave the switch and end as a server error with the message
      // unchanged.
      break;
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM:
      return with_action(ErrorKind::auth, "Authentication failed: " + m, kAuthAction);
    case MONGOC_ERROR_COMMAND:
      if (error.code == MONGOC_ERROR_COMMAND_INVALID_ARG) return AppError::invalid_input(m);
      break;
    case MONGOC_ERROR_TRANSACTION:
      return AppError::invalid_input(m);
    case MONGOC_ERROR_STREAM:
      if (error.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
        return with_action(ErrorKind::network, "Cannot resolve the host: " + m, kNetworkAction);
      }
      if (contains(lower(m), "certificate")) {
        return with_action(ErrorKind::tls, "TLS failed: " + m, kTlsAction);
      }
      return with_action(ErrorKind::network, "Network error: " + m, kNetworkAction);
    case MONGOC_ERROR_SERVER_SELECTION: {
      const std::string text = "Cannot reach a server: " + m;
      // Here the cause is found only in the wording, with TLS tested before authentication: "TLS
      // handshake failed" gives tls, "Authentication failed" gives auth and "No suitable servers"
      // falls to network.
      if (contains(lower(m), "certificate") || contains(m, "TLS")) {
        return with_action(ErrorKind::tls, text, kTlsAction);
      }
      if (contains(m, "Authentication") || (contains(m, "auth") && contains(m, "fail"))) {
        return with_action(ErrorKind::auth, text, kAuthAction);
      }
      return with_action(ErrorKind::network, text, kNetworkAction);
    }
    default:
      break;
  }
  return AppError::server(m);
}

}  // namespace cv::mongodb
