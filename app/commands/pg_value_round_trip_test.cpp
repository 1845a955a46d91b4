// Every type the test services' PostgreSQL offers, read from pg_type, with
// edge values of each: the page shows what psql shows (or a difference named
// below, whose text the server reads back as the same value), and each export
// imported by the program into an empty copy, or run by psql, leaves a copy
// the server finds equal. A type the program cannot read is named below, and
// its values are refused by the page's cell and by every export, never
// written as a stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/commands/pg_schema_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::every_control;
using testing::every_plane;
using testing::page_text;
using testing::read_forced_csv;
using testing::SqliteCommands;

// ---- the values --------------------------------------------------------------

// Each type's values as the server's input text. The columns are named after
// their type, so a type added here needs no other change.
struct TypeValues {
  const char* type;  // the pg_type name (or a column type with a modifier)
  std::vector<std::string> values;
};

// clang-format off
std::vector<TypeValues> readable_values() {
  const std::string text_edges[] = {"", "plain", every_plane(), every_control(), "CR\rLF\nTAB\t", "\"quo'ted\"",
                                    "back\\slash\\", "NULL", " lead and trail ", "a,b;c|d", "{x}"};
  std::vector<std::string> texts(std::begin(text_edges), std::end(text_edges));
  return {
      {"int2", {"-32768", "32767", "0", "-1"}},
      {"int4", {"-2147483648", "2147483647", "0"}},
      {"int8", {"-9223372036854775808", "9223372036854775807", "0"}},
      {"oid", {"0", "4294967295", "1"}},
      {"float4", {"0", "-0", "NaN", "Infinity", "-Infinity", "3.4028235e38", "-3.4028235e38", "1e-45",
                  "1.1754944e-38", "1e20", "0.1", "16777217", "1.5e-7"}},
      {"float8", {"0", "-0", "NaN", "Infinity", "-Infinity", "1.7976931348623157e308", "5e-324",
                  "2.2250738585072014e-308", "1e300", "1e-300", "0.1", "123456789.123456789", "1e21"}},
      {"numeric", {"0", "-0.5", "1.50", "NaN", "Infinity", "-Infinity",
                   "12345678901234567890.12345678901234567890", "0." + std::string(300, '0') + "1",
                   "-" + std::string(400, '9')}},
      {"numeric(6,2)", {"-9999.99", "9999.99", "0.00", "1.5"}},
      {"money", {"-92233720368547758.08", "92233720368547758.07", "0", "-0.01"}},
      {"bool", {"true", "false"}},
      {"char", {"a", "", "\\351", "\\001", "\"", "\\\\"}},
      {"name", {"", "abc", std::string(63, 'n'), "with space", every_plane().substr(0, 12)}},
      {"text", texts},
      {"varchar", texts},
      {"varchar(3)", {"", "abc", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "a\tb"}},
      {"bpchar", {"a", " ", "\xC3\xA9"}},
      {"bpchar(5)", {"ab", "", "abcde", " x"}},
      {"bytea", {"\\x", "\\x00ff", "\\xdeadbeef00", "\\x5c78"}},
      {"date", {"4713-01-01 BC", "0001-01-01 BC", "0044-03-15 BC", "0001-01-01", "2000-02-29", "9999-12-31",
                "10000-01-01", "5874897-12-31", "infinity", "-infinity"}},
      {"time", {"00:00:00", "23:59:59.999999", "24:00:00", "12:34:56.5"}},
      {"timetz", {"00:00:00+15:59", "24:00:00-15:59", "24:00:00+00", "12:00:00+05:30:15", "23:59:59.999999-00:00:01"}},
      {"timestamp", {"4713-11-24 00:00:00 BC", "0001-12-31 23:59:59.999999 BC", "0001-01-01 00:00:00",
                     "9999-12-31 23:59:59.999999", "10000-01-01 00:00:00", "294276-12-31 23:59:59.999999",
                     "infinity", "-infinity", "2000-01-01 00:00:00.5"}},
      {"timestamp(0)", {"2000-01-01 00:00:01", "0044-03-15 12:00:00 BC"}},
      {"timestamptz", {"4713-11-24 00:00:00+00 BC", "0044-03-15 12:00:00+00 BC", "1999-12-31 23:59:59.999999+00",
                       "294276-12-31 23:59:59.999999+00", "infinity", "-infinity", "2000-01-01 12:00:00+05:30"}},
      {"interval", {"178000000 years", "-178000000 years", "1 mon -1 days 00:00:00.000001", "0",
                    "2147483647 days 2562047788:00:54.775807", "-1 years -2 mons +3 days -04:05:06.5",
                    "-2562047788:00:54.775807"}},
      // The server takes what no JSON value of the program holds: numbers
      // past a double, a lone surrogate, repeated keys, deep nesting.
      {"json", {"{}", "{\"a\":[1,2,\"x\\u0000\"]}", "  {\"b\" : 1 }  ", "\"\\ud83d\\ude00\"", "null", "1e400",
                "\"" + every_plane() + "\"", "\"\\ud800\"", "{\"a\":1,\"a\":2}", "[-0, 1E+2, 0.10]",
                std::string(200, '[') + std::string(200, ']'), "\"{\\\"a\\\": 1}\""}},
      {"jsonb", {"{\"a\": 1}", "[]", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "null", "{\"k\": 1.50}", "\"tab\\tcr\\r\"",
                 "\"5\"", "\"null\"", "12345678901234567890.5"}},
      {"xml", {"<a>x</a>", "plain text", "<r a=\"&quot;\">" + every_plane() + "</r>", ""}},
      {"uuid", {"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
                "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}},
      {"inet", {"0.0.0.0", "255.255.255.255", "10.1.2.3/8", "::", "::ffff:1.2.3.4",
                "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8::1/64", "0.0.0.0/0"}},
      {"cidr", {"10.0.0.0/8", "::/0", "192.168.0.0/16", "255.255.255.255/32", "2001:db8::/32"}},
      {"macaddr", {"00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff", "08:00:2b:01:02:03"}},
      {"bit", {"1", "0"}},
      {"bit(3)", {"101", "000"}},
      {"varbit", {"", "1", "1010101010101"}},
      {"varbit(4)", {"", "1111"}},
      {"point", {"(0,0)", "(1e300,-1e-300)", "(NaN,Infinity)", "(-0,0.1)"}},
      {"line", {"{1,-1,0}", "{0,1,-1e300}"}},
      {"lseg", {"[(0,0),(1,1)]", "[(-1e-300,2),(3,4.5)]"}},
      {"box", {"(1,1),(0,0)", "(1e300,1),(-1e300,-1)"}},
      {"path", {"((0,0),(1,1),(2,0))", "[(0,0),(1,1)]", "[(0.1,0.2)]"}},
      {"polygon", {"((0,0),(1,1),(1,0))", "((1e-300,0))"}},
      {"circle", {"<(0,0),1>", "<(1e300,-1),0.5>"}},
      {"macaddr8", {"00:00:00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff:ff:ff", "08:00:2b:01:02:03:04:05"}},
      {"pg_lsn", {"0/0", "FFFFFFFF/FFFFFFFF", "16/B374D848"}},
      {"xid", {"0", "4294967295"}},
      {"xid8", {"0", "18446744073709551615"}},
      {"cid", {"0", "4294967295"}},
      {"tid", {"(0,0)", "(4294967295,65535)"}},
      {"jsonpath", {"$", "strict $.a[*] ? (@ > 1 && @ like_regex \"^\\\\d\" flag \"i\")", "$.\"k\xC3\xA9y\""}},
      {"txid_snapshot", {"10:20:10,14,15", "1:1:"}},
      {"pg_snapshot", {"10:20:10,14,15", "9223372036854775807:9223372036854775807:"}},
      {"int4range", {"[1,5)", "empty", "(,)", "(,5]", "[-2147483648,2147483647)", "[3,)"}},
      {"int8range", {"[-9223372036854775808,9223372036854775807)", "empty", "(,0)"}},
      {"numrange", {"(,1.50]", "empty", "[-0.5,12345678901234567890.125]", "[1,1]", "(,)", "(1,NaN]"}},
      {"daterange", {"[2000-01-01,infinity)", "[0044-03-15 BC,0001-01-01)", "(-infinity,infinity)", "empty",
                     "[4713-01-01 BC,4713-01-02 BC]", "[5874897-12-30,5874897-12-31)"}},
      {"tsrange", {"[\"2000-01-01 00:00:00\",\"2000-01-02 00:00:00.5\")", "[\"0044-03-15 12:00:00 BC\",)",
                   "(-infinity,infinity)", "empty", "[,\"294276-12-31 23:59:59.999999\"]"}},
      {"tstzrange", {"[\"2000-01-01 00:00:00+00\",)", "[\"0044-03-15 12:00:00+00 BC\",\"2000-01-01 12:00:00+05:30\")",
                     "empty", "(,)", "[-infinity,\"294276-12-31 23:59:59.999999+00\"]"}},
      {"int4multirange", {"{[1,3),[5,7)}", "{}", "{(,0),[5,)}", "{empty}"}},
      {"int8multirange", {"{[1,3)}", "{}"}},
      {"nummultirange", {"{}", "{[1.5,2.5],(3,)}"}},
      {"datemultirange", {"{[2000-01-01,2000-02-01)}", "{[0044-03-15 BC,0001-01-01),(2000-01-01,infinity]}"}},
      {"tsmultirange", {"{}", "{[\"2000-01-01 00:00:00\",\"2000-01-02 00:00:00\"),[\"0001-01-01 00:00:00 BC\",)}"}},
      {"tstzmultirange", {"{}", "{[\"2000-01-01 00:00:00+00\",),(,\"1999-01-01 00:00:00+00\")}"}},
      {"tsvector", {"a fat cat", "'fat':2,4A 'cat':3B 'rat':5C 'x':1D,16383", "", "'it''s' 'back\\\\slash' "
                    "'with space' '\xC3\xA9\xF0\x9F\x98\x80' 'a,b' '{x}' 'q\"q'"}},
      {"tsquery", {"fat & (rat | !cat)", "'a' <-> 'b' <2> 'c'", "!( 'a' <-> 'b' )", "'pre':*AB & 'x':D",
                   "'it''s' | 'back\\\\slash' | '\"q\"'", "(a | b) <-> c", "a <-> (b <-> c)", "!!a", "a & !(b | c)",
                   "a <0> b", "'\xC3\xA9' & 'with space'"}},
      // The reg* values name objects every server has.
      {"regclass", {"pg_class", "-", "pg_catalog.pg_type"}},
      {"regcollation", {"\"C\"", "-"}},
      {"regconfig", {"english", "simple"}},
      {"regdictionary", {"simple"}},
      {"regnamespace", {"pg_catalog", "-"}},
      {"regoper", {"||/", "0"}},
      {"regoperator", {"+(integer,integer)", "-(NONE,integer)", "0"}},
      {"regproc", {"now", "-"}},
      {"regprocedure", {"sum(integer)", "-"}},
      {"regrole", {"postgres", "-"}},
      {"regtype", {"integer", "character varying[]", "-"}},
  };
}
// clang-format on

// Types whose values the program cannot read, each a value of it: their
// cells are unsupported (named by type) on the page and every export refuses
// them. Every type of the server is read; a row holding a field of an
// extension type (citext) that the reader does not know is not. These types
// are made in the test's schema.
const std::map<std::string, std::string>& unreadable_values() {
  static const std::map<std::string, std::string> kValues = {
      {"odd_row", "(1,MiXed)"},
      {"odd_row[]", "{\"(2,CaSe)\"}"},
  };
  return kValues;
}

// Types that no column holds a value of (their input functions refuse every
// text), and aclitem, which the server cannot send in binary: a read of it
// fails with the server's error.
const std::map<std::string, std::string>& types_without_values() {
  static const std::map<std::string, std::string> kWhy = {
      {"gtsvector", "no input"},
      {"pg_node_tree", "no input"},
      {"pg_ndistinct", "no input"},
      {"pg_dependencies", "no input"},
      {"pg_mcv_list", "no input"},
      {"pg_brin_bloom_summary", "no input"},
      {"pg_brin_minmax_multi_summary", "no input"},
      {"aclitem", "no binary output: a read fails with the server's error"},
      {"refcursor", "read as its text (checked with text below)"},
  };
  return kWhy;
}

// ---- documented differences from psql -----------------------------------------

// Where the page's text may differ from psql's: the page text, read back by
// the server as the column's type, is then the same value.
struct Difference {
  const char* type;  // the column's type, arrays of it included
  const char* why;
};
constexpr Difference kDifferences[] = {
    {"bool", "true and false, not t and f"},
    {"float4", "the shortest digits written out positionally, never an exponent (1e20 is a 1 and 20 zeros)"},
    {"float8", "the shortest digits written out positionally, never an exponent (1e300 is a 1 and 300 zeros)"},
    {"money", "no currency sign and no digit grouping"},
    {"date", "a year past 9999 signed (+10000-01-01); in arrays the server's own form"},
    {"timestamp", "a year past 9999 signed, as dates; in arrays the server's own form"},
    {"timestamptz", "always in UTC, written 2000-01-01T12:00:00+00:00 (BC after the zone), years as dates"},
    {"timetz", "the zone always with its minutes (+00:00, not +00)"},
    {"point", "coordinates as float8 digits: positional, never an exponent"},
    {"line", "coefficients as float8 digits: positional, never an exponent"},
    {"lseg", "coordinates as float8 digits: positional, never an exponent"},
    {"box", "coordinates as float8 digits: positional, never an exponent"},
    {"polygon", "coordinates as float8 digits: positional, never an exponent"},
    {"circle", "coordinates and radius as float8 digits: positional, never an exponent"},
    // A reg* value is the object's oid: the server reads the number back as
    // the same object, where its name would depend on the search path. On
    // another server the oid may name nothing or something else.
    {"regclass", "the oid, not the name"},
    {"regcollation", "the oid, not the name"},
    {"regconfig", "the oid, not the name"},
    {"regdictionary", "the oid, not the name"},
    {"regnamespace", "the oid, not the name"},
    {"regoper", "the oid, not the name"},
    {"regoperator", "the oid, not the name"},
    {"regproc", "the oid, not the name"},
    {"regprocedure", "the oid, not the name"},
    {"regrole", "the oid, not the name"},
    {"regtype", "the oid, not the name"},
};

const Difference* difference_of(std::string_view column_type) {
  std::string_view base = column_type;
  if (base.ends_with("[]")) base.remove_suffix(2);
  for (const Difference& d : kDifferences) {
    if (base == d.type) return &d;
  }
  return nullptr;
}

// ---- helpers ---------------------------------------------------------------------

std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string column_name(std::string_view type, bool array) {
  std::string out = array ? "a_" : "c_";
  for (char c : type) out += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  return out;
}

class PgValueRoundTrip : public testing::PgSchemaTest {
 protected:
  PgValueRoundTrip() : PgSchemaTest("cv_rt") {}

  void SetUp() override {
    PgSchemaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    out_dir_ = db_.commands.fixture.folder.path() / "round-trip";
    std::filesystem::create_directories(out_dir_);
  }

  // The rows of a read, cells as run_sql gives them; the error's JSON when it fails.
  std::vector<json::Value> rows(const std::string& sql, std::string* error = nullptr) {
    json::Value reply = db_.ok("run_sql", SqliteCommands::run_args(session_, sql));
    const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
    if (!outcome.find("error")->is_null()) {
      if (error != nullptr) *error = json::to_json(*outcome.find("error"));
      return {};
    }
    return outcome.find("result")->find("rows")->as_array();
  }
  std::vector<std::string> column_list(const std::string& sql) {
    std::vector<std::string> out;
    for (const json::Value& row : rows(sql)) out.push_back(page_text(row.as_array()[0]).value_or("NULL"));
    return out;
  }

  // psql's own text of a read; false when psql fails. `environment` goes
  // before the command (a session's settings through PGOPTIONS).
  bool psql(const std::string& args, std::string& out, std::string_view environment = "") {
    const std::string command = fmt::format(
        "{} PGTZ=UTC PGHOST={} PGPORT={} PGUSER=postgres PGDATABASE=postgres psql -X -q -v ON_ERROR_STOP=1 {} 2>&1",
        environment, env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST"), env_text("CV_PG_PORT"),
        args);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::array<char, 65536> buf;
    out.clear();
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    return ::pclose(pipe) == 0;
  }
  static std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  }

  std::string object(std::string_view table) const {
    return fmt::format(R"({{"kind":"table","database":"postgres","schema":"{}","name":"{}"}})", schema_, table);
  }
  std::string path(std::string_view name) const { return (out_dir_ / std::string(name)).string(); }
  CommandOutcome export_to(std::string_view source, std::string_view format, const std::string& file,
                           std::string_view options = "null") {
    return db_.commands.call(
        "export_data", fmt::format(R"({{"sessionId":{},"source":{},"format":"{}","options":{},"path":{},"jobId":"rt"}})",
                                   SqliteCommands::quoted(session_), source, format, options,
                                   SqliteCommands::quoted(file)));
  }
  std::string table_source(std::string_view table) const {
    return R"({"type":"table","object":)" + object(table) + R"(,"sort":[{"column":"id","descending":false}]})";
  }
  static std::string query_source(std::string_view sql) {
    return R"({"type":"query","sql":)" + SqliteCommands::quoted(sql) + "}";
  }
  CommandOutcome import_into(std::string_view table, const std::string& source, const std::vector<std::string>& columns,
                             bool by_key) {
    std::string mapping = "[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) mapping += ',';
      mapping += by_key ? fmt::format(R"({{"column":"{0}","field":null,"key":"{0}"}})", columns[i])
                        : fmt::format(R"({{"column":"{}","field":{},"key":null}})", columns[i], i);
    }
    mapping += "]";
    return db_.commands.call(
        "import_data", fmt::format(R"({{"sessionId":{},"object":{},"source":{},"mapping":{},"options":null,"jobId":"rt-in","confirmation":null}})",
                                   SqliteCommands::quoted(session_), object(table), source, mapping));
  }

  // The rows of `a` and `b` that the other lacks, compared as text casts
  // (so types without equality take part), as "id column: a | b" lines.
  // Columns in `as_json_values` are compared as the JSON values they hold
  // (as jsonb where it can hold them).
  std::vector<std::string> unequal(const std::string& a, const std::string& b, const std::vector<std::string>& columns,
                                   const std::set<std::string>& as_json_values = {}) {
    std::vector<std::string> parts;
    for (const std::string& c : columns) {
      if (c == "id") continue;
      const std::string x = as_json_values.contains(c) ? fmt::format("{}.json_value(x.{})", schema_, c)
                                                       : fmt::format("x.{}::text", c);
      const std::string y = as_json_values.contains(c) ? fmt::format("{}.json_value(y.{})", schema_, c)
                                                       : fmt::format("y.{}::text", c);
      parts.push_back(fmt::format(
          "SELECT coalesce(x.id, y.id)::text || ' {0}: ' || coalesce(x.{0}::text, 'NULL') || ' | ' || "
          "coalesce(y.{0}::text, 'NULL') FROM {1} x FULL JOIN {2} y ON x.id = y.id "
          "WHERE x.id IS NULL OR y.id IS NULL OR {3} IS DISTINCT FROM {4}",
          c, a, b, x, y));
    }
    std::vector<std::string> out;
    // The whole row sets too, so that a duplicated or lost row is seen.
    std::string cast_a, cast_b;
    for (const std::string& c : columns) {
      cast_a += (cast_a.empty() ? "" : ", ") +
                (as_json_values.contains(c) ? fmt::format("{}.json_value({})", schema_, c) : c + "::text");
      // (jsonb has equality, so EXCEPT ALL compares these as values.)
    }
    const std::string both = fmt::format(
        "SELECT count(*)::text FROM ((SELECT {0} FROM {1} EXCEPT ALL SELECT {0} FROM {2}) UNION ALL "
        "(SELECT {0} FROM {2} EXCEPT ALL SELECT {0} FROM {1})) d",
        cast_a, a, b);
    const std::vector<std::string> left = column_list(both);
    if (left.empty() || left[0] != "0") out.push_back("rows differing: " + (left.empty() ? "?" : left[0]));
    for (const std::string& line : column_list(fmt::format("{} ORDER BY 1", fmt::format("{}", fmt::join(parts, " UNION ALL "))))) {
      out.push_back(line);
    }
    return out;
  }

  // json_value(v): the JSON value a column's value holds, as jsonb where
  // jsonb can hold it (compared by `unequal`).
  void make_json_value_function() {
    run(fmt::format("create function {}.json_value(v anyelement) returns jsonb language plpgsql as $$ "
                    "begin return v::text::jsonb; exception when others then return to_jsonb(v::text); end $$",
                    schema_));
  }

  // json_populate_recordset reads a JSON file's document null as NULL (the
  // program's import keeps it): where `table` holds the document null,
  // `copy` holds NULL, which is set back here; no other json value of it is
  // NULL.
  void set_back_null_documents(const std::string& table, const std::string& copy) {
    for (const char* column : {"c_json", "c_jsonb"}) {
      EXPECT_THAT(column_list(fmt::format("select x.id::text || ': ' || coalesce(y.{2}::text, 'NULL') from {0} x "
                                          "join {1} y on x.id = y.id where x.{2}::text = 'null' and y.{2} is not null "
                                          "or x.{2}::text <> 'null' and y.{2} is null",
                                          table, copy, column)),
                  ::testing::IsEmpty())
          << column;
      run(fmt::format("update {1} y set {2} = x.{2} from {0} x where x.id = y.id and x.{2}::text = 'null'", table, copy,
                      column));
    }
  }

  std::filesystem::path out_dir_;
};

