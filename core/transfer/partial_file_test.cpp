// Partial export files: their name beside the chosen file, a link at the
// chosen path followed to its file, and the rename that puts them in place.
#include "core/transfer/partial_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/fs_test_util.hpp"

namespace cv {
namespace {

using fs_testing::ScratchDir;
using fs_testing::slurp;

TEST(PartialFile, LiesBesideTheChosenFileUnderAHiddenName) {
  auto partial = partial_backup_path("/data/out/report.csv");
  ASSERT_TRUE(partial);
  EXPECT_TRUE(
      std::regex_match(*partial, std::regex(R"(/data/out/\.report\.csv\.\d+-\d+\.partial)")))
      << *partial;
  for (const char* no_name : {"/", "/data/..", "/data/out/"}) {
    SCOPED_TRACE(no_name);
    auto refused = partial_backup_path(no_name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Choose a file name for the backup.");
  }
}

TEST(PartialFile, ALinkKeepsPointingAtTheReplacedFile) {
  ScratchDir dir;
  const std::string real = dir.path("real.csv");
  const std::string link = dir.path("link.csv");
  fs_testing::put(real, "old");
  std::filesystem::create_symlink(real, link);
  auto target = HeldTarget::hold(link);
  ASSERT_TRUE(target) << target.error().message;
  EXPECT_EQ(target->file(), real);

  auto partial = PartialFile::start(*target);
  ASSERT_TRUE(partial);
  EXPECT_EQ(std::filesystem::canonical(std::filesystem::path(partial->path()).parent_path()),
            std::filesystem::path(dir.dir()));
  fs_testing::put(partial->path(), "new");
  ASSERT_TRUE(partial->commit());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(link), "new");
  EXPECT_EQ(fs_testing::names_in(dir.dir()), (std::vector<std::string>{"link.csv", "real.csv"}));

  // Never made: the commit names the chosen file.
  target = HeldTarget::hold(link);
  ASSERT_TRUE(target) << target.error().message;
  auto missing = PartialFile::start(*target);
  ASSERT_TRUE(missing);
  auto failed = missing->commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::storage);
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("Cannot write " + link + ": "));
}

// The held file swapped after it was held: the partial file is never put
// in its place, what a swapped-in link names is left alone, and the
// partial file goes.
TEST(PartialFile, ATargetThatChangedSinceItWasHeldIsNotReplaced) {
  struct Case {
    const char* name;
    bool existed;
    void (*swap)(const std::string& chosen, const std::string& victim);
    const char* code;
  };
  const Case cases[] = {
      {"a file swapped for a link", true,
       [](const std::string& chosen, const std::string& victim) {
         std::filesystem::remove(chosen);
         std::filesystem::create_symlink(victim, chosen);
       },
       "target_changed"},
      {"a file swapped for another file", true,
       [](const std::string& chosen, const std::string&) {
         fs_testing::put(chosen + ".saved", "someone else's");
         std::filesystem::rename(chosen + ".saved", chosen);
       },
       "target_changed"},
      {"a link made where no file was", false,
       [](const std::string& chosen, const std::string& victim) { std::filesystem::create_symlink(victim, chosen); },
       "target_changed"},
      {"a file made where none was", false,
       [](const std::string& chosen, const std::string&) { fs_testing::put(chosen, "someone else's"); },
       "file_exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string chosen = dir.path("out.csv");
    const std::string victim = dir.path("victim.txt");
    fs_testing::put(victim, "precious");
    if (c.existed) fs_testing::put(chosen, "old");
    auto target = HeldTarget::hold(chosen);
    ASSERT_TRUE(target) << target.error().message;
    auto started = PartialFile::start(*target);
    ASSERT_TRUE(started);
    std::optional<PartialFile> partial(std::move(*started));
    fs_testing::put(partial->path(), "new");
    c.swap(chosen, victim);
    auto refused = partial->commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code) << refused.error().message;
    EXPECT_EQ(slurp(victim), "precious");
    const std::string partial_path = partial->path();
    partial.reset();
    EXPECT_FALSE(std::filesystem::exists(partial_path));
  }
}

