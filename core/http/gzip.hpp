// gzip bodies (RFC 1952) inflated in memory. A stream must end where the
// bytes end: one cut short, or followed by anything, is refused rather than
// handed on as partial content.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace cv::http {

// Whether the bytes begin with the gzip signature 1F 8B.
bool looks_gzipped(std::string_view bytes);

// The bytes as one gzip stream (for tests, benchmarks and fakes' peers).
std::string gzip_bytes(std::string_view bytes);

// The inflated bytes, at most `cap` of them; otherwise why not.
std::expected<std::string, std::string> gunzip(std::string_view bytes, std::size_t cap);

}  // namespace cv::http
