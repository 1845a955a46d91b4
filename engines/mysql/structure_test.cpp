// Table structure: the row-to-record rules alone, then describe_object and
// schema_model against the real server.
#include "engines/mysql/structure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using ::testing::ElementsAre;

// Wraps the characters in a std::string so that a row can tell empty text from SQL NULL: text("")
// is an empty answer, NullValue{} is no answer, and the row rules below treat the two separately.
Value text(const char* t) { return std::string(t); }

// Leaves ref.kind at its default, so a test that describes a view has to set the kind itself
// before it passes the reference on.
ObjectRef table(std::string database, std::string name) {
  ObjectRef ref;
  ref.database = std::move(database);
  ref.name = std::move(name);
  return ref;
}

// Without the MariaDB flag, the extra text decides how a default is read: default_generated marks
// an expression, and its absence means the text is a bare value that must be quoted. With the flag
// set, the text is already SQL and passes through unchanged, apart from the word NULL.
TEST(ColumnDefaultSql, FollowsEachFlavoursForm) {
  struct Case {
    const char* name;
    std::optional<std::string> column_default;
    const char* extra;
    bool mariadb;
    std::optional<std::string> sql;
  };
  // The value 0 comes out as '0' because nothing is quoted by its looks, just by the missing
  // default_generated mark. The escaped C++ text a\\b is the three characters a\b, and its
  // backslash is doubled since MySQL reads a backslash in a string literal as an escape. An
  // expression gains parentheses unless it is a current-time call such as now(3).
  const Case cases[] = {
      {"current_timestamp() stays", "current_timestamp()", "default_generated", false, "current_timestamp()"},
      {"now( stays", "now(3)", "default_generated on update", false, "now(3)"},
      {"an expression is parenthesised", "uuid()", "default_generated", false, "(uuid())"},
      {"a value is a literal", "abc", "", false, "'abc'"},
      {"quotes are doubled", "it's", "", false, "'it''s'"},
      {"backslashes are doubled", "a\\b", "", false, "'a\\\\b'"},
      {"numbers are literals too", "0", "", false, "'0'"},
      {"no default", std::nullopt, "", false, std::nullopt},
      {"MariaDB NULL text is no default", "NULL", "", true, std::nullopt},
      {"MariaDB keeps its SQL", "'abc'", "", true, "'abc'"},
      {"MariaDB expression", "current_timestamp()", "", true, "current_timestamp()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_default_sql(c.column_default, c.extra, c.mariadb), c.sql);
  }
}

// A row is read by position: name, full type, nullable, default, key, extra, bare type, comment.
// These rows stop after those eight values, so column_info_from_row has to cope with the later
// collation and expression values being absent.
TEST(ColumnInfoFromRow, SetsTheFlagsByExtraAndType) {
  struct Case {
    const char* name;
    Row row;
    // The flags are independent. An auto_increment column is generated and yet editable, with
    // identity telling it apart from a computed column, which is generated but not editable.
    bool generated, identity, editable, numeric;
  };
  // Bit and year are the cases easy to get wrong: a bit column is neither numeric nor editable, as
  // if it were binary, while a year column is both. Two later checks pick cases by index (0 and
  // 6), so keep the order or update those indexes when adding one.
  const Case cases[] = {
      {"auto_increment int",
       {text("id"), text("int(11)"), text("NO"), NullValue{}, text("PRI"), text("auto_increment"), text("int"), text("")},
       true, true, true, true},
      {"stored generated",
       {text("g"), text("int(11)"), text("YES"), NullValue{}, text(""), text("STORED GENERATED"), text("int"), text("")},
       true, false, false, true},
      {"blob", {text("b"), text("blob"), text("YES"), NullValue{}, text(""), text(""), text("blob"), text("")},
       false, false, false, false},
      {"geometry", {text("p"), text("point"), text("YES"), NullValue{}, text(""), text(""), text("point"), text("")},
       false, false, false, false},
      {"bit", {text("f"), text("bit(1)"), text("YES"), NullValue{}, text(""), text(""), text("bit"), text("")},
       false, false, false, false},
      {"year", {text("y"), text("year(4)"), text("YES"), NullValue{}, text(""), text(""), text("year"), text("")},
       false, false, true, true},
      {"varchar", {text("s"), text("varchar(10)"), text("YES"), NullValue{}, text(""), text(""), text("varchar"), text("note")},
       false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StructureColumn column = column_info_from_row(c.row, false);
    EXPECT_EQ(column.generated, c.generated);
    EXPECT_EQ(column.identity, c.identity);
    EXPECT_EQ(column.editable, c.editable);
    EXPECT_EQ(column.numeric, c.numeric);
  }
  const StructureColumn id = column_info_from_row(cases[0].row, false);
  EXPECT_EQ(id.name, "id");
  EXPECT_EQ(id.data_type, "int(11)");
  EXPECT_FALSE(id.nullable);
  EXPECT_TRUE(id.primary_key);
  // An empty comment from the server becomes an unset optional, so a caller can test for presence
  // instead of comparing with an empty string.
  EXPECT_FALSE(id.comment);
  EXPECT_EQ(column_info_from_row(cases[6].row, false).comment, "note");
}

// A computed column's expression and kind, as each server spells them:
// MariaDB answers NULL for a plain column and once wrote PERSISTENT, MySQL
// answers an empty expression.
TEST(ColumnInfoFromRow, ReadsAComputedColumnsExpressionAndWhetherItIsStored) {
  struct Case {
    const char* name;
    const char* extra;
    Value expression;
    std::optional<std::string> generation_expression;
    bool stored;
  };
  // Both signs must be there before a column counts as computed: a non-empty expression and a
  // generated kind in the extra text. DEFAULT_GENERATED also contains the word GENERATED, so a
  // plain search for that word would take an ordinary default for a computation. PERSISTENT counts
  // as stored, just as STORED does.
  const Case cases[] = {
      {"MariaDB stored", "STORED GENERATED", text("`a` * 2"), "`a` * 2", true},
      {"MariaDB virtual", "VIRTUAL GENERATED", text("`a` + 1"), "`a` + 1", false},
      {"MariaDB before STORED", "PERSISTENT GENERATED", text("`a` * 3"), "`a` * 3", true},
      {"MySQL stored", "STORED GENERATED", text("(`a` * 2)"), "(`a` * 2)", true},
      {"MariaDB plain column", "", NullValue{}, std::nullopt, false},
      {"MySQL plain column", "", text(""), std::nullopt, false},
      {"a default expression is no computation", "DEFAULT_GENERATED", text(""), std::nullopt, false},
      {"an expression without a generated kind", "", text("`a`"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expression is the eleventh value, index 10. The two NULLs before it fill the collation
    // places at indexes 8 and 9 and must stay for the expression to be found.
    const Row row{text("g"), text("int(11)"), text("YES"), NullValue{}, text(""), text(c.extra), text("int"),
                  text(""), NullValue{}, NullValue{}, c.expression};
    const StructureColumn column = column_info_from_row(row, true);
    EXPECT_EQ(column.generation_expression, c.generation_expression);
    EXPECT_EQ(column.generation_stored, c.stored);
    // This equality holds because no case here is auto_increment; such a column is generated
    // without having an expression.
    EXPECT_EQ(column.generated, c.generation_expression.has_value());
  }
}

// What a MODIFY COLUMN must restate: the ON UPDATE expression as the server
// wrote it, and a collation only when it is not the table's.
TEST(ColumnInfoFromRow, KeepsOnUpdateAndAnOwnCollation) {
  // The extra text carries two facts at once, a generated default and the update rule. What
  // follows the words "on update" is kept as written, precision included, giving
  // CURRENT_TIMESTAMP(3). Index 8 is the column's collation and index 9 the table's; a column
  // collation of NULL, as here, yields none.
  const Row stamp{text("t"), text("timestamp"), text("NO"), text("current_timestamp()"), text(""),
                  text("DEFAULT_GENERATED on update CURRENT_TIMESTAMP(3)"), text("timestamp"), text(""),
                  NullValue{}, text("utf8mb4_general_ci")};
  const StructureColumn on_update = column_info_from_row(stamp, false);
  EXPECT_EQ(on_update.on_update, "CURRENT_TIMESTAMP(3)");
  EXPECT_FALSE(on_update.collation);
  const Row own{text("s"), text("varchar(10)"), text("YES"), NullValue{}, text(""), text(""), text("varchar"),
                text(""), text("utf8mb4_bin"), text("utf8mb4_general_ci")};
  EXPECT_EQ(column_info_from_row(own, true).collation, "utf8mb4_bin");
  EXPECT_FALSE(column_info_from_row(own, true).on_update);
  // Changes a single value, so that the column's collation equals the table's utf8mb4_general_ci.
  // The collation then disappears from the result, which shows that the comparison decides it and
  // not the mere presence of a value.
  Row same = own;
  same[8] = text("utf8mb4_general_ci");
  EXPECT_FALSE(column_info_from_row(same, true).collation);
}

TEST(BuildIndexInfos, WritesEachKindOfIndex) {
  const ObjectRef t = table("d", "t");
  // The values are index name, unique, column, prefix length, descending and index type. Rows that
  // share a name are the parts of one index in key order, so the two ix rows fold into one and
  // nine rows give eight infos.
  const std::vector<IndexRow> rows{
      {"PRIMARY", true, "id", std::nullopt, false, "BTREE"},
      {"ix", true, "a", 10, false, "BTREE"},
      {"ix", true, "b", std::nullopt, true, "BTREE"},
      {"by_expr", false, std::nullopt, std::nullopt, false, "BTREE"},
      {"ft", true, "body", std::nullopt, false, "FULLTEXT"},
      {"sp", false, "shape", std::nullopt, false, "SPATIAL"},
      {"h", false, "k", std::nullopt, false, "HASH"},
      {"order", false, "select", std::nullopt, false, "BTREE"},
      {"sk", false, "ts", std::nullopt, false, "CLUSTERED COLUMNSTORE"},
  };
  const std::vector<IndexInfo> infos = build_index_infos(rows, t);
  ASSERT_EQ(infos.size(), 8u);
  EXPECT_EQ(infos[0].definition, "PRIMARY KEY (id)");
  EXPECT_TRUE(infos[0].primary);
  // The first ix row has prefix length 10 and becomes a(10); the second is descending and becomes
  // b DESC. The columns list checked next holds the bare names, without length or direction.
  EXPECT_EQ(infos[1].definition, "CREATE UNIQUE INDEX ix ON d.t (a(10), b DESC)");
  EXPECT_THAT(infos[1].columns, ElementsAre("a", "b"));
  EXPECT_TRUE(infos[1].unique);
  // An index part without a column name is an expression whose text the row does not hold. The
  // definition shows the placeholder (expression) and the columns list stays empty, so callers
  // cannot assume that an index names a column.
  EXPECT_EQ(infos[2].definition, "CREATE INDEX by_expr ON d.t ((expression))");
  EXPECT_TRUE(infos[2].columns.empty());
  EXPECT_EQ(infos[3].definition, "CREATE FULLTEXT INDEX ft ON d.t (body)");
  EXPECT_EQ(infos[4].definition, "CREATE SPATIAL INDEX sp ON d.t (shape)");
  // BTREE is left out of the definition as the ordinary kind, while HASH is spelled at the end.
  // FULLTEXT and SPATIAL go before the word INDEX instead.
  EXPECT_EQ(infos[5].definition, "CREATE INDEX h ON d.t (k) USING HASH");
  // Names are quoted where they need it: order and select are reserved words and get backticks,
  // while d.t stays bare.
  EXPECT_EQ(infos[6].definition, "CREATE INDEX `order` ON d.t (`select`)");
  // A clustered columnstore entry is written as a sort key and not as a CREATE INDEX statement, so
  // a definition is not bound to begin with CREATE or PRIMARY.
  EXPECT_EQ(infos[7].definition, "SORT KEY sk (ts)");
  // The index rows carry no sizes, so the field stays unset here. The test against the server
  // checks the sizes that describe_object supplies.
  for (const IndexInfo& info : infos) EXPECT_FALSE(info.size_bytes);
}

StructureColumn col(const char* name, bool nullable) {
  StructureColumn c;
  c.name = name;
  c.nullable = nullable;
  return c;
}

// A row can be addressed by an index when it is unique, covers whole columns and has no nullable
// part. The last condition matters because a unique index admits several rows with NULL, which
// could then not be told apart.
TEST(RowIdentityColumns, TakesTheFirstWholeNotNullUniqueIndex) {
  const std::vector<StructureColumn> columns{col("a", false), col("b", false), col("email", true),
                                             col("code", false)};
  struct Case {
    const char* name;
    std::vector<IndexRow> rows;
    std::vector<std::string> identity;
  };
  // In the prefix case the index p comes first but covers 4 characters of code, so it is passed
  // over and u supplies the answer. An index that does not qualify must not end the search. An
  // index on a column missing from the list gives nothing, since its nullability is unknown.
  const Case cases[] = {
      {"two NOT NULL columns", {{"u", true, "a", {}, false, "BTREE"}, {"u", true, "b", {}, false, "BTREE"}}, {"a", "b"}},
      {"a nullable column does not qualify", {{"u", true, "email", {}, false, "BTREE"}}, {}},
      {"a prefix does not qualify",
       {{"p", true, "code", 4, false, "BTREE"}, {"u", true, "a", {}, false, "BTREE"}}, {"a"}},
      {"a non-unique index does not qualify", {{"i", false, "a", {}, false, "BTREE"}}, {}},
      {"an unknown column does not qualify", {{"u", true, "gone", {}, false, "BTREE"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_identity_columns(c.rows, columns), c.identity);
  }
  // The same rows that gave a and b now give nothing, because without a column list neither can be
  // shown to be NOT NULL.
  EXPECT_TRUE(row_identity_columns(cases[0].rows, {}).empty());
}

TEST(KeyConstraintsFromRows, WritesPrimaryUniqueAndForeignKeys) {
  // The values are constraint name, kind, column, then the referenced database, table and column,
  // then the update rule and the delete rule. Update comes before delete, so swapping the last two
  // would silently exchange the actions in the definition.
  const std::vector<Row> rows{
      {text("PRIMARY"), text("PRIMARY KEY"), text("order"), NullValue{}, NullValue{}, NullValue{}, NullValue{}, NullValue{}},
      {text("email_u"), text("UNIQUE"), text("email"), NullValue{}, NullValue{}, NullValue{}, NullValue{}, NullValue{}},
      {text("fk_local"), text("FOREIGN KEY"), text("a"), text("d"), text("parent"), text("id"), text("RESTRICT"), text("CASCADE")},
      {text("fk_local"), text("FOREIGN KEY"), text("b"), text("d"), text("parent"), text("id2"), text("RESTRICT"), text("CASCADE")},
      {text("fk_other"), text("FOREIGN KEY"), text("c"), text("other db"), text("p"), text("id"), text("SET NULL"), text("NO ACTION")},
  };
  const std::vector<ConstraintInfo> constraints = key_constraints_from_rows(rows, "d");
  ASSERT_EQ(constraints.size(), 4u);
  EXPECT_EQ(constraints[0].kind, ConstraintKind::primary_key);
  EXPECT_EQ(constraints[0].definition, "PRIMARY KEY (`order`)");
  EXPECT_EQ(constraints[1].kind, ConstraintKind::unique);
  EXPECT_EQ(constraints[1].definition, "UNIQUE (email)");
  // Two rows with one name make a single key with its column pairs in row order. The referenced
  // database is d, the one passed in, so it is omitted. The RESTRICT update rule is omitted as
  // well, which leaves ON DELETE CASCADE.
  EXPECT_EQ(constraints[2].definition, "FOREIGN KEY (a, b) REFERENCES parent (id, id2) ON DELETE CASCADE");
  // Here the referenced database differs from d, so it is written, with backticks because of the
  // space. NO ACTION is dropped in the same way as RESTRICT.
  EXPECT_EQ(constraints[3].definition, "FOREIGN KEY (c) REFERENCES `other db`.p (id) ON UPDATE SET NULL");
}

TEST(ForeignKeysFromRows, GroupsColumnsByConstraintAndTable) {
  // All three rows name the constraint fk, but the third belongs to table b. Grouping by name
  // alone would merge the two tables into one key with three columns.
  const std::vector<Row> rows{
      {text("fk"), text("d"), text("a"), text("x"), text("d"), text("p"), text("px"), text("CASCADE"), text("RESTRICT")},
      {text("fk"), text("d"), text("a"), text("y"), text("d"), text("p"), text("py"), text("CASCADE"), text("RESTRICT")},
      {text("fk"), text("d"), text("b"), text("x"), text("d"), text("p"), text("px"), text("NO ACTION"), text("SET NULL")},
  };
  const std::vector<ForeignKeyInfo> fks = foreign_keys_from_rows(rows);
  ASSERT_EQ(fks.size(), 2u);
  EXPECT_EQ(fks[0].source.name, "a");
  EXPECT_THAT(fks[0].columns, ElementsAre("x", "y"));
  EXPECT_THAT(fks[0].target_columns, ElementsAre("px", "py"));
  // The actions are kept as the server's text, except that RESTRICT and NO ACTION become unset.
  // The first key thus has an update action and no delete action, and the second has the reverse.
  EXPECT_EQ(fks[0].on_update, "CASCADE");
  EXPECT_FALSE(fks[0].on_delete);
  EXPECT_EQ(fks[1].source.name, "b");
  EXPECT_FALSE(fks[1].on_update);
  EXPECT_EQ(fks[1].on_delete, "SET NULL");
  EXPECT_EQ(fks[1].target.kind, ObjectKind::table);
}

// Produces rows as the schema query would, table by table, and stops at kSchemaColumnLimit in both
// loops to imitate the statement's LIMIT. The model therefore has to infer truncation from the
// rows it gets. Zero-padded names such as t00012 keep name order equal to creation order.
std::vector<Row> schema_rows(std::size_t tables, std::size_t columns_each) {
  std::vector<Row> rows;
  for (std::size_t t = 0; t < tables && rows.size() < static_cast<std::size_t>(kSchemaColumnLimit); ++t) {
    for (std::size_t c = 0; c < columns_each && rows.size() < static_cast<std::size_t>(kSchemaColumnLimit); ++c) {
      rows.push_back({std::string(fmt::format("t{:05}", t)), text("BASE TABLE"),
                      std::string(fmt::format("c{}", c)), text("int"), text("YES"), text("")});
    }
  }
  return rows;
}

// The size limits: 2000 tables, 40000 column rows (the statement's LIMIT).
TEST(SchemaModelFromRows, CutsAtTheLimits) {
  struct Case {
    std::size_t tables, columns;
    std::size_t kept;
    std::size_t last_columns;
    bool truncated;
  };
  // 2500 tables of 10 columns are 25000 rows, so the table limit cuts first. 120 tables of 350
  // would be 42000 rows and stop at 40000: 114 full tables use 39900 and the 115th keeps 100
  // columns. 100 tables of 10 are 1000 rows and stay whole.
  const Case cases[] = {
      {2500, 10, 2000, 10, true},
      {120, 350, 115, 100, true},
      {100, 10, 100, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} tables of {} columns", c.tables, c.columns));
    const SchemaModel model = schema_model_from_rows(schema_rows(c.tables, c.columns), "d");
    EXPECT_EQ(model.tables.size(), c.kept);
    EXPECT_EQ(model.tables.back().columns.size(), c.last_columns);
    EXPECT_EQ(model.truncated, c.truncated);
  }
  // No rows is a valid answer, and it is checked apart from the loop because the loop calls
  // tables.back(), which needs at least one table.
  const SchemaModel empty = schema_model_from_rows({}, "");
  EXPECT_TRUE(empty.tables.empty());
  EXPECT_FALSE(empty.truncated);
}

// --- Against the server -------------------------------------------------------

class MariaDbStructure : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
    db_ = std::make_unique<testing::ScratchDatabase>(env_, "structure");
    // The order matters: parent must exist before t can refer to it, and t before the view v that
    // selects from it. ANALYZE runs last so that statistics exist for the size and row estimate
    // checks.
    db_->run_in({
        "CREATE TABLE parent (id INT PRIMARY KEY, code CHAR(3) NOT NULL, UNIQUE KEY code_u (code))",
        "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, `order` INT NOT NULL DEFAULT 0, "
        "email VARCHAR(100) UNIQUE, note VARCHAR(20) DEFAULT 'it''s' COMMENT 'a note', "
        "made TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, total INT AS (`order` * 2) STORED, "
        "parent_id INT, body BLOB, CONSTRAINT fk_parent FOREIGN KEY (parent_id) REFERENCES parent (id) "
        "ON DELETE CASCADE, CONSTRAINT positive CHECK (`order` >= 0), KEY by_order (`order` DESC, "
        "email(10))) COMMENT 'the table'",
        "CREATE TABLE nokey (a INT NOT NULL, b INT NOT NULL, c INT, UNIQUE KEY ab (a, b))",
        "CREATE VIEW v AS SELECT id, email FROM t",
        "ANALYZE TABLE t",
    });
    auto session = testing::open_in(env_, db_->name());
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }

  testing::MariaDbEnv env_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  // Declared after db_, so the fixture lets go of its session before it destroys the scratch
  // database.
  std::shared_ptr<MySqlSession> session_;
};

TEST_F(MariaDbStructure, DescribesATable) {
  auto s = session_->describe_object(table(db_->name(), "t"));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_EQ(s->columns.size(), 8u);
  const StructureColumn& id = s->columns[0];
  EXPECT_TRUE(id.primary_key && id.generated && id.identity && id.editable && id.numeric);
  EXPECT_EQ(s->columns[1].default_value, "0");
  // The default is SQL text, quotes included, and not the bare value it's. It can be put back into
  // a statement as it stands.
  EXPECT_EQ(s->columns[3].default_value, "'it''s'");
  EXPECT_EQ(s->columns[3].comment, "a note");
  EXPECT_EQ(s->columns[4].default_value, "current_timestamp()");
  EXPECT_TRUE(s->columns[5].generated);
  EXPECT_EQ(s->columns[5].generation_expression, "`order` * 2");
  EXPECT_TRUE(s->columns[5].generation_stored);
  EXPECT_EQ(s->columns[1].generation_expression, std::nullopt);
  EXPECT_FALSE(s->columns[5].editable);
  EXPECT_FALSE(s->columns[7].editable);

  std::vector<std::string> constraints;
  for (const ConstraintInfo& c : s->constraints) constraints.push_back(c.definition);
  // The expected order is part of the check: primary key, unique key, foreign key, then the CHECK
  // constraint.
  EXPECT_THAT(constraints,
              ElementsAre("PRIMARY KEY (id)", "UNIQUE (email)",
                          "FOREIGN KEY (parent_id) REFERENCES parent (id) ON DELETE CASCADE",
                          "CHECK (`order` >= 0)"));
  std::vector<std::string> indexes;
  for (const IndexInfo& i : s->indexes) indexes.push_back(i.definition);
  // The primary key comes first and the others follow by name. The table definition declares no
  // index called fk_parent; InnoDB creates it to support the foreign key, so it is listed too.
  EXPECT_THAT(indexes,
              ElementsAre("PRIMARY KEY (id)",
                          fmt::format("CREATE INDEX by_order ON {}.t (`order` DESC, email(10))", db_->name()),
                          fmt::format("CREATE UNIQUE INDEX email ON {}.t (email)", db_->name()),
                          fmt::format("CREATE INDEX fk_parent ON {}.t (parent_id)", db_->name())));
  EXPECT_THAT(s->row_identity, ElementsAre("id"));
  EXPECT_FALSE(s->full_row_key);
  // Sizes come from the InnoDB statistics, in bytes of whole pages.
  ASSERT_TRUE(s->indexes[0].size_bytes);
  // 16384 bytes is InnoDB's default page size, so a server set up with smaller pages could fail
  // here.
  EXPECT_EQ(*s->indexes[0].size_bytes % 16384, 0);
  ASSERT_EQ(s->foreign_keys.size(), 1u);
  EXPECT_EQ(s->foreign_keys[0].target.name, "parent");
  EXPECT_EQ(s->foreign_keys[0].on_delete, "CASCADE");
  EXPECT_EQ(s->comment, "the table");
  ASSERT_TRUE(s->size);
  EXPECT_EQ(s->size->total_bytes, s->size->table_bytes + s->size->index_bytes);
  // Checks just that an estimate is present, since InnoDB's row count from statistics is
  // approximate and not a fixed number to compare with.
  EXPECT_TRUE(s->row_estimate);
}

TEST_F(MariaDbStructure, RowIdentityFromAUniqueKeyAndNoneForViews) {
  auto nokey = session_->describe_object(table(db_->name(), "nokey"));
  ASSERT_TRUE(nokey) << nokey.error().message;
  // The table has no primary key, so the unique index ab identifies its rows. The nullable column
  // c does not matter because it is not part of that index.
  EXPECT_THAT(nokey->row_identity, ElementsAre("a", "b"));
  ObjectRef view = table(db_->name(), "v");
  view.kind = ObjectKind::view;
  auto v = session_->describe_object(view);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE(v->row_identity.empty());
  EXPECT_EQ(v->columns.size(), 2u);
  // A view has no storage of its own, so its size is unset and not zero.
  EXPECT_FALSE(v->size);
}

// A JSON column is a LONGTEXT with the column check json_valid(`name`): it
// is described as the JSON it holds; a LONGTEXT with another check, or a
// check on another column, stays a LONGTEXT.
TEST_F(MariaDbStructure, AJsonColumnIsDescribedAsJson) {
  // The name d`q contains a backtick, which the server's check text has to quote by doubling it,
  // so the comparison with the column name must allow for that. The check on v names u: v does not
  // become JSON because the check is on another column, and u does not because the check is not
  // its own.
  db_->run_in({"CREATE TABLE docs (id INT PRIMARY KEY, `d``q` JSON, t LONGTEXT CHECK (t <> 'x'), "
               "u LONGTEXT, v LONGTEXT CHECK (json_valid(u)))"});
  auto s = session_->describe_object(table(db_->name(), "docs"));
  ASSERT_TRUE(s) << s.error().message;
  std::vector<std::string> types;
  for (const StructureColumn& column : s->columns) types.push_back(column.name + " " + column.data_type);
  EXPECT_THAT(types, ElementsAre("id int(11)", "d`q json", "t longtext", "u longtext", "v longtext"));
  EXPECT_TRUE(s->columns[1].editable);
}

TEST_F(MariaDbStructure, AMissingTableNoLongerExists) {
  auto gone = session_->describe_object(table("shop", "orders"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  // A missing table is reported as an error of its own kind and not as a structure with no
  // columns. The message gives the database and table names unquoted.
  EXPECT_EQ(gone.error().message, "shop.orders no longer exists.");
}

// Tables whose names differ only in case are two tables on Linux: each is
// described, paged and listed as itself.
TEST_F(MariaDbStructure, NamesThatDifferOnlyInCaseAreTwoTables) {
  // The two tables have different column counts, 2 and 3, so a lookup that ignores case shows up
  // as wrong or merged columns.
  db_->run_in({"CREATE TABLE Orders (Id INT PRIMARY KEY, Upper_note TEXT)",
               "CREATE TABLE orders (id INT PRIMARY KEY, lower_note TEXT, extra INT)",
               "INSERT INTO Orders VALUES (1, 'upper')", "INSERT INTO orders VALUES (2, 'lower', 3)"});
  struct Case {
    const char* name;
    std::vector<std::string> columns;
  } cases[] = {{"Orders", {"Id", "Upper_note"}}, {"orders", {"id", "lower_note", "extra"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session_->describe_object(table(db_->name(), c.name));
    ASSERT_TRUE(s) << s.error().message;
    std::vector<std::string> names;
    for (const StructureColumn& column : s->columns) names.push_back(column.name);
    EXPECT_EQ(names, c.columns);
    EXPECT_EQ(s->row_identity, std::vector<std::string>{c.columns[0]});
    // One index means the primary key of the table asked for. A lookup that mixed the two tables
    // would bring in the other one's primary key as well.
    EXPECT_EQ(s->indexes.size(), 1u);
  }
  auto model = session_->schema_model(db_->name(), std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  std::vector<std::string> tables;
  for (const auto& t : model->tables) tables.push_back(t.object.name);
  std::sort(tables.begin(), tables.end());
  // Counts exact names because the model also lists the tables the fixture made.
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "Orders"), 1);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "orders"), 1);
  for (const auto& t : model->tables) {
    if (t.object.name == "Orders") EXPECT_EQ(t.columns.size(), 2u);
    if (t.object.name == "orders") EXPECT_EQ(t.columns.size(), 3u);
  }
}

TEST_F(MariaDbStructure, BuildsTheSchemaModel) {
  auto model = session_->schema_model(std::nullopt, std::nullopt);  // the session's database
  ASSERT_TRUE(model) << model.error().message;
  std::vector<std::string> names;
  for (const SchemaTable& t : model->tables) names.push_back(t.object.name);
  // The tables arrive in name order, with the view among them. The index checks that follow rely
  // on it: 2 is t and 3 is v.
  EXPECT_THAT(names, ElementsAre("nokey", "parent", "t", "v"));
  EXPECT_EQ(model->tables[3].object.kind, ObjectKind::view);
  EXPECT_EQ(model->tables[2].columns[0].name, "id");
  EXPECT_TRUE(model->tables[2].columns[0].primary_key);
  EXPECT_FALSE(model->truncated);
  ASSERT_EQ(model->foreign_keys.size(), 1u);
  EXPECT_EQ(model->foreign_keys[0].name, "fk_parent");

  // A database that does not exist gives a successful, empty model, unlike describe_object, which
  // fails with not_found for a missing table.
  auto other = session_->schema_model(std::string("cvt_nothing_here"), std::nullopt);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->tables.empty());
  EXPECT_FALSE(other->truncated);
}

}  // namespace
}  // namespace cv::mysql
