// The bounds every stored settings record is brought into.
#include "store/default_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

using testing::repeat;

// Each row pins one rule of clean_text, and the order of its steps: trim, then drop, then cut. In
// "\x01 abc" the control character stands in front when the ends are trimmed, so the space behind
// it is no end yet; dropping the control leaves " abc".
TEST(CleanText, TrimsDropsControlsAndCountsCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string cleaned;
  };
  // Some literals are split because a \x escape takes every hex digit after it: "\x01b" would be
  // one character with code 0x1b, not U+0001 and a "b".
  const Case cases[] = {
      {"unchanged", "Fira Code", 100, "Fira Code"},
      {"unicode white space trimmed", "\u3000\u00a0 en-GB \u2029", 16, "en-GB"},
      {"only spaces", "    ", 16, ""},
      {"controls dropped anywhere", "a\x01" "b\x7f" "c\u0085d\u009f", 16, "abcd"},
      {"tab inside dropped", "a\tb", 16, "ab"},
      {"space behind a leading control stays", "\x01 abc", 16, " abc"},
      {"cut counts characters", repeat("é", 20), 16, repeat("é", 16)},
      {"cut after the drop", "\x01\x02" + repeat("x", 20), 16, repeat("x", 16)},
      {"space left last by the cut stays", "ab cd", 3, "ab "},
      {"four-byte characters", repeat("😀", 5), 4, repeat("😀", 4)},
      {"zero limit", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    // Every row fails at the same line, so the trace is what names the row in the output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_text(c.text, c.limit), c.cleaned);
  }
}

// Compares the whole record, so a default placed outside a bound, or a bound tightened past its
// default, fails here.
TEST(NormalizeSettings, DefaultsAreWithinTheirBounds) {
  Settings settings = default_settings();
  normalize_settings(settings);
  EXPECT_EQ(settings, default_settings());
}

