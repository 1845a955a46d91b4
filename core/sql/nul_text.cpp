// Refusals of a NUL character that an engine would cut the text at.
#include "core/sql/nul_text.hpp"

#include <fmt/format.h>

namespace cv {
std::optional<std::uint32_t> nul_position(std::string_view text) {
  // The view carries its own length, so a NUL in the middle is found instead of ending the search.
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  // UTF-8 continuation bytes do not start a character.
  std::uint32_t characters = 0;
  // For the bytes C3 A9 00 ("é", then NUL), C3 is counted and A9 skipped, so the result is 2, not
  // the byte position 3.
  for (std::size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++characters;
  }
  // Adding one makes a NUL at the very start position 1.
  return characters + 1;
}

Result<void> check_statement_has_no_nul(std::string_view sql, std::string_view engine) {
  const std::optional<std::uint32_t> at = nul_position(sql);
  if (!at) return {};
  return std::unexpected(
      AppError::invalid_input(
          fmt::format("The statement holds a NUL character (U+0000) at position {}, which {} "
                      "cannot take in SQL text.",
                      *at, engine))
          .with_position(*at)
          .with_action("Remove the NUL character from the statement."));
}

Result<void> check_parameter_has_no_nul(std::string_view value, std::string_view label,
                                        std::string_view engine) {
  const std::optional<std::uint32_t> at = nul_position(value);
  if (!at) return {};
  // Unlike the statement check, this sets no error position: the number counts within the value,
  // not within the SQL text, and appears only in the message.
  return std::unexpected(
      AppError::invalid_input(
          fmt::format("Parameter {} holds a NUL character (U+0000) at position {}, which {} "
                      "text cannot hold.",
                      label, *at, engine))
          .with_action("Remove the NUL character from the value."));
}

}  // namespace cv
