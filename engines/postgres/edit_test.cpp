// Row edits against the test server: one checked transaction per batch on
// the cached edit connection.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/job_scope.hpp"
#include "core/json/value.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using pgtest::PgServerTest;
using pgtest::request_for;

PlannedSource source(std::vector<PlannedItem> items) { return planned_source(std::move(items)); }

PlannedStatement statement(std::string sql, std::vector<json::Value> params = {},
                           std::optional<std::uint64_t> expected = std::nullopt) {
  return PlannedStatement{std::move(sql), std::move(params), expected};
}

class ApplyChanges : public PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = pgtest::unique_name("cv_edit");
    admin(fmt::format("CREATE TABLE {} (id int PRIMARY KEY, v text)", table_));
    admin(fmt::format("INSERT INTO {} VALUES (1, 'one'), (2, 'two')", table_));
    session_ = open();
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    session_.reset();
    if (!table_.empty()) admin(fmt::format("DROP TABLE IF EXISTS {}", table_));
  }
  std::string values() {
    return admin_value(
               fmt::format("SELECT string_agg(id || '=' || v, ',' ORDER BY id) FROM {}", table_))
        .value_or("");
  }

  std::string table_;
  std::shared_ptr<PgSession> session_;
};

// An edited cell holding a NUL character would be cut there: the batch is
// refused, naming the value, and the change before it is rolled back.
TEST_F(ApplyChanges, ANulInAValueRefusesTheWholeBatch) {
  const std::string update =
      fmt::format("UPDATE {} SET v = $1::text WHERE id = $2::text::int4", table_);
  const Result<void> done = session_->apply_changes(
      "", source({statement(update, {json::Value("uno"), json::Value("1")}, 1),
                  statement(update, {json::Value(std::string("d\0s", 3)), json::Value("2")}, 1)}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(done.error().message,
            "Parameter $1 holds a NUL character (U+0000) at position 2, which PostgreSQL text "
            "cannot hold.");
  EXPECT_EQ(values(), "1=one,2=two");
}

// A multi-row insert of an import or a compare can carry thousands of
// parameters, more than libpq takes in a statement's description.
TEST_F(ApplyChanges, AStatementWithThousandsOfParameters) {
  std::string sql = fmt::format("INSERT INTO {} VALUES ", table_);
  std::vector<json::Value> params;
  for (int row = 0; row < 4000; ++row) {
    sql += fmt::format("{}(${}::text::int4, ${}::text)", row > 0 ? ", " : "", 2 * row + 1,
                       2 * row + 2);
    params.emplace_back(std::to_string(row + 10));
    params.emplace_back("v");
  }
  const Result<void> done = session_->apply_changes("", source({statement(sql, params)}));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(admin_value(fmt::format("SELECT count(*) FROM {}", table_)), "4002");

  // A wrong count is still refused, by the server, and the session goes on.
  params.pop_back();
  const Result<void> short_one = session_->apply_changes("", source({statement(sql, params)}));
  ASSERT_FALSE(short_one);
  EXPECT_NE(short_one.error().message.find("7999"), std::string::npos) << short_one.error().message;
  const Result<void> next = session_->apply_changes(
      "", source({statement(fmt::format("DELETE FROM {} WHERE id >= 10", table_), {}, 4000)}));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(values(), "1=one,2=two");
}

TEST_F(ApplyChanges, RunsABatchInOneTransaction) {
  const Result<void> done = session_->apply_changes(
      "",
      source(
          {statement(
               fmt::format("UPDATE {} SET v = $1::text::text WHERE id = $2::text::int4", table_),
               {json::Value("uno"), json::Value(1)}, 1),
           statement(fmt::format("INSERT INTO {} VALUES ($1::text::int4, $2::text::text)", table_),
                     {json::Value(3), json::Value()}),
           statement(fmt::format("DELETE FROM {} WHERE id = $1::text::int4", table_),
                     {json::Value(2)}, 1)}));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(admin_value(fmt::format("SELECT count(*) FROM {} WHERE id = 3 AND v IS NULL", table_)),
            "1");
  EXPECT_EQ(values(), "1=uno");
}

// Redshift's dialect casts placeholders straight to the column type; text
// parameters let the server convert them.
TEST_F(ApplyChanges, BindsParametersThatAreCastStraightToTheirType) {
  const Result<void> done = session_->apply_changes(
      "",
      source({statement(fmt::format("UPDATE {} SET v = $1::varchar WHERE id = $2::int4", table_),
                        {json::Value("eins"), json::Value("1")}, 1)}));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(values(), "1=eins,2=two");
}

// Edits, imports and compares bind a value through the dialect's typed
// placeholder. It must read every kind of column type as an assignment of
// the value to the column does: the same stored value, or the same refusal.
// A cast with the column's length would cut a string or bit value short
// where the assignment refuses it.
TEST_F(ApplyChanges, TheTypedPlaceholderReadsEveryTypeAsAnAssignment) {
  const std::string kind = pgtest::unique_name("cv_kind");
  const std::string positive = pgtest::unique_name("cv_positive");
  const std::string pair = pgtest::unique_name("cv_pair");
  admin(fmt::format("CREATE TYPE {} AS ENUM ('small', 'large')", kind));
  admin(fmt::format("CREATE DOMAIN {} AS int CHECK (VALUE > 0)", positive));
  admin(fmt::format("CREATE TYPE {} AS (a int, b text)", pair));
  struct Case {
    std::string type;
    std::string value;
  };
  const Case cases[] = {
      {"integer", "42"},
      {"integer", "4x"},
      {"numeric(6,2)", "3.14159"},
      {"character varying(3)", "abcdef"},
      {"character varying(3)", "abc"},
      {"character(4)", "ab"},
      {"character(2)", "abc"},
      {"character(2)", "ab  "},
      {"bit varying(2)", "101"},
      {"character(2)[]", "{abc,d}"},
      {"bit(2)[]", "{101}"},
      {"\"char\"", "xyz"},
      {"bytea", "\\x00ff"},
      {"bytea", "plain"},
      {"json", "{\"b\": 1,  \"a\": [1, 2]}"},
      {"jsonb", "{\"b\": 1,  \"a\": [1, 2]}"},
      {"jsonb", "{bad"},
      {"integer[]", "{1,2,3}"},
      {"character varying(2)[]", "{abc,d}"},
      {"timestamp with time zone", "2024-02-29 12:00:00+02"},
      {"interval", "1 day 02:03:04"},
      {"bit(4)", "101"},
      {"uuid", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"},
      {"inet", "10.1.2.3/8"},
      {"point", "(1,2)"},
      {"int4range", "[1,5)"},
      {"xml", "<a>b</a>"},
      {"regclass", "pg_class"},
      {kind, "large"},
      {kind, "medium"},
      {kind + "[]", "{small,large}"},
      {positive, "7"},
      {positive, "-7"},
      {pair, "(1,x)"},
  };
  const std::string table = pgtest::unique_name("cv_typed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    admin(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (n int, v {1})", table, c.type));
    const auto apply = [&](int n, const std::string& placeholder) {
      return session_->apply_changes(
          "", source({statement(fmt::format("INSERT INTO {} VALUES ({}, {})", table, n, placeholder),
                                {json::Value(c.value)})}));
    };
    // The server gives a bare parameter the column's type and assigns it.
    const Result<void> assigned = apply(1, "$1");
    const Result<void> typed = apply(2, postgres_dialect().typed_placeholder(1, c.type));
    ASSERT_EQ(typed.has_value(), assigned.has_value())
        << (typed ? assigned.error().message : typed.error().message);
    if (!typed) {
      EXPECT_EQ(typed.error().message, assigned.error().message);
      continue;
    }
    EXPECT_EQ(admin_value(fmt::format("SELECT count(DISTINCT v::text) || ' ' || count(*) FROM {}",
                                      table)),
              "1 2");
  }
  admin(fmt::format("DROP TABLE IF EXISTS {}", table));
  admin(fmt::format("DROP TYPE {}; DROP DOMAIN {}; DROP TYPE {}", pair, positive, kind));
}

TEST_F(ApplyChanges, RefusesARowCountMismatchAndKeepsNothing) {
  const Result<void> done = session_->apply_changes(
      "",
      source({statement(fmt::format("UPDATE {} SET v = 'changed' WHERE id = 1", table_), {}, 1),
              statement(fmt::format("UPDATE {} SET v = 'gone' WHERE id = 99", table_), {}, 1)}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::constraint);
  EXPECT_EQ(done.error().message,
            "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been "
            "changed or deleted by "
            "someone else.");
  EXPECT_EQ(done.error().code, std::nullopt);
  EXPECT_EQ(values(), "1=one,2=two");
  EXPECT_EQ(session_->TEST_edit_connection_id(), nullptr)
      << "a failed batch leaves no edit connection";
}

// A batch waiting on a row another connection holds (an import's or a
// compare's writes) ends at once on the session's cancel, with none of its
// changes kept.
TEST_F(ApplyChanges, ABatchWaitingOnALockEndsAtOnceOnCancelWithNothingKept) {
  std::shared_ptr<PgSession> holder = open();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("BEGIN", {}, 10, 30));
  ASSERT_TRUE(
      holder->execute(fmt::format("UPDATE {} SET v = 'held' WHERE id = 2", table_), {}, 10, 30));

  std::future<Result<void>> batch = std::async(std::launch::async, [&] {
    return session_->apply_changes(
        "", source({statement(fmt::format("UPDATE {} SET v = 'first' WHERE id = 1", table_), {}, 1),
                    statement(fmt::format("UPDATE {} SET v = 'blocked' WHERE id = 2", table_), {},
                              1)}));
  });
  // The batch is sent and waits on the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->cancel());
  const bool ended = batch.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  // The lock goes either way, so a batch the cancel missed ends too.
  ASSERT_TRUE(holder->execute("ROLLBACK", {}, 10, 30));
  const Result<void> done = batch.get();
  EXPECT_TRUE(ended) << "the batch waited on the lock past the cancel";
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::cancelled) << done.error().message;
  EXPECT_EQ(values(), "1=one,2=two");
  // The session still saves the next batch.
  ASSERT_TRUE(session_->apply_changes(
      "", source({statement(fmt::format("UPDATE {} SET v = 'after' WHERE id = 2", table_), {}, 1)})));
  EXPECT_EQ(values(), "1=one,2=after");
}

