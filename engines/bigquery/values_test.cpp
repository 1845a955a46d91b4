// Cells, nested values, column type names and TIMESTAMP texts.
#include "engines/bigquery/values.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"

namespace cv::bigquery {
namespace {

// The name is fixed at "c", so a test that depends on column or member names wraps the result in
// named(). With no mode given the field is neither REPEATED nor anything else, and `members`
// matters for RECORD types.
Field field(std::string type, std::optional<std::string> mode = std::nullopt,
            std::vector<Field> members = {}) {
  Field f;
  f.name = "c";
  f.type = std::move(type);
  f.mode = std::move(mode);
  f.fields = std::move(members);
  return f;
}

// Takes the field by value, so renaming it leaves the caller's own field as it was.
Field named(std::string name, Field f) {
  f.name = std::move(name);
  return f;
}

json::Value js(std::string_view text) { return json::parse(text).value(); }

// Cells are compared through the text write_cell gives them, so two cells count as equal when they
// are written alike, and a failed check prints something readable.
std::string written(const Cell& cell) {
  std::string out;
  write_cell(out, cell);
  return out;
}

// Each row is a field, the JSON value in its column, and the cell expected. Among the edges held
// here: "TRUE" in capitals is not true, a null REPEATED column is a null cell, and a value that
// cannot be read as its type keeps its raw text in an unsupported cell.
TEST(BigQueryCells, EachTypeGivesItsCell) {
  const Field ints = field("INTEGER", "REPEATED");
  const Field floats = field("FLOAT", "REPEATED");
  const Field record =
      field("RECORD", std::nullopt, {named("a", field("INT64")), named("b", field("STRING"))});
  // A null list inside a record is written as an empty array, unlike a null list that is the
  // column itself, which is a null cell.
  const Field with_list = field("RECORD", std::nullopt, {named("xs", field("INT64", "REPEATED"))});
  // The BYTES rows pin strict base64. "AAEC" gives the bytes 00 01 02, while "AAF=" leaves
  // non-zero spare bits, "AAE" lacks its padding and "AA-_" uses the URL alphabet, so those three
  // come back unsupported.
  struct Case {
    Field field;
    std::string value;
    Cell expected;
  } cases[] = {
      {field("STRING"), "null", Cell::null()},
      {ints, "null", Cell::null()},
      {field("BOOL"), R"("true")", Cell::boolean(true)},
      {field("BOOLEAN"), R"("TRUE")", Cell::boolean(false)},
      {field("DATE"), R"("2024-05-01")", Cell::temporal("2024-05-01", false)},
      {field("DATETIME"), R"("2024-05-01T10:20:30.5")",
       Cell::temporal("2024-05-01 10:20:30.5", false)},
      {field("TIMESTAMP"), R"("1500000")",
       Cell::temporal("1970-01-01 00:00:01.500000+00:00", true)},
      {field("TIMESTAMP"), R"("1.7E9")", Cell::temporal("2023-11-14 22:13:20+00:00", true)},
      {field("TIMESTAMP"), R"("soon")", Cell::unsupported("TIMESTAMP", "soon")},
      {field("FLOAT"), R"("NaN")", Cell::number("NaN")},
      {field("NUMERIC"), R"("123456789012345678901234567890.5")",
       Cell::number("123456789012345678901234567890.5")},
      {field("BYTES"), R"("AAEC")", Cell::Binary{3, "000102"}},
      {field("BYTES"), R"("AAF=")", Cell::unsupported("BYTES", "AAF=")},
      {field("BYTES"), R"("AAE")", Cell::unsupported("BYTES", "AAE")},
      {field("BYTES"), R"("AA-_")", Cell::unsupported("BYTES", "AA-_")},
      {field("JSON"), R"("{\"k\": 1}")", Cell::json(R"({"k": 1})")},
      {field("GEOGRAPHY"), R"x("POINT(1 2)")x", Cell::text("POINT(1 2)")},
      {ints, R"([{"v":"1"},{"v":"2"}])", Cell::json("[1,2]")},
      {ints, R"([{"v":"x"},7,{}])", Cell::json(R"(["x",null,null])")},
      {floats, R"([{"v":"NaN"},{"v":"1.5"}])", Cell::json(R"(["NaN",1.5])")},
      {record, R"({"f":[{"v":"7"},{"v":null}]})", Cell::json(R"({"a":7,"b":null})")},
      {record, R"({"f":[{"v":"7"}]})", Cell::json(R"({"a":7})")},
      {with_list, R"({"f":[{"v":null}]})", Cell::json(R"({"xs":[]})")},
      {field("TIMESTAMP", "REPEATED"), R"([{"v":"0"},{"v":"x"}])",
       Cell::json(R"(["1970-01-01 00:00:00+00:00","x"])")},
  };
  for (const auto& c : cases) {
    // No text limit applies here, and 32 bytes of binary head are more than any of the BYTES
    // values has.
    EXPECT_EQ(written(make_cell(c.field, js(c.value), kNoLimit, 32)), written(c.expected))
        << *c.field.type << " " << c.value;
  }
}

TEST(BigQueryCells, LongTextsAreCutOnACharacterButNumbersNever) {
  // The two-byte character fills bytes 262,143 and 262,144 counted from zero, so a limit of
  // 262,144 falls between its halves. The cut must step back to 262,143 bytes to keep the text
  // valid UTF-8.
  std::string big(262'143, 'a');
  big += "\xC3\xA9";  // two bytes straddling the limit
  big += std::string(40'000, 'b');
  const Cell text = make_cell(field("STRING"), json::Value(big), 262'144, 32);
  ASSERT_NE(text.get_if<Cell::Text>(), nullptr);
  EXPECT_EQ(text.get_if<Cell::Text>()->value, std::string(262'143, 'a'));
  EXPECT_EQ(text.get_if<Cell::Text>()->truncated, true);

  // A text exactly as long as the limit is not marked as truncated.
  EXPECT_EQ(written(make_cell(field("STRING"), json::Value("abc"), 3, 32)),
            written(Cell::text("abc")));
  // A number cut short would be a different number, so 123456 stays whole under a limit of 2.
  EXPECT_EQ(written(make_cell(field("INT64"), json::Value("123456"), 2, 32)),
            written(Cell::number("123456")));
  // A list is cut as the JSON text it becomes: the first three characters of [1,2] are kept, with
  // the truncated flag set.
  EXPECT_EQ(written(make_cell(field("INT64", "REPEATED"), js(R"([{"v":"1"},{"v":"2"}])"), 3, 32)),
            written(Cell::json("[1,", true)));
  // The value decodes to 00 01 02 03. The cell keeps the full length of 4 although the head shows
  // two bytes.
  EXPECT_EQ(written(make_cell(field("BYTES"), json::Value("AAECAw=="), kNoLimit, 2)),
            written(Cell::Binary{4, "0001"}));
}

TEST(BigQueryCells, RowsPairCellsWithFieldsByPosition) {
  const std::vector<Field> fields = {named("a", field("INT64")), named("b", field("STRING"))};
  // Five shapes of row: one cell too many, one too few, a cell without "v", an array in place of
  // the row object, and an object without "f".
  const auto rows =
      js(R"([{"f":[{"v":"1"},{"v":"x"},{"v":"extra"}]},{"f":[{"v":"2"}]},{"f":[{}]},[],{"g":1}])");
  const auto cells = page_rows_to_cells(fields, rows.as_array(), kNoLimit, kNoLimit);
  // A malformed row still yields a row, an empty one, so the result lines up with the input by
  // index.
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[0].size(), 2u);
  EXPECT_EQ(written(cells[0][1]), written(Cell::text("x")));
  EXPECT_EQ(cells[1].size(), 1u);
  EXPECT_EQ(written(cells[2][0]), written(Cell::null()));
  EXPECT_TRUE(cells[3].empty());
  EXPECT_TRUE(cells[4].empty());
  EXPECT_TRUE(page_rows_to_cells({}, rows.as_array(), kNoLimit, kNoLimit)[0].empty());
}

TEST(BigQueryColumns, TypeNamesAndNumericFlags) {
  // Serves both as a struct member and, further down, as a column of its own, so the length in
  // STRING(10) is checked in both places.
  Field text10 = named("a", field("STRING"));
  text10.max_length = "10";
  Field money = field("NUMERIC");
  money.precision = "10";
  money.scale = "2";
  Field big = field("BIGNUMERIC");
  big.precision = "40";
  // A scale without a precision is left out of the name.
  Field lone_scale = field("NUMERIC");
  lone_scale.scale = "2";
  // With no element type given, a range is shown as RANGE<DATE>.
  Field range = field("RANGE");
  Field range_ts = field("RANGE");
  range_ts.range_element_type = "TIMESTAMP";
  Field untyped;
  untyped.name = "u";
  // A REPEATED integer is not numeric, since its cell is a list. The mode is matched by case, so
  // "repeated" leaves a plain INT64.
  struct Case {
    Field field;
    std::string type_name;
    bool numeric;
  } cases[] = {
      {field("INTEGER", "REPEATED"), "ARRAY<INT64>", false},
      {field("RECORD", std::nullopt, {text10, named("b", field("FLOAT", "REPEATED"))}),
       "STRUCT<a STRING(10), b ARRAY<FLOAT64>>", false},
      {field("RECORD"), "STRUCT<>", false},
      {money, "NUMERIC(10, 2)", true},
      {big, "BIGNUMERIC(40)", true},
      {lone_scale, "NUMERIC", true},
      {range, "RANGE<DATE>", false},
      {range_ts, "RANGE<TIMESTAMP>", false},
      {untyped, "STRING", false},
      {field("FLOAT"), "FLOAT64", true},
      {field("INTEGER", "repeated"), "INT64", true},
      {field("BOOLEAN"), "BOOL", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_type_name(c.field), c.type_name);
    EXPECT_EQ(is_numeric_field(c.field), c.numeric) << c.type_name;
  }
  const std::vector<Field> two = {named("x", field("INTEGER")), text10};
  EXPECT_EQ(column_metas(two),
            (std::vector<ColumnMeta>{{"x", "INT64", true}, {"a", "STRING(10)", false}}));
}

TEST(BigQueryTimestamps, ParsedFromMicrosOrSeconds) {
  // A plain integer counts microseconds, while a point or an exponent makes the text seconds: "-1"
  // is -1, but "12.5" is 12,500,000. Digits past the sixth decimal are dropped, so "1.2345678912"
  // gives 1,234,567. The large exponents check that overflow gives no value instead of a wrapped
  // one.
  struct Case {
    std::string text;
    std::optional<std::int64_t> micros;
  } cases[] = {
      {"0", 0},
      {"-1", -1},
      {"+42", 42},
      {"9223372036854775807", INT64_MAX},
      {"1.7E9", 1'700'000'000'000'000},
      {"12.5", 12'500'000},
      {"-12.5", -12'500'000},
      {"1.2345678912", 1'234'567},
      {"1e-6", 1},
      {"1e-7", 0},
      {"1e-8", std::nullopt},
      {"1E", std::nullopt},
      {"1E+", std::nullopt},
      {"1Ex", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e20", std::nullopt},
      {"1e2147483647", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_micros(c.text), c.micros) << c.text;
}

TEST(BigQueryTimestamps, FormattedInUtc) {
  // The fraction is shown only when it is not zero, and then with six digits. -1 must round down
  // into the last second of 1969, not towards zero. The two long values are the first and last
  // microseconds in range, and one more than the last gives none.
  struct Case {
    std::int64_t micros;
    std::optional<std::string> text;
  } cases[] = {
      {0, "1970-01-01 00:00:00+00:00"},
      {1'500'000, "1970-01-01 00:00:01.500000+00:00"},
      {-1, "1969-12-31 23:59:59.999999+00:00"},
      {-62'135'596'800'000'000, "0001-01-01 00:00:00+00:00"},
      {253'402'300'799'999'999, "9999-12-31 23:59:59.999999+00:00"},
      {253'402'300'800'000'000, std::nullopt},
      {INT64_MIN, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp_micros(c.micros), c.text) << c.micros;
}

}  // namespace
}  // namespace cv::bigquery
