/*
 * Builds the description of an Oracle table or view from the data dictionary.
 * describe_oracle_object runs the catalog queries in turn and gives up at the first error, except
 * for the size, which is simply left out. Rows that repeat a constraint, index or foreign key once
 * per column are folded into one entry, which relies on the ORDER BY of each query. Columns are
 * read before indexes, because an index can identify rows only if its columns are known to be not
 * null.
 */
#include "engines/oracle/structure.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/text.hpp"
#include "engines/oracle/catalog.hpp"

namespace cv::oracle {

namespace {

// read_columns and oracle_type_text pick values by position, 0 for the name up to 13 for the
// primary key flag, so a new column belongs at the end. ALL_TAB_COLS also lists hidden system
// columns, hence the HIDDEN_COLUMN filter.
constexpr std::string_view kColumnsSql =
    "SELECT c.column_name, c.data_type, c.data_length, c.data_precision, c.data_scale, c.nullable, c.data_default, "
    "c.identity_column, c.virtual_column, cc.comments, c.char_length, c.char_used, c.data_type_owner, CASE WHEN "
    "EXISTS (SELECT 1 FROM all_constraints k JOIN all_cons_columns kc ON kc.owner = k.owner AND kc.constraint_name "
    "= k.constraint_name WHERE k.owner = c.owner AND k.table_name = c.table_name AND k.constraint_type = 'P' AND "
    "kc.column_name = c.column_name) THEN 'Y' ELSE 'N' END FROM all_tab_cols c LEFT JOIN all_col_comments cc ON "
    "cc.owner = c.owner AND cc.table_name = c.table_name AND cc.column_name = c.column_name WHERE c.owner = :1 AND "
    "c.table_name = :2 AND c.hidden_column = 'NO' ORDER BY c.column_id";
// The DECODE puts the primary key first, then unique, foreign key and check constraints. Sorting
// by name and then position keeps the rows of one constraint together with its columns in key
// order, as read_groups needs.
constexpr std::string_view kConstraintsSql =
    "SELECT k.constraint_name, k.constraint_type, kc.column_name, k.search_condition_vc, k.generated FROM "
    "all_constraints k LEFT JOIN all_cons_columns kc ON kc.owner = k.owner AND kc.constraint_name = "
    "k.constraint_name WHERE k.owner = :1 AND k.table_name = :2 AND k.constraint_type IN ('P', 'U', 'R', 'C') "
    "ORDER BY DECODE(k.constraint_type, 'P', 0, 'U', 1, 'R', 2, 3), k.constraint_name, kc.position";
constexpr std::string_view kPrimaryIndexSql =
    "SELECT index_name FROM all_constraints WHERE owner = :1 AND table_name = :2 AND constraint_type = 'P'";
// One row per index column. The expression is null for an ordinary column, and LOB indexes, which
// the system makes itself, are left out.
constexpr std::string_view kIndexesSql =
    "SELECT i.index_name, i.uniqueness, ic.column_name, ic.descend, e.column_expression, i.index_type, i.owner FROM "
    "all_indexes i JOIN all_ind_columns ic ON ic.index_owner = i.owner AND ic.index_name = i.index_name LEFT JOIN "
    "all_ind_expressions e ON e.index_owner = ic.index_owner AND e.index_name = ic.index_name AND e.column_position "
    "= ic.column_position WHERE i.table_owner = :1 AND i.table_name = :2 AND i.index_type <> 'LOB' ORDER BY "
    "i.index_name, ic.column_position";

struct ConstraintGroup {
  std::string name;
  std::string type;
  std::vector<std::string> columns;
  std::optional<std::string> condition;
  bool generated = false;
};

// usable means the index can stand in for a missing primary key: unique, made of columns and with
// none of them nullable.
struct IndexEntry {
  IndexInfo index;
  bool usable = false;
};

bool one_of(std::string_view t, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (t == n) return true;
  }
  return false;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += oracle_dialect().quote_if_needed(n);
  }
  return out;
}

