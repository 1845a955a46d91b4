// Query replies read into their result, and the cursor's chunk batches.
#include "engines/snowflake/results.hpp"

#include <gtest/gtest.h>

#include "core/cell.hpp"

namespace cv::snowflake {
namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(SnowflakeResults, RepliesReadOrAreUnreadable) {
  struct Case {
    const char* name;
    const char* data;
    bool ok;
  };
  const Case cases[] = {
      {"minimal", R"({})", true},
      {"rows and chunks", R"({"rowtype": [{"name": "A", "type": "fixed", "scale": 0}], "rowset": [["1"]],
          "chunks": [{"url": "http://x/1", "rowCount": 2}], "chunkHeaders": {"k": "v"}, "qrmk": null,
          "statementTypeId": 4096})", true},
      {"null rowset counts as absent", R"({"rowset": null})", true},
      {"a column without nullable", R"({"rowtype": [{"name": "A", "type": "text"}]})", true},
      {"null chunks", R"({"chunks": null})", false},
      {"null rowtype", R"({"rowtype": null})", false},
      {"a column without type", R"({"rowtype": [{"name": "A"}]})", false},
      {"a chunk without url", R"({"chunks": [{"rowCount": 1}]})", false},
      {"a negative rowCount", R"({"chunks": [{"url": "u", "rowCount": -1}]})", false},
      {"a fractional rowCount", R"({"chunks": [{"url": "u", "rowCount": 1.5}]})", false},
      {"a header that is no text", R"({"chunkHeaders": {"k": 1}})", false},
      {"a member twice", R"({"qrmk": "a", "qrmk": "b"})", false},
      {"a row that is no array", R"({"rowset": [1]})", false},
      {"not an object", R"([1, 2])", false},
  };
  for (const Case& c : cases) {
    auto data = read_query_data(parsed(c.data));
    EXPECT_EQ(data.has_value(), c.ok) << c.name;
    if (!data) {
      EXPECT_EQ(data.error().kind, ErrorKind::internal) << c.name;
      EXPECT_TRUE(data.error().message.starts_with("unreadable result: ")) << c.name << ": " << data.error().message;
    }
  }
}

TEST(SnowflakeResults, DataChangingRepliesCountTheirFirstRow) {
  struct Case {
    const char* data;
    std::optional<std::uint64_t> affected;
  };
  const Case cases[] = {
      {R"({"statementTypeId": 12544, "rowset": [["5"]]})", 5},
      {R"({"statementTypeId": 12544, "rowset": [["2", "1", 0]]})", 3},
      {R"({"statementTypeId": 12544, "rowset": [["+4", 3]]})", 7},
      {R"({"statementTypeId": 12544, "rowset": [["-1"]]})", 0},
      {R"({"statementTypeId": 12544, "rowset": [["1x", -2]]})", 0},
      {R"({"statementTypeId": 12544, "rowset": [[]]})", 0},
      {R"({"statementTypeId": 12544, "rowset": []})", std::nullopt},
      {R"({"statementTypeId": 12544})", std::nullopt},
      {R"({"statementTypeId": 4096, "rowset": [["5"]]})", std::nullopt},
      {R"({"statementTypeId": 16384, "rowset": [["5"]]})", std::nullopt},
      {R"({"rowset": [["5"]]})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto data = read_query_data(parsed(c.data));
    ASSERT_TRUE(data) << c.data;
    EXPECT_EQ(dml_affected_rows(*data), c.affected) << c.data;
  }
}

std::deque<Chunk> chunks_of(std::initializer_list<std::optional<std::uint64_t>> counts) {
  std::deque<Chunk> out;
  for (const auto& count : counts) out.push_back({"u", count});
  return out;
}

TEST(SnowflakeResults, ABatchTakesTheFewestChunksThatCoverThePage) {
  struct Case {
    std::deque<Chunk> pending;
    std::uint64_t wanted;
    bool read_all;
    std::size_t batch;
  };
  const Case cases[] = {
      {chunks_of({100, 100, 100, 100, 100}), 150, false, 2},
      {chunks_of({100, 100, 100, 100, 100}), 350, false, 4},
      {chunks_of({100, 100, 100, 100, 100}), 50, false, 1},
      {chunks_of({100, 100, 100, 100, 100}), 300, false, 3},
      {chunks_of({std::nullopt, 100}), 500, false, 1},
      {chunks_of({100, std::nullopt, 100}), 500, false, 2},
      {chunks_of({100, 100}), 1000, false, 2},
      {chunks_of({100, 100, 100, 100, 100}), 1, true, 4},
      {chunks_of({100}), 1, true, 1},
      {chunks_of({}), 10, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_batch_size(c.pending, c.wanted, c.read_all), c.batch)
        << c.pending.size() << " chunks, " << c.wanted << " wanted";
  }
}

TEST(SnowflakeResults, TheCursorReadsAheadAndNeverRefetchesAFailedBatch) {
  const auto data_with = [](std::string_view text) { return *read_query_data(parsed(text)); };
  std::vector<std::size_t> batches;
  int calls = 0;
  ChunkFetcher fetch = [&](const std::vector<Chunk>& chunks) -> Result<std::vector<std::string>> {
    ++calls;
    batches.push_back(chunks.size());
    std::vector<std::string> out;
    for (const Chunk& c : chunks) out.push_back(c.url == "empty" ? "" : R"(["x"],["y"])");
    return out;
  };
  // Rows end at the page while an empty chunk waits: it is read to answer "no more".
  auto cursor = ResultCursor::open(
      data_with(R"({"rowtype": [{"name": "A", "type": "text"}], "rowset": [["a"], ["b"]],
                    "chunks": [{"url": "empty", "rowCount": 0}]})"),
      fetch, 100, 8);
  ASSERT_TRUE(cursor);
  bool more = true;
  auto page = cursor->next_rows(2, more);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 2u);
  EXPECT_FALSE(more);
  EXPECT_EQ(calls, 1);

  // A failed batch ends the result: its chunks and the ones after it are gone.
  int failures = 0;
  ChunkFetcher failing = [&](const std::vector<Chunk>&) -> Result<std::vector<std::string>> {
    ++failures;
    return std::unexpected(AppError::make(ErrorKind::network, "down"));
  };
  auto broken = ResultCursor::open(
      data_with(R"({"rowtype": [{"name": "A", "type": "text"}], "rowset": [["a"]],
                    "chunks": [{"url": "1", "rowCount": 2}, {"url": "2", "rowCount": 2}]})"),
      failing, 100, 8);
  ASSERT_TRUE(broken);
  auto failed = broken->next_rows(3, more);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(broken->finished());
  auto after = broken->next_rows(3, more);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace cv::snowflake
