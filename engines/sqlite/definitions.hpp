// Definitions, dependencies, foreign keys and the schema model of a SQLite
// catalog, read from the schema's sqlite_master and the table-valued PRAGMA
// functions through a CatalogExecutor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/sqlite/catalog.hpp"

namespace cv::sqlite {

// A schema model reads at most this many column rows and keeps at most this
// many tables.
inline constexpr std::size_t kSchemaModelColumnRows = 40000;
inline constexpr std::size_t kSchemaModelTables = 2000;

// The table's primary-key columns in key order; empty without one.
Result<std::vector<std::string>> primary_key_column_names(CatalogExecutor& executor,
                                                          const ObjectRef& table);

// The foreign keys of one table, and of every ordinary table of a schema.
Result<std::vector<ForeignKeyInfo>> table_foreign_keys(CatalogExecutor& executor,
                                                       std::string_view schema,
                                                       std::string_view table);
Result<std::vector<ForeignKeyInfo>> schema_foreign_keys(CatalogExecutor& executor,
                                                        std::string_view schema);

// Rows of (owning table, id, referenced table, from, to, on_update,
// on_delete) as ForeignKeyInfo records named "{table}_fk_{id}". A key that
// refers to the parent's primary key implicitly gets that key's columns.
Result<std::vector<ForeignKeyInfo>> build_foreign_keys(CatalogExecutor& executor,
                                                       std::string_view schema,
                                                       std::span<const CatalogRow> rows);

// The names, each quoted only when it needs it, joined with ", ".
std::string join_quoted_identifiers(std::span<const std::string> names);

// The DDL of a table (with its indexes and triggers), view, index or
// trigger: each statement ending in ";" and a line feed, separated by an
// empty line. "This object has no definition." for other kinds.
Result<std::string> read_object_definition(CatalogExecutor& executor, const ObjectRef& object);

// A stored statement trimmed, its trailing ";" run removed.
std::string normalize_definition(std::string_view sql);

// What a table or view uses (a table's foreign keys) and what uses it
// (foreign keys pointing at it, views and triggers whose text names it).
Result<ObjectDependencies> read_object_dependencies(CatalogExecutor& executor,
                                                    const ObjectRef& object);

// Tables, views and columns of one schema ("main" when empty) and all its
// foreign keys, cut at the limits above and then marked truncated.
Result<SchemaModel> read_schema_model(CatalogExecutor& executor, std::string_view database);

}  // namespace cv::sqlite
