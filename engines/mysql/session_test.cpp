// Statement execution on a real MariaDB server: paging with the look-ahead
// row, affected rows and warnings, parameters, time limits, cancel from
// another thread, the read-only guard, pages and exports.
#include "engines/mysql/session.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/testing/service_test_env.hpp"
#include "engines/mysql/connect.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/mysql/internal/client.hpp"
#include "engines/mysql/mariadb_test_env.hpp"

namespace cv::mysql {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScratchDatabase;

std::vector<std::string> cell_texts(const std::vector<CellRow>& rows, std::size_t column = 0) {
  std::vector<std::string> out;
  for (const CellRow& row : rows) out.push_back(cell_display_text(row[column]).value_or("NULL"));
  return out;
}

class MariaDbSession : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
    db_ = std::make_unique<ScratchDatabase>(env_, "session");
    db_->run_in({"CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(10))",
                 "INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d'),(5,'e')"});
    auto session = testing::open_in(env_, db_->name());
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  void TearDown() override {
    if (session_) (void)session_->close();
  }

  testing::MariaDbEnv env_;
  std::unique_ptr<ScratchDatabase> db_;
  std::shared_ptr<MySqlSession> session_;
};

// To MariaDB a NUL character is data: the binary protocol and the
// length-counted statement text carry it whole, so nothing is cut.
// A MariaDB connection pointed at the PostgreSQL and the Redis of the test services.
TEST(MariaDbOtherServer, NamesTheKindOfServerThatAnsweredOnItsPort) {
  CV_REQUIRE_MARIADB(env);
  struct Case {
    const char* port_variable;
    const char* answered;
  };
  const Case cases[] = {{"CV_PG_PORT", "a PostgreSQL server"}, {"CV_REDIS_PORT", "a Redis server"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_variable);
    const std::string port = testing::env_text(c.port_variable);
    if (port.empty()) CV_SKIP_OR_FAIL(c.port_variable << " is not set");
    ConnectRequest request = testing::mariadb_request(*env);
    request.config.host = "127.0.0.1";
    request.config.port = static_cast<std::uint16_t>(std::stoi(port));
    request.config.connect_timeout_secs = 2;
    MySqlFactory factory(EngineKind::mariadb);
    Result<ServerInfo> tested = factory.test_connection(request);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().message,
              fmt::format("The server at 127.0.0.1:{} answered as {}, not MariaDB.", port, c.answered));
  }
}

TEST_F(MariaDbSession, CarriesANulCharacterWhole) {
  db_->run_in({"CREATE TABLE nul_values (id INT PRIMARY KEY, v VARCHAR(20))"});
  const std::string value("abc\0def", 7);
  auto inserted = session_->execute("INSERT INTO nul_values VALUES (1, ?)",
                                    std::vector<ParamValue>{json::Value(value)}, 10, 0);
  ASSERT_TRUE(inserted) << inserted.error().message;
  auto stored = session_->execute("SELECT HEX(v), LENGTH(v) FROM nul_values", {}, 10, 0);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_THAT(cell_texts(stored->page->rows), ElementsAre("61626300646566"));
  EXPECT_THAT(cell_texts(stored->page->rows, 1), ElementsAre("7"));

  auto literal = session_->execute(std::string("SELECT HEX('x\0y')", 17), {}, 10, 0);
  ASSERT_TRUE(literal) << literal.error().message;
  EXPECT_THAT(cell_texts(literal->page->rows), ElementsAre("780079"));
}

TEST_F(MariaDbSession, ReportsServerInfoAndFlavour) {
  const ServerInfo& info = session_->server_info();
  EXPECT_EQ(session_->flavour(), MySqlFlavour::mariadb);
  EXPECT_THAT(info.version, ::testing::StartsWith("MariaDB 10.11."));
  EXPECT_EQ(info.version.find('-'), std::string::npos);
  EXPECT_EQ(info.user, env_.user + "@127.0.0.1");
  EXPECT_EQ(info.database, db_->name());
  EXPECT_FALSE(info.read_only);
  EXPECT_FALSE(info.tls.has_value());
  EXPECT_EQ(info.engine, EngineKind::mariadb);
  EXPECT_NE(session_->user_admin(), nullptr);
  EXPECT_EQ(session_->monitor(), static_cast<ActivityMonitor*>(session_.get()));
}

