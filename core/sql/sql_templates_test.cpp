// Statement skeletons per query-language family.
#include "core/sql/sql_templates.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

ObjectRef template_object(std::string database, std::optional<std::string> schema, std::string name,
                          ObjectKind kind = ObjectKind::table) {
  ObjectRef object;
  object.kind = kind;
  object.database = std::move(database);
  object.schema = std::move(schema);
  object.name = std::move(name);
  return object;
}

StructureColumn template_column(std::string name, bool editable = true, bool generated = false) {
  StructureColumn column;
  column.name = std::move(name);
  column.data_type = "text";
  column.editable = editable;
  column.generated = generated;
  return column;
}

TableStructure template_table(std::vector<StructureColumn> columns, std::vector<std::string> key) {
  TableStructure table;
  table.columns = std::move(columns);
  table.row_identity = std::move(key);
  return table;
}

// id (key) and name are written; total is generated.
TableStructure orders_with_total() {
  return template_table(
      {template_column("id"), template_column("name"), template_column("total", true, true)},
      {"id"});
}

TEST(SqlTemplates, SqlTables) {
  const ObjectRef orders = template_object("shop", "public", "orders");
  const TableStructure table = orders_with_total();
  const SqlDialect& pg = postgres_dialect();
  EXPECT_EQ(insert_template(pg, orders, table),
            "INSERT INTO public.orders (id, name)\nVALUES ($1, $2);");
  EXPECT_EQ(update_template(pg, orders, table),
            "UPDATE public.orders\nSET name = $1\nWHERE id = $2;");
  EXPECT_EQ(delete_template(pg, orders, table), "DELETE FROM public.orders\nWHERE id = $1;");

  const std::vector<std::string> columns = {"id", "Order Id"};
  EXPECT_EQ(select_template(pg, orders, columns),
            "SELECT id, \"Order Id\"\nFROM public.orders\nLIMIT 100;");
  EXPECT_EQ(select_template(pg, orders, {}), "SELECT *\nFROM public.orders\nLIMIT 100;");
  EXPECT_EQ(
      select_template(mysql_dialect(), template_object("shop", std::nullopt, "orders"), columns),
      "SELECT id, `Order Id`\nFROM shop.orders\nLIMIT 100;");
}

TEST(SqlTemplates, PagingComesFromTheDialect) {
  const std::vector<std::string> columns = {"ID", "NAME"};
  EXPECT_EQ(select_template(sqlserver_dialect(), template_object("", "dbo", "orders"), columns),
            "SELECT TOP (100) ID, NAME\nFROM dbo.orders;");
  EXPECT_EQ(select_template(oracle_dialect(), template_object("", "SHOP", "ORDERS"), columns),
            "SELECT ID, NAME\nFROM SHOP.ORDERS\nFETCH FIRST 100 ROWS ONLY;");
}

TEST(SqlTemplates, DefaultValuesWhenNothingIsWritable) {
  const TableStructure only_generated =
      template_table({template_column("total", true, true), template_column("n", false)}, {});
  EXPECT_EQ(insert_template(postgres_dialect(), template_object("", "public", "t"), only_generated),
            "INSERT INTO public.t DEFAULT VALUES;");
  EXPECT_EQ(insert_template(oracle_dialect(), template_object("", "S", "T"), only_generated),
            "INSERT INTO S.T (\"total\") VALUES (DEFAULT);");
  EXPECT_EQ(insert_template(oracle_dialect(), template_object("", "S", "T"), TableStructure{}),
            "INSERT INTO S.T DEFAULT VALUES;");
}

TEST(SqlTemplates, NoKeyGivesAConditionComment) {
  const TableStructure no_key = template_table({template_column("a"), template_column("b")}, {});
  const ObjectRef t = template_object("", std::nullopt, "t");
  EXPECT_EQ(update_template(sqlite_dialect(), t, no_key),
            "UPDATE t\nSET a = ?1,\n    b = ?2\nWHERE /* condition */;");
  EXPECT_EQ(delete_template(mysql_dialect(), t, no_key), "DELETE FROM t\nWHERE /* condition */;");
}

