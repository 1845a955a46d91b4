/*
 * Checks the quoting and literal forms, the reserved word lookup and the identifier check against
 * fixed inputs and results. The forms are tested through tables of FormCase: a loop calls the
 * function stored in each row and compares the returned text exactly. kWords is the reserved list
 * behind the lookup, the list check and the identifier rules, so a change to it touches all three
 * tests. The tables are constant, so the tests do not depend on their order.
 */
#include "core/dialect/forms.hpp"

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace cv {
namespace {

using Form = std::string (*)(std::string_view);

struct FormCase {
  const char* name;
  Form form;
  // A view with its own length, so that a row can hold NUL bytes: a plain C string would end at
  // the first one and leave the control character rows empty.
  std::string_view input;
  std::string_view expected;
};

// Every quoting form on the characters it escapes; replacements never stack.
constexpr FormCase kFormCases[] = {
    {"double empty", quote_identifier_double, "", R"("")"},
    {"double plain", quote_identifier_double, "orders", R"("orders")"},
    {"double inner quote", quote_identifier_double, R"(a"b)", R"("a""b")"},
    {"double keeps backslash", quote_identifier_double, R"(a\b)", R"("a\b")"},
    {"backtick inner backtick", quote_identifier_backtick, "a`b", "`a``b`"},
    {"backtick keeps backslash", quote_identifier_backtick, R"(a\b)", R"(`a\b`)"},
    {"backtick escaped backtick", quote_identifier_backtick_escaped, "a`b", R"(`a\`b`)"},
    {"backtick escaped backslash", quote_identifier_backtick_escaped, R"(a\b)", R"(`a\\b`)"},
    {"backtick escaped both", quote_identifier_backtick_escaped, R"(\`)", R"(`\\\``)"},
    {"bracket closing doubled", quote_identifier_bracket, "a]b", "[a]]b]"},
    {"bracket opening single", quote_identifier_bracket, "a[b", "[a[b]"},
    {"json plain", quote_identifier_json, "orders", R"("orders")"},
    {"json quote and backslash", quote_identifier_json, R"(a"b\c)", R"("a\"b\\c")"},
    {"json named controls", quote_identifier_json, "\b\f\n\r\t", R"("\b\f\n\r\t")"},
    {"json other controls", quote_identifier_json, std::string_view("\x00\x01\x1f", 3),
     R"("\u0000\u0001\u001f")"},
    {"json keeps del and unicode", quote_identifier_json, "\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
    {"single inner quote", string_literal_single, "it's", "'it''s'"},
    {"single keeps backslash", string_literal_single, R"(a\b)", R"('a\b')"},
    {"backslash quote and backslash", string_literal_backslash, R"(it's a\b)", R"('it''s a\\b')"},
    {"backslash quote form", string_literal_backslash_quote, R"(it's a\b)", R"('it\'s a\\b')"},
    {"backslash quote form backslash before quote", string_literal_backslash_quote, R"(\')",
     R"('\\\'')"},
};

// The rows with a backslash right before a quote show that escapes do not stack: \' must become
// \\\', whereas escaping the quote first and the backslashes after it would double the added
// backslash too.
TEST(QuotingForms, EscapeTheirSpecialCharacters) {
  for (const FormCase& c : kFormCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.form(c.input), c.expected);
  }
}

// A quoted key-store argument must stay on one line, whatever the key holds.
constexpr FormCase kRedisCases[] = {
    {"plain", quote_identifier_redis, "user:1", R"("user:1")"},
    {"empty", quote_identifier_redis, "", R"("")"},
    {"quote and backslash", quote_identifier_redis, R"(a"b\c)", R"("a\"b\\c")"},
    {"line feed", quote_identifier_redis, "a\nb", R"("a\nb")"},
    {"carriage return", quote_identifier_redis, "a\r\nFLUSHALL", R"("a\r\nFLUSHALL")"},
    {"tab", quote_identifier_redis, "a\tb", R"("a\x09b")"},
    {"nul and escape", quote_identifier_redis, std::string_view("\x00\x1b", 2), R"("\x00\x1b")"},
    {"del", quote_identifier_redis, "\x7f", R"("\x7f")"},
    {"unicode unchanged", quote_identifier_redis, "caf\xc3\xa9 \xe2\x80\xa8",
     "\"caf\xc3\xa9 \xe2\x80\xa8\""},
};

TEST(QuotingForms, RedisArgumentNeverSpansLines) {
  for (const FormCase& c : kRedisCases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = c.form(c.input);
    EXPECT_EQ(quoted, c.expected);
    // Checked apart from the expected text, so that a row whose `expected` holds a raw line break
    // by mistake still fails.
    EXPECT_EQ(quoted.find_first_of("\n\r"), std::string::npos);
  }
}

// Every value must give a valid literal: no raw control character remains.
constexpr FormCase kBigQueryCases[] = {
    {"quote and backslash", string_literal_bigquery, R"(it's a\b)", R"('it\'s a\\b')"},
    {"line feed", string_literal_bigquery, "a\nb", R"('a\nb')"},
    {"carriage return", string_literal_bigquery, "a\r\nb", R"('a\r\nb')"},
    {"tab", string_literal_bigquery, "a\tb", R"('a\tb')"},
    {"other c0 controls", string_literal_bigquery, std::string_view("\x00\x07\x1f", 3),
     R"('\x00\x07\x1f')"},
    {"del", string_literal_bigquery, "\x7f", R"('\x7f')"},
    {"c1 control", string_literal_bigquery, "a\xc2\x85z", R"('a\u0085z')"},
    {"latin letters unchanged", string_literal_bigquery, "\xc2\xa0\xc3\xa9", "'\xc2\xa0\xc3\xa9'"},
    {"lone lead byte at end", string_literal_bigquery, "a\xc2", "'a\xc2'"},
};

TEST(QuotingForms, BigQueryLiteralEscapesEveryControlCharacter) {
  for (const FormCase& c : kBigQueryCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.form(c.input), c.expected);
  }
}

// Must stay sorted and in lower case for the binary search in is_reserved_word. The longest word
// has 23 letters, within the limit of 32.
constexpr std::array<std::string_view, 4> kWords = {"and", "select", "semanticsimilaritytable",
                                                    "user"};

TEST(ReservedWords, MatchIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(is_reserved_word("select", kWords));
  EXPECT_TRUE(is_reserved_word("SELECT", kWords));
  EXPECT_TRUE(is_reserved_word("Select", kWords));
  EXPECT_TRUE(is_reserved_word("SemanticSimilarityTable", kWords));
  // The search for "selec" stops at "select" and the one for "selects" at
  // "semanticsimilaritytable"; in both cases only the equality test refuses the name.
  EXPECT_FALSE(is_reserved_word("selec", kWords));
  EXPECT_FALSE(is_reserved_word("selects", kWords));
  EXPECT_FALSE(is_reserved_word("", kWords));
  // A non-ASCII letter is never folded onto an ASCII one.
  EXPECT_FALSE(is_reserved_word("us\xc3\xa9r", kWords));
  // Longer than kLongestReservedWord, so the answer must come before the fixed buffer is written.
  EXPECT_FALSE(is_reserved_word(std::string(40, 'a'), kWords));
}

// Each refused list breaks one rule alone: the repeated words fail because the order is strict,
// and the empty word stands first, where the order would allow it.
TEST(ReservedWords, ListCheckRefusesUnsortedUpperCaseAndEmptyWords) {
  constexpr std::array<std::string_view, 2> unsorted = {"user", "and"};
  constexpr std::array<std::string_view, 2> repeated = {"and", "and"};
  constexpr std::array<std::string_view, 1> upper = {"And"};
  constexpr std::array<std::string_view, 2> empty = {"", "and"};
  EXPECT_TRUE(is_valid_reserved_list(kWords));
  EXPECT_FALSE(is_valid_reserved_list(unsorted));
  EXPECT_FALSE(is_valid_reserved_list(repeated));
  EXPECT_FALSE(is_valid_reserved_list(upper));
  EXPECT_FALSE(is_valid_reserved_list(empty));
}

// Neither class takes "_" or capitals, so "a_b" and "aB" need quotes under these rules.
constexpr bool lower_first(char c) { return dialect_text::lower(c); }
constexpr bool lower_or_digit(char c) { return dialect_text::lower(c) || dialect_text::digit(c); }

TEST(IdentifierRules, EmptyClassAndReservedWordsAskForQuotes) {
  constexpr IdentifierRules rules{lower_first, lower_or_digit, kWords};
  struct Case {
    std::string_view name;
    bool needs;
  };
  // "user" fits both classes and is stopped by the reserved list alone, while "USER" already fails
  // at its first letter. "1a" needs quotes and "a1" does not, as a digit is allowed only after the
  // first character.
  constexpr Case cases[] = {
      {"", true},     {"orders", false}, {"a1", false},         {"1a", true},
      {"aB", true},   {"Ab", true},      {"a_b", true},         {"user", true},
      {"USER", true}, {"users", false},  {"caf\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(needs_quoting_by_rules(c.name, rules), c.needs);
  }
}

}  // namespace
}  // namespace cv
