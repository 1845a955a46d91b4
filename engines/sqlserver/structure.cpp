/*
 * Reads SQL Server's catalog views and turns the rows into table structures, whole-schema models
 * and DDL text. describe_details does the central work: for one object it queries columns,
 * indexes, foreign keys, checks and, for a table, sizes, keeping the clauses and constraint kinds
 * that DDL needs beside the public structure. describe_table hands out just that structure, while
 * object_definition renders statements from the same details or returns the stored source.
 * schema_model covers many tables with one query for columns and one for foreign keys. The first
 * error ends the work, except that a refused index query or a failed size query leaves its part
 * empty.
 */
#include "engines/sqlserver/structure.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/catalog_rows.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/redact.hpp"
#include "engines/sqlserver/catalog.hpp"

namespace cv::sqlserver {
namespace {

// describe_details reads this select list by position, from 0 for the name to 14 for the identity
// increment, so a column added in the middle shifts all the reads after it. The LEFT JOINs keep
// columns that have no computed definition or no description. IDENT_SEED and IDENT_INCR take a
// table name rather than an id, which is why the quoted name is rebuilt from the object id. The
// WHERE clause is added by the caller.
constexpr std::string_view kColumnSql =
    "SELECT c.name, TYPE_NAME(c.user_type_id), c.max_length, c.precision, c.scale, c.is_nullable, "
    "OBJECT_DEFINITION(c.default_object_id), c.is_identity, c.is_computed, CAST(ep.value AS nvarchar(4000)), CASE WHEN "
    "EXISTS (SELECT 1 FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = "
    "i.index_id WHERE i.object_id = c.object_id AND i.is_primary_key = 1 AND ic.column_id = c.column_id) THEN 1 ELSE 0 "
    "END, cc.definition, cc.is_persisted, CAST(IDENT_SEED(QUOTENAME(OBJECT_SCHEMA_NAME(c.object_id)) + '.' + "
    "QUOTENAME(OBJECT_NAME(c.object_id))) AS bigint), CAST(IDENT_INCR(QUOTENAME(OBJECT_SCHEMA_NAME(c.object_id)) + '.' "
    "+ QUOTENAME(OBJECT_NAME(c.object_id))) AS bigint) FROM sys.columns c LEFT JOIN sys.computed_columns cc ON "
    "cc.object_id = c.object_id AND cc.column_id = c.column_id LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND "
    "ep.major_id = c.object_id AND ep.minor_id = c.column_id AND ep.name = 'MS_Description'";

// Unlike the column query this is itself a format string, whose {} takes the object id expression.
// The ORDER BY is part of the contract: it puts the rows of one index next to each other, the
// primary key first, and key columns in key order before included ones, which the grouping in
// describe_details relies on. A heap has index_id 0 and is left out here. Pages are 8192 bytes, so
// the size comes out in bytes.
constexpr std::string_view kIndexSql =
    "SELECT i.name, i.is_unique, i.is_primary_key, i.is_unique_constraint, i.type_desc, i.filter_definition, c.name, "
    "ic.is_descending_key, ic.is_included_column, (SELECT SUM(s.used_page_count) * 8192 FROM sys.dm_db_partition_stats "
    "s WHERE s.object_id = i.object_id AND s.index_id = i.index_id) FROM sys.indexes i JOIN sys.index_columns ic ON "
    "ic.object_id = i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND "
    "c.column_id = ic.column_id WHERE i.object_id = {} AND i.index_id > 0 AND i.is_hypothetical = 0 ORDER BY "
    "i.is_primary_key DESC, i.name, ic.is_included_column, ic.key_ordinal, ic.index_column_id";

// Changes only the bytes A to Z, whatever the process locale is; the bytes of a multi-byte UTF-8
// character pass through untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The match is exact and case-sensitive, so callers lower the type name first.
bool one_of(std::string_view t, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, t) != names.end();
}

// An index together with what later steps ask about it. The constraint kind decides where its text
// goes: inside CREATE TABLE when set, as a statement of its own after the table when not.
struct IndexDetail {
  IndexInfo info;
  // True for a unique index without a filter whose key columns are all NOT NULL, so that its key
  // values pick out one row.
  bool usable_as_identity = false;
  std::optional<ConstraintKind> constraint;
};

// What CREATE TABLE needs beyond the structure.
struct ColumnClauses {
  std::optional<std::string> computed;  // "AS {}{}"
  std::optional<std::string> identity;  // "IDENTITY({},{})"
};

struct TableDetails {
  TableStructure structure;
  // Parallel to structure.columns: clauses[i] belongs to columns[i], and object_definition walks
  // both with one index.
  std::vector<ColumnClauses> clauses;
  // In the order of the index query: the primary key first, the others by name.
  std::vector<IndexDetail> indexes;
};

std::string quoted(std::string_view name) { return sqlserver_dialect().quote_if_needed(name); }

// Ends at WHERE, so a condition must follow. There is one row per column pair: a key over two
// columns gives two rows, which fetch_foreign_keys folds into one. The first three positions are
// also named by number in its ORDER BY.
constexpr std::string_view kForeignKeySql =
    "SELECT fk.name, SCHEMA_NAME(fk.schema_id), OBJECT_NAME(fk.parent_object_id), pc.name, SCHEMA_NAME(rt.schema_id), "
    "rt.name, rc.name, fk.update_referential_action_desc, fk.delete_referential_action_desc FROM sys.foreign_keys fk "
    "JOIN sys.foreign_key_columns fkc ON fkc.constraint_object_id = fk.object_id JOIN sys.columns pc ON pc.object_id = "
    "fkc.parent_object_id AND pc.column_id = fkc.parent_column_id JOIN sys.objects rt ON rt.object_id = "
    "fk.referenced_object_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND rc.column_id = "
    "fkc.referenced_column_id WHERE ";

// NO ACTION is the default and not written; SET_NULL reads SET NULL.
std::optional<std::string> referential_action_text(const std::optional<std::string>& action) {
  // An action that could not be read is treated like the default and leaves no clause.
  if (!action || *action == "NO_ACTION") return std::nullopt;
  std::string out = *action;
  std::ranges::replace(out, '_', ' ');
  return out;
}

std::string quoted_column_list(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(quoted(n));
  return fmt::format("{}", fmt::join(out, ", "));
}

// The kind is fixed to table, so schema_model changes it afterwards for a view.
ObjectRef table_ref(std::string database, std::string schema, std::string name) {
  ObjectRef r;
  r.kind = ObjectKind::table;
  r.database = std::move(database);
  r.schema = std::move(schema);
  r.name = std::move(name);
  return r;
}

}  // namespace

