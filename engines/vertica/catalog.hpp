// The Vertica explorer: the session database, its schemas, the tables and
// views of a schema with their row estimates and comments, and the
// "sequences" and "functions" groups, read from v_catalog and v_monitor on
// the session's catalog connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/engine/records.hpp"
#include "engines/vertica/session.hpp"

namespace cv::vertica {

// The one SELECT of the user tables and views of every schema with their
// comments: name, kind ('TABLE' or 'VIEW'), comment, schema.
extern const std::string_view kObjectQuery;

ObjectNode node_from_catalog_row(const std::string& database, const TextRowValues& row);
Result<std::optional<std::int64_t>> projection_row_estimate(VerticaConnection& catalog, const ObjectRef& object);

Result<std::vector<ObjectNode>> catalog_children(VerticaSession& session, const std::optional<ObjectRef>& parent);
Result<std::vector<ObjectNode>> catalog_search(VerticaSession& session, std::string_view text, std::uint32_t limit);
Result<std::optional<std::int64_t>> catalog_object_summary(VerticaSession& session, const ObjectRef& object);

}  // namespace cv::vertica
