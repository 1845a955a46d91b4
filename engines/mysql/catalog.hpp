// The explorer's catalog reads of MySQL sessions (databases, tables and
// views, indexes and triggers, groups of sequences and routines, search,
// table summaries) and the pieces of them that other reads share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/records/object_ref.hpp"
#include "engines/mysql/flavour.hpp"
#include "engines/mysql/values.hpp"

namespace cv::mysql {

class Connection;

// Cell i as an integer: an optional sign and one or more ASCII digits,
// nothing else, within the signed 64-bit range; none otherwise.
std::optional<std::int64_t> catalog_cell_int(const Row& row, std::size_t index);

// The kind a TABLE_TYPE names: view when it contains "VIEW", sequence when
// it is exactly "SEQUENCE", table otherwise (NULL included).
ObjectKind table_type_kind(const std::optional<std::string>& table_type);

// One row of the five table columns (schema, name, type, rows, comment) as
// an explorer node; only tables get a row estimate, a comment and children.
ObjectNode table_row_node(const Row& row);

// What the summary read tells about one table or view.
struct TableSummary {
  ObjectKind kind = ObjectKind::table;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::string> comment;
  std::optional<TableSize> size;
};

// The summary of the object's database and name; not_found "{} no longer
// exists." with the object's qualified name when the server has no such
// table or view.
Result<TableSummary> read_table_summary(Connection& connection, const ObjectRef& object);

// The trigger names of one table, the rows in the order given.
Result<std::vector<Row>> list_trigger_names(Connection& connection, std::string_view database,
                                            std::string_view table, std::string_view order_by);

// The catalog statements, as the flavour fills them in.
std::string root_level_query(MySqlFlavour flavour);
std::string database_level_query(MySqlFlavour flavour);
std::string search_query(MySqlFlavour flavour);

// "%{}%" around the text with "\", "%" and "_" escaped by a backslash.
std::string contains_pattern(std::string_view text);

}  // namespace cv::mysql
