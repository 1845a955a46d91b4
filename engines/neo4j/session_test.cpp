// A Neo4j session against the Query API fake: connecting, the editor's
// statements and local commands, transactions, paging, cancel and time-out,
// and replies that are too big, cut or not JSON.
#include "engines/neo4j/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/json/writer.hpp"
#include "tests/fakes/neo4j_fake.hpp"

namespace cv::neo4j {
namespace {

using namespace std::chrono_literals;
using cv::testing::Neo4jFake;

// The fake accepts this password; the connect test passes "wrong" to the same fake and gets an
// auth error.
constexpr const char* kPassword = "secret-pw";

// Hands back the plain Result, so a test can look at the error of a failed connect. The password
// is an optional taken by value and moved into the request. The tick is the keep-alive interval:
// tests that need a keep-alive soon pass 100 or 200 ms, and one that must not see any passes 60 s.
Result<std::shared_ptr<Neo4jSession>> try_open(const ConnConfig& config,
                                               std::optional<std::string> password = kPassword,
                                               std::chrono::milliseconds tick = kKeepAliveTick) {
  return Neo4jSession::open(ConnectRequest{config, std::move(password), std::nullopt}, tick);
}

// The fake is an unnamed parameter and is not used here; what decides the server is the config. A
// failed connect is recorded as a test failure and gives a null pointer, so a caller has to assert
// the pointer before it uses the session.
std::shared_ptr<Neo4jSession> open_session(Neo4jFake&, ConnConfig config,
                                           std::chrono::milliseconds tick = kKeepAliveTick) {
  auto session = try_open(config, kPassword, tick);
  // ADD_FAILURE rather than a fatal assertion, because those return without a value and this
  // function has to return a pointer.
  if (!session) ADD_FAILURE() << session.error().message;
  return session ? *session : nullptr;
}

// A null cell becomes "<null>", which keeps it apart from an empty string in a comparison.
std::string cell_text(const Cell& cell) { return cell_display_text(cell).value_or("<null>"); }

// The logged requests whose statement is `text`.
std::vector<json::Value> logged(Neo4jFake& fake, std::string_view text) {
  std::vector<json::Value> out;
  // Held in a named value because the loop walks an array inside it. Calling as_array() on the
  // temporary in the loop header could leave the loop on a destroyed log.
  const json::Value log = fake.requests();
  for (const json::Value& r : log.as_array()) {
    // The match is on the whole text as it was sent. A read that got the row cap is therefore
    // looked up with "\nLIMIT 100001" at its end, and not as the test typed it. Matches keep the
    // order of the log, so back() is the latest one. Every entry must carry a statement key, as
    // the pointer is not checked.
    if (r.find("statement")->as_string() == text) out.push_back(r);
  }
  return out;
}

// Serves two ends: it tells whether a write is visible, and whether the session can still run a
// statement. An error comes back as text, so a comparison with "3" fails with the server's message
// in the output instead of reading a missing page.
std::string count_people(Neo4jSession& session) {
  auto result = session.execute("MATCH (n:Person) RETURN count(n) AS count", {}, 10, 0);
  if (!result) return "error: " + result.error().message;
  return cell_text(result->page->rows.at(0).at(0));
}

class Neo4jSessionTest : public ::testing::Test {
 protected:
  // Opens a session for each test against a fake of its own, so scripts, data and transactions do
  // not leak from one test to the next.
  void SetUp() override {
    session_ = open_session(fake_, fake_.config());
    // A fatal assertion in SetUp keeps the test body from running, so the tests can use session_
    // without a check.
    ASSERT_TRUE(session_);
    // Empties the request log, so that the requests made while connecting are not counted among
    // those of the test.
    fake_.reset();
  }
  // Declared before the session, so it is destroyed after it. Closing a session may still have a
  // rollback or a cancel's search to send, and the fake must be there to answer.
  Neo4jFake fake_;
  std::shared_ptr<Neo4jSession> session_;
};

TEST(Neo4jEditorText, LocalCommandsAreRecognisedOnlyInTheirExactShape) {
  struct Case {
    std::string text;
    EditorCommandKind kind;
    std::string database;
  };
  // The keyword has to stand alone, in any case, with white space around it, and that includes
  // U+00A0, U+2003 and U+3000. Semicolons at the end are dropped while they touch: "BEGIN;;" is
  // local, "BEGIN; ;" is not. USE takes one name, with or without backticks; a name with a space,
  // two names or none make it a statement for the server, with no database set.
  const Case cases[] = {
      {"begin", EditorCommandKind::begin, ""},
      {"  BEGIN; ", EditorCommandKind::begin, ""},
      {"Begin ;", EditorCommandKind::begin, ""},
      {"BEGIN;;", EditorCommandKind::begin, ""},
      {"BEGIN; ;", EditorCommandKind::server, ""},
      {"BEGIN TRANSACTION", EditorCommandKind::server, ""},
      {"commit", EditorCommandKind::commit, ""},
      {"COMMIT WORK", EditorCommandKind::server, ""},
      {"\u00a0rollback\u2003", EditorCommandKind::rollback, ""},
      {"USE `movies`", EditorCommandKind::use, "movies"},
      {":use movies;", EditorCommandKind::use, "movies"},
      {"use\u3000movies", EditorCommandKind::use, "movies"},
      {"USE `my db`", EditorCommandKind::server, ""},
      {"USE a b", EditorCommandKind::server, ""},
      {"USE", EditorCommandKind::server, ""},
      {"MATCH (n) RETURN n", EditorCommandKind::server, ""},
  };
  for (const Case& c : cases) {
    const EditorCommand command = classify_editor_statement(c.text);
    EXPECT_EQ(command.kind, c.kind) << c.text;
    EXPECT_EQ(command.database, c.database) << c.text;
  }
}

TEST(Neo4jEditorText, OnlyPlainReadsWithoutTheirOwnLimitGetTheRowCap) {
  struct Case {
    std::string text;
    bool capped;
  };
  // What counts is a LIMIT on the last RETURN. One after an earlier WITH does not bound the
  // result, so that read is still capped, and n.limit or the label Limit is a name and not the
  // clause. Writes, CALL, EXPLAIN and a text without a RETURN are left alone. The semicolon case
  // is false because appended text would land behind it; execute() has removed it before the cap
  // is added.
  const Case cases[] = {
      {"MATCH (n) RETURN n", true},
      {"MATCH (n) RETURN n LIMIT 5", false},
      {"MATCH (n) WITH n LIMIT 5 RETURN n", true},
      {"MATCH (n) RETURN n.limit", true},
      {"MATCH (n:Limit) RETURN n", true},
      {"RETURN 1", true},
      {"optional match (n) return n", true},
      {"UNWIND [1, 2] AS x RETURN x", true},
      {"MATCH (n) RETURN [x IN range(1, 3) | x] LIMIT 2", false},
      {"MATCH (n) RETURN n, [(n)-->(m) | m][0..3]", true},
      {"MATCH (n) RETURN n ORDER BY n.name", true},
      {"MATCH (n) RETURN n LIMIT 5 UNION MATCH (m) RETURN m", false},
      {"MATCH (n) SET n.x = 1 RETURN n", false},
      {"CALL db.labels()", false},
      {"MATCH (n) CALL { RETURN 1 } RETURN n", false},
      {"CREATE (n) RETURN n", false},
      {"MATCH (n) WITH n RETURN count(*) AS c", true},
      {"MATCH (n) RETURN n;", false},
      {"MATCH (n) WITH n", false},
      {"// a note\nMATCH (n) RETURN n", true},
      {"EXPLAIN MATCH (n) RETURN n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(needs_row_cap(c.text), c.capped) << c.text;
}

TEST(Neo4jConnect, DiscoveryThenTheVersionProbeOnTheTrimmedDatabase) {
  struct Case {
    std::string database;
    std::string expected;
  };
  // A database of blanks and an empty one both fall back to neo4j, and " movies " is trimmed
  // before it reaches the path of a request.
  const Case cases[] = {{"   ", "neo4j"}, {" movies ", "movies"}, {"", "neo4j"}};
  for (const Case& c : cases) {
    Neo4jFake fake;
    ConnConfig config = fake.config();
    config.database = c.database;
    auto session = open_session(fake, config);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->server_info().version, "Neo4j 5.26.0 (enterprise)");
    EXPECT_EQ(session->server_info().database, c.expected);
    EXPECT_EQ(session->current_database(), c.expected);
    EXPECT_EQ(session->server_info().user, "neo4j");
    EXPECT_FALSE(session->server_info().tls);
    const json::Value log = fake.requests();
    // Fatal, because the checks below index both entries. Exactly two requests also shows that
    // connecting sends nothing beyond the discovery and the probe.
    ASSERT_EQ(log.as_array().size(), 2u);
    const json::Value& discovery = log.as_array()[0];
    EXPECT_EQ(discovery.find("method")->as_string(), "GET");
    EXPECT_EQ(discovery.find("path")->as_string(), "/");
    EXPECT_EQ(discovery.find("accept")->as_string(), "application/json");
    // Discovery goes out without credentials; the probe is the first request that carries them, so
    // a wrong password can show no earlier than there.
    EXPECT_FALSE(discovery.find("auth")->as_bool());
    const json::Value& probe = log.as_array()[1];
    // The probe runs on the chosen database and not on a fixed one. That is how a database which
    // does not exist is already an error at connect time.
    EXPECT_EQ(probe.find("path")->as_string(), "/db/" + c.expected + "/query/v2");
    EXPECT_EQ(probe.find("statement")->as_string(), "CALL dbms.components() YIELD versions, edition");
    EXPECT_EQ(probe.find("accessMode")->as_string(), "READ");
    EXPECT_EQ(probe.find("accept")->as_string(), "application/vnd.neo4j.query");
    EXPECT_EQ(probe.find("content_type")->as_string(), "application/vnd.neo4j.query");
    EXPECT_EQ(probe.find("user_agent")->as_string(), "Corvalith");
    EXPECT_TRUE(probe.find("auth")->as_bool());
  }
}

TEST(Neo4jConnect, FailuresSayWhatWentWrong) {
  Neo4jFake fake;
  // A second server that answers with a web page, for the case of a port that speaks HTTP but not
  // the Query API.
  Neo4jFake html({"--html"});
  ConnConfig missing_db = fake.config();
  missing_db.database = "nope";
  ConnConfig refused = fake.config();
  {
    Neo4jFake gone;
    // Starting a fake and letting it go out of scope yields a port on which nothing listens any
    // more. The rest of the config stays that of the running fake, so the refused port is the one
    // difference.
    refused.port = static_cast<std::uint16_t>(gone.port());
  }
  struct Case {
    std::string name;
    ConnConfig config;
    std::optional<std::string> password;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"wrong password", fake.config(), std::string("wrong"), ErrorKind::auth,
       "The user name or password was not accepted."},
      {"html", html.config(), std::string(kPassword), ErrorKind::server,
       "Neo4j answered HTTP 404 Not Found with a body that is not JSON. Is this the HTTP port?"},
      {"database", missing_db, std::string(kPassword), ErrorKind::not_found,
       "Database does not exist. Database name: 'nope'."},
      {"refused", refused, std::string(kPassword), ErrorKind::network, ""},
  };
  for (const Case& c : cases) {
    auto session = try_open(c.config, c.password);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().kind, c.kind) << c.name << ": " << session.error().message;
    // An empty message in the table means that just the kind is compared, which suits the refused
    // connection, whose text is not pinned here.
    if (!c.message.empty()) {
      EXPECT_EQ(session.error().message, c.message) << c.name;
    }
    // The message must not repeat the password that was typed, since it can end up on screen or in
    // a log.
    EXPECT_EQ(session.error().message.find("wrong"), std::string::npos) << c.name;
  }
  // The advice travels in its own field, apart from the message, so it is checked separately.
  auto wrong = try_open(fake.config(), std::string("wrong"));
  EXPECT_EQ(wrong.error().action, "Check the credentials of this connection.");
}

TEST_F(Neo4jSessionTest, AReadIsTaggedCappedAndPagedFromTheRowsItKept) {
  auto first = session_->execute("UNWIND range(1, 1200) AS x RETURN x;", {}, 500, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->page);
  EXPECT_EQ(first->page->columns.at(0).name, "x");
  EXPECT_EQ(first->page->columns.at(0).type_name, "Integer");
  EXPECT_EQ(first->page->rows.size(), 500u);
  EXPECT_EQ(cell_text(first->page->rows.front().at(0)), "1");
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->command_tag, "UNWIND");
  // The text sent has lost its semicolon and gained the cap. 100001 is one more than the 100000
  // rows the session keeps, so a result that was cut can be told from one that has exactly 100000
  // rows.
  const std::vector<json::Value> sent = logged(fake_, "UNWIND range(1, 1200) AS x RETURN x\nLIMIT 100001");
  ASSERT_EQ(sent.size(), 1u);
  // This tag is what a cancel later searches for among the server's transactions, so an editor
  // statement has to carry one.
  EXPECT_EQ(sent[0].find("tag")->as_string().size(), 32u);
  // On a connection that may write, an editor statement states no access mode, not even for a
  // read.
  EXPECT_TRUE(sent[0].find("accessMode")->is_null());

