// The ClickHouse catalog: explorer nodes, structure and DDL from the
// server's system tables, read outside the editor's server session with a
// 60-second limit and readonly, so the server refuses any write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "engines/clickhouse/client.hpp"

namespace cv::clickhouse {

// "View", "LiveView", "WindowView": view; "MaterializedView"; else table.
ObjectKind table_engine_kind(std::string_view engine);
// A signed decimal (optional sign) at `position`; none when missing, null,
// empty or not a whole 64-bit number.
std::optional<std::int64_t> catalog_row_int(const TextRow& row, std::size_t position);
// A (database, name, engine, total rows, comment) row as an explorer node.
ObjectNode object_from_catalog_row(const TextRow& row);
// not_found, "{} no longer exists." with the qualified name.
AppError object_gone_error(const ObjectRef& object);
// The names through the dialect's quote-if-needed rule, joined with ", ".
std::string join_quoted_names(const std::vector<std::string>& names);

using NamedParams = std::vector<std::pair<std::string, std::string>>;

// One catalog statement: readonly, 60 s, no session.
Result<std::vector<TextRow>> clickhouse_catalog_rows(const ClickHouseClient& client,
                                                     std::string_view statement,
                                                     const NamedParams& params);
// The system.tables row of an object, or object_gone_error.
Result<TextRow> table_row(const ClickHouseClient& client, const ObjectRef& object);

// `current_database` is the session's database.
Result<std::vector<ObjectNode>> catalog_children(const ClickHouseClient& client,
                                                 const std::string& current_database,
                                                 const std::optional<ObjectRef>& parent);
Result<std::vector<ObjectNode>> catalog_search(const ClickHouseClient& client, std::string_view text,
                                               std::uint32_t limit);
Result<SchemaModel> catalog_schema_model(const ClickHouseClient& client, const std::string& database);
Result<ObjectDependencies> catalog_dependencies(const ClickHouseClient& client,
                                                const ObjectRef& object);
Result<TableStructure> catalog_structure(const ClickHouseClient& client, const ObjectRef& object);
Result<std::string> catalog_definition(const ClickHouseClient& client, const ObjectRef& object);

// Words of a SELECT text: runs of ASCII letters, digits, "_" and other
// Unicode letters and digits.
std::vector<std::string_view> select_words(std::string_view text);

}  // namespace cv::clickhouse
