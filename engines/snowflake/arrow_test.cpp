// Arrow IPC streams written by npm apache-arrow, read into cells by the
// Snowflake column types: every array form, nulls, dictionaries with deltas,
// several batches, and streams broken every way the bytes allow.
#include "engines/snowflake/arrow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "core/cell.hpp"
#include "core/testing/growth_timer.hpp"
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

TEST(SnowflakeArrow, DatesAndTimestampsOutsideFourDigitYearsKeepTheirSignAndDigits) {
  const std::vector<RowType> columns = {column("DAY", "date"), column("AT_NTZ", "timestamp_ntz", 3),
                                        column("AT_LTZ", "timestamp_ltz", 3), column("AT_TZ", "timestamp_tz", 1)};
  const char* const dates[] = {"0000-02-29", "-0001-01-01", "+10000-01-01", "9999-12-31", "0001-01-01"};
  auto rows = decode_arrow_stream(arrow_fixture("calendar.arrow"), columns, 100, 0);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), std::size(dates));
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const std::string date = dates[r];
    SCOPED_TRACE(date);
    const CellRow expected = {moment(date.c_str()), moment((date + " 12:34:56.500").c_str()),
                              moment((date + " 12:34:56.500").c_str()),
                              moment((date + " 12:34:56.5 +01:00").c_str(), true)};
    EXPECT_EQ((*rows)[r], expected);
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

// A flatbuffer laid out front to back, as far as these tests need one:
// tables with their vtables just before them, offsets patched once their
// targets are written.
class Flatbuffer {
 public:
  // A table whose slots take these sizes (0: absent); the position of each
  // slot's bytes in `at`.
  std::size_t table(const std::vector<std::size_t>& sizes, std::vector<std::size_t>& at) {
    const std::size_t vtable = bytes_.size();
    std::size_t tsize = 4;
    for (std::size_t size : sizes) tsize += size;
    put_back<std::uint16_t>(static_cast<std::uint16_t>(4 + 2 * sizes.size()));
    put_back<std::uint16_t>(static_cast<std::uint16_t>(tsize));
    std::size_t offset = 4;
    for (std::size_t size : sizes) {
      put_back<std::uint16_t>(size == 0 ? 0 : static_cast<std::uint16_t>(offset));
      offset += size;
    }
    const std::size_t table = bytes_.size();
    put_back<std::int32_t>(static_cast<std::int32_t>(table - vtable));
    at.clear();
    offset = table + 4;
    for (std::size_t size : sizes) {
      at.push_back(size == 0 ? 0 : offset);
      offset += size;
    }
    bytes_.append(tsize - 4, '\0');
    return table;
  }
  // A vector of `count` elements of `width` bytes; the position of the first.
  std::size_t vector(std::uint32_t count, std::size_t width) {
    const std::size_t at = bytes_.size();
    put_back<std::uint32_t>(count);
    bytes_.append(count * width, '\0');
    return at;
  }
  template <class T>
  void put(std::size_t at, T value) {
    std::memcpy(bytes_.data() + at, &value, sizeof value);
  }
  void point(std::size_t at, std::size_t target) { put<std::uint32_t>(at, static_cast<std::uint32_t>(target - at)); }
  const std::string& bytes() const { return bytes_; }

