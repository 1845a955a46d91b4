// Grid edits and schema changes as one checked transaction.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/sql/row_change_sql.hpp"
#include "engines/sqlite/session.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite {
namespace {

using testing::ref;
using testing::TempDirTest;
using testing::texts;

PlannedSource source_of(std::vector<PlannedItem> items) { return planned_source(std::move(items)); }

PlannedItem statement(std::string sql, std::vector<json::Value> params,
                      std::optional<std::uint64_t> expected = 1) {
  return PlannedStatement{std::move(sql), std::move(params), expected};
}

class EditsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = session_with(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER);"
        "INSERT INTO t VALUES (1, 'a', 10), (2, 'b', 20), (3, 'b2', 30);"
        "CREATE TABLE c(id INTEGER PRIMARY KEY, t_id INTEGER REFERENCES t(id));");
    ASSERT_TRUE(session_);
  }

  std::vector<std::string> rows() {
    std::vector<std::string> out;
    Result<ResultPage> page = session_->query_page(
        "main", "SELECT id, name, n, typeof(n) FROM t ORDER BY id", {}, {});
    EXPECT_TRUE(page);
    for (const CellRow& row : page->rows) {
      out.push_back(testing::cell_text(row[0]) + "|" + testing::cell_text(row[1]) + "|" +
                    testing::cell_text(row[2]) + "|" + testing::cell_text(row[3]));
    }
    return out;
  }

  std::shared_ptr<SqliteSession> session_;
};

TEST_F(EditsTest, AnEmptyBatchCommitsNothing) {
  Result<std::vector<std::uint64_t>> counts = session_->apply_batch(source_of({}));
  ASSERT_TRUE(counts);
  EXPECT_TRUE(counts->empty());
}

// The grid's own statement builder produces what the session saves; values
// travel as text and land as integers by the column's affinity.
TEST_F(EditsTest, GridChangesFromTheStatementBuilder) {
  const ObjectRef table = ref(ObjectKind::table, "main", "t");
  Result<TableStructure> structure = session_->describe_object(table);
  ASSERT_TRUE(structure);
  std::vector<RowChange> changes;
  changes.push_back({RowChange::Update{{{"id", "1"}}, {{"n", "11"}}}});
  changes.push_back({RowChange::Insert{{{"id", "4"}, {"name", "d"}, {"n", std::nullopt}}}});
  changes.push_back({RowChange::Delete{{{"id", "3"}}}});
  Result<std::vector<PlannedStatement>> planned =
      build_row_change_statements(session_->dialect(), table, *structure, changes);
  ASSERT_TRUE(planned) << planned.error().message;
  std::vector<PlannedItem> items(planned->begin(), planned->end());
  Result<std::vector<std::uint64_t>> counts = session_->apply_batch(source_of(items));
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1|a|11|integer", "2|b|20|integer",
                                              "4|d|<null>|null"}));
}

