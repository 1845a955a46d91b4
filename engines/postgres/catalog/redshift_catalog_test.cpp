// The Redshift paths of the catalog operations, against a scripted server:
// the statements sent, and what the answers become.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/postgres/catalog/catalog.hpp"
#include "engines/postgres/catalog/fake_catalog.hpp"

namespace cv::postgres::catalog {
namespace {

using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::FakeSource;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::null_cell;
using testing::row;

// Drives PgCatalog against a scripted Redshift source and checks both the records it returns and
// the statements it sends. Each scripted answer pairs a fragment of SQL with rows or a server
// error, and source_ gives access to the recorded calls. Helper functions supply the answers that
// several tests share, so changing one of them changes the expectations of every test that uses
// it. Assertions that index calls() depend on the order in which the operation sends its
// statements, with the relation lookup ahead of the detail queries.
const ObjectRef kOrders{ObjectKind::table, "dev", "sales", "orders", std::nullopt};

// Answers the pg_class lookup of find_redshift_relation, so the cells follow its select list: oid,
// relkind, row count, comment. Cells are text, as the server sends them; the defaults give ten
// rows and no comment.
FakeAnswer local_relation(std::string oid, std::string relkind, std::string rows = "10",
                          TextValue comment = std::nullopt) {
  return {"c.relkind IN ('r', 'v')", {row({oid, relkind, rows, comment})}, std::nullopt};
}

// Keeps a plain pointer to the source after the catalog has taken ownership of it. The pointer is
// good only while that catalog lives, and each call of catalog_for redirects it to the newest
// source.
struct RedshiftCatalog : ::testing::Test {
  PgCatalog catalog_for(std::vector<FakeAnswer> answers) {
    auto source = std::make_unique<FakeSource>(ServerFamily::redshift, false, std::move(answers));
    // Must be taken before the move below, which leaves the local pointer null.
    source_ = source.get();
    return PgCatalog(std::move(source));
  }
  FakeSource* source_ = nullptr;
};

// The rows cover the three cases of the comment: a local schema has none, an external schema
// without its own gets a generated note naming its source database, and one with its own keeps it.
TEST_F(RedshiftCatalog, SchemaListNotesExternalSchemas) {
  PgCatalog catalog = catalog_for(
      {{"svv_external_schemas",
        {row({"public", "3", null_cell, null_cell}), row({"spectrum", "7", null_cell, "lake"}),
         row({"noted", "1", "Mine", "lake"})},
        std::nullopt}});
  const ObjectRef database{ObjectKind::database, "dev", std::nullopt, "dev", std::nullopt};
  Result<std::vector<ObjectNode>> nodes = catalog.list_children(database);
  ASSERT_TRUE(nodes) << nodes.error().message;
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].comment, std::nullopt);
  EXPECT_EQ((*nodes)[1].comment, "External schema (Spectrum) on lake, read-only");
  EXPECT_EQ((*nodes)[1].row_estimate, 7u);
  EXPECT_EQ((*nodes)[2].comment, "Mine");
  // Fixes both the filter and the order: the comparison with 'public' is false for that schema,
  // and false sorts first, so public leads the list.
  EXPECT_THAT(
      source_->fake().calls()[0].sql,
      HasSubstr(
          "WHERE substr(n.nspname, 1, 3) <> 'pg_' AND n.nspname NOT IN ('information_schema', "
          "'catalog_history') ORDER BY n.nspname <> 'public', n.nspname"));
  // Listing a database node opens that database exactly once.
  EXPECT_THAT(source_->databases, ElementsAre("dev"));
}

