// The statements of the whole-table actions (truncate, empty, duplicate) and
// the check of a change against what the engine offers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/records/schema_change.hpp"
#include "core/records/table_actions.hpp"

namespace cv {

class SqlDialect;

// Refuses a table action the notes mark unavailable (its note as the
// message) and a truncate option the engine lacks ("This engine has no {}
// for TRUNCATE."), all unsupported. Other changes pass.
[[nodiscard]] Result<void> check_table_action(const TableActions& notes, const SchemaChange& change);

// The statements of a truncate_table, empty_table or duplicate_table; none
// for any other change. `structure` and `definition` may be null: a
// duplicate needs the structure (all but ClickHouse, Snowflake and
// Vertica) and, on DuckDB and SQLite, the definition, as does a SQLite
// truncate that restarts identity (internal errors without them).
std::optional<Result<std::vector<std::string>>> table_action_statements(
    const SqlDialect& dialect, const SchemaChange& change, const TableStructure* structure,
    const std::string* definition);

// The definition's CREATE TABLE statement naming `new_table` instead.
Result<std::string> rename_create_statement(std::string_view definition, Flavor flavor,
                                            std::string_view new_table);

}  // namespace cv
