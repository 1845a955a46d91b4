// A schema diff between two keyspaces of the CQL fake, through the
// commands: the script it gives is run on the target statement by
// statement, and a second diff finds only what CQL cannot change.
#include <gtest/gtest.h>

#include "app/commands/command_test_util.hpp"
#include "app/connector/connector_test_util.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "engines/cassandra/test_util.hpp"

namespace cv::app {
namespace {

using testing::ConnectorFixture;

// live is the source; stage the target, with a column of another type, a
// static column missing, a changed and a stale view, a table to drop with
// its view, a type with a field fewer and one to drop.
constexpr std::string_view kModel = R"js({"keyspaces": {
  "live": {"tables": {
    "users": {"columns": [["id", "int"], ["email", "text"], ["tags", "set<text>"], ["m", "map<text, int>"]],
              "partition_key": ["id"],
              "indexes": {"users_email": "email", "users_m": "keys(m)",
                          "users_tags": {"target": "tags", "class_name": "StorageAttachedIndex"}}},
    "users_by_email": {"columns": [["email", "text"], ["id", "int"]], "partition_key": ["email"],
                       "clustering": [["id", "ASC"]], "view_of": "users",
                       "where_clause": "email IS NOT NULL AND id IS NOT NULL"},
    "events": {"columns": [["day", "date"], ["at", "timestamp"], ["kind", "text"], ["note", "text"], ["v", "int"]],
               "partition_key": ["day"], "clustering": [["at", "DESC"]], "static": ["note"]},
    "orders": {"columns": [["id", "int"], ["item", "text"]], "partition_key": ["id"]},
    "orders_by_item": {"columns": [["item", "text"], ["id", "int"]], "partition_key": ["item"],
                       "clustering": [["id", "ASC"]], "view_of": "orders", "include_all_columns": true,
                       "where_clause": "item IS NOT NULL AND id IS NOT NULL"},
    "contacts": {"columns": [["id", "int"], ["who", "frozen<phone>"], ["homes", "list<frozen<address>>"]],
                 "partition_key": ["id"]}},
   "types": {"address": [["street", "text"], ["city", "text"], ["zip", "int"]], "phone": [["number", "text"]]}},
  "stage": {"tables": {
    "users": {"columns": [["id", "int"], ["email", "text"], ["old", "text"]], "partition_key": ["id"],
              "indexes": {"users_old": "old"}},
    "users_by_email": {"columns": [["email", "text"], ["id", "int"]], "partition_key": ["email"],
                       "clustering": [["id", "ASC"]], "view_of": "users", "where_clause": "email IS NOT NULL"},
    "users_by_old": {"columns": [["old", "text"], ["id", "int"]], "partition_key": ["old"],
                     "clustering": [["id", "ASC"]], "view_of": "users"},
    "events": {"columns": [["day", "date"], ["at", "timestamp"], ["kind", "int"], ["v", "int"]],
               "partition_key": ["day"], "clustering": [["at", "DESC"]]},
    "legacy": {"columns": [["id", "int"], ["x", "text"]], "partition_key": ["id"]},
    "legacy_by_x": {"columns": [["x", "text"], ["id", "int"]], "partition_key": ["x"],
                    "clustering": [["id", "ASC"]], "view_of": "legacy"}},
   "types": {"address": [["street", "text"], ["city", "text"]], "legacy": [["x", "int"]]}}
}})js";

struct CqlSchemaDiff : ::testing::Test {
  std::string saved(const std::string& keyspace) {
    ConnectionDraft d;
    d.name = keyspace;
    d.config.engine = EngineKind::cassandra;
    d.config.host = "127.0.0.1";
    d.config.port = static_cast<std::uint16_t>(fake.port());
    d.config.database = keyspace;
    d.config.ssl_mode = SslMode::disable;
    json::Value out = f.ok("save_connection", R"({"draft":)" + json::to_json(d) + "}");
    return out.is_object() ? out.find("id")->as_string() : "";
  }
  json::Value diff() {
    const auto side = [](const std::string& id, const char* keyspace) {
      return R"({"connection_id":")" + id + R"(","database":")" + keyspace + R"(","schema":null})";
    };
    return f.ok("schema_diff", R"({"source":)" + side(live, "live") + R"(,"target":)" + side(stage, "stage") + "}");
  }
  static std::string items_text(const json::Value& reply) {
    std::string out;
    for (const json::Value& i : reply.find("items")->as_array()) {
      out += i.find("table")->as_string() + " " + i.find("kind")->as_string() + " " + i.find("name")->as_string() +
             " " + i.find("change")->as_string() + ": " + i.find("detail")->as_string() + "\n";
    }
    return out;
  }

