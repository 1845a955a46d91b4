// Holding a chosen file while another program flips its name between a
// link and a file: the hold answers with the entry it found and the file
// that entry leads to, or says the file changed; never another failure.
#include "core/fs/held_target.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/fs/atomic_write.hpp"
#include "core/fs/fs_test_util.hpp"
#include "core/fs/write_guard.hpp"

namespace cv {
namespace {

using fs_testing::names_in;
using fs_testing::put;
using fs_testing::ScratchDir;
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

// Two names exchanged in one step, over and over, until stopped: an even
// number of times in all, so each name ends where it began.
class ExchangedNames {
 public:
  ExchangedNames(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)) {
    thread_ = std::thread([this] {
      std::uint64_t swaps = 0;
      while (!stop_.load() || swaps % 2 != 0) {
        if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) == 0)
          ++swaps;
      }
    });
  }
  ~ExchangedNames() {
    stop_ = true;
    thread_.join();
  }
  ExchangedNames(const ExchangedNames&) = delete;
  ExchangedNames& operator=(const ExchangedNames&) = delete;

 private:
  std::string first_;
  std::string second_;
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

// The logs a database left beside the file a write replaces go with it:
// opening the new file would play them into it (a stale -wal makes it the
// old database again). Files of other kinds by such names stay, and a
// replace that fails leaves the old file its logs.
TEST(HeldTarget, AReplacedDatabasesLeftLogsGoWithItAndNothingElse) {
  ScratchDir dir;
  const std::string sqlite_head("SQLite format 3\0", 16);
  const std::string wal = std::string("\x37\x7f\x06\x82", 4) + "frames";
  const std::string journal = std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) + "pages";
  const std::string duck_head = std::string(8, '\0') + "DUCK" + std::string(4, '\0');
  struct Case {
    std::string name, old_head, new_head;
    std::vector<std::pair<std::string, std::string>> beside;  // suffix, bytes
    std::vector<std::string> gone;                            // suffixes
  };
  const std::vector<Case> cases = {
      {"s.db", sqlite_head, sqlite_head, {{"-wal", wal}, {"-shm", "shm"}, {"-journal", journal}}, {"-wal", "-shm", "-journal"}},
      // A database first written in WAL mode may have no page in its file yet.
      {"empty.db", "", sqlite_head, {{"-wal", wal}, {"-shm", "shm"}}, {"-wal", "-shm"}},
      {"d.duckdb", duck_head, duck_head, {{".wal", "entries"}}, {".wal"}},
      {"d2.duckdb", duck_head, "a,b\n1,2\n", {{".wal", "entries"}}, {".wal"}},
      // Names alike, no logs: kept.
      {"notes", "text", "new text", {{"-wal", "my notes"}, {"-journal", "diary"}, {".wal", "more"}}, {}},
      {"n.db", sqlite_head, sqlite_head, {{"-shm", "shm"}, {"-journal", std::string(8, '\0')}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.path(c.name);
    put(file, c.old_head + "old");
    for (const auto& [suffix, bytes] : c.beside) put(file + suffix, bytes);
    put(dir.path(".new-" + c.name), c.new_head + "new");
    Result<HeldTarget> held = HeldTarget::hold(file);
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_TRUE(held->replace_with(".new-" + c.name)) << c.name;
    EXPECT_EQ(slurp(file), c.new_head + "new");
    for (const auto& [suffix, bytes] : c.beside) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), suffix) != c.gone.end();
      EXPECT_EQ(::access((file + suffix).c_str(), F_OK) != 0, gone) << suffix;
      if (!gone) EXPECT_EQ(slurp(file + suffix), bytes) << suffix;
    }
  }
  // Nothing set aside is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path("."))) {
    EXPECT_EQ(entry.path().filename().string().find("replaced"), std::string::npos) << entry.path();
  }
  // A link by a log's name beside a database goes, the file it names stays;
  // beside a file of another kind it stays too.
  const std::string victim = dir.path("victim");
  put(victim, "precious");
  for (const auto& [name, head, gone] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"l.db", sqlite_head, true}, {"l.txt", "text", false}}) {
    SCOPED_TRACE(name);
    const std::string file = dir.path(name);
    put(file, head + "old");
    for (const char* suffix : {"-journal", "-wal"}) ASSERT_EQ(::symlink(victim.c_str(), (file + suffix).c_str()), 0);
    put(dir.path(".new-" + name), head + "new");
    Result<HeldTarget> held = HeldTarget::hold(file);
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_TRUE(held->replace_with(".new-" + name));
    for (const char* suffix : {"-journal", "-wal"}) {
      struct stat info {};
      EXPECT_EQ(::lstat((file + suffix).c_str(), &info) != 0, gone) << suffix;
    }
    EXPECT_EQ(slurp(victim), "precious");
  }
  // A replace that fails puts the logs back.
  const std::string kept = dir.path("k.db");
  put(kept, sqlite_head + "old");
  put(kept + "-wal", wal);
  put(kept + "-shm", "shm");
  Result<HeldTarget> held = HeldTarget::hold(kept);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_FALSE(held->replace_with(".no-such-partial"));
  EXPECT_EQ(slurp(kept), sqlite_head + "old");
  EXPECT_EQ(slurp(kept + "-wal"), wal);
  EXPECT_EQ(slurp(kept + "-shm"), "shm");
}

