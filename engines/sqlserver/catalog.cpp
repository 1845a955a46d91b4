#include "engines/sqlserver/catalog.hpp"

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/redact.hpp"

namespace cv::sqlserver {
namespace {

struct Group {
  std::string_view name;
  std::string_view types;
};
constexpr Group kGroups[] = {
    {"sequences", "('SO')"},
    {"functions", "('FN','IF','TF','FS','FT')"},
    {"procedures", "('P','PC')"},
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

ObjectNode node(ObjectKind kind, std::string database, std::optional<std::string> schema, std::string name) {
  ObjectNode n;
  n.ref.kind = kind;
  n.ref.database = std::move(database);
  n.ref.schema = std::move(schema);
  n.ref.name = std::move(name);
  return n;
}

std::optional<std::uint64_t> estimate_of(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

std::string schema_or_dbo(const ObjectRef& ref) { return ref.schema.value_or("dbo"); }

std::optional<ObjectKind> object_kind_from_type(std::string_view type) {
  if (type == "U") return ObjectKind::table;
  if (type == "V") return ObjectKind::view;
  if (type == "SO") return ObjectKind::sequence;
  if (type == "FN" || type == "IF" || type == "TF" || type == "FS" || type == "FT") return ObjectKind::function;
  if (type == "P" || type == "PC") return ObjectKind::procedure;
  if (type == "TR") return ObjectKind::trigger;
  return std::nullopt;
}

Result<std::vector<ObjectNode>> catalog_children(SqlServerSession& session, const std::optional<ObjectRef>& parent) {
  std::vector<ObjectNode> out;
  const std::string own = session.server_info().database;
  if (!parent) {
    auto rows = session.catalog_rows(
        own,
        "SELECT name FROM sys.databases WHERE HAS_DBACCESS(name) = 1 AND state = 0 AND (database_id > 4 OR name = @P1) "
        "ORDER BY name",
        {own});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
      const std::string name = row_text_or_empty(row, 0);
      ObjectNode n = node(ObjectKind::database, name, std::nullopt, name);
      n.expandable = true;
      n.current = name == own;
      out.push_back(std::move(n));
    }
    return out;
  }
  const ObjectRef& p = *parent;
  switch (p.kind) {
    case ObjectKind::database: {
      auto rows = session.catalog_rows(
          p.name,
          "SELECT s.name, (SELECT COUNT(*) FROM sys.objects o WHERE o.schema_id = s.schema_id AND o.type IN ('U','V')) "
          "FROM sys.schemas s WHERE s.schema_id < 16384 AND s.name NOT IN ('sys', 'INFORMATION_SCHEMA', 'guest') "
          "ORDER BY CASE WHEN s.name = 'dbo' THEN 0 ELSE 1 END, s.name");
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        const std::string name = row_text_or_empty(row, 0);
        ObjectNode n = node(ObjectKind::schema, p.name, name, name);
        n.row_estimate = estimate_of(row_int(row, 1));
        n.expandable = true;
        out.push_back(std::move(n));
      }
      return out;
    }
    case ObjectKind::schema: {
      auto rows = session.catalog_rows(p.database, std::string(kObjectListSql) + " AND s.name = @P1 ORDER BY o.type, o.name",
                                       {p.name});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        const auto kind = object_kind_from_type(trimmed(row_text_or_empty(row, 2)));
        if (!kind) continue;
        ObjectNode n = node(*kind, p.database, row_text_or_empty(row, 0), row_text_or_empty(row, 1));
        if (*kind == ObjectKind::table) n.row_estimate = estimate_of(row_int(row, 3));
        if (auto comment = row_text(row, 4); comment && !comment->empty()) n.comment = std::move(comment);
        n.expandable = *kind == ObjectKind::table;
        out.push_back(std::move(n));
      }
      auto counts = session.catalog_rows(
          p.database,
          fmt::format("SELECT SUM(CASE WHEN o.type = 'SO' THEN 1 ELSE 0 END), SUM(CASE WHEN o.type IN {} THEN 1 ELSE 0 "
                      "END), SUM(CASE WHEN o.type IN {} THEN 1 ELSE 0 END) FROM sys.objects o WHERE o.schema_id = "
                      "SCHEMA_ID(@P1) AND o.is_ms_shipped = 0",
                      kGroups[1].types, kGroups[2].types),
          {p.name});
      if (!counts) return std::unexpected(std::move(counts.error()));
      if (!counts->empty()) {
        for (std::size_t i = 0; i < std::size(kGroups); ++i) {
          const auto count = row_int(counts->front(), i);
          if (!count || *count <= 0) continue;
          ObjectNode n = node(ObjectKind::group, p.database, p.name, std::string(kGroups[i].name));
          n.row_estimate = static_cast<std::uint64_t>(*count);
          n.expandable = true;
          out.push_back(std::move(n));
        }
      }
      return out;
    }
    case ObjectKind::table: {
      const TextParams params{schema_or_dbo(p), p.name};
      const std::pair<std::string, ObjectKind> queries[] = {
          {fmt::format("SELECT name FROM sys.indexes WHERE object_id = {} AND index_id > 0 AND is_hypothetical = 0 "
                       "ORDER BY is_primary_key DESC, name",
                       kObjectIdSql),
           ObjectKind::index},
          {fmt::format("SELECT name FROM sys.triggers WHERE parent_id = {} ORDER BY name", kObjectIdSql),
           ObjectKind::trigger},
      };
      for (const auto& [sql, kind] : queries) {
        auto rows = session.catalog_rows(p.database, sql, params);
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (const auto& row : *rows) {
          ObjectNode n = node(kind, p.database, p.schema, row_text_or_empty(row, 0));
          n.ref.parent = p.name;
          out.push_back(std::move(n));
        }
      }
      return out;
    }
    case ObjectKind::group: {
      const Group* group = nullptr;
      for (const auto& g : kGroups) {
        if (g.name == p.name) group = &g;
      }
      if (!group) return std::unexpected(AppError::invalid_input(redact_secrets(fmt::format("Unknown group `{}`.", p.name))));
      auto rows = session.catalog_rows(
          p.database,
          fmt::format("SELECT o.name, o.type FROM sys.objects o WHERE o.schema_id = SCHEMA_ID(@P1) AND o.type IN {} AND "
                      "o.is_ms_shipped = 0 ORDER BY o.name",
                      group->types),
          {schema_or_dbo(p)});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        const auto kind = object_kind_from_type(trimmed(row_text_or_empty(row, 1)));
        if (!kind) continue;
        out.push_back(node(*kind, p.database, p.schema, row_text_or_empty(row, 0)));
      }
      return out;
    }
    default:
      return out;
  }
}

Result<ObjectInfo> fetch_object_info(SqlServerSession& session, const ObjectRef& object) {
  auto rows = session.catalog_rows(object.database, fmt::format("{} AND o.object_id = {}", kObjectListSql, kObjectIdSql),
                                   {schema_or_dbo(object), object.name});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    return std::unexpected(
        AppError::not_found(fmt::format("{} no longer exists.", sqlserver_dialect().qualified_name(object))));
  }
  const auto& row = rows->front();
  ObjectInfo info;
  info.kind = object_kind_from_type(trimmed(row_text_or_empty(row, 2))).value_or(ObjectKind::table);
  info.row_estimate = row_int(row, 3);
  if (auto comment = row_text(row, 4); comment && !comment->empty()) info.comment = std::move(comment);
  return info;
}

Result<ObjectSummary> catalog_object_summary(SqlServerSession& session, const ObjectRef& object) {
  auto info = fetch_object_info(session, object);
  if (!info) return std::unexpected(std::move(info.error()));
  ObjectSummary summary;
  summary.row_estimate = estimate_of(info->row_estimate);
  return summary;
}

}  // namespace cv::sqlserver
