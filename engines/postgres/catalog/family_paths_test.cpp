// The catalog texts and rules that differ by server family and version,
// for the servers that cannot run here (CockroachDB, Greenplum, servers
// older than 10), against a scripted server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/postgres/catalog/catalog.hpp"
#include "engines/postgres/catalog/definitions.hpp"
#include "engines/postgres/catalog/fake_catalog.hpp"
#include "engines/postgres/catalog/relation.hpp"
#include "engines/postgres/catalog/tree.hpp"

namespace cv::postgres::catalog {
namespace {

using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::FakeSource;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::null_cell;
using testing::row;

// Drives the catalog through scripted servers and checks both the statements it sends and what it
// makes of the answers. Most tests list the answers in the order the catalog asks for them, build
// a catalog over a fake source and then look at the result. A statement too many fails as
// unscripted, a changed one fails the text match, and done() shows that none was left out. The
// plain TEST cases compare statement builders directly, without a catalog.
const ObjectRef kTable{ObjectKind::table, "db", "public", "t", std::nullopt};

struct FamilyPaths : ::testing::Test {
  // The catalog takes ownership of the source and source_ only points into it, so source_ and
  // calls() are usable while the returned catalog lives. A second call in the same test repoints
  // source_ to the newer source.
  PgCatalog catalog_for(ServerFamily family, bool legacy, std::vector<FakeAnswer> answers) {
    auto source = std::make_unique<FakeSource>(family, legacy, std::move(answers));
    source_ = source.get();
    return PgCatalog(std::move(source));
  }
  const std::vector<testing::FakeCall>& calls() { return source_->fake().calls(); }
  FakeSource* source_ = nullptr;
};

// Partitions are left out of listings in three ways: by the relispartition column, by the
// pg_partition_rule catalog on older Greenplum, and not at all on older PostgreSQL, where the
// filter is the constant true so that it can still be joined with AND.
TEST(PartitionFilter, ByVersionAndFamily) {
  EXPECT_EQ(partition_filter(ServerFamily::postgres, false),
            "NOT COALESCE(c.relispartition, false)");
  EXPECT_EQ(partition_filter(ServerFamily::greenplum, false),
            "NOT COALESCE(c.relispartition, false)");
  EXPECT_EQ(partition_filter(ServerFamily::greenplum, true),
            "NOT EXISTS (SELECT 1 FROM pg_partition_rule pr WHERE pr.parchildrelid = c.oid)");
  EXPECT_EQ(partition_filter(ServerFamily::postgres, true), "true");
}

// The older text puts two empty strings where attidentity and attgenerated would stand, which
// keeps the later columns at the same positions for the row reader. The index statement built with
// false likewise keeps its size column, as a typed NULL.
TEST(RelationStatements, PreTenColumnsNameNoIdentityColumns) {
  EXPECT_THAT(relation_columns_statement(true),
              HasSubstr("pg_get_expr(d.adbin, d.adrelid), ''::text, ''::text, a.atttypid"));
  EXPECT_THAT(relation_columns_statement(true), Not(HasSubstr("attidentity")));
  EXPECT_THAT(relation_columns_statement(false),
              HasSubstr("a.attidentity::text, a.attgenerated::text, a.atttypid"));
  EXPECT_THAT(relation_indexes_statement(false),
              HasSubstr("ORDER BY k.ord), NULL::int8 FROM pg_index x"));
}

// Both forms return four columns, so one reader can serve them. The older one has NULL for the
// access method and leaves the pg_am join out, which is why two spaces remain before its WHERE.
TEST(GreenplumStorage, StatementByVersion) {
  EXPECT_EQ(greenplum_storage_statement(false),
            "SELECT am.amname::text, array_to_string(c.reloptions, ', '), "
            "pg_get_table_distributedby(c.oid), CASE WHEN "
            "c.relkind = 'p' THEN 'PARTITION BY ' || pg_get_partkeydef(c.oid) END FROM pg_class c "
            "LEFT JOIN pg_am am "
            "ON am.oid = c.relam WHERE c.oid = $1");
  EXPECT_EQ(greenplum_storage_statement(true),
            "SELECT NULL::text, array_to_string(c.reloptions, ', '), "
            "pg_get_table_distributedby(c.oid), CASE WHEN "
            "EXISTS (SELECT 1 FROM pg_partition p WHERE p.parrelid = c.oid) THEN "
            "pg_get_partition_def(c.oid, true, "
            "true) END FROM pg_class c  WHERE c.oid = $1");
}

// The place is found by a closing parenthesis at the start of a line followed by a semicolon. The
// `(a);` of the index statement has no line break before its parenthesis and stays as it is. The
// last two checks cover no clauses and a text without such a place.
TEST(SpliceTableClauses, PutsClausesBeforeTheSemicolon) {
  const std::string table = "CREATE TABLE t (\n  a int\n);\n\nCREATE INDEX i ON t (a);\n";
  const std::vector<std::string> clauses = {"USING ao_row", "DISTRIBUTED BY (a)"};
  EXPECT_EQ(splice_table_clauses(table, clauses),
            "CREATE TABLE t (\n  a int\n)\nUSING ao_row\nDISTRIBUTED BY (a);\n\nCREATE INDEX i ON "
            "t (a);\n");
  EXPECT_EQ(splice_table_clauses(table, {}), table);
  EXPECT_EQ(splice_table_clauses("CREATE VIEW v AS SELECT 1;", clauses),
            "CREATE VIEW v AS SELECT 1;");
}

// The answers of describe_table for a table with one column and no keys.
std::vector<FakeAnswer> one_column_table(std::string relkind = "r") {
  // The order is that of the statements: the relation itself, columns, constraints, indexes,
  // unique indexes, foreign keys. The size query comes next but is not included, so a caller
  // appends its answer first. The oid 700 from the first row is what later queries receive as $1.
  return {
      {"c.relkind IN ('r','p','f','v','m')",
       {row({"700", relkind, "-1", null_cell})},
       std::nullopt},
      {"FROM pg_attribute a JOIN pg_type t",
       {row({"a", "integer", "t", null_cell, "", "", "23", "b", "0", "0", null_cell, "f"})},
       std::nullopt},
      {"FROM pg_constraint WHERE conrelid = $1", {}, std::nullopt},
      {"pg_get_indexdef(x.indexrelid)", {}, std::nullopt},
      {"x.indisunique AND x.indexprs IS NULL", {}, std::nullopt},
      {"c.contype = 'f' AND c.conrelid = $1", {}, std::nullopt},
  };
}

// After the six structure answers come the size, the identity columns, a second lookup of the
// relation and last the storage row.
TEST_F(FamilyPaths, GreenplumTableGetsItsDistributionClause) {
  std::vector<FakeAnswer> answers = one_column_table();
  answers.push_back(
      {"sum(pg_total_relation_size(tree.oid))", {row({"8192", "8192", "0"})}, std::nullopt});
  answers.push_back({"a.attidentity::text, a.attgenerated::text FROM pg_attribute a",
                     {row({"a", "", ""})},
                     std::nullopt});
  answers.push_back(
      {"c.relkind IN ('r','p','f','v','m')", {row({"700", "r", "-1", null_cell})}, std::nullopt});
  // The access method is heap and no USING clause is expected for it. The trailing blanks of the
  // distribution text must be gone before the semicolon is added, giving `DISTRIBUTED BY (a);`.
  answers.push_back({"pg_get_table_distributedby(c.oid)",
                     {row({"heap", null_cell, "DISTRIBUTED BY (a)  ", null_cell})},
                     std::nullopt});
  PgCatalog catalog = catalog_for(ServerFamily::greenplum, false, std::move(answers));
  Result<std::string> text = catalog.object_definition(kTable);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "CREATE TABLE public.t (\n  a integer\n)\nDISTRIBUTED BY (a);\n");
  // The storage query comes last and is bound to the oid found by the lookup, passed as text.
  EXPECT_EQ(calls().back().params, (std::vector<TextValue>{"700"}));
}

// A missing function is forgiven when sizes are read, but not here: a table text without its
// storage clauses would look complete, so the server's error must reach the caller instead.
TEST_F(FamilyPaths, GreenplumStorageFailureFailsTheDefinition) {
  std::vector<FakeAnswer> answers = one_column_table();
  answers.push_back(
      {"sum(pg_total_relation_size(tree.oid))", {row({"8192", "8192", "0"})}, std::nullopt});
  answers.push_back({"a.attidentity::text", {row({"a", "", ""})}, std::nullopt});
  answers.push_back(
      {"c.relkind IN ('r','p','f','v','m')", {row({"700", "r", "-1", null_cell})}, std::nullopt});
  answers.push_back({"pg_get_table_distributedby",
                     {},
                     testing::server_error("42883", "function does not exist")});
  PgCatalog catalog = catalog_for(ServerFamily::greenplum, false, std::move(answers));
  Result<std::string> text = catalog.object_definition(kTable);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "function does not exist");
}

