// DynamoDB sessions against the stand-in server: connect and its failures,
// statements with paging, retries and unknown outcomes, cancel and time
// limits, client-side transactions, whole results, and the catalog.
#include "engines/dynamodb/session.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "core/cell.hpp"
#include "core/engine/read_timeout.hpp"
#include "engines/dynamodb/client.hpp"
#include "engines/dynamodb/factory.hpp"
#include "engines/dynamodb/front_env.hpp"

namespace cv::dynamodb {
namespace {

using namespace std::chrono_literals;

// A cell without display text, such as NULL, reads as the word "<null>", so a failed comparison
// prints something visible instead of dereferencing an empty optional.
std::string cell_text(const Cell& cell) { return cell_display_text(cell).value_or("<null>"); }

std::vector<std::string> column_names(const std::vector<ColumnMeta>& columns) {
  std::vector<std::string> names;
  for (const ColumnMeta& c : columns) names.push_back(c.name);
  return names;
}

using DynamoSessionTest = DynamoFront;

// Connecting without opening a session has to reach the service once and report the region as the
// database name, since DynamoDB has no databases of its own.
TEST_F(DynamoSessionTest, ConnectsToALocalEndpointWithTestKeys) {
  DynamoFactory factory;
  Result<ServerInfo> info = factory.test_connection(request());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "DynamoDB Local");
  EXPECT_EQ(info->database, "eu-west-1");
  EXPECT_EQ(info->user, kTestKeyId);
  // The TLS details are optional, and over plain HTTP there are none, so this asks for absence and
  // not for a false flag.
  EXPECT_FALSE(info->tls);
  // Comparing the whole list also catches a second request. The probe asks ListTables for one
  // name, which keeps it cheap in a region with many tables.
  EXPECT_EQ(operations(), std::vector<std::string>{"ListTables"});
  EXPECT_EQ(bodies("ListTables").at(0), parsed(R"({"Limit":1})"));
}

// Each refusal has its own service code, but all three must arrive as the auth kind together with
// advice that fits the cause. An expired token gets different advice from a wrong key.
TEST_F(DynamoSessionTest, RefusedSignInsSayWhatToCheck) {
  struct Case {
    std::string key_id, secret;
    std::string code;
    std::string action_start;
  };
  // The password field takes either the bare secret, as in the first two rows, or a JSON document
  // that also carries a session token, as in the third.
  const Case cases[] = {
      {kTestKeyId, "not-the-secret", "InvalidSignatureException", "Check the access key ID"},
      {"AKIDNOBODY", kTestSecret, "UnrecognizedClientException", "Check the access key ID"},
      {"AKIDCVEXPIRED", R"({"AccessKeyId":"AKIDCVEXPIRED","SecretAccessKey":"cv-expired-secret-key","SessionToken":"cv-expired-token"})",
       "ExpiredTokenException", "The temporary credentials expired."},
  };
  DynamoFactory factory;
  for (const Case& c : cases) {
    Result<ServerInfo> info = factory.test_connection(request(c.key_id, c.secret));
    ASSERT_FALSE(info) << c.code;
    EXPECT_EQ(info.error().kind, ErrorKind::auth) << c.code << ": " << info.error().message;
    EXPECT_EQ(info.error().code, c.code);
    EXPECT_TRUE(info.error().action && info.error().action->starts_with(c.action_start)) << c.code;
    // The secret must not show up in the text a user may copy. Only the first row sends this
    // string, so that row is where the check can fail.
    EXPECT_EQ(info.error().message.find("not-the-secret"), std::string::npos);
  }
  // A session token the front knows passes.
  EXPECT_TRUE(factory.test_connection(request(
      "AKIDCVSESSION", R"({"AccessKeyId":"AKIDCVSESSION","SecretAccessKey":"cv-session-secret-key","SessionToken":"cv-session-token"})")));
}

TEST_F(DynamoSessionTest, ARefusedPortIsANetworkFailureReportedAtOnce) {
  // The request is built while the front still runs; after the stop nothing listens at the address
  // it names.
  ConnectRequest r = request();
  front_->stop();
  const auto start = std::chrono::steady_clock::now();
  Result<ServerInfo> info = DynamoFactory().test_connection(r);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::network) << info.error().message;
  // Two seconds leaves no room for sitting out a connect time-out or for a long series of retries
  // against a port that refuses.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The cause is a local file, yet the kind is tls. The message prefix proves that the failure came
// from reading the file and not from a handshake.
TEST_F(DynamoSessionTest, AMissingCaFileIsATlsError) {
  ConnectRequest r = request();
  r.config.ssl_mode = SslMode::verify_full;
  r.config.tls_files.ca_file = "/nonexistent/ca.pem";
  Result<ServerInfo> info = DynamoFactory().test_connection(r);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::tls);
  EXPECT_TRUE(info.error().message.starts_with("Could not read the CA file: ")) << info.error().message;
}

// The front's https port with a test CA and a certificate for localhost only.
class DynamoTlsTest : public DynamoFront {
 protected:
  // Replaces the base SetUp without calling it, so the front is started once, with the TLS
  // arguments.
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/cv-dynamo-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    tls_dir_ = dir;
    start({"--watch-stdin", "--tls-dir", tls_dir_});
  }
  void TearDown() override { std::filesystem::remove_all(tls_dir_); }
  std::string tls_dir_;
};

TEST_F(DynamoTlsTest, CertificateChecksFollowTheSslMode) {
  struct Case {
    std::string host;
    SslMode mode;
    bool with_ca;
    std::optional<bool> verified;  // none: refused as a TLS failure
  };
  const Case cases[] = {
      {"localhost", SslMode::verify_full, true, true},
      {"127.0.0.1", SslMode::verify_full, true, std::nullopt},
      {"127.0.0.1", SslMode::verify_ca, true, true},
      {"127.0.0.1", SslMode::require, false, false},
      {"localhost", SslMode::verify_full, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::string(ssl_mode_name(c.mode)));
    ConnectRequest r = request();
    r.config.host = c.host;
    r.config.port = static_cast<std::uint16_t>(tls_port());
    r.config.ssl_mode = c.mode;
    if (c.with_ca) r.config.tls_files.ca_file = tls_dir_ + "/ca.crt";
    Result<ServerInfo> info = DynamoFactory().test_connection(r);
    // This tests whether the optional holds a value, not what the value is. The require row holds
    // false and must go on to the success checks below, where verified is compared with it.
    if (!c.verified) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().kind, ErrorKind::tls) << info.error().message;
      continue;
    }
    ASSERT_TRUE(info) << info.error().message;
    // An assertion that stops the test, because the next lines dereference the optional.
    ASSERT_TRUE(info->tls);
    EXPECT_EQ(info->tls->verified, *c.verified);
    EXPECT_EQ(info->tls->mode, c.mode);
    EXPECT_EQ(info->version, "DynamoDB Local");
  }
}

