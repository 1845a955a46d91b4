// The text of a 64- or 32-bit float as result cells show it.
#pragma once

#include <string>

namespace cv {

// The shortest positional decimal digits that read back as the same value,
// never an exponent (1e21 is a 1 and 21 zeros, 1 has no fraction); "inf",
// "-inf" and "NaN" for the special values.
std::string double_text(double value);

// The same for a 32-bit float, from its own digits: 0.1f is "0.1", not the
// digits of its widening to a double.
std::string float_text(float value);

}  // namespace cv