  // 1200 rows less the 500 of the first page leave 700: a page of 500 with more to come, then 200
  // with none. A further call after the end is no error; it gives an empty page.
  const std::pair<std::size_t, bool> pages[] = {{500, true}, {200, false}, {0, false}};
  std::string last = "500";
  for (const auto& [rows, more] : pages) {
    auto page = session_->fetch_more(500);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->rows.size(), rows);
    EXPECT_EQ(page->has_more, more);
    if (!page->rows.empty()) {
      // Each page has to go on where the one before ended: 501 after 500, then 1001 after 1000. A
      // row lost or repeated at a page border would show here.
      EXPECT_EQ(cell_text(page->rows.front().at(0)), std::to_string(std::stoi(last) + 1));
      last = cell_text(page->rows.back().at(0));
    }
  }
  EXPECT_EQ(last, "1200");

  // Any statement, a local one too, drops what the last one left.
  ASSERT_TRUE(session_->execute("UNWIND range(1, 10) AS x RETURN x", {}, 2, 0));
  // COMMIT fails as no transaction is open, and it still has to clear the 8 rows that the
  // statement above left behind. Otherwise a later fetch would show rows of a statement the user
  // has moved on from.
  ASSERT_FALSE(session_->execute("COMMIT", {}, 1, 0));
  EXPECT_TRUE(session_->fetch_more(100)->rows.empty());
}

