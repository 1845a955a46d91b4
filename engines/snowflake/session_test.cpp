// Sessions against the Snowflake fake: login, statements with paging across
// chunks, polling, cancel, time-out, expired logins, edits and the catalog.
#include "engines/snowflake/session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/schema/schema_diff.hpp"
#include "core/sql/split_statements.hpp"
#include "core/testing/held_save.hpp"
#include "engines/snowflake/client.hpp"
#include "engines/snowflake/factory.hpp"
#include "tests/fakes/ai_provider_fake.hpp"
#include "tests/fakes/arrow_fixtures.hpp"
#include "tests/fakes/snowflake_fake.hpp"

namespace cv::snowflake {
namespace {

using namespace std::chrono_literals;
using cv::testing::SnowflakeFake;

// ADD_FAILURE records the error without leaving the function, since the fatal ASSERT macros work
// only in functions that return void. The caller gets null after a failed login, so it must assert
// the pointer before its first use.
std::shared_ptr<SnowflakeSession> open_session(const ConnectRequest& request) {
  auto session = SnowflakeSession::open(request);
  if (!session) ADD_FAILURE() << session.error().message;
  return session ? *session : nullptr;
}

// A cell without a display text reads as "<null>", so a comparison can tell it from a cell holding
// an empty text.
std::string text_of(const Cell& cell) { return cell_display_text(cell).value_or("<null>"); }

std::vector<std::string> first_column(const std::vector<CellRow>& rows) {
  std::vector<std::string> out;
  for (const CellRow& row : rows) out.push_back(row.empty() ? "<none>" : text_of(row[0]));
  return out;
}

// Both ends are included: numbers(251, 750) gives 500 texts. They are texts and not integers
// because they are compared with what first_column returns.
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

// The fake logs a request's body as JSON text inside its JSON record, so it is parsed a second
// time here. Neither step is checked: the record must have a body and that body must be JSON,
// which holds for the login, query and abort requests this is used on.
json::Value body_of(const json::Value& record) { return *json::parse(record.find("body")->as_string()); }

TEST(SnowflakeSession, OpensWithThePasswordAndReadsTheIdentity) {
  SnowflakeFake fake;
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  const ServerInfo& info = session->server_info();
  EXPECT_EQ(info.version, "Snowflake 9.1.0");
  EXPECT_EQ(info.user, "TESTER");
  EXPECT_EQ(info.database, "DEMO");
  // This fake is started without a certificate, so the session has no TLS state to report.
  EXPECT_FALSE(info.tls.has_value());
  const std::vector<json::Value> logins = fake.requests_to("/session/v1/login-request");
  ASSERT_EQ(logins.size(), 1u);
  const json::Value body = body_of(logins[0]);
  std::vector<std::string> members;
  for (const json::Member& m : body.find("data")->as_object()) members.push_back(m.key);
  // The comparison covers the order as well as the set of members, so a field added to the login
  // body, dropped or moved fails here.
  EXPECT_EQ(members, (std::vector<std::string>{"ACCOUNT_NAME", "LOGIN_NAME", "CLIENT_APP_ID", "CLIENT_APP_VERSION",
                                               "SESSION_PARAMETERS", "PASSWORD"}));
  EXPECT_EQ(body.find("data")->find("ACCOUNT_NAME")->as_string(), "fakeacct");
  // Query parameters are logged as lists of values under their name, hence the index. The database
  // travels in the URL, not in the login body.
  EXPECT_EQ(logins[0].find("query")->find("databaseName")->as_array()[0].as_string(), "DEMO");
  // A login has no session token to present yet, so the request must arrive without one.
  EXPECT_FALSE(logins[0].find("authorized")->as_bool());
}

TEST(SnowflakeSession, ATunnelCarriesTheAccountHostToItsLocalEnd) {
  SnowflakeFake fake;
  ConnectRequest request = fake.connect_request();
  // With the account property erased, the host name is the one source left for the account. The
  // configured port 443 is never contacted: the connection goes to tunnel_addr, which is the
  // fake's own port.
  request.config.host = "fakeacct";
  request.config.port = 443;
  request.config.properties.erase("account");
  request.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", static_cast<std::uint16_t>(fake.port()));
  auto session = SnowflakeSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  const json::Value login = fake.requests_to("/session/v1/login-request").at(0);
  std::string host;
  // Headers are logged as pairs of name and value. If no host header was sent, the text stays
  // empty and the comparison below fails.
  for (const json::Value& h : login.find("headers")->as_array()) {
    if (h.as_array()[0].as_string() == "host") host = h.as_array()[1].as_string();
  }
  // The account's name travels in the Host header, the local port in the URL.
  EXPECT_EQ(host, "fakeacct.snowflakecomputing.com:" + std::to_string(fake.port()));
  // An account taken from the host name is sent in upper case. The first test, where the account
  // property is set, sees it sent as written, "fakeacct".
  EXPECT_EQ(body_of(login).find("data")->find("ACCOUNT_NAME")->as_string(), "FAKEACCT");
}

// Reads the raw characters, line ends included. A file that cannot be opened gives an empty text
// and no error of its own.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SnowflakeSession, SslModesCheckWhatTheySayAndChunksComeOverTls) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char scratch[] = "/tmp/cv-snowflake-tls-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string dir = scratch;
  ASSERT_TRUE(cv::testing::write_test_certificates(dir));
  const std::string ca = read_file(dir + "/ca.pem");
  // The 12 rows are split into 2 in the reply itself and 10 in two chunks of 5, so a query that
  // returns all of them has also downloaded chunks over TLS.
  SnowflakeFake fake({"--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key", "--first-rows", "2",
                      "--chunk-rows", "5", "--numbers", "12"},
                     true);
  struct Case {
    SslMode mode;
    std::string host;  // not 127.0.0.1: reached through a tunnel, the name kept
    // Whether the authority that signed the fake's certificate is passed as an extra root. Without
    // it a verifying mode has no reason to accept the certificate.
    bool with_ca;
    bool opens;
  };
  // "elsewhere" gains the vendor's domain, which the certificate lacks.
  const Case cases[] = {
      {SslMode::prefer, "127.0.0.1", false, true},      {SslMode::require, "elsewhere", false, true},
      {SslMode::verify_full, "127.0.0.1", false, false}, {SslMode::verify_full, "127.0.0.1", true, true},
      {SslMode::verify_ca, "127.0.0.1", true, true},    {SslMode::verify_full, "elsewhere", true, false},
  };
  // The table separates the two checks. verify_full on the loopback address fails without the
  // authority and passes with it, which isolates the chain; with the authority but the host
  // "elsewhere" it fails on the name. prefer and require open without the authority, and require
  // also under a name the certificate lacks.
  for (const Case& c : cases) {
    ConnectRequest request = fake.connect_request();
    request.config.ssl_mode = c.mode;
    request.config.host = c.host;
    // The name is not meant to be resolved. The tunnel address decides where the connection goes,
    // while the configured host stays the name that is checked against the certificate.
    if (c.host != "127.0.0.1") {
      request.config.port = 443;
      request.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", static_cast<std::uint16_t>(fake.port()));
    }
    auto session = SnowflakeSession::open(request, c.with_ca ? ca : std::string());
    ASSERT_EQ(session.has_value(), c.opens) << ssl_mode_name(c.mode) << " " << c.host << ": "
                                            << (session ? "" : session.error().message);
    // A refusal must come from the TLS step. Another error kind would mean the case failed for a
    // reason the table does not describe.
    if (!session) {
      EXPECT_EQ(session.error().kind, ErrorKind::tls) << session.error().message;
      continue;
    }
    ASSERT_TRUE((*session)->server_info().tls);
    // An encrypted connection is not automatically a verified one: prefer and require have a TLS
    // state here, but must report verified as false.
    EXPECT_EQ((*session)->server_info().tls->verified, c.mode == SslMode::verify_full || c.mode == SslMode::verify_ca);
    auto rows = (*session)->query_page("", "SELECT N FROM NUMBERS ORDER BY N", {}, CellLimits{});
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(first_column(rows->rows), numbers(1, 12));
  }
  std::filesystem::remove_all(dir);
}

TEST(SnowflakeSession, LoginFailuresSayWhatToCheck) {
  SnowflakeFake fake;
  ConnectRequest wrong = fake.connect_request("not-the-password");
  ConnectRequest missing_key = fake.connect_request();
  // The request still has its password, yet the expected login count is 0: a configured key file
  // takes precedence, and a failure to read it ends the attempt before anything is sent instead of
  // falling back to the password.
  missing_key.config.properties["private_key_file"] = "  /nonexistent/dir/key.p8 ";
  struct Case {
    const char* name;
    ConnectRequest request;
    ErrorKind kind;
    std::string message;
    std::string action;
    // How many login requests the server may see. 1 for the wrong password means it is not tried a
    // second time; 0 for the key file means the error arises locally.
    std::size_t logins;
  };
  const Case cases[] = {
      {"wrong password", wrong, ErrorKind::auth, "Incorrect username or password was specified.",
       "Check the username and password. The saved password was not changed.", 1},
      {"missing key file", missing_key, ErrorKind::auth,
       "The private key file cannot be used: it could not be read (entity not found).",
       "Choose an unencrypted PKCS #8 key (.p8) whose public key is set on the user.", 0},
  };
  for (const Case& c : cases) {
    // Clears the request log, so the login count checked below belongs to this case alone.
    fake.reset();
    auto session = SnowflakeSession::open(c.request);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().kind, c.kind) << c.name;
    EXPECT_EQ(session.error().message, c.message) << c.name;
    EXPECT_EQ(session.error().action.value_or(""), c.action) << c.name;
    EXPECT_EQ(fake.requests_to("/session/v1/login-request").size(), c.logins) << c.name;
  }
}

