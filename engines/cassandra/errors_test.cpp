// Client and server failures as the program's errors.
#include "engines/cassandra/errors.hpp"

#include <gtest/gtest.h>

namespace cv::cassandra {
namespace {

using C = CqlFailure::Category;

// These texts are written out again instead of being taken from the code under test, so that a
// change of wording there makes the tests fail.
const std::string kCredentials = "Check the username and password. The saved password was not changed.";
const std::string kReach = "Check the host, port and that the server is reachable from this machine.";
const std::string kTls = "Check the SSL mode and the server certificate.";
const std::string kTimeout = "The server did not answer in time. Try again or raise the timeout.";
const std::string kReplica =
    "The replicas did not answer within the server timeout. Narrow the query to fewer partitions.";
const std::string kUnavailable =
    "Not enough replicas are up for this consistency level. Lower the consistency or check the cluster.";

// Gives the description a prefix that the server message lacks, so a case passes only if the error
// was built from the server message. The order of the fields matters as well: braced initialisers
// are evaluated left to right, so the description copies `message` before the move empties it.
CqlFailure answer(std::int32_t code, std::string message) {
  return {C::server_answer, "whole failure: " + message, code, std::move(message), {}};
}

void expect_error(const AppError& e, ErrorKind kind, std::string_view message, std::string_view action) {
  EXPECT_EQ(e.kind, kind) << e.message;
  EXPECT_EQ(e.message, message);
  // A missing action and an empty one compare equal here, so "" in a case means that no advice is
  // shown.
  EXPECT_EQ(e.action.value_or(""), action);
  // The remaining optional fields must stay unset: a protocol code selects the kind but is not
  // passed on in the error.
  EXPECT_EQ(e.code, std::nullopt);
  EXPECT_EQ(e.detail, std::nullopt);
  EXPECT_EQ(e.hint, std::nullopt);
  EXPECT_EQ(e.position, std::nullopt);
}

// Covers each failure category and each server code that has its own case, plus three codes that
// fall through to the plain server kind. One of those, 0x4321, has no named constant, which shows
// that an unknown code still keeps its message.
TEST(CqlErrors, ExecutionFailuresTakeTheirKindAndAction) {
  namespace c = server_code;
  struct Case {
    CqlFailure failure;
    ErrorKind kind;
    std::string message;
    std::string action;
  };
  // The action column also tells apart errors of the same kind. Both server time-outs carry the
  // replica advice while the client's own time-out carries the general one, and only `unavailable`
  // among the server-kind cases has any advice. The 2500 ms time-out is chosen to pin the rounding
  // down to "2 s".
  const Case cases[] = {
      {answer(c::syntax_error, "line 1:0 no viable alternative"), ErrorKind::syntax, "line 1:0 no viable alternative", ""},
      {answer(c::invalid, "unconfigured table t"), ErrorKind::invalid_input, "unconfigured table t", ""},
      {answer(c::already_exists, "exists"), ErrorKind::invalid_input, "exists", ""},
      {answer(c::config_error, "bad option"), ErrorKind::invalid_input, "bad option", ""},
      {answer(c::bad_credentials, "bad"), ErrorKind::auth, "bad", kCredentials},
      {answer(c::unauthorized, "no SELECT"), ErrorKind::permission, "no SELECT", ""},
      {answer(c::read_timeout, "rt"), ErrorKind::timeout, "rt", kReplica},
      {answer(c::write_timeout, "wt"), ErrorKind::timeout, "wt", kReplica},
      {answer(c::unavailable, "1 of 3"), ErrorKind::server, "1 of 3", kUnavailable},
      {answer(c::overloaded, "busy"), ErrorKind::server, "busy", ""},
      {answer(c::unprepared, "gone"), ErrorKind::server, "gone", ""},
      {answer(0x4321, "rate limit"), ErrorKind::server, "rate limit", ""},
      {{C::bad_statement, "value 2 is not an int", 0, "", {}}, ErrorKind::invalid_input, "value 2 is not an int", ""},
      {{C::no_node, "no hosts", 0, "", {}}, ErrorKind::network, "No node could run the statement: no hosts", kReach},
      {{C::client_timeout, "late", 0, "", std::chrono::milliseconds(2500)}, ErrorKind::timeout,
       "The statement did not finish within 2 s and was abandoned.", kTimeout},
      {{C::other, "connection reset by peer", 0, "", {}}, ErrorKind::server, "connection reset by peer", ""},
  };
  // From here on `c` is the case and hides the namespace alias of the same name used in the table
  // above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(cql_execution_error(c.failure), c.kind, c.message, c.action);
  }
}

// Several texts match more than one test on purpose, so reordering the checks in cql_connect_error
// breaks a case. The third one has the keyspace flag set and still expects auth because its text
// contains "authentication".
TEST(CqlErrors, ConnectFailuresAreSortedByTheirWordsInOrder) {
  struct Case {
    std::string text;
    bool keyspace_switch;
    ErrorKind kind;
    std::string message;
    std::string action;
  };
  // The last entry shows that an empty description is accepted: it matches no word and ends as a
  // network error with nothing after the colon.
  const Case cases[] = {
      {"Provided username and/or password are incorrect: BAD CREDENTIALS", false, ErrorKind::auth,
       "Authentication failed: Provided username and/or password are incorrect: BAD CREDENTIALS", kCredentials},
      {"certificate rejected for username x", false, ErrorKind::auth,
       "Authentication failed: certificate rejected for username x", kCredentials},
      {"Keyspace 'nope' does not exist; authentication ok", true, ErrorKind::auth,
       "Authentication failed: Keyspace 'nope' does not exist; authentication ok", kCredentials},
      {"Keyspace 'nope' does not exist", true, ErrorKind::not_found,
       "The keyspace does not exist or cannot be used: Keyspace 'nope' does not exist", ""},
      {"TLS handshake failed: certificate verify failed", false, ErrorKind::tls,
       "TLS handshake failed: certificate verify failed", kTls},
      {"Connection refused", false, ErrorKind::network, "Could not connect: Connection refused", kReach},
      {"", false, ErrorKind::network, "Could not connect: ", kReach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_error(cql_connect_error(c.text, c.keyspace_switch), c.kind, c.message, c.action);
  }
}

// The password appears both inside a URL and as a key=value pair, and neither may survive. The
// "***" check makes sure it was masked rather than the whole text being lost.
TEST(CqlErrors, PasswordsInClientTextsAreMasked) {
  AppError e = cql_connect_error("cannot open cql://u:hunter2@db:9042 password=hunter2", false);
  EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
  EXPECT_NE(e.message.find("***"), std::string::npos) << e.message;
  // The same must hold on the execution path, here for a failure of category `other`, whose
  // description becomes the message.
  AppError x = cql_execution_error({C::other, "lost cql://u:hunter2@db:9042", 0, "", {}});
  EXPECT_EQ(x.message.find("hunter2"), std::string::npos) << x.message;
}

}  // namespace
}  // namespace cv::cassandra
