// The DDL texts of BigQuery objects written from their REST resources.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/records/object_ref.hpp"

namespace cv::bigquery {

// "`project`.`dataset`.INFORMATION_SCHEMA.{view}".
std::string information_schema_view(std::string_view project, std::string_view dataset,
                                    std::string_view view);
// CREATE TABLE from a tables.get resource: columns, key, partitioning,
// clustering and description.
std::string synthesize_create_table(const ObjectRef& object, const json::Value& resource);
// CREATE FUNCTION or CREATE PROCEDURE from a routines.get resource.
std::string routine_statement(const ObjectRef& object, const json::Value& routine);

}  // namespace cv::bigquery