// Local and external tables arrive in one union and external ones carry 'r', so both become table
// nodes. The second answer holds the routine counts: two functions, no procedures.
TEST_F(RedshiftCatalog, SchemaContentsListTablesViewsAndRoutineGroups) {
  PgCatalog catalog = catalog_for({
      {"UNION ALL SELECT schemaname::text, tablename::text, 'r', NULL::text FROM "
       "svv_external_tables",
       {row({"sales", "ext", "r", null_cell}), row({"sales", "orders", "r", "Orders"}),
        row({"sales", "v_orders", "v", null_cell})},
       std::nullopt},
      {"FROM pg_proc_info p", {row({"2", "0"})}, std::nullopt},
  });
  const ObjectRef schema{ObjectKind::schema, "dev", "sales", "sales", std::nullopt};
  Result<std::vector<ObjectNode>> nodes = catalog.list_children(schema);
  ASSERT_TRUE(nodes) << nodes.error().message;
  // Three relations and one group: a routine kind with a count of zero gets no node.
  ASSERT_EQ(nodes->size(), 4u);
  EXPECT_EQ((*nodes)[0].ref.kind, ObjectKind::table);
  EXPECT_FALSE((*nodes)[0].expandable);
  EXPECT_EQ((*nodes)[1].comment, "Orders");
  EXPECT_EQ((*nodes)[1].row_estimate, std::nullopt);
  EXPECT_EQ((*nodes)[2].ref.kind, ObjectKind::view);
  EXPECT_EQ((*nodes)[3].ref.kind, ObjectKind::group);
  EXPECT_EQ((*nodes)[3].ref.name, "functions");
  // For a group node the row estimate carries the number of members, whereas the relation nodes
  // above have none.
  EXPECT_EQ((*nodes)[3].row_estimate, 2u);
  EXPECT_EQ(source_->fake().calls()[0].params, (std::vector<TextValue>{"sales"}));
}

// Nothing is scripted, because both requests have to be settled without the server. A table yields
// an empty list, and a group name that Redshift does not offer is an input error.
TEST_F(RedshiftCatalog, TablesAreLeavesAndSequencesAreNoGroup) {
  PgCatalog catalog = catalog_for({});
  EXPECT_THAT(*catalog.list_children(kOrders), IsEmpty());
  const ObjectRef sequences{ObjectKind::group, "dev", "sales", "sequences", std::nullopt};
  Result<std::vector<ObjectNode>> nodes = catalog.list_children(sequences);
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message, "Unknown group `sequences`.");
  EXPECT_EQ(nodes.error().kind, ErrorKind::invalid_input);
  EXPECT_TRUE(source_->fake().calls().empty());
}

// One query serves both routine groups, with the second parameter choosing between them. A null
// prokind is read as 'f', so such a routine counts as a function.
TEST_F(RedshiftCatalog, GroupContentsBindTheProcedureFlag) {
  PgCatalog catalog = catalog_for({{"(COALESCE(p.prokind, 'f') = 'p') = $2",
                                    {row({"load", "integer, text", "Loads"})},
                                    std::nullopt}});
  const ObjectRef group{ObjectKind::group, "dev", "sales", "procedures", std::nullopt};
  Result<std::vector<ObjectNode>> nodes = catalog.list_children(group);
  ASSERT_TRUE(nodes) << nodes.error().message;
  ASSERT_EQ(nodes->size(), 1u);
  // The argument types become the last field of the reference, which keeps overloads of one name
  // apart.
  EXPECT_EQ((*nodes)[0].ref,
            (ObjectRef{ObjectKind::procedure, "dev", "sales", "load", "integer, text"}));
  EXPECT_EQ((*nodes)[0].comment, "Loads");
  EXPECT_EQ(source_->fake().calls()[0].params, (std::vector<TextValue>{"sales", "true"}));
}

// The search text is matched literally: in a_b% both wildcards get a backslash, and the result is
// wrapped in percent signs to match anywhere in a name. The limit is bound as the second
// parameter.
TEST_F(RedshiftCatalog, SearchEscapesThePatternAndLeavesNodesFlat) {
  PgCatalog catalog = catalog_for({{"ORDER BY length(c.relname), c.relname LIMIT $2",
                                    {row({"public", "a_b", "v", null_cell})},
                                    std::nullopt}});
  Result<std::vector<ObjectNode>> nodes = catalog.search_objects("a_b%", 5);
  ASSERT_TRUE(nodes) << nodes.error().message;
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].ref.kind, ObjectKind::view);
  // The row has no database cell, so the database must be filled in by the catalog.
  EXPECT_EQ((*nodes)[0].ref.database, "dev");
  EXPECT_EQ(source_->fake().calls()[0].params, (std::vector<TextValue>{"%a\\_b\\%%", "5"}));
}

