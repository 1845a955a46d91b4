// A whole Vertica schema at once: its tables and views with their columns,
// primary-key flags and foreign keys, and what an object uses and what uses
// it through foreign keys and views.
#pragma once

#include <optional>
#include <string>

#include "core/engine/records.hpp"
#include "engines/vertica/session.hpp"

namespace cv::vertica {

Result<SchemaModel> catalog_schema_model(VerticaSession& session, const std::string& database,
                                         const std::optional<std::string>& schema);
Result<ObjectDependencies> catalog_dependencies(VerticaSession& session, const ObjectRef& object);

}  // namespace cv::vertica
