// Every value comes back as it went: a table with a column of each type the
// engine offers, filled with the edge values of each, is exported in every
// format and imported (with the import's default options) into an empty copy
// of itself, or its SQL script is run by the engine's own client; the engine
// then compares the copy with the original column by column. SQLite and
// DuckDB run on files of the test's folder, MariaDB on the test services'
// server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <optional>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/fs_test_util.hpp"
#include "engines/mysql/factory.hpp"

namespace cv::app {
namespace {

using fs_testing::slurp;
using testing::every_control;
using testing::every_plane;
using testing::page_text;
using testing::read_forced_csv;
using testing::SqliteCommands;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// One column of the table: its type and the edge values it is filled with,
// one a row, as SQL expressions of the engine.
struct TypeCase {
  std::string column;
  std::string type;
  std::vector<std::string> values;
  // False for a column the import refuses to fill from a file, by name.
  bool file_import = true;
};

// The edge texts every text column holds.
std::vector<std::string> text_values(std::string_view (*literal)(std::string_view, std::string&)) {
  static const std::vector<std::string> texts = {
      "",
      "plain",
      "NULL",
      "\"\"",
      "comma, and \"quotes\" and 'single'",
      "back\\slash \\x00ff \\n",
      "line\nfeed",
      "cr\rlf\r\n",
      "\ttab",
      " lead and trail ",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80 \xf4\x8f\xbf\xbf",
      "\x01\x1f\x7f control",
      "[1, 2]",
      "5",
  };
  std::vector<std::string> out;
  std::string scratch;
  for (const std::string& text : texts) out.emplace_back(literal(text, scratch));
  return out;
}

std::string_view single_quoted(std::string_view text, std::string& out) {
  out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string_view mariadb_quoted(std::string_view text, std::string& out) {
  out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

struct EngineCase {
  const char* name;
  EngineKind kind;
  // How two values of a column are told apart: an expression of `a` and `b`
  // that is true when they differ (NULLs equal).
  const char* differs;
  // The text by which a value is compared, exact for its class.
  const char* exact;
  std::vector<TypeCase> (*types)();
};

// Named so in test names, not by its bytes.
void PrintTo(const EngineCase& value, std::ostream* out) { *out << value.name; }

std::vector<TypeCase> sqlite_types() {
  std::vector<TypeCase> out = {
      {"i", "INTEGER", {"0", "-1", "9223372036854775807", "-9223372036854775808", "'12'"}},
      {"r",
       "REAL",
       {"0.0", "'-0.0'", "1.5", "-2.25", "1e300", "-1e-300", "4.9e-324", "1.7976931348623157e308",
        "9e999", "-9e999", "0.1", "123456789.123456789", "-1.7976931348623157e308",
        "2.2250738585072014e-308", "-4.9e-324", "1e21", "1e-7", "9007199254740993"}},
      {"n", "NUMERIC", {"0", "1.5", "12345678901234567890", "-7", "9223372036854775807",
                        "-9223372036854775808", "'9223372036854775808'", "'1e400'", "'0.1'"}},
      {"t", "TEXT", {}},
      {"b", "BLOB", {"x''", "x'00'", "x'00ff00'", "x'5c78'", "'text in blob'", "5"}},
      {"u",
       "",
       {"5", "-5", "2.5", "'5x'", "x'00ff00'", "'text'", "''", "1e300", "0.1",
        "'12345678901234567890'", "'1.50'", "'007'", "1e21", "'5.00'"}},
      {"j", "JSON", {"'{\"a\": [1, null]}'", "'[]'", "'\"abc\"'", "'5'", "'null'", "'true'"}},
      {"d", "DATE", {"'2024-02-29'", "'0001-01-01'", "'9999-12-31'"}},
  };
  out[3].values = text_values(&single_quoted);
  return out;
}

std::vector<TypeCase> duckdb_types() {
  std::vector<TypeCase> out = {
      {"b", "BOOLEAN", {"true", "false"}},
      {"ti", "TINYINT", {"-128", "127", "0"}},
      {"si", "SMALLINT", {"-32768", "32767"}},
      {"ii", "INTEGER", {"-2147483648", "2147483647"}},
      {"bi", "BIGINT", {"-9223372036854775808", "9223372036854775807"}},
      {"hi",
       "HUGEINT",
       {"-170141183460469231731687303715884105728", "170141183460469231731687303715884105727"}},
      {"uti", "UTINYINT", {"0", "255"}},
      {"ubi", "UBIGINT", {"18446744073709551615", "0"}},
      {"uhi", "UHUGEINT", {"340282366920938463463374607431768211455", "0"}},
      {"f", "FLOAT", {"0.0", "'-0.0'", "1.5", "'nan'", "'inf'", "'-inf'", "3.4028235e38", "1e-45",
                      "-3.4028235e38", "1.17549435e-38", "16777217", "0.1"}},
      {"d",
       "DOUBLE",
       {"0.0", "'-0.0'", "0.1", "'nan'", "'inf'", "'-inf'", "1.7976931348623157e308", "5e-324",
        "-1.7976931348623157e308", "2.2250738585072014e-308", "1e21", "1e-7"}},
      {"dec",
       "DECIMAL(38,10)",
       {"0", "-0.0000000001", "9999999999999999999999999999.9999999999", "-1.5"}},
      {"dec4", "DECIMAL(4,2)", {"-99.99", "99.99", "0.01"}},
      {"v", "VARCHAR", {}},
      {"bl", "BLOB", {"''::BLOB", "'\\x00\\xFF'::BLOB", "'abc'::BLOB"}},
      {"dt", "DATE", {"'2024-02-29'", "'0001-01-01'", "'9999-12-31'", "'infinity'", "'-infinity'",
                      "'5877642-06-25 (BC)'", "'5881580-07-10'", "'0001-01-01 (BC)'"}},
      {"tm", "TIME", {"'00:00:00'", "'23:59:59.999999'", "'24:00:00'", "'00:00:00.000001'"}},
      {"tns",
       "TIME_NS",
       {"'00:00:00'", "'12:34:56.123456789'", "'23:59:59.999999999'", "'01:02:03.5'"}},
      {"ts",
       "TIMESTAMP",
       {"'2024-02-29 12:34:56.123456'", "'0001-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'",
        "'infinity'", "'-infinity'", "'290309-12-22 (BC) 00:00:00'",
        "'294247-01-10 04:00:54.775806'", "'0001-12-31 (BC) 23:59:59.999999'"}},
      {"ts_s", "TIMESTAMP_S", {"'2024-02-29 12:34:56'", "'infinity'", "'-infinity'"}},
      {"ts_ms", "TIMESTAMP_MS", {"'2024-02-29 12:34:56.123'", "'infinity'", "'0001-01-01 00:00:00.001'"}},
      {"ts_ns", "TIMESTAMP_NS", {"'2024-02-29 12:34:56.123456789'", "'1677-09-22 00:00:00'",
                                 "'2262-04-11 23:47:16.854775806'"}},
      {"tstz", "TIMESTAMPTZ", {"'2024-02-29 12:34:56.5+00'", "'infinity'", "'-infinity'",
                               "'0001-01-01 00:00:00+00'", "'9999-12-31 23:59:59.999999+00'"}},
      {"iv",
       "INTERVAL",
       {"INTERVAL 1 YEAR + INTERVAL 2 MONTH + INTERVAL 3 DAY", "INTERVAL '-1 second'",
        "INTERVAL '1 microsecond'", "INTERVAL '0 seconds'", "INTERVAL '178956970 years'",
        "INTERVAL '-2147483647 days'", "INTERVAL '-1 month 1 day -1 microsecond'"}},
      {"uu",
       "UUID",
       {"'00000000-0000-0000-0000-000000000000'", "'ffffffff-ffff-ffff-ffff-ffffffffffff'"}},
      {"li", "INTEGER[]", {"[]", "[1, 2]", "[3, NULL]"}},
      {"ltns", "TIME_NS[]", {"['01:02:03.5'::TIME_NS, NULL, '00:00:00.000000001']"}},
      {"lli", "INTEGER[][]", {"[[1, 2], [3, NULL]]", "[[], NULL]"}},
      {"lv", "VARCHAR[]", {"['a', 'b,c', '', NULL, 'it''s', '[x]', 'NULL', ' sp ']"}},
      {"st",
       "STRUCT(a INTEGER, s VARCHAR)",
       {"{'a': 1, 's': 'x y'}", "{'a': NULL, 's': NULL}", "{'a': -1, 's': '{''q'': 1}'}"}},
      {"mp", "MAP(VARCHAR, INTEGER)", {"MAP {'k': 1, 'q,': NULL}", "MAP {}"}},
      {"un", "UNION(num INTEGER, s VARCHAR)", {"union_value(num := 2)", "union_value(s := 'x')"}},
      {"ar", "INTEGER[2]", {"[1, NULL]::INTEGER[2]"}},
      {"us", "USMALLINT", {"0", "65535"}},
      {"ui", "UINTEGER", {"4294967295", "0"}},
      {"ttz", "TIMETZ", {"'12:00:00+05'", "'00:00:00-15:59'", "'24:00:00-15:59'", "'00:00:00+15:59'",
                         "'23:59:59.999999+00'"}},
      {"bit", "BIT", {"'0101'::BIT", "'1'::BIT"}},
      {"en", "cv_mood", {"'a'", "'b c'", "''"}},
      {"bn", "BIGNUM", {"'123456789012345678901234567890123456789012'::BIGNUM", "'-1'::BIGNUM"}},
  };
  for (TypeCase& c : out) {
    if (c.type == "VARCHAR") c.values = text_values(&single_quoted);
    // A UNION's text may go to another member: the import refuses it by
    // name. Bytes and the other nested values come back from their text.
    c.file_import = !c.type.starts_with("UNION");
  }
  return out;
}

std::vector<std::string> mariadb_texts(std::vector<std::string> texts) {
  std::vector<std::string> out;
  std::string scratch;
  for (const std::string& text : texts) out.emplace_back(mariadb_quoted(text, scratch));
  return out;
}

// The temporal columns at each fractional precision, with the limits of
// their ranges, zero dates (the default sql_mode allows them) and the last
// microsecond the precision keeps.
void add_temporal_columns(std::vector<TypeCase>& out) {
  for (int p = 0; p <= 6; ++p) {
    const std::string fraction = p == 0 ? "" : "." + std::string(static_cast<std::size_t>(p), '9');
    const std::string tiny = p == 0 ? "" : "." + std::string(static_cast<std::size_t>(p) - 1, '0') + "1";
    out.push_back({fmt::format("tm{}", p), fmt::format("TIME({})", p),
                   {"'-838:59:59" + fraction + "'", "'838:59:59" + fraction + "'", "'00:00:00'",
                    "'-00:00:00" + tiny + "'", "'-00:00:01'", "'100:00:00" + tiny + "'",
                    "'23:59:59" + fraction + "'"}});
    out.push_back({fmt::format("dt{}", p), fmt::format("DATETIME({})", p),
                   {"'1000-01-01 00:00:00'", "'9999-12-31 23:59:59" + fraction + "'",
                    "'0000-00-00 00:00:00'", "'0001-01-01 00:00:00" + tiny + "'",
                    "'2024-02-29 12:34:56" + tiny + "'", "'2024-00-00 00:00:00'"}});
    out.push_back({fmt::format("ts{}", p), fmt::format("TIMESTAMP({}) NULL", p),
                   {"'1970-01-01 00:00:01'", "'2038-01-19 03:14:07" + fraction + "'",
                    "'0000-00-00 00:00:00'", "'2024-02-29 12:34:56" + tiny + "'"}});
  }
}

std::vector<TypeCase> mariadb_types() {
  const std::vector<std::string> texts = mariadb_texts(
      {"", every_plane(), every_control(), "cr\r lf\n tab\t", "it's \"quoted\"", "back\\slash\\",
       "\\N", "NULL", "\\x41", "a,b;c|d", " lead and trail ", "caf\xc3\xa9",
       std::string("nul\0byte", 8)});
  std::vector<TypeCase> out = {
      {"ti", "TINYINT", {"-128", "127", "0", "-1"}},
      {"tu", "TINYINT UNSIGNED", {"0", "255"}},
      {"si", "SMALLINT", {"-32768", "32767", "0"}},
      {"su", "SMALLINT UNSIGNED", {"0", "65535"}},
      {"mi", "MEDIUMINT", {"-8388608", "8388607", "0"}},
      {"mu", "MEDIUMINT UNSIGNED", {"0", "16777215"}},
      {"ii", "INT", {"-2147483648", "2147483647", "0"}},
      {"iu", "INT UNSIGNED", {"0", "4294967295"}},
      {"bi", "BIGINT", {"-9223372036854775808", "9223372036854775807", "0", "-1"}},
      {"bu", "BIGINT UNSIGNED", {"18446744073709551615", "0"}},
      {"bo", "BOOLEAN", {"true", "false", "-128", "127"}},
      {"de",
       "DECIMAL(65,30)",
       {"-99999999999999999999999999999999999.999999999999999999999999999999",
        "99999999999999999999999999999999999.999999999999999999999999999999", "0",
        "0.000000000000000000000000000001", "-0.5"}},
      {"d0", "DECIMAL(65,0)", {std::string(65, '9'), "-" + std::string(65, '9'), "0"}},
      {"d5", "DECIMAL(5,5) UNSIGNED", {"0.99999", "0.00001", "0"}},
      {"f", "FLOAT", {"0", "-0e0", "-1.5", "3.40282e38", "-3.40282e38", "1.17549e-38", "1e-45",
                      "0.1", "16777217", "1e20"}},
      {"f24", "FLOAT(24)", {"0.1", "-3.40282e38"}},
      {"fm", "FLOAT(10,2)", {"-99999.99", "0.01"}},
      {"d",
       "DOUBLE",
       {"0", "-0e0", "-0.1", "1.7976931348623157e308", "-1.7976931348623157e308",
        "2.2250738585072014e-308", "4.9e-324", "1e21", "123456789.123456789", "1e15", "1e16",
        "-4.9e-324", "1e-7", "9007199254740993"}},
      {"f53", "FLOAT(53)", {"0.1", "1e300"}},
      {"dm", "DOUBLE(20,5)", {"-999999999999999.99999", "0.00001"}},
      {"b1", "BIT(1)", {"b'0'", "b'1'"}},
      {"bt", "BIT(8)", {"b'0'", "b'11111111'", "b'1010'"}},
      {"b64", "BIT(64)", {"b'0'", "~0", "1"}},
      {"da", "DATE", {"'1000-01-01'", "'9999-12-31'", "'2024-02-29'", "'0000-00-00'",
                      "'0001-01-01'", "'2024-00-00'"}},
      {"y", "YEAR", {"1901", "2155", "0", "2000", "'0'"}},
      {"c", "CHAR(10)", {"'a'", "''", "' lead'", "'\xf0\x9f\x98\x80'"}},
      {"v", "VARCHAR(200)", {}},
      {"nc", "NCHAR(5)", mariadb_texts({"", "\xe2\x82\xac", "a'\\"})},
      {"tt", "TINYTEXT", {"'x'", "''"}},
      {"tx", "TEXT", {}},
      {"mt", "MEDIUMTEXT", {"'x'"}},
      {"lt", "LONGTEXT", {"'x'", "''"}},
      {"vl", "VARCHAR(60) CHARACTER SET latin1",
       mariadb_texts({"", "caf\xc3\xa9 \xc2\xa3", every_control(), "it's \\ \"q\""})},
      {"va", "VARCHAR(60) CHARACTER SET ascii", mariadb_texts({"", every_control(), "a'b\\c"})},
      {"v3", "VARCHAR(60) CHARACTER SET utf8mb3",
       mariadb_texts({"", "\xe2\x82\xac\xef\xbf\xbd", every_control()})},
      {"vu2", "VARCHAR(60) CHARACTER SET ucs2", mariadb_texts({"", "\xe2\x82\xac\xef\xbf\xbd"})},
      {"vu16", "VARCHAR(60) CHARACTER SET utf16", mariadb_texts({"", every_plane()})},
      {"vu32", "VARCHAR(60) CHARACTER SET utf32", mariadb_texts({"", every_plane()})},
      {"bn", "BINARY(4)", {"x'00000000'", "x'ff00ff00'", "'ab'"}},
      {"vb", "VARBINARY(20)", {"x''", "x'00ff00'", "x'0d0a'", "x'5c78'", "'text'"}},
      {"tb", "TINYBLOB", {"x''", "x'00'"}},
      {"bl", "BLOB", {"x'5c7830303030'", "x'22272c0a'"}},
      {"mb", "MEDIUMBLOB", {"x'ff'"}},
      {"lb", "LONGBLOB", {"x'5c78'", "x'00'", "x''"}},
      {"en", "ENUM('a','b c','','x,y','\xc3\xa9')", {"'a'", "'b c'", "''", "'x,y'", "'\xc3\xa9'"}},
      {"se", "SET('x','y','\xc3\xa9')", {"''", "'x,y'", "'\xc3\xa9,y'"}},
      {"js", "JSON", {"'{\"a\": [1, null]}'", "'\"s\"'", "'[]'", "'  {\"b\" :1.50 }  '", "'null'",
                      "'{}'", "'\"\"'", "'1e400'", "'-0'"}},
      {"i4", "INET4", {"'0.0.0.0'", "'255.255.255.255'", "'10.1.2.3'"}},
      {"i6", "INET6", {"'::'", "'::ffff:1.2.3.4'", "'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff'",
                       "'2001:db8::1'"}},
      {"uu", "UUID", {"'00000000-0000-0000-0000-000000000000'",
                      "'ffffffff-ffff-ffff-ffff-ffffffffffff'", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'"}},
      {"g", "GEOMETRY", {"ST_GeomFromText('POINT(1 2)')", "ST_GeomFromText('POINT(1 2)', 4326)",
                         "ST_GeomFromText('LINESTRING(0 0, 1 1)')"}},
      {"pt", "POINT", {"ST_GeomFromText('POINT(1 2)')", "ST_GeomFromText('POINT(-1.5 1e300)')"}},
      {"ls", "LINESTRING", {"ST_GeomFromText('LINESTRING(0 0, 1 1, 2 0)')"}},
      {"pg", "POLYGON", {"ST_GeomFromText('POLYGON((0 0, 1 0, 1 1, 0 0))')"}},
      {"mp", "MULTIPOINT", {"ST_GeomFromText('MULTIPOINT(0 0, 1 1)')"}},
      {"ml", "MULTILINESTRING", {"ST_GeomFromText('MULTILINESTRING((0 0, 1 1), (2 2, 3 3))')"}},
      {"mg", "MULTIPOLYGON", {"ST_GeomFromText('MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)))')"}},
      {"gc", "GEOMETRYCOLLECTION",
       {"ST_GeomFromText('GEOMETRYCOLLECTION(POINT(1 2), LINESTRING(0 0, 1 1))')",
        "ST_GeomFromText('GEOMETRYCOLLECTION EMPTY')"}},
  };
  add_temporal_columns(out);
  for (TypeCase& c : out) {
    if (c.type == "VARCHAR(200)") c.values = text_values(&mariadb_quoted);
    if (c.type == "TEXT") c.values = texts;
  }
  return out;
}

const EngineCase kEngines[] = {
    {"sqlite", EngineKind::sqlite, "{0} IS NOT {1}", "quote({})", &sqlite_types},
    {"duckdb", EngineKind::duckdb, "{0} IS DISTINCT FROM {1}", "CAST({} AS VARCHAR)",
     &duckdb_types},
    {"mariadb", EngineKind::mariadb, "NOT ({0} <=> {1})", "HEX(CAST({} AS BINARY))",
     &mariadb_types},
};

// The differences the program documents: the engine, the way back ("csv",
// "json", "sql") and the column whose values do not come back exactly.
struct KnownDifference {
  const char* engine;
  const char* way;
  const char* column;
  const char* why;
  // The text by which the column is still compared, in place of the
  // engine's exact one; none leaves the column out of this way back.
  const char* compared = nullptr;
};
// The way "json>" is every other reader's of a JSON file.
const KnownDifference kKnownDifferences[] = {
    {"sqlite", "json", "j",
     "a JSON column's text comes back from a JSON file in compact form, its spaces dropped",
     "json({})"},
    {"sqlite", "json>", "j",
     "a JSON column's text comes back in compact form; the readers take the document null for "
     "NULL", "nullif(json({}), 'null')"},
    {"mariadb", "json", "js",
     "a JSON column's document comes back from a JSON file in compact form (spaces dropped, short "
     "numbers in shortest form; -0 as 0; a lone number past a double as written: the server "
     "normalizes 1e400 unsteadily)",
     "HEX(CAST(CASE WHEN JSON_TYPE({0}) IN ('OBJECT', 'ARRAY') THEN JSON_NORMALIZE({0}) WHEN "
     "JSON_TYPE({0}) = 'INTEGER' THEN {0} + 0 ELSE {0} END AS BINARY))"},
    {"mariadb", "json>", "js",
     "as from the program's import; the readers take the document null for NULL",
     "HEX(CAST(CASE WHEN JSON_TYPE({0}) IN ('OBJECT', 'ARRAY') THEN JSON_NORMALIZE({0}) WHEN "
     "JSON_TYPE({0}) = 'INTEGER' THEN {0} + 0 ELSE NULLIF({0}, 'null') END AS BINARY))"},
    {"mariadb", "edit", "f",
     "a FLOAT on the table's page shows the server's own text of it, six significant digits as "
     "the mariadb client shows it (16777216 shows 16777200), which written back is another float",
     "HEX(CAST({} AS BINARY))"},
    {"duckdb", "sql", "un",
     "a UNION value is written as the text of its member, which the cast back may give to "
     "another member"},
};

const KnownDifference* known_difference(std::string_view engine, std::string_view way,
                                        std::string_view column) {
  // A form of the writing engine's file holds for every reader of it,
  // unless the readers have one of their own.
  const std::size_t arrow = way.find('>');
  const std::string_view file = way.substr(0, arrow);
  const KnownDifference* found = nullptr;
  for (const KnownDifference& d : kKnownDifferences) {
    if (d.engine != engine || d.column != column) continue;
    if (arrow != std::string_view::npos && d.way == way.substr(0, arrow + 1)) return &d;
    if (d.way == file) found = &d;
  }
  return found;
}

// True when the column is left out of the way back.
bool left_out(std::string_view engine, std::string_view way, std::string_view column) {
  const KnownDifference* d = known_difference(engine, way, column);
  return d != nullptr && d->compared == nullptr;
}

// The standard output of a shell command; none when it fails.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::array<char, 65536> buf;
  std::string out;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Where the page's text may differ from the engine's own client: the
// engine, the column, and how the two texts differ. The test then checks
// that the page's text, read back by the engine as the column's type, is the
// same value.
struct PageDifference {
  const char* engine;
  const char* column;
  const char* why;
  // False where the page's form is not one the engine reads back.
  bool reads_back = true;
};
const PageDifference kPageDifferences[] = {
    {"sqlite", "r",
     "a REAL with the shortest digits that read back as the same double, written out positionally "
     "(sqlite3 rounds to 15 digits with an exponent); infinities as inf and -inf (sqlite3: Inf), "
     "which SQLite reads as no number, so 9e999 stands for them in the check"},
    {"sqlite", "n", "a REAL in a NUMERIC column, as in r"},
    {"sqlite", "u", "a REAL in a column without a type, as in r"},
    {"duckdb", "f", "NaN, not nan"},
    {"duckdb", "d", "NaN, not nan; exponents without a sign (1e308, not 1e+308)"},
    {"duckdb", "bl", "bytes as \\x and their hex digits, not DuckDB's escaped text"},
    {"duckdb", "tns", "the fraction in 3, 6 or 9 digits"},
    {"duckdb", "tstz", "the fraction in 3, 6 or 9 digits, the offset with its minutes (+00:00)"},
    {"duckdb", "ttz", "the offset with its minutes (+05:00)"},
    {"duckdb", "iv", "months, days and seconds (14 mons 3 days, -1.000000000 secs)"},
};

// A DuckDB nested type whose text the cast reads back as the same value: a
// UNION's text may go to another member. (DuckDB quotes no text in an
// ARRAY; the table's ARRAY holds numbers.)
bool nested_reads_back(const TypeCase& c) {
  if (c.type.starts_with("UNION")) return false;
  return c.type.ends_with("]") || c.type.starts_with("STRUCT") || c.type.starts_with("MAP");
}

const PageDifference* page_difference(std::string_view engine, std::string_view column) {
  for (const PageDifference& d : kPageDifferences) {
    if (d.engine == engine && d.column == column) return &d;
  }
  return nullptr;
}

// A column's values read by another engine from the writing engine's CSV
// and JSON files: the writing engine, its column, the type each reader gives
// it (none where the reader has no such type), the values the column holds
// that the reader's type has no counterpart for (as the table's SQL holds
// them), and how the writing engine reads the reader's text of a value back
// ({} the text as a literal).
struct SecondReading {
  std::string engine;
  std::string column;
  std::string postgres;
  std::string duckdb;
  std::vector<std::string> none_there = {};
  std::string back = "{}";
  // The text PostgreSQL gives back of its value {}, where its own output is
  // one the writing engine does not read.
  std::string postgres_text = "{}";
  // The values the SQL script writes in a form only the writing engine
  // reads, or (script_only) all of them, and why.
  std::vector<std::string> none_in_script = {};
  const char* script_why = "";
  bool script_only = false;
  // The reader loads the column into its JSON type, taking the file's
  // member as the document it is (a JSON string stays a string), where the
  // writing engine's cells are documents.
  bool as_document = false;
};

const char* const kSqliteRealBack =
    "CASE lower({0}) WHEN 'infinity' THEN 9e999 WHEN 'inf' THEN 9e999 WHEN '-infinity' THEN "
    "-9e999 WHEN '-inf' THEN -9e999 ELSE {0} END";

std::vector<SecondReading> second_readings() {
  const std::vector<std::string> zero_dates = {"'0000-00-00'", "'2024-00-00'"};
  const std::vector<std::string> zero_datetimes = {"'0000-00-00 00:00:00'", "'2024-00-00 00:00:00'"};
  std::vector<SecondReading> out = {
      {"sqlite", "i", "int8", "BIGINT"},
      {"sqlite", "r", "float8", "DOUBLE", {}, kSqliteRealBack, "{}", {"9e999", "-9e999"},
       "SQLite has no literal for an infinity: the script writes one as a number too large for a "
       "double, which SQLite reads as infinity and the others refuse"},
      // A NUMERIC column holds whole numbers and floats, which no one DuckDB type does.
      {"sqlite", "n", "numeric", "", {}, kSqliteRealBack, "{}", {"'1e400'"},
       "an infinity, as in r"},
      {"sqlite", "t", "text", "VARCHAR", {}, "{}", "{}", {"'cr\rlf\r\n'"},
       "sqlite3 drops a CR before a line break of a script: the script writes a text holding a CR "
       "as CAST(X'..' AS TEXT), which the others read as bits or refuse"},
      {.engine = "sqlite", .column = "j", .postgres = "json", .duckdb = "JSON", .as_document = true},
      {"sqlite", "d", "date", "DATE"},
      {"duckdb", "b", "bool", ""},
      {"duckdb", "ti", "int2", ""},
      {"duckdb", "si", "int2", ""},
      {"duckdb", "ii", "int4", ""},
      {"duckdb", "bi", "int8", ""},
      {"duckdb", "hi", "numeric", ""},
      {"duckdb", "uti", "int2", ""},
      {"duckdb", "ubi", "numeric", ""},
      {"duckdb", "uhi", "numeric", ""},
      {"duckdb", "us", "int4", ""},
      {"duckdb", "ui", "int8", ""},
      {"duckdb", "f", "float4", ""},
      {"duckdb", "d", "float8", ""},
      {"duckdb", "dec", "numeric", ""},
      {"duckdb", "dec4", "numeric(4,2)", ""},
      {"duckdb", "v", "text", ""},
      // DuckDB's files write bytes in its own escapes (\x00\xFF), which
      // bytea does not read: PostgreSQL keeps the text, which DuckDB reads
      // back as the bytes.
      {"duckdb", "bl", "text", "", {}, "CAST({} AS BLOB)", "{}", {},
       "the script writes bytes as from_hex('..'), DuckDB's own function", true},
      // DuckDB reads PostgreSQL's "0001-01-01 BC" as 0001-01-01.
      {"duckdb", "dt", "date", "", {"'5877642-06-25 (BC)'", "'5881580-07-10'"}, "{}",
       "CASE WHEN isfinite({0}) THEN to_char({0}, 'YYYY-MM-DD') || CASE WHEN {0} < '0001-01-01' "
       "THEN ' (BC)' ELSE '' END ELSE {0}::text END"},
      {"duckdb", "tm", "time", ""},
      // DuckDB does not read PostgreSQL's "0001-12-31 23:59:59.999999 BC".
      {"duckdb", "ts", "timestamp", "", {"'290309-12-22 (BC) 00:00:00'"}, "{}",
       "CASE WHEN isfinite({0}) THEN to_char({0}, 'YYYY-MM-DD') || CASE WHEN {0} < '0001-01-01' "
       "THEN ' (BC) ' ELSE ' ' END || to_char({0}, 'HH24:MI:SS.US') ELSE {0}::text END"},
      {"duckdb", "ts_s", "timestamp(0)", ""},
      {"duckdb", "ts_ms", "timestamp(3)", ""},
      {"duckdb", "tstz", "timestamptz", ""},
      // DuckDB does not read PostgreSQL's "-1 mons +1 day -00:00:00.000001".
      {"duckdb", "iv", "interval", "", {}, "{}",
       "format('%s months %s days %s microseconds', extract(year from {0}) * 12 + extract(month "
       "from {0}), extract(day from {0}), extract(hour from {0}) * 3600000000 + extract(minute from "
       "{0}) * 60000000 + extract(microseconds from {0}))"},
      {"duckdb", "uu", "uuid", ""},
      {"duckdb", "ttz", "timetz", ""},
      {"duckdb", "bit", "varbit", ""},
      {"duckdb", "en", "text", ""},
      {"duckdb", "bn", "numeric", ""},
      {"mariadb", "ti", "int2", "TINYINT"},
      {"mariadb", "tu", "int2", "UTINYINT"},
      {"mariadb", "si", "int2", "SMALLINT"},
      {"mariadb", "su", "int4", "USMALLINT"},
      {"mariadb", "mi", "int4", "INTEGER"},
      {"mariadb", "mu", "int4", "UINTEGER"},
      {"mariadb", "ii", "int4", "INTEGER"},
      {"mariadb", "iu", "int8", "UINTEGER"},
      {"mariadb", "bi", "int8", "BIGINT"},
      {"mariadb", "bu", "numeric(20)", "UBIGINT"},
      {"mariadb", "bo", "int2", "TINYINT"},
      {"mariadb", "de", "numeric(65,30)", ""},
      {"mariadb", "d0", "numeric(65)", ""},
      {"mariadb", "d5", "numeric(5,5)", "DECIMAL(5,5)"},
      {"mariadb", "f", "float4", "FLOAT"},
      {"mariadb", "d", "float8", "DOUBLE"},
      {"mariadb", "dm", "float8", "DOUBLE"},
      {"mariadb", "da", "date", "DATE", zero_dates},
      {"mariadb", "v", "text", "VARCHAR"},
      {"mariadb", "vb", "bytea", "", {}, "UNHEX(SUBSTR({}, 3))"},
      {.engine = "mariadb", .column = "js", .postgres = "json", .duckdb = "JSON", .as_document = true},
      {"mariadb", "i4", "inet", ""},
      {"mariadb", "i6", "inet", ""},
      {"mariadb", "uu", "uuid", "UUID"},
      {"mariadb", "en", "text", "VARCHAR"},
  };
  // A MariaDB TIME is a span of up to 838 hours either way: an interval.
  for (int p = 0; p <= 6; ++p) {
    out.push_back({"mariadb", fmt::format("tm{}", p), "interval", "INTERVAL"});
    out.push_back({"mariadb", fmt::format("dt{}", p),
                   fmt::format("timestamp({})", p), "TIMESTAMP", zero_datetimes});
    out.push_back({"mariadb", fmt::format("ts{}", p),
                   fmt::format("timestamp({})", p), "TIMESTAMP", zero_datetimes});
  }
  return out;
}

class ValueRoundTrip : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    auto& fixture = db_.commands.fixture;
    dir_ = fixture.folder.path() / "round";
    std::filesystem::create_directory(dir_);
    types_ = GetParam().types();
    if (GetParam().kind == EngineKind::mariadb) {
      if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
        if (env_text("CI") == "true") FAIL() << "CV_MARIADB_HOST is not set";
        GTEST_SKIP() << "CV_MARIADB_HOST is not set (run through scripts/services.sh)";
      }
      attach_mariadb();
      if (HasFatalFailure()) return;
    } else {
      ConnectionDraft draft;
      draft.name = GetParam().name;
      draft.config.engine = GetParam().kind;
      draft.config.database = (dir_ / (std::string(GetParam().name) + ".db")).string();
      file_ = draft.config.database;
      auto saved = fixture.state->store()->insert_connection(draft, false, {});
      ASSERT_TRUE(saved) << saved.error().message;
      session_ = db_.open(saved->id);
    }
    if (GetParam().kind == EngineKind::duckdb)
      run_ok("CREATE TYPE cv_mood AS ENUM ('a', 'b c', '')");
    run_ok(create_sql("src"));
    std::size_t rows = 0;
    for (const TypeCase& c : types_) rows = std::max(rows, c.values.size() + 1);
    // Row 0 holds NULL in every column; then each column's values in turn.
    for (std::size_t r = 0; r < rows; ++r) {
      std::string values = std::to_string(r);
      for (const TypeCase& c : types_) {
        values += ", ";
        values += r == 0 || r > c.values.size() ? "NULL" : c.values[r - 1];
      }
      run_ok(fmt::format("INSERT INTO {} VALUES ({})", table("src"), values));
    }
    rows_ = rows;
  }

  void TearDown() override {
    if (GetParam().kind == EngineKind::mariadb && !database_.empty()) {
      run_ok("DROP DATABASE IF EXISTS " + database_);
    }
  }

  void attach_mariadb() {
    ConnectRequest request;
    request.config.engine = EngineKind::mariadb;
    request.config.host = env_text("CV_MARIADB_HOST");
    request.config.port = static_cast<std::uint16_t>(std::stoi(env_text("CV_MARIADB_PORT")));
    request.config.username = env_text("CV_MARIADB_USER");
    request.config.ssl_mode = SslMode::disable;
    request.config.connect_timeout_secs = 10;
    request.password = env_text("CV_MARIADB_PASSWORD");
    auto engine = mysql::make_mysql_factory(EngineKind::mariadb)->connect(request);
    ASSERT_TRUE(engine) << engine.error().message;
    auto& fixture = db_.commands.fixture;
    ConnectionDraft draft;
    draft.name = "mariadb";
    draft.config = request.config;
    auto saved = fixture.state->store()->insert_connection(draft, false, {});
    ASSERT_TRUE(saved) << saved.error().message;
    session_ = "mariadb";
    fixture.state->insert_session(session_,
                                  new_live_session(saved->id, *engine, nullptr, 0, *fixture.clock));
    database_ = fmt::format("cv_round_{}", ::getpid());
    run_ok(fmt::format("DROP DATABASE IF EXISTS {0}", database_));
    run_ok(fmt::format("CREATE DATABASE {0} CHARACTER SET utf8mb4", database_));
    run_ok("USE " + database_);
  }

  std::string table(const std::string& name) const {
    if (GetParam().kind == EngineKind::mariadb) return fmt::format("`{}`.`{}`", database_, name);
    return "\"" + name + "\"";
  }
  std::string object(const std::string& name) const {
    const std::string database = GetParam().kind == EngineKind::mariadb ? database_
                                 : GetParam().kind == EngineKind::duckdb
                                     ? std::string(GetParam().name)
                                     : "main";
    const std::string schema = GetParam().kind == EngineKind::duckdb ? R"("main")" : "null";
    return fmt::format(R"({{"kind":"table","database":"{}","schema":{},"name":"{}"}})", database,
                       schema, name);
  }

  std::string create_sql(const std::string& name) const {
    std::string columns = "id INTEGER PRIMARY KEY";
    for (const TypeCase& c : types_) columns += fmt::format(", {} {}", c.column, c.type);
    return fmt::format("CREATE TABLE {} ({})", table(name), columns);
  }

  void run_ok(const std::string& sql) {
    auto live = db_.commands.fixture.state->get_session(session_);
    ASSERT_TRUE(live) << live.error().message;
    auto done = live->engine().execute(sql, {}, 100, 60);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  // Exports the table as the export dialog of its grid asks (sorted by id,
  // no filter, the dialog's default options of the format; the SQL file's
  // table named `sql_table`), answering the file's path.
  std::string export_to(std::string_view format, const std::string& file,
                        const std::string& sql_table = "", const std::string& name = "src") {
    const std::string source =
        R"({"type":"table","object":)" + object(name) +
        R"(,"sort":[{"column":"id","descending":false}],"filter":null,"matches":[],"searches":[],)"
        R"("conditions":[],"match_any":false})";
    const std::string options =
        format == "csv" ? R"({"delimiter":",","quote":"\"","quote_all":false,"header":true,"null_text":"","crlf":false,"encoding":"utf8"})"
        : format == "sql_insert"
            ? fmt::format(R"({{"encoding":"utf8","sql_table":{},"sql_batch_rows":100}})",
                          sql_table.empty() ? "null" : SqliteCommands::quoted(sql_table))
            : std::string("null");
    const std::string path = (dir_ / file).string();
    db_.ok("export_data",
           fmt::format(
               R"({{"sessionId":{},"source":{},"format":"{}","options":{},"path":{},"jobId":"x"}})",
               SqliteCommands::quoted(session_), source, format, options,
               SqliteCommands::quoted(path)));
    return path;
  }

  // Runs the SQL file in the engine's own client (sqlite3, mariadb); DuckDB's
  // statements, each ended with ";" and a line feed, one by one through the
  // library.
  void run_script(const std::string& path, std::string_view client_options = "") {
    const std::string script = slurp(path);
    switch (GetParam().kind) {
      case EngineKind::sqlite: {
        const std::string command = fmt::format("sqlite3 -bail '{}' < '{}'", file_, path);
        ASSERT_EQ(std::system(command.c_str()), 0) << script;
        break;
      }
      case EngineKind::mariadb: {
        const std::string command =
            fmt::format("MYSQL_PWD='{}' mariadb --protocol=tcp -h '{}' -P '{}' -u '{}' {} '{}' < '{}'",
                        env_text("CV_MARIADB_PASSWORD"), env_text("CV_MARIADB_HOST"),
                        env_text("CV_MARIADB_PORT"), env_text("CV_MARIADB_USER"), client_options, database_, path);
        ASSERT_EQ(std::system(command.c_str()), 0) << script;
        break;
      }
      default: {
        std::size_t from = 0;
        while (from < script.size()) {
          std::size_t end = script.find(";\nINSERT INTO ", from);
          end = end == std::string::npos ? script.size() : end + 2;
          run_ok(script.substr(from, end - from));
          if (HasFatalFailure()) return;
          from = end;
        }
      }
    }
  }

  // Imports the file into a new empty copy named `name` with the default
  // options; answers the import's reply.
  // The columns the import dialog offers for the table, as the structure
  // reply marks them (the dialog's importColumns).
  std::vector<std::string> offered_columns(const std::string& name) {
    json::Value structure = db_.ok(
        "table_structure", fmt::format(R"({{"sessionId":{},"object":{}}})",
                                       SqliteCommands::quoted(session_), object(name)));
    std::vector<std::string> out;
    for (const json::Value& column : structure.find("columns")->as_array()) {
      const json::Value* importable = column.find("importable");
      const bool offered = importable != nullptr ? importable->as_bool()
                                                 : column.find("editable")->as_bool();
      if (offered) out.push_back(column.find("name")->as_string());
    }
    return out;
  }

  // Imports the file as the import dialog maps it by default: each offered
  // column from the file's field of its name (the dialog's
  // defaultMappingEntries), the file's fields being the export's columns.
  std::string import_into(const std::string& name, std::string_view type, const std::string& path) {
    run_ok(create_sql(name));
    const auto field = [&](std::size_t i, const std::string& column) {
      return type == "csv" ? fmt::format(R"({{"column":"{}","field":{},"key":null}})", column, i)
                           : fmt::format(R"({{"column":"{0}","field":null,"key":"{0}"}})", column);
    };
    std::vector<std::string> fields = {"id"};
    for (const TypeCase& c : types_) fields.push_back(c.column);
    std::string mapping;
    for (const std::string& column : offered_columns(name)) {
      if (left_out(GetParam().name, type, column)) continue;
      const auto at = std::find(fields.begin(), fields.end(), column);
      if (at == fields.end()) continue;
      mapping += (mapping.empty() ? "[" : ",") + field(static_cast<std::size_t>(at - fields.begin()), column);
    }
    mapping += "]";
    const std::string source =
        fmt::format(R"({{"type":"{}","path":{}{}}})", type, SqliteCommands::quoted(path),
                    type == "csv" ? R"(,"options":{})" : "");
    json::Value reply = db_.ok(
        "import_data",
        fmt::format(
            R"({{"sessionId":{},"object":{},"source":{},"mapping":{},"options":null,"jobId":"i","confirmation":null}})",
            SqliteCommands::quoted(session_), object(name), source, mapping));
    return json::to_json(reply);
  }

  // The table's first grid page as the grid asks for it, sorted by id.
  json::Value grid_page(const std::string& name) {
    return db_.ok(
        "table_page",
        fmt::format(R"({{"sessionId":{},"request":{{"object":{},"sort":[{{"column":"id","descending":false}}],)"
                    R"("offset":0,"limit":1000,"conditions":[]}}}})",
                    SqliteCommands::quoted(session_), object(name)));
  }

  // The columns whose values differ between src and the copy, as
  // "column id: src | copy" (exact texts), in column order.
  std::vector<std::string> differences(const std::string& copy, std::string_view way,
                                       const std::set<std::string>* only = nullptr) {
    std::vector<std::string> out;
    const std::string count = db_.scalar(session_, "SELECT count(*) FROM " + table(copy));
    if (count != std::to_string(rows_)) out.push_back(fmt::format("rows: {} of {}", count, rows_));
    for (const TypeCase& c : types_) {
      if (only != nullptr ? !only->contains(c.column)
                          : way != "sql" && way != "edit" && !c.file_import) {
        continue;
      }
      if (left_out(GetParam().name, way, c.column)) continue;
      const KnownDifference* known = known_difference(GetParam().name, way, c.column);
      const char* exact = known != nullptr ? known->compared : GetParam().exact;
      const std::string a = "s." + c.column;
      const std::string b = "d." + c.column;
      const std::string exact_a = fmt::format(fmt::runtime(exact), a);
      const std::string exact_b = fmt::format(fmt::runtime(exact), b);
      std::string where = fmt::format(fmt::runtime(GetParam().differs), exact_a, exact_b);
      if (known == nullptr) where += " OR " + fmt::format(fmt::runtime(GetParam().differs), a, b);
      const std::string sql =
          fmt::format("SELECT min(s.id) FROM {} s JOIN {} d ON s.id = d.id WHERE {}", table("src"),
                      table(copy), where);
      const std::string first = db_.scalar(session_, sql);
      if (first == R"({"kind":"null"})") continue;
      if (first == "<no row>" || first.starts_with("{\"")) {
        if (first != "<no row>") out.push_back(c.column + ": " + first);
        continue;
      }
      const std::string shown = db_.scalar(
          session_,
          fmt::format("SELECT {} FROM {} s WHERE s.id = {}", exact_a, table("src"), first));
      const std::string got = db_.scalar(
          session_,
          fmt::format("SELECT {} FROM {} d WHERE d.id = {}", exact_b, table(copy), first));
      out.push_back(fmt::format("{} {}: {} | {}", c.column, first, shown, got));
    }
    return out;
  }

  // The types MariaDB 10.11's documentation lists (each name and alias as a
  // column type, the temporal ones at every precision, the text kinds with
  // the character sets) and the data type plugins the server has loaded, as
  // a table whose columns information_schema describes; each description
  // must be one of the source table's.
  // Defined below, beside the differences it allows.
  void page_matches_the_mariadb_client();

  void covers_every_mariadb_type() {
    std::vector<std::string> documented = {
        "TINYINT", "TINYINT UNSIGNED", "INT1", "BOOLEAN", "SMALLINT", "SMALLINT UNSIGNED", "INT2",
        "MEDIUMINT", "MEDIUMINT UNSIGNED", "INT3", "MIDDLEINT", "INT", "INTEGER", "INT UNSIGNED",
        "INT4", "BIGINT", "BIGINT UNSIGNED", "INT8", "SERIAL", "DECIMAL(65,30)", "DEC(10)",
        "NUMERIC(10,2)", "FIXED(5)", "DECIMAL(5,5) UNSIGNED", "FLOAT", "FLOAT(24)", "FLOAT(53)",
        "FLOAT(10,2)", "DOUBLE", "DOUBLE PRECISION", "REAL", "DOUBLE(20,5)", "BIT(1)", "BIT(8)",
        "BIT(64)", "DATE", "YEAR", "YEAR(4)", "CHAR(1)", "CHARACTER(1)", "VARCHAR(1)",
        "CHARACTER VARYING(1)", "TINYTEXT", "TEXT", "MEDIUMTEXT", "LONG", "LONG VARCHAR",
        "LONGTEXT", "JSON", "NATIONAL CHAR(1)", "NCHAR(1)", "NVARCHAR(1)",
        "VARCHAR(1) CHARACTER SET latin1", "VARCHAR(1) CHARACTER SET ascii",
        "VARCHAR(1) CHARACTER SET utf8mb3", "VARCHAR(1) CHARACTER SET ucs2",
        "VARCHAR(1) CHARACTER SET utf16", "VARCHAR(1) CHARACTER SET utf32", "BINARY(1)",
        "CHAR(1) BYTE", "VARBINARY(1)", "TINYBLOB", "BLOB", "MEDIUMBLOB", "LONG VARBINARY",
        "LONGBLOB", "ENUM('a')", "SET('a')", "GEOMETRY", "POINT", "LINESTRING", "POLYGON",
        "MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON", "GEOMETRYCOLLECTION"};
    for (int p = 0; p <= 6; ++p) {
      for (const char* type : {"TIME", "DATETIME", "TIMESTAMP"}) {
        documented.push_back(fmt::format("{}({}) NULL", type, p));
      }
    }
    const std::string plugins = db_.scalar(
        session_,
        "SELECT coalesce(group_concat(plugin_name ORDER BY plugin_name), '') FROM "
        "information_schema.PLUGINS WHERE plugin_type = 'DATA TYPE' AND plugin_status = 'ACTIVE'");
    std::size_t from = 0;
    while (from < plugins.size()) {
      const std::size_t comma = std::min(plugins.find(',', from), plugins.size());
      documented.push_back(plugins.substr(from, comma - from));
      from = comma + 1;
    }
    ASSERT_GE(documented.size(), 90u) << plugins;
    std::string columns = "id INT";
    for (std::size_t i = 0; i < documented.size(); ++i) {
      columns += fmt::format(", c{} {}", i, documented[i]);
    }
    run_ok(fmt::format("CREATE TABLE {} ({})", table("documented"), columns));
    if (HasFatalFailure()) return;
    // A type as information_schema tells it: its name, whether unsigned,
    // a BIT's width, a temporal type's precision and a text's character set.
    const auto described = [&](const std::string& name) {
      return fmt::format(
          "SELECT concat(DATA_TYPE, if(COLUMN_TYPE LIKE '%unsigned%', ' unsigned', ''), "
          "if(DATA_TYPE = 'bit', concat('(', NUMERIC_PRECISION, ')'), ''), "
          "if(DATA_TYPE IN ('time', 'datetime', 'timestamp'), concat('(', DATETIME_PRECISION, "
          "')'), ''), coalesce(concat(' ', CHARACTER_SET_NAME), '')) AS t FROM "
          "information_schema.COLUMNS WHERE TABLE_SCHEMA = '{}' AND TABLE_NAME = '{}'",
          database_, name);
    };
    const std::string missing = db_.scalar(
        session_, fmt::format("SELECT coalesce(group_concat(t ORDER BY t SEPARATOR ', '), '') FROM "
                              "({} EXCEPT {}) AS m",
                              described("documented"), described("src")));
    EXPECT_EQ(missing, "");
  }

  // A table `name` (id, u without a type, r REAL) of reals whose digits
  // look whole (15 digits or more) or that are a negative zero; answers
  // sqlite3's judgement of it (judged_reals).
  std::optional<std::string> make_reals(const std::string& name) {
    run_ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, u, r REAL)", name));
    const std::vector<std::string> values = {"1e15", "-1e15", "1e16", "-0.0", "0.0", "123.0",
                                             "9007199254740993.0", "1e300", "2.5", "1000000000000000",
                                             "123456789012345678.0"};
    for (std::size_t i = 0; i < values.size(); ++i) {
      run_ok(fmt::format("INSERT INTO {0} VALUES ({1}, {2}, {2})", name, i + 1, values[i]));
    }
    std::optional<std::string> theirs = judged_reals(name);
    EXPECT_TRUE(theirs.has_value());
    // (A REAL column keeps a whole value as an integer on disk, so SQLite
    // itself holds no negative zero there.)
    EXPECT_NE(theirs.value_or("").find("4|real|0.0|1|real|0.0|0"), std::string::npos)
        << "the source holds its negative zero";
    return theirs;
  }
  // sqlite3's storage class, quote() and sign of zero of each value of a
  // reals table, a row a line.
  std::optional<std::string> judged_reals(const std::string& table) {
    return command_output(fmt::format(
        "sqlite3 -batch '{}' \"SELECT id, typeof(u), quote(u), u = 0 AND atan2(u, -1) < 0, typeof(r), quote(r), "
        "r = 0 AND atan2(r, -1) < 0 FROM {} ORDER BY id\"",
        file_, table));
  }

