// The grid's page and the explorer's reads of the HTTP engines against a
// server that has stopped answering (every connection to it stalled, new
// ones too): each ends within the user's statement time-out and a few
// seconds, in the program's words, as a statement does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "core/json/writer.hpp"
#include "core/records/settings.hpp"
#include "core/testing/latency_proxy.hpp"
#include "tests/fakes/bigquery_fake.hpp"
#include "tests/fakes/clickhouse_fake.hpp"
#include "tests/fakes/neo4j_fake.hpp"
#include "tests/fakes/snowflake_fake.hpp"
#include "tests/fakes/sqlite_http_fake.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SqliteCommands;

constexpr std::uint32_t kStatementTimeout = 2;
// Past the time-out: the engine's grace and a loaded machine's seconds,
// short of the bounds the engines keep on their own.
constexpr auto kGrace = 5s;

// One engine's fake, and the connection to it through `port` (the proxy).
struct Served {
  std::function<ConnectionDraft(std::uint16_t port)> draft;
  std::optional<std::string> password;
  int fake_port = 0;
  // Whether the grid pages its tables (Neo4j's labels are read as
  // documents).
  bool pages = true;
  // Whether the tree shows a table to page and describe (the DynamoDB
  // stand-in starts with none).
  bool has_tables = true;
};

// A draft of `config` named `name`, reached at `port`.
ConnectionDraft through(const char* name, ConnConfig config, std::uint16_t port) {
  ConnectionDraft draft;
  draft.name = name;
  draft.config = std::move(config);
  draft.config.port = port;
  return draft;
}

class HttpEngineWaits : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.commands.fixture.state->store()->update_settings(
        [](Settings& s) { s.timeout_secs = kStatementTimeout; }));
  }

  // Starts the fake of `engine` with a table in it.
  Served start(const std::string& engine) {
    if (engine == "neo4j") {
      neo4j_ = std::make_unique<cv::testing::Neo4jFake>();
      return {[this](std::uint16_t port) { return through("Neo4j", neo4j_->config(), port); },
              std::string("secret-pw"), neo4j_->port(), false};
    }
    if (engine == "snowflake") {
      snowflake_ = std::make_unique<cv::testing::SnowflakeFake>();
      return {[this](std::uint16_t port) { return through("Snowflake", snowflake_->connect_request().config, port); },
              std::string("s3cret-pw"), snowflake_->port()};
    }
    if (engine == "bigquery") {
      bigquery_ = std::make_unique<cv::testing::BigQueryFake>();
      return {[this](std::uint16_t port) {
                ConnectionDraft d;
                d.name = "BigQuery";
                d.config = bigquery_->config();
                d.config.properties["endpoint"] = "http://127.0.0.1:" + std::to_string(port);
                return d;
              },
              std::nullopt, bigquery_->port()};
    }
    if (engine == "dynamodb") {
      dynamo_ = std::make_unique<cv::testing::FakeProcess>("dynamo_front.mjs", std::vector<std::string>{"--watch-stdin"});
      return {[](std::uint16_t port) {
                ConnectionDraft d;
                d.name = "DynamoDB";
                d.config.engine = EngineKind::dynamodb;
                d.config.host = "127.0.0.1";
                d.config.port = port;
                d.config.ssl_mode = SslMode::disable;
                d.config.connect_timeout_secs = 5;
                d.config.username = "AKIDCVTEST";
                d.config.properties["region"] = std::string("eu-west-1");
                return d;
              },
              std::string("cv-test-secret-key"), dynamo_->port(), false, false};
    }
    if (engine == "clickhouse") {
      clickhouse_ = std::make_unique<cv::testing::ClickHouseFake>();
      return {[this](std::uint16_t port) { return through("ClickHouse", clickhouse_->config(), port); },
              std::nullopt, clickhouse_->port()};
    }
    const bool d1 = engine == "d1";
    const std::string file = (db_.commands.fixture.folder.path() / "served.db").string();
    EXPECT_EQ(std::system(fmt::format("sqlite3 '{}' 'CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER); "
                                      "INSERT INTO t VALUES (1, 2)'",
                                      file)
                              .c_str()),
              0);
    std::vector<std::string> args = {"--service", d1 ? "d1" : "libsql", "--db", file};
    const std::string database = "00000000-0000-4000-8000-000000000001";
    if (d1) {
      for (const char* a : {"--token", "cf-token", "--database"}) args.emplace_back(a);
      args.push_back("main=" + database);
    }
    lite_ = std::make_unique<cv::testing::SqliteHttpFake>(args);
    return {[d1, database](std::uint16_t port) {
              ConnectionDraft d;
              d.name = d1 ? "D1" : "libSQL";
              d.config.engine = d1 ? EngineKind::d1 : EngineKind::libsql;
              d.config.host = "127.0.0.1";
              d.config.port = port;
              d.config.ssl_mode = SslMode::disable;
              if (d1) {
                d.config.properties["account_id"] = std::string("0123456789abcdef0123456789abcdef");
                d.config.database = database;
              }
              return d;
            },
            d1 ? std::optional<std::string>("cf-token") : std::nullopt, lite_->port()};
  }

  // The object reference of a node of the tree.
  static std::string ref_of(const json::Value& node) {
    json::Value object = json::Value::object();
    for (const char* key : {"kind", "name", "schema", "database", "parent"}) {
      if (const json::Value* v = node.find(key)) object.add(key, *v);
    }
    return json::to_json(object);
  }

  // The first table the tree shows, looked for a few levels down; its
  // parent's reference (none: the tree's top) in `parent`.
  std::optional<std::string> find_table(const std::string& session, std::string& parent) {
    std::vector<std::string> level{"null"};
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
      std::vector<std::string> next;
      for (const std::string& ref : level) {
        const json::Value nodes = db_.ok("list_children", fmt::format(R"({{"sessionId":"{}","parent":{}}})", session, ref));
        for (const json::Value& node : nodes.as_array()) {
          const std::string text = ref_of(node);
          const std::string kind = node.find("kind") ? node.find("kind")->as_string() : "";
          if (kind == "table" || kind == "label") {
            parent = ref;
            return text;
          }
          if (node.find("expandable") && node.find("expandable")->as_bool()) next.push_back(text);
        }
      }
      level = std::move(next);
    }
    return std::nullopt;
  }

  // Runs `command`; how it ended and how long it took. A call still
  // waiting past any bound is ended by taking the proxy away.
  std::pair<CommandOutcome, Clock::duration> timed(std::string_view command, const std::string& args) {
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async, [&] { return db_.commands.call(command, args); });
    if (call.wait_for(std::chrono::seconds(kStatementTimeout) + kGrace + 20s) != std::future_status::ready) {
      ADD_FAILURE() << command << " still waited";
      proxy_.reset();
    }
    CommandOutcome outcome = call.get();
    return {std::move(outcome), Clock::now() - start};
  }

  SqliteCommands db_;
  std::unique_ptr<cv::testing::Neo4jFake> neo4j_;
  std::unique_ptr<cv::testing::SnowflakeFake> snowflake_;
  std::unique_ptr<cv::testing::BigQueryFake> bigquery_;
  std::unique_ptr<cv::testing::ClickHouseFake> clickhouse_;
  std::unique_ptr<cv::testing::SqliteHttpFake> lite_;
  std::unique_ptr<cv::testing::FakeProcess> dynamo_;
  std::unique_ptr<cv::testing::LatencyProxy> proxy_;
};