// A key column without a declared type holds what was put in it: a row
// whose key is the integer 5 (shown "5") or the real 2.5 is found by the
// text of its key, and the values written keep the class they were shown as.
TEST_F(EditsTest, AKeyWithoutATypeFindsTheNumberTheRowHolds) {
  auto untyped = session_with(
      "CREATE TABLE u(k PRIMARY KEY, v);"
      "INSERT INTO u VALUES (5, 'five'), (2.5, 'half'), ('x', 'text'), (x'00ff', 'bytes');");
  ASSERT_TRUE(untyped);
  const ObjectRef table = ref(ObjectKind::table, "main", "u");
  Result<TableStructure> structure = untyped->describe_object(table);
  ASSERT_TRUE(structure);
  std::vector<RowChange> changes;
  changes.push_back({RowChange::Update{{{"k", "5"}}, {{"v", "7"}}}});
  changes.push_back({RowChange::Update{{{"k", "2.5"}}, {{"v", "-1.25"}}}});
  changes.push_back({RowChange::Update{{{"k", "x"}}, {{"v", "\\x0aff"}}}});
  changes.push_back({RowChange::Delete{{{"k", "\\x00ff"}}}});
  Result<std::vector<PlannedStatement>> planned =
      build_row_change_statements(untyped->dialect(), table, *structure, changes);
  ASSERT_TRUE(planned) << planned.error().message;
  std::vector<PlannedItem> items(planned->begin(), planned->end());
  Result<std::vector<std::uint64_t>> counts = untyped->apply_batch(source_of(items));
  ASSERT_TRUE(counts) << counts.error().message;
  Result<ResultPage> page = untyped->query_page(
      "main", "SELECT quote(k), quote(v) FROM u ORDER BY k", {}, {});
  ASSERT_TRUE(page);
  std::vector<std::string> got;
  for (const CellRow& row : page->rows) {
    got.push_back(testing::cell_text(row[0]) + "|" + testing::cell_text(row[1]));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2.5|-1.25", "5|7", "'x'|X'0AFF'"}));
}

// Each cell's own shown text written back through the grid's edit, the
// row named by its key as the grid read it, leaves every row as it was,
// storage class and value alike: a text that looks like a number, an
// infinity or bytes stays a text, and a number or bytes stays what it is.
// The preview's statements, run as they are shown, name the same rows.
TEST_F(EditsTest, OwnShownTextsWrittenBackLeaveEveryRowAsItWas) {
  auto untyped = session_with(
      "CREATE TABLE u(k PRIMARY KEY, v, r REAL, b BLOB);"
      "INSERT INTO u VALUES ('12345678901234567890', 'inf', 'inf', '5'),"
      " ('inf', '\\x00', 9e999, x'00'), ('\\x00', '5', -9e999, 2.5), ('5', 5, 1.5, '\\x00ff'),"
      " (5, '12345678901234567890', 'x', 7), (x'00', 9e999, NULL, 'text'), ('0.1', 0.1, 0.1, ''),"
      " (0.1, '-0.0', 2.0, 1e300), ('007', '1.50', -0.5, x''), ('', 1e300, 1e300, NULL),"
      " (-9e999, -9e999, 5, 'inf'), (2.0, '2.0', 'abc', '-7');");
  ASSERT_TRUE(untyped);
  const ObjectRef table = ref(ObjectKind::table, "main", "u");
  Result<TableStructure> structure = untyped->describe_object(table);
  ASSERT_TRUE(structure);
  const auto stored = [&] {
    Result<ResultPage> page = untyped->query_page(
        "main",
        "SELECT typeof(k) || ' ' || quote(k) || ' | ' || typeof(v) || ' ' || quote(v) || ' | ' || "
        "typeof(r) || ' ' || quote(r) || ' | ' || typeof(b) || ' ' || quote(b) FROM u ORDER BY rowid",
        {}, {});
    EXPECT_TRUE(page);
    std::vector<std::string> out;
    for (const CellRow& row : page->rows) out.push_back(testing::cell_text(row[0]));
    return out;
  };
  const std::vector<std::string> before = stored();
  ASSERT_EQ(before.size(), 12u);
  Result<ResultPage> page =
      untyped->query_page("main", "SELECT k, v, r, b FROM u ORDER BY rowid", {}, {});
  ASSERT_TRUE(page);
  const char* names[] = {"k", "v", "r", "b"};
  const auto shown = [&](const Cell& cell, const char* column) {
    return ColumnValue{column, cell_display_text(cell), cell.kind()};
  };
  std::vector<RowChange> changes;
  for (const CellRow& row : page->rows) {
    std::vector<ColumnValue> values;
    for (std::size_t i = 1; i < 4; ++i) values.push_back(shown(row[i], names[i]));
    changes.push_back({RowChange::Update{{shown(row[0], "k")}, std::move(values)}});
  }
  Result<std::vector<PlannedStatement>> planned =
      build_row_change_statements(untyped->dialect(), table, *structure, changes);
  ASSERT_TRUE(planned) << planned.error().message;
  std::vector<PlannedItem> items(planned->begin(), planned->end());
  Result<std::vector<std::uint64_t>> counts = untyped->apply_batch(source_of(items));
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, std::vector<std::uint64_t>(12, 1));
  EXPECT_EQ(stored(), before);

  Result<std::string> preview = preview_row_changes(untyped->dialect(), table, *structure, changes);
  ASSERT_TRUE(preview) << preview.error().message;
  std::vector<PlannedItem> shown_statements;
  for (std::size_t from = 0; from < preview->size();) {
    const std::size_t end = preview->find(";\n", from);
    ASSERT_NE(end, std::string::npos) << *preview;
    shown_statements.push_back(statement(preview->substr(from, end - from), {}));
    from = end + 2;
  }
  ASSERT_EQ(shown_statements.size(), 12u) << *preview;
  Result<std::vector<std::uint64_t>> previewed = untyped->apply_batch(source_of(shown_statements));
  ASSERT_TRUE(previewed) << previewed.error().message << "\n" << *preview;
  EXPECT_EQ(stored(), before) << *preview;
}

