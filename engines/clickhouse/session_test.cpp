// A ClickHouse session against the HTTP fake: connect, statements, paging,
// the session-locked retry, cancel, broken bodies, reads outside the
// session and row edits.
#include "engines/clickhouse/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <functional>
#include <future>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/json/writer.hpp"
#include "core/testing/held_save.hpp"
#include "engines/clickhouse/factory.hpp"
#include "tests/fakes/ai_provider_fake.hpp"
#include "tests/fakes/clickhouse_fake.hpp"

namespace cv::clickhouse {
namespace {

using namespace std::chrono_literals;
using cv::testing::ClickHouseFake;

// The text is compared and scripted as an exact string: a changed probe in the session would miss
// the fake's script keys and fail the body checks. Its third column, currentDatabase(), is read by
// position in the use_database test.
constexpr const char* kProbe =
    "SELECT version(), currentUser(), currentDatabase(), toString(getSetting('readonly'))";

// ASSERT macros need a function that returns nothing, so a failed open is recorded with
// ADD_FAILURE and answered as null. Callers check the pointer with ASSERT_TRUE before they use it.
std::shared_ptr<ClickHouseSession> open_session(ConnConfig config, std::optional<std::string> password = std::nullopt) {
  ConnectRequest request{std::move(config), std::move(password), std::nullopt};
  Result<std::shared_ptr<ClickHouseSession>> session = ClickHouseSession::open(request);
  if (!session) ADD_FAILURE() << session.error().message;
  return session ? *session : nullptr;
}

// Searches from the newest request back, so a body sent several times gives its latest sending.
// The match is the whole body, not a part of it. The request is returned as a copy, which lets
// callers pass the temporary log from fake_.requests(). A body that was not sent throws, which
// GoogleTest reports as a failure of the test.
json::Value last_request(const json::Value& log, std::string_view body) {
  for (auto it = log.as_array().rbegin(); it != log.as_array().rend(); ++it) {
    if (it->find("body")->as_string() == body) return *it;
  }
  throw std::runtime_error("no request with that body");
}

std::string setting(const json::Value& request, std::string_view name) {
  const json::Value* value = request.find("settings")->find(name);
  return value ? value->as_string() : "<none>";
}

// Every test gets its own fake and its own open session, so scripts, stalls and logs do not leak
// between tests. The log already holds the connect's probe when a test body starts, which is why
// tests look requests up by body.
class ClickHouseSessionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies use session_
  // without checking it again.
  void SetUp() override {
    session_ = open_session(fake_.config());
    ASSERT_TRUE(session_);
  }
  // Declared before session_, so it is destroyed after it: the session closes while its server is
  // still there.
  ClickHouseFake fake_;
  std::shared_ptr<ClickHouseSession> session_;
};

TEST(ClickHouseConnect, TheProbeAndUseRunInTheNewHttpSession) {
  ClickHouseFake fake({"--user", "alice", "--key", "pw-secret"});
  ConnConfig config = fake.config("alice");
  // The blanks around the name show that it is trimmed once for all uses: the probe's database
  // setting, the USE statement and the reported database are all expected to hold plain
  // "analytics".
  config.database = "  analytics ";
  ConnectRequest request{config, std::string("pw-secret"), std::nullopt};
  ClickHouseFactory factory;
  Result<ServerInfo> info = factory.test_connection(request);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->version, "ClickHouse 24.8.4.13");
  EXPECT_EQ(info->user, "alice");
  EXPECT_EQ(info->database, "analytics");
  EXPECT_FALSE(info->read_only);
  EXPECT_FALSE(info->tls);
  const json::Value log = fake.requests();
  // Connecting costs exactly two requests, in this order. The indexes below rely on it.
  ASSERT_EQ(log.as_array().size(), 2u);
  const json::Value& probe = log.as_array()[0];
  EXPECT_EQ(probe.find("body")->as_string(), kProbe);
  // The probe names the database itself, because the HTTP session is not switched yet when it
  // runs. That is also why an unknown database fails at the probe, before any USE.
  EXPECT_EQ(setting(probe, "database"), "analytics");
  EXPECT_EQ(setting(probe, "max_execution_time"), "30");
  EXPECT_EQ(setting(probe, "session_timeout"), "3600");
  const std::string session_id = probe.find("session_id")->as_string();
  // The checks fit the text form of a random UUID: 36 characters in groups of 8-4-4-4-12, so index
  // 8 is the first dash and index 14, the start of the third group, is the version digit 4.
  EXPECT_EQ(session_id.size(), 36u);
  EXPECT_EQ(session_id[8], '-');
  EXPECT_EQ(session_id[14], '4');
  const json::Value& use = log.as_array()[1];
  EXPECT_EQ(use.find("body")->as_string(), "USE `analytics`");
  EXPECT_EQ(use.find("session_id")->as_string(), session_id);
  // USE is sent without a database setting and without an execution limit: the name stands in the
  // statement alone, and the switch lasts because it runs under the probe's session id.
  EXPECT_EQ(setting(use, "database"), "<none>");
  EXPECT_EQ(setting(use, "max_execution_time"), "<none>");
}

TEST(ClickHouseConnect, ReadOnlyComesFromTheServerProfileOrTheConnection) {
  // Here the server profile is the cause: the connection is not marked read-only, and the session
  // learns of it from the probe's getSetting('readonly') column.
  ClickHouseFake fake({"--readonly-profile", "2"});
  std::shared_ptr<ClickHouseSession> session = open_session(fake.config());
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->server_info().read_only);
  // Blank database: no database parameter and no USE.
  EXPECT_EQ(fake.bodies(), std::vector<std::string>{kProbe});
  // A second fake without the profile flag, so that the mark on the connection is the only thing
  // that can make this session read-only.
  ClickHouseFake plain;
  ConnConfig config = plain.config();
  config.read_only = true;
  std::shared_ptr<ClickHouseSession> marked = open_session(config);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->server_info().read_only);
  // The mark has to stop a write typed in the editor as well, not merely show in server_info. The
  // error must blame the connection, so that the user knows where to look.
  Result<StatementResult> write = marked->execute("CREATE TABLE t (a UInt8) ENGINE = Memory", {}, 10, 0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ErrorKind::permission);
  EXPECT_EQ(write.error().action, "This connection is read-only.");
}

