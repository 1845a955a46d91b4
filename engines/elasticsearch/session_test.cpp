// An Elasticsearch session against the REST fake: connecting and the probe,
// editor requests with paging, retries and broken replies, cancel through
// the task list, exports through a scroll, plans and the catalog.
#include "engines/elasticsearch/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench/bench_util.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/elasticsearch/factory.hpp"
#include "engines/elasticsearch/monitor.hpp"
#include "tests/fakes/ai_provider_fake.hpp"
#include "tests/fakes/es_fake.hpp"
#include "tests/fakes/sqlite_http_fake.hpp"

namespace cv::elasticsearch {
namespace {

using namespace std::chrono_literals;
using cv::testing::EsFake;

constexpr const char* kApiKey = "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";

std::shared_ptr<EsSession> open_session(const ConnConfig& config, std::optional<std::string> password) {
  Result<std::shared_ptr<EsSession>> session = EsSession::open({config, std::move(password), std::nullopt});
  if (!session) ADD_FAILURE() << session.error().message;
  return session ? *session : nullptr;
}

std::string header_of(const json::Value& request, const std::string& name) {
  const json::Value* value = request.find("headers")->find(name);
  return value != nullptr ? value->as_string() : "<none>";
}

const json::Value& last_request(const json::Value& log) { return log.as_array().back(); }

// A fake guarded by an API key, and a session of a user who saved it.
class EsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = open_session(fake_.config(), std::string(kApiKey));
    ASSERT_TRUE(session_);
    fake_.reset_log();
  }
  std::vector<std::string> held() {
    std::vector<std::string> ids;
    const json::Value state = fake_.state();
    for (const json::Value& id : state.find("held")->as_array()) ids.push_back(id.as_string());
    return ids;
  }
  // The task the cluster holds that was not among `before`, or "" after
  // 10 s. A count would not do: a request let go by the case before may
  // leave the held list while this one joins it.
  std::string new_held(const std::vector<std::string>& before) {
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      for (const std::string& id : held())
        if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    }
    return "";
  }
  EsFake fake_{{"--api-key", kApiKey}};
  std::shared_ptr<EsSession> session_;
};

// ---- connecting -------------------------------------------------------------

TEST(EsConnect, BasicAndApiKeyLoginsFillTheServerInfo) {
  EsFake fake({"--user", "elastic", "--password", "changeme", "--api-key", kApiKey});
  EsFactory factory;
  Result<ServerInfo> basic = factory.test_connection({fake.config("elastic"), std::string("changeme"), std::nullopt});
  ASSERT_TRUE(basic) << basic.error().message;
  EXPECT_EQ(basic->version, "Elasticsearch 8.13.2");
  EXPECT_EQ(basic->user, "elastic");
  EXPECT_EQ(basic->database, "test-cluster");
  EXPECT_FALSE(basic->tls);
  EXPECT_EQ(basic->engine, EngineKind::elasticsearch);
  const json::Value log = fake.requests();
  ASSERT_EQ(fake.lines(), (std::vector<std::string>{"GET /", "GET /_security/_authenticate"}));
  EXPECT_EQ(header_of(log.as_array()[0], "Authorization"), "Basic ZWxhc3RpYzpjaGFuZ2Vt" "ZQ==");
  EXPECT_EQ(header_of(log.as_array()[0], "User-Agent"), "Corvalith");
  EXPECT_EQ(header_of(log.as_array()[0], "X-Opaque-Id"), "<none>");

  ConnConfig key = fake.config("   ");
  Result<ServerInfo> api = factory.test_connection({key, std::string(kApiKey), std::nullopt});
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_EQ(header_of(last_request(fake.requests()), "Authorization"), std::string("ApiKey ") + kApiKey);
}

TEST(EsConnect, RefusedLoginsAreAuthErrorsWithoutTheSecret) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string user;
    std::string password;
    std::string message;
  };
  const Case cases[] = {
      {"wrong password", {"--user", "elastic", "--password", "changeme"}, "elastic", "wrong-pass",
       "unable to authenticate with provided credentials (user [elastic])"},
      {"refused key", {"--api-key", kApiKey}, "", "bad-key-123", "unable to authenticate with provided credentials (api key)"},
      {"security layer", {"--api-key", kApiKey, "--distribution", "opensearch"}, "", "bad-key-123", "Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EsFake fake(c.args);
    Result<std::shared_ptr<EsSession>> session = EsSession::open({fake.config(c.user), c.password, std::nullopt});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::auth);
    EXPECT_EQ(session.error().message, c.message);
    EXPECT_EQ(session.error().action, "Check the username and password or API key.");
  }
}

TEST(EsConnect, DistributionAndAUserTheClusterDoesNotName) {
  struct Case {
    std::vector<std::string> args;
    int authenticate;
    std::string user;
    std::string version;
    std::string shown_user;
  };
  const Case cases[] = {
      {{"--distribution", "opensearch", "--version", "2.11.1"}, 200, "", "OpenSearch 2.11.1", "api-key-user"},
      {{}, 404, "saved", "Elasticsearch 8.13.2", "saved"},
      {{}, 403, "", "Elasticsearch 8.13.2", "anonymous"},
  };
  for (const Case& c : cases) {
    EsFake fake(c.args);
    fake.set(fmt::format(R"({{"authenticate": {}}})", c.authenticate));
    std::shared_ptr<EsSession> session = open_session(fake.config(c.user), std::nullopt);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->server_info().version, c.version);
    EXPECT_EQ(session->server_info().user, c.shown_user);
  }
}

TEST(EsConnect, UnreachableAndTlsFailuresSayWhatFailed) {
  char scratch[] = "/tmp/cv-es-tls-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string dir = scratch;
  ASSERT_TRUE(cv::testing::write_test_certificates(dir));
  EsFake fake({"--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"});
  struct Case {
    SslMode mode;
    std::string host;
    bool with_ca;
    bool opens;
  };
  const Case cases[] = {
      {SslMode::require, "elsewhere.test", false, true},
      {SslMode::verify_ca, "127.0.0.1", false, false},
      {SslMode::verify_ca, "elsewhere.test", true, true},
      {SslMode::verify_full, "127.0.0.1", true, true},
      {SslMode::verify_full, "elsewhere.test", true, false},
  };
  for (const Case& c : cases) {
    ConnConfig config = fake.config();
    config.ssl_mode = c.mode;
    config.host = c.host;
    if (c.with_ca) config.tls_files.ca_file = dir + "/ca.pem";
    std::optional<SocketAddress> tunnel;
    if (c.host != "127.0.0.1") tunnel = SocketAddress::from_ip_text("127.0.0.1", config.port);
    Result<std::shared_ptr<EsSession>> session = EsSession::open({config, {}, tunnel});
    EXPECT_EQ(session.has_value(), c.opens) << ssl_mode_name(c.mode) << " " << c.host;
    if (session) {
      ASSERT_TRUE((*session)->server_info().tls);
      EXPECT_EQ((*session)->server_info().tls->verified, c.mode != SslMode::require);
    } else {
      EXPECT_EQ(session.error().kind, ErrorKind::tls) << session.error().message;
    }
  }
  ConnConfig unreadable = fake.config();
  unreadable.tls_files.ca_file = dir + "/none.pem";
  Result<std::shared_ptr<EsSession>> no_ca = EsSession::open({unreadable, {}, {}});
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().kind, ErrorKind::tls);

  ConnConfig refused = fake.config();
  refused.port = 1;
  Result<std::shared_ptr<EsSession>> down = EsSession::open({refused, {}, {}});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, ErrorKind::network);
  EXPECT_EQ(down.error().action, "Check the host, port and that the server is reachable.");
  std::filesystem::remove_all(dir);
}

// prefer over HTTPS skips the checks and does not fall back, so every TLS
// mode on a plain cluster gets the same sentence.
TEST(EsConnect, ATlsModeOnAPlainClusterSaysItDoesNotUseTls) {
  EsFake fake;
  for (const SslMode mode : {SslMode::prefer, SslMode::require, SslMode::verify_full}) {
    SCOPED_TRACE(ssl_mode_name(mode));
    ConnConfig config = fake.config();
    config.ssl_mode = mode;
    Result<std::shared_ptr<EsSession>> session = EsSession::open({config, {}, {}});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::tls);
    EXPECT_EQ(session.error().message,
              fmt::format("The server on {}:{} does not use TLS; choose SSL mode Disable.", config.host, config.port));
  }
}

TEST(EsConnect, AClusterThatAsksForAClientCertificateGetsTheOneThatMatchesItsKey) {
  char scratch[] = "/tmp/cv-es-mtls-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string dir = scratch;
  ASSERT_TRUE(cv::testing::write_sqlite_http_certificates(dir));
  EsFake fake({"--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key", "--client-ca", dir + "/ca.pem"});
  struct Case {
    const char* name;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    bool opens;
    std::string message_start;
  };
  const Case cases[] = {
      {"matching identity", dir + "/client.pem", dir + "/client.key", true, ""},
      {"no identity", std::nullopt, std::nullopt, false, ""},
      // Refused while the client is built, before anything is sent.
      {"a key of another certificate", dir + "/client.pem", dir + "/other-ca.key", false, "Invalid client certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnConfig config = fake.config();
    config.tls_files.ca_file = dir + "/ca.pem";
    config.tls_files.client_cert_file = c.cert;
    config.tls_files.client_key_file = c.key;
    Result<std::shared_ptr<EsSession>> session = EsSession::open({config, {}, {}});
    EXPECT_EQ(session.has_value(), c.opens) << (session ? "" : session.error().message);
    // Without an identity the cluster ends the handshake, which the
    // transport reports as a TLS alert or a dropped connection.
    if (!session && !c.message_start.empty()) {
      EXPECT_EQ(session.error().kind, ErrorKind::tls) << session.error().message;
      EXPECT_TRUE(session.error().message.starts_with(c.message_start)) << session.error().message;
    }
  }
  std::filesystem::remove_all(dir);
}

// ---- editor requests --------------------------------------------------------

TEST_F(EsSessionTest, AResultIsHandedOutInPagesThenReplaced) {
  Result<StatementResult> first = session_->execute("GET /orders/_search\n{\"size\": 25}", {}, 10, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->page);
  EXPECT_EQ(first->page->rows.size(), 10u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->command_tag, "GET _search");
  EXPECT_EQ(first->notices, (std::vector<std::string>{"25 hits in 3 ms."}));
  const json::Value sent = last_request(fake_.requests());
  EXPECT_TRUE(header_of(sent, "X-Opaque-Id").starts_with("corvalith-"));
  EXPECT_EQ(header_of(sent, "X-Opaque-Id").size(), 46u);
  EXPECT_EQ(header_of(sent, "Content-Type"), "application/json");
  for (const auto& [rows, more] : {std::pair{10u, true}, {5u, false}, {0u, false}}) {
    Result<RowsPage> page = session_->fetch_more(10);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rows.size(), rows);
    EXPECT_EQ(page->has_more, more);
  }
  ASSERT_TRUE(session_->execute("GET /orders/_search\n{\"size\": 25}", {}, 10, 0));
  Result<StatementResult> failed = session_->execute("GET /missing/_search", {}, 10, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::not_found);
  EXPECT_EQ(failed.error().message, "no such index [missing]");
  EXPECT_TRUE(session_->fetch_more(10)->rows.empty()) << "a failed request still replaces the old rows";
}

