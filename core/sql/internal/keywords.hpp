// The keywords that the splitter and the classifiers look for, each
// recognised once per word token by a small hash table instead of being
// compared against every candidate spelling in turn.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "core/text.hpp"
#include "core/sql/statement_kind.hpp"

namespace cv::sql_keywords {

using Keyword = std::uint8_t;

// Not a keyword (or not a word at all).
inline constexpr Keyword none = 0;

// Upper case, each once; index 0 stands for none. Order is free.
// clang-format off
inline constexpr std::string_view kWords[] = {
    "",
    "ABORT", "AGGREGATE", "ALIAS", "ALTER", "ANALYSE", "ANALYZE", "APPLY", "BATCH", "BEGIN", "CALL",
    "CASE", "CLUSTER", "COMMENT", "COMMIT", "COMPOSITE", "CONSISTENCY", "CONSTRAINT",
    "CONVERSATION", "COPY", "CREATE", "CURRENT", "CURRENT_USER", "DATABASE", "DEALLOCATE",
    "DECLARE", "DEFAULT", "DEFAULT_TRANSACTION_READ_ONLY", "DEFINER", "DELETE", "DENY", "DESC",
    "DESCRIBE", "DIALOG", "DISTRIBUTED", "DO", "DROP", "EDITIONABLE", "EDITIONING", "ELSE",
    "ENABLE", "END", "EVENT", "EXEC", "EXECUTE", "EXPAND", "EXPLAIN", "EXTENDED", "FOR", "FOREACH",
    "FORMAT", "FULLTEXT", "FUNCTION", "GLOBAL", "GO", "GRANT", "IF", "INDEX", "INSERT", "INTO",
    "LIBRARY", "LIST", "LOAD", "LOOKUP", "LOOP", "MERGE", "NAME", "NONEDITIONABLE", "OR", "PACKAGE",
    "PAGING", "PARTITIONS", "PASSWORD", "PERSIST", "PERSIST_ONLY", "POINT", "PROC", "PROCEDURE",
    "RANGE", "READ", "READONLY", "READ_ONLY", "REALLOCATE", "REFRESH", "REINDEX", "RELEASE",
    "REMOVE", "RENAME", "REPEAT", "REPLACE", "RESET", "REVOKE", "ROLE", "ROLLBACK", "SAVE",
    "SAVEPOINT", "SELECT", "SERIAL", "SERVER", "SET", "SETTING", "SET_CONFIG", "SHOW", "START",
    "STATEMENT", "STOP", "SUPER_READ_ONLY", "TABLE", "TEMP", "TEMPORARY", "TERMINATE", "TEXT",
    "THEN", "TO", "TRACING", "TRAN", "TRANSACTION", "TRANSACTION_READ_ONLY", "TRIGGER", "TRUNCATE",
    "TX_READ_ONLY", "TYPE", "UPDATE", "UPSERT", "USE", "USER", "VACUUM", "VALUES", "VECTOR",
    "VERBOSE", "WHERE", "WHILE", "WITH", "WORK", "WRITE", "AND", "AS", "ATOMIC", "BY", "DISTINCT",
    "FROM", "NOT", "RETURN", "STAGE", "WHEN", "XA",
};
// clang-format on
inline constexpr std::size_t kCount = std::size(kWords);
static_assert(kCount <= 256, "keywords are numbered in one byte");

// The keyword spelled `upper`; a spelling that is not in the list does not
// compile.
consteval Keyword id(std::string_view upper) {
  for (std::size_t k = 1; k < kCount; ++k) {
    if (kWords[k] == upper) return static_cast<Keyword>(k);
  }
  throw "not a keyword";
}

// A keyword named in source text, checked at compile time: lets rules keep
// spelling their words (`t.word(i, "SELECT")`) while comparing numbers.
struct Kw {
  consteval Kw(const char* upper) : value(id(upper)) {}  // NOLINT: implicit on purpose
  Keyword value;
};

// Whether `word` is one of `keywords`.
inline bool is_one_of(Keyword word, std::initializer_list<Kw> keywords) {
  for (const Kw k : keywords) {
    if (word == k.value) return true;
  }
  return false;
}

namespace detail {

inline constexpr std::size_t kSlots = 1024;
inline constexpr std::size_t kMaxLength = 29;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Each byte of `x` upper-cased as sql_text::ascii_upper does: only a-z change.
constexpr std::uint64_t upper8(std::uint64_t x) {
  const std::uint64_t low7 = x & ~kHighBits;
  const std::uint64_t from_a = low7 + 0x1F1F1F1F1F1F1F1Full;  // bit 7 where low7 >= 'a'
  const std::uint64_t past_z = low7 + 0x0505050505050505ull;  // bit 7 where low7 > 'z'
  const std::uint64_t lower = from_a & ~past_z & ~x & kHighBits;
  return x ^ (lower >> 2);
}

// The first (up to) eight bytes of `text`, first byte lowest, upper-cased.
constexpr std::uint64_t pack(std::string_view text) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < text.size() && i < 8; ++i) {
    x |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  }
  return upper8(x);
}

// A word hashes by its length and its first eight bytes with bit 5 set in
// each, which folds ASCII case: a text and the keyword it spells ignoring
// case always hash alike. `folded` has kFold applied before the bytes past
// the word (or past the eighth) were cleared.
inline constexpr std::uint64_t kFold = 0x2020202020202020ull;
constexpr std::size_t hash(std::uint64_t folded, std::size_t length) {
  return static_cast<std::size_t>(((folded + length) * 0x9E3779B97F4A7C15ull) >> 54) & (kSlots - 1);
}