// A server that refuses a setting or the format every request carries, or
// a function of the probe, is named with its version and what it lacks;
// other refusals of the probe stay as the server put them.
TEST(ClickHouseConnect, AServerTooOldSaysItsVersionAndWhatItLacks) {
  struct Case {
    int code;
    const char* refusal;
    const char* message;
    ErrorKind kind;
  } cases[] = {
      {115, "Unknown setting date_time_output_format",
       "ClickHouse 24.8.4.13 is too old for Corvalith: it does not know the setting date_time_output_format.",
       ErrorKind::unsupported},
      {73, "Unknown format JSONCompactEachRowWithNamesAndTypes",
       "ClickHouse 24.8.4.13 is too old for Corvalith: it does not know the result format "
       "JSONCompactEachRowWithNamesAndTypes.",
       ErrorKind::unsupported},
      {46, "Unknown function getSetting",
       "ClickHouse 24.8.4.13 is too old for Corvalith: it does not know the function getSetting.",
       ErrorKind::unsupported},
      {241, "Memory limit exceeded", "Memory limit exceeded. (FAKE)", ErrorKind::server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    ClickHouseFake fake;
    // Doubled braces are fmt's escape for a single one. With code 115 the script reads {"<probe>":
    // {"error": {"code": 115, "message": "Unknown setting date_time_output_format", "status":
    // 404}}}. The probe holds single quotes only, so it can be a JSON key without escaping.
    fake.script(fmt::format(R"({{"{}": {{"error": {{"code": {}, "message": "{}", "status": 404}}}}}})", kProbe,
                            c.code, c.refusal));
    // The fake is new in every round, so bodies() below holds the requests of this one open and
    // nothing from the case before.
    Result<std::shared_ptr<ClickHouseSession>> session = ClickHouseSession::open({fake.config(), {}, {}});
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, c.kind);
    EXPECT_EQ(session.error().message, c.message);
    EXPECT_EQ(session.error().code, std::to_string(c.code));
    // A refused probe brings no version, so for codes 115, 73 and 46 the session asks again with a
    // plain SELECT version() to name it in the message. Code 241 says nothing about the server's
    // age, so no second request may follow.
    if (c.kind == ErrorKind::unsupported) {
      EXPECT_EQ(session.error().action, "Connect to a newer ClickHouse server.");
      EXPECT_EQ(fake.bodies(), (std::vector<std::string>{kProbe, "SELECT version()"}));
    } else {
      EXPECT_EQ(fake.bodies(), std::vector<std::string>{kProbe});
    }
  }
}

TEST(ClickHouseConnect, FailuresAreClearAndLeaveNothingSentAfterThem) {
  ClickHouseFake fake({"--key", "right-key"});
  ConnectRequest wrong{fake.config(), std::string("wrong-key"), std::nullopt};
  Result<std::shared_ptr<ClickHouseSession>> denied = ClickHouseSession::open(wrong);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, ErrorKind::auth);
  // The server's own exception code is kept as text next to the kind, so both can be shown or
  // matched.
  EXPECT_EQ(denied.error().code, "516");
  EXPECT_EQ(denied.error().action, "Check the username and password. The saved password was not changed.");

  ConnConfig unknown = fake.config();
  unknown.database = "nowhere";
  // Clears the log of the denied attempt, so that the body check below sees this attempt alone.
  fake.reset();
  Result<std::shared_ptr<ClickHouseSession>> missing =
      ClickHouseSession::open({unknown, std::string("right-key"), std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().action, "Check the database name.");
  // The unknown database is refused with the probe, which carries it as a setting. A USE in this
  // list would mean that the session went on after a failure.
  EXPECT_EQ(fake.bodies(), std::vector<std::string>{kProbe});

  ConnConfig closed = fake.config();
  // Nothing is expected to listen on port 1, so the connection is refused before HTTP begins and
  // the error has no server code, only the network kind.
  closed.port = 1;
  Result<std::shared_ptr<ClickHouseSession>> refused = ClickHouseSession::open({closed, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::network);
}

TEST_F(ClickHouseSessionTest, PagesStopExactlyAtTheLimitAndFetchMoreContinues) {
  struct Case {
    int rows;
    std::uint32_t limit;
    std::size_t first_page;
    bool has_more;
  };
  // read_page keeps one row beyond the limit to learn whether more follow: 5 rows at limit 5 end
  // the result, 6 rows leave one. A limit of 0 counts as 1, so 3 rows give a page of 1. A limit of
  // 250000 is cut to kMaxPageRows, so 100001 rows give 100000 and one more waits.
  const Case cases[] = {{5, 5, 5, false}, {6, 5, 5, true}, {3, 0, 1, true}, {0, 5, 0, false},
                        {100001, 250000, 100000, true}};
  // The cases with has_more leave a result open on purpose: the next execute has to close it
  // before it can run in the same session.
  for (const Case& c : cases) {
    Result<StatementResult> result =
        session_->execute(fmt::format("SELECT number FROM numbers({})", c.rows), {}, c.limit, 0);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->page);
    EXPECT_EQ(result->page->rows.size(), c.first_page) << c.rows;
    EXPECT_EQ(result->has_more, c.has_more) << c.rows;
    EXPECT_EQ(result->command_tag, "SELECT");
    ASSERT_EQ(result->page->columns.size(), 1u);
    // The columns are known even for the case of 0 rows, since the reply's header lines come
    // before any row.
    EXPECT_EQ(result->page->columns[0], (ColumnMeta{"number", "UInt64", true}));
  }
  Result<StatementResult> six = session_->execute("SELECT number FROM numbers(6)", {}, 5, 0);
  ASSERT_TRUE(six);
  // The first page held 0 to 4 and the session had already read 5 to set has_more. That kept row
  // must come out here first, neither lost nor repeated.
  Result<RowsPage> rest = session_->fetch_more(1);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->rows.size(), 1u);
  EXPECT_EQ(rest->rows[0][0], Cell::number("5"));
  EXPECT_FALSE(rest->has_more);
  // A result is closed once its last row is handed out, so another fetch is an error and not an
  // empty page. Callers have to stop at has_more being false.
  Result<RowsPage> none = session_->fetch_more(1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");
}

TEST_F(ClickHouseSessionTest, ANewStatementKillsTheOpenResultOfTheLastOne) {
  Result<StatementResult> first = session_->execute("SELECT number FROM numbers(50)", {}, 10, 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_more);
  // Copied into a string of its own, because the request that last_request returns is a temporary
  // and ends with this statement.
  const std::string first_id = last_request(fake_.requests(), "SELECT number FROM numbers(50)")
                                   .find("query_id")->as_string();
  Result<StatementResult> second = session_->execute("SELECT number FROM numbers(2)", {}, 10, 0);
  ASSERT_TRUE(second);
  // SYNC makes the server answer after the query has ended. The second statement needs that, since
  // it runs in the same HTTP session, which the first query would otherwise still hold.
  const json::Value kill =
      last_request(fake_.requests(), "KILL QUERY WHERE query_id = {id:String} SYNC");
  EXPECT_EQ(kill.find("params")->find("id")->as_string(), first_id);
  // A kill sent inside the session would wait for the very query it is to stop, so it must name no
  // session. Its time limit of 30 is set by the session and does not come from the statement.
  EXPECT_TRUE(kill.find("session_id")->is_null());
  EXPECT_EQ(setting(kill, "max_execution_time"), "30");
  // The second result had 2 rows for a limit of 10, so nothing is open any more. The 40 rows left
  // of the first result must not be served in its place.
  Result<RowsPage> stale = session_->fetch_more(10);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ErrorKind::invalid_input);
}

// An editor tab on another database: its statements run in the same HTTP
// session, moved there first, with a result still open.
TEST_F(ClickHouseSessionTest, UseDatabaseMovesTheHttpSessionBeforeTheNextStatement) {
  // Asks the server through execute, so the answer is the database of the HTTP session and not a
  // value the client remembers. A failure returns its message, which then shows up in the
  // comparison of the caller.
  const auto current = [&] {
    Result<StatementResult> probe = session_->execute(kProbe, {}, 10, 0);
    if (!probe) return probe.error().message;
    return cell_display_text(probe->page->rows[0][2]).value_or("<null>");
  };
  // 50 rows at limit 10 leave a result open, so the first use_database has to get past a query
  // that still holds the session.
  ASSERT_TRUE(session_->execute("SELECT number FROM numbers(50)", {}, 10, 0));
  struct Case {
    std::string database;
    std::string after;
  };
  // The order matters: missing_db comes right after default, so the last round shows that a
  // refused USE leaves the session where it was and usable.
  for (const Case& c : {Case{"analytics", "analytics"}, Case{"default", "default"},
                        Case{"missing_db", "default"}}) {
    SCOPED_TRACE(c.database);
    Result<void> used = session_->use_database(c.database);
    EXPECT_EQ(used.has_value(), c.database != "missing_db");
    if (!used) {
      EXPECT_NE(used.error().message.find("missing_db"), std::string::npos) << used.error().message;
    }
    EXPECT_EQ(current(), c.after);
  }
  const json::Value use = last_request(fake_.requests(), "USE `analytics`");
  // The USE must carry the session's id. Sent outside it, the call would succeed and the next
  // statement would still run in the old database.
  EXPECT_EQ(use.find("session_id")->as_string(), session_->session_id());
}