TEST_F(EsSessionTest, RefusedBeforeSendingKeepsTheOldRows) {
  ASSERT_TRUE(session_->execute("GET /orders/_search\n{\"size\": 25}", {}, 10, 0));
  const std::size_t before = fake_.requests().as_array().size();
  const json::Value param("x");
  Result<StatementResult> with_params = session_->execute("GET /orders/_search", std::span(&param, 1), 10, 0);
  ASSERT_FALSE(with_params);
  EXPECT_EQ(with_params.error().message, "Elasticsearch requests take no parameters; write the values into the body.");
  Result<StatementResult> not_request = session_->execute("{\"query\": {}}", {}, 10, 0);
  ASSERT_FALSE(not_request);
  EXPECT_EQ(not_request.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(fake_.requests().as_array().size(), before);
  EXPECT_EQ(session_->fetch_more(100)->rows.size(), 15u);
}

TEST_F(EsSessionTest, CommandsCountsAndRepliesOfOtherRequests) {
  struct Case {
    std::string text;
    std::string command;
    std::optional<std::uint64_t> affected;
    std::vector<std::string> columns;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"GET /", "GET /", std::nullopt, {"name", "cluster_name", "cluster_uuid", "version", "tagline"}, {}},
      {"GET /_cat/indices?v", "GET _cat", std::nullopt, {"response"}, {}},
      {"PUT /fresh\n{\"mappings\": {\"properties\": {\"n\": {\"type\": \"long\"}}}}", "PUT /fresh", std::nullopt,
       {"acknowledged", "shards_acknowledged", "index"}, {}},
      {"PUT /fresh/_doc/1\n{\"n\": 5}", "PUT _doc", 1, {"_index", "_id", "_version", "result"}, {}},
      {"POST /fresh/_bulk\n{\"index\":{\"_id\":\"2\"}}\n{\"n\":6}\n{\"index\":{\"_id\":\"3\"}}\n{\"n\":\"six\"}",
       "POST _bulk", 1, {"took", "errors", "items"},
       {"Some items failed: [1:5] failed to parse field [n] of type [long] in document with id '3'. Preview of "
        "field's value: 'six'"}},
      {"POST /_sql?format=json\n{\"query\": \"SELECT 1\"}", "POST _sql", std::nullopt, {"n"},
       {"More rows exist; ask for them with the returned cursor."}},
      {"HEAD /nothing-here", "HEAD /nothing-here", std::nullopt, {"response"}, {}},
      {"HEAD /orders", "HEAD /orders", std::nullopt, {"response"}, {}},
      {"DELETE /fresh/_doc/1", "DELETE _doc", 1, {"_index", "_id", "result"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<StatementResult> result = session_->execute(c.text, {}, 100, 0);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->command_tag, c.command);
    EXPECT_EQ(result->affected_rows, c.affected);
    std::vector<std::string> names;
    if (result->page) {
      for (const ColumnMeta& column : result->page->columns) names.push_back(column.name);
    }
    EXPECT_EQ(names, c.columns);
    EXPECT_EQ(result->notices, c.notices);
  }
  const json::Value log = fake_.requests();
  const json::Value& bulk = log.as_array()[4];
  EXPECT_EQ(header_of(bulk, "Content-Type"), "application/x-ndjson");
  EXPECT_TRUE(bulk.find("body")->as_string().ends_with("\"six\"}\n"));
}

TEST_F(EsSessionTest, AReadOnlyConnectionSendsReadsAndRefusesWrites) {
  ConnConfig config = fake_.config();
  config.read_only = true;
  std::shared_ptr<EsSession> session = open_session(config, std::string(kApiKey));
  ASSERT_TRUE(session);
  for (const char* read : {"GET /_cat/indices", "POST /orders/_search\n{\"query\": {\"match_all\": {}}}"}) {
    EXPECT_TRUE(session->execute(read, {}, 10, 0)) << read;
  }
  fake_.reset_log();
  for (const char* write : {"DELETE /orders", "PUT /orders", "POST /orders/_doc\n{}"}) {
    Result<StatementResult> refused = session->execute(write, {}, 10, 0);
    ASSERT_FALSE(refused) << write;
    EXPECT_EQ(refused.error().kind, ErrorKind::permission);
    EXPECT_EQ(refused.error().message, "This connection is read-only.");
    EXPECT_EQ(refused.error().action, "Edit the connection and turn off Read-only to change data.");
  }
  EXPECT_TRUE(fake_.lines().empty());
}


// The guard judges the method typed, so a body must never turn it into
// another one on the wire: a GET carrying a body once went out as POST and
// deleted every document of the index, read-only connection or not.
TEST_F(EsSessionTest, ARequestWithABodyGoesOutWithTheMethodTyped) {
  struct Case {
    const char* typed;
    const char* wire_line;
  };
  const Case cases[] = {
      {"GET /orders/_delete_by_query\n{\"query\":{\"match_all\":{}}}", "GET /orders/_delete_by_query"},
      {"get /orders/_delete_by_query\n{}", "GET /orders/_delete_by_query"},
      {"GET /_all/_delete_by_query#x\n{\"query\":{\"match_all\":{}}}", "GET /_all/_delete_by_query"},
      {"GET /orders/_update_by_query\n{\"script\":\"ctx.op='delete'\"}", "GET /orders/_update_by_query"},
      {"GET /_bulk\n{\"delete\":{\"_index\":\"orders\",\"_id\":\"1\"}}", "GET /_bulk"},
      {"GET /orders/_search\n{\"query\":{\"match_all\":{}}}", "GET /orders/_search"},
  };
  ConnConfig config = fake_.config();
  config.read_only = true;
  std::shared_ptr<EsSession> read_only = open_session(config, std::string(kApiKey));
  ASSERT_TRUE(read_only);
  for (EsSession* session : {session_.get(), read_only.get()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.typed);
      fake_.reset_log();
      (void)session->execute(c.typed, {}, 10, 0);
      EXPECT_EQ(fake_.lines(), std::vector<std::string>{c.wire_line});
      const json::Value log = fake_.requests();
      EXPECT_FALSE(last_request(log).find("body")->as_string().empty()) << "the body goes with it";
    }
  }
}
TEST_F(EsSessionTest, TooManyRequestsIsRetriedFourTimesWithGrowingWaits) {
  fake_.set(R"({"too_many": 4})");
  auto start = std::chrono::steady_clock::now();
  Result<StatementResult> fourth = session_->execute("GET /orders/_count", {}, 10, 0);
  ASSERT_TRUE(fourth) << fourth.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6000ms);
  EXPECT_EQ(fake_.lines().size(), 5u);

  fake_.set(R"({"too_many": 5})");
  start = std::chrono::steady_clock::now();
  Result<StatementResult> fifth = session_->execute("GET /orders/_count", {}, 10, 0);
  ASSERT_FALSE(fifth);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6000ms);
  EXPECT_EQ(fifth.error().kind, ErrorKind::server);
  EXPECT_EQ(fifth.error().action, "The cluster is overloaded; try again in a moment.");
}

TEST_F(EsSessionTest, BrokenRepliesAreClearErrorsAndTheNextRequestWorks) {
  fake_.set(R"({"bad_gateway": 1})");
  Result<StatementResult> gateway = session_->execute("GET /orders/_search", {}, 10, 0);
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().kind, ErrorKind::server);
  EXPECT_EQ(gateway.error().message.size(), 500u);
  EXPECT_TRUE(gateway.error().message.starts_with("<html><body>Bad gateway"));

  fake_.set(R"({"cut_body": 1})");
  Result<StatementResult> cut = session_->execute("GET /orders/_search", {}, 10, 0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::network) << cut.error().message;
  EXPECT_EQ(cut.error().message, "The server's reply was cut short.");

  // A body declared as JSON that does not parse (cut where HTTP cannot tell,
  // or broken in the middle) is a broken reply, not a text result.
  for (const char* fault : {R"({"cut_unsized": 1})", R"({"garble": 1})"}) {
    SCOPED_TRACE(fault);
    fake_.set(fault);
    Result<StatementResult> broken = session_->execute("GET /orders/_search", {}, 10, 0);
    ASSERT_FALSE(broken) << "shown as a result";
    EXPECT_EQ(broken.error().kind, ErrorKind::network);
    EXPECT_EQ(broken.error().message, "The cluster's reply could not be read: it is not the JSON it says it is.");
    EXPECT_TRUE(broken.error().detail.has_value());
  }

  fake_.set(R"({"text_reply": "_cat"})");
  Result<StatementResult> text = session_->execute("GET /_cat/health", {}, 10, 0);
  ASSERT_TRUE(text) << text.error().message;
  ASSERT_EQ(text->page->rows.size(), 2u);
  EXPECT_EQ(text->page->rows[1][0], Cell::text("second line"));
  fake_.set(R"({"text_reply": null})");

  Result<StatementResult> next = session_->execute("GET /orders/_search", {}, 10, 0);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->page->rows.size(), 10u);
}