// The empty first answer is what sends the lookup on to svv_external_tables. No constraint or size
// query is scripted, since an external table has neither here.
TEST_F(RedshiftCatalog, ExternalTableStructure) {
  PgCatalog catalog = catalog_for({
      {"c.relkind IN ('r', 'v')", {}, std::nullopt},
      {"FROM svv_external_tables WHERE schemaname = $1 AND tablename = $2",
       {row({"s3://lake/orders/", "in", "out", "serde"})},
       std::nullopt},
      {"FROM svv_external_columns",
       {row({"id", "int", "t", "0"}), row({"day", "date", "f", "1"})},
       std::nullopt},
  });
  Result<TableStructure> structure = catalog.describe_object(kOrders);
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_EQ(structure->columns.size(), 2u);
  // The third cell is the result of is_nullable = 'false', so "t" means not null and "f" means
  // nullable.
  EXPECT_FALSE(structure->columns[0].nullable);
  EXPECT_FALSE(structure->columns[0].editable);
  EXPECT_TRUE(structure->columns[1].nullable);
  EXPECT_EQ(structure->comment, "External table at s3://lake/orders/, read-only");
  EXPECT_EQ(structure->size, std::nullopt);
  EXPECT_EQ(structure->row_estimate, std::nullopt);
  EXPECT_THAT(structure->constraints, IsEmpty());
}

// The relation is found in pg_class, but its attribute query returns no rows, and that empty
// answer is what triggers the second column query. An empty list must therefore not be treated as
// an error.
TEST_F(RedshiftCatalog, LateBindingViewTakesItsColumnsFromSvvColumns) {
  PgCatalog catalog = catalog_for({
      local_relation("900", "v", "-1", "A view"),
      {"format_encoding(a.attencodingtype::integer)", {}, std::nullopt},
      {"FROM svv_columns WHERE table_schema = $1 AND table_name = $2",
       {row({"a", "integer", "t"}), row({"b", "text", "f"})},
       std::nullopt},
      {"FROM pg_constraint WHERE conrelid = $1", {}, std::nullopt},
  });
  Result<TableStructure> structure = catalog.describe_object(kOrders);
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_EQ(structure->columns.size(), 2u);
  EXPECT_EQ(structure->columns[0].name, "a");
  EXPECT_FALSE(structure->columns[0].nullable);
  EXPECT_TRUE(structure->columns[1].nullable);
  EXPECT_EQ(structure->comment, "A view");
  EXPECT_EQ(structure->size, std::nullopt);
  // The scripted count of -1 stands for no estimate and must not appear as a number.
  EXPECT_EQ(structure->row_estimate, std::nullopt);
  EXPECT_TRUE(source_->fake().done());
}

// Cells follow the select list of redshift_columns: name, type, not null, default, encoding,
// distribution key, sort position, comment, type oid. The first column has a real encoding and
// both keys; the second has "none", a default, a comment and a name that needs quotes.
FakeAnswer orders_columns() {
  return {"format_encoding(a.attencodingtype::integer)",
          {row({"id", "integer", "t", null_cell, "az64", "t", "1", null_cell, "23"}),
           row({"Full name", "character varying(10)", "f", "'x'::character varying", "none", "f",
                "0", "Who", "1043"})},
          std::nullopt};
}

// Each row takes a different path: a primary key with a quoted column, a foreign key with an
// unqualified target, a row marked 'f' whose text parse_foreign_key refuses, and an exclusion
// constraint that is filtered out.
FakeAnswer orders_constraints() {
  return {"pg_get_constraintdef(oid)::text FROM pg_constraint WHERE conrelid = $1",
          {row({"orders_pkey", "p", R"(PRIMARY KEY (id, "Full name"))"}),
           row({"orders_fk", "f", "FOREIGN KEY (id) REFERENCES customers(cid)"}),
           row({"odd", "f", "REFERENCES x(y)"}), row({"ex", "x", "EXCLUDE (a WITH =)"})},
          std::nullopt};
}

