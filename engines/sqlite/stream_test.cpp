// Page reads and streamed exports: chunks, limits, sink failures and the
// cells of every storage class.
#include <gtest/gtest.h>

#include "engines/sqlite/session.hpp"
#include "engines/sqlite/test_util.hpp"
#include "engines/sqlite/values.hpp"

namespace cv::sqlite {
namespace {

using testing::TempDirTest;

// Runs page reads and chunked streams of one session against a small SQLite database that is
// seeded anew for each test. The page tests compare cells and column metadata with expected
// values. The stream tests pass a sink that receives the columns and a mutable chunk of rows,
// gather what it saw in captured locals, and check those once the stream has returned. Table v
// holds two rows of mixed storage classes, and big holds the integers 1 to 5000, enough for more
// than one chunk.
class StreamTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The JSON column has numeric affinity in SQLite, so the 7 in the second row is stored as an
    // integer while the object stays text. The recursive query adds 1 as long as x < 5000, so 5000
    // is the last value.
    session_ = session_with(
        "CREATE TABLE v(i INTEGER, r REAL, t TEXT, b BLOB, n, j JSON);"
        "INSERT INTO v VALUES (-3, 2.5, 'héllo', x'00ff10', NULL, '{\"a\": [1, 2]}');"
        "INSERT INTO v VALUES (9223372036854775807, 4.0, '', x'', 1e300, 7);"
        "CREATE TABLE big(x INTEGER);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000)"
        " INSERT INTO big SELECT x FROM c;");
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use session_
    // without checking it.
    ASSERT_TRUE(session_);
  }

  std::shared_ptr<SqliteSession> session_;
};

// NULL, integer, real, text and blob each become their own cell kind; a
// JSON-declared text is a JSON cell.
TEST_F(StreamTest, EveryStorageClassOnAPage) {
  Result<ResultPage> page =
      session_->query_page("main", "SELECT i, r, t, b, n, j FROM v ORDER BY rowid", {}, {});
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->columns.size(), 6u);
  EXPECT_EQ(page->columns[5], (ColumnMeta{"j", "JSON", false}));
  // A column declared without a type reports an empty type name.
  EXPECT_EQ(page->columns[4], (ColumnMeta{"n", "", false}));
  ASSERT_EQ(page->rows.size(), 2u);
  // The blob begins with a zero byte, so its length 3 is given explicitly; as a plain C string it
  // would be empty.
  EXPECT_EQ(page->rows[0],
            (CellRow{Cell::number("-3"), Cell::number("2.5"), Cell::text("héllo"),
                     binary_cell(std::string_view("\x00\xff\x10", 3), 32), Cell::null(),
                     Cell::json("{\"a\": [1, 2]}")}));
  // The real 4.0 keeps its ".0", which tells it from an integer, and 1e300 is written out as a 1
  // and 300 zeros without an exponent. The 7 is a number cell despite the JSON declaration,
  // because only text becomes a JSON cell.
  EXPECT_EQ(page->rows[1],
            (CellRow{Cell::number("9223372036854775807"), Cell::number("4.0"), Cell::text(""),
                     binary_cell(std::string_view(), 32),
                     Cell::number("1" + std::string(300, '0')), Cell::number("7")}));
}

TEST_F(StreamTest, PageLimitsCutTextsAndBinaryHeads) {
  CellLimits limits;
  limits.max_text_bytes = 2;
  limits.binary_head_bytes = 1;
  Result<ResultPage> page =
      session_->query_page("main", "SELECT t, b, j FROM v WHERE i = -3", {}, limits);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows[0][0], Cell::text("h", true));  // "é" does not fit in two bytes
  // The size stays the full 3 bytes although the head shows one byte, as two hex digits.
  EXPECT_EQ(page->rows[0][1], Cell(Cell::Binary{3, "00"}));
  // A cut JSON text keeps its JSON kind even though the two bytes left no longer parse; the flag
  // marks the cut.
  EXPECT_EQ(page->rows[0][2], Cell::json("{\"", true));
}

TEST_F(StreamTest, StreamsInChunksOfWholeValues) {
  std::vector<std::size_t> chunks;
  std::int64_t sum = 0;
  Result<std::uint64_t> count = session_->stream_row_count(
      "SELECT x FROM big ORDER BY x", {},
      [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
        EXPECT_EQ(columns.size(), 1u);
        EXPECT_EQ(columns[0].name, "x");
        chunks.push_back(rows.size());
        for (const CellRow& row : rows) sum += std::stoll(row[0].get_if<Cell::Number>()->value);
        return {};
      });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5000u);
  // 2048 + 2048 + 904 = 5000, so only the last chunk is short.
  EXPECT_EQ(chunks, (std::vector<std::size_t>{2048, 2048, 904}));
  // The sum, 12502500, would expose a row repeated in place of another, which the count alone
  // would miss.
  EXPECT_EQ(sum, 5000 * 5001 / 2);

  const std::string long_text(300000, 'z');
  const auto params = testing::texts({long_text.c_str()});
  // Stays empty if no row reaches the sink, so the comparison at the end fails instead of passing
  // by accident.
  std::optional<Cell> streamed;
  ASSERT_TRUE(session_->stream_rows(
      "main", "SELECT ?1, zeroblob(100)", params,
      [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
        // A sink may be called with no rows, so the first row is read only when there is one.
        if (!rows.empty()) {
          streamed = rows[0][0];
          // All 100 bytes arrive, at two hex digits each.
          EXPECT_EQ(rows[0][1].get_if<Cell::Binary>()->head_hex.size(), 200u);
        }
        return {};
      }));
  EXPECT_EQ(streamed, Cell::text(long_text));
}

