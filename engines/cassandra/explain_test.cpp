/*
 * Runs explain through real sessions against a fake server that records what it receives. One test
 * covers the mode that only judges a statement, and checks the recorded events to show that the
 * statement was not run. The other runs a statement and compares the plan built from its trace.
 */
#include <gtest/gtest.h>

#include "engines/cassandra/session.hpp"
#include "engines/cassandra/test_util.hpp"

namespace cv::cassandra {
namespace {

using testing::Fake;

// Returns a marker for a missing property, so that it cannot be confused with one whose value is
// empty.
std::string prop(const PlanNode& node, std::string_view name) {
  for (const auto& [k, v] : node.props) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(CassandraExplain, WithoutAnalyzeAReadIsJudgedByItsKeysAndNeverRun) {
  Fake fake;
  auto opened = CassandraSession::open(fake.request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& session = **opened;
  // Changes the session's consistency, so the ONE expected below shows that explain reports the
  // current setting.
  ASSERT_TRUE(session.execute("CONSISTENCY ONE", {}, 10, 0));
  struct Case {
    std::string text;
    // The first text ends in two semicolons to check that all of them are stripped. Tables named
    // without a keyspace must come back as "shop.…", filled in from the session's current one.
    std::string label;
    std::optional<std::string> detail;
  } cases[] = {
      {"SELECT * FROM orders WHERE id = 1;;", "Single-partition read", "shop.orders"},
      {"SELECT * FROM shop.orders WHERE id IN (1, 2)", "Multi-partition read", "shop.orders"},
      {"SELECT * FROM events", "Scan", "shop.events"},
      {"INSERT INTO orders (id) VALUES (5)", "INSERT", std::nullopt},
  };
  for (const Case& c : cases) {
    auto plan = session.explain(c.text, {}, false, 0);
    ASSERT_TRUE(plan) << c.text << ": " << plan.error().message;
    EXPECT_EQ(plan->plan.label, c.label) << c.text;
    EXPECT_EQ(plan->plan.detail, c.detail) << c.text;
    EXPECT_EQ(prop(plan->plan, "Consistency"), "ONE") << c.text;
    EXPECT_FALSE(plan->analyzed);
  }
  auto events = session.explain("SELECT * FROM events", {}, false, 0);
  ASSERT_TRUE(events);
  EXPECT_EQ(prop(events->plan, "Partition key"), "day");
  EXPECT_EQ(prop(events->plan, "Clustering"), "at DESC, kind");
  auto insert = session.explain("INSERT INTO orders (id) VALUES (5)", {}, false, 0);
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->raw, "No plan: CQL routes each statement to the partition's replicas.");
  // Nothing ran: the texts were only prepared, the keys read.
  for (const json::Value& q : fake.events("query")) EXPECT_EQ(q.find("cql")->as_string().find("orders (id)"), std::string::npos);
  // One prepare for each of the four different texts is the least to expect; the test leaves room
  // for more.
  EXPECT_GE(fake.events("prepare").size(), 4u);
  // An unknown table has to fail here even without a run, since preparing the text makes the
  // server check it.
  auto missing = session.explain("SELECT * FROM nowhere", {}, false, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::invalid_input);
  // One value for two markers is refused while the request is built.
  std::vector<ParamValue> one{json::Value("1")};
  auto mismatch = session.explain("SELECT * FROM orders WHERE id = ? AND qty = ?", one, false, 0);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "The statement has 2 parameter(s) but 1 value(s) were given.");
}

TEST(CassandraExplain, WithAnalyzeTheTraceBecomesThePlan) {
  Fake fake({"--password", "pw"}, testing::shop_model(5));
  auto opened = CassandraSession::open(fake.request());
  ASSERT_TRUE(opened) << opened.error().message;
  auto plan = (*opened)->explain("SELECT * FROM orders", {}, true, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(plan->analyzed);
  EXPECT_EQ(plan->plan.label, "SELECT * FROM orders");
  EXPECT_EQ(plan->plan.detail, "coordinator 127.0.0.1");
  // The trace gives 1234 microseconds, shown as 1.234 ms both on the plan and as the execution
  // time.
  EXPECT_EQ(plan->plan.actual_ms, 1.234);
  EXPECT_EQ(plan->execution_ms, 1.234);
  EXPECT_EQ(plan->plan.actual_rows, 5.0);
  ASSERT_EQ(plan->plan.children.size(), 4u);
  EXPECT_EQ(plan->plan.children[0].label, "Parsing SELECT * FROM orders");
  EXPECT_EQ(plan->plan.children[0].actual_ms, 0.1);
  EXPECT_EQ(prop(plan->plan.children[0], "Thread"), "Native-Transport-Requests-1");
  // Pins the column widths: the time is right-aligned to 8 characters and the source padded to 15,
  // followed by two spaces.
  EXPECT_TRUE(plan->raw.starts_with("     100 µs  127.0.0.1        Parsing SELECT * FROM orders\n")) << plan->raw;
  // 36 is the length of a uuid in text form, 32 hex digits and four hyphens.
  EXPECT_EQ(prop(plan->plan, "Trace id").size(), 36u);
}

}  // namespace
}  // namespace cv::cassandra