// Combines the shared columns and constraints with a size row, so it covers key marking, foreign
// key parsing and the choice between two row counts.
TEST_F(RedshiftCatalog, TableStructureWithKeysAndSize) {
  PgCatalog catalog = catalog_for({
      local_relation("901", "r", "5"),
      orders_columns(),
      orders_constraints(),
      {"FROM svv_table_info WHERE \"schema\" = $1 AND \"table\" = $2",
       {row({"3", "42"})},
       std::nullopt},
  });
  Result<TableStructure> structure = catalog.describe_object(kOrders);
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_EQ(structure->columns.size(), 2u);
  EXPECT_TRUE(structure->columns[0].primary_key);
  // The key text names this column in quotes, so the flag shows that the quotes are removed before
  // names are compared.
  EXPECT_TRUE(structure->columns[1].primary_key);
  EXPECT_EQ(structure->columns[1].default_value, "'x'::character varying");
  EXPECT_EQ(structure->columns[1].comment, "Who");
  ASSERT_EQ(structure->constraints.size(), 3u);  // the exclusion constraint is dropped
  // The constraint called odd stays in the list above but gives no foreign key, because its
  // definition lacks the leading keywords.
  ASSERT_EQ(structure->foreign_keys.size(), 1u);
  // The definition says only customers, so the schema comes from the referencing table.
  EXPECT_EQ(structure->foreign_keys[0].target,
            (ObjectRef{ObjectKind::table, "dev", "sales", "customers", std::nullopt}));
  ASSERT_TRUE(structure->size);
  // Three blocks of 1048576 bytes each. The whole size is booked on the table, with nothing left
  // for indexes.
  EXPECT_EQ(structure->size->total_bytes, 3145728);
  EXPECT_EQ(structure->size->table_bytes, 3145728);
  EXPECT_EQ(structure->size->index_bytes, 0);
  // The count from svv_table_info replaces the 5 that pg_class gave.
  EXPECT_EQ(structure->row_estimate, 42u);
  EXPECT_THAT(structure->indexes, IsEmpty());
  // The second call is the column query, which must be bound to the oid found by the first.
  EXPECT_EQ(source_->fake().calls()[1].params, (std::vector<TextValue>{"901"}));
}

// A missing size row and a refused size query must end alike: the operation succeeds, the size is
// absent and the count of 5 from pg_class remains.
TEST_F(RedshiftCatalog, TableWithoutSvvTableInfoKeepsThePgClassEstimate) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "size query fails" : "no size row");
    PgCatalog catalog = catalog_for({
        local_relation("901", "r", "5"),
        orders_columns(),
        orders_constraints(),
        {"FROM svv_table_info",
         {},
         failing ? std::optional(testing::server_error("42501", "denied")) : std::nullopt},
    });
    Result<TableStructure> structure = catalog.describe_object(kOrders);
    ASSERT_TRUE(structure) << structure.error().message;
    EXPECT_EQ(structure->size, std::nullopt);
    EXPECT_EQ(structure->row_estimate, 5u);
    // The catalog here is a temporary that is gone after this statement, so source_ must not be
    // used after it in this loop.
    Result<ObjectSummary> summary = catalog_for({
                                                    local_relation("901", "r", "5"),
                                                    {"FROM svv_table_info", {}, std::nullopt},
                                                })
                                        .object_summary(kOrders);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->row_estimate, 5u);
  }
}

