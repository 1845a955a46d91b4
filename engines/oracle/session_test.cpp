// The session against the test client library: connect, statements,
// pages, transactions, cancel and time-out, lost connections and the reads
// on catalog connections.
#include "engines/oracle/session.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "engines/oracle/connect.hpp"
#include "engines/oracle/factory.hpp"
#include "engines/oracle/test_util.hpp"

namespace cv::oracle {
namespace {

using nlohmann::json;
using testing::FakeOracle;

// The server every test starts from. The reported version text is put together from the numbers in
// version and the edition named in the banner.
const json kServer = {{"banner", "Oracle Database 23ai Free Release 23.0.0.0.0 - Develop, Learn, and Run for Free"},
                      {"version", {23, 4, 0, 24, 5}},
                      {"container", "FREEPDB1"},
                      {"role", "PRIMARY"}};

// One known user and the statements a test adds. Statements without an entry can still succeed, as
// the transaction test shows with its CREATE TABLE.
json script(json statements) { return {{"server", kServer}, {"users", {{"APP", "s3cret"}}}, {"statements", statements}}; }

// Rows hold the texts 1 to count in a single column N. A count of 0 leaves the rows empty but
// still describes the column.
json numbers_query(const std::string& sql, int count) {
  json rows = json::array();
  for (int i = 1; i <= count; ++i) rows.push_back(json::array({std::to_string(i)}));
  return {{"sql", sql}, {"columns", {{{"name", "N"}, {"type", "NUMBER"}}}}, {"rows", rows}};
}

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value. A
// failed connect gives null, so each test asserts the session before using it.
std::shared_ptr<EngineSession> connect(const ConnectRequest& request = FakeOracle::request()) {
  Result<std::shared_ptr<EngineSession>> session = OracleFactory().connect(request);
  EXPECT_TRUE(session) << (session ? "" : session.error().message);
  return session ? *session : nullptr;
}

// Counts exact matches of the whole statement text.
std::size_t count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

TEST(OracleConnect, ReadsTheServerAndSetsTheSessionFormats) {
  FakeOracle fake(script(json::array()));
  Result<ServerInfo> info = OracleFactory().test_connection(FakeOracle::request());
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "Oracle 23.4.0.24.5 (Database 23ai Free)");
  EXPECT_EQ(info->user, "APP");
  EXPECT_EQ(info->database, "FREEPDB1");
  EXPECT_FALSE(info->read_only);
  EXPECT_EQ(info->tls, std::nullopt);
  // One attach is expected, with the connect time-out and the disabled retries written into the
  // connect string.
  const auto attach = fake.calls("attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_EQ(attach[0]["connect_string"], "tcp://db.example:1521/FREEPDB1?connect_timeout=10&retry_count=0");
  const std::vector<std::string> sql = fake.executed();
  // Count and order both matter: settings, details, then session ids. The catalog preparation is
  // absent because a connection test opens no catalog connection.
  ASSERT_EQ(sql.size(), 3u);
  EXPECT_EQ(sql[0], kSessionSettingsSql);
  EXPECT_EQ(sql[1], kDetailsSql);
  EXPECT_EQ(sql[2], kSessionIdSql);
  // A test leaves no session behind.
  EXPECT_EQ(fake.calls("logon").size(), fake.calls("logoff").size());
}

TEST(OracleFactory, ServesEverythingButBackups) {
  const Capabilities c = OracleFactory().capabilities();
  EXPECT_TRUE(c.explorer && c.query_editor && c.grid_edit && c.import_export && c.cancel && c.ddl && c.schemas &&
              c.materialized_views && c.explain && c.monitoring && c.transactions && c.schema_diff);
  EXPECT_FALSE(c.backup);
  Result<std::vector<std::string>> databases = OracleFactory().list_databases(FakeOracle::request());
  // A refusal with its own message is expected here, not an empty list.
  ASSERT_FALSE(databases);
  EXPECT_EQ(databases.error().message, "Oracle has no database list to choose from.");
}

TEST(OracleConnect, StandbyRoleMakesTheSessionReadOnly) {
  json s = script(json::array());
  // Only the role differs from the first connect test, which reported a writable server for the
  // same request, so the role alone must cause the read-only result.
  s["server"]["role"] = "PHYSICAL STANDBY";
  FakeOracle fake(s);
  Result<ServerInfo> info = OracleFactory().test_connection(FakeOracle::request());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->read_only);
}

TEST(OracleConnect, RefusedSignInIsAnAuthErrorAndLeavesNothingOpen) {
  FakeOracle fake(script(json::array()));
  ConnectRequest request = FakeOracle::request();
  request.password = "wrong";
  Result<ServerInfo> info = OracleFactory().test_connection(request);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::auth);
  // The server's code is split off: it appears in the code field and is absent from the message.
  EXPECT_EQ(info.error().code, "ORA-01017");
  EXPECT_EQ(info.error().message, "invalid username/password; logon denied");
  // The refused sign-in is not logged as a logon, so there is no session that would need a logoff.
  EXPECT_TRUE(fake.calls("logon").empty());
}

