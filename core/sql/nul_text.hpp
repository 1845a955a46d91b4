// The NUL character in text bound for a database: some engines carry it
// whole (a length-counted value), others end the text there. Where an
// engine cannot carry it, the statement is refused rather than cut, so a
// server never receives other text than the user gave.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace cv {

// The 1-based position, counted in characters, of the first NUL in `text`.
std::optional<std::uint32_t> nul_position(std::string_view text);

// invalid_input "The statement holds a NUL character (U+0000) at position
// {}, which {engine} cannot take in SQL text." with that position, when
// `sql` holds one.
[[nodiscard]] Result<void> check_statement_has_no_nul(std::string_view sql,
                                                      std::string_view engine);

// invalid_input "Parameter {label} holds a NUL character (U+0000) at
// position {}, which {engine} text cannot hold." when `value` holds one.
// The label names the parameter as the statement does ("$2", "1").
[[nodiscard]] Result<void> check_parameter_has_no_nul(std::string_view value,
                                                      std::string_view label,
                                                      std::string_view engine);

}  // namespace cv
