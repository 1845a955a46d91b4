// Base64 with the standard alphabet of RFC 4648, one decoder for every
// reader of base64 from files and services. What a reader tolerates differs
// (keys on disk pad strictly, some services leave the padding out), so the
// rules are options; the alphabet and the refusal of any other character
// (white space, "-" and "_" included) are the same for all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

struct Base64Rules {
  // The last group may come with full, partial or no "=" padding; when
  // false every group has four characters.
  bool padding_optional = false;
  // The bits of the last symbol that carry no data must be zero, so that
  // one byte sequence has one text.
  bool refuse_spare_bits = true;
};

// The bytes of `text`; none when it breaks the alphabet or the rules. The
// empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       const Base64Rules& rules = {});

// `bytes` in the standard alphabet, padded with "=".
std::string base64_encode(std::string_view bytes);

}  // namespace cv
