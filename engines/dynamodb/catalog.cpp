/*
 * Turns table description replies into key lists, index lists, table structures, schema tables and
 * a creation request. Lookups go through member(), which gives null for an absent member or a
 * non-object, so nested reads chain without checks and malformed parts drop out of the result.
 * key_schema_pairs() decides key order for the display text, the column lists and the row
 * identity, while definition_text() copies KeySchema as the service sent it. table_structure()
 * joins keys, types, sampled items and the index list, then sums the sizes found in that list. No
 * state is kept between calls.
 */
#include "engines/dynamodb/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json/writer.hpp"
#include "engines/dynamodb/item_codec.hpp"

namespace cv::dynamodb {
namespace {

// The UTF-8 bytes of U+00B7 with a space on each side. The trailing space also ends the hex
// escape, which would otherwise take in any hex digits that followed.
constexpr std::string_view kMiddleDot = " \xC2\xB7 ";

// A number or other non-text value gives none rather than being converted, and an empty string
// still counts as text.
std::optional<std::string> text_of(const json::Value* value) {
  if (value && value->is_string()) return value->as_string();
  return std::nullopt;
}

// Copies the named members that are present and not null, in that order.
void copy_members(json::Value& out, const json::Value& from, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const json::Value* value = member(&from, name);
    if (value && !value->is_null()) out.add(std::string(name), *value);
  }
}

// Both units are written even when the source lacks them, as null then. Other members, such as
// NumberOfDecreasesToday, are left behind because only these two names are read.
json::Value provisioned_throughput_json(const json::Value& from) {
  const json::Value* throughput = member(&from, "ProvisionedThroughput");
  json::Value out = json::Value::object();
  for (std::string_view name : {"ReadCapacityUnits", "WriteCapacityUnits"}) {
    const json::Value* value = member(throughput, name);
    out.add(std::string(name), value ? *value : json::Value());
  }
  return out;
}

// A value attribute_type_of() cannot type is still counted, under "?", so its attribute keeps a
// column in the structure.
std::string attribute_tag(const json::Value& value) {
  const auto typed = attribute_type_of(value);
  return typed ? std::string(typed->first) : std::string("?");
}

}  // namespace

// Null in gives null out, which lets callers nest calls, as in member(member(x, "A"), "B"), and
// check only the final result.
const json::Value* member(const json::Value* value, std::string_view name) {
  if (!value || !value->is_object()) return nullptr;
  return value->find(name);
}

std::optional<std::int64_t> json_integer(const json::Value* value) {
  if (!value || !value->is_number()) return std::nullopt;
  if (value->type() == json::Type::integer) return value->as_int();
  if (value->type() == json::Type::unsigned_integer) {
    // The bound is tested before the cast: 9223372036854775807 passes, while 18446744073709551615
    // gives none instead of turning into -1.
    if (value->as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value->as_uint());
  }
  // Numbers held as neither integer type end here, so 1.5 gives none and is not cut down to 1.
  return std::nullopt;
}

std::vector<KeyPair> key_schema_pairs(const json::Value* key_schema) {
  std::vector<KeyPair> pairs;
  if (!key_schema || !key_schema->is_array()) return pairs;
  for (const json::Value& element : key_schema->as_array()) {
    const auto name = text_of(member(&element, "AttributeName"));
    const auto type = text_of(member(&element, "KeyType"));
    if (name && type) pairs.push_back({*name, *type});
  }
  // The partition is stable, so the remaining keys keep their array order. The match is exact: b
  // (hash) followed by a (HASH) becomes a, b, because lowercase "hash" stays with the others.
  std::stable_partition(pairs.begin(), pairs.end(), [](const KeyPair& p) { return p.key_type == "HASH"; });
  return pairs;
}

std::string key_schema_text(const json::Value* key_schema) {
  std::string out;
  for (const KeyPair& pair : key_schema_pairs(key_schema)) {
    if (!out.empty()) out += kMiddleDot;
    out += fmt::format("{} ({})", pair.attribute, pair.key_type);
  }
  return out;
}

