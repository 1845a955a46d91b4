// The Vertica schema model and dependencies against the protocol fake.
#include "engines/vertica/schema_model.hpp"

#include <gtest/gtest.h>

#include "engines/vertica/test_util.hpp"

namespace cv::vertica {
namespace {

// Each key is the full text of a statement, and its value holds the columns, rows and parameter
// types of the answer. The rows do not follow the ORDER BY of their own statement: fk_self stands
// before fk_c. The index-based checks below rest on the order written here, so moving a row can
// break them.
const char* const kScript = R"js({"SELECT c.schema, c.name, c.kind, c.column_name, c.data_type, c.nullable FROM ( SELECT table_schema AS schema, table_name AS name, 'TABLE' AS kind, column_name, data_type, is_nullable AS nullable, ordinal_position FROM v_catalog.columns UNION ALL SELECT table_schema, table_name, 'VIEW', column_name, data_type, true, ordinal_position FROM v_catalog.view_columns ) c JOIN v_catalog.schemata s ON s.schema_name = c.schema WHERE c.schema = ? ORDER BY c.schema, c.name, c.ordinal_position LIMIT 40000": {"columns": [["c0", 9], ["c1", 9], ["c2", 9], ["c3", 9], ["c4", 9], ["c5", 9]], "rows": [["store", "customers", "TABLE", "id", "int", "f"], ["store", "customers", "TABLE", "name", "varchar(80)", "t"], ["store", "orders", "TABLE", "id", "int", "f"], ["store", "orders", "TABLE", "customer_id", "int", "t"], ["store", "v_orders", "VIEW", "id", "int", "t"]], "param_types": [9]}, "SELECT cc.table_name, cc.constraint_name, cc.constraint_type, cc.column_name, cc.reference_table_schema, cc.reference_table_name, cc.reference_column_name, tc.predicate FROM v_catalog.constraint_columns cc LEFT JOIN v_catalog.table_constraints tc ON tc.constraint_id = cc.constraint_id LEFT JOIN v_catalog.primary_keys pk ON cc.constraint_type = 'p' AND pk.constraint_name = cc.constraint_name AND pk.table_schema = cc.table_schema AND pk.table_name = cc.table_name AND pk.column_name = cc.column_name LEFT JOIN v_catalog.foreign_keys fk ON cc.constraint_type = 'f' AND fk.constraint_name = cc.constraint_name AND fk.table_schema = cc.table_schema AND fk.table_name = cc.table_name AND fk.column_name = cc.column_name WHERE cc.table_schema = ? AND cc.constraint_type IN ('p', 'f', 'u', 'c') ORDER BY cc.table_name, cc.constraint_name, COALESCE(pk.ordinal_position, fk.ordinal_position), cc.column_name": {"columns": [["c0", 9], ["c1", 9], ["c2", 9], ["c3", 9], ["c4", 9], ["c5", 9], ["c6", 9], ["c7", 9]], "rows": [["customers", "pk_c", "p", "id", null, null, null, null], ["orders", "fk_self", "f", "id", "store", "orders", "id", null], ["orders", "fk_c", "f", "customer_id", "store", "customers", "id", null], ["orders", "fk_gone", "f", "x", null, null, null, null], ["orders", "uq", "u", "id", null, null, null, null]], "param_types": [9]}, "SELECT DISTINCT table_schema, table_name, constraint_name FROM v_catalog.foreign_keys WHERE reference_table_schema = ? AND reference_table_name = ? AND table_schema <> ?": {"columns": [["c0", 9], ["c1", 9], ["c2", 9]], "rows": [["sales", "invoices", "fk_inv_orders"]], "param_types": [9, 9, 9]}, "SELECT table_schema, table_name, reference_table_schema, reference_table_name FROM v_catalog.view_tables WHERE (table_schema = ? AND table_name = ?) OR (reference_table_schema = ? AND reference_table_name = ?)": {"columns": [["c0", 9], ["c1", 9], ["c2", 9], ["c3", 9]], "rows": [["store", "v_orders", "store", "orders"]], "param_types": [9, 9, 9, 9]}})js";

// Each test gets a fresh fake and a session of its own. The fatal assertion in SetUp keeps a test
// body from running with a null session_ when the open fails.
class VerticaSchemaModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = VerticaSession::open(fake_.request());
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = std::move(*opened);
  }
  // Declared before session_, so it is destroyed after it: the session goes away while its server
  // still exists.
  testing::FakeServer fake_{{"--password", "pw"}, kScript};
  std::unique_ptr<VerticaSession> session_;
};