// Two answers are scripted, the lookup and the view text. A storage query would find no answer and
// turn the definition into an error. The line break that ends the server's text is expected to be
// dropped.
TEST_F(FamilyPaths, GreenplumViewsNeedNoStorageQuery) {
  PgCatalog catalog = catalog_for(
      ServerFamily::greenplum, false,
      {{"c.relkind IN", {row({"701", "v", "-1", null_cell})}, std::nullopt},
       {"SELECT pg_get_viewdef($1::oid, true)", {row({" SELECT 1;\n"})}, std::nullopt}});
  const ObjectRef view{ObjectKind::view, "db", "public", "v", std::nullopt};
  Result<std::string> text = catalog.object_definition(view);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "CREATE VIEW public.v AS\n SELECT 1;");
  EXPECT_TRUE(source_->fake().done());
}

TEST_F(FamilyPaths, SizeFunctionsMissingLeaveSizesAbsent) {
  // The batch fails on the first size function; each query then runs alone.
  std::vector<FakeAnswer> answers = {
      {"c.relkind IN", {row({"700", "r", "5", "Comment"})}, std::nullopt},
      {"FROM pg_attribute a JOIN pg_type t", {}, std::nullopt},
      {"FROM pg_constraint", {}, std::nullopt},
      {"pg_relation_size(x.indexrelid)",
       {},
       testing::server_error("42883", "unknown function: pg_relation_size()")},
      {"FROM pg_attribute a JOIN pg_type t",
       {row({"rowid", "bigint", "f", "unique_rowid()", "", "", "20", "b", "0", "0", null_cell,
             "t"})},
       std::nullopt},
      {"FROM pg_constraint", {}, std::nullopt},
      {"pg_relation_size(x.indexrelid)", {}, testing::server_error("42883", "unknown function")},
      {"NULL::int8 FROM pg_index",
       {row({"t_pkey", "CREATE UNIQUE INDEX t_pkey ON public.t USING btree (rowid)", "t", "t",
             "{rowid}", null_cell})},
       std::nullopt},
      {"x.indisunique AND x.indexprs IS NULL", {row({"701", "rowid", "t"})}, std::nullopt},
      {"c.contype = 'f' AND c.conrelid = $1", {}, std::nullopt},
      {"pg_total_relation_size", {}, testing::server_error("42883", "unknown function")},
  };
  PgCatalog catalog = catalog_for(ServerFamily::cockroachdb, false, std::move(answers));
  Result<TableStructure> structure = catalog.describe_object(kTable);
  ASSERT_TRUE(structure) << structure.error().message;
  EXPECT_EQ(structure->size, std::nullopt);
  ASSERT_EQ(structure->indexes.size(), 1u);
  EXPECT_EQ(structure->indexes[0].size_bytes, std::nullopt);
  // The batch answered the column query with no rows, so this one column can come only from the
  // second, single run.
  ASSERT_EQ(structure->columns.size(), 1u);
  // The identity and generated cells of the row are both empty, yet a column like this must count
  // as generated and must not be editable.
  EXPECT_TRUE(structure->columns[0].generated);
  EXPECT_FALSE(structure->columns[0].editable);
  EXPECT_FALSE(structure->columns[0].identity);
  EXPECT_THAT(structure->row_identity, ElementsAre("rowid"));
  EXPECT_EQ(structure->row_estimate, 5u);
  EXPECT_EQ(structure->comment, "Comment");
  EXPECT_TRUE(source_->fake().done());
}

