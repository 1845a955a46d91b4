// Ids and times of the rows the store writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cv::store {

// A random version-4 UUID in its canonical form: 36 characters, lower-case
// hexadecimal in groups 8-4-4-4-12. The bits come from the system's secure
// random source.
std::string new_record_id();

// The wall clock in whole milliseconds since 1970-01-01 UTC; 0 when the clock
// reads earlier than that.
std::int64_t current_time_ms();

// The longest beginning of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace cv::store
