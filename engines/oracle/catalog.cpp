/*
 * Reads Oracle's data dictionary to fill the object tree, the object search, summaries, structures
 * and DDL texts. The functions that take a session check their input first, then run a lambda on a
 * pooled connection through run_catalog_task; the lambda writes its result into a local captured
 * by reference, which is returned only when the task succeeded. Those that take a Connection do
 * the reading itself and can be called where a connection is already at hand. Relations reach the
 * tree, the search and the summary through the same pair, relation_listing and relation_node,
 * which must agree on column order.
 */
#include "engines/oracle/catalog.hpp"

#include <unicode/ucasemap.h>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/text.hpp"
#include "engines/oracle/catalog_query.hpp"
#include "engines/oracle/structure.hpp"

namespace cv::oracle {

namespace {

// Everything after the FROM source, which has to be aliased `o` and supply owner, object_name,
// object_type and generated. The text ends inside the WHERE clause, so callers can append either
// AND conditions or an ORDER BY. It leaves out recycle bin entries, materialized view logs,
// secondary and nested tables, and the table that stores a materialized view's rows, which would
// otherwise show up next to the view under the same name. Row counts are joined for plain tables
// only.
constexpr std::string_view kRelationRest =
    "LEFT JOIN all_tables t ON t.owner = o.owner AND t.table_name = o.object_name AND o.object_type = 'TABLE' LEFT "
    "JOIN all_tab_comments c ON c.owner = o.owner AND c.table_name = o.object_name WHERE o.object_type IN ('TABLE', "
    "'VIEW', 'MATERIALIZED VIEW') AND o.generated = 'N' AND o.object_name NOT LIKE 'BIN$%' AND o.object_name NOT "
    "LIKE 'MLOG$\\_%' ESCAPE '\\' AND NOT (o.object_type = 'TABLE' AND (t.secondary = 'Y' OR t.nested = 'YES' OR "
    "EXISTS (SELECT 1 FROM all_mviews m WHERE m.owner = o.owner AND m.mview_name = o.object_name)))";

// Filters on the table's owner, not the index's, because an index may live in another schema.
// Oracle creates the LOB indexes itself for LOB columns, so they are left out.
constexpr std::string_view kIndexesSql =
    "SELECT index_name FROM all_indexes WHERE table_owner = :1 AND table_name = :2 AND index_type <> 'LOB' ORDER BY "
    "index_name";
constexpr std::string_view kTriggersSql =
    "SELECT trigger_name FROM all_triggers WHERE table_owner = :1 AND table_name = :2 ORDER BY trigger_name";
// One row with a count for each entry of kGroups, in the same order, because oracle_list_children
// pairs them by position. The ISEQ$$_ sequences belong to identity columns and are excluded here
// just as in the members query, so that count and list agree.
constexpr std::string_view kCountsSql =
    "SELECT (SELECT COUNT(*) FROM all_sequences WHERE sequence_owner = :1 AND sequence_name NOT LIKE 'ISEQ$$\\_%' "
    "ESCAPE '\\'), (SELECT COUNT(*) FROM all_objects WHERE owner = :1 AND object_type = 'FUNCTION'), (SELECT "
    "COUNT(*) FROM all_objects WHERE owner = :1 AND object_type = 'PROCEDURE') FROM DUAL";

// A folder below a schema. `name` is what the group's ObjectRef carries and what it is looked up
// by, `members` takes the schema as :1 and returns object names in its first column, and `kind` is
// given to each of them.
struct Group {
  std::string_view name;
  std::string_view members;
  ObjectKind kind;
};
// A new entry also needs a count at the same position in kCountsSql.
constexpr Group kGroups[] = {
    {"sequences",
     "SELECT sequence_name FROM all_sequences WHERE sequence_owner = :1 AND sequence_name NOT LIKE 'ISEQ$$\\_%' "
     "ESCAPE '\\' ORDER BY sequence_name",
     ObjectKind::sequence},
    {"functions", "SELECT object_name FROM all_objects WHERE owner = :1 AND object_type = 'FUNCTION' ORDER BY object_name",
     ObjectKind::function},
    {"procedures",
     "SELECT object_name FROM all_objects WHERE owner = :1 AND object_type = 'PROCEDURE' ORDER BY object_name",
     ObjectKind::procedure},
};

// The filter is inserted twice, and both places alias all_users as `u` so that the same text fits.
// NVL turns the missing count of a schema without relations into 0, and the connected user's
// schema sorts first. The count goes by object type alone, so it can exceed the number of
// relations that relation_listing shows.
std::string users_sql() {
  return fmt::format(
      "SELECT u.username, NVL(o.relations, 0) FROM all_users u LEFT JOIN (SELECT owner, COUNT(*) relations FROM "
      "all_objects WHERE object_type IN ('TABLE', 'VIEW', 'MATERIALIZED VIEW') AND owner IN (SELECT u.username FROM "
      "all_users u WHERE {}) GROUP BY owner) o ON o.owner = u.username WHERE {} ORDER BY CASE WHEN u.username = USER "
      "THEN 0 ELSE 1 END, u.username",
      kSchemaFilter, kSchemaFilter);
}

// A missing or negative number gives no estimate; cast directly, -1 would become a huge unsigned
// count. Tables without gathered statistics have a null num_rows and end up here as well.
std::optional<std::uint64_t> estimate(const CatalogRow& row, std::size_t index) {
  const std::optional<std::int64_t> v = row_int(row, index);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}


// Indexes and triggers record their table as parent. Group members pass false, since the parent's
// name would then be a folder such as "sequences" and not a database object.
ObjectNode leaf(ObjectKind kind, std::string name, const ObjectRef& parent, bool with_parent) {
  ObjectNode node;
  node.ref.kind = kind;
  node.ref.name = std::move(name);
  node.ref.database = parent.database;
  node.ref.schema = parent.schema;
  if (with_parent) node.ref.parent = parent.name;
  return node;
}

}  // namespace

AppError schema_required_error() { return AppError::invalid_input("A schema is required."); }

// Takes the spelling of all_objects.object_type, with a space in MATERIALIZED VIEW. Anything
// unrecognised counts as a table.
ObjectKind oracle_object_kind(std::string_view t) {
  if (t == "VIEW") return ObjectKind::view;
  if (t == "MATERIALIZED VIEW") return ObjectKind::materialized_view;
  if (t == "INDEX") return ObjectKind::index;
  if (t == "SEQUENCE") return ObjectKind::sequence;
  if (t == "TRIGGER") return ObjectKind::trigger;
  if (t == "FUNCTION") return ObjectKind::function;
  if (t == "PROCEDURE") return ObjectKind::procedure;
  return ObjectKind::table;
}

// The order of the selected columns is a contract with relation_node, which reads them by index
// from 0 to 4.
std::string relation_listing(std::string_view table_expression) {
  return fmt::format("SELECT o.owner, o.object_name, o.object_type, t.num_rows, c.comments FROM {} {}",
                     table_expression, kRelationRest);
}

ObjectNode relation_node(const CatalogRow& row, const std::string& database) {
  ObjectNode node;
  // A row too short to hold the type column is taken as a table.
  node.ref.kind = row.size() < 3 ? ObjectKind::table : oracle_object_kind(row_text_or_empty(row, 2));
  node.ref.name = row_text_or_empty(row, 1);
  node.ref.schema = row_text_or_empty(row, 0);
  node.ref.database = database;
  node.row_estimate = estimate(row, 3);
  if (row.size() >= 5) {
    std::string comment = row_text_or_empty(row, 4);
    // An empty comment is left unset, so a node has either no comment or one with text.
    if (!comment.empty()) node.comment = std::move(comment);
  }
  // Views have nothing to expand: oracle_list_children returns an empty list for them.
  node.expandable = node.ref.kind != ObjectKind::view;
  return node;
}

std::string unicode_lower(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Lowercasing can lengthen UTF-8 text, for example "İ" from two bytes to three, so the buffer
  // has room to spare. If it were still too small, ICU would report an error and the original text
  // would be returned.
  std::string out(text.size() * 3 + 4, '\0');
  const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
  // Closed before the status is checked, so the map is released on the failure path too.
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::vector<ObjectNode>> oracle_list_children(OracleSession& session, const std::optional<ObjectRef>& parent) {
  const std::string database = session.server_info().database;
  // The root is the single database of the session, built from the server info without a catalog
  // query.
  if (!parent) {
    ObjectNode root;
    root.ref.kind = ObjectKind::database;
    root.ref.name = database;
    root.ref.database = database;
    root.expandable = true;
    root.current = true;
    return std::vector<ObjectNode>{root};
  }
  const ObjectRef p = *parent;
  std::vector<ObjectNode> nodes;
  // Checked before a connection is used; the group, index and trigger queries below dereference
  // p.schema and rely on it.
  if (p.kind == ObjectKind::table || p.kind == ObjectKind::materialized_view || p.kind == ObjectKind::group) {
    if (!p.schema) return std::unexpected(schema_required_error());
  }
  const Group* group = nullptr;
  if (p.kind == ObjectKind::group) {
    // The pointer refers to the static table, so it stays valid inside the lambda. For a group it
    // is never null past this block, because an unknown name returns an error here.
    for (const Group& g : kGroups) {
      if (g.name == p.name) group = &g;
    }
    if (group == nullptr) return std::unexpected(AppError::invalid_input(fmt::format("Unknown group `{}`.", p.name)));
  }
  // Kinds without children give an empty list and no error. That leaves only tables and
  // materialized views for the last part of the lambda.
  if (p.kind != ObjectKind::database && p.kind != ObjectKind::schema && p.kind != ObjectKind::table &&
      p.kind != ObjectKind::materialized_view && p.kind != ObjectKind::group) {
    return nodes;
  }
  Result<void> done = run_catalog_task(*session.pool(), [&](Connection& c) -> Result<void> {
    if (p.kind == ObjectKind::database) {
      Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, users_sql());
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const CatalogRow& row : *rows) {
        ObjectNode node;
        node.ref.kind = ObjectKind::schema;
        node.ref.name = row_text_or_empty(row, 0);
        node.ref.database = p.name;
        // A schema node carries its own name as schema too, so code that looks only at ref.schema
        // works for it.
        node.ref.schema = node.ref.name;
        node.row_estimate = estimate(row, 1);
        node.expandable = true;
        nodes.push_back(std::move(node));
      }
      return {};
    }
    if (p.kind == ObjectKind::schema) {
      // The leading AND continues the WHERE clause of relation_listing. Tables come first, then
      // views, then materialized views, each by name.
      const std::string sql = relation_listing("all_objects o") +
                              " AND o.owner = :1 ORDER BY CASE o.object_type WHEN 'TABLE' THEN 0 WHEN 'VIEW' THEN 1 "
                              "ELSE 2 END, o.object_name";
      Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, sql, {p.name});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const CatalogRow& row : *rows) nodes.push_back(relation_node(row, p.database));
      Result<std::optional<CatalogRow>> counts = oracle_catalog_row(c, kCountsSql, {p.name});
      if (!counts) return std::unexpected(std::move(counts.error()));
      // Without a counts row the schema still lists its relations, just without groups.
      if (!*counts) return {};
      // Column i of the counts belongs to kGroups[i]. Empty groups are skipped, and the others
      // show their number of members as the row estimate.
      for (std::size_t i = 0; i < std::size(kGroups); ++i) {
        const std::optional<std::int64_t> n = row_int(**counts, i);
        if (!n || *n <= 0) continue;
        ObjectNode node;
        node.ref.kind = ObjectKind::group;
        node.ref.name = std::string(kGroups[i].name);
        node.ref.database = p.database;
        node.ref.schema = p.name;
        node.row_estimate = static_cast<std::uint64_t>(*n);
        node.expandable = true;
        nodes.push_back(std::move(node));
      }
      return {};
    }
    if (p.kind == ObjectKind::group) {
      Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, group->members, {*p.schema});
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (const CatalogRow& row : *rows) nodes.push_back(leaf(group->kind, row_text_or_empty(row, 0), p, false));
      return {};
    }
    // Both lists are read before either is added to the nodes, so a failed trigger query does not
    // leave indexes behind in the result. Indexes come before triggers.
    Result<std::vector<CatalogRow>> indexes = oracle_catalog_rows(c, kIndexesSql, {*p.schema, p.name});
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    Result<std::vector<CatalogRow>> triggers = oracle_catalog_rows(c, kTriggersSql, {*p.schema, p.name});
    if (!triggers) return std::unexpected(std::move(triggers.error()));
    for (const CatalogRow& row : *indexes) nodes.push_back(leaf(ObjectKind::index, row_text_or_empty(row, 0), p, true));
    for (const CatalogRow& row : *triggers) nodes.push_back(leaf(ObjectKind::trigger, row_text_or_empty(row, 0), p, true));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return nodes;
}