TEST(NormalizeSettings, NumbersAreMovedToTheNearestBound) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so a row can carry both its
    // edits and its checks. The edits run before normalize_settings, the checks after it.
    void (*set)(Settings&);
    void (*check)(const Settings&);
  };
  const Case cases[] = {
      {"low ends",
       [](Settings& s) {
         s.row_limit = 0;
         // Zero is a legal value here and for history_max_days, which have only an upper bound;
         // the fields with a lower bound are raised to it, as page_size goes from 7 to 10.
         s.timeout_secs = 0;
         s.page_size = 7;
         s.editor_font_size = 0;
         s.editor_line_height = 90;
         s.history_max_days = 0;
         s.history_max_entries = 0;
       },
       [](const Settings& s) {
         EXPECT_EQ(s.row_limit, 1u);
         EXPECT_EQ(s.timeout_secs, 0u);
         EXPECT_EQ(s.page_size, 10u);
         EXPECT_EQ(s.editor_font_size, 9u);
         EXPECT_EQ(s.editor_line_height, 100u);
         EXPECT_EQ(s.history_max_days, 0u);
         EXPECT_EQ(s.history_max_entries, 0u);
       }},
      {"high ends",
       [](Settings& s) {
         s.row_limit = 100001;
         s.timeout_secs = 999999;
         s.page_size = 5001;
         s.editor_font_size = 40;
         s.editor_line_height = 65535;
         s.history_max_days = 10000;
         // Far above every other bound, yet it must come back unchanged, since this field is not
         // limited.
         s.history_max_entries = 4000000000u;
       },
       [](const Settings& s) {
         EXPECT_EQ(s.row_limit, 100000u);
         EXPECT_EQ(s.timeout_secs, 86400u);
         EXPECT_EQ(s.page_size, 5000u);
         EXPECT_EQ(s.editor_font_size, 28u);
         EXPECT_EQ(s.editor_line_height, 250u);
         EXPECT_EQ(s.history_max_days, 3650u);
         EXPECT_EQ(s.history_max_entries, 4000000000u);
       }},
      {"bounds themselves stay",
       [](Settings& s) {
         // The bounds are inclusive: a value equal to one must not move.
         s.row_limit = 100000;
         s.timeout_secs = 86400;
         s.page_size = 10;
         s.editor_font_size = 9;
         s.editor_line_height = 250;
         s.history_max_days = 3650;
       },
       [](const Settings& s) {
         EXPECT_EQ(s.row_limit, 100000u);
         EXPECT_EQ(s.timeout_secs, 86400u);
         EXPECT_EQ(s.page_size, 10u);
         EXPECT_EQ(s.editor_font_size, 9u);
         EXPECT_EQ(s.editor_line_height, 250u);
         EXPECT_EQ(s.history_max_days, 3650u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row keeps the edits of one row out of the next.
    Settings settings = default_settings();
    c.set(settings);
    normalize_settings(settings);
    c.check(settings);
  }
}

TEST(NormalizeSettings, TextsAreCleanedToTheirLengths) {
  Settings s = default_settings();
  // Blank text is cleaned to nothing. The font then takes its fallback, while the language below
  // stays empty.
  s.editor_font_family = "   ";
  s.language = "  ";
  // The trim comes before the cut, so the leading space uses up none of the 100 characters.
  s.ai_model = " " + repeat("m", 120) + " ";
  s.ai_endpoint = "\thttp://models.internal:8080/v1\x01\n";
  // "é" is two bytes in UTF-8, so the 4096 characters kept are 8192 bytes; a limit counted in
  // bytes would keep half as many.
  s.sync_folder = repeat("é", 5000);
  s.scripts_folder = " /home/me/scripts ";
  normalize_settings(s);
  EXPECT_EQ(s.editor_font_family, "JetBrains Mono");
  EXPECT_EQ(s.language, "");
  EXPECT_EQ(s.ai_model, repeat("m", 100));
  EXPECT_EQ(s.ai_endpoint, "http://models.internal:8080/v1");
  EXPECT_EQ(s.sync_folder, repeat("é", 4096));
  EXPECT_EQ(s.scripts_folder, "/home/me/scripts");

  // One character over each limit, on a record that has already been normalized once.
  s.language = repeat("a", 17);
  s.editor_font_family = repeat("f", 101);
  normalize_settings(s);
  EXPECT_EQ(s.language, repeat("a", 16));
  EXPECT_EQ(s.editor_font_family, repeat("f", 100));
}

TEST(NormalizeSettings, KeymapKeepsShortEntriesUpTo500) {
  Settings s = default_settings();
  // An entry outside the limits is dropped whole, never shortened: a 64-byte key stays, a 65-byte
  // key or value goes. An empty value is allowed, an empty key is not.
  s.keymap = {
      {repeat("k", 64), "Ctrl+K"},
      {repeat("k", 65), "Ctrl+L"},
      {"run", repeat("v", 65)},
      {"unbound", ""},
      {"", "Ctrl+E"},
  };
  normalize_settings(s);
  EXPECT_EQ(s.keymap, (std::map<std::string, std::string>{{repeat("k", 64), "Ctrl+K"},
                                                          {"unbound", ""}}));

  s.keymap.clear();
  // The padding to three digits makes key order equal number order, so the 500 entries kept end at
  // cmd499. Without it "cmd10" would sort before "cmd2".
  for (int i = 0; i < 600; ++i) s.keymap.emplace(fmt::format("cmd{:03}", i), "Alt+X");
  s.keymap.emplace("aaa-too-long", repeat("v", 65));  // sorts first, dropped, not counted
  normalize_settings(s);
  ASSERT_EQ(s.keymap.size(), 500u);
  EXPECT_EQ(s.keymap.begin()->first, "cmd000");
  EXPECT_EQ(s.keymap.rbegin()->first, "cmd499");
}

TEST(NormalizeSettings, MaskPatternsAreCleanedLowerCasedAndBounded) {
  Settings s = default_settings();
  // Only ASCII letters change case, so "Ä" stays while "PFEL" becomes "pfel". Duplicates are kept,
  // and 70 characters are cut to 64 rather than dropped.
  s.mask_patterns = {"  Credit_CARD ", "   ", "ÄPFEL", "token", "token", repeat("p", 70)};
  normalize_settings(s);
  EXPECT_EQ(s.mask_patterns, (std::vector<std::string>{"credit_card", "Äpfel", "token", "token",
                                                       repeat("p", 64)}));

  s.mask_patterns.clear();
  // A vector keeps its own order, so the 200 patterns left are P0 to P199 in lower case.
  for (int i = 0; i < 250; ++i) s.mask_patterns.push_back(fmt::format("P{}", i));
  normalize_settings(s);
  ASSERT_EQ(s.mask_patterns.size(), 200u);
  EXPECT_EQ(s.mask_patterns.front(), "p0");
  EXPECT_EQ(s.mask_patterns.back(), "p199");

  s.mask_patterns.clear();
  normalize_settings(s);
  EXPECT_TRUE(s.mask_patterns.empty()) << "the defaults are not put back";
}

TEST(NormalizeSettings, BackupToolsKeepKnownToolsWithAbsolutePaths) {
  Settings s = default_settings();
  // Apart from the two entries expected below, each breaks a rule: pg_dumpall has a usable path
  // but is no known tool, and "PSQL" shows that names match by case. The lengths include the "/",
  // so 4095 more bytes reach the limit of 4096 and 4096 more exceed it. U+0085 is two bytes in
  // UTF-8, so a test for bytes below 0x20 would miss it.
  s.backup_tools = {
      {"pg_dump", "bin/pg_dump"},
      {"pg_dumpall", "/usr/bin/pg_dumpall"},
      {"psql", "/usr/lib/postgresql/15/bin/psql"},
      {"mysql", ""},
      {"mysqldump", "/opt/my\x01sql/bin/mysqldump"},
      {"mongodump", "/opt/mongo\u0085/mongodump"},
      {"mongorestore", "/" + repeat("r", 4095)},
      {"pg_restore", "/" + repeat("r", 4096)},
      {"PSQL", "/usr/bin/psql"},
  };
  normalize_settings(s);
  EXPECT_EQ(s.backup_tools, (std::map<std::string, std::string>{
                                {"mongorestore", "/" + repeat("r", 4095)},
                                {"psql", "/usr/lib/postgresql/15/bin/psql"}}));
}

TEST(NormalizeSettings, EnumerationsAndSwitchesPassUnchanged) {
  Settings s = default_settings();
  s.theme = Theme::system;
  s.ai_provider = AiProvider::custom;
  s.confirm_destructive = false;
  s.keep_history = false;
  s.editor_vim = true;
  s.auto_install_updates = true;
  // Copied after the edits and before the call, so the comparison covers these fields and all the
  // others too.
  Settings before = s;
  normalize_settings(s);
  EXPECT_EQ(s, before);
}

}  // namespace
}  // namespace cv::store
