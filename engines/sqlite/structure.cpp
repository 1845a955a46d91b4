// Table and view structure.
#include "engines/sqlite/structure.hpp"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "engines/sqlite/definitions.hpp"
#include "engines/sqlite/values.hpp"

namespace cv::sqlite {
namespace {

// One index of the table as pragma_index_list and pragma_index_info give
// it; origin "c" (CREATE INDEX), "u" (UNIQUE) or "pk" (PRIMARY KEY).
struct IndexGroup {
  std::string name;
  // True for UNIQUE and PRIMARY KEY indexes as well as for CREATE UNIQUE INDEX; only origin tells
  // them apart.
  bool unique = false;
  std::string origin;
  // In index order, with kExpressionColumn standing in for each part that is no named column.
  std::vector<std::string> columns;
};

// Must stay equal to the literal in the query of read_index_groups, because the row key search
// recognises expression parts by this text.
constexpr std::string_view kExpressionColumn = "(expression)";

// The join gives one row per index part. Sorting by index name and then seqno keeps the parts of
// an index together and in order, so a new group starts whenever the name changes: the rows for
// UNIQUE (a, b) become one group with columns a and b.
Result<std::vector<IndexGroup>> read_index_groups(CatalogExecutor& executor,
                                                  const ObjectRef& table) {
  const std::string params[] = {table.name, table.database};
  Result<std::vector<CatalogRow>> rows = executor.query(
      "SELECT l.name, l.\"unique\", l.origin, coalesce(i.name, '(expression)') FROM "
      "pragma_index_list(?1, ?2) l JOIN pragma_index_info(l.name, ?2) i ORDER BY l.name, i.seqno",
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<IndexGroup> groups;
  for (const CatalogRow& row : *rows) {
    std::string name = row_text_or_empty(row, 0);
    // The empty check comes first because back() needs at least one group.
    if (groups.empty() || groups.back().name != name) {
      IndexGroup group;
      group.name = std::move(name);
      group.unique = row_bool(row, 1);
      group.origin = row_text_or_empty(row, 2);
      groups.push_back(std::move(group));
    }
    groups.back().columns.push_back(row_text_or_empty(row, 3));
  }
  return groups;
}

// Quotes the target table only where its name needs it, so parent stays bare and Line Items gets
// double quotes. The target's database is not part of the text.
std::string foreign_key_definition(const ForeignKeyInfo& key) {
  const std::string target = needs_quoting_postgres(key.target.name)
                                 ? quote_identifier_double(key.target.name)
                                 : key.target.name;
  return fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", join_quoted_identifiers(key.columns),
                     target, join_quoted_identifiers(key.target_columns));
}

}  // namespace

bool is_rowid_alias_type(std::string_view declared_type) {
  constexpr std::string_view kInteger = "integer";
  // Rejects INT and INTEGER(10) at once and keeps the indexing below within range.
  if (declared_type.size() != kInteger.size()) return false;
  for (std::size_t i = 0; i < kInteger.size(); ++i) {
    char c = declared_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kInteger[i]) return false;
  }
  return true;
}

