/*
 * Checks the pure functions on plain values, with no folder or store. The name tests go from a
 * script's name and folder to its path, then ask the reverse question of whether a given stem or
 * directory still spells that name or folder. The text tests do the same for content: parsing
 * splits a file into header and body, and rendering adds a header only for what the path cannot
 * tell. The last test pins down which differences between two scripts or two paths count at all.
 */
#include "store/sync/script_file.hpp"

#include <gtest/gtest.h>

#include "store/sync/sync_payload.hpp"

namespace cv::store {
namespace {

// Tables of name, folder and expected path, then the length limit on its own.
TEST(ScriptFileNames, SanitizingAndPaths) {
  struct Case {
    const char* name;
    std::optional<std::string> folder;
    const char* path;
  };
  // The mark for a device name goes before the first dot, so "com1.notes" becomes "com1_.notes",
  // while "COM10" is no device name and stays. In " a / /b " the middle piece is blank and adds no
  // level.
  const std::vector<Case> cases = {
      {"Report", "Sales/2024", "Sales/2024/Report.sql"},
      {"Report", std::nullopt, "Report.sql"},
      {"a/b", std::nullopt, "a_b.sql"},
      {"CON", std::nullopt, "CON_.sql"},
      {"com1.notes", std::nullopt, "com1_.notes.sql"},
      {"COM10", std::nullopt, "COM10.sql"},
      {"...", std::nullopt, "untitled.sql"},
      {"  .hidden name. ", " a / /b ", "a/b/hidden name.sql"},
      {"x", "..", "x.sql"},  // a piece that sanitizes to nothing adds no level
      {"what?*", std::nullopt, "what__.sql"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(script_file_path(c.name, c.folder), c.path);
  }
  // A name of 150 characters keeps 100, then loses trailing dots and spaces.
  const std::string long_name = std::string(98, 'x') + " ." + std::string(50, 'y');
  // The first 100 characters are the 98 x's plus " ."; the cut comes first, and only then are the
  // space and the dot at the new end dropped.
  EXPECT_EQ(sanitize_file_component(long_name), std::string(98, 'x'));
  std::string accents;
  for (int i = 0; i < 120; ++i) accents += "é";
  EXPECT_EQ(sanitize_file_component(accents).size(), 200u) << "100 characters of two bytes";
}

TEST(ScriptFileNames, MatchingStemsAndFolders) {
  EXPECT_TRUE(stem_matches_name("Report (2)", "report"));
  EXPECT_TRUE(stem_matches_name("REPORT", "Report"));
  // Only a number in parentheses counts as a numbering suffix; other words there belong to the
  // name.
  EXPECT_FALSE(stem_matches_name("Report (x)", "Report"));
  EXPECT_FALSE(stem_matches_name("Report 2", "Report"));
  // "..." sanitizes to nothing, so its file is "untitled.sql" and that stem has to match it.
  EXPECT_TRUE(stem_matches_name("untitled", "..."));
  EXPECT_TRUE(folder_matches_dir("sales/2024", "Sales / 2024"));
  EXPECT_FALSE(folder_matches_dir("sales", "Sales/2024"));
  EXPECT_TRUE(folder_matches_dir("", std::nullopt));
}

TEST(ScriptFileText, HeaderLineReading) {
  struct Case {
    const char* name;
    std::string text;
    ScriptFileHeader header;
    std::string body;
  };
  ScriptFileHeader named;
  named.name = "CON";
  ScriptFileHeader full;
  full.folder = "x";
  full.tags = {"a", "b"};
  full.pinned = true;
  full.connection = "Main";
  // A first line that cannot be read as a header stays in the body whole, so no text of the user's
  // is lost.
  const std::vector<Case> cases = {
      {"plain", "select 1;", {}, "select 1;"},
      {"header", "-- corvalith: {\"name\":\"CON\"}\nselect 1;", named, "select 1;"},
      {"carriage return", "-- corvalith: {\"name\":\"CON\"}\r\nselect 1;", named, "select 1;"},
      {"no line feed", "-- corvalith: {\"name\":\"CON\"}", named, ""},
      {"every field and an unknown key",
       "-- corvalith: {\"folder\":\"x\",\"tags\":[\"a\",\"b\"],\"pinned\":true,\"connection\":\"Main\",\"new\":1}\nq",
       full, "q"},
      {"not JSON", "-- corvalith: {name}\nq", {}, "-- corvalith: {name}\nq"},
      {"repeated key", "-- corvalith: {\"name\":\"a\",\"name\":\"b\"}\nq", {},
       "-- corvalith: {\"name\":\"a\",\"name\":\"b\"}\nq"},
      {"wrong type", "-- corvalith: {\"pinned\":1}\nq", {}, "-- corvalith: {\"pinned\":1}\nq"},
      {"byte-order mark first", "\xEF\xBB\xBF-- corvalith: {}\nq", {}, "\xEF\xBB\xBF-- corvalith: {}\nq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_script_file(c.text);
    EXPECT_EQ(parsed.header, c.header);
    EXPECT_EQ(parsed.body, c.body);
  }
}

TEST(ScriptFileText, RenderingForAPath) {
  SavedScript script;
  script.id = "s1";
  script.name = "Report";
  script.sql = "select 1;";
  EXPECT_EQ(render_script_for_path(script, std::nullopt, "Report.sql"), "select 1;");
  EXPECT_EQ(render_script_for_path(script, std::nullopt, "Report (2).sql"), "select 1;");
  // The stem matches apart from case, but the path would give back "report", so the header has to
  // carry the exact name.
  EXPECT_EQ(render_script_for_path(script, std::nullopt, "report.sql"),
            "-- corvalith: {\"name\":\"Report\"}\nselect 1;");
  script.folder = "Sales / 2024";
  script.tags = {"t"};
  script.pinned = true;
  EXPECT_EQ(render_script_for_path(script, std::string("Main"), "Sales/2024/Report.sql"),
            "-- corvalith: {\"tags\":[\"t\"],\"pinned\":true,\"connection\":\"Main\"}\nselect 1;");
  script.name = "CON";
  script.folder.reset();
  script.tags.clear();
  script.pinned = false;
  // A round trip: the path can only say "CON_", and the header brings back "CON".
  const std::string text = render_script_for_path(script, std::nullopt, "CON_.sql");
  EXPECT_EQ(parse_script_file(text).header.name, "CON");
}

TEST(ScriptFileText, ContentHashIgnoresIdAndTimes) {
  SavedScript a;
  a.id = "1";
  a.name = "n";
  a.sql = "q";
  SavedScript b = a;
  b.id = "2";
  b.updated_at = 99;
  // Were the id or the time part of the hash, a script would look edited when its text, name and
  // tags are the same.
  EXPECT_EQ(script_content_hash(a), script_content_hash(b));
  b.tags = {"t"};
  EXPECT_NE(script_content_hash(a), script_content_hash(b));
  EXPECT_EQ(lower_path_key("Sales/ÉTÉ.SQL"), "sales/été.sql");
}

}  // namespace
}  // namespace cv::store
