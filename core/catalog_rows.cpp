// Catalog row readers.
#include "core/catalog_rows.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace cv {
namespace {

// Folds "past the end" and NULL into one null pointer, so the readers below need a single test.
// The pointer leads into the caller's row and is dereferenced twice to reach the text.
const std::optional<std::string>* cell_at(std::span<const std::optional<std::string>> row,
                                          std::size_t index) {
  if (index >= row.size() || !row[index]) return nullptr;
  return &row[index];
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  // The cut must come before the trim: " -8 .5" becomes " -8 " and then "-8", whereas trimming
  // first would leave the space before the dot.
  if (auto dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // One sign at most; from_chars takes a "-" but no "+".
  std::string_view digits = text;
  // A "+" leaves both views, but a "-" leaves just `digits` and stays in `text` for from_chars, so
  // that the smallest 64-bit value still parses.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    digits = text;
  } else if (!text.empty() && text.front() == '-') {
    digits.remove_prefix(1);
  }
  // Also refuses a second sign, as in "+-5", and texts with no digit left, such as "-" or ".5".
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number outside the 64-bit range ends here as no value; it is neither wrapped nor clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> row_text(std::span<const std::optional<std::string>> row,
                                    std::size_t index) {
  if (const auto* cell = cell_at(row, index)) return **cell;
  return std::nullopt;
}

std::string row_text_or_empty(std::span<const std::optional<std::string>> row, std::size_t index) {
  if (const auto* cell = cell_at(row, index)) return **cell;
  return {};
}

std::optional<std::int64_t> row_int(std::span<const std::optional<std::string>> row,
                                    std::size_t index) {
  if (const auto* cell = cell_at(row, index)) return parse_int(**cell);
  return std::nullopt;
}

bool row_bool(std::span<const std::optional<std::string>> row, std::size_t index) {
  const auto* cell = cell_at(row, index);
  if (!cell) return false;
  std::string upper = **cell;
  // Changes ASCII letters alone, independent of the locale.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 5> kTrue = {"TRUE", "YES", "1", "T", "Y"};
  return std::ranges::find(kTrue, upper) != kTrue.end();
}

}  // namespace cv