// A value typed new into a column without a type takes the class of how
// the grid shows it, in what Save binds and in what the preview shows
// alike; any other text stays a text.
TEST_F(EditsTest, AValueTypedNewTakesTheClassItIsShownAsInSaveAndPreview) {
  auto untyped = session_with("CREATE TABLE n(id INTEGER PRIMARY KEY, v); INSERT INTO n VALUES (1, NULL);");
  ASSERT_TRUE(untyped);
  const ObjectRef table = ref(ObjectKind::table, "main", "n");
  Result<TableStructure> structure = untyped->describe_object(table);
  ASSERT_TRUE(structure);
  struct Case {
    const char* typed;
    const char* stored;
  };
  const Case cases[] = {
      {"5", "integer 5"},          {"-7", "integer -7"},
      {"2.5", "real 2.5"},         {"5.0", "real 5.0"},
      {"inf", "real Inf"},         {"-inf", "real -Inf"},
      {"\\x00ff", "blob X'00FF'"}, {"12345678901234567890", "text '12345678901234567890'"},
      {"007", "text '007'"},       {"1.50", "text '1.50'"},
      {"1e5", "text '1e5'"},       {"\\x0", "text '\\x0'"},
      {"", "text ''"},             {" 5", "text ' 5'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::vector<RowChange> change = {{RowChange::Update{{{"id", "1"}}, {{"v", c.typed}}}}};
    Result<std::vector<PlannedStatement>> planned =
        build_row_change_statements(untyped->dialect(), table, *structure, change);
    ASSERT_TRUE(planned) << planned.error().message;
    Result<std::string> preview = preview_row_changes(untyped->dialect(), table, *structure, change);
    ASSERT_TRUE(preview);
    for (const PlannedItem& item :
         {PlannedItem(planned->front()), statement(preview->substr(0, preview->size() - 2), {})}) {
      ASSERT_TRUE(untyped->apply_batch(source_of({item})));
      Result<ResultPage> page = untyped->query_page(
          "main", "SELECT typeof(v) || ' ' || quote(v) FROM n", {}, {});
      ASSERT_TRUE(page);
      EXPECT_EQ(testing::cell_text(page->rows.at(0)[0]), c.stored) << *preview;
    }
  }
}

TEST_F(EditsTest, ARowCountMismatchRollsEverythingBack) {
  struct Case {
    const char* name;
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"no row matched", "UPDATE t SET n = 0 WHERE id = 99",
       "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been "
       "changed or deleted by someone else."},
      {"two rows matched", "UPDATE t SET n = 0 WHERE name LIKE 'b%'",
       "Expected to change 1 row(s) but 2 matched. Nothing was saved; the row may have been "
       "changed or deleted by someone else."},
  };
  const std::vector<std::string> before = rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> result = session_->apply_changes(
        "main", source_of({statement("UPDATE t SET n = ?1 WHERE id = ?2", texts({"5", "1"})),
                           statement(c.sql, {})}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::constraint);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(rows(), before);
  }
}

