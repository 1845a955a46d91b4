/*
 * Pins the JSON form of the export and CSV import settings: the exact text of each value, the
 * input that is accepted and the message for input that is refused. Accepting tests pair a C++
 * value with its JSON, while refusing tests list cases of label, reader, input and message and
 * hand the whole list to one shared checker. Small reader functions fix the type being read, so
 * that cases of different types can stand in one list. The tests share only constants, so they can
 * run in any order.
 */
#include "core/records/transfer.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_round_trip;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

// Must describe the same table as kOrdersJson below. The last member is unset, and the JSON has no
// key for it.
const ObjectRef kOrders{ObjectKind::table, "shop", "public", "orders", std::nullopt};
constexpr const char* kOrdersJson =
    R"({"kind":"table","database":"shop","schema":"public","name":"orders"})";

// Puts the orders object between two pieces of JSON text. `before` has to end right after a key's
// colon, and `after` has to supply the comma or brace that follows the object.
std::string with_orders(const char* before, const char* after) {
  return std::string(before) + kOrdersJson + after;
}

TEST(ExportSourceJson, RoundTripsEveryVariant) {
  expect_round_trip(ExportSource{ExportSource::Query{"select 1"}},
                    R"({"type":"query","sql":"select 1"})");
  // The filter's members appear beside "type" and "sort", not in an object of their own, and its
  // empty lists are still written as [].
  RowFilter filter;
  filter.filter = "total > 10";
  filter.match_any = true;
  expect_round_trip(ExportSource{ExportSource::Table{kOrders, {SortSpec{"id", true}}, filter}},
                    with_orders(R"({"type":"table","object":)",
                                R"(,"sort":[{"column":"id","descending":true}],)"
                                R"("filter":"total > 10","matches":[],"searches":[],)"
                                R"("conditions":[],"match_any":true})"));
  // Unlike a table's filter, the request stays nested under "request", and its unset cursor is
  // written as null, not left out.
  expect_round_trip(
      ExportSource{ExportSource::Documents{FindRequest{kOrders, "{}", "", "", std::nullopt, 50}}},
      with_orders(R"({"type":"documents","request":{"object":)",
                  R"(,"filter":"{}","projection":"","sort":"","cursor":null,"limit":50}})"));
  expect_round_trip(
      ExportSource{ExportSource::Keys{ScanRequest{2, "user:*", KeyType::hash, std::nullopt, 100}}},
      R"({"type":"keys","request":{"database":2,"pattern":"user:*","key_type":"hash",)"
      R"("cursor":null,"count":100}})");
  // The second row is empty although there are two columns, so uneven rows have to survive both
  // directions. A null cell carries a "kind" and no "value".
  expect_round_trip(ExportSource{ExportSource::Rows{
                        {ColumnMeta{"id", "int4", true}, ColumnMeta{"n", "text", false}},
                        {{Cell::number("1"), Cell::null()}, {}}}},
                    R"({"type":"rows","columns":[{"name":"id","type_name":"int4","numeric":true},)"
                    R"({"name":"n","type_name":"text","numeric":false}],)"
                    R"("rows":[[{"kind":"number","value":"1"},{"kind":"null"}],[]]})");
}

TEST(ExportSourceJson, TableSourceSortIsOptionalAndFilterKeysAreFlat) {
  const ExportSource plain{ExportSource::Table{kOrders, {}, RowFilter{}}};
  // A missing "sort" and a null one both give an empty ordering. This leniency belongs to "sort":
  // a null "match_any" is refused in the Refusals test.
  EXPECT_EQ(read_ok<ExportSource>(with_orders(R"({"type":"table","object":)", "}")), plain);
  EXPECT_EQ(read_ok<ExportSource>(with_orders(R"({"type":"table","sort":null,"object":)", "}")),
            plain);

  // The keys come in another order here, with "type" last, so the reader cannot depend on meeting
  // the tag first. The unknown key "other" is ignored.
  RowFilter searched;
  searched.searches = {ColumnSearch{"note", "gift"}};
  searched.conditions = {FilterCondition{"total", FilterOp::gte, "5"}};
  EXPECT_EQ(read_ok<ExportSource>(with_orders(
                R"({"searches":[{"column":"note","contains":"gift"}],"object":)",
                R"(,"conditions":[{"column":"total","op":"gte","value":"5"}],"other":1,)"
                R"("type":"table"})")),
            (ExportSource{ExportSource::Table{kOrders, {}, searched}}));
}

