// Schema changes previewed and applied, schema diffs between two
// connections, and the migration tables of application frameworks.
//
// Replies: schema_change_preview and create_object_sql one string;
// apply_schema_changes {"status":"needs_confirmation","request":{...}} or
// {"status":"done","value":{"statements","duration_ms"}}; schema_diff
// {"items":[{"table","kind","name","change","detail"}],"sql","warnings"};
// framework_migrations [{"framework","table","entries":[{"version","name",
// "applied_at","status","batch"}]}].
#include "app/commands/schema.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands/cancel_relay.hpp"
#include "app/commands/query_support.hpp"
#include "app/connector/connector.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/row_identity.hpp"
#include "core/redact.hpp"
#include "core/schema/create_container_sql.hpp"
#include "core/schema/migration_tables.hpp"
#include "core/schema/mysql_table_diff.hpp"
#include "core/schema/schema_change_sql.hpp"
#include "core/schema/schema_diff.hpp"
#include "core/schema/schema_plan.hpp"
#include "core/sql/split_statements.hpp"
#include "core/text.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool removes_rows(const SchemaChange& change) {
  return std::holds_alternative<SchemaChange::TruncateTable>(change.change) ||
         std::holds_alternative<SchemaChange::EmptyTable>(change.change);
}

const std::string& first_database(const std::vector<SchemaChange>& changes) {
  return std::visit([](const auto& c) -> const std::string& { return c.table.database; },
                    changes.front().change);
}

// At most this many tables are read on one side of a schema diff.
constexpr std::size_t kMaxDiffTables = 500;

// A keyspace's user-defined types and materialized views take part in a
// CQL diff: each with its definition (a view also with its base table), so
// the script can create and drop them.
Result<void> read_cql_objects(EngineSession& engine, const DiffSide& side,
                              const std::atomic<bool>& abandoned, std::vector<DiffTable>& out) {
  const ObjectRef keyspace{ObjectKind::database, side.database, std::nullopt, side.database,
                           std::nullopt};
  CV_QUERY_ASSIGN(children, engine.list_children(keyspace));
  for (const ObjectNode& node : children) {
    if (node.ref.kind != ObjectKind::group || node.ref.name != "types") continue;
    CV_QUERY_ASSIGN(types, engine.list_children(node.ref));
    for (const ObjectNode& type : types) {
      if (abandoned.load()) return std::unexpected(AppError::cancelled("The other side failed."));
      CV_QUERY_ASSIGN(definition, engine.object_definition(type.ref));
      DiffTable entry;
      entry.structure.object = type.ref;
      entry.definition = std::move(definition);
      out.push_back(std::move(entry));
    }
  }
  for (const ObjectNode& node : children) {
    if (node.ref.kind != ObjectKind::materialized_view) continue;
    if (abandoned.load()) return std::unexpected(AppError::cancelled("The other side failed."));
    CV_QUERY_ASSIGN(structure, engine.describe_object(node.ref));
    CV_QUERY_ASSIGN(roles, engine.key_roles(node.ref));
    CV_QUERY_ASSIGN(uses, engine.object_dependencies(node.ref));
    CV_QUERY_ASSIGN(definition, engine.object_definition(node.ref));
    DiffTable view{std::move(structure), std::move(roles), {}, std::move(definition)};
    for (const DependencyEntry& use : uses.uses) view.base_table = use.object.name;
    out.push_back(std::move(view));
  }
  return {};
}

// The rows of a catalogue query, every cell as text ("" for NULL).
Result<std::vector<std::vector<std::string>>> catalogue_rows(EngineSession& engine, const std::string& database,
                                                             const std::string& sql) {
  CV_QUERY_ASSIGN(page, engine.query_page(database, sql, {}, CellLimits{1 << 24, 64}));
  std::vector<std::vector<std::string>> out;
  out.reserve(page.rows.size());
  for (const CellRow& row : page.rows) {
    std::vector<std::string> texts;
    for (const Cell& cell : row) texts.push_back(cell_display_text(cell).value_or(""));
    out.push_back(std::move(texts));
  }
  return out;
}

// The rows (table, column, fact) of a catalogue query, each handed to
// `take` with the side's table it names.
template <typename Take>
Result<void> take_column_rows(EngineSession& engine, const DiffSide& side, const std::string& sql,
                              std::vector<DiffTable>& tables, Take take) {
  CV_QUERY_ASSIGN(rows, catalogue_rows(engine, side.database, sql));
  for (const auto& row : rows) {
    for (DiffTable& t : tables) {
      if (t.structure.object.name == row[0]) take(t, row[1], row[2]);
    }
  }
  return {};
}

// PostgreSQL: a column's collation belongs to its type, so it is written
// into the type the comparison reads, where it differs from the type's own.
Result<void> read_pg_collations(EngineSession& engine, const DiffSide& side, const std::string& schema,
                                std::vector<DiffTable>& tables) {
  const std::string sql = fmt::format(
      "select c.relname, a.attname, quote_ident(cn.nspname) || '.' || quote_ident(co.collname) "
      "from pg_attribute a join pg_class c on c.oid = a.attrelid join pg_namespace n on n.oid = c.relnamespace "
      "join pg_type t on t.oid = a.atttypid join pg_collation co on co.oid = a.attcollation "
      "join pg_namespace cn on cn.oid = co.collnamespace "
      "where n.nspname = {} and a.attnum > 0 and not a.attisdropped and a.attcollation <> t.typcollation",
      engine.dialect().string_literal(schema));
  return take_column_rows(engine, side, sql, tables,
                          [](DiffTable& t, const std::string& column, const std::string& collation) {
                            for (StructureColumn& c : t.structure.columns) {
                              if (c.name == column) c.data_type += " COLLATE " + collation;
                            }
                          });
}

// PostgreSQL: the views and rules built on each column of the side's
// tables, wherever they are, which stand in the way of the column's new
// type or its drop; one built on other columns does not.
Result<void> read_pg_column_views(EngineSession& engine, const DiffSide& side, const std::string& schema,
                                  std::vector<DiffTable>& tables) {
  const std::string sql = fmt::format(
      "select distinct c.relname, a.attname, case when w.rulename = '_RETURN' then 'view ' || v.relname else "
      "'rule ' || w.rulename || ' on ' || v.relname end from pg_depend d join pg_rewrite w on w.oid = d.objid "
      "join pg_class v on v.oid = w.ev_class join pg_class c on c.oid = d.refobjid "
      "join pg_namespace n on n.oid = c.relnamespace join pg_attribute a on a.attrelid = c.oid and "
      "a.attnum = d.refobjsubid where d.classid = 'pg_rewrite'::regclass and d.refclassid = 'pg_class'::regclass "
      "and d.refobjsubid > 0 and n.nspname = {0} "
      // Policies and triggers (by their WHEN or UPDATE OF) hold the
      // column's type as views do.
      "union select c.relname, a.attname, 'policy ' || p.polname from pg_depend d join pg_policy p on p.oid = d.objid "
      "join pg_class c on c.oid = d.refobjid join pg_namespace n on n.oid = c.relnamespace join pg_attribute a "
      "on a.attrelid = c.oid and a.attnum = d.refobjsubid where d.classid = 'pg_policy'::regclass "
      "and d.refclassid = 'pg_class'::regclass and d.refobjsubid > 0 and n.nspname = {0} "
      "union select c.relname, a.attname, 'trigger ' || g.tgname from pg_depend d join pg_trigger g "
      "on g.oid = d.objid join pg_class c on c.oid = d.refobjid join pg_namespace n on n.oid = c.relnamespace "
      "join pg_attribute a on a.attrelid = c.oid and a.attnum = d.refobjsubid where d.classid = "
      "'pg_trigger'::regclass and d.refclassid = 'pg_class'::regclass and d.refobjsubid > 0 and n.nspname = {0} "
      // So do the generated columns computed from it.
      "union select c.relname, a.attname, 'generated column ' || g.attname from pg_attrdef ad join pg_attribute g "
      "on g.attrelid = ad.adrelid and g.attnum = ad.adnum and g.attgenerated <> '' join pg_depend d on d.classid = "
      "'pg_attrdef'::regclass and d.objid = ad.oid and d.refclassid = 'pg_class'::regclass and d.refobjsubid > 0 "
      "join pg_class c on c.oid = d.refobjid join pg_namespace n on n.oid = c.relnamespace join pg_attribute a on "
      "a.attrelid = c.oid and a.attnum = d.refobjsubid where n.nspname = {0} and a.attnum <> g.attnum "
      // And routines whose body is parsed when made (BEGIN ATOMIC).
      "union select c.relname, a.attname, case p.prokind when 'p' then 'procedure ' else 'function ' end || "
      "p.proname from pg_depend d join pg_proc p on p.oid = d.objid join pg_class c on c.oid = d.refobjid "
      "join pg_namespace n on n.oid = c.relnamespace join pg_attribute a on a.attrelid = c.oid and "
      "a.attnum = d.refobjsubid where d.classid = 'pg_proc'::regclass and d.refclassid = 'pg_class'::regclass "
      "and d.refobjsubid > 0 and n.nspname = {0} "
      "order by 1, 2, 3",
      engine.dialect().string_literal(schema));
  return take_column_rows(engine, side, sql, tables, [](DiffTable& t, const std::string& column, const std::string& view) {
    t.column_views[column].push_back(view);
  });
}

// The side's table of that name, null where none was read.
DiffTable* table_named(std::vector<DiffTable>& tables, const std::string& name) {
  const auto found = std::find_if(tables.begin(), tables.end(),
                                  [&](const DiffTable& t) { return t.structure.object.name == name; });
  return found == tables.end() ? nullptr : &*found;
}

// PostgreSQL: the columns of every partition of the side's partitioned
// tables, down the tree, as each partition holds them, and the tables of
// other schemas that inherit from the side's.
Result<void> read_pg_lineage(EngineSession& engine, const DiffSide& side, const std::string& schema,
                             std::vector<DiffTable>& tables) {
  const std::string s = engine.dialect().string_literal(schema);
  CV_QUERY_ASSIGN(columns, catalogue_rows(engine, side.database, fmt::format(
      "select p.relname, c.relname, a.attname, case when a.attnotnull then 't' else 'f' end, "
      "pg_get_expr(d.adbin, d.adrelid), case when a.attidentity <> '' or a.attgenerated <> '' then 't' else 'f' end "
      "from pg_class p join pg_namespace n on n.oid = p.relnamespace cross join lateral pg_partition_tree(p.oid) t "
      "join pg_class c on c.oid = t.relid join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not "
      "a.attisdropped left join pg_attrdef d on d.adrelid = c.oid and d.adnum = a.attnum "
      "where n.nspname = {} and p.relkind = 'p' and not p.relispartition and t.level > 0 order by 1, 2, a.attnum",
      s)));
  // With the columns each child shares with its parent, as it holds them.
  CV_QUERY_ASSIGN(
      children,
      catalogue_rows(
          engine, side.database,
          fmt::format(
              "select p.relname, cn.nspname, c.relname, a.attname, case when a.attnotnull then 't' "
              "else 'f' end, pg_get_expr(d.adbin, d.adrelid), case when a.attidentity <> '' or "
              "a.attgenerated <> '' then 't' else 'f' end from pg_inherits i join pg_class p on "
              "p.oid = i.inhparent join pg_namespace n on n.oid = p.relnamespace join pg_class c "
              "on c.oid = i.inhrelid join pg_namespace cn on cn.oid = c.relnamespace left join "
              "(pg_attribute a join pg_attribute pa on pa.attname = a.attname and pa.attnum > 0 "
              "and not pa.attisdropped) on a.attrelid = c.oid and pa.attrelid = p.oid and a.attnum "
              "> 0 and not a.attisdropped left join pg_attrdef d on d.adrelid = c.oid and d.adnum "
              "= a.attnum where n.nspname = {0} and cn.nspname <> {0} and not c.relispartition "
              "order by 1, 2, 3, a.attnum",
              s)));
  // Owners of the partitions of other schemas, which the objects of the
  // schema leave out.
  CV_QUERY_ASSIGN(owners, catalogue_rows(engine, side.database, fmt::format(
      "select p.relname, cn.nspname, c.relname, pg_get_userbyid(c.relowner) from pg_class p join pg_namespace n "
      "on n.oid = p.relnamespace cross join lateral pg_partition_tree(p.oid) t join pg_class c on c.oid = t.relid "
      "join pg_namespace cn on cn.oid = c.relnamespace where n.nspname = {} and p.relkind = 'p' and not "
      "p.relispartition and t.level > 0 and cn.oid <> n.oid order by 1, 2, 3",
      s)));
  for (const auto& row : owners) {
    DiffTable* parent = row.size() < 4 ? nullptr : table_named(tables, row[0]);
    if (parent == nullptr) continue;
    parent->partition_owners.push_back({ObjectRef{ObjectKind::table, side.database, row[1], row[2]}, row[3]});
  }
  for (const auto& row : columns) {
    DiffTable* parent = row.size() < 6 ? nullptr : table_named(tables, row[0]);
    if (parent == nullptr) continue;
    StructureColumn c;
    c.name = row[2];
    c.nullable = row[3] != "t";
    if (!row[4].empty()) c.default_value = row[4];
    c.generated = row[5] == "t";
    parent->partition_columns[row[1]].push_back(std::move(c));
  }
  for (const auto& row : children) {
    DiffTable* parent = row.size() < 7 ? nullptr : table_named(tables, row[0]);
    if (parent == nullptr) continue;
    const ObjectRef child{ObjectKind::table, side.database, row[1], row[2]};
    if (parent->children_elsewhere.empty() || parent->children_elsewhere.back() != child) {
      parent->children_elsewhere.push_back(child);
    }
    if (row[3].empty()) continue;
    StructureColumn c;
    c.name = row[3];
    c.nullable = row[4] != "t";
    if (!row[5].empty()) c.default_value = row[5];
    c.generated = row[6] == "t";
    parent->children_columns[fmt::format("{}.{}", row[1], row[2])].push_back(std::move(c));
  }
  return {};
}

// PostgreSQL: what of other schemas binds the side's tables, which the
// script may not change: their foreign keys and views that stand on the
// tables (so neither the table nor the key's index can go), the partition
// key columns down each tree (which the server never retypes), and the
// unique keys of other schemas' tables a new foreign key may refer to.
Result<void> read_pg_bonds_elsewhere(EngineSession& engine, const DiffSide& side,
                                     const std::string& schema, DiffSideTables& out) {
  const std::string s = engine.dialect().string_literal(schema);
  CV_QUERY_ASSIGN(
      held,
      catalogue_rows(
          engine, side.database,
          fmt::format(
              "select c.relname, 'foreign key ' || k.conname || ' of ' || "
              "quote_ident(rn.nspname) || '.' || quote_ident(r.relname), coalesce(i.relname, '') "
              "from pg_constraint k join pg_class c on c.oid = k.confrelid "
              "join pg_namespace n on n.oid = c.relnamespace join pg_class r on r.oid = k.conrelid "
              "join pg_namespace rn on rn.oid = r.relnamespace "
              "left join pg_class i on i.oid = k.conindid "
              "where k.contype = 'f' and k.conparentid = 0 and n.nspname = {0} "
              "and rn.nspname <> {0} "
              "union select distinct c.relname, case when v.relkind = 'm' then "
              "'materialized view ' else 'view ' end || quote_ident(vn.nspname) || '.' || "
              "quote_ident(v.relname), '' "
              "from pg_depend d join pg_rewrite w on w.oid = d.objid "
              "join pg_class v on v.oid = w.ev_class join pg_namespace vn on vn.oid = v.relnamespace "
              "join pg_class c on c.oid = d.refobjid join pg_namespace n on n.oid = c.relnamespace "
              "where d.classid = 'pg_rewrite'::regclass and d.refclassid = 'pg_class'::regclass "
              "and n.nspname = {0} and vn.nspname <> {0} and v.oid <> c.oid "
              // Functions (by their types or parsed bodies), triggers (FROM
              // it), policies and columns (of its row type) elsewhere: the
              // server refuses the drop, or drops a trigger there with it.
              "union select c.relname, pg_describe_object(d.classid, d.objid, d.objsubid), '' "
              "from pg_depend d join pg_class c on (d.refclassid = 'pg_class'::regclass and d.refobjid = c.oid) "
              "or (d.refclassid = 'pg_type'::regclass and d.refobjid = c.reltype) "
              "join pg_namespace n on n.oid = c.relnamespace "
              "left join pg_proc p on d.classid = 'pg_proc'::regclass and p.oid = d.objid "
              "left join pg_trigger g on d.classid = 'pg_trigger'::regclass and g.oid = d.objid and not "
              "g.tgisinternal left join pg_policy po on d.classid = 'pg_policy'::regclass and po.oid = d.objid "
              "left join pg_class r on r.oid = coalesce(g.tgrelid, po.polrelid, case when d.classid = "
              "'pg_class'::regclass and d.objsubid > 0 then d.objid end) "
              "where n.nspname = {0} and c.relkind in ('r', 'p') and d.deptype in ('n', 'a') "
              "and coalesce(p.pronamespace, r.relnamespace) <> n.oid order by 1, 2",
              s)));
  for (const auto& row : held) {
    if (row.size() < 3) continue;
    for (DiffTable& t : out.tables) {
      if (t.structure.object.name == row[0]) {
        t.held_elsewhere.push_back(DiffTable::HeldElsewhere{row[1], row[2]});
      }
    }
  }
  // A partition key makes the columns it reads, plain or in an expression,
  // internally dependent on the partitioned table.
  CV_QUERY_ASSIGN(
      keyed,
      catalogue_rows(
          engine, side.database,
          fmt::format(
              "select distinct p.relname, a.attname, "
              "quote_ident(cn.nspname) || '.' || quote_ident(c.relname) "
              "from pg_class p join pg_namespace n on n.oid = p.relnamespace "
              "cross join lateral pg_partition_tree(p.oid) t "
              "join pg_class c on c.oid = t.relid and c.relkind = 'p' "
              "join pg_namespace cn on cn.oid = c.relnamespace "
              "join pg_depend d on d.classid = 'pg_class'::regclass and d.objid = c.oid "
              "and d.objsubid > 0 and d.refclassid = 'pg_class'::regclass "
              "and d.refobjid = c.oid and d.refobjsubid = 0 and d.deptype = 'i' "
              "join pg_attribute a on a.attrelid = c.oid and a.attnum = d.objsubid "
              "where n.nspname = {} and p.relkind = 'p' order by 1, 2, 3",
              s)));
  out.partition_key_columns = std::move(keyed);
  // What the server takes as a foreign key's unique constraint: a unique
  // index checked at once, with neither predicate nor expression.
  CV_QUERY_ASSIGN(
      keys,
      catalogue_rows(
          engine, side.database,
          fmt::format(
              "select n.nspname, c.relname, "
              "(select string_agg(a.attname, ',' order by a.attname) from pg_attribute a "
              "where a.attrelid = c.oid and a.attnum = any ((i.indkey::int2[])[0:i.indnkeyatts - 1])) "
              "from pg_index i join pg_class c on c.oid = i.indrelid "
              "join pg_namespace n on n.oid = c.relnamespace "
              "where i.indisunique and i.indimmediate and i.indpred is null and i.indexprs is null "
              "and n.nspname <> {} and n.nspname not in ('pg_catalog', 'information_schema') "
              "and n.nspname not like 'pg\\_toast%'",
              s)));
  out.keys_elsewhere = std::move(keys);
  return {};
}

// PostgreSQL: the checks the side's tables hold only from their parents,
// and what the partitions and children of other schemas under them hold of
// their own (checks, indexes, row triggers), which the rows of the
// compared tables pass through. A definition names its relation (and the
// compared schema) without their schemas, so the two sides' read alike.
Result<void> read_pg_beside_objects(EngineSession& engine, const DiffSide& side, const std::string& schema,
                                    std::vector<DiffTable>& tables) {
  const std::string s = engine.dialect().string_literal(schema);
  CV_QUERY_ASSIGN(inherited, catalogue_rows(engine, side.database, fmt::format(
      "select c.relname, k.conname from pg_constraint k join pg_class c on c.oid = k.conrelid join pg_namespace n on "
      "n.oid = c.relnamespace where n.nspname = {} and k.contype = 'c' and not k.conislocal order by 1, 2",
      s)));
  CV_QUERY_ASSIGN(own, catalogue_rows(engine, side.database, fmt::format(
      "with r as (select p.relname as parent, c.oid, cn.nspname, c.relname, n.nspname as home from pg_class p join "
      "pg_namespace n on n.oid = p.relnamespace cross join lateral pg_partition_tree(p.oid) t join pg_class c on "
      "c.oid = t.relid join pg_namespace cn on cn.oid = c.relnamespace where n.nspname = {0} and p.relkind = 'p' and "
      "not p.relispartition and t.level > 0 and cn.oid <> n.oid union all select p.relname, c.oid, cn.nspname, "
      "c.relname, n.nspname from pg_inherits i join pg_class p on p.oid = i.inhparent join pg_namespace n on n.oid = "
      "p.relnamespace join pg_class c on c.oid = i.inhrelid join pg_namespace cn on cn.oid = c.relnamespace where "
      "n.nspname = {0} and cn.nspname <> {0} and not c.relispartition), "
      "d as (select r.parent, r.nspname, r.relname, 'constraint' as kind, k.conname as name, "
      "pg_get_constraintdef(k.oid) as def, r.home from r join pg_constraint k on k.conrelid = r.oid where k.contype = "
      "'c' and k.conislocal union all select r.parent, r.nspname, r.relname, 'index', ic.relname, "
      "pg_get_indexdef(x.indexrelid), r.home from r join pg_index x on x.indrelid = r.oid join pg_class ic on ic.oid "
      "= x.indexrelid where not exists (select 1 from pg_inherits ii where ii.inhrelid = x.indexrelid) union all "
      "select r.parent, r.nspname, r.relname, 'trigger', g.tgname, pg_get_triggerdef(g.oid), r.home from r join "
      "pg_trigger g on g.tgrelid = r.oid where not g.tgisinternal and g.tgparentid = 0) "
      "select parent, nspname, relname, kind, name, replace(replace(def, ' ON ' || quote_ident(nspname) || '.' || "
      "quote_ident(relname) || ' ', ' ON '), quote_ident(home) || '.', '') from d order by 1, 2, 3, 4, 5",
      s)));
  for (const auto& row : inherited) {
    DiffTable* t = row.size() < 2 ? nullptr : table_named(tables, row[0]);
    if (t != nullptr) t->inherited_checks.push_back(row[1]);
  }
  for (const auto& row : own) {
    DiffTable* t = row.size() < 6 ? nullptr : table_named(tables, row[0]);
    if (t == nullptr) continue;
    t->beside_objects.push_back({ObjectRef{ObjectKind::table, side.database, row[1], row[2]}, row[3], row[4], row[5]});
  }
  return {};
}