// Oracle stores a column's NOT NULL as a check constraint with a system-made name and a condition
// such as "ID" IS NOT NULL. The column's nullable flag already says this, so the caller leaves
// such a check out. A check named by the user, or one whose condition holds " AND ", stays in the
// list.
bool is_generated_not_null_check(const ConstraintGroup& g) {
  if (!g.generated || !g.condition) return false;
  std::string_view c = *g.condition;
  std::size_t end = c.size();
  while (std::size_t len = sql_text::space_length_before(c, end)) end -= len;
  c = c.substr(0, end);
  return c.ends_with("IS NOT NULL") && c.find(" AND ") == std::string_view::npos;
}

Result<std::vector<StructureColumn>> read_columns(Connection& c, const CatalogBinds& binds) {
  Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, kColumnsSql, binds);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<StructureColumn> out;
  for (const CatalogRow& row : *rows) {
    StructureColumn col;
    col.name = row_text_or_empty(row, 0);
    col.data_type = oracle_type_text(row);
    col.nullable = row_bool(row, 5);
    if (std::optional<std::string> def = row_text(row, 6)) {
      const std::string trimmed(sql_text::trim_spaces(*def));
      // A default that is blank or exactly NULL counts as no default.
      if (!trimmed.empty() && trimmed != "NULL") col.default_value = trimmed;
    }
    col.identity = row_bool(row, 7);
    const bool is_virtual = row_bool(row, 8);
    col.generated = col.identity || is_virtual;
    if (std::optional<std::string> comment = row_text(row, 9); comment && !comment->empty()) col.comment = comment;
    col.primary_key = row_bool(row, 13);
    const std::string raw = row_text_or_empty(row, 1);
    // These are exact matches on the bare dictionary name, not on the formatted type, so
    // NUMBER(10,2) still counts as numeric.
    col.numeric = one_of(raw, {"FLOAT", "NUMBER", "INTEGER", "BINARY_FLOAT", "BINARY_DOUBLE"});
    col.needs_select_expression = one_of(raw, {"JSON", "XMLTYPE", "SDO_GEOMETRY"});
    // Identity and virtual columns get their values from the server. A type owner at position 12
    // marks a type defined in a schema, which is not editable here either.
    col.editable = !col.generated &&
                   !one_of(raw, {"RAW", "BLOB", "LONG", "JSON", "BFILE", "ROWID", "UROWID", "XMLTYPE", "LONG RAW",
                                 "SDO_GEOMETRY"}) &&
                   !row_text(row, 12);
    out.push_back(std::move(col));
  }
  return out;
}

Result<std::vector<ConstraintGroup>> read_groups(Connection& c, const CatalogBinds& binds) {
  Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, kConstraintsSql, binds);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ConstraintGroup> groups;
  for (const CatalogRow& row : *rows) {
    const std::string name = row_text_or_empty(row, 0);
    // A changed name starts a new group. The type, condition and name origin repeat on each row of
    // a constraint, so the first row supplies them.
    if (groups.empty() || groups.back().name != name) {
      ConstraintGroup g;
      g.name = name;
      g.type = row_text_or_empty(row, 1);
      g.condition = row_text(row, 3);
      g.generated = row_text(row, 4) == std::optional<std::string>("GENERATED NAME");
      groups.push_back(std::move(g));
    }
    // The join can leave the column null; the group then stays, with no columns.
    if (std::optional<std::string> column = row_text(row, 2)) groups.back().columns.push_back(*column);
  }
  return groups;
}