  // The rows of a read, cells as run_sql gives them.
  std::vector<json::Value> rows(const std::string& sql) {
    json::Value reply = db_.ok("run_sql", SqliteCommands::run_args(session_, sql));
    const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
    EXPECT_TRUE(outcome.find("error")->is_null()) << sql << ": " << json::to_json(outcome);
    if (!outcome.find("error")->is_null()) return {};
    return outcome.find("result")->find("rows")->as_array();
  }

  // "1" when the engine reads the page's text of row `r` of the column as
  // the value the row holds.
  std::string reads_back_as(const TypeCase& c, const json::Value& cell, const std::string& text,
                            std::size_t r) {
    std::string scratch;
    std::string given(single_quoted(text, scratch));
    const std::string kind = cell.find("kind")->as_string();
    if (GetParam().kind == EngineKind::sqlite) {
      if (kind == "binary") given = "x'" + text.substr(2) + "'";
      if (kind == "number") given = fmt::format("CAST({} AS NUMERIC)", given);
      if (text == "inf" || text == "-inf") given = text == "inf" ? "9e999" : "-9e999";
      return db_.scalar(session_,
                        fmt::format("SELECT {} IS {} FROM src WHERE id = {}", given, c.column, r));
    }
    if (kind == "binary")
      given = fmt::format("from_hex({})", single_quoted(text.substr(2), scratch));
    return db_.scalar(session_,
                      fmt::format("SELECT CAST(CAST({} AS {}) IS NOT DISTINCT FROM {} AS INTEGER) "
                                  "FROM src WHERE id = {}",
                                  given, c.type, c.column, r));
  }

