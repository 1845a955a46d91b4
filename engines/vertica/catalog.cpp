/*
 * Reads Vertica's system tables to fill the object tree, answer name searches and estimate row
 * counts. The tree is loaded one level per call, picked by the parent's kind: no parent gives the
 * database, then come schemas, then tables, views and groups, then a group's members. Each call
 * that takes a session leases a catalog connection and holds it until it returns. Tree and search
 * share one object query, whose column order the row-to-node conversion relies on. A failed main
 * query is returned as an error, while failed estimates or group counts just leave that detail
 * out.
 */
#include "engines/vertica/catalog.hpp"

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "core/sql/grid_filter.hpp"

namespace cv::vertica {

// node_from_catalog_row reads these columns by position: name, kind, comment, schema. The text
// ends without an outer WHERE so that callers can append their own conditions on r. The left join
// keeps objects that have no comment, and the kind literals also serve as the join key against
// object_type.
const std::string_view kObjectQuery =
    "SELECT r.name, r.kind, c.comment, r.schema FROM ( SELECT table_schema AS schema, table_name AS name, 'TABLE' "
    "AS kind FROM v_catalog.tables WHERE NOT is_system_table AND NOT is_temp_table UNION ALL SELECT table_schema, "
    "table_name, 'VIEW' FROM v_catalog.views WHERE NOT is_system_view ) r LEFT JOIN v_catalog.comments c ON "
    "c.object_schema = r.schema AND c.object_name = r.name AND c.object_type = r.kind";

namespace {

// Sums the stored rows of each projection, then takes the smallest sum per table. A table whose
// projections hold 60 + 40 and 90 rows is estimated at 90. A table with no entry in
// projection_storage gets no row at all, which callers treat as unknown, not as zero.
constexpr std::string_view kRowEstimates =
    "SELECT anchor_table_name, MIN(rows)::INT FROM ( SELECT anchor_table_name, projection_id, SUM(row_count) AS rows "
    "FROM v_monitor.projection_storage WHERE anchor_table_schema = ? GROUP BY anchor_table_name, projection_id) p "
    "GROUP BY anchor_table_name";
// False sorts before true, so the comparison puts public first and the other schemas after it by
// name.
constexpr std::string_view kSchemas =
    "SELECT schema_name FROM v_catalog.schemata WHERE NOT is_system_schema ORDER BY schema_name <> 'public', "
    "schema_name";
constexpr std::uint32_t kMaxSearch = 1000;

// The members query takes the schema as its one parameter and returns the member's name in its
// first column; kind is what each member's node becomes.
struct Group {
  std::string_view name;
  std::string_view members;
  ObjectKind kind;
};
// Sequences that belong to an identity column are left out. DISTINCT folds overloads together, so
// f(INT) and f(VARCHAR) show as one f.
constexpr Group kGroups[] = {
    {"sequences",
     "SELECT sequence_name FROM v_catalog.sequences WHERE sequence_schema = ? AND identity_table_name IS NULL ORDER "
     "BY 1",
     ObjectKind::sequence},
    {"functions", "SELECT DISTINCT function_name FROM v_catalog.user_functions WHERE schema_name = ? ORDER BY 1",
     ObjectKind::function},
};

AppError schema_required() { return AppError::invalid_input("A schema is required."); }

// Returns the count as stored, negative or not; as_estimate is the one that filters. Names are
// compared exactly, case included.
std::optional<std::int64_t> estimate_of(const std::vector<TextRowValues>& rows, std::string_view name) {
  for (const TextRowValues& row : rows) {
    if (row_text_or_empty(row, 0) == name) return row_int(row, 1);
  }
  return std::nullopt;
}

// A negative count must be dropped before the cast, which would turn -1 into 18446744073709551615.
std::optional<std::uint64_t> as_estimate(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

}  // namespace

ObjectNode node_from_catalog_row(const std::string& database, const TextRowValues& row) {
  ObjectNode node;
  // Anything other than VIEW becomes a table, so a further kind added to kObjectQuery needs its
  // own case here.
  node.ref.kind = row_text_or_empty(row, 1) == "VIEW" ? ObjectKind::view : ObjectKind::table;
  node.ref.name = row_text_or_empty(row, 0);
  node.ref.schema = row_text_or_empty(row, 3);
  node.ref.database = database;
  const std::string comment = row_text_or_empty(row, 2);
  // A null comment reads as empty too, so in both cases the node's comment stays unset.
  if (!comment.empty()) node.comment = comment;
  return node;
}

Result<std::optional<std::int64_t>> projection_row_estimate(VerticaConnection& catalog, const ObjectRef& object) {
  if (!object.schema) return std::unexpected(schema_required());
  Result<std::vector<TextRowValues>> rows = query_all(catalog, kRowEstimates, {*object.schema});
  // A failed estimate query counts as success with no estimate, so the caller cannot tell it from
  // a table without stored rows. Here a missing schema is the one error.
  if (!rows) return std::optional<std::int64_t>();
  return estimate_of(*rows, object.name);
}

Result<std::vector<ObjectNode>> catalog_children(VerticaSession& session, const std::optional<ObjectRef>& parent) {
  // Taken before the parent is looked at, so even the database root, which runs no query, fails
  // when no connection can be leased.
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  VerticaConnection& c = lease->connection();
  std::vector<ObjectNode> nodes;
  if (!parent) {
    ObjectNode root;
    root.ref.kind = ObjectKind::database;
    root.ref.database = session.server_info().database;
    root.ref.name = session.server_info().database;
    root.expandable = true;
    root.current = true;
    nodes.push_back(std::move(root));
    return nodes;
  }
  switch (parent->kind) {
    case ObjectKind::database: {
      Result<std::vector<TextRowValues>> rows = query_all(c, kSchemas, {});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const TextRowValues& row : *rows) {
        ObjectNode node;
        node.ref.kind = ObjectKind::schema;
        node.ref.name = row_text_or_empty(row, 0);
        // A schema node carries its name in both fields, and the database comes from parent->name
        // because the parent is the database node. Deeper levels read parent->database instead.
        node.ref.schema = node.ref.name;
        node.ref.database = parent->name;
        node.expandable = true;
        nodes.push_back(std::move(node));
      }
      return nodes;
    }
    case ObjectKind::schema: {
      const std::string& s = parent->name;
      // The schema name is bound as a parameter; formatting just joins the fixed query texts.
      // Sorting by kind puts tables ahead of views.
      Result<std::vector<TextRowValues>> rows =
          query_all(c, fmt::format("{} WHERE r.schema = ? ORDER BY r.kind, r.name", kObjectQuery), {s});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const TextRowValues& row : *rows) nodes.push_back(node_from_catalog_row(parent->database, row));
      // Estimates are optional: if this query fails, the nodes are still returned, without counts.
      // It runs before the groups are appended, so nodes holds just tables and views here.
      if (Result<std::vector<TextRowValues>> estimates = query_all(c, kRowEstimates, {s})) {
        for (const TextRowValues& row : *estimates) {
          for (ObjectNode& node : nodes) {
            if (node.ref.kind == ObjectKind::table && node.ref.name == row_text_or_empty(row, 0)) {
              node.row_estimate = as_estimate(row_int(row, 1));
              break;
            }
          }
        }
      }
      for (const Group& group : kGroups) {
        Result<std::vector<TextRowValues>> members = query_all(c, group.members, {s});
        // A group that is empty or whose query fails is left out of the tree without an error.
        if (!members || members->empty()) continue;
        ObjectNode node;
        node.ref.kind = ObjectKind::group;
        // This name is the key by which the group case finds the entry in kGroups again when the
        // node is expanded, and the schema set below is required there too.
        node.ref.name = std::string(group.name);
        node.ref.database = parent->database;
        node.ref.schema = s;
        // For a group this holds the number of members, not of rows.
        node.row_estimate = members->size();
        node.expandable = true;
        nodes.push_back(std::move(node));
      }
      return nodes;
    }
    case ObjectKind::group: {
      if (!parent->schema) return std::unexpected(schema_required());
      const Group* group = nullptr;
      for (const Group& g : kGroups) {
        if (g.name == parent->name) group = &g;
      }
      if (group == nullptr) {
        return std::unexpected(AppError::invalid_input(fmt::format("Unknown group `{}`.", parent->name)));
      }
      Result<std::vector<TextRowValues>> rows = query_all(c, group->members, {*parent->schema});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const TextRowValues& row : *rows) {
        ObjectNode node;
        node.ref.kind = group->kind;
        node.ref.name = row_text_or_empty(row, 0);
        node.ref.database = parent->database;
        node.ref.schema = parent->schema;
        nodes.push_back(std::move(node));
      }
      return nodes;
    }
    default:
      // Kinds with no children here, such as tables and views, give an empty list and no error.
      return nodes;
  }
}