std::string projection_text(const json::Value& index) {
  const json::Value* projection = member(&index, "Projection");
  const std::string type = text_of(member(projection, "ProjectionType")).value_or("ALL");
  const json::Value* non_key = member(projection, "NonKeyAttributes");
  // An absent or empty list gives the bare type. A list holding only non-text elements passes this
  // check and ends as "INCLUDE ()".
  if (!non_key || !non_key->is_array() || non_key->as_array().empty()) return type;
  std::string names;
  for (const json::Value& name : non_key->as_array()) {
    if (!name.is_string()) continue;
    if (!names.empty()) names += ", ";
    names += name.as_string();
  }
  return fmt::format("{} ({})", type, names);
}

std::map<std::string, std::string> attribute_type_map(const json::Value* definitions) {
  std::map<std::string, std::string> out;
  if (!definitions || !definitions->is_array()) return out;
  for (const json::Value& element : definitions->as_array()) {
    const auto name = text_of(member(&element, "AttributeName"));
    const auto type = text_of(member(&element, "AttributeType"));
    // A name defined twice keeps the type of its last definition.
    if (name && type) out[*name] = *type;
  }
  return out;
}

std::vector<std::string> key_names(const json::Value& description) {
  std::vector<std::string> names;
  // The loop keeps the returned vector alive and owns it alone, so the names can be moved out of
  // it.
  for (KeyPair& pair : key_schema_pairs(member(&description, "KeySchema"))) {
    names.push_back(std::move(pair.attribute));
  }
  return names;
}

// The pointers refer into description, so it must outlive the list and stay unchanged while the
// list is in use. The labels view string literals and have no such limit.
std::vector<std::pair<std::string_view, const json::Value*>> secondary_index_list(
    const json::Value& description) {
  std::vector<std::pair<std::string_view, const json::Value*>> out;
  for (auto [array, label] : {std::pair<std::string_view, std::string_view>{"GlobalSecondaryIndexes", "GSI"},
                              std::pair<std::string_view, std::string_view>{"LocalSecondaryIndexes", "LSI"}}) {
    const json::Value* list = member(&description, array);
    if (!list || !list->is_array()) continue;
    for (const json::Value& index : list->as_array()) out.emplace_back(label, &index);
  }
  return out;
}

std::vector<IndexInfo> table_index_list(const json::Value& description) {
  std::vector<IndexInfo> out;
  // The primary entry is added even when the description has no KeySchema, with an empty
  // definition and no columns. It is given no size, so the table's own bytes are not counted among
  // the index bytes.
  IndexInfo primary;
  primary.name = "Primary key";
  primary.definition = key_schema_text(member(&description, "KeySchema"));
  primary.columns = key_names(description);
  primary.unique = true;
  primary.primary = true;
  out.push_back(std::move(primary));
  for (const auto& [label, entry_json] : secondary_index_list(description)) {
    const json::Value& index = *entry_json;
    IndexInfo entry;
    entry.name = text_of(member(&index, "IndexName")).value_or("");
    const json::Value* keys = member(&index, "KeySchema");
    // Gives, for example, "GSI email (HASH) · ALL": the label, the keys, the dot, then the
    // projection.
    entry.definition = fmt::format("{} {}{}{}", label, key_schema_text(keys), kMiddleDot,
                                   projection_text(index));
    for (KeyPair& pair : key_schema_pairs(keys)) entry.columns.push_back(std::move(pair.attribute));
    // An absent size stays none and a negative one is passed on as it is; table_structure() brings
    // both to zero when it sums.
    entry.size_bytes = json_integer(member(&index, "IndexSizeBytes"));
    out.push_back(std::move(entry));
  }
  return out;
}

std::string quoted_table_name(std::string_view table) {
  std::string quoted = "\"";
  for (char c : table) {
    quoted += c;
    // A quote inside the name is written twice so that it does not end the quoted name: a"b
    // becomes "a""b".
    if (c == '"') quoted += '"';
  }
  return quoted + '"';
}