// Rows arrive one per index column. items, plain, bitmap and owner hold the state of the index
// being read, and finish uses them to complete the last entry in out. The caller must have checked
// object.schema, which is dereferenced here.
Result<std::vector<IndexEntry>> read_indexes(Connection& c, const ObjectRef& object,
                                             const std::vector<StructureColumn>& columns,
                                             const std::optional<std::string>& primary_index) {
  Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, kIndexesSql, {*object.schema, object.name});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<IndexEntry> out;
  std::vector<std::string> items;
  bool plain = true;
  bool bitmap = false;
  std::string owner;
  // Has to run before the state is reset for the next index and once more after the loop, or the
  // last index would have no definition. With no entry yet, as on the first row, it does nothing.
  const auto finish = [&] {
    if (out.empty()) return;
    IndexEntry& e = out.back();
    ObjectRef index_ref{ObjectKind::index, object.database, owner, e.index.name, std::nullopt};
    std::string joined;
    for (const std::string& item : items) joined += (joined.empty() ? "" : ", ") + item;
    e.index.definition = fmt::format("CREATE {}{}INDEX {} ON {} ({})", e.index.unique ? "UNIQUE " : "",
                                     bitmap ? "BITMAP " : "", oracle_dialect().qualified_name(index_ref),
                                     oracle_dialect().qualified_name(object), joined);
    // A unique index accepts many rows whose key columns are all null, so a nullable column rules
    // it out. For (A, B) with B nullable the result is false, as it is for a name not found among
    // the columns.
    bool all_not_null = true;
    for (const std::string& name : e.index.columns) {
      bool found = false;
      for (const StructureColumn& col : columns) found = found || (col.name == name && !col.nullable);
      all_not_null = all_not_null && found;
    }
    e.usable = e.index.unique && plain && all_not_null;
  };
  // The outer optional tells "no row read yet" from a row whose name is null.
  std::optional<std::optional<std::string>> current;
  for (const CatalogRow& row : *rows) {
    const std::optional<std::string> name = row_text(row, 0);
    if (!current || *current != name) {
      finish();
      current = name;
      IndexEntry e;
      e.index.name = name.value_or("");
      e.index.unique = row_text(row, 1) == std::optional<std::string>("UNIQUE");
      e.index.primary = primary_index && *primary_index == e.index.name;
      bitmap = row_text_or_empty(row, 5).starts_with("BITMAP");
      owner = row_text_or_empty(row, 6);
      items.clear();
      plain = true;
      out.push_back(std::move(e));
    }
    const std::optional<std::string> expression = row_text(row, 4);
    const bool desc = row_text(row, 3) == std::optional<std::string>("DESC");
    // An expression goes into the definition as stored, since quoting it like a name would change
    // its meaning.
    std::string item = expression ? std::string(sql_text::trim_spaces(*expression))
                                  : oracle_dialect().quote_if_needed(row_text_or_empty(row, 2));
    if (desc) item += " DESC";
    items.push_back(std::move(item));
    // Oracle keeps a descending column as an expression holding its quoted name, with a
    // system-made name in the column list. From "CREATED" the text between the quotes gives
    // CREATED, which can be matched against the table's columns. Without a pair of quotes the
    // whole expression is used.
    if (expression && desc) {
      const std::size_t q1 = expression->find('"');
      const std::size_t q2 = q1 == std::string::npos ? std::string::npos : expression->find('"', q1 + 1);
      out.back().index.columns.push_back(q2 == std::string::npos ? *expression : expression->substr(q1 + 1, q2 - q1 - 1));
    } else {
      out.back().index.columns.push_back(row_text_or_empty(row, 2));
    }
    // An ascending expression such as UPPER("NAME") has no table column to identify a row by, so
    // it disqualifies the index.
    if (expression && !desc) plain = false;
  }
  finish();
  return out;
}

// Adds up the segments named after the table or one of its indexes. The user's own segments are
// tried first; USER = :1 makes that sum 0 for another schema, and 0 or an error leads on to
// dba_segments. That view needs extra privileges, so failure there gives no size and not an error.
std::optional<TableSize> read_table_size(Connection& c, const std::string& schema, const std::string& name) {
  constexpr std::string_view kTemplate =
      "SELECT NVL(SUM(CASE WHEN s.segment_type LIKE 'TABLE%' THEN s.bytes END), 0), NVL(SUM(CASE WHEN s.segment_type "
      "LIKE 'INDEX%' THEN s.bytes END), 0) FROM {} s WHERE {} (s.segment_name = :2 OR s.segment_name IN (SELECT "
      "index_name FROM all_indexes WHERE table_owner = :1 AND table_name = :2))";
  std::optional<CatalogRow> used;
  Result<std::optional<CatalogRow>> own =
      oracle_catalog_row(c, fmt::format(fmt::runtime(kTemplate), "user_segments", "USER = :1 AND"), {schema, name});
  if (own && *own && row_int(**own, 0).value_or(0) > 0) {
    used = **own;
  } else {
    Result<std::optional<CatalogRow>> dba =
        oracle_catalog_row(c, fmt::format(fmt::runtime(kTemplate), "dba_segments", "s.owner = :1 AND"), {schema, name});
    if (!dba || !*dba) return std::nullopt;
    used = **dba;
  }
  const std::optional<std::int64_t> table = row_int(*used, 0);
  if (!table) return std::nullopt;
  const std::int64_t index = row_int(*used, 1).value_or(0);
  // The total comes first: 65536 table bytes and 131072 index bytes give 196608, 65536, 131072.
  return TableSize{*table + index, *table, index};
}

}  // namespace

