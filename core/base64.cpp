/*
 * Converts between bytes and base64 text, three bytes to four symbols of six bits. Decoding first
 * settles length and padding, then looks each symbol up in a table built at compile time, collects
 * full groups and finishes a short last group under the caller's rules. Encoding walks the bytes
 * in threes and pads the last group.
 */
#include "core/base64.hpp"

#include <array>

namespace cv {
namespace {

// A symbol's position is its value, so the order matters. base64_encode holds its own copy, and
// the two must stay equal.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Covers all 256 byte values, so a lookup by unsigned char stays in range; -1 marks what is not a
// symbol, "=" included.
constexpr std::array<std::int8_t, 256> symbol_values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}

constexpr std::array<std::int8_t, 256> kValues = symbol_values();

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       const Base64Rules& rules) {
  // Padding may only close the text: at most two "=" and nothing after them.
  std::size_t data_length = text.size();
  while (data_length > 0 && text[data_length - 1] == '=') --data_length;
  const std::size_t padding = text.size() - data_length;
  if (padding > 2) return std::nullopt;
  // Under strict rules the text, padding counted, must fill whole groups: "QQ=" fails here.
  if (!rules.padding_optional && text.size() % 4 != 0) return std::nullopt;
  const std::size_t tail = data_length % 4;
  if (tail == 1) return std::nullopt;  // one symbol carries no whole byte
  if (padding > 0 && tail == 0) return std::nullopt;  // "=" where a symbol belongs
  // Reached with optional padding, as for "QUI==": 3 symbols and 2 "=" overfill a group of four.
  if (padding > 0 && tail + padding > 4) return std::nullopt;

  std::vector<std::uint8_t> out;
  // Three bytes for each full group and at most two for the tail.
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t filled = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    const int value = kValues[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      filled = 0;
    }
  }
  // Two symbols hold 12 bits, 8 of data and 4 spare. "QQ" gives 0x410, hence the byte 0x41; "QR"
  // gives 0x411, whose spare bits are not zero.
  if (tail == 2) {
    if (rules.refuse_spare_bits && (group & 0x0f) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (tail == 3) {
    // Three symbols hold 18 bits, 16 of data and 2 spare: "QUI" gives 0x10508, hence 0x41 and
    // 0x42.
    if (rules.refuse_spare_bits && (group & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The step through unsigned char keeps a byte above 0x7f from being sign-extended over the
    // rest of the group.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    const std::size_t left = bytes.size() - i;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    // A missing byte leaves zero bits in the group, and "=" replaces symbols without data: "A"
    // becomes "QQ==".
    out.push_back(left > 1 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

}  // namespace cv
