// The access token of a connection that signs in with a cloud identity, from
// the vendor's command-line tool, fetched afresh for every connect attempt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv {
struct ConnConfig;
}

namespace cv::app {

inline constexpr std::string_view kAwsInstallHint =
    "Install the AWS CLI and run `aws configure` or `aws sso login`.";
inline constexpr std::string_view kAzureInstallHint = "Install the Azure CLI and run `az login`.";
inline constexpr std::string_view kGcloudInstallHint =
    "Install the Google Cloud CLI and run `gcloud auth login`.";

// One run of a vendor tool: the program's name, its arguments in order and
// the install hint of its "not found" error.
struct TokenCommand {
  std::string program;
  std::vector<std::string> args;
  std::string_view install_hint;

  bool operator==(const TokenCommand&) const = default;
};

// The tool run that signs `config` in, by its auth method: none for password
// sign-in and for Google Cloud on BigQuery; "az" for Azure AD; "gcloud" for
// Google Cloud elsewhere; "aws" for AWS IAM (the credentials export for
// DynamoDB, the RDS auth token elsewhere), with "--profile" last when a
// profile is set. A host, user name, region or profile that begins with "-"
// would be read by the tool as an option: it is refused (invalid_input)
// before anything runs.
Result<std::optional<TokenCommand>> cloud_token_command(const ConnConfig& config);

// The password to send for one attempt: `password` itself for password
// sign-in, none for Google Cloud on BigQuery (the engine signs in itself),
// otherwise the token the tool printed (the password is dropped). The
// errors are those of cloud_token_command and run_token_cli, unchanged.
Result<std::optional<std::string>> fetch_cloud_token(std::optional<std::string> password,
                                                     const ConnConfig& config);

}  // namespace cv::app