// Both lookups come back empty, which is the only way to the not-found error. The names are picked
// so that both need quotes: one has a capital letter, the other is a reserved word.
TEST_F(RedshiftCatalog, MissingObjectsUseTheRedshiftQualifiedName) {
  PgCatalog catalog = catalog_for({
      {"c.relkind IN ('r', 'v')", {}, std::nullopt},
      {"FROM svv_external_tables", {}, std::nullopt},
  });
  const ObjectRef gone{ObjectKind::table, "dev", "Sales", "order", std::nullopt};
  Result<TableStructure> structure = catalog.describe_object(gone);
  ASSERT_FALSE(structure);
  EXPECT_EQ(structure.error().kind, ErrorKind::not_found);
  EXPECT_EQ(structure.error().message, "\"Sales\".\"order\" no longer exists.");
  // Refused before any lookup, so this needs no answers of its own.
  const ObjectRef no_schema{ObjectKind::table, "dev", std::nullopt, "t", std::nullopt};
  EXPECT_EQ(catalog.describe_object(no_schema).error().message, "A schema is required.");
}

// The text printed by the server is used when there is any, and none of the queries for building a
// definition are scripted. The null row is skipped, the others are joined by a line feed, and the
// white space at the end shrinks to a single line feed.
TEST_F(RedshiftCatalog, TableDefinitionPrefersShowTable) {
  PgCatalog catalog = catalog_for({
      local_relation("901", "r"),
      {"SHOW TABLE",
       {row({"CREATE TABLE sales.orders ("}), row({null_cell}), row({"  id integer\n);  \n\n"})},
       std::nullopt},
  });
  // A quote inside the name checks the escaping, which matters because SHOW TABLE is sent as text
  // without parameters.
  const ObjectRef odd{ObjectKind::table, "dev", "sales", "my\"table", std::nullopt};
  Result<std::string> text = catalog.object_definition(odd);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "CREATE TABLE sales.orders (\n  id integer\n);\n");
  const testing::FakeCall& show = source_->fake().calls()[1];
  EXPECT_TRUE(show.simple);
  // Here even the plain schema name is quoted, and the quote inside the table name is doubled.
  EXPECT_EQ(show.sql, "SHOW TABLE \"sales\".\"my\"\"table\"");
}

// The error from SHOW TABLE is swallowed and the definition is assembled from columns, constraints
// and distribution style, which take three further queries.
TEST_F(RedshiftCatalog, TableDefinitionIsBuiltWhenShowTableGivesNothing) {
  PgCatalog catalog = catalog_for({
      local_relation("901", "r", "5", "Orders"),
      {"SHOW TABLE", {}, testing::server_error("42501", "permission denied")},
      orders_columns(),
      orders_constraints(),
      {"SELECT reldiststyle::int4 FROM pg_class WHERE oid = $1", {row({"1"})}, std::nullopt},
  });
  Result<std::string> text = catalog.object_definition(kOrders);
  ASSERT_TRUE(text) << text.error().message;
  // Constraint definitions are copied as the server gave them, so even odd is printed though it
  // does not parse as a foreign key. The encoding "none" prints nothing, the positive sort
  // position gives a compound sort key, and comments follow as separate statements only where
  // there is one.
  EXPECT_EQ(*text,
            "CREATE TABLE sales.orders (\n"
            "  id integer NOT NULL ENCODE az64,\n"
            "  \"Full name\" character varying(10) DEFAULT 'x'::character varying,\n"
            "  CONSTRAINT orders_pkey PRIMARY KEY (id, \"Full name\"),\n"
            "  CONSTRAINT orders_fk FOREIGN KEY (id) REFERENCES customers(cid),\n"
            "  CONSTRAINT odd REFERENCES x(y)\n"
            ")\n"
            "DISTSTYLE KEY\n"
            "DISTKEY (id)\n"
            "COMPOUND SORTKEY (id);\n"
            "\n"
            "COMMENT ON TABLE sales.orders IS 'Orders';\n"
            "COMMENT ON COLUMN sales.orders.\"Full name\" IS 'Who';\n");
}

