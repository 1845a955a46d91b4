// Multi-row INSERT statements and their batch sizes.
#include "core/sql/multi_insert.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

// All three name parts are set so the expected SQL can show which ones a dialect uses: MySQL
// qualifies with the database "shop", the others tested here with the schema "public".
ObjectRef import_target() {
  ObjectRef object;
  object.database = "shop";
  object.schema = "public";
  object.name = "items";
  return object;
}

// The declared types matter, since they decide the casts: PostgreSQL casts both columns, SQL
// Server only the integer one.
TableStructure import_table() {
  TableStructure table;
  StructureColumn id;
  id.name = "id";
  id.data_type = "integer";
  StructureColumn name;
  name.name = "name";
  name.data_type = "text";
  table.columns = {id, name};
  return table;
}

const std::vector<std::string> kIdName = {"id", "name"};

TEST(BuildInsertRows, PlaceholdersNumberedRowByRow) {
  // The absent value still takes a placeholder ($4) and an entry in the parameters, so numbering
  // stays row by row: second row, second of two columns gives 1 * 2 + 2 = 4.
  const std::vector<InsertRow> rows = {{"1", "a"}, {"2", std::nullopt}, {"3", "c"}};
  auto statement =
      build_insert_rows(postgres_dialect(), import_target(), import_table(), kIdName, rows, false);
  ASSERT_TRUE(statement.has_value()) << statement.error().message;
  EXPECT_EQ(statement->sql,
            "INSERT INTO \"public\".\"items\" (\"id\", \"name\") VALUES ($1::integer, "
            "$2::text), ($3::integer, $4::text), ($5::integer, "
            "$6::text)");
  EXPECT_EQ(statement->params, (BoundValues{"1", "a", "2", std::nullopt, "3", "c"}));
  EXPECT_EQ(statement->rows, 3u);
}

TEST(BuildInsertRows, DialectMultiRowForms) {
  struct Case {
    const char* name;
    const SqlDialect& dialect;
    std::vector<InsertRow> rows;
    bool literals;
    const char* sql;
  };
  // Oracle's several rows repeat the whole INTO clause while the bind numbers run on (:3, :4); a
  // single row falls back to a plain INSERT. With literals, a quote is doubled, the id is quoted
  // like text, and an absent value becomes a bare NULL.
  const Case cases[] = {
      {"oracle several rows",
       oracle_dialect(),
       {{"1", "a"}, {"2", "b"}},
       false,
       "INSERT ALL INTO \"public\".\"items\" (\"id\", \"name\") VALUES (:1, :2) INTO "
       "\"public\".\"items\" (\"id\", \"name\") VALUES (:3, :4) SELECT 1 FROM DUAL"},
      {"oracle one row",
       oracle_dialect(),
       {{"1", "a"}},
       false,
       "INSERT INTO \"public\".\"items\" (\"id\", \"name\") VALUES (:1, :2)"},
      {"mysql literals",
       mysql_dialect(),
       {{"1", "it's"}, {std::nullopt, "b"}},
       true,
       "INSERT INTO `shop`.`items` (`id`, `name`) VALUES ('1', 'it''s'), (NULL, 'b')"},
      {"sql server",
       sqlserver_dialect(),
       {{"1", "a"}},
       false,
       "INSERT INTO [public].[items] ([id], [name]) VALUES (CAST(@P1 AS integer), @P2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto statement =
        build_insert_rows(c.dialect, import_target(), import_table(), kIdName, c.rows, c.literals);
    ASSERT_TRUE(statement.has_value()) << statement.error().message;
    EXPECT_EQ(statement->sql, c.sql);
    // Checks both directions: literals leave nothing to bind, and every bound case has at least
    // one value.
    EXPECT_EQ(statement->params.empty(), c.literals);
  }
}

TEST(BuildInsertRows, Refusals) {
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::vector<InsertRow> rows;
    const char* message;
  };
  const char* kWidth = "import row width does not match the column mapping";
  // The first case puts the short row second, so checking only the first row would not pass. In
  // the last case the row is too narrow as well, so its message proves that columns are resolved
  // first; "Name" against "name" shows that case counts.
  const Case cases[] = {
      {"one value too few after good rows", kIdName, {{"1", "a"}, {"2"}}, kWidth},
      {"one value too many", kIdName, {{"1", "a", "x"}}, kWidth},
      {"unknown column before any row", {"id", "Name"}, {{"1"}}, "Unknown column `Name`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto statement = build_insert_rows(postgres_dialect(), import_target(), import_table(),
                                       c.columns, c.rows, false);
    ASSERT_FALSE(statement.has_value());
    EXPECT_EQ(statement.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(statement.error().message, c.message);
  }
}

TEST(InsertRowsPerStatement, SmallerOfTheLimitsWithinOneAndFiveHundred) {
  struct Case {
    const char* name;
    const SqlDialect& dialect;
    std::size_t columns;
    std::size_t rows;
  };
  // For SQL Server, 285 rows of 7 columns bind 1995 values and 286 would bind 2002, while 20 rows
  // of 100 bind exactly 2000. Redshift's 327 rows bind 32700. Zero columns must not divide by
  // zero, and 3000 columns must still yield one row.
  const Case cases[] = {
      {"65535 parameters, 7 columns", postgres_dialect(), 7, 500},
      {"sql server, 7 columns", sqlserver_dialect(), 7, 285},
      {"sql server, 1 column: the row limit", sqlserver_dialect(), 1, 500},
      {"sql server, 100 columns", sqlserver_dialect(), 100, 20},
      {"sql server, 3000 columns: at least one", sqlserver_dialect(), 3000, 1},
      {"no columns count as one", sqlserver_dialect(), 0, 500},
      {"redshift, 100 columns", redshift_dialect(), 100, 327},
      {"cassandra", cql_dialect(), 7, 1},
      {"dynamodb", partiql_dialect(), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(insert_rows_per_statement(c.dialect, c.columns), c.rows);
  }
}

}  // namespace
}  // namespace cv
