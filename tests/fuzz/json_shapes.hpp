// JSON replies made from fuzz bytes, for the harnesses of JSON reply
// readers: a byte-level mutation of a reply rarely stays JSON, so the
// readers' deeper paths are reached through JSON built by a small grammar
// whose choices the bytes make. An engine gives its shapes as templates in
// which '@' stands for a value made in turn, '#' for one of its words and
// '%' for a name not used before.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/cell.hpp"

namespace fuzz {

struct JsonShapes {
  std::span<const std::string_view> tops;       // whole replies
  std::span<const std::string_view> templates;  // values of the engine's own kinds
  std::span<const std::string_view> words;      // member names and texts the readers look for
};

class JsonMaker {
 public:
  JsonMaker(std::string_view bytes, const JsonShapes& shapes) : bytes_(bytes), shapes_(shapes) {}

  // One reply, at most about `max_bytes` long.
  std::string reply(std::size_t max_bytes) {
    max_ = max_bytes;
    out_.clear();
    expand(pick(shapes_.tops), 0);
    return out_;
  }

 private:
  static constexpr std::string_view kNumbers[] = {
      "0", "-0", "1", "-1", "1.5", "1e400", "-1e400", "1e-400", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551616", "4294967296", "2147483648",
      "1E+2", "0.0000001", "123456789012345678901234567890"};
  static constexpr std::string_view kTexts[] = {
      "", "NaN", "Infinity", "-Infinity", "1", "-1", "+1", "1e9999", "abc", "\\u00e9", "\\ud83d\\ude00",
      "AAEC/w==", "====", "A", "2024-02-30T25:61:61Z", "9999-12-31", "P1Y2M3DT4H5M6.5S", "SRID=4326;POINT(1 2)",
      "SRID=;POINT(", "-9223372036854775809", "1700000000.5", "1e-7", "\\u0000", "\\\"", "x\\ny"};

  std::uint8_t next() { return at_ < bytes_.size() ? static_cast<std::uint8_t>(bytes_[at_++]) : 0; }
  bool more() const { return at_ < bytes_.size() && out_.size() < max_; }

  std::string_view pick(std::span<const std::string_view> from) {
    if (from.empty()) return "null";
    return from[next() % from.size()];
  }

  // A name no element before had: sparse documents, wide tables.
  void fresh_name() { out_ += "\"n" + std::to_string(names_++) + '"'; }

  void word() {
    out_ += '"';
    out_ += pick(shapes_.words);
    out_ += '"';
  }

  void expand(std::string_view shape, int depth) {
    for (const char c : shape) {
      if (c == '@') {
        value(depth + 1);
      } else if (c == '#') {
        word();
      } else if (c == '%') {
        fresh_name();
      } else {
        out_ += c;
      }
    }
  }

  void value(int depth) {
    if (!more()) {
      out_ += "null";
      return;
    }
    const std::uint8_t choice = next();
    switch (choice % 12) {
      case 0:
      case 1: {  // an object of the engine's names or of others
        const std::size_t n = next() % 6;
        out_ += '{';
        for (std::size_t i = 0; i < n && more(); ++i) {
          if (i > 0) out_ += ',';
          const std::uint8_t name = next() % 8;
          if (name == 0) {
            text(next() % 8);
          } else if (name == 1) {
            fresh_name();
          } else {
            word();
          }
          out_ += ':';
          value(depth + 1);
        }
        out_ += '}';
        return;
      }
      case 2:
      case 3: {  // an array, sometimes long
        const std::size_t n = choice % 24 == 3 ? next() * (next() % 2 == 0 ? 4u : 64u) : next() % 6;
        out_ += '[';
        const std::size_t mark = at_;
        for (std::size_t i = 0; i < n && out_.size() < max_; ++i) {
          if (i > 0) out_ += ',';
          // A long array repeats its first element's choices.
          if (n > 6) at_ = mark;
          value(depth + 1);
        }
        out_ += ']';
        return;
      }
      case 4:
      case 5:
      case 6: expand(pick(shapes_.templates), depth); return;
      case 7: out_ += pick(kNumbers); return;
      case 8: {
        out_ += '"';
        out_ += pick(kTexts);
        out_ += '"';
        return;
      }
      case 9: word(); return;
      case 10: {  // a deep nest, past the parser's depth limit at times
        const std::size_t n = next();
        const bool objects = next() % 2 == 0;
        for (std::size_t i = 0; i < n; ++i) out_ += objects ? "{\"v\":" : "[";
        value(depth + 1);
        for (std::size_t i = 0; i < n; ++i) out_ += objects ? "}" : "]";
        return;
      }
      default: {
        const std::uint8_t k = next() % 3;
        out_ += k == 0 ? "null" : k == 1 ? "true" : "false";
        return;
      }
    }
  }

  // A text of raw bytes, escaped where JSON needs it (bytes that are not
  // UTF-8 stay, for the parser to refuse).
  void text(std::size_t length) {
    out_ += '"';
    for (std::size_t i = 0; i < length; ++i) {
      const char c = static_cast<char>(next());
      if (c == '"' || c == '\\') {
        out_ += '\\';
        out_ += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out_ += "\\n";
      } else {
        out_ += c;
      }
    }
    out_ += '"';
  }

  std::string_view bytes_;
  const JsonShapes& shapes_;
  std::size_t at_ = 0;
  std::size_t max_ = 0;
  std::size_t names_ = 0;
  std::string out_;
};

// The reply an input stands for: with a first byte of 0x01, one made by the
// grammar from the rest; else the input as it is (so replies captured from
// the fakes are seeds as they are).
inline std::string reply_of(std::string_view input, const JsonShapes& shapes) {
  if (input.empty() || input[0] != '\x01') return std::string(input);
  const std::string_view rest = input.substr(1);
  // Long arrays repeat their first element, so a few bytes can stand for a
  // large reply: enough for costs that grow faster than the reply to show.
  return JsonMaker(rest, shapes).reply(std::min<std::size_t>(256 * rest.size() + 256, std::size_t{1} << 20));
}

// The checks of a reply harness: a broken one aborts, naming itself and
// showing the reply it read.
struct ReplyChecks {
  const char* harness;
  std::string_view reply;

  void operator()(bool ok, const char* what) const {
    if (ok) return;
    std::fprintf(stderr, "%s: %s\nreply: %.*s\n", harness, what,
                 static_cast<int>(std::min<std::size_t>(reply.size(), 4096)), reply.data());
    std::abort();
  }
  // No text or JSON past `text_limit` bytes, no binary head past `head_limit`.
  void limits(const cv::Cell& cell, std::uint64_t text_limit, std::uint64_t head_limit) const {
    if (const auto* t = cell.get_if<cv::Cell::Text>()) (*this)(t->value.size() <= text_limit, "a text past its limit");
    if (const auto* j = cell.get_if<cv::Cell::Json>()) (*this)(j->value.size() <= text_limit, "JSON past its limit");
    if (const auto* b = cell.get_if<cv::Cell::Binary>()) (*this)(b->head_hex.size() <= 2 * head_limit, "a head past its limit");
  }
};

}  // namespace fuzz
