// The program's name and version, as it introduces itself to servers.
#pragma once

#include <string_view>

namespace cv {

inline constexpr std::string_view kProductName = "Corvalith";
inline constexpr std::string_view kProductVersion = "0.3.2";

}  // namespace cv
