// The structure of one SQL Server table or view from the catalog: columns,
// indexes with their key and constraint texts, and the row identity the
// grid edits by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/records.hpp"
#include "engines/sqlserver/session.hpp"

namespace cv::sqlserver {

// The shown type: lengths in characters for the N-types, "max" for -1,
// precision and scale for decimals, the fraction scale of the time types.
std::string format_column_type(std::string_view type, std::int64_t max_length, std::int64_t precision,
                               std::int64_t scale);
// A stored default without the parentheses the server wraps it in.
std::string strip_outer_parens(std::string_view text);

// The foreign keys the condition picks (over sys.foreign_keys fk), their
// columns in key order.
Result<std::vector<ForeignKeyInfo>> fetch_foreign_keys(SqlServerSession& session, const std::string& database,
                                                       std::string_view condition, const TextParams& params);

Result<TableStructure> describe_table(SqlServerSession& session, const ObjectRef& object);

// The tables and views of a database (empty: the session's) or one schema
// with their columns and foreign keys; at most 40000 column rows are read
// and 2000 tables returned, `truncated` saying when the limits cut.
Result<SchemaModel> schema_model(SqlServerSession& session, const std::string& database,
                                 const std::optional<std::string>& schema);

// The DDL of a table, index or sequence from the catalog; the stored source
// of a view, trigger, function or procedure.
Result<std::string> object_definition(SqlServerSession& session, const ObjectRef& object);

}  // namespace cv::sqlserver
