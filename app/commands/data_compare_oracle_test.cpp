// The data compare judged by what the user gets. From a seed, a source
// table and a target table over the engine's types (keys of several types,
// composite too, and the edge values of each type) are made to differ by
// rows only in the source, rows only in the target and changed cells, on
// PostgreSQL, MariaDB, SQLite, DuckDB, and libSQL and D1 (their stand-ins
// over a SQLite file), and across engines (PostgreSQL to MariaDB and back,
// SQLite to PostgreSQL, DuckDB to SQLite, whose dates and timestamps
// SQLite keeps as text) over the types both hold, the
// target's engine writing the source's rows into a table of its own as the
// judge's reference. The compare then runs as the window's data compare
// screen runs it: the same
// options (the screen's defaults, or the lists a click on Key or Compare
// builds from the plan), the script saved, the SQL shown for review, the
// apply with the screen's kinds. The judge is the engine's own reader
// (psql, mariadb, sqlite3; DuckDB, which has no client here, through a
// connection of its own with a query that returns text): after the apply the
// target's rows equal the source's byte for byte and, in SQLite, storage
// class alike; the compare's counts equal the rows that changed as the reader
// sees them before and after; the saved script of the same compare, run by
// the engine's client on the target as it was, gives the same result; and
// the compare that follows finds no difference.
//
// Not compared: numbers that are one value written otherwise (-0 and 0,
// 1.10 and 1.1, 42 and 42.0), which the compare takes as equal, as the
// engines do, so no seed changes a cell to such a spelling; columns the
// compare leaves out (a column the screen's
// Compare box excludes is neither judged nor written); columns only one side
// has (both sides here have the same columns); values that the reader's text
// cannot tell apart (a REAL in SQLite is read with 17 significant digits,
// a DuckDB value longer than 1000 characters by its md5); and what the
// engine keeps beside the rows (statistics, row order, sequences). On libSQL
// and D1 a REAL infinity (which their JSON replies cannot carry) is left
// out. Across engines only the shared types below are compared, and only
// their values that both engines hold alike: no text with NUL, no date
// outside 1000-9999, no float NaN or infinity, no time zone, no value of a
// type one side lacks (arrays, ranges, ENUM, SET, BIT, geometry). A seed
// whose differences lie in a column no sync writes (MariaDB's BIT) is judged
// by the refusal that names the column, in the apply and the script alike,
// and by a target left as it was.
//
// On PostgreSQL and MariaDB some seeds add a NOT NULL unique integer
// column whose values rows of the target hold each other's (a cycle, or a
// chain into a value no source row holds), which the apply and the script
// must park to pass. Not generated: such swaps of text or of a type with
// nothing to park on (refused before the apply), through chosen key
// columns, keys over expressions, or other engines.
//
// CI runs a fixed sample of seeds; CV_DATA_COMPARE_SEEDS=N runs N seeds per
// engine. A seed that found a fault is kept below as a named case.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "core/compare/compare_plan.hpp"
#include "core/testing/service_test_env.hpp"
#include "tests/fakes/sqlite_http_fake.hpp"

namespace cv::app {
namespace {

using testing::every_control;
using testing::every_plane;
using testing::SqliteCommands;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// One type of the engine: its SQL type, its edge values as SQL
// expressions, and the values it takes as a key (none: not a key type here).
struct ColumnType {
  std::string type;
  std::vector<std::string> values;
  std::vector<std::string> keys;
};

// A column whose two sides are declared apart, drawn after the columns of
// one type (so that earlier seeds keep their tables): the target computes
// it, numbers it, or keeps a JSON text as written or by its value.
struct ColumnPair {
  std::string source_type;
  std::string target_type;
  std::vector<std::string> values;
  // The target computes it: the target's rows are made without it.
  bool computed = false;
  // What a statement that gives the target's rows their own values says.
  std::string own_values;
  // Unique on both sides: no row of the target is changed to another's
  // value, which a sync row by row could not pass through.
  bool unique = false;
};

// Whether two literals of a number column spell one value otherwise (-0
// and 0, 1.10 and 1.1): the compare compares values as the engines do, so
// such a change is no difference to it and is not drawn.
bool same_number_otherwise(const std::string& type, std::string a, std::string b) {
  const std::string kind = type_class(type);
  if (a == b || (kind != "number" && kind != "integer")) return false;
  const auto bare = [](std::string& text) {
    if (const std::size_t cast = text.find("::"); cast != std::string::npos) text.erase(cast);
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  };
  bare(a);
  bare(b);
  char* end_a = nullptr;
  char* end_b = nullptr;
  const long double x = std::strtold(a.c_str(), &end_a);
  const long double y = std::strtold(b.c_str(), &end_b);
  return !a.empty() && !b.empty() && *end_a == '\0' && *end_b == '\0' && x == y;
}

// JSON texts that differ in spaces, key order, repeated keys and number form.
std::vector<std::string> json_texts() {
  return {"[1,2]", "[1, 2]", "{\"a\": 1, \"a\": 2}", "{\"a\":1,\"a\":2}", "{\"b\":1,\"a\":2}",
          "{\"a\": 2, \"b\": 1}", "1", "1.0", "null", "\"x\""};
}

std::string quoted_text(std::string_view text, bool backslashes) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || (backslashes && c == '\\')) out += c;
    out += c;
  }
  return out + "'";
}

std::vector<std::string> quoted_all(const std::vector<std::string>& texts, bool backslashes,
                                    std::string_view cast = "") {
  std::vector<std::string> out;
  for (const std::string& t : texts) out.push_back(quoted_text(t, backslashes) + std::string(cast));
  return out;
}

// Edge texts of every text column; NUL only where the engine keeps it.
std::vector<std::string> edge_texts() {
  return {"", "plain", "NULL", "5", "-0.0", "1e3", "007", "12345678901234567890", "inf", "nan",
          "\\x00", "\\x5c78", "it's \"quoted\"", "back\\slash\\", "line\nfeed", "cr\rlf\r\n",
          " lead and trail ", every_plane(), every_control(), "[1, 2]", "{\"a\":1}",
          "2024-02-29", "true"};
}

// Keys that are distinct under any collation the engines use by default.
std::vector<std::string> key_texts() {
  return {"", "plain", "5", "007", "12345678901234567890", "\\x00", "it's", "back\\slash",
          "caf\xc3\xa9", "\xf0\x9f\x9a\x80", "line\nfeed", "[1]", "inf", "zz"};
}

