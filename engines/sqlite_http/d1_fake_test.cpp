// The D1 engine against the fake API: the database list and names, scripts
// in one request, the rounded-integer notice, guarded grid edits and the
// API's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/grid_read.hpp"
#include "engines/sqlite_http/session.hpp"
#include "engines/sqlite_http/factory.hpp"
#include "engines/sqlite_http/test_util.hpp"

namespace cv::sqlite_http {
namespace {

using testing::first_cell;

// The first big value is 2^53 + 1, the smallest positive integer a double cannot hold, so a trip
// through a JSON number turns 9007199254740993 into 9007199254740992. The second row has a small
// number and a NULL blob for contrast. _cf_KV stands for a table of D1's own; the catalog check at
// the end of RateLimitsAndBrokenReplies depends on its being here.
constexpr std::string_view kSchema =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, big INTEGER, data BLOB);"
    "INSERT INTO t VALUES (1, 'one', 9007199254740993, x'0102'), (2, 'two', 5, NULL);"
    "CREATE TABLE _cf_KV(k TEXT);";

// Each test calls start_d1() first and then opens sessions with connect(). Statements go through
// the session, while file_value() and exec_file() look at or change the data without it, so a test
// can tell what was really stored from what the engine reported.
class D1Test : public testing::FakeTest {
 protected:
  // Two of the three databases are both called main, with different ids, so that a lookup by name
  // has a duplicate to choose from. Their order matters: the tests expect the first one,
  // kDatabaseId, to be picked. Arguments in extra come after the fixed ones.
  void start_d1(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--token", "cf-token", "--database",
                                      "main=" + std::string(testing::kDatabaseId), "--database",
                                      "second=11111111-2222-4333-8444-555555555555", "--database",
                                      "main=22222222-2222-4333-8444-555555555555"};
    for (std::string& a : extra) args.push_back(std::move(a));
    start("d1", std::string(kSchema), args);
  }
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. A
  // failed connect is therefore recorded and null comes back; ASSERT_TRUE(session) in the caller
  // ends the test before the pointer is used.
  std::shared_ptr<EngineSession> connect(const ConnectRequest& r) {
    Result<std::shared_ptr<EngineSession>> session = D1Factory().connect(r);
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    return session ? *session : nullptr;
  }
  // Turns a fixed list into the pull-style source that apply_changes() takes. The position lives
  // behind a shared_ptr, so the lambda can advance it without being mutable and copies of the
  // callable continue from one common place instead of starting again.
  PlannedSource source(std::vector<PlannedStatement> statements) {
    auto index = std::make_shared<std::size_t>(0);
    return [statements, index]() -> std::optional<PlannedItem> {
      // The end is repeatable: once the list is used up, further calls keep returning nullopt.
      // With two statements, the calls give item 0, item 1, then nullopt.
      if (*index >= statements.size()) return std::nullopt;
      return statements[(*index)++];
    };
  }
};

