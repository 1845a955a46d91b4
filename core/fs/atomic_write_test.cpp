#include "core/fs/atomic_write.hpp"

#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/fs_test_util.hpp"
#include "core/fs/held_target.hpp"
#include "core/fs/holding_process_test_util.hpp"
#include "core/fs/write_guard.hpp"
#include "core/testing/private_tmpfs.hpp"

namespace cv {
namespace {

using fs_testing::ChildChecks;
using fs_testing::mode_of;
using fs_testing::names_in;
using fs_testing::os_text;
using fs_testing::put;
using fs_testing::run_in_child;
using fs_testing::ScopedUmask;
using fs_testing::ScratchDir;
using fs_testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::string cannot_write(const std::string& path, int code) {
  return "Cannot write " + path + ": " + os_text(code);
}

// Drops root in a child of run_in_child; what failed, or the empty text.
std::string become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0) {
    return std::string("cannot drop root: ") + std::strerror(errno) + "\n";
  }
  return {};
}

// The names created in a folder while `write` runs.
std::vector<std::string> created_names(const std::string& dir, const std::function<void()>& write) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE), 0);
  write();
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0) names.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return names;
}

TEST(WriteFileAtomic, ReplacesTheWholeFileAndLeavesNothingElse) {
  ScratchDir scratch;
  const std::string file = scratch.path("notes.sql");
  put(file, std::string(5000, 'x'));
  ASSERT_TRUE(write_file_atomic(file, "short").has_value());
  EXPECT_EQ(slurp(file), "short");
  EXPECT_THAT(names_in(scratch.dir()), ElementsAre("notes.sql"));

  ASSERT_TRUE(write_file_atomic(file, "").has_value());
  EXPECT_EQ(slurp(file), "");
}

// The temporary file lies beside the target under ".{name}.{uuid}.tmp", the
// uuid a version-4 one in 32 hex digits; a long name is cut so the
// temporary name still fits the file system's limit.
TEST(WriteFileAtomic, TemporaryFileIsNamedAfterTheTargetBesideIt) {
  ScratchDir scratch;
  const std::string file = scratch.path("Corvalith.connections.cvsync");
  std::vector<std::string> names = created_names(
      scratch.dir(), [&] { ASSERT_TRUE(write_file_atomic(file, "sealed").has_value()); });
  ASSERT_THAT(names, SizeIs(1));
  EXPECT_TRUE(std::regex_match(
      names[0],
      std::regex(
          R"(\.Corvalith\.connections\.cvsync\.[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\.tmp)")))
      << names[0];

  // 254 bytes, with a two-byte character across the cut at 217.
  const std::string long_name =
      std::string(120, 'a') + std::string(96, 'b') + "\xC3\xA9" + std::string(32, 'c') + ".sql";
  const std::string long_file = scratch.path(long_name);
  names = created_names(scratch.dir(),
                        [&] { ASSERT_TRUE(write_file_atomic(long_file, "long").has_value()); });
  ASSERT_THAT(names, SizeIs(1));
  EXPECT_EQ(names[0].size(), 254u);
  EXPECT_TRUE(names[0].starts_with("." + long_name.substr(0, 216) + ".")) << names[0];
  EXPECT_EQ(slurp(long_file), "long");
  EXPECT_THAT(names_in(scratch.dir()), SizeIs(2));
}