// Follows one result from the first page to its end, then asks once more. It ties together the
// text that is sent, the fixed set of columns and the closing of the open result.
TEST_F(DynamoSessionTest, SelectsPageThroughNextTokenWithTheColumnsOfTheFirstPage) {
  auto session = open_session();
  create_table(*session, "pages");
  fill(*session, "pages", 24);
  // A 25th item with an attribute of its own. When it arrives on a later page it must not widen
  // the grid, whose columns the first page has settled.
  run(*session, R"(INSERT INTO "pages" VALUE {'pk': 'k999', 'extra': 'late'})");

  StatementResult first = run(*session, R"(SELECT * FROM "pages";;)", 10);
  ASSERT_TRUE(first.page);
  EXPECT_EQ(first.page->rows.size(), 10u);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.command_tag, "SELECT");
  ASSERT_EQ(first.notices.size(), 1u);
  EXPECT_EQ(first.notices[0],
            "Columns come from the first 10 items; open the table in the Documents view to see every attribute.");
  const std::vector<json::Value> sent = bodies("ExecuteStatement");
  ASSERT_FALSE(sent.empty());
  // The two trailing semicolons are gone from the text sent, and the row limit travels as Limit,
  // so the service does not read more items than the page shows.
  EXPECT_EQ(sent.back(), parsed(R"({"Statement":"SELECT * FROM \"pages\"","Limit":10})"));

  std::size_t rows = first.page->rows.size();
  bool more = true;
  while (more) {
    Result<RowsPage> page = session->fetch_more(10);
    ASSERT_TRUE(page) << page.error().message;
    // Rows of later pages must have as many cells as the first page has columns, or the grid could
    // not line them up.
    for (const CellRow& row : page->rows) EXPECT_EQ(row.size(), first.page->columns.size());
    rows += page->rows.size();
    more = page->has_more;
  }
  // 24 filled items and the late one: pages of 10, 10 and 5.
  EXPECT_EQ(rows, 25u);
  // Once the last page is handed out the open result is gone, so a further fetch is an error and
  // not an empty page.
  Result<RowsPage> after = session->fetch_more(10);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "No more rows: the result was closed by a newer query.");
}

