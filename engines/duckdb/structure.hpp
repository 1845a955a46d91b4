// The inside of DuckDB objects, read from the catalog functions: the
// structure of a table or view, the DDL text of an object, what an object
// uses and what uses it, and the tables, columns and foreign keys of a
// database or schema for diagrams and completion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/duckdb/catalog.hpp"

namespace cv::duckdb {

inline constexpr std::size_t kSchemaModelColumnLimit = 40000;
inline constexpr std::size_t kSchemaModelTableLimit = 2000;

Result<TableStructure> read_table_structure(CatalogExecutor& executor, const ObjectRef& object);

// The stored DDL, trimmed, ending in exactly one ";" and a line feed.
Result<std::string> read_object_definition(CatalogExecutor& executor, const ObjectRef& object);

// uses: the tables its foreign keys reference. used_by: the foreign keys
// that reference it, then the views whose SQL names it as a whole word.
Result<ObjectDependencies> read_object_dependencies(CatalogExecutor& executor,
                                                    const ObjectRef& object);

// At most 2000 tables from at most 40000 column rows; truncated when either
// limit was reached.
Result<SchemaModel> read_schema_model(CatalogExecutor& executor, const std::string& database,
                                      const std::optional<std::string>& schema);

// Texts joined with chr(31) by the catalog SQL, back as a list; empty pieces
// are kept, an absent or empty text is no piece at all.
std::vector<std::string> split_unit_separated(const std::optional<std::string>& text);

// The column list of an index's expressions text ("[a, \"B\"]").
std::vector<std::string> index_expression_columns(std::string_view expressions);

}  // namespace cv::duckdb
