// Looking for other tools' connection files.
#include "store/import/detect.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "store/import/file_access.hpp"
#include "store/import/import_text.hpp"
#include "store/import/readers.hpp"
#include "store/import/xml.hpp"

namespace cv::store {
namespace {

constexpr std::size_t kMaxListed = 200;

void add_detected_source(std::vector<DetectedSource>& out, ConnectionSourceApp app, const std::string& path,
                         std::string label) {
  std::string text = replace_invalid_utf8(path);
  for (const auto& found : out) {
    if (found.path == text) return;
  }
  out.push_back(DetectedSource{app, std::move(text), std::move(label)});
}

void add_if_file(std::vector<DetectedSource>& out, ConnectionSourceApp app, const std::string& path,
                 std::string_view label) {
  if (is_regular_file(path)) add_detected_source(out, app, path, std::string(label));
}

void add_dbeaver_workspace(std::vector<DetectedSource>& out, const std::string& data_folder) {
  for (const auto& project : list_subfolders(join_path(data_folder, "workspace6"))) {
    const std::string settings = join_path(project, ".dbeaver");
    std::vector<std::string> files;
    for (const auto& name : list_folder_names(settings, kMaxListed)) {
      std::string file = join_path(settings, name);
      // Only files that are really there: a link that points nowhere is not.
      if (is_valid_utf8(name) && is_dbeaver_data_sources_name(name) && is_regular_file(file)) {
        files.push_back(std::move(file));
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      add_detected_source(out, ConnectionSourceApp::dbeaver, file, fmt::format("Project {}", base_name(project)));
    }
  }
}

std::string product_label(const std::string& folder) {
  const std::string name = base_name(folder);
  auto parsed = parse_product_folder_name(name);
  if (!parsed) return name;
  std::string version;
  for (std::size_t i = 0; i < parsed->version.size(); ++i) {
    if (i > 0) version += '.';
    version += std::to_string(parsed->version[i]);
  }
  return fmt::format("{} {}", parsed->product, version);
}

std::vector<std::string> recent_projects(const std::string& config, const std::string& home) {
  std::vector<std::string> out;
  auto bytes = read_import_file(join_path(config, "options/recentProjects.xml"));
  if (!bytes) return out;
  auto text = decode_import_text(*bytes);
  if (!text) return out;
  auto document = read_xml_document(*text);
  if (!document) return out;
  for (const XmlElement* entry : descendants_named(document->children, "entry")) {
    const std::string key = entry->attribute("key").value_or("");
    if (key.empty()) continue;
    std::string path = expand_path_macros(home, key);
    if (!path.starts_with('/')) continue;
    out.push_back(std::move(path));
    if (out.size() == kMaxListed) break;
  }
  return out;
}

}  // namespace

std::vector<DetectedSource> find_connection_sources(const ImportRoots& roots) {
  std::vector<DetectedSource> out;
  const std::string& home = roots.home;
  using App = ConnectionSourceApp;
  switch (roots.platform) {
    case ImportPlatform::macos: {
      const std::string support = join_path(home, "Library/Application Support");
      add_if_file(out, App::tableplus, join_path(support, "com.tinyapp.TablePlus/Data/Connections.plist"), "Connections");
      add_if_file(out, App::tableplus, join_path(support, "com.tinyapp.TablePlus-setapp/Data/Connections.plist"),
                  "Setapp");
      add_if_file(out, App::sequel_ace,
                  join_path(home, "Library/Containers/com.sequel-ace.sequel-ace/Data/Library/Application "
                                  "Support/Sequel Ace/Data/Favorites.plist"),
                  "Favorites");
      add_if_file(out, App::sequel_pro, join_path(support, "Sequel Pro/Data/Favorites.plist"), "Favorites");
      add_if_file(out, App::beekeeper, join_path(support, "beekeeper-studio/app.db"), "Saved connections");
      add_dbeaver_workspace(out, join_path(home, "Library/DBeaverData"));
      break;
    }
    case ImportPlatform::windows: {
      const std::string local = roots.local_app_data ? *roots.local_app_data : join_path(home, "AppData/Local");
      const std::string roaming = windows_roaming_folder(roots);
      add_if_file(out, App::tableplus, join_path(local, "com.tinyapp.TablePlus/Data/Connections.plist"), "Connections");
      add_if_file(out, App::tableplus, join_path(roaming, "com.tinyapp.TablePlus/Data/Connections.plist"), "Connections");
      add_if_file(out, App::beekeeper, join_path(roaming, "beekeeper-studio/app.db"), "Saved connections");
      add_dbeaver_workspace(out, join_path(roaming, "DBeaverData"));
      break;
    }
    case ImportPlatform::linux_family: {
      const std::string config = roots.xdg_config_home ? *roots.xdg_config_home : join_path(home, ".config");
      add_if_file(out, App::beekeeper, join_path(config, "beekeeper-studio/app.db"), "Saved connections");
      add_if_file(out, App::beekeeper, join_path(home, ".var/app/io.beekeeperstudio.Studio/config/beekeeper-studio/app.db"),
                  "Flatpak");
      add_if_file(out, App::beekeeper, join_path(home, "snap/beekeeper-studio/current/.config/beekeeper-studio/app.db"),
                  "Snap");
      const std::string data = roots.xdg_data_home ? *roots.xdg_data_home : join_path(home, ".local/share");
      add_dbeaver_workspace(out, join_path(data, "DBeaverData"));
      add_dbeaver_workspace(out, join_path(home, ".var/app/io.dbeaver.DBeaverCommunity/data/DBeaverData"));
      add_dbeaver_workspace(out, join_path(home, "snap/dbeaver-ce/current/.local/share/DBeaverData"));
      break;
    }
  }
  for (const auto& config : jetbrains_config_dirs(roots)) {
    const std::string label = product_label(config);
    add_if_file(out, App::datagrip, join_path(config, "options/dataSources.xml"),
                fmt::format("{} \u00b7 global data sources", label));
    std::vector<std::string> projects = list_subfolders(join_path(config, "projects"));
    for (auto& recent : recent_projects(config, home)) projects.push_back(std::move(recent));
    for (const auto& project : projects) {
      std::string name = base_name(project);
      add_if_file(out, App::datagrip, join_path(project, ".idea/dataSources.xml"),
                  fmt::format("{} \u00b7 project {}", label, name));
    }
  }
  return out;
}

}  // namespace cv::store