// PostgreSQL: the schema's collations (with what uses them), aggregates
// and operators (with what their changes in place need), conversions,
// foreign tables (with their servers), text search dictionaries and
// configurations, and the defaults a partition has of its own, as rows of
// the objects' query (`schema` its literal). Each is made
// before the tables (a partition's default after them), with its comment,
// so one made again keeps it; a changed one nothing uses is made again.
// Text search parsers and templates, which need C functions, and operator
// classes and families are named.
std::string pg_operator_objects_sql(const std::string& schema) {
  const std::string q = "quote_ident(n.nspname) || '.'";
  // The function or operator an oid column names, qualified; NULL for none.
  const auto function = [](std::string_view oid) {
    return fmt::format("(select quote_ident(fn.nspname) || '.' || quote_ident(fp.proname) from pg_proc fp join "
                       "pg_namespace fn on fn.oid = fp.pronamespace where fp.oid = nullif({}::oid, 0))",
                       oid);
  };
  const auto operator_named = [](std::string_view oid) {
    return fmt::format("(select 'OPERATOR(' || quote_ident(opn.nspname) || '.' || op.oprname || ')' from pg_operator "
                       "op join pg_namespace opn on opn.oid = op.oprnamespace where op.oid = nullif({}::oid, 0))",
                       oid);
  };
  const auto unused = [](std::string_view oid, std::string_view catalog) {
    return fmt::format("case when exists (select 1 from pg_depend u where u.refobjid = {} and u.refclassid = "
                       "'{}'::regclass and u.deptype = 'n') then 'f' else 't' end",
                       oid, catalog);
  };
  // Unused but by the schema's views (named by 'use' rows below), which
  // it is made again under once they go.
  const auto unused_but_views = [](std::string_view oid, std::string_view catalog) {
    return fmt::format("case when exists (select 1 from pg_depend u where u.refobjid = {} and u.refclassid = "
                       "'{}'::regclass and u.deptype = 'n' and not exists (select 1 from pg_rewrite w join pg_class v "
                       "on v.oid = w.ev_class where u.classid = 'pg_rewrite'::regclass and w.oid = u.objid and "
                       "w.rulename = '_RETURN' and v.relkind in ('v', 'm') and v.relnamespace = n.oid)) then 'f' else "
                       "'t' end",
                       oid, catalog);
  };
  // The views of the schema that use an object: what to join for them,
  // and each as a 'use' row's object.
  const auto view_users = [](std::string_view oid, std::string_view catalog) {
    return fmt::format("join pg_depend u on u.refobjid = {} and u.refclassid = '{}'::regclass and u.classid = "
                       "'pg_rewrite'::regclass and u.deptype = 'n' join pg_rewrite w on w.oid = u.objid join "
                       "pg_class v on v.oid = w.ev_class and v.relnamespace = n.oid",
                       oid, catalog);
  };
  const std::string view_user =
      "case v.relkind when 'm' then 'materialized view' else 'view' end || E'\\x01\\x01' || v.relname, '', '', "
      "'f', 'f'";
  const std::string not_extension = "not exists (select 1 from pg_depend e where e.objid = {}.oid and e.deptype = 'e')";
  const auto outside_extensions = [&](std::string_view alias) { return fmt::format(fmt::runtime(not_extension), alias); };
  const auto comment = [](std::string_view target, std::string_view oid, std::string_view catalog) {
    return fmt::format("coalesce(E'\\x01COMMENT ON ' || {} || ' IS ' || quote_literal(obj_description({}, '{}')), '')",
                       target, oid, catalog);
  };
  const std::string aggregate_arguments =
      "case when pg_get_function_identity_arguments(p.oid) = '' then '*' else "
      "pg_get_function_identity_arguments(p.oid) end";
  const std::string operator_arguments =
      "coalesce(format_type(nullif(o.oprleft, 0), null), 'NONE') || ', ' || format_type(o.oprright, null)";
  return fmt::format(
      // A collation comes before the columns, domains and types using it,
      // and goes once nothing does.
      "select 'collation', '', co.collname, x.definition, x.definition || {comment_collation}, 'DROP COLLATION ' || "
      "{q} || quote_ident(co.collname), 'f', {unused_collation} "
      "from pg_collation co join pg_namespace n on n.oid = co.collnamespace cross join lateral (select "
      "'CREATE COLLATION ' || {q} || quote_ident(co.collname) || ' (provider = ' || case co.collprovider when 'i' "
      "then 'icu' when 'b' then 'builtin' else 'libc' end || ', deterministic = ' || case when co.collisdeterministic "
      "then 'true' else 'false' end || case when co.collprovider <> 'c' then ', locale = ' || "
      "quote_literal(coalesce(to_jsonb(co) ->> 'colllocale', to_jsonb(co) ->> 'colliculocale', co.collcollate)) "
      "when co.collcollate = co.collctype then ', locale = ' || quote_literal(co.collcollate) else ', lc_collate = ' "
      "|| quote_literal(co.collcollate) || ', lc_ctype = ' || quote_literal(co.collctype) end || ')' as definition) x "
      "where n.nspname = {s} and {collation_outside} "
      "union all "
      "select 'aggregate', '', p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', x.definition, "
      "x.definition || {comment_aggregate}, 'DROP AGGREGATE ' || {q} || quote_ident(p.proname) || '(' || "
      "{aggregate_arguments} || ')', 'f', {unused_aggregate} "
      "from pg_aggregate a join pg_proc p on p.oid = a.aggfnoid join pg_namespace n on n.oid = p.pronamespace "
      "cross join lateral (select 'CREATE AGGREGATE ' || {q} || quote_ident(p.proname) || '(' || case when "
      "pg_get_function_arguments(p.oid) = '' then '*' else pg_get_function_arguments(p.oid) end || ') (' || "
      "concat_ws(', ', 'SFUNC = ' || {transfn}, 'STYPE = ' || format_type(a.aggtranstype, null), 'SSPACE = ' || "
      "nullif(a.aggtransspace, 0), 'FINALFUNC = ' || {finalfn}, case when a.aggfinalextra then 'FINALFUNC_EXTRA' end, "
      "case when a.aggfinalfn <> 0 then 'FINALFUNC_MODIFY = ' || case a.aggfinalmodify when 's' then 'SHAREABLE' "
      "when 'w' then 'READ_WRITE' else 'READ_ONLY' end end, 'COMBINEFUNC = ' || {combinefn}, 'SERIALFUNC = ' || "
      "{serialfn}, 'DESERIALFUNC = ' || {deserialfn}, 'INITCOND = ' || quote_literal(a.agginitval), 'MSFUNC = ' || "
      "{mtransfn}, 'MINVFUNC = ' || {minvtransfn}, 'MSTYPE = ' || format_type(nullif(a.aggmtranstype, 0), null), "
      "'MSSPACE = ' || nullif(a.aggmtransspace, 0), 'MFINALFUNC = ' || {mfinalfn}, case when a.aggmfinalextra then "
      "'MFINALFUNC_EXTRA' end, case when a.aggmfinalfn <> 0 then 'MFINALFUNC_MODIFY = ' || case a.aggmfinalmodify "
      "when 's' then 'SHAREABLE' when 'w' then 'READ_WRITE' else 'READ_ONLY' end end, 'MINITCOND = ' || "
      "quote_literal(a.aggminitval), 'SORTOP = ' || {sortop}, 'PARALLEL = ' || case p.proparallel when 's' then "
      "'SAFE' when 'r' then 'RESTRICTED' else 'UNSAFE' end, case when a.aggkind = 'h' then 'HYPOTHETICAL' end) || ')' "
      "as definition) x "
      "where n.nspname = {s} and {proc_outside} "
      "union all "
      // A shell operator (one only named as another's commutator) is made
      // with the operator that names it.
      "select 'operator', '', o.oprname || '(' || {operator_arguments} || ')', x.definition, x.definition || "
      "{comment_operator}, 'DROP OPERATOR ' || {q} || o.oprname || '(' || {operator_arguments} || ')', 'f', "
      "{unused_operator} "
      "from pg_operator o join pg_namespace n on n.oid = o.oprnamespace cross join lateral (select "
      "'CREATE OPERATOR ' || {q} || o.oprname || ' (' || concat_ws(', ', 'FUNCTION = ' || {oprcode}, 'LEFTARG = ' || "
      "format_type(nullif(o.oprleft, 0), null), 'RIGHTARG = ' || format_type(o.oprright, null), 'COMMUTATOR = ' || "
      "{oprcom}, 'NEGATOR = ' || {oprnegate}, 'RESTRICT = ' || {oprrest}, 'JOIN = ' || {oprjoin}, case when "
      "o.oprcanhash then 'HASHES' end, case when o.oprcanmerge then 'MERGES' end) || ')' as definition) x "
      "where n.nspname = {s} and o.oprcode <> 0 and {operator_outside} "
      "union all "
      // A routine's signature by its arguments' types alone: one whose
      // parameters are named otherwise is still the same to the server.
      "select 'shape', case p.prokind when 'p' then 'procedure' else 'function' end, p.proname || '(' || "
      "pg_get_function_identity_arguments(p.oid) || ')', p.oid::regprocedure::text, '', '', 'f', 'f' "
      "from pg_proc p join pg_namespace n on n.oid = p.pronamespace where n.nspname = {s} and p.prokind in ('f', 'p') "
      "union all "
      // A view replaced in place must give the same columns.
      "select 'shape', 'view', c.relname, (select string_agg(quote_ident(a.attname) || ' ' || format_type(a.atttypid, "
      "a.atttypmod) || coalesce(' COLLATE ' || nullif(a.attcollation, 0)::regcollation::text, ''), ', ' order by "
      "a.attnum) from pg_attribute a where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped), '', '', 'f', "
      "'f' from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = {s} and c.relkind = 'v' "
      "union all "
      // What an aggregate's in-place change needs to agree on (its result
      // type and kind); an operator's, all but its estimators, which are
      // set in place.
      "select 'shape', 'aggregate', p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', "
      "format_type(p.prorettype, null) || ' ' || a.aggkind::text || ' ' || a.aggnumdirectargs, '', '', 'f', 'f' "
      "from pg_aggregate a join pg_proc p on p.oid = a.aggfnoid join pg_namespace n on n.oid = p.pronamespace "
      "where n.nspname = {s} and {proc_outside} "
      "union all "
      "select 'shape', 'operator', o.oprname || '(' || {operator_arguments} || ')', concat_ws(', ', {oprcode}, "
      "coalesce({oprcom}, '-'), coalesce({oprnegate}, '-'), o.oprcanhash::text, o.oprcanmerge::text), "
      "'ALTER OPERATOR ' || {q} || o.oprname || '(' || {operator_arguments} || ') SET (RESTRICT = ' || "
      "coalesce({oprrest}, 'NONE') || ', JOIN = ' || coalesce({oprjoin}, 'NONE') || ')', '', 'f', 'f' "
      "from pg_operator o join pg_namespace n on n.oid = o.oprnamespace "
      "where n.nspname = {s} and o.oprcode <> 0 and {operator_outside} "
      "union all "
      "select distinct 'use', 'aggregate', p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', "
      "{view_user} from pg_aggregate a join pg_proc p on p.oid = a.aggfnoid join pg_namespace n on n.oid = "
      "p.pronamespace {aggregate_users} where n.nspname = {s} and {proc_outside} "
      "union all "
      "select distinct 'use', 'operator', o.oprname || '(' || {operator_arguments} || ')', {view_user} "
      "from pg_operator o join pg_namespace n on n.oid = o.oprnamespace {operator_users} "
      "where n.nspname = {s} and o.oprcode <> 0 and {operator_outside} "
      "union all "
      // What of the schema uses a collation, as (kind, table, name): a
      // table's column, a view, a domain or type, or an index whose
      // collation is not its column's; anything else by the server's name.
      "select 'use', 'collation', co.collname, u.used, '', '', 'f', 'f' "
      "from pg_collation co join pg_namespace n on n.oid = co.collnamespace join pg_depend d on d.refclassid = "
      "'pg_collation'::regclass and d.refobjid = co.oid and d.deptype = 'n' cross join lateral (select coalesce("
      "(select case when r.relkind in ('r', 'p') and d.objsubid > 0 then 'column' || E'\\x01' || r.relname || "
      "E'\\x01' || (select a.attname from pg_attribute a where a.attrelid = r.oid and a.attnum = d.objsubid) "
      "when r.relkind = 'i' then 'index' || E'\\x01' || (select t.relname from pg_index x join pg_class t on "
      "t.oid = x.indrelid where x.indexrelid = r.oid) || E'\\x01' || r.relname "
      "when r.relkind = 'c' then 'type' || E'\\x01\\x01' || (select t.typname from pg_type t where t.oid = r.reltype) "
      "when r.relkind = 'f' then 'foreign table' || E'\\x01\\x01' || r.relname "
      "when r.relkind in ('v', 'm') then case r.relkind when 'm' then 'materialized view' else 'view' end || "
      "E'\\x01\\x01' || r.relname end from pg_class r where d.classid = 'pg_class'::regclass and r.oid = d.objid "
      "and r.relnamespace = n.oid), "
      "(select case when w.rulename = '_RETURN' then case v.relkind when 'm' then 'materialized view' else 'view' end "
      "|| E'\\x01\\x01' || v.relname else 'rule' || E'\\x01' || v.relname || E'\\x01' || w.rulename end from pg_rewrite w "
      "join pg_class v on v.oid = w.ev_class where d.classid = 'pg_rewrite'::regclass and w.oid = d.objid and "
      "v.relnamespace = n.oid), "
      "(select case t.typtype when 'd' then 'domain' else 'type' end || E'\\x01\\x01' || t.typname from pg_type t "
      "where d.classid = 'pg_type'::regclass and t.oid = d.objid and t.typnamespace = n.oid), "
      "(select i.type || E'\\x01\\x01' || i.identity from pg_identify_object(d.classid, d.objid, d.objsubid) i)) "
      "as used) u "
      "where n.nspname = {s} and {collation_outside} and not exists (select 1 from pg_index x where d.classid = "
      "'pg_class'::regclass and x.indexrelid = d.objid and not exists (select 1 from "
      "generate_subscripts(x.indcollation::oid[], 1) k where (x.indcollation::oid[])[k] = co.oid and "
      "((x.indkey::int2[])[k] = 0 or (select a.attcollation from pg_attribute a where a.attrelid = x.indrelid and "
      "a.attnum = (x.indkey::int2[])[k]) <> co.oid))) "
      "union all "
      // Conversions stand apart from everything else: those to go go
      // first, so a default one made never meets another of its encodings.
      "select 'conversion', '', c.conname, x.definition, x.definition || {comment_conversion}, 'DROP CONVERSION ' "
      "|| {q} || quote_ident(c.conname), 't', 't' "
      "from pg_conversion c join pg_namespace n on n.oid = c.connamespace cross join lateral (select 'CREATE ' || "
      "case when c.condefault then 'DEFAULT ' else '' end || 'CONVERSION ' || {q} || quote_ident(c.conname) || "
      "' FOR ' || quote_literal(pg_encoding_to_char(c.conforencoding)) || ' TO ' || "
      "quote_literal(pg_encoding_to_char(c.contoencoding)) || ' FROM ' || {conproc} as definition) x "
      "where n.nspname = {s} and {conversion_outside} "
      "union all "
      // A foreign table, made before the tables with its comments; one
      // that differs is made again where nothing uses it, no grant is on it
      // and it takes no part in a partitioning or inheritance (its rows are
      // the server's). The servers of the database are named, so one the
      // target's lacks is said.
      "select 'foreign table', '', c.relname, x.definition, x.definition || coalesce(E'\\x01COMMENT ON FOREIGN TABLE ' "
      "|| {q} || quote_ident(c.relname) || ' IS ' || quote_literal(obj_description(c.oid, 'pg_class')), '') || "
      "coalesce((select string_agg(E'\\x01COMMENT ON COLUMN ' || {q} || quote_ident(c.relname) || '.' || "
      "quote_ident(a.attname) || ' IS ' || quote_literal(d.description), '' order by a.attnum) from pg_attribute a "
      "join pg_description d on d.objoid = c.oid and d.classoid = 'pg_class'::regclass and d.objsubid = a.attnum "
      "where a.attrelid = c.oid and a.attnum > 0), ''), 'DROP FOREIGN TABLE ' || {q} || quote_ident(c.relname), 'f', "
      "case when c.relacl is null and not c.relispartition and not exists (select 1 from pg_inherits i where "
      "i.inhrelid = c.oid or i.inhparent = c.oid) and not exists (select 1 from pg_depend u where u.refobjid = "
      "c.oid and u.refclassid = 'pg_class'::regclass and u.deptype = 'n' and not exists (select 1 from pg_rewrite "
      "w join pg_class v on v.oid = w.ev_class where u.classid = 'pg_rewrite'::regclass and w.oid = u.objid and "
      "w.rulename = '_RETURN' and v.relkind in ('v', 'm') and v.relnamespace = n.oid)) then 't' else 'f' end "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace join pg_foreign_table f on f.ftrelid = c.oid "
      "cross join lateral (select 'CREATE FOREIGN TABLE ' || {q} || quote_ident(c.relname) || ' (' || "
      "concat_ws(', ', (select string_agg(quote_ident(a.attname) || ' ' || format_type(a.atttypid, a.atttypmod) || "
      "coalesce(' OPTIONS (' || (select string_agg(quote_ident(split_part(o, '=', 1)) || ' ' || "
      "quote_literal(substr(o, position('=' in o) + 1)), ', ') from unnest(a.attfdwoptions) o) || ')', '') || "
      "coalesce(' COLLATE ' || (select quote_ident(cn.nspname) || '.' || quote_ident(co.collname) from pg_collation "
      "co join pg_namespace cn on cn.oid = co.collnamespace where co.oid = nullif(a.attcollation, 0) and co.oid <> "
      "(select b.typcollation from pg_type b where b.oid = a.atttypid)), '') || coalesce(case when a.attgenerated = "
      "'s' then ' GENERATED ALWAYS AS (' || pg_get_expr(ad.adbin, ad.adrelid) || ') STORED' else ' DEFAULT ' || "
      "pg_get_expr(ad.adbin, ad.adrelid) end, '') || case when a.attnotnull then ' NOT NULL' else '' end, ', ' "
      "order by a.attnum) from pg_attribute a left join pg_attrdef ad on ad.adrelid = a.attrelid and ad.adnum = "
      "a.attnum where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped), (select string_agg('CONSTRAINT ' "
      "|| quote_ident(k.conname) || ' ' || pg_get_constraintdef(k.oid), ', ' order by k.conname) from "
      "pg_constraint k where k.conrelid = c.oid)) || ') SERVER ' || (select quote_ident(v.srvname) from "
      "pg_foreign_server v where v.oid = f.ftserver) || coalesce(' OPTIONS (' || (select "
      "string_agg(quote_ident(split_part(o, '=', 1)) || ' ' || quote_literal(substr(o, position('=' in o) + 1)), "
      "', ') from unnest(f.ftoptions) o) || ')', '') as definition) x "
      "where n.nspname = {s} and c.relkind = 'f' and {foreign_outside} "
      "union all "
      // The views of the schema over a foreign table, which it is made
      // again under only once they go.
      "select distinct 'use', 'foreign table', c.relname, case v.relkind when 'm' then 'materialized view' else "
      "'view' end || E'\\x01\\x01' || v.relname, '', '', 'f', 'f' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace join pg_depend u on u.refobjid = c.oid and "
      "u.refclassid = 'pg_class'::regclass and u.classid = 'pg_rewrite'::regclass and u.deptype = 'n' join "
      "pg_rewrite w on w.oid = u.objid join pg_class v on v.oid = w.ev_class and v.oid <> c.oid "
      "where n.nspname = {s} and c.relkind = 'f' "
      "union all "
      "select 'needs', 'foreign table', c.relname, v.srvname, '', '', 'f', 'f' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace join pg_foreign_table f on f.ftrelid = c.oid "
      "join pg_foreign_server v on v.oid = f.ftserver where n.nspname = {s} and c.relkind = 'f' "
      "union all "
      "select 'foreign server', '', v.srvname, '', '', '', 'f', 'f' from pg_foreign_server v "
      "union all "
      "select 'text search dictionary', '', d.dictname, x.definition, x.definition || {comment_dictionary}, "
      "'DROP TEXT SEARCH DICTIONARY ' || {q} || quote_ident(d.dictname), 'f', {unused_dictionary} "
      "from pg_ts_dict d join pg_namespace n on n.oid = d.dictnamespace cross join lateral (select "
      "'CREATE TEXT SEARCH DICTIONARY ' || {q} || quote_ident(d.dictname) || ' (TEMPLATE = ' || (select "
      "quote_ident(tn.nspname) || '.' || quote_ident(t.tmplname) from pg_ts_template t join pg_namespace tn on "
      "tn.oid = t.tmplnamespace where t.oid = d.dicttemplate) || coalesce(', ' || d.dictinitoption, '') || ')' "
      "as definition) x "
      "where n.nspname = {s} and {dictionary_outside} "
      "union all "
      // A configuration's mappings, by token type in the parser's order.
      "select 'text search configuration', '', g.cfgname, x.definition, x.definition || {comment_configuration}, "
      "'DROP TEXT SEARCH CONFIGURATION ' || {q} || quote_ident(g.cfgname), 'f', {unused_configuration} "
      "from pg_ts_config g join pg_namespace n on n.oid = g.cfgnamespace cross join lateral (select "
      "'CREATE TEXT SEARCH CONFIGURATION ' || {q} || quote_ident(g.cfgname) || ' (PARSER = ' || (select "
      "quote_ident(pn.nspname) || '.' || quote_ident(r.prsname) from pg_ts_parser r join pg_namespace pn on "
      "pn.oid = r.prsnamespace where r.oid = g.cfgparser) || ')' || coalesce((select string_agg(E'\\x01ALTER TEXT "
      "SEARCH CONFIGURATION ' || {q} || quote_ident(g.cfgname) || ' ADD MAPPING FOR ' || t.alias || ' WITH ' || "
      "m.dictionaries, '' order by t.tokid) from (select mm.maptokentype, string_agg(quote_ident(dn.nspname) || '.' "
      "|| quote_ident(dd.dictname), ', ' order by mm.mapseqno) as dictionaries from pg_ts_config_map mm join "
      "pg_ts_dict dd on dd.oid = mm.mapdict join pg_namespace dn on dn.oid = dd.dictnamespace where mm.mapcfg = "
      "g.oid group by mm.maptokentype) m join ts_token_type(g.cfgparser) t on t.tokid = m.maptokentype), '') as "
      "definition) x "
      "where n.nspname = {s} and {configuration_outside} "
      "union all "
      "select 'text search parser', '', r.prsname, concat_ws(' ', r.prsstart::text, r.prstoken::text, "
      "r.prsend::text, r.prsheadline::text, r.prslextype::text), '', '', 'f', 'f' "
      "from pg_ts_parser r join pg_namespace n on n.oid = r.prsnamespace where n.nspname = {s} and {parser_outside} "
      "union all "
      "select 'text search template', '', t.tmplname, concat_ws(' ', t.tmplinit::text, t.tmpllexize::text), '', '', "
      "'f', 'f' "
      "from pg_ts_template t join pg_namespace n on n.oid = t.tmplnamespace where n.nspname = {s} and "
      "{template_outside} "
      "union all "
      // Operator classes and families are named, with their members.
      "select 'operator family', '', f.opfname, (select amname from pg_am where oid = f.opfmethod) || coalesce(' ' || "
      "(select string_agg('OPERATOR ' || o.amopstrategy || ' ' || o.amopopr::regoperator::text || coalesce(' FOR "
      "ORDER BY ' || o.amopsortfamily::regclass::text, ''), ', ' order by o.amopstrategy, o.amopopr) from pg_amop o "
      "where o.amopfamily = f.oid), '') || coalesce(' ' || (select string_agg('FUNCTION ' || r.amprocnum || ' (' || "
      "format_type(r.amproclefttype, null) || ', ' || format_type(r.amprocrighttype, null) || ') ' || "
      "r.amproc::regprocedure::text, ', ' order by r.amprocnum, r.amproclefttype, r.amprocrighttype) from pg_amproc r "
      "where r.amprocfamily = f.oid), ''), '', '', 'f', 'f' "
      "from pg_opfamily f join pg_namespace n on n.oid = f.opfnamespace where n.nspname = {s} and {family_outside} "
      "union all "
      "select 'operator class', '', c.opcname, (select amname from pg_am where oid = c.opcmethod) || ' ' || "
      "format_type(c.opcintype, null) || case when c.opcdefault then ' DEFAULT' else '' end || ' FAMILY ' || (select "
      "quote_ident(fn.nspname) || '.' || quote_ident(f.opfname) from pg_opfamily f join pg_namespace fn on fn.oid = "
      "f.opfnamespace where f.oid = c.opcfamily) || coalesce(' STORAGE ' || format_type(nullif(c.opckeytype, 0), "
      "null), ''), '', '', 'f', 'f' "
      "from pg_opclass c join pg_namespace n on n.oid = c.opcnamespace where n.nspname = {s} and {class_outside} "
      "union all "
      // The index a table is clustered on, marked once the indexes are
      // made; grants on routines and types are named.
      "select 'clustering', c.relname, '', quote_ident(i.relname) || E'\\n' || pg_get_indexdef(i.oid), 'ALTER TABLE ' || "
      "{q} || quote_ident(c.relname) || "
      "' CLUSTER ON ' || quote_ident(i.relname), 'ALTER TABLE ' || {q} || quote_ident(c.relname) || "
      "' SET WITHOUT CLUSTER', 't', 't' "
      "from pg_index x join pg_class i on i.oid = x.indexrelid join pg_class c on c.oid = x.indrelid join "
      "pg_namespace n on n.oid = c.relnamespace where n.nspname = {s} and x.indisclustered "
      "union all "
      "select 'grant', '', p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', quote_literal(p.proacl::text), "
      "'', '', 't', 'f' from pg_proc p join pg_namespace n on n.oid = p.pronamespace where n.nspname = {s} and "
      "p.proacl is not null and not (p.proacl @> acldefault('f', p.proowner) and acldefault('f', p.proowner) @> "
      "p.proacl) and {proc_outside} "
      "union all "
      "select 'grant', '', t.typname, quote_literal(t.typacl::text), '', '', 't', 'f' from pg_type t join pg_namespace n on n.oid = "
      "t.typnamespace where n.nspname = {s} and t.typacl is not null and not (t.typacl @> acldefault('T', "
      "t.typowner) and acldefault('T', t.typowner) @> t.typacl) and {type_outside} "
      "union all "
      // A partition's default of its own, where its tree's root's differs
      // (a level between may hold another, whose change leaves those below
      // it as they are): set once the tables (and the root's, which
      // reaches the partitions) are as the source's; one only the target
      // has goes back to the root's.
      "select 'partition default', c.relname, a.attname, pg_get_expr(d.adbin, d.adrelid), 'ALTER TABLE ONLY ' || {q} "
      "|| quote_ident(c.relname) || ' ALTER COLUMN ' || quote_ident(a.attname) || ' SET DEFAULT ' || "
      "pg_get_expr(d.adbin, d.adrelid), 'ALTER TABLE ONLY ' || {q} || quote_ident(c.relname) || ' ALTER COLUMN ' || "
      "quote_ident(a.attname) || coalesce(' SET DEFAULT ' || pg_get_expr(pd.adbin, pd.adrelid), ' DROP DEFAULT'), "
      "'t', 't' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped join pg_attrdef d on "
      "d.adrelid = c.oid and d.adnum = a.attnum join pg_attribute pa on pa.attrelid = pg_partition_root(c.oid) and "
      "pa.attname = a.attname left join pg_attrdef pd on pd.adrelid = pa.attrelid and pd.adnum = pa.attnum "
      "where n.nspname = {s} and c.relispartition and a.attgenerated = '' and pg_get_expr(d.adbin, d.adrelid) is "
      "distinct from pg_get_expr(pd.adbin, pd.adrelid) "
      "union all "
      // A partition of the schema whose tree's root lives in another,
      // which the comparison never reads: named, not made.
      "select 'partition', '', c.relname, 'PARTITION OF ' || quote_ident(p.relname) || ' ' || "
      "pg_get_expr(c.relpartbound, c.oid), '', '', 't', 'f' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace join pg_inherits i on i.inhrelid = c.oid "
      "join pg_class p on p.oid = i.inhparent join pg_class r on r.oid = pg_partition_root(c.oid) "
      "where n.nspname = {s} and c.relispartition and r.relnamespace <> n.oid",
      fmt::arg("s", schema), fmt::arg("q", q),
      fmt::arg("comment_collation",
               comment("'COLLATION ' || " + q + " || quote_ident(co.collname)", "co.oid", "pg_collation")),
      fmt::arg("unused_collation", unused("co.oid", "pg_collation")),
      fmt::arg("collation_outside", outside_extensions("co")),
      fmt::arg("comment_aggregate", comment("'AGGREGATE ' || " + q + " || quote_ident(p.proname) || '(' || " +
                                                aggregate_arguments + " || ')'",
                                            "p.oid", "pg_proc")),
      fmt::arg("aggregate_arguments", aggregate_arguments),
      fmt::arg("unused_aggregate", unused_but_views("p.oid", "pg_proc")), fmt::arg("view_user", view_user),
      fmt::arg("aggregate_users", view_users("p.oid", "pg_proc")),
      fmt::arg("operator_users", view_users("o.oid", "pg_operator")),
      fmt::arg("transfn", function("a.aggtransfn")), fmt::arg("finalfn", function("a.aggfinalfn")),
      fmt::arg("combinefn", function("a.aggcombinefn")), fmt::arg("serialfn", function("a.aggserialfn")),
      fmt::arg("deserialfn", function("a.aggdeserialfn")), fmt::arg("mtransfn", function("a.aggmtransfn")),
      fmt::arg("minvtransfn", function("a.aggminvtransfn")), fmt::arg("mfinalfn", function("a.aggmfinalfn")),
      fmt::arg("sortop", operator_named("a.aggsortop")), fmt::arg("proc_outside", outside_extensions("p")),
      fmt::arg("operator_arguments", operator_arguments),
      fmt::arg("comment_operator", comment("'OPERATOR ' || " + q + " || o.oprname || '(' || " + operator_arguments +
                                               " || ')'",
                                           "o.oid", "pg_operator")),
      fmt::arg("unused_operator", unused_but_views("o.oid", "pg_operator")), fmt::arg("oprcode", function("o.oprcode")),
      fmt::arg("oprcom", operator_named("o.oprcom")), fmt::arg("oprnegate", operator_named("o.oprnegate")),
      fmt::arg("oprrest", function("o.oprrest")), fmt::arg("oprjoin", function("o.oprjoin")),
      fmt::arg("operator_outside", outside_extensions("o")),
      fmt::arg("comment_dictionary", comment("'TEXT SEARCH DICTIONARY ' || " + q + " || quote_ident(d.dictname)",
                                             "d.oid", "pg_ts_dict")),
      fmt::arg("unused_dictionary", unused("d.oid", "pg_ts_dict")),
      fmt::arg("dictionary_outside", outside_extensions("d")),
      fmt::arg("comment_conversion",
               comment("'CONVERSION ' || " + q + " || quote_ident(c.conname)", "c.oid", "pg_conversion")),
      fmt::arg("conproc", function("c.conproc")), fmt::arg("conversion_outside", outside_extensions("c")),
      fmt::arg("foreign_outside", outside_extensions("c")),
      fmt::arg("comment_configuration",
               comment("'TEXT SEARCH CONFIGURATION ' || " + q + " || quote_ident(g.cfgname)", "g.oid", "pg_ts_config")),
      fmt::arg("unused_configuration", unused("g.oid", "pg_ts_config")),
      fmt::arg("configuration_outside", outside_extensions("g")), fmt::arg("parser_outside", outside_extensions("r")),
      fmt::arg("template_outside", outside_extensions("t")), fmt::arg("family_outside", outside_extensions("f")),
      fmt::arg("class_outside", outside_extensions("c")), fmt::arg("type_outside", outside_extensions("t")));
}