// A service whose pages hold their items and name as the next page the one
// they were sent is refused at the second page, not followed without end:
// in the editor, the grid, an export and the document view.
TEST_F(DynamoSessionTest, APageHoldingItemsThatNamesItselfIsRefused) {
  auto session = open_session();
  create_table(*session, "looped");
  fill(*session, "looped", 3);
  struct Case {
    const char* name;
    std::function<Result<void>()> read;
  };
  const Case cases[] = {
      {"the editor's page", [&]() -> Result<void> {
         // The limit of 10 is more than the 3 items of the first page, so execute itself asks for
         // a second page and meets the repeated token there.
         CV_TRY(session->execute(R"(SELECT * FROM "looped")", {}, 10, 0));
         return {};
       }},
      {"the grid's next page", [&]() -> Result<void> {
         // Here the first page fills the limit of 3, so execute succeeds and the repeat shows up
         // in fetch_more. The token history therefore has to survive between the two calls.
         CV_TRY(session->execute(R"(SELECT * FROM "looped")", {}, 3, 0));
         CV_TRY(session->fetch_more(3));
         return {};
       }},
      {"an export", [&]() -> Result<void> {
         std::size_t written = 0;
         Result<void> streamed = session->stream_rows(
             "", R"(SELECT * FROM "looped")", {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
               written += rows.size();
               return {};
             });
         // The page that names itself is not written.
         EXPECT_EQ(written, 3u);
         return streamed;
       }},
      {"the document view", [&]() -> Result<void> {
         FindRequest request;
         request.object = ObjectRef{ObjectKind::table, "eu-west-1", std::nullopt, "looped", std::nullopt};
         request.limit = 10;
         CV_TRY(session->find(request));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filling the table may have sent statements as well, so requests are counted as a difference
    // from this point.
    const std::size_t before = bodies("ExecuteStatement").size();
    // Fifty repeats are far more than the two requests allowed, yet finite, so a reader that keeps
    // following fails on the count below and does not hang the test.
    set_switches(R"({"same_token":50,"ops":["ExecuteStatement"]})");
    const Result<void> read = c.read();
    // One request to get the token and one to see it come back. A third would mean the repeat was
    // not noticed at once.
    EXPECT_EQ(bodies("ExecuteStatement").size() - before, 2u);
    EXPECT_FALSE(read);
    // A read that wrongly succeeds has no error to inspect, so the loop records the failure and
    // moves on to the next reader.
    if (read) continue;
    EXPECT_EQ(read.error().kind, ErrorKind::server);
    EXPECT_EQ(read.error().message, "DynamoDB answered with the page it was asked for again.");
  }
  set_switches("{}");
}

// Items in one table need not share attributes. A filtered read shows the attributes of its own
// item, and a full read must show the union of both.
TEST_F(DynamoSessionTest, ItemsOfDifferentShapesShareOneGrid) {
  auto session = open_session();
  create_table(*session, "shapes");
  run(*session, R"(INSERT INTO "shapes" VALUE {'pk': 'a', 'b': 1})");
  run(*session, R"(INSERT INTO "shapes" VALUE {'pk': 'b', 'c': 'x'})");
  StatementResult result = run(*session, R"(SELECT * FROM "shapes" WHERE pk = ?)", 100, {json::Value("a")});
  ASSERT_TRUE(result.page);
  ASSERT_EQ(result.page->rows.size(), 1u);
  EXPECT_EQ(cell_text(result.page->rows[0][1]), "1");
  EXPECT_FALSE(result.has_more);
  StatementResult all = run(*session, R"(SELECT * FROM "shapes")");
  ASSERT_TRUE(all.page);
  EXPECT_EQ(all.page->rows.size(), 2u);
  const auto names = column_names(all.page->columns);
  // Names are looked up one by one because the test asks only that each attribute has a column,
  // not where the column stands.
  for (const char* name : {"pk", "b", "c"}) EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// An insert that succeeds has written one item, so its count is certain. A delete succeeds whether
// or not the key existed, so the count stays empty and a notice explains why.
TEST_F(DynamoSessionTest, WritesCountOneButDeletesSayTheServiceDoesNotTell) {
  auto session = open_session();
  create_table(*session, "writes");
  StatementResult inserted = run(*session, R"(INSERT INTO "writes" VALUE {'pk': 'a', 'n': 1})");
  EXPECT_EQ(inserted.affected_rows, 1u);
  EXPECT_FALSE(inserted.page);
  // The key does not exist, yet the statement succeeds, which is why a count of 1 would be a false
  // claim.
  StatementResult deleted = run(*session, R"(DELETE FROM "writes" WHERE pk = 'missing')");
  EXPECT_FALSE(deleted.affected_rows);
  EXPECT_EQ(deleted.notices, std::vector<std::string>{"DynamoDB does not report whether an item was deleted."});
  Result<StatementResult> duplicate = session->execute(R"(INSERT INTO "writes" VALUE {'pk': 'a'})", {}, 10, 0);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, "DuplicateItemException");
}

// Draws the line between text that holds no statement, which leaves the open result alone, and a
// real statement, which closes it even when it fails.
TEST_F(DynamoSessionTest, NoStatementKeepsTheOpenResult) {
  auto session = open_session();
  create_table(*session, "keep");
  fill(*session, "keep", 3);
  // One row of three leaves a next page behind, which the later fetches need.
  StatementResult first = run(*session, R"(SELECT * FROM "keep")", 1);
  ASSERT_TRUE(first.has_more);
  // Only separators and spaces: refused before the open result is touched, as the fetch that
  // follows shows.
  Result<StatementResult> none = session->execute(" ; ;", {}, 10, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "There is no statement to run.");
  EXPECT_TRUE(session->fetch_more(1));
  // A statement that fails still closes the result.
  EXPECT_FALSE(session->execute(R"(SELECT * FROM "no_such_table")", {}, 10, 0));
  EXPECT_FALSE(session->fetch_more(1));
}

TEST_F(DynamoSessionTest, ReadOnlyConnectionsRefuseWritesEvenInATransaction) {
  ConnectRequest r = request();
  r.config.read_only = true;
  auto session = open_session(r);
  create_table(*session, "ro_t");
  run(*session, "BEGIN");
  // The refusal comes when the write is entered, not at COMMIT, so the user learns of it next to
  // the statement that caused it.
  Result<StatementResult> write = session->execute(R"(INSERT INTO "ro_t" VALUE {'pk': 'a'})", {}, 10, 0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ErrorKind::permission);
  EXPECT_EQ(write.error().message, "This connection is read-only.");
  // The refused write never entered the queue, so the commit finds it empty and succeeds with a
  // notice.
  EXPECT_EQ(run(*session, "COMMIT").notices, std::vector<std::string>{"Nothing to commit."});
}

// Counts attempts on the server's side, because a result alone does not show how many requests it
// took.
TEST_F(DynamoSessionTest, ThrottlingIsRetriedUpToFiveAttempts) {
  struct Case {
    const char* switches;
    int attempts;
    std::optional<std::string> code;  // none: served
  };
  // With 4 throttled replies the fifth attempt is served; with 5 the fifth is refused as well and
  // its code is reported. One 503 page costs one retry, 2 attempts in all. A plain-text 429 is not
  // retried, and since it carries no service code the HTTP status stands in for it.
  const Case cases[] = {
      {R"({"throttle":4,"ops":["ExecuteStatement"]})", 5, std::nullopt},
      {R"({"throttle":5,"ops":["ExecuteStatement"]})", 5, "ThrottlingException"},
      {R"({"html503":1,"ops":["ExecuteStatement"]})", 2, std::nullopt},
      {R"({"text429":1,"ops":["ExecuteStatement"]})", 1, "HTTP 429"},
  };
  auto session = open_session();
  create_table(*session, "throttled");
  for (const Case& c : cases) {
    const std::size_t before = bodies("ExecuteStatement").size();
    set_switches(c.switches);
    Result<StatementResult> result = session->execute(R"(SELECT * FROM "throttled")", {}, 10, 0);
    EXPECT_EQ(bodies("ExecuteStatement").size() - before, static_cast<std::size_t>(c.attempts)) << c.switches;
    if (c.code) {
      ASSERT_FALSE(result) << c.switches;
      EXPECT_EQ(result.error().code, c.code) << c.switches;
    } else {
      // The streamed text is evaluated only when the expectation fails, which is when the result
      // does hold an error.
      EXPECT_TRUE(result) << c.switches << ": " << result.error().message;
    }
  }
}

// A single write whose reply is a server failure may have taken effect. Sending it again could
// apply it twice, so it is reported as uncertain instead.
TEST_F(DynamoSessionTest, AWriteAfterAServerFailureIsNotReplayed) {
  auto session = open_session();
  create_table(*session, "counter");
  run(*session, R"(INSERT INTO "counter" VALUE {'pk': 'c', 'n': 0})");
  set_switches(R"({"fail500_after":1,"ops":["ExecuteStatement"]})");
  const std::size_t before = bodies("ExecuteStatement").size();
  // Adding to a counter is not idempotent, so a replay would be visible: n would end at 2.
  Result<StatementResult> update = session->execute(R"(UPDATE "counter" SET n = n + 1 WHERE pk = 'c')", {}, 10, 0);
  ASSERT_FALSE(update);
  EXPECT_EQ(bodies("ExecuteStatement").size() - before, 1u);
  // The detail tells the user that the outcome is unknown; the error alone would read as though
  // nothing had been written.
  EXPECT_EQ(update.error().detail, std::string(kMayHaveApplied));
  StatementResult read = run(*session, R"(SELECT n FROM "counter" WHERE pk = 'c')");
  ASSERT_TRUE(read.page);
  // The value is 1, so the write was applied although the service answered with a failure, and it
  // was applied once.
  EXPECT_EQ(cell_text(read.page->rows.at(0).at(0)), "1");
}

// DynamoDB has no open transaction to hold on its side. Writes after BEGIN wait in the session,
// reads go out at once, and COMMIT sends the queue as one ExecuteTransaction.
TEST_F(DynamoSessionTest, TransactionsQueueWritesAndCommitThemTogether) {
  auto session = open_session();
  create_table(*session, "tx_t");
  // Keywords match in lower case too, and the command tag is the first word in capitals.
  EXPECT_EQ(run(*session, "start transaction").command_tag, "START");
  Result<StatementResult> twice = session->execute("BEGIN", {}, 10, 0);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "A transaction is already open.");
  // Taken before the two inserts, so the equality further down proves that queueing sends nothing
  // to the service.
  const std::size_t sent = bodies("ExecuteStatement").size();
  StatementResult queued = run(*session, R"(INSERT INTO "tx_t" VALUE {'pk': 'a', 'v': ?})", 10, {json::Value("1")});
  EXPECT_EQ(queued.notices, std::vector<std::string>{"Queued; runs at COMMIT."});
  run(*session, R"(INSERT INTO "tx_t" VALUE {'pk': 'b'})");
  EXPECT_EQ(bodies("ExecuteStatement").size(), sent);
  StatementResult read = run(*session, R"(SELECT * FROM "tx_t")");
  EXPECT_EQ(read.notices.at(0), "This read ran at once; queued writes are not visible until COMMIT.");
  // The queued items must not appear. The test accepts both an absent page and a page without
  // rows, because an empty table has no attributes to make columns from.
  EXPECT_TRUE(!read.page || read.page->rows.empty());
  StatementResult commit = run(*session, "COMMIT");
  EXPECT_EQ(commit.affected_rows, 2u);
  EXPECT_EQ(commit.notices, std::vector<std::string>{"2 statements committed in one transaction."});
  const std::vector<json::Value> transactions = bodies("ExecuteTransaction");
  ASSERT_EQ(transactions.size(), 1u);
  const json::Value* statements = transactions[0].find("TransactStatements");
  ASSERT_TRUE(statements && statements->as_array().size() == 2);
  // The queued parameter goes out as DynamoDB's number type, whose wire form carries the digits as
  // a string.
  EXPECT_EQ(*statements->as_array()[0].find("Parameters"), parsed(R"([{"N":"1"}])"));
  // A statement without parameters leaves the member out instead of sending an empty list.
  EXPECT_FALSE(statements->as_array()[1].find("Parameters"));
  ASSERT_TRUE(transactions[0].find("ClientRequestToken"));
  StatementResult after = run(*session, R"(SELECT * FROM "tx_t")");
  ASSERT_TRUE(after.page);
  EXPECT_EQ(after.page->rows.size(), 2u);
  // With no transaction open, ROLLBACK still succeeds and reports that it discarded nothing.
  EXPECT_EQ(run(*session, "ROLLBACK").notices, std::vector<std::string>{"0 queued statements discarded."});
  // Other transaction commands are refused by name, in capitals however they were typed.
  Result<StatementResult> other = session->execute("savepoint a", {}, 10, 0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "DynamoDB does not support `SAVEPOINT`.");
}

// ExecuteTransaction applies everything or nothing. The error has to name the statement at fault,
// and the session must not keep a queue that was already refused.
TEST_F(DynamoSessionTest, ARefusedCommitNamesTheStatementAndAppliesNothing) {
  auto session = open_session();
  create_table(*session, "tx_refused");
  run(*session, R"(INSERT INTO "tx_refused" VALUE {'pk': 'taken'})");
  run(*session, "BEGIN");
  run(*session, R"(INSERT INTO "tx_refused" VALUE {'pk': 'new'})");
  // This key exists already, so the second statement fails while the first would have succeeded on
  // its own.
  run(*session, R"(INSERT INTO "tx_refused" VALUE {'pk': 'taken'})");
  Result<StatementResult> commit = session->execute("COMMIT", {}, 10, 0);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().kind, ErrorKind::constraint);
  // Statements are numbered from 1 in the order they were queued, so the second one is called
  // statement 2.
  EXPECT_NE(commit.error().message.find("statement 2: DuplicateItem"), std::string::npos) << commit.error().message;
  // The service said that it applied nothing, so there is no doubt to report and the detail stays
  // empty.
  EXPECT_FALSE(commit.error().detail);
  EXPECT_TRUE(commit.error().transaction_lost);
  // The refused commit also emptied the queue. Without that a second COMMIT would send the same
  // failing writes again.
  EXPECT_EQ(run(*session, "COMMIT").notices, std::vector<std::string>{"Nothing to commit."});
  StatementResult rows = run(*session, R"(SELECT * FROM "tx_refused")");
  ASSERT_TRUE(rows.page);
  // One row is the item inserted before BEGIN. Two would mean that the first queued insert had
  // been applied without the second.
  EXPECT_EQ(rows.page->rows.size(), 1u);
}

