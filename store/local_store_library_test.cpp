// Saved scripts and snippets in the store file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/local_store.hpp"
#include "store/record_ids.hpp"
#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

using testing::repeat;
using testing::StoreFixture;

// Saves, updates, lists and deletes scripts and snippets through the store of a StoreFixture, and
// checks both the returned record and the row as f.raw() sees it. The small builders give a draft
// whose other fields are acceptable, so the field under test decides the outcome. Table-driven
// tests make a new StoreFixture inside the loop, which is why a refused draft can be checked by a
// row count of 0. Where times matter, raw SQL overwrites them after the save instead of waiting
// for the clock to move.
ScriptDraft script(std::string name, std::string sql = "SELECT 1") {
  ScriptDraft d;
  d.name = std::move(name);
  d.sql = std::move(sql);
  return d;
}

// The fixed name passes the name check, so a prefix or body given here is what decides whether the
// save succeeds. Tests about names overwrite d.name afterwards.
SnippetDraft snippet(std::string prefix, std::string body = "SELECT * FROM ") {
  SnippetDraft d;
  d.name = "Select all";
  d.prefix = std::move(prefix);
  d.body = std::move(body);
  return d;
}

// Drops the value and keeps only success or a copy of the error, so results of different value
// types end up as one type.
Result<void> as_void(const auto& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

TEST(StoreScripts, NewScriptIsStoredAndReadBack) {
  StoreFixture f;
  ScriptDraft d = script("  Monthly report ", "SELECT sum(total)\n  FROM orders;  ");
  d.connection_id = "conn-1";
  d.folder = "  Reports/Monthly ";
  d.tags = {"finance"};
  d.pinned = true;
  // The clock is read on both sides of the save, so created_at must lie between the two readings.
  // The bounds are inclusive because the whole call can fit in one millisecond.
  std::int64_t before = current_time_ms();
  auto saved = f.store->save_script(d);
  std::int64_t after = current_time_ms();
  ASSERT_TRUE(saved.has_value()) << saved.error().message;

  EXPECT_TRUE(testing::is_uuid_v4(saved->id)) << saved->id;
  EXPECT_EQ(saved->name, "Monthly report");
  // The text is kept byte for byte, with its line break and trailing spaces, while the name and
  // folder lose their outer spaces.
  EXPECT_EQ(saved->sql, d.sql);
  EXPECT_EQ(saved->connection_id, "conn-1");
  EXPECT_EQ(saved->folder, "Reports/Monthly");
  EXPECT_EQ(saved->tags, (std::vector<std::string>{"finance"}));
  EXPECT_TRUE(saved->pinned);
  EXPECT_GE(saved->created_at, before);
  EXPECT_LE(saved->created_at, after);
  // A first save gives both times the same value, so a record that was never saved again can be
  // recognised by their equality.
  EXPECT_EQ(saved->updated_at, saved->created_at);
  // Shows the stored form behind the record: tags are one JSON array text, pinned is the integer
  // 1, and the folder is already trimmed in the table, not just in the returned value.
  EXPECT_EQ(f.raw().rows("SELECT tags, pinned, folder FROM scripts"),
            (std::vector<std::vector<std::string>>{{"[\"finance\"]", "1", "Reports/Monthly"}}));
}

TEST(StoreScripts, SavingAnIdAgainKeepsCreatedAtAndReplacesTheRest) {
  StoreFixture f;
  ScriptDraft d = script("First");
  d.id = "fixed-id";
  d.connection_id = "conn-1";
  d.folder = "Old";
  d.tags = {"x"};
  d.pinned = true;
  auto first = f.store->save_script(d);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // Moving both times back to 5 makes the next save visible without a delay: created_at has to
  // stay 5 while updated_at has to rise above it.
  f.raw().exec("UPDATE scripts SET created_at = 5, updated_at = 5");

  // This draft sets no connection, folder, tags or pin. A save replaces the whole record and does
  // not merge, so these come back empty or false instead of keeping the first draft's values. A
  // caller that wants to keep them must send them again.
  ScriptDraft again = script("Second", "SELECT 2");
  again.id = "fixed-id";
  auto second = f.store->save_script(again);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->id, "fixed-id");
  EXPECT_EQ(second->name, "Second");
  EXPECT_EQ(second->sql, "SELECT 2");
  EXPECT_EQ(second->connection_id, std::nullopt);
  EXPECT_EQ(second->folder, std::nullopt);
  EXPECT_TRUE(second->tags.empty());
  EXPECT_FALSE(second->pinned);
  EXPECT_EQ(second->created_at, 5);
  EXPECT_GT(second->updated_at, 5);
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM scripts"), "1");
}