// Covers both halves of key-pair login: the fake verifies the token against the public key it was
// started with, so a token that is merely well formed does not pass.
TEST(SnowflakeSession, AKeyPairSignsInWithATokenTheServerVerifies) {
  // The process id in the name keeps test runs that go on at the same time out of each other's key
  // files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("sf-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.p8").string();
  const std::string pub = (dir / "key.pub").string();
  // Needs the openssl program on the path. The two commands are joined by &&, so a result of 0
  // means that both the private key and its public half were written.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                         " 2>/dev/null && openssl pkey -in " + key + " -pubout -out " + pub)
                            .c_str()),
            0);
  // A second, valid key whose public half the fake is never given. It makes the later refusal a
  // matter of the wrong key and not of an unreadable file.
  const std::string other = (dir / "other.p8").string();
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + other + " 2>/dev/null").c_str()), 0);
  SnowflakeFake fake({"--public-key", pub});
  ConnectRequest request = fake.connect_request("");
  // Removes the password altogether; an empty one would still be a value in the request.
  request.password.reset();
  request.config.properties["private_key_file"] = key;
  auto session = SnowflakeSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  const json::Value body = body_of(fake.requests_to("/session/v1/login-request").at(0));
  EXPECT_EQ(body.find("data")->find("AUTHENTICATOR")->as_string(), "SNOWFLAKE_JWT");
  // A key login must leave the PASSWORD member out, not send it empty or null.
  EXPECT_EQ(body.find("data")->find("PASSWORD"), nullptr);

  // A key whose public half the user does not have is refused by the server.
  request.config.properties["private_key_file"] = other;
  auto refused = SnowflakeSession::open(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
  EXPECT_EQ(refused.error().action.value_or(""),
            "Check the username, and that the user's RSA_PUBLIC_KEY matches the private key.");
  std::filesystem::remove_all(dir);
}

// The 1000 rows arrive as 100 in the reply and 900 in three chunks of 300, ending at rows 400, 700
// and 1000. The page sizes are chosen so that no page ends where a chunk does, which makes the
// cursor keep its place inside a chunk between calls.
TEST(SnowflakeSession, PagesCrossChunksInOrderAndEndExactly) {
  SnowflakeFake fake({"--first-rows", "100", "--chunk-rows", "300"});
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  // 250 rows take the 100 of the reply and 150 of the first chunk, whose remaining 150 must be
  // kept for the next call.
  auto first = session->execute("SELECT N FROM NUMBERS ORDER BY N", {}, 250, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->page);
  EXPECT_EQ(first->page->columns.at(0).name, "N");
  EXPECT_TRUE(first->page->columns.at(0).numeric);
  EXPECT_EQ(first_column(first->page->rows), numbers(1, 250));
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->command_tag, "SELECT");
  // Rows 251 to 750 touch all three chunks: the rest of the first, the whole second and the first
  // 50 rows of the third.
  auto second = session->fetch_more(500);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first_column(second->rows), numbers(251, 750));
  EXPECT_TRUE(second->has_more);
  // More is asked for than is left. The page is simply short, 250 rows, and has_more turns false
  // with it, so a reader needs no extra empty page to learn that the result has ended.
  auto last = session->fetch_more(1000);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(first_column(last->rows), numbers(751, 1000));
  EXPECT_FALSE(last->has_more);
  // The result is closed once its last row was handed out, so a further call is an error and not
  // an empty page.
  auto closed = session->fetch_more(10);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "No more rows: the result was closed by a newer query.");
  // Chunks are fetched without the session token.
  std::size_t chunk_gets = 0;
  // The log is kept in a variable of its own so that the array the loop walks stays alive for the
  // whole loop.
  const json::Value log = fake.requests();
  for (const json::Value& r : log.as_array()) {
    if (r.find("path")->as_string().starts_with("/chunks/")) {
      ++chunk_gets;
      EXPECT_FALSE(r.find("authorized")->as_bool());
    }
  }
  // One download per chunk: a count above 3 would mean that a page boundary inside a chunk made it
  // be fetched again.
  EXPECT_EQ(chunk_gets, 3u);
}

TEST(SnowflakeSession, ParametersAreBoundAsTextByPosition) {
  SnowflakeFake fake;
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  // A number and a null, the two cases whose binding differs from plain text: 2 is sent as the
  // text "2", while null stays a JSON null instead of becoming a word.
  const std::vector<ParamValue> params = {json::Value(2), json::Value(nullptr)};
  auto result = session->execute("SELECT NAME FROM CUSTOMERS WHERE ID = ? OR CITY = ?", params, 10, 0);
  ASSERT_TRUE(result) << result.error().message;
  // Only the first half of the condition can match. CITY = NULL is never true in SQL, so rows
  // without a city do not join Grace in the result.
  EXPECT_EQ(first_column(result->page->rows), (std::vector<std::string>{"Grace"}));
  const json::Value body = body_of(fake.requests_to("/queries/v1/query-request").back());
  std::vector<std::string> members;
  for (const json::Member& m : body.as_object()) members.push_back(m.key);
  EXPECT_EQ(members, (std::vector<std::string>{"sqlText", "asyncExec", "sequenceId", "querySubmissionTime", "bindings"}));
  const json::Value& bindings = *body.find("bindings");
  // Bindings are an object keyed by the parameter's position, written as text and counted from 1,
  // not a list counted from 0.
  EXPECT_EQ(bindings.find("1")->find("type")->as_string(), "TEXT");
  EXPECT_EQ(bindings.find("1")->find("value")->as_string(), "2");
  EXPECT_TRUE(bindings.find("2")->find("value")->is_null());
}

TEST(SnowflakeSession, GzipRepliesAreInflatedAndACutOneIsRefused) {
  SnowflakeFake fake;
  // Scripted replies are keyed by the exact statement text. The second one ends its gzip stream
  // early, as a connection broken in the middle of a reply would.
  fake.script(R"({"SELECT 'packed'": {"gzip_reply": true, "rowtype": [{"name": "X", "type": "text"}], "rows": [["packed"]]},
                  "SELECT 'cut'": {"gzip_reply": "cut", "rowtype": [{"name": "X", "type": "text"}], "rows": [["cut"]]}})");
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  auto packed = session->execute("SELECT 'packed'", {}, 10, 0);
  ASSERT_TRUE(packed) << packed.error().message;
  EXPECT_EQ(first_column(packed->page->rows), (std::vector<std::string>{"packed"}));
  auto cut = session->execute("SELECT 'cut'", {}, 10, 0);
  ASSERT_FALSE(cut);
  // A reply that is cut short counts as a network error. A chunk cut in the same way is an
  // internal one, see ChunkFaultsEndTheResultWithAClearError.
  EXPECT_EQ(cut.error().kind, ErrorKind::network);
  EXPECT_NE(cut.error().message.find("gzip"), std::string::npos) << cut.error().message;
}

TEST(SnowflakeSession, ARunningStatementIsPolledThroughItsResultUrl) {
  SnowflakeFake fake;
  // The first statement reports itself as running for two polls before its rows come. The second
  // gives a result URL on another host and port, so that following it would be visible as a
  // different error.
  fake.script(R"({"SELECT 'late'": {"running": 2, "rowtype": [{"name": "X", "type": "text"}], "rows": [["late"]]},
                  "SELECT 'elsewhere'": {"running": 1, "result_url": "http://127.0.0.2:1/queries/x/result"}})");
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  auto result = session->execute("SELECT 'late'", {}, 10, 0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(first_column(result->page->rows), (std::vector<std::string>{"late"}));
  std::size_t polls = 0;
  const json::Value log = fake.requests();
  for (const json::Value& r : log.as_array()) {
    const std::string& path = r.find("path")->as_string();
    if (path.starts_with("/queries/") && path.ends_with("/result")) {
      // Polls go to the service itself and must carry the session token, in contrast to chunk
      // downloads, which must not.
      ++polls;
      EXPECT_TRUE(r.find("authorized")->as_bool());
    }
  }
  EXPECT_EQ(polls, 2u);
  // The token never follows a result URL to another host.
  auto elsewhere = session->execute("SELECT 'elsewhere'", {}, 10, 0);
  // The message names the foreign host and not a failed connection, which shows that the URL is
  // checked before it is used.
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, "a running query returned a result URL on another host.");
}

