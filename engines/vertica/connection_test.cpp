// A Vertica connection and its statements against the protocol fake:
// start-up pairs, the password exchanges, TLS choices, simple and extended
// statements, rows read one at a time, errors mid-result, foreign messages,
// COPY refusal, cancel, and terminate.
#include "engines/vertica/statement.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/json/value.hpp"
#include "tests/fakes/ai_provider_fake.hpp"
#include "engines/vertica/test_util.hpp"

namespace cv::vertica {
namespace {

using namespace std::chrono_literals;

using Fake = testing::FakeServer;

// ASSERT macros need a void function, so a failure is recorded with ADD_FAILURE and null is
// returned; callers must check the pointer before using it.
std::unique_ptr<VerticaConnection> open_or_fail(const ConnectParams& params, ConnectionRole role = ConnectionRole::main) {
  auto connection = VerticaConnection::open(params, role, true);
  if (!connection) ADD_FAILURE() << connection.error().message;
  return connection ? std::move(*connection) : nullptr;
}

TEST(VerticaConnect, TheStartUpCarriesItsPairsAndAnswersBothDigests) {
  // Each round asks the fake for another password method; the client has to follow the server's
  // request, as nothing in its own settings changes.
  for (const char* auth : {"md5", "sha512", "plain"}) {
    Fake fake({"--auth", auth, "--password", "pw"});
    auto connection = open_or_fail(fake.params(), ConnectionRole::catalog);
    ASSERT_TRUE(connection) << auth;
    // Learned from a ParameterStatus during the start-up. It is above 0x0003000B, so together with
    // the next flag it turns on the complex type format.
    EXPECT_EQ(connection->protocol_version(), 0x0003000Cu);
    EXPECT_TRUE(connection->complex_types());
    // A cancel request needs this key, so it must have been kept during the start-up.
    EXPECT_NE(connection->key_data().key, 0);
    ASSERT_FALSE(connection->notices().empty());
    // read_message() passes over notices, yet they are recorded on the way as severity and text.
    EXPECT_EQ(connection->notices().front(), "INFO: Welcome to the fake");
    const std::vector<json::Value> log = fake.log();
    const json::Value* startup = log.front().find("startup");
    ASSERT_NE(startup, nullptr);
    EXPECT_EQ(startup->find("client_label")->as_string(), "Corvalith (catalog)");
    EXPECT_EQ(startup->find("client_version")->as_string(), "0.3.2");
    EXPECT_EQ(startup->find("client_pid")->as_string(), std::to_string(::getpid()));
    EXPECT_EQ(startup->find("auth_category")->as_string(), "User");
    EXPECT_EQ(startup->find("protocol_features")->as_string(), "{\"request_complex_types\":true}");
    EXPECT_EQ(log.front().find("requested")->as_int(), 0x00030010);
    // A catalog connection is made read-only before it is handed out.
    bool read_only = false;
    for (const json::Value& entry : log) {
      if (const json::Value* q = entry.find("query")) read_only |= q->as_string() == "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";
    }
    EXPECT_TRUE(read_only) << auth;
  }
}

TEST(VerticaConnect, RefusalsAreClearAndTheSavedPasswordIsMasked) {
  Fake fake({"--password", "right-pw"});
  // The fake expects "right-pw"; the password given here goes into the request and is the one to
  // be masked.
  auto wrong = VerticaConnection::open(fake.params(std::string("wrong-pw")), ConnectionRole::main, true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::auth);
  // The server's own error code must survive the masking of the message.
  EXPECT_EQ(wrong.error().code, "28000");
  EXPECT_EQ(wrong.error().message.find("wrong-pw"), std::string::npos);

  Fake expired({"--auth", "expired"});
  auto old = VerticaConnection::open(expired.params(), ConnectionRole::main, true);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "The password of this user has expired.");
  Fake kerberos({"--auth", "kerberos"});
  auto other = VerticaConnection::open(kerberos.params(), ConnectionRole::main, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(other.error().message,
            "The server asks for an authentication method Corvalith does not offer (code 2).");

  Fake plain({"--auth", "trust"});
  // This fake has no certificate and declines TLS: prefer goes on in plain text and so has no TLS
  // version.
  auto prefer = VerticaConnection::open(plain.params(std::nullopt, SslMode::prefer), ConnectionRole::main, true);
  ASSERT_TRUE(prefer) << prefer.error().message;
  EXPECT_FALSE((*prefer)->tls_version());
  // The same answer from the server is an error here, before any start-up message is sent.
  auto require = VerticaConnection::open(plain.params(std::nullopt, SslMode::require), ConnectionRole::main, true);
  ASSERT_FALSE(require);
  EXPECT_EQ(require.error().message, "The server does not accept TLS connections.");
  // The refused attempt never reached its start-up and a main connection sends no read-only
  // statement, so the last entry is still the start-up of the prefer connection. It had no
  // password, hence the empty category.
  EXPECT_EQ(plain.log().back().find("startup")->find("auth_category")->as_string(), "");

  ConnectParams closed = plain.params();
  // Nothing is expected to listen on port 1, so the dial itself fails and no protocol message is
  // exchanged.
  closed.request.config.port = 1;
  auto refused = VerticaConnection::open(closed, ConnectionRole::main, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
  EXPECT_TRUE(refused.error().message.starts_with("Connection to the server failed: ")) << refused.error().message;
}

TEST(VerticaConnect, TlsIsNegotiatedInsideTheProtocol) {
  // mkdtemp() writes the final name into its argument, which therefore has to be a writable array.
  char scratch[] = "/tmp/cv-vertica-tls-XXXXXX";
  const std::string dir = mkdtemp(scratch);
  ASSERT_TRUE(cv::testing::write_test_certificates(dir));
  Fake fake({"--auth", "trust", "--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"});
  // require encrypts without checking who signed the certificate, so the test certificate is
  // accepted.
  ConnectParams params = fake.params(std::nullopt, SslMode::require);
  auto connection = VerticaConnection::open(params, ConnectionRole::main, true);
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE((*connection)->tls_version());
  EXPECT_TRUE((*connection)->tls_version()->starts_with("TLSv1")) << *(*connection)->tls_version();
  // Rows read over the new stream show that the start-up and later messages all pass through TLS.
  auto rows = query_all(**connection, "SELECT n FROM numbers(3)", {});
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->size(), 3u);
  // The same server and certificate, but verify_full does check it, and the failure must come out
  // as a TLS error.
  ConnectParams strict = fake.params(std::nullopt, SslMode::verify_full);
  auto untrusted = VerticaConnection::open(strict, ConnectionRole::main, true);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::tls);
  EXPECT_TRUE(untrusted.error().message.starts_with("TLS handshake failed: ")) << untrusted.error().message;
  std::filesystem::remove_all(dir);
}

TEST(VerticaStatements, SimpleAndExtendedStatementsReadTheirRows) {
  // The entries steer the fake: error_after sends an error after that many rows, copy_in asks for
  // COPY data, and foreign sends a message of an unknown type. Statements without an entry, such
  // as numbers(10), are answered by the fake itself.
  Fake fake({"--password", "pw"}, R"js({
    "SELECT * FROM t WHERE id = ?": {"columns": [["id", 6], ["name", 9]], "rows": [["1", "one"]], "param_types": [6]},
    "INSERT INTO t VALUES (?, ?)": {"tag": "INSERT", "param_types": [6, 9]},
    "SELECT 1/0": {"columns": [["x", 6]], "rows": [["1"], ["2"], ["3"]], "error_after": 2},
    "COPY t FROM STDIN": {"copy_in": true},
    "SELECT odd": {"foreign": "W"}
  })js");
  auto connection = open_or_fail(fake.params());
  ASSERT_TRUE(connection);
  VerticaConnection& c = *connection;

