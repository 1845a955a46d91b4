/*
 * Compares request builders with exact JSON, feeds hand-written reply bodies to the reader, and
 * runs the integer, blob and error-body decoders over tables, all in memory. Several tests push
 * the same body through both overloads of read_pipeline_reply, one taking text and one taking a
 * parsed tree, because callers may use either and must see the same outcome. Loops name their
 * input with SCOPED_TRACE, so a failure points at the body that caused it.
 */
#include "engines/sqlite_http/hrana.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"

namespace cv::sqlite_http::hrana {
namespace {

// Uses EXPECT because gtest's fatal ASSERT macros only work in functions returning void. A body
// that is no JSON therefore marks the test failed and goes on with a default Value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Compares whole strings, so member order and the absence of spaces are part of what is pinned,
// not only the JSON meaning.
TEST(HranaRequests, AreWrittenMemberByMember) {
  EXPECT_EQ(pipeline_url("http://h:1"), "http://h:1/v3/pipeline");
  EXPECT_EQ(pipeline_url("http://h:1/"), "http://h:1/v3/pipeline");
  EXPECT_EQ(pipeline_url("http://h:1//"), "http://h:1/v3/pipeline");
  EXPECT_EQ(execute_request("SELECT 1", {}),
            R"({"type":"execute","stmt":{"sql":"SELECT 1","args":[],"want_rows":true}})");
  // An empty optional argument becomes a null object without a "value" member, and a quote inside
  // a text argument must come out escaped.
  EXPECT_EQ(execute_request("SELECT ?, ?", {std::nullopt, "x\"y"}),
            R"({"type":"execute","stmt":{"sql":"SELECT ?, ?","args":[{"type":"null"},{"type":"text","value":"x\"y"}],"want_rows":true}})");
  EXPECT_EQ(pipeline_body(std::nullopt, {get_autocommit_request(), close_request()}),
            R"({"baton":null,"requests":[{"type":"get_autocommit"},{"type":"close"}]})");
  // An engaged but empty baton is written as "", distinct from the null written when there is no
  // baton.
  EXPECT_EQ(pipeline_body(std::string(), {}), R"({"baton":"","requests":[]})");
  // Three statements give four steps, because BEGIN IMMEDIATE takes index 0. Each condition names
  // the step directly before: A waits for 0, B for 1, C for 2. One failed step thus stops all that
  // follow, as a skipped step did not succeed either. The batch holds no COMMIT step.
  EXPECT_EQ(
      transaction_batch({{"A", {}}, {"B", {"1"}}, {"C", {}}}),
      R"({"type":"batch","batch":{"steps":[)"
      R"({"stmt":{"sql":"BEGIN IMMEDIATE","want_rows":false}},)"
      R"({"stmt":{"sql":"A","args":[],"want_rows":true},"condition":{"type":"ok","step":0}},)"
      R"({"stmt":{"sql":"B","args":[{"type":"text","value":"1"}],"want_rows":true},"condition":{"type":"ok","step":1}},)"
      R"({"stmt":{"sql":"C","args":[],"want_rows":true},"condition":{"type":"ok","step":2}}]}})");
}

