// The explorer tree, search, structure and definitions of a keyspace, read
// from the schema tables with the session's catalog reads.
#include "engines/cassandra/catalog.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/json/value.hpp"
#include "core/redact.hpp"
#include "engines/cassandra/session.hpp"

namespace cv::cassandra {
namespace {

// Turns rows of the `system_schema` tables and of `system.size_estimates` into tree nodes, search
// hits, table structures and CQL definitions. Rows arrive from `catalog_rows` as optional texts
// addressed by their place in the SELECT list, so a query and the cell indexes that read it must
// change together; a missing or null cell reads as empty text. `read_table_columns` sorts columns
// into key order, and the key and clause builders depend on that order. Reads an operation cannot
// do without return their error, while side reads such as size estimates just leave their part
// out. The session state written here is `user_types_`, replaced under its mutex.
std::string cell(const TextRow& row, std::size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

// The whole cell must be a number: null, empty, overflowing or partly numeric text such as `12x`
// gives no value. Callers then pick their own fallback, 0 for sizes and -1 for positions.
std::optional<std::int64_t> cell_int(const TextRow& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return std::nullopt;
  std::int64_t value = 0;
  const std::string& s = *row[i];
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string quoted(std::string_view name) { return cql_dialect().quote_if_needed(name); }

// Sort weight that puts partition key columns first, then clustering, static and all other kinds.
// Positions are counted separately within each key part, so they can only be compared between
// columns of equal rank.
int key_rank(std::string_view kind) {
  if (kind == "partition_key") return 0;
  if (kind == "clustering") return 1;
  if (kind == "static") return 2;
  return 3;
}

// A prefix match, so `system_schema` counts as well as `system` itself. The tree sorts these
// keyspaces last, and search leaves them out.
bool is_system_keyspace(std::string_view name) { return name.starts_with("system") || name == "audit"; }

// The keyspace goes into `ref.database`. A keyspace's own node carries its name in both places,
// and `list_children` reads it back from `ref.name` for that kind.
ObjectNode node(ObjectKind kind, std::string keyspace, std::string name) {
  ObjectNode n;
  n.ref.kind = kind;
  n.ref.database = std::move(keyspace);
  n.ref.name = std::move(name);
  return n;
}

// The label becomes `ref.name`, which `list_children` compares with "types" when the group is
// opened, so the two must stay in step. The member count travels in `row_estimate`; it is clamped
// at 0 first, because a negative count would turn into a huge unsigned number.
ObjectNode group_node(const std::string& keyspace, std::string label, std::int64_t count) {
  ObjectNode n = node(ObjectKind::group, keyspace, std::move(label));
  n.row_estimate = static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
  n.expandable = true;
  return n;
}

std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  // A product with a zero factor cannot overflow, so both signs are meaningful here: equal signs
  // saturate upwards, different signs downwards. For example, 2^40 × 2^30 gives INT64_MAX.
  return (a < 0) == (b < 0) ? INT64_MAX : INT64_MIN;
}

std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // A sum overflows only when both operands have the same sign, so looking at `b` alone is enough.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

std::string cql_string(std::string_view text) { return cql_dialect().string_literal(text); }

// A custom index (SAI, SASI and the like) names its class among its options:
// " USING 'class'" and the other options but the target, so the definition
// makes the same index again; empty for a built-in index.
std::string custom_index_clause(const json::Value::Object& options) {
  std::string class_name;
  std::vector<std::string> others;
  // Values are read as strings without a check here; `describe_object` calls this only after it
  // has found that all options are strings.
  for (const json::Member& m : options) {
    if (m.key == "class_name") {
      class_name = m.value.as_string();
    } else if (m.key != "target") {
      others.push_back(fmt::format("{}: {}", cql_string(m.key), cql_string(m.value.as_string())));
    }
  }
  if (class_name.empty()) return "";
  std::string out = fmt::format(" USING {}", cql_string(class_name));
  // The doubled braces print literal ones around the joined pairs, as in ` USING 'C' WITH OPTIONS
  // = {'mode': 'x'}`.
  if (!others.empty()) out += fmt::format(" WITH OPTIONS = {{{}}}", fmt::join(others, ", "));
  return out;
}

}  // namespace

// Null, malformed JSON and anything but an array all give an empty list, so a caller cannot tell
// them from a list that is really empty.
std::vector<std::string> parse_json_text_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto value = json::parse(*text);
  if (!value || !value->is_array()) return out;
  for (const json::Value& item : value->as_array()) {
    // One item that is not a string discards the whole list. Callers pair names with types by
    // index, and skipping a single item would shift each later pair.
    if (!item.is_string()) return {};
    out.push_back(item.as_string());
  }
  return out;
}

// Each part is quoted by itself; quoting the joined text would make the dot part of one
// identifier.
std::string cql_qualified_name(std::string_view keyspace, std::string_view name) {
  return fmt::format("{}.{}", quoted(keyspace), quoted(name));
}

// The input order is kept, so the columns must already be sorted as `read_table_columns` returns
// them. Otherwise the clauses built from the roles would name the key in the wrong order.
std::vector<KeyRole> key_roles_from_columns(const std::vector<CqlColumn>& columns) {
  std::vector<KeyRole> out;
  for (const CqlColumn& c : columns) {
    if (c.kind == "partition_key") out.push_back({c.name, KeyRoleKind::partition, c.descending});
    if (c.kind == "clustering") out.push_back({c.name, KeyRoleKind::clustering, c.descending});
  }
  return out;
}

// `mark_descending` is for display only: CQL takes no DESC inside PRIMARY KEY, so the definitions
// pass false and state the order in a CLUSTERING ORDER clause. With partition columns a, b and
// clustering column c the result is `PRIMARY KEY ((a, b), c)`; with a alone it is `PRIMARY KEY
// (a)`.
std::string primary_key_clause(const std::vector<KeyRole>& keys, bool mark_descending) {
  std::vector<std::string> partition, clustering;
  for (const KeyRole& k : keys) {
    if (k.role == KeyRoleKind::partition) partition.push_back(quoted(k.column));
    else clustering.push_back(quoted(k.column) + (k.descending && mark_descending ? " DESC" : ""));
  }
  // A partition key of several columns needs its own parentheses, as `(a, b, c)` would make b a
  // clustering column.
  std::string part = partition.size() == 1 ? partition[0] : fmt::format("({})", fmt::join(partition, ", "));
  if (clustering.empty()) return fmt::format("PRIMARY KEY ({})", part);
  return fmt::format("PRIMARY KEY ({}, {})", part, fmt::join(clustering, ", "));
}

// Ascending columns are written out too, so the clause lists the clustering columns completely and
// in key order.
std::vector<std::string> clustering_order_items(const std::vector<KeyRole>& keys) {
  std::vector<std::string> out;
  for (const KeyRole& k : keys) {
    if (k.role == KeyRoleKind::clustering) out.push_back(fmt::format("{} {}", quoted(k.column), k.descending ? "DESC" : "ASC"));
  }
  return out;
}

// The text covers columns, static markers, the key and the clustering order, and no other table
// options. `object_definition` uses it when DESCRIBE gives no text.
std::string create_table_text(std::string_view keyspace, std::string_view name, const std::vector<CqlColumn>& columns) {
  std::vector<std::string> lines;
  for (const CqlColumn& c : columns) {
    lines.push_back(fmt::format("  {} {}{}", quoted(c.name), c.type, c.kind == "static" ? " STATIC" : ""));
  }
  const std::vector<KeyRole> keys = key_roles_from_columns(columns);
  lines.push_back(fmt::format("  {}", primary_key_clause(keys, false)));
  const std::vector<std::string> order = clustering_order_items(keys);
  // A table without clustering columns gets no WITH clause at all, since an empty order list is
  // not valid CQL.
  const std::string clustering =
      order.empty() ? "" : fmt::format(" WITH CLUSTERING ORDER BY ({})", fmt::join(order, ", "));
  return fmt::format("CREATE TABLE {} (\n{}\n){};", cql_qualified_name(keyspace, name), fmt::join(lines, ",\n"),
                     clustering);
}

std::string create_view_text(std::string_view keyspace, std::string_view name, std::string_view base,
                             std::string_view where, bool all_columns, const std::vector<CqlColumn>& columns) {
  std::vector<std::string> selected;
  for (const CqlColumn& c : columns) selected.push_back(quoted(c.name));
  const std::vector<KeyRole> keys = key_roles_from_columns(columns);
  const std::vector<std::string> order = clustering_order_items(keys);
  const std::string clustering =
      order.empty() ? "" : fmt::format("\n  WITH CLUSTERING ORDER BY ({})", fmt::join(order, ", "));
  // `where` goes in as it stands, because it is a finished CQL condition and not a name or value
  // to quote. `*` replaces the column list when the view includes all columns of its base.
  return fmt::format("CREATE MATERIALIZED VIEW {} AS\n  SELECT {}\n  FROM {}\n  WHERE {}\n  {}{};",
                     cql_qualified_name(keyspace, name),
                     all_columns ? std::string("*") : fmt::format("{}", fmt::join(selected, ", ")),
                     cql_qualified_name(keyspace, base), where, primary_key_clause(keys, false), clustering);
}

// ---- reads ------------------------------------------------------------------

std::map<std::string, SizeEstimate> read_size_estimates(CassandraSession& session, const std::string& keyspace) {
  Result<std::vector<TextRow>> rows = session.catalog_rows(
      "SELECT table_name, partitions_count, mean_partition_size FROM system.size_estimates WHERE keyspace_name = ?",
      {keyspace});
  // A failed read gives an empty map, the same as a keyspace without estimates, so missing sizes
  // never stop the callers.
  if (!rows) return {};
  return fold_size_estimates(*rows);
}

// The source holds one row per token range, so a table's rows are added up. Ranges of 10
// partitions averaging 100 bytes and 5 averaging 200 give 15 partitions and 1000 + 1000 = 2000
// bytes. Unreadable numbers count as 0, and sums stop at the 64-bit limit instead of wrapping.
std::map<std::string, SizeEstimate> fold_size_estimates(const std::vector<TextRow>& rows) {
  std::map<std::string, SizeEstimate> out;
  for (const TextRow& row : rows) {
    SizeEstimate& e = out[cell(row, 0)];
    const std::int64_t p = cell_int(row, 1).value_or(0);
    const std::int64_t m = cell_int(row, 2).value_or(0);
    e.partitions = saturating_sum(e.partitions, p);
    e.bytes = saturating_sum(e.bytes, saturating_product(p, m));
  }
  return out;
}

// Also serves materialized views, whose columns are listed in the same table. The result is in key
// order, on which the role and clause builders rely.
Result<std::vector<CqlColumn>> read_table_columns(CassandraSession& session, const std::string& keyspace,
                                                  const std::string& table) {
  Result<std::vector<TextRow>> rows = session.catalog_rows(
      "SELECT column_name, kind, position, clustering_order, type FROM system_schema.columns "
      "WHERE keyspace_name = ? AND table_name = ?",
      {keyspace, table});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A table has at least one column, so an empty result means that the table itself is missing.
  if (rows->empty()) {
    return std::unexpected(
        AppError::not_found(redact_secrets(fmt::format("{} does not exist.", cql_qualified_name(keyspace, table)))));
  }
  std::vector<CqlColumn> out;
  for (const TextRow& row : *rows) {
    CqlColumn c;
    c.name = cell(row, 0);
    c.kind = cell(row, 1);
    c.position = cell_int(row, 2).value_or(-1);
    std::string order = cell(row, 3);
    // Folded to lower case so that `DESC` and `desc` both count as descending; other texts leave
    // the column ascending.
    for (char& ch : order) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    c.descending = order == "desc";
    c.type = cell(row, 4);
    out.push_back(std::move(c));
  }
  // Rank is compared before position because the first partition column and the first clustering
  // column both have position 0. The name settles ties among columns that share a position.
  std::stable_sort(out.begin(), out.end(), [](const CqlColumn& a, const CqlColumn& b) {
    return std::tuple(key_rank(a.kind), a.position, std::string_view(a.name)) <
           std::tuple(key_rank(b.kind), b.position, std::string_view(b.name));
  });
  return out;
}

// ---- the session's catalog operations ---------------------------------------

Result<std::vector<ObjectNode>> CassandraSession::list_children(const std::optional<ObjectRef>& parent) {
  // Serves three levels: no parent lists the keyspaces, a keyspace lists its tables, views and
  // groups, and a group lists its members. A parent of another kind gives an empty list, not an
  // error.
  std::vector<ObjectNode> out;
  if (!parent) {
    Result<std::vector<TextRow>> rows = catalog_rows("SELECT keyspace_name FROM system_schema.keyspaces");
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> names;
    for (const TextRow& row : *rows) names.push_back(cell(row, 0));
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      // False sorts before true, so a user keyspace named `zoo` still comes ahead of `system`.
      return std::pair(is_system_keyspace(a), std::string_view(a)) < std::pair(is_system_keyspace(b), std::string_view(b));
    });
    const std::string current = current_keyspace();
    for (std::string& name : names) {
      ObjectNode n = node(ObjectKind::database, name, name);
      n.expandable = true;
      n.current = name == current;
      out.push_back(std::move(n));
    }
    return out;
  }
  const std::string& keyspace = parent->kind == ObjectKind::database ? parent->name : parent->database;
  if (parent->kind == ObjectKind::database) {
    Result<std::vector<TextRow>> tables =
        catalog_rows("SELECT table_name, comment FROM system_schema.tables WHERE keyspace_name = ?", {keyspace});
    if (!tables) return std::unexpected(std::move(tables.error()));
    Result<std::vector<TextRow>> views =
        catalog_rows("SELECT view_name FROM system_schema.views WHERE keyspace_name = ?", {keyspace});
    if (!views) return std::unexpected(std::move(views.error()));
    Result<std::vector<TextRow>> types =
        catalog_rows("SELECT type_name FROM system_schema.types WHERE keyspace_name = ?", {keyspace});
    if (!types) return std::unexpected(std::move(types.error()));
    // The function and aggregate reads are not checked for errors, unlike the three before them: a
    // failed one counts as zero below, and the tables and views are still listed.
    Result<std::vector<TextRow>> functions =
        catalog_rows("SELECT function_name FROM system_schema.functions WHERE keyspace_name = ?", {keyspace});
    Result<std::vector<TextRow>> aggregates =
        catalog_rows("SELECT aggregate_name FROM system_schema.aggregates WHERE keyspace_name = ?", {keyspace});
    const auto sizes = read_size_estimates(*this, keyspace);
    for (const TextRow& row : *tables) {
      ObjectNode n = node(ObjectKind::table, keyspace, cell(row, 0));
      if (std::string comment = cell(row, 1); !comment.empty()) n.comment = std::move(comment);
      // The estimate counts partitions, not rows. Zero is treated as unknown and leaves the field
      // unset.
      if (auto it = sizes.find(n.ref.name); it != sizes.end() && it->second.partitions > 0) {
        n.row_estimate = static_cast<std::uint64_t>(it->second.partitions);
      }
      out.push_back(std::move(n));
    }
    for (const TextRow& row : *views) out.push_back(node(ObjectKind::materialized_view, keyspace, cell(row, 0)));
    // The groups are added only when they have members. The label is what the branch for opened
    // groups further down compares against.
    if (!types->empty()) out.push_back(group_node(keyspace, "types", static_cast<std::int64_t>(types->size())));
    const std::size_t routines = (functions ? functions->size() : 0) + (aggregates ? aggregates->size() : 0);
    if (routines > 0) out.push_back(group_node(keyspace, "functions", static_cast<std::int64_t>(routines)));
    return out;
  }
  if (parent->kind != ObjectKind::group) return out;
  if (parent->name == "types") {
    Result<std::vector<TextRow>> types =
        catalog_rows("SELECT type_name FROM system_schema.types WHERE keyspace_name = ?", {keyspace});
    if (!types) return std::unexpected(std::move(types.error()));
    for (const TextRow& row : *types) out.push_back(node(ObjectKind::type, keyspace, cell(row, 0)));
    return out;
  }
  // A group other than "types" lands here and lists functions and aggregates together. Column and
  // table names cannot be bound as `?`, so they are formatted in from this fixed list, while the
  // keyspace stays a bound value. If one read fails, the other is still listed.
  for (auto [column, table] : {std::pair{"function_name", "functions"}, std::pair{"aggregate_name", "aggregates"}}) {
    Result<std::vector<TextRow>> rows = catalog_rows(
        fmt::format("SELECT {}, argument_types FROM system_schema.{} WHERE keyspace_name = ?", column, table),
        {keyspace});
    if (!rows) continue;
    for (const TextRow& row : *rows) {
      ObjectNode n = node(ObjectKind::function, keyspace, cell(row, 0));
      // The argument types, joined as in `int, text`, go into `ref.parent`, which keeps overloads
      // with the same name apart.
      n.ref.parent = fmt::format("{}", fmt::join(parse_json_text_list(row.size() > 1 ? row[1] : std::nullopt), ", "));
      out.push_back(std::move(n));
    }
  }
  return out;
}