// D1 runs each request on its own: a transaction statement in any spelling
// SQLite takes is refused before anything is sent, alone or in a script.
TEST_F(D1Test, TransactionStatementsAreRefusedBeforeSending) {
  start_d1();
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::d1, "cf-token"));
  ASSERT_TRUE(session);
  // The list mixes letter case, optional words, leading blanks, both comment styles and a trailing
  // semicolon. A check that only compared the first characters of the text would miss the entries
  // that start with a comment.
  const char* const statements[] = {
      "BEGIN",
      "begin transaction",
      "BEGIN DEFERRED",
      "BEGIN IMMEDIATE TRANSACTION",
      "  /* open */ BEGIN EXCLUSIVE TRANSACTION;",
      "-- start\nBegin Deferred Transaction t1",
      "COMMIT",
      "COMMIT TRANSACTION",
      "END",
      "end transaction",
      "ROLLBACK",
      "ROLLBACK TRANSACTION TO SAVEPOINT s",
      "rollback to s",
      "SAVEPOINT s",
      "RELEASE SAVEPOINT s",
      "release s",
  };
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    // Clears the recorded requests, including those from connecting and from the previous round,
    // so the count of 0 below speaks for this statement alone.
    fake_->reset();
    Result<StatementResult> alone = session->execute(statement, {}, 10, 30);
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(alone.error().message, "Cloudflare D1 runs each statement on its own; it has no transactions.");
    // The refused statement stands between two valid ones. Since no request may be recorded, the
    // INSERT in front must not have been sent either: the whole script has to be checked before
    // its first statement goes out. The semicolon is added only where the statement doesn't bring
    // its own.
    const std::string script = std::string("INSERT INTO t(id, name) VALUES (9, 'nine'); ") + statement +
                               (std::string_view(statement).ends_with(";") ? "" : ";") + " SELECT 1";
    Result<std::optional<std::vector<StatementResult>>> run = session->run_script(script, 10, 30);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(run.error().message, "Cloudflare D1 runs each statement on its own; it has no transactions.");
    EXPECT_EQ(fake_->requests().as_array().size(), 0u);
  }
  // A trigger's BEGIN ... END and the words as names still go through.
  fake_->reset();
  // The trigger body has its own semicolon and ends with END, so the splitter must keep it as one
  // statement and not take END for a commit. The quoted name "begin" and the string 'COMMIT' must
  // not count as keywords either.
  Result<std::optional<std::vector<StatementResult>>> trigger = session->run_script(
      "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE t SET name = 'x' WHERE id = NEW.id; END; "
      "SELECT 1 AS \"begin\", 'COMMIT' AS c",
      10, 30);
  ASSERT_TRUE(trigger) << trigger.error().message;
  EXPECT_EQ(fake_->requests().as_array().size(), 1u);
}

TEST_F(D1Test, ListsDatabasesAndConnectsByIdOrName) {
  // The 150 extra databases and the three fixed ones make 153. At 100 a page that is one full page
  // and one of 53, so the reader has to go on after the first.
  start_d1({"--extra", "150"});
  Result<std::vector<std::string>> names = D1Factory().list_databases(request(EngineKind::d1, "cf-token"));
  ASSERT_TRUE(names) << names.error().message;
  ASSERT_EQ(names->size(), 153u);  // two pages
  EXPECT_EQ((*names)[0], "main");
  EXPECT_EQ((*names)[1], "second");

  ConnectRequest by_name = request(EngineKind::d1, "cf-token");
  // The blanks around the name are deliberate: the request path checked below carries name=main,
  // so the name is trimmed before it is sent and compared.
  by_name.config.database = "  main ";
  fake_->reset();
  Result<ServerInfo> info = D1Factory().test_connection(by_name);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->version.starts_with("Cloudflare D1 (SQLite 3.")) << info->version;
  // The list is asked with the name, then the first exact match is used.
  const json::Value requests = fake_->requests();
  EXPECT_EQ(requests.as_array()[0].find("path")->as_string(),
            "/client/v4/accounts/" + std::string(testing::kAccount) +
                "/d1/database?per_page=100&page=1&name=main");
  // The second request already goes to the chosen database. Both databases called main fit the
  // name, and the id in the path shows that the first in the list was taken.
  EXPECT_NE(requests.as_array()[1].find("path")->as_string().find(testing::kDatabaseId),
            std::string::npos);

  // Names are compared with their case, so Main does not find main. The error repeats the name as
  // it was entered.
  ConnectRequest wrong_case = by_name;
  wrong_case.config.database = "Main";
  Result<ServerInfo> missing = D1Factory().test_connection(wrong_case);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The account has no D1 database named Main.");

  // An id in upper case is used lower-cased, without the list.
  ConnectRequest by_id = request(EngineKind::d1, "cf-token");
  by_id.config.database = "00000000-0000-4000-8000-000000000001";
  std::transform(by_id.config.database.begin(), by_id.config.database.end(),
                 by_id.config.database.begin(), ::toupper);
  fake_->reset();
  ASSERT_TRUE(D1Factory().test_connection(by_id));
  // One request is the connection test itself. Connecting by name needed a list request before it.
  EXPECT_EQ(fake_->requests().as_array().size(), 1u);

  // A password of blanks counts as absent and gets the program's own message. A wrong but
  // non-blank token instead gets the service's refusal, with its numeric code kept as text.
  Result<ServerInfo> no_token = D1Factory().test_connection(request(EngineKind::d1, " "));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message, "Enter a Cloudflare API token.");
  Result<ServerInfo> wrong_token = D1Factory().test_connection(request(EngineKind::d1, "nope"));
  ASSERT_FALSE(wrong_token);
  EXPECT_EQ(wrong_token.error().kind, ErrorKind::auth);
  EXPECT_EQ(wrong_token.error().code, "10000");

  ConnectRequest unknown = request(EngineKind::d1, "cf-token");
  // The text has the form of an id, so it is not looked up as a name. The miss is reported by the
  // service with code 7404, unlike the unknown name above, which gets the engine's own message.
  unknown.config.database = "99999999-0000-4000-8000-000000000001";
  Result<ServerInfo> not_found = D1Factory().test_connection(unknown);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind, ErrorKind::not_found);
  EXPECT_EQ(not_found.error().code, "7404");
}

