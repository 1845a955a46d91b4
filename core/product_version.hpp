// The application's version, which the shell shows and the HTTP engines send
// in their User-Agent.
#pragma once

#include <string_view>

namespace cv {

inline constexpr std::string_view kProductVersion = "0.3.2";

}  // namespace cv