TEST(StoreScripts, TagsAreTrimmedSortedAndBounded) {
  std::vector<std::string> many;
  // Counts down from 'y' to 'a' so the tags arrive in reverse order. Sorting has to come before
  // the cut to 20: cutting first would keep "tag-y" down to "tag-f", while the expected list is
  // "tag-a" to "tag-t".
  for (char c = 'y'; c >= 'a'; --c) many.push_back(std::string("tag-") + c);  // 25 tags
  std::vector<std::string> first_twenty;
  for (char c = 'a'; c <= 't'; ++c) first_twenty.push_back(std::string("tag-") + c);
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> stored;
  };
  // In the first row " a" and "a" are equal only after trimming, so trimming precedes the removal
  // of repeats. A tag of 41 characters is dropped without failing the save, and it is not
  // shortened. The limit counts characters: 40 of "é" take 80 bytes and stay. In byte order "B"
  // (0x42) precedes "a" (0x61), and "Ä", whose UTF-8 form starts with 0xC3, comes last.
  const Case cases[] = {
      {"blanks, repeats and long tags go", {"b", " a", "a", "", "  ", repeat("x", 41)}, {"a", "b"}},
      {"40 characters of two bytes stay", {repeat("é", 40), repeat("é", 41)}, {repeat("é", 40)}},
      {"sorted by bytes", {"b", "B", "a", "Ä"}, {"B", "a", "b", "Ä"}},
      {"the 20 that sort first", many, first_twenty},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    ScriptDraft d = script("Tagged");
    d.tags = c.given;
    auto saved = f.store->save_script(d);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(saved->tags, c.stored);
  }
}

TEST(StoreScripts, BlankFolderIsNoneAndLongFolderIsRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> folder;
    std::optional<std::string> stored;
    const char* refusal;  // null: saved
  };
  // A folder that is blank after trimming is saved as no folder rather than refused. The length
  // limit counts characters, not bytes: 200 of "ß" take 400 bytes and are accepted, and one more
  // is refused.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, nullptr},
      {"only spaces", "   ", std::nullopt, nullptr},
      {"empty", "", std::nullopt, nullptr},
      {"trimmed", " Ops ", "Ops", nullptr},
      {"200 characters", repeat("ß", 200), repeat("ß", 200), nullptr},
      {"201 characters", repeat("ß", 201), std::nullopt, "Folder name must be 1–200 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    ScriptDraft d = script("Filed");
    d.folder = c.folder;
    auto saved = f.store->save_script(d);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      EXPECT_EQ(saved->folder, c.stored);
      // coalesce turns an SQL NULL into the text 'NULL', which tells a missing folder apart from
      // an empty string left in the column.
      EXPECT_EQ(f.raw().scalar("SELECT coalesce(folder, 'NULL') FROM scripts"),
                c.stored.value_or("NULL"));
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(saved.error().message, c.refusal);
      EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM scripts"), "0");
    }
  }
}

