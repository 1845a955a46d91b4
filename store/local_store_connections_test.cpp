// Saved connections and folders in the store file.
#include <gtest/gtest.h>


#include "core/records/connection.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"
#include "store/record_ids.hpp"
#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

using testing::connection_draft;
using testing::repeat;
using testing::StoreFixture;

// An SSH hop with password authentication but no password in it. Only the host varies, so hops
// given in the wrong order compare unequal.
SshHop hop(std::string host) {
  SshHop out;
  out.host = std::move(host);
  out.port = 22;
  out.username = "tunnel";
  out.auth = SshPasswordAuth{};
  return out;
}

// Follows one new connection through the write, the answer and the stored columns. The name
// carries spaces and a tab at its ends to show the trimming, and the draft names no id, so the
// store has to make one.
TEST(StoreConnections, NewConnectionIsStoredAndReadBack) {
  StoreFixture f;
  ConnectionDraft draft = connection_draft("  Orders DB\t");
  draft.environment = Environment::production;
  draft.favorite = true;
  // The tunnel has two hops in all, matching the two flags passed below. The flags differ, so a
  // swapped order would show.
  draft.config.ssh = SshTunnel{hop("bastion-2"), {hop("bastion-1")}};
  draft.password.change = PasswordChange::Set{"not-read-by-the-store"};

  // The clock is read on both sides of the call, and created_at must lie between the readings.
  // Both bounds are inclusive because the whole call can fit in one millisecond.
  std::int64_t before = current_time_ms();
  auto saved = f.store->insert_connection(draft, true, {true, false});
  std::int64_t after = current_time_ms();
  ASSERT_TRUE(saved.has_value()) << saved.error().message;

  EXPECT_TRUE(testing::is_uuid_v4(saved->id)) << saved->id;
  EXPECT_EQ(saved->name, "Orders DB");
  EXPECT_EQ(saved->folder_id, std::nullopt);
  EXPECT_EQ(saved->environment, Environment::production);
  EXPECT_TRUE(saved->favorite);
  // Compares the whole configuration, tunnel included, after its trip through the stored text.
  EXPECT_EQ(saved->config, draft.config);
  EXPECT_TRUE(saved->has_password);
  EXPECT_GE(saved->created_at, before);
  EXPECT_LE(saved->created_at, after);
  EXPECT_EQ(saved->last_used_at, std::nullopt);
  EXPECT_EQ(saved->ssh_secrets, (std::vector<bool>{true, false}));

  // Reads the columns directly, without the store's own row reader. An error made alike in writing
  // and reading would cancel out in the checks above but shows here.
  auto row = f.raw().rows("SELECT environment, config, ssh_secrets, favorite, has_password "
                          "FROM connections");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "Production");
  EXPECT_EQ(row[0][1], write_stored_conn_config(draft.config));
  EXPECT_EQ(row[0][2], "[true,false]");
  EXPECT_EQ(row[0][3], "1");
  EXPECT_EQ(row[0][4], "1");
  // A Result equals a plain value only when it holds one that is equal, so a failed read fails
  // this check too.
  EXPECT_EQ(f.store->get_connection(saved->id), *saved);
}

TEST(StoreConnections, TwoNewConnectionsGetDifferentIds) {
  StoreFixture f;
  auto a = f.store->insert_connection(connection_draft("A"), false, {});
  auto b = f.store->insert_connection(connection_draft("B"), false, {});
  // Both results must hold a value before the lines below dereference them.
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  // No flags are stored as an empty JSON array, not as an empty text or null.
  EXPECT_EQ(f.raw().scalar("SELECT ssh_secrets FROM connections WHERE name = 'A'"), "[]");
}

TEST(StoreConnections, SavingAgainKeepsTheTimesAndReplacesTheRest) {
  StoreFixture f;
  auto first = f.store->insert_connection(connection_draft("First"), true, {});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The touch gives last_used_at a value. Without it the field would be null before and after, and
  // the comparison at the end would prove nothing.
  ASSERT_TRUE(f.store->touch_connection(first->id).has_value());
  auto touched = f.store->get_connection(first->id);
  ASSERT_TRUE(touched.has_value());
  ASSERT_TRUE(touched->last_used_at.has_value());

  ConnectionDraft again = connection_draft("Renamed");
  // Reusing the id sends the second save into the conflict branch of the insert.
  again.id = first->id;
  again.config.database = "other";
  again.environment = Environment::staging;
  // The password flag goes from true to false, which shows that it is replaced with the rest and
  // does not stick once set.
  auto second = f.store->insert_connection(again, false, {});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->name, "Renamed");
  EXPECT_EQ(second->config.database, "other");
  EXPECT_EQ(second->environment, Environment::staging);
  EXPECT_FALSE(second->has_password);
  EXPECT_EQ(second->created_at, first->created_at);
  // The comparison is with `touched`, since `first` was read before the stamp existed.
  EXPECT_EQ(second->last_used_at, touched->last_used_at);
  // One row in the table shows that the save updated the connection and did not add a second one.
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM connections"), "1");
}

