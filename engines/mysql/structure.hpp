// Table structure and schema models of MySQL sessions: columns with their
// flags and SQL defaults, key, foreign-key and CHECK constraints, indexes
// with their definitions and sizes, the row identity, and whole-database
// models within fixed limits. The row-to-record steps are pure and shared
// with the definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "engines/mysql/flavour.hpp"
#include "engines/mysql/internal/client.hpp"
#include "engines/mysql/values.hpp"

namespace cv::mysql {

// The schema model reads at most this many column rows and keeps at most
// this many tables.
inline constexpr std::int64_t kSchemaColumnLimit = 40000;
inline constexpr std::size_t kSchemaTableLimit = 2000;

// One row of information_schema.STATISTICS.
struct IndexRow {
  std::string name;
  bool unique = false;
  std::optional<std::string> column;  // none for an expression part
  std::optional<std::int64_t> sub_part;
  bool descending = false;
  std::string index_type;
  bool operator==(const IndexRow&) const = default;
};

// From the columns INDEX_NAME, NON_UNIQUE, COLUMN_NAME, SUB_PART,
// COLLATION, INDEX_TYPE.
IndexRow index_row_from(const Row& row);

// The index rows of a table, PRIMARY first, then by name and position;
// SingleStore's SHARD rows left out.
Result<std::vector<IndexRow>> read_index_rows(Connection& connection, const ObjectRef& table);

// One IndexInfo per group of consecutive rows with the same name: its
// definition (PRIMARY KEY, SORT KEY or CREATE ... INDEX), unique and
// primary flags and column names; sizes are not read here.
std::vector<IndexInfo> build_index_infos(std::span<const IndexRow> rows, const ObjectRef& table);

// The columns of the first unique index (PRIMARY first) over whole, NOT NULL
// columns of the table; empty when none qualifies.
std::vector<std::string> row_identity_columns(std::span<const IndexRow> rows,
                                              std::span<const StructureColumn> columns);

// A column's default as SQL: MariaDB reports it as SQL already ("NULL" for
// none); MySQL and SingleStore report the value, so a DEFAULT_GENERATED one
// is an expression and anything else a string literal.
std::optional<std::string> column_default_sql(const std::optional<std::string>& column_default,
                                              std::string_view extra_lower, bool mariadb);

// From the columns COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT,
// COLUMN_KEY, EXTRA, DATA_TYPE, COLUMN_COMMENT, then optionally
// COLLATION_NAME, the table's collation and GENERATION_EXPRESSION.
StructureColumn column_info_from_row(const Row& row, bool mariadb);

// The non-NULL texts of cell `index` of the rows, quoted where the MySQL
// dialect needs it, joined by ", ".
std::string quoted_column_list(std::span<const Row> rows, std::size_t index);

// The key constraints of a table from the rows of the constraint query:
// one per group of consecutive rows with the same name.
std::vector<ConstraintInfo> key_constraints_from_rows(std::span<const Row> rows,
                                                      std::string_view table_database);

// Foreign keys from the rows of the foreign-key query, grouped by
// constraint and source table.
std::vector<ForeignKeyInfo> foreign_keys_from_rows(std::span<const Row> rows);

// The foreign keys matching `filter` (over alias k of KEY_COLUMN_USAGE) with
// `values` bound to its placeholders; none on SingleStore, without a query.
Result<std::vector<ForeignKeyInfo>> read_foreign_keys(Connection& connection, std::string_view filter,
                                                      std::vector<BindParam> values,
                                                      MySqlFlavour flavour);

// The tables and columns of the schema model from the rows of its column
// query (foreign keys apart), with the size limits applied.
SchemaModel schema_model_from_rows(std::span<const Row> rows, std::string_view database);

}  // namespace cv::mysql