TEST_F(ClickHouseSessionTest, StatementsCarryTheirParametersLimitAndSession) {
  fake_.script(R"js({"SELECT {id:UInt32} AS id, {note:String} AS note":
      {"names": ["id", "note"], "types": ["UInt32", "Nullable(String)"], "rows": [[7, null]]}})js");
  // Values are given by position and sent by name: the first placeholder in the text, id, gets 7
  // and the second, note, gets the null.
  const std::vector<ParamValue> params = {json::Value(7), json::Value()};
  // The time-out of 100000 s is above kMaxTimeoutSecs and is expected to reach the server as
  // 86400, not as an error.
  Result<StatementResult> result =
      session_->execute("SELECT {id:UInt32} AS id, {note:String} AS note", params, 10, 100000);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->page->rows[0][0], Cell::number("7"));
  EXPECT_EQ(result->page->rows[0][1], Cell::null());
  const json::Value sent =
      last_request(fake_.requests(), "SELECT {id:UInt32} AS id, {note:String} AS note");
  EXPECT_EQ(sent.find("params")->find("id")->as_string(), "7");
  // The two characters backslash and N, ClickHouse's text form of NULL. An empty string here would
  // store an empty note instead of none.
  EXPECT_EQ(sent.find("params")->find("note")->as_string(), "\\N");
  EXPECT_EQ(setting(sent, "max_execution_time"), "86400");
  EXPECT_EQ(sent.find("session_id")->as_string(), session_->session_id());
  // A writable session sends no readonly setting with editor statements, unlike page reads, which
  // set it to 2.
  EXPECT_EQ(setting(sent, "readonly"), "<none>");
  EXPECT_EQ(sent.find("query_id")->as_string().size(), 36u);

  // A placeholder without a value is the caller's mistake, so the kind is invalid_input and not a
  // server error.
  Result<StatementResult> missing = session_->execute("SELECT {id:UInt32}", {}, 10, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::invalid_input);
}

TEST_F(ClickHouseSessionTest, WritesReportTheRowsTheSummaryCounts) {
  // The summary is JSON text inside JSON, as it is in the reply header. Its written_rows appears
  // here both as a quoted and as a plain number, and both must be read.
  fake_.script(R"js({
    "INSERT INTO t SELECT number FROM numbers(10)": {"summary": "{\"written_rows\":\"10\"}"},
    "insert into t values (1)": {"summary": "{\"written_rows\":1}"},
    "INSERT INTO t VALUES (2)": {"summary": null},
    "INSERT INTO t VALUES (3)": {"written_rows": 1},
    "CREATE TABLE t2 (a UInt8) ENGINE = Memory": {"summary": "{\"written_rows\":\"0\"}"}})js");
  struct Case {
    std::string sql;
    std::string tag;
    // Empty means that no count is known or that none applies, which is not the same as 0 rows
    // written.
    std::optional<std::uint64_t> affected;
  };
  // The tag is the first word in capitals, so "insert into" gives INSERT. CREATE reports no count
  // although its summary says 0: only a statement that writes rows gets a number.
  const Case cases[] = {{"INSERT INTO t SELECT number FROM numbers(10)", "INSERT", 10},
                        {"insert into t values (1)", "INSERT", 1},
                        // A server before 19.x sends no summary at all.
                        {"INSERT INTO t VALUES (2)", "INSERT", std::nullopt},
                        {"INSERT INTO t VALUES (3)", "INSERT", 1},
                        {"CREATE TABLE t2 (a UInt8) ENGINE = Memory", "CREATE", std::nullopt}};
  for (const Case& c : cases) {
    Result<StatementResult> result = session_->execute(c.sql, {}, 10, 0);
    ASSERT_TRUE(result) << result.error().message;
    // A statement without a result set has no page at all, which callers can tell from a SELECT
    // that found 0 rows.
    EXPECT_FALSE(result->page) << c.sql;
    EXPECT_FALSE(result->has_more);
    EXPECT_EQ(result->command_tag, c.tag);
    EXPECT_EQ(result->affected_rows, c.affected) << c.sql;
  }
}

TEST_F(ClickHouseSessionTest, TheExceptionCodeHeaderDecidesAndTheBodyStandsInWithoutIt) {
  struct Case {
    std::string sql;
    std::string error;  // the fake's scripted error
    ErrorKind kind;
    // Empty when neither the header nor the body gives a code. The kind then has to come from the
    // HTTP status, as in the last case, where 403 gives auth.
    std::optional<std::string> code;
    std::string message;
  };
  // Where both are present the header wins: header 241 with "Code: 60" in the body gives 241 and a
  // server error, not not_found. The message still comes from the body, without its code prefix
  // and version suffix. "6a" must be refused as a whole, not read as 6, so the body's 62 counts.
  const Case cases[] = {
      // A current server: header and body agree.
      {"SELECT * FROM gone", R"js({"code": 60, "message": "Table default.gone does not exist", "status": 404})js",
       ErrorKind::not_found, "60", "Table default.gone does not exist. (FAKE)"},
      // An unreadable body: the header alone gives the kind.
      {"SELECT 2", R"js({"code": 159, "message": "", "status": 500, "body": ""})js", ErrorKind::timeout, "159", ""},
      {"SELECT 3",
       R"js({"code": 241, "message": "", "status": 500, "body": "Code: 60. DB::Exception: Memory limit (total) exceeded. (version 24.8.4.13)"})js",
       ErrorKind::server, "241", "Memory limit (total) exceeded."},
      // Before 19.x: no header, no summary, the older body.
      {"SELECT * FROM nope",
       R"js({"code": 60, "message": "", "status": 404, "header_code": null, "summary": null, "body": "Code: 60, e.displayText() = DB::Exception: Table default.nope doesn't exist., e.what() = DB::Exception\n"})js",
       ErrorKind::not_found, "60", "Table default.nope doesn't exist."},
      // A header that is no number counts for nothing.
      {"SELECT 5", R"js({"code": 62, "message": "Syntax error", "status": 400, "header_code": "6a"})js",
       ErrorKind::syntax, "62", "Syntax error. (FAKE)"},
      {"SELECT 6", R"js({"code": 0, "message": "", "status": 403, "header_code": null, "body": "Forbidden"})js",
       ErrorKind::auth, std::nullopt, "Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    fake_.script(fmt::format(R"({{"{}": {{"error": {}}}}})", c.sql, c.error));
    Result<StatementResult> result = session_->execute(c.sql, {}, 10, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST_F(ClickHouseSessionTest, Float32ValuesShowTextThatReadsBackAsTheSameFloat) {
  // The server writes a Float32 with its own shortest digits, and quotes
  // what JSON has no number for.
  fake_.script(R"js({"SELECT f FROM floats": {"raw":
    "[\"f\"]\n[\"Float32\"]\n[0.1]\n[1e-45]\n[3.4028235e38]\n[\"nan\"]\n[\"-inf\"]\n[-0]\n[ -0 ]\n"}})js");
  // One text for each row of the body, in the same order. 3.4028235e38 gains a plus sign in its
  // exponent, the quoted nan and -inf lose their quotes, and the last two show that blanks around
  // -0 change nothing.
  const char* const texts[] = {"0.1", "1e-45", "3.4028235e+38", "nan", "-inf", "-0", "-0"};
  Result<StatementResult> result = session_->execute("SELECT f FROM floats", {}, 100, 0);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(result->page);
  ASSERT_EQ(result->page->rows.size(), std::size(texts));
  const float values[] = {0.1f, 1e-45f, 3.4028235e38f, std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::infinity(), -0.0f, -0.0f};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    const Cell& cell = result->page->rows[i].at(0);
    // The quoted values must become number cells too, not text cells, because the column type
    // decides and not the JSON form.
    EXPECT_EQ(cell, Cell::number(texts[i])) << cell_display_text(cell).value_or("<null>");
    const float back = std::strtof(texts[i], nullptr);
    // NaN is unequal to itself, so it can only be checked by isnan.
    if (std::isnan(values[i])) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      // Compares bits, because -0.0f == 0.0f is true and a lost sign would pass an ordinary
      // comparison.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(values[i]));
    }
  }
}

