// Definitions, dependencies and schema models read from real files.
#include "engines/sqlite/definitions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/sqlite/session.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite {
namespace {

using testing::ref;
using testing::TempDirTest;

class DefinitionsTest : public TempDirTest {};

TEST(NormalizeDefinition, OneTrailingSemicolonRunGoes) {
  // White space goes from both ends first, then the run of semicolons: the line feed and space are
  // dropped, which leaves ";;" at the end to remove.
  EXPECT_EQ(normalize_definition("  CREATE TABLE t(x);; \n"), "CREATE TABLE t(x)");
  // The semicolon inside the literal is followed by a quote, so it is not at the end and stays.
  EXPECT_EQ(normalize_definition("CREATE VIEW v AS SELECT ';'"), "CREATE VIEW v AS SELECT ';'");
  // Nothing is trimmed again after the semicolon goes, so the space that stood before it remains.
  EXPECT_EQ(normalize_definition("CREATE TABLE t(x) ;"), "CREATE TABLE t(x) ");
}

TEST(JoinQuotedIdentifiers, QuotesOnlyWhereNeeded) {
  EXPECT_EQ(join_quoted_identifiers({}), "");
  // ORDER is an SQL keyword in any letter case and would not parse bare as a name; a quote inside
  // a name is written twice.
  const std::vector<std::string> names = {"id", "Order", "a\"b", "my_col$"};
  EXPECT_EQ(join_quoted_identifiers(names), "id, \"Order\", \"a\"\"b\", my_col$");
}

TEST_F(DefinitionsTest, TableDefinitionGathersIndexesAndTriggers) {
  // The UNIQUE column makes SQLite add an automatic index, whose sql in sqlite_master is NULL. The
  // expected text below therefore has no entry for it, nor one for the view, which reads t but
  // does not belong to it.
  auto session = session_with(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
      "CREATE INDEX t_name ON t(name);"
      "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN SELECT 1; END;"
      "CREATE VIEW v AS SELECT * FROM t;");
  Result<std::string> table = session->object_definition(ref(ObjectKind::table, "main", "t"));
  ASSERT_TRUE(table) << table.error().message;
  // The order is table, indexes, triggers. The semicolons inside the trigger's body are part of
  // its text; one more is added after END.
  EXPECT_EQ(*table,
            "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE);\n"
            "\n"
            "CREATE INDEX t_name ON t(name);\n"
            "\n"
            "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN SELECT 1; END;\n");
  EXPECT_EQ(*session->object_definition(ref(ObjectKind::view, "main", "v")),
            "CREATE VIEW v AS SELECT * FROM t;\n");
  // For an index or trigger the last argument names the table that owns it.
  EXPECT_EQ(*session->object_definition(ref(ObjectKind::index, "main", "t_name", "t")),
            "CREATE INDEX t_name ON t(name);\n");
  EXPECT_EQ(*session->object_definition(ref(ObjectKind::trigger, "main", "t_log", "t")),
            "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN SELECT 1; END;\n");
}

TEST_F(DefinitionsTest, DefinitionRefusalsAndGoneObjects) {
  auto session = session_with("CREATE TABLE t(x UNIQUE);");
  // A database is a valid object without DDL, so this is invalid_input, while a missing object
  // below is not_found.
  Result<std::string> database =
      session->object_definition(ref(ObjectKind::database, "main", "main"));
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(database.error().message, "This object has no definition.");
  Result<std::string> gone = session->object_definition(ref(ObjectKind::table, "main", "dropped"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "main.dropped no longer exists.");
  // Automatic indexes have no text of their own.
  Result<std::string> automatic =
      session->object_definition(ref(ObjectKind::index, "main", "sqlite_autoindex_t_1", "t"));
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error().kind, ErrorKind::not_found);
  // A kind must match: a table name asked for as a view is gone.
  EXPECT_FALSE(session->object_definition(ref(ObjectKind::view, "main", "t")));
}

TEST_F(DefinitionsTest, DependenciesOfTablesAndViews) {
  // The two keys of orders cover both ways to name a parent: customer gives no column and means
  // the primary key of customers, referrer names id. orders_archive and ORDERS are there for the
  // text search: one merely starts with the name, the other differs from it in letter case.
  auto session = session_with(
      "CREATE TABLE customers(id INTEGER PRIMARY KEY);"
      "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer REFERENCES customers,"
      " referrer REFERENCES customers(id));"
      "CREATE TABLE orders_archive(id);"
      "CREATE VIEW recent AS SELECT * FROM orders WHERE id > 10;"
      "CREATE VIEW archived AS SELECT * FROM orders_archive;"
      "CREATE VIEW upper_case AS SELECT * FROM ORDERS;"
      "CREATE TRIGGER orders_log AFTER INSERT ON orders BEGIN SELECT 1; END;");

  Result<ObjectDependencies> orders =
      session->object_dependencies(ref(ObjectKind::table, "main", "orders"));
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_EQ(orders->uses.size(), 2u);
  EXPECT_EQ(orders->uses[0].object, ref(ObjectKind::table, "main", "customers"));
  EXPECT_EQ(orders->uses[0].relation, "foreign key orders_fk_0");
  EXPECT_EQ(orders->uses[1].relation, "foreign key orders_fk_1");
  std::vector<std::string> used_by;
  for (const DependencyEntry& e : orders->used_by) {
    used_by.push_back(std::string(object_kind_name(e.object.kind)) + " " + e.object.name + " " +
                      e.relation);
  }
  // Entries read kind, name, relation, with the trigger ahead of the views and the views in name
  // order. The trigger's body never mentions orders, but its "ON orders" does. The view archived
  // is absent because "orders" inside "orders_archive" is not a whole word, and upper_case is
  // present because letter case does not count.
  EXPECT_EQ(used_by, (std::vector<std::string>{"trigger orders_log trigger", "view recent view",
                                               "view upper_case view"}));

  Result<ObjectDependencies> customers =
      session->object_dependencies(ref(ObjectKind::table, "main", "customers"));
  ASSERT_TRUE(customers);
  EXPECT_TRUE(customers->uses.empty());
  ASSERT_EQ(customers->used_by.size(), 2u);  // two keys, two entries
  EXPECT_EQ(customers->used_by[0].object, ref(ObjectKind::table, "main", "orders"));
  EXPECT_EQ(customers->used_by[0].relation, "foreign key orders_fk_0");

  // The view selects from orders, yet uses stays empty, since that list holds foreign keys and a
  // view has none. Its own CREATE VIEW text contains its name, and it must still not be listed as
  // using itself.
  Result<ObjectDependencies> view =
      session->object_dependencies(ref(ObjectKind::view, "main", "recent"));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->uses.empty());
  EXPECT_TRUE(view->used_by.empty());

