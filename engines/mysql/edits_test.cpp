// Grid edits and schema-change batches on a real server: one transaction,
// each statement checked against its expected row count, all rolled back
// on any failure except what DDL has committed by itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/grid_read.hpp"
#include "core/sql/row_change_sql.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using ::testing::ElementsAre;

PlannedStatement statement(std::string sql, std::vector<ParamValue> params = {},
                           std::optional<std::uint64_t> expected = 1) {
  return PlannedStatement{std::move(sql), std::move(params), expected};
}

// A source over prepared items that counts how many were pulled.
struct Items {
  std::vector<PlannedItem> items;
  std::size_t pulled = 0;
  PlannedSource source() {
    return [this]() -> std::optional<PlannedItem> {
      if (pulled == items.size()) return std::nullopt;
      return items[pulled++];
    };
  }
};

class MariaDbEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
    db_ = std::make_unique<testing::ScratchDatabase>(env_, "edits");
    db_->run_in({"CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20), n INT)",
                 "INSERT INTO t VALUES (1, 'one', 10), (2, 'two', 20), (3, 'dup', 30), (4, 'dup', 40)"});
    auto session = testing::open_in(env_, db_->name());
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }

  std::vector<std::string> names() {
    auto rows = session_->execute("SELECT COALESCE(name, 'NULL') FROM t ORDER BY id", {}, 100, 0);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const CellRow& row : rows->page->rows) out.push_back(*cell_display_text(row[0]));
    return out;
  }

  ObjectRef table() const {
    ObjectRef ref;
    ref.database = db_->name();
    ref.name = "t";
    return ref;
  }

  testing::MariaDbEnv env_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  std::shared_ptr<MySqlSession> session_;
};

TEST_F(MariaDbEdits, SavesGridEditsBuiltByTheStatementBuilder) {
  auto structure = session_->describe_object(table());
  ASSERT_TRUE(structure);
  const std::vector<RowChange> changes{
      RowChange{RowChange::Insert{{{"id", "5"}, {"name", std::nullopt}, {"n", "12"}}}},
      RowChange{RowChange::Update{{{"id", "1"}}, {{"name", "uno"}}}},
      // Writing the value a row already has still matches it.
      RowChange{RowChange::Update{{{"id", "2"}}, {{"name", "two"}}}},
      RowChange{RowChange::Delete{{{"id", "3"}}}},
  };
  auto statements = build_row_change_statements(mysql_dialect(), table(), *structure, changes);
  ASSERT_TRUE(statements) << statements.error().message;
  Items items;
  for (PlannedStatement& s : *statements) items.items.emplace_back(std::move(s));
  auto saved = session_->apply_changes(db_->name(), items.source());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_THAT(names(), ElementsAre("uno", "two", "dup", "NULL"));
  // The text "12" was stored as the number.
  auto n = session_->execute("SELECT n + 1 FROM t WHERE id = 5", {}, 10, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->page->rows[0][0], Cell::number("13"));

  // The grid page reads the same table through the catalog pool.
  auto page_query = build_page_query(mysql_dialect(), table(), *structure, RowFilter{}, std::nullopt, 0, 2);
  ASSERT_TRUE(page_query) << page_query.error().message;
  auto page = session_->query_page(db_->name(), page_query->sql, to_param_values(page_query->params),
                                   CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows.size(), 3u);  // the page and the row that tells another follows
}

TEST_F(MariaDbEdits, AMismatchedRowCountRollsTheBatchBack) {
  struct Case {
    const char* name;
    std::string sql;
    std::string message;
  };
  const Case cases[] = {
      {"no row matches", "UPDATE t SET name = 'x' WHERE id = 99",
       "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been changed or "
       "deleted by someone else."},
      {"two rows match", "UPDATE t SET n = 0 WHERE name = 'dup'",
       "Expected to change 1 row(s) but 2 matched. Nothing was saved; the row may have been changed or "
       "deleted by someone else."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items items;
    items.items = {statement("UPDATE t SET name = ? WHERE id = ?", {json::Value("changed"), json::Value("1")}),
                   statement(c.sql)};
    auto saved = session_->apply_changes("", items.source());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::constraint);
    EXPECT_EQ(saved.error().message, c.message);
    EXPECT_FALSE(saved.error().code);
    EXPECT_FALSE(saved.error().action);
    EXPECT_THAT(names(), ElementsAre("one", "two", "dup", "dup"));
  }
}