TEST_F(Neo4jSessionTest, MoreRowsThanTheCapAreDroppedWithANotice) {
  // A CALL does not get the LIMIT, so the server really sends all 200000 rows and the session
  // itself has to stop keeping them at the bound.
  fake_.script(R"j({"CALL big.rows()": {"rows": 200000}})j");
  auto result = session_->execute("CALL big.rows()", {}, 1000, 0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->page->rows.size(), 1000u);
  std::size_t total = result->page->rows.size();
  // Ends on the page that reports no more rows. After the first 1000 rows come 50000 and then
  // 49000, which makes 100000.
  while (true) {
    auto page = session_->fetch_more(50000);
    ASSERT_TRUE(page);
    total += page->rows.size();
    if (!page->has_more) break;
  }
  EXPECT_EQ(total, 100000u);
  EXPECT_EQ(result->notices, (std::vector<std::string>{
                                 "Only the first 100000 rows are kept. Add LIMIT or a more selective MATCH "
                                 "to see the rest."}));
}

TEST_F(Neo4jSessionTest, ParametersAreBoundByNameAndCounted) {
  // The script is keyed by the text that arrives, so it includes the appended LIMIT. The values in
  // the reply do not matter here; the test looks at what was sent.
  fake_.script(R"j({"RETURN $name AS name, $age AS age\nLIMIT 100001": {"fields": ["name", "age"],
                   "values": [[{"$type": "String", "_value": "x"}, {"$type": "Integer", "_value": "3"}]]}})j");
  // Values are given by position and matched to the parameters in the order of the statement:
  // "Ann" to name, "41" to age. Both are JSON strings, yet "41" goes out as an Integer, so the
  // type is worked out from the text.
  const std::vector<ParamValue> two = {json::Value("Ann"), json::Value("41")};
  auto bound = session_->execute("RETURN $name AS name, $age AS age", two, 10, 0);
  ASSERT_TRUE(bound) << bound.error().message;
  const json::Value sent = logged(fake_, "RETURN $name AS name, $age AS age\nLIMIT 100001").at(0);
  EXPECT_EQ(json::to_json(*sent.find("parameters")),
            R"({"name":{"$type":"String","_value":"Ann"},"age":{"$type":"Integer","_value":"41"}})");

  const std::vector<ParamValue> one = {json::Value("1")};
  auto extra = session_->execute("RETURN 1", one, 10, 0);
  ASSERT_FALSE(extra);
  // The count is compared before the values are bound, so a surplus value is an error and is not
  // dropped silently.
  EXPECT_EQ(extra.error().message, "The statement has 0 parameter(s) but 1 value(s) were given.");
  // Without values the statement goes as it is and the server judges it.
  auto none = session_->execute("RETURN $name AS name, $age AS age", {}, 10, 0);
  ASSERT_TRUE(none);
  // The body has no parameters key at all when no values were given, rather than an empty object.
  EXPECT_EQ(json::to_json(*logged(fake_, "RETURN $name AS name, $age AS age\nLIMIT 100001").back().find("keys")),
            R"(["statement","includeCounters"])");
}

TEST_F(Neo4jSessionTest, ATransactionSeesItsOwnWritesUntilItIsRolledBackOrCommitted) {
  // The fake starts with three people; the counts 4 and 3 below are measured against that.
  EXPECT_EQ(count_people(*session_), "3");
  auto begun = session_->execute("BEGIN", {}, 1, 0);
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(begun->command_tag, "BEGIN");
  EXPECT_EQ(begun->notices, std::vector<std::string>{"Transaction started."});
  // Taken while the transaction is open, because its id and affinity are needed for the checks on
  // the log further down.
  const std::optional<QueryApiTransaction> tx = session_->open_transaction();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->database, "neo4j");
  EXPECT_EQ(tx->affinity, "fake-affinity-" + tx->id);

  auto created = session_->execute("CREATE (n:Person {name: 'Dan', age: 5}) RETURN n", {}, 10, 0);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->command_tag, "CREATE");
  // Not the sum of the counters in the notice: 1 node, 2 properties and 1 label would make 4.
  EXPECT_EQ(created->affected_rows, 3u);
  EXPECT_EQ(created->notices.at(0), "1 node created, 2 properties set, 1 label added");
  EXPECT_EQ(count_people(*session_), "4");
  const json::Value in_tx = logged(fake_, "CREATE (n:Person {name: 'Dan', age: 5}) RETURN n").at(0);
  // Inside a transaction the statement goes to the transaction's own path. On the plain path it
  // would run in a transaction of its own, and ROLLBACK would not undo it.
  EXPECT_EQ(in_tx.find("path")->as_string(), "/db/neo4j/query/v2/tx/" + tx->id);
  // The affinity received at BEGIN is sent back with the statement, which ties the request to the
  // server that holds the transaction.
  EXPECT_EQ(in_tx.find("affinity")->as_string(), "fake-affinity-" + tx->id);

  // Both refusals leave the transaction as it was; the ROLLBACK that follows still finds it open.
  EXPECT_EQ(session_->execute("BEGIN", {}, 1, 0).error().message, "A transaction is already open.");
  EXPECT_EQ(session_->execute("USE movies", {}, 1, 0).error().message,
            "Commit or roll back the transaction before switching databases.");
  auto rolled = session_->execute("ROLLBACK", {}, 1, 0);
  ASSERT_TRUE(rolled) << rolled.error().message;
  EXPECT_EQ(rolled->notices, std::vector<std::string>{"Transaction rolled back."});
  EXPECT_EQ(count_people(*session_), "3");
  EXPECT_EQ(session_->execute("ROLLBACK", {}, 1, 0).error().message, "No transaction is open.");

  ASSERT_TRUE(session_->execute("BEGIN", {}, 1, 0));
  ASSERT_TRUE(session_->execute("CREATE (n:Person {name: 'Eve'})", {}, 10, 0));
  // Typed in lower case and with a semicolon, to show that execute() takes the forms the
  // classifier recognises.
  auto committed = session_->execute("commit;", {}, 1, 0);
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(committed->command_tag, "COMMIT");
  EXPECT_EQ(count_people(*session_), "4");
  // Asks the fake itself, so that a transaction the session has forgotten but the server still
  // holds would be noticed.
  EXPECT_TRUE(fake_.transactions().as_array().empty());
}

