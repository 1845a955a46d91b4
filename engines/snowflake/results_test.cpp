// Query replies read into their result, and the cursor's chunk batches.
#include "engines/snowflake/results.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/url/percent.hpp"

namespace cv::snowflake {
namespace {

// Text that does not parse marks the test as failed but still yields a default value, so the
// caller's loop goes on to its other cases instead of dereferencing an empty result. The
// duplicate-member case below depends on json::parse accepting such text, because the refusal is
// expected from read_query_data.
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
  // A missing member is fine, as the empty object shows, but null is not the same as missing
  // everywhere: rowset and qrmk accept it, chunks and rowtype refuse it. Row counts are unsigned
  // whole numbers, so -1 and 1.5 make the whole reply unreadable rather than being rounded or
  // dropped.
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
    // A case that fails against expectation was already reported above and still passes through
    // here, so its error message reaches the test output too.
    if (!data) {
      EXPECT_EQ(data.error().kind, ErrorKind::internal) << c.name;
      EXPECT_TRUE(data.error().message.starts_with("unreadable result: ")) << c.name << ": " << data.error().message;
    }
  }
}

// A statement's answer lists its columns and carries its rows inline or in
// chunks; anything less is the reply of some other request.
TEST(SnowflakeResults, OnlyColumnsWithRowsOrChunksAnswerAStatement) {
  struct Case {
    const char* data;
    bool holds;
  };
  // Presence decides, not content: an empty rowset or an empty rowsetBase64 string still answers a
  // statement, while columns alone or rows alone do not. Null counts as absent for all three
  // members used here.
  const Case cases[] = {
      {R"({"rowtype": [], "rowset": []})", true},
      {R"({"rowtype": [{"name": "A", "type": "text"}], "rowsetBase64": ""})", true},
      {R"({"rowtype": [{"name": "A", "type": "text"}], "chunks": [{"url": "u"}]})", true},
      {R"({})", false},
      {R"({"rowset": [["1"]]})", false},
      {R"({"rowtype": []})", false},
      {R"({"rowtype": null, "rowset": []})", false},
      {R"({"rowtype": [], "rowset": null, "chunks": null})", false},
      {R"({"token": "t", "masterToken": "m"})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    // The check runs on the raw JSON, before read_query_data, so a null rowtype or a top-level
    // array has to give a plain false here and not an error.
    EXPECT_EQ(holds_query_result(parsed(c.data)), c.holds) << c.data;
  }
}

TEST(SnowflakeResults, DataChangingRepliesCountTheirFirstRow) {
  struct Case {
    const char* data;
    // No value means that the reply reports no count at all, which is distinct from a reported
    // count of 0.
    std::optional<std::uint64_t> affected;
  };
  // Cells may be strings or numbers, and one that is not a non-negative whole number adds nothing:
  // "+4" and 3 give 7, while "1x" and -2 give 0. A first row without cells gives 0, but a rowset
  // without rows gives no value. The statement type decides first: with 4096, 16384 or no id, the
  // same row "5" is not counted.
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
    // Stops the whole test when a reply is unreadable, since the next line dereferences the
    // result.
    ASSERT_TRUE(data) << c.data;
    EXPECT_EQ(dml_affected_rows(*data), c.affected) << c.data;
  }
}

// Builds pending chunks that differ only in their announced count, the one thing a batch size may
// depend on; nullopt stands for a chunk that announced none.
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
  // With chunks of 100 rows, 150 wanted needs two (100 is short, 200 covers it) and 300 is covered
  // exactly by three. For 350 the first three give only 300, so four are taken. A chunk without a
  // count ends the batch with itself included, as its rows may be enough: 100, unknown, 100 gives
  // 2 even for 500 wanted. The result never exceeds what is pending, down to 0 for an empty queue.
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
  // Dereferences without a check, so the texts passed in must be readable replies.
  const auto data_with = [](std::string_view text) { return *read_query_data(parsed(text)); };
  std::vector<std::size_t> batches;
  int calls = 0;
  ChunkFetcher fetch = [&](const std::vector<Chunk>& chunks) -> Result<std::vector<std::string>> {
    ++calls;
    batches.push_back(chunks.size());
    std::vector<std::string> out;
    // A fetcher owes one body per chunk in the order given. A body is rows separated by commas
    // with no enclosing bracket, and a chunk without rows has no bytes at all.
    for (const Chunk& c : chunks) out.push_back(c.url == "empty" ? "" : R"(["x"],["y"])");
    return out;
  };
  // Rows end at the page while an empty chunk waits: it is read to answer "no more".
  auto cursor = ResultCursor::open(
      data_with(R"({"rowtype": [{"name": "A", "type": "text"}], "rowset": [["a"], ["b"]],
                    "chunks": [{"url": "empty", "rowCount": 0}]})"),
      fetch, 100, 8);
  ASSERT_TRUE(cursor);
  // Starts as true so that the later check proves next_rows wrote the flag.
  bool more = true;
  // The two inline rows fill this page exactly, yet a chunk is still pending. Only fetching it can
  // tell whether another row follows, which is why one download is expected although the page
  // needed none.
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
  // One inline row cannot fill a page of three, so the cursor must download and meets the failure.
  auto failed = broken->next_rows(3, more);
  ASSERT_FALSE(failed);
  // finished() requires the buffer, the downloaded bodies and the pending chunks all to be empty,
  // so the inline row "a" and the second chunk are discarded along with the failed one.
  EXPECT_TRUE(broken->finished());
  // The error is reported once; asking again succeeds with an empty page, and the failure count
  // stays at 1 because no fetch is repeated.
  auto after = broken->next_rows(3, more);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  EXPECT_EQ(failures, 1);
}