TEST_F(EsSessionTest, AReplyPastTheCapIsRefusedAndLongFieldsAreCutOnlyInTheEditor) {
  fake_.set(R"({"huge_reply": 300000000})");
  Result<StatementResult> huge = session_->execute("GET /orders/_search", {}, 10, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(huge.error().message,
            "The reply is larger than 256 MB. Ask for fewer documents or fields (size, _source).");

  Result<StatementResult> editor = session_->execute("GET /blobs/_search", {}, 10, 0);
  ASSERT_TRUE(editor) << editor.error().message;
  const Cell::Text* cut = editor->page->rows[0][3].get_if<Cell::Text>();
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->value.size(), kEditorTextLimit);
  EXPECT_EQ(cut->truncated, true);
  std::size_t whole = 0;
  Result<void> exported = session_->stream_rows("", "GET /blobs/_search", {}, [&](auto, std::vector<CellRow>& rows) {
    whole = rows[0][3].get_if<Cell::Text>()->value.size();
    return Result<void>();
  });
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(whole, 300000u);
}

TEST_F(EsSessionTest, TheReplyCapHoldsAtItsByteAndAReplyFarPastItIsNotReadOn) {
  struct Case {
    std::uint64_t bytes;
    bool accepted;
  };
  for (const Case& c : {Case{kReplyCap + 1, false}, Case{kReplyCap, true}}) {
    SCOPED_TRACE(c.bytes);
    fake_.set(fmt::format(R"({{"huge_reply": {}}})", c.bytes));
    Result<StatementResult> reply = session_->execute("GET /orders/_search", {}, 10, 0);
    EXPECT_EQ(reply.has_value(), c.accepted) << (reply ? "" : reply.error().message);
    if (reply) {
      ASSERT_TRUE(reply->page);
      ASSERT_EQ(reply->page->rows.size(), 1u);
      EXPECT_EQ(reply->page->rows[0].back().get_if<Cell::Text>()->value.size(), kEditorTextLimit);
    } else {
      EXPECT_EQ(reply.error().kind, ErrorKind::invalid_input);
    }
  }
  // Were the body read on past the cap, 2 GiB would arrive.
  fake_.set(R"({"huge_reply": 2147483648})");
  std::optional<AppError> refused;
  const double growth = cv::bench::peak_growth_mib([&] {
    Result<StatementResult> reply = session_->execute("GET /orders/_search", {}, 10, 0);
    if (!reply) refused = reply.error();
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "The reply is larger than 256 MB. Ask for fewer documents or fields (size, _source).");
  EXPECT_LT(growth, 1024.0) << "the body is given up at the cap";
  EXPECT_TRUE(session_->execute("GET /orders/_count", {}, 10, 0)) << "the next request works";
}

TEST(EsFailures, AClusterGoneMidReplyIsANetworkErrorWithNoRowsLeft) {
  EsFake fake;
  std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("GET /orders/_search\n{\"size\": 20}", {}, 5, 0));
  fake.set(R"({"hold": "_search"})");
  auto running = std::async(std::launch::async, [&] { return session->execute("GET /orders/_search", {}, 5, 0); });
  while (fake.state().find("held")->as_array().empty()) std::this_thread::sleep_for(20ms);
  fake.stop();
  Result<StatementResult> gone = running.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::network) << gone.error().message;
  EXPECT_TRUE(session->fetch_more(100)->rows.empty());
}

TEST(EsFailures, ANodeThatDiesHalfwayThroughAReplyLeavesNoRowsAndTheNextRequestWorks) {
  auto fake = std::make_unique<EsFake>();
  const int port = fake->port();
  std::shared_ptr<EsSession> session = open_session(fake->config(), std::nullopt);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("GET /orders/_search\n{\"size\": 20}", {}, 5, 0));
  fake->set(R"({"die_mid_body": true})");
  Result<StatementResult> gone = session->execute("GET /orders/_search\n{\"size\": 20}", {}, 5, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::network) << gone.error().message;
  EXPECT_EQ(gone.error().action, "Check the host, port and that the server is reachable.");
  EXPECT_TRUE(session->fetch_more(100)->rows.empty()) << "no rows of the earlier result are left";
  // The cluster comes back where it was; the same session goes on.
  fake.reset();
  EsFake back({"--port", std::to_string(port)});
  Result<StatementResult> next = session->execute("GET /orders/_search\n{\"size\": 20}", {}, 5, 0);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->page->rows.size(), 5u);
  EXPECT_TRUE(next->has_more);
}

// ---- cancel and time-out ----------------------------------------------------

// An export of every order, its rows dropped.
Result<void> export_orders(EsSession& session) {
  return session.stream_rows("", "GET /orders/_search", {}, [](auto, auto&) { return Result<void>(); });
}

TEST(EsStall, ASilentClusterEndsCatalogMonitorDocumentAndExportRequestsButNotTheEditors) {
  EsFake fake;
  Result<std::shared_ptr<EsSession>> opened = EsSession::open({fake.config(), std::nullopt, std::nullopt}, 1s);
  ASSERT_TRUE(opened) << opened.error().message;
  EsSession& session = **opened;
  const ObjectRef orders{ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt};
  struct Case {
    const char* name;
    const char* held;
    std::function<std::optional<AppError>()> call;
  };
  auto failure_of = [](const auto& result) { return result ? std::nullopt : std::optional<AppError>(result.error()); };
  const Case cases[] = {
      {"structure", "_mapping", [&] { return failure_of(session.describe_object(orders)); }},
      {"settings", "_cluster", [&] { return failure_of(session.server_settings(std::nullopt)); }},
      {"documents", "_search", [&] {
         FindRequest find;
         find.object = orders;
         find.limit = 10;
         return failure_of(session.find(find));
       }},
      {"table page", "_search", [&] { return failure_of(session.query_page("", "GET /orders/_search", {}, CellLimits{})); }},
      {"export", "_search", [&] { return failure_of(export_orders(session)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set(fmt::format(R"({{"hold": "{}"}})", c.held));
    const auto start = std::chrono::steady_clock::now();
    std::optional<AppError> error = c.call();
    // libcurl averages the speed over its last five seconds, so a request
    // that sent a body is given up a few seconds later than one without.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::timeout);
    EXPECT_EQ(error->message, "The cluster's reply did not complete within 1 s.");
    EXPECT_EQ(error->action, "Check the cluster's health, then try again.");
  }
  fake.set(R"({"hold": null})");
  EXPECT_TRUE(session.describe_object(orders)) << "the next request works";

  // A search or a profile may think for minutes: only cancel (or its own
  // time-out) ends it.
  fake.set(R"({"hold": "_search"})");
  const std::function<bool()> editor_calls[] = {
      [&] { return session.execute("GET /orders/_search", {}, 5, 0).has_value(); },
      [&] { return session.explain("GET /orders/_search", {}, true, 0).has_value(); },
  };
  for (const auto& call : editor_calls) {
    auto running = std::async(std::launch::async, call);
    EXPECT_EQ(running.wait_for(2500ms), std::future_status::timeout) << "still waiting past the stall limit";
    EXPECT_TRUE(session.cancel_request());
    EXPECT_FALSE(running.get());
  }
  fake.set(R"({"hold": null})");
}

// With the program's own limit, a cluster that stops answering holds the
// explorer, the monitor, the document browser and an export no longer than
// the connect time-out and a few seconds, and none of them reports success.
TEST(EsStall, ASilentClusterEndsBrowsingWithinTheConnectTimeOut) {
  EsFake fake;
  ConnConfig config = fake.config();
  config.connect_timeout_secs = 1;
  Result<std::shared_ptr<EsSession>> opened = EsSession::open({config, std::nullopt, std::nullopt});
  ASSERT_TRUE(opened) << opened.error().message;
  EsSession& session = **opened;
  const ObjectRef orders{ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt};
  auto failure_of = [](const auto& result) { return result ? std::nullopt : std::optional<AppError>(result.error()); };
  struct Case {
    const char* name;
    const char* held;
    std::function<std::optional<AppError>()> call;
  };
  const Case cases[] = {
      {"explorer", "/_", [&] {
         return failure_of(session.list_children(ObjectRef{ObjectKind::database, "test-cluster", std::nullopt,
                                                           "test-cluster", std::nullopt}));
       }},
      {"structure", "_mapping", [&] { return failure_of(session.describe_object(orders)); }},
      {"monitor", "/_", [&] { return failure_of(session.snapshot(60)); }},
      {"documents", "_search", [&] {
         FindRequest find;
         find.object = orders;
         find.limit = 10;
         return failure_of(session.find(find));
       }},
      {"export", "_search", [&] { return failure_of(export_orders(session)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set(fmt::format(R"({{"hold": "{}"}})", c.held));
    const auto start = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, c.call);
    // 1 s and the grace; the held request ends by itself only after a minute.
    if (running.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting 15 s on";
      fake.set(R"({"hold": null})");
      running.wait();
      continue;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    std::optional<AppError> error = running.get();
    ASSERT_TRUE(error) << "a silent cluster gave a result";
    EXPECT_EQ(error->kind, ErrorKind::timeout) << error->message;
    EXPECT_THAT(error->message, ::testing::HasSubstr("The cluster's reply did not complete within 4 s."));
  }
  fake.set(R"({"hold": null})");
  EXPECT_TRUE(session.describe_object(orders)) << "the next request works";
}

// A reply dripped from its first byte, as through a slow link, is not said
// to be silence: it ends at the same bound, told as a reply that did not
// complete; the next request works.
TEST(EsStall, AReplyDrippedFromItsFirstByteIsToldAsNotCompletedNotAsSilence) {
  EsFake fake;
  Result<std::shared_ptr<EsSession>> opened = EsSession::open({fake.config(), std::nullopt, std::nullopt}, 1s);
  ASSERT_TRUE(opened) << opened.error().message;
  EsSession& session = **opened;
  const ObjectRef orders{ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt};
  auto failure_of = [](const auto& result) { return result ? std::nullopt : std::optional<AppError>(result.error()); };
  const std::pair<const char*, std::function<std::optional<AppError>()>> cases[] = {
      {"structure", [&] { return failure_of(session.describe_object(orders)); }},
      {"documents", [&] {
         FindRequest find;
         find.object = orders;
         find.limit = 10;
         return failure_of(session.find(find));
       }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // A byte every quarter second: each header line takes seconds, the bound is 1 s.
    fake.set(R"({"trickle_whole": 0.25})");
    const auto start = std::chrono::steady_clock::now();
    std::optional<AppError> error = call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    fake.set(R"({"trickle_whole": 0})");
    ASSERT_TRUE(error) << "a reply dripped for minutes was taken whole";
    EXPECT_EQ(error->kind, ErrorKind::timeout);
    EXPECT_EQ(error->message, "The cluster's reply did not complete within 1 s.");
    EXPECT_EQ(error->action, "Check the cluster's health, then try again.");
  }
  EXPECT_TRUE(session.describe_object(orders)) << "the next request works";
}

// An export's silence ends at the statement time-out the session's
// statements run with, not at the client's long limit; without one the
// client's limit stays.
TEST(EsStall, AnExportOfASilentClusterEndsAtTheStatementTimeout) {
  EsFake fake;
  std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("GET /orders/_count", {}, 5, 1));
  const auto no_rows = [](auto, auto&) { return Result<void>(); };
  for (const char* held : {"_search", "_search/scroll"}) {
    SCOPED_TRACE(held);
    fake.set(fmt::format(R"({{"hold": "{}"}})", held));
    const auto start = std::chrono::steady_clock::now();
    Result<void> exported = session->stream_rows("", "GET /orders/_search", {}, no_rows);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().kind, ErrorKind::timeout);
    EXPECT_EQ(exported.error().message, "The cluster's reply did not complete within 1 s.");
  }
  fake.set(R"({"hold": null})");
  ASSERT_TRUE(session->execute("GET /orders/_count", {}, 5, 0));
  fake.set(R"({"hold": "_search"})");
  auto running = std::async(std::launch::async, [&] { return session->stream_rows("", "GET /orders/_search", {}, no_rows); });
  EXPECT_EQ(running.wait_for(3s), std::future_status::timeout) << "no time-out: the client's limit holds";
  EXPECT_TRUE(session->cancel());
  EXPECT_FALSE(running.get());
  fake.set(R"({"hold": null})");
}

// A slow export that never goes quiet runs past the statement time-out, each
// of its replies included, to its last document.
TEST(EsStall, AnExportThatKeepsReceivingOutlastsTheStatementTimeout) {
  EsFake fake;
  std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("GET /orders/_count", {}, 5, 2));
  std::size_t exported = 0;
  const auto count = [&](auto, std::vector<CellRow>& rows) {
    exported += rows.size();
    return Result<void>();
  };
  fake.set(R"({"trickle": 3})");
  const auto start = std::chrono::steady_clock::now();
  Result<void> streamed = session->stream_rows("", "GET /orders/_search", {}, count);
  fake.set(R"({"trickle": 0})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s) << "the replies did not trickle";
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(exported, 25u);
}

TEST_F(EsSessionTest, CancelStopsTheTaggedTaskOnTheClusterAndEndsTheWait) {
  EXPECT_FALSE(session_->cancel_request()) << "nothing runs";
  EXPECT_TRUE(fake_.lines().empty());
  fake_.set(R"({"hold": "_search"})");
  auto running = std::async(std::launch::async, [&] { return session_->execute("GET /orders/_search", {}, 5, 0); });
  while (fake_.state().find("held")->as_array().empty()) std::this_thread::sleep_for(20ms);
  const std::string task = fake_.state().find("held")->as_array()[0].as_string();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(session_->cancel_request());
  Result<StatementResult> cancelled = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  // The request ends once the cluster confirmed the stop.
  EXPECT_EQ(cancelled.error().message, "The request was cancelled.");
  EXPECT_FALSE(cancelled.error().detail);
  // The task's cancel goes on after the local wait ended.
  const std::string cancel_line = "POST /_tasks/" + encode_path_segment(task) + "/_cancel";
  std::vector<std::string> lines = fake_.lines();
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       std::find(lines.begin(), lines.end(), cancel_line) == lines.end() && std::chrono::steady_clock::now() < until;
       lines = fake_.lines()) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), cancel_line), lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("_cancel") != std::string::npos; }), 1)
      << "only the tagged task, not the other nodes' tasks";
  EXPECT_FALSE(session_->request_running());
  fake_.set(R"({"hold": null})");
  EXPECT_TRUE(session_->execute("GET /orders/_search", {}, 5, 0));
}

