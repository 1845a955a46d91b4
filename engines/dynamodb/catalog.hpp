// Readers of the service's table descriptions (keys, attribute types,
// secondary indexes) and what the explorer, the structure view and the
// definition view make of them. No I/O: the session fetches the replies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "core/json/value.hpp"

namespace cv::dynamodb {

// The most table names one listing keeps.
inline constexpr std::size_t kTableNameCap = 2000;

// A whole number that fits 64 bits; none for anything else.
std::optional<std::int64_t> json_integer(const json::Value* value);

// A member of an object; none when absent or the value is no object.
const json::Value* member(const json::Value* value, std::string_view name);

struct KeyPair {
  std::string attribute;
  std::string key_type;
  bool operator==(const KeyPair&) const = default;
};

// Hash key first; elements without both texts are skipped.
std::vector<KeyPair> key_schema_pairs(const json::Value* key_schema);
// pk (HASH) · sk (RANGE)
std::string key_schema_text(const json::Value* key_schema);
// ALL, KEYS_ONLY, INCLUDE (a, b)
std::string projection_text(const json::Value& index);
std::map<std::string, std::string> attribute_type_map(const json::Value* definitions);
// Each global secondary index ("GSI"), then each local one ("LSI"), with
// its label, in array order.
std::vector<std::pair<std::string_view, const json::Value*>> secondary_index_list(
    const json::Value& description);
// "Primary key" first, then each GSI, then each LSI.
std::vector<IndexInfo> table_index_list(const json::Value& description);

// The key attribute names of a description, hash key first.
std::vector<std::string> key_names(const json::Value& description);

// The table name in double quotes, inner quotes doubled.
std::string quoted_table_name(std::string_view table);
// "SELECT * FROM "name"".
std::string select_all_statement(std::string_view table);

// The structure of a table from its description and a sample of items:
// key columns, then every other sampled attribute typed by its most
// frequent tag.
TableStructure table_structure(const ObjectRef& object, const json::Value& description,
                               const std::vector<json::Value>& sample);

// The request that would create the table, as indented JSON, with a note
// when time to live is on.
std::string definition_text(const json::Value& description, const json::Value* time_to_live);

// The schema model's table of one description (none: no columns).
SchemaTable schema_table(std::string name, std::string database, const json::Value* description);

// What a ListTables page adds: its text names and the name to go on from.
struct TableNamePage {
  std::vector<std::string> names;
  std::optional<std::string> last_evaluated;
};
TableNamePage read_table_name_page(const json::Value& reply);

}  // namespace cv::dynamodb
