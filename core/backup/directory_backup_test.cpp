// The check of a directory backup against tables of contents built here;
// those pg_dump writes, and what pg_restore reads of them, are tested with
// the real tools in the restore command's tests.
#include "core/backup/directory_backup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <zlib.h>

#include "core/backup/toc_test_util.hpp"
#include "core/cli/cli_test_util.hpp"

namespace cv::backup {
namespace {

using testing::toc;

// GoogleTest builds a new fixture object for each test, so the folders and the counter start
// afresh and tests share no files.
class DirectoryBackup : public ::testing::Test {
 protected:
  // Writes `contents` as toc.dat and gives each name in `files` the same small body, the closing
  // line of a table's COPY data. A test that needs a name free, for a link or a folder, leaves it
  // out of `files`.
  std::filesystem::path folder_with(const std::string& contents,
                                    const std::vector<std::string>& files = {}) {
    // Counted up before use, so the folders are b1, b2 and so on. Each call gets its own, and no
    // file of one case can satisfy the next.
    const auto folder = tmp.path() / ("b" + std::to_string(++count));
    std::filesystem::create_directories(folder);
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before a
    // check opens it.
    std::ofstream(folder / "toc.dat", std::ios::binary) << contents;
    // What pg_dump writes for a table without rows.
    for (const auto& file : files) std::ofstream(folder / file) << "\\.\n\n\n";
    return folder;
  }
  cli::testing::TempFolder tmp;
  int count = 0;
};

TEST_F(DirectoryBackup, OnlyPlainNamesOfItsOwnFolderPass) {
  struct Case {
    std::string name;
    std::string contents;
    std::string refusal;  // empty: passes
  };
  // The number after the names is the minor archive version: 16 gives 1.16, the newest one read,
  // and 17 gives 1.17, one past it. The number after that is the format: 1 is the custom format,
  // which a directory's toc.dat must not claim. The empty name stands for an entry without a file
  // and has to pass.
  const Case cases[] = {
      {"plain names", toc({"3338.dat", "", "blobs.toc"}), ""},
      {"pg_dump 17's layout", toc({"3338.dat"}, 16), ""},
      {"a name leaving the folder", toc({"3338.dat", "../../home/me/.pgpass"}),
       "names the file ../../home/me/.pgpass, which is not in its folder"},
      {"the folder above", toc({".."}), "names the file .., which is not in its folder"},
      {"a newer archive", toc({"3338.dat"}, 17),
       "This directory backup is of archive version 1.17, newer than this program can read"},
      {"another format", toc({"3338.dat"}, 14, 1), "is not a table of contents as pg_dump writes it."},
      {"a byte past the end", toc({"3338.dat"}) + "x", "is not a table of contents as pg_dump writes it."},
      {"cut short", toc({"3338.dat"}).substr(0, 150), "is not a table of contents as pg_dump writes it."},
      {"no mark", "PGDMQ", "is not a table of contents as pg_dump writes it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files exist in each case, so a refusal comes from the table of contents and not from a
    // missing file.
    const auto checked = check_directory_backup(folder_with(c.contents, {"3338.dat", "blobs.toc"}));
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    // ASSERT rather than EXPECT: it leaves the test here, because the lines below read error(),
    // which exists only on a refusal.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ErrorKind::invalid_input);
    EXPECT_NE(checked.error().message.find(c.refusal), std::string::npos) << checked.error().message;
  }
  // pg_restore would read toc.dat.gz in place of a missing toc.dat; no
  // folder without toc.dat is restored.
  std::filesystem::create_directories(tmp.path() / "empty");
  std::ofstream(tmp.path() / "empty" / "toc.dat.gz") << toc({"3338.dat"});
  const auto without = check_directory_backup(tmp.path() / "empty");
  ASSERT_FALSE(without);
  EXPECT_NE(without.error().message.find("it has no toc.dat"), std::string::npos);
}

TEST_F(DirectoryBackup, TheLargeObjectListIsReadStrictly) {
  // The type BLOBS makes blobs.toc a list of large objects, read line by line, instead of a
  // table's data.
  const std::string contents = toc({"blobs.toc"}, 14, 3, "BLOBS");
  const auto folder = folder_with(contents, {"blob_16384.dat"});
  struct Case {
    std::string name;
    std::string list;
    std::string refusal;  // empty: passes
  };
  // An oid has 32 bits, so 4294967296 (2^32) is the first number too large, and 0 is no valid oid.
  // The name of 250 letters is a plain one and gets as far as the search for the file, so it is
  // refused as missing and not as a broken line.
  const Case cases[] = {
      {"as pg_dump writes it", "16384 blob_16384.dat\n", ""},
      {"a name leaving the folder", "16384 blob_16384.dat\n16385 ../../etc/shadow\n",
       "names the file ../../etc/shadow, which is not in its folder"},
      {"a blank before the oid", " 16384 blob_16384.dat\n", "Line 1 of"},
      {"no blank after the oid", "16384blob_16384.dat\n", "Line 1 of"},
      {"a tab for the blank", "16384\tblob_16384.dat\n", "Line 1 of"},
      {"a second word", "16384 blob_16384.dat ../x\n", "Line 1 of"},
      {"no line break at the end", "16384 blob_16384.dat", "Line 1 of"},
      {"oid 0", "0 blob_16384.dat\n", "Line 1 of"},
      {"an oid past 32 bits", "4294967296 blob_16384.dat\n", "Line 1 of"},
      {"a missing object", "16384 blob_1.dat\n", "blob_1.dat is missing"},
      {"a long name", "16384 " + std::string(250, 'a') + "\n", "is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the list changes between cases; truncating it keeps lines of a longer earlier list from
    // staying behind.
    std::ofstream(folder / "blobs.toc", std::ios::binary | std::ios::trunc) << c.list;
    const auto checked = check_directory_backup(folder);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ErrorKind::invalid_input);
    EXPECT_NE(checked.error().message.find(c.refusal), std::string::npos) << checked.error().message;
  }
}

// Links and other kinds of files are not read through.
TEST_F(DirectoryBackup, OnlyRegularFilesOfTheFolderAreRead) {
  const auto secret = tmp.path() / "secret.txt";
  std::ofstream(secret) << "secret";
  const auto linked = folder_with(toc({"3338.dat"}));
  // The target exists and is a regular file, so the refusal must come from the link itself.
  std::filesystem::create_symlink(secret, linked / "3338.dat");
  const auto link = check_directory_backup(linked);
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().message.find("3338.dat is a link"), std::string::npos);
  const auto gz_link = folder_with(toc({"3338.dat"}));
  // Here only the compressed copy beside the name exists, and it must meet the same rule as the
  // name itself.
  std::filesystem::create_symlink(secret, gz_link / "3338.dat.gz");
  EXPECT_FALSE(check_directory_backup(gz_link));
  const auto nested = folder_with(toc({"3338.dat"}));
  std::filesystem::create_directory(nested / "3338.dat");
  const auto folder = check_directory_backup(nested);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message.find("is not a regular file"), std::string::npos);
  const auto toc_link = tmp.path() / "toc_link";
  // Made by hand, since folder_with would put a regular toc.dat where the link has to go.
  std::filesystem::create_directory(toc_link);
  std::filesystem::create_symlink(linked / "toc.dat", toc_link / "toc.dat");
  EXPECT_FALSE(check_directory_backup(toc_link));
}

// Packs `text` into one complete gzip stream. Empty text still gives a header and a trailer, which
// the case of an empty gzip stream relies on.
std::string gzip(const std::string& text) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 128, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Cuts the buffer to the bytes written; total_out is read before deflateEnd releases the stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The archive pg_restore reads: the custom format's header, and every
// file's bytes, decompressed, in the order of the table of contents.
TEST_F(DirectoryBackup, TheArchiveCarriesTheFilesInOrder) {
  const auto folder = folder_with(toc({"3338.dat", "3339.dat", "blobs.toc"}, 14, 3, "BLOBS"));
  // Far longer than the read buffer below, so this one file is handed over across many read()
  // calls.
  const std::string big(200 * 1024, 'b');
  // These rows lack the closing line, which open() and read() let pass; check_table_data is what
  // looks for it.
  std::ofstream(folder / "3338.dat", std::ios::binary) << "first table\n";
  std::ofstream(folder / "3339.dat.gz", std::ios::binary) << gzip(big);
  std::ofstream(folder / "blobs.toc", std::ios::binary) << "16384 blob_16384.dat\n";
  std::ofstream(folder / "blob_16384.dat.gz", std::ios::binary) << gzip("large object");
  auto stream = DirectoryArchiveStream::open(folder);
  ASSERT_TRUE(stream) << stream.error().message;
  std::string archive;
  char buffer[1000];
  while (true) {
    auto got = stream->read(buffer, sizeof buffer);
    ASSERT_TRUE(got) << got.error().message;
    if (*got == 0) break;
    archive.append(buffer, *got);
  }
  ASSERT_TRUE(archive.starts_with("PGDMP"));
  // The five letters of the mark, three version bytes and two size bytes come first, which puts
  // the format at index 10.
  EXPECT_EQ(archive[10], '\1');  // the custom format
  const auto first = archive.find("first table\n");
  // Only the first 60 KiB are searched for, because the custom format cuts data into blocks with a
  // length before each, so the 200 KiB need not stand in one run.
  const auto second = archive.find(big.substr(0, 60 * 1024));
  const auto object = archive.find("large object");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_NE(object, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, object);
  // Equal only because the loop above read to the end.
  EXPECT_EQ(stream->consumed(), stream->total());
  // A file turned into a link after the check is not read through.
  auto again = DirectoryArchiveStream::open(folder);
  ASSERT_TRUE(again);
  std::filesystem::remove(folder / "3338.dat");
  // The target does not exist, yet the error has to speak of a link: the name itself is examined,
  // not what it points to.
  std::filesystem::create_symlink(tmp.path() / "toc_none", folder / "3338.dat");
  // Starts at 1 so that the loop runs at least once; it then stops at the end of the archive or at
  // the first error.
  Result<std::size_t> got = std::size_t{1};
  while (got && *got > 0) got = again->read(buffer, sizeof buffer);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("is a link"), std::string::npos);
}

