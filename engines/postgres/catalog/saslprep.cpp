// SASLprep and the NFKC normalisation it needs, over generated tables.
#include "engines/postgres/catalog/saslprep.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "core/utf8.hpp"
#include "engines/postgres/catalog/saslprep_tables.hpp"

namespace cv::postgres::catalog {
namespace {

namespace data = saslprep_data;

constexpr char32_t kHangulBase = 0xAC00;
constexpr char32_t kLeadBase = 0x1100;
constexpr char32_t kVowelBase = 0x1161;
// This is one below the first trailing consonant, U+11A8, so that a trail index of 0 can mean a
// syllable without one.
constexpr char32_t kTrailBase = 0x11A7;
constexpr char32_t kLeadCount = 19;
constexpr char32_t kVowelCount = 21;
constexpr char32_t kTrailCount = 28;
constexpr char32_t kVowelTrailCount = kVowelCount * kTrailCount;
// 21 * 28 gives 588 syllables for one leading consonant, and 19 * 588 gives 11172 in total.
constexpr char32_t kHangulCount = kLeadCount * kVowelTrailCount;

// upper_bound finds the first range that starts after cp, so the range before it is the one
// candidate that can hold cp. This needs a table sorted by first with no overlaps.
bool in_ranges(const data::CodeRange* ranges, std::size_t size, char32_t cp) {
  const std::span<const data::CodeRange> table(ranges, size);
  auto it =
      std::upper_bound(table.begin(), table.end(), cp,
                       [](char32_t value, const data::CodeRange& r) { return value < r.first; });
  if (it == table.begin()) return false;
  --it;
  return cp <= it->last;
}

std::uint8_t combining_class(char32_t cp) {
  const std::span<const data::ClassRange> table(data::kCombiningClasses,
                                                data::kCombiningClasses_size);
  auto it =
      std::upper_bound(table.begin(), table.end(), cp,
                       [](char32_t value, const data::ClassRange& r) { return value < r.first; });
  if (it == table.begin()) return 0;
  --it;
  // A code point outside the table has class 0, which the normalisation below treats as a starter.
  return cp <= it->last ? it->combining_class : 0;
}

// Hangul syllables are split by arithmetic and the rest by table. U+D55C has index 10588: 10588 /
// 588 is 18, the remainder 4 / 28 is 0, and 10588 % 28 is 4, which gives U+1112, U+1161 and
// U+11AB.
void decompose(char32_t cp, std::vector<char32_t>& out) {
  if (cp >= kHangulBase && cp < kHangulBase + kHangulCount) {
    const char32_t index = cp - kHangulBase;
    out.push_back(kLeadBase + index / kVowelTrailCount);
    out.push_back(kVowelBase + (index % kVowelTrailCount) / kTrailCount);
    if (const char32_t trail = index % kTrailCount; trail != 0) out.push_back(kTrailBase + trail);
    return;
  }
  const std::span<const data::Decomposition> table(data::kDecompositions,
                                                   data::kDecompositions_size);
  auto it = std::lower_bound(
      table.begin(), table.end(), cp,
      [](const data::Decomposition& d, char32_t value) { return d.code_point < value; });
  if (it == table.end() || it->code_point != cp) {
    out.push_back(cp);
    return;
  }
  // The entry is copied without being decomposed again, so the table must hold full expansions.
  for (std::size_t i = 0; i < it->length; ++i)
    out.push_back(data::kDecompositionData[it->offset + i]);
}

std::optional<char32_t> compose(char32_t first, char32_t second) {
  if (first >= kLeadBase && first < kLeadBase + kLeadCount && second >= kVowelBase &&
      second < kVowelBase + kVowelCount) {
    return kHangulBase + ((first - kLeadBase) * kVowelCount + (second - kVowelBase)) * kTrailCount;
  }
  // A trailing consonant joins only a syllable that has none yet, hence the remainder test. U+D558
  // has index 10584, a multiple of 28, so U+11AB adds 4 and makes U+D55C.
  if (first >= kHangulBase && first < kHangulBase + kHangulCount &&
      (first - kHangulBase) % kTrailCount == 0 && second > kTrailBase &&
      second < kTrailBase + kTrailCount) {
    return first + (second - kTrailBase);
  }
  const std::span<const data::Composition> table(data::kCompositions, data::kCompositions_size);
  // The search compares first and then second, so the table must be sorted by that pair.
  auto it =
      std::lower_bound(table.begin(), table.end(), std::pair{first, second},
                       [](const data::Composition& c, const std::pair<char32_t, char32_t>& key) {
                         return std::pair{c.first, c.second} < key;
                       });
  if (it == table.end() || it->first != first || it->second != second) return std::nullopt;
  return it->composite;
}

// Works in three passes: decompose every character, put the combining marks in order, then join
// characters again. Composition relies on the sorted marks to tell whether one is blocked.
std::vector<char32_t> normalize_nfkc(std::span<const char32_t> input) {
  std::vector<char32_t> chars;
  for (char32_t cp : input) decompose(cp, chars);
  // Canonical order: marks between two starters sorted by class, stably.
  for (std::size_t i = 0; i < chars.size();) {
    if (combining_class(chars[i]) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && combining_class(chars[end]) != 0) ++end;
    // The sort has to be stable, because marks of equal class may not change places: their order
    // is part of the text.
    std::stable_sort(chars.begin() + static_cast<std::ptrdiff_t>(i),
                     chars.begin() + static_cast<std::ptrdiff_t>(end), [](char32_t a, char32_t b) {
                       return combining_class(a) < combining_class(b);
                     });
    i = end;
  }
  std::vector<char32_t> out;
  out.reserve(chars.size());
  std::optional<std::size_t> starter;
  std::uint8_t last_class = 0;
  for (char32_t cp : chars) {
    const std::uint8_t cls = combining_class(cp);
    if (starter) {
      const bool adjacent = *starter + 1 == out.size();
      // A character can join the starter when it directly follows it in out, or when the last kept
      // mark has a lower class. After a kept mark of class 220, one of 230 may still join; after
      // one of 230, a second 230 is blocked.
      if (adjacent || (last_class != 0 && last_class < cls)) {
        if (std::optional<char32_t> composite = compose(out[*starter], cp)) {
          out[*starter] = *composite;
          // A joined character is not appended, so last_class keeps describing the last character
          // that is really in out.
          continue;
        }
      }
    }
    if (cls == 0) starter = out.size();
    out.push_back(cp);
    last_class = cls;
  }
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest value that needs this length. The bytes C0 80 decode to 0, below 0x80, and are
    // refused as overlong.
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
      minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // Checked before the continuation bytes are read, so a character cut off at the end gives
    // none.
    if (pos + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[pos + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 and then to 0x20AC.
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    pos += length;
  }
  return out;
}

std::string encode_utf8(std::span<const char32_t> chars) {
  std::string out;
  for (char32_t cp : chars) append_utf8(out, cp);
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> nfkc(std::string_view text) {
  std::optional<std::vector<char32_t>> chars = decode_utf8(text);
  if (!chars) return std::nullopt;
  return encode_utf8(normalize_nfkc(*chars));
}

std::optional<std::string> saslprep(std::string_view text) {
  // This exit also covers empty text, which therefore comes back as an empty string. Text that the
  // mapping below empties is refused instead.
  if (is_ascii(text)) return std::string(text);
  std::optional<std::vector<char32_t>> decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  std::vector<char32_t> mapped;
  for (char32_t cp : *decoded) {
    // The space table is asked first, so a character found in both tables becomes a space and is
    // not dropped.
    if (in_ranges(data::kNonAsciiSpace, data::kNonAsciiSpace_size, cp)) {
      mapped.push_back(U' ');
    } else if (!in_ranges(data::kMappedToNothing, data::kMappedToNothing_size, cp)) {
      mapped.push_back(cp);
    }
  }
  // Besides refusing the text, this keeps front() and back() below from being used on an empty
  // list.
  if (mapped.empty()) return std::nullopt;
  const std::vector<char32_t> normalized = normalize_nfkc(mapped);
  bool right_to_left = false;
  bool left_to_right = false;
  // The checks run on the normalised text, since normalisation can bring in characters that the
  // input did not contain.
  for (char32_t cp : normalized) {
    if (in_ranges(data::kProhibited, data::kProhibited_size, cp)) return std::nullopt;
    if (in_ranges(data::kUnassigned, data::kUnassigned_size, cp)) return std::nullopt;
    if (in_ranges(data::kRandAL, data::kRandAL_size, cp)) right_to_left = true;
    if (in_ranges(data::kLeftToRight, data::kLeftToRight_size, cp)) left_to_right = true;
  }
  if (right_to_left) {
    if (left_to_right) return std::nullopt;
    // Right-to-left text must also begin and end with a right-to-left character. An Arabic letter
    // followed by the digit 1 is refused, although the digit does not count as left-to-right.
    if (!in_ranges(data::kRandAL, data::kRandAL_size, normalized.front()) ||
        !in_ranges(data::kRandAL, data::kRandAL_size, normalized.back())) {
      return std::nullopt;
    }
  }
  return encode_utf8(normalized);
}

}  // namespace cv::postgres::catalog
