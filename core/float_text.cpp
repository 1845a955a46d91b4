#include "core/float_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace cv {

namespace {

// Fixed notation alone would print every exact binary digit of a large value
// (1e300 as 301 digits); the shortest scientific digits are the ones that read
// back as the value, so those are laid out positionally instead.
template <typename Floating>
std::string positional_text(Floating value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  const size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // digits[0] sits at 10^exponent.
  const int whole = exponent + 1;
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-whole), '0');
    out += digits;
  } else if (static_cast<size_t>(whole) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(whole) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(whole));
    out += '.';
    out.append(digits, static_cast<size_t>(whole));
  }
  return out;
}

}  // namespace

std::string double_text(double value) { return positional_text(value); }

std::string float_text(float value) { return positional_text(value); }

}  // namespace cv