std::vector<ColumnType> postgres_types() {
  const auto pg = [](std::vector<std::string> texts, std::string_view cast) {
    return quoted_all(texts, false, cast);
  };
  std::vector<std::string> texts = edge_texts();
  texts.push_back(std::string(70000, 'y'));
  return {
      {"int4", {"0", "-2147483648", "2147483647", "-1"}, {"0", "-2147483648", "2147483647", "7", "-1", "12"}},
      {"int8", {"-9223372036854775808", "9223372036854775807", "0"},
       {"-9223372036854775808", "9223372036854775807", "0", "3"}},
      {"int2", {"-32768", "32767", "0"}, {}},
      {"numeric", pg({"0", "-0.5", "1.50", "NaN", "Infinity", "-Infinity",
                      "12345678901234567890.12345678901234567890", "-" + std::string(400, '9')},
                     "::numeric"),
       pg({"0", "-0.5", "1.50", "2", "12345678901234567890.125", "-" + std::string(100, '9')}, "::numeric")},
      {"numeric(6,2)", {"-9999.99", "9999.99", "0.00", "1.5"}, {}},
      {"float8", pg({"0", "-0", "NaN", "Infinity", "-Infinity", "1.7976931348623157e308", "5e-324", "0.1",
                     "123456789.123456789", "1e21"},
                    "::float8"),
       {}},
      {"float4", pg({"0", "NaN", "-Infinity", "3.4028235e38", "1e-45", "0.1", "16777217"}, "::float4"), {}},
      {"bool", {"true", "false"}, {}},
      {"text", pg(texts, "::text"), pg(key_texts(), "::text")},
      {"varchar(30)", pg({"", "abc", "5", "\\x00", " x "}, "::varchar"), pg({"", "abc", "5", "\\x00", " x", "x "}, "")},
      {"bpchar(5)", pg({"ab", "", "abcde", " x"}, ""), {}},
      {"bytea", pg({"\\x", "\\x00", "\\x00ff00", "\\x5c78", "\\xdeadbeef00"}, "::bytea") ,
       pg({"\\x", "\\x00", "\\x0000", "\\xff", "\\x5c78"}, "::bytea")},
      {"date", pg({"4713-01-01 BC", "0001-01-01", "2000-02-29", "9999-12-31", "10000-01-01", "infinity", "-infinity"},
                  "::date"),
       pg({"4713-01-01 BC", "0001-01-01", "2000-02-29", "9999-12-31", "infinity", "-infinity"}, "::date")},
      {"time", pg({"00:00:00", "23:59:59.999999", "24:00:00", "12:34:56.5"}, "::time"), {}},
      {"timetz", pg({"00:00:00+15:59", "24:00:00-15:59", "12:00:00+05:30"}, "::timetz"), {}},
      {"timestamp", pg({"4713-11-24 00:00:00 BC", "0001-01-01 00:00:00", "2000-01-01 00:00:00.5",
                        "294276-12-31 23:59:59.999999", "infinity", "-infinity"},
                       "::timestamp"),
       {}},
      {"timestamptz", pg({"2000-01-01 12:00:00+05:30", "1999-12-31 23:59:59.999999+00", "0044-03-15 12:00:00+00 BC",
                          "2024-03-31 02:30:00+02", "infinity", "-infinity"},
                         "::timestamptz"),
       pg({"2000-01-01 12:00:00+05:30", "2000-01-01 06:30:00.000001+00", "0044-03-15 12:00:00+00 BC",
           "infinity", "-infinity"},
          "::timestamptz")},
      // Of distinct spans: intervals of one span are one value to the compare.
      {"interval", pg({"178000000 years", "1 mon -1 days 00:00:00.000001", "0", "-1 years -2 mons +3 days -04:05:06.5"},
                      "::interval"),
       {}},
      {"json", pg({"{}", "  {\"b\" : 1 }  ", "{\"a\":[1,2,\"x\\u0000\"]}", "null", "1e400"}, "::json"), {}},
      {"jsonb", pg({"{\"a\": 1}", "[]", "null", "{\"k\": 1.50}", "\"5\""}, "::jsonb"), {}},
      {"uuid", pg({"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"}, "::uuid"),
       pg({"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
          "::uuid")},
      {"inet", pg({"0.0.0.0", "10.1.2.3/8", "::ffff:1.2.3.4", "2001:db8::1/64"}, "::inet"), {}},
      {"int4[]", pg({"{}", "{1,NULL}", "{{1,2},{3,4}}"}, "::int4[]"), {}},
      {"text[]", pg({"{}", "{\"a,b\",NULL,\"\",\"NULL\"}"}, "::text[]"), {}},
      {"int4range", pg({"[1,5)", "empty", "(,)"}, "::int4range"), {}},
      {"bit(3)", pg({"101", "000"}, "::bit(3)"), {}},
      {"xml", pg({"<a>x</a>", "plain text"}, "::xml"), {}},
  };
}

std::vector<ColumnType> mariadb_types() {
  const auto my = [](std::vector<std::string> texts) { return quoted_all(texts, true); };
  std::vector<std::string> texts = edge_texts();
  texts.push_back(std::string("nul\0byte", 8));
  texts.push_back(std::string(70000, 'y'));
  return {
      {"INT", {"-2147483648", "2147483647", "0"}, {"-2147483648", "2147483647", "0", "7", "-1"}},
      {"BIGINT UNSIGNED", {"18446744073709551615", "0"}, {"18446744073709551615", "0", "9223372036854775808", "5"}},
      {"TINYINT", {"-128", "127", "0"}, {}},
      {"BOOLEAN", {"true", "false"}, {}},
      {"DECIMAL(65,30)",
       {"-99999999999999999999999999999999999.999999999999999999999999999999", "0",
        "0.000000000000000000000000000001", "-0.5"},
       {"-0.5", "0", "0.000000000000000000000000000001", "12345678901234567890.125"}},
      {"DOUBLE", {"0", "-0e0", "1.7976931348623157e308", "4.9e-324", "0.1", "1e21", "123456789.123456789"}, {}},
      {"FLOAT", {"0", "-1.5", "3.40282e38", "1e-45", "0.1", "16777217"}, {}},
      {"VARCHAR(200)", my(texts), my(key_texts())},
      {"TEXT", my(texts), {}},
      {"CHAR(10)", my({"a", "", " lead", "\xf0\x9f\x98\x80"}), {}},
      {"VARCHAR(60) CHARACTER SET latin1", my({"", "caf\xc3\xa9 \xc2\xa3", "it's \\ \"q\""}), {}},
      {"VARBINARY(20)", {"x''", "x'00'", "x'00ff00'", "x'5c78'", "'text'"}, {"x''", "x'00'", "x'0000'", "x'ff'", "x'5c78'"}},
      {"BLOB", {"x''", "x'00'", "x'5c7830303030'", "REPEAT(x'00ff', 40000)"}, {}},
      {"BINARY(4)", {"x'00000000'", "x'ff00ff00'", "'ab'"}, {}},
      {"DATE", {"'1000-01-01'", "'9999-12-31'", "'2024-02-29'", "'0000-00-00'", "'2024-00-00'"},
       {"'1000-01-01'", "'9999-12-31'", "'2024-02-29'", "'0001-01-01'"}},
      {"DATETIME(6)", {"'1000-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'", "'0000-00-00 00:00:00'",
                       "'2024-02-29 12:34:56.000001'"},
       {}},
      {"TIMESTAMP(6) NULL", {"'1970-01-01 00:00:01'", "'2038-01-19 03:14:07.999999'", "'0000-00-00 00:00:00'"}, {}},
      {"TIME(6)", {"'-838:59:59.999999'", "'838:59:59'", "'00:00:00'", "'-00:00:00.000001'"}, {}},
      {"YEAR", {"1901", "2155", "0"}, {}},
      {"BIT(8)", {"b'0'", "b'11111111'", "b'1010'"}, {}},
      {"ENUM('a','b c','','x,y')", {"'a'", "'b c'", "''", "'x,y'"}, {}},
      {"SET('x','y')", {"''", "'x,y'", "'y'"}, {}},
      {"JSON", {"'{\"a\": [1, null]}'", "'\"s\"'", "'[]'", "'  {\"b\" :1.50 }  '", "'null'"}, {}},
      {"UUID", {"'00000000-0000-0000-0000-000000000000'", "'ffffffff-ffff-ffff-ffff-ffffffffffff'"}, {}},
      {"INET6", {"'::'", "'::ffff:1.2.3.4'", "'2001:db8::1'"}, {}},
  };
}

std::vector<ColumnType> sqlite_types() {
  std::vector<std::string> texts = quoted_all(edge_texts(), false);
  texts.push_back("printf('%.*c', 70000, 'y')");
  // A column without a type keeps each value's storage class: texts that
  // look like numbers or like the grid's hex form of bytes, and bytes.
  const std::vector<std::string> untyped = {
      "5", "-5", "2.5", "'5'", "'5x'", "x'00ff00'", "x'00'", "'text'", "''", "1e300", "0.1",
      "'12345678901234567890'", "12345678901234567890", "'1.50'", "'007'", "'\\x00'", "'\\x00ff'",
      "'inf'", "'-0.0'", "9e999", "'2024-02-29'", "'NULL'", "1", "1.0", "'1'", "'1.0'", "x'31'"};
  return {
      {"INTEGER", {"0", "-1", "9223372036854775807", "-9223372036854775808", "'12'"},
       {"0", "-1", "9223372036854775807", "-9223372036854775808", "12"}},
      {"REAL", {"0.0", "'-0.0'", "1.5", "1e300", "-1e-300", "4.9e-324", "1.7976931348623157e308", "9e999",
                "-9e999", "0.1", "123456789.123456789"},
       {}},
      {"NUMERIC", {"0", "1.5", "12345678901234567890", "-7", "'1e3'", "'abc'"}, {}},
      {"TEXT", texts, quoted_all(key_texts(), false)},
      // SQLite takes no key of blob affinity. A text that looks like the
      // grid's hex form of bytes stays a text.
      {"BLOB", {"x''", "x'00'", "x'00ff00'", "x'5c78'", "'text in blob'", "5", "zeroblob(70000)", "'\\x00'", "'\\x'"}, {}},
      {"", untyped,
       {"5", "'5'", "-5", "2.5", "'5x'", "x'00'", "'\\x00'", "'12345678901234567890'", "'007'", "'inf'",
        "''", "x'5c7830'"}},
      {"JSON", {"'{\"a\": [1, null]}'", "'[]'", "'5'", "'null'"}, {}},
      {"DATE", {"'2024-02-29'", "'0001-01-01'", "'9999-12-31'"}, {}},
      {"BOOLEAN", {"1", "0", "'t'"}, {}},
  };
}

std::vector<ColumnType> duckdb_types() {
  const auto dk = [](std::vector<std::string> texts, std::string_view cast) {
    return quoted_all(texts, false, cast);
  };
  std::vector<std::string> texts = edge_texts();
  texts.push_back(std::string(70000, 'y'));
  return {
      {"INTEGER", {"-2147483648", "2147483647", "0"}, {"-2147483648", "2147483647", "0", "7"}},
      {"BIGINT", {"-9223372036854775808", "9223372036854775807"}, {"-9223372036854775808", "9223372036854775807", "1"}},
      {"HUGEINT", {"-170141183460469231731687303715884105728", "170141183460469231731687303715884105727"}, {}},
      {"UBIGINT", {"18446744073709551615", "0"}, {}},
      {"BOOLEAN", {"true", "false"}, {}},
      {"DOUBLE", {"0.0", "'-0.0'::DOUBLE", "0.1", "'nan'::DOUBLE", "'inf'::DOUBLE", "'-inf'::DOUBLE",
                  "1.7976931348623157e308", "5e-324"},
       {}},
      {"FLOAT", {"1.5", "'nan'::FLOAT", "3.4028235e38"}, {}},
      {"DECIMAL(38,10)", {"0", "-0.0000000001", "9999999999999999999999999999.9999999999"},
       {"0", "-0.0000000001", "9999999999999999999999999999.9999999999", "1.5"}},
      {"VARCHAR", dk(texts, ""), dk(key_texts(), "")},
      {"BLOB", {"''::BLOB", "'\\x00\\xFF'::BLOB", "'abc'::BLOB", "'\\x00'::BLOB"},
       {"''::BLOB", "'\\x00'::BLOB", "'\\x00\\x00'::BLOB", "'\\xFF'::BLOB"}},
      {"DATE", dk({"2024-02-29", "0001-01-01", "9999-12-31", "infinity", "-infinity"}, "::DATE"),
       dk({"2024-02-29", "0001-01-01", "9999-12-31", "infinity"}, "::DATE")},
      {"TIME", dk({"00:00:00", "23:59:59.999999"}, "::TIME"), {}},
      {"TIMESTAMP", dk({"2024-02-29 12:34:56.123456", "0001-01-01 00:00:00", "9999-12-31 23:59:59.999999"},
                       "::TIMESTAMP"),
       {}},
      {"TIMESTAMPTZ", dk({"2024-02-29 12:34:56.5+00", "2000-01-01 12:00:00+05:30"}, "::TIMESTAMPTZ"), {}},
      {"INTERVAL", {"INTERVAL 1 YEAR + INTERVAL 2 MONTH + INTERVAL 3 DAY", "INTERVAL '-1 second'"}, {}},
      {"UUID", dk({"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"}, "::UUID"),
       dk({"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"}, "::UUID")},
      {"INTEGER[]", {"[]", "[1, 2]", "[3, NULL]"}, {}},
      {"VARCHAR[]", {"['a', 'b,c', '', NULL]"}, {}},
      {"STRUCT(a INTEGER, s VARCHAR)", {"{'a': 1, 's': 'x y'}", "{'a': NULL, 's': NULL}"}, {}},
      {"MAP(VARCHAR, INTEGER)", {"MAP {'k': 1}", "MAP {}"}, {}},
  };
}

// A shell command's output and whether it succeeded.
struct Ran {
  bool ok = false;
  std::string out;
};
Ran shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  std::array<char, 65536> buf;
  Ran ran;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) ran.out.append(buf.data(), n);
  ran.ok = ::pclose(pipe) == 0;
  return ran;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Hex digits back to text, with bytes that do not print escaped.