  SqliteCommands db_;
  std::filesystem::path dir_;
  std::string session_;
  std::string file_;
  std::string database_;
  std::vector<TypeCase> types_;
  std::size_t rows_ = 0;
};

// Each value on the page reads as the engine's own client shows it:
// sqlite3's list output (its quote() text for bytes), DuckDB's own cast to
// VARCHAR, the mariadb client's XML; or a difference named above, whose page
// text the engine reads back as the same value (for MariaDB, checked against
// the server's own HEX of it).
TEST_P(ValueRoundTrip, ThePageShowsEachValueAsTheEnginesOwnClient) {
  if (GetParam().kind == EngineKind::mariadb) return page_matches_the_mariadb_client();
  std::string columns = "id";
  std::string own_columns = "id";
  for (const TypeCase& c : types_) {
    columns += ", " + c.column;
    own_columns += GetParam().kind == EngineKind::sqlite
                       ? fmt::format(", {0}, quote({0})", c.column)
                       : fmt::format(", CAST({} AS VARCHAR)", c.column);
  }
  const std::vector<json::Value> page =
      rows(fmt::format("SELECT {} FROM {} ORDER BY id", columns, table("src")));
  ASSERT_EQ(page.size(), rows_);
  // The engine's own texts, row by row, then column by column.
  std::vector<std::vector<std::optional<std::string>>> own;
  if (GetParam().kind == EngineKind::sqlite) {
    // Separators no value holds: a value may hold line feeds and controls.
    const std::string field = "\x1e|\x1e";
    const std::string record = "\x1e\n\x1e";
    const std::string null = "\x1eN\x1e";
    const std::optional<std::string> out = command_output(fmt::format(
        "sqlite3 -batch -noheader -list -separator '{}' -newline '{}' -nullvalue '{}' '{}' "
        "'SELECT {} FROM src ORDER BY id'",
        field, record, null, file_, own_columns));
    ASSERT_TRUE(out.has_value());
    std::string_view rest = *out;
    while (!rest.empty()) {
      const std::size_t end = rest.find(record);
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + record.size());
      std::vector<std::optional<std::string>> texts;
      std::vector<std::string> parts;
      for (std::size_t from = 0;;) {
        const std::size_t at = line.find(field, from);
        parts.emplace_back(line.substr(from, at == std::string_view::npos ? line.npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + field.size();
      }
      ASSERT_EQ(parts.size(), 1 + 2 * types_.size()) << line;
      texts.emplace_back(parts[0]);
      for (std::size_t i = 0; i < types_.size(); ++i) {
        const std::string& shown = parts[1 + 2 * i];
        const std::string& quoted = parts[2 + 2 * i];
        if (shown == null) {
          texts.emplace_back(std::nullopt);
        } else if (quoted.starts_with("X'")) {
          // Bytes in sqlite3's quote() form, X'..' in either case of hex.
          std::string hex = quoted.substr(2, quoted.size() - 3);
          for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          texts.emplace_back("\\x" + hex);
        } else {
          texts.emplace_back(shown);
        }
      }
      own.push_back(std::move(texts));
    }
  } else {
    for (const json::Value& row :
         rows(fmt::format("SELECT {} FROM {} ORDER BY id", own_columns, table("src")))) {
      std::vector<std::optional<std::string>> texts;
      for (const json::Value& cell : row.as_array()) texts.push_back(page_text(cell));
      own.push_back(std::move(texts));
    }
  }
  ASSERT_EQ(own.size(), rows_);
  for (std::size_t r = 0; r < rows_; ++r) {
    const auto& cells = page[r].as_array();
    ASSERT_EQ(cells.size(), types_.size() + 1);
    for (std::size_t i = 0; i < types_.size(); ++i) {
      const TypeCase& c = types_[i];
      SCOPED_TRACE(fmt::format("row {} column {} ({})", r, c.column, c.type));
      const std::optional<std::string> mine = page_text(cells[i + 1]);
      const std::optional<std::string>& theirs = own[r][i + 1];
      EXPECT_EQ(mine.has_value(), theirs.has_value())
          << json::to_json(cells[i + 1]) << " | " << theirs.value_or("NULL");
      if (!mine || !theirs) continue;
      if (*mine == *theirs) {
        // A nested value's text, DuckDB's own, casts back to it too.
        if (GetParam().kind == EngineKind::duckdb && nested_reads_back(c)) {
          EXPECT_EQ(reads_back_as(c, cells[i + 1], *mine, r), "1") << "page " << *mine;
        }
        continue;
      }
      const PageDifference* d = page_difference(GetParam().name, c.column);
      EXPECT_NE(d, nullptr) << "page " << *mine << " | own " << *theirs;
      if (d != nullptr && !d->reads_back) continue;
      EXPECT_EQ(reads_back_as(c, cells[i + 1], *mine, r), "1")
          << "page " << *mine << " | own " << *theirs;
    }
  }
}

// The import dialog offers every column the import fills, bytes, bits and
// geometries the grid cannot edit among them, and no other.
TEST_P(ValueRoundTrip, TheImportDialogOffersEveryColumnTheImportFills) {
  std::vector<std::string> fills = {"id"};
  for (const TypeCase& c : types_) {
    if (c.file_import) fills.push_back(c.column);
  }
  EXPECT_EQ(offered_columns("src"), fills);
}

TEST_P(ValueRoundTrip, CsvAndJsonImportBackEqual) {
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string path = export_to(format, std::string("out.") + format);
    const std::string copy = std::string("from_") + format;
    const std::string reply = import_into(copy, format, path);
    EXPECT_EQ(differences(copy, format), std::vector<std::string>{}) << reply;
  }
}

// A DuckDB nested value leaves in a CSV or JSON file as the page shows it,
// DuckDB's own text, which casts back to the value (DuckDB reads the files
// itself here; a UNION, which the import refuses, among them).
TEST_P(ValueRoundTrip, NestedValuesExportAsDuckDbsOwnText) {
  if (GetParam().kind != EngineKind::duckdb) GTEST_SKIP() << "DuckDB's nested types only";
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string path = export_to(format, std::string("nested.") + format);
    std::string columns = "'id': 'BIGINT'";
    for (const TypeCase& c : types_) columns += fmt::format(", '{}': 'VARCHAR'", c.column);
    std::string scratch;
    const std::string file =
        std::string_view(format) == "csv"
            // Named columns: DuckDB's sniffer stops at a timestamp beyond its zone's range.
            // A quoted empty field is the empty text (an empty BLOB), not NULL.
            ? fmt::format("read_csv({}, header = true, auto_detect = false, delim = ',', "
                          "quote = '\"', escape = '\"', allow_quoted_nulls = false, "
                          "columns = {{{}}})",
                          single_quoted(path, scratch), columns)
            : fmt::format("read_json({}, columns = {{{}}})", single_quoted(path, scratch),
                          columns);
    std::size_t checked = 0;
    for (const TypeCase& c : types_) {
      const bool bytes = c.type == "BLOB";
      if (!bytes && !nested_reads_back(c) && !c.type.starts_with("UNION")) continue;
      SCOPED_TRACE(c.column);
      ++checked;
      const std::string written = fmt::format("f.{}", c.column);
      const std::string own = fmt::format("CAST(s.{} AS VARCHAR)", c.column);
      // Bytes are written with every byte escaped, which DuckDB's own text
      // of them is not ('abc'), but reads back as the same bytes.
      std::string differs =
          bytes ? "false" : fmt::format("{} IS DISTINCT FROM {}", written, own);
      if (!c.type.starts_with("UNION")) {
        differs += fmt::format(" OR CAST({} AS {}) IS DISTINCT FROM s.{}", written, c.type, c.column);
      }
      EXPECT_EQ(db_.scalar(session_,
                           fmt::format("SELECT coalesce(min(s.id), -1) FROM {} s JOIN {} f ON "
                                       "s.id = CAST(f.id AS BIGINT) WHERE {}",
                                       table("src"), file, differs)),
                "-1")
          << db_.scalar(session_, fmt::format("SELECT string_agg({}, ' | ') FROM {} f", written, file));
    }
    EXPECT_GT(checked, 0u);
  }
}

