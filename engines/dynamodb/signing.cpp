/*
 * Signs an AWS request and reads the keys and region for it out of a connection's settings.
 * sigv4_signature flattens the request into one canonical text, puts the hash of that text into a
 * second one, and signs the second with a key derived from the secret, date, region and service.
 * authorization_header runs it and wraps the result in the header's syntax. The readers at the end
 * do not call the signer: their results reach it through the fields of a SigningRequest that the
 * caller fills.
 */
#include "engines/dynamodb/signing.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/json/value.hpp"
#include "core/text.hpp"
#include "engines/dynamodb/hex.hpp"

namespace cv::dynamodb {
namespace {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return lower_hex(digest, sizeof digest);
}

// Views raw digest bytes as an HMAC key. The explicit size matters, since a digest may hold zero
// bytes; the view is good only while the array lives.
std::string_view as_text(const std::array<unsigned char, 32>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Runs of Unicode white space become one blank, none at either end.
std::string canonical_value(std::string_view value) {
  const std::string_view trimmed = sql_text::trim_spaces(value);
  std::string out;
  out.reserve(trimmed.size());
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    // A non-zero length means white space starts here, perhaps several bytes long. For "a   b" the
    // run at 1 moves pos to 4 and adds a single blank.
    if (std::size_t len = sql_text::space_length_at(trimmed, pos)) {
      pos = sql_text::skip_spaces(trimmed, pos + len);
      out += ' ';
    } else {
      out += trimmed[pos++];
    }
  }
  return out;
}

}  // namespace

// Gives the raw 32 bytes, not hex, so that one result can be the key of the next call.
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length);
  return out;
}

// Signs just the headers it is given: the date and any session token must already be among them.
// Path and query are used as they stand, so they must come in canonical form.
Signature sigv4_signature(const SigningRequest& request) {
  std::vector<std::pair<std::string, std::string>> headers = request.headers;
  // The request is const, so a copy is sorted. Names compare byte by byte, which is why they must
  // be lower-case already.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    // Each header line ends in its own newline; with the separator in the format below, that
    // leaves the blank line the layout needs after the headers.
    canonical_headers += fmt::format("{}:{}\n", name, canonical_value(value));
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  Signature out;
  out.canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path, request.query,
                  canonical_headers, signed_headers, sha256_hex(request.body));
  // "20240102T030405Z" gives "20240102".
  const std::string date_stamp = request.amz_date.substr(0, 8);
  const std::string scope =
      fmt::format("{}/{}/{}/aws4_request", date_stamp, request.region, request.service);
  out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", request.amz_date, scope,
                                   sha256_hex(out.canonical_request));
  // Each digest keys the next step, in the same order as the scope: date, region, service,
  // terminator. Changing either order alone would make the signature invalid.
  const auto k_date = hmac_sha256("AWS4" + request.credentials.secret_access_key, date_stamp);
  const auto k_region = hmac_sha256(as_text(k_date), request.region);
  const auto k_service = hmac_sha256(as_text(k_region), request.service);
  const auto k_signing = hmac_sha256(as_text(k_service), "aws4_request");
  const auto signature = hmac_sha256(as_text(k_signing), out.string_to_sign);
  out.signature = lower_hex(signature.data(), signature.size());
  // Moved only now, because the canonical request above still had to read it.
  out.signed_headers = std::move(signed_headers);
  return out;
}

// The scope is spelled out again here and must stay equal to the one signed in sigv4_signature.
std::string authorization_header(const SigningRequest& request) {
  const Signature s = sigv4_signature(request);
  return fmt::format(
      "AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
      request.credentials.access_key_id, request.amz_date.substr(0, 8), request.region,
      request.service, s.signed_headers, s.signature);
}

std::optional<AwsCredentials> credentials_from_secret(std::string_view user_name,
                                                      std::string_view secret) {
  const std::size_t start = sql_text::skip_spaces(secret, 0);
  // Only a secret whose first non-blank character is a brace is tried as JSON. Whatever fails the
  // checks inside falls through to the plain pair below.
  if (start < secret.size() && secret[start] == '{') {
    if (auto parsed = json::parse(secret); parsed && parsed->is_object()) {
      const json::Value* id = parsed->find("AccessKeyId");
      const json::Value* key = parsed->find("SecretAccessKey");
      if (id && key && id->is_string() && key->is_string()) {
        AwsCredentials out{id->as_string(), key->as_string(), std::nullopt};
        // A token that is not a string is ignored and the two keys are still used.
        if (const json::Value* token = parsed->find("SessionToken"); token && token->is_string()) {
          out.session_token = token->as_string();
        }
        return out;
      }
    }
  }
  // Only the user name is trimmed; blanks in the secret are kept as part of it.
  AwsCredentials out{std::string(sql_text::trim_spaces(user_name)), std::string(secret),
                     std::nullopt};
  if (out.access_key_id.empty() || out.secret_access_key.empty()) return std::nullopt;
  return out;
}

Result<std::string> read_aws_region(const ConnConfig& config) {
  if (auto it = config.properties.find(std::string(kPropRegion)); it != config.properties.end()) {
    // A property of blanks only counts as unset, so the sign-in's region gets its turn.
    const std::string_view region = sql_text::trim_spaces(it->second);
    if (!region.empty()) return std::string(region);
  }
  if (const auto* iam = std::get_if<AwsIamAuth>(&config.auth); iam && !iam->region.empty()) {
    return iam->region;
  }
  return std::unexpected(AppError::invalid_input("Enter the AWS region, e.g. eu-west-1."));
}

Result<AwsCredentials> read_aws_credentials(const ConnConfig& config,
                                            const std::optional<std::string>& secret) {
  // An absent secret is handled as an empty one, which yields no credentials. The temporary string
  // is gone once the call ends, so the result has to own its texts, as AwsCredentials does.
  if (auto credentials = credentials_from_secret(config.username, secret.value_or(""))) {
    return std::move(*credentials);
  }
  AppError error = AppError::auth("Enter an access key ID and its secret access key.");
  error.action = "Or choose an AWS CLI profile as the authentication method.";
  return std::unexpected(std::move(error));
}

}  // namespace cv::dynamodb
