/*
 * Checks the JSON form of the data compare and schema diff records: both sides, the compare
 * options and the kinds of sync differences. One test pins the exact text of each record in both
 * directions, one covers shorter or looser input that must still be read, and one holds a table of
 * bad input with its messages. The small functions before that table tie each record type to a
 * plain function, so that rows for different types fit in one array.
 */
#include "core/records/compare_request.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_read_errors;
using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

TEST(CompareRequestJson, RoundTrip) {
  expect_round_trip(
      CompareTable{"c1", "shop", "public", "orders"},
      R"({"connection_id":"c1","database":"shop","schema":"public","table":"orders"})");
  // An absent schema is written as null, so the key is present in the text.
  expect_round_trip(DiffSide{"c2", "main", std::nullopt},
                    R"({"connection_id":"c2","database":"main","schema":null})");
  // Some options differ from their defaults and some do not; the text below shows that unchanged
  // ones, such as ignore_whitespace, are written as well.
  DataCompareOptions options;
  options.key_columns = {"id"};
  options.columns = {"total", "note"};
  options.rows.match_any = true;
  options.ignore_case = true;
  options.float_tolerance = 0.005;
  options.max_examples = 10;
  expect_round_trip(options,
                    R"({"key_columns":["id"],"columns":["total","note"],"rows":{"filter":null,)"
                    R"("matches":[],"searches":[],"conditions":[],"match_any":true},)"
                    R"("ignore_whitespace":false,"ignore_case":true,"float_tolerance":0.005,)"
                    R"("max_examples":10})");
  expect_round_trip(SyncKinds{true, false, true},
                    R"({"insert":true,"update":false,"delete":true})");
}

TEST(CompareRequestJson, DefaultsAndOtherForms) {
  const DataCompareOptions defaults;
  EXPECT_EQ(defaults.max_examples, 1000u);
  // An empty object and an empty array both leave all options at their defaults, unlike the
  // records with required fields.
  EXPECT_EQ(read_ok<DataCompareOptions>("{}"), defaults);
  EXPECT_EQ(read_ok<DataCompareOptions>("[]"), defaults);
  DataCompareOptions tolerant;
  tolerant.float_tolerance = 1.0;
  // An integer is accepted for the tolerance and becomes 1.0.
  EXPECT_EQ(read_ok<DataCompareOptions>(R"({"float_tolerance":1})"), tolerant);
  // The members come in reverse order with an unknown `x` among them; neither disturbs the result.
  EXPECT_EQ(read_ok<CompareTable>(R"({"table":"t","database":"d","connection_id":"c","x":[]})"),
            (CompareTable{"c", "d", std::nullopt, "t"}));
  // Positions decide in an array, so the null is needed to hold the place of the absent schema.
  EXPECT_EQ(read_ok<CompareTable>(R"(["c","d",null,"t"])"),
            (CompareTable{"c", "d", std::nullopt, "t"}));
  EXPECT_EQ(read_ok<DiffSide>(R"(["c","d","s"])"), (DiffSide{"c", "d", "s"}));
  EXPECT_EQ(read_ok<SyncKinds>("[false,true,false]"), (SyncKinds{false, true, false}));
}

std::string table_msg(std::string_view t) { return read_message<CompareTable>(t); }
std::string side_msg(std::string_view t) { return read_message<DiffSide>(t); }
std::string options_msg(std::string_view t) { return read_message<DataCompareOptions>(t); }
std::string kinds_msg(std::string_view t) { return read_message<SyncKinds>(t); }

TEST(CompareRequestJson, RefusesBrokenInput) {
  // With several fields missing, the first one in reading order is named: `{}` gives
  // `connection_id` for a table and `insert` for the kinds. The value -1 is an integer out of
  // range and gives "invalid value", while 1.5 is the wrong type and gives "invalid type". In the
  // array of eight the first seven elements fit the seven options, 1 being max_examples, and the
  // final 2 is one too many.
  const ReadErrorCase cases[] = {
      {"table missing all", table_msg, "{}", "missing field `connection_id`"},
      {"table missing table", table_msg, R"({"connection_id":"c","database":"d"})",
       "missing field `table`"},
      {"table array of three", table_msg, R"(["c","d",null])",
       "invalid length 3, expected struct CompareTable with 4 elements"},
      {"side array of two", side_msg, R"(["c","d"])",
       "invalid length 2, expected struct DiffSide with 3 elements"},
      {"side schema a number", side_msg, R"({"connection_id":"c","database":"d","schema":1})",
       "invalid type: integer `1`, expected a string"},
      {"max examples negative", options_msg, R"({"max_examples":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"max examples a fraction", options_msg, R"({"max_examples":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"tolerance a string", options_msg, R"({"float_tolerance":"0.1"})",
       "invalid type: string \"0.1\", expected f64"},
      {"rows null", options_msg, R"({"rows":null})",
       "invalid type: null, expected struct RowFilter"},
      {"options array of eight", options_msg, "[[],[],{},false,false,0,1,2]",
       "invalid length 8, expected fewer elements in array"},
      {"kinds without delete", kinds_msg, R"({"insert":true,"update":true})",
       "missing field `delete`"},
      {"kinds missing all", kinds_msg, "{}", "missing field `insert`"},
      {"kinds as numbers", kinds_msg, "[1,0,0]", "invalid type: integer `1`, expected a boolean"},
  };
  expect_read_errors(cases);
}

}  // namespace
}  // namespace cv
