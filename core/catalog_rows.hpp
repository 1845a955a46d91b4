// Readers of one cell of a catalog query's result row, for the engines whose
// catalog queries answer rows of texts. None of them fails or changes the
// row: a NULL cell and an index past the end read as "no value".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cv {

// One catalog row: each cell NULL (empty optional) or a text.
using CatalogRow = std::vector<std::optional<std::string>>;

// A copy of the cell; none for NULL or past the end. An empty text stays empty.
std::optional<std::string> row_text(std::span<const std::optional<std::string>> row,
                                    std::size_t index);

// A copy of the cell, or "" for NULL or past the end.
std::string row_text_or_empty(std::span<const std::optional<std::string>> row, std::size_t index);

// The cell as a signed 64-bit integer: cut at its first ".", trimmed of
// white space, then an optional sign and decimal digits ("12.75" is 12,
// "-3.9" is -3). None for anything else, for NULL and past the end.
std::optional<std::int64_t> row_int(std::span<const std::optional<std::string>> row,
                                    std::size_t index);

// True when the whole cell, ASCII letters upper-cased, is "TRUE", "YES",
// "1", "T" or "Y"; false otherwise (nothing is trimmed).
bool row_bool(std::span<const std::optional<std::string>> row, std::size_t index);

}  // namespace cv
