// Connect against the real clickhouse-server of the test services. Debian's
// 18.16 predates the result format and settings the engine sends, so only
// the steps before them are checked here: the user is refused before the
// statement is read, and a server that refuses a setting names it.
#include <gtest/gtest.h>

#include <cstdlib>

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

TEST_F(ClickHouseRealServer, ASettingTheServerDoesNotKnowFailsTheConnectByName) {
  Result<std::shared_ptr<EngineSession>> session =
      factory_.connect(real_request(std::string(std::getenv("CV_CLICKHOUSE_PASSWORD"))));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::server) << session.error().message;
  EXPECT_NE(session.error().message.find("output_format_json_quote_decimals"), std::string::npos)
      << session.error().message;
  EXPECT_FALSE(session.error().action);
}

}  // namespace
}  // namespace cv::clickhouse
