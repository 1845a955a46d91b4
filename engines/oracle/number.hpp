// Oracle NUMBER values from their internal form (an exponent byte and up to
// twenty base-100 digits) to exact decimal text, never through a double.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv::oracle {

// The decimal text: "-" for negatives, a "0" before a leading point, no
// exponent, no trailing zeros after the point ("12.5", "-0.001", "100").
// "inf" and "-inf" for the two infinities. None for bytes that are no
// NUMBER.
std::optional<std::string> oracle_number_text(std::string_view bytes);

}  // namespace cv::oracle