// PostgreSQL: the schema's triggers, functions and procedures, types and
// domains, sequences no identity owns and the columns owning them, views,
// tables' storage options, columns' storage, statistics targets and
// identity caches, and the comments on every object of the schema, each with its definition as
// the server writes it (not those an extension brings). A trigger or view
// made again takes its comments with it (a view's columns' too), the same
// on both sides or not.
Result<std::vector<DiffObject>> read_pg_objects(EngineSession& engine, const DiffSide& side,
                                                const std::string& schema) {
  const std::string s = engine.dialect().string_literal(schema);
  const std::string not_extension =
      "not exists (select 1 from pg_depend e where e.objid = {0}.oid and e.deptype = 'e')";
  const std::string q = "quote_ident(n.nspname) || '.'";
  // A domain's or a composite type's attribute's collation where it is not
  // its type's own, as COLLATE writes it; '' otherwise.
  const auto collated = [](std::string_view collation, std::string_view type) {
    return fmt::format("coalesce(' COLLATE ' || (select quote_ident(cn.nspname) || '.' || quote_ident(co.collname) "
                       "from pg_collation co join pg_namespace cn on cn.oid = co.collnamespace where co.oid = "
                       "nullif({0}, 0) and co.oid <> (select b.typcollation from pg_type b where b.oid = {1})), '')",
                       collation, type);
  };
  // kind, table, name, definition, create (statements joined by a NUL-free
  // separator), drop, after tables, replace
  const std::string sql = fmt::format(
      // A trigger's enabled state comes last among its statements: the
      // statement that sets it in place.
      "select 'trigger', c.relname, t.tgname, pg_get_triggerdef(t.oid) || ' ' || t.tgenabled::text, "
      "pg_get_triggerdef(t.oid) || coalesce(E'\\x01COMMENT ON TRIGGER ' || "
      "quote_ident(t.tgname) || ' ON ' || {1} || quote_ident(c.relname) || ' IS ' || "
      "quote_literal(obj_description(t.oid, 'pg_trigger')), '') || E'\\x01ALTER TABLE ' || {1} || "
      "quote_ident(c.relname) || ' ' || case t.tgenabled when 'D' then 'DISABLE' when 'R' then 'ENABLE REPLICA' "
      "when 'A' then 'ENABLE ALWAYS' else 'ENABLE' end || ' TRIGGER ' || quote_ident(t.tgname), "
      "'DROP TRIGGER ' || quote_ident(t.tgname) || ' ON ' || {1} || quote_ident(c.relname), 't', 't' "
      "from pg_trigger t join pg_class c on c.oid = t.tgrelid join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = {0} and not t.tgisinternal and t.tgparentid = 0 "
      "union all "
      // A partition's clone of its parent's trigger fired otherwise than the
      // parent's: set once the triggers are, back to the parent's where
      // only the target's differs.
      "select 'partition trigger', c.relname, t.tgname, t.tgenabled::text, 'ALTER TABLE ' || {1} || "
      "quote_ident(c.relname) || ' ' || x.state || ' TRIGGER ' || quote_ident(t.tgname), 'ALTER TABLE ' || {1} || "
      "quote_ident(c.relname) || ' ' || x.parent_state || ' TRIGGER ' || quote_ident(t.tgname), 't', 't' "
      "from pg_trigger t join pg_trigger pt on pt.oid = t.tgparentid join pg_class c on c.oid = t.tgrelid "
      "join pg_namespace n on n.oid = c.relnamespace cross join lateral (select case t.tgenabled when 'D' then "
      "'DISABLE' when 'R' then 'ENABLE REPLICA' when 'A' then 'ENABLE ALWAYS' else 'ENABLE' end as state, case "
      "pt.tgenabled when 'D' then 'DISABLE' when 'R' then 'ENABLE REPLICA' when 'A' then 'ENABLE ALWAYS' else "
      "'ENABLE' end as parent_state) x "
      "where n.nspname = {0} and t.tgenabled <> pt.tgenabled "
      "union all "
      "select case p.prokind when 'p' then 'procedure' else 'function' end, '', "
      "p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', pg_get_functiondef(p.oid), "
      "pg_get_functiondef(p.oid), case p.prokind when 'p' then 'DROP PROCEDURE ' else 'DROP FUNCTION ' end || {1} "
      "|| quote_ident(p.proname) || '(' || pg_get_function_identity_arguments(p.oid) || ')', "
      // A BEGIN ATOMIC body is read at CREATE whatever check_function_bodies
      // says, and a table's row type (or an array of it) among the
      // arguments or the result is there only with the table, so such a
      // function comes after the tables, unless a column's default or a
      // check takes the function.
      "case when (p.prosqlbody is not null or exists (select 1 from pg_depend r join pg_type y on y.oid = "
      "r.refobjid join pg_class rc on rc.oid in (y.typrelid, (select e.typrelid from pg_type e where e.oid = "
      "y.typelem)) where r.classid = 'pg_proc'::regclass and r.objid = p.oid and r.refclassid = "
      "'pg_type'::regclass and rc.relkind <> 'c')) and not exists (select 1 from pg_depend u where u.refobjid = "
      "p.oid and u.classid in ('pg_attrdef'::regclass, 'pg_constraint'::regclass)) then 't' else 'f' end, 'f' "
      "from pg_proc p join pg_namespace n on n.oid = p.pronamespace "
      "where n.nspname = {0} and p.prokind in ('f', 'p') and {2} and not exists (select 1 from pg_depend i where "
      "i.classid = 'pg_proc'::regclass and i.objid = p.oid and i.refclassid = 'pg_type'::regclass and "
      "i.deptype = 'i') "
      "union all "
      // What uses a routine (a column's default, a check, a view), which
      // keeps the server from dropping it.
      "select distinct 'use', case p.prokind when 'p' then 'procedure' else 'function' end, p.proname || '(' || "
      "pg_get_function_identity_arguments(p.oid) || ')', coalesce((select 'view' || E'\\x01\\x01' || "
      "quote_ident(v.relname) from pg_rewrite w join pg_class v on v.oid = w.ev_class where u.classid = "
      "'pg_rewrite'::regclass and w.oid = u.objid and w.rulename = '_RETURN'), i.type || E'\\x01\\x01' || "
      "i.identity), '', '', 'f', 'f' "
      "from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_depend u on u.refobjid = p.oid and "
      "u.refclassid = 'pg_proc'::regclass and u.deptype = 'n' cross join lateral pg_identify_object(u.classid, "
      "u.objid, u.objsubid) i where n.nspname = {0} and p.prokind in ('f', 'p') and {2} "
      "union all "
      // What holds values a routine computed (an index on an expression, a
      // stored computed column, a check), which its body replaced in place
      // leaves as they were: each with the statement that brings it up to
      // date (as kind, table, name and statement). A partitioned table's
      // index is rebuilt through its partitions' own, which are listed too.
      "select 'stale', case p.prokind when 'p' then 'procedure' else 'function' end, p.proname || '(' || "
      "pg_get_function_identity_arguments(p.oid) || ')', x.what, '', '', 'f', 'f' "
      "from pg_proc p join pg_namespace n on n.oid = p.pronamespace join pg_depend u on u.refobjid = p.oid and "
      "u.refclassid = 'pg_proc'::regclass and u.deptype in ('n', 'a') cross join lateral ("
      "select concat_ws(E'\\x01', 'index', c.relname, i.relname, 'REINDEX INDEX ' || {1} || quote_ident(i.relname)) "
      "as what from pg_class i join pg_index d on d.indexrelid = i.oid join pg_class c on c.oid = d.indrelid where "
      "u.classid = 'pg_class'::regclass and i.oid = u.objid and i.relkind = 'i' "
      // The server computes a stored column again only where a column it
      // reads is set.
      "union all select concat_ws(E'\\x01', 'column', c.relname, a.attname, 'UPDATE ' || {1} || quote_ident(c.relname) "
      "|| ' SET ' || (select string_agg(quote_ident(b.attname) || ' = ' || quote_ident(b.attname), ', ' order by "
      "b.attnum) from pg_depend x join pg_attribute b on b.attrelid = x.refobjid and b.attnum = x.refobjsubid where "
      "x.classid = 'pg_attrdef'::regclass and x.objid = d.oid and x.refobjid = d.adrelid and x.refobjsubid > 0 and "
      "b.attgenerated = '') || "
      "' WHERE ' || quote_ident(a.attname) || ' IS DISTINCT FROM (' "
      "|| pg_get_expr(d.adbin, d.adrelid) || ')') from pg_attrdef d join pg_attribute a on a.attrelid = d.adrelid and "
      "a.attnum = d.adnum join pg_class c on c.oid = d.adrelid where u.classid = 'pg_attrdef'::regclass and d.oid = "
      "u.objid and a.attgenerated = 's' and c.relkind in ('r', 'p') and not c.relispartition "
      "union all select concat_ws(E'\\x01', 'constraint', c.relname, k.conname, 'ALTER TABLE ' || {1} || "
      "quote_ident(c.relname) || ' DROP CONSTRAINT ' || quote_ident(k.conname) || ', ADD CONSTRAINT ' || "
      "quote_ident(k.conname) || ' ' || pg_get_constraintdef(k.oid)) from pg_constraint k join pg_class c on c.oid = "
      "k.conrelid where u.classid = 'pg_constraint'::regclass and k.oid = u.objid and k.contype = 'c' and "
      "k.conislocal and k.coninhcount = 0) x "
      "where n.nspname = {0} and p.prokind in ('f', 'p') and {2} "
      "union all "
      "select case t.typtype when 'd' then 'domain' else 'type' end, '', t.typname, x.definition, x.definition, "
      // A range type nothing uses (no column, domain or function; its own
      // functions and multirange aside) is made again where it differs.
      "'DROP ' || case t.typtype when 'd' then 'DOMAIN ' else 'TYPE ' end || {1} || quote_ident(t.typname), 'f', "
      "case when t.typtype = 'r' and not exists (select 1 from pg_depend u where u.deptype = 'n' and u.refclassid = "
      "'pg_type'::regclass and u.refobjid in (select t.oid union all select t.typarray union all select m.oid from "
      "pg_type m join pg_range g on g.rngmultitypid = m.oid where g.rngtypid = t.oid union all select m.typarray "
      "from pg_type m join pg_range g on g.rngmultitypid = m.oid where g.rngtypid = t.oid)) then 't' else 'f' end "
      "from pg_type t join pg_namespace n on n.oid = t.typnamespace cross join lateral (select case t.typtype "
      "when 'e' then 'CREATE TYPE ' || {1} || quote_ident(t.typname) || ' AS ENUM (' || coalesce((select "
      "string_agg(quote_literal(e.enumlabel), ', ' order by e.enumsortorder) from pg_enum e where e.enumtypid = "
      "t.oid), '') || ')' "
      "when 'c' then 'CREATE TYPE ' || {1} || quote_ident(t.typname) || ' AS (' || coalesce((select "
      "string_agg(quote_ident(a.attname) || ' ' || format_type(a.atttypid, a.atttypmod) || {4}, ', ' order by a.attnum) "
      "from pg_attribute a where a.attrelid = t.typrelid and a.attnum > 0 and not a.attisdropped), '') || ')' "
      // A range type brings its constructors and multirange with it.
      "when 'r' then (select 'CREATE TYPE ' || {1} || quote_ident(t.typname) || ' AS RANGE (SUBTYPE = ' || "
      "format_type(r.rngsubtype, null) || coalesce(', COLLATION = ' || (select quote_ident(cn.nspname) || '.' || "
      "quote_ident(co.collname) from pg_collation co join pg_namespace cn on cn.oid = co.collnamespace where "
      "co.oid = nullif(r.rngcollation, 0) and co.oid <> (select typcollation from pg_type where oid = "
      "r.rngsubtype)), '') || case when r.rngcanonical <> 0 then ', CANONICAL = ' || r.rngcanonical::regproc::text "
      "else '' end || case when r.rngsubdiff <> 0 then ', SUBTYPE_DIFF = ' || r.rngsubdiff::regproc::text else '' "
      "end || ', MULTIRANGE_TYPE_NAME = ' || {1} || (select quote_ident(m.typname) from pg_type m where m.oid = "
      "r.rngmultitypid) || ')' from pg_range r where r.rngtypid = t.oid) "
      "else 'CREATE DOMAIN ' || {1} || quote_ident(t.typname) || ' AS ' || format_type(t.typbasetype, t.typtypmod) "
      "|| {5} || coalesce(' DEFAULT ' || t.typdefault, '') || case when t.typnotnull then ' NOT NULL' else '' end || "
      "coalesce((select string_agg(' CONSTRAINT ' || quote_ident(k.conname) || ' ' || pg_get_constraintdef(k.oid), "
      "'' order by k.conname) from pg_constraint k where k.contypid = t.oid and k.contype = 'c'), '') end "
      "as definition) x "
      "where n.nspname = {0} and (t.typtype in ('e', 'd', 'r') or (t.typtype = 'c' and exists (select 1 from pg_class r "
      "where r.oid = t.typrelid and r.relkind = 'c'))) and {3} "
      "union all "
      // One a column owns has its table's owner, which it takes as it is
      // made (the owners' compare leaves it to its table).
      "select 'sequence', '', c.relname, x.definition, x.definition || coalesce((select E'\\x01ALTER SEQUENCE ' || "
      "{1} || quote_ident(c.relname) || ' OWNER TO ' || quote_ident(pg_get_userbyid(c.relowner)) where exists "
      "(select 1 from pg_depend d where d.objid = c.oid and d.classid = 'pg_class'::regclass and d.deptype = 'a')), "
      "''), 'DROP SEQUENCE ' || {1} || "
      "quote_ident(c.relname), 'f', 'f' from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "join pg_sequence q on q.seqrelid = c.oid cross join lateral (select 'CREATE SEQUENCE ' || {1} || "
      "quote_ident(c.relname) || ' AS ' || format_type(q.seqtypid, null) || ' INCREMENT BY ' || q.seqincrement || "
      "' MINVALUE ' || q.seqmin || ' MAXVALUE ' || q.seqmax || ' START WITH ' || q.seqstart || ' CACHE ' || "
      "q.seqcache || case when q.seqcycle then ' CYCLE' else ' NO CYCLE' end as definition) x "
      "where n.nspname = {0} and c.relkind = 'S' and not exists (select 1 from pg_depend d where d.objid = c.oid "
      "and d.classid = 'pg_class'::regclass and d.deptype in ('i', 'e')) "
      "union all "
      // The last value a sequence gave out, '' where none yet (or the user
      // may not read it): a bound the source sets below it is said before
      // the script runs.
      "select 'position', 'sequence', sequencename, coalesce(last_value::text, ''), '', '', 'f', 'f' "
      "from pg_sequences where schemaname = {0} "
      "union all "
      // The column a sequence belongs to (OWNED BY), set once the tables
      // are there and let go before anything is dropped, so a table the
      // script drops does not take a sequence the source keeps.
      "select 'sequence owner', '', c.relname, quote_ident(r.relname) || '.' || quote_ident(a.attname), 'ALTER SEQUENCE ' || {1} || "
      "quote_ident(c.relname) || ' OWNED BY ' || {1} || quote_ident(r.relname) || '.' || quote_ident(a.attname), "
      "'ALTER SEQUENCE ' || {1} || quote_ident(c.relname) || ' OWNED BY NONE', 't', 't' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace join pg_depend d on d.objid = c.oid and "
      "d.classid = 'pg_class'::regclass and d.refclassid = 'pg_class'::regclass and d.deptype = 'a' "
      "join pg_class r on r.oid = d.refobjid and r.relnamespace = n.oid join pg_attribute a on a.attrelid = r.oid "
      "and a.attnum = d.refobjsubid where n.nspname = {0} and c.relkind = 'S' "
      "union all "
      // A column's storage, statistics target, identity cache, compression
      // and attribute options (n_distinct) where they are not the
      // defaults: set after the tables in one ALTER TABLE, reset before
      // anything else. pg_attver is the server's own, written into every
      // column it makes and overwritten whatever is set, so never compared.
      "select 'column options', c.relname, a.attname, concat_ws(' ', x.storage, x.statistics, x.cache, "
      "x.compression, '(' || x.attributes || ')'), 'ALTER TABLE ' || {1} || quote_ident(c.relname) || ' ' || "
      "concat_ws(', ', 'ALTER COLUMN ' || quote_ident(a.attname) || ' SET (' || x.attributes || ')', 'ALTER COLUMN ' || "
      "quote_ident(a.attname) || ' SET STORAGE ' || x.storage, 'ALTER COLUMN ' || quote_ident(a.attname) || "
      "' SET STATISTICS ' || x.statistics, 'ALTER COLUMN ' || quote_ident(a.attname) || ' SET CACHE ' || x.cache, "
      "'ALTER COLUMN ' || quote_ident(a.attname) || ' SET COMPRESSION ' || x.compression), "
      "'ALTER TABLE ' || {1} || quote_ident(c.relname) || ' ' || concat_ws(', ', 'ALTER COLUMN ' || "
      "quote_ident(a.attname) || ' RESET (' || (select string_agg(split_part(o, '=', 1), ', ') from "
      "unnest(a.attoptions) o where o not like 'pg\\_attver=%') || ')', 'ALTER COLUMN ' || "
      "quote_ident(a.attname) || ' SET STORAGE ' || case when x.storage is not null then x.own_storage end, "
      "'ALTER COLUMN ' || quote_ident(a.attname) || ' SET STATISTICS ' || case when x.statistics is not null then "
      "'-1' end, 'ALTER COLUMN ' || quote_ident(a.attname) || ' SET CACHE ' || case when x.cache is not null then "
      "'1' end, 'ALTER COLUMN ' || quote_ident(a.attname) || ' SET COMPRESSION ' || case when x.compression is not "
      "null then 'default' end), 't', 't' "
      "from pg_attribute a join pg_class c on c.oid = a.attrelid join pg_namespace n on n.oid = c.relnamespace "
      "join pg_type t on t.oid = a.atttypid cross join lateral (select case when a.attstorage <> t.typstorage "
      "then w.storage end as storage, case when coalesce(a.attstattarget, -1) >= 0 then a.attstattarget::text "
      "end as statistics, (select q.seqcache::text from pg_depend i join pg_sequence q on q.seqrelid = i.objid "
      "where a.attidentity <> '' and i.refobjid = c.oid and i.refobjsubid = a.attnum and i.deptype = 'i' and "
      "i.classid = 'pg_class'::regclass and q.seqcache <> 1) as cache, case a.attcompression when 'p' then 'pglz' "
      "when 'l' then 'lz4' end as compression, (select string_agg(o, ', ') from unnest(a.attoptions) o where o not "
      "like 'pg\\_attver=%') as attributes, o.storage as "
      "own_storage from (select case "
      "a.attstorage when 'p' then 'PLAIN' when 'e' then 'EXTERNAL' when 'm' then 'MAIN' else 'EXTENDED' end as "
      "storage) w, (select case t.typstorage when 'p' then 'PLAIN' when 'e' then 'EXTERNAL' when 'm' then 'MAIN' "
      "else 'EXTENDED' end as storage) o) x "
      "where n.nspname = {0} and c.relkind in ('r', 'p') and a.attnum > 0 and not a.attisdropped and "
      "concat_ws(' ', x.storage, x.statistics, x.cache, x.compression, x.attributes) <> '' "
      "union all "
      // An index's statistics targets (on its expression columns), read
      // with the index, so one the tables' script makes again gets them
      // again.
      "select 'index statistics', c.relname, i.relname, pg_get_indexdef(i.oid) || E'\\n' || x.targets, "
      "x.statements, 'ALTER INDEX ' || {1} || quote_ident(i.relname) || ' ' || x.resets, 't', 't' "
      "from pg_index d join pg_class i on i.oid = d.indexrelid join pg_class c on c.oid = d.indrelid "
      "join pg_namespace n on n.oid = c.relnamespace cross join lateral (select string_agg(a.attnum || ' ' || "
      "a.attstattarget, ', ' order by a.attnum) as targets, string_agg('ALTER INDEX ' || {1} || quote_ident(i.relname) "
      "|| ' ALTER COLUMN ' || a.attnum || ' SET STATISTICS ' || a.attstattarget, E'\\x01' order by a.attnum) as "
      "statements, string_agg('ALTER COLUMN ' || a.attnum || ' SET STATISTICS -1', ', ' order by a.attnum) as resets "
      "from pg_attribute a where a.attrelid = i.oid and a.attnum > 0 and coalesce(a.attstattarget, -1) >= 0) x "
      "where n.nspname = {0} and c.relkind in ('r', 'p', 'm') and x.targets is not null "
      "union all "
      "select case c.relkind when 'm' then 'materialized view' else 'view' end, '', c.relname, "
      "pg_get_viewdef(c.oid), 'CREATE ' || case c.relkind when 'm' then 'MATERIALIZED VIEW ' else 'VIEW ' end || "
      "{1} || quote_ident(c.relname) || coalesce(' WITH (' || array_to_string(c.reloptions, ', ') || ')', '') || ' AS ' || "
      "rtrim(pg_get_viewdef(c.oid), ';') || coalesce(E'\\x01COMMENT ON ' "
      "|| case c.relkind when 'm' then 'MATERIALIZED VIEW ' else 'VIEW ' end || {1} || quote_ident(c.relname) || "
      "' IS ' || quote_literal(obj_description(c.oid, 'pg_class')), '') || coalesce((select "
      "string_agg(E'\\x01COMMENT ON COLUMN ' || {1} || quote_ident(c.relname) || '.' || quote_ident(a.attname) || "
      "' IS ' || quote_literal(d.description), '' order by a.attnum) from pg_attribute a join pg_description d on "
      "d.objoid = c.oid and d.classoid = 'pg_class'::regclass and d.objsubid = a.attnum where a.attrelid = c.oid "
      "and a.attnum > 0), '') || coalesce((select string_agg(E'\\x01' || regexp_replace(pg_get_indexdef(x.indexrelid), "
      "'^CREATE (UNIQUE )?INDEX ', 'CREATE \\1INDEX IF NOT EXISTS '), '' order by x.indexrelid) from pg_index x "
      "where x.indrelid = c.oid), '') || "
      // What hangs on the view (its triggers, rules and grants) goes with
      // it when it is dropped, so the view is made with the source's.
      "coalesce((select string_agg(E'\\x01' || pg_get_triggerdef(t.oid) || coalesce(E'\\x01COMMENT ON TRIGGER ' || "
      "quote_ident(t.tgname) || ' ON ' || {1} || quote_ident(c.relname) || ' IS ' || "
      "quote_literal(obj_description(t.oid, 'pg_trigger')), ''), '' order by t.tgname) from pg_trigger t where "
      "t.tgrelid = c.oid and not t.tgisinternal), '') || "
      "coalesce((select string_agg(E'\\x01' || rtrim(pg_get_ruledef(r.oid), ';') || coalesce(E'\\x01COMMENT ON RULE ' "
      "|| quote_ident(r.rulename) || ' ON ' || {1} || quote_ident(c.relname) || ' IS ' || "
      "quote_literal(obj_description(r.oid, 'pg_rewrite')), ''), '' order by r.rulename) from pg_rewrite r where "
      "r.ev_class = c.oid and r.rulename <> '_RETURN'), '') || "
      "coalesce((select string_agg(E'\\x01GRANT ' || g.privilege_type || ' ON ' || {1} || quote_ident(c.relname) || "
      "' TO ' || coalesce((select quote_ident(o.rolname) from pg_roles o where o.oid = g.grantee), 'PUBLIC') || "
      "case when g.is_grantable then ' WITH GRANT OPTION' else '' end, '' order by g.grantee, g.privilege_type) "
      "from aclexplode(c.relacl) g where g.grantee <> c.relowner), '') || "
      // An owner that gave up some of its own rights gives them up again.
      "coalesce((select E'\\x01REVOKE ALL ON ' || {1} || quote_ident(c.relname) || ' FROM CURRENT_USER' || "
      "coalesce((select string_agg(E'\\x01GRANT ' || g.privilege_type || ' ON ' || {1} || quote_ident(c.relname) || "
      "' TO CURRENT_USER', '' order by g.privilege_type) from aclexplode(c.relacl) g where g.grantee = c.relowner), "
      "'') where c.relacl is not null and exists ((select privilege_type from aclexplode(acldefault('r', "
      "c.relowner)) except select privilege_type from aclexplode(c.relacl) where grantee = c.relowner))), '') || "
      // Its columns' grants and defaults go with it too.
      "coalesce((select string_agg(E'\\x01GRANT ' || g.privilege_type || ' (' || quote_ident(a.attname) || ') ON ' || "
      "{1} || quote_ident(c.relname) || ' TO ' || coalesce((select quote_ident(o.rolname) from pg_roles o where "
      "o.oid = g.grantee), 'PUBLIC') || case when g.is_grantable then ' WITH GRANT OPTION' else '' end, '' order by "
      "a.attnum, g.grantee, g.privilege_type) from pg_attribute a cross join lateral aclexplode(a.attacl) g where "
      "a.attrelid = c.oid and a.attnum > 0 and a.attacl is not null), '') || "
      "coalesce((select string_agg(E'\\x01ALTER VIEW ' || {1} || quote_ident(c.relname) || ' ALTER COLUMN ' || "
      "quote_ident(a.attname) || ' SET DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '' order by a.attnum) from "
      "pg_attrdef d join pg_attribute a on a.attrelid = d.adrelid and a.attnum = d.adnum where d.adrelid = c.oid), ''), "
      "'DROP ' || case c.relkind when 'm' then 'MATERIALIZED VIEW ' else 'VIEW ' end || {1} || "
      "quote_ident(c.relname), 't', case when exists (select 1 from pg_depend d join pg_rewrite w on w.oid = "
      "d.objid where d.refobjid = c.oid and w.ev_class <> c.oid) then 'f' else 't' end "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = {0} and c.relkind in "
      "('v', 'm') "
      "union all "
      // The owner of a view: one made again is given back to the side's
      // owner, which the owners' compare below may change again.
      "select 'kept owner', case c.relkind when 'm' then 'materialized view' else 'view' end, c.relname, 'ALTER ' || "
      "case c.relkind when 'm' then 'MATERIALIZED VIEW ' else 'VIEW ' end || {1} || quote_ident(c.relname) || "
      "' OWNER TO ' || quote_ident(pg_get_userbyid(c.relowner)), '', '', 'f', 'f' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = {0} and c.relkind in "
      "('v', 'm') "
      "union all "
      // Who owns each table, view, sequence (an identity's goes with its
      // table; one a column owns must have the table's owner before it is
      // linked), routine, type and domain, by the role's name as the
      // catalogue holds it.
      "select 'owner', case when x.of = 'table' then x.name else '' end, x.name, "
      "quote_literal(pg_get_userbyid(x.owner)), 'ALTER ' || upper(x.of) || ' ' || {1} || x.target || ' OWNER TO ' "
      "|| quote_ident(pg_get_userbyid(x.owner)), x.of, 't', 'f' "
      "from pg_namespace n cross join lateral (select case c.relkind when 'v' then 'view' when 'm' then "
      "'materialized view' when 'S' then 'sequence' when 'f' then 'foreign table' else 'table' end as of, "
      "c.relname as name, quote_ident(c.relname) as target, c.relowner as owner from pg_class c where "
      "c.relnamespace = n.oid and c.relkind in ('r', 'p', 'f', 'v', 'm', 'S') and not exists (select 1 from "
      "pg_depend d where d.classid = 'pg_class'::regclass and d.objid = c.oid and d.objsubid = 0 and d.deptype in "
      "('i', 'e')) "
      "union all select case p.prokind when 'p' then 'procedure' when 'a' then 'aggregate' else 'function' end, "
      "p.proname || '(' || pg_get_function_identity_arguments(p.oid) || ')', quote_ident(p.proname) || '(' || "
      "pg_get_function_identity_arguments(p.oid) || ')', p.proowner from pg_proc p where p.pronamespace = n.oid "
      "and p.prokind in ('f', 'p', 'a') and not exists (select 1 from pg_depend d where d.classid = "
      "'pg_proc'::regclass and d.objid = p.oid and d.deptype in ('i', 'e')) "
      "union all select case t.typtype when 'd' then 'domain' else 'type' end, t.typname, quote_ident(t.typname), "
      "t.typowner from pg_type t where t.typnamespace = n.oid and (t.typtype in ('e', 'd', 'r') or (t.typtype = "
      "'c' and exists (select 1 from pg_class r where r.oid = t.typrelid and r.relkind = 'c'))) and not exists "
      "(select 1 from pg_depend d where d.classid = 'pg_type'::regclass and d.objid = t.oid and d.deptype = 'e') "
      "union all select 'operator', o.oprname || '(' || x.arguments || ')', o.oprname || ' (' || x.arguments || ')', "
      "o.oprowner from pg_operator o cross join lateral (select coalesce(format_type(nullif(o.oprleft, 0), null), "
      "'NONE') || ', ' || format_type(o.oprright, null) as arguments) x where o.oprnamespace = n.oid and o.oprcode "
      "<> 0 and not exists (select 1 from pg_depend d where d.classid = 'pg_operator'::regclass and d.objid = o.oid "
      "and d.deptype = 'e') "
      "union all select 'statistics', x.stxname, quote_ident(x.stxname), x.stxowner from pg_statistic_ext x where "
      "x.stxnamespace = n.oid) x "
      "where n.nspname = {0} "
      "union all "
      // The server's roles, which an owner set on the target must be.
      "select 'role', '', rolname, '', '', '', 'f', 'f' from pg_roles "
      "union all "
      // And its tablespaces, which a relation moved on the target must be.
      "select 'server tablespace', '', quote_ident(spcname), '', '', '', 'f', 'f' from pg_tablespace "
      "union all "
      // A view column's default, set in place; one made again with its
      // view comes with it.
      "select 'default', c.relname, a.attname, pg_get_expr(d.adbin, d.adrelid), 'ALTER VIEW ' || {1} || "
      "quote_ident(c.relname) || ' ALTER COLUMN ' || quote_ident(a.attname) || ' SET DEFAULT ' || "
      "pg_get_expr(d.adbin, d.adrelid), 'ALTER VIEW ' || {1} || quote_ident(c.relname) || ' ALTER COLUMN ' || "
      "quote_ident(a.attname) || ' DROP DEFAULT', 't', 't' "
      "from pg_attrdef d join pg_class c on c.oid = d.adrelid join pg_namespace n on n.oid = c.relnamespace "
      "join pg_attribute a on a.attrelid = d.adrelid and a.attnum = d.adnum where n.nspname = {0} and "
      "c.relkind = 'v' "
      "union all "
      // A view's column grants, named for the user like its other grants.
      "select 'column grant', c.relname, c.relname, string_agg(quote_ident(a.attname) || ' ' || quote_literal(a.attacl::text), "
      "',' order by a.attname), '', '', 't', 'f' "
      "from pg_attribute a join pg_class c on c.oid = a.attrelid join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = {0} and c.relkind in ('v', 'm') and cardinality(a.attacl) > 0 and a.attnum > 0 "
      "group by c.relname "
      "union all "
      // The relations of the schema a view reads: one the script cannot
      // make keeps the view from being made.
      "select distinct 'reads', case c.relkind when 'm' then 'materialized view' else 'view' end, c.relname, "
      "u.relname, '', '', 'f', 'f' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace join pg_rewrite w on w.ev_class = c.oid and "
      "w.rulename = '_RETURN' join pg_depend d on d.classid = 'pg_rewrite'::regclass and d.objid = w.oid and "
      "d.refclassid = 'pg_class'::regclass join pg_class u on u.oid = d.refobjid and u.oid <> c.oid and "
      "u.relnamespace = n.oid where n.nspname = {0} and c.relkind in ('v', 'm') "
      "union all "
      // A comment's text compares as the literal it is, never re-addressed.
      "select 'comment', c.relname, coalesce(a.attname, ''), quote_literal(d.description), x.target || ' IS ' || "
      "quote_literal(d.description), x.target || ' IS NULL', 't', 't' "
      "from pg_description d join pg_class c on c.oid = d.objoid and d.classoid = 'pg_class'::regclass "
      "join pg_namespace n on n.oid = c.relnamespace left join pg_attribute a on a.attrelid = c.oid and "
      "a.attnum = d.objsubid and d.objsubid > 0 cross join lateral (select 'COMMENT ON ' || case when a.attname "
      "is not null then 'COLUMN ' || {1} || quote_ident(c.relname) || '.' || quote_ident(a.attname) when "
      "c.relkind = 'v' then 'VIEW ' || {1} || quote_ident(c.relname) when c.relkind = 'm' then "
      "'MATERIALIZED VIEW ' || {1} || quote_ident(c.relname) when c.relkind = 'f' then 'FOREIGN TABLE ' || {1} || "
      "quote_ident(c.relname) else 'TABLE ' || {1} || quote_ident(c.relname) end "
      "as target) x where n.nspname = {0} and c.relkind in ('r', 'p', 'v', 'm', 'f') and (d.objsubid = 0 or "
      "a.attname is not null) "
      "union all "
      // Comments on the schema's other objects, named by the server's own
      // identity of them with the schema taken off. An index's or a table
      // constraint's is read with what it is on, so one the tables' script
      // makes again gets its comment again.
      "select 'comment', '', i.type || ' ' || replace(i.identity, quote_ident({0}) || '.', ''), quote_literal(d.description) || "
      "coalesce(E'\\n' || case when i.type = 'index' then pg_get_indexdef(d.objoid) when i.type = 'table constraint' "
      "then pg_get_constraintdef(d.objoid) when i.type = 'statistics object' then pg_get_statisticsobjdef(d.objoid) "
      "end, ''), "
      "'COMMENT ON ' || x.target || ' IS ' || quote_literal(d.description), 'COMMENT ON ' || x.target || "
      "' IS NULL', 't', 't' "
      "from pg_description d cross join lateral pg_identify_object(d.classoid, d.objoid, d.objsubid) i "
      "cross join lateral (select case i.type when 'table constraint' then 'CONSTRAINT ' || "
      "replace(i.identity, ' on ', ' ON ') when 'domain constraint' then 'CONSTRAINT ' || "
      "replace(i.identity, ' on ', ' ON DOMAIN ') when 'trigger' then 'TRIGGER ' || "
      "replace(i.identity, ' on ', ' ON ') when 'composite type column' then 'COLUMN ' || i.identity when 'statistics object' then "
      "'STATISTICS ' || i.identity "
      "else upper(i.type) || ' ' || i.identity end as target) x "
      "where (i.schema = quote_ident({0}) or (i.schema is null and i.type in ('trigger', 'table constraint', 'domain "
      "constraint', 'policy', 'rule') and position(' on ' || quote_ident({0}) || '.' in i.identity) > 0)) "
      "and not (d.classoid = 'pg_class'::regclass and exists (select 1 from pg_class c "
      "where c.oid = d.objoid and c.relkind in ('r', 'p', 'v', 'm', 'f'))) and not exists (select 1 from pg_depend e "
      "where e.objid = d.objoid and e.deptype = 'e') "
      "union all "
      // Row security and policies, made after the tables; a policy made
      // again takes its comment with it.
      "select 'row security', c.relname, '', x.definition, x.definition, 'ALTER TABLE ' || {1} || "
      "quote_ident(c.relname) || ' DISABLE ROW LEVEL SECURITY, NO FORCE ROW LEVEL SECURITY', 't', 't' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace cross join lateral (select 'ALTER TABLE ' || "
      "{1} || quote_ident(c.relname) || case when c.relrowsecurity then ' ENABLE' else ' DISABLE' end || "
      "' ROW LEVEL SECURITY, ' || case when c.relforcerowsecurity then 'FORCE' else 'NO FORCE' end || "
      "' ROW LEVEL SECURITY' as definition) x "
      "where n.nspname = {0} and c.relkind in ('r', 'p') and (c.relrowsecurity or c.relforcerowsecurity) "
      "union all "
      "select 'policy', c.relname, p.polname, x.definition, x.definition || coalesce(E'\\x01COMMENT ON POLICY ' || "
      "quote_ident(p.polname) || ' ON ' || {1} || quote_ident(c.relname) || ' IS ' || "
      "quote_literal(obj_description(p.oid, 'pg_policy')), ''), 'DROP POLICY ' || quote_ident(p.polname) || "
      "' ON ' || {1} || quote_ident(c.relname), 't', 't' "
      "from pg_policy p join pg_class c on c.oid = p.polrelid join pg_namespace n on n.oid = c.relnamespace "
      "cross join lateral (select 'CREATE POLICY ' || quote_ident(p.polname) || ' ON ' || {1} || "
      "quote_ident(c.relname) || ' AS ' || case when p.polpermissive then 'PERMISSIVE' else 'RESTRICTIVE' end || "
      "' FOR ' || case p.polcmd when 'r' then 'SELECT' when 'a' then 'INSERT' when 'w' then 'UPDATE' when 'd' "
      "then 'DELETE' else 'ALL' end || ' TO ' || case when p.polroles = '{{0}}'::oid[] then 'PUBLIC' else (select "
      "string_agg(quote_ident(r.rolname), ', ' order by r.rolname) from pg_roles r where r.oid = any(p.polroles)) "
      "end || coalesce(' USING (' || pg_get_expr(p.polqual, p.polrelid) || ')', '') || coalesce(' WITH CHECK (' "
      "|| pg_get_expr(p.polwithcheck, p.polrelid) || ')', '') as definition) x "
      "where n.nspname = {0} "
      "union all "
      // Rules, extended statistics, a table's persistence and replica
      // identity are made after the tables (a column's statistics target
      // is among the column options); grants, indexes of materialized
      // views and the schema's own comment are named for the user.
      // A rule's enabled state comes last, as a trigger's does.
      "select 'rule', c.relname, r.rulename, pg_get_ruledef(r.oid) || ' ' || r.ev_enabled::text, "
      "rtrim(pg_get_ruledef(r.oid), ';') || E'\\x01ALTER TABLE ' || {1} || quote_ident(c.relname) || ' ' || case "
      "r.ev_enabled when 'D' then 'DISABLE' when 'R' then 'ENABLE REPLICA' when 'A' then 'ENABLE ALWAYS' else "
      "'ENABLE' end || ' RULE ' || quote_ident(r.rulename), "
      "'DROP RULE ' || quote_ident(r.rulename) || ' ON ' || {1} || quote_ident(c.relname), 't', 't' "
      "from pg_rewrite r join pg_class c on c.oid = r.ev_class join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = {0} and r.rulename <> '_RETURN' "
      "union all "
      "select 'statistics', '', x.stxname, pg_get_statisticsobjdef(x.oid), pg_get_statisticsobjdef(x.oid), "
      "'DROP STATISTICS ' || {1} || quote_ident(x.stxname), 't', 't' "
      "from pg_statistic_ext x join pg_namespace n on n.oid = x.stxnamespace where n.nspname = {0} "
      "union all "
      // Its statistics target, read with it so one made again gets it again.
      "select 'statistics target', '', x.stxname, pg_get_statisticsobjdef(x.oid) || E'\\n' || x.stxstattarget, "
      "'ALTER STATISTICS ' || {1} || quote_ident(x.stxname) || ' SET STATISTICS ' || x.stxstattarget, "
      "'ALTER STATISTICS ' || {1} || quote_ident(x.stxname) || ' SET STATISTICS -1', 't', 't' "
      "from pg_statistic_ext x join pg_namespace n on n.oid = x.stxnamespace where n.nspname = {0} and "
      "coalesce(x.stxstattarget, -1) >= 0 "
      "union all "
      // Where a table's, a materialized view's or an index's (a key's
      // too) data lives, and a partitioned table's new partitions, set
      // once they are made; the database's default where only the
      // target's is elsewhere. A materialized view's is read with its
      // query, so one made again is put back.
      "select 'tablespace', case when c.relkind = 'i' then x.owner else c.relname end, case when c.relkind = 'i' "
      "then c.relname else '' end, quote_ident(t.spcname) || case when c.relkind = 'm' then E'\\n' || "
      "pg_get_viewdef(c.oid) else '' end, x.alter || ' SET TABLESPACE ' || quote_ident(t.spcname), "
      "x.alter || ' SET TABLESPACE pg_default', 't', 't' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace join pg_tablespace t on t.oid = c.reltablespace "
      "cross join lateral (select case c.relkind when 'i' then 'ALTER INDEX ' when 'm' then 'ALTER MATERIALIZED VIEW ' "
      "else 'ALTER TABLE ' end || {1} || quote_ident(c.relname) as alter, (select r.relname from pg_index i join "
      "pg_class r on r.oid = i.indrelid where i.indexrelid = c.oid) as owner) x "
      "where n.nspname = {0} and c.relkind in ('r', 'p', 'm', 'i') "
      "union all "
      "select 'table persistence', c.relname, '', 'unlogged', 'ALTER TABLE ' || {1} || quote_ident(c.relname) || "
      "' SET UNLOGGED', 'ALTER TABLE ' || {1} || quote_ident(c.relname) || ' SET LOGGED', 't', 't' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = {0} and c.relkind in "
      "('r', 'p') and c.relpersistence = 'u' "
      "union all "
      // A replica identity is read with the index it uses, so one the
      // tables' script makes again gets it again.
      "select 'replica identity', c.relname, '', x.identity || coalesce(E'\\n' || x.index, ''), 'ALTER TABLE ' || {1} || "
      "quote_ident(c.relname) || "
      "' REPLICA IDENTITY ' || x.identity, 'ALTER TABLE ' || {1} || quote_ident(c.relname) || "
      "' REPLICA IDENTITY DEFAULT', 't', 't' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace cross join lateral (select case "
      "c.relreplident when 'f' then 'FULL' when 'n' then 'NOTHING' else 'USING INDEX ' || coalesce((select "
      "quote_ident(i.relname) from pg_index x join pg_class i on i.oid = x.indexrelid where x.indrelid = c.oid "
      "and x.indisreplident), '') end as identity, (select pg_get_indexdef(x.indexrelid) from pg_index x where "
      "x.indrelid = c.oid and x.indisreplident and c.relreplident = 'i') as index) x "
      "where n.nspname = {0} and c.relkind in ('r', 'p') and c.relreplident in ('f', 'n', 'i') "
      "union all "
      // An ACL written out but equal to the owner's default grants what no
      // ACL does: the privileges compare, not how they are kept.
      "select 'grant', c.relname, c.relname, quote_literal(c.relacl::text), '', '', 't', 'f' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname = {0} and c.relacl is not "
      "null and not (c.relacl @> acldefault(case c.relkind when 'S' then 's' else 'r' end::\"char\", c.relowner) and "
      "acldefault(case c.relkind when 'S' then 's' else 'r' end::\"char\", c.relowner) @> c.relacl) "
      "union all "
      // A materialized view's indexes, made after it; one made again with
      // its view comes with it, hence IF NOT EXISTS.
      "select 'index', c.relname, i.relname, pg_get_indexdef(i.oid), regexp_replace(pg_get_indexdef(i.oid), "
      "'^CREATE (UNIQUE )?INDEX ', 'CREATE \\1INDEX IF NOT EXISTS '), 'DROP INDEX ' || {1} || quote_ident(i.relname), "
      "'t', 't' "
      "from pg_index x join pg_class i on i.oid = x.indexrelid join pg_class c on c.oid = x.indrelid "
      "join pg_namespace n on n.oid = c.relnamespace where n.nspname = {0} and c.relkind = 'm' "
      "union all "
      "select 'comment', '', 'schema', quote_literal(d.description), '', '', 't', 'f' "
      "from pg_description d join pg_namespace n on n.oid = d.objoid and d.classoid = 'pg_namespace'::regclass "
      "where n.nspname = {0} "
      "union all "
      // A table's storage options (fillfactor and the like) and a view's
      // (its check option, security barrier and invoker), set after the
      // tables and reset where only the target has them.
      "select case c.relkind when 'v' then 'view options' else 'table options' end, c.relname, '', "
      "array_to_string(c.reloptions, ', '), x.alter || ' SET (' || array_to_string(c.reloptions, ', ') || ')', "
      "x.alter || ' RESET (' || (select string_agg(split_part(o, '=', 1), ', ') from unnest(c.reloptions) o) || ')', "
      "'t', 't' "
      "from pg_class c join pg_namespace n on n.oid = c.relnamespace cross join lateral (select case c.relkind when "
      "'v' then 'ALTER VIEW ' else 'ALTER TABLE ' end || {1} || quote_ident(c.relname) as alter) x "
      "where n.nspname = {0} and c.relkind in ('r', 'p', 'm', 'v') and c.reloptions is not null",
      s, q, fmt::format(fmt::runtime(not_extension), "p"), fmt::format(fmt::runtime(not_extension), "t"),
      collated("a.attcollation", "a.atttypid"), collated("t.typcollation", "t.typbasetype"));
  CV_QUERY_ASSIGN(rows, catalogue_rows(engine, side.database, sql + " union all " + pg_operator_objects_sql(s)));
  std::vector<DiffObject> out;
  // Rows about another row's object (kind, name): what uses it, what its
  // change in place needs, the server it is on.
  std::vector<const std::vector<std::string>*> about;
  for (auto& row : rows) {
    if (row.size() < 8) continue;
    if (row[0] == "use" || row[0] == "shape" || row[0] == "needs" || row[0] == "reads" || row[0] == "kept owner" ||
        row[0] == "stale" || row[0] == "position") {
      about.push_back(&row);
      continue;
    }
    DiffObject o{row[0], row[1], row[2], row[3]};
    for (std::size_t at = 0; at <= row[4].size();) {
      const std::size_t end = std::min(row[4].find('\x01', at), row[4].size());
      if (end > at) o.create.push_back(row[4].substr(at, end - at));
      at = end + 1;
    }
    o.drop = row[5];
    o.after_tables = row[6] == "t";
    o.replace = row[7] == "t";
    // An owner is set in place, never dropped; its drop column names the
    // kind of object it owns.
    if (o.kind == "owner") {
      o.of = o.drop + '\n' + o.name;
      o.drop.clear();
      o.change = o.create;
      // The role, read back from its literal.
      if (o.definition.size() >= 2 && o.definition.front() == '\'' && o.definition.back() == '\'') {
        for (std::size_t i = 1; i + 1 < o.definition.size(); ++i) {
          o.server += o.definition[i];
          if (o.definition[i] == '\'') ++i;
        }
      }
    }
    if ((o.kind == "trigger" || o.kind == "rule") && o.definition.size() > 2 && !o.create.empty()) {
      o.state = o.definition.substr(o.definition.size() - 1);
      o.definition.resize(o.definition.size() - 2);
      o.change.push_back(std::move(o.create.back()));
      o.create.pop_back();
      // Made enabled, as every trigger and rule is.
      if (o.state != "O") o.create.push_back(o.change.back());
    }
    // A view others are built on is replaced in place, where its columns
    // stay as they are.
    if (o.kind == "view" && !o.create.empty() && o.create.front().starts_with("CREATE VIEW ")) {
      o.change.push_back("CREATE OR REPLACE " + o.create.front().substr(7));
    }
    // A routine is replaced in place where its arguments and result stay.
    if ((o.kind == "function" || o.kind == "procedure") && !o.create.empty() &&
        o.create.front().starts_with("CREATE OR REPLACE ")) {
      o.change.push_back(o.create.front());
    }
    // A sequence's options are set in place, its values kept.
    if (o.kind == "sequence" && o.definition.starts_with("CREATE SEQUENCE ")) {
      o.change.push_back("ALTER" + o.definition.substr(6));
    }
    out.push_back(std::move(o));
  }
  for (const std::vector<std::string>* row : about) {
    const auto& r = *row;
    const auto o = std::find_if(out.begin(), out.end(),
                                [&](const DiffObject& x) { return x.kind == r[1] && x.name == r[2] && x.table.empty(); });
    if (o == out.end()) continue;
    if (r[0] == "needs") {
      o->server = r[3];
    } else if (r[0] == "reads") {
      o->reads.push_back(r[3]);
    } else if (r[0] == "kept owner") {
      o->kept.push_back(r[3]);
    } else if (r[0] == "stale") {
      o->stale.push_back(r[3]);
    } else if (r[0] == "position") {
      o->position = r[3];
      o->drawn_from = !r[3].empty();
    } else if (r[0] == "shape") {
      o->shape = r[3];
      // An aggregate is replaced in place from its own definition.
      if (o->kind == "aggregate" && o->definition.starts_with("CREATE ")) {
        o->change.push_back("CREATE OR REPLACE " + o->definition.substr(7));
      } else if (!r[4].empty()) {
        o->change.push_back(r[4]);
      }
    } else {
      std::vector<std::string> parts;
      for (std::size_t at = 0; at <= r[3].size();) {
        const std::size_t end = std::min(r[3].find('\x01', at), r[3].size());
        parts.push_back(r[3].substr(at, end - at));
        at = end + 1;
      }
      if (parts.size() != 3) parts = {"object", "", r[3]};
      o->used_by.push_back({parts[0], parts[1], parts[2]});
    }
  }
  return out;
}

// PostgreSQL: the parts of the side's description the script leaves
// alone, each to be compared with the other side's. A partition's own
// checks, keys, indexes and NOT NULL (the parent's come to it anyway; the
// NOT NULL of a partition of the schema's own tables the script sets); and
// the types, domains, collations and functions in other schemas that the
// tables' columns, defaults, checks and triggers use, which a compare
// across databases must not take for the same because their names agree.
// Those of `named` (as the facts name them) are read whether the tables
// use them or not: the other side's tables use them.
Result<std::vector<DiffFact>> read_pg_facts(EngineSession& engine, const DiffSide& side, const std::string& schema,
                                            const std::vector<std::string>& named = {}) {
  const std::string s = engine.dialect().string_literal(schema);
  std::vector<std::string> literals;
  for (const std::string& n : named) literals.push_back(engine.dialect().string_literal(n));
  const std::string wanted = literals.empty() ? std::string("array[]::text[]")
                                              : fmt::format("array[{}]::text[]", fmt::join(literals, ", "));
  // A part's text without the side's schema, so two schemas compare.
  const std::string own = fmt::format("replace({{}}, quote_ident({}) || '.', '')", s);
  const auto unqualified = [&](std::string_view text) { return fmt::format(fmt::runtime(own), text); };
  const std::string elsewhere = fmt::format("not in ({}, 'pg_catalog', 'information_schema', 'pg_toast')", s);
  const std::string tables = fmt::format(
      "select c.oid, c.relname from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = {} and c.relkind in ('r', 'p', 'f')", s);
  const std::string sql = fmt::format(
      "with recursive tabs as ({0}), "
      // The columns' types and, down to the last, what those are made of:
      // elements, base types, a composite's attributes, a range's subtype.
      "all_types(oid) as (select a.atttypid from pg_attribute a join tabs on tabs.oid = a.attrelid "
      "where a.attnum > 0 and not a.attisdropped union select x.oid from all_types u join pg_type ty "
      "on ty.oid = u.oid cross join lateral (select ty.typelem where ty.typelem <> 0 union all select "
      "ty.typbasetype where ty.typbasetype <> 0 union all select a.atttypid from pg_attribute a where "
      "ty.typtype = 'c' and a.attrelid = ty.typrelid and a.attnum > 0 and not a.attisdropped union all "
      "select r.rngsubtype from pg_range r where r.rngtypid = ty.oid) x(oid)) "
      // A partition's own constraints, never those its parent gave it.
      "select 'constraint', c.relname, k.conname, 'definition', {1}, 'partition ' || quote_ident(c.relname) || "
      "': constraint ' || quote_ident(k.conname) "
      "from pg_constraint k join pg_class c on c.oid = k.conrelid join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = {2} and c.relispartition and k.conislocal and k.conparentid = 0 "
      "and k.contype in ('c', 'u', 'p', 'x', 'f') "
      "union all select 'index', c.relname, i.relname, 'definition', "
      "replace(pg_get_indexdef(i.oid), ' ON ' || quote_ident(n.nspname) || '.' || quote_ident(c.relname), ''), "
      "'partition ' || quote_ident(c.relname) || ': index ' || quote_ident(i.relname) from pg_index x join pg_class i on i.oid = x.indexrelid "
      "join pg_class c on c.oid = x.indrelid join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = {2} and c.relispartition "
      "and not exists (select 1 from pg_inherits h where h.inhrelid = i.oid) "
      "and not exists (select 1 from pg_constraint k where k.conindid = i.oid and k.conrelid = c.oid) "
      "union all select 'column', c.relname, a.attname, 'nullability', 'NOT NULL', "
      "'partition ' || quote_ident(c.relname) || ': NOT NULL of column ' || quote_ident(a.attname) from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "join pg_inherits h on h.inhrelid = c.oid join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 "
      "and not a.attisdropped and a.attnotnull join pg_attribute pa on pa.attrelid = h.inhparent "
      "and pa.attname = a.attname and not pa.attnotnull where n.nspname = {2} and c.relispartition "
      // Those of tables the schema divides are compared with the tables.
      "and not exists (select 1 from pg_class r where r.oid = pg_partition_root(c.oid) and r.relnamespace = n.oid) "
      // Privileges on columns and on the schema, its default privileges,
      // TOAST options and the type a table is of.
      "union all select 'grant', c.relname, c.relname, 'definition', string_agg(quote_ident(a.attname) || ' ' || "
      "a.attacl::text, ',' order by a.attname), 'the column privileges of table ' || quote_ident(c.relname) "
      "from pg_attribute a join tabs c on c.oid = a.attrelid where cardinality(a.attacl) > 0 and a.attnum > 0 "
      "and not a.attisdropped group by c.relname "
      "union all select 'grant', '', 'schema', 'definition', n.nspacl::text, 'the privileges on the schema' "
      "from pg_namespace n where n.nspname = {2} and n.nspacl is not null and not (n.nspacl @> acldefault('n', "
      "n.nspowner) and acldefault('n', n.nspowner) @> n.nspacl) "
      "union all select 'default privileges', '', 'schema', 'definition', string_agg(pg_get_userbyid(d.defaclrole) "
      "|| ' ' || d.defaclobjtype::text || ' ' || d.defaclacl::text, ',' order by d.defaclrole, d.defaclobjtype), "
      "'the default privileges of the schema' from pg_default_acl d join pg_namespace n on n.oid = "
      "d.defaclnamespace where n.nspname = {2} having count(*) > 0 "
      "union all select 'table options', c.relname, '', 'definition', array_to_string(t.reloptions, ','), "
      "'the TOAST options of table ' || quote_ident(c.relname) from tabs c join pg_class r on r.oid = c.oid "
      "join pg_class t on t.oid = r.reltoastrelid where t.reloptions is not null "
      "union all select 'table', c.relname, c.relname, 'definition', case when tn.nspname = {2} then "
      "quote_ident(ty.typname) else quote_ident(tn.nspname) || '.' || quote_ident(ty.typname) end, "
      "'table ' || quote_ident(c.relname) || ', made as a table of a type,' from tabs c join pg_class r "
      "on r.oid = c.oid join pg_type ty on ty.oid = r.reloftype join pg_namespace tn on tn.oid = ty.typnamespace "
      // What the columns use from other schemas.
      "union all select case t.typtype when 'd' then 'domain' else 'type' end, '', "
      "quote_ident(tn.nspname) || '.' || quote_ident(t.typname), 'definition', "
      "t.typtype::text || ' ' || coalesce((select string_agg(quote_literal(e.enumlabel), ',' order by e.enumsortorder) "
      "from pg_enum e where e.enumtypid = t.oid), '') || ' ' || case when t.typtype = 'd' then "
      "format_type(t.typbasetype, t.typtypmod) || ' ' || t.typnotnull::text || ' ' || "
      "coalesce(pg_get_expr(t.typdefaultbin, 0), '') || ' ' || coalesce((select string_agg(k.conname || ' ' || "
      "pg_get_constraintdef(k.oid), ',' order by k.conname) from pg_constraint k where k.contypid = t.oid), '') "
      "else '' end || ' ' || coalesce((select string_agg(quote_ident(a.attname) || ' ' || "
      "format_type(a.atttypid, a.atttypmod), ',' order by a.attnum) from pg_attribute a where a.attrelid = "
      "t.typrelid and a.attnum > 0 and not a.attisdropped), '') || ' ' || coalesce((select "
      "format_type(r.rngsubtype, null) from pg_range r where r.rngtypid = t.oid), ''), "
      "case t.typtype when 'd' then 'domain ' else 'type ' end || quote_ident(tn.nspname) || '.' || "
      "quote_ident(t.typname) || ', which the columns use,' "
      "from pg_type t join pg_namespace tn on tn.oid = t.typnamespace "
      "where tn.nspname {3} and (t.oid in (select oid from all_types) or quote_ident(tn.nspname) || '.' || "
      "quote_ident(t.typname) = any({4})) "
      "union all select 'collation', '', quote_ident(cn.nspname) || '.' || quote_ident(co.collname), "
      "'definition', (to_jsonb(co) - 'oid' - 'collname' - 'collnamespace' - 'collowner' - 'collversion')::text, "
      "'collation ' || quote_ident(cn.nspname) || '.' || quote_ident(co.collname) || ', which the columns use,' "
      "from pg_collation co join pg_namespace cn on cn.oid = co.collnamespace where cn.nspname {3} and (co.oid in "
      "(select a.attcollation from pg_attribute a join tabs on tabs.oid = a.attrelid where a.attnum > 0) or "
      "quote_ident(cn.nspname) || '.' || quote_ident(co.collname) = any({4})) "
      "union all select 'function', '', quote_ident(pn.nspname) || '.' || quote_ident(p.proname) || '(' || "
      "pg_get_function_identity_arguments(p.oid) || ')', 'definition', pg_get_functiondef(p.oid), "
      "'function ' || quote_ident(pn.nspname) || '.' || quote_ident(p.proname) || ', which the tables use,' "
      "from pg_proc p join pg_namespace pn on pn.oid = p.pronamespace where pn.nspname {3} "
      "and p.prokind in ('f', 'p') and (quote_ident(pn.nspname) || '.' || quote_ident(p.proname) || '(' || "
      "pg_get_function_identity_arguments(p.oid) || ')' = any({4}) or p.oid in ("
      "select d.refobjid from pg_depend d join pg_attrdef ad on ad.oid = d.objid join tabs on tabs.oid = ad.adrelid "
      "where d.classid = 'pg_attrdef'::regclass and d.refclassid = 'pg_proc'::regclass "
      "union select d.refobjid from pg_depend d join pg_constraint k on k.oid = d.objid join tabs "
      "on tabs.oid = k.conrelid where d.classid = 'pg_constraint'::regclass and d.refclassid = 'pg_proc'::regclass "
      "union select t.tgfoid from pg_trigger t join tabs on tabs.oid = t.tgrelid where not t.tgisinternal "
      "union select d.refobjid from pg_depend d join pg_policy po on po.oid = d.objid join tabs on tabs.oid = "
      "po.polrelid where d.classid = 'pg_policy'::regclass and d.refclassid = 'pg_proc'::regclass)) "
      // The sequences the defaults draw from.
      "union all select 'sequence', '', quote_ident(qn.nspname) || '.' || quote_ident(q.relname), 'definition', "
      "concat_ws(' ', format_type(sq.seqtypid, null), sq.seqstart, sq.seqincrement, sq.seqmin, sq.seqmax, "
      "sq.seqcache, sq.seqcycle), 'sequence ' || quote_ident(qn.nspname) || '.' || quote_ident(q.relname) || "
      "', which the columns use,' from pg_sequence sq join pg_class q on q.oid = sq.seqrelid join pg_namespace "
      "qn on qn.oid = q.relnamespace where qn.nspname {3} and (quote_ident(qn.nspname) || '.' || "
      "quote_ident(q.relname) = any({4}) or q.oid in (select d.refobjid from pg_depend d join pg_attrdef ad on "
      "ad.oid = d.objid join tabs on tabs.oid = ad.adrelid where d.classid = 'pg_attrdef'::regclass and "
      "d.refclassid = 'pg_class'::regclass)) "
      "order by 1, 2, 3",
      tables, unqualified("pg_get_constraintdef(k.oid)"), s, elsewhere, wanted);
  CV_QUERY_ASSIGN(rows, catalogue_rows(engine, side.database, sql));
  std::vector<DiffFact> out;
  for (auto& r : rows) {
    if (r.size() < 6) continue;
    out.push_back({r[0], r[1], r[2], r[3], r[4], r[5]});
  }
  return out;
}

// The objects of other schemas the source's tables use and the target's
// do not (a new table's types, collations and functions) are read from
// the target too: there they are not "only in the source" for being
// unused. Unread (the target not reached again), they stay as they are.
void read_facts_the_source_uses(const AppState& state, const DiffSide& target, const DiffSideTables& source,
                                DiffSideTables& target_side) {
  if (source.flavor != Flavor::postgres || !target.schema) return;
  const auto key = [](const DiffFact& f) { return f.kind + '\n' + f.table + '\n' + f.name + '\n' + f.property; };
  std::set<std::string> theirs;
  for (const DiffFact& f : target_side.facts) theirs.insert(key(f));
  std::vector<std::string> named;
  for (const DiffFact& f : source.facts) {
    const bool used = f.table.empty() && (f.kind == "type" || f.kind == "domain" || f.kind == "collation" ||
                                          f.kind == "function" || f.kind == "sequence");
    if (used && !theirs.contains(key(f))) named.push_back(f.name);
  }
  if (named.empty()) return;
  auto opened = open_compare_side(state, target.connection_id);
  if (!opened) return;
  EngineSession& engine = *opened->established.session;
  // Read as the sides were, every name qualified.
  (void)catalogue_rows(engine, target.database, "select pg_catalog.set_config('search_path', '', false)");
  auto facts = read_pg_facts(engine, target, *target.schema, named);
  (void)engine.close();
  if (!facts) return;
  const std::set<std::string> wanted(named.begin(), named.end());
  for (DiffFact& f : *facts) {
    if (f.table.empty() && wanted.contains(f.name) && theirs.insert(key(f)).second) target_side.facts.push_back(std::move(f));
  }
}

// Each fact the two sides do not share, named by its subject: the parts
// the script leaves as they are.
void warn_fact_differences(const DiffSideTables& source, const DiffSideTables& target, SchemaDiff& diff) {
  const auto key = [](const DiffFact& f) { return f.kind + '\n' + f.table + '\n' + f.name + '\n' + f.property; };
  // A part on one side only is about its presence; a table's own part
  // about the definition of the table, there on both sides.
  const auto alone = [](const DiffFact& f) {
    return f.property == "definition" && f.kind != "table" ? std::string("presence") : f.property;
  };
  std::map<std::string, const DiffFact*> theirs;
  for (const DiffFact& f : target.facts) theirs.emplace(key(f), &f);
  std::set<std::string> seen;
  for (const DiffFact& f : source.facts) {
    seen.insert(key(f));
    const auto other = theirs.find(key(f));
    if (other == theirs.end()) {
      diff.warnings.push_back({f.kind, f.table, f.name, alone(f),
                               fmt::format("{} is only in the source; the script leaves it out, so make it manually.",
                                           f.what)});
    } else if (other->second->value != f.value) {
      diff.warnings.push_back({f.kind, f.table, f.name, f.property,
                               fmt::format("{} is defined otherwise in the source and the target; the script leaves "
                                           "it as it is, so change it manually.", f.what)});
    }
  }
  for (const DiffFact& f : target.facts) {
    if (seen.contains(key(f))) continue;
    diff.warnings.push_back({f.kind, f.table, f.name, alone(f),
                             fmt::format("{} is only in the target; the script leaves it, so drop it manually if the "
                                         "source's description is wanted.", f.what)});
  }
}

// The MySQL family: the database's triggers, procedures, functions and
// events, each made in the database it is read into.
Result<std::vector<DiffObject>> read_mysql_objects(EngineSession& engine, const DiffSide& side, bool mariadb) {
  const SqlDialect& dialect = engine.dialect();
  const std::string db = dialect.string_literal(side.database);
  const std::string qdb = dialect.quote_identifier(side.database);
  std::vector<DiffObject> out;
  CV_QUERY_ASSIGN(triggers, catalogue_rows(engine, side.database, fmt::format(
      "select trigger_name, event_object_table, action_timing, event_manipulation, action_statement "
      "from information_schema.triggers where trigger_schema = {} order by event_object_table, action_timing, "
      "event_manipulation, action_order", db)));
  static const std::regex definer_clause(
      R"(^CREATE\s+DEFINER\s*=\s*(`[^`]*`|'[^']*'|\S+?)@(`[^`]*`|'[^']*'|\S+)\s+)");
  // Each is made under the sql_mode it was made under, which the session
  // takes only for its making; its definer is read beside it.
  const auto under_mode = [&](const std::string& mode, std::string create) {
    return std::vector<std::string>{"SET @cv_sql_mode = @@SESSION.sql_mode",
                                    "SET SESSION sql_mode = " + dialect.string_literal(mode), std::move(create),
                                    "SET SESSION sql_mode = @cv_sql_mode"};
  };
  // Its body is read under the character set and collation it was made
  // under, which the session takes only for its making: compared with the
  // object, and set around the statements that make it (`lists`). The text
  // comes back in the session's character set: one beyond ASCII would be
  // read otherwise under another, so it is made under the script's own.
  const auto under_client = [&](DiffObject& o, const std::string& text, const std::vector<std::string>& row,
                                std::size_t at, std::initializer_list<std::vector<std::string>*> lists) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || row.size() <= at + 1 || row[at].empty() || row[at + 1].empty()) return;
    const std::string& client = row[at];
    const std::string& collation = row[at + 1];
    o.definition += fmt::format(" CHARACTER_SET_CLIENT={} COLLATION_CONNECTION={}", client, collation);
    for (std::vector<std::string>* list : lists) {
      if (list->empty()) continue;
      list->insert(list->begin(), {"SET @cv_character_set_client = @@SESSION.character_set_client",
                                   "SET @cv_collation_connection = @@SESSION.collation_connection",
                                   "SET SESSION character_set_client = " + dialect.string_literal(client),
                                   "SET SESSION collation_connection = " + dialect.string_literal(collation)});
      list->push_back("SET SESSION character_set_client = @cv_character_set_client");
      list->push_back("SET SESSION collation_connection = @cv_collation_connection");
    }
  };
  // The name as the server writes it after CREATE ... KIND: quoted for
  // the mode it was made under.
  const auto written = [&](const std::string& mode, const std::string& name) {
    if (mode.find("ANSI_QUOTES") == std::string::npos) return dialect.quote_identifier(name);
    std::string out = "\"";
    for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  // Who an object is defined by, quoted so any sql_mode reads it.
  const auto definer_of = [&](const std::string& text) -> std::string {
    std::smatch by;
    if (!std::regex_search(text, by, definer_clause)) return "";
    const auto bare = [](std::string part) {
      if (part.size() >= 2 && (part.front() == '`' || part.front() == '\'' || part.front() == '"') &&
          part.back() == part.front()) {
        const char quote = part.front();
        part = part.substr(1, part.size() - 2);
        for (std::size_t at = part.find(std::string(2, quote)); at != std::string::npos;
             at = part.find(std::string(2, quote), at + 1)) {
          part.erase(at, 1);
        }
      }
      return part;
    };
    return dialect.quote_identifier(bare(by[1].str())) + "@" + dialect.quote_identifier(bare(by[2].str()));
  };
  // Statements made from this side's database (the script's `USE` of it
  // names the target's), so names they leave bare are the target's. MariaDB
  // then takes the session back to its own database where it had one; MySQL
  // cannot, so there it stays in the target's.
  const auto from_own_database = [&](std::vector<std::string>& list) {
    list.insert(list.begin(), "USE " + qdb);
    if (!mariadb) return;
    list.insert(list.begin(), "SET @cv_database = DATABASE()");
    list.push_back("EXECUTE IMMEDIATE IF(@cv_database IS NULL, 'DO 0', CONCAT('USE `', "
                   "REPLACE(@cv_database, '`', '``'), '`'))");
  };
  for (const auto& row : triggers) {
    const std::string name = fmt::format("{}.{}", qdb, dialect.quote_identifier(row[0]));
    DiffObject o{"trigger", row[1], row[0], fmt::format("{} {} FOR EACH ROW {}", row[2], row[3], row[4])};
    // Made as it was written, as a dump writes it: the server keeps the
    // text, names left bare included, so it is made from the database
    // itself.
    CV_QUERY_ASSIGN(shown, catalogue_rows(engine, side.database, "SHOW CREATE TRIGGER " + name));
    if (!shown.empty() && shown.front().size() > 2 && !shown.front()[2].empty()) {
      const std::string& mode = shown.front()[1];
      const std::string& text = shown.front()[2];
      o.owner = definer_of(text);
      // The server keeps the statement as written: the blanks before the
      // body are the trigger's too.
      const std::string& body = row[4];
      if (!body.empty() && text.size() > body.size() && text.ends_with(body)) {
        std::size_t gap = text.size() - body.size();
        while (gap > 0 && (text[gap - 1] == ' ' || text[gap - 1] == '\n' || text[gap - 1] == '\t' ||
                           text[gap - 1] == '\r')) {
          --gap;
        }
        const std::string blanks = text.substr(gap, text.size() - body.size() - gap);
        if (blanks != " ") o.definition = fmt::format("{} {} FOR EACH ROW{}{}", row[2], row[3], blanks, body);
      }
      o.definition += " SQL_MODE=" + mode;
      o.create = under_mode(mode, std::regex_replace(text, definer_clause, "CREATE "));
      under_client(o, text, shown.front(), 3, {&o.create});
      from_own_database(o.create);
    } else {
      o.create.push_back(fmt::format("CREATE TRIGGER {} {} {} ON {}.{} FOR EACH ROW {}", name, row[2], row[3], qdb,
                                     dialect.quote_identifier(row[1]), row[4]));
    }
    o.drop = "DROP TRIGGER " + name;
    o.replace = true;
    out.push_back(std::move(o));
  }
  // Views, as the server writes them back; one that differs is replaced in
  // place. Their queries are taken as the catalogue keeps them, every name
  // qualified: SHOW CREATE VIEW leaves the names of the session's own
  // database bare, so the same view read from two databases would differ,
  // and a script made from the bare form would read whichever database its
  // session is in.
  CV_QUERY_ASSIGN(views, catalogue_rows(engine, side.database, fmt::format(
      "select table_name, view_definition, check_option from information_schema.views where table_schema = {} "
      "order by table_name", db)));
  static const std::regex view_definer(
      R"(^CREATE\s+(ALGORITHM\s*=\s*\S+\s+)?DEFINER\s*=\s*(`[^`]*`|'[^']*'|\S+?)@(`[^`]*`|'[^']*'|\S+)\s+)");
  std::vector<DiffObject> view_objects;
  for (const auto& row : views) {
    const std::string name = fmt::format("{}.{}", qdb, dialect.quote_identifier(row[0]));
    CV_QUERY_ASSIGN(shown, catalogue_rows(engine, side.database, "SHOW CREATE VIEW " + name));
    if (shown.empty() || shown.front().size() < 2 || shown.front()[1].empty()) continue;
    std::string text = shown.front()[1];
    if (row.size() > 2 && !row[1].empty()) {
      const std::string as = " AS ";
      const std::size_t view_at = text.find(" VIEW ");
      const std::size_t as_at = view_at == std::string::npos ? view_at : text.find(as, view_at + 6);
      if (as_at != std::string::npos) {
        text = fmt::format("{}VIEW {} AS {}", text.substr(0, view_at + 1), name, row[1]);
        if (row[2] == "CASCADED" || row[2] == "LOCAL") text += fmt::format(" WITH {} CHECK OPTION", row[2]);
      }
    }
    std::smatch by;
    const std::string owner_text =
        std::regex_search(text, by, view_definer) ? "CREATE " + text.substr(by.position(0) + by.length(1) + 7) : "";
    std::string plain = std::regex_replace(text, view_definer, "CREATE $1");
    DiffObject o{"view", "", row[0], plain};
    o.owner = definer_of(owner_text);
    const std::string bare = " VIEW " + dialect.quote_identifier(row[0]) + " AS ";
    if (const std::size_t at = plain.find(bare); at != std::string::npos) {
      plain.replace(at, bare.size(), " VIEW " + name + " AS ");
    }
    o.create.push_back(plain);
    o.change.push_back("CREATE OR REPLACE " + plain.substr(7));
    under_client(o, text, shown.front(), 2, {&o.create, &o.change});
    // MariaDB writes a call of the database's own function bare.
    if (mariadb) {
      from_own_database(o.create);
      from_own_database(o.change);
    }
    o.drop = "DROP VIEW " + name;
    view_objects.push_back(std::move(o));
  }
  // A view comes after the views it reads (all read before any is handed on).
  for (DiffObject& o : view_objects) {
    for (const DiffObject& other : view_objects) {
      if (other.name != o.name && o.definition.find(dialect.quote_identifier(other.name)) != std::string::npos) {
        o.reads.push_back(other.name);
      }
    }
  }
  for (DiffObject& o : view_objects) out.push_back(std::move(o));
  CV_QUERY_ASSIGN(routines, catalogue_rows(engine, side.database, fmt::format(
      "select lower(routine_type), routine_name from information_schema.routines where routine_schema = {} "
      "union all select 'event', event_name from information_schema.events where event_schema = {}", db, db)));
  for (const auto& row : routines) {
    std::string upper = row[0];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string name = fmt::format("{}.{}", qdb, dialect.quote_identifier(row[1]));
    CV_QUERY_ASSIGN(shown, catalogue_rows(engine, side.database, fmt::format("SHOW CREATE {} {}", upper, name)));
    const std::size_t column = row[0] == "event" ? 3 : 2;
    // A body the user may not read comes back empty: such a routine is
    // left out, as those it cannot list are (the side's grants say which).
    if (shown.empty() || shown.front().size() <= column || shown.front()[column].empty()) continue;
    const std::string& mode = shown.front()[1];
    const std::string& shown_text = shown.front()[column];
    // The server writes the name bare; the script makes it in its database.
    const std::string bare = fmt::format("{} {}", upper, written(mode, row[1]));
    const auto named = [&](const std::string& as) {
      std::string text = std::regex_replace(shown_text, definer_clause, "CREATE ");
      if (const std::size_t at = text.find(bare); at != std::string::npos) {
        text.replace(at, bare.size(), fmt::format("{} {}", upper, as));
      }
      return text;
    };
    DiffObject o{row[0], "", row[1], std::regex_replace(shown_text, definer_clause, "CREATE ")};
    o.owner = definer_of(shown_text);
    o.definition += " SQL_MODE=" + mode;
    o.create = under_mode(mode, named(name));
    under_client(o, shown_text, shown.front(), column + 1, {&o.create});
    // A routine is first made under a name of its own and dropped, so one
    // the server would refuse (its mode, its definer) stops the script
    // before the target's goes.
    if (row[0] != "event") {
      const std::string trial = fmt::format("{}.{}", qdb, dialect.quote_identifier("cv_script_trial"));
      o.trial = under_mode(mode, named(trial));
      o.trial.push_back(fmt::format("DROP {} {}", upper, trial));
    }
    // Its parameters and variables that name no character set take the
    // database's when it is made: MariaDB keeps that collation with it, so
    // it is compared, and the target's database takes it for the making
    // only (its trial too, which a user who may not alter it then fails
    // before anything changes).
    const std::size_t collation_at = column + 3;
    if (mariadb && row[0] != "event" && shown.front().size() > collation_at &&
        !shown.front()[collation_at].empty()) {
      const std::string wanted = dialect.string_literal(shown.front()[collation_at]);
      o.definition += " DATABASE_COLLATION=" + shown.front()[collation_at];
      for (std::vector<std::string>* list : {&o.create, &o.trial}) {
        list->insert(list->begin(),
                     {"SET @cv_collation_database = @@collation_database",
                      fmt::format("EXECUTE IMMEDIATE IF(@cv_collation_database = {0}, 'DO 0', "
                                  "CONCAT('ALTER DATABASE COLLATE ', {0}))",
                                  wanted)});
        list->push_back(
            fmt::format("EXECUTE IMMEDIATE IF(@cv_collation_database = {}, 'DO 0', "
                        "CONCAT('ALTER DATABASE COLLATE ', @cv_collation_database))",
                        wanted));
        from_own_database(*list);
      }
    }
    o.drop = fmt::format("DROP {} {}", upper, name);
    o.replace = true;
    out.push_back(std::move(o));
  }
  // Sequences, made before the tables whose defaults draw from them; one
  // that differs is changed in place, keeping the value it has reached.
  CV_QUERY_ASSIGN(sequences, catalogue_rows(engine, side.database, fmt::format(
      "select table_name from information_schema.tables where table_schema = {} and table_type = 'SEQUENCE' "
      "order by table_name", db)));
  for (const auto& row : sequences) {
    const std::string name = fmt::format("{}.{}", qdb, dialect.quote_identifier(row[0]));
    CV_QUERY_ASSIGN(shown, catalogue_rows(engine, side.database, "SHOW CREATE SEQUENCE " + name));
    if (shown.empty() || shown.front().size() < 2) continue;
    const std::string& text = shown.front()[1];
    const std::string bare = "CREATE SEQUENCE " + dialect.quote_identifier(row[0]);
    if (!text.starts_with(bare)) continue;
    DiffObject o{"sequence", "", row[0], text};
    o.create.push_back("CREATE SEQUENCE " + name + text.substr(bare.size()));
    // Its engine and comment are its table's options, which ALTER SEQUENCE
    // does not take: those change through ALTER TABLE, the comment
    // emptied where the source has none.
    const std::string options = text.substr(bare.size());
    const std::size_t engine_at = options.find(" ENGINE=");
    o.change.push_back("ALTER SEQUENCE " + name + options.substr(0, engine_at));
    if (engine_at != std::string::npos) {
      const std::string table_options = options.substr(engine_at + 1);
      o.change.push_back("ALTER TABLE " + name + " " + table_options +
                         (table_options.find(" COMMENT=") == std::string::npos ? " COMMENT=''" : ""));
    }
    o.drop = "DROP SEQUENCE " + name;
    o.after_tables = false;
    CV_QUERY_ASSIGN(state, catalogue_rows(engine, side.database, fmt::format(
        "select next_not_cached_value <> start_value, next_not_cached_value from {}", name)));
    o.drawn_from = state.empty() || state.front().empty() || state.front()[0] != "0";
    if (!state.empty() && state.front().size() > 1) o.position = state.front()[1];
    o.restart = "ALTER SEQUENCE " + name + " RESTART";
    out.push_back(std::move(o));
  }
  return out;
}

