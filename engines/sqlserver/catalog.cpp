/*
 * Answers the object tree, the name search, the dependency list and the object summary by running
 * catalog queries through the session and turning their rows into nodes and references. Rows of
 * the shared object list are read by position: schema, name, type, row estimate, comment. Type
 * codes pass through trimmed and object_kind_from_type before a kind is chosen. Each function
 * returns the error of the first query that fails and drops what it had gathered until then.
 */
#include "engines/sqlserver/catalog.hpp"

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/redact.hpp"
#include "core/sql/grid_filter.hpp"
#include "engines/sqlserver/structure.hpp"

#include <unicode/unistr.h>

namespace cv::sqlserver {
namespace {

// A folder of the tree under a schema. The name is also the key by which catalog_children finds
// the group again when it is expanded, and types is pasted into the SQL as an IN list, so it must
// stay a constant and never hold user input.
struct Group {
  std::string_view name;
  std::string_view types;
};
// The order is tied to the count query of the schema case, whose column i is the count of
// kGroups[i]. A new or moved entry needs the same change there.
constexpr Group kGroups[] = {
    {"sequences", "('SO')"},
    {"functions", "('FN','IF','TF','FS','FT')"},
    {"procedures", "('P','PC')"},
};

// SQL Server pads the two-character type column with a blank, so a table arrives as "U " and would
// match no code in object_kind_from_type untrimmed.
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

// A missing or negative count becomes no estimate; cast directly, -1 would turn into a huge
// unsigned number.
std::optional<std::uint64_t> estimate_of(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Declared ahead because catalog_children uses it before its definition further down.
std::optional<ObjectNode> node_from_object_row(const CatalogRow& row, const std::string& database);

}  // namespace

// A reference without a schema means the literal dbo, whatever default schema the login has.
std::string schema_or_dbo(const ObjectRef& ref) { return ref.schema.value_or("dbo"); }

// Takes the code without padding. An unlisted code gives none, upon which callers either skip the
// row or fall back to table.
std::optional<ObjectKind> object_kind_from_type(std::string_view type) {
  if (type == "U") return ObjectKind::table;
  if (type == "V") return ObjectKind::view;
  if (type == "SO") return ObjectKind::sequence;
  if (type == "FN" || type == "IF" || type == "TF" || type == "FS" || type == "FT") return ObjectKind::function;
  if (type == "P" || type == "PC") return ObjectKind::procedure;
  if (type == "TR") return ObjectKind::trigger;
  return std::nullopt;
}

// Lists one level of the tree, chosen by the parent's kind: no parent gives databases, a database
// its schemas, a schema its objects and non-empty groups, a table its indexes and triggers, a
// group its members. Each node's reference carries the database and schema that the next call
// reads back from it.
Result<std::vector<ObjectNode>> catalog_children(SqlServerSession& session, const std::optional<ObjectRef>& parent) {
  std::vector<ObjectNode> out;
  const std::string own = session.server_info().database;
  if (!parent) {
    // Offers online databases the login may enter. Ids 1 to 4 are the system databases, which are
    // left out unless the session is connected to one of them.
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
      // Ids from 16384 up belong to the schemas of the fixed database roles, such as db_owner. The
      // second column counts tables and views, and becomes the schema node's row_estimate.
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
      // Appending AND works only while kObjectListSql ends inside a WHERE clause and names the
      // schema table s and the object table o.
      auto rows = session.catalog_rows(p.database, std::string(kObjectListSql) + " AND s.name = @P1 ORDER BY o.type, o.name",
                                       {p.name});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const auto& row : *rows) {
        if (auto n = node_from_object_row(row, p.database)) out.push_back(std::move(*n));
      }
      // Counts every group in one round trip. An aggregate without GROUP BY yields one row even
      // for a schema with no objects, but its sums are then NULL.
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
          // Covers both the NULL sum of an empty schema and a plain zero, so an empty group is not
          // shown.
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
      // Schema first, name second: the parameter order used with kObjectIdSql throughout.
      const TextParams params{schema_or_dbo(p), p.name};
      // Index id 0 is the heap itself, not an index. The primary key's index sorts first.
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
          // Index names are unique only within their table, so the reference needs the table's
          // name to identify one.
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
      // The name comes from the caller's reference and is repeated in the message, hence the
      // redaction.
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
      // Kinds without children give an empty list, not an error.
      return out;
  }
}

namespace {

// An object of the object list as a tree node, in `database`.
std::optional<ObjectNode> node_from_object_row(const CatalogRow& row, const std::string& database) {
  // An object whose type has no kind here gives no node, and both callers leave it out of their
  // list.
  const auto kind = object_kind_from_type(trimmed(row_text_or_empty(row, 2)));
  if (!kind) return std::nullopt;
  ObjectNode n = node(*kind, database, row_text_or_empty(row, 0), row_text_or_empty(row, 1));
  if (*kind == ObjectKind::table) n.row_estimate = estimate_of(row_int(row, 3));
  if (auto comment = row_text(row, 4); comment && !comment->empty()) n.comment = std::move(comment);
  n.expandable = *kind == ObjectKind::table;
  return n;
}

// Lowers beyond ASCII, so "É" becomes "é", as the search compares the text with LOWER(o.name) on
// the server.
std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// Ends open: the caller appends the side of the dependency to join, then the WHERE clause for the
// other side. DISTINCT is needed because the view can hold a row per referenced column, which
// would repeat the object.
constexpr std::string_view kDependencyHead =
    "SELECT DISTINCT OBJECT_SCHEMA_NAME(o.object_id), o.name, o.type FROM sys.sql_expression_dependencies d JOIN "
    "sys.objects o ON o.object_id = ";

// Unlike node_from_object_row this keeps a row of unknown type, as a table, so the dependency is
// still listed.
ObjectRef code_ref(const CatalogRow& row, const std::string& database) {
  ObjectRef r;
  r.kind = object_kind_from_type(trimmed(row_text_or_empty(row, 2))).value_or(ObjectKind::table);
  r.database = database;
  r.schema = row_text(row, 0);
  r.name = row_text_or_empty(row, 1);
  return r;
}

}  // namespace

Result<std::vector<ObjectNode>> catalog_search(SqlServerSession& session, std::string_view text, std::uint32_t limit) {
  const std::string database = session.server_info().database;
  // Escaping comes before the outer % signs are added, so that only those two act as wildcards and
  // a % typed by the user is matched literally.
  const std::string pattern = "%" + escape_like_pattern(unicode_lower(text)) + "%";
  auto rows = session.catalog_rows(
      database,
      fmt::format("SELECT TOP (CAST(@P2 AS int)) * FROM ({} AND LOWER(o.name) LIKE @P1 ESCAPE '\\') r ORDER BY "
                  "LEN(r.name), r.name",
                  kObjectListSql),
      {pattern, fmt::format("{}", limit)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> out;
  for (const auto& row : *rows) {
    if (auto n = node_from_object_row(row, database)) out.push_back(std::move(*n));
  }
  return out;
}

// Gathers both directions: uses holds what the object depends on, used_by what depends on it. If
// orders has a foreign key to customers, asking for orders puts customers in uses, and asking for
// customers puts orders in used_by. A key from a table to itself appears in both. Kinds other than
// tables and views get an empty result without a query.
Result<ObjectDependencies> catalog_dependencies(SqlServerSession& session, const ObjectRef& object) {
  ObjectDependencies out;
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view && object.kind != ObjectKind::materialized_view) {
    return out;
  }
  const TextParams params{schema_or_dbo(object), object.name};
  auto outgoing = fetch_foreign_keys(session, object.database, fmt::format("fk.parent_object_id = {}", kObjectIdSql), params);
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  for (const auto& k : *outgoing) out.uses.push_back({k.target, fmt::format("foreign key {}", k.name)});
  auto incoming =
      fetch_foreign_keys(session, object.database, fmt::format("fk.referenced_object_id = {}", kObjectIdSql), params);
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  for (const auto& k : *incoming) out.used_by.push_back({k.source, fmt::format("foreign key {}", k.name)});
  // Joins on the referenced side. References into other databases have no referenced_id, so the
  // inner join leaves them out.
  auto reads = session.catalog_rows(
      object.database, fmt::format("{}d.referenced_id WHERE d.referencing_id = {}", kDependencyHead, kObjectIdSql), params);
  if (!reads) return std::unexpected(std::move(reads.error()));
  for (const auto& row : *reads) out.uses.push_back({code_ref(row, object.database), "reads"});
  // The same join turned round. Triggers are excluded here because the object's own are added by
  // the last query, under their own label.
  auto readers = session.catalog_rows(
      object.database,
      fmt::format("{}d.referencing_id WHERE d.referenced_id = {} AND o.type <> 'TR'", kDependencyHead, kObjectIdSql),
      params);
  if (!readers) return std::unexpected(std::move(readers.error()));
  for (const auto& row : *readers) {
    ObjectRef r = code_ref(row, object.database);
    // Read before r is moved into the entry.
    const bool view = r.kind == ObjectKind::view;
    out.used_by.push_back({std::move(r), view ? "view" : "reads"});
  }
  auto triggers = session.catalog_rows(
      object.database, fmt::format("SELECT name FROM sys.triggers WHERE parent_id = {} ORDER BY name", kObjectIdSql), params);
  if (!triggers) return std::unexpected(std::move(triggers.error()));
  for (const auto& row : *triggers) {
    ObjectRef r;
    r.kind = ObjectKind::trigger;
    r.database = object.database;
    r.schema = object.schema;
    r.name = row_text_or_empty(row, 0);
    r.parent = object.name;
    out.used_by.push_back({std::move(r), "trigger"});
  }
  return out;
}

Result<ObjectInfo> fetch_object_info(SqlServerSession& session, const ObjectRef& object) {
  auto rows = session.catalog_rows(object.database, fmt::format("{} AND o.object_id = {}", kObjectListSql, kObjectIdSql),
                                   {schema_or_dbo(object), object.name});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No row means the object was dropped or renamed since the caller learned of it, or is not
  // visible to this login.
  if (rows->empty()) {
    return std::unexpected(
        AppError::not_found(fmt::format("{} no longer exists.", sqlserver_dialect().qualified_name(object))));
  }
  const auto& row = rows->front();
  ObjectInfo info;
  info.kind = object_kind_from_type(trimmed(row_text_or_empty(row, 2))).value_or(ObjectKind::table);
  // Kept signed and unfiltered; catalog_object_summary drops negative values through estimate_of.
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
