// Whole results: query_page and stream_rows on their own connections.
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using namespace std::chrono_literals;
using testing::TempDirTest;

// Fixture whose session works on a database file in the temporary directory of TempDirTest. The
// ASSERT in SetUp is fatal, so a session that failed to open ends the test before its body runs;
// the tests below dereference session_ without checking it again.
class DuckDbStream : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = open_session(path("stream.duckdb"));
    ASSERT_TRUE(session_);
  }
  std::shared_ptr<DuckDbSession> session_;
};

// The sink counts the rows it has been given, and that count must agree with both the returned
// total and the value of n.
TEST_F(DuckDbStream, StreamRowsHandsEveryRowOverInBoundedChunks) {
  std::uint64_t seen = 0;
  std::size_t chunks = 0;
  std::vector<std::size_t> sizes;
  Result<std::uint64_t> total = session_->stream_row_count(
      "SELECT range AS n, 'v' || range AS t FROM range(10000)", {},
      [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
        EXPECT_EQ(columns.size(), 2u);
        // A chunk may arrive empty. Otherwise its first n must equal the rows already seen, which
        // catches a lost, repeated or reordered chunk: after 4096 rows the next chunk has to start
        // at 4096.
        if (!rows.empty()) {
          EXPECT_EQ(rows.front()[0], Cell::number(std::to_string(seen)));
        }
        seen += rows.size();
        sizes.push_back(rows.size());
        ++chunks;
        return {};
      });
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(*total, 10000u);
  EXPECT_EQ(seen, 10000u);
  // The last chunk holds whatever remains, so it is left out. With 2048 or more rows in the
  // others, 10000 rows take at most five calls. Writing i + 1 on the left keeps the unsigned size
  // from wrapping when there were no chunks.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], 2048u);
}

TEST_F(DuckDbStream, RowsReusedAcrossChunksCarryNoValueOfAnEarlierRow) {
  // The spent chunks come back to the reader and are overwritten in place;
  // nulls, kinds and text lengths vary from row to row so that a stale
  // value would show.
  const std::string sql =
      "SELECT range AS n, CASE WHEN range % 3 = 0 THEN NULL ELSE repeat('x', (range % 40)::INTEGER) "
      "END AS t, CASE WHEN range % 5 = 0 THEN NULL ELSE TIMESTAMPTZ '2020-01-01 00:00:00+00' + "
      "to_seconds(range) END AS z, CASE WHEN range % 7 = 0 THEN NULL ELSE (range / "
      "1000.0)::DECIMAL(18,3) END AS m, range % 2 = 0 AS f FROM range(20000)";
  std::uint64_t r = 0;
  Result<std::uint64_t> total = session_->stream_row_count(
      sql, {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
        for (const CellRow& row : rows) {
          // Adds the row number to a failure message, since the checks below are the same for all
          // 20000 rows.
          SCOPED_TRACE(r);
          EXPECT_EQ(row.size(), 5u);
          EXPECT_EQ(row[0], Cell::number(std::to_string(r)));
          // Row 38 carries 38 letters, row 39 is null and row 40 is an empty text (40 % 40 = 0),
          // so null and empty must stay apart.
          EXPECT_EQ(row[1], r % 3 == 0 ? Cell::null() : Cell::text(std::string(r % 40, 'x')));
          EXPECT_EQ(row[2].is_null(), r % 5 == 0);
          if (const auto* z = row[2].get_if<Cell::Temporal>()) {
            EXPECT_TRUE(z->zoned);
            // The largest offset, 19999 seconds, is 05:33:19, so the date stays on the first of
            // January.
            EXPECT_TRUE(z->value.starts_with("2020-01-0")) << z->value;
            EXPECT_TRUE(z->value.ends_with("+00:00")) << z->value;
          }
          // The fraction keeps its three digits: row 5 reads 0.005 and row 1000 reads 1.000.
          EXPECT_EQ(row[3], r % 7 == 0 ? Cell::null()
                                        : Cell::number(fmt::format("{}.{:03}", r / 1000, r % 1000)));
          EXPECT_EQ(row[4], Cell::boolean(r % 2 == 0));
          ++r;
        }
        return {};
      });
  ASSERT_TRUE(total) << total.error().message;
  EXPECT_EQ(r, 20000u);
}