TEST(OracleConnect, RefusedSettingsNeverReachTheServer) {
  FakeOracle fake(script(json::array()));
  ConnectRequest request = FakeOracle::request();
  // The service name is followed by a question mark and parameters in the connect string, so this
  // name would add a parameter of its own.
  request.config.database = "FREEPDB1?ssl_server_dn_match=false";
  Result<ServerInfo> info = OracleFactory().test_connection(request);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(info.error().message, "The service name contains characters that are not allowed.");
  // An empty log shows that the check came before the first client call, the attach included.
  EXPECT_TRUE(fake.log().empty());
}

// A page holds at most the row limit; the row after it is read ahead, so
// has_more is never a guess.
TEST(OracleExecute, PagesWithOneRowAhead) {
  FakeOracle fake(script({numbers_query("SELECT n FROM three", 3)}));
  auto session = connect();
  ASSERT_TRUE(session);
  // The script holds the text without a semicolon, so a match also shows that the terminator is
  // removed. Two of three rows fit the page, and the third is read ahead.
  Result<StatementResult> first = session->execute("SELECT n FROM three;", {}, 2, 0);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->page);
  EXPECT_EQ(first->command_tag, "SELECT");
  EXPECT_EQ(first->page->columns, (std::vector<ColumnMeta>{{"N", "NUMBER", true}}));
  EXPECT_EQ(first->page->rows, (std::vector<CellRow>{{Cell::number("1")}, {Cell::number("2")}}));
  EXPECT_TRUE(first->has_more);
  // Row 3 comes from the row kept ahead. The fetch then meets the end of the result, so has_more
  // is false and the result is closed.
  Result<RowsPage> rest = session->fetch_more(10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->rows, (std::vector<CellRow>{{Cell::number("3")}}));
  EXPECT_FALSE(rest->has_more);
  // After the last page there is no open result, and asking again is an input error instead of an
  // empty page.
  Result<RowsPage> none = session->fetch_more(10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");
  // Exactly the limit: everything, and nothing left open.
  Result<StatementResult> exact = session->execute("SELECT n FROM three", {}, 3, 0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->page->rows.size(), 3u);
  // The fetch looked for a fourth row and found none, so a full page alone does not claim more
  // rows.
  EXPECT_FALSE(exact->has_more);
  EXPECT_FALSE(session->fetch_more(1));
  // A row limit of 0 answers one row.
  Result<StatementResult> zero = session->execute("SELECT n FROM three", {}, 0, 0);
  ASSERT_TRUE(zero);
  // The limit is raised to 1 before the statement runs, so the page is neither empty nor
  // unlimited.
  EXPECT_EQ(zero->page->rows.size(), 1u);
  session->close();
}

