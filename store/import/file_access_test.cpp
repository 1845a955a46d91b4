/*
 * Checks the importers' path from a chosen location to text or archive entries: finding a file in
 * a folder, reading it under the size limit, decoding it and scanning a ZIP. Files are made in
 * temporary folders and most archives in memory, while two archives come from fixtures. Error
 * texts are compared word for word, so rewording a message in the implementation has to be matched
 * here.
 */
#include "store/import/file_access.hpp"

#include <gtest/gtest.h>

#include "store/import/import_test_util.hpp"

namespace cv::store {
namespace {

using testing::put_file;
using testing::TempDir;
using testing::zip_of;

// Covers the three outcomes: the second candidate wins when the first is absent, a folder with
// neither gives the path of the first, and a path to a file is returned as it is even though its
// name matches no candidate.
TEST(LocateInFolder, CandidatesInOrder) {
  TempDir dir;
  const auto second = put_file(dir.path(), ".dbeaver/data-sources.json", "{}");
  EXPECT_EQ(locate_in_folder(dir.path().string(), {"data-sources.json", ".dbeaver/data-sources.json"}), second);
  TempDir empty;
  EXPECT_EQ(locate_in_folder(empty.path().string(), {"data-sources.json", ".dbeaver/data-sources.json"}),
            empty.file("data-sources.json"));
  const auto chosen = put_file(dir.path(), "whatever.txt", "x");
  EXPECT_EQ(locate_in_folder(chosen, {"data-sources.json"}), chosen);

  // The fallback path names a file that doesn't exist, so reading it yields an error that tells
  // the user which file was expected.
  auto missing = read_import_file(empty.file("data-sources.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Cannot read " + empty.file("data-sources.json") + ": No such file or directory");
}

TEST(ReadImportFile, SizeLimitAndKinds) {
  TempDir dir;
  // The pair sits on both sides of the boundary: the limit itself is allowed, and one byte more is
  // refused.
  const auto exact = put_file(dir.path(), "exact", std::string(kMaxImportFileBytes, 'a'));
  const auto over = put_file(dir.path(), "over", std::string(kMaxImportFileBytes + 1, 'a'));
  auto read = read_import_file(exact);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kMaxImportFileBytes);
  auto refused = read_import_file(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The file is too large to be a connection list.");
  auto folder = read_import_file(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, dir.path().string() + " is not a file.");
  // A folder is reported as a wrong choice by the user, not as a storage failure, which is the
  // kind used when the path can't be examined.
  EXPECT_EQ(folder.error().kind, ErrorKind::invalid_input);
}

TEST(DecodeImportText, ByteOrderMarkAndInvalidBytes) {
  EXPECT_EQ(decode_import_text("\xEF\xBB\xBFtext").value(), "text");
  EXPECT_EQ(decode_import_text("text").value(), "text");
  // 0xFF can't occur anywhere in UTF-8, so a single such byte in the middle must refuse the whole
  // text.
  auto bad = decode_import_text("te\xFFxt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "The file is not UTF-8 text.");
}

// A failed scan gives an empty list as well, so a test that only looks for the absence of a name
// must also check the count or the result itself.
std::vector<std::string> wanted_names(const Result<std::vector<ArchiveEntry>>& entries) {
  std::vector<std::string> names;
  if (entries) {
    for (const auto& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

TEST(ScanImportArchive, OffersOnlyFilesAndNormalisesNames) {
  const auto all = [](std::string_view) { return true; };
  // The first name shows backslashes turned into slashes, and "folder/" must vanish although the
  // filter accepts everything. The last two show that names leading upwards or starting at the
  // root are passed on unchanged.
  const std::string bytes = zip_of({{"proj\\.dbeaver\\data-sources.json", "a"},
                                    {"folder/", ""},
                                    {"../escape.json", "b"},
                                    {"/etc/absolute.json", "c"}});
  auto entries = scan_import_archive(bytes, all);
  // Names are only data here: nothing is ever extracted to the disk.
  EXPECT_EQ(wanted_names(entries),
            (std::vector<std::string>{"proj/.dbeaver/data-sources.json", "../escape.json", "/etc/absolute.json"}));

  // The symbolic-link entry of the committed project export is never offered.
  auto project = scan_import_archive(testing::fixture("project.dbp"), all);
  for (const auto& name : wanted_names(project)) EXPECT_NE(name, "other/.dbeaver/data-sources-9.json");
  // This count also guards the loop above, which would pass without checking anything if the scan
  // had failed.
  EXPECT_EQ(wanted_names(project).size(), 3u);
}

TEST(ScanImportArchive, Limits) {
  const auto all = [](std::string_view) { return true; };
  std::vector<std::pair<std::string, std::string>> many;
  // Fills indexes 0 to 9,999, so "wanted" lands at 10,000, the first index that is not looked at.
  // The scan has to succeed with an empty result, because passing the entry limit is no error.
  for (int i = 0; i < 10'000; ++i) many.emplace_back("f" + std::to_string(i), "");
  many.emplace_back("wanted", "x");
  auto late = scan_import_archive(zip_of(many), [](std::string_view name) { return name == "wanted"; });
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty());

  // Each entry is below the 16 MiB limit by itself, so only adding the two together can cause the
  // refusal.
  const std::string nine(9 * 1024 * 1024, 'x');
  auto too_much = scan_import_archive(zip_of({{"a", nine}, {"b", nine}}), all);
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().message, "The archive holds too much data to be a connection list.");

  auto bomb = scan_import_archive(testing::fixture("bomb.dbp"), all);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message, "The archive holds too much data to be a connection list.");

  // Both strings keep the opening ZIP signature, so is_zip_archive would accept them. The first
  // has nothing usable behind it, and the second is cut at 40 bytes, which removes the closing
  // directory record that an archive is opened by.
  for (const std::string& broken : {std::string("PK\x03\x04 not really"), zip_of({{"a", "x"}}).substr(0, 40)}) {
    auto refused = scan_import_archive(broken, all);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The file is not a valid zip archive.");
  }
}

}  // namespace
}  // namespace cv::store