TEST_F(D1Test, ScriptsRunInOneRequest) {
  start_d1();
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::d1, "cf-token"));
  ASSERT_TRUE(session);
  EXPECT_EQ(&session->dialect(), &d1_dialect());
  fake_->reset();
  // The row limit of 2 applies to each result, not to the script: the first SELECT has three rows
  // to give after the INSERT and is cut, while the count is a single row and fits.
  Result<std::optional<std::vector<StatementResult>>> script = session->run_script(
      "INSERT INTO t(id, name) VALUES (3, 'three'); SELECT name FROM t ORDER BY id; "
      "SELECT count(*) FROM t",
      2, 30);
  ASSERT_TRUE(script) << script.error().message;
  ASSERT_TRUE(*script);
  ASSERT_EQ((*script)->size(), 3u);
  EXPECT_EQ((**script)[0].affected_rows, 1u);
  EXPECT_EQ((**script)[1].page->rows.size(), 2u);
  // has_more stays false although a third row exists; the notice is what tells the user that the
  // result was cut.
  EXPECT_FALSE((**script)[1].has_more);
  EXPECT_EQ((**script)[1].notices, std::vector<std::string>{"Showing the first 2 rows of this result."});
  // The count includes the row inserted by the first statement, so the statements ran in order on
  // the same data.
  EXPECT_EQ(sqlite::testing::cell_text((**script)[2].page->rows[0][0]), "3");
  EXPECT_EQ(fake_->requests().as_array().size(), 1u);

  // A failing statement rolls the whole batch back.
  Result<std::optional<std::vector<StatementResult>>> failed =
      session->run_script("INSERT INTO t(id, name) VALUES (4, 'four'); SELECT * FROM nowhere", 10, 30);
  ASSERT_FALSE(failed);
  // The kind comes from the text of the message, since code 7500 is also used for syntax errors,
  // as the KindMessageAndCode cases show.
  EXPECT_EQ(failed.error().kind, ErrorKind::not_found);
  EXPECT_EQ(failed.error().code, "7500");
  // Two rows from the schema and the one with id 3 from the first script. Row 4 was inserted
  // before the failing SELECT and must be gone.
  EXPECT_EQ(file_value("SELECT count(*) FROM t"), "3");
}

TEST_F(D1Test, NumbersBlobsAndTheRoundingNotice) {
  start_d1();
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::d1, "cf-token"));
  // Ordering by id fixes row 0 as the one with the big integer and the blob, which the checks
  // below rely on.
  Result<StatementResult> rows = session->execute("SELECT big, data, name FROM t ORDER BY id", {}, 10, 30);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->notices.size(), 1u);
  EXPECT_TRUE(rows->notices[0].starts_with("Cloudflare D1 sends numbers as JavaScript numbers"));
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53. The cell shows the
  // rounded digits, and the notice is the user's only hint that they differ from the stored value.
  EXPECT_EQ(sqlite::testing::cell_text(rows->page->rows[0][0]), "9007199254740992");
  EXPECT_EQ(rows->page->rows[0][1].get_if<Cell::Binary>()->head_hex, "0102");
  EXPECT_TRUE(rows->page->columns[0].numeric);
  // The cast makes SQLite write out the digits, so they travel as a JSON string. No number is
  // rounded and no notice is due.
  Result<StatementResult> exact = session->execute("SELECT CAST(big AS TEXT) FROM t WHERE id = 1", {}, 10, 30);
  EXPECT_EQ(first_cell(exact), "9007199254740993");
  EXPECT_TRUE(exact->notices.empty());
}

