// Reading the envelope of REST replies.
#include "engines/snowflake/envelope.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/testing/credential_statements.hpp"

namespace cv::snowflake {
namespace {

// Both ways to be an envelope are covered: the success flag, and the two running codes with
// success false. The cases mix the object form with the positional array form.
TEST(SnowflakeEnvelope, SuccessAndRunningStatementsAreEnvelopes) {
  const ConnConfig conf;
  struct Case {
    long status;
    std::string body;
    bool success;
    std::optional<std::string> code;
    bool has_data;
  };
  // The 500 case pins that the body decides and not the status, and that unknown members such as
  // "extra" are ignored. The two null members of the second case must read as absent, hence the
  // nullopt code.
  const Case cases[] = {
      {200, R"({"success":true})", true, std::nullopt, false},
      {200, R"({"data":{"token":"t"},"code":null,"message":null,"success":true})", true, std::nullopt, true},
      {200, R"({"success":false,"code":"333334","data":{"getResultUrl":"/q"}})", false, "333334", true},
      {200, R"({"success":false,"code":"333333"})", false, "333333", false},
      {500, R"({"success":true,"extra":[1]})", true, std::nullopt, false},
      {200, R"([{"rows":1},true,null,null])", true, std::nullopt, true},
      {200, " {\"success\":true}\n ", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto e = read_envelope(c.status, c.body, conf, {});
    ASSERT_TRUE(e.has_value()) << c.body << " " << e.error().message;
    EXPECT_EQ(e->success, c.success) << c.body;
    EXPECT_EQ(e->code, c.code) << c.body;
    EXPECT_EQ(e->data.has_value(), c.has_data) << c.body;
  }
}

TEST(SnowflakeEnvelope, FailuresAndUnreadableRepliesBecomeErrors) {
  const ConnConfig conf;
  struct Case {
    long status;
    std::string body;
    ErrorKind kind;
    std::string message;
    std::optional<std::string> code;
  };
  // "{}" is an envelope whose success flag keeps its default of false, so it ends as an error of
  // the service without a code. The empty body is no JSON and ends as an unexpected answer. The
  // number 390100 in place of a string breaks the shape, although the same digits in quotes give
  // an auth error.
  const Case cases[] = {
      {200, "{}", ErrorKind::server, "Snowflake reported an error.", std::nullopt},
      {200, R"({"success":false,"code":"390100","message":"Incorrect username or password was specified."})",
       ErrorKind::auth, "Incorrect username or password was specified.", "390100"},
      {403, "<html><body>Forbidden</body></html>", ErrorKind::auth,
       "Unexpected answer from Snowflake (HTTP 403 Forbidden).", std::nullopt},
      {200, "", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 200 OK).", std::nullopt},
      {502, R"({"success":true} x)", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 502 Bad Gateway).",
       std::nullopt},
      {200, R"({"success":true,"code":"1","code":"2"})", ErrorKind::server,
       "Unexpected answer from Snowflake (HTTP 200 OK).", std::nullopt},
      {200, R"({"success":"true"})", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 200 OK).",
       std::nullopt},
      {200, R"({"success":false,"code":390100})", ErrorKind::server,
       "Unexpected answer from Snowflake (HTTP 200 OK).", std::nullopt},
      {200, R"([null,true,null])", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 200 OK).",
       std::nullopt},
      {299, "nope", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 299 <unknown status code>).",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto e = read_envelope(c.status, c.body, conf, {});
    ASSERT_FALSE(e.has_value()) << c.body;
    EXPECT_EQ(e.error().kind, c.kind) << c.body;
    EXPECT_EQ(e.error().message, c.message) << c.body;
    EXPECT_EQ(e.error().code, c.code) << c.body;
  }
  // The error is read without a has_value check because a body that starts with "<" cannot parse
  // as JSON.
  const auto forbidden = read_envelope(401, "<html/>", conf, {});
  EXPECT_EQ(forbidden.error().action, "Check the username and password. The saved password was not changed.");
}

TEST(SnowflakeEnvelope, MessagesAreReadLossilyAndMasked) {
  const ConnConfig conf;
  // The byte FF occurs nowhere in well-formed UTF-8, so it comes back as U+FFFD, which is EF BF BD
  // in UTF-8. The temporary vector of secrets lives until the end of this statement, which covers
  // the whole call.
  const auto e = read_envelope(200, "{\"success\":false,\"message\":\"bad \xff pw hunter2\"}", conf,
                               std::vector<std::string>{"hunter2"});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "bad \xEF\xBF\xBD pw ***");
}

// Generated replies that echo the session's token in every form the
// credential oracle knows; the client masks its password and its token.
TEST(CredentialOracle, NoEchoedSessionTokenGetsThroughASnowflakeError) {
  const ConnConfig conf;
  const auto cases =
      testing::http_echo_cases(20261231, testing::oracle_cases(300),
                                   testing::http_credential_of("Snowflake's session"));
  const auto leaks = testing::echo_leaks(cases, [&](const testing::HeaderEcho& c) {
    // The success flag is false and the code is not one of the running ones, so read_envelope has
    // to take its error branch, where the message is worded.
    std::string body = R"({"success":false,"code":"390104","message":)";
    // Quoting keeps the reply valid JSON when the echo holds quotes or backslashes. Otherwise the
    // answer would be the unexpected one, which leaves the message out, and the test would prove
    // nothing.
    json::append_quoted(body, c.body);
    body += "}";
    const std::vector<std::string> secrets{"an0ther-pw", *c.saved};
    const auto e = read_envelope(401, body, conf, secrets);
    return e ? std::string("no error") : e.error().message;
  });
  EXPECT_TRUE(leaks.empty()) << testing::leak_report(leaks);
}

}  // namespace
}  // namespace cv::snowflake