TEST_F(Neo4jSessionTest, EveryRequestFormTakesTheSuccessStatusTheServerAnswers) {
  // The method, path and status of the last request the fake answered.
  const auto last = [&] {
    const json::Value log = fake_.requests();
    const json::Value& r = log.as_array().back();
    const json::Value* status = r.find("status");
    return r.find("method")->as_string() + " " + r.find("path")->as_string() + " " +
           (status != nullptr && status->is_number() ? std::to_string(status->as_int()) : "<none>");
  };
  EXPECT_EQ(count_people(*session_), "3");
  // A statement, BEGIN and COMMIT are all answered with 202, and the rollback's DELETE with 200. A
  // session that took just one of them for success would report work as failed that the server had
  // done.
  EXPECT_EQ(last(), "POST /db/neo4j/query/v2 202");
  ASSERT_TRUE(session_->execute("BEGIN", {}, 1, 0));
  EXPECT_EQ(last(), "POST /db/neo4j/query/v2/tx 202");
  // Read before the COMMIT, since the session drops its transaction once that has succeeded and
  // the id would be gone.
  const std::string tx = session_->open_transaction()->id;
  ASSERT_TRUE(session_->execute("CREATE (n:Person {name: 'Eve'})", {}, 10, 0));
  EXPECT_EQ(last(), "POST /db/neo4j/query/v2/tx/" + tx + " 202");
  auto committed = session_->execute("COMMIT", {}, 1, 0);
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(last(), "POST /db/neo4j/query/v2/tx/" + tx + "/commit 202");
  EXPECT_EQ(count_people(*session_), "4");
  ASSERT_TRUE(session_->execute("BEGIN", {}, 1, 0));
  const std::string second = session_->open_transaction()->id;
  auto rolled = session_->execute("ROLLBACK", {}, 1, 0);
  ASSERT_TRUE(rolled) << rolled.error().message;
  EXPECT_EQ(last(), "DELETE /db/neo4j/query/v2/tx/" + second + " 200");

  // A reply under "raw" is sent as it stands, which makes it possible to pair a body with a status
  // that does not fit it. That is what most of these cases are about.
  fake_.script(R"j({
    "CALL ok200()": {"status": 200, "fields": ["a"], "values": [[{"$type": "Integer", "_value": "1"}]]},
    "CALL ok202()": {"fields": ["a"], "values": [[{"$type": "Integer", "_value": "1"}]]},
    "CALL ok204()": {"raw": "", "status": 204},
    "CALL syntax400()": {"error": {"code": "Neo.ClientError.Statement.SyntaxError", "message": "Invalid input 'X'"}},
    "CALL forbidden403()": {"error": {"code": "Neo.ClientError.Security.Forbidden", "message": "Denied", "status": 403}},
    "CALL errors202()": {"raw": "{\"errors\":[{\"code\":\"Neo.ClientError.Statement.TypeError\",\"message\":\"bad type\"}]}", "status": 202},
    "CALL unknown500()": {"raw": "{\"errors\":[{\"code\":\"Neo.DatabaseError.General.UnknownError\",\"message\":\"boom\"}]}", "status": 500},
    "CALL moved302()": {"raw": "", "status": 302},
    "CALL busy503()": {"raw": "{}", "status": 503},
    "CALL empty202()": {"raw": "", "status": 202},
    "CALL null202()": {"raw": "null", "status": 202},
    "CALL number202()": {"raw": " 5 ", "status": 202},
    "CALL object202()": {"raw": "{}", "status": 202},
    "CALL nulldata202()": {"raw": "{\"data\":null}", "status": 202},
    "CALL noerrors202()": {"raw": "{\"errors\":[]}", "status": 202},
    "CALL nofields202()": {"raw": "{\"data\":{\"values\":[]}}", "status": 202},
    "CALL empty200()": {"raw": "", "status": 200},
    "CALL null200()": {"raw": "null", "status": 200}})j");
  struct Case {
    std::string statement;
    std::optional<ErrorKind> kind;  // none: a success
    std::string message;
  };
  // Errors in the body come first, whatever the status: errors202 fails with "bad type" although
  // 202 means accepted. The code of the error picks the kind. Without such an error a status
  // outside the success range is reported by its number and name, as for busy503. A success status
  // alone is not enough; the body must hold the fields of a result.
  const Case cases[] = {
      {"CALL ok200()", std::nullopt, ""},
      {"CALL ok202()", std::nullopt, ""},
      // No content is no result either.
      {"CALL ok204()", ErrorKind::server, "Neo4j answered HTTP 204 No Content without a result."},
      {"CALL syntax400()", ErrorKind::syntax, "Invalid input 'X'"},
      {"CALL forbidden403()", ErrorKind::permission, "Denied"},
      {"CALL errors202()", ErrorKind::syntax, "bad type"},
      {"CALL unknown500()", ErrorKind::server, "boom"},
      {"CALL moved302()", ErrorKind::server, "Neo4j answered HTTP 302 Found."},
      {"CALL busy503()", ErrorKind::server, "Neo4j answered HTTP 503 Service Unavailable."},
      // An accepted statement is answered with an object, never with nothing.
      {"CALL empty202()", ErrorKind::server, "Neo4j answered HTTP 202 Accepted without a result."},
      {"CALL null202()", ErrorKind::server, "Neo4j answered HTTP 202 Accepted without a result."},
      {"CALL number202()", ErrorKind::server, "Neo4j answered HTTP 202 Accepted without a result."},
      // An object without the statement's data says nothing of its outcome.
      {"CALL object202()", ErrorKind::server, "Neo4j answered HTTP 202 Accepted without a result."},
      {"CALL nulldata202()", ErrorKind::server, "Neo4j answered HTTP 202 Accepted without a result."},
      {"CALL noerrors202()", ErrorKind::server, "Neo4j answered HTTP 202 Accepted without a result."},
      {"CALL nofields202()", ErrorKind::server, "Neo4j answered HTTP 202 Accepted without a result."},
      {"CALL empty200()", ErrorKind::server, "Neo4j answered HTTP 200 OK without a result."},
      {"CALL null200()", ErrorKind::server, "Neo4j answered HTTP 200 OK without a result."},
  };
  // All cases run on one session, so a bad reply that spoiled it would also break the cases after
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto result = session_->execute(c.statement, {}, 10, 0);
    if (!c.kind) {
      ASSERT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, *c.kind);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST_F(Neo4jSessionTest, AFailedStatementEndsTheTransactionButANetworkFailureKeepsIt) {
  // The key already has a LIMIT, so the session sends the text unchanged and the script matches
  // it. The reply breaks off part way.
  fake_.script(R"j({"MATCH (n) RETURN n LIMIT 1": {"values": [], "cut_after": 10}})j");
  ASSERT_TRUE(session_->execute("BEGIN", {}, 1, 0));
  auto cut = session_->execute("MATCH (n) RETURN n LIMIT 1", {}, 10, 0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::network);
  // A broken reply does not say what became of the transaction. The session keeps its id, so the
  // user can still commit or roll back.
  EXPECT_FALSE(cut.error().transaction_lost);
  EXPECT_TRUE(session_->open_transaction());

  auto wrong = session_->execute("MATCH (n RETURN n", {}, 10, 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::syntax);
  EXPECT_EQ(wrong.error().position, 1u);
  // An error from the server is different: it has rolled the transaction back by then. The flag
  // tells the caller, and the session forgets the id, so the COMMIT below is refused as having
  // nothing to commit.
  EXPECT_TRUE(wrong.error().transaction_lost);
  EXPECT_FALSE(session_->open_transaction());
  EXPECT_EQ(session_->execute("COMMIT", {}, 1, 0).error().message, "No transaction is open.");
  // The session goes on.
  EXPECT_EQ(count_people(*session_), "3");
}

TEST(Neo4jTransactions, AnIdleTransactionExpiresUnlessTheKeepAliveHoldsIt) {
  Neo4jFake fake({"--tx-timeout", "0.8"});
  // A tick of 60 s does not come round within this test, so nothing keeps this transaction alive.
  // The other session ticks every 200 ms, about four times within the server's 0.8 s.
  auto idle = open_session(fake, fake.config(), 60s);
  auto kept = open_session(fake, fake.config(), 200ms);
  ASSERT_TRUE(idle && kept);
  ASSERT_TRUE(idle->execute("BEGIN", {}, 1, 0));
  ASSERT_TRUE(kept->execute("BEGIN", {}, 1, 0));
  // Twice the server's limit, so the idle transaction has surely expired before its COMMIT is
  // sent.
  std::this_thread::sleep_for(1600ms);
  auto expired = idle->execute("COMMIT", {}, 1, 0);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, ErrorKind::not_found);
  EXPECT_EQ(expired.error().message,
            "The transaction is no longer open: it timed out on the server or failed, and was rolled back.");
  EXPECT_TRUE(expired.error().transaction_lost);
  auto held = kept->execute("COMMIT", {}, 1, 0);
  EXPECT_TRUE(held) << held.error().message;
}

