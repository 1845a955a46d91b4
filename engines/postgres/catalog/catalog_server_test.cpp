// The catalog operations against the PostgreSQL 15 test server: the tree,
// search, structures, definitions, dependencies, summaries and the schema
// model of objects made in a schema of the test's own.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/postgres/catalog/catalog.hpp"
#include "engines/postgres/pg_testing.hpp"

namespace cv::postgres::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the catalog operations of a session against real objects. SetUp creates a schema under a
// unique name and opens the session, setup() fills the schema through the admin connection, and
// the session then has to describe what was made. SQL texts and expected texts both carry {s} for
// the schema, replaced by setup() and in_schema(), so a constant can serve several tests. TearDown
// releases the session before it drops the schema with everything in it.
class CatalogServer : public pgtest::PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    // The early return leaves schema_ empty, which keeps TearDown from dropping a schema that was
    // never made.
    if (IsSkipped() || HasFailure()) return;
    schema_ = pgtest::unique_name("cvcat");
    admin(fmt::format("CREATE SCHEMA {}", schema_));
    session_ = open();
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    session_.reset();
    if (!schema_.empty()) admin(fmt::format("DROP SCHEMA {} CASCADE", schema_));
  }

  // Runs `sql` with every "{s}" replaced by the test's schema.
  void setup(std::string_view sql) {
    // The text is known only at run time, hence fmt::runtime. A literal brace in it would have to
    // be doubled.
    admin(fmt::format(fmt::runtime(sql), fmt::arg("s", schema_)));
  }
  // What the parent holds depends on the kind: the table for an index or a trigger, the argument
  // list for a function or a procedure.
  ObjectRef ref(ObjectKind kind, std::string name,
                std::optional<std::string> parent = std::nullopt) const {
    return ObjectRef{kind, "postgres", schema_, std::move(name), std::move(parent)};
  }
  std::string in_schema(std::string_view text) const {
    return fmt::format(fmt::runtime(text), fmt::arg("s", schema_));
  }

  // Keeps the order of the nodes, so a comparison with ElementsAre checks the sorting too.
  static std::vector<std::string> names(const std::vector<ObjectNode>& nodes) {
    std::vector<std::string> out;
    for (const ObjectNode& node : nodes) out.push_back(node.ref.name);
    return out;
  }

  std::string schema_;
  std::shared_ptr<PgSession> session_;
};

// Shared by the tree, definition and refusal tests. The tree test counts these objects, so one
// more table, sequence or function here changes its expected numbers. The two functions named f
// differ only in their arguments, which makes the argument list necessary to tell them apart.
constexpr std::string_view kTreeObjects = R"(
  CREATE TABLE {s}.t (id int PRIMARY KEY, name text);
  CREATE INDEX t_name_idx ON {s}.t (name);
  CREATE FUNCTION {s}.trg() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;
  CREATE TRIGGER t_audit BEFORE INSERT ON {s}.t FOR EACH ROW EXECUTE FUNCTION {s}.trg();
  CREATE TABLE {s}.p (k int) PARTITION BY RANGE (k);
  CREATE TABLE {s}.p1 PARTITION OF {s}.p FOR VALUES FROM (0) TO (10);
  CREATE VIEW {s}.v AS SELECT id FROM {s}.t;
  CREATE MATERIALIZED VIEW {s}.mv AS SELECT id FROM {s}.t;
  CREATE INDEX mv_id ON {s}.mv (id);
  CREATE SEQUENCE {s}.seq;
  COMMENT ON SEQUENCE {s}.seq IS 'Numbers';
  CREATE FUNCTION {s}.f(a integer) RETURNS int LANGUAGE sql AS 'SELECT a';
  CREATE FUNCTION {s}.f(a integer, b text) RETURNS int LANGUAGE sql AS 'SELECT a';
  CREATE PROCEDURE {s}.pr() LANGUAGE sql AS 'SELECT 1';
  COMMENT ON TABLE {s}.t IS 'The t';
)";

