/*
 * Turns connection settings into the account name and base URL that name the service, and turns
 * reported failures into the program's errors. A reply's code is looked up in a constant table,
 * while a failed exchange is sorted first by its kind and then by words in its text. Both error
 * paths mask the secrets before any text enters an error. Nothing is kept between calls, so each
 * result depends on the arguments and the constants alone.
 */
#include "engines/snowflake/endpoint.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"

namespace cv::snowflake {

namespace {

// inet_pton answers 1 only when the whole string is a numeric address, so a name that merely
// starts with digits fails both attempts. Sixteen bytes hold an IPv6 address, the larger of the
// two forms.
bool is_ip_address(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool is_ipv6_address(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The result is a view into the string held by `settings`, so it must not outlive them. A missing
// key and a blank value both come back empty, which lets callers treat them alike.
std::string_view property(const ConnConfig& settings, const std::string& key) {
  const auto it = settings.properties.find(key);
  return it == settings.properties.end() ? std::string_view() : sql_text::trim_spaces(it->second);
}

// Outside auth, an empty action leaves the error without a next step.
struct CodeRule {
  std::string_view code;
  ErrorKind kind;
  std::string_view action;
};

constexpr std::string_view kPasswordAction =
    "Check the username and password. The saved password was not changed.";
constexpr std::string_view kKeyPairAction =
    "Check the username, and that the user's RSA_PUBLIC_KEY matches the private key.";
constexpr std::string_view kContextAction =
    "Check the database, schema, warehouse and role in the connection.";
constexpr std::string_view kNameAction = "Check the name; Snowflake upper-cases unquoted names.";
constexpr std::string_view kPrivilegeAction = "Your role lacks the privilege for this action.";

// An empty action under auth stands for the sign-in sentence, which depends
// on how the connection signs in.
constexpr CodeRule kCodeRules[] = {
    {"390100", ErrorKind::auth, ""},
    {"390101", ErrorKind::auth, ""},
    {"390102", ErrorKind::auth, ""},
    {"390144", ErrorKind::auth, ""},
    {"390201", ErrorKind::not_found, kContextAction},
    {"390189", ErrorKind::not_found, kContextAction},
    {"002003", ErrorKind::not_found, kNameAction},
    {"002043", ErrorKind::not_found, kNameAction},
    {"003001", ErrorKind::permission, kPrivilegeAction},
    {"003011", ErrorKind::permission, kPrivilegeAction},
    {"002037", ErrorKind::permission, kPrivilegeAction},
    {"000606", ErrorKind::server, "Choose a warehouse in the connection settings, or run USE WAREHOUSE."},
    {"000604", ErrorKind::cancelled, ""},
    {"000630", ErrorKind::timeout, "Narrow the query or raise the statement timeout in Settings."},
    {"001003", ErrorKind::syntax, ""},
    {"000904", ErrorKind::syntax, ""},
    {"001007", ErrorKind::syntax, ""},
    {"002140", ErrorKind::syntax, ""},
    {"100038", ErrorKind::syntax, ""},
    {"100035", ErrorKind::syntax, ""},
    {"100072", ErrorKind::constraint, ""},
    {"100090", ErrorKind::constraint, ""},
};

}  // namespace

std::string snowflake_account_name(const ConnConfig& settings) {
  const std::string_view account = property(settings, "account");
  if (!account.empty()) return std::string(account);
  // Without a dot, find gives npos and substr takes the whole host: "Acme-Prod" becomes
  // "ACME-PROD". The property above is answered in its own case.
  const std::size_t dot = settings.host.find('.');
  return sql_text::ascii_upper(std::string_view(settings.host).substr(0, dot));
}

std::string snowflake_base_url(const ConnConfig& settings, std::optional<std::uint16_t> tunnel_port) {
  const std::string& host = settings.host;
  // The label may stand anywhere in the host, but it and "localhost" match only in lower case.
  // Other names get the domain, even those with dots: "ab12345.eu-west-1" is still a bare locator.
  const bool keep = host.find(kAccountDomainLabel) != std::string::npos || host == "localhost" ||
                    is_ip_address(host);
  std::string host_text = keep ? host : fmt::format("{}.{}", host, kAccountDomain);
  // Brackets keep the address's own colons apart from the one before the port.
  if (is_ipv6_address(host)) host_text = fmt::format("[{}]", host);
  // Only `disable` selects http; the other modes, `prefer` included, use https.
  const bool plain = settings.ssl_mode == SslMode::disable;
  const std::string_view scheme = plain ? "http" : "https";
  const std::uint16_t port = tunnel_port.value_or(settings.port);
  const std::uint16_t default_port = plain ? 80 : 443;
  // Port 0 counts as unset. The default belongs to the scheme, so 80 is dropped under http but
  // written under https.
  if (port != 0 && port != default_port) return fmt::format("{}://{}:{}", scheme, host_text, port);
  return fmt::format("{}://{}", scheme, host_text);
}

std::string base_url_host(std::string_view base_url) {
  const std::size_t start = base_url.find("://");
  std::string_view rest = start == std::string_view::npos ? base_url : base_url.substr(start + 3);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // The view starts after the bracket, hence the length close - 1: in "[::1]:8443" the close is
    // at 4, and three characters from 1 give "::1".
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

Result<std::string> session_token_header(const std::optional<std::string>& token) {
  // Only an absent token is refused; an empty one still makes a header.
  if (!token) return std::unexpected(AppError::make(ErrorKind::invalid_input, "The session is closed."));
  return fmt::format("Snowflake Token=\"{}\"", *token);
}

bool uses_key_pair_login(const ConnConfig& settings) {
  return !property(settings, "private_key_file").empty();
}

AppError snowflake_error(const ConnConfig& settings, std::span<const std::string> secrets,
                         const std::optional<std::string>& code,
                         const std::optional<std::string>& message) {
  AppError error;
  error.kind = ErrorKind::server;
  error.message = redact_secrets_with_all(message ? *message : "Snowflake reported an error.", secrets);
  error.code = code;
  // Table codes are six characters long, so another length cannot match and stays a server error
  // that keeps its code.
  if (!code || code->size() != 6) return error;
  for (const CodeRule& rule : kCodeRules) {
    if (rule.code != *code) continue;
    error.kind = rule.kind;
    if (rule.kind == ErrorKind::auth) {
      error.action = std::string(uses_key_pair_login(settings) ? kKeyPairAction : kPasswordAction);
    } else if (!rule.action.empty()) {
      error.action = std::string(rule.action);
    }
    break;
  }
  return error;
}

AppError snowflake_transport_error(const http::Failure& failure, std::span<const std::string> secrets) {
  const std::string text = redact_secrets_with_all(failure.text, secrets);
  // Tested before the text, so a timeout whose text mentions TLS stays a timeout.
  if (failure.kind == http::FailureKind::timeout) {
    // Said in our words; the HTTP library's stay as the detail.
    AppError e = AppError::make(ErrorKind::timeout, "Snowflake did not answer in time.");
    e.detail = text;
    e.action = "The server did not answer in time. Try again or raise the timeout.";
    return e;
  }
  // The search is case-sensitive: "Certificate rejected" matches none of the three words and falls
  // through to a network error.
  if (text.find("certificate") != std::string::npos || text.find("TLS") != std::string::npos ||
      text.find("tls") != std::string::npos) {
    AppError e = AppError::make(ErrorKind::tls, text);
    e.action = "Check the SSL mode and the server certificate.";
    return e;
  }
  AppError e = AppError::make(ErrorKind::network, text);
  e.action = "Check the host, port and that the server is reachable from this machine.";
  return e;
}

}  // namespace cv::snowflake
