// Which framework a migration table belongs to, and the query that reads
// it, by cases.
#include "core/schema/migration_tables.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv {
namespace {

SchemaTable table(std::string name, std::vector<std::string> columns) {
  SchemaTable t;
  t.object.kind = ObjectKind::table;
  t.object.database = "app";
  t.object.schema = "public";
  t.object.name = std::move(name);
  for (std::string& c : columns) t.columns.push_back(SchemaColumn{std::move(c), "text", true, false});
  return t;
}

// The first framework in order wins; names and columns ignore ASCII case.
TEST(MatchMigrationTable, FirstFrameworkWhoseNameAndColumnsMatch) {
  struct Case {
    const char* name;
    SchemaTable table;
    const char* framework;  // null: not a migration table
  } cases[] = {
      {"both pairs: the earlier framework", table("migrations", {"id", "migration", "batch", "timestamp", "name"}), "Laravel"},
      {"timestamp and name alone", table("migrations", {"id", "timestamp", "name"}), "TypeORM"},
      {"neither pair", table("migrations", {"id", "name"}), nullptr},
      {"dirty makes it golang-migrate", table("schema_migrations", {"version", "dirty"}), "golang-migrate"},
      {"without dirty it is Rails", table("schema_migrations", {"version"}), "Rails"},
      {"letter case of name and columns", table("DJANGO_MIGRATIONS", {"ID", "App", "NAME", "applied"}), "Django"},
      {"a name one letter longer", table("django_migrationss", {"app", "name", "applied"}), nullptr},
      {"Prisma", table("_prisma_migrations", {"id", "migration_name", "finished_at", "started_at"}), "Prisma"},
      {"Flyway needs all three", table("flyway_schema_history", {"installed_rank", "version"}), nullptr},
      {"Sequelize", table("sequelizemeta", {"name"}), "Sequelize"},
      {"Knex", table("knex_migrations", {"id", "name", "batch", "migration_time"}), "Knex"},
      {"Alembic", table("alembic_version", {"version_num"}), "Alembic"},
      {"a non-ASCII letter must match exactly", table("migrat\xc4\xb1ons", {"migration", "batch"}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MigrationFramework* found = match_migration_table(c.table);
    if (c.framework == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->name, c.framework);
    }
  }
}

// Plain column words carry the dialect's quotes, NULL, literals and CASE
// expressions do not; each field is cast to text and 500 rows are read.
TEST(MigrationHistoryQuery, QuotesPlainWordsOnlyAndLimitsTheRows) {
  const auto framework = [](std::string_view name) {
    for (const MigrationFramework& f : migration_frameworks()) {
      if (f.name == name) return f;
    }
    ADD_FAILURE() << name;
    return migration_frameworks().front();
  };
  const SchemaTable pg = table("_prisma_migrations", {});
  EXPECT_EQ(migration_history_query(dialect_for_flavor(Flavor::postgres), framework("Prisma"), pg),
            "SELECT \"id\"::text, \"migration_name\"::text, \"finished_at\"::text, CASE WHEN "
            "rolled_back_at IS NOT NULL THEN 'rolled back' WHEN finished_at IS NULL THEN 'failed' ELSE "
            "'applied' END::text, NULL::text FROM \"public\".\"_prisma_migrations\" ORDER BY "
            "\"started_at\" DESC LIMIT 500");
  SchemaTable my = pg;
  my.object.schema.reset();
  my.object.name = "flyway_schema_history";
  EXPECT_EQ(migration_history_query(dialect_for_flavor(Flavor::mysql), framework("Flyway"), my),
            "SELECT CAST(coalesce(version, script) AS CHAR), CAST(`description` AS CHAR), "
            "CAST(`installed_on` AS CHAR), CAST(CASE WHEN success THEN 'applied' ELSE 'failed' END AS "
            "CHAR), CAST(`installed_rank` AS CHAR) FROM `app`.`flyway_schema_history` ORDER BY "
            "`installed_rank` DESC LIMIT 500");
}

// A table recognised without regard to case is read by its own column
// names, in plain words and inside expressions alike (a quoted literal is
// left alone); once the query quoted the framework's lower-case names and
// failed on "DJANGO_migrations".
TEST(MigrationHistoryQuery, NamesTheColumnsAsTheTableSpellsThem) {
  const auto framework = [](std::string_view name) {
    for (const MigrationFramework& f : migration_frameworks()) {
      if (f.name == name) return f;
    }
    ADD_FAILURE() << name;
    return migration_frameworks().front();
  };
  const SqlDialect& pg = dialect_for_flavor(Flavor::postgres);
  EXPECT_EQ(migration_history_query(pg, framework("Django"),
                                    table("DJANGO_migrations", {"ID", "APP", "NAME", "APPLIED"})),
            "SELECT \"NAME\"::text, \"APP\"::text, \"APPLIED\"::text, 'applied'::text, NULL::text FROM "
            "\"public\".\"DJANGO_migrations\" ORDER BY \"ID\" DESC LIMIT 500");
  EXPECT_EQ(migration_history_query(pg, framework("golang-migrate"), table("schema_migrations", {"Version", "Dirty"})),
            "SELECT \"Version\"::text, NULL::text, NULL::text, CASE WHEN \"Dirty\" THEN 'dirty' ELSE 'applied' "
            "END::text, NULL::text FROM \"public\".\"schema_migrations\" ORDER BY \"Version\" DESC LIMIT 500");
}

}  // namespace
}  // namespace cv
