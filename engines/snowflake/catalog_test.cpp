// Catalog rows as explorer nodes and foreign keys.
#include "engines/snowflake/catalog.hpp"

#include <gtest/gtest.h>

namespace cv::snowflake {
namespace {

// Each case runs one row through table_row_node and checks the fields that depend on the type, the
// count and the comment.
TEST(SnowflakeCatalog, TableRowsBecomeNodesByTheirType) {
  struct Case {
    CatalogRow row;
    ObjectKind kind;
    std::optional<std::uint64_t> estimate;
  };
  // The counts cover a number, a null, text that is no number and a negative; just "12" gives an
  // estimate. The last row stops after the type, so count and comment are read past its end.
  const Case cases[] = {
      {{"PUBLIC", "T", "BASE TABLE", "12", "c"}, ObjectKind::table, 12},
      {{"PUBLIC", "T", "EXTERNAL TABLE", std::nullopt, "c"}, ObjectKind::table, std::nullopt},
      {{"PUBLIC", "T", "VIEW", "x", "c"}, ObjectKind::view, std::nullopt},
      {{"PUBLIC", "T", "MATERIALIZED VIEW", "-4", "c"}, ObjectKind::materialized_view, std::nullopt},
      {{"PUBLIC", "T", std::nullopt}, ObjectKind::table, std::nullopt},
  };
  for (const Case& c : cases) {
    const ObjectNode node = table_row_node("DB", c.row);
    EXPECT_EQ(node.ref.kind, c.kind);
    EXPECT_EQ(node.ref.database, "DB");
    EXPECT_EQ(node.ref.schema, "PUBLIC");
    EXPECT_EQ(node.ref.name, "T");
    EXPECT_EQ(node.ref.parent, std::nullopt);
    EXPECT_EQ(node.row_estimate, c.estimate);
    // A row shorter than five cells has no comment cell, so the expected comment is unset.
    EXPECT_EQ(node.comment, c.row.size() > 4 ? c.row[4] : std::nullopt);
    EXPECT_FALSE(node.expandable);
    EXPECT_FALSE(node.current);
  }
  // A row without cells still yields a node, with empty names in place of an error.
  const ObjectNode empty = table_row_node("DB", {});
  EXPECT_EQ(empty.ref.schema, "");
  EXPECT_EQ(empty.ref.name, "");
}

TEST(SnowflakeCatalog, KeyRowsGroupIntoForeignKeys) {
  const std::vector<std::string> names = {"fk_name", "fk_database_name", "fk_schema_name", "fk_table_name",
                                          "fk_column_name", "pk_database_name", "pk_schema_name",
                                          "pk_table_name", "pk_column_name", "update_rule", "delete_rule"};
  // The first group is a key over two columns with an empty source database. The second has three
  // columns in another order, which shows that lookup goes by name and that absent columns are
  // tolerated.
  const std::vector<KeyRowGroup> groups = {
      {names,
       {{"FK_A", "", "S", "CHILD", "A1", "OTHER", "S2", "PARENT", "P1", "NO ACTION", "CASCADE"},
        {"FK_A", "", "S", "CHILD", "A2", "OTHER", "S2", "PARENT", "P2", "NO ACTION", "CASCADE"}}},
      {{"pk_column_name", "fk_name", "update_rule"}, {{"P", "FK_B", "CASCADE"}}},
  };
  const auto keys = foreign_keys_from_rows("DB", groups);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].name, "FK_A");
  // The empty source database became DB, while the target below keeps its own, OTHER.
  EXPECT_EQ(keys[0].source, (ObjectRef{ObjectKind::table, "DB", "S", "CHILD", std::nullopt}));
  EXPECT_EQ(keys[0].columns, (std::vector<std::string>{"A1", "A2"}));
  EXPECT_EQ(keys[0].target, (ObjectRef{ObjectKind::table, "OTHER", "S2", "PARENT", std::nullopt}));
  EXPECT_EQ(keys[0].target_columns, (std::vector<std::string>{"P1", "P2"}));
  EXPECT_EQ(keys[0].on_update, std::nullopt);
  EXPECT_EQ(keys[0].on_delete, "CASCADE");
  EXPECT_EQ(keys[1].name, "FK_B");
  EXPECT_EQ(keys[1].on_update, "CASCADE");
  EXPECT_EQ(keys[1].on_delete, std::nullopt);
  // The missing fk_column_name gives one empty entry for the one row, so the list stays as long as
  // target_columns.
  EXPECT_EQ(keys[1].columns, (std::vector<std::string>{""}));
  EXPECT_EQ(keys[1].target.database, "DB");
}

// The message holds schema and name but leaves out the database, although the reference carries
// DB.
TEST(SnowflakeCatalog, AGoneObjectIsNamedWithItsSchema) {
  const AppError e = object_gone_error(ObjectRef{ObjectKind::table, "DB", "PUBLIC", "ORDERS", std::nullopt});
  EXPECT_EQ(e.kind, ErrorKind::not_found);
  EXPECT_EQ(e.message, "PUBLIC.ORDERS no longer exists.");
  EXPECT_EQ(e.code, std::nullopt);
  EXPECT_EQ(e.action, std::nullopt);
}

}  // namespace
}  // namespace cv::snowflake
