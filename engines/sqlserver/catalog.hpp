// The explorer tree of a SQL Server session, level by level from its
// catalog views on pooled connections, and the one-object summary. Names
// reach the server only as parameters.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "engines/sqlserver/session.hpp"

namespace cv::sqlserver {

inline constexpr std::string_view kObjectListSql =
    "SELECT s.name AS schema_name, o.name, o.type, (SELECT SUM(p.rows) FROM sys.partitions p WHERE p.object_id = "
    "o.object_id AND p.index_id IN (0, 1)) AS estimate, CAST(ep.value AS nvarchar(4000)) AS comment FROM sys.objects o "
    "JOIN sys.schemas s ON s.schema_id = o.schema_id LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND "
    "ep.major_id = o.object_id AND ep.minor_id = 0 AND ep.name = 'MS_Description' WHERE o.type IN ('U', 'V') AND "
    "o.is_ms_shipped = 0";
inline constexpr std::string_view kObjectIdSql = "OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2))";

// The schema of an object, "dbo" when it carries none.
std::string schema_or_dbo(const ObjectRef& ref);
// The object kind of a sys.objects type code; none for codes not shown.
std::optional<ObjectKind> object_kind_from_type(std::string_view type);

Result<std::vector<ObjectNode>> catalog_children(SqlServerSession& session, const std::optional<ObjectRef>& parent);
Result<ObjectSummary> catalog_object_summary(SqlServerSession& session, const ObjectRef& object);

// Tables and views whose lower-cased name contains the text, shortest first.
Result<std::vector<ObjectNode>> catalog_search(SqlServerSession& session, std::string_view text, std::uint32_t limit);
// What a table or view uses and what uses it: keys, code and triggers.
Result<ObjectDependencies> catalog_dependencies(SqlServerSession& session, const ObjectRef& object);

struct ObjectInfo {
  ObjectKind kind = ObjectKind::table;
  std::optional<std::int64_t> row_estimate;
  std::optional<std::string> comment;
};
Result<ObjectInfo> fetch_object_info(SqlServerSession& session, const ObjectRef& object);

}  // namespace cv::sqlserver
