// The dialects of the PostgreSQL line: PostgreSQL (also CockroachDB and
// Greenplum), Redshift, DuckDB and Vertica. All quote names in double quotes.
#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"
#include "core/sql/type_names.hpp"

namespace cv {

namespace {

// clang-format off
constexpr std::array<std::string_view, 101> kPostgresReserved = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "authorization",
    "binary", "both", "case", "cast", "check", "collate", "collation", "column", "concurrently",
    "constraint", "create", "cross", "current_catalog", "current_date", "current_role",
    "current_schema", "current_time", "current_timestamp", "current_user", "default", "deferrable",
    "desc", "distinct", "do", "else", "end", "except", "false", "fetch", "for", "foreign", "freeze",
    "from", "full", "grant", "group", "having", "ilike", "in", "initially", "inner", "intersect",
    "into", "is", "isnull", "join", "lateral", "leading", "left", "like", "limit", "localtime",
    "localtimestamp", "natural", "not", "notnull", "null", "offset", "on", "only", "or", "order",
    "outer", "overlaps", "placing", "primary", "references", "returning", "right", "select",
    "session_user", "similar", "some", "symmetric", "system_user", "table", "tablesample", "then",
    "to", "trailing", "true", "union", "unique", "user", "using", "variadic", "verbose", "when",
    "where", "window", "with",
};
// clang-format on
static_assert(is_valid_reserved_list(kPostgresReserved));

// clang-format off
constexpr std::array<std::string_view, 88> kVerticaReserved = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "binary", "both", "case",
    "cast", "check", "column", "constraint", "correlation", "create", "current_database",
    "current_date", "current_schema", "current_time", "current_timestamp", "current_user",
    "default", "deferrable", "desc", "distinct", "else", "encoded", "end", "except", "false", "for",
    "foreign", "from", "grant", "group", "grouped", "having", "in", "initially", "intersect",
    "interval", "intervalym", "into", "join", "ksafe", "leading", "limit", "localtime",
    "localtimestamp", "match", "minus", "not", "null", "offset", "on", "only", "or", "order",
    "pinned", "placing", "primary", "projection", "references", "schema", "segmented", "select",
    "session_user", "some", "sysdate", "table", "then", "timeseries", "to", "trailing", "true",
    "unbounded", "union", "unique", "unsegmented", "user", "using", "when", "where", "window",
    "with", "within",
};
// clang-format on
static_assert(is_valid_reserved_list(kVerticaReserved));

constexpr bool postgres_first_char(char c) { return dialect_text::lower(c) || c == '_'; }
constexpr bool postgres_other_char(char c) {
  return dialect_text::lower(c) || dialect_text::digit(c) || c == '_' || c == '$';
}
constexpr bool vertica_first_char(char c) { return dialect_text::letter(c) || c == '_'; }
constexpr bool vertica_other_char(char c) {
  return dialect_text::letter(c) || dialect_text::digit(c) || c == '_' || c == '$';
}

constexpr IdentifierRules kVerticaRules{vertica_first_char, vertica_other_char, kVerticaReserved};

// The declared type without the length of a string or bit type, which an
// explicit cast would cut the value to where an assignment to the column
// refuses it; arrays keep their brackets. Bare character and bit mean
// length 1, so those become bpchar and varbit. Other types come back as
// given: a cast rounds a numeric or a time precision as an assignment does.
std::string unbounded_postgres_type(std::string_view declared_type) {
  const std::size_t brackets = declared_type.find('[');
  const std::string_view element = declared_type.substr(0, brackets);
  const std::size_t paren = element.find('(');
  if (paren != std::string_view::npos &&
      !trim_unicode_white_space(element.substr(element.find(')', paren) + 1)).empty()) {
    return std::string(declared_type);  // time(3) with time zone and the like
  }
  const std::string base = lower_base_type_name(element);
  std::string_view unbounded;
  if (dialect_text::equals_any(base, {"character varying", "char varying", "varchar",
                                      "national character varying", "national char varying",
                                      "nchar varying"})) {
    unbounded = "character varying";
  } else if (dialect_text::equals_any(base, {"character", "char", "bpchar", "national character",
                                             "national char", "nchar"})) {
    unbounded = "bpchar";
  } else if (dialect_text::equals_any(base, {"bit", "bit varying", "varbit"})) {
    unbounded = "varbit";
  } else {
    return std::string(declared_type);
  }
  std::string out(unbounded);
  if (brackets != std::string_view::npos) out += declared_type.substr(brackets);
  return out;
}