// A database or schema that is not there, or that the connection's user
// may not see, reads as one without tables: compared so, it would pass for
// an empty side and a script would be built into nowhere.
Result<void> check_side_exists(EngineSession& engine, const DiffSide& side) {
  const SqlDialect& dialect = engine.dialect();
  const Flavor flavor = dialect.flavor();
  if (flavor == Flavor::mysql) {
    CV_QUERY_ASSIGN(found, catalogue_rows(engine, side.database, fmt::format(
        "select schema_name from information_schema.schemata where schema_name = {}",
        dialect.string_literal(side.database))));
    if (std::none_of(found.begin(), found.end(), [&](const auto& r) { return !r.empty() && r[0] == side.database; })) {
      return std::unexpected(AppError::not_found(fmt::format(
          "The database {} does not exist, or this connection's user cannot see it.", side.database)));
    }
    // A table the user holds no column privilege on is listed without
    // its columns, and the side's model leaves it out: compared so, it
    // would pass for a table the side lacks.
    auto hidden = catalogue_rows(engine, side.database, fmt::format(
        "select t.table_name from information_schema.tables t where t.table_schema = {} and t.table_type in "
        "('BASE TABLE', 'SYSTEM VERSIONED') and not exists (select 1 from information_schema.columns c where "
        "c.table_schema = t.table_schema and c.table_name = t.table_name) order by binary t.table_name",
        dialect.string_literal(side.database)));
    std::vector<std::string> names;
    // A server that cannot say leaves the tables as the model reads them.
    for (const auto& r : hidden ? *hidden : std::vector<std::vector<std::string>>{}) {
      if (!r.empty()) names.push_back(r[0]);
    }
    if (!names.empty()) {
      return std::unexpected(AppError::permission(fmt::format(
          "This connection's user lacks the SELECT privilege on {} of the database {}, so their columns and rows "
          "cannot be read and the diff would take them for missing; grant SELECT on them, or compare as a user "
          "who has it.",
          fmt::join(names, ", "), side.database)));
    }
  } else if (flavor == Flavor::postgres && side.schema) {
    CV_QUERY_ASSIGN(found, catalogue_rows(engine, side.database, fmt::format(
        "select has_schema_privilege(oid, 'USAGE') from pg_catalog.pg_namespace where nspname = {}",
        dialect.string_literal(*side.schema))));
    if (found.empty() || found.front().empty()) {
      return std::unexpected(AppError::not_found(fmt::format(
          "The schema {} does not exist in the database {}.", *side.schema, side.database)));
    }
    if (found.front()[0] != "true" && found.front()[0] != "t") {
      return std::unexpected(AppError::permission(fmt::format(
          "This connection's user may not use the schema {} of the database {}, so its tables cannot be read.",
          *side.schema, side.database)));
    }
  }
  return {};
}