// Unlike a single write, a commit may be sent again after a server failure, because it carries a
// ClientRequestToken by which the service recognises the repeat.
TEST_F(DynamoSessionTest, ACommitRetriedAfterAServerFailureIsAppliedOnce) {
  auto session = open_session();
  create_table(*session, "tx_retry");
  run(*session, R"(INSERT INTO "tx_retry" VALUE {'pk': 'c', 'n': 0})");
  run(*session, "BEGIN");
  run(*session, R"(UPDATE "tx_retry" SET n = n + 1 WHERE pk = 'c')");
  set_switches(R"({"fail500_after":1,"ops":["ExecuteTransaction"]})");
  StatementResult commit = run(*session, "COMMIT");
  EXPECT_EQ(commit.affected_rows, 1u);
  const std::vector<json::Value> sent = bodies("ExecuteTransaction");
  ASSERT_EQ(sent.size(), 2u);
  // Both requests must carry the same token. With a fresh one the service would treat the second
  // as a new transaction and raise n to 2.
  EXPECT_EQ(*sent[0].find("ClientRequestToken"), *sent[1].find("ClientRequestToken"));
  StatementResult read = run(*session, R"(SELECT n FROM "tx_retry")");
  ASSERT_TRUE(read.page);
  EXPECT_EQ(cell_text(read.page->rows.at(0).at(0)), "1");
}

// Shows that the limit is checked while queueing and that reaching it does not spoil the writes
// already held.
TEST_F(DynamoSessionTest, TheHundredAndFirstQueuedWriteIsRefused) {
  auto session = open_session();
  create_table(*session, "tx_full");
  run(*session, "BEGIN");
  // Keys k0 to k99 are distinct, so none of the 100 inserts can collide and the later commit can
  // succeed as a whole.
  for (int i = 0; i < 100; ++i) run(*session, "INSERT INTO \"tx_full\" VALUE {'pk': 'k" + std::to_string(i) + "'}");
  Result<StatementResult> extra = session->execute(R"(INSERT INTO "tx_full" VALUE {'pk': 'x'})", {}, 10, 0);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message, "DynamoDB transactions hold at most 100 statements.");
  // The refused statement was not added and the transaction stayed open: 100 writes are committed,
  // not 101 and not 0.
  EXPECT_EQ(run(*session, "COMMIT").affected_rows, 100u);
}

// A held request can be ended by cancel or by the time limit, with a different error kind and
// message for each. A write must also say that it may have been applied.
TEST_F(DynamoSessionTest, CancelAndTheTimeLimitStopAHeldStatement) {
  auto session = open_session();
  create_table(*session, "held");
  struct Case {
    bool write;
    std::uint32_t timeout_secs;
    ErrorKind kind;
  };
  const Case cases[] = {
      {false, 0, ErrorKind::cancelled},
      {false, 1, ErrorKind::timeout},
      {true, 0, ErrorKind::cancelled},
  };
  for (const Case& c : cases) {
    // The hold of 8 s is twice the bound checked below, so a call that merely waits for the reply
    // cannot pass.
    set_switches(R"({"hold_ms":8000,"hold_count":1,"ops":["ExecuteStatement"]})");
    const std::string sql = c.write ? R"(INSERT INTO "held" VALUE {'pk': 'w'})" : R"(SELECT * FROM "held")";
    // Filled by the runner thread and read only after join, which orders the two accesses without
    // a lock.
    std::optional<Result<StatementResult>> outcome;
    const auto start = std::chrono::steady_clock::now();
    std::thread runner([&] { outcome = session->execute(sql, {}, 10, c.timeout_secs); });
    if (c.kind == ErrorKind::cancelled) {
      while (!session->statement_running()) std::this_thread::sleep_for(5ms);
      // The call counts as running before its request need have reached the server. The pause
      // makes it likely that cancel meets a request in flight.
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(session->cancel());
    }
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << sql;
    ASSERT_TRUE(outcome && !*outcome) << sql;
    const AppError& error = outcome->error();
    EXPECT_EQ(error.kind, c.kind) << sql << ": " << error.message;
    EXPECT_EQ(error.message, c.kind == ErrorKind::timeout ? "The statement ran longer than 1 s; the wait for DynamoDB's answer was stopped."
                                                          : "The statement was cancelled.");
    // Only the write leaves doubt about what happened at the service; a stopped read changed
    // nothing.
    EXPECT_EQ(error.detail.has_value(), c.write) << sql;
  }
  // Each call must take itself off the running count, also when it ends with an error. A count
  // left above zero would show the session as busy for good.
  EXPECT_FALSE(session->statement_running());
}

// An export whose page read stops answering ends as soon as cancel() is
// called from another thread.
TEST_F(DynamoSessionTest, CancelEndsAnExportWhosePageReadIsHeld) {
  auto session = open_session();
  create_table(*session, "held");
  set_switches(R"({"hold_ms":8000,"hold_count":1,"ops":["ExecuteStatement"]})");
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  std::optional<Result<void>> outcome;
  std::chrono::steady_clock::time_point ended_at;
  std::thread runner([&] {
    outcome = session->stream_rows("", R"(SELECT * FROM "held")", {}, sink);
    ended_at = std::chrono::steady_clock::now();
  });
  // Held 8 s: a read that does not listen to cancel is seen to run past it.
  const auto asked_by = std::chrono::steady_clock::now() + 2s;
  // Bounded, so an export that is not counted as running makes the test fail on its later checks
  // and does not loop forever.
  while (!session->statement_running() && std::chrono::steady_clock::now() < asked_by) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(session->cancel());
  runner.join();
  // Measured from the cancel to the moment stream_rows returned, so the waits before the cancel do
  // not use up the bound.
  EXPECT_LT(ended_at - cancelled_at, 1s);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::cancelled);
  EXPECT_FALSE(session->statement_running());
}

