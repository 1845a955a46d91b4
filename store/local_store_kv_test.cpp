// Key-value entries and the settings record in the store file.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/settings.hpp"
#include "store/default_settings.hpp"
#include "store/local_store.hpp"
#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

using testing::StoreFixture;

// A JSON string value whose compact text is exactly `bytes` long.
json::Value string_of_text_size(std::size_t bytes) { return json::Value(std::string(bytes - 2, 'x')); }

// The helper opens its own SQLite connection, so neither the size check nor normalisation touches
// the text.
void store_raw_settings(StoreFixture& f, const std::string& text) {
  // Written behind the store's back, as an older or damaged release might have.
  sqlite3* db = nullptr;
  // A failed ASSERT returns from this helper only, not from the test that called it.
  ASSERT_EQ(sqlite3_open(f.path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (key, value) VALUES ('settings', ?1)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  // EXPECT and not ASSERT, so that the statement is still finalised and the database closed when
  // the insert fails.
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Gives the column's exact text, which lets a test see whether the record was rewritten, not just
// whether it still parses to the same settings.
std::string stored_settings_text(StoreFixture& f) {
  return f.raw().scalar("SELECT value FROM kv WHERE key = 'settings'");
}

TEST(StoreKv, ValuesAreStoredAsCompactJsonAndReadBack) {
  StoreFixture f;
  // The input has spaces between its tokens and the stored text below has none, while `ü` is kept
  // as it is and not escaped.
  auto parsed = json::parse(R"({ "layout": [1, 2, {"open": true}], "name": "ü" })");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(f.store->kv_set("ui:layout", *parsed).has_value());
  EXPECT_EQ(f.raw().scalar("SELECT value FROM kv WHERE key = 'ui:layout'"),
            R"({"layout":[1,2,{"open":true}],"name":"ü"})");
  auto read = f.store->kv_get("ui:layout");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, *parsed);

  // A second set of the same key must replace the row, not add one. The stored text keeps its
  // quotes because it is a JSON string.
  ASSERT_TRUE(f.store->kv_set("ui:layout", json::Value("second")).has_value());
  EXPECT_EQ(f.raw().rows("SELECT key, value FROM kv"),
            (std::vector<std::vector<std::string>>{{"ui:layout", "\"second\""}}));
}

TEST(StoreKv, MissingKeyReadsAsNone) {
  StoreFixture f;
  auto read = f.store->kv_get("ui:nothing");
  ASSERT_TRUE(read.has_value());
  // Absence is not an error: the Result succeeds and the optional inside it is empty.
  EXPECT_FALSE(read->has_value());
}

TEST(StoreKv, KeyAndValueLimits) {
  struct Case {
    const char* name;
    std::string key;
    std::size_t text_bytes;
    bool stored;
  };
  const Case cases[] = {
      {"key of 200 bytes", std::string(200, 'k'), 10, true},
      {"key of 201 bytes", std::string(201, 'k'), 10, false},
      {"empty key", "", 10, false},
      {"value of exactly 4 MiB", "ui:big", kMaxKvValueBytes, true},
      {"one byte more", "ui:big", kMaxKvValueBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new store, so the queries below need no key and see only this case's row.
    StoreFixture f;
    // The two quotes count towards the size: for 10 bytes of text the string holds 8 `x`
    // characters.
    auto set = f.store->kv_set(c.key, string_of_text_size(c.text_bytes));
    if (c.stored) {
      ASSERT_TRUE(set.has_value()) << set.error().message;
      // SQLite's length() counts characters in a text value. That equals the byte count here
      // because the text is plain ASCII.
      EXPECT_EQ(f.raw().scalar("SELECT length(value) FROM kv"), std::to_string(c.text_bytes));
    } else {
      ASSERT_FALSE(set.has_value());
      // An empty key gets the same kind and message as an oversized key or value, so one set of
      // checks serves all the refused cases.
      EXPECT_EQ(set.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(set.error().message, "UI state is too large to save.");
      EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM kv"), "0");
    }
  }
}

TEST(StoreKv, StoredTextThatIsNotJsonIsADataError) {
  StoreFixture f;
  // Inserted directly, because kv_set serialises a json::Value and so could not leave text cut off
  // in the middle of `true`.
  f.raw().exec("INSERT INTO kv (key, value) VALUES ('ui:broken', '{\"open\": tru')");
  auto read = f.store->kv_get("ui:broken");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::storage);
  // The expected message is built from the parser's own error, so this test does not depend on the
  // parser's wording.
  auto parse_error = json::parse("{\"open\": tru");
  ASSERT_FALSE(parse_error.has_value());
  EXPECT_EQ(read.error().message, "Local storage data is invalid: " + parse_error.error().message);
}

TEST(StoreSettings, NewStoreReadsTheDefaultsAndWritesNothing) {
  StoreFixture f;
  auto settings = f.store->read_settings();
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  EXPECT_EQ(*settings, default_settings());
  EXPECT_EQ(settings->mask_patterns.size(), 10u);
  // The defaults are supplied on reading and are not saved as a side effect.
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM kv"), "0");
}

TEST(StoreSettings, StoredKeysAreReadAndMissingOnesTakeTheDefaults) {
  struct Case {
    const char* name;
    std::string stored;
    void (*expect)(Settings&);  // turns the defaults into the expected record
  };
  const Case cases[] = {
      {"only theme", R"({"theme":"light"})", [](Settings& s) { s.theme = Theme::light; }},
      {"only row_limit", R"({"row_limit":2000})", [](Settings& s) { s.row_limit = 2000; }},
      {"not normalised on reading", R"({"row_limit":0,"language":"  x  "})",
       [](Settings& s) {
         // A write would raise this 0 to 1 and trim the language. Reading must return both as
         // stored, since normalising belongs to the write path.
         s.row_limit = 0;
         s.language = "  x  ";
       }},
      {"unknown keys skipped", R"({"retired_key":[1,2],"keep_history":false})",
       [](Settings& s) { s.keep_history = false; }},
      {"older provider name", R"({"ai_provider":"open_ai_compatible"})",
       [](Settings& s) { s.ai_provider = AiProvider::custom; }},
      {"empty object", "{}", [](Settings&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    store_raw_settings(f, c.stored);
    auto read = f.store->read_settings();
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Each expected record is the defaults plus the case's own change, so a key that wrongly lost
    // its default also fails the comparison.
    Settings expected = default_settings();
    c.expect(expected);
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(stored_settings_text(f), c.stored) << "reading writes nothing";
  }
}

TEST(StoreSettings, MalformedStoredRecordIsADataErrorUntilASaveReplacesIt) {
  // Each text is valid JSON, so the failure comes from the settings reader and not the parser. The
  // cases cover wrong letter case, a negative, a fraction, null, a wrong type, a repeated key and
  // values that are not objects. 4294967296 is one more than 32 unsigned bits can hold, and 65536
  // one more than 16 can.
  const char* cases[] = {
      R"({"theme":"Dark"})",
      R"({"row_limit":-1})",
      R"({"row_limit":1.5})",
      R"({"row_limit":4294967296})",
      R"({"editor_font_size":65536})",
      R"({"sync_folder":null})",
      R"({"keymap":{"run":5}})",
      R"({"theme":"dark","theme":"light"})",
      R"("dark")",
      R"([1])",
  };
  for (const char* stored : cases) {
    SCOPED_TRACE(stored);
    StoreFixture f;
    store_raw_settings(f, stored);
    auto read = f.store->read_settings();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ErrorKind::storage);
    // The reader's own text follows the store's words.
    auto value = json::parse(stored);
    ASSERT_TRUE(value.has_value());
    Settings ignored;
    // The reader is run directly on the same value to get its error, and with_place adds the
    // position, so the store's message can be checked in full.
    auto reader = read_settings_value(*value, ignored);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(read.error().message,
              "Local storage data is invalid: " + json::with_place(reader.error()));
    // The failed read leaves the damaged text where it was.
    EXPECT_EQ(stored_settings_text(f), stored);

    // write_settings does not read the old record first, which is why it can replace one that
    // read_settings refuses.
    auto saved = f.store->write_settings(default_settings());
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    EXPECT_EQ(f.store->read_settings(), default_settings());
  }
}

TEST(StoreSettings, DataErrorNamesTheRefusedValue) {
  StoreFixture f;
  store_raw_settings(f, R"({"theme":"Dark"})");
  auto read = f.store->read_settings();
  ASSERT_FALSE(read.has_value());
  // Columns count from 1: the brace is column 1, `"theme"` takes 2 to 8 and the colon 9, so column
  // 10 is the opening quote of the refused value.
  EXPECT_EQ(read.error().message,
            "Local storage data is invalid: unknown variant `Dark`, expected one of `dark`, "
            "`light`, `system` at line 1 column 10");
}

TEST(StoreSettings, StoredTextThatIsNotJsonIsADataError) {
  StoreFixture f;
  // The text ends after the colon, so json::parse fails and the settings reader is not reached.
  store_raw_settings(f, "{\"theme\":");
  auto read = f.store->read_settings();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, ErrorKind::storage);
  EXPECT_TRUE(read.error().message.starts_with("Local storage data is invalid: "))
      << read.error().message;
}

TEST(StoreSettings, WritingNormalisesStoresAllKeysAndAnswersTheStoredRecord) {
  StoreFixture f;
  Settings s = default_settings();
  // Values outside their range move to the nearest bound: 0 becomes 1, 7 becomes 10, 40 becomes 28
  // and 10000 becomes 3650. The blank font family falls back to a named font, and the tool with a
  // relative path is dropped while the absolute one stays.
  s.row_limit = 0;
  s.page_size = 7;
  s.editor_font_size = 40;
  s.history_max_days = 10000;
  // Not overridden in `expected` below, so a timeout of 0 must come through normalising unchanged.
  s.timeout_secs = 0;
  s.editor_font_family = "   ";
  s.theme = Theme::system;
  s.backup_tools = {{"pg_dump", "relative/pg_dump"}, {"psql", "/usr/bin/psql"}};
  auto saved = f.store->write_settings(s);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;

  Settings expected = s;
  expected.row_limit = 1;
  expected.page_size = 10;
  expected.editor_font_size = 28;
  expected.history_max_days = 3650;
  expected.editor_font_family = "JetBrains Mono";
  expected.backup_tools = {{"psql", "/usr/bin/psql"}};
  // Checked in three places: the returned record, the stored text and a fresh read must all show
  // the normalised values.
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(stored_settings_text(f), write_settings_json(expected));
  EXPECT_EQ(f.store->read_settings(), expected);
}

TEST(StoreSettings, WritingDropsUnknownStoredKeys) {
  StoreFixture f;
  store_raw_settings(f, R"({"retired_key":1,"theme":"light"})");
  auto read = f.store->read_settings();
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(f.store->write_settings(*read).has_value());
  // The reader skips the unknown key, so the record has nowhere to carry it, and saving that
  // record replaces the whole text without it.
  EXPECT_EQ(stored_settings_text(f).find("retired_key"), std::string::npos);
  EXPECT_EQ(f.store->read_settings()->theme, Theme::light);
}

TEST(StoreSettings, UpdateChangesOneKeyAndKeepsTheRest) {
  StoreFixture f;
  Settings saved = default_settings();
  saved.theme = Theme::light;
  saved.row_limit = 1234;
  ASSERT_TRUE(f.store->write_settings(saved).has_value());

  // The callback gets the stored record, not the defaults, so the light theme and the row limit of
  // 1234 must survive a change to another key.
  auto updated = f.store->update_settings([](Settings& s) { s.scripts_folder = "  /home/me/sql  "; });
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  Settings expected = saved;
  expected.scripts_folder = "/home/me/sql";  // normalised like every write
  EXPECT_EQ(*updated, expected);
  EXPECT_EQ(f.store->read_settings(), expected);
}

TEST(StoreSettings, UpdateOnANewStoreStartsFromTheDefaults) {
  StoreFixture f;
  auto updated = f.store->update_settings([](Settings& s) { s.sync_folder = "/sync"; });
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  Settings expected = default_settings();
  expected.sync_folder = "/sync";
  // The first update stores the complete record, not just the key that was changed.
  EXPECT_EQ(stored_settings_text(f), write_settings_json(expected));
}

TEST(StoreSettings, UpdateOfADamagedRecordChangesNothing) {
  StoreFixture f;
  store_raw_settings(f, R"({"theme":"Dark"})");
  // Shows that the callback is not run at all, rather than run with its result thrown away.
  bool called = false;
  auto updated = f.store->update_settings([&](Settings&) { called = true; });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind, ErrorKind::storage);
  EXPECT_TRUE(updated.error().message.starts_with("Local storage data is invalid: "));
  EXPECT_FALSE(called);
  EXPECT_EQ(stored_settings_text(f), R"({"theme":"Dark"})");
}

// Two one-key commands at once: the second is let in while the first is
// between its read and its write, and must still see the first one's change.
TEST(StoreSettings, ConcurrentOneKeyUpdatesKeepBothChanges) {
  StoreFixture f;
  LocalStore& store = *f.store;
  // `first_inside` opens once the first update has read the record and is in its callback.
  // `second_started` then lets that callback finish and its update go on to write.
  std::latch first_inside(1);
  std::latch second_started(1);
  // Both results start as errors, so a thread that never assigned its result fails the assertions
  // below.
  Result<Settings> first_result = std::unexpected(AppError::internal("not run"));
  Result<Settings> second_result = std::unexpected(AppError::internal("not run"));
  std::optional<std::string> sync_folder_seen_by_second;

  std::thread first([&] {
    first_result = store.update_settings([&](Settings& s) {
      first_inside.count_down();
      second_started.wait();
      s.sync_folder = "/sync";
    });
  });
  std::thread second([&] {
    first_inside.wait();
    // Counted down before the call and not inside its callback. The first update holds the
    // connection while it waits, so the second callback could not start and both threads would
    // wait for ever.
    second_started.count_down();
    second_result = store.update_settings([&](Settings& s) {
      sync_folder_seen_by_second = s.sync_folder;
      s.scripts_folder = "/scripts";
    });
  });
  // The results are plain variables written by the threads, so both joins must come before they
  // are read.
  first.join();
  second.join();

  ASSERT_TRUE(first_result.has_value()) << first_result.error().message;
  ASSERT_TRUE(second_result.has_value()) << second_result.error().message;
  // Proves that the second update read the record after the first had written it. Had it read
  // earlier, its own write would have removed the sync folder.
  EXPECT_EQ(sync_folder_seen_by_second, "/sync");
  auto final_settings = store.read_settings();
  ASSERT_TRUE(final_settings.has_value());
  EXPECT_EQ(final_settings->sync_folder, "/sync");
  EXPECT_EQ(final_settings->scripts_folder, "/scripts");
}

// A whole-record save issued while a one-key change is between its read and
// its write lands after that write, so the one-key change cannot put the
// older values back over it.
TEST(StoreSettings, WholeSaveDuringAnUpdateIsNotUndone) {
  StoreFixture f;
  LocalStore& store = *f.store;
  Settings whole = default_settings();
  whole.theme = Theme::light;
  whole.row_limit = 777;
  std::latch update_inside(1);
  std::latch save_started(1);
  Result<Settings> update_result = std::unexpected(AppError::internal("not run"));
  Result<Settings> save_result = std::unexpected(AppError::internal("not run"));

  std::thread update([&] {
    update_result = store.update_settings([&](Settings& s) {
      // Reached after the update has read the record and before it writes, which is the gap the
      // whole save must not slip into.
      update_inside.count_down();
      save_started.wait();
      s.sync_folder = "/sync";
    });
  });
  std::thread save([&] {
    update_inside.wait();
    // Signalled before write_settings is called, because that call has to wait for the connection
    // the update is still holding.
    save_started.count_down();
    save_result = store.write_settings(whole);
  });
  update.join();
  save.join();

  ASSERT_TRUE(update_result.has_value()) << update_result.error().message;
  ASSERT_TRUE(save_result.has_value()) << save_result.error().message;
  EXPECT_EQ(update_result->sync_folder, "/sync");
  // The update still has the default theme, so it read the record before the save brought in the
  // light one.
  EXPECT_EQ(update_result->theme, Theme::dark);
  // The save replaces every key, so the update's sync folder is gone as well. The comparison with
  // `whole` also needs values that normalising leaves alone.
  EXPECT_EQ(store.read_settings(), whole);
}

// The reverse order, with no threads: the update starts from the saved record, so its write
// carries the light theme along.
TEST(StoreSettings, SaveBeforeAnUpdateKeepsBoth) {
  StoreFixture f;
  Settings whole = default_settings();
  whole.theme = Theme::light;
  ASSERT_TRUE(f.store->write_settings(whole).has_value());
  ASSERT_TRUE(f.store->update_settings([](Settings& s) { s.sync_folder = "/sync"; }).has_value());
  auto read = f.store->read_settings();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->theme, Theme::light);
  EXPECT_EQ(read->sync_folder, "/sync");
}

}  // namespace
}  // namespace cv::store
