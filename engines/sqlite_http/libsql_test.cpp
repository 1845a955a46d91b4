// The libSQL engine against the fake server: connect and probe, TLS and the
// token, statements, paging, transactions across statements, lost streams,
// cancel and time-outs, grid edits, replies that break the protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "engines/sqlite_http/factory.hpp"
#include "engines/sqlite_http/http_client.hpp"
#include "engines/sqlite_http/libsql_transport.hpp"
#include "engines/sqlite_http/test_util.hpp"

namespace cv::sqlite_http {
namespace {

using namespace std::chrono_literals;
using testing::first_cell;

// Drives the engine through its factory and session calls against a fake server that runs SQLite
// and logs the requests it receives. A test starts the fake with a schema, connects, runs
// statements and then checks up to three sides: what the session returned, what the fake logged,
// and what file_value finds in the database file. script() prepares odd replies for the requests
// that come next, so it stands right before the call it is meant to hit. Many tests build on the
// two rows of table t, the second of which has NULL for score and data.
constexpr std::string_view kSchema =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL, data BLOB);"
    "INSERT INTO t VALUES (1, 'one', 1.5, x'0102'), (2, 'two', NULL, NULL);";

class LibsqlTest : public testing::FakeTest {
 protected:
  // A failed connect marks the test as failed, with the error's message, and returns null; EXPECT
  // does not end the test by itself.
  std::shared_ptr<EngineSession> connect(const ConnectRequest& r) {
    Result<std::shared_ptr<EngineSession>> session = LibsqlFactory().connect(r);
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    return session ? *session : nullptr;
  }
  // The SQL texts of the execute requests the fake received, in order.
  std::vector<std::string> sent_statements() {
    std::vector<std::string> out;
    // Held in a local because the loop walks references into it; a temporary reached through
    // as_array() would be gone before the first pass.
    const json::Value records = fake_->requests();
    for (const json::Value& r : records.as_array()) {
      auto body = json::parse(r.find("body")->as_string());
      if (!body) continue;
      for (const json::Value& q : body->find("requests")->as_array()) {
        // Only requests with a stmt carry one SQL text. A batch is noted as a marker in its place,
        // so the order stays readable: an execute of BEGIN followed by a batch gives "BEGIN",
        // "<batch>".
        if (const json::Value* stmt = q.find("stmt")) out.push_back(stmt->find("sql")->as_string());
        if (q.find("type")->as_string() == "batch") out.push_back("<batch>");
      }
    }
    return out;
  }
};

TEST_F(LibsqlTest, ConnectsProbesAndReportsTheServer) {
  // With --token the fake demands this bearer token, so the first call shows that it was sent and
  // the second that a wrong one is refused.
  start("libsql", std::string(kSchema), {"--token", "secret-token"});
  const ServerInfo info = *LibsqlFactory().test_connection(request(EngineKind::libsql, "secret-token"));
  EXPECT_TRUE(info.version.starts_with("libSQL (SQLite 3.")) << info.version;
  EXPECT_EQ(info.database, "main");
  EXPECT_EQ(info.engine, EngineKind::libsql);
  EXPECT_EQ(info.tls, std::nullopt);

  // A wrong token: the server's words, the token action.
  Result<ServerInfo> refused = LibsqlFactory().test_connection(request(EngineKind::libsql, "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
  EXPECT_EQ(refused.error().message, "Unauthorized: invalid token");
  EXPECT_TRUE(refused.error().action->starts_with("Check the auth token"));

  // No token at all sends no Authorization header.
  fake_->reset();
  (void)LibsqlFactory().test_connection(request(EngineKind::libsql, "   "));
  // The log was cleared just before, so it holds only what the connection with the blank password
  // sent. Whether that attempt succeeded does not matter here.
  const json::Value records = fake_->requests();
  for (const json::Value& r : records.as_array()) {
    // Each header is a pair with the name first, compared in lower case.
    for (const json::Value& h : r.find("headers")->as_array()) {
      EXPECT_NE(h.as_array()[0].as_string(), "authorization");
    }
  }
}

TEST_F(LibsqlTest, FailuresOfTheWayThereAreClear) {
  start("libsql", "");
  ConnectRequest r = request(EngineKind::libsql);
  // A token with a line break never reaches a header.
  r.password = "abc\ndef";
  Result<ServerInfo> bad_token = LibsqlFactory().test_connection(r);
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().message,
            "The saved token holds a control character. Edit the connection and enter it again.");
  // An empty log proves that the token was refused before any request went out.
  EXPECT_EQ(fake_->requests().as_array().size(), 0u);

  // Not a libSQL server.
  fake_->script(R"([{"status":404,"raw":"no such page"}])");
  // A 404 is taken to mean that the pipeline endpoint does not exist, and is reported as such
  // instead of as a bare status.
  Result<ServerInfo> not_libsql = LibsqlFactory().test_connection(request(EngineKind::libsql));
  ASSERT_FALSE(not_libsql);
  EXPECT_EQ(not_libsql.error().message, "This server does not speak libSQL over HTTP (no /v3/pipeline).");

  // A redirect is not followed: the status decides, the other port sees nothing.
  fake_->script(R"([{"redirect":true}])");
  Result<ServerInfo> redirected = LibsqlFactory().test_connection(request(EngineKind::libsql));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message, "The server answered HTTP 307.");
  // With true, requests() gives the log of the fake's second port, where the redirect would have
  // led. The bearer token must not travel there.
  EXPECT_EQ(fake_->requests(true).as_array().size(), 0u);

  // Broken replies.
  struct Case {
    std::string script;
    std::string_view message;
  };
  // The first three rows deliver a complete transfer whose content is wrong, so the protocol
  // reader reports them. The last breaks the transfer itself, and its message comes from the HTTP
  // layer.
  const Case cases[] = {
      {R"([{"raw":"{not json"}])", "unexpected reply from the libSQL server: key must be a string at line 1 column 2"},
      {R"([{"cut":true}])", "unexpected reply from the libSQL server: EOF while parsing"},
      {R"([{"drop":["results"]}])", "unexpected reply from the libSQL server: missing field `results`"},
      {R"([{"close_mid_body":true}])", "HTTP request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fake_->script(c.script);
    Result<ServerInfo> broken = LibsqlFactory().test_connection(request(EngineKind::libsql));
    ASSERT_FALSE(broken);
    // Prefixes only: a position or a cause may follow.
    EXPECT_TRUE(broken.error().message.starts_with(c.message)) << broken.error().message;
  }

  // The server gone.
  const std::uint16_t port = fake_->port();
  fake_->stop();
  ConnectRequest gone = request(EngineKind::libsql);
  gone.config.port = port;
  Result<ServerInfo> refused = LibsqlFactory().test_connection(gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
  EXPECT_EQ(refused.error().action,
            "Check the host, port and that the server is reachable from this machine.");
}

// A server that takes the connection and never answers, or drips its
// answer a byte at a time: the connect ends at its time-out in the
// program's words, never in libcurl's.
TEST(LibsqlSilentServer, AConnectThatRunsOutSaysSoInItsOwnWords) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // Both flags are written by the test and read by the server thread, hence atomic. dripping picks
  // the behaviour for an attempt; stopping ends every loop of the thread.
  std::atomic<bool> dripping{false};
  std::atomic<bool> stopping{false};
  std::thread dripper([&] {
    // The head alone is 73 bytes. At one byte per 200 ms it would take over 14 s, so a limit of 1
    // s runs out after about five bytes, and bytes that keep arriving must not extend it.
    const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2000\r\n\r\n";
    while (!stopping) {
      const int client = ::accept(listener, nullptr, nullptr);
      // Also the way out at the end: the shutdown of the listener makes the waiting accept fail.
      if (client < 0) return;
      for (std::size_t i = 0; dripping && !stopping && i < reply.size(); ++i) {
        // The client hangs up in the middle of the drip. Without MSG_NOSIGNAL, writing to the
        // closed connection could raise SIGPIPE and end the whole test program.
        if (::send(client, reply.data() + i, 1, MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(200ms);
      }
      // Holds the connection open, reading and dropping what the client sends, until the client
      // closes it. The silent case comes here at once. The poll wakes every 50 ms so that stopping
      // is noticed.
      while (!stopping) {
        char buffer[4096];
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 50) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) break;
      }
      ::close(client);
    }
  });
  ConnectRequest r;
  r.config.engine = EngineKind::libsql;
  r.config.host = "127.0.0.1";
  r.config.port = ntohs(address.sin_port);
  r.config.ssl_mode = SslMode::disable;
  r.config.connect_timeout_secs = 1;
  for (const bool drip : {false, true}) {
    SCOPED_TRACE(drip ? "dripped" : "silent");
    // Set before the connect, so the thread sees the right mode when it accepts this attempt.
    dripping = drip;
    const auto start = std::chrono::steady_clock::now();
    Result<std::shared_ptr<EngineSession>> session = LibsqlFactory().connect(r);
    ASSERT_FALSE(session);
    // The limit is 1 s; the margin up to 3 s allows for a slow machine but not for a second full
    // round of waiting on top of a long drip.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(session.error().kind, ErrorKind::timeout);
    EXPECT_EQ(session.error().message, fmt::format("Timed out connecting to 127.0.0.1:{}.", r.config.port));
  }
  // The flag comes first, so a thread woken from any wait sees it. The shutdown then frees a
  // waiting accept, and the listener is closed only after the join, when its number can no longer
  // be in use.
  stopping = true;
  ::shutdown(listener, SHUT_RDWR);
  dripper.join();
  ::close(listener);
}

TEST_F(LibsqlTest, TlsByModeCaFileAndClientCertificate) {
  // The last argument starts the fake with TLS, and --client-ca makes it ask for a client
  // certificate signed by that CA.
  start("libsql", "", {"--client-ca", testing::cert("ca.pem")}, true);
  ASSERT_FALSE(testing::certificate_dir().empty());
  std::string identity;
  {
    std::ifstream a(testing::cert("client.pem")), b(testing::cert("client.key"));
    // One PEM text, the certificate first and its key after it.
    identity = std::string(std::istreambuf_iterator<char>(a), {}) + std::string(std::istreambuf_iterator<char>(b), {});
  }
  fake_->set_client_identity(identity);

  ConnectRequest r = request(EngineKind::libsql);
  // verify_full compares this name with the certificate, so the host has to be one that the
  // certificate carries.
  r.config.host = "localhost";
  r.config.ssl_mode = SslMode::verify_full;
  r.config.tls_files.ca_file = testing::cert("ca.pem");
  r.config.tls_files.client_cert_file = testing::cert("client.pem");
  r.config.tls_files.client_key_file = testing::cert("client.key");
  Result<ServerInfo> info = LibsqlFactory().test_connection(r);
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(info->tls);
  EXPECT_TRUE(info->tls->verified);
  EXPECT_EQ(info->tls->mode, SslMode::verify_full);

  // Without the client identity the server refuses the handshake.
  ConnectRequest anonymous = r;
  // Certificate and key are dropped together, as they form one identity.
  anonymous.config.tls_files.client_cert_file.reset();
  anonymous.config.tls_files.client_key_file.reset();
  // Only the failure is checked, not its kind: under TLS 1.3 a client can finish its side of the
  // handshake before the server's refusal arrives, so the error may show up at different points.
  EXPECT_FALSE(LibsqlFactory().test_connection(anonymous));

  // An untrusted chain under verify-full, and under verify-ca.
  ConnectRequest untrusted = r;
  untrusted.config.tls_files.ca_file = testing::cert("other-ca.pem");
  // verify_ca leaves out the host name but not the chain, so a certificate from another CA has to
  // fail in both modes.
  for (SslMode mode : {SslMode::verify_full, SslMode::verify_ca}) {
    untrusted.config.ssl_mode = mode;
    Result<ServerInfo> refused = LibsqlFactory().test_connection(untrusted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().message;
  }
  // require accepts any certificate, and reports it unverified.
  untrusted.config.ssl_mode = SslMode::require;
  Result<ServerInfo> accepted = LibsqlFactory().test_connection(untrusted);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_FALSE(accepted->tls->verified);

  // An unreadable CA file is refused before anything is sent.
  ConnectRequest missing = r;
  // The mode is still verify_full here, so the CA file is needed and its absence is an error.
  missing.config.tls_files.ca_file = path("missing.pem");
  Result<ServerInfo> unreadable = LibsqlFactory().test_connection(missing);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("Could not read the CA file: ")) << unreadable.error().message;
}

TEST_F(LibsqlTest, StatementsPagesAndValues) {
  start("libsql", std::string(kSchema));
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::libsql));
  ASSERT_TRUE(session);
  // Compares addresses: the session hands out the shared SQLite dialect, not a copy.
  EXPECT_EQ(&session->dialect(), &sqlite_dialect());

  ASSERT_TRUE(session->execute("CREATE TABLE many(n INTEGER)", {}, 100, 30));
  // The recursive query counts from 1 to 250, which gives the paging below known values: row n
  // holds n.
  Result<StatementResult> insert = session->execute(
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 250) "
      "INSERT INTO many SELECT n FROM c",
      {}, 100, 30);
  ASSERT_TRUE(insert) << insert.error().message;
  EXPECT_EQ(insert->affected_rows, 250u);
  // The tag is the statement's first word, although the statement inserts.
  EXPECT_EQ(insert->command_tag, "WITH");