TEST(StoreScripts, NameAndTextLimitsInTheirOrder) {
  struct Case {
    const char* name;
    ScriptDraft draft;
    const char* refusal;  // null: saved
  };
  // The size limit is inclusive and counts bytes. The last row breaks both rules and expects the
  // message about the name, which fixes the order of the checks: name first, then size. Empty text
  // is a valid script, unlike an empty snippet body.
  const Case cases[] = {
      {"text of exactly 1 MiB", script("Big", std::string(kMaxScriptBytes, 'x')), nullptr},
      {"empty text", script("Empty", ""), nullptr},
      {"one byte more", script("Bigger", std::string(kMaxScriptBytes + 1, 'x')),
       "Scripts are limited to 1 MB."},
      {"blank name", script(" \t "), "Script name must be 1–200 characters."},
      {"bad name and too large", script("", std::string(kMaxScriptBytes + 1, 'x')),
       "Script name must be 1–200 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    auto saved = f.store->save_script(c.draft);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      EXPECT_EQ(saved->sql, c.draft.sql);
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(saved.error().message, c.refusal);
      EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM scripts"), "0");
    }
  }
}

TEST(StoreScripts, ListIsPinnedFirstThenLatest) {
  StoreFixture f;
  for (const char* id : {"old", "new", "pinned-old", "pinned-new"}) {
    ScriptDraft d = script(id);
    d.id = id;
    d.pinned = std::string_view(id).starts_with("pinned");
    ASSERT_TRUE(f.store->save_script(d).has_value());
  }
  // Saves in a quick loop can share a millisecond, so the times are set by hand; the ELSE branch
  // gives "pinned-new" 3. "new" has the latest time, 4, yet is expected third, because the pin
  // outranks the time, which only orders rows within each group.
  f.raw().exec(
      "UPDATE scripts SET updated_at = CASE id WHEN 'old' THEN 1 WHEN 'new' THEN 4 "
      "WHEN 'pinned-old' THEN 2 ELSE 3 END");
  auto listed = f.store->list_scripts();
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> order;
  for (const SavedScript& s : *listed) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"pinned-new", "pinned-old", "new", "old"}));
}

TEST(StoreScripts, StoredTagsThatAreNotAListReadAsNone) {
  StoreFixture f;
  ScriptDraft d = script("Odd tags");
  d.tags = {"kept"};
  auto saved = f.store->save_script(d);
  ASSERT_TRUE(saved.has_value());
  for (const char* stored : {"not json", "{\"a\":1}", "[1,2]", "[\"a\",null]"}) {
    SCOPED_TRACE(stored);
    // The samples hold no single quote, so they can be pasted into the SQL literal as they are.
    // The last one has a usable "a" beside a null and still reads as no tags: one bad element
    // discards the whole list. Listing itself must succeed, so damaged tags do not hide the
    // script.
    f.raw().exec(std::string("UPDATE scripts SET tags = '") + stored + "'");
    auto listed = f.store->list_scripts();
    ASSERT_TRUE(listed.has_value()) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed->front().tags.empty());
  }
}

