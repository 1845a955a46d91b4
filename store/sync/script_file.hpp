// What a saved script looks like as a file of the scripts folder: its safe
// relative path, the optional first line "-- corvalith: {json}" carrying
// what the path cannot hold (exact name and folder, tags, pinned, the
// connection's name), and the hashes by which a pass sees changes. Pure
// functions; none fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/library.hpp"

namespace cv::store {

inline constexpr std::string_view kScriptHeaderMarker = "-- corvalith: ";

struct ScriptFileHeader {
  std::optional<std::string> name;
  std::optional<std::string> folder;
  std::vector<std::string> tags;
  bool pinned = false;
  std::optional<std::string> connection;  // the connection's name

  bool operator==(const ScriptFileHeader&) const = default;
};

struct ParsedScriptFile {
  ScriptFileHeader header;
  std::string body;
};

// Replaces control characters and "*/:<>?\| by "_", trims, drops leading
// dots, keeps 100 characters, drops trailing dots and spaces, and marks
// device names (CON_, aux_.txt).
std::string sanitize_file_component(std::string_view text);
// The sanitized name, or "untitled" when nothing is left of it.
std::string script_file_stem(std::string_view name);
// The folder's sanitized pieces, joined with "/".
std::string script_folder_dir(const std::optional<std::string>& folder);
// "{dir}/{stem}.sql", or "{stem}.sql" without a folder.
std::string script_file_path(std::string_view name, const std::optional<std::string>& folder);
// The stem spells the name, ignoring ASCII case, maybe with " (n)" after it.
bool stem_matches_name(std::string_view stem, std::string_view name);
// The directory spells the folder's sanitized pieces, ignoring ASCII case.
bool folder_matches_dir(std::string_view dir, const std::optional<std::string>& folder);

ParsedScriptFile parse_script_file(std::string_view text);
std::string render_script_file(const ScriptFileHeader& header, std::string_view sql);
std::string render_script_for_path(const SavedScript& script,
                                   const std::optional<std::string>& connection_name,
                                   std::string_view rel);
std::string script_content_hash(const SavedScript& script);

// Unicode lower case, for the case-insensitive path keys.
std::string lower_path_key(std::string_view rel);

}  // namespace cv::store