TEST(StoreConnections, GivenIdIsKeptAsItIs) {
  StoreFixture f;
  ConnectionDraft draft = connection_draft("Imported");
  // The spaces are the point: a name would lose them, while an id must come back byte for byte, or
  // later lookups with the caller's id would miss the row.
  draft.id = " imported-1 ";
  auto saved = f.store->insert_connection(draft, false, {});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved->id, " imported-1 ");
}

// A table of names with the form expected in the store, or nothing where the save must be refused.
// "é" takes two bytes in UTF-8, so 200 of them are 400 bytes and still pass: the limit counts
// characters. One more, 201, is refused. A name of spaces alone is empty after trimming.
TEST(StoreConnections, NamesAreCheckedAndNothingIsWrittenOnRefusal) {
  struct Case {
    const char* label;
    std::string name;
    std::optional<std::string> stored;  // absent: refused
  };
  const Case cases[] = {
      {"spaces around", "  Reports  ", "Reports"},
      {"200 two-byte characters", repeat("é", 200), repeat("é", 200)},
      {"201 two-byte characters", repeat("é", 201), std::nullopt},
      {"only spaces", "   ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own store, so the row count of 0 below is not disturbed by names accepted
    // earlier.
    StoreFixture f;
    auto saved = f.store->insert_connection(connection_draft(c.name), false, {});
    if (c.stored) {
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      EXPECT_EQ(saved->name, *c.stored);
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(saved.error().message, "Connection name must be 1–200 characters.");
      // The error alone would not show that the refusal came before the write; the empty table
      // does.
      EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM connections"), "0");
    }
  }
}

// The draft is wrong in two ways, with a blank name and a pool size of 0. The message tells which
// check ran first: were the name checked first, the answer would speak of the connection name.
TEST(StoreConnections, SettingsAreCheckedBeforeTheName) {
  StoreFixture f;
  ConnectionDraft draft = connection_draft("   ");
  draft.config.options.pool_size = 0;
  auto saved = f.store->insert_connection(draft, false, {});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(saved.error().message, "Pool size must be between 1 and 32.");
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM connections"), "0");
}

TEST(StoreConnections, FolderThatDoesNotExistStoresNothing) {
  StoreFixture f;
  // Creating a folder and deleting it again yields an id of the genuine form that no longer names
  // a row.
  auto folder = f.store->create_folder("Gone");
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(f.store->delete_folder(folder->id).has_value());
  ConnectionDraft draft = connection_draft("In a deleted folder");
  draft.folder_id = folder->id;
  auto saved = f.store->insert_connection(draft, false, {});
  ASSERT_FALSE(saved.has_value());
  // The kind is storage and not invalid_input, because no check in insert_connection looks at the
  // folder: SQLite refuses the row when the insert runs. SQLite enforces foreign keys only on
  // connections that have turned them on, so this also depends on the settings applied when the
  // store is opened.
  EXPECT_EQ(saved.error().kind, ErrorKind::storage);
  EXPECT_EQ(saved.error().message, "Local storage error: FOREIGN KEY constraint failed");
  EXPECT_EQ(f.raw().scalar("SELECT count(*) FROM connections"), "0");
}

// Covers both sides of the rule for unknown ids: a read reports not_found, while the five changes
// succeed and leave the rows as they were.
TEST(StoreConnections, UnknownIdIsNotFoundForGetAndHarmlessForChanges) {
  StoreFixture f;
  auto kept = f.store->insert_connection(connection_draft("Kept"), false, {});
  ASSERT_TRUE(kept.has_value());
  auto folder = f.store->create_folder("Kept folder");
  ASSERT_TRUE(folder.has_value());
  // The snapshot joins the fields a stray change could alter, giving "Kept0-" for a row that is no
  // favorite and was never touched. The coalesce is needed because joining text with null gives
  // null, which group_concat skips, so an untouched row would vanish from the snapshot.
  const std::string before = f.raw().scalar(
      "SELECT group_concat(name || favorite || coalesce(last_used_at, '-')) FROM connections");

  auto missing = f.store->get_connection("no-such-id");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "This connection no longer exists.");

  EXPECT_TRUE(f.store->set_favorite("no-such-id", true).has_value());
  EXPECT_TRUE(f.store->touch_connection("no-such-id").has_value());
  EXPECT_TRUE(f.store->delete_connection("no-such-id").has_value());
  EXPECT_TRUE(f.store->rename_folder("no-such-id", "Other").has_value());
  EXPECT_TRUE(f.store->delete_folder("no-such-id").has_value());
  EXPECT_EQ(f.raw().scalar(
                "SELECT group_concat(name || favorite || coalesce(last_used_at, '-')) "
                "FROM connections"),
            before);
  // The one folder still has its id and name, so neither the rename nor the delete reached it.
  EXPECT_EQ(f.store->list_folders().value(), (std::vector<Folder>{*folder}));
}

