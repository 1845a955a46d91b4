// New schemas, databases and keyspaces: each dialect's quoting, the names
// refused before anything is written, and the kinds an engine lacks.
#include "core/schema/create_container_sql.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

// Feeds tables of cases through create_container_statement and compares one string per case. A
// success is flattened to its SQL and a failure to "kind: message", so the same expected column
// serves both the quoting table and the refusal table, and a refusal must match in error kind as
// well as wording. The wire names and the existence query are checked directly, without the table.
std::string outcome(const Result<std::string>& built) {
  if (!built) return fmt::format("{}: {}", error_kind_name(built.error().kind), built.error().message);
  return *built;
}

struct Case {
  const char* name;
  Flavor flavor;
  ContainerKind kind;
  // A std::string rather than a const char*, so that a name with a NUL inside keeps its full
  // length.
  std::string object_name;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Every case fails at the same EXPECT_EQ, so the trace is what tells which row broke.
    // EXPECT_EQ does not stop the loop, and later rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(create_container_statement(dialect_for_flavor(c.flavor), c.kind,
                                                 c.object_name)),
              c.expected);
  }
}

// A closing quote character inside a name must come out doubled, or it would end the identifier
// early: a]b becomes [a]]b], and shop`v2 becomes `shop``v2`. The DROP DATABASE text therefore
// stays part of one name.
TEST(CreateContainerStatement, QuotesTheNameInEachDialect) {
  const std::vector<Case> cases = {
      {"postgres schema keeps case", Flavor::postgres, ContainerKind::schema, "Sales",
       R"(CREATE SCHEMA "Sales")"},
      {"postgres database doubles quotes", Flavor::postgres, ContainerKind::database,
       R"(shop"; DROP DATABASE x; --)", R"(CREATE DATABASE "shop""; DROP DATABASE x; --")"},
      {"mysql backticks", Flavor::mysql, ContainerKind::database, "shop`v2",
       "CREATE DATABASE `shop``v2`"},
      {"sql server brackets", Flavor::sqlserver, ContainerKind::schema, "a]b",
       "CREATE SCHEMA [a]]b]"},
      {"sql server database", Flavor::sqlserver, ContainerKind::database, "shop",
       "CREATE DATABASE [shop]"},
      {"snowflake schema", Flavor::snowflake, ContainerKind::schema, "raw",
       R"(CREATE SCHEMA "raw")"},
      {"clickhouse database", Flavor::clickhouse, ContainerKind::database, "logs",
       "CREATE DATABASE `logs`"},
      {"duckdb schema", Flavor::duckdb, ContainerKind::schema, "stage", R"(CREATE SCHEMA "stage")"},
      {"vertica schema", Flavor::vertica, ContainerKind::schema, "st", R"(CREATE SCHEMA "st")"},
      {"unicode name", Flavor::postgres, ContainerKind::schema, "Verkäufe",
       "CREATE SCHEMA \"Verkäufe\""},
      {"cql keyspace", Flavor::cql, ContainerKind::database, "Shop",
       R"(CREATE KEYSPACE "Shop" WITH replication = {'class': 'SimpleStrategy', 'replication_factor': 1})"},
  };
  run(cases);
}

// Each row has a single reason to fail: the bad names use a kind their flavor supports, so they
// get as far as the name check, while the missing kinds use the valid name x.
TEST(CreateContainerStatement, RefusesBadNamesAndMissingKinds) {
  // One byte past the limit of 128; the last check of this test takes exactly 128 and must
  // succeed, which pins the boundary from both sides.
  const std::string too_long(129, 'a');
  const std::vector<Case> cases = {
      {"empty", Flavor::postgres, ContainerKind::schema, "",
       "invalid_input: The schema name must be 1\u2013128 characters."},
      {"blank", Flavor::mysql, ContainerKind::database, "  ",
       "invalid_input: The database name must be 1\u2013128 characters."},
      {"nul inside", Flavor::postgres, ContainerKind::database, std::string("a\0b", 3),
       "invalid_input: The database name must be 1\u2013128 characters."},
      {"line break", Flavor::sqlserver, ContainerKind::schema, "a\nb",
       "invalid_input: The schema name must be 1\u2013128 characters."},
      {"one byte too long", Flavor::postgres, ContainerKind::schema, too_long,
       "invalid_input: The schema name must be 1\u2013128 characters."},
      {"mysql has no separate schema", Flavor::mysql, ContainerKind::schema, "x",
       "unsupported: This connection cannot create a schema."},
      {"duckdb database is a file", Flavor::duckdb, ContainerKind::database, "x",
       "unsupported: This connection cannot create a database."},
      {"sqlite", Flavor::sqlite, ContainerKind::schema, "x",
       "unsupported: This connection cannot create a schema."},
      {"oracle", Flavor::oracle, ContainerKind::database, "x",
       "unsupported: This connection cannot create a database."},
  };
  run(cases);
  EXPECT_TRUE(create_container_statement(postgres_dialect(), ContainerKind::schema,
                                         std::string(128, 'a')));
}

// The match is exact and case-sensitive, so "Database" gives none. "keyspace" gives none as well:
// a CQL keyspace is asked for as "database".
TEST(ContainerKind, ReadsOnlyItsWireNames) {
  EXPECT_EQ(container_kind_from_name("schema"), ContainerKind::schema);
  EXPECT_EQ(container_kind_from_name("database"), ContainerKind::database);
  EXPECT_EQ(container_kind_from_name("Database"), std::nullopt);
  EXPECT_EQ(container_kind_from_name("keyspace"), std::nullopt);
}

// The expected text holds a placeholder in the dialect's own form, $1 or ?, and no name. SQLite
// and MongoDB stand for the flavors that reach the default branch and get no query.
TEST(DatabaseExistsQuery, TakesTheNameAsAParameter) {
  EXPECT_EQ(database_exists_query(postgres_dialect()),
            "SELECT 1 FROM pg_database WHERE datname = $1");
  EXPECT_EQ(database_exists_query(mysql_dialect()),
            "SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?");
  EXPECT_EQ(database_exists_query(sqlite_dialect()), std::nullopt);
  EXPECT_EQ(database_exists_query(mongo_dialect()), std::nullopt);
}

}  // namespace
}  // namespace cv