  Result<StatementResult> page = session->execute("SELECT n FROM many ORDER BY n", {}, 100, 30);
  ASSERT_TRUE(page);
  // The 250 rows are handed out as 100 here, then 100, 1 and 49 by the fetches below.
  EXPECT_EQ(page->page->rows.size(), 100u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->affected_rows, std::nullopt);
  Result<RowsPage> more = session->fetch_more(100);
  ASSERT_TRUE(more);
  // Paging goes on where the first page ended: rows 101 to 200.
  EXPECT_EQ(sqlite::testing::cell_text(more->rows[0][0]), "101");
  EXPECT_TRUE(more->has_more);
  // A page size of 0 is raised to 1, so this returns row 201 instead of an empty page that would
  // never move forward.
  more = session->fetch_more(0);
  EXPECT_EQ(more->rows.size(), 1u);
  more = session->fetch_more(1000);
  // Asking for more than is left gives the rest, 250 - 201 = 49, and clears has_more.
  EXPECT_EQ(more->rows.size(), 49u);
  EXPECT_FALSE(more->has_more);
  // Once the last rows are out, a further fetch is an error, not an empty page.
  EXPECT_EQ(session->fetch_more(10).error().message,
            "No more rows: the result was closed by a newer query.");

  // The parameters are bound by number, and the null pointer arrives as SQL NULL. The row also
  // covers text, real and blob values in one reply.
  Result<StatementResult> values =
      session->execute("SELECT name, score, data, ?1 AS p, ?2 AS q FROM t WHERE id = 1",
                       sqlite::testing::texts({"text", nullptr}), 10, 30);
  ASSERT_TRUE(values) << values.error().message;
  const CellRow& row = values->page->rows[0];
  EXPECT_EQ(sqlite::testing::cell_text(row[0]), "one");
  EXPECT_EQ(sqlite::testing::cell_text(row[1]), "1.5");
  ASSERT_TRUE(row[2].get_if<Cell::Binary>());
  // The blob x'0102' comes back as binary with its bytes in hex, not as text.
  EXPECT_EQ(row[2].get_if<Cell::Binary>()->head_hex, "0102");
  EXPECT_EQ(sqlite::testing::cell_text(row[3]), "text");
  EXPECT_TRUE(row[4].is_null());
  EXPECT_TRUE(values->page->columns[1].numeric);
  EXPECT_FALSE(values->page->columns[0].numeric);