// The type list comes from the server, so that a type nobody listed fails
// the test until its values (or its reason to have none) are added.
TEST_F(PgValueRoundTrip, EveryTypeOfTheServerIsCovered) {
  std::set<std::string> covered;
  for (const TypeValues& t : readable_values()) covered.insert(t.type);
  for (const auto& [type, why] : types_without_values()) covered.insert(type);
  const std::vector<std::string> types = column_list(
      "SELECT t.typname::text FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
      "WHERE n.nspname = 'pg_catalog' AND t.typtype IN ('b', 'r', 'm') AND t.typcategory <> 'A' "
      "AND t.typisdefined ORDER BY 1");
  ASSERT_GT(types.size(), 50u);
  for (const std::string& type : types) {
    EXPECT_TRUE(covered.contains(type)) << type << " has no values in this test";
  }
}

// Readable types, arrays of each (with a NULL element and bounds of their
// own), an enum and domains: page text against psql's, then every export
// back through the program's import, and the SQL script through psql.
TEST_F(PgValueRoundTrip, EveryValueComesBackAsItWent) {
  run(fmt::format("create type {0}.mood as enum ('sad', 'ok', 'h\xC3\xA4ppy', 'with space'); "
                  "create domain {0}.short_text as varchar(3) check (value <> 'bad'); "
                  "create domain {0}.positive as int4 check (value > 0); "
                  "create type {0}.pair as (n int4, t text, d date, b bool, ts timestamptz); "
                  "create type {0}.nest as (p {0}.pair, tags text[], r int4range, ps {0}.pair[]); "
                  "create table {0}.row_src (id int, label varchar(10), gone int, amount numeric); "
                  "alter table {0}.row_src drop column gone",
                  schema_));
  std::vector<TypeValues> types = readable_values();
  const std::set<std::string> own_types = {"mood", "short_text", "positive", "pair", "nest", "row_src"};
  types.push_back({"mood", {"sad", "h\xC3\xA4ppy", "with space"}});
  types.push_back({"short_text", {"", "abc", "a\"b"}});
  types.push_back({"positive", {"1", "2147483647"}});
  // Composites: NULL fields, empty and quoted texts, nested rows and arrays
  // of them, a table's row type with a dropped column.
  types.push_back({"pair", {"(1,plain,2000-01-01,t,\"2000-01-01 00:00:00+00\")", "(,,,,)",
                            "(-5,\"quo\"\"te, (paren)\\\\back\",\"0044-03-15 BC\",f,)", "(0,\"\",,,)",
                            "(7,\"\xC3\xA9 {x}\",infinity,,\"0044-03-15 12:00:00+00 BC\")"}});
  types.push_back({"nest", {"(\"(1,a,,,)\",\"{x,\"\"y z\"\"}\",\"[1,5)\",\"{\"\"(2,b,,t,)\"\",NULL}\")", "(,,empty,{})",
                            "(\"(,\"\"\"\"\"\"\"\",,,)\",{},,)"}});
  types.push_back({"row_src", {"(1,abc,1.50)", "(,\" \",)"}});

  struct Column {
    std::string name;
    std::string type;  // as declared
    std::vector<std::string> values;  // SQL expressions, one per row
  };
  std::vector<Column> columns;
  std::size_t row_count = 0;
  for (const TypeValues& t : types) {
    const bool own = own_types.contains(t.type);
    // "char" unquoted would be character(1).
    const std::string type = own ? schema_ + "." + t.type
                             : t.type == std::string_view("char") ? std::string("\"char\"")
                                                                  : std::string(t.type);
    Column scalar{column_name(t.type, false), type, {}};
    for (const std::string& v : t.values) scalar.values.push_back(sql_literal(v) + "::" + type);
    // An array of every value with a NULL among them, then one with a lower
    // bound of 0, then a two-dimensional one with negative bounds.
    Column array{column_name(t.type, true), type + "[]", {}};
    std::string all = "ARRAY[";
    for (const std::string& v : t.values) all += sql_literal(v) + "::" + type + ",";
    all += "NULL]::" + type + "[]";
    array.values.push_back(all);
    array.values.push_back(fmt::format("('[0:0]=' || ARRAY[{}::{}]::text)::{}[]",
                                       sql_literal(t.values[0]), type, type));
    array.values.push_back("ARRAY[]::" + type + "[]");
    array.values.push_back(fmt::format("('[-2:-1][3:3]=' || array[array[{0}::{1}], array[{0}::{1}]]::text)::{1}[]",
                                       sql_literal(t.values.back()), type));
    row_count = std::max({row_count, scalar.values.size(), array.values.size()});
    columns.push_back(std::move(scalar));
    columns.push_back(std::move(array));
  }
  // Short lists repeat their values, so that only the last row holds NULLs.
  std::string create = fmt::format("create table {}.rt (id int primary key", schema_);
  for (const Column& c : columns) create += fmt::format(", {} {}", c.name, c.type);
  run(create + ")");
  const std::size_t null_row = row_count + 1;
  for (std::size_t r = 0; r < row_count; ++r) {
    std::string insert = fmt::format("insert into {}.rt values ({}", schema_, r + 1);
    for (const Column& c : columns) insert += ", " + c.values[r % c.values.size()];
    run(insert + ")");
  }
  run(fmt::format("insert into {}.rt (id) values ({})", schema_, null_row));
  std::vector<std::string> names = {"id"};
  for (const Column& c : columns) names.push_back(c.name);
  const std::string rt = schema_ + ".rt";
  const std::string select_all = fmt::format("select {} from {} order by id", fmt::format("{}", fmt::join(names, ", ")), rt);

  // The page against psql.
  std::string copied;
  ASSERT_TRUE(psql(fmt::format("-c {}", sql_literal(fmt::format("COPY ({}) TO STDOUT (FORMAT csv, FORCE_QUOTE *)", select_all))),
                   copied))
      << copied;
  const auto theirs = read_forced_csv(copied);
  const std::vector<json::Value> page = rows(select_all);
  ASSERT_EQ(page.size(), row_count + 1);
  ASSERT_EQ(theirs.size(), row_count + 1);
  std::set<std::string> differing_types;
  for (std::size_t r = 0; r < page.size(); ++r) {
    const auto& cells = page[r].as_array();
    ASSERT_EQ(cells.size(), names.size());
    ASSERT_EQ(theirs[r].size(), names.size()) << "psql row " << r;
    for (std::size_t c = 1; c < names.size(); ++c) {
      const Column& column = columns[c - 1];
      SCOPED_TRACE(fmt::format("row {} column {} ({})", r + 1, column.name, column.type));
      const std::string kind = cells[c].find("kind")->as_string();
      ASSERT_NE(kind, "unsupported") << json::to_json(cells[c]);
      const std::optional<std::string> mine = page_text(cells[c]);
      ASSERT_EQ(mine.has_value(), theirs[r][c].has_value()) << json::to_json(cells[c]);
      if (!mine || *mine == *theirs[r][c]) continue;
      const std::string bare = column.type.substr(column.type.rfind('.') + 1);
      const Difference* d = difference_of(bare);
      EXPECT_NE(d, nullptr) << "page " << *mine << " psql " << *theirs[r][c];
      if (d != nullptr) differing_types.insert(d->type);
      // The page's text, as shown, is the same value to the server; only a
      // year past 9999 is read without the sign it is shown with.
      std::string given = *mine;
      if (cells[c].find("kind")->as_string() == "temporal" && given.starts_with('+')) given.erase(0, 1);
      const std::vector<std::string> same = column_list(fmt::format(
          "select ({0}::{1})::text IS NOT DISTINCT FROM {2}::text from {3} where id = {4}",
          sql_literal(given), column.type, column.name, rt, r + 1));
      EXPECT_EQ(same, std::vector<std::string>{"true"}) << "page " << *mine << " psql " << *theirs[r][c];
    }
  }

  // Each export, imported by the program into an empty copy, gives the
  // same rows. CSV writes NULL and the empty text alike, so the row of
  // NULLs stays out of the CSV pass.
  const auto fresh_copy = [&](const std::string& name) {
    run(fmt::format("create table {0}.{1} (like {0}.rt)", schema_, name));
    return schema_ + "." + name;
  };
  {
    SCOPED_TRACE("csv");
    const std::string file = path("rt.csv");
    const CommandOutcome exported =
        export_to(query_source(fmt::format("select * from {} where id <> {} order by id", rt, null_row)), "csv", file);
    ASSERT_TRUE(exported.ok) << exported.json;
    const std::string copy = fresh_copy("rt_csv");
    const CommandOutcome imported = import_into(
        "rt_csv", R"({"type":"csv","path":)" + SqliteCommands::quoted(file) + R"(,"options":{}})", names, false);
    ASSERT_TRUE(imported.ok) << imported.json.substr(0, 4000);
    EXPECT_THAT(imported.json, ::testing::HasSubstr(R"("error_count":0)")) << imported.json.substr(0, 4000);
    run(fmt::format("insert into {} (id) values ({})", copy, null_row));
    EXPECT_THAT(unequal(rt, copy, names), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("json");
    const std::string file = path("rt.json");
    // The JSON export writes a json document as the JSON value it holds:
    // compact, numbers in their shortest form (1.50 is 1.5). The copy holds
    // the same values, not the same text.
    make_json_value_function();
    const CommandOutcome exported = export_to(table_source("rt"), "json", file);
    ASSERT_TRUE(exported.ok) << exported.json;
    const std::string copy = fresh_copy("rt_json");
    const CommandOutcome imported =
        import_into("rt_json", R"({"type":"json","path":)" + SqliteCommands::quoted(file) + "}", names, true);
    ASSERT_TRUE(imported.ok) << imported.json.substr(0, 4000);
    EXPECT_THAT(imported.json, ::testing::HasSubstr(R"("error_count":0)")) << imported.json.substr(0, 4000);
    EXPECT_THAT(unequal(rt, copy, names, {"c_json", "c_jsonb"}), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("sql insert through psql");
    const std::string file = path("rt.sql");
    // The script names its table without a schema: the copy is in public.
    const std::string copy = "public." + schema_ + "_sql";
    run(fmt::format("create table {} (like {})", copy, rt));
    const CommandOutcome exported =
        export_to(table_source("rt"), "sql_insert", file, R"({"sql_table":")" + schema_ + R"(_sql"})");
    ASSERT_TRUE(exported.ok) << exported.json;
    std::string said;
    EXPECT_TRUE(psql("-f " + file, said)) << said.substr(0, 4000);
    EXPECT_THAT(unequal(rt, copy, names), ::testing::IsEmpty());
    // A session that reads backslashes in strings as escapes (a server with
    // standard_conforming_strings off) stopped at the first NUL escape; the
    // script turns the setting on first, as a dump does.
    run("truncate " + copy);
    EXPECT_TRUE(psql("-f " + file, said, "PGOPTIONS='-c standard_conforming_strings=off'")) << said.substr(0, 4000);
    EXPECT_THAT(unequal(rt, copy, names), ::testing::IsEmpty());
    run("drop table " + copy);
  }
  {
    SCOPED_TRACE("grid edit");
    // Each cell's text in the table's grid, written by a grid edit into the
    // same row of a copy that holds only the keys. A bytea cell shows its
    // leading bytes only, so its column stays out (its array is text).
    // The statements Preview SQL shows for the same edits, run in the
    // editor on a second copy, give the same rows.
    const std::string copy = fresh_copy("rt_edit");
    const std::string previewed_copy = fresh_copy("rt_edit_previewed");
    for (const std::string& c : {copy, previewed_copy}) {
      run(fmt::format("alter table {0} add primary key (id); insert into {0} (id) select id from {1}", c, rt));
    }
    std::string previewed;
    const json::Value page = db_.ok(
        "table_page", fmt::format(R"({{"sessionId":"{}","request":{{"object":{},"sort":null,"offset":0,"limit":100,)"
                                  R"("conditions":[]}}}})",
                                  session_, object("rt")));
    const auto& page_columns = page.find("columns")->as_array();
    const auto& page_rows = page.find("rows")->as_array();
    ASSERT_EQ(page_rows.size(), row_count + 1);
    for (const json::Value& row : page_rows) {
      const auto& cells = row.as_array();
      std::string key, values;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        const std::string name = page_columns[c].find("name")->as_string();
        const std::optional<std::string> text = page_text(cells[c]);
        if (name == "id") {
          key = fmt::format(R"([{{"column":"id","value":{}}}])", SqliteCommands::quoted(text.value_or("")));
          continue;
        }
        if (name == "c_bytea") continue;
        ASSERT_NE(cells[c].find("kind")->as_string(), "unsupported") << name << " " << json::to_json(cells[c]);
        values += fmt::format(R"({}{{"column":"{}","value":{}}})", values.empty() ? "" : ",", name,
                              text ? SqliteCommands::quoted(*text) : std::string("null"));
      }
      const std::string changes = fmt::format(R"([{{"op":"update","key":{},"values":[{}]}}])", key, values);
      const CommandOutcome outcome = db_.commands.call(
          "apply_changes", fmt::format(R"({{"sessionId":"{}","object":{},"changes":{},"fullRow":false,"confirmation":null}})",
                                       session_, object("rt_edit"), changes));
      ASSERT_TRUE(outcome.ok) << outcome.json.substr(0, 4000);
      previewed += db_.ok("preview_changes", fmt::format(R"({{"sessionId":"{}","object":{},"changes":{},"fullRow":false}})",
                                                         session_, object("rt_edit_previewed"), changes))
                       .as_string();
    }
    const json::Value ran = db_.ok("run_sql", SqliteCommands::run_args(session_, previewed, R"({"acknowledged":true})"));
    for (const json::Value& outcome : ran.find("value")->find("outcomes")->as_array()) {
      EXPECT_TRUE(outcome.find("error")->is_null()) << json::to_json(outcome).substr(0, 2000);
    }
    for (const std::string& c : {copy, previewed_copy}) {
      SCOPED_TRACE(c);
      run(fmt::format("update {} c set c_bytea = r.c_bytea from {} r where r.id = c.id", c, rt));
      EXPECT_THAT(unequal(rt, c, names), ::testing::IsEmpty());
    }
  }
  {
    SCOPED_TRACE("keyless");
    // A copy without a key has its rows matched on every column the grid
    // shows: each row, named by its shown cells, is found once by Save and by
    // the statement Preview SQL shows, run in the editor on a second copy.
    for (const char* name : {"rt_keyless", "rt_keyless_previewed"}) {
      run(fmt::format("create table public.{0}_{1} as select * from {2}", schema_, name, rt));
    }
    const auto keyless = [&](const char* name) { return fmt::format("{}_{}", schema_, name); };
    const auto public_object = [&](const std::string& table) {
      return fmt::format(R"({{"kind":"table","database":"postgres","schema":"public","name":"{}"}})", table);
    };
    json::Value structure = db_.ok("table_structure", fmt::format(R"({{"sessionId":"{}","object":{}}})", session_,
                                                                  public_object(keyless("rt_keyless"))));
    std::set<std::string> matched;
    for (const json::Value& name : structure.find("full_row_key")->as_array()) matched.insert(name.as_string());
    ASSERT_FALSE(matched.empty());
    const json::Value page = db_.ok(
        "table_page", fmt::format(R"({{"sessionId":"{}","request":{{"object":{},"sort":null,"offset":0,"limit":100,)"
                                  R"("conditions":[]}}}})",
                                  session_, public_object(keyless("rt_keyless"))));
    const auto& page_columns = page.find("columns")->as_array();
    std::string previewed;
    for (const json::Value& row : page.find("rows")->as_array()) {
      const auto& cells = row.as_array();
      std::string key, id;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        const std::string name = page_columns[c].find("name")->as_string();
        const std::optional<std::string> text = page_text(cells[c]);
        if (name == "id") id = text.value_or("");
        if (!matched.contains(name)) continue;
        key += fmt::format(R"({}{{"column":"{}","value":{}}})", key.empty() ? "" : ",", name,
                           text ? SqliteCommands::quoted(*text) : std::string("null"));
      }
      const std::string changes = fmt::format(
          R"([{{"op":"update","key":[{}],"values":[{{"column":"id","value":"{}"}}]}}])", key, std::stoll(id) + 100000);
      const CommandOutcome outcome = db_.commands.call(
          "apply_changes", fmt::format(R"({{"sessionId":"{}","object":{},"changes":{},"fullRow":true,"confirmation":null}})",
                                       session_, public_object(keyless("rt_keyless")), changes));
      const std::string statement =
          db_.ok("preview_changes", fmt::format(R"({{"sessionId":"{}","object":{},"changes":{},"fullRow":true}})",
                                                session_, public_object(keyless("rt_keyless_previewed")), changes))
              .as_string();
      EXPECT_TRUE(outcome.ok) << "row " << id << ": " << outcome.json.substr(0, 1000);
      previewed += statement;
    }
    const json::Value ran = db_.ok("run_sql", SqliteCommands::run_args(session_, previewed, R"({"acknowledged":true})"));
    for (const json::Value& outcome : ran.find("value")->find("outcomes")->as_array()) {
      EXPECT_TRUE(outcome.find("error")->is_null()) << json::to_json(outcome).substr(0, 2000);
    }
    for (const char* name : {"rt_keyless", "rt_keyless_previewed"}) {
      EXPECT_THAT(column_list(fmt::format("select id from public.{} where id < 100000", keyless(name))),
                  ::testing::IsEmpty())
          << name;
      run(fmt::format("drop table public.{}", keyless(name)));
    }
  }
  for (const Difference& d : kDifferences) {
    if (!differing_types.contains(d.type)) ADD_FAILURE() << "no value of " << d.type << " differs: " << d.why;
  }
}

