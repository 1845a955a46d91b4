// The object tree and the object search of PostgreSQL-family servers.
#include "engines/postgres/catalog/tree.hpp"

#include <fmt/format.h>

#include <array>

#include "core/sql/grid_filter.hpp"
#include "engines/postgres/catalog/relation.hpp"
#include "engines/postgres/catalog/rows.hpp"

namespace cv::postgres::catalog {
namespace {

// Lists one level of the object tree per call and searches relations by name, with separate SQL
// for Redshift. list_tree_children picks the connection for the parent's database, then chooses a
// query function by the parent's kind and the server family. Rows become nodes through make_node,
// and the database, schema and name stored in a node are what the next call reads to list its
// children. The row readers take columns by position, so each SELECT list and its reader have to
// change together. The first failed query or unreadable row ends the call with an error, without a
// partial list.
constexpr std::string_view kRelationColumns =
    "n.nspname::text, c.relname::text, c.relkind::text, COALESCE(c.reltuples, -1)::int8, "
    "obj_description(c.oid, "
    "'pg_class')";

// Comparing the first three characters keeps the underscore literal, where a plain LIKE would take
// it as a wildcard: a schema named pgdata starts with "pgd" and stays listed. The text relies on
// the alias n for pg_namespace, which both queries using it define.
constexpr std::string_view kRedshiftSchemaFilter =
    "substr(n.nspname, 1, 3) <> 'pg_' AND n.nspname NOT IN ('information_schema', "
    "'catalog_history')";

// Fills in only the identity of a node. Estimate, comment, parent and the expandable and current
// flags keep their defaults until the caller sets them.
ObjectNode make_node(ObjectKind kind, std::string database, std::optional<std::string> schema,
                     std::string name) {
  ObjectNode node;
  node.ref.kind = kind;
  node.ref.database = std::move(database);
  node.ref.schema = std::move(schema);
  node.ref.name = std::move(name);
  return node;
}

// A negative number stands for "not known": kRelationColumns turns a null reltuples into -1, which
// becomes no estimate, while 0 stays a real 0.
std::optional<std::uint64_t> estimate(std::int64_t value) {
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

AppError unknown_group(std::string_view word) {
  return AppError::invalid_input(fmt::format("Unknown group `{}`.", word));
}

// A relation row (schema, name, relkind, estimate, comment) as a node.
Result<ObjectNode> read_relation_row(const TextRow& row, const std::string& database) {
  // The positions follow kRelationColumns: schema, name, relkind, estimate, comment.
  Result<std::string> schema = text_at(row, 0);
  Result<std::string> name = text_at(row, 1);
  Result<std::string> relkind = text_at(row, 2);
  Result<std::int64_t> rows = int_at(row, 3);
  if (!schema || !name || !relkind || !rows) return std::unexpected(unreadable_answer());
  const ObjectKind kind = relation_kind(*relkind);
  ObjectNode node = make_node(kind, database, std::move(*schema), std::move(*name));
  node.row_estimate = estimate(*rows);
  // Read as optional because obj_description gives null for a relation without a comment, which is
  // no error.
  node.comment = opt_text_at(row, 4);
  // Agrees with list_tree_children, which answers an empty list for a plain view; a materialized
  // view can have indexes and stays expandable.
  node.expandable = kind != ObjectKind::view;
  return node;
}

// A Redshift relation row (schema, name, relkind, comment) as a node.
Result<ObjectNode> read_redshift_relation_row(const TextRow& row, const std::string& database) {
  // This layout has no estimate column, so the comment sits at position 3 instead of 4. Neither
  // row_estimate nor expandable is set, as list_tree_children lists nothing below a Redshift
  // table.
  Result<std::string> schema = text_at(row, 0);
  Result<std::string> name = text_at(row, 1);
  Result<std::string> relkind = text_at(row, 2);
  if (!schema || !name || !relkind) return std::unexpected(unreadable_answer());
  // Everything but "v" counts as a table; the queries that feed this reader deliver only 'r' and
  // 'v'.
  ObjectNode node = make_node(*relkind == "v" ? ObjectKind::view : ObjectKind::table, database,
                              std::move(*schema), std::move(*name));
  node.comment = opt_text_at(row, 3);
  return node;
}

Result<std::vector<ObjectNode>> database_list(CatalogClient& client, const std::string& current) {
  // Databases that refuse connections are left out, since listing the children of one needs a
  // connection to it.
  Result<TextResult> result = client.query(
      "SELECT datname::text FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY "
      "datname");
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<ObjectNode> out;
  for (const TextRow& row : result->rows) {
    Result<std::string> name = text_at(row, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    // A database node carries its name twice, as database and as name; list_tree_children reads
    // the name for this kind and the database for deeper ones.
    ObjectNode node = make_node(ObjectKind::database, *name, std::nullopt, *name);
    node.expandable = true;
    node.current = *name == current;
    out.push_back(std::move(node));
  }
  return out;
}

Result<std::vector<ObjectNode>> schema_list(CatalogClient& client, const std::string& database,
                                            bool redshift) {
  // Both texts return name, count and comment in that order, and only the Redshift one adds a
  // fourth column, the external database. There the left join leaves esoid null for an ordinary
  // schema, whose relations are counted in pg_class; an external schema is counted in
  // svv_external_tables. The sort key nspname <> 'public' is false for public, and false sorts
  // before true, so public comes first. In the other text the backslash makes the underscore
  // literal.
  const std::string sql =
      redshift
          ? fmt::format(
                "SELECT n.nspname::text, CASE WHEN e.esoid IS NULL THEN (SELECT count(*) FROM "
                "pg_class c WHERE "
                "c.relnamespace = n.oid AND c.relkind IN ('r', 'v')) ELSE (SELECT count(*) FROM "
                "svv_external_tables t WHERE t.schemaname = n.nspname) END::int8, "
                "obj_description(n.oid, "
                "'pg_namespace'), e.databasename::text FROM pg_namespace n LEFT JOIN "
                "svv_external_schemas e ON "
                "e.esoid = n.oid WHERE {} ORDER BY n.nspname <> 'public', n.nspname",
                kRedshiftSchemaFilter)
          : fmt::format(
                "SELECT n.nspname::text, (SELECT count(*) FROM pg_class c WHERE c.relnamespace = "
                "n.oid AND "
                "c.relkind IN {}), obj_description(n.oid, 'pg_namespace') FROM pg_namespace n "
                "WHERE n.nspname "
                "NOT LIKE 'pg\\_%' AND n.nspname NOT IN ('information_schema', 'crdb_internal', "
                "'gp_toolkit') "
                "ORDER BY n.nspname <> 'public', n.nspname",
                kRelationKinds);
  Result<TextResult> result = client.query(sql);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<ObjectNode> out;
  for (const TextRow& row : result->rows) {
    Result<std::string> name = text_at(row, 0);
    Result<std::int64_t> count = int_at(row, 1);
    if (!name || !count) return std::unexpected(unreadable_answer());
    ObjectNode node = make_node(ObjectKind::schema, database, *name, *name);
    node.expandable = true;
    // For a schema this field holds the number of relations in it, not of rows.
    node.row_estimate = estimate(*count);
    node.comment = opt_text_at(row, 2);
    // A comment stored on the server wins over the generated one. The test for redshift has to
    // come before column 3 is read, because the other query has no such column.
    if (redshift && !node.comment) {
      if (const std::optional<std::string> external = opt_text_at(row, 3)) {
        node.comment = fmt::format("External schema (Spectrum) on {}, read-only", *external);
      }
    }
    out.push_back(std::move(node));
  }
  return out;
}

// The word becomes the node's name, and group_contents and redshift_group_contents compare that
// name when the group is opened. A new or renamed group has to change there too, or opening it
// ends in the unknown-group error. The count travels in row_estimate.
ObjectNode group_node(const std::string& database, const std::string& schema, std::string_view word,
                      std::int64_t count) {
  ObjectNode node = make_node(ObjectKind::group, database, schema, std::string(word));
  node.expandable = true;
  node.row_estimate = estimate(count);
  return node;
}

// These two filters are used for the counts in schema_contents and for the members in
// group_contents, so a group's number and its list follow one rule. They expect pg_proc under the
// alias p.
std::string_view function_filter(bool legacy_server) {
  return legacy_server ? "true" : "p.prokind IN ('f','a','w')";
}
// On a legacy server the count becomes 0, so no procedures group appears and each pg_proc row is
// listed as a function.
std::string_view procedure_filter(bool legacy_server) {
  return legacy_server ? "false" : "p.prokind = 'p'";
}

// Lists the relations of a schema first and then its groups, with two queries that both take the
// schema name as $1.
Result<std::vector<ObjectNode>> schema_contents(CatalogClient& client, const ObjectRef& schema_node,
                                                ServerFamily family, bool legacy_server) {
  const std::string& database = schema_node.database;
  const std::array<TextValue, 1> params = {text_param(schema_node.name)};
  // The CASE ranks tables of all sorts 0, views 1 and the rest 2, and names order each rank, so a
  // view "a" still follows a table "z".
  const std::string sql = fmt::format(
      "SELECT {} FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = "
      "$1 AND c.relkind "
      "IN {} AND {} ORDER BY {}, c.relname",
      kRelationColumns, kRelationKinds, partition_filter(family, legacy_server),
      "CASE WHEN c.relkind IN ('r','p','f') THEN 0 WHEN c.relkind = 'v' THEN 1 ELSE 2 END");
  Result<TextResult> relations = client.query(sql, params);
  if (!relations) return std::unexpected(std::move(relations.error()));
  std::vector<ObjectNode> out;
  for (const TextRow& row : relations->rows) {
    Result<ObjectNode> node = read_relation_row(row, database);
    if (!node) return std::unexpected(std::move(node.error()));
    out.push_back(std::move(*node));
  }
  // One row with three counts saves a round trip for each group. The column order is that of
  // kGroups below.
  const std::string counts_sql = fmt::format(
      "SELECT (SELECT count(*) FROM pg_class c WHERE c.relnamespace = n.oid AND c.relkind = 'S'), "
      "(SELECT "
      "count(*) FROM pg_proc p WHERE p.pronamespace = n.oid AND {}), (SELECT count(*) FROM pg_proc "
      "p WHERE "
      "p.pronamespace = n.oid AND {}) FROM pg_namespace n WHERE n.nspname = $1",
      function_filter(legacy_server), procedure_filter(legacy_server));
  Result<TextRow> counts = client.query_one(counts_sql, params);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // The index i picks both the word and the count column, so this order must match the SELECT list
  // above.
  constexpr std::array<std::string_view, 3> kGroups = {"sequences", "functions", "procedures"};
  for (std::size_t i = 0; i < kGroups.size(); ++i) {
    Result<std::int64_t> count = int_at(*counts, i);
    if (!count) return std::unexpected(std::move(count.error()));
    // Empty groups are not shown: counts of 2, 0 and 1 give only "sequences" and "procedures".
    if (*count > 0) out.push_back(group_node(database, schema_node.name, kGroups[i], *count));
  }
  return out;
}

Result<std::vector<ObjectNode>> redshift_schema_contents(CatalogClient& client,
                                                         const ObjectRef& schema_node) {
  const std::string& database = schema_node.database;
  const std::array<TextValue, 1> params = {text_param(schema_node.name)};
  // External tables are not taken from pg_class but added from svv_external_tables, marked 'r' so
  // that they read as tables. NULL::text keeps the column types of both halves alike. The sort
  // goes by output position, kind and then name, which puts 'r' before 'v' and mixes external
  // tables with ordinary ones.
  Result<TextResult> relations = client.query(
      "SELECT n.nspname::text, c.relname::text, c.relkind::text, obj_description(c.oid, "
      "'pg_class') FROM pg_class "
      "c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relkind IN ('r', "
      "'v') UNION ALL "
      "SELECT schemaname::text, tablename::text, 'r', NULL::text FROM svv_external_tables WHERE "
      "schemaname = $1 "
      "ORDER BY 3, 2",
      params);
  if (!relations) return std::unexpected(std::move(relations.error()));
  std::vector<ObjectNode> out;
  for (const TextRow& row : relations->rows) {
    Result<ObjectNode> node = read_redshift_relation_row(row, database);
    if (!node) return std::unexpected(std::move(node.error()));
    out.push_back(std::move(*node));
  }
  // Without GROUP BY the sums give one row even for a schema without routines; SUM is null there,
  // and COALESCE makes it 0. A null prokind falls into the ELSE branches and counts as a function,
  // as it does in redshift_group_contents.
  Result<TextRow> counts = client.query_one(
      "SELECT COALESCE(SUM(CASE WHEN p.prokind = 'p' THEN 0 ELSE 1 END), 0)::int8, "
      "COALESCE(SUM(CASE WHEN "
      "p.prokind = 'p' THEN 1 ELSE 0 END), 0)::int8 FROM pg_proc_info p JOIN pg_namespace n ON "
      "n.oid = "
      "p.pronamespace WHERE n.nspname = $1",
      params);
  if (!counts) return std::unexpected(std::move(counts.error()));
  Result<std::int64_t> functions = int_at(*counts, 0);
  Result<std::int64_t> procedures = int_at(*counts, 1);
  if (!functions || !procedures) return std::unexpected(unreadable_answer());
  if (*functions > 0)
    out.push_back(group_node(database, schema_node.name, "functions", *functions));
  if (*procedures > 0)
    out.push_back(group_node(database, schema_node.name, "procedures", *procedures));
  return out;
}

// Resolves the table to its oid first, so that both queries below look at the same relation
// whatever the search path is.
Result<std::vector<ObjectNode>> table_contents(CatalogClient& client, const ObjectRef& table) {
  Result<RelationInfo> relation = find_relation(client, table);
  if (!relation) return std::unexpected(std::move(relation.error()));
  const std::array<TextValue, 1> params = {int_param(relation->oid)};
  // True sorts after false, so DESC puts the index of the primary key ahead of the others.
  Result<TextResult> indexes = client.query(
      "SELECT i.relname::text FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid WHERE "
      "x.indrelid = $1 ORDER "
      "BY x.indisprimary DESC, i.relname",
      params);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  // Internal triggers are those PostgreSQL creates itself, for instance to enforce foreign keys.
  Result<TextResult> triggers = client.query(
      "SELECT tgname::text FROM pg_trigger WHERE tgrelid = $1 AND NOT tgisinternal ORDER BY 1",
      params);
  if (!triggers) return std::unexpected(std::move(triggers.error()));
  std::vector<ObjectNode> out;
  // The pairs hold pointers, so the results are not copied; both results live until the function
  // returns. Indexes come before triggers.
  for (auto [result, kind] :
       {std::pair{&*indexes, ObjectKind::index}, std::pair{&*triggers, ObjectKind::trigger}}) {
    for (const TextRow& row : result->rows) {
      Result<std::string> name = text_at(row, 0);
      if (!name) return std::unexpected(std::move(name.error()));
      ObjectNode node = make_node(kind, table.database, table.schema, std::move(*name));
      // A trigger name is unique only within its table, so the node needs the table to be
      // identified.
      node.ref.parent = table.name;
      out.push_back(std::move(node));
    }
  }
  return out;
}

// Expects name, parent and comment in that order. For functions and procedures the parent holds
// the argument types, which tells overloads apart: f(integer) and f(text) become two nodes named
// "f" with different parents. Sequences deliver a null parent.
Result<std::vector<ObjectNode>> read_group_rows(const TextResult& result, const ObjectRef& group,
                                                ObjectKind kind) {
  std::vector<ObjectNode> out;
  for (const TextRow& row : result.rows) {
    Result<std::string> name = text_at(row, 0);
    if (!name) return std::unexpected(std::move(name.error()));
    ObjectNode node = make_node(kind, group.database, group.schema, std::move(*name));
    node.ref.parent = opt_text_at(row, 1);
    node.comment = opt_text_at(row, 2);
    out.push_back(std::move(node));
  }
  return out;
}

Result<std::vector<ObjectNode>> group_contents(CatalogClient& client, const ObjectRef& group,
                                               bool legacy_server) {
  // Without a schema there is nothing to bind to $1, so the call ends before any query.
  if (!group.schema) return std::unexpected(schema_required());
  const std::array<TextValue, 1> params = {text_param(*group.schema)};
  std::string sql;
  // The starting value serves the sequences branch; the routine branch replaces it.
  ObjectKind kind = ObjectKind::sequence;
  if (group.name == "sequences") {
    // The null second column only keeps the three-column shape that read_group_rows reads.
    sql =
        "SELECT c.relname::text, NULL::text, obj_description(c.oid, 'pg_class') FROM pg_class c "
        "JOIN pg_namespace n "
        "ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relkind = 'S' ORDER BY 1";
  } else if (group.name == "functions" || group.name == "procedures") {
    const bool procedures = group.name == "procedures";
    kind = procedures ? ObjectKind::procedure : ObjectKind::function;
    // Sorting by the arguments after the name gives overloads a stable order.
    sql = fmt::format(
        "SELECT p.proname::text, pg_get_function_identity_arguments(p.oid), obj_description(p.oid, "
        "'pg_proc') FROM "
        "pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = $1 AND {} ORDER "
        "BY 1, 2",
        procedures ? procedure_filter(legacy_server) : function_filter(legacy_server));
  } else {
    return std::unexpected(unknown_group(group.name));
  }
  Result<TextResult> result = client.query(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_group_rows(*result, group, kind);
}

Result<std::vector<ObjectNode>> redshift_group_contents(CatalogClient& client,
                                                        const ObjectRef& group) {
  if (!group.schema) return std::unexpected(schema_required());
  // Sequences are refused here, matching redshift_schema_contents, which never offers that group.
  if (group.name != "functions" && group.name != "procedures")
    return std::unexpected(unknown_group(group.name));
  const bool procedures = group.name == "procedures";
  // $2 chooses the side: true keeps procedures, false everything else.
  const std::array<TextValue, 2> params = {text_param(*group.schema), bool_param(procedures)};
  // COALESCE is needed because a null prokind compared with 'p' gives null, and the row would then
  // appear in neither group.
  Result<TextResult> result = client.query(
      "SELECT p.proname::text, oidvectortypes(p.proargtypes)::text, obj_description(p.prooid, "
      "'pg_proc') FROM "
      "pg_proc_info p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = $1 AND "
      "(COALESCE(p.prokind, "
      "'f') = 'p') = $2 ORDER BY 1, 2",
      params);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_group_rows(*result, group, procedures ? ObjectKind::procedure : ObjectKind::function);
}

}  // namespace

// Returns a complete condition about the alias c, to be placed after AND. When there is nothing to
// filter it is "true", which keeps the surrounding SQL valid.
std::string_view partition_filter(ServerFamily family, bool legacy_server) {
  if (!legacy_server) return "NOT COALESCE(c.relispartition, false)";
  // Here partitions are recognised by their entry as a child in pg_partition_rule instead of by
  // relispartition.
  if (family == ServerFamily::greenplum) {
    return "NOT EXISTS (SELECT 1 FROM pg_partition_rule pr WHERE pr.parchildrelid = c.oid)";
  }
  return "true";
}

Result<std::vector<ObjectNode>> list_tree_children(CatalogSource& source,
                                                   const std::optional<ObjectRef>& parent) {
  const ServerFamily family = source.family();
  const bool redshift = family == ServerFamily::redshift;
  if (parent) {
    const ObjectKind kind = parent->kind;
    // Decided before a client is requested, so asking for the children of a leaf costs no
    // connection and gives an empty list, not an error. Redshift tables count as leaves.
    const bool listed =
        kind == ObjectKind::database || kind == ObjectKind::schema || kind == ObjectKind::group ||
        (!redshift && (kind == ObjectKind::table || kind == ObjectKind::materialized_view));
    if (!listed) return std::vector<ObjectNode>{};
  }
  const std::string database = !parent                                ? std::string()
                               : parent->kind == ObjectKind::database ? parent->name
                                                                      : parent->database;
  // The shared pointer stays in this function until the listing is done, which keeps the reference
  // taken from it valid.
  Result<std::shared_ptr<CatalogClient>> client = source.client(database);
  if (!client) return std::unexpected(std::move(client.error()));
  CatalogClient& c = **client;
  if (!parent) return database_list(c, source.server_info().database);
  switch (parent->kind) {
    case ObjectKind::database:
      return schema_list(c, parent->name, redshift);
    case ObjectKind::schema:
      if (redshift) return redshift_schema_contents(c, *parent);
      return schema_contents(c, *parent, family, source.legacy_server());
    case ObjectKind::group:
      if (redshift) return redshift_group_contents(c, *parent);
      return group_contents(c, *parent, source.legacy_server());
    // Only tables and materialized views of servers other than Redshift get here; the check at the
    // top has already answered for the remaining kinds.
    default:
      return table_contents(c, *parent);
  }
}

Result<std::vector<ObjectNode>> search_relations(CatalogSource& source, std::string_view text,
                                                 std::uint32_t limit) {
  Result<std::shared_ptr<CatalogClient>> client = source.client("");
  if (!client) return std::unexpected(std::move(client.error()));
  const std::string& database = source.server_info().database;
  // The search text is escaped before it is wrapped in wildcards, so a typed "50%" looks for that
  // very text and its percent sign does not match everything. Pattern and limit are bound as $1
  // and $2 in both statements.
  const std::array<TextValue, 2> params = {
      text_param(fmt::format("%{}%", escape_like_pattern(text))), int_param(limit)};
  const bool redshift = source.family() == ServerFamily::redshift;
  // ILIKE ignores case. The length sort comes before LIMIT, so the closest names survive when
  // there are more matches than the limit allows.
  const std::string sql =
      redshift
          ? fmt::format(
                "SELECT n.nspname::text, c.relname::text, c.relkind::text, obj_description(c.oid, "
                "'pg_class') "
                "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relname "
                "ILIKE $1 AND "
                "c.relkind IN ('r', 'v') AND {} ORDER BY length(c.relname), c.relname LIMIT $2",
                kRedshiftSchemaFilter)
          : fmt::format(
                "SELECT {} FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                "c.relname ILIKE "
                "$1 AND c.relkind IN {} AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> "
                "'information_schema' "
                "ORDER BY length(c.relname), c.relname LIMIT $2",
                kRelationColumns, kRelationKinds);
  Result<TextResult> result = (*client)->query(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<ObjectNode> out;
  for (const TextRow& row : result->rows) {
    // The reader has to fit the statement chosen above: four columns for Redshift, five with the
    // estimate otherwise.
    Result<ObjectNode> node =
        redshift ? read_redshift_relation_row(row, database) : read_relation_row(row, database);
    if (!node) return std::unexpected(std::move(node.error()));
    out.push_back(std::move(*node));
  }
  return out;
}

}  // namespace cv::postgres::catalog
