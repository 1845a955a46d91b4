// The engine against the fake server: connecting, statements with paging,
// cancel and transactions, the catalog, the document store and the faults a
// session must survive.
#include "engines/mongodb/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engines/mongodb/factory.hpp"
#include "engines/mongodb/session_test_util.hpp"

namespace cv::mongodb {
namespace {

using testing::FakeMongo;
using testing::open_ok;

StatementResult run_ok(Session& s, std::string_view text, std::uint32_t rows = 100, std::uint32_t timeout = 0) {
  auto r = s.execute(text, {}, rows, timeout);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message;
  return r ? std::move(*r) : StatementResult{};
}

std::vector<std::string> column_names(const StatementResult& r) {
  std::vector<std::string> out;
  if (r.page) {
    for (const ColumnMeta& c : r.page->columns) out.push_back(c.name);
  }
  return out;
}

TEST(MongoSession, ConnectsAndReportsTheServer) {
  FakeMongo fake;
  auto session = open_ok(fake.request());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server_info().version, "MongoDB 7.0.2");
  EXPECT_EQ(session->server_info().database, "app");
  EXPECT_FALSE(session->server_info().tls.has_value());
  EXPECT_TRUE(session->close().has_value());
  EXPECT_TRUE(session->close().has_value());
}

TEST(MongoSession, PasswordsAreCheckedWithScram) {
  FakeMongo fake(R"({"users": {"ann": "s3cret"}})");
  ConnectRequest good = fake.request();
  good.config.username = "ann";
  good.password = "s3cret";
  for (const char* mechanism : {"", "SCRAM-SHA-1", "SCRAM-SHA-256"}) {
    SCOPED_TRACE(mechanism);
    ConnectRequest r = good;
    if (*mechanism) r.config.properties["auth_mechanism"] = mechanism;
    auto session = open_ok(r);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->server_info().user, "ann");
  }
  ConnectRequest bad = good;
  bad.password = "wrong";
  auto refused = Session::open(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
  EXPECT_THAT(refused.error().message, ::testing::Not(::testing::HasSubstr("wrong")));
}

TEST(MongoSession, SettingsAreCheckedBeforeConnecting) {
  FakeMongo fake;
  struct Case {
    const char* name;
    std::function<void(ConnectRequest&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"blank host", [](ConnectRequest& r) { r.config.host = " , "; }, "Host is required."},
      {"bad port", [](ConnectRequest& r) { r.config.host = "db1:70000"; }, "`db1:70000` has an invalid port."},
      {"read preference", [](ConnectRequest& r) { r.config.properties["read_preference"] = "secondary_preferred"; },
       "Unknown read preference `secondary_preferred`."},
      {"mechanism", [](ConnectRequest& r) {
         r.config.username = "ann";
         r.config.properties["auth_mechanism"] = "scram-sha-256";
       }, "Unknown authentication mechanism `scram-sha-256`."},
      {"host text", [](ConnectRequest& r) { r.config.host = "a?tls=false"; }, "`a?tls=false` is not a host name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest r = fake.request();
    c.change(r);
    auto session = Session::open(r);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(session.error().message, c.message);
  }
}

TEST(MongoSession, HostListsKeepOrderAndPorts) {
  auto hosts = parse_host_list(" db1:27018, ,[::1]:27019 , db3, db1:abc", 27017);
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(*hosts, (std::vector<std::pair<std::string, std::uint16_t>>{
                        {"db1", 27018}, {"::1", 27019}, {"db3", 27017}, {"db1:abc", 27017}}));
  auto colon = parse_host_list("db1:", 27017);
  ASSERT_FALSE(colon.has_value());
  EXPECT_EQ(colon.error().message, "`db1:` has an invalid port.");
}

TEST(MongoSession, RefusedPortIsANetworkError) {
  FakeMongo fake;
  ConnectRequest r = fake.request();
  fake.stop();
  r.config.connect_timeout_secs = 1;
  auto session = Session::open(r);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, ErrorKind::network);
}

// An SRV name is resolved when the client is built; one that resolves
// nowhere is a network failure (which the connection layer may retry), not
// settings that cannot be used. Names under .invalid never resolve.
TEST(MongoSession, UnresolvableSrvNameIsANetworkError) {
  ConnectRequest r;
  r.config.engine = EngineKind::mongodb;
  r.config.host = " cluster0.nowhere.invalid , other.invalid";
  r.config.properties["srv"] = "true";
  r.config.ssl_mode = SslMode::disable;
  r.config.connect_timeout_secs = 2;
  auto session = Session::open(r);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, ErrorKind::network) << session.error().message;
  EXPECT_THAT(session.error().message, ::testing::StartsWith("Cannot resolve the host: "));
  EXPECT_THAT(session.error().message, ::testing::HasSubstr("cluster0.nowhere.invalid"));
  EXPECT_EQ(session.error().action, kNetworkAction);
}