Result<std::vector<ObjectNode>> oracle_search_objects(OracleSession& session, std::string_view text,
                                                      std::uint32_t limit) {
  const std::string database = session.server_info().database;
  // The text is lowercased here because the query compares it with LOWER(object_name); the
  // escaping goes with the ESCAPE clause, so that wildcard characters in the search text are
  // matched literally.
  const std::string pattern = fmt::format("%{}%", escape_like_pattern(unicode_lower(text)));
  // Narrows the objects by name before the joins, shortest names first. Its own row limit is
  // applied before the exclusions of relation_listing, which can still drop some of these rows.
  const std::string inner = fmt::format(
      "(SELECT owner, object_name, object_type, generated FROM all_objects WHERE object_type IN ('TABLE', 'VIEW', "
      "'MATERIALIZED VIEW') AND generated = 'N' AND LOWER(object_name) LIKE :1 ESCAPE '\\' AND owner IN (SELECT "
      "u.username FROM all_users u WHERE {}) ORDER BY LENGTH(object_name), object_name FETCH FIRST :2 ROWS ONLY) o",
      kSchemaFilter);
  // The order is repeated because the joins do not have to preserve that of the subquery, and the
  // final row limit depends on it.
  const std::string sql =
      relation_listing(inner) + " ORDER BY LENGTH(o.object_name), o.object_name FETCH FIRST :3 ROWS ONLY";
  std::vector<ObjectNode> nodes;
  Result<void> done = run_catalog_task(*session.pool(), [&](Connection& c) -> Result<void> {
    // The subquery may return twice the limit to make up for rows excluded later: with a limit of
    // 50 it yields up to 100 candidates, of which at most 50 are returned. If more than half are
    // excluded, the result is shorter than the limit. The widening to 64 bits comes before the
    // doubling, so 4294967295 becomes 8589934590 instead of wrapping around.
    Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(
        c, sql, {pattern, std::to_string(static_cast<std::uint64_t>(limit) * 2), std::to_string(limit)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const CatalogRow& row : *rows) nodes.push_back(relation_node(row, database));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return nodes;
}

}  // namespace cv::oracle

namespace cv::oracle {

AppError oracle_object_gone_error(const ObjectRef& object) {
  return AppError::not_found(
      fmt::format("{} no longer exists.", oracle_dialect().qualified_name(object)));
}

// Uses the same exclusions as the tree, so an object hidden there is reported as gone here. They
// also drop the storage table of a materialized view, which would otherwise be a second row with
// the same name.
Result<RelationSummary> read_object_summary(Connection& c, const ObjectRef& object) {
  if (!object.schema) return std::unexpected(schema_required_error());
  const std::string sql = relation_listing("all_objects o") + " AND o.owner = :1 AND o.object_name = :2";
  Result<std::optional<CatalogRow>> row = oracle_catalog_row(c, sql, {*object.schema, object.name});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(oracle_object_gone_error(object));
  // The database name can stay empty because only the kind, the estimate and the comment of the
  // node are used.
  const ObjectNode node = relation_node(**row, {});
  RelationSummary out;
  out.kind = node.ref.kind;
  out.summary.row_estimate = node.row_estimate;
  out.summary.comment = node.comment;
  return out;
}

Result<ObjectSummary> oracle_object_summary(OracleSession& session, const ObjectRef& object) {
  // read_object_summary makes the same check, but here a missing schema is refused before the pool
  // is involved.
  if (!object.schema) return std::unexpected(schema_required_error());
  ObjectSummary summary;
  Result<void> done = run_catalog_task(*session.pool(), [&](Connection& c) -> Result<void> {
    Result<RelationSummary> read = read_object_summary(c, object);
    if (!read) return std::unexpected(std::move(read.error()));
    // Only the summary is passed on; the kind that was read with it is dropped.
    summary = std::move(read->summary);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return summary;
}

}  // namespace cv::oracle

namespace cv::oracle {

// The structure is moved out of the lambda only after a successful read, and a failure returns the
// error instead of an empty structure.
Result<TableStructure> oracle_describe_object(OracleSession& session, const ObjectRef& object) {
  if (!object.schema) return std::unexpected(schema_required_error());
  TableStructure structure;
  Result<void> done = run_catalog_task(*session.pool(), [&](Connection& c) -> Result<void> {
    Result<TableStructure> read = describe_oracle_object(c, object);
    if (!read) return std::unexpected(std::move(read.error()));
    structure = std::move(*read);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return structure;
}

namespace {

// The type names DBMS_METADATA expects. They differ from those in all_objects, with an underscore
// in MATERIALIZED_VIEW, so oracle_object_kind's spellings cannot be reused. Databases, schemas and
// groups have no DDL and give nullopt.
std::optional<std::string_view> metadata_type(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::table: return "TABLE";
    case ObjectKind::view: return "VIEW";
    case ObjectKind::materialized_view: return "MATERIALIZED_VIEW";
    case ObjectKind::index: return "INDEX";
    case ObjectKind::sequence: return "SEQUENCE";
    case ObjectKind::trigger: return "TRIGGER";
    case ObjectKind::function: return "FUNCTION";
    case ObjectKind::procedure: return "PROCEDURE";
    default: return std::nullopt;
  }
}

}  // namespace

Result<std::string> read_oracle_definition(Connection& c, const ObjectRef& object) {
  if (!object.schema) return std::unexpected(schema_required_error());
  const std::optional<std::string_view> type = metadata_type(object.kind);
  if (!type) return std::unexpected(AppError::invalid_input("This object has no definition."));
  Result<std::optional<CatalogRow>> row = oracle_catalog_row(c, "SELECT DBMS_METADATA.GET_DDL(:1, :2, :3) FROM DUAL",
                                                             {std::string(*type), object.name, *object.schema});
  if (!row) {
    // ORA-31603 is how DBMS_METADATA says that it cannot find the object, so it becomes the same
    // not-found error as elsewhere. An error without a code does not match and goes on to the
    // checks below.
    if (row.error().code == std::optional<std::string>("ORA-31603")) return std::unexpected(oracle_object_gone_error(object));
    if (row.error().kind == ErrorKind::permission) {
      return std::unexpected(
          AppError::permission(fmt::format("The definition of {} is not visible to this user.", object.name)));
    }
    return std::unexpected(std::move(row.error()));
  }
  // A missing row and a null DDL text are both treated as an object that is gone.
  std::optional<std::string> text = *row ? row_text(**row, 0) : std::nullopt;
  if (!text) return std::unexpected(oracle_object_gone_error(object));
  std::string out(sql_text::trim_spaces(*text));
  // Scripts end a PL/SQL unit with a slash on its own line, because the semicolons inside the body
  // do not end the statement. Text ending in "END;" becomes "END;", a line with "/" and a final
  // newline, while text that already ends in a slash gets only the newline.
  const bool plsql = object.kind == ObjectKind::trigger || object.kind == ObjectKind::function ||
                     object.kind == ObjectKind::procedure;
  if (plsql && !out.ends_with('/')) out += "\n/";
  out += '\n';
  return out;
}

Result<std::string> oracle_object_definition(OracleSession& session, const ObjectRef& object) {
  if (!object.schema) return std::unexpected(schema_required_error());
  // Repeats the checks of read_oracle_definition so that a kind without DDL is refused without
  // taking a connection.
  if (!metadata_type(object.kind)) return std::unexpected(AppError::invalid_input("This object has no definition."));
  std::string definition;
  Result<void> done = run_catalog_task(*session.pool(), [&](Connection& c) -> Result<void> {
    Result<std::string> read = read_oracle_definition(c, object);
    if (!read) return std::unexpected(std::move(read.error()));
    definition = std::move(*read);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return definition;
}

}  // namespace cv::oracle
