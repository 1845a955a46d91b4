// Server replies and client errors as the engine's errors.
#include "engines/mongodb/errors.hpp"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "engines/mongodb/value_test_util.hpp"

namespace cv::mongodb {
namespace {

using testing::doc_of;

// Checks the error mapping with tables of cases: replies written as text go through
// check_command_reply, and hand-built ClientErrors go through map_client_error, so no server is
// needed. Each loop names its row with SCOPED_TRACE, which shows where a failure came from. Single
// checks after the loops cover what the tables have no column for: replies without a failure, the
// detail text, and the code name of a reply that came with a client error. The rows do not depend
// on one another.
TEST(MongoErrors, RepliesThatReportAFailure) {
  struct Case {
    const char* reply;
    ErrorKind kind;
    // The error's code as text: the codeName if the reply has one, otherwise the number.
    const char* code;
    const char* message;
    const char* action;
  };
  // The rows cover the three places where a reply reports a failure. "dup (3 write errors)" shows
  // that the two empty entries are counted although only the first is read. The rows with code 20
  // differ in errmsg alone, and the row with a URI expects its password to come out as ***.
  const Case cases[] = {
      {"{ ok: 0.0, codeName: 'BadValue', code: 2 }", ErrorKind::syntax, "BadValue", "The command failed.", ""},
      {"{ ok: 1, writeErrors: [ { code: 11000, errmsg: 'dup' }, {}, {} ] }", ErrorKind::constraint, "11000",
       "dup (3 write errors)", ""},
      {"{ ok: 1, writeErrors: [ { code: 121, codeName: 'DocumentValidationFailure', errmsg: 'bad' } ] }",
       ErrorKind::constraint, "DocumentValidationFailure", "bad", kValidationAction.data()},
      {"{ ok: 1, writeConcernError: { code: 64 } }", ErrorKind::server, "64", "The write concern failed.", ""},
      {"{ ok: 0, code: 50, errmsg: 'time' }", ErrorKind::timeout, "50", "time", kTimeoutAction.data()},
      {"{ ok: 0, code: 11601, errmsg: 'interrupted' }", ErrorKind::cancelled, "11601", "interrupted", ""},
      {"{ ok: 0, code: 18, errmsg: 'no' }", ErrorKind::auth, "18", "no", kAuthAction.data()},
      {"{ ok: 0, code: 20, errmsg: 'Transaction numbers are only allowed on a replica set member' }",
       ErrorKind::unsupported, "20", "Transactions need a replica set or sharded cluster.", ""},
      {"{ ok: 0, code: 20, errmsg: 'other' }", ErrorKind::server, "20", "other", ""},
      {"{ ok: 0, code: -5, errmsg: 'negative' }", ErrorKind::server, "-5", "negative", ""},
      {"{ ok: 0, code: 1, errmsg: 'mongodb://ann:s3cret@db/' }", ErrorKind::server, "1", "mongodb://ann:***@db/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto error = check_command_reply(doc_of(c.reply));
    // ASSERT, not EXPECT, because the next lines dereference `error`; a miss ends the whole test,
    // so later rows do not run.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.message);
    // A row with "" also accepts an error whose action is unset.
    EXPECT_EQ(error->action.value_or(""), c.action);
  }
  // An empty writeErrors list is a success, and so, in the next check, is a list whose first entry
  // is not a document.
  EXPECT_FALSE(check_command_reply(doc_of("{ ok: 1, writeErrors: [], n: 1 }")).has_value());
  EXPECT_FALSE(check_command_reply(doc_of("{ ok: 1, writeErrors: [ 5 ] }")).has_value());
}

TEST(MongoErrors, ClientErrorsByCategory) {
  struct Case {
    std::uint32_t domain;
    std::uint32_t code;
    const char* message;
    ErrorKind kind;
    // The message expected after mapping, whereas `message` is what libmongoc reported.
    const char* text;
  };
  // The server selection rows share one domain and code, so only their wording decides the kind.
  // Among the stream rows, "certificate" leads to tls and an empty message is replaced by a stock
  // sentence. 4294967296 and 4294967295 stand on either side of the limit for a believable read
  // size.
  const Case cases[] = {
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "bad", ErrorKind::auth, "Authentication failed: bad"},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "nope", ErrorKind::network, "Cannot resolve the host: nope"},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "certificate verify failed", ErrorKind::tls,
       "TLS failed: certificate verify failed"},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "refused", ErrorKind::network, "Network error: refused"},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "TLS handshake failed", ErrorKind::tls,
       "Cannot reach a server: TLS handshake failed"},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "Authentication failed", ErrorKind::auth,
       "Cannot reach a server: Authentication failed"},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "No suitable servers", ErrorKind::network,
       "Cannot reach a server: No suitable servers"},
      {MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG, "bad arg", ErrorKind::invalid_input, "bad arg"},
      {MONGOC_ERROR_TRANSACTION, MONGOC_ERROR_TRANSACTION_INVALID_STATE, "state", ErrorKind::invalid_input, "state"},
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_SESSION_FAILURE, "x", ErrorKind::unsupported,
       "This server does not support sessions or transactions."},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "", ErrorKind::network,
       "Network error: the server sent no readable reply"},
      // A reply cut short, whose length the client library read as
      // nonsense; a plausible count stays in the library's words.
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
       "Failed to send \"find\" command with database \"app\": Failed to read 18446744073709551612 bytes: "
       "socket error or timeout",
       ErrorKind::network, "Network error: the connection to the server ended in the middle of its reply."},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed to read 4294967296 bytes: socket error or timeout",
       ErrorKind::network, "Network error: the connection to the server ended in the middle of its reply."},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed to read 4294967295 bytes: socket error or timeout",
       ErrorKind::network, "Network error: Failed to read 4294967295 bytes: socket error or timeout"},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed to read 4 bytes: socket error or timeout",
       ErrorKind::network, "Network error: Failed to read 4 bytes: socket error or timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // With an empty reply and no stream failure, the result rests on domain, code and message
    // alone.
    const AppError e = map_client_error(ClientError{c.domain, c.code, c.message, {}, std::nullopt});
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.text);
  }
  // The library's words of a reply cut short stay in the detail, for
  // whoever reads the log of a fault, in any step's error.
  const AppError cut = map_client_error(ClientError{
      MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
      "Failed to read 18446744073709551612 bytes: socket error or timeout", {}, std::nullopt});
  // The domain is server selection, yet the message has no "Cannot reach a server: " in front: the
  // check for a reply cut short comes before the switch on the domain.
  EXPECT_EQ(cut.kind, ErrorKind::network);
  EXPECT_EQ(cut.message, "Network error: the connection to the server ended in the middle of its reply.");
  EXPECT_EQ(cut.detail, "Failed to read 18446744073709551612 bytes: socket error or timeout");
  // A server error keeps the code name of the reply that came with it.
  const AppError server =
      map_client_error(ClientError{MONGOC_ERROR_SERVER, 26, "ns not found", doc_of("{ ok: 0, code: 26, codeName: 'NamespaceNotFound', errmsg: 'ns not found' }"), std::nullopt});
  // The reply reports ok 0, so it is mapped before the client's own code: 26 gives not_found from
  // the table, and the name replaces the number as the code.
  EXPECT_EQ(server.kind, ErrorKind::not_found);
  EXPECT_EQ(server.code, "NamespaceNotFound");
}

}  // namespace
}  // namespace cv::mongodb
