// Arrow IPC streams written by npm apache-arrow, read into cells by the
// Snowflake column types: every array form, nulls, dictionaries with deltas,
// several batches, and streams broken every way the bytes allow.
#include "engines/snowflake/arrow.hpp"

#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "engines/snowflake/results.hpp"
#include "tests/fakes/arrow_fixtures.hpp"

namespace cv::snowflake {
namespace {

using cv::testing::arrow_fixture;
using cv::testing::arrow_fixture_base64;

RowType column(std::string name, std::string type, std::optional<std::int64_t> scale = 0) {
  return RowType{std::move(name), std::move(type), std::nullopt, std::nullopt, scale};
}

Cell number(const char* text) { return Cell::number(text); }
Cell moment(const char* text, bool zoned = false) { return Cell::temporal(text, zoned); }

std::vector<std::string> first_column(const std::vector<CellRow>& rows) {
  std::vector<std::string> out;
  for (const CellRow& row : rows) out.push_back(row.empty() ? "<none>" : cell_display_text(row[0]).value_or("<null>"));
  return out;
}

TEST(SnowflakeArrow, EveryArrayFormBecomesTheCellOfItsColumnType) {
  struct Case {
    RowType column;
    std::vector<Cell> cells;
  };
  const Cell null = Cell::null();
  const Case cases[] = {
      {column("I8", "fixed"), {number("-128"), number("127"), null}},
      {column("I16", "fixed", 2), {number("123.45"), number("-0.05"), null}},
      {column("I32", "fixed"), {number("7"), number("-2147483648"), null}},
      {column("I64", "fixed"), {number("9223372036854775807"), number("-1"), null}},
      // A decimal array carries its own scale, whatever the column says.
      {column("DEC", "fixed"), {number("123456789012345678901234567.890"), number("-0.005"), null}},
      {column("REAL", "real"), {number("0.1"), number("1"), null}},
      {column("REAL_SPECIAL", "real"), {number("NaN"), number("-inf"), number("1000000000000000000000")}},
      {column("TEXT", "text"), {Cell::text("Zoë"), Cell::text(""), null}},
      {column("LARGE", "text"), {Cell::text("large"), Cell::text("xxxxxxxx", true), null}},
      {column("FLAG", "boolean"), {Cell::boolean(true), Cell::boolean(false), null}},
      {column("BLOB", "binary"), {binary_cell(std::string_view("\x0a\xff\x00", 3), 2), binary_cell("", 2), null}},
      {column("DAY", "date"), {moment("2023-11-14"), moment("1969-12-31"), null}},
      {column("AT_TIME", "time", 3), {moment("12:34:56.789"), moment("00:00:00.000"), null}},
      {column("AT", "timestamp_ntz", 3), {moment("2023-11-14 22:13:20.123"), moment("1969-12-31 23:59:58.500"), null}},
      {column("AT_TZ", "timestamp_tz", 3),
       {moment("2023-11-14 23:13:20.123 +01:00", true), moment("2023-11-14 17:13:20.000 -05:00", true), null}},
      {column("AT_LTZ", "timestamp_ltz", 9),
       {moment("2023-11-14 22:13:20.000000005"), moment("1969-12-31 23:59:59.000000000"), null}},
      // Without a fraction child the epoch counts units of the scale.
      {column("AT_TZ_SCALED", "timestamp_tz", 3),
       {moment("2023-11-14 22:13:20.250 +00:00", true), moment("1970-01-01 00:00:00.000 +00:00", true),
        moment("1969-12-31 00:00:00.000 -24:00", true)}},
      {column("DOC", "variant"), {Cell::json("{\"a\":[1,", true), Cell::json("[]"), null}},
      // Snowflake sends reals as 64-bit floats only.
      {column("REAL32", "real"), {Cell::unsupported("real"), Cell::unsupported("real"), null}},
  };
  std::vector<RowType> columns;
  for (const Case& c : cases) columns.push_back(c.column);
  auto rows = decode_arrow_stream(arrow_fixture("types.arrow"), columns, 8, 2);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t col = 0; col < columns.size(); ++col) {
    for (std::size_t r = 0; r < rows->size(); ++r) {
      ASSERT_EQ((*rows)[r].size(), columns.size());
      EXPECT_EQ((*rows)[r][col], cases[col].cells[r])
          << columns[col].name << " row " << r << ": " << cell_display_text((*rows)[r][col]).value_or("<null>");
    }
  }
}

TEST(SnowflakeArrow, ColumnsOfAnotherFormOrPastTheRowTypeAreNotGuessed) {
  // Two row types for nineteen arrays: the rest are dropped.
  const std::vector<RowType> columns = {column("I8", "text"), column("I16", "boolean")};
  auto rows = decode_arrow_stream(arrow_fixture("types.arrow"), columns, 3, 0);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (CellRow{Cell::unsupported("text"), Cell::unsupported("boolean")}));
  EXPECT_EQ((*rows)[2], (CellRow{Cell::null(), Cell::null()}));
  // A text cut at a character boundary: "Zoë" holds 4 bytes.
  std::vector<RowType> texts(8, column("X", "text"));
  auto cut = decode_arrow_stream(arrow_fixture("types.arrow"), texts, 3, 0);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)[0][7], Cell::text("Zo", true));
}

