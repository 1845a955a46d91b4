// Key-store command lines (Redis, Valkey, Dragonfly) cut into arguments the
// way an interactive key-store shell does: blanks separate arguments, double
// quotes take escapes, single quotes are literal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv {

// The arguments of one line, each a byte string (escapes may give any
// byte). Fails (invalid_input) with "A quoted argument is not closed.",
// "Write escaped bytes as \xHH." or "A closing quote must be followed by a
// space."; no partial list is returned. A line of blanks gives no argument.
Result<std::vector<std::string>> split_command_words(std::string_view line);

}  // namespace cv