// Each CSV and JSON export is read back by PostgreSQL's own loaders, not
// the program's import: psql's \copy of the CSV file, json_populate_recordset
// of the JSON file, into a fresh copy whose values are then the table's own.
// Years before 1 AD and past 9999 among them, integers past 2^53, and json
// documents of every form the server takes (a JSON string or null among
// them), compared as the JSON values they hold: the JSON file holds each
// document itself, compact, with its numbers in their shortest form.
TEST_F(PgValueRoundTrip, EachCsvAndJsonExportIsReadByPsqlAsTheSameValues) {
  const std::vector<std::string> types = {"date", "timestamp", "timestamp(0)", "timestamptz", "int8", "numeric",
                                          "json", "jsonb"};
  make_json_value_function();
  std::map<std::string, std::vector<std::string>> values;
  for (const TypeValues& t : readable_values()) values[t.type] = t.values;
  values["int8"].push_back("9007199254740993");
  // json_populate_recordset makes text of every string of its document and
  // refuses a \u0000 or a lone surrogate anywhere in it, in whatever form it
  // is written.
  std::erase_if(values["json"], [](const std::string& v) {
    return v.find("\\u0000") != std::string::npos || v.find("\\ud800") != std::string::npos;
  });
  std::size_t rows = 0;
  std::vector<std::string> names = {"id"};
  std::string create = fmt::format("create table {}.dated (id int primary key", schema_);
  for (const std::string& type : types) {
    rows = std::max(rows, values.at(type).size());
    names.push_back(column_name(type, false));
    names.push_back(column_name(type, true));
    create += fmt::format(", {} {}, {} {}[]", column_name(type, false), type, column_name(type, true), type);
  }
  run(create + ")");
  for (std::size_t row = 1; row <= rows; ++row) {
    std::string insert = fmt::format("insert into {}.dated values ({}", schema_, row);
    for (const std::string& type : types) {
      const std::vector<std::string>& v = values.at(type);
      const std::string value = fmt::format("{}::{}", sql_literal(v[(row - 1) % v.size()]), type);
      insert += fmt::format(", {0}, ARRAY[{0}, NULL]", value);
    }
    run(insert + ")");
  }
  run(fmt::format("insert into {}.dated (id) values ({})", schema_, rows + 1));
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const bool csv = format == std::string_view("csv");
    const std::string file = path(fmt::format("dated.{}", format));
    // The CSV file writes NULL and the empty text alike, as psql reads them.
    const CommandOutcome exported = export_to(table_source("dated"), format, file);
    ASSERT_TRUE(exported.ok) << exported.json;
    const std::string copy = fmt::format("{}.dated_{}", schema_, format);
    run(fmt::format("create table {} (like {}.dated)", copy, schema_));
    const std::string script = path(fmt::format("dated-{}.psql", format));
    std::ofstream(script) << (csv ? fmt::format("\\copy {} from {} with (format csv, header true)\n", copy,
                                                sql_literal(file))
                                  : fmt::format("\\set doc `cat {}`\ninsert into {} select * from "
                                                "json_populate_recordset(null::{}, :'doc');\n",
                                                file, copy, copy));
    std::string said;
    EXPECT_TRUE(psql("-f " + script, said)) << said.substr(0, 3000);
    if (!csv) set_back_null_documents(schema_ + ".dated", copy);
    EXPECT_THAT(unequal(schema_ + ".dated", copy, names, {"c_json", "c_jsonb"}), ::testing::IsEmpty());
  }
}

