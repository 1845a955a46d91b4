// The application/x-www-form-urlencoded serializer of the URL standard, for
// query strings built from name and value pairs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::url {

// "name=value&name=value": ASCII letters, digits and "*-._" kept, a space
// written "+", every other byte (UTF-8 as given) percent-encoded in upper
// case.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace cv::url
