/*
 * Runs the buffered reader and writer against real files in a fresh temporary folder per test.
 * Files are made through the creating functions or a plain stream, then checked from outside by
 * size, permission bits and content, which shows when bytes leave the buffer. Failures come from
 * missing folders, existing paths, symbolic links and the /dev/full device. The tests that depend
 * on permission bits set the process umask first, as it takes part in the result.
 */
#include "core/buffered_file.hpp"
#include "core/testing/service_test_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace cv {
namespace {

// Uses the conversion the code under test uses, so expectations built from it follow the system's
// wording.
std::string os_text(int code) { return IoError::from_errno(code).message; }

class BufferedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/cv-buffered-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Returns "" for a file that cannot be opened as well as for an empty one.
  static std::string slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // lstat reports on a symbolic link itself instead of its target. The mask drops the file type
  // and keeps the permission bits.
  static unsigned mode_of(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::filesystem::path dir_;
};

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the previous one, which is all the destructor needs. The
  // mask belongs to the whole process, not to one thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(BufferedFileTest, FailuresAreStorageFileErrorsWithTheSystemText) {
  // Creating a file does not create its parent folder, so the missing folder yields ENOENT.
  auto created = create_buffered_file(path("missing/journal.jsonl"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, ErrorKind::storage);
  EXPECT_EQ(created.error().message, "File error: " + os_text(ENOENT));
  // Pins the wording itself; the comparison above would pass with any text os_text returned.
  EXPECT_EQ(os_text(ENOENT), "No such file or directory");

  auto opened = open_buffered_file(path("absent.jsonl"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, ErrorKind::storage);
  EXPECT_EQ(opened.error().message, "File error: No such file or directory");

  auto private_missing = create_buffered_file(path("missing/spool"), NewFile::private_new);
  ASSERT_FALSE(private_missing.has_value());
  EXPECT_EQ(private_missing.error().message, "File error: No such file or directory");
}

TEST_F(BufferedFileTest, CreatingEmptiesAnExistingFileWithTheUsersPermissions) {
  const auto file = path("export.json");
  // The temporary stream is destroyed at the end of the statement, so the old content is in the
  // file before the writer opens it.
  std::ofstream(file) << "old content that must go";
  ScopedUmask mask(022);
  auto writer = create_buffered_file(file);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  // The file is emptied when it is opened, before any write.
  EXPECT_EQ(slurp(file), "");
  ASSERT_TRUE(writer->write("new").has_value());
  ASSERT_TRUE(close_buffered_file(std::move(*writer)).has_value());
  EXPECT_EQ(slurp(file), "new");

  const auto fresh = path("fresh.json");
  auto second = create_buffered_file(fresh);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(close_buffered_file(std::move(*second)).has_value());
  // 0666 without the bits of the mask 022 leaves 0644.
  EXPECT_EQ(mode_of(fresh), 0644u);
}

TEST_F(BufferedFileTest, PrivateFilesAreNewAndOwnerOnly) {
  // With no mask bits set, the 0600 checked below can come just from the mode passed at creation.
  ScopedUmask mask(0);
  const auto file = path("corvalith-compare-1.jsonl");
  auto writer = create_buffered_file(file, NewFile::private_new);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(writer->write("kept").has_value());
  ASSERT_TRUE(close_buffered_file(std::move(*writer)).has_value());

  // A second creation must neither succeed nor empty the first file.
  auto again = create_buffered_file(file, NewFile::private_new);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::storage);
  EXPECT_EQ(again.error().message, "File error: File exists");
  EXPECT_EQ(slurp(file), "kept");

  // A link planted at the path is not followed, dangling or not.
  const auto target = path("victim");
  std::ofstream(target) << "precious";
  const auto planted = path("planted.jsonl");
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  const auto dangling = path("dangling.jsonl");
  ASSERT_EQ(::symlink(path("nowhere").c_str(), dangling.c_str()), 0);
  // Both links must be refused: the first leads to an existing file, the second to a path that
  // does not exist.
  for (const auto& link : {planted, dangling}) {
    SCOPED_TRACE(link);
    auto through = create_buffered_file(link, NewFile::private_new);
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().message, "File error: File exists");
  }
  EXPECT_EQ(slurp(target), "precious");
  // Following the dangling link with O_CREAT would have created this file.
  EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
}