TEST_F(ClickHouseSessionTest, ABusyServerSessionIsRetriedWithGrowingWaits) {
  // The first three sends are refused as busy and the fourth gets through, which makes the 4 sends
  // counted below.
  fake_.busy(session_->session_id(), 3);
  const auto start = std::chrono::steady_clock::now();
  Result<StatementResult> result = session_->execute("SELECT number FROM numbers(1)", {}, 10, 0);
  ASSERT_TRUE(result) << result.error().message;
  // Only a lower bound: the three waits together last at least 350 ms. An upper bound would depend
  // on the load of the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  std::size_t sends = 0;
  // Adds 1 for each equal body, so the probe and any other request in the log are not counted as
  // tries.
  for (const std::string& body : fake_.bodies()) sends += body == "SELECT number FROM numbers(1)";
  EXPECT_EQ(sends, 4u);
}

TEST_F(ClickHouseSessionTest, ASessionBusyThroughEveryRetryGivesItsError) {
  // More refusals than the session has retries, so the loop has to end by itself: one first send
  // and eight retries make the 9 below.
  fake_.busy(session_->session_id(), 100);
  Result<StatementResult> result = session_->execute("SELECT number FROM numbers(1)", {}, 10, 0);
  ASSERT_FALSE(result);
  // The last refusal comes back with the server's code and an advice the user can follow, not as a
  // general time-out.
  EXPECT_EQ(result.error().code, "373");
  EXPECT_EQ(result.error().action,
            "Another statement is still running in this session. Wait for it or cancel it.");
  std::size_t sends = 0;
  for (const std::string& body : fake_.bodies()) sends += body == "SELECT number FROM numbers(1)";
  EXPECT_EQ(sends, 9u);
}

TEST_F(ClickHouseSessionTest, CancelKillsTheRunningStatementAndOnlyIt) {
  // With nothing running, cancel succeeds and sends nothing: there is no query id to put into a
  // KILL.
  EXPECT_TRUE(session_->cancel());
  for (const std::string& body : fake_.bodies()) EXPECT_EQ(body.find("KILL"), std::string::npos);
  fake_.script(R"js({"SELECT sleep(3) FROM held": {"hold": 30, "names": ["x"], "types": ["UInt8"], "rows": [[1]]}})js");
  const auto start = std::chrono::steady_clock::now();
  // execute blocks until the reply, so it needs a thread of its own while this one cancels.
  auto held = std::async(std::launch::async,
                         [&] { return session_->execute("SELECT sleep(3) FROM held", {}, 10, 0); });
  // Waits up to 500 times 5 ms, 2.5 s, until the session has a running query id. A cancel before
  // that would find nothing to stop and the statement would run on.
  for (int i = 0; i < 500 && !session_->statement_running(); ++i) std::this_thread::sleep_for(5ms);
  // statement_running tells what the client has noted, not what the server has received. The pause
  // lets the request arrive, so that the kill meets a running query.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(session_->cancel());
  Result<StatementResult> result = held.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  // Well under the hold of 30 in the script, so the result can only have come from the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The kill goes on after the cancel answered.
  constexpr std::string_view kill = "KILL QUERY WHERE query_id = {id:String} ASYNC";
  const auto killed = [&] {
    const json::Value log = fake_.requests();
    return std::any_of(log.as_array().begin(), log.as_array().end(),
                       [&](const json::Value& r) { return r.find("body")->as_string() == kill; });
  };
  // The kill is sent from a thread of the session that outlives cancel, so the log is polled for
  // up to 5 s instead of being read once.
  for (const auto until = std::chrono::steady_clock::now() + 5s; !killed() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  const json::Value log = fake_.requests();
  const std::string id = last_request(log, "SELECT sleep(3) FROM held").find("query_id")->as_string();
  // The kill must name the id this statement was sent under. Another id would stop nothing, or a
  // query that is not ours.
  EXPECT_EQ(last_request(log, kill).find("params")->find("id")->as_string(), id);
  // The id is cleared when the statement ends, by a cancel too. Otherwise a later cancel would
  // send a kill for a finished query.
  EXPECT_FALSE(session_->statement_running());
  EXPECT_TRUE(session_->execute("SELECT number FROM numbers(1)", {}, 10, 0));
}

TEST_F(ClickHouseSessionTest, TheServerTimeLimitStopsAStatementAsATimeout) {
  fake_.script(R"js({"SELECT slow": {"hold": 30, "names": ["x"], "types": ["UInt8"], "rows": [[1]]}})js");
  // The limit of 1 s travels with the statement and the server enforces it. The code 159 shows
  // that: a time-out found by the client has no server code to report.
  Result<StatementResult> result = session_->execute("SELECT slow", {}, 10, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::timeout);
  EXPECT_EQ(result.error().code, "159");
}

TEST_F(ClickHouseSessionTest, BrokenBodiesGiveClearErrorsAndTheSessionGoesOn) {
  fake_.script(R"js({
    "SELECT mid": {"names": ["n"], "types": ["UInt64"], "rows": [["1"], ["2"], ["3"], ["4"]],
                   "exception_after": {"rows": 3, "code": 241, "message": "Memory limit exceeded"}},
    "SELECT names": {"names": ["n"], "names_only": true},
    "SELECT halves": {"names": ["a", "b"], "types": ["UInt8"], "rows": [[1, 2]]},
    "SELECT extra": {"names": ["a", "b"], "types": ["UInt8", "String", "UInt8"], "rows": [[1, "x", 2]]},
    "SELECT cut": {"names": ["n"], "types": ["UInt64"], "rows": [["1"], ["2"], ["3"]], "cut_after": 2},
    "SELECT raw": {"raw": "\n"}})js");
  // Limit 1 reads two rows, one to show and one kept, so the failure after the third row is not
  // met yet and the first page succeeds.
  Result<StatementResult> mid = session_->execute("SELECT mid", {}, 1, 0);
  ASSERT_TRUE(mid) << mid.error().message;
  EXPECT_EQ(mid->page->rows.size(), 1u);
  Result<RowsPage> more = session_->fetch_more(10);
  // The rows read before the exception are not handed out as a short page: that would look like
  // the true end of the result.
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().code, "241");
  EXPECT_EQ(more.error().message, "Memory limit exceeded. (FAKE)");

  Result<StatementResult> names = session_->execute("SELECT names", {}, 10, 0);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().kind, ErrorKind::internal);
  EXPECT_EQ(names.error().message, "the server sent no column types");

  // Names and types that disagree in count are refused, not paired up to the shorter.
  for (const auto& [sql, message] :
       {std::pair<const char*, const char*>{"SELECT halves", "the server sent names of 2 columns but types of 1"},
        {"SELECT extra", "the server sent names of 2 columns but types of 3"}}) {
    // One type too few and one too many. Both must fail before any row is read into a cell of the
    // wrong type.
    SCOPED_TRACE(sql);
    Result<StatementResult> disagreeing = session_->execute(sql, {}, 10, 0);
    ASSERT_FALSE(disagreeing);
    EXPECT_EQ(disagreeing.error().kind, ErrorKind::internal);
    EXPECT_EQ(disagreeing.error().message, message);
  }

  Result<StatementResult> cut = session_->execute("SELECT cut", {}, 10, 0);
  ASSERT_FALSE(cut);
  // A transfer that ends in the middle is a network error. Taken as the end of the rows, it would
  // show 2 of 3 rows as a complete result.
  EXPECT_EQ(cut.error().kind, ErrorKind::network);
  EXPECT_TRUE(cut.error().message.starts_with("The result stream broke: ")) << cut.error().message;

  // A body that starts with a line feed has an empty first line: no header.
  Result<StatementResult> raw = session_->execute("SELECT raw", {}, 10, 0);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind, ErrorKind::server);

  // None of the failures above may leave the HTTP session or the connection in a state that spoils
  // the next statement.
  EXPECT_TRUE(session_->execute("SELECT number FROM numbers(3)", {}, 10, 0));
}

