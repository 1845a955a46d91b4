/*
 * Pins down how declared type names are reduced and classified, mostly through tables of inputs
 * and expected results. The reductions are tested on their own first, then the text test that
 * builds on one of them, then the integer bounds with the comparison that uses them, and last the
 * enum and set labels. Many rows sit on a boundary, such as an unclosed wrapper or an empty name,
 * so a change to a cut or a trim shows up here.
 */
#include "core/sql/type_names.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace cv {
namespace {

// Shared by the tests of the three reductions, which map one text to another.
struct TextCase {
  std::string_view input;
  std::string_view expected;
};

// "(x)" gives an empty name because the cut falls at position 0. The last row shows that the first
// bracket wins, wherever it stands: "map[varchar]int" loses everything from "[" on.
TEST(LowerBaseTypeName, CutsTrimsAndLowerCases) {
  constexpr TextCase cases[] = {
      {"NUMBER(10,2)", "number"},
      {"  Character Varying(20)  ", "character varying"},
      {"int[]", "int"},
      {"(x)", ""},
      {"", ""},
      {"VARCHAR", "varchar"},
      {"TIMESTAMP WITH TIME ZONE", "timestamp with time zone"},
      {"\xc2\xa0Text\xe3\x80\x80", "text"},          // Unicode blanks trimmed too
      {"\xc3\x89TAT", "\xc3\x89tat"},                 // only ASCII letters change
      {"map[varchar]int", "map"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(lower_base_type_name(c.input), c.expected);
  }
}

TEST(BaseTypeName, CutsAtAngleBlankOrParenthesisAndUpperCases) {
  constexpr TextCase cases[] = {
      {"ARRAY<INT64>", "ARRAY"},
      {"struct<a int64>", "STRUCT"},
      {"NUMERIC(10, 2)", "NUMERIC"},
      {"  string  ", "STRING"},
      {"bignumeric", "BIGNUMERIC"},
      {"", ""},
      {"   ", ""},
      {"int[]", "INT[]"},  // "[" is no cut here
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(base_type_name(c.input), c.expected);
  }
}

// A text that is just the opening, like "Nullable(", has nothing to unwrap and must come back
// whole. "Nullable(Nullable(Int8))" loses one layer, as the wrapper is not removed in a loop.
TEST(StripClickHouseTypeWrappers, RemovesEachWrapperOnceInOrder) {
  constexpr TextCase cases[] = {
      {"LowCardinality(Nullable(String))", "String"},
      {"Nullable(Int32)", "Int32"},
      {"Nullable(LowCardinality(String))", "LowCardinality(String)"},
      {" LowCardinality( String ) ", "String"},
      {"Nullable( DateTime64(3) )", "DateTime64(3)"},
      {"Nullable(Nullable(Int8))", "Nullable(Int8)"},
      {"LowCardinality(", "LowCardinality("},
      {"Nullable(", "Nullable("},
      {"LowCardinality(String", "LowCardinality(String"},
      {"nullable(Int32)", "nullable(Int32)"},  // the wrapper names keep their case
      {"Array(Nullable(String))", "Array(Nullable(String))"},
      {"  UUID ", "UUID"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(strip_clickhouse_type_wrappers(c.input), c.expected);
  }
}

// The whole reduced name has to match: "character varying" is text, but "character varying x" and
// "char varying" are not. "text[]" is accepted, because the cut at "[" removes the array mark.
TEST(IsTextType, AcceptsExactlyTheTextBaseNames) {
  struct Case {
    std::string_view type;
    bool text;
  };
  constexpr Case cases[] = {
      {" varchar(255) ", true},     {"VARCHAR", true},         {"character varying(40)", true},
      {"text[]", true},              {"set('a','b')", true},    {"enum('x')", true},
      {"NVARCHAR2(10)", true},       {"mediumtext", true},      {"bpchar", true},
      {"name", true},                {"citext", true},          {"tinytext", true},
      {"varbinary(16)", false},      {"json", false},           {"uuid", false},
      {"string", false},             {"character varying x", false}, {"texts", false},
      {"", false},                   {"char varying", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(is_text_type(c.type), c.text);
  }
}

// Covers both ends of the range: "int unsigned" passes int at the top (4294967295 over
// 2147483647), while tinyint passes its unsigned form at the bottom. "text" has no bounds and
// gives false.
TEST(IntegerTypeWider, HoldsWhereTheFromTypesBoundsPassTheTargets) {
  struct Case {
    std::string_view from, to;
    bool wider;
  };
  const Case cases[] = {
      {"bigint", "int", true},
      {"int(11)", "bigint(20)", false},
      {"int", "integer", false},
      {"int unsigned", "int", true},
      {"tinyint", "tinyint unsigned", true},
      {"smallint unsigned", "int", false},
      {"int8", "int4", true},
      {"bigint unsigned", "bigint", true},
      {"text", "int", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(integer_type_wider(c.from, c.to), c.wider) << c.from << " -> " << c.to;
  }
  // The display width 4 must not affect the bounds, and the sign word counts in upper case too.
  EXPECT_EQ(integer_type_bounds("TINYINT(4) UNSIGNED"), (std::pair<std::string, std::string>("0", "255")));
  EXPECT_EQ(integer_type_bounds("numeric(10)"), std::nullopt);
}

// In the second row the comma within 'x,y' does not split the label, and the final '' is an empty
// label, not an escaped quote, because ")" follows it. The third row has parentheses as labels and
// text after the list.
TEST(TypeNames, QuotedTypeLabels) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"enum('a','b')", {"a", "b"}},
      {"set('it''s','x,y','')", {"it's", "x,y", ""}},
      {"enum('(', ')') character set utf8mb4", {"(", ")"}},
      {"int(11)", {}},
  };
  for (const auto& [type, labels] : cases) EXPECT_EQ(quoted_type_labels(type), labels) << type;
}

}  // namespace
}  // namespace cv