// The server may return either a bare query or a whole CREATE statement, and only the bare one is
// wrapped. The lower-case sample shows that the check for CREATE ignores case.
TEST_F(RedshiftCatalog, ViewDefinitions) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // In both cases the white space at the end becomes one line feed and the semicolon is not
  // doubled. The leading space of the bare body is kept.
  const Case cases[] = {
      {"a bare body is wrapped", " SELECT 1;\n\n", "CREATE VIEW sales.orders AS\n SELECT 1;\n"},
      {"a stored CREATE is kept", "create or replace view x as select 1;  ",
       "create or replace view x as select 1;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgCatalog catalog = catalog_for({
        local_relation("902", "v"),
        {"SELECT pg_get_viewdef($1::oid, true)::text", {row({c.body})}, std::nullopt},
    });
    Result<std::string> text = catalog.object_definition(kOrders);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.expected);
  }
}

// The three null cells stand for the formats and the serialization library, and each leaves its
// clause out. With part key 0 the only column is an ordinary one, so no partition clause appears
// either.
TEST_F(RedshiftCatalog, ExternalTableDefinition) {
  PgCatalog catalog = catalog_for({
      {"c.relkind IN ('r', 'v')", {}, std::nullopt},
      {"FROM svv_external_tables",
       {row({"s3://b/", null_cell, null_cell, null_cell})},
       std::nullopt},
      {"FROM svv_external_columns", {row({"id", "int", "f", "0"})}, std::nullopt},
  });
  Result<std::string> text = catalog.object_definition(kOrders);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "CREATE EXTERNAL TABLE sales.orders (\n  id int\n)\nLOCATION 's3://b/';\n");
}

// Cells are name, argument types, argument names, return type, volatility, language and body. The
// names "a," pair with the types by position, so the second argument has an empty name. The line
// feeds around the body are there to be trimmed.
FakeAnswer routine_row(std::string volatility = "s") {
  return {
      "FROM pg_proc_info p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_language l",
      {row({"Total", "integer, text", "a,", "numeric", volatility, "plpgsql", "\n  RETURN 1;\n"})},
      std::nullopt};
}

// The two rows printed by SHOW PROCEDURE make up the whole definition; the body in the routine row
// is not used.
TEST_F(RedshiftCatalog, ProcedureDefinitionShowsWithCatalogArguments) {
  PgCatalog catalog = catalog_for({
      routine_row(),
      {"SHOW PROCEDURE", {row({"CREATE PROCEDURE x()"}), row({"AS $$ ... $$;\n"})}, std::nullopt},
  });
  // The argument text of the request is only compared, never spliced.
  const ObjectRef procedure{ObjectKind::procedure, "dev", "sales", "Total", "integer, text"};
  Result<std::string> text = catalog.object_definition(procedure);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "CREATE PROCEDURE x()\nAS $$ ... $$;\n");
  // The requested argument types are bound as a parameter, so they can only select among
  // overloads.
  EXPECT_EQ(source_->fake().calls()[0].params,
            (std::vector<TextValue>{"sales", "Total", "integer, text"}));
  // The name is quoted, but the type list has to stand bare within its parentheses to be read as
  // types.
  EXPECT_EQ(source_->fake().calls()[1].sql, "SHOW PROCEDURE \"sales\".\"Total\"(integer, text)");
}

// With SHOW refused, the routine row alone has to be enough to build the text.
TEST_F(RedshiftCatalog, ProcedureDefinitionIsBuiltWhenShowIsRefused) {
  PgCatalog catalog = catalog_for({
      routine_row(),
      {"SHOW PROCEDURE", {}, testing::server_error("42501", "permission denied")},
  });
  const ObjectRef procedure{ObjectKind::procedure, "dev", "sales", "Total", "integer, text"};
  Result<std::string> text = catalog.object_definition(procedure);
  ASSERT_TRUE(text) << text.error().message;
  // The first argument is printed with its name and the second as a type only. A procedure gets no
  // RETURNS clause and no volatility, though the row holds both.
  EXPECT_EQ(*text,
            "CREATE OR REPLACE PROCEDURE sales.\"Total\"(a integer, text)\nAS $$\nRETURN 1;\n$$ "
            "LANGUAGE plpgsql;\n");
}

