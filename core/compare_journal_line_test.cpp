/*
 * Checks the journal line format from both sides: the exact bytes written for a change, and the
 * change or the exact error text that comes back from a line. Most tests work on strings in
 * memory, with line_of standing for the written line and kShape for the compare's lists. One test
 * sends changes through a real file to cover buffering and line reading, and the last writes to a
 * full device to tell the two kinds of write failure apart. Because the error texts are compared
 * word for word, rewording a message in the reader means changing the tables here.
 */
#include "core/compare_journal_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv {
namespace {

// Builds the same bytes as write_sync_change_line, the object and one line feed, but needs no
// file. It applies no shape check, so tests can also use it to produce lines the reader must
// refuse.
std::string line_of(const SyncChange& change) { return json::to_json(change) + "\n"; }

// Three compared columns and one key column: a row needs 3 cells, a key 1, and positions run from
// 0 to 2.
const JournalShape kShape{3, 1};

TEST(SyncChangeLine, WritesOneCompactObjectPerLine) {
  struct Case {
    const char* name;
    SyncChange change;
    const char* line;
  };
  // These changes are only written, never read back, so they need not fit kShape: the row has one
  // cell, and 4294967295, the largest u32, stands as a position. None has a held row, so no line
  // shows a "held" member.
  const Case cases[] = {
      {"insert of a single null",
       {SyncChange::Insert{{Cell::null()}}},
       "{\"op\":\"insert\",\"row\":[{\"kind\":\"null\"}]}\n"},
      {"update lists in order",
       {SyncChange::Update{
           {Cell::number("7")}, {0, 4294967295u}, {Cell::boolean(true), Cell::text("x")}}},
       "{\"op\":\"update\",\"key\":[{\"kind\":\"number\",\"value\":\"7\"}],"
       "\"columns\":[0,4294967295],\"values\":[{\"kind\":\"bool\",\"value\":true},"
       "{\"kind\":\"text\",\"value\":\"x\"}]}\n"},
      {"update of empty lists",
       {SyncChange::Update{}},
       "{\"op\":\"update\",\"key\":[],\"columns\":[],\"values\":[]}\n"},
      {"delete",
       {SyncChange::Delete{{Cell::text("a\nb\"c"), Cell(Cell::Binary{2, "beef"})}}},
       "{\"op\":\"delete\",\"key\":[{\"kind\":\"text\",\"value\":\"a\\nb\\\"c\"},"
       "{\"kind\":\"binary\",\"length\":2,\"head_hex\":\"beef\"}]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_of(c.change), c.line);
    // Escaping keeps a value's line feed from ending the record early.
    EXPECT_EQ(std::string_view(c.line).find('\n'), std::strlen(c.line) - 1);
  }
}

class JournalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the pattern must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/cv-journal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(JournalFileTest, LinesWrittenToAFileReadBackAsTheSameChanges) {
  // Every change here fits kShape, since the reader checks it. The positions {2, 0} are out of
  // order on purpose: they must come back in the order written, as each belongs to the value at
  // the same index.
  const std::vector<SyncChange> changes = {
      {SyncChange::Insert{{Cell::number("1"), Cell::text("multi\nline"), Cell::null()}}},
      {SyncChange::Update{{Cell::number("2")}, {2, 0}, {Cell::json("{\"a\":1}"), Cell::null()}}},
      {SyncChange::Delete{{Cell::temporal("2024-01-01 00:00:00+00", true)}}},
      // The target rows as the compare read them go along.
      {SyncChange::Update{{Cell::number("3")}, {1}, {Cell::text("b")}, {Cell::number("3"), Cell::text("a"), Cell::null()}}},
      {SyncChange::Delete{{Cell::number("4")}, {Cell::number("4"), Cell::text("d"), Cell::number("1.50")}}},
  };
  const std::string path = (dir_ / "corvalith-compare-x.jsonl").string();
  auto writer = create_buffered_file(path, NewFile::private_new);
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  for (const auto& change : changes) {
    ASSERT_TRUE(write_sync_change_line(change, *writer).has_value());
  }
  // The size is taken before the close, while the few short lines are still held by the writer. It
  // would fail if write_sync_change_line began to flush.
  EXPECT_EQ(std::filesystem::file_size(path), 0u) << "lines must wait in the buffer";
  // The close hands the waiting lines to the file, so it must succeed before the file is opened
  // for reading.
  ASSERT_TRUE(close_buffered_file(std::move(*writer)).has_value());

  auto reader = open_buffered_file(path);
  ASSERT_TRUE(reader.has_value());
  std::string line;
  std::size_t index = 0;
  for (;;) {
    // Two results are nested here: the outer one tells a read error from success, the inner one
    // whether a line was read or the end was reached.
    auto more = (*reader)->read_line(line);
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    // Stops the test before an extra line could index past `changes`; the count after the loop
    // catches lines that are missing.
    ASSERT_LT(index, changes.size());
    auto change = read_sync_change_line(line, kShape);
    ASSERT_TRUE(change.has_value()) << change.error().message;
    EXPECT_EQ(*change, changes[index]);
    ++index;
  }
  EXPECT_EQ(index, changes.size());
}

TEST(SyncChangeLine, ReadsOtherOrdersExtraMembersAndTheArrayForm) {
  const SyncChange update{SyncChange::Update{{Cell::number("9")}, {1}, {Cell::text("v")}}};
  struct Case {
    const char* name;
    const char* line;
    SyncChange expected;
  };
  // All three lines must give the same change. The array form has no member names, so order alone
  // decides: the op, then key, columns and values, and within a cell its kind before its value.
  // The held row is absent from each line and so reads as empty.
  const Case cases[] = {
      {"members reordered, white space around",
       " \t{\"values\":[{\"value\":\"v\",\"kind\":\"text\"}],\"columns\":[1],\"op\":\"update\","
       "\"key\":[{\"kind\":\"number\",\"value\":\"9\"}]}\r\n",
       update},
      {"extra members",
       "{\"op\":\"update\",\"seq\":5,\"key\":[{\"kind\":\"number\",\"value\":\"9\"}],"
       "\"columns\":[1],\"note\":{\"x\":[]},\"values\":[{\"kind\":\"text\",\"value\":\"v\"}]}",
       update},
      {"array form",
       "[\"update\",[{\"kind\":\"number\",\"value\":\"9\"}],[1],[[\"text\",\"v\",null]]]", update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto change = read_sync_change_line(c.line, kShape);
    ASSERT_TRUE(change.has_value()) << change.error().message;
    EXPECT_EQ(*change, c.expected);
  }
}

TEST(SyncChangeLine, RefusesLinesThatBreakTheFormat) {
  struct Case {
    const char* name;
    const char* line;
    const char* reason;
  };
  // The columns in the reasons count from 1. An unknown op is placed at its value, column 7 after
  // the six characters {"op":, a duplicate at the second name, and a missing member at the start
  // of the object. The position 4294967296 is one more than a u32 can hold. Member faults come
  // before shape faults: the update without values also has an empty key, yet the missing member
  // is what gets reported.
  const Case cases[] = {
      {"op in capitals", R"({"op":"Insert","row":[]})",
       "unknown variant `Insert`, expected one of `insert`, `update`, `delete` at line 1 "
       "column 7"},
      {"delete without key", R"({"op":"delete"})", "missing field `key` at line 1 column 1"},
      {"update without values", R"({"op":"update","key":[],"columns":[]})",
       "missing field `values` at line 1 column 1"},
      {"op twice", R"({"op":"delete","key":[],"op":"insert"})",
       "duplicate field `op` at line 1 column 25"},
      {"key twice", R"({"op":"delete","key":[],"key":[]})",
       "duplicate field `key` at line 1 column 25"},
      {"no op", R"({"key":[]})", "missing field `op` at line 1 column 1"},
      {"not an object", R"("insert")",
       "invalid type: string \"insert\", expected internally tagged enum SyncChange at line 1 "
       "column 1"},
      {"position too large", R"({"op":"update","key":[],"columns":[4294967296],"values":[]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
      {"negative position", R"({"op":"update","key":[],"columns":[-1],"values":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 36"},
      {"fractional position", R"({"op":"update","key":[],"columns":[1.5],"values":[]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 36"},
      {"number cell holding a number", R"({"op":"delete","key":[{"kind":"number","value":3}]})",
       "invalid type: integer `3`, expected a string at line 1 column 48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto change = read_sync_change_line(c.line, kShape);
    ASSERT_FALSE(change.has_value());
    EXPECT_EQ(change.error().kind, ErrorKind::internal);
    EXPECT_EQ(change.error().message, std::string("unreadable compare journal: ") + c.reason);
  }

  // Whatever the parser says about text after the object or a partial line,
  // the reader refuses it under the same heading.
  for (const char* broken :
       {R"({"op":"delete","key":[]} {})", R"({"op":"delete","key":[{"ki)", "", "   "}) {
    SCOPED_TRACE(broken);
    // Empty and blank lines are refused as well, not skipped as if they held no record.
    auto change = read_sync_change_line(broken, kShape);
    ASSERT_FALSE(change.has_value());
    EXPECT_EQ(change.error().kind, ErrorKind::internal);
    EXPECT_TRUE(change.error().message.starts_with("unreadable compare journal: "))
        << change.error().message;
  }
}

// A damaged or edited journal must not carry a position or a list length
// past the compare's column lists into the statement builder.
TEST(SyncChangeLine, RefusesLinesThatDoNotFitTheColumnLists) {
  struct Case {
    const char* name;
    SyncChange change;
    const char* reason;
  };
  // Each change is well-formed JSON with all its members, so it passes the parser and read_json,
  // and only the shape check can refuse it. Each breaks a single rule, because the reader reports
  // just the first fault it finds. In {1, 3} the position 1 passes and 3 is refused, which shows
  // that the loop goes beyond the first entry.
  const Case cases[] = {
      {"row too short",
       {SyncChange::Insert{{Cell::null(), Cell::null()}}},
       "a row of 2 cells for 3 columns"},
      {"row too long",
       {SyncChange::Insert{{Cell::null(), Cell::null(), Cell::null(), Cell::null()}}},
       "a row of 4 cells for 3 columns"},
      {"delete key too long",
       {SyncChange::Delete{{Cell::null(), Cell::null()}}},
       "a key of 2 cells for 1 key columns"},
      {"update key empty",
       {SyncChange::Update{{}, {0}, {Cell::null()}}},
       "a key of 0 cells for 1 key columns"},
      {"more positions than values",
       {SyncChange::Update{{Cell::null()}, {0, 1}, {Cell::null()}}},
       "2 column positions with 1 values"},
      {"more values than positions",
       {SyncChange::Update{{Cell::null()}, {}, {Cell::null()}}},
       "0 column positions with 1 values"},
      {"position equal to the column count",
       {SyncChange::Update{{Cell::null()}, {1, 3}, {Cell::null(), Cell::null()}}},
       "column position 3 of 3 columns"},
      {"largest position",
       {SyncChange::Update{{Cell::null()}, {4294967295u}, {Cell::null()}}},
       "column position 4294967295 of 3 columns"},
      {"held row of an update too short",
       {SyncChange::Update{{Cell::null()}, {1}, {Cell::null()}, {Cell::null(), Cell::null()}}},
       "a held row of 2 cells for 3 columns"},
      {"held row of a delete too long",
       {SyncChange::Delete{{Cell::null()}, {Cell::null(), Cell::null(), Cell::null(), Cell::null()}}},
       "a held row of 4 cells for 3 columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto change = read_sync_change_line(line_of(c.change), kShape);
    ASSERT_FALSE(change.has_value());
    EXPECT_EQ(change.error().kind, ErrorKind::internal);
    EXPECT_EQ(change.error().message, std::string("unreadable compare journal: ") + c.reason);
  }

  // The accepting side of the same limits: 2 is the highest position for three columns, and
  // descending order is allowed.
  const SyncChange fits{SyncChange::Update{{Cell::null()}, {2, 0}, {Cell::null(), Cell::null()}}};
  EXPECT_EQ(read_sync_change_line(line_of(fits), kShape), fits);
  // An update that changes nothing still fits: zero positions match zero values, and the key has
  // its one cell.
  const SyncChange nothing{SyncChange::Update{{Cell::null()}, {}, {}}};
  EXPECT_EQ(read_sync_change_line(line_of(nothing), kShape), nothing);
  // With no columns at all, an empty row has the right size.
  EXPECT_EQ(read_sync_change_line(line_of(SyncChange{SyncChange::Insert{}}), JournalShape{0, 0}),
            SyncChange{SyncChange::Insert{}});
}

// An insert whose line, line feed included, is exactly `size` bytes.
SyncChange insert_of_line_size(std::size_t size) {
  // The overhead is the line with an empty text, 51 bytes, and each 'x' adds one more because it
  // needs no escaping: a size of 60 gives nine of them. `size` must not be below the overhead, as
  // the subtraction is unsigned.
  const std::size_t overhead = line_of(SyncChange{SyncChange::Insert{{Cell::text("")}}}).size();
  return SyncChange{SyncChange::Insert{{Cell::text(std::string(size - overhead, 'x'))}}};
}

TEST(SyncChangeLine, AFullDiskFailsAsInternalInTheObjectAndAsFileErrorAtTheLineFeed) {
  // /dev/full is a Linux device that can be opened for writing but answers writes with "no space
  // left", so the test needs no disk that is really full.
  if (::access("/dev/full", W_OK) != 0) CV_SKIP_OR_FAIL("no /dev/full");
  {
    // An object as large as the buffer goes to the file at once.
    auto writer = create_buffered_file("/dev/full");
    ASSERT_TRUE(writer.has_value()) << writer.error().message;
    // The size counts the line feed, so the extra 1 makes the object itself exactly
    // kFileBufferSize bytes. The error then comes from the object's write, before the line feed is
    // tried.
    auto st = write_sync_change_line(insert_of_line_size(kFileBufferSize + 1), *writer);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind, ErrorKind::internal);
    EXPECT_EQ(st.error().message, "No space left on device");
  }
  {
    // A first line, then an object that fills the buffer exactly: the line
    // feed after it needs room and meets the full disk.
    auto writer = create_buffered_file("/dev/full");
    ASSERT_TRUE(writer.has_value());
    const SyncChange first{SyncChange::Insert{{Cell::null()}}};
    // This succeeds although the device refuses writes, because the short line only waits in the
    // buffer.
    ASSERT_TRUE(write_sync_change_line(first, *writer).has_value());
    const std::size_t used = line_of(first).size();
    // The first line takes 40 bytes, so this object is kFileBufferSize - 40 bytes long and leaves
    // no room; the added 1 is again its line feed.
    auto st = write_sync_change_line(insert_of_line_size(kFileBufferSize - used + 1), *writer);
    ASSERT_FALSE(st.has_value());
    // The storage kind shows that the object was accepted and the line feed failed; a failure in
    // the object would have been internal, as in the block above.
    EXPECT_EQ(st.error().kind, ErrorKind::storage);
    EXPECT_EQ(st.error().message, "File error: No space left on device");
  }
}

}  // namespace
}  // namespace cv