// The chunk reading the cursor must agree with: the body parsed whole as the
// inside of one JSON array, then its rows turned into cells.
Result<std::vector<CellRow>> whole_tree_rows(std::string_view body, const std::vector<RowType>& columns,
                                             std::optional<std::uint64_t> announced) {
  // The added brackets turn a body such as ["a"],["b"] into one valid array, and an empty body
  // into an array without rows. Bytes that are not UTF-8 are replaced before parsing, so inside a
  // string they alter the text but do not fail the chunk.
  auto parsed = json::parse("[" + url::utf8_with_replacement(body) + "]");
  // The parser's own message becomes part of the error, and the test compares messages in full, so
  // the cursor has to word its syntax errors identically.
  if (!parsed) return std::unexpected(AppError::internal("unreadable result chunk: " + parsed.error().message));
  std::vector<std::vector<json::Value>> rows;
  for (const json::Value& row : parsed->as_array()) {
    // Row shape is checked only after the whole body has parsed. For 1,[x the syntax error
    // therefore wins over the complaint that 1 is not an array, and a reader going row by row must
    // keep that precedence.
    if (!row.is_array()) return std::unexpected(AppError::internal("unreadable result chunk: a row is not a JSON array"));
    rows.push_back(row.as_array());
  }
  // The count comes after syntax and row shape, so it is reported only for a body that is
  // otherwise readable; without an announced count any number of rows passes.
  if (announced && *announced != rows.size()) {
    return std::unexpected(AppError::internal(
        fmt::format("unreadable result chunk: {} rows where {} were announced", rows.size(), *announced)));
  }
  // The limits 8 and 4 must equal those given to ResultCursor::open in the test below, or the
  // cells would be cut differently and the comparison would mean nothing.
  return json_rows_cells(rows, columns, 8, 4);
}