  Result<StatementResult> syntax = session->execute("SELEC 1", {}, 10, 30);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, ErrorKind::syntax);
  // The server's own code is kept next to the kind it was mapped to.
  EXPECT_EQ(syntax.error().code, "SQL_PARSE_ERROR");

  // The script is declined: the command layer splits it.
  Result<std::optional<std::vector<StatementResult>>> script =
      session->run_script("SELECT 1; SELECT 2", 10, 30);
  ASSERT_TRUE(script);
  // Two layers: the call succeeded, but the optional inside is empty, which is how a session says
  // that it does not run scripts whole.
  EXPECT_FALSE(*script);

  EXPECT_EQ(session->explain("SELECT 1", {}, true, 5).error().kind, ErrorKind::unsupported);
  // Blanks around the statement and repeated semicolons at its end must not spoil the plan. SQLite
  // writes SEARCH for a lookup by key, where a full read would be SCAN.
  Result<ExplainResult> plan = session->explain("  SELECT * FROM t WHERE id = 1;; ", {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_NE(plan->raw.find("SEARCH t"), std::string::npos) << plan->raw;
  ASSERT_TRUE(session->close());
}

TEST_F(LibsqlTest, ATransactionSpansStatementsOnOneStream) {
  start("libsql", std::string(kSchema));
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::libsql));
  ASSERT_TRUE(session->execute("BEGIN", {}, 10, 30));
  ASSERT_TRUE(session->execute("INSERT INTO t(id, name) VALUES (3, 'three')", {}, 10, 30));
  // Sees the uncommitted third row, which is possible only on the stream that holds the
  // transaction.
  EXPECT_EQ(first_cell(session->execute("SELECT count(*) FROM t", {}, 10, 30)), "3");
  // Reads of the explorer run outside the transaction.
  Result<ResultPage> outside = session->query_page("main", "SELECT count(*) FROM t", {}, {});
  ASSERT_TRUE(outside);
  // Two rows: the insert is not yet committed, so a read on another stream cannot see it.
  EXPECT_EQ(sqlite::testing::cell_text(outside->rows[0][0]), "2");
  ASSERT_TRUE(session->execute("ROLLBACK", {}, 10, 30));
  EXPECT_EQ(first_cell(session->execute("SELECT count(*) FROM t", {}, 10, 30)), "2");
  EXPECT_EQ(file_value("SELECT count(*) FROM t"), "2");

  // One stream: the pragma leads only the first pipeline.
  const std::vector<std::string> sent = sent_statements();
  // Counts over everything logged since the start, the connect included, as the log is not reset
  // in this test.
  const auto pragmas = std::count(sent.begin(), sent.end(), "PRAGMA foreign_keys = ON");
  EXPECT_EQ(pragmas, 1) << ::testing::PrintToString(sent);
}

