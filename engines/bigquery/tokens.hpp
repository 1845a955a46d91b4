// Access tokens of a BigQuery session: fetched from the token endpoint with
// a signed assertion or a refresh token, or printed by gcloud, and cached
// until shortly before they run out.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engines/bigquery/credentials.hpp"
#include "engines/bigquery/http_settings.hpp"

namespace cv::bigquery {

inline constexpr std::chrono::seconds kDefaultTokenLifetime{3600};
inline constexpr std::chrono::seconds kCliTokenLifetime{420};
inline constexpr std::chrono::seconds kTokenRefreshMargin{120};
// Lifetimes past this are taken as this, so no clock sum overflows.
inline constexpr std::chrono::seconds kLongestTokenLifetime{366LL * 24 * 3600};

struct FetchedToken {
  std::string token;
  std::chrono::seconds lifetime{0};
};

// The token endpoint's answer, whatever its HTTP status.
Result<FetchedToken> read_token_response(std::string_view body);

// One fetch from the credentials' source; `now_secs` is the wall clock for
// the assertion. Blocks while gcloud runs (up to a minute).
Result<FetchedToken> fetch_access_token(const GoogleCredentials& credentials,
                                        const HttpSettings& http, std::int64_t now_secs);

// The session's current token. One fetch at a time: requests that wait
// meanwhile find the new token.
class TokenCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Fetcher = std::function<Result<FetchedToken>()>;

  explicit TokenCache(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  // The cached token while more than the margin is left, else a new one; a
  // failed fetch leaves the cache as it was.
  Result<std::string> token(const Fetcher& fetch);
  void clear();

 private:
  struct Cached {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
  };
  Clock clock_;
  std::mutex mutex_;
  std::optional<Cached> cached_;
};

}  // namespace cv::bigquery
