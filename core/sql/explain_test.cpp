// EXPLAIN statement forms and the plan readers of every style.
#include "core/sql/explain.hpp"

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

// The compact JSON of a node and its subtree, for comparing whole trees.
std::string tree(const PlanNode& node) { return json::to_json(node); }

// On failure the message is streamed into the test output and an empty QueryPlan comes back, so
// the caller runs on. Tests that look into the tree therefore assert `root` before they
// dereference it.
QueryPlan read_plan(ExplainStyle style, std::string_view output, bool analyze = false) {
  Result<QueryPlan> plan = parse_plan_output(style, output, analyze);
  EXPECT_TRUE(plan.has_value()) << plan.error().message;
  return plan.value_or(QueryPlan{});
}

// Each case feeds the same untidy statement and differs in style and analyze flag. Redshift gives
// the same text for both flags, so asking it for a measured plan still yields a plain EXPLAIN.
// MariaDB and SingleStore swap the leading keyword instead of adding an option.
TEST(ExplainSql, FormOfEveryStyle) {
  struct Case {
    ExplainStyle style;
    bool analyze;
    const char* sql;
  };
  const Case cases[] = {
      {ExplainStyle::postgres, false, "EXPLAIN (FORMAT JSON, VERBOSE) SELECT 1"},
      {ExplainStyle::postgres, true, "EXPLAIN (FORMAT JSON, VERBOSE, ANALYZE, BUFFERS) SELECT 1"},
      {ExplainStyle::cockroachdb, false, "EXPLAIN (VERBOSE) SELECT 1"},
      {ExplainStyle::cockroachdb, true, "EXPLAIN ANALYZE (VERBOSE) SELECT 1"},
      {ExplainStyle::redshift, false, "EXPLAIN SELECT 1"},
      {ExplainStyle::redshift, true, "EXPLAIN SELECT 1"},
      {ExplainStyle::mysql, false, "EXPLAIN FORMAT=JSON SELECT 1"},
      {ExplainStyle::mysql, true, "EXPLAIN ANALYZE SELECT 1"},
      {ExplainStyle::mariadb, false, "EXPLAIN FORMAT=JSON SELECT 1"},
      {ExplainStyle::mariadb, true, "ANALYZE FORMAT=JSON SELECT 1"},
      {ExplainStyle::singlestore, false, "EXPLAIN JSON SELECT 1"},
      {ExplainStyle::singlestore, true, "PROFILE SELECT 1"},
  };
  for (const Case& c : cases) {
    // All cases share one expectation line, so the trace names the failing one by its expected
    // statement.
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(explain_sql(c.style, "  SELECT 1;; ", c.analyze), c.sql);
  }
}

// Blanks are trimmed once, before the semicolons go, and what the semicolons uncover is not
// trimmed again. "SELECT 1; ;" loses its last semicolon, then the space stops the run and the
// first semicolon stays. The one inside the literal is not at the end and is kept.
TEST(ExplainSql, OnlyTrailingSemicolonsGo) {
  EXPECT_EQ(explain_sql(ExplainStyle::redshift, "\n SELECT ';' ;", false), "EXPLAIN SELECT ';' ");
  EXPECT_EQ(explain_sql(ExplainStyle::redshift, "SELECT 1; ;", false), "EXPLAIN SELECT 1; ");
  EXPECT_EQ(explain_sql(ExplainStyle::redshift, "SELECT 1", false), "EXPLAIN SELECT 1");
}

// The plan sits under "Plan" in the first array element, with the times beside it. Schema,
// relation and index are merged into the detail "public.t using t_pkey". Keys that fed a field do
// not come back as properties, which leaves just the filter.
TEST(ParsePlanOutput, PostgresJsonPlan) {
  const QueryPlan plan = read_plan(
      ExplainStyle::postgres,
      R"json( [{"Plan": {"Node Type": "Index Scan", "Relation Name": "t", "Schema": "public",
          "Index Name": "t_pkey", "Total Cost": 8.3, "Plan Rows": 1, "Filter": "(x > 1)"},
          "Planning Time": 0.1, "Execution Time": 0.2}] )json");
  ASSERT_TRUE(plan.root.has_value());
  EXPECT_EQ(plan.root->label, "Index Scan");
  EXPECT_EQ(plan.root->detail, "public.t using t_pkey");
  EXPECT_EQ(plan.root->cost, 8.3);
  EXPECT_EQ(plan.root->rows, 1);
  EXPECT_EQ(plan.root->props, (Props{{"Filter", "(x > 1)"}}));
  EXPECT_TRUE(plan.root->children.empty());
  EXPECT_EQ(plan.planning_ms, 0.1);
  EXPECT_EQ(plan.execution_ms, 0.2);
  // The flag repeats the analyze argument. It is false here although the output carries an
  // execution time.
  EXPECT_FALSE(plan.analyzed);
}