// Values are paired with columns by position: a row longer or shorter than
// the column list is refused, in the editor and in pages and exports.
TEST_F(ClickHouseSessionTest, ARowOfAnotherWidthThanItsColumnsIsRefused) {
  // In "SELECT short" the first row is right and the second is not, so the check has to run on
  // every row and not on the first alone. An empty row counts as 0 values, not as a null.
  fake_.script(R"js({
    "SELECT short": {"names": ["a", "b"], "types": ["UInt8", "UInt8"], "rows": [[1, 2], [3]]},
    "SELECT long": {"names": ["a", "b"], "types": ["UInt8", "UInt8"], "rows": [[1, 2, 3]]},
    "SELECT empty": {"names": ["a"], "types": ["UInt8"], "rows": [[]]}})js");
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT short", "the server sent a row of 1 value(s) for 2 column(s)"},
      {"SELECT long", "the server sent a row of 3 value(s) for 2 column(s)"},
      {"SELECT empty", "the server sent a row of 0 value(s) for 1 column(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Result<StatementResult> ran = session_->execute(c.sql, {}, 10, 0);
    ASSERT_FALSE(ran) << "answered " << (ran->page ? ran->page->rows.size() : 0) << " rows";
    EXPECT_EQ(ran.error().kind, ErrorKind::internal);
    EXPECT_EQ(ran.error().message, c.message);
    // Runs the same statement on the other way in, since query_page reads outside the session and
    // does not go through execute. The message must be the same.
    Result<ResultPage> page = session_->query_page("default", c.sql, {}, CellLimits{1000, 32});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message, c.message);
  }
  EXPECT_TRUE(session_->execute("SELECT number FROM numbers(3)", {}, 10, 0));
}

// A server that stops answering (the fake stands in for one stopped with
// SIGSTOP): the statement time-out is kept by the client, before the reply
// and within it, and a cancel ends the wait at once.
template <class T>
std::optional<T> within(std::future<T>& call, std::chrono::seconds limit, ClickHouseFake& fake) {
  // The normal way out. A call that is not ready in time yields an empty optional, so callers
  // assert on that before they look at the Result inside.
  if (call.wait_for(limit) == std::future_status::ready) return call.get();
  ADD_FAILURE() << "still waiting after " << limit.count() << " s";
  // Stopping the fake breaks the connection and so frees the blocked call. Without it the wait
  // below, or the destructor of a future from std::async, could hang the whole test run.
  fake.stop();
  call.wait();
  return std::nullopt;
}

TEST_F(ClickHouseSessionTest, AStoppedServerEndsTheStatementSoonAfterItsTimeout) {
  // Stalled after SetUp, so the connect itself succeeded and only the statement meets the silent
  // server.
  fake_.stall();
  const auto started = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async,
                         [&] { return session_->execute("SELECT number FROM numbers(3)", {}, 10, 1); });
  std::optional<Result<StatementResult>> ran = within(call, 30s, fake_);
  ASSERT_TRUE(ran);
  // The statement's 1 s and 3 s of grace make the 4 s in the message. The grace leaves a live
  // server time to report its own time-out first. 8 s allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  ASSERT_FALSE(*ran);
  EXPECT_EQ(ran->error().kind, ErrorKind::timeout);
  EXPECT_EQ(ran->error().message, "The server sent nothing for 4 s.");
}

TEST_F(ClickHouseSessionTest, AReplyThatStopsMidwayEndsThePageReadSoonAfterTheTimeout) {
  fake_.script(R"js({"SELECT stalls": {"names": ["n"], "types": ["UInt64"],
                     "rows": [["1"], ["2"], ["3"], ["4"]], "stall_after": 3}})js");
  // The page of 2 and the row kept beyond it are just the 3 rows the fake sends before it stalls,
  // so execute succeeds and the wait falls into fetch_more.
  Result<StatementResult> first = session_->execute("SELECT stalls", {}, 2, 1);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_more);
  const auto started = std::chrono::steady_clock::now();
  // fetch_more takes no time-out: the 1 s given to execute still governs the reply, which gives 4
  // s here as well.
  auto call = std::async(std::launch::async, [&] { return session_->fetch_more(10); });
  std::optional<Result<RowsPage>> page = within(call, 30s, fake_);
  ASSERT_TRUE(page);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  ASSERT_FALSE(*page);
  EXPECT_EQ(page->error().kind, ErrorKind::timeout);
  EXPECT_EQ(page->error().message, "The result stream broke: The server sent nothing for 4 s.");
}

// Calls that carry no time-out of their own (the object tree, a grid page,
// an export, an edit) give a stopped server the connect time-out and a few
// seconds, then fail as timed out.
TEST(ClickHouseStalledServer, CallsWithoutATimeoutEndSoonAfterTheConnectTimeout) {
  ClickHouseFake fake;
  ConnConfig config = fake.config();
  // Kept at 1 s so that the bound, 1 s and 3 s of grace, is 4 s in every case below.
  config.connect_timeout_secs = 1;
  std::shared_ptr<ClickHouseSession> session = open_session(config);
  ASSERT_TRUE(session);
  // Only after the open, which needs answers from the server.
  fake.stall();
  struct Case {
    const char* name;
    // The calls have different result types. Each is reduced to success or its error, so one loop
    // can check them all.
    std::function<Result<void>()> call;
  };
  const Case cases[] = {
      {"object tree", [&]() -> Result<void> { CV_TRY(session->list_children(std::nullopt)); return {}; }},
      {"grid page", [&]() -> Result<void> {
         CV_TRY(session->query_page("", "SELECT number FROM numbers(3)", {}, CellLimits{}));
         return {};
       }},
      {"export", [&]() -> Result<void> {
         return session->stream_rows("", "SELECT number FROM numbers(3)", {},
                                     [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; });
       }},
      {"use database", [&]() -> Result<void> { return session->use_database("other"); }},
  };
  // The cases share one session, so each also shows that the time-out before it did not leave the
  // session unable to send.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, c.call);
    std::optional<Result<void>> ran = within(call, 30s, fake);
    ASSERT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    ASSERT_FALSE(*ran);
    EXPECT_EQ(ran->error().kind, ErrorKind::timeout);
    EXPECT_EQ(ran->error().message, "The server sent nothing for 4 s.");
  }
}