// Functions are built straight from the catalog row, without a SHOW statement. The last pair feeds
// a code that is none of the three known ones and must fall back to VOLATILE.
TEST_F(RedshiftCatalog, FunctionDefinitionVolatility) {
  for (auto [code, word] : {std::pair{"i", "IMMUTABLE"}, std::pair{"s", "STABLE"},
                            std::pair{"v", "VOLATILE"}, std::pair{"x", "VOLATILE"}}) {
    SCOPED_TRACE(code);
    PgCatalog catalog = catalog_for({routine_row(code)});
    const ObjectRef function{ObjectKind::function, "dev", "sales", "Total", "integer, text"};
    Result<std::string> text = catalog.object_definition(function);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(
        *text,
        fmt::format("CREATE OR REPLACE FUNCTION sales.\"Total\"(a integer, text)\nRETURNS numeric "
                    "{}\nAS $$\nRETURN 1;\n$$ LANGUAGE plpgsql;\n",
                    word));
  }
}

// Two kinds of refusal: a routine that the server does not find, and kinds of object for which a
// definition is not offered at all.
TEST_F(RedshiftCatalog, DefinitionRefusals) {
  PgCatalog catalog = catalog_for({{"FROM pg_proc_info p", {}, std::nullopt}});
  const ObjectRef function{ObjectKind::function, "dev", "sales", "Gone", std::nullopt};
  Result<std::string> text = catalog.object_definition(function);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::not_found);
  // Unlike the error for tables, this message gives the bare name without schema or quotes.
  EXPECT_EQ(text.error().message, "Gone no longer exists.");
  // A reference without argument types still binds the third parameter, since the statement has a
  // fixed number of them.
  EXPECT_EQ(source_->fake().calls()[0].params[2], "");
  // The kind alone decides here: no schema is given, yet the message is about the definition and
  // not about the missing schema.
  for (ObjectKind kind :
       {ObjectKind::index, ObjectKind::sequence, ObjectKind::trigger, ObjectKind::schema}) {
    const ObjectRef other{kind, "dev", std::nullopt, "x", std::nullopt};
    Result<std::string> refused = catalog.object_definition(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This object has no definition.");
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  }
}

// The last cell of a constraint row tells whether the constraint belongs to the object itself: "t"
// puts it under uses, "f" under used_by. A CHECK definition does not parse as a foreign key and is
// left out of both.
TEST_F(RedshiftCatalog, Dependencies) {
  PgCatalog catalog = catalog_for({
      local_relation("901", "r"),
      {"(k.conrelid = $1 OR k.confrelid = $1)",
       {row({"self_fk", "FOREIGN KEY (parent) REFERENCES orders(id)", "sales", "orders", "t"}),
        row({"lines_fk", "FOREIGN KEY (order_id) REFERENCES sales.orders(id)", "sales", "lines",
             "f"}),
        row({"odd", "CHECK (x)", "sales", "orders", "t"})},
       std::nullopt},
      {"SELECT DISTINCT vn.nspname::text, v.relname::text FROM pg_depend",
       {row({"sales", "mv"})},
       std::nullopt},
  });
  Result<ObjectDependencies> deps = catalog.object_dependencies(kOrders);
  ASSERT_TRUE(deps) << deps.error().message;
  // The self-reference is listed once, under uses, and not again under used_by.
  ASSERT_EQ(deps->uses.size(), 1u);
  EXPECT_EQ(deps->uses[0].relation, "foreign key self_fk");
  EXPECT_EQ(deps->uses[0].object,
            (ObjectRef{ObjectKind::table, "dev", "sales", "orders", std::nullopt}));
  ASSERT_EQ(deps->used_by.size(), 2u);
  EXPECT_EQ(deps->used_by[0].object.name, "lines");
  EXPECT_EQ(deps->used_by[0].relation, "foreign key lines_fk");
  // Views come from a second query and are listed after the referencing tables.
  EXPECT_EQ(deps->used_by[1].object,
            (ObjectRef{ObjectKind::view, "dev", "sales", "mv", std::nullopt}));
  EXPECT_EQ(deps->used_by[1].relation, "view");
}