// Bytes written by the other engines' exports, "\x" and hex digits, go
// into a DuckDB BLOB as those bytes, not as DuckDB's escapes would read
// the text ("\x00ff" is three bytes to DuckDB); DuckDB's own escapes as
// DuckDB reads them.
TEST_P(ValueRoundTrip, BytesInAnotherEnginesHexFormImportIntoDuckDbAsThoseBytes) {
  if (GetParam().kind != EngineKind::duckdb) GTEST_SKIP() << "DuckDB's BLOB";
  const std::string path = (dir_ / "hex.csv").string();
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string csv =
        "id,bl\n1,\\x00ff10\n2,\\x\n3,\\xDEADbeef\n4,\\x00\\xFF\n5,abc\n6,\"\"\n";
    std::fwrite(csv.data(), 1, csv.size(), out);
    std::fclose(out);
  }
  run_ok("CREATE TABLE hex (id INTEGER PRIMARY KEY, bl BLOB)");
  db_.ok("import_data",
         fmt::format(
             R"({{"sessionId":{},"object":{},"source":{{"type":"csv","path":{},"options":{{}}}},"mapping":[{{"column":"id","field":0,"key":null}},{{"column":"bl","field":1,"key":null}}],"options":null,"jobId":"h","confirmation":null}})",
             SqliteCommands::quoted(session_), object("hex"), SqliteCommands::quoted(path)));
  EXPECT_EQ(db_.scalar(session_, "SELECT string_agg(id || ':' || hex(bl), ' ' ORDER BY id) FROM hex"),
            "1:00FF10 2: 3:DEADBEEF 4:00FF 5:616263 6:");
}

