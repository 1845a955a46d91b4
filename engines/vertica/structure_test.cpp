// The structure and DDL of Vertica objects against the protocol fake.
#include "engines/vertica/structure.hpp"

#include <gtest/gtest.h>

#include "engines/vertica/test_util.hpp"

namespace cv::vertica {
namespace {

// Each key is the full text of a statement and must match what the code sends, so rewording a
// query means editing its key here. Every column has type 9, varchar, so flags arrive as "t" or
// "f" and numbers as digits. The rows hold edge cases on purpose: the primary key row is repeated,
// the check has neither column nor predicate, one default is an empty string, and one projection
// has no size.
const char* const kScript = R"js({"SELECT r.name, r.kind, c.comment, r.schema FROM ( SELECT table_schema AS schema, table_name AS name, 'TABLE' AS kind FROM v_catalog.tables WHERE NOT is_system_table AND NOT is_temp_table UNION ALL SELECT table_schema, table_name, 'VIEW' FROM v_catalog.views WHERE NOT is_system_view ) r LEFT JOIN v_catalog.comments c ON c.object_schema = r.schema AND c.object_name = r.name AND c.object_type = r.kind WHERE r.schema = ? AND r.name = ?": {"columns": [["c0", 9], ["c1", 9], ["c2", 9], ["c3", 9]], "rows": [["orders", "TABLE", "the orders", "store"]], "param_types": [9, 9]}, "SELECT cc.table_name, cc.constraint_name, cc.constraint_type, cc.column_name, cc.reference_table_schema, cc.reference_table_name, cc.reference_column_name, tc.predicate FROM v_catalog.constraint_columns cc LEFT JOIN v_catalog.table_constraints tc ON tc.constraint_id = cc.constraint_id LEFT JOIN v_catalog.primary_keys pk ON cc.constraint_type = 'p' AND pk.constraint_name = cc.constraint_name AND pk.table_schema = cc.table_schema AND pk.table_name = cc.table_name AND pk.column_name = cc.column_name LEFT JOIN v_catalog.foreign_keys fk ON cc.constraint_type = 'f' AND fk.constraint_name = cc.constraint_name AND fk.table_schema = cc.table_schema AND fk.table_name = cc.table_name AND fk.column_name = cc.column_name WHERE cc.table_schema = ? AND cc.table_name = ? AND cc.constraint_type IN ('p', 'f', 'u', 'c') ORDER BY cc.table_name, cc.constraint_name, COALESCE(pk.ordinal_position, fk.ordinal_position), cc.column_name": {"columns": [["c0", 9], ["c1", 9], ["c2", 9], ["c3", 9], ["c4", 9], ["c5", 9], ["c6", 9], ["c7", 9]], "rows": [["orders", "fk_c", "f", "customer_id", "store", "customers", "id", null], ["orders", "pk", "p", "id", null, null, null, null], ["orders", "pk", "p", "id", null, null, null, null], ["orders", "ck", "c", null, null, null, null, null]], "param_types": [9, 9]}, "SELECT column_name, data_type, is_nullable, column_default, is_identity FROM v_catalog.columns WHERE table_schema = ? AND table_name = ? ORDER BY ordinal_position": {"columns": [["c0", 9], ["c1", 9], ["c2", 9], ["c3", 9], ["c4", 9]], "rows": [["id", "int", "f", null, "t"], ["customer_id", "int", "t", "", "f"], ["order date", "Date", "t", "now()", "f"], ["geo", "GEOMETRY(1000)", "t", null, "f"], ["tags", "ARRAY[INT]", "t", null, "f"]], "param_types": [9, 9]}, "SELECT p.projection_name, p.is_segmented, p.segment_expression, p.is_super_projection, (SELECT SUM(s.used_bytes) FROM v_monitor.projection_storage s WHERE s.projection_id = p.projection_id)::INT FROM v_catalog.projections p WHERE p.projection_schema = ? AND p.anchor_table_name = ? ORDER BY p.is_super_projection DESC, p.projection_name": {"columns": [["c0", 9], ["c1", 9], ["c2", 9], ["c3", 9], ["c4", 9]], "rows": [["orders_super", "t", "hash(id)", "t", "1000"], ["orders_p2", "f", null, "f", null]], "param_types": [9, 9]}, "SELECT projection_name, table_column_name FROM v_catalog.projection_columns WHERE table_schema = ? AND table_name = ? AND sort_position IS NOT NULL ORDER BY projection_name, sort_position": {"columns": [["c0", 9], ["c1", 9]], "rows": [["orders_super", "id"], ["orders_super", "order date"]], "param_types": [9, 9]}, "SELECT anchor_table_name, MIN(rows)::INT FROM ( SELECT anchor_table_name, projection_id, SUM(row_count) AS rows FROM v_monitor.projection_storage WHERE anchor_table_schema = ? GROUP BY anchor_table_name, projection_id) p GROUP BY anchor_table_name": {"columns": [["c0", 9], ["c1", 9]], "rows": [["orders", "7"]], "param_types": [9]}, "SELECT EXPORT_OBJECTS('', ?, false)": {"columns": [["c0", 9]], "rows": [["  CREATE TABLE store.orders (id int);  "]], "param_types": [9]}, "SELECT function_name, function_argument_type, function_return_type, function_definition FROM v_catalog.user_functions WHERE schema_name = ? AND function_name = ?": {"columns": [["c0", 9], ["c1", 9], ["c2", 9], ["c3", 9]], "rows": [["plus1", "x int", "int", "RETURN RETURN x + 1;;"], ["plus1", "x float", "float", "x + 1.0"]], "param_types": [9, 9]}})js";

TEST(VerticaTypes, BaseTypesComplexTypesAndColumnLists) {
  // The leading space, the upper case and the "(10,2)" suffix are all dropped.
  EXPECT_EQ(vertica_base_type(" Numeric(10,2)"), "numeric");
  EXPECT_TRUE(is_complex_or_spatial_type("ARRAY[INT]"));
  EXPECT_TRUE(is_complex_or_spatial_type("ROW(a int)"));
  EXPECT_TRUE(is_complex_or_spatial_type("GEOMETRY(1000)"));
  EXPECT_FALSE(is_complex_or_spatial_type("int"));
  // A bare fragment of a longer type word such as SET must not count as a match.
  EXPECT_FALSE(is_complex_or_spatial_type("se"));
  // Quotes go only where a bare name would not parse: "order" is a keyword, "my col" has a space
  // and "1x" starts with a digit, while "a" stays plain.
  EXPECT_EQ(vertica_column_list({"a", "order", "my col", "1x"}), "a, \"order\", \"my col\", \"1x\"");
  EXPECT_EQ(vertica_column_list({}), "");
}

// Gives each test its own fake server and a session opened on it, so log entries and state never
// carry over between tests.
class VerticaStructure : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = VerticaSession::open(fake_.request());
    // A fatal failure here keeps the line below from dereferencing a failed result.
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = std::move(*opened);
  }
  testing::FakeServer fake_{{"--password", "pw"}, kScript};
  // Declared after `fake_` so that it is destroyed first: the session ends while the server is
  // still running.
  std::unique_ptr<VerticaSession> session_;
};

