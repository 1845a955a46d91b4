/*
 * Builds BigQuery REST URLs and sends requests to them with the session's credentials. The base
 * URL is resolved once from the connection properties, and api_url then appends encoded path
 * segments to it. send_authorized_text does the network work: it asks the client's shared token
 * cache for a token, performs the call under the caller's limits, and turns a transport failure or
 * a non-2xx status into an AppError. send_authorized wraps it and parses the text as JSON.
 */
#include "engines/bigquery/client.hpp"

#include <fmt/format.h>

#include <ctime>
#include <variant>
#include <vector>

#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "core/url/form_urlencoded.hpp"
#include "core/url/percent.hpp"
#include "core/url/whatwg_url.hpp"
#include "engines/bigquery/errors.hpp"
#include "engines/bigquery/result_page.hpp"

namespace cv::bigquery {
namespace {

// The URL standard's path percent-encode set, with "/", "%" and "\" added so
// that a name never splits or re-reads the path.
bool kept_in_segment(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
    case '/': case '%': case '\\':
      return false;
    default:
      return true;
  }
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (C3 A9) gives
// "%C3%A9". The cast to unsigned char keeps bytes from 0x80 up from turning negative where char is
// signed.
std::string encode_segment(std::string_view segment) {
  std::string out;
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept_in_segment(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// What the client's requests and token exchanges carry that a reply may
// echo: the access token and the key file's secrets.
std::vector<std::string> request_secrets(const BigQueryClient& client, const std::optional<std::string>& token) {
  std::vector<std::string> out;
  if (token) out.push_back(*token);
  if (const auto* user = std::get_if<AuthorizedUser>(&client.credentials)) {
    out.push_back(user->client_secret);
    out.push_back(user->refresh_token);
  }
  return out;
}

// An empty optional means anonymous access and is a success, so callers test the Result first and
// the optional second. The lambda runs when the cache has no token to reuse; it passes wall-clock
// seconds because a signed assertion carries Unix times.
Result<std::optional<std::string>> bearer_token(const BigQueryClient& client) {
  if (std::holds_alternative<Anonymous>(client.credentials)) return std::optional<std::string>();
  auto token = client.tokens->token([&] {
    return fetch_access_token(client.credentials, client.http,
                              static_cast<std::int64_t>(std::time(nullptr)));
  });
  if (!token) return std::unexpected(std::move(token.error()));
  return std::optional<std::string>(std::move(*token));
}

}  // namespace

Result<std::string> resolve_base_url(const std::map<std::string, std::string>& properties) {
  std::string endpoint;
  if (auto it = properties.find("endpoint"); it != properties.end()) {
    endpoint = std::string(sql_text::trim_spaces(it->second));
  }
  // Blankness is tested before the slashes are stripped, so an endpoint of "///" does not fall
  // back to the default: it shrinks to nothing, leaves "/bigquery/v2/" without a scheme and is
  // refused below.
  if (endpoint.empty()) endpoint = std::string(kDefaultEndpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const std::string text = endpoint + "/bigquery/v2/";
  auto parsed = url::parse(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return std::unexpected(AppError::invalid_input("The endpoint is not a valid URL."));
  }
  return parsed->href();
}

std::string api_url(const BigQueryClient& client, std::string_view project,
                    std::span<const std::string> segments) {
  std::string out = client.base_url;
  if (out.ends_with('/')) out.pop_back();
  const auto append = [&](std::string_view segment) {
    // URL parsers collapse dot segments, so a ".." sent as a name would climb out of the project's
    // path. An already escaped "%2e%2e" needs no check here, since its "%" is encoded again to
    // "%252e%252e".
    if (segment == "." || segment == "..") return;
    out.push_back('/');
    out += encode_segment(segment);
  };
  append("projects");
  append(project);
  for (const std::string& s : segments) append(s);
  return out;
}

AppError statement_cancelled() { return AppError::cancelled("The statement was cancelled."); }

Result<std::string> send_authorized_text(const BigQueryClient& client, const ApiRequest& request,
                                         const CallLimits& limits) {
  const bool anonymous = std::holds_alternative<Anonymous>(client.credentials);
  std::string url = request.url;
  if (!request.query.empty()) url += "?" + url::form_urlencoded(request.query);
  // Runs at most twice. The token and the request are rebuilt on each pass, so the repeat carries
  // the new token, while the URL is the same for both.
  for (int attempt = 0;; ++attempt) {
    auto token = bearer_token(client);
    if (!token) return std::unexpected(std::move(token.error()));
    http::Request r = base_request(client.http, request.method, url);
    if (*token) r.headers.push_back({"Authorization", "Bearer " + **token});
    if (request.body) {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = json::to_json(*request.body);
    } else if (request.method == "POST") {
      // A POST without JSON still gets a body that is present but empty, unlike a GET, whose body
      // stays unset.
      r.body = std::string();
    }
    // The deadline is an absolute instant, so the time left is worked out anew on each pass and a
    // repeat gets just the remainder. A deadline passed 200 ms ago gives -200, which is raised to
    // 1 ms.
    if (limits.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *limits.deadline - std::chrono::steady_clock::now());
      // A zero deadline would mean none.
      r.deadline = std::max(left, std::chrono::milliseconds(1));
    }
    if (limits.silence.count() > 0) r.wait_limit = limits.silence;
    auto reply = http::perform(r, limits.cancel);
    if (!reply) {
      if (reply.error().kind == http::FailureKind::cancelled) {
        return std::unexpected(statement_cancelled());
      }
      if (reply.error().plain_server) return std::unexpected(plain_endpoint_error(false, r.url));
      return std::unexpected(map_transport_error(reply.error().text,
                                                 reply.error().kind == http::FailureKind::timeout,
                                                 reply.error().headers_arrived, request_secrets(client, *token)));
    }
    std::string text = url::utf8_with_replacement(reply->body);
    const int status = static_cast<int>(reply->status);
    // Clearing the cache makes the next bearer_token call fetch anew instead of returning the
    // refused token. Anonymous calls have no token to renew, and a second 401 falls through to the
    // error below.
    if (status == 401 && attempt == 0 && !anonymous) {
      client.tokens->clear();
      continue;
    }
    if (status >= 200 && status <= 299) return text;
    AppError error = map_http_error(status, text, request_secrets(client, *token));
    if (status == 401) error.action = std::string(kRefusedTokenAction);
    return std::unexpected(std::move(error));
  }
}

Result<json::Value> send_authorized(const BigQueryClient& client, const ApiRequest& request,
                                    const CallLimits& limits) {
  auto text = send_authorized_text(client, request, limits);
  if (!text) return std::unexpected(std::move(text.error()));
  // Must come before the parse: blank text is not valid JSON and would be reported as an
  // unreadable answer instead of giving null.
  if (sql_text::trim_spaces(*text).empty()) return json::Value();
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(unreadable_answer());
  return std::move(*parsed);
}

}  // namespace cv::bigquery