TEST(MongoSession, StatementsWritePageAndUse) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  StatementResult inserted = run_ok(*s, "db.orders.insertMany([{ _id: 1, a: 1 }, { _id: 2, b: 'x' }, { _id: 3 }])");
  EXPECT_EQ(inserted.affected_rows, 3u);
  EXPECT_EQ(inserted.notices, (std::vector<std::string>{"Inserted ids: 1, 2, 3"}));
  EXPECT_EQ(inserted.command_tag, "INSERTMANY");

  StatementResult first = run_ok(*s, "db.orders.find().sort({ _id: 1 })", 2);
  EXPECT_EQ(column_names(first), (std::vector<std::string>{"_id", "a", "b"}));
  ASSERT_TRUE(first.page);
  EXPECT_EQ(first.page->rows.size(), 2u);
  EXPECT_TRUE(first.has_more);
  ASSERT_EQ(first.notices.size(), 1u);
  EXPECT_THAT(first.notices[0], ::testing::StartsWith("Columns come from the first 2 documents;"));
  auto more = s->fetch_more(10);
  ASSERT_TRUE(more.has_value()) << more.error().message;
  ASSERT_EQ(more->rows.size(), 1u);
  EXPECT_EQ(more->rows[0], (CellRow{Cell::number("3"), Cell::null(), Cell::null()}));
  EXPECT_FALSE(more->has_more);
  auto closed = s->fetch_more(10);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "No more rows: the result was closed by a newer query.");

  // Exactly the row limit keeps nothing open.
  StatementResult exact = run_ok(*s, "db.orders.find()", 3);
  EXPECT_FALSE(exact.has_more);

  StatementResult updated = run_ok(*s, "db.orders.updateOne({ _id: 9 }, { $set: { z: 1 } }, { upsert: true })");
  EXPECT_EQ(updated.affected_rows, 1u);
  ASSERT_EQ(updated.notices.size(), 2u);
  EXPECT_EQ(updated.notices[0], "Matched 0 · modified 0");
  EXPECT_EQ(updated.notices[1], "Upserted ids: 9");

  StatementResult use = run_ok(*s, "use sales");
  EXPECT_EQ(use.command_tag, "USE");
  EXPECT_EQ(use.notices, (std::vector<std::string>{"Switched to database sales."}));
  StatementResult counted = run_ok(*s, "db.orders.countDocuments()");
  ASSERT_TRUE(counted.page);
  EXPECT_EQ(counted.page->rows, (std::vector<CellRow>{{Cell::number("0")}}));

  StatementResult dbs = run_ok(*s, "show dbs");
  EXPECT_EQ(dbs.command_tag, "SHOW");
  ASSERT_TRUE(dbs.page);
  EXPECT_EQ(dbs.page->rows.size(), 2u);  // admin and app; sales has no collection yet

  auto dup = s->execute("db.getSiblingDB('app').orders.insertOne({ _id: 1 })", {}, 10, 0);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind, ErrorKind::constraint);
  EXPECT_EQ(dup.error().code, "DuplicateKey");

  auto unknown = s->execute("db.runCommand({ frobnicate: 1 })", {}, 10, 0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(unknown.error().code, "CommandNotFound");

  auto syntax = s->execute("db.orders.find({ a: })", {}, 10, 0);
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind, ErrorKind::syntax);
  EXPECT_EQ(syntax.error().position, 21u);
}