// A replaced file keeps who may read it: a private export stays private.
// A new file is made as the user's umask says.
TEST(PartialFile, AReplacedFileKeepsItsModeAndGroup) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Case {
    const char* name;
    std::optional<mode_t> old_mode;  // none: no file there
    bool other_group;
  };
  const Case cases[] = {
      {"a private file", 0600, false},
      {"a file its group reads", 0640, true},
      {"a file only others read", 0604, false},
      {"a file anyone writes", 0666, false},
      {"no file yet", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string chosen = dir.path("out.csv");
    gid_t group = ::getgid();
    if (c.old_mode) {
      fs_testing::put(chosen, "old");
      ASSERT_EQ(::chmod(chosen.c_str(), *c.old_mode), 0);
      // Only root may give a file a group it is not in.
      if (c.other_group && ::geteuid() == 0) {
        group = 4242;
        ASSERT_EQ(::chown(chosen.c_str(), static_cast<uid_t>(-1), group), 0);
      }
    }
    auto target = HeldTarget::hold(chosen);
    ASSERT_TRUE(target) << target.error().message;
    auto partial = PartialFile::start(*target);
    ASSERT_TRUE(partial);
    fs_testing::put(partial->path(), "new");
    ASSERT_TRUE(partial->commit());
    struct stat info {};
    ASSERT_EQ(::stat(chosen.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.old_mode.value_or(0666 & ~mask));
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(slurp(chosen), "new");
  }
}

// "sub/out.csv" holding "old", held, with its partial file started, and a
// folder "other" beside "sub" for a swap to lead to.
struct StartedInSub {
  explicit StartedInSub(const ScratchDir& dir) {
    std::filesystem::create_directories(dir.path("sub"));
    std::filesystem::create_directories(dir.path("other"));
    fs_testing::put(dir.path("sub/out.csv"), "old");
    auto held = HeldTarget::hold(dir.path("sub/out.csv"));
    if (!held) {
      ADD_FAILURE() << held.error().message;
      return;
    }
    target = std::make_unique<HeldTarget>(std::move(*held));
    auto started = PartialFile::start(*target);
    if (started) partial.emplace(std::move(*started));
  }
  // After "sub" was moved to "sub_old" and something else put in its place:
  // the commit (when `commit`) is refused, and once the partial file is
  // dropped "sub_old" holds the old file alone.
  void end_and_expect_old_kept(const ScratchDir& dir, bool commit) {
    if (commit) {
      auto refused = partial->commit();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, "target_changed") << refused.error().message;
    }
    partial.reset();
    EXPECT_EQ(fs_testing::names_in(dir.path("sub_old")), (std::vector<std::string>{"out.csv"}));
    EXPECT_EQ(slurp(dir.path("sub_old/out.csv")), "old");
  }
  std::unique_ptr<HeldTarget> target;
  std::optional<PartialFile> partial;
};

// The target's folder moved away and another put at its path mid-write:
// the partial file goes from the folder it was made in, and nothing is
// written into the folder that now stands at the path.
TEST(PartialFile, APartialFileInAFolderSwappedAwayIsRemoved) {
  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "refused at the commit" : "dropped before the commit");
    ScratchDir dir;
    StartedInSub started(dir);
    ASSERT_TRUE(started.partial);
    std::optional<PartialFile>& partial = started.partial;
    fs_testing::put(partial->path(), "new");
    std::filesystem::rename(dir.path("sub"), dir.path("sub_old"));
    std::filesystem::create_symlink(dir.path("other"), dir.path("sub"));
    started.end_and_expect_old_kept(dir, committed);
    EXPECT_TRUE(fs_testing::names_in(dir.path("other")).empty());
  }
}

// The target's folder moved away and another put at its path before the
// writer opens the partial file, as during a long export: the file is made
// in the held folder, never in the one that now stands at the path, and
// is never put in place there.
TEST(PartialFile, IsMadeInTheHeldFolderWhateverFolderThePathNamesByThen) {
  struct Case {
    const char* name;
    void (*swap)(const ScratchDir& dir);
  };
  const Case cases[] = {
      {"a link to another folder",
       [](const ScratchDir& dir) {
         std::filesystem::create_directory_symlink(dir.path("other"), dir.path("sub"));
       }},
      {"another folder",
       [](const ScratchDir& dir) { std::filesystem::create_directories(dir.path("sub")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    StartedInSub started(dir);
    ASSERT_TRUE(started.partial);
    std::optional<PartialFile>& partial = started.partial;
    std::filesystem::rename(dir.path("sub"), dir.path("sub_old"));
    c.swap(dir);
    fs_testing::put(partial->path(), "new");
    const std::string name = std::filesystem::path(partial->path()).filename().string();
    EXPECT_EQ(fs_testing::names_in(dir.path("sub_old")), (std::vector<std::string>{name, "out.csv"}));
    EXPECT_EQ(slurp(dir.path("sub_old/") + name), "new");
    EXPECT_TRUE(fs_testing::names_in(dir.path("sub")).empty());
    EXPECT_TRUE(fs_testing::names_in(dir.path("other")).empty());
    started.end_and_expect_old_kept(dir, true);
  }
}

}  // namespace
}  // namespace cv
