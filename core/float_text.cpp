#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>

namespace cv {

namespace {

// Fixed notation alone would print every exact binary digit of a large value
// (1e300 as 301 digits); the shortest scientific digits are the ones that read
// back as the value, so those are laid out positionally instead. Laid out in
// one buffer: result cells of every float column come through here.
template <typename Floating>
std::string positional_text(Floating value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Below 2^53 (2^24 for a float) every whole number is exact, so fixed
  // notation's shortest digits are the scientific ones laid out: one call.
  constexpr Floating kWholeNumbersExact = sizeof(Floating) == 4 ? Floating(16777216) : Floating(9007199254740992.0);
  if (std::fabs(value) < kWholeNumbersExact) {
    char fixed[400];
    const auto r = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
    return std::string(fixed, r.ptr);
  }
  char sci[64];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  // At most a sign, "0." and 324 zeros before 17 digits, or 309 digits.
  char out[400];
  std::size_t n = 0;
  if (*p == '-') {
    out[n++] = '-';
    ++p;
  }
  char digits[32];
  std::size_t count = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  if (p < r.ptr) {
    ++p;
    const bool negative = p < r.ptr && *p == '-';
    if (p < r.ptr && (*p == '-' || *p == '+')) ++p;
    for (; p < r.ptr; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  const auto put = [&](const char* from, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) out[n++] = from[i];
  };
  const auto zeros = [&](std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) out[n++] = '0';
  };
  // digits[0] sits at 10^exponent.
  const int whole = exponent + 1;
  if (whole <= 0) {
    put("0.", 2);
    zeros(static_cast<std::size_t>(-whole));
    put(digits, count);
  } else if (static_cast<std::size_t>(whole) >= count) {
    put(digits, count);
    zeros(static_cast<std::size_t>(whole) - count);
  } else {
    put(digits, static_cast<std::size_t>(whole));
    out[n++] = '.';
    put(digits + whole, count - static_cast<std::size_t>(whole));
  }
  return std::string(out, n);
}

}  // namespace

std::string double_text(double value) { return positional_text(value); }

std::string float_text(float value) { return positional_text(value); }

}  // namespace cv
