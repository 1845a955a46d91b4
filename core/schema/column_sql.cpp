// Column checks, definitions and changes by flavor.
#include "core/schema/column_sql.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstdint>

#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cv {
namespace {

// Compared with size(), so it counts UTF-8 bytes: a name in a script with multi-byte characters
// reaches the limit with fewer characters than an ASCII one.
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxTypeBytes = 200;

// Flavors for which alter_column_statements refuses a change before it checks the type or the
// default.
bool is_document_flavor(Flavor flavor) {
  return flavor == Flavor::mongodb || flavor == Flavor::partiql || flavor == Flavor::redis ||
         flavor == Flavor::query_dsl || flavor == Flavor::cypher;
}

// Works on ASCII letters alone, whatever the locale. Bytes of multi-byte UTF-8 characters lie
// outside A to Z and pass through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An absent text and one of nothing but white space count the same, so a default field left as
// spaces adds no DEFAULT clause and does not clash with an identity or computed column.
bool is_blank(const std::optional<std::string>& text) {
  return !text || trim_unicode_white_space(*text).empty();
}

// The match is exact, case included. The result points into the structure's own column list, so it
// holds only while that structure lives and its columns are not changed. Null means either no
// structure or no such column.
const StructureColumn* find_column(const TableStructure* structure, std::string_view name) {
  if (structure == nullptr) return nullptr;
  for (const StructureColumn& column : structure->columns) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

// For changes that must restate what the column already is: without the stored column there is no
// type or nullability to write, so a missing one ends in an error. On success the pointer is never
// null.
Result<const StructureColumn*> require_column(const TableStructure* structure,
                                              std::string_view name) {
  const StructureColumn* column = find_column(structure, name);
  if (column == nullptr) {
    return std::unexpected(AppError::invalid_input(fmt::format("Unknown column `{}`.", name)));
  }
  return column;
}

// The table reference is quoted by the dialect here, but the clause goes in as it stands, so
// callers must quote names and check types and expressions beforehand.
std::string alter_table(const SqlDialect& dialect, const ObjectRef& table, std::string_view clause) {
  return fmt::format("ALTER TABLE {} {}", dialect.table_reference(table), clause);
}

// An outer Nullable( … ) taken off a ClickHouse type.
std::string without_nullable(std::string_view type) {
  // The prefix includes its opening parenthesis, so the cut leaves just the inner type:
  // Nullable(String) is 16 characters, of which 16 - 9 - 1 = 6 are kept from position 9, giving
  // String.
  constexpr std::string_view prefix = "Nullable(";
  if (type.starts_with(prefix) && type.ends_with(")")) {
    return std::string(type.substr(prefix.size(), type.size() - prefix.size() - 1));
  }
  return std::string(type);
}

// Completes ALTER COLUMN … NOT NULL: a column that may hold nulls has the constraint dropped, one
// that may not has it set.
std::string_view not_null_word(bool nullable) { return nullable ? "DROP" : "SET"; }

// Whether a quoted token that opened with `close`'s partner ends with a
// closing quote of its own: inside, the quote is written twice, so an odd
// run of quotes at the end closes it.
bool quote_closed(std::string_view body, char close) {
  // For a bracketed name, the body a]] ends in a run of two, which is one escaped bracket, so the
  // name is still open. The body a]]] ends in three: one escaped pair and then the closing
  // bracket.
  std::size_t run = 0;
  while (run < body.size() && body[body.size() - 1 - run] == close) ++run;
  return run % 2 == 1;
}

// The filter check reads a quoted token as closed only when it ends with
// the character it starts with, which bracketed names and N'…' texts (the
// way SQL Server writes every stored check and default) never do. Closed
// ones are masked with a plain word for the check; open ones stay to be
// refused.
std::string sqlserver_closed_quotes_masked(std::string_view text) {
  // Tokens that are not masked are copied as they are, so the filter check still sees the rest of
  // the expression. For example, N'a' + [b] becomes x + x, while an unclosed [b stays [b.
  std::string out;
  for (const Token& token : tokenize_sql(text, Flavor::sqlserver)) {
    const std::string_view t = token_text(text, token);
    // The opening bracket is cut off before the count, so that quote_closed sees only the body and
    // its closing run.
    const bool bracket = token.kind == TokenKind::quoted_ident && t.starts_with('[') &&
                         quote_closed(t.substr(1), ']');
    // The size test guards the two index reads. The prefix N and the opening quote are both
    // removed first; otherwise the empty text N'' would count two quotes, an even run, and look
    // open.
    const bool national = token.kind == TokenKind::string_lit && t.size() >= 2 &&
                          (t[0] == 'N' || t[0] == 'n') && t[1] == '\'' &&
                          quote_closed(t.substr(2), '\'');
    out += (bracket || national) ? std::string_view("x") : t;
  }
  return out;
}

// A Snowflake type as the server compares it: text with its length, a
// number with its precision and scale (the synonyms folded), or anything
// else, kept whole.
struct SnowflakeType {
  enum class Family : std::uint8_t { text, number, other } family = Family::other;
  // Both numbers stay 0 for the family other, whose types are not compared by size.
  std::int64_t size = 0;   // text length or number precision
  std::int64_t scale = 0;
};

// Reads a type into family, size and scale: VARCHAR(10) gives text 10, and NUMBER(10,2) gives
// number 10 with scale 2. What it cannot read comes back as the default value, family other, which
// check_snowflake_type_change never takes as widening.
SnowflakeType snowflake_type(std::string_view type) {
  const std::string text = sql_text::ascii_upper(trim_unicode_white_space(type));
  const std::size_t open = text.find('(');
  // With no parenthesis, open is npos and substr takes the whole text, so a bare VARCHAR is its
  // own base. The trim lets VARCHAR (10) match too.
  const std::string base(trim_unicode_white_space(std::string_view(text).substr(0, open)));
  std::vector<std::int64_t> args;
  if (open != std::string::npos) {
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close < open) return {};
    std::string_view inside = std::string_view(text).substr(open + 1, close - open - 1);
    while (!inside.empty()) {
      const std::size_t comma = inside.find(',');
      const std::string_view part = trim_unicode_white_space(inside.substr(0, comma));
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
      // The number must fill the whole part. from_chars stops at the first character it cannot use
      // and reports success, so without the test on end an argument such as 10X would pass as 10.
      if (part.empty() || error != std::errc() || end != part.data() + part.size()) return {};
      args.push_back(value);
      if (comma == std::string_view::npos) break;
      inside.remove_prefix(comma + 1);
    }
  }
  using F = SnowflakeType::Family;
  for (const std::string_view name : {"VARCHAR", "STRING", "TEXT", "NVARCHAR", "NVARCHAR2",
                                      "CHAR VARYING", "NCHAR VARYING"}) {
    // A text type without a length counts as the longest one, 16777216. So VARCHAR(50) to STRING
    // is a widening, and TEXT to VARCHAR(50) is not.
    if (base == name && args.size() <= 1) return {F::text, args.empty() ? 16777216 : args[0], 0};
  }
  for (const std::string_view name : {"CHAR", "CHARACTER", "NCHAR"}) {
    // These names mean a single character when no length is given, unlike the names above, so CHAR
    // to VARCHAR(5) compares 1 with 5 and is allowed.
    if (base == name && args.size() <= 1) return {F::text, args.empty() ? 1 : args[0], 0};
  }
  for (const std::string_view name : {"NUMBER", "DECIMAL", "DEC", "NUMERIC"}) {
    if (base == name && args.size() <= 2) {
      // A missing precision is 38 and a missing scale 0, so NUMBER, NUMBER(38) and NUMBER(38,0)
      // compare as equal.
      return {F::number, args.empty() ? 38 : args[0], args.size() == 2 ? args[1] : 0};
    }
  }
  for (const std::string_view name : {"INT", "INTEGER", "BIGINT", "SMALLINT", "TINYINT", "BYTEINT"}) {
    // The integer names are synonyms for NUMBER(38,0) and take no arguments; with one, the type
    // falls through to other.
    if (base == name && args.empty()) return {F::number, 38, 0};
  }
  return {};
}

// Snowflake changes a column's type in place only where no value can be
// lost: a text column made longer, a number given more precision at the
// same scale. Anything else would fail on the server halfway through a
// script, so it is refused here.
Result<void> check_snowflake_type_change(std::string_view column, std::string_view current,
                                         std::string_view wanted) {
  // The same type in another letter case passes before any parsing. This is the only way through
  // for types of the family other, such as DATE to date.
  if (lower_ascii(trim_unicode_white_space(current)) == lower_ascii(trim_unicode_white_space(wanted))) {
    return {};
  }
  const SnowflakeType from = snowflake_type(current);
  const SnowflakeType to = snowflake_type(wanted);
  using F = SnowflakeType::Family;
  // Equal sizes pass, which lets synonyms replace each other. NUMBER(10,2) to NUMBER(12,2) widens;
  // NUMBER(10,2) to NUMBER(12,4) does not, as the scale differs; VARCHAR(20) to NUMBER(20) fails
  // on the family.
  const bool widens = from.family != F::other && from.family == to.family && to.size >= from.size &&
                      to.scale == from.scale;
  if (widens) return {};
  return std::unexpected(AppError::unsupported(fmt::format(
      "Snowflake cannot change `{}` from {} to {}: it only lengthens a text column or raises a "
      "number's precision at the same scale.",
      column, current, wanted)));
}

}  // namespace

