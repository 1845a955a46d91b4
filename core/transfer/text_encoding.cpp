// Byte-order marks and the transcoders of the text exports.
#include "core/transfer/text_encoding.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace cv {
namespace {

// windows-1252 bytes 0x80 to 0x9F as the WHATWG index maps them; the five
// C1 controls it keeps map to themselves.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The length a UTF-8 lead byte announces; 1 for a byte that cannot lead, so
// that it is judged (and refused) at once instead of waiting for more.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC2) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 1;
}

// Where the last, incomplete character of `bytes` starts; bytes.size()
// when it ends on a character boundary.
std::size_t complete_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return sequence_length(byte) > back ? n - back : n;
  }
  return n;
}

// The code point at `pos` of valid UTF-8, advancing `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t length = sequence_length(lead);
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += length;
  return cp;
}

// Whether every byte is ASCII, eight at a time: most exported text is, and
// then the UTF-8 check has nothing to do.
bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

IoError refused(char32_t cp, std::string_view encoding_name) {
  std::string character;
  append_utf8(character, cp);
  return IoError{
      EILSEQ, fmt::format("`{}` cannot be written in {}. Choose UTF-8.", character, encoding_name)};
}

std::optional<unsigned char> windows1252_byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  for (std::size_t i = 0; i < kWindows1252High.size(); ++i) {
    if (kWindows1252High[i] == cp) return static_cast<unsigned char>(0x80 + i);
  }
  return std::nullopt;
}

}  // namespace

char32_t windows1252_code_point(unsigned char byte) {
  if (byte >= 0x80 && byte < 0xA0) return kWindows1252High[byte - 0x80];
  return byte;
}

std::string_view byte_order_mark(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::utf8_bom:
      return "\xEF\xBB\xBF";
    case TextEncoding::utf16le:
      return "\xFF\xFE";
    default:
      return {};
  }
}

IoResult<void> encode_text(std::string_view utf8, TextEncoding encoding, std::string& out) {
  if (encoding == TextEncoding::utf8 || encoding == TextEncoding::utf8_bom) {
    out.append(utf8);
    return {};
  }
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t cp = next_code_point(utf8, pos);
    switch (encoding) {
      case TextEncoding::utf16le: {
        auto unit = [&out](char32_t u) {
          out.push_back(static_cast<char>(u & 0xFF));
          out.push_back(static_cast<char>(u >> 8));
        };
        if (cp < 0x10000) {
          unit(cp);
        } else {
          unit(0xD800 + ((cp - 0x10000) >> 10));
          unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        break;
      }
      case TextEncoding::windows1252: {
        auto byte = windows1252_byte(cp);
        if (!byte) return std::unexpected(refused(cp, "Windows-1252"));
        out.push_back(static_cast<char>(*byte));
        break;
      }
      default:  // latin1
        if (cp > 0xFF) return std::unexpected(refused(cp, "Latin-1"));
        out.push_back(static_cast<char>(cp));
        break;
    }
  }
  return {};
}

IoResult<void> EncodingWriter::put(std::string_view encoded) {
  if (encoded.empty()) return {};
  for (;;) {
    auto st = output_.write(encoded);
    if (st) break;
    if (st.error().code != EINTR) return st;
  }
  bytes_ += encoded.size();
  return {};
}

IoResult<void> EncodingWriter::write_mark() { return put(byte_order_mark(encoding_)); }

IoResult<void> EncodingWriter::write(std::string_view bytes) {
  std::string_view text = bytes;
  if (!pending_.empty()) {
    pending_.append(bytes);
    text = pending_;
  }
  const std::size_t cut = complete_prefix(text);
  const std::string_view whole = text.substr(0, cut);
  if (!all_ascii(whole) && !is_valid_utf8(whole))
    return std::unexpected(IoError{EILSEQ, "invalid UTF-8 in export"});
  IoResult<void> st;
  if (encoding_ == TextEncoding::utf8 || encoding_ == TextEncoding::utf8_bom) {
    st = put(whole);
  } else {
    encoded_.clear();
    if (auto encoded = encode_text(whole, encoding_, encoded_); !encoded) {
      return std::unexpected(std::move(encoded.error()));
    }
    st = put(encoded_);
  }
  if (!st) return st;
  // Keep the cut character's head for the next slice.
  std::string rest(text.substr(cut));
  pending_ = std::move(rest);
  return {};
}

Result<void> EncodingWriter::close() {
  if (!pending_.empty()) return std::unexpected(file_error("invalid UTF-8 in export"));
  return close_buffered_file(std::move(output_));
}

}  // namespace cv