// The table holds a column of every type DuckDB's own catalog lists, but
// NULL (no column type) and VARIANT, whose values the program cannot read
// (refused by name below). SQLite lists no types: its table holds a value of
// each of its storage classes, in a column of each of its affinities. MariaDB
// has no catalog of them: its documented list is checked below.
TEST_P(ValueRoundTrip, TheTableCoversEveryTypeTheEngineLists) {
  if (GetParam().kind == EngineKind::mariadb) return covers_every_mariadb_type();
  if (GetParam().kind == EngineKind::sqlite) {
    std::string classes = "SELECT DISTINCT typeof(id) AS c FROM src";
    for (const TypeCase& c : types_)
      classes += fmt::format(" UNION SELECT typeof({}) FROM src", c.column);
    EXPECT_EQ(
        db_.scalar(session_, "SELECT group_concat(c, ', ') FROM (" + classes + " ORDER BY c)"),
        "blob, integer, null, real, text");
    // A text cast to a column's type shows its affinity: kept as text, made
    // a whole number (INTEGER), a number as exact as it reads (NUMERIC) or a
    // float (REAL), or kept as bytes (no type, BLOB).
    std::vector<std::string> affinities;
    for (const TypeCase& c : types_) {
      affinities.push_back(db_.scalar(
          session_,
          fmt::format("SELECT typeof(CAST('1.5' AS {})) || '/' || "
                      "typeof(CAST('1' AS {}))",
                      c.type.empty() ? "BLOB" : c.type, c.type.empty() ? "BLOB" : c.type)));
    }
    std::sort(affinities.begin(), affinities.end());
    affinities.erase(std::unique(affinities.begin(), affinities.end()), affinities.end());
    EXPECT_EQ(affinities, (std::vector<std::string>{"blob/blob", "integer/integer", "real/integer",
                                                    "real/real", "text/text"}));
  } else {
    const std::string missing = db_.scalar(
        session_,
        "SELECT coalesce(string_agg(logical_type, ', ' ORDER BY logical_type), '') FROM (SELECT "
        "DISTINCT logical_type FROM duckdb_types() WHERE database_name = 'system' AND logical_type "
        "NOT IN ('NULL', 'VARIANT') EXCEPT SELECT t.logical_type FROM duckdb_columns() c JOIN "
        "duckdb_types() t ON c.data_type_id = t.type_oid WHERE c.table_name = 'src')");
    EXPECT_EQ(missing, "");
  }
}

// A column the import cannot fill from a file is refused by name before
// anything is written, never filled with a placeholder or NULL.
TEST_P(ValueRoundTrip, AColumnTheImportCannotFillIsRefusedByName) {
  std::vector<const TypeCase*> refused;
  for (const TypeCase& c : types_) {
    if (!c.file_import) refused.push_back(&c);
  }
  if (refused.empty()) GTEST_SKIP() << "every column of this engine imports from files";
  const std::string path = export_to("csv", "out.csv");
  run_ok(create_sql("refused"));
  for (const TypeCase* c : refused) {
    SCOPED_TRACE(c->column);
    CommandOutcome outcome = db_.commands.call(
        "import_data",
        fmt::format(
            R"({{"sessionId":{},"object":{},"source":{{"type":"csv","path":{},"options":{{}}}},"mapping":[{{"column":"{}","field":0,"key":null}}],"options":null,"jobId":"r","confirmation":null}})",
            SqliteCommands::quoted(session_), object("refused"), SqliteCommands::quoted(path),
            c->column));
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.json.find(fmt::format("Column `{}` (", c->column)), std::string::npos)
        << outcome.json;
    EXPECT_NE(outcome.json.find(") cannot be imported from text."), std::string::npos)
        << outcome.json;
  }
  EXPECT_EQ(db_.scalar(session_, "SELECT count(*) FROM " + table("refused")), "0");
}

// A value the program cannot read is named on the page by its type, and
// every export stops at it, naming its row, column and type, with nothing
// written. DuckDB's VARIANT, which no table may hold, comes from a query.
TEST_P(ValueRoundTrip, AValueTheProgramCannotReadStopsEveryExportByName) {
  if (GetParam().kind != EngineKind::duckdb) {
    GTEST_SKIP() << "the case holds a DuckDB VARIANT";
  }
  const std::string sql = "SELECT i AS id, (i * 2)::VARIANT AS va FROM range(1, 4) t(i)";
  const std::vector<json::Value> page = rows(sql);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(json::to_json(page[0].as_array()[1]),
            R"({"kind":"unsupported","type_name":"VARIANT","value":null})");
  for (const char* format : {"csv", "json", "sql_insert"}) {
    SCOPED_TRACE(format);
    const std::string path = (dir_ / (std::string("variant.") + format)).string();
    CommandOutcome outcome = db_.commands.call(
        "export_data",
        fmt::format(
            R"({{"sessionId":{},"source":{{"type":"query","sql":{}}},"format":"{}","options":{},"path":{},"jobId":"v"}})",
            SqliteCommands::quoted(session_), SqliteCommands::quoted(sql), format,
            std::string_view(format) == "sql_insert" ? R"({"sql_table":"t"})" : "null",
            SqliteCommands::quoted(path)));
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("Row 1, column va: this VARIANT value cannot be read, so it cannot "
                                "be exported. Nothing was written."),
              std::string::npos)
        << outcome.json;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// Each cell's text as the table's grid shows it, written by the grid's edit
// into the same row of a copy that holds only the keys: the key as the grid
// names the row (its text and kind), the values as the grid sends them
// (their texts, NULL as null), only the columns the grid edits. The copy
// then holds the same values, of the same storage class, as the table.
TEST_P(ValueRoundTrip, EachShownValueWrittenBackByTheGridsEditIsTheSameValue) {
  // The statements Preview SQL shows for the same edits, run in the editor
  // into a second copy, give the same values.
  std::string previewed;
  for (const char* copy : {"edited", "previewed"}) {
    run_ok(create_sql(copy));
    run_ok(fmt::format("INSERT INTO {} (id) SELECT id FROM {}", table(copy), table("src")));
  }
  std::set<std::string> editable;
  json::Value structure = db_.ok(
      "table_structure", fmt::format(R"({{"sessionId":{},"object":{}}})",
                                     SqliteCommands::quoted(session_), object("edited")));
  for (const json::Value& column : structure.find("columns")->as_array()) {
    if (column.find("editable")->as_bool()) editable.insert(column.find("name")->as_string());
  }
  const json::Value page = grid_page("src");
  const auto& names = page.find("columns")->as_array();
  const auto& page_rows = page.find("rows")->as_array();
  ASSERT_EQ(page_rows.size(), rows_);
  // The cells the grid leaves alone, as (id, column), copied by the engine
  // below so that only the edited ones can differ.
  std::vector<std::pair<std::string, std::string>> left;
  for (const json::Value& row : page_rows) {
    const auto& cells = row.as_array();
    const std::string key = fmt::format(R"([{{"column":"id","value":{},"kind":"{}"}}])",
                                        SqliteCommands::quoted(page_text(cells[0]).value_or("")),
                                        cells[0].find("kind")->as_string());
    std::string values;
    for (std::size_t c = 1; c < cells.size(); ++c) {
      const std::string name = names[c].find("name")->as_string();
      const std::string kind = cells[c].find("kind")->as_string();
      // The grid edits no bytes and no value it cannot read.
      if (!editable.contains(name) || kind == "binary" || kind == "unsupported") {
        left.emplace_back(page_text(cells[0]).value_or(""), name);
        continue;
      }
      json::Value cell = cells[c];
      const json::Value* truncated = cell.find("truncated");
      if (truncated != nullptr && !truncated->is_null() && !(truncated->is_bool() && !truncated->as_bool())) {
        // A shortened value is read whole before it is edited.
        cell = db_.ok("cell_value", fmt::format(R"({{"sessionId":{},"object":{},"key":{},"column":"{}"}})",
                                                SqliteCommands::quoted(session_), object("src"), key, name));
      }
      const std::optional<std::string> text = page_text(cell);
      values += fmt::format(R"({}{{"column":"{}","value":{}}})", values.empty() ? "" : ",", name,
                            text ? SqliteCommands::quoted(*text) : std::string("null"));
    }
    if (values.empty()) continue;
    const std::string changes = fmt::format(R"([{{"op":"update","key":{},"values":[{}]}}])", key, values);
    const CommandOutcome outcome = db_.commands.call(
        "apply_changes", fmt::format(R"({{"sessionId":{},"object":{},"changes":{},"fullRow":false,"confirmation":null}})",
                                     SqliteCommands::quoted(session_), object("edited"), changes));
    EXPECT_TRUE(outcome.ok) << outcome.json.substr(0, 4000);
    previewed += db_.ok("preview_changes",
                        fmt::format(R"({{"sessionId":{},"object":{},"changes":{},"fullRow":false}})",
                                    SqliteCommands::quoted(session_), object("previewed"), changes))
                     .as_string();
  }
  if (GetParam().kind == EngineKind::mariadb) {
    // Run in a session whose mode reads a backslash as a character, where
    // Save's bound values are stored as typed all the same.
    previewed = "SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES');\n" + previewed +
                "SET SESSION sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');\n";
  }
  json::Value ran = db_.ok("run_sql", SqliteCommands::run_args(session_, previewed, R"({"acknowledged":true})"));
  ASSERT_NE(ran.find("value"), nullptr) << json::to_json(ran).substr(0, 2000);
  for (const json::Value& outcome : ran.find("value")->find("outcomes")->as_array()) {
    EXPECT_TRUE(outcome.find("error")->is_null()) << json::to_json(outcome).substr(0, 2000);
  }
  for (const char* copy : {"edited", "previewed"}) {
    SCOPED_TRACE(copy);
    for (const auto& [id, column] : left) {
      run_ok(fmt::format("UPDATE {0} SET {2} = (SELECT s.{2} FROM {1} s WHERE s.id = {3}) WHERE id = {3}",
                         table(copy), table("src"), column, id));
    }
    EXPECT_EQ(differences(copy, "edit"), std::vector<std::string>{});
  }
}

// A table without a key has its rows matched on every column the grid
// shows: each row of a keyless copy, named by its shown cells, is found once
// by Save and by the statement Preview SQL shows for the same change.
TEST_P(ValueRoundTrip, EachRowOfAKeylessTableIsFoundByItsShownCells) {
  for (const char* copy : {"keyless", "keyless_previewed"}) {
    run_ok(fmt::format("CREATE TABLE {} AS SELECT * FROM {}", table(copy), table("src")));
  }
  json::Value structure = db_.ok(
      "table_structure", fmt::format(R"({{"sessionId":{},"object":{}}})",
                                     SqliteCommands::quoted(session_), object("keyless")));
  std::set<std::string> matched;
  for (const json::Value& name : structure.find("full_row_key")->as_array()) matched.insert(name.as_string());
  if (matched.empty() || !structure.find("row_identity")->as_array().empty()) {
    GTEST_SKIP() << GetParam().name << " names a keyless table's rows by a key of its own";
  }
  const json::Value page = grid_page("keyless");
  const auto& names = page.find("columns")->as_array();
  std::string previewed;
  for (const json::Value& row : page.find("rows")->as_array()) {
    const auto& cells = row.as_array();
    std::string key;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::string name = names[c].find("name")->as_string();
      if (!matched.contains(name)) continue;
      const std::optional<std::string> text = page_text(cells[c]);
      key += fmt::format(R"({}{{"column":"{}","value":{},"kind":"{}"}})", key.empty() ? "" : ",", name,
                         text ? SqliteCommands::quoted(*text) : std::string("null"),
                         cells[c].find("kind")->as_string());
    }
    const std::string id = page_text(cells[0]).value_or("");
    SCOPED_TRACE("row " + id);
    const std::string changes = fmt::format(
        R"([{{"op":"update","key":[{}],"values":[{{"column":"id","value":"{}"}}]}}])", key,
        std::stoll(id) + 100000);
    const CommandOutcome outcome = db_.commands.call(
        "apply_changes", fmt::format(R"({{"sessionId":{},"object":{},"changes":{},"fullRow":true,"confirmation":null}})",
                                     SqliteCommands::quoted(session_), object("keyless"), changes));
    const std::string statement = db_.ok("preview_changes",
                        fmt::format(R"({{"sessionId":{},"object":{},"changes":{},"fullRow":true}})",
                                    SqliteCommands::quoted(session_), object("keyless_previewed"), changes))
                     .as_string();
    EXPECT_TRUE(outcome.ok) << outcome.json.substr(0, 1000) << "\n" << statement;
    previewed += statement;
  }
  json::Value ran = db_.ok("run_sql", SqliteCommands::run_args(session_, previewed, R"({"acknowledged":true})"));
  ASSERT_NE(ran.find("value"), nullptr) << json::to_json(ran).substr(0, 2000);
  for (const char* copy : {"keyless", "keyless_previewed"}) {
    EXPECT_EQ(db_.scalar(session_, fmt::format("SELECT count(*) FROM {} WHERE id < 100000", table(copy))), "0")
        << copy;
  }
}