// Grid pages and exports read the columns that hold integers as their
// digits, so nothing is rounded there; a column without a type can still
// be, and then the page and the export say so.
TEST_F(D1Test, GridPagesAndExportsKeepEveryDigit) {
  start_d1();
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::d1, "cf-token"));
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute(
      "CREATE TABLE w(id INTEGER PRIMARY KEY, n NUMERIC, u, note TEXT)", {}, 10, 30));
  // Column n gets an integer past 2^53, a text, a fraction and the smallest 64-bit integer,
  // because a NUMERIC column in SQLite can hold all of these. The first note has the same digits
  // as n but is text, and must stay text.
  ASSERT_TRUE(session->execute(
      "INSERT INTO w VALUES (1, 9007199254740993, 5, '9007199254740993'), (2, 'abc', 6, 'x'), "
      "(3, 2.5, 7, NULL), (4, -9223372036854775808, 8, NULL)",
      {}, 10, 30));
  ObjectRef w;
  w.database = "main";
  w.name = "w";
  // The structure tells build_page_query() the declared column types. That is how it can read n as
  // digits, while u, which has no type, is read as it is.
  Result<TableStructure> structure = session->describe_object(w);
  ASSERT_TRUE(structure) << structure.error().message;
  Result<GridQuery> query =
      build_page_query(session->dialect(), w, *structure, RowFilter{}, std::nullopt, 0, 50);
  ASSERT_TRUE(query) << query.error().message;
  // The builder gives optional texts and the session takes JSON values, so an absent parameter has
  // to become JSON null and not an empty string.
  const std::vector<ParamValue> params = [&] {
    std::vector<ParamValue> out;
    for (const auto& p : query->params) out.push_back(p ? json::Value(*p) : json::Value());
    return out;
  }();
  Result<ResultPage> page = session->query_page("main", query->sql, params, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->rows.size(), 4u);
  EXPECT_TRUE(page->notices.empty());
  // Cells are judged one by one, not by column: in n, 'abc' is a text cell among numbers. The
  // digits in note stay text though they look like the number beside them.
  const std::vector<CellRow> expected = {
      {Cell::number("1"), Cell::number("9007199254740993"), Cell::number("5"), Cell::text("9007199254740993")},
      {Cell::number("2"), Cell::text("abc"), Cell::number("6"), Cell::text("x")},
      {Cell::number("3"), Cell::number("2.5"), Cell::number("7"), Cell::null()},
      {Cell::number("4"), Cell::number("-9223372036854775808"), Cell::number("8"), Cell::null()},
  };
  EXPECT_EQ(page->rows, expected);
  // The text cell 'abc' does not stop the column from counting as numeric.
  EXPECT_TRUE(page->columns[1].numeric);

  std::vector<CellRow> written;
  // Rows come in batches, and the sink appends to written. Its batch parameter is not const, so
  // the cells can be moved out instead of copied.
  const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
    for (CellRow& row : batch) written.push_back(std::move(row));
    return {};
  };
  Result<std::vector<std::string>> exported =
      session->stream_rows_with_notices("main", query->sql, params, sink, 0);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_TRUE(exported->empty());
  // The export is held to the same expected rows as the page, so the two readers cannot drift
  // apart unnoticed.
  EXPECT_EQ(written, expected);

  // A column without a type keeps values as given: a big integer there is
  // rounded by D1, and both readers say so.
  ASSERT_TRUE(session->execute("UPDATE w SET u = 9007199254740993 WHERE id = 1", {}, 10, 30));
  page = session->query_page("main", query->sql, params, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  // Page and export use different notice constants, so each reader is checked against its own.
  EXPECT_EQ(page->notices, std::vector<std::string>{std::string(kRoundedIntegersNotice)});
  // The sink only appends, so without this the rows of the first export would stay in the list.
  written.clear();
  exported = session->stream_rows_with_notices("main", query->sql, params, sink, 0);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(*exported, std::vector<std::string>{std::string(kRoundedIntegersExportNotice)});
}