// The label opens the error message, so callers pass a plural such as Column names. Names of only
// white space and names holding control characters are refused along with those that are too long.
Result<void> check_object_name(std::string_view label, std::string_view name) {
  if (name.size() > kMaxNameBytes || trim_unicode_white_space(name).empty() ||
      has_control_character(name)) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("{} must be 1\u2013128 characters.", label)));
  }
  return {};
}

// Builds the comma-separated list in the order given and keeps duplicates. The first bad name ends
// it with an error, so no partial list is returned.
Result<std::string> quoted_column_list(const SqlDialect& dialect,
                                       std::span<const std::string> names) {
  if (names.empty()) return std::unexpected(AppError::invalid_input("Choose at least one column."));
  std::string out;
  for (const std::string& name : names) {
    CV_TRY(check_object_name("Column names", name));
    if (!out.empty()) out += ", ";
    out += dialect.quote_identifier(name);
  }
  return out;
}

// Admits an expression through the same check as a grid filter, and turns an empty one into an
// error that names the label. The text it returns is what callers paste into their SQL.
Result<std::string> check_expression(const SqlDialect& dialect, std::string_view expression,
                                     std::string_view label) {
  const std::string masked = dialect.flavor() == Flavor::sqlserver
                                 ? sqlserver_closed_quotes_masked(trim_unicode_white_space(expression))
                                 : std::string(expression);
  auto checked = validate_filter(dialect, masked);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked || (*checked)->empty()) {
    return std::unexpected(AppError::invalid_input(fmt::format("Enter the {}.", label)));
  }
  // The checked text has words in place of the masked names and strings, so SQL Server gets back
  // the expression as it was typed, trimmed. Returning the checked text would put x where [b]
  // stood.
  if (dialect.flavor() == Flavor::sqlserver) return std::string(trim_unicode_white_space(expression));
  return std::move(**checked);
}