// A line of SHOW GRANTS: the privileges it gives (column ones apart) and
// what on: a database ("*" for all, else a LIKE pattern) and a table ("*"
// for all of the database's).
struct GrantLine {
  std::set<std::string> privileges;
  std::set<std::string> column_privileges;
  std::string database;
  std::string table;
  bool routine = false;
};

std::optional<GrantLine> parse_grant_line(std::string_view line) {
  if (!line.starts_with("GRANT ")) return std::nullopt;
  // Splits at `word` outside quotes and parentheses.
  const auto find_word = [&](std::string_view word, std::size_t from) -> std::size_t {
    char quote = 0;
    int depth = 0;
    for (std::size_t i = from; i < line.size(); ++i) {
      const char c = line[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '`' || c == '\'' || c == '"') {
        quote = c;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (depth == 0 && line.substr(i).starts_with(word)) {
        return i;
      }
    }
    return std::string_view::npos;
  };
  const std::size_t on = find_word(" ON ", 6);
  if (on == std::string_view::npos) return std::nullopt;
  GrantLine out;
  const auto trimmed = [](std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
  };
  std::string_view privileges = line.substr(6, on - 6);
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= privileges.size(); ++i) {
    const char c = i < privileges.size() ? privileges[i] : ',';
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c != ',' || depth != 0) continue;
    const std::string_view item = privileges.substr(start, i - start);
    start = i + 1;
    const std::size_t paren = item.find('(');
    std::string name = trimmed(item.substr(0, paren));
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    (paren == std::string_view::npos ? out.privileges : out.column_privileges).insert(name);
  }
  std::string_view target = line.substr(on + 4);
  for (const std::string_view kind : {"PROCEDURE ", "FUNCTION ", "PACKAGE BODY ", "PACKAGE "}) {
    if (target.starts_with(kind)) {
      out.routine = true;
      target.remove_prefix(kind.size());
      break;
    }
  }
  // A name as the server writes it: `quoted` (doubled quotes inside) or *.
  const auto name = [&](std::string& into) {
    if (target.starts_with("*")) {
      into = "*";
      target.remove_prefix(1);
      return true;
    }
    if (!target.starts_with("`")) return false;
    std::size_t i = 1;
    for (; i < target.size(); ++i) {
      if (target[i] != '`') {
        into += target[i];
      } else if (i + 1 < target.size() && target[i + 1] == '`') {
        into += '`';
        ++i;
      } else {
        break;
      }
    }
    if (i >= target.size()) return false;
    target.remove_prefix(i + 1);
    return true;
  };
  if (!name(out.database) || !target.starts_with(".")) return std::nullopt;
  target.remove_prefix(1);
  if (!name(out.table)) return std::nullopt;
  return out;
}

// Whether a database grant's name (a LIKE pattern, `\` escaping) covers it.
bool grant_covers(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '%') {
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (grant_covers(pattern.substr(1), name.substr(i))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] == '_') return grant_covers(pattern.substr(1), name.substr(1));
  if (pattern[0] == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
  return pattern[0] == name[0] && grant_covers(pattern.substr(1), name.substr(1));
}

// The MySQL family lists only what the session's user (with its current
// role) holds a privilege on: a table with none, or a trigger, event or
// routine body it may not see, is simply absent from information_schema
// and would read as missing. What it may not see all of is read from its
// grants: each kind, with the privilege that shows it, and the tables whose
// columns it sees only some of. A server that cannot say leaves the side as
// it reads.
void read_mysql_visibility(EngineSession& engine, const DiffSide& side, bool mariadb, DiffSideTables& out) {
  auto shown = catalogue_rows(engine, side.database, "SHOW GRANTS");
  if (!shown) return;
  std::set<std::string> scope;  // over every table of the database
  std::map<std::string, std::set<std::string>> on_table;
  std::set<std::string> column_tables;
  bool bodies = false;
  for (const auto& row : *shown) {
    if (row.empty()) continue;
    const std::optional<GrantLine> grant = parse_grant_line(row[0]);
    if (!grant || grant->routine) continue;
    const bool all = grant->privileges.contains("ALL PRIVILEGES") || grant->privileges.contains("ALL");
    // Every routine's body shows to a user who may read the server's own
    // list of them, or holds the privilege for it.
    if ((grant->database == "*" || grant_covers(grant->database, "mysql")) &&
        (grant->table == "*" || grant->table == "proc") && (all || grant->privileges.contains("SELECT"))) {
      bodies = true;
    }
    if (grant->table == "*" && (grant->privileges.contains("SHOW CREATE ROUTINE") ||
                                (grant->database == "*" && grant->privileges.contains("SHOW_ROUTINE")))) {
      bodies = true;
    }
    if (grant->table == "*" && grant_covers(grant->database, side.database)) {
      if (all) scope.insert({"SELECT", "TRIGGER", "EVENT"});
      scope.insert(grant->privileges.begin(), grant->privileges.end());
    } else if (grant->database == side.database && grant->table != "*") {
      if (all) on_table[grant->table].insert("SELECT");
      on_table[grant->table].insert(grant->privileges.begin(), grant->privileges.end());
      if (!grant->column_privileges.empty()) column_tables.insert(grant->table);
    }
  }
  // Any privilege over a table shows it with all its columns.
  static const std::set<std::string> table_privileges = {
      "SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "REFERENCES", "INDEX", "ALTER",
      "CREATE VIEW", "SHOW VIEW", "TRIGGER", "DELETE HISTORY", "ALL PRIVILEGES", "ALL"};
  const auto any_of_table = [&](const std::set<std::string>& held) {
    return std::any_of(held.begin(), held.end(), [&](const std::string& p) { return table_privileges.contains(p); });
  };
  const bool tables = any_of_table(scope);
  if (!tables) {
    out.hidden_kinds.emplace_back("table", "holds the SELECT privilege on some of its tables only, not on the database");
  }
  if (!scope.contains("TRIGGER")) out.hidden_kinds.emplace_back("trigger", "lacks the TRIGGER privilege on the database");
  if (!bodies) {
    const std::string lacks =
        mariadb ? "lacks the SELECT privilege on mysql.proc (or SHOW CREATE ROUTINE), which shows the bodies of "
                  "routines it did not define"
                : "lacks the SHOW_ROUTINE privilege, which shows the bodies of routines it did not define";
    out.hidden_kinds.emplace_back("procedure", lacks);
    out.hidden_kinds.emplace_back("function", lacks);
  }
  if (!scope.contains("EVENT")) out.hidden_kinds.emplace_back("event", "lacks the EVENT privilege on the database");
  if (tables) return;
  for (const std::string& table : column_tables) {
    const auto held = on_table.find(table);
    if (held == on_table.end() || !any_of_table(held->second)) out.partial_tables.push_back(table);
  }
}

