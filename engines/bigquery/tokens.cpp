/*
 * Turns Google credentials into an access token and keeps the last one for reuse.
 * fetch_access_token picks the source by the credentials' alternative: two of them post a form
 * through endpoint_token, whose reply body read_token_response judges, and the third runs gcloud.
 * TokenCache knows nothing of credentials and calls whatever fetcher it is given, under its mutex.
 * Expiry is measured on the cache's own clock; the wall clock serves only the signed assertion.
 */
#include "engines/bigquery/tokens.hpp"

#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "core/cli/token_cli.hpp"
#include "core/json/value.hpp"
#include "core/redact.hpp"
#include "core/url/form_urlencoded.hpp"
#include "core/url/percent.hpp"
#include "engines/bigquery/errors.hpp"

namespace cv::bigquery {
namespace {

constexpr std::string_view kRefusedAction =
    "Check that the key is active and the account may use BigQuery.";
constexpr std::string_view kInstallHint =
    "Install the Google Cloud CLI and run `gcloud auth login`.";

AppError unreadable_answer() {
  return AppError::with_kind_hint(ErrorKind::auth,
                                  "The Google token endpoint sent an unreadable answer.");
}

// A member of the answer that must be text when present.
bool read_text(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  // An absent member succeeds and leaves `out` empty; one that is present but not a string, a JSON
  // null included, fails.
  const json::Value* v = object.find(key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

Result<FetchedToken> endpoint_token(const std::string& token_uri,
                                    const std::vector<std::pair<std::string, std::string>>& form,
                                    const HttpSettings& http) {
  http::Request request = base_request(http, "POST", token_uri);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = url::form_urlencoded(form);
  auto reply = http::perform(request);
  if (!reply) {
    if (reply.error().plain_server) return std::unexpected(plain_endpoint_error(true, token_uri));
    // A timeout skips the TLS check, so its text is never searched for a TLS cause.
    if (reply.error().kind != http::FailureKind::timeout) {
      if (auto tls = tls_failure("the Google token endpoint", reply.error().text)) {
        return std::unexpected(std::move(*tls));
      }
    }
    return std::unexpected(
        token_endpoint_unanswered(token_uri, reply.error().kind == http::FailureKind::timeout));
  }
  Result<FetchedToken> token = read_token_response(reply->body);
  if (token) return token;
  // A refusal may quote what the form sent: the assertion, the client's
  // secret, the refresh token.
  std::vector<std::string> sent;
  // Values are collected by exclusion, so a field added to the form later is redacted without a
  // change here.
  for (const auto& [name, value] : form) {
    if (name != "grant_type" && name != "client_id") sent.push_back(value);
  }
  return std::unexpected(redact_error_with_all(std::move(token.error()), sent));
}

}  // namespace

Result<FetchedToken> read_token_response(std::string_view body) {
  // Invalid UTF-8 is replaced first, so a stray byte in a description does not by itself make the
  // answer unreadable.
  auto parsed = json::parse(url::utf8_with_replacement(body));
  if (!parsed || !parsed->is_object()) return std::unexpected(unreadable_answer());
  std::optional<std::string> token;
  std::optional<std::string> error;
  std::optional<std::string> description;
  if (!read_text(*parsed, "access_token", token) || !read_text(*parsed, "error", error) ||
      !read_text(*parsed, "error_description", description)) {
    return std::unexpected(unreadable_answer());
  }
  std::chrono::seconds lifetime = kDefaultTokenLifetime;
  if (const json::Value* expires = parsed->find("expires_in")) {
    // Clamped to 366 days: an `expires_in` of 40000000 becomes 31622400 seconds. Without the
    // member the default of 3600 stands.
    if (expires->type() == json::Type::integer && expires->as_int() >= 0) {
      lifetime = std::chrono::seconds(std::min<std::int64_t>(expires->as_int(),
                                                             kLongestTokenLifetime.count()));
    } else if (expires->type() == json::Type::unsigned_integer) {
      lifetime = kLongestTokenLifetime;
    } else {
      // A negative, fractional or textual lifetime rejects the whole answer, even when a token
      // came with it.
      return std::unexpected(unreadable_answer());
    }
  }
  // The token alone decides success; `error` and `error_description` matter only when it is
  // missing, the description first.
  if (!token) {
    const std::string reason = description ? *description : error ? *error : "no token";
    return std::unexpected(
        AppError::auth(fmt::format("Google refused the credentials: {}", reason))
            .with_action(kRefusedAction));
  }
  return FetchedToken{std::move(*token), lifetime};
}

Result<FetchedToken> fetch_access_token(const GoogleCredentials& credentials,
                                        const HttpSettings& http, std::int64_t now_secs) {
  if (const auto* account = std::get_if<ServiceAccount>(&credentials)) {
    auto assertion = service_account_assertion(*account, now_secs);
    // A failed signing ends here, before any request is sent.
    if (!assertion) return std::unexpected(std::move(assertion.error()));
    return endpoint_token(account->token_uri,
                          {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                           {"assertion", std::move(*assertion)}},
                          http);
  }
  if (const auto* user = std::get_if<AuthorizedUser>(&credentials)) {
    return endpoint_token(user->token_uri,
                          {{"grant_type", "refresh_token"},
                           {"client_id", user->client_id},
                           {"client_secret", user->client_secret},
                           {"refresh_token", user->refresh_token}},
                          http);
  }
  if (std::holds_alternative<GcloudCli>(credentials)) {
    auto token = cli::run_token_cli("gcloud", {"auth", "print-access-token"}, kInstallHint);
    if (!token) return std::unexpected(std::move(token.error()));
    // The command's output gives no lifetime, so a fixed 420 seconds is assumed; less the 120
    // second margin, the token is reused for under 300.
    return FetchedToken{std::move(*token), kCliTokenLifetime};
  }
  return std::unexpected(AppError::internal("no credentials"));
}

Result<std::string> TokenCache::token(const Fetcher& fetch) {
  // Held during the fetch as well, so the fetcher must not call token() or clear() on this cache:
  // the mutex is not recursive.
  std::lock_guard lock(mutex_);
  // A token with a lifetime of 3600 seconds is served for just under 3480; with exactly 120 left
  // it is fetched anew.
  if (cached_ && clock_() + kTokenRefreshMargin < cached_->expires_at) return cached_->token;
  auto fetched = fetch();
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // The token is copied here because the return below moves it out. The clock is read again, so
  // the lifetime counts from the end of the fetch.
  cached_ = Cached{fetched->token, clock_() + fetched->lifetime};
  return std::move(fetched->token);
}

void TokenCache::clear() {
  // Waits for a running fetch, then drops its token too, so the next token() call fetches again.
  std::lock_guard lock(mutex_);
  cached_.reset();
}

}  // namespace cv::bigquery
