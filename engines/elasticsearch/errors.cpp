#include "engines/elasticsearch/errors.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json/writer.hpp"
#include "core/redact.hpp"
#include "core/redact_literals.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "engines/elasticsearch/json_members.hpp"

namespace cv::elasticsearch {

using sql_text::is_digit;
using sql_text::is_letter;
using sql_text::trim_spaces;

namespace {

constexpr std::size_t kTextReasonChars = 500;
constexpr std::string_view kReachAction = "Check the host, port and that the server is reachable.";

// The first `count` characters of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < count; ++chars) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

struct StatusRule {
  ErrorKind kind;
  std::string_view action;
};

StatusRule status_rule(long status, const std::optional<std::string>& type) {
  switch (status) {
    case 401: return {ErrorKind::auth, "Check the username and password or API key."};
    case 403: return {ErrorKind::permission, "The user lacks the privilege for this request."};
    case 404: return {ErrorKind::not_found, {}};
    case 408:
    case 504:
      return {ErrorKind::timeout, "The server did not answer in time. Try again or raise the timeout."};
    case 409: return {ErrorKind::constraint, {}};
    case 429: return {ErrorKind::server, "The cluster is overloaded; try again in a moment."};
    default: break;
  }
  if (type && (type->find("parsing") != std::string::npos ||
               type->find("x_content") != std::string::npos ||
               type->find("json_parse") != std::string::npos)) {
    return {ErrorKind::syntax, {}};
  }
  return {status == 400 ? ErrorKind::invalid_input : ErrorKind::server, {}};
}

}  // namespace

EsReply EsReply::parse(std::string body) {
  EsReply reply;
  if (!body.empty()) {
    Result<json::Value> parsed = json::parse(body);
    if (parsed) {
      reply.is_json = true;
      reply.value = std::move(*parsed);
      return reply;
    }
  }
  reply.text = std::move(body);
  return reply;
}

const json::Value& EsReply::json_or_null() const {
  static const json::Value kNull;
  return is_json ? value : kNull;
}

namespace {

// Credentials a reply may echo: the value of an Authorization header (a
// proxy's 401 page, a realm's reason), a scheme's token, and the saved
// secret in the spellings a server or page turns it into.

// The value of a base64 symbol in either alphabet; -1 for any other byte.
int base64_symbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The byte a percent escape of "+", "/" or "=" at `at` stands for (a token
// quoted in a URL); 0 for anything else.
char escaped_sign(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size() || text[at] != '%') return 0;
  const char high = text[at + 1];
  const char low = sql_text::ascii_upper(text[at + 2]);
  if (high == '2' && low == 'B') return '+';
  if (high == '2' && low == 'F') return '/';
  if (high == '3' && low == 'D') return '=';
  return 0;
}

// A run of base64 symbols and its padding.
struct Base64Run {
  std::size_t end = 0;  // after the padding
  std::vector<int> symbols;
};

Base64Run base64_run(std::string_view text, std::size_t at) {
  Base64Run run;
  std::size_t i = at;
  while (i < text.size()) {
    if (const int value = base64_symbol(text[i]); value >= 0) {
      run.symbols.push_back(value);
      ++i;
    } else if (const char sign = escaped_sign(text, i); sign == '+' || sign == '/') {
      run.symbols.push_back(base64_symbol(sign));
      i += 3;
    } else {
      break;
    }
  }
  for (int pad = 0; pad < 2 && i < text.size(); ++pad) {
    if (text[i] == '=') {
      ++i;
    } else if (escaped_sign(text, i) == '=') {
      i += 3;
    } else {
      break;
    }
  }
  run.end = i;
  return run;
}

// The bytes of `symbols` from the `shift`-th on; bits short of a byte at the
// end are left out.
std::string base64_bytes(const std::vector<int>& symbols, std::size_t shift) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t k = shift; k < symbols.size(); ++k) {
    bits = (bits << 6) | static_cast<std::uint32_t>(symbols[k]);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Where "user:password" (or an API key's "id:key") sits in printable text
// decoded from base64: the colon's place, npos for anything else.
std::size_t pair_colon(std::string_view decoded) {
  if (!is_valid_utf8(decoded)) return std::string_view::npos;
  for (const char c : decoded) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::string_view::npos;
  }
  const std::size_t colon = decoded.find(':');
  return colon == 0 ? std::string_view::npos : colon;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// The end of a header's value: a blank, a quote, a bracket or a separator
// of the text around it.
std::size_t value_end(std::string_view text, std::size_t at) {
  static constexpr std::string_view kEnds = " \t\r\n\"'\\`[](){}<>,;&";
  while (at < text.size() && kEnds.find(text[at]) == std::string_view::npos) ++at;
  return at;
}

// The end of a scheme's token (token68: base64 of either alphabet, "." and
// "~", then padding); a sentence's closing dot is left out.
std::size_t token68_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size()) {
    const std::size_t next = base64_run(text, end).end;
    if (next > end) {
      end = next;
      if (text[end - 1] == '=' || (end >= 3 && escaped_sign(text, end - 3) == '=')) break;
    } else if (text[end] == '.' || text[end] == '~') {
      ++end;
    } else {
      break;
    }
  }
  while (end > at && text[end - 1] == '.') --end;
  return end;
}

// Whether the token that ends at `end` is the name of a challenge's
// parameter (realm="security", realm=x) rather than a credential with
// padding.
bool is_parameter_name(std::string_view text, std::size_t end) {
  if (end == 0 || text[end - 1] != '=' || end >= text.size()) return false;
  const char next = text[end];
  if (sql_text::is_letter(static_cast<unsigned char>(next)) || sql_text::is_digit(static_cast<unsigned char>(next))) {
    return true;
  }
  return next == '"' && end + 1 < text.size() && value_end(text, end + 1) > end + 1;
}

// A token that reads as a credential where nothing else says it is one: the
// base64 of a pair, or a long run that is no plain word.
bool looks_like_credential(std::string_view token) {
  const Base64Run run = base64_run(token, 0);
  if (run.end == token.size() && run.symbols.size() >= 4 &&
      pair_colon(base64_bytes(run.symbols, 0)) != std::string_view::npos) {
    return true;
  }
  if (token.size() < 16) return false;
  bool lower = false;
  bool upper = false;
  for (const char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (!sql_text::is_letter(b)) return true;
    (b >= 'a' ? lower : upper) = true;
  }
  return lower && upper;
}

// Where `word` (lower case) stands in `text` in any letter case, from `from`.
std::size_t find_caseless(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return i;
  }
  return std::string_view::npos;
}