  auto columns = start_statement(c, "SELECT n FROM numbers(10)", {});
  // Two checks in one: the statement succeeded, and it opened a result with columns.
  ASSERT_TRUE(columns && *columns);
  // Three of ten rows are read, so seven are still on their way when the next statement starts.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_row(c));
  // The next statement reads the rest away first.
  auto extended = query_all(c, "SELECT * FROM t WHERE id = ?", {"1"});
  ASSERT_TRUE(extended) << extended.error().message;
  ASSERT_EQ(extended->size(), 1u);
  EXPECT_EQ((*extended)[0][1], "one");

  // An absent value stands for NULL and must arrive as null in the bind, not as an empty string.
  auto inserted = start_statement(c, "INSERT INTO t VALUES (?, ?)", {std::string("2"), std::nullopt});
  ASSERT_TRUE(inserted) << inserted.error().message;
  // A statement without a result set succeeds with no columns.
  EXPECT_FALSE(*inserted);
  bool bound_null = false;
  for (const json::Value& e : fake.log()) {
    if (const json::Value* b = e.find("bind")) bound_null |= b->as_array().size() == 2 && b->as_array()[1].is_null();
  }
  EXPECT_TRUE(bound_null);

  // The script declares one parameter for this text and two values are given; the client must
  // refuse with both counts.
  auto mismatch = start_statement(c, "SELECT * FROM t WHERE id = ?", {std::string("1"), std::string("2")});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "The statement has 1 parameter(s) but 2 value(s) were given.");
  EXPECT_EQ(mismatch.error().action, "Fill in a value for every ? placeholder.");

  auto mid = start_statement(c, "SELECT 1/0", {});
  ASSERT_TRUE(mid && *mid);
  // The error follows the second row, so the first two reads succeed and the third reports it. The
  // result must then be closed, or the next statement would try to read the rest of it.
  ASSERT_TRUE(next_row(c));
  ASSERT_TRUE(next_row(c));
  auto broken = next_row(c);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "22012");
  EXPECT_FALSE(c.in_result());

  auto syntax = start_statement(c, "SELEC 1", {});
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, ErrorKind::syntax);
  // An empty statement is no error; it just has no result.
  auto empty = start_statement(c, "", {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  // The server waits for data after such a statement. The client must answer with a refusal, which
  // the server turns into the error seen here.
  auto copy = start_statement(c, "COPY t FROM STDIN", {});
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().code, "57014");
  bool refused = false;
  for (const json::Value& e : fake.log()) {
    if (const json::Value* f = e.find("copy_fail")) refused |= f->as_string() == "Corvalith does not send COPY data.";
  }
  EXPECT_TRUE(refused);

  // The refused COPY left the connection ready for use.
  EXPECT_TRUE(query_all(c, "SELECT n FROM numbers(2)", {}));
  // After a message that cannot be decoded nothing tells what the following bytes belong to, so
  // unlike the cases above this one loses the connection.
  auto foreign = start_statement(c, "SELECT odd", {});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(foreign.error().message, "The server sent a message Corvalith does not understand.");
  auto after = query_all(c, "SELECT n FROM numbers(2)", {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "The connection to the server was lost.");
}

TEST(VerticaStatements, ACopyFromLocalIsRefusedAndTheConnectionRunsTheNextStatement) {
  Fake fake({"--password", "pw"}, R"js({
    "COPY t FROM LOCAL '/tmp/data.csv'": {"copy_local": "verify"},
    "COPY t FROM LOCAL '/tmp/data.csv' DELIMITER ?": {"copy_local": "verify", "param_types": [9]},
    "COPY u FROM LOCAL '/tmp/data.csv'": {"copy_local": "load"}
  })js");
  auto connection = open_or_fail(fake.params());
  ASSERT_TRUE(connection);
  VerticaConnection& c = *connection;
  struct Case {
    const char* sql;
    StatementValues values;
  };
  // The cases cover the COPY without parameters, with a bound parameter, and with the fake's
  // second kind of request, "load" in place of "verify".
  const Case cases[] = {
      {"COPY t FROM LOCAL '/tmp/data.csv'", {}},
      {"COPY t FROM LOCAL '/tmp/data.csv' DELIMITER ?", {std::string(",")}},
      {"COPY u FROM LOCAL '/tmp/data.csv'", {}},
  };
  const std::string refusal = "COPY … FROM LOCAL is not supported; load files with Import instead.";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.sql);
    auto copy = start_statement(c, test.sql, test.values);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(copy.error().message, refusal);
    // The refusal must not cost the connection: the following query has to get its own two rows,
    // not leftovers of the COPY.
    EXPECT_FALSE(c.lost());
    auto next = query_all(c, "SELECT n FROM numbers(2)", {});
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->size(), 2u);
  }
  int refused = 0;
  for (const json::Value& e : fake.log()) {
    if (const json::Value* f = e.find("copy_fail")) refused += f->as_string() == refusal;
  }
  // One refusal per case reached the server, so none was only reported on the client's side.
  EXPECT_EQ(refused, 3);
}