// A PostgreSQL type read by DuckDB and MariaDB from the program's CSV and
// JSON files: the type each reader gives it (empty: none), and the values
// the reader's type has no counterpart for.
struct SecondReading {
  const char* type;
  std::string duckdb;
  std::string mariadb;
  std::set<std::string> none_in_duckdb = {};
  std::set<std::string> none_in_mariadb = {};
};

std::vector<SecondReading> second_readings() {
  const std::set<std::string> not_finite = {"NaN", "Infinity", "-Infinity"};
  return {
      {"int2", "SMALLINT", "SMALLINT"},
      {"int4", "INTEGER", "INT"},
      {"int8", "BIGINT", "BIGINT"},
      {"oid", "UINTEGER", "INT UNSIGNED"},
      // The shortest digits of float4's largest values read as doubles
      // beyond MariaDB's FLOAT limit, which refuses them.
      {"float4", "FLOAT", "FLOAT", {},
       {"NaN", "Infinity", "-Infinity", "3.4028235e38", "-3.4028235e38"}},
      {"float8", "DOUBLE", "DOUBLE", {}, not_finite},
      // Beyond DECIMAL(65,30): digits past 30 decimals or 35 whole ones.
      {"numeric", "", "DECIMAL(65,30)", {},
       {"NaN", "Infinity", "-Infinity", "0." + std::string(300, '0') + "1", "-" + std::string(400, '9')}},
      {"numeric(6,2)", "DECIMAL(6,2)", "DECIMAL(6,2)"},
      // MariaDB's BOOLEAN is a TINYINT, which takes no true or false from a file.
      {"bool", "BOOLEAN", ""},
      {"text", "VARCHAR", ""},
      // Years are written as PostgreSQL reads them (0044-03-15 BC,
      // 10000-01-01). DuckDB takes a date's " BC" for nothing (0044-03-15 BC
      // reads as 44 AD) and a timestamp's for a zone it refuses, and has no
      // year past its own range.
      {"date", "DATE", "DATE", {"4713-01-01 BC", "0001-01-01 BC", "0044-03-15 BC", "5874897-12-31"},
       {"4713-01-01 BC", "0001-01-01 BC", "0044-03-15 BC", "10000-01-01", "5874897-12-31", "infinity",
        "-infinity"}},
      {"time", "TIME", "TIME(6)"},
      // DuckDB reads the offset -00:00:01 as -00:01.
      {"timetz", "TIMETZ", "", {"23:59:59.999999-00:00:01"}},
      {"timestamp", "TIMESTAMP", "DATETIME(6)",
       {"4713-11-24 00:00:00 BC", "0001-12-31 23:59:59.999999 BC", "294276-12-31 23:59:59.999999"},
       {"4713-11-24 00:00:00 BC", "0001-12-31 23:59:59.999999 BC", "10000-01-01 00:00:00",
        "294276-12-31 23:59:59.999999", "infinity", "-infinity"}},
      {"timestamptz", "TIMESTAMPTZ", "",
       {"4713-11-24 00:00:00+00 BC", "0044-03-15 12:00:00+00 BC", "294276-12-31 23:59:59.999999+00"}},
      // PostgreSQL's own interval text ("1 mon -1 days +00:00:00.000001"),
      // as the page shows it, is not one DuckDB reads.
      {"interval", "", ""},
      {"uuid", "UUID", "UUID"},
  };
}