TEST_F(CatalogServer, TreeListsEveryKindOfNode) {
  setup(kTreeObjects);
  Result<std::vector<ObjectNode>> databases = session_->list_children(std::nullopt);
  ASSERT_TRUE(databases) << databases.error().message;
  // Counts the marked databases, since exactly one, the session's own, may be current.
  int current = 0;
  for (const ObjectNode& node : *databases) {
    EXPECT_EQ(node.ref.kind, ObjectKind::database);
    EXPECT_NE(node.ref.name, "template1");
    if (node.current) {
      ++current;
      EXPECT_EQ(node.ref.name, "postgres");
    }
  }
  EXPECT_EQ(current, 1);

  // The reference of a database carries its name twice, as database and as name, and has no
  // schema.
  const ObjectRef database{ObjectKind::database, "postgres", std::nullopt, "postgres",
                           std::nullopt};
  Result<std::vector<ObjectNode>> schemas = session_->list_children(database);
  ASSERT_TRUE(schemas) << schemas.error().message;
  ASSERT_FALSE(schemas->empty());
  // The test's own schema starts with "cv" and would sort before "public", so this shows that
  // "public" is put first on purpose.
  EXPECT_EQ(schemas->front().ref.name, "public");
  const ObjectNode* mine = nullptr;
  for (const ObjectNode& node : *schemas) {
    EXPECT_FALSE(node.ref.name.starts_with("pg_"));
    EXPECT_NE(node.ref.name, "information_schema");
    if (node.ref.name == schema_) mine = &node;
  }
  // Fatal, because mine is dereferenced from here on.
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->ref, (ObjectRef{ObjectKind::schema, "postgres", schema_, schema_, std::nullopt}));
  // For a schema the row estimate is the number of its relations. The partition p1 is counted
  // although the listing below leaves it out; indexes and sequences are not counted.
  EXPECT_EQ(mine->row_estimate, 5u);  // t, p, p1, v, mv
  EXPECT_TRUE(mine->expandable);

  Result<std::vector<ObjectNode>> contents = session_->list_children(mine->ref);
  ASSERT_TRUE(contents) << contents.error().message;
  // Tables come first by name, then views, materialized views and the groups. The partition p1 is
  // missing because it is not listed beside its parent.
  EXPECT_THAT(names(*contents),
              ElementsAre("p", "t", "v", "mv", "sequences", "functions", "procedures"));
  const std::vector<ObjectNode>& c = *contents;
  EXPECT_EQ(c[0].ref.kind, ObjectKind::table);
  EXPECT_TRUE(c[0].expandable);
  EXPECT_EQ(c[1].comment, "The t");
  EXPECT_EQ(c[1].row_estimate, std::nullopt);  // never analysed
  EXPECT_EQ(c[2].ref.kind, ObjectKind::view);
  // A view has no indexes or triggers to show here, while a materialized view can have indexes and
  // so is expandable.
  EXPECT_FALSE(c[2].expandable);
  EXPECT_EQ(c[3].ref.kind, ObjectKind::materialized_view);
  EXPECT_TRUE(c[3].expandable);
  // A group is no database object: its name is a fixed word, and passing its reference back to
  // list_children gives the members.
  EXPECT_EQ(c[4].ref,
            (ObjectRef{ObjectKind::group, "postgres", schema_, "sequences", std::nullopt}));
  // The estimate of a group is its number of members. The three functions are both overloads of f
  // and trg.
  EXPECT_EQ(c[4].row_estimate, 1u);
  EXPECT_EQ(c[5].row_estimate, 3u);
  EXPECT_EQ(c[6].row_estimate, 1u);
  // The current mark is for databases only.
  for (const ObjectNode& node : c) EXPECT_FALSE(node.current);

  Result<std::vector<ObjectNode>> table = session_->list_children(c[1].ref);
  ASSERT_TRUE(table) << table.error().message;
  ASSERT_EQ(table->size(), 3u);
  // The primary key's index leads although t_name_idx sorts before t_pkey by name. Triggers follow
  // the indexes.
  EXPECT_EQ((*table)[0].ref, ref(ObjectKind::index, "t_pkey", "t"));
  EXPECT_EQ((*table)[1].ref, ref(ObjectKind::index, "t_name_idx", "t"));
  EXPECT_EQ((*table)[2].ref, ref(ObjectKind::trigger, "t_audit", "t"));
  EXPECT_FALSE((*table)[0].expandable);

  Result<std::vector<ObjectNode>> matview = session_->list_children(c[3].ref);
  ASSERT_TRUE(matview);
  EXPECT_THAT(names(*matview), ElementsAre("mv_id"));
  Result<std::vector<ObjectNode>> view = session_->list_children(c[2].ref);
  ASSERT_TRUE(view);
  // Asking for the children of a view succeeds with an empty list, even though the node is not
  // expandable.
  EXPECT_THAT(*view, IsEmpty());

  Result<std::vector<ObjectNode>> sequences = session_->list_children(c[4].ref);
  ASSERT_TRUE(sequences) << sequences.error().message;
  ASSERT_EQ(sequences->size(), 1u);
  EXPECT_EQ((*sequences)[0].ref, ref(ObjectKind::sequence, "seq"));
  EXPECT_EQ((*sequences)[0].comment, "Numbers");
  Result<std::vector<ObjectNode>> functions = session_->list_children(c[5].ref);
  ASSERT_TRUE(functions) << functions.error().message;
  ASSERT_EQ(functions->size(), 3u);
  EXPECT_EQ((*functions)[0].ref, ref(ObjectKind::function, "f", "a integer"));
  EXPECT_EQ((*functions)[1].ref, ref(ObjectKind::function, "f", "a integer, b text"));
  // A function without arguments has an empty argument list as its parent, not a missing one. The
  // difference counts when its definition is looked up.
  EXPECT_EQ((*functions)[2].ref, ref(ObjectKind::function, "trg", ""));
  Result<std::vector<ObjectNode>> procedures = session_->list_children(c[6].ref);
  ASSERT_TRUE(procedures) << procedures.error().message;
  ASSERT_EQ(procedures->size(), 1u);
  EXPECT_EQ((*procedures)[0].ref, ref(ObjectKind::procedure, "pr", ""));
}

