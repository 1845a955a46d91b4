/*
 * Runs a Cassandra session against a fake server loaded from one JSON model, and calls the key and
 * JSON text helpers directly. The fixture opens a fresh session on keyspace app for each test, and
 * the expected lists, definitions and counts are worked out from that model. Changing a name,
 * column, row or index in the model therefore changes expectations in several tests at once. Most
 * lists are compared whole, so order counts as much as content.
 */
#include "engines/cassandra/catalog.hpp"

#include <gtest/gtest.h>

#include "engines/cassandra/session.hpp"
#include "engines/cassandra/test_util.hpp"

namespace cv::cassandra {
namespace {

using testing::Fake;

// Columns of readings are written out of key order on purpose of comparison: v, b, s, d, a, c,
// Name must come back sorted. Billing and Name need quoting in CQL because of their capitals, the
// empty comment of customer_orders must read as none, and audit.orders_log is a match that search
// has to leave out.
constexpr std::string_view kModel = R"({"keyspaces": {
  "app": {
    "tables": {
      "orders": {"columns": [["id", "int"], ["item", "text"]], "partition_key": ["id"], "comment": "What was bought",
                 "rows": [{"id": 1, "item": "a"}, {"id": 2, "item": "b"}], "indexes": {"orders_item": "item", "orders_item_sai": {"target": "item",
                 "class_name": "StorageAttachedIndex", "case_sensitive": "false"}}},
      "customer_orders": {"columns": [["customer", "text"], ["id", "int"]], "partition_key": ["customer"],
                          "clustering": [["id", "ASC"]], "comment": ""},
      "readings": {"columns": [["v", "counter"], ["b", "int"], ["s", "text"], ["d", "timestamp"], ["a", "text"],
                               ["c", "int"], ["Name", "duration"]],
                   "partition_key": ["a", "b"], "clustering": [["c", "ASC"], ["d", "DESC"]], "static": ["s"]},
      "orders_by_item": {"columns": [["item", "text"], ["id", "int"]], "partition_key": ["item"],
                         "clustering": [["id", "ASC"]], "view_of": "orders",
                         "where_clause": "item IS NOT NULL AND id IS NOT NULL"}
    },
    "types": {"addr": [["street", "text"], ["zip", "int"]]},
    "functions": {"twice": {"arguments": [["x", "int"]], "return_type": "int"},
                  "glue": {"arguments": [["a", "text"], ["b", "text"]], "return_type": "text"}},
    "aggregates": {"total": {"arguments": [["x", "int"]]}, "most": {"arguments": [["x", "int"]]},
                   "none": {"arguments": []}}
  },
  "Billing": {"tables": {"invoices": {"columns": [["id", "int"]], "partition_key": ["id"]}}},
  "zeta": {}, "audit": {"tables": {"orders_log": {"columns": [["id", "int"]], "partition_key": ["id"]}}},
  "sys": {}, "system2": {}
}})";

// The two optional fields stay unset, so a ref built here names an object by kind, keyspace and
// name alone.
ObjectRef ref(ObjectKind kind, std::string keyspace, std::string name) {
  return ObjectRef{kind, std::move(keyspace), std::nullopt, std::move(name), std::nullopt};
}

// Keeps the order of the nodes, so a comparison with the result checks sorting too.
std::vector<std::string> names_of(const std::vector<ObjectNode>& nodes) {
  std::vector<std::string> out;
  for (const ObjectNode& n : nodes) out.push_back(n.ref.name);
  return out;
}

// A failed open leaves session_ null, because a constructor cannot use the ASSERT macros, which
// return. Each test on this fixture therefore starts with ASSERT_TRUE(session_) before it
// dereferences the pointer.
class CassandraCatalog : public ::testing::Test {
 protected:
  CassandraCatalog() : fake_({}, std::string(kModel)) {
    auto opened = CassandraSession::open(fake_.request(std::nullopt, "app"));
    if (!opened) ADD_FAILURE() << opened.error().message;
    else session_ = *opened;
  }
  // Declared before session_ so that it is destroyed after it: members go in reverse order, and
  // the session's pointer is dropped while the fake still exists.
  Fake fake_;
  std::shared_ptr<CassandraSession> session_;
};

TEST_F(CassandraCatalog, KeyspacesListUserOnesFirstAndMarkTheCurrentOne) {
  ASSERT_TRUE(session_);
  auto roots = session_->list_children(std::nullopt);
  ASSERT_TRUE(roots) << roots.error().message;
  // Two sorted runs follow each other. Capitals sort before small letters, so Billing precedes
  // app. The name sys stays with the user keyspaces, while audit and system2 fall in the second
  // run with the system ones.
  EXPECT_EQ(names_of(*roots), (std::vector<std::string>{"Billing", "app", "sys", "zeta", "audit", "system",
                                                         "system2", "system_schema", "system_traces"}));
  for (const ObjectNode& n : *roots) {
    EXPECT_EQ(n.ref.kind, ObjectKind::database);
    EXPECT_TRUE(n.expandable);
    // Compares the flag with the name test, so it fails both when app is unmarked and when another
    // keyspace is marked.
    EXPECT_EQ(n.current, n.ref.name == "app") << n.ref.name;
  }
}