// The target exchanged with a link over and over while it is replaced: the
// answer holds whatever the exchange did. Written: the new file stands
// under one of the two names. Refused as changed: the old file is still
// there and the new one nowhere. The file the link names is never touched,
// and no temporary file is left.
TEST(HeldTarget, AReplaceUnderAnExchangeLoopSaysWhatBecameOfTheOldFile) {
  ScratchDir dir;
  const std::string folder = dir.path("w");
  const std::string chosen = folder + "/out";
  const std::string link = folder + "/lnk";
  const std::string victim = dir.path("victim");
  put(victim, "precious");
  int written = 0;
  int refused = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0;
       round < 400 && std::chrono::steady_clock::now() - started < std::chrono::seconds(4);
       ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    put(chosen, "USEROLD");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    Result<HeldTarget> held = HeldTarget::hold(chosen);
    ASSERT_TRUE(held) << held.error().message;
    Result<void> wrote;
    {
      const ExchangedNames exchanging(chosen, link);
      wrote = write_file_atomic(*held, "NEW");
    }
    // What could not be put back for certain is kept under a name the
    // answer gives.
    const std::string kept_as = "is kept as " + folder + "/";
    const std::size_t kept_at = wrote ? std::string::npos : wrote.error().message.find(kept_as);
    const std::string kept = kept_at == std::string::npos
                                 ? std::string()
                                 : wrote.error().message.substr(
                                       kept_at + kept_as.size(),
                                       wrote.error().message.size() - kept_at - kept_as.size() - 1);
    std::vector<std::string> contents;
    for (const std::string& name : names_in(folder)) {
      struct stat info {};
      ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &info), 0);
      if (S_ISREG(info.st_mode)) contents.push_back(slurp(folder + "/" + name));
      EXPECT_TRUE(name == "out" || name == "lnk" || (!kept.empty() && name == kept))
          << "left behind: " << name;
    }
    const auto holds = [&](std::string_view bytes) { return std::ranges::count(contents, bytes); };
    if (wrote) {
      ++written;
      EXPECT_EQ(holds("NEW"), 1);
    } else {
      ++refused;
      ASSERT_EQ(wrote.error().code, "target_changed") << wrote.error().message;
      EXPECT_EQ(holds("USEROLD"), 1) << "the old file is gone: " << wrote.error().message;
      // Only an answer that says so may leave the new file written.
      if (kept.empty()) EXPECT_EQ(holds("NEW"), 0);
    }
    ASSERT_EQ(slurp(victim), "precious");
  }
  EXPECT_GT(written + refused, 0);
  RecordProperty("answers",
                 std::to_string(written) + " written, " + std::to_string(refused) + " refused");
}

}  // namespace
}  // namespace cv
