// The bounds every stored settings record is brought into. The defaults
// themselves are default_settings() of core/records/settings.hpp; reading a
// record never changes it, only the store's write runs normalize_settings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/records/settings.hpp"

namespace cv::store {

// Trims Unicode white space at both ends, drops every control character
// (U+0000 to U+001F, U+007F to U+009F) wherever it stands, and keeps the
// first `max_chars` characters (Unicode scalar values) of what is left.
// White space that ends up last after the drop and the cut stays.
std::string clean_text(std::string_view text, std::size_t max_chars);

// Brings every key of `settings` into its bounds, in place:
//  - row_limit 1 to 100000, timeout_secs at most 86400, page_size 10 to 5000,
//    editor_font_size 9 to 28, editor_line_height 100 to 250,
//    history_max_days at most 3650; history_max_entries is left as it is;
//  - language (16), editor_font_family (100, empty becomes "JetBrains Mono"),
//    ai_model (100), ai_endpoint (500), sync_folder and scripts_folder (4096
//    each) cleaned with clean_text to that many characters;
//  - keymap: the first 500 entries in key order whose key is 1 to 64 bytes
//    and whose value is at most 64 bytes;
//  - mask_patterns: each cleaned to 64 characters with ASCII letters in lower
//    case, empty ones dropped, the first 200 kept;
//  - backup_tools: only entries of a known backup tool whose program path is
//    1 to 4096 bytes, free of control characters and starts with "/".
// Theme, AI provider and the booleans pass unchanged. Cannot fail.
void normalize_settings(Settings& settings);

}  // namespace cv::store
