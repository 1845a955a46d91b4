/*
 * Turns the text of a Google key file into typed credentials, and signs the assertion a service
 * account trades for an access token. load_credentials first has read_key_file collect the known
 * text members, then picks the credential kind by "type" and checks the members that kind needs.
 * Failures while loading go through key_file_error, so they share one wording and one suggested
 * action. The token address checked at load later becomes the assertion's audience.
 */
#include "engines/bigquery/credentials.hpp"

#include <fmt/format.h>

#include "core/json/value.hpp"

namespace cv::bigquery {
namespace {

// Reported for everything read_key_file rejects, which includes valid JSON that is not an object,
// lacks "type" or repeats a known member.
constexpr std::string_view kNotJson = "it is not JSON";

// Members of a key file that must be text when given; any other type, or a
// member written twice, makes the file unreadable as a key file.
constexpr std::string_view kTextMembers[] = {"type",          "private_key_id", "private_key",
                                             "client_email",  "client_id",      "client_secret",
                                             "refresh_token", "token_uri"};

// Values sit at the same index as their names in kTextMembers. get returns a reference into this
// object, or to a shared empty optional for a name not in the list, so the KeyFile must outlive
// what callers hold.
struct KeyFile {
  std::optional<std::string> members[std::size(kTextMembers)];

  const std::optional<std::string>& get(std::string_view name) const {
    for (std::size_t i = 0; i < std::size(kTextMembers); ++i) {
      if (kTextMembers[i] == name) return members[i];
    }
    static const std::optional<std::string> none;
    return none;
  }
};

std::optional<KeyFile> read_key_file(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  KeyFile file;
  bool seen[std::size(kTextMembers)] = {};
  for (const auto& member : parsed->as_object()) {
    for (std::size_t i = 0; i < std::size(kTextMembers); ++i) {
      if (kTextMembers[i] != member.key) continue;
      if (seen[i]) return std::nullopt;
      // Marked before the null test, so a null followed by a second member of the same name still
      // counts as a repeat. A single null is treated as absent, and unknown members are skipped
      // whatever their type.
      seen[i] = true;
      if (member.value.is_null()) break;
      if (!member.value.is_string()) return std::nullopt;
      file.members[i] = member.value.as_string();
      break;
    }
  }
  // load_credentials dereferences "type" unchecked and relies on this test.
  if (!file.get("type")) return std::nullopt;
  return file;
}

}  // namespace

// The reason lands between a colon and a full stop, so it should be a lower-case fragment without
// its own punctuation.
AppError key_file_error(std::string_view reason) {
  AppError e = AppError::auth(
      fmt::format("The key file is not a usable Google credentials file: {}.", reason));
  e.action = "Download a JSON key for the service account from the Google Cloud console.";
  return e;
}

std::expected<std::string, AppError> check_token_uri(const std::optional<std::string>& token_uri) {
  if (!token_uri) return std::string(kDefaultTokenUri);
  if (token_uri->starts_with("https://")) return *token_uri;
  return std::unexpected(key_file_error("the token_uri is not an HTTPS address"));
}

std::expected<GoogleCredentials, AppError> load_credentials(std::string_view text) {
  auto file = read_key_file(text);
  if (!file) return std::unexpected(key_file_error(kNotJson));
  const std::string& type = *file->get("type");
  if (type == "service_account") {
    const auto& email = file->get("client_email");
    if (!email) return std::unexpected(key_file_error("client_email is missing"));
    const auto& pem = file->get("private_key");
    if (!pem) return std::unexpected(key_file_error("private_key is missing"));
    // Parsing the key at load reports a damaged one here instead of at the first token request.
    auto key = parse_rsa_private_key(*pem);
    if (!key) return std::unexpected(key_file_error(key_error_text(key.error())));
    auto uri = check_token_uri(file->get("token_uri"));
    if (!uri) return std::unexpected(uri.error());
    // A missing private_key_id is no error; it is carried as an empty optional and the assertion
    // then has no "kid".
    return ServiceAccount{*email, file->get("private_key_id"), std::move(*key), std::move(*uri)};
  }
  if (type == "authorized_user") {
    const auto& id = file->get("client_id");
    if (!id) return std::unexpected(key_file_error("client_id is missing"));
    const auto& secret = file->get("client_secret");
    if (!secret) return std::unexpected(key_file_error("client_secret is missing"));
    const auto& refresh = file->get("refresh_token");
    if (!refresh) return std::unexpected(key_file_error("refresh_token is missing"));
    auto uri = check_token_uri(file->get("token_uri"));
    if (!uri) return std::unexpected(uri.error());
    return AuthorizedUser{*id, *secret, *refresh, std::move(*uri)};
  }
  return std::unexpected(
      key_file_error(fmt::format("credentials of type `{}` are not supported", type)));
}

// Both times are whole Unix seconds: "iat" is now and "exp" is now plus kAssertionLifetimeSeconds,
// so now must come from the wall clock, not a steady one.
std::expected<std::string, AppError> service_account_assertion(const ServiceAccount& account,
                                                               std::int64_t now) {
  json::Value::Object header;
  if (account.private_key_id) header.push_back({"kid", json::Value(*account.private_key_id)});
  json::Value::Object claims;
  claims.push_back({"iss", json::Value(account.client_email)});
  claims.push_back({"scope", json::Value(kBigQueryScope)});
  claims.push_back({"aud", json::Value(account.token_uri)});
  claims.push_back({"iat", json::Value(now)});
  claims.push_back({"exp", json::Value(now + kAssertionLifetimeSeconds)});
  auto jwt = sign_jwt_rs256(account.key, std::move(header), json::Value::object(std::move(claims)));
  // The key already parsed at load, so a signing failure is reported as an internal error and not
  // as a bad key file.
  if (!jwt)
    return std::unexpected(AppError::make(ErrorKind::internal, key_error_text(jwt.error())));
  return std::move(*jwt);
}

}  // namespace cv::bigquery
