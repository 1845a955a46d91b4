/*
 * Pins the JSON contract of the import records: exact texts for each record, the accepted
 * alternative forms, and the wording of the reading errors. Values and JSON literals go through
 * the shared helpers of grid_testing, which are instantiated per record type. The binding test
 * calls bind_mapping_source directly and also feeds it a mapping that came through the reader. The
 * tests share only constants and stateless wrappers, so they can run in any order.
 */
#include "core/records/import_request.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_read_errors;
using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

// Compared as a whole string, so key order and the lack of spaces matter. The two adjacent raw
// literals join into one text.
constexpr const char* kDefaultCsv =
    R"({"delimiter":",","quote":"\"","has_header":true,"empty_as_null":false,"null_text":"",)"
    R"("encoding":"utf8"})";

TEST(ImportRequestJson, RoundTrip) {
  // Only two options differ from the defaults, yet the expected text lists all six: the writer
  // doesn't leave out default values.
  CsvOptions semicolons;
  semicolons.delimiter = ";";
  semicolons.encoding = TextEncoding::latin1;
  expect_round_trip(
      ImportSource{ImportSource::Csv{"/in/a.csv", semicolons}},
      R"({"type":"csv","path":"/in/a.csv","options":{"delimiter":";","quote":"\"",)"
      R"("has_header":true,"empty_as_null":false,"null_text":"","encoding":"latin1"}})");
  expect_round_trip(ImportSource{ImportSource::Json{"/in/a.json"}},
                    R"({"type":"json","path":"/in/a.json"})");
  expect_round_trip(ImportOptions{1000, 5000, true},
                    R"({"batch_rows":1000,"commit_rows":5000,"skip_invalid":true})");
  // Index 0 must come out as 0 and not as null, since the optional holds a value.
  expect_round_trip(ColumnMapping{"id", 0, "ID"}, R"({"column":"id","field":0,"key":"ID"})");
  // Absent optionals are spelled as null, not dropped from the object.
  expect_round_trip(ColumnMapping{"id", std::nullopt, std::nullopt},
                    R"({"column":"id","field":null,"key":null})");
}

TEST(ImportRequestJson, DefaultsAndOtherForms) {
  const ImportSource default_csv{ImportSource::Csv{"/a.csv", CsvOptions{}}};
  // The tag stands last here, so the reader can't depend on "type" being the first key.
  EXPECT_EQ(read_ok<ImportSource>(R"({"path":"/a.csv","options":{},"type":"csv"})"), default_csv);
  // In the array form the tag is the first element and the fields follow in the order the reader
  // names them.
  EXPECT_EQ(read_ok<ImportSource>(R"(["csv","/a.csv",{}])"), default_csv);
  EXPECT_EQ(json::to_json(CsvOptions{}), kDefaultCsv);
  // A json source ignores options.
  EXPECT_EQ(read_ok<ImportSource>(R"({"type":"json","path":"/a.json","options":{"x":1}})"),
            ImportSource{ImportSource::Json{"/a.json"}});
  EXPECT_EQ(read_ok<ImportSource>(R"(["json","/a.json"])"),
            ImportSource{ImportSource::Json{"/a.json"}});

  EXPECT_EQ(read_ok<ImportOptions>("{}"), (ImportOptions{250, 0, false}));
  // An empty array is accepted because each field of ImportOptions has a default; ColumnMapping,
  // in contrast, refuses a short array.
  EXPECT_EQ(read_ok<ImportOptions>("[]"), (ImportOptions{250, 0, false}));
  // 4294967295 is the largest 32-bit unsigned value and must still fit. The third element is left
  // out, so skip_invalid stays false.
  EXPECT_EQ(read_ok<ImportOptions>("[10,4294967295]"), (ImportOptions{10, 4294967295u, false}));

  // The encoding as a one-key object names the same encoding.
  CsvOptions latin;
  latin.encoding = TextEncoding::latin1;
  EXPECT_EQ(read_ok<CsvOptions>(R"({"encoding":{"latin1":null}})"), latin);
  EXPECT_EQ(read_ok<CsvOptions>(R"({"encoding":"latin1"})"), latin);
}