// An export whose next scroll page is held ends as soon as cancel() is
// called from another thread, and the session serves the next request.
TEST_F(EsSessionTest, CancelEndsAnExportWhoseScrollPageIsHeld) {
  fake_.set(R"({"hold": "_search/scroll"})");
  std::size_t handed = 0;
  auto running = std::async(std::launch::async, [&] {
    return session_->stream_rows("", "GET /orders/_search", {}, [&](auto, std::vector<CellRow>& rows) {
      handed += rows.size();
      return Result<void>();
    });
  });
  while (fake_.state().find("held")->as_array().empty()) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(session_->cancel());
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "the export did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  Result<void> cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  EXPECT_GT(handed, 0u) << "the first page was written before the stall";
  fake_.set(R"({"hold": null})");
  EXPECT_TRUE(session_->execute("GET /orders/_search", {}, 5, 0));
}

// A cluster that takes the request and then answers nothing, the task list
// included (its requests held, or its process stopped before the search):
// cancel answers at once and so does the request, whose stop was still on
// its way to the cluster: its words claim no more than that the stop was
// asked. Before, the request waited for the stop's own bound, 2 s.
TEST_F(EsSessionTest, ACancelAnswersAndEndsTheRequestAtOnceWhenTheClusterIsStalled) {
  struct Case {
    const char* name;
    bool paused;  // else the fake holds every request but its own
  };
  const Case cases[] = {{"requests held", false}, {"process stopped", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> held_before;
    if (c.paused) {
      fake_.pause();
    } else {
      fake_.set(R"({"hold": "/_"})");
      held_before = held();
    }
    auto running = std::async(std::launch::async,
                              [&] { return session_->execute("GET /orders/_search", {}, 5, 0); });
    if (c.paused) {
      std::this_thread::sleep_for(300ms);
    } else {
      ASSERT_NE(new_held(held_before), "") << "the request was never held";
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(session_->cancel_request());
    const auto answered = std::chrono::steady_clock::now() - start;
    const bool ended = running.wait_for(5s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.paused) fake_.resume();
    ASSERT_TRUE(ended) << "the request did not end";
    Result<StatementResult> cancelled = running.get();
    fake_.set(R"({"hold": null})");
    EXPECT_LT(answered, 300ms) << "cancel waited for the cluster";
    EXPECT_LT(took, 1s) << "the request waited for the stop on the cluster";
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(cancelled.error().message,
              "The request was cancelled here; stopping it on the cluster had not been done when "
              "the wait ended: it may still be running there, or may have completed.");
    EXPECT_EQ(cancelled.error().detail,
              "The cluster may still finish this request; check before sending it again.");
  }
}

// A cluster whose connections are refused once the request was sent: the
// stop never reaches it, the cancel still answers at once, and the words
// (and the mark the commands read) say the request may still run there.
TEST(EsCancel, AStopThatCannotReachTheClusterIsMarkedSo) {
  EsFake fake;
  cv::testing::LatencyProxy proxy("127.0.0.1", static_cast<std::uint16_t>(fake.port()), 0ms);
  ConnConfig config = fake.config();
  config.port = proxy.port();
  std::shared_ptr<EsSession> session = open_session(config, std::nullopt);
  ASSERT_TRUE(session);
  // No idle connection of the opening is left to carry the stop.
  proxy.cut_open();
  fake.set(R"({"hold": "_search"})");
  auto running = std::async(std::launch::async,
                            [&] { return session->execute("GET /orders/_search", {}, 5, 0); });
  bool held = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !held && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    held = !fake.state().find("held")->as_array().empty();
  }
  ASSERT_TRUE(held) << "the request was never held";
  proxy.at_accept(cv::testing::LatencyProxy::AtAccept::reset);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(session->cancel_request());
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "the request did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  Result<StatementResult> cancelled = running.get();
  fake.set(R"({"hold": null})");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(cancelled.error().message,
            "The request was cancelled here, but the request to stop it could not reach the "
            "cluster: it may still be "
            "running there, or may have completed.");
  EXPECT_TRUE(cancelled.error().stop_unreached);
}

// The document browser's find on a cluster that answers nothing (its
// mapping read included) ends at once on the session's cancel, and the
// next find works.
TEST_F(EsSessionTest, ACancelEndsADocumentFindAtOnceWhenTheClusterIsStalled) {
  FindRequest find;
  find.object = ObjectRef{ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt};
  find.limit = 10;
  fake_.set(R"({"hold": "/"})");
  const std::vector<std::string> held_before = held();
  auto running = std::async(std::launch::async, [&] { return session_->find(find); });
  ASSERT_NE(new_held(held_before), "") << "the find was never held";
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(session_->cancel_for(kNoJob));
  const bool ended = running.wait_for(1s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  fake_.set(R"({"hold": null})");
  ASSERT_TRUE(ended) << "the find waited on past the cancel";
  EXPECT_LT(took, 500ms);
  Result<DocumentPage> cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled) << cancelled.error().message;
  Result<DocumentPage> again = session_->find(find);
  EXPECT_TRUE(again) << again.error().message;
}

TEST_F(EsSessionTest, ACancelThatStopsNothingOnTheClusterSaysSo) {
  struct Case {
    const char* name;
    std::string switches;
    std::string text;
  };
  const Case cases[] = {
      {"bulk is not cancellable", R"({"hold": "_bulk", "tasks_fail": false})",
       "POST /_bulk\n{\"index\":{\"_index\":\"orders\",\"_id\":\"x\"}}\n{\"status\":\"new\"}"},
      {"task list refused", R"({"hold": "_search", "tasks_fail": true})", "GET /orders/_search"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set(c.switches);
    // The bulk request of the case before stays held on the cluster (it cannot
    // be cancelled), so this case waits for a held request of its own.
    const std::vector<std::string> held_before = held();
    auto running = std::async(std::launch::async, [&] { return session_->execute(c.text, {}, 5, 0); });
    ASSERT_NE(new_held(held_before), "") << "the request was never held";
    EXPECT_TRUE(session_->cancel_request());
    Result<StatementResult> cancelled = running.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
    // A refused task list answered: the stop reached the cluster.
    EXPECT_EQ(cancelled.error().message, "The request was cancelled here; the cluster may still be running it.");
    EXPECT_EQ(cancelled.error().detail, "The cluster may still finish this request; check before sending it again.");
  }
  fake_.set(R"({"hold": null, "tasks_fail": false})");
}

// A stop the cluster answers with a failure (a node that could not act on
// the cancel, a task that could not be stopped) did not stop the request:
// the words say it may still run there, and give the cluster's reason.
TEST_F(EsSessionTest, ACancelTheClusterCouldNotCarryOutSaysWhatItSaid) {
  struct Case {
    const char* name;
    const char* fails;
    std::string reason;
  };
  const Case cases[] = {
      {"a node failure", "node",
       "[node-a][127.0.0.1:9300][cluster:admin/tasks/cancel[n]] disconnected"},
      {"a task failure", "task", "task [{}] could not be cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set(fmt::format(R"({{"hold": "_search", "cancel_fails": "{}"}})", c.fails));
    const std::vector<std::string> held_before = held();
    auto running = std::async(std::launch::async,
                              [&] { return session_->execute("GET /orders/_search", {}, 5, 0); });
    const std::string task = new_held(held_before);
    ASSERT_NE(task, "") << "the request was never held";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(session_->cancel_request());
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready) << "the request did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
    Result<StatementResult> cancelled = running.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(cancelled.error().message,
              "The request was cancelled here, but the cluster could not stop it on a node: it may "
              "still be running "
              "there, or may have completed.");
    EXPECT_EQ(cancelled.error().detail, fmt::format("The cluster said: {}. It may still finish "
                                                    "this request; check before sending it again.",
                                                    fmt::format(fmt::runtime(c.reason), task)));
    const std::vector<std::string> lines = fake_.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "POST /_tasks/" + encode_path_segment(task) + "/_cancel"),
              lines.end());
    // The request the cluster kept is let go.
    fake_.set(R"({"hold": null, "cancel_fails": null})");
    EXPECT_TRUE(
        session_->execute("POST /_tasks/" + encode_path_segment(task) + "/_cancel", {}, 5, 0));
  }
}