TEST_F(BufferedFileTest, KeepsBytesInTheBufferUntilItIsFull) {
  const auto file = path("spool");
  auto writer = create_buffered_file(file);
  ASSERT_TRUE(writer.has_value());
  // 262144 - 10 = 262134 bytes, so the ten digits written next fill the buffer to its last byte.
  const std::string piece(kFileBufferSize - 10, 'a');
  ASSERT_TRUE(writer->write(piece).has_value());
  ASSERT_TRUE(writer->write("0123456789").has_value());  // exactly full
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_EQ(writer->buffered(), kFileBufferSize);
  ASSERT_TRUE(writer->write("!").has_value());  // one past: the full buffer goes out
  EXPECT_EQ(std::filesystem::file_size(file), kFileBufferSize);
  EXPECT_EQ(writer->buffered(), 1u);

  // A piece as large as the buffer goes straight through, after what waits.
  const std::string big(kFileBufferSize, 'b');
  ASSERT_TRUE(writer->write(big).has_value());
  // The first full buffer, the waiting "!" and the big piece: 262144 + 1 + 262144 = 524289 bytes.
  EXPECT_EQ(std::filesystem::file_size(file), 2 * kFileBufferSize + 1);
  EXPECT_EQ(writer->buffered(), 0u);
  ASSERT_TRUE(close_buffered_file(std::move(*writer)).has_value());
  EXPECT_EQ(slurp(file), piece + "0123456789!" + big);
}

TEST_F(BufferedFileTest, DroppingAnUnclosedWriterStillWritesItOut) {
  const auto file = path("dropped");
  {
    auto writer = create_buffered_file(file);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write("line 1\n").has_value());
    // The move carries the buffered first line along with the descriptor. Both objects are
    // destroyed at the end of the block, but just `moved` still has a file to write out.
    BufferedWriter moved = std::move(*writer);
    ASSERT_TRUE(moved.write("line 2\n").has_value());
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
  }
  EXPECT_EQ(slurp(file), "line 1\nline 2\n");
}

TEST_F(BufferedFileTest, ClosingReportsAFailedWriteOut) {
  // /dev/full is a Linux device on which writes fail with ENOSPC, as on a full disk.
  if (::access("/dev/full", W_OK) != 0) CV_SKIP_OR_FAIL("no /dev/full");
  auto writer = create_buffered_file("/dev/full");
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  // Small writes only fill the buffer; the full disk shows at the flush.
  ASSERT_TRUE(writer->write("queued").has_value());
  auto flushed = writer->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().code, ENOSPC);
  // The failed flush kept the six queued bytes, so closing tries them again and meets the same
  // error.
  auto closed = close_buffered_file(std::move(*writer));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind, ErrorKind::storage);
  EXPECT_EQ(closed.error().message, "File error: No space left on device");
}

TEST_F(BufferedFileTest, ReadsBackLinesAndBytesAcrossBufferBoundaries) {
  const auto file = path("journal");
  std::string expected;
  {
    auto writer = create_buffered_file(file);
    ASSERT_TRUE(writer.has_value());
    // Line lengths vary with i % 400, so buffer boundaries fall inside lines. The whole text comes
    // to 595407 bytes, which takes three fills of the buffer.
    for (int i = 0; i < 3000; ++i) {
      std::string line =
          std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i % 400), 'x') + "\n";
      expected += line;
      ASSERT_TRUE(writer->write(line).has_value());
    }
    expected += "tail without feed";
    ASSERT_TRUE(writer->write("tail without feed").has_value());
    ASSERT_TRUE(close_buffered_file(std::move(*writer)).has_value());
  }
  ASSERT_GT(expected.size(), 2 * kFileBufferSize);

  auto reader = open_buffered_file(file);
  ASSERT_TRUE(reader.has_value());
  std::string joined;
  std::string line;
  int lines = 0;
  for (;;) {
    auto more = (*reader)->read_line(line);
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    // The last piece has no line feed and no number, so it is left out of these two checks.
    if (lines < 3000) {
      EXPECT_EQ(line.back(), '\n');
      EXPECT_EQ(line.substr(0, line.find(':')), std::to_string(lines));
    }
    joined += line;
    ++lines;
  }
  // 3000 numbered lines and the unfinished tail.
  EXPECT_EQ(lines, 3001);
  // The final call, which returned false, had already cleared the string.
  EXPECT_EQ(line, "");
  EXPECT_EQ(joined, expected);

  auto again = open_buffered_file(file);
  ASSERT_TRUE(again.has_value());
  std::string bytes;
  std::vector<char> chunk(kFileBufferSize + 7);
  // The sizes take turns. After the first 3 bytes the large request gets the 262141 still
  // buffered, and the request for 100 then starts a new fill.
  std::size_t sizes[] = {3, kFileBufferSize + 7, 100};
  for (std::size_t turn = 0;; ++turn) {
    auto n = (*again)->read(std::span<char>(chunk.data(), sizes[turn % 3]));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    bytes.append(chunk.data(), *n);
  }
  EXPECT_EQ(bytes, expected);
}

TEST_F(BufferedFileTest, AnEmptyFileHasNoLine) {
  const auto file = path("empty");
  std::ofstream(file).close();
  auto reader = open_buffered_file(file);
  ASSERT_TRUE(reader.has_value());
  // Starts non-empty to show that read_line clears it even when there is no line to return.
  std::string line = "stale";
  auto more = (*reader)->read_line(line);
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(*more);
  EXPECT_EQ(line, "");
}

}  // namespace
}  // namespace cv
