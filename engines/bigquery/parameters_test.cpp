// Typed-in values as query parameters of a job.
#include "engines/bigquery/parameters.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv::bigquery {
namespace {

// Comparing the written text instead of the values also checks the order of the members.
std::string compact(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  json::write_json(w, v);
  return out;
}

// The cases sit in pairs around each limit: the largest INT64 and the next number, 9 and 10
// fraction digits, 29 and 30 integer digits. "007" and "01.5" stay strings because a number would
// lose their leading zeros, and a bare "-" has no digits left once the sign is removed.
TEST(BigQueryParameters, InferredTypes) {
  struct Case {
    std::string text;
    std::string type;
  } cases[] = {
      {"true", "BOOL"},
      {"FaLsE", "BOOL"},
      {"0", "INT64"},
      {"-0", "INT64"},
      {"42", "INT64"},
      {"9223372036854775807", "INT64"},
      {"-9223372036854775808", "INT64"},
      {"9223372036854775808", "STRING"},
      {"007", "STRING"},
      {"+5", "STRING"},
      {"-", "STRING"},
      {"0.5", "NUMERIC"},
      {"-12.123456789", "NUMERIC"},
      {"1.1234567890", "STRING"},
      {"12345678901234567890123456789.5", "NUMERIC"},
      {"123456789012345678901234567890.5", "STRING"},
      {"01.5", "STRING"},
      {"5.", "STRING"},
      {".5", "STRING"},
      {"1e5", "STRING"},
      {"", "STRING"},
      {"yes", "STRING"},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_parameter_type(c.text), c.type) << c.text;
}

TEST(BigQueryParameters, EntriesKeepTheirKeyOrder) {
  // NULL keeps an empty parameterValue object and falls back to STRING, as there is no text to
  // infer from.
  EXPECT_EQ(compact(query_parameter("p1", std::nullopt, true)),
            R"({"parameterType":{"type":"STRING"},"parameterValue":{},"name":"p1"})");
  EXPECT_EQ(compact(query_parameter(std::nullopt, "TRUE", true)),
            R"({"parameterType":{"type":"BOOL"},"parameterValue":{"value":"true"}})");
  // Without inference the text must pass through untouched, so "TRUE" keeps its capitals.
  EXPECT_EQ(compact(query_parameter(std::nullopt, "TRUE", false)),
            R"({"parameterType":{"type":"STRING"},"parameterValue":{"value":"TRUE"}})");
  EXPECT_EQ(compact(query_parameter("n", "12", true)),
            R"({"parameterType":{"type":"INT64"},"parameterValue":{"value":"12"},"name":"n"})");
}

TEST(BigQueryParameters, StatementsPairTheirValues) {
  const std::vector<TextParam> ab = {"a", "b"};
  // The number in the name picks the value, while the entries follow the statement: @p2 comes
  // first and takes the second value, "b".
  auto numbered = query_parameters("SELECT @p2, @p1", ab, false);
  ASSERT_TRUE(numbered);
  EXPECT_TRUE(numbered->named);
  ASSERT_EQ(numbered->entries.size(), 2u);
  EXPECT_EQ(compact(numbered->entries[0]),
            R"({"parameterType":{"type":"STRING"},"parameterValue":{"value":"b"},"name":"p2"})");

  // Names without numbers take the values in the order they appear, so @dataset gets "a".
  auto by_order = query_parameters("SELECT * FROM x WHERE d = @dataset AND t = @table", ab, false);
  ASSERT_TRUE(by_order);
  EXPECT_EQ(
      compact(by_order->entries[0]),
      R"({"parameterType":{"type":"STRING"},"parameterValue":{"value":"a"},"name":"dataset"})");

  // The NULL must keep its place in the list, since positional entries have no name to match them
  // by.
  const std::vector<TextParam> mixed = {"5", std::nullopt};
  auto positional = query_parameters("SELECT ?, ?", mixed, true);
  ASSERT_TRUE(positional);
  EXPECT_FALSE(positional->named);
  EXPECT_EQ(compact(positional->entries[0]),
            R"({"parameterType":{"type":"INT64"},"parameterValue":{"value":"5"}})");
  EXPECT_EQ(compact(positional->entries[1]),
            R"({"parameterType":{"type":"STRING"},"parameterValue":{}})");

  // With no values, an unbound @x is no error here; the entries are simply empty.
  auto none = query_parameters("SELECT @x", {}, true);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->named);
  EXPECT_TRUE(none->entries.empty());

  // Two names and a single value can't be paired, and the error of the binding step must reach the
  // caller.
  auto mismatch = query_parameters("SELECT @x, @y", std::vector<TextParam>{"1"}, true);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ErrorKind::invalid_input);
}

}  // namespace
}  // namespace cv::bigquery