// SQLSTATE 42501 is not the missing-function code 42883, so no single runs may follow. If they
// did, the next statement would be unscripted and the message would differ from the one expected
// here.
TEST_F(FamilyPaths, OtherErrorsOfTheStructureQueriesFailTheCall) {
  std::vector<FakeAnswer> answers = {
      {"c.relkind IN", {row({"700", "r", "5", null_cell})}, std::nullopt},
      {"FROM pg_attribute a JOIN pg_type t",
       {},
       testing::server_error("42501", "permission denied")},
  };
  PgCatalog catalog = catalog_for(ServerFamily::postgres, false, std::move(answers));
  Result<TableStructure> structure = catalog.describe_object(kTable);
  ASSERT_FALSE(structure);
  EXPECT_EQ(structure.error().message, "permission denied");
  EXPECT_EQ(structure.error().code, "42501");
}

// Older servers cannot tell procedures from functions, so the function count is filtered by true
// and the procedure count by false. With counts 0, 3 and 0 just the functions group appears, after
// the two relations.
TEST_F(FamilyPaths, PreTenTreeCountsEveryRoutineAsAFunction) {
  PgCatalog catalog = catalog_for(
      ServerFamily::greenplum, true,
      {{"NOT EXISTS (SELECT 1 FROM pg_partition_rule pr WHERE pr.parchildrelid = c.oid) ORDER BY "
        "CASE WHEN",
        {row({"public", "t", "r", "-1", null_cell}), row({"public", "m", "m", "0", null_cell})},
        std::nullopt},
       {"p.pronamespace = n.oid AND true), (SELECT count(*) FROM pg_proc p WHERE p.pronamespace = "
        "n.oid AND false)",
        {row({"0", "3", "0"})},
        std::nullopt}});
  const ObjectRef schema{ObjectKind::schema, "db", "public", "public", std::nullopt};
  Result<std::vector<ObjectNode>> nodes = catalog.list_children(schema);
  ASSERT_TRUE(nodes) << nodes.error().message;
  ASSERT_EQ(nodes->size(), 3u);
  // An estimate of -1 means the row count is unknown and becomes absent, while the 0 of the
  // materialized view below is kept as a real value.
  EXPECT_EQ((*nodes)[0].row_estimate, std::nullopt);
  EXPECT_TRUE((*nodes)[0].expandable);
  EXPECT_EQ((*nodes)[1].ref.kind, ObjectKind::materialized_view);
  EXPECT_EQ((*nodes)[1].row_estimate, 0u);
  EXPECT_EQ((*nodes)[2].ref,
            (ObjectRef{ObjectKind::group, "db", "public", "functions", std::nullopt}));
  EXPECT_EQ((*nodes)[2].row_estimate, 3u);
  EXPECT_THAT(source_->databases, ElementsAre("db"));

  // The procedures group can still be asked for by name. Its statement then carries `AND false`
  // and the empty list is a success, not an error.
  PgCatalog groups =
      catalog_for(ServerFamily::postgres, true,
                  {{"WHERE n.nspname = $1 AND false ORDER BY 1, 2", {}, std::nullopt}});
  const ObjectRef procedures{ObjectKind::group, "db", "public", "procedures", std::nullopt};
  ASSERT_TRUE(groups.list_children(procedures));
}