// A read given up is only late; a write given up after it was sent may
// still be applied by the cluster, and sending it again would write twice.
TEST_F(EsSessionTest, TheStatementTimeLimitEndsAHeldRequest) {
  struct Case {
    const char* hold;
    const char* request;
    bool writes;
  };
  const Case cases[] = {
      {"_search", "GET /orders/_search", false},
      {"_doc", "POST /orders/_doc\n{\"a\": 2}", true},
      {"_doc", "PUT /orders/_doc/7\n{\"a\": 3}", true},
      {"_doc", "DELETE /orders/_doc/1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    fake_.set(fmt::format(R"({{"hold": "{}"}})", c.hold));
    const auto start = std::chrono::steady_clock::now();
    Result<StatementResult> late = session_->execute(c.request, {}, 5, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::timeout);
    EXPECT_EQ(late.error().message,
              "The request ran longer than 1 s; the wait for the cluster's answer was stopped.");
    if (c.writes) {
      EXPECT_EQ(late.error().detail, "The request was sent: the cluster may have applied it, or may still apply it.");
      EXPECT_EQ(late.error().action, "Check the data before sending the request again.");
    } else {
      EXPECT_EQ(late.error().detail, std::nullopt);
      EXPECT_EQ(late.error().action, "Narrow the query or raise the statement timeout in Settings.");
    }
  }
}

// ---- export -------------------------------------------------------------------

TEST(EsExport, AScrollHandsOutPagesKeepsTheQueryStringAndIsCleared) {
  EsFake fake({"--orders", "2500"});
  std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
  ASSERT_TRUE(session);
  struct Case {
    std::string text;
    std::vector<std::size_t> batches;
    std::string first_line;
    std::string first_body;
  };
  const Case cases[] = {
      {"GET /orders/_search\n{\"size\": 5, \"from\": 10, \"query\": {\"match_all\": {}}}", {1000, 1000, 500},
       "POST /orders/_search?scroll=1m", R"({"size":1000,"query":{"match_all":{}}})"},
      {"GET /orders/_search?q=status:paid&size=3&scroll=5m", {833}, "POST /orders/_search?q=status:paid&scroll=1m",
       R"({"size":1000})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fake.reset_log();
    std::vector<std::size_t> batches;
    std::size_t paid = 0;
    Result<void> done = session->stream_rows("", c.text, {}, [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) {
      batches.push_back(rows.size());
      for (const CellRow& row : rows) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
          if (columns[i].name == "status" && row[i] == Cell::text("paid")) ++paid;
        }
      }
      return Result<void>();
    });
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(batches, c.batches);
    const json::Value log = fake.requests();
    EXPECT_EQ(fake.lines().front(), c.first_line);
    EXPECT_EQ(log.as_array().front().find("body")->as_string(), c.first_body);
    EXPECT_EQ(fake.lines().back(), "DELETE /_search/scroll");
    EXPECT_EQ(fake.state().find("scrolls")->as_int(), 0);
    if (c.batches.size() == 1) {
      EXPECT_EQ(paid, 833u) << "only the matching documents";
    }
  }
}

TEST(EsExport, AFieldNewOnALaterPageStopsTheExport) {
  EsFake fake({"--orders", "1000"});
  std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("PUT /orders/_doc/9999\n{\"order_id\": 9999, \"late\": true}", {}, 1, 0));
  std::size_t seen = 0;
  Result<void> done = session->stream_rows("", "GET /orders/_search\n{\"sort\": [{\"order_id\": \"asc\"}]}", {},
                                           [&](auto, std::vector<CellRow>& rows) {
                                             seen += rows.size();
                                             return Result<void>();
                                           });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::invalid_input);
  EXPECT_NE(done.error().message.find("`late`"), std::string::npos) << done.error().message;
  EXPECT_EQ(seen, 1000u);
  EXPECT_EQ(fake.state().find("scrolls")->as_int(), 0) << "the scroll is cleared after a failure too";
}

TEST(EsExport, TenThousandAndMoreDocumentsComeOutOnceInOrderAndARefusalIsSaid) {
  EsFake fake({"--orders", "10120"});
  std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
  ASSERT_TRUE(session);
  struct Case {
    std::string text;
    std::string refusal;  // the start of the message; none: every order by order_id
  };
  const Case cases[] = {
      {"GET /orders/_search\n{\"sort\": [{\"order_id\": \"asc\"}]}", ""},
      {"GET /orders/_search\n{\"sort\": [\"_doc\"]}", ""},
      {"GET /orders/_search\n{\"sort\": [{\"nosuch\": \"asc\"}]}", "No mapping found for [nosuch] in order to sort on"},
      {"GET /everything/_search\n{\"sort\": [{\"order_id\": \"asc\"}]}",
       "1 of 2 shards failed, so documents are missing: No mapping found for [order_id] in order to sort on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::int64_t> ids;
    Result<void> done = session->stream_rows("", c.text, {}, [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) {
      for (const CellRow& row : rows) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
          if (columns[i].name != "order_id") continue;
          const Cell::Number* n = row[i].get_if<Cell::Number>();
          ids.push_back(n != nullptr ? std::stoll(n->value) : -1);
        }
      }
      return Result<void>();
    });
    if (c.refusal.empty()) {
      ASSERT_TRUE(done) << done.error().message;
      ASSERT_EQ(ids.size(), 10120u);
      for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], static_cast<std::int64_t>(i + 1)) << "at " << i;
    } else {
      ASSERT_FALSE(done) << ids.size() << " rows and no refusal";
      EXPECT_TRUE(done.error().message.starts_with(c.refusal)) << done.error().message;
      EXPECT_TRUE(ids.empty());
    }
    EXPECT_EQ(fake.state().find("scrolls")->as_int(), 0);
  }
}

// ---- plans --------------------------------------------------------------------