// What one side's user may not see is left as the other side has it: an
// object hidden there would read as missing, and the script would drop the
// target's or make the source's again over the one the target holds.
std::vector<DiffWarning> leave_hidden_alone(DiffSideTables& source, DiffSideTables& target,
                                            const std::string& source_database,
                                            const std::string& target_database) {
  std::vector<DiffWarning> out;
  const auto plural = [](const std::string& kind) -> std::string {
    if (kind == "table") return "tables, views and sequences";
    return kind + "s";
  };
  const auto relation = [](const std::string& kind) { return kind == "view" || kind == "sequence"; };
  for (const bool of_source : {true, false}) {
    DiffSideTables& limited = of_source ? source : target;
    DiffSideTables& other = of_source ? target : source;
    const std::string& database = of_source ? source_database : target_database;
    const std::string side = of_source ? "source" : "target";
    for (const auto& [kind, reason] : limited.hidden_kinds) {
      const auto hidden_kind = [&](const std::string& k) { return k == kind || (kind == "table" && relation(k)); };
      if (kind == "table") {
        std::erase_if(other.tables, [&](const DiffTable& t) {
          return std::none_of(limited.tables.begin(), limited.tables.end(), [&](const DiffTable& l) {
            return l.structure.object.name == t.structure.object.name;
          });
        });
      }
      std::erase_if(other.objects, [&](const DiffObject& o) {
        return hidden_kind(o.kind) && std::none_of(limited.objects.begin(), limited.objects.end(), [&](const DiffObject& l) {
                 return l.kind == o.kind && l.table == o.table && l.name == o.name;
               });
      });
      out.push_back(DiffWarning{
          kind, "", side, "privilege",
          fmt::format("The {}'s user cannot see every {} of {}: it {}; the script {} none of the {}'s {} the {} "
                      "does not show. Compare as a user who holds it to see them all.",
                      side, kind == "table" ? "table, view or sequence" : kind, database, reason,
                      of_source ? "drops" : "makes", of_source ? "target" : "source", plural(kind), side)});
    }
    for (const std::string& table : limited.partial_tables) {
      for (DiffSideTables* s : {&source, &target}) {
        std::erase_if(s->tables, [&](const DiffTable& t) { return t.structure.object.name == table; });
      }
      out.push_back(DiffWarning{
          "column", table, side, "privilege",
          fmt::format("The {}'s user cannot see every column of {}.{}: it holds privileges on some of its columns "
                      "only; the script leaves the table as it is. Grant SELECT on the table, or compare as a user "
                      "who holds it.",
                      side, database, table)});
    }
  }
  return out;
}

}  // namespace

Result<void> read_mysql_referrers(EngineSession& engine, const std::string& database,
                                  std::vector<DiffTable>& tables) {
  if (tables.empty()) return {};
  CV_QUERY_ASSIGN(
      referring,
      catalogue_rows(
          engine, database,
          fmt::format(
              "SELECT r.REFERENCED_TABLE_NAME, r.CONSTRAINT_NAME, r.CONSTRAINT_SCHEMA, "
              "r.TABLE_NAME, k.REFERENCED_COLUMN_NAME FROM "
              "information_schema.REFERENTIAL_CONSTRAINTS r LEFT JOIN "
              "information_schema.KEY_COLUMN_USAGE k ON k.CONSTRAINT_SCHEMA = r.CONSTRAINT_SCHEMA "
              "AND k.TABLE_NAME = r.TABLE_NAME AND k.CONSTRAINT_NAME = r.CONSTRAINT_NAME AND "
              "k.REFERENCED_TABLE_NAME IS NOT NULL WHERE r.UNIQUE_CONSTRAINT_SCHEMA = {0} AND "
              "r.CONSTRAINT_SCHEMA <> {0} ORDER BY 1, 3, 4, 2, k.ORDINAL_POSITION",
              engine.dialect().string_literal(database))));
  // One row for each column a key refers to.
  for (const std::vector<std::string>& row : referring) {
    if (row.size() < 5) continue;
    const auto referred = std::find_if(tables.begin(), tables.end(), [&](const DiffTable& d) {
      return d.structure.object.name == row[0];
    });
    if (referred == tables.end()) continue;
    const std::string key = fmt::format("{} of {}.{}", row[1], row[2], row[3]);
    if (referred->referred_from.empty() || referred->referred_from.back() != key) {
      referred->referred_from.push_back(key);
    }
    if (!row[4].empty()) referred->referred_columns[key].push_back(row[4]);
  }
  return {};
}

DiffWarning unread_referrers_warning(const std::string& side, const std::string& database,
                                     const std::string& error) {
  // Only the target's tables are changed under them.
  const std::string_view then = side == "target"
                                    ? "the script stops for none of them, though MariaDB refuses "
                                      "to drop a table they refer to, change the columns they "
                                      "refer to or make the table one of an engine without foreign "
                                      "keys, and lets a key they stand on be replaced by one they "
                                      "cannot"
                                    : "the compare leaves them out";
  return DiffWarning{
      "constraint", "", side, "privilege",
      fmt::format(
          "The {}'s user could not read the foreign keys of other databases that refer to the "
          "tables of {} ({}); {}. Compare as a user who can read them to see them all.",
          side, database, error, then)};
}

namespace {

// PostgreSQL: what tells the side's database from any other (its server's
// start and the database's own number), the schemas it holds and the
// relations of those but `schema`. A failed read leaves them empty: the
// comparison then takes the other side for possibly this database and
// builds nothing in schemas it does not compare.
void read_pg_whereabouts(EngineSession& engine, const DiffSide& side, const std::string& schema,
                         DiffSideTables& out) {
  auto identity =
      catalogue_rows(engine, side.database,
                     "select pg_postmaster_start_time()::text || ' ' || oid::text from pg_database "
                     "where datname = current_database()");
  auto schemas =
      catalogue_rows(engine, side.database, "select nspname from pg_namespace order by 1");
  auto relations = catalogue_rows(
      engine, side.database,
      fmt::format("select n.nspname, c.relname, c.relkind::text from pg_class c join pg_namespace n on n.oid = "
                  "c.relnamespace where n.nspname <> {} and n.nspname not in ('pg_catalog', 'information_schema') "
                  "and n.nspname not like 'pg\\_toast%' and n.nspname not like 'pg\\_temp%'",
                  engine.dialect().string_literal(schema)));
  if (!identity || identity->size() != 1 || identity->front().empty() || !schemas || !relations) return;
  out.identity = identity->front().front();
  for (auto& row : *schemas) {
    if (!row.empty()) out.schemas.push_back(std::move(row.front()));
  }
  for (auto& row : *relations) {
    if (row.size() == 3) out.relations[{std::move(row[0]), std::move(row[1])}] = std::move(row[2]);
  }
  out.relations_read = true;
}

// The tables of the side's model with their structures and key roles, in
// model order. One request runs at a time: the side's session is its own
// and carries one request at a time, so more in flight would only queue.
Result<std::vector<DiffTable>> read_diff_side_tables(EngineSession& engine, const DiffSide& side,
                                                     const std::atomic<bool>& abandoned) {
  CV_TRY(check_side_exists(engine, side));
  CV_QUERY_ASSIGN(model, engine.schema_model(side.database, side.schema));
  std::vector<const SchemaTable*> tables;
  for (const SchemaTable& t : model.tables) {
    if (t.object.kind == ObjectKind::table) tables.push_back(&t);
  }
  if (model.truncated || tables.size() > kMaxDiffTables) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("Schema diff supports up to {} tables per side.", kMaxDiffTables)));
  }
  const Flavor flavor = engine.dialect().flavor();
  const auto is_view = [](const SchemaTable& t) {
    return t.object.kind == ObjectKind::view || t.object.kind == ObjectKind::materialized_view;
  };
  const bool views = flavor != Flavor::cql && std::any_of(model.tables.begin(), model.tables.end(), is_view);
  std::vector<DiffTable> out;
  out.reserve(tables.size());
  for (const SchemaTable* t : tables) {
    if (abandoned.load()) return std::unexpected(AppError::cancelled("The other side failed."));
    CV_QUERY_ASSIGN(structure, describe_with_row_identity(engine, t->object));
    CV_QUERY_ASSIGN(roles, engine.key_roles(t->object));
    DiffTable table{std::move(structure), std::move(roles), {}, {}};
    // The MySQL family compares tables by the server's own CREATE TABLE
    // text; without it (a privilege missing) by their structures.
    if (flavor == Flavor::mysql) {
      if (auto definition = engine.object_definition(t->object)) table.definition = std::move(*definition);
    }
    // Partitions are not listed as tables: those divided again are read
    // down the tree, each for its partitioning and partitions.
    std::vector<TableStructure::Partition> divided;
    for (const TableStructure::Partition& p : table.structure.partitions) {
      if (p.partitioned) divided.push_back(p);
    }
    while (!divided.empty() && flavor == Flavor::postgres) {
      const TableStructure::Partition p = std::move(divided.back());
      divided.pop_back();
      if (table.divided.contains(p.object.name) || table.divided.size() >= kMaxDiffTables) continue;
      CV_QUERY_ASSIGN(below, describe_with_row_identity(engine, p.object));
      for (const TableStructure::Partition& q : below.partitions) {
        if (q.partitioned) divided.push_back(q);
      }
      table.divided.emplace(p.object.name, std::move(below));
    }
    out.push_back(std::move(table));
  }
  // Views are listed, not compared: the comparison names them.
  for (const SchemaTable& t : model.tables) {
    if (!views || !is_view(t)) continue;
    DiffTable view;
    view.structure.object = t.object;
    out.push_back(std::move(view));
  }
  if (engine.dialect().flavor() == Flavor::cql) CV_TRY(read_cql_objects(engine, side, abandoned, out));
  return out;
}

// The warning of a check over the target's rows that some row fails
// (`certain`), or may fail once the script has changed the table.
DiffWarning row_warning(const DiffRowCheck& check, bool certain) {
  const std::string& t = check.table;
  const std::string& n = check.column;
  const std::string property = certain ? "rows" : "rows_maybe";
  if (certain && check.stays) return {"constraint", t, n, property, mysql_recomputed_message(check)};
  if (check.of_column) {
    return {"column", t, n, property,
            certain
                ? check.refusal
                : fmt::format(
                      "{}: column {} is computed over the target's rows, whose values its type may "
                      "refuse once the script has changed the table; if the script fails, change "
                      "those rows first.",
                      t, n)};
  }
  if (certain && !check.refusal.empty()) return {"constraint", t, n, property, check.refusal};
  switch (check.need) {
    case DiffRowCheck::Need::unique:
      return {check.of_index ? "index" : "constraint", t, n, property,
              certain ? fmt::format("{}: rows of the target repeat values of key {}, so adding it fails; change "
                                    "those rows first.",
                                    t, n)
                      : fmt::format("{}: key {} is added over the target's rows, which may repeat its values once "
                                    "the script has changed the table; if adding it fails, change those rows first.",
                                    t, n)};
    case DiffRowCheck::Need::fits:
    case DiffRowCheck::Need::casts:
      return {"column", t, n, property,
              certain ? fmt::format("{}: column {} holds values in rows of the target that do not fit {}, so "
                                    "changing its type fails; change those rows first.",
                                    t, n, check.about)
                      : fmt::format("{}: column {} becomes {}, which the target's values may not fit; if changing "
                                    "it fails, change those rows first.",
                                    t, n, check.about)};
    case DiffRowCheck::Need::references:
      return {"constraint", t, n, property,
              certain ? fmt::format("{}: rows of the target refer to rows {} lacks, so adding foreign key {} "
                                    "fails; change those rows first.",
                                    t, check.about, n)
                      : fmt::format("{}: foreign key {} is added over the target's rows, which may refer to rows "
                                    "{} lacks once the script has run; if adding it fails, change those rows first.",
                                    t, n, check.about)};
    default:
      return {"constraint", t, n, property,
              certain ? fmt::format("{}: rows of the target do not meet check {}, so adding it fails; change those "
                                    "rows first.",
                                    t, n)
                      : fmt::format("{}: check {} is added over the target's rows, which may not meet it once the "
                                    "script has changed the table; if adding it fails, change those rows first.",
                                    t, n)};
  }
}

// A value as the warnings name it: NULL, a number as it is, else a literal.
std::string value_text(const SqlDialect& dialect, const std::optional<std::string>& value) {
  static const std::regex number(R"(-?[0-9]+(\.[0-9]+)?)");
  if (!value) return "NULL";
  return std::regex_match(*value, number) ? *value : dialect.string_literal(*value);
}

bool refused_by_value(const AppError& error) {
  return error.code && (error.code->starts_with("22") || error.code->starts_with("23"));
}

// The first cell of a statement's first row, if any.
std::optional<std::string> first_cell(const Result<StatementResult>& r) {
  if (!r || !r->page || r->page->rows.empty() || r->page->rows.front().empty()) return std::nullopt;
  return cell_display_text(r->page->rows.front().front());
}

// A PostgreSQL type without its length or precision ("numeric(3,1)[]"
// as "numeric[]"), a fixed bit string as a varying one (bare "bit" is
// bit(1)); none for a type that has none.
std::optional<std::string> pg_unbounded_type(const std::string& type) {
  static const std::regex bound(R"(\([0-9, ]+\))");
  std::string out = std::regex_replace(type, bound, "");
  if (out == type) return std::nullopt;
  if (out == "bit" || out.starts_with("bit[")) out.insert(3, " varying");
  return out;
}

// Statements tried on the target's server (PostgreSQL) in one transaction
// that the caller rolls back.
class TargetTrial {
 public:
  explicit TargetTrial(EngineSession& engine) : engine_(engine) {}

