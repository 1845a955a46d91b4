// The saved scripts mirrored as ".sql" files in a folder the user chose: one
// two-way pass carries edits, new files, new scripts, deletions and moves
// across, and keeps both versions when both sides changed. What the folder
// and the scripts looked like after the last pass is kept in the kv entry
// "scripts_folder:index".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/read.hpp"

namespace cv::json {
class Writer;
}

namespace cv::store {

class LocalStore;

inline constexpr std::string_view kScriptsFolderIndexKey = "scripts_folder:index";

struct ScriptsFolderReport {
  std::string folder;
  std::uint32_t files = 0;
  std::uint32_t imported = 0;
  std::uint32_t updated = 0;
  std::uint32_t removed = 0;
  std::uint32_t written = 0;
  std::uint32_t deleted_files = 0;
  std::vector<std::string> conflicts;
  std::vector<std::string> skipped;
  std::vector<std::string> changed_ids;
  std::int64_t at = 0;

  bool operator==(const ScriptsFolderReport&) const = default;
};

void write_json(json::Writer& w, const ScriptsFolderReport& report);

// What was last written or read for one script's file.
struct ScriptsFolderEntry {
  std::string path;    // relative to the folder, "/" between levels
  std::string file;    // hash of the file's bytes
  std::string script;  // hash of the script
  std::uint64_t len = 0;
  std::int64_t mtime = 0;  // ms since the epoch

  bool operator==(const ScriptsFolderEntry&) const = default;
};

json::ReadStatus read_json(const json::Value& v, ScriptsFolderEntry& out);
// The entries member of the index: an object of entries by script id.
json::ReadStatus read_scripts_folder_index(const json::Value& v,
                                           std::map<std::string, ScriptsFolderEntry>& out);

// One pass. Blocks; `now` becomes the report's time.
Result<ScriptsFolderReport> sync_scripts_folder(LocalStore& store, const std::string& folder,
                                                std::int64_t now);

// Test hook: called with a script file's full path after the file is checked
// and before it is written; null removes it.
void set_script_file_checked_hook(std::function<void(const std::string& path)> hook);

}  // namespace cv::store