TEST_F(EsSessionTest, ValidationSendsOnlyTheQueryAndProfilesRunTagged) {
  Result<ExplainResult> validated =
      session_->explain("POST /orders/_search\n{\"size\": 3, \"query\": {\"term\": {\"status\": \"paid\"}}}", {}, false, 0);
  ASSERT_TRUE(validated) << validated.error().message;
  EXPECT_EQ(validated->plan.children[0].props[0].second, "status:paid");
  json::Value log = fake_.requests();
  EXPECT_EQ(fake_.lines().back(), "POST /orders/_validate/query?explain=true");
  EXPECT_EQ(last_request(log).find("body")->as_string(), R"({"query":{"term":{"status":"paid"}}})");

  ASSERT_TRUE(session_->explain("POST /_search", {}, false, 0));
  EXPECT_EQ(fake_.lines().back(), "POST /_validate/query?explain=true");
  EXPECT_EQ(last_request(fake_.requests()).find("body")->as_string(), R"({"query":{"match_all":{}}})");

  Result<ExplainResult> invalid = session_->explain("GET /orders/_search\n{\"query\": {\"bogus\": {}}}", {}, false, 0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, ErrorKind::invalid_input);
  EXPECT_NE(invalid.error().message.find("unknown query [bogus]"), std::string::npos);

  Result<ExplainResult> profiled = session_->explain("GET /orders/_search\n{\"size\": 2}", {}, true, 0);
  ASSERT_TRUE(profiled) << profiled.error().message;
  EXPECT_EQ(profiled->plan.label, "Search");
  EXPECT_EQ(profiled->plan.children[0].label, "Shard");
  log = fake_.requests();
  EXPECT_EQ(fake_.lines().back(), "POST /orders/_search");
  EXPECT_EQ(last_request(log).find("body")->as_string(), R"({"size":2,"profile":true})");
  EXPECT_TRUE(header_of(last_request(log), "X-Opaque-Id").starts_with("corvalith-"));

  Result<ExplainResult> not_search = session_->explain("GET /orders/_doc/1", {}, false, 0);
  ASSERT_FALSE(not_search);
  EXPECT_EQ(not_search.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(not_search.error().message, "Only searches (`_search`) have query plans.");
}

// ---- catalog ------------------------------------------------------------------

std::vector<std::string> node_names(const std::vector<ObjectNode>& nodes) {
  std::vector<std::string> out;
  for (const ObjectNode& n : nodes) out.push_back(n.ref.name);
  return out;
}

TEST_F(EsSessionTest, TheTreeListsIndicesHiddenLastThenStreamsThenAliases) {
  Result<std::vector<ObjectNode>> root = session_->list_children(std::nullopt);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].ref.kind, ObjectKind::database);
  EXPECT_EQ((*root)[0].ref.name, "test-cluster");
  EXPECT_TRUE(fake_.lines().empty()) << "the root needs no request";
  Result<std::vector<ObjectNode>> nodes = session_->list_children((*root)[0].ref);
  ASSERT_TRUE(nodes) << nodes.error().message;
  EXPECT_EQ(node_names(*nodes), (std::vector<std::string>{"blobs", "customers", "orders", ".internal-hidden",
                                                          "logs-app", "everything", "people", "sales"}));
  EXPECT_EQ((*nodes)[2].row_estimate, 25u);
  EXPECT_EQ((*nodes)[4].comment, "data stream");
  EXPECT_EQ((*nodes)[5].ref.kind, ObjectKind::view);
  EXPECT_EQ((*nodes)[5].comment, "alias of customers");
  EXPECT_EQ((*nodes)[5].ref.database, "test-cluster");

  Result<std::vector<ObjectNode>> found = session_->search_objects("ORD", 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(node_names(*found), (std::vector<std::string>{"orders"}));
  EXPECT_TRUE(session_->search_objects("", 0)->empty());
}

TEST_F(EsSessionTest, StructureDefinitionDependenciesAndEstimates) {
  ObjectRef orders{ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt};
  Result<TableStructure> structure = session_->describe_object(orders);
  ASSERT_TRUE(structure) << structure.error().message;
  std::vector<std::string> columns;
  for (const StructureColumn& c : structure->columns) columns.push_back(c.name + ":" + c.data_type);
  EXPECT_EQ(columns, (std::vector<std::string>{"_id:keyword", "order_id:long", "status:keyword", "amount:double",
                                               "customer:object", "customer.name:text", "customer.city:keyword",
                                               "created:date", "tags:keyword"}));
  EXPECT_TRUE(structure->columns[0].primary_key);
  EXPECT_TRUE(structure->columns[1].numeric);
  EXPECT_EQ(structure->row_estimate, 25u);
  ASSERT_TRUE(structure->size);
  EXPECT_GT(structure->size->total_bytes, 0);

  Result<std::string> index = session_->object_definition(orders);
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_TRUE(index->starts_with("PUT /orders\n{\n  \"settings\": {\n    \"index\": {\n      \"number_of_shards\": \"1\""));
  EXPECT_EQ(index->find("uuid"), std::string::npos);
  EXPECT_EQ(index->find("creation_date"), std::string::npos);
  EXPECT_NE(index->find("\"mappings\": {"), std::string::npos);

  ObjectRef everything{ObjectKind::view, "test-cluster", std::nullopt, "everything", std::nullopt};
  Result<std::string> alias = session_->object_definition(everything);
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, "POST /_aliases\n{\n  \"actions\": [\n    {\n      \"add\": {\n        \"index\": \"customers\",\n"
                    "        \"alias\": \"everything\"\n      }\n    },\n    {\n      \"add\": {\n        \"index\": "
                    "\"orders\",\n        \"alias\": \"everything\"\n      }\n    }\n  ]\n}");
  ObjectRef ghost{ObjectKind::view, "test-cluster", std::nullopt, "ghost", std::nullopt};
  Result<std::string> missing = session_->object_definition(ghost);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "No alias named ghost.");

  Result<ObjectDependencies> used = session_->object_dependencies(orders);
  ASSERT_TRUE(used);
  ASSERT_EQ(used->used_by.size(), 2u);
  EXPECT_EQ(used->used_by[0].object.name, "everything");
  EXPECT_EQ(used->used_by[0].relation, "alias");
  Result<ObjectDependencies> uses = session_->object_dependencies(everything);
  ASSERT_EQ(uses->uses.size(), 2u);
  EXPECT_EQ(uses->uses[1].object.name, "orders");
  EXPECT_EQ(uses->uses[1].relation, "alias of");

  EXPECT_EQ(session_->object_summary(everything)->row_estimate, 28u);
  EXPECT_EQ(session_->object_summary(ghost)->row_estimate, 0u);

  Result<SchemaModel> model = session_->schema_model(std::string("test-cluster"), std::nullopt);
  ASSERT_TRUE(model);
  std::vector<std::string> tables;
  for (const SchemaTable& t : model->tables) tables.push_back(t.object.name);
  EXPECT_EQ(tables, (std::vector<std::string>{"blobs", "customers", "orders"}));
  EXPECT_FALSE(model->truncated);
}

TEST_F(EsSessionTest, ChangesAreRefusedAsTheEngineHasNoTransactions) {
  Result<void> refused = session_->apply_changes("", [] { return std::optional<PlannedItem>(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(refused.error().message, "Elasticsearch has no transactions; send the requests from the editor.");
}

// ---- monitor ------------------------------------------------------------------

TEST_F(EsSessionTest, TheMonitorListsHeldTasksAndCancelsThemByNumber) {
  ActivityMonitor* monitor = session_->monitor();
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->kill_process(1001, false), false) << "a number no snapshot showed";
  EXPECT_TRUE(fake_.lines().empty());
  fake_.set(R"({"hold": "_search"})");
  auto running = std::async(std::launch::async, [&] { return session_->execute("GET /orders/_search", {}, 5, 0); });
  while (fake_.state().find("held")->as_array().empty()) std::this_thread::sleep_for(20ms);
  const std::string task = fake_.state().find("held")->as_array()[0].as_string();
  Result<MonitorSnapshot> snapshot = monitor->snapshot(3600);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->version, "Elasticsearch 8.13.2");
  EXPECT_TRUE(snapshot->unavailable.empty());
  ASSERT_TRUE(snapshot->connections);
  EXPECT_EQ(snapshot->connections->used, 3);
  ASSERT_TRUE(snapshot->replication);
  EXPECT_EQ(snapshot->replication->replicas, 1);
  EXPECT_EQ(snapshot->replication->state, "green");
  const auto held = std::find_if(snapshot->processes.begin(), snapshot->processes.end(),
                                 [](const ProcessInfo& p) { return p.user && p.user->starts_with("corvalith-"); });
  ASSERT_NE(held, snapshot->processes.end());
  EXPECT_EQ(held->pid, task_number(task));
  EXPECT_EQ(held->state, "indices:data/read/search");
  EXPECT_EQ(snapshot->active_queries, static_cast<std::int64_t>(snapshot->processes.size()));
  EXPECT_EQ(snapshot->long_running, 0);
  const std::vector<std::string> sent = fake_.lines();
  EXPECT_NE(std::find(sent.begin(), sent.end(),
                      "GET /_tasks?detailed=true&actions=*search*,*bulk*,*reindex*,*by_query*,*msearch*"),
            sent.end());

  // Both nodes show a task numbered 7: each row names its node and is
  // cancelled by its own process id, never by the shared number.
  EXPECT_FALSE(snapshot->can_terminate);
  EXPECT_EQ(monitor->kill_process(7, false), false);
  for (const char* label : {"nodeA:7", "nodeB:7"}) {
    const auto row = std::find_if(snapshot->processes.begin(), snapshot->processes.end(),
                                  [&](const ProcessInfo& p) { return p.label == label; });
    ASSERT_NE(row, snapshot->processes.end()) << label;
    EXPECT_NE(row->pid, 7) << label;
    EXPECT_EQ(monitor->process_label(row->pid), label);
    Result<bool> cancelled = monitor->kill_process(row->pid, false);
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_EQ(fake_.lines().back(), fmt::format("POST /_tasks/{}/_cancel", encode_path_segment(label)));
  }

  Result<bool> killed = monitor->kill_process(held->pid, false);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_TRUE(*killed);
  EXPECT_EQ(fake_.lines().back(), "POST /_tasks/" + encode_path_segment(task) + "/_cancel");
  Result<StatementResult> ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "task_cancelled_exception") << "the editor sees the cluster's own cancel";
  EXPECT_EQ(monitor->kill_process(held->pid, true), false) << "the task is gone";
  fake_.set(R"({"hold": null})");
}

TEST_F(EsSessionTest, SettingsLargestIndicesAndAPartOfTheSnapshotRefused) {
  Result<std::vector<ServerSetting>> settings = session_->server_settings(std::string("RECOVERY"));
  ASSERT_TRUE(settings) << settings.error().message;
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ((*settings)[0].value, "40mb");
  EXPECT_EQ((*settings)[0].category, "persistent");
  EXPECT_EQ(fake_.lines().back(), "GET /_cluster/settings?include_defaults=true&flat_settings=true");

  Result<std::vector<TableSizeEntry>> largest = session_->largest_tables("test-cluster", 2);
  ASSERT_TRUE(largest);
  ASSERT_EQ(largest->size(), 2u);
  EXPECT_EQ((*largest)[0].object.name, "blobs");
  EXPECT_EQ((*largest)[1].object.name, "orders");

  fake_.set(R"({"tasks_fail": true})");
  Result<MonitorSnapshot> partial = session_->snapshot(10);
  fake_.set(R"({"tasks_fail": false})");
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->unavailable.size(), 1u);
  EXPECT_TRUE(partial->unavailable[0].starts_with("Tasks: action [cluster:monitor/tasks/lists] is unauthorized"));
  EXPECT_FALSE(partial->active_queries);
  EXPECT_TRUE(partial->connections);
}