std::string readable_hex(std::string_view hex) {
  std::string out;
  const auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const auto c = static_cast<unsigned char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  if (out.size() > 120) out = out.substr(0, 120) + fmt::format("…({} bytes)", hex.size() / 2);
  return out;
}

// A reader's line: fields "N" (NULL), "h" and the hex of the value's text,
// "m" and an md5, or a storage class, ":" and hex.
std::string readable(std::string_view line) {
  std::string out;
  std::size_t from = 0;
  while (from <= line.size()) {
    std::size_t end = line.find('|', from);
    if (end == std::string_view::npos) end = line.size();
    std::string_view field = line.substr(from, end - from);
    if (!out.empty()) out += " | ";
    const std::size_t colon = field.find(':');
    if (field == "N" || field == "null:") out += "NULL";
    else if (field.starts_with('h')) out += "'" + readable_hex(field.substr(1)) + "'";
    else if (colon != std::string_view::npos) out += std::string(field.substr(0, colon)) + " '" + readable_hex(field.substr(colon + 1)) + "'";
    else out += std::string(field);
    from = end + 1;
  }
  return out;
}

// One engine under the oracle: the saved connection the compare uses, a
// session for setting up, its independent reader and its own client.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual const char* name() const = 0;
  virtual std::vector<ColumnType> types() const = 0;
  // The table's name in SQL.
  virtual std::string table(const std::string& name) const = 0;
  // The side of a compare as the screen sends it.
  virtual std::string side(const std::string& name) const = 0;
  // The reader's text of one value, as an expression of the column.
  virtual std::string exact(const std::string& column) const = 0;
  virtual std::string join_fields(const std::vector<std::string>& fields) const {
    std::string out = "concat_ws('|'";
    for (const std::string& f : fields) out += ", " + f;
    return out + ")";
  }
  virtual std::string insert_ignoring(const std::string& table, const std::string& values) const = 0;
  virtual std::string primary_key(const std::vector<std::string>& keys, const std::vector<std::string>& types) const {
    (void)types;
    return fmt::format("PRIMARY KEY ({})", fmt::join(keys, ", "));
  }
  virtual std::vector<ColumnPair> column_pairs() const { return {}; }
  // The reader's lines of a read.
  virtual Ran read(const std::string& sql) = 0;
  // Runs a script file in the engine's own client.
  virtual Ran run_script(const std::filesystem::path& path) = 0;

  // Runs one statement on the set-up session; false with the error.
  bool exec(const std::string& sql, std::string* error = nullptr) {
    auto live = db->commands.fixture.state->get_session(session);
    if (!live) {
      if (error) *error = live.error().message;
      return false;
    }
    auto done = live->engine().execute(sql, {}, 100, 120);
    if (!done && error) *error = done.error().message;
    return done.has_value();
  }

  SqliteCommands* db = nullptr;
  std::filesystem::path dir;
  std::string connection;
  std::string session;
};

class PostgresBackend final : public Backend {
 public:
  const char* name() const override { return "postgres"; }
  std::vector<ColumnType> types() const override { return postgres_types(); }
  std::vector<ColumnPair> column_pairs() const override {
    return {
        {"int4", "int4 GENERATED ALWAYS AS (7) STORED", {"1", "7", "NULL"}, true, ""},
        {"int4", "int4 GENERATED ALWAYS AS IDENTITY", {"1", "2", "3", "50"}, false, " OVERRIDING SYSTEM VALUE"},
        {"json", "json", quoted_all(json_texts(), false), false, ""},
        {"jsonb", "jsonb", quoted_all(json_texts(), false), false, ""},
        {"jsonb", "json", quoted_all(json_texts(), false), false, ""},
    };
  }
  std::string table(const std::string& name) const override { return schema + "." + name; }
  std::string side(const std::string& name) const override {
    return fmt::format(R"({{"connection_id":"{}","database":"postgres","schema":"{}","table":"{}"}})", connection,
                       schema, name);
  }
  std::string exact(const std::string& c) const override {
    return fmt::format("coalesce('h' || encode(convert_to({}::text, 'UTF8'), 'hex'), 'N')", c);
  }
  std::string insert_ignoring(const std::string& t, const std::string& values) const override {
    return fmt::format("INSERT INTO {} VALUES ({}) ON CONFLICT DO NOTHING", t, values);
  }
  std::string psql() const {
    return fmt::format("PGTZ=Asia/Kathmandu PGHOST={} PGPORT={} PGUSER=postgres PGDATABASE=postgres psql -X -q -v ON_ERROR_STOP=1",
                       env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST"), env_text("CV_PG_PORT"));
  }
  Ran read(const std::string& sql) override {
    write_file(dir / "read.sql", sql + ";\n");
    return shell(psql() + " -At -f '" + (dir / "read.sql").string() + "'");
  }
  Ran run_script(const std::filesystem::path& path) override {
    // As a user runs it: the script holds its own transaction.
    return shell(psql() + " -f '" + path.string() + "'");
  }
  std::string schema;
};

class MariadbBackend final : public Backend {
 public:
  const char* name() const override { return "mariadb"; }
  std::vector<ColumnType> types() const override { return mariadb_types(); }
  std::vector<ColumnPair> column_pairs() const override {
    return {
        {"int", "int AS (7) VIRTUAL", {"1", "7", "NULL"}, true, ""},
        {"int", "int AS (7) PERSISTENT", {"1", "7", "NULL"}, true, ""},
        {"int UNIQUE", "int AUTO_INCREMENT UNIQUE", {"0", "1", "2", "50"}, false, "", true},
        {"json", "json", quoted_all(json_texts(), true), false, ""},
    };
  }
  std::string table(const std::string& name) const override { return database + "." + name; }
  std::string side(const std::string& name) const override {
    return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":null,"table":"{}"}})", connection, database,
                       name);
  }
  std::string exact(const std::string& c) const override {
    return fmt::format("coalesce(concat('h', hex(cast({} as binary))), 'N')", c);
  }
  std::string insert_ignoring(const std::string& t, const std::string& values) const override {
    return fmt::format("INSERT IGNORE INTO {} VALUES ({})", t, values);
  }
  std::string client() const {
    return fmt::format("MYSQL_PWD='{}' mariadb --no-defaults --protocol=tcp -h '{}' -P '{}' -u '{}' '{}'", password,
                       host, port, user, database);
  }
  Ran read(const std::string& sql) override {
    write_file(dir / "read.sql", sql + ";\n");
    return shell(client() + " --batch --skip-column-names --raw < '" + (dir / "read.sql").string() + "'");
  }
  Ran run_script(const std::filesystem::path& path) override {
    return shell(client() + " < '" + path.string() + "'");
  }
  std::string database;
  std::string host = env_text("CV_MARIADB_HOST");
  std::string port = env_text("CV_MARIADB_PORT");
  std::string user = env_text("CV_MARIADB_USER");
  std::string password = env_text("CV_MARIADB_PASSWORD");
  // The folder of a server of the test's own, if it runs one.
  std::string spare;
};

// SQLite, and libSQL and D1, whose stand-ins keep their rows in a SQLite
// file the same client reads.
class SqliteBackend final : public Backend {
 public:
  explicit SqliteBackend(const char* kind = "sqlite") : kind_(kind) {}
  const char* name() const override { return kind_; }
  // A REAL infinity has no JSON number, so the HTTP engines' servers cannot
  // send it: left out there.
  std::vector<ColumnType> types() const override {
    std::vector<ColumnType> out = sqlite_types();
    if (std::string_view(kind_) == "sqlite") return out;
    for (ColumnType& t : out) {
      std::erase_if(t.values, [](const std::string& v) { return v == "9e999" || v == "-9e999"; });
    }
    return out;
  }
  // Columns the target computes and JSON kept as text: SQLite's own file only.
  std::vector<ColumnPair> column_pairs() const override {
    if (std::string_view(kind_) != "sqlite") return {};
    return {
        {"int", "int GENERATED ALWAYS AS (7) VIRTUAL", {"1", "7", "NULL"}, true, ""},
        {"int", "int GENERATED ALWAYS AS (7) STORED", {"1", "7", "NULL"}, true, ""},
        {"JSON", "JSON", quoted_all(json_texts(), false), false, ""},
    };
  }
  std::string table(const std::string& name) const override { return "\"" + name + "\""; }
  std::string side(const std::string& name) const override {
    return fmt::format(R"({{"connection_id":"{}","database":"main","schema":null,"table":"{}"}})", connection, name);
  }
  // The storage class and the exact bytes; a REAL with all its digits.
  std::string exact(const std::string& c) const override {
    return fmt::format("typeof({0}) || ':' || hex(CASE typeof({0}) WHEN 'real' THEN printf('%!.17g', {0}) ELSE {0} END)", c);
  }
  std::string join_fields(const std::vector<std::string>& fields) const override {
    return fmt::format("{}", fmt::join(fields, " || '|' || "));
  }
  std::string insert_ignoring(const std::string& t, const std::string& values) const override {
    return fmt::format("INSERT OR IGNORE INTO {} VALUES ({})", t, values);
  }
  Ran read(const std::string& sql) override {
    write_file(dir / "read.sql", sql + ";\n");
    return shell(fmt::format("sqlite3 -batch -noheader -list '{}' < '{}'", file, (dir / "read.sql").string()));
  }
  Ran run_script(const std::filesystem::path& path) override {
    return shell(fmt::format("sqlite3 -bail '{}' < '{}'", file, path.string()));
  }
  std::string file;

 private:
  const char* kind_;
};

