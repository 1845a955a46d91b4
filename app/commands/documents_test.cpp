// The document commands through the command table, against a MongoDB
// session on the fake server: pages, counts, the statement, and writes under
// the production guard.
#include "app/commands/documents.hpp"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.hpp"
#include "app/connector/connector_test_util.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "engines/mongodb/mongo_test_env.hpp"

namespace cv::app {
namespace {

using testing::ConnectorFixture;

struct MongoCommands : ::testing::Test {
  void SetUp() override {
    ConnectionDraft d;
    d.name = "Orders";
    d.environment = Environment::production;
    d.config.engine = EngineKind::mongodb;
    d.config.host = "127.0.0.1";
    d.config.port = fake.port();
    d.config.database = "shop";
    d.config.ssl_mode = SslMode::disable;
    json::Value saved = f.ok("save_connection", R"({"draft":)" + json::to_json(d) + "}");
    ASSERT_TRUE(saved.is_object());
    json::Value opened = f.ok("connect", R"({"connectionId":")" + saved.find("id")->as_string() + R"("})");
    ASSERT_TRUE(opened.is_object());
    session = opened.find("session_id")->as_string();
    ASSERT_TRUE(opened.find("documents")->is_object());
    EXPECT_EQ(opened.find("documents")->find("language")->as_string(), "MQL");
  }

  std::string args(std::string rest) { return R"({"sessionId":")" + session + R"(",)" + rest + "}"; }
  std::string write_args(std::string change, std::string confirmation = "null") {
    return args(std::string(R"("object":)") + kOrders + R"(,"change":)" + change + R"(,"confirmation":)" + confirmation);
  }

  static constexpr const char* kOrders =
      R"({"kind":"table","database":"shop","schema":null,"name":"orders"})";
  mongodb::testing::FakeMongo fake;
  ConnectorFixture f;
  std::string session;
};

TEST_F(MongoCommands, InsertFindCountAndStatement) {
  // An insert on production asks first, then writes.
  json::Value asked = f.ok("documents_write", write_args(R"({"op":"insert","text":"{ _id: 1, status: 'paid' }"})"));
  EXPECT_EQ(asked.find("status")->as_string(), "needs_confirmation");
  EXPECT_EQ(asked.find("request")->find("title")->as_string(), "Write to production?");
  json::Value done = f.ok("documents_write", write_args(R"({"op":"insert","text":"{ _id: 1, status: 'paid' }"})",
                                                       R"({"acknowledged":true})"));
  EXPECT_EQ(done.find("status")->as_string(), "done");
  EXPECT_EQ(done.find("value")->as_string(), "1");

  const std::string request = std::string(R"("request":{"object":)") + kOrders +
                              R"(,"filter":"{ status: 'paid' }","projection":"","sort":"","cursor":null,"limit":20})";
  json::Value page = f.ok("documents_find", args(request));
  ASSERT_EQ(page.find("documents")->as_array().size(), 1u);
  EXPECT_EQ(page.find("documents")->as_array()[0].find("label")->as_string(), "_id: 1");
  EXPECT_TRUE(page.find("next")->is_null());
  json::Value count = f.ok("documents_count", args(std::string(R"("object":)") + kOrders + R"(,"filter":"")"));
  EXPECT_EQ(json::to_json(count), R"({"count":1,"exact":true})");
  json::Value statement = f.ok("documents_statement", args(request));
  EXPECT_EQ(statement.as_string(), "db.getCollection('orders').find({ status: 'paid' })");
  json::Value rules = f.ok("documents_validation", args(std::string(R"("object":)") + kOrders));
  EXPECT_TRUE(rules.is_null());
}

TEST_F(MongoCommands, DeleteOnProductionNeedsTheTypedName) {
  f.ok("documents_write", write_args(R"({"op":"insert","text":"{ _id: 7 }"})", R"({"acknowledged":true})"));
  const std::string del = R"({"op":"delete","key":"7","label":"_id: 7"})";
  json::Value asked = f.ok("documents_write", write_args(del));
  ASSERT_EQ(asked.find("status")->as_string(), "needs_confirmation");
  const json::Value& req = *asked.find("request");
  EXPECT_EQ(req.find("title")->as_string(), "Run a destructive statement?");
  EXPECT_EQ(req.find("reasons")->as_array()[0].as_string(), "Deletes the document _id: 7 from orders.");
  EXPECT_EQ(req.find("require_typed_name")->as_string(), "Orders");
  CommandOutcome wrong = f.call("documents_write", write_args(del, R"({"acknowledged":true,"typed_name":"orders"})"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.json.find("Type Orders exactly to confirm."), std::string::npos) << wrong.json;
  json::Value done = f.ok("documents_write", write_args(del, R"({"acknowledged":true,"typed_name":" Orders "})"));
  EXPECT_EQ(json::to_json(done), R"({"status":"done","value":""})");
  // Gone now: a second delete finds nothing.
  CommandOutcome again = f.call("documents_write", write_args(del, R"({"acknowledged":true,"typed_name":"Orders"})"));
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.json.find("The document changed or was deleted. Reload."), std::string::npos) << again.json;
}

TEST_F(MongoCommands, OversizedDocumentsAreRefusedBeforeTheSession) {
  const std::string big(16u * 1024u * 1024u + 1u, 'x');
  CommandOutcome refused = f.call(
      "documents_write",
      std::string(R"({"sessionId":"no-such-session","object":)") + kOrders +
          R"(,"change":{"op":"insert","text":")" + big + R"("},"confirmation":null})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Documents larger than 16 MB cannot be saved from the editor."), std::string::npos);
}

}  // namespace
}  // namespace cv::app