TEST_F(LibsqlTest, LostStreamsRetryQuietlyOrReportTheTransaction) {
  start("libsql", std::string(kSchema));
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::libsql));
  // Opens a stream first, so that there is one for the server to forget.
  ASSERT_TRUE(session->execute("SELECT 1", {}, 10, 30));
  // The server forgot an idle stream: the statement runs on a new one.
  fake_->script(R"([{"expire":true}])");
  // With no transaction open nothing is lost with the stream, so the statement can be sent again
  // without telling the user.
  EXPECT_EQ(first_cell(session->execute("SELECT 42", {}, 10, 30)), "42");

  ASSERT_TRUE(session->execute("BEGIN", {}, 10, 30));
  ASSERT_TRUE(session->execute("INSERT INTO t(id, name) VALUES (3, 'three')", {}, 10, 30));
  fake_->script(R"([{"expire":true}])");
  // The same loss inside a transaction must not be retried: on a new stream the statement would
  // run without the BEGIN and the insert that came before it.
  Result<StatementResult> lost = session->execute("SELECT 1", {}, 10, 30);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message,
            "The server closed this session's stream, and with it the open transaction: its "
            "changes were rolled back.");
  EXPECT_EQ(lost.error().action, "Run the transaction again.");
  EXPECT_TRUE(lost.error().transaction_lost);
  // The error carries no server code; transaction_lost is what callers can test.
  EXPECT_EQ(lost.error().code, std::nullopt);
  // The session recovers by itself, and the count of 2 confirms that the insert went with the
  // stream.
  EXPECT_EQ(first_cell(session->execute("SELECT count(*) FROM t", {}, 10, 30)), "2");
}

