// The token helpers of the statement classifiers.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "core/sql/classify.hpp"
#include "core/sql/token_helpers.hpp"

namespace cv {
namespace {

// The order of tokenize_sql is kept, so an index in the tests below counts significant tokens
// alone. In "SELECT (SELECT 1)" the inner SELECT is number 2, after SELECT and the parenthesis;
// the blanks do not shift it.
std::vector<Token> significant(std::string_view script, Flavor flavor) {
  std::vector<Token> out;
  for (const Token& t : tokenize_sql(script, flavor)) {
    if (is_significant(t)) out.push_back(t);
  }
  return out;
}

// The position of the first "(" among `tokens`.
std::size_t first_open_paren(std::span<const Token> tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == TokenKind::open_paren) return i;
  }
  // With no parenthesis the result is one past the last index, so it must not be used to read a
  // token.
  return tokens.size();
}

// The whole word has to match, in either letter case: "Upsert" is found, but "SELECTS" is not
// taken for SELECT. An unknown or empty word falls back to StatementKind::other.
TEST(TokenHelpers, KeywordStatementKind) {
  const struct {
    std::string_view word;
    StatementKind kind;
  } cases[] = {
      {"select", StatementKind::select},
      {"WITH", StatementKind::select},
      {"vacuum", StatementKind::alter},
      {"Upsert", StatementKind::merge},
      {"desc", StatementKind::explain},
      {"DO", StatementKind::call},
      {"release", StatementKind::transaction},
      {"UNKNOWN", StatementKind::other},
      {"", StatementKind::other},
      {"SELECTS", StatementKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(keyword_statement_kind(c.word), c.kind);
  }
}

// `n` is a token index, not a byte offset. A leading EXPLAIN or EXPLAIN ANALYZE hands the verb
// position to the next word, but EXPLAIN in mid-statement does not: token 3 of "SELECT 1 EXPLAIN
// SELECT" is refused. An index past the end gives false.
TEST(TokenHelpers, IsVerbPosition) {
  const struct {
    std::string_view script;
    std::size_t n;
    bool expected;
  } cases[] = {
      {"SELECT 1", 0, true},
      {"1", 0, false},
      {"EXPLAIN SELECT 1", 1, true},
      {"explain analyze select 1", 2, true},
      {"EXPLAIN VERBOSE SELECT 1", 2, false},
      {"SELECT (SELECT 1)", 2, true},
      {"SELECT (1)", 2, false},
      {"SELECT a", 1, false},
      {"SELECT 1 EXPLAIN SELECT", 3, false},
      {"SELECT 1", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::vector<Token> tokens = significant(c.script, Flavor::postgres);
    EXPECT_EQ(is_verb_position(c.script, tokens, c.n), c.expected);
  }
}

// A lone BEGIN and a BEGIN followed by a semicolon both give no second word, as a semicolon is not
// a word.
TEST(TokenHelpers, SecondWordUpper) {
  EXPECT_EQ(second_word_upper("begin tran", significant("begin tran", Flavor::sqlserver)), "TRAN");
  EXPECT_EQ(second_word_upper("BEGIN;", significant("BEGIN;", Flavor::sqlserver)), std::nullopt);
  EXPECT_EQ(second_word_upper("BEGIN", significant("BEGIN", Flavor::sqlserver)), std::nullopt);
}

TEST(TokenHelpers, IsCypherAdminWord) {
  EXPECT_TRUE(is_cypher_admin_word("INDEX"));
  EXPECT_TRUE(is_cypher_admin_word("CONSTRAINT"));
  EXPECT_FALSE(is_cypher_admin_word("index"));
  EXPECT_FALSE(is_cypher_admin_word("NODE"));
}

// A missing argument counts as empty, and so does an object whose call is never closed, while an
// empty array, a name and a nested object do not. What follows the first argument has no effect.
TEST(TokenHelpers, FirstArgumentIsEmpty) {
  const struct {
    std::string_view script;
    bool expected;
  } cases[] = {
      {"db.c.deleteMany({})", true},
      {"db.c.deleteMany()", true},
      {"db.c.updateMany( {} , {$set: {a: 1}})", true},
      {"db.c.deleteMany({}, {w: 1})", true},
      {"db.c.deleteMany({ })", true},
      {"db.c.deleteMany({\t\n})", true},
      {"db.c.deleteMany({ /* c */ })", true},
      {"db.c.deleteMany({}", true},
      {"db.c.deleteMany({a: 1})", false},
      {"db.c.deleteMany(filter)", false},
      {"db.c.deleteMany([])", false},
      {"db.c.deleteMany({{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::vector<Token> tokens = significant(c.script, Flavor::mongodb);
    EXPECT_EQ(first_argument_is_empty(c.script, tokens, first_open_paren(tokens)), c.expected);
    // The same answer when blanks and comments are among the tokens.
    const std::vector<Token> all = tokenize_sql(c.script, Flavor::mongodb);
    // A parenthesis index belongs to the list it was found in, so it is looked up again for the
    // unfiltered tokens.
    EXPECT_EQ(first_argument_is_empty(c.script, all, first_open_paren(all)), c.expected);
  }
  const std::string_view script = "db.c.deleteMany({})";
  // 99 lies beyond the token list; the helper has to test the index before it reads a token.
  EXPECT_FALSE(first_argument_is_empty(script, significant(script, Flavor::mongodb), 99));
}

TEST(TokenHelpers, HasOutputStage) {
  const struct {
    std::string_view script;
    bool expected;
  } cases[] = {
      {"[{$out: 'x'}]", true},
      {"[{$merge: 'x'}]", true},
      {"[{\"$out\": 'x'}]", true},
      {"[{'$out': 'x'}]", true},
      {"[{`$merge`: 'x'}]", true},
      {"[{\"\\u0024out\": 'x'}]", true},
      {"[{\"\\u{24}merge\": 'x'}]", true},
      {"[{'\\x24out': 'x'}]", true},
      {"[{'\\$out': 'x'}]", true},
      {"[{$match: {}}]", false},
      {"[{'$outx': 1}]", false},
      {"[{'$ou': 1}]", false},
      {"[{'\\u00': 1}]", false},
      {"[{'out': 1}]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(has_output_stage(c.script, significant(c.script, Flavor::mongodb)), c.expected);
  }
}

TEST(TokenHelpers, TokenIsWord) {
  const std::string_view script = "select \"select\" selects";
  const std::vector<Token> tokens = significant(script, Flavor::postgres);
  // This must hold before tokens[2] is read below. The quoted name is a token of another kind, so
  // it does not pass for the keyword although it spells select.
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_TRUE(token_is_word(script, tokens[0], "SELECT"));
  EXPECT_TRUE(token_is_word(script, tokens[0], "select"));
  EXPECT_FALSE(token_is_word(script, tokens[1], "SELECT"));
  EXPECT_FALSE(token_is_word(script, tokens[2], "SELECT"));
}

TEST(TokenHelpers, MethodCallNames) {
  const std::string_view script = "db.c.find({}).limit(5).x";
  const std::vector<Token> tokens = significant(script, Flavor::mongodb);
  const auto calls = method_call_names(script, tokens);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "find");
  // The second member is an index into `tokens`, so the byte offset is read through the token:
  // "db.c." fills bytes 0 to 4 and find 5 to 8, which puts the parenthesis at 9. The trailing x
  // has no parenthesis and gives no entry.
  EXPECT_EQ(tokens[calls[0].second].kind, TokenKind::open_paren);
  EXPECT_EQ(tokens[calls[0].second].start, 9u);
  EXPECT_EQ(calls[1].first, "limit");
  EXPECT_EQ(tokens[calls[1].second].start, 19u);
}

}  // namespace
}  // namespace cv