bool is_scheme(std::string_view word) {
  for (std::string_view scheme : {"BASIC", "BEARER", "APIKEY", "DIGEST", "NEGOTIATE", "NTLM", "TOKEN"}) {
    if (sql_text::iequals(word, scheme)) return true;
  }
  return false;
}

// The value of every Authorization header the text quotes, in any letter
// case and spelling of the name (Proxy-Authorization, HTTP_AUTHORIZATION, a
// JSON key, escaped or not) and after ":", "=" or "=>".
void header_values(std::string_view text, TextRanges& out) {
  constexpr std::string_view kName = "authorization";
  for (std::size_t at = find_caseless(text, kName, 0); at != std::string_view::npos;
       at = find_caseless(text, kName, at + kName.size())) {
    std::size_t i = at + kName.size();
    while (i < text.size() && text[i] == '\\') ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    i = skip_blanks(text, i);
    if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
    ++i;
    if (i < text.size() && text[i] == '>') ++i;
    i = skip_blanks(text, i);
    if (i < text.size() && text[i] == '[') i = skip_blanks(text, i + 1);
    while (i < text.size() && text[i] == '\\') ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    i = skip_blanks(text, i);
    std::size_t word = i;
    while (word < text.size() && (sql_text::is_letter(static_cast<unsigned char>(text[word])) || text[word] == '-')) ++word;
    if (word > i && word < text.size() && is_blank(text[word]) && is_scheme(text.substr(i, word - i))) {
      const std::size_t value = skip_blanks(text, word);
      const std::size_t end = value_end(text, value);
      if (end > value) out.emplace_back(value, end);
      continue;
    }
    const std::size_t end = value_end(text, i);
    if (end > i && looks_like_credential(text.substr(i, end - i))) out.emplace_back(i, end);
  }
}