// The reads of the data view and the explorer, on a fresh session or one
// whose statements ran, on a service that holds its reply or trickles it.
struct HeldRead {
  const char* name;
  const char* switches;
  // Runs a statement first, so the session knows its time-out.
  bool ran_before;
  std::function<Result<void>(DynamoSession&, std::uint32_t timeout_secs)> read;
};

const ObjectRef kHeldTable{ObjectKind::table, "eu-west-1", std::nullopt, "held", std::nullopt};

// Builds the table shared by the time-out test and the cancel test. Each read takes the time-out
// the way its command receives it: as an argument, through a scope, or from the statement that ran
// before.
std::vector<HeldRead> held_reads() {
  const auto page = [](DynamoSession& s, std::uint32_t secs) -> Result<void> {
    CV_TRY(s.query_page_within("eu-west-1", R"(SELECT * FROM "held")", {}, CellLimits{4096, 16}, secs));
    return {};
  };
  // list_children has no time-out argument and this read sets no scope, so the seconds are
  // ignored. Its limit comes from the statement run first, hence ran_before in its row.
  const auto children = [](DynamoSession& s, std::uint32_t) -> Result<void> {
    CV_TRY(s.list_children(ObjectRef{ObjectKind::database, "eu-west-1", std::nullopt, "eu-west-1", std::nullopt}));
    return {};
  };
  const auto structure = [](DynamoSession& s, std::uint32_t secs) -> Result<void> {
    // Has to stay alive across the call below, because describe_object takes no time-out argument
    // and reads under the one that this scope sets.
    const ReadTimeoutScope within(secs);
    CV_TRY(s.describe_object(kHeldTable));
    return {};
  };
  // Needs an open result with rows left, which the earlier statement provides by reading 1 row of
  // 3.
  const auto more_rows = [](DynamoSession& s, std::uint32_t) -> Result<void> {
    CV_TRY(s.fetch_more(1));
    return {};
  };
  // Without an "ops" list the switch is not limited to one operation, so catalog requests are held
  // too. A count of 20 also covers reads that send several requests, which would otherwise slip
  // through after the first.
  constexpr const char* kHold = R"({"hold_ms":8000,"hold_count":20})";
  constexpr const char* kTrickle = R"({"trickle_ms":8000,"trickle_count":20})";
  return {
      {"table page, fresh session", kHold, false, page},
      {"table page, trickled", kTrickle, false, page},
      {"explorer", kHold, true, children},
      {"structure", kHold, false, structure},
      {"structure, trickled", kTrickle, false, structure},
      {"more rows of a statement", kHold, true, more_rows},
  };
}

// Every read ends by the statement time-out, in the program's words,
// whichever command sends it, however the service keeps it waiting.
TEST_F(DynamoSessionTest, EveryReadEndsAtTheStatementTimeout) {
  {
    // A session of its own, gone at the end of the block; the table stays on the server for the
    // fresh sessions below.
    auto setup = open_session();
    create_table(*setup, "held");
    fill(*setup, "held", 3);
  }
  for (const HeldRead& c : held_reads()) {
    SCOPED_TRACE(c.name);
    // Must come before the session is opened. The switches of the previous round name no
    // operation, so they could still hold the ListTables request that opening sends.
    set_switches("{}");
    auto session = open_session();
    // Does two jobs: the time-out of 1 s becomes the session's, and the limit of 1 row leaves a
    // result open for the read that fetches more.
    if (c.ran_before) ASSERT_TRUE(session->execute(R"(SELECT * FROM "held")", {}, 1, 1));
    set_switches(c.switches);
    const auto start = std::chrono::steady_clock::now();
    Result<void> outcome = c.read(*session, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    // Half of the 8 s for which the server holds or trickles. The slack above 1 s allows for slow
    // machines.
    EXPECT_LT(took, 4s);
    EXPECT_FALSE(outcome);
    if (outcome) continue;
    EXPECT_EQ(outcome.error().kind, ErrorKind::timeout);
    EXPECT_EQ(outcome.error().message, "DynamoDB did not answer within the statement timeout of 1 s.");
  }
  set_switches("{}");
}

// The session's cancel ends the wait of every read at once, though none
// of them has a time-out.
TEST_F(DynamoSessionTest, CancelEndsTheWaitOfEveryRead) {
  {
    auto setup = open_session();
    create_table(*setup, "held");
    fill(*setup, "held", 3);
  }
  for (const HeldRead& c : held_reads()) {
    // Trickled replies are left out here, which leaves the four held reads of the table.
    if (std::string_view(c.switches).find("hold_ms") == std::string_view::npos) continue;
    SCOPED_TRACE(c.name);
    set_switches("{}");
    auto session = open_session();
    // The time-out is 0, so nothing but the cancel can end the read early.
    if (c.ran_before) ASSERT_TRUE(session->execute(R"(SELECT * FROM "held")", {}, 1, 0));
    set_switches(c.switches);
    // Taken after the preparing statement, so a higher count means that the read under test has
    // reached the server.
    const std::size_t asked = operations().size();
    std::optional<Result<void>> outcome;
    std::chrono::steady_clock::time_point ended_at;
    std::thread runner([&] {
      outcome = c.read(*session, 0);
      ended_at = std::chrono::steady_clock::now();
    });
    const auto sent_by = std::chrono::steady_clock::now() + 3s;
    // Watches the server's record of requests, since what matters is that the read is waiting
    // there. After 3 s the test goes on and lets the checks below report the trouble.
    while (operations().size() == asked && std::chrono::steady_clock::now() < sent_by) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(session->cancel());
    runner.join();
    EXPECT_LT(ended_at - cancelled_at, 1s);
    EXPECT_TRUE(outcome && !*outcome);
    if (!outcome || *outcome) continue;
    EXPECT_EQ(outcome->error().kind, ErrorKind::cancelled) << outcome->error().message;
  }
  set_switches("{}");
}

// An export's silence ends at the statement time-out the session's
// statements run with; without one the client's limit stays.
TEST_F(DynamoSessionTest, AnExportOfASilentServiceEndsAtTheStatementTimeout) {
  auto session = open_session();
  create_table(*session, "silent");
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  // Sets the session's time-out to 1 s. The statement must succeed, so it runs before the hold is
  // switched on.
  ASSERT_TRUE(session->execute(R"(SELECT * FROM "silent")", {}, 10, 1));
  set_switches(R"({"hold_ms":8000,"hold_count":1,"ops":["ExecuteStatement"]})");
  const auto start = std::chrono::steady_clock::now();
  Result<void> outcome = session->stream_rows("", R"(SELECT * FROM "silent")", {}, sink);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::timeout);
  // The wording differs from that of other reads because the limit is on silence: an export may
  // run much longer than 1 s as long as bytes arrive.
  EXPECT_EQ(outcome.error().message, "DynamoDB sent nothing for 1 s; the export was stopped.");

  // A later statement without a time-out replaces the 1 s, so the second export must not inherit
  // the old value.
  ASSERT_TRUE(session->execute(R"(SELECT * FROM "silent")", {}, 10, 0));
  set_switches(R"({"hold_ms":8000,"hold_count":1,"ops":["ExecuteStatement"]})");
  auto running = std::async(std::launch::async, [&] { return session->stream_rows("", R"(SELECT * FROM "silent")", {}, sink); });
  // Here the timeout status is the wanted outcome: after 3 s the export is still waiting, well
  // past the 1 s that ended the first one.
  EXPECT_EQ(running.wait_for(3s), std::future_status::timeout) << "no time-out: the client's limit holds";
  EXPECT_TRUE(session->cancel());
  // get() waits for the export to return, and the cancelled export has to come back as a failure.
  EXPECT_FALSE(running.get());
}

