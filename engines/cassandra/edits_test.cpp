/*
 * Runs row edits through a real session against a fake node and compares the node's log, the rows
 * left in the table and the error texts. Most edits enter through apply(), which hands a list to
 * apply_changes as its source. Sizes on both sides of the batch limit take the three paths: a lone
 * conditional write, one batch, and statements run one by one. Fixture tests start from a fake of
 * their own with three orders, which is the 3 in the row counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "core/sql/row_change_sql.hpp"
#include "engines/cassandra/session.hpp"
#include "engines/cassandra/test_util.hpp"

namespace cv::cassandra {
namespace {

using testing::Fake;

// Without `expected` the statement carries no row count of its own; the refusal tests pass 2 to
// provoke a mismatch.
PlannedStatement statement(std::string sql, std::vector<json::Value> params = {},
                           std::optional<std::uint64_t> expected = std::nullopt) {
  PlannedStatement s;
  s.sql = std::move(sql);
  for (json::Value& v : params) s.params.push_back(std::move(v));
  s.expected_rows = expected;
  return s;
}

// An error element can be put among the items too, since PlannedItem holds either a statement or
// an error.
Result<void> apply(CassandraSession& session, std::vector<PlannedItem> items) {
  return session.apply_changes("", planned_source(std::move(items)));
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b". Text without one keeps its last
// piece, as substr stops at the end of the text.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// A failed query is recorded as a test failure and gives no rows, so the caller's count check
// fails as well instead of reading a missing page.
std::vector<CellRow> rows_of(CassandraSession& session, const std::string& sql) {
  auto page = session.query_page("", sql, {}, CellLimits{});
  if (!page) ADD_FAILURE() << page.error().message;
  return page ? page->rows : std::vector<CellRow>{};
}

class CassandraEdits : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a constructor, so a failed open is only recorded here. Each
  // test therefore begins by asserting session_ before it uses it.
  CassandraEdits() {
    auto opened = CassandraSession::open(fake_.request());
    if (!opened) ADD_FAILURE() << opened.error().message;
    else session_ = *opened;
  }
  // Declared before the session so that it is destroyed after it: the session still has its node
  // while it closes.
  Fake fake_;
  std::shared_ptr<CassandraSession> session_;
};

// The preview of grid edits is the text the node receives, with the bound
// values written in: a lone edit as its conditional write, up to 20 as one
// logged batch, more one by one.
TEST_F(CassandraEdits, PreviewIsWhatTheNodeReceives) {
  ASSERT_TRUE(session_);
  const ObjectRef orders{ObjectKind::table, "shop", std::nullopt, "orders", std::nullopt};
  auto structure = session_->describe_object(orders);
  ASSERT_TRUE(structure) << structure.error().message;
  // What the node logged since `from`, in the form the preview writes.
  const auto received = [&](std::size_t from) {
    // Collects only "execute" and "batch" events, so the edits compared here have to carry bound
    // values; a statement sent as plain text is logged as "query" and would be left out.
    std::string text;
    const std::vector<json::Value> log = fake_.log();
    for (std::size_t i = from; i < log.size(); ++i) {
      const std::string event = log[i].find("event")->as_string();
      if (event == "execute") text += log[i].find("as_run")->as_string() + ";\n";
      if (event != "batch") continue;
      EXPECT_EQ(log[i].find("kind")->as_int(), 0);  // logged
      text += "BEGIN BATCH\n";
      for (const json::Value& sql : log[i].find("as_run")->as_array()) text += "  " + sql.as_string() + ";\n";
      text += "APPLY BATCH;\n";
    }
    return text;
  };
  // Run one by one, statements reach the node in no fixed order.
  const auto sorted_lines = [](const std::string& text) {
    // Sorting drops the order but keeps repeated lines, so a statement sent twice or not at all
    // still shows as a difference.
    std::vector<std::string> lines = split_lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  struct Case {
    // 20 and 21 stand on either side of the batch limit. The first line alone tells the form: IF
    // NOT EXISTS for one, BEGIN BATCH up to 20, a bare INSERT beyond.
    std::size_t edits;
    std::string_view first_line;
    bool in_order;
  } cases[] = {
      {1, "INSERT INTO \"shop\".\"orders\" (\"id\", \"item\", \"qty\") VALUES (1000, 'it''s 0', 0) IF NOT EXISTS;",
       true},
      {2, "BEGIN BATCH", true},
      {20, "BEGIN BATCH", true},
      {21, "INSERT INTO \"shop\".\"orders\" (\"id\", \"item\", \"qty\") VALUES (4000, 'it''s 0', 0);", false},
  };
  int base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edits);
    // Gives each case ids of its own, 1000 for the first and 4000 to 4020 for the last.
    // Overlapping ids would overwrite rows and spoil the total at the end.
    base += 1000;
    std::vector<RowChange> changes;
    for (std::size_t i = 0; i < c.edits; ++i) {
      // The apostrophe makes the preview prove its quoting: it's 0 has to appear as 'it''s 0'.
      changes.push_back({RowChange::Insert{{{"id", std::to_string(base + static_cast<int>(i))},
                                            {"item", fmt::format("it's {}", i)},
                                            {"qty", std::to_string(i)}}}});
    }
    auto preview = preview_row_changes(session_->dialect(), orders, *structure, changes,
                                       [&](std::span<const std::string> statements) {
                                         return session_->edits_as_sent(statements);
                                       });
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(split_lines(*preview).front(), c.first_line);
    // Built from the same changes as the preview but on a separate path, with values still bound,
    // so the comparison covers both the statements and the writing in of their values.
    auto statements = build_row_change_statements(session_->dialect(), orders, *structure, changes);
    ASSERT_TRUE(statements) << statements.error().message;
    std::vector<PlannedItem> items(statements->begin(), statements->end());
    // Taken before the edit, so that received() leaves out what the earlier cases logged.
    const std::size_t from = fake_.log().size();
    ASSERT_TRUE(apply(*session_, std::move(items)));
    const std::string sent = received(from);
    if (c.in_order) EXPECT_EQ(*preview, sent);
    else EXPECT_EQ(sorted_lines(*preview), sorted_lines(sent));
  }
  // The three orders of the fake plus the inserts of the four cases, 47 in all.
  EXPECT_EQ(rows_of(*session_, "SELECT id FROM orders").size(), 3u + 1u + 2u + 20u + 21u);
}

TEST_F(CassandraEdits, OneStatementIsConditionalAndItsConflictIsRefused) {
  ASSERT_TRUE(session_);
  // The cases share one table and depend on their order: id 10 is inserted, refused as a
  // duplicate, then updated, and the second DELETE of id 2 fails because the first one worked. The
  // UPDATE with its own IF is sent unchanged and counts as done though there is no row 99.
  struct Case {
    std::string sql;
    std::vector<json::Value> params;
    std::string sent;  // as the fake logged it
    std::string conflict;  // empty: applied
  } cases[] = {
      {"INSERT INTO orders (id, item) VALUES (?, ?);;", {json::Value("10"), json::Value("ten")},
       "INSERT INTO orders (id, item) VALUES (?, ?) IF NOT EXISTS", ""},
      {"insert into orders (id, item) values (?, ?)", {json::Value("10"), json::Value("again")},
       "insert into orders (id, item) values (?, ?) IF NOT EXISTS", "A row with this primary key already exists."},
      {"UPDATE orders SET item = ? WHERE id = ?", {json::Value("TEN"), json::Value("10")},
       "UPDATE orders SET item = ? WHERE id = ? IF EXISTS", ""},
      {"UPDATE orders SET item = ? WHERE id = ?", {json::Value("gone"), json::Value("99")},
       "UPDATE orders SET item = ? WHERE id = ? IF EXISTS", "The row changed or no longer exists. Reload."},
      {"UPDATE orders SET qty = 3 WHERE id = 99 IF item = 'x'", {},
       "UPDATE orders SET qty = 3 WHERE id = 99 IF item = 'x'", ""},
      {"DELETE FROM orders WHERE id = ?", {json::Value("2")}, "DELETE FROM orders WHERE id = ? IF EXISTS", ""},
      {"DELETE FROM orders WHERE id = ?", {json::Value("2")}, "DELETE FROM orders WHERE id = ? IF EXISTS",
       "The row changed or no longer exists. Reload."},
  };
  for (const Case& c : cases) {
    auto applied = apply(*session_, {statement(c.sql, c.params)});
    if (c.conflict.empty()) {
      EXPECT_TRUE(applied) << c.sql << ": " << applied.error().message;
    } else {
      ASSERT_FALSE(applied) << c.sql;
      EXPECT_EQ(applied.error().kind, ErrorKind::constraint);
      EXPECT_EQ(applied.error().message, c.conflict);
    }
    const auto prepared = fake_.events("prepare");
    const auto queries = fake_.events("query");
    // Text with parameters reaches the node in a prepare, text without them in a query, so the
    // place to look depends on the case.
    const std::string last = c.params.empty() ? queries.back().find("cql")->as_string()
                                              : prepared.back().find("cql")->as_string();
    EXPECT_EQ(last, c.sent) << c.sql;
  }
  auto rows = rows_of(*session_, "SELECT id, item FROM orders");
  ASSERT_EQ(rows.size(), 3u);  // 0, 1 and 10; 2 was deleted
  // "TEN" rather than "again" shows that the refused INSERT left the row alone and that the UPDATE
  // reached it.
  EXPECT_EQ(rows[2], (CellRow{Cell::number("10"), Cell::text("TEN")}));
}

TEST_F(CassandraEdits, ABatchIsSentWholeOrNotAtAll) {
  ASSERT_TRUE(session_);
  std::vector<PlannedItem> items;
  for (int i = 0; i < 20; ++i) {
    items.push_back(statement("INSERT INTO orders (id, item) VALUES (?, ?)",
                              {json::Value(std::to_string(100 + i)), json::Value("batched")}));
  }
  ASSERT_TRUE(apply(*session_, items));
  auto batches = fake_.events("batch");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].find("statements")->as_array().size(), 20u);
  EXPECT_EQ(batches[0].find("kind")->as_int(), 0);  // logged
  // The 20 new rows and the three that were there.
  EXPECT_EQ(rows_of(*session_, "SELECT id FROM orders").size(), 23u);

  // The third value cannot bind: nothing is sent.
  std::vector<PlannedItem> broken = {
      statement("INSERT INTO orders (id, item) VALUES (?, ?)", {json::Value("200"), json::Value("a")}),
      statement("INSERT INTO orders (id, item) VALUES (?, ?)", {json::Value("201"), json::Value("b")}),
      statement("INSERT INTO orders (id, qty) VALUES (?, ?)", {json::Value("202"), json::Value("many")}),
  };
  auto refused = apply(*session_, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  // Parameters are counted from 1 within their own statement, so the bad value is number 2
  // although it belongs to the third statement.
  EXPECT_TRUE(refused.error().message.starts_with("Parameter 2 (int): ")) << refused.error().message;
  EXPECT_EQ(fake_.events("batch").size(), 1u);
  EXPECT_EQ(rows_of(*session_, "SELECT id FROM orders").size(), 23u);

  // A count other than one is refused before anything is sent.
  for (std::size_t n : {1u, 3u}) {
    std::vector<PlannedItem> counted;
    for (std::size_t i = 0; i < n; ++i) {
      // Only the first statement expects 2 rows. One statement takes the path of the lone write
      // and three that of the batch, and both have to refuse before sending.
      counted.push_back(statement("DELETE FROM orders WHERE id = ?", {json::Value("100")}, i == 0 ? 2 : 1));
    }
    const std::size_t sent = fake_.events("execute").size() + fake_.events("batch").size();
    auto wrong = apply(*session_, counted);
    ASSERT_FALSE(wrong) << n;
    EXPECT_EQ(wrong.error().kind, ErrorKind::constraint);
    EXPECT_TRUE(wrong.error().message.starts_with("Expected to change 2 row(s) but 1 matched.")) << wrong.error().message;
    EXPECT_EQ(fake_.events("execute").size() + fake_.events("batch").size(), sent) << n;
  }
  // One by one only that statement stays unsent; those already started run.
  std::vector<PlannedItem> many;
  // 25 is beyond the batch limit, so the count is checked by each statement as it runs. Deleting
  // id 100 again and again is no failure, as these statements carry no IF EXISTS.
  for (std::size_t i = 0; i < 25; ++i) {
    many.push_back(statement("DELETE FROM orders WHERE id = ?", {json::Value("100")}, i == 0 ? 2 : 1));
  }
  const std::size_t before = fake_.events("execute").size();
  auto wrong = apply(*session_, many);
  ASSERT_FALSE(wrong);
  // 16 statements start at once. The first fails its own check without reaching the node, the
  // other 15 finish, and the remaining 9 never start.
  EXPECT_TRUE(wrong.error().message.ends_with(" 0 statements before it were applied. 15 statements after it were applied too."))
      << wrong.error().message;
  EXPECT_EQ(fake_.events("execute").size(), before + 15);
  // An empty edit succeeds on a writable connection.
  EXPECT_TRUE(apply(*session_, {}));
}

TEST_F(CassandraEdits, ManyStatementsStopStartingAtTheFirstFailure) {
  ASSERT_TRUE(session_);
  std::vector<PlannedItem> items;
  for (int i = 0; i < 30; ++i) {
    // Statement 5, counted from 0, names a column the table lacks, so it is refused while its
    // neighbours are sound.
    const std::string column = i == 5 ? "nowhere" : "item";
    items.push_back(statement(fmt::format("INSERT INTO orders (id, {}) VALUES (?, ?)", column),
                              {json::Value(std::to_string(300 + i)), json::Value("many")}));
  }
  // Statements 0 to 15 start together, and each of the five successes in front lets one more
  // start, up to 20. When 5 fails, 6 to 20 are running and are waited for; 21 to 29 never start.
  auto failed = apply(*session_, items);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::invalid_input);
  // Taking results in order with 16 in flight: 1-5 applied, 7-21 running.
  EXPECT_EQ(failed.error().message,
            "Undefined column name nowhere 5 statements before it were applied. "
            "15 statements after it were applied too.");
  // The five before the failure and the 15 after it were applied, and nothing is rolled back.
  EXPECT_EQ(rows_of(*session_, "SELECT id FROM orders").size(), 3u + 20u);
  EXPECT_TRUE(fake_.events("batch").empty());
}

// Does without the fixture, whose session is opened writable; read_only has to be in the request
// before the session opens.
TEST(CassandraEditsReadOnly, AReadOnlyConnectionRefusesEvenAnEmptyEdit) {
  Fake fake;
  ConnectRequest request = fake.request();
  request.config.read_only = true;
  auto session = CassandraSession::open(request);
  ASSERT_TRUE(session);
  // The same empty source succeeds on a writable session, so the refusal can only come from the
  // read-only check.
  auto refused = (*session)->apply_changes("", planned_source({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This connection is read-only.");
}

}  // namespace
}  // namespace cv::cassandra