TEST(SnowflakeArrow, DictionariesAndBatchesKeepTheStreamsOrder) {
  struct Case {
    const char* file;
    std::vector<std::string> column;  // the second column
  };
  const Case cases[] = {
      {"dictionary.arrow", {"green", "<null>", "red"}},
      {"dictionary-delta.arrow", {"green", "red", "blue", "green"}},
      {"batches.arrow", {"row 1", "row 2", "row 3", "row 4", "row 5"}},
      {"no-eos.arrow", {"row 1", "row 2"}},
  };
  const std::vector<RowType> columns = {column("N", "fixed"), column("X", "text")};
  for (const Case& c : cases) {
    auto rows = decode_arrow_stream(arrow_fixture(c.file), columns, 100, 0);
    ASSERT_TRUE(rows) << c.file << ": " << rows.error().message;
    std::vector<std::string> seen;
    for (const CellRow& row : *rows) seen.push_back(cell_display_text(row.at(1)).value_or("<null>"));
    EXPECT_EQ(seen, c.column) << c.file;
  }
  auto none = decode_arrow_stream("", columns, 100, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SnowflakeArrow, MalformedStreamsAreUnreadableResults) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {arrow_fixture("bad-offsets.arrow"), "value offset 1000 outside the "},
      {arrow_fixture("bad-length.arrow"), "1000000000 values need more than the 8 bytes of their buffer"},
      {arrow_fixture("missing-dictionary.arrow"), "no dictionary with id 7 came before its batch"},
      {arrow_fixture("batch-first.arrow"), "the stream does not begin with its schema"},
      {arrow_fixture("cut.arrow"), "a message of "},
      {"hello world!", "a message of 1819043176 bytes where 8 remain"},
      {std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8), "the stream has no schema"},
      {std::string("\xff\xff\xff\xff\x08\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00", 16),
       "a message's metadata is malformed"},
  };
  for (const Case& c : cases) {
    auto rows = decode_arrow_stream(c.bytes, {column("N", "fixed")}, 100, 0);
    ASSERT_FALSE(rows) << c.reason;
    EXPECT_EQ(rows.error().kind, ErrorKind::internal);
    EXPECT_TRUE(rows.error().message.starts_with("unreadable result: " + c.reason)) << rows.error().message;
  }
}

// Every cut and every byte turned to 0xFF or 0x00: an error or rows, never a
// read outside the bytes (the sanitizers watch) and never rows the stream
// does not hold.
TEST(SnowflakeArrow, BrokenBytesNeverReadOutsideTheStream) {
  const std::vector<RowType> columns = {column("A", "fixed"), column("B", "text"), column("C", "timestamp_tz", 3)};
  for (const char* file : {"types.arrow", "dictionary-delta.arrow", "batches.arrow"}) {
    const std::string& whole = arrow_fixture(file);
    const auto full = decode_arrow_stream(whole, columns, 100, 4);
    ASSERT_TRUE(full) << file;
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const auto rows = decode_arrow_stream(std::string_view(whole).substr(0, n), columns, 100, 4);
      if (rows) {
        EXPECT_LE(rows->size(), full->size()) << file << " cut at " << n;
      }
    }
    for (std::size_t at = 0; at < whole.size(); ++at) {
      for (const char value : {'\xff', '\x00', '\x7f'}) {
        std::string broken = whole;
        broken[at] = value;
        const auto rows = decode_arrow_stream(broken, columns, 100, 4);
        if (rows) {
          EXPECT_LE(rows->size(), 5u) << file << " byte " << at;
        }
      }
    }
  }
}

TEST(SnowflakeArrow, ResultsReadArrowFirstRowsAndChunks) {
  QueryData data;
  data.rowtype = {column("N", "fixed"), column("LABEL", "text")};
  data.rowset_base64 = arrow_fixture_base64("page-1.arrow");
  data.chunks = {{"2", 4}, {"3", 3}};
  std::vector<std::string> fetched;
  ChunkFetcher fetch = [&](const std::vector<Chunk>& chunks) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const Chunk& c : chunks) {
      fetched.push_back(c.url);
      out.push_back(arrow_fixture("page-" + c.url + ".arrow"));
    }
    return out;
  };
  auto cursor = ResultCursor::open(data, fetch, 100, 0);
  ASSERT_TRUE(cursor) << cursor.error().message;
  bool more = false;
  auto first = cursor->next_rows(3, more);
  ASSERT_TRUE(first);
  EXPECT_EQ(first_column(*first), (std::vector<std::string>{"1", "2", "3"}));
  // The cursor reads one chunk ahead, so that "more" is exact.
  EXPECT_EQ(fetched, (std::vector<std::string>{"2"}));
  auto rest = cursor->next_rows(100, more);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(first_column(*rest), (std::vector<std::string>{"4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_FALSE(more);
  EXPECT_EQ(fetched, (std::vector<std::string>{"2", "3"}));

  // A chunk holding other than its announced rows, and first rows that are
  // no base64.
  data.chunks = {{"2", 5}};
  auto miscounted = ResultCursor::open(data, fetch, 100, 0);
  ASSERT_TRUE(miscounted);
  auto failed = miscounted->next_rows(10, more);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unreadable result chunk: 4 rows where 5 were announced");
  data.rowset_base64 = "AAA";
  auto unreadable = ResultCursor::open(data, fetch, 100, 0);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "unreadable result: the first rows are not valid base64");
  // Arrow chunks behind JSON first rows stay JSON: the rowset decides.
  data.rowset_base64.reset();
  data.rowset = std::vector<std::vector<json::Value>>{};
  data.chunks = {{"2", 4}};
  auto json_chunks = ResultCursor::open(data, fetch, 100, 0);
  ASSERT_TRUE(json_chunks);
  auto as_json = json_chunks->next_rows(10, more);
  ASSERT_FALSE(as_json);
  EXPECT_TRUE(as_json.error().message.starts_with("unreadable result chunk: ")) << as_json.error().message;
}

}  // namespace
}  // namespace cv::snowflake