TEST(SnowflakeSession, CancelAndTimeOutStopAHeldStatementAndAbortIt) {
  SnowflakeFake fake;
  // The raw string needs a delimiter of its own: the statement ends in a parenthesis followed by a
  // quote, which would close a plain raw literal in the middle of the JSON.
  fake.script(R"js({"SELECT SYSTEM$WAIT(60)": {"hold": 60, "rows": []}})js");
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  // Both rounds use one session, so the second also shows that a cancelled statement leaves the
  // session able to run the next.
  for (bool cancel : {true, false}) {
    fake.reset();
    fake.script(R"js({"SELECT SYSTEM$WAIT(60)": {"hold": 60, "rows": []}})js");
    const auto start = std::chrono::steady_clock::now();
    // execute blocks until the statement ends, so it runs on another thread and leaves this one
    // free to cancel. In the cancel round the time-out is 0, meaning none; in the other it is 1 s
    // and nobody cancels, so each round has a single possible cause for the stop.
    auto running = std::async(std::launch::async, [&] { return session->execute("SELECT SYSTEM$WAIT(60)", {}, 10, cancel ? 0 : 1); });
    if (cancel) {
      // The statement needs time to reach the server. A cancel that finds nothing running succeeds
      // without sending an abort, as the end of this test shows, and the statement would then be
      // held on.
      std::this_thread::sleep_for(600ms);
      EXPECT_TRUE(session->cancel());
    }
    auto result = running.get();
    // A generous bound for slow machines that is still far below the 60 s the server holds the
    // statement, so waiting the hold out cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(result);
    if (cancel) {
      EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
      EXPECT_EQ(result.error().message, "The statement was cancelled.");
    } else {
      EXPECT_EQ(result.error().kind, ErrorKind::timeout);
      EXPECT_EQ(result.error().message, "The statement ran longer than 1 s and was stopped.");
    }
    const auto queries = fake.requests_to("/queries/v1/query-request");
    const auto aborts = fake.requests_to("/queries/v1/abort-request");
    ASSERT_EQ(queries.size(), 1u);
    ASSERT_EQ(aborts.size(), 1u) << (cancel ? "cancel" : "time-out");
    // The abort names the statement by the request id it was submitted with, in the abort's body.
    // The id in the abort's own URL must be a fresh one, because it identifies the abort request.
    const std::string id = queries[0].find("query")->find("requestId")->as_array()[0].as_string();
    EXPECT_EQ(body_of(aborts[0]).find("requestId")->as_string(), id);
    EXPECT_NE(aborts[0].find("query")->find("requestId")->as_array()[0].as_string(), id);
  }
  // Nothing running: no abort is sent.
  fake.reset();
  // Cancelling an idle session is a success, so a caller need not know whether the statement has
  // just ended by itself.
  EXPECT_TRUE(session->cancel());
  EXPECT_TRUE(fake.requests_to("/queries/v1/abort-request").empty());
}

// An export whose chunk download stops halfway ends as soon as cancel() is
// called from another thread, and the statement is aborted on the server.
TEST(SnowflakeSession, CancelEndsAStreamWhoseChunkDownloadStalls) {
  SnowflakeFake fake;
  // The reply brings one row and announces a chunk that stops in the middle for 30 s. The stream
  // is therefore stuck in a download and not in the wait for the statement, which is a different
  // place for a cancel to reach.
  fake.script(R"({"SELECT 'stalled'": {"rowtype": [{"name": "X", "type": "text"}], "rows": [["a"]], "chunks": [{"rows": [["b"], ["c"]], "stall": 30}]}})");
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  // The sink accepts whatever it is given, so the stream cannot end through a refusal of its
  // reader.
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  auto streaming = std::async(std::launch::async, [&] { return session->stream_rows("", "SELECT 'stalled'", {}, sink); });
  const auto chunk_asked = [&] {
    const json::Value log = fake.requests();
    for (const json::Value& r : log.as_array()) {
      if (r.find("path")->as_string().starts_with("/chunks/")) return true;
    }
    return false;
  };
  // The wait for the download has a limit, so a stream that never asks for its chunk fails the
  // assertion after 10 s instead of hanging the test.
  const auto asked_by = std::chrono::steady_clock::now() + 10s;
  while (!chunk_asked() && std::chrono::steady_clock::now() < asked_by) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(chunk_asked());
  // The request is logged before the transfer is over. The pause lets the download get into its
  // stall, so that the cancel has to interrupt a read in progress.
  std::this_thread::sleep_for(300ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(session->cancel());
  // Waits with a limit before get(), which would block without one. If this fails, the test still
  // lasts until the stall is over, because the future of std::async joins its thread when it is
  // destroyed.
  ASSERT_EQ(streaming.wait_for(3s), std::future_status::ready) << "the stream did not end";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1500ms);
  auto streamed = streaming.get();
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(streamed.error().message, "The statement was cancelled.");
  // Ending the local download is not enough. The server is told as well, and once, although both
  // the cancel and the ending stream know about the statement.
  EXPECT_EQ(fake.requests_to("/queries/v1/abort-request").size(), 1u);
}

// An export's silence (here a chunk's download) ends at the statement
// time-out the session's statements run with; without one the client's
// limit stays.
TEST(SnowflakeSession, AnExportOfASilentServerEndsAtTheStatementTimeout) {
  SnowflakeFake fake;
  fake.script(R"js({"SELECT 'stalled'": {"rowtype": [{"name": "X", "type": "text"}], "rows": [["a"]],
                                         "chunks": [{"rows": [["b"]], "stall": 30}]}})js");
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  // Run for its time-out alone: stream_rows takes none, so it uses the one of the session's last
  // statement, here 1 s.
  ASSERT_TRUE(session->execute("SELECT 1", {}, 10, 1));
  {
    const auto start = std::chrono::steady_clock::now();
    auto streaming = std::async(std::launch::async, [&] { return session->stream_rows("", "SELECT 'stalled'", {}, sink); });
    ASSERT_EQ(streaming.wait_for(10s), std::future_status::ready) << "the export did not end";
    // The chunk stalls for 30 s, so ending within 3 s can only come from the 1 s limit on silence.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto streamed = streaming.get();
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, ErrorKind::timeout);
    EXPECT_EQ(streamed.error().message, "Snowflake sent nothing for 1 s; the export was stopped.");
  }
  // A statement run with 0 takes the limit away again. Without this line the second export would
  // end after 1 s like the first.
  ASSERT_TRUE(session->execute("SELECT 1", {}, 10, 0));
  auto streaming = std::async(std::launch::async, [&] { return session->stream_rows("", "SELECT 'stalled'", {}, sink); });
  // Still waiting after 3 s is the expected outcome here: the export has outlived the 1 s limit
  // that ended the first one.
  EXPECT_EQ(streaming.wait_for(3s), std::future_status::timeout) << "no time-out: the client's limit holds";
  // The export has to be ended by hand, otherwise the test would sit through the rest of the
  // stall.
  EXPECT_TRUE(session->cancel());
  ASSERT_EQ(streaming.wait_for(3s), std::future_status::ready) << "the export did not end";
  EXPECT_FALSE(streaming.get());
}