std::string select_all_statement(std::string_view table) {
  return fmt::format("SELECT * FROM {}", quoted_table_name(table));
}

TableStructure table_structure(const ObjectRef& object, const json::Value& description,
                               const std::vector<json::Value>& sample) {
  TableStructure out;
  out.object = object;
  const std::vector<std::string> keys = key_names(description);
  const auto types = attribute_type_map(member(&description, "AttributeDefinitions"));
  for (const std::string& key : keys) {
    StructureColumn column;
    column.name = key;
    const auto type = types.find(key);
    // A key that AttributeDefinitions does not list is shown as "S", the same fallback
    // schema_table() uses.
    column.data_type = type == types.end() ? "S" : type->second;
    column.nullable = false;
    column.primary_key = true;
    column.numeric = column.data_type == "N";
    out.columns.push_back(std::move(column));
  }
  // A vector rather than a map, so sampled columns appear in the order their attributes are first
  // met, not sorted by name.
  std::vector<std::pair<std::string, std::map<std::string, std::uint64_t>>> tally;
  for (const json::Value& item : sample) {
    if (!item.is_object()) continue;
    for (const json::Member& attribute : item.as_object()) {
      // Keys already have their columns from the loop above; tallying them too would list them
      // twice.
      if (std::find(keys.begin(), keys.end(), attribute.key) != keys.end()) continue;
      auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& t) { return t.first == attribute.key; });
      if (it == tally.end()) {
        tally.emplace_back(attribute.key, std::map<std::string, std::uint64_t>{});
        // Appending can move the vector's storage and invalidate iterators, so the new entry is
        // looked up again from the end.
        it = std::prev(tally.end());
      }
      ++it->second[attribute_tag(attribute.value)];
    }
  }
  for (const auto& [name, counts] : tally) {
    // The map walks tags in byte order, so the first of equal counts wins.
    std::string best;
    // Each count is at least one, so the first tag beats zero and best is always set. With N twice
    // and S twice, N comes first and S does not replace it, since 2 > 2 is false.
    std::uint64_t best_count = 0;
    for (const auto& [tag, count] : counts) {
      if (count > best_count) {
        best = tag;
        best_count = count;
      }
    }
    StructureColumn column;
    column.name = name;
    column.data_type = best;
    column.numeric = best == "N";
    out.columns.push_back(std::move(column));
  }
  out.constraints.push_back(
      {ConstraintKind::primary_key, "Primary key", key_schema_text(member(&description, "KeySchema"))});
  out.indexes = table_index_list(description);
  out.row_identity = keys;
  // The sign is checked before the cast, as -1 would become a huge unsigned estimate. An absent or
  // negative count leaves the estimate unset.
  if (const auto count = json_integer(member(&description, "ItemCount")); count && *count >= 0) {
    out.row_estimate = static_cast<std::uint64_t>(*count);
  }
  // Sizes are the service's claims: one below zero counts as none, and
  // sums stop at the largest size rather than overflow.
  const auto bytes = [](std::optional<std::int64_t> n) { return std::max<std::int64_t>(n.value_or(0), 0); };
  // Neither argument may be negative, or max - a would itself overflow; bytes() sees to that. With
  // a = 1 and b = max, b exceeds max - 1 and the result is max.
  const auto add = [](std::int64_t a, std::int64_t b) {
    return b > std::numeric_limits<std::int64_t>::max() - a ? std::numeric_limits<std::int64_t>::max() : a + b;
  };
  TableSize size;
  size.table_bytes = bytes(json_integer(member(&description, "TableSizeBytes")));
  // Reads out.indexes, so it has to come after table_index_list() has filled it.
  for (const IndexInfo& index : out.indexes) size.index_bytes = add(size.index_bytes, bytes(index.size_bytes));
  size.total_bytes = add(size.table_bytes, size.index_bytes);
  out.size = size;
  return out;
}

