// The grid's statements on a MongoDB collection, in the shell language with
// every value written into the text: a page as find().sort().skip().limit(),
// a count, one cell by _id, and insertOne / updateOne / deleteOne for edits.
// The grid's row filters have no shell form: they are refused, and the
// Documents view filters instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/grid.hpp"
#include "core/records/object_ref.hpp"

namespace cv {

class SqlDialect;

// A cell's text as a shell value of the column's BSON type: numbers bare,
// ObjectId('…'), ISODate('…'), NumberLong('…'), NumberDecimal('…'),
// booleans, documents and arrays as their JSON; a quoted string otherwise
// and where the text does not fit the type; null for no value.
std::string mongo_value_literal(const SqlDialect& dialect, std::string_view type_name,
                                const std::optional<std::string>& value);

// Refused with invalid_input when the filter selects anything.
[[nodiscard]] Result<void> check_no_mongo_filter(const RowFilter& filter);

// find({}) sorted by the sort column (then the row identity), `page_size` + 1
// documents after `offset`.
Result<std::string> mongo_page_statement(const SqlDialect& dialect, const ObjectRef& object,
                                         const TableStructure& structure,
                                         const std::optional<SortSpec>& sort, std::uint64_t offset,
                                         std::uint64_t rows);
std::string mongo_count_statement(const SqlDialect& dialect, const ObjectRef& object);
// One column of the document the key names, at most 2 documents.
Result<std::string> mongo_cell_statement(const SqlDialect& dialect, const ObjectRef& object,
                                         const TableStructure& structure,
                                         std::span<const ColumnValue> key, std::string_view column);
// The statement of one grid edit.
Result<std::string> mongo_change_statement(const SqlDialect& dialect, const ObjectRef& object,
                                           const TableStructure& structure, const RowChange& change);

}  // namespace cv
