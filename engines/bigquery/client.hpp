// The REST client of one BigQuery session: the API's base address, the
// project and its defaults, the credentials and their token cache, and the
// one road every call takes (send_authorized).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "engines/bigquery/credentials.hpp"
#include "engines/bigquery/cursor.hpp"
#include "engines/bigquery/http_settings.hpp"
#include "engines/bigquery/tokens.hpp"

namespace cv::bigquery {

inline constexpr std::string_view kDefaultEndpoint = "https://bigquery.googleapis.com";
inline constexpr std::string_view kRefusedTokenAction =
    "Check the key file or sign in again with `gcloud auth login`.";

struct BigQueryClient {
  HttpSettings http;
  // Ends with "/bigquery/v2/".
  std::string base_url;
  std::string project;
  std::optional<std::string> dataset;
  std::optional<std::string> location;
  GoogleCredentials credentials;
  std::shared_ptr<TokenCache> tokens = std::make_shared<TokenCache>();
  bool uses_https = false;
};

// The trimmed `endpoint` property (the vendor's address when blank) without
// its trailing slashes, followed by "/bigquery/v2/".
Result<std::string> resolve_base_url(const std::map<std::string, std::string>& properties);

// The base URL with "projects", the project and each segment appended, each
// one path segment ("/" inside one is "%2F"); "." and ".." are left out.
std::string api_url(const BigQueryClient& client, std::string_view project,
                    std::span<const std::string> segments);

struct ApiRequest {
  std::string method = "GET";
  std::string url;
  QueryPairs query;
  std::optional<json::Value> body;
};

// How a call may be cut short: a cancel raised from another thread and the
// instant after which the call fails as a time-out.
struct CallLimits {
  http::Cancel* cancel = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // No byte either way for this long ends a call as timed out; 0 for only
  // the client's own limit.
  std::chrono::seconds silence{0};
};

// "The statement was cancelled."
AppError statement_cancelled();

// Sends the request with the session's token (none for anonymous access),
// repeating it once with a new token after a 401. A 2xx body gives its JSON
// value (null when blank); every failure becomes the engine's error.
Result<json::Value> send_authorized(const BigQueryClient& client, const ApiRequest& request,
                                    const CallLimits& limits = {});
// The same call giving a 2xx body as text, for replies read as they are
// parsed.
Result<std::string> send_authorized_text(const BigQueryClient& client, const ApiRequest& request,
                                         const CallLimits& limits = {});

}  // namespace cv::bigquery