std::string format_column_type(std::string_view type, std::int64_t max_length, std::int64_t precision,
                               std::int64_t scale) {
  const std::string t = lower_ascii(type);
  if (one_of(t, {"nvarchar", "nchar"})) {
    // The catalog counts bytes and the N-types take two per character, so 100 becomes
    // nvarchar(50). The -1 has to be caught before the division, as -1 / 2 is 0 and would read
    // nvarchar(0).
    return max_length == -1 ? t + "(max)" : fmt::format("{}({})", t, max_length / 2);
  }
  if (one_of(t, {"varchar", "char", "varbinary", "binary"})) {
    // Here the declared length is the byte count itself: 50 stays varchar(50).
    return max_length == -1 ? t + "(max)" : fmt::format("{}({})", t, max_length);
  }
  if (one_of(t, {"decimal", "numeric"})) return fmt::format("{}({},{})", t, precision, scale);
  // The precision the catalog gives for these types is not shown; a datetime2 of scale 7 reads
  // datetime2(7).
  if (one_of(t, {"datetime2", "time", "datetimeoffset"})) return fmt::format("{}({})", t, scale);
  return t;
}

// Peels one pair per turn: "((0))" becomes "(0)" and then "0", while "(getdate())" stops at
// "getdate()" because that no longer starts with a parenthesis.
std::string strip_outer_parens(std::string_view text) {
  // Only pairs that enclose the whole text: "(1)+(2)" keeps its own.
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    int depth = 0;
    bool encloses = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')') --depth;
      // Depth zero before the last character means the first parenthesis closes early. In
      // "(1)+(2)" that happens at index 2 of 7 characters, so the text is kept as it is.
      if (depth == 0 && i + 1 < text.size()) {
        encloses = false;
        break;
      }
    }
    if (!encloses) break;
    // Only the view shrinks, so nothing is copied until the return; "()" ends as an empty text.
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

