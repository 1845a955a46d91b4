// The routing of a read to the reader of its tool.
#include "store/import/read_source.hpp"

#include "store/import/file_access.hpp"
#include "store/import/import_text.hpp"
#include "store/import/readers.hpp"

namespace cv::store {
namespace {

bool is_dbeaver_export_entry(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = name.substr(0, slash);
  if (folder != ".dbeaver" && !folder.ends_with("/.dbeaver")) return false;
  return is_dbeaver_data_sources_name(name.substr(slash + 1));
}

Result<void> read_dbeaver(const std::string& path, const std::string& home, ForeignImport& collector) {
  auto bytes = read_import_file(locate_in_folder(path, {"data-sources.json", ".dbeaver/data-sources.json"}));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!is_zip_archive(*bytes)) return read_dbeaver_data_sources(*bytes, home, collector);
  auto entries = scan_import_archive(*bytes, is_dbeaver_export_entry);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) {
    return std::unexpected(AppError::invalid_input("This DBeaver project export has no connections."));
  }
  for (const auto& entry : *entries) CV_TRY(read_dbeaver_data_sources(entry.bytes, home, collector));
  return {};
}

Result<void> read_favorites(const std::string& path, const std::string& home, ForeignImport& collector) {
  auto bytes = read_import_file(locate_in_folder(path, {"Favorites.plist"}));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto root = read_document_value(*bytes);
  if (!root) return std::unexpected(AppError::invalid_input("This is not a Favorites.plist file."));
  const DocValue* favorites = root->member("Favorites Root");
  if (favorites == nullptr || !favorites->is_dict()) {
    return std::unexpected(AppError::invalid_input("This is not a Sequel Ace or Sequel Pro Favorites.plist file."));
  }
  const DocValue* children = favorites->member("Children");
  static const std::vector<DocValue> kNone;
  std::vector<std::string> folder_path;
  read_sequel_favorites(children != nullptr && children->is_array() ? children->items : kNone, folder_path, home,
                        collector);
  return {};
}

}  // namespace

Result<SourcePreview> read_foreign_connections(ConnectionSourceApp app, const std::string& path,
                                               const std::optional<std::string>& password,
                                               const ImportRoots& roots) {
  ForeignImport collector;
  const std::string& home = roots.home;
  switch (app) {
    case ConnectionSourceApp::tableplus:
      CV_TRY(read_tableplus_connections(path, password, home, collector));
      break;
    case ConnectionSourceApp::dbeaver:
      CV_TRY(read_dbeaver(path, home, collector));
      break;
    case ConnectionSourceApp::sequel_ace:
    case ConnectionSourceApp::sequel_pro:
      CV_TRY(read_favorites(path, home, collector));
      break;
    case ConnectionSourceApp::datagrip:
      CV_TRY(read_datagrip_file(path, roots, collector));
      break;
    case ConnectionSourceApp::navicat: {
      auto bytes = read_import_file(path);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      CV_TRY(read_navicat_connections(*bytes, home, collector));
      break;
    }
    case ConnectionSourceApp::beekeeper: {
      const std::string file = locate_in_folder(path, {"app.db"});
      auto bytes = read_import_file(file);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      CV_TRY(read_beekeeper_connections(*bytes, file, home, collector));
      break;
    }
  }
  return finish_foreign_import(std::move(collector), app);
}

}  // namespace cv::store