TEST_F(MariaDbEdits, ServerAndSourceErrorsRollTheBatchBack) {
  Items duplicate;
  duplicate.items = {statement("UPDATE t SET name = 'first' WHERE id = 1"),
                     statement("INSERT INTO t (id) VALUES (?)", {json::Value("2")})};
  auto saved = session_->apply_changes("", duplicate.source());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::constraint);
  EXPECT_EQ(saved.error().code, "1062");
  EXPECT_EQ(saved.error().detail, "SQLSTATE 23000");
  EXPECT_THAT(names(), ElementsAre("one", "two", "dup", "dup"));

  Items stopped;
  stopped.items = {statement("UPDATE t SET name = 'first' WHERE id = 1"),
                   std::unexpected(AppError::cancelled("The transfer was cancelled.")),
                   statement("UPDATE t SET name = 'never' WHERE id = 2")};
  saved = session_->apply_changes("", stopped.source());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "The transfer was cancelled.");
  EXPECT_EQ(stopped.pulled, 2u);
  EXPECT_THAT(names(), ElementsAre("one", "two", "dup", "dup"));

  // An empty batch commits nothing.
  Items empty;
  EXPECT_TRUE(session_->apply_changes("", empty.source()));
}

// The server's count of statement preparations so far, all connections.
std::uint64_t prepared_so_far(MySqlSession& session) {
  auto rows = session.execute("SHOW GLOBAL STATUS LIKE 'Com_stmt_prepare'", {}, 10, 0);
  EXPECT_TRUE(rows) << rows.error().message;
  if (!rows || !rows->page || rows->page->rows.empty()) return 0;
  return std::stoull(*cell_display_text(rows->page->rows[0][1]));
}

// An import repeats one INSERT text for a whole batch: it is prepared once,
// and a failure deep in the batch is still that statement's own, leaves
// nothing of the batch, and the next batch prepares it again.
TEST_F(MariaDbEdits, ARepeatedStatementIsPreparedOnceAndFailsAlone) {
  const std::string insert = "INSERT INTO t (id, name, n) VALUES (?, ?, ?)";
  const auto row = [&](int id) {
    return statement(insert, {json::Value(std::to_string(id)), json::Value("r"), json::Value()});
  };
  Items fine;
  for (int id = 1000; id < 1060; ++id) fine.items.push_back(row(id));
  // A statement with values that answers rows has them read and dropped.
  fine.items.push_back(statement("SELECT ?", {json::Value("x")}, std::nullopt));
  fine.items.push_back(row(1060));
  const std::uint64_t before = prepared_so_far(*session_);
  auto saved = session_->apply_changes("", fine.source());
  ASSERT_TRUE(saved) << saved.error().message;
  // Three of ours (the INSERT, the SELECT, the INSERT again) where preparing
  // each statement would make 62; the server's count is of every connection,
  // so other tests on it may add a few.
  const std::uint64_t prepared = prepared_so_far(*session_) - before;
  EXPECT_GE(prepared, 3u);
  EXPECT_LT(prepared, 30u);
  EXPECT_EQ(names().size(), 65u);

  struct Case {
    const char* name;
    PlannedStatement failing;
    ErrorKind kind;
    std::string message;  // empty: the server's own
  };
  const Case cases[] = {
      {"duplicate key", row(1), ErrorKind::constraint, ""},
      {"fewer values", statement(insert, {json::Value("77"), json::Value("r")}),
       ErrorKind::invalid_input, "The statement has 3 parameter(s) but 2 value(s) were given."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Items batch;
    for (int id = 100; id < 130; ++id) batch.items.push_back(id == 117 ? c.failing : row(id));
    auto failed = session_->apply_changes("", batch.source());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(failed.error().message, c.message);
    }
    EXPECT_EQ(batch.pulled, 18u);
    EXPECT_EQ(names().size(), 65u);
  }
  Items again;
  again.items = {row(200), row(201)};
  ASSERT_TRUE(session_->apply_changes("", again.source()));
  EXPECT_EQ(names().size(), 67u);
}