// Runs the whole table path, where one call to catalog_structure merges the scripted replies for
// the object, its columns, constraints, projections, sort columns, sizes and row counts into one
// result.
TEST_F(VerticaStructure, ATableShowsColumnsConstraintsProjectionsAndSize) {
  // The requested kind does not steer the answer.
  ObjectRef asked{ObjectKind::view, "VMart", std::string("store"), "orders", std::nullopt};
  auto s = catalog_structure(*session_, asked);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->object.kind, ObjectKind::table);
  EXPECT_EQ(s->comment, "the orders");
  // The script returns the primary key row twice, yet "id" must appear once.
  EXPECT_EQ(s->row_identity, std::vector<std::string>{"id"});
  ASSERT_EQ(s->columns.size(), 5u);
  EXPECT_TRUE(s->columns[0].primary_key);
  EXPECT_TRUE(s->columns[0].identity);
  // Column 0 is an identity column, which the server fills in, so it is not offered for editing.
  EXPECT_FALSE(s->columns[0].editable);
  EXPECT_TRUE(s->columns[0].numeric);
  // The script gives customer_id an empty default string, which counts as having no default, the
  // same as null.
  EXPECT_FALSE(s->columns[1].default_value);
  EXPECT_EQ(s->columns[2].default_value, "now()");
  // The GEOMETRY column cannot be selected by its bare name and is read-only; the array column
  // below is read-only as well.
  EXPECT_TRUE(s->columns[3].needs_select_expression);
  EXPECT_FALSE(s->columns[3].editable);
  EXPECT_FALSE(s->columns[4].editable);
  ASSERT_EQ(s->constraints.size(), 3u);
  // Constraints keep the order of the reply: foreign key, primary key, check.
  EXPECT_EQ(s->constraints[0].definition, "FOREIGN KEY (customer_id) REFERENCES store.customers (id)");
  EXPECT_EQ(s->constraints[1].definition, "PRIMARY KEY (id)");
  // With a null column and a null predicate the check still gets a definition, with empty
  // parentheses.
  EXPECT_EQ(s->constraints[2].definition, "CHECK ()");
  ASSERT_EQ(s->foreign_keys.size(), 1u);
  EXPECT_EQ(s->foreign_keys[0].target.name, "customers");
  ASSERT_EQ(s->indexes.size(), 2u);
  // Projections are reported as indexes. The ORDER BY list joins the two sort column rows of
  // orders_super, and "order date" is quoted for its space.
  EXPECT_EQ(s->indexes[0].definition, "super projection: ORDER BY id, \"order date\" SEGMENTED BY hash(id) ALL NODES");
  // orders_p2 has no sort column rows and is not segmented, so both the ORDER BY part and the
  // segment expression drop out.
  EXPECT_EQ(s->indexes[1].definition, "projection: UNSEGMENTED ALL NODES");
  // A null storage sum stays unset instead of turning into 0.
  EXPECT_FALSE(s->indexes[1].size_bytes);
  ASSERT_TRUE(s->size);
  // Only orders_super reports bytes, so the total is 1000 and the projection without a size adds
  // nothing.
  EXPECT_EQ(s->size->total_bytes, 1000);
  // The estimate is the text "7" from the reply, whose query takes the smallest row sum among a
  // table's projections, since each one holds its own copy of the rows.
  EXPECT_EQ(s->row_estimate, 7u);
}

