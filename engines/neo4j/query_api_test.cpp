// Query API requests built and replies read.
#include "engines/neo4j/query_api.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv::neo4j {
namespace {

TEST(Neo4jQueryApi, BaseUrlsAndPathSegments) {
  EXPECT_EQ(query_api_base_url(false, "::1", 7474), "http://[::1]:7474");
  EXPECT_EQ(query_api_base_url(true, "db.example", 7474, 50001), "https://db.example:50001");
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"my db/x", "my%20db%2Fx"}, {"a/b", "a%2Fb"}, {"", ""}, {"A-z.0_9", "A-z.0_9"}, {"~", "%7E"}, {"é", "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_path_segment(c.text), c.encoded) << c.text;
}

TEST(Neo4jQueryApi, RequestsOfEachStep) {
  const QueryApiClient client{"http://h:7474", "neo4j", "secret"};
  struct Case {
    QueryStep step;
    std::string method;
    std::string url;
  };
  const Case cases[] = {
      {QueryStep::autocommit, "POST", "http://h:7474/db/my%20db/query/v2"},
      {QueryStep::open_transaction, "POST", "http://h:7474/db/my%20db/query/v2/tx"},
      {QueryStep::in_transaction, "POST", "http://h:7474/db/my%20db/query/v2/tx/a%2Fb"},
      {QueryStep::commit, "POST", "http://h:7474/db/my%20db/query/v2/tx/a%2Fb/commit"},
      {QueryStep::rollback, "DELETE", "http://h:7474/db/my%20db/query/v2/tx/a%2Fb"},
  };
  for (const Case& c : cases) {
    const QueryApiRequest r = build_query_api_request(client, c.step, "my db", "a/b", std::nullopt);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.url, c.url);
  }
  const QueryApiRequest r = build_query_api_request(client, QueryStep::autocommit, "neo4j", "", "aff");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "application/vnd.neo4j.query"},
      {"Content-Type", "application/vnd.neo4j.query"},
      {"Authorization", "Basic bmVvNGo6c2VjcmV0"},
      {"neo4j-cluster-affinity", "aff"},
  };
  EXPECT_EQ(r.headers, headers);
}

TEST(Neo4jQueryApi, AuthorizationOnlyWithCredentials) {
  EXPECT_EQ(basic_authorization({"u", "", std::nullopt}), std::nullopt);
  EXPECT_EQ(basic_authorization({"u", "", "pw"}), "Basic OnB3");
  EXPECT_EQ(basic_authorization({"u", "ab", std::nullopt}), "Basic YWI6");
}

TEST(Neo4jQueryApi, StatementBodiesAndAffinity) {
  EXPECT_EQ(statement_body("MATCH (n) RETURN n", json::Value::object(), false),
            R"j({"statement":"MATCH (n) RETURN n","includeCounters":true,"accessMode":"READ"})j");
  json::Value params = json::Value::object();
  params.add("a", json::Value(1));
  EXPECT_EQ(statement_body("CREATE ()", params, true),
            R"j({"statement":"CREATE ()","includeCounters":true,"parameters":{"a":1}})j");
  EXPECT_EQ(reply_affinity("node 2\t", "old"), "node 2\t");
  EXPECT_EQ(reply_affinity(std::string("bad\n"), "old"), "old");
  EXPECT_EQ(reply_affinity(std::nullopt, std::nullopt), std::nullopt);
}

TEST(Neo4jQueryApi, RowsPastTheCapAreDropped) {
  const std::string body =
      R"( {"data":{"fields":["a",1,"b"],"values":[[{"$type":"Integer","_value":"1"}],[],5,[[[]]]]},"bookmarks":[]} )";
  struct Case {
    std::size_t cap;
    std::size_t rows;
    bool truncated;
  };
  for (const Case& c : {Case{2, 2, true}, Case{4, 4, false}, Case{0, 0, true}}) {
    auto parsed = parse_reply_body(body, c.cap);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->truncated, c.truncated) << c.cap;
    const QueryApiReply reply = reply_from_json(std::move(parsed->object));
    EXPECT_EQ(reply.fields, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(reply.rows.size(), c.rows) << c.cap;
    if (c.rows == 4) {
      EXPECT_EQ(json::to_json(reply.rows[2]), "[]");  // a number is an empty row
    }
  }
}

TEST(Neo4jQueryApi, BadBodiesFail) {
  std::string deep(129, '[');
  deep += std::string(129, ']');
  for (const std::string& body : {std::string("[]"), std::string("{\"a\":1} x"), std::string(""),
                                  std::string(R"({"data":{"values":3}})"), std::string("{\"a\":"),
                                  R"({"data":{"values":[)" + deep + "]}}"}) {
    EXPECT_FALSE(parse_reply_body(body, 10).has_value()) << body.substr(0, 40);
  }
  std::string ok_deep(126, '[');
  ok_deep += std::string(126, ']');
  EXPECT_TRUE(parse_reply_body(R"({"data":{"values":)" + ok_deep + "}}", 10).has_value());
}

TEST(Neo4jQueryApi, ReplyPartsAreRead) {
  const auto parsed = parse_reply_body(R"({
      "notifications":[{"severity":"WARNING","title":"Slow","description":""},
                       {"description":"desc"},{}],
      "queryPlan":{"operatorType":"Plain"},
      "profiledQueryPlan":{"operatorType":"Profiled"},
      "transaction":{"id":"tx1"},
      "counters":{"nodesCreated":1}})", 10);
  ASSERT_TRUE(parsed.has_value());
  const QueryApiReply reply = reply_from_json(parsed->object);
  EXPECT_EQ(reply.notices, (std::vector<std::string>{"WARNING: Slow", "INFORMATION:  desc", "INFORMATION:"}));
  ASSERT_TRUE(reply.plan.has_value());
  EXPECT_TRUE(reply.plan_profiled);
  EXPECT_EQ(json::to_json(*reply.plan), R"({"operatorType":"Profiled"})");
  EXPECT_EQ(reply.transaction_id, "tx1");
  EXPECT_TRUE(reply.counters.has_value());

  const QueryApiReply plain = reply_from_json(*json::parse(R"({"queryPlan":{},"counters":3,"transaction":{"id":2}})"));
  EXPECT_FALSE(plain.plan_profiled);
  EXPECT_TRUE(plain.plan.has_value());
  EXPECT_FALSE(plain.counters.has_value());
  EXPECT_FALSE(plain.transaction_id.has_value());
  EXPECT_TRUE(reply_from_json(json::Value(3)).rows.empty());
}

TEST(Neo4jQueryApi, ParametersPairedWithValues) {
  const auto bound = bind_cypher_parameters("MATCH (n) WHERE n.a = $a AND n.b = $b OR n.a = $a RETURN n", {"1", "x"});
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(json::to_json(*bound),
            R"({"a":{"$type":"Integer","_value":"1"},"b":{"$type":"String","_value":"x"}})");
  const auto short_of_one = bind_cypher_parameters("RETURN $a, $b, $a", {"1"});
  ASSERT_FALSE(short_of_one.has_value());
  EXPECT_EQ(short_of_one.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(short_of_one.error().message, "The statement has 2 parameter(s) but 1 value(s) were given.");
  const auto none = bind_cypher_parameters("RETURN $a, $b", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(statement_body("RETURN $a, $b", *none, false).find("parameters"), std::string::npos);
}

}  // namespace
}  // namespace cv::neo4j
