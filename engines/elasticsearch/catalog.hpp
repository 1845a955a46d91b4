// The cluster as a catalog: one database (the cluster) holding its indices
// (hidden ones last, data streams' backing indices never), data streams and
// aliases; mappings as columns, settings and mappings as definitions, and
// aliases as dependencies. Nothing is cached: every call re-reads the
// cluster. Unexpected reply shapes give empty values, never errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "engines/elasticsearch/client.hpp"

namespace cv::elasticsearch {

inline constexpr std::size_t kMaxSchemaTables = 2000;

struct CatIndexRow {
  std::string index;
  std::optional<std::int64_t> docs_count;
  std::optional<std::int64_t> store_size;
  std::optional<std::int64_t> pri;
  std::optional<std::int64_t> rep;
  std::string health;
  std::string status;
  bool operator==(const CatIndexRow&) const = default;
};

struct AliasRow {
  std::string alias;
  std::string index;
  bool operator==(const AliasRow&) const = default;
};

// An integer, or a decimal text with an optional sign, that fits 64 bits.
std::optional<std::int64_t> read_count(const json::Value* value);
CatIndexRow read_cat_index_row(const json::Value& row);
// Names not beginning with "." first, then by name byte by byte.
void sort_index_rows(std::vector<CatIndexRow>& rows);

// Index listing of a name or pattern; a not_found answer gives no rows.
Result<std::vector<CatIndexRow>> cat_indices(const EsClient& client, std::string_view pattern);
// Alias listing sorted by alias, then index.
Result<std::vector<AliasRow>> cat_aliases(const EsClient& client);

// Index nodes (no ".ds-" ones), then data streams, then one node per alias.
std::vector<ObjectNode> catalog_nodes(const std::string& cluster, const std::vector<CatIndexRow>& indices,
                                      const std::vector<std::string>& streams,
                                      const std::vector<AliasRow>& aliases);
Result<std::vector<ObjectNode>> list_catalog_nodes(const EsClient& client, const std::string& cluster);
// Nodes whose lower-cased name holds the lower-cased text, at most `limit`.
std::vector<ObjectNode> filter_nodes(std::vector<ObjectNode> nodes, std::string_view text, std::uint32_t limit);

// The top-level fields of every index entry of a mapping reply, the first
// definition of a name kept.
json::Value mapping_properties(const json::Value& reply);
// (path, type) of every field, parents before their sub-fields.
std::vector<std::pair<std::string, std::string>> flatten_properties(const json::Value& properties);
// {"index": {...}} with the settings a definition shows.
json::Value index_settings_subset(const json::Value* index_settings);
std::string alias_definition(std::string_view name, const std::vector<AliasRow>& rows);
std::string index_definition(std::string_view name, const json::Value& settings_reply,
                             const json::Value& mapping_reply);
TableStructure structure_of(const ObjectRef& object, const json::Value& properties, const json::Value* stats);
SchemaModel schema_from_mapping(const std::string& database, const json::Value& reply);
ObjectDependencies dependencies_of(const ObjectRef& object, const std::vector<AliasRow>& rows);
bool is_numeric_mapping_type(std::string_view type);
// Full Unicode lower case.
std::string lower_text(std::string_view text);

}  // namespace cv::elasticsearch