// Each CSV and JSON export of the columns another engine has a type for is
// read by that engine's own loader (psql's \copy and json_populate_recordset,
// DuckDB's read_csv and read_json), each field given to the type's own input;
// the reader's text of each value, read back by the writing engine, is the
// value the table holds. A value the reader's type has no counterpart for (a
// zero date) stays out, named above.
TEST_P(ValueRoundTrip, EachExportIsReadByAnotherEngineAsTheSameValues) {
  struct Read {
    const TypeCase* type;
    const SecondReading* reading;
    std::string as;  // the reader's type
    std::set<std::string> none_there;  // the ids of the rows left out
    std::set<std::string> none_in_script;  // and of those left out of the script
  };
  const std::vector<SecondReading> readings = second_readings();
  std::size_t read_columns = 0;
  for (const char* reader : {"postgres", "duckdb"}) {
    if (reader == std::string_view(GetParam().name)) continue;
    SCOPED_TRACE(reader);
    std::vector<Read> all_reads;
    for (const TypeCase& c : types_) {
      for (const SecondReading& r : readings) {
        if (r.engine != GetParam().name || r.column != c.column) continue;
        const std::string& as = reader == std::string_view("postgres") ? r.postgres : r.duckdb;
        if (as.empty()) continue;
        Read read{&c, &r, as, {}, {}};
        for (std::size_t i = 0; i < c.values.size(); ++i) {
          const auto in = [&](const std::vector<std::string>& list) {
            return std::find(list.begin(), list.end(), c.values[i]) != list.end();
          };
          if (in(r.none_there)) read.none_there.insert(std::to_string(i + 1));
          if (in(r.none_in_script)) read.none_in_script.insert(std::to_string(i + 1));
        }
        all_reads.push_back(std::move(read));
      }
    }
    if (all_reads.empty()) continue;
    if (reader == std::string_view("postgres") && env_text("CV_PG_PORT").empty()) {
      if (env_text("CI") == "true") ADD_FAILURE() << "CV_PG_PORT is not set";
      continue;
    }
    std::string duckdb_session;
    if (reader == std::string_view("duckdb")) {
      ConnectionDraft draft;
      draft.name = "reader";
      draft.config.engine = EngineKind::duckdb;
      draft.config.database = (dir_ / "reader.duckdb").string();
      auto saved = db_.commands.fixture.state->store()->insert_connection(draft, false, {});
      ASSERT_TRUE(saved) << saved.error().message;
      duckdb_session = db_.open(saved->id);
    }
    for (const char* format : {"csv", "json", "sql_insert"}) {
      // A MariaDB script is in MariaDB's own dialect (backslash escapes,
      // backquoted names), which the others do not read.
      const bool script = format == std::string_view("sql_insert");
      if (script && GetParam().kind == EngineKind::mariadb) continue;
      SCOPED_TRACE(format);
      std::vector<Read> reads;
      for (const Read& r : all_reads) {
        if (script && r.reading->script_only) continue;
        reads.push_back(r);
        if (script) reads.back().none_there.insert(r.none_in_script.begin(), r.none_in_script.end());
      }
      // A JSON file's documents go into the reader's JSON type as they are.
      const auto document_read = [&](const Read& r) {
        return r.reading->as_document && format == std::string_view("json");
      };
      // The table of the shared columns, which the export writes.
      std::string columns = "id INTEGER PRIMARY KEY";
      std::string names = "id";
      std::set<std::string> only;
      for (const Read& r : reads) {
        columns += fmt::format(", {} {}", r.type->column, r.type->type);
        names += ", " + r.type->column;
        only.insert(r.type->column);
      }
      read_columns += reads.size();
      const std::string shared = fmt::format("shared_{}_{}", reader, format);
      run_ok(fmt::format("CREATE TABLE {} ({})", table(shared), columns));
      run_ok(fmt::format("INSERT INTO {} SELECT {} FROM {}", table(shared), names, table("src")));
      // The script fills a table of the reader's named raw.
      const std::string path = export_to(format, fmt::format("{}.{}", shared, format), "raw", shared);
      // The reader's rows: the id, then its text of each column's value.
      std::vector<std::vector<std::optional<std::string>>> texts;
      std::string scratch;
      if (reader == std::string_view("postgres")) {
        std::string raw = "id text";
        std::string select = "id";
        for (const Read& r : reads) {
          raw += fmt::format(", {} {}", r.type->column, document_read(r) ? r.as : "text");
          std::string out = "'0'";
          for (const std::string& id : r.none_there) out += ", '" + id + "'";
          select += fmt::format(", CASE WHEN id IN ({}) OR {} IS NULL THEN NULL ELSE {} END", out,
                                r.type->column,
                                fmt::format(fmt::runtime(r.reading->postgres_text),
                                            fmt::format("{}::{}", r.type->column, r.as)));
        }
        const std::string load =
            std::string_view(format) == "csv"
                ? fmt::format("\\copy raw FROM {} WITH (FORMAT csv, HEADER true)\n",
                              single_quoted(path, scratch))
            : std::string_view(format) == "sql_insert"
                ? fmt::format("\\i {}\n", single_quoted(path, scratch))
                : fmt::format("\\set content `cat {}`\nINSERT INTO raw SELECT * FROM "
                              "json_populate_recordset(NULL::raw, :'content');\n",
                              single_quoted(path, scratch));
        const std::string script_path = (dir_ / fmt::format("{}.{}.psql", shared, format)).string();
        {
          std::FILE* out = std::fopen(script_path.c_str(), "wb");
          ASSERT_NE(out, nullptr);
          const std::string script = fmt::format(
              "CREATE TEMP TABLE raw ({});\n{}COPY (SELECT {} FROM raw ORDER BY id::int8) TO STDOUT "
              "(FORMAT csv, FORCE_QUOTE *);\n",
              raw, load, select);
          std::fwrite(script.data(), 1, script.size(), out);
          std::fclose(out);
        }
        const std::optional<std::string> said = command_output(fmt::format(
            "PGTZ=UTC PGCLIENTENCODING=UTF8 PGHOST={} PGPORT={} PGUSER=postgres PGDATABASE=postgres "
            "psql -X -q -v ON_ERROR_STOP=1 -f '{}' 2>&1",
            env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST"),
            env_text("CV_PG_PORT"), script_path));
        if (!said) {
          const std::optional<std::string> why = command_output(fmt::format(
              "PGHOST={} PGPORT={} PGUSER=postgres PGDATABASE=postgres psql -X -q -f '{}' 2>&1 | "
              "grep -m3 ERROR; true",
              env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST"),
              env_text("CV_PG_PORT"), script_path));
          ADD_FAILURE() << "PostgreSQL does not read the file: " << why.value_or("") << "\n"
                        << slurp(path).substr(0, 3000);
          continue;
        }
        texts = read_forced_csv(*said);
      } else {
        std::string select = "id";
        std::string as_text = "'id': 'VARCHAR'";
        for (const Read& r : reads) {
          std::string out = "'0'";
          for (const std::string& id : r.none_there) out += ", '" + id + "'";
          select += fmt::format(
              ", CASE WHEN id IN ({1}) THEN NULL ELSE CAST(CAST({0} AS {2}) AS VARCHAR) END",
              r.type->column, out, r.as);
          as_text += fmt::format(", '{}': '{}'", r.type->column, document_read(r) ? r.as : "VARCHAR");
        }
        std::string file =
            std::string_view(format) == "csv"
                ? fmt::format("read_csv({}, header = true, auto_detect = false, delim = ',', "
                              "quote = '\"', escape = '\"', allow_quoted_nulls = false, "
                              "columns = {{{}}})",
                              single_quoted(path, scratch), as_text)
                : fmt::format("read_json({}, format = 'array', columns = {{{}}})",
                              single_quoted(path, scratch), as_text);
        if (std::string_view(format) == "sql_insert") {
          // The script's statements into a table of texts.
          std::string raw = "id VARCHAR";
          for (const Read& r : reads) raw += fmt::format(", {} VARCHAR", r.type->column);
          json::Value ran = db_.ok(
              "run_sql", SqliteCommands::run_args(
                             duckdb_session,
                             fmt::format("DROP TABLE IF EXISTS raw; CREATE TABLE raw ({}); {}", raw, slurp(path)),
                             R"({"acknowledged":true})"));
          ASSERT_NE(ran.find("value"), nullptr) << json::to_json(ran).substr(0, 2000);
          std::string failed;
          for (const json::Value& outcome : ran.find("value")->find("outcomes")->as_array()) {
            if (!outcome.find("error")->is_null()) failed = json::to_json(*outcome.find("error"));
          }
          if (!failed.empty()) {
            ADD_FAILURE() << "DuckDB does not run the script: " << failed << "\n"
                          << slurp(path).substr(0, 3000);
            continue;
          }
          file = "raw";
        }
        json::Value reply = db_.ok(
            "run_sql", SqliteCommands::run_args(
                           duckdb_session, fmt::format("SELECT {} FROM {} ORDER BY CAST(id AS BIGINT)",
                                                       select, file)));
        const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
        if (!outcome.find("error")->is_null()) {
          ADD_FAILURE() << "DuckDB does not read the file: " << json::to_json(*outcome.find("error"))
                        << "\n"
                        << slurp(path).substr(0, 3000);
          continue;
        }
        for (const json::Value& row : outcome.find("result")->find("rows")->as_array()) {
          std::vector<std::optional<std::string>> cells;
          for (const json::Value& cell : row.as_array()) cells.push_back(page_text(cell));
          texts.push_back(std::move(cells));
        }
      }
      ASSERT_EQ(texts.size(), rows_);
      // The writing engine reads the reader's texts back into a copy.
      const std::string back = fmt::format("back_{}_{}", reader, format);
      run_ok(fmt::format("CREATE TABLE {} ({})", table(back), columns));
      run_ok(fmt::format("INSERT INTO {} (id) SELECT id FROM {}", table(back), table("src")));
      for (const auto& row : texts) {
        ASSERT_EQ(row.size(), reads.size() + 1);
        const std::string id = row[0].value_or("");
        std::string set;
        for (std::size_t i = 0; i < reads.size(); ++i) {
          const Read& r = reads[i];
          std::string value;
          if (r.none_there.contains(id)) {
            value = fmt::format("(SELECT s.{} FROM {} s WHERE s.id = {})", r.type->column,
                                table("src"), id);
          } else if (!row[i + 1]) {
            value = "NULL";
          } else {
            const std::string literal(GetParam().kind == EngineKind::mariadb
                                          ? mariadb_quoted(*row[i + 1], scratch)
                                          : single_quoted(*row[i + 1], scratch));
            value = fmt::format(fmt::runtime(r.reading->back), literal);
          }
          set += fmt::format("{}{} = {}", set.empty() ? "" : ", ", r.type->column, value);
        }
        run_ok(fmt::format("UPDATE {} SET {} WHERE id = {}", table(back), set, id));
        if (HasFatalFailure()) return;
      }
      EXPECT_EQ(differences(back, fmt::format("{}>{}", format, reader), &only),
                std::vector<std::string>{});
    }
  }
  EXPECT_GT(read_columns, 0u);
}