// Each CSV and JSON export of the types DuckDB and MariaDB have is read by
// their own loaders (DuckDB's read_csv and read_json, MariaDB's LOAD DATA),
// each field given to the type's own input; the reader's text of each
// value, read back by PostgreSQL, is the value the table holds.
TEST_F(PgValueRoundTrip, EachExportIsReadByDuckDbAndMariaDbAsTheSameValues) {
  const std::vector<SecondReading> readings = second_readings();
  std::map<std::string, std::vector<std::string>> values;
  for (const TypeValues& t : readable_values()) values[t.type] = t.values;
  std::size_t rows = 0;
  std::string create = fmt::format("create table {}.shared (id int primary key", schema_);
  for (const SecondReading& r : readings) {
    rows = std::max(rows, values.at(r.type).size());
    create += fmt::format(", {} {}", column_name(r.type, false), r.type);
  }
  run(create + ")");
  // Row 0 holds NULL in every column, then each type's values in turn.
  for (std::size_t row = 0; row <= rows; ++row) {
    std::string insert = fmt::format("insert into {}.shared values ({}", schema_, row);
    for (const SecondReading& r : readings) {
      const std::vector<std::string>& v = values.at(r.type);
      insert += row == 0 || row > v.size() ? std::string(", NULL") : fmt::format(", {}::{}", sql_literal(v[row - 1]), r.type);
    }
    run(insert + ")");
  }
  const bool mariadb = !env_text("CV_MARIADB_PORT").empty();
  if (!mariadb && ::cv::testing::in_ci()) ADD_FAILURE() << "CV_MARIADB_PORT is not set";
  ConnectionDraft draft;
  draft.name = "reader";
  draft.config.engine = EngineKind::duckdb;
  draft.config.database = path("reader.duckdb");
  auto saved = db_.commands.fixture.state->store()->insert_connection(draft, false, {});
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string duckdb = db_.open(saved->id);
  const std::string csv_options =
      R"({"delimiter":",","quote":"\"","quote_all":false,"header":true,"null_text":"","crlf":false,"encoding":"utf8"})";
  const std::string source =
      R"({"type":"table","object":)" + object("shared") +
      R"(,"sort":[{"column":"id","descending":false}],"filter":null,"matches":[],"searches":[],"conditions":[],"match_any":false})";
  for (const char* reader : {"duckdb", "mariadb"}) {
    SCOPED_TRACE(reader);
    const bool is_duckdb = reader == std::string_view("duckdb");
    if (!is_duckdb && !mariadb) continue;
    for (const char* format : {"csv", "json"}) {
      // MariaDB loads no JSON file of its own.
      if (!is_duckdb && format == std::string_view("json")) continue;
      SCOPED_TRACE(format);
      const std::string file = path(fmt::format("shared-{}.{}", reader, format));
      const CommandOutcome exported = export_to(source, format, file, format == std::string_view("csv") ? csv_options : "null");
      ASSERT_TRUE(exported.ok) << exported.json;
      // The readings of this reader, and the ids of the rows it leaves out.
      std::vector<std::pair<const SecondReading*, std::set<std::string>>> reads;
      for (const SecondReading& r : readings) {
        const std::string& as = is_duckdb ? r.duckdb : r.mariadb;
        if (as.empty()) continue;
        const std::set<std::string>& none = is_duckdb ? r.none_in_duckdb : r.none_in_mariadb;
        std::set<std::string> ids;
        const std::vector<std::string>& v = values.at(r.type);
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (none.contains(v[i])) ids.insert(std::to_string(i + 1));
        }
        reads.emplace_back(&r, std::move(ids));
      }
      std::vector<std::vector<std::optional<std::string>>> texts;
      if (is_duckdb) {
        std::string as_text = "'id': 'VARCHAR'";
        std::string select = "id";
        for (const SecondReading& r : readings) as_text += fmt::format(", '{}': 'VARCHAR'", column_name(r.type, false));
        for (const auto& [r, ids] : reads) {
          const std::string c = column_name(r->type, false);
          std::string left = "'-1'";
          for (const std::string& id : ids) left += ", '" + id + "'";
          select += fmt::format(", CASE WHEN id IN ({}) THEN NULL ELSE CAST(CAST({} AS {}) AS VARCHAR) END", left, c,
                                r->duckdb);
        }
        const std::string from =
            format == std::string_view("csv")
                ? fmt::format("read_csv({}, header = true, auto_detect = false, delim = ',', quote = '\"', escape = "
                              "'\"', allow_quoted_nulls = false, columns = {{{}}})",
                              sql_literal(file), as_text)
                : fmt::format("read_json({}, format = 'array', columns = {{{}}})", sql_literal(file), as_text);
        json::Value reply = db_.ok("run_sql", SqliteCommands::run_args(
                                                  duckdb, fmt::format("SELECT {} FROM {} ORDER BY CAST(id AS INTEGER)",
                                                                      select, from)));
        const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
        if (!outcome.find("error")->is_null()) {
          ADD_FAILURE() << "DuckDB does not read the file: " << json::to_json(*outcome.find("error"));
          continue;
        }
        for (const json::Value& row : outcome.find("result")->find("rows")->as_array()) {
          std::vector<std::optional<std::string>> cells;
          for (const json::Value& cell : row.as_array()) cells.push_back(page_text(cell));
          texts.push_back(std::move(cells));
        }
      } else {
        // Every field into a variable, then each column from the type's own
        // input; an empty field is NULL (no text column is read here).
        std::string fields = "id";
        std::string set;
        std::string columns = "id INT";
        std::string select = "id";
        for (const SecondReading& r : readings) {
          const std::string c = column_name(r.type, false);
          fields += ", @" + c;
        }
        for (const auto& [r, ids] : reads) {
          const std::string c = column_name(r->type, false);
          std::string left = "-1";
          for (const std::string& id : ids) left += ", " + id;
          columns += fmt::format(", {} {}", c, r->mariadb);
          set += fmt::format("{}{} = IF(id IN ({}), NULL, NULLIF(@{}, ''))", set.empty() ? "" : ", ", c, left, c);
          // The client writes a FLOAT in six digits; its widening keeps them all.
          select += r->mariadb == "FLOAT" ? fmt::format(", CAST({} AS DOUBLE)", c) : ", " + c;
        }
        const std::string database = fmt::format("cv_shared_{}", ::getpid());
        const std::string script = fmt::format(
            "DROP DATABASE IF EXISTS {0}; CREATE DATABASE {0}; USE {0}; CREATE TABLE t ({1}); "
            "LOAD DATA LOCAL INFILE {2} INTO TABLE t CHARACTER SET utf8mb4 FIELDS TERMINATED BY ',' "
            "OPTIONALLY ENCLOSED BY '\"' ESCAPED BY '' LINES TERMINATED BY '\\n' IGNORE 1 LINES ({3}) SET {4}; "
            "SHOW WARNINGS; SELECT {5} FROM t ORDER BY id; DROP DATABASE {0};",
            database, columns, sql_literal(file), fields, set, select);
        const std::string script_file = path(fmt::format("shared-{}.sql", format));
        std::ofstream(script_file) << script;
        std::string said;
        FILE* pipe = ::popen(fmt::format("MYSQL_PWD='{}' mariadb --protocol=tcp -h '{}' -P '{}' -u '{}' "
                                         "--local-infile=1 --batch --skip-column-names < '{}' 2>&1",
                                         env_text("CV_MARIADB_PASSWORD"), env_text("CV_MARIADB_HOST"),
                                         env_text("CV_MARIADB_PORT"), env_text("CV_MARIADB_USER"), script_file)
                                 .c_str(),
                             "r");
        ASSERT_NE(pipe, nullptr);
        std::array<char, 65536> buf;
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) said.append(buf.data(), n);
        if (::pclose(pipe) != 0) {
          ADD_FAILURE() << "MariaDB does not read the file: " << said.substr(0, 3000);
          continue;
        }
        // The batch output: a warning is "Level\tCode\tMessage", a row its
        // fields, NULL as NULL (no value here holds a tab or a backslash).
        std::istringstream lines(said);
        std::string line;
        while (std::getline(lines, line)) {
          std::vector<std::optional<std::string>> cells;
          std::size_t from = 0;
          for (;;) {
            const std::size_t tab = line.find('\t', from);
            const std::string field = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
            cells.push_back(field == "NULL" ? std::nullopt : std::optional<std::string>(field));
            if (tab == std::string::npos) break;
            from = tab + 1;
          }
          if (cells.size() == 3 && (cells[0] == "Warning" || cells[0] == "Error" || cells[0] == "Note")) {
            ADD_FAILURE() << "MariaDB's load says: " << line;
            continue;
          }
          texts.push_back(std::move(cells));
        }
      }
      ASSERT_EQ(texts.size(), rows + 1);
      // PostgreSQL reads the reader's texts back into a copy.
      const std::string back = fmt::format("{}.back_{}_{}", schema_, reader, format);
      run(fmt::format("create table {} (like {}.shared); insert into {} (id) select id from {}.shared", back, schema_, back,
                      schema_));
      std::vector<std::string> compared = {"id"};
      for (const auto& [r, ids] : reads) compared.push_back(column_name(r->type, false));
      for (const auto& row : texts) {
        ASSERT_EQ(row.size(), reads.size() + 1);
        const std::string id = row[0].value_or("");
        std::string set;
        for (std::size_t i = 0; i < reads.size(); ++i) {
          const auto& [r, ids] = reads[i];
          const std::string c = column_name(r->type, false);
          const std::string value = ids.contains(id)   ? fmt::format("(select s.{} from {}.shared s where s.id = {})", c, schema_, id)
                                    : !row[i + 1] ? std::string("NULL")
                                                  : fmt::format("{}::{}", sql_literal(*row[i + 1]), r->type);
          set += fmt::format("{}{} = {}", set.empty() ? "" : ", ", c, value);
        }
        run(fmt::format("update {} set {} where id = {}", back, set, id));
      }
      // Values, not texts: MariaDB's DECIMAL(65,30) writes 1.5 as 1.500…0.
      std::vector<std::string> differing;
      for (const std::string& c : compared) {
        if (c == "id") continue;
        for (const std::string& line : column_list(fmt::format(
                 "select x.id::text || ' {0}: ' || coalesce(x.{0}::text, 'NULL') || ' | ' || coalesce(y.{0}::text, "
                 "'NULL') from {1}.shared x join {2} y on x.id = y.id where x.{0} is distinct from y.{0} order by x.id",
                 c, schema_, back))) {
          differing.push_back(line);
        }
      }
      EXPECT_THAT(differing, ::testing::IsEmpty());
    }
  }
}