TEST_F(ClickHouseSessionTest, CancelEndsTheWaitOnAStoppedServer) {
  fake_.stall();
  // A time-out of 0 sets no statement limit, so only the cancel explains a quick end.
  auto call = std::async(std::launch::async,
                         [&] { return session_->execute("SELECT number FROM numbers(3)", {}, 10, 0); });
  while (!session_->statement_running()) std::this_thread::yield();
  // The clock starts when the statement is known to be running, so a slow thread start does not
  // count as waiting.
  const auto started = std::chrono::steady_clock::now();
  // Runs on a thread of its own, so a cancel that blocks on the stalled server shows as a missed
  // 300 ms and does not stop the test here.
  auto cancelled = std::async(std::launch::async, [&] { return session_->cancel(); });
  // The cancel answers first; the kill goes on after it.
  EXPECT_EQ(cancelled.wait_for(300ms), std::future_status::ready) << "the cancel waited on the stopped server";
  std::optional<Result<StatementResult>> ran = within(call, 30s, fake_);
  ASSERT_TRUE(ran);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(*ran);
  EXPECT_EQ(ran->error().kind, ErrorKind::cancelled);
  EXPECT_EQ(ran->error().message, "The statement was cancelled.");
  // The kill the stopped server never answers is given up, not waited for.
  std::optional<Result<void>> cancel_outcome = within(cancelled, 30s, fake_);
  ASSERT_TRUE(cancel_outcome);
  // Cancel reports success although its kill gets no answer: ending the wait on the client is what
  // it promises here.
  EXPECT_TRUE(*cancel_outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// An export that keeps receiving runs past the statement time-out to its
// last row; one whose server falls silent ends soon after it.
TEST_F(ClickHouseSessionTest, AnExportIsBoundedBySilenceNotByItsWholeTime) {
  std::string rows;
  // Builds ["0"],["1"] and so on up to ["19"]. UInt64 values are quoted because the server sends
  // them as JSON strings.
  for (int i = 0; i < 20; ++i) rows += fmt::format("{}[\"{}\"]", i == 0 ? "" : ",", i);
  // Both scripts share the rows through {0}. At 0.25 s a row, 20 rows take about 5 s, longer than
  // the 2 s time-out set below, while no single gap comes near it.
  fake_.script(fmt::format(R"js({{"SELECT slow": {{"names": ["n"], "types": ["UInt64"], "rows": [{0}], "drip": 0.25}},
                                  "SELECT stalls": {{"names": ["n"], "types": ["UInt64"], "rows": [{0}], "stall_after": 3}}}})js",
                           rows));
  struct Case {
    const char* sql;
    bool completes;
  };
  for (const Case& c : {Case{"SELECT slow", true}, Case{"SELECT stalls", false}}) {
    SCOPED_TRACE(c.sql);
    // stream_rows takes no time-out, so this statement is run for its 2 s alone: the session
    // remembers the last one and uses it as the longest silence an export may meet.
    ASSERT_TRUE(session_->execute("SELECT number FROM numbers(3)", {}, 10, 2));
    std::size_t exported = 0;
    // Counted on the export's thread and read after its future has been waited for, so the counter
    // needs no lock.
    const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
      exported += batch.size();
      return {};
    };
    const auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return session_->stream_rows("", c.sql, {}, sink); });
    std::optional<Result<void>> streamed = within(call, 30s, fake_);
    ASSERT_TRUE(streamed);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.completes) {
      // Shows that the export really ran past the 2 s. A reply that came at once would prove
      // nothing about the bound.
      EXPECT_GE(took, 4s) << "the reply did not trickle";
      ASSERT_TRUE(*streamed) << streamed->error().message;
      EXPECT_EQ(exported, 20u);
    } else {
      EXPECT_LT(took, 5s);
      ASSERT_FALSE(*streamed);
      EXPECT_EQ(streamed->error().kind, ErrorKind::timeout) << streamed->error().message;
    }
  }
}

// An export or a grid page whose reply stops in the middle of its rows
// ends as soon as it is cancelled, not when the server speaks again.
TEST_F(ClickHouseSessionTest, CancelEndsAStalledExportOrPageAtOnce) {
  // Three of four rows arrive and then nothing, so the reads are waiting inside the body when the
  // cancel comes, not for the start of the reply.
  fake_.script(R"js({"SELECT stalls": {"names": ["n"], "types": ["UInt64"],
                     "rows": [["1"], ["2"], ["3"], ["4"]], "stall_after": 3}})js");
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  struct Case {
    const char* name;
    std::function<Result<void>()> read;
  };
  const Case cases[] = {
      {"an export", [&] { return session_->stream_rows("", "SELECT stalls", {}, sink); }},
      {"a grid page", [&]() -> Result<void> {
         CV_TRY(session_->query_page("", "SELECT stalls", {}, CellLimits{}));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = std::async(std::launch::async, c.read);
    // A fixed pause, because statement_running tells of editor statements only and cannot be
    // polled for an export or a page read.
    std::this_thread::sleep_for(500ms);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(session_->cancel());
    std::optional<Result<void>> streamed = within(call, 2s, fake_);
    ASSERT_TRUE(streamed);
    // Much shorter than the silence an export would otherwise sit through, so the signal raised by
    // cancel must have ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_FALSE(*streamed);
    // The aborted transfer must not spoil the next request, for instance by leaving the rest of
    // its reply on a reused connection.
    EXPECT_TRUE(session_->execute("SELECT number FROM numbers(3)", {}, 10, 5));
  }
}

TEST_F(ClickHouseSessionTest, LongValuesAreCutInTheEditorAndWholeInStreams) {
  // Longer than kEditorTextLimit, 262144, so the editor has to cut it and an export must not.
  const std::string big(300000, 'x');
  fake_.script(fmt::format(R"js({{"SELECT big": {{"names": ["s"], "types": ["String"], "rows": [["{}"]]}}}})js", big));
  Result<StatementResult> shown = session_->execute("SELECT big", {}, 10, 0);
  ASSERT_TRUE(shown);
  const auto* text = shown->page->rows[0][0].get_if<Cell::Text>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->value.size(), 262144u);
  // The mark tells the user that the value goes on. Without it a cut text could be taken for the
  // whole one and saved back.
  EXPECT_EQ(text->truncated, true);
  std::size_t streamed = 0;
  ASSERT_TRUE(session_->stream_rows("", "SELECT big", {},
                                    [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
                                      for (const CellRow& row : rows) {
                                        // The batch is the sink's to read during the call, so only
                                        // the size is kept and not a pointer into the row.
                                        streamed = row[0].get_if<Cell::Text>()->value.size();
                                      }
                                      return {};
                                    }));
  EXPECT_EQ(streamed, 300000u);
}