TEST_P(HttpEngineWaits, ThePageAndTheTreeOfAStoppedServerEndAtTheStatementTimeOut) {
  const Served served = start(GetParam());
  proxy_ = std::make_unique<cv::testing::LatencyProxy>("127.0.0.1", static_cast<std::uint16_t>(served.fake_port), 0ms);
  const std::string connection = db_.save_connection(served.draft(proxy_->port()), served.password);
  const std::string session = db_.open(connection);
  ASSERT_FALSE(session.empty());
  // No statement has run on the session: the tree's time-out is the
  // app's, not one the session kept from a statement.
  std::string parent = "null";
  std::optional<std::string> table;
  if (served.has_tables) {
    table = find_table(session, parent);
    ASSERT_TRUE(table) << "the tree shows no table";
  } else {
    // The tree's top is the connection's own (DynamoDB's region), read
    // from nothing on the server: its children are.
    const json::Value top = db_.ok("list_children", fmt::format(R"({{"sessionId":"{}","parent":null}})", session));
    ASSERT_FALSE(top.as_array().empty());
    parent = ref_of(top.as_array().front());
  }
  const std::string rows = R"("filter":null,"matches":[],"searches":[],"conditions":[],"match_any":false)";
  const std::string page = fmt::format(
      R"({{"sessionId":"{}","request":{{"object":{},"sort":null,"offset":0,"limit":10,{}}}}})", session,
      table.value_or("null"), rows);
  // The first page reads the table's structure, kept for the next.
  if (served.pages && table) {
    CommandOutcome first = db_.commands.call("table_page", page);
    if (!first.ok && clickhouse_) {
      // The fake answers a statement it was given: the page's, as sent.
      const json::Value log = clickhouse_->requests();
      for (auto it = log.as_array().rbegin(); it != log.as_array().rend(); ++it) {
        const std::string& body = it->find("body")->as_string();
        if (!body.starts_with("SELECT") || body.find("events") == std::string::npos) continue;
        clickhouse_->script("{" + SqliteCommands::quoted(body) +
                            R"(: {"names": ["c"], "types": ["UInt32"], "rows": [[1]]}})");
        break;
      }
      first = db_.commands.call("table_page", page);
    }
    ASSERT_TRUE(first.ok) << *table << ": " << first.json;
  }

  proxy_->stall();
  std::vector<std::pair<const char*, std::string>> calls = {
      {"list_children", fmt::format(R"({{"sessionId":"{}","parent":{}}})", session, parent)},
  };
  if (table) calls.emplace_back("table_structure", fmt::format(R"({{"sessionId":"{}","object":{}}})", session, *table));
  if (served.pages && table) calls.insert(calls.begin(), {"table_page", page});
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    const auto [outcome, took] = timed(command, args);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("\"kind\":\"timeout\""), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find(fmt::format("within the statement timeout of {} s", kStatementTimeout)),
              std::string::npos)
        << outcome.json;
    EXPECT_LT(took, std::chrono::seconds(kStatementTimeout) + kGrace) << outcome.json;
    if (!proxy_) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Fakes, HttpEngineWaits,
                         ::testing::Values("neo4j", "snowflake", "bigquery", "clickhouse", "libsql", "d1", "dynamodb"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace cv::app