TEST_F(MariaDbSession, ReleasingTheOpenResultEndsIt) {
  EXPECT_FALSE(session_->release_result());
  auto first = session_->execute("SELECT id FROM t ORDER BY id", {}, 2, 0);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->has_more);
  EXPECT_TRUE(session_->release_result());
  EXPECT_FALSE(session_->release_result());
  auto none = session_->fetch_more(10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");
  auto after = session_->execute("SELECT 1", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->page->rows.size(), 1u);
}

TEST_F(MariaDbSession, PagesWithTheLookAheadRow) {
  // Exactly row_limit rows: no more, nothing left open.
  auto all = session_->execute("SELECT id FROM t ORDER BY id", {}, 5, 0);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_FALSE(all->has_more);
  EXPECT_EQ(all->command_tag, "SELECT");
  ASSERT_TRUE(all->page);
  EXPECT_EQ(all->page->columns, (std::vector<ColumnMeta>{{"id", "int", true}}));
  EXPECT_THAT(cell_texts(all->page->rows), ElementsAre("1", "2", "3", "4", "5"));
  auto none = session_->fetch_more(10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");

  // One row more than the page: the rest comes through fetch_more.
  auto first = session_->execute("SELECT id FROM t ORDER BY id", {}, 4, 0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->page->rows.size(), 4u);
  auto rest = session_->fetch_more(0);  // 0 reads as 1
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_THAT(cell_texts(rest->rows), ElementsAre("5"));
  EXPECT_FALSE(rest->has_more);
}

TEST_F(MariaDbSession, ANewStatementClosesTheOpenResult) {
  auto first = session_->execute("SELECT id FROM t ORDER BY id", {}, 2, 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_more);
  auto second = session_->execute("SELECT 42", {}, 10, 0);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_THAT(cell_texts(second->page->rows), ElementsAre("42"));
  auto more = session_->fetch_more(10);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind, ErrorKind::invalid_input);
}

TEST_F(MariaDbSession, ReportsAffectedRowsAndWarnings) {
  auto inserted = session_->execute("INSERT INTO t VALUES (6, 'abcdefghijklmnop')", {}, 10, 0);
  // The session runs in the server's default (strict) mode: too long is an error.
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().code, "1406");
  EXPECT_EQ(inserted.error().detail, "SQLSTATE 22001");

  ASSERT_TRUE(session_->execute("SET SESSION sql_mode = ''", {}, 10, 0));
  auto truncated = session_->execute("INSERT INTO t VALUES (6, 'abcdefghijklmnop'), (7, 'x')", {}, 10, 0);
  ASSERT_TRUE(truncated) << truncated.error().message;
  EXPECT_EQ(truncated->affected_rows, std::optional<std::uint64_t>(2));
  EXPECT_FALSE(truncated->page);
  EXPECT_FALSE(truncated->has_more);
  EXPECT_EQ(truncated->command_tag, "INSERT");
  ASSERT_EQ(truncated->notices.size(), 1u);
  EXPECT_THAT(truncated->notices[0], ::testing::StartsWith("Warning 1265: Data truncated for column 'name'"));
}

