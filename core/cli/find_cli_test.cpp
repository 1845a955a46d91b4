// The program search: the folder list built from PATH and HOME, and the
// file test that turns folders into candidates.
#include "core/cli/find_cli.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/cli/cli_test_util.hpp"

namespace cv::cli {
namespace {

using Paths = std::vector<std::filesystem::path>;

// Checks the folder lists, the file test, the lookup by name and the version parsing against real
// folders and literal input. The list tests pass PATH and HOME values as arguments, while the
// find_cli_program tests change the process's own PATH through ScopedEnv, because that function
// reads the environment itself. Files and links are made in a TempFolder that is removed when the
// test ends.
TEST(CliSearchFolders, PathFirstThenTheFixedFoldersThenHome) {
  struct Case {
    const char* name;
    const char* path;
    const char* home;
    Paths expected;
  };
  // Path comparison treats "/usr/bin/" and "/usr/bin" as different, so the expected "/usr/bin/"
  // also proves that the first spelling is kept. In the first case "/usr/bin" is missing from the
  // fixed part because PATH already supplied it.
  const Case cases[] = {
      {"path entries come first and the fixed list follows",
       "/usr/bin:/opt/tools",
       "/home/u",
       {"/usr/bin", "/opt/tools", "/opt/homebrew/bin", "/usr/local/bin", "/snap/bin",
        "/home/u/.local/bin", "/home/u/google-cloud-sdk/bin"}},
      {"a folder listed twice stays at its first place, trailing slash or not",
       "/usr/bin/:/snap/bin:/usr/bin:/usr//bin/.",
       nullptr,
       {"/usr/bin/", "/snap/bin", "/opt/homebrew/bin", "/usr/local/bin"}},
      {"unset PATH and HOME leave the fixed folders",
       nullptr,
       nullptr,
       {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"}},
      // Empty and relative entries would name the current directory.
      {"empty and relative entries are skipped",
       ":bin:./tools::/opt/tools:",
       "relative-home",
       {"/opt/tools", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"}},
      {"a set but empty PATH adds nothing",
       "",
       "",
       {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli_search_folders(c.path, c.home), c.expected);
  }
}

// The temporary stream is closed at the end of its statement, before chmod sets the exact mode
// whatever the umask is.
void write_file(const std::filesystem::path& path, const char* text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Each folder holds one kind of "tool" entry, so a wrong result shows which kind was misjudged.
TEST(FindProgramCandidates, RegularFilesAndLinksToThemInFolderOrder) {
  testing::TempFolder tmp;
  const auto& root = tmp.path();
  for (const char* folder : {"a", "b", "c", "d", "e"}) std::filesystem::create_directory(root / folder);
  std::filesystem::create_directory(root / "a" / "tool");  // a folder is no program
  write_file(root / "b" / "tool", "x", 0644);              // not executable, still found
  std::filesystem::create_symlink(root / "b" / "tool", root / "c" / "tool");
  std::filesystem::create_symlink(root / "missing", root / "d" / "tool");  // dangling
  write_file(root / "e" / "tool", "#!/bin/sh\n", 0755);

  // "nowhere" is never created, which covers a listed folder that does not exist.
  const Paths folders{root / "a", root / "b", root / "nowhere", root / "c", root / "d", root / "e"};
  // The link is reported under its own path c/tool, not resolved to b/tool.
  EXPECT_EQ(find_program_candidates(folders, "tool"),
            (Paths{root / "b" / "tool", root / "c" / "tool", root / "e" / "tool"}));
  EXPECT_TRUE(find_program_candidates(folders, "other").empty());
}

TEST(FindCliProgram, TakesThePathEntryBeforeTheFixedFolders) {
  testing::TempFolder tmp;
  std::filesystem::create_directory(tmp.path() / "bin");
  write_file(tmp.path() / "bin" / "sh", "#!/bin/sh\n", 0755);
  testing::ScopedEnv path("PATH", (tmp.path() / "bin").string() + ":/usr/bin");
  EXPECT_EQ(find_cli_program("sh"), tmp.path() / "bin" / "sh");
  // Names with a folder part are not searched at all.
  EXPECT_EQ(find_cli_program("bin/sh"), std::nullopt);
  EXPECT_EQ(find_cli_program(""), std::nullopt);
  EXPECT_EQ(find_cli_program("cv-no-such-program"), std::nullopt);
}

// The file sits in the current folder, and ":.:" splits into an empty entry, "." and another empty
// entry, all of them relative.
TEST(FindCliProgram, NeverLooksInTheCurrentFolder) {
  testing::TempFolder tmp;
  write_file(tmp.path() / "cv-here-only", "#!/bin/sh\n", 0755);
  // The working directory belongs to the whole process, so it is put back before the test ends and
  // the temporary folder is removed.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  testing::ScopedEnv path("PATH", ":.:");
  // EXPECT rather than ASSERT matters here: an ASSERT that failed would return before the working
  // directory is restored.
  EXPECT_EQ(find_cli_program("cv-here-only"), std::nullopt);
  std::filesystem::current_path(previous);
}

TEST(FindVersionToken, PicksTheVersionWordOfALine) {
  // "Distrib ,,)" expects an empty token rather than none: the marker does find a word, and
  // stripping then removes all of it.
  struct Case {
    std::string_view line;
    std::optional<std::string_view> token;
  } cases[] = {
      {"tool  Ver 10.13 Distrib 5.7.44, for Linux", "5.7.44"},
      {"tool from 11.4.2-MariaDB, client 10.19", "11.4.2-MariaDB"},
      {"tool (Toolkit) 16.3", "16.3"},
      {"tool build 7 (beta)", "7"},
      {"tool 7) 8.1;", "8.1"},
      {"Distrib ,,)", ""},
      {"no digits here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_version_token(c.line), c.token) << c.line;
}

TEST(BackupToolFolders, VersionedFoldersSortedAndTheCloudFolderLeftOut) {
  testing::TempFolder tmp;
  const auto root = tmp.path() / "opt";
  std::filesystem::create_directories(root / "postgresql@16" / "bin");
  std::filesystem::create_directories(root / "postgresql@14" / "bin");
  // Has no "bin" inside, so the "libpq@" prefix matches the name and still yields nothing.
  std::filesystem::create_directories(root / "libpq@17");
  std::filesystem::create_directories(root / "other@1" / "bin");
  EXPECT_EQ(find_versioned_bin_dirs(root, "postgresql@"),
            (std::vector<std::filesystem::path>{root / "postgresql@14" / "bin",
                                                root / "postgresql@16" / "bin"}));
  EXPECT_TRUE(find_versioned_bin_dirs(root, "libpq@").empty());
  // The three are postgresql@14, postgresql@16 and other@1; libpq@17 drops out for want of a
  // "bin".
  EXPECT_EQ(find_versioned_bin_dirs(root, "").size(), 3u);
  EXPECT_TRUE(find_versioned_bin_dirs(tmp.path() / "none", "").empty());

  // PATH splits into "/usr/bin", an empty entry, "rel" and "/usr/bin/", of which only the first
  // survives.
  const auto folders = backup_tool_folders("/usr/bin::rel:/usr/bin/", "/home/u");
  EXPECT_EQ(folders[0], "/usr/bin");
  EXPECT_EQ(std::count(folders.begin(), folders.end(), std::filesystem::path("/home/u/.local/bin")), 1);
  EXPECT_EQ(std::count(folders.begin(), folders.end(),
                       std::filesystem::path("/home/u/google-cloud-sdk/bin")),
            0);
  // Holds on machines without MySQL too, since the fixed tool folders are listed without looking
  // at the disk.
  EXPECT_NE(std::find(folders.begin(), folders.end(), std::filesystem::path("/usr/local/mysql/bin")),
            folders.end());
  for (const auto& f : folders) EXPECT_TRUE(f.is_absolute()) << f;
}

}  // namespace
}  // namespace cv::cli
