/*
 * Checks the D1 message functions directly on literal text, with no server and no request sent.
 * Reply bodies go through read_raw_envelope(), which gives rows or errors; the errors then go with
 * the HTTP status and the same body to api_error(), which picks the kind, message, code and
 * action. Bodies, ids and account URLs are checked on their own. Most tests are tables of cases
 * run in a loop, where SCOPED_TRACE names the failing entry. The tests share no state and can run
 * in any order.
 */
#include "engines/sqlite_http/d1.hpp"

#include <gtest/gtest.h>

namespace cv::sqlite_http::d1 {
namespace {

// The whole text has to fit, with digits in either case. Braces, missing dashes, a leading blank,
// a "g" and a last group of 11 digits each fail, so a caller has to trim before asking.
TEST(D1Ids, DatabaseIdForm) {
  EXPECT_TRUE(is_database_id("0123abcd-ef01-2345-6789-abcdefABCDEF"));
  EXPECT_FALSE(is_database_id("{0123abcd-ef01-2345-6789-abcdefabcdef}"));
  EXPECT_FALSE(is_database_id("0123abcdef0123456789abcdefabcdef"));
  EXPECT_FALSE(is_database_id(" 0123abcd-ef01-2345-6789-abcdefabcdef"));
  EXPECT_FALSE(is_database_id("0123abcd-ef01-2345-6789-abcdefabcdeg"));
  EXPECT_FALSE(is_database_id("0123abcd-ef01-2345-6789-abcdefabcde"));
  EXPECT_FALSE(is_database_id(""));
}

// An absent parameter becomes JSON null, which is distinct from an empty string, and params is
// written even when there are none.
TEST(D1Messages, StatementBodies) {
  EXPECT_EQ(statement_body("SELECT ?1, ?2", {"a", std::nullopt}),
            R"({"sql":"SELECT ?1, ?2","params":["a",null]})");
  EXPECT_EQ(statement_body("SELECT 1", {}), R"({"sql":"SELECT 1","params":[]})");
}

TEST(D1Envelope, UnreadableRepliesCountAsEmpty) {
  // Each entry breaks one rule, some deep inside: an error without a message, a code given as
  // text, a numeric column name, a negative change count, a member repeated within a single cell.
  // Text after a complete envelope also spoils it.
  const std::string_view unreadable[] = {
      "<html>oops</html>",
      R"("text")",
      R"({"result":[],"result":[]})",
      R"({"errors":[{"code":1}]})",
      R"({"errors":[{"code":"7500","message":"x"}]})",
      R"({"result":[{"results":{"columns":[1],"rows":[]}}]})",
      R"({"result":[{"meta":{"changes":-1}}]})",
      R"({"result":{}})",
      R"({"result":[{"meta":{"changes":1,"changes":2}}]})",
      R"({"result":[{"results":{"columns":[],"rows":[[{"a":1,"a":2}]]}}]})",
      R"({"result":[]} trailing)",
      R"({"result":[{"results":{"columns":[],"rows":[[1]]},"meta":{},"x":[]}]],)",
      R"([[], [], 1])",
  };
  for (std::string_view body : unreadable) {
    SCOPED_TRACE(std::string(body));
    const RawEnvelope envelope = read_raw_envelope(body);
    EXPECT_TRUE(envelope.errors.empty());
    // No result is different from an empty list: {"result":[]} is readable and gives a list with
    // no sets.
    EXPECT_FALSE(envelope.result);
  }
  // Objects may also come as arrays, with members by position. Here the errors are [], and the
  // result holds one set made of its results object and its meta as [3], which gives 3 changes.
  const RawEnvelope array_form = read_raw_envelope(std::string_view(R"([[], [[{"columns":["a"],"rows":[[1]]}, [3]]]])"));
  ASSERT_TRUE(array_form.result);
  ASSERT_EQ(array_form.result->size(), 1u);
  EXPECT_EQ((*array_form.result)[0].columns, (std::vector<ColumnInfo>{{"a", ""}}));
  EXPECT_EQ((*array_form.result)[0].changes, 3u);
}

TEST(D1Envelope, RowValuesAndTheRoundingFlag) {
  struct Case {
    std::string_view json;
    SqliteValue value;
    bool rounded;
  };
  // An array becomes a blob only if each element fits a byte: [1,2,3] does, while 256 keeps
  // [1,256] as text. Whole numbers past 2^53 are flagged in either sign and even when written as
  // 1e16, but the value itself is kept as read. 2^64 - 1 does not fit a signed 64-bit integer and
  // becomes a double.
  const Case cases[] = {
      {"null", SqliteValue{}, false},
      {"true", SqliteValue{std::int64_t{1}}, false},
      {"false", SqliteValue{std::int64_t{0}}, false},
      {"[1,2,3]", SqliteValue{Blob{"\x01\x02\x03"}}, false},
      {"[]", SqliteValue{Blob{""}}, false},
      {"[1,256]", SqliteValue{std::string("[1,256]")}, false},
      {R"({"a":[1]})", SqliteValue{std::string(R"({"a":[1]})")}, false},
      {"18446744073709551615", SqliteValue{18446744073709551615.0}, true},
      {"9007199254740993", SqliteValue{std::int64_t{9007199254740993}}, true},
      {"9007199254740991", SqliteValue{std::int64_t{9007199254740991}}, false},
      {"-9007199254740993", SqliteValue{std::int64_t{-9007199254740993}}, true},
      {"1.5", SqliteValue{1.5}, false},
      {"1e16", SqliteValue{1e16}, true},
      {R"("t")", SqliteValue{std::string("t")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    // The value is placed as the only cell of one row. There is no meta member, which is why the
    // change count below has to be 0.
    const std::string body =
        std::string(R"({"result":[{"results":{"columns":["v"],"rows":[[)") + std::string(c.json) +
        "]]}}]}";
    const RawEnvelope envelope = read_raw_envelope(body);
    ASSERT_TRUE(envelope.result);
    const RowSet& rows = envelope.result->front();
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0], c.value);
    EXPECT_EQ(rows.rounded_integers, c.rounded);
    EXPECT_EQ(rows.columns, (std::vector<ColumnInfo>{{"v", ""}}));
    EXPECT_EQ(rows.changes, 0u);
  }
  // A result set without any members is still readable and simply has no columns, unlike the
  // broken ones above.
  const RawEnvelope bare = read_raw_envelope(std::string_view(R"({"result":[{}]})"));
  ASSERT_TRUE(bare.result);
  EXPECT_TRUE(bare.result->front().columns.empty());
}

// Many empty rows under a long column list: each row holds only the values
// it has, never room for every column, so the memory follows the bytes.
TEST(D1Envelope, ShortRowsKeepNoRoomForTheMissingColumns) {
  // Room for every column in every row would mean 501 × 2000, about a million values, for a body
  // of under 8 KB.
  std::string columns, rows;
  for (int i = 0; i < 2000; ++i) columns += i == 0 ? "\"\"" : ",\"\"";
  for (int i = 0; i < 500; ++i) rows += i == 0 ? "[]" : ",[]";
  rows += ",[1]";
  const std::string body = R"({"result":[{"results":{"columns":[)" + columns + R"(],"rows":[)" + rows +
                           R"(]},"meta":{"changes":0}}],"errors":[]})";
  const RawEnvelope envelope = read_raw_envelope(body);
  ASSERT_TRUE(envelope.result);
  const RowSet& set = envelope.result->front();
  ASSERT_EQ(set.columns.size(), 2000u);
  ASSERT_EQ(set.rows.size(), 501u);
  // The check is on capacity, since size would not show memory that was reserved and left unused.
  for (const auto& row : set.rows) ASSERT_LE(row.capacity(), 1u);
}

TEST(D1Errors, KindMessageAndCode) {
  struct Case {
    long status;
    std::string_view body;
    ErrorKind kind;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::string> action;
  };
  const std::string token_action =
      "Check the API token: it needs the D1 Edit (or Read) permission on this account. The saved "
      "token was not changed.";
  const std::string where = "Check the account ID and the database ID or name.";
  // Several cases fix which rule wins. Status 403 gives auth even with code 7404, and code 10000
  // gives auth even with status 429. Code 7500 alone decides nothing: the message makes it
  // not_found or syntax. Repeated "D1_ERROR: " prefixes all go, while the ending ": SQLITE_ERROR"
  // stays.
  const Case cases[] = {
      {200, R"({"result":null,"errors":[{"code":7500,"message":"D1_ERROR: no such table: t: SQLITE_ERROR"}]})",
       ErrorKind::not_found, "no such table: t: SQLITE_ERROR", "7500", "Check the name and its database."},
      {400, R"({"errors":[{"code":7500,"message":"D1_ERROR: D1_ERROR: near \"x\": syntax error"}]})",
       ErrorKind::syntax, "near \"x\": syntax error", "7500", std::nullopt},
      {401, "Unauthorized", ErrorKind::auth, "Unauthorized", std::nullopt, token_action},
      {400, R"({"errors":[{"code":10000,"message":"Authentication error"}]})", ErrorKind::auth,
       "Authentication error", "10000", token_action},
      {403, R"({"errors":[{"code":7404,"message":"x"}]})", ErrorKind::auth, "x", "7404", token_action},
      {404, "", ErrorKind::not_found, "Cloudflare answered HTTP 404.", std::nullopt, where},
      {400, R"({"errors":[{"code":7404,"message":"gone"}]})", ErrorKind::not_found, "gone", "7404", where},
      {429, R"({"errors":[{"code":971,"message":"slow down"}]})", ErrorKind::server, "slow down", "971",
       "Cloudflare is limiting the request rate. Wait a moment and try again."},
      {429, R"({"errors":[{"code":10000,"message":"t"}]})", ErrorKind::auth, "t", "10000", token_action},
      {503, "  \n ", ErrorKind::server, "Cloudflare answered HTTP 503.", std::nullopt, std::nullopt},
      // A success that is no envelope says so; its text goes to the detail only.
      {200, "<html>maintenance</html>\n", ErrorKind::server, "Cloudflare sent a reply that could not be read.",
       std::nullopt, std::nullopt},
      {200, "{\"result\": [{\"rHTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", ErrorKind::server,
       "Cloudflare sent a reply that could not be read.", std::nullopt, std::nullopt},
      {200, "", ErrorKind::server, "Cloudflare sent a reply that could not be read.", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    const RawEnvelope envelope = read_raw_envelope(c.body);
    // For a body that is no envelope the error list is empty, so the message has to come from the
    // status and the body.
    const AppError error = api_error(c.status, envelope.errors, c.body);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.action, c.action);
  }
}