// The token after a scheme word wherever it stands: any after Bearer, one
// that reads as a credential after ApiKey, base64 of a pair after Basic.
void scheme_tokens(std::string_view text, TextRanges& out) {
  for (std::string_view scheme : {"bearer", "apikey", "basic"}) {
    for (std::size_t at = find_caseless(text, scheme, 0); at != std::string_view::npos;
         at = find_caseless(text, scheme, at + scheme.size())) {
      const std::size_t after = at + scheme.size();
      if (at > 0 && (sql_text::is_letter(static_cast<unsigned char>(text[at - 1])) ||
                     sql_text::is_digit(static_cast<unsigned char>(text[at - 1])))) {
        continue;
      }
      if (after >= text.size() || !is_blank(text[after])) continue;
      const std::size_t value = skip_blanks(text, after);
      const std::size_t end = token68_end(text, value);
      if (end == value || is_parameter_name(text, end)) continue;
      const std::string_view token = text.substr(value, end - value);
      const bool masked = scheme == "bearer" || (scheme == "apikey" && looks_like_credential(token)) ||
                          (scheme == "basic" && base64_run(token, 0).end == token.size() &&
                           pair_colon(base64_bytes(base64_run(token, 0).symbols, 0)) != std::string_view::npos);
      if (masked) out.emplace_back(value, end);
    }
  }
}

// Every base64 run whose bytes, read from any of the four places a group may
// start, hold one of `secrets`: Basic of user:password, the saved API key
// without its padding or in the URL alphabet, wherever it stands.
void encoded_secrets(std::string_view text, const std::vector<std::string>& secrets, TextRanges& out) {
  for (std::size_t i = 0; i < text.size();) {
    const Base64Run run = base64_run(text, i);
    if (run.end == i) {
      ++i;
      continue;
    }
    bool holds = false;
    for (std::size_t shift = 0; shift < 4 && !holds && shift + 4 <= run.symbols.size(); ++shift) {
      const std::string bytes = base64_bytes(run.symbols, shift);
      for (const std::string& secret : secrets) holds = holds || bytes.find(secret) != std::string::npos;
    }
    if (holds) out.emplace_back(i, run.end);
    i = run.end;
  }
}

// `text` with the characters of an HTML page's entities for `"`, `'`, `&`,
// `<` and `>` in each spelling a page may use.
std::vector<std::string> html_forms(std::string_view text) {
  std::vector<std::string> out;
  if (text.find_first_of("\"'&<>") == std::string_view::npos) return out;
  for (std::string_view quote : {"&quot;", "&#34;", "&#x22;"}) {
    for (std::string_view apostrophe : {"&#39;", "&#x27;", "&apos;"}) {
      std::string form;
      for (const char c : text) {
        switch (c) {
          case '"': form += quote; break;
          case '\'': form += apostrophe; break;
          case '&': form += "&amp;"; break;
          case '<': form += "&lt;"; break;
          case '>': form += "&gt;"; break;
          default: form += c;
        }
      }
      if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
    }
  }
  return out;
}

// `text` as a JSON string holds it, when that differs.
std::optional<std::string> json_form(std::string_view text) {
  std::string quoted;
  json::append_quoted(quoted, text);
  std::string form = quoted.substr(1, quoted.size() - 2);
  if (form == text) return std::nullopt;
  return form;
}

// The saved secret and what a reply may show of it: for an API key (base64
// of id:key) its decoded pair and its key, the id being no secret.
std::vector<std::string> secret_values(const std::optional<std::string>& secret) {
  std::vector<std::string> out;
  if (!secret || secret->size() < 3) return out;
  out.push_back(*secret);
  const Base64Run run = base64_run(*secret, 0);
  if (run.end != secret->size() || run.symbols.size() < 4) return out;
  const std::string decoded = base64_bytes(run.symbols, 0);
  const std::size_t colon = pair_colon(decoded);
  if (colon == std::string::npos || decoded.size() - colon - 1 < 3) return out;
  out.push_back(decoded);
  out.push_back(decoded.substr(colon + 1));
  return out;
}

}  // namespace

std::string mask_secret(std::string_view text, const std::optional<std::string>& secret) {
  const std::vector<std::string> values = secret_values(secret);
  TextRanges ranges;
  header_values(text, ranges);
  scheme_tokens(text, ranges);
  if (!values.empty()) encoded_secrets(text, values, ranges);
  const std::string masked = with_ranges_masked(text, merged_ranges(std::move(ranges)));
  if (values.empty()) return redact_secrets(masked);
  std::vector<std::string> forms = values;
  for (const std::string& value : values) {
    for (std::string& form : html_forms(value)) forms.push_back(std::move(form));
    if (std::optional<std::string> form = json_form(value)) forms.push_back(std::move(*form));
  }
  return redact_secrets_with_all(masked, forms);
}