// Reads the kind first, then columns, indexes and foreign keys, and derives constraints and the
// row key from them. Any failed catalog query ends the call with its error; only a missing row
// estimate is tolerated.
Result<TableStructure> read_table_structure(CatalogExecutor& executor, const ObjectRef& object) {
  const std::string name_param[] = {object.name};
  Result<std::optional<CatalogRow>> kind_row = catalog_first_row(
      executor,
      fmt::format("SELECT type FROM {} WHERE name = ?1 AND type IN ('table', 'view')",
                  sqlite_master_of(object.database)),
      name_param);
  if (!kind_row) return std::unexpected(std::move(kind_row.error()));
  // The query succeeded but matched nothing. The name of an index ends here too, since only tables
  // and views are looked for.
  if (!*kind_row) return std::unexpected(object_gone_error(object));
  const bool view = row_text(**kind_row, 0) == "view";

  TableStructure out;
  out.object = object;
  // The kind comes from the catalog and replaces the caller's, so a table reference that names a
  // view is described as a view.
  out.object.kind = view ? ObjectKind::view : ObjectKind::table;
  const std::string table_params[] = {object.name, object.database};
  // table_xinfo also lists generated columns, which table_info leaves out. A hidden value of 1
  // marks a virtual table's hidden column, which is dropped; 2 and 3 mark virtual and stored
  // generated columns.
  Result<std::vector<CatalogRow>> column_rows = executor.query(
      "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1, ?2) "
      "WHERE hidden <> 1 ORDER BY cid",
      table_params);
  if (!column_rows) return std::unexpected(std::move(column_rows.error()));
  // Counted in a pass of its own because identity depends on the total, which must be known before
  // the first column is built.
  std::size_t pk_count = 0;
  for (const CatalogRow& row : *column_rows) {
    const std::optional<std::int64_t> pk = row_int(row, 4);
    if (pk && *pk > 0) ++pk_count;
  }
  for (const CatalogRow& row : *column_rows) {
    StructureColumn column;
    column.name = row_text_or_empty(row, 0);
    column.data_type = row_text_or_empty(row, 1);
    const std::optional<std::int64_t> pk = row_int(row, 4);
    column.primary_key = pk && *pk > 0;
    // Primary key columns are reported as not nullable even where the notnull flag is 0.
    column.nullable = !row_bool(row, 2) && !column.primary_key;
    column.default_value = row_text(row, 3);
    const std::optional<std::int64_t> hidden = row_int(row, 5);
    column.generated = hidden && *hidden >= 2;
    // In a composite key no column aliases the rowid, whatever its type.
    column.identity = column.primary_key && pk_count == 1 && is_rowid_alias_type(column.data_type);
    column.editable = !column.generated;
    column.numeric = column_affinity(column.data_type);
    out.columns.push_back(std::move(column));
  }

  // Stays empty for a view, so the loops over groups below add nothing.
  std::vector<IndexGroup> groups;
  if (!view) {
    Result<std::vector<IndexGroup>> read = read_index_groups(executor, object);
    if (!read) return std::unexpected(std::move(read.error()));
    groups = std::move(*read);
    Result<std::vector<ForeignKeyInfo>> keys =
        table_foreign_keys(executor, object.database, object.name);
    if (!keys) return std::unexpected(std::move(keys.error()));
    out.foreign_keys = std::move(*keys);
  }

  Result<std::vector<CatalogRow>> index_rows = executor.query(
      fmt::format("SELECT name, sql FROM {} WHERE type = 'index' AND tbl_name = ?1",
                  sqlite_master_of(object.database)),
      name_param);
  if (!index_rows) return std::unexpected(std::move(index_rows.error()));
  std::unordered_map<std::string, std::string> index_sql;
  for (const CatalogRow& row : *index_rows) {
    // Indexes that SQLite creates by itself have NULL here, which is stored as an empty string.
    index_sql[row_text_or_empty(row, 0)] = row_text_or_empty(row, 1);
  }
  for (const IndexGroup& group : groups) {
    // Groups of origin "u" become constraints further down, and the primary key gets an entry
    // built from its columns.
    if (group.origin != "c") continue;
    IndexInfo index;
    index.name = group.name;
    if (const auto it = index_sql.find(group.name); it != index_sql.end()) {
      index.definition = it->second;
    }
    index.unique = group.unique;
    index.columns = group.columns;
    out.indexes.push_back(std::move(index));
  }

  std::vector<std::string> pk_columns;
  for (const StructureColumn& column : out.columns) {
    if (column.primary_key) pk_columns.push_back(column.name);
  }
  // The list so far follows the table's column order. For a table (a, b) with PRIMARY KEY (b, a)
  // it holds a, b and has to be read again as b, a.
  if (pk_columns.size() >= 2) {
    // A composite key in the order of its PRIMARY KEY clause.
    Result<std::vector<std::string>> ordered = primary_key_column_names(executor, object);
    if (!ordered) return std::unexpected(std::move(ordered.error()));
    pk_columns = std::move(*ordered);
  }
  if (!pk_columns.empty()) {
    const std::string pk_name = fmt::format("{}_pkey", object.name);
    const std::string pk_definition =
        fmt::format("PRIMARY KEY ({})", join_quoted_identifiers(pk_columns));
    // An INTEGER PRIMARY KEY has no index of its own in SQLite, so the entry is made from the key
    // columns and appears for every kind of primary key.
    IndexInfo pseudo;
    pseudo.name = pk_name;
    pseudo.definition = pk_definition;
    pseudo.unique = true;
    pseudo.primary = true;
    pseudo.columns = pk_columns;
    // Put in front so that the primary key precedes the created indexes.
    out.indexes.insert(out.indexes.begin(), std::move(pseudo));
    out.constraints.push_back({ConstraintKind::primary_key, pk_name, pk_definition});
  }
  for (const IndexGroup& group : groups) {
    if (group.origin != "u") continue;
    out.constraints.push_back(
        {ConstraintKind::unique,
         fmt::format("{}_{}_key", object.name, fmt::join(group.columns, "_")),
         fmt::format("UNIQUE ({})", join_quoted_identifiers(group.columns))});
  }
  for (const ForeignKeyInfo& key : out.foreign_keys) {
    out.constraints.push_back({ConstraintKind::foreign_key, key.name, foreign_key_definition(key)});
  }

  if (!view) {
    if (!pk_columns.empty()) {
      out.row_identity = pk_columns;
    } else {
      // A unique index accepts several NULLs, so only columns that cannot be NULL qualify for the
      // row key.
      std::unordered_set<std::string> not_null;
      for (const StructureColumn& column : out.columns) {
        if (!column.nullable) not_null.insert(column.name);
      }
      // Groups are sorted by index name, so the first usable name wins, not the first one
      // declared.
      for (const IndexGroup& group : groups) {
        if (!group.unique) continue;
        // An index without columns would otherwise pass the loop below unchecked.
        bool usable = !group.columns.empty();
        for (const std::string& column : group.columns) {
          usable = usable && column != kExpressionColumn && not_null.contains(column);
        }
        if (usable) {
          out.row_identity = group.columns;
          break;
        }
      }
    }
  }

  const std::optional<std::int64_t> estimate = object_row_estimate(executor, object);
  // A negative estimate is dropped, as the cast would turn it into a huge count.
  if (estimate && *estimate >= 0) out.row_estimate = static_cast<std::uint64_t>(*estimate);
  return out;
}

}  // namespace cv::sqlite
