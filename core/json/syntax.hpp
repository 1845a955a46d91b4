// Whether a text is JSON by its grammar alone, for values the program
// passes on without reading them (a server's json document, a file's field
// for a json column): the servers keep numbers past a double, lone
// surrogates and any depth of nesting, which the document reader refuses.
#pragma once

#include <string_view>

namespace cv::json {

// True when `text` is exactly one JSON value by RFC 8259 with white space
// around it at most: numbers of any size, any \u escape (a lone surrogate
// too), nesting of any depth, repeated keys. Bytes of 0x80 and above inside
// strings are taken as they are.
bool is_json_text(std::string_view text);

}  // namespace cv::json
