// Random version-4 UUIDs from the kernel's random source.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv {

// 32 lower-case hexadecimal digits; the errno of the random source when it
// fails.
std::expected<std::string, int> random_uuid_hex();

// The 36-character form: hyphens after the 8th, 12th, 16th and 20th digit.
std::expected<std::string, int> random_uuid_text();

// The internal error for a random id (`what`) the source could not give.
AppError random_id_error(std::string_view what, int error);

}  // namespace cv
