// The registry table. Adding an engine is one line here: its maker in place
// of kNotBuilt, for each kind the engine's factory serves.
#include "app/state/engine_registry.hpp"

#include <fmt/format.h>

#include "core/catalogue.hpp"
#include "core/engine/engine.hpp"
#include "engines/cassandra/factory.hpp"
#include "engines/bigquery/factory.hpp"
#include "engines/clickhouse/factory.hpp"
#include "engines/duckdb/factory.hpp"
#include "engines/elasticsearch/factory.hpp"
#include "engines/dynamodb/factory.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/oracle/factory.hpp"
#include "engines/postgres/factory.hpp"
#include "engines/mongodb/factory.hpp"
#include "engines/neo4j/factory.hpp"
#include "engines/snowflake/factory.hpp"
#include "engines/redis/factory.hpp"
#include "engines/sqlite/factory.hpp"
#include "engines/sqlite_http/factory.hpp"
#include "engines/sqlserver/factory.hpp"
#include "engines/vertica/factory.hpp"

namespace cv::app {
namespace {

constexpr std::shared_ptr<EngineFactory> (*kNotBuilt)(EngineKind) = nullptr;

constexpr EngineRegistryLine kRegistry[] = {
    {EngineKind::postgres, &postgres::make_postgres_factory},       // PostgreSQL family factory
    {EngineKind::cockroachdb, &postgres::make_postgres_factory},    // PostgreSQL family factory
    {EngineKind::redshift, &postgres::make_postgres_factory},       // PostgreSQL family factory
    {EngineKind::greenplum, &postgres::make_postgres_factory},      // PostgreSQL family factory
    {EngineKind::sqlserver, &sqlserver::make_sqlserver_factory},  // SQL Server factory
    {EngineKind::oracle, &oracle::make_oracle_factory},  // Oracle factory
    {EngineKind::clickhouse, &clickhouse::make_clickhouse_factory},  // ClickHouse factory
    {EngineKind::duckdb, &duckdb::make_duckdb_factory},  // DuckDB factory
    {EngineKind::sqlite, &sqlite::make_sqlite_factory},  // SQLite factory
    {EngineKind::libsql, sqlite_http::make_libsql_factory},
    {EngineKind::d1, sqlite_http::make_d1_factory},
    {EngineKind::snowflake, &snowflake::make_snowflake_factory},  // Snowflake factory
    {EngineKind::bigquery, &bigquery::make_bigquery_factory},  // BigQuery factory
    {EngineKind::vertica, &vertica::make_vertica_factory},  // Vertica factory
    {EngineKind::mongodb, &mongodb::make_mongo_factory},  // MongoDB factory
    {EngineKind::dynamodb, &dynamodb::make_dynamo_factory},  // DynamoDB factory
    {EngineKind::redis, &redis::make_redis_factory},  // Redis family factory
    {EngineKind::valkey, &redis::make_redis_factory},  // Redis family factory
    {EngineKind::dragonfly, &redis::make_redis_factory},  // Redis family factory
    {EngineKind::cassandra, &cassandra::make_cassandra_factory},  // Cassandra family factory
    {EngineKind::scylladb, &cassandra::make_cassandra_factory},   // Cassandra family factory
    {EngineKind::elasticsearch, &elasticsearch::make_elasticsearch_factory},  // Elasticsearch factory
    {EngineKind::neo4j, &neo4j::make_neo4j_factory},  // Neo4j factory
    {EngineKind::mysql, &mysql::make_mysql_factory},          // MySQL family factory
    {EngineKind::mariadb, &mysql::make_mysql_factory},        // MySQL family factory
    {EngineKind::singlestore, &mysql::make_mysql_factory},    // MySQL family factory
};
static_assert(std::size(kRegistry) == kEngineKindCount);

}  // namespace

Result<std::shared_ptr<EngineFactory>> EngineRegistry::find(EngineKind kind) const {
  const auto index = static_cast<std::size_t>(kind);
  if (index < factories_.size() && factories_[index]) return factories_[index];
  return std::unexpected(AppError::unsupported(
      fmt::format("{} is not available in this build yet.", engine_display_name(kind))));
}

bool EngineRegistry::available(EngineKind kind) const {
  const auto index = static_cast<std::size_t>(kind);
  return index < factories_.size() && factories_[index] != nullptr;
}

std::span<const EngineRegistryLine> engine_registry_lines() { return kRegistry; }

EngineRegistry build_engine_registry() {
  EngineRegistry::Factories factories;
  for (const EngineRegistryLine& line : kRegistry) {
    factories[static_cast<std::size_t>(line.kind)] = line.make ? line.make(line.kind) : nullptr;
  }
  return EngineRegistry(std::move(factories));
}

}  // namespace cv::app