// DuckDB has no client on the test machines: its reader is a connection of
// its own whose query returns each value's text, and its script runs there.
class DuckdbBackend final : public Backend {
 public:
  const char* name() const override { return "duckdb"; }
  std::vector<ColumnType> types() const override { return duckdb_types(); }
  std::vector<ColumnPair> column_pairs() const override {
    return {
        {"JSON", "JSON", quoted_all(json_texts(), false), false, ""},
        {"INTEGER", "INTEGER GENERATED ALWAYS AS (7) VIRTUAL", {"1", "7", "NULL"}, true, ""},
    };
  }
  std::string table(const std::string& name) const override { return "\"" + name + "\""; }
  std::string side(const std::string& name) const override {
    return fmt::format(R"({{"connection_id":"{}","database":"oracle","schema":"main","table":"{}"}})", connection,
                       name);
  }
  std::string exact(const std::string& c) const override {
    return fmt::format(
        "coalesce(CASE WHEN strlen(CAST({0} AS VARCHAR)) > 1000 THEN 'm' || md5(CAST({0} AS VARCHAR)) "
        "ELSE 'h' || hex(CAST({0} AS VARCHAR)) END, 'N')",
        c);
  }
  std::string insert_ignoring(const std::string& t, const std::string& values) const override {
    return fmt::format("INSERT OR IGNORE INTO {} VALUES ({})", t, values);
  }
  Ran read(const std::string& sql) override {
    Ran ran;
    json::Value reply = db->ok("run_sql", SqliteCommands::run_args(reader, sql));
    const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
    if (!outcome.find("error")->is_null()) return {false, json::to_json(*outcome.find("error"))};
    for (const json::Value& row : outcome.find("result")->find("rows")->as_array()) {
      const json::Value* text = row.as_array().front().find("value");
      ran.out += (text ? text->as_string() : std::string("?")) + "\n";
    }
    ran.ok = true;
    return ran;
  }
  Ran run_script(const std::filesystem::path& path) override {
    std::ifstream in(path, std::ios::binary);
    const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json::Value reply = db->ok("run_sql", SqliteCommands::run_args(reader, script, R"({"acknowledged":true})"));
    Ran ran{true, {}};
    for (const json::Value& outcome : reply.find("value")->find("outcomes")->as_array()) {
      if (!outcome.find("error")->is_null()) {
        ran.ok = false;
        ran.out += json::to_json(*outcome.find("error")) + "\n";
      }
    }
    return ran;
  }
  std::string reader;
};

// One generated pair: the statements that make the source and the target.
struct Pair {
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::size_t keys = 0;
  std::vector<std::string> source_sql;
  std::vector<std::string> target_sql;
  // How the screen is used: 0 its defaults, 1 a column's Compare box
  // cleared, 2 a column's Key box ticked.
  int mode = 0;
  std::size_t toggled = 0;
  // Across engines: which columns may be ticked as a key, and the
  // statements that make, on the target's engine, table `want` holding the
  // source's rows as that engine writes them.
  std::vector<bool> keyable;
  std::vector<std::string> want_sql;
  // The columns the target computes.
  std::vector<std::string> computed{};
};

// A pair's columns: its `pair.keys` keys of the types that can be keys,
// then others of any; with how the screen is used and the column it toggles.
template <typename Type, typename Name>
std::vector<const Type*> draw_columns(std::mt19937_64& rng, const std::vector<Type>& all, Pair& pair, Name name) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::size_t> keyable;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].keys.empty()) keyable.push_back(i);
  }
  std::vector<const Type*> columns;
  for (std::size_t k = 0; k < pair.keys; ++k) {
    columns.push_back(&all[keyable[pick(keyable.size())]]);
    pair.names.push_back(fmt::format("k{}", k));
  }
  const std::size_t others = 2 + pick(5);
  for (std::size_t c = 0; c < others; ++c) {
    columns.push_back(&all[pick(all.size())]);
    pair.names.push_back(fmt::format("c{}", c));
  }
  for (const Type* c : columns) {
    pair.types.push_back(name(*c));
    pair.keyable.push_back(!c->keys.empty());
  }
  pair.mode = static_cast<int>(pick(3));
  pair.toggled = pair.keys + pick(others);
  return columns;
}

Pair generate(const Backend& backend, std::uint64_t seed) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 17);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  const std::vector<ColumnType> all = backend.types();
  Pair pair;
  pair.keys = 1 + pick(3) / 2 + (chance(15) ? 1 : 0);
  const std::vector<const ColumnType*> columns =
      draw_columns(rng, all, pair, [](const ColumnType& c) { return c.type; });
  const std::size_t others = columns.size() - pair.keys;
  // The column pairs draw from a stream of their own.
  std::mt19937_64 more(seed * 0xD1B54A32D192ED03ull + 5);
  const auto pick_more = [&](std::size_t n) { return static_cast<std::size_t>(more() % n); };
  const std::vector<ColumnPair> kinds = backend.column_pairs();
  std::vector<const ColumnPair*> extras;
  if (!kinds.empty()) {
    std::vector<std::size_t> order(kinds.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), more);
    for (std::size_t i = 0, n = pick_more(3); i < n && i < order.size(); ++i) extras.push_back(&kinds[order[i]]);
  }
  std::string own_values;
  for (const ColumnPair* e : extras) {
    if (!e->own_values.empty()) own_values = e->own_values;
  }
  // Rows of the target that hold each other's values of a NOT NULL unique
  // column (a cycle, or a chain into a value no row held), from a stream of
  // its own: the apply must park them, on the engines that can.
  std::mt19937_64 swaps(seed * 0x94D049BB133111EBull + 11);
  const std::string engine = backend.name();
  const bool swapping = (engine == "postgres" || engine == "mariadb") && swaps() % 100 < 40;

  std::vector<std::string> defs;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    defs.push_back(pair.names[i] + " " + columns[i]->type + (i < pair.keys ? " NOT NULL" : ""));
  }
  const std::vector<std::string> key_names(pair.names.begin(), pair.names.begin() + static_cast<long>(pair.keys));
  const std::vector<std::string> key_types(pair.types.begin(), pair.types.begin() + static_cast<long>(pair.keys));
  defs.push_back(backend.primary_key(key_names, key_types));
  const auto create = [&](const std::string& name) {
    std::vector<std::string> all_defs(defs.begin(), defs.end() - 1);
    for (std::size_t e = 0; e < extras.size(); ++e) {
      all_defs.push_back(fmt::format("x{} {}", e, name == "src" ? extras[e]->source_type : extras[e]->target_type));
    }
    if (swapping) all_defs.push_back("sw int NOT NULL UNIQUE");
    all_defs.push_back(defs.back());
    return fmt::format("CREATE TABLE {} ({})", backend.table(name), fmt::join(all_defs, ", "));
  };
  // The target's columns a row of it is made with, and a row's values of the
  // column pairs for either side.
  std::vector<std::string> target_columns = pair.names;
  for (std::size_t e = 0; e < extras.size(); ++e) {
    if (!extras[e]->computed) target_columns.push_back(fmt::format("x{}", e));
  }
  if (swapping) target_columns.push_back("sw");
  const std::string target_list = fmt::format("{}", fmt::join(target_columns, ", "));
  // Each row's own value of the swapped column: the source's rows number
  // theirs from 0, the target's own rows from 1000.
  std::size_t swap_numbers = 0;
  const auto with_swap = [&](std::string values, bool target) {
    if (swapping) values += fmt::format(", {}", (target ? 1000 : 0) + swap_numbers++);
    return values;
  };
  const auto extra_value = [&](std::size_t e) {
    const std::vector<std::string>& from = extras[e]->values;
    return from[pick_more(from.size())];
  };
  const auto with_extras = [&](std::string values, bool target) {
    for (std::size_t e = 0; e < extras.size(); ++e) {
      if (target && extras[e]->computed) continue;
      values += ", " + extra_value(e);
    }
    return values;
  };
  const auto value_of = [&](std::size_t column) -> std::string {
    const ColumnType& c = *columns[column];
    if (column >= pair.keys && chance(12)) return "NULL";
    const std::vector<std::string>& from = column < pair.keys ? c.keys : c.values;
    return from[pick(from.size())];
  };
  std::vector<std::string> last_values;
  const auto row_values = [&](std::vector<std::string>& key) {
    std::vector<std::string> values;
    key.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      values.push_back(value_of(i));
      if (i < pair.keys) key.push_back(values.back());
    }
    last_values = values;
    return fmt::format("{}", fmt::join(values, ", "));
  };
  const auto where = [&](const std::vector<std::string>& key) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < key.size(); ++i) parts.push_back(fmt::format("{} = {}", pair.names[i], key[i]));
    return fmt::format("{}", fmt::join(parts, " AND "));
  };

  pair.source_sql.push_back(fmt::format("DROP TABLE IF EXISTS {}", backend.table("src")));
  pair.source_sql.push_back(create("src"));
  std::vector<std::vector<std::string>> keys;
  std::vector<std::vector<std::string>> source_values;
  const std::size_t rows = 3 + pick(12);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<std::string> key;
    const std::string values = with_swap(with_extras(row_values(key), false), false);
    pair.source_sql.push_back(backend.insert_ignoring(backend.table("src"), values));
    // A repeated key is not inserted again: its row holds the first values.
    const auto first = std::find(keys.begin(), keys.end(), key);
    source_values.push_back(first == keys.end() ? last_values : source_values[first - keys.begin()]);
    keys.push_back(key);
  }
  pair.target_sql.push_back(fmt::format("DROP TABLE IF EXISTS {}", backend.table("tgt")));
  pair.target_sql.push_back(create("tgt"));
  pair.target_sql.push_back(fmt::format("INSERT INTO {} ({}){} SELECT {} FROM {}", backend.table("tgt"), target_list,
                                        own_values, target_list, backend.table("src")));
  std::vector<std::size_t> kept_rows;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    const std::vector<std::string>& key = keys[r];
    if (chance(20)) {
      pair.target_sql.push_back(fmt::format("DELETE FROM {} WHERE {}", backend.table("tgt"), where(key)));
      continue;
    }
    // The first row of each key is the one the tables hold.
    if (std::find(keys.begin(), keys.begin() + static_cast<long>(r), key) == keys.begin() + static_cast<long>(r)) {
      kept_rows.push_back(r);
    }
    if (chance(40)) {
      const std::size_t column = pair.keys + pick(others);
      const std::string value = value_of(column);
      const bool equal_value = same_number_otherwise(columns[column]->type, value, source_values[r][column]);
      if (!equal_value) {
        pair.target_sql.push_back(fmt::format("UPDATE {} SET {} = {} WHERE {}", backend.table("tgt"),
                                              pair.names[column], value, where(key)));
      }
    }
  }
  if (swapping && kept_rows.size() >= 2) {
    // Every value moved out of the way first, then each chosen row takes
    // the next one's: the last takes the first's, or (a chain) one above
    // every value the source holds.
    std::shuffle(kept_rows.begin(), kept_rows.end(), swaps);
    const std::size_t moved = 2 + swaps() % (kept_rows.size() - 1);
    const bool chain = swaps() % 2 == 0;
    pair.target_sql.push_back(fmt::format("UPDATE {} SET sw = -1 - sw", backend.table("tgt")));
    for (std::size_t i = 0; i < kept_rows.size(); ++i) {
      const std::size_t row = kept_rows[i];
      const std::size_t value = i >= moved ? row
                                : i + 1 < moved ? kept_rows[i + 1]
                                : chain ? 500 : kept_rows[0];
      pair.target_sql.push_back(
          fmt::format("UPDATE {} SET sw = {} WHERE {}", backend.table("tgt"), value, where(keys[row])));
    }
  }
  const std::size_t extra = pick(4);
  for (std::size_t r = 0; r < extra; ++r) {
    std::vector<std::string> key;
    const std::string values = with_swap(with_extras(row_values(key), true), true);
    pair.target_sql.push_back(
        backend.insert_ignoring(fmt::format("{} ({}){}", backend.table("tgt"), target_list, own_values), values));
  }
  for (const std::vector<std::string>& key : keys) {
    for (std::size_t e = 0; e < extras.size(); ++e) {
      if (extras[e]->computed || extras[e]->unique || pick_more(100) >= 30) continue;
      pair.target_sql.push_back(fmt::format("UPDATE {} SET x{} = {} WHERE {}", backend.table("tgt"), e, extra_value(e),
                                            where(key)));
    }
  }
  for (std::size_t e = 0; e < extras.size(); ++e) {
    pair.names.push_back(fmt::format("x{}", e));
    pair.types.push_back(extras[e]->source_type + " / " + extras[e]->target_type);
    if (extras[e]->computed) pair.computed.push_back(pair.names.back());
  }
  if (swapping) {
    pair.names.push_back("sw");
    pair.types.push_back("int NOT NULL UNIQUE (rows swap its values)");
  }
  return pair;
}

