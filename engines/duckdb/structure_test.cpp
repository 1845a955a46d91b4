// Structures, definitions, dependencies and schema models of real objects.
#include "engines/duckdb/structure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using testing::TempDirTest;

// Runs the session's catalog reads against real objects in a database file and compares the
// results with expected values. The fixture opens a new file for each test and creates the same
// objects in it, so a test may add tables without touching the others. Tests build a reference
// with ref, pass it to a session method and look up columns by name. The defaults of ref fit the
// fixture: schema main, and database s, the name DuckDB derives from the file name s.duckdb.
ObjectRef ref(ObjectKind kind, std::string name, std::optional<std::string> schema = "main",
              std::string database = "s") {
  return ObjectRef{kind, std::move(database), std::move(schema), std::move(name), std::nullopt};
}

// The match is exact, case included. The pointer leads into the structure's own vector, so it
// holds only while that structure lives unchanged; an absent name gives null, which callers must
// test first.
const StructureColumn* column(const TableStructure& s, std::string_view name) {
  for (const StructureColumn& c : s.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

class DuckDbStructure : public TempDirTest {
 protected:
  void SetUp() override {
    // The base creates the temporary folder that path() builds on, so it has to run before the
    // session is opened.
    TempDirTest::SetUp();
    session_ = open_session(path("s.duckdb"));
    // open_session returns null on failure, and the loop below dereferences the session.
    ASSERT_TRUE(session_);
    // Order matters: the sequence precedes the table whose defaults call it, "Customers" precedes
    // the foreign key to it, and tables precede their views and indexes. Several spellings are
    // there for a test: ORDERS in upper case for the dependency search, the surplus semicolons and
    // blanks after v for the definition text, and the table "order" as a near match of orders.
    for (const char* sql : {
             "CREATE SEQUENCE seq",
             "CREATE TABLE t (id INTEGER PRIMARY KEY, \"Label\" VARCHAR UNIQUE, price DECIMAL(10,2) "
             "DEFAULT 0, tags VARCHAR[], data STRUCT(a INTEGER), bin BLOB, n INTEGER DEFAULT "
             "nextval('seq'), m INTEGER DEFAULT NEXTVAL('seq'), CHECK (price >= 0))",
             "CREATE TABLE u (a INTEGER NOT NULL, b INTEGER, UNIQUE (b), UNIQUE (a))",
             "CREATE TABLE w (b INTEGER, UNIQUE (b))",
             "CREATE TABLE \"Customers\" (id INTEGER PRIMARY KEY, name VARCHAR)",
             "CREATE TABLE orders (id INTEGER, customer_id INTEGER REFERENCES \"Customers\"(id))",
             "CREATE INDEX lower_name ON \"Customers\" (lower(name))",
             "CREATE VIEW shouting AS SELECT * FROM ORDERS",
             "CREATE VIEW v AS SELECT id, \"Label\" FROM t;;  ",
             "CREATE TABLE \"order\" (x INTEGER)",
             "CREATE MACRO twice(v) AS v * 2",
         }) {
      run(*session_, sql);
    }
  }
  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbStructure, ATablesColumnsConstraintsAndIdentity) {
  Result<TableStructure> s = session_->describe_object(ref(ObjectKind::table, "t"));
  ASSERT_TRUE(s) << s.error().message;
  struct Case {
    const char* name;
    bool primary_key, nullable, editable, numeric, generated;
    std::optional<std::string> default_value;
  };
  // The list, struct and blob columns are the ones expected not to be editable. The column n
  // counts as generated because its default draws from a sequence, yet it stays editable. A
  // nullopt default means that the default is not compared, not that it must be absent.
  const Case cases[] = {
      {"id", true, false, true, true, false, std::nullopt},
      {"Label", false, true, true, false, false, std::nullopt},
      {"price", false, true, true, true, false, "0"},
      {"tags", false, true, false, false, false, std::nullopt},
      {"data", false, true, false, false, false, std::nullopt},
      {"bin", false, true, false, false, false, std::nullopt},
      {"n", false, true, true, true, true, "nextval('seq')"},
  };
  for (const Case& c : cases) {
    const StructureColumn* col = column(*s, c.name);
    ASSERT_NE(col, nullptr) << c.name;
    EXPECT_EQ(col->primary_key, c.primary_key) << c.name;
    EXPECT_EQ(col->nullable, c.nullable) << c.name;
    EXPECT_EQ(col->editable, c.editable) << c.name;
    EXPECT_EQ(col->numeric, c.numeric) << c.name;
    EXPECT_EQ(col->generated, c.generated) << c.name;
    // Here the sequence default is the one source of generated values, so both flags agree. They
    // part for computed columns, which the next test covers.
    EXPECT_EQ(col->identity, c.generated) << c.name;
    if (c.default_value) {
      EXPECT_EQ(col->default_value, c.default_value) << c.name;
    }
  }
  // DuckDB stores the call in lower case whatever the DDL wrote.
  EXPECT_EQ(column(*s, "m")->default_value, std::optional<std::string>("nextval('seq')"));
  // "Label" is unique too, but the primary key takes precedence as the row's identity.
  EXPECT_EQ(s->row_identity, (std::vector<std::string>{"id"}));
  // Searching the collected texts keeps the test independent of the order of the constraints and
  // of further ones in the list.
  std::vector<std::string> definitions;
  for (const ConstraintInfo& c : s->constraints) definitions.push_back(c.definition);
  EXPECT_NE(std::find(definitions.begin(), definitions.end(), "PRIMARY KEY (id)"), definitions.end());
  EXPECT_NE(std::find(definitions.begin(), definitions.end(), "UNIQUE (\"Label\")"), definitions.end());
  bool has_check = false;
  for (const ConstraintInfo& c : s->constraints) has_check |= c.kind == ConstraintKind::check;
  EXPECT_TRUE(has_check);
}

// The catalogue shows a computed column's expression as its default: the
// table's own text tells it apart, whatever its name and the texts beside.
TEST_F(DuckDbStructure, ComputedColumnsAreGeneratedAndNotEditable) {
  // Each odd part would mislead a plain split of the DDL at commas and parentheses: the bracket in
  // the table name, the comma in "g,h", the keywords inside the default of s, the comma and
  // bracket inside the string of d, and the commas within the struct. The column d also uses the
  // short form, without GENERATED ALWAYS.
  run(*session_,
      "CREATE TABLE \"we(ird\" (a INTEGER, \"g,h\" INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL, s VARCHAR "
      "DEFAULT 'x GENERATED ALWAYS AS y', d INTEGER AS (length('x, y)')), st STRUCT(a INTEGER, b VARCHAR), "
      "n INTEGER DEFAULT nextval('seq'), CHECK (a > 0))");
  Result<TableStructure> s = session_->describe_object(ref(ObjectKind::table, "we(ird"));
  ASSERT_TRUE(s) << s.error().message;
  struct Case {
    const char* name;
    bool generated, identity, editable;
  };
  // Both g,h and n are generated, but only n is an identity: its sequence default can be
  // overridden with a value of one's own, while a computed column cannot be written. The struct st
  // is neither, and is not editable because of its type.
  const Case cases[] = {
      {"a", false, false, true},  {"g,h", true, false, false}, {"s", false, false, true},
      {"d", true, false, false},  {"st", false, false, false}, {"n", true, true, true},
  };
  for (const Case& c : cases) {
    const StructureColumn* col = column(*s, c.name);
    ASSERT_NE(col, nullptr) << c.name;
    EXPECT_EQ(col->generated, c.generated) << c.name;
    EXPECT_EQ(col->identity, c.identity) << c.name;
    EXPECT_EQ(col->editable, c.editable) << c.name;
  }
}

// In u the key on b is declared first but passed over, since b may be null; a is NOT NULL and
// becomes the identity. In w the one unique key is nullable, and several rows may hold NULL there,
// so no identity is left.
TEST_F(DuckDbStructure, RowIdentityFallsBackToAUniqueNotNullKey) {
  Result<TableStructure> u = session_->describe_object(ref(ObjectKind::table, "u"));
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->row_identity, (std::vector<std::string>{"a"}));
  Result<TableStructure> w = session_->describe_object(ref(ObjectKind::table, "w"));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->row_identity.empty());
  EXPECT_TRUE(w->full_row_key == false);
}

