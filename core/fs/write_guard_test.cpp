// The guard's judgement of names near the guarded ones: a whole path
// component or a companion's exact name is guarded, a name that only
// begins like one is not. And the databases other programs hold open,
// known by their locks, with the mark this program leaves for them.
#include "core/fs/write_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/fs_test_util.hpp"
#include "core/fs/holding_process_test_util.hpp"

namespace cv {
namespace {

TEST(WriteGuard, GuardsWholeComponentsAndExactCompanionNames) {
  fs_testing::ScratchDir dir;
  std::filesystem::create_directories(dir.path("data"));
  std::filesystem::create_directories(dir.path("data2"));
  std::filesystem::create_directories(dir.path("user"));
  fs_testing::put(dir.path("user/shop.db"), "db");
  const GuardedFiles guarded{{dir.path("user/shop.db")}, {dir.path("data")}, {}, {}};
  struct Case {
    std::string name;
    std::string path;
    bool refused;
  };
  const Case cases[] = {
      {"a folder beside the data folder whose name begins like it", dir.path("data2/a.csv"), false},
      {"a file beside the data folder whose name begins like it", dir.path("data.csv"), false},
      {"the data folder's own path", dir.path("data"), true},
      {"a file in it", dir.path("data/a.csv"), true},
      {"a file in it written with a trailing dot folder", dir.path("data/./a.csv"), true},
      {"a copy named after the database", dir.path("user/shop.db.bak"), false},
      {"another database whose name begins like it", dir.path("user/shop.db2"), false},
      {"a log of another name", dir.path("user/shop-wal"), false},
      {"the write-ahead log", dir.path("user/shop.db-wal"), true},
      {"the journal", dir.path("user/shop.db-journal"), true},
      {"a super-journal", dir.path("user/shop.db-mj5C1B2A"), true},
      {"DuckDB's log", dir.path("user/shop.db.wal"), true},
      {"the database reached through ..", dir.path("data2/../user/shop.db"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> judged = check_unguarded_target(c.path, guarded);
    EXPECT_EQ(!judged, c.refused) << (judged ? std::string("allowed") : judged.error().message);
    if (!judged) {
      EXPECT_EQ(judged.error().code, std::optional<std::string>("protected_file"));
      EXPECT_EQ(judged.error().kind, ErrorKind::invalid_input);
    }
  }
}

// ---- databases other programs hold ---------------------------------------

using testing_holders::beside_held_answer;
using testing_holders::guard_answer;
using testing_holders::held_elsewhere_answer;

// The descriptors of this process open on the file `path` reaches.
int descriptors_on(const std::string& path) {
  const std::optional<FileIdentity> wanted = file_identity(path);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (wanted && file_identity(entry.path().string()) == wanted) ++count;
  }
  return count;
}

// A lock another process holds on `fd`'s file, as F_GETLK sees it from a
// child: its owner's pid, 0 when none.
pid_t posix_lock_seen_by_child(const std::string& path, off_t start) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = 1;
    pid_t owner = -1;
    if (fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0)
      owner = probe.l_type == F_UNLCK ? 0 : probe.l_pid;
    [[maybe_unused]] const ssize_t n = ::write(pipe_fds[1], &owner, sizeof owner);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t owner = -1;
  [[maybe_unused]] const ssize_t n = ::read(pipe_fds[0], &owner, sizeof owner);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return owner;
}

// The sqlite3 shell holding a database: in WAL mode an open connection
// keeps a lock on the -shm; in rollback mode only a transaction locks the
// file, and between transactions the shell is seen only as a process with
// the file open. Each file of it is refused while the shell holds it and
// written once it has gone; a file beside it is never refused, nor one
// that is no database, which another process holds open.
TEST(WriteGuardElsewhere, RefusesADatabaseTheSqliteShellHoldsAndLetsItGoAfter) {
  CV_REQUIRE_PROGRAM("sqlite3");
  struct Case {
    std::string name;
    std::string statements;
    std::vector<std::string> suffixes;
  };
  const Case cases[] = {
      {"WAL mode, idle",
       "pragma journal_mode=wal; create table t(a); insert into t values (1);",
       {"", "-wal", "-shm"}},
      {"rollback mode, inside a transaction",
       "create table t(a); insert into t values (1); begin; insert into t values (2);",
       {"", "-journal"}},
      {"rollback mode, idle", "create table t(a); insert into t values (1);", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_testing::ScratchDir dir;
    const std::string db = dir.path("held.db");
    fs_testing::put(dir.path("beside.csv"), "a,b\n");
    auto shell = testing_holders::sqlite3_shell(db, c.statements);
    ASSERT_TRUE(shell->ready()) << shell->output();
    for (const std::string& suffix : c.suffixes) {
      SCOPED_TRACE(suffix);
      ASSERT_TRUE(std::filesystem::exists(db + suffix));
      EXPECT_EQ(guard_answer(db + suffix),
                suffix.empty() ? held_elsewhere_answer(db) : beside_held_answer(db + suffix, db));
    }
    EXPECT_EQ(guard_answer(dir.path("beside.csv")), "allowed");
    testing_holders::HoldingProcess reader({"sh", "-c", "exec 3<\"$0\"; echo ready; cat > /dev/null",
                                            dir.path("beside.csv")},
                                           "");
    ASSERT_TRUE(reader.ready()) << reader.output();
    EXPECT_EQ(guard_answer(dir.path("beside.csv")), "allowed");
    reader.stop();
    shell->stop();
    for (const std::string& suffix : c.suffixes) {
      if (std::filesystem::exists(db + suffix)) {
        EXPECT_EQ(guard_answer(db + suffix), "allowed") << suffix;
      }
    }
  }
}

// Another process's mark is seen, and goes with it; the locks this process
// holds itself are stepped past.
TEST(WriteGuardElsewhere, SeesAnotherProcessMarkUntilItIsDropped) {
  fs_testing::ScratchDir dir;
  const std::string db = dir.path("marked.db");
  fs_testing::put(db, "SQLite format 3");
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  // However the test ends, the child reads the end of its input and goes.
  struct Reaped {
    pid_t child;
    int fds[4];
    ~Reaped() {
      for (int fd : fds) ::close(fd);
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
  };
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    char step = 0;
    {
      const DatabaseFileMark mark = DatabaseFileMark::take(db);
      step = mark.identity() ? 'm' : 'x';
      [[maybe_unused]] ssize_t n = ::write(from_child[1], &step, 1);
      n = ::read(to_child[0], &step, 1);
    }
    [[maybe_unused]] ssize_t n = ::write(from_child[1], &step, 1);
    n = ::read(to_child[0], &step, 1);
    ::_exit(0);
  }
  const Reaped reaped{child, {to_child[0], to_child[1], from_child[0], from_child[1]}};
  char step = 0;
  ASSERT_EQ(::read(from_child[0], &step, 1), 1);
  ASSERT_EQ(step, 'm');
  EXPECT_EQ(guard_answer(db), held_elsewhere_answer(db));
  // The child drops its mark and lives on.
  ASSERT_EQ(::write(to_child[1], "d", 1), 1);
  ASSERT_EQ(::read(from_child[0], &step, 1), 1);
  EXPECT_EQ(guard_answer(db), "allowed");
}

// A mark blocks no SQLite lock of another process: the shell writes and
// reads the marked file in both journal modes; the file this process marks
// is its own sessions' and not refused here.
TEST(WriteGuardElsewhere, AMarkBlocksNoSqliteLocking) {
  CV_REQUIRE_PROGRAM("sqlite3");
  for (const std::string mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    fs_testing::ScratchDir dir;
    const std::string db = dir.path("shared.db");
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' 'pragma journal_mode=" + mode +
                           "; create table t(a);' >/dev/null")
                              .c_str()),
              0);
    const DatabaseFileMark mark = DatabaseFileMark::take(db);
    ASSERT_TRUE(mark.identity());
    EXPECT_EQ(guard_answer(db), "allowed");
    const std::string write = "sqlite3 '" + db +
                              "' 'begin exclusive; insert into t values (1); commit; "
                              "insert into t values (2); select count(*) from t;'";
    FILE* shell = ::popen(write.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, shell) != nullptr;
    EXPECT_EQ(::pclose(shell), 0);
    EXPECT_TRUE(read);
    EXPECT_EQ(std::string(line), "2\n");
  }
}