TEST(HranaReply, ReadsByTheRules) {
  struct Case {
    std::string_view body;
    std::string_view error;  // empty: reads
  };
  // Each error is a fragment searched for in the full message, so wording around it may change
  // freely. The array body shows the positional form, with baton, base_url and results in that
  // order. Other cases pin that tags are case-sensitive, that an unknown response type still
  // reads, and that 1.0 and -1 are both refused as a row count.
  const Case cases[] = {
      {R"({"results":[]})", ""},
      {R"({"baton":null,"base_url":null,"results":[]})", ""},
      {R"(["b", "u", []])", ""},
      {R"({"baton":"b"})", "missing field `results`"},
      {R"("text")", "expected struct PipelineReply"},
      {R"(null)", "expected struct PipelineReply"},
      {R"({"results":[{"type":"Ok","response":{"type":"close"}}]})",
       "unknown variant `Ok`, expected `ok` or `error`"},
      {R"({"results":[{"response":{"type":"close"}}]})", "missing field `type`"},
      {R"({"results":[{"type":"ok"}]})", "missing field `response`"},
      {R"({"results":[{"type":"ok","response":{"type":"close","x":1}}]})", ""},
      {R"({"results":[{"type":"ok","response":{"type":"anything"}}]})", ""},
      {R"({"results":[{"type":"error","error":{"code":"X"}}]})", "missing field `message`"},
      {R"({"results":[{"type":"ok","response":{"type":"get_autocommit","is_autocommit":"no"}}]})",
       "expected a boolean"},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[]}}}]})",
       "missing field `affected_row_count`"},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[{}],"rows":[],"affected_row_count":1.0}}}]})",
       "expected u64"},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[{}],"rows":[],"affected_row_count":-1}}}]})",
       "expected u64"},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[1],"affected_row_count":0}}}]})",
       "expected a sequence"},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[[{"type":"Integer","value":"1"}]],"affected_row_count":0}}}]})",
       "unknown variant `Integer`, expected one of `null`, `integer`, `float`, `text`, `blob`"},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[[{"type":"float","value":"3"}]],"affected_row_count":0}}}]})",
       "expected f64"},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[[{"type":"text","value":5}]],"affected_row_count":0}}}]})",
       "expected a string"},
      // A member named twice keeps its last value: an earlier one that breaks
      // a rule is no error, and a later broken one is.
      {R"({"results":null,"baton":null,"results":[]})", ""},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":5,"rows":[[1]],"affected_row_count":"x","cols":[],"rows":[],"affected_row_count":0}}}]})",
       ""},
      {R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],"rows":[],"affected_row_count":0,"cols":5}}}]})",
       "expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    // The one-pass reader of the text and the reader of a parsed tree agree.
    for (bool streamed : {false, true}) {
      // The argument type picks the overload: a string_view goes to the one-pass reader, a
      // json::Value to the tree reader.
      auto reply = streamed ? read_pipeline_reply(c.body) : read_pipeline_reply(parse(c.body));
      if (c.error.empty()) {
        EXPECT_TRUE(reply) << (reply ? "" : reply.error());
      } else {
        // Has to be fatal: reading error() from a reply that holds a value is undefined behaviour.
        ASSERT_FALSE(reply) << streamed;
        EXPECT_NE(reply.error().find(c.error), std::string::npos) << reply.error();
      }
    }
  }
}

TEST(HranaReply, TagsAfterTheirMembersAndArrayForms) {
  // Three spellings of one result, a column "n" and a single integer 7. The first puts every
  // "type" after the members it governs, so a one-pass reader cannot know the variant when it
  // meets them. The second uses arrays throughout, and the third mixes an outer array with inner
  // objects.
  const std::string_view bodies[] = {
      R"({"results":[{"response":{"result":{"rows":[[{"value":"7","type":"integer"}]],"affected_row_count":0,"cols":[["n",null]]},"type":"execute"},"type":"ok"}]})",
      R"({"results":[["ok",["execute",[[["n",null]],[[["integer","7"]]],0]]]]})",
      R"(["b",null,[{"type":"ok","response":{"type":"execute","result":{"cols":[{"name":"n"}],"rows":[[{"type":"integer","value":"7"}]],"affected_row_count":0}}}]])",
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(std::string(body));
    for (bool streamed : {false, true}) {
      auto reply = streamed ? read_pipeline_reply(body) : read_pipeline_reply(parse(body));
      ASSERT_TRUE(reply) << reply.error();
      // The size is asserted before indexing, since results[0] on an empty vector would be
      // undefined.
      ASSERT_EQ(reply->results.size(), 1u);
      const auto& execute = std::get<ExecuteResponse>(std::get<StreamOk>(reply->results[0]).response);
      // The null second element of the column reads as an empty string, not as an error.
      EXPECT_EQ(execute.result.cols, (std::vector<ColumnInfo>{{"n", ""}}));
      ASSERT_EQ(execute.result.rows.size(), 1u);
      // The wire carries the integer as the text "7"; the row must hold it as a decoded 64-bit
      // number.
      EXPECT_EQ(execute.result.rows[0][0], SqliteValue{std::int64_t{7}});
    }
  }
  // The explicit string_view selects the text overload. The three entries cover an error in array
  // form, an error whose tag comes last, and an autocommit answer in array form.
  auto errors = read_pipeline_reply(std::string_view(
      R"({"results":[["error",{"message":"m","code":"C"}],{"error":{"message":"later"},"type":"error"},["ok",["get_autocommit",false]]]})"));
  ASSERT_TRUE(errors) << errors.error();
  EXPECT_EQ(std::get<HranaError>(errors->results[0]).code, "C");
  EXPECT_EQ(std::get<HranaError>(errors->results[1]).message, "later");
  EXPECT_FALSE(std::get<AutocommitResponse>(std::get<StreamOk>(errors->results[2]).response).is_autocommit);
  // Text after a complete document is refused. The object fills columns 1 to 14 and the space is
  // column 15, so the stray x is reported at column 16, counted from 1.
  EXPECT_EQ(read_pipeline_reply(std::string_view(R"({"results":[]} x)")).error(),
            "trailing characters at line 1 column 16");
}

