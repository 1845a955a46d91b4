// Redshift definition texts: built tables, external tables and functions,
// and the SHOW statements that the server answers itself.
#include "engines/postgres/catalog/redshift_ddl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "engines/postgres/catalog/definitions.hpp"
#include "engines/postgres/catalog/rows.hpp"
#include "engines/postgres/catalog/text.hpp"

namespace cv::postgres::catalog {
namespace {

// Quoting is left to the dialect, so the statements built here all spell the object's name the
// same way.
std::string qualified(const ObjectRef& object) { return redshift_dialect().qualified_name(object); }

// Cuts the text at each separator and keeps empty pieces, so "a,,b" split on "," gives "a", "" and
// "b", and an empty text gives one empty piece. Positions therefore stay aligned for callers that
// pair two lists by index. The separator must not be empty, or the loop would never advance. The
// views point into the caller's text, which has to outlive them.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      out.push_back(text);
      return out;
    }
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// Finds the routine by schema, name and argument types. A procedure is first asked for through
// SHOW PROCEDURE; a function, or a procedure for which that gives no text, is assembled from the
// catalog row.
Result<std::string> routine_definition(CatalogClient& client, const ObjectRef& object) {
  // Must come before the parameters are built, because they dereference the schema.
  if (!object.schema) return std::unexpected(schema_required());
  // The object's parent holds the argument types here, and the query compares it as exact text
  // with oidvectortypes, for example "integer, text". An absent parent becomes "", which matches
  // the overload without arguments.
  const std::array<TextValue, 3> params = {text_param(*object.schema), text_param(object.name),
                                           text_param(object.parent.value_or(""))};
  Result<std::optional<TextRow>> row = client.query_opt(
      "SELECT p.proname::text, oidvectortypes(p.proargtypes)::text, array_to_string(p.proargnames, "
      "',')::text, "
      "format_type(p.prorettype, NULL)::text, p.provolatile::text, l.lanname::text, p.prosrc::text "
      "FROM "
      "pg_proc_info p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_language l ON l.oid = "
      "p.prolang "
      "WHERE n.nspname = $1 AND p.proname = $2 AND oidvectortypes(p.proargtypes) = $3",
      params);
  if (!row) return std::unexpected(std::move(row.error()));
  // The query worked but matched nothing, which is reported differently from a failed query above.
  if (!*row) return std::unexpected(no_longer_exists(object.name));
  const TextRow& r = **row;
  // The argument types come from the catalog row, never from the request.
  const std::string types = opt_text_at(r, 1).value_or("");
  if (object.kind == ObjectKind::procedure) {
    const std::string show =
        fmt::format("SHOW PROCEDURE {}({})", redshift_dialect().table_reference(object), types);
    // An empty result is not an error: control falls through to the text built from the row
    // already fetched.
    if (std::optional<std::string> text = redshift_statement_text(client, show))
      return finish_definition(*text);
  }
  // Indexes follow the SELECT list from zero: 5 is the language name and 6 the source.
  Result<std::string> source = text_at(r, 6);
  Result<std::string> language = text_at(r, 5);
  if (!source || !language) return std::unexpected(unreadable_answer());
  // The names may be NULL in the catalog, so they are read as optional and the list then holds
  // types alone.
  const std::string arguments = redshift_argument_list(types, opt_text_at(r, 2));
  // A view into source, so source must stay alive until the text is formatted. Trimming avoids
  // doubled blank lines next to the $$ marks, since the templates add their own line breaks.
  const std::string_view body = trim_unicode_white_space(*source);
  if (object.kind == ObjectKind::procedure) {
    return fmt::format("CREATE OR REPLACE PROCEDURE {}({})\nAS $$\n{}\n$$ LANGUAGE {};\n",
                       qualified(object), arguments, body, *language);
  }
  // Read only after the procedure branch has returned, so an unreadable return type or volatility
  // cannot fail a procedure, whose text uses neither.
  Result<std::string> returns = text_at(r, 3);
  Result<std::string> volatility = text_at(r, 4);
  if (!returns || !volatility) return std::unexpected(unreadable_answer());
  // provolatile is a one-letter code: "i" and "s" are matched, and anything else, including "v",
  // becomes VOLATILE.
  const std::string_view volatility_word = *volatility == "i"   ? "IMMUTABLE"
                                           : *volatility == "s" ? "STABLE"
                                                                : "VOLATILE";
  return fmt::format(
      "CREATE OR REPLACE FUNCTION {}({})\nRETURNS {} {}\nAS $$\n{}\n$$ LANGUAGE {};\n",
      qualified(object), arguments, *returns, volatility_word, body, *language);
}

// Resolves the object first, then takes one of three paths: external table, view, or local table.
// The kind found in the catalog decides between view and table, not the kind in the request.
Result<std::string> relation_definition(CatalogClient& client, const ObjectRef& object) {
  Result<RedshiftRelation> relation = find_redshift_relation(client, object);
  if (!relation) return std::unexpected(std::move(relation.error()));
  if (relation->external) {
    Result<std::vector<ExternalColumn>> columns = redshift_external_columns(client, object);
    if (!columns) return std::unexpected(std::move(columns.error()));
    return redshift_external_table_ddl(object, *columns, *relation->external);
  }
  // Relies on find_redshift_relation filling local whenever external is empty.
  const RelationInfo& local = *relation->local;
  const std::array<TextValue, 1> params = {int_param(local.oid)};
  if (local.kind == ObjectKind::view) {
    Result<TextRow> row = client.query_one("SELECT pg_get_viewdef($1::oid, true)::text", params);
    if (!row) return std::unexpected(std::move(row.error()));
    Result<std::string> body = text_at(*row, 0);
    if (!body) return std::unexpected(std::move(body.error()));
    const std::string_view text = trim_end_white_space(*body);
    // The server may answer with a whole CREATE statement instead of a bare query. Such text is
    // returned as it is, since wrapping it would put CREATE VIEW in front twice.
    if (text.size() >= 6 && dialect_text::equals_ignoring_ascii_case(text.substr(0, 6), "create")) {
      return fmt::format("{}\n", text);
    }
    return fmt::format("CREATE VIEW {} AS\n{}\n", qualified(object), text);
  }
  const std::string show = fmt::format("SHOW TABLE {}", redshift_dialect().table_reference(object));
  // The catalog queries below run only when SHOW TABLE yields no text. From there on, any failed
  // query ends the call with its error, so no partial definition is returned.
  if (std::optional<std::string> text = redshift_statement_text(client, show))
    return finish_definition(*text);
  Result<std::vector<RedshiftColumn>> columns = redshift_columns(client, local.oid);
  if (!columns) return std::unexpected(std::move(columns.error()));
  Result<std::vector<ConstraintInfo>> constraints = redshift_constraints(client, local.oid);
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  // The cast to int4 in the query is what makes the later narrowing from 64 to 32 bits lossless.
  Result<TextRow> style_row =
      client.query_one("SELECT reldiststyle::int4 FROM pg_class WHERE oid = $1", params);
  if (!style_row) return std::unexpected(std::move(style_row.error()));
  Result<std::int64_t> style = int_at(*style_row, 0);
  if (!style) return std::unexpected(std::move(style.error()));
  return redshift_create_table_ddl(object, *columns, *constraints,
                                   static_cast<std::int32_t>(*style), local.comment);
}

}  // namespace

