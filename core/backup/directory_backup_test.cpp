// The check of a directory backup against tables of contents built here;
// those pg_dump writes, and what pg_restore reads of them, are tested with
// the real tools in the restore command's tests.
#include "core/backup/directory_backup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/cli/cli_test_util.hpp"

namespace cv::backup {
namespace {

std::string pg_int(std::int64_t value) {
  std::string out(1, value < 0 ? '\1' : '\0');
  const std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : value;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((magnitude >> (8 * i)) & 0xff);
  return out;
}
std::string pg_text(const std::optional<std::string>& text) {
  return text ? pg_int(static_cast<std::int64_t>(text->size())) + *text : pg_int(-1);
}

// A table of contents of pg_dump 15's layout with one entry per file name.
std::string toc(const std::vector<std::string>& files, char minor = 14, char format = 3) {
  std::string out = "PGDMP";
  out += '\1';
  out += minor;
  out += '\0';
  out += '\4';
  out += '\x8';
  out += format;
  out += minor >= 15 ? std::string(1, '\0') : pg_int(-1);
  for (int i = 0; i < 7; ++i) out += pg_int(i);
  out += pg_text("shop") + pg_text("15.4") + pg_text("15.4");
  out += pg_int(static_cast<std::int64_t>(files.size()));
  int id = 1;
  for (const auto& file : files) {
    out += pg_int(id++) + pg_int(1) + pg_text("0") + pg_text("0") + pg_text("t") +
           pg_text("TABLE DATA") + pg_int(3) + pg_text("") + pg_text("") +
           pg_text("COPY public.t (a) FROM stdin;\n") + pg_text("public") + pg_text(std::nullopt);
    if (minor >= 14) out += pg_text("");
    if (minor >= 16) out += pg_int(114);
    out += pg_text("owner") + pg_text("false") + pg_text("7") + pg_text(std::nullopt);
    out += pg_text(file);
  }
  return out;
}

class DirectoryBackup : public ::testing::Test {
 protected:
  std::filesystem::path folder_with(const std::string& contents) {
    const auto folder = tmp.path() / ("b" + std::to_string(++count));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "toc.dat", std::ios::binary) << contents;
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
  const Case cases[] = {
      {"plain names", toc({"3338.dat", "", "blobs.toc"}), ""},
      {"pg_dump 17's layout", toc({"3338.dat"}, 16), ""},
      {"a name leaving the folder", toc({"3338.dat", "../../home/me/.pgpass"}),
       "names the file ../../home/me/.pgpass, which is not in its folder"},
      {"the folder above", toc({".."}), "names the file .., which is not in its folder"},
      {"a newer archive", toc({"3338.dat"}, 17),
       "This directory backup is of archive version 1.17, newer than this program can check"},
      {"another format", toc({"3338.dat"}, 14, 1), "is not a table of contents as pg_dump writes it."},
      {"a byte past the end", toc({"3338.dat"}) + "x", "is not a table of contents as pg_dump writes it."},
      {"cut short", toc({"3338.dat"}).substr(0, 150), "is not a table of contents as pg_dump writes it."},
      {"no mark", "PGDMQ", "is not a table of contents as pg_dump writes it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_directory_backup(folder_with(c.contents));
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, ErrorKind::invalid_input);
    EXPECT_NE(checked.error().message.find(c.refusal), std::string::npos) << checked.error().message;
  }
  // Without toc.dat pg_restore reads nothing of the folder.
  std::filesystem::create_directories(tmp.path() / "empty");
  EXPECT_TRUE(check_directory_backup(tmp.path() / "empty"));
}

TEST_F(DirectoryBackup, TheLargeObjectListIsCheckedToo) {
  const auto folder = folder_with(toc({"blobs.toc"}));
  std::ofstream(folder / "blobs.toc") << "16384 blob_16384.dat\n";
  EXPECT_TRUE(check_directory_backup(folder));
  std::ofstream(folder / "blobs.toc") << "16384 blob_16384.dat\n16385 ../../etc/shadow\n";
  const auto refused = check_directory_backup(folder);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("names the file ../../etc/shadow"), std::string::npos);
  // pg_restore would take a compressed list in its place.
  std::filesystem::remove(folder / "blobs.toc");
  std::ofstream(folder / "blobs.toc.gz") << "x";
  const auto compressed = check_directory_backup(folder);
  ASSERT_FALSE(compressed);
  EXPECT_NE(compressed.error().message.find("compressed large-object list"), std::string::npos);
}

}  // namespace
}  // namespace cv::backup