// Lets a type through token by token: words, quoted names, numbers, balanced parentheses and a few
// symbols. A semicolon or an operator outside quotes is refused, since the result is written into
// statements without quoting.
Result<std::string> check_column_type(const SqlDialect& dialect, std::string_view type) {
  const std::string_view trimmed = trim_unicode_white_space(type);
  if (trimmed.empty() || trimmed.size() > kMaxTypeBytes) {
    return std::unexpected(AppError::invalid_input("Enter a column type."));
  }
  const std::string lower = lower_ascii(trimmed);
  // String literals make sense in a type only as its list of values, so ENUM('a','b') passes and
  // VARCHAR('a') does not.
  const bool literal_values = lower.starts_with("enum") || lower.starts_with("set");
  const Flavor flavor = dialect.flavor();
  // These two flavors write element types in angle brackets, as in ARRAY<INT64> or map<text, int>.
  // In the others such a bracket is an invalid symbol.
  const bool angles = flavor == Flavor::bigquery || flavor == Flavor::cql;
  const auto invalid = [&] {
    return std::unexpected(
        AppError::invalid_input(fmt::format("`{}` is not a valid column type.", trimmed)));
  };
  int parens = 0;
  int angle = 0;
  for (const Token& token : tokenize_sql(trimmed, flavor)) {
    const std::string_view text = token_text(trimmed, token);
    switch (token.kind) {
      case TokenKind::space:
      case TokenKind::word:
      case TokenKind::quoted_ident:
      case TokenKind::number:
        break;
      case TokenKind::string_lit:
        if (!literal_values) return invalid();
        break;
      case TokenKind::open_paren:
        ++parens;
        break;
      case TokenKind::close_paren:
        // Testing at each step, not just at the end, catches a parenthesis that closes before it
        // opens: )( adds up to zero but is refused at its first character.
        if (--parens < 0) return invalid();
        break;
      case TokenKind::symbol:
        if (text == "," || text == "." || text == "[" || text == "]" || text == "[]") break;
        if (angles && text == "<") {
          ++angle;
          break;
        }
        if (angles && text == ">") {
          if (--angle < 0) return invalid();
          break;
        }
        return invalid();
      default:
        return invalid();
    }
  }
  // Depths never go below zero in the loop, so what is left here is something opened and not
  // closed, such as DECIMAL(10,2.
  if (parens != 0 || angle != 0) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("`{}` has unbalanced parentheses.", trimmed)));
  }
  return std::string(trimmed);
}