TEST(ColumnMappingBinding, FieldWinsThenKeyElseRefused) {
  // Both sources are given, and the index 3 must win over the name.
  EXPECT_EQ(bind_mapping_source(ColumnMapping{"c", 3, "name"}).value(), MappingSource(3u));
  EXPECT_EQ(bind_mapping_source(ColumnMapping{"c", std::nullopt, "name"}).value(),
            MappingSource(std::string("name")));
  // Going through the reader shows that a mapping with only a column is valid JSON input and fails
  // at binding.
  auto none = bind_mapping_source(read_ok<ColumnMapping>(R"({"column":"total"})"));
  // The assertion ends the test here on an unexpected success, before error() is read from a
  // result that holds none.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(none.error().message, "Choose a source field for `total`.");
}

// Each wrapper fixes the record type, which gives the readers one common signature so that a
// single table can mix them.
std::string source_msg(std::string_view t) { return read_message<ImportSource>(t); }
std::string options_msg(std::string_view t) { return read_message<ImportOptions>(t); }
std::string mapping_msg(std::string_view t) { return read_message<ColumnMapping>(t); }
std::string csv_msg(std::string_view t) { return read_message<CsvOptions>(t); }

TEST(ImportRequestJson, RefusesBrokenInput) {
  // Each row holds a label, the reader to run, the input and the exact message. Lengths in tagged
  // arrays leave out the tag: `["json","/a.json",{}]` has three elements and is reported as length
  // 2. 4294967296 is one more than 32 bits can hold.
  const ReadErrorCase cases[] = {
      {"csv without options", source_msg, R"({"type":"csv","path":"/a.csv"})",
       "missing field `options`"},
      {"no type", source_msg, R"({"path":"/a.csv"})", "missing field `type`"},
      {"unknown type", source_msg, R"({"type":"xlsx","path":"/a"})",
       "unknown variant `xlsx`, expected `csv` or `json`"},
      {"type a number", source_msg, R"({"type":0,"path":"/a"})",
       "invalid type: integer `0`, expected variant identifier"},
      {"csv array short", source_msg, R"(["csv","/a.csv"])",
       "invalid length 1, expected struct variant ImportSource::Csv with 2 elements"},
      {"json array long", source_msg, R"(["json","/a.json",{}])",
       "invalid length 2, expected fewer elements in array"},
      {"delimiter null", csv_msg, R"({"delimiter":null})", "invalid type: null, expected a string"},
      {"encoding with a hyphen", csv_msg, R"({"encoding":"utf-8"})",
       "unknown variant `utf-8`, expected one of `utf8`, `utf8-bom`, `utf16le`, `windows1252`, "
       "`latin1`"},
      {"csv array of seven", csv_msg, R"([",","\"",true,false,"","utf8",1])",
       "invalid length 7, expected fewer elements in array"},
      {"batch negative", options_msg, R"({"batch_rows":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"batch a fraction", options_msg, R"({"batch_rows":2.5})",
       "invalid type: floating point `2.5`, expected u32"},
      {"commit too wide", options_msg, R"({"commit_rows":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"skip null", options_msg, R"({"skip_invalid":null})",
       "invalid type: null, expected a boolean"},
      {"options array of four", options_msg, "[1,2,true,4]",
       "invalid length 4, expected fewer elements in array"},
      {"mapping without column", mapping_msg, R"({"field":1})", "missing field `column`"},
      {"mapping array of one", mapping_msg, R"(["c"])",
       "invalid length 1, expected struct ColumnMapping with 3 elements"},
      {"mapping field negative", mapping_msg, R"({"column":"c","field":-1})",
       "invalid value: integer `-1`, expected u32"},
  };
  expect_read_errors(cases);
}

}  // namespace
}  // namespace cv