Result<std::vector<ObjectNode>> catalog_search(VerticaSession& session, std::string_view text, std::uint32_t limit) {
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // The user's text is escaped before the wildcards go around it, so that its own % or _ is
  // matched literally. The ESCAPE clause below must name the same character that
  // escape_like_pattern uses; the doubled backslash in the C++ literal reaches the server as one.
  const std::string pattern = fmt::format("%{}%", escape_like_pattern(text));
  // Shorter names come first, so the limit drops the longest matches: a search for ord lists
  // orders before order_items. A limit of 5000 is lowered to 1000. With no schema condition, the
  // search covers every schema kObjectQuery returns.
  Result<std::vector<TextRowValues>> rows = query_all(
      lease->connection(),
      fmt::format("{} WHERE r.name ILIKE ? ESCAPE '\\' ORDER BY LENGTH(r.name), r.name LIMIT {}", kObjectQuery,
                  std::min(limit, kMaxSearch)),
      {pattern});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> nodes;
  nodes.reserve(rows->size());
  // Search results carry no row estimates; catalog_object_summary fetches one for a single object.
  for (const TextRowValues& row : *rows) nodes.push_back(node_from_catalog_row(session.server_info().database, row));
  return nodes;
}

Result<std::optional<std::int64_t>> catalog_object_summary(VerticaSession& session, const ObjectRef& object) {
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return projection_row_estimate(lease->connection(), object);
}

}  // namespace cv::vertica