TEST_F(EditsTest, ConstraintFailuresRollBack) {
  const std::vector<std::string> before = rows();
  const std::vector<std::vector<PlannedItem>> batches = {
      {statement("INSERT INTO t(id, name) VALUES (?1, ?2)", texts({"9", "z"})),
       statement("INSERT INTO t(id, name) VALUES (?1, ?2)", texts({"10", nullptr}))},
      {statement("INSERT INTO t(id, name) VALUES (?1, ?2)", texts({"9", "z"})),
       statement("INSERT INTO t(id, name) VALUES (?1, ?2)", texts({"10", "a"}))},
      {statement("INSERT INTO c VALUES (?1, ?2)", texts({"1", "404"}))},
  };
  for (const auto& batch : batches) {
    Result<void> result = session_->apply_changes("main", source_of(batch));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::constraint);
    EXPECT_EQ(rows(), before);
  }
}

TEST_F(EditsTest, RefusalsBeforeAndDuringTheBatch) {
  const std::vector<std::string> before = rows();
  Result<void> builder_error = session_->apply_changes(
      "main", source_of({statement("DELETE FROM t WHERE id = ?1", texts({"1"})),
                         std::unexpected(AppError::invalid_input("bad change"))}));
  ASSERT_FALSE(builder_error);
  EXPECT_EQ(builder_error.error().message, "bad change");

  Result<void> returning = session_->apply_changes(
      "main", source_of({statement("DELETE FROM t WHERE id = ?1 RETURNING id", texts({"1"}))}));
  ASSERT_FALSE(returning);
  EXPECT_EQ(returning.error().kind, ErrorKind::invalid_input);

  Result<void> counted = session_->apply_changes(
      "main", source_of({statement("DELETE FROM t WHERE id = ?1", texts({"1", "2"}))}));
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().message, "Wrong number of parameters passed to query. Got 2, needed 1");

  Result<void> two = session_->apply_changes(
      "main", source_of({statement("DELETE FROM t; DELETE FROM c", {}, std::nullopt)}));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "Multiple statements provided");
  EXPECT_EQ(rows(), before);
}

// An import hands over a stream as long as its file: the statements are
// pulled one at a time, none after a failure, and a repeated text binds
// each statement's own values.
TEST_F(EditsTest, StatementsArePulledOneAtATimeAndStopAtAFailure) {
  const std::string insert = "INSERT INTO t(id, name, n) VALUES (?, ?, ?)";
  struct Case {
    const char* name;
    std::size_t count;
    std::optional<std::size_t> duplicate;  // the statement that fails
    std::size_t pulls;
    std::vector<std::string> rows;
  };
  const std::vector<std::string> before = {"1|a|10|integer", "2|b|20|integer", "3|b2|30|integer"};
  const Case cases[] = {
      {"a failure stops the reading", 1000, 1, 2, before},
      {"every statement written", 3, std::nullopt, 4,
       {"1|a|10|integer", "2|b|20|integer", "3|b2|30|integer", "10|n10|100|integer",
        "11|n11|110|integer", "12|n12|120|integer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pulls = 0;
    const PlannedSource source = [&]() -> std::optional<PlannedItem> {
      const std::size_t i = pulls++;
      if (i >= c.count) return std::nullopt;
      const std::string id = c.duplicate == i ? "1" : std::to_string(10 + i);
      return statement(insert, {json::Value(id), json::Value("n" + id),
                                json::Value(std::to_string(100 + 10 * i))});
    };
    const Result<std::vector<std::uint64_t>> counts = session_->apply_batch(source);
    EXPECT_EQ(counts.has_value(), !c.duplicate);
    EXPECT_EQ(pulls, c.pulls);
    EXPECT_EQ(rows(), c.rows);
  }
}

TEST_F(EditsTest, SchemaChangesCarryNoExpectedCount) {
  Result<std::vector<std::uint64_t>> counts = session_->apply_batch(source_of(
      {statement("UPDATE t SET n = n + 1", {}, std::nullopt),
       statement("ALTER TABLE t ADD COLUMN extra TEXT", {}, std::nullopt),
       statement("CREATE INDEX t_n ON t(n)", {}, std::nullopt)}));
  ASSERT_TRUE(counts) << counts.error().message;
  // DDL changes no row, whatever the statement before it did.
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{3, 0, 0}));
  EXPECT_TRUE(session_->describe_object(ref(ObjectKind::table, "main", "t"))->columns.size() == 4);
}

