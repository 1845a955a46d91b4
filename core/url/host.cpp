// Host parsing: IPv6 and IPv4 addresses, opaque hosts, and domain to ASCII.
#include "core/url/host.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/url/percent.hpp"

namespace cv::url {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Adds the other control characters, % and DEL to the host set. A % can still be there after
// percent decoding: %25 decodes to one, and the domain is refused.
bool is_forbidden_domain_code_point(char c) {
  auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the text between the brackets, one 16-bit piece per round. compress keeps the index just
// after a "::"; the pieces behind it are moved to the end once their number is known.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  const std::size_t n = input.size();
  // -1 marks the end, so looking ahead needs no bounds check and a NUL byte is not taken for the
  // end.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    // The "::" uses up one piece, left zero, so at most seven others fit beside it.
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    // Keeps every write to address in bounds: text that goes on after eight pieces is refused.
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(pointer) != -1 && hex_digit_value(static_cast<char>(at(pointer))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hex, so step back and read them again as decimal.
      pointer -= static_cast<std::size_t>(length);
      // The IPv4 part needs two free pieces, so it can start at piece 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (at(pointer) == -1 || !is_ascii_digit(static_cast<char>(at(pointer)))) {
          return std::nullopt;
        }
        while (at(pointer) != -1 && is_ascii_digit(static_cast<char>(at(pointer)))) {
          unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            // A number that starts with 0 may have no more digits: "0" passes, "01" does not.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two decimal numbers share one piece: 192.168 gives 192 * 256 + 168 = 0xC0A8.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end is refused. In "1::" the second colon is still ahead here, and
      // the next round takes it as the compression.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first. For "1::2" the loop leaves 1 at
    // index 0, 2 at index 2, compress 2 and piece_index 3: one swap of indexes 7 and 2 gives
    // 1:0:0:0:0:0:0:2.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces
// becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly greater, so the earlier of two equal runs wins, and best starting at 1 leaves a
    // single zero piece written as 0.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // After an earlier piece one colon is already written, so one more completes the "::"; at
      // the very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

// Values past this limit are all equally out of range; capping keeps the
// arithmetic from overflowing on long digit strings.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 40;

// One part of an IPv4 address: decimal, "0x" hex or "0" octal; "0x" alone
// is zero. None when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only "0x" gets here empty: a lone "0" is too short for either prefix and is read as decimal.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kNumberCap) value = kNumberCap;
  }
  return value;
}

// Returns at least one part, so callers may use back(); a trailing dot gives an empty last part.
// The parts are views into the caller's text.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = input.find('.');
    parts.push_back(input.substr(0, dot));
    if (dot == std::string_view::npos) break;
    input.remove_prefix(dot + 1);
  }
  return parts;
}

// Decides whether parse_host must treat the name as IPv4. One trailing dot is ignored, so
// "1.2.3.4." counts too.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    // All digits are enough, even where the octal reading fails: "a.09" is sent to parse_ipv4 and
    // refused there rather than accepted as a domain.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, the last of which fills all the bytes the others leave. "1.2.3" gives 1
// << 24, 2 << 16 and 3, which is 1.2.0.3.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part's range: 256 with four parts, 65536 with three, 2^32 with one. kNumberCap lies
  // above them all, so a capped value is still refused.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// ---- domains ----

bool starts_with_ace_prefix(std::string_view label) {
  // Either case of "xn" counts, since domain_to_ascii asks before the label is lowered.
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// One label through UTS #46 ToASCII (non-transitional, no STD3 rules).
std::optional<std::string> label_to_ascii(const std::string& label) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    idn2_free(out);
    return std::nullopt;
  }
  // libidn2 allocated the buffer, so it is copied before being freed.
  std::string result(out);
  idn2_free(out);
  return result;
}

// The length of the label separator at `pos`: "." or one of the three
// full-width and ideographic full stops that UTS #46 maps to it.
std::size_t separator_length(std::string_view s, std::size_t pos) {
  // pos must lie inside s; domain_to_ascii checks that before the call.
  if (s[pos] == '.') return 1;
  std::string_view rest = s.substr(pos);
  for (std::string_view stop : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (rest.starts_with(stop)) return stop.size();
  }
  return 0;
}

// Domain to ASCII with beStrict false. Labels are handled one by one so that
// ASCII labels get the standard's plain lower-casing even when another label
// needs IDNA processing (libidn2 would hold them to DNS lengths and hyphen
// rules).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Mapping keeps ASCII code points (up to case), so a forbidden ASCII code
  // point can be refused up front; this also keeps NUL away from libidn2.
  for (char c : domain) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  std::string result;
  std::size_t start = 0;
  // Runs one step past the last byte, so the label after the last separator is written as well.
  for (std::size_t pos = 0;; ++pos) {
    std::size_t sep = pos < domain.size() ? separator_length(domain, pos) : 0;
    if (pos < domain.size() && sep == 0) continue;
    std::string label(domain.substr(start, pos - start));
    // A label with the "xn--" prefix is ASCII already but still goes through libidn2, which checks
    // its encoded form.
    if (is_ascii(label) && !starts_with_ace_prefix(label)) {
      for (char& c : label) c = ascii_lower(c);
      result += label;
    } else {
      auto ascii = label_to_ascii(label);
      if (!ascii) return std::nullopt;
      result += *ascii;
    }
    if (pos >= domain.size()) break;
    result += '.';
    // Together with the loop's own step this skips the whole separator, three bytes for the
    // non-ASCII stops, and start lands on the next label.
    pos += sep - 1;
    start = pos + 1;
  }
  if (result.empty()) return std::nullopt;
  // Checked again because the mapping can produce what the first check could not see: a full-width
  // solidus (U+FF0F) becomes "/".
  for (char c : result) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  return result;
}

// No decoding, lower-casing or IPv4 reading here. A % passes unchanged, so existing escapes
// survive, and empty input is a valid host of kind empty.
std::optional<Host> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    auto b = static_cast<unsigned char>(c);
    // Bytes of UTF-8 sequences are escaped one by one: C3 A9 becomes "%C3%A9".
    if (b <= 0x1F || b >= 0x7F) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  HostKind kind = out.empty() ? HostKind::empty : HostKind::opaque;
  return Host{kind, std::move(out)};
}

}  // namespace

// A leading bracket is settled first, for opaque hosts too. Otherwise is_opaque picks the path,
// and an empty host is refused only when it is false.
std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::nullopt;
  // Decoding comes before the split into labels, so an escaped dot (%2E) separates labels like a
  // plain one.
  std::string domain = utf8_with_replacement(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace cv::url