  // A trigger gets a successful answer with two empty lists, unlike object_definition, which
  // refuses kinds it does not cover.
  Result<ObjectDependencies> index =
      session->object_dependencies(ref(ObjectKind::trigger, "main", "orders_log", "orders"));
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->uses.empty() && index->used_by.empty());
}

// The name is a GLOB pattern as it stands, so "*" and "?" match freely.
TEST_F(DefinitionsTest, NamesActAsGlobPatterns) {
  auto session = session_with(
      "CREATE TABLE \"o?ders\"(x); CREATE TABLE orders(x);"
      "CREATE VIEW reads_orders AS SELECT * FROM orders;");
  Result<ObjectDependencies> deps =
      session->object_dependencies(ref(ObjectKind::table, "main", "o?ders"));
  ASSERT_TRUE(deps);
  ASSERT_EQ(deps->used_by.size(), 1u);
  EXPECT_EQ(deps->used_by[0].object.name, "reads_orders");
}

TEST_F(DefinitionsTest, ImplicitTargetsWithoutAPrimaryKeyAreEmpty) {
  // SQLite accepts this reference when the table is created, although loose has no primary key it
  // could mean. The key must still be reported, with no target columns, and not be dropped or
  // turned into an error.
  auto session = session_with(
      "CREATE TABLE loose(a, b); CREATE TABLE child(x REFERENCES loose);");
  Result<TableStructure> s = session->describe_object(ref(ObjectKind::table, "main", "child"));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->foreign_keys.size(), 1u);
  EXPECT_TRUE(s->foreign_keys[0].target_columns.empty());
}

