// The error mapping of server and client failures.
#include "engines/mysql/errors.hpp"

#include <gtest/gtest.h>

namespace cv::mysql {
namespace {

// Feeds hand-built ClientFailure values, each a number, an SQLSTATE and a message, to the error
// mapping and compares what comes back, with no server involved. Most cases sit in tables walked
// by a loop, where SCOPED_TRACE names the row in a failed check. A server's error must keep its
// number as the code and its SQLSTATE as the detail, while a client failure must leave both empty.
// Further tests cover the masking of a secret, the place of a syntax error in its statement, the
// rewriting of failures met after the TLS handshake, and the sorting of numbers by source.
constexpr const char* kPrivilege = "Your account lacks the privilege for this action.";
constexpr const char* kReadOnly = "This connection or server is read-only.";
// Goes with 1969 and 3024, where the server itself stopped the statement. A wait that ran out on
// the client's side has the same ErrorKind::timeout but gets kTimeout, so the two kinds of advice
// must stay apart.
constexpr const char* kStatementTimeout = "Narrow the query or raise the statement timeout in Settings.";
constexpr const char* kAuth = "Check the username and password. The saved password was not changed.";
constexpr const char* kTls = "Check the SSL mode and the server certificate.";
constexpr const char* kNetwork = "Check the host, port and that the server is reachable from this machine.";
constexpr const char* kTimeout = "The server did not answer in time. Try again or raise the timeout.";

// Every server error number of the table, and one outside it.
TEST(MysqlAppError, MapsServerErrorNumbers) {
  // An action of std::nullopt demands that no advice is given; an empty text would not compare
  // equal to it.
  struct Case {
    std::uint32_t number;
    ErrorKind kind;
    std::optional<std::string> action;
  };
  // The kind does not settle the action. 1290 and 1792 are permission errors like 1142, yet they
  // speak of a read-only server instead of a missing privilege. 1205, the last row, ends as
  // ErrorKind::server without advice, while 1040 has the same kind with advice.
  const Case cases[] = {
      {1040, ErrorKind::server, "The server has too many connections. Close idle sessions and retry."},
      {1044, ErrorKind::permission, kPrivilege},
      {1045, ErrorKind::auth, kAuth},
      {1048, ErrorKind::constraint, std::nullopt},
      {1049, ErrorKind::not_found, "Check the database name."},
      {1054, ErrorKind::syntax, std::nullopt},
      {1062, ErrorKind::constraint, std::nullopt},
      {1064, ErrorKind::syntax, std::nullopt},
      {1065, ErrorKind::syntax, std::nullopt},
      {1142, ErrorKind::permission, kPrivilege},
      {1143, ErrorKind::permission, kPrivilege},
      {1146, ErrorKind::not_found, "Check the table name and the database it lives in."},
      {1149, ErrorKind::syntax, std::nullopt},
      {1166, ErrorKind::syntax, std::nullopt},
      {1216, ErrorKind::constraint, std::nullopt},
      {1217, ErrorKind::constraint, std::nullopt},
      {1227, ErrorKind::permission, kPrivilege},
      {1290, ErrorKind::permission, kReadOnly},
      {1292, ErrorKind::syntax, std::nullopt},
      {1317, ErrorKind::cancelled, std::nullopt},
      {1366, ErrorKind::syntax, std::nullopt},
      {1370, ErrorKind::permission, kPrivilege},
      {1406, ErrorKind::syntax, std::nullopt},
      {1451, ErrorKind::constraint, std::nullopt},
      {1452, ErrorKind::constraint, std::nullopt},
      {1698, ErrorKind::auth, kAuth},
      {1792, ErrorKind::permission, kReadOnly},
      {1969, ErrorKind::timeout, kStatementTimeout},
      {3024, ErrorKind::timeout, kStatementTimeout},
      {3819, ErrorKind::constraint, std::nullopt},
      {4025, ErrorKind::constraint, std::nullopt},
      {1205, ErrorKind::server, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // The SQLSTATE and the words are the same for each row, so a difference in kind or action can
    // only come from the number.
    const AppError e = mysql_app_error(ClientFailure{c.number, "HY000", "the server's words"});
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.code, std::to_string(c.number));
    EXPECT_EQ(e.detail, "SQLSTATE HY000");
    EXPECT_EQ(e.message, "the server's words");
    // Both stay empty even for the syntax rows: the mapping is not given the statement, and
    // mysql_error_position looks up the place separately.
    EXPECT_FALSE(e.hint);
    EXPECT_FALSE(e.position);
  }
}

// The optional second argument is the secret to keep out of the message. It touches the message
// alone: a secret that happens to equal the error number leaves the code readable.
TEST(MysqlAppError, MasksTheKnownSecretOfThreeCharactersOrMore) {
  const ClientFailure failure{1045, "28000", "Access denied for user 'app' (password hunter2)"};
  // The seven characters of the secret turn into three asterisks, so the mask does not give away
  // its length, and the text around it stays as it was.
  EXPECT_EQ(mysql_app_error(failure, "hunter2").message, "Access denied for user 'app' (password ***)");
  const ClientFailure short_secret{1064, "42000", "near 'ab' at line 1"};
  // Two characters are under the limit. Text that short turns up in ordinary words and quoted SQL,
  // where masking would spoil the message.
  EXPECT_EQ(mysql_app_error(short_secret, "ab").message, "near 'ab' at line 1");
  // The error number is never masked, whatever the secret.
  EXPECT_EQ(mysql_app_error(ClientFailure{1062, "23000", "Duplicate entry"}, "1062").code, "1062");
}

// Client failures by their kind of cause.
TEST(MysqlAppError, ClassifiesClientFailures) {
  // The name identifies the row in a failure, since the number cannot: 2002 and 2013 each appear
  // in several rows.
  struct Case {
    const char* name;
    ClientFailure failure;
    ErrorKind kind;
    const char* message;
    const char* action;
  };
  // For 2002 the system error in the last brackets decides: 110 is a timeout, 111 a refused
  // connection, and 99, which has no wording of its own, is shown as a number. For 2013 the stage
  // counts too: system error 11 is a timeout while the greeting is read, but a network failure at
  // 'reading authorization packet'. Naming TLS or SSL in capitals makes a failure ErrorKind::tls,
  // as with 2061, while the lower-case ssl_x of 2059 does not. The number enters the message only
  // when there are no words, as for 2014.
  const Case cases[] = {
      {"TLS layer", {2026, "HY000", "TLS/SSL error: self-signed certificate in certificate chain"},
       ErrorKind::tls, "TLS error: self-signed certificate in certificate chain", kTls},
      {"refused", {2002, "HY000", "Can't connect to server on '127.0.0.1' (111)"}, ErrorKind::network,
       "Network error: Can't connect to server on '127.0.0.1' (the connection was refused)", kNetwork},
      {"timed out", {2002, "HY000", "Can't connect to server on '10.1.1.1' (110)"}, ErrorKind::timeout,
       "Network error: Can't connect to server on '10.1.1.1' (the connection timed out)", kTimeout},
      {"connect not made", {2002, "HY000", "Can't connect to server on '127.0.0.1' (115)"}, ErrorKind::network,
       "Network error: Can't connect to server on '127.0.0.1' (the connection could not be made)", kNetwork},
      {"no socket file", {2002, "HY000", "Can't connect to local server through socket '/run/x.sock' (2)"},
       ErrorKind::network, "Network error: Can't connect to local server through socket '/run/x.sock' (no such socket file)",
       kNetwork},
      {"another system error", {2002, "HY000", "Can't connect to server on 'h' (99)"}, ErrorKind::network,
       "Network error: Can't connect to server on 'h' (system error 99)", kNetwork},
      // A peer that accepts and sends a part of a greeting, or another protocol's bytes, then nothing.
      {"a greeting that did not arrive whole", {2013, "HY000", "Lost connection to server at 'handshake: reading initial communication packet', system error: 11"},
       ErrorKind::timeout, "The server's greeting did not arrive whole within the connect time-out.", kTimeout},
      {"a greeting cut by a reset", {2013, "HY000", "Lost connection to server at 'handshake: reading initial communication packet', system error: 104"},
       ErrorKind::network, "The connection to the server ended before its greeting arrived: the connection was reset.", kNetwork},
      {"a greeting cut, the system call's stale number", {2013, "HY000", "Lost connection to server at 'handshake: reading initial communication packet', system error: 115"},
       ErrorKind::network, "The server did not send a MySQL or MariaDB greeting: the connection ended before one arrived whole.",
       "Check the host and port: another kind of server may listen there."},
      {"a greeting cut with no system error", {2013, "HY000", "Lost connection to server at 'handshake: reading initial communication packet'"},
       ErrorKind::network, "The server did not send a MySQL or MariaDB greeting: the connection ended before one arrived whole.",
       "Check the host and port: another kind of server may listen there."},
      {"another protocol's greeting", {2007, "HY000", "Protocol mismatch. Server Version = 8 Client Version = 10"},
       ErrorKind::network, "The server does not answer as a MySQL or MariaDB server: its greeting is of protocol 8, not 10.",
       "Check the host and port: another kind of server may listen there."},
      {"a read that ran out after the greeting", {2013, "HY000", "Lost connection to server at 'reading authorization packet', system error: 11"},
       ErrorKind::network,
       "Network error: Lost connection to server at 'reading authorization packet', the wait for the server ran out",
       kNetwork},
      {"read timeout", {2013, "HY000", "Lost connection to server during query (timeout)"},
       ErrorKind::timeout, "Network error: Lost connection to server during query (timeout)", kTimeout},
      {"lost connection", {2013, "HY000", "Lost connection to server during query"}, ErrorKind::network,
       "Network error: Lost connection to server during query", kNetwork},
      {"TLS inside an I/O failure", {2013, "HY000", "Lost connection: SSL read failed"}, ErrorKind::tls,
       "TLS error: Lost connection: SSL read failed", kTls},
      {"client naming TLS", {2061, "HY000", "Authentication requires secure connection (TLS)"},
       ErrorKind::tls, "Authentication requires secure connection (TLS)", kTls},
      {"client naming ssl in lower case", {2059, "HY000", "plugin ssl_x could not be loaded"},
       ErrorKind::network, "plugin ssl_x could not be loaded", kNetwork},
      {"engine's own client failure", {0, "", "Pool was disconnected"}, ErrorKind::network,
       "Pool was disconnected", kNetwork},
      {"client failure without words", {2014, "", ""}, ErrorKind::network,
       "The connection to the server failed (client error 2014).", kNetwork},
      {"failure without number or words", {0, "", ""}, ErrorKind::network,
       "The connection to the server failed.", kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e = mysql_app_error(c.failure);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
    // Each row expects advice, so an empty action fails here.
    EXPECT_EQ(e.action, std::optional<std::string>(c.action));
    // The client library's number and its HY000 are not passed on, even where the failure carries
    // them. A filled code or detail therefore marks an error that the server reported.
    EXPECT_FALSE(e.code);
    EXPECT_FALSE(e.detail);
  }
}

// The quoted place of a syntax error, found in the statement; the quote is
// the statement's rest, cut short when long, on the line the message names.
TEST(MysqlErrorPosition, FindsTheQuotedPlace) {
  // Stands before the quote in the syntax error rows, which keeps the table short while the
  // function still has to find the quote within a message of full length.
  constexpr std::string_view kLead =
      "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
      "server version for the right syntax to use ";
  // The position counts from 1, and std::nullopt means that no place could be told.
  struct Case {
    const char* name;
    std::string_view statement;
    std::string message;
    std::optional<std::uint32_t> position;
  };
  const Case cases[] = {
      {"the rest of a short statement", "SELECT 1 FORM t", "near 'FORM t' at line 1", 10},
      {"the same text earlier on the line", "SELECT t FROM t t t", "near 't' at line 1", 19},
      {"a quote cut short, on line 2", "SELECT 1,\n  2 FORM a_table_with_a_long_name",
       "near 'FORM a_tab' at line 2", 15},
      {"a quote holding quotes", "SELECT * FORM 'x'", "near 'FORM 'x'' at line 1", 10},
      {"after a multi-byte character", "SELECT '\xc3\xa9' FORM t", "near 'FORM t' at line 1", 12},
      {"an empty quote: the end", "SELECT (1  \n", "near '' at line 1", 10},
      {"a quote not in the statement", "SELECT 1", "near 'FORM' at line 1", std::nullopt},
      {"no quote", "SELECT x", "Unknown column 'x' in 'field list'", std::nullopt},
      {"a line past the end", "SELECT 1 FORM", "near 'FORM' at line 3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a message that begins with "near" gets the lead. The "Unknown column" row goes in as it
    // is: it holds quoted words too, but they name no place in the statement.
    const std::string message = c.message.starts_with("near") ? std::string(kLead) + c.message : c.message;
    EXPECT_EQ(mysql_error_position(c.statement, message), c.position);
  }
}

// After the TLS handshake, the TLS layer's report of a reset or an end of
// the stream is the link lost; its other failures stay TLS failures.
TEST(AfterTlsHandshake, TellsALostLinkFromATlsFailure) {
  struct Case {
    const char* name;
    ClientFailure failure;
    ErrorKind kind;
    std::string message;
  };
  // The rows numbered 2026 differ in their text alone. In the first four the TLS wording gives way
  // to "Lost connection to server during query", with the cause added where one is known: 104 is
  // put in words, 32 stays a number, and 0 adds nothing. The last two rows must come through
  // unchanged, and the "(1)" that ends the server's message is not taken for a system error.
  const Case cases[] = {
      {"a reset",
       {2026, "HY000", "TLS/SSL error: Connection reset by peer (104)"},
       ErrorKind::network,
       "Network error: Lost connection to server during query (the connection was reset)"},
      {"a broken pipe",
       {2026, "HY000", "TLS/SSL error: Broken pipe (32)"},
       ErrorKind::network,
       "Network error: Lost connection to server during query (system error 32)"},
      {"an end without a close of the TLS session",
       {2026, "HY000", "unexpected eof while reading"},
       ErrorKind::network,
       "Network error: Lost connection to server during query"},
      {"an end with no system error",
       {2026, "HY000", "TLS/SSL error: Success (0)"},
       ErrorKind::network,
       "Network error: Lost connection to server during query"},
      {"a record that does not decrypt",
       {2026, "HY000", "decryption failed or bad record mac"},
       ErrorKind::tls,
       "TLS error: decryption failed or bad record mac"},
      {"a certificate refused",
       {2026, "HY000", "TLS/SSL error: self-signed certificate in certificate chain"},
       ErrorKind::tls,
       "TLS error: self-signed certificate in certificate chain"},
      {"a lost connection without TLS",
       {2013, "HY000", "Lost connection to server during query"},
       ErrorKind::network,
       "Network error: Lost connection to server during query"},
      {"a server error",
       {1064, "42000", "You have an error in your SQL syntax (1)"},
       ErrorKind::syntax,
       "You have an error in your SQL syntax (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rewrite has to come before the mapping, because the mapping alone does not know that the
    // handshake was already done. ClassifiesClientFailures shows it turning a 2026 into a TLS
    // failure.
    const AppError error = mysql_app_error(after_tls_handshake(c.failure));
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
  }
}

// The SQLSTATE and the message are empty, so the number alone decides. 5001 lies above the highest
// server number tested, 4025, and counts as the client's, so a large number is not taken for the
// server's by default.
TEST(FailureSource, TellsServerFromClient) {
  EXPECT_EQ(failure_source(ClientFailure{1064, "", ""}), FailureSource::server);
  EXPECT_EQ(failure_source(ClientFailure{3024, "", ""}), FailureSource::server);
  EXPECT_EQ(failure_source(ClientFailure{4025, "", ""}), FailureSource::server);
  EXPECT_EQ(failure_source(ClientFailure{2026, "", ""}), FailureSource::tls);
  EXPECT_EQ(failure_source(ClientFailure{2006, "", ""}), FailureSource::io);
  EXPECT_EQ(failure_source(ClientFailure{2014, "", ""}), FailureSource::client);
  EXPECT_EQ(failure_source(ClientFailure{5001, "", ""}), FailureSource::client);
}

}  // namespace
}  // namespace cv::mysql