TEST(Neo4jTransactions, CloseRollsBackTheOpenTransactionOnly) {
  Neo4jFake fake;
  auto session = open_session(fake, fake.config());
  ASSERT_TRUE(session);
  fake.reset();
  ASSERT_TRUE(session->close());
  // With no transaction open, closing has nothing to tell the server and sends no request.
  EXPECT_TRUE(fake.requests().as_array().empty());
  // The session works on after close(): it opens a transaction here and counts people at the end
  // of the test.
  ASSERT_TRUE(session->execute("BEGIN", {}, 1, 0));
  ASSERT_TRUE(session->execute("CREATE (n:Person {name: 'Dan'})", {}, 1, 0));
  ASSERT_TRUE(session->close());
  std::size_t deletes = 0;
  const json::Value log = fake.requests();
  // Adds 1 for every DELETE, as the comparison is a bool. One is expected: the rollback of the
  // transaction opened above.
  for (const json::Value& r : log.as_array()) deletes += r.find("method")->as_string() == "DELETE";
  EXPECT_EQ(deletes, 1u);
  EXPECT_TRUE(fake.transactions().as_array().empty());
  EXPECT_EQ(count_people(*session), "3");
}

TEST_F(Neo4jSessionTest, UseSwitchesOnlyToADatabaseTheServerHas) {
  auto missing = session_->execute("USE nope", {}, 1, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  // The database is checked with the server before the switch, so a failed USE leaves the session
  // where it was.
  EXPECT_EQ(session_->current_database(), "neo4j");
  auto used = session_->execute(":use `movies`", {}, 1, 0);
  ASSERT_TRUE(used) << used.error().message;
  EXPECT_EQ(used->notices, std::vector<std::string>{"Using database movies."});
  EXPECT_EQ(session_->current_database(), "movies");
  auto movie = session_->execute("MATCH (m:Movie) RETURN count(m) AS count", {}, 10, 0);
  ASSERT_TRUE(movie);
  // Shows that statements really go to the new database, and not just that its name was stored.
  EXPECT_EQ(cell_text(movie->page->rows.at(0).at(0)), "1");
  ASSERT_TRUE(session_->execute("BEGIN", {}, 1, 0));
  // A transaction belongs to the database that was current at BEGIN, which is also why USE is
  // refused while one is open.
  EXPECT_EQ(session_->open_transaction()->database, "movies");
}

TEST(Neo4jReadOnly, WritesAreRefusedBeforeAnythingIsSent) {
  Neo4jFake fake;
  ConnConfig config = fake.config();
  config.read_only = true;
  auto session = open_session(fake, config);
  ASSERT_TRUE(session);
  // Cleared so that the empty log after the loop proves that no write left the client.
  fake.reset();
  for (const char* text : {"CREATE (n:Person {name: 'Dan'})", "MATCH (n) DETACH DELETE n"}) {
    auto refused = session->execute(text, {}, 10, 0);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind, ErrorKind::permission);
    EXPECT_EQ(refused.error().message, "This connection is read-only.");
    // Paged queries come in by another method, which needs the same refusal as execute().
    auto page = session->query_page("neo4j", text, {}, CellLimits{});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, ErrorKind::permission);
  }
  EXPECT_TRUE(fake.requests().as_array().empty());
  auto read = session->execute("MATCH (n:Person) RETURN n", {}, 10, 0);
  ASSERT_TRUE(read);
  // Reads on a read-only connection also declare the READ access mode to the server, where a
  // connection that may write sends none.
  EXPECT_EQ(fake.requests().as_array().back().find("accessMode")->as_string(), "READ");
}

// A held statement run on its own thread, then cancelled or left to time out.
struct Held {
  // A reference, so the session must outlive the run. run() captures this object too, so a Held
  // has to stay in scope until its future is done.
  Neo4jSession& session;
  std::uint32_t timeout_secs = 0;
  std::future<Result<StatementResult>> run() {
    // The async policy forces a thread of its own; a deferred call would not start until get(),
    // and there would be nothing to cancel. The future's destructor waits for the thread, even
    // when an assertion leaves the test early.
    return std::async(std::launch::async, [this] { return session.execute("CALL slow()", {}, 10, timeout_secs); });
  }
};

// The cancel's search and termination run after the statement has ended;
// the log holds them once the session is closed, which waits for them.
TEST_F(Neo4jSessionTest, ACancelledStatementIsFoundByItsTagAndTerminated) {
  struct Case {
    std::string listed;
    bool confirmed;
  };
  // How the fake lists the statement to the cancel's search: "now" at the first search, "late"
  // after more than one, "never" not at all, so that nothing can be terminated.
  const Case cases[] = {{"now", true}, {"late", true}, {"never", false}};
  for (const Case& c : cases) {
    fake_.reset();
    fake_.script(R"j({"CALL slow()": {"hold": 20, "listed": ")j" + c.listed + R"j("}})j");
    Held held{*session_};
    auto running = held.run();
    // Gives the other thread time to send the statement. A cancel that came earlier would find
    // nothing running and the statement would go on.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(session_->cancel());
    Result<StatementResult> result = running.get();
    ASSERT_FALSE(result) << c.listed;
    EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(result.error().message, "The statement was cancelled.");
    // The same for all three cases, because the result is returned before the search has an
    // answer. Even when the termination succeeds later, this text cannot know it.
    EXPECT_EQ(result.error().detail, "Neo4j did not confirm that the statement stopped; it may still finish.");
    // Dropping the session waits for the search and the termination. Without it the log could
    // still grow while it is read, and the counts below would depend on timing.
    session_.reset();
    const std::vector<json::Value> searches = logged(
        fake_, "SHOW TRANSACTIONS YIELD transactionId, currentQuery WHERE currentQuery CONTAINS $tag RETURN transactionId");
    const std::vector<json::Value> terminates = logged(fake_, "TERMINATE TRANSACTIONS $ids");
    ASSERT_FALSE(searches.empty());
    // The search looks for "cv:" followed by the tag of this very statement, so it cannot match
    // one sent by another session with the same text.
    const std::string tag = logged(fake_, "CALL slow()").at(0).find("tag")->as_string();
    EXPECT_EQ(json::to_json(*searches[0].find("parameters")),
              R"({"tag":{"$type":"String","_value":"cv:)" + tag + R"("}})");
    EXPECT_TRUE(searches[0].find("accessMode")->is_null());
    if (c.confirmed) {
      ASSERT_EQ(terminates.size(), 1u) << c.listed;
      const json::Value& ids = *terminates[0].find("parameters")->find("ids");
      EXPECT_EQ(ids.find("$type")->as_string(), "List");
      // A single id: nothing but the transaction found by the tag is terminated.
      ASSERT_EQ(ids.find("_value")->as_array().size(), 1u);
      EXPECT_TRUE(ids.find("_value")->as_array()[0].find("_value")->as_string().starts_with("neo4j-transaction-"));
      if (c.listed == "late") {
        EXPECT_GT(searches.size(), 1u);
      }
    } else {
      // The search gives up after ten tries, so a statement that is never listed cannot keep a
      // closing session waiting for ever.
      EXPECT_EQ(searches.size(), 10u);
      EXPECT_TRUE(terminates.empty());
    }
    // The session was dropped above to complete the log, so the next case needs a new one. The
    // reset at the top of the loop removes its connecting requests.
    session_ = open_session(fake_, fake_.config());
    ASSERT_TRUE(session_);
  }
  // A cancel with nothing running sends nothing.
  fake_.reset();
  ASSERT_TRUE(session_->cancel());
  EXPECT_TRUE(fake_.requests().as_array().empty());
  EXPECT_EQ(count_people(*session_), "3");
}

