// Finding the id of a line that is no valid JSON.
#include "tools/cvcall/line_id.hpp"

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cvcall {
namespace {

// The extent of the JSON value starting at `at` (a string, an array or
// object with balanced brackets, or a bare word or number), without judging
// what is inside; npos when it does not end on the line.
std::size_t value_end(std::string_view line, std::size_t at) {
  if (at >= line.size()) return std::string_view::npos;
  std::size_t depth = 0;
  for (std::size_t i = at; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
      }
      if (i >= line.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of a bare value
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r')) {
      return i;
    }
  }
  return depth == 0 ? line.size() : std::string_view::npos;
}

}  // namespace

std::optional<std::string> salvage_id(std::string_view line) {
  auto skip_blanks = [&](std::size_t at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    return at;
  };
  std::size_t at = skip_blanks(0);
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  for (at = skip_blanks(at + 1); at < line.size(); at = skip_blanks(at + 1)) {
    if (line[at] != '"') return std::nullopt;
    const std::size_t key_end = value_end(line, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    auto key = cv::json::parse(line.substr(at, key_end - at));
    at = skip_blanks(key_end);
    if (!key || at >= line.size() || line[at] != ':') return std::nullopt;
    const std::size_t value_at = skip_blanks(at + 1);
    const std::size_t end = value_end(line, value_at);
    if (end == std::string_view::npos || end == value_at) return std::nullopt;
    if (key->is_string() && key->as_string() == "id") {
      auto id = cv::json::parse(line.substr(value_at, end - value_at));
      if (!id || id->is_null()) return std::nullopt;
      return cv::json::to_json(*id);
    }
    at = skip_blanks(end);
    if (at >= line.size() || line[at] != ',') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace cvcall
