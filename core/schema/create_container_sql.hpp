// The statements that create an empty schema or database (a keyspace on
// CQL), for the engines whose dialects have them. Pure text: the name is
// checked and quoted, never spliced.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine_kind.hpp"
#include "core/error.hpp"

namespace cv {

class SqlDialect;

enum class ContainerKind : std::uint8_t { schema, database };

inline constexpr std::array<std::string_view, 2> kContainerKindNames = {"schema", "database"};

// The kind of a wire name, none for any other text.
std::optional<ContainerKind> container_kind_from_name(std::string_view name);

// Whether a `kind` can be created on `flavor`: schemas on PostgreSQL, SQL
// Server, Snowflake, DuckDB and Vertica; databases on PostgreSQL, the MySQL
// family, SQL Server, Snowflake, ClickHouse and CQL (as a keyspace).
bool can_create_container(Flavor flavor, ContainerKind kind);

// CREATE SCHEMA / CREATE DATABASE with the name quoted by `dialect`; on CQL
// a database is a keyspace with one replica under SimpleStrategy. A name
// refused by check_object_name fails with invalid_input "The schema name
// must be 1–128 characters." (or "The database name ..."); a kind the
// flavor lacks fails with unsupported.
Result<std::string> create_container_statement(const SqlDialect& dialect, ContainerKind kind,
                                               std::string_view name);

// A read statement with one parameter, the database name, that answers a
// row when that database exists: on PostgreSQL and the MySQL family (the
// engines whose restore tools need the database made first); none on the
// others.
std::optional<std::string> database_exists_query(const SqlDialect& dialect);

}  // namespace cv
