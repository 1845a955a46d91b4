/*
 * Replaces passwords in a Redis command line with a fixed mask. The line is split into words, the
 * argument layout of the command decides which words are secret, and the words are joined again
 * with quotes where needed. If nothing was masked, the line is returned as it came, spacing
 * included. If splitting fails, only the first word decides what is kept.
 */
#include "core/sql/redis_secrets.hpp"

#include <optional>
#include <vector>

#include "core/sql/command_line.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

constexpr std::string_view kMask = "***";

// Only `word` is upper-cased, so `upper` must already be in capitals to match.
bool is(std::string_view word, std::string_view upper) { return sql_text::ascii_upper(word) == upper; }

bool can_carry_secret(std::string_view word) {
  return is(word, "AUTH") || is(word, "HELLO") || is(word, "MIGRATE") || is(word, "CONFIG") || is(word, "ACL");
}

// A word as the console reads it back: bare when it needs no quotes.
void append_word(std::string_view word, std::string& out) {
  // An empty word has to be quoted, or it would vanish when the line is read back.
  bool bare = !word.empty();
  for (const char c : word) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '"' || c == '\'' || c == '\\') bare = false;
  }
  if (bare) {
    out += word;
    return;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  out += '"';
  for (const char c : word) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Masks the secret words in place; true when one was found.
bool mask_words(std::vector<std::string>& words) {
  const std::size_t n = words.size();
  bool found = false;
  auto mask = [&](std::size_t i) {
    if (i < n) {
      words[i] = std::string(kMask);
      found = true;
    }
  };
  // Needs at least one word, which the caller checks. The reference stays valid because masking
  // replaces elements from index 1 on and never resizes the vector.
  const std::string& command = words[0];
  if (is(command, "AUTH")) {
    // `AUTH pw` masks index 1 and `AUTH alice pw` index 2. A lone AUTH also asks for index 1,
    // which the bounds test in `mask` ignores.
    mask(n >= 3 ? 2 : 1);
  } else if (is(command, "HELLO")) {
    for (std::size_t i = 1; i < n; ++i) {
      if (is(words[i], "AUTH")) mask(i + 2);
    }
  } else if (is(command, "MIGRATE")) {
    for (std::size_t i = 1; i < n; ++i) {
      // What follows KEYS are key names, so a key called auth must not mask its neighbour.
      if (is(words[i], "KEYS")) break;
      if (is(words[i], "AUTH")) mask(i + 1);
      if (is(words[i], "AUTH2")) mask(i + 2);
    }
  } else if (is(command, "CONFIG") && n >= 2 && is(words[1], "SET")) {
    for (std::size_t i = 2; i + 1 < n; i += 2) {
      if (is(words[i], "REQUIREPASS") || is(words[i], "MASTERAUTH")) mask(i + 1);
    }
  } else if (is(command, "ACL") && n >= 2 && is(words[1], "SETUSER")) {
    // Index 2 is the user name, which may itself begin with ">", so the rules start at 3.
    for (std::size_t i = 3; i < n; ++i) {
      if (words[i].starts_with('>') || words[i].starts_with('<')) {
        words[i] = words[i].substr(0, 1) + std::string(kMask);
        found = true;
      }
    }
  }
  return found;
}

}  // namespace

std::string mask_redis_secrets(std::string_view line) {
  auto words = split_command_words(sql_text::trim_spaces(line));
  if (!words) {
    const std::string_view trimmed = sql_text::trim_spaces(line);
    const std::string_view first = trimmed.substr(0, trimmed.find_first_of(" \t\r\n"));
    if (!can_carry_secret(first)) return std::string(line);
    return std::string(first) + " " + std::string(kMask);
  }
  if (words->empty() || !mask_words(*words)) return std::string(line);
  std::string out;
  for (const std::string& word : *words) {
    if (!out.empty()) out += ' ';
    append_word(word, out);
  }
  return out;
}

}  // namespace cv