TEST_F(DefinitionsTest, SchemaModel) {
  // Here b is created before the a it refers to, which SQLite allows, so the sorted result below
  // cannot come from creation order. AUTOINCREMENT makes SQLite create its internal
  // sqlite_sequence table, which must not appear in the model.
  auto session = session_with(
      "CREATE TABLE b(id INTEGER PRIMARY KEY, a_id REFERENCES a(id) NOT NULL, note TEXT);"
      "CREATE TABLE a(id INTEGER PRIMARY KEY, name VARCHAR(20));"
      "CREATE VIEW v AS SELECT id FROM a;"
      "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT);");
  // Without a database name the model is that of main; the second argument changes nothing.
  Result<SchemaModel> model = session->schema_model(std::nullopt, std::string("ignored"));
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FALSE(model->truncated);
  std::vector<std::string> tables;
  for (const SchemaTable& t : model->tables) {
    tables.push_back(std::string(object_kind_name(t.object.kind)) + " " + t.object.database + "." +
                     t.object.name);
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"table main.a", "table main.b", "table main.seq",
                                             "view main.v"}));
  // Index 1 is b because of the name order just checked.
  const SchemaTable& b = model->tables[1];
  ASSERT_EQ(b.columns.size(), 3u);
  EXPECT_EQ(b.columns[0].name, "id");
  // The column has no NOT NULL of its own; being the primary key makes it not nullable in the
  // model.
  EXPECT_TRUE(b.columns[0].primary_key && !b.columns[0].nullable);
  EXPECT_FALSE(b.columns[1].nullable);
  EXPECT_EQ(b.columns[2].data_type, "TEXT");
  EXPECT_TRUE(b.columns[2].nullable);
  EXPECT_EQ(model->tables[0].columns[1].data_type, "VARCHAR(20)");
  ASSERT_EQ(model->foreign_keys.size(), 1u);
  EXPECT_EQ(model->foreign_keys[0].name, "b_fk_0");
  EXPECT_EQ(model->foreign_keys[0].target_columns, std::vector<std::string>{"id"});

  // An empty name also means main, and a file without tables gives an empty model, not an error.
  Result<SchemaModel> empty = open_session(path("empty.db"))->schema_model(std::string(""), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tables.empty() && empty->foreign_keys.empty());
  EXPECT_FALSE(empty->truncated);

  // A schema that does not exist fails, which sets it apart from an empty one.
  Result<SchemaModel> unknown = session->schema_model(std::string("nowhere"), {});
  ASSERT_FALSE(unknown);
}

TEST_F(DefinitionsTest, LargeSchemasAreCutAndMarked) {
  // The first table has no predecessor to refer to, so 2500 tables carry 2499 keys. Four digits
  // with leading zeros make name order equal number order, which puts t1999 at place 2000. The
  // columns number 1 + 2499 * 2 = 4999, far below the row limit, so the table limit does the
  // cutting.
  std::string ddl = "CREATE TABLE t0000(id INTEGER PRIMARY KEY);";
  for (int i = 1; i < 2500; ++i) {
    ddl += fmt::format("CREATE TABLE t{:04}(id INTEGER PRIMARY KEY, up REFERENCES t{:04});", i,
                       i - 1);
  }
  auto session = session_with(ddl);
  Result<SchemaModel> model = session->schema_model(std::string("main"), {});
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->truncated);
  ASSERT_EQ(model->tables.size(), 2000u);
  EXPECT_EQ(model->tables.front().object.name, "t0000");
  EXPECT_EQ(model->tables.back().object.name, "t1999");
  // The keys are not cut along with the tables: they all arrive, including those of tables beyond
  // t1999.
  EXPECT_EQ(model->foreign_keys.size(), 2499u);

  // Each table gets 1999 + 1 = 2000 columns, SQLite's default maximum, so 21 of them hold 42000
  // columns and pass the row limit with very few tables.
  std::string wide = "CREATE TABLE w(";
  for (int i = 0; i < 1999; ++i) wide += fmt::format("c{}, ", i);
  wide += "last);";
  std::string many_wide;
  for (int t = 0; t < 21; ++t) {
    std::string copy = wide;
    // "CREATE TABLE " is 13 characters long, so position 13 is the name "w", replaced by w00 to
    // w20.
    copy.replace(13, 1, fmt::format("w{:02}", t));
    many_wide += copy;
  }
  auto columns = session_with(many_wide, "wide.db");
  Result<SchemaModel> cut = columns->schema_model(std::string("main"), {});
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->truncated);
  std::size_t column_rows = 0;
  // The limit counts column rows over the whole schema, so the sum over the tables is what must
  // equal it.
  for (const SchemaTable& t : cut->tables) column_rows += t.columns.size();
  EXPECT_EQ(column_rows, 40000u);
}

}  // namespace
}  // namespace cv::sqlite