// The condition is spliced into the SQL as it stands and can name the aliases of kForeignKeySql;
// values belong in params.
Result<std::vector<ForeignKeyInfo>> fetch_foreign_keys(SqlServerSession& session, const std::string& database,
                                                       std::string_view condition, const TextParams& params) {
  // Sorting by schema, table and key name makes the rows of one key adjacent, and
  // constraint_column_id puts its columns in key order. The merge below compares with the last key
  // alone and would split a key without this.
  auto rows = session.catalog_rows(
      database, fmt::format("{}{} ORDER BY 2, 3, 1, fkc.constraint_column_id", kForeignKeySql, condition), params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ForeignKeyInfo> out;
  for (const auto& r : *rows) {
    const std::string name = row_text_or_empty(r, 0), schema = row_text_or_empty(r, 1), table_name = row_text_or_empty(r, 2);
    if (!out.empty()) {
      ForeignKeyInfo& last = out.back();
      if (last.name == name && last.source.schema == schema && last.source.name == table_name) {
        // Both lists grow together, so columns[i] refers to target_columns[i]: a key (a, b) to (x,
        // y) arrives as the rows a, x and b, y.
        last.columns.push_back(row_text_or_empty(r, 3));
        last.target_columns.push_back(row_text_or_empty(r, 6));
        continue;
      }
    }
    ForeignKeyInfo k;
    k.name = name;
    k.source = table_ref(database, schema, table_name);
    // A foreign key cannot leave its database, so the target takes the same one as the source.
    k.target = table_ref(database, row_text_or_empty(r, 4), row_text_or_empty(r, 5));
    k.columns = {row_text_or_empty(r, 3)};
    k.target_columns = {row_text_or_empty(r, 6)};
    k.on_update = referential_action_text(row_text(r, 7));
    k.on_delete = referential_action_text(row_text(r, 8));
    out.push_back(std::move(k));
  }
  return out;
}

namespace {

// The order of the steps matters: the index step looks up nullability in the columns already read,
// the constraints are built from the indexes and foreign keys, and the row identity is chosen from
// the finished indexes.
Result<TableDetails> describe_details(SqlServerSession& session, const ObjectRef& object) {
  auto info = fetch_object_info(session, object);
  if (!info) return std::unexpected(std::move(info.error()));
  // The same two values are bound to each catalog query below, as all of them find the object
  // through kObjectIdSql.
  const TextParams params{schema_or_dbo(object), object.name};
  TableDetails details;
  TableStructure& out = details.structure;
  out.object = object;
  // The kind found in the catalog replaces the one the caller passed.
  out.object.kind = info->kind;
  out.comment = info->comment;
  const bool table = info->kind == ObjectKind::table;
  // A negative estimate has to be dropped before the cast, since -1 would turn into
  // 18446744073709551615 rows.
  if (table && info->row_estimate && *info->row_estimate >= 0) out.row_estimate = static_cast<std::uint64_t>(*info->row_estimate);

  auto columns = session.catalog_rows(object.database,
                                      fmt::format("{} WHERE c.object_id = {} ORDER BY c.column_id", kColumnSql, kObjectIdSql),
                                      params);
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (const auto& row : *columns) {
    StructureColumn c;
    const std::string t = lower_ascii(row_text_or_empty(row, 1));
    c.name = row_text_or_empty(row, 0);
    c.data_type = format_column_type(t, row_int(row, 2).value_or(0), row_int(row, 3).value_or(0), row_int(row, 4).value_or(0));
    c.nullable = row_bool(row, 5);
    c.primary_key = row_bool(row, 10);
    c.identity = row_bool(row, 7);
    const bool computed = row_bool(row, 8);
    if (auto d = row_text(row, 6)) c.default_value = strip_outer_parens(*d);
    // An empty description counts as none, so the comment stays unset.
    if (auto comment = row_text(row, 9); comment && !comment->empty()) c.comment = std::move(comment);
    // The server fills these columns itself: identity, computed and row version values.
    c.generated = c.identity || computed || t == "timestamp" || t == "rowversion";
    c.editable = !c.identity && !computed &&
                 !one_of(t, {"image", "binary", "geometry", "varbinary", "timestamp", "geography", "rowversion",
                             "hierarchyid", "sql_variant"});
    // bit is not in this list, so a bit column does not count as numeric.
    c.numeric = one_of(t, {"int", "real", "money", "float", "bigint", "tinyint", "decimal", "numeric", "smallint",
                           "smallmoney"});
    ColumnClauses clauses;
    if (computed) {
      // The catalog keeps the expression in its own parentheses, which gives for example "AS
      // ([a]*[b]) PERSISTED".
      clauses.computed = fmt::format("AS {}{}", row_text_or_empty(row, 11), row_bool(row, 12) ? " PERSISTED" : "");
      c.generation_expression = row_text_or_empty(row, 11);
      c.generation_stored = row_bool(row, 12);
    }
    // A seed or increment that comes back NULL falls back to 1, so the clause then reads
    // IDENTITY(1,1).
    if (c.identity) clauses.identity = fmt::format("IDENTITY({},{})", row_int(row, 13).value_or(1), row_int(row, 14).value_or(1));
    // Pushed for plain columns too, with both fields empty, to keep the two lists the same length.
    details.clauses.push_back(std::move(clauses));
    out.columns.push_back(std::move(c));
  }

  std::vector<IndexDetail>& indexes = details.indexes;
  auto index_rows = session.catalog_rows(object.database, fmt::format(kIndexSql, kObjectIdSql), params);
  // A login without the right to the index query still gets a structure, but one with no indexes,
  // no primary key or unique constraints and no row identity. Any other failure ends the call.
  if (!index_rows && index_rows.error().kind != ErrorKind::permission) return std::unexpected(std::move(index_rows.error()));
  if (index_rows) {
    const std::string table_name = sqlserver_dialect().qualified_name(object);
    // The loop has no step of its own: each turn takes the run of rows with one index name and
    // goes on from its end. The first row equals itself, so every turn moves on by at least one
    // row.
    for (std::size_t at = 0; at < index_rows->size();) {
      const auto& first = (*index_rows)[at];
      std::vector<std::string> keys, key_texts, included;
      std::size_t end = at;
      for (; end < index_rows->size() && row_text((*index_rows)[end], 0) == row_text(first, 0); ++end) {
        const auto& r = (*index_rows)[end];
        const std::string column = row_text_or_empty(r, 6);
        // Included columns stay out of the keys, and so out of info.columns and of the identity
        // check.
        if (row_bool(r, 8)) {
          included.push_back(quoted(column));
        } else {
          keys.push_back(column);
          // The keys hold bare names, to be compared with column names, while key_texts hold what
          // is written in SQL. Ascending order is the default and is not spelled out.
          key_texts.push_back(quoted(column) + (row_bool(r, 7) ? " DESC" : ""));
        }
      }
      IndexDetail d;
      std::string type_text = row_text_or_empty(first, 4);
      std::ranges::replace(type_text, '_', ' ');
      const std::string name = quoted(row_text_or_empty(first, 0));
      const std::string key_list = fmt::format("{}", fmt::join(key_texts, ", "));
      // Both constraint texts leave out the table, so that they fit inside CREATE TABLE as well as
      // after ALTER TABLE ... ADD. An example is "CONSTRAINT PK_t PRIMARY KEY CLUSTERED (id)".
      if (row_bool(first, 2)) {
        d.info.definition = fmt::format("CONSTRAINT {} PRIMARY KEY {} ({})", name, type_text, key_list);
        d.constraint = ConstraintKind::primary_key;
      } else if (row_bool(first, 3)) {
        d.info.definition = fmt::format("CONSTRAINT {} UNIQUE {} ({})", name, type_text, key_list);
        d.constraint = ConstraintKind::unique;
      } else {
        // T-SQL wants the parts in this order, INCLUDE before WHERE: "CREATE UNIQUE NONCLUSTERED
        // INDEX ix ON t (a, b DESC) INCLUDE (c) WHERE ([a]>(0))".
        d.info.definition = fmt::format("CREATE {}{} INDEX {} ON {} ({})", row_bool(first, 1) ? "UNIQUE " : "", type_text,
                                        name, table_name, key_list);
        if (!included.empty()) d.info.definition += fmt::format(" INCLUDE ({})", fmt::join(included, ", "));
        if (auto filter = row_text(first, 5)) d.info.definition += " WHERE " + *filter;
      }
      d.info.name = row_text_or_empty(first, 0);
      d.info.unique = row_bool(first, 1);
      d.info.primary = row_bool(first, 2);
      // Copied rather than moved, because the identity check just below still reads the keys.
      d.info.columns = keys;
      d.info.size_bytes = row_int(first, 9);
      // A filtered unique index says nothing about rows outside its filter, and a comparison with
      // = does not find a NULL, so either one rules the index out.
      d.usable_as_identity = d.info.unique && !row_text(first, 5) && std::ranges::all_of(keys, [&](const std::string& k) {
        return std::ranges::any_of(out.columns, [&](const StructureColumn& c) { return c.name == k && !c.nullable; });
      });
      indexes.push_back(std::move(d));
      at = end;
    }
  }
  auto keys = fetch_foreign_keys(session, object.database, fmt::format("fk.parent_object_id = {}", kObjectIdSql), params);
  if (!keys) return std::unexpected(std::move(keys.error()));
  out.foreign_keys = std::move(*keys);
  // Constraints are listed in a fixed order: those backed by an index, then foreign keys, then
  // checks.
  for (const auto& d : indexes) {
    if (!d.constraint) continue;
    const std::string prefix = "CONSTRAINT " + quoted(d.info.name) + " ";
    std::string definition = d.info.definition;
    // ConstraintInfo carries the name apart, so the leading "CONSTRAINT name " is cut and "PRIMARY
    // KEY CLUSTERED (id)" is left. The prefix is quoted as it was when the text was built, or it
    // would not match.
    if (definition.starts_with(prefix)) definition.erase(0, prefix.size());
    out.constraints.push_back(ConstraintInfo{*d.constraint, d.info.name, std::move(definition)});
  }
  for (const auto& k : out.foreign_keys) {
    // The target by its name alone in its own schema, qualified elsewhere.
    const std::string target = k.target.schema == schema_or_dbo(object) ? quoted(k.target.name)
                                                                         : sqlserver_dialect().qualified_name(k.target);
    // Written without a CONSTRAINT name; object_definition puts it in front.
    std::string definition = fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", quoted_column_list(k.columns), target,
                                         quoted_column_list(k.target_columns));
    if (k.on_update) definition += " ON UPDATE " + *k.on_update;
    if (k.on_delete) definition += " ON DELETE " + *k.on_delete;
    out.constraints.push_back(ConstraintInfo{ConstraintKind::foreign_key, k.name, std::move(definition)});
  }
  auto checks = session.catalog_rows(
      object.database,
      fmt::format("SELECT name, definition FROM sys.check_constraints WHERE parent_object_id = {} ORDER BY name", kObjectIdSql),
      params);
  if (!checks) return std::unexpected(std::move(checks.error()));
  for (const auto& r : *checks) {
    // The stored definition brings its own parentheses, as in "CHECK ([qty]>(0))".
    out.constraints.push_back(ConstraintInfo{ConstraintKind::check, row_text_or_empty(r, 0), "CHECK " + row_text_or_empty(r, 1)});
  }
  // Copied, since the row identity below and object_definition still need the full details.
  for (auto& d : indexes) out.indexes.push_back(d.info);
  if (table) {
    // The primary key wins; otherwise the first usable unique index by name is taken. With
    // neither, the row identity stays unset, as it does for a view.
    auto chosen = std::ranges::find_if(indexes, [](const IndexDetail& d) { return d.info.primary; });
    if (chosen == indexes.end()) chosen = std::ranges::find_if(indexes, [](const IndexDetail& d) { return d.usable_as_identity; });
    if (chosen != indexes.end()) out.row_identity = chosen->info.columns;
    // A login that may not read partition statistics gets no size, not an error.
    auto sizes = session.catalog_rows(
        object.database,
        fmt::format("SELECT SUM(CASE WHEN index_id IN (0, 1) THEN used_page_count ELSE 0 END) * 8192, SUM(CASE WHEN "
                    "index_id > 1 THEN used_page_count ELSE 0 END) * 8192 FROM sys.dm_db_partition_stats WHERE "
                    "object_id = {}",
                    kObjectIdSql),
        params);
    // A SUM over no partitions gives one row of NULL, which also leaves the size unset. Index ids
    // 0 and 1 are the heap and the clustered index, the table's own data: 10 such pages and 3 of
    // other indexes give 81920 and 24576 bytes, 106496 in total.
    if (sizes && !sizes->empty()) {
      if (auto table_bytes = row_int(sizes->front(), 0)) {
        const std::int64_t index_bytes = row_int(sizes->front(), 1).value_or(0);
        out.size = TableSize{*table_bytes + index_bytes, *table_bytes, index_bytes};
      }
    }
  }
  return details;
}

// OBJECT_DEFINITION answers NULL instead of failing when the login may not see the source, so the
// NULL is reported as a permission error.
AppError no_source(const ObjectRef& object) {
  return AppError::permission(redact_secrets(fmt::format("The definition of {} is not visible to this login.", object.name)));
}

}  // namespace