// A view reports no estimate even though pg_class offers 9, and an external table has no count to
// offer.
TEST_F(RedshiftCatalog, SummaryOfViewsAndExternalTablesIsEmpty) {
  PgCatalog view = catalog_for({local_relation("902", "v", "9")});
  EXPECT_EQ(view.object_summary(kOrders)->row_estimate, std::nullopt);
  PgCatalog external = catalog_for({{"c.relkind IN ('r', 'v')", {}, std::nullopt},
                                    {"FROM svv_external_tables",
                                     {row({"s3://", null_cell, null_cell, null_cell})},
                                     std::nullopt}});
  EXPECT_EQ(external.object_summary(kOrders)->row_estimate, std::nullopt);
  PgCatalog table = catalog_for(
      {local_relation("901", "r", "9"), {"svv_table_info", {row({"1", "12"})}, std::nullopt}});
  // Of the two counts, 9 from pg_class and 12 from svv_table_info, the latter wins.
  EXPECT_EQ(table.object_summary(kOrders)->row_estimate, 12u);
}

// The model takes two queries: one row per column, gathered into tables, and then the key
// definitions, which are parsed from their text. The row called bad has the foreign key code but
// no usable text and must be dropped without failing the model.
TEST_F(RedshiftCatalog, SchemaModelReadsKeysFromDefinitions) {
  PgCatalog catalog = catalog_for({
      {"WHERE c.relkind IN ('r', 'v') AND (($1::text IS NULL AND substr(n.nspname, 1, 3) <> 'pg_'",
       {row({"sales", "orders", "r", "id", "integer", "f"}),
        row({"sales", "orders", "r", "Full name", "text", "t"}),
        row({"sales", "v", "v", "id", "integer", "t"})},
       std::nullopt},
      {"WHERE k.contype IN ('p', 'f')",
       {row({"sales", "orders", "pk", "p", R"(PRIMARY KEY (id, "Full name"))"}),
        row({"sales", "orders", "fk", "f", "FOREIGN KEY (id) REFERENCES other.c(x)"}),
        row({"sales", "orders", "bad", "f", "nonsense"})},
       std::nullopt},
  });
  Result<SchemaModel> model = catalog.schema_model(std::nullopt, std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  ASSERT_EQ(model->tables.size(), 2u);
  EXPECT_EQ(model->tables[0].object,
            (ObjectRef{ObjectKind::table, "dev", "sales", "orders", std::nullopt}));
  // Nothing in the column rows marks a key; the flag comes from the parsed PRIMARY KEY text.
  EXPECT_TRUE(model->tables[0].columns[0].primary_key);
  EXPECT_TRUE(model->tables[0].columns[1].primary_key);
  EXPECT_FALSE(model->tables[0].columns[0].nullable);
  EXPECT_EQ(model->tables[1].object.kind, ObjectKind::view);
  // The view also has a column named id, so this shows that key columns are matched per table and
  // not by name alone.
  EXPECT_FALSE(model->tables[1].columns[0].primary_key);
  ASSERT_EQ(model->foreign_keys.size(), 1u);
  // A qualified target keeps its own schema instead of taking that of the referencing table.
  EXPECT_EQ(model->foreign_keys[0].target.schema, "other");
  EXPECT_FALSE(model->truncated);
  // Without a schema filter the first parameter is bound as null, which selects the branch of the
  // condition that leaves out pg_ schemas.
  EXPECT_EQ(source_->fake().calls()[0].params, (std::vector<TextValue>{std::nullopt, "40000"}));
}

// A caller has to test user_admin for null before using it, while the monitor is present for
// Redshift too.
TEST_F(RedshiftCatalog, NoAccountAdministration) {
  PgCatalog catalog = catalog_for({});
  EXPECT_EQ(catalog.user_admin(), nullptr);
  EXPECT_NE(catalog.monitor(), nullptr);
}

}  // namespace
}  // namespace cv::postgres::catalog