// A chunk whose download is slow but never quiet runs past the statement
// time-out: the export ends at its last row.
TEST(SnowflakeSession, AnExportThatKeepsReceivingOutlastsTheStatementTimeout) {
  SnowflakeFake fake;
  // The chunk's bytes are spread over about 5 s. The gaps between them stay shorter than the
  // time-out, although their sum does not.
  fake.script(R"js({"SELECT 'slow'": {"rowtype": [{"name": "X", "type": "text"}], "rows": [["a"]],
                                      "chunks": [{"rows": [["b"], ["c"], ["d"]], "trickle": 5}]}})js");
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  std::vector<std::string> exported;
  const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
    for (const CellRow& row : rows) exported.push_back(cell_display_text(row[0]).value_or("NULL"));
    return {};
  };
  // Sets a limit of 2 s for the export that follows. It bounds the silence between bytes and not
  // the length of the export.
  ASSERT_TRUE(session->execute("SELECT 1", {}, 10, 2));
  const auto start = std::chrono::steady_clock::now();
  auto streaming = std::async(std::launch::async, [&] { return session->stream_rows("", "SELECT 'slow'", {}, sink); });
  ASSERT_EQ(streaming.wait_for(30s), std::future_status::ready) << "the export did not end";
  // The lower bound gives the test its meaning: a chunk that came at once would also deliver all
  // rows, but would show nothing about outlasting 2 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << "the chunk did not trickle";
  auto streamed = streaming.get();
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(exported, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(SnowflakeSession, ServiceErrorsAndForeignAnswersBecomeTheProgramsErrors) {
  SnowflakeFake fake;
  // Three sorts of answer: errors the service reports in its own form, HTTP failures whose body is
  // not the service's JSON, and replies with status 200 that lack what a statement's result must
  // have.
  fake.script(R"({
    "SELECT * FROM NOPE": {"error": {"code": "002003", "message": "Object 'NOPE' does not exist or not authorized."}},
    "SELECT 429": {"http": {"status": 429, "body": "slow down"}},
    "SELECT 503": {"http": {"status": 503, "body": "<html>down</html>"}},
    "SELECT 'long'": {"error": {"code": "000630", "message": "Statement reached its statement or warehouse timeout of 10 second(s) and was canceled."}},
    "SELECT 'another reply'": {"http": {"status": 200, "body": "{\"success\": true, \"data\": {}}"}},
    "SELECT 'no data'": {"http": {"status": 200, "body": "{\"success\": true, \"data\": null}"}},
    "SELECT 'columns only'": {"http": {"status": 200, "body": "{\"success\": true, \"data\": {\"rowtype\": []}}"}},
    "SELECT 'running nowhere'": {"http": {"status": 200, "body": "{\"success\": true, \"code\": \"333333\", \"data\": {}}"}}
  })");
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  struct Case {
    const char* sql;
    ErrorKind kind;
    std::string message;
    // What the user is advised to do; empty stands for an error that carries no action.
    std::string action;
  };
  const Case cases[] = {
      {"SELECT * FROM NOPE", ErrorKind::not_found, "Object 'NOPE' does not exist or not authorized.",
       "Check the name; Snowflake upper-cases unquoted names."},
      {"SELECT 429", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 429 Too Many Requests).", ""},
      {"SELECT 503", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 503 Service Unavailable).", ""},
      {"SELECT 'long'", ErrorKind::timeout,
       "Statement reached its statement or warehouse timeout of 10 second(s) and was canceled.",
       "Narrow the query or raise the statement timeout in Settings."},
      // Well-formed successes that answer no statement (another request's
      // reply) are refused, never shown as an empty result.
      {"SELECT 'another reply'", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 200 OK).", ""},
      {"SELECT 'no data'", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 200 OK).", ""},
      {"SELECT 'columns only'", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 200 OK).", ""},
      {"SELECT 'running nowhere'", ErrorKind::server, "Unexpected answer from Snowflake (HTTP 200 OK).", ""},
  };
  for (const Case& c : cases) {
    // The count is taken before and after because the log grows over all the cases. The difference
    // of one is the statement itself.
    const std::size_t before = fake.requests_to("/queries/v1/query-request").size();
    auto result = session->execute(c.sql, {}, 10, 0);
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().kind, c.kind) << c.sql;
    EXPECT_EQ(result.error().message, c.message) << c.sql;
    EXPECT_EQ(result.error().action.value_or(""), c.action) << c.sql;
    // No retry of a refused request.
    EXPECT_EQ(fake.requests_to("/queries/v1/query-request").size(), before + 1) << c.sql;
  }
}

TEST(SnowflakeSession, ChunkFaultsEndTheResultWithAClearError) {
  SnowflakeFake fake;
  // In these scripts "count" is the number of rows the reply announces for a chunk, which may
  // differ from what the chunk holds. That is how 'empty' announces 2 rows and brings 0, and
  // 'miscounted' announces 5 and brings 2.
  fake.script(R"({
    "SELECT 'forbidden'": {"rowtype": [{"name": "X", "type": "text"}], "rows": [["a"]], "chunks": [{"status": 403, "raw": "<Error><Code>AccessDenied</Code></Error>", "count": 1}]},
    "SELECT 'empty'": {"rowtype": [{"name": "X", "type": "text"}], "rows": [["a"]], "chunks": [{"raw": "", "count": 2}]},
    "SELECT 'cut'": {"rowtype": [{"name": "X", "type": "text"}], "rows": [["a"]], "chunks": [{"rows": [["b"], ["c"]], "cut": true}]},
    "SELECT 'miscounted'": {"rowtype": [{"name": "X", "type": "text"}], "rows": [["a"]], "chunks": [{"rows": [["b"], ["c"]], "count": 5}]},
    "SELECT 'dropped'": {"rowtype": [{"name": "X", "type": "text"}], "rows": [["a"]], "chunks": [{"rows": [["b"], ["c"]], "drop": true}]},
    "SELECT 'plain'": {"rowtype": [{"name": "X", "type": "text"}], "rows": [["a"]], "chunks": [{"rows": [["b"], ["c"]], "plain": true}]}
  })");
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  struct Case {
    const char* sql;
    ErrorKind kind;
    // Only the beginning is compared. For 'dropped' it is empty, which any message satisfies, so
    // that case rests on its error kind alone.
    std::string message_start;
  };
  const Case cases[] = {
      {"SELECT 'forbidden'", ErrorKind::internal, "unreadable result chunk: HTTP 403 Forbidden"},
      {"SELECT 'empty'", ErrorKind::internal, "unreadable result chunk: 0 rows where 2 were announced"},
      {"SELECT 'cut'", ErrorKind::internal, "unreadable result chunk: the gzip stream is cut short"},
      {"SELECT 'miscounted'", ErrorKind::internal, "unreadable result chunk: 2 rows where 5 were announced"},
      {"SELECT 'dropped'", ErrorKind::network, ""},
  };
  for (const Case& c : cases) {
    // The limit of 10 exceeds the single row in the reply, so execute itself has to read the
    // chunk. The whole call then fails: row "a" is not returned as if it were a short but complete
    // result.
    auto result = session->execute(c.sql, {}, 10, 0);
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().kind, c.kind) << c.sql << ": " << result.error().message;
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << c.sql << ": " << result.error().message;
  }
  // A chunk that is not compressed is valid and read as it is, so compression must be recognised
  // and not assumed.
  auto plain = session->execute("SELECT 'plain'", {}, 10, 0);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(first_column(plain->page->rows), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SnowflakeSession, DatesPastFourDigitYearsReadTheSameFromJsonAndArrowReplies) {
  SnowflakeFake fake;
  // The scale sets the digits after the second: the same half second is expected as ".500" in the
  // columns of scale 3 and as ".5" in the one of scale 1.
  const std::string rowtype = R"("rowtype": [{"name": "DAY", "type": "date"},
      {"name": "AT_NTZ", "type": "timestamp_ntz", "scale": 3}, {"name": "AT_LTZ", "type": "timestamp_ltz", "scale": 3},
      {"name": "AT_TZ", "type": "timestamp_tz", "scale": 1}])";
  // The rows of calendar.arrow: 0000-02-29, -0001-01-01, +10000-01-01,
  // 9999-12-31 and 0001-01-01, each at 12:34:56.5 (at +01:00 for AT_TZ).
  const std::string rows = R"([["-719469", "-62162076304.500", "-62162076304.500", "-62162079904.5 1500"],
      ["-719893", "-62198709904.500", "-62198709904.500", "-62198713504.5 1500"],
      ["2932897", "253402346096.500", "253402346096.500", "253402342496.5 1500"],
      ["2932896", "253402259696.500", "253402259696.500", "253402256096.5 1500"],
      ["-719162", "-62135551504.500", "-62135551504.500", "-62135555104.5 1500"]])";
  // Braces that belong to the JSON are doubled for fmt; {0} is the column list, which both replies
  // share, so a difference between them can come only from how the rows are encoded.
  fake.script(fmt::format(R"({{"SELECT 'json'": {{{0}, "rows": {1}}},
                               "SELECT 'arrow'": {{{0}, "arrow": "{2}"}}}})",
                          rowtype, rows, cv::testing::arrow_fixture_base64("calendar.arrow")));
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  // Texts in row order. The years run from -1 to 10000, so that a sign, a fifth digit and padding
  // to four digits all occur.
  const char* const dates[] = {"0000-02-29", "-0001-01-01", "+10000-01-01", "9999-12-31", "0001-01-01"};
  for (const char* sql : {"SELECT 'json'", "SELECT 'arrow'"}) {
    SCOPED_TRACE(sql);
    auto result = session->execute(sql, {}, 10, 0);
    ASSERT_TRUE(result) << result.error().message;
    // Fatal on purpose: the loop below indexes the rows by the position of the dates.
    ASSERT_EQ(result->page->rows.size(), std::size(dates));
    for (std::size_t r = 0; r < std::size(dates); ++r) {
      const std::string date = dates[r];
      // For the first row, day -719469 times 86400 is -62162121600, and 12:34:56 adds 45296,
      // giving -62162076304. The ".500" counts forward from that second even though the number is
      // negative. AT_TZ holds a moment 3600 s earlier, and its offset 1500 is 1440 plus 60
      // minutes, hence the same clock time at +01:00.
      const CellRow expected = {Cell::temporal(date, false), Cell::temporal(date + " 12:34:56.500", false),
                                Cell::temporal(date + " 12:34:56.500", false),
                                Cell::temporal(date + " 12:34:56.5 +01:00", true)};
      EXPECT_EQ(result->page->rows[r], expected) << date;
    }
  }
}

