// The DynamoDB stand-in of tests/fakes/dynamo_front.mjs, one per test,
// reached the way a user reaches DynamoDB Local: endpoint host and port on
// loopback with test keys. Switches and the request log go through its
// control path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/http/client.hpp"
#include "core/json/writer.hpp"
#include "engines/dynamodb/session.hpp"
#include "engines/dynamodb/test_util.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::dynamodb {

inline constexpr const char* kTestKeyId = "AKIDCVTEST";
inline constexpr const char* kTestSecret = "cv-test-secret-key";

class DynamoFront : public ::testing::Test {
 protected:
  void SetUp() override { start({"--watch-stdin"}); }

  // A second call replaces the server: the new FakeProcess is made first, then the old one is
  // destroyed. Take port() and build requests after the last start().
  void start(std::vector<std::string> args) {
    front_ = std::make_unique<cv::testing::FakeProcess>("dynamo_front.mjs", std::move(args));
  }

  int port() const { return front_->port(); }
  int tls_port() const { return front_->port("tls_port"); }

  ConnectRequest request(std::string key_id = kTestKeyId, std::string secret = kTestSecret) const {
    ConnectRequest r;
    r.config.engine = EngineKind::dynamodb;
    r.config.host = "127.0.0.1";
    r.config.port = static_cast<std::uint16_t>(port());
    // port() is the port control() reaches over plain http, so TLS is turned off to match it.
    r.config.ssl_mode = SslMode::disable;
    r.config.connect_timeout_secs = 5;
    r.config.username = std::move(key_id);
    r.config.properties["region"] = "eu-west-1";
    r.password = std::move(secret);
    return r;
  }

  // A failed open marks the test as failed but does not stop it. Null comes back, so a test
  // asserts on the session before using it.
  std::shared_ptr<DynamoSession> open_session(ConnectRequest r) {
    auto session = DynamoSession::open(r);
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    return session ? *session : nullptr;
  }
  std::shared_ptr<DynamoSession> open_session() { return open_session(request()); }

  json::Value control(std::string_view path, std::optional<std::string> body = std::nullopt) const {
    http::Request r;
    // Having a body decides the method: even an empty string is sent as a POST, and only nullopt
    // gives a GET.
    r.method = body ? "POST" : "GET";
    r.url = "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
    r.body = std::move(body);
    auto reply = http::perform(r);
    EXPECT_TRUE(reply);
    return reply ? parsed(reply->body) : json::Value();
  }
  void set_switches(std::string_view json) const { control("/__front/switch", std::string(json)); }
  // The operations received so far, in order.
  std::vector<std::string> operations() const {
    std::vector<std::string> ops;
    // Kept in a local so that the array the loop walks belongs to a value that lives as long as
    // the loop.
    const json::Value log = control("/__front/log");
    for (const json::Value& entry : log.as_array()) ops.push_back(entry.find("op")->as_string());
    return ops;
  }
  std::vector<json::Value> bodies(std::string_view op) const {
    std::vector<json::Value> out;
    const json::Value log = control("/__front/log");
    for (const json::Value& entry : log.as_array()) {
      // The log holds each request body as a string of JSON text, so it is parsed a second time
      // here.
      if (entry.find("op")->as_string() == op) out.push_back(parsed(entry.find("body")->as_string()));
    }
    return out;
  }

  // A table keyed by pk (S), optionally with sk (N).
  void create_table(DynamoSession& session, const std::string& name, bool range_key = false) const {
    // The name goes into the JSON unescaped, so it must hold no quotes or backslashes.
    std::string body = R"({"TableName":")" + name +
                       R"(","BillingMode":"PAY_PER_REQUEST","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"})";
    // Either branch closes the KeySchema array. The definitions below take the same branch on
    // range_key, so that each key attribute has its type declared.
    body += range_key ? R"(,{"AttributeName":"sk","KeyType":"RANGE"}],)" : "],";
    body += R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"})";
    body += range_key ? R"(,{"AttributeName":"sk","AttributeType":"N"}]})" : "]}";
    auto created = session.client().call("CreateTable", parsed(body));
    ASSERT_TRUE(created) << created.error().message;
  }

  StatementResult run(DynamoSession& session, std::string_view sql, std::uint32_t rows = 100,
                      std::vector<json::Value> params = {}) const {
    auto result = session.execute(sql, params, rows, 0);
    EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().message);
    // A failed statement is recorded as a test failure and answered with an empty result, so the
    // caller goes on.
    return result ? std::move(*result) : StatementResult{};
  }

  void fill(DynamoSession& session, const std::string& table, int count) const {
    for (int i = 0; i < count; ++i) {
      // Counting from 100 keeps the keys at one width for up to 900 items, k100 to k999, so their
      // text order is also the order of n.
      run(session, "INSERT INTO \"" + table + "\" VALUE {'pk': 'k" + std::to_string(100 + i) +
                       "', 'n': " + std::to_string(i) + "}");
    }
  }

  std::unique_ptr<cv::testing::FakeProcess> front_;
};

}  // namespace cv::dynamodb
