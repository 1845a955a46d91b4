// Text and JSON cells cut to a byte limit, for engines that read values as
// whole texts.
#pragma once

#include <cstdint>
#include <string>

#include "core/cell.hpp"

namespace cv {

// A text (or JSON) cell of `text`; longer than `limit` bytes, it is cut at
// the last character boundary at or below the limit and marked truncated.
Cell cut_text_cell(std::string text, std::uint64_t limit, bool json);

}  // namespace cv
