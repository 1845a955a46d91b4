/*
 * Turns connection settings and a region into a request address, and an operation and body into
 * signed headers. The endpoint is worked out first, because its host_part goes into the signature;
 * the Host header that is sent has to be that same string. The timestamp is passed in as text in
 * the form amz_date gives, so the signature and the date header share one value. Nothing is kept
 * between calls.
 */
#include "engines/dynamodb/endpoint.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/text.hpp"

namespace cv::dynamodb {
namespace {

// Used for both the signed and the sent header, which must match byte for byte.
constexpr std::string_view kContentType = "application/x-amz-json-1.0";

}  // namespace

std::string regional_host(std::string_view region) {
  const std::string_view suffix = region.starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return fmt::format("dynamodb.{}.{}", region, suffix);
}

DynamoEndpoint dynamo_endpoint(const ConnConfig& config, std::string_view region) {
  DynamoEndpoint out;
  // Trimming comes first, so a host of blanks counts as none and selects the regional endpoint.
  const std::string_view user_host = sql_text::trim_spaces(config.host);
  if (user_host.empty()) {
    out.scheme = "https";
    out.host = regional_host(region);
    out.port = 443;
    out.check = CertificateCheck::full;
  } else {
    out.host = std::string(user_host);
    out.port = config.port;
    // Only `disable` gives plain http; `prefer` and `require` both mean https.
    out.scheme = config.ssl_mode == SslMode::disable ? "http" : "https";
    switch (config.ssl_mode) {
      case SslMode::verify_full:
        out.check = CertificateCheck::full;
        break;
      case SslMode::verify_ca:
        out.check = CertificateCheck::chain;
        break;
      // Modes that do not ask for verification accept any certificate. `disable` lands here too,
      // where http has no certificate to check.
      default:
        out.check = CertificateCheck::none;
        break;
    }
    // Compared after trimming and with case, so ` localhost ` matches and `LOCALHOST` does not.
    out.local = user_host == "localhost" || user_host == "127.0.0.1" || user_host == "::1";
  }
  // An IPv6 address needs brackets, or its colons would run into the port: `::1` on 8443 becomes
  // `[::1]:8443`.
  out.host_part =
      out.host.find(':') == std::string::npos ? out.host : fmt::format("[{}]", out.host);
  // The default follows the scheme, so http on 443 still shows its port.
  const std::uint16_t default_port = out.scheme == "https" ? 443 : 80;
  if (out.port != default_port) out.host_part += fmt::format(":{}", out.port);
  out.url = fmt::format("{}://{}/", out.scheme, out.host_part);
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point when) {
  // Without the floor, %S would print fractional seconds, which the timestamp format does not
  // allow.
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(when));
}

std::vector<std::pair<std::string, std::string>> request_headers(
    const DynamoEndpoint& endpoint, std::string_view operation, std::string_view body,
    const AwsCredentials& credentials, std::string_view region, std::string_view date) {
  const std::string target = fmt::format("DynamoDB_20120810.{}", operation);
  SigningRequest signing;
  // Host is signed here but absent from the returned list, so the HTTP client has to send it as
  // host_part.
  signing.headers = {{"content-type", std::string(kContentType)},
                     {"host", endpoint.host_part},
                     {"x-amz-date", std::string(date)},
                     {"x-amz-target", target}};
  // The token is appended after x-amz-target although it sorts before it, so putting the names in
  // order is left to authorization_header.
  if (credentials.session_token) {
    signing.headers.emplace_back("x-amz-security-token", *credentials.session_token);
  }
  signing.body = std::string(body);
  signing.credentials = credentials;
  signing.region = std::string(region);
  signing.amz_date = std::string(date);
  std::vector<std::pair<std::string, std::string>> out = {
      {"Content-Type", std::string(kContentType)},
      {"X-Amz-Date", std::string(date)},
      {"X-Amz-Target", target},
      {"Authorization", authorization_header(signing)},
  };
  if (credentials.session_token)
    out.emplace_back("X-Amz-Security-Token", *credentials.session_token);
  return out;
}

}  // namespace cv::dynamodb
