#include "core/records/session_info.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

SavedConnection saved(EngineKind engine) {
  SavedConnection c;
  c.id = "c1";
  c.name = "Local";
  c.config.engine = engine;
  c.config.host = "";
  c.config.port = 0;
  c.config.database = ":memory:";
  c.created_at = 5;
  return c;
}

SessionInfo sqlite_session() {
  SessionInfo info;
  info.session_id = "7b0c5c3e-0b1e-4a53-9d55-4e7f3c2a1b00";
  info.connection = saved(EngineKind::sqlite);
  info.server = ServerInfo{EngineKind::sqlite, "3.40.1", 0, std::nullopt, "", "main", false};
  info.capabilities = capabilities_for(EngineKind::sqlite);
  info.flavor = Flavor::sqlite;
  info.table_actions = TableActions{{false, "SQLite has no TRUNCATE."},
                                    false,
                                    false,
                                    false,
                                    {true, std::nullopt},
                                    {true, std::nullopt}};
  return info;
}

json::Value parsed(const SessionInfo& info) {
  auto v = json::parse(write_session_info_json(info));
  EXPECT_TRUE(v);
  return v ? *v : json::Value{};
}

TEST(SessionInfoJson, SqliteSessionAsWritten) {
  const SessionInfo info = sqlite_session();
  std::string expected = R"({"session_id":"7b0c5c3e-0b1e-4a53-9d55-4e7f3c2a1b00","connection":)";
  expected += json::to_json(info.connection);
  expected += R"(,"server":{"engine":"sqlite","version":"3.40.1","latency_ms":0,"tls":null,)"
              R"("user":"","database":"main","read_only":false},"capabilities":)";
  expected += json::to_json(info.capabilities);
  expected += R"(,"flavor":"sqlite","documents":null,"keys":null,"users":null,"tunneled":false,)"
              R"("insecure":null,"table_actions":{"truncate":{"available":false,)"
              R"("note":"SQLite has no TRUNCATE."},"truncate_restart_identity":false,)"
              R"("truncate_cascade":false,"truncate_disable_foreign_keys":false,)"
              R"("empty":{"available":true,"note":null},"duplicate":{"available":true,)"
              R"("note":null}}})";
  EXPECT_EQ(write_session_info_json(info), expected);
}

TEST(SessionInfoJson, ElevenKeysWhateverTheEngine) {
  SessionInfo redis = sqlite_session();
  redis.flavor = Flavor::redis;
  redis.keys = KeyBrowserProfile{16, true};
  redis.tunneled = true;

  SessionInfo mongo = sqlite_session();
  mongo.flavor = Flavor::mongodb;
  mongo.documents = DocumentProfile{
      "MQL", "{ status: \"A\" }", "{ name: 1 }", true, true, true, "shell", "{\n}", true, std::nullopt};
  mongo.insecure = "TLS is off: passwords and data cross the network unencrypted.";

  SessionInfo postgres = sqlite_session();
  postgres.users = postgres_account_model();

  const char* keys[] = {"session_id", "connection", "server",       "capabilities",
                        "flavor",     "documents",  "keys",         "users",
                        "tunneled",   "insecure",   "table_actions"};
  for (const auto* info : {&redis, &mongo, &postgres}) {
    json::Value v = parsed(*info);
    ASSERT_EQ(v.as_object().size(), 11u);
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(v.as_object()[i].key, keys[i]);
  }

  json::Value r = parsed(redis);
  EXPECT_EQ(json::to_json(*r.find("keys")), R"({"databases":16,"memory_usage":true})");
  EXPECT_TRUE(r.find("documents")->is_null() && r.find("users")->is_null());
  EXPECT_EQ(r.find("flavor")->as_string(), "redis");
  EXPECT_TRUE(r.find("tunneled")->as_bool());

  json::Value m = parsed(mongo);
  EXPECT_EQ(json::to_json(*m.find("documents")),
            R"({"language":"MQL","filter_example":"{ status: \"A\" }",)"
            R"("projection_example":"{ name: 1 }","sort":true,"aggregation":true,)"
            R"("validation":true,"text_format":"shell","new_document":"{\n}",)"
            R"("filtered_count":true,"read_only":null})");
  EXPECT_EQ(m.find("insecure")->as_string(),
            "TLS is off: passwords and data cross the network unencrypted.");

  json::Value p = parsed(postgres);
  EXPECT_EQ(json::to_json(*p.find("users")), json::to_json(postgres_account_model()));
}

}  // namespace
}  // namespace cv
