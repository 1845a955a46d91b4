// Cell values saved to files: the bytes of a cell and their write.
#include "core/fs/cell_file.hpp"

#include <optional>

#include "core/fs/atomic_write.hpp"
#include "core/fs/held_target.hpp"

namespace cv {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> decode_hex(std::string_view hex) {
  // Besides refusing half a byte, this keeps `hex[i + 1]` in range for the last pair below. Empty
  // input passes and decodes to no bytes.
  if (hex.size() % 2 != 0) return std::unexpected(AppError::invalid_input("invalid hex"));
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::unexpected(AppError::invalid_input("invalid hex"));
    // The first digit is the upper half of the byte: "C3" gives 12 and 3, and 12 << 4 | 3 is 195,
    // the byte 0xC3.
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return out;
}

}  // namespace

Result<std::string> cell_file_bytes(const Cell& cell) {
  if (const Cell::Binary* binary = cell.get_if<Cell::Binary>()) return decode_hex(binary->head_hex);
  // A cell without display text yields no value here and is saved as an empty file, not as an
  // error.
  std::optional<std::string> text = cell_display_text(cell);
  return text ? std::move(*text) : std::string();
}

Result<void> write_cell_file(std::string_view path, std::string_view bytes) {
  // The hold lives until the write has returned, so the file written is the one that was checked
  // here.
  Result<HeldTarget> target = HeldTarget::hold(path);
  if (!target) return std::unexpected(std::move(target.error()));
  return write_cell_file(*target, bytes);
}

Result<void> write_cell_file(const HeldTarget& target, std::string_view bytes) {
  return write_file_atomic(target, bytes, {.private_file = false, .allow_in_place = true});
}

}  // namespace cv