TEST(StoreConnections, FavoriteTouchAndDelete) {
  StoreFixture f;
  auto saved = f.store->insert_connection(connection_draft("PG"), false, {});
  ASSERT_TRUE(saved.has_value());

  // The flag is set and then cleared, so a statement that ignored its argument would fail one of
  // the two checks.
  ASSERT_TRUE(f.store->set_favorite(saved->id, true).has_value());
  EXPECT_TRUE(f.store->get_connection(saved->id)->favorite);
  ASSERT_TRUE(f.store->set_favorite(saved->id, false).has_value());
  EXPECT_FALSE(f.store->get_connection(saved->id)->favorite);

  // As with created_at, the stamp must lie between two clock readings, bounds included.
  std::int64_t before = current_time_ms();
  ASSERT_TRUE(f.store->touch_connection(saved->id).has_value());
  std::int64_t after = current_time_ms();
  auto touched = f.store->get_connection(saved->id);
  ASSERT_TRUE(touched->last_used_at.has_value());
  EXPECT_GE(*touched->last_used_at, before);
  EXPECT_LE(*touched->last_used_at, after);

  ASSERT_TRUE(f.store->delete_connection(saved->id).has_value());
  // delete_connection does not say whether a row was removed, so the lookup has to show it.
  EXPECT_EQ(f.store->get_connection(saved->id).error().kind, ErrorKind::not_found);
}

TEST(StoreConnections, ListIsByNameWithoutAsciiCase) {
  StoreFixture f;
  // The names go in unsorted and in mixed case. Plain byte order would put "Beta" before "alpha",
  // as capitals come before small letters in ASCII.
  for (const char* name : {"gamma", "Ärger", "Beta", "alpha"}) {
    ASSERT_TRUE(f.store->insert_connection(connection_draft(name), false, {}).has_value());
  }
  auto all = f.store->list_connections();
  ASSERT_TRUE(all.has_value()) << all.error().message;
  std::vector<std::string> names;
  for (const SavedConnection& c : *all) names.push_back(c.name);
  // Only A to Z fold; the two-byte Ä sorts by its bytes, after every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma", "Ärger"}));
}

// An empty table is a success with an empty list, unlike a lookup by id, which fails when it finds
// nothing.
TEST(StoreConnections, EmptyTableListsNothing) {
  StoreFixture f;
  auto all = f.store->list_connections();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

TEST(StoreConnections, RowWithBrokenSettingsFailsTheWholeList) {
  StoreFixture f;
  ASSERT_TRUE(f.store->insert_connection(connection_draft("Good"), false, {}).has_value());
  // The row is written directly because insert_connection produces the config text itself and
  // would not store a broken one. This JSON breaks off after "host":, with neither a value nor a
  // closing brace.
  f.raw().exec(
      "INSERT INTO connections (id, name, environment, config, created_at) "
      "VALUES ('bad', 'Bad', 'Local', '{\"engine\":\"postgres\",\"host\":', 1)");

  auto all = f.store->list_connections();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind, ErrorKind::storage);
  // Only the start of the message is compared: it names the column at fault, and the detail after
  // it is left open.
  EXPECT_TRUE(all.error().message.starts_with("Local storage error: column config (5) "))
      << all.error().message;
  auto one = f.store->get_connection("bad");
  ASSERT_FALSE(one.has_value());
  // The list and the single lookup read rows through the same function, so the same broken row
  // gives the same message.
  EXPECT_EQ(one.error().message, all.error().message);
}

