// The Neo4j factory and the interface slots a session answers.
#include "engines/neo4j/factory.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/catalogue.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/testing/holding_peer.hpp"
#include "tests/fakes/neo4j_fake.hpp"

namespace cv::neo4j {
namespace {

using cv::testing::HoldingPeer;
using cv::testing::Neo4jFake;

// Runs against a fake server and covers the good path, an empty host, a wrong password and the
// optional parts of an open session.
TEST(Neo4jFactory, TestConnectionAnswersTheServerAndLeavesNothingOpen) {
  Neo4jFake fake;
  Neo4jFactory factory;
  Result<ServerInfo> info =
      factory.test_connection(ConnectRequest{fake.config(), std::string("secret-pw"), {}});
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->engine, EngineKind::neo4j);
  EXPECT_EQ(info->version, "Neo4j 5.26.0 (enterprise)");
  // Nothing may be left in the fake's transaction list once test_connection has returned.
  EXPECT_TRUE(fake.transactions().as_array().empty());

  // Only the host differs from the config that worked, so the failure comes from the empty host.
  ConnConfig no_host = fake.config();
  no_host.host = "";
  EXPECT_FALSE(factory.test_connection(ConnectRequest{no_host, std::string("secret-pw"), {}}));
  auto wrong = factory.connect(ConnectRequest{fake.config(), std::string("nope"), {}});
  ASSERT_FALSE(wrong);
  // A wrong password has to arrive as auth, not as a general connection failure, because the kind
  // tells the user what to correct.
  EXPECT_EQ(wrong.error().kind, ErrorKind::auth);