Result<std::vector<ObjectNode>> CassandraSession::search_objects(std::string_view text, std::uint32_t limit) {
  // The filter runs here on whole catalog lists: both sides are folded to ASCII lower case and
  // compared as substrings, so an empty text matches each name.
  std::string query(text);
  for (char& c : query) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::vector<ObjectNode> out;
  for (auto [cql, kind] : {std::pair{"SELECT keyspace_name, table_name FROM system_schema.tables", ObjectKind::table},
                           std::pair{"SELECT keyspace_name, view_name FROM system_schema.views",
                                     ObjectKind::materialized_view}}) {
    // Tables come first and may use up the limit, in which case the views are never queried. A
    // limit of 0 returns before the first read.
    if (out.size() >= limit) return out;
    Result<std::vector<TextRow>> rows = catalog_rows(cql);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const TextRow& row : *rows) {
      if (out.size() >= limit) return out;
      std::string name = cell(row, 1);
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower.find(query) == std::string::npos) continue;
      std::string keyspace = cell(row, 0);
      // Checked before the hit is added, so system objects do not use up the limit.
      if (is_system_keyspace(keyspace)) continue;
      out.push_back(node(kind, std::move(keyspace), std::move(name)));
    }
  }
  return out;
}

// Never returns an error: without estimates, or with zero partitions, the summary simply has no
// row estimate.
Result<ObjectSummary> CassandraSession::object_summary(const ObjectRef& object) {
  ObjectSummary summary;
  const auto sizes = read_size_estimates(*this, object.database);
  if (auto it = sizes.find(object.name); it != sizes.end() && it->second.partitions > 0) {
    summary.row_estimate = static_cast<std::uint64_t>(it->second.partitions);
  }
  return summary;
}