TEST(ExportSourceJson, RowsAreReadWithoutComparingLengths) {
  // One column is declared but the row has two cells, and both cells are kept.
  auto source = read_ok<ExportSource>(
      R"({"rows":[[{"kind":"text","value":"a"},{"kind":"bool","value":true}]],)"
      R"("type":"rows","columns":[{"numeric":false,"name":"c","type_name":"text"}]})");
  ExportSource expected{ExportSource::Rows{{ColumnMeta{"c", "text", false}},
                                           {{Cell::text("a"), Cell::boolean(true)}}}};
  EXPECT_EQ(source, expected);
}

// Fixes the template argument, giving a plain function that can stand in the reader column of a
// case.
std::string read_source(std::string_view text) {
  return grid_testing::read_message<ExportSource>(text);
}

TEST(ExportSourceJson, Refusals) {
  // Kept as named locals because the cases take c_str() pointers into them, which must stay valid
  // until the check at the end.
  const std::string bad_object = with_orders(R"({"type":"table","object":)", R"(,"sort":{}})");
  const std::string bad_filter =
      with_orders(R"({"type":"table","object":)", R"(,"match_any":null})");
  // Messages are spelled out in full, so a change of wording shows up here. Where several things
  // are wrong the case also fixes which is reported: a rows source with neither list names
  // `columns`, not `rows`.
  const ReadErrorCase cases[] = {
      {"query without sql", read_source, R"({"type":"query"})", "missing field `sql`"},
      {"rows without rows", read_source, R"({"type":"rows","columns":[]})", "missing field `rows`"},
      {"rows without columns", read_source, R"({"type":"rows","rows":[]})",
       "missing field `columns`"},
      {"rows with neither", read_source, R"({"type":"rows"})", "missing field `columns`"},
      {"column without numeric", read_source,
       R"({"type":"rows","columns":[{"name":"id","type_name":"int4"}],"rows":[]})",
       "missing field `numeric`"},
      {"cell with a number value", read_source,
       R"({"type":"rows","columns":[],"rows":[[{"kind":"number","value":1}]]})",
       "invalid type: integer `1`, expected a string"},
      {"unknown type", read_source, R"({"type":"file","path":"x"})",
       "unknown variant `file`, expected one of `query`, `table`, `documents`, `keys`, `rows`"},
      {"no type", read_source, R"({"sql":"x"})", "missing field `type`"},
      {"type not a string", read_source, R"({"type":null,"sql":"x"})",
       "invalid type: null, expected variant identifier"},
      {"table without object", read_source, R"({"type":"table"})", "missing field `object`"},
      {"sort of the wrong type", read_source, bad_object.c_str(),
       "invalid type: map, expected a sequence"},
      {"filter key of the wrong type", read_source, bad_filter.c_str(),
       "invalid type: null, expected a boolean"},
      {"table in array form", read_source, R"(["table",{}])",
       "invalid type: sequence, expected struct variant ExportSource::Table"},
      {"documents without request", read_source, R"({"type":"documents"})",
       "missing field `request`"},
      {"keys request missing count", read_source, R"({"type":"keys","request":{"database":0}})",
       "missing field `count`"},
      {"not an object", read_source, "7",
       "invalid type: integer `7`, expected internally tagged enum ExportSource"},
  };
  grid_testing::expect_read_errors(cases);
}

std::string read_format(std::string_view text) {
  return grid_testing::read_message<ExportFormat>(text);
}
std::string read_encoding(std::string_view text) {
  return grid_testing::read_message<TextEncoding>(text);
}