TEST_F(Neo4jSessionTest, AStatementOverItsTimeLimitIsStopped) {
  fake_.script(R"j({"CALL slow()": {"hold": 20}})j");
  // A limit of 1 second and no cancel, so the time-out alone has to end the statement.
  Held held{*session_, 1};
  const auto start = std::chrono::steady_clock::now();
  Result<StatementResult> result = held.run().get();
  ASSERT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(result.error().kind, ErrorKind::timeout);
  EXPECT_EQ(result.error().message, "The statement ran longer than 1 seconds and was stopped.");
  EXPECT_EQ(result.error().action, "The server did not answer in time. Try again or raise the timeout.");
  // Read at once, with the session still open: on a time-out the server has been asked to stop the
  // statement by the time execute() returns. After a cancel that work goes on in the background.
  EXPECT_EQ(logged(fake_, "TERMINATE TRANSACTIONS $ids").size(), 1u);
}

// A server that stops answering (the fake stands in for one stopped with
// SIGSTOP): neither the time-out nor a cancel waits on it for long, the
// search for the statement to stop included.
template <class T>
std::optional<T> within(std::future<T>& call, std::chrono::seconds limit, Neo4jFake& fake) {
  // get() empties the future, so a call can be passed here once.
  if (call.wait_for(limit) == std::future_status::ready) return call.get();
  ADD_FAILURE() << "still waiting after " << limit.count() << " s";
  // Stopping the fake breaks the connection, which lets the stuck call end. Otherwise the wait
  // below, or the future's destructor, could hang the whole test run. The caller gets no value and
  // has to assert on it.
  fake.stop();
  call.wait();
  return std::nullopt;
}

TEST_F(Neo4jSessionTest, AStoppedServerEndsTheStatementSoonAfterItsTimeout) {
  fake_.stall();
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return session_->execute("RETURN 1", {}, 10, 1); });
  std::optional<Result<StatementResult>> result = within(call, 30s, fake_);
  ASSERT_TRUE(result);
  // The limit of 1 second plus the search for the statement, which the stalled server does not
  // answer either. The bound shows that this search is limited too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, ErrorKind::timeout);
  EXPECT_EQ(result->error().message, "The statement ran longer than 1 seconds and was stopped.");
  EXPECT_EQ(result->error().detail, "Neo4j did not confirm that the statement stopped; it may still finish.");
}

TEST_F(Neo4jSessionTest, ACancelEndsTheWaitOnAStoppedServer) {
  fake_.stall();
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return session_->execute("RETURN 1", {}, 10, 0); });
  // Cancelled until it ends: a cancel before the statement starts finds nothing.
  while (call.wait_for(50ms) != std::future_status::ready && std::chrono::steady_clock::now() - start < 30s) {
    ASSERT_TRUE(session_->cancel());
  }
  // The loop has normally seen the call end by now. If it gave up after 30 s instead, this stops
  // the fake and reports the failure.
  std::optional<Result<StatementResult>> result = within(call, 1s, fake_);
  ASSERT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, ErrorKind::cancelled);
}

// A cancel answers at once and the statement's wait ends at once, in a
// transaction or not; the search for the statement on a server that does not
// answer, and the transaction's rollback, go on after both within their own
// bound. A cancelled statement's transaction is lost whether or not the
// server confirmed the stop; one cancelled while it waited behind the
// transaction's keep-alive request (which that server holds) was never sent,
// and its transaction goes on.
TEST(Neo4jCancel, ACancelEndsTheStatementBeforeTheServerIsAskedToStopIt) {
  struct Case {
    const char* name;
    bool in_transaction;
    bool behind_keep_alive;
  };
  const Case cases[] = {
      {"on its own", false, false},
      {"in a transaction", true, false},
      {"behind the keep-alive of its transaction", true, true},
  };
  // Whether the stalled server holds the statement's own request (tagged)
  // or a keep-alive's (untagged).
  const auto held = [](Neo4jFake& fake, bool tagged) {
    const json::Value log = fake.requests();
    for (const json::Value& r : log.as_array()) {
      // An editor statement has a tag and a keep-alive has none, which is how the two are told
      // apart. Requests logged before the stall have no "stalled" entry and are skipped.
      if (r.find("stalled") == nullptr || r.find("tag")->is_string() != tagged) continue;
      // Without a tag the text must match as well, since other requests of the session go out
      // untagged too.
      if (tagged || r.find("statement")->as_string() == "RETURN 1") return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Neo4jFake fake;
    // A tick of 100 ms brings a keep-alive soon after the stall. The other cases use the normal
    // tick, so that no keep-alive gets in front of the statement.
    std::shared_ptr<Neo4jSession> session =
        open_session(fake, fake.config(), c.behind_keep_alive ? 100ms : kKeepAliveTick);
    ASSERT_TRUE(session);
    if (c.in_transaction) ASSERT_TRUE(session->execute("BEGIN", {}, 1, 0));
    fake.stall();
    const auto wait_for_request = [&](bool tagged) {
      const auto by = std::chrono::steady_clock::now() + 10s;
      while (!held(fake, tagged) && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(20ms);
      return held(fake, tagged);
    };
    // The keep-alive request the stalled server holds, the state lock with it.
    if (c.behind_keep_alive && !wait_for_request(false)) {
      // Stopped before the test gives up, so that the destructors do not have to wait on a stalled
      // server.
      fake.stop();
      FAIL() << "no keep-alive request was sent";
    }
    auto call = std::async(std::launch::async, [&] { return session->execute("RETURN 1", {}, 10, 0); });
    // Sent, so the cancel finds the statement running; or left waiting
    // behind the keep-alive.
    if (!c.behind_keep_alive && !wait_for_request(true)) {
      fake.stop();
      FAIL() << "the statement was never sent";
    }
    // For the statement that waits behind the keep-alive there is no request to look for, so a
    // pause has to do to let its thread reach the lock.
    std::this_thread::sleep_for(200ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(session->cancel());
    // Two times from one start: how long cancel() itself took, and how long until the statement
    // returned. Both have to stay under 300 ms with a server that answers nothing.
    const auto answered_after = std::chrono::steady_clock::now() - cancelled_at;
    std::optional<Result<StatementResult>> result = within(call, 10s, fake);
    const auto ended_after = std::chrono::steady_clock::now() - cancelled_at;
    EXPECT_LT(answered_after, 300ms) << "cancel waited for the server";
    EXPECT_LT(ended_after, 300ms) << "the statement waited for the server after the cancel";
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, ErrorKind::cancelled);
    EXPECT_EQ(result->error().message, "The statement was cancelled.");
    const bool sent = !c.behind_keep_alive;
    // True for the case "in a transaction" alone. On its own there is no transaction to lose, and
    // behind the keep-alive the server never saw the statement.
    EXPECT_EQ(result->error().transaction_lost, c.in_transaction && sent);
    // The three texts say different things about the data: nothing was sent, everything is undone,
    // or the outcome is unknown. Mixing them up would mislead a user about what was changed.
    EXPECT_EQ(result->error().detail,
              !sent              ? "It had not been sent to the server."
              : c.in_transaction ? "The transaction it ran in is rolled back; nothing it changed is kept."
                                 : "Neo4j did not confirm that the statement stopped; it may still finish.");
    if (!sent) {
      // Checked before the fake is stopped, while a request that did get out would still be marked
      // as stalled.
      EXPECT_FALSE(held(fake, true)) << "the cancelled statement was sent";
      // The keep-alive's request (and the state lock with it) keeps its own
      // bound, not this test's.
      fake.stop();
    }
    EXPECT_EQ(session->open_transaction().has_value(), c.in_transaction && !sent);
    // Closing waits for the server's side of the cancel, which has its own bound.
    const auto closing = std::chrono::steady_clock::now();
    session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 4s);
  }
}

// Closing a session, or dropping it, behind a keep-alive request that a
// stalled server holds ends that request rather than waiting out its
// deadline; the rollback of the open transaction keeps a short bound of its
// own, and the server expires what it cannot hear.
TEST(Neo4jCancel, ClosingBehindAHeldKeepAliveEndsIt) {
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "close()" : "the session dropped");
    Neo4jFake fake;
    std::shared_ptr<Neo4jSession> session = open_session(fake, fake.config(), 100ms);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->execute("BEGIN", {}, 1, 0));
    fake.stall();
    const auto held = [&] {
      const json::Value log = fake.requests();
      for (const json::Value& r : log.as_array()) {
        // A stalled request without a tag is the keep-alive, as no statement is run after the
        // stall.
        if (r.find("stalled") != nullptr && !r.find("tag")->is_string()) return true;
      }
      return false;
    };
    const auto by = std::chrono::steady_clock::now() + 10s;
    while (!held() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(20ms);
    if (!held()) {
      fake.stop();
      FAIL() << "no keep-alive request was sent";
    }
    // The clock starts once the keep-alive is known to be held; before that, closing would have no
    // request to end and the test would prove nothing.
    const auto start = std::chrono::steady_clock::now();
    if (by_close) {
      EXPECT_TRUE(session->close());
    }
    session.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    fake.stop();
    // The keep-alive's own deadline is 10 s and a rollback's 30 s.
    EXPECT_LT(took, by_close ? 6s : 2s);
  }
}