// A page that arrives slowly but never goes quiet runs past the statement
// time-out: the export ends at its last item.
TEST_F(DynamoSessionTest, AnExportThatKeepsReceivingOutlastsTheStatementTimeout) {
  auto session = open_session();
  create_table(*session, "slow");
  fill(*session, "slow", 12);
  std::size_t exported = 0;
  const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
    exported += rows.size();
    return {};
  };
  ASSERT_TRUE(session->execute(R"(SELECT * FROM "slow")", {}, 10, 2));
  set_switches(R"({"trickle_ms":5000,"trickle_count":1,"ops":["ExecuteStatement"]})");
  const auto start = std::chrono::steady_clock::now();
  Result<void> outcome = session->stream_rows("", R"(SELECT * FROM "slow")", {}, sink);
  // Guards the test itself. If the page came at once, the export would succeed without showing
  // anything about the time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << "the page did not trickle";
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(exported, 12u);
}

TEST_F(DynamoSessionTest, CancelEndsTheWaitBetweenRetries) {
  auto session = open_session();
  create_table(*session, "retried");
  // Once the fourth throttled attempt has reached the server, the call is
  // in its fourth wait, 400 to 800 ms long: a cancel that only took effect
  // after it would take far longer than the bound below.
  const std::size_t before = bodies("ExecuteStatement").size();
  set_switches(R"({"throttle":4,"ops":["ExecuteStatement"]})");
  std::optional<Result<StatementResult>> outcome;
  std::thread runner([&] { outcome = session->execute(R"(SELECT * FROM "retried")", {}, 10, 0); });
  const auto given_up = std::chrono::steady_clock::now() + 10s;
  // Waits for the fourth attempt and not for a fixed time, because the waits between attempts vary
  // in length.
  while (bodies("ExecuteStatement").size() < before + 4 && std::chrono::steady_clock::now() < given_up) {
    std::this_thread::sleep_for(5ms);
  }
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(session->cancel());
  runner.join();
  // The bound lies below 400 ms, the shortest length of the fourth wait, so sleeping the wait out
  // would fail here unless the cancel came late in it.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 250ms);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::cancelled);
  // The cancel also stops the attempts: the fifth request, which would have been served, is never
  // sent.
  EXPECT_EQ(bodies("ExecuteStatement").size(), before + 4);
}

// Covers a body cut short, a body that is not JSON, and valid JSON of the wrong form. Each must
// close the open result, as its token can no longer be trusted to continue it, and leave the
// session usable.
TEST_F(DynamoSessionTest, BrokenRepliesFailTheStatementAndTheNextOneRuns) {
  struct Case {
    const char* switches;
    ErrorKind kind;
    const char* message_start;
  };
  const Case cases[] = {
      {R"({"drop_body":1,"ops":["ExecuteStatement"]})", ErrorKind::network, ""},
      {R"({"non_json":1,"ops":["ExecuteStatement"]})", ErrorKind::server, "DynamoDB returned invalid JSON: "},
      {R"({"wrong_shape":1,"ops":["ExecuteStatement"]})", ErrorKind::server, "DynamoDB answered ExecuteStatement"},
  };
  auto session = open_session();
  create_table(*session, "broken");
  fill(*session, "broken", 3);
  for (const Case& c : cases) {
    // Opened anew in each round, because the failure of the round before has closed the result.
    ASSERT_TRUE(run(*session, R"(SELECT * FROM "broken")", 1).has_more);
    set_switches(c.switches);
    Result<RowsPage> page = session->fetch_more(1);
    ASSERT_FALSE(page) << c.switches;
    EXPECT_EQ(page.error().kind, c.kind) << c.switches << ": " << page.error().message;
    EXPECT_TRUE(page.error().message.starts_with(c.message_start)) << page.error().message;
    EXPECT_EQ(session->fetch_more(1).error().message, "No more rows: the result was closed by a newer query.");
    // Each switch is good for one reply, so this statement gets a normal answer and must return
    // all three rows.
    StatementResult next = run(*session, R"(SELECT * FROM "broken")");
    ASSERT_TRUE(next.page);
    EXPECT_EQ(next.page->rows.size(), 3u);
  }
}

// The server goes away while it sends a page: the fetch fails as a network
// failure, the open result goes, and the session, with the writes it holds
// for COMMIT, runs on against the server once it is back on its port.
TEST_F(DynamoSessionTest, AServerKilledMidPageLosesNothingTheSessionHolds) {
  auto session = open_session();
  create_table(*session, "killed");
  fill(*session, "killed", 3);
  run(*session, "BEGIN");
  run(*session, R"(INSERT INTO "killed" VALUE {'pk': 'queued'})");
  ASSERT_TRUE(run(*session, R"(SELECT * FROM "killed")", 1).has_more);
  // The reply is left unfinished for up to 30 s, so the front is stopped while the page is still
  // under way.
  set_switches(R"({"drop_body":1,"drop_after_ms":30000,"ops":["ExecuteStatement"]})");
  std::optional<Result<RowsPage>> page;
  std::thread fetcher([&] { page = session->fetch_more(1); });
  std::this_thread::sleep_for(500ms);
  // Read before the stop, because the new front must come up on the same port: the session goes on
  // using the address it was opened with.
  const int old_port = port();
  front_->stop();
  fetcher.join();
  ASSERT_TRUE(page && !*page);
  EXPECT_EQ(page->error().kind, ErrorKind::network) << page->error().message;
  EXPECT_EQ(session->fetch_more(1).error().message, "No more rows: the result was closed by a newer query.");

  start({"--watch-stdin", "--port", std::to_string(old_port)});
  ASSERT_EQ(port(), old_port);
  // The new process starts without the old tables, so the queued insert needs its table again
  // before COMMIT.
  create_table(*session, "killed");
  StatementResult commit = run(*session, "COMMIT");
  EXPECT_EQ(commit.affected_rows, 1u);
  StatementResult after = run(*session, R"(SELECT pk FROM "killed")");
  ASSERT_TRUE(after.page);
  // Just the queued item. The three filled before the stop went with the old process.
  ASSERT_EQ(after.page->rows.size(), 1u);
  EXPECT_EQ(cell_text(after.page->rows[0][0]), "queued");
}

