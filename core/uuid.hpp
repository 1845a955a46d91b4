// Random version-4 UUIDs from the kernel's random source.
#pragma once

#include <expected>
#include <string>

namespace cv {

// 32 lower-case hexadecimal digits; the errno of the random source when it
// fails.
std::expected<std::string, int> random_uuid_hex();

// The 36-character form: hyphens after the 8th, 12th, 16th and 20th digit.
std::expected<std::string, int> random_uuid_text();

}  // namespace cv