// One large reply covers the lenient side of the reader: repeated, missing, null and unknown
// members together with every kind of cell value.
TEST(HranaReply, KeepsValuesAndTheLaterOfRepeatedMembers) {
  auto reply = read_pipeline_reply(std::string_view(
      R"({"baton":"one","baton":"two","results":[
          {"type":"ok","response":{"type":"execute","result":{
             "cols":[{"name":"a","decltype":"INTEGER"},{},{"name":null}],
             "rows":[[{"type":"integer","value":"+5"},{"type":"float","value":3},{"type":"text","value":"x"}],
                     [{"type":"blob","base64":"QQ"},{"type":"null","value":"ignored"},{"type":"integer","value":"-9223372036854775808"}]],
             "affected_row_count":18446744073709551615,"last_insert_rowid":"7"}}},
          {"type":"ok","response":{"type":"get_autocommit","is_autocommit":false}},
          {"type":"error","error":{"message":"boom","code":null}}]})"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->baton, "two");
  EXPECT_EQ(reply->base_url, std::nullopt);
  ASSERT_EQ(reply->results.size(), 3u);
  const auto& execute = std::get<ExecuteResponse>(std::get<StreamOk>(reply->results[0]).response);
  // A missing name, a null name and a missing decltype all become empty strings, so each column
  // keeps its place in the list.
  EXPECT_EQ(execute.result.cols,
            (std::vector<ColumnInfo>{{"a", "INTEGER"}, {"", ""}, {"", ""}}));
  // This is 2^64 - 1, the largest count the field can hold. Reading it through a signed integer or
  // a double would not keep it exact.
  EXPECT_EQ(execute.result.affected_row_count, 18446744073709551615ull);
  ASSERT_EQ(execute.result.rows.size(), 2u);
  EXPECT_EQ(execute.result.rows[0][0], SqliteValue{std::int64_t{5}});
  // A float cell may arrive as the JSON number 3 without a fraction and must still be stored as a
  // double, not as an integer.
  EXPECT_EQ(execute.result.rows[0][1], SqliteValue{3.0});
  EXPECT_EQ(execute.result.rows[0][2], SqliteValue{std::string("x")});
  // Unpadded base64 is accepted inside a reply too: "QQ" is the single byte "A".
  EXPECT_EQ(execute.result.rows[1][0], SqliteValue{Blob{"A"}});
  // The stray "value" beside a null tag is ignored, and the cell equals a default SqliteValue.
  EXPECT_EQ(execute.result.rows[1][1], SqliteValue{});
  // The lowest 64-bit integer has no positive counterpart, so a decoder that parsed the digits
  // first and negated afterwards would overflow here.
  EXPECT_EQ(execute.result.rows[1][2], SqliteValue{std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(execute.result.value_error, std::nullopt);
  EXPECT_FALSE(std::get<AutocommitResponse>(std::get<StreamOk>(reply->results[1]).response).is_autocommit);
  EXPECT_EQ(std::get<HranaError>(reply->results[2]).message, "boom");
  EXPECT_EQ(std::get<HranaError>(reply->results[2]).code, std::nullopt);
}

// The text "1.0" is a well-formed string but no integer. The reply as a whole still reads, and the
// failure is kept in value_error of that one result, leaving other results in the pipeline usable.
TEST(HranaReply, ABadValueFailsOnlyItsResult) {
  auto reply = read_pipeline_reply(parse(
      R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[],
          "rows":[[{"type":"integer","value":"1.0"}]],"affected_row_count":0}}}]})"));
  ASSERT_TRUE(reply);
  const auto& execute = std::get<ExecuteResponse>(std::get<StreamOk>(reply->results[0]).response);
  EXPECT_EQ(execute.result.value_error, std::string(kInvalidInteger));
}

