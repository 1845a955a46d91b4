// AWS Signature Version 4 over plain texts: every attempt of a call is
// dated and signed again, so nothing here keeps state.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"

namespace cv::dynamodb {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  // When present the request carries and signs "x-amz-security-token".
  std::optional<std::string> session_token;
};

struct SigningRequest {
  std::string method = "POST";
  std::string path = "/";
  std::string query;
  // Lower-case names, in the caller's order; signing sorts them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  AwsCredentials credentials;
  std::string region;
  std::string service = "dynamodb";
  // "%Y%m%dT%H%M%SZ".
  std::string amz_date;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  // 64 lower-case hex digits.
  std::string signature;
  std::string signed_headers;
};

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view message);

Signature sigv4_signature(const SigningRequest& request);

// The value of the "Authorization" header.
std::string authorization_header(const SigningRequest& request);

// From a secret that is the JSON of the AWS command-line credential export
// (AccessKeyId, SecretAccessKey, optional SessionToken), else the user name
// as the key ID and the whole secret as the secret key. None when neither
// gives two non-empty texts.
std::optional<AwsCredentials> credentials_from_secret(std::string_view user_name,
                                                      std::string_view secret);

// The "region" property trimmed, else the AWS CLI sign-in's region;
// invalid_input when neither names one.
Result<std::string> read_aws_region(const ConnConfig& config);

// credentials_from_secret over the connection's user name and secret; auth
// when neither gives keys.
Result<AwsCredentials> read_aws_credentials(const ConnConfig& config,
                                            const std::optional<std::string>& secret);

}  // namespace cv::dynamodb
