// Display texts of durations, JSON values, long texts, bytes and documents.
#include "core/sql/display.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"

namespace cv {
namespace {

// The refusals cover a number without a unit, an unknown unit, a unit without a number, and a
// number with two dots.
TEST(ParseDurationMs, UnitsAndRefusals) {
  struct Case {
    const char* text;
    std::optional<double> ms;
  };
  const Case cases[] = {
      {"270µs", 0.27},      {" 1.5 s ", 1500},         {"2m", 120000},
      {"3ns", 0.000003},    {"12us", 0.012},           {"4 ms", 4},
      {"12", std::nullopt}, {"5h", std::nullopt},      {"abc", std::nullopt},
      {"", std::nullopt},   {"1.2.3ms", std::nullopt}, {"ms", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<double> ms = parse_duration_ms(c.text);
    // Presence is asserted first, so a mismatch ends the test before an absent expected value
    // could be dereferenced below.
    ASSERT_EQ(ms.has_value(), c.ms.has_value());
    if (ms) {
      // Compares with a small tolerance, since divisions such as 270 / 1000 need not round to
      // exactly the literal in the table.
      EXPECT_DOUBLE_EQ(*ms, *c.ms);
    }
  }
}

// The cases show where quotes disappear: a string is bare at the top level and inside arrays,
// while strings and keys inside an object keep their JSON quotes.
TEST(JsonValueText, StringsBareArraysJoinedOthersCompact) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("plain text")", "plain text"},
      {R"(["a", 1, null])", "a, 1, null"},
      {"[]", ""},
      {R"({"a":1})", R"({"a":1})"},
      {R"({ "a" : [1, 2] })", R"({"a":[1,2]})"},
      {"true", "true"},
      {"null", "null"},
      {"2.5", "2.5"},
      {R"([["x", "y"], "z"])", "x, y, z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = json::parse(c.json);
    // Stops here when the case itself is not valid JSON, before the value is dereferenced.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(json_value_text(*value), c.text);
  }
}

TEST(TruncateDisplayText, CutsOnACharacterBoundary) {
  EXPECT_EQ(truncate_display_text(std::nullopt), std::nullopt);
  // Exactly at the limit the text has to come back unchanged, with no "…".
  const std::string exact(4000, 'a');
  EXPECT_EQ(truncate_display_text(exact), exact);

  // 3999 ASCII bytes and a two-byte character: byte 4000 is its second half.
  const std::string split = std::string(3999, 'a') + "é" + "bc";
  // 3999 + 2 + 2 bytes. It confirms that "é" was stored as two bytes, which the case depends on.
  ASSERT_EQ(split.size(), 4003u);
  EXPECT_EQ(truncate_display_text(split), std::string(3999, 'a') + "…");

  // One byte over the limit with nothing to step back over, so the cut stays at 4000.
  const std::string longer(4001, 'b');
  EXPECT_EQ(truncate_display_text(longer), std::string(4000, 'b') + "…");
}

// The last case takes an explicit length of 4 because a string built from the bare literal would
// end at its zero byte. It also sets "~" (0x7E), the last byte kept, beside 0x7F, the first one
// escaped above it.
TEST(EscapeBinaryText, PrintableAndReversible) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"\t", "\\x09"}, {"\xff", "\\xff"}, {"\\", "\\\\"},
      {"abc", "abc"},  {"", ""},          {std::string("a\0~\x7f", 4), "a\\x00~\\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_binary_text(c.bytes), c.text);
  }
}

// Path "b" appears in both documents with different types. The column keeps Int64 from the first
// one, while the second row still holds its text cell, so a column's type does not convert or
// reject later values.
TEST(DocumentsToTable, ColumnsInFirstSeenOrderWithNullGaps) {
  const std::vector<FlatDocument> documents = {
      {{"a", "String", Cell::text("a1")}, {"b", "Int64", Cell::number("1")}},
      {{"b", "String", Cell::text("b2")}, {"c", "Double", Cell::number("2.5")}},
  };
  const ResultPage table = documents_to_table(documents);
  const std::vector<ColumnMeta> columns = {
      {"a", "String", false}, {"b", "Int64", true}, {"c", "Double", true}};
  EXPECT_EQ(table.columns, columns);
  ASSERT_EQ(table.rows.size(), 2u);
  // The first document has no "c", the second no "a"; each gap has to be a null cell at that
  // column's position.
  EXPECT_EQ(table.rows[0], (CellRow{Cell::text("a1"), Cell::number("1"), Cell::null()}));
  EXPECT_EQ(table.rows[1], (CellRow{Cell::null(), Cell::text("b2"), Cell::number("2.5")}));
}

TEST(DocumentsToTable, NumericTypeNamesAndEmptyInput) {
  for (const char* type : {"N", "Int32", "Int64", "Double", "Decimal128"}) {
    SCOPED_TRACE(type);
    const std::vector<FlatDocument> documents = {{{"x", type, Cell::number("1")}}};
    EXPECT_TRUE(documents_to_table(documents).columns.at(0).numeric);
  }
  // Names near the accepted ones, such as "int64" in lower case, must not count as numeric.
  for (const char* type : {"String", "S", "int64", "Bool"}) {
    SCOPED_TRACE(type);
    const std::vector<FlatDocument> documents = {{{"x", type, Cell::text("1")}}};
    EXPECT_FALSE(documents_to_table(documents).columns.at(0).numeric);
  }
  // No documents gives a table without columns or rows, not an error.
  const ResultPage empty = documents_to_table({});
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());
}

// Both fields sit in one document, so this checks duplicates within a row: one column, and the
// earlier value is kept.
TEST(DocumentsToTable, FirstFieldOfARepeatedPathCounts) {
  const std::vector<FlatDocument> documents = {
      {{"x", "String", Cell::text("first")}, {"x", "String", Cell::text("second")}}};
  const ResultPage table = documents_to_table(documents);
  ASSERT_EQ(table.columns.size(), 1u);
  EXPECT_EQ(table.rows.at(0), (CellRow{Cell::text("first")}));
}

}  // namespace
}  // namespace cv
