// A secret echoed in the layouts of the dump tools and in other encodings,
// generated for the oracle that holds the masking to "no four bytes of the
// secret get through": od -x, hexdump and hexdump -C, od -c, xxd -b, the
// characters written apart, decomposed or in full-width forms, the Basic
// token joined or wrapped, the bytes with other prefixes and separators,
// Java's signed bytes, %u escapes, base64 spaced or of UTF-16, base32hex,
// base85 and uuencode, code points in braces or of eight digits, the
// characters joined by a sign, od -t x4, hexdump -x, xxd -i and tcpdump -X.
// Each form comes with a decoy: the same form of other bytes, which must
// come back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/testing/credential_statements.hpp"
#include "core/utf8.hpp"

namespace cv::testing {

struct EncodedEcho {
  std::string name;
  std::string body;    // the reply's text
  std::string secret;  // the saved password
  // Each stretch of the body that spells four bytes of the secret in a row
  // (or the symbols that only they decide): none may come through.
  std::vector<std::string> shown;
  bool decoy = false;  // the form of other bytes: the body comes back whole
};

namespace encoded_echo {

// A body and where each byte (or symbol) of its data is written in it.
struct Spelt {
  std::string body;
  std::vector<std::pair<std::size_t, std::size_t>> at;  // one per byte or symbol
};

inline void put(Spelt& s, std::string_view text) { s.body += text; }
inline void unit(Spelt& s, std::string_view text) {
  s.at.emplace_back(s.body.size(), s.body.size() + text.size());
  s.body += text;
}

// od -x (octal offsets) or hexdump (hexadecimal ones): words of two bytes,
// the low one first, eight a line.
inline Spelt words(std::string_view data, bool hex_offsets) {
  Spelt s;
  s.at.resize(data.size());
  for (std::size_t line = 0; line < data.size(); line += 16) {
    put(s, hex_offsets ? fmt::format("{:07x}", line) : fmt::format("{:07o}", line));
    for (std::size_t w = line; w < data.size() && w < line + 16; w += 2) {
      const auto low = static_cast<unsigned char>(data[w]);
      const unsigned high = w + 1 < data.size() ? static_cast<unsigned char>(data[w + 1]) : 0;
      put(s, " ");
      const std::size_t at = s.body.size();
      put(s, fmt::format("{:02x}{:02x}", high, low));
      s.at[w] = {at + 2, at + 4};
      if (w + 1 < data.size()) s.at[w + 1] = {at, at + 2};
    }
    put(s, "\n");
  }
  put(s, hex_offsets ? fmt::format("{:07x}\n", data.size()) : fmt::format("{:07o}\n", data.size()));
  return s;
}

inline char shown_character(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7F ? c : '.';
}

// hexdump -C: sixteen bytes a line with a gap after eight, then the column.
inline Spelt canonical(std::string_view data) {
  Spelt s;
  for (std::size_t line = 0; line < data.size(); line += 16) {
    put(s, fmt::format("{:08x}  ", line));
    for (std::size_t k = line; k < line + 16; ++k) {
      if (k < data.size()) {
        unit(s, fmt::format("{:02x}", static_cast<unsigned char>(data[k])));
        put(s, " ");
      } else {
        put(s, "   ");
      }
      if (k == line + 7) put(s, " ");
    }
    put(s, " |");
    for (std::size_t k = line; k < data.size() && k < line + 16; ++k) put(s, std::string(1, shown_character(data[k])));
    put(s, "|\n");
  }
  put(s, fmt::format("{:08x}\n", data.size()));
  return s;
}

// od -c: a field of four for each byte.
inline Spelt characters(std::string_view data) {
  Spelt s;
  for (std::size_t line = 0; line < data.size(); line += 16) {
    put(s, fmt::format("{:07o}", line));
    for (std::size_t k = line; k < data.size() && k < line + 16; ++k) {
      const auto b = static_cast<unsigned char>(data[k]);
      if (b == '\n') {
        unit(s, "  \\n");
      } else if (b > 0x20 && b < 0x7F) {
        unit(s, fmt::format("   {}", static_cast<char>(b)));
      } else if (b == ' ') {
        unit(s, "    ");
      } else {
        unit(s, fmt::format(" {:03o}", b));
      }
    }
    put(s, "\n");
  }
  put(s, fmt::format("{:07o}\n", data.size()));
  return s;
}

// xxd -b: six bytes a line in bits, then the column.
inline Spelt bit_lines(std::string_view data) {
  Spelt s;
  for (std::size_t line = 0; line < data.size(); line += 6) {
    put(s, fmt::format("{:08x}:", line));
    for (std::size_t k = line; k < line + 6; ++k) {
      put(s, " ");
      if (k < data.size()) {
        unit(s, fmt::format("{:08b}", static_cast<unsigned char>(data[k])));
      } else {
        put(s, "        ");
      }
    }
    put(s, "  ");
    for (std::size_t k = line; k < data.size() && k < line + 6; ++k) put(s, std::string(1, shown_character(data[k])));
    put(s, "\n");
  }
  return s;
}

// Each byte as `spell` writes it, joined by `separator`.
template <class Spell>
Spelt each_byte(std::string_view data, Spell spell, std::string_view separator) {
  Spelt s;
  for (std::size_t k = 0; k < data.size(); ++k) {
    if (k > 0) put(s, separator);
    unit(s, spell(static_cast<unsigned char>(data[k])));
  }
  return s;
}

// The characters of a UTF-8 text.
inline std::vector<std::string> characters_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < text.size();) {
    const auto b = static_cast<unsigned char>(text[k]);
    const std::size_t size = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    out.emplace_back(text.substr(k, size));
    k += size;
  }
  return out;
}