// ---- documents ----------------------------------------------------------------

TEST(EsDocuments, PagesUseOffsetsThenSearchAfterPastTenThousand) {
  struct Case {
    std::string version;
    std::vector<std::string> cursors;  // a point in time's id as "P"
    std::string seek_line;
    std::string seek_body;  // a piece of the last page's body
  };
  const Case cases[] = {
      {"7.9.3", {R"({"from":8000})", R"({"after":[1101]})", R"({"after":[101]})"}, "POST /orders/_search",
       R"("search_after":[1101])"},
      {"8.13.2", {R"({"from":8000})", R"({"after":[1101,1100],"pit":"P"})", R"({"after":[101,100],"pit":"P"})"},
       "POST /_search", R"("search_after":[1101,1100])"},
  };
  const std::regex pit_id(R"("pit":"[^"]+")");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EsFake fake({"--orders", "10100", "--version", c.version});
    std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
    ASSERT_TRUE(session);
    DocumentStore* store = session->documents();
    ASSERT_NE(store, nullptr);
    FindRequest request;
    request.object = ObjectRef{ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt};
    request.sort = "order_id desc";
    request.limit = 1000;
    request.cursor = R"({"from":7000})";
    std::vector<std::string> cursors;
    std::string last_key;
    for (int page_number = 0; page_number < 3; ++page_number) {
      Result<DocumentPage> page = store->find(request);
      ASSERT_TRUE(page) << page.error().message;
      ASSERT_EQ(page->documents.size(), 1000u);
      last_key = page->documents.back().key;
      ASSERT_TRUE(page->next);
      cursors.push_back(std::regex_replace(*page->next, pit_id, R"("pit":"P")"));
      request.cursor = page->next;
    }
    EXPECT_EQ(cursors, c.cursors);
    EXPECT_EQ(last_key, "orders/101");
    const json::Value log = fake.requests();
    const json::Value& last = log.as_array().back();
    EXPECT_EQ(last.find("method")->as_string() + " " + last.find("path")->as_string(), c.seek_line);
    const std::string after_body = last.find("body")->as_string();
    EXPECT_NE(after_body.find(c.seek_body), std::string::npos) << after_body;
    EXPECT_EQ(after_body.find("\"from\""), std::string::npos) << after_body;
    std::size_t mapping_reads = 0;
    for (const std::string& line : fake.lines()) mapping_reads += line == "GET /orders/_mapping";
    EXPECT_EQ(mapping_reads, 1u) << "the field types are read once per session";

    request.sort.clear();
    request.cursor = R"({"from":9500})";
    Result<DocumentPage> unsorted = store->find(request);
    ASSERT_FALSE(unsorted);
    EXPECT_EQ(unsorted.error().message,
              "Pages past 10,000 documents need a sort: add one (e.g. { \"timestamp\": \"desc\" }) to page further.");
  }
}

struct PagedThrough {
  std::vector<std::string> keys;
  std::optional<AppError> error;
  std::optional<std::string> before_last;  // the cursor of the page before the last
};

// Next until the last page or a refusal, as the Documents view pages.
PagedThrough page_through(DocumentStore& store, FindRequest request) {
  PagedThrough out;
  for (int pages = 0; pages < 100; ++pages) {
    Result<DocumentPage> page = store.find(request);
    if (!page) {
      out.error = page.error();
      return out;
    }
    for (const DocumentItem& item : page->documents) out.keys.push_back(item.key);
    if (!page->next) return out;
    out.before_last = request.cursor;
    request.cursor = page->next;
  }
  ADD_FAILURE() << "the pages never end";
  return out;
}

// Order keys by (status, order_id) as the seeded orders have them.
std::vector<std::string> order_keys(std::size_t n, bool by_status, bool descending) {
  std::vector<std::size_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = i + 1;
  const char* statuses[] = {"paid", "open", "shipped"};
  if (by_status) {
    std::stable_sort(ids.begin(), ids.end(),
                     [&](std::size_t a, std::size_t b) { return std::string(statuses[a % 3]) < statuses[b % 3]; });
  }
  if (descending) std::reverse(ids.begin(), ids.end());
  std::vector<std::string> keys;
  for (std::size_t id : ids) keys.push_back(fmt::format("orders/{}", id));
  return keys;
}

TEST(EsDocuments, PagingPastTenThousandGivesEveryDocumentOnceOrSaysWhyItStops) {
  EsFake fake({"--orders", "10120"});
  std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
  ASSERT_TRUE(session);
  DocumentStore* store = session->documents();
  ASSERT_NE(store, nullptr);
  const std::vector<std::string> by_id = order_keys(10120, false, false);
  struct Case {
    std::string index;
    std::string sort;
    std::vector<std::string> keys;  // all of them, in order
    std::size_t shown_before_refusal = 0;
    std::string refusal;  // the start of the message
  };
  const Case cases[] = {
      {"orders", "order_id asc", by_id, 0, ""},
      {"orders", "order_id desc", order_keys(10120, false, true), 0, ""},
      {"orders", "status asc, order_id asc", order_keys(10120, true, false), 0, ""},
      // Ties past the window: the point in time's tiebreaker tells them apart.
      {"orders", "status asc", order_keys(10120, true, false), 0, ""},
      {"orders", R"([{"nosuch": {"order": "asc", "unmapped_type": "long"}}])", by_id, 0, ""},
      // What a cluster refuses is said on the first page.
      {"orders", "nosuch asc", {}, 0, "No mapping found for [nosuch] in order to sort on"},
      {"orders", "_id asc", {}, 0, "Fielddata access on the _id field is disallowed"},
      {"orders", "customer.name asc", {}, 0, "Fielddata is disabled on [customer.name] in [orders]."},
      // Only some indices of the alias refuse: the cluster answers with the others' documents.
      {"everything", "order_id asc", {}, 0,
       "1 of 2 shards failed, so documents are missing: No mapping found for [order_id] in order to sort on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index + " sorted by " + c.sort);
    FindRequest request;
    request.object = ObjectRef{ObjectKind::table, "test-cluster", std::nullopt, c.index, std::nullopt};
    request.sort = c.sort;
    request.limit = 1000;
    const PagedThrough paged = page_through(*store, request);
    if (c.refusal.empty()) {
      ASSERT_FALSE(paged.error) << paged.error->message;
      EXPECT_EQ(paged.keys, c.keys);
    } else {
      ASSERT_TRUE(paged.error) << paged.keys.size() << " documents and no refusal";
      EXPECT_TRUE(paged.error->message.starts_with(c.refusal)) << paged.error->message;
      EXPECT_EQ(paged.keys.size(), c.shown_before_refusal);
      EXPECT_EQ(std::set<std::string>(paged.keys.begin(), paged.keys.end()).size(), paged.keys.size())
          << "no document twice";
    }
  }
}

// Pages of 1,000 orders sorted by their status, which has three values.
FindRequest orders_by_status() {
  FindRequest request;
  request.object = ObjectRef{ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt};
  request.sort = "status asc";
  request.limit = 1000;
  return request;
}

// A sort of three values pages on past 10,000 documents in a point in time
// where the cluster has one; elsewhere pages stop at the first tie with the
// reason.
TEST(EsDocuments, TiesPastTenThousandPageOnInAPointInTimeWhereTheClusterHasOne) {
  const std::string tied = "Pages past 10,000 documents go on after the sort values of the last document shown";
  struct Case {
    std::vector<std::string> args;
    std::string switches;
    std::string open;   // the request that opens the point in time; empty: none
    std::string close;  // the one that closes it
    bool pages_to_the_end;
  };
  const Case cases[] = {
      {{}, "", "POST /orders/_pit?keep_alive=1m", "DELETE /_pit", true},
      {{"--version", "7.10.2"}, "", "POST /orders/_pit?keep_alive=1m", "DELETE /_pit", true},
      {{"--distribution", "opensearch", "--version", "2.11.1"}, "",
       "POST /orders/_search/point_in_time?keep_alive=1m", "DELETE /_search/point_in_time", true},
      {{"--version", "7.9.3"}, "", "", "", false},
      {{"--distribution", "opensearch", "--version", "2.3.0"}, "", "", "", false},
      // A point in time the cluster refuses leaves the pages as they were.
      {{}, R"({"pit_refused": 403})", "POST /orders/_pit?keep_alive=1m", "", false},
  };
  const std::vector<std::string> by_status = order_keys(10120, true, false);
  for (const Case& c : cases) {
    std::vector<std::string> args{"--orders", "10120"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(args, " "), c.switches));
    EsFake fake(args);
    if (!c.switches.empty()) fake.set(c.switches);
    std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
    ASSERT_TRUE(session);
    const PagedThrough paged = page_through(*session->documents(), orders_by_status());
    if (c.pages_to_the_end) {
      ASSERT_FALSE(paged.error) << paged.error->message;
      EXPECT_EQ(paged.keys, by_status) << "every document once, in the sort's order";
    } else {
      ASSERT_TRUE(paged.error) << paged.keys.size() << " documents and no refusal";
      EXPECT_TRUE(paged.error->message.starts_with(tied)) << paged.error->message;
      EXPECT_EQ(paged.keys.size(), 9000u);
    }
    const std::vector<std::string> lines = fake.lines();
    const auto count = [&](std::string_view line) { return std::count(lines.begin(), lines.end(), line); };
    if (!c.open.empty()) {
      EXPECT_EQ(count(c.open), 1) << "one point in time for the pages past the window";
    }
    // The last page keeps its point in time for Back; the session's close ends it.
    EXPECT_EQ(fake.state().find("pits")->as_int(), c.close.empty() ? 0 : 1);
    if (c.pages_to_the_end) {
      FindRequest back = orders_by_status();
      back.cursor = paged.before_last;
      Result<DocumentPage> again = session->documents()->find(back);
      ASSERT_TRUE(again) << "Back from the last page: " << again.error().message;
      ASSERT_FALSE(again->documents.empty());
      EXPECT_EQ(again->documents.front().key, by_status[by_status.size() - 120 - again->documents.size()]);
    }
    ASSERT_TRUE(session->close());
    if (!c.close.empty()) {
      const std::vector<std::string> closed = fake.lines();
      EXPECT_GE(std::count(closed.begin(), closed.end(), c.close), 1);
    }
    EXPECT_EQ(fake.state().find("pits")->as_int(), 0) << "no point in time is left open";
  }
}