// The server stops the batch's statement at the cancel: the user is told,
// in the program's words and with or without a statement time-out, that
// the save was cancelled and nothing of it kept.
TEST_F(ApplyChanges, ACancelDuringALockWaitSaysNothingOfTheBatchWasSaved) {
  for (const std::uint32_t timeout_secs : {0u, 30u}) {
    SCOPED_TRACE(timeout_secs);
    std::shared_ptr<PgSession> holder = open();
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->execute("BEGIN", {}, 10, 30));
    ASSERT_TRUE(holder->execute(fmt::format("SELECT * FROM {} WHERE id = 2 FOR UPDATE", table_), {}, 10, 30));
    std::future<Result<void>> batch = std::async(std::launch::async, [&] {
      return session_->apply_changes_within(
          "", source({statement(fmt::format("UPDATE {} SET v = 'first' WHERE id = 1", table_), {}, 1),
                      statement(fmt::format("UPDATE {} SET v = 'blocked' WHERE id = 2", table_), {}, 1)}),
          timeout_secs);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(session_->cancel());
    const bool ended = batch.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
    ASSERT_TRUE(holder->execute("ROLLBACK", {}, 10, 30));
    const Result<void> done = batch.get();
    EXPECT_TRUE(ended) << "the batch waited on the lock past the cancel";
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, ErrorKind::cancelled) << done.error().message;
    EXPECT_EQ(done.error().message, "The changes were cancelled; nothing was saved.");
    EXPECT_EQ(values(), "1=one,2=two");
  }
}