// A warning may quote a credential (a message a procedure raises, a
// statement echoed back): it is masked as an error is, on every path a
// statement's warnings take.
TEST_F(MariaDbSession, AWarningsCredentialsAreMasked) {
  const std::string raise =
      "SIGNAL SQLSTATE '01000' SET MESSAGE_TEXT = 'CREATE USER bob IDENTIFIED BY ''pw-warned-1'' failed; "
      "token=tk-warned-2'";
  auto one = session_->execute(raise, {}, 10, 0);
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_EQ(one->notices.size(), 1u);
  auto several = session_->execute_several("SELECT 1; " + raise, 10, 0);
  ASSERT_TRUE(several && *several) << (several ? "" : several.error().message);
  ASSERT_EQ((*several)->results.size(), 2u);
  ASSERT_EQ((*several)->results[1].notices.size(), 1u);
  for (const std::string& notice : {one->notices[0], (*several)->results[1].notices[0]}) {
    SCOPED_TRACE(notice);
    EXPECT_THAT(notice, HasSubstr("IDENTIFIED BY '***'"));
    EXPECT_EQ(notice.find("pw-warned-1"), std::string::npos);
    EXPECT_EQ(notice.find("tk-warned-2"), std::string::npos);
  }
  // The session's own password, typed into a message.
  if (!env_.password.empty() && env_.password.size() >= 3) {
    auto saved = session_->execute("SIGNAL SQLSTATE '01000' SET MESSAGE_TEXT = 'it is " + env_.password + "'", {}, 10, 0);
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_EQ(saved->notices.size(), 1u);
    EXPECT_EQ(saved->notices[0].find(env_.password), std::string::npos) << saved->notices[0];
  }
}

TEST_F(MariaDbSession, BindsParametersAsTextOrNull) {
  const std::vector<ParamValue> params{json::Value("2"), json::Value(nullptr)};
  auto row = session_->execute("SELECT name, ? IS NULL FROM t WHERE id = ?",
                               std::vector<ParamValue>{json::Value(nullptr), json::Value("2")}, 10, 0);
  ASSERT_TRUE(row) << row.error().message;
  ASSERT_EQ(row->page->rows.size(), 1u);
  EXPECT_EQ(row->page->rows[0][0], Cell::text("b"));
  EXPECT_EQ(row->page->rows[0][1], Cell::number("1"));

  auto mismatch = session_->execute("SELECT ? + 1", params, 10, 0);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(mismatch.error().message, "The statement has 1 parameter(s) but 2 value(s) were given.");
}

TEST_F(MariaDbSession, RefusesSeveralStatementsBeforeRunningAny) {
  auto both = session_->execute("DELETE FROM t; SELECT 1", {}, 10, 0);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "Run one statement at a time.");
  auto count = session_->execute("SELECT COUNT(*) FROM t", {}, 10, 0);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->page->rows[0][0], Cell::number("5"));
}

