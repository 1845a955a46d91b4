// The shared quoting and literal forms and the keyword-based identifier check.
#include "core/dialect/forms.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace cv {

namespace {

constexpr char kEscapeHexDigits[] = "0123456789abcdef";

// Writes two digits whatever the value: 0x07 after the prefix \x gives \x07. `byte` is unsigned so
// that the shift cannot yield a negative index.
void append_hex_escape(std::string& out, std::string_view prefix, unsigned char byte) {
  out += prefix;
  out += kEscapeHexDigits[byte >> 4];
  out += kEscapeHexDigits[byte & 0x0F];
}

// `open`, the text with every `quote` written twice, `close`.
std::string quote_doubling(std::string_view text, char open, char quote, char close) {
  std::string out;
  out.reserve(text.size() + 2);
  out += open;
  for (char c : text) {
    // The extra quote goes in front of the one copied below, so a"b becomes "a""b". `open` is not
    // compared: between brackets an inner "[" stays single.
    if (c == quote) out += quote;
    out += c;
  }
  out += close;
  return out;
}

// `quote`, the text with backslashes doubled and every `escaped` preceded by
// a backslash, `quote`. One pass gives the same text as the two replacements
// in turn, since the second never meets a backslash the first one added.
std::string quote_backslash_escaped(std::string_view text, char quote, char escaped) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    // Both characters are tested in the same pass: a backslash followed by a backtick gives two
    // backslashes, then a backslash and the backtick.
    if (c == '\\' || c == escaped) out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

}  // namespace

std::string quote_identifier_double(std::string_view name) {
  return quote_doubling(name, '"', '"', '"');
}

std::string quote_identifier_backtick(std::string_view name) {
  return quote_doubling(name, '`', '`', '`');
}

std::string quote_identifier_backtick_escaped(std::string_view name) {
  return quote_backslash_escaped(name, '`', '`');
}

std::string quote_identifier_bracket(std::string_view name) {
  return quote_doubling(name, '[', ']', ']');
}

std::string quote_identifier_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass the test
    // for control characters below; the unsigned copy keeps it out.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          append_hex_escape(out, "\\u00", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string quote_identifier_redis(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          append_hex_escape(out, "\\x", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string string_literal_single(std::string_view text) {
  return quote_doubling(text, '\'', '\'', '\'');
}

std::string string_literal_backslash(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    // Each of the two is doubled by itself, so a quote gets no backslash: it's a\b gives 'it''s
    // a\\b'.
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

std::string string_literal_backslash_quote(std::string_view text) {
  return quote_backslash_escaped(text, '\'', '\'');
}

std::string string_literal_bigquery(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  // An index loop, because the two-byte case below looks at the next byte and consumes it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // After an escape, `continue` ends the whole iteration; with `break` the code after the switch
    // would write the character a second time.
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      append_hex_escape(out, "\\x", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F; a \x escape would stand for a byte, not a character.
      append_hex_escape(out, "\\u00", static_cast<unsigned char>(text[++i]));
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool is_reserved_word(std::string_view name, std::span<const std::string_view> reserved) {
  // The length test keeps the writes below inside `buffer`; a longer name cannot equal a word of a
  // valid list anyway.
  if (name.empty() || name.size() > kLongestReservedWord) return false;
  std::array<char, kLongestReservedWord> buffer{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    buffer[i] = dialect_text::upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lowered(buffer.data(), name.size());
  // The binary search relies on the list being lower case and ascending. It stops at the first
  // word not below the name, so "selec" would land on "select"; hence the equality test.
  const auto found = std::lower_bound(reserved.begin(), reserved.end(), lowered);
  return found != reserved.end() && *found == lowered;
}

bool needs_quoting_by_rules(std::string_view name, const IdentifierRules& rules) {
  // front() needs a character, so the empty name is answered first.
  if (name.empty()) return true;
  if (!rules.first(name.front())) return true;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (!rules.other(name[i])) return true;
  }
  return is_reserved_word(name, rules.reserved);
}

}  // namespace cv