TEST(SqlTemplates, MongoCollections) {
  const ObjectRef orders = template_object("shop", std::nullopt, "orders");
  const TableStructure fields = template_table(
      {template_column("_id"), template_column("a"), template_column("b", false)}, {"_id"});
  const SqlDialect& mongo = mongo_dialect();
  EXPECT_EQ(insert_template(mongo, orders, fields), "db.orders.insertOne({\n  a: null\n})");
  EXPECT_EQ(update_template(mongo, orders, fields),
            "db.orders.updateOne(\n  { _id: null },\n  { $set: {\n    a: null,\n    b: null\n  } "
            "}\n)");
  EXPECT_EQ(delete_template(mongo, orders, fields), "db.orders.deleteOne({ _id: null })");
  EXPECT_EQ(select_template(mongo, orders, {}), "db.orders.find({}).limit(100)");
  const std::vector<std::string> columns = {"_id", "a"};
  EXPECT_EQ(select_template(mongo, orders, columns),
            "db.orders.find({}, { _id: 1, a: 1 }).limit(100)");
}

TEST(SqlTemplates, Neo4jLabelsAndRelationships) {
  const SqlDialect& cypher = cypher_dialect();
  const ObjectRef person = template_object("neo4j", std::nullopt, "Person");
  const ObjectRef knows = template_object("neo4j", std::nullopt, "KNOWS", ObjectKind::view);
  EXPECT_EQ(select_template(cypher, person, {}), "MATCH (n:Person)\nRETURN n\nLIMIT 100;");
  EXPECT_EQ(select_template(cypher, knows, {}), "MATCH ()-[r:KNOWS]->()\nRETURN r\nLIMIT 100;");
  const TableStructure props =
      template_table({template_column("name"), template_column("age")}, {});
  EXPECT_EQ(insert_template(cypher, person, props),
            "CREATE (n:Person {name: $p1, age: $p2})\nRETURN n;");
  EXPECT_EQ(update_template(cypher, person, props),
            "MATCH (n:Person)\nWHERE elementId(n) = $id\nSET n += $props\nRETURN n;");
  EXPECT_EQ(delete_template(cypher, person, props),
            "MATCH (n:Person)\nWHERE elementId(n) = $id\nDETACH DELETE n;");
}

TEST(SqlTemplates, PartiqlAndQueryDsl) {
  const TableStructure keys =
      template_table({template_column("pk"), template_column("sk")}, {"pk"});
  const ObjectRef orders = template_object("", std::nullopt, "Orders");
  const std::vector<std::string> columns = {"pk", "sk"};
  EXPECT_EQ(select_template(partiql_dialect(), orders, columns), "SELECT pk, sk\nFROM Orders;");
  EXPECT_EQ(insert_template(partiql_dialect(), orders, keys),
            "INSERT INTO Orders\nVALUE {'pk': ?, 'sk': ?};");
  EXPECT_EQ(update_template(partiql_dialect(), orders, keys),
            "UPDATE Orders\nSET sk = ?\nWHERE pk = ?;");

  const SqlDialect& dsl = query_dsl_dialect();
  const ObjectRef logs = template_object("", std::nullopt, "logs");
  EXPECT_EQ(select_template(dsl, logs, columns),
            "GET logs/_search\n{\n  \"query\": { \"match_all\": {} },\n  \"size\": 100\n}");
  EXPECT_EQ(insert_template(dsl, logs, keys), "POST /logs/_doc\n{\n}");
  EXPECT_EQ(update_template(dsl, logs, keys), "POST /logs/_update/<id>\n{\n  \"doc\": { }\n}");
  EXPECT_EQ(delete_template(dsl, logs, keys), "DELETE /logs/_doc/<id>");
}

TEST(SqlTemplates, Pieces) {
  const std::vector<std::string> keys = {"a", "b c"};
  EXPECT_EQ(key_condition_template(postgres_dialect(), keys, 3), "a = $3 AND \"b c\" = $4");
  EXPECT_EQ(key_condition_template(mysql_dialect(), keys, 1), "a = ? AND `b c` = ?");
  EXPECT_EQ(key_condition_template(postgres_dialect(), {}, 1), "/* condition */");
  EXPECT_EQ(document_field_lines(mongo_dialect(), keys, 3), "   a: null,\n   \"b c\": null");
  EXPECT_EQ(document_field_lines(mongo_dialect(), {}, 2), "");
  const std::vector<std::string> items = update_set_items(postgres_dialect(), orders_with_total());
  EXPECT_EQ(items, (std::vector<std::string>{"name = $1"}));
}

}  // namespace
}  // namespace cv