TEST_F(MariaDbEdits, AFailedSchemaBatchSaysWhatStaysApplied) {
  Items batch;
  batch.items = {statement("ALTER TABLE t ADD COLUMN extra INT", {}, std::nullopt),
                 statement("CREATE TABLE second (id INT)", {}, std::nullopt),
                 statement("ALTER TABLE t ADD COLUMN extra INT", {}, std::nullopt),
                 statement("CREATE TABLE third (id INT)", {}, std::nullopt)};
  auto applied = session_->apply_changes("", batch.source());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, "1060");
  EXPECT_EQ(applied.error().message, "Duplicate column name 'extra'");
  EXPECT_EQ(applied.error().detail,
            "2 of 4 statements ran before this one and stay applied: each schema statement commits by "
            "itself. SQLSTATE 42S21");
  // The first two did commit; the last never ran.
  auto tables = session_->execute(
      fmt::format("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '{}' ORDER BY 1",
                  db_->name()),
      {}, 10, 0);
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->page->rows.size(), 2u);
  EXPECT_EQ(tables->page->rows[0][0], Cell::text("second"));
  auto extra = session_->execute("SELECT extra FROM t LIMIT 1", {}, 10, 0);
  EXPECT_TRUE(extra) << extra.error().message;
}

TEST_F(MariaDbEdits, AReadOnlyConnectionRefusesTheFirstWrite) {
  auto read_only = testing::open_in(env_, db_->name(), /*read_only=*/true);
  ASSERT_TRUE(read_only);
  Items items;
  items.items = {statement("UPDATE t SET name = 'x' WHERE id = 1")};
  auto saved = (*read_only)->apply_changes("", items.source());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::permission);
  EXPECT_EQ(saved.error().code, "1792");
  EXPECT_EQ(saved.error().action, "This connection or server is read-only.");

  // A SingleStore session is refused by the engine, even an empty batch.
  (*read_only)->TEST_set_flavour(MySqlFlavour::singlestore);
  Items empty;
  saved = (*read_only)->apply_changes("", empty.source());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "This connection is read-only.");
  EXPECT_EQ(saved.error().action, "Edit the connection and turn off Read-only to change data.");
}

// A batch waiting on a row another connection holds (an import's or a
// compare's writes) ends at once on the session's cancel, with none of its
// changes kept.
TEST_F(MariaDbEdits, ABatchWaitingOnALockEndsAtOnceOnCancelWithNothingKept) {
  auto holder = testing::open_in(env_, db_->name());
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE((*holder)->execute("START TRANSACTION", {}, 10, 0));
  ASSERT_TRUE((*holder)->execute("UPDATE t SET n = 0 WHERE id = 2", {}, 10, 0));

  Items items;
  items.items = {statement("UPDATE t SET name = 'first' WHERE id = 1"),
                 statement("UPDATE t SET name = 'blocked' WHERE id = 2")};
  std::future<Result<void>> batch =
      std::async(std::launch::async, [&] { return session_->apply_changes("", items.source()); });
  // The batch is sent and waits on the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->cancel());
  const bool ended = batch.wait_for(std::chrono::seconds(4)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - cancelled_at;
  // The lock goes either way, so a batch the cancel missed ends too.
  ASSERT_TRUE((*holder)->execute("ROLLBACK", {}, 10, 0));
  const Result<void> done = batch.get();
  EXPECT_TRUE(ended) << "the batch waited on the lock past the cancel";
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::cancelled) << done.error().message;
  EXPECT_THAT(names(), ElementsAre("one", "two", "dup", "dup"));
  // The session still saves the next batch.
  Items next;
  next.items = {statement("UPDATE t SET name = 'after' WHERE id = 2")};
  ASSERT_TRUE(session_->apply_changes("", next.source()));
  EXPECT_THAT(names(), ElementsAre("one", "after", "dup", "dup"));
}

