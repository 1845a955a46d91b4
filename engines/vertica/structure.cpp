/*
 * Describes tables and views, and writes out definitions, from rows of text read from the server's
 * catalog. catalog_structure first makes sure that the object exists, then reads constraints
 * before columns, because the primary key marks the columns that belong to it. A view ends there;
 * a table goes on to its projections, which are reported as indexes, and to a row estimate.
 * catalog_definition lets the server export most objects but assembles functions itself. Both hold
 * a lease on the session's catalog connection until they return.
 */
#include "engines/vertica/structure.hpp"

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/text.hpp"
#include "engines/vertica/catalog.hpp"

namespace cv::vertica {

namespace {

// The {} takes an optional filter on one table. The order matters to group_constraint_rows:
// sorting by table and constraint name keeps the rows of one constraint together, and the key
// position keeps the columns of a composite key in their declared order. Unique and check
// constraints match neither key join, so their columns fall back to the order of their names.
constexpr std::string_view kConstraints =
    "SELECT cc.table_name, cc.constraint_name, cc.constraint_type, cc.column_name, cc.reference_table_schema, "
    "cc.reference_table_name, cc.reference_column_name, tc.predicate FROM v_catalog.constraint_columns cc LEFT JOIN "
    "v_catalog.table_constraints tc ON tc.constraint_id = cc.constraint_id LEFT JOIN v_catalog.primary_keys pk ON "
    "cc.constraint_type = 'p' AND pk.constraint_name = cc.constraint_name AND pk.table_schema = cc.table_schema AND "
    "pk.table_name = cc.table_name AND pk.column_name = cc.column_name LEFT JOIN v_catalog.foreign_keys fk ON "
    "cc.constraint_type = 'f' AND fk.constraint_name = cc.constraint_name AND fk.table_schema = cc.table_schema AND "
    "fk.table_name = cc.table_name AND fk.column_name = cc.column_name WHERE cc.table_schema = ?{} AND "
    "cc.constraint_type IN ('p', 'f', 'u', 'c') ORDER BY cc.table_name, cc.constraint_name, "
    "COALESCE(pk.ordinal_position, fk.ordinal_position), cc.column_name";
constexpr std::string_view kTableColumns =
    "SELECT column_name, data_type, is_nullable, column_default, is_identity FROM v_catalog.columns WHERE "
    "table_schema = ? AND table_name = ? ORDER BY ordinal_position";
// The constants stand where kTableColumns has nullability, default and identity, so one loop can
// read both results by position.
constexpr std::string_view kViewColumns =
    "SELECT column_name, data_type, true, NULL, false FROM v_catalog.view_columns WHERE table_schema = ? AND "
    "table_name = ? ORDER BY ordinal_position";
// The size is null for a projection without storage rows. Super projections come first.
constexpr std::string_view kProjections =
    "SELECT p.projection_name, p.is_segmented, p.segment_expression, p.is_super_projection, (SELECT "
    "SUM(s.used_bytes) FROM v_monitor.projection_storage s WHERE s.projection_id = p.projection_id)::INT FROM "
    "v_catalog.projections p WHERE p.projection_schema = ? AND p.anchor_table_name = ? ORDER BY "
    "p.is_super_projection DESC, p.projection_name";
constexpr std::string_view kSortColumns =
    "SELECT projection_name, table_column_name FROM v_catalog.projection_columns WHERE table_schema = ? AND "
    "table_name = ? AND sort_position IS NOT NULL ORDER BY projection_name, sort_position";
// Functions can share a name and differ in their arguments, so one name may give several rows.
constexpr std::string_view kFunctions =
    "SELECT function_name, function_argument_type, function_return_type, function_definition FROM "
    "v_catalog.user_functions WHERE schema_name = ? AND function_name = ?";

AppError schema_required() { return AppError::invalid_input("A schema is required."); }

// Quotes even a plain name and doubles quotes inside it, so a"b becomes "a""b".
std::string always_quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  return out + "\"";
}

// The comparison is exact, so the caller must pass a type through vertica_base_type first;
// numeric(10,2) as it stands would not match.
bool is_numeric_base(std::string_view base) {
  for (std::string_view t : {"int", "real", "float", "money", "bigint", "number", "integer", "tinyint", "numeric",
                             "decimal", "smallint", "double precision"}) {
    if (base == t) return true;
  }
  return false;
}

}  // namespace

