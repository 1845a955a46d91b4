// The structure and DDL of one Vertica object, and the constraint reading
// the dependency and schema-model operations share.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "engines/vertica/session.hpp"

namespace cv::vertica {

// Each catalog row carries one column of a constraint, so the two lists are gathered over several
// rows of the same name. The name is only meaningful together with `table`, as one result can
// cover more than one table.
struct CatalogConstraint {
  std::string table;
  std::string name;
  std::string constraint_type;
  std::vector<std::string> columns;
  // Catalog rows leave the reference columns null for constraints other than foreign keys, hence
  // the optional.
  std::optional<std::pair<std::string, std::string>> reference;  // schema, table
  std::vector<std::string> referenced_columns;
  std::optional<std::string> predicate;
};

Result<std::vector<TextRowValues>> load_constraint_rows(VerticaConnection& catalog, const std::string& schema,
                                                        const std::optional<std::string>& table);
// Takes the rows in the order load_constraint_rows returns them: by table, then constraint, then
// column position within a key.
std::vector<CatalogConstraint> group_constraint_rows(const std::vector<TextRowValues>& rows);
std::optional<ForeignKeyInfo> foreign_key_from_constraint(const std::string& database, const std::string& schema,
                                                          const CatalogConstraint& constraint);

std::string vertica_base_type(std::string_view type);
bool is_complex_or_spatial_type(std::string_view type);
std::string vertica_column_list(const std::vector<std::string>& names);
AppError vertica_gone_error(const ObjectRef& object);

Result<TableStructure> catalog_structure(VerticaSession& session, const ObjectRef& object);
Result<std::string> catalog_definition(VerticaSession& session, const ObjectRef& object);

}  // namespace cv::vertica
