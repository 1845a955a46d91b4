/*
 * Checks the cell readers on one shared row and on tables of single-cell rows. The shared row
 * holds a text, a NULL and an empty text, and indexes past its end stand for missing columns. Each
 * table entry is wrapped in a row of its own and read at index 0.
 */
#include "core/catalog_rows.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// Index 0 is a text, 1 a NULL, 2 an empty text; 3 and above are past the end.
const CatalogRow kRow = {std::string("users"), std::nullopt, std::string("")};

TEST(CatalogRows, TextReadsNullPastEndAndEmptyApart) {
  EXPECT_EQ(row_text(kRow, 0), "users");
  EXPECT_EQ(row_text(kRow, 1), std::nullopt);
  // The explicit optional tells an empty text apart from no value, a difference row_text_or_empty
  // gives up below.
  EXPECT_EQ(row_text(kRow, 2), std::optional<std::string>(""));
  EXPECT_EQ(row_text(kRow, 3), std::nullopt);
  EXPECT_EQ(row_text({}, 0), std::nullopt);

  EXPECT_EQ(row_text_or_empty(kRow, 0), "users");
  EXPECT_EQ(row_text_or_empty(kRow, 1), "");
  EXPECT_EQ(row_text_or_empty(kRow, 2), "");
  EXPECT_EQ(row_text_or_empty(kRow, 3), "");
}

TEST(CatalogRows, IntCutsAtTheDotTrimsAndTakesOneSign) {
  struct Case {
    const char* cell;
    std::optional<std::int64_t> expected;
  };
  // The two limits of the 64-bit range parse, and one step beyond either gives no value. " -8 .5"
  // depends on cutting before trimming.
  const Case cases[] = {
      {"42", 42},
      {" 42 ", 42},
      {"\t42\n", 42},
      {"7.999", 7},
      {"12.75", 12},
      {"-3.9", -3},
      {"+5", 5},
      {"-0", 0},
      {" -8 .5", -8},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"1e5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".5", std::nullopt},
      {"4 2", std::nullopt},
      {"0x10", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const CatalogRow row = {std::string(c.cell)};
    EXPECT_EQ(row_int(row, 0), c.expected);
  }
  // NULL and past the end give the same answer as a text that is no number.
  EXPECT_EQ(row_int(kRow, 1), std::nullopt);
  EXPECT_EQ(row_int(kRow, 9), std::nullopt);
}

TEST(CatalogRows, BoolAcceptsFiveWordsInAnyCase) {
  struct Case {
    const char* cell;
    bool expected;
  };
  // " true" and "true " are false because nothing is trimmed; "TRUEX" and "10" because the whole
  // cell must match.
  const Case cases[] = {
      {"t", true},      {"y", true},      {"Yes", true}, {"TRUE", true},   {"true", true},
      {"tRuE", true},   {"1", true},      {"Y", true},   {"on", false},    {"2", false},
      {"false", false}, {"0", false},     {"", false},   {" true", false}, {"true ", false},
      {"yes!", false},  {"TRUEX", false}, {"10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    const CatalogRow row = {std::string(c.cell)};
    EXPECT_EQ(row_bool(row, 0), c.expected);
  }
  EXPECT_FALSE(row_bool(kRow, 1));
  EXPECT_FALSE(row_bool(kRow, 5));
}

}  // namespace
}  // namespace cv