TEST_F(CassandraCatalog, AKeyspaceListsTablesViewsAndGroups) {
  ASSERT_TRUE(session_);
  auto children = session_->list_children(ref(ObjectKind::database, "app", "app"));
  ASSERT_TRUE(children) << children.error().message;
  // Tables keep the order of the model (orders before customer_orders, which a sort by name would
  // swap), the view comes after them, and the two groups close the list.
  EXPECT_EQ(names_of(*children),
            (std::vector<std::string>{"orders", "customer_orders", "readings", "orders_by_item", "types", "functions"}));
  const ObjectNode& orders = (*children)[0];
  EXPECT_EQ(orders.comment, "What was bought");
  EXPECT_EQ(orders.row_estimate, 2u);
  // An empty comment reads as no comment, and a table without rows in the model has no estimate at
  // all rather than an estimate of zero.
  EXPECT_FALSE((*children)[1].comment);
  EXPECT_FALSE((*children)[1].row_estimate);
  EXPECT_EQ((*children)[3].ref.kind, ObjectKind::materialized_view);
  // For a group the estimate is its number of members: one type, and two functions plus three
  // aggregates make five.
  EXPECT_EQ((*children)[4].row_estimate, 1u);
  EXPECT_EQ((*children)[5].row_estimate, 5u);

  auto routines = session_->list_children((*children)[5].ref);
  ASSERT_TRUE(routines) << routines.error().message;
  EXPECT_EQ(names_of(*routines), (std::vector<std::string>{"twice", "glue", "total", "most", "none"}));
  // The parent of a routine holds its argument types, which tell overloads of one name apart. A
  // routine without arguments has an empty text there, not an unset value.
  EXPECT_EQ((*routines)[1].ref.parent, "text, text");
  EXPECT_EQ((*routines)[4].ref.parent, "");
  auto types = session_->list_children((*children)[4].ref);
  ASSERT_TRUE(types);
  EXPECT_EQ(names_of(*types), (std::vector<std::string>{"addr"}));
  EXPECT_EQ((*types)[0].ref.kind, ObjectKind::type);

  // A keyspace with tables only gets no empty groups; tables have no children.
  auto billing = session_->list_children(ref(ObjectKind::database, "Billing", "Billing"));
  ASSERT_TRUE(billing);
  EXPECT_EQ(names_of(*billing), (std::vector<std::string>{"invoices"}));
  // The count of queries is taken before and after, to show that a table's empty child list is
  // answered without asking the server.
  const std::size_t asked = fake_.events("query").size();
  auto leaf = session_->list_children(orders.ref);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->empty());
  EXPECT_EQ(fake_.events("query").size(), asked);
}

TEST_F(CassandraCatalog, SearchSkipsSystemKeyspacesAndStopsAtTheLimit) {
  ASSERT_TRUE(session_);
  // The cases cover a match that ignores case, an empty text that matches everything up to the
  // limit, a limit of zero, and a match inside a name (voice in invoices). The first also shows
  // that orders_log of audit is skipped, and keyspaces would match a table of system_schema if
  // system keyspaces were searched.
  struct Case {
    std::string text;
    std::uint32_t limit;
    std::vector<std::string> names;
  } cases[] = {
      {"ORDERS", 10, {"orders", "customer_orders", "orders_by_item"}},
      {"", 2, {"orders", "customer_orders"}},
      {"orders", 0, {}},
      {"voice", 10, {"invoices"}},
      {"keyspaces", 10, {}},
  };
  for (const Case& c : cases) {
    auto found = session_->search_objects(c.text, c.limit);
    ASSERT_TRUE(found) << c.text;
    EXPECT_EQ(names_of(*found), c.names) << c.text;
  }
}