// Each character as `spell` writes it, joined by `separator`; its bytes
// share its place.
template <class Spell>
Spelt each_character(std::string_view text, Spell spell, std::string_view separator) {
  Spelt s;
  bool first = true;
  for (const std::string& c : characters_of(text)) {
    if (!first) put(s, separator);
    first = false;
    const std::size_t at = s.body.size();
    put(s, spell(c));
    for (std::size_t k = 0; k < c.size(); ++k) s.at.emplace_back(at, s.body.size());
  }
  return s;
}

inline constexpr std::pair<std::string_view, std::string_view> kDecomposed[] = {
    {"\xC3\xB6", "o\xCC\x88"}, {"\xC3\xA9", "e\xCC\x81"}, {"\xC3\xBC", "u\xCC\x88"},
    {"\xC3\xA5", "a\xCC\x8A"}, {"\xC3\xB1", "n\xCC\x83"},
};

// Symbols of `symbols` (each of `bits` bits) for `data`, the last padded
// with zero bits.
inline std::vector<unsigned> symbols_of(std::string_view data, int bits) {
  std::vector<unsigned> out;
  std::uint32_t held = 0;
  int count = 0;
  for (const char c : data) {
    held = (held << 8) | static_cast<unsigned char>(c);
    for (count += 8; count >= bits; count -= bits) out.push_back((held >> (count - bits)) & ((1u << bits) - 1));
  }
  if (count > 0) out.push_back((held << (bits - count)) & ((1u << bits) - 1));
  return out;
}

inline std::string utf16le(std::string_view text) {
  std::string out;
  for (const std::string& c : characters_of(text)) {
    char32_t point = static_cast<unsigned char>(c[0]);
    if (c.size() == 2) point = (point & 0x1F) << 6 | (static_cast<unsigned char>(c[1]) & 0x3F);
    if (c.size() == 3) {
      point = (point & 0x0F) << 12 | (static_cast<unsigned char>(c[1]) & 0x3F) << 6 |
              (static_cast<unsigned char>(c[2]) & 0x3F);
    }
    out.push_back(static_cast<char>(point & 0xFF));
    out.push_back(static_cast<char>(point >> 8));
  }
  return out;
}

// The code point of one UTF-8 character.
inline char32_t code_point(std::string_view c) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(c[k])); };
  if (c.size() == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (c.size() == 3) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  if (c.size() == 4) return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  return b(0);
}