// A text that a custom delimiter made one statement goes whole, with
// several statements allowed for it alone, and answers every statement's
// result in turn: result sets as pages, changes as affected rows. Only the
// last page can be fetched further.
TEST_F(MariaDbSession, SeveralStatementsOfOneDelimitedTextAnswerEachResult) {
  auto two = session_->execute_several("SELECT 1 AS a; SELECT name AS b FROM t ORDER BY id", 2, 0);
  ASSERT_TRUE(two && *two) << (two ? "" : two.error().message);
  ASSERT_FALSE((*two)->failure) << (*two)->failure->message;
  ASSERT_EQ((*two)->results.size(), 2u);
  const StatementResult& a = (*two)->results[0];
  ASSERT_TRUE(a.page);
  EXPECT_EQ(a.page->columns.at(0).name, "a");
  EXPECT_THAT(cell_texts(a.page->rows), ElementsAre("1"));
  EXPECT_FALSE(a.has_more);
  const StatementResult& b = (*two)->results[1];
  ASSERT_TRUE(b.page);
  EXPECT_EQ(b.page->columns.at(0).name, "b");
  EXPECT_THAT(cell_texts(b.page->rows), ElementsAre("a", "b"));
  EXPECT_TRUE(b.has_more);
  auto rest = session_->fetch_more(10);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_THAT(cell_texts(rest->rows), ElementsAre("c", "d", "e"));

  // A first result longer than a page is cut to it; the statements after
  // it still run.
  auto counted = session_->execute_several(
      "SELECT id FROM t ORDER BY id; INSERT INTO t VALUES (6, 'f'); DELETE FROM t WHERE id = 1; "
      "SELECT COUNT(*) FROM t", 2, 0);
  ASSERT_TRUE(counted && *counted) << (counted ? "" : counted.error().message);
  ASSERT_FALSE((*counted)->failure) << (*counted)->failure->message;
  const std::vector<StatementResult>& results = (*counted)->results;
  ASSERT_EQ(results.size(), 4u);
  EXPECT_THAT(cell_texts(results[0].page->rows), ElementsAre("1", "2"));
  EXPECT_TRUE(results[0].has_more);
  EXPECT_EQ(results[1].affected_rows, 1u);
  EXPECT_EQ(results[1].command_tag, "INSERT");
  EXPECT_FALSE(results[1].page);
  EXPECT_EQ(results[2].affected_rows, 1u);
  EXPECT_EQ(results[2].command_tag, "DELETE");
  ASSERT_TRUE(results[3].page);
  EXPECT_THAT(cell_texts(results[3].page->rows), ElementsAre("5"));

  // The warnings are the last statement's.
  auto warned = session_->execute_several("SELECT 1; SELECT 1 / 0", 10, 0);
  ASSERT_TRUE(warned && *warned) << (warned ? "" : warned.error().message);
  ASSERT_EQ((*warned)->results.size(), 2u);
  EXPECT_THAT((*warned)->results[1].notices, ElementsAre(HasSubstr("1365")));

  // A failure after earlier statements ran answers what they did, then the
  // error; nothing after it runs.
  auto failed = session_->execute_several("UPDATE t SET name = 'y' WHERE id = 2; SELECT bad_col FROM t; "
                                          "UPDATE t SET name = 'x' WHERE id = 3", 10, 0);
  ASSERT_TRUE(failed && *failed) << (failed ? "" : failed.error().message);
  ASSERT_EQ((*failed)->results.size(), 1u);
  EXPECT_EQ((*failed)->results[0].affected_rows, 1u);
  ASSERT_TRUE((*failed)->failure);
  EXPECT_THAT((*failed)->failure->message, HasSubstr("bad_col"));
  auto names = session_->execute("SELECT name FROM t WHERE id IN (2, 3) ORDER BY id", {}, 10, 0);
  ASSERT_TRUE(names) << names.error().message;
  EXPECT_THAT(cell_texts(names->page->rows), ElementsAre("y", "c"));

  // A failing first statement answers nothing but its error.
  auto first = session_->execute_several("SELECT * FROM no_such_table; DELETE FROM t", 10, 0);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error().message);
  EXPECT_TRUE((*first)->results.empty());
  ASSERT_TRUE((*first)->failure);
  EXPECT_THAT((*first)->failure->message, HasSubstr("no_such_table"));

  // One statement at a time again on the same connection.
  auto both = session_->execute("DELETE FROM t; SELECT 1", {}, 10, 0);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "Run one statement at a time.");
  auto count = session_->execute("SELECT COUNT(*) FROM t", {}, 10, 0);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_THAT(cell_texts(count->page->rows), ElementsAre("5"));
}

