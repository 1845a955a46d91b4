// The relation readers of PostgreSQL, CockroachDB and Greenplum servers: a
// relation by schema and name, the whole structure of a table or view, and
// the foreign keys of a table in either direction. Every statement is a
// fixed text with bound parameters; the only text spliced in is one of the
// fragments below, chosen by the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/object_ref.hpp"
#include "engines/postgres/catalog/client.hpp"

namespace cv::postgres::catalog {

// The relation kinds of tables (plain, partitioned, foreign), views and
// materialized views, as one SQL list.
inline constexpr std::string_view kRelationKinds = "('r','p','f','v','m')";

// The foreign-key filters of list_foreign_keys: the keys a table has, and
// the keys of other tables that point at it.
inline constexpr std::string_view kKeysOfTable = "c.conrelid = $1";
inline constexpr std::string_view kKeysToTable = "c.confrelid = $1";

// The foreign-key select up to its condition, shared with the schema model.
extern const std::string_view kForeignKeySelect;

struct RelationInfo {
  std::uint32_t oid = 0;
  ObjectKind kind = ObjectKind::table;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::string> comment;
};

// invalid_input "A schema is required."
AppError schema_required();
// not_found "{} no longer exists." with `name` as given.
AppError no_longer_exists(std::string_view name);
// The same with the object's qualified name in the PostgreSQL dialect.
AppError relation_gone(const ObjectRef& object);

// "v" view, "m" materialized view, anything else table.
ObjectKind relation_kind(std::string_view relkind);
// "c" CASCADE, "d" SET DEFAULT, "n" SET NULL, "r" RESTRICT; none otherwise.
std::optional<std::string> foreign_key_action(std::string_view code);

// A table, view or materialized view by the object's schema and name.
Result<RelationInfo> find_relation(CatalogClient& client, const ObjectRef& object);

// The structure of the relation; `legacy_server` leaves out what servers
// older than 10 lack. Sizes and index sizes refused with 42883 are absent.
Result<TableStructure> describe_table(CatalogClient& client, const ObjectRef& object,
                                      bool legacy_server);
// How a PostgreSQL 10+ table is divided and what it inherits: its partition
// key, its partitions with their bounds, and its parents other than as a
// partition, put into `out` (a table found by out.object's schema and name).
Result<void> read_table_lineage(CatalogClient& client, TableStructure& out);
// The same for a relation already looked up.
Result<TableStructure> describe_relation(CatalogClient& client, const ObjectRef& object,
                                         const RelationInfo& relation, bool legacy_server);

// `filter` is kKeysOfTable or kKeysToTable; `database` goes into the
// source and target references.
Result<std::vector<ForeignKeyInfo>> list_foreign_keys(CatalogClient& client,
                                                      std::string_view filter,
                                                      std::string_view database, std::uint32_t oid);

// Row readers. A constraint of another type than p, f, u, c, x gives none.
std::optional<ConstraintInfo> read_constraint_row(const TextRow& row);
Result<ForeignKeyInfo> read_foreign_key_row(const TextRow& row, std::string_view database);

// The statement texts that depend on the server (exposed for tests).
std::string relation_columns_statement(bool legacy_server);
std::string relation_indexes_statement(bool with_sizes);

}  // namespace cv::postgres::catalog
