#include "store/import/detect.hpp"

#include <gtest/gtest.h>

#include "store/import/import_test_util.hpp"

namespace cv::store {
namespace {

using testing::put_file;
using testing::TempDir;

std::vector<std::string> described(const std::vector<DetectedSource>& found, std::string_view home) {
  std::vector<std::string> out;
  for (const auto& source : found) {
    std::string path = source.path;
    if (path.starts_with(home)) path = "~" + path.substr(home.size());
    out.push_back(std::string(connection_source_app_name(source.app)) + " " + path + " | " + source.label);
  }
  return out;
}

TEST(FindConnectionSources, NothingInstalledFindsNothing) {
  TempDir home;
  EXPECT_TRUE(find_connection_sources(testing::roots_at(home.path())).empty());
}

TEST(FindConnectionSources, LinuxPlacesInOrder) {
  TempDir home;
  TempDir xdg;
  const auto& h = home.path();
  put_file(xdg.path(), "beekeeper-studio/app.db", "x");
  put_file(h, ".config/beekeeper-studio/app.db", "not looked at: XDG_CONFIG_HOME is set");
  put_file(h, ".var/app/io.beekeeperstudio.Studio/config/beekeeper-studio/app.db", "x");
  put_file(h, "real.db", "x");
  std::filesystem::create_directories(h / "snap/beekeeper-studio/current/.config/beekeeper-studio");
  std::filesystem::create_symlink(h / "real.db", h / "snap/beekeeper-studio/current/.config/beekeeper-studio/app.db");
  put_file(h, ".local/share/DBeaverData/workspace6/General/.dbeaver/data-sources.json", "{}");
  put_file(h, ".local/share/DBeaverData/workspace6/General/.dbeaver/data-sources-2.JSON", "{}");
  put_file(h, ".local/share/DBeaverData/workspace6/General/.dbeaver/data-sources.json.bak", "{}");
  std::filesystem::create_directories(h / ".var/app/io.dbeaver.DBeaverCommunity/data/DBeaverData/workspace6/P/.dbeaver");
  std::filesystem::create_symlink(h / "nowhere",
                                  h / ".var/app/io.dbeaver.DBeaverCommunity/data/DBeaverData/workspace6/P/.dbeaver/data-sources.json");
  put_file(xdg.path(), "JetBrains/DataGrip2024.1/options/dataSources.xml", "<a/>");
  put_file(xdg.path(), "JetBrains/DataGrip2024.1/options/recentProjects.xml",
           R"(<application><component name="RecentProjectsManager"><option name="additionalInfo"><map>
              <entry key="$USER_HOME$/work/shop"/><entry key="relative/thing"/><entry key="$USER_HOME$/work/none"/>
              </map></option></component></application>)");
  put_file(xdg.path(), "JetBrains/IntelliJIdea2023.3.2/options/recentProjects.xml",
           R"(<application><entry key="$USER_HOME$/work/shop"/></application>)");
  put_file(h, "work/shop/.idea/dataSources.xml", "<a/>");
  put_file(xdg.path(), "JetBrains/DataGrip2024.1/projects/scratch/.idea/dataSources.xml", "<a/>");

  ImportRoots roots = testing::roots_at(h);
  roots.xdg_config_home = xdg.path().string();
  const auto found = find_connection_sources(roots);
  const std::string x = xdg.path().string();
  EXPECT_EQ(described(found, h.string()),
            (std::vector<std::string>{
                "beekeeper " + x + "/beekeeper-studio/app.db | Saved connections",
                "beekeeper ~/.var/app/io.beekeeperstudio.Studio/config/beekeeper-studio/app.db | Flatpak",
                "beekeeper ~/snap/beekeeper-studio/current/.config/beekeeper-studio/app.db | Snap",
                "dbeaver ~/.local/share/DBeaverData/workspace6/General/.dbeaver/data-sources-2.JSON | Project General",
                "dbeaver ~/.local/share/DBeaverData/workspace6/General/.dbeaver/data-sources.json | Project General",
                "datagrip " + x + "/JetBrains/DataGrip2024.1/options/dataSources.xml | DataGrip 2024.1 \u00b7 global data sources",
                "datagrip " + x + "/JetBrains/DataGrip2024.1/projects/scratch/.idea/dataSources.xml | DataGrip 2024.1 \u00b7 project scratch",
                "datagrip ~/work/shop/.idea/dataSources.xml | DataGrip 2024.1 \u00b7 project shop",
            }));
}

TEST(FindConnectionSources, MacosAndWindowsPlaces) {
  TempDir home;
  const auto& h = home.path();
  put_file(h, "Library/Application Support/com.tinyapp.TablePlus/Data/Connections.plist", "x");
  put_file(h, "Library/Application Support/com.tinyapp.TablePlus-setapp/Data/Connections.plist", "x");
  put_file(h, "Library/Containers/com.sequel-ace.sequel-ace/Data/Library/Application Support/Sequel Ace/Data/Favorites.plist", "x");
  put_file(h, "Library/Application Support/Sequel Pro/Data/Favorites.plist", "x");
  put_file(h, "Library/DBeaverData/workspace6/Mac/.dbeaver/data-sources.json", "{}");
  put_file(h, "Library/Application Support/JetBrains/DataGrip2024.2/options/dataSources.xml", "<a/>");
  ImportRoots mac = testing::roots_at(h);
  mac.platform = ImportPlatform::macos;
  EXPECT_EQ(described(find_connection_sources(mac), h.string()),
            (std::vector<std::string>{
                "tableplus ~/Library/Application Support/com.tinyapp.TablePlus/Data/Connections.plist | Connections",
                "tableplus ~/Library/Application Support/com.tinyapp.TablePlus-setapp/Data/Connections.plist | Setapp",
                "sequel_ace ~/Library/Containers/com.sequel-ace.sequel-ace/Data/Library/Application Support/Sequel "
                "Ace/Data/Favorites.plist | Favorites",
                "sequel_pro ~/Library/Application Support/Sequel Pro/Data/Favorites.plist | Favorites",
                "dbeaver ~/Library/DBeaverData/workspace6/Mac/.dbeaver/data-sources.json | Project Mac",
                "datagrip ~/Library/Application Support/JetBrains/DataGrip2024.2/options/dataSources.xml | DataGrip "
                "2024.2 \u00b7 global data sources",
            }));

  TempDir roaming;
  put_file(h, "AppData/Local/com.tinyapp.TablePlus/Data/Connections.plist", "x");
  put_file(roaming.path(), "beekeeper-studio/app.db", "x");
  put_file(roaming.path(), "DBeaverData/workspace6/Win/.dbeaver/data-sources.json", "{}");
  ImportRoots windows = testing::roots_at(h);
  windows.platform = ImportPlatform::windows;
  windows.app_data = roaming.path().string();
  const std::string r = roaming.path().string();
  EXPECT_EQ(described(find_connection_sources(windows), h.string()),
            (std::vector<std::string>{
                "tableplus ~/AppData/Local/com.tinyapp.TablePlus/Data/Connections.plist | Connections",
                "beekeeper " + r + "/beekeeper-studio/app.db | Saved connections",
                "dbeaver " + r + "/DBeaverData/workspace6/Win/.dbeaver/data-sources.json | Project Win",
            }));
}

}  // namespace
}  // namespace cv::store