// ClickHouse keeps nullability in the type itself. A type already wrapped is not wrapped twice,
// and with nullable false the type comes back as given, so a caller that wants the wrapper gone
// must take it off first with without_nullable.
std::string clickhouse_nullable_type(std::string_view type, bool nullable) {
  if (nullable && !type.starts_with("Nullable(")) return fmt::format("Nullable({})", type);
  return std::string(type);
}

namespace {

// What follows a computed column's name: PostgreSQL and the MySQL family
// write the type and GENERATED ALWAYS AS, SQL Server only AS and the
// expression, its type following from it.
Result<std::string> computed_column_rest(const SqlDialect& dialect, const ColumnDef& column,
                                         std::string_view type) {
  // Checked before the expression, so that a default or identity is reported and not silently left
  // out. The caller must have made sure that generation_expression is set, as it is read below
  // without a test.
  if (column.identity || !is_blank(column.default_value)) {
    return std::unexpected(AppError::unsupported(
        "A computed column takes its values from its expression; it has no default or identity."));
  }
  auto expression = check_expression(dialect, *column.generation_expression, "expression");
  if (!expression) return std::unexpected(std::move(expression.error()));
  std::string out;
  switch (dialect.flavor()) {
    case Flavor::postgres:
    case Flavor::mysql:
      out = fmt::format(" {} GENERATED ALWAYS AS ({}) {}", type, *expression,
                        column.generation_stored ? "STORED" : "VIRTUAL");
      break;
    case Flavor::sqlserver:
      out = fmt::format(" AS {}{}", *expression, column.generation_stored ? " PERSISTED" : "");
      break;
    default:
      return std::unexpected(
          AppError::unsupported("Computed columns of this engine are made with SQL in the editor."));
  }
  if (!column.nullable) out += " NOT NULL";
  return out;
}

}  // namespace