// A CALL answers with its procedure's result sets and then its own status:
// every result set is the CALL's, the status after them shows no more, and
// the next statement's result is its own. A failure inside the procedure
// after a result set is the CALL's too.
TEST_F(MariaDbSession, EachResultOfACallBelongsToTheCall) {
  ASSERT_TRUE(session_->execute("CREATE PROCEDURE two() BEGIN SELECT 1 AS a; SELECT 2 AS b; END", {}, 1, 0));
  ASSERT_TRUE(session_->execute("CREATE PROCEDURE broken() BEGIN SELECT 1 AS a; SELECT bad_col FROM t; END",
                                {}, 1, 0));
  struct Case {
    std::string_view sql;
    std::vector<std::string> columns;  // per result: its column, or "" for a change
    std::vector<std::size_t> statement_of;
    bool fails = false;
  };
  const Case cases[] = {
      {"CALL two()", {"a", "b"}, {0, 0}},
      {"CALL two(); SELECT 3 AS c", {"a", "b", "c"}, {0, 0, 1}},
      {"SELECT 3 AS c; CALL two(); DELETE FROM t WHERE id = 5", {"c", "a", "b", ""}, {0, 1, 1, 2}},
      {"CALL broken(); SELECT 3 AS c", {"a"}, {0, 0}, true},
      {"SELECT 3 AS c; CALL nowhere()", {"c"}, {0, 1}, true},
      // A prepared CALL answers as the CALL does.
      {"PREPARE s FROM 'CALL two()'; EXECUTE s", {"", "a", "b"}, {0, 1, 1}},
      {"EXECUTE s", {"a", "b"}, {0, 0}},
      {"PREPARE s FROM 'SELECT 3 AS c'; EXECUTE s; SELECT 4 AS d", {"", "c", "d"}, {0, 1, 2}},
      {"PREPARE s FROM 'SELECT 3 AS c'; EXECUTE s", {"", "c"}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto ran = session_->execute_several(c.sql, 10, 0);
    ASSERT_TRUE(ran && *ran) << (ran ? "" : ran.error().message);
    const SeveralResults& several = **ran;
    EXPECT_EQ(several.failure.has_value(), c.fails) << (several.failure ? several.failure->message : "");
    std::vector<std::string> columns;
    for (const StatementResult& result : several.results)
      columns.push_back(result.page ? result.page->columns.at(0).name : "");
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(several.statement_of, c.statement_of);
  }
}

// A CALL's first result set longer than a page, last in the text: a result
// left open would hide the sets after it, so every set shows its first
// page, the cut one says so, and nothing stays open.
TEST_F(MariaDbSession, EveryResultSetOfACallShowsPastAPage) {
  ASSERT_TRUE(session_->execute(
      "CREATE PROCEDURE long_first() BEGIN SELECT seq FROM seq_1_to_25; SELECT 2 AS b; END", {}, 1, 0));
  ASSERT_TRUE(session_->execute("PREPARE long_call FROM 'CALL long_first()'", {}, 1, 0));
  for (std::string_view sql : {"CALL long_first()", "SELECT 1 AS a; CALL long_first()", "EXECUTE long_call"}) {
    SCOPED_TRACE(sql);
    auto ran = session_->execute_several(sql, 10, 0);
    ASSERT_TRUE(ran && *ran) << (ran ? "" : ran.error().message);
    const SeveralResults& several = **ran;
    ASSERT_FALSE(several.failure) << several.failure->message;
    ASSERT_GE(several.results.size(), 2u);
    const StatementResult& cut = several.results[several.results.size() - 2];
    const StatementResult& after = several.results.back();
    ASSERT_TRUE(cut.page && after.page);
    EXPECT_EQ(cut.page->columns.at(0).name, "seq");
    EXPECT_EQ(cut.page->rows.size(), 10u);
    EXPECT_TRUE(cut.has_more);
    EXPECT_THAT(cut.notices, ElementsAre(::testing::HasSubstr("Only the first 10 rows")));
    EXPECT_EQ(after.page->columns.at(0).name, "b");
    EXPECT_THAT(cell_texts(after.page->rows), ElementsAre("2"));
    EXPECT_FALSE(after.has_more);
    EXPECT_FALSE(session_->release_result()) << "no result stays open";
  }
}

// Only the text given runs several statements: the next one on the
// connection is one statement again, for the server too.
TEST_F(MariaDbSession, TheServerTakesSeveralStatementsForThatTextOnly) {
  ConnectRequest request = testing::mariadb_request(env_);
  request.config.database = db_->name();
  auto connection = Connection::open(mysql_client_options(request, SslMode::disable, {}, false));
  ASSERT_TRUE(connection) << connection.error().error.message;
  auto several = (*connection)->run_several("SELECT 1; SELECT 2");
  ASSERT_TRUE(several) << several.error().message;
  ASSERT_TRUE((*several)->next_result().value_or(false));
  ASSERT_TRUE((*several)->next().value_or(false));
  EXPECT_EQ(mysql_cell_text((*several)->values(), 0), std::optional<std::string>("2"));
  EXPECT_EQ((*several)->next_result().value_or(true), false);
  ASSERT_TRUE((*several)->drain());
  several->reset();
  auto smuggled = (*connection)->run("SELECT 1; DELETE FROM t");
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().kind, ErrorKind::syntax);
  auto count = (*connection)->query_first("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count && *count) << (count ? "" : count.error().message);
  EXPECT_EQ(mysql_cell_text(**count, 0), std::optional<std::string>("5"));
}

TEST_F(MariaDbSession, SeveralStatementsOnAReadOnlySessionAreRefusedWhenAnyWrites) {
  auto read_only = testing::open_in(env_, db_->name(), true);
  ASSERT_TRUE(read_only) << read_only.error().message;
  auto refused = (*read_only)->execute_several("SELECT 1; SET SESSION TRANSACTION READ WRITE", 10, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This connection is read-only.");
  auto reads = (*read_only)->execute_several("SELECT 1; SELECT 2", 10, 0);
  ASSERT_TRUE(reads && *reads) << (reads ? "" : reads.error().message);
  ASSERT_EQ((*reads)->results.size(), 2u);
  EXPECT_THAT(cell_texts((*reads)->results[1].page->rows), ElementsAre("2"));
  (void)(*read_only)->close();
}

// The server's "near '...' at line N" becomes a position in the statement,
// counted in characters, as the editor underlines it.
TEST_F(MariaDbSession, SyntaxErrorsPointAtThePlaceTheServerQuotes) {
  struct Case {
    const char* sql;
    std::optional<std::uint32_t> position;
  };
  const Case cases[] = {
      {"SELECT * FORM t", 10},
      {"SELECT 'caf\xc3\xa9' AS x,\n  2 AS y FORM t", 30},
      {"SELECT (1", 10},
      // An error without a quoted place: the whole statement.
      {"SELECT no_such_column FROM t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto bad = session_->execute(c.sql, {}, 10, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().position, c.position) << bad.error().message;
  }
}

TEST_F(MariaDbSession, SendsACommentOnlyTextToTheServer) {
  // MariaDB answers a comment alone with an empty OK.
  auto empty = session_->execute("-- nothing to run", {}, 10, 0);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->command_tag, "");
  EXPECT_FALSE(empty->page);
  EXPECT_EQ(empty->affected_rows, std::optional<std::uint64_t>(0));
}

TEST_F(MariaDbSession, ExplainsWithTheMariaDbForm) {
  auto plan = session_->explain("SELECT * FROM t WHERE id = ?", std::vector<ParamValue>{json::Value("1")}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->analyzed);
  EXPECT_FALSE(plan->raw.empty());
}

TEST_F(MariaDbSession, StopsAStatementAtItsTimeLimit) {
  auto slow = session_->execute("SELECT SLEEP(5), id FROM t", {}, 10, 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
  // The server's own stop (1969), or, on a loaded machine where its answer
  // comes after the client's bound, the client's: told alike.
  if (slow.error().code) {
    EXPECT_EQ(slow.error().code, "1969");
  }
  EXPECT_EQ(slow.error().action, "Narrow the query or raise the statement timeout in Settings.");
  // 0 lifts the limit again.
  auto limit = session_->execute("SELECT @@max_statement_time", {}, 10, 0);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->page->rows[0][0], Cell::number("0.000000"));
}

// A grid page that meets the statement time-out is stopped by the server
// itself, as a statement is: nothing of it runs on afterwards, and it is
// told in the time-out's words, not as a server that did not answer.
TEST_F(MariaDbSession, AGridPageAtItsTimeOutIsStoppedOnTheServer) {
  db_->run_in({"CREATE VIEW slowv AS SELECT id, SLEEP(2) AS s FROM t"});
  const std::string sql = fmt::format("SELECT * FROM `{}`.slowv", db_->name());
  const auto started = std::chrono::steady_clock::now();
  auto page = session_->query_page_within("", sql, {}, CellLimits{}, 2);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(page) << "the page answered";
  EXPECT_EQ(page.error().kind, ErrorKind::timeout) << page.error().message;
  EXPECT_EQ(page.error().message, "The statement ran longer than 2 s and was stopped.");
  EXPECT_EQ(page.error().action, "Narrow the query or raise the statement timeout in Settings.");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  // On a loaded machine the server's own answer may come past the client's
  // bound; the server is then asked apart, which may take a few seconds.
  EXPECT_LT(waited, std::chrono::milliseconds(6500));
  auto watcher = MySqlSession::open(testing::mariadb_request(env_));
  ASSERT_TRUE(watcher) << watcher.error().message;
  const auto still_running = [&] {
    auto rows = (*watcher)->execute(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%slowv%' AND ID <> CONNECTION_ID()", {},
        10, 0);
    return rows ? cell_display_text(rows->page->rows[0][0]).value_or("?") : "error: " + rows.error().message;
  };
  EXPECT_EQ(still_running(), "0") << "the page's SELECT runs on on the server";
  // The next page on the same session reads as usual.
  auto next = session_->query_page_within("", "SELECT 7", {}, CellLimits{}, 2);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(cell_texts(next->rows), std::vector<std::string>{"7"});
  (void)(*watcher)->close();
}

// A cancelled grid page ends at once, its connection broken off; its
// statement is stopped on the server too, where it would run on unseen.
TEST_F(MariaDbSession, ACancelledGridPageIsStoppedOnTheServer) {
  // Minutes of work that sends nothing and never looks at its client.
  constexpr const char* kBusy = "SELECT BENCHMARK(2000000000, MD5('x')) AS b";
  auto watcher = MySqlSession::open(testing::mariadb_request(env_));
  ASSERT_TRUE(watcher) << watcher.error().message;
  const auto running_there = [&] {
    auto rows = (*watcher)->execute(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT BENCHMARK(%' AND ID <> CONNECTION_ID()",
        {}, 10, 0);
    return rows ? cell_display_text(rows->page->rows[0][0]).value_or("?") : "error: " + rows.error().message;
  };
  auto page = std::async(std::launch::async,
                         [&] { return session_->query_page_within("", kBusy, {}, CellLimits{}, 120); });
  const auto seen_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running_there() != "1" && std::chrono::steady_clock::now() < seen_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(running_there(), "1") << "the page never ran";
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->cancel());
  auto outcome = page.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(2));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled) << outcome.error().message;
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (running_there() != "0" && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(running_there(), "0") << "the cancelled page's SELECT runs on on the server";
  // A left-over stops here, not minutes later.
  if (auto left = (*watcher)->execute(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT BENCHMARK(%' AND ID <> CONNECTION_ID()",
          {}, 10, 0)) {
    for (const auto& row : left->page->rows) {
      (void)(*watcher)->execute("KILL QUERY " + cell_display_text(row[0]).value_or("0"), {}, 10, 0);
    }
  }
  (void)(*watcher)->close();
}

TEST_F(MariaDbSession, CancelStopsTheRunningStatementFromAnotherThread) {
  // Nothing runs: nothing is sent.
  EXPECT_TRUE(session_->cancel());
  auto running = std::async(std::launch::async,
                            [&] { return session_->execute("SELECT SLEEP(30)", {}, 10, 0); });
  // Wait until the server shows the statement, then cancel it.
  auto watcher = MySqlSession::open(testing::mariadb_request(env_));
  ASSERT_TRUE(watcher);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto rows = (*watcher)->execute(
        fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {} AND INFO LIKE "
                    "'SELECT SLEEP%'",
                    session_->session_connection_id()),
        {}, 10, 0);
    ASSERT_TRUE(rows);
    seen = rows->page->rows[0][0] == Cell::number("1");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(seen);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->cancel());
  auto outcome = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(outcome.error().code, "1317");
  EXPECT_EQ(outcome.error().message, "Query execution was interrupted");
  // The session connection runs the next statement as usual.
  auto next = session_->execute("SELECT 7", {}, 10, 0);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->page->rows[0][0], Cell::number("7"));
  (void)(*watcher)->close();
}