TEST(ExportFormatAndEncoding, NamesAreExact) {
  // The index serves as both table position and enumerator value, so the names must keep the
  // enum's order: i = 3 pairs "sql_insert" with ExportFormat::sql_insert.
  for (std::size_t i = 0; i < kExportFormatNames.size(); ++i) {
    SCOPED_TRACE(kExportFormatNames[i]);
    // Comparing an expected with a plain value is false when it holds an error, so a failed read
    // fails here without a separate check.
    EXPECT_EQ(read_export_format(json::Value(kExportFormatNames[i])), static_cast<ExportFormat>(i));
    EXPECT_EQ(json::to_json(static_cast<ExportFormat>(i)),
              "\"" + std::string(kExportFormatNames[i]) + "\"");
  }
  // Only reading is checked in this loop; the CSV round trips below cover the written form of two
  // encodings.
  for (std::size_t i = 0; i < kTextEncodingNames.size(); ++i) {
    SCOPED_TRACE(kTextEncodingNames[i]);
    EXPECT_EQ(read_text_encoding(json::Value(kTextEncodingNames[i])), static_cast<TextEncoding>(i));
  }
  // The loops go by position alone, so these two lines tie a literal name to a named enumerator.
  EXPECT_EQ(read_export_format(json::Value("sql_insert")), ExportFormat::sql_insert);
  EXPECT_EQ(read_text_encoding(json::Value("utf8-bom")), TextEncoding::utf8_bom);

  constexpr const char* kFormats = "one of `csv`, `json`, `xlsx`, `sql_insert`";
  constexpr const char* kEncodings =
      "one of `utf8`, `utf8-bom`, `utf16le`, `windows1252`, `latin1`";
  // The near misses differ from a real name by letter case, a hyphen or a missing suffix, and none
  // may be accepted.
  const std::string sql = std::string("unknown variant `sql`, expected ") + kFormats;
  const std::string csv = std::string("unknown variant `CSV`, expected ") + kFormats;
  const std::string dash = std::string("unknown variant `utf-8`, expected ") + kEncodings;
  const std::string upper = std::string("unknown variant `UTF8`, expected ") + kEncodings;
  const ReadErrorCase cases[] = {
      {"sql", read_format, R"("sql")", sql.c_str()},
      {"CSV", read_format, R"("CSV")", csv.c_str()},
      {"utf-8", read_encoding, R"("utf-8")", dash.c_str()},
      {"UTF8", read_encoding, R"("UTF8")", upper.c_str()},
  };
  grid_testing::expect_read_errors(cases);
}

TEST(CsvOptionsJson, EmptyOptionsAreTheDefaults) {
  const CsvOptions defaults = read_ok<CsvOptions>("{}");
  // Literal values come first, since comparing with CsvOptions{} alone would still pass if a
  // default were changed in the struct.
  EXPECT_EQ(defaults.delimiter, ",");
  EXPECT_EQ(defaults.quote, "\"");
  EXPECT_TRUE(defaults.has_header);
  EXPECT_FALSE(defaults.empty_as_null);
  EXPECT_EQ(defaults.null_text, "");
  EXPECT_EQ(defaults.encoding, TextEncoding::utf8);
  EXPECT_EQ(defaults, CsvOptions{});
  expect_round_trip(CsvOptions{},
                    R"({"delimiter":",","quote":"\"","has_header":true,"empty_as_null":false,)"
                    R"("null_text":"","encoding":"utf8"})");
  // Every field differs from its default, so a key dropped while writing or reading cannot go
  // unnoticed. The delimiter is a real tab in C++ and the two-character escape \t inside the raw
  // JSON string.
  expect_round_trip(CsvOptions{"\t", "'", false, true, "NULL", TextEncoding::windows1252},
                    R"({"delimiter":"\t","quote":"'","has_header":false,"empty_as_null":true,)"
                    R"("null_text":"NULL","encoding":"windows1252"})");

  // One key is set and the others keep their defaults; the unknown key is skipped even though it
  // holds an array.
  CsvOptions semicolon;
  semicolon.delimiter = ";";
  EXPECT_EQ(read_ok<CsvOptions>(R"({"delimiter":";","unknown":[1]})"), semicolon);
}

std::string read_csv(std::string_view text) { return grid_testing::read_message<CsvOptions>(text); }

// Leaving a key out selects its default, but writing null does not: null is refused as a wrong
// type.
TEST(CsvOptionsJson, PresentKeysMustHoldTheirType) {
  const ReadErrorCase cases[] = {
      {"has_header null", read_csv, R"({"has_header":null})",
       "invalid type: null, expected a boolean"},
      {"delimiter number", read_csv, R"({"delimiter":44})",
       "invalid type: integer `44`, expected a string"},
      {"encoding unknown", read_csv, R"({"encoding":"ascii"})",
       "unknown variant `ascii`, expected one of `utf8`, `utf8-bom`, `utf16le`, `windows1252`, "
       "`latin1`"},
      {"not an object", read_csv, R"("x")",
       "invalid type: string \"x\", expected struct CsvOptions"},
  };
  grid_testing::expect_read_errors(cases);
}

}  // namespace
}  // namespace cv
