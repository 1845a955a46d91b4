// The grid's WHERE clause and the check of the user's filter expression.
#include "core/sql/grid_filter.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/text.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/sql/type_names.hpp"

namespace cv {

namespace {

AppError filter_error(std::string_view message) { return AppError::invalid_input(message); }

// Whether the filter's last token is a quote that the lexer ran to the end of
// the text, unclosed. Only the last token can be: an open quote swallows the
// rest. A space appended to the text shows it: a closed quote leaves the space
// a token of its own, an open one takes it in.
bool last_quote_is_open(std::string_view text, Flavor flavor) {
  const std::string padded = std::string(text) + ' ';
  const std::vector<Token> tokens = tokenize_sql(padded, flavor);
  return tokens.empty() || tokens.back().kind != TokenKind::space ||
         tokens.back().start != text.size();
}

// The first-and-last-character check of a quoted token. Escape strings and
// dollar-quoted strings end differently from how they begin; whether they
// are closed is decided by last_quote_is_open instead.
bool quote_looks_closed(std::string_view token) {
  if (token.size() < 2) return false;
  const char first = token.front();
  return first == '$' || first == 'E' || first == 'e' || token.back() == first;
}

std::string_view condition_operator(FilterOp op) {
  switch (op) {
    case FilterOp::eq:
      return "=";
    case FilterOp::ne:
      return "<>";
    case FilterOp::gt:
      return ">";
    case FilterOp::gte:
      return ">=";
    case FilterOp::lt:
      return "<";
    case FilterOp::lte:
      return "<=";
    default:
      return "";
  }
}

// The pieces of an `in` value: split at ",", trimmed, empty pieces dropped.
std::vector<std::string_view> in_values(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view piece = sql_text::trim_spaces(value.substr(start, comma - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

std::optional<std::string_view> hex_digits_of(std::string_view value) {
  if (!value.starts_with("\\x") || value.size() % 2 != 0) return std::nullopt;
  const std::string_view digits = value.substr(2);
  if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return std::nullopt;
  }
  return digits;
}

std::vector<ParamValue> to_param_values(const BoundValues& values) {
  std::vector<ParamValue> out;
  out.reserve(values.size());
  for (const std::optional<std::string>& value : values) {
    out.push_back(value ? ParamValue(*value) : ParamValue());
  }
  return out;
}

std::optional<std::string> dated_input_text(const SqlDialect& dialect, std::string_view type_name,
                                            std::string_view value) {
  // Cells show years before 1 AD and past 9999 signed; the server reads
  // them in its own form.
  if (!is_dated_type(type_name)) return std::nullopt;
  return temporal_input_text(value, dialect.flavor());
}

std::string StatementBuilder::bind(std::optional<std::string_view> value,
                                   std::string_view type_name, std::optional<CellKind> read_as) {
  std::optional<std::string> dated;
  if (value) dated = dated_input_text(dialect, type_name, *value);
  if (dated) value = *dated;
  // SQLite keeps any class in a column of bytes: a value read as another
  // kind than bytes (a text "\x00") stays of its kind, whatever it looks
  // like. The other engines' compare gives a text its bytes' hex form.
  const bool kept_class = dialect.flavor() == Flavor::sqlite && read_as && *read_as != CellKind::binary;
  if (binary == BinaryValues::hex && value && !kept_class &&
      takes_bytes(dialect.flavor() == Flavor::mysql, type_name)) {
    if (const std::optional<std::string_view> hex = hex_digits_of(*value)) {
      // A BIT compared with bytes is compared as the number they spell as
      // a decimal, which matches no row: it goes as the number of its bits.
      if (dialect.flavor() == Flavor::mysql && lower_base_type_name(type_name) == "bit" &&
          hex->size() <= 16) {
        if (inline_literals)
          return std::to_string(hex->empty() ? 0 : std::stoull(std::string(*hex), nullptr, 16));
        params.emplace_back(hex->empty() ? std::string("0") : std::string(*hex));
        return fmt::format("CAST(CONV({}, 16, 10) AS UNSIGNED)",
                           dialect.placeholder(params.size()));
      }
      if (inline_literals) return dialect.binary_literal(*hex);
      if (std::optional<std::string> marker = dialect.hex_parameter(params.size() + 1)) {
        params.emplace_back(*hex);
        return *marker;
      }
      return dialect.binary_literal(*hex);
    }
  }
  if (inline_literals && !(value && dialect.has_no_literal(type_name, *value, read_as))) {
    if (!value) return "NULL";
    if (std::optional<std::string> literal = dialect.value_literal(type_name, *value, read_as)) {
      return *literal;
    }
    // A number is shown as the number it is: `= '3'` is refused by CQL and
    // reads as text where the server runs a typed parameter.
    if (number_literals && is_number_type(type_name) && !value->starts_with('+') &&
        !sql_text::is_negative_zero(*value) && sql_text::is_number_text(*value, false)) {
      return std::string(*value);
    }
    return dialect.string_literal(*value);
  }
  std::optional<std::string> typed = value ? dialect.typed_parameter(type_name, *value, read_as) : std::nullopt;
  params.push_back(typed ? typed : value ? std::optional<std::string>(*value) : std::nullopt);
  return dialect.value_placeholder(params.size(), type_name, value, read_as);
}

Result<std::optional<std::string>> validate_filter(const SqlDialect& dialect,
                                                   std::optional<std::string_view> filter) {
  if (!filter) return std::optional<std::string>{};
  const std::string_view text = sql_text::trim_spaces(*filter);
  if (text.empty()) return std::optional<std::string>{};
  if (text.size() > kMaxFilterBytes) {
    return std::unexpected(filter_error("The filter is too long."));
  }
  const Flavor flavor = dialect.flavor();
  const std::vector<Token> tokens = tokenize_sql(text, flavor);
  constexpr std::string_view kUnterminated = "The filter has an unterminated quote or comment.";
  long depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    const std::string_view t = token_text(text, token);
    switch (token.kind) {
      case TokenKind::comment:
        if (t.starts_with("--") || t.starts_with("#")) {
          return std::unexpected(filter_error("Line comments are not allowed in a filter."));
        }
        if (t.size() < 2 || !t.ends_with("*/")) {
          return std::unexpected(filter_error(kUnterminated));
        }
        break;
      case TokenKind::quoted_ident:
      case TokenKind::string_lit:
        if (!quote_looks_closed(t) ||
            (i + 1 == tokens.size() && last_quote_is_open(text, flavor))) {
          return std::unexpected(filter_error(kUnterminated));
        }
        break;
      case TokenKind::semicolon:
        return std::unexpected(filter_error("The filter must be a single expression without `;`."));
      case TokenKind::open_paren:
        ++depth;
        break;
      case TokenKind::close_paren:
        if (--depth < 0) return std::unexpected(filter_error("The filter has an unmatched `)`."));
        break;
      default:
        break;
    }
  }
  if (depth != 0) return std::unexpected(filter_error("The filter has an unmatched `(`."));
  return std::optional<std::string>(std::string(text));
}

Result<std::string> build_where_clause(StatementBuilder& builder, const TableStructure& structure,
                                       const RowFilter& filter) {
  std::vector<std::string> parts;
  Result<std::optional<std::string>> expression = validate_filter(builder.dialect, filter.filter);
  if (!expression) return std::unexpected(std::move(expression.error()));
  // CQL takes a parenthesised relation but no parenthesised AND, and it has
  // no OR: there every part is a plain relation joined by AND.
  const bool cql = builder.dialect.flavor() == Flavor::cql;
  if (*expression) parts.push_back(cql ? **expression : fmt::format("({})", **expression));

  for (const ColumnValue& match : filter.matches) {
    Result<const StructureColumn*> column = require_column(structure.columns, match.column);
    if (!column) return std::unexpected(std::move(column.error()));
    const std::string quoted = builder.dialect.quote_identifier((*column)->name);
    if (!match.value) {
      parts.push_back(fmt::format("{} IS NULL", quoted));
    } else {
      parts.push_back(
          fmt::format("{} = {}", quoted, builder.bind(match.value, (*column)->data_type)));
    }
  }

  for (const ColumnSearch& search : filter.searches) {
    if (search.contains.empty()) continue;
    Result<const StructureColumn*> column = require_column(structure.columns, search.column);
    if (!column) return std::unexpected(std::move(column.error()));
    if (search.contains.size() > kMaxSearchBytes) {
      return std::unexpected(filter_error(
          fmt::format("A column search is limited to {} characters.", kMaxSearchBytes)));
    }
    parts.push_back(contains_predicate(builder, **column,
                                       fmt::format("%{}%", escape_like_pattern(search.contains))));
  }

  if (filter.conditions.size() > kMaxFilterConditions) {
    return std::unexpected(
        filter_error(fmt::format("Use at most {} filter conditions.", kMaxFilterConditions)));
  }
  std::vector<std::string> conditions;
  for (const FilterCondition& condition : filter.conditions) {
    Result<std::string> sql = build_filter_condition(builder, structure, condition);
    if (!sql) return std::unexpected(std::move(sql.error()));
    conditions.push_back(std::move(*sql));
  }
  if (cql && filter.match_any && conditions.size() > 1) {
    return std::unexpected(
        filter_error("CQL has no OR: a row can only be required to match all conditions."));
  }
  if (conditions.size() == 1 || cql) {
    for (std::string& condition : conditions) parts.push_back(std::move(condition));
  } else if (conditions.size() > 1) {
    parts.push_back(
        fmt::format("({})", fmt::join(conditions, filter.match_any ? " OR " : " AND ")));
  }

  if (parts.empty()) return std::string();
  return fmt::format(" WHERE {}", fmt::join(parts, " AND "));
}

Result<std::string> build_filter_condition(StatementBuilder& builder,
                                           const TableStructure& structure,
                                           const FilterCondition& condition) {
  Result<const StructureColumn*> found = require_column(structure.columns, condition.column);
  if (!found) return std::unexpected(std::move(found.error()));
  const StructureColumn& column = **found;
  const std::string quoted = builder.dialect.quote_identifier(column.name);
  if (condition.value.size() > kMaxConditionValueBytes) {
    return std::unexpected(
        filter_error(fmt::format("The value for `{}` is longer than {} characters.",
                                 condition.column, kMaxConditionValueBytes)));
  }

  switch (condition.op) {
    case FilterOp::is_null:
      return fmt::format("{} IS NULL", quoted);
    case FilterOp::is_not_null:
      return fmt::format("{} IS NOT NULL", quoted);
    case FilterOp::contains:
      return contains_predicate(builder, column,
                                fmt::format("%{}%", escape_like_pattern(condition.value)));
    case FilterOp::not_contains:
      return fmt::format(
          "NOT ({})",
          contains_predicate(builder, column,
                             fmt::format("%{}%", escape_like_pattern(condition.value))));
    case FilterOp::starts_with:
      return contains_predicate(builder, column,
                                fmt::format("{}%", escape_like_pattern(condition.value)));
    case FilterOp::ends_with:
      return contains_predicate(builder, column,
                                fmt::format("%{}", escape_like_pattern(condition.value)));
    default:
      break;
  }

  // The comparisons and `in`: a type that cannot serve in a key does not
  // compare with values either.
  if (!builder.dialect.is_key_type(column.data_type)) {
    return std::unexpected(filter_error(
        fmt::format("`{}` ({}) cannot be compared with values.", column.name, column.data_type)));
  }
  // A bytes value is given as the grid shows it, \x and hex digits: it
  // stands for those bytes, as in a compare's cells. (A MySQL BIT reads
  // that form through its own placeholder.)
  const BinaryValues as_before = builder.binary;
  if (is_binary_type(column.data_type)) {
    builder.binary = BinaryValues::hex;
  }
  struct Restore {
    StatementBuilder& builder;
    BinaryValues binary;
    ~Restore() { builder.binary = binary; }
  } restore{builder, as_before};
  if (condition.op == FilterOp::in) {
    const std::vector<std::string_view> values = in_values(condition.value);
    if (values.empty() || values.size() > kMaxInValues) {
      return std::unexpected(
          filter_error(fmt::format("`in` needs 1–{} comma-separated values.", kMaxInValues)));
    }
    std::vector<std::string> placeholders;
    placeholders.reserve(values.size());
    for (std::string_view value : values)
      placeholders.push_back(builder.bind(value, column.data_type));
    return fmt::format("{} IN ({})", quoted, fmt::join(placeholders, ", "));
  }
  return fmt::format("{} {} {}", quoted, condition_operator(condition.op),
                     builder.bind(condition.value, column.data_type));
}

std::string contains_predicate(StatementBuilder& builder, const StructureColumn& column,
                               std::string_view pattern) {
  const std::string value = builder.bind(pattern, "text");
  return builder.dialect.contains_filter(builder.dialect.quote_identifier(column.name), value);
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Result<const StructureColumn*> require_column(std::span<const StructureColumn> columns,
                                              std::string_view name) {
  for (const StructureColumn& column : columns) {
    if (column.name == name) return &column;
  }
  return std::unexpected(AppError::invalid_input(fmt::format("Unknown column `{}`.", name)));
}

}  // namespace cv