// Rows of a chunk that came back are written over in place: each value
// must still be its own row's, whatever the cell held before, also after a
// sink took cells out of a chunk.
TEST_F(StreamTest, RowsWrittenOverKeepEachRowsOwnValues) {
  // Rebuilds the first column from x alone, mirroring the CASE in the query. For x = 7 the
  // remainder is 2 and the cell is 1.75; for x = 13 it is 3 and the cell is thirteen letters. Text
  // lengths run from 3 to 38, so leftovers of a longer text would show.
  const auto expected = [](std::int64_t x) -> Cell {
    switch (x % 5) {
      case 0: return Cell::null();
      case 1: return Cell::number(std::to_string(x));
      case 2: return Cell::number(sqlite_real_cell_text(static_cast<double>(x) / 4.0));
      case 3: return Cell::text(std::string(static_cast<std::size_t>(x % 40), 'a'));
      default: return binary_cell(std::string(2, '\0'), 2);
    }
  };
  std::int64_t seen = 0;
  // Counts chunks from 0. With chunks of 2048 rows, the first row of each holds x = 1, 2049 and
  // 4097, with remainders 1, 4 and 2, so a reused cell changes its kind every time. Only chunk 1
  // has its cells taken, so chunk 2 meets emptied cells and chunk 1 meets full ones.
  int chunk = 0;
  Result<std::uint64_t> count = session_->stream_row_count(
      "SELECT CASE x % 5 WHEN 0 THEN NULL WHEN 1 THEN x WHEN 2 THEN x / 4.0"
      " WHEN 3 THEN substr(printf('%.40c', 'a'), 1, x % 40) ELSE zeroblob(2) END, x FROM big ORDER BY x",
      {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
        for (CellRow& row : rows) {
          ++seen;
          const std::int64_t x = std::stoll(row[1].get_if<Cell::Number>()->value);
          EXPECT_EQ(x, seen);
          EXPECT_EQ(row[0], expected(x)) << "row " << x;
          // Every other chunk goes back with its cells taken.
          if (chunk % 2 == 1) Cell taken = std::move(row[0]);
        }
        ++chunk;
        return {};
      });
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(seen, 5000);
}

TEST_F(StreamTest, AnEmptyResultStillNamesItsColumns) {
  int calls = 0;
  Result<std::uint64_t> count = session_->stream_row_count(
      "SELECT x AS only FROM big WHERE x < 0", {},
      [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
        ++calls;
        EXPECT_EQ(columns.size(), 1u);
        EXPECT_EQ(columns[0].name, "only");
        EXPECT_TRUE(rows.empty());
        return {};
      });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  // The sink is called once without rows, which is how it learns the column names.
  EXPECT_EQ(calls, 1);
}

TEST_F(StreamTest, ASinkErrorStopsTheStream) {
  int calls = 0;
  Result<std::uint64_t> count = session_->stream_row_count(
      "SELECT x FROM big", {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>&) {
        ++calls;
        // The result type is spelled out so that the lambda returns Result<void> and not a bare
        // std::unexpected.
        return Result<void>(std::unexpected(AppError::storage("disk full")));
      });
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "disk full");
  // The table would fill three chunks, but nothing is delivered after the first error.
  EXPECT_EQ(calls, 1);
}

TEST_F(StreamTest, ReaderErrorsWinAndRefusalsApply) {
  Result<void> missing = session_->stream_rows(
      "main", "SELECT * FROM nowhere", {},
      [](std::span<const ColumnMeta>, std::vector<CellRow>&) { return Result<void>{}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().action, "Check the name and its database.");

  Result<ResultPage> two = session_->query_page("main", "SELECT 1; SELECT 2", {}, {});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "Multiple statements provided");

  // A failure while stepping, after rows went out, still fails the stream.
  Result<std::uint64_t> late = session_->stream_row_count(
      "SELECT CASE WHEN x < 4000 THEN x ELSE json('{') END FROM big ORDER BY x", {},
      [](std::span<const ColumnMeta>, std::vector<CellRow>&) { return Result<void>{}; });
  // From x = 4000 on, json() is given text that is no JSON. Preparing the statement succeeds and
  // the error comes up only while stepping, so it must be returned although the sink reports
  // success.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::server);
  EXPECT_EQ(late.error().message, "malformed JSON");
}

}  // namespace
}  // namespace cv::sqlite
