// Ready-made statements on one object for the editor: read, insert, update
// and delete skeletons in the session's own query language. Values stay as
// the engine's positional placeholders (or null and "<id>" markers in the
// document languages); nothing here is run or bound, and nothing fails.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/engine/records.hpp"
#include "core/records/object_ref.hpp"

namespace cv {

class SqlDialect;

// A read of the first 100 rows (documents, nodes) of the object; `columns`
// are its column names in structure order, possibly none.
std::string select_template(const SqlDialect& dialect, const ObjectRef& object,
                            std::span<const std::string> columns);

// Writes of one row. The structure's row identity names the key columns
// (the caller fills it with key-eligible columns for a table without key).
std::string insert_template(const SqlDialect& dialect, const ObjectRef& object,
                            const TableStructure& structure);
std::string update_template(const SqlDialect& dialect, const ObjectRef& object,
                            const TableStructure& structure);
std::string delete_template(const SqlDialect& dialect, const ObjectRef& object,
                            const TableStructure& structure);

// "{} = {}" per key column with placeholders numbered from `first_position`,
// joined with " AND "; "/* condition */" without key columns.
std::string key_condition_template(const SqlDialect& dialect, std::span<const std::string> keys,
                                   std::size_t first_position);

// One line per field: `indent` spaces, the name, ": null"; joined with ",\n".
std::string document_field_lines(const SqlDialect& dialect, std::span<const std::string> fields,
                                 std::size_t indent);

// The SET items of the SQL update: every writable column outside the row
// identity, "{} = {}" with placeholders numbered from 1.
std::vector<std::string> update_set_items(const SqlDialect& dialect,
                                          const TableStructure& structure);

}  // namespace cv