// The results are string literals, so the returned view stays valid for the whole run.
std::string_view redshift_dist_style(std::int32_t reldiststyle) {
  switch (reldiststyle) {
    case 0:
      return "EVEN";
    case 1:
      return "KEY";
    case 8:
      return "ALL";
    default:
      return "AUTO";
  }
}

// Writes the clauses in a fixed order: column and constraint list, DISTSTYLE, DISTKEY, sort key,
// then separate COMMENT statements after the semicolon.
std::string redshift_create_table_ddl(const ObjectRef& object,
                                      std::span<const RedshiftColumn> columns,
                                      std::span<const ConstraintInfo> constraints,
                                      std::int32_t dist_style,
                                      const std::optional<std::string>& comment) {
  std::vector<std::string> lines;
  for (const RedshiftColumn& column : columns) {
    std::string line = fmt::format("  {} {}", quote_name(column.name), column.data_type);
    if (column.default_value) {
      // Identity columns also arrive as a default expression. When it can be read as an identity
      // clause, that clause replaces DEFAULT; otherwise the expression is written out unchanged.
      if (std::optional<std::string> identity = redshift_identity_clause(*column.default_value)) {
        line += fmt::format(" {}", *identity);
      } else {
        line += fmt::format(" DEFAULT {}", *column.default_value);
      }
    }
    if (column.not_null) line += " NOT NULL";
    if (column.encoding) line += fmt::format(" ENCODE {}", *column.encoding);
    lines.push_back(std::move(line));
  }
  // Constraints join the same list as the columns, so one join puts the commas right, with none
  // after the last entry.
  for (const ConstraintInfo& constraint : constraints) {
    lines.push_back(
        fmt::format("  CONSTRAINT {} {}", quote_name(constraint.name), constraint.definition));
  }
  const std::string name = qualified(object);
  const std::string_view style = redshift_dist_style(dist_style);
  std::string text =
      fmt::format("CREATE TABLE {} (\n{}\n)\nDISTSTYLE {}", name, fmt::join(lines, ",\n"), style);
  // DISTKEY goes only with the KEY style, and the break keeps it to a single column, the first one
  // flagged.
  if (style == "KEY") {
    for (const RedshiftColumn& column : columns) {
      if (!column.dist_key) continue;
      text += fmt::format("\nDISTKEY ({})", quote_name(column.name));
      break;
    }
  }
  // Holds pointers into the caller's columns, which allows sorting by key position without copying
  // or reordering them. Position 0 means the column is not in the sort key.
  std::vector<const RedshiftColumn*> sort_key;
  for (const RedshiftColumn& column : columns) {
    if (column.sort_key_position != 0) sort_key.push_back(&column);
  }
  if (!sort_key.empty()) {
    // Orders by absolute value because the sign carries the key type, not the place. Positions 3,
    // -2 and 1 on columns a, b and c give the order c, b, a. Widening to 64 bits first keeps the
    // absolute value of the lowest 32-bit number representable.
    std::stable_sort(sort_key.begin(), sort_key.end(),
                     [](const RedshiftColumn* a, const RedshiftColumn* b) {
                       return std::abs(static_cast<std::int64_t>(a->sort_key_position)) <
                              std::abs(static_cast<std::int64_t>(b->sort_key_position));
                     });
    bool interleaved = false;
    std::vector<std::string> names;
    for (const RedshiftColumn* column : sort_key) {
      // One negative position is enough to make the whole key INTERLEAVED.
      if (column->sort_key_position < 0) interleaved = true;
      names.push_back(quote_name(column->name));
    }
    text += fmt::format("\n{} SORTKEY ({})", interleaved ? "INTERLEAVED" : "COMPOUND",
                        fmt::join(names, ", "));
  }
  // Ends CREATE TABLE; the comments that follow are statements of their own.
  text += ';';
  if (comment)
    text += fmt::format("\n\nCOMMENT ON TABLE {} IS {};", name, string_literal_backslash(*comment));
  for (const RedshiftColumn& column : columns) {
    if (!column.comment) continue;
    text += fmt::format("\nCOMMENT ON COLUMN {}.{} IS {};", name, quote_name(column.name),
                        string_literal_backslash(*column.comment));
  }
  text += '\n';
  return text;
}