TEST_F(ClickHouseSessionTest, StreamsHandOverChunksOfAThousandAndAlwaysALastOne) {
  // 1000 rows fill one chunk and still bring an empty last one, 0 rows bring a single empty one,
  // and 2500 end with a chunk of 500. A sink can therefore finish its output on the last call in
  // every case.
  for (const auto& [rows, expected] : std::vector<std::pair<int, std::vector<std::size_t>>>{
           {1000, {1000, 0}}, {0, {0}}, {2500, {1000, 1000, 500}}}) {
    std::vector<std::size_t> calls;
    std::size_t columns = 0;
    Result<void> streamed = session_->stream_rows(
        "", fmt::format("SELECT number FROM numbers({})", rows), {},
        [&](std::span<const ColumnMeta> cols, std::vector<CellRow>& batch) -> Result<void> {
          columns = cols.size();
          calls.push_back(batch.size());
          return {};
        });
    ASSERT_TRUE(streamed);
    EXPECT_EQ(calls, expected) << rows;
    // The columns come with the empty chunk too, so an export of 0 rows can still write its header
    // line.
    EXPECT_EQ(columns, 1u);
  }
  // An error from the sink stops the transfer and comes back with its own kind, not wrapped as a
  // server or network failure.
  Result<void> stopped = session_->stream_rows(
      "", "SELECT number FROM numbers(5000)", {},
      [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
        return std::unexpected(AppError::cancelled("The transfer was cancelled."));
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::cancelled);
}

TEST_F(ClickHouseSessionTest, PageReadsRunOutsideTheSessionInTheirDatabase) {
  // An empty database name means the one the session was opened on, as the setting checked below
  // shows.
  Result<ResultPage> page = session_->query_page("", "SELECT number FROM numbers(3)", {}, CellLimits{});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 3u);
  const json::Value sent = last_request(fake_.requests(), "SELECT number FROM numbers(3)");
  EXPECT_EQ(setting(sent, "database"), session_->server_info().database);
  EXPECT_EQ(setting(sent, "readonly"), "2");
  // Without the session, the read neither waits for a running editor statement nor feels its USE,
  // so it has to name its database itself. It has no query id either: cancel reaches it through
  // its signal.
  EXPECT_TRUE(sent.find("session_id")->is_null());
  EXPECT_TRUE(sent.find("query_id")->is_null());
  ASSERT_TRUE(session_->query_page("analytics", "SELECT number FROM numbers(2)", {}, CellLimits{}));
  EXPECT_EQ(setting(last_request(fake_.requests(), "SELECT number FROM numbers(2)"), "database"),
            "analytics");
}

TEST_F(ClickHouseSessionTest, ExplainReadsTheJsonPlanAndRefusesAnalyze) {
  const std::string plan =
      R"js([{"Plan": {"Node Type": "Expression", "Description": "(Project names)", "Plans": [{"Node Type": "ReadFromMergeTree"}]}}])js";
  // The plan is a string inside a JSON row. Building it with the JSON writer escapes its quotes,
  // which pasting the text into the script would not.
  json::Value rows = json::Value::array();
  rows.push(json::Value::array().push(json::Value(plan)));
  // The key is the exact body the session must send: the EXPLAIN prefix and the statement without
  // its outer blanks and semicolons. Any other body would miss the script.
  std::string script = R"js({"EXPLAIN json = 1, indexes = 1, description = 1 SELECT * FROM hits": {"names": ["explain"], "types": ["String"], "rows": )js";
  script += json::to_json(rows) + "}}";
  fake_.script(script);
  Result<ExplainResult> explained = session_->explain("  SELECT * FROM hits ;; \n", {}, false, 0);
  ASSERT_TRUE(explained) << explained.error().message;
  EXPECT_EQ(explained->plan.label, "Expression");
  ASSERT_EQ(explained->plan.children.size(), 1u);
  EXPECT_EQ(explained->plan.children[0].label, "ReadFromMergeTree");
  EXPECT_FALSE(explained->analyzed);
  // Taken before the call to show that ANALYZE is refused on the client, without running the
  // statement.
  const std::size_t before = fake_.requests().as_array().size();
  Result<ExplainResult> analyzed = session_->explain("SELECT 1", {}, true, 0);
  ASSERT_FALSE(analyzed);
  EXPECT_EQ(analyzed.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(analyzed.error().message,
            "ClickHouse has no EXPLAIN ANALYZE. Use Explain, or check system.query_log after running the query.");
  EXPECT_EQ(fake_.requests().as_array().size(), before);
}

// Lets a test list statements and errors in braces where apply_changes wants a source that it asks
// for one item at a time.
PlannedSource statements_of(std::vector<PlannedItem> items) { return planned_source(std::move(items)); }

TEST_F(ClickHouseSessionTest, EditsRunOneByOneAndSayWhatStaysApplied) {
  fake_.script(R"js({
    "ALTER TABLE t UPDATE a = {p1:String} WHERE id = 1": {"summary": "{\"written_rows\":\"1\"}"},
    "ALTER TABLE t UPDATE a = 2 WHERE id = 2": {"summary": "{\"written_rows\":\"2\"}"},
    "ALTER TABLE t DELETE WHERE id = 3": {}})js");
  // The last member is the number of rows the statement is expected to change. It is compared with
  // written_rows from the reply.
  PlannedStatement one{"ALTER TABLE t UPDATE a = {p1:String} WHERE id = 1", {json::Value("x")}, 1};
  PlannedStatement two{"ALTER TABLE t UPDATE a = 2 WHERE id = 2", {}, 1};
  // Expects 0 rows and its script gives no summary, so a statement without a count must pass and
  // not be taken for a mismatch.
  PlannedStatement three{"ALTER TABLE t DELETE WHERE id = 3", {}, 0};
  ASSERT_TRUE(session_->apply_changes("analytics", statements_of({one, three})));
  EXPECT_EQ(setting(last_request(fake_.requests(), one.sql), "database"), "analytics");
  EXPECT_EQ(last_request(fake_.requests(), one.sql).find("params")->find("p1")->as_string(), "x");

  // The second statement reports 2 rows where 1 was expected, so the save stops there. The message
  // counts 2 applied statements, the first and the failing one, because nothing can be rolled
  // back. The third must not run.
  Result<void> mismatch = session_->apply_changes("", statements_of({one, two, three}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, ErrorKind::constraint);
  EXPECT_EQ(mismatch.error().message,
            "Expected to change 1 row(s) but 2 matched. 2 statement(s) including this one stay "
            "applied: ClickHouse has no transactions.");

  // The source itself fails at its second item. The message stays the source's own, and the detail
  // adds that 1 statement went through before it.
  Result<void> stopped = session_->apply_changes(
      "", statements_of({one, std::unexpected(AppError::invalid_input("bad row"))}));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "bad row");
  EXPECT_EQ(stopped.error().detail,
            "1 statement(s) before this one stay applied: ClickHouse has no transactions.");
}

