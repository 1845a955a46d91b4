/*
 * Feeds hand-built ClientError values to map_oracle_error and checks the AppError that comes back,
 * with no server or client library involved. Two small builders set the flag that separates a
 * numbered server error from a failure of the client layer, and that flag decides whether the
 * number or the text is expected to drive the result. Two tables cover one path each with no
 * secret given, and a last test passes a secret to check the masking. The expected strings are the
 * exact texts a user would see, so rewording a message or an action in the mapper means changing
 * the tables too.
 */
#include "engines/oracle/errors.hpp"

#include <gtest/gtest.h>

namespace cv::oracle {
namespace {

// The final true marks the error as numbered by the server. An offset left at 0 means no known
// place in the text, so a syntax error built without one must come back without a position.
ClientError server_error(std::int32_t code, std::string message, std::uint32_t offset = 0) {
  return ClientError{code, std::move(message), offset, true};
}

// Number and offset are 0 and the flag is false, which leaves the mapper nothing but the text to
// judge by.
ClientError layer_error(std::string message) { return ClientError{0, std::move(message), 0, false}; }

// Server errors: the number picks kind and next step, the message keeps
// only the server's sentence, syntax errors point at the offset.
TEST(MapOracleError, NumberedErrors) {
  // The offset passed in counts from 0 and the expected position from 1, so offset 7 gives 8 and
  // offset 3 gives 4. The 942 case carries offset 14 and still expects no position, because its
  // kind is not_found and not syntax.
  struct Case {
    const char* name;
    ClientError error;
    ErrorKind kind;
    // The number is padded to five digits: 942 becomes ORA-00942, while 12899 is already full
    // length. It is built from the number and not from the text, as the case whose text starts
    // with PLS-00103 but expects ORA-20002 shows.
    const char* code;
    // Only an ORA- prefix and the newline at the end are cut. A newline inside the text stays, as
    // in the 6550 case, where the PLS- line must survive.
    const char* message;
    // An empty optional is a check as well: the mapper must offer no advice for that number.
    std::optional<std::string> action;
    std::optional<std::uint32_t> position;
  } cases[] = {
      {"942 is not found, not syntax", server_error(942, "ORA-00942: table or view does not exist\n", 14),
       ErrorKind::not_found, "ORA-00942", "table or view does not exist", "Check the object name and its schema.",
       std::nullopt},
      {"904 with offset gives a position", server_error(904, "ORA-00904: \"X\": invalid identifier", 7),
       ErrorKind::syntax, "ORA-00904", "\"X\": invalid identifier", std::nullopt, 8},
      {"904 at offset 0 has none", server_error(904, "ORA-00904: \"X\": invalid identifier", 0), ErrorKind::syntax,
       "ORA-00904", "\"X\": invalid identifier", std::nullopt, std::nullopt},
      {"five digits take no zeros", server_error(12899, "ORA-12899: value too large for column"),
       ErrorKind::constraint, "ORA-12899", "value too large for column", std::nullopt, std::nullopt},
      {"unique constraint", server_error(1, "ORA-00001: unique constraint (APP.PK) violated"), ErrorKind::constraint,
       "ORA-00001", "unique constraint (APP.PK) violated", std::nullopt, std::nullopt},
      {"cancel", server_error(1013, "ORA-01013: user requested cancel of current operation"), ErrorKind::cancelled,
       "ORA-01013", "user requested cancel of current operation", std::nullopt, std::nullopt},
      {"bad sign-in", server_error(1017, "ORA-01017: invalid username/password; logon denied"), ErrorKind::auth,
       "ORA-01017", "invalid username/password; logon denied",
       "Check the username and password. The saved password was not changed.", std::nullopt},
      {"lost connection", server_error(3113, "ORA-03113: end-of-file on communication channel"),
       ErrorKind::network, "ORA-03113", "end-of-file on communication channel",
       "Check the host, port and that the server is reachable from this machine.", std::nullopt},
      {"lock wait", server_error(54, "ORA-00054: resource busy"), ErrorKind::timeout, "ORA-00054", "resource busy",
       "Another session holds a lock on this data. Retry, or check Monitoring.", std::nullopt},
      {"privilege", server_error(1031, "ORA-01031: insufficient privileges"), ErrorKind::permission, "ORA-01031",
       "insufficient privileges", "Your account lacks the privilege for this action.", std::nullopt},
      {"read-only standby", server_error(16000, "ORA-16000: database open for read-only access"),
       ErrorKind::permission, "ORA-16000", "database open for read-only access",
       "This database or transaction is read-only.", std::nullopt},
      {"unknown service", server_error(12514, "ORA-12514: listener does not currently know of service"),
       ErrorKind::not_found, "ORA-12514", "listener does not currently know of service",
       "Check the service name (for example FREEPDB1 or ORCLPDB1).", std::nullopt},
      {"connect time-out", server_error(12170, "ORA-12170: TNS:Connect timeout occurred"), ErrorKind::timeout,
       "ORA-12170", "TNS:Connect timeout occurred",
       "The server did not answer in time. Try again or raise the timeout.", std::nullopt},
      {"PL/SQL compile error is syntax", server_error(6550, "ORA-06550: line 1, column 7:\nPLS-00201", 3),
       ErrorKind::syntax, "ORA-06550", "line 1, column 7:\nPLS-00201", std::nullopt, 4},
      {"invalid number is syntax", server_error(1722, "ORA-01722: invalid number", 9), ErrorKind::syntax,
       "ORA-01722", "invalid number", std::nullopt, 10},
      {"deadlock", server_error(60, "ORA-00060: deadlock detected"), ErrorKind::server, "ORA-00060",
       "deadlock detected", "A deadlock was detected and this statement was rolled back. Run it again.",
       std::nullopt},
      {"unknown number keeps the server's text", server_error(20001, "ORA-20001: custom failure\n"),
       ErrorKind::server, "ORA-20001", "custom failure", std::nullopt, std::nullopt},
      {"other prefix stays whole", server_error(20002, "PLS-00103: Encountered the symbol"), ErrorKind::server,
       "ORA-20002", "PLS-00103: Encountered the symbol", std::nullopt, std::nullopt},
  };
  // The checks are EXPECT and not ASSERT, so one wrong field does not hide the other fields or the
  // cases after it; the trace names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e = map_oracle_error(c.error, std::nullopt);
    EXPECT_EQ(e.kind, c.kind);
    // The expected text is wrapped in an optional string so that contents are compared, not
    // pointers.
    EXPECT_EQ(e.code, std::optional<std::string>(c.code));
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.position, c.position);
    // Neither field has a column in the table because both must stay empty for each numbered error
    // here.
    EXPECT_EQ(e.detail, std::nullopt);
    EXPECT_EQ(e.hint, std::nullopt);
  }
}