// A result without rows must still reach the sink once, with its columns and an empty chunk;
// otherwise a consumer could not learn the column names and types.
TEST_F(DuckDbStream, AnEmptyResultStillGivesItsColumns) {
  std::size_t calls = 0;
  std::vector<ColumnMeta> columns_seen;
  Result<std::uint64_t> total = session_->stream_row_count(
      "SELECT range AS n FROM range(0)", {},
      [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
        ++calls;
        // Copied out because the span owns nothing and the checks run after the call has returned.
        columns_seen.assign(columns.begin(), columns.end());
        EXPECT_TRUE(rows.empty());
        return {};
      });
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 0u);
  EXPECT_EQ(calls, 1u);
  ASSERT_EQ(columns_seen.size(), 1u);
  EXPECT_EQ(columns_seen[0].type_name, "BIGINT");

  Result<ResultPage> page = session_->query_page("", "SELECT range AS n FROM range(0)", {}, CellLimits{});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->columns.size(), 1u);
  EXPECT_TRUE(page->rows.empty());
}

// The sink's error must come back unchanged after a single call. With a billion rows to read, a
// reader that carried on after the refusal would show in the call count.
TEST_F(DuckDbStream, ASinkThatRefusesStopsTheReader) {
  std::size_t calls = 0;
  Result<std::uint64_t> total = session_->stream_row_count(
      "SELECT range FROM range(1000000000)", {},
      [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
        ++calls;
        return std::unexpected(AppError::storage("The disk is full."));
      });
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message, "The disk is full.");
  EXPECT_EQ(calls, 1u);
  // The session is free for the next read at once.
  Result<ResultPage> page = session_->query_page("", "SELECT 1", {}, CellLimits{});
  ASSERT_TRUE(page);
}

TEST_F(DuckDbStream, ValuesStreamWholeAndPagesCutThem) {
  const std::string sql = "SELECT repeat('x', 10485760) AS big, repeat('\\xAB'::BLOB, 1000) AS b";
  std::string whole;
  Cell::Binary blob;
  Result<std::uint64_t> total = session_->stream_row_count(
      sql, {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
        for (const CellRow& row : rows) {
          whole = row[0].get_if<Cell::Text>()->value;
          blob = *row[1].get_if<Cell::Binary>();
        }
        return {};
      });
  ASSERT_TRUE(total) << total.error().message;
  // The stream applies no cell limits: all 10 * 1024 * 1024 letters arrive, and the 1000 blob
  // bytes come as 2000 hex digits.
  EXPECT_EQ(whole.size(), 10485760u);
  EXPECT_EQ(blob.length, 1000u);
  EXPECT_EQ(blob.head_hex.size(), 2000u);

  // The same row under limits: the text is cut to 1000 characters and flagged as truncated, the
  // blob to 4 bytes, which is 8 hex digits.
  Result<ResultPage> page = session_->query_page("", sql, {}, CellLimits{1000, 4});
  ASSERT_TRUE(page);
  const Cell::Text* cut = page->rows.at(0).at(0).get_if<Cell::Text>();
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->value.size(), 1000u);
  EXPECT_EQ(cut->truncated, std::optional<bool>(true));
  EXPECT_EQ(page->rows.at(0).at(1).get_if<Cell::Binary>()->head_hex, "abababab");
}

TEST_F(DuckDbStream, ACatalogReadDoesNotWaitForTheEditor) {
  // execute blocks its caller until the statement ends, so it runs on a thread of its own.
  auto long_one = std::async(std::launch::async,
                             [&] { return session_->execute(testing::kLongQuery, {}, 10, 0); });
  // Waits up to about one second (500 times 2 ms) for the statement to be running, so that the
  // page is read while the editor is busy.
  for (int i = 0; i < 500 && !session_->statement_running(); ++i) std::this_thread::sleep_for(2ms);
  const auto started = std::chrono::steady_clock::now();
  Result<ResultPage> page = session_->query_page("", "SELECT 42", {}, CellLimits{});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(page);
  // The interrupt has to come before get(), which waits for execute to return; the interrupted
  // statement then reports an error.
  session_->interrupt_running();
  EXPECT_FALSE(long_one.get());
}

// A missing table must surface as not_found, the kind callers can branch on, and not just as a
// message.
TEST_F(DuckDbStream, StreamFailuresAreClassified) {
  Result<std::uint64_t> total = session_->stream_row_count(
      "SELECT * FROM missing_table", {},
      [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; });
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, ErrorKind::not_found);
}

}  // namespace
}  // namespace cv::duckdb