TEST(SnowflakeSession, ArrowFirstRowsAndChunksPageLikeJson) {
  SnowflakeFake fake;
  using cv::testing::arrow_fixture_base64;
  const std::string rowtype = R"("rowtype": [{"name": "N", "type": "fixed", "precision": 38, "scale": 0},
                                             {"name": "LABEL", "type": "text", "length": 100}])";
  // The three pages hold rows 1 to 3, 4 to 7 and 8 to 10. The last is sent without compression, so
  // one result mixes both forms. The other statements start from the same good first page and go
  // wrong in their chunk.
  fake.script(fmt::format(R"({{
    "SELECT 'arrow'": {{{0}, "arrow": "{1}", "chunks": [{{"arrow": "{2}", "count": 4}}, {{"arrow": "{3}", "count": 3, "plain": true}}]}},
    "SELECT 'bad offsets'": {{{0}, "arrow": "{1}", "chunks": [{{"arrow": "{4}", "count": 2}}]}},
    "SELECT 'cut arrow'": {{{0}, "arrow": "{1}", "chunks": [{{"arrow": "{2}", "count": 4, "cut": true}}]}},
    "SELECT 'json chunk'": {{{0}, "arrow": "{1}", "chunks": [{{"rows": [["4", "row 4"]]}}]}}
  }})",
                          rowtype, arrow_fixture_base64("page-1.arrow"), arrow_fixture_base64("page-2.arrow"),
                          arrow_fixture_base64("page-3.arrow"), arrow_fixture_base64("bad-offsets.arrow")));
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  const json::Value login = body_of(fake.requests_to("/session/v1/login-request").at(0));
  // The session has to ask for Arrow results when it logs in, as a parameter of the session and
  // not of a statement.
  EXPECT_EQ(login.find("data")->find("SESSION_PARAMETERS")->find("QUERY_RESULT_FORMAT")->as_string(), "ARROW");

  // Two of the first page's three rows, so the next call must go on from the middle of an Arrow
  // batch.
  auto first = session->execute("SELECT 'arrow'", {}, 2, 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first_column(first->page->rows), numbers(1, 2));
  EXPECT_EQ(text_of(first->page->rows.at(1).at(1)), "row 2");
  EXPECT_EQ(first->page->columns.at(1).type_name, "VARCHAR(100)");
  // Row 3 comes from the rest of the first batch and rows 4 to 10 from the two chunks.
  auto rest = session->fetch_more(100);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(first_column(rest->rows), numbers(3, 10));
  EXPECT_FALSE(rest->has_more);

  struct Case {
    const char* sql;
    std::string message_start;
  };
  const Case cases[] = {
      {"SELECT 'bad offsets'", "unreadable result: value offset 1000 outside the "},
      {"SELECT 'cut arrow'", "unreadable result chunk: the gzip stream is cut short"},
      {"SELECT 'json chunk'", "unreadable result: "},
  };
  // The prefix tells the stages apart: "unreadable result chunk" for a download that could not be
  // unpacked, "unreadable result" for bytes that arrived whole but are no valid Arrow data, which
  // includes a JSON chunk in an Arrow result.
  for (const Case& c : cases) {
    auto result = session->execute(c.sql, {}, 10, 0);
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().kind, ErrorKind::internal) << c.sql;
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << c.sql << ": " << result.error().message;
  }
}

TEST(SnowflakeSession, AnExpiredLoginSignsInAgainOnceButNeverInsideATransaction) {
  SnowflakeFake fake;
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  // Drops the opening login from the log, so the counts below show what the expiry alone causes.
  fake.reset();
  fake.expire();
  auto again = session->execute("SELECT COUNT(*) FROM CUSTOMERS", {}, 10, 0);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(fake.requests_to("/session/v1/login-request").size(), 1u);
  const auto queries = fake.requests_to("/queries/v1/query-request");
  // Two submissions with one request id: the refused one and its repeat after the new login.
  // Keeping the id marks them as the same statement and not as a second one.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].find("query")->find("requestId")->as_array()[0].as_string(),
            queries[1].find("query")->find("requestId")->as_array()[0].as_string());

  // Typed by the user as plain SQL. The session has to notice it in the statements it runs,
  // because the handling of an expired login depends on it.
  ASSERT_TRUE(session->execute("BEGIN", {}, 10, 0));
  auto inserted = session->execute("INSERT INTO CUSTOMERS (ID, NAME) VALUES (40, 'Kept?')", {}, 10, 0);
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->affected_rows, 1u);
  EXPECT_TRUE(session->in_transaction());
  fake.reset();
  fake.expire();
  // Sending this insert again on a new login would run it without the earlier one, whose
  // transaction went with the old login. The half of the work that remained would look like a
  // success.
  auto lost = session->execute("INSERT INTO CUSTOMERS (ID, NAME) VALUES (41, 'Lost')", {}, 10, 0);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::auth);
  EXPECT_EQ(lost.error().message,
            "The Snowflake session expired; its open transaction was rolled back. Run the transaction again.");
  EXPECT_TRUE(lost.error().transaction_lost);
  EXPECT_FALSE(session->in_transaction());
  // The statement is sent once and not repeated, yet the session does log in again, so the user
  // can start over at once.
  EXPECT_EQ(fake.requests_to("/queries/v1/query-request").size(), 1u);
  EXPECT_EQ(fake.requests_to("/session/v1/login-request").size(), 1u);
  // Counts rows 40 and 41 together: the first was rolled back with its transaction and the second
  // never ran.
  EXPECT_EQ(fake.store("SELECT COUNT(*) FROM CUSTOMERS WHERE ID >= 40").as_array()[0].as_array()[0].as_int(), 0);
}

// A login that expires while the result of a statement is waited for does
// not prove the statement did not run: it is not submitted again, neither
// by the editor nor by a caller of the client; the next statement signs in
// again.
TEST(SnowflakeSession, AStatementTheServerTookIsNotSentAgainWhenTheLoginExpiresMeanwhile) {
  // The rule must hold at both levels, for a statement run through the session and for one run
  // directly through the client.
  for (bool editor : {true, false}) {
    SCOPED_TRACE(editor ? "editor" : "client");
    SnowflakeFake fake;
    auto session = open_session(fake.connect_request());
    ASSERT_TRUE(session);
    auto client = SnowflakeClient::create(fake.connect_request());
    ASSERT_TRUE(client) << client.error().message;
    // A client made directly has to be logged in by its user, whereas SnowflakeSession::open does
    // that itself. Both logins come before the reset, so the later count of 0 is exact.
    ASSERT_TRUE((*client)->login());
    fake.reset();
    fake.script(R"js({"SELECT SYSTEM$WAIT(2)": {"hold": 2, "rows": []}})js");
    // The login expires 100 ms into a hold of 2 s, when the server has already accepted the
    // statement. It runs on a thread of its own because the statement blocks this one.
    std::thread expirer([&] {
      std::this_thread::sleep_for(100ms);
      fake.expire();
    });
    std::optional<AppError> failure;
    if (editor) {
      auto ran = session->execute("SELECT SYSTEM$WAIT(2)", {}, 10, 0);
      if (!ran) failure = ran.error();
    } else {
      auto ran = (*client)->run_query("SELECT SYSTEM$WAIT(2)", {}, "req-1");
      if (!ran) failure = ran.error();
    }
    // Must come before the first fatal assertion: that would leave the function, and destroying a
    // std::thread that is still joinable ends the program.
    expirer.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code.value_or(""), "390112");
    EXPECT_EQ(fake.requests_to("/queries/v1/query-request").size(), 1u);
    // The login is not renewed on the spot. In the editor round the next statement does that, and
    // is checked to succeed.
    EXPECT_EQ(fake.requests_to("/session/v1/login-request").size(), 0u);
    if (editor) {
      // The user must learn that the outcome is open, since repeating a write that did run would
      // apply it twice.
      EXPECT_NE(failure->detail.value_or("").find("may have run"), std::string::npos);
      auto next = session->execute("SELECT COUNT(*) FROM CUSTOMERS", {}, 10, 0);
      ASSERT_TRUE(next) << next.error().message;
    }
  }
}