TEST_F(D1Test, GridEditsAreGuarded) {
  start_d1();
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::d1, "cf-token"));
  // The last member of a planned statement is the number of rows it must change; the SQL and its
  // text parameters come before it.
  ASSERT_TRUE(session->apply_changes(
      "main", source({{"UPDATE t SET name = ?1 WHERE id = ?2", sqlite::testing::texts({"uno", "1"}), 1}})));
  EXPECT_EQ(file_value("SELECT name FROM t WHERE id = 1"), "uno");

  // The row was deleted behind the grid: nothing of the batch stays.
  exec_file(db_, "DELETE FROM t WHERE id = 2");
  // The first UPDATE would succeed alone. The second matches 0 rows where 1 is expected, so its
  // guard fails and the batch is undone: the name stays uno and does not become x.
  Result<void> vanished = session->apply_changes(
      "main", source({{"UPDATE t SET name = ?1 WHERE id = ?2", sqlite::testing::texts({"x", "1"}), 1},
                      {"UPDATE t SET name = ?1 WHERE id = ?2", sqlite::testing::texts({"y", "2"}), 1}}));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().kind, ErrorKind::constraint);
  EXPECT_EQ(vanished.error().message,
            "A row did not change as expected. Nothing was saved; the row may have been changed or "
            "deleted by someone else.");
  EXPECT_EQ(file_value("SELECT name FROM t WHERE id = 1"), "uno");

  // The guard follows each statement that has an expected count.
  fake_->reset();
  // Only the UPDATE has an expected count. The batch must therefore be UPDATE, guard, INSERT:
  // three entries for two statements.
  ASSERT_TRUE(session->apply_changes(
      "main", source({{"UPDATE t SET name = 'a' WHERE id = 1", {}, 1},
                      {"INSERT INTO t(id, name) VALUES (9, 'n')", {}, std::nullopt}})));
  // The fake records the body as a string, so it needs a parse of its own before the batch can be
  // examined.
  auto body = json::parse(fake_->requests().as_array()[0].find("body")->as_string());
  ASSERT_TRUE(body);
  const auto& batch = body->find("batch")->as_array();
  ASSERT_EQ(batch.size(), 3u);
  // SQLite's changes() reports the latest completed INSERT, UPDATE or DELETE. The guard must come
  // right after the statement it checks; placed after the INSERT, it would count that row instead.
  EXPECT_TRUE(batch[1].find("sql")->as_string().starts_with("SELECT CASE WHEN changes()"));
  // The expected count is a parameter like the others, and parameters travel as text, hence "1"
  // and not 1.
  EXPECT_EQ(batch[1].find("params")->as_array()[0].as_string(), "1");
}