AppError map_error_reply(long status, const EsReply& reply, const std::optional<std::string>& secret) {
  std::string reason;
  std::optional<std::string> type;
  if (!reply.is_json) {
    const std::string_view trimmed = trim_spaces(reply.text);
    reason = trimmed.empty() ? fmt::format("The server answered {}.", status)
                             : std::string(first_characters(trimmed, kTextReasonChars));
  } else {
    const json::Value* error = member(&reply.value, "error");
    const json::Value* root = nullptr;
    if (const json::Value* causes = member(error, "root_cause");
        causes != nullptr && causes->is_array() && !causes->as_array().empty()) {
      root = &causes->as_array().front();
    }
    if (const std::string* t = text_member(error, "type")) {
      type = *t;
    } else if (const std::string* rt = text_member(root, "type")) {
      type = *rt;
    }
    const std::string* root_reason = text_member(root, "reason");
    if (type && type->ends_with("phase_execution_exception") && root_reason != nullptr) {
      reason = *root_reason;
    } else if (const std::string* r = text_member(error, "reason")) {
      reason = *r;
    } else if (error != nullptr && error->is_string()) {
      reason = error->as_string();
    } else if (const std::string* message = text_member(&reply.value, "message")) {
      reason = *message;
    } else {
      reason = fmt::format("The server answered {}.", status);
    }
  }
  const StatusRule rule = status_rule(status, type);
  AppError error = AppError::make(rule.kind, mask_secret(reason, secret));
  if (type && !type->empty()) error.code = *type;
  if (!rule.action.empty()) error.action = std::string(rule.action);
  return error;
}

AppError map_transport_error(const http::Failure& failure, std::uint32_t timeout_secs,
                             std::uint32_t connect_timeout_secs,
                             const std::optional<std::string>& secret, std::uint32_t stall_secs) {
  if (failure.kind == http::FailureKind::timeout) {
    // libcurl's words for its low-speed limit, or the client's own wait's.
    if (stall_secs > 0 && (failure.text.starts_with("Operation too slow") ||
                           failure.text.starts_with("The server sent nothing"))) {
      return AppError::timeout(fmt::format("The cluster sent nothing for {} s.", stall_secs))
          .with_action("Check the cluster's health, then try again.");
    }
    // Without a limit of its own a request can only time out while connecting.
    const bool connecting = timeout_secs == 0 || (!failure.headers_arrived &&
                                                  failure.text.starts_with("Connection time"));
    if (connecting) {
      return AppError::timeout(fmt::format("Could not connect within {} s.", connect_timeout_secs))
          .with_action(kReachAction);
    }
    return AppError::timeout(
               fmt::format("The request ran longer than {} s and was stopped waiting for.", timeout_secs))
        .with_action("Narrow the query or raise the statement timeout in Settings.");
  }
  if (failure.kind == http::FailureKind::too_large) {
    return AppError::invalid_input(
        "The reply is larger than 256 MB. Ask for fewer documents or fields (size, _source).");
  }
  if (failure.kind == http::FailureKind::cancelled) return cancelled_error(false);
  const std::string masked = mask_secret(failure.text, secret);
  const bool tls = masked.find("certificate") != std::string::npos ||
                   masked.find("tls") != std::string::npos || masked.find("TLS") != std::string::npos;
  return AppError::make(tls ? ErrorKind::tls : ErrorKind::network, masked).with_action(kReachAction);
}

AppError cancelled_error(bool stopped_on_cluster) {
  AppError error = AppError::cancelled("The request was cancelled.");
  if (!stopped_on_cluster) {
    error.detail = "The cluster may still finish this request; check before sending it again.";
  }
  return error;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_letter(c) || is_digit(c) || c == '*' || c == ',' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> authorization_header(std::string_view username,
                                                const std::optional<std::string>& password) {
  const std::string_view user = trim_spaces(username);
  if (!user.empty()) {
    return "Basic " + base64_encode(fmt::format("{}:{}", user, password.value_or("")));
  }
  if (password && !password->empty()) return "ApiKey " + *password;
  return std::nullopt;
}

bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (const char ch : method) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_letter(c) || is_digit(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace cv::elasticsearch