TEST(OracleExecute, BindsNumberedPlaceholdersAsText) {
  FakeOracle fake(script({{{"sql", "SELECT :1 FROM dual"},
                           {"columns", {{{"name", ":1"}, {"type", "NVARCHAR2"}, {"size", 10}}}},
                           {"rows", {{"x"}}}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  // The same statement runs twice, with a text and with a null, to show that a null arrives as
  // null and not as an empty text.
  const ParamValue text[] = {ParamValue("x")};
  ASSERT_TRUE(session->execute("SELECT :1 FROM dual", text, 10, 0));
  const ParamValue null[] = {ParamValue(nullptr)};
  ASSERT_TRUE(session->execute("SELECT :1 FROM dual", null, 10, 0));
  const auto runs = fake.calls("execute");
  std::vector<json> binds;
  // The log also holds the statements of the connect, so only runs of the tested text are
  // collected.
  for (const auto& run : runs) {
    if (run["sql"] == "SELECT :1 FROM dual") binds.push_back(run["binds"]);
  }
  ASSERT_EQ(binds.size(), 2u);
  // Binds are logged under the placeholder's number, here 1.
  EXPECT_EQ(binds[0], json({{"1", "x"}}));
  EXPECT_EQ(binds[1], json({{"1", nullptr}}));
  session->close();
}

// Outside an explicit transaction every write is committed at once; inside
// one nothing is until COMMIT or ROLLBACK; DDL never gets a COMMIT call.
TEST(OracleExecute, CommitsOutsideExplicitTransactions) {
  // Only the INSERT needs an entry, because its affected count of 1 differs from the 0 expected of
  // the other steps.
  FakeOracle fake(script({{{"sql", "INSERT INTO t VALUES (1)"}, {"count", 1}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  fake.clear_log();
  // The field committed says whether a commit call is expected from the client, not whether the
  // data is permanent: CREATE TABLE has false although Oracle commits DDL itself.
  struct Step {
    const char* sql;
    std::optional<std::uint64_t> affected;
    bool committed;
  } steps[] = {
      {"INSERT INTO t VALUES (1);", 1, true},
      {"CREATE TABLE t2 (a NUMBER)", 0, false},
      {"SET TRANSACTION READ WRITE", 0, false},
      {"INSERT INTO t VALUES (1)", 1, false},
      {"SAVEPOINT s1", 0, false},
      {"ROLLBACK TO SAVEPOINT s1", 0, false},
      {"INSERT INTO t VALUES (1)", 1, false},
      {"ROLLBACK", 0, false},
      {"INSERT INTO t VALUES (1)", 1, true},
  };
  // The steps share one session and depend on their order: SET TRANSACTION opens the transaction,
  // rolling back to a savepoint keeps it open, and the full ROLLBACK ends it, so only the last
  // INSERT commits again.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    // Cleared for each step, so the commit count belongs to that step alone.
    fake.clear_log();
    Result<StatementResult> r = session->execute(step.sql, {}, 10, 0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->affected_rows, step.affected);
    EXPECT_EQ(fake.calls("commit").size(), step.committed ? 1u : 0u);
  }
  // The log now covers the last step only. Its commit was a client call, so no COMMIT text appears
  // among the executed statements.
  EXPECT_EQ(fake.executed(), std::vector<std::string>{"INSERT INTO t VALUES (1)"});
  session->close();
}

TEST(OracleExecute, ReadOnlyConnectionsRefuseWritesBeforeTheServer) {
  FakeOracle fake(script({numbers_query("SELECT n FROM three", 3)}));
  ConnectRequest request = FakeOracle::request();
  request.config.read_only = true;
  auto session = connect(request);
  ASSERT_TRUE(session);
  fake.clear_log();
  // A plain read must still pass on a read-only connection.
  EXPECT_TRUE(session->execute("SELECT n FROM three", {}, 10, 0));
  // The second text begins with a read and hides its write behind the semicolon, so checking only
  // the first statement would let it through.
  for (const char* sql : {"DELETE FROM t", "SELECT 1 FROM dual; DELETE FROM t"}) {
    SCOPED_TRACE(sql);
    Result<StatementResult> r = session->execute(sql, {}, 10, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::permission);
    EXPECT_EQ(r.error().message, "This connection is read-only.");
    EXPECT_EQ(r.error().action, "Edit the connection and turn off Read-only to change data.");
  }
  // Neither refused text reached the server; the permitted SELECT is the only entry.
  EXPECT_EQ(fake.executed(), std::vector<std::string>{"SELECT n FROM three"});
  session->close();
}

TEST(OracleExecute, ServerErrorsArriveMapped) {
  // One statement fails on the server; the other runs but has a column type number that the client
  // code does not know.
  FakeOracle fake(script({{{"sql", "SELECT nope FROM t"},
                           {"error", {{"code", 904}, {"message", "ORA-00904: \"NOPE\": invalid identifier"}, {"offset", 7}}}},
                          {{"sql", "SELECT odd FROM t"}, {"columns", {{{"name", "ODD"}, {"type_code", 999}}}}, {"rows", {{"1"}}}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  Result<StatementResult> syntax = session->execute("SELECT nope FROM t", {}, 10, 0);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, ErrorKind::syntax);
  EXPECT_EQ(syntax.error().code, "ORA-00904");
  // The server's offset 7 counts from 0 and the position counts from 1: seven characters, SELECT
  // and a space, stand before the wrong name.
  EXPECT_EQ(syntax.error().position, 8u);
  Result<StatementResult> odd = session->execute("SELECT odd FROM t", {}, 10, 0);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind, ErrorKind::server);
  // The unknown type fails the whole statement while its columns are described, before a page is
  // built.
  EXPECT_EQ(odd.error().message, "unknown Oracle type number 999");
  session->close();
}

// A query run again on its statement frees the locators and timestamps its
// first run defined; the handle check after each test sees any left.
TEST(OracleClient, QueryRunTwiceFreesTheDefinesOfItsFirstRun) {
  // Both column types are fetched through handles that must be freed, unlike plain text or
  // numbers.
  json columns = {{{"name", "C"}, {"type", "CLOB"}}, {{"name", "T"}, {"type", "TIMESTAMP"}}};
  FakeOracle fake(script({{{"sql", "SELECT c, t FROM v"}, {"columns", columns},
                           {"rows", json::array({json::array({"x", "2024-01-02 12:00:00"})})}}}));
  // Opened below the session layer, because execute prepares a new statement for each run and
  // would never run one twice.
  Result<std::shared_ptr<Connection>> connection = open_oracle_connection(FakeOracle::request());
  ASSERT_TRUE(connection) << connection.error().message;
  ClientResult<std::unique_ptr<Statement>> query = (*connection)->prepare("SELECT c, t FROM v");
  ASSERT_TRUE(query);
  // The second pass defines the columns again on the same statement. Reading a row and its
  // timestamp each time shows that the new defines work.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE((*query)->execute());
    ClientResult<bool> row = (*query)->next();
    ASSERT_TRUE(row && *row);
    std::optional<DateTimeParts> when = (*query)->value(1).datetime();
    ASSERT_TRUE(when);
    EXPECT_EQ(when->year, 2024);
  }
  // The statement is released before its connection is closed.
  query->reset();
  (*connection)->close();
}

// Every value kind as the grid shows it.
TEST(OracleValues, CellsAndColumnTypes) {
  // Longer than the 262144 bytes a statement's page keeps, so the cell must come back cut and
  // marked as truncated.
  const std::string clob(300000, 'c');
  json columns = {
      {{"name", "NUM"}, {"type", "NUMBER"}, {"precision", 10}, {"scale", 2}},
      {{"name", "INT"}, {"type", "NUMBER"}, {"precision", 10}},
      {{"name", "FLT"}, {"type", "FLOAT"}},
      {{"name", "BF"}, {"type", "BINARY_FLOAT"}},
      {{"name", "BD"}, {"type", "BINARY_DOUBLE"}},
      {{"name", "TXT"}, {"type", "VARCHAR2"}, {"size", 20}},
      {{"name", "D"}, {"type", "DATE"}},
      {{"name", "TS3"}, {"type", "TIMESTAMP"}, {"fs", 3}},
      {{"name", "TSZ"}, {"type", "TIMESTAMP_TZ"}, {"fs", 0}},
      {{"name", "R"}, {"type", "RAW"}, {"size", 3}},
      {{"name", "C"}, {"type", "CLOB"}},
      {{"name", "B"}, {"type", "BLOB"}},
      {{"name", "OBJ"}, {"type", "OBJECT"}, {"schema", "APP"}, {"type_name", "ADDRESS_T"}},
      {{"name", "BAD"}, {"type", "NUMBER"}},
      {{"name", "NUL"}, {"type", "BLOB"}},
      {{"name", "OK"}, {"type", "BOOLEAN"}},
      {{"name", "IDS"}, {"type", "INTERVAL_DS"}},
      {{"name", "IYM"}, {"type", "INTERVAL_YM"}, {"lead", 4}},
  };
  // 40 bytes make 80 hex digits. The page keeps the first 32 bytes, 64 digits, but still reports
  // the full length of 40.
  std::string blob_hex;
  for (int i = 0; i < 40; ++i) blob_hex += "ab";
  // Values stand in the order of the columns above. Several change on the way: -12.50 loses its
  // last zero, and the fraction .123456 is cut to .123 by the column's precision of 3.
  json row = {"-12.50", "42", "0.5", 0.1, 0.1, "héllo", "2024-01-02 12:00:00", "2024-01-02 12:00:00.123456",
              "2024-01-02 12:00:00 -03:30", "0aff00", {{"repeat", "c"}, {"times", 300000}}, blob_hex,
              "ADDRESS_T('x')", {{"number_bytes", "c170"}}, nullptr, true, "+01 02:03:04.500000", "+0004-06"};
  FakeOracle fake(script({{{"sql", "SELECT * FROM v"}, {"columns", columns}, {"rows", json::array({row})}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  Result<StatementResult> r = session->execute("SELECT * FROM v", {}, 10, 0);
  ASSERT_TRUE(r) << r.error().message;
  // One entry for each column, compared by index, so a column added to the script needs its entry
  // at the same place. The number given as bytes is expected as unsupported with no text, the
  // object with its text.
  struct Expect {
    const char* type;
    bool numeric;
    Cell cell;
  } expected[] = {
      {"NUMBER(10,2)", true, Cell::number("-12.5")},
      {"NUMBER(10)", true, Cell::number("42")},
      {"FLOAT", true, Cell::number("0.5")},
      {"BINARY_FLOAT", true, Cell::number("0.1")},
      {"BINARY_DOUBLE", true, Cell::number("0.1")},
      {"VARCHAR2(20)", false, Cell::text("héllo")},
      {"DATE", false, Cell::temporal("2024-01-02 12:00:00", false)},
      {"TIMESTAMP(3)", false, Cell::temporal("2024-01-02 12:00:00.123", false)},
      {"TIMESTAMP(0) WITH TIME ZONE", false, Cell::temporal("2024-01-02 12:00:00 -03:30", true)},
      {"RAW(3)", false, Cell::Binary{3, "0aff00"}},
      {"CLOB", false, Cell::text(std::string(262144, 'c'), true)},
      {"BLOB", false, Cell::Binary{40, blob_hex.substr(0, 64)}},
      {"APP.ADDRESS_T", false, Cell::unsupported("APP.ADDRESS_T", "ADDRESS_T('x')")},
      {"NUMBER", true, Cell::unsupported("NUMBER")},
      {"BLOB", false, Cell::null()},
      {"BOOLEAN", false, Cell::boolean(true)},
      {"INTERVAL DAY TO SECOND", false, Cell::text("+01 02:03:04.500000")},
      {"INTERVAL YEAR(4) TO MONTH", false, Cell::text("+0004-06")},
  };
  ASSERT_EQ(r->page->columns.size(), std::size(expected));
  ASSERT_EQ(r->page->rows.size(), 1u);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Names the column in a failure message, since the loop index alone says little.
    SCOPED_TRACE(r->page->columns[i].name);
    EXPECT_EQ(r->page->columns[i].type_name, expected[i].type);
    EXPECT_EQ(r->page->columns[i].numeric, expected[i].numeric);
    EXPECT_EQ(r->page->rows[0][i], expected[i].cell);
  }
  // The page read only what it keeps of the long CLOB.
  for (const auto& read : fake.calls("lob_read")) EXPECT_LE(read["max"].get<std::uint64_t>(), 262148u);
  session->close();
}

// A BINARY_FLOAT shows the shortest text that reads back as that float.
TEST(OracleValues, BinaryFloatsShowTheirOwnShortestDigits) {
  struct Case {
    json value;  // as the fake client library hands it over
    const char* text;
  };
  // Widened to double, the float nearest 0.1 would print as 0.10000000149 and so on; its own
  // shortest text is 0.1. The very small and very large values are written out without an
  // exponent, and negative zero keeps its sign. NaN and infinity are given as texts because JSON
  // has no such numbers.
  const Case cases[] = {
      {0.1, "0.1"},
      {1e-45, "0.000000000000000000000000000000000000000000001"},
      {3.4028235e38, "340282350000000000000000000000000000000"},
      {"NaN", "NaN"},
      {"-inf", "-inf"},
      {-0.0, "-0"},
  };
  json rows = json::array();
  // Each case becomes a row of its own, so a single query covers all of them.
  for (const Case& c : cases) rows.push_back(json::array({c.value}));
  json columns = {{{"name", "BF"}, {"type", "BINARY_FLOAT"}}};
  FakeOracle fake(script({{{"sql", "SELECT bf FROM t"}, {"columns", columns}, {"rows", rows}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  Result<StatementResult> r = session->execute("SELECT bf FROM t", {}, 10, 0);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->page->rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(r->page->rows[i][0], Cell::number(cases[i].text))
        << cell_display_text(r->page->rows[i][0]).value_or("<null>");
  }
  session->close();
}

std::atomic<bool> g_stop{false};

// Waits until the fake reports the held statement running.
void wait_for_execute(const FakeOracle& fake, const std::string& sql) {
  // Polls up to 500 times, 10 ms apart, so about 5 s. It returns silently when the statement never
  // shows up and leaves the failure to the caller's own checks.
  for (int i = 0; i < 500; ++i) {
    for (const auto& s : fake.executed()) {
      if (s == sql) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(OracleCancel, CancelStatementOnACatalogConnection) {
  // A held statement keeps running until something interrupts it.
  FakeOracle fake(script({{{"sql", "SELECT slow FROM t"}, {"hold", true}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  // With nothing running, cancel is not an error.
  Result<void> idle = session->cancel();
  EXPECT_TRUE(idle);
  fake.clear_log();
  // A second thread is needed because execute blocks this one. It waits for the statement first,
  // or the cancel could find nothing running and do nothing.
  std::thread canceller([&] {
    wait_for_execute(fake, "SELECT slow FROM t");
    EXPECT_TRUE(session->cancel());
  });
  const auto start = std::chrono::steady_clock::now();
  Result<StatementResult> r = session->execute("SELECT slow FROM t", {}, 10, 0);
  canceller.join();
  // Without this bound, a slow way of stopping the statement would go unnoticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(r.error().code, "ORA-01013");
  bool sent = false;
  // Compares only the beginning of the text, since the session numbers that follow are of no
  // interest here.
  for (const auto& s : fake.executed()) sent = sent || s.rfind("ALTER SYSTEM CANCEL SQL '", 0) == 0;
  EXPECT_TRUE(sent);
  // The cancel command was accepted, so the fallback must not have been used.
  EXPECT_TRUE(fake.calls("break").empty());
  session->close();
}

TEST(OracleCancel, ACancelThatReachesTheServerBeforeTheStatementBeginsStillStopsIt) {
  // The statement is logged as executed but can be stopped only 400 ms later. The first cancel and
  // the resend after 250 ms come too early; the one at about 500 ms takes effect.
  FakeOracle fake(script({{{"sql", "SELECT slow FROM t"}, {"hold", true}, {"begin_after_ms", 400}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  fake.clear_log();
  std::thread canceller([&] {
    wait_for_execute(fake, "SELECT slow FROM t");
    EXPECT_TRUE(session->cancel());
  });
  const auto start = std::chrono::steady_clock::now();
  // The time-out only ends a lost cancel's wait; it must not be what stops it.
  Result<StatementResult> r = session->execute("SELECT slow FROM t", {}, 10, 20);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  // The kind tells the two ways of stopping apart: had the 20 s limit ended the statement, it
  // would be a time-out.
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled) << r.error().message;
  session->close();
}

TEST(OracleCancel, RefusedCancelStatementFallsBackToABreak) {
  json s = script({{{"sql", "SELECT slow FROM t"}, {"hold", true}}});
  // Makes the server refuse the cancel command, as it does for a user without the privilege.
  s["cancel_sql_error"] = {{"code", 1031}, {"message", "ORA-01031: insufficient privileges"}};
  FakeOracle fake(s);
  auto session = connect();
  ASSERT_TRUE(session);
  std::thread canceller([&] {
    wait_for_execute(fake, "SELECT slow FROM t");
    EXPECT_TRUE(session->cancel());
  });
  Result<StatementResult> r = session->execute("SELECT slow FROM t", {}, 10, 0);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  // Exactly one break: it ends the statement at once, so the waiting resend finds another run
  // number and gives up.
  EXPECT_EQ(fake.calls("break").size(), 1u);
  session->close();
}

TEST(OracleCancel, TimeOutStopsTheStatement) {
  FakeOracle fake(script({{{"sql", "SELECT slow FROM t"}, {"hold", true}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  // The last argument is the limit of 1 s; no other thread cancels here.
  Result<StatementResult> r = session->execute("SELECT slow FROM t", {}, 10, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(r.error().action, "Narrow the query or raise the statement timeout in Settings.");
  // The time-out error is built anew and replaces the server's cancel error, so no ORA code is
  // left in it.
  EXPECT_EQ(r.error().code, std::nullopt);
  session->close();
}

// A connection lost mid-fetch is replaced; inside a transaction the error
// says the server rolled it back and marks the transaction lost.
TEST(OracleExecute, LostConnectionIsReopened) {
  json lost = numbers_query("SELECT n FROM big", 5);
  // The connection drops after the first of five rows, so the statement itself succeeds and the
  // error comes from the fetch.
  lost["fail_after"] = 1;
  FakeOracle fake(script({lost, numbers_query("SELECT n FROM three", 3)}));
  auto session = connect();
  ASSERT_TRUE(session);
  // Opens the transaction whose loss the error has to report.
  ASSERT_TRUE(session->execute("SET TRANSACTION READ WRITE", {}, 10, 0));
  Result<StatementResult> r = session->execute("SELECT n FROM big", {}, 10, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::network);
  EXPECT_EQ(r.error().code, "ORA-03113");
  EXPECT_EQ(r.error().detail, "The connection was reopened; its open transaction was rolled back by the server.");
  EXPECT_TRUE(r.error().transaction_lost);
  // The session's first sign-in and its replacement; no catalog connection was needed.
  EXPECT_EQ(fake.calls("logon").size(), 2u);
  fake.clear_log();
  Result<StatementResult> again = session->execute("SELECT n FROM three", {}, 10, 0);
  // Works without any step by the user in between, since the connection was already replaced
  // inside the failed call.
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->page->rows.size(), 3u);
  // Out of the lost transaction: the next write commits again.
  ASSERT_TRUE(session->execute("INSERT INTO t VALUES (1)", {}, 10, 0));
  // The log was cleared before, so this is the commit of the INSERT. Had the session still
  // believed in its old transaction, there would be none.
  EXPECT_EQ(fake.calls("commit").size(), 1u);
  session->close();
}

TEST(OracleRows, PagesAndStreamsInChunksOfAThousand) {
  // One scripted row is repeated by the fake, which keeps the script small while 2500 rows pass
  // through the reader.
  json big = numbers_query("SELECT n FROM big", 1);
  big["repeat_rows"] = 2500;
  json thousand = numbers_query("SELECT n FROM thousand", 1);
  thousand["repeat_rows"] = 1000;
  json none = numbers_query("SELECT n FROM none", 0);
  FakeOracle fake(script({big, thousand, none}));
  auto session = connect();
  ASSERT_TRUE(session);
  // The row counts sit around the chunk size of 1000. A full last chunk is followed by an empty
  // one, and a result without rows still gives one empty chunk. The closing semicolon and slash
  // must be removed for the texts to match.
  struct Case {
    const char* sql;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {"SELECT n FROM big", {1000, 1000, 500}},
      {"SELECT n FROM thousand;", {1000, 0}},
      {"SELECT n FROM none\n/", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::size_t> chunks;
    // The sink notes the size of each chunk and checks that the column is described in the empty
    // ones too.
    Result<void> streamed = session->stream_rows("", c.sql, {}, [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) {
      EXPECT_EQ(columns.size(), 1u);
      chunks.push_back(rows.size());
      return Result<void>{};
    });
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(chunks, c.chunks);
  }
  Result<ResultPage> page = session->query_page("", "SELECT n FROM big", {}, CellLimits{});
  ASSERT_TRUE(page);
  // All three chunks end up in one page, while the columns are taken over only once.
  EXPECT_EQ(page->rows.size(), 2500u);
  EXPECT_EQ(page->columns, (std::vector<ColumnMeta>{{"N", "NUMBER", true}}));
  // A failing sink ends the stream with its error and is not called again.
  int calls = 0;
  Result<void> stopped = session->stream_rows("", "SELECT n FROM big", {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>&) {
    ++calls;
    // Fails on the second of three chunks; the third must never be handed over.
    if (calls == 2) return Result<void>(std::unexpected(AppError::storage("disk full")));
    return Result<void>{};
  });
  ASSERT_FALSE(stopped);
  // The caller gets the sink's own error, not one from the reader that was stopped because of it.
  EXPECT_EQ(stopped.error().message, "disk full");
  EXPECT_EQ(calls, 2);
  session->close();
}

TEST(OracleRows, LongTextsAreCutInPagesAndWholeInStreams) {
  // Each é takes two bytes in UTF-8, so 150000 of them make 300000 bytes.
  FakeOracle fake(script({{{"sql", "SELECT c FROM docs"},
                           {"columns", {{{"name", "C"}, {"type", "CLOB"}}}},
                           {"rows", json::array({json::array({{{"repeat", "é"}, {"times", 150000}}})})}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  // The limits count bytes, not characters: 262144 bytes hold 131072 of these letters, so the cut
  // falls between two of them.
  Result<ResultPage> page = session->query_page("", "SELECT c FROM docs", {}, CellLimits{262144, 32});
  ASSERT_TRUE(page);
  const auto* text = page->rows.at(0).at(0).get_if<Cell::Text>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->value.size(), 262144u);
  EXPECT_EQ(text->truncated, true);
  std::size_t whole = 0;
  ASSERT_TRUE(session->stream_rows("", "SELECT c FROM docs", {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) {
    // There is a single row, so the last size stored is that of the whole text.
    for (const CellRow& row : rows) whole = row.at(0).get_if<Cell::Text>()->value.size();
    return Result<void>{};
  }));
  EXPECT_EQ(whole, 300000u);
  session->close();
}

// A 100 MB CLOB: a page reads only what it keeps, an export gets it whole.
TEST(OracleRows, HugeLobIsBoundedInAPage) {
  // 100 shifted left by 20 bits is 104857600 bytes.
  constexpr std::size_t kSize = 100u << 20;
  FakeOracle fake(script({{{"sql", "SELECT c FROM huge"},
                           {"columns", {{{"name", "C"}, {"type", "CLOB"}}}},
                           {"rows", json::array({json::array({{{"repeat", "x"}, {"times", kSize}}})})}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  // Drops what the connect logged, so the reads counted below belong to the page.
  fake.clear_log();
  Result<ResultPage> page = session->query_page("", "SELECT c FROM huge", {}, CellLimits{262144, 32});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows.at(0).at(0), Cell::text(std::string(262144, 'x'), true));
  std::uint64_t read = 0;
  // Adds up what all reads asked for, so many small reads of the whole CLOB would fail as well.
  // The bound is 4 bytes above the text limit.
  for (const auto& call : fake.calls("lob_read")) read += call["max"].get<std::uint64_t>();
  EXPECT_LE(read, 262148u);
  std::size_t whole = 0;
  ASSERT_TRUE(session->stream_rows("", "SELECT c FROM huge", {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) {
    for (const CellRow& row : rows) whole = row.at(0).get_if<Cell::Text>()->value.size();
    return Result<void>{};
  }));
  // The stream has no cell limit, so the same CLOB arrives complete in one cell.
  EXPECT_EQ(whole, kSize);
  session->close();
}

TEST(OraclePool, CatalogConnectionsArePreparedOnceAndRolledBack) {
  FakeOracle fake(script({numbers_query("SELECT n FROM three", 3), {{"sql", "UPDATE t SET a = 1"}, {"count", 1}}}));
  auto session = connect();
  ASSERT_TRUE(session);
  // Cleared after the connect, so the editor's own sign-in is not counted below.
  fake.clear_log();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session->query_page("", "SELECT n FROM three", {}, CellLimits{}));
  // Three reads in a row share one connection: it goes back to the idle list after each, and only
  // the first had to open and prepare it.
  EXPECT_EQ(count_of(fake.executed(), std::string(kCatalogPreparationSql)), 1u);
  EXPECT_EQ(fake.calls("logon").size(), 1u);
  // A read that leaves a transaction open finds it rolled back.
  ASSERT_TRUE(session->query_page("", "UPDATE t SET a = 1", {}, CellLimits{}));
  // Just one rollback: the three reads before left no transaction open and were returned without
  // one.
  EXPECT_EQ(fake.calls("rollback").size(), 1u);
  session->close();
}

}  // namespace
}  // namespace cv::oracle
