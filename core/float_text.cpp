#include "core/float_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace cv {

namespace {

template <typename Floating>
std::string positional_text(Floating value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of the largest doubles needs over 300 digits.
  std::array<char, 400> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

}  // namespace

std::string double_text(double value) { return positional_text(value); }

std::string float_text(float value) { return positional_text(value); }

}  // namespace cv
