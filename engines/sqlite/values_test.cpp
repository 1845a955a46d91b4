// Values as cells and catalog texts, and the numeric flag of declared types.
#include "engines/sqlite/values.hpp"

#include <string>

#include <gtest/gtest.h>

namespace cv::sqlite {
namespace {

using V = SqliteValueView;

// The cell form and the catalog form differ only in the added decimal, so each case holds both
// texts for one value.
TEST(SqliteRealText, WholeValuesKeepOneDecimalInCells) {
  struct Case {
    double value;
    const char* cell;
    const char* text;
  };
  // 999999999999999.0 and 1e15 sit on both sides of the bound: the first still gets ".0" in a
  // cell, the second gives the same sixteen digits from both functions. Negative zero keeps its
  // sign in both forms.
  const Case cases[] = {
      {3.0, "3.0", "3"},
      {-42.0, "-42.0", "-42"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {999999999999999.0, "999999999999999.0", "999999999999999"},
      {1e15, "1000000000000000", "1000000000000000"},
      {0.1, "0.1", "0.1"},
      {2.5, "2.5", "2.5"},
      {0.0000001, "0.0000001", "0.0000001"},
      {-123.456, "-123.456", "-123.456"},
      {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(sqlite_real_cell_text(c.value), c.cell);
    EXPECT_EQ(sqlite_real_text(c.value), c.text);
  }
}

TEST(SqliteRealText, HugeTinyAndSpecialValuesArePositional) {
  // The double nearest to 10^300 is not exactly that power of ten, so the expected text is the
  // shortest digits, a single 1, padded with zeros, and not the exact expansion of the stored
  // value.
  EXPECT_EQ(sqlite_real_text(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(sqlite_real_text(-1.5e-10), "-0.00000000015");
  EXPECT_EQ(sqlite_real_cell_text(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(sqlite_real_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(sqlite_real_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(sqlite_real_cell_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(SqliteValueToCell, StorageClasses) {
  EXPECT_EQ(sqlite_value_to_cell(V::null(), "TEXT", kNoLimit, 32), Cell::null());
  EXPECT_EQ(sqlite_value_to_cell(V::of_integer(3), "", kNoLimit, 32), Cell::number("3"));
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a signed 64-bit literal before the minus is applied.
  EXPECT_EQ(sqlite_value_to_cell(V::of_integer(-9223372036854775807 - 1), "", kNoLimit, 32),
            Cell::number("-9223372036854775808"));
  EXPECT_EQ(sqlite_value_to_cell(V::of_real(3.0), "", kNoLimit, 32), Cell::number("3.0"));
  EXPECT_EQ(sqlite_value_to_cell(V::of_text("héllo"), "TEXT", kNoLimit, 32),
            Cell::text("héllo"));
  // A real is marked as one whatever its digits look like; a cell reused
  // for the next value of another class loses the mark.
  Cell cell = sqlite_value_to_cell(V::of_real(1e15), "", kNoLimit, 32);
  // The digits of 1e15 are those of an integer too, so the text cannot tell the two classes apart
  // and the flag is read directly.
  ASSERT_EQ(cell, Cell::number("1000000000000000"));
  EXPECT_TRUE(cell.get_if<Cell::Number>()->real);
  // The integer has the same digits as the real already in the cell, so a flag left over from the
  // reuse would show only in the next check.
  sqlite_value_into_cell(V::of_integer(1000000000000000), "", kNoLimit, 32, cell);
  EXPECT_FALSE(cell.get_if<Cell::Number>()->real);
  sqlite_value_into_cell(V::of_real(-0.0), "", kNoLimit, 32, cell);
  EXPECT_EQ(cell, Cell::number("-0.0"));
  EXPECT_TRUE(cell.get_if<Cell::Number>()->real);
}

// Only a whole declared type of json or jsonb makes text a JSON cell; other
// storage classes keep their own cell kinds.
TEST(SqliteValueToCell, JsonOnlyForJsonDeclaredText) {
  struct Case {
    const char* type;
    bool json;
  };
  // "json(10)", "json text" and "JSONC" begin with json, so a prefix match would wrongly accept
  // them.
  const Case cases[] = {{"JSON", true},       {"json", true},  {"JsonB", true},
                        {"json(10)", false},  {"json text", false}, {"JSONC", false},
                        {"", false},          {"TEXT", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Cell cell = sqlite_value_to_cell(V::of_text(R"({"a":1})"), c.type, kNoLimit, 32);
    EXPECT_EQ(cell.kind(), c.json ? CellKind::json : CellKind::text);
  }
  EXPECT_EQ(sqlite_value_to_cell(V::of_integer(1), "JSON", kNoLimit, 32), Cell::number("1"));
  EXPECT_EQ(sqlite_value_to_cell(V::of_blob("ab"), "JSONB", kNoLimit, 32).kind(),
            CellKind::binary);
}

TEST(SqliteValueToCell, TextLimitCutsOnCharacterBoundaries) {
  constexpr std::uint64_t kLimit = 262144;
  const std::string long_ascii(300000, 'a');
  const Cell cut = sqlite_value_to_cell(V::of_text(long_ascii), "", kLimit, 32);
  // The assertion ends the test here if the cell is of another kind, before the pointer is
  // dereferenced below.
  ASSERT_NE(cut.get_if<Cell::Text>(), nullptr);
  EXPECT_EQ(cut.get_if<Cell::Text>()->value.size(), kLimit);
  EXPECT_EQ(cut.get_if<Cell::Text>()->truncated, std::optional<bool>(true));

  // The limit is inclusive: a text of exactly that many bytes stays whole.
  const std::string exact(kLimit, 'b');
  const Cell whole = sqlite_value_to_cell(V::of_text(exact), "", kLimit, 32);
  EXPECT_EQ(whole, Cell::text(exact));

  // A two-byte character at bytes 262143 and 262144 does not fit.
  std::string straddling(262143, 'c');
  straddling += "é";
  straddling += "tail";
  const Cell backed = sqlite_value_to_cell(V::of_text(straddling), "", kLimit, 32);
  // Counting from zero, the limit covers bytes 0 to 262143, so only the first half of the
  // character would fit. The cut steps back one byte and leaves 262143.
  EXPECT_EQ(backed.get_if<Cell::Text>()->value, std::string(262143, 'c'));
  EXPECT_EQ(backed.get_if<Cell::Text>()->truncated, std::optional<bool>(true));

  // JSON text is cut like plain text, so a truncated JSON cell need not parse: three bytes of
  // "[1,2,3]" are "[1,".
  const Cell json = sqlite_value_to_cell(V::of_text("[1,2,3]"), "json", 3, 32);
  EXPECT_EQ(json, Cell::json("[1,", true));
}

TEST(SqliteValueToCell, InvalidUtf8IsReplacedBeforeTheLimit) {
  // The literal is split because a hex escape takes every hex digit after it, and "\xffcd" would
  // be read as one escape.
  const std::string bytes = "ab\xff" "cd";
  EXPECT_EQ(sqlite_value_to_cell(V::of_text(bytes), "", kNoLimit, 32),
            Cell::text("ab\xEF\xBF\xBD" "cd"));
  // The replacement character takes three bytes of the limit.
  EXPECT_EQ(sqlite_value_to_cell(V::of_text(bytes), "", 4, 32), Cell::text("ab", true));
  // Two letters and the three-byte replacement fill the limit of five exactly; only "cd" is lost.
  EXPECT_EQ(sqlite_value_to_cell(V::of_text(bytes), "", 5, 32),
            Cell::text("ab\xEF\xBF\xBD", true));
}

TEST(SqliteValueToCell, BlobsCarryLengthAndHead) {
  const std::string hundred(100, '\x01');
  const Cell cell = sqlite_value_to_cell(V::of_blob(hundred), "BLOB", kNoLimit, 32);
  const auto* binary = cell.get_if<Cell::Binary>();
  ASSERT_NE(binary, nullptr);
  // The length is that of the whole blob, while the head covers 32 bytes at two hex digits each,
  // which makes 64.
  EXPECT_EQ(binary->length, 100u);
  EXPECT_EQ(binary->head_hex.size(), 64u);
  EXPECT_EQ(binary->head_hex.substr(0, 4), "0101");

  const Cell empty = sqlite_value_to_cell(V::of_blob(""), "BLOB", kNoLimit, 32);
  EXPECT_EQ(empty.get_if<Cell::Binary>()->length, 0u);
  EXPECT_EQ(empty.get_if<Cell::Binary>()->head_hex, "");

  const Cell whole = sqlite_value_to_cell(V::of_blob("\xab\xcd"), "", kNoLimit, kNoLimit);
  EXPECT_EQ(whole.get_if<Cell::Binary>()->head_hex, "abcd");
}

TEST(SqliteValueText, CatalogForms) {
  // NULL gives no text at all, which keeps it apart from an empty string.
  EXPECT_EQ(sqlite_value_text(V::null()), std::nullopt);
  EXPECT_EQ(sqlite_value_text(V::of_integer(-7)), "-7");
  EXPECT_EQ(sqlite_value_text(V::of_real(3.0)), "3");
  EXPECT_EQ(sqlite_value_text(V::of_real(2.5)), "2.5");
  EXPECT_EQ(sqlite_value_text(V::of_text("x\xff")), "x\xEF\xBF\xBD");
  EXPECT_EQ(sqlite_value_text(V::of_blob("ab")), "ab");
}

TEST(ColumnAffinity, NumericTypes) {
  struct Case {
    const char* type;
    bool numeric;
  };
  // The match is on substrings: "POINT" is numeric because it contains INT, while "BOOLEAN" and
  // "DATE" contain none of the listed parts.
  const Case cases[] = {
      {"INTEGER", true},  {"bigint", true},   {"POINT", true},    {"FLOAT", true},
      {"DOUBLE PRECISION", true}, {"NUMERIC", true}, {"DECIMAL(10,2)", true}, {"real", true},
      {"", false},        {"VARCHAR", false}, {"TEXT", false},    {"BLOB", false},
      {"BOOLEAN", false}, {"DATE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(column_affinity(c.type), c.numeric);
  }
}

}  // namespace
}  // namespace cv::sqlite