// A value the program cannot read is named on the page (an unsupported cell
// of its type) and every export refuses it, naming its column: never a
// stand-in or a NULL written as the value.
TEST_F(PgValueRoundTrip, AValueTheProgramCannotReadIsRefusedByEveryExport) {
  run(fmt::format("create type {}.odd_row as (n int4, t citext)", schema_));
  std::string create = fmt::format("create table {}.odd (id int primary key", schema_);
  std::string insert = fmt::format("insert into {}.odd values (1", schema_);
  for (const auto& [type, value] : unreadable_values()) {
    create += fmt::format(", {} {}.{}", column_name(type, false), schema_, type);
    insert += fmt::format(", {}::{}.{}", sql_literal(value), schema_, type);
  }
  run(create + ")");
  run(insert + ")");
  for (const auto& [type, value] : unreadable_values()) {
    SCOPED_TRACE(type);
    const std::string column = column_name(type, false);
    const std::string sql = fmt::format("select {} from {}.odd", column, schema_);
    const std::vector<json::Value> page = rows(sql);
    ASSERT_EQ(page.size(), 1u);
    const json::Value& cell = page[0].as_array()[0];
    EXPECT_EQ(cell.find("kind")->as_string(), "unsupported") << json::to_json(cell);
    for (const char* format : {"csv", "json", "sql_insert"}) {
      SCOPED_TRACE(format);
      const std::string file = path(fmt::format("odd-{}.{}", column, format));
      const CommandOutcome exported = export_to(query_source(sql), format, file);
      EXPECT_FALSE(exported.ok) << exported.json;
      EXPECT_THAT(exported.json, ::testing::HasSubstr("column " + column)) << exported.json;
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
  // aclitem has no binary form: the read fails with the server's words.
  run(fmt::format("create table {}.acl (id int, v aclitem); insert into {}.acl values (1, 'postgres=r/postgres')",
                  schema_, schema_));
  std::string error;
  EXPECT_THAT(rows(fmt::format("select v from {}.acl", schema_), &error), ::testing::IsEmpty());
  EXPECT_THAT(error, ::testing::HasSubstr("aclitem"));
  // refcursor is read as its text.
  EXPECT_EQ(column_list("select 'c1'::refcursor"), std::vector<std::string>{"c1"});
}

}  // namespace
}  // namespace cv::app
