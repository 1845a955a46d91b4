// The Vertica explorer against the protocol fake, which answers the
// catalog statements word for word.
#include "engines/vertica/catalog.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "engines/vertica/test_util.hpp"

namespace cv::vertica {
namespace {

// Each key is the full text of one statement, so a change to the catalog's SQL needs the same
// change here. The rows are canned: the fake runs no filter or sort, and the expectations below
// rest on what these entries hold.
const char* const kScript = R"js({"SELECT schema_name FROM v_catalog.schemata WHERE NOT is_system_schema ORDER BY schema_name <> 'public', schema_name": {"columns": [["schema_name", 9]], "rows": [["public"], ["store"]]}, "SELECT r.name, r.kind, c.comment, r.schema FROM ( SELECT table_schema AS schema, table_name AS name, 'TABLE' AS kind FROM v_catalog.tables WHERE NOT is_system_table AND NOT is_temp_table UNION ALL SELECT table_schema, table_name, 'VIEW' FROM v_catalog.views WHERE NOT is_system_view ) r LEFT JOIN v_catalog.comments c ON c.object_schema = r.schema AND c.object_name = r.name AND c.object_type = r.kind WHERE r.schema = ? ORDER BY r.kind, r.name": {"columns": [["name", 9], ["kind", 9], ["comment", 9], ["schema", 9]], "rows": [["orders", "TABLE", "the orders", "store"], ["empty", "TABLE", "", "store"], ["v_orders", "VIEW", null, "store"]], "param_types": [9]}, "SELECT anchor_table_name, MIN(rows)::INT FROM ( SELECT anchor_table_name, projection_id, SUM(row_count) AS rows FROM v_monitor.projection_storage WHERE anchor_table_schema = ? GROUP BY anchor_table_name, projection_id) p GROUP BY anchor_table_name": {"columns": [["anchor_table_name", 9], ["rows", 6]], "rows": [["orders", "42"]], "param_types": [9]}, "SELECT sequence_name FROM v_catalog.sequences WHERE sequence_schema = ? AND identity_table_name IS NULL ORDER BY 1": {"columns": [["sequence_name", 9]], "rows": [], "param_types": [9]}, "SELECT DISTINCT function_name FROM v_catalog.user_functions WHERE schema_name = ? ORDER BY 1": {"columns": [["function_name", 9]], "rows": [["f1"], ["f2"], ["f3"]], "param_types": [9]}, "SELECT r.name, r.kind, c.comment, r.schema FROM ( SELECT table_schema AS schema, table_name AS name, 'TABLE' AS kind FROM v_catalog.tables WHERE NOT is_system_table AND NOT is_temp_table UNION ALL SELECT table_schema, table_name, 'VIEW' FROM v_catalog.views WHERE NOT is_system_view ) r LEFT JOIN v_catalog.comments c ON c.object_schema = r.schema AND c.object_name = r.name AND c.object_type = r.kind WHERE r.name ILIKE ? ESCAPE '\\' ORDER BY LENGTH(r.name), r.name LIMIT 1000": {"columns": [["name", 9], ["kind", 9], ["comment", 9], ["schema", 9]], "rows": [["a_b", "TABLE", null, "public"]], "param_types": [9]}})js";

class VerticaCatalog : public ::testing::Test {
 protected:
  // Opening in SetUp rather than in a constructor lets ASSERT_TRUE stop the test: after a fatal
  // failure here gtest skips the test body, so no test touches a null session_.
  void SetUp() override {
    auto opened = VerticaSession::open(fake_.request());
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = std::move(*opened);
  }
  // The values bound so far in the order the fake logged them, so the last entry belongs to the
  // latest statement.
  std::vector<json::Value> binds() const { return fake_.entries("bind"); }

  // Declared before session_ and so destroyed after it: the session can still close its
  // connections against a running fake.
  testing::FakeServer fake_{{"--password", "pw"}, kScript};
  std::unique_ptr<VerticaSession> session_;
};

TEST_F(VerticaCatalog, TheTreeGoesFromTheDatabaseToSchemasObjectsAndGroups) {
  // No parent asks for the root of the tree, which is the session's one database.
  auto root = catalog_children(*session_, std::nullopt);
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].ref.kind, ObjectKind::database);
  EXPECT_EQ((*root)[0].ref.name, "VMart");
  EXPECT_TRUE((*root)[0].current);

