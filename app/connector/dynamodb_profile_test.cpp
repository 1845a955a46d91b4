// The AWS CLI profile sign-in of DynamoDB connections, end to end against
// the DynamoDB stand-in: the real `aws` (Debian's awscli, version 2, put
// first on PATH ahead of any other) reading profiles from a temporary config
// and credentials file, its export handed to the engine as the secret; and
// stand-ins for the answers the real tool never gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/connector/cloud_token.hpp"
#include "core/cli/cli_test_util.hpp"
#include "core/conn_config.hpp"
#include "engines/dynamodb/factory.hpp"
#include "engines/dynamodb/front_env.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using cli::testing::ScopedEnv;

constexpr const char* kDebianAws = "/usr/bin/aws";

// Every tool run sees only the temporary folder: its HOME, its two AWS
// files, no instance metadata and none of the caller's AWS variables, so
// nothing leaves loopback and no profile of the machine is read. The engine
// itself reads none of these.
class DynamoProfileSignIn : public dynamodb::DynamoFront {
 protected:
  void SetUp() override {
    DynamoFront::SetUp();
    write("config",
          "[default]\nregion = eu-west-1\n[profile cvtest]\nregion = eu-west-1\n"
          "[profile static]\n[profile expired]\n[profile wrong]\n");
    write("credentials",
          "[default]\naws_access_key_id = AKIDCVTEST\naws_secret_access_key = cv-test-secret-key\n"
          "[cvtest]\naws_access_key_id = AKIDCVSESSION\naws_secret_access_key = cv-session-secret-key\n"
          "aws_session_token = cv-session-token\n"
          "[static]\naws_access_key_id = AKIDCVTEST\naws_secret_access_key = cv-test-secret-key\n"
          "[expired]\naws_access_key_id = AKIDCVEXPIRED\naws_secret_access_key = cv-expired-secret-key\n"
          "aws_session_token = cv-expired-token\n"
          "[wrong]\naws_access_key_id = AKIDCVTEST\naws_secret_access_key = not-the-secret\n");
    fs::create_directories(bin_);
  }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(tmp_.path() / name) << text;
  }
  void use_debian_aws() const {
    ASSERT_TRUE(fs::exists(kDebianAws)) << "Debian's awscli is missing: install the packages of scripts/packages.txt";
    fs::create_symlink(kDebianAws, bin_ / "aws");
  }

  ConnectRequest profile_request(std::optional<std::string> profile) const {
    ConnectRequest r = request("", "");
    r.config.auth = AwsIamAuth{"eu-west-1", std::move(profile)};
    r.password.reset();
    return r;
  }

  // What the connector does for one attempt: the token of the tool, then
  // the engine's connection test with it.
  Result<ServerInfo> sign_in(std::optional<std::string> profile) const {
    ConnectRequest r = profile_request(std::move(profile));
    auto token = fetch_cloud_token(std::nullopt, r.config);
    if (!token) return std::unexpected(std::move(token.error()));
    r.password = std::move(*token);
    return dynamodb::DynamoFactory().test_connection(r);
  }

  std::vector<std::string> signing_keys() const {
    std::vector<std::string> keys;
    const json::Value log = control("/__front/log");
    for (const json::Value& entry : log.as_array()) {
      const json::Value* key = entry.find("key");
      keys.push_back(key && key->is_string() ? key->as_string() : "<none>");
    }
    return keys;
  }

  cli::testing::TempFolder tmp_;
  fs::path bin_ = tmp_.path() / "bin";
  ScopedEnv path_{"PATH", cli::testing::path_with(bin_)};
  ScopedEnv home_{"HOME", tmp_.path().string()};
  ScopedEnv config_{"AWS_CONFIG_FILE", (tmp_.path() / "config").string()};
  ScopedEnv credentials_{"AWS_SHARED_CREDENTIALS_FILE", (tmp_.path() / "credentials").string()};
  ScopedEnv metadata_{"AWS_EC2_METADATA_DISABLED", "true"};
  ScopedEnv profile_{"AWS_PROFILE", std::nullopt};
  ScopedEnv default_profile_{"AWS_DEFAULT_PROFILE", std::nullopt};
  ScopedEnv key_id_{"AWS_ACCESS_KEY_ID", std::nullopt};
  ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", std::nullopt};
  ScopedEnv token_{"AWS_SESSION_TOKEN", std::nullopt};
};

TEST_F(DynamoProfileSignIn, TheRealCliExportsTheProfilesKeysAndTheEngineSignsWithThem) {
  use_debian_aws();
  struct Case {
    std::optional<std::string> profile;
    std::string key_id;
  };
  const Case cases[] = {
      {"cvtest", "AKIDCVSESSION"},  // with a session token
      {"static", "AKIDCVTEST"},     // keys only
      {std::nullopt, "AKIDCVTEST"},  // the default profile
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.value_or("<default>"));
    const std::size_t before = signing_keys().size();
    Result<ServerInfo> info = sign_in(c.profile);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->user, c.key_id);
    const std::vector<std::string> keys = signing_keys();
    ASSERT_GT(keys.size(), before);
    for (std::size_t i = before; i < keys.size(); ++i) EXPECT_EQ(keys[i], c.key_id);
  }
}

TEST_F(DynamoProfileSignIn, TheRealCliAndTheServiceRefuseInTheirOwnWords) {
  use_debian_aws();
  struct Case {
    std::optional<std::string> profile;
    ErrorKind kind;
    std::string message_start;
    std::string action_start;
    bool reaches_server;
  };
  const Case cases[] = {
      {"nobody", ErrorKind::auth,
       "`aws` failed: Unable to retrieve credentials: The config profile (nobody) could not be found",
       "Sign in with the aws CLI, then connect again.", false},
      {"expired", ErrorKind::auth, "The security token included in the request is expired",
       "The temporary credentials expired.", true},
      {"wrong", ErrorKind::auth, "The request signature we calculated does not match",
       "Check the access key ID", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.profile);
    const std::size_t before = signing_keys().size();
    Result<ServerInfo> info = sign_in(c.profile);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, c.kind);
    EXPECT_TRUE(info.error().message.starts_with(c.message_start)) << info.error().message;
    EXPECT_TRUE(info.error().action && info.error().action->starts_with(c.action_start))
        << info.error().action.value_or("<none>");
    EXPECT_EQ(info.error().message.find("not-the-secret"), std::string::npos);
    EXPECT_EQ(signing_keys().size() > before, c.reaches_server);
  }
  // Without a profile or a default one there is nothing to export.
  write("credentials", "");
  Result<ServerInfo> none = sign_in(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "`aws` failed: Unable to retrieve credentials: no credentials found");
}

// An answer the real tool does not give: output that is not the credential
// export reads as a secret without a key ID, and nothing is sent. (A tool
// that is missing or hangs is the token runner's, tested with it: the
// search always looks in /usr/bin, where the real one now is.)
TEST_F(DynamoProfileSignIn, OutputThatIsNotTheExportSendsNothing) {
  cli::testing::write_script(bin_, "aws", "echo 'aws: [WARNING] garbage instead of JSON'");
  Result<ServerInfo> garbage = sign_in("cvtest");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, ErrorKind::auth);
  EXPECT_EQ(garbage.error().message, "Enter an access key ID and its secret access key.");
  EXPECT_TRUE(signing_keys().empty());
}

}  // namespace
}  // namespace cv::app
