// The catalogue rows, the per-factory feature flags and the engine name
// tables.
#include "core/catalogue.hpp"

#include "core/json/writer.hpp"

namespace cv {
namespace {

using K = EngineKind;
using G = EngineGroup;
using P = EnginePriority;
// For the rows without a default port: the local file engines SQLite and DuckDB, and BigQuery.
inline constexpr std::optional<std::uint16_t> kNoPort = std::nullopt;

// name, mark, language, summary, versions, hue, default_port, engine, group, priority
constexpr std::array<EngineInfo, kEngineKindCount> kCatalogue{{
    {"PostgreSQL", "Pg", "SQL", "5432 · SQL · v12–17",
     "Versions 12–17 · also Timescale, Supabase, Neon", 250, 5432, K::postgres, G::relational,
     P::mvp},
    {"MySQL", "My", "SQL", "3306 · SQL · v5.7–8.4", "Versions 5.7–8.4", 220, 3306, K::mysql,
     G::relational, P::p0},
    {"MariaDB", "Ma", "SQL", "3306 · SQL · v10.6–11", "Versions 10.6–11 · MySQL adapter", 60, 3306,
     K::mariadb, G::relational, P::p0},
    {"SingleStore", "S2", "SQL", "3306 · MySQL wire · v8–9",
     "Versions 8–9 (tested 9.1) · MySQL adapter", 290, 3306, K::singlestore, G::analytical, P::p2},
    {"SQLite", "Sl", "SQL", "local file · SQL", "Local database file", 200, kNoPort, K::sqlite,
     G::relational, P::p0},
    {"SQL Server", "Ms", "T-SQL", "1433 · T-SQL · 2017–2022", "2017–2022", 0, 1433, K::sqlserver,
     G::relational, P::p1},
    {"Oracle", "Or", "PL/SQL", "1521 · PL/SQL · 19c–23ai", "19c–23ai", 15, 1521, K::oracle,
     G::relational, P::p2},
    {"CockroachDB", "Cr", "SQL", "26257 · Postgres wire", "Postgres wire protocol", 280, 26257,
     K::cockroachdb, G::relational, P::p2},
    {"Amazon Redshift", "Rs", "SQL", "5439 · Postgres wire",
     "Provisioned and Serverless · password sign-in", 235, 5439, K::redshift, G::analytical, P::p2},
    {"Greenplum", "Gp", "SQL", "5432 · SQL · v6–7", "Greenplum 6–7 · also Apache Cloudberry", 165,
     5432, K::greenplum, G::analytical, P::p2},
    {"ClickHouse", "Ch", "SQL", "8123 · SQL", "Read-heavy analytics", 95, 8123, K::clickhouse,
     G::analytical, P::p1},
    {"DuckDB", "Dk", "SQL", "local file · SQL", "Local files, Parquet and CSV", 85, kNoPort,
     K::duckdb, G::analytical, P::p2},
    {"Snowflake", "Sf", "SQL", "HTTPS · SQL", "Cloud warehouse", 210, 443, K::snowflake,
     G::analytical, P::p2},
    {"BigQuery", "Bq", "GoogleSQL", "HTTPS · GoogleSQL", "Google Cloud warehouse · REST API v2",
     235, kNoPort, K::bigquery, G::analytical, P::p2},
    {"Vertica", "Vt", "SQL", "5433 · SQL · v12–26", "OpenText Vertica 12–26 · columnar MPP", 125,
     5433, K::vertica, G::analytical, P::p2},
    {"Redis", "Rd", "Commands", "6379 · commands · v6–7", "Versions 6–7", 25, 6379, K::redis,
     G::key_value, P::p1},
    {"Valkey", "Vk", "Commands", "6379 · Redis-compatible", "Redis-compatible", 175, 6379,
     K::valkey, G::key_value, P::p2},
    {"Dragonfly", "Df", "Commands", "6379 · Redis-compatible", "Redis-compatible (Dragonfly 1.x)",
     265, 6379, K::dragonfly, G::key_value, P::p2},
    {"MongoDB", "Mg", "MQL", "27017 · MQL · v5–8", "Versions 5–8", 145, 27017, K::mongodb,
     G::document, P::p2},
    {"DynamoDB", "Dy", "PartiQL", "AWS · PartiQL", "AWS or DynamoDB Local", 330, 443, K::dynamodb,
     G::document, P::p2},
    {"Cassandra", "Cs", "CQL", "9042 · CQL · v4–5", "Versions 4–5", 300, 9042, K::cassandra,
     G::wide_column, P::p2},
    {"ScyllaDB", "Sc", "CQL", "9042 · CQL", "Cassandra adapter", 330, 9042, K::scylladb,
     G::wide_column, P::p2},
    {"Elasticsearch", "Es", "Query DSL", "9200 · Query DSL", "Also OpenSearch", 55, 9200,
     K::elasticsearch, G::search_graph, P::p2},
    {"Neo4j", "N4", "Cypher", "7474 · Cypher (HTTP)", "Graph · Neo4j 5.19+ Query API", 190, 7474,
     K::neo4j, G::search_graph, P::p2},
    {"libSQL", "Ls", "SQL", "HTTPS · SQLite (Hrana)", "Turso or self-hosted sqld", 170, 443,
     K::libsql, G::relational, P::p2},
    {"Cloudflare D1", "D1", "SQL", "Cloudflare API · SQLite", "Serverless SQLite on Cloudflare", 45,
     443, K::d1, G::relational, P::p2},
}};

// Compares the engine of each row with its position. engine_info depends on this, as it uses the
// kind itself as the index and does no search.
constexpr bool catalogue_is_indexed_by_kind() {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    if (static_cast<std::size_t>(kCatalogue[i].engine) != i) return false;
  }
  return true;
}
// A row inserted or moved out of step with the enumerators stops the build here, instead of
// describing the wrong engine at run time.
static_assert(catalogue_is_indexed_by_kind(), "row i must describe kind i");

// One letter per flag in field order, 'y' for set, so each record reads like
// a row of the capability table.
constexpr Capabilities flags(std::string_view letters) {
  // Any letter other than 'y' counts as not set, and a record needs thirteen letters.
  auto at = [&](std::size_t i) { return letters[i] == 'y'; };
  // The letters fill the members by position. Inserting or reordering members of Capabilities
  // therefore means reworking every letter string, as a bool in the wrong place raises no type
  // error.
  return Capabilities{at(0), at(1), at(2), at(3),  at(4),  at(5), at(6),
                      at(7), at(8), at(9), at(10), at(11), at(12)};
}

//                                              explorer ... backup
constexpr Capabilities kMysqlFamily = flags("yyyyyynnyyyyy");
constexpr Capabilities kSqlite = flags("yyyyyynnynyyy");
constexpr Capabilities kSqlServer = flags("yyyyyyynyyyyn");
constexpr Capabilities kOracle = flags("yyyyyyyyyyyyn");
// The third letter is 'n' here and in kNeo4j, while the other engine constants have 'y' there.
constexpr Capabilities kClickHouse = flags("yynyyynyyynyn");
constexpr Capabilities kDuckDb = flags("yyyyyyynyyyyn");
constexpr Capabilities kSnowflake = flags("yyyyyyyyynyyn");
constexpr Capabilities kBigQuery = flags("yyyyyyyyyynyn");
// The same letters as kSqlServer and kDuckDb; as separate constants, one engine can change without
// touching the others.
constexpr Capabilities kVertica = flags("yyyyyyynyyyyn");
constexpr Capabilities kRedisFamily = flags("yyyyynnnnyynn");
constexpr Capabilities kMongoDb = flags("yyyyynnnyyyny");
constexpr Capabilities kDynamoDb = flags("yyyyynnnnnynn");
constexpr Capabilities kCassandraFamily = flags("yyyyyynyyynyn");
constexpr Capabilities kElasticsearch = flags("yyyyynnnyynnn");
constexpr Capabilities kNeo4j = flags("yynyynnnyyynn");
// Differs from kSqlite in the last letter, backup. kD1 below differs from this one in the eleventh
// letter as well.
constexpr Capabilities kLibSql = flags("yyyyyynnynyyn");
constexpr Capabilities kD1 = flags("yyyyyynnynnyn");

// Position i names the kind with value i, so the order must follow the enumerators, as in
// kCatalogue; the assertion above does not look at this table. The names are also what the JSON
// functions write and read, so renaming one changes the data format.
constexpr std::array<std::string_view, kEngineKindCount> kEngineKindNames{
    "postgres",    "mysql",         "mariadb",   "singlestore", "sqlite",  "sqlserver", "oracle",
    "cockroachdb", "redshift",      "greenplum", "clickhouse",  "duckdb",  "snowflake", "bigquery",
    "vertica",     "redis",         "valkey",    "dragonfly",   "mongodb", "dynamodb",  "cassandra",
    "scylladb",    "elasticsearch", "neo4j",     "libsql",      "d1",
};

// Has its own order: "sqlite" is at 6 here and at 4 in kEngineKindNames. A kind must therefore go
// through flavor_for_kind and cannot be cast to a flavor.
constexpr std::array<std::string_view, kFlavorCount> kFlavorNames{
    "postgres", "mysql",   "sqlserver", "oracle",  "clickhouse", "duckdb", "sqlite",    "snowflake",
    "bigquery", "vertica", "mongodb",   "partiql", "redis",      "cql",    "query_dsl", "cypher",
};

// Indexed by the numeric value of EngineGroup.
constexpr std::array<std::string_view, kEngineGroupCount> kEngineGroupNames{
    "relational", "analytical", "key_value", "document", "wide_column", "search_graph",
};

// Spelled in upper case, unlike the other name tables, and lookups compare exactly: "P0" is found,
// "p0" is not.
constexpr std::array<std::string_view, kEnginePriorityCount> kEnginePriorityNames{
    "MVP",
    "P0",
    "P1",
    "P2",
};

// Turns a name into the enumerator whose value is its position, the reverse of the indexed
// lookups: "mysql" is at 1 in kEngineKindNames and gives the kind with value 1. The match is exact
// and case-sensitive. E appears just in the return type, so callers must name it.
template <class E>
std::optional<E> from_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

const std::array<EngineInfo, kEngineKindCount>& engine_catalogue() { return kCatalogue; }

// The kind is used as an index without a range check, so it must be one of the enumerators. The
// reference leads into a constant table and stays valid for the whole run.
const EngineInfo& engine_info(EngineKind kind) {
  return kCatalogue[static_cast<std::size_t>(kind)];
}

std::string_view engine_display_name(EngineKind kind) { return engine_info(kind).name; }

// Several kinds share a flavor: cockroachdb, redshift and greenplum use the postgres one, libsql
// and d1 the sqlite one. The switch has no default, so a compiler that warns about unhandled
// enumerators can point out a new kind.
Flavor flavor_for_kind(EngineKind kind) {
  switch (kind) {
    case K::postgres:
    case K::cockroachdb:
    case K::redshift:
    case K::greenplum:
      return Flavor::postgres;
    case K::mysql:
    case K::mariadb:
    case K::singlestore:
      return Flavor::mysql;
    case K::sqlite:
    case K::libsql:
    case K::d1:
      return Flavor::sqlite;
    case K::redis:
    case K::valkey:
    case K::dragonfly:
      return Flavor::redis;
    case K::cassandra:
    case K::scylladb:
      return Flavor::cql;
    case K::dynamodb:
      return Flavor::partiql;
    case K::elasticsearch:
      return Flavor::query_dsl;
    case K::neo4j:
      return Flavor::cypher;
    case K::sqlserver:
      return Flavor::sqlserver;
    case K::oracle:
      return Flavor::oracle;
    case K::clickhouse:
      return Flavor::clickhouse;
    case K::duckdb:
      return Flavor::duckdb;
    case K::snowflake:
      return Flavor::snowflake;
    case K::bigquery:
      return Flavor::bigquery;
    case K::vertica:
      return Flavor::vertica;
    case K::mongodb:
      return Flavor::mongodb;
  }
  // Reached just by a value that matches none of the cases.
  return Flavor::postgres;
}

// The answer is a list of its own and does not follow from the port: clickhouse, elasticsearch and
// neo4j return true with default ports 8123, 9200 and 7474, and bigquery has no default port at
// all.
bool reached_over_https(EngineKind kind) {
  switch (kind) {
    case K::clickhouse:
    case K::snowflake:
    case K::bigquery:
    case K::dynamodb:
    case K::elasticsearch:
    case K::neo4j:
    case K::libsql:
    case K::d1:
      return true;
    // A kind that is not listed above answers false, so a new one has to be added there to answer
    // true.
    default:
      return false;
  }
}

// Starts from one shared record and then decides two flags by kind. postgres and greenplum get
// both schema_diff and backup, cockroachdb gets schema_diff alone, and redshift neither.
Capabilities postgres_family_capabilities(EngineKind carried) {
  Capabilities caps = flags("yyyyyyyyyyynn");
  // This line and the next overwrite their flags for any kind, so the two closing 'n' letters
  // above are mere placeholders.
  caps.schema_diff = carried != K::redshift;
  caps.backup = carried == K::postgres || carried == K::greenplum;
  return caps;
}

// Passes the four postgres-like kinds on to the function above, because their flags differ within
// the family; every other case returns a constant. The mysql, redis and cassandra families each
// share one record, so a change to it reaches all their kinds.
Capabilities capabilities_for(EngineKind kind) {
  switch (kind) {
    case K::postgres:
    case K::cockroachdb:
    case K::redshift:
    case K::greenplum:
      return postgres_family_capabilities(kind);
    case K::mysql:
    case K::mariadb:
    case K::singlestore:
      return kMysqlFamily;
    case K::sqlite:
      return kSqlite;
    case K::sqlserver:
      return kSqlServer;
    case K::oracle:
      return kOracle;
    case K::clickhouse:
      return kClickHouse;
    case K::duckdb:
      return kDuckDb;
    case K::snowflake:
      return kSnowflake;
    case K::bigquery:
      return kBigQuery;
    case K::vertica:
      return kVertica;
    case K::redis:
    case K::valkey:
    case K::dragonfly:
      return kRedisFamily;
    case K::mongodb:
      return kMongoDb;
    case K::dynamodb:
      return kDynamoDb;
    case K::cassandra:
    case K::scylladb:
      return kCassandraFamily;
    case K::elasticsearch:
      return kElasticsearch;
    case K::neo4j:
      return kNeo4j;
    case K::libsql:
      return kLibSql;
    case K::d1:
      return kD1;
  }
  return Capabilities{};
}

// These spans view constant tables with static storage, so callers may keep them. A name's
// position is its enumerator's value, which the read_json functions below rely on.
std::span<const std::string_view> engine_kind_names() { return kEngineKindNames; }
std::span<const std::string_view> flavor_names() { return kFlavorNames; }
std::span<const std::string_view> engine_group_names() { return kEngineGroupNames; }
std::span<const std::string_view> engine_priority_names() { return kEnginePriorityNames; }

// The identifier used in data, not the label for people: sqlserver gives "sqlserver" here and "SQL
// Server" from engine_display_name. Like the three lookups below, it indexes without a range
// check.
std::string_view engine_kind_name(EngineKind kind) {
  return kEngineKindNames[static_cast<std::size_t>(kind)];
}
std::string_view flavor_name(Flavor flavor) {
  return kFlavorNames[static_cast<std::size_t>(flavor)];
}
std::string_view engine_group_name(EngineGroup group) {
  return kEngineGroupNames[static_cast<std::size_t>(group)];
}
std::string_view engine_priority_name(EnginePriority priority) {
  return kEnginePriorityNames[static_cast<std::size_t>(priority)];
}

// Undoes engine_kind_name and gives none for an unknown name. Display names such as "SQL Server"
// are not accepted.
std::optional<EngineKind> engine_kind_from_name(std::string_view name) {
  return from_name<EngineKind>(kEngineKindNames, name);
}
std::optional<Flavor> flavor_from_name(std::string_view name) {
  return from_name<Flavor>(kFlavorNames, name);
}
std::optional<EngineGroup> engine_group_from_name(std::string_view name) {
  return from_name<EngineGroup>(kEngineGroupNames, name);
}
std::optional<EnginePriority> engine_priority_from_name(std::string_view name) {
  return from_name<EnginePriority>(kEnginePriorityNames, name);
}

// Enumerators go out as their names and not as numbers, so written data does not depend on the
// numeric order of the enum.
void write_json(json::Writer& w, EngineKind kind) { w.value(engine_kind_name(kind)); }
void write_json(json::Writer& w, Flavor flavor) { w.value(flavor_name(flavor)); }
void write_json(json::Writer& w, EngineGroup group) { w.value(engine_group_name(group)); }
void write_json(json::Writer& w, EnginePriority priority) {
  w.value(engine_priority_name(priority));
}

// The keys must stay the same as those in read_json for Capabilities, which requires each of the
// thirteen; a key renamed on one side alone would break reading back.
void write_json(json::Writer& w, const Capabilities& caps) {
  w.begin_object();
  w.field("explorer", caps.explorer);
  w.field("query_editor", caps.query_editor);
  w.field("grid_edit", caps.grid_edit);
  w.field("import_export", caps.import_export);
  w.field("cancel", caps.cancel);
  w.field("ddl", caps.ddl);
  w.field("schemas", caps.schemas);
  w.field("materialized_views", caps.materialized_views);
  w.field("explain", caps.explain);
  w.field("monitoring", caps.monitoring);
  w.field("transactions", caps.transactions);
  w.field("schema_diff", caps.schema_diff);
  w.field("backup", caps.backup);
  w.end_object();
}

// Writes the members without the surrounding braces, so a caller can place them in an object next
// to fields of its own. It has to be called between begin_object and end_object.
void write_engine_info_members(json::Writer& w, const EngineInfo& info) {
  w.field("engine", info.engine);
  w.field("name", info.name);
  w.field("mark", info.mark);
  w.field("hue", info.hue);
  w.field("group", info.group);
  w.field("language", info.language);
  w.field("default_port", info.default_port);
  w.field("summary", info.summary);
  w.field("versions", info.versions);
  w.field("priority", info.priority);
}

// The stand-alone form: the same members in an object of their own.
void write_json(json::Writer& w, const EngineInfo& info) {
  w.begin_object();
  write_engine_info_members(w, info);
  w.end_object();
}

// Uses the table engine_kind_name writes from, so writing and reading share one spelling. The
// three readers below pair with their name tables in the same way.
json::ReadStatus read_json(const json::Value& v, EngineKind& out) {
  return json::read_enum(v, engine_kind_names(), out);
}
json::ReadStatus read_json(const json::Value& v, Flavor& out) {
  return json::read_enum(v, flavor_names(), out);
}
json::ReadStatus read_json(const json::Value& v, EngineGroup& out) {
  return json::read_enum(v, engine_group_names(), out);
}
json::ReadStatus read_json(const json::Value& v, EnginePriority& out) {
  return json::read_enum(v, engine_priority_names(), out);
}

json::ReadStatus read_json(const json::Value& v, Capabilities& out) {
  // Fields are read into a local record, so a failure halfway cannot leave `out` partly changed.
  Capabilities caps;
  // 13 is the number of required fields chained below; a new flag has to be added to both.
  json::RecordReader r(v, "Capabilities", 13);
  r.required("explorer", caps.explorer)
      .required("query_editor", caps.query_editor)
      .required("grid_edit", caps.grid_edit)
      .required("import_export", caps.import_export)
      .required("cancel", caps.cancel)
      .required("ddl", caps.ddl)
      .required("schemas", caps.schemas)
      .required("materialized_views", caps.materialized_views)
      .required("explain", caps.explain)
      .required("monitoring", caps.monitoring)
      .required("transactions", caps.transactions)
      .required("schema_diff", caps.schema_diff)
      .required("backup", caps.backup);
  // The chained calls return no status here; the outcome of the whole record is taken from
  // finish(), before `out` is assigned.
  auto st = r.finish();
  if (!st) return st;
  out = caps;
  return {};
}

}  // namespace cv