// The script runs in the engine's own client (sqlite3, mariadb); DuckDB's
// statements, which the writer ends each with ";" and a line feed, run one
// by one through the library.
TEST_P(ValueRoundTrip, TheSqlScriptRunsInTheEnginesOwnClientAndGivesAnEqualCopy) {
  run_ok(create_sql("from_sql"));
  const std::string path = export_to("sql_insert", "out.sql", "from_sql");
  const std::string script = slurp(path);
  run_script(path);
  if (HasFatalFailure()) return;
  EXPECT_EQ(differences("from_sql", "sql"), std::vector<std::string>{}) << script;
}

// A server whose mode holds NO_BACKSLASH_ESCAPES reads a backslash as a
// character: the script's escaped texts (a backslash, NUL, CR, LF) came
// back with every backslash doubled and "\\0" for a NUL, and it said no
// word. The script turns the mode off for its own statements.
TEST_P(ValueRoundTrip, AMariaDbScriptGivesAnEqualCopyWhateverTheServersMode) {
  if (GetParam().kind != EngineKind::mariadb) GTEST_SKIP() << "MariaDB's NO_BACKSLASH_ESCAPES";
  run_ok(create_sql("from_sql_nbe"));
  const std::string path = export_to("sql_insert", "nbe.sql", "from_sql_nbe");
  run_script(path, "--init-command=\"SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES')\"");
  if (HasFatalFailure()) return;
  EXPECT_EQ(differences("from_sql_nbe", "sql"), std::vector<std::string>{}) << slurp(path).substr(0, 2000);
}

// A SQLite REAL keeps its storage class through the SQL script whatever
// its digits look like: a whole value of 15 digits or more and a negative
// zero, in a column without a type and in a REAL one; sqlite3 judges the
// reloaded copy by typeof(), quote() and the zero's sign.
TEST_P(ValueRoundTrip, EachSqliteRealStaysARealThroughTheSqlScript) {
  if (GetParam().kind != EngineKind::sqlite) GTEST_SKIP() << "SQLite's storage classes";
  const std::optional<std::string> theirs = make_reals("reals");
  if (HasFatalFailure()) return;
  run_ok("CREATE TABLE reals_back (id INTEGER PRIMARY KEY, u, r REAL)");
  const std::string path = export_to("sql_insert", "reals.sql", "reals_back", "reals");
  run_script(path);
  if (HasFatalFailure()) return;
  EXPECT_EQ(judged_reals("reals_back"), theirs) << slurp(path);
}

// The same reals written back by the grid's edit of their own shown text,
// as the grid sends a value read from its cell (its kind and its real
// mark), into a copy that holds only the keys, and matched by them in a
// table without a key: each stays the real it was.
TEST_P(ValueRoundTrip, EachSqliteRealStaysARealThroughTheGridsEditOfItsText) {
  if (GetParam().kind != EngineKind::sqlite) GTEST_SKIP() << "SQLite's storage classes";
  const std::optional<std::string> theirs = make_reals("reals");
  if (HasFatalFailure()) return;
  run_ok("CREATE TABLE reals_edit (id INTEGER PRIMARY KEY, u, r REAL)");
  run_ok("INSERT INTO reals_edit (id) SELECT id FROM reals");
  run_ok("CREATE TABLE reals_keyless (id INTEGER, u, r REAL)");
  run_ok("INSERT INTO reals_keyless SELECT * FROM reals");
  const json::Value page = grid_page("reals");
  const auto& names = page.find("columns")->as_array();
  // A cell as the grid sends a value read from it.
  const auto sent = [&](const json::Value& cell, const std::string& column) {
    const json::Value* real = cell.find("real");
    return fmt::format(R"({{"column":"{}","value":{},"kind":"{}"{}}})", column,
                       SqliteCommands::quoted(page_text(cell).value_or("")), cell.find("kind")->as_string(),
                       real != nullptr && real->as_bool() ? R"(,"real":true)" : "");
  };
  for (const json::Value& row : page.find("rows")->as_array()) {
    const auto& cells = row.as_array();
    std::string key, values, whole_row;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::string name = names[c].find("name")->as_string();
      (name == "id" ? key : values) += (name == "id" || values.empty() ? "" : ",") + sent(cells[c], name);
      whole_row += (whole_row.empty() ? "" : ",") + sent(cells[c], name);
    }
    SCOPED_TRACE(key);
    for (const auto& [target, change] :
         {std::pair(std::string("reals_edit"),
                    fmt::format(R"([{{"op":"update","key":[{}],"values":[{}]}}])", key, values)),
          std::pair(std::string("reals_keyless"),
                    fmt::format(R"([{{"op":"update","key":[{}],"values":[{}]}}])", whole_row, values))}) {
      const bool keyless = target == "reals_keyless";
      const CommandOutcome outcome = db_.commands.call(
          "apply_changes", fmt::format(R"({{"sessionId":{},"object":{},"changes":{},"fullRow":{},"confirmation":null}})",
                                       SqliteCommands::quoted(session_), object(target), change, keyless));
      EXPECT_TRUE(outcome.ok) << target << ": " << outcome.json.substr(0, 1000);
    }
  }
  EXPECT_EQ(judged_reals("reals_edit"), theirs);
  EXPECT_EQ(judged_reals("reals_keyless"), theirs);
}

// A column without a type holds every class at once: the program's own CSV
// and JSON exports of a table of many rows (more than one statement of the
// import) come back with each value of its class and value, judged by
// sqlite3's typeof() and quote(). Each class is written in the form the grid
// shows it (a real's whole digits with their point); a text that looks
// like another class's form is left out, as a file holds no class.
TEST_P(ValueRoundTrip, AnUntypedSqliteColumnKeepsEachClassThroughItsOwnExports) {
  if (GetParam().kind != EngineKind::sqlite) GTEST_SKIP() << "SQLite's storage classes";
  const std::vector<std::string> values = {"5", "-5", "2.5", "'5x'", "x'00ff00'", "'text'", "''", "1e300", "0.1",
                                           "'12345678901234567890'", "'1.50'", "'007'", "1e21", "'5.00'",
                                           "1e15", "123456789012345678.0", "-0.0", "'1e5'", "9223372036854775807"};
  run_ok("CREATE TABLE mixed (id INTEGER PRIMARY KEY, u)");
  std::string insert;
  for (std::size_t i = 0; i < 1200; ++i) {
    insert += fmt::format("{}({}, {})", insert.empty() ? "" : ", ", i + 1, values[i % values.size()]);
  }
  run_ok("INSERT INTO mixed VALUES " + insert);
  const auto judged = [&](const std::string& table) {
    return command_output(fmt::format(
        "sqlite3 -batch '{}' \"SELECT id, typeof(u), quote(u), u = 0 AND atan2(u, -1) < 0 FROM {} ORDER BY id\"",
        file_, table));
  };
  const std::optional<std::string> theirs = judged("mixed");
  ASSERT_TRUE(theirs.has_value());
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string path = export_to(format, std::string("mixed.") + format, "", "mixed");
    const std::string copy = std::string("mixed_") + format;
    run_ok(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, u)", copy));
    const std::string mapping = std::string_view(format) == "csv"
                                    ? R"([{"column":"id","field":0,"key":null},{"column":"u","field":1,"key":null}])"
                                    : R"([{"column":"id","field":null,"key":"id"},{"column":"u","field":null,"key":"u"}])";
    json::Value reply = db_.ok(
        "import_data",
        fmt::format(R"({{"sessionId":{},"object":{},"source":{{"type":"{}","path":{}{}}},"mapping":{},"options":null,"jobId":"m","confirmation":null}})",
                    SqliteCommands::quoted(session_), object(copy), format, SqliteCommands::quoted(path),
                    std::string_view(format) == "csv" ? R"(,"options":{})" : "", mapping));
    EXPECT_EQ(judged(copy), theirs) << json::to_json(reply).substr(0, 1000);
  }
  // A JSON file written elsewhere says which values are numbers: each comes
  // back in the class SQLite's own JSON reader gives it (judged by
  // json_extract of the same file), whatever its digits look like.
  const std::string file = (dir_ / "numbers.json").string();
  const std::vector<std::string> numbers = {"5", "-0", "1.50", "0.10", "1E2", "1e15", "12345678901234567890",
                                            "-0.0", "1e400", "9223372036854775807", "\"5x\"", "\"007\""};
  {
    std::ofstream out(file);
    out << "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) out << (i ? ",\n" : "") << "{\"id\":" << i + 1 << ",\"u\":" << numbers[i] << "}";
    out << "]";
  }
  run_ok("CREATE TABLE numbers (id INTEGER PRIMARY KEY, u)");
  run_ok("CREATE TABLE numbers_own (id INTEGER PRIMARY KEY, u)");
  db_.ok("import_data",
         fmt::format(R"({{"sessionId":{},"object":{},"source":{{"type":"json","path":{}}},"mapping":[{{"column":"id","field":null,"key":"id"}},{{"column":"u","field":null,"key":"u"}}],"options":null,"jobId":"n","confirmation":null}})",
                     SqliteCommands::quoted(session_), object("numbers"), SqliteCommands::quoted(file)));
  const std::string script = (dir_ / "numbers.sql").string();
  std::ofstream(script) << fmt::format(
      "INSERT INTO numbers_own SELECT json_extract(value, '$.id'), json_extract(value, '$.u') FROM "
      "json_each(readfile('{}'));\n",
      file);
  ASSERT_EQ(std::system(fmt::format("sqlite3 -bail '{}' < '{}'", file_, script).c_str()), 0);
  EXPECT_EQ(judged("numbers"), judged("numbers_own"));
}

// SQLite's ordinary tables hold a value of any class in any column: a text
// in a NUMERIC or REAL column, a real in an INTEGER one, a text longer than
// its VARCHAR. The program's own CSV and JSON exports of such a table come
// back into a copy as SQLite holds them, judged by typeof() and quote().
TEST_P(ValueRoundTrip, ASqliteTableHoldingOtherClassesThanItsTypesImportsBack) {
  if (GetParam().kind != EngineKind::sqlite) GTEST_SKIP() << "SQLite's storage classes";
  const std::string columns = "id INTEGER PRIMARY KEY, t TEXT, v VARCHAR(3), r REAL, n NUMERIC, i INTEGER";
  run_ok("CREATE TABLE loose (" + columns + ")");
  run_ok("INSERT INTO loose VALUES (1, 'a', 'abcdef', 'abc', '0x10', 1.5), (2, 'b', 'xy', 2.5, '', '12abc'), "
         "(3, 'c', 'long text', '', 'n/a', 7), (4, 'd', 'z', 1e300, '\\x00', 'x')");
  const auto judged = [&](const std::string& table) {
    return command_output(fmt::format(
        "sqlite3 -batch '{}' \"SELECT id, typeof(t)||quote(t), typeof(v)||quote(v), typeof(r)||quote(r), "
        "typeof(n)||quote(n), typeof(i)||quote(i) FROM {} ORDER BY id\"",
        file_, table));
  };
  const std::optional<std::string> theirs = judged("loose");
  ASSERT_TRUE(theirs.has_value());
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string path = export_to(format, std::string("loose.") + format, "", "loose");
    const std::string copy = std::string("loose_") + format;
    run_ok(fmt::format("CREATE TABLE {} ({})", copy, columns));
    std::string mapping;
    const char* names[] = {"id", "t", "v", "r", "n", "i"};
    for (std::size_t c = 0; c < std::size(names); ++c) {
      mapping += std::string_view(format) == "csv"
                     ? fmt::format(R"({}{{"column":"{}","field":{},"key":null}})", c ? "," : "", names[c], c)
                     : fmt::format(R"({}{{"column":"{}","field":null,"key":"{}"}})", c ? "," : "", names[c],
                                   names[c]);
    }
    json::Value reply = db_.ok(
        "import_data",
        fmt::format(R"({{"sessionId":{},"object":{},"source":{{"type":"{}","path":{}{}}},"mapping":[{}],"options":null,"jobId":"l","confirmation":null}})",
                    SqliteCommands::quoted(session_), object(copy), format, SqliteCommands::quoted(path),
                    std::string_view(format) == "csv" ? R"(,"options":{})" : "", mapping));
    const json::Value* value = reply.find("value");
    EXPECT_EQ(value && value->find("rows") ? value->find("rows")->as_int() : -1, 4)
        << json::to_json(reply).substr(0, 1000);
    EXPECT_EQ(judged(copy), theirs) << json::to_json(reply).substr(0, 1000);
  }
}

