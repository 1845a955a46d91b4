// Holding a chosen file while another program flips its name between a
// link and a file: the hold answers with the entry it found and the file
// that entry leads to, or says the file changed; never another failure.
#include "core/fs/held_target.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/fs/fs_test_util.hpp"
#include "core/fs/write_guard.hpp"

namespace cv {
namespace {

using fs_testing::ScratchDir;
using fs_testing::put;
using fs_testing::slurp;

FileIdentity identity_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The name is, by turns, a link to the victim and a second name of the
// file itself, each step an atomic rename.
class FlippedName {
 public:
  FlippedName(std::string chosen, std::string victim, std::string spare)
      : chosen_(std::move(chosen)), victim_(std::move(victim)), spare_(std::move(spare)) {
    thread_ = std::thread([this] {
      const std::string link = spare_ + ".link";
      while (!stop_.load()) {
        (void)::link(chosen_.c_str(), spare_.c_str());
        (void)::symlink(victim_.c_str(), link.c_str());
        (void)::rename(link.c_str(), chosen_.c_str());
        (void)::rename(spare_.c_str(), chosen_.c_str());
      }
    });
  }
  ~FlippedName() {
    stop_ = true;
    thread_.join();
  }
  FlippedName(const FlippedName&) = delete;
  FlippedName& operator=(const FlippedName&) = delete;

 private:
  std::string chosen_;
  std::string victim_;
  std::string spare_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HeldTarget, ANameFlippedBetweenALinkAndAFileIsHeldAsOneOfTheTwoOrRefused) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.path("w").c_str(), 0755), 0);
  const std::string chosen = dir.path("w/out.txt");
  const std::string victim = dir.path("victim.txt");
  put(chosen, "old");
  put(victim, "precious");
  const FileIdentity file = identity_of(chosen);
  const FileIdentity victim_file = identity_of(victim);
  int as_file = 0;
  int as_link = 0;
  {
    const FlippedName flipping(chosen, victim, dir.path("w/.spare"));
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 5000 && std::chrono::steady_clock::now() - started < std::chrono::seconds(2);
         ++round) {
      Result<HeldTarget> held = HeldTarget::hold(chosen);
      if (!held) {
        ASSERT_EQ(held.error().code, "target_changed") << "round " << round << ": " << held.error().message;
        continue;
      }
      ASSERT_TRUE(held->existed());
      ASSERT_TRUE(held->chosen_entry().exists);
      if (held->chosen_entry().link) {
        ++as_link;
        EXPECT_EQ(held->file(), victim);
        EXPECT_EQ(held->chosen_entry().points_to, victim);
        EXPECT_EQ(held->identity(), victim_file);
      } else {
        // The entry seen is the one held: the file, in the chosen folder.
        ++as_file;
        EXPECT_EQ(held->file(), chosen);
        EXPECT_EQ(held->identity(), file);
        EXPECT_EQ((FileIdentity{held->chosen_entry().device, held->chosen_entry().inode}), file);
      }
    }
  }
  EXPECT_GT(as_file + as_link, 0);
  RecordProperty("held", std::to_string(as_file) + " as the file, " + std::to_string(as_link) + " as the link");
  EXPECT_EQ(slurp(victim), "precious");
}

}  // namespace
}  // namespace cv