TEST_F(LibsqlTest, CancelAndTimeOutStopTheRequest) {
  start("libsql", std::string(kSchema));
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::libsql));
  EXPECT_TRUE(session->cancel());  // nothing runs: nothing happens

  const auto start_time = std::chrono::steady_clock::now();
  // execute blocks its caller, so the cancel has to come from a second thread. The pause gives the
  // statement time to reach the server.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    (void)session->cancel();
  });
  // The limit of 0 does not end the statement, so only the cancel can stop it before its 30 s are
  // over.
  Result<StatementResult> cancelled = session->execute("SELECT sleep(30)", {}, 10, 0);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "The statement was cancelled.");
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  // A cancelled request leaves the session usable.
  EXPECT_EQ(first_cell(session->execute("SELECT 7", {}, 10, 30)), "7");

  // A time-out inside a transaction: the next statement is refused once,
  // marked, and nothing of the transaction reached the file.
  ASSERT_TRUE(session->execute("BEGIN", {}, 10, 30));
  ASSERT_TRUE(session->execute("UPDATE t SET name = 'changed' WHERE id = 1", {}, 10, 30));
  // The limit of 1 s runs out during the 5 s sleep, and the open transaction goes with the stopped
  // request.
  Result<StatementResult> slow = session->execute("SELECT sleep(5)", {}, 10, 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "The statement ran longer than 1 s and was stopped.");
  // Even COMMIT is refused here. Running it on a new stream could let the user believe that the
  // update was saved.
  Result<StatementResult> refused = session->execute("COMMIT", {}, 10, 30);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().transaction_lost);
  EXPECT_EQ(file_value("SELECT name FROM t WHERE id = 1"), "one");
  // The refusal comes once; after it, statements run again and read the old name.
  EXPECT_EQ(first_cell(session->execute("SELECT name FROM t WHERE id = 1", {}, 10, 30)), "one");
}