// This tree gathers the irregular inputs: numbers given as strings, a cost that is no number,
// nodes without a type, and a child that is not an object. None of them makes the read fail.
TEST(ParsePlanOutput, PostgresJsonTreeMeasured) {
  const QueryPlan plan = read_plan(ExplainStyle::postgres, R"json([{"Plan": {
      "Node Type": "Hash Join", "Startup Cost": 1.1, "Total Cost": 20, "Plan Rows": "12",
      "Plan Width": 8, "Actual Total Time": 0.5, "Actual Rows": 3, "Actual Loops": 1,
      "Parallel Aware": false, "Output": ["a.x", "b.y"], "Hash Cond": "(a.id = b.id)",
      "Plans": [
        {"Node Type": "Seq Scan", "Parent Relationship": "Outer", "Relation Name": "a",
         "Alias": "a", "Total Cost": "n/a"},
        {"Node Type": "Hash", "Plans": [{"Node Type": "Index Only Scan", "Index Name": "b_idx"}]},
        {"Node Type": "CTE Scan", "CTE Name": "c"},
        {"Node Type": "Function Scan", "Function Name": "f", "Schema": "s"},
        {"Subplan Name": "SubPlan 1"},
        [1, 2]
      ]},
      "Planning Time": "1.5", "Execution Time": 2}])json",
                                   true);
  ASSERT_TRUE(plan.root.has_value());
  const PlanNode& join = *plan.root;
  EXPECT_EQ(join.label, "Hash Join");
  EXPECT_EQ(join.detail, std::nullopt);
  EXPECT_EQ(join.cost, 20);
  // A node's numeric fields accept a number in a string, here "12". The planning time further down
  // is a string too and is not accepted.
  EXPECT_EQ(join.rows, 12);
  EXPECT_EQ(join.actual_ms, 0.5);
  EXPECT_EQ(join.actual_rows, 3);
  EXPECT_EQ(join.loops, 1);
  // Keys without a field of their own become properties in the order of the output, arrays joined
  // by ", ". Startup cost, plan width and the false "Parallel Aware" are left out.
  EXPECT_EQ(join.props, (Props{{"Output", "a.x, b.y"}, {"Hash Cond", "(a.id = b.id)"}}));
  // An assertion that stops the test, because the indexing below would read past the end of a
  // shorter list.
  ASSERT_EQ(join.children.size(), 6u);
  // The alias equals the relation name and adds nothing to the detail or the properties. The cost
  // "n/a" becomes null instead of 0, so an unreadable cost stays distinct from a free node.
  EXPECT_EQ(tree(join.children[0]),
            R"({"label":"Seq Scan","detail":"a","cost":null,"rows":null,"actual_ms":null,)"
            R"("actual_rows":null,"loops":null,"props":[],"children":[]})");
  // With no relation to name, the detail is the index part alone.
  EXPECT_EQ(join.children[1].children.at(0).detail, "using b_idx");
  EXPECT_EQ(join.children[2].detail, "c");
  // Unlike a relation name, the CTE name feeds the detail and also stays a property.
  EXPECT_EQ(join.children[2].props, (Props{{"CTE Name", "c"}}));
  // The schema "s" is not put before a function name, as it is before a relation.
  EXPECT_EQ(join.children[3].detail, "f");
  EXPECT_EQ(join.children[4].label, "Node");
  EXPECT_EQ(join.children[4].detail, "SubPlan 1");
  // The array `[1, 2]` is kept as a blank node instead of being dropped, so the children still
  // match the entries of "Plans" by position.
  EXPECT_EQ(tree(join.children[5]),
            R"({"label":"Node","detail":null,"cost":null,"rows":null,"actual_ms":null,)"
            R"("actual_rows":null,"loops":null,"props":[],"children":[]})");
  // Only JSON numbers count as times.
  EXPECT_EQ(plan.planning_ms, std::nullopt);
  EXPECT_EQ(plan.execution_ms, 2);
  EXPECT_TRUE(plan.analyzed);
}

