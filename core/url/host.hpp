// The host parser of the URL parser: IPv6 literals, opaque hosts of other
// schemes, and domains and IPv4 addresses of special schemes.
#pragma once

#include <optional>
#include <string_view>

#include "core/url/whatwg_url.hpp"

namespace cv::url {

// Parses the host text of an authority as it stands in the URL (not yet
// percent-decoded). `is_opaque` is true for URLs that are not special. None
// on failure.
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

}  // namespace cv::url
