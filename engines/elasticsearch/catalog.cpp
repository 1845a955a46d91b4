/*
 * Reads Elasticsearch listing, mapping, settings and statistics replies and turns them into tree
 * nodes, definitions, table structures and a schema model. Requests go out from cat_indices,
 * cat_aliases and list_catalog_nodes; the other functions work on values their caller already
 * holds. For the tree, list_catalog_nodes gathers both listings and the data streams and passes
 * them to catalog_nodes, which relies on the order the listings were sorted into. A field's type
 * is read in one place for both the structure and the schema model, and alias rows feed nodes,
 * definitions and dependencies alike.
 */
#include "engines/elasticsearch/catalog.hpp"

#include <algorithm>
#include <charconv>
#include <future>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "core/json/writer.hpp"
#include "engines/elasticsearch/errors.hpp"
#include "engines/elasticsearch/json_members.hpp"

namespace cv::elasticsearch {

namespace {

// Compared exactly and with case by is_numeric_mapping_type, which decides the numeric flag of a
// structure column. A type not listed here, such as "keyword", counts as not numeric.
constexpr std::string_view kNumericMappingTypes[] = {"long",       "integer",      "short",         "byte",
                                                     "double",     "float",        "half_float",    "scaled_float",
                                                     "unsigned_long", "Number"};
// Whole keys directly below "index", so a group such as "analysis" is kept with everything under
// it. Values the cluster assigns itself, such as "uuid" and "creation_date", are absent and
// therefore dropped from a definition.
constexpr std::string_view kDefinitionSettings[] = {
    "number_of_shards", "number_of_replicas", "refresh_interval", "max_result_window", "default_pipeline",
    "final_pipeline",   "analysis",           "mapping",          "sort",              "mode",
    "codec",            "hidden",             "lifecycle",        "similarity",        "routing_path"};

// A missing member and one of another type both give "", so a caller can't tell them from an empty
// text.
std::string text_of(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

ObjectRef ref(const std::string& cluster, ObjectKind kind, std::string name) {
  ObjectRef r;
  r.kind = kind;
  r.database = cluster;
  r.name = std::move(name);
  return r;
}

// Elasticsearch leaves "type" out for a plain object field that has "properties", hence the
// fallback to "object".
std::string type_of(const json::Value& definition) {
  const json::Value* type = member(&definition, "type");
  return type != nullptr && type->is_string() ? type->as_string() : "object";
}

// Depth first: a field is written before its sub-fields, whose paths start with its own.
// {"u":{"properties":{"n":{"type":"long"}}}} gives ("u", "object"), then ("u.n", "long"). Just
// "properties" is followed, so multi-fields under "fields" get no entry.
void flatten_into(std::vector<std::pair<std::string, std::string>>& out, const json::Value& properties,
                  const std::string& prefix) {
  if (!properties.is_object()) return;
  for (const json::Member& m : properties.as_object()) {
    std::string path = prefix.empty() ? m.key : fmt::format("{}.{}", prefix, m.key);
    out.emplace_back(path, type_of(m.value));
    if (const json::Value* sub = member(&m.value, "properties")) flatten_into(out, *sub, path);
  }
}

// Settings and mapping replies are keyed by index name, so the entry is taken by position and no
// name has to match. The pointer leads into the reply, which must outlive it; an empty or
// non-object reply gives null.
const json::Value* first_entry(const json::Value& reply) {
  if (!reply.is_object() || reply.as_object().empty()) return nullptr;
  return &reply.as_object().front().value;
}

}  // namespace

std::string lower_text(std::string_view text) {
  std::string out;
  // ICU lowers the text as a whole, so "ÉTÉ" becomes "été", which a byte-wise conversion would
  // miss. The byte length may change, so offsets in the result don't apply to the input.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

bool is_numeric_mapping_type(std::string_view type) {
  return std::find(std::begin(kNumericMappingTypes), std::end(kNumericMappingTypes), type) !=
         std::end(kNumericMappingTypes);
}

std::optional<std::int64_t> read_count(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->type() == json::Type::integer) return value->as_int();
  if (!value->is_string()) return std::nullopt;
  std::string_view text = value->as_string();
  // from_chars accepts a leading minus but no plus, so one plus is taken off first: "+5" leaves
  // "5" and gives 5, while "++1" leaves "+1" and is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Both checks are needed. The error code catches text without digits and numbers beyond 64 bits;
  // the end pointer catches leftovers, as in "7x", where parsing succeeds with 7 but stops at the
  // "x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

CatIndexRow read_cat_index_row(const json::Value& row) {
  CatIndexRow out;
  out.index = text_of(member(&row, "index"));
  // The dot belongs to the key, it is not a path into a nested object. A count that is missing or
  // unreadable stays empty instead of turning into 0.
  out.docs_count = read_count(member(&row, "docs.count"));
  out.store_size = read_count(member(&row, "store.size"));
  out.pri = read_count(member(&row, "pri"));
  out.rep = read_count(member(&row, "rep"));
  out.health = text_of(member(&row, "health"));
  out.status = text_of(member(&row, "status"));
  return out;
}

void sort_index_rows(std::vector<CatIndexRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const CatIndexRow& a, const CatIndexRow& b) {
    const bool a_dot = a.index.starts_with('.');
    const bool b_dot = b.index.starts_with('.');
    // Across the two groups the dot alone decides. Plain byte order would put ".hidden" before
    // "alpha", because "." sorts below the letters.
    if (a_dot != b_dot) return !a_dot;
    return a.index < b.index;
  });
}

Result<std::vector<CatIndexRow>> cat_indices(const EsClient& client, std::string_view pattern) {
  // bytes=b asks for sizes as bare byte counts; with a unit, as in "1.2kb", read_count would give
  // nothing. The h list has to name each column read_cat_index_row looks for.
  Result<json::Value> reply = client.get(fmt::format(
      "/_cat/indices/{}?format=json&bytes=b&expand_wildcards=open,hidden&h=index,docs.count,store.size,health,"
      "status,pri,rep",
      encode_path_segment(pattern)));
  if (!reply) {
    if (reply.error().kind == ErrorKind::not_found) return std::vector<CatIndexRow>{};
    return std::unexpected(std::move(reply.error()));
  }
  std::vector<CatIndexRow> rows;
  if (reply->is_array()) {
    for (const json::Value& row : reply->as_array()) rows.push_back(read_cat_index_row(row));
  }
  sort_index_rows(rows);
  return rows;
}

Result<std::vector<AliasRow>> cat_aliases(const EsClient& client) {
  Result<json::Value> reply = client.get("/_cat/aliases?format=json&h=alias,index");
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<AliasRow> rows;
  if (reply->is_array()) {
    for (const json::Value& row : reply->as_array()) {
      rows.push_back({text_of(member(&row, "alias")), text_of(member(&row, "index"))});
    }
  }
  // catalog_nodes recognises a repeated alias by its neighbour, so rows of one alias must stand
  // together. The second key makes the index named in the node's comment the first by name.
  std::stable_sort(rows.begin(), rows.end(), [](const AliasRow& a, const AliasRow& b) {
    return std::tie(a.alias, a.index) < std::tie(b.alias, b.index);
  });
  return rows;
}

std::vector<ObjectNode> catalog_nodes(const std::string& cluster, const std::vector<CatIndexRow>& indices,
                                      const std::vector<std::string>& streams,
                                      const std::vector<AliasRow>& aliases) {
  std::vector<ObjectNode> nodes;
  for (const CatIndexRow& row : indices) {
    // Backing indices of data streams are stood for by the stream's own node below.
    if (row.index.starts_with(".ds-")) continue;
    ObjectNode node;
    node.ref = ref(cluster, ObjectKind::table, row.index);
    // The sign is tested before the cast, since -1 would otherwise become a huge unsigned
    // estimate.
    if (row.docs_count && *row.docs_count >= 0) node.row_estimate = static_cast<std::uint64_t>(*row.docs_count);
    nodes.push_back(std::move(node));
  }
  for (const std::string& stream : streams) {
    ObjectNode node;
    node.ref = ref(cluster, ObjectKind::table, stream);
    node.comment = "data stream";
    nodes.push_back(std::move(node));
  }
  // Points into aliases, which outlives the loop. Just the previous row is compared, so the input
  // must be grouped by alias: rows (a1, alpha), (a1, zeta), (b, zeta) give nodes a1, "alias of
  // alpha", and b, "alias of zeta".
  const std::string* last = nullptr;
  for (const AliasRow& row : aliases) {
    if (last != nullptr && *last == row.alias) continue;
    last = &row.alias;
    ObjectNode node;
    node.ref = ref(cluster, ObjectKind::view, row.alias);
    node.comment = fmt::format("alias of {}", row.index);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

Result<std::vector<ObjectNode>> list_catalog_nodes(const EsClient& client, const std::string& cluster) {
  // The two tasks and this thread use the client at the same time, so its get must allow
  // concurrent calls. The captured references stay valid because a future from std::async waits
  // for its task when destroyed.
  auto indices = std::async(std::launch::async, [&] { return cat_indices(client, "*"); });
  auto aliases = std::async(std::launch::async, [&] { return cat_aliases(client); });
  Result<json::Value> streams_reply = client.get("/_data_stream");
  std::vector<std::string> streams;
  // A failed data stream request is not an error here: the tree is then built without streams,
  // whereas a failed index or alias listing fails the whole call.
  if (streams_reply) {
    if (const json::Value* list = member(&*streams_reply, "data_streams"); list != nullptr && list->is_array()) {
      for (const json::Value& stream : list->as_array()) {
        if (const json::Value* name = member(&stream, "name"); name != nullptr && name->is_string()) {
          streams.push_back(name->as_string());
        }
      }
    }
  }
  Result<std::vector<CatIndexRow>> index_rows = indices.get();
  Result<std::vector<AliasRow>> alias_rows = aliases.get();
  if (!index_rows) return std::unexpected(std::move(index_rows.error()));
  if (!alias_rows) return std::unexpected(std::move(alias_rows.error()));
  return catalog_nodes(cluster, *index_rows, streams, *alias_rows);
}

std::vector<ObjectNode> filter_nodes(std::vector<ObjectNode> nodes, std::string_view text, std::uint32_t limit) {
  const std::string wanted = lower_text(text);
  std::vector<ObjectNode> out;
  for (ObjectNode& node : nodes) {
    // Tested before a node is added, so a limit of 0 gives an empty list.
    if (out.size() >= limit) break;
    if (wanted.empty() || lower_text(node.ref.name).find(wanted) != std::string::npos) out.push_back(std::move(node));
  }
  return out;
}

json::Value mapping_properties(const json::Value& reply) {
  json::Value out = json::Value::object();
  if (!reply.is_object()) return out;
  for (const json::Member& entry : reply.as_object()) {
    const json::Value* properties = member(member(&entry.value, "mappings"), "properties");
    if (properties == nullptr || !properties->is_object()) continue;
    for (const json::Member& field : properties->as_object()) {
      // Just top-level names are compared. If "t" is text in the first index and keyword in the
      // second, text stays; sub-fields of a later object with the same name are not merged in.
      if (out.find(field.key) == nullptr) out.add(field.key, field.value);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> flatten_properties(const json::Value& properties) {
  std::vector<std::pair<std::string, std::string>> out;
  flatten_into(out, properties, "");
  return out;
}

json::Value index_settings_subset(const json::Value* index_settings) {
  json::Value kept = json::Value::object();
  if (index_settings != nullptr && index_settings->is_object()) {
    for (const json::Member& m : index_settings->as_object()) {
      if (std::find(std::begin(kDefinitionSettings), std::end(kDefinitionSettings), m.key) !=
          std::end(kDefinitionSettings)) {
        kept.add(m.key, m.value);
      }
    }
  }
  json::Value out = json::Value::object();
  // The "index" object is added even when nothing was kept or the input was null, so the shape
  // stays the same.
  out.add("index", std::move(kept));
  return out;
}

std::string alias_definition(std::string_view name, const std::vector<AliasRow>& rows) {
  json::Value actions = json::Value::array();
  // One "add" action for each index behind the alias, in row order; a name without rows gives an
  // empty "actions" array.
  for (const AliasRow& row : rows) {
    if (row.alias != name) continue;
    json::Value add = json::Value::object();
    add.add("index", row.index);
    add.add("alias", std::string(name));
    actions.push(json::Value::object({{"add", std::move(add)}}));
  }
  json::Value body = json::Value::object();
  body.add("actions", std::move(actions));
  return "POST /_aliases\n" + json::to_json_pretty(body);
}

std::string index_definition(std::string_view name, const json::Value& settings_reply,
                             const json::Value& mapping_reply) {
  const json::Value* settings_entry = first_entry(settings_reply);
  const json::Value* mapping_entry = first_entry(mapping_reply);
  json::Value body = json::Value::object();
  body.add("settings", index_settings_subset(member(member(settings_entry, "settings"), "index")));
  const json::Value* mappings = member(mapping_entry, "mappings");
  // A reply without mappings is written as null, which differs from the {} of an index whose
  // mappings are empty.
  body.add("mappings", mappings != nullptr ? *mappings : json::Value());
  return fmt::format("PUT /{}\n{}", name, json::to_json_pretty(body));
}

TableStructure structure_of(const ObjectRef& object, const json::Value& properties, const json::Value* stats) {
  TableStructure structure;
  structure.object = object;
  StructureColumn id;
  id.name = "_id";
  id.data_type = "keyword";
  id.nullable = false;
  id.primary_key = true;
  // The document id comes first, so mapped fields start at position 1.
  structure.columns.push_back(std::move(id));
  for (auto& [path, type] : flatten_properties(properties)) {
    StructureColumn column;
    column.name = path;
    // Must stay ahead of the next step, which moves the type away.
    column.numeric = is_numeric_mapping_type(type);
    column.data_type = std::move(type);
    structure.columns.push_back(std::move(column));
  }
  structure.row_identity = {"_id"};
  if (stats != nullptr) {
    const json::Value* all = member(stats, "_all");
    // Documents are counted on primaries, so replicas don't multiply them, while the size below is
    // taken from the total, which includes replica shards.
    const json::Value* count = member(member(member(all, "primaries"), "docs"), "count");
    if (count != nullptr && count->type() == json::Type::integer && count->as_int() >= 0) {
      structure.row_estimate = static_cast<std::uint64_t>(count->as_int());
    }
    const json::Value* size = member(member(member(all, "total"), "store"), "size_in_bytes");
    if (size != nullptr && size->type() == json::Type::integer) {
      structure.size = TableSize{size->as_int(), size->as_int(), 0};
    }
  }
  return structure;
}

SchemaModel schema_from_mapping(const std::string& database, const json::Value& reply) {
  SchemaModel model;
  if (!reply.is_object()) return model;
  // Pointers into the reply, so sorting moves no mapping values; they hold because the reply isn't
  // changed here.
  std::vector<const json::Member*> candidates;
  for (const json::Member& entry : reply.as_object()) {
    if (!entry.key.starts_with('.')) candidates.push_back(&entry);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  // Cutting after the sort makes the kept tables the first by name, whatever the reply's order.
  // Exactly kMaxSchemaTables candidates are not a truncation.
  if (candidates.size() > kMaxSchemaTables) {
    candidates.resize(kMaxSchemaTables);
    model.truncated = true;
  }
  for (const json::Member* entry : candidates) {
    SchemaTable table;
    table.object = ref(database, ObjectKind::table, entry->key);
    const json::Value* properties = member(member(&entry->value, "mappings"), "properties");
    if (properties != nullptr && properties->is_object()) {
      // Unlike structure_of, this lists top-level fields without their sub-fields. A table without
      // properties is still added, with no columns.
      for (const json::Member& field : properties->as_object()) {
        SchemaColumn column;
        column.name = field.key;
        column.data_type = type_of(field.value);
        table.columns.push_back(std::move(column));
      }
    }
    model.tables.push_back(std::move(table));
  }
  return model;
}

ObjectDependencies dependencies_of(const ObjectRef& object, const std::vector<AliasRow>& rows) {
  ObjectDependencies out;
  for (const AliasRow& row : rows) {
    // The same rows serve both directions: (a1, alpha) makes table alpha used by view a1, and view
    // a1 use table alpha. Other object kinds get an empty result.
    if (object.kind == ObjectKind::table && row.index == object.name) {
      out.used_by.push_back({ref(object.database, ObjectKind::view, row.alias), "alias"});
    } else if (object.kind == ObjectKind::view && row.alias == object.name) {
      out.uses.push_back({ref(object.database, ObjectKind::table, row.index), "alias of"});
    }
  }
  return out;
}

}  // namespace cv::elasticsearch
