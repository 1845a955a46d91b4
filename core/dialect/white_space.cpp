// Unicode White_Space over UTF-8, on the byte-level helpers the SQL text tools
// share, so that both agree on what a space is.
#include "core/dialect/white_space.hpp"

#include "core/text.hpp"

namespace cv {

bool is_unicode_white_space(char32_t code_point) {
  return sql_text::is_unicode_space(static_cast<std::uint32_t>(code_point));
}

bool contains_unicode_white_space(std::string_view text) {
  return sql_text::find_space(text, 0) < text.size();
}

std::string_view trim_unicode_white_space(std::string_view text) { return sql_text::trim_spaces(text); }

}  // namespace cv