TEST(ClickHouseEdits, AReadOnlySessionRefusesEditsBeforeSendingAnything) {
  ClickHouseFake fake({"--readonly-profile", "1"});
  std::shared_ptr<ClickHouseSession> session = open_session(fake.config());
  ASSERT_TRUE(session);
  const std::size_t before = fake.requests().as_array().size();
  // The list is empty on purpose: the refusal must come before the first statement is asked for,
  // not with it.
  Result<void> refused = session->apply_changes("", statements_of({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(refused.error().action, "Edit the connection and turn off Read-only to change data.");
  EXPECT_EQ(fake.requests().as_array().size(), before);
}

// A cancel that comes between a save's statements sends none after it, and
// says the ones before it stay applied.
TEST(ClickHouseEdits, ACancelBetweenStatementsSendsNoMoreAndSaysWhatStaysApplied) {
  ClickHouseFake fake;
  fake.script(
      R"js({"ALTER TABLE t UPDATE a = {p1:String} WHERE id = 1": {"summary": "{\"written_rows\":\"1\"}"},
                   "ALTER TABLE t UPDATE a = {p1:String} WHERE id = 2": {"summary": "{\"written_rows\":\"1\"}"}})js");
  std::shared_ptr<ClickHouseSession> session = open_session(fake.config());
  ASSERT_TRUE(session);
  const std::vector<PlannedStatement> updates = {
      {"ALTER TABLE t UPDATE a = {p1:String} WHERE id = 1", {json::Value("x")}, 1},
      {"ALTER TABLE t UPDATE a = {p1:String} WHERE id = 2", {json::Value("y")}, 1}};
  // Shared with the source by reference, so it also tells how far the session has drawn.
  std::size_t next = 0;
  // The cancel comes as the second statement is asked for.
  const PlannedSource source = [&]() -> std::optional<PlannedItem> {
    if (next == updates.size()) return std::nullopt;
    // At 1 the first statement has been answered and no request is under way. The cancel has to be
    // remembered until the next send, since there is no wait it could end.
    if (next == 1) EXPECT_TRUE(session->cancel());
    // The second statement is still handed over after the cancel, so it is the session that must
    // hold it back.
    return PlannedItem(updates[next++]);
  };
  Result<void> saved = session->apply_changes("", source);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(saved.error().message, "The changes were cancelled before their next statement.");
  EXPECT_EQ(saved.error().detail,
            "1 statement(s) before this one stay applied: ClickHouse has no transactions.");
  const std::vector<std::string> sent = fake.bodies();
  // The search is for a part of the body, so the update would be found in any form it was sent in,
  // and a kill for it does not match.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& body) {
                            return body.find("WHERE id = 2") != std::string::npos;
                          }),
            0);
}

TEST(ClickHouseTls, ModesCheckWhatTheySayAndTheCaFileJoinsTheSystemRoots) {
  // An array and not a pointer to a literal, because mkdtemp writes the directory's real name over
  // the X characters.
  char scratch[] = "/tmp/cv-clickhouse-tls-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string dir = scratch;
  ASSERT_TRUE(cv::testing::write_test_certificates(dir));
  ClickHouseFake fake({"--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"}, true);
  struct Case {
    SslMode mode;
    std::string host;
    // The test's own authority is not among the system roots, so verify_ca without this file must
    // fail and with it must pass.
    bool with_ca;
    bool opens;
  };
  // "elsewhere.test" is a name the certificate does not carry; it reaches
  // the fake the way a tunnel does, the URL and the check keeping the name.
  const Case cases[] = {
      {SslMode::prefer, "127.0.0.1", false, true},          {SslMode::require, "elsewhere.test", false, true},
      {SslMode::verify_ca, "127.0.0.1", false, false},      {SslMode::verify_ca, "127.0.0.1", true, true},
      {SslMode::verify_ca, "elsewhere.test", true, true},   {SslMode::verify_full, "127.0.0.1", true, true},
      {SslMode::verify_full, "elsewhere.test", true, false},
  };
  // prefer and require encrypt without checking the certificate, verify_ca checks who signed it
  // but not the name, and verify_full checks both. Only verify_full may therefore refuse
  // elsewhere.test when the CA file is given.
  for (const Case& c : cases) {
    ConnConfig config = fake.config();
    config.ssl_mode = c.mode;
    config.host = c.host;
    if (c.with_ca) config.tls_files.ca_file = dir + "/ca.pem";
    std::optional<SocketAddress> tunnel;
    if (c.host != "127.0.0.1") tunnel = SocketAddress::from_ip_text("127.0.0.1", config.port);
    Result<std::shared_ptr<ClickHouseSession>> session = ClickHouseSession::open({config, {}, tunnel});
    // The mode, host and error are printed because the seven cases share this line and a failure
    // would not show which one it was.
    EXPECT_EQ(session.has_value(), c.opens) << ssl_mode_name(c.mode) << " " << c.host << " "
                                             << (session ? "" : session.error().message);
    if (session) {
      // server_info().tls is empty on an unencrypted connection, so it is checked before it is
      // read.
      ASSERT_TRUE((*session)->server_info().tls);
      // prefer and require connect but must report the connection as not verified, so that the
      // user is not told of a check that was not made.
      EXPECT_EQ((*session)->server_info().tls->verified,
                c.mode == SslMode::verify_ca || c.mode == SslMode::verify_full);
    } else {
      EXPECT_EQ(session.error().kind, ErrorKind::tls) << session.error().message;
    }
  }
  ConnConfig missing = fake.config();
  // A CA file that cannot be read fails the connect. Going on with the system roots alone would
  // drop what the user asked for without a word.
  missing.tls_files.ca_file = dir + "/none.pem";
  Result<std::shared_ptr<ClickHouseSession>> unread = ClickHouseSession::open({missing, {}, {}});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().kind, ErrorKind::tls);
  std::filesystem::remove_all(dir);
}

// A grid save the server takes and never answers ends at the statement
// time-out the user set, or at once when cancelled, the cancel's own
// connection stalled too.
TEST(ClickHouseEdits, ASaveTheServerNeverAnswersEndsAtTheStatementTimeOutOrAtACancel) {
  using namespace std::chrono_literals;
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
    ClickHouseFake fake;
    fake.script(R"js({"ALTER TABLE t UPDATE a = {p1:String} WHERE id = 1": {"summary": "{\"written_rows\":\"1\"}"}})js");
    // The session talks to the fake through this proxy, with no added delay. The helper below is
    // given the link, so the hold is made on the connection and not in the script.
    auto link = std::make_unique<cv::testing::LatencyProxy>("127.0.0.1", static_cast<std::uint16_t>(fake.port()), 0ms);
    ConnConfig config = fake.config();
    config.port = link->port();
    std::shared_ptr<ClickHouseSession> session = open_session(config);
    ASSERT_TRUE(session);
    // One save for both uses: first over a clear link, then held. The same statement succeeding
    // before shows that the error comes from the hold.
    const auto save = [&] {
      PlannedStatement update{"ALTER TABLE t UPDATE a = {p1:String} WHERE id = 1", {json::Value("held")}, 1};
      // Unlike apply_changes, this call takes its time-out as an argument. The bound is the user's
      // own 2 s, as the message says, without the grace added for a silent server.
      return session->apply_changes_within("", statements_of({update}), cv::testing::kHeldSaveTimeoutSecs);
    };
    ASSERT_TRUE(save()) << "the save before the stall";
    // The cancel comes after the statement was sent, so its message has to say that the change may
    // have been applied. A cancel between two statements can instead name exactly what stays.
    const AppError error =
        cancelled ? cv::testing::held_save_error(link, save, [&] { return session->cancel(); })
                  : cv::testing::held_save_error(link, save);
    EXPECT_EQ(error.message,
              cancelled
                  ? "The changes were cancelled here, but their statement had been sent: the "
                    "server may have applied it, in whole or in part, since ClickHouse has no "
                    "transactions."
                  : "The server did not answer within the statement timeout of 2 s.");
  }
}

}  // namespace
}  // namespace cv::clickhouse