// Expects a row laid out as in kColumnsSql. For NUMBER, precision 10 with scale 2 gives
// NUMBER(10,2), 10 with 0 gives NUMBER(10), no precision with scale 0 gives INTEGER, and neither
// gives plain NUMBER.
std::string oracle_type_text(const CatalogRow& row) {
  const std::string t = row_text_or_empty(row, 1);
  const std::int64_t length = row_int(row, 2).value_or(0);
  const std::optional<std::int64_t> p = row_int(row, 3);
  const std::optional<std::int64_t> s = row_int(row, 4);
  const std::int64_t char_length = row_int(row, 10).value_or(0);
  const bool char_used = row_text(row, 11) == std::optional<std::string>("C");
  if (t == "NUMBER") {
    if (p && s && *s != 0) return fmt::format("NUMBER({},{})", *p, *s);
    if (p && s) return fmt::format("NUMBER({})", *p);
    if (!p && s && *s == 0) return "INTEGER";
    return "NUMBER";
  }
  if (t == "FLOAT") return p ? fmt::format("FLOAT({})", *p) : "FLOAT";
  if (t == "CHAR" || t == "VARCHAR2") {
    // The length is shown in the unit it was declared in: VARCHAR2(20 CHAR) for character
    // semantics, VARCHAR2(20) for bytes.
    return char_used ? fmt::format("{}({} CHAR)", t, char_length) : fmt::format("{}({})", t, length);
  }
  if (t == "NCHAR" || t == "NVARCHAR2") return fmt::format("{}({})", t, char_length);
  if (t == "RAW") return fmt::format("{}({})", t, length);
  // Other types are returned under their dictionary name, which for a timestamp already includes
  // the precision.
  return t;
}

// condition is pasted into the SQL as text, so it must be a fixed fragment using the alias k, with
// its values passed in binds. Joining on position pairs the columns: a key (A, B) to (X, Y) yields
// A with X, then B with Y.
Result<std::vector<ForeignKeyInfo>> read_oracle_foreign_keys(Connection& c, const std::string& database,
                                                             std::string_view condition, const CatalogBinds& binds) {
  const std::string sql = fmt::format(
      "SELECT k.owner, k.table_name, k.constraint_name, k.delete_rule, k.r_owner, r.table_name, kc.column_name, "
      "rc.column_name FROM all_constraints k LEFT JOIN all_cons_columns kc ON kc.owner = k.owner AND "
      "kc.constraint_name = k.constraint_name LEFT JOIN all_constraints r ON r.owner = k.r_owner AND "
      "r.constraint_name = k.r_constraint_name LEFT JOIN all_cons_columns rc ON rc.owner = k.r_owner AND "
      "rc.constraint_name = k.r_constraint_name AND rc.position = kc.position WHERE k.constraint_type = 'R' AND {} "
      "ORDER BY k.owner, k.table_name, k.constraint_name, kc.position",
      condition);
  Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, sql, binds);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ForeignKeyInfo> out;
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> key;
  for (const CatalogRow& row : *rows) {
    // Constraint names are unique only within an owner, so the key holds both.
    auto this_key = std::make_pair(row_text(row, 0), row_text(row, 2));
    if (!key || *key != this_key) {
      key = this_key;
      ForeignKeyInfo fk;
      fk.name = row_text_or_empty(row, 2);
      fk.source = ObjectRef{ObjectKind::table, database, row_text_or_empty(row, 0), row_text_or_empty(row, 1), std::nullopt};
      fk.target = ObjectRef{ObjectKind::table, database, row_text_or_empty(row, 4), row_text_or_empty(row, 5), std::nullopt};
      // NO ACTION is Oracle's default, and leaving it unset keeps an ON DELETE clause out of the
      // definition.
      if (std::optional<std::string> rule = row_text(row, 3); rule && *rule != "NO ACTION") fk.on_delete = rule;
      out.push_back(std::move(fk));
    }
    if (std::optional<std::string> col = row_text(row, 6)) out.back().columns.push_back(*col);
    if (std::optional<std::string> col = row_text(row, 7)) out.back().target_columns.push_back(*col);
  }
  return out;
}