  cassandra::testing::Fake fake{{}, std::string(kModel)};
  ConnectorFixture f;
  std::string live = saved("live");
  std::string stage = saved("stage");
};

TEST_F(CqlSchemaDiff, TheScriptRunsOnTheTargetAndLeavesOnlyWhatCqlCannotChange) {
  const json::Value first = diff();
  ASSERT_TRUE(first.is_object()) << json::to_json(first);
  EXPECT_EQ(items_text(first),
            "users column m added: map<text, int>\n"
            "users column tags added: set<text>\n"
            "users column old removed: text\n"
            "users index users_email added: (email)\n"
            "users index users_m added: (keys(m))\n"
            "users index users_tags added: (tags)\n"
            "users index users_old removed: (old)\n"
            "events column note added: text\n"
            "events column kind changed: type int → text\n"
            "orders table orders added: 2 columns\n"
            "contacts table contacts added: 3 columns\n"
            "legacy table legacy removed: \n"
            "address type address changed: 3 fields\n"
            "phone type phone added: 1 fields\n"
            "legacy type legacy removed: \n"
            "users materialized view users_by_email changed: 2 columns\n"
            "orders materialized view orders_by_item added: 2 columns\n"
            "users materialized view users_by_old removed: \n"
            "legacy materialized view legacy_by_x removed: \n");
  const std::string warning =
      "events: Cassandra cannot change a column's type, nullability or default Change it manually.";
  EXPECT_EQ(json::to_json(*first.find("warnings")), json::to_json(std::vector<std::string>{warning}));
  const std::string script = first.find("sql")->as_string();
  EXPECT_NE(script.find("ALTER TABLE \"stage\".\"events\" ADD \"note\" text STATIC;"), std::string::npos) << script;
  // A node refuses a type used unfrozen inside a collection: the types are
  // written as the source's catalog gives them.
  EXPECT_NE(script.find("\"homes\" list<frozen<address>>,\n  \"who\" frozen<phone>,"), std::string::npos) << script;

  json::Value opened = f.ok("connect", R"({"connectionId":")" + stage + R"("})");
  ASSERT_TRUE(opened.is_object()) << json::to_json(opened);
  const std::string session = opened.find("session_id")->as_string();
  std::size_t start = 0;
  int run = 0;
  while (start < script.size()) {
    std::size_t end = script.find(";\n", start);
    if (end == std::string::npos) end = script.size();
    const std::string statement = script.substr(start, end - start);
    start = script.find_first_not_of('\n', end + 1);
    if (start == std::string::npos) start = script.size();
    std::string args;
    json::Writer w(args);
    w.begin_object().field("sessionId", session).field("sql", statement).key("params").begin_array().end_array();
    w.key("confirmation").begin_object().field("acknowledged", true).key("typed_name").null().end_object();
    w.end_object();
    json::Value done = f.ok("run_sql", args);
    const std::string reply = json::to_json(done);
    ASSERT_NE(reply.find(R"("status":"done")"), std::string::npos) << statement << "\n" << reply;
    ASSERT_NE(reply.find(R"("error":null)"), std::string::npos) << statement << "\n" << reply;
    ++run;
  }
  EXPECT_EQ(run, 19) << script;

  const json::Value second = diff();
  ASSERT_TRUE(second.is_object()) << json::to_json(second);
  EXPECT_EQ(items_text(second), "events column kind changed: type int → text\n");
  EXPECT_EQ(json::to_json(*second.find("warnings")), json::to_json(std::vector<std::string>{warning}));
  EXPECT_EQ(second.find("sql")->as_string(), "");
}

}  // namespace
}  // namespace cv::app
