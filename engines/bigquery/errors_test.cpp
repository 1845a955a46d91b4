// How request failures, HTTP error answers and job reasons become errors.
#include "engines/bigquery/errors.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/testing/credential_statements.hpp"

#include <optional>
#include <string>

#include "core/text.hpp"

namespace cv::bigquery {
namespace {

// A nullopt code or action demands that the field be unset; it does not mean that the value is
// ignored.
struct Expected {
  ErrorKind kind;
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> action;
};

// Uses EXPECT rather than ASSERT, so one run reports each differing field of a row and goes on to
// the next rows. The label tells which row of the table failed.
void expect(const AppError& e, const Expected& x, const std::string& label) {
  // Comparing the names makes a failure print readable kinds instead of enum values.
  EXPECT_EQ(error_kind_name(e.kind), error_kind_name(x.kind)) << label;
  EXPECT_EQ(e.code, x.code) << label;
  EXPECT_EQ(e.message, x.message) << label;
  EXPECT_EQ(e.action, x.action) << label;
  // These mappings fill only kind, code, message and action; an error that also carries a detail,
  // hint or position fails here.
  EXPECT_FALSE(e.detail || e.hint || e.position) << label;
}

// Written out again because the constants in errors.cpp are local to that file; a change of
// wording there has to be repeated here.
const std::string kNamesAction =
    "Check the project, dataset and table names; table names are case-sensitive.";
// The text standard_action(ErrorKind::auth) has to give, both for a 401 with a JSON message and
// for one with an empty body.
const std::string kAuthAction =
    "Check the username and password. The saved password was not changed.";

// The rows follow the fallbacks of map_http_error. The 403 has an empty "errors" array, so its
// code comes from "status"; the 401 has a numeric reason and does the same. The 409 has neither,
// so its code stays unset and the status picks the kind. The last rows have no usable message:
// HTML, an empty body, an "error" that is a string, and a message that is a number, where even the
// "INVALID" status text is not kept as a code.
TEST(BigQueryErrors, HttpAnswers) {
  struct Case {
    int status;
    std::string body;
    Expected expected;
  } cases[] = {
      {404,
       R"({"error":{"code":404,"message":"Not found: Table p:d.t","errors":[{"reason":"notFound"}],"status":"NOT_FOUND"}})",
       {ErrorKind::not_found, "notFound", "Not found: Table p:d.t", kNamesAction}},
      {403,
       R"({"error":{"message":"The caller may not do this","errors":[],"status":"PERMISSION_DENIED"}})",
       {ErrorKind::permission, "PERMISSION_DENIED", "The caller may not do this", std::nullopt}},
      {400,
       R"({"error":{"message":"Syntax error: Unexpected end","errors":[{"reason":"invalidQuery"}]}})",
       {ErrorKind::syntax, "invalidQuery", "Syntax error: Unexpected end", std::nullopt}},
      {400,
       R"({"error":{"message":"Not found: Dataset p:d","errors":[{"reason":"invalidQuery"}]}})",
       {ErrorKind::not_found, "invalidQuery", "Not found: Dataset p:d", std::nullopt}},
      {429,
       R"({"error":{"message":"Exceeded rate limits","errors":[{"reason":"rateLimitExceeded"}]}})",
       {ErrorKind::server, "rateLimitExceeded", "Exceeded rate limits",
        "A BigQuery quota was reached; wait a moment and run it again."}},
      {401,
       R"({"error":{"message":"Request had invalid credentials","errors":[{"reason":7}],"status":"UNAUTHENTICATED"}})",
       {ErrorKind::auth, "UNAUTHENTICATED", "Request had invalid credentials", kAuthAction}},
      {409,
       R"({"error":{"message":"Already exists: Job p:j"}})",
       {ErrorKind::constraint, std::nullopt, "Already exists: Job p:j", std::nullopt}},
      {500,
       R"({"error":{"message":"table x not found","errors":[{"reason":"backendError"}]}})",
       {ErrorKind::not_found, "backendError", "table x not found", std::nullopt}},
      {502,
       "<html><body>Bad Gateway</body></html>",
       {ErrorKind::server, std::nullopt, "BigQuery answered HTTP 502.", std::nullopt}},
      {401, "", {ErrorKind::auth, std::nullopt, "BigQuery answered HTTP 401.", kAuthAction}},
      {404,
       R"({"error":"gone"})",
       {ErrorKind::not_found, std::nullopt, "BigQuery answered HTTP 404.", std::nullopt}},
      {400,
       R"({"error":{"message":5,"status":"INVALID"}})",
       {ErrorKind::invalid_input, std::nullopt, "BigQuery answered HTTP 400.", std::nullopt}},
      {302, "", {ErrorKind::server, std::nullopt, "BigQuery answered HTTP 302.", std::nullopt}},
  };
  // The body doubles as the label, so a failing row shows the answer it came from.
  for (const auto& c : cases) expect(map_http_error(c.status, c.body), c.expected, c.body);
}

// Covers reasons without an HTTP answer. "NotFound" with a capital proves that the table lookup
// heeds case: it ends as server, with the reason still kept as the code. The rows with an empty
// reason show that the message is then judged alone and that no code is set.
TEST(BigQueryErrors, JobReasons) {
  const std::string role =
      "The account needs a BigQuery role on this project or dataset (for example BigQuery Data "
      "Viewer and Job User).";
  const std::string billing = "Enable billing for the project, or choose another billing project.";
  struct Case {
    std::string reason;
    std::string message;
    Expected expected;
  } cases[] = {
      {"stopped",
       "Job cancelled",
       {ErrorKind::cancelled, "stopped", "Job cancelled", std::nullopt}},
      {"timeout",
       "Too slow",
       {ErrorKind::timeout, "timeout", "Too slow",
        "Narrow the query or raise the statement timeout in Settings."}},
      {"invalid", "Bad", {ErrorKind::invalid_input, "invalid", "Bad", std::nullopt}},
      {"accessDenied", "No", {ErrorKind::permission, "accessDenied", "No", role}},
      {"forbidden", "No", {ErrorKind::permission, "forbidden", "No", role}},
      {"duplicate", "Twice", {ErrorKind::constraint, "duplicate", "Twice", std::nullopt}},
      {"billingTierLimitExceeded",
       "Tier",
       {ErrorKind::permission, "billingTierLimitExceeded", "Tier", billing}},
      {"NotFound", "Gone", {ErrorKind::server, "NotFound", "Gone", std::nullopt}},
      {"", "Syntax error: x", {ErrorKind::syntax, std::nullopt, "Syntax error: x", std::nullopt}},
      {"", "Something broke", {ErrorKind::server, std::nullopt, "Something broke", std::nullopt}},
  };
  // With from_http false the status is not read, so 0 is only a filler.
  for (const auto& c : cases)
    expect(map_reason_error(false, 0, c.reason, c.message), c.expected, c.reason);
  // The status is used only for reasons that came with an HTTP answer.
  expect(map_reason_error(false, 403, "", "Denied"),
         {ErrorKind::server, std::nullopt, "Denied", std::nullopt}, "job");
  // The status gives the kind but no role advice; that comes only with the reasons "forbidden" and
  // "accessDenied".
  expect(map_reason_error(true, 403, "", "Denied"),
         {ErrorKind::permission, std::nullopt, "Denied", std::nullopt}, "http");
}

// The trailing space in the first row checks the trimming. "Tls" in mixed case still counts as a
// TLS failure, whereas "Certificate" with a capital does not match the lower-case search and stays
// a network failure.
TEST(BigQueryErrors, RequestsWithoutAnAnswer) {
  struct Case {
    std::string description;
    bool timed_out;
    ErrorKind kind;
    // The fixed words before the description; empty for the time-out, whose whole message is
    // compared instead.
    const char* lead;
  } cases[] = {
      {"SSL peer certificate or SSH remote key was not OK ", false, ErrorKind::tls,
       "The certificate of the BigQuery endpoint is not trusted: "},
      {"SSL certificate problem: self-signed certificate", false, ErrorKind::tls,
       "The certificate of the BigQuery endpoint is not trusted: "},
      {"error:0A000086:SSL routines::Tls handshake", false, ErrorKind::tls,
       "The TLS handshake with the BigQuery endpoint failed: "},
      {"Couldn't connect to server Connection refused", false, ErrorKind::network,
       "BigQuery could not be reached: "},
      {"Certificate problem", false, ErrorKind::network, "BigQuery could not be reached: "},
      {"Timeout was reached", true, ErrorKind::timeout, ""},
  };
  for (const auto& c : cases) {
    const AppError e = map_transport_error(c.description, c.timed_out);
    EXPECT_EQ(error_kind_name(e.kind), error_kind_name(c.kind)) << c.description;
    if (c.timed_out) {
      EXPECT_EQ(e.message, "BigQuery did not answer in time.");
      // The HTTP library's text moves to the detail on a time-out; in the other rows it is part of
      // the message.
      EXPECT_EQ(e.detail, std::string(sql_text::trim_spaces(c.description)));
    } else {
      EXPECT_EQ(e.message, std::string(c.lead) + std::string(sql_text::trim_spaces(c.description)));
    }
    // The action has to be the standard one of the kind, so a wrong kind shows up here as well.
    EXPECT_EQ(e.action, std::string(standard_action(c.kind)));
    // Codes come from a reason the service gave, and without an answer there is none.
    EXPECT_FALSE(e.code);
  }
}

// Generated replies that echo the request's credential in every form the
// credential oracle knows; the connection's secret is the one echoed.
TEST(CredentialOracle, NoEchoedRequestCredentialGetsThroughABigQueryAnswer) {
  const auto cases =
      testing::http_echo_cases(20261231, testing::oracle_cases(300), testing::http_credential_of("BigQuery"));
  const auto leaks = testing::echo_leaks(cases, [](const testing::HeaderEcho& c) {
    std::string body = R"({"error":{"code":401,"status":"UNAUTHENTICATED","message":)";
    // Quoting escapes the echoed text, so the body stays valid JSON whatever the echo holds. If it
    // did not parse, map_http_error would report only the status, and the echo would never reach
    // the masking under test.
    json::append_quoted(body, c.body);
    body += "}}";
    // The saved credential is the only secret named to both mappers.
    const std::vector<std::string> secrets{*c.saved};
    const AppError answer = map_http_error(401, body, secrets);
    const AppError transport = map_transport_error("proxy said: " + c.body, false, false, secrets);
    // Both messages are joined, so a credential that survives on either route is found in the one
    // returned text.
    return answer.message + "\n" + transport.message;
  });
  EXPECT_TRUE(leaks.empty()) << testing::leak_report(leaks);
}

}  // namespace
}  // namespace cv::bigquery
