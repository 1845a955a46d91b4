// Google credentials files (service-account keys and signed-in users'
// refresh tokens) and the signed assertion a service account trades for a
// token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "core/keypair.hpp"

namespace cv::bigquery {

inline constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kBigQueryScope = "https://www.googleapis.com/auth/bigquery";
inline constexpr std::int64_t kAssertionLifetimeSeconds = 3600;

struct Anonymous {};
struct GcloudCli {};
struct ServiceAccount {
  std::string client_email;
  std::optional<std::string> private_key_id;
  RsaKeyPair key;
  std::string token_uri;
};
struct AuthorizedUser {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::string token_uri;
};
using GoogleCredentials = std::variant<Anonymous, ServiceAccount, AuthorizedUser, GcloudCli>;

// The refusal of a key file, for a short reason.
AppError key_file_error(std::string_view reason);

// The token endpoint to use: the default when none is given, the text itself
// when it starts with "https://".
std::expected<std::string, AppError> check_token_uri(const std::optional<std::string>& token_uri);

// Reads a key file's text; gives ServiceAccount or AuthorizedUser.
std::expected<GoogleCredentials, AppError> load_credentials(std::string_view text);

// The RS256 JWT a service account sends to its token endpoint at `now`
// (seconds since the epoch).
std::expected<std::string, AppError> service_account_assertion(const ServiceAccount& account,
                                                               std::int64_t now);

}  // namespace cv::bigquery