TEST(VerticaStatements, ACancelRequestStopsTheRunningStatementFromAnotherConnection) {
  Fake fake({"--password", "pw"}, R"js({"SELECT sleep(30)": {"hold": 30, "columns": [["x", 6]], "rows": [["1"]]}})js");
  ConnectParams params = fake.params();
  auto connection = open_or_fail(params);
  ASSERT_TRUE(connection);
  const auto start = std::chrono::steady_clock::now();
  // start_statement() blocks until the server answers, so it runs on another thread; meanwhile
  // this thread only reads the key from the connection.
  auto held = std::async(std::launch::async, [&] { return start_statement(*connection, "SELECT sleep(30)", {}); });
  // Gives the statement time to reach the server; a cancel that came earlier would find nothing to
  // stop.
  std::this_thread::sleep_for(300ms);
  // The request travels over a connection of its own and names the target by its key, so the
  // blocked stream is not touched.
  ASSERT_TRUE(send_cancel_request(params, connection->key_data()));
  auto result = held.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  // The fake holds the statement for 30 s, so an end within 5 s can only come from the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A cancel ends the statement, not the connection.
  EXPECT_TRUE(query_all(*connection, "SELECT n FROM numbers(1)", {}));
  // Called twice on purpose: the second call must send nothing, which the count of one at the end
  // checks.
  terminate_connection(*connection);
  terminate_connection(*connection);
  // The fake logs the goodbye as it reads it.
  int terminates = 0;
  // Polls for up to 100 times 20 ms, about 2 s, and stops as soon as the goodbye is in the log.
  for (int i = 0; i < 100 && terminates == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    terminates = 0;
    for (const json::Value& e : fake.log()) terminates += e.find("terminate") != nullptr;
  }
  EXPECT_EQ(terminates, 1);
}

}  // namespace
}  // namespace cv::vertica