// The layer's own failures: the DPI- code in the text decides, the first
// matching test wins, and nothing is cut from the text.
TEST(MapOracleError, TextErrors) {
  // The text serves as input and as expected message, so any cutting or rewording by the mapper
  // shows up as a difference.
  struct Case {
    const char* name;
    const char* text;
    ErrorKind kind;
    std::optional<std::string> action;
  } cases[] = {
      {"missing library", "DPI-1047: Cannot locate a 64-bit Oracle Client library: \"libclntsh.so: cannot open\"",
       ErrorKind::unsupported, "Install Oracle Instant Client and restart Corvalith."},
      {"call time-out", "DPI-1067: call timeout of 5000 ms exceeded", ErrorKind::timeout,
       "Narrow the query or raise the statement timeout in Settings."},
      {"time-out wins over lost", "DPI-1067: timeout; DPI-1010: not connected", ErrorKind::timeout,
       "Narrow the query or raise the statement timeout in Settings."},
      {"closed by server error", "DPI-1080: connection was closed by ORA-03113", ErrorKind::network,
       "The connection was lost. Run the statement again to reconnect."},
      {"not connected", "DPI-1010: not connected", ErrorKind::network,
       "The connection was lost. Run the statement again to reconnect."},
      {"unknown type", "unknown Oracle type number 999", ErrorKind::server, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e = map_oracle_error(layer_error(c.text), std::nullopt);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.action, c.action);
    // No code is set even when the text quotes one: the DPI-1080 case mentions ORA-03113 and still
    // expects none.
    EXPECT_EQ(e.code, std::nullopt);
    EXPECT_EQ(e.position, std::nullopt);
  }
}

// The secret has seven bytes in the first case and two in the second. Masking very short secrets
// would blot out ordinary parts of words, so "ab" must stay readable.
TEST(MapOracleError, MasksThePasswordOfThreeBytesOrMore) {
  const AppError long_secret =
      map_oracle_error(server_error(1017, "ORA-01017: denied for hunter2 (hunter2)"), std::string_view("hunter2"));
  // Both occurrences are replaced, and the ORA-01017 prefix is still cut.
  EXPECT_EQ(long_secret.message, "denied for *** (***)");
  const AppError short_secret = map_oracle_error(server_error(1017, "ORA-01017: denied for ab"), std::string_view("ab"));
  EXPECT_EQ(short_secret.message, "denied for ab");
  // The code tests look at the unmasked text.
  const AppError masked_code = map_oracle_error(layer_error("DPI-1047: lib DPI-1047"), std::string_view("DPI-1047"));
  // The secret here equals the very code that selects the kind. Were the text masked before the
  // code is looked up, this would no longer be recognised as a missing library.
  EXPECT_EQ(masked_code.kind, ErrorKind::unsupported);
  EXPECT_EQ(masked_code.message, "***: lib ***");
}

}  // namespace
}  // namespace cv::oracle
