// Partial export files: their name beside the chosen file, a link at the
// chosen path followed to its file, and the rename that puts them in place.
#include "core/transfer/partial_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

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
  const std::string destination = export_destination(link);
  EXPECT_EQ(destination, real);
  EXPECT_EQ(export_destination(dir.path("new.csv")), dir.path("new.csv"));

  auto partial = partial_backup_path(destination);
  ASSERT_TRUE(partial);
  fs_testing::put(*partial, "new");
  ASSERT_TRUE(finish_partial_file(*partial, destination));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(link), "new");
  EXPECT_EQ(fs_testing::names_in(dir.dir()), (std::vector<std::string>{"link.csv", "real.csv"}));

  auto missing = finish_partial_file(dir.path(".gone.partial"), destination);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::storage);
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("Cannot write " + real + ": "));
}

}  // namespace
}  // namespace cv
