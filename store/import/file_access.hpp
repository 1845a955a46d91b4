// How the importers reach the file the user chose: a file inside a chosen
// folder, the whole content under a size limit, its text, and the wanted
// entries of a ZIP archive. Nothing here writes.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv::store {

// The largest file, and the most wanted archive content, one read takes.
inline constexpr std::size_t kMaxImportFileBytes = 16 * 1024 * 1024;
// Archive entries looked at, in archive order.
inline constexpr std::size_t kMaxArchiveEntries = 10'000;

// A folder gives the first candidate inside it that is a regular file, or
// the folder joined with the first candidate; anything else is the path.
std::string locate_in_folder(const std::string& path, std::initializer_list<std::string_view> candidates);

// storage "Cannot read {}: {}", invalid_input "{} is not a file." and "The
// file is too large to be a connection list.".
Result<std::string> read_import_file(const std::string& path);

// The text without a leading byte-order mark; invalid_input "The file is
// not UTF-8 text." for bytes that are not UTF-8.
Result<std::string_view> decode_import_text(std::string_view bytes);

struct ArchiveEntry {
  std::string name;  // '\' replaced by '/'
  std::string bytes;
};
using WantedEntry = std::function<bool(std::string_view normalised_name)>;
// The wanted entries in archive order; folders and symbolic links are never
// offered. invalid_input "The file is not a valid zip archive." and "The
// archive holds too much data to be a connection list.".
Result<std::vector<ArchiveEntry>> scan_import_archive(std::string_view bytes, const WantedEntry& wanted);

// Whether the bytes start with a ZIP local file header.
bool is_zip_archive(std::string_view bytes);

// Whether the path, following links, is a regular file; any error is no.
bool is_regular_file(const std::string& path);

}  // namespace cv::store