TEST(MongoSession, DistinctBeyondTheRowLimitSaysSo) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  std::string docs;
  for (int i = 0; i < 150; ++i) docs += (i ? ", " : "") + std::string("{ v: ") + std::to_string(i) + " }";
  run_ok(*s, "db.t.insertMany([" + docs + "])");
  StatementResult r = run_ok(*s, "db.t.distinct('v')", 100);
  ASSERT_TRUE(r.page);
  EXPECT_EQ(r.page->rows.size(), 100u);
  EXPECT_EQ(r.notices, (std::vector<std::string>{"Showing the first 100 of 150 documents."}));
  EXPECT_FALSE(r.has_more);
}

TEST(MongoSession, ParametersAndReadOnly) {
  FakeMongo fake;
  ConnectRequest r = fake.request();
  r.config.read_only = true;
  auto s = open_ok(r);
  ASSERT_TRUE(s);
  const ParamValue param{};
  auto with_params = s->execute("db.a.find()", std::span(&param, 1), 10, 0);
  ASSERT_FALSE(with_params.has_value());
  EXPECT_EQ(with_params.error().message,
            "MongoDB statements take no parameters; write the values into the statement.");
  auto write = s->execute("db.a.insertOne({ x: 1 })", {}, 10, 0);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, ErrorKind::permission);
  EXPECT_EQ(write.error().message, "This connection is read-only.");
  // A write spelled through runCommand passes the text check but not the command check.
  auto spelled = s->execute("db.runCommand({ delete: 'a', deletes: [{ q: {}, limit: 0 }] })", {}, 10, 0);
  ASSERT_FALSE(spelled.has_value());
  EXPECT_EQ(spelled.error().kind, ErrorKind::permission);
  auto store_write = s->insert(ObjectRef{ObjectKind::table, "app", std::nullopt, "a", std::nullopt}, "{ x: 1 }");
  ASSERT_FALSE(store_write.has_value());
  EXPECT_EQ(store_write.error().kind, ErrorKind::permission);
}

TEST(MongoSession, TransactionsHoldWritesUntilCommit) {
  FakeMongo fake(R"({"replica_set": "rs0"})");
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  EXPECT_EQ(run_ok(*s, "BEGIN").command_tag, "BEGIN");
  auto again = s->execute("begin", {}, 10, 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "A transaction is already open.");
  run_ok(*s, "db.t.insertOne({ _id: 1 })");
  // Outside the transaction the write is not there yet.
  auto outside = s->count(ObjectRef{ObjectKind::table, "app", std::nullopt, "t", std::nullopt}, "{ _id: 1 }");
  ASSERT_TRUE(outside.has_value()) << outside.error().message;
  EXPECT_EQ(outside->count, 0);
  EXPECT_EQ(run_ok(*s, "COMMIT").command_tag, "COMMIT");
  auto after = s->count(ObjectRef{ObjectKind::table, "app", std::nullopt, "t", std::nullopt}, "{ _id: 1 }");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->count, 1);
  auto none = s->execute("commit", {}, 10, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "No transaction is open.");

  run_ok(*s, "begin");
  run_ok(*s, "db.t.insertOne({ _id: 2 })");
  run_ok(*s, "rollback");
  auto rolled = s->count(ObjectRef{ObjectKind::table, "app", std::nullopt, "t", std::nullopt}, "{ _id: 2 }");
  ASSERT_TRUE(rolled.has_value());
  EXPECT_EQ(rolled->count, 0);
}