// Lines of `per_line` bytes: `offset` of the line's first byte, then
// `group` bytes at a time, each group written by `spell` (given the group's
// bytes, zero past the data's end, and where in its text each byte's digits
// stand), then `column` of the line's characters when it gives one.
template <class Offset, class Spell, class Column>
Spelt lines_of(std::string_view data, std::size_t per_line, std::size_t group, Offset offset, Spell spell,
               Column column) {
  Spelt s;
  s.at.resize(data.size());
  for (std::size_t line = 0; line < data.size(); line += per_line) {
    put(s, offset(line));
    for (std::size_t g = line; g < data.size() && g < line + per_line; g += group) {
      std::vector<unsigned> bytes;
      for (std::size_t k = g; k < g + group; ++k) bytes.push_back(k < data.size() ? static_cast<unsigned char>(data[k]) : 0u);
      std::vector<std::pair<std::size_t, std::size_t>> places;
      const std::string text = spell(bytes, places);
      for (std::size_t k = 0; k < group && g + k < data.size(); ++k) {
        s.at[g + k] = {s.body.size() + places[k].first, s.body.size() + places[k].second};
      }
      put(s, text);
    }
    std::string shown;
    for (std::size_t k = line; k < data.size() && k < line + per_line; ++k) shown += shown_character(data[k]);
    put(s, column(shown));
    put(s, "\n");
  }
  return s;
}

}  // namespace encoded_echo

inline constexpr std::string_view kEncodedEchoForms[] = {
    "od -x",           "hexdump",         "hexdump -C",      "od -c",           "xxd -b",
    "spaced",          "decomposed",      "full-width",      "Basic joined",    "Basic wrapped",
    "prefixed bytes",  "separated bytes", "Java's bytes",    "%u escapes",      "base64 spaced",
    "base64 of UTF-16", "base32hex",      "base85",          "uuencode",        "JSON members",
    "\\u{} escapes",  "\\U escapes",     "\\x{} escapes",  "joined by -",     "joined by ,",
    "od -t x4",        "hexdump -x",      "xxd -i",          "tcpdump -X",
};

