// The dialects that page with OFFSET ... ROWS and FETCH ... ROWS ONLY and
// write booleans as 1 and 0: SQL Server and Oracle.
#include <charconv>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/sql/type_names.hpp"

namespace cv {

namespace {

// clang-format off
constexpr std::array<std::string_view, 185> kSqlServerReserved = {
    "add", "all", "alter", "and", "any", "as", "asc", "authorization", "backup", "begin", "between",
    "break", "browse", "bulk", "by", "cascade", "case", "check", "checkpoint", "close", "clustered",
    "coalesce", "collate", "column", "commit", "compute", "constraint", "contains", "containstable",
    "continue", "convert", "create", "cross", "current", "current_date", "current_time",
    "current_timestamp", "current_user", "cursor", "database", "dbcc", "deallocate", "declare",
    "default", "delete", "deny", "desc", "disk", "distinct", "distributed", "double", "drop",
    "dump", "else", "end", "errlvl", "escape", "except", "exec", "execute", "exists", "exit",
    "external", "fetch", "file", "fillfactor", "for", "foreign", "freetext", "freetexttable",
    "from", "full", "function", "goto", "grant", "group", "having", "holdlock", "identity",
    "identity_insert", "identitycol", "if", "in", "index", "inner", "insert", "intersect", "into",
    "is", "join", "key", "kill", "left", "like", "lineno", "load", "merge", "national", "nocheck",
    "nonclustered", "not", "null", "nullif", "of", "off", "offsets", "on", "open", "opendatasource",
    "openquery", "openrowset", "openxml", "option", "or", "order", "outer", "over", "percent",
    "pivot", "plan", "precision", "primary", "print", "proc", "procedure", "public", "raiserror",
    "read", "readtext", "reconfigure", "references", "replication", "restore", "restrict", "return",
    "revert", "revoke", "right", "rollback", "rowcount", "rowguidcol", "rule", "save", "schema",
    "securityaudit", "select", "semantickeyphrasetable", "semanticsimilaritydetailstable",
    "semanticsimilaritytable", "session_user", "set", "setuser", "shutdown", "some", "statistics",
    "system_user", "table", "tablesample", "textsize", "then", "to", "top", "tran", "transaction",
    "trigger", "truncate", "try_convert", "tsequal", "union", "unique", "unpivot", "update",
    "updatetext", "use", "user", "values", "varying", "view", "waitfor", "when", "where", "while",
    "with", "within", "writetext",
};
// clang-format on
static_assert(is_valid_reserved_list(kSqlServerReserved));

// clang-format off
constexpr std::array<std::string_view, 108> kOracleReserved = {
    "access", "add", "all", "alter", "and", "any", "as", "asc", "audit", "between", "by", "char",
    "check", "cluster", "column", "comment", "compress", "connect", "create", "current", "date",
    "decimal", "default", "delete", "desc", "distinct", "drop", "else", "exclusive", "exists",
    "file", "float", "for", "from", "grant", "group", "having", "identified", "immediate", "in",
    "increment", "index", "initial", "insert", "integer", "intersect", "into", "is", "level",
    "like", "lock", "long", "maxextents", "minus", "mlslabel", "mode", "modify", "noaudit",
    "nocompress", "not", "nowait", "null", "number", "of", "offline", "on", "online", "option",
    "or", "order", "pctfree", "prior", "public", "raw", "rename", "resource", "revoke", "row",
    "rowid", "rownum", "rows", "select", "session", "set", "share", "size", "smallint", "start",
    "successful", "synonym", "sysdate", "table", "then", "to", "trigger", "uid", "union", "unique",
    "update", "user", "validate", "values", "varchar", "varchar2", "view", "whenever", "where",
    "with",
};
// clang-format on
static_assert(is_valid_reserved_list(kOracleReserved));

constexpr bool sqlserver_first_char(char c) { return dialect_text::letter(c) || c == '_'; }
constexpr bool sqlserver_other_char(char c) {
  return dialect_text::letter(c) || dialect_text::digit(c) || c == '_';
}
constexpr bool oracle_first_char(char c) { return dialect_text::upper(c); }
constexpr bool oracle_other_char(char c) {
  return dialect_text::upper(c) || dialect_text::digit(c) || c == '_' || c == '$' || c == '#';
}

constexpr IdentifierRules kSqlServerRules{sqlserver_first_char, sqlserver_other_char,
                                          kSqlServerReserved};
constexpr IdentifierRules kOracleRules{oracle_first_char, oracle_other_char, kOracleReserved};

// The number with an exponent, where its digits alone would make a decimal
// constant of more than 38 digits (SQL Server refuses it, Oracle's NUMBER
// has no room for it); none otherwise.
std::optional<std::string> float_constant(std::string_view value, bool single) {
  const std::string_view unsigned_part = value.starts_with('-') ? value.substr(1) : value;
  if (unsigned_part.empty() || unsigned_part.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t dot = unsigned_part.find('.');
  const std::string_view whole = unsigned_part.substr(0, dot);
  const std::size_t fraction = dot == std::string_view::npos ? 0 : unsigned_part.size() - dot - 1;
  const std::size_t leading = std::min(whole.find_first_not_of('0'), whole.size());
  if (whole.size() - leading + fraction <= 38) return std::nullopt;
  char out[64];
  std::to_chars_result written{};
  if (single) {
    float f = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), f).ec != std::errc()) return std::nullopt;
    written = std::to_chars(out, out + sizeof out, f, std::chars_format::scientific);
  } else {
    double d = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), d).ec != std::errc()) return std::nullopt;
    written = std::to_chars(out, out + sizeof out, d, std::chars_format::scientific);
  }
  return std::string(out, written.ptr);
}

class SqlServerDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::sqlserver; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_bracket(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return needs_quoting_by_rules(name, kSqlServerRules);
  }
  // A Unicode literal, so that text outside the database's code page survives.
  std::string string_literal(std::string_view text) const override {
    return "N" + string_literal_single(text);
  }
  // Unicode text binds bare; any other type is cast, spelled as the column
  // declares it. A cast to a string or byte length cuts a longer value
  // short where the column's assignment refuses it ("String or binary data
  // would be truncated"), so those are cast to their max form.
  std::string typed_placeholder(std::size_t position,
                                std::string_view declared_type) const override {
    const std::string base = lower_base_type_name(declared_type);
    if (base.empty() ||
        dialect_text::equals_any(base, {"text", "ntext", "nvarchar", "nchar", "sysname"})) {
      return fmt::format("@P{}", position);
    }
    if (dialect_text::equals_any(base, {"varchar", "char"})) {
      return fmt::format("CAST(@P{} AS varchar(max))", position);
    }
    if (dialect_text::equals_any(base, {"varbinary", "binary"})) {
      return fmt::format("CAST(@P{} AS varbinary(max))", position);
    }
    return fmt::format("CAST(@P{} AS {})", position, declared_type);
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("CONVERT(nvarchar(max), {})", expression);
  }
  // A float's digits written out past 38 would be a numeric constant the
  // server refuses ("out of the range for numeric representation"): those
  // go with an exponent, a float constant.
  std::optional<std::string> value_literal(std::string_view declared_type, std::string_view value,
                                           std::optional<CellKind> /*read_as*/) const override {
    const std::string base = lower_base_type_name(declared_type);
    if (!dialect_text::equals_any(base, {"float", "real"})) return std::nullopt;
    return float_constant(value, base == "real");
  }
  bool is_key_type(std::string_view declared_type) const override {
    return !dialect_text::equals_any(lower_base_type_name(declared_type),
                                     {"xml", "text", "ntext", "image", "geometry", "geography",
                                      "timestamp", "rowversion", "sql_variant"});
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("CONVERT(nvarchar(max), {}) LIKE {} ESCAPE '\\'", column, value);
  }
  std::string select_expression(std::string_view expression,
                                std::string_view declared_type) const override {
    if (dialect_text::equals_any(lower_base_type_name(declared_type),
                                 {"geometry", "geography", "hierarchyid"})) {
      return fmt::format("{}.ToString()", expression);
    }
    return cast_to_text(expression);
  }
  // OFFSET needs an ORDER BY; an unordered statement gets a neutral one.
  std::string limit_offset(std::string_view statement, bool ordered, std::uint64_t offset,
                           std::uint64_t limit) const override {
    return fmt::format("{}{} OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", statement,
                       ordered ? "" : " ORDER BY (SELECT NULL)", offset, limit);
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("@P{}", position);
  }
  std::string_view begin_statement() const override { return "BEGIN TRANSACTION"; }
  std::optional<std::string_view> identity_clause() const override { return " IDENTITY(1,1)"; }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("0x{}", hex);
  }
  std::string_view boolean_literal(bool value) const override { return value ? "1" : "0"; }
  std::size_t max_parameters() const override { return 2000; }
  std::size_t max_insert_rows() const override { return 1000; }
  std::string binary_order(std::string_view expression,
                           std::string_view declared_type) const override {
    if (!is_text_type(declared_type)) return std::string(expression);
    return fmt::format("{} COLLATE Latin1_General_BIN2", expression);
  }
};