// An export whose read stops answering ends as soon as cancel() is called
// from another thread, and the session serves the next statement.
TEST_F(LibsqlTest, CancelEndsAStalledExport) {
  start("libsql", std::string(kSchema));
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::libsql));
  // Written by the canceller and read only after the join, which orders the two, so it needs no
  // lock.
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    cancelled_at = std::chrono::steady_clock::now();
    (void)session->cancel();
  });
  // Shows whether the sink was called at all: a cancelled read that produced no rows must not hand
  // over even the column headings.
  bool handed = false;
  const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
    handed = true;
    return {};
  };
  Result<void> streamed = session->stream_rows("main", "SELECT sleep(30)", {}, sink);
  // Taken before the join, so the time spent waiting for the thread is not counted.
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  // Measured from the cancel, not from the start, so the 500 ms pause plays no part.
  EXPECT_LT(ended_at - cancelled_at, 1s);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, ErrorKind::cancelled);
  EXPECT_FALSE(handed);
  EXPECT_EQ(first_cell(session->execute("SELECT 7", {}, 10, 30)), "7");
}

TEST_F(LibsqlTest, GridEditsCommitOrLeaveNothing) {
  start("libsql", std::string(kSchema));
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::libsql));
  // Turns a list into a source that hands out one statement per call and then nothing, which ends
  // the batch.
  auto source = [](std::vector<PlannedStatement> statements) {
    // The position lives behind a shared pointer because the lambda is not mutable and could not
    // advance a plain captured number. Copies of the source share the position too.
    auto index = std::make_shared<std::size_t>(0);
    return PlannedSource([statements, index]() -> std::optional<PlannedItem> {
      if (*index >= statements.size()) return std::nullopt;
      return statements[(*index)++];
    });
  };
  // The last value of each statement is the number of rows it has to touch, here 1.
  ASSERT_TRUE(session->apply_changes(
      "main", source({{"UPDATE t SET name = ?1 WHERE id = ?2", sqlite::testing::texts({"uno", "1"}), 1},
                      {"DELETE FROM t WHERE id = ?1", sqlite::testing::texts({"2"}), 1}})));
  // Row 2 was deleted, so the joined names are just the new name of row 1.
  EXPECT_EQ(file_value("SELECT group_concat(name) FROM t"), "uno");

  // A row that vanished: nothing of the batch stays.
  Result<void> vanished = session->apply_changes(
      "main", source({{"UPDATE t SET name = ?1 WHERE id = ?2", sqlite::testing::texts({"x", "1"}), 1},
                      {"UPDATE t SET name = ?1 WHERE id = ?2", sqlite::testing::texts({"y", "2"}), 1}}));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().kind, ErrorKind::constraint);
  EXPECT_EQ(file_value("SELECT group_concat(name) FROM t"), "uno");

  // A batch that came back without a baton cannot be committed.
  fake_->script(R"([{"no_baton":true}])");
  // The baton is what lets the next request continue the same stream. Without one, a COMMIT would
  // not reach the transaction that holds the update, so the edit is reported as not saved.
  Result<void> unsaved = session->apply_changes(
      "main", source({{"UPDATE t SET name = ?1 WHERE id = ?2", sqlite::testing::texts({"z", "1"}), 1}}));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message, "The server closed the stream before COMMIT. Nothing was saved.");
  EXPECT_EQ(file_value("SELECT group_concat(name) FROM t"), "uno");
}