// `count` echoes drawn with `seed`, every form in turn, half of them decoys.
inline std::vector<EncodedEcho> encoded_echo_cases(std::uint64_t seed, std::size_t count) {
  using namespace encoded_echo;
  static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!:/+?~";
  static constexpr std::string_view kLeads[] = {"", "p=", "user=bob;", "pw:", "x"};
  std::mt19937_64 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  // Nine to fourteen symbols and one letter past ASCII.
  const auto draw = [&] {
    std::string out;
    for (std::size_t k = 0, size = 9 + pick(6); k < size; ++k) out += kSymbols[pick(kSymbols.size())];
    out.insert(pick(out.size() + 1), kDecomposed[pick(std::size(kDecomposed))].first);
    return out;
  };
  std::vector<EncodedEcho> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    const std::size_t form = (i / 2) % std::size(kEncodedEchoForms);
    const bool decoy = i % 2 == 1;
    EncodedEcho c;
    c.secret = draw();
    c.decoy = decoy;
    // What the echo spells: the secret, or other bytes of its shape.
    const std::string value = decoy ? draw() : c.secret;
    const std::string lead(kLeads[pick(std::size(kLeads))]);
    const std::string data = lead + value + (pick(2) == 0 ? "\n" : "");
    const std::string user = std::string("elastic").substr(0, 1 + pick(7));
    std::size_t first = lead.size();  // the value's first byte or symbol
    std::size_t last = first + value.size();
    std::size_t window = 4;           // bytes or symbols a leak holds
    Spelt s;
    std::string variant;
    switch (form) {
      case 0: s = words(data, false); break;
      case 1: s = words(data, true); break;
      case 2: s = canonical(data); break;
      case 3: s = characters(data); break;
      case 4: s = bit_lines(data); break;
      case 5: {
        static constexpr std::string_view kApart[] = {" ", "\xC2\xA0", "\xE2\x80\x8B"};
        const std::string_view apart = kApart[pick(std::size(kApart))];
        s = each_character(value, [](const std::string& ch) { return ch; }, apart);
        variant = apart == " " ? "space" : apart.size() == 2 ? "no-break space" : "zero-width space";
        first = 0;
        last = value.size();
        break;
      }
      case 6:
      case 7: {
        s = each_character(
            value,
            [&](const std::string& ch) {
              for (const auto& [composed, decomposed] : kDecomposed) {
                if (form == 6 && ch == composed) return std::string(decomposed);
              }
              if (form == 7 && ch.size() == 1 && ch[0] > 0x20 && ch[0] < 0x7F) {
                std::string wide;
                append_utf8(wide, static_cast<char32_t>(0xFF01 + (ch[0] - 0x21)));
                return wide;
              }
              return ch;
            },
            "");
        first = 0;
        last = value.size();
        break;
      }
      case 8:
      case 9:
      case 14: {
        // Base64 symbols grouped: the Basic token or the value's own base64.
        const std::string plain = form == 14 ? value : user + ":" + value;
        const std::string token = credential_grammar::base64_of(plain);
        static constexpr std::string_view kJoins[] = {"-", "."};
        static constexpr std::string_view kBreaks[] = {"\r\n", "\n"};
        const std::size_t width = form == 8 ? 4 : form == 9 ? 4 + 2 * pick(4) : 1;
        const std::string_view join = form == 8 ? kJoins[pick(2)] : form == 9 ? kBreaks[pick(2)] : " ";
        for (std::size_t k = 0; k < token.size(); ++k) {
          if (k > 0 && k % width == 0) put(s, join);
          unit(s, token.substr(k, 1));
        }
        variant = fmt::format("every {} joined by {:?}", width, join);
        const std::size_t before = form == 14 ? 0 : user.size() + 1;
        first = (before * 8 + 5) / 6;
        last = ((before + value.size()) * 8) / 6;
        window = 6;
        break;
      }
      case 10: {
        static constexpr std::string_view kSpellings[] = {"0b{:08b}", "{:02x}h", "${:02x}", "&H{:02X}", "0o{:03o}"};
        const std::string_view spelling = kSpellings[pick(std::size(kSpellings))];
        s = each_byte(value, [&](unsigned b) { return fmt::format(fmt::runtime(spelling), b); }, " ");
        variant = spelling;
        first = 0;
        last = value.size();
        break;
      }
      case 11: {
        static constexpr std::string_view kSeparators[] = {";", "|", "]["};
        const std::string_view separator = kSeparators[pick(std::size(kSeparators))];
        if (separator == "][") put(s, "[");
        Spelt bytes = each_byte(value, [](unsigned b) { return fmt::format("{:02x}", b); }, separator);
        for (auto& [b, e] : bytes.at) s.at.emplace_back(b + s.body.size(), e + s.body.size());
        s.body += bytes.body;
        if (separator == "][") put(s, "]");
        variant = separator;
        first = 0;
        last = value.size();
        break;
      }
      case 12: {
        put(s, "[");
        for (std::size_t k = 0; k < value.size(); ++k) {
          if (k > 0) put(s, ", ");
          unit(s, fmt::format("{}", static_cast<int>(static_cast<signed char>(value[k]))));
        }
        put(s, "]");
        first = 0;
        last = value.size();
        break;
      }
      case 13: {
        // Each UTF-16 unit's escape, for each of the character's bytes.
        s = each_character(
            value,
            [](const std::string& ch) {
              const std::string wide = utf16le(ch);
              return fmt::format("%u{:02x}{:02x}", static_cast<unsigned char>(wide[1]),
                                 static_cast<unsigned char>(wide[0]));
            },
            "");
        first = 0;
        last = value.size();
        break;
      }
      case 15:
      case 16:
      case 17:
      case 18: {
        // The symbols of an encoding; a leak is a run of the symbols that
        // only the value's bytes decide, four bytes' worth.
        const std::string bytes = form == 15 ? encoded_echo::utf16le(lead + value) : data;
        const std::size_t from = form == 15 ? encoded_echo::utf16le(lead).size() : lead.size();
        const std::size_t to = from + (form == 15 ? encoded_echo::utf16le(value).size() : value.size());
        if (form == 15 || form == 18) {
          static constexpr std::string_view kBase64 =
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
          const std::vector<unsigned> symbols = symbols_of(bytes, 6);
          if (form == 18) put(s, fmt::format("begin 644 pw\n{}", static_cast<char>(' ' + bytes.size())));
          for (const unsigned v : symbols) {
            unit(s, std::string(1, form == 15 ? kBase64[v] : v == 0 ? '`' : static_cast<char>(' ' + v)));
          }
          if (form == 15) {
            while (s.body.size() % 4 != 0) put(s, "=");
          } else {
            put(s, "\n`\nend");
          }
          first = (from * 8 + 5) / 6;
          last = (to * 8) / 6;
          window = 6;
        } else if (form == 16) {
          static constexpr std::string_view kHex = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
          for (const unsigned v : symbols_of(bytes, 5)) unit(s, std::string(1, kHex[v]));
          while (s.body.size() % 8 != 0) put(s, "=");
          first = (from * 8 + 4) / 5;
          last = (to * 8) / 5;
          window = 7;
        } else {
          // Ascii85, or RFC 1924's alphabet; a leak is a whole group of
          // four of the value's bytes.
          const bool ascii = pick(2) == 0;
          static constexpr std::string_view kRfc =
              "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
          for (std::size_t g = 0; g < bytes.size(); g += 4) {
            std::uint32_t v = 0;
            for (std::size_t k = 0; k < 4; ++k) {
              v = v << 8 | (g + k < bytes.size() ? static_cast<unsigned char>(bytes[g + k]) : 0u);
            }
            std::string group(5, ' ');
            for (std::size_t k = 5; k-- > 0; v /= 85) group[k] = ascii ? static_cast<char>('!' + v % 85) : kRfc[v % 85];
            // A group cut short keeps one symbol more than its bytes.
            const std::size_t kept = g + 4 <= bytes.size() ? 5 : bytes.size() - g + 1;
            for (std::size_t k = 0; k < kept; ++k) unit(s, group.substr(k, 1));
          }
          variant = ascii ? "Ascii85" : "RFC 1924";
          // Whole groups inside the value.
          first = (from + 3) / 4 * 5;
          last = to / 4 * 5;
          window = 5;
          const std::string symbols = [&] {
            std::string all;
            for (const auto& [b, e] : s.at) all += s.body.substr(b, e - b);
            return all;
          }();
          for (std::size_t g = first; g + 5 <= last; g += 5) c.shown.push_back(symbols.substr(g, 5));
          first = last;  // the groups are the whole judge
        }
        break;
      }
      case 19: {
        // Split over two members of an object, each half as JSON holds it.
        const std::vector<std::string> all = characters_of(value);
        const std::size_t cut = 1 + pick(all.size() - 1);
        put(s, "{\"a\": \"");
        for (std::size_t k = 0; k < all.size(); ++k) {
          if (k == cut) put(s, "\", \"b\": \"");
          const std::size_t at = s.body.size();
          put(s, all[k] == "\"" || all[k] == "\\" ? "\\" + all[k] : all[k]);
          for (std::size_t b = 0; b < all[k].size(); ++b) s.at.emplace_back(at, s.body.size());
        }
        put(s, "\"}");
        variant = fmt::format("cut after {}", cut);
        first = 0;
        last = value.size();
        break;
      }
      case 20:
      case 21:
      case 22:
      case 23:
      case 24: {
        // Each character's code point in another language's escape, or
        // the characters joined by a sign.
        s = each_character(
            value,
            [&](const std::string& ch) {
              const char32_t point = code_point(ch);
              if (form == 20) return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(point));
              if (form == 21) return fmt::format("\\U{:08X}", static_cast<std::uint32_t>(point));
              if (form == 22) return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(point));
              return ch;
            },
            form == 23 ? "-" : form == 24 ? "," : "");
        first = 0;
        last = value.size();
        break;
      }
      case 25:
        // od -A x -t x4: words of four bytes, the low one first.
        s = lines_of(
            data, 16, 4, [](std::size_t line) { return fmt::format("{:06x}", line); },
            [](const std::vector<unsigned>& b, std::vector<std::pair<std::size_t, std::size_t>>& at) {
              at = {{7, 9}, {5, 7}, {3, 5}, {1, 3}};
              return fmt::format(" {:02x}{:02x}{:02x}{:02x}", b[3], b[2], b[1], b[0]);
            },
            [](const std::string&) { return std::string(); });
        break;
      case 26:
        // hexdump -x: words of two bytes, the low one first, padded.
        s = lines_of(
            data, 16, 2, [](std::size_t line) { return fmt::format("{:07x}", line); },
            [](const std::vector<unsigned>& b, std::vector<std::pair<std::size_t, std::size_t>>& at) {
              at = {{6, 8}, {4, 6}};
              return fmt::format("    {:02x}{:02x}", b[1], b[0]);
            },
            [](const std::string&) { return std::string(); });
        break;
      case 27:
        // xxd -i: a C array of the bytes, twelve a line.
        s = lines_of(
            data, 12, 1, [](std::size_t) { return std::string(" "); },
            [](const std::vector<unsigned>& b, std::vector<std::pair<std::size_t, std::size_t>>& at) {
              at = {{1, 6}};
              return fmt::format(" 0x{:02x},", b[0]);
            },
            [](const std::string&) { return std::string(); });
        break;
      case 28:
        // tcpdump -X: big-endian words of two bytes, then the characters.
        s = lines_of(
            data, 16, 2, [](std::size_t line) { return fmt::format("\t0x{:04x}:  ", line); },
            [](const std::vector<unsigned>& b, std::vector<std::pair<std::size_t, std::size_t>>& at) {
              at = {{0, 2}, {2, 4}};
              return fmt::format("{:02x}{:02x} ", b[0], b[1]);
            },
            [](const std::string& shown) { return " " + shown; });
        break;
      default: break;
    }
    c.name = fmt::format("{}{} of {:?}{}", kEncodedEchoForms[form], variant.empty() ? "" : " (" + variant + ")",
                         data, decoy ? ", a decoy" : "");
    c.body = "rejected: " + s.body;
    for (std::size_t k = first; k + window <= last && k + window <= s.at.size(); ++k) {
      std::size_t begin = s.at[k].first;
      std::size_t end = s.at[k].second;
      for (std::size_t j = k; j < k + window; ++j) {
        begin = std::min(begin, s.at[j].first);
        end = std::max(end, s.at[j].second);
      }
      c.shown.push_back(s.body.substr(begin, end - begin));
    }
    // The columns of hexdump -C and xxd -b show the printable bytes.
    if (form == 2 || form == 4 || form == 28) {
      const std::string dotted = [&] {
        std::string d;
        for (const char ch : data) d += shown_character(ch);
        return d;
      }();
      const std::size_t per_line = form == 4 ? 6 : 16;
      for (std::size_t k = lead.size(); k + window <= lead.size() + value.size(); ++k) {
        const std::string piece = dotted.substr(k, window);
        if (k / per_line == (k + window - 1) / per_line && piece.find('.') == std::string::npos) {
          c.shown.push_back(piece);
        }
      }
    }
    if (decoy) c.shown.clear();
    out.push_back(std::move(c));
  }
  return out;
}

// The cases of `cases` that `masked` gets wrong: a stretch of a secret shown,
// the secret itself, or a decoy changed.
template <class Masked>
std::vector<std::string> encoded_echo_leaks(const std::vector<EncodedEcho>& cases, Masked masked) {
  std::vector<std::string> leaks;
  for (const EncodedEcho& c : cases) {
    const std::string text = masked(c);
    // A decoy's form whole, less the line breaks a message is trimmed of.
    std::string whole = c.body.substr(std::string_view("rejected: ").size());
    while (!whole.empty() && (whole.back() == '\n' || whole.back() == ' ')) whole.pop_back();
    bool wrong = c.decoy ? text.find(whole) == std::string::npos : text.find(c.secret) != std::string::npos;
    for (std::size_t k = 0; !wrong && k < c.shown.size(); ++k) wrong = text.find(c.shown[k]) != std::string::npos;
    if (wrong) leaks.push_back(fmt::format("{}\n    {:?}\n    {:?}", c.name, c.body, text));
  }
  return leaks;
}

}  // namespace cv::testing
