// Grid edits: one transaction, exact row counts, all or nothing.
#include <gtest/gtest.h>

#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using testing::TempDirTest;
using testing::texts;

PlannedSource source_of(std::vector<PlannedItem> items) { return planned_source(std::move(items)); }

PlannedStatement statement(std::string sql, std::vector<ParamValue> params,
                           std::optional<std::uint64_t> expected = 1) {
  return PlannedStatement{std::move(sql), std::move(params), expected};
}

class DuckDbEdits : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = open_session(path("edits.duckdb"));
    ASSERT_TRUE(session_);
    run(*session_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v VARCHAR, k INTEGER)");
    run(*session_, "INSERT INTO t VALUES (1, 'a', 7), (2, 'b', 7), (3, 'c', 8)");
  }

  std::string values() {
    StatementResult result = run(*session_, "SELECT string_agg(id || '=' || coalesce(v, 'NULL'), ',' ORDER BY id) FROM t");
    return testing::cell_text(result.page->rows.at(0).at(0));
  }

  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbEdits, ABatchAppliesWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::vector<PlannedItem> items;
    std::optional<ErrorKind> failure;
    std::string message_start;
  };
  std::vector<Case> cases;
  cases.push_back({"matches 0 rows",
                   {statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"x", "1"})),
                    statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"y", "99"})),
                    statement("DELETE FROM t WHERE id = $1::INTEGER", texts({"3"}))},
                   ErrorKind::constraint,
                   "Expected to change 1 row(s) but 0 matched. Nothing was saved;"});
  cases.push_back({"matches 2 rows",
                   {statement("UPDATE t SET v = $1 WHERE k = $2::INTEGER", texts({"x", "7"}))},
                   ErrorKind::constraint,
                   "Expected to change 1 row(s) but 2 matched."});
  cases.push_back({"duplicate key",
                   {statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"x", "1"})),
                    statement("INSERT INTO t VALUES ($1::INTEGER, $2, NULL)", texts({"2", "dup"}))},
                   ErrorKind::constraint,
                   "Constraint Error"});
  cases.push_back({"the builder fails",
                   {statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"x", "1"})),
                    PlannedItem(std::unexpected(AppError::invalid_input("bad change")))},
                   ErrorKind::invalid_input,
                   "bad change"});
  for (Case& c : cases) {
    Result<std::vector<std::uint64_t>> counts = session_->apply_batch(source_of(std::move(c.items)));
    ASSERT_FALSE(counts) << c.name;
    EXPECT_EQ(counts.error().kind, *c.failure) << c.name << ": " << counts.error().message;
    EXPECT_EQ(counts.error().message.rfind(c.message_start, 0), 0u) << counts.error().message;
    EXPECT_EQ(values(), "1=a,2=b,3=c") << c.name;
  }
}

TEST_F(DuckDbEdits, CountsComeBackAndASecondSessionSeesTheChange) {
  Result<std::vector<std::uint64_t>> counts = session_->apply_batch(source_of(
      {statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({nullptr, "3"})),
       statement("DELETE FROM t WHERE k = $1::INTEGER", texts({"7"}), std::nullopt),
       statement("INSERT INTO t VALUES ($1::INTEGER, $2, NULL)", texts({"9", "n"}))}));
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 2, 1}));
  auto other = open_session(path("edits.duckdb"));
  StatementResult seen = run(*other, "SELECT id, v IS NULL FROM t ORDER BY id");
  ASSERT_EQ(seen.page->rows.size(), 2u);
  EXPECT_EQ(seen.page->rows[0][0], Cell::number("3"));
  // A NULL parameter is SQL NULL, not the text "NULL".
  EXPECT_EQ(seen.page->rows[0][1], Cell::boolean(true));

  Result<std::vector<std::uint64_t>> empty = session_->apply_batch(source_of({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace cv::duckdb