// A type both engines of a pair hold: its name on each side, and its values
// and keys as each side writes them (source first).
struct CrossType {
  std::string source_type;
  std::string target_type;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::pair<std::string, std::string>> keys;
};

using Forms = std::vector<std::pair<std::string, std::string>>;

Forms same_forms(const std::vector<std::string>& values) {
  Forms out;
  for (const std::string& v : values) out.emplace_back(v, v);
  return out;
}

// Texts written by each side's quoting (backslashes doubled for MariaDB).
Forms text_forms(const std::vector<std::string>& texts, bool source_backslashes, bool target_backslashes) {
  Forms out;
  for (const std::string& t : texts) out.emplace_back(quoted_text(t, source_backslashes), quoted_text(t, target_backslashes));
  return out;
}

Forms swapped(Forms forms) {
  for (auto& [a, b] : forms) std::swap(a, b);
  return forms;
}

// PostgreSQL's and MariaDB's shared types, PostgreSQL's forms first.
std::vector<CrossType> postgres_mariadb_types() {
  const auto pg_maria_texts = [](const std::vector<std::string>& texts) { return text_forms(texts, false, true); };
  const auto both = [](std::vector<std::string> texts, std::string_view cast) {
    Forms out;
    for (const std::string& t : texts) out.emplace_back(quoted_text(t, false) + std::string(cast), quoted_text(t, true));
    return out;
  };
  return {
      {"int4", "INT", same_forms({"0", "-2147483648", "2147483647", "-1"}),
       same_forms({"0", "-2147483648", "2147483647", "7", "-1"})},
      {"int8", "BIGINT", same_forms({"-9223372036854775808", "9223372036854775807", "0"}),
       same_forms({"-9223372036854775808", "9223372036854775807", "0", "3"})},
      {"int2", "SMALLINT", same_forms({"-32768", "32767", "0"}), {}},
      {"numeric(20,5)", "DECIMAL(20,5)", same_forms({"0", "-12345.5", "123456789012345.12345", "1.5"}),
       same_forms({"0", "-12345.5", "123456789012345.12345", "1.5"})},
      {"float8", "DOUBLE", same_forms({"0", "0.1", "-1.5", "1e21", "123456789.123456789", "1.7976931348623157e308"}),
       {}},
      {"float4", "FLOAT", same_forms({"0", "0.1", "-2.5", "16777216", "1e-10", "3.5e20"}), {}},
      {"bool", "BOOLEAN", {{"true", "1"}, {"false", "0"}}, {}},
      {"text", "TEXT", pg_maria_texts(edge_texts()), {}},
      {"varchar(200)", "VARCHAR(200)", pg_maria_texts({"", "abc", "5", "\\x00", " x ", "caf\xc3\xa9"}),
       pg_maria_texts(key_texts())},
      {"date", "DATE", both({"2024-02-29", "1000-01-01", "9999-12-31"}, "::date"),
       both({"2024-02-29", "1000-01-01", "9999-12-31"}, "::date")},
      {"timestamp(6)", "DATETIME(6)",
       both({"2024-02-29 12:34:56.123456", "1000-01-01 00:00:00", "9999-12-31 23:59:59.999999"}, "::timestamp"), {}},
      {"time(6)", "TIME(6)", both({"00:00:00", "23:59:59.999999", "12:34:56.5"}, "::time"), {}},
      {"bytea", "BLOB", {{"'\\x'::bytea", "x''"}, {"'\\x00ff00'::bytea", "x'00ff00'"}, {"'\\x5c78'::bytea", "x'5c78'"}},
       {}},
      {"bytea", "VARBINARY(20)", {{"'\\x00'::bytea", "x'00'"}, {"'\\xdeadbeef'::bytea", "x'deadbeef'"}},
       {{"'\\x'::bytea", "x''"}, {"'\\x00'::bytea", "x'00'"}, {"'\\x0000'::bytea", "x'0000'"},
        {"'\\xff'::bytea", "x'ff'"}, {"'\\x5c78'::bytea", "x'5c78'"}}},
      {"uuid", "UUID", both({"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"}, "::uuid"),
       both({"00000000-0000-0000-0000-000000000000", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}, "::uuid")},
      {"jsonb", "JSON", both({"{\"a\": 1}", "[1, 2]", "null", "\"s\""}, "::jsonb"), {}},
      // An instant and MariaDB's TIMESTAMP of it as its UTC time, which the
      // set-up writes in UTC; truths and numbers either way.
      {"timestamptz", "TIMESTAMP(6) NULL",
       {{"'2000-01-01 12:00:00+05:30'::timestamptz", "'2000-01-01 06:30:00'"},
        {"'2024-02-29 23:59:59.5+00'::timestamptz", "'2024-02-29 23:59:59.5'"},
        {"'1999-12-31 23:59:59.999999-08'::timestamptz", "'2000-01-01 07:59:59.999999'"},
        {"'2038-01-19 03:14:07+00'::timestamptz", "'2038-01-19 03:14:07'"}},
       {}},
      {"bool", "INT", {{"true", "1"}, {"false", "0"}}, {}},
      {"int2", "BOOLEAN", same_forms({"0", "1", "127", "-128"}), {}},
  };
}

std::vector<CrossType> cross_types(const std::string& source, const std::string& target) {
  if (source == "postgres" && target == "mariadb") return postgres_mariadb_types();
  if (source == "mariadb" && target == "postgres") {
    std::vector<CrossType> out = postgres_mariadb_types();
    for (CrossType& t : out) {
      std::swap(t.source_type, t.target_type);
      t.values = swapped(t.values);
      t.keys = swapped(t.keys);
    }
    return out;
  }
  if (source == "sqlite" && target == "postgres") {
    return {
        {"INTEGER", "int8", same_forms({"0", "-1", "9223372036854775807", "-9223372036854775808"}),
         same_forms({"0", "-1", "9223372036854775807", "-9223372036854775808", "12"})},
        {"REAL", "float8", same_forms({"0.1", "1.5", "1e300", "-2.5", "123456789.123456789"}), {}},
        {"TEXT", "text", text_forms(edge_texts(), false, false), text_forms(key_texts(), false, false)},
        {"BLOB", "bytea", {{"x''", "'\\x'::bytea"}, {"x'00ff00'", "'\\x00ff00'::bytea"}, {"x'5c78'", "'\\x5c78'::bytea"}},
         {}},
        {"INTEGER", "int4", same_forms({"0", "-2147483648", "2147483647"}), same_forms({"0", "-2147483648", "5"})},
        {"NUMERIC", "numeric", same_forms({"0", "1.5", "-7", "123"}), {}},
    };
  }
  if (source == "duckdb" && target == "sqlite") {
    return {
        {"INTEGER", "INTEGER", same_forms({"-2147483648", "2147483647", "0"}), same_forms({"-2147483648", "0", "7"})},
        {"BIGINT", "INTEGER", same_forms({"-9223372036854775808", "9223372036854775807", "1"}),
         same_forms({"-9223372036854775808", "9223372036854775807", "1"})},
        {"DOUBLE", "REAL", same_forms({"0.1", "1.5", "-2.5", "1e300", "123456789.123456789"}), {}},
        {"VARCHAR", "TEXT", text_forms(edge_texts(), false, false), text_forms(key_texts(), false, false)},
        {"BLOB", "BLOB", {{"''::BLOB", "x''"}, {"'\\x00\\xFF'::BLOB", "x'00ff'"}, {"'abc'::BLOB", "x'616263'"}}, {}},
        {"DATE", "TEXT", {{"'2024-02-29'::DATE", "'2024-02-29'"}, {"'0001-01-01'::DATE", "'0001-01-01'"}},
         {{"'2024-02-29'::DATE", "'2024-02-29'"}, {"'0001-01-01'::DATE", "'0001-01-01'"},
          {"'9999-12-31'::DATE", "'9999-12-31'"}}},
        {"TIMESTAMP", "TEXT",
         {{"'2024-02-29 12:34:56.123456'::TIMESTAMP", "'2024-02-29 12:34:56.123456'"},
          {"'2000-01-01 00:00:00'::TIMESTAMP", "'2000-01-01 00:00:00'"}},
         {}},
    };
  }
  return {};
}