  auto schemas = catalog_children(*session_, (*root)[0].ref);
  ASSERT_TRUE(schemas) << schemas.error().message;
  ASSERT_EQ(schemas->size(), 2u);
  // The statement sorts by schema_name <> 'public' first; false sorts before true, so public leads
  // whatever the other names are.
  EXPECT_EQ((*schemas)[0].ref.name, "public");
  EXPECT_EQ((*schemas)[1].ref.schema, "store");

  auto objects = catalog_children(*session_, (*schemas)[1].ref);
  ASSERT_TRUE(objects) << objects.error().message;
  // Two tables, one view and the functions group.
  ASSERT_EQ(objects->size(), 4u);
  EXPECT_EQ((*objects)[0].ref.name, "orders");
  // The statement sums row_count per projection and then takes the smallest sum per table, so
  // projections of 42 and 50 rows would give 42. The text "42" arrives here as a number.
  EXPECT_EQ((*objects)[0].row_estimate, 42u);
  EXPECT_EQ((*objects)[0].comment, "the orders");
  // The empty table's comment is scripted as an empty string and comes out as no comment. It has
  // no row in the projection answer either, which leaves its estimate absent instead of 0.
  EXPECT_FALSE((*objects)[1].comment);
  EXPECT_FALSE((*objects)[1].row_estimate);
  EXPECT_EQ((*objects)[2].ref.kind, ObjectKind::view);
  // No sequences: no group for them; three functions.
  EXPECT_EQ((*objects)[3].ref.kind, ObjectKind::group);
  EXPECT_EQ((*objects)[3].ref.name, "functions");
  // A group uses row_estimate for the number of its members, here f1, f2 and f3.
  EXPECT_EQ((*objects)[3].row_estimate, 3u);

  auto functions = catalog_children(*session_, (*objects)[3].ref);
  ASSERT_TRUE(functions);
  ASSERT_EQ(functions->size(), 3u);
  EXPECT_EQ((*functions)[0].ref.kind, ObjectKind::function);
  EXPECT_EQ((*functions)[0].ref.schema, "store");

  // Group names are matched by exact case, so "Sequences" is not the "sequences" group.
  ObjectRef odd = (*objects)[3].ref;
  odd.name = "Sequences";
  auto unknown = catalog_children(*session_, odd);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown group `Sequences`.");
  // The name stays unknown, yet the error is now about the schema: that check comes first.
  odd.schema.reset();
  auto no_schema = catalog_children(*session_, odd);
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");
  // A table is a leaf: asking for its children succeeds with an empty list.
  auto leaf = catalog_children(*session_, (*objects)[0].ref);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->empty());
}

TEST_F(VerticaCatalog, SearchEscapesLikeCharactersAndSummariesComeFromProjections) {
  // The requested 5000 is cut to 1000: the scripted statement ends in LIMIT 1000, and another
  // limit would make a text without an entry.
  auto found = catalog_search(*session_, "a_b%", 5000);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ref.database, "VMart");
  const std::vector<json::Value> sent = binds();
  ASSERT_FALSE(sent.empty());
  // Without the C++ escapes the value is %a\_b\%%. The outer percent signs are the wildcards of a
  // substring search; the typed _ and % carry the backslash named by the ESCAPE clause and so
  // match only themselves.
  EXPECT_EQ(sent.back().as_array()[0].as_string(), "%a\\_b\\%%");

  ObjectRef orders{ObjectKind::table, "VMart", std::string("store"), "orders", std::nullopt};
  auto estimate = catalog_object_summary(*session_, orders);
  ASSERT_TRUE(estimate);
  EXPECT_EQ(*estimate, 42);
  ObjectRef view{ObjectKind::view, "VMart", std::string("store"), "v_orders", std::nullopt};
  EXPECT_EQ(catalog_object_summary(*session_, view).value_or(std::nullopt), std::nullopt);
  // A database reference carries no schema to look in, so the summary is refused with an error
  // instead of an absent estimate.
  ObjectRef database{ObjectKind::database, "VMart", std::nullopt, "VMart", std::nullopt};
  auto refused = catalog_object_summary(*session_, database);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A schema is required.");
}

}  // namespace
}  // namespace cv::vertica
