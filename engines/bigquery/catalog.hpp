// Readers of BigQuery's list and table resources for the explorer and the
// structure view.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "core/json/value.hpp"
#include "engines/bigquery/client.hpp"

namespace cv::bigquery {

// The node of one tables.list item; none without a table id.
std::optional<ObjectNode> table_node_from_item(const std::string& project,
                                               const std::string& dataset,
                                               const json::Value& item);
// The dataset nodes of a project, by dataset id.
Result<std::vector<ObjectNode>> list_datasets(const BigQueryClient& client,
                                              const std::string& project);
// Routine ids with their kind, in listing order; empty when the list fails.
std::vector<std::pair<std::string, ObjectKind>> list_routines(const BigQueryClient& client,
                                                              const std::string& project,
                                                              const std::string& dataset);
// The "partitioning" and "clustering" entries of a table resource.
std::vector<IndexInfo> partitioning_and_clustering(const json::Value& resource,
                                                   const std::vector<StructureColumn>& columns);
// The foreign keys of a table resource; a target without project or dataset
// is in the source's.
std::vector<ForeignKeyInfo> read_foreign_keys(const ObjectRef& source, const json::Value& resource);
TableStructure structure_from_resource(const ObjectRef& object, const json::Value& resource);

}  // namespace cv::bigquery