// A pair across two engines: the source on one, the target and the table
// the judge reads as the source's rows (`want`) on the other. Keys are never
// drawn twice, so no row is left out on one side only.
Pair generate_across(const Backend& from, const Backend& to, const std::vector<CrossType>& all, std::uint64_t seed) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 29);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  Pair pair;
  pair.keys = 1 + pick(3) / 2;
  const std::vector<const CrossType*> columns =
      draw_columns(rng, all, pair, [](const CrossType& c) { return c.target_type; });
  const std::size_t others = columns.size() - pair.keys;

  const auto create = [&](const Backend& b, const std::string& name, bool source) {
    std::vector<std::string> defs;
    std::vector<std::string> key_types;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const std::string& type = source ? columns[i]->source_type : columns[i]->target_type;
      defs.push_back(pair.names[i] + " " + type + (i < pair.keys ? " NOT NULL" : ""));
      if (i < pair.keys) key_types.push_back(type);
    }
    const std::vector<std::string> key_names(pair.names.begin(), pair.names.begin() + static_cast<long>(pair.keys));
    defs.push_back(b.primary_key(key_names, key_types));
    return std::vector<std::string>{fmt::format("DROP TABLE IF EXISTS {}", b.table(name)),
                                    fmt::format("CREATE TABLE {} ({})", b.table(name), fmt::join(defs, ", "))};
  };
  // A row as the index of each value (SIZE_MAX for NULL).
  using Row = std::vector<std::size_t>;
  const auto draw = [&](std::size_t column) -> std::size_t {
    const CrossType& c = *columns[column];
    if (column >= pair.keys && chance(12)) return SIZE_MAX;
    return pick(column < pair.keys ? c.keys.size() : c.values.size());
  };
  const auto form = [&](const Row& row, std::size_t column, bool source) -> std::string {
    if (row[column] == SIZE_MAX) return "NULL";
    const CrossType& c = *columns[column];
    const auto& forms = column < pair.keys ? c.keys : c.values;
    return source ? forms[row[column]].first : forms[row[column]].second;
  };
  const auto insert = [&](const Backend& b, const std::string& table, const Row& row, bool source) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < row.size(); ++i) values.push_back(form(row, i, source));
    return fmt::format("INSERT INTO {} VALUES ({})", b.table(table), fmt::join(values, ", "));
  };
  std::map<Row, Row> source_rows;
  const auto new_row = [&]() {
    Row row;
    for (std::size_t i = 0; i < columns.size(); ++i) row.push_back(draw(i));
    return row;
  };
  const std::size_t rows = 3 + pick(12);
  for (std::size_t r = 0; r < rows; ++r) {
    Row row = new_row();
    source_rows.emplace(Row(row.begin(), row.begin() + static_cast<long>(pair.keys)), row);
  }
  std::map<Row, Row> target_rows;
  for (const auto& [key, row] : source_rows) {
    if (chance(20)) continue;
    Row changed = row;
    if (chance(40)) {
      const std::size_t column = pair.keys + pick(others);
      changed[column] = draw(column);
      if (same_number_otherwise(columns[column]->target_type, form(changed, column, false), form(row, column, false))) {
        changed[column] = row[column];
      }
    }
    target_rows.emplace(key, changed);
  }
  const std::size_t extra = pick(4);
  for (std::size_t r = 0; r < extra; ++r) {
    Row row = new_row();
    const Row key(row.begin(), row.begin() + static_cast<long>(pair.keys));
    if (source_rows.count(key) == 0) target_rows.emplace(key, row);
  }
  pair.source_sql = create(from, "src", true);
  for (const auto& [key, row] : source_rows) pair.source_sql.push_back(insert(from, "src", row, true));
  pair.want_sql = create(to, "want", false);
  for (const auto& [key, row] : source_rows) pair.want_sql.push_back(insert(to, "want", row, false));
  pair.target_sql = create(to, "tgt", false);
  for (const auto& [key, row] : target_rows) pair.target_sql.push_back(insert(to, "tgt", row, false));
  return pair;
}

// A failing seed kept as a case: the engine, the seed, what it found.
struct KeptSeed {
  const char* engine;
  std::uint64_t seed;
  const char* found;
};
const KeptSeed kKeptSeeds[] = {
    {"postgres", 7, "a date key before 1 AD was refused as out of order"},
    {"postgres", 11, "a timestamptz key before 1 AD was refused as out of order"},
    {"postgres", 14, "a date key of -infinity was refused as out of order"},
    {"mariadb", 1, "the saved script failed in the client on a text outside the BMP"},
    {"mariadb", 3, "a BIT column's differences were found, left unwritten, and the apply said done"},
    {"mariadb", 7, "the saved script's key condition failed in the client on a mix of collations"},
    {"sqlite", 3, "a key without a type holding bytes and text was refused as out of order; a CR in a text "
                  "was lost by the script in sqlite3"},
    {"sqlite", 5, "an integer in a BLOB column was written as bytes"},
    {"sqlite", 6, "an inserted text '1.0' in a column without a type became a number"},
    {"sqlite", 9, "an inserted text 'inf' in a column without a type became a REAL infinity"},
    {"sqlite", 16, "inserted keys '5' and '\\x00' in a column without a type became a number and bytes"},
    {"sqlite", 44, "an integer 1 and a text '1' in a column without a type were found equal"},
    {"duckdb", 1, "a list column's differences were found, left unwritten, and the apply said done"},
    {"duckdb", 2, "a map column's differences were found, left unwritten, and the apply said done"},
    {"d1", 9, "an integer key -9223372036854775808 came back out of order: keys were ordered by their text"},
    {"d1", 16, "a composite key led by a large negative integer came back out of order"},
    {"duckdb_to_sqlite", 20, "a DOUBLE 1e300 and SQLite's REAL of it were found different before and after the sync"},
    {"duckdb_to_sqlite", 6, "a DATE key and SQLite's text of the same date were never paired: deleted and inserted"},
    {"duckdb_to_sqlite", 8, "a DATE key beside an integer key found rows only in the source that the target held"},
};

// Seeds that failed on their column pairs.
const KeptSeed kKeptColumnPairSeeds[] = {
    {"postgres", 1, "an inserted row of an identity column that numbers every row got the next number, not the source's"},
    {"postgres", 3, "json texts alike but for repeated keys were called different on every compare"},
    {"postgres", 12, "differences in a computed column were counted, left unwritten, and the apply said done"},
    {"mariadb", 1, "differences in a PERSISTENT column were counted, left unwritten, and the apply said done"},
    {"mariadb", 8, "an auto-increment value 0 was inserted as the next number"},
    {"sqlite", 3, "differences in a STORED column were counted, left unwritten, and the apply said done"},
    {"sqlite", 5, "differences in a VIRTUAL column were counted, left unwritten, and the apply said done"},
};