// Cuts the type at its first parenthesis, trims it and lowers ASCII letters, so "Numeric(10,2)"
// gives "numeric". Without a parenthesis find() returns npos and substr keeps the whole text.
std::string vertica_base_type(std::string_view type) {
  const std::size_t paren = type.find('(');
  std::string base(sql_text::trim_spaces(type.substr(0, paren)));
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return base;
}

// Collections are matched by prefix because their element type is part of the name: "Array[Int8]"
// has the base "array[int8]". The shortest names looked for have three letters, so a shorter type
// needs no further work.
bool is_complex_or_spatial_type(std::string_view type) {
  if (type.size() < 3) return false;
  const std::string base = vertica_base_type(type);
  return base == "geography" || base == "geometry" || base.starts_with("array") || base.starts_with("set") ||
         base.starts_with("row") || base.starts_with("map");
}

std::string vertica_column_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += vertica_dialect().quote_if_needed(name);
  }
  return out;
}

AppError vertica_gone_error(const ObjectRef& object) {
  return AppError::not_found(fmt::format("{} no longer exists.", vertica_dialect().qualified_name(object)));
}

Result<std::vector<TextRowValues>> load_constraint_rows(VerticaConnection& catalog, const std::string& schema,
                                                        const std::optional<std::string>& table) {
  // The values must follow the order of the placeholders: the schema first, then the table if its
  // filter is put into the query. Without a table the constraints of the whole schema are read.
  std::vector<std::string> params = {schema};
  if (table) params.push_back(*table);
  return query_all(catalog, fmt::format(fmt::runtime(kConstraints), table ? " AND cc.table_name = ?" : ""), params);
}

// Folds rows of one column each into one entry per constraint. Each row is compared with the last
// entry alone, so rows of the same constraint must be adjacent. The rows (t, pk, a) and (t, pk, b)
// give one entry with the columns a and b; with another constraint between them they would give
// two entries for pk.
std::vector<CatalogConstraint> group_constraint_rows(const std::vector<TextRowValues>& rows) {
  std::vector<CatalogConstraint> out;
  for (const TextRowValues& row : rows) {
    const std::string table = row_text_or_empty(row, 0);
    const std::string name = row_text_or_empty(row, 1);
    if (out.empty() || out.back().table != table || out.back().name != name) {
      CatalogConstraint c;
      c.table = table;
      c.name = name;
      c.constraint_type = row_text_or_empty(row, 2);
      // The referenced table's name decides whether there is a reference at all; a missing schema
      // beside it becomes an empty text.
      if (row_text(row, 5)) c.reference = std::make_pair(row_text_or_empty(row, 4), *row_text(row, 5));
      c.predicate = row_text(row, 7);
      out.push_back(std::move(c));
    }
    CatalogConstraint& c = out.back();
    if (std::optional<std::string> column = row_text(row, 3)) {
      // A column that is already listed is not added again, and its first appearance fixes its
      // place in the key.
      if (std::find(c.columns.begin(), c.columns.end(), *column) == c.columns.end()) c.columns.push_back(*column);
    }
    if (std::optional<std::string> referenced = row_text(row, 6)) c.referenced_columns.push_back(*referenced);
  }
  return out;
}

std::optional<ForeignKeyInfo> foreign_key_from_constraint(const std::string& database, const std::string& schema,
                                                          const CatalogConstraint& constraint) {
  // Without a referenced table there is no target to link to, so the caller gets none and leaves
  // the key out of its list.
  if (!constraint.reference) return std::nullopt;
  ForeignKeyInfo fk;
  fk.name = constraint.name;
  fk.source = ObjectRef{ObjectKind::table, database, schema, constraint.table, std::nullopt};
  fk.columns = constraint.columns;
  fk.target = ObjectRef{ObjectKind::table, database, constraint.reference->first, constraint.reference->second,
                        std::nullopt};
  fk.target_columns = constraint.referenced_columns;
  return fk;
}