TEST_F(LibsqlTest, AReplyCannotSendTheTokenElsewhere) {
  start("libsql", "", {"--token", "secret-token"});
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::libsql, "secret-token"));
  // Same scheme and host as the configured server; only the port differs, and that is enough to
  // make it another origin.
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(fake_->second_port());
  fake_->script(R"([{"base_url":")" + elsewhere + R"("}])");
  // The reply to this statement carries the foreign base_url. The next statement is the one that
  // would go there if the address were accepted.
  ASSERT_TRUE(session->execute("SELECT 1", {}, 10, 30));
  ASSERT_TRUE(session->execute("SELECT 2", {}, 10, 30));
  // Both statements succeeded and the second port saw nothing, so the session stayed with its
  // configured address.
  EXPECT_EQ(fake_->requests(true).as_array().size(), 0u);
}

TEST_F(LibsqlTest, CatalogThroughTheSqliteSteps) {
  start("libsql",
        "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL);"
        "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id));"
        "CREATE INDEX orders_customer ON orders(customer);"
        "CREATE VIEW big_orders AS SELECT * FROM orders WHERE id > 10;"
        "CREATE TABLE libsql_wasm_func_table(name TEXT);"
        "ANALYZE;");
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::libsql));
  Result<std::vector<ObjectNode>> root = session->list_children(std::nullopt);
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].ref.name, "main");
  // For the schema node the estimate counts objects: customers, orders and big_orders.
  EXPECT_EQ((*root)[0].row_estimate, 3u);  // the libsql_ table is hidden
  EXPECT_TRUE((*root)[0].current);

  Result<std::vector<ObjectNode>> tables = session->list_children((*root)[0].ref);
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (const ObjectNode& node : *tables) names.push_back(node.ref.name);
  // Tables come before views, each group by name; sorted by name alone, big_orders would be first.
  EXPECT_EQ(names, (std::vector<std::string>{"customers", "orders", "big_orders"}));
  // Element 1 is orders, by the order just checked. The calls below rely on the same position.
  Result<std::vector<ObjectNode>> indexes = session->list_children((*tables)[1].ref);
  ASSERT_TRUE(indexes);
  ASSERT_EQ(indexes->size(), 1u);
  EXPECT_EQ((*indexes)[0].ref.name, "orders_customer");

  // The search ignores case. Two hits fit orders and big_orders; the index orders_customer holds
  // the text too but does not add a third.
  Result<std::vector<ObjectNode>> found = session->search_objects("ORD", 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(session->search_objects("wasm", 10)->size(), 0u);

  Result<TableStructure> structure = session->describe_object((*tables)[1].ref);
  ASSERT_TRUE(structure) << structure.error().message;
  EXPECT_EQ(structure->columns.size(), 2u);
  EXPECT_EQ(structure->foreign_keys.size(), 1u);
  Result<std::string> definition = session->object_definition((*tables)[1].ref);
  ASSERT_TRUE(definition);
  // A table's definition brings its indexes along, not only its CREATE TABLE.
  EXPECT_NE(definition->find("CREATE INDEX orders_customer"), std::string::npos);
  Result<ObjectDependencies> dependencies = session->object_dependencies((*tables)[1].ref);
  ASSERT_TRUE(dependencies);
  // orders refers to customers through its foreign key.
  EXPECT_EQ(dependencies->uses.size(), 1u);
  EXPECT_EQ(dependencies->used_by.size(), 1u);  // the view
  Result<SchemaModel> model = session->schema_model(std::nullopt, std::nullopt);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->tables.size(), 3u);
  EXPECT_EQ(model->foreign_keys.size(), 1u);

  // A copy of a valid reference with only the name changed, so the lookup fails on the name and on
  // nothing else.
  ObjectRef gone = (*tables)[0].ref;
  gone.name = "nothing";
  EXPECT_EQ(session->describe_object(gone).error().message, "main.nothing no longer exists.");
}