class DataCompareOracle : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir_ = db_.commands.fixture.folder.path() / "oracle";
    std::filesystem::create_directory(dir_);
    const std::filesystem::path tmp = db_.commands.fixture.folder.path() / "tmp";
    std::filesystem::create_directory(tmp);
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // "engine", or "source_to_target" across two engines.
    const std::string param = GetParam();
    // MariaDB's TIMESTAMPs are shown in its session's zone (its server's,
    // below): the program's PostgreSQL sessions take another zone than that
    // and the reader's, so an instant written without its zone is seen.
    if (param == "mariadb_to_postgres") {
      const char* zone = std::getenv("PGTZ");
      if (zone != nullptr) old_pgtz_ = zone;
      pgtz_set_ = true;
      ::setenv("PGTZ", "America/St_Johns", 1);
    }
    const std::size_t to = param.find("_to_");
    make_backend(param.substr(0, to), backend_);
    if (!backend_) return;
    if (to != std::string::npos) {
      make_backend(param.substr(to + 4), other_);
      if (!other_) return;
      across_ = cross_types(backend_->name(), other_->name());
      ASSERT_FALSE(across_.empty()) << "no shared types for " << param;
    }
  }

  // The engine's backend, its session open and its schema or database made.
  void make_backend(const std::string& engine, std::unique_ptr<Backend>& out) {
    std::unique_ptr<Backend> backend;
    if (engine == "postgres") {
      std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
      if (!draft) {
        CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
        return;
      }
      auto pg = std::make_unique<PostgresBackend>();
      pg->schema = fmt::format("cv_dco_{}", ::getpid());
      pg->connection = db_.save_connection(*draft, std::nullopt);
      backend = std::move(pg);
    } else if (engine == "mariadb") {
      if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
        CV_SKIP_OR_FAIL("CV_MARIADB_HOST is not set (run through scripts/services.sh)");
        return;
      }
      auto my = std::make_unique<MariadbBackend>();
      // Across engines the program's MariaDB sessions are in a zone of
      // neither UTC nor the PostgreSQL sides': a server of the test's own
      // whose zone is that, so an instant written or read by its zone's
      // time alone is seen.
      if (std::string(GetParam()).find("_to_") != std::string::npos) {
        if (env_text("CV_MARIADB_SPARE").empty()) {
          CV_SKIP_OR_FAIL("CV_MARIADB_SPARE is not set (run through scripts/services.sh)");
          return;
        }
        const Ran started = shell("bash \"$CV_MARIADB_SPARE\" start");
        std::istringstream words(started.out.substr(started.out.rfind('\n', started.out.size() - 2) + 1));
        words >> my->spare >> my->port;
        if (!started.ok || my->port.empty()) {
          GTEST_FAIL() << "the spare MariaDB server did not start: " << started.out;
          return;
        }
        spare_ = my->spare;
        my->host = "127.0.0.1";
        my->user = "cv_spare";
        my->password.clear();
        const Ran zoned = shell(fmt::format("mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P '{}' -u cv_spare "
                                            "-e \"SET GLOBAL time_zone = '+09:30'\"",
                                            my->port));
        if (!zoned.ok) {
          GTEST_FAIL() << "the spare MariaDB server took no zone: " << zoned.out;
          return;
        }
      }
      ConnectionDraft draft;
      draft.name = "MariaDB";
      draft.config.engine = EngineKind::mariadb;
      draft.config.host = my->host;
      draft.config.port = static_cast<std::uint16_t>(std::stoi(my->port));
      draft.config.username = my->user;
      draft.config.ssl_mode = SslMode::disable;
      my->database = fmt::format("cv_dco_{}", ::getpid());
      my->connection = db_.save_connection(
          draft, my->password.empty() ? std::nullopt : std::optional<std::string>(my->password));
      backend = std::move(my);
    } else if (engine == "sqlite") {
      auto lite = std::make_unique<SqliteBackend>();
      lite->connection = db_.add_connection("SQLite", Environment::local, false);
      lite->file = (db_.commands.fixture.folder.path() / "data.db").string();
      backend = std::move(lite);
    } else if (engine == "libsql" || engine == "d1") {
      // The stand-in serves a SQLite file, which the judge reads with sqlite3.
      const bool d1 = engine == "d1";
      auto lite = std::make_unique<SqliteBackend>(d1 ? "d1" : "libsql");
      lite->file = (dir_ / "served.db").string();
      if (!shell(fmt::format("sqlite3 '{}' 'SELECT 1'", lite->file)).ok) {
        GTEST_FAIL() << "sqlite3 could not make the served file";
        return;
      }
      std::vector<std::string> args = {"--service", d1 ? "d1" : "libsql", "--db", lite->file};
      const std::string database = "00000000-0000-4000-8000-000000000001";
      if (d1) {
        for (const std::string a : {"--token", "cf-token", "--database"}) args.push_back(a);
        args.push_back("main=" + database);
      }
      fake_ = std::make_unique<cv::testing::SqliteHttpFake>(args);
      ConnectionDraft draft;
      draft.name = d1 ? "D1" : "libSQL";
      draft.config.engine = d1 ? EngineKind::d1 : EngineKind::libsql;
      draft.config.host = "127.0.0.1";
      draft.config.port = fake_->port();
      draft.config.ssl_mode = SslMode::disable;
      // The stand-in is one process that a loaded machine can hold back for seconds; the oracle judges values.
      draft.config.connect_timeout_secs = 60;
      if (d1) {
        draft.config.properties["account_id"] = std::string("0123456789abcdef0123456789abcdef");
        draft.config.database = database;
      }
      lite->connection = db_.save_connection(draft, d1 ? std::optional<std::string>("cf-token") : std::nullopt);
      backend = std::move(lite);
    } else {
      ConnectionDraft draft;
      draft.name = "DuckDB";
      draft.config.engine = EngineKind::duckdb;
      draft.config.database = (dir_ / "oracle.duckdb").string();
      auto duck = std::make_unique<DuckdbBackend>();
      duck->connection = db_.save_connection(draft, std::nullopt);
      backend = std::move(duck);
    }
    backend->db = &db_;
    backend->dir = dir_;
    backend->session = db_.open(backend->connection);
    if (backend->session.empty()) {
      GTEST_FAIL() << "no session for " << engine;
      return;
    }
    if (auto* duck = dynamic_cast<DuckdbBackend*>(backend.get())) duck->reader = db_.open(duck->connection);
    if (auto* pg = dynamic_cast<PostgresBackend*>(backend.get())) {
      EXPECT_TRUE(backend->exec(fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE", pg->schema)));
      EXPECT_TRUE(backend->exec(fmt::format("CREATE SCHEMA {0}", pg->schema)));
    }
    if (auto* my = dynamic_cast<MariadbBackend*>(backend.get())) {
      // The set-up writes each TIMESTAMP as its UTC time.
      if (!my->spare.empty()) EXPECT_TRUE(backend->exec("SET time_zone = '+00:00'"));
      EXPECT_TRUE(backend->exec(fmt::format("DROP DATABASE IF EXISTS {0}", my->database)));
      EXPECT_TRUE(backend->exec(fmt::format("CREATE DATABASE {0} CHARACTER SET utf8mb4", my->database)));
    }
    out = std::move(backend);
  }

  void TearDown() override {
    for (Backend* backend : {backend_.get(), other_.get()}) {
      if (auto* pg = dynamic_cast<PostgresBackend*>(backend)) {
        backend->exec(fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE", pg->schema));
      }
      if (auto* my = dynamic_cast<MariadbBackend*>(backend)) {
        backend->exec(fmt::format("DROP DATABASE IF EXISTS {0}", my->database));
      }
    }
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    if (pgtz_set_ && old_pgtz_) ::setenv("PGTZ", old_pgtz_->c_str(), 1);
    else if (pgtz_set_) ::unsetenv("PGTZ");
    if (!spare_.empty()) shell(fmt::format("bash \"$CV_MARIADB_SPARE\" stop '{}'", spare_));
  }

  // The source's engine and the target's (the same one but across engines).
  Backend& source() { return *backend_; }
  Backend& target() { return other_ ? *other_ : *backend_; }

  // The reader's rows of a table: the compared columns in plan order, each
  // line keyed by its first `keys` fields.
  std::optional<std::map<std::string, std::string>> snapshot(const std::string& table,
                                                             const std::vector<std::string>& columns,
                                                             std::size_t keys, std::string& problem) {
    Backend& reader = target();
    std::vector<std::string> key_fields;
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      (i < keys ? key_fields : fields).push_back(reader.exact(columns[i]));
    }
    // Key and rest on one line, parted by a tab.
    const std::string rest = fields.empty() ? std::string("''") : reader.join_fields(fields);
    Ran ran = reader.read(fmt::format("SELECT {} FROM {}",
                                      reader.join_fields({reader.join_fields(key_fields), "'\t'", rest}),
                                      reader.table(table)));
    if (!ran.ok) {
      problem = "the reader failed: " + ran.out.substr(0, 2000);
      return std::nullopt;
    }
    std::map<std::string, std::string> out;
    std::size_t from = 0;
    while (from < ran.out.size()) {
      std::size_t end = ran.out.find('\n', from);
      if (end == std::string::npos) end = ran.out.size();
      std::string line = ran.out.substr(from, end - from);
      from = end + 1;
      if (line.empty()) continue;
      const std::size_t tab = line.find('\t');
      std::string key = line.substr(0, tab);
      std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
      // The joining field separator around the tab.
      if (key.ends_with('|')) key.pop_back();
      if (rest.starts_with('|')) rest.erase(0, 1);
      out[key] = rest;
    }
    return out;
  }

  bool run_all(Backend& backend, const std::vector<std::string>& statements, std::vector<std::string>& problems) {
    for (const std::string& sql : statements) {
      std::string error;
      if (!backend.exec(sql, &error)) {
        // A generated row whose value the engine refuses is left out.
        if (sql.starts_with("INSERT") || sql.starts_with("UPDATE")) continue;
        problems.push_back("set-up failed: " + sql.substr(0, 300) + ": " + error);
        return false;
      }
    }
    return true;
  }

  CommandOutcome call(std::string_view name, const std::string& args) { return db_.commands.call(name, args); }

  // Runs one seed; answers what the judge found (empty: all well), each
  // problem after a line naming the seed and its table.
  std::vector<std::string> run_seed(std::uint64_t seed) {
    const Pair pair = other_ ? generate_across(source(), target(), across_, seed) : generate(source(), seed);
    std::vector<std::string> problems = judge_seed(seed, pair);
    if (!problems.empty()) {
      std::string about = fmt::format("seed {} (mode {}, columns", seed, pair.mode);
      for (std::size_t i = 0; i < pair.names.size(); ++i) about += fmt::format(" {} {}", pair.names[i], pair.types[i]);
      problems.insert(problems.begin(), about + ")");
    }
    return problems;
  }

  std::vector<std::string> judge_seed(std::uint64_t seed, const Pair& pair) {
    std::vector<std::string> problems;
    if (!run_all(this->source(), pair.source_sql, problems) || !run_all(this->target(), pair.want_sql, problems) ||
        !run_all(this->target(), pair.target_sql, problems)) {
      return problems;
    }
    const std::string source = this->source().side("src");
    const std::string target = this->target().side("tgt");

    // The screen's options: its defaults, or the lists a click builds from
    // the plan it shows.
    const auto options = [](const std::vector<std::string>& keys, const std::vector<std::string>& columns) {
      std::string k, c;
      for (const std::string& n : keys) k += (k.empty() ? "" : ",") + SqliteCommands::quoted(n);
      for (const std::string& n : columns) c += (c.empty() ? "" : ",") + SqliteCommands::quoted(n);
      return fmt::format(
          R"({{"key_columns":[{}],"columns":[{}],"ignore_whitespace":false,"ignore_case":false,"float_tolerance":0,"max_examples":1000}})",
          k, c);
    };
    std::string chosen = options({}, {});
    if (pair.mode != 0) {
      const CommandOutcome plan = call("data_compare_plan", fmt::format(R"({{"source":{},"target":{},"options":{}}})",
                                                                        source, target, chosen));
      if (!plan.ok) return {"the plan failed: " + plan.json};
      std::vector<std::string> keys, compared;
      const json::Value planned = *json::parse(plan.json);
      for (const json::Value& c : planned.find("columns")->as_array()) {
        const std::string n = c.find("name")->as_string();
        if (c.find("key")->as_bool()) keys.push_back(n);
        else if (c.find("compared")->as_bool()) compared.push_back(n);
      }
      const std::string& name = pair.names[pair.toggled];
      const auto flip = [&](std::vector<std::string> list) {
        const auto at = std::find(list.begin(), list.end(), name);
        if (at != list.end()) list.erase(at);
        else list.push_back(name);
        return list;
      };
      // A Key box is ticked only on a column of a type that can be a key.
      const bool keyable = pair.keyable[pair.toggled];
      if (pair.mode == 1) chosen = options(keys, flip(compared));
      else if (keyable) chosen = options(flip(keys), compared);
    }

    const CommandOutcome first = call("data_compare", fmt::format(R"({{"source":{},"target":{},"options":{},"jobId":"cmp"}})",
                                                                  source, target, chosen));
    if (!first.ok) return {"the compare failed: " + first.json.substr(0, 2000)};
    const json::Value reply = *json::parse(first.json);
    const std::string id = reply.find("compare_id")->as_string();
    std::vector<std::string> compared;
    std::vector<std::string> unsynced;
    std::size_t keys = 0;
    for (const json::Value& c : reply.find("plan")->find("columns")->as_array()) {
      if (!c.find("compared")->as_bool()) continue;
      compared.push_back(c.find("name")->as_string());
      if (!c.find("synced")->as_bool()) unsynced.push_back(compared.back());
      if (c.find("key")->as_bool()) ++keys;
    }
    // The screen's defaults pass over what the target computes, and its
    // plan says so by name.
    if (pair.mode == 0) {
      std::vector<std::string> named;
      const json::Value none;
      const json::Value* notices = reply.find("plan")->find("notices");
      for (const json::Value& n : (notices != nullptr ? notices : &none)->as_array()) {
        if (n.find("reason")->as_string() != "generated") continue;
        for (const json::Value& c : n.find("columns")->as_array()) named.push_back(c.as_string());
      }
      for (const std::string& c : pair.computed) {
        if (std::find(compared.begin(), compared.end(), c) != compared.end()) {
          problems.push_back(fmt::format("the compare compares {}, which the target computes", c));
        }
        if (std::find(named.begin(), named.end(), c) == named.end()) {
          problems.push_back(fmt::format("the plan's notices do not name {}, which the target computes", c));
        }
      }
    }
    const json::Value* counts = reply.find("diff")->find("counts");
    const auto count = [&](const char* k) { return static_cast<std::size_t>(counts->find(k)->as_int()); };
    const std::size_t inserts = count("only_in_source"), updates = count("different"), deletes = count("only_in_target");

    std::string problem;
    // Across engines the source's rows are read as the target's engine
    // wrote them into `want`.
    auto source_rows = snapshot(other_ ? "want" : "src", compared, keys, problem);
    auto before = snapshot("tgt", compared, keys, problem);
    if (!source_rows || !before) return {problem};

    // What the rows became, judged against the source and against what
    // the compare said it would change.
    const auto judge = [&](const char* way, std::size_t ins, std::size_t upd, std::size_t del) {
      auto after = snapshot("tgt", compared, keys, problem);
      if (!after) {
        problems.push_back(fmt::format("{}: {}", way, problem));
        return;
      }
      std::size_t added = 0, changed = 0, removed = 0;
      for (const auto& [key, rest] : *after) {
        const auto was = before->find(key);
        if (was == before->end()) ++added;
        else if (was->second != rest) ++changed;
      }
      for (const auto& [key, rest] : *before) removed += after->count(key) == 0 ? 1 : 0;
      if (added != ins || changed != upd || removed != del) {
        problems.push_back(fmt::format("{}: the compare counted {} to insert, {} to update, {} to delete; the "
                                       "reader saw {} inserted, {} updated, {} deleted",
                                       way, ins, upd, del, added, changed, removed));
      }
      for (const auto& [key, rest] : *source_rows) {
        const auto got = after->find(key);
        if (got == after->end()) {
          problems.push_back(fmt::format("{}: row ({}) of the source is missing from the target", way, readable(key)));
        } else if (got->second != rest) {
          problems.push_back(fmt::format("{}: row ({}) differs:\n  source {}\n  target {}", way, readable(key),
                                         readable(rest), readable(got->second)));
        }
      }
      for (const auto& [key, rest] : *after) {
        if (source_rows->count(key) == 0) {
          problems.push_back(fmt::format("{}: row ({}) {} is left in the target only", way, readable(key), readable(rest)));
        }
      }
    };

    const std::string kinds = R"({"insert":true,"update":true,"delete":true})";
    const std::filesystem::path script = dir_ / fmt::format("sync-{}.sql", seed);
    std::filesystem::remove(script);
    // A column the sync cannot write is refused by name, before anything
    // is written, wherever it differs.
    const auto refused = [&](const CommandOutcome& outcome) {
      return !outcome.ok && outcome.json.find("A sync cannot write column") != std::string::npos &&
             !unsynced.empty();
    };
    const CommandOutcome saved = call("data_compare_save", fmt::format(R"({{"compareId":"{}","kinds":{},"path":{},"replace":false}})",
                                                                       id, kinds, SqliteCommands::quoted(script.string())));
    if (!saved.ok && !refused(saved)) problems.push_back("the save failed: " + saved.json);
    const CommandOutcome shown = call("data_compare_sql", fmt::format(R"({{"compareId":"{}","kinds":{}}})", id, kinds));
    if (!shown.ok && !refused(shown)) problems.push_back("the review's SQL failed: " + shown.json);

    // Apply, as the screen does: asked without a confirmation first.
    CommandOutcome applied = call("data_compare_apply", fmt::format(R"({{"compareId":"{}","kinds":{},"jobId":"apply","confirmation":null}})",
                                                                    id, kinds));
    if (applied.ok && applied.json.find("needs_confirmation") != std::string::npos) {
      applied = call("data_compare_apply", fmt::format(R"({{"compareId":"{}","kinds":{},"jobId":"apply","confirmation":{{"acknowledged":true}}}})",
                                                       id, kinds));
    }
    if (refused(applied)) {
      auto after = snapshot("tgt", compared, keys, problem);
      if (!after || *after != *before) problems.push_back("a refused apply changed the target");
      if (!refused(saved)) problems.push_back("the apply was refused but the script was not: " + saved.json);
      call("data_compare_discard", fmt::format(R"({{"compareId":"{}"}})", id));
      ++refused_;
      return problems;
    }
    if (!applied.ok) {
      problems.push_back("the apply failed: " + applied.json.substr(0, 2000));
    } else {
      const json::Value done = *json::parse(applied.json);
      const json::Value* value = done.find("value");
      const auto n = [&](const char* k) { return static_cast<std::size_t>(value->find(k)->as_int()); };
      if (n("inserted") != inserts || n("updated") != updates || n("deleted") != deletes) {
        problems.push_back(fmt::format("the apply reported {}/{}/{} inserted/updated/deleted; the compare found {}/{}/{}",
                                       n("inserted"), n("updated"), n("deleted"), inserts, updates, deletes));
      }
      judge("apply", inserts, updates, deletes);
      // The compare that follows finds nothing left to do.
      const CommandOutcome again = call("data_compare", fmt::format(R"({{"source":{},"target":{},"options":{},"jobId":"cmp"}})",
                                                                    source, target, chosen));
      if (!again.ok) {
        problems.push_back("the second compare failed: " + again.json.substr(0, 1000));
      } else {
        const json::Value next = *json::parse(again.json);
        const json::Value* c = next.find("diff")->find("counts");
        if (c->find("only_in_source")->as_int() + c->find("only_in_target")->as_int() + c->find("different")->as_int() != 0) {
          problems.push_back("the compare after the apply still finds differences: " + json::to_json(*c) + " " +
                             json::to_json(*next.find("diff")->find("examples")).substr(0, 1500));
        }
        call("data_compare_discard", fmt::format(R"({{"compareId":"{}"}})", next.find("compare_id")->as_string()));
      }
    }

    // The saved script of the same compare, run by the engine's client on
    // the target as it was.
    if (saved.ok) {
      std::vector<std::string> again_problems;
      if (!run_all(this->target(), pair.target_sql, again_problems)) return again_problems;
      auto rebuilt = snapshot("tgt", compared, keys, problem);
      if (!rebuilt || *rebuilt != *before) {
        problems.push_back("the target could not be rebuilt as it was");
      } else {
        const Ran ran = this->target().run_script(script);
        if (!ran.ok) problems.push_back("the saved script failed in the engine's client: " + ran.out.substr(0, 2000));
        else judge("script", inserts, updates, deletes);
      }
      if (shown.ok) {
        std::ifstream in(script, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto reviewed = json::parse(shown.json);
        if (reviewed && reviewed->is_string() && reviewed->as_string() != text) {
          problems.push_back("the SQL shown for review is not the saved script");
        }
      }
    }
    call("data_compare_discard", fmt::format(R"({{"compareId":"{}"}})", id));
    ++judged_;
    return problems;
  }

  void run_kept(std::span<const KeptSeed> seeds) {
    std::size_t ran = 0;
    for (const KeptSeed& kept : seeds) {
      if (std::string_view(kept.engine) != GetParam()) continue;
      ++ran;
      const std::vector<std::string> problems = run_seed(kept.seed);
      EXPECT_TRUE(problems.empty()) << kept.found << "\n" << fmt::format("{}", fmt::join(problems, "\n"));
    }
    if (ran == 0) GTEST_SKIP() << "no kept seed for this engine";
  }

  SqliteCommands db_;
  std::filesystem::path dir_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Backend> other_;
  std::vector<CrossType> across_;
  std::unique_ptr<cv::testing::SqliteHttpFake> fake_;
  std::optional<std::string> old_tmpdir_;
  std::optional<std::string> old_pgtz_;
  std::string spare_;  // the folder of the test's own MariaDB server, if one runs
  bool pgtz_set_ = false;
  // Seeds judged whole, and seeds whose sync was refused by column.
  std::size_t judged_ = 0;
  std::size_t refused_ = 0;
};

TEST_P(DataCompareOracle, SeededPairsEndEqualByTheEnginesOwnReader) {
  std::uint64_t seeds = 20;
  if (const std::string n = env_text("CV_DATA_COMPARE_SEEDS"); !n.empty()) seeds = std::stoull(n);
  std::size_t failed = 0;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    const std::vector<std::string> problems = run_seed(seed);
    if (problems.empty()) continue;
    ++failed;
    if (failed <= 8) ADD_FAILURE() << fmt::format("{}", fmt::join(problems, "\n"));
  }
  EXPECT_EQ(failed, 0u) << "of " << seeds << " seeds";
  std::printf("%s: %zu seeds, %zu judged whole, %zu refused by column, %zu failed\n", GetParam(),
              static_cast<std::size_t>(seeds), judged_, refused_, failed);
}

TEST_P(DataCompareOracle, KeptSeeds) { run_kept(kKeptSeeds); }

TEST_P(DataCompareOracle, KeptColumnPairSeeds) { run_kept(kKeptColumnPairSeeds); }

INSTANTIATE_TEST_SUITE_P(Engines, DataCompareOracle,
                         ::testing::Values("postgres", "mariadb", "sqlite", "duckdb", "libsql", "d1",
                                           "postgres_to_mariadb", "mariadb_to_postgres", "sqlite_to_postgres",
                                           "duckdb_to_sqlite"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace cv::app