Result<TableStructure> catalog_structure(VerticaSession& session, const ObjectRef& object) {
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (!object.schema) return std::unexpected(schema_required());
  VerticaConnection& c = lease->connection();
  const std::string& schema = *object.schema;
  // An object dropped since it was listed would otherwise look like a table without columns, so an
  // empty answer here becomes the error that it no longer exists.
  Result<std::vector<TextRowValues>> found =
      query_all(c, fmt::format("{} WHERE r.schema = ? AND r.name = ?", kObjectQuery), {schema, object.name});
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::unexpected(vertica_gone_error(object));
  const TextRowValues& relation = found->front();
  const bool view = row_text_or_empty(relation, 1) == "VIEW";
  TableStructure s;
  s.object = object;
  s.object.kind = view ? ObjectKind::view : ObjectKind::table;
  if (std::string comment = row_text_or_empty(relation, 2); !comment.empty()) s.comment = comment;
  std::vector<CatalogConstraint> constraints;
  // The constraints are read before the columns because the primary key found here fills
  // row_identity, which the column loop searches to set primary_key. A table without a primary key
  // leaves it empty.
  if (!view) {
    Result<std::vector<TextRowValues>> rows = load_constraint_rows(c, schema, object.name);
    if (!rows) return std::unexpected(std::move(rows.error()));
    constraints = group_constraint_rows(*rows);
    for (const CatalogConstraint& k : constraints) {
      if (k.constraint_type == "p") {
        s.row_identity = k.columns;
        break;
      }
    }
  }
  Result<std::vector<TextRowValues>> columns = query_all(c, view ? kViewColumns : kTableColumns, {schema, object.name});
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (const TextRowValues& row : *columns) {
    StructureColumn col;
    col.name = row_text_or_empty(row, 0);
    col.data_type = row_text_or_empty(row, 1);
    col.nullable = row_bool(row, 2);
    // An empty default counts as no default.
    if (std::string def = row_text_or_empty(row, 3); !def.empty()) col.default_value = def;
    col.primary_key = std::find(s.row_identity.begin(), s.row_identity.end(), col.name) != s.row_identity.end();
    col.generated = row_bool(row, 4);
    col.identity = col.generated;
    // Identity columns get their values from the server, and complex or spatial values are shown
    // but not edited. Of those types, geography and geometry are further marked as needing an
    // expression to be selected, while an array is not.
    col.editable = !col.identity && !is_complex_or_spatial_type(col.data_type);
    const std::string base = vertica_base_type(col.data_type);
    col.numeric = is_numeric_base(base);
    col.needs_select_expression = base == "geography" || base == "geometry";
    s.columns.push_back(std::move(col));
  }
  // A view is complete here; its constraints, foreign keys, indexes, row estimate and size keep
  // their initial values.
  if (view) return s;
  for (const CatalogConstraint& k : constraints) {
    ConstraintInfo info;
    info.name = k.name;
    if (k.constraint_type == "p") {
      info.kind = ConstraintKind::primary_key;
      info.definition = fmt::format("PRIMARY KEY ({})", vertica_column_list(k.columns));
    } else if (k.constraint_type == "u") {
      info.kind = ConstraintKind::unique;
      info.definition = fmt::format("UNIQUE ({})", vertica_column_list(k.columns));
    } else if (k.constraint_type == "f") {
      info.kind = ConstraintKind::foreign_key;
      // A foreign key whose reference is missing still gets an entry, with empty names for the
      // target. The separate list of foreign keys further down skips such a key.
      const ObjectRef target{ObjectKind::table, object.database,
                             k.reference ? k.reference->first : std::string(),
                             k.reference ? k.reference->second : std::string(), std::nullopt};
      info.definition = fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", vertica_column_list(k.columns),
                                    vertica_dialect().qualified_name(target), vertica_column_list(k.referenced_columns));
    } else {
      // The query asks for the types p, f, u and c alone, so what reaches this branch is a check.
      // A missing predicate gives empty parentheses.
      info.kind = ConstraintKind::check;
      info.definition = fmt::format("CHECK ({})", k.predicate.value_or(""));
    }
    s.constraints.push_back(std::move(info));
  }
  for (const CatalogConstraint& k : constraints) {
    if (k.constraint_type != "f") continue;
    if (std::optional<ForeignKeyInfo> fk = foreign_key_from_constraint(object.database, schema, k)) {
      s.foreign_keys.push_back(std::move(*fk));
    }
  }
  Result<std::vector<TextRowValues>> projections = query_all(c, kProjections, {schema, object.name});
  if (!projections) return std::unexpected(std::move(projections.error()));
  Result<std::vector<TextRowValues>> sorts = query_all(c, kSortColumns, {schema, object.name});
  if (!sorts) return std::unexpected(std::move(sorts.error()));
  std::int64_t total = 0;
  for (const TextRowValues& row : *projections) {
    IndexInfo index;
    index.name = row_text_or_empty(row, 0);
    for (const TextRowValues& sort : *sorts) {
      // The sort columns of all the table's projections come in one result ordered by sort
      // position, so picking those of one projection keeps their order.
      if (row_text_or_empty(sort, 0) == index.name) index.columns.push_back(row_text_or_empty(sort, 1));
    }
    const std::string label = row_bool(row, 3) ? "super projection" : "projection";
    // The text carries its own trailing blank, so a projection without sort columns leaves no gap.
    // One sorted by id and segmented by hash(id) reads "super projection: ORDER BY id SEGMENTED BY
    // hash(id) ALL NODES".
    const std::string order =
        index.columns.empty() ? std::string() : fmt::format("ORDER BY {} ", vertica_column_list(index.columns));
    const std::string segmentation = row_bool(row, 1)
                                         ? fmt::format("SEGMENTED BY {} ALL NODES", row_text_or_empty(row, 2))
                                         : std::string("UNSEGMENTED ALL NODES");
    index.definition = fmt::format("{}: {}{}", label, order, segmentation);
    index.size_bytes = row_int(row, 4);
    // A projection of unknown size keeps its own size unset but adds zero to the total: 100,
    // unknown and 50 make 150.
    total += index.size_bytes.value_or(0);
    s.indexes.push_back(std::move(index));
  }
  Result<std::optional<std::int64_t>> estimate = projection_row_estimate(c, object);
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  // A missing or negative estimate leaves the field unset. Cast to an unsigned number, -1 would
  // become an enormous row count.
  if (*estimate && **estimate >= 0) s.row_estimate = static_cast<std::uint64_t>(**estimate);
  s.size = TableSize{total, total, 0};
  return s;
}