// An export's read on a server that stopped answering ends as soon as
// cancel() is called from another thread.
TEST_F(Neo4jSessionTest, ACancelEndsAnExportOnAStoppedServer) {
  fake_.stall();
  // Takes the rows and does nothing. An empty Result tells the export to go on, so nothing in the
  // sink can end it.
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  auto call = std::async(std::launch::async, [&] { return session_->stream_rows("", "MATCH (n) RETURN n", {}, sink); });
  // Lets the export get as far as waiting for its reply, so that the cancel meets a read in
  // progress.
  std::this_thread::sleep_for(500ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->cancel());
  std::optional<Result<void>> result = within(call, 2s, fake_);
  ASSERT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, ErrorKind::cancelled);
}

// An export's silence ends at the statement time-out the session's
// statements run with, not at the client's long limit; without one the
// client's limit stays.
TEST_F(Neo4jSessionTest, AnExportOfASilentServerEndsAtTheStatementTimeout) {
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  // stream_rows() has no time-out argument; the export takes the one of the last statement, here 1
  // second. It has to run before the stall, or this statement itself would time out.
  ASSERT_TRUE(session_->execute("RETURN 1", {}, 10, 1));
  fake_.stall();
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return session_->stream_rows("", "MATCH (n) RETURN n", {}, sink); });
  std::optional<Result<void>> result = within(call, 10s, fake_);
  ASSERT_TRUE(result);
  // Leaves room above the 1 second of silence, yet is far below what the client's own limit would
  // take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, ErrorKind::timeout);
  EXPECT_EQ(result->error().message, "Neo4j sent nothing for 1 s; the export was stopped.");
}

// A slow export that never goes quiet runs past the statement time-out to
// its last row: the time-out bounds silence, not the whole export.
TEST_F(Neo4jSessionTest, AnExportThatKeepsReceivingOutlastsTheStatementTimeout) {
  std::string values;
  for (int i = 0; i < 200; ++i) {
    // Builds 200 rows of one Integer, 0 to 199, with a comma before every row but the first.
    // Doubled braces are fmt's way of writing one.
    values += fmt::format("{}[{{\"$type\": \"Integer\", \"_value\": \"{}\"}}]", i == 0 ? "" : ",", i);
  }
  fake_.script(fmt::format(R"({{"MATCH (n) RETURN n.i": {{"fields": ["i"], "values": [{}], "trickle": 5}}}})", values));
  std::size_t exported = 0;
  const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
    // Adds up over the batches, so the total holds however the rows are divided.
    exported += rows.size();
    return {};
  };
  ASSERT_TRUE(session_->execute("RETURN 1", {}, 10, 2));
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return session_->stream_rows("", "MATCH (n) RETURN n.i", {}, sink); });
  std::optional<Result<void>> result = within(call, 60s, fake_);
  ASSERT_TRUE(result);
  // Twice the time-out of 2 seconds. Without this check a reply that arrived at once would pass
  // the test and prove nothing about the time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << "the reply did not trickle";
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_EQ(exported, 200u);
}

TEST(Neo4jExport, WithoutAStatementTimeoutTheClientsLimitHolds) {
  Neo4jFake fake;
  std::shared_ptr<Neo4jSession> session = open_session(fake, fake.config());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("RETURN 1", {}, 10, 0));
  fake.stall();
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  auto call = std::async(std::launch::async, [&] { return session->stream_rows("", "MATCH (n) RETURN n", {}, sink); });
  // Still running after 3 seconds, the time within which the export with a time-out of 1 second
  // has to be over. The cancel then ends it, so the test need not wait for the client's limit.
  EXPECT_EQ(call.wait_for(3s), std::future_status::timeout) << "no time-out: the client's limit holds";
  ASSERT_TRUE(session->cancel());
  std::optional<Result<void>> result = within(call, 2s, fake);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
}

// Whether or not the server lists the statement for the cancel to stop, its
// transaction is lost and nothing of it stays open on the server once the
// cancel's own work there is done (closing the session waits for that).
TEST(Neo4jCancel, ACancelledStatementInATransactionEndsIt) {
  for (const std::string listed : {"now", "never"}) {
    SCOPED_TRACE(listed);
    Neo4jFake fake;
    std::shared_ptr<Neo4jSession> session = open_session(fake, fake.config());
    ASSERT_TRUE(session);
    // With "never" the search finds nothing to terminate, so the transaction can end on the server
    // just by its rollback.
    fake.script(R"j({"CALL slow()": {"hold": 20, "listed": ")j" + listed + R"j("}})j");
    ASSERT_TRUE(session->execute("BEGIN", {}, 1, 0));
    Held held{*session};
    auto running = held.run();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(session->cancel());
    Result<StatementResult> result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
    EXPECT_TRUE(result.error().transaction_lost);
    EXPECT_FALSE(session->open_transaction());
    // Waits for the cancel's work on the server; the transactions are looked at after that.
    session.reset();
    // The server ends a terminated statement's transaction on its own thread.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!fake.transactions().as_array().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(fake.transactions().as_array().empty()) << json::to_json(fake.transactions());
  }
}