  Result<StatementResult> run(const std::string& sql) {
    return engine_.execute(sql, {}, 100, kTimeoutSecs);
  }
  // Within a savepoint, so a failure leaves the transaction usable.
  Result<StatementResult> attempt(const std::string& sql) {
    (void)run("SAVEPOINT cv_trial");
    Result<StatementResult> r = run(sql);
    (void)run(r ? "RELEASE SAVEPOINT cv_trial" : "ROLLBACK TO SAVEPOINT cv_trial");
    return r;
  }
  // Opens the transaction with what `script` makes before its tables
  // (types, domains, functions, sequences, collations) made as it makes
  // them, so what it is tried on reads as the script leaves it. False
  // where no transaction could begin.
  [[nodiscard]] bool begin(const std::string& script) {
    if (!run("BEGIN")) return false;
    (void)run("SET LOCAL check_function_bodies = off");
    // What the script drops and makes again may be held by another
    // session: it is then left out rather than waited for.
    (void)run("SET LOCAL lock_timeout = '5s'");
    static const std::regex made(
        R"(^\s*(CREATE\s+(OR\s+REPLACE\s+)?(DOMAIN|TYPE|FUNCTION|SEQUENCE|COLLATION)|(ALTER|DROP)\s+(DOMAIN|TYPE|FUNCTION))\s)",
        std::regex::icase);
    for (const StatementInfo& statement : analyze_statements(script, Flavor::postgres)) {
      const std::string text = script.substr(statement.start, statement.end - statement.start);
      if (std::regex_search(text, made)) (void)attempt(text);
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kTimeoutSecs = 60;
  EngineSession& engine_;
};

// What the target's server made of the value a column added over its rows
// would get.
struct AddedTrial {
  std::optional<AppError> refused;   // by a data exception or a constraint
  std::optional<AppError> untried;   // anything else (a default that writes)
  bool null_given = false;           // a NULL, which NOT NULL refuses
  bool per_row = false;              // a volatile default, computed for each row
  bool domain = false;               // the type is a domain, or unknown to the target
  bool cast_only = false;            // the session may not make a table: the value is cast
  std::string applied;               // the default the rows get, "" for none
  std::optional<std::string> value;  // its value, where it could be read
  bool value_read = false;
  bool constrained = false;  // a domain with a check or NOT NULL, along its bases
  // The default with each sequence it draws from replaced by a temporary
  // copy at the same value, so the trial draws what the rows would get
  // without moving the real one; "" where nothing was replaced.
  std::string drawn;
  std::vector<std::string> rewind;  // what sets those copies back
};

// A column added to a table (PostgreSQL), which may hold no rows: a
// default that is not computed for each row is computed once as the column
// is added, over an empty table too, unless its domain's constraints make
// the server go through the rows instead.
struct AddedColumn {
  const DiffRowCheck* check;
  bool over_rows;
};

// Columns added over the target's rows (PostgreSQL), judged by the target's
// server, as ADD COLUMN would give each row its value: in one transaction
// rolled back at the end, the types, domains and functions the script makes
// come first, then each column's value goes into a temporary table of its
// type, the transaction read only by then, so that a default that writes
// (a sequence's next value) changes nothing. A volatile default is computed
// for every row, as the server does.
std::vector<DiffWarning> judge_added_columns(EngineSession& engine, const SqlDialect& dialect,
                                             const DiffSide& target, const std::string& script,
                                             const std::vector<AddedColumn>& added) {
  if (added.empty()) return {};
  TargetTrial on_target(engine);
  const auto run = [&](const std::string& sql) { return on_target.run(sql); };
  const auto attempt = [&](const std::string& sql) { return on_target.attempt(sql); };
  if (!on_target.begin(script)) return {};
  // nextval() on a temporary sequence is allowed in the read-only part
  // of the trial, so a default drawing from a sequence is tried on a copy
  // of it (same type, step, bounds, cycling and value).
  static const std::regex drawing(R"(nextval\('((?:[^']|'')+)'::regclass\))", std::regex::icase);
  const auto draw_from_copies = [&](std::size_t i, AddedTrial& trial) {
    const std::string& text = trial.applied;
    std::string drawn;
    std::size_t copied = 0;
    auto from = text.cbegin();
    for (std::sregex_iterator it(text.cbegin(), text.cend(), drawing), end; it != end; ++it) {
      std::string name;
      const std::string quoted = (*it)[1].str();
      for (std::size_t at = 0; at < quoted.size(); ++at) {
        name += quoted[at];
        if (quoted[at] == '\'') ++at;
      }
      const std::string copy = fmt::format("cv_drawn_{}_{}", i, copied++);
      auto made = attempt(fmt::format(
          "SELECT pg_catalog.format('CREATE TEMPORARY SEQUENCE pg_temp.%I AS %s INCREMENT BY %s "
          "MINVALUE %s MAXVALUE %s START WITH %s %sCYCLE', {0}, "
          "pg_catalog.format_type(s.seqtypid, NULL), s.seqincrement, s.seqmin, s.seqmax, "
          "s.seqstart, CASE WHEN s.seqcycle THEN '' ELSE 'NO ' END), "
          "s.seqrelid::pg_catalog.regclass::pg_catalog.text FROM pg_catalog.pg_sequence s "
          "WHERE s.seqrelid OPERATOR(pg_catalog.=) {1}::pg_catalog.regclass",
          dialect.string_literal(copy), dialect.string_literal(name)));
      if (!made || !made->page || made->page->rows.empty() || made->page->rows.front().size() < 2)
        return;
      const CellRow& row = made->page->rows.front();
      const std::string create = cell_display_text(row[0]).value_or("");
      const std::string relation = cell_display_text(row[1]).value_or("");
      auto state =
          attempt(fmt::format("SELECT pg_catalog.format('SELECT pg_catalog.setval(%L, %s, %L)', "
                              "{}, last_value, is_called) FROM {}",
                              dialect.string_literal("pg_temp." + copy), relation));
      const std::optional<std::string> rewind = first_cell(state);
      if (!rewind || !attempt(create) || !attempt(*rewind)) return;
      trial.rewind.push_back(*rewind);
      drawn.append(from, (*it)[0].first);
      drawn += fmt::format("nextval('pg_temp.{}'::regclass)", copy);
      from = (*it)[0].second;
    }
    if (copied == 0) return;
    drawn.append(from, text.cend());
    trial.drawn = std::move(drawn);
  };
  std::vector<AddedTrial> trials(added.size());
  for (std::size_t i = 0; i < added.size(); ++i) {
    const DiffRowCheck& check = *added[i].check;
    AddedTrial& trial = trials[i];
    const std::string type = dialect.string_literal(check.added_type);
    // Without a default of its own the column takes its domain's, the
    // nearest along the domains it is over.
    trial.applied = check.expression;
    auto domain = attempt(fmt::format(
        "WITH RECURSIVE d(base, def, depth) AS (SELECT t.typbasetype, t.typdefault, 0 FROM "
        "pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) {}::pg_catalog.regtype AND "
        "t.typtype OPERATOR(pg_catalog.=) 'd' UNION ALL SELECT t.typbasetype, t.typdefault, "
        "d.depth OPERATOR(pg_catalog.+) 1 FROM pg_catalog.pg_type t JOIN d ON t.oid "
        "OPERATOR(pg_catalog.=) d.base WHERE d.def IS NULL AND t.typtype OPERATOR(pg_catalog.=) "
        "'d') SELECT pg_catalog.count(*) > 0, (SELECT def FROM d WHERE def IS NOT NULL ORDER BY "
        "depth LIMIT 1) FROM d",
        type));
    trial.domain = !domain || first_cell(domain) == "true";
    if (domain && trial.applied.empty() && domain->page && !domain->page->rows.empty() &&
        domain->page->rows.front().size() > 1) {
      trial.applied = cell_display_text(domain->page->rows.front()[1]).value_or("");
    }
    auto constrained = attempt(fmt::format(
        "WITH RECURSIVE d(oid) AS (SELECT {}::pg_catalog.regtype::pg_catalog.oid UNION ALL SELECT "
        "t.typbasetype FROM pg_catalog.pg_type t JOIN d ON t.oid OPERATOR(pg_catalog.=) d.oid "
        "WHERE t.typtype OPERATOR(pg_catalog.=) 'd') SELECT pg_catalog.count(*) > 0 FROM d JOIN "
        "pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) d.oid WHERE t.typtype "
        "OPERATOR(pg_catalog.=) 'd' AND (t.typnotnull OR EXISTS (SELECT 1 FROM "
        "pg_catalog.pg_constraint c WHERE c.contypid OPERATOR(pg_catalog.=) t.oid))",
        type));
    trial.constrained = !constrained || first_cell(constrained) == "true";
    draw_from_copies(i, trial);
    const std::string& given_default = !trial.drawn.empty() ? trial.drawn : check.expression;
    auto made_table =
        attempt(fmt::format("CREATE TEMPORARY TABLE cv_added_{} (v {}{}) ON COMMIT DROP", i,
                            check.about, given_default.empty() ? "" : " DEFAULT " + given_default));
    // A connection made read only refuses even a temporary table: the
    // value is then cast to the type, which cuts a text too long instead
    // of refusing it.
    if (!made_table && made_table.error().code && made_table.error().code->starts_with("25")) {
      trial.cast_only = true;
    } else if (!made_table) {
      (refused_by_value(made_table.error()) ? trial.refused : trial.untried) =
          std::move(made_table.error());
    }
    if (!trial.applied.empty()) {
      auto plan = attempt(fmt::format(
          "EXPLAIN (COSTS OFF) SELECT FROM pg_catalog.pg_am WHERE ({}) IS NULL", trial.applied));
      for (const CellRow& line : plan && plan->page ? plan->page->rows : std::vector<CellRow>{}) {
        const std::string text = line.empty() ? "" : cell_display_text(line.front()).value_or("");
        const std::size_t at = text.find("Filter:");
        if (at != std::string::npos && !text.substr(0, at).ends_with("One-Time "))
          trial.per_row = true;
      }
    }
  }
  (void)run("SET TRANSACTION READ ONLY");
  for (std::size_t i = 0; i < added.size(); ++i) {
    const DiffRowCheck& check = *added[i].check;
    AddedTrial& trial = trials[i];
    if (!trial.applied.empty()) {
      auto value = attempt(fmt::format("SELECT ({})::pg_catalog.text",
                                       !trial.drawn.empty() ? trial.drawn : trial.applied));
      trial.value_read = value.has_value();
      if (value) trial.value = first_cell(value);
      // The rows then draw from where the sequence stood.
      if (!trial.drawn.empty()) {
        for (const std::string& rewind : trial.rewind) (void)attempt(rewind);
      }
    } else {
      trial.value_read = true;
    }
    if (trial.refused || trial.untried) continue;
    const std::string table = dialect.table_reference(
        ObjectRef{ObjectKind::table, target.database, target.schema, check.table, std::nullopt});
    if (trial.cast_only) {
      const std::string cast = fmt::format(
          "CAST(({}) AS {})", trial.applied.empty() ? "NULL" : trial.applied, check.added_type);
      auto given = attempt(
          trial.per_row ? fmt::format("SELECT 1 FROM {} WHERE {} IS NULL LIMIT 1", table, cast)
                        : fmt::format("SELECT 1 WHERE {} IS NULL", cast));
      if (!given) {
        (refused_by_value(given.error()) ? trial.refused : trial.untried) =
            std::move(given.error());
      } else {
        trial.null_given = check.not_null && first_cell(given).has_value();
      }
      continue;
    }
    (void)run("SAVEPOINT cv_trial");
    auto given =
        run(trial.per_row ? fmt::format("INSERT INTO pg_temp.cv_added_{} SELECT FROM {}", i, table)
                          : fmt::format("INSERT INTO pg_temp.cv_added_{} DEFAULT VALUES", i));
    if (!given) {
      (refused_by_value(given.error()) ? trial.refused : trial.untried) = std::move(given.error());
    } else if (check.not_null) {
      trial.null_given =
          first_cell(
              run(fmt::format("SELECT 1 FROM pg_temp.cv_added_{} WHERE v IS NULL LIMIT 1", i)))
              .has_value();
    }
    (void)run("ROLLBACK TO SAVEPOINT cv_trial");
  }
  (void)run("ROLLBACK");
  // A default that only draws from a sequence gives the rows the values
  // the copy gave them, in whatever order the rows come.
  static const std::regex only_drawing(R"(\s*nextval\('pg_temp\.[a-z0-9_]+'::regclass\)\s*)");
  std::vector<DiffWarning> out;
  for (std::size_t i = 0; i < added.size(); ++i) {
    const DiffRowCheck& check = *added[i].check;
    const AddedTrial& trial = trials[i];
    const std::string given = trial.value_read ? value_text(dialect, trial.value)
                                               : fmt::format("the value of {}", trial.applied);
    if (!added[i].over_rows) {
      if (trial.refused && !trial.per_row && !trial.constrained && !trial.applied.empty()) {
        out.push_back(DiffWarning{
            "column", check.table, check.column, "rows",
            fmt::format(
                "{}: column {} is added as {}, which refuses its default ({}: {}); PostgreSQL "
                "computes that default once as the column is added, so adding it fails even "
                "though the table is empty; give it a default its type takes, or change it "
                "manually.",
                check.table, check.column, check.about, given, trial.refused->message)});
      }
      continue;
    }
    if (trial.per_row && trial.refused && std::regex_match(trial.drawn, only_drawing)) {
      out.push_back(DiffWarning{
          "column", check.table, check.column, "rows",
          fmt::format("{}: column {} is added as {} over the target's rows, which draw their "
                      "values from {} one by one from {}, and its type refuses one of them ({}), "
                      "so adding it fails; give it a default its type takes, or change it "
                      "manually.",
                      check.table, check.column, check.about, trial.applied, given,
                      trial.refused->message)});
    } else if (trial.per_row && (trial.refused || trial.null_given)) {
      out.push_back(DiffWarning{
          "column", check.table, check.column, "rows_maybe",
          fmt::format("{}: column {} is added as {} over the target's rows, which get its default "
                      "{} computed for each row, and its type may refuse them ({}); if adding it "
                      "fails, give it a default its type takes.",
                      check.table, check.column, check.about, trial.applied,
                      trial.refused ? trial.refused->message : "NULL, which NOT NULL refuses")});
    } else if (trial.refused) {
      out.push_back(DiffWarning{
          "column", check.table, check.column, "rows",
          fmt::format(
              "{}: column {} is added as {}, which refuses the value the target's rows would get "
              "({}: {}), so adding it fails; give it a default its type takes, or change it "
              "manually.",
              check.table, check.column, check.about, given, trial.refused->message)});
    } else if (trial.null_given) {
      out.push_back(DiffWarning{"column", check.table, check.column, "rows",
                                fmt::format("{}: column {} is added NOT NULL over the target's "
                                            "rows, which would get {} ({} has no default that "
                                            "gives a value), so adding it fails; give it a "
                                            "default or add it nullable and fill it first.",
                                            check.table, check.column, given, check.about)});
    } else if (trial.untried && trial.domain) {
      // Only a domain refuses what its base type takes.
      out.push_back(
          DiffWarning{"column", check.table, check.column, "rows_maybe",
                      fmt::format("{}: column {} is added as {} over the target's rows, which its "
                                  "type may refuse ({}); if adding it fails, give it a default "
                                  "its type takes.",
                                  check.table, check.column, check.about, trial.untried->message)});
    }
  }
  return out;
}

// Whether the script drops check `name` of the table written `tables[0]`
// (or of `tables[1]`, the one it may inherit it from); one it makes again
// is proved as it is added.
bool pg_check_dropped(const SqlDialect& dialect, const std::vector<std::string>& statements,
                      const std::vector<std::string>& tables, const std::string& name) {
  const std::string dropping = "DROP CONSTRAINT " + dialect.quote_identifier(name);
  return std::any_of(statements.begin(), statements.end(), [&](const std::string& text) {
    return text.find(dropping) != std::string::npos &&
           std::any_of(tables.begin(), tables.end(), [&](const std::string& table) {
             return text.starts_with("ALTER TABLE " + table + " ") ||
                    text.starts_with("ALTER TABLE ONLY " + table + " ");
           });
  });
}

// Why a check cannot stand over a column's new type, as the server says
// it re-reading the check's text: no operator or function takes the type,
// or the expression no longer gives a boolean.
bool unreadable_over_type(const AppError& error) {
  return error.code == "42883" || error.code == "42804" || error.code == "42725";
}

// Columns retyped on tables with partitions or children (PostgreSQL): the
// server carries the change down the tree and reads each check of a table
// below again over the new type (its own and those it inherits), then
// checks that table's rows and those below it (a check is said of the
// table that holds it, or of the child that inherits it from the retyped
// table); a check not validated (NOT VALID) it keeps
// unproved. Both are asked of the target's server over the rows as the cast
// leaves them, in a transaction rolled back, read only once what the script
// makes first stands. A check the script drops is left to what it adds in
// its place, which is proved over the converted rows as it is added.
std::vector<DiffWarning> judge_retyped_checks(EngineSession& engine, const SqlDialect& dialect,
                                              const DiffSide& target, const std::string& script,
                                              const std::vector<const DiffRowCheck*>& retyped) {
  if (retyped.empty() || !target.schema) return {};
  std::vector<std::string> statements;
  for (const StatementInfo& statement : analyze_statements(script, Flavor::postgres)) {
    statements.push_back(script.substr(statement.start, statement.end - statement.start));
  }
  TargetTrial on_target(engine);
  if (!on_target.begin(script)) return {};
  (void)on_target.run("SET TRANSACTION READ ONLY");
  std::vector<DiffWarning> out;
  for (const DiffRowCheck* check : retyped) {
    const ObjectRef parent{ObjectKind::table, target.database, target.schema, check->table,
                           std::nullopt};
    const std::string column = dialect.string_literal(check->column);
    const std::string cast = dialect.string_literal(check->expression);
    // Each check with the rows of the table holding it as the cast leaves
    // them, and the query that casts their values alone.
    auto checks = on_target.attempt(fmt::format(
        "WITH RECURSIVE tree(oid) AS (SELECT i.inhrelid FROM pg_catalog.pg_inherits i "
        "WHERE i.inhparent OPERATOR(pg_catalog.=) {0}::pg_catalog.regclass "
        "UNION SELECT i.inhrelid FROM pg_catalog.pg_inherits i "
        "JOIN tree ON i.inhparent OPERATOR(pg_catalog.=) tree.oid) "
        "SELECT n.nspname, c.relname, k.conname, "
        "pg_catalog.format('SELECT %s FROM %s%I.%I', "
        "(SELECT pg_catalog.string_agg(CASE WHEN a.attname OPERATOR(pg_catalog.=) {1} "
        "THEN {2} OPERATOR(pg_catalog.||) ' AS ' OPERATOR(pg_catalog.||) "
        "pg_catalog.quote_ident(a.attname) ELSE pg_catalog.quote_ident(a.attname) END, ', ' "
        "ORDER BY a.attnum) FROM pg_catalog.pg_attribute a "
        "WHERE a.attrelid OPERATOR(pg_catalog.=) c.oid AND a.attnum > 0 AND NOT a.attisdropped), "
        "CASE WHEN k.connoinherit THEN 'ONLY ' ELSE '' END, n.nspname, c.relname), "
        "pg_catalog.pg_get_expr(k.conbin, k.conrelid), "
        "pg_catalog.format('SELECT pg_catalog.count(%s) FROM %I.%I', {2}, n.nspname, "
        "c.relname) "
        "FROM tree JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) tree.oid "
        "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
        "JOIN pg_catalog.pg_constraint k ON k.conrelid OPERATOR(pg_catalog.=) c.oid AND k.contype "
        "OPERATOR(pg_catalog.=) 'c' AND k.convalidated "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) c.oid AND a.attname "
        "OPERATOR(pg_catalog.=) {1} AND a.attnum OPERATOR(pg_catalog.=) ANY (k.conkey) "
        "WHERE k.conislocal OR EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhrelid "
        "OPERATOR(pg_catalog.=) c.oid AND i.inhparent OPERATOR(pg_catalog.=) {0}::pg_catalog.regclass) "
        "ORDER BY 1, 2, 3",
        dialect.string_literal(dialect.table_reference(parent)), column, cast));
    if (!checks || !checks->page) continue;
    for (const CellRow& row : checks->page->rows) {
      if (row.size() < 6) continue;
      const std::string schema = cell_display_text(row[0]).value_or("");
      const std::string relation = cell_display_text(row[1]).value_or("");
      const std::string name = cell_display_text(row[2]).value_or("");
      const std::string table =
          schema == *target.schema ? relation : fmt::format("{}.{}", schema, relation);
      if (schema == *target.schema &&
          pg_check_dropped(dialect, statements,
                           {dialect.table_reference(ObjectRef{ObjectKind::table, target.database,
                                                              schema, relation, std::nullopt}),
                            dialect.table_reference(parent)},
                           name)) {
        continue;
      }
      auto refusing = on_target.attempt(fmt::format(
          "SELECT 1 FROM ({}) cv_row WHERE NOT ({}) LIMIT 1",
          cell_display_text(row[3]).value_or(""), cell_display_text(row[4]).value_or("")));
      if (!refusing && unreadable_over_type(refusing.error())) {
        out.push_back(DiffWarning{"column", table, check->column, "type",
                                  fmt::format("{}: check {} reads column {}, which becomes {} "
                                              "with {}, and PostgreSQL cannot read it over that "
                                              "type ({}), so changing its type fails; drop or "
                                              "change that check first.",
                                              table, name, check->column, check->about,
                                              check->table, refusing.error().message)});
        continue;
      }
      // A value the cast itself refuses is said of the cast.
      const bool refused = refusing ? first_cell(refusing).has_value()
                                    : refusing.error().code &&
                                          refusing.error().code->starts_with("22") &&
                                          on_target.attempt(cell_display_text(row[5]).value_or(""));
      if (!refused) continue;
      out.push_back(
          DiffWarning{"column", table, check->column, "rows",
                      fmt::format("{}: rows of {} do not meet its check {} once column {} "
                                  "becomes {} with {}, so changing its type fails; change those "
                                  "rows or that check first.",
                                  table, table, name, check->column, check->about, check->table)});
    }
  }
  (void)on_target.run("ROLLBACK");
  return out;
}

// PostgreSQL: each partition of the source's that the target's divided
// table lacks by name is made on the target's server, in a transaction
// rolled back, to hear whether its bounds overlap those of a partition the
// target holds (in any schema, under any name, in part): the server judges
// ranges, lists and hash moduli as it will when the script runs. A server
// that cannot be asked (a read-only connection) leaves bounds written alike
// to the comparison.
void judge_partition_bounds(const AppState& state, const DiffSide& target,
                            const std::vector<DiffTable>& source,
                            std::vector<DiffTable>& target_tables) {
  if (!target.schema || target.database.empty()) return;
  struct Trial {
    DiffTable* table;
    std::string divided;
    std::string name;
    std::string bound;
    ObjectRef parent;
  };
  std::vector<Trial> trials;
  for (const DiffTable& s : source) {
    const auto t = std::find_if(
        target_tables.begin(), target_tables.end(),
        [&](const DiffTable& x) { return x.structure.object.name == s.structure.object.name; });
    if (t == target_tables.end() || !s.structure.partition_key ||
        s.structure.partition_key != t->structure.partition_key) {
      continue;
    }
    using Partitions = std::vector<TableStructure::Partition>;
    const std::function<void(const Partitions&, const Partitions&, const ObjectRef&,
                             const std::string&)>
        walk = [&](const Partitions& mine, const Partitions& theirs, const ObjectRef& parent,
                   const std::string& divided) {
          for (const TableStructure::Partition& p : mine) {
            const auto same = std::find_if(
                theirs.begin(), theirs.end(),
                [&](const TableStructure::Partition& x) { return x.object.name == p.object.name; });
            if (same == theirs.end()) {
              trials.push_back(Trial{&*t, divided, p.object.name, p.bound, parent});
              continue;
            }
            const auto below = s.divided.find(p.object.name);
            const auto held = t->divided.find(p.object.name);
            if (p.partitioned && same->partitioned && below != s.divided.end() &&
                held != t->divided.end() &&
                below->second.partition_key == held->second.partition_key) {
              walk(below->second.partitions, held->second.partitions, same->object, p.object.name);
            }
          }
        };
    walk(s.structure.partitions, t->structure.partitions,
         ObjectRef{ObjectKind::table, target.database, target.schema, t->structure.object.name,
                   std::nullopt},
         t->structure.object.name);
  }
  if (trials.empty()) return;
  auto opened = open_compare_side(state, target.connection_id, target.database);
  if (!opened) return;
  EngineSession& engine = *opened->established.session;
  const SqlDialect& dialect = engine.dialect();
  TargetTrial on_target(engine);
  if (opened->connection.config.engine != EngineKind::postgres || !on_target.begin("")) {
    (void)engine.close();
    return;
  }
  // The server names the partition in the way after the one tried.
  static const std::regex holder(R"re((?:overlap|existing|default) partition "([^"]+)")re");
  for (const Trial& trial : trials) {
    ObjectRef made = trial.parent;
    made.name = "cv_bound_trial";
    auto tried = on_target.attempt(fmt::format("CREATE TABLE {} PARTITION OF {} {}",
                                               dialect.table_reference(made),
                                               dialect.table_reference(trial.parent), trial.bound));
    if (tried || tried.error().code != "42P17") continue;
    const std::string said = tried.error().message + " " + tried.error().detail.value_or("");
    std::smatch named;
    if (!std::regex_search(said, named, holder)) continue;
    // Said of the partition the script would make.
    std::string refusal = tried.error().message;
    const std::string tried_name = fmt::format("\"{}\"", made.name);
    if (const std::size_t at = refusal.find(tried_name); at != std::string::npos) {
      refusal.replace(at, tried_name.size(), fmt::format("\"{}\"", trial.name));
    }
    trial.table->refused_bounds[trial.divided][trial.bound] =
        DiffTable::RefusedBound{named[1].str(), refusal};
  }
  (void)on_target.run("ROLLBACK");
  (void)engine.close();
}

// PostgreSQL: a table of another schema retyped with its parent keeps
// its own default, which the server casts to the new type as it would
// assign it (not through the statement's USING), refusing the change where
// no such cast exists. Tried as the default of a temporary table's column
// of that type, in a transaction rolled back; a type the target lacks yet
// leaves it untold.
std::optional<DiffWarning> own_default_refusal(EngineSession& engine, const SqlDialect& dialect,
                                               const ObjectRef& table, const DiffRowCheck& check) {
  constexpr std::uint32_t kTimeoutSecs = 60;
  auto own = catalogue_rows(
      engine, table.database,
      fmt::format(
          "SELECT pg_catalog.pg_get_expr(d.adbin, d.adrelid) FROM pg_catalog.pg_attrdef d JOIN "
          "pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) d.adrelid AND a.attnum "
          "OPERATOR(pg_catalog.=) d.adnum WHERE d.adrelid OPERATOR(pg_catalog.=) "
          "{}::pg_catalog.regclass AND a.attname OPERATOR(pg_catalog.=) {}",
          dialect.string_literal(dialect.table_reference(table)),
          dialect.string_literal(check.column)));
  if (!own || own->empty() || own->front().empty() || own->front().front().empty())
    return std::nullopt;
  const std::string& given = own->front().front();
  if (!engine.execute("BEGIN", {}, 1, kTimeoutSecs)) return std::nullopt;
  auto made = engine.execute(
      fmt::format("CREATE TEMPORARY TABLE cv_default_trial (v {} DEFAULT {})", check.about, given),
      {}, 1, kTimeoutSecs);
  (void)engine.execute("ROLLBACK", {}, 1, kTimeoutSecs);
  if (made || made.error().code != "42804") return std::nullopt;
  return DiffWarning{
      "column", check.table, check.column, "default",
      fmt::format("{}: column {} has a default of its own ({}) that PostgreSQL cannot cast to {}, "
                  "so changing the column's type on its parent fails there; drop or change that "
                  "default first.",
                  check.table, check.column, given, check.about)};
}

// A stored column computed over the target's rows (MySQL family), each
// row's value read as a query reads it: the server warns where the
// expression fails on one (a value that is no JSON, a division by zero),
// and a value may not fit the column's type. The script looks for both
// before its first change and stops there in any sql_mode, as the server
// would refuse them under a strict one and store what it can otherwise.
// None where every row computes a value that fits.
std::optional<DiffWarning> computed_failure(EngineSession& engine, const std::string& table,
                                            const DiffRowCheck& check) {
  constexpr std::uint32_t kTimeoutSecs = 60;
  const auto unread = [&](const AppError& error) {
    return DiffWarning{
        "column", check.table, check.column, "rows_maybe",
        fmt::format(
            "{}: column {} is computed over the target's rows, which could not be looked at "
            "({}); if adding it fails, change the rows it fails on first.",
            check.table, check.column, error.message)};
  };
  // Under the session's mode with the flag that makes a division by zero
  // warn, as the script looks.
  auto mode = engine.execute("SELECT @@SESSION.sql_mode", {}, 1, kTimeoutSecs);
  if (!mode) return unread(mode.error());
  std::string modes;
  if (mode->page && !mode->page->rows.empty() && !mode->page->rows.front().empty()) {
    modes = cell_display_text(mode->page->rows.front().front()).value_or("");
  }
  modes += (modes.empty() ? "" : ",") + std::string(kMysqlFailingMode);
  auto read =
      engine.execute(fmt::format("SET STATEMENT sql_mode = {} FOR SELECT COUNT({}) FROM {}",
                                 engine.dialect().string_literal(modes), check.expression, table),
                     {}, 1, kTimeoutSecs);
  if (!read) return unread(read.error());
  const auto failed =
      std::find_if(read->notices.begin(), read->notices.end(), [](const std::string& notice) {
        return notice.starts_with("Warning ") || notice.starts_with("Error ");
      });
  if (failed != read->notices.end()) {
    return DiffWarning{"column", check.table, check.column, "rows",
                       mysql_computed_failure_message(check, *failed)};
  }
  if (check.about.empty()) return std::nullopt;
  auto unfit =
      engine.execute(fmt::format("SELECT 1 FROM {} WHERE NOT ({}) LIMIT 1", table, check.about), {},
                     1, kTimeoutSecs);
  if (!unfit) return unread(unfit.error());
  if (!unfit->page || unfit->page->rows.empty()) return std::nullopt;
  return DiffWarning{"column", check.table, check.column, "rows", check.refusal};
}

// A change that the target's rows would refuse (NOT NULL over NULLs, a
// NOT NULL column without a default added to rows) is named before the
// user runs the script. The target is read again for it, through a
// session of its own.
void warn_row_failures(const AppState& state, const DiffSide& target, const SqlDialect& dialect, SchemaDiff& diff) {
  if (diff.row_checks.empty()) return;
  // PostgreSQL: its statements run in the target's database (see
  // judge_added_columns).
  const bool postgres = dialect.flavor() == Flavor::postgres && !target.database.empty();
  auto opened =
      open_compare_side(state, target.connection_id,
                        postgres ? std::optional<std::string>(target.database) : std::nullopt);
  if (!opened) return;
  EngineSession& engine = *opened->established.session;
  std::vector<AddedColumn> added;
  std::vector<const DiffRowCheck*> retyped;
  for (const DiffRowCheck& check : diff.row_checks) {
    const ObjectRef table = check.elsewhere.value_or(
        ObjectRef{ObjectKind::table, target.database, target.schema, check.table, std::nullopt});
    const std::string any_row = fmt::format("SELECT 1 FROM {} LIMIT 1", dialect.table_reference(table));
    // What the script drops (a table, a column) takes what it holds with
    // it: said before the user runs the script, or that it could not be
    // looked at (`unread`).
    const auto warn_lost = [&](const std::string& kind, const std::string& name, std::string_view held,
                               std::string_view holding, const std::optional<std::string>& unread) {
      diff.warnings.push_back(DiffWarning{
          kind, check.table, name, "rows_lost",
          !unread ? fmt::format("{}: the script drops the target's {} {} with {}; copy them elsewhere first if they "
                                "must stay.",
                                check.table, kind, name, holding)
                  : fmt::format("{}: the script drops the target's {} {}, whose {} could not be looked at ({}); any "
                                "{} it holds go with it.",
                                check.table, kind, name, held, *unread, held)});
    };
    // The cast itself, over every row, read only: a value it refuses fails
    // it with a data exception; any other failure (a type the script makes)
    // leaves it to the rows.
    // A partition added beside the default partition, which holds rows of
    // its bounds: making it fails until they are moved.
    if (check.need == DiffRowCheck::Need::claimed) {
      auto claimed = catalogue_rows(engine, target.database, fmt::format("SELECT 1 FROM {} WHERE {} LIMIT 1",
                                                                         dialect.table_reference(table),
                                                                         check.expression));
      if (!claimed || claimed->empty()) continue;
      diff.warnings.push_back(DiffWarning{
          "partition", check.about, check.column, "rows",
          fmt::format("{}: the target's default partition {} holds rows that belong in the new partition {}, so "
                      "making it fails; move those rows out of {} first.",
                      check.about, check.table, check.column, check.table)});
      continue;
    }
    // An added column's value on every row, read only: a domain's NOT NULL
    // or check refuses it (an integrity violation) only where rows are.
    // A table the script drops takes its rows with it: said before the
    // user runs the script, where it holds any.
    if (check.need == DiffRowCheck::Need::dropped) {
      auto rows = catalogue_rows(engine, target.database, any_row);
      // Row security may hide every row from this session; the table's
      // rows then go unseen, so it is said as if it held some.
      if (rows && rows->empty() && dialect.flavor() == Flavor::postgres) {
        auto secured = catalogue_rows(
            engine, target.database,
            fmt::format("SELECT 1 FROM pg_catalog.pg_class WHERE oid OPERATOR(pg_catalog.=) {}::pg_catalog.regclass "
                        "AND relrowsecurity",
                        dialect.string_literal(dialect.table_reference(table))));
        if (!secured || !secured->empty()) {
          diff.warnings.push_back(DiffWarning{
              "table", check.table, check.table, "rows_lost",
              fmt::format("{}: the script drops the target's table {}, whose row security may hide rows from this "
                          "connection; any rows it holds go with it.",
                          check.table, check.table)});
          continue;
        }
      }
      if (rows && rows->empty()) continue;
      warn_lost("table", check.table, "rows", "the rows it holds",
                rows ? std::nullopt : std::optional<std::string>(rows.error().message));
      continue;
    }
    if (check.need == DiffRowCheck::Need::dropped_column) {
      auto held = catalogue_rows(engine, target.database,
                                 fmt::format("SELECT 1 FROM {} WHERE {} IS NOT NULL LIMIT 1",
                                             dialect.table_reference(table), dialect.quote_identifier(check.column)));
      if (held && held->empty()) continue;
      warn_lost("column", check.column, "values", "the values its rows hold",
                held ? std::nullopt : std::optional<std::string>(held.error().message));
      continue;
    }
    if (check.need == DiffRowCheck::Need::partitioned) {
      auto unfit = catalogue_rows(engine, target.database, fmt::format("SELECT 1 FROM {} WHERE NOT ({}) LIMIT 1",
                                                                       dialect.table_reference(table),
                                                                       check.expression));
      if (unfit && unfit->empty()) continue;
      diff.warnings.push_back(DiffWarning{"table", check.table, check.table, unfit ? "rows" : "rows_maybe",
                                          partition_refusal_message(check.table)});
      continue;
    }
    if (check.need == DiffRowCheck::Need::checked) {
      retyped.push_back(&check);
      continue;
    }
    if (check.need == DiffRowCheck::Need::added) {
      auto rows = catalogue_rows(engine, target.database, any_row);
      if (rows) added.push_back(AddedColumn{&check, !rows->empty()});
      continue;
    }
    // A cast that rounds or cuts: the rows whose values it changes, where
    // the two types compare at all (otherwise nothing is said).
    if (check.need == DiffRowCheck::Need::keeps) {
      auto changed = catalogue_rows(engine, target.database, fmt::format("SELECT 1 FROM {} WHERE NOT ({}) LIMIT 1",
                                                                         dialect.table_reference(table),
                                                                         check.expression));
      // A value of a type the new one does not compare with (text) is
      // compared as it becomes the new type unbounded: what the bound (a
      // length, a precision) then cuts, pads or rounds.
      if (!changed && changed.error().code == "42883" && dialect.flavor() == Flavor::postgres) {
        if (const std::optional<std::string> unbounded = pg_unbounded_type(check.about)) {
          changed = catalogue_rows(
              engine, target.database,
              fmt::format("SELECT 1 FROM {0} WHERE {1}::{2} IS DISTINCT FROM {1}::{3} LIMIT 1",
                          dialect.table_reference(table), dialect.quote_identifier(check.column),
                          check.about, *unbounded));
        }
      }
      if (!changed || changed->empty()) continue;
      diff.warnings.push_back(DiffWarning{
          "column", check.table, check.column, "value",
          fmt::format("{}: column {} holds values in rows of the target that {} rounds or cuts to become "
                      "{}, so the script changes those values; change those rows first if they must stay.",
                      check.table, check.column, dialect.flavor() == Flavor::mysql ? "MariaDB" : "PostgreSQL",
                      check.about)});
      continue;
    }
    if (check.need == DiffRowCheck::Need::computed) {
      if (auto warning = computed_failure(engine, dialect.table_reference(table), check)) {
        diff.warnings.push_back(std::move(*warning));
      }
      continue;
    }
    if (check.need == DiffRowCheck::Need::numbered) {
      auto past = catalogue_rows(engine, target.database,
                                 fmt::format("SELECT 1 FROM {} WHERE NOT ({}) LIMIT 1",
                                             dialect.table_reference(table), check.expression));
      if (!past || past->empty()) continue;
      diff.warnings.push_back(
          DiffWarning{"column", check.table, check.column, "value", check.about});
      continue;
    }
    // Refused by the types alone, whatever the rows hold: said on the
    // column's type, as PostgreSQL's missing cast is.
    if (check.need == DiffRowCheck::Need::casts && check.foreseen) {
      diff.warnings.push_back(DiffWarning{
          "column", check.table, check.column, "type",
          fmt::format("{}: column {} cannot become {}: MariaDB casts no value of its type to it, so changing its "
                      "type fails; drop and add the column, or change it manually.",
                      check.table, check.column, check.about)});
      continue;
    }
    if (check.need == DiffRowCheck::Need::casts) {
      auto cast = catalogue_rows(engine, target.database, fmt::format("SELECT count({}) FROM {}", check.expression,
                                                                      dialect.table_reference(table)));
      if (cast && check.elsewhere) {
        if (auto refused = own_default_refusal(engine, dialect, table, check)) {
          diff.warnings.push_back(std::move(*refused));
        }
      }
      if (cast) continue;
      // No cast at all between the two types fails the change whatever
      // the rows hold, an empty table too.
      if (cast.error().code && *cast.error().code == "42846") {
        diff.warnings.push_back(DiffWarning{
            "column", check.table, check.column, "type",
            fmt::format(
                "{}: column {} cannot become {}: PostgreSQL has no cast to it from the column's "
                "type ({}), so changing its type fails; drop and add the column, or change it "
                "manually.",
                check.table, check.column, check.about, cast.error().message)});
        continue;
      }
      const bool certain = cast.error().code && cast.error().code->starts_with("22");
      if (!certain) {
        auto rows = catalogue_rows(engine, target.database, any_row);
        if (rows && rows->empty()) continue;
      }
      diff.warnings.push_back(row_warning(check, certain));
      continue;
    }
    if (check.need != DiffRowCheck::Need::no_rows && check.need != DiffRowCheck::Need::no_nulls) {
      const std::string reference =
          check.over.empty() ? dialect.table_reference(table) : check.over;
      const bool unique = check.need == DiffRowCheck::Need::unique;
      // The check may name columns the script adds or changes, which the
      // target lacks yet: then any row (any second row, for a key) may
      // fail it.
      auto failing = catalogue_rows(
          engine, target.database,
          unique ? fmt::format("SELECT 1 FROM {} WHERE {} GROUP BY {} HAVING COUNT(*) > 1 LIMIT 1", reference,
                               check.about, check.expression)
                 : fmt::format("SELECT 1 FROM {} WHERE NOT ({}) LIMIT 1", reference, check.expression));
      const bool certain = failing.has_value();
      if (!failing) {
        failing = catalogue_rows(engine, target.database, unique ? any_row + " OFFSET 1" : any_row);
      }
      if (failing && failing->empty()) continue;
      DiffWarning warning = row_warning(check, certain);
      if (certain && check.need == DiffRowCheck::Need::fits && dialect.flavor() == Flavor::mysql) {
        warning.text = mysql_unfit_message(check);
      }
      diff.warnings.push_back(std::move(warning));
      continue;
    }
    const bool nulls = check.need == DiffRowCheck::Need::no_nulls;
    const std::string sql =
        nulls ? fmt::format("SELECT 1 FROM {}{} WHERE {} IS NULL LIMIT 1", check.only ? "ONLY " : "",
                            dialect.table_reference(table), dialect.quote_identifier(check.column))
              : any_row;
    auto rows = catalogue_rows(engine, target.database, sql);
    if (rows && rows->empty()) continue;
    // The MySQL family fills a day's or a time's column added NOT NULL with
    // its zero, which a day refuses only under NO_ZERO_DATE (in any mode).
    if (!nulls && rows && dialect.flavor() == Flavor::mysql) {
      const std::string type =
          sql_text::ascii_upper(check.about.substr(0, check.about.find_first_of(" (")));
      const bool day = type == "DATE" || type == "DATETIME" || type == "TIMESTAMP";
      const std::string zero = type == "DATE"   ? "'0000-00-00'"
                               : day            ? "'0000-00-00 00:00:00'"
                               : type == "TIME" ? "'00:00:00'"
                               : type == "YEAR" ? "0000"
                                                : "its type's zero value";
      auto mode = catalogue_rows(engine, target.database, "SELECT @@SESSION.sql_mode");
      const bool refused = day && (!mode || mode->empty() || mode->front().empty() ||
                                   mode->front().front().find("NO_ZERO_DATE") != std::string::npos);
      if (!refused) {
        diff.warnings.push_back(DiffWarning{
            "column", check.table, check.column, "value",
            fmt::format("{}: column {} is added NOT NULL without a default to a table that holds "
                        "rows: MariaDB "
                        "gives each of them {}; give it a default if they must hold another value.",
                        check.table, check.column, zero)});
        continue;
      }
      diff.warnings.push_back(
          DiffWarning{"column", check.table, check.column, "rows",
                      fmt::format("{}: column {} is added NOT NULL without a default to a table "
                                  "that holds rows, which MariaDB "
                                  "would fill with {}, refused under the session's sql_mode "
                                  "(NO_ZERO_DATE), so adding it fails; "
                                  "give it a default or add it nullable and fill it first.",
                                  check.table, check.column, zero)});
      continue;
    }
    std::string text =
        !rows ? fmt::format("{}: could not look at the target's rows for column {} ({}); the script makes it NOT "
                            "NULL, which fails if {}.",
                            check.table, check.column, rows.error().message,
                            nulls ? "it holds NULL" : "the table holds rows")
        : nulls ? fmt::format("{}: column {} holds NULL in rows of the target, so making it NOT NULL fails; fill "
                              "those rows or give the column a default first.",
                              check.table, check.column)
                : fmt::format("{}: column {} is added NOT NULL without a default to a table that holds rows, "
                              "which fails; give it a default or add it nullable and fill it first.",
                              check.table, check.column);
    diff.warnings.push_back(DiffWarning{"column", check.table, check.column, "rows", std::move(text)});
  }
  for (DiffWarning& w : judge_added_columns(engine, dialect, target, diff.sql, added)) {
    diff.warnings.push_back(std::move(w));
  }
  for (DiffWarning& w : judge_retyped_checks(engine, dialect, target, diff.sql, retyped)) {
    diff.warnings.push_back(std::move(w));
  }
  (void)engine.close();
}

// A side stopped because the other failed is never the answer.
bool target_failed_first(const AppError& source, const AppError& target) {
  return source.kind == ErrorKind::cancelled && target.kind != ErrorKind::cancelled;
}

// NULL or missing cells: version "", status "applied", the others null.
void write_migration_entry(json::Writer& w, const CellRow& row) {
  auto text = [&](std::size_t i) -> std::optional<std::string> {
    return i < row.size() ? cell_display_text(row[i]) : std::nullopt;
  };
  auto optional_field = [&](std::string_view key, std::size_t i) {
    const std::optional<std::string> value = text(i);
    w.key(key);
    if (value) {
      w.value(*value);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.field("version", text(0).value_or(""));
  optional_field("name", 1);
  optional_field("applied_at", 2);
  w.field("status", text(3).value_or("applied"));
  optional_field("batch", 4);
  w.end_object();
}

DiffTable* diff_table_named(std::vector<DiffTable>& tables, const std::string& name) {
  const auto found = std::find_if(tables.begin(), tables.end(), [&](const DiffTable& t) {
    return t.structure.object.name == name;
  });
  return found == tables.end() ? nullptr : &*found;
}

template <typename Part>
const Part* part_named(const std::vector<Part>& parts, const std::string& name) {
  const auto found =
      std::find_if(parts.begin(), parts.end(), [&](const Part& p) { return p.name == name; });
  return found == parts.end() ? nullptr : &*found;
}

// PostgreSQL: a key of the target's that another schema's foreign key
// stands on cannot go, as the server keeps its index while the foreign key
// needs it, and the script changes nothing of other schemas. The source
// takes the target's key (a primary key with its columns' NOT NULL, in
// place of its own), so no statement touches it, and the difference is
// named.
std::vector<DiffWarning> keep_keys_held_elsewhere(std::vector<DiffTable>& source,
                                                  const std::vector<DiffTable>& target) {
  std::vector<DiffWarning> out;
  for (const DiffTable& t : target) {
    const std::string& table = t.structure.object.name;
    DiffTable* s = diff_table_named(source, table);
    if (s == nullptr) continue;
    TableStructure& mine = s->structure;
    std::set<std::string> done;
    for (const DiffTable::HeldElsewhere& held : t.held_elsewhere) {
      if (held.index.empty() || !done.insert(held.index).second) continue;
      const IndexInfo* index = part_named(t.structure.indexes, held.index);
      if (index == nullptr) continue;
      const ConstraintInfo* key = part_named(t.structure.constraints, held.index);
      const IndexInfo* own_index = part_named(mine.indexes, held.index);
      const ConstraintInfo* own_key = part_named(mine.constraints, held.index);
      if (own_index != nullptr && own_index->columns == index->columns &&
          own_index->unique == index->unique && own_index->primary == index->primary &&
          (key == nullptr) == (own_key == nullptr) &&
          (key == nullptr || key->kind == own_key->kind)) {
        continue;
      }
      // A primary key of another name over the same columns is renamed, which
      // the foreign keys on it allow.
      if (index->primary &&
          std::any_of(mine.indexes.begin(), mine.indexes.end(), [&](const IndexInfo& i) {
            return i.primary && i.columns == index->columns;
          })) {
        continue;
      }
      std::vector<std::string> holders;
      for (const DiffTable::HeldElsewhere& h : t.held_elsewhere) {
        if (h.index == held.index) holders.push_back(h.what);
      }
      const std::string property =
          own_index != nullptr || own_key != nullptr ? "definition" : "presence";
      if (index->primary) {
        for (const ConstraintInfo& c : mine.constraints) {
          if (c.kind != ConstraintKind::primary_key || c.name == held.index) continue;
          out.push_back(DiffWarning{
              "constraint", table, c.name, "presence",
              fmt::format("{}: the source's primary key {} is left out, as the target's {} stays.",
                          table, c.name, held.index)});
        }
        std::set<std::string> replaced;
        for (const ConstraintInfo& c : mine.constraints) {
          if (c.kind == ConstraintKind::primary_key) replaced.insert(c.name);
        }
        std::erase_if(mine.constraints,
                      [&](const ConstraintInfo& c) { return replaced.contains(c.name); });
        std::erase_if(mine.indexes,
                      [&](const IndexInfo& i) { return i.primary || replaced.contains(i.name); });
        for (StructureColumn& c : mine.columns) {
          const bool keyed = std::find(index->columns.begin(), index->columns.end(), c.name) !=
                             index->columns.end();
          if (keyed && c.nullable) {
            c.nullable = false;
            out.push_back(DiffWarning{"column", table, c.name, "nullability",
                                      fmt::format("{}: column {} stays NOT NULL under the target's "
                                                  "primary key {}, which the script leaves.",
                                                  table, c.name, held.index)});
          }
          c.primary_key = keyed;
        }
        mine.row_identity = t.structure.row_identity;
        mine.full_row_key = t.structure.full_row_key;
        s->key_roles = t.key_roles;
      }
      // The columns under it stay too, as the server drops no column a
      // foreign key's index needs.
      for (const std::string& column : index->columns) {
        const auto named = [&](const StructureColumn& c) { return c.name == column; };
        const auto theirs =
            std::find_if(t.structure.columns.begin(), t.structure.columns.end(), named);
        if (theirs == t.structure.columns.end() ||
            std::any_of(mine.columns.begin(), mine.columns.end(), named)) {
          continue;
        }
        mine.columns.push_back(*theirs);
        out.push_back(
            DiffWarning{"column", table, column, "presence",
                        fmt::format("{}: column {} stays under {} {}, which the script leaves.",
                                    table, column, key != nullptr ? "key" : "index", held.index)});
      }
      std::erase_if(mine.indexes, [&](const IndexInfo& i) { return i.name == held.index; });
      std::erase_if(mine.constraints,
                    [&](const ConstraintInfo& c) { return c.name == held.index; });
      mine.indexes.push_back(*index);
      if (key != nullptr) mine.constraints.push_back(*key);
      out.push_back(DiffWarning{
          key != nullptr ? "constraint" : "index", table, held.index, property,
          fmt::format("{}: {} of other schemas stands on {} {}, so the server refuses to drop or "
                      "change it; the script leaves it as the target has it: change those first, "
                      "then compare again.",
                      table, fmt::join(holders, ", "), key != nullptr ? "key" : "index",
                      held.index)});
    }
  }
  return out;
}

// PostgreSQL changes the type of no column in a partition key, the table's
// own or that of a partition divided again below it: the column keeps the
// target's type, named on the table and on its partitions of the schema.
std::vector<DiffWarning> keep_partition_key_types(std::vector<DiffTable>& source,
                                                  const DiffSideTables& target,
                                                  const std::string& target_schema) {
  std::vector<DiffWarning> out;
  std::set<std::pair<std::string, std::string>> done;
  for (const std::vector<std::string>& row : target.partition_key_columns) {
    if (row.size() < 3 || done.contains({row[0], row[1]})) continue;
    DiffTable* s = diff_table_named(source, row[0]);
    const auto t =
        std::find_if(target.tables.begin(), target.tables.end(),
                     [&](const DiffTable& x) { return x.structure.object.name == row[0]; });
    if (s == nullptr || t == target.tables.end()) continue;
    const auto named = [&](const StructureColumn& c) { return c.name == row[1]; };
    const auto mine = std::find_if(s->structure.columns.begin(), s->structure.columns.end(), named);
    const auto theirs =
        std::find_if(t->structure.columns.begin(), t->structure.columns.end(), named);
    if (mine == s->structure.columns.end() || theirs == t->structure.columns.end() ||
        normalize_sql_text(mine->data_type) == normalize_sql_text(theirs->data_type)) {
      continue;
    }
    done.insert({row[0], row[1]});
    out.push_back(DiffWarning{
        "column", row[0], row[1], "type",
        fmt::format("{}: column {} is in the partition key of {}, and PostgreSQL changes the type "
                    "of no such column; the script leaves it {}: make the table and its "
                    "partitions again to change it.",
                    row[0], row[1], row[2], theirs->data_type)});
    mine->data_type = theirs->data_type;
    const std::function<void(const std::vector<TableStructure::Partition>&)> below =
        [&](const std::vector<TableStructure::Partition>& partitions) {
          for (const TableStructure::Partition& p : partitions) {
            if (p.object.schema == target_schema) {
              out.push_back(DiffWarning{
                  "column", p.object.name, row[1], "type",
                  fmt::format("{}: column {} keeps type {} with its partitioned table {}.",
                              p.object.name, row[1], theirs->data_type, row[0])});
            }
            const auto divided = t->divided.find(p.object.name);
            if (p.partitioned && divided != t->divided.end()) below(divided->second.partitions);
          }
        };
    below(t->structure.partitions);
  }
  return out;
}

// PostgreSQL: a foreign key onto a table of another schema needs, on the
// target, that table with a unique key over the columns it refers to (the
// script makes nothing of other schemas). Where the target lacks it the
// server refuses the key, so the source's key gives way to the target's of
// its name, or to none, and is named.
std::vector<DiffWarning> leave_unreferable_keys(std::vector<DiffTable>& source,
                                                const DiffSideTables& target,
                                                const std::string& source_schema,
                                                const std::string& target_schema) {
  std::vector<DiffWarning> out;
  for (DiffTable& s : source) {
    const std::string& table = s.structure.object.name;
    const DiffTable* t = nullptr;
    for (const DiffTable& x : target.tables) {
      if (x.structure.object.name == table) t = &x;
    }
    std::vector<std::string> unreferable;
    for (const ForeignKeyInfo& fk : s.structure.foreign_keys) {
      const std::string schema = fk.target.schema.value_or("");
      if (schema.empty() || schema == source_schema || schema == target_schema) continue;
      std::vector<std::string> columns = fk.target_columns;
      std::sort(columns.begin(), columns.end());
      const std::string keyed = fmt::format("{}", fmt::join(columns, ","));
      if (std::any_of(target.keys_elsewhere.begin(), target.keys_elsewhere.end(),
                      [&](const auto& row) {
                        return row.size() >= 3 && row[0] == schema && row[1] == fk.target.name &&
                               row[2] == keyed;
                      })) {
        continue;
      }
      unreferable.push_back(fk.name);
      const bool held = t != nullptr && part_named(t->structure.foreign_keys, fk.name) != nullptr;
      out.push_back(DiffWarning{
          "constraint", table, fk.name, held ? "definition" : "presence",
          fmt::format("{}: foreign key {} refers to {}.{} ({}), which the target's database lacks "
                      "or holds without a unique key over those columns, so the server would "
                      "refuse it; the script leaves it {}: make that key there first, then "
                      "compare again.",
                      table, fk.name, schema, fk.target.name, fmt::join(fk.target_columns, ", "),
                      held ? "as the target has it" : "out")});
    }
    for (const std::string& name : unreferable) {
      std::erase_if(s.structure.foreign_keys,
                    [&](const ForeignKeyInfo& f) { return f.name == name; });
      std::erase_if(s.structure.constraints,
                    [&](const ConstraintInfo& c) { return c.name == name; });
      if (t == nullptr) continue;
      if (const ForeignKeyInfo* kept = part_named(t->structure.foreign_keys, name)) {
        s.structure.foreign_keys.push_back(*kept);
      }
      if (const ConstraintInfo* kept = part_named(t->structure.constraints, name)) {
        s.structure.constraints.push_back(*kept);
      }
    }
  }
  return out;
}

}  // namespace

Result<json::RawJson> schema_change_preview(AppState& state, const std::string& session_id,
                                            const std::vector<SchemaChange>& changes) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(statements, schema_change_statements(lease.engine(), changes));
  return raw_reply(json::Value(schema_change_script(statements)));
}

Result<json::RawJson> apply_schema_changes(AppState& state, const std::string& session_id,
                                           const std::vector<SchemaChange>& changes,
                                           const std::optional<Confirmation>& confirmation) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  const Flavor flavor = engine.dialect().flavor();
  CV_QUERY_ASSIGN(statements, schema_change_statements(engine, changes));
  const std::string script = schema_change_script(statements);
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;

  WriteCheck check =
      statement_danger_reasons(session_statements(engine, script), script, engine.dialect().flavor());
  check.writes = true;
  if (check.reasons.empty() && std::any_of(changes.begin(), changes.end(), removes_rows)) {
    check.reasons.emplace_back("Deletes every row of the table.");
  }
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  if (!guard.proceed()) return needs_confirmation_reply(*guard.needs_confirmation);

  const auto start = SteadyClock::now();
  const std::string& database = first_database(changes);
  std::size_t next = 0;
  PlannedSource source = [&]() -> std::optional<PlannedItem> {
    if (next >= statements.size()) return std::nullopt;
    return PlannedItem(PlannedStatement{statements[next++], {}, std::nullopt});
  };
  Result<void> applied;
  {
    RunningStatement running(*lease);
    applied = engine.apply_changes(database, source);
    // The server may echo any statement of the script in its error.
    if (!applied) applied = std::unexpected(mask_statement_values(running.failure(std::move(applied.error())), script,
                                                                lease->saved_secrets()));
  }
  // Whatever ran may have changed a structure the grid or the editor holds.
  lease->schema_cache().clear();
  const std::uint64_t ran_ms = elapsed_ms(start);
  {
    HistoryRecorder history(state, connection, settings, database, flavor, lease->saved_secrets());
    Result<std::optional<std::int64_t>> outcome = std::optional<std::int64_t>();
    if (!applied) outcome = std::unexpected(applied.error());
    history.record(script, ran_ms, outcome);
    history.flush();
  }
  if (!applied) return std::unexpected(std::move(applied.error()));
  const std::uint64_t duration_ms = elapsed_ms(start);
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("status", "done");
    w.key("value").begin_object();
    w.field("statements", static_cast<std::uint64_t>(statements.size()));
    w.field("duration_ms", duration_ms);
    w.end_object();
    w.end_object();
  });
}

