// Grid edits in one transaction and rows imported as nodes, against the
// Query API fake.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/testing/held_save.hpp"
#include "engines/neo4j/test_session.hpp"
#include "tests/fakes/neo4j_fake.hpp"

namespace cv::neo4j {
namespace {

using cv::testing::Neo4jFake;

// Runs the two ways the engine writes to a graph, importing rows as nodes and applying planned
// grid edits, and checks both the outcome and the requests that the fake recorded. Imports go out
// in batches that are kept one by one, while edits share a single transaction that is rolled back
// on failure. Resetting the fake clears its request log but keeps the nodes, so counts carry on
// within a test. The count helper sends a request of its own, so where it is called matters to
// assertions on the log.
std::shared_ptr<Neo4jSession> open_session(Neo4jFake& fake, bool read_only = false) {
  return open_fake_session(fake, read_only);
}

ObjectRef label(std::string name, ObjectKind kind = ObjectKind::table) {
  ObjectRef r;
  r.kind = kind;
  r.database = "neo4j";
  r.name = std::move(name);
  return r;
}

// A failed count becomes -1, which no expected count here equals, so the failure shows up in the
// caller's comparison.
std::int64_t count_of(Neo4jSession& session, const std::string& name) {
  auto counted = session.documents()->count(label(name), "");
  return counted ? counted->count : -1;
}

// Leaving out the expected count means that the number of changed rows is not checked for that
// statement.
PlannedStatement planned(std::string sql, std::vector<ParamValue> params = {},
                         std::optional<std::uint64_t> expected = std::nullopt) {
  return PlannedStatement{std::move(sql), std::move(params), expected};
}

// 1201 rows are two full batches and a rest of 201, which covers both the split and the partial
// last batch.
TEST(Neo4jImport, RowsBecomeNodesInBatchesOf500) {
  Neo4jFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  fake.reset();
  const std::vector<ImportColumn> columns = {{"name", "String"}, {"age", "Integer"}, {"ok", "Boolean"}};
  std::vector<ImportRow> rows;
  for (int i = 0; i < 1201; ++i) rows.push_back({fmt::format("p{}", i), std::to_string(i), std::string(" Yes ")});
  // A row shorter than the columns leaves the missing properties out of the map, whereas an empty
  // cell in the next row is sent as an explicit Null. That next row also has a fourth cell with no
  // column, which is dropped.
  rows[3] = {std::string("short")};
  rows[4] = {std::string("long"), std::nullopt, std::string("f"), std::string("ignored")};
  auto created = session->documents()->import_rows(label("Imported person"), columns, rows);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(*created, 1201u);
  std::vector<std::size_t> batches;
  const json::Value log = fake.requests();
  for (const json::Value& r : log.as_array()) {
    if (r.find("statement")->as_string() != "UNWIND $rows AS row CREATE (n:`Imported person`) SET n = row") continue;
    // Document reads send READ as the access mode; an import must not, because it creates nodes.
    EXPECT_TRUE(r.find("accessMode")->is_null());
    batches.push_back(r.find("parameters")->find("rows")->find("_value")->as_array().size());
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{500, 500, 201}));
  // This reference points into log, which therefore has to stay alive as a named value.
  const json::Value& first = *log.as_array().front().find("parameters")->find("rows")->find("_value");
  // Cells are text and are converted by column type: " Yes " becomes true after trimming and
  // ignoring case. Integers travel as strings inside their typed wrapper.
  EXPECT_EQ(json::to_json(first.as_array()[0]),
            R"({"$type":"Map","_value":{"name":{"$type":"String","_value":"p0"},"age":{"$type":"Integer","_value":"0"},)"
            R"("ok":{"$type":"Boolean","_value":true}}})");
  EXPECT_EQ(json::to_json(first.as_array()[3]), R"({"$type":"Map","_value":{"name":{"$type":"String","_value":"short"}}})");
  EXPECT_EQ(json::to_json(first.as_array()[4]),
            R"({"$type":"Map","_value":{"name":{"$type":"String","_value":"long"},"age":{"$type":"Null","_value":null},)"
            R"("ok":{"$type":"Boolean","_value":false}}})");
}

// The bad cell is in row 650, within the second batch. The first 500 nodes are already stored by
// then and stay, and the error detail has to tell the user so.
TEST(Neo4jImport, ABadCellStopsTheImportAndSaysWhatStays) {
  Neo4jFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  const std::vector<ImportColumn> columns = {{"n", "Integer"}};
  std::vector<ImportRow> rows(700, ImportRow{std::string("1")});
  rows[650] = {std::string("4.5")};
  fake.reset();
  auto failed = session->documents()->import_rows(label("Num"), columns, rows);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(failed.error().message, "n `4.5` is not a whole number");
  EXPECT_EQ(failed.error().detail, "500 nodes were created before this error.");
  // The second batch is converted before it is sent, so its good rows 500 to 649 never leave
  // either. This check must come before count_of, which would add a request.
  EXPECT_EQ(fake.requests().as_array().size(), 1u);
  EXPECT_EQ(count_of(*session, "Num"), 500);

  fake.reset();
  auto relationship = session->documents()->import_rows(label("KNOWS", ObjectKind::view), columns, rows);
  EXPECT_EQ(relationship.error().message, "Rows can be imported as nodes of a label only.");
  // An import of no rows succeeds with 0 and does not contact the server.
  auto none = session->documents()->import_rows(label("Num"), columns, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(fake.requests().as_array().empty());

  auto read_only = open_session(fake, true);
  ASSERT_TRUE(read_only);
  fake.reset();
  // On a read-only connection the object kind is still checked first: a relationship type gets the
  // message about labels, and a label gets the permission error.
  EXPECT_EQ(read_only->documents()->import_rows(label("KNOWS", ObjectKind::view), columns, rows).error().message,
            "Rows can be imported as nodes of a label only.");
  EXPECT_EQ(read_only->documents()->import_rows(label("Num"), columns, rows).error().kind, ErrorKind::permission);
  // Even an empty set of changes is refused here, though the same empty set succeeds on a writable
  // connection.
  EXPECT_EQ(read_only->apply_changes("neo4j", planned_source({})).error().message, "This connection is read-only.");
  EXPECT_TRUE(fake.requests().as_array().empty());
}

TEST(Neo4jEdits, StatementsRunInOneTransactionThatAFailureRollsBack) {
  Neo4jFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  fake.reset();
  ASSERT_TRUE(session->apply_changes("neo4j", planned_source({})));
  EXPECT_TRUE(fake.requests().as_array().empty());

  std::vector<PlannedItem> two = {planned("CREATE (n:Person {name: 'Ann'})"), planned("CREATE (n:Person {name: 'Ben'})")};
  ASSERT_TRUE(session->apply_changes("neo4j", planned_source(two)));
  // The fake starts with three Person nodes, so two more make five. The later counts of 5 show
  // that nothing from the failing saves remained.
  EXPECT_EQ(count_of(*session, "Person"), 5);
  const json::Value log = fake.requests();
  // The first statement is sent with the request that opens the transaction. The second goes to
  // the transaction's own path, and the commit is a separate request after it.
  EXPECT_EQ(log.as_array()[0].find("path")->as_string(), "/db/neo4j/query/v2/tx");
  const std::string second = log.as_array()[1].find("path")->as_string();
  EXPECT_TRUE(second.starts_with("/db/neo4j/query/v2/tx/")) << second;
  EXPECT_EQ(log.as_array()[2].find("path")->as_string(), second + "/commit");

  // The scripted error makes the second statement fail after the first has already created a node
  // inside the transaction.
  fake.script(R"j({"CALL fail()": {"error": {"code": "Neo.ClientError.Schema.ConstraintValidationFailed", "message": "taken"}}})j");
  std::vector<PlannedItem> failing = {planned("CREATE (n:Person {name: 'Cy'})"), planned("CALL fail()")};
  auto failed = session->apply_changes("neo4j", planned_source(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::constraint);
  EXPECT_EQ(failed.error().message, "taken");
  EXPECT_EQ(count_of(*session, "Person"), 5);

  fake.reset();
  // The server accepts this update but reports no changes, as it would for a node that has gone.
  // With one row expected, that alone must fail the save and undo the CREATE before it.
  fake.script(R"j({"MATCH (n) WHERE elementId(n) = $p1 SET n.name = $p2": {"counters": {"containsUpdates": false}}})j");
  const std::vector<ParamValue> params = {json::Value("4:fake:99"), json::Value("42")};
  std::vector<PlannedItem> vanished = {planned("CREATE (n:Person {name: 'Di'})"),
                                       planned("MATCH (n) WHERE elementId(n) = $p1 SET n.name = $p2", params, 1)};
  auto missed = session->apply_changes("neo4j", planned_source(vanished));
  ASSERT_FALSE(missed);
  EXPECT_EQ(missed.error().message,
            "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been changed or deleted by "
            "someone else.");
  EXPECT_EQ(count_of(*session, "Person"), 5);
  // Index 0 is the CREATE that opened the transaction, so index 1 is the update. Both parameters
  // are built from text, yet "42" is sent as an Integer, and they are named p1 and p2 by position.
  const json::Value sent = fake.requests().as_array()[1];
  EXPECT_EQ(json::to_json(*sent.find("parameters")),
            R"({"p1":{"$type":"String","_value":"4:fake:99"},"p2":{"$type":"Integer","_value":"42"}})");
  std::size_t deletes = 0;
  const json::Value after = fake.requests();
  for (const json::Value& r : after.as_array()) deletes += r.find("method")->as_string() == "DELETE";
  // A single DELETE is the rollback. Together with the empty transaction list below, it shows that
  // the failed save leaves no transaction open on the server.
  EXPECT_EQ(deletes, 1u);
  EXPECT_TRUE(fake.transactions().as_array().empty());
}

// A grid save the server takes and never answers ends at the statement
// time-out the user set, or at once when cancelled, the cancel's own
// connection stalled too.
TEST(Neo4jEdits, ASaveTheServerNeverAnswersEndsAtTheStatementTimeOutOrAtACancel) {
  using namespace std::chrono_literals;
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
    Neo4jFake fake;
    // The session connects through this proxy instead of directly to the fake, so the link can be
    // stalled while the fake itself keeps running.
    auto link = std::make_unique<cv::testing::LatencyProxy>("127.0.0.1", static_cast<std::uint16_t>(fake.port()), 0ms);
    ConnConfig config = fake.config();
    config.port = link->port();
    auto opened = Neo4jSession::open(ConnectRequest{config, std::string("secret-pw"), std::nullopt});
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<Neo4jSession> session = *opened;
    const auto save = [&] {
      return session->apply_changes_within("neo4j", planned_source({planned("CREATE (n:Person {name: 'Held'})")}),
                                           cv::testing::kHeldSaveTimeoutSecs);
    };
    // A first save over the working link shows that the statement and the route are good, so the
    // error below can be put down to the stall.
    ASSERT_TRUE(save()) << "the save before the stall";
    if (!cancelled) {
      EXPECT_EQ(cv::testing::held_save_error(link, save).message,
                "Neo4j did not answer in time: The server did not answer within the statement timeout of 2 s.");
      continue;
    }
    // The cancel runs while the save is held. The result must be the cancel message with the
    // assurance that nothing was saved, not the time-out message of the other case.
    const AppError error = cv::testing::held_save_error(link, save, [&] { return session->cancel(); });
    EXPECT_EQ(error.message, "The statement was cancelled.");
    EXPECT_EQ(error.detail, "Nothing was saved.");
  }
}

}  // namespace
}  // namespace cv::neo4j
