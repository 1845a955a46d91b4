// CREATE SCHEMA, CREATE DATABASE and CREATE KEYSPACE.
#include "core/schema/create_container_sql.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/schema/column_sql.hpp"

namespace cv {

// Maps wire names to container kinds and builds the matching SQL text, without running any of it.
// The statement builder asks can_create_container before it looks at the name, so an unsupported
// pair fails as unsupported even when the name is bad too, and the name is quoted only once it has
// passed its check. A kind's numeric value is also its index into kContainerKindNames, so the enum
// and that array must keep the same order.
std::optional<ContainerKind> container_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kContainerKindNames.size(); ++i) {
    if (kContainerKindNames[i] == name) return static_cast<ContainerKind>(i);
  }
  return std::nullopt;
}

bool can_create_container(Flavor flavor, ContainerKind kind) {
  switch (flavor) {
    case Flavor::postgres:
    case Flavor::sqlserver:
    case Flavor::snowflake: return true;
    case Flavor::duckdb:
    case Flavor::vertica: return kind == ContainerKind::schema;
    // The MySQL family's schema is a database; offering both would make
    // the same thing twice.
    case Flavor::mysql:
    case Flavor::clickhouse:
    case Flavor::cql: return kind == ContainerKind::database;
    // A flavor not listed above is refused for both kinds, so a new engine creates nothing until
    // it gets a case here.
    default: return false;
  }
}

Result<std::string> create_container_statement(const SqlDialect& dialect, ContainerKind kind,
                                               std::string_view name) {
  const std::string_view word = kContainerKindNames[static_cast<std::size_t>(kind)];
  if (!can_create_container(dialect.flavor(), kind)) {
    return std::unexpected(
        AppError::unsupported(fmt::format("This connection cannot create a {}.", word)));
  }
  CV_TRY(check_object_name(fmt::format("The {} name", word), name));
  const std::string quoted = dialect.quote_identifier(name);
  // CQL requires a replication map when a keyspace is created. The doubled braces are fmt escapes
  // that print as single ones; only the lone {} takes the quoted name.
  if (dialect.flavor() == Flavor::cql) {
    return fmt::format(
        "CREATE KEYSPACE {} WITH replication = {{'class': 'SimpleStrategy', "
        "'replication_factor': 1}}",
        quoted);
  }
  return fmt::format("CREATE {} {}", kind == ContainerKind::schema ? "SCHEMA" : "DATABASE",
                     quoted);
}

// The name is left for the caller to bind as a raw value, not a quoted identifier, because it is
// compared with catalog text.
std::optional<std::string> database_exists_query(const SqlDialect& dialect) {
  switch (dialect.flavor()) {
    case Flavor::postgres:
      return fmt::format("SELECT 1 FROM pg_database WHERE datname = {}", dialect.placeholder(1));
    case Flavor::mysql:
      return fmt::format("SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = {}",
                         dialect.placeholder(1));
    default: return std::nullopt;
  }
}

}  // namespace cv
