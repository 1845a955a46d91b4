// The Vertica factory and the session through the application's interfaces.
#include "engines/vertica/factory.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/activity_monitor.hpp"
#include "engines/vertica/test_util.hpp"

namespace cv::vertica {
namespace {

// Uses one fake server for the connection test and the lasting session, then calls the session
// only through EngineSession, so the adapter's forwarding is exercised too.
TEST(VerticaFactory, TestsOpensAndAnswersThroughTheEngineInterfaces) {
  testing::FakeServer fake;
  VerticaFactory factory;
  EXPECT_EQ(factory.kind(), EngineKind::vertica);
  EXPECT_TRUE(factory.capabilities().transactions);
  EXPECT_FALSE(factory.capabilities().materialized_views);
  Result<ServerInfo> info = factory.test_connection(fake.request());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "Vertica 24.1.0-0");

  Result<std::shared_ptr<EngineSession>> session = factory.connect(fake.request());
  ASSERT_TRUE(session) << session.error().message;
  EngineSession& engine = **session;
  EXPECT_EQ(engine.dialect().flavor(), Flavor::vertica);
  EXPECT_NE(engine.monitor(), nullptr);
  // The Vertica adapter does not override key_browser, so this null is the base interface's
  // answer.
  EXPECT_EQ(engine.key_browser(), nullptr);
  // The JSON number becomes text on its way to the session, where it fills the single placeholder.
  const std::vector<ParamValue> params = {json::Value(3)};
  Result<StatementResult> result = engine.execute("SELECT n FROM numbers(?)", params, 10, 0);
  ASSERT_TRUE(result) << result.error().message;
  auto root = engine.list_children(std::nullopt);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->front().ref.name, "VMart");
  // Not overridden by the adapter either: the refusal, naming the option, comes from the base
  // interface.
  Result<std::vector<SessionOption>> option = engine.set_session_option("x", json::Value(1));
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message, "This connection has no setting `x`.");
  EXPECT_TRUE(engine.close());

  // A copy of the working request with only the host changed, so the failure can be put down to
  // the host.
  ConnectRequest invalid = fake.request();
  invalid.config.host = "";
  EXPECT_FALSE(factory.test_connection(invalid));
}

}  // namespace
}  // namespace cv::vertica