TEST_F(MariaDbSession, QueryPageAndStreamRowsReadThroughTheCatalogPool) {
  auto page = session_->query_page("", "SELECT id, name FROM t ORDER BY id", {}, CellLimits{2, 32});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows.size(), 5u);
  EXPECT_EQ(page->columns[1].type_name, "varchar");

  // The catalog connections are read-only.
  auto write = session_->query_page("", "DELETE FROM t", {}, CellLimits{});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, "1792");
  EXPECT_EQ(write.error().kind, ErrorKind::permission);

  std::vector<std::size_t> batches;
  std::vector<ColumnMeta> columns;
  auto streamed = session_->stream_rows(
      "", "SELECT seq FROM seq_1_to_2500", {},
      [&](std::span<const ColumnMeta> c, std::vector<CellRow>& batch) -> Result<void> {
        columns.assign(c.begin(), c.end());
        batches.push_back(batch.size());
        return {};
      });
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_THAT(batches, ElementsAre(1000, 1000, 500));
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].name, "seq");

  batches.clear();
  auto empty = session_->stream_rows("", "SELECT id FROM t WHERE id > 100", {},
                                     [&](std::span<const ColumnMeta> c, std::vector<CellRow>& batch) -> Result<void> {
                                       EXPECT_EQ(c.size(), 1u);
                                       batches.push_back(batch.size());
                                       return {};
                                     });
  ASSERT_TRUE(empty);
  EXPECT_THAT(batches, ElementsAre(0));
}

