// Definition texts of Amazon Redshift objects: the server's own SHOW TABLE
// and SHOW PROCEDURE output where it gives one, else texts built from the
// catalog with Redshift's clauses (ENCODE, DISTSTYLE, DISTKEY, SORTKEY).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/records/object_ref.hpp"
#include "engines/postgres/catalog/client.hpp"
#include "engines/postgres/catalog/redshift.hpp"

namespace cv::postgres::catalog {

// "EVEN" for 0, "KEY" for 1, "ALL" for 8, "AUTO" for any other value.
std::string_view redshift_dist_style(std::int32_t reldiststyle);

// CREATE TABLE of a local table. Pure.
std::string redshift_create_table_ddl(const ObjectRef& object,
                                      std::span<const RedshiftColumn> columns,
                                      std::span<const ConstraintInfo> constraints,
                                      std::int32_t dist_style,
                                      const std::optional<std::string>& comment);
// CREATE EXTERNAL TABLE. Pure.
std::string redshift_external_table_ddl(const ObjectRef& object,
                                        std::span<const ExternalColumn> columns,
                                        const ExternalTableInfo& info);

// The argument list of a built function text: the i-th type with the i-th
// name in front when there is one that is not empty.
std::string redshift_argument_list(std::string_view types, const std::optional<std::string>& names);

// The definition of any Redshift object.
Result<std::string> redshift_definition_text(CatalogClient& client, const ObjectRef& object);

}  // namespace cv::postgres::catalog