TEST(StoreScripts, TextUpdateChecksTheBase) {
  StoreFixture f;
  ScriptDraft d = script("Edited", "v1");
  d.id = "s1";
  ASSERT_TRUE(f.store->save_script(d).has_value());
  f.raw().exec("UPDATE scripts SET updated_at = 5");

  // The third argument is the text the caller believes is stored. It matches "v1" here, so the
  // write goes through, and updated_at moves past the 5 set above.
  ASSERT_TRUE(f.store->update_script_sql("s1", "v2", std::string("v1")).has_value());
  EXPECT_EQ(f.raw().rows("SELECT sql, updated_at > 5 FROM scripts"),
            (std::vector<std::vector<std::string>>{{"v2", "1"}}));

  // The base is still "v1" while the row now holds "v2", so the write is refused and "v2" stays.
  // The kind is the general invalid_input; the code is what lets a caller recognise a conflict.
  auto stale = f.store->update_script_sql("s1", "v3", std::string("v1"));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(stale.error().code, "script_conflict");
  EXPECT_EQ(stale.error().message, "The script changed outside this tab.");
  EXPECT_EQ(f.raw().scalar("SELECT sql FROM scripts"), "v2");

  // Without a base there is no comparison, and the new text overwrites whatever is stored.
  ASSERT_TRUE(f.store->update_script_sql("s1", "v4", std::nullopt).has_value());
  EXPECT_EQ(f.raw().scalar("SELECT sql FROM scripts"), "v4");

  // An unknown id is an error here, unlike in delete_script, and an update does not create the
  // row. This error carries no code.
  auto gone = f.store->update_script_sql("no-such-script", "v5", std::nullopt);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "The script no longer exists.");
  EXPECT_FALSE(gone.error().code.has_value());

  // An update obeys the same inclusive byte limit as a save. The refused text leaves "v4" in
  // place, and a text of exactly kMaxScriptBytes is then accepted.
  auto too_large = f.store->update_script_sql("s1", std::string(kMaxScriptBytes + 1, 'x'), std::nullopt);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message, "Scripts are limited to 1 MB.");
  EXPECT_EQ(f.raw().scalar("SELECT sql FROM scripts"), "v4");
  EXPECT_TRUE(f.store->update_script_sql("s1", std::string(kMaxScriptBytes, 'y'), std::nullopt)
                  .has_value());
}

TEST(StoreScripts, DeleteRemovesTheRowAndAMissingOneIsNoError) {
  StoreFixture f;
  ScriptDraft d = script("Doomed");
  d.id = "s1";
  ASSERT_TRUE(f.store->save_script(d).has_value());
  EXPECT_TRUE(f.store->delete_script("s1").has_value());
  // The row is already gone, and the call still reports success, so a delete can be repeated.
  EXPECT_TRUE(f.store->delete_script("s1").has_value());
  EXPECT_TRUE(f.store->list_scripts()->empty());
}

TEST(StoreSnippets, NewSnippetIsStoredAndReadBack) {
  StoreFixture f;
  SnippetDraft d = snippet("  sel_1 ", "  SELECT *\n  FROM  ");
  d.name = " Select all ";
  std::int64_t before = current_time_ms();
  auto saved = f.store->save_snippet(d);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_TRUE(testing::is_uuid_v4(saved->id));
  EXPECT_EQ(saved->name, "Select all");
  EXPECT_EQ(saved->prefix, "sel_1");
  // Only the name and prefix are trimmed. The body keeps its leading and trailing spaces and its
  // line break.
  EXPECT_EQ(saved->body, d.body);
  EXPECT_GE(saved->updated_at, before);

  SnippetDraft again = snippet("ins", "INSERT INTO ");
  // Reusing the generated id makes the second save a replacement, which the final row count of 1
  // confirms.
  again.id = saved->id;
  again.name = "Insert";
  auto replaced = f.store->save_snippet(again);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->id, saved->id);
  EXPECT_EQ(replaced->prefix, "ins");
  EXPECT_EQ(replaced->body, "INSERT INTO ");
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM snippets"), "1");
}

TEST(StoreSnippets, PrefixesAreLettersDigitsUnderscoresAndDashes) {
  struct Case {
    std::string prefix;
    bool accepted;
  };
  // The prefix is trimmed before it is checked, so "sel\n" passes as "sel" while the line break
  // inside "se\nl" fails. Length is counted in characters: 40 of "é" take 80 bytes and pass. A
  // single-character "é" is a letter, but "a" followed by U+0301 is two code points, and the
  // second is refused.
  const Case cases[] = {
      {"sel_1", true},
      {"a-b", true},
      {" trimmed\t", true},
      {repeat("a", 40), true},
      {repeat("é", 40), true},
      {"日本語", true},
      {"Ⅻ½", true},  // letter numbers and other numbers count as numeric
      {"sel 1", false},
      {"", false},
      {"   ", false},
      {repeat("a", 41), false},
      {repeat("é", 41), false},
      {"x.y", false},
      {"a\u0301", false},  // a combining mark is not alphabetic
      {"emoji😀", false},
      {"sel\n", true},  // trailing white space is trimmed
      {"se\nl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    StoreFixture f;
    auto saved = f.store->save_snippet(snippet(c.prefix));
    if (c.accepted) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(saved.error().message, "The prefix must be 1–40 letters, digits, `_` or `-`.");
      EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM snippets"), "0");
    }
  }
}