// With no answers scripted, any statement would fail. The source's empty database list shows
// further that not even a connection was asked for.
TEST_F(FamilyPaths, LeavesAndUnknownGroupsNeedNoServer) {
  PgCatalog catalog = catalog_for(ServerFamily::postgres, false, {});
  for (ObjectKind kind :
       {ObjectKind::view, ObjectKind::index, ObjectKind::sequence, ObjectKind::trigger,
        ObjectKind::function, ObjectKind::procedure, ObjectKind::key, ObjectKind::type}) {
    const ObjectRef node{kind, "db", "public", "x", std::nullopt};
    Result<std::vector<ObjectNode>> children = catalog.list_children(node);
    ASSERT_TRUE(children);
    EXPECT_THAT(*children, IsEmpty());
  }
  EXPECT_THAT(source_->databases, IsEmpty());
  // Group names are matched with their case, so `Functions` is unknown although `functions`
  // exists.
  const ObjectRef upper{ObjectKind::group, "db", "public", "Functions", std::nullopt};
  Result<std::vector<ObjectNode>> unknown = catalog.list_children(upper);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown group `Functions`.");
  const ObjectRef no_schema{ObjectKind::group, "db", std::nullopt, "functions", std::nullopt};
  EXPECT_EQ(catalog.list_children(no_schema).error().message, "A schema is required.");
  EXPECT_TRUE(calls().empty());
}

