// Error replies as the service sends them, and the retry policy's waits.
#include "engines/dynamodb/errors.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/testing/credential_statements.hpp"
#include "engines/dynamodb/client.hpp"

namespace cv::dynamodb {
namespace {

// The constant in errors.cpp has internal linkage and cannot be reached from here, so the text is
// repeated. A change to one needs the same change to the other.
constexpr std::string_view kCheckKeys =
    "Check the access key ID, the secret access key and the region. The saved secret was not "
    "changed.";

// Feeds raw replies to error_from_reply and checks every field of the resulting error.
TEST(DynamoErrors, ReplyCodePicksKindMessageAndAction) {
  struct Case {
    long status;
    std::string body;
    std::string code;
    ErrorKind kind;
    std::string message;
    std::optional<std::string> action;
  };
  // After trimming, `<html>` takes 6 of the 500 characters, which leaves room for 494 of the 600
  // x's.
  const std::string html = "  <html>" + std::string(600, 'x') + "</html>\n";
  // The types come with a long prefix, a short one or none, and only the part after `#` may show
  // up in the code. The last case has 499 letters and two 2-byte characters, 501 characters in 503
  // bytes. The cut keeps the first of the two whole, for 500 characters in 501 bytes.
  const Case cases[] = {
      {400,
       R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"Requested resource not found"})",
       "ResourceNotFoundException", ErrorKind::not_found, "Requested resource not found",
       "Check the table name and the region."},
      {400, R"({"__type":"ValidationException","message":"bad key"})", "ValidationException",
       ErrorKind::invalid_input, "bad key", std::nullopt},
      {400, R"({"__type":"a#SerializationException","Message":"cap"})", "SerializationException",
       ErrorKind::invalid_input, "cap", std::nullopt},
      {400, R"({"__type":"x#AccessDeniedException","message":"no"})", "AccessDeniedException",
       ErrorKind::permission, "no",
       "The IAM identity lacks the DynamoDB permission for this action."},
      {400, R"({"__type":"x#ExpiredTokenException","message":"old"})", "ExpiredTokenException",
       ErrorKind::auth, "old",
       "The temporary credentials expired. Run `aws sso login` and reconnect."},
      {403, R"({"__type":"x#InvalidSignatureException","message":"sig"})",
       "InvalidSignatureException", ErrorKind::auth, "sig", std::string(kCheckKeys)},
      {400, R"({"__type":"x#UnrecognizedClientException","message":"who"})",
       "UnrecognizedClientException", ErrorKind::auth, "who", std::string(kCheckKeys)},
      {403, R"({"__type":"MissingAuthenticationTokenException","message":"m"})",
       "MissingAuthenticationTokenException", ErrorKind::auth, "m", std::string(kCheckKeys)},
      {400,
       R"({"__type":"x#ConditionalCheckFailedException","message":"The conditional request failed"})",
       "ConditionalCheckFailedException", ErrorKind::constraint,
       "The item changed or no longer exists. Reload.", std::nullopt},
      {400, R"({"__type":"x#ThrottlingException","message":"slow down"})", "ThrottlingException",
       ErrorKind::server, "slow down", std::nullopt},
      // "message" wins over "Message"; a "message" that is no text falls to the body.
      {400, R"({"__type":"E","message":"lower","Message":"upper"})", "E", ErrorKind::server,
       "lower", std::nullopt},
      {400, R"({"__type":"E","message":5,"Message":"upper"})", "E", ErrorKind::server,
       R"({"__type":"E","message":5,"Message":"upper"})", std::nullopt},
      // No JSON type: the status names the code; the body is trimmed and cut at 500.
      {503, html, "HTTP 503", ErrorKind::server, "<html>" + std::string(494, 'x'), std::nullopt},
      {429, " Too Many Requests ", "HTTP 429", ErrorKind::server, "Too Many Requests",
       std::nullopt},
      {500, R"({"message":"boom"})", "HTTP 500", ErrorKind::server, "boom", std::nullopt},
      {400, R"(["__type"])", "HTTP 400", ErrorKind::server, R"(["__type"])", std::nullopt},
      // Cut by characters, not bytes.
      {502, std::string(499, 'a') + "\xC3\xA9\xC3\xA9", "HTTP 502", ErrorKind::server,
       std::string(499, 'a') + "\xC3\xA9", std::nullopt},
  };
  for (const Case& c : cases) {
    const AppError e = error_from_reply(c.status, c.body);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.kind, c.kind) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    // Codes whose table row has an empty action, and codes with no row, must give no action at all
    // instead of an empty string.
    EXPECT_EQ(e.action, c.action) << c.body;
    // These stay unset for every reply, so no part of the service's answer turns up in them
    // unnoticed.
    EXPECT_FALSE(e.detail);
    EXPECT_FALSE(e.hint);
    EXPECT_FALSE(e.position);
  }
}