Result<json::RawJson> create_object_sql(AppState& state, const std::string& session_id,
                                        const std::string& kind, const std::string& name) {
  const std::optional<ContainerKind> container = container_kind_from_name(kind);
  if (!container) {
    return std::unexpected(AppError::invalid_input("Choose a schema or a database to create."));
  }
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(statement, create_container_statement(lease.engine().dialect(), *container, name));
  return raw_reply(json::Value(std::move(statement)));
}

Result<DiffSideTables> load_schema_diff_side(const AppState& state, const DiffSide& side,
                                             const std::atomic<bool>& abandoned, const CancelFlag& cancel) {
  CV_QUERY_ASSIGN(settings, state.load_settings());
  CV_QUERY_ASSIGN(opened, open_compare_side(state, side.connection_id));
  EngineSession& engine = *opened.established.session;
  const Flavor flavor = engine.dialect().flavor();
  const EngineKind kind = opened.connection.config.engine;
  auto read = [&]() -> Result<DiffSideTables> {
    // PostgreSQL prints every name the search path does not reach
    // qualified: with nothing on it (pg_catalog aside), a view's, default's,
    // check's, index's or trigger's text names each object by its schema,
    // so the script binds it there, not to an object of the target's
    // schema spelt alike. The session is the diff's own. A server that
    // refuses the setting is read as its path stands.
    if (flavor == Flavor::postgres && kind == EngineKind::postgres) {
      (void)catalogue_rows(engine, side.database, "select pg_catalog.set_config('search_path', '', false)");
    }
    CV_QUERY_ASSIGN(tables, read_diff_side_tables(engine, side, abandoned));
    DiffSideTables out{flavor, std::move(tables)};
    // What other databases' foreign keys refer to, which the script cannot
    // drop and which a change of engine must not leave without their table.
    if (flavor == Flavor::mysql) {
      if (auto referrers = read_mysql_referrers(engine, side.database, out.tables); !referrers) {
        out.referrers_error = referrers.error().message;
      }
    }
    Result<std::vector<DiffObject>> objects = std::vector<DiffObject>{};
    if (flavor == Flavor::postgres && kind == EngineKind::postgres && side.schema) {
      Result<void> collations = read_pg_collations(engine, side, *side.schema, out.tables);
      if (collations) collations = read_pg_column_views(engine, side, *side.schema, out.tables);
      if (collations) collations = read_pg_lineage(engine, side, *side.schema, out.tables);
      if (collations) collations = read_pg_bonds_elsewhere(engine, side, *side.schema, out);
      if (collations) collations = read_pg_beside_objects(engine, side, *side.schema, out.tables);
      objects = collations ? read_pg_objects(engine, side, *side.schema)
                           : Result<std::vector<DiffObject>>(std::unexpected(std::move(collations.error())));
      if (objects) {
        const std::string schema = engine.dialect().string_literal(*side.schema);
        auto extensions = catalogue_rows(engine, side.database, "select extname from pg_extension");
        auto columns = extensions ? catalogue_rows(engine, side.database, fmt::format(
            "select c.relname, a.attname, e.extname from pg_attribute a join pg_class c on c.oid = a.attrelid "
            "join pg_namespace n on n.oid = c.relnamespace join pg_type t on t.oid = a.atttypid join pg_depend d "
            "on d.classid = 'pg_type'::regclass and d.objid in (t.oid, t.typelem, t.typbasetype) and d.deptype = 'e' "
            "join pg_extension e on e.oid = d.refobjid where n.nspname = {} and c.relkind in ('r', 'p') and "
            "a.attnum > 0 and not a.attisdropped", schema))
                                  : decltype(extensions)(std::unexpected(std::move(extensions.error())));
        // What stands on a column through pg_depend: an index (its own,
        // not a key's) or a constraint, of this table or another.
        auto uses = columns ? catalogue_rows(engine, side.database, fmt::format(
            "select distinct c.relname, a.attname, case when k.oid is null then 'index' else 'constraint' end, "
            "coalesce(o.relname, c.relname), coalesce(k.conname, i.relname) from pg_attribute a join pg_class c on "
            "c.oid = a.attrelid join pg_namespace n on n.oid = c.relnamespace join pg_depend d on d.refclassid = "
            "'pg_class'::regclass and d.refobjid = c.oid and d.refobjsubid = a.attnum left join pg_class i on "
            "d.classid = 'pg_class'::regclass and i.oid = d.objid and i.relkind in ('i', 'I') and not exists (select 1 "
            "from pg_constraint x where x.conindid = i.oid and x.conrelid = c.oid and x.contype in ('p', 'u', 'x')) "
            "left join pg_constraint k on d.classid = 'pg_constraint'::regclass and k.oid = d.objid left join "
            "pg_class o on o.oid = k.conrelid where n.nspname = {} and (i.oid is not null or k.oid is not null)",
            schema))
                           : decltype(columns)(std::unexpected(std::move(columns.error())));
        if (!uses) {
          objects = std::unexpected(std::move(uses.error()));
        } else {
          for (auto& row : *extensions) out.extensions.push_back(std::move(row[0]));
          out.extension_columns = std::move(*columns);
          out.extension_column_uses = std::move(*uses);
        }
      }
      read_pg_whereabouts(engine, side, *side.schema, out);
      if (objects) {
        auto facts = read_pg_facts(engine, side, *side.schema);
        if (facts) {
          out.facts = std::move(*facts);
        } else {
          objects = std::unexpected(std::move(facts.error()));
        }
      }
    } else if (flavor == Flavor::mysql && (kind == EngineKind::mariadb || kind == EngineKind::mysql)) {
      objects = read_mysql_objects(engine, side, kind == EngineKind::mariadb);
      read_mysql_visibility(engine, side, kind == EngineKind::mariadb, out);
    } else {
      return out;
    }
    // Objects that cannot be read (a privilege missing) are named as such,
    // never taken for objects that agree.
    if (objects) {
      out.objects = std::move(*objects);
      out.objects_read = true;
    } else {
      out.objects_error = objects.error().message;
    }
    return out;
  };
  // A table another session holds may keep the catalogue's reads waiting.
  auto loaded = read_for_user(engine, effective_timeout_secs(settings), cancel, read);
  (void)engine.close();
  return loaded;
}

Result<json::RawJson> schema_diff(AppState& state, const DiffSide& source, const DiffSide& target,
                                  const std::optional<std::string>& job_id) {
  CancelFlag cancel;
  if (job_id) {
    CV_QUERY_ASSIGN(job, state.transfers().register_transfer(*job_id, "A schema diff", "nothing was changed"));
    cancel = job.cancel;
  }
  // The first side to fail decides the answer; the other stops at its next
  // table instead of reading on for nothing.
  std::atomic<bool> failed{false};
  auto load = [&](const DiffSide& side) {
    auto loaded = load_schema_diff_side(state, side, failed, cancel);
    if (!loaded) failed.store(true);
    return loaded;
  };
  std::future<Result<DiffSideTables>> target_load =
      std::async(std::launch::async, [&] { return load(target); });
  Result<DiffSideTables> source_side = load(source);
  Result<DiffSideTables> target_side = target_load.get();
  if (job_id) state.transfers().finish_transfer(*job_id);
  if (cancel && cancel->load() && (!source_side || !target_side)) {
    return std::unexpected(AppError::cancelled("The schema diff was cancelled."));
  }
  if (!source_side && !target_side && target_failed_first(source_side.error(), target_side.error())) {
    return std::unexpected(std::move(target_side.error()));
  }
  if (!source_side) return std::unexpected(std::move(source_side.error()));
  if (!target_side) return std::unexpected(std::move(target_side.error()));
  if (source_side->flavor != target_side->flavor) {
    return std::unexpected(AppError::invalid_input(
        "Both sides must use the same query language (e.g. PostgreSQL, MySQL/MariaDB or CQL for "
        "Cassandra/ScyllaDB)."));
  }
  // PostgreSQL: a column of an extension's type the target's database
  // lacks cannot be made there: it is left out (or as the target has it),
  // and named.
  std::vector<DiffWarning> extension_warnings;
  for (const std::vector<std::string>& use : source_side->extension_columns) {
    if (use.size() < 3 || std::find(target_side->extensions.begin(), target_side->extensions.end(), use[2]) !=
                              target_side->extensions.end()) {
      continue;
    }
    const auto named = [&](const DiffTable& t) { return t.structure.object.name == use[0]; };
    const auto table = std::find_if(source_side->tables.begin(), source_side->tables.end(), named);
    if (table == source_side->tables.end()) continue;
    auto& columns = table->structure.columns;
    const auto column =
        std::find_if(columns.begin(), columns.end(), [&](const StructureColumn& c) { return c.name == use[1]; });
    if (column == columns.end()) continue;
    const auto there = std::find_if(target_side->tables.begin(), target_side->tables.end(), named);
    const StructureColumn* kept = nullptr;
    if (there != target_side->tables.end()) {
      for (const StructureColumn& c : there->structure.columns) {
        if (c.name == use[1]) kept = &c;
      }
    }
    extension_warnings.push_back(DiffWarning{
        "column", use[0], use[1], kept != nullptr ? "type" : "presence",
        fmt::format("{}: column {} is of type {}, which extension {} brings, and the target's database lacks it; "
                    "the script leaves the column {}. Create the extension there, then compare again.",
                    use[0], use[1], column->data_type, use[2], kept != nullptr ? "as it is" : "out")});
    if (kept != nullptr) {
      column->data_type = kept->data_type;
      continue;
    }
    columns.erase(column);
    // What stands on the column left out cannot be made either.
    for (const std::vector<std::string>& on : source_side->extension_column_uses) {
      if (on.size() < 5 || on[0] != use[0] || on[1] != use[1]) continue;
      const auto owner = std::find_if(source_side->tables.begin(), source_side->tables.end(),
                                      [&](const DiffTable& t) { return t.structure.object.name == on[3]; });
      if (owner == source_side->tables.end()) continue;
      TableStructure& structure = owner->structure;
      const auto before = structure.indexes.size() + structure.constraints.size() + structure.foreign_keys.size();
      std::erase_if(structure.indexes, [&](const IndexInfo& i) { return i.name == on[4]; });
      std::erase_if(structure.constraints, [&](const ConstraintInfo& c) { return c.name == on[4]; });
      std::erase_if(structure.foreign_keys, [&](const ForeignKeyInfo& f) { return f.name == on[4]; });
      if (before == structure.indexes.size() + structure.constraints.size() + structure.foreign_keys.size()) continue;
      extension_warnings.push_back(DiffWarning{
          on[2], on[3], on[4], "presence",
          fmt::format("{}: {} {} stands on column {}.{}, which the script leaves out; it is left out too.", on[3],
                      on[2], on[4], use[0], use[1])});
    }
  }
  // What other schemas bind on the target is read only with its objects.
  if (source_side->flavor == Flavor::postgres && source_side->objects_read &&
      target_side->objects_read && source.schema && target.schema) {
    std::vector<DiffWarning> bound =
        keep_keys_held_elsewhere(source_side->tables, target_side->tables);
    std::vector<DiffWarning> typed =
        keep_partition_key_types(source_side->tables, *target_side, *target.schema);
    std::vector<DiffWarning> referable =
        leave_unreferable_keys(source_side->tables, *target_side, *source.schema, *target.schema);
    for (std::vector<DiffWarning>* part : {&bound, &typed, &referable}) {
      for (DiffWarning& w : *part) extension_warnings.push_back(std::move(w));
    }
  }
  const SqlDialect& dialect = dialect_for_flavor(source_side->flavor);
  // A MariaDB or MySQL database is its own schema: a side's schema left
  // empty (as the screen sends it) or naming the database is the database
  // itself; any other name would qualify the script's objects by a name
  // that is neither side's.
  const auto own_side = [&](const DiffSide& side) -> Result<DiffSide> {
    if (source_side->flavor != Flavor::mysql || !side.schema) return side;
    if (!side.schema->empty() && *side.schema != side.database) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "A MariaDB or MySQL database has no schemas: leave the schema of {} empty, or give the database's name.",
          side.database)));
    }
    DiffSide out = side;
    out.schema.reset();
    return out;
  };
  CV_QUERY_ASSIGN(source_own, own_side(source));
  CV_QUERY_ASSIGN(target_own, own_side(target));
  std::vector<DiffWarning> hidden_warnings =
      leave_hidden_alone(*source_side, *target_side, source.database, target.database);
  if (source_side->flavor == Flavor::postgres) {
    judge_partition_bounds(state, target_own, source_side->tables, target_side->tables);
  }
  const DiffAddress source_address{source_own.database, source_own.schema, source_side->identity,
                                   source_side->schemas, source_side->relations, source_side->relations_read};
  const DiffAddress target_address{target_own.database, target_own.schema, target_side->identity,
                                   target_side->schemas, target_side->relations, target_side->relations_read};
  CV_QUERY_ASSIGN(diff, source_side->objects_read && target_side->objects_read
                            ? compare_schema_models(dialect, source_side->tables, target_side->tables,
                                                    source_address, target_address, source_side->objects,
                                                    target_side->objects)
                            : compare_schema_models(dialect, source_side->tables, target_side->tables,
                                                    source_address, target_address));
  if (source_side->objects_read && target_side->objects_read) {
    read_facts_the_source_uses(state, target_own, *source_side, *target_side);
    warn_fact_differences(*source_side, *target_side, diff);
  }
  for (DiffWarning& w : extension_warnings) diff.warnings.push_back(std::move(w));
  for (DiffWarning& w : hidden_warnings) diff.warnings.push_back(std::move(w));
  if (source_side->referrers_error) {
    diff.warnings.push_back(
        unread_referrers_warning("source", source.database, *source_side->referrers_error));
  }
  if (target_side->referrers_error) {
    diff.warnings.push_back(
        unread_referrers_warning("target", target.database, *target_side->referrers_error));
  }
  for (const DiffSideTables* side : {&*source_side, &*target_side}) {
    if (side->objects_error.empty()) continue;
    const bool is_source = side == &*source_side;
    diff.warnings.push_back(DiffWarning{
        "schema", "", is_source ? source.database : target.database, "objects",
        fmt::format("The {}'s triggers, routines, types, views and comments could not be read ({}); they are not "
                    "compared.",
                    is_source ? "source" : "target", side->objects_error)});
  }
  warn_row_failures(state, target_own, dialect, diff);
  // A script that fails halfway leaves a PostgreSQL target as it was.
  if (source_side->flavor == Flavor::postgres && !diff.sql.empty()) {
    // Function bodies are read when they run, as a dump does: a function
    // may read a table the script makes after it.
    // Its names are the schema's only: run on another database it would
    // change that one, so it stops there first.
    const std::string check = postgres_database_check(dialect, target_own.database);
    diff.sql = "BEGIN;\n\nSET LOCAL check_function_bodies = off;\n\n" + (check.empty() ? "" : check + "\n") +
               diff.sql + "\nCOMMIT;\n";
  }
  return json_reply([&](json::Writer& w) {
    w.begin_object()
        .field("items", diff.items)
        .field("sql", diff.sql)
        .field("warnings", warning_texts(diff))
        .field("warning_subjects", diff.warnings)
        .end_object();
  });
}

Result<json::RawJson> framework_migrations(AppState& state, const std::string& session_id,
                                           const std::string& database,
                                           const std::optional<std::string>& schema) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  CV_QUERY_ASSIGN(model, engine.schema_model(database, schema));
  const SqlDialect& dialect = engine.dialect();
  const CellLimits limits{262144, 32};
  json::RawJson reply;
  json::Writer w(reply.text);
  w.begin_array();
  for (const SchemaTable& table : model.tables) {
    const MigrationFramework* framework = match_migration_table(table);
    if (framework == nullptr) continue;
    const std::string sql = migration_history_query(dialect, *framework, table);
    Result<ResultPage> page = engine.query_page(table.object.database, sql, {}, limits);
    w.begin_object();
    w.field("framework", framework->name);
    w.field("table", table.object);
    w.key("entries").begin_array();
    if (page) {
      for (const CellRow& row : page->rows) write_migration_entry(w, row);
    }
    w.end_array();
    // One table that cannot be read is named with the server's reason; the
    // other tables are still answered.
    if (!page) w.field("warning", fmt::format("Could not read {}: {}", table.object.name, page.error().message));
    w.end_object();
  }
  w.end_array();
  return reply;
}

}  // namespace cv::app