std::string definition_text(const json::Value& description, const json::Value* time_to_live) {
  json::Value doc = json::Value::object();
  copy_members(doc, description, {"TableName", "KeySchema", "AttributeDefinitions"});
  const json::Value* billing = member(member(&description, "BillingModeSummary"), "BillingMode");
  const std::optional<std::int64_t> read_units =
      json_integer(member(member(&description, "ProvisionedThroughput"), "ReadCapacityUnits"));
  // Zero read units also mean on demand, for descriptions without a billing summary. An absent
  // value does not equal 0, so a description with neither member is written as PROVISIONED with
  // null units.
  const bool on_demand = (billing && billing->is_string() && billing->as_string() == "PAY_PER_REQUEST") ||
                         read_units == 0;
  if (on_demand) {
    doc.add("BillingMode", "PAY_PER_REQUEST");
  } else {
    doc.add("BillingMode", "PROVISIONED");
    doc.add("ProvisionedThroughput", provisioned_throughput_json(description));
  }
  for (std::string_view array : {"GlobalSecondaryIndexes", "LocalSecondaryIndexes"}) {
    const json::Value* list = member(&description, array);
    if (!list || !list->is_array() || list->as_array().empty()) continue;
    json::Value indexes = json::Value::array();
    for (const json::Value& index : list->as_array()) {
      json::Value entry = json::Value::object();
      copy_members(entry, index, {"IndexName", "KeySchema", "Projection"});
      // Local indexes share the table's throughput, and on-demand tables set none, so only global
      // indexes of a provisioned table get their own.
      if (!on_demand && array == "GlobalSecondaryIndexes") {
        entry.add("ProvisionedThroughput", provisioned_throughput_json(index));
      }
      indexes.as_array().push_back(std::move(entry));
    }
    doc.add(std::string(array), std::move(indexes));
  }
  const json::Value* stream = member(&description, "StreamSpecification");
  if (const json::Value* enabled = member(stream, "StreamEnabled"); enabled && enabled->is_bool() && enabled->as_bool()) {
    doc.add("StreamSpecification", *stream);
  }
  // The description and the request name this differently: SSEDescription is read,
  // SSESpecification is written.
  if (const auto sse = text_of(member(member(&description, "SSEDescription"), "SSEType"))) {
    json::Value spec = json::Value::object();
    spec.add("Enabled", true);
    spec.add("SSEType", *sse);
    doc.add("SSESpecification", std::move(spec));
  }
  if (const json::Value* protect = member(&description, "DeletionProtectionEnabled");
      protect && protect->is_bool() && protect->as_bool()) {
    doc.add("DeletionProtectionEnabled", true);
  }
  std::string text = json::to_json_pretty(doc);
  // CreateTable has no member for time to live, so it follows the JSON as a note. A null
  // time_to_live gives no status, which does not equal "ENABLED", and adds nothing.
  if (text_of(member(time_to_live, "TimeToLiveStatus")) == "ENABLED") {
    text += fmt::format("\n\n// Time to live: UpdateTimeToLive on attribute \"{}\"",
                        text_of(member(time_to_live, "AttributeName")).value_or(""));
  }
  return text;
}

SchemaTable schema_table(std::string name, std::string database, const json::Value* description) {
  SchemaTable table;
  table.object.kind = ObjectKind::table;
  table.object.name = std::move(name);
  table.object.database = std::move(database);
  // Without a description the table still carries its name and database, just no columns.
  if (!description) return table;
  const auto types = attribute_type_map(member(description, "AttributeDefinitions"));
  for (const std::string& key : key_names(*description)) {
    const auto type = types.find(key);
    table.columns.push_back({key, type == types.end() ? "S" : type->second, false, true});
  }
  return table;
}

TableNamePage read_table_name_page(const json::Value& reply) {
  TableNamePage page;
  if (const json::Value* names = member(&reply, "TableNames"); names && names->is_array()) {
    for (const json::Value& name : names->as_array()) {
      if (name.is_string()) page.names.push_back(name.as_string());
    }
  }
  // Stays none when the member is absent or not text, which leaves no name to go on from.
  page.last_evaluated = text_of(member(&reply, "LastEvaluatedTableName"));
  return page;
}

}  // namespace cv::dynamodb