// Partition columns appear only under PARTITIONED BY and are left out of the main list. Every
// clause after the column list is optional and is skipped when its value is absent.
std::string redshift_external_table_ddl(const ObjectRef& object,
                                        std::span<const ExternalColumn> columns,
                                        const ExternalTableInfo& info) {
  std::vector<std::string> lines;
  std::vector<std::string> partitions;
  for (const ExternalColumn& column : columns) {
    std::string line =
        fmt::format("  {} {}", quote_name(column.column.name), column.column.data_type);
    (column.partition ? partitions : lines).push_back(std::move(line));
  }
  std::string text =
      fmt::format("CREATE EXTERNAL TABLE {} (\n{}\n)", qualified(object), fmt::join(lines, ",\n"));
  if (!partitions.empty())
    text += fmt::format("\nPARTITIONED BY (\n{}\n)", fmt::join(partitions, ",\n"));
  if (info.serialization_lib && !info.serialization_lib->empty()) {
    text += fmt::format("\nROW FORMAT SERDE {}", string_literal_backslash(*info.serialization_lib));
  }
  // The clause names both formats, so it is written only when both are known.
  if (info.input_format && info.output_format) {
    text += fmt::format("\nSTORED AS INPUTFORMAT {} OUTPUTFORMAT {}",
                        string_literal_backslash(*info.input_format),
                        string_literal_backslash(*info.output_format));
  }
  if (info.location) text += fmt::format("\nLOCATION {}", string_literal_backslash(*info.location));
  text += ";\n";
  return text;
}

// Types "integer, text" with names "id," split into two pieces each; the first entry gets its name
// and the second, whose name is empty, is the bare type. Empty types and no names give an empty
// string, so the caller prints "()".
std::string redshift_argument_list(std::string_view types,
                                   const std::optional<std::string>& names) {
  // The separators differ: oidvectortypes puts a comma and a space between types, while the
  // catalog query joins names with a bare comma.
  const std::vector<std::string_view> type_list = split_on(types, ", ");
  std::vector<std::string_view> name_list;
  if (names) name_list = split_on(*names, ",");
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < type_list.size(); ++i) {
    if (i < name_list.size() && !name_list[i].empty()) {
      entries.push_back(fmt::format("{} {}", quote_name(name_list[i]), type_list[i]));
    } else {
      entries.emplace_back(type_list[i]);
    }
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

Result<std::string> redshift_definition_text(CatalogClient& client, const ObjectRef& object) {
  switch (object.kind) {
    case ObjectKind::function:
    case ObjectKind::procedure:
      return routine_definition(client, object);
    case ObjectKind::table:
    case ObjectKind::view:
    case ObjectKind::materialized_view:
      return relation_definition(client, object);
    // Other kinds are refused without sending a query.
    default:
      return std::unexpected(no_definition());
  }
}

}  // namespace cv::postgres::catalog