TEST_F(Neo4jSessionTest, RepliesThatAreCutNotJsonOrTooDeepFailAndTheSessionGoesOn) {
  // Valid JSON by its syntax, but 129 arrays deep, with two more levels around it in the reply.
  // The parser refuses it for its depth and the session reports it as a body that is not JSON.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  json::Value script = json::Value::object();
  // The parse result is used unchecked, so each reply passed in has to be valid JSON itself; a
  // broken body goes inside "raw" as a string.
  const auto add = [&](const char* statement, std::string_view reply) { script.add(statement, *json::parse(reply)); };
  add("CALL cut()", R"j({"fields": ["a"], "values": [[{"$type": "Integer", "_value": "1"}]], "cut_after": 20})j");
  add("CALL html()", R"j({"raw": "<html>oops</html>", "status": 404, "content_type": "text/html"})j");
  json::Value deep_reply = json::Value::object();
  // As a string the nested arrays add no depth to the script, which would otherwise be too deep to
  // parse as well.
  deep_reply.add("raw", json::Value(R"j({"data":{"fields":["a"],"values":)j" + deep + "}}"));
  script.add("CALL deep()", deep_reply);
  add("CALL empty500()", R"j({"raw": "", "status": 500})j");
  add("CALL errors200()",
      R"j({"raw": "{\"errors\":[{\"code\":\"Neo.ClientError.Statement.SyntaxError\",\"message\":\"bad\"}]}"})j");
  add("CALL noerrors()", R"j({"raw": "{\"errors\":[],\"data\":{\"fields\":[\"a\"],\"values\":[]}}"})j");
  fake_.script(json::to_json(script));
  struct Case {
    std::string statement;
    std::optional<ErrorKind> kind;
    std::string message;
  };
  // An empty errors array next to data is a success, as noerrors shows, while errors200 fails in
  // spite of its 200. For the cut reply just the kind is compared.
  const Case cases[] = {
      {"CALL cut()", ErrorKind::network, ""},
      {"CALL html()", ErrorKind::server,
       "Neo4j answered HTTP 404 Not Found with a body that is not JSON. Is this the HTTP port?"},
      {"CALL deep()", ErrorKind::server,
       "Neo4j answered HTTP 200 OK with a body that is not JSON. Is this the HTTP port?"},
      {"CALL empty500()", ErrorKind::server, "Neo4j answered HTTP 500 Internal Server Error."},
      {"CALL errors200()", ErrorKind::syntax, "bad"},
      {"CALL noerrors()", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto result = session_->execute(c.statement, {}, 10, 0);
    if (!c.kind) {
      EXPECT_TRUE(result) << c.statement;
      continue;
    }
    ASSERT_FALSE(result) << c.statement;
    EXPECT_EQ(result.error().kind, *c.kind) << c.statement << ": " << result.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message) << c.statement;
    }
    // Run after each failed case: a reply that was cut or not understood must not leave anything
    // behind that disturbs the next statement.
    EXPECT_EQ(count_people(*session_), "3") << c.statement;
  }
}

TEST_F(Neo4jSessionTest, LongTextsAreCutInTheEditorAndWholeInExports) {
  fake_.script(R"j({"CALL long()": {"string_size": 300000}})j");
  auto result = session_->execute("CALL long()", {}, 10, 0);
  ASSERT_TRUE(result) << result.error().message;
  const Cell& cell = result->page->rows.at(0).at(0);
  ASSERT_TRUE(std::holds_alternative<Cell::Text>(cell.data));
  // 262144 is 256 times 1024, the most the editor keeps of one text. The flag beside it says that
  // the 300000 characters were cut.
  EXPECT_EQ(std::get<Cell::Text>(cell.data).value.size(), 262144u);
  EXPECT_EQ(std::get<Cell::Text>(cell.data).truncated, true);
  std::size_t exported = 0;
  std::size_t calls = 0;
  ASSERT_TRUE(session_->stream_rows("neo4j", "CALL long()", {},
                                    [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
                                      ++calls;
                                      for (const CellRow& row : rows) exported += cell_text(row.at(0)).size();
                                      return {};
                                    }));
  // One row makes one batch. A second call would count the text twice and also spoil the total
  // below.
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(exported, 300000u);
}

TEST_F(Neo4jSessionTest, ExportsComeInBatchesOfAThousandAndAnEmptyResultOnce) {
  struct Case {
    std::string statement;
    std::vector<std::size_t> batches;
  };
  // 2500 rows come as 1000, 1000 and 500. An empty result still calls the sink once, with no rows
  // but with its column, so an exported file can have a header.
  const Case cases[] = {
      {"UNWIND range(1, 2500) AS x RETURN x", {1000, 1000, 500}},
      {"UNWIND range(1, 0) AS x RETURN x", {0}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> batches;
    ASSERT_TRUE(session_->stream_rows("neo4j", c.statement, {},
                                      [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
                                        EXPECT_EQ(columns.size(), 1u);
                                        batches.push_back(rows.size());
                                        return {};
                                      }));
    EXPECT_EQ(batches, c.batches) << c.statement;
  }
  auto failing = session_->stream_rows("neo4j", "UNWIND range(1, 2500) AS x RETURN x", {},
                                       [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
                                         // An error from the sink ends the export and reaches the
                                         // caller unchanged, so a full disk is not reported as a
                                         // fault of the server.
                                         return std::unexpected(AppError::storage("disk full"));
                                       });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "disk full");
  const json::Value last = fake_.requests().as_array().back();
  // Exports declare READ even on a connection that may write, unlike statements from the editor.
  EXPECT_EQ(last.find("accessMode")->as_string(), "READ");
  // An export has no tag, so it cannot be found on the server the way a cancelled editor statement
  // is.
  EXPECT_EQ(last.find("tag")->is_null(), true);
}

TEST_F(Neo4jSessionTest, TheReplyBoundIs256MegabytesExactly) {
  // 268435456 is 256 times 1024 times 1024. A body of exactly that size passes and one byte more
  // fails, which pins the comparison at the border.
  fake_.script(R"j({"CALL fits()": {"body_size": 268435456}, "CALL over()": {"body_size": 268435457}})j");
  auto fits = session_->stream_rows("neo4j", "CALL fits()", {},
                                    [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; });
  EXPECT_TRUE(fits) << fits.error().message;
  auto over = session_->stream_rows("neo4j", "CALL over()", {},
                                    [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; });
  ASSERT_FALSE(over);
  // Reported as invalid input and not as a server or network error, since the remedy is a narrower
  // statement.
  EXPECT_EQ(over.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(over.error().message, "The result is larger than 256 MB. Narrow it with LIMIT or a more selective MATCH.");
}

TEST(Neo4jFaults, TheServerKilledMidReplyIsANetworkErrorAndTheNextStatementWorks) {
  // Created before the session and so destroyed after it; stopping it below ends the server while
  // the object stays valid.
  auto fake = std::make_unique<Neo4jFake>();
  auto session = open_session(*fake, fake->config());
  ASSERT_TRUE(session);
  fake->script(R"j({"CALL slow()": {"hold": 20}})j");
  Held held{*session};
  auto running = held.run();
  std::this_thread::sleep_for(300ms);
  // The server goes away while it still owes the reply. The waiting thread has to notice the
  // broken connection and return, or get() below would block.
  fake->stop();
  Result<StatementResult> result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::network);
}

}  // namespace
}  // namespace cv::neo4j
