// Bounds of the settings record.
#include "store/default_settings.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "core/dialect/white_space.hpp"
#include "core/records/library.hpp"

namespace cv::store {
namespace {

constexpr std::uint32_t kMaxRowLimit = 100000;
constexpr std::uint32_t kMaxTimeoutSecs = 86400;
constexpr std::uint32_t kMinPageSize = 10;
constexpr std::uint32_t kMaxPageSize = 5000;
constexpr std::uint16_t kMinFontSize = 9;
constexpr std::uint16_t kMaxFontSize = 28;
constexpr std::uint16_t kMinLineHeight = 100;
constexpr std::uint16_t kMaxLineHeight = 250;
constexpr std::uint32_t kMaxHistoryDays = 3650;
constexpr std::size_t kMaxKeymapEntries = 500;
constexpr std::size_t kMaxKeymapKeyBytes = 64;
constexpr std::size_t kMaxKeymapValueBytes = 64;
constexpr std::size_t kMaxMaskPatterns = 200;
constexpr std::size_t kMaxToolPathBytes = 4096;
constexpr std::string_view kDefaultFontFamily = "JetBrains Mono";

// One character of a UTF-8 text: its code point and how many bytes it takes.
// A byte that does not begin a well-formed sequence counts as a character of
// its own (code point U+FFFD), so nothing is lost or merged.
struct Char {
  char32_t code_point;
  std::size_t size;
};

// Needs at < text.size(). The lead byte gives the length and each following byte adds six bits: C3
// A9 has size 2, the lead keeps 0x03, and (0x03 << 6) | 0x29 makes U+00E9.
Char next_char(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // Size 0 means a stray continuation byte (0x80 to 0xBF). The length check also keeps the loop
  // below from reading past the end when a sequence is cut off.
  if (size == 0 || lead > 0xF4 || at + size > text.size()) return {0xFFFD, 1};
  // The mask strips the length bits from the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four.
  char32_t code_point = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  return {code_point, size};
}

// Takes code points, not bytes: the byte 0x85 is a control as U+0085 but also the harmless second
// half of C3 85.
bool is_control(char32_t code_point) {
  return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

bool has_control_char(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Char c = next_char(text, at);
    if (is_control(c.code_point)) return true;
    at += c.size;
  }
  return false;
}

// Works bytewise without harming UTF-8, as every byte of a multi-byte character is 0x80 or above.
void lower_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool is_known_backup_tool(std::string_view name) {
  return std::find(kBackupToolNames.begin(), kBackupToolNames.end(), name) !=
         kBackupToolNames.end();
}

// Looks only at the text: an absolute path within the length limit and free of control characters.
// Whether the file exists is not checked.
bool is_usable_tool_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxToolPathBytes && path.front() == '/' &&
         !has_control_char(path);
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t max_chars) {
  std::string_view trimmed = trim_unicode_white_space(text);
  std::string out;
  // A UTF-8 character takes at most four bytes, so this is enough room without reserving more than
  // the trimmed input.
  out.reserve(std::min(trimmed.size(), max_chars * 4));
  std::size_t kept = 0;
  // The limit counts kept characters, not bytes, and dropped controls do not use it up: "a", tab,
  // "b" with a limit of 2 gives "ab".
  for (std::size_t at = 0; at < trimmed.size() && kept < max_chars;) {
    Char c = next_char(trimmed, at);
    if (!is_control(c.code_point)) {
      out.append(trimmed.substr(at, c.size));
      ++kept;
    }
    at += c.size;
  }
  return out;
}

// Repairs the record in place and reports nothing: numbers move to the nearest bound, texts are
// cleaned and cut, and unusable list entries are dropped.
void normalize_settings(Settings& s) {
  s.row_limit = std::clamp<std::uint32_t>(s.row_limit, 1, kMaxRowLimit);
  // Has no lower bound, so 0 passes through unchanged, unlike the row limit, where 0 becomes 1.
  s.timeout_secs = std::min(s.timeout_secs, kMaxTimeoutSecs);
  s.page_size = std::clamp(s.page_size, kMinPageSize, kMaxPageSize);
  s.editor_font_size = std::clamp(s.editor_font_size, kMinFontSize, kMaxFontSize);
  s.editor_line_height = std::clamp(s.editor_line_height, kMinLineHeight, kMaxLineHeight);

  s.editor_font_family = clean_text(s.editor_font_family, 100);
  // Covers a name that was empty or held only white space and controls. The other cleaned texts
  // may stay empty.
  if (s.editor_font_family.empty()) s.editor_font_family = kDefaultFontFamily;
  s.language = clean_text(s.language, 16);

  std::map<std::string, std::string> keymap;
  for (auto& [key, value] : s.keymap) {
    // Compares with the entries kept so far, so skipped ones do not count towards the cap. An
    // empty value is allowed, an empty key is not.
    if (keymap.size() == kMaxKeymapEntries) break;
    if (key.empty() || key.size() > kMaxKeymapKeyBytes || value.size() > kMaxKeymapValueBytes) {
      continue;
    }
    keymap.emplace(key, std::move(value));
  }
  s.keymap = std::move(keymap);

  std::vector<std::string> patterns;
  for (const std::string& pattern : s.mask_patterns) {
    if (patterns.size() == kMaxMaskPatterns) break;
    std::string cleaned = clean_text(pattern, 64);
    // Tested after cleaning, so a pattern of nothing but spaces is dropped too.
    if (cleaned.empty()) continue;
    lower_ascii(cleaned);
    patterns.push_back(std::move(cleaned));
  }
  s.mask_patterns = std::move(patterns);

  s.history_max_days = std::min(s.history_max_days, kMaxHistoryDays);

  s.ai_model = clean_text(s.ai_model, 100);
  s.ai_endpoint = clean_text(s.ai_endpoint, 500);
  s.sync_folder = clean_text(s.sync_folder, 4096);
  s.scripts_folder = clean_text(s.scripts_folder, 4096);

  std::map<std::string, std::string> tools;
  for (auto& [name, path] : s.backup_tools) {
    // Needs no cap of its own, since only names listed in kBackupToolNames get through.
    if (is_known_backup_tool(name) && is_usable_tool_path(path)) {
      tools.emplace(name, std::move(path));
    }
  }
  s.backup_tools = std::move(tools);
}

}  // namespace cv::store