// A table's data cut short (a copy stopped midway, a placeholder of a
// sync client) would load as the whole table after a clean drop: each
// file must hold its COPY data to the line that closes them.
TEST_F(DirectoryBackup, EachTablesDataMustBeWhole) {
  const std::string rows = "1\tone\n2\ttwo\n\\.\n\n\n";
  const std::string whole_gzip = gzip(rows);
  struct Case {
    std::string name;
    std::string file;  // 3338.dat or 3338.dat.gz
    std::string bytes;
    std::string why;  // empty: passes
    // The statement kept in the table of contents. When it is empty, as for INSERT statements, no
    // closing line is asked for.
    std::string copy = "COPY public.t (a) FROM stdin;\n";
  };
  const std::string unclosed = "the data of the table public.t end without the line \\. that closes them";
  // An empty .gz file is no gzip stream at all, while gzip("") unpacks without error to nothing,
  // hence the two different reasons. With two streams, the closing line stands in the second, so
  // reading must go on past the first. The row `a\\.` ends in the bytes of the closing line, but
  // they are not a line of their own.
  const Case cases[] = {
      {"whole", "3338.dat", rows, ""},
      {"whole, compressed", "3338.dat.gz", whole_gzip, ""},
      {"two gzip streams, whole", "3338.dat.gz", gzip("1\tone\n") + gzip("\\.\n\n\n"), ""},
      {"no rows", "3338.dat", "\\.\n", ""},
      {"an empty file", "3338.dat", "", unclosed},
      {"an empty compressed file", "3338.dat.gz", "", "it does not decompress whole"},
      {"an empty gzip stream", "3338.dat.gz", gzip(""), unclosed},
      {"the first rows only", "3338.dat.gz", gzip("1\tone\n2\ttwo\n"), unclosed},
      {"a gzip stream cut in half", "3338.dat.gz", whole_gzip.substr(0, whole_gzip.size() / 2),
       "it does not decompress whole"},
      {"a row ending in an escaped backslash and a dot", "3338.dat", "1\ta\\\\.\n", unclosed},
      {"a closing line with more after it", "3338.dat", "1\tone\n\\.\n2\ttwo\n", unclosed},
      {"INSERT statements hold no closing line", "3338.dat", "INSERT INTO t VALUES (1);\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table of contents names 3338.dat even when the case writes 3338.dat.gz, so the
    // compressed copy has to be found from the plain name.
    const auto folder = folder_with(toc({"3338.dat"}, 14, 3, "TABLE DATA", c.copy));
    std::ofstream(folder / c.file, std::ios::binary) << c.bytes;
    const auto checked = check_directory_backup(folder);
    if (c.why.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ErrorKind::invalid_input);
    // Compared whole, so the message must name the file really read, with its .gz ending where
    // there is one.
    EXPECT_EQ(checked.error().message,
              (folder / c.file).string() + " is cut short or damaged: " + c.why + ", so nothing was restored.");
    EXPECT_EQ(checked.error().action, "Restore a complete copy of the backup.");
  }
}

}  // namespace
}  // namespace cv::backup