Result<std::string> catalog_definition(VerticaSession& session, const ObjectRef& object) {
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  if (!object.schema) return std::unexpected(schema_required());
  VerticaConnection& c = lease->connection();
  const std::string& schema = *object.schema;
  std::optional<std::string> candidate;
  switch (object.kind) {
    case ObjectKind::table:
    case ObjectKind::view:
    case ObjectKind::sequence: {
      // The qualified name is bound as a single text, so both parts are quoted whether they need
      // it or not. A dot within a name, as in "my.schema"."t", then cannot be read as the
      // separator.
      Result<std::vector<TextRowValues>> rows = query_all(
          c, "SELECT EXPORT_OBJECTS('', ?, false)", {fmt::format("{}.{}", always_quoted(schema), always_quoted(object.name))});
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (!rows->empty()) candidate = row_text(rows->front(), 0);
      break;
    }
    case ObjectKind::function: {
      Result<std::vector<TextRowValues>> rows = query_all(c, kFunctions, {schema, object.name});
      if (!rows) return std::unexpected(std::move(rows.error()));
      // Leaving the switch without a candidate leads to the error below that the object no longer
      // exists.
      if (rows->empty()) break;
      std::string text;
      for (const TextRowValues& row : *rows) {
        const std::string stored = row_text_or_empty(row, 3);
        // The template below writes its own RETURN and semicolon, so those of the stored text are
        // stripped: "RETURN x + 1;" leaves "x + 1". The body is a view into stored, which must
        // stay alive until the text is formatted.
        std::string_view body = sql_text::trim_spaces(stored);
        while (body.starts_with("RETURN ")) body.remove_prefix(7);
        while (body.ends_with(';')) body.remove_suffix(1);
        if (!text.empty()) text += "\n\n";
        // Functions of the same name each get a full statement, with a blank line between them.
        text += fmt::format("CREATE FUNCTION {}.{}({}) RETURN {}\nAS BEGIN\n  RETURN {};\nEND;",
                            vertica_dialect().quote_if_needed(schema),
                            vertica_dialect().quote_if_needed(row_text_or_empty(row, 0)), row_text_or_empty(row, 1),
                            row_text_or_empty(row, 2), body);
      }
      candidate = std::move(text);
      break;
    }
    // Other kinds are refused as invalid input, which keeps them apart from an object that has
    // disappeared.
    default:
      return std::unexpected(AppError::invalid_input("This object has no definition."));
  }
  if (!candidate) return std::unexpected(vertica_gone_error(object));
  const std::string_view trimmed = sql_text::trim_spaces(*candidate);
  // A blank export is treated like a missing row or a null. Text that remains is returned trimmed,
  // with one line break at its end.
  if (trimmed.empty()) return std::unexpected(vertica_gone_error(object));
  return fmt::format("{}\n", trimmed);
}

}  // namespace cv::vertica