TEST(StoreSnippets, BodyAndNameLimitsInTheirOrder) {
  // These two are built ahead of the table because snippet() fills in a valid name, which has to
  // be replaced.
  SnippetDraft blank_name = snippet("ok");
  blank_name.name = "  ";
  SnippetDraft blank_name_bad_prefix = snippet("not ok", "");
  blank_name_bad_prefix.name = "";
  struct Case {
    const char* name;
    SnippetDraft draft;
    const char* refusal;  // null: saved
  };
  // Rows with several faults fix the order of the checks: name, then prefix, then body. "blank
  // name first" breaks all three rules and reports the name; "bad prefix and bad body" reports the
  // prefix. The body is measured untrimmed, so three spaces are a valid body and only zero bytes
  // are too short.
  const Case cases[] = {
      {"64 KiB body", snippet("big", std::string(kMaxSnippetBodyBytes, 'x')), nullptr},
      {"body of spaces kept as it is", snippet("sp", "   "), nullptr},
      {"one byte more", snippet("big", std::string(kMaxSnippetBodyBytes + 1, 'x')),
       "A snippet body must be 1 byte to 64 KB."},
      {"empty body", snippet("empty", ""), "A snippet body must be 1 byte to 64 KB."},
      {"bad prefix and bad body", snippet("a b", ""),
       "The prefix must be 1–40 letters, digits, `_` or `-`."},
      {"blank name", blank_name, "Snippet name must be 1–200 characters."},
      {"blank name first", blank_name_bad_prefix, "Snippet name must be 1–200 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    auto saved = f.store->save_snippet(c.draft);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      EXPECT_EQ(saved->body, c.draft.body);
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(saved.error().message, c.refusal);
      EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM snippets"), "0");
    }
  }
}

TEST(StoreSnippets, ListIsByPrefixWithoutCaseAndPrefixesMayRepeat) {
  StoreFixture f;
  for (const char* prefix : {"upd", "Ins", "sel", "ins"}) {
    ASSERT_TRUE(as_void(f.store->save_snippet(snippet(prefix))).has_value());
  }
  auto listed = f.store->list_snippets();
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> prefixes;
  for (const Snippet& s : *listed) prefixes.push_back(s.prefix);
  // Stops the test before the fixed indexes 0 to 3 are used on a shorter list.
  ASSERT_EQ(prefixes.size(), 4u);
  EXPECT_EQ((std::vector<std::string>{prefixes[2], prefixes[3]}),
            (std::vector<std::string>{"sel", "upd"}));
  // "Ins" and "ins" compare equal without case, so either may be listed first. Sorting just these
  // two by bytes puts "Ins" (0x49) before "ins" (0x69) and makes the check independent of the tie,
  // while "sel" and "upd" were checked in the order the store gave.
  std::sort(prefixes.begin(), prefixes.begin() + 2);  // the two "ins" tie without case
  EXPECT_EQ((std::vector<std::string>{prefixes[0], prefixes[1]}),
            (std::vector<std::string>{"Ins", "ins"}));
}

TEST(StoreSnippets, DeleteRemovesTheRowAndAMissingOneIsNoError) {
  StoreFixture f;
  auto saved = f.store->save_snippet(snippet("sel"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(f.store->delete_snippet(saved->id).has_value());
  EXPECT_TRUE(f.store->delete_snippet(saved->id).has_value());
  EXPECT_TRUE(f.store->list_snippets()->empty());
}

}  // namespace
}  // namespace cv::store