// Closing a descriptor drops every lock the process holds on the file, so
// neither a mark that goes nor a look at a file drops the locks a
// connection of this process holds on it: the descriptor is kept until
// that connection lets go.
TEST(WriteGuardElsewhere, NeitherAMarkNorALookDropsThisProcessLocks) {
  fs_testing::ScratchDir dir;
  const std::string db = dir.path("busy.db");
  fs_testing::put(db, "SQLite format 3");
  // A connection's descriptor, holding the reserved byte as SQLite does.
  const int connection = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(connection, 0);
  struct flock reserved {};
  reserved.l_type = F_WRLCK;
  reserved.l_whence = SEEK_SET;
  reserved.l_start = 1073741825;
  reserved.l_len = 1;
  ASSERT_EQ(::fcntl(connection, F_SETLK, &reserved), 0);
  ASSERT_EQ(posix_lock_seen_by_child(db, 1073741825), ::getpid());

  // This process's own lock is no other program's.
  EXPECT_EQ(guard_answer(db), "allowed");
  EXPECT_EQ(posix_lock_seen_by_child(db, 1073741825), ::getpid());
  { const DatabaseFileMark mark = DatabaseFileMark::take(db); }
  EXPECT_EQ(posix_lock_seen_by_child(db, 1073741825), ::getpid());
  EXPECT_EQ(descriptors_on(db), 2);

  // Once the connection has gone, the kept descriptor goes at the next look.
  ::close(connection);
  EXPECT_EQ(guard_answer(db), "allowed");
  EXPECT_EQ(descriptors_on(db), 0);
}

// Sessions opening and closing on many threads while commands look at
// files: every mark goes with its last holder, and its descriptor with it.
TEST(WriteGuardElsewhere, MarksAndLooksFromManyThreadsAtOnce) {
  fs_testing::ScratchDir dir;
  const std::string db = dir.path("shared.db");
  const std::string other = dir.path("other.db");
  fs_testing::put(db, "SQLite format 3");
  fs_testing::put(other, "SQLite format 3");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const DatabaseFileMark mark = DatabaseFileMark::take(t % 2 == 0 ? db : other);
        EXPECT_TRUE(mark.identity());
        EXPECT_TRUE(check_unguarded_target(t % 2 == 0 ? other : db, GuardedFiles{}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(descriptors_on(db), 0);
  EXPECT_EQ(descriptors_on(other), 0);
}

}  // namespace
}  // namespace cv