TEST_F(MariaDbSession, StreamRowsRunsWithoutTheCatalogTimeLimitAndPagesKeepIt) {
  std::string streamed_limit;
  auto streamed = session_->stream_rows("", "SELECT @@max_statement_time", {},
                                        [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
                                          if (!batch.empty()) streamed_limit = *cell_display_text(batch[0][0]);
                                          return {};
                                        });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed_limit, "0.000000");
  // The same pooled connection has its limit back.
  auto page = session_->query_page("", "SELECT @@max_statement_time", {}, CellLimits{});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows[0][0], Cell::number("60.000000"));
}

// An export with no statement time-out waits as long as the server works
// on its first row: the short silence limit of the program's own reads is
// not the user's, and a cancel still ends it at once.
TEST_F(MariaDbSession, AnExportWithNoTimeOutWaitsPastTheShortSilenceLimit) {
  ConnectRequest request = testing::mariadb_request(env_);
  request.config.connect_timeout_secs = 1;  // the program's own reads: 4 s of silence
  auto session = MySqlSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  std::vector<std::string> got;
  const auto started = std::chrono::steady_clock::now();
  auto streamed = (*session)->stream_rows("", "SELECT SLEEP(6) AS s, 7 AS n", {},
                                          [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
                                            for (const CellRow& row : batch) got.push_back(*cell_display_text(row[1]));
                                            return {};
                                          });
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(got, std::vector<std::string>{"7"});
  (void)(*session)->close();
}

