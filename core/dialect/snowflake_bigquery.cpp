// The dialects of the cloud warehouses, Snowflake and BigQuery: three-part
// table names (database or project, schema or dataset, table) and a limit on
// the rows of one INSERT.
#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/sql/type_names.hpp"

namespace cv {

namespace {

// clang-format off
constexpr std::array<std::string_view, 91> kSnowflakeReserved = {
    "account", "all", "alter", "and", "any", "as", "between", "by", "case", "cast", "check",
    "column", "connect", "connection", "constraint", "create", "cross", "current", "current_date",
    "current_time", "current_timestamp", "current_user", "database", "delete", "distinct", "drop",
    "else", "exists", "false", "following", "for", "from", "full", "grant", "group", "gscluster",
    "having", "ilike", "in", "increment", "inner", "insert", "intersect", "into", "is", "issue",
    "join", "lateral", "left", "like", "localtime", "localtimestamp", "minus", "natural", "not",
    "null", "of", "on", "or", "order", "organization", "qualify", "regexp", "revoke", "right",
    "rlike", "row", "rows", "sample", "schema", "select", "set", "some", "start", "table",
    "tablesample", "then", "to", "trigger", "true", "try_cast", "union", "unique", "update",
    "using", "values", "view", "when", "whenever", "where", "with",
};
// clang-format on
static_assert(is_valid_reserved_list(kSnowflakeReserved));

// clang-format off
constexpr std::array<std::string_view, 96> kBigQueryReserved = {
    "all", "and", "any", "array", "as", "asc", "assert_rows_modified", "at", "between", "by",
    "case", "cast", "collate", "contains", "create", "cross", "cube", "current", "default",
    "define", "desc", "distinct", "else", "end", "enum", "escape", "except", "exclude", "exists",
    "extract", "false", "fetch", "following", "for", "from", "full", "group", "grouping", "groups",
    "hash", "having", "if", "ignore", "in", "inner", "intersect", "interval", "into", "is", "join",
    "lateral", "left", "like", "limit", "lookup", "merge", "natural", "new", "no", "not", "null",
    "nulls", "of", "on", "or", "order", "outer", "over", "partition", "preceding", "proto",
    "qualify", "range", "recursive", "respect", "right", "rollup", "rows", "select", "set", "some",
    "struct", "tablesample", "then", "to", "treat", "true", "unbounded", "union", "unnest", "using",
    "when", "where", "window", "with", "within",
};
// clang-format on
static_assert(is_valid_reserved_list(kBigQueryReserved));

// Lower-case letters fail this test, so both customers and Customers come out as needing quotes.
// Snowflake folds a bare name to upper case, and letting lower case through would make the name
// point at a different object.
constexpr bool snowflake_first_char(char c) { return dialect_text::upper(c) || c == '_'; }
// A dollar sign and digits pass from the second character on: _X$1 may stay bare, while $X and 1A
// are stopped by the first-character test.
constexpr bool snowflake_other_char(char c) {
  return dialect_text::upper(c) || dialect_text::digit(c) || c == '_' || c == '$';
}
// Letters of both cases pass, so Orders stays bare here although the Snowflake rules would quote
// it. A dollar sign passes in neither position, so a$b needs quotes.
constexpr bool bigquery_first_char(char c) { return dialect_text::letter(c) || c == '_'; }
constexpr bool bigquery_other_char(char c) {
  return dialect_text::letter(c) || dialect_text::digit(c) || c == '_';
}

// The reserved list is in lower case, but a name gets through the two character tests only in
// upper case. The lookup therefore has to ignore case, or WITH and ACCOUNT would be left bare.
constexpr IdentifierRules kSnowflakeRules{snowflake_first_char, snowflake_other_char,
                                          kSnowflakeReserved};
constexpr IdentifierRules kBigQueryRules{bigquery_first_char, bigquery_other_char,
                                         kBigQueryReserved};

// Keeps no data members, so one const object can serve every caller. What is not overridden here,
// such as COMMIT, ROLLBACK, LIMIT with OFFSET and the multi-row INSERT, comes from SqlDialect.
class SnowflakeDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::snowflake; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return needs_quoting_by_rules(name, kSnowflakeRules);
  }
  // Snowflake reads a backslash inside a single-quoted string as an escape, so backslashes are
  // doubled as well as quotes: it's a\b becomes 'it''s a\\b'.
  std::string string_literal(std::string_view text) const override {
    return string_literal_backslash(text);
  }
  std::string typed_placeholder(std::size_t position,
                                std::string_view declared_type) const override {
    // The comparison is exact, case included: "text" at position 1 gives :1, while "TEXT" goes on
    // to the next line and gives CAST(:1 AS TEXT).
    if (declared_type == "text") return fmt::format(":{}", position);
    return fmt::format("CAST(:{} AS {})", position, declared_type);
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("TO_VARCHAR({})", expression);
  }
  // Works by exclusion, so a type that is not listed counts as usable in a key. The base name
  // drops the arguments, which is how VECTOR(INT, 3) matches "vector".
  bool is_key_type(std::string_view declared_type) const override {
    return !dialect_text::equals_any(
        lower_base_type_name(declared_type),
        {"array", "object", "vector", "variant", "geometry", "geography"});
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    // The four backslashes in the C++ source are two in the SQL, and Snowflake reads those two as
    // one, so the escape character is a single backslash. The value is SQL text such as :1, not
    // the raw search words.
    return fmt::format("TO_VARCHAR({}) ILIKE {} ESCAPE '\\\\'", column, value);
  }
  std::string select_expression(std::string_view expression,
                                std::string_view declared_type) const override {
    const std::string base = lower_base_type_name(declared_type);
    if (dialect_text::equals_any(base, {"array", "object", "variant"})) {
      return fmt::format("TO_JSON({})", expression);
    }
    if (dialect_text::equals_any(base, {"geometry", "geography"})) {
      return fmt::format("ST_ASWKT({})", expression);
    }
    // A vector also ends here: is_key_type turns it down, but neither list above holds it, so
    // VECTOR(INT, 3) is read with TO_VARCHAR.
    return cast_to_text(expression);
  }
  bool uses_three_part_names() const override { return true; }
  std::string placeholder(std::size_t position) const override {
    return fmt::format(":{}", position);
  }
  std::string_view begin_statement() const override { return "BEGIN TRANSACTION"; }
  // The leading space belongs to the clause, so it can be appended straight after a column's type.
  // Numbering starts at 1 and goes up by 1.
  std::optional<std::string_view> identity_clause() const override { return " IDENTITY(1,1)"; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("TO_BINARY('{}', 'HEX')", hex);
  }
  // multi_row_insert does not check this limit, so the caller has to split the rows first: 20000
  // rows take two statements, one of 16384 and one of 3616.
  std::size_t max_insert_rows() const override { return 16384; }
};

class BigQueryDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::bigquery; }
  // An inner backtick is escaped with a backslash, not doubled, and so a backslash has to be
  // escaped too: a`b becomes `a\`b` and a\b becomes `a\\b`.
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_backtick_escaped(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return needs_quoting_by_rules(name, kBigQueryRules);
  }
  // A single-quoted BigQuery literal cannot run over a line end, so line feeds and carriage
  // returns are written as \n and \r. A quote becomes \' and not two quotes.
  std::string string_literal(std::string_view text) const override {
    return string_literal_bigquery(text);
  }
  std::string typed_placeholder(std::size_t position,
                                std::string_view declared_type) const override {
    // Letter case and length do not matter here, unlike in the Snowflake check: "string" and
    // "STRING(10)" both give the bare @p5.
    if (dialect_text::equals_any(base_type_name(declared_type), {"STRING", "TEXT"})) {
      return fmt::format("@p{}", position);
    }
    // Only the outer white space goes; the arguments stay in the cast. "  INT64 " gives CAST(@p1
    // AS INT64), and NUMERIC(10, 2) keeps its precision and scale.
    return fmt::format("CAST(@p{} AS {})", position, trim_unicode_white_space(declared_type));
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("CAST({} AS STRING)", expression);
  }
  bool is_key_type(std::string_view declared_type) const override {
    return !dialect_text::equals_any(base_type_name(declared_type),
                                     {"JSON", "ARRAY", "STRUCT", "RECORD", "GEOGRAPHY"});
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    // FORMAT with %t prints arrays and structs too, which CAST to STRING does not accept. LIKE is
    // case-sensitive in BigQuery, so both sides are lowered.
    return fmt::format("LOWER(FORMAT('%t', {})) LIKE LOWER({})", column, value);
  }
  std::string select_expression(std::string_view expression,
                                std::string_view declared_type) const override {
    const std::string base = base_type_name(declared_type);
    // These types need their own branch because the fallback, CAST to STRING, is not defined for
    // arrays and structs. The element types play no part: array<string> is reduced to its base
    // name first.
    if (dialect_text::equals_any(base, {"JSON", "ARRAY", "STRUCT", "RECORD"})) {
      return fmt::format("TO_JSON_STRING({})", expression);
    }
    if (base == "GEOGRAPHY") return fmt::format("ST_ASTEXT({})", expression);
    return cast_to_text(expression);
  }
  bool uses_three_part_names() const override { return true; }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("@p{}", position);
  }
  std::string_view commit_statement() const override { return "COMMIT TRANSACTION"; }
  std::string_view rollback_statement() const override { return "ROLLBACK TRANSACTION"; }
  std::string_view begin_statement() const override { return "BEGIN TRANSACTION"; }
  // b'\x0a\xff': every two hex digits as one escaped byte; an odd last digit
  // stands alone.
  std::string binary_literal(std::string_view hex) const override {
    std::string out = "b'";
    // Each pair of digits grows to four characters, and b with its two quotes adds three: "0aff"
    // needs 4 * 2 + 3 = 11.
    out.reserve(hex.size() * 2 + 3);
    for (std::size_t pos = 0; pos < hex.size(); pos += 2) {
      out += "\\x";
      out += hex.substr(pos, 2);
    }
    out += '\'';
    return out;
  }
  // A caller has to keep within this and max_insert_rows together. With 20 parameters a row, 10000
  // are used up after 500 rows, before the row limit of 1000 is reached.
  std::size_t max_parameters() const override { return 10000; }
  std::size_t max_insert_rows() const override { return 1000; }
  std::string default_values_insert(std::string_view table,
                                    std::optional<std::string_view> first_column) const override {
    // Without a column to name, the base form DEFAULT VALUES is used. Naming one column is enough
    // otherwise, since the columns left out of an INSERT take their defaults as well.
    if (!first_column) return SqlDialect::default_values_insert(table, first_column);
    return fmt::format("INSERT INTO {} ({}) VALUES (DEFAULT)", table, *first_column);
  }
};

}  // namespace

// The object is built on the first call, which C++ makes safe between threads, and it lives until
// the program ends, so callers may keep the reference. The class itself is local to this source.
const SqlDialect& snowflake_dialect() {
  static const SnowflakeDialect dialect;
  return dialect;
}

const SqlDialect& bigquery_dialect() {
  static const BigQueryDialect dialect;
  return dialect;
}

}  // namespace cv
