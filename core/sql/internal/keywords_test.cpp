/*
 * Holds the hash-table keyword lookup to the answers of a plain scan over the keyword list.
 * by_comparison gives the expected answer and in_mixed_case varies the case of the input; exact
 * spellings, hand-picked near misses and random edits then go both to lookup, which reads byte by
 * byte, and to lookup_in, which may load eight bytes at once. Further tests cover the prefilter
 * and the mapping from keyword to statement kind. The tests share no state.
 */
#include "core/sql/internal/keywords.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/sql/token_helpers.hpp"

namespace cv::sql_keywords {
namespace {

// The answer lookup must give: the one spelling that iequals the text.
Keyword by_comparison(std::string_view text) {
  // Index 0 is the empty spelling that stands for none, so the scan starts at 1 and an empty text
  // falls through to none.
  for (std::size_t k = 1; k < kCount; ++k) {
    if (sql_text::iequals(text, kWords[k])) return static_cast<Keyword>(k);
  }
  return none;
}

// Bit i % 16 of the seed decides whether letter i is lowered: 0 changes nothing, 0xFFFF lowers
// every letter, and 0x5555 lowers those at even indexes, so "GO" becomes "gO".
std::string in_mixed_case(std::string_view upper, std::size_t seed) {
  std::string out(upper);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (((seed >> (i % 16)) & 1) != 0 && out[i] >= 'A' && out[i] <= 'Z')
      out[i] = static_cast<char>(out[i] + 32);
  }
  return out;
}

TEST(Keywords, FindsEverySpellingInAnyCase) {
  for (std::size_t k = 1; k < kCount; ++k) {
    SCOPED_TRACE(kWords[k]);
    for (std::size_t seed : {0u, 0xFFFFu, 0x5555u, 0xAAAAu}) {
      const std::string word = in_mixed_case(kWords[k], seed);
      EXPECT_EQ(lookup(word), k);
      // At the end of a buffer (bytes read one by one) and inside one (eight
      // bytes read at once, the rest of the buffer not part of the word).
      const std::string buffer = "x " + word + "_tail_of_the_buffer";
      EXPECT_EQ(lookup_in(buffer, 2, 2 + word.size()), k);
      const std::string tail = "x " + word;
      EXPECT_EQ(lookup_in(tail, 2, tail.size()), k);
    }
  }
}

TEST(Keywords, RejectsNearMisses) {
  // Some of these get past the hash: DEL with bit 5 set equals '_' with bit 5 set, so
  // "SET\x7FCONFIG" lands on the slot of SET_CONFIG and only the packed bytes tell them apart. The
  // spelling ending in ONLX matches a keyword in length and first eight bytes, so only the
  // comparison of the tail rejects it.
  const std::string_view cases[] = {
      "",
      "S",
      "SELEC",
      "SELECTS",
      "SELECT_",
      "_SELECT",
      "SEL ECT",
      "SELECT\x7F",
      "SEL\xC3\xA9"
      "CT",
      std::string_view("S\0LECT", 6),
      "ENDS",
      "EN",
      "GOO",
      "G0",
      "READ_ONLY_",
      "DEFAULT_TRANSACTION_READ_ONLX",
      "DEFAULT_TRANSACTION_READ_ONLYY",
      "ROLLBAC",
      "{ELECT",
      "SELECT\x80",
      // '_' and DEL, '@' and '`', '[' and '{' differ only where ASCII case does.
      "SET\x7F"
      "CONFIG",
      "@ND",
      "{ND",
      "SET`CONFIG",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(lookup(text), by_comparison(text));
    // Eight extra bytes allow a full load even for "S", so the underscores must be masked off for
    // the answers to agree.
    const std::string buffer = std::string(text) + "________";
    if (!text.empty()) {
      EXPECT_EQ(lookup_in(buffer, 0, text.size()), by_comparison(text));
    }
  }
}

TEST(Keywords, AgreesWithComparisonOnRandomWords) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(7);
  const std::string alphabet = "AEIOURSTNDLCBGPWYaeiourstndl_$#@`{\x7F\x80\xC3";
  for (int round = 0; round < 200000; ++round) {
    // Mostly mutations of real keywords, so that hits and near misses abound.
    std::string word(kWords[1 + rng() % (kCount - 1)]);
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size: an insert then appends, while a replacement or erasure
      // does nothing. It also keeps the modulus above zero once a word has been emptied.
      const std::size_t at = rng() % (word.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < word.size()) word[at] = c;
          break;
        case 1:
          word.insert(at, 1, c);
          break;
        default:
          if (at < word.size()) word.erase(at, 1);
          break;
      }
    }
    if (rng() % 2 == 0) word = in_mixed_case(word, rng());
    const Keyword expected = by_comparison(word);
    ASSERT_EQ(lookup(word), expected) << word;
    // Zero to eight trailing bytes put short words on both sides of the eight-byte limit in
    // lookup_in.
    const std::string buffer = word + std::string(rng() % 9, 'z');
    ASSERT_EQ(lookup_in(buffer, 0, word.size()), expected) << word;
  }
}

TEST(Keywords, PrefilterPassesEveryKeywordItNames) {
  static constexpr Prefilter kFilter = {"SELECT", "GO", "DEFAULT_TRANSACTION_READ_ONLY"};
  const std::string script = "select Go default_transaction_read_only SELEC gO_ xselect";
  EXPECT_TRUE(kFilter.may_be(script, 0, 6));
  EXPECT_TRUE(kFilter.may_be(script, 7, 9));
  EXPECT_TRUE(kFilter.may_be(script, 10, 39));
  // The filter knows the lengths 2, 6 and 29, so these words of 5, 3 and 7 bytes fail on length
  // before their first byte is read.
  EXPECT_FALSE(kFilter.may_be(script, 40, 45));  // length of no keyword starting with S
  EXPECT_FALSE(kFilter.may_be(script, 46, 49));
  EXPECT_FALSE(kFilter.may_be(script, 50, 57));  // no keyword starts with x
}

TEST(Keywords, StatementKindsFollowTheLeadingWordTable) {
  for (std::size_t k = 1; k < kCount; ++k) {
    SCOPED_TRACE(kWords[k]);
    EXPECT_EQ(statement_kind_of(static_cast<Keyword>(k)),
              keyword_statement_kind(in_mixed_case(kWords[k], 0x3333)));
  }
  EXPECT_EQ(statement_kind_of(none), StatementKind::other);
  // Fixed expectations are needed besides the loop, which would also pass if both functions agreed
  // on a wrong kind.
  EXPECT_EQ(keyword_statement_kind("select"), StatementKind::select);
  EXPECT_EQ(keyword_statement_kind("Vacuum"), StatementKind::alter);
  EXPECT_EQ(keyword_statement_kind("WHERE"), StatementKind::other);
  EXPECT_EQ(keyword_statement_kind(""), StatementKind::other);
}

}  // namespace
}  // namespace cv::sql_keywords