// DynamoDB stores items of at most 400 KB; a server that sends more is
// still read up to the reply cap: the editor cuts the text, an export keeps
// it whole, and past the cap the statement fails without harm to the next.
TEST_F(DynamoSessionTest, ItemsPastTheServicesLimitAreCutOrRefusedAtTheReplyCap) {
  auto session = open_session();
  create_table(*session, "oversized");
  fill(*session, "oversized", 2);
  // 4718592 bytes are 4.5 MiB, above the editor's cut and well below the reply cap of 64 MiB.
  constexpr std::size_t kBig = 4718592;
  set_switches(R"({"big_item":1,"ops":["ExecuteStatement"]})");
  StatementResult editor = run(*session, R"(SELECT * FROM "oversized")");
  ASSERT_TRUE(editor.page);
  // The two filled items and the big one, which the server adds to this reply.
  ASSERT_EQ(editor.page->rows.size(), 3u);
  const auto names = column_names(editor.page->columns);
  // When the column is missing, find returns end and the index equals names.size(), which the next
  // assertion catches before it is used.
  const std::size_t text_column = std::find(names.begin(), names.end(), "text") - names.begin();
  ASSERT_LT(text_column, names.size());
  // The editor keeps 262144 characters, that is 256 KiB, and the cell is marked as cut so that it
  // cannot pass for the whole text.
  EXPECT_EQ(editor.page->rows[2][text_column], Cell::text(std::string(262144, 'x'), true));

  // The switch covers one reply and the editor's read used it up, so it is set again for the
  // export.
  set_switches(R"({"big_item":1,"ops":["ExecuteStatement"]})");
  std::size_t rows = 0, longest = 0;
  ASSERT_TRUE(session->stream_rows("", R"(SELECT pk, text FROM "oversized")", {},
                                   [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
                                     for (const CellRow& row : batch) {
                                       ++rows;
                                       if (row.size() > 1) longest = std::max(longest, cell_text(row[1]).size());
                                     }
                                     return {};
                                   }));
  EXPECT_EQ(rows, 3u);
  // The longest text equals the size sent, so the export does not apply the editor's cut.
  EXPECT_EQ(longest, kBig);

  // 68000000 bytes are more than 64 MiB, which is 67108864, so this one item alone goes past the
  // cap.
  set_switches(R"({"big_item":1,"big_item_bytes":68000000,"ops":["ExecuteStatement"]})");
  Result<StatementResult> capped = session->execute(R"(SELECT * FROM "oversized")", {}, 10, 0);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, ErrorKind::server);
  EXPECT_EQ(capped.error().message, "DynamoDB sent a reply larger than 64 MiB.");
  StatementResult next = run(*session, R"(SELECT * FROM "oversized")");
  ASSERT_TRUE(next.page);
  // The big item belonged to the refused reply only, so the table is back to its two items.
  EXPECT_EQ(next.page->rows.size(), 2u);
}

TEST_F(DynamoSessionTest, WholeResultsStreamEveryPage) {
  auto session = open_session();
  create_table(*session, "stream_t");
  fill(*session, "stream_t", 5);
  // 300000 characters are more than the 262144 the editor keeps, so the same item shows the cut in
  // one reader and its absence in the other.
  std::string big(300000, 'x');
  run(*session, R"(INSERT INTO "stream_t" VALUE {'pk': 'big', 'n': 9, 'text': ?})", 10, {json::Value(big)});
  Result<ResultPage> page = session->query_page("", R"(SELECT pk, n FROM "stream_t")", {}, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  // The five filled items and the big one, gathered into a single page.
  EXPECT_EQ(page->rows.size(), 6u);
  // A 300 KB text is cut in the editor and whole in an export.
  StatementResult editor = run(*session, R"(SELECT text FROM "stream_t" WHERE pk = 'big')");
  ASSERT_TRUE(editor.page);
  EXPECT_LT(cell_text(editor.page->rows.at(0).at(0)).size(), big.size());
  // A wrong-shaped page fails the export instead of reading as its end.
  set_switches(R"({"wrong_shape":1,"ops":["ExecuteStatement"]})");
  // If a malformed reply counted as a page without items, the user would get a short file that
  // looks complete. It has to be an error.
  Result<ResultPage> cut = session->query_page("", R"(SELECT pk FROM "stream_t")", {}, CellLimits{});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::server);
  std::string streamed;
  ASSERT_TRUE(session->stream_rows("", R"(SELECT text FROM "stream_t" WHERE pk = 'big')", {},
                                   [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
                                     // The filter matches one item, so the assignment keeps that
                                     // item's text.
                                     for (const CellRow& row : batch) streamed = cell_text(row.at(0));
                                     return {};
                                   }));
  EXPECT_EQ(streamed, big);
}

// Walks the catalog from the top: region, tables, search, structure, definition, model and
// summary. The region plays the part of the database, and the node returned by one step is the
// argument of the next.
TEST_F(DynamoSessionTest, TheExplorerListsTheRegionsTablesWithCounts) {
  auto session = open_session();
  create_table(*session, "Orders", true);
  create_table(*session, "customer_orders");
  create_table(*session, "zeta");
  run(*session, R"(INSERT INTO "Orders" VALUE {'pk': 'a', 'sk': 1, 'total': 3})");
  // The attribute total is a number in the first item and a string in this one, and note exists
  // only here, so the structure below has to merge items that disagree.
  run(*session, R"(INSERT INTO "Orders" VALUE {'pk': 'a', 'sk': 2, 'total': 'x', 'note': 'n'})");

  auto root = session->list_children(std::nullopt);
  ASSERT_TRUE(root && root->size() == 1);
  EXPECT_EQ((*root)[0].ref.kind, ObjectKind::database);
  EXPECT_EQ((*root)[0].ref.name, "eu-west-1");
  EXPECT_TRUE((*root)[0].expandable && (*root)[0].current);

  auto tables = session->list_children((*root)[0].ref);
  ASSERT_TRUE(tables) << tables.error().message;
  ASSERT_EQ(tables->size(), 3u);
  // Names come in byte order, where capitals sort before small letters: Orders, customer_orders,
  // zeta.
  EXPECT_EQ((*tables)[0].ref.name, "Orders");
  EXPECT_EQ((*tables)[0].row_estimate, 2u);
  EXPECT_EQ((*tables)[1].row_estimate, 0u);
  // A table has no children, which is an empty list and not an error.
  EXPECT_TRUE(session->list_children((*tables)[0].ref)->empty());

  // "ORD" matches without regard to case and inside a name as well. An empty text matches every
  // table, and the limit of 2 then cuts zeta. "zz" matches none and gives an empty list.
  const std::pair<std::string, std::vector<std::string>> searches[] = {
      {"ORD", {"Orders", "customer_orders"}}, {"", {"Orders", "customer_orders"}}, {"zz", {}}};
  for (const auto& [text, names] : searches) {
    auto found = session->search_objects(text, 2);
    ASSERT_TRUE(found);
    std::vector<std::string> got;
    for (const ObjectNode& n : *found) got.push_back(n.ref.name);
    EXPECT_EQ(got, names) << text;
  }
  EXPECT_TRUE(session->search_objects("", 0)->empty());

  auto structure = session->describe_object((*tables)[0].ref);
  ASSERT_TRUE(structure) << structure.error().message;
  std::vector<std::string> columns;
  for (const StructureColumn& c : structure->columns) columns.push_back(c.name + ":" + c.data_type);
  // Key attributes come first, then those found in the items. For total the type of the first item
  // stands, so the string in the second does not change it.
  EXPECT_EQ(columns, (std::vector<std::string>{"pk:S", "sk:N", "total:N", "note:S"}));
  EXPECT_EQ(structure->row_estimate, 2u);

  // Adds a stream setting to the described table, to show that the definition carries settings
  // beyond those the table was created with.
  set_switches(R"({"overlay":{"table":"Orders","fields":{"StreamSpecification":{"StreamEnabled":true,"StreamViewType":"KEYS_ONLY"}}}})");
  auto definition = session->object_definition((*tables)[0].ref);
  ASSERT_TRUE(definition) << definition.error().message;
  EXPECT_TRUE(definition->starts_with("{\n  \"TableName\": \"Orders\",")) << *definition;
  EXPECT_NE(definition->find("\"BillingMode\": \"PAY_PER_REQUEST\""), std::string::npos) << *definition;
  EXPECT_NE(definition->find("\"StreamViewType\": \"KEYS_ONLY\""), std::string::npos) << *definition;

  auto model = session->schema_model(std::string("prod"), std::nullopt);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->tables.size(), 3u);
  // The model takes the database name from the caller, here "prod", and not the region.
  EXPECT_EQ(model->tables[0].object.database, "prod");
  // Only pk and sk: the model holds the key attributes, while describe_object above also found
  // total and note.
  EXPECT_EQ(model->tables[0].columns.size(), 2u);
  EXPECT_FALSE(model->truncated);

  auto summary = session->object_summary((*tables)[0].ref);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->row_estimate, 2u);
  ObjectRef missing = (*tables)[0].ref;
  missing.name = "missing_table";
  auto gone = session->describe_object(missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
}