TEST_F(DuckDbStructure, ForeignKeysAndWhatUsesATable) {
  Result<TableStructure> orders = session_->describe_object(ref(ObjectKind::table, "orders"));
  ASSERT_TRUE(orders) << orders.error().message;
  ASSERT_EQ(orders->foreign_keys.size(), 1u);
  const ForeignKeyInfo& fk = orders->foreign_keys[0];
  EXPECT_EQ(fk.target.name, "Customers");
  EXPECT_EQ(fk.target.schema, std::optional<std::string>("main"));
  EXPECT_EQ(fk.columns, (std::vector<std::string>{"customer_id"}));
  EXPECT_EQ(fk.target_columns, (std::vector<std::string>{"id"}));
  bool found = false;
  for (const ConstraintInfo& c : orders->constraints) {
    if (c.kind != ConstraintKind::foreign_key) continue;
    found = true;
    // Only the name with a capital letter is quoted, and the text has a space before the column
    // list that the DDL did not have.
    EXPECT_EQ(c.definition, "FOREIGN KEY (customer_id) REFERENCES \"Customers\" (id)");
  }
  EXPECT_TRUE(found);

  Result<ObjectDependencies> customers = session_->object_dependencies(ref(ObjectKind::table, "Customers"));
  ASSERT_TRUE(customers) << customers.error().message;
  ASSERT_EQ(customers->used_by.size(), 1u);
  EXPECT_EQ(customers->used_by[0].object.name, "orders");
  // The constraint has no name in the DDL, so the expected text takes the one reported by the
  // structure read above; both reads must agree on it.
  EXPECT_EQ(customers->used_by[0].relation, "foreign key " + fk.name);

  Result<ObjectDependencies> of_orders = session_->object_dependencies(ref(ObjectKind::table, "orders"));
  ASSERT_TRUE(of_orders);
  ASSERT_EQ(of_orders->uses.size(), 1u);
  EXPECT_EQ(of_orders->uses[0].object.name, "Customers");
  // The view names ORDERS in upper case; "order" is no whole word of it.
  ASSERT_EQ(of_orders->used_by.size(), 1u);
  EXPECT_EQ(of_orders->used_by[0].object.name, "shouting");
  EXPECT_EQ(of_orders->used_by[0].relation, "view");
  Result<ObjectDependencies> of_order = session_->object_dependencies(ref(ObjectKind::table, "order"));
  ASSERT_TRUE(of_order);
  EXPECT_TRUE(of_order->used_by.empty());
  // An index has no dependencies to report, which is a successful empty answer rather than an
  // error.
  Result<ObjectDependencies> of_index = session_->object_dependencies(ref(ObjectKind::index, "lower_name"));
  ASSERT_TRUE(of_index);
  EXPECT_TRUE(of_index->uses.empty() && of_index->used_by.empty());
}

