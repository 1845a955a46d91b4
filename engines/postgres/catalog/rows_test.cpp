// Typed reads of catalog text rows and the text form of arrays.
#include "engines/postgres/catalog/rows.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "engines/postgres/catalog/text.hpp"

namespace cv::postgres::catalog {
namespace {

using Items = std::vector<std::optional<std::string>>;

// The cases compare the complete optional, so an empty array (a list with no items) and refused
// text (no list) count as different results.
TEST(ParsePgArray, ReadsTheServersTextForm) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<Items> expected;
  };
  const Case cases[] = {
      {"empty", "{}", Items{}},
      {"plain items", "{a,b}", Items{"a", "b"}},
      {"quoted items with escapes", R"({"x y","a,b","q\"t","b\\s",""})",
       Items{"x y", "a,b", "q\"t", "b\\s", ""}},
      {"NULL items in any case, quoted NULL is text", R"({NULL,null,"NULL"})",
       Items{std::nullopt, std::nullopt, "NULL"}},
      {"numbers", "{1,-2,30}", Items{"1", "-2", "30"}},
      {"bounds decoration", "[0:1]={7,8}", Items{"7", "8"}},
      {"blanks around items", "{ a , b }", Items{"a", "b"}},
      {"not an array", "a,b", std::nullopt},
      {"unterminated quote", R"({"a)", std::nullopt},
      {"missing brace", "{a,b", std::nullopt},
      {"text after the array", "{a}x", std::nullopt},
      {"nested arrays are not read", "{{1,2},{3,4}}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pg_array(c.text), c.expected);
  }
}

// The readers address the row by position: 0 is a boolean, 1 is NULL, 2 and 4 are integers, 3 is
// plain text, 5 is an array with a NULL element and 6 is a float. Index 99 lies past the end.
TEST(RowReaders, RequiredColumnsRefuseNullAndOtherForms) {
  const TextRow row = {std::string("t"),       std::nullopt,      std::string("12"),
                       std::string("x"),       std::string("-3"), std::string("{1,NULL}"),
                       std::string("Infinity")};
  EXPECT_EQ(bool_at(row, 0), Result<bool>(true));
  EXPECT_FALSE(bool_at(row, 1));
  EXPECT_EQ(opt_bool_at(row, 1), Result<std::optional<bool>>(std::nullopt));
  EXPECT_FALSE(bool_at(row, 2));
  EXPECT_EQ(int_at(row, 2), Result<std::int64_t>(12));
  EXPECT_FALSE(int_at(row, 3));
  // "-3" is a valid integer, as int_at shows below, but it lies outside the unsigned range of an
  // oid.
  EXPECT_FALSE(oid_at(row, 4));
  EXPECT_EQ(int_at(row, 4), Result<std::int64_t>(-3));
  EXPECT_FALSE(text_at(row, 1));
  EXPECT_FALSE(text_at(row, 99));
  EXPECT_EQ(opt_text_at(row, 99), std::nullopt);
  // The array itself parses; it is the NULL element that makes the read fail.
  EXPECT_FALSE(opt_int_array_at(row, 5));
  EXPECT_EQ(opt_int_array_at(row, 1),
            Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));
  Result<std::optional<double>> infinity = opt_float_at(row, 6);
  // Both layers are checked, the read and then the presence of a value, because the next line
  // dereferences twice.
  ASSERT_TRUE(infinity && *infinity);
  EXPECT_TRUE(std::isinf(**infinity));
  const Result<bool> failed = bool_at(row, 1);
  EXPECT_EQ(failed.error().kind, ErrorKind::internal);
  EXPECT_EQ(failed.error().message, "The server's answer to a catalog query could not be read.");
}

// Trailing white space is replaced by a single line feed, Unicode blanks such as U+00A0 included,
// and empty text still gains one.
TEST(FinishDefinition, EndsWithExactlyOneLineFeed) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"CREATE INDEX i ON t (a);", "CREATE INDEX i ON t (a);\n"},
      {"x;\n\n  \t\n", "x;\n"},
      {"x;\u00A0\u3000\r\n", "x;\n"},
      {"", "\n"},
      {"tail \xE3\x80", "tail \xE3\x80\n"},  // a cut character is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(finish_definition(c.text), c.expected);
  }
}

TEST(CutText, CutsOnACharacterBoundary) {
  EXPECT_EQ(cut_text(std::string(4000, 'a'), 4000), std::string(4000, 'a'));
  // The limit counts the kept text and not the added ellipsis, so the result is longer than 4000
  // bytes.
  EXPECT_EQ(cut_text(std::string(5000, 'a'), 4000), std::string(4000, 'a') + "\u2026");
  // A three-byte character across byte 4000 moves the cut to its first byte.
  const std::string text = std::string(3998, 'a') + "\u20AC" + "bbb";
  // The euro sign fills bytes 3998 to 4000 counted from zero. A cut at 4000 would keep two of its
  // three bytes, so the cut moves back to 3998.
  EXPECT_EQ(cut_text(text, 4000), std::string(3998, 'a') + "\u2026");
}

TEST(QuoteName, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(quote_name("orders"), "orders");
  EXPECT_EQ(quote_name("Order"), "\"Order\"");
  // A lower-case name still needs quotes when it is a reserved word.
  EXPECT_EQ(quote_name("order"), "\"order\"");
  EXPECT_EQ(quote_name("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace cv::postgres::catalog
