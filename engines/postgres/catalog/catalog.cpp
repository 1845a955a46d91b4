// The catalog operations of a session, routed to the readers.
#include "engines/postgres/catalog/catalog.hpp"

#include "engines/postgres/catalog/objects.hpp"
#include "engines/postgres/catalog/tree.hpp"

namespace cv::postgres::catalog {

// Binds one CatalogSource to the operations of a session: the object calls pass it to free reader
// functions, while the monitor and the account administration keep a reference to it. The catalog
// owns the source, which has to be declared before those two members, since they are built from it
// and must be destroyed first.
PgCatalog::PgCatalog(std::unique_ptr<CatalogSource> source)
    : source_(std::move(source)), monitor_(*source_), users_(*source_) {}

Result<std::vector<ObjectNode>> PgCatalog::list_children(const std::optional<ObjectRef>& parent) {
  return list_tree_children(*source_, parent);
}

Result<std::vector<ObjectNode>> PgCatalog::search_objects(std::string_view text,
                                                          std::uint32_t limit) {
  return search_relations(*source_, text, limit);
}

Result<TableStructure> PgCatalog::describe_object(const ObjectRef& object) {
  return describe_object_structure(*source_, object);
}

Result<std::string> PgCatalog::object_definition(const ObjectRef& object) {
  return object_definition_of(*source_, object);
}

Result<ObjectDependencies> PgCatalog::object_dependencies(const ObjectRef& object) {
  return object_dependencies_of(*source_, object);
}

Result<SchemaModel> PgCatalog::schema_model(const std::optional<std::string>& database,
                                            const std::optional<std::string>& schema) {
  // A missing database turns into an empty name, but a missing schema is passed on as missing,
  // which asks for all user schemas.
  return read_schema_model(*source_, database.value_or(""), schema);
}

Result<ObjectSummary> PgCatalog::object_summary(const ObjectRef& object) {
  return object_summary_of(*source_, object);
}

// Callers must test for null. The pointer leads to a member and is valid only as long as the
// catalog.
UserAdmin* PgCatalog::user_admin() {
  if (source_->family() == ServerFamily::redshift) return nullptr;
  return &users_;
}

}  // namespace cv::postgres::catalog

namespace cv::postgres {

std::unique_ptr<CatalogQueries> make_pg_catalog(CatalogContext& context) {
  return std::make_unique<catalog::PgCatalog>(catalog::context_source(context));
}

}  // namespace cv::postgres
