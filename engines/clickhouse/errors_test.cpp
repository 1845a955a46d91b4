// Server exceptions and transport failures as the program's errors.
#include "engines/clickhouse/errors.hpp"

#include <gtest/gtest.h>

#include "core/testing/credential_statements.hpp"
#include "core/testing/encoded_echoes.hpp"

namespace cv::clickhouse {
namespace {

// Runs a table through the mapper: header code, text and status go in; kind, code, message and
// action are compared.
TEST(ClickHouseErrors, ServerExceptionsTakeKindCodeAndActionFromTheCode) {
  // Carries both a "Code: " prefix and a version ending, so the expected message shows both cuts.
  // It is used twice, with and without the header code, and must give the same error.
  const std::string gone =
      "Code: 60. DB::Exception: Table default.t does not exist. (UNKNOWN_TABLE) (version 24.8.1.1)";
  // None in `code` or `action` means that the error must have none, not that the field goes
  // unchecked.
  struct Case {
    std::optional<std::uint32_t> header_code;
    std::string text;
    long status;
    ErrorKind kind;
    std::optional<std::string> code;
    std::string message;
    std::optional<std::string> action;
  };
  // Codes 241 and 999 both lack a rule; the first becomes server at status 500, the second auth at
  // 403. "Code: +." has no digits and gives no code, yet the text before "a" is still cut away.
  // 99999999999 is above the 32-bit limit, and without a "DB::Exception: " part its text stays
  // whole.
  const Case cases[] = {
      {60, gone, 404, ErrorKind::not_found, "60", "Table default.t does not exist. (UNKNOWN_TABLE)",
       "Check the name and its database."},
      // The same text as a body line: the code comes from its prefix.
      {std::nullopt, gone, 500, ErrorKind::not_found, "60",
       "Table default.t does not exist. (UNKNOWN_TABLE)", "Check the name and its database."},
      {std::nullopt, "  Authentication required  ", 401, ErrorKind::auth, std::nullopt,
       "Authentication required", "Check the username and password. The saved password was not changed."},
      {241, "Code: 241. DB::Exception: Memory limit exceeded", 500, ErrorKind::server, "241",
       "Memory limit exceeded", std::nullopt},
      {81, "x", 404, ErrorKind::not_found, "81", "x", "Check the database name."},
      {164, "ro", 500, ErrorKind::permission, "164", "ro", "This connection is read-only."},
      {159, "slow", 500, ErrorKind::timeout, "159", "slow",
       "Narrow the query or raise the statement timeout in Settings."},
      {373, "locked", 500, ErrorKind::server, "373", "locked",
       "Another statement is still running in this session. Wait for it or cancel it."},
      {394, "cancelled", 500, ErrorKind::cancelled, "394", "cancelled", std::nullopt},
      {62, "Syntax error", 400, ErrorKind::syntax, "62", "Syntax error", std::nullopt},
      {47, "Missing columns", 400, ErrorKind::syntax, "47", "Missing columns", "Check the column name."},
      {999, "odd", 403, ErrorKind::auth, "999", "odd",
       "Check the username and password. The saved password was not changed."},
      // Prefixes that are no code.
      {std::nullopt, "Code: +. DB::Exception: a", 500, ErrorKind::server, std::nullopt, "a", std::nullopt},
      {std::nullopt, "Code: 99999999999. b", 500, ErrorKind::server, std::nullopt, "Code: 99999999999. b",
       std::nullopt},
      {std::nullopt, "Code: +27. c", 500, ErrorKind::syntax, "27", "Code: +27. c", std::nullopt},
      {std::nullopt, "", 500, ErrorKind::server, std::nullopt, "", std::nullopt},
      // The older form, as 18.16 writes it, with no code header.
      {std::nullopt,
       "Code: 115, e.displayText() = DB::Exception: Unknown setting output_format_json_quote_decimals, e.what() = "
       "DB::Exception\n",
       404, ErrorKind::server, "115", "Unknown setting output_format_json_quote_decimals", std::nullopt},
      {std::nullopt, "Code: 60, e.displayText() = DB::Exception: Table default.t doesn't exist., e.what() = "
       "DB::Exception", 404, ErrorKind::not_found, "60", "Table default.t doesn't exist.",
       "Check the name and its database."},
      {std::nullopt, "Code: 193, e.displayText() = DB::Exception: Wrong password for user cv_user, e.what() = "
       "DB::Exception", 401, ErrorKind::auth, "193", "Wrong password for user cv_user",
       "Check the username and password. The saved password was not changed."},
  };
  // Each check prints the input text, which tells the rows apart when one fails.
  for (const Case& c : cases) {
    const AppError e = map_server_exception(c.header_code, c.text, c.status, std::nullopt);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.action, c.action) << c.text;
    // The mapper leaves detail and hint unset for every row, so all it has to say must be in
    // message and action.
    EXPECT_FALSE(e.detail);
    EXPECT_FALSE(e.hint);
  }
}

// Refusal gives none and not 0, so that the mapper can still look for a code in the text.
// 4294967296 is one more than the largest 32-bit value.
TEST(ClickHouseErrors, TheHeaderCodeCountsOnlyWhenItIsAVisibleNumber) {
  EXPECT_EQ(header_exception_code("60"), 60u);
  EXPECT_EQ(header_exception_code("+60"), 60u);
  EXPECT_EQ(header_exception_code("6a"), std::nullopt);
  EXPECT_EQ(header_exception_code("60 "), std::nullopt);
  // The literal is split because a hex escape takes every hex digit that follows; joined, the "1"
  // would become part of the escape.
  EXPECT_EQ(header_exception_code("\x7f" "1"), std::nullopt);
  EXPECT_EQ(header_exception_code("4294967296"), std::nullopt);
  EXPECT_EQ(header_exception_code(""), std::nullopt);
}

// The limit counts bytes, not characters: "é" is two bytes in UTF-8 and stays, "éé" is four and is
// masked. Two-letter passwords stay readable because masking them would also hit ordinary words.
TEST(ClickHouseErrors, PasswordsOfThreeBytesOrMoreAreMasked) {
  struct Case {
    std::string password;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"pw", "user pw failed", "user pw failed"},
      {"s3cr3t!", "wrong s3cr3t! and s3cr3t!", "wrong *** and ***"},
      {"é", "é is short", "é is short"},
      {"éé", "key éé here", "key *** here"},
      // A proxy's echo of the password lower-cased, as decimal references, escaped for JSON.
      {"HtTok67cZz", "lower: httok67czz |", "lower: *** |"},
      {"HtTok67cZz", "html: &#72;&#116;&#84;&#111;&#107;&#54;&#55;&#99;&#90;&#122; |", "html: *** |"},
      {"HtTok67cZz", R"(uesc: \u0048\u0074\u0054\u006f\u006b\u0036\u0037\u0063\u005a\u007a |)", "uesc: *** |"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_password(c.text, c.password), c.masked) << c.password;
  // Checks that the mapper applies the masking too: once the prefix is cut, "bad s3cr3t!" is left
  // and becomes "bad ***".
  const AppError e = map_server_exception(516, "Code: 516. DB::Exception: bad s3cr3t!", 401,
                                          std::string("s3cr3t!"));
  EXPECT_EQ(e.message, "bad ***");
}

// The kind comes from the failure's own kind first and from its words second, and the expected
// actions are the standard ones of that kind.
TEST(ClickHouseErrors, TransportFailuresAreTimeoutTlsOrNetwork) {
  // Passes no password, so these cases depend on kind and words alone.
  const auto kind_of = [](http::FailureKind kind, std::string text) {
    return map_transport_error(http::Failure{kind, std::move(text), false, std::nullopt},
                               std::nullopt);
  };
  AppError refused = kind_of(http::FailureKind::transport, "Failed to connect to 127.0.0.1 port 1");
  EXPECT_EQ(refused.kind, ErrorKind::network);
  EXPECT_EQ(refused.action, "Check the host, port and that the server is reachable from this machine.");
  EXPECT_EQ(kind_of(http::FailureKind::transport, "SSL certificate problem: self-signed certificate").kind,
            ErrorKind::tls);
  // The text lacks the word "certificate", so this case covers the search for "tls" by itself.
  EXPECT_EQ(kind_of(http::FailureKind::transport, "tls alert").kind, ErrorKind::tls);
  // The text mentions a certificate, but the timeout kind must win over the TLS words.
  AppError slow = kind_of(http::FailureKind::timeout, "certificate wait timed out");
  EXPECT_EQ(slow.kind, ErrorKind::timeout);
  EXPECT_EQ(slow.action, "The server did not answer in time. Try again or raise the timeout.");
}

// Generated replies that echo the request's credential in every form the
// credential oracle knows; the connection's secret is the one echoed.
TEST(CredentialOracle, NoEchoedRequestCredentialGetsThroughAClickHouseException) {
  for (std::string_view row : {"ClickHouse over HTTP", "ClickHouse's own header"}) {
    // Adds the name of the current header form to a failure, since the loop runs the same checks
    // for both.
    SCOPED_TRACE(row);
    auto cases = testing::http_echo_cases(20261231, testing::oracle_cases(300), testing::http_credential_of(row));
    // And in a dump of the request's header line.
    for (auto& c : testing::http_dump_echo_cases(20270101, testing::oracle_cases(70), testing::http_credential_of(row))) {
      cases.push_back(std::move(c));
    }
    // The prefix put before each body is cut off again by the mapper, so the message is the echoed
    // body after masking. Each case brings the password that counts as saved.
    const auto leaks = testing::echo_leaks(cases, [](const testing::HeaderEcho& c) {
      return map_server_exception(516, "Code: 516. DB::Exception: " + c.body, 401, c.saved).message;
    });
    EXPECT_TRUE(leaks.empty()) << testing::leak_report(leaks);
  }
}

// A refusal of the connection that quotes the password in a dump tool's
// layout, spaced, or as base64 of its UTF-16; and every generated form of
// the oracle.
TEST(CredentialOracle, NoSavedPasswordGetsThroughAClickHouseExceptionInADumpOrARareEncoding) {
  // Contains a letter that takes two bytes in UTF-8, so forms built byte by byte and forms built
  // character by character differ in length.
  const std::string password = "Es!67g:pW/\xC3\xB6+9";
  // Pairs of the quoted form and what must be left of it. In the second, the offset column has to
  // survive while the bytes and the text column beside them become a single mask.
  const std::pair<std::string, std::string> quoted[] = {
      {"7345 3621 6737 703a 2f57 b6c3 392b", "***"},
      {"00000000  45 73 21 36 37 67 3a 70  57 2f c3 b6 2b 39  |***|", "00000000  ***"},
      {"E s ! 6 7 g : p W / \xC3\xB6 + 9", "***"},
      {"RQBzACEANgA3AGcAOgBwAFcALwD2ACsAOQA=", "***"},
  };
  // The words "request rejected: " must stay, which shows that the mask does not spread to the
  // text before the password. The kind is auth through the rule for 516.
  for (const auto& [form, masked] : quoted) {
    const AppError e = map_server_exception(516, "Code: 516. DB::Exception: request rejected: " + form, 401, password);
    EXPECT_EQ(e.message, "request rejected: " + masked);
    EXPECT_EQ(e.kind, ErrorKind::auth);
  }
  const auto cases = testing::encoded_echo_cases(20270104, testing::oracle_cases(400));
  // The saved password here is the secret of each generated case, not the fixed one above.
  const auto leaks = testing::encoded_echo_leaks(cases, [](const testing::EncodedEcho& c) {
    return map_server_exception(516, "Code: 516. DB::Exception: " + c.body, 401, c.secret).message;
  });
  EXPECT_TRUE(leaks.empty()) << testing::leak_report(leaks);
}

}  // namespace
}  // namespace cv::clickhouse