// A condition of the grid on a bytes column takes the text the grid
// shows of a cell, \x and hex digits, for those bytes: each row's shown
// value finds that row ("= \x00ff10" compared as a text finds none), and
// `in` does the same.
TEST_P(ValueRoundTrip, AConditionOnBytesTakesTheirShownTextAsTheBytes) {
  if (GetParam().kind != EngineKind::mariadb) GTEST_SKIP() << "MariaDB's bytes";
  run_ok(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, bn BINARY(4), vb VARBINARY(8), bl BLOB)",
                     table("shown_bytes")));
  run_ok(fmt::format("INSERT INTO {} VALUES (1, X'41424344', X'00ff10', X'78797a'), "
                     "(2, X'00000000', X'', X''), (3, 'abc', 'abc', 'abc')",
                     table("shown_bytes")));
  const json::Value page = grid_page("shown_bytes");
  const auto& names = page.find("columns")->as_array();
  std::size_t checked = 0;
  for (const json::Value& row : page.find("rows")->as_array()) {
    const auto& cells = row.as_array();
    const std::string id = page_text(cells[0]).value_or("");
    for (std::size_t c = 1; c < cells.size(); ++c) {
      const std::string name = names[c].find("name")->as_string();
      const std::string shown = page_text(cells[c]).value_or("");
      SCOPED_TRACE(name + " = " + shown);
      ASSERT_TRUE(shown.starts_with("\\x")) << shown;
      for (const char* op : {"eq", "in"}) {
        json::Value found = db_.ok(
            "table_page",
            fmt::format(R"({{"sessionId":{},"request":{{"object":{},"sort":[{{"column":"id","descending":false}}],)"
                        R"("offset":0,"limit":10,"conditions":[{{"column":"{}","op":"{}","value":{}}}]}}}})",
                        SqliteCommands::quoted(session_), object("shown_bytes"), name, op,
                        SqliteCommands::quoted(shown)));
        std::vector<std::string> ids;
        for (const json::Value& r : found.find("rows")->as_array()) {
          ids.push_back(page_text(r.as_array()[0]).value_or(""));
        }
        EXPECT_EQ(ids, std::vector<std::string>{id}) << op;
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 18u);
}

// A BIT column takes its value from a file as the exports write it (\x and
// the hex digits of its bytes) or as a number; any other text is refused by
// row and column before anything is written, never stored as the bytes of
// its characters. Bytes and geometries take the bytes of "\x" and hex
// digits; other text goes to a bytes column as its own bytes and is refused
// for a geometry column, by row and column.
TEST_P(ValueRoundTrip, BitsBytesAndGeometriesAreReadFromTheirExportedTextOrRefused) {
  if (GetParam().kind != EngineKind::mariadb) GTEST_SKIP() << "MariaDB's bytes, bits and geometries";
  const auto import_csv = [&](const std::string& table_name, const std::string& text) {
    const std::filesystem::path file = dir_ / (table_name + ".csv");
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    return db_.commands.call(
        "import_data",
        fmt::format(
            R"({{"sessionId":{},"object":{},"source":{{"type":"csv","path":{},"options":{{}}}},"mapping":[{{"column":"id","field":0,"key":null}},{{"column":"b","field":1,"key":null}},{{"column":"v","field":2,"key":null}},{{"column":"g","field":3,"key":null}}],"options":null,"jobId":"b","confirmation":null}})",
            SqliteCommands::quoted(session_), object(table_name),
            SqliteCommands::quoted(file.string())));
  };
  const std::string point = "\\x000000000101000000000000000000f03f0000000000000040";
  run_ok(fmt::format("CREATE TABLE {} (id INT, b BIT(16), v VARBINARY(8), g POINT)", table("bits")));
  const CommandOutcome refused = import_csv(
      "bits", "id,b,v,g\n1,\\xff01,\\x00ff,\n2,65535,text,\n3,0b101,,\n4,b'1',,\n");
  ASSERT_TRUE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find(R"("error_count":2)"), std::string::npos) << refused.json;
  EXPECT_NE(refused.json.find(R"({"row":3,"column":"b","message":"b is no BIT value: write its bytes as \\x and hex digits, or a number."})"),
            std::string::npos)
      << refused.json;
  EXPECT_EQ(db_.scalar(session_, "SELECT count(*) FROM " + table("bits")), "0");

  const CommandOutcome taken = import_csv(
      "bits", "id,b,v,g\n1,\\xff01,\\x00ff,\n2,65535,text,\n3,0,\\x," + point + "\n");
  ASSERT_TRUE(taken.ok) << taken.json;
  EXPECT_EQ(db_.scalar(session_, "SELECT group_concat(concat_ws(' ', id, hex(b), hex(v), "
                                 "st_astext(g)) ORDER BY id SEPARATOR '; ') FROM " +
                                     table("bits")),
            "1 FF01 00FF; 2 FFFF 74657874; 3 0  POINT(1 2)");

  const CommandOutcome no_geometry =
      import_csv("bits", "id,b,v,g\n4,1,,\\x00\n5,1,,POINT(1 2)\n6,1,,\\x0\n");
  ASSERT_TRUE(no_geometry.ok) << no_geometry.json;
  EXPECT_NE(no_geometry.json.find(R"("error_count":2)"), std::string::npos) << no_geometry.json;
  EXPECT_NE(no_geometry.json.find(R"({"row":2,"column":"g","message":"g is no geometry the import reads: write it as \\x and the hex digits of its SRID and WKB, as the exports do."})"),
            std::string::npos)
      << no_geometry.json;
  // Bytes of "\x" and hex digits that are no geometry are refused by their
  // record, in the server's words.
  const CommandOutcome not_wkb = import_csv("bits", "id,b,v,g\n4,1,,\\x00\n");
  ASSERT_TRUE(not_wkb.ok) << not_wkb.json;
  EXPECT_NE(not_wkb.json.find(R"("error_count":1)"), std::string::npos) << not_wkb.json;
  EXPECT_NE(not_wkb.json.find(R"({"row":1,"column":null,"message":"Cannot get geometry object)"),
            std::string::npos)
      << not_wkb.json;
  EXPECT_EQ(db_.scalar(session_, "SELECT count(*) FROM " + table("bits")), "3");
}

// A TIME leaves every export as the page shows it: midnight is 00:00:00,
// never a zero datetime, in the CSV, JSON and SQL files alike.
TEST_P(ValueRoundTrip, TimesLeaveEveryExportAsThePageShowsThem) {
  if (GetParam().kind != EngineKind::mariadb) GTEST_SKIP() << "MariaDB's TIME";
  std::string columns = "id";
  std::vector<std::string> names;
  for (const TypeCase& c : types_) {
    if (!c.type.starts_with("TIME(")) continue;
    columns += ", " + c.column;
    names.push_back(c.column);
  }
  ASSERT_EQ(names.size(), 7u);
  const std::string sql = fmt::format("SELECT {} FROM {} ORDER BY id", columns, table("src"));
  const std::vector<json::Value> page = rows(sql);
  ASSERT_EQ(page.size(), rows_);
  const auto export_query = [&](std::string_view format, std::string_view options) {
    const std::string path = (dir_ / fmt::format("times.{}", format)).string();
    db_.ok("export_data",
           fmt::format(
               R"({{"sessionId":{},"source":{{"type":"query","sql":{}}},"format":"{}","options":{},"path":{},"jobId":"t"}})",
               SqliteCommands::quoted(session_), SqliteCommands::quoted(sql), format, options,
               SqliteCommands::quoted(path)));
    return slurp(path);
  };
  // CSV: a header, then one line a row, NULL as an empty field.
  const std::string csv = export_query("csv", "null");
  std::vector<std::vector<std::string>> lines;
  for (std::size_t from = csv.find('\n') + 1; from < csv.size();) {
    const std::size_t end = csv.find_first_of("\r\n", from);
    std::vector<std::string> fields;
    for (std::size_t at = from;;) {
      const std::size_t comma = csv.find(',', at);
      if (comma == std::string::npos || comma > end) {
        fields.push_back(csv.substr(at, end - at));
        break;
      }
      fields.push_back(csv.substr(at, comma - at));
      at = comma + 1;
    }
    lines.push_back(std::move(fields));
    from = csv.find('\n', end) + 1;
    if (from == 0) break;
  }
  ASSERT_EQ(lines.size(), rows_) << csv;
  const json::Value objects = json::parse(export_query("json", "null")).value();
  ASSERT_EQ(objects.as_array().size(), rows_);
  const std::string script = export_query("sql_insert", R"({"sql_table":"t"})");
  EXPECT_EQ(script.find("0000-00-00"), std::string::npos) << script;
  for (std::size_t r = 0; r < rows_; ++r) {
    const auto& cells = page[r].as_array();
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(fmt::format("row {} column {}", r, names[i]));
      const std::optional<std::string> shown = page_text(cells[i + 1]);
      EXPECT_EQ(lines[r].at(i + 1), shown.value_or(""));
      const json::Value* field = objects.as_array()[r].find(names[i]);
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->is_null() ? std::nullopt : std::optional<std::string>(field->as_string()), shown);
      if (shown) EXPECT_NE(script.find("'" + *shown + "'"), std::string::npos) << *shown;
    }
  }
}

// Where the page's text of a MariaDB value differs from the mariadb
// client's: the column types, and why.
struct MariadbPageDifference {
  const char* type;  // the column's type as declared, up to "(" or " "
  const char* why;
};
constexpr MariadbPageDifference kMariadbPageDifferences[] = {
    {"BIT", "bits, like bytes, are shown as \\x and the hex digits of their bytes"},
    {"BINARY", "bytes are shown as \\x and their hex digits, the client writes them raw"},
    {"VARBINARY", "bytes are shown as \\x and their hex digits, the client writes them raw"},
    {"TINYBLOB", "bytes are shown as \\x and their hex digits, the client writes them raw"},
    {"BLOB", "bytes are shown as \\x and their hex digits, the client writes them raw"},
    {"MEDIUMBLOB", "bytes are shown as \\x and their hex digits, the client writes them raw"},
    {"LONGBLOB", "bytes are shown as \\x and their hex digits, the client writes them raw"},
    {"GEOMETRY", "a geometry is shown as \\x and the hex digits of the server's SRID and WKB"},
    {"POINT", "a geometry is shown as \\x and the hex digits of the server's SRID and WKB"},
    {"LINESTRING", "a geometry is shown as \\x and the hex digits of the server's SRID and WKB"},
    {"POLYGON", "a geometry is shown as \\x and the hex digits of the server's SRID and WKB"},
    {"MULTIPOINT", "a geometry is shown as \\x and the hex digits of the server's SRID and WKB"},
    {"MULTILINESTRING",
     "a geometry is shown as \\x and the hex digits of the server's SRID and WKB"},
    {"MULTIPOLYGON", "a geometry is shown as \\x and the hex digits of the server's SRID and WKB"},
    {"GEOMETRYCOLLECTION",
     "a geometry is shown as \\x and the hex digits of the server's SRID and WKB"},
};

const MariadbPageDifference* page_difference_of(std::string_view type) {
  const std::string_view base = type.substr(0, type.find_first_of("( "));
  for (const MariadbPageDifference& d : kMariadbPageDifferences) {
    if (base == d.type) return &d;
  }
  return nullptr;
}

// The rows of the mariadb client's --xml output, one text a field, none for
// a nil one.
std::vector<std::vector<std::optional<std::string>>> client_xml_rows(std::string_view xml) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::size_t row = 0;
  while ((row = xml.find("<row>", row)) != std::string_view::npos) {
    const std::size_t row_end = xml.find("</row>", row);
    rows.emplace_back();
    std::size_t at = row;
    while ((at = xml.find("<field name=\"", at)) < row_end) {
      const std::size_t tag_end = xml.find('>', at);
      if (xml.substr(at, tag_end - at).ends_with("xsi:nil=\"true\" /")) {
        rows.back().emplace_back(std::nullopt);
        at = tag_end;
        continue;
      }
      const std::size_t close = xml.find("</field>", tag_end);
      std::string text;
      for (std::size_t i = tag_end + 1; i < close; ++i) {
        if (xml[i] != '&') {
          text += xml[i];
          continue;
        }
        for (const auto& [entity, c] : {std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'},
                                        std::pair{"&amp;", '&'}, std::pair{"&quot;", '"'}}) {
          if (xml.substr(i).starts_with(entity)) {
            text += c;
            i += std::string_view(entity).size() - 1;
            break;
          }
        }
      }
      rows.back().emplace_back(std::move(text));
      at = close;
    }
    row = row_end;
  }
  return rows;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The page shows each value as the mariadb client shows it, or as a
// difference named above whose text is then checked against the server's
// own HEX of the value.
void ValueRoundTrip::page_matches_the_mariadb_client() {
  std::string list = "id";
  for (const TypeCase& c : types_) list += fmt::format(", {0}, HEX(CAST({0} AS BINARY))", c.column);
  // Unquoted names, as the statement goes through the shell in double quotes.
  const std::string select = fmt::format("SELECT {} FROM {}.src ORDER BY id", list, database_);
  const std::string path = (dir_ / "client.xml").string();
  const std::string command = fmt::format(
      "MYSQL_PWD='{}' mariadb --protocol=tcp -h '{}' -P '{}' -u '{}' --default-character-set=utf8mb4 "
      "--xml -e \"{}\" > '{}'",
      env_text("CV_MARIADB_PASSWORD"), env_text("CV_MARIADB_HOST"), env_text("CV_MARIADB_PORT"),
      env_text("CV_MARIADB_USER"), select, path);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto theirs = client_xml_rows(slurp(path));
  json::Value reply = db_.ok("run_sql", SqliteCommands::run_args(session_, select));
  const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
  ASSERT_TRUE(outcome.find("error")->is_null()) << json::to_json(outcome);
  const auto& page = outcome.find("result")->find("rows")->as_array();
  ASSERT_EQ(page.size(), rows_);
  ASSERT_EQ(theirs.size(), rows_);
  std::set<std::string> differing;
  for (std::size_t r = 0; r < rows_; ++r) {
    const auto& cells = page[r].as_array();
    ASSERT_EQ(cells.size(), 1 + 2 * types_.size());
    ASSERT_EQ(theirs[r].size(), cells.size()) << "client row " << r;
    for (std::size_t i = 0; i < types_.size(); ++i) {
      const TypeCase& c = types_[i];
      SCOPED_TRACE(fmt::format("row {} column {} ({})", r, c.column, c.type));
      const json::Value& cell = cells[1 + 2 * i];
      ASSERT_NE(cell.find("kind")->as_string(), "unsupported") << json::to_json(cell);
      const std::optional<std::string> mine = page_text(cell);
      const std::optional<std::string>& client = theirs[r][1 + 2 * i];
      ASSERT_EQ(mine.has_value(), client.has_value()) << json::to_json(cell);
      if (!mine || *mine == *client) continue;
      // The client's XML writes a NUL character as a space.
      std::string spaced = *mine;
      std::replace(spaced.begin(), spaced.end(), '\0', ' ');
      if (spaced == *client && cell.find("kind")->as_string() == "text") continue;
      const MariadbPageDifference* d = page_difference_of(c.type);
      EXPECT_NE(d, nullptr) << "page " << *mine << " client " << *client;
      if (d == nullptr) continue;
      differing.insert(d->type);
      // A page cell holds the head of a long value and its length.
      const std::string hex = lower_ascii("\\x" + theirs[r][2 + 2 * i].value_or(""));
      EXPECT_TRUE(hex.starts_with(lower_ascii(*mine))) << *mine << " of " << hex << ": " << d->why;
      EXPECT_EQ(json::to_json(*cell.find("length")), std::to_string((hex.size() - 2) / 2)) << *mine;
    }
  }
  for (const MariadbPageDifference& d : kMariadbPageDifferences) {
    if (!differing.contains(d.type)) ADD_FAILURE() << "no value of " << d.type << " differs: " << d.why;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ValueRoundTrip, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::app