// Keeps the first `n` bytes of a word: kKeep[n] for n up to kMaxLength.
consteval std::array<std::uint64_t, kMaxLength + 1> make_keep() {
  std::array<std::uint64_t, kMaxLength + 1> keep{};
  for (std::size_t n = 0; n <= kMaxLength; ++n)
    keep[n] = n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
  return keep;
}
inline constexpr auto kKeep = make_keep();

struct Table {
  std::array<Keyword, kSlots> slots{};
  std::array<std::uint64_t, kCount> packed{};
  std::array<std::uint8_t, kCount> lengths{};
  std::size_t longest_probe = 0;
};

consteval Table build() {
  Table t;
  for (std::size_t k = 1; k < kCount; ++k) {
    const std::string_view w = kWords[k];
    if (w.empty() || w.size() > kMaxLength) throw "keyword length out of range";
    for (const char c : w) {
      if (sql_text::ascii_upper(c) != c) throw "keyword not in upper case";
    }
    for (std::size_t j = 1; j < k; ++j) {
      if (kWords[j] == w) throw "keyword listed twice";
    }
    t.packed[k] = pack(w);
    t.lengths[k] = static_cast<std::uint8_t>(w.size());
    std::size_t slot = hash((t.packed[k] | kFold) & kKeep[w.size()], w.size());
    std::size_t probe = 0;
    while (t.slots[slot] != none) {
      slot = (slot + 1) & (kSlots - 1);
      ++probe;
    }
    t.slots[slot] = static_cast<Keyword>(k);
    if (probe > t.longest_probe) t.longest_probe = probe;
  }
  return t;
}

inline constexpr Table kTable = build();
static_assert(kTable.longest_probe <= 3, "keyword hash collides too much");

// `raw` holds the first bytes of `text` as loaded (first byte lowest), only
// its first min(8, size) bytes counting; text holds 1 to kMaxLength bytes.
inline Keyword find(std::string_view text, std::uint64_t raw) {
  const std::size_t n = text.size();
  const std::uint64_t keep = kKeep[n];
  std::size_t slot = hash((raw | kFold) & keep, n);
  Keyword k = kTable.slots[slot];
  // Most words are no keyword and end here, without upper-casing.
  if (k == none) return none;
  const std::uint64_t packed = upper8(raw) & keep;
  for (;;) {
    if (kTable.packed[k] == packed && kTable.lengths[k] == n &&
        (n <= 8 || sql_text::iequals(text.substr(8), kWords[k].substr(8)))) {
      return k;
    }
    slot = (slot + 1) & (kSlots - 1);
    k = kTable.slots[slot];
    if (k == none) return none;
  }
}

}  // namespace detail

// The keyword that `text` spells ignoring ASCII case, or none: the same
// answer as comparing with sql_text::iequals against every spelling.
inline Keyword lookup(std::string_view text) {
  if (text.empty() || text.size() > detail::kMaxLength) return none;
  std::uint64_t raw = 0;
  for (std::size_t i = 0; i < text.size() && i < 8; ++i) {
    raw |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  }
  return detail::find(text, raw);
}

// lookup of the bytes [start, end) of `buffer`, reading eight bytes at once
// where the buffer has them.
inline Keyword lookup_in(std::string_view buffer, std::size_t start, std::size_t end) {
  const std::size_t n = end - start;
  if (n - 1 >= detail::kMaxLength) return none;  // also an empty range: n - 1 wraps
  if constexpr (std::endian::native == std::endian::little) {
    if (buffer.size() - start >= 8) {
      std::uint64_t raw;
      std::memcpy(&raw, buffer.data() + start, sizeof raw);
      return detail::find(std::string_view(buffer.data() + start, n), raw);
    }
  }
  return lookup(buffer.substr(start, n));
}

// A quick test, by first byte (in either case) and length, that a word may
// be one of a few keywords: most words fail it and need no lookup.
class Prefilter {
 public:
  consteval Prefilter(std::initializer_list<Kw> keywords) {
    for (const Kw k : keywords) {
      const std::string_view w = kWords[k.value];
      const auto first = static_cast<unsigned char>(w[0]);
      lengths_[first] |= std::uint32_t{1} << w.size();
      any_length_ |= std::uint32_t{1} << w.size();
      if (first >= 'A' && first <= 'Z')
        lengths_[first + ('a' - 'A')] |= std::uint32_t{1} << w.size();
    }
  }

  // Whether the bytes [start, end) of `buffer` (at least one) may spell one
  // of the keywords.
  bool may_be(std::string_view buffer, std::size_t start, std::size_t end) const {
    const std::size_t n = end - start;
    // The length alone rules most words out without reading them.
    if (n >= 32 || ((any_length_ >> n) & 1) == 0) return false;
    return ((lengths_[static_cast<unsigned char>(buffer[start])] >> n) & 1) != 0;
  }

 private:
  std::array<std::uint32_t, 256> lengths_{};
  // The lengths of all the keywords.
  std::uint32_t any_length_ = 0;
};

// The kind of statement that a leading keyword stands for (keyword_statement_kind
// of its spelling); other for none and for every other keyword.
StatementKind statement_kind_of(Keyword keyword);

}  // namespace cv::sql_keywords