TEST(MongoSession, TransactionsOnAStandaloneAreRefused) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  auto begin = s->execute("BEGIN", {}, 10, 0);
  if (begin) {
    // The client may accept the start and leave the refusal to the server.
    auto write = s->execute("db.t.insertOne({ _id: 1 })", {}, 10, 0);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message, "Transactions need a replica set or sharded cluster.");
    EXPECT_EQ(write.error().kind, ErrorKind::unsupported);
  } else {
    EXPECT_EQ(begin.error().message, "Transactions need a replica set or sharded cluster.");
  }
}

TEST(MongoSession, CancelKillsTheHeldOperation) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  run_ok(*s, "db.runCommand({ fakeFault: 1, fault: 'hold', command: 'find' })");
  auto running = std::async(std::launch::async, [&] { return s->execute("db.orders.find()", {}, 10, 0); });
  // Cancel until the statement has started and its operation is seen.
  while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    (void)s->cancel();
  }
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  StatementResult log = run_ok(*s, "db.runCommand({ fakeLog: 1 })");
  bool killed = false;
  for (const CellRow& row : log.page->rows) {
    for (const Cell& cell : row) {
      if (const auto* j = cell.get_if<Cell::Json>()) killed = killed || j->value.find("killOp") != std::string::npos;
    }
  }
  EXPECT_TRUE(killed);
  // The session goes on.
  EXPECT_TRUE(s->execute("db.orders.find()", {}, 10, 0).has_value());
  EXPECT_TRUE(s->cancel().has_value());  // nothing runs
}