TEST(SnowflakeResults, JsonChunksGiveTheCellsAndErrorsOfTheWholeTreeReading) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::uint64_t> announced;
    int rows;  // -1: an error
  };
  // Raw literals hand their backslashes to the JSON reader, as the escape cases need. Cases about
  // control characters, line breaks or invalid bytes use ordinary literals, so that the body holds
  // the actual bytes.
  const Case cases[] = {
      {"empty chunk", "", std::nullopt, 0},
      {"only white space", " \n\t\r ", 0, 0},
      {"every column", R"(["abc","12.50","1700000000.123456","19000","{\"k\":[1]}","cafe01ff00"])", 1, 1},
      {"nulls", R"([null,null,null,null,null,null],[null,"x"])", 2, 2},
      {"white space everywhere", " [ \"a\" ,\n null ] ,\r\n[ ]\t", std::nullopt, 2},
      {"short escapes", R"(["a\"b\\c\/d\be\ff\ng\rh\ti"])", 1, 1},
      {"escape at the start and end", R"(["\"x\"", "\n"])", 1, 1},
      {"unicode escapes", R"(["\u00e9\u20AC\u0041\u0000"])", 1, 1},
      {"a surrogate pair", R"(["\ud83d\ude00 smile"])", 1, 1},
      {"a lone trailing surrogate", R"(["\ude00"])", 1, -1},
      {"a lone leading surrogate", R"(["\ud83d"])", 1, -1},
      {"a leading surrogate before a letter", R"(["\ud83d\u0041"])", 1, -1},
      {"a leading surrogate before text", R"(["\ud83dab"])", 1, -1},
      {"a bad hex digit", R"(["\u12g4"])", 1, -1},
      {"an unknown escape", R"(["\q"])", 1, -1},
      {"a control character", "[\"a\x01b\"]", 1, -1},
      {"a raw line break in a string", "[\"a\nb\"]", 1, -1},
      {"bytes that are no UTF-8", "[\"a\xff\xfe b\", \"\xe2\x82\"]", 1, 1},
      {"a bad byte outside strings", "[\"a\"]\xff", 1, -1},
      {"text cut inside a character", R"(["ééééé", "1", "2", "3", "4", "cafecafe"])", 1, 1},
      {"an empty row", "[]", 1, 1},
      {"a short row", R"(["a"])", 1, 1},
      {"a long row", R"(["a","1","2","3","4","ab","extra",null])", 1, 1},
      {"a long row with a number past the columns", R"(["a","1","2","3","4","ab",5])", 1, 1},
      {"a long row with a bad value past the columns", R"(["a","1","2","3","4","ab",x])", 1, -1},
      {"values that are no strings", R"([1, 2.50, true, false, {"a": [1, 2]}, []])", 1, 1},
      {"a large integer", R"([123456789012345678901234567890])", 1, 1},
      {"a number out of range", R"([1e400])", 1, -1},
      {"a bad number", R"([01])", 1, -1},
      {"cut inside a string", R"(["a"],["b)", 2, -1},
      {"cut inside an escape", R"(["\u12)", 1, -1},
      {"cut after a value", R"(["a","b")", 1, -1},
      {"cut after a row", R"(["a"],)", 1, -1},
      {"a trailing comma in a row", R"(["a",])", 1, -1},
      {"a leading comma", R"(,["a"])", 1, -1},
      {"a bracket too many", R"(["a"]])", 1, -1},
      {"no comma between rows", R"(["a"] ["b"])", 2, -1},
      {"no comma between values", R"(["a" "b"])", 1, -1},
      {"a cut null", R"([nul])", 1, -1},
      {"a null run on", R"([nullx])", 1, -1},
      {"an error on the second line", "[\"a\"],\r\n[\"b\" x]", 2, -1},
      {"a row that is a string", R"("a",["b"])", 2, -1},
      {"a row that is a number", R"(["a"],1)", 2, -1},
      {"a row that is null", R"(null)", 1, -1},
      {"a row that is an object", R"({"a":1})", 1, -1},
      {"a row that is no array, then a bad value", R"(1,[x)", 2, -1},
      {"fewer rows than announced", R"(["a"],["b"])", 3, -1},
      {"more rows than announced", R"(["a"],["b"])", 1, -1},
      {"rows of an empty chunk announced", "", 1, -1},
  };
  // Six columns, in the order of the values in the "every column" case; the short and long rows
  // are short or long against this width.
  const auto columns = std::vector<RowType>{
      {"S", "text", 16777216, std::nullopt, std::nullopt},    {"N", "fixed", std::nullopt, 12, 2},
      {"T", "timestamp_ntz", std::nullopt, std::nullopt, 3}, {"D", "date", std::nullopt, std::nullopt, std::nullopt},
      {"V", "variant", std::nullopt, std::nullopt, std::nullopt},
      {"B", "binary", 8388608, std::nullopt, std::nullopt}};
  QueryData data;
  data.rowtype = columns;
  // The case bodies are JSON text, so the reply has to name that format before the cursor is
  // opened.
  data.query_result_format = "json";
  // No fetcher is needed because decode_chunk receives its body directly; calling next_rows with
  // chunks pending would invoke an empty function.
  auto cursor = ResultCursor::open(std::move(data), nullptr, 8, 4);
  ASSERT_TRUE(cursor);
  // One cursor serves every case: decode_chunk is const and returns its rows instead of buffering
  // them, so no case affects the next.
  for (const Case& c : cases) {
    const auto ours = cursor->decode_chunk(c.body, c.announced);
    const auto expected = whole_tree_rows(c.body, columns, c.announced);
    // The message is built only when the two readings disagree, so exactly one of them holds an
    // error, and the conditional picks that one.
    ASSERT_EQ(ours.has_value(), expected.has_value()) << c.name << ": " << (ours ? expected : ours).error().message;
    if (ours) {
      // The fixed row count catches a mistake shared by both readings, which comparing them with
      // each other would miss.
      EXPECT_EQ(static_cast<int>(ours->size()), c.rows) << c.name;
      EXPECT_EQ(*ours, *expected) << c.name;
    } else {
      EXPECT_EQ(c.rows, -1) << c.name;
      EXPECT_EQ(ours.error().kind, ErrorKind::internal) << c.name;
      EXPECT_EQ(ours.error().message, expected.error().message) << c.name;
    }
  }
}

}  // namespace
}  // namespace cv::snowflake
