// The catalog commands of a MongoDB session, each on a client of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/records.hpp"
#include "core/records/pages.hpp"
#include "core/error.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

class Session;

// The database nodes, sorted by bytes; `current` is listed and marked even
// when the server does not list it.
Result<std::vector<ObjectNode>> list_database_nodes(Session& session, const std::string& current);
// listCollections with `filter`, without unnamed answers, system
// collections and time-series buckets.
Result<std::vector<Document>> list_collection_entries(Session& session, const std::string& database,
                                                      Document filter);
// The collection's entry; not_found "{db}.{name} no longer exists." when it
// is not listed (hidden entries too).
Result<Document> lookup_collection(Session& session, const ObjectRef& object);
Result<std::int64_t> estimated_count(Session& session, const std::string& database, const std::string& name);
// The $collStats storage statistics; none when the server refuses them.
std::optional<Document> collection_storage_stats(Session& session, const std::string& database,
                                                 const std::string& name);
// At most 100 documents of `pipeline`, bounded on the server to 30 s.
Result<std::vector<Document>> sample_collection(Session& session, const std::string& database,
                                                const std::string& name, Array pipeline);
// The index documents as the server sent them; none for a view.
Result<std::vector<Document>> list_indexes(Session& session, const ObjectRef& object);
// The options of an index document as (label, text) pairs.
PropertyPairs index_properties(const Document& index);

}  // namespace cv::mongodb
