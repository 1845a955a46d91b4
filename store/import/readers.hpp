// The readers of other tools' connection lists. Each adds records and skip
// notes to the collector of one read; a failure ends the whole read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/import/document.hpp"
#include "store/import/foreign.hpp"
#include "store/import/paths.hpp"

namespace cv::store {

// A DBeaver data-sources file name: at least 12 characters, starting with
// "data-sources", with the extension "json" in any letter case
// (data-sources.json, data-sources-2.JSON).
bool is_dbeaver_data_sources_name(std::string_view name);

// One DBeaver data-sources.json; invalid_input "This is not a DBeaver
// data-sources.json file.".
[[nodiscard]] Result<void> read_dbeaver_data_sources(std::string_view bytes, const std::string& home,
                                                     ForeignImport& collector);

// DataGrip and the other JetBrains IDEs: a dataSources.xml (or the folder
// holding one), a settings archive, or copied data-source text.
[[nodiscard]] Result<void> read_datagrip_file(const std::string& path, const ImportRoots& roots,
                                              ForeignImport& collector);

// TablePlus Connections.plist (or its folder) and exports, plain or
// protected by a password.
[[nodiscard]] Result<void> read_tableplus_connections(const std::string& path,
                                                      const std::optional<std::string>& password,
                                                      const std::string& home, ForeignImport& collector);

// The nodes under "Favorites Root" of Sequel Ace and Sequel Pro; never fails.
void read_sequel_favorites(const std::vector<DocValue>& nodes, std::vector<std::string>& folder_path,
                           const std::string& home, ForeignImport& collector);

// Beekeeper Studio's app.db or a connection export of it.
[[nodiscard]] Result<void> read_beekeeper_connections(std::string_view bytes, const std::string& path,
                                                      const std::string& home, ForeignImport& collector);

// A Navicat .ncx connection export.
[[nodiscard]] Result<void> read_navicat_connections(std::string_view bytes, const std::string& home,
                                                    ForeignImport& collector);

// JetBrains configuration folders, one per product (its newest version),
// sorted by path.
std::vector<std::string> jetbrains_config_dirs(const ImportRoots& roots);
// The subfolders of a folder (links followed), at most its first 200
// entries looked at, sorted by path.
std::vector<std::string> list_subfolders(const std::string& folder);
struct ProductFolderName {
  std::string product;
  std::vector<std::uint32_t> version;
};
std::optional<ProductFolderName> parse_product_folder_name(std::string_view name);

}  // namespace cv::store
