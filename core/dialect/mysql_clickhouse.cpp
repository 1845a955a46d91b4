// The dialects that quote names in backticks and qualify them by database:
// MySQL (also MariaDB and SingleStore) and ClickHouse.
#include <string>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"
#include "core/sql/type_names.hpp"
#include "core/text.hpp"

namespace cv {

namespace {

// clang-format off
constexpr std::array<std::string_view, 165> kMysqlReserved = {
    "add", "all", "alter", "analyze", "and", "as", "asc", "before", "between", "bigint", "binary",
    "blob", "both", "by", "call", "cascade", "case", "change", "char", "character", "check",
    "collate", "column", "condition", "constraint", "continue", "convert", "create", "cross",
    "cube", "current_date", "current_time", "current_timestamp", "current_user", "cursor",
    "database", "databases", "dec", "decimal", "declare", "default", "delete", "desc", "describe",
    "distinct", "div", "double", "drop", "dual", "each", "else", "elseif", "enclosed", "escaped",
    "except", "exists", "exit", "explain", "false", "fetch", "float", "for", "force", "foreign",
    "from", "fulltext", "function", "generated", "grant", "group", "groups", "having", "if",
    "ignore", "in", "index", "inner", "insert", "int", "integer", "interval", "into", "is", "join",
    "key", "keys", "kill", "lateral", "leading", "leave", "left", "like", "limit", "lines", "load",
    "lock", "long", "loop", "match", "mod", "natural", "not", "null", "numeric", "of", "on",
    "option", "or", "order", "out", "outer", "over", "partition", "precision", "primary",
    "procedure", "range", "read", "real", "recursive", "references", "regexp", "rename", "repeat",
    "replace", "require", "restrict", "return", "revoke", "right", "rlike", "row", "rows", "schema",
    "schemas", "select", "set", "show", "smallint", "spatial", "sql", "table", "terminated", "then",
    "to", "trailing", "trigger", "true", "union", "unique", "unlock", "unsigned", "update", "usage",
    "use", "using", "values", "varchar", "when", "where", "while", "window", "with", "write", "xor",
};
// clang-format on
static_assert(is_valid_reserved_list(kMysqlReserved));

// clang-format off
constexpr std::array<std::string_view, 60> kClickHouseReserved = {
    "all", "and", "any", "array", "as", "asc", "between", "by", "case", "cast", "cross", "database",
    "default", "desc", "distinct", "else", "end", "except", "exists", "false", "final", "format",
    "from", "full", "global", "group", "having", "if", "ilike", "in", "inner", "interval", "into",
    "is", "join", "key", "left", "like", "limit", "not", "null", "offset", "on", "or", "order",
    "outer", "prewhere", "right", "sample", "select", "settings", "table", "then", "to", "true",
    "union", "using", "when", "where", "with",
};
// clang-format on
static_assert(is_valid_reserved_list(kClickHouseReserved));

constexpr bool clickhouse_first_char(char c) { return dialect_text::letter(c) || c == '_'; }
constexpr bool clickhouse_other_char(char c) {
  return dialect_text::letter(c) || dialect_text::digit(c) || c == '_';
}

constexpr IdentifierRules kClickHouseRules{clickhouse_first_char, clickhouse_other_char,
                                           kClickHouseReserved};

constexpr bool mysql_char(char c) {
  return dialect_text::letter(c) || dialect_text::digit(c) || c == '_' || c == '$';
}

// MySQL reads a bare name made of digits only as a number; a digit may still
// begin a name that holds anything else.
bool needs_quoting_mysql(std::string_view name) {
  if (name.empty()) return true;
  bool digits_only = true;
  for (char c : name) {
    if (!mysql_char(c)) return true;
    if (!dialect_text::digit(c)) digits_only = false;
  }
  return digits_only || is_reserved_word(name, kMysqlReserved);
}

std::optional<std::string> database_namespace(const ObjectRef& ref) {
  if (ref.database.empty()) return std::nullopt;
  return ref.database;
}

// A string literal as the server's own quoting writes it: the bytes that a
// script read by the command-line client would lose or misread (NUL, CR,
// LF, Ctrl-Z) escaped, backslashes and quotes doubled.
std::string mysql_string_literal(std::string_view text) {
  static constexpr std::string_view kEscaped("\0\n\r\x1a", 4);
  static constexpr std::string_view kEscapes = "0nrZ";
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (const std::size_t at = kEscaped.find(c); at != std::string_view::npos) {
      out += '\\';
      out += kEscapes[at];
      continue;
    }
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

class MysqlDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::mysql; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_backtick(name);
  }
  bool needs_quoting(std::string_view name) const override { return needs_quoting_mysql(name); }
  std::string string_literal(std::string_view text) const override {
    return mysql_string_literal(text);
  }
  std::string typed_placeholder(std::size_t /*position*/,
                                std::string_view /*declared_type*/) const override {
    return "?";
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("CAST({} AS CHAR)", expression);
  }
  // The type as reported, neither cut nor trimmed.
  bool is_key_type(std::string_view declared_type) const override {
    return !dialect_text::equals_ignoring_ascii_case(declared_type, "json");
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("CAST({} AS CHAR) LIKE {}", column, value);
  }
  // A FLOAT is shown as the server writes it, six digits that name no float
  // exactly (`f = 0.1` compares as a double and never matches); the server's
  // text of the column is what the cell shows.
  bool matches_key_as_text(std::string_view declared_type) const override {
    return declared_type.size() >= 5 &&
           dialect_text::equals_ignoring_ascii_case(declared_type.substr(0, 5), "float");
  }
  // The exact number of a FLOAT names the float the column holds once cast
  // to one (its text, zero-filled or of six digits, does not). A FLOAT(M,D)
  // or DOUBLE(M,D) holds the double nearest its rounded value, which only a
  // DECIMAL of its digits compares equal to.
  std::optional<std::string> exact_key_match(std::string_view column, std::string_view text_value,
                                             std::string_view declared_type) const override {
    const std::string type = sql_text::ascii_upper(declared_type);
    const bool floating = type.starts_with("FLOAT") || type.starts_with("DOUBLE") || type.starts_with("REAL");
    if (!floating) return std::nullopt;
    const std::size_t open = type.find('(');
    const std::size_t comma = type.find(',', open);
    const std::size_t close = type.find(')', open);
    if (open != std::string::npos && comma != std::string::npos && close != std::string::npos && comma < close) {
      return fmt::format("{} = CAST({} AS DECIMAL{})", column, text_value, type.substr(open, close - open + 1));
    }
    if (!type.starts_with("FLOAT")) return std::nullopt;
    return fmt::format("{} = CAST({} AS FLOAT)", column, text_value);
  }
  std::optional<std::string> object_namespace(const ObjectRef& ref) const override {
    return database_namespace(ref);
  }
  std::string placeholder(std::size_t /*position*/) const override { return "?"; }
  std::string_view begin_statement() const override { return "START TRANSACTION"; }
  std::optional<std::string_view> identity_clause() const override { return " AUTO_INCREMENT"; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("X'{}'", hex);
  }
  std::optional<std::string> hex_parameter(std::size_t /*position*/) const override {
    return std::string("UNHEX(?)");
  }
  std::string default_values_insert(
      std::string_view table, std::optional<std::string_view> /*first_column*/) const override {
    return fmt::format("INSERT INTO {} () VALUES ()", table);
  }
  std::string binary_order(std::string_view expression,
                           std::string_view declared_type) const override {
    if (!is_text_type(declared_type)) return std::string(expression);
    return fmt::format("CAST({} AS BINARY)", expression);
  }
  bool normalizes_zoned_time() const override { return true; }
};

class ClickHouseDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::clickhouse; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_backtick_escaped(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return needs_quoting_by_rules(name, kClickHouseRules);
  }
  std::string string_literal(std::string_view text) const override {
    return string_literal_backslash_quote(text);
  }
  // Every value travels as a nullable string and is cast on the server.
  std::string typed_placeholder(std::size_t position,
                                std::string_view declared_type) const override {
    const std::string_view type = strip_clickhouse_type_wrappers(declared_type);
    if (type == "String" || type == "text") {
      return fmt::format("{{p{}:Nullable(String)}}", position);
    }
    return fmt::format("CAST({{p{}:Nullable(String)}} AS Nullable({}))", position, type);
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("toString({})", expression);
  }
  bool is_key_type(std::string_view declared_type) const override {
    const std::string_view type = strip_clickhouse_type_wrappers(declared_type);
    if (type.size() <= 3) return true;
    return !dialect_text::starts_with_any(
        type, {"Map(", "JSON", "Object(", "AggregateFunction(", "Array(", "Tuple(", "Nested("});
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("toString({}) ILIKE {}", column, value);
  }
  std::optional<std::string> object_namespace(const ObjectRef& ref) const override {
    return database_namespace(ref);
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("{{p{}:String}}", position);
  }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("unhex('{}')", hex);
  }
  std::size_t max_parameters() const override { return 1000; }
};

}  // namespace

const SqlDialect& mysql_dialect() {
  static const MysqlDialect dialect;
  return dialect;
}

const SqlDialect& clickhouse_dialect() {
  static const ClickHouseDialect dialect;
  return dialect;
}

}  // namespace cv