TEST_F(EditsTest, ReadOnlySessionsRefuseEvenAnEmptyBatch) {
  auto read_only = open_session(path("test.db"), /*read_only=*/true);
  ASSERT_TRUE(read_only);
  bool pulled = false;
  Result<void> result = read_only->apply_changes("main", [&]() -> std::optional<PlannedItem> {
    pulled = true;
    return std::nullopt;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "This connection is read-only.");
  EXPECT_EQ(result.error().kind, ErrorKind::permission);
  EXPECT_FALSE(pulled);
}

// An editor transaction that has written holds the file's write lock: a
// save waits for the busy timeout, fails, and succeeds once it ends.
TEST_F(EditsTest, ALockedDatabaseFailsAfterTheBusyTimeout) {
  ASSERT_TRUE(session_->execute("BEGIN", {}, 1, 0));
  ASSERT_TRUE(session_->execute("UPDATE t SET n = 0 WHERE id = 2", {}, 1, 0));
  const auto start = std::chrono::steady_clock::now();
  Result<void> blocked = session_->apply_changes(
      "main", source_of({statement("UPDATE t SET n = ?1 WHERE id = ?2", texts({"7", "1"}))}));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ErrorKind::server);
  EXPECT_EQ(blocked.error().action,
            "Another connection or program is writing to this file. Try again in a moment.");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  ASSERT_TRUE(session_->execute("ROLLBACK", {}, 1, 0));
  EXPECT_TRUE(session_->apply_changes(
      "main", source_of({statement("UPDATE t SET n = ?1 WHERE id = ?2", texts({"7", "1"}))})));
  EXPECT_EQ(rows().front(), "1|a|7|integer");
}

// Another program's connection to the file, holding what `sql` leaves open
// until it goes.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
  }
  ~OtherConnection() { sqlite3_close(db_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;
  void run(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A save that waits on a lock another connection holds: for the write lock
// before its first statement, or, with the file's rollback journal, for
// the readers to let go before its COMMIT. A cancel ends the wait at once
// and keeps none of the batch; the same save succeeds once the lock is
// free.
TEST_F(EditsTest, ACancelEndsASaveWaitingOnALockAndKeepsNoneOfIt) {
  struct Case {
    const char* name;
    const char* held;  // what the other connection leaves open
  };
  const Case cases[] = {
      {"the write lock is another's", "BEGIN IMMEDIATE; UPDATE t SET n = 0 WHERE id = 2;"},
      {"a reader holds off the commit", "BEGIN; SELECT count(*) FROM t;"},
  };
  const std::vector<std::string> before = rows();
  const auto batch = [] {
    return source_of({statement("UPDATE t SET n = ?1 WHERE id = ?2", texts({"7", "1"})),
                      statement("UPDATE t SET n = ?1 WHERE id = ?2", texts({"8", "3"}))});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = std::make_unique<OtherConnection>(path("test.db"));
    other->run(c.held);
    const auto started = std::chrono::steady_clock::now();
    auto saving = std::async(std::launch::async, [&] { return session_->apply_changes("main", batch()); });
    // Waits long enough to find the batch waiting; a cancel that came before
    // the batch began would be sent again while it runs, as the command does.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled_at = std::chrono::steady_clock::now();
    while (saving.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      ASSERT_TRUE(session_->cancel_for(kNoJob));
    }
    const auto ended = std::chrono::steady_clock::now();
    Result<void> saved = saving.get();
    ASSERT_FALSE(saved) << "the save ran while the lock was held";
    EXPECT_EQ(saved.error().kind, ErrorKind::cancelled) << saved.error().message;
    EXPECT_EQ(saved.error().message, "The changes were cancelled; nothing was saved.");
    EXPECT_LT(ended - cancelled_at, std::chrono::milliseconds(1500));
    EXPECT_LT(ended - started, std::chrono::milliseconds(3000));
    other.reset();
    EXPECT_EQ(rows(), before);
    ASSERT_TRUE(session_->apply_changes("main", batch()));
    EXPECT_EQ(rows(), (std::vector<std::string>{"1|a|7|integer", "2|b|20|integer", "3|b2|8|integer"}));
    ASSERT_TRUE(session_->apply_changes(
        "main", source_of({statement("UPDATE t SET n = 10 WHERE id = 1", {}),
                           statement("UPDATE t SET n = 30 WHERE id = 3", {})})));
  }
}

// However many of its steps meet the lock, a save waits for it no longer
// than the busy timeout in all.
TEST_F(EditsTest, ASaveWaitsForLocksNoLongerThanTheBusyTimeoutInAll) {
  // A reader from the start, so that the save's COMMIT meets a lock again
  // once the writer lets go (a read begun only then could lose the race to
  // the save on a loaded machine).
  OtherConnection reader(path("test.db"));
  reader.run("BEGIN; SELECT count(*) FROM t;");
  OtherConnection other(path("test.db"));
  // Holds the write lock a little while; its ROLLBACK, unlike a COMMIT,
  // needs no lock the reader holds off.
  other.run("BEGIN IMMEDIATE;");
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    other.run("ROLLBACK;");
  });
  const std::vector<std::string> before = rows();
  const auto started = std::chrono::steady_clock::now();
  Result<void> saved = session_->apply_changes(
      "main", source_of({statement("UPDATE t SET n = ?1 WHERE id = ?2", texts({"7", "1"}))}));
  const auto waited = std::chrono::steady_clock::now() - started;
  release.get();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::server) << saved.error().message;
  EXPECT_EQ(saved.error().action,
            "Another connection or program is writing to this file. Try again in a moment.");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // Each wait on its own would take 4 s and 5 s.
  EXPECT_LT(waited, std::chrono::milliseconds(7500));
  reader.run("COMMIT;");
  EXPECT_EQ(rows(), before);
}