TEST(D1Errors, AnUnreadableSuccessKeepsOnlyTheStartOfItsTextInTheDetail) {
  struct Case {
    std::string body;
    std::optional<std::string> detail;
  };
  // The opening is 12 bytes, so the 120 bytes kept are those and 108 of the 200 x's, followed by
  // an ellipsis.
  const std::string long_body = "{\"result\": [" + std::string(200, 'x');
  // 119 ASCII bytes, then a two-byte character across the cut.
  const std::string across = std::string(119, 'a') + "\u00e9" + std::string(50, 'b');
  // Text that fits is trimmed and gets no ellipsis. In the third case the two-byte character would
  // be split at byte 120, so it is dropped whole and 119 bytes remain. A blank body gives no
  // detail at all.
  const Case cases[] = {
      {"  <html>maintenance</html>\n", "<html>maintenance</html>"},
      {long_body, long_body.substr(0, 120) + "\u2026"},
      {across, std::string(119, 'a') + "\u2026"},
      {" \n ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const AppError error = api_error(200, {}, c.body);
    EXPECT_EQ(error.message, "Cloudflare sent a reply that could not be read.");
    EXPECT_EQ(error.detail, c.detail);
  }
}

// Blanks around the account id are removed but its case is kept in the URL. The last id has the
// right length and fails only because of its "g".
TEST(D1Accounts, AccountIdRule) {
  HttpClient client;
  client.base_url = "https://api.example:443";
  ConnConfig config;
  EXPECT_EQ(accounts_url(client, config).error().message,
            "Enter the Cloudflare account ID (32 hexadecimal characters).");
  config.properties["account_id"] = " 0123456789abcdef0123456789ABCDEF ";
  EXPECT_EQ(*accounts_url(client, config),
            "https://api.example:443/client/v4/accounts/0123456789abcdef0123456789ABCDEF/d1/database");
  config.properties["account_id"] = "0123456789abcdef0123456789abcdeg";
  EXPECT_FALSE(accounts_url(client, config));
}

}  // namespace
}  // namespace cv::sqlite_http::d1
