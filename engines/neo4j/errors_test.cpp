// Neo4j status codes, server messages and transport failures as errors.
#include "engines/neo4j/errors.hpp"

#include <gtest/gtest.h>

#include "core/testing/credential_statements.hpp"

namespace cv::neo4j {
namespace {

// The functions under test read only the password from the client, so the address is never
// contacted. The masking tests look for hunter2.
const QueryApiClient kClient{"http://h:7474", "neo4j", "hunter2"};

// Codes are passed whole, as a server writes them, while the table holds only parts of them.
// ConstraintNotFound comes out as constraint because "Schema.Constraint" matches it. The last
// three rows match nothing and fall back to server: an unlisted code, an empty one, and a known
// one in lower case.
TEST(Neo4jErrors, StatusCodesGiveKindsInTableOrder) {
  struct Case {
    std::string code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"Neo.ClientError.Security.Unauthorized", ErrorKind::auth},
      {"Neo.ClientError.Security.AuthenticationRateLimit", ErrorKind::auth},
      {"Neo.ClientError.Security.Forbidden", ErrorKind::permission},
      {"Neo.ClientError.Statement.AccessMode", ErrorKind::permission},
      {"Neo.ClientError.Statement.SyntaxError", ErrorKind::syntax},
      {"Neo.ClientError.Statement.TypeError", ErrorKind::syntax},
      {"Neo.ClientError.Schema.ConstraintValidationFailed", ErrorKind::constraint},
      {"Neo.ClientError.Schema.ConstraintNotFound", ErrorKind::constraint},
      {"Neo.ClientError.Database.DatabaseNotFound", ErrorKind::not_found},
      {"Neo.ClientError.Request.Invalid", ErrorKind::not_found},
      {"Neo.ClientError.Transaction.Terminated", ErrorKind::cancelled},
      {"Neo.ClientError.Transaction.TransactionTimedOut", ErrorKind::timeout},
      {"Neo.ClientError.Statement.ParameterMissing", ErrorKind::invalid_input},
      {"Neo.DatabaseError.General.UnknownError", ErrorKind::server},
      {"", ErrorKind::server},
      {"neo.clienterror.security.unauthorized", ErrorKind::server},
  };
  for (const Case& c : cases) EXPECT_EQ(status_code_kind(c.code), c.kind) << c.code;
}

// Covers how one server entry is spread over the fields of the error, and that fields with nothing
// to hold stay nullopt.
TEST(Neo4jErrors, ServerEntriesKeepCodeAndSplitMessage) {
  const AppError auth = neo4j_error(kClient, "Neo.ClientError.Security.Unauthorized", "Bad login");
  EXPECT_EQ(auth.kind, ErrorKind::auth);
  EXPECT_EQ(auth.code, "Neo.ClientError.Security.Unauthorized");
  EXPECT_EQ(auth.action, "Check the username and password. The saved password was not changed.");
  EXPECT_EQ(auth.detail, std::nullopt);

  const AppError missing = neo4j_error(kClient, "Neo.ClientError.Statement.ParameterMissing", "Expected $a");
  EXPECT_EQ(missing.kind, ErrorKind::invalid_input);
  // Only auth and timeout carry an action from neo4j_error, so invalid_input has none.
  EXPECT_EQ(missing.action, std::nullopt);

  // The offset 7 counts from 0 and becomes position 8. The text after the first line break is kept
  // as the detail with its spaces, so the caret still points at the same column.
  const AppError syntax = neo4j_error(kClient, "Neo.ClientError.Statement.SyntaxError",
                                      "Invalid input 'X' (line 1, column 8 (offset: 7))\n\"MATCH X\"\n       ^");
  EXPECT_EQ(syntax.message, "Invalid input 'X' (line 1, column 8 (offset: 7))");
  EXPECT_EQ(syntax.detail, "\"MATCH X\"\n       ^");
  EXPECT_EQ(syntax.position, 8u);
  // The line break is the last character, so the detail is present but empty. In the auth case
  // above there is no line break and the detail is absent.
  EXPECT_EQ(neo4j_error(kClient, "", "one line\n").detail, "");
  EXPECT_EQ(neo4j_error(kClient, "", "").message, "");
}

TEST(Neo4jErrors, OffsetsReadOnlyWhenTheyAreNumbers) {
  struct Case {
    std::string message;
    std::optional<std::uint32_t> position;
  };
  // 4294967296 is one more than a 32-bit unsigned number can hold, so it gives no position. Spaces
  // around the number and a leading plus are accepted: "  12 " gives 13 and "+3" gives 4. The
  // offset after a line break is ignored because only the first line is searched.
  const Case cases[] = {
      {"x (offset: abc)", std::nullopt},
      {"x (offset: 4294967296)", std::nullopt},
      {"x (offset:  12 )", 13},
      {"x (offset: +3)", 4},
      {"x (offset: 1) then (offset: 5)", 6},
      {"x (offset: 9", 10},
      {"x\n(offset: 9)", std::nullopt},
      {"x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(neo4j_error(kClient, "", c.message).position, c.position) << c.message;
}

// The password appears on both sides of the line break, so message and detail are each shown to be
// masked.
TEST(Neo4jErrors, PasswordsAreMaskedWhenLongEnough) {
  const AppError error = neo4j_error(kClient, "", "login hunter2 failed\nagain hunter2");
  EXPECT_EQ(error.message, "login *** failed");
  EXPECT_EQ(error.detail, "again ***");
  // A two-letter password is left in place. Masking it would also hit ordinary words, such as the
  // end of "cab".
  const QueryApiClient short_password{"http://h:7474", "u", "ab"};
  EXPECT_EQ(neo4j_error(short_password, "", "ab cab").message, "ab cab");
  EXPECT_EQ(transport_error(kClient, {false, "refused hunter2"}).message, "Network error: refused ***");
}

TEST(Neo4jErrors, TransportFailuresByKind) {
  struct Case {
    TransportFailure failure;
    ErrorKind kind;
    std::string message;
  };
  const std::string network_action =
      "Check the host, the HTTP port (7474) and that Neo4j is reachable from this machine.";
  // The certificate row has neither "tls" nor "TLS" in it and is recognised by the word
  // "certificate" alone. The last row is a timeout because of its flag, not its wording.
  const Case cases[] = {
      {{false, "Connection refused"}, ErrorKind::network, "Network error: Connection refused"},
      {{false, "SSL certificate problem"}, ErrorKind::tls, "Network error: SSL certificate problem"},
      {{false, "TLS alert"}, ErrorKind::tls, "Network error: TLS alert"},
      {{true, "Operation timed out"}, ErrorKind::timeout, "Neo4j did not answer in time: Operation timed out"},
  };
  for (const Case& c : cases) {
    const AppError error = transport_error(kClient, c.failure);
    EXPECT_EQ(error.kind, c.kind) << c.failure.description;
    EXPECT_EQ(error.message, c.message);
    // Network and tls failures share one action text; only a timeout has its own.
    EXPECT_EQ(error.action, c.kind == ErrorKind::timeout
                                ? "The server did not answer in time. Try again or raise the timeout."
                                : network_action);
    // A failed exchange brings no status code from the server, so the code stays unset.
    EXPECT_EQ(error.code, std::nullopt);
  }
}

// Reads pass on a read-only connection and writes pass on a normal one; both answers are nullopt,
// meaning nothing is refused.
TEST(Neo4jErrors, ReadOnlyConnectionsRefuseWrites) {
  EXPECT_EQ(refuse_writes_on_read_only(true, "MATCH (n) RETURN n"), std::nullopt);
  EXPECT_EQ(refuse_writes_on_read_only(false, "CREATE (n)"), std::nullopt);
  // The write is the second statement, which shows that the check goes on past a harmless first
  // one.
  const auto refused = refuse_writes_on_read_only(true, "MATCH (n) RETURN n; CREATE (n)");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, ErrorKind::permission);
  EXPECT_EQ(refused->message, "This connection is read-only.");
  EXPECT_EQ(refused->action, "Edit the connection and turn off Read-only to make changes.");
}

// Goes through both steps: Request.Invalid maps to not_found, and that kind is what triggers the
// rewrite.
TEST(Neo4jErrors, NotFoundInATransactionMeansItExpired) {
  const AppError expired =
      transaction_expired_error(neo4j_error(kClient, "Neo.ClientError.Request.Invalid", "No such transaction"));
  EXPECT_EQ(expired.kind, ErrorKind::not_found);
  EXPECT_EQ(expired.message,
            "The transaction is no longer open: it timed out on the server or failed, and was rolled back.");
  // neo4j_error had set the code; the replacement error is built afresh without it.
  EXPECT_EQ(expired.code, std::nullopt);
  const AppError syntax = neo4j_error(kClient, "Neo.ClientError.Statement.SyntaxError", "bad");
  EXPECT_EQ(transaction_expired_error(syntax).message, "bad");
}

// Generated replies that echo the request's credential in every form the
// credential oracle knows; the connection's secret is the one echoed.
TEST(CredentialOracle, NoEchoedRequestCredentialGetsThroughANeo4jError) {
  const auto cases =
      testing::http_echo_cases(20261231, testing::oracle_cases(300), testing::http_credential_of("Neo4j's query API"));
  const auto leaks = testing::echo_leaks(cases, [](const testing::HeaderEcho& c) {
    // The client's password is the secret the case echoes, so masking has the right value to look
    // for. The dereference needs every case to have a saved secret.
    const QueryApiClient client{"http://h:7474", "neo4j", *c.saved};
    // The line break after "refused" puts the echoed body into the detail, beyond the first line.
    const AppError e = neo4j_error(client, "Neo.ClientError.Security.Unauthorized", "refused\n" + c.body);
    // Message and detail are joined so that a leak in either one is found.
    return e.message + "\n" + e.detail.value_or("");
  });
  EXPECT_TRUE(leaks.empty()) << testing::leak_report(leaks);
}

}  // namespace
}  // namespace cv::neo4j