// Builds one column as it stands in CREATE TABLE or ADD COLUMN: quoted name, type, then identity
// or default, then NOT NULL. A computed column leaves early with its own ending. The name, type
// and expressions are checked here, so callers can pass raw input.
Result<std::string> column_definition(const SqlDialect& dialect, const ColumnDef& column) {
  CV_TRY(check_object_name("Column names", column.name));
  auto type = check_column_type(dialect, column.data_type);
  if (!type) return std::unexpected(std::move(type.error()));
  const Flavor flavor = dialect.flavor();
  const bool has_default = !is_blank(column.default_value);
  if (flavor == Flavor::cql && has_default) {
    return std::unexpected(AppError::unsupported("Cassandra columns have no defaults."));
  }
  // Must come before the type is written, because no NOT NULL follows for this flavor: a nullable
  // String is written as Nullable(String) and a plain String cannot hold nulls.
  if (flavor == Flavor::clickhouse) *type = clickhouse_nullable_type(*type, column.nullable);
  std::string out = dialect.quote_identifier(column.name);
  if (column.generation_expression) {
    auto rest = computed_column_rest(dialect, column, *type);
    if (!rest) return std::unexpected(std::move(rest.error()));
    return out + *rest;
  }
  if (column.identity) {
    const std::optional<std::string_view> clause = dialect.identity_clause();
    if (!clause) {
      return std::unexpected(AppError::unsupported(
          "This engine has no identity columns; use a sequence or a default."));
    }
    // For these dialects the identity clause is written without the column's type and a default is
    // an error. For the others the type comes first, the clause after it, and a default may still
    // follow.
    if (dialect.identity_excludes_default()) {
      if (has_default) {
        return std::unexpected(AppError::unsupported(
            "An identity column numbers itself; it cannot have a default."));
      }
      out += *clause;
    } else {
      out += fmt::format(" {}{}", *type, *clause);
    }
  } else {
    out += fmt::format(" {}", *type);
  }
  if (has_default) {
    auto expression = check_expression(dialect, *column.default_value, "default");
    if (!expression) return std::unexpected(std::move(expression.error()));
    out += fmt::format(" DEFAULT {}", *expression);
  }
  // ClickHouse has said it through the type already, and CQL has no such constraint on a column.
  if (flavor != Flavor::clickhouse && flavor != Flavor::cql && !column.nullable) out += " NOT NULL";
  return out;
}

// MODIFY COLUMN replaces the whole definition, and an attribute left out is lost. So each change
// starts from the stored column and restates its type, collation, nullability, default, ON UPDATE,
// AUTO_INCREMENT and comment, with the wanted changes put in their place.
Result<std::string> mysql_modify_column(const SqlDialect& dialect, const StructureColumn& current,
                                        const std::optional<std::string>& data_type,
                                        std::optional<bool> nullable,
                                        const std::optional<DefaultChange>& default_change) {
  // An identity column may be flagged as generated too; it is let through, because AUTO_INCREMENT
  // can be restated below while a generation expression is not.
  if (current.generated && !current.identity) {
    return std::unexpected(
        AppError::unsupported("Generated columns are changed with SQL in the editor."));
  }
  std::string type = current.data_type;
  if (data_type) {
    auto checked = check_column_type(dialect, *data_type);
    if (!checked) return std::unexpected(std::move(checked.error()));
    type = std::move(*checked);
  }
  std::string out = fmt::format("MODIFY COLUMN {} {}", dialect.quote_identifier(current.name), type);
  // The collation belongs to the type and is lost when not restated.
  if (current.collation) out += fmt::format(" COLLATE {}", *current.collation);
  out += nullable.value_or(current.nullable) ? " NULL" : " NOT NULL";
  // Three cases: a new default is checked and written; a drop writes nothing, which removes the
  // old default; no change at all restates the stored one, already in SQL form.
  if (default_change) {
    if (const auto* set = std::get_if<DefaultChange::Set>(&default_change->change)) {
      auto expression = check_expression(dialect, set->expression, "default");
      if (!expression) return std::unexpected(std::move(expression.error()));
      out += fmt::format(" DEFAULT {}", *expression);
    }
  } else if (current.default_value) {
    out += fmt::format(" DEFAULT {}", *current.default_value);
  }
  if (current.on_update) out += fmt::format(" ON UPDATE {}", *current.on_update);
  if (current.identity) out += " AUTO_INCREMENT";
  if (current.comment) out += fmt::format(" COMMENT {}", dialect.string_literal(*current.comment));
  return out;
}