TEST_F(LibsqlTest, KeepAlivePingsOnlyAnIdleTransaction) {
  start("libsql", "");
  Result<HttpClient> client = build_http_client(request(EngineKind::libsql));
  ASSERT_TRUE(client);
  // Opened without a session so that the test can call keep_alive_round itself with times of its
  // choosing, instead of waiting for them.
  std::shared_ptr<LibsqlTransport> transport = LibsqlTransport::open(*client);
  // Leaves a used stream without a transaction, the case that must not be pinged however long it
  // idles.
  ASSERT_TRUE(transport->execute({}, "SELECT 1", {}));
  const auto now = std::chrono::steady_clock::now();
  fake_->reset();
  transport->keep_alive_round(now + 10s);  // no transaction: never pinged
  EXPECT_EQ(fake_->requests().as_array().size(), 0u);

  ASSERT_TRUE(transport->execute({}, "BEGIN", {}));
  fake_->reset();
  // The rounds are measured from the stream's own last use, not from the clock, which pins the
  // limit between 3 s (no ping) and 4 s (one ping).
  const auto used = transport->held_stream()->last_used;
  transport->keep_alive_round(used + 3s);
  EXPECT_EQ(fake_->requests().as_array().size(), 0u);
  transport->keep_alive_round(used + 4s);
  EXPECT_EQ(fake_->requests().as_array().size(), 1u);
  // The ping keeps the stream alive without ending the transaction.
  EXPECT_TRUE(transport->held_stream()->in_transaction);

  // Left alone, the thread pings the idle transaction by itself.
  fake_->reset();
  // More than twice the 4 s limit, which leaves room for the thread's own rhythm. The check below
  // therefore asks for at least one ping, not an exact number.
  std::this_thread::sleep_for(8500ms);
  const json::Value pings = fake_->requests();
  ASSERT_GE(pings.as_array().size(), 1u);
  // The ping asks for the autocommit state, so it runs no SQL inside the user's transaction.
  EXPECT_NE(pings.as_array()[0].find("body")->as_string().find("get_autocommit"), std::string::npos);
  EXPECT_TRUE(transport->execute({}, "COMMIT", {}));
  transport->close();
}

TEST_F(LibsqlTest, TestConnectionLeavesNoThreadOrStream) {
  start("libsql", "");
  // Counted after the fake has started, so anything that start-up added is in both numbers.
  const int before = testing::thread_count();
  ASSERT_TRUE(LibsqlFactory().test_connection(request(EngineKind::libsql)));
  // Equal at once, without waiting: whatever threads the call starts must have ended by the time
  // it returns.
  EXPECT_EQ(testing::thread_count(), before);
  EXPECT_EQ(fake_->open_streams(), 0);
}

}  // namespace
}  // namespace cv::sqlite_http

namespace cv::sqlite_http {
namespace {

// The tunnel's local end takes the connection; the configured host stays
// in the URL and is what TLS checks the certificate against.
TEST_F(LibsqlTest, ATunnelCarriesTheConnectionUnderTheConfiguredName) {
  start("libsql", "", {}, true);
  ConnectRequest r = request(EngineKind::libsql);
  r.config.host = "localhost";
  // Not the fake's port. The connection can succeed only if the tunnel's address replaces it.
  r.config.port = 1;
  r.config.ssl_mode = SslMode::verify_full;
  r.config.tls_files.ca_file = testing::cert("ca.pem");
  r.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", fake_->port());
  Result<ServerInfo> info = LibsqlFactory().test_connection(r);
  ASSERT_TRUE(info) << info.error().message;

  // A name the certificate does not carry fails, though the address is the same.
  r.config.host = "libsql.invalid";
  Result<ServerInfo> wrong_name = LibsqlFactory().test_connection(r);
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, ErrorKind::tls) << wrong_name.error().message;
}

}  // namespace
}  // namespace cv::sqlite_http
