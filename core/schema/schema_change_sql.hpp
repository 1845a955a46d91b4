// One schema change turned into the statements that carry it out on the
// session's engine, with the refusals of what an engine cannot do
// (unsupported), of malformed input (invalid_input) and of a missing
// structure or definition (internal).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/schema_change.hpp"

namespace cv {

class SqlDialect;

// The statements of `change` in execution order, without trailing
// semicolons. `structure` and `definition` are the table's, when the
// change needs them (see table_action_statements and
// alter_column_statements); null otherwise.
Result<std::vector<std::string>> build_schema_change(const SqlDialect& dialect,
                                                     const SchemaChange& change,
                                                     const TableStructure* structure,
                                                     const std::string* definition);

// A Cassandra CREATE TABLE: partition and clustering columns from `keys`,
// `static_columns` marked STATIC.
Result<std::string> cql_create_table(const SqlDialect& dialect, const ObjectRef& table,
                                     std::span<const ColumnDef> columns,
                                     std::span<const std::string> static_columns,
                                     std::span<const KeyRole> keys);

// The script the preview shows and the history keeps: each statement and
// ";", an empty line between two, a line break at the end.
std::string schema_change_script(std::span<const std::string> statements);

}  // namespace cv
