// Typed reads of catalog text rows.
#include "engines/postgres/catalog/rows.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace cv::postgres::catalog {
namespace {

// The whole text has to be one decimal number that fits in 64 bits. from_chars reports overflow
// through ec and stops at the first foreign character, so "12x" leaves end short of the text and
// gives none.
std::optional<std::int64_t> parse_int(std::string_view text) {
  // from_chars takes a minus sign but not a plus, so a leading plus is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number outside the range of double, such as "1e999", sets ec and gives none instead of
  // turning into infinity.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool array_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The size test comes first, so the loop can index four characters without a bounds check. Folding
// covers ASCII letters alone, which keeps the result independent of the locale.
bool equals_null_word(std::string_view text) {
  if (text.size() != 4) return false;
  constexpr std::string_view kNull = "null";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kNull[i]) return false;
  }
  return true;
}

}  // namespace

AppError unreadable_answer() {
  return AppError::internal("The server's answer to a catalog query could not be read.");
}

std::optional<std::string> opt_text_at(const TextRow& row, std::size_t index) {
  if (index >= row.size()) return std::nullopt;
  return row[index];
}

Result<std::string> text_at(const TextRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return std::unexpected(unreadable_answer());
  return *row[index];
}

// The result has two layers: the outer one fails for text that is neither "t" nor "f", while a
// NULL succeeds with an empty inner optional.
Result<std::optional<bool>> opt_bool_at(const TextRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return std::optional<bool>{};
  const std::string& text = *row[index];
  if (text == "t") return std::optional<bool>(true);
  if (text == "f") return std::optional<bool>(false);
  return std::unexpected(unreadable_answer());
}

Result<bool> bool_at(const TextRow& row, std::size_t index) {
  Result<std::optional<bool>> value = opt_bool_at(row, index);
  if (!value) return std::unexpected(std::move(value.error()));
  // This tests whether a value is present, not the boolean itself: a column holding "f" passes
  // here and returns false, while NULL becomes an error.
  if (!*value) return std::unexpected(unreadable_answer());
  return **value;
}

Result<std::optional<std::int64_t>> opt_int_at(const TextRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return std::optional<std::int64_t>{};
  const std::optional<std::int64_t> value = parse_int(*row[index]);
  // An empty optional from parse_int means bad text, but to the caller it would mean NULL. It has
  // to become an error before value is returned.
  if (!value) return std::unexpected(unreadable_answer());
  return value;
}

Result<std::int64_t> int_at(const TextRow& row, std::size_t index) {
  Result<std::optional<std::int64_t>> value = opt_int_at(row, index);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(unreadable_answer());
  return **value;
}

Result<std::uint32_t> oid_at(const TextRow& row, std::size_t index) {
  Result<std::int64_t> value = int_at(row, index);
  if (!value) return std::unexpected(std::move(value.error()));
  // The range is checked on the 64-bit value before narrowing. 4294967295 passes, while 4294967296
  // is refused instead of wrapping to 0.
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(unreadable_answer());
  }
  return static_cast<std::uint32_t>(*value);
}

Result<std::optional<double>> opt_float_at(const TextRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return std::optional<double>{};
  const std::optional<double> value = parse_float(*row[index]);
  if (!value) return std::unexpected(unreadable_answer());
  return value;
}

// A single pass in which pos moves forward only and the first mismatch gives none. After an item,
// pos must stand on a comma, which starts the next one, or on the closing brace, which may be
// followed by blanks alone.
std::optional<std::vector<std::optional<std::string>>> parse_pg_array(std::string_view text) {
  std::size_t pos = 0;
  // Arrays with other lower bounds carry a "[1:3]=" decoration first.
  if (!text.empty() && text.front() == '[') {
    // The bounds are skipped without being checked. In "[0:1]={7,8}" the equals sign is at 5, so
    // reading goes on at 6, the opening brace.
    pos = text.find('=');
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  while (pos < text.size() && array_space(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  ++pos;
  std::vector<std::optional<std::string>> out;
  while (pos < text.size() && array_space(text[pos])) ++pos;
  // The empty array needs its own exit. The loop below would read "{}" as one unquoted item of no
  // characters and return a list holding an empty string.
  if (pos < text.size() && text[pos] == '}') {
    ++pos;
    while (pos < text.size() && array_space(text[pos])) ++pos;
    if (pos != text.size()) return std::nullopt;
    return out;
  }
  while (true) {
    while (pos < text.size() && array_space(text[pos])) ++pos;
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '"') {
      ++pos;
      std::string item;
      bool closed = false;
      while (pos < text.size()) {
        const char c = text[pos++];
        // The character after a backslash is taken literally, so an escaped quote joins the item
        // instead of closing it.
        if (c == '\\') {
          if (pos >= text.size()) return std::nullopt;
          item += text[pos++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return std::nullopt;
      // Quoted items skip the null-word test, which is why "NULL" in quotes stays text and ""
      // stays an empty string.
      out.emplace_back(std::move(item));
      while (pos < text.size() && array_space(text[pos])) ++pos;
    } else if (text[pos] == '{') {
      return std::nullopt;  // nested arrays are not read here
    } else {
      std::string item;
      // An unquoted item runs to the next comma or closing brace. Blanks inside it stay; those
      // before it were skipped above and those after it are popped below.
      while (pos < text.size() && text[pos] != ',' && text[pos] != '}') {
        if (text[pos] == '\\') {
          ++pos;
          if (pos >= text.size()) return std::nullopt;
        }
        item += text[pos++];
      }
      while (!item.empty() && array_space(item.back())) item.pop_back();
      if (equals_null_word(item)) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::move(item));
      }
    }
    // An unquoted item may have stopped at the end of the text, as in "{a,b", so pos is checked
    // again before it is used.
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ',') {
      ++pos;
      continue;
    }
    if (text[pos] != '}') return std::nullopt;
    ++pos;
    while (pos < text.size() && array_space(text[pos])) ++pos;
    if (pos != text.size()) return std::nullopt;
    return out;
  }
}

Result<std::vector<std::string>> text_array_at(const TextRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return std::unexpected(unreadable_answer());
  std::optional<std::vector<std::optional<std::string>>> items = parse_pg_array(*row[index]);
  if (!items) return std::unexpected(unreadable_answer());
  std::vector<std::string> out;
  out.reserve(items->size());
  for (std::optional<std::string>& item : *items) {
    // One NULL element fails the whole read, as dropping it would shift the positions of the
    // elements after it.
    if (!item) return std::unexpected(unreadable_answer());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::vector<std::int64_t>> opt_int_array_at(const TextRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return std::vector<std::int64_t>{};
  std::optional<std::vector<std::optional<std::string>>> items = parse_pg_array(*row[index]);
  if (!items) return std::unexpected(unreadable_answer());
  std::vector<std::int64_t> out;
  out.reserve(items->size());
  for (const std::optional<std::string>& item : *items) {
    // A NULL element and an element that is not a number both end up as an empty value and fail
    // alike.
    std::optional<std::int64_t> value = item ? parse_int(*item) : std::nullopt;
    if (!value) return std::unexpected(unreadable_answer());
    out.push_back(*value);
  }
  return out;
}

TextValue int_param(std::int64_t value) { return fmt::format("{}", value); }
// Parameters are written as "true" and "false", whereas opt_bool_at accepts "t" and "f", so the
// two forms are not interchangeable.
TextValue bool_param(bool value) { return std::string(value ? "true" : "false"); }

}  // namespace cv::postgres::catalog
