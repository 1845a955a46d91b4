// The per-object operations of a PostgreSQL-family session: structure,
// definition, dependencies and summary, each routed by the server family
// to the PostgreSQL readers or to the Redshift ones.
#pragma once

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/object_ref.hpp"
#include "engines/postgres/catalog/client.hpp"

namespace cv::postgres::catalog {

Result<TableStructure> describe_object_structure(CatalogSource& source, const ObjectRef& object);
Result<std::string> object_definition_of(CatalogSource& source, const ObjectRef& object);
Result<ObjectDependencies> object_dependencies_of(CatalogSource& source, const ObjectRef& object);
// The planner's (or, on Redshift, svv_table_info's) row estimate.
Result<ObjectSummary> object_summary_of(CatalogSource& source, const ObjectRef& object);

}  // namespace cv::postgres::catalog