// Three folders get the positions 1, 2 and 3, the first from an empty table. Renaming the first
// must change its name and nothing else.
TEST(StoreFolders, PositionsGrowAndRenamingKeepsThem) {
  StoreFixture f;
  auto a = f.store->create_folder("  Work ");
  auto b = f.store->create_folder("Home");
  auto c = f.store->create_folder("Archive");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(testing::is_uuid_v4(a->id));
  EXPECT_EQ(a->name, "Work");
  ASSERT_TRUE(f.store->rename_folder(a->id, " Office ").has_value());

  EXPECT_EQ(f.raw().rows("SELECT name, position FROM folders ORDER BY position"),
            (std::vector<std::vector<std::string>>{{"Office", "1"}, {"Home", "2"}, {"Archive", "3"}}));
  auto listed = f.store->list_folders();
  ASSERT_TRUE(listed.has_value());
  // Sorted by name the list would be Archive, Home, Office, so this order shows that the position
  // comes first.
  EXPECT_EQ(*listed, (std::vector<Folder>{{a->id, "Office"}, {b->id, "Home"}, {c->id, "Archive"}}));
}

TEST(StoreFolders, EqualPositionsListByNameWithoutCase) {
  StoreFixture f;
  // Written directly, since create_folder gives each new folder a higher position and so never
  // makes a tie. "first" leads by its position 0 although its name would fall between "Beta" and
  // "zeta"; the other three share position 1 and are ordered by name.
  f.raw().exec(
      "INSERT INTO folders (id, name, position) VALUES ('3', 'zeta', 1), ('2', 'Beta', 1), "
      "('1', 'alpha', 1), ('0', 'first', 0)");
  auto listed = f.store->list_folders();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed,
            (std::vector<Folder>{{"0", "first"}, {"1", "alpha"}, {"2", "Beta"}, {"3", "zeta"}}));
}

// "synced" is unknown and goes in after the last folder, at position 2. The second upsert finds an
// existing id: the insert would have given it position 3, but it stays at 1 and only its name
// changes.
TEST(StoreFolders, UpsertAddsAtTheEndOrRenamesInPlace) {
  StoreFixture f;
  auto first = f.store->create_folder("First");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(f.store->upsert_folder({"synced", " From sync "}).has_value());
  ASSERT_TRUE(f.store->upsert_folder({first->id, "First renamed"}).has_value());
  EXPECT_EQ(f.raw().rows("SELECT id, name, position FROM folders ORDER BY position"),
            (std::vector<std::vector<std::string>>{{first->id, "First renamed", "1"},
                                                   {"synced", "From sync", "2"}}));
}

TEST(StoreFolders, NamesAreCheckedWithTheFolderLabel) {
  StoreFixture f;
  auto existing = f.store->create_folder("Existing");
  ASSERT_TRUE(existing.has_value());
  const std::string too_long = repeat("x", 201);
  std::vector<Result<void>> refused;
  auto created = f.store->create_folder("  ");
  // create_folder answers a Result<Folder>, so its error is carried over into a Result<void> to
  // let one loop check all three operations.
  refused.push_back(created ? Result<void>() : std::unexpected(created.error()));
  refused.push_back(f.store->rename_folder(existing->id, too_long));
  refused.push_back(f.store->upsert_folder({"new", ""}));
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // The index tells which operation failed: 0 is the create, 1 the rename and 2 the upsert.
    SCOPED_TRACE(i);
    ASSERT_FALSE(refused[i].has_value());
    EXPECT_EQ(refused[i].error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(refused[i].error().message, "Folder name must be 1–200 characters.");
  }
  // A single row with its old name shows that nothing was added and that the refused rename left
  // the folder alone.
  EXPECT_EQ(f.raw().rows("SELECT name FROM folders"),
            (std::vector<std::vector<std::string>>{{"Existing"}}));
}

TEST(StoreFolders, DeletingAFolderMovesItsConnectionsOut) {
  StoreFixture f;
  auto folder = f.store->create_folder("Team");
  ASSERT_TRUE(folder.has_value());
  ConnectionDraft draft = connection_draft("In team");
  draft.folder_id = folder->id;
  auto saved = f.store->insert_connection(draft, false, {});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // Confirms that the connection really was in the folder, as otherwise the null checked below
  // would say nothing.
  EXPECT_EQ(saved->folder_id, folder->id);

  ASSERT_TRUE(f.store->delete_folder(folder->id).has_value());
  auto after = f.store->get_connection(saved->id);
  // The connection must outlive its folder. If the delete took the folder's connections with it,
  // this lookup would answer not_found.
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->folder_id, std::nullopt);
  EXPECT_TRUE(f.store->list_folders()->empty());
}

}  // namespace
}  // namespace cv::store