// For JSON styles the raw text is printed again from the parsed value, two spaces per level, with
// an empty array kept on one line. It need not equal the server's bytes, unlike the raw text of
// the text styles.
TEST(ParsePlanOutput, RawIsTheJsonReindented) {
  const QueryPlan plan =
      read_plan(ExplainStyle::postgres, R"([{"Plan":{"Node Type":"Result","Plans":[]}}])");
  EXPECT_EQ(plan.raw,
            "[\n  {\n    \"Plan\": {\n      \"Node Type\": \"Result\",\n      \"Plans\": []\n    "
            "}\n  }\n]");
}

// The first group is valid JSON of the wrong shape. An object where the array should be counts as
// empty, just like "[]", while an array whose first element holds no "Plan" gets the other
// message.
TEST(ParsePlanOutput, JsonFailures) {
  struct Case {
    ExplainStyle style;
    const char* output;
    const char* message;
  };
  const Case cases[] = {
      {ExplainStyle::postgres, "[]", "empty plan"},
      {ExplainStyle::postgres, "{}", "empty plan"},
      {ExplainStyle::postgres, "[{}]", "plan without a root node"},
      {ExplainStyle::postgres, "[1]", "plan without a root node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto plan = parse_plan_output(c.style, c.output, false);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind, ErrorKind::internal);
    EXPECT_EQ(plan.error().message, c.message);
    EXPECT_FALSE(plan.error().code.has_value());
    EXPECT_FALSE(plan.error().position.has_value());
  }
  // These styles all expect JSON when analyze is false. For MySQL the flag matters: the measured
  // form takes the text path, where the same output would be no error.
  for (ExplainStyle style : {ExplainStyle::postgres, ExplainStyle::mysql, ExplainStyle::mariadb,
                             ExplainStyle::singlestore}) {
    const char* output = "QUERY PLAN\n----------";
    auto plan = parse_plan_output(style, output, false);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind, ErrorKind::internal);
    // The expected text is built from the parser's own message, so the test fixes the prefix and
    // the passing on of the message but not the parser's wording.
    EXPECT_EQ(plan.error().message, "unreadable plan: " + json::parse(output).error().message);
  }
}

// The outermost object becomes a node labelled "query". Below it, members that are objects become
// children named by their key, and scalars become properties. `cost_info` is the exception: its
// entries are flattened to "cost.query_cost", and the string "1.25" also sets the node's cost.
// `rows_examined_per_scan` stays a property and does not fill the row estimate.
TEST(ParsePlanOutput, MySqlJsonPlan) {
  const QueryPlan plan =
      read_plan(ExplainStyle::mysql,
                R"({"query_block": {"select_id": 1, "cost_info": {"query_cost": "1.25"},
          "table": {"table_name": "t", "rows_examined_per_scan": 5}}})");
  ASSERT_TRUE(plan.root.has_value());
  EXPECT_EQ(
      tree(*plan.root),
      R"({"label":"query","detail":null,"cost":null,"rows":null,"actual_ms":null,)"
      R"("actual_rows":null,"loops":null,"props":[],"children":[)"
      R"({"label":"query_block","detail":null,"cost":1.25,"rows":null,"actual_ms":null,)"
      R"("actual_rows":null,"loops":null,"props":[["select_id","1"],["cost.query_cost","1.25"]],)"
      R"("children":[{"label":"table","detail":"t","cost":null,"rows":null,"actual_ms":null,)"
      R"("actual_rows":null,"loops":null,"props":[["rows_examined_per_scan","5"]],)"
      R"("children":[]}]}]})");
  EXPECT_EQ(plan.planning_ms, std::nullopt);
  EXPECT_EQ(plan.execution_ms, std::nullopt);
}