// A cancel that comes between two statements of a batch, the row the first
// changed locked by the batch's open transaction, ends the batch before its
// next statement: the transaction is rolled back on the server, which
// shows no transaction and no lock of it left, and the words say nothing
// was saved.
TEST_F(ApplyChanges, ACancelBetweenStatementsRollsTheBatchBackOnTheServer) {
  std::promise<void> asked_next;
  std::promise<void> go_on;
  std::shared_future<void> going = go_on.get_future().share();
  int asked = 0;
  const PlannedSource statements = [&]() -> std::optional<PlannedItem> {
    switch (asked++) {
      case 0:
        return PlannedItem(
            statement(fmt::format("UPDATE {} SET v = 'first' WHERE id = 1", table_), {}, 1));
      case 1:
        asked_next.set_value();
        (void)going.wait_for(std::chrono::seconds(20));
        return PlannedItem(
            statement(fmt::format("UPDATE {} SET v = 'second' WHERE id = 2", table_), {}, 1));
      default:
        return std::nullopt;
    }
  };
  std::future<Result<void>> batch = std::async(
      std::launch::async, [&] { return session_->apply_changes_within("", statements, 30); });
  ASSERT_EQ(asked_next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the batch never asked for its second statement";
  // The first statement has run: its row stays locked in the open
  // transaction.
  const std::string row_locks = fmt::format(
      "SELECT count(*)::text FROM pg_locks WHERE relation = '{}'::regclass "
      "AND mode = 'RowExclusiveLock' AND pid <> pg_backend_pid()",
      table_);
  std::optional<std::string> held;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       (held = admin_value(row_locks)) != std::optional<std::string>("1") &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(held, std::optional<std::string>("1")) << "the first statement holds no lock";
  const std::optional<std::string> pid =
      admin_value(fmt::format("SELECT pid::text FROM pg_locks WHERE relation = '{}'::regclass AND "
                              "pid <> pg_backend_pid() LIMIT 1",
                              table_));
  const auto cancelled_at = std::chrono::steady_clock::now();
  // The editor's and the grid's cancel, as cancel_query sends it.
  EXPECT_TRUE(session_->cancel_for(kNoJob));
  go_on.set_value();
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the cancelled batch went on";
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  const Result<void> done = batch.get();
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  ASSERT_FALSE(done) << "a batch cancelled between its statements was saved";
  EXPECT_EQ(done.error().kind, ErrorKind::cancelled) << done.error().message;
  // A machine slow enough (ThreadSanitizer) that the rollback outlasts the
  // cancel's short wait ends the session instead, which says so.
  EXPECT_THAT(
      done.error().message,
      ::testing::AnyOf(
          ::testing::Eq("The changes were cancelled; nothing was saved."),
          ::testing::Eq("The changes were cancelled; nothing was saved. Its session was then "
                        "ended on the server, which rolled the changes back: nothing of this "
                        "batch was saved.")));
  EXPECT_EQ(asked, 2) << "the batch asked for statements past the cancel";
  EXPECT_EQ(admin_value(row_locks), std::optional<std::string>("0"))
      << "the batch's locks are still held";
  ASSERT_TRUE(pid);
  EXPECT_EQ(
      admin_value(fmt::format(
          "SELECT count(*)::text FROM pg_stat_activity WHERE pid = {} AND xact_start IS NOT NULL",
          *pid)),
      std::optional<std::string>("0"))
      << "the batch's transaction stayed open on the server";
  EXPECT_EQ(values(), "1=one,2=two");
}

TEST_F(ApplyChanges, ChecksOnlyStatementsWithAnExpectedCount) {
  ASSERT_TRUE(session_->apply_changes(
      "", source({statement(fmt::format("UPDATE {} SET v = v || '!'", table_))})));
  EXPECT_EQ(values(), "1=one!,2=two!");
  ASSERT_TRUE(session_->apply_changes("", source({})));
}

TEST_F(ApplyChanges, StopsAtAnErrorItemOrAServerErrorWithNothingApplied) {
  const Result<void> item =
      session_->apply_changes("", source({statement(fmt::format("DELETE FROM {}", table_)),
                                          std::unexpected(AppError::cancelled("stop"))}));
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message, "stop");
  EXPECT_EQ(values(), "1=one,2=two");

  const Result<void> duplicate = session_->apply_changes(
      "", source({statement(fmt::format("DELETE FROM {} WHERE id = 2", table_)),
                  statement(fmt::format("INSERT INTO {} VALUES (1, 'again')", table_))}));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, ErrorKind::constraint);
  EXPECT_EQ(duplicate.error().code, "23505");
  EXPECT_EQ(values(), "1=one,2=two");

  const Result<void> count = session_->apply_changes(
      "", source({statement(fmt::format("UPDATE {} SET v = $1::text WHERE id = $2::int4", table_),
                            {json::Value("x")})}));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "The statement has 2 parameter(s) but 1 value(s) were given.");
}