// Gives the length of a character type that has one, and nothing for other types. Spaces are
// dropped and letters lowered first, so Character Varying (20) becomes charactervarying(20) and
// gives 20, while text, varchar and numeric(10,2) give nothing.
std::optional<std::size_t> bounded_text_length(std::string_view type) {
  std::string text;
  for (const char ch : type) {
    if (ch != ' ') text += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  // Each head ends in its parenthesis, so character( cannot match charactervarying(, and a bare
  // varchar matches none of them.
  for (const std::string_view head : {"charactervarying(", "varchar(", "character(", "char(", "bpchar("}) {
    if (!text.starts_with(head)) continue;
    std::size_t n = 0;
    const char* first = text.data() + head.size();
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, n);
    // The test for the end of the text comes before the read of *end, which would otherwise go
    // past the last character. A length that is not a number, or one too large for size_t, gives
    // nothing.
    if (error != std::errc() || end == first || end == last || *end != ')') return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Returns the statements in the order they must run. What an engine cannot do is refused, and the
// type and default are checked, before any SQL is built. An unset type, nullability or default
// change means that part stays as it is. The structure may be null where no stored detail is
// needed.
Result<std::vector<std::string>> alter_column_statements(
    const SqlDialect& dialect, const ObjectRef& table, std::string_view column,
    const std::optional<std::string>& data_type, std::optional<bool> nullable,
    const std::optional<DefaultChange>& default_change, const TableStructure* structure) {
  const Flavor flavor = dialect.flavor();
  switch (flavor) {
    case Flavor::sqlite:
      return std::unexpected(AppError::unsupported(
          "SQLite cannot change a column's type, nullability or default. Create a new table and "
          "copy the rows."));
    case Flavor::cql:
      return std::unexpected(
          AppError::unsupported("Cassandra cannot change a column's type, nullability or default."));
    default:
      if (is_document_flavor(flavor)) {
        return std::unexpected(
            AppError::unsupported("Document collections have no SQL schema to change."));
      }
      break;
  }
  // The comparison is true only when the optional holds false. An unset value means no change and
  // goes on, as does true, which drops NOT NULL.
  if (flavor == Flavor::bigquery && nullable == false) {
    return std::unexpected(AppError::unsupported(
        "BigQuery cannot make an existing column REQUIRED; create a new table and copy the rows."));
  }
  std::optional<std::string> type;
  if (data_type) {
    auto checked = check_column_type(dialect, *data_type);
    if (!checked) return std::unexpected(std::move(checked.error()));
    type = std::move(*checked);
  }
  if (flavor == Flavor::snowflake && type) {
    // Without a structure, or with a column it does not list, there is no current type to compare,
    // so the check is passed over and the server decides.
    if (const StructureColumn* current = find_column(structure, column)) {
      CV_TRY(check_snowflake_type_change(column, current->data_type, *type));
    }
  }
  std::optional<std::string> new_default;  // set: the expression
  // Read by the Oracle branch. The others tell a drop by a default change that is present while
  // new_default is empty.
  bool drops_default = false;
  if (default_change) {
    if (const auto* set = std::get_if<DefaultChange::Set>(&default_change->change)) {
      if (flavor == Flavor::snowflake) {
        return std::unexpected(AppError::unsupported(
            "Snowflake can only add a default when the column is created (or set a sequence "
            "default)."));
      }
      auto expression = check_expression(dialect, set->expression, "default");
      if (!expression) return std::unexpected(std::move(expression.error()));
      new_default = std::move(*expression);
    } else {
      drops_default = true;
    }
  }
  const std::string c = dialect.quote_identifier(column);
  const std::string t = dialect.table_reference(table);
  std::vector<std::string> out;
  // With no new expression this writes a DROP DEFAULT, so it may be called only when
  // default_change is set; otherwise an untouched default would be dropped.
  const auto default_clause = [&] {
    return new_default ? fmt::format("ALTER COLUMN {} SET DEFAULT {}", c, *new_default)
                       : fmt::format("ALTER COLUMN {} DROP DEFAULT", c);
  };
  switch (flavor) {
    case Flavor::postgres: {
      std::vector<std::string> clauses;
      const StructureColumn* current = find_column(structure, column);
      // The server casts the old default to the new type before the new
      // default is set, and refuses one that does not cast: it goes first.
      if (type && new_default && current != nullptr && current->default_value) {
        clauses.push_back(fmt::format("ALTER COLUMN {} DROP DEFAULT", c));
      }
      // Bounded text is assigned, so a value too long fails the change
      // rather than being cut.
      if (type && bounded_text_length(*type)) clauses.push_back(fmt::format("ALTER COLUMN {} TYPE {}", c, *type));
      // A computed column takes no USING: the server computes it anew.
      const bool computed = current != nullptr && current->generation_expression.has_value();
      // Types without a bounded length get an explicit cast in USING, since the server refuses a
      // change such as text to integer when no implicit or assignment cast exists.
      if (type && !bounded_text_length(*type) && computed) {
        clauses.push_back(fmt::format("ALTER COLUMN {} TYPE {}", c, *type));
      } else if (type && !bounded_text_length(*type)) {
        clauses.push_back(fmt::format("ALTER COLUMN {} TYPE {} USING {}::{}", c, *type, c, *type));
      }
      if (nullable) clauses.push_back(fmt::format("ALTER COLUMN {} {} NOT NULL", c, not_null_word(*nullable)));
      if (default_change) clauses.push_back(default_clause());
      // One ALTER TABLE carries the clauses together, so they take effect or fail as a whole and
      // the column is not left half changed.
      out.push_back(alter_table(dialect, table, fmt::format("{}", fmt::join(clauses, ",\n  "))));
      break;
    }
    case Flavor::duckdb:
    case Flavor::vertica:
    case Flavor::snowflake:
    case Flavor::bigquery: {
      const std::string_view type_word = flavor == Flavor::duckdb ? "TYPE" : "SET DATA TYPE";
      // Here each change is a statement of its own, in the order type, nullability, default, so
      // that a new default meets the new type.
      if (type) out.push_back(alter_table(dialect, table, fmt::format("ALTER COLUMN {} {} {}", c, type_word, *type)));
      if (nullable) {
        out.push_back(alter_table(dialect, table,
                                  fmt::format("ALTER COLUMN {} {} NOT NULL", c, not_null_word(*nullable))));
      }
      if (default_change) out.push_back(alter_table(dialect, table, default_clause()));
      break;
    }
    case Flavor::oracle: {
      std::string inner = c;
      if (type) inner += " " + *type;
      if (new_default) inner += " DEFAULT " + *new_default;
      // Oracle has no DROP DEFAULT; a default of NULL has the same effect on inserted rows.
      if (drops_default) inner += " DEFAULT NULL";
      // Nullability is written only when a change is asked for: Oracle keeps what MODIFY leaves
      // out, and it raises an error when a column is set to the state it already has.
      if (nullable) inner += *nullable ? " NULL" : " NOT NULL";
      out.push_back(alter_table(dialect, table, fmt::format("MODIFY ({})", inner)));
      break;
    }
    case Flavor::sqlserver: {
      const StructureColumn* current = nullptr;
      // ALTER COLUMN needs the type and the nullability together, so changing either takes the
      // other from the stored column. A change of the default alone needs no structure.
      if (type || nullable) {
        auto found = require_column(structure, column);
        if (!found) return std::unexpected(std::move(found.error()));
        current = *found;
      }
      // The server refuses a new type while a default is bound to the
      // column: the default goes first and is bound again afterwards.
      const bool rebinds = type && current->default_value && !default_change;
      if (default_change || rebinds) {
        // A default is a constraint with a name, often one the server made up, so it is looked up
        // in the catalog. DROP CONSTRAINT takes no variable, hence the text run by EXEC, with
        // QUOTENAME around the name. A column without a default leaves the variable null and
        // nothing runs. The column is compared unquoted, as the catalog stores it.
        out.push_back(fmt::format(
            "DECLARE @cv_default sysname = (SELECT dc.name FROM sys.default_constraints dc JOIN "
            "sys.columns c ON c.object_id = dc.parent_object_id AND c.column_id = "
            "dc.parent_column_id WHERE dc.parent_object_id = OBJECT_ID({}) AND c.name = {})\n"
            "DECLARE @cv_sql nvarchar(max) = {} + QUOTENAME(@cv_default)\n"
            "IF @cv_default IS NOT NULL EXEC (@cv_sql)",
            dialect.string_literal(t), dialect.string_literal(column),
            dialect.string_literal(fmt::format("ALTER TABLE {} DROP CONSTRAINT ", t))));
      }
      if (current != nullptr) {
        out.push_back(alter_table(
            dialect, table,
            fmt::format("ALTER COLUMN {} {} {}", c, type.value_or(current->data_type),
                        nullable.value_or(current->nullable) ? "NULL" : "NOT NULL")));
      }
      if (new_default || rebinds) {
        // The stored default is bound again without a name, so the server gives the constraint a
        // new one.
        out.push_back(alter_table(dialect, table,
                                  fmt::format("ADD DEFAULT {} FOR {}",
                                              new_default ? *new_default : *current->default_value, c)));
      }
      break;
    }
    case Flavor::mysql: {
      // MODIFY COLUMN takes the default along with the rest, so a combined change is one
      // statement. A change of the default alone uses ALTER COLUMN, which needs no stored column
      // and leaves the other attributes alone.
      if (type || nullable) {
        auto current = require_column(structure, column);
        if (!current) return std::unexpected(std::move(current.error()));
        auto clause = mysql_modify_column(dialect, **current, type, nullable, default_change);
        if (!clause) return std::unexpected(std::move(clause.error()));
        out.push_back(alter_table(dialect, table, *clause));
      } else if (default_change) {
        out.push_back(alter_table(dialect, table, default_clause()));
      }
      break;
    }
    case Flavor::clickhouse: {
      if (type || nullable) {
        auto current = require_column(structure, column);
        if (!current) return std::unexpected(std::move(current.error()));
        // The wrapper comes off first, so that nullability is decided in one place. A stored
        // Nullable(Int32) with nullable false becomes Int32; with nullability unset it is wrapped
        // again and keeps its type.
        const std::string base = without_nullable(type.value_or((*current)->data_type));
        out.push_back(alter_table(
            dialect, table,
            fmt::format("MODIFY COLUMN {} {}", c,
                        clickhouse_nullable_type(base, nullable.value_or((*current)->nullable)))));
      }
      if (default_change) {
        out.push_back(alter_table(dialect, table,
                                  new_default ? fmt::format("MODIFY COLUMN {} DEFAULT {}", c, *new_default)
                                              : fmt::format("MODIFY COLUMN {} REMOVE DEFAULT", c)));
      }
      break;
    }
    default:
      return std::unexpected(
          AppError::unsupported("Document collections have no SQL schema to change."));
  }
  return out;
}

// Quotes a plain word as a column name and leaves anything else as written: a word with another
// character, such as a.b or 'x', is taken for more than a bare name. NULL in any letter case also
// stays, since quoting would turn the keyword into a column.
std::string quote_column_word(const SqlDialect& dialect, std::string_view word) {
  for (const char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (!sql_text::is_letter(c) && !sql_text::is_digit(c) && c != '_') return std::string(word);
  }
  if (sql_text::iequals(word, "NULL")) return std::string(word);
  return dialect.quote_identifier(word);
}

}  // namespace cv