// Every broken reply of the fake, with the one outcome each has. A reply
// whose frame or document cannot be read, or that answers in another form or
// to another request, is refused before the client reads it (a malformed
// document and a legacy OP_REPLY once crashed the process): the session is
// lost, once, and every later call fails at once with the same error, until
// the user reconnects. A server that closes the connection after an answer
// is only gone: the next command finds it so, and the one after dials again.
TEST(MongoSession, MalformedFramesLoseTheSessionOnce) {
  FakeMongo fake;
  struct Case {
    const char* fault;
    const char* detail;  // the lost session's; none when the broken reply answers
    bool next_finds_it_closed;
  };
  const Case cases[] = {
      {"bad_length", "Could not read the server's reply.", false},
      {"bad_bson", "Could not read the server's reply.", false},
      {"op_reply", "Could not read the server's reply.", false},
      {"cut_frame", "The server's reply ended before its declared length.", false},
      {"short_frame", "The server stopped sending in the middle of its reply.", false},
      {"wrong_response_to", "Could not read the server's reply.", false},
      {"close", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto s = open_ok(fake.request());
    ASSERT_TRUE(s);
    run_ok(*s, std::string("db.runCommand({ fakeFault: 1, fault: '") + c.fault + "', command: 'count' })");
    auto broken = s->execute("db.orders.count()", {}, 10, 2);
    if (c.detail) {
      ASSERT_FALSE(broken.has_value());
      testing::expect_lost(broken.error(), c.detail);
      // Lost for good: statements, pages and the tree answer at once.
      const auto start = std::chrono::steady_clock::now();
      auto again = s->execute("db.orders.count()", {}, 10, 2);
      ASSERT_FALSE(again.has_value());
      testing::expect_lost(again.error(), c.detail);
      auto tree = s->list_children(std::nullopt);
      ASSERT_FALSE(tree.has_value());
      testing::expect_lost(tree.error(), c.detail);
      auto page = s->query_page("app", "db.orders.find()", {}, CellLimits{});
      ASSERT_FALSE(page.has_value());
      testing::expect_lost(page.error(), c.detail);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
      EXPECT_TRUE(s->close().has_value());
      // A reconnect is a new session, whose statements work.
      auto reconnected = open_ok(fake.request());
      ASSERT_TRUE(reconnected);
      auto next = reconnected->execute("db.orders.count()", {}, 10, 5);
      EXPECT_TRUE(next.has_value()) << next.error().message;
      continue;
    }
    ASSERT_TRUE(broken.has_value()) << broken.error().message;
    if (c.next_finds_it_closed) {
      auto gone = s->execute("db.orders.count()", {}, 10, 5);
      ASSERT_FALSE(gone.has_value());
      EXPECT_EQ(gone.error().kind, ErrorKind::network) << gone.error().message;
    }
    auto next = s->execute("db.orders.count()", {}, 10, 5);
    EXPECT_TRUE(next.has_value()) << next.error().message;
  }
}

// The cursor path: a malformed first batch (find) and a malformed later
// batch (getMore) lose the session like any other reply.
TEST(MongoSession, MalformedCursorRepliesLoseTheSession) {
  FakeMongo fake;
  std::string docs;
  for (int i = 0; i < 300; ++i) docs += (i ? ", " : "") + std::string("{ _id: ") + std::to_string(i) + " }";
  {
    auto s = open_ok(fake.request());
    ASSERT_TRUE(s);
    run_ok(*s, "db.t.insertMany([" + docs + "])");
    run_ok(*s, "db.runCommand({ fakeFault: 1, fault: 'bad_bson', command: 'find' })");
    auto first = s->execute("db.t.find()", {}, 10, 5);
    ASSERT_FALSE(first.has_value());
    testing::expect_lost(first.error(), "Could not read the server's reply.");
  }
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  run_ok(*s, "db.runCommand({ fakeFault: 1, fault: 'bad_bson', command: 'getMore' })");
  StatementResult page = run_ok(*s, "db.t.find()", 10);
  EXPECT_TRUE(page.has_more);
  auto more = s->fetch_more(250);  // beyond the first batch the client holds
  ASSERT_FALSE(more.has_value());
  testing::expect_lost(more.error(), "Could not read the server's reply.");
  auto again = s->fetch_more(10);
  ASSERT_FALSE(again.has_value());
  testing::expect_lost(again.error(), "Could not read the server's reply.");

  auto reconnected = open_ok(fake.request());
  ASSERT_TRUE(reconnected);
  StatementResult whole = run_ok(*reconnected, "db.t.find()", 300);
  ASSERT_TRUE(whole.page.has_value());
  EXPECT_EQ(whole.page->rows.size(), 300u);
}

// A server gone while a result is open fails the next page as a network
// failure. One that restarts between two pages no longer has the cursor:
// whether the next page meets the old connection's reset or the new server's
// unknown cursor depends on whether the client's monitor has dialled the new
// server first, so there only the failure is certain. The session goes on.
TEST(MongoSession, FakeGoneMidCursorIsANetworkError) {
  for (const bool back_before_the_next_page : {false, true}) {
    SCOPED_TRACE(back_before_the_next_page ? "restarted" : "gone");
    FakeMongo fake;
    auto s = open_ok(fake.request());
    ASSERT_TRUE(s);
    std::string docs;
    for (int i = 0; i < 1500; ++i) docs += (i ? ", " : "") + std::string("{ _id: ") + std::to_string(i) + " }";
    run_ok(*s, "db.t.insertMany([" + docs + "])");
    StatementResult first = run_ok(*s, "db.t.find()", 150);
    EXPECT_TRUE(first.has_more);
    if (back_before_the_next_page) {
      fake.restart("{}");
    } else {
      fake.stop();
    }
    // Beyond the 101 + 1000 documents of the first two batches the client holds.
    auto more = s->fetch_more(1400);
    ASSERT_FALSE(more.has_value());
    const AppError& e = more.error();
    if (back_before_the_next_page) {
      EXPECT_TRUE(e.kind == ErrorKind::network || e.code == "CursorNotFound") << e.message;
    } else {
      EXPECT_EQ(e.kind, ErrorKind::network) << e.message;
      fake.restart("{}");
    }
    auto next = s->execute("db.t.find()", {}, 10, 5);
    EXPECT_TRUE(next.has_value()) << next.error().message;
  }
}

}  // namespace
}  // namespace cv::mongodb