Result<ObjectDependencies> CassandraSession::object_dependencies(const ObjectRef& object) {
  // One read of the keyspace's views answers both directions: a view finds its base table under
  // `uses`, and a table finds the views built on it under `used_by`. Other kinds of object get
  // empty lists.
  Result<std::vector<TextRow>> rows = catalog_rows(
      "SELECT view_name, base_table_name FROM system_schema.views WHERE keyspace_name = ?", {object.database});
  if (!rows) return std::unexpected(std::move(rows.error()));
  ObjectDependencies out;
  for (const TextRow& row : *rows) {
    const std::string view = cell(row, 0);
    const std::string base = cell(row, 1);
    if (object.kind == ObjectKind::materialized_view && view == object.name) {
      out.uses.push_back({ObjectRef{ObjectKind::table, object.database, std::nullopt, base, std::nullopt}, "base table"});
    }
    if (object.kind == ObjectKind::table && base == object.name) {
      out.used_by.push_back({ObjectRef{ObjectKind::materialized_view, object.database, std::nullopt, view, std::nullopt},
                             "materialized view"});
    }
  }
  return out;
}

Result<SchemaModel> CassandraSession::schema_model(const std::optional<std::string>& database,
                                                   const std::optional<std::string>&) {
  // An empty name counts as absent and falls back to the session's current keyspace.
  const std::string keyspace = database && !database->empty() ? *database : current_keyspace();
  Result<std::vector<TextRow>> tables =
      catalog_rows("SELECT table_name FROM system_schema.tables WHERE keyspace_name = ?", {keyspace});
  if (!tables) return std::unexpected(std::move(tables.error()));
  // All columns of the keyspace come in one read and are matched to their tables by name in the
  // loop, which avoids a query per table.
  Result<std::vector<TextRow>> columns = catalog_rows(
      "SELECT table_name, column_name, kind, position, type FROM system_schema.columns WHERE keyspace_name = ?",
      {keyspace});
  if (!columns) return std::unexpected(std::move(columns.error()));
  constexpr std::size_t kMaxTables = 2000;
  SchemaModel model;
  // Set from the full count before the loop cuts it: 2001 tables give 2000 entries and a truncated
  // model.
  model.truncated = tables->size() > kMaxTables;
  for (std::size_t i = 0; i < tables->size() && i < kMaxTables; ++i) {
    const std::string name = cell((*tables)[i], 0);
    // Rank and position are kept beside the column only for sorting; the model receives just the
    // column.
    struct Ranked {
      int rank;
      std::int64_t position;
      SchemaColumn column;
    };
    std::vector<Ranked> ranked;
    for (const TextRow& row : *columns) {
      if (cell(row, 0) != name) continue;
      const std::string kind = cell(row, 2);
      // Static columns share rank 2 with regular ones here, because the model only separates key
      // from non-key columns. The two flags built from the rank on the next line are therefore
      // opposites.
      const int rank = kind == "partition_key" ? 0 : kind == "clustering" ? 1 : 2;
      ranked.push_back({rank, cell_int(row, 3).value_or(-1), SchemaColumn{cell(row, 1), cell(row, 4), rank == 2, rank < 2}});
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
      return std::tuple(a.rank, a.position, std::string_view(a.column.name)) <
             std::tuple(b.rank, b.position, std::string_view(b.column.name));
    });
    SchemaTable table;
    table.object = ObjectRef{ObjectKind::table, keyspace, std::nullopt, name, std::nullopt};
    for (Ranked& r : ranked) table.columns.push_back(std::move(r.column));
    model.tables.push_back(std::move(table));
  }
  return model;
}