TEST_F(CassandraCatalog, StructuresHoldKeysInOrderAndTheirIndexes) {
  ASSERT_TRUE(session_);
  auto readings = session_->describe_object(ref(ObjectKind::table, "app", "readings"));
  ASSERT_TRUE(readings) << readings.error().message;
  std::vector<std::string> columns;
  for (const StructureColumn& c : readings->columns) columns.push_back(c.name);
  // Partition keys a, b and clustering keys c, d come by position, then the static s, then the
  // regular columns by name, where the capital puts Name before v.
  EXPECT_EQ(columns, (std::vector<std::string>{"a", "b", "c", "d", "s", "Name", "v"}));
  EXPECT_TRUE(readings->columns[0].primary_key);
  EXPECT_FALSE(readings->columns[0].nullable);
  EXPECT_EQ(readings->columns[4].comment, "static");
  EXPECT_FALSE(readings->columns[5].editable);  // duration
  EXPECT_FALSE(readings->columns[6].editable);  // counter
  // Numeric and editable are separate: a counter is a number, yet its cell cannot be edited.
  EXPECT_TRUE(readings->columns[6].numeric);
  ASSERT_EQ(readings->constraints.size(), 1u);
  // A partition key of two columns gets its own parentheses. Only the descending column is marked;
  // c, which is ascending, carries no word.
  EXPECT_EQ(readings->constraints[0].definition, "PRIMARY KEY ((a, b), c, d DESC)");
  // A row is identified by the whole primary key, partition and clustering columns together.
  EXPECT_EQ(readings->row_identity, (std::vector<std::string>{"a", "b", "c", "d"}));

  auto orders = session_->describe_object(ref(ObjectKind::table, "app", "orders"));
  ASSERT_TRUE(orders);
  ASSERT_EQ(orders->indexes.size(), 2u);
  // The model gives this index as a bare column name, which yields the plain form; the object form
  // with a class name yields the custom one below.
  EXPECT_EQ(orders->indexes[0].definition, "CREATE INDEX orders_item ON app.orders (item)");
  EXPECT_EQ(orders->indexes[0].columns, (std::vector<std::string>{"item"}));
  // A custom index names its class and options, so its definition makes it again.
  EXPECT_EQ(orders->indexes[1].definition,
            "CREATE CUSTOM INDEX orders_item_sai ON app.orders (item) USING 'StorageAttachedIndex' "
            "WITH OPTIONS = {'case_sensitive': 'false'}");
  EXPECT_EQ(orders->indexes[1].columns, (std::vector<std::string>{"item"}));
  EXPECT_EQ(orders->comment, "What was bought");
  EXPECT_EQ(orders->row_estimate, 2u);
  ASSERT_TRUE(orders->size);
  EXPECT_EQ(orders->size->total_bytes, 128);

  auto view = session_->describe_object(ref(ObjectKind::materialized_view, "app", "orders_by_item"));
  ASSERT_TRUE(view);
  // A view is read only: no identity to address a row by, and no editable column even where the
  // type would allow it.
  EXPECT_TRUE(view->row_identity.empty());
  for (const StructureColumn& c : view->columns) EXPECT_FALSE(c.editable) << c.name;

  auto keys = session_->key_roles(ref(ObjectKind::table, "app", "readings"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<KeyRole>{{"a", KeyRoleKind::partition, false},
                                         {"b", KeyRoleKind::partition, false},
                                         {"c", KeyRoleKind::clustering, false},
                                         {"d", KeyRoleKind::clustering, true}}));
  // A table is taken as missing when no columns are found for it, so an unknown name ends as
  // not_found and not as an empty structure.
  auto missing = session_->describe_object(ref(ObjectKind::table, "app", "gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "app.gone does not exist.");
}

TEST_F(CassandraCatalog, DefinitionsAreRebuiltFromTheSchemaTables) {
  ASSERT_TRUE(session_);
  auto table = session_->object_definition(ref(ObjectKind::table, "app", "readings"));
  ASSERT_TRUE(table) << table.error().message;
  // In a CREATE TABLE the direction belongs in the CLUSTERING ORDER clause, so here PRIMARY KEY
  // shows d without DESC, unlike the constraint text of the structure. That clause names each
  // clustering column, the ascending c included.
  EXPECT_EQ(*table,
            "CREATE TABLE app.readings (\n"
            "  a text,\n  b int,\n  c int,\n  d timestamp,\n  s text STATIC,\n  \"Name\" duration,\n  v counter,\n"
            "  PRIMARY KEY ((a, b), c, d)\n"
            ") WITH CLUSTERING ORDER BY (c ASC, d DESC);");
  auto view = session_->object_definition(ref(ObjectKind::materialized_view, "app", "orders_by_item"));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(*view,
            "CREATE MATERIALIZED VIEW app.orders_by_item AS\n  SELECT item, id\n  FROM app.orders\n"
            "  WHERE item IS NOT NULL AND id IS NOT NULL\n  PRIMARY KEY (item, id)\n"
            "  WITH CLUSTERING ORDER BY (id ASC);");
  auto single = session_->object_definition(ref(ObjectKind::table, "Billing", "invoices"));
  ASSERT_TRUE(single);
  // Without clustering columns there is no WITH clause, and a single partition column needs no
  // inner parentheses.
  EXPECT_EQ(*single, "CREATE TABLE \"Billing\".invoices (\n  id int,\n  PRIMARY KEY (id)\n);");
  auto type = session_->object_definition(ref(ObjectKind::type, "app", "addr"));
  ASSERT_TRUE(type) << type.error().message;
  EXPECT_EQ(*type, "CREATE TYPE app.addr (\n  street text,\n  zip int\n);");
  // The name is the same in each case, so the kind alone decides the outcome. All fail as
  // unsupported; the message separates kinds that have no definition from those the server cannot
  // describe.
  struct Case {
    ObjectKind kind;
    ErrorKind error;
    std::string message;
  } cases[] = {
      {ObjectKind::schema, ErrorKind::unsupported, "This object has no definition."},
      {ObjectKind::group, ErrorKind::unsupported, "This object has no definition."},
      {ObjectKind::database, ErrorKind::unsupported, "The server cannot describe this object."},
      {ObjectKind::function, ErrorKind::unsupported, "The server cannot describe this object."},
  };
  for (const Case& c : cases) {
    auto failed = session_->object_definition(ref(c.kind, "app", "app"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, c.error);
    EXPECT_EQ(failed.error().message, c.message);
  }
  auto gone = session_->object_definition(ref(ObjectKind::type, "app", "gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "The type no longer exists.");
}

TEST_F(CassandraCatalog, ViewsAndBaseTablesPointAtEachOther) {
  ASSERT_TRUE(session_);
  auto base = session_->object_dependencies(ref(ObjectKind::table, "app", "orders"));
  ASSERT_TRUE(base);
  EXPECT_TRUE(base->uses.empty());
  ASSERT_EQ(base->used_by.size(), 1u);
  EXPECT_EQ(base->used_by[0].object.name, "orders_by_item");
  EXPECT_EQ(base->used_by[0].relation, "materialized view");
  auto view = session_->object_dependencies(ref(ObjectKind::materialized_view, "app", "orders_by_item"));
  ASSERT_TRUE(view);
  ASSERT_EQ(view->uses.size(), 1u);
  // Compares the whole ref, so the base must come back as a table in app with its optional fields
  // unset, ready to be passed to another call.
  EXPECT_EQ(view->uses[0].object, ref(ObjectKind::table, "app", "orders"));
  EXPECT_EQ(view->uses[0].relation, "base table");

  auto model = session_->schema_model(std::string(), std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  // The model has four entries in app, but the view is not counted among the tables. Index 2 is
  // readings.
  ASSERT_EQ(model->tables.size(), 3u);
  EXPECT_FALSE(model->truncated);
  std::vector<std::string> columns;
  for (const SchemaColumn& c : model->tables[2].columns) columns.push_back(c.name);
  // The order differs from that of describe_object: after the keys the rest is sorted by name
  // alone, so the static s stands between Name and v.
  EXPECT_EQ(columns, (std::vector<std::string>{"a", "b", "c", "d", "Name", "s", "v"}));
  EXPECT_TRUE(model->tables[2].columns[0].primary_key);
}

TEST(CassandraKeyTexts, KeyClausesQuoteAndOrderTheirColumns) {
  using K = KeyRoleKind;
  // The columns of a case are the clause with DESC marked, the clause without it, and the
  // clustering items. A reserved word (order) and a capital (Ts) force quotes, and a quote inside
  // a name is doubled. With a partition key only, the item list is empty.
  struct Case {
    std::vector<KeyRole> keys;
    std::string marked, plain, order;
  } cases[] = {
      {{{"id", K::partition, false}}, "PRIMARY KEY (id)", "PRIMARY KEY (id)", ""},
      {{{"a", K::partition, false}, {"order", K::partition, false}, {"Ts", K::clustering, true}},
       "PRIMARY KEY ((a, \"order\"), \"Ts\" DESC)", "PRIMARY KEY ((a, \"order\"), \"Ts\")", "\"Ts\" DESC"},
      {{{"k", K::partition, false}, {"x\"y", K::clustering, false}, {"z", K::clustering, true}},
       "PRIMARY KEY (k, \"x\"\"y\", z DESC)", "PRIMARY KEY (k, \"x\"\"y\", z)", "\"x\"\"y\" ASC, z DESC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(primary_key_clause(c.keys, true), c.marked);
    EXPECT_EQ(primary_key_clause(c.keys, false), c.plain);
    EXPECT_EQ(fmt::format("{}", fmt::join(clustering_order_items(c.keys), ", ")), c.order);
  }
  EXPECT_EQ(parse_json_text_list(std::string(R"( ["int", "text"] )")), (std::vector<std::string>{"int", "text"}));
  // A wrong element type, an object, text after the array and a cut-off array each give an empty
  // list, never a partial one.
  for (std::string bad : {"[1]", "{\"a\": \"b\"}", "[\"a\"] x", "[\"a\""}) {
    EXPECT_TRUE(parse_json_text_list(bad).empty()) << bad;
  }
  EXPECT_TRUE(parse_json_text_list(std::nullopt).empty());
}

}  // namespace
}  // namespace cv::cassandra