// A cancel's kill that reaches the server only after its batch ended (the
// batch ran out first) stops nothing on that connection: the next batch,
// on the same pooled connection, runs to its end.
TEST_F(MariaDbEdits, ALateCancelLeavesTheNextBatchOnItsConnectionRunning) {
  ConnectRequest request = testing::mariadb_request(env_);
  request.config.database = db_->name();
  request.config.options.pool_size = 1;
  auto opened = MySqlSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<MySqlSession> session = std::move(*opened);
  session->TEST_delay_edit_kills(std::chrono::milliseconds(1000));
  Items first;
  first.items = {statement("DO SLEEP(0.6)", {}, std::nullopt)};
  std::future<Result<void>> batch =
      std::async(std::launch::async, [&] { return session->apply_changes("", first.source()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(session->cancel());
  const Result<void> cancelled = batch.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled) << cancelled.error().message;
  // The kill, held up on its way, arrives while this batch sleeps.
  Items next;
  next.items = {statement("UPDATE t SET n = SLEEP(1.5) + 5 WHERE id = 1")};
  const Result<void> ran = session->apply_changes("", next.source());
  EXPECT_TRUE(ran) << "the late cancel stopped the next batch: " << ran.error().message;
  auto n = session->execute("SELECT n FROM t WHERE id = 1", {}, 10, 0);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(cell_display_text(n->page->rows.at(0).at(0)), "5") << "the next batch's statement was cut short";
  (void)session->close();
}

TEST_F(MariaDbEdits, BatchesRunBesideAnOpenEditorTransaction) {
  ASSERT_TRUE(session_->execute("START TRANSACTION", {}, 10, 0));
  ASSERT_TRUE(session_->execute("UPDATE t SET n = 99 WHERE id = 4", {}, 10, 0));
  Items items;
  items.items = {statement("UPDATE t SET name = 'saved' WHERE id = 1")};
  ASSERT_TRUE(session_->apply_changes("", items.source()));
  ASSERT_TRUE(session_->execute("ROLLBACK", {}, 10, 0));
  // The grid save committed on its own; the editor's work was rolled back.
  EXPECT_THAT(names(), ElementsAre("saved", "two", "dup", "dup"));
  auto n = session_->execute("SELECT n FROM t WHERE id = 4", {}, 10, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->page->rows[0][0], Cell::number("40"));
}

// Writes held to a statement time-out (an import's): the clock runs only
// while a statement runs, so a slow source between quick statements is no
// time-out; a statement waiting on a row another session holds is stopped
// on the server at the time-out, told as that wait, and nothing of it or
// of the batch stays.
TEST_F(MariaDbEdits, AStatementPastTheTimeOutIsStoppedOnTheServerAndToldSo) {
  using namespace std::chrono_literals;
  auto holder = testing::open_in(env_, db_->name());
  ASSERT_TRUE(holder) << holder.error().message;
  const std::string update = "UPDATE t SET n = n + 1 WHERE id = 1";
  const auto left_there = [&] {
    auto rows = session_->execute(
        fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = '{}' AND DB = '{}'",
                    update, db_->name()),
        {}, 10, 0);
    return rows ? cell_display_text(rows->page->rows[0][0]).value_or("?") : "error: " + rows.error().message;
  };
  struct Case {
    const char* name;
    bool held;
    std::chrono::milliseconds between;  // the source's pause before each statement
    bool saved;
  };
  const Case cases[] = {{"a slow source", false, 1200ms, true}, {"a held row", true, 0ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held) {
      ASSERT_TRUE((*holder)->execute("START TRANSACTION", {}, 10, 0));
      ASSERT_TRUE((*holder)->execute("UPDATE t SET n = 0 WHERE id = 1", {}, 10, 0));
    }
    std::size_t pulled = 0;
    const PlannedSource source = [&]() -> std::optional<PlannedItem> {
      if (pulled == 2) return std::nullopt;
      std::this_thread::sleep_for(c.between);
      ++pulled;
      return pulled == 1 ? statement(fmt::format("UPDATE t SET name = '{}' WHERE id = 2", c.held ? "held" : "slow"))
                         : statement(update);
    };
    const auto started = std::chrono::steady_clock::now();
    auto saved = session_->apply_changes_within("", source, 1);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string left = left_there();
    if (c.held) ASSERT_TRUE((*holder)->execute("ROLLBACK", {}, 10, 0));
    if (c.saved) {
      EXPECT_TRUE(saved) << saved.error().message;
      EXPECT_EQ(names()[1], "slow");
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::timeout);
    // What held it, not a slow statement.
    EXPECT_EQ(saved.error().message,
              "The statement waited longer than 1 s for a table or row another session holds and was stopped; "
              "nothing of this batch was saved; a table that cannot roll back, such as a MyISAM table, keeps its own.");
    EXPECT_LT(took, 2500ms) << "the batch waited on the row past its time-out";
    EXPECT_EQ(left, "0") << "the server still runs the stopped statement";
    EXPECT_EQ(names()[1], "slow") << "a statement of the stopped batch stayed";
  }
  (void)(*holder)->close();
}

}  // namespace
}  // namespace cv::mysql
