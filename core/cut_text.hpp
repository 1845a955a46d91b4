// Text and JSON cells cut to a byte limit, for engines that read values as
// whole texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/cell.hpp"

namespace cv {

// The mark a value shown only in part ends with where it travels as plain
// text, as the grid marks a cut cell.
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";

// Cuts `text` longer than `limit` bytes at the last character boundary at
// or below the limit; answers whether it was cut.
bool cut_to_boundary(std::string& text, std::uint64_t limit);

// A text (or JSON) cell of `text`; longer than `limit` bytes, it is cut at
// the last character boundary at or below the limit and marked truncated.
Cell cut_text_cell(std::string text, std::uint64_t limit, bool json);

}  // namespace cv