Result<TableStructure> describe_table(SqlServerSession& session, const ObjectRef& object) {
  auto details = describe_details(session, object);
  if (!details) return std::unexpected(std::move(details.error()));
  return std::move(details->structure);
}

Result<SchemaModel> schema_model(SqlServerSession& session, const std::string& database,
                                 const std::optional<std::string>& schema) {
  // Counts column rows, not tables, so the cut can fall inside a table and leave its last columns
  // out; truncated is set in that case.
  constexpr std::size_t kMaxRows = 40000;
  constexpr std::size_t kMaxTables = 2000;
  // The resolved name also goes into each reference of the model, so no table there carries the
  // empty name.
  const std::string db = database.empty() ? session.server_info().database : database;
  const TextParams params = schema ? TextParams{*schema} : TextParams{};
  // @P1 is bound only when a schema is given. Otherwise the ids from 16384 up, which belong to the
  // fixed database roles, and sys are left out.
  const std::string filter = schema ? "AND s.name = @P1" : "AND s.schema_id < 16384 AND s.name <> 'sys'";
  auto rows = session.catalog_rows(
      db,
      fmt::format("SELECT TOP {} s.name, o.name, o.type, c.name, TYPE_NAME(c.user_type_id), c.max_length, c.precision, "
                  "c.scale, c.is_nullable, CASE WHEN EXISTS (SELECT 1 FROM sys.indexes i JOIN sys.index_columns ic ON "
                  "ic.object_id = i.object_id AND ic.index_id = i.index_id WHERE i.object_id = o.object_id AND "
                  "i.is_primary_key = 1 AND ic.column_id = c.column_id) THEN 1 ELSE 0 END FROM sys.objects o JOIN "
                  "sys.schemas s ON s.schema_id = o.schema_id JOIN sys.columns c ON c.object_id = o.object_id WHERE "
                  "o.type IN ('U', 'V') AND o.is_ms_shipped = 0 {} ORDER BY s.name, o.name, c.column_id",
                  kMaxRows, filter),
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  SchemaModel model;
  for (const auto& r : *rows) {
    const std::string schema_name = row_text_or_empty(r, 0), name = row_text_or_empty(r, 1);
    // Rows come sorted by schema and object, so a change in either name starts a new table and
    // comparing with the last one is enough. After this step there is a table to add the column
    // to.
    if (model.tables.empty() || model.tables.back().object.schema != schema_name ||
        model.tables.back().object.name != name) {
      SchemaTable t;
      t.object = table_ref(db, schema_name, name);
      // The type code comes padded ("V "); only views and tables are listed.
      if (row_text_or_empty(r, 2).starts_with('V')) t.object.kind = ObjectKind::view;
      model.tables.push_back(std::move(t));
    }
    model.tables.back().columns.push_back(SchemaColumn{
        row_text_or_empty(r, 3),
        format_column_type(row_text_or_empty(r, 4), row_int(r, 5).value_or(0), row_int(r, 6).value_or(0),
                           row_int(r, 7).value_or(0)),
        row_bool(r, 8), row_bool(r, 9)});
  }
  // Tables past the limit go with their columns, while the foreign keys below are read
  // independently of this cut.
  if (model.tables.size() > kMaxTables) {
    model.tables.resize(kMaxTables);
    model.truncated = true;
  } else {
    // Reaching the row limit exactly counts as cut too, because a full result cannot be told from
    // a shortened one.
    model.truncated = rows->size() >= kMaxRows;
  }
  // The schema filter applies to the referencing side, so keys that point into the schema from
  // another are not listed. "1 = 1" fills the condition that the query text requires.
  auto keys = schema ? fetch_foreign_keys(session, db, "SCHEMA_NAME(fk.schema_id) = @P1", params)
                     : fetch_foreign_keys(session, db, "1 = 1", {});
  if (!keys) return std::unexpected(std::move(keys.error()));
  model.foreign_keys = std::move(*keys);
  return model;
}

Result<std::string> object_definition(SqlServerSession& session, const ObjectRef& object) {
  const TextParams params{schema_or_dbo(object), object.name};
  switch (object.kind) {
    case ObjectKind::table: {
      auto details = describe_details(session, object);
      if (!details) return std::unexpected(std::move(details.error()));
      const TableStructure& t = details->structure;
      std::vector<std::string> lines;
      // Renders one line per column in column_id order, then the constraints, all joined by
      // commas.
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const StructureColumn& c = t.columns[i];
        const ColumnClauses& k = details->clauses[i];
        // A computed column takes no type, nullability or default of its own here, so the rest is
        // skipped.
        if (k.computed) {
          lines.push_back(fmt::format("{} {}", quoted(c.name), *k.computed));
          continue;
        }
        std::string line = fmt::format("{} {}", quoted(c.name), c.data_type);
        // The pieces follow in the order "id int IDENTITY(1,1) NOT NULL", with a default last.
        if (k.identity) line += " " + *k.identity;
        line += c.nullable ? " NULL" : " NOT NULL";
        if (c.default_value) line += " DEFAULT " + *c.default_value;
        lines.push_back(std::move(line));
      }
      for (const auto& d : details->indexes) {
        // These texts already start with CONSTRAINT and the name, so they go in whole.
        if (d.constraint) lines.push_back(d.info.definition);
      }
      for (const auto& c : t.constraints) {
        // The list also holds the primary key and unique constraints written just above; without
        // this test they would appear twice.
        if (c.kind == ConstraintKind::foreign_key || c.kind == ConstraintKind::check) {
          lines.push_back(fmt::format("CONSTRAINT {} {}", quoted(c.name), c.definition));
        }
      }
      std::string out = fmt::format("CREATE TABLE {} (\n  {}\n);\n", sqlserver_dialect().qualified_name(object),
                                    fmt::join(lines, ",\n  "));
      // Plain indexes are statements of their own and name the table, so they come after it is
      // created.
      for (const auto& d : details->indexes) {
        if (!d.constraint) out += d.info.definition + ";\n";
      }
      return out;
    }
    case ObjectKind::view: case ObjectKind::trigger: case ObjectKind::function: case ObjectKind::procedure: {
      auto rows = session.catalog_rows(object.database, fmt::format("SELECT OBJECT_DEFINITION({})", kObjectIdSql), params);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty() || !row_text(rows->front(), 0)) return std::unexpected(no_source(object));
      // GO ends the batch for client tools, as a CREATE VIEW or CREATE PROCEDURE has to stand
      // alone in its batch.
      return *row_text(rows->front(), 0) + "\nGO\n";
    }
    case ObjectKind::index: {
      if (!object.parent) return std::unexpected(AppError::invalid_input("An index needs its table."));
      // The copy keeps database and schema; with the parent as its name and no parent left, it is
      // a plain reference to the table.
      ObjectRef table = object;
      table.kind = ObjectKind::table;
      table.name = *object.parent;
      table.parent.reset();
      auto details = describe_details(session, table);
      if (!details) return std::unexpected(std::move(details.error()));
      for (const auto& d : details->indexes) {
        if (d.info.name != object.name) continue;
        // An index behind a constraint is created through the constraint: "ALTER TABLE t ADD
        // CONSTRAINT UQ_t UNIQUE NONCLUSTERED (a);".
        if (!d.constraint) return d.info.definition + ";\n";
        return fmt::format("ALTER TABLE {} ADD {};\n", sqlserver_dialect().qualified_name(table), d.info.definition);
      }
      return std::unexpected(
          AppError::not_found(fmt::format("{} no longer exists.", sqlserver_dialect().qualified_name(object))));
    }
    case ObjectKind::sequence: {
      // sys.sequences keeps these values as sql_variant, since a sequence can have different
      // integer or decimal types; as text they go into the statement unchanged.
      auto rows = session.catalog_rows(
          object.database,
          fmt::format("SELECT TYPE_NAME(user_type_id), CAST(start_value AS nvarchar(64)), CAST(increment AS "
                      "nvarchar(64)), CAST(minimum_value AS nvarchar(64)), CAST(maximum_value AS nvarchar(64)), "
                      "is_cycling FROM sys.sequences WHERE object_id = {}",
                      kObjectIdSql),
          params);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty()) {
        return std::unexpected(
            AppError::not_found(fmt::format("{} no longer exists.", sqlserver_dialect().qualified_name(object))));
      }
      const auto& r = rows->front();
      return fmt::format("CREATE SEQUENCE {} AS {}\n  START WITH {} INCREMENT BY {}\n  MINVALUE {} MAXVALUE {}\n  {};\n",
                         sqlserver_dialect().qualified_name(object), row_text_or_empty(r, 0), row_text_or_empty(r, 1),
                         row_text_or_empty(r, 2), row_text_or_empty(r, 3), row_text_or_empty(r, 4),
                         row_bool(r, 5) ? "CYCLE" : "NO CYCLE");
    }
    default:
      return std::unexpected(AppError::invalid_input("This object has no definition."));
  }
}

}  // namespace cv::sqlserver