// A page shows the server's text of a FLOAT, six digits as the mariadb
// client shows them; an export reads the value itself, which reads back
// the same. A statement the server cannot prepare is read as text.
TEST_F(MariaDbSession, StreamRowsReadTypedValuesAndPagesTheServersText) {
  std::vector<std::string> streamed;
  const auto collect = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
    for (const CellRow& row : batch) {
      for (const Cell& cell : row) streamed.push_back(*cell_display_text(cell));
    }
    return {};
  };
  const std::string sql = "SELECT CAST(16777217 AS FLOAT), CAST(0.1 AS FLOAT), 1e300, 2.5";
  ASSERT_TRUE(session_->stream_rows("", sql, {}, collect));
  EXPECT_THAT(streamed, ElementsAre("16777216", "0.1", "1" + std::string(300, '0'), "2.5"));
  auto page = session_->query_page("", sql, {}, CellLimits{});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows[0][0], Cell::number("16777200"));
  EXPECT_EQ(page->rows[0][2], Cell::number("1e300"));

  streamed.clear();
  auto unprepared = session_->stream_rows("", "PREPARE cv_inner FROM 'SELECT 1'", {}, collect);
  ASSERT_TRUE(unprepared) << unprepared.error().message;
  EXPECT_THAT(streamed, ElementsAre());
}

TEST_F(MariaDbSession, ASinkErrorStopsTheStream) {
  int calls = 0;
  auto streamed = session_->stream_rows("", "SELECT seq FROM seq_1_to_100000", {},
                                        [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
                                          ++calls;
                                          return std::unexpected(AppError::storage("disk full"));
                                        });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message, "disk full");
  EXPECT_EQ(calls, 1);
  // The pool still serves.
  auto page = session_->query_page("", "SELECT 1", {}, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
}

}  // namespace
}  // namespace cv::mysql