TEST(SnowflakeSession, ReadOnlyRefusesWritesAndDataStatementsCountTheirRows) {
  SnowflakeFake fake;
  ConnectRequest request = fake.connect_request();
  request.config.read_only = true;
  auto session = open_session(request);
  ASSERT_TRUE(session);
  auto read = session->execute("SELECT N FROM NUMBERS ORDER BY N", {}, 5, 0);
  ASSERT_TRUE(read) << read.error().message;
  // Written in lower case, so the test of what is a write cannot rest on the letters' case.
  auto refused = session->execute("delete from NUMBERS", {}, 5, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(refused.error().message, "This connection is read-only.");
  // The earlier result stays open.
  auto more = session->fetch_more(5);
  ASSERT_TRUE(more) << more.error().message;
  // The refused statement must be stopped before the open result is closed; reading goes on at row
  // 6, after the 5 already shown.
  EXPECT_EQ(first_column(more->rows), numbers(6, 10));

  auto writer = open_session(fake.connect_request());
  ASSERT_TRUE(writer);
  auto updated = writer->execute("update NUMBERS set LABEL = 'x' where N <= 3", {}, 5, 0);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->affected_rows, 3u);
  // A data statement has no rows to show. The server's answer is turned into affected_rows and the
  // page stays empty.
  EXPECT_FALSE(updated->page);
  // The tag is in upper case although the statement was written in lower case.
  EXPECT_EQ(updated->command_tag, "UPDATE");
}

// `expected` is the number of rows the statement must change. In an edit batch a different number
// fails the whole batch, as the mismatch case below shows.
PlannedStatement planned(std::string sql, std::vector<ParamValue> params, std::optional<std::uint64_t> expected) {
  PlannedStatement s;
  s.sql = std::move(sql);
  s.params = std::move(params);
  s.expected_rows = expected;
  return s;
}