// The session's NLS_TIMESTAMP_TZ_FORMAT, the form zoned cells are shown in.
constexpr std::string_view kZonedTimestampFormat = "YYYY-MM-DD HH24:MI:SS.FF TZH:TZM";
// A TIMESTAMP WITH TIME ZONE cell shows its zone as a region or an offset,
// which TZR reads alike (TZH:TZM reads no region).
constexpr std::string_view kRegionTimestampFormat = "YYYY-MM-DD HH24:MI:SS.FF TZR";

std::string lower_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

bool is_local_time_zone_type(std::string_view declared_type) {
  return lower_text(declared_type).find("with local time zone") != std::string::npos;
}

bool is_time_zone_type(std::string_view declared_type) {
  return !is_local_time_zone_type(declared_type) &&
         lower_text(declared_type).find("with time zone") != std::string::npos;
}

// The text's conversion for a zoned column; none for other columns.
std::optional<std::string_view> zoned_format(std::string_view declared_type) {
  if (is_local_time_zone_type(declared_type)) return kZonedTimestampFormat;
  if (is_time_zone_type(declared_type)) return kRegionTimestampFormat;
  return std::nullopt;
}

class OracleDialect final : public SqlDialect {
 public:
  Flavor flavor() const override { return Flavor::oracle; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  bool needs_quoting(std::string_view name) const override {
    return needs_quoting_by_rules(name, kOracleRules);
  }
  std::string string_literal(std::string_view text) const override {
    return string_literal_single(text);
  }
  // A text reaches a TIMESTAMP WITH LOCAL TIME ZONE through the session's
  // timestamp format, which has no zone, so the offset the cell shows would
  // not read: it goes through the zoned format the session sets. A TIMESTAMP
  // WITH TIME ZONE's cell may name a region, which the session's zoned
  // format does not read: it goes through TZR.
  std::string typed_placeholder(std::size_t position,
                                std::string_view declared_type) const override {
    if (const std::optional<std::string_view> format = zoned_format(declared_type)) {
      return fmt::format("TO_TIMESTAMP_TZ(:{}, '{}')", position, *format);
    }
    return fmt::format(":{}", position);
  }
  // A binary float's long digits go as a float constant (d, f), which needs
  // no NUMBER between.
  std::optional<std::string> value_literal(std::string_view declared_type, std::string_view value,
                                           std::optional<CellKind> /*read_as*/) const override {
    const std::string base = lower_base_type_name(declared_type);
    if (dialect_text::equals_any(base, {"binary_double", "binary_float"})) {
      std::optional<std::string> constant = float_constant(value, base == "binary_float");
      if (constant) *constant += base == "binary_float" ? "f" : "d";
      return constant;
    }
    const std::optional<std::string_view> format = zoned_format(declared_type);
    if (!format) return std::nullopt;
    return fmt::format("TO_TIMESTAMP_TZ({}, '{}')", string_literal_single(value), *format);
  }
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("TO_CHAR({})", expression);
  }
  bool is_key_type(std::string_view declared_type) const override {
    return !dialect_text::equals_any(lower_base_type_name(declared_type),
                                     {"clob", "blob", "long", "json", "nclob", "bfile", "vector",
                                      "xmltype", "long raw", "sdo_geometry"});
  }
  std::string contains_filter(std::string_view column, std::string_view value) const override {
    return fmt::format("LOWER(TO_CHAR({})) LIKE LOWER({}) ESCAPE '\\'", column, value);
  }
  std::string select_expression(std::string_view expression,
                                std::string_view declared_type) const override {
    const std::string base = lower_base_type_name(declared_type);
    if (base == "json") return fmt::format("JSON_SERIALIZE({} RETURNING CLOB)", expression);
    if (dialect_text::equals_any(base, {"xmltype", "sys.xmltype"})) {
      return fmt::format("XMLSERIALIZE(CONTENT {} AS CLOB)", expression);
    }
    if (dialect_text::equals_any(base, {"sdo_geometry", "mdsys.sdo_geometry"})) {
      return fmt::format("SDO_UTIL.TO_WKTGEOMETRY({})", expression);
    }
    return cast_to_text(expression);
  }
  std::string limit_offset(std::string_view statement, bool /*ordered*/, std::uint64_t offset,
                           std::uint64_t limit) const override {
    if (offset == 0) return fmt::format("{} FETCH FIRST {} ROWS ONLY", statement, limit);
    return fmt::format("{} OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", statement, offset, limit);
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format(":{}", position);
  }
  std::string_view begin_statement() const override { return "SET TRANSACTION READ WRITE"; }
  std::optional<std::string_view> identity_clause() const override {
    return " GENERATED BY DEFAULT AS IDENTITY";
  }
  std::string binary_literal(std::string_view hex) const override {
    return fmt::format("HEXTORAW('{}')", hex);
  }
  std::string_view boolean_literal(bool value) const override { return value ? "1" : "0"; }
  std::size_t max_parameters() const override { return 32000; }
  // Oracle has no VALUES list of several rows; INSERT ALL inserts each row
  // through its own INTO clause.
  std::string multi_row_insert(std::string_view table, std::string_view columns,
                               std::span<const std::string> rows) const override {
    if (rows.size() == 1) return SqlDialect::multi_row_insert(table, columns, rows);
    std::string out = "INSERT ALL";
    for (const std::string& row : rows) {
      fmt::format_to(std::back_inserter(out), " INTO {} ({}) VALUES {}", table, columns, row);
    }
    out += " SELECT 1 FROM DUAL";
    return out;
  }
  std::string default_values_insert(std::string_view table,
                                    std::optional<std::string_view> first_column) const override {
    if (!first_column) return SqlDialect::default_values_insert(table, first_column);
    return fmt::format("INSERT INTO {} ({}) VALUES (DEFAULT)", table, *first_column);
  }
  std::string binary_order(std::string_view expression,
                           std::string_view declared_type) const override {
    if (!is_text_type(declared_type)) return std::string(expression);
    return fmt::format("NLSSORT({}, 'NLS_SORT=BINARY')", expression);
  }
};

}  // namespace

const SqlDialect& sqlserver_dialect() {
  static const SqlServerDialect dialect;
  return dialect;
}

const SqlDialect& oracle_dialect() {
  static const OracleDialect dialect;
  return dialect;
}

}  // namespace cv
