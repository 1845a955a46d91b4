// The names of the database products (EngineKind) and of the query languages
// of live sessions (Flavor). Tiny on purpose: many headers name these.
#pragma once

#include <cstdint>

namespace cv {

// The number is the catalogue index and the engine registry key; never reorder.
enum class EngineKind : std::uint8_t {
  postgres = 0,
  mysql = 1,
  mariadb = 2,
  singlestore = 3,
  sqlite = 4,
  sqlserver = 5,
  oracle = 6,
  cockroachdb = 7,
  redshift = 8,
  greenplum = 9,
  clickhouse = 10,
  duckdb = 11,
  snowflake = 12,
  bigquery = 13,
  vertica = 14,
  redis = 15,
  valkey = 16,
  dragonfly = 17,
  mongodb = 18,
  dynamodb = 19,
  cassandra = 20,
  scylladb = 21,
  elasticsearch = 22,
  neo4j = 23,
  libsql = 24,
  d1 = 25,
};
inline constexpr int kEngineKindCount = 26;

// The query language of a session.
enum class Flavor : std::uint8_t {
  postgres = 0,
  mysql = 1,
  sqlserver = 2,
  oracle = 3,
  clickhouse = 4,
  duckdb = 5,
  sqlite = 6,
  snowflake = 7,
  bigquery = 8,
  vertica = 9,
  mongodb = 10,
  partiql = 11,
  redis = 12,
  cql = 13,
  query_dsl = 14,
  cypher = 15,
};
inline constexpr int kFlavorCount = 16;

}  // namespace cv
