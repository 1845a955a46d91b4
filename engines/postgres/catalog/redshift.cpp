// The Redshift catalog readers and the readers of its definition texts.
#include "engines/postgres/catalog/redshift.hpp"

#include <fmt/format.h>

#include <array>

#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "engines/postgres/catalog/rows.hpp"
#include "engines/postgres/values.hpp"

namespace cv::postgres::catalog {
namespace {

// Reads relations, columns, constraints and sizes out of the Redshift system catalogs, and turns
// the facts stored there only as text into structures. The oid that find_redshift_relation yields
// is what redshift_columns and redshift_constraints take, while view columns, external columns and
// sizes are looked up by schema and name. Rows are read by cell position, so a query's select list
// and the indexes that read it must change together. Readers that return a Result pass errors on;
// those that return an optional fold a failure into absence.
Result<std::vector<RedshiftColumn>> read_local_columns(const TextResult& result) {
  std::vector<RedshiftColumn> out;
  out.reserve(result.rows.size());
  for (const TextRow& row : result.rows) {
    Result<std::string> name = text_at(row, 0);
    Result<std::string> type = text_at(row, 1);
    Result<bool> not_null = bool_at(row, 2);
    Result<bool> dist_key = bool_at(row, 5);
    Result<std::int64_t> sort_key = int_at(row, 6);
    Result<std::uint32_t> type_oid = oid_at(row, 8);
    // One unreadable required cell fails the whole list, so a caller never gets a partial set of
    // columns. Default, encoding and comment are read as optional and take no part in this check.
    if (!name || !type || !not_null || !dist_key || !sort_key || !type_oid) {
      return std::unexpected(unreadable_answer());
    }
    RedshiftColumn column;
    column.name = std::move(*name);
    column.data_type = std::move(*type);
    column.not_null = *not_null;
    column.default_value = opt_text_at(row, 3);
    column.encoding = opt_text_at(row, 4);
    // Folding these into absence lets a caller take a present encoding as one worth printing.
    if (column.encoding && (column.encoding->empty() || *column.encoding == "none"))
      column.encoding.reset();
    column.dist_key = *dist_key;
    // The query casts the sort position to int4, so the narrowing loses nothing and the sign
    // survives.
    column.sort_key_position = static_cast<std::int32_t>(*sort_key);
    column.comment = opt_text_at(row, 7);
    column.type_oid = *type_oid;
    out.push_back(std::move(column));
  }
  return out;
}

// One item of an identifier list or name: quotes removed, a doubled quote
// read as one, `separator` outside quotes ending the item.
std::vector<std::string> split_quoted(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::string item;
  bool quoted = false;
  // Blank items are dropped, so "a, , b" gives a and b, and a blank text gives an empty list.
  // Callers rely on that to detect a missing name.
  auto finish = [&] {
    std::string_view trimmed = trim_unicode_white_space(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    item.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // In "my""t" the middle pair adds one quote and stays inside the quoted part. Skipping the
      // second quote is what keeps it from closing the name.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        item += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == separator && !quoted) {
      finish();
    } else {
      item += c;
    }
  }
  // The last item has no separator after it and would be lost without this call.
  finish();
  return out;
}

// The match is exact and case-sensitive, so the words must be spelled as the server prints them.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

}  // namespace

AppError redshift_object_gone(const ObjectRef& object) {
  return no_longer_exists(redshift_dialect().qualified_name(object));
}

// Asks pg_class first and svv_external_tables only when that gives no row, so a local relation
// wins over an external one of the same name. A failed first query returns its error instead of
// falling through to the second.
Result<RedshiftRelation> find_redshift_relation(CatalogClient& client, const ObjectRef& object) {
  // Both lookups match on the schema, so a reference without one is refused before a statement is
  // sent.
  if (!object.schema) return std::unexpected(schema_required());
  const std::array<TextValue, 2> params = {text_param(*object.schema), text_param(object.name)};
  Result<std::optional<TextRow>> row = client.query_opt(
      "SELECT c.oid, c.relkind::text, c.reltuples::int8, obj_description(c.oid, 'pg_class') FROM "
      "pg_class c "
      "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = $2 AND "
      "c.relkind IN "
      "('r', 'v')",
      params);
  if (!row) return std::unexpected(std::move(row.error()));
  RedshiftRelation out;
  if (*row) {
    Result<std::uint32_t> oid = oid_at(**row, 0);
    Result<std::string> relkind = text_at(**row, 1);
    Result<std::optional<std::int64_t>> estimate = opt_int_at(**row, 2);
    if (!oid || !relkind || !estimate) return std::unexpected(unreadable_answer());
    RelationInfo local;
    local.oid = *oid;
    // The query lets only 'r' and 'v' through, so whatever is not a view here is a table. Widening
    // the relkind filter means revisiting this line.
    local.kind = *relkind == "v" ? ObjectKind::view : ObjectKind::table;
    // A negative count means there is no estimate: "-1" leaves the field absent, while "0" is kept
    // as a real zero.
    if (*estimate && **estimate >= 0) local.row_estimate = **estimate;
    local.comment = opt_text_at(**row, 3);
    out.local = std::move(local);
    return out;
  }
  Result<std::optional<TextRow>> external = client.query_opt(
      "SELECT location::text, input_format::text, output_format::text, serialization_lib::text "
      "FROM "
      "svv_external_tables WHERE schemaname = $1 AND tablename = $2",
      params);
  if (!external) return std::unexpected(std::move(external.error()));
  if (!*external) return std::unexpected(redshift_object_gone(object));
  // The initialiser is positional: select list, cell indexes and the field order of
  // ExternalTableInfo must agree. A null cell stays absent.
  out.external = ExternalTableInfo{opt_text_at(**external, 0), opt_text_at(**external, 1),
                                   opt_text_at(**external, 2), opt_text_at(**external, 3)};
  return out;
}

// The left join keeps columns that have no default, and the attnum and attisdropped conditions
// leave out system and dropped columns. No rows is a success with an empty list, which is how a
// late-binding view shows up.
Result<std::vector<RedshiftColumn>> redshift_columns(CatalogClient& client, std::uint32_t oid) {
  const std::array<TextValue, 1> params = {int_param(oid)};
  Result<TextResult> result = client.query(
      "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod)::text, a.attnotnull, "
      "d.adsrc::text, "
      "format_encoding(a.attencodingtype::integer)::text, a.attisdistkey, a.attsortkeyord::int4, "
      "col_description(a.attrelid, a.attnum), a.atttypid FROM pg_attribute a LEFT JOIN pg_attrdef "
      "d ON "
      "d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = $1 AND a.attnum > 0 AND "
      "NOT "
      "a.attisdropped ORDER BY a.attnum",
      params);
  if (!result) return std::unexpected(std::move(result.error()));
  return read_local_columns(*result);
}

// Only name, type and nullability are selected. The other fields keep their defaults, so type_oid
// stays 0 and redshift_column_info asks for no select expression.
Result<std::vector<RedshiftColumn>> redshift_view_columns(CatalogClient& client,
                                                          const ObjectRef& object) {
  const std::array<TextValue, 2> params = {opt_text_param(object.schema), text_param(object.name)};
  Result<TextResult> result = client.query(
      "SELECT column_name::text, data_type::text, is_nullable::text = 'NO' FROM svv_columns WHERE "
      "table_schema "
      "= $1 AND table_name = $2 ORDER BY ordinal_position",
      params);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<RedshiftColumn> out;
  for (const TextRow& row : result->rows) {
    Result<std::string> name = text_at(row, 0);
    Result<std::string> type = text_at(row, 1);
    Result<std::optional<bool>> not_null = opt_bool_at(row, 2);
    if (!name || !type || !not_null) return std::unexpected(unreadable_answer());
    RedshiftColumn column;
    column.name = std::move(*name);
    column.data_type = std::move(*type);
    // A null flag counts as nullable.
    column.not_null = not_null->value_or(false);
    out.push_back(std::move(column));
  }
  return out;
}

Result<std::vector<ConstraintInfo>> redshift_constraints(CatalogClient& client, std::uint32_t oid) {
  const std::array<TextValue, 1> params = {int_param(oid)};
  Result<TextResult> result = client.query(
      "SELECT conname::text, contype::text, pg_get_constraintdef(oid)::text FROM pg_constraint "
      "WHERE conrelid = "
      "$1 ORDER BY CASE contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 WHEN 'f' THEN 2 ELSE 3 END, "
      "conname",
      params);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<ConstraintInfo> out;
  for (const TextRow& row : result->rows) {
    std::optional<ConstraintInfo> constraint = read_redshift_constraint_row(row);
    // A row with no type code or an exclusion constraint is skipped rather than treated as an
    // error.
    if (!constraint) continue;
    // Checked after the skip, so a null name or definition fails the list only for a constraint
    // that would be kept.
    if (!opt_text_at(row, 0) || !opt_text_at(row, 2)) return std::unexpected(unreadable_answer());
    out.push_back(std::move(*constraint));
  }
  return out;
}

Result<std::vector<ExternalColumn>> redshift_external_columns(CatalogClient& client,
                                                              const ObjectRef& object) {
  const std::array<TextValue, 2> params = {opt_text_param(object.schema), text_param(object.name)};
  // This view spells nullability as 'false' where svv_columns uses 'NO', so the two comparisons
  // are not interchangeable. In the ordering, false sorts before true: part keys 0, 2, 0, 1 come
  // out as 0, 0, 1, 2, with columnnum deciding between the zeros.
  Result<TextResult> result = client.query(
      "SELECT columnname::text, external_type::text, is_nullable::text = 'false', part_key::int4 "
      "FROM "
      "svv_external_columns WHERE schemaname = $1 AND tablename = $2 ORDER BY part_key > 0, "
      "part_key, columnnum",
      params);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<ExternalColumn> out;
  for (const TextRow& row : result->rows) {
    Result<std::string> name = text_at(row, 0);
    Result<std::string> type = text_at(row, 1);
    Result<std::optional<bool>> not_null = opt_bool_at(row, 2);
    Result<std::optional<std::int64_t>> part_key = opt_int_at(row, 3);
    if (!name || !type || !not_null || !part_key) return std::unexpected(unreadable_answer());
    ExternalColumn column;
    column.column.name = std::move(*name);
    column.column.data_type = std::move(*type);
    column.column.not_null = not_null->value_or(false);
    // Partition keys count from 1, so both zero and null mean an ordinary column.
    column.partition = part_key->value_or(0) > 0;
    out.push_back(std::move(column));
  }
  return out;
}

std::optional<RedshiftTableSize> redshift_table_size(CatalogClient& client,
                                                     const ObjectRef& object) {
  const std::array<TextValue, 2> params = {opt_text_param(object.schema), text_param(object.name)};
  Result<std::optional<TextRow>> row = client.query_opt(
      "SELECT size::int8, tbl_rows::int8 FROM svv_table_info WHERE \"schema\" = $1 AND \"table\" = "
      "$2",
      params);
  // A refused query and a missing row look the same to the caller, so lack of access to
  // svv_table_info does not fail the operation that wanted the size.
  if (!row || !*row) return std::nullopt;
  Result<std::optional<std::int64_t>> size = opt_int_at(**row, 0);
  Result<std::optional<std::int64_t>> rows = opt_int_at(**row, 1);
  if (!size || !rows) return std::nullopt;
  // The view counts size in blocks of 1 MB: 3 becomes 3 * 1048576 = 3145728 bytes. Null cells
  // count as zero.
  return RedshiftTableSize{size->value_or(0) * 1048576, rows->value_or(0)};
}

// The statement goes out as plain text with no bound parameters, so the caller must quote each
// name it puts into the text.
std::optional<std::string> redshift_statement_text(CatalogClient& client, std::string_view sql) {
  Result<std::vector<TextResult>> answers = client.simple_query(sql);
  if (!answers) return std::nullopt;
  std::vector<std::string> lines;
  for (const TextResult& answer : *answers) {
    for (const TextRow& row : answer.rows) {
      // Rows without a first cell and null first cells are passed over; the emptiness test must
      // come before the index.
      if (!row.empty() && row[0]) lines.push_back(*row[0]);
    }
  }
  if (lines.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Expects the cells in the order name, type code, definition. Exclusion constraints are stopped
// here, before the general PostgreSQL row reader sees them.
std::optional<ConstraintInfo> read_redshift_constraint_row(const TextRow& row) {
  const std::optional<std::string> code = opt_text_at(row, 1);
  if (!code || *code == "x") return std::nullopt;
  return read_constraint_row(row);
}

std::vector<std::string> parse_identifier_list(std::string_view text) {
  // The loops below look only at the outermost characters, so white space around the parentheses
  // has to go first. The text (id, "Full name") then yields id and Full name.
  text = trim_unicode_white_space(text);
  while (!text.empty() && text.front() == '(') text.remove_prefix(1);
  while (!text.empty() && text.back() == ')') text.remove_suffix(1);
  return split_quoted(text, ',');
}

// Works by cutting at keywords and parentheses. FOREIGN KEY (order_id) REFERENCES sales.orders(id)
// gives the column order_id, the target sales.orders and the target column id. The keywords are
// matched in upper case only.
std::optional<ForeignKeyInfo> parse_foreign_key(std::string_view definition,
                                                const ObjectRef& source, std::string_view database,
                                                std::string_view name) {
  constexpr std::string_view kForeignKey = "FOREIGN KEY";
  constexpr std::string_view kReferences = "REFERENCES";
  std::string_view text = trim_unicode_white_space(definition);
  if (!text.starts_with(kForeignKey)) return std::nullopt;
  text.remove_prefix(kForeignKey.size());
  const std::size_t references = text.find(kReferences);
  if (references == std::string_view::npos) return std::nullopt;
  std::vector<std::string> columns = parse_identifier_list(text.substr(0, references));
  const std::string_view target =
      trim_unicode_white_space(text.substr(references + kReferences.size()));
  const std::size_t open = target.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // The target columns end at the first closing parenthesis, so clauses after it, such as ON
  // DELETE, are ignored.
  const std::size_t close = target.find(')', open);
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts =
      split_quoted(trim_unicode_white_space(target.substr(0, open)), '.');
  if (parts.empty()) return std::nullopt;

  ForeignKeyInfo out;
  out.name = std::string(name);
  out.source = source;
  out.columns = std::move(columns);
  out.target.kind = ObjectKind::table;
  out.target.database = std::string(database);
  out.target.name = parts.back();
  // An unqualified target is taken to be in the schema of the referencing table. With more than
  // two parts, only the last two are used.
  if (parts.size() >= 2) {
    out.target.schema = parts[parts.size() - 2];
  } else {
    out.target.schema = source.schema;
  }
  out.target_columns = parse_identifier_list(target.substr(open, close - open + 1));
  return out;
}

// Reads seed and step from the first single-quoted argument: "identity"(100, 0, '5,2'::text) gives
// IDENTITY(5, 2). The opening double quote is part of both prefixes, so neither can match the
// other's text.
std::optional<std::string> redshift_identity_clause(std::string_view default_text) {
  bool by_default = false;
  if (default_text.starts_with("\"default_identity\"")) {
    by_default = true;
  } else if (!default_text.starts_with("\"identity\"")) {
    return std::nullopt;
  }
  // Stands in when the default has no quoted argument, giving IDENTITY(1, 1).
  std::string_view argument = "1,1";
  if (const std::size_t first = default_text.find('\''); first != std::string_view::npos) {
    argument = default_text.substr(first + 1);
    if (const std::size_t second = argument.find('\''); second != std::string_view::npos) {
      argument = argument.substr(0, second);
    }
  }
  std::string_view seed = "1";
  std::string_view step = "1";
  if (const std::size_t comma = argument.find(','); comma != std::string_view::npos) {
    seed = trim_unicode_white_space(argument.substr(0, comma));
    step = trim_unicode_white_space(argument.substr(comma + 1));
  }
  std::string identity = fmt::format("IDENTITY({}, {})", seed, step);
  if (by_default) return fmt::format("GENERATED BY DEFAULT AS {}", identity);
  return identity;
}

StructureColumn redshift_column_info(const RedshiftColumn& column,
                                     std::span<const std::string> primary_key, bool external) {
  // Drops length and precision so that the type lists below match: numeric(10,2) becomes numeric.
  // With no parenthesis, find returns npos and substr keeps the whole text.
  const std::string_view base = trim_unicode_white_space(
      std::string_view(column.data_type).substr(0, column.data_type.find('(')));
  const bool identity =
      column.default_value && redshift_identity_clause(*column.default_value).has_value();
  StructureColumn out;
  out.name = column.name;
  out.data_type = column.data_type;
  out.nullable = !column.not_null;
  // An identity column's default is the server's internal call, so it is reported through the
  // flags below instead of as a default value.
  if (!identity) out.default_value = column.default_value;
  for (const std::string& key : primary_key) {
    // A plain comparison is enough because parse_identifier_list has already removed the quotes
    // from the key names.
    if (key == column.name) out.primary_key = true;
  }
  out.generated = identity;
  out.identity = identity;
  out.editable = !external && !identity &&
                 !is_one_of(base, {"super", "varbyte", "geometry", "geography", "hllsketch",
                                   "binary varying"});
  out.numeric = is_one_of(
      base, {"smallint", "integer", "bigint", "numeric", "decimal", "real", "double precision"});
  out.comment = column.comment;
  // A zero oid means the type was not read, as for view and external columns, and those are
  // selected as they are.
  out.needs_select_expression = column.type_oid != 0 && !is_native_pg_type(column.type_oid);
  return out;
}

std::vector<std::string> redshift_primary_key_columns(std::span<const ConstraintInfo> constraints) {
  for (const ConstraintInfo& constraint : constraints) {
    if (constraint.kind != ConstraintKind::primary_key) continue;
    const std::size_t open = constraint.definition.find('(');
    // A primary key without a column list ends the search with no columns; later constraints are
    // not tried.
    if (open == std::string::npos) return {};
    return parse_identifier_list(std::string_view(constraint.definition).substr(open));
  }
  return {};
}

}  // namespace cv::postgres::catalog
