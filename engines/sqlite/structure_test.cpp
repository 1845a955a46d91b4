// Table and view structure read from real files.
#include <gtest/gtest.h>

#include "engines/sqlite/session.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite {
namespace {

using testing::ref;
using testing::TempDirTest;

// Checks the structure that a session reports for tables and views created by real DDL. Most tests
// hand a script and a table name to describe, which builds a database, reads one structure and
// returns it for comparison. Tests that need a view, a dropped table or an error open their own
// session and inspect the Result directly. The expected names, orders and definition texts pin
// down how keys, indexes and constraints are derived from the catalog.
class StructureTest : public TempDirTest {
 protected:
  // A failed read is recorded with EXPECT and yields an empty structure, because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  TableStructure describe(const std::string& ddl, std::string_view table) {
    // The counter gives every call in a test its own file, 1.db, then 2.db, so a test may create
    // the same table name twice.
    auto session = session_with(ddl, std::to_string(++files_) + ".db");
    Result<TableStructure> structure =
        session->describe_object(ref(ObjectKind::table, "main", std::string(table)));
    EXPECT_TRUE(structure.has_value()) << (structure ? "" : structure.error().message);
    return structure ? std::move(*structure) : TableStructure{};
  }
  int files_ = 0;
};

std::vector<std::string> column_names(const TableStructure& s) {
  std::vector<std::string> out;
  for (const StructureColumn& c : s.columns) out.push_back(c.name);
  return out;
}

TEST_F(StructureTest, IntegerPrimaryKeyTable) {
  const TableStructure s =
      describe("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, n NUMERIC DEFAULT 0)", "t");
  ASSERT_EQ(s.columns.size(), 3u);
  const StructureColumn& id = s.columns[0];
  // The column is not nullable although its DDL has no NOT NULL; being the primary key is enough.
  EXPECT_TRUE(id.primary_key && id.identity && !id.nullable && id.numeric && id.editable);
  EXPECT_EQ(id.data_type, "INTEGER");
  EXPECT_EQ(id.default_value, std::nullopt);
  const StructureColumn& name = s.columns[1];
  EXPECT_TRUE(!name.nullable && !name.numeric && !name.primary_key && !name.identity);
  const StructureColumn& n = s.columns[2];
  EXPECT_TRUE(n.nullable && n.numeric);
  // The default is the SQL text of the clause, not a converted value.
  EXPECT_EQ(n.default_value, "0");
  // NOT NULL and DEFAULT show up on the columns only, so the primary key is the sole constraint.
  ASSERT_EQ(s.constraints.size(), 1u);
  EXPECT_EQ(s.constraints[0].kind, ConstraintKind::primary_key);
  EXPECT_EQ(s.constraints[0].name, "t_pkey");
  EXPECT_EQ(s.constraints[0].definition, "PRIMARY KEY (id)");
  // The key is listed as an index as well, even though SQLite stores none for an INTEGER PRIMARY
  // KEY.
  ASSERT_EQ(s.indexes.size(), 1u);
  EXPECT_EQ(s.indexes[0].name, "t_pkey");
  EXPECT_EQ(s.indexes[0].definition, "PRIMARY KEY (id)");
  EXPECT_TRUE(s.indexes[0].primary && s.indexes[0].unique);
  EXPECT_EQ(s.indexes[0].columns, std::vector<std::string>{"id"});
  EXPECT_EQ(s.row_identity, std::vector<std::string>{"id"});
  EXPECT_FALSE(s.full_row_key);
  EXPECT_EQ(s.comment, std::nullopt);
  EXPECT_EQ(s.size, std::nullopt);
}