TEST_F(VerticaSchemaModel, TablesColumnsKeysAndForeignKeysOfASchema) {
  auto model = catalog_schema_model(*session_, "", std::string("store"));
  ASSERT_TRUE(model) << model.error().message;
  // Five column rows fold into three objects: two rows for customers, two for orders and one for
  // v_orders.
  ASSERT_EQ(model->tables.size(), 3u);
  EXPECT_EQ(model->tables[0].object.database, "VMart");
  // The only row of type p names customers.id, so that column is flagged and customers.name is
  // not.
  EXPECT_TRUE(model->tables[0].columns[0].primary_key);
  EXPECT_FALSE(model->tables[0].columns[1].primary_key);
  EXPECT_TRUE(model->tables[0].columns[1].nullable);
  EXPECT_EQ(model->tables[2].object.kind, ObjectKind::view);
  // The unique constraint sets no flag; a key without a referenced table is not listed.
  EXPECT_FALSE(model->tables[1].columns[0].primary_key);
  // The script has three rows of type f. fk_gone has null reference columns and drops out, which
  // leaves fk_self and fk_c.
  ASSERT_EQ(model->foreign_keys.size(), 2u);
  EXPECT_EQ(model->foreign_keys[1].target.name, "customers");
  // Five column rows are far below the LIMIT 40000 of the column statement.
  EXPECT_FALSE(model->truncated);
}

TEST_F(VerticaSchemaModel, DependenciesThroughForeignKeysAndViews) {
  ObjectRef orders{ObjectKind::table, "VMart", std::string("store"), "orders", std::nullopt};
  auto deps = catalog_dependencies(*session_, orders);
  ASSERT_TRUE(deps) << deps.error().message;
  // orders uses itself through fk_self and customers through fk_c; fk_gone names no target and
  // adds nothing.
  ASSERT_EQ(deps->uses.size(), 2u);
  EXPECT_EQ(deps->uses[0].relation, "foreign key fk_self");
  EXPECT_EQ(deps->uses[1].object.name, "customers");
  // The three come from three places, in this order: fk_self inside the schema, fk_inv_orders from
  // the statement that looks only at other schemas, and v_orders from the view statement. A table
  // that references itself is therefore listed on both sides.
  ASSERT_EQ(deps->used_by.size(), 3u);
  EXPECT_EQ(deps->used_by[0].object.name, "orders");
  EXPECT_EQ(deps->used_by[1].object.schema, "sales");
  EXPECT_EQ(deps->used_by[1].relation, "foreign key fk_inv_orders");
  EXPECT_EQ(deps->used_by[2].object.kind, ObjectKind::view);
  EXPECT_EQ(deps->used_by[2].relation, "view");

  // The sequence has no schema either, yet it succeeds with empty lists, while the table without a
  // schema below fails. The kind of the object has to be looked at before its schema.
  ObjectRef sequence{ObjectKind::sequence, "VMart", std::nullopt, "s", std::nullopt};
  auto none = catalog_dependencies(*session_, sequence);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->uses.empty() && none->used_by.empty());
  orders.schema.reset();
  auto no_schema = catalog_dependencies(*session_, orders);
  ASSERT_FALSE(no_schema);
  EXPECT_EQ(no_schema.error().message, "A schema is required.");
}

}  // namespace
}  // namespace cv::vertica
