// Choosing and running the cloud sign-in tool of a connection.
#include "app/connector/cloud_token.hpp"

#include <fmt/format.h>

#include "core/cli/token_cli.hpp"
#include "core/conn_config.hpp"

namespace cv::app {
namespace {

// The tools take their options from any argument that begins with "-", so
// user text there would change the command instead of being its value.
Result<void> refuse_option_like(std::string_view value, std::string_view label) {
  // The empty() test comes first because front() on an empty view is undefined; empty text
  // therefore passes.
  if (!value.empty() && value.front() == '-') {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "The {} must not begin with \"-\". Edit the connection and correct it.", label)));
  }
  return {};
}

Result<TokenCommand> aws_command(const ConnConfig& config, const AwsIamAuth& aws) {
  TokenCommand command{"aws", {}, kAwsInstallHint};
  // The export puts no host, user name or region on the command line, so those go unchecked here
  // and a bad one does not stop a DynamoDB sign-in.
  if (config.engine == EngineKind::dynamodb) {
    command.args = {"configure", "export-credentials", "--format", "process"};
  } else {
    // Each of the three values becomes an argument of its own below, and the first refused one
    // returns its error before any argument is set.
    CV_TRY(refuse_option_like(config.host, "host"));
    CV_TRY(refuse_option_like(config.username, "user name"));
    CV_TRY(refuse_option_like(aws.region, "AWS region"));
    command.args = {"rds",      "generate-db-auth-token", "--hostname", config.host,
                    "--port",   std::to_string(config.port), "--region",   aws.region,
                    "--username", config.username};
  }
  // Applies to both branches: the RDS form grows from ten arguments to twelve, the export from
  // four to six.
  if (aws.profile) {
    CV_TRY(refuse_option_like(*aws.profile, "AWS profile"));
    command.args.push_back("--profile");
    command.args.push_back(*aws.profile);
  }
  return command;
}

}  // namespace

Result<std::optional<TokenCommand>> cloud_token_command(const ConnConfig& config) {
  if (const auto* aws = std::get_if<AwsIamAuth>(&config.auth)) {
    auto command = aws_command(config, *aws);
    if (!command) return std::unexpected(std::move(command.error()));
    return std::optional<TokenCommand>(std::move(*command));
  }
  if (std::holds_alternative<AzureAdAuth>(config.auth)) {
    return TokenCommand{"az",
                        {"account", "get-access-token", "--resource-type", "oss-rdbms", "--query",
                         "accessToken", "-o", "tsv"},
                        kAzureInstallHint};
  }
  // Google Cloud on BigQuery falls through to the empty optional below, which means success with
  // nothing to run, as distinct from an error.
  if (std::holds_alternative<GcpIamAuth>(config.auth) && config.engine != EngineKind::bigquery) {
    return TokenCommand{"gcloud", {"sql", "generate-login-token"}, kGcloudInstallHint};
  }
  return std::optional<TokenCommand>();
}

Result<std::optional<std::string>> fetch_cloud_token(std::optional<std::string> password,
                                                     const ConnConfig& config) {
  // Must come before the command lookup: password sign-in yields no command there either, and the
  // branch for no command returns no password.
  if (std::holds_alternative<PasswordAuth>(config.auth)) return password;
  auto command = cloud_token_command(config);
  if (!command) return std::unexpected(std::move(command.error()));
  // The Result was checked above; this tests the optional inside it. Only BigQuery with Google
  // Cloud gets here without a command, and its password is dropped.
  if (!*command) return std::optional<std::string>();
  auto token = cli::run_token_cli((*command)->program, (*command)->args, (*command)->install_hint);
  if (!token) return std::unexpected(std::move(token.error()));
  return std::optional<std::string>(std::move(*token));
}

}  // namespace cv::app