// With analyze set the output is not parsed as JSON at all. Success without a root is the normal
// result here, so callers must check `root` and fall back to `raw`, which keeps even the final
// line feed.
TEST(ParsePlanOutput, MySqlMeasuredPlanIsKeptAsText) {
  const char* output =
      "-> Table scan on t  (cost=0.35 rows=1) (actual time=0.02..0.03 rows=1 loops=1)\n";
  auto plan = parse_plan_output(ExplainStyle::mysql, output, true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->root.has_value());
  EXPECT_EQ(plan->raw, output);
  EXPECT_TRUE(plan->analyzed);
}

// The `r_` keys hold the measured values and the plain ones the estimates: 10 rows estimated
// against 9 read. Both sets are read per node, so the block and its table each have their own time
// and loop count.
TEST(ParsePlanOutput, MariaDbMeasuredJson) {
  const QueryPlan plan = read_plan(ExplainStyle::mariadb, R"({"query_block": {
      "select_id": 1, "r_loops": 1, "r_total_time_ms": 0.05,
      "table": {"table_name": "t", "access_type": "ALL", "r_loops": 2, "rows": 10,
                "r_rows": 9, "r_total_time_ms": 0.02, "filtered": 100}}})",
                                   true);
  ASSERT_TRUE(plan.root.has_value());
  const PlanNode& block = plan.root->children.at(0);
  EXPECT_EQ(block.actual_ms, 0.05);
  EXPECT_EQ(block.loops, 1);
  const PlanNode& table = block.children.at(0);
  EXPECT_EQ(table.detail, "t");
  EXPECT_EQ(table.rows, 10);
  EXPECT_EQ(table.actual_rows, 9);
  EXPECT_EQ(table.actual_ms, 0.02);
  EXPECT_EQ(table.loops, 2);
  // Keys that filled a number field are listed again as properties, which the PostgreSQL reader
  // does not do. The table name went into the detail and is not repeated.
  EXPECT_EQ(table.props, (Props{{"access_type", "ALL"},
                                {"r_loops", "2"},
                                {"rows", "10"},
                                {"r_rows", "9"},
                                {"r_total_time_ms", "0.02"},
                                {"filtered", "100"}}));
  EXPECT_TRUE(plan.analyzed);
}

TEST(MySqlPlanNode, CostRowsAndArrays) {
  auto node_of = [](const char* text, const char* label = "query") {
    return mysql_plan_node(label, json::parse(text).value());
  };
  // The first present and numeric of query_cost and prefix_cost, else the
  // node's own cost.
  EXPECT_EQ(node_of(R"({"cost_info": {"query_cost": "x", "prefix_cost": 2.5}})").cost, 2.5);
  // `read_cost` is not one of the two totals looked for, so a `cost_info` that holds nothing else
  // does not hide the node's own cost.
  EXPECT_EQ(node_of(R"({"cost_info": {"read_cost": 1}, "cost": 7})").cost, 7);
  EXPECT_EQ(node_of(R"({"cost": "3"})").cost, 3);
  // A boolean is not taken as 1.
  EXPECT_EQ(node_of(R"({"cost": true})").cost, std::nullopt);
  // The join estimate wins over the plain `rows` when both are present.
  EXPECT_EQ(node_of(R"({"rows_produced_per_join": 4, "rows": 9})").rows, 4);
  EXPECT_EQ(node_of(R"({"rows": 9})").rows, 9);

  // An array made up of objects turns into children. An element whose one member is an object is
  // replaced by that member, so the first child is "table" itself. The second element also has
  // "extra", so it keeps a node of its own, labelled with its index, and the table hangs below it.
  const PlanNode loop = node_of(R"({"nested_loop": [{"table": {"table_name": "a"}},
      {"table": {"table_name": "b"}, "extra": 1}], "keys": ["k1", "k2"], "none": [],
      "mixed": [{"a": 1}, 2], "table_name": 5, "cost_info": 3})");
  ASSERT_EQ(loop.children.size(), 2u);
  EXPECT_EQ(loop.children[0].label, "table");
  EXPECT_EQ(loop.children[0].detail, "a");
  EXPECT_EQ(loop.children[1].label, "nested_loop[1]");
  EXPECT_EQ(loop.children[1].props, (Props{{"extra", "1"}}));
  EXPECT_EQ(loop.children[1].children.at(0).detail, "b");
  // A table name that is not a string gives no detail, and it does not appear among the properties
  // either.
  EXPECT_EQ(loop.detail, std::nullopt);
  // One element that is not an object keeps a whole array from becoming children: "mixed" is
  // written as text, its object as compact JSON. An empty array still leaves a property with an
  // empty value, and a `cost_info` that is no object is shown like any scalar.
  EXPECT_EQ(
      loop.props,
      (Props{{"keys", "k1, k2"}, {"none", ""}, {"mixed", R"({"a":1}, 2)"}, {"cost_info", "3"}}));

  // A value that is not an object has no keys to name properties by, so all of it goes under
  // "value". Strings lose their quotes there.
  const PlanNode scalar = node_of("[1, \"two\"]");
  EXPECT_EQ(scalar.label, "query");
  EXPECT_EQ(scalar.props, (Props{{"value", "1, two"}}));
  EXPECT_TRUE(scalar.children.empty());
}

