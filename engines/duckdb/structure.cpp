// Structures, definitions, dependencies and the schema model.
#include "engines/duckdb/structure.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv::duckdb {
namespace {

// Used for both ends of a foreign key, which is why the kind is fixed to table. The strings are
// taken by value and moved into place.
ObjectRef table_ref(std::string database, std::string schema, std::string name) {
  ObjectRef out;
  out.kind = ObjectKind::table;
  out.database = std::move(database);
  out.schema = std::move(schema);
  out.name = std::move(name);
  return out;
}

// Joins names for a constraint's definition text, quoting just those the dialect says need it. An
// empty list gives an empty string.
std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += duckdb_dialect().quote_if_needed(name);
  }
  return out;
}

// Returns a view into the caller's text, so the result lives no longer than that text does.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reduces a type to the upper-case word before its first parenthesis, so that types can be
// compared by name: "DECIMAL(18,3)" becomes "DECIMAL" and "STRUCT(a INTEGER)" becomes "STRUCT".
// Text without a parenthesis is kept whole.
std::string base_type(std::string_view data_type) {
  const std::size_t paren = data_type.find('(');
  std::string out(trim_blanks(paren == std::string_view::npos ? data_type : data_type.substr(0, paren)));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects the output of base_type: the comparison is exact, so a lower-case name or one that still
// has its precision would not match.
bool numeric_base(std::string_view base) {
  static constexpr std::string_view kNumeric[] = {
      "TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
      "UINTEGER", "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE", "REAL", "DECIMAL"};
  return std::find(std::begin(kNumeric), std::end(kNumeric), base) != std::end(kNumeric);
}

// Takes both forms of the type because they answer different questions: the base name finds blobs
// and nested types, while the full text shows the list suffix, as in "VARCHAR[]".
bool editable_type(std::string_view data_type, std::string_view base) {
  if (base == "BLOB" || base == "MAP" || base == "UNION" || base == "STRUCT") return false;
  return !(data_type.size() >= 2 && data_type.substr(data_type.size() - 2) == "[]");
}

// Shared by the structure, the dependencies and the schema model, which differ only in their
// condition. `where` is pasted into the SQL, so it must be a fixed fragment; values go through
// `params`, one for each question mark and in the same order.
Result<std::vector<ForeignKeyInfo>> query_foreign_keys(CatalogExecutor& executor,
                                                       std::string_view where,
                                                       std::span<const std::string> params) {
  // Column lists travel as one string joined with chr(31), the 0x1f that split_unit_separated cuts
  // at. A comma would not do, because a quoted column name may contain one.
  Result<std::vector<CatalogRow>> rows = executor.query(
      fmt::format("SELECT database_name, schema_name, table_name, constraint_name, "
                  "array_to_string(constraint_column_names, chr(31)), referenced_table, "
                  "array_to_string(referenced_column_names, chr(31)) FROM duckdb_constraints() "
                  "WHERE constraint_type = 'FOREIGN KEY' AND {} ORDER BY schema_name, table_name",
                  where),
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ForeignKeyInfo> out;
  for (const CatalogRow& row : *rows) {
    ForeignKeyInfo fk;
    const std::optional<std::string> name = row_text(row, 3);
    // A constraint without a name gets one made from its table: a key on orders is shown as
    // orders_fkey.
    fk.name = name ? *name : fmt::format("{}_fkey", row_text_or_empty(row, 2));
    fk.source = table_ref(row_text_or_empty(row, 0), row_text_or_empty(row, 1), row_text_or_empty(row, 2));
    // The catalogue row gives just the name of the referenced table. Its database and schema are
    // taken from the referencing table, as DuckDB does not allow a foreign key to cross schemas.
    fk.target = table_ref(row_text_or_empty(row, 0), row_text_or_empty(row, 1), row_text_or_empty(row, 5));
    fk.columns = split_unit_separated(row_text(row, 4));
    fk.target_columns = split_unit_separated(row_text(row, 6));
    out.push_back(std::move(fk));
  }
  return out;
}

// Cuts semicolons at the very end only. One followed by a blank stays, so read_object_definition
// trims the blanks first.
std::string strip_trailing_semicolons(std::string_view text) {
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return std::string(text);
}

// Reads a table's indexes by name order. The schema is checked before it is dereferenced for the
// parameters.
Result<std::vector<IndexInfo>> index_entries(CatalogExecutor& executor, const ObjectRef& table) {
  if (!table.schema) return std::unexpected(schema_required_error());
  // The order must follow the question marks in the query: database, schema, table.
  const std::string params[] = {table.database, *table.schema, table.name};
  Result<std::vector<CatalogRow>> rows = executor.query(
      "SELECT index_name, CAST(is_unique AS VARCHAR), CAST(is_primary AS VARCHAR), sql, "
      "expressions FROM duckdb_indexes() WHERE database_name = ? AND schema_name = ? AND "
      "table_name = ? ORDER BY index_name",
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<IndexInfo> out;
  for (const CatalogRow& row : *rows) {
    IndexInfo index;
    index.name = row_text_or_empty(row, 0);
    index.unique = row_bool(row, 1);
    index.primary = row_bool(row, 2);
    index.definition = strip_trailing_semicolons(row_text_or_empty(row, 3));
    // The catalogue gives the indexed expressions as a single list-like text, which is taken apart
    // into column names.
    index.columns = index_expression_columns(row_text_or_empty(row, 4));
    out.push_back(std::move(index));
  }
  return out;
}

// One row of duckdb_constraints(), kept because it is used three times: for the primary key flags,
// the displayed constraints and the row identity. `text` is shown for CHECK alone, and the
// referenced fields matter for FOREIGN KEY alone.
struct ConstraintRow {
  std::string type;
  std::string name;
  std::vector<std::string> columns;
  std::string text;
  std::optional<std::string> referenced_table;
  std::vector<std::string> referenced_columns;
};

// Makes a name for an unnamed constraint from the table and the constraint type: orders with
// "PRIMARY KEY" gives orders_primary_key.
std::string constraint_name(const ObjectRef& object, const std::string& type) {
  std::string suffix;
  for (char c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    suffix += c == ' ' ? '_' : c;
  }
  return fmt::format("{}_{}", object.name, suffix);
}

// A regular expression matching `text` literally.
std::string regex_literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Escapes what a regular expression would interpret: a table called a.b becomes a\.b and no
    // longer matches axb.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The columns a CREATE TABLE text as DuckDB keeps it (duckdb_tables().sql)
// declares GENERATED ALWAYS AS: the catalogue shows their expressions as
// defaults and says nothing else of them.
std::vector<std::string> generated_columns(std::string_view sql) {
  // Where the quoted text opening at `at` ends, past its closing quote.
  const auto past_quoted = [&](std::size_t at) {
    // The same routine serves identifiers and string literals, since in both a doubled quote
    // stands for one quote and does not end the text.
    const char quote = sql[at];
    for (std::size_t i = at + 1; i < sql.size(); ++i) {
      if (sql[i] != quote) continue;
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        ++i;
        continue;
      }
      return i + 1;
    }
    // Quoted text without an end runs to the end of the input, which also ends the scans that use
    // this position.
    return sql.size();
  };
  // Finds the parenthesis that opens the column list. Quoted parts are jumped over, so a table
  // named "a(b" does not open the list early. Without a parenthesis the scan below has nothing to
  // read and the result is empty.
  std::size_t open = 0;
  while (open < sql.size() && sql[open] != '(') {
    open = sql[open] == '"' || sql[open] == '\'' ? past_quoted(open) : open + 1;
  }
  std::vector<std::string> out;
  std::vector<std::string> words;  // of the current item, outside quotes and parentheses
  std::string name;
  // True until the first word of an item has been taken as its name; that word is therefore not
  // searched for keywords.
  bool at_start = true;
  int depth = 0;
  const auto end_item = [&] {
    // Looks for the three keywords in a row. For b INTEGER GENERATED ALWAYS AS (a + 1) the words
    // are INTEGER, GENERATED, ALWAYS, AS, and b is recorded. Writing i + 2 on the left avoids an
    // unsigned wrap for items with fewer than three words.
    for (std::size_t i = 0; i + 2 < words.size(); ++i) {
      if (words[i] == "GENERATED" && words[i + 1] == "ALWAYS" && words[i + 2].starts_with("AS")) {
        out.push_back(name);
        break;
      }
    }
    words.clear();
    name.clear();
    at_start = true;
  };
  std::string word;
  const auto end_word = [&] {
    // Runs of blanks, and blanks next to punctuation, call this with nothing collected. Returning
    // here keeps an empty word from being taken as the column name.
    if (word.empty()) return;
    if (at_start) {
      name = word;
      at_start = false;
    } else if (depth == 0) {
      // Upper-cased so that the keyword comparison in end_item does not depend on how the text was
      // written; the column name keeps its case.
      for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      words.push_back(word);
    }
    word.clear();
  };
  for (std::size_t i = open + 1; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '"' || c == '\'') {
      const std::size_t end = past_quoted(i);
      // Quoted text counts only where it opens an item, as the column's name. Elsewhere it is
      // skipped, so a default of 'GENERATED ALWAYS AS' is not taken for the keywords.
      if (c == '"' && at_start && word.empty() && depth == 0) {
        std::string quoted_name;
        // Copies the name without its outer quotes and turns each doubled quote into one: "a""b"
        // becomes a"b, the form in which duckdb_columns() returns it and read_table_structure
        // compares it.
        for (std::size_t j = i + 1; j + 1 < end; ++j) {
          quoted_name += sql[j];
          if (sql[j] == '"') ++j;
        }
        word = quoted_name;
        end_word();
      }
      // Stops on the closing quote, because the loop's own increment then steps past it.
      i = end - 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      end_word();
      continue;
    }
    if (c == '(' || c == ')') {
      // The pending word is finished before the depth changes, so it is judged at the depth it was
      // written at: in AS(a + 1) the AS still counts as a word of the item.
      end_word();
      if (c == '(') {
        ++depth;
        continue;
      }
      // A closing parenthesis at depth 0 ends the column list; whatever follows it belongs to no
      // column.
      if (depth-- == 0) break;
      continue;
    }
    // A comma inside parentheses, as in DECIMAL(18,3), does not separate columns.
    if (c == ',' && depth == 0) {
      end_word();
      end_item();
      continue;
    }
    word += c;
  }
  // No comma follows the last item, so it has to be finished here.
  end_word();
  end_item();
  return out;
}

}  // namespace

