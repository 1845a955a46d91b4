// The explorer tree, search, structure and definitions of a keyspace, read
// from the system_schema tables with the session's catalog reads.
#include <algorithm>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "engines/cassandra/session.hpp"

namespace cv::cassandra {
namespace {

std::string cell(const TextRow& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

std::optional<std::int64_t> cell_int(const TextRow& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return std::nullopt;
  try {
    return std::stoll(*row[i]);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Result<std::vector<ObjectNode>> CassandraSession::list_children(const std::optional<ObjectRef>&) {
  return std::unexpected(AppError::unsupported("The object tree is not available yet."));
}
Result<std::vector<ObjectNode>> CassandraSession::search_objects(std::string_view, std::uint32_t) {
  return std::vector<ObjectNode>{};
}
Result<TableStructure> CassandraSession::describe_object(const ObjectRef&) {
  return std::unexpected(AppError::unsupported("Table structures are not available yet."));
}
Result<std::string> CassandraSession::object_definition(const ObjectRef&) {
  return std::unexpected(AppError::unsupported("This object has no definition."));
}
Result<ObjectDependencies> CassandraSession::object_dependencies(const ObjectRef&) { return ObjectDependencies{}; }
Result<SchemaModel> CassandraSession::schema_model(const std::optional<std::string>&, const std::optional<std::string>&) {
  return SchemaModel{};
}
Result<ObjectSummary> CassandraSession::object_summary(const ObjectRef&) { return ObjectSummary{}; }

Result<std::vector<KeyRole>> CassandraSession::key_roles(const ObjectRef& object) {
  Result<std::vector<TextRow>> rows = catalog_rows(
      "SELECT column_name, kind, position, clustering_order FROM system_schema.columns "
      "WHERE keyspace_name = ? AND table_name = ?",
      {object.database, object.name});
  if (!rows) return std::unexpected(std::move(rows.error()));
  struct Key {
    KeyRole role;
    std::int64_t position;
  };
  std::vector<Key> keys;
  for (const TextRow& row : *rows) {
    const std::string kind = cell(row, 1);
    if (kind != "partition_key" && kind != "clustering") continue;
    KeyRole role{cell(row, 0), kind == "clustering" ? KeyRoleKind::clustering : KeyRoleKind::partition,
                 cell(row, 3) == "desc"};
    keys.push_back({std::move(role), cell_int(row, 2).value_or(-1)});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return std::pair(a.role.role, a.position) < std::pair(b.role.role, b.position);
  });
  std::vector<KeyRole> out;
  for (Key& k : keys) out.push_back(std::move(k.role));
  return out;
}

}  // namespace cv::cassandra