TEST_F(StructureTest, CompositeKeysKeepTheirClauseOrder) {
  const TableStructure s = describe("CREATE TABLE t(a INT, b INT, PRIMARY KEY (b, a))", "t");
  // The table declares a before b, so b, a can only come from the PRIMARY KEY clause.
  EXPECT_EQ(s.constraints[0].definition, "PRIMARY KEY (b, a)");
  EXPECT_EQ(s.indexes[0].columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(s.row_identity, (std::vector<std::string>{"b", "a"}));
  // Ruled out twice: the key has two columns, and INT is not the exact type.
  EXPECT_FALSE(s.columns[0].identity || s.columns[1].identity);
}

TEST_F(StructureTest, IdentityNeedsTheExactTypeInteger) {
  struct Case {
    const char* ddl;
    bool identity;
  };
  // INT and INTEGER(10) have integer affinity like INTEGER, yet the declared text has to match in
  // full apart from its case.
  const Case cases[] = {
      {"CREATE TABLE t(id integer primary key)", true},
      {"CREATE TABLE t(id InTeGeR PRIMARY KEY DESC)", true},
      {"CREATE TABLE t(id INT PRIMARY KEY)", false},
      {"CREATE TABLE t(id INTEGER(10) PRIMARY KEY)", false},
  };
  for (const Case& c : cases) {
    // Names the DDL in a failure message, since all cases share one check.
    SCOPED_TRACE(c.ddl);
    EXPECT_EQ(describe(c.ddl, "t").columns[0].identity, c.identity);
  }
}

TEST_F(StructureTest, UniqueConstraintsAndRowIdentity) {
  const TableStructure s = describe("CREATE TABLE u(email TEXT NOT NULL UNIQUE, x)", "u");
  ASSERT_EQ(s.constraints.size(), 1u);
  EXPECT_EQ(s.constraints[0].kind, ConstraintKind::unique);
  EXPECT_EQ(s.constraints[0].name, "u_email_key");
  EXPECT_EQ(s.constraints[0].definition, "UNIQUE (email)");
  EXPECT_TRUE(s.indexes.empty());  // the automatic index is no index of the user's
  EXPECT_EQ(s.row_identity, std::vector<std::string>{"email"});

  // The same constraint over a nullable column gives no row key, as several rows may hold NULL
  // there.
  EXPECT_TRUE(describe("CREATE TABLE u(email TEXT UNIQUE, x)", "u").row_identity.empty());
  const TableStructure pair =
      describe("CREATE TABLE p(a NOT NULL, b NOT NULL, UNIQUE (a, b))", "p");
  // The name joins the table and both columns with underscores.
  EXPECT_EQ(pair.constraints[0].name, "p_a_b_key");
  EXPECT_EQ(pair.constraints[0].definition, "UNIQUE (a, b)");
  EXPECT_EQ(pair.row_identity, (std::vector<std::string>{"a", "b"}));
}

TEST_F(StructureTest, CreatedIndexes) {
  const TableStructure s = describe(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE INDEX ix ON t(lower(name));"
      "CREATE UNIQUE INDEX uq ON t(name);",
      "t");
  // The key entry comes first, then the created indexes sorted by name, so ix stands before uq.
  ASSERT_EQ(s.indexes.size(), 3u);
  EXPECT_EQ(s.indexes[0].name, "t_pkey");
  EXPECT_EQ(s.indexes[1].name, "ix");
  // lower(name) is no plain column, so the placeholder takes its place.
  EXPECT_EQ(s.indexes[1].columns, std::vector<std::string>{"(expression)"});
  // The definition is the stored statement, without the semicolon that ended it in the script.
  EXPECT_EQ(s.indexes[1].definition, "CREATE INDEX ix ON t(lower(name))");
  EXPECT_FALSE(s.indexes[1].unique || s.indexes[1].primary);
  EXPECT_EQ(s.indexes[2].name, "uq");
  EXPECT_TRUE(s.indexes[2].unique);
  // Without a primary key a unique CREATE INDEX over NOT NULL columns is the
  // row key; one over an expression never is.
  const TableStructure keyless = describe(
      "CREATE TABLE k(a TEXT NOT NULL, b TEXT NOT NULL);"
      "CREATE UNIQUE INDEX a_expr ON k(lower(a));"
      "CREATE UNIQUE INDEX b_plain ON k(b);",
      "k");
  // a_expr sorts before b_plain and is unique too, so this also shows that the search goes on
  // after an index it cannot use.
  EXPECT_EQ(keyless.row_identity, std::vector<std::string>{"b"});
}

TEST_F(StructureTest, GeneratedAndHiddenColumns) {
  const TableStructure s = describe(
      "CREATE TABLE g(a INT, b INT, c INT AS (a + b), d INT GENERATED ALWAYS AS (a * b) STORED)",
      "g");
  // Both kinds of generated column are listed in their declared places: c is virtual, the default,
  // and d is stored.
  EXPECT_EQ(column_names(s), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(s.columns[0].generated);
  EXPECT_TRUE(s.columns[2].generated && !s.columns[2].editable);
  EXPECT_TRUE(s.columns[3].generated && !s.columns[3].editable);

  // fts5 tables carry hidden columns named after the table and "rank".
  const TableStructure fts = describe("CREATE VIRTUAL TABLE docs USING fts5(title, body)", "docs");
  EXPECT_EQ(column_names(fts), (std::vector<std::string>{"title", "body"}));
}

TEST_F(StructureTest, ForeignKeysAndTheirConstraints) {
  const TableStructure s = describe(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY, code TEXT UNIQUE);"
      "CREATE TABLE \"Line Items\"(a, b);"
      "CREATE TABLE child(id INTEGER PRIMARY KEY, p REFERENCES parent ON DELETE CASCADE,"
      " c REFERENCES parent(code) ON UPDATE SET NULL, x, y,"
      " FOREIGN KEY (x, y) REFERENCES \"Line Items\"(a, b));",
      "child");
  ASSERT_EQ(s.foreign_keys.size(), 3u);
  // SQLite numbers the keys of a table from the last one declared.
  const ForeignKeyInfo* to_items = nullptr;
  const ForeignKeyInfo* to_code = nullptr;
  const ForeignKeyInfo* to_id = nullptr;
  // Keys are found by target or column rather than by position, so the numbering is tested only by
  // the names below.
  for (const ForeignKeyInfo& key : s.foreign_keys) {
    if (key.target.name == "Line Items") to_items = &key;
    if (key.columns == std::vector<std::string>{"c"}) to_code = &key;
    if (key.columns == std::vector<std::string>{"p"}) to_id = &key;
  }
  // Must be fatal, since the pointers are dereferenced next.
  ASSERT_TRUE(to_items && to_code && to_id);
  EXPECT_EQ(to_items->name, "child_fk_0");
  EXPECT_EQ(to_items->columns, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(to_items->target_columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(to_items->source, ref(ObjectKind::table, "main", "child"));
  EXPECT_EQ(to_items->target, ref(ObjectKind::table, "main", "Line Items"));
  // Without an ON UPDATE or ON DELETE clause the action is reported as absent, not as NO ACTION.
  EXPECT_EQ(to_items->on_update, std::nullopt);
  EXPECT_EQ(to_items->on_delete, std::nullopt);
  EXPECT_EQ(to_code->on_update, "SET NULL");
  EXPECT_EQ(to_id->on_delete, "CASCADE");
  // A key without columns refers to the parent's primary key.
  EXPECT_EQ(to_id->target_columns, std::vector<std::string>{"id"});

  std::vector<std::string> definitions;
  for (const ConstraintInfo& c : s.constraints) {
    if (c.kind == ConstraintKind::foreign_key) definitions.push_back(c.name + ": " + c.definition);
  }
  // Constraints follow the order of foreign_keys: the key on x and y, declared last, is number 0,
  // and the one on p, declared first, is number 2. Only the target name with a space is quoted.
  EXPECT_EQ(definitions,
            (std::vector<std::string>{
                "child_fk_0: FOREIGN KEY (x, y) REFERENCES \"Line Items\" (a, b)",
                "child_fk_1: FOREIGN KEY (c) REFERENCES parent (code)",
                "child_fk_2: FOREIGN KEY (p) REFERENCES parent (id)"}));
  // The primary key stays ahead of the foreign keys.
  EXPECT_EQ(s.constraints.front().kind, ConstraintKind::primary_key);
}

TEST_F(StructureTest, ReservedWordsAreQuoted) {
  const TableStructure s = describe("CREATE TABLE t(\"order\" TEXT PRIMARY KEY, x)", "t");
  EXPECT_EQ(s.constraints[0].definition, "PRIMARY KEY (\"order\")");
  // Quotes belong to the definition text only; the row key holds the raw column name.
  EXPECT_EQ(s.row_identity, std::vector<std::string>{"order"});
  EXPECT_FALSE(s.columns[0].nullable);
}

TEST_F(StructureTest, Views) {
  auto session = session_with(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE VIEW v AS SELECT id, name, id * 2 AS twice FROM t;");
  Result<TableStructure> s = session->describe_object(ref(ObjectKind::view, "main", "v"));
  ASSERT_TRUE(s);
  EXPECT_EQ(column_names(*s), (std::vector<std::string>{"id", "name", "twice"}));
  EXPECT_TRUE(s->constraints.empty());
  EXPECT_TRUE(s->indexes.empty());
  EXPECT_TRUE(s->foreign_keys.empty());
  // The view passes on the key column of t, but a view is never given a row key.
  EXPECT_TRUE(s->row_identity.empty());
  // A table ref that names a view is read as the view it is.
  Result<TableStructure> as_table = session->describe_object(ref(ObjectKind::table, "main", "v"));
  ASSERT_TRUE(as_table);
  EXPECT_TRUE(as_table->row_identity.empty());
}

TEST_F(StructureTest, GoneObjectsAndEstimates) {
  auto session = session_with(
      "CREATE TABLE t(id INTEGER PRIMARY KEY); CREATE INDEX ti ON t(id);"
      "INSERT INTO t VALUES (1), (2), (3); ANALYZE;");
  // The index exists, but only tables and views can be described, so it is reported like a missing
  // object.
  Result<TableStructure> index = session->describe_object(ref(ObjectKind::index, "main", "ti", "t"));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().kind, ErrorKind::not_found);
  EXPECT_EQ(index.error().message, "main.ti no longer exists.");
  // The table is created and dropped in the same session, so the lookup must see the current
  // catalog. Its capitalised name comes back in quotes, while ti above stays bare.
  ASSERT_TRUE(session->execute("CREATE TABLE \"Gone\"(x)", {}, 1, 0));
  ASSERT_TRUE(session->execute("DROP TABLE \"Gone\"", {}, 1, 0));
  Result<TableStructure> gone = session->describe_object(ref(ObjectKind::table, "main", "Gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "main.\"Gone\" no longer exists.");
  // The script ran ANALYZE after inserting three rows, which leaves the statistics an estimate can
  // come from.
  EXPECT_EQ(session->describe_object(ref(ObjectKind::table, "main", "t"))->row_estimate, 3u);
}

}  // namespace
}  // namespace cv::sqlite