// Undoes the array_to_string(..., chr(31)) of the catalogue queries: "a\x1fb" gives a and b.
std::vector<std::string> split_unit_separated(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  // A null or empty text means no columns; without this check the loop would return one empty
  // name.
  if (!text || text->empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = text->find('\x1f', start);
    out.push_back(text->substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  return out;
}

// Turns the catalogue's list text into plain names: ['"my col"', b] gives my col and b. The outer
// brackets go first, then each piece loses its blanks and its quotes of either kind.
std::vector<std::string> index_expression_columns(std::string_view expressions) {
  while (!expressions.empty() && (expressions.front() == '[' || expressions.front() == ']')) {
    expressions.remove_prefix(1);
  }
  while (!expressions.empty() && (expressions.back() == '[' || expressions.back() == ']')) {
    expressions.remove_suffix(1);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  // The comparison includes the end, so that text ending in a comma still gets its last, empty
  // piece looked at and dropped instead of reading out of range.
  while (start <= expressions.size()) {
    const std::size_t comma = expressions.find(',', start);
    std::string_view piece = trim_blanks(expressions.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    while (!piece.empty() && (piece.front() == '"' || piece.front() == '\'')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '"' || piece.back() == '\'')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Assembles the structure from several catalogue reads, and the first one to fail ends the whole
// read with its error. The order matters: the primary key must be known before the columns are
// flagged, and the columns before a UNIQUE constraint can be judged as row identity.
Result<TableStructure> read_table_structure(CatalogExecutor& executor, const ObjectRef& object) {
  Result<CatalogRow> object_row = find_object_row(executor, object);
  if (!object_row) return std::unexpected(std::move(object_row.error()));
  const bool view = row_text(*object_row, 2) == std::optional<std::string>("view");
  const std::string params[] = {object.database, *object.schema, object.name};

  // NOT NULL entries are left out because nullability is reported on the column itself. Ordering
  // by constraint_index decides which UNIQUE constraint is tried first as the row identity.
  Result<std::vector<CatalogRow>> constraint_rows = executor.query(
      "SELECT constraint_type, constraint_name, array_to_string(constraint_column_names, "
      "chr(31)), constraint_text, referenced_table, array_to_string(referenced_column_names, "
      "chr(31)) FROM duckdb_constraints() WHERE database_name = ? AND schema_name = ? AND "
      "table_name = ? AND constraint_type <> 'NOT NULL' ORDER BY constraint_index",
      params);
  if (!constraint_rows) return std::unexpected(std::move(constraint_rows.error()));
  std::vector<ConstraintRow> constraints;
  for (const CatalogRow& row : *constraint_rows) {
    ConstraintRow c;
    c.type = row_text_or_empty(row, 0);
    const std::optional<std::string> name = row_text(row, 1);
    c.name = name ? *name : constraint_name(object, c.type);
    c.columns = split_unit_separated(row_text(row, 2));
    c.text = row_text_or_empty(row, 3);
    c.referenced_table = row_text(row, 4);
    c.referenced_columns = split_unit_separated(row_text(row, 5));
    constraints.push_back(std::move(c));
  }
  // Stays empty when there is no primary key; the column flags and the choice of row identity both
  // rely on that.
  std::vector<std::string> primary_key;
  for (const ConstraintRow& c : constraints) {
    if (c.type == "PRIMARY KEY") {
      primary_key = c.columns;
      break;
    }
  }

  Result<std::vector<CatalogRow>> column_rows = executor.query(
      "SELECT column_name, data_type, CAST(is_nullable AS VARCHAR), column_default, comment FROM "
      "duckdb_columns() WHERE database_name = ? AND schema_name = ? AND table_name = ? ORDER BY "
      "column_index",
      params);
  if (!column_rows) return std::unexpected(std::move(column_rows.error()));
  std::vector<std::string> generated;
  // A view has no row in duckdb_tables() and no generated columns, so its list stays empty.
  if (!view) {
    Result<std::vector<CatalogRow>> sql_rows = executor.query(
        "SELECT sql FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? AND table_name = ?", params);
    if (!sql_rows) return std::unexpected(std::move(sql_rows.error()));
    if (!sql_rows->empty()) generated = generated_columns(row_text_or_empty(sql_rows->front(), 0));
  }
  TableStructure out;
  for (const CatalogRow& row : *column_rows) {
    StructureColumn column;
    column.name = row_text_or_empty(row, 0);
    column.data_type = row_text_or_empty(row, 1);
    column.nullable = row_bool(row, 2);
    column.default_value = row_text(row, 3);
    column.comment = comment_of(row, 4);
    column.primary_key =
        std::find(primary_key.begin(), primary_key.end(), column.name) != primary_key.end();
    // A default that draws from a sequence, such as nextval('ids'), marks the column as identity.
    column.identity = column.default_value && column.default_value->starts_with("nextval(");
    const bool computed = std::find(generated.begin(), generated.end(), column.name) != generated.end();
    // Both kinds fill themselves in, but they differ for editing: an identity column still accepts
    // a value, while a computed one does not, so the next check looks at `computed` and not at
    // `generated`.
    column.generated = column.identity || computed;
    const std::string base = base_type(column.data_type);
    column.editable = !computed && editable_type(column.data_type, base);
    // A nested value is read as DuckDB's own text of it, which keeps its
    // NULLs and quotes the strings that need it, so that its export casts
    // back to the same value.
    column.needs_select_expression = base == "MAP" || base == "UNION" || base == "STRUCT" ||
                                     column.data_type.ends_with(']');
    column.numeric = numeric_base(base);
    out.columns.push_back(std::move(column));
  }

  for (const ConstraintRow& c : constraints) {
    ConstraintInfo info;
    info.name = c.name;
    if (c.type == "PRIMARY KEY") {
      info.kind = ConstraintKind::primary_key;
      info.definition = fmt::format("PRIMARY KEY ({})", quoted_name_list(c.columns));
    } else if (c.type == "UNIQUE") {
      info.kind = ConstraintKind::unique;
      info.definition = fmt::format("UNIQUE ({})", quoted_name_list(c.columns));
    } else if (c.type == "CHECK") {
      info.kind = ConstraintKind::check;
      // The catalogue's own text is used here, since the expression cannot be rebuilt from column
      // names as the other definitions are.
      info.definition = c.text;
    } else if (c.type == "FOREIGN KEY") {
      info.kind = ConstraintKind::foreign_key;
      info.definition = fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", quoted_name_list(c.columns),
                                    duckdb_dialect().quote_if_needed(c.referenced_table.value_or("")),
                                    quoted_name_list(c.referenced_columns));
    } else {
      // Constraint types without a ConstraintKind here are left out of the list.
      continue;
    }
    out.constraints.push_back(std::move(info));
  }

  // Chooses the columns that single out one row. The primary key wins; failing that, the first
  // UNIQUE constraint whose columns are all NOT NULL. Views get no identity.
  if (!view) {
    if (!primary_key.empty()) {
      out.row_identity = primary_key;
    } else {
      for (const ConstraintRow& c : constraints) {
        if (c.type != "UNIQUE") continue;
        // UNIQUE lets several rows hold NULL, so a nullable column cannot identify a row: with
        // UNIQUE (email) nullable and UNIQUE (code) NOT NULL, code is chosen.
        const bool all_not_null = std::all_of(c.columns.begin(), c.columns.end(), [&](const std::string& name) {
          return std::any_of(out.columns.begin(), out.columns.end(), [&](const StructureColumn& col) {
            return col.name == name && !col.nullable;
          });
        });
        if (all_not_null) {
          out.row_identity = c.columns;
          break;
        }
      }
    }
  }

  Result<std::vector<ForeignKeyInfo>> fks = query_foreign_keys(
      executor, "database_name = ? AND schema_name = ? AND table_name = ?", params);
  if (!fks) return std::unexpected(std::move(fks.error()));
  out.foreign_keys = std::move(*fks);
  if (!view) {
    Result<std::vector<IndexInfo>> indexes = index_entries(executor, object);
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    out.indexes = std::move(*indexes);
  }
  out.comment = comment_of(*object_row, 4);
  // A missing or negative estimate leaves the field unset. Cast to unsigned, -1 would turn into
  // 18446744073709551615 rows.
  if (const std::optional<std::int64_t> estimate = row_int(*object_row, 3); estimate && *estimate >= 0) {
    out.row_estimate = static_cast<std::uint64_t>(*estimate);
  }
  return out;
}

// Each supported kind picks a query that takes the same three parameters and returns the text in
// its first column, so the code after the switch is common to all.
Result<std::string> read_object_definition(CatalogExecutor& executor, const ObjectRef& object) {
  if (!object.schema) return std::unexpected(schema_required_error());
  std::string_view sql;
  switch (object.kind) {
    case ObjectKind::table:
      sql = "SELECT sql FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? AND table_name = ?";
      break;
    case ObjectKind::view:
      sql = "SELECT sql FROM duckdb_views() WHERE database_name = ? AND schema_name = ? AND view_name = ?";
      break;
    case ObjectKind::index:
      sql = "SELECT sql FROM duckdb_indexes() WHERE database_name = ? AND schema_name = ? AND index_name = ?";
      break;
    case ObjectKind::sequence:
      sql = "SELECT sql FROM duckdb_sequences() WHERE database_name = ? AND schema_name = ? AND sequence_name = ?";
      break;
    case ObjectKind::function:
      // The statement is put together from its parts: f with parameters a, b and body (a + b)
      // reads CREATE MACRO f(a, b) AS (a + b). In SQL a null part makes the whole text null, which
      // ends in the error for a missing object below.
      sql = "SELECT 'CREATE MACRO ' || function_name || '(' || array_to_string(parameters, ', ') || "
            "') AS ' || macro_definition FROM duckdb_functions() WHERE database_name = ? AND "
            "schema_name = ? AND function_name = ? LIMIT 1";
      break;
    default:
      return std::unexpected(AppError::invalid_input("This object has no definition."));
  }
  const std::string params[] = {object.database, *object.schema, object.name};
  Result<std::optional<CatalogRow>> row = catalog_first_row(executor, sql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  // No row and a row with a null text are treated alike: there is nothing to show for the object.
  const std::optional<std::string> text = *row ? row_text(**row, 0) : std::nullopt;
  if (!text) return std::unexpected(object_gone_error(object));
  // Trimmed and stripped first, so that the result ends in exactly one semicolon and a newline
  // whether or not the catalogue text had its own.
  return strip_trailing_semicolons(trim_blanks(*text)) + ";\n";
}

// Combines foreign keys in both directions with the views that mention the object. A table that
// references itself appears under both uses and used_by.
Result<ObjectDependencies> read_object_dependencies(CatalogExecutor& executor,
                                                    const ObjectRef& object) {
  ObjectDependencies out;
  // Other kinds get an empty answer and no error, before the schema is even required.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return out;
  }
  if (!object.schema) return std::unexpected(schema_required_error());
  const std::string params[] = {object.database, *object.schema, object.name};
  Result<std::vector<ForeignKeyInfo>> uses = query_foreign_keys(
      executor, "database_name = ? AND schema_name = ? AND table_name = ?", params);
  if (!uses) return std::unexpected(std::move(uses.error()));
  for (ForeignKeyInfo& fk : *uses) {
    // Only the target is moved out of fk, so its name is still intact for the label.
    out.uses.push_back({std::move(fk.target), fmt::format("foreign key {}", fk.name)});
  }
  // Matches on the referenced table's name within the same database and schema, in line with how
  // query_foreign_keys fills in the target.
  Result<std::vector<ForeignKeyInfo>> referencing = query_foreign_keys(
      executor, "database_name = ? AND schema_name = ? AND referenced_table = ?", params);
  if (!referencing) return std::unexpected(std::move(referencing.error()));
  for (ForeignKeyInfo& fk : *referencing) {
    out.used_by.push_back({std::move(fk.source), fmt::format("foreign key {}", fk.name)});
  }
  // The name is passed twice: escaped for the pattern, and plain for the comparison that keeps a
  // view from listing itself, as its own CREATE VIEW text contains its name.
  const std::string view_params[] = {object.database, regex_literal(object.name), object.name};
  // Views are found by their text: the name has to appear as a whole word in any letter case, so
  // orders matches FROM Orders but not orders_old. Views of every schema in the database are
  // searched.
  Result<std::vector<CatalogRow>> views = executor.query(
      "SELECT schema_name, view_name FROM duckdb_views() WHERE NOT internal AND database_name = ? "
      "AND regexp_matches(sql, '\\b' || ? || '\\b', 'i') AND view_name <> ? ORDER BY 1, 2",
      view_params);
  if (!views) return std::unexpected(std::move(views.error()));
  for (const CatalogRow& row : *views) {
    ObjectRef view;
    view.kind = ObjectKind::view;
    view.database = object.database;
    view.schema = row_text_or_empty(row, 0);
    view.name = row_text_or_empty(row, 1);
    out.used_by.push_back({std::move(view), "view"});
  }
  return out;
}

// Reads all columns with one query and folds the rows into tables, then adds the foreign keys.
// Without a schema, the two system schemas are left out.
Result<SchemaModel> read_schema_model(CatalogExecutor& executor, const std::string& database,
                                      const std::optional<std::string>& schema) {
  // The order of the values follows the question marks: the database first, then the schema if one
  // is given. The foreign key query at the end reuses the same list.
  std::vector<std::string> params{database};
  std::string filter = "AND c.schema_name NOT IN ('information_schema', 'pg_catalog')";
  if (schema) {
    filter = "AND c.schema_name = ?";
    params.push_back(*schema);
  }
  Result<std::vector<CatalogRow>> rows = executor.query(
      fmt::format(
          "SELECT c.schema_name, c.table_name, c.column_name, c.data_type, CAST(c.is_nullable AS "
          "VARCHAR), CAST(EXISTS (SELECT 1 FROM duckdb_constraints() k WHERE k.constraint_type = "
          "'PRIMARY KEY' AND k.database_name = c.database_name AND k.schema_name = c.schema_name "
          "AND k.table_name = c.table_name AND list_contains(k.constraint_column_names, "
          "c.column_name)) AS VARCHAR), CASE WHEN EXISTS (SELECT 1 FROM duckdb_views() v WHERE "
          "v.database_name = c.database_name AND v.schema_name = c.schema_name AND v.view_name = "
          "c.table_name) THEN 'view' ELSE 'table' END FROM duckdb_columns() c WHERE "
          "c.database_name = ? {} ORDER BY c.schema_name, c.table_name, c.column_index LIMIT {}",
          filter, kSchemaModelColumnLimit),
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  SchemaModel model;
  for (const CatalogRow& row : *rows) {
    const std::string table_schema = row_text_or_empty(row, 0);
    const std::string table_name = row_text_or_empty(row, 1);
    // Rows arrive sorted by schema and table, so a new table starts where either differs from the
    // last one added. Without that ORDER BY one table could be split into several entries.
    if (model.tables.empty() || model.tables.back().object.name != table_name ||
        model.tables.back().object.schema != table_schema) {
      SchemaTable table;
      table.object.kind = row_text(row, 6) == std::optional<std::string>("view") ? ObjectKind::view
                                                                                 : ObjectKind::table;
      table.object.database = database;
      table.object.schema = table_schema;
      table.object.name = table_name;
      model.tables.push_back(std::move(table));
    }
    model.tables.back().columns.push_back(
        {row_text_or_empty(row, 2), row_text_or_empty(row, 3), row_bool(row, 4), row_bool(row, 5)});
  }
  // Too many tables: those last in schema and name order are dropped and the model is marked as
  // cut.
  if (model.tables.size() > kSchemaModelTableLimit) {
    model.tables.resize(kSchemaModelTableLimit);
    model.truncated = true;
  } else {
    // The query stops at the column limit, so a full result may be missing columns. A database
    // with exactly that many columns is reported as truncated too, because the two cases look the
    // same from here.
    model.truncated = rows->size() >= kSchemaModelColumnLimit;
  }
  // The condition must have as many question marks as `params` has values: two with a schema, one
  // without.
  Result<std::vector<ForeignKeyInfo>> fks = query_foreign_keys(
      executor, schema ? "database_name = ? AND schema_name = ?" : "database_name = ?", params);
  if (!fks) return std::unexpected(std::move(fks.error()));
  model.foreign_keys = std::move(*fks);
  return model;
}

}  // namespace cv::duckdb