// The message is built from the cancellation reasons, and the service's own text is used only when
// they yield nothing.
TEST(DynamoErrors, CancelledTransactionsListTheReasonsByStatement) {
  struct Case {
    std::string reasons;
    std::string message;
  };
  // In the second case the stray string counts as statement 2, so the conflict is statement 3; its
  // numeric Message is dropped along with the space before it. The last three cases have nothing
  // to list: only `None` codes, an empty array, and a value that is no array.
  const Case cases[] = {
      {R"([{"Code":"None"},{"Code":"ConditionalCheckFailed","Message":"M"}])",
       "The transaction was cancelled: statement 2: ConditionalCheckFailed M"},
      {R"([{"Code":"ItemCollectionSizeLimitExceeded"},"odd",{"Code":"TransactionConflict","Message":7}])",
       "The transaction was cancelled: statement 1: ItemCollectionSizeLimitExceeded; statement 3: "
       "TransactionConflict"},
      {R"([{"Code":"None"},{"Code":"None"}])",
       "The transaction was cancelled: Transaction cancelled"},
      {R"([])", "The transaction was cancelled: Transaction cancelled"},
      {R"("none")", "The transaction was cancelled: Transaction cancelled"},
  };
  for (const Case& c : cases) {
    // The reasons are pasted in as raw JSON, so each case must be valid JSON by itself. Otherwise
    // the body would not parse and the code would be HTTP 400.
    const std::string body =
        R"({"__type":"com.amazonaws.dynamodb.v20120810#TransactionCanceledException","message":"Transaction cancelled","CancellationReasons":)" +
        c.reasons + "}";
    const AppError e = error_from_reply(400, body);
    EXPECT_EQ(e.kind, ErrorKind::constraint) << c.reasons;
    EXPECT_EQ(e.code, "TransactionCanceledException") << c.reasons;
    EXPECT_EQ(e.message, c.message) << c.reasons;
    EXPECT_FALSE(e.action);
  }
  // With neither reasons nor a message, the body itself ends up in the text.
  const AppError bare = error_from_reply(400, R"({"__type":"TransactionCanceledException"})");
  EXPECT_EQ(bare.message,
            R"(The transaction was cancelled: {"__type":"TransactionCanceledException"})");
}

