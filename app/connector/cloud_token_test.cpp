// The command lines of the cloud sign-ins and the token they give, with
// stand-in az, gcloud and aws programs first on PATH.
#include "app/connector/cloud_token.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/cli/cli_test_util.hpp"
#include "core/cli/find_cli.hpp"
#include "app/state/state_test_util.hpp"
#include "core/conn_config.hpp"

namespace cv::app {
namespace {

using Token = Result<std::optional<std::string>>;

// The base connection of the tests. Its host, port and user name reappear word for word in the
// expected aws arguments, so a changed default here must be changed there too; tests that need
// another value overwrite the field afterwards.
ConnConfig config_for(EngineKind engine, AuthMethod auth) {
  ConnConfig config;
  config.engine = engine;
  config.host = "db.example.test";
  config.port = 5432;
  config.username = "app_user";
  config.auth = std::move(auth);
  return config;
}

// Compares whole commands: TokenCommand's defaulted equality covers the program, the install hint
// and the arguments in order, so swapping two options fails even where the tool would accept it.
// An expected nullopt stands for a sign-in that runs nothing.
TEST(CloudTokenCommand, ArgumentsInTheirFixedOrder) {
  struct Case {
    const char* name;
    ConnConfig config;
    std::optional<TokenCommand> expected;
  };
  ConnConfig mysql = config_for(EngineKind::mysql, AwsIamAuth{"eu-west-1", "dev"});
  // Differs from the default 5432, so the expected "3306" shows that the port comes from the
  // connection.
  mysql.port = 3306;
  const Case cases[] = {
      {"password sign-in runs nothing", config_for(EngineKind::postgres, PasswordAuth{}),
       std::nullopt},
      {"Google Cloud on BigQuery runs nothing", config_for(EngineKind::bigquery, GcpIamAuth{}),
       std::nullopt},
      {"Azure AD",
       config_for(EngineKind::postgres, AzureAdAuth{}),
       TokenCommand{"az",
                    {"account", "get-access-token", "--resource-type", "oss-rdbms", "--query",
                     "accessToken", "-o", "tsv"},
                    kAzureInstallHint}},
      {"Google Cloud elsewhere", config_for(EngineKind::postgres, GcpIamAuth{}),
       TokenCommand{"gcloud", {"sql", "generate-login-token"}, kGcloudInstallHint}},
      {"AWS without a profile: ten arguments",
       config_for(EngineKind::postgres, AwsIamAuth{"us-east-1", std::nullopt}),
       TokenCommand{"aws",
                    {"rds", "generate-db-auth-token", "--hostname", "db.example.test", "--port",
                     "5432", "--region", "us-east-1", "--username", "app_user"},
                    kAwsInstallHint}},
      {"AWS with a profile: twelve arguments", mysql,
       TokenCommand{"aws",
                    {"rds", "generate-db-auth-token", "--hostname", "db.example.test", "--port",
                     "3306", "--region", "eu-west-1", "--username", "app_user", "--profile",
                     "dev"},
                    kAwsInstallHint}},
      {"AWS for DynamoDB exports the credentials",
       config_for(EngineKind::dynamodb, AwsIamAuth{"us-east-1", "dev"}),
       TokenCommand{"aws",
                    {"configure", "export-credentials", "--format", "process", "--profile", "dev"},
                    kAwsInstallHint}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = cloud_token_command(c.config);
    // A refusal ends the whole test here, since the next line reads the command; a mere mismatch
    // below lets the remaining cases run.
    ASSERT_TRUE(command.has_value()) << command.error().message;
    EXPECT_EQ(*command, c.expected);
  }
}

// A value that begins with "-" would become an option of the tool.
TEST(CloudTokenCommand, RefusesValuesThatReadAsOptions) {
  struct Case {
    const char* name;
    ConnConfig config;
    const char* message;
  };
  // Each case spoils one value and leaves the others valid, so the message must name that very
  // field.
  ConnConfig host = config_for(EngineKind::postgres, AwsIamAuth{"us-east-1", std::nullopt});
  host.host = "--debug";
  ConnConfig user = config_for(EngineKind::postgres, AwsIamAuth{"us-east-1", std::nullopt});
  user.username = "-u";
  // The DynamoDB case shows that the profile is checked even on the branch that skips the host,
  // user name and region.
  const Case cases[] = {
      {"host", host,
       "The host must not begin with \"-\". Edit the connection and correct it."},
      {"user name", user,
       "The user name must not begin with \"-\". Edit the connection and correct it."},
      {"region", config_for(EngineKind::postgres, AwsIamAuth{"-x", std::nullopt}),
       "The AWS region must not begin with \"-\". Edit the connection and correct it."},
      {"profile on DynamoDB", config_for(EngineKind::dynamodb, AwsIamAuth{"us-east-1", "--x"}),
       "The AWS profile must not begin with \"-\". Edit the connection and correct it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with the full error checks both its kind, invalid_input, and the label put into
    // the text.
    EXPECT_EQ(cloud_token_command(c.config),
              std::unexpected(AppError::invalid_input(c.message)));
  }
  // A "-" inside a value is fine.
  ConnConfig inner = config_for(EngineKind::postgres, AwsIamAuth{"us-east-1", "a-b"});
  inner.host = "db-1.example.test";
  EXPECT_TRUE(cloud_token_command(inner).has_value());
}

// Runs fetch_cloud_token against scripts in place of the vendor tools. The members depend on their
// order: bin and ran are built from tmp, and path puts bin on PATH, so each must follow what it
// uses.
struct FetchCloudToken : ::testing::Test {
  testing::TempFolder tmp;
  std::filesystem::path bin = tmp.path() / "bin";
  std::filesystem::path ran = tmp.path() / "ran";
  cli::testing::ScopedEnv path{"PATH", cli::testing::path_with(bin)};

  // Each stand-in records its name and arguments, then prints a token.
  void stand_in(const std::string& name) {
    // The script appends its own base name, then each argument after a space, then a newline, so
    // several runs leave one line each in order. Only the final echo reaches standard output,
    // where the token is read: for "az" the log gets "az account get-access-token ..." and the
    // output is "az-token".
    cli::testing::write_script(bin, name,
                          "basename \"$0\" | tr -d '\\n' >> '" + ran.string() +
                              "'; for a in \"$@\"; do printf ' %s' \"$a\" >> '" + ran.string() +
                              "'; done; echo >> '" + ran.string() + "'; echo \"" + name +
                              "-token\"");
  }
  std::string ran_lines() {
    std::ifstream in(ran);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FetchCloudToken, PasswordSignInKeepsThePasswordAndRunsNothing) {
  stand_in("aws");
  EXPECT_EQ(fetch_cloud_token("secret", config_for(EngineKind::postgres, PasswordAuth{})),
            Token("secret"));
  // A missing password stays missing and is no error.
  EXPECT_EQ(fetch_cloud_token(std::nullopt, config_for(EngineKind::postgres, PasswordAuth{})),
            Token(std::nullopt));
  // Nothing runs here either, but the result is the opposite of password sign-in: the given
  // password is dropped.
  EXPECT_EQ(fetch_cloud_token("secret", config_for(EngineKind::bigquery, GcpIamAuth{})),
            Token(std::nullopt));
  EXPECT_EQ(ran_lines(), "");
}

TEST_F(FetchCloudToken, TheToolsTokenReplacesThePassword) {
  stand_in("az");
  stand_in("gcloud");
  stand_in("aws");
  // The script ends its output with a newline, yet the expected token has none: a trailing line
  // break must not become part of the password sent.
  EXPECT_EQ(fetch_cloud_token("secret", config_for(EngineKind::postgres, AzureAdAuth{})),
            Token("az-token"));
  EXPECT_EQ(fetch_cloud_token(std::nullopt, config_for(EngineKind::mysql, GcpIamAuth{})),
            Token("gcloud-token"));
  EXPECT_EQ(fetch_cloud_token(std::nullopt, config_for(EngineKind::postgres,
                                                       AwsIamAuth{"us-east-1", "dev"})),
            Token("aws-token"));
  // One line for each fetch, in call order, which also proves that each tool ran exactly once.
  EXPECT_EQ(ran_lines(),
            "az account get-access-token --resource-type oss-rdbms --query accessToken -o tsv\n"
            "gcloud sql generate-login-token\n"
            "aws rds generate-db-auth-token --hostname db.example.test --port 5432 --region "
            "us-east-1 --username app_user --profile dev\n");
}

TEST_F(FetchCloudToken, AMissingToolNamesItsInstallation) {
  // The search also covers the rest of the machine's PATH, so an installed az would be run and the
  // "not found" error could not appear.
  if (cli::find_cli_program("az")) GTEST_SKIP() << "an az program is installed on this machine";
  EXPECT_EQ(fetch_cloud_token(std::nullopt, config_for(EngineKind::postgres, AzureAdAuth{})),
            std::unexpected(AppError::auth("The `az` command was not found.")
                                .with_action("Install the Azure CLI and run `az login`.")));
}

TEST_F(FetchCloudToken, ARefusedValueRunsNoProgram) {
  stand_in("aws");
  ConnConfig config = config_for(EngineKind::postgres, AwsIamAuth{"us-east-1", std::nullopt});
  // Begins with "-", so building the command fails and fetch_cloud_token returns before it starts
  // a program.
  config.username = "--output=json";
  EXPECT_FALSE(fetch_cloud_token(std::nullopt, config).has_value());
  EXPECT_EQ(ran_lines(), "");
}

}  // namespace
}  // namespace cv::app