 private:
  template <class T>
  void put_back(T value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  std::string bytes_;
};

constexpr std::uint8_t kBoolType = 6;
constexpr std::uint8_t kStructType = 13;

// A message of the stream: the root offset, the Message table pointing to a
// header the caller writes after it, then the body.
struct MessageWriter {
  Flatbuffer fb;
  std::size_t header_slot = 0;
  MessageWriter(std::uint8_t type, std::int64_t body_length) {
    fb.vector(0, 0);  // the root offset, patched below
    std::vector<std::size_t> at;
    const std::size_t message = fb.table({2, 1, 4, 8}, at);
    fb.put<std::uint32_t>(0, static_cast<std::uint32_t>(message));
    fb.put<std::int16_t>(at[0], 4);
    fb.put<std::uint8_t>(at[1], type);
    fb.put<std::int64_t>(at[3], body_length);
    header_slot = at[2];
  }
  std::string framed(std::string_view body) const {
    std::string out("\xff\xff\xff\xff", 4);
    const auto n = static_cast<std::uint32_t>(fb.bytes().size());
    out.append(reinterpret_cast<const char*>(&n), 4);
    return out + fb.bytes() + std::string(body);
  }
};

// A field of the given type with `children` child offsets, the position of
// the first of them in `first_child` for the caller to point.
std::size_t field_table(Flatbuffer& fb, std::uint8_t type, std::uint32_t children, std::size_t& first_child) {
  std::vector<std::size_t> at;
  const std::size_t field = fb.table({0, 0, 1, 4, 0, 4}, at);
  fb.put<std::uint8_t>(at[2], type);
  std::vector<std::size_t> none;
  fb.point(at[3], fb.table({}, none));
  const std::size_t list = fb.vector(children, 4);
  fb.point(at[5], list);
  first_child = list + 4;
  return field;
}

const std::string kEnd("\xff\xff\xff\xff\x00\x00\x00\x00", 8);

// A schema whose fields are shared: every structure lists the next one
// twice, so that few bytes would name 2^18 fields.
std::string shared_fields_schema(int depth) {
  MessageWriter m(1, 0);
  Flatbuffer& fb = m.fb;
  std::vector<std::size_t> at;
  const std::size_t schema = fb.table({0, 4}, at);
  fb.point(m.header_slot, schema);
  const std::size_t fields = fb.vector(1, 4);
  fb.point(at[1], fields);
  std::size_t slots[2] = {fields + 4, 0};
  int count = 1;
  for (int level = 0; level <= depth; ++level) {
    std::size_t first = 0;
    const bool leaf = level == depth;
    const std::size_t field = field_table(fb, leaf ? kBoolType : kStructType, leaf ? 0 : 2, first);
    for (int i = 0; i < count; ++i) fb.point(slots[i], field);
    slots[0] = first;
    slots[1] = first + 4;
    count = 2;
  }
  return m.framed("");
}

// A schema of `columns` boolean fields, then one batch of `rows` rows whose
// arrays all read the same 8 bytes of the body.
std::string shared_buffer_stream(std::uint32_t columns, std::int64_t rows) {
  MessageWriter schema_message(1, 0);
  {
    Flatbuffer& fb = schema_message.fb;
    std::vector<std::size_t> at;
    const std::size_t schema = fb.table({0, 4}, at);
    fb.point(schema_message.header_slot, schema);
    const std::size_t fields = fb.vector(columns, 4);
    fb.point(at[1], fields);
    for (std::uint32_t c = 0; c < columns; ++c) {
      std::size_t first = 0;
      fb.point(fields + 4 + 4 * c, field_table(fb, kBoolType, 0, first));
    }
  }
  MessageWriter batch_message(3, 8);
  {
    Flatbuffer& fb = batch_message.fb;
    std::vector<std::size_t> at;
    const std::size_t batch = fb.table({8, 4, 4}, at);
    fb.point(batch_message.header_slot, batch);
    fb.put<std::int64_t>(at[0], rows);
    const std::size_t nodes = fb.vector(columns, 16);
    fb.point(at[1], nodes);
    const std::size_t buffers = fb.vector(2 * columns, 16);
    fb.point(at[2], buffers);
    for (std::uint32_t c = 0; c < columns; ++c) {
      fb.put<std::int64_t>(nodes + 4 + 16 * c, rows);
      fb.put<std::int64_t>(buffers + 4 + 32 * c + 24, 8);  // the values: 8 bytes at 0
    }
  }
  return schema_message.framed("") + batch_message.framed(std::string(8, '\xff')) + kEnd;
}

// A schema of two dictionary-encoded fields, an 8-bit integer on dictionary
// 1 and a double on dictionary `second_id`.
std::string two_dictionary_fields_schema(std::int64_t second_id) {
  MessageWriter m(1, 0);
  Flatbuffer& fb = m.fb;
  std::vector<std::size_t> at;
  const std::size_t schema = fb.table({0, 4}, at);
  fb.point(m.header_slot, schema);
  const std::size_t fields = fb.vector(2, 4);
  fb.point(at[1], fields);
  const struct {
    std::uint8_t type;
    std::int64_t id;
  } specs[] = {{2, 1}, {3, second_id}};  // Int, FloatingPoint
  for (std::size_t i = 0; i < 2; ++i) {
    std::vector<std::size_t> f;
    fb.point(fields + 4 + 4 * i, fb.table({0, 0, 1, 4, 4, 0}, f));
    fb.put<std::uint8_t>(f[2], specs[i].type);
    std::vector<std::size_t> t;
    if (specs[i].type == 2) {
      fb.point(f[3], fb.table({4, 1}, t));
      fb.put<std::int32_t>(t[0], 8);
      fb.put<std::uint8_t>(t[1], 1);
    } else {
      fb.point(f[3], fb.table({2}, t));
      fb.put<std::int16_t>(t[0], 2);
    }
    std::vector<std::size_t> d;
    fb.point(f[4], fb.table({8}, d));
    fb.put<std::int64_t>(d[0], specs[i].id);
  }
  return m.framed("") + kEnd;
}

// A record batch (or a dictionary's data) of one array of `rows` values
// with no nulls, whose values are the `body_bytes` of the body.
std::size_t one_array_batch(Flatbuffer& fb, std::int64_t rows, std::int64_t body_bytes) {
  std::vector<std::size_t> at;
  const std::size_t batch = fb.table({8, 4, 4}, at);
  fb.put<std::int64_t>(at[0], rows);
  const std::size_t nodes = fb.vector(1, 16);
  fb.point(at[1], nodes);
  fb.put<std::int64_t>(nodes + 4, rows);
  const std::size_t buffers = fb.vector(2, 16);
  fb.point(at[2], buffers);
  fb.put<std::int64_t>(buffers + 4 + 24, body_bytes);
  return batch;
}

// An 8-bit integer field on dictionary 1, a value in each of `parts`
// dictionary batches (the first, then deltas), then a batch whose `rows`
// indices name `index`.
std::string many_deltas_stream(int parts, std::int32_t rows, std::int32_t index) {
  MessageWriter schema_message(1, 0);
  {
    Flatbuffer& fb = schema_message.fb;
    std::vector<std::size_t> at;
    const std::size_t schema = fb.table({0, 4}, at);
    fb.point(schema_message.header_slot, schema);
    const std::size_t fields = fb.vector(1, 4);
    fb.point(at[1], fields);
    std::vector<std::size_t> f, t, d;
    fb.point(fields + 4, fb.table({0, 0, 1, 4, 4, 0}, f));
    fb.put<std::uint8_t>(f[2], 2);
    fb.point(f[3], fb.table({4, 1}, t));
    fb.put<std::int32_t>(t[0], 8);
    fb.put<std::uint8_t>(t[1], 1);
    fb.point(f[4], fb.table({8}, d));
    fb.put<std::int64_t>(d[0], 1);
  }
  std::string out = schema_message.framed("");
  for (int k = 0; k < parts; ++k) {
    MessageWriter m(2, 8);
    std::vector<std::size_t> at;
    const std::size_t header = m.fb.table({8, 4, 1}, at);
    m.fb.point(m.header_slot, header);
    m.fb.put<std::int64_t>(at[0], 1);
    m.fb.put<std::uint8_t>(at[2], k == 0 ? 0 : 1);
    m.fb.point(at[1], one_array_batch(m.fb, 1, 8));
    out += m.framed(std::string(1, static_cast<char>(k % 100)) + std::string(7, '\0'));
  }
  MessageWriter batch(3, 4 * rows);
  batch.fb.point(batch.header_slot, one_array_batch(batch.fb, rows, 4 * rows));
  std::string indices;
  for (std::int32_t r = 0; r < rows; ++r) indices.append(reinterpret_cast<const char*>(&index), 4);
  return out + batch.framed(indices) + kEnd;
}

// A value is found among a dictionary's deltas in steps that grow with the
// log of their number: the last of many takes little longer than the first,
// where a walk through the deltas would take thousands of times as long.
// Each time spans 100 ms or more of lookups.
TEST(SnowflakeArrow, AValueAmongManyDeltasIsFoundByHalves) {
  constexpr int kParts = 4000;
  constexpr std::int32_t kRows = 4000;
  struct Stream {
    std::string bytes;
    ArrowStreamReader reader;
    std::optional<ArrowBatch> batch;
    explicit Stream(std::int32_t index) : bytes(many_deltas_stream(kParts, kRows, index)), reader(bytes) {
      auto next = reader.next();
      EXPECT_TRUE(next && *next) << (next ? "" : next.error());
      if (next && *next) batch = std::move(**next);
    }
  };
  const Stream first(0);
  const Stream last(kParts - 1);
  ASSERT_TRUE(first.batch && last.batch);
  const auto resolve_all = [&](const Stream& stream, std::int32_t index) {
    return [&stream, index] {
      const ArrowArray& column = stream.batch->columns.at(0);
      for (std::int64_t r = 0; r < kRows; ++r) {
        const auto [part, at] = column.resolve(r);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(arrow_integer_value(*part, at), index % 100);
      }
    };
  };
  const cv::testing::Growth growth = cv::testing::timed_growth(resolve_all(first, 0), resolve_all(last, kParts - 1),
                                                               20, cv::testing::wall_seconds);
  EXPECT_LT(growth.ratio(), 20) << "first " << growth.small << " s, last " << growth.large << " s";
}

// Counts a peer declares, or tables it names more than once, never make
// the reader hold more than its bytes can: they are refused first.
TEST(SnowflakeArrow, CountsPastWhatTheBytesHoldAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"fields shared 2^18 times", shared_fields_schema(18) + kEnd, "a schema of more fields than its "},
      {"two columns reading one buffer", shared_buffer_stream(2, 64),
       "arrays of 128 values need more than the 8 bytes of the body"},
      {"sixteen columns reading one buffer", shared_buffer_stream(16, 64),
       "arrays of 128 values need more than the 8 bytes of the body"},
      // The double would read eight bytes a value from an array of one.
      {"an integer and a double on one dictionary", two_dictionary_fields_schema(1),
       "fields of different types share dictionary 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArrowStreamReader reader(c.bytes);
    auto batch = reader.next();
    if (batch) {
      ADD_FAILURE() << "read: " << (*batch ? (*batch)->length : -1) << " rows";
      continue;
    }
    EXPECT_TRUE(batch.error().starts_with(c.reason)) << batch.error();
  }
  // The same shapes within their bytes read as ever.
  const std::string nested_bytes = shared_fields_schema(2) + kEnd;
  ArrowStreamReader nested(nested_bytes);
  auto none = nested.next();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_EQ(nested.fields().size(), 1u);
  EXPECT_EQ(nested.fields()[0].children.size(), 2u);
  const std::string one_bytes = shared_buffer_stream(1, 64);
  ArrowStreamReader one(one_bytes);
  const std::string two_dictionaries = two_dictionary_fields_schema(2);
  ArrowStreamReader apart(two_dictionaries);
  auto schema_only = apart.next();
  ASSERT_TRUE(schema_only) << schema_only.error();
  EXPECT_EQ(apart.fields().size(), 2u);
  auto rows = one.next();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_TRUE(*rows);
  EXPECT_EQ((*rows)->length, 64);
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
