// What a Neo4j server holds, read fresh on every call: databases, labels,
// relationship types, indexes and constraints, counts and sampled
// properties, and the shapes the explorer, structure and dependency views
// make of them. Every statement runs on its own, outside the user's
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "engines/neo4j/client.hpp"

namespace cv::neo4j {

inline constexpr std::size_t kCountedNames = 200;
inline constexpr std::uint32_t kModelSample = 20;
inline constexpr std::uint32_t kStructureSample = 100;
inline constexpr std::size_t kModelLabels = 2000;
inline constexpr std::size_t kModelColumns = 40000;

struct IndexOrConstraint {
  std::string name;
  std::string type;
  std::string entity_type;
  std::vector<std::string> labels_or_types;
  std::vector<std::string> properties;
  std::string create_statement;
  std::optional<std::string> state;
  std::optional<std::string> owning_constraint;
  bool is_constraint = false;
};

struct SampledProperty {
  std::string name;
  std::string type;
  bool operator==(const SampledProperty&) const = default;
};

// A label or relationship-type name as it goes into a statement.
std::string cypher_name(std::string_view name);
// Full Unicode lower case.
std::string lower_text(std::string_view text);

Result<std::vector<json::Value>> run_catalog_query(const QueryClient& client, std::string_view database,
                                                   std::string_view statement);
Result<std::vector<std::string>> list_labels(const QueryClient& client, std::string_view database);
Result<std::vector<std::string>> list_relationship_types(const QueryClient& client, std::string_view database);
// All indexes, then all constraints.
Result<std::vector<IndexOrConstraint>> list_indexes_and_constraints(const QueryClient& client,
                                                                    std::string_view database);
Result<std::vector<IndexOrConstraint>> indexes_for_object(const QueryClient& client, const ObjectRef& object);
// Nodes of a label, relationships of a type; none for other kinds.
Result<std::optional<std::uint64_t>> count_label_or_type(const QueryClient& client, const ObjectRef& object);
Result<std::vector<SampledProperty>> sample_properties(const QueryClient& client, const ObjectRef& object,
                                                       std::uint32_t sample_size);
// Explorer nodes of names; the first 200 carry their counts.
std::vector<ObjectNode> label_or_type_nodes(const QueryClient& client, std::string_view database,
                                            std::span<const std::string> names, ObjectKind kind);

// The most frequent type of each property among sampled rows, by name.
std::vector<SampledProperty> sampled_property_types(std::span<const json::Value> rows);
// Database rows (name, status) as root nodes, "system" last.
std::vector<ObjectNode> database_nodes(std::span<const json::Value> rows, std::string_view current);
std::vector<ObjectNode> index_nodes(std::span<const IndexOrConstraint> entries, std::string_view database);
// The index and constraint statements of an object, or the note that it
// has none.
std::string definition_text(const ObjectRef& object, std::span<const IndexOrConstraint> entries);
TableStructure label_structure(const ObjectRef& object, std::span<const SampledProperty> properties,
                               std::span<const IndexOrConstraint> entries, std::optional<std::uint64_t> count);
// Every node's element id with its first label.
std::vector<std::pair<std::string, std::string>> labelled_element_ids(std::span<const json::Value> values);
// Dependencies from the first row of db.schema.visualization().
ObjectDependencies visualization_dependencies(const ObjectRef& object, std::span<const json::Value> rows);

}  // namespace cv::neo4j