  auto session = factory.connect(ConnectRequest{fake.config(), std::string("secret-pw"), {}});
  ASSERT_TRUE(session) << session.error().message;
  // Compares addresses: the session must hand out the one shared Cypher dialect, not an equal
  // copy.
  EXPECT_EQ(&(*session)->dialect(), &cypher_dialect());
  EXPECT_NE((*session)->monitor(), nullptr);
  // A null pointer is how a session says that it lacks a feature, so callers have to test these
  // slots before using them.
  EXPECT_EQ((*session)->user_admin(), nullptr);
  EXPECT_EQ((*session)->key_browser(), nullptr);
  EXPECT_TRUE((*session)->session_options().empty());
  auto script = (*session)->run_script("RETURN 1; RETURN 2", 10, 0);
  // Two different checks: the call itself succeeds, but the value inside is empty, so no script
  // result came back.
  ASSERT_TRUE(script);
  EXPECT_FALSE(*script);
  EXPECT_NE((*session)->documents(), nullptr);
}

// A peer that accepts and then says nothing ends Test connection and
// connect at the connect time-out; one that sends an HTTP reply, whole, cut
// short or dripped, before it was asked is no Neo4j server, and is told so
// in the program's words within the time-out.
TEST(Neo4jFactory, APeerThatStallsEndsTheConnectAtTheConnectTimeOut) {
  using namespace std::chrono_literals;
  // The header promises 40 bytes of body and only one follows, so even the full text is an
  // unfinished reply.
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{";
  const std::string unasked_reply = "it sent an HTTP reply before it was asked";
  struct Case {
    const char* name;
    std::string bytes;
    std::chrono::milliseconds every;
    std::string why;  // empty: the connect times out
  };
  // The first 24 bytes hold the whole status line and the word "Content"; the first 12 stop after
  // "HTTP/1.1 200". Both are still recognised as HTTP. The dripped reply gets the same general
  // wording as junk.
  const Case cases[] = {
      {"silent", "", 0ms, ""},
      {"half a reply", reply.substr(0, 24), 0ms, unasked_reply},
      {"a status line cut short", reply.substr(0, 12), 0ms, unasked_reply},
      {"a reply dripped", reply, 500ms, "it sent bytes before it was asked"},
      {"junk", cv::testing::kJunkBytes, 0ms, "it sent bytes before it was asked"},
  };
  Neo4jFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for each case, created before the config because its port goes into it.
    HoldingPeer peer(c.bytes, c.every);
    ConnConfig config;
    config.engine = EngineKind::neo4j;
    config.host = "127.0.0.1";
    config.port = peer.port();
    config.username = "neo4j";
    // With TLS off, the bytes the peer sends are judged as plain text and no handshake comes
    // first.
    config.ssl_mode = SslMode::disable;
    for (const std::uint32_t secs : {3u}) {
      config.connect_timeout_secs = secs;
      const std::chrono::milliseconds bound(secs * 1000);
      for (const bool test : {true, false}) {
        SCOPED_TRACE(fmt::format("{} with {} s", test ? "test_connection" : "connect", secs));
        const ConnectRequest request{config, std::string("pw"), {}};
        const auto start = std::chrono::steady_clock::now();
        // The two calls return different Result types, so each lambda reduces its own to an
        // optional error and one set of checks serves both.
        const std::optional<AppError> error = test ? [&] {
        auto r = factory.test_connection(request);
        return r ? std::nullopt : std::optional(r.error());
      }() : [&] {
        auto r = factory.connect(request);
        return r ? std::nullopt : std::optional(r.error());
      }();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(error);
        if (c.why.empty()) {
          EXPECT_EQ(error->kind, ErrorKind::timeout) << error->message;
          EXPECT_EQ(error->message, fmt::format("Timed out connecting to 127.0.0.1:{}.", peer.port()));
          // With 3 seconds configured, the silent peer must end the call between 2.9 and 3.4
          // seconds. The lower bound catches a call that gives up early, the upper one a call that
          // overruns.
          EXPECT_GE(took, bound - 100ms);
          EXPECT_LT(took, bound + 400ms);
        } else {
          EXPECT_EQ(error->kind, ErrorKind::network) << error->message;
          EXPECT_EQ(error->message, fmt::format("The server at 127.0.0.1:{} does not answer as a Neo4j server: {}.",
                                                peer.port(), c.why));
          // Unasked bytes are enough to decide, so the answer must come before the time-out runs
          // out.
          EXPECT_LT(took, bound);
        }
      }
    }
  }
}

// The factory takes its capabilities from the shared catalogue by engine kind, so this test pins
// the Neo4j entry there. A change to that entry has to be matched here.
TEST(Neo4jFactory, CapabilitiesClaimOnlyWhatIsBuilt) {
  const Capabilities c = Neo4jFactory().capabilities();
  EXPECT_TRUE(c.query_editor);
  EXPECT_TRUE(c.cancel);
  EXPECT_TRUE(c.transactions);
  EXPECT_TRUE(c.explorer);
  EXPECT_TRUE(c.explain);
  EXPECT_TRUE(c.monitoring);
  EXPECT_TRUE(c.import_export);
  EXPECT_FALSE(c.grid_edit);
  EXPECT_FALSE(c.ddl);
  EXPECT_FALSE(c.schemas);
  EXPECT_FALSE(c.schema_diff);
  EXPECT_FALSE(c.backup);
}

// Each row compares one piece of generated Cypher with its exact text, and the row's name shows up
// when it fails.
TEST(Neo4jDialect, CypherFormsSlotBySlot) {
  const SqlDialect& d = cypher_dialect();
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  ObjectRef in_db;
  in_db.database = "movies";
  in_db.name = "Person";
  // A backtick inside a name is doubled, while quotes and backslashes in a string literal take a
  // backslash. Placeholders are $p and the number, and the type "Integer" changes nothing. The
  // contains filter lowers both sides, so case does not matter, and toString lets it work on
  // values that are not text. An offset of 0 writes no SKIP.
  const Case cases[] = {
      {"quote", d.quote_identifier("a`b"), "`a``b`"},
      {"quote if needed", d.quote_if_needed("my label"), "`my label`"},
      {"bare", d.quote_if_needed("Person"), "Person"},
      {"literal", d.string_literal("it's \\"), "'it\\'s \\\\'"},
      {"typed placeholder", d.typed_placeholder(3, "Integer"), "$p3"},
      {"placeholder", d.placeholder(2), "$p2"},
      {"cast", d.cast_to_text("n.x"), "toString(n.x)"},
      {"select", d.select_expression("n.x", "Integer"), "toString(n.x)"},
      {"contains", d.contains_filter("n.x", "$p1"), "toLower(toString(n.x)) CONTAINS toLower($p1)"},
      {"namespace", d.object_namespace(in_db).value_or("<none>"), "movies"},
      {"no namespace", d.object_namespace(ObjectRef{}).value_or("<none>"), "<none>"},
      {"limit", d.limit_offset("MATCH (n) RETURN n", false, 0, 10), "MATCH (n) RETURN n LIMIT 10"},
      {"skip", d.limit_offset("MATCH (n) RETURN n", true, 20, 10),
       "MATCH (n) RETURN n SKIP 20 LIMIT 10"},
      {"commit", std::string(d.commit_statement()), "COMMIT"},
      {"rollback", std::string(d.rollback_statement()), "ROLLBACK"},
      {"begin", std::string(d.begin_statement()), "BEGIN"},
      {"copy", std::string(d.copy_structure_clause()), "INCLUDING ALL"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(d.flavor(), Flavor::cypher);
  EXPECT_FALSE(d.is_key_type("String"));
  EXPECT_FALSE(d.identity_clause());
  EXPECT_FALSE(d.identity_excludes_default());
  EXPECT_FALSE(d.emulates_offset());
}

}  // namespace
}  // namespace cv::neo4j