// A server that answers every ExecuteStatement and ListTables with the
// page it was asked for: no items (or one, `holding`), and the token it was
// sent (or a fixed one to start with). After `limit` such pages it ends the
// result, so a reader that follows it without end shows as too many
// requests, not a hang. Plain HTTP on loopback, one request a connection.
class SamePageServer {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. Listening starts before the thread does, so a client that connects early waits in the
  // queue and is not refused.
  SamePageServer(int limit, bool holding) : limit_(limit), holding_(holding) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve uses the listener and the members set before it.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, the shutdown wakes a thread blocked in accept, and
  // the join comes before the members that the thread uses are destroyed.
  ~SamePageServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  int pages() const { return pages_; }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      // Also the normal way out, as accept fails once the destructor has shut the listener down.
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      std::size_t body_at = std::string::npos;
      std::size_t length = 0;
      // Reads on until the header block is complete and then until the announced body is. While
      // body_at is unset the first condition decides, so the sum with npos is not evaluated.
      while (body_at == std::string::npos || request.size() < body_at + length) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        if (body_at == std::string::npos && (body_at = request.find("\r\n\r\n")) != std::string::npos) {
          // Moves past the four characters of the blank line, so body_at is the offset of the
          // first body byte.
          body_at += 4;
          std::string head = request.substr(0, body_at);
          // Header names have no fixed case, so a copy is put in lower case for the search. The
          // cast matters because tolower is undefined for negative values other than EOF.
          for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const std::size_t at = head.find("content-length:");
          // 15 is the length of "content-length:", and stoul skips the space that may follow it.
          // Without the header the length stays 0 and the request ends with its headers.
          if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
        }
      }
      std::string body = R"({"TableNames":[]})";
      // The name of the operation is sent in a request header, so searching the raw text is enough
      // to tell a statement from a table listing.
      const bool statement = request.find("ExecuteStatement") != std::string::npos;
      if (statement || request.find("\"ExclusiveStartTableName\"") != std::string::npos || request.find("ListTables") != std::string::npos) {
        // The probe of the connection is the first ListTables; it ends at once.
        if (!statement && !probed_) {
          // The probe is not added to pages_, so the count holds just the requests of the read
          // under test.
          probed_ = true;
        } else if (++pages_ <= limit_) {
          if (holding_) {
            body = statement ? R"({"Items":[{"pk":{"S":"a"}}],"NextToken":"again"})"
                             : R"({"TableNames":["t"],"LastEvaluatedTableName":"again"})";
          } else {
            // The first request carries no token and gets "again"; the second sends "again" and
            // gets it back. That is where the reader must stop, after 2 pages.
            body = statement ? R"({"Items":[],"NextToken":"again"})" : R"({"TableNames":[],"LastEvaluatedTableName":"again"})";
          }
        } else {
          // Past the limit the reply names no next page. Such requests are still counted, so the
          // number of pages shows how far a reader went.
          body = statement ? R"({"Items":[]})" : R"({"TableNames":[]})";
        }
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nConnection: close\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int limit_;
  bool holding_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the server thread raises it while the test thread reads it.
  std::atomic<int> pages_{0};
  // A plain bool is enough, since after construction only the server thread touches it.
  bool probed_ = false;
  std::thread thread_;
};

// A page that names the page it answers is refused, not asked for again
// without end, whether it holds items or not: the pages of an export, of a
// whole result, of the editor and of the grid, and the list of tables.
TEST(DynamoSamePage, APageThatNamesItselfIsRefusedWhateverItHolds) {
  struct Case {
    const char* name;
    std::function<Result<void>(DynamoSession&)> read;
  };
  const Case cases[] = {
      {"an export",
       [](DynamoSession& s) {
         return s.stream_rows("", R"(SELECT * FROM "t")", {},
                              [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; });
       }},
      {"a whole result",
       [](DynamoSession& s) -> Result<void> {
         CV_TRY(s.query_page("", R"(SELECT * FROM "t")", {}, CellLimits{}));
         return {};
       }},
      {"the list of tables",
       [](DynamoSession& s) -> Result<void> {
         CV_TRY(s.list_children(ObjectRef{ObjectKind::database, "eu-west-1", std::nullopt, "eu-west-1", std::nullopt}));
         return {};
       }},
      {"the editor's page",
       [](DynamoSession& s) -> Result<void> {
         // Neither an empty page nor one with a single item fills 100 rows, so execute asks for
         // the second page itself.
         CV_TRY(s.execute(R"(SELECT * FROM "t")", {}, 100, 0));
         return {};
       }},
      {"the grid's next page",
       [](DynamoSession& s) -> Result<void> {
         // One item fills the first page; the one after is asked with its token.
         Result<StatementResult> first = s.execute(R"(SELECT * FROM "t")", {}, 1, 0);
         // With empty pages the single row never comes, so execute already meets the repeat and
         // its error is passed on. With an item on each page the first call succeeds and
         // fetch_more meets it. Either way the server sees 2 requests.
         if (!first) return std::unexpected(std::move(first.error()));
         CV_TRY(s.fetch_more(1));
         return {};
       }},
  };
  for (bool holding : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (holding ? ", holding an item" : ", empty"));
      // A new server for each round starts its count at 0. It is declared before the session, so
      // it is destroyed after it.
      SamePageServer server(50, holding);
      ConnectRequest r;
      r.config.engine = EngineKind::dynamodb;
      r.config.host = "127.0.0.1";
      r.config.port = static_cast<std::uint16_t>(server.port());
      r.config.ssl_mode = SslMode::disable;
      r.config.connect_timeout_secs = 5;
      r.config.username = kTestKeyId;
      r.config.properties["region"] = "eu-west-1";
      r.password = kTestSecret;
      auto session = DynamoSession::open(r);
      ASSERT_TRUE(session) << session.error().message;
      const Result<void> read = c.read(**session);
      // Two pages out of the 50 on offer. A third would mean that the reader followed a token it
      // had already sent.
      EXPECT_EQ(server.pages(), 2);
      EXPECT_FALSE(read);
      if (read) continue;
      EXPECT_EQ(read.error().kind, ErrorKind::server);
      EXPECT_EQ(read.error().message, "DynamoDB answered with the page it was asked for again.");
    }
  }
}

}  // namespace
}  // namespace cv::dynamodb
