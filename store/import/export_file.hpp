// The connection export file: plain JSON {"format","version","connections"}
// that carries no secrets, written from the saved connections and read
// back as new connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/records/connection.hpp"
#include "core/records/connection_draft.hpp"

namespace cv {
class HeldTarget;
}

namespace cv::store {

class LocalStore;

inline constexpr std::size_t kMaxExportFileBytes = 4 * 1024 * 1024;

// The pretty-printed export document of the records (secrets left out).
std::string write_export_document(const std::vector<ConnectionImport>& records);
// The records of an export document; invalid_input "This is not a
// Corvalith connection export: {}" and "... (version 1).".
Result<std::vector<ConnectionImport>> read_export_document(std::string_view text);

// Writes the chosen connections (all when `ids` is none) in name order and
// answers how many. A failed write leaves an existing file whole.
Result<std::uint32_t> write_connection_export(LocalStore& local, const std::string& path,
                                              const std::optional<std::vector<std::string>>& ids);
// The same into a file held since its check (core/fs/held_target.hpp).
Result<std::uint32_t> write_connection_export(LocalStore& local, const HeldTarget& target,
                                              const std::optional<std::vector<std::string>>& ids);
// Saves every record of the file as a new connection; secrets the file may
// hold are dropped and the system secret store is never touched.
Result<ImportSummary> import_connection_export(LocalStore& local, const std::string& path);

}  // namespace cv::store
