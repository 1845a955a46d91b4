#include "core/cut_text.hpp"

namespace cv {

bool cut_to_boundary(std::string& text, std::uint64_t limit) {
  if (text.size() <= limit) return false;
  std::size_t at = static_cast<std::size_t>(limit);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return true;
}

Cell cut_text_cell(std::string text, std::uint64_t limit, bool json) {
  std::optional<bool> cut;
  if (cut_to_boundary(text, limit)) cut = true;
  return json ? Cell::json(std::move(text), cut) : Cell::text(std::move(text), cut);
}

}  // namespace cv