// The output goes by the same rules as MySQL's. The executor name is therefore a property and not
// the label, and `table` and `est_table_rows` fill no field.
TEST(ParsePlanOutput, SingleStoreJson) {
  const QueryPlan plan = read_plan(ExplainStyle::singlestore, R"({"executor": "Project",
      "out": [{"alias": "", "projection": "t.a"}],
      "inputs": [{"executor": "TableScan", "table": "t", "est_table_rows": "3", "inputs": []}]})");
  ASSERT_TRUE(plan.root.has_value());
  EXPECT_EQ(plan.root->props, (Props{{"executor", "Project"}}));
  ASSERT_EQ(plan.root->children.size(), 2u);
  EXPECT_EQ(plan.root->children[0].label, "out[0]");
  // The index counts within its own array, so the second child is again number 0.
  EXPECT_EQ(plan.root->children[1].label, "inputs[0]");
  EXPECT_EQ(
      plan.root->children[1].props,
      (Props{{"executor", "TableScan"}, {"table", "t"}, {"est_table_rows", "3"}, {"inputs", ""}}));
}

// The times stand above the first bullet and belong to the plan. They do not count as plan
// properties, so the scan stays the root with no wrapper around it. The first line also ends in a
// carriage return, which must not spoil the reading of its unit.
TEST(ParsePlanOutput, CockroachTextScan) {
  const QueryPlan plan = read_plan(ExplainStyle::cockroachdb,
                                   "planning time: 270µs\r\n"
                                   "execution time: 1ms\n"
                                   "\n"
                                   "• scan\n"
                                   "  estimated row count: 1,000 (100% of the table; stats "
                                   "collected 2 minutes ago)\n"
                                   "  table: orders\n",
                                   true);
  ASSERT_TRUE(plan.root.has_value());
  // 270µs is 270 / 1000 = 0.27 ms. The comparison allows for rounding in that conversion.
  EXPECT_DOUBLE_EQ(plan.planning_ms.value(), 0.27);
  EXPECT_EQ(plan.execution_ms, 1);
  EXPECT_EQ(plan.root->label, "scan");
  EXPECT_EQ(plan.root->rows, 1000);
  EXPECT_EQ(plan.root->detail, "orders");
  EXPECT_TRUE(plan.root->props.empty());
  EXPECT_TRUE(plan.analyzed);
}

// A property above the first bullet belongs to no node, so a root labelled "plan" is added to hold
// it and the scan moves one level down.
TEST(ParsePlanOutput, CockroachPlanPropertiesGiveAPlanNode) {
  const char* output =
      "distribution: local\n"
      "• scan\n"
      "  table: orders@orders_pkey\n"
      "  index: second\n"
      "  table: third\n"
      "  spans: FULL SCAN\n"
      "  execution time: 2.5ms\n"
      "  actual row count: 7\n"
      "  no colon here\n";
  const QueryPlan plan = read_plan(ExplainStyle::cockroachdb, output);
  ASSERT_TRUE(plan.root.has_value());
  EXPECT_EQ(plan.root->label, "plan");
  EXPECT_EQ(plan.root->props, (Props{{"distribution", "local"}}));
  ASSERT_EQ(plan.root->children.size(), 1u);
  const PlanNode& scan = plan.root->children[0];
  EXPECT_EQ(scan.label, "scan");
  EXPECT_EQ(scan.detail, "orders@orders_pkey");
  // The first `table` became the detail, so the later one stays a property beside `index`. The
  // line without a colon is dropped from the tree and survives in the raw text.
  EXPECT_EQ(scan.props, (Props{{"index", "second"}, {"table", "third"}, {"spans", "FULL SCAN"}}));
  // The same words mean different things by place: under a bullet, "execution time" is the node's
  // measured time, not the plan's.
  EXPECT_EQ(scan.actual_ms, 2.5);
  EXPECT_EQ(scan.actual_rows, 7);
  EXPECT_EQ(plan.raw, output);
}