// A replaced file keeps its permission bits; a new one gets 0644, or 0600
// when asked to be private, both before the umask.
TEST(WriteFileAtomic, KeepsTheModeOfTheFileItReplaces) {
  ScopedUmask umask(022);
  struct Case {
    const char* name;
    int existing;  // -1: no file yet
    bool private_file;
    unsigned expected;
  } cases[] = {
      {"new file", -1, false, 0644},
      {"new private file", -1, true, 0600},
      {"owner only", 0600, false, 0600},
      {"group readable", 0640, true, 0640},
      {"executable script", 0755, false, 0755},
      {"wider than the umask", 0666, false, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string file = scratch.path("f");
    if (c.existing >= 0) put(file, "old", static_cast<mode_t>(c.existing));
    ASSERT_TRUE(write_file_atomic(file, "new", {.private_file = c.private_file}).has_value());
    EXPECT_EQ(slurp(file), "new");
    EXPECT_EQ(mode_of(file), c.expected);
  }
}

// The program's own files are owner-only whatever the umask and whatever an
// older copy had, and the folders made for them too.
TEST(WriteFileAtomic, ProgramFilesAreOwnerOnlyWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    int existing;  // -1: no file yet
  } cases[] = {
      {"new file, no umask", 0, -1},
      {"new file, usual umask", 022, -1},
      {"new file, umask without owner write", 0277, -1},
      {"world-readable older copy", 0, 0644},
      {"executable older copy", 022, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedUmask umask(c.umask);
    ScratchDir scratch;
    const std::string file = scratch.path("state/sub/f");
    if (c.existing >= 0) {
      ASSERT_EQ(::mkdir(scratch.path("state").c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(scratch.path("state/sub").c_str(), 0755), 0);
      put(file, "old", static_cast<mode_t>(c.existing));
    }
    ASSERT_TRUE(write_file_atomic(file, "new", {.program_file = true}).has_value());
    EXPECT_EQ(slurp(file), "new");
    EXPECT_EQ(mode_of(file), 0600u);
    // Folders made for the file are owner-only; folders that were there keep their bits.
    const unsigned folder_mode = c.existing >= 0 ? 0755u : 0700u;
    EXPECT_EQ(mode_of(scratch.path("state")), folder_mode);
    EXPECT_EQ(mode_of(scratch.path("state/sub")), folder_mode);
    EXPECT_EQ(names_in(scratch.path("state/sub")), std::vector<std::string>{"f"});
  }
}

TEST(CreateProgramFolders, MakesMissingFoldersOwnerOnly) {
  ScopedUmask umask(0);
  ScratchDir scratch;
  EXPECT_FALSE(create_program_folders(scratch.path("a/b/c/")));
  for (const char* folder : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(mode_of(scratch.path(folder)), 0700u);
  }
  // Again: nothing to do, and an existing folder is not changed.
  ASSERT_EQ(::chmod(scratch.path("a").c_str(), 0750), 0);
  EXPECT_FALSE(create_program_folders(scratch.path("a/b/c")));
  EXPECT_EQ(mode_of(scratch.path("a")), 0750u);
  EXPECT_EQ(mode_of(scratch.dir()), 0755u);

  put(scratch.path("file"), "x");
  const std::error_code refused = create_program_folders(scratch.path("file/d"));
  EXPECT_EQ(refused, std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(refused.message(), "Not a directory");
}

// A link is followed to its file, which is replaced in its own folder; the
// link itself stays as it was.
TEST(WriteFileAtomic, ReplacesTheFileALinkNamesAndKeepsTheLink) {
  struct Case {
    const char* name;
    // Links made in the link folder, in order: name and target text.
    std::vector<std::pair<std::string, std::string>> links;
    bool target_exists;
  } cases[] = {
      {"absolute link", {{"l", "@/real/data.csv"}}, true},
      {"relative link", {{"l", "../real/data.csv"}}, true},
      {"chain of links", {{"m", "../real/data.csv"}, {"l", "m"}}, true},
      {"link to a file not there yet", {{"l", "../real/data.csv"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    ASSERT_EQ(::mkdir(scratch.path("links").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(scratch.path("real").c_str(), 0755), 0);
    const std::string target = scratch.path("real/data.csv");
    if (c.target_exists) put(target, "old", 0640);
    for (const auto& [name, to] : c.links) {
      const std::string text = to.starts_with('@') ? scratch.dir() + to.substr(1) : to;
      ASSERT_EQ(::symlink(text.c_str(), scratch.path("links/" + name).c_str()), 0);
    }
    const std::string link = scratch.path("links/l");

    ASSERT_TRUE(write_file_atomic(link, "new").has_value());
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), c.target_exists ? 0640u : 0644u);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_THAT(names_in(scratch.path("real")), ElementsAre("data.csv"));
    EXPECT_THAT(names_in(scratch.path("links")), SizeIs(c.links.size()));
  }
}

TEST(WriteFileAtomic, ALoopOfLinksFails) {
  ScratchDir scratch;
  ASSERT_EQ(::symlink("b", scratch.path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", scratch.path("b").c_str()), 0);
  auto written = write_file_atomic(scratch.path("a"), "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ErrorKind::storage);
  EXPECT_EQ(written.error().message, cannot_write(scratch.path("a"), ELOOP));
}

TEST(WriteFileAtomic, APathWithoutAFolderIsRefused) {
  for (const char* path : {"", "/", "///"}) {
    SCOPED_TRACE(path);
    auto written = write_file_atomic(path, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(written.error().message, "The file has no parent folder.");
  }
}

// Each failed step names the target and the system's reason, removes the
// temporary file and leaves what was at the path.
TEST(WriteFileAtomic, FailedStepsLeaveTheTargetAndNoTemporaryFile) {
  ScratchDir scratch;
  ASSERT_EQ(::mkdir(scratch.path("folder").c_str(), 0755), 0);
  put(scratch.path("folder/keep"), "kept");
  struct Case {
    const char* name;
    std::string path;
    int code;
  } cases[] = {
      // The rename cannot put a file over a folder.
      {"target is a folder", scratch.path("folder"), EISDIR},
      {"folder does not exist", scratch.path("missing/f.txt"), ENOENT},
      {"a file on the way", scratch.path("folder/keep/f.txt"), ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool in_place : {false, true}) {
      auto written = write_file_atomic(c.path, "new", {.allow_in_place = in_place});
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().kind, ErrorKind::storage);
      EXPECT_EQ(written.error().message, cannot_write(c.path, c.code));
      EXPECT_THAT(names_in(scratch.dir()), ElementsAre("folder"));
      EXPECT_THAT(names_in(scratch.path("folder")), ElementsAre("keep"));
      EXPECT_EQ(slurp(scratch.path("folder/keep")), "kept");
    }
  }
}

// A disk that fills up part-way through the write: the old file stays whole,
// also for a file the user chose, since the temporary file could be made.
TEST(WriteFileAtomic, AFullDiskLeavesTheOldFileWhole) {
  ScratchDir scratch;
  const std::string mount_point = scratch.path("small");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  CV_REQUIRE_PRIVATE_TMPFS();
  const std::string old_content(8192, 'o');
  const std::string report = run_in_child([&] {
    ChildChecks checks;
    // A private mount namespace, so the small file system is seen by this
    // child only and vanishes with it.
    if (std::string failed = cv::testing::mount_private_tmpfs(mount_point, "size=64k"); !failed.empty()) return failed + "\n";
    const std::string file = mount_point + "/export.csv";
    put(file, old_content, 0640);
    for (bool in_place : {false, true}) {
      auto written =
          write_file_atomic(file, std::string(256 * 1024, 'n'), {.allow_in_place = in_place});
      checks.expect(!written.has_value(), "the write succeeded");
      if (!written) {
        checks.expect_eq(written.error().kind, ErrorKind::storage, "kind");
        checks.expect_eq(written.error().message, cannot_write(file, ENOSPC), "message");
      }
      checks.expect(slurp(file) == old_content, "the old file changed");
      checks.expect_eq(mode_of(file), 0640u, "mode");
      checks.expect_eq(names_in(mount_point), std::vector<std::string>{"export.csv"}, "entries");
    }
    // What fits still replaces the file.
    checks.expect(write_file_atomic(file, "small").has_value(), "a small write failed");
    checks.expect(slurp(file) == "small", "a small write left other content");
    return checks.report();
  });
  EXPECT_THAT(report, IsEmpty());
}

// A folder the writer may not add to, holding a file it may write: a file
// the user chose is written in place; the program's own file is refused
// and left as it was.
TEST(WriteFileAtomic, AFolderThatTakesNoNewFileFallsBackOnlyWhenAllowed) {
  ScratchDir scratch;
  const std::string locked = scratch.path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  const std::string file = locked + "/cell.bin";
  put(file, "old content", 0666);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  }
  const std::string report = run_in_child([&] {
    ChildChecks checks;
    // Root may write any folder; the checks run as an ordinary user.
    if (::geteuid() == 0) {
      if (std::string failed = become_nobody(); !failed.empty()) return failed;
    }
    auto refused = write_file_atomic(file, "new", {.allow_in_place = false});
    checks.expect(!refused.has_value(), "the program's file was written in place");
    if (!refused) checks.expect_eq(refused.error().message, cannot_write(file, EACCES), "message");
    checks.expect_eq(slurp(file), std::string("old content"), "content after the refusal");

    auto in_place = write_file_atomic(file, "new", {.allow_in_place = true});
    checks.expect(in_place.has_value(), "the in-place write failed");
    checks.expect_eq(slurp(file), std::string("new"), "content after the in-place write");
    checks.expect_eq(mode_of(file), 0666u, "mode after the in-place write");
    checks.expect_eq(names_in(locked), std::vector<std::string>{"cell.bin"}, "entries");

    // A new file cannot be made there in either way.
    const std::string fresh = locked + "/fresh.bin";
    auto created = write_file_atomic(fresh, "x", {.allow_in_place = true});
    checks.expect(!created.has_value(), "a new file appeared in the locked folder");
    if (!created)
      checks.expect_eq(created.error().message, cannot_write(fresh, EACCES), "new file message");
    return checks.report();
  });
  EXPECT_THAT(report, IsEmpty());
  ::chmod(locked.c_str(), 0755);
}

// Written in place, the held file is emptied only through a descriptor
// known to be that file: another program flipping the name between a
// second name of another file and the held one (each step a rename, in a
// folder the writer may not add to) never has the other file emptied.
TEST(WriteFileAtomic, AnInPlaceWriteNeverEmptiesAFileFlippedInUnderTheName) {
  if (::geteuid() != 0) GTEST_SKIP() << "the flipping needs a folder the writer may not change; run as root";
  ScratchDir scratch;
  const std::string locked = scratch.path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  const std::string file = locked + "/cell.bin";
  const std::string spare = locked + "/.same";
  const std::string other_name = locked + "/.other";
  const std::string victim = scratch.path("victim.bin");
  put(file, "old", 0666);
  put(victim, "precious", 0666);
  ASSERT_EQ(::link(file.c_str(), spare.c_str()), 0);
  struct stat held_file {};
  ASSERT_EQ(::stat(file.c_str(), &held_file), 0);
  // A process of its own: a thread would be copied into the writer's fork
  // in the middle of a call.
  const pid_t flipper = ::fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    for (;;) {
      (void)::link(file.c_str(), spare.c_str());
      (void)::link(victim.c_str(), other_name.c_str());
      (void)::rename(other_name.c_str(), file.c_str());
      (void)::rename(spare.c_str(), file.c_str());
    }
  }
  const std::string report = run_in_child([&] {
    ChildChecks checks;
    if (std::string failed = become_nobody(); !failed.empty()) return failed;
    const auto started = std::chrono::steady_clock::now();
    int written = 0;
    for (int round = 0; round < 50000 && std::chrono::steady_clock::now() - started < std::chrono::seconds(3);
         ++round) {
      Result<HeldTarget> held = HeldTarget::hold(file);
      // Only a hold of the file itself is this test's: one of the other
      // file is a hold of what the name reached then.
      if (!held || held->identity() != FileIdentity{held_file.st_dev, held_file.st_ino}) continue;
      Result<void> done = write_file_atomic(*held, "new", {.allow_in_place = true});
      if (done) ++written;
      if (!done) checks.expect_eq(done.error().code, std::string("target_changed"), "refusal");
      if (slurp(victim) != "precious") {
        checks.expect(false, "round " + std::to_string(round) + " emptied the other file");
        break;
      }
    }
    checks.expect(written > 0, "no write went through");
    return checks.report();
  });
  ::kill(flipper, SIGKILL);
  while (::waitpid(flipper, nullptr, 0) < 0 && errno == EINTR) {
  }
  EXPECT_THAT(report, IsEmpty());
  EXPECT_EQ(slurp(victim), "precious");
}

// Another instance of the program, as far as its guard can see it: a
// child process that marks the file as its sessions do (a session in
// rollback mode between transactions shows nothing else) until dropped.
class MarkedElsewhere {
 public:
  explicit MarkedElsewhere(const std::string& file) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      // Its input ends when the parent drops the mark.
      ::close(to_child[1]);
      ::close(from_child[0]);
      char step = 0;
      {
        const DatabaseFileMark mark = DatabaseFileMark::take(file);
        step = mark.identity() ? 'm' : 'x';
        [[maybe_unused]] ssize_t n = ::write(from_child[1], &step, 1);
        n = ::read(to_child[0], &step, 1);
      }
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    char step = 0;
    marked_ = child_ > 0 && ::read(from_child[0], &step, 1) == 1 && step == 'm';
    ::close(from_child[0]);
  }
  ~MarkedElsewhere() {
    ::close(to_child_);
    if (child_ > 0) {
      while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  MarkedElsewhere(const MarkedElsewhere&) = delete;
  MarkedElsewhere& operator=(const MarkedElsewhere&) = delete;

  bool marked() const { return marked_; }

 private:
  pid_t child_ = -1;
  int to_child_ = -1;
  bool marked_ = false;
};

// A database another program opens after the target was held and judged
// free, as a long export's file is: the write refuses it at the moment it
// would put its file in place (or, in place, empty the file), in the words
// of the first check, and the database with what that program wrote in it
// is still there once it has gone. In place, the writer is an ordinary
// user, whom the folder refuses a new file (root it never refuses).
void write_over_a_database_opened_after_the_hold(bool in_place) {
  using Open = std::function<std::shared_ptr<void>(const std::string& db)>;
  const auto shell = [](std::string statements) -> Open {
    return [statements](const std::string& db) -> std::shared_ptr<void> {
      std::shared_ptr<testing_holders::HoldingProcess> process =
          testing_holders::sqlite3_shell(db, statements);
      if (!process->ready()) return nullptr;
      return process;
    };
  };
  struct Case {
    std::string name;
    // Opens the database in the other program; none when it could not.
    Open open;
    // What "select count(*)" reads once that program has gone.
    std::string rows_after;
  };
  const Case cases[] = {
      {"the sqlite3 shell in WAL mode, a row written",
       shell("pragma journal_mode=wal; insert into t values (4);"), "4\n"},
      {"the sqlite3 shell inside a transaction", shell("begin; insert into t values (4);"), "3\n"},
      {"another instance's mark",
       [](const std::string& db) -> std::shared_ptr<void> {
         auto mark = std::make_shared<MarkedElsewhere>(db);
         return mark->marked() ? mark : nullptr;
       },
       "3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string folder = scratch.path("shop");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string db = folder + "/shop.db";
    ASSERT_EQ(testing_holders::sqlite3_answer(
                  db, "create table t(a); insert into t values (1), (2), (3);"),
              "ready\n");
    ASSERT_EQ(::chmod(db.c_str(), 0666), 0);
    Result<HeldTarget> held = HeldTarget::hold(db);
    ASSERT_TRUE(held) << held.error().message;
    ASSERT_EQ(testing_holders::guard_answer(db), "allowed");

    std::shared_ptr<void> holder = c.open(db);
    ASSERT_TRUE(holder);
    const std::string before = slurp(db);
    const auto attempt = [&] {
      ChildChecks checks;
      const Result<void> written = write_file_atomic(*held, "new", {.allow_in_place = in_place});
      checks.expect(!written.has_value(), "the held database was written");
      if (!written) {
        checks.expect_eq(written.error().code.value_or("") + ": " + written.error().message,
                         testing_holders::held_elsewhere_answer(db), "refusal");
      }
      checks.expect(slurp(db) == before, "the database's bytes changed");
      for (const std::string& name : names_in(folder)) {
        checks.expect(!name.ends_with(".tmp"), "a temporary file was left: " + name);
      }
      return checks.report();
    };
    const std::string report = in_place ? run_in_child([&] {
      if (std::string failed = become_nobody(); !failed.empty()) return failed;
      return attempt();
    })
                                        : attempt();
    EXPECT_THAT(report, IsEmpty());
    holder.reset();
    EXPECT_EQ(testing_holders::sqlite3_answer(db, "select count(*) from t;"),
              c.rows_after + "ready\n");
  }
}

TEST(WriteFileAtomic, ADatabaseOpenedElsewhereAfterTheHoldIsNotReplaced) {
  CV_REQUIRE_PROGRAM("sqlite3");
  write_over_a_database_opened_after_the_hold(false);
}

TEST(WriteFileAtomic, ADatabaseOpenedElsewhereAfterTheHoldIsNotEmptiedInPlace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the writer must be a user the folder refuses while the shell may add to it; "
                    "run as root";
  }
  CV_REQUIRE_PROGRAM("sqlite3");
  write_over_a_database_opened_after_the_hold(true);
}

}  // namespace
}  // namespace cv