TEST_F(FamilyPaths, ConnectionErrorsComeBackUnchanged) {
  PgCatalog catalog = catalog_for(ServerFamily::postgres, false, {});
  // Set through source_ after the catalog was built, which works because the catalog holds the
  // same object. The monitor made by the catalog must go through that source too.
  source_->connect_error = AppError::network("Timed out");
  EXPECT_EQ(catalog.list_children(std::nullopt).error(), AppError::network("Timed out"));
  EXPECT_EQ(catalog.monitor()->snapshot(1).error(), AppError::network("Timed out"));
}

// The refusal depends on the server version alone, so it has to come before the relation lookup;
// with no answers scripted, a lookup would give an internal error in place of `unsupported`.
TEST_F(FamilyPaths, PreTenSequencesAreRefusedWithoutAQuery) {
  PgCatalog catalog = catalog_for(ServerFamily::postgres, true, {});
  const ObjectRef sequence{ObjectKind::sequence, "db", "public", "s", std::nullopt};
  Result<std::string> text = catalog.object_definition(sequence);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(text.error().message,
            "Sequence definitions need a server built on PostgreSQL 10 or newer.");
  EXPECT_TRUE(calls().empty());
}

TEST_F(FamilyPaths, SchemaModelCaps) {
  struct Case {
    const char* name;
    int tables;
    int columns_each;
    std::size_t kept;
    bool truncated;
  };
  // Two limits are at work, 2000 tables and 40000 rows. 1000 tables of 40 columns give 40000 rows,
  // which reaches the limit and counts as truncated because more rows may exist; 39 columns give
  // 39000 and do not. The 2001st table is dropped and sets the flag.
  const Case cases[] = {
      {"exactly 2000 tables", 2000, 1, 2000, false},
      {"2001 tables", 2001, 1, 2000, true},
      {"the column limit reached", 1000, 40, 1000, true},
      {"one row short of the column limit", 1000, 39, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextRow> rows;
    for (int t = 0; t < c.tables; ++t) {
      for (int col = 0; col < c.columns_each; ++col) {
        // The table number is padded with zeros so that the names sort in the order they are made,
        // t00000 before t00001, as an ordered answer would have them.
        rows.push_back(
            row({"s", fmt::format("t{:05}", t), "r", fmt::format("c{}", col), "int", "t", "f"}));
      }
    }
    PgCatalog catalog =
        catalog_for(ServerFamily::postgres, false,
                    {{"WITH rels AS", std::move(rows), std::nullopt},
                     {"ORDER BY tn.nspname, t.relname, c.conname", {}, std::nullopt}});
    Result<SchemaModel> model = catalog.schema_model(std::string(""), std::string("s"));
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_EQ(model->tables.size(), c.kept);
    EXPECT_EQ(model->truncated, c.truncated);
    // The statement asks for 2001 tables, one more than is kept, which is how a schema of exactly
    // 2000 can be told from a larger one.
    EXPECT_EQ(calls()[0].params, (std::vector<TextValue>{"s", "2001", "40000"}));
    // A null schema parameter means all schemas but the system ones; a given name is compared
    // directly and may be a system schema.
    EXPECT_THAT(calls()[1].sql,
                HasSubstr("(($1::text IS NULL AND tn.nspname NOT LIKE 'pg\\_%' AND tn.nspname <> "
                          "'information_schema') OR tn.nspname = $1) ORDER BY"));
  }
}

TEST_F(FamilyPaths, CockroachAccountsAreOffered) {
  PgCatalog catalog = catalog_for(ServerFamily::cockroachdb, false, {});
  ASSERT_NE(catalog.user_admin(), nullptr);
  EXPECT_EQ(catalog.user_admin()->account_model(), cockroach_account_model());
}

}  // namespace
}  // namespace cv::postgres::catalog