// The tree comes from the drawing. Bullets behind a branch become children of the join, and the
// last bullet, back at the start of its line, is a second top-level node. Two of those need the
// "plan" root even though there are no plan properties.
TEST(ParsePlanOutput, CockroachTreeDrawing) {
  const QueryPlan plan = read_plan(ExplainStyle::cockroachdb,
                                   "• hash join\n"
                                   "│ estimated row count: 10\n"
                                   "│ equality: (a) = (b)\n"
                                   "│\n"
                                   "├── • scan\n"
                                   "│     table: a@a_pkey\n"
                                   "│\n"
                                   "└── • scan\n"
                                   "      table: b@b_pkey\n"
                                   "• second root\n");
  ASSERT_TRUE(plan.root.has_value());
  EXPECT_EQ(plan.root->label, "plan");
  EXPECT_TRUE(plan.root->props.empty());
  ASSERT_EQ(plan.root->children.size(), 2u);
  const PlanNode& join = plan.root->children[0];
  EXPECT_EQ(join.label, "hash join");
  EXPECT_EQ(join.rows, 10);
  EXPECT_EQ(join.props, (Props{{"equality", "(a) = (b)"}}));
  ASSERT_EQ(join.children.size(), 2u);
  // This property line starts with the join's vertical bar but belongs to the scan above it, so
  // the bar alone must not decide the owner.
  EXPECT_EQ(join.children[0].detail, "a@a_pkey");
  EXPECT_EQ(join.children[1].detail, "b@b_pkey");
  EXPECT_EQ(plan.root->children[1].label, "second root");
}

// Without a bullet there is no root, and a plan property alone does not create one. The time is
// still read: 5s is 5000 ms.
TEST(ParsePlanOutput, CockroachWithoutNodes) {
  const QueryPlan plan =
      read_plan(ExplainStyle::cockroachdb, "planning time: 5s\ndistribution: local\n");
  EXPECT_FALSE(plan.root.has_value());
  EXPECT_EQ(plan.planning_ms, 5000);
  // A time that cannot be read is dropped without an error. It does not turn into a plan property
  // either, or the root would be "plan" instead of "x".
  const QueryPlan bad_time = read_plan(ExplainStyle::cockroachdb, "planning time: soon\n• x\n");
  EXPECT_EQ(bad_time.planning_ms, std::nullopt);
  ASSERT_TRUE(bad_time.root.has_value());
  EXPECT_EQ(bad_time.root->label, "x");
}

// Arrows and indentation give the nesting, and other lines attach to the node above them. The
// statistics lines framed by dashes are about the whole plan and go to the root, although they
// follow the deepest scan.
TEST(ParsePlanOutput, RedshiftText) {
  const char* output =
      "XN Merge  (cost=1000000000136.38..1000000000137.82 rows=576 width=10)\n"
      "  Merge Key: category.catname\n"
      "  ->  XN Network  (cost=1000000000136.38..1000000000137.82 rows=576 width=10)\n"
      "        Send to leader\n"
      "        ->  XN Sort  (cost=1000000000136.38..1000000000137.82 rows=576 width=10)\n"
      "              Sort Key: category.catname\n"
      "              ->  XN HashAggregate  (cost=0.15..0.18 rows=5 width=10)\n"
      "                    ->  XN Seq Scan on category  (cost=0.00..0.10 rows=10 width=10)\n"
      "----- Tables missing statistics: category -----\n"
      "----- Update statistics by running the ANALYZE command on these tables -----\n"
      "-----  -----\n";
  const QueryPlan plan = read_plan(ExplainStyle::redshift, output);
  ASSERT_TRUE(plan.root.has_value());
  const PlanNode& merge = *plan.root;
  EXPECT_EQ(merge.label, "XN Merge");
  // Of a range "136.38..137.82" the end is taken, the total cost and not the cost up to the first
  // row.
  EXPECT_EQ(merge.cost, 1000000000137.82);
  EXPECT_EQ(merge.rows, 576);
  // The dashes around a warning are stripped, and the last line, with nothing between them, gives
  // no note. Property names may repeat, so the properties are a list and not a map.
  EXPECT_EQ(merge.props,
            (Props{{"Merge Key", "category.catname"},
                   {"note", "Tables missing statistics: category"},
                   {"note", "Update statistics by running the ANALYZE command on these tables"}}));
  ASSERT_EQ(merge.children.size(), 1u);
  const PlanNode& network = merge.children[0];
  EXPECT_EQ(network.label, "XN Network");
  // A detail line without a colon has no name of its own and is kept as a note.
  EXPECT_EQ(network.props, (Props{{"note", "Send to leader"}}));
  const PlanNode& sort = network.children.at(0);
  EXPECT_EQ(sort.props, (Props{{"Sort Key", "category.catname"}}));
  const PlanNode& scan = sort.children.at(0).children.at(0);
  EXPECT_EQ(scan.label, "XN Seq Scan");
  EXPECT_EQ(scan.detail, "category");
  EXPECT_EQ(scan.cost, 0.1);
  EXPECT_EQ(scan.rows, 10);
  EXPECT_EQ(plan.raw, output);
  EXPECT_EQ(plan.planning_ms, std::nullopt);
}

