// Query plans: the tree from plan-table rows, and both modes against the
// test client library, inside and outside an open transaction.
#include <gtest/gtest.h>

#include "engines/oracle/factory.hpp"
#include "engines/oracle/session.hpp"
#include "engines/oracle/test_util.hpp"

namespace cv::oracle {
namespace {

using nlohmann::json;
using testing::FakeOracle;

// Gives a row in the column order that assemble_plan_tree reads. The last four columns
// (cardinality, bytes, access and filter) are null, so nodes built from it have no rows value and
// no props.
CatalogRow plan_row(std::string id, std::optional<std::string> parent, std::string operation,
                    std::optional<std::string> options = std::nullopt, std::optional<std::string> owner = std::nullopt,
                    std::optional<std::string> name = std::nullopt, std::optional<std::string> cost = std::nullopt) {
  return {id, parent, operation, options, owner, name, cost, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

// Two siblings under one join check that the backward assembly still leaves children in ascending
// id order.
TEST(AssemblePlanTree, ChildrenInIdOrderUnderTheirParents) {
  const std::vector<CatalogRow> rows = {
      plan_row("0", std::nullopt, "SELECT STATEMENT", std::nullopt, std::nullopt, std::nullopt, "4"),
      plan_row("1", "0", "HASH JOIN", std::nullopt, std::nullopt, std::nullopt, "x"),
      plan_row("2", "1", "TABLE ACCESS", "FULL", "APP", "ORDERS"),
      plan_row("3", "1", "INDEX", "UNIQUE SCAN", std::nullopt, "ORDERS_PK"),
  };
  std::optional<PlanNode> root = assemble_plan_tree(rows);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->label, "SELECT STATEMENT");
  EXPECT_EQ(root->cost, 4.0);
  ASSERT_EQ(root->children.size(), 1u);
  const PlanNode& join = root->children[0];
  // The cost "x" is not a number and must become an absent value, neither 0 nor a failure of the
  // whole plan.
  EXPECT_EQ(join.cost, std::nullopt);
  ASSERT_EQ(join.children.size(), 2u);
  EXPECT_EQ(join.children[0].label, "TABLE ACCESS FULL");
  EXPECT_EQ(join.children[0].detail, "APP.ORDERS");
  EXPECT_EQ(join.children[1].label, "INDEX UNIQUE SCAN");
  // A name without an owner must appear without a leading dot.
  EXPECT_EQ(join.children[1].detail, "ORDERS_PK");
  EXPECT_TRUE(join.children[1].props.empty());
  // No rows means no tree; explain() turns that into an internal error.
  EXPECT_EQ(assemble_plan_tree({}), std::nullopt);
}

// Repeats the text that explain() sends. The script pairs each answer with its SQL, so a change to
// the query, even in spacing, has to be made here as well.
const std::string kPlanRows =
    "SELECT id, parent_id, operation, options, object_owner, object_name, cost, cardinality, bytes, "
    "access_predicates, filter_predicates FROM plan_table WHERE statement_id = :1 ORDER BY id";
const std::string kDisplay = "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY('PLAN_TABLE', :1, 'TYPICAL'))";
const std::string kCursor =
    "SELECT plan_table_output FROM TABLE(DBMS_XPLAN.DISPLAY_CURSOR(NULL, NULL, 'ALLSTATS LAST'))";

// Scripts answers for the queries whose rows matter. The column names are shortened freely because
// rows are read by position. The EXPLAIN PLAN text holds an id taken from the clock and so cannot
// be listed here with a fixed text.
json script() {
  json columns = json::array();
  for (const char* n : {"ID", "PARENT_ID", "OPERATION", "OPTIONS", "OWNER", "NAME", "COST", "CARD", "BYTES", "A", "F"}) {
    columns.push_back({{"name", n}});
  }
  // The child row has both bytes and a filter, enough to check the order of props; the null access
  // predicate must add no entry.
  json rows = json::array({json::array({"0", nullptr, "SELECT STATEMENT", nullptr, nullptr, nullptr, "2", "1", nullptr,
                                        nullptr, nullptr}),
                           json::array({"1", "0", "TABLE ACCESS", "FULL", "APP", "ORDERS", "2", "1", "13", nullptr,
                                        "\"ID\"=1"})});
  // The null second line of the display shows that blank lines of a plan survive joining.
  return {{"statements",
           json::array({{{"sql", kPlanRows}, {"columns", columns}, {"rows", rows}},
                        {{"sql", kDisplay}, {"columns", {{{"name", "PLAN_TABLE_OUTPUT"}}}},
                         {"rows", json::array({json::array({"Plan hash value: 1"}), json::array({nullptr})})}},
                        {{"sql", kCursor}, {"columns", {{{"name", "PLAN_TABLE_OUTPUT"}}}},
                         {"rows", json::array({json::array({"SQL_ID abc"})})}},
                        {{"sql", "SELECT * FROM orders WHERE id = :1"},
                         {"columns", {{{"name", "ID"}, {"type", "NUMBER"}}}},
                         {"rows", json::array({json::array({"1"})})}}})}};
}

TEST(OracleExplain, PlainModeReadsTheTreeAndCleansUp) {
  FakeOracle fake(script());
  auto session = *OracleFactory().connect(FakeOracle::request());
  // The order matters: the session is shared, and once SET TRANSACTION has run it stays inside a
  // transaction. The outside case therefore has to come first.
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside a transaction" : "outside a transaction");
    if (in_transaction) {
      ASSERT_TRUE(session->execute("SET TRANSACTION READ WRITE", {}, 10, 0));
    }
    // Drops the calls made by connecting and by SET TRANSACTION, so the indexes and counts below
    // refer to explain() alone.
    fake.clear_log();
    const ParamValue params[] = {ParamValue("1")};
    // The semicolon is deliberate: it must be gone from the text after FOR, as checked below. A
    // timeout of 0 runs without a watchdog.
    Result<ExplainResult> plan = session->explain("SELECT * FROM orders WHERE id = :1;", params, false, 0);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_FALSE(plan->analyzed);
    // The newline at the end comes from the null second row, not from an ending added to each
    // line.
    EXPECT_EQ(plan->raw, "Plan hash value: 1\n");
    EXPECT_EQ(plan->plan.label, "SELECT STATEMENT");
    ASSERT_EQ(plan->plan.children.size(), 1u);
    EXPECT_EQ(plan->plan.children[0].props,
              (std::vector<std::pair<std::string, std::string>>{{"Filter", "\"ID\"=1"}, {"Bytes", "13"}}));
    const auto runs = fake.calls("execute");
    // An assertion that stops the test, because runs[3] is read further down.
    ASSERT_GE(runs.size(), 4u);
    const std::string explain = runs[0]["sql"];
    // The digits after CV change with each run, so only the fixed start and end of the statement
    // are compared.
    EXPECT_TRUE(explain.starts_with("EXPLAIN PLAN SET STATEMENT_ID = 'CV")) << explain;
    EXPECT_TRUE(explain.ends_with("' FOR SELECT * FROM orders WHERE id = :1")) << explain;
    // A parameter was passed but must not reach EXPLAIN PLAN.
    EXPECT_EQ(runs[0]["binds"], json::object());
    // Index 3 follows the EXPLAIN, the plan rows and the display, so the rows are deleted after
    // both reads.
    EXPECT_EQ(runs[3]["sql"], "DELETE FROM plan_table WHERE statement_id = :1");
    // The COMMIT would end the user's transaction, so it is left out then.
    EXPECT_EQ(fake.calls("commit").size(), in_transaction ? 0u : 1u);
  }
  session->close();
}

// Same two rounds as the plain mode, but here the statement itself is executed and a rollback
// takes the place of the commit.
TEST(OracleExplain, MeasuredModeRunsTheStatementAndResets) {
  FakeOracle fake(script());
  auto session = *OracleFactory().connect(FakeOracle::request());
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside a transaction" : "outside a transaction");
    if (in_transaction) {
      ASSERT_TRUE(session->execute("SET TRANSACTION READ WRITE", {}, 10, 0));
    }
    fake.clear_log();
    const ParamValue params[] = {ParamValue("1")};
    Result<ExplainResult> plan = session->explain("SELECT * FROM orders WHERE id = :1", params, true, 0);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_TRUE(plan->analyzed);
    EXPECT_EQ(plan->raw, "SQL_ID abc");
    // Only the presence of a time is checked, as its value differs from run to run.
    EXPECT_TRUE(plan->execution_ms.has_value());
    // The whole list is compared because the order carries the meaning: statistics on, the
    // statement, the cursor display directly after it, statistics back to TYPICAL. Any extra
    // statement before the display would make it describe the wrong one.
    EXPECT_EQ(fake.executed(), (std::vector<std::string>{"ALTER SESSION SET STATISTICS_LEVEL = ALL",
                                                         "SELECT * FROM orders WHERE id = :1", kCursor,
                                                         "ALTER SESSION SET STATISTICS_LEVEL = TYPICAL"}));
    // Unlike in plain mode the value is bound, to placeholder 1.
    EXPECT_EQ(fake.calls("execute")[1]["binds"], json({{"1", "1"}}));
    // Inside a transaction a rollback would throw away the user's earlier work, so none may be
    // sent.
    EXPECT_EQ(fake.calls("rollback").size(), in_transaction ? 0u : 1u);
  }
  session->close();
}

}  // namespace
}  // namespace cv::oracle