Result<std::vector<KeyRole>> CassandraSession::key_roles(const ObjectRef& object) {
  Result<std::vector<CqlColumn>> columns = read_table_columns(*this, object.database, object.name);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return key_roles_from_columns(*columns);
}

Result<TableStructure> CassandraSession::describe_object(const ObjectRef& object) {
  // Only this read can fail the call. Indexes, comment, sizes and user-defined types are extras,
  // and each is left out when its read fails.
  Result<std::vector<CqlColumn>> columns = read_table_columns(*this, object.database, object.name);
  if (!columns) return std::unexpected(std::move(columns.error()));
  Result<std::vector<TextRow>> indexes = catalog_rows(
      "SELECT index_name, options FROM system_schema.indexes WHERE keyspace_name = ? AND table_name = ?",
      {object.database, object.name});
  Result<std::vector<TextRow>> comment = catalog_rows(
      "SELECT comment FROM system_schema.tables WHERE keyspace_name = ? AND table_name = ?",
      {object.database, object.name});
  const auto sizes = read_size_estimates(*this, object.database);
  const bool view = object.kind == ObjectKind::materialized_view;
  // Without them a preview writes a value holding a user-defined type as
  // the cell shows it; the structure itself does not need them.
  if (Result<std::vector<TextRow>> types = catalog_rows(
          "SELECT type_name, field_names, field_types FROM system_schema.types WHERE keyspace_name = ?",
          {object.database})) {
    std::map<std::string, CqlUserTypeFields, std::less<>> found;
    for (const TextRow& row : *types) {
      const auto names = parse_json_text_list(row.size() > 1 ? row[1] : std::nullopt);
      const auto field_types = parse_json_text_list(row.size() > 2 ? row[2] : std::nullopt);
      CqlUserTypeFields fields;
      // Names and types come from two separate lists, so pairing stops at the shorter one.
      for (std::size_t i = 0; i < names.size() && i < field_types.size(); ++i) {
        fields.emplace_back(names[i], field_types[i]);
      }
      std::string name = cell(row, 0);
      for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      found[name] = std::move(fields);
    }
    // The new map is complete before the lock is taken, so the mutex is not held during the query
    // or the parsing, and code that takes the same lock sees either the old set or the new one.
    std::lock_guard lock(user_types_mutex_);
    user_types_ = std::move(found);
  }

  TableStructure out;
  out.object = object;
  for (const CqlColumn& c : *columns) {
    StructureColumn s;
    s.name = c.name;
    s.data_type = c.type;
    // Key columns cannot be null in Cassandra, so `nullable` is simply the opposite of this flag.
    s.primary_key = c.kind == "partition_key" || c.kind == "clustering";
    s.nullable = !s.primary_key;
    // Views cannot be written to directly, and a counter changes only by increments, so neither
    // accepts an edited value; duration columns are excluded as well.
    s.editable = !view && c.type != "counter" && c.type != "duration";
    s.numeric = is_numeric_cql_type(c.type);
    if (c.kind == "static") s.comment = "static";
    out.columns.push_back(std::move(s));
  }
  const std::vector<KeyRole> keys = key_roles_from_columns(*columns);
  // Passing true marks descending clustering columns, so this text is for reading and is not valid
  // CQL when such a column exists.
  out.constraints.push_back({ConstraintKind::primary_key, "primary key", primary_key_clause(keys, true)});
  if (indexes) {
    for (const TextRow& row : *indexes) {
      IndexInfo index;
      index.name = cell(row, 0);
      std::string target;
      std::string custom;
      if (auto options = json::parse(cell(row, 1)); options && options->is_object()) {
        // The options are used only if all of them are strings, because the target and
        // `custom_index_clause` both read the values as strings.
        bool all_strings = true;
        for (const json::Member& m : options->as_object()) all_strings = all_strings && m.value.is_string();
        if (const json::Value* t = options->find("target"); all_strings && t) target = t->as_string();
        if (all_strings) custom = custom_index_clause(options->as_object());
      }
      // CUSTOM appears exactly when the USING clause does, as in `CREATE CUSTOM INDEX i ON ks.t
      // (c) USING 'X'`.
      index.definition = fmt::format("CREATE {}INDEX {} ON {} ({}){}", custom.empty() ? "" : "CUSTOM ",
                                     quoted(index.name), cql_qualified_name(object.database, object.name),
                                     target, custom);
      // The definition needs the target's quotes, but the column list wants the plain name, so
      // `"Name"` becomes `Name`. A target such as `values(tags)` has no outer quotes and stays
      // whole.
      std::string_view bare = target;
      while (!bare.empty() && bare.front() == '"') bare.remove_prefix(1);
      while (!bare.empty() && bare.back() == '"') bare.remove_suffix(1);
      index.columns.emplace_back(bare);
      out.indexes.push_back(std::move(index));
    }
  }
  // A row is identified by its full primary key, partition columns first. For a view the list
  // stays empty.
  if (!view) {
    for (const KeyRole& k : keys) out.row_identity.push_back(k.column);
  }
  if (comment && !comment->empty()) {
    if (std::string text = cell(comment->front(), 0); !text.empty()) out.comment = std::move(text);
  }
  // Zero partitions or bytes mean no usable estimate, so the fields are left unset instead of
  // showing an empty table.
  if (auto it = sizes.find(object.name); it != sizes.end()) {
    if (it->second.partitions > 0) out.row_estimate = static_cast<std::uint64_t>(it->second.partitions);
    if (it->second.bytes > 0) out.size = TableSize{it->second.bytes, it->second.bytes, 0};
  }
  return out;
}