// The line above the first node has a colon but is kept whole as a note, placed after the root's
// own properties. The closing time lines go to the plan and not to the node, with the thousands
// comma dropped: "1,234.5 ms" is 1234.5.
TEST(ParsePlanOutput, PostgresStyleTextWithTimes) {
  const QueryPlan plan = read_plan(ExplainStyle::redshift,
                                   "QUERY PLAN: estimated\n"
                                   "Seq Scan on t  (cost=0.00..35.50 rows=2550 width=4) (actual "
                                   "time=0.010..0.020 rows=3 loops=1)\n"
                                   "  Filter: (x > 1)\n"
                                   "  Rows Removed by Filter: 7\n"
                                   "Planning Time: 0.080 ms\n"
                                   "Execution Time: 1,234.5 ms\n");
  ASSERT_TRUE(plan.root.has_value());
  EXPECT_EQ(plan.root->label, "Seq Scan");
  EXPECT_EQ(plan.root->actual_ms, 0.02);
  EXPECT_EQ(plan.root->props, (Props{{"Filter", "(x > 1)"},
                                     {"Rows Removed by Filter", "7"},
                                     {"note", "QUERY PLAN: estimated"}}));
  EXPECT_EQ(plan.planning_ms, 0.08);
  EXPECT_EQ(plan.execution_ms, 1234.5);
}

// Two arrows at the same depth are siblings without a parent, so a "plan" root holds them in line
// order.
TEST(ParsePlanOutput, TextTopLevelNodes) {
  const QueryPlan two = read_plan(ExplainStyle::redshift,
                                  "->  Seq Scan on a  (cost=0.00..1.00 rows=1 width=4)\n"
                                  "->  Seq Scan on b  (cost=0.00..2.00 rows=2 width=4)\n");
  ASSERT_TRUE(two.root.has_value());
  EXPECT_EQ(two.root->label, "plan");
  ASSERT_EQ(two.root->children.size(), 2u);
  EXPECT_EQ(two.root->children[0].detail, "a");
  EXPECT_EQ(two.root->children[1].detail, "b");

  // Neither line is a node, and notes do not create a root, so they are left in the raw text
  // alone.
  const QueryPlan none = read_plan(ExplainStyle::redshift, "just a line\n----- a warning -----\n");
  EXPECT_FALSE(none.root.has_value());
  EXPECT_EQ(none.raw, "just a line\n----- a warning -----\n");

  // Empty text is a plan without a root, where the JSON readers would report an error.
  const QueryPlan empty = read_plan(ExplainStyle::redshift, "");
  EXPECT_FALSE(empty.root.has_value());
}