TEST(SnowflakeSession, EditBatchesCommitWholeOrNotAtAllOnTheirOwnLogin) {
  SnowflakeFake fake;
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  // The main login is already made, so the login requests counted from here on belong to edits.
  fake.reset();
  auto saved = session->apply_changes(
      "", planned_source({planned("UPDATE CUSTOMERS SET CITY = ? WHERE ID = ?", {json::Value("Paris"), json::Value(1)}, 1),
                          planned("INSERT INTO CUSTOMERS (ID, NAME) VALUES (?, ?)", {json::Value(9), json::Value("New")}, 1)}));
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(fake.store("SELECT CITY FROM CUSTOMERS WHERE ID = 1").as_array()[0].as_array()[0].as_string(), "Paris");
  EXPECT_EQ(fake.store("SELECT COUNT(*) FROM CUSTOMERS WHERE ID = 9").as_array()[0].as_array()[0].as_int(), 1);

  // The first statement matches its row and the second matches none. The failure of the second
  // must therefore undo a change that had already been made in the same transaction.
  auto mismatch = session->apply_changes(
      "", planned_source({planned("UPDATE CUSTOMERS SET CITY = ? WHERE ID = ?", {json::Value("Rome"), json::Value(2)}, 1),
                          planned("DELETE FROM CUSTOMERS WHERE ID = ?", {json::Value(999)}, 1)}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ErrorKind::constraint);
  EXPECT_EQ(mismatch.error().message,
            "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been changed or deleted "
            "by someone else.");
  // Still the old city: "Rome" was written and rolled back.
  EXPECT_EQ(fake.store("SELECT CITY FROM CUSTOMERS WHERE ID = 2").as_array()[0].as_array()[0].as_string(), "New York");
  // One edit login for both batches, beside the main one.
  EXPECT_EQ(fake.requests_to("/session/v1/login-request").size(), 1u);
  std::vector<std::string> texts;
  for (const json::Value& r : fake.requests_to("/queries/v1/query-request")) {
    texts.push_back(body_of(r).find("sqlText")->as_string());
  }
  // The log covers both batches, so the last text is the end of the failed one and the first is
  // the start of the saved one. BEGIN TRANSACTION is sent explicitly, before any edit.
  EXPECT_EQ(texts.back(), "ROLLBACK");
  EXPECT_EQ(texts.front(), "BEGIN TRANSACTION");

  // An expiry after BEGIN ends the batch; nothing is applied.
  fake.reset();
  // The error is scripted for the UPDATE alone, so BEGIN succeeds and the login is lost inside the
  // transaction. Repeating the statement on a new login would run it outside the batch, so the
  // batch is given up.
  fake.script(R"({"UPDATE CUSTOMERS SET CITY = 'Oslo' WHERE ID = 3": {"error": {"code": "390112", "message": "Your session has expired. Please login again."}}})");
  auto expired = session->apply_changes("", planned_source({planned("UPDATE CUSTOMERS SET CITY = 'Oslo' WHERE ID = 3", {}, 1)}));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, ErrorKind::auth);
  EXPECT_EQ(expired.error().message, "The Snowflake session expired during the edit; nothing was saved.");
  EXPECT_EQ(expired.error().action.value_or(""), "Save the changes again.");
  EXPECT_TRUE(fake.store("SELECT CITY FROM CUSTOMERS WHERE ID = 3").as_array()[0].as_array()[0].is_null());

  ConnectRequest read_only = fake.connect_request();
  read_only.config.read_only = true;
  auto viewer = open_session(read_only);
  ASSERT_TRUE(viewer);
  // Even a batch without statements is refused, so the read-only check does not depend on what the
  // batch holds.
  auto refused = viewer->apply_changes("", planned_source({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This connection is read-only.");
}

TEST(SnowflakeSession, TheExplorerWalksDatabasesSchemasAndObjects) {
  SnowflakeFake fake;
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  auto databases = session->list_children(std::nullopt);
  ASSERT_TRUE(databases) << databases.error().message;
  ASSERT_EQ(databases->size(), 1u);
  EXPECT_EQ((*databases)[0].ref.name, "DEMO");
  // The database named in the connection is marked, so an explorer can open it first.
  EXPECT_TRUE((*databases)[0].current);
  auto schemas = session->list_children((*databases)[0].ref);
  ASSERT_TRUE(schemas) << schemas.error().message;
  ASSERT_EQ(schemas->size(), 1u);
  EXPECT_EQ((*schemas)[0].ref.name, "PUBLIC");
  auto objects = session->list_children((*schemas)[0].ref);
  ASSERT_TRUE(objects) << objects.error().message;
  std::vector<std::string> names;
  for (const ObjectNode& n : *objects) names.push_back(n.ref.name);
  // Tables come first and views after them, by name within each group. BIG_CUSTOMERS is last for
  // that reason and not by its name.
  EXPECT_EQ(names, (std::vector<std::string>{"CUSTOMERS", "NUMBERS", "ORDERS", "BIG_CUSTOMERS"}));
  EXPECT_EQ((*objects)[3].ref.kind, ObjectKind::view);
  EXPECT_EQ((*objects)[0].row_estimate, 3u);

  const ObjectRef customers = (*objects)[0].ref;
  auto structure = session->describe_object(customers);
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_EQ(structure->columns.size(), 3u);
  EXPECT_EQ(structure->columns[0].name, "ID");
  EXPECT_TRUE(structure->columns[0].primary_key);
  // These columns identify a row for editing. Here they are the primary key.
  EXPECT_EQ(structure->row_identity, (std::vector<std::string>{"ID"}));
  EXPECT_FALSE(structure->columns[1].nullable);

  auto ddl = session->object_definition(customers);
  ASSERT_TRUE(ddl) << ddl.error().message;
  EXPECT_TRUE(ddl->starts_with("CREATE TABLE CUSTOMERS")) << *ddl;
  EXPECT_TRUE(ddl->ends_with(";\n")) << *ddl;

  // Without GET_DDL the table's DDL is built from its structure.
  fake.script(R"js({"SELECT GET_DDL(?, ?)": {"error": {"code": "002003", "message": "no such object"}}})js");
  // GET_DDL is scripted to fail, so the text now comes from the columns and constraints that
  // describe_object reads.
  auto built = session->object_definition(customers);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(*built,
            "CREATE TABLE PUBLIC.CUSTOMERS (\n  ID NUMBER(38,0) NOT NULL,\n  NAME VARCHAR NOT NULL,\n  CITY VARCHAR,\n"
            "  CONSTRAINT SYS_CONSTRAINT_PK_CUSTOMERS PRIMARY KEY (ID)\n);\n");
  // The fallback needs a structure to build from, and a function has none, so the missing GET_DDL
  // becomes an error that names it.
  ObjectRef function = customers;
  function.kind = ObjectKind::function;
  auto no_ddl = session->object_definition(function);
  ASSERT_FALSE(no_ddl);
  EXPECT_EQ(no_ddl.error().message, "This server does not provide definitions (GET_DDL).");
  ObjectRef schema_node = customers;
  schema_node.kind = ObjectKind::schema;
  // Refused for the kind of object, with a message of its own that does not blame the server.
  EXPECT_EQ(session->object_definition(schema_node).error().message, "This object has no definition.");

  // The search ignores case. One match is expected: the table CUSTOMERS, and not the view
  // BIG_CUSTOMERS, although its name holds the text too.
  auto found = session->search_objects("cust", 10);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ref.name, "CUSTOMERS");

  ObjectRef orders = customers;
  orders.name = "ORDERS";
  auto with_key = session->describe_object(orders);
  ASSERT_TRUE(with_key) << with_key.error().message;
  // Fixed order: primary key, unique, foreign key. The indexes below rely on it.
  ASSERT_EQ(with_key->constraints.size(), 3u);
  EXPECT_EQ(with_key->constraints[0].kind, ConstraintKind::primary_key);
  EXPECT_EQ(with_key->constraints[0].definition, "PRIMARY KEY (ORDER_ID)");
  EXPECT_EQ(with_key->constraints[1].kind, ConstraintKind::unique);
  EXPECT_EQ(with_key->constraints[1].definition, "UNIQUE (CUSTOMER_ID, AMOUNT)");
  // The foreign key is a constraint too, so a schema diff compares and adds it.
  EXPECT_EQ(with_key->constraints[2].kind, ConstraintKind::foreign_key);
  EXPECT_EQ(with_key->constraints[2].name, "FK_ORDERS_CUSTOMERS");
  EXPECT_EQ(with_key->constraints[2].definition, "FOREIGN KEY (CUSTOMER_ID) REFERENCES PUBLIC.CUSTOMERS (ID)");
  // The same foreign key also appears as a structured entry with its columns and target, for
  // callers that follow keys and do not compare text.
  ASSERT_EQ(with_key->foreign_keys.size(), 1u);
  EXPECT_EQ(with_key->foreign_keys[0].columns, (std::vector<std::string>{"CUSTOMER_ID"}));
  EXPECT_EQ(with_key->foreign_keys[0].target.name, "CUSTOMERS");
  EXPECT_EQ(with_key->foreign_keys[0].target_columns, (std::vector<std::string>{"ID"}));
  // Seen from the referenced side: CUSTOMERS uses nothing, while the foreign key of ORDERS makes
  // that table one of its users.
  auto dependencies = session->object_dependencies(customers);
  ASSERT_TRUE(dependencies) << dependencies.error().message;
  EXPECT_TRUE(dependencies->uses.empty());
  ASSERT_EQ(dependencies->used_by.size(), 1u);
  EXPECT_EQ(dependencies->used_by[0].object.name, "ORDERS");

  // A name that does not exist must be an error. An empty structure would look like a table
  // without columns.
  ObjectRef gone = customers;
  gone.name = "VANISHED";
  auto missing = session->describe_object(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(SnowflakeSession, TheSchemaModelHoldsTablesKeysAndForeignKeys) {
  SnowflakeFake fake;
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  // An empty database and no schema stand for those of the connection, which the DEMO and PUBLIC
  // checked below confirm.
  auto model = session->schema_model(std::string(), std::nullopt);
  ASSERT_TRUE(model) << model.error().message;
  std::vector<std::string> tables;
  for (const SchemaTable& t : model->tables) tables.push_back(t.object.name);
  // Sorted by name with views among the tables, unlike the explorer's order, so a table's kind
  // must be read from its reference.
  EXPECT_EQ(tables, (std::vector<std::string>{"BIG_CUSTOMERS", "CUSTOMERS", "NUMBERS", "ORDERS"}));
  EXPECT_EQ(model->tables[0].object.kind, ObjectKind::view);
  EXPECT_EQ(model->tables[0].object.database, "DEMO");
  const SchemaTable& orders = model->tables[3];
  ASSERT_EQ(orders.columns.size(), 3u);
  // Only ORDERS' own key column is marked, not same-named columns elsewhere.
  EXPECT_TRUE(orders.columns[0].primary_key);
  // CUSTOMER_ID is NOT NULL and part of a unique constraint, but neither makes it a primary key
  // column.
  EXPECT_FALSE(orders.columns[1].primary_key);
  EXPECT_FALSE(orders.columns[1].nullable);
  EXPECT_EQ(orders.columns[2].data_type, "NUMBER(38,2)");
  ASSERT_EQ(model->foreign_keys.size(), 1u);
  EXPECT_EQ(model->foreign_keys[0].source.name, "ORDERS");
  EXPECT_FALSE(model->truncated);
  // The foreign keys are read last and with one statement for the whole schema, so the number of
  // requests does not grow with the tables.
  EXPECT_EQ(body_of(fake.requests_to("/queries/v1/query-request").back()).find("sqlText")->as_string(),
            "SHOW IMPORTED KEYS IN SCHEMA \"DEMO\".\"PUBLIC\"");
}

// The kind is left at the default of ObjectRef, so the result is used here for tables.
ObjectRef demo_table(std::string name) {
  ObjectRef r;
  r.database = "DEMO";
  r.schema = "PUBLIC";
  r.name = std::move(name);
  return r;
}

// A side of a schema diff as the command reads it: the model's tables, each
// described.
std::vector<DiffTable> diff_side(SnowflakeSession& session) {
  std::vector<DiffTable> out;
  auto model = session.schema_model("DEMO", std::string("PUBLIC"));
  // A failed model is recorded and treated as having no tables. The loop is then skipped, and the
  // function can still return a value to its caller.
  if (!model) ADD_FAILURE() << model.error().message;
  for (const SchemaTable& t : model ? model->tables : std::vector<SchemaTable>{}) {
    // Views are in the model but are left out of this side of the comparison.
    if (t.object.kind != ObjectKind::table) continue;
    auto structure = session.describe_object(t.object);
    if (!structure) ADD_FAILURE() << structure.error().message;
    // A table that could not be described is left out after its failure is recorded, so the
    // dereference is reached only with a value. The structure is moved because it is not used
    // again.
    if (structure) out.push_back(DiffTable{std::move(*structure), {}});
  }
  return out;
}

TEST(SnowflakeSession, TheSchemaDiffScriptMakesTheTargetLikeTheSource) {
  SnowflakeFake source_fake;
  SnowflakeFake target_fake;
  // Three differences, one of each sort: a table the target lacks, a column it lacks, and a column
  // (LEGACY) that the source lacks and the script has to remove. They are the 3 items expected
  // below.
  source_fake.store("CREATE TABLE ITEMS (ITEM_ID NUMBER(10,0) NOT NULL, LABEL VARCHAR(40), PRIMARY KEY (ITEM_ID))");
  source_fake.store("ALTER TABLE ORDERS ADD COLUMN NOTE VARCHAR(200)");
  target_fake.store("ALTER TABLE CUSTOMERS ADD COLUMN LEGACY VARCHAR(10)");
  auto source = open_session(source_fake.connect_request());
  auto target = open_session(target_fake.connect_request());
  ASSERT_TRUE(source && target);
  // Both sides have the same address because the two fakes are separate servers with equal names.
  // The script can run on the target as it is.
  const DiffAddress address{"DEMO", "PUBLIC"};
  auto diff = compare_schema_models(snowflake_dialect(), diff_side(*source), diff_side(*target), address, address);
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(diff->items.size(), 3u);
  EXPECT_EQ(warning_texts(*diff), std::vector<std::string>{});
  EXPECT_NE(diff->sql.find("PRIMARY KEY (\"ITEM_ID\")"), std::string::npos) << diff->sql;
  // Run as the editor runs a script: statement by statement.
  for (const StatementInfo& statement : analyze_statements(diff->sql, Flavor::snowflake)) {
    // start and end are offsets into the script, with end past the last character, so their
    // difference is the length.
    const std::string sql = diff->sql.substr(statement.start, statement.end - statement.start);
    auto ran = target->execute(sql, {}, 5, 0);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().message;
  }
  // The target is read again after the script ran. An empty second diff proves more than the
  // script's text could: what was created reads back as equal to the source, types and constraints
  // included.
  auto again = compare_schema_models(snowflake_dialect(), diff_side(*source), diff_side(*target), address, address);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->items, std::vector<SchemaDiffItem>{});
  EXPECT_EQ(warning_texts(*again), std::vector<std::string>{});
  EXPECT_EQ(again->sql, "");
  auto items = target->describe_object(demo_table("ITEMS"));
  ASSERT_TRUE(items) << items.error().message;
  EXPECT_EQ(items->row_identity, std::vector<std::string>{"ITEM_ID"});
}

// A column numbered by a sequence of the source's schema is an identity
// column, so a new table numbers itself on the target instead of naming a
// sequence the target does not have.
TEST(SnowflakeSession, ASequenceDefaultIsAnIdentityColumn) {
  SnowflakeFake fake;
  // The first default names a sequence's next value and the second is an ordinary text, so the two
  // columns show where the line is drawn.
  fake.store("CREATE TABLE TICKETS (TICKET_ID NUMBER(38,0) NOT NULL DEFAULT 'DEMO.PUBLIC.TICKET_SEQ.NEXTVAL', "
             "STATE VARCHAR(10) DEFAULT 'open', PRIMARY KEY (TICKET_ID))");
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  auto structure = session->describe_object(demo_table("TICKETS"));
  ASSERT_TRUE(structure) << structure.error().message;
  ASSERT_EQ(structure->columns.size(), 2u);
  // Both flags are set together: the column is an identity and its value is produced by the
  // server.
  EXPECT_TRUE(structure->columns[0].identity && structure->columns[0].generated);
  EXPECT_FALSE(structure->columns[1].identity || structure->columns[1].generated);
  const std::vector<DiffTable> source{DiffTable{*structure, {}}};
  // The target side is empty, so the script consists of creating the table. The target address
  // differs in its schema, which must appear in the generated name.
  auto diff = compare_schema_models(snowflake_dialect(), source, {}, DiffAddress{"DEMO", "PUBLIC"},
                                    DiffAddress{"DEMO", "STAGING"});
  ASSERT_TRUE(diff) << diff.error().message;
  // IDENTITY(1,1) replaces the sequence default; keeping that default would point a table in
  // STAGING back at a sequence in PUBLIC.
  EXPECT_EQ(diff->sql,
            "CREATE TABLE \"DEMO\".\"STAGING\".\"TICKETS\" (\n  \"TICKET_ID\" NUMBER(38,0) IDENTITY(1,1) NOT NULL,\n"
            "  \"STATE\" VARCHAR(10) DEFAULT 'open',\n  PRIMARY KEY (\"TICKET_ID\")\n);\n");
}

TEST(SnowflakeSession, PlansAreTreesAndMeasuredPlansAreRefused) {
  SnowflakeFake fake;
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  // The closing semicolon is deliberate: the text is put after a prefix and sent as one statement,
  // and the request checked below no longer has it.
  auto plan = session->explain("SELECT ID, NAME FROM CUSTOMERS;", {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->plan.label, "query");
  // The sizes are asserted before the children are indexed, so a plan of another shape fails
  // cleanly.
  ASSERT_EQ(plan->plan.children.size(), 1u);
  EXPECT_EQ(plan->plan.children[0].label, "Result");
  ASSERT_EQ(plan->plan.children[0].children.size(), 1u);
  EXPECT_EQ(plan->plan.children[0].children[0].label, "TableScan");
  EXPECT_EQ(body_of(fake.requests_to("/queries/v1/query-request").back()).find("sqlText")->as_string(),
            "EXPLAIN USING JSON SELECT ID, NAME FROM CUSTOMERS");
  // The third argument asks for a plan with measured figures. That is refused as unsupported, not
  // answered with an estimated plan that could be taken for a measured one.
  auto analyzed = session->explain("SELECT 1", {}, true, 0);
  ASSERT_FALSE(analyzed);
  EXPECT_EQ(analyzed.error().kind, ErrorKind::unsupported);
}

TEST(SnowflakeSession, StreamsWholeResultsAndClosesItsLogins) {
  // 50 rows come in the reply and the other 4450 in chunks of 200, the last one partly filled.
  // Neither size divides evenly into the batches, so those must be gathered across chunks.
  SnowflakeFake fake({"--first-rows", "50", "--chunk-rows", "200", "--numbers", "4500"});
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  std::vector<std::size_t> batches;
  std::vector<std::string> seen;
  auto streamed = session->stream_rows("", "SELECT N FROM NUMBERS ORDER BY N", {},
                                       [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
                                         EXPECT_EQ(columns.size(), 1u);
                                         batches.push_back(rows.size());
                                         for (const std::string& n : first_column(rows)) seen.push_back(n);
                                         return {};
                                       });
  ASSERT_TRUE(streamed) << streamed.error().message;
  // Batches are filled up to kBatchRows, which is 2000, whatever the chunks' size: 2000 + 2000 +
  // 500 = 4500.
  EXPECT_EQ(batches, (std::vector<std::size_t>{2000, 2000, 500}));
  EXPECT_EQ(seen, numbers(1, 4500));

  // Closing ends both logins; the session then refuses to send.
  ASSERT_TRUE(session->apply_changes("", planned_source({})));
  fake.reset();
  ASSERT_TRUE(session->close());
  EXPECT_EQ(fake.requests_to("/session").size(), 2u);
  auto after = session->execute("SELECT 1", {}, 1, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "The session is closed.");
  // A second close succeeds and sends nothing, so callers may close a session without tracking
  // whether that was done before.
  fake.reset();
  ASSERT_TRUE(session->close());
  EXPECT_TRUE(fake.requests_to("/session").empty());
}

TEST(SnowflakeSession, LongTextsAreCutInTheEditorAndWholeInExports) {
  SnowflakeFake fake;
  auto session = open_session(fake.connect_request());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("CREATE TABLE BIG (T TEXT)", {}, 1, 0));
  // Makes a text of 10485760 characters (10 times 1024 times 1024) inside the store, so that it
  // need not be sent as part of the statement.
  ASSERT_TRUE(session->execute("INSERT INTO BIG VALUES (printf('%.*c', 10485760, 'x'))", {}, 1, 0));
  auto shown = session->execute("SELECT T FROM BIG", {}, 10, 0);
  ASSERT_TRUE(shown) << shown.error().message;
  // Points into the page held by `shown` and is null when the cell is not a text, hence the check
  // before its use.
  const auto* cut = std::get_if<Cell::Text>(&shown->page->rows.at(0).at(0).data);
  ASSERT_NE(cut, nullptr);
  // The editor keeps the first 262144 characters and sets the flag, so a cut value can be told
  // from one that really has that length.
  EXPECT_EQ(cut->value.size(), kEditorTextLimit);
  EXPECT_EQ(cut->truncated, true);
  // Stays 0 if no text cell reaches the sink, so an empty export cannot pass the check on the
  // length.
  std::size_t whole = 0;
  auto exported = session->stream_rows("", "SELECT T FROM BIG", {},
                                       [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
                                         for (const CellRow& row : rows) {
                                           if (const auto* t = std::get_if<Cell::Text>(&row.at(0).data)) whole = t->value.size();
                                         }
                                         return {};
                                       });
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(whole, 10485760u);
}

TEST(SnowflakeFactory, TestConnectionAnswersTheServerAndEndsItsLogin) {
  SnowflakeFake fake;
  SnowflakeFactory factory;
  auto info = factory.test_connection(fake.connect_request());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "Snowflake 9.1.0");
  // The login made for the test is ended again. Without that, each test of a connection would
  // leave a session open on the server.
  EXPECT_EQ(fake.requests_to("/session").size(), 1u);
  EXPECT_TRUE(factory.capabilities().schema_diff);
  EXPECT_TRUE(factory.capabilities().explorer);
}

// A grid save the server takes and never answers ends at the statement
// time-out the user set, or at once when cancelled, the cancel's own
// connection stalled too.
TEST(SnowflakeSession, ASaveTheServerNeverAnswersEndsAtTheStatementTimeOutOrAtACancel) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
    SnowflakeFake fake;
    // The proxy stands between session and fake with no delay of its own at first, so that the
    // link can be stalled later while both ends stay up.
    auto link = std::make_unique<cv::testing::LatencyProxy>("127.0.0.1", static_cast<std::uint16_t>(fake.port()), 0ms);
    ConnectRequest request = fake.connect_request();
    // Set before the session opens, so the main login, the edit login and the cancel's connection
    // all go through the proxy.
    request.config.port = link->port();
    auto session = open_session(request);
    ASSERT_TRUE(session);
    // The same call serves for the save that works and for the one that is held, so the stalled
    // link is the only difference between them.
    const auto save = [&] {
      return session->apply_changes_within(
          "", planned_source({planned("UPDATE CUSTOMERS SET CITY = ? WHERE ID = ?", {json::Value("Held"), json::Value(1)}, 1)}),
          cv::testing::kHeldSaveTimeoutSecs);
    };
    // The edit login is made then, before the stall.
    ASSERT_TRUE(save()) << "the save before the stall";
    if (!cancelled) {
      // Nobody cancels in this round, so the limit given to apply_changes_within has to end the
      // save.
      EXPECT_EQ(cv::testing::held_save_error(link, save).message, "Snowflake did not answer in time.");
      continue;
    }
    // The cancel runs while the link is stalled. It must end the save from this side, because no
    // request to the server can get through to do so.
    const AppError error = cv::testing::held_save_error(link, save, [&] { return session->cancel(); });
    EXPECT_EQ(error.message, "The statement was cancelled.");
    // The detail states the outcome for the data as well, since "cancelled" alone would leave the
    // user unsure whether the edit took effect.
    EXPECT_EQ(error.detail, "Nothing was saved.");
  }
}

}  // namespace
}  // namespace cv::snowflake