// The edit connection ended by the server is a lost connection (Reconnect
// is offered): before the COMMIT nothing was saved; during it the changes
// may have been saved, which the words say, so Save is not pressed again
// blindly. The backend ends itself, so no other test's connection is hit.
TEST_F(ApplyChanges, AConnectionEndedByTheServerSaysWhetherTheChangesMayHaveBeenSaved) {
  const Result<void> before = session_->apply_changes(
      "", source({statement(fmt::format("INSERT INTO {} VALUES (3, 'three')", table_)),
                  statement("SELECT pg_terminate_backend(pg_backend_pid())")}));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, kConnectionLostCode);
  EXPECT_EQ(before.error().message, "The connection to the server was lost; the changes were not saved.");
  EXPECT_EQ(values(), "1=one,2=two");

  const std::string function = table_ + "_end";
  admin(fmt::format("CREATE FUNCTION {}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                    "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(1); RETURN NULL; END $$",
                    function));
  admin(fmt::format("CREATE CONSTRAINT TRIGGER {0}_t AFTER INSERT ON {0} DEFERRABLE INITIALLY DEFERRED "
                    "FOR EACH ROW EXECUTE FUNCTION {1}()",
                    table_, function));
  const Result<void> during =
      session_->apply_changes("", source({statement(fmt::format("INSERT INTO {} VALUES (4, 'four')", table_))}));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().code, kConnectionLostCode);
  EXPECT_EQ(during.error().message,
            "The connection was lost while the changes were committed; they may have been saved on the server. "
            "Reconnect and read the table again before saving again.");
  admin(fmt::format("DROP TABLE {}", table_));
  admin(fmt::format("DROP FUNCTION {}()", function));
  table_.clear();
}