TEST_F(D1Test, RateLimitsAndBrokenReplies) {
  start_d1();
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::d1, "cf-token"));
  // Sets the reply for the next request. A json entry supplies the body as a value, while raw
  // gives its exact text, which the malformed bodies below need.
  fake_->script(R"([{"status":429,"json":{"errors":[{"code":971,"message":"Please wait"}]}}])");
  Result<StatementResult> limited = session->execute("SELECT 1", {}, 10, 30);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().action, "Cloudflare is limiting the request rate. Wait a moment and try again.");

  // This envelope is readable and only has no result sets, so it must not be reported as a broken
  // reply.
  fake_->script(R"([{"json":{"result":[],"errors":[]}}])");
  EXPECT_EQ(session->execute("SELECT 1", {}, 10, 30).error().message, "D1 sent no result");
  // A parser that lets the last member win would accept this and see null. The repeated member
  // makes the reply unreadable, and the body is kept in the detail for diagnosis.
  fake_->script(R"([{"raw":"{\"result\":[],\"result\":null}"}])");
  Result<StatementResult> doubled = session->execute("SELECT 1", {}, 10, 30);
  ASSERT_FALSE(doubled);
  EXPECT_EQ(doubled.error().message, "Cloudflare sent a reply that could not be read.");
  EXPECT_EQ(doubled.error().detail, R"({"result":[],"result":null})");
  // A body broken in the middle by the start of another reply.
  fake_->script(R"([{"raw":"{\"result\": [{\"rHTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}"}])");
  Result<StatementResult> spliced = session->execute("SELECT 1", {}, 10, 30);
  ASSERT_FALSE(spliced);
  EXPECT_EQ(spliced.error().kind, ErrorKind::server);
  EXPECT_EQ(spliced.error().message, "Cloudflare sent a reply that could not be read.");
  // The token never shows, in the detail either.
  fake_->script(R"([{"raw":"not json cf-token"}])");
  Result<StatementResult> echoed = session->execute("SELECT 1", {}, 10, 30);
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().detail.value_or("").find("cf-token"), std::string::npos);
  // A reply cut short is said in the program's words.
  fake_->script(R"([{"close_mid_body":true}])");
  Result<StatementResult> cut = session->execute("SELECT 1", {}, 10, 30);
  ASSERT_FALSE(cut);
  // The kind is network, not server: the reply did not arrive whole, so its content is not judged.
  EXPECT_EQ(cut.error().kind, ErrorKind::network);
  EXPECT_EQ(cut.error().message, "HTTP request failed: The server's reply was cut short.");

  // Catalog reads hide D1's own tables.
  Result<std::vector<ObjectNode>> root = session->list_children(std::nullopt);
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].ref.name, "main");
  // The schema has the tables t and _cf_KV, and the count under main is 1.
  EXPECT_EQ((*root)[0].row_estimate, 1u);
}

}  // namespace
}  // namespace cv::sqlite_http

namespace cv::sqlite_http {
namespace {

TEST_F(D1Test, CancelAndReadOnly) {
  start_d1();
  std::shared_ptr<EngineSession> session = connect(request(EngineKind::d1, "cf-token"));
  fake_->script(R"([{"stall":20}])");
  // cancel() comes from a second thread while run_script() blocks this one. The 300 ms give the
  // request time to start, so that a running call is cancelled.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)session->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto script = session->run_script("SELECT 1; SELECT 2", 10, 0);
  // The join comes before any ASSERT, because leaving the test with a thread still joinable would
  // end the whole program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message, "The script was cancelled.");
  // Cancelling ends the wait here but does not prove that the service stopped, so the user is told
  // to check the data.
  EXPECT_EQ(script.error().action,
            "The service may still run the script; check the data before running it again.");

  // An export whose read stops answering ends as soon as cancel() is called.
  fake_->script(R"([{"stall":20}])");
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread export_canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Taken just before cancel(), so the measured span includes the call. The main thread reads it
    // only after join(), which makes the access free of a race.
    cancelled_at = std::chrono::steady_clock::now();
    (void)session->cancel();
  });
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  Result<void> streamed = session->stream_rows("main", "SELECT * FROM t", {}, sink);
  const auto ended_at = std::chrono::steady_clock::now();
  export_canceller.join();
  EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(1));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, ErrorKind::cancelled);

  ConnectRequest r = request(EngineKind::d1, "cf-token");
  r.config.read_only = true;
  std::shared_ptr<EngineSession> reader = connect(r);
  EXPECT_TRUE(reader->server_info().read_only);
  EXPECT_EQ(reader->execute("DELETE FROM t", {}, 10, 30).error().message, "This connection is read-only.");
  // The SELECT in front does not help: one writing statement gets the whole script refused.
  EXPECT_EQ(reader->run_script("SELECT 1; DELETE FROM t", 10, 30).error().message,
            "This connection is read-only.");
  EXPECT_EQ(reader->apply_changes("main", {}).error().message, "This connection is read-only.");
  // Reading still works on a read-only connection, and both schema rows are there, so neither
  // DELETE was carried out.
  EXPECT_EQ(first_cell(reader->execute("SELECT count(*) FROM t", {}, 10, 30)), "2");
}

}  // namespace
}  // namespace cv::sqlite_http
