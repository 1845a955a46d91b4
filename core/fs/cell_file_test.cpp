/*
 * Checks both halves of saving a cell: turning it into bytes, and putting bytes into a file. The
 * conversion tests need no disk; the write tests each work on real files in a scratch folder of
 * their own. They call the overload that takes a path, which holds the target and passes it to the
 * other overload, so both are exercised.
 */
#include "core/fs/cell_file.hpp"

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/fs_test_util.hpp"

namespace cv {
namespace {

using fs_testing::mode_of;
using fs_testing::names_in;
using fs_testing::os_text;
using fs_testing::put;
using fs_testing::ScopedUmask;
using fs_testing::ScratchDir;
using fs_testing::slurp;
using ::testing::ElementsAre;

// Braced initializers are evaluated left to right, so the size is read before `hex` is moved from.
// Two digits make one byte: "00ff41" gives 3.
Cell binary_of_hex(std::string hex) { return Cell::Binary{hex.size() / 2, std::move(hex)}; }

// The expected bytes of the "binary" case are two literals because an "A" right after \xff would
// be read as one more hex digit; the length 3 keeps the leading NUL.
TEST(CellFileBytes, BinaryIsDecodedAndEverythingElseIsItsDisplayText) {
  struct Case {
    const char* name;
    Cell cell;
    std::string bytes;
  } cases[] = {
      {"text", Cell::text("h\xC3\xA9llo\nworld"), "h\xC3\xA9llo\nworld"},
      {"number", Cell::number("-12.500"), "-12.500"},
      {"bool", Cell::boolean(false), "false"},
      {"temporal", Cell::temporal("2024-02-29 23:59:59+01", true), "2024-02-29 23:59:59+01"},
      {"json", Cell::json(R"({"a": [1, 2]})"), R"({"a": [1, 2]})"},
      {"unsupported with a value", Cell::unsupported("tsvector", "'a' 'b'"), "'a' 'b'"},
      {"unsupported without one", Cell::unsupported("geometry"), "<geometry>"},
      {"null", Cell::null(), ""},
      {"binary", binary_of_hex("00ff41"),
       std::string("\0\xff"
                   "A",
                   3)},
      {"binary in upper case", binary_of_hex("C3A9"), "\xC3\xA9"},
      {"empty binary", binary_of_hex(""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> bytes = cell_file_bytes(c.cell);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    EXPECT_EQ(*bytes, c.bytes);
  }
}

TEST(CellFileBytes, BrokenHexIsRefused) {
  // "abc" fails on its odd length. The others have an even length and fail on a digit: "0g" and "0
  // " on the low one, "zz" and the backslash with its "x" on both.
  for (const char* hex : {"abc", "0g", "zz", "0 ", "\\x00"}) {
    SCOPED_TRACE(hex);
    Result<std::string> bytes = cell_file_bytes(binary_of_hex(hex));
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(bytes.error().message, "invalid hex");
  }
}

TEST(WriteCellFile, ReplacesTheWholeFile) {
  ScratchDir scratch;
  const std::string file = scratch.path("value.bin");
  // The old content is far longer than the new three bytes, so a leftover tail would show. Mode
  // 0600 differs from the 0644 of a new file, which proves the bits were carried over.
  put(file, std::string(10000, 'o'), 0600);
  // The length is given because the text starts with NUL and would otherwise end up empty.
  const std::string bytes("\0\x01\xfe", 3);
  ASSERT_TRUE(write_cell_file(file, bytes).has_value());
  EXPECT_EQ(slurp(file), bytes);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_THAT(names_in(scratch.dir()), ElementsAre("value.bin"));
}

TEST(WriteCellFile, ANewFileIsReadableByOthers) {
  // Fixes the umask so the result does not depend on the caller's: 0644 without the bits of 022 is
  // still 0644.
  ScopedUmask umask(022);
  ScratchDir scratch;
  const std::string file = scratch.path("value.txt");
  ASSERT_TRUE(write_cell_file(file, "text").has_value());
  EXPECT_EQ(slurp(file), "text");
  EXPECT_EQ(mode_of(file), 0644u);
}

TEST(WriteCellFile, FailuresNameThePathAndTheReason) {
  ScratchDir scratch;
  const std::string missing = scratch.path("no such folder/value.txt");
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"folder does not exist", missing, "Cannot write " + missing + ": " + os_text(ENOENT)},
      {"bytes that are not UTF-8", scratch.path("gone\xff/v"),
       "Cannot write " + scratch.path("gone\xEF\xBF\xBD/v") + ": " + os_text(ENOENT)},
      {"a folder", scratch.dir(), "Cannot write " + scratch.dir() + ": " + os_text(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> written = write_cell_file(c.path, "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, ErrorKind::storage);
    EXPECT_EQ(written.error().message, c.message);
  }
  // No case may leave anything behind: the missing folders are not created to make room for the
  // file.
  EXPECT_THAT(names_in(scratch.dir()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace cv
