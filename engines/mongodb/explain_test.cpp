// Explain replies as plan trees.
#include "engines/mongodb/explain.hpp"

#include <gtest/gtest.h>

#include "engines/mongodb/value_test_util.hpp"
#include "engines/mongodb/mongo_test_env.hpp"
#include "engines/mongodb/session.hpp"

namespace cv::mongodb {
namespace {

using testing::doc_of;

// The tree in a compact form: label[detail]{rows}(children).
std::string shape(const PlanNode& n) {
  // Optional parts are written only when present, so a bare label stands for a node without
  // detail, row count or children.
  std::string out = n.label;
  if (n.detail) out += "[" + *n.detail + "]";
  // The cast drops the fraction, so three measured rows read `{3}` and not `{3.000000}`.
  if (n.actual_rows) out += "{" + std::to_string(static_cast<long long>(*n.actual_rows)) + "}";
  if (!n.children.empty()) {
    out += "(";
    // Siblings keep their order and are parted by one space, as in `aggregate(COLLSCAN
    // $group{2})`.
    for (std::size_t i = 0; i < n.children.size(); ++i) out += (i ? " " : "") + shape(n.children[i]);
    out += ")";
  }
  return out;
}

// The table compares whole trees; the check after it looks at a stage's `props`, which the compact
// form leaves out.
TEST(Explain, ReplyFormsBecomeTrees) {
  struct Case {
    const char* name;
    const char* reply;
    bool analyze;
    const char* tree;  // empty: no plan
  };
  // The aggregation's `5` is not an object and adds no child, and its `$group` shows `{2}`
  // although `analyze` is false. Shard `s2` has no plan but still gives a node with an empty
  // label, hence `[s2]`.
  const Case cases[] = {
      {"planner", "{ queryPlanner: { namespace: 'shop.orders', winningPlan: { stage: 'FETCH', inputStage: { stage: 'IXSCAN', indexName: 'status_1' } } } }",
       false, "FETCH(IXSCAN[shop.orders using status_1])"},
      {"collection scan", "{ queryPlanner: { namespace: 'shop.orders', winningPlan: { stage: 'COLLSCAN' } } }", false,
       "COLLSCAN[shop.orders]"},
      {"measured", "{ queryPlanner: { namespace: 'a.b', winningPlan: { stage: 'COLLSCAN' } }, executionStats: { executionStages: { stage: 'COLLSCAN', nReturned: 3 } } }",
       true, "COLLSCAN[a.b]{3}"},
      {"slot-based", "{ queryPlanner: { winningPlan: { queryPlan: { stage: 'SORT', inputStage: { stage: 'COLLSCAN' } } } } }", false,
       "SORT(COLLSCAN)"},
      {"aggregation", "{ stages: [ { $cursor: { queryPlanner: { winningPlan: { stage: 'COLLSCAN' } } } }, { $group: { _id: '$a' }, nReturned: 2 }, 5 ] }",
       false, "aggregate(COLLSCAN $group{2})"},
      {"sharded", "{ queryPlanner: { winningPlan: { stage: 'SHARD_MERGE', shards: [ { shardName: 's1', winningPlan: { stage: 'COLLSCAN' } }, { shardName: 's2' } ] } } }",
       false, "SHARD_MERGE(COLLSCAN[s1] [s2])"},
      {"unknown", "{ ok: 1 }", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = summarize_explain(doc_of(c.reply), c.analyze);
    // An empty expected string means no plan at all, which differs from a plan with an empty
    // label.
    if (!*c.tree) {
      EXPECT_FALSE(plan.has_value());
    } else {
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ(shape(*plan), c.tree);
    }
  }
  auto group = summarize_explain(doc_of("{ stages: [ { $group: { _id: '$a', n: { $sum: 1 } } } ] }"), false);
  // Asserted, because the next check indexes the first child.
  ASSERT_TRUE(group && group->children.size() == 1);
  EXPECT_EQ(group->children[0].props,
            (std::vector<std::pair<std::string, std::string>>{{"spec", "{ _id: '$a', n: { $sum: 1 } }"}}));
}

// Relaxed form writes the 64-bit 5 as a bare number; canonical form would wrap it in
// `$numberLong`.
TEST(Explain, RawTextIsIndentedRelaxedJson) {
  EXPECT_EQ(raw_explain_text(doc_of("{ a: NumberLong(5), b: [ 1 ] }")), "{\n  \"a\": 5,\n  \"b\": [\n    1\n  ]\n}");
}

TEST(Explain, SessionExplainsFindsAndRefusesTheRest) {
  testing::FakeMongo fake;
  auto session = Session::open(fake.request());
  ASSERT_TRUE(session.has_value()) << session.error().message;
  // The statement ends in its own `explain` call while the caller asks for measurements too;
  // together they must still give one plan.
  auto plan = (*session)->explain("db.orders.find({ status: 'paid' }).explain('allPlansExecution')", {}, true, 5);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->plan.label, "COLLSCAN");
  EXPECT_TRUE(plan->analyzed);
  // The raw text has to keep the measured section of the reply, not only the plan drawn from it.
  EXPECT_NE(plan->raw.find("\"executionStats\""), std::string::npos);
  EXPECT_EQ(plan->execution_ms, 0.0);
  // A write is refused by an error that names the method.
  auto insert = (*session)->explain("db.orders.insertOne({ a: 1 })", {}, false, 0);
  ASSERT_FALSE(insert.has_value());
  EXPECT_EQ(insert.error().message, "insertOne() has no query plan. Explain find, aggregate, count or distinct.");
  // A statement outside `db.` gets a different message from a method without a plan.
  auto show = (*session)->explain("show dbs", {}, false, 0);
  ASSERT_FALSE(show.has_value());
  EXPECT_EQ(show.error().message, "Explain a db.… statement, e.g. db.orders.find({ status: 'paid' }).");
}

}  // namespace
}  // namespace cv::mongodb