// Whether the type is an array of bit(n) (not of bit varying).
bool is_bit_array(std::string_view declared_type) {
  return declared_type.ends_with("]") && lower_base_type_name(declared_type) == "bit";
}

// Redshift's widest character type, the target of its casts to text.
constexpr std::string_view kRedshiftText = "varchar(65535)";

class PostgresDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::postgres; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override { return needs_quoting_postgres(name); }
  std::string string_literal(std::string_view text) const override {
    return string_literal_single(text);
  }
  // The parameter is sent as text with no type of its own, so the cast
  // gives it the column's type and the server reads the text with that
  // type's input function once, as a cast through text would, for every
  // type (arrays, domains, enums and composites too). A length is left to
  // the column, whose assignment refuses a value too long for it.
  std::string typed_placeholder(std::size_t position,
                                std::string_view declared_type) const override {
    return fmt::format("${}::{}", position, unbounded_postgres_type(declared_type));
  }
  // The preview writes a value as the typed parameter Save binds reads it,
  // the literal cast to the column's type, where a bare literal is read
  // otherwise (compared with a reg* value as an oid, with a composite as an
  // anonymous record, money has no equality with a number). Numbers stay
  // numbers (the builder writes them), texts bare literals.
  std::optional<std::string> value_literal(std::string_view declared_type, std::string_view value,
                                           std::optional<CellKind> /*read_as*/) const override {
    const bool array = declared_type.ends_with("]");
    if (!array && (is_text_type(declared_type) ||
                   (is_number_type(declared_type) && lower_base_type_name(declared_type) != "money"))) {
      return std::nullopt;
    }
    return fmt::format("{}::{}", string_literal(value), unbounded_postgres_type(declared_type));
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("{}::text", expression);
  }
  // The base keeps its letter case: the server reports these names in lower case.
  bool is_key_type(std::string_view declared_type) const override {
    const std::string_view base =
        trim_unicode_white_space(declared_type.substr(0, declared_type.find_first_of("([")));
    return !dialect_text::equals_any(
        base, {"xml", "box", "json", "jsonpath", "line", "lseg", "path", "point", "circle", "polygon",
               "txid_snapshot", "pg_snapshot"});
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("{}::text ILIKE {}", column, value);
  }
  // A real compared with a bare number compares as a double precision,
  // which the real's shortest text does not name: the text is read as a real.
  // An array of bit(n) has no equality with the varbit[] a value is read
  // as (no length is cast onto a key's text): both sides are compared as
  // varbit arrays.
  bool matches_key_as_text(std::string_view declared_type) const override {
    const std::string base = lower_base_type_name(declared_type);
    if (declared_type.ends_with("]")) return is_bit_array(declared_type);
    return dialect_text::equals_any(base, {"real", "float4"});
  }
  std::string key_match(std::string_view column, std::string_view text_value,
                        std::string_view declared_type) const override {
    if (is_bit_array(declared_type)) {
      const std::string as = unbounded_postgres_type(declared_type);
      return fmt::format("{}::{} = CAST({} AS {})", column, as, text_value, as);
    }
    return fmt::format("{} = CAST({} AS real)", column, text_value);
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("${}", position);
  }
  std::optional<std::string_view> identity_clause() const override {
    return " GENERATED BY DEFAULT AS IDENTITY";
  }
  bool error_aborts_transaction() const override { return true; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("'\\x{}'::bytea", hex);
  }
  std::optional<std::string> hex_parameter(std::size_t position) const override {
    return fmt::format("decode(${}::text, 'hex')", position);
  }
  std::string binary_order(std::string_view expression,
                           std::string_view declared_type) const override {
    // citext sorts by its lower-case text whatever collation it is given.
    if (const std::string base = lower_base_type_name(declared_type);
        base == "citext" || base.ends_with(".citext")) {
      return fmt::format("{}::text COLLATE \"C\"", expression);
    }
    if (!is_text_type(declared_type)) return std::string(expression);
    return fmt::format("{} COLLATE \"C\"", expression);
  }
};

class RedshiftDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::postgres; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override { return needs_quoting_postgres(name); }
  std::string string_literal(std::string_view text) const override {
    return string_literal_backslash(text);
  }
  // A cast to a shorter varchar cuts the value where the column's assignment
  // refuses it, so varchar is cast to the widest one (a bare varchar would
  // mean 256 bytes).
  std::string typed_placeholder(std::size_t position,
                                std::string_view declared_type) const override {
    if (declared_type.find('[') == std::string_view::npos &&
        dialect_text::equals_any(lower_base_type_name(declared_type),
                                 {"character varying", "varchar", "nvarchar"})) {
      return fmt::format("${}::{}", position, kRedshiftText);
    }
    return fmt::format("${}::{}", position, declared_type);
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("{}::{}", expression, kRedshiftText);
  }
  bool is_key_type(std::string_view declared_type) const override {
    return !dialect_text::equals_any(lower_base_type_name(declared_type),
                                     {"geometry", "geography", "hllsketch", "super"});
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("{}::{} ILIKE {}", column, kRedshiftText, value);
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("${}", position);
  }
  std::optional<std::string_view> identity_clause() const override { return " IDENTITY(1, 1)"; }
  std::string_view copy_structure_clause() const override { return "INCLUDING DEFAULTS"; }
  bool copies_identity_values() const override { return false; }
  bool error_aborts_transaction() const override { return true; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("FROM_HEX('{}')", hex);
  }
  std::size_t max_parameters() const override { return 32767; }
};

class DuckDbDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::duckdb; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override { return needs_quoting_postgres(name); }
  std::string string_literal(std::string_view text) const override {
    return string_literal_single(text);
  }
  // Only the exact spelling "text" binds bare; the cast keeps the type as given.
  std::string typed_placeholder(std::size_t position,
                                std::string_view declared_type) const override {
    if (declared_type == "text") return fmt::format("${}", position);
    return fmt::format("CAST(${} AS {})", position, declared_type);
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("CAST({} AS VARCHAR)", expression);
  }
  bool is_key_type(std::string_view declared_type) const override {
    if (declared_type.ends_with("[]")) return false;
    return !dialect_text::equals_any(lower_base_type_name(declared_type),
                                     {"map", "json", "union", "struct"});
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("CAST({} AS VARCHAR) ILIKE {} ESCAPE '\\'", column, value);
  }
  // A FLOAT compared with a bare number compares as a DOUBLE, which the
  // float's shortest text does not name: the text is read as a FLOAT.
  bool matches_key_as_text(std::string_view declared_type) const override {
    return dialect_text::equals_any(lower_base_type_name(declared_type), {"float", "float4", "real"});
  }
  std::string key_match(std::string_view column, std::string_view text_value,
                        std::string_view /*declared_type*/) const override {
    return fmt::format("{} = CAST({} AS FLOAT)", column, text_value);
  }
  bool uses_three_part_names() const override { return true; }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("${}", position);
  }
  std::string_view begin_statement() const override { return "BEGIN TRANSACTION"; }
  bool error_aborts_transaction() const override { return true; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("from_hex('{}')", hex);
  }
};

class VerticaDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::vertica; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return needs_quoting_by_rules(name, kVerticaRules);
  }
  std::string string_literal(std::string_view text) const override {
    return string_literal_single(text);
  }
  std::string typed_placeholder(std::size_t /*position*/,
                                std::string_view /*declared_type*/) const override {
    return "?";
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("CAST({} AS VARCHAR(65000))", expression);
  }
  bool is_key_type(std::string_view declared_type) const override {
    const std::string base = lower_base_type_name(declared_type);
    if (dialect_text::equals_any(base, {"map", "geometry", "geography", "long varbinary"}))
      return false;
    return !dialect_text::starts_with_any(base, {"array", "set", "row"});
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("{} ILIKE {} ESCAPE '\\'", cast_to_text(column), value);
  }
  std::string select_expression(std::string_view expression,
                                std::string_view declared_type) const override {
    if (dialect_text::equals_any(lower_base_type_name(declared_type), {"geometry", "geography"})) {
      return fmt::format("ST_AsText({})", expression);
    }
    return cast_to_text(expression);
  }
  std::string placeholder(std::size_t /*position*/) const override { return "?"; }
  std::optional<std::string_view> identity_clause() const override { return " IDENTITY(1,1)"; }
  bool identity_excludes_default() const override { return true; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("HEX_TO_BINARY('{}')", hex);
  }
};

}  // namespace

bool needs_quoting_postgres(std::string_view name) {
  static constexpr IdentifierRules kRules{postgres_first_char, postgres_other_char,
                                          kPostgresReserved};
  return needs_quoting_by_rules(name, kRules);
}

const SqlDialect& postgres_dialect() {
  static const PostgresDialect dialect;
  return dialect;
}

const SqlDialect& redshift_dialect() {
  static const RedshiftDialect dialect;
  return dialect;
}

const SqlDialect& duckdb_dialect() {
  static const DuckDbDialect dialect;
  return dialect;
}

const SqlDialect& vertica_dialect() {
  static const VerticaDialect dialect;
  return dialect;
}

}  // namespace cv