// Each body goes through error_from_reply first, so the test covers the kind and the code
// together, as retry_wait meets them.
TEST(DynamoErrors, OnlyThrottlingCapacityAndServerFailuresAreRetried) {
  struct Case {
    long status;
    std::string body;
    bool retryable;
  };
  // The plain 429 is refused because only codes starting with `HTTP 5` pass without a type. The
  // lowercase `throttlingexception` is refused because codes are compared with case. An empty body
  // with status 500 is retried on its status alone.
  const Case cases[] = {
      {400, R"({"__type":"x#ThrottlingException"})", true},
      {400, R"({"__type":"x#ProvisionedThroughputExceededException"})", true},
      {400, R"({"__type":"x#RequestLimitExceeded"})", true},
      {400, R"({"__type":"x#LimitExceededException"})", true},
      {500, R"({"__type":"x#InternalServerError"})", true},
      {503, R"({"__type":"x#ServiceUnavailable"})", true},
      {503, "<html>busy</html>", true},
      {500, "", true},
      {429, "Too Many Requests", false},
      {400, R"({"__type":"x#ValidationException"})", false},
      {400, R"({"__type":"x#ConditionalCheckFailedException"})", false},
      {400, R"({"__type":"x#TransactionCanceledException"})", false},
      {400, R"({"__type":"x#ExpiredTokenException"})", false},
      {400, R"({"__type":"x#throttlingexception"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_retryable(error_from_reply(c.status, c.body)), c.retryable) << c.body;
  }
  // An error of another kind with a retryable-looking code is not retried.
  AppError auth = AppError::auth("x");
  // This code would pass by itself, so only the kind can be the reason for the refusal.
  auth.code = "ThrottlingException";
  EXPECT_FALSE(is_retryable(auth));
}

TEST(DynamoErrors, RetryWaitsDoubleAndStopAfterFiveAttempts) {
  // A retryable error, so a missing wait in the table below comes from the attempt number alone.
  const AppError throttled = error_from_reply(400, R"({"__type":"x#ThrottlingException"})");
  struct Case {
    int failed_attempt;
    std::int64_t nanos;
    std::optional<long> wait_ms;
  };
  // The base is 25 ms shifted left by the attempt, and the jitter is nanos modulo base + 1. For
  // attempt 3 that is 200 plus 999999999 % 201 = 75, so 275 ms. For attempt 4, 400 ns adds the
  // full 400, while 401 ns wraps to 0. Negative nanos add nothing. Attempt 5 is the last one
  // allowed and 0 is not a valid number, so neither gives a wait.
  const Case cases[] = {
      {1, 0, 50},
      {1, 51, 50},
      {1, 50, 100},
      {2, 100, 200},
      {3, 999'999'999, 200 + 999'999'999 % 201},
      {4, 400, 800},
      {4, 401, 400},
      {1, -5, 50},
      {5, 0, std::nullopt},
      {0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto wait = retry_wait(throttled, c.failed_attempt, c.nanos);
    // Has to stop the test on a mismatch, because the comparison below reads the expected value
    // whenever a wait came back.
    ASSERT_EQ(wait.has_value(), c.wait_ms.has_value()) << c.failed_attempt << " " << c.nanos;
    if (wait) {
      EXPECT_EQ(wait->count(), *c.wait_ms) << c.failed_attempt << " " << c.nanos;
    }
  }
  // An error that is not retryable gets no wait even on its first attempt.
  EXPECT_FALSE(retry_wait(error_from_reply(429, "slow"), 1, 0));
}

// Generated replies that echo the session token or the secret key in every
// form the credential oracle knows.
TEST(CredentialOracle, NoEchoedSecretKeyOrSessionTokenGetsThroughADynamoDbAnswer) {
  // One pass for each kind of credential; the flag picks both the oracle's row and the field that
  // holds the saved value.
  for (const bool token : {true, false}) {
    const std::string_view row =
        token ? "DynamoDB's session token" : "DynamoDB's secret key in a dump of its settings";
    SCOPED_TRACE(row);
    // The arguments are constants, so nothing in this call varies from run to run.
    const auto cases =
        testing::http_echo_cases(20261231, testing::oracle_cases(300), testing::http_credential_of(row));
    // The callback stands for the program: it receives one echoed reply and returns the message a
    // user would read.
    const auto leaks = testing::echo_leaks(cases, [&](const testing::HeaderEcho& c) {
      std::string body = R"({"__type":"com.amazon.coral.service#UnrecognizedClientException","message":)";
      // Quoting escapes the echoed text, so the body stays valid JSON and the echo arrives through
      // `message`, not through the raw-body fallback.
      json::append_quoted(body, c.body);
      body += "}";
      // Only the field under test takes the case's saved value. The session token is left out
      // entirely when the secret key is the one being echoed.
      const AwsCredentials credentials =
          token ? AwsCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", *c.saved}
                : AwsCredentials{"AKIDEXAMPLE", *c.saved, std::nullopt};
      // Calls reply_error and not error_from_reply, because only the former is given the secrets
      // it has to keep out of the message.
      return reply_error(400, body, credential_secrets(credentials)).message;
    });
    EXPECT_TRUE(leaks.empty()) << testing::leak_report(leaks);
  }
}

}  // namespace
}  // namespace cv::dynamodb