// The statements of a batch go out without waiting for each answer, a
// repeated text prepared once: a failure far into the batch is still that
// statement's own, nothing of the batch stays, and the session goes on.
TEST_F(ApplyChanges, AFailureDeepInABatchOfRepeatedStatementsKeepsNothing) {
  const std::string insert = fmt::format("INSERT INTO {} VALUES ($1::int4, $2::text)", table_);
  struct Case {
    const char* name;
    std::size_t failing;  // the statement that fails, counted from 0
    std::vector<json::Value> failing_params;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"duplicate key", 25, {json::Value("1"), json::Value("again")}, ErrorKind::constraint, ""},
      {"fewer values", 17, {json::Value("500")}, ErrorKind::invalid_input,
       "The statement has 2 parameter(s) but 1 value(s) were given."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlannedItem> items;
    for (std::size_t i = 0; i < 40; ++i) {
      items.push_back(i == c.failing ? statement(insert, c.failing_params)
                                     : statement(insert, {json::Value(std::to_string(100 + i)),
                                                          json::Value("n")},
                                                 1));
    }
    const Result<void> applied = session_->apply_changes("", source(std::move(items)));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(applied.error().message, c.message);
    }
    EXPECT_EQ(values(), "1=one,2=two");
  }
  std::vector<PlannedItem> items;
  for (int i = 3; i <= 30; ++i) {
    items.push_back(statement(insert, {json::Value(std::to_string(i)), json::Value("n")}, 1));
  }
  items.push_back(statement(fmt::format("DELETE FROM {} WHERE id > 4", table_)));
  items.push_back(statement(insert, {json::Value("5"), json::Value("five")}, 1));
  ASSERT_TRUE(session_->apply_changes("", source(std::move(items))));
  EXPECT_EQ(values(), "1=one,2=two,3=n,4=n,5=five");
}