// A checked batch reads in its own transaction, after BEGIN IMMEDIATE: no
// other connection writes between the check and the statements, and a
// check that refuses leaves nothing applied.
TEST_F(EditsTest, ACheckReadsInsideTheBatchsTransactionBeforeItsFirstWrite) {
  const std::vector<std::string> before = rows();
  const auto batch = [] {
    return source_of({statement("UPDATE t SET n = ?1 WHERE id = ?2", texts({"5", "1"}))});
  };
  std::optional<int> other_write;
  EngineSession::BatchRows read;
  const EngineSession::BatchCheck looks = [&](const EngineSession::BatchRead& batch_read) -> Result<void> {
    Result<EngineSession::BatchRows> found =
        batch_read("SELECT id, name, NULL FROM t WHERE id >= ?1 ORDER BY id", texts({"2"}));
    if (!found) return std::unexpected(std::move(found.error()));
    read = std::move(*found);
    Result<Connection> other = session_->open_fresh_connection();
    if (!other) return std::unexpected(std::move(other.error()));
    sqlite3_busy_timeout(other->handle(), 0);
    other_write = sqlite3_exec(other->handle(), "INSERT INTO t VALUES (9, 'z', 90)", nullptr, nullptr, nullptr);
    return {};
  };
  ASSERT_TRUE(session_->apply_changes_checked("main", looks, batch(), 0));
  EXPECT_EQ(read, (EngineSession::BatchRows{{"2", "b", std::nullopt}, {"3", "b2", std::nullopt}}));
  EXPECT_EQ(other_write, SQLITE_BUSY);
  EXPECT_EQ(rows().front(), "1|a|5|integer");

  const EngineSession::BatchCheck refuses = [](const EngineSession::BatchRead&) -> Result<void> {
    return std::unexpected(AppError::invalid_input("refused by the check"));
  };
  Result<void> refused = session_->apply_changes_checked(
      "main", refuses, source_of({statement("UPDATE t SET n = ?1 WHERE id = ?2", texts({"7", "2"}))}), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused by the check");
  std::vector<std::string> expected = before;
  expected.front() = "1|a|5|integer";
  EXPECT_EQ(rows(), expected);
}

}  // namespace
}  // namespace cv::sqlite
