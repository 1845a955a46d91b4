// The tables in which application frameworks record the schema migrations
// they ran: which framework a table belongs to, judged by its name and
// columns, and the one query that reads its history in a common shape
// (version, name, time applied, status, batch).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/records.hpp"

namespace cv {

class SqlDialect;

struct MigrationFramework {
  std::string_view name;  // as answered to the user
  std::string_view table;
  std::span<const std::string_view> required_columns;
  // Select expressions of version, name, applied_at, status and batch: a
  // plain word is a column, anything else an expression.
  std::array<std::string_view, 5> fields;
  std::string_view order_by;
};

// The frameworks in the order that decides between two that both match.
std::span<const MigrationFramework> migration_frameworks();

// The first framework whose table name and required columns the table has,
// compared ignoring ASCII letter case; null when none.
const MigrationFramework* match_migration_table(const SchemaTable& table);

// The newest 500 entries of the framework's table, each field cast to text,
// in the framework's order. Each column the query names is written as the
// table spells it, so a table recognised without regard to case (such as
// "DJANGO_migrations" with "APP") is read by its own column names.
std::string migration_history_query(const SqlDialect& dialect, const MigrationFramework& framework,
                                    const SchemaTable& table);

// At most this many entries are read per table.
inline constexpr std::uint64_t kMigrationEntryLimit = 500;

}  // namespace cv