TEST_F(DuckDbStructure, ViewsAndIndexes) {
  Result<TableStructure> v = session_->describe_object(ref(ObjectKind::view, "v"));
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->columns.size(), 2u);
  EXPECT_TRUE(v->indexes.empty());
  EXPECT_FALSE(v->row_estimate);
  EXPECT_TRUE(v->row_identity.empty());
  Result<TableStructure> c = session_->describe_object(ref(ObjectKind::table, "Customers"));
  ASSERT_TRUE(c);
  // The index list holds lower_name alone; the primary key of "Customers" adds no entry to it.
  ASSERT_EQ(c->indexes.size(), 1u);
  ASSERT_EQ(c->indexes[0].columns.size(), 1u);
  EXPECT_NE(c->indexes[0].columns.at(0).find("lower("), std::string::npos);
  // The definition of an index inside a structure carries no semicolon, unlike the text from
  // object_definition.
  EXPECT_FALSE(c->indexes[0].definition.ends_with(";"));
  struct Case {
    const char* text;
    std::vector<std::string> columns;
  };
  // Either kind of quote is stripped, and an empty piece between commas is dropped. The split on
  // chr(31) further down keeps its empty pieces instead.
  const Case cases[] = {
      {"[lower(name)]", {"lower(name)"}},
      {"[\"Name\", 'x']", {"Name", "x"}},
      {"[]", {}},
      {"[a, , b]", {"a", "b"}},
  };
  for (const Case& e : cases) EXPECT_EQ(index_expression_columns(e.text), e.columns) << e.text;
  // The literal is written in two parts because b is a hex digit: joined, the escape would read as
  // \x1fb, one value too large for a char.
  EXPECT_EQ(split_unit_separated(std::string("a\x1f\x1f" "b")), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(split_unit_separated(std::string()).empty());
  EXPECT_TRUE(split_unit_separated(std::nullopt).empty());
}