TEST(EsDocuments, AnExpiredPointInTimeSaysToReloadAndClosingTheSessionEndsOpenOnes) {
  EsFake fake({"--orders", "10120"});
  std::shared_ptr<EsSession> session = open_session(fake.config(), std::nullopt);
  ASSERT_TRUE(session);
  FindRequest request = orders_by_status();
  request.cursor = R"({"from":8000})";
  Result<DocumentPage> page = session->documents()->find(request);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_TRUE(page->next);
  EXPECT_NE(page->next->find("\"pit\":"), std::string::npos) << *page->next;
  EXPECT_EQ(fake.state().find("pits")->as_int(), 1);

  fake.expire_pits();
  request.cursor = page->next;
  Result<DocumentPage> late = session->documents()->find(request);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::not_found);
  EXPECT_EQ(late.error().message, "The point in time these pages are read in has expired: reload the documents to page again.");

  // Pages left halfway: the session's close ends their point in time.
  request.cursor = R"({"from":8000})";
  page = session->documents()->find(request);
  ASSERT_TRUE(page) << page.error().message;
  request.cursor = page->next;
  page = session->documents()->find(request);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(fake.state().find("pits")->as_int(), 1);
  ASSERT_TRUE(session->close());
  EXPECT_EQ(fake.state().find("pits")->as_int(), 0);
}

TEST_F(EsSessionTest, AWindowPastTenThousandIsTheClustersRefusal) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /orders/_search\n{\"from\": 9999, \"size\": 2}",
       "Result window is too large, from + size must be less than or equal to: [10000] but was [10001]."},
      {"GET /orders/_search?scroll=1m\n{\"size\": 10001}",
       "Batch size is too large, size must be less than or equal to: [10000] but was [10001]."},
  };
  for (const auto& [text, refusal] : cases) {
    SCOPED_TRACE(text);
    Result<StatementResult> reply = session_->execute(text, {}, 10, 0);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message.starts_with(refusal)) << reply.error().message;
  }
}

TEST_F(EsSessionTest, FindCountIndexesAndTheRequestOfAPage) {
  DocumentStore* store = session_->documents();
  FindRequest request;
  request.object = ObjectRef{ObjectKind::view, "test-cluster", std::nullopt, "sales", std::nullopt};
  request.filter = "status:paid";
  request.projection = "\"order_id\", \"status\"";
  request.sort = "order_id";
  request.limit = 3;
  Result<DocumentPage> page = store->find(request);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->documents.size(), 3u);
  EXPECT_EQ(page->documents[0].key, "orders/3");
  EXPECT_EQ(page->documents[0].label, "_id: \"3\" \u00b7 orders");
  EXPECT_EQ(page->documents[0].text, "{\n  \"order_id\": 3,\n  \"status\": \"paid\"\n}");
  EXPECT_EQ(page->documents[0].fields[0].type_label, "long");
  EXPECT_EQ(page->next, R"({"from":3})");

  Result<RowCount> paid = store->count(request.object, "status:paid");
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->count, 8);
  EXPECT_TRUE(paid->exact);
  Result<RowCount> bad = store->count(request.object, "{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::syntax);

  Result<std::vector<DocumentIndex>> indexes = store->indexes({ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt});
  ASSERT_TRUE(indexes);
  ASSERT_EQ(indexes->size(), 1u);
  EXPECT_EQ((*indexes)[0].keys, "1 shards \u00b7 1 replicas");
  EXPECT_EQ((*indexes)[0].props.back(), (std::pair<std::string, std::string>{"aliases", "everything, sales"}));
  EXPECT_TRUE(store->indexes({ObjectKind::table, "test-cluster", std::nullopt, "nothing", std::nullopt})->empty());

  Result<std::string> statement = store->find_statement(request);
  ASSERT_TRUE(statement);
  EXPECT_TRUE(statement->starts_with("POST /sales/_search\n{\n  \"query\": {")) << *statement;
  EXPECT_EQ(store->profile().language, "Query DSL");
}

TEST_F(EsSessionTest, DocumentWritesWaitForRefreshAndReadOnlyRefusesThem) {
  DocumentStore* store = session_->documents();
  const ObjectRef orders{ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt};
  Result<std::string> key = store->insert(orders, R"({"order_id": 900, "status": "new"})");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_TRUE(key->starts_with("orders/"));
  json::Value log = fake_.requests();
  EXPECT_EQ(last_request(log).find("path")->as_string(), "/orders/_doc?refresh=wait_for");
  EXPECT_EQ(last_request(log).find("body")->as_string(), R"({"order_id":900,"status":"new"})");

  ASSERT_TRUE(session_->execute("PUT /orders/_doc/a%2Fb\n{\"order_id\": 9}", {}, 1, 0));
  ASSERT_TRUE(store->replace(orders, "orders/a/b", R"({"order_id": 901})"));
  EXPECT_TRUE(fake_.lines().back().starts_with("PUT /orders/_doc/a%2Fb?if_seq_no=")) << fake_.lines().back();
  ASSERT_TRUE(store->remove(orders, "orders/7"));
  EXPECT_EQ(fake_.lines().back(), "DELETE /orders/_doc/7?refresh=wait_for");
  Result<void> gone = store->remove(orders, "orders/7");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(store->count(orders, "")->count, 26);

  Result<std::string> wrong_type = store->insert(orders, R"({"order_id": "nine"})");
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().code, "document_parsing_exception");

  ConnConfig config = fake_.config();
  config.read_only = true;
  std::shared_ptr<EsSession> reader = open_session(config, std::string(kApiKey));
  fake_.reset_log();
  DocumentStore* read_only = reader->documents();
  Result<std::string> refused = read_only->insert(orders, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(refused.error().action, "Edit the connection and turn off Read-only to change data.");
  EXPECT_EQ(read_only->insert(orders, "[1]").error().kind, ErrorKind::invalid_input) << "the document is read first";
  EXPECT_EQ(read_only->replace(orders, "orders", "{}").error().message, "Unknown document.");
  const ImportColumn columns[] = {{"n", "long"}};
  const ImportRow rows[] = {{std::string("1")}};
  EXPECT_EQ(read_only->import_rows(orders, columns, rows).error().kind, ErrorKind::permission);
  EXPECT_TRUE(fake_.lines().empty());
}

// An edit saved after another client deleted or rewrote the document is a
// conflict to reload, never a write that brings the document back.
TEST_F(EsSessionTest, AnEditOfADocumentThatChangedOrWentIsAConflict) {
  DocumentStore* store = session_->documents();
  const ObjectRef orders{ObjectKind::table, "test-cluster", std::nullopt, "orders", std::nullopt};
  const AppError conflict = AppError::not_found("The document changed or was deleted. Reload.");

  ASSERT_TRUE(store->replace(orders, "orders/8", R"({"order_id": 8, "status": "shipped"})"));
  EXPECT_EQ(fake_.lines().back(), "PUT /orders/_doc/8?if_seq_no=0&if_primary_term=1&refresh=wait_for");
  ASSERT_TRUE(store->replace(orders, "orders/8", R"({"order_id": 8, "status": "paid"})"));
  EXPECT_NE(fake_.lines().back(), "PUT /orders/_doc/8?if_seq_no=0&if_primary_term=1&refresh=wait_for")
      << "the second write is conditional on the first one's version";

  ASSERT_TRUE(session_->execute("DELETE /orders/_doc/7", {}, 1, 0));
  const std::int64_t before = store->count(orders, "")->count;
  fake_.reset_log();
  Result<void> edited = store->replace(orders, "orders/7", R"({"order_id": 7})");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), conflict);
  EXPECT_EQ(fake_.lines(), (std::vector<std::string>{"GET /orders/_doc/7"})) << "nothing is written";
  EXPECT_EQ(store->count(orders, "")->count, before);
  Result<void> deleted = store->remove(orders, "orders/7");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), conflict);

  Result<void> no_index = store->replace(orders, "gone-index/1", "{}");
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().code, "index_not_found_exception");
}

TEST_F(EsSessionTest, ABulkImportWithRejectedRowsKeepsTheOthers) {
  DocumentStore* store = session_->documents();
  ASSERT_TRUE(session_->execute("PUT /imported\n{\"mappings\": {\"properties\": {\"n\": {\"type\": \"long\"}}}}", {}, 1, 0));
  const ObjectRef imported{ObjectKind::table, "test-cluster", std::nullopt, "imported", std::nullopt};
  const ImportColumn columns[] = {{"_id", ""}, {"n", "long"}, {"label", ""}};
  std::vector<ImportRow> rows;
  for (int i = 0; i < 10; ++i) {
    rows.push_back({std::to_string(i), i == 3 || i == 8 ? std::string("not a number") : std::to_string(i * 10),
                    std::string("row ") + std::to_string(i)});
  }
  Result<std::uint64_t> written = store->import_rows(imported, columns, rows);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::constraint);
  EXPECT_TRUE(written.error().message.starts_with("2 of 10 documents were rejected: ")) << written.error().message;
  const json::Value sent = last_request(fake_.requests());
  EXPECT_EQ(sent.find("path")->as_string(), "/_bulk?refresh=wait_for");
  EXPECT_EQ(header_of(sent, "Content-Type"), "application/x-ndjson");
  EXPECT_EQ(store->count(imported, "")->count, 8);
  rows.resize(2);
  EXPECT_EQ(store->import_rows(imported, columns, rows), 2u);
}

}  // namespace
}  // namespace cv::elasticsearch