// Tables go through EXPORT_OBJECTS and functions are rebuilt from the function catalog, so the two
// halves check different code paths, followed by the two refusals.
TEST_F(VerticaStructure, DefinitionsComeFromExportObjectsAndTheFunctionCatalog) {
  ObjectRef table{ObjectKind::table, "VMart", std::string("store"), "orders", std::nullopt};
  auto ddl = catalog_definition(*session_, table);
  ASSERT_TRUE(ddl) << ddl.error().message;
  // The scripted reply is padded with spaces on both sides; they are trimmed and one newline is
  // added.
  EXPECT_EQ(*ddl, "CREATE TABLE store.orders (id int);\n");
  // The last bind must carry the name as a single argument with schema and table quoted
  // separately, because EXPORT_OBJECTS parses that string as an identifier.
  EXPECT_EQ(fake_.entries("bind").back().as_array()[0].as_string(), "\"store\".\"orders\"");
  ObjectRef function{ObjectKind::function, "VMart", std::string("store"), "plus1", std::nullopt};
  auto body = catalog_definition(*session_, function);
  ASSERT_TRUE(body) << body.error().message;
  // Two overloads share the name and both are printed, with a blank line between them. The first
  // catalog body has a doubled RETURN and two semicolons, the second has neither, and both end up
  // as one RETURN and one semicolon.
  EXPECT_EQ(*body,
            "CREATE FUNCTION store.plus1(x int) RETURN int\nAS BEGIN\n  RETURN x + 1;\nEND;\n\n"
            "CREATE FUNCTION store.plus1(x float) RETURN float\nAS BEGIN\n  RETURN x + 1.0;\nEND;\n");
  ObjectRef index{ObjectKind::index, "VMart", std::string("store"), "i", std::nullopt};
  auto none = catalog_definition(*session_, index);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "This object has no definition.");
  // Reuses the table reference that worked above, so the absent schema is the only difference.
  table.schema.reset();
  auto no_schema = catalog_definition(*session_, table);
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");
}

}  // namespace
}  // namespace cv::vertica