// Many empty rows under a long column list: each row holds only the values
// it has, never room for every column, so the memory follows the bytes.
TEST(HranaReply, ShortRowsKeepNoRoomForTheMissingColumns) {
  // The body has 2000 columns, 500 empty rows and one row with a single null. Reserving a slot per
  // column would ask for 501 * 2000 = 1,002,000 values for a few kilobytes of text.
  std::string cols, rows;
  for (int i = 0; i < 2000; ++i) cols += i == 0 ? "{}" : ",{}";
  for (int i = 0; i < 500; ++i) rows += i == 0 ? "[]" : ",[]";
  rows += R"(,[{"type":"null"}])";
  const std::string body = R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[)" + cols +
                           R"(],"rows":[)" + rows + R"(],"affected_row_count":0}}}]})";
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "from the tree");
    auto reply = streamed ? read_pipeline_reply(std::string_view(body)) : read_pipeline_reply(parse(body));
    ASSERT_TRUE(reply) << reply.error();
    const auto& result = std::get<ExecuteResponse>(std::get<StreamOk>(reply->results[0]).response).result;
    ASSERT_EQ(result.cols.size(), 2000u);
    ASSERT_EQ(result.rows.size(), 501u);
    // Capacity is checked because size would look right even after a reserve. An empty row needs
    // room for 0 values and the last row for 1.
    for (const auto& row : result.rows) ASSERT_LE(row.capacity(), 1u);
  }
}

TEST(HranaValues, DecodeIntegers) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  // The range cases sit on both ends of the signed 64-bit range and one past the top. The others
  // refuse a bare sign, a second sign, surrounding spaces, fractions, exponents and digit
  // separators.
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-0", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // Comparing optionals keeps a decoded 0 apart from a refusal.
    EXPECT_EQ(decode_integer(c.text), c.value);
  }
}

TEST(HranaValues, DecodeBlobs) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  // Two characters carry 12 bits: one byte and 4 spare bits. In "QQ" the spare bits are 0000,
  // giving "A"; in "QR" they are 0001, so it is refused. A lone "Q" has only 6 bits, too few for a
  // byte. The URL-safe alphabet, padding in the middle and a trailing newline are refused as well,
  // while empty text is a valid empty blob.
  const Case cases[] = {
      {"", ""},          {"QQ==", "A"},     {"QQ=", "A"},          {"QQ", "A"},
      {"QUJD", "ABC"},   {"QR==", std::nullopt}, {"Q", std::nullopt}, {"QQ==\n", std::nullopt},
      {"-_", std::nullopt}, {"Q=Q=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(decode_blob(c.text), c.bytes);
  }
}

TEST(HranaErrors, BodyOfARefusedPipeline) {
  struct Case {
    std::string_view body;
    std::string message;
    std::optional<std::string> code;
  };
  // Message and code are both trimmed. An "error" that is not a string is passed over for
  // "message", and with neither present the whole body is the message, as with {"code":7}, whose
  // numeric code is dropped.
  const Case cases[] = {
      {R"({"error":" stream gone ","message":"other","code":" STREAM_EXPIRED "})", "stream gone",
       "STREAM_EXPIRED"},
      {R"({"error":5,"message":"used"})", "used", std::nullopt},
      {R"({"code":7})", R"({"code":7})", std::nullopt},
      {"  plain words \n", "plain words", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    std::optional<json::Value> doc;
    // A body that is no JSON leaves doc empty, which is how the plain-text and empty cases reach
    // the fallback.
    if (auto v = json::parse(c.body)) doc = *v;
    const ErrorBody body = read_error_body(c.body, doc);
    EXPECT_EQ(body.message, c.message);
    EXPECT_EQ(body.code, c.code);
  }
}

}  // namespace
}  // namespace cv::sqlite_http::hrana
