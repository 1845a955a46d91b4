// SASLprep (RFC 4013), as PostgreSQL applies it to passwords before SCRAM:
// a pure ASCII text is used as it is; anything else is mapped, normalised
// to NFKC and checked for prohibited, unassigned and badly mixed
// right-to-left characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv::postgres::catalog {

// The prepared text; none when the text is not UTF-8 or SASLprep refuses
// it (the caller then uses the bytes as they are, as libpq does).
std::optional<std::string> saslprep(std::string_view text);

// The NFKC form of well-formed UTF-8; none for text that is not UTF-8.
std::optional<std::string> nfkc(std::string_view text);

}  // namespace cv::postgres::catalog