Result<TableStructure> describe_oracle_object(Connection& c, const ObjectRef& object) {
  // This check comes first because the binds, read_indexes and the size query all dereference the
  // schema.
  if (!object.schema) return std::unexpected(schema_required_error());
  const CatalogBinds binds = {*object.schema, object.name};
  Result<RelationSummary> relation = read_object_summary(c, object);
  if (!relation) return std::unexpected(std::move(relation.error()));
  const ObjectKind kind = relation->kind;
  const ObjectSummary& summary = relation->summary;
  Result<std::vector<StructureColumn>> columns = read_columns(c, binds);
  if (!columns) return std::unexpected(std::move(columns.error()));
  Result<std::vector<ConstraintGroup>> groups = read_groups(c, binds);
  if (!groups) return std::unexpected(std::move(groups.error()));
  Result<std::vector<ForeignKeyInfo>> fks =
      read_oracle_foreign_keys(c, object.database, "k.owner = :1 AND k.table_name = :2", binds);
  if (!fks) return std::unexpected(std::move(fks.error()));
  Result<std::optional<CatalogRow>> pk_row = oracle_catalog_row(c, kPrimaryIndexSql, binds);
  if (!pk_row) return std::unexpected(std::move(pk_row.error()));
  const std::optional<std::string> pk_index = *pk_row ? row_text(**pk_row, 0) : std::nullopt;
  Result<std::vector<IndexEntry>> indexes = read_indexes(c, object, *columns, pk_index);
  if (!indexes) return std::unexpected(std::move(indexes.error()));

  TableStructure s;
  s.object = object;
  s.columns = std::move(*columns);
  for (ConstraintGroup& g : *groups) {
    if (g.type == "P") {
      s.constraints.push_back({ConstraintKind::primary_key, g.name, fmt::format("PRIMARY KEY ({})", quoted_name_list(g.columns))});
    } else if (g.type == "U") {
      s.constraints.push_back({ConstraintKind::unique, g.name, fmt::format("UNIQUE ({})", quoted_name_list(g.columns))});
    } else if (g.type == "R") {
      // The group holds only the local columns, so the target comes from the foreign key list. The
      // match is by name alone, which is enough because that list was read for this one table.
      // Each match is moved out and erased; a group with no match is skipped.
      auto it = std::find_if(fks->begin(), fks->end(), [&](const ForeignKeyInfo& fk) { return fk.name == g.name; });
      if (it == fks->end()) continue;
      ForeignKeyInfo fk = std::move(*it);
      fks->erase(it);
      // A target in the same schema is written without its schema name.
      const std::string target = fk.target.schema == object.schema ? oracle_dialect().quote_if_needed(fk.target.name)
                                                                   : oracle_dialect().qualified_name(fk.target);
      std::string definition = fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", quoted_name_list(fk.columns), target,
                                           quoted_name_list(fk.target_columns));
      if (fk.on_delete) definition += " ON DELETE " + *fk.on_delete;
      s.constraints.push_back({ConstraintKind::foreign_key, g.name, std::move(definition)});
      s.foreign_keys.push_back(std::move(fk));
    } else if (!is_generated_not_null_check(g)) {
      s.constraints.push_back({ConstraintKind::check, g.name, fmt::format("CHECK ({})", g.condition.value_or(""))});
    }
  }
  // Only tables get a row identity. The primary key is preferred; failing that, the first usable
  // unique index in name order serves. If neither exists, row_identity stays empty.
  if (kind == ObjectKind::table) {
    for (const ConstraintGroup& g : *groups) {
      if (g.type == "P") {
        s.row_identity = g.columns;
        break;
      }
    }
    if (s.row_identity.empty()) {
      for (const IndexEntry& e : *indexes) {
        if (e.usable) {
          s.row_identity = e.index.columns;
          break;
        }
      }
    }
  }
  // The entries are moved from here, so the search for a usable index has to come before this.
  for (IndexEntry& e : *indexes) s.indexes.push_back(std::move(e.index));
  s.comment = summary.comment;
  if (kind == ObjectKind::table) s.row_estimate = summary.row_estimate;
  // A plain view stores no data of its own, so no size is looked up for it.
  if (kind != ObjectKind::view) s.size = read_table_size(c, *object.schema, object.name);
  return s;
}

}  // namespace cv::oracle