TEST_F(CatalogServer, TreeErrorsForMissingTables) {
  Result<std::vector<ObjectNode>> gone = session_->list_children(ref(ObjectKind::table, "Gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  // Only the table name is quoted, as its capital letter requires it; the lower-case schema stays
  // bare.
  EXPECT_EQ(gone.error().message, fmt::format("{}.\"Gone\" no longer exists.", schema_));
  // The error carries no SQLSTATE, so it is not one that the server reported.
  EXPECT_EQ(gone.error().code, std::nullopt);
}

TEST_F(CatalogServer, SearchMatchesTheTextLiterallyShortestFirst) {
  // The table names begin with the unique schema name, so a search for that name cannot be
  // disturbed by tables of other tests.
  setup(R"(
    CREATE TABLE {s}.{s}_a_b (x int);
    CREATE TABLE {s}.{s}_axb (x int);
    CREATE TABLE {s}."{s}_pct%" (x int);
    CREATE TABLE {s}.{s}_part (k int) PARTITION BY RANGE (k);
    CREATE TABLE {s}.{s}_part1 PARTITION OF {s}.{s}_part FOR VALUES FROM (0) TO (10);
  )");
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t limit;
    std::vector<std::string> found;
  };
  const std::string upper = [&] {
    std::string out = schema_;
    // std::toupper is undefined for negative values, which a plain char may have, hence the cast
    // to unsigned char.
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
  }();
  // Underscore and percent are wildcards of LIKE. Left unescaped, "_a_b" would also find the table
  // ending in "_axb", and "_ax%" would find it too. For the limit, all five tables match the text;
  // the two shortest names end in "_a_b" and "_axb", equal in length and so sorted by name. A
  // limit of 0 means no rows, not an unlimited search.
  const Case cases[] = {
      {"an underscore is only an underscore", schema_ + "_a_b", 50, {schema_ + "_a_b"}},
      {"letter case does not matter, equal lengths by name",
       upper + "_A",
       50,
       {schema_ + "_a_b", schema_ + "_axb"}},
      {"a percent sign is only a percent sign", "pct%", 50, {schema_ + "_pct%"}},
      {"no wildcard", schema_ + "_ax%", 50, {}},
      {"partitions are found", schema_ + "_part", 50, {schema_ + "_part", schema_ + "_part1"}},
      {"the limit", schema_ + "_", 2, {schema_ + "_a_b", schema_ + "_axb"}},
      {"a limit of 0", schema_, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<ObjectNode>> found = session_->search_objects(c.text, c.limit);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(names(*found), c.found);
    for (const ObjectNode& node : *found) {
      EXPECT_EQ(node.ref.database, "postgres");
      EXPECT_EQ(node.ref.schema, schema_);
      EXPECT_EQ(node.ref.kind, ObjectKind::table);
      // Also true for plain tables without a child of interest: a found table can be opened in the
      // tree just like a listed one.
      EXPECT_TRUE(node.expandable);
    }
  }
  // Cut at the NUL, the text would find every table above.
  Result<std::vector<ObjectNode>> cut =
      session_->search_objects(schema_ + std::string("\0zz", 3), 50);
  // The test text is built with an explicit length of 3, as a string made from the bare literal
  // would end before the NUL. The search has to refuse such text instead of shortening it.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::invalid_input);
  EXPECT_NE(cut.error().message.find("holds a NUL character"), std::string::npos);
}

// Each column of st is one case of the column rules, and the expected rows in the test follow the
// same order. The constraint trigger is there because PostgreSQL records it among the constraints,
// from which the result must leave it out.
constexpr std::string_view kStructureObjects = R"(
  CREATE TYPE {s}.mood AS ENUM ('a', 'b');
  CREATE DOMAIN {s}.dtext AS text;
  CREATE DOMAIN {s}.dmood AS {s}.mood;
  CREATE DOMAIN {s}.dint AS integer;
  CREATE FUNCTION {s}.trg() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;
  CREATE TABLE {s}.ref (id int PRIMARY KEY);
  CREATE TABLE {s}.st (
    id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    code int GENERATED BY DEFAULT AS IDENTITY,
    doubled int GENERATED ALWAYS AS (code * 2) STORED,
    data bytea,
    datas bytea[],
    m {s}.mood,
    ms {s}.mood[],
    nums int[],
    dt {s}.dtext,
    dm {s}.dmood,
    di {s}.dint,
    pt point,
    ref_id int REFERENCES {s}.ref (id) ON UPDATE SET DEFAULT,
    uniq text NOT NULL UNIQUE,
    CONSTRAINT st_check CHECK (code > 0)
  );
  COMMENT ON COLUMN {s}.st.m IS 'Mood';
  COMMENT ON TABLE {s}.st IS 'Structure';
  CREATE CONSTRAINT TRIGGER st_ct AFTER INSERT ON {s}.st FOR EACH ROW EXECUTE FUNCTION {s}.trg();
)";

TEST_F(CatalogServer, TableStructure) {
  setup(kStructureObjects);
  // The reference says view although st is a table. The object is found by its name, and the kind
  // in the reference does not have to fit.
  Result<TableStructure> structure = session_->describe_object(ref(ObjectKind::view, "st"));
  ASSERT_TRUE(structure) << structure.error().message;
  // The flags are in the order of the initializers below; opaque is compared with
  // needs_select_expression.
  struct Expected {
    std::string name;
    bool generated, identity, editable, numeric, opaque;
  };
  // An identity column counts as generated, but only GENERATED ALWAYS stops editing, so id is
  // fixed and code is editable. A bytea value is not editable while a bytea array is. An enum can
  // be selected directly, but an array of enums, a domain over an enum and a point need an
  // expression of their own. A domain over integer is not numeric, although its base type is.
  const Expected expected[] = {
      {"id", true, true, false, true, false},       {"code", true, true, true, true, false},
      {"doubled", true, false, false, true, false}, {"data", false, false, false, false, false},
      {"datas", false, false, true, false, false},  {"m", false, false, true, false, false},
      {"ms", false, false, true, false, true},      {"nums", false, false, true, false, false},
      {"dt", false, false, true, false, false},     {"dm", false, false, true, false, true},
      {"di", false, false, true, false, false},     {"pt", false, false, true, false, true},
      {"ref_id", false, false, true, true, false},  {"uniq", false, false, true, false, false},
  };
  // Fatal, since the loop indexes the columns by the expected count.
  ASSERT_EQ(structure->columns.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    const StructureColumn& column = structure->columns[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(column.name, e.name);
    EXPECT_EQ(column.generated, e.generated);
    EXPECT_EQ(column.identity, e.identity);
    EXPECT_EQ(column.editable, e.editable);
    EXPECT_EQ(column.numeric, e.numeric);
    EXPECT_EQ(column.needs_select_expression, e.opaque);
    EXPECT_EQ(column.primary_key, e.name == "id");
  }
  const std::vector<StructureColumn>& columns = structure->columns;
  EXPECT_EQ(columns[0].data_type, "integer");
  EXPECT_FALSE(columns[0].nullable);
  // The expression of a generated column is reported as its default value.
  EXPECT_EQ(columns[2].default_value, "(code * 2)");
  EXPECT_EQ(columns[5].comment, "Mood");
  // The type lies outside the search path, so its name carries the schema.
  EXPECT_EQ(columns[6].data_type, schema_ + ".mood[]");
  EXPECT_FALSE(columns[13].nullable);

  ASSERT_EQ(structure->constraints.size(), 4u);  // the constraint trigger is not one
  // Constraints come by kind: primary key, unique, foreign key, check.
  EXPECT_EQ(structure->constraints[0].kind, ConstraintKind::primary_key);
  EXPECT_EQ(structure->constraints[0].definition, "PRIMARY KEY (id)");
  EXPECT_EQ(structure->constraints[1].kind, ConstraintKind::unique);
  EXPECT_EQ(structure->constraints[2].kind, ConstraintKind::foreign_key);
  EXPECT_EQ(structure->constraints[3].kind, ConstraintKind::check);
  EXPECT_EQ(structure->constraints[3].name, "st_check");
  EXPECT_EQ(structure->constraints[3].definition, "CHECK (code > 0)");

  // Both indexes were made by constraints, the primary key and the unique column; the table has no
  // index of its own.
  ASSERT_EQ(structure->indexes.size(), 2u);
  EXPECT_EQ(structure->indexes[0].name, "st_pkey");
  EXPECT_TRUE(structure->indexes[0].primary);
  EXPECT_TRUE(structure->indexes[0].unique);
  EXPECT_THAT(structure->indexes[0].columns, ElementsAre("id"));
  EXPECT_EQ(structure->indexes[0].definition,
            in_schema("CREATE UNIQUE INDEX st_pkey ON {s}.st USING btree (id)"));
  ASSERT_TRUE(structure->indexes[0].size_bytes);
  // Even with no rows in the table a btree index has its first page, so the size is above zero.
  EXPECT_GT(*structure->indexes[0].size_bytes, 0);
  EXPECT_EQ(structure->indexes[1].name, "st_uniq_key");

  // The primary key identifies a row, so the key made of the full row is not needed.
  EXPECT_THAT(structure->row_identity, ElementsAre("id"));
  EXPECT_FALSE(structure->full_row_key);
  ASSERT_EQ(structure->foreign_keys.size(), 1u);
  const ForeignKeyInfo& key = structure->foreign_keys[0];
  EXPECT_EQ(key.name, "st_ref_id_fkey");
  EXPECT_EQ(key.source, (ObjectRef{ObjectKind::table, "postgres", schema_, "st", std::nullopt}));
  EXPECT_EQ(key.target, (ObjectRef{ObjectKind::table, "postgres", schema_, "ref", std::nullopt}));
  EXPECT_THAT(key.columns, ElementsAre("ref_id"));
  EXPECT_THAT(key.target_columns, ElementsAre("id"));
  EXPECT_EQ(key.on_update, "SET DEFAULT");
  // No delete action was declared, and the default is reported as no value, not as "NO ACTION".
  EXPECT_EQ(key.on_delete, std::nullopt);
  EXPECT_EQ(structure->comment, "Structure");
  EXPECT_EQ(structure->row_estimate, std::nullopt);
  ASSERT_TRUE(structure->size);
  EXPECT_GT(structure->size->total_bytes, 0);
  // The total includes storage that is neither table nor index, such as the TOAST table. The
  // server is asked for that rest, total minus table minus indexes, and the three parts must add
  // up exactly.
  EXPECT_EQ(structure->size->total_bytes,
            structure->size->table_bytes + structure->size->index_bytes +
                std::stoll(*admin_value(
                    in_schema("SELECT pg_total_relation_size('{s}.st') - "
                              "pg_relation_size('{s}.st') - pg_indexes_size('{s}.st')"))));
}

TEST_F(CatalogServer, RowIdentityNeedsAValidFullNotNullUniqueIndex) {
  // Each unique index fails for another reason: column a may be null, and nulls do not collide;
  // ri_partial covers only the rows with b > 0; ri_expr is on an expression, not a column.
  setup(R"(
    CREATE TABLE {s}.ri (a int UNIQUE, b int NOT NULL, c int NOT NULL, d int NOT NULL);
    CREATE UNIQUE INDEX ri_partial ON {s}.ri (b) WHERE b > 0;
    CREATE UNIQUE INDEX ri_expr ON {s}.ri ((c + 1));
  )");
  Result<TableStructure> structure = session_->describe_object(ref(ObjectKind::table, "ri"));
  ASSERT_TRUE(structure) << structure.error().message;
  EXPECT_THAT(structure->row_identity, IsEmpty());
  // Fatal, because the second index is read next. By name the order is ri_a_key, ri_expr,
  // ri_partial.
  ASSERT_EQ(structure->indexes.size(), 3u);
  EXPECT_THAT(structure->indexes[1].columns, IsEmpty());  // ri_expr: an expression has no column
  // Both columns are NOT NULL and the index covers all rows, so this one qualifies.
  setup("CREATE UNIQUE INDEX ri_cd ON {s}.ri (d, c)");
  structure = session_->describe_object(ref(ObjectKind::table, "ri"));
  ASSERT_TRUE(structure) << structure.error().message;
  // The columns follow the index, d before c, not the table, where c comes first.
  EXPECT_THAT(structure->row_identity, ElementsAre("d", "c"));
}

// A partitioned table holds no rows itself; its size is its partitions',
// down to those of a partition partitioned again.
TEST_F(CatalogServer, PartitionedTableSizeIsItsPartitions) {
  // Of the 20000 rows, 1 to 9999 go to pt_low and 10000 to 20000 pass through pt_high into
  // pt_high_a. Stopping at the direct partitions would miss the second part.
  setup(R"(
    CREATE TABLE {s}.pt (id int PRIMARY KEY, v text) PARTITION BY RANGE (id);
    CREATE TABLE {s}.pt_low PARTITION OF {s}.pt FOR VALUES FROM (0) TO (10000);
    CREATE TABLE {s}.pt_high PARTITION OF {s}.pt FOR VALUES FROM (10000) TO (30000)
      PARTITION BY RANGE (id);
    CREATE TABLE {s}.pt_high_a PARTITION OF {s}.pt_high FOR VALUES FROM (10000) TO (30000);
    INSERT INTO {s}.pt SELECT g, md5(g::text) FROM generate_series(1, 20000) g;
    ANALYZE {s}.pt;
  )");
  Result<TableStructure> structure = session_->describe_object(ref(ObjectKind::table, "pt"));
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_TRUE(structure->size);
  // The two leaves are the only relations with storage, as pt and pt_high are themselves
  // partitioned.
  std::int64_t expected = std::stoll(*admin_value(
      in_schema("SELECT pg_total_relation_size('{s}.pt_low') + "
                "pg_total_relation_size('{s}.pt_high_a')")));
  EXPECT_GT(expected, 0);
  EXPECT_EQ(structure->size->total_bytes, expected);
  // The primary key declared on pt gives each leaf an index, and these supply the bytes.
  EXPECT_GT(structure->size->index_bytes, 0);
}

TEST_F(CatalogServer, ViewsHaveNoSizeOrRowIdentity) {
  setup(R"(
    CREATE TABLE {s}.t (id int PRIMARY KEY);
    CREATE VIEW {s}.v AS SELECT id FROM {s}.t;
    CREATE MATERIALIZED VIEW {s}.mv AS SELECT id FROM {s}.t;
    CREATE UNIQUE INDEX mv_id ON {s}.mv (id);
  )");
  // Again the kind does not fit the object: a view is asked for as a table and must still be
  // treated as a view.
  Result<TableStructure> view = session_->describe_object(ref(ObjectKind::table, "v"));
  ASSERT_TRUE(view) << view.error().message;
  // A view has no storage, which is reported as no size and not as zero.
  EXPECT_EQ(view->size, std::nullopt);
  EXPECT_THAT(view->row_identity, IsEmpty());
  ASSERT_EQ(view->columns.size(), 1u);
  Result<TableStructure> matview =
      session_->describe_object(ref(ObjectKind::materialized_view, "mv"));
  ASSERT_TRUE(matview) << matview.error().message;
  // A materialized view stores its rows and so has a size. It still gets no row identity, even
  // with a unique index on id.
  EXPECT_TRUE(matview->size);
  EXPECT_THAT(matview->row_identity, IsEmpty());
  EXPECT_EQ(matview->indexes.size(), 1u);
}

TEST_F(CatalogServer, StructureOfMissingObjects) {
  setup("CREATE TABLE {s}.t (id int PRIMARY KEY)");
  // "nope" does not exist at all, while "t_pkey" exists as an index. Both give the same error,
  // because an index has no table structure to describe.
  for (std::string name : {"nope", "t_pkey"}) {
    SCOPED_TRACE(name);
    Result<TableStructure> gone = session_->describe_object(ref(ObjectKind::table, name));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
    EXPECT_EQ(gone.error().message, fmt::format("{}.{} no longer exists.", schema_, name));
  }
  // Without a schema the name is not looked up: the call is refused as invalid input although a
  // table t exists in the test's schema.
  const ObjectRef no_schema{ObjectKind::table, "postgres", std::nullopt, "t", std::nullopt};
  Result<TableStructure> refused = session_->describe_object(no_schema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(refused.error().message, "A schema is required.");
}

TEST_F(CatalogServer, TableDefinition) {
  // Table d covers names that need quotes, a quote inside a name, a serial column and a generated
  // one. The other two tables cover a column list that is empty and a comment without any index.
  setup(R"(
    CREATE TABLE {s}.d (
      "Order" int GENERATED BY DEFAULT AS IDENTITY NOT NULL,
      "a""b" text DEFAULT 'x',
      s serial,
      g int GENERATED ALWAYS AS ("Order" + 1) STORED,
      CONSTRAINT d_pk PRIMARY KEY ("Order"),
      CONSTRAINT d_u UNIQUE (s)
    );
    CREATE INDEX d_idx ON {s}.d ("a""b");
    COMMENT ON TABLE {s}.d IS 'It''s d';
    COMMENT ON COLUMN {s}.d."Order" IS 'ord';
    CREATE TABLE {s}.empty_t ();
    CREATE TABLE {s}.c (x int);
    COMMENT ON TABLE {s}.c IS 'C';
  )");
  Result<std::string> text = session_->object_definition(ref(ObjectKind::table, "d"));
  ASSERT_TRUE(text) << text.error().message;
  // A serial column is written as an integer with its nextval default, the form in which the
  // server stores it. The indexes of d_pk and d_u are left out, since their constraints already
  // create them; only d_idx gets a statement. The generated expression has two pairs of
  // parentheses, one from the server's text and one from the definition.
  EXPECT_EQ(*text, in_schema("CREATE TABLE {s}.d (\n"
                             "  \"Order\" integer GENERATED BY DEFAULT AS IDENTITY NOT NULL,\n"
                             "  \"a\"\"b\" text DEFAULT 'x'::text,\n"
                             "  s integer NOT NULL DEFAULT nextval('{s}.d_s_seq'::regclass),\n"
                             "  g integer GENERATED ALWAYS AS ((\"Order\" + 1)) STORED,\n"
                             "  CONSTRAINT d_pk PRIMARY KEY (\"Order\"),\n"
                             "  CONSTRAINT d_u UNIQUE (s)\n"
                             ");\n"
                             "\n"
                             "CREATE INDEX d_idx ON {s}.d USING btree (\"a\"\"b\");\n"
                             "\n"
                             "COMMENT ON TABLE {s}.d IS 'It''s d';\n"
                             "COMMENT ON COLUMN {s}.d.\"Order\" IS 'ord';\n"));
  text = session_->object_definition(ref(ObjectKind::view, "empty_t"));
  ASSERT_TRUE(text) << text.error().message;
  // With no columns the list between the parentheses is an empty line.
  EXPECT_EQ(*text, in_schema("CREATE TABLE {s}.empty_t (\n\n);\n"));
  text = session_->object_definition(ref(ObjectKind::table, "c"));
  ASSERT_TRUE(text) << text.error().message;
  // Without indexes the blank line that separates their section remains, so two blank lines stand
  // before the comment.
  EXPECT_EQ(
      *text,
      in_schema("CREATE TABLE {s}.c (\n  x integer\n);\n\n\nCOMMENT ON TABLE {s}.c IS 'C';\n"));
}

TEST_F(CatalogServer, DefinitionsOfOtherObjects) {
  setup(kTreeObjects);
  // This sequence is made here and not in the shared constant, because the tree test expects
  // exactly one sequence there.
  setup(R"(
    CREATE SEQUENCE {s}.sq AS integer INCREMENT BY 2 MINVALUE 1 MAXVALUE 100 START WITH 5
      CACHE 3 CYCLE
      OWNED BY {s}.t.name;
  )");
  struct Case {
    const char* name;
    ObjectRef object;
    std::string expected;
  };
  // The server formats the body, so its text is fetched and only the header before it is fixed by
  // the test.
  const std::string view_body =
      *admin_value(in_schema("SELECT pg_get_viewdef('{s}.v'::regclass, true)"));
  const std::string matview_body =
      *admin_value(in_schema("SELECT pg_get_viewdef('{s}.mv'::regclass, true)"));
  // Indexes and triggers get the server's statement with a semicolon and a newline added. A
  // sequence always names its type, bounds, start and cache; CYCLE and OWNED BY appear only when
  // they apply, and the semicolon moves to whichever clause is last.
  const Case cases[] = {
      {"view", ref(ObjectKind::view, "v"), in_schema("CREATE VIEW {s}.v AS\n") + view_body},
      {"materialized view", ref(ObjectKind::materialized_view, "mv"),
       in_schema("CREATE MATERIALIZED VIEW {s}.mv AS\n") + matview_body},
      {"index", ref(ObjectKind::index, "t_name_idx", "t"),
       in_schema("CREATE INDEX t_name_idx ON {s}.t USING btree (name);\n")},
      {"sequence", ref(ObjectKind::sequence, "sq"),
       in_schema("CREATE SEQUENCE {s}.sq AS integer\n  INCREMENT BY 2\n  MINVALUE 1\n  MAXVALUE "
                 "100\n  START WITH 5\n"
                 "  CACHE 3\n  CYCLE\n  OWNED BY {s}.t.name;\n")},
      {"sequence without owner", ref(ObjectKind::sequence, "seq"),
       in_schema("CREATE SEQUENCE {s}.seq AS bigint\n  INCREMENT BY 1\n  MINVALUE 1\n  MAXVALUE "
                 "9223372036854775807\n"
                 "  START WITH 1\n  CACHE 1;\n")},
      {"trigger", ref(ObjectKind::trigger, "t_audit", "t"),
       in_schema("CREATE TRIGGER t_audit BEFORE INSERT ON {s}.t FOR EACH ROW EXECUTE FUNCTION "
                 "{s}.trg();\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> text = session_->object_definition(c.object);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.expected);
  }
  // The body is taken as the server gives it, so the definition of a view has no newline at its
  // end, unlike that of an index or a sequence.
  EXPECT_FALSE(view_body.ends_with("\n"));

  Result<std::string> overload =
      session_->object_definition(ref(ObjectKind::function, "f", "a integer, b text"));
  // The argument list in the reference picks the overload with two arguments.
  ASSERT_TRUE(overload) << overload.error().message;
  // The function text is passed on as the server writes it: it ends in a newline with no semicolon
  // added.
  EXPECT_EQ(
      *overload,
      in_schema("CREATE OR REPLACE FUNCTION {s}.f(a integer, b text)\n RETURNS integer\n LANGUAGE "
                "sql\nAS $function$SELECT a$function$\n"));
  Result<std::string> procedure = session_->object_definition(ref(ObjectKind::procedure, "pr", ""));
  ASSERT_TRUE(procedure) << procedure.error().message;
  EXPECT_THAT(*procedure, HasSubstr(in_schema("CREATE OR REPLACE PROCEDURE {s}.pr()")));
}

TEST_F(CatalogServer, DefinitionRefusals) {
  setup(kTreeObjects);
  struct Case {
    const char* name;
    ObjectRef object;
    ErrorKind kind;
    std::string message;
  };
  // A function without its argument list is not found, even though two overloads of f exist: none
  // is chosen by guess. Messages name functions, indexes and triggers bare, but views and tables
  // with their schema. For a trigger the table is looked up first, so a missing table is reported
  // in place of the trigger. The database case shows that the schema is checked before the kind,
  // since it does not get "This object has no definition."
  const Case cases[] = {
      {"overload without arguments", ref(ObjectKind::function, "f"), ErrorKind::not_found,
       "f no longer exists."},
      {"missing index, bare name", ref(ObjectKind::index, "Gone"), ErrorKind::not_found,
       "Gone no longer exists."},
      {"missing view, qualified", ref(ObjectKind::view, "Gone"), ErrorKind::not_found,
       in_schema("{s}.\"Gone\" no longer exists.")},
      {"missing trigger table", ref(ObjectKind::trigger, "t_audit", "nope"), ErrorKind::not_found,
       in_schema("{s}.nope no longer exists.")},
      {"missing trigger", ref(ObjectKind::trigger, "Gone", "t"), ErrorKind::not_found,
       "Gone no longer exists."},
      {"trigger without table", ref(ObjectKind::trigger, "t_audit"), ErrorKind::invalid_input,
       "A trigger needs its table."},
      {"schema", ref(ObjectKind::schema, "x"), ErrorKind::invalid_input,
       "This object has no definition."},
      {"type", ref(ObjectKind::type, "x"), ErrorKind::invalid_input,
       "This object has no definition."},
      {"database",
       ObjectRef{ObjectKind::database, "postgres", std::nullopt, "postgres", std::nullopt},
       ErrorKind::invalid_input, "A schema is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> text = session_->object_definition(c.object);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, c.kind);
    EXPECT_EQ(text.error().message, c.message);
  }
}

TEST_F(CatalogServer, Dependencies) {
  // The table parent refers to itself through the column up, and pvv reads the table only by way
  // of pv. The first must show on both sides and the second must not show at all.
  setup(R"(
    CREATE FUNCTION {s}.trg() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;
    CREATE TABLE {s}.parent (id serial PRIMARY KEY, up int REFERENCES {s}.parent (id));
    CREATE TABLE {s}.child (pid int REFERENCES {s}.parent (id));
    CREATE VIEW {s}.pv AS SELECT id FROM {s}.parent;
    CREATE VIEW {s}.pvv AS SELECT id FROM {s}.pv;
    CREATE TRIGGER parent_audit BEFORE INSERT ON {s}.parent FOR EACH ROW EXECUTE FUNCTION {s}.trg();
  )");
  Result<ObjectDependencies> deps = session_->object_dependencies(ref(ObjectKind::table, "parent"));
  ASSERT_TRUE(deps) << deps.error().message;
  auto entry = [](ObjectRef object, std::string relation) {
    return DependencyEntry{std::move(object), std::move(relation)};
  };
  // Compares in order, so the sorting of the entries is checked too. The sizes are compared first,
  // which keeps the index valid for both lists.
  auto same = [](const std::vector<DependencyEntry>& got,
                 const std::vector<DependencyEntry>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!(got[i].object == want[i].object) || got[i].relation != want[i].relation) return false;
    }
    return true;
  };
  // Foreign keys come first, then the functions of triggers, then the sequence owned through the
  // serial column. The key to the table itself counts as a use.
  EXPECT_TRUE(
      same(deps->uses, {entry(ref(ObjectKind::table, "parent"), "foreign key parent_up_fkey"),
                        entry(ref(ObjectKind::function, "trg", ""), "trigger parent_audit"),
                        entry(ref(ObjectKind::sequence, "parent_id_seq"), "owned sequence")}));
  // Only direct dependents are listed: pv reads the table, while pvv reads pv and is absent. The
  // trigger is an object here, whereas above its function was.
  EXPECT_TRUE(
      same(deps->used_by, {entry(ref(ObjectKind::table, "child"), "foreign key child_pid_fkey"),
                           entry(ref(ObjectKind::table, "parent"), "foreign key parent_up_fkey"),
                           entry(ref(ObjectKind::view, "pv"), "view"),
                           entry(ref(ObjectKind::trigger, "parent_audit", "parent"), "trigger")}));
  // Seen from the other end, pvv uses pv and not the table behind it.
  Result<ObjectDependencies> view = session_->object_dependencies(ref(ObjectKind::view, "pvv"));
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_TRUE(same(view->uses, {entry(ref(ObjectKind::view, "pv"), "reads")}));
  EXPECT_THAT(view->used_by, IsEmpty());
  // No index of this name exists. For this kind the answer is two empty lists, without an error
  // for the missing object.
  Result<ObjectDependencies> index =
      session_->object_dependencies(ref(ObjectKind::index, "whatever"));
  ASSERT_TRUE(index);
  EXPECT_THAT(index->uses, IsEmpty());
  EXPECT_THAT(index->used_by, IsEmpty());
}

TEST_F(CatalogServer, SummaryIsThePlannersEstimate) {
  setup("CREATE TABLE {s}.t (id int)");
  Result<ObjectSummary> fresh = session_->object_summary(ref(ObjectKind::table, "t"));
  ASSERT_TRUE(fresh) << fresh.error().message;
  // Before the first ANALYZE the planner knows no row count, and that is no value.
  EXPECT_EQ(fresh->row_estimate, std::nullopt);
  setup("ANALYZE {s}.t");
  Result<ObjectSummary> analysed = session_->object_summary(ref(ObjectKind::table, "t"));
  ASSERT_TRUE(analysed) << analysed.error().message;
  // After ANALYZE the empty table has a known count of 0, which has to stay distinct from unknown.
  EXPECT_EQ(analysed->row_estimate, 0u);
  const ObjectRef no_schema{ObjectKind::table, "postgres", std::nullopt, "t", std::nullopt};
  EXPECT_EQ(session_->object_summary(no_schema).error().message, "A schema is required.");
}

TEST_F(CatalogServer, SchemaModel) {
  setup(R"(
    CREATE TABLE {s}.a (id int PRIMARY KEY, name varchar(20) NOT NULL);
    CREATE TABLE {s}.b (a_id int REFERENCES {s}.a (id) ON DELETE CASCADE);
    CREATE TABLE {s}.p (k int) PARTITION BY RANGE (k);
    CREATE TABLE {s}.p1 PARTITION OF {s}.p FOR VALUES FROM (0) TO (10);
    CREATE TABLE {s}.no_columns ();
    CREATE VIEW {s}.v AS SELECT id FROM {s}.a;
  )");
  // Without a database the session's own is read, as the references below with "postgres" show.
  Result<SchemaModel> model = session_->schema_model(std::nullopt, schema_);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_FALSE(model->truncated);
  // A table without columns is in the model (with none); a partition is not.
  ASSERT_EQ(model->tables.size(), 5u);
  // The five entries come in name order: a, b, no_columns, p, v.
  EXPECT_EQ(model->tables[0].object, ref(ObjectKind::table, "a"));
  ASSERT_EQ(model->tables[0].columns.size(), 2u);
  EXPECT_TRUE(model->tables[0].columns[0].primary_key);
  EXPECT_FALSE(model->tables[0].columns[0].nullable);
  // The type is spelled as the server formats it, with the length, not as varchar in the
  // statement.
  EXPECT_EQ(model->tables[0].columns[1].data_type, "character varying(20)");
  EXPECT_FALSE(model->tables[0].columns[1].primary_key);
  EXPECT_EQ(model->tables[1].object.name, "b");
  EXPECT_EQ(model->tables[1].columns.size(), 1u);
  EXPECT_EQ(model->tables[2].object, ref(ObjectKind::table, "no_columns"));
  EXPECT_TRUE(model->tables[2].columns.empty());
  EXPECT_EQ(model->tables[3].object, ref(ObjectKind::table, "p"));
  EXPECT_EQ(model->tables[3].columns.size(), 1u);
  EXPECT_EQ(model->tables[4].object, ref(ObjectKind::view, "v"));
  ASSERT_EQ(model->foreign_keys.size(), 1u);
  EXPECT_EQ(model->foreign_keys[0].name, "b_a_id_fkey");
  // Only the declared action is reported; the update action was left at its default and has no
  // value.
  EXPECT_EQ(model->foreign_keys[0].on_delete, "CASCADE");
  EXPECT_EQ(model->foreign_keys[0].on_update, std::nullopt);

  // Without a schema the model covers all user schemas. Others may exist on the server at the same
  // time, so the test looks for its own table instead of a count.
  Result<SchemaModel> all = session_->schema_model(std::string("postgres"), std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  bool found = false;
  for (const SchemaTable& table : all->tables) {
    // System schemas must stay out even when no schema is named.
    EXPECT_FALSE(table.object.schema->starts_with("pg_"));
    EXPECT_NE(table.object.schema, "information_schema");
    if (table.object == ref(ObjectKind::table, "a")) found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace cv::postgres::catalog
