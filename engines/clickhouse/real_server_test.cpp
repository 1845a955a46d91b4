// Connect against the real clickhouse-server of the test services. Debian's
// 18.16 predates the result format and settings the engine sends, so only
// the steps before them are checked here: the user is refused before the
// statement is read, and a server too old for what every request carries
// is named with its version and what it lacks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engines/clickhouse/client.hpp"
#include "engines/clickhouse/factory.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::clickhouse {
namespace {

ConnectRequest real_request(std::optional<std::string> password) {
  ConnectRequest request;
  request.config.engine = EngineKind::clickhouse;
  request.config.host = std::getenv("CV_CLICKHOUSE_HOST");
  request.config.port = static_cast<std::uint16_t>(std::atoi(std::getenv("CV_CLICKHOUSE_PORT")));
  request.config.username = std::getenv("CV_CLICKHOUSE_USER");
  request.config.ssl_mode = SslMode::disable;
  request.config.connect_timeout_secs = 5;
  request.password = std::move(password);
  return request;
}

class ClickHouseRealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("CV_CLICKHOUSE_PORT")) {
      CV_SKIP_OR_FAIL("no ClickHouse test server (run through scripts/services.sh)");
    }
  }
  ClickHouseFactory factory_;
};

TEST_F(ClickHouseRealServer, AWrongPasswordIsAnAuthenticationFailure) {
  Result<ServerInfo> info = factory_.test_connection(real_request(std::string("not-the-password")));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::auth) << info.error().message;
  EXPECT_EQ(info.error().action, "Check the username and password. The saved password was not changed.");
  EXPECT_EQ(info.error().message.find("not-the-password"), std::string::npos);
}

// The server's own answer to a bare version(), in its default format.
std::string version_of(const ConnectRequest& request) {
  Result<ClickHouseClient> client = ClickHouseClient::create(request);
  if (!client) return {};
  RequestOptions bare;
  bare.bare = true;
  Result<std::unique_ptr<http::Stream>> answer = client->send("SELECT version()", bare);
  if (!answer) return {};
  std::string body;
  for (auto chunk = (*answer)->read(); chunk && *chunk; chunk = (*answer)->read()) body += **chunk;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

TEST_F(ClickHouseRealServer, AServerTooOldForTheSettingsSaysItsVersionAndWhatItLacks) {
  const ConnectRequest request = real_request(std::string(std::getenv("CV_CLICKHOUSE_PASSWORD")));
  const std::string version = version_of(request);
  ASSERT_TRUE(version.starts_with("18.")) << "this test needs a server before 19.x, not " << version;
  Result<ServerInfo> tested = factory_.test_connection(request);
  Result<std::shared_ptr<EngineSession>> connected = factory_.connect(request);
  ASSERT_FALSE(tested);
  ASSERT_FALSE(connected);
  for (const AppError* error : {&tested.error(), &connected.error()}) {
    EXPECT_EQ(error->kind, ErrorKind::unsupported) << error->message;
    EXPECT_EQ(error->message, "ClickHouse " + version +
                                  " is too old for Corvalith: it does not know the setting "
                                  "output_format_json_quote_decimals.");
    EXPECT_EQ(error->code, "115");
    EXPECT_EQ(error->action, "Connect to a newer ClickHouse server.");
  }
}

}  // namespace
}  // namespace cv::clickhouse