// Reuse is judged by the backend the server ran each batch on (its pid and
// start time), not by where the client keeps the connection: a new one may
// be allocated where the old one was.
TEST_F(ApplyChanges, ReusesTheEditConnectionForSixtySeconds) {
  const std::string stamp = fmt::format(
      "UPDATE {} SET v = (SELECT pid || '@' || backend_start FROM pg_stat_activity WHERE pid = pg_backend_pid()) "
      "WHERE id = 1",
      table_);
  const auto touch = [&](std::string_view database) {
    const Result<void> r = session_->apply_changes(database, source({statement(stamp, {}, 1)}));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return admin_value(fmt::format("SELECT v FROM {} WHERE id = 1", table_)).value_or("");
  };
  const std::string first = touch("");
  ASSERT_TRUE(first.find('@') != std::string::npos) << first;
  EXPECT_EQ(touch("postgres"), first) << "the same database within 60 seconds";
  session_->TEST_age_edit_connection(std::chrono::seconds(59));
  EXPECT_EQ(touch(""), first);
  session_->TEST_age_edit_connection(std::chrono::seconds(60));
  const std::string renewed = touch("");
  EXPECT_NE(renewed, first) << "idle for 60 seconds";
  // Only this session connects to a database of its own, so the server's
  // list names its edit backend there.
  const std::string other = pgtest::unique_name("cv_edit_db");
  admin(fmt::format("CREATE DATABASE {}", other));
  const std::string there = fmt::format(
      "SELECT string_agg(pid || '@' || backend_start, ',') FROM pg_stat_activity "
      "WHERE application_name = 'Corvalith (edit)' AND datname = '{}'",
      other);
  const Result<void> elsewhere = session_->apply_changes(other, source({statement("SELECT 1")}));
  EXPECT_TRUE(elsewhere) << (elsewhere ? "" : elsewhere.error().message);
  const std::string other_edit = admin_value(there).value_or("");
  EXPECT_TRUE(!other_edit.empty() && other_edit.find(',') == std::string::npos) << other_edit;
  EXPECT_NE(other_edit, renewed) << "another database";
  session_.reset();
  admin(fmt::format("DROP DATABASE {} WITH (FORCE)", other));
}

TEST_F(ApplyChanges, LetsTheServerRefuseEditsOnAReadOnlyConnection) {
  ConnectRequest r = request_for(server_);
  r.config.read_only = true;
  std::shared_ptr<PgSession> ro = open(r);
  ASSERT_TRUE(ro);
  const Result<void> done =
      ro->apply_changes("", source({statement(fmt::format("DELETE FROM {}", table_))}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::permission);
  EXPECT_EQ(done.error().code, "25006");
  EXPECT_EQ(done.error().action, "This connection is read-only.");
  EXPECT_EQ(values(), "1=one,2=two");
}

}  // namespace
}  // namespace cv::postgres