// Asks the server first through DESCRIBE. If that read fails or returns no text, tables, views and
// types are rebuilt from the schema tables.
Result<std::string> CassandraSession::object_definition(const ObjectRef& object) {
  std::string keyword;
  switch (object.kind) {
    case ObjectKind::database: keyword = "KEYSPACE"; break;
    case ObjectKind::table: keyword = "TABLE"; break;
    case ObjectKind::materialized_view: keyword = "MATERIALIZED VIEW"; break;
    case ObjectKind::index: keyword = "INDEX"; break;
    case ObjectKind::function: keyword = "FUNCTION"; break;
    case ObjectKind::type: keyword = "TYPE"; break;
    default: return std::unexpected(AppError::unsupported("This object has no definition."));
  }
  // A keyspace has a one-part name; other objects are qualified. DESCRIBE takes the name as part
  // of its text, not as a bound value, which is why it has to be quoted here.
  const std::string name =
      object.kind == ObjectKind::database ? quoted(object.name) : cql_qualified_name(object.database, object.name);
  if (Result<std::vector<TextRow>> described = catalog_rows(fmt::format("DESCRIBE {} {}", keyword, name))) {
    std::vector<std::string> texts;
    for (const TextRow& row : *described) {
      // The fourth column of a DESCRIBE row holds the CREATE statement. A keyspace yields one row
      // for itself and one for each object in it, so the texts are joined with a blank line
      // between them.
      if (row.size() >= 4 && row[3]) texts.push_back(*row[3]);
    }
    if (!texts.empty()) return fmt::format("{}", fmt::join(texts, "\n\n"));
  }
  if (object.kind == ObjectKind::table || object.kind == ObjectKind::materialized_view) {
    Result<std::vector<CqlColumn>> columns = read_table_columns(*this, object.database, object.name);
    if (!columns) return std::unexpected(std::move(columns.error()));
    if (object.kind == ObjectKind::materialized_view) {
      Result<std::vector<TextRow>> view = catalog_rows(
          "SELECT base_table_name, where_clause, include_all_columns FROM system_schema.views "
          "WHERE keyspace_name = ? AND view_name = ?",
          {object.database, object.name});
      if (!view) return std::unexpected(std::move(view.error()));
      if (!view->empty()) {
        const TextRow& row = view->front();
        // Cells are texts, so the boolean column is compared with the word `true`; null or any
        // other text selects the explicit column list.
        return create_view_text(object.database, object.name, cell(row, 0), cell(row, 1),
                                cell(row, 2) == "true", *columns);
      }
    }
    return create_table_text(object.database, object.name, *columns);
  }
  if (object.kind == ObjectKind::type) {
    Result<std::vector<TextRow>> rows = catalog_rows(
        "SELECT field_names, field_types FROM system_schema.types WHERE keyspace_name = ? AND type_name = ?",
        {object.database, object.name});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::unexpected(AppError::not_found("The type no longer exists."));
    const TextRow& row = rows->front();
    const auto names = parse_json_text_list(row.empty() ? std::nullopt : row[0]);
    const auto types = parse_json_text_list(row.size() > 1 ? row[1] : std::nullopt);
    std::vector<std::string> lines;
    // Field names are quoted because they are identifiers, while the types are already CQL text
    // and go in unchanged.
    for (std::size_t i = 0; i < names.size() && i < types.size(); ++i) {
      lines.push_back(fmt::format("  {} {}", quoted(names[i]), types[i]));
    }
    return fmt::format("CREATE TYPE {} (\n{}\n);", cql_qualified_name(object.database, object.name),
                       fmt::join(lines, ",\n"));
  }
  // Keyspaces, indexes and functions end up here when DESCRIBE gave nothing, since no text is
  // rebuilt for them.
  return std::unexpected(AppError::unsupported("The server cannot describe this object."));
}

}  // namespace cv::cassandra
