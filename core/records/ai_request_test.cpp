/*
 * Checks how an AiRequest is written to JSON and read back, with the member `task` naming which
 * alternative the request holds. Good values go through expect_round_trip, which is given the
 * record and its exact text; looser input goes through read_ok and is compared with the record it
 * must give. Bad input sits in a table whose rows pair a text with the expected error message,
 * read through msg. The tests share no state and can run in any order.
 */
#include "core/records/ai_request.hpp"

#include <gtest/gtest.h>

#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_read_errors;
using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

TEST(AiRequestJson, RoundTripsEveryTask) {
  expect_round_trip(AiRequest{AiRequest::Sql{"Top customers?"}},
                    R"({"task":"sql","question":"Top customers?"})");
  expect_round_trip(AiRequest{AiRequest::ExplainQuery{"SELECT 1"}},
                    R"({"task":"explain_query","sql":"SELECT 1"})");
  expect_round_trip(AiRequest{AiRequest::ExplainError{"SELEC 1", "syntax error"}},
                    R"({"task":"explain_error","sql":"SELEC 1","error":"syntax error"})");
  // An alternative without fields is written as the tag alone.
  expect_round_trip(AiRequest{AiRequest::SummarizeSchema{}}, R"({"task":"summarize_schema"})");
}

TEST(AiRequestJson, OtherForms) {
  // The tag may come after other members, and `question`, which this task does not use, is
  // ignored.
  EXPECT_EQ(read_ok<AiRequest>(R"({"question":"q","task":"summarize_schema"})"),
            AiRequest{AiRequest::SummarizeSchema{}});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(read_ok<AiRequest>(R"({"error":"e","task":"explain_error","sql":"s","x":1})"),
            (AiRequest{AiRequest::ExplainError{"s", "e"}}));
  // In the array form the task comes first and its fields follow by position: "s" is the sql, "e"
  // the error.
  EXPECT_EQ(read_ok<AiRequest>(R"(["explain_error","s","e"])"),
            (AiRequest{AiRequest::ExplainError{"s", "e"}}));
  EXPECT_EQ(read_ok<AiRequest>(R"(["summarize_schema"])"), AiRequest{AiRequest::SummarizeSchema{}});
}

std::string msg(std::string_view t) { return read_message<AiRequest>(t); }

TEST(AiRequestJson, RefusesBrokenInput) {
  // Task names are case sensitive, so `Sql` is unknown. For arrays the length in the message
  // leaves out the tag: ["explain_error","s"] has two elements but counts as 1 of the 2 fields
  // needed.
  const ReadErrorCase cases[] = {
      {"sql without question", msg, R"({"task":"sql"})", "missing field `question`"},
      {"no task", msg, R"({"question":"q"})", "missing field `task`"},
      {"unknown task", msg, R"({"task":"Sql"})",
       "unknown variant `Sql`, expected one of `sql`, `explain_query`, `explain_error`, "
       "`summarize_schema`"},
      {"task a number", msg, R"({"task":0})",
       "invalid type: integer `0`, expected variant identifier"},
      {"question a number", msg, R"({"task":"sql","question":1})",
       "invalid type: integer `1`, expected a string"},
      {"array short", msg, R"(["explain_error","s"])",
       "invalid length 1, expected struct variant AiRequest::ExplainError with 2 elements"},
      {"array long", msg, R"(["summarize_schema","x"])",
       "invalid length 1, expected fewer elements in array"},
      {"empty array", msg, "[]", "missing field `task`"},
      {"a string", msg, R"("sql")",
       "invalid type: string \"sql\", expected internally tagged enum AiRequest"},
  };
  expect_read_errors(cases);
}

}  // namespace
}  // namespace cv