// The detail is what follows " on ", so "Index Scan using t_pkey on t" keeps the index in its
// label. Without an " on " the line is split at " using " instead, as for the bitmap scan.
TEST(TextPlanNode, Lines) {
  struct Case {
    const char* line;
    const char* json;
  };
  // The cost and actual groups may come in either order, and each key counts within its own group:
  // the last case keeps 5 as the measured time despite "time=4" among the costs. A single number
  // stands for a range, "cost=2" giving 2, and "rows=x" or a node never executed leaves nulls.
  const Case cases[] = {
      {"XN Seq Scan on orders  (cost=0.00..1.50 rows=150 width=4)",
       R"({"label":"XN Seq Scan","detail":"orders","cost":1.5,"rows":150.0,"actual_ms":null,)"
       R"("actual_rows":null,"loops":null,"props":[],"children":[]})"},
      {"Index Scan using t_pkey on t  (cost=0.29..8.30 rows=1 width=4) (actual "
       "time=0.010..0.011 rows=1 loops=1)",
       R"({"label":"Index Scan using t_pkey","detail":"t","cost":8.3,"rows":1.0,)"
       R"("actual_ms":0.011,"actual_rows":1.0,"loops":1.0,"props":[],"children":[]})"},
      {"  Bitmap Index Scan using idx  (cost=0.00..4.00 rows=10 width=0)",
       R"({"label":"Bitmap Index Scan","detail":"idx","cost":4.0,"rows":10.0,"actual_ms":null,)"
       R"("actual_rows":null,"loops":null,"props":[],"children":[]})"},
      {"Hash Join  (cost=2 rows=x width=8) (never executed)",
       R"({"label":"Hash Join","detail":null,"cost":2.0,"rows":null,"actual_ms":null,)"
       R"("actual_rows":null,"loops":null,"props":[],"children":[]})"},
      {"Result", R"({"label":"Result","detail":null,"cost":null,"rows":null,"actual_ms":null,)"
                 R"("actual_rows":null,"loops":null,"props":[],"children":[]})"},
      {"Sort  (actual time=5 rows=3 loops=2) (cost=1..9 time=4)",
       R"({"label":"Sort","detail":null,"cost":9.0,"rows":null,"actual_ms":5.0,)"
       R"("actual_rows":3.0,"loops":2.0,"props":[],"children":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Comparing JSON checks all fields at once, including those that must be null. It also ties
    // the cases to the writer's number form, where a whole double is "150.0".
    EXPECT_EQ(tree(text_plan_node(c.line)), c.json);
  }
}

TEST(LeadingNumber, DigitsCommasAndDots) {
  EXPECT_EQ(leading_number("1,234 (100% of the table)"), 1234);
  EXPECT_EQ(leading_number("1,000,000"), 1000000);
  EXPECT_EQ(leading_number("12.5ms"), 12.5);
  EXPECT_EQ(leading_number("abc"), std::nullopt);
  EXPECT_EQ(leading_number(""), std::nullopt);
  EXPECT_EQ(leading_number(" 5"), std::nullopt);
  // The whole run has to be one number. "1.2.3" gives nothing instead of a shortened 1.2.
  EXPECT_EQ(leading_number("1.2.3"), std::nullopt);
}

// A null cell takes its tab with it, so the text does not keep column positions: "a", null and 1
// give a single tab. No line feed follows the last row.
TEST(PlanOutputText, TabsBetweenCellsLineFeedsBetweenRows) {
  const std::vector<CellRow> rows = {
      {Cell::text("a"), Cell::null(), Cell::number("1")},
      {Cell::null(), Cell::null()},
      {Cell::boolean(true)},
  };
  EXPECT_EQ(plan_output_text(rows), "a\t1\n\ntrue");
  EXPECT_EQ(plan_output_text({}), "");
}

TEST(ToExplainResult, KeepsEverything) {
  QueryPlan plan;
  plan.root = PlanNode{};
  plan.root->label = "scan";
  plan.raw = "raw";
  plan.analyzed = true;
  plan.planning_ms = 1;
  plan.execution_ms = 2;
  const ExplainResult result = to_explain_result(plan);
  EXPECT_EQ(result.plan.label, "scan");
  EXPECT_EQ(result.raw, "raw");
  EXPECT_TRUE(result.analyzed);
  EXPECT_EQ(result.planning_ms, 1);
  EXPECT_EQ(result.execution_ms, 2);
  // An absent root must not be dereferenced, so a default node takes its place.
  EXPECT_EQ(to_explain_result(QueryPlan{}).plan.label, "");
}

}  // namespace
}  // namespace cv