TEST_F(DuckDbStructure, DefinitionsEndInOneSemicolon) {
  // A case with starts set expects success and a text with that prefix. Otherwise failure must be
  // set, as it is dereferenced below, and message need only occur within the error text.
  struct Case {
    ObjectRef object;
    std::optional<std::string> starts;
    std::optional<ErrorKind> failure;
    std::string message;
  };
  // The built-in abs gives the same not_found as the missing table gone. For the database
  // reference, which has no schema, the missing schema is reported rather than the lack of a
  // definition.
  const Case cases[] = {
      {ref(ObjectKind::table, "t"), "CREATE TABLE t", std::nullopt, ""},
      {ref(ObjectKind::view, "v"), "CREATE VIEW v", std::nullopt, ""},
      {ref(ObjectKind::sequence, "seq"), "CREATE SEQUENCE seq", std::nullopt, ""},
      {ref(ObjectKind::index, "lower_name"), "CREATE INDEX lower_name", std::nullopt, ""},
      {ref(ObjectKind::function, "twice"), "CREATE MACRO twice(v) AS ", std::nullopt, ""},
      {ref(ObjectKind::function, "abs"), std::nullopt, ErrorKind::not_found, "main.abs no longer exists."},
      {ref(ObjectKind::schema, "main"), std::nullopt, ErrorKind::invalid_input, "This object has no definition."},
      {ref(ObjectKind::database, "s", std::nullopt), std::nullopt, ErrorKind::invalid_input, "A schema is required."},
      {ref(ObjectKind::table, "gone"), std::nullopt, ErrorKind::not_found, "main.gone no longer exists."},
  };
  for (const Case& c : cases) {
    Result<std::string> text = session_->object_definition(c.object);
    if (c.starts) {
      ASSERT_TRUE(text) << c.object.name << ": " << text.error().message;
      EXPECT_TRUE(text->starts_with(*c.starts)) << *text;
      EXPECT_TRUE(text->ends_with(";\n")) << *text;
      EXPECT_FALSE(text->ends_with(";;\n")) << *text;
      continue;
    }
    ASSERT_FALSE(text) << c.object.name;
    EXPECT_EQ(text.error().kind, *c.failure) << c.object.name;
    EXPECT_NE(text.error().message.find(c.message), std::string::npos) << text.error().message;
  }
}

TEST_F(DuckDbStructure, TheSchemaModelAndItsLimits) {
  Result<SchemaModel> model = session_->schema_model(std::string(), std::string("main"));
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FALSE(model->truncated);
  bool saw_view = false;
  for (const SchemaTable& t : model->tables) {
    EXPECT_EQ(t.object.database, "s");
    saw_view |= t.object.name == "v" && t.object.kind == ObjectKind::view;
  }
  EXPECT_TRUE(saw_view);
  EXPECT_EQ(model->foreign_keys.size(), 1u);

  run(*session_, "CREATE SCHEMA many");
  // One table more than kSchemaModelTableLimit. With a single column each they yield 2001 column
  // rows, far below the column limit, so the table limit alone does the cutting.
  for (int i = 0; i < 2001; ++i) run(*session_, fmt::format("CREATE TABLE many.t{:04} (x INTEGER)", i));
  Result<SchemaModel> many = session_->schema_model(std::string("s"), std::string("many"));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->tables.size(), 2000u);
  EXPECT_TRUE(many->truncated);

  run(*session_, "CREATE SCHEMA wide");
  // 20 tables of 2000 columns: exactly 40000 column rows.
  std::string columns;
  for (int c = 0; c < 2000; ++c) columns += fmt::format("{}c{} INTEGER", c ? ", " : "", c);
  // The opposite case: 20 tables stay far below the table limit, while 20 * 2000 meets
  // kSchemaModelColumnLimit exactly.
  for (int t = 0; t < 20; ++t) run(*session_, fmt::format("CREATE TABLE wide.w{:02} ({})", t, columns));
  Result<SchemaModel> wide = session_->schema_model(std::string("s"), std::string("wide"));
  ASSERT_TRUE(wide);
  // No table is missing, yet truncated is set: reaching the limit is enough, because a full read
  // cannot be told from a cut one.
  EXPECT_EQ(wide->tables.size(), 20u);
  EXPECT_TRUE(wide->truncated);
  // With neither database nor schema given the read spans schemas, and DuckDB's system schemas
  // must stay out of it.
  Result<SchemaModel> all = session_->schema_model(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  for (const SchemaTable& t : all->tables) {
    EXPECT_NE(t.object.schema, std::optional<std::string>("information_schema"));
    EXPECT_NE(t.object.schema, std::optional<std::string>("pg_catalog"));
  }
}

}  // namespace
}  // namespace cv::duckdb
