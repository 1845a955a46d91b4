// Files the user names: only whole paths, only regular files, and no open
// that waits on a FIFO.
#include "core/fs/user_file.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "core/fs/cell_file.hpp"
#include "core/fs/fs_test_util.hpp"

namespace cv {
namespace {

using fs_testing::os_text;
using fs_testing::put;
using fs_testing::ScratchDir;
using fs_testing::slurp;

// A folder holding one of every kind of entry a user might pick by mistake.
// Device nodes need root; without it /dev/null and /dev/full stand in,
// reached through links so the folder still holds every case.
class Entries {
 public:
  // EXPECT is used throughout because gtest's ASSERT macros return from the enclosing function,
  // which a constructor does not allow. A step that fails is reported, and the steps after it
  // still run.
  Entries() {
    put(path("plain.sql"), "select 1");
    EXPECT_EQ(::symlink(path("plain.sql").c_str(), path("link.sql").c_str()), 0);
    EXPECT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0) << std::strerror(errno);
    EXPECT_EQ(::symlink(path("fifo").c_str(), path("link-to-fifo").c_str()), 0);
    EXPECT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    devices_made_ = ::mknod(path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0 &&
                    ::mknod(path("full").c_str(), S_IFCHR | 0666, ::makedev(1, 7)) == 0;
    if (!devices_made_) {
      EXPECT_EQ(::symlink("/dev/null", path("null").c_str()), 0);
      EXPECT_EQ(::symlink("/dev/full", path("full").c_str()), 0);
    }
    // The socket only has to exist as a directory entry: bind creates that entry, and neither
    // listen nor a peer is needed for its type to be seen.
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path("socket");
    // The extra byte copies the string's terminating NUL along with the name.
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Entries() { ::close(socket_); }

  std::string path(std::string_view name) const { return dir_.path(name); }
  // The file type of the entry itself, links not followed.
  mode_t type_of(std::string_view name) const {
    // lstat reports a link as a link. A writer that replaced link-to-fifo by a regular file would
    // therefore show up here, while stat would describe what stands behind the name. A missing
    // entry gives 0, which is no file type.
    struct stat st {};
    if (::lstat(path(name).c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
  }
  // True only when both nodes were created; otherwise "null" and "full" are links, and type_of
  // reports S_IFLNK for them.
  bool devices_made() const { return devices_made_; }

 private:
  // Declared first, so the folder exists before the constructor body calls path(), and it is
  // destroyed only after the destructor body has closed the socket.
  ScratchDir dir_;
  bool devices_made_ = false;
  int socket_ = -1;
};

// Drops the value and keeps the error, so that checks returning a size or an open handle fit the
// same table as those returning nothing. The result is taken by value, so a handle inside it is
// closed when the call ends.
template <class T>
Result<void> outcome_of(Result<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// Must stay word for word what not_a_regular_file builds, since the tests compare whole messages.
std::string not_regular(const std::string& path) { return path + " is not a regular file."; }

TEST(UserFile, APathHoldingNulIsRefusedByEveryCheck) {
  ScratchDir dir;
  put(dir.path("a.sql"), "select 1");
  // Cut at the NUL, the path would name a.sql.
  const std::string path = dir.path("a.sql") + std::string("\0xyz", 4);
  const std::string text = "The path holds a NUL character, so it cannot name a file.";
  // The two writers stand beside the plain checks because they must refuse such a path with the
  // same kind and text, before they touch the disk.
  const std::vector<std::pair<const char*, std::function<Result<void>()>>> checks = {
      {"check_user_path", [&] { return check_user_path(path); }},
      {"user_file_size", [&] { return outcome_of(user_file_size(path)); }},
      {"open_user_file_for_reading", [&] { return outcome_of(open_user_file_for_reading(path)); }},
      {"check_user_write_target", [&] { return check_user_write_target(path); }},
      {"check_user_target_folder", [&] { return check_user_target_folder(path); }},
      {"write_file_atomic", [&] { return write_file_atomic(path, "x"); }},
      {"write_cell_file", [&] { return write_cell_file(path, "x"); }},
  };
  for (const auto& [name, check] : checks) {
    SCOPED_TRACE(name);
    Result<void> result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(result.error().message, text);
  }
  EXPECT_EQ(slurp(dir.path("a.sql")), "select 1");
  // A file under the cut name, or a temporary one left by a writer, would add a second name to
  // this list.
  EXPECT_EQ(fs_testing::names_in(dir.dir()), std::vector<std::string>{"a.sql"});
}

TEST(UserFile, OnlyARegularFileOrALinkToOneIsRead) {
  Entries entries;
  struct Case {
    const char* name;
    std::string message;  // empty: readable
  };
  // fifo, socket and device share one message, whether named directly or through a link, because
  // the type check follows links. A folder and a missing entry keep the system's error text
  // instead.
  const Case cases[] = {
      {"plain.sql", ""},
      {"link.sql", ""},
      {"fifo", not_regular(entries.path("fifo"))},
      {"link-to-fifo", not_regular(entries.path("link-to-fifo"))},
      {"null", not_regular(entries.path("null"))},
      {"full", not_regular(entries.path("full"))},
      {"socket", not_regular(entries.path("socket"))},
      {"folder", "Cannot read " + entries.path("folder") + ": " + os_text(EISDIR)},
      {"missing", "Cannot read " + entries.path("missing") + ": " + os_text(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::uint64_t> size = user_file_size(entries.path(c.name));
    // A FIFO without a writer would hold a blocking open forever: this
    // returning at all is half the check.
    Result<UserFileHandle> opened = open_user_file_for_reading(entries.path(c.name));
    // The limit of 64 is well above the 8 bytes of "select 1", so the readable cases come back
    // whole.
    Result<std::string> read = read_user_file(entries.path(c.name), 64);
    Result<void> checked = check_user_file(entries.path(c.name));
    if (c.message.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, "select 1");
      EXPECT_TRUE(checked);
      ASSERT_TRUE(size) << size.error().message;
      EXPECT_EQ(*size, 8u);
      ASSERT_TRUE(opened) << opened.error().message;
      char buffer[16];
      // Back in blocking mode for the reader.
      EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_EQ(::read(opened->fd(), buffer, sizeof buffer), 8);
      continue;
    }
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message, c.message);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.message);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.message);
  }
}

TEST(UserFile, AReadStopsOneBytePastItsLimit) {
  ScratchDir dir;
  put(dir.path("big"), std::string(200000, 'x'));
  // The limits sit around the edges of the 65536-byte read buffer and of the 200000-byte file.
  // Limit 0 yields 1 byte; 65535 yields 65536, exactly one full buffer; 65536 yields 65537, which
  // takes a second read; 199999 yields the whole file; 200000 and 300000 run into its end and also
  // yield 200000.
  for (const std::uint64_t limit : {0u, 10u, 65535u, 65536u, 199999u, 200000u, 300000u}) {
    SCOPED_TRACE(limit);
    auto read = read_user_file(dir.path("big"), limit);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->size(), std::min<std::uint64_t>(limit + 1, 200000u));
  }
}

TEST(UserFile, AFolderThatCannotHoldANewFileIsNamedBeforeAnythingIsMade) {
  Entries entries;
  const std::string base = entries.path("folder");
  struct Case {
    const char* name;
    std::string path;
    int code;  // 0: the folder may hold it
  };
  // The folder checked is the path up to its last slash. "plain.sql/shop.dump" thus looks up
  // "plain.sql/", which gives ENOTDIR, and "new-folder" only needs the scratch folder, not an
  // entry of its own.
  const Case cases[] = {
      {"in an existing folder", base + "/shop.dump", 0},
      {"a folder beside others", entries.path("new-folder"), 0},
      {"in a missing folder", base + "/no such folder/shop.dump", ENOENT},
      {"below a missing folder", base + "/a/b/shop.dump", ENOENT},
      {"in a file", entries.path("plain.sql") + "/shop.dump", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> checked = check_user_target_folder(c.path);
    if (c.code == 0) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ErrorKind::storage);
    // The message names the full chosen path, although it is the folder that was looked up.
    EXPECT_EQ(checked.error().message, "Cannot write " + c.path + ": " + os_text(c.code));
  }
  // The check must only look: it may not create the missing folder.
  EXPECT_NE(::access((base + "/no such folder").c_str(), F_OK), 0);
}

TEST(UserFile, AWriteNeverReplacesAFifoSocketOrDevice) {
  Entries entries;
  struct Case {
    const char* name;
    std::string message;  // empty: written
  };
  const Case cases[] = {
      {"plain.sql", ""},
      {"link.sql", ""},
      {"missing.sql", ""},
      {"fifo", not_regular(entries.path("fifo"))},
      {"link-to-fifo", not_regular(entries.path("link-to-fifo"))},
      {"null", not_regular(entries.path("null"))},
      {"full", not_regular(entries.path("full"))},
      {"socket", not_regular(entries.path("socket"))},
      {"folder", "Cannot write " + entries.path("folder") + ": " + os_text(EISDIR)},
  };
  using Writer = std::function<Result<void>(const std::string&)>;
  // All writers share one Entries, so a later one meets what an earlier one left: missing.sql is
  // new to the first that really writes it and an existing file to the rest. The refused entries
  // must survive every round unchanged.
  const std::vector<std::pair<const char*, Writer>> writers = {
      {"check_user_write_target", [](const std::string& p) { return check_user_write_target(p); }},
      {"write_file_atomic", [](const std::string& p) { return write_file_atomic(p, "new"); }},
      {"write_file_atomic in place",
       [](const std::string& p) {
         // Allowing a write in place must not open a way to a FIFO or a device: the same refusals
         // are expected as without it.
         return write_file_atomic(p, "new", AtomicWriteOptions{.allow_in_place = true});
       }},
      {"write_cell_file", [](const std::string& p) { return write_cell_file(p, "new"); }},
  };
  for (const auto& [writer_name, write] : writers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer_name) + " " + c.name);
      // Taken afresh before each write, so a changed type is blamed on the writer named in the
      // trace.
      const mode_t type_before = entries.type_of(c.name);
      Result<void> written = write(entries.path(c.name));
      if (c.message.empty()) {
        EXPECT_TRUE(written) << written.error().message;
        continue;
      }
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message, c.message);
      // The entry is what it was: not replaced, not emptied.
      EXPECT_EQ(entries.type_of(c.name), type_before);
    }
  }
  if (entries.devices_made()) {
    EXPECT_EQ(entries.type_of("null"), static_cast<mode_t>(S_IFCHR));
    EXPECT_EQ(entries.type_of("full"), static_cast<mode_t>(S_IFCHR));
  }
}

}  // namespace
}  // namespace cv
