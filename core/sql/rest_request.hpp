// Search-engine requests typed in console form: a line with an HTTP method
// and a path, the JSON body on the lines below, comment lines ("//" or "#")
// allowed anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv {

struct RestRequest {
  std::string method;  // upper case
  std::string path;    // begins with "/", query string included
  std::string body;    // trimmed; empty when there is none

  bool operator==(const RestRequest&) const = default;
};

// Whether the line's first word is GET, PUT, POST, HEAD, PATCH or DELETE
// (any ASCII case) and a second word follows. Words are separated by spaces.
bool is_rest_request_line(std::string_view line);

// Reads the editor text. Fails (invalid_input) with "Start the request with
// a method and a path, e.g. GET /orders/_search.", "Put the request body on
// the lines after the method and path." or "The path contains characters
// that are not allowed." (a path with "..", white space or a control
// character).
Result<RestRequest> parse_rest_request(std::string_view text);

// The non-empty "/"-separated segments of the path before any "?" or "#",
// each percent-decoded as the server reads it ("%5Fclose" is "_close").
std::vector<std::string> request_path_segments(const RestRequest& request);

}  // namespace cv
