// The catalog operations of a PostgreSQL-family session: the explorer, the
// structure, definition, dependencies, schema model and summary of
// objects, the activity monitor and the account administration, all read
// on the session's catalog connections.
#pragma once

#include <memory>

#include "engines/postgres/catalog/accounts.hpp"
#include "engines/postgres/catalog/client.hpp"
#include "engines/postgres/catalog/monitor.hpp"
#include "engines/postgres/catalog_queries.hpp"

namespace cv::postgres::catalog {

class PgCatalog final : public CatalogQueries {
 public:
  explicit PgCatalog(std::unique_ptr<CatalogSource> source);

  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override;
  Result<std::vector<ObjectNode>> search_objects(std::string_view text,
                                                 std::uint32_t limit) override;
  Result<TableStructure> describe_object(const ObjectRef& object) override;
  Result<std::string> object_definition(const ObjectRef& object) override;
  Result<ObjectDependencies> object_dependencies(const ObjectRef& object) override;
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override;
  Result<ObjectSummary> object_summary(const ObjectRef& object) override;
  // Offered by every family.
  ActivityMonitor* monitor() override { return &monitor_; }
  // None on Redshift.
  UserAdmin* user_admin() override;

 private:
  std::unique_ptr<CatalogSource> source_;
  PgActivityMonitor monitor_;
  PgUserAdmin users_;
};

}  // namespace cv::postgres::catalog

namespace cv::postgres {

// The catalog operations of a session over its context.
std::unique_ptr<CatalogQueries> make_pg_catalog(CatalogContext& context);

}  // namespace cv::postgres
