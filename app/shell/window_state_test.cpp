// The window-state file and what a window opens with.
#include "app/shell/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs/fs_test_util.hpp"

namespace cv::app {
namespace {

// Gives each test a folder named after the test, so tests of this fixture do not meet in one file.
// The state file lies one level deeper, in a folder SetUp leaves uncreated.
class WindowStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::path(::testing::TempDir()) /
          ("cv-window-state-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An interrupted run may have left its folder behind, and a file in it would spoil the tests
    // that expect none.
    std::filesystem::remove_all(dir);
    file = dir / "nested" / ".window-state.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Creates the folder itself, because broken contents are put in place without going through
  // save_window_states.
  void write(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  std::filesystem::path dir;
  std::filesystem::path file;
};

TEST_F(WindowStateFile, SavedStatesComeBackAndTheFolderIsCreated) {
  WindowStates states;
  // The initialisers follow the member order: width, height, x, y, maximized, visible, decorated,
  // fullscreen. The two entries differ in all four flags or in having a position, so a lost or
  // swapped field shows up in the comparison.
  states["main"] = WindowGeometry{1000, 700, 12, 34, true, true, false, false};
  states["other"] = WindowGeometry{800, 640, std::nullopt, std::nullopt, false, false, true, true};
  ASSERT_TRUE(save_window_states(file, states).has_value());
  EXPECT_EQ(load_window_states(file), states);
  // Counts the entries of the folder: the state file must be the single one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left";
}

// The file and the folder made for it are the user's alone, whatever the
// umask, also when an older file was readable by everyone.
TEST_F(WindowStateFile, TheFileIsOwnerOnlyWhateverTheUmask) {
  // A umask of 0 strips no permission bits, so the owner-only mode has to come from the save
  // itself.
  fs_testing::ScopedUmask umask(0);
  WindowStates states;
  states["main"] = WindowGeometry{1000, 700, 12, 34, true, true, false, false};
  EXPECT_TRUE(save_window_states(file, states).has_value());
  const auto bits = [](const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
  };
  // Compared for equality, so a missing bit fails as well as an extra one.
  EXPECT_EQ(bits(file.parent_path()), std::filesystem::perms::owner_all);
  EXPECT_EQ(bits(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Opens the existing file to everyone; the second save must not carry that mode over.
  std::filesystem::permissions(file, std::filesystem::perms::all);
  EXPECT_TRUE(save_window_states(file, states).has_value());
  EXPECT_EQ(bits(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(WindowStateFile, MissingOrBrokenFilesGiveNoState) {
  // At this point not even the folder exists.
  EXPECT_TRUE(load_window_states(file).empty());
  write("{not json");
  EXPECT_TRUE(load_window_states(file).empty());
  // A bad entry is skipped, the good one kept.
  write(R"({"main":{"width":"wide","height":700},"other":{"width":900,"height":650}})");
  // The width of "main" is a string, which read_json reports as an error for that entry alone.
  WindowStates states = load_window_states(file);
  EXPECT_EQ(states.count("main"), 0u);
  ASSERT_EQ(states.count("other"), 1u);
  EXPECT_EQ(states["other"].width, 900);
  // The entry has no "visible" field, so this is the default from WindowGeometry.
  EXPECT_TRUE(states["other"].visible);
}

// The expected values rest on the defaults of WindowDefinition: 1440x900 to start with and 640x620
// as the minimum. Changing those defaults means changing the table.
TEST(GeometryToRestore, ClampsToTheMinimumAndToTheScreens) {
  const WindowDefinition def;
  const std::vector<ScreenRect> screen = {{0, 0, 1920, 1080}};
  struct Case {
    const char* name;
    std::optional<WindowGeometry> saved;
    std::vector<ScreenRect> monitors;
    WindowGeometry expected;
  };
  // Initialisers left out take the member defaults, so {640, 620, 10, 10} expects a visible,
  // decorated window. For the second monitor, x = 2000 is past the first one's limit of 1880 but
  // lies below 1920 + 1280 - 40 = 3160 on the second.
  const Case cases[] = {
      {"first start", std::nullopt, screen, {1440, 900, std::nullopt, std::nullopt, false, true, true, false}},
      {"kept as saved", WindowGeometry{1000, 700, 100, 50, true, true, false, true}, screen,
       {1000, 700, 100, 50, true, true, false, true}},
      {"below the minimum", WindowGeometry{300, 200, 10, 10}, screen, {640, 620, 10, 10}},
      {"larger than every monitor", WindowGeometry{4000, 3000, 0, 0}, screen, {1920, 1080, 0, 0}},
      {"position off every monitor", WindowGeometry{1000, 700, 5000, 5000}, screen,
       {1000, 700, std::nullopt, std::nullopt}},
      {"title bar above the screen", WindowGeometry{1000, 700, 100, -20}, screen,
       {1000, 700, std::nullopt, std::nullopt}},
      {"on the second monitor", WindowGeometry{1000, 700, 2000, 100}, {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
       {1000, 700, 2000, 100}},
      {"hidden when saved opens shown", WindowGeometry{1000, 700, 1, 1, false, false}, screen, {1000, 700, 1, 1}},
      {"no monitor known", WindowGeometry{4000, 3000, 1, 1}, {}, {4000, 3000, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    // Adds the name of the case to a failure message, as the loop shares one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geometry_to_restore(c.saved, def, c.monitors), c.expected);
  }
}

}  // namespace
}  // namespace cv::app
