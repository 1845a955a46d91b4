// Store files of every schema version are brought to the current schema,
// and files the migrations cannot handle fail without losing anything.
#include "store/migrations.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/local_store.hpp"
#include "store/local_store_test_util.hpp"
#include "store/schema.hpp"

namespace cv::store {
namespace {

using testing::RawDb;
using testing::TempDir;

// Columns (name type notnull default pk), foreign keys and index keys of
// every table, and the user_version: the schema as SQLite itself reports it.
std::string schema_dump(RawDb& db) {
  // The version heads the dump, so comparing two dumps also compares their versions.
  std::string out = "user_version " + db.scalar("PRAGMA user_version") + "\n";
  // Sorting by name makes the dump independent of the order in which tables were created. Leaving
  // out sqlite_ names hides SQLite's own tables, such as sqlite_sequence, which needs its own
  // check.
  for (const auto& table : db.rows(
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
           "ORDER BY name")) {
    out += "table " + table[0] + "\n";
    // Ordering by cid keeps the real column order, so a column in the wrong place shows as a
    // difference. The names come from the file's own schema and are spliced in as literals.
    for (const auto& column : db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                      "pragma_table_info('" + table[0] + "') ORDER BY cid")) {
      // For example "favorite INTEGER 1 0 0" reads as not null, default 0 and not part of the
      // primary key. A missing default prints as "NULL".
      out += "  " + column[0] + " " + column[1] + " " + column[2] + " " + column[3] + " " +
             column[4] + "\n";
    }
    for (const auto& key : db.rows("SELECT \"from\", \"table\", \"to\", on_delete FROM "
                                   "pragma_foreign_key_list('" + table[0] + "')")) {
      out += "  fk " + key[0] + " -> " + key[1] + "(" + key[2] + ") on delete " + key[3] + "\n";
    }
  }
  // The name filter also drops the automatic indexes that SQLite makes for primary keys.
  for (const auto& index : db.rows("SELECT name, tbl_name FROM sqlite_master WHERE type = "
                                   "'index' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    out += "index " + index[0] + " on " + index[1] + ":";
    // index_xinfo is used because it reports the sort direction, which index_info does not. It
    // also lists the row id that SQLite appends to the index, and key = 1 leaves that out.
    for (const auto& key : db.rows("SELECT name, \"desc\" FROM pragma_index_xinfo('" + index[0] +
                                   "') WHERE key = 1 ORDER BY seqno")) {
      out += " " + key[0] + (key[1] == "1" ? " desc" : "");
    }
    out += "\n";
  }
  return out;
}

// The expected dump, compared as one string, so a new migration step has to be reflected here
// exactly. ssh_secrets stands last in its table because ALTER TABLE adds columns at the end; a
// schema written from scratch must keep that order to match.
constexpr std::string_view kCurrentSchema =
    "user_version 3\n"
    "table connections\n"
    "  id TEXT 0 NULL 1\n"
    "  name TEXT 1 NULL 0\n"
    "  folder_id TEXT 0 NULL 0\n"
    "  environment TEXT 1 NULL 0\n"
    "  favorite INTEGER 1 0 0\n"
    "  config TEXT 1 NULL 0\n"
    "  has_password INTEGER 1 0 0\n"
    "  created_at INTEGER 1 NULL 0\n"
    "  last_used_at INTEGER 0 NULL 0\n"
    "  ssh_secrets TEXT 1 '[]' 0\n"
    "  fk folder_id -> folders(id) on delete SET NULL\n"
    "table folders\n"
    "  id TEXT 0 NULL 1\n"
    "  name TEXT 1 NULL 0\n"
    "  position INTEGER 1 0 0\n"
    "table history\n"
    "  id INTEGER 0 NULL 1\n"
    "  connection_id TEXT 0 NULL 0\n"
    "  connection_name TEXT 1 NULL 0\n"
    "  database TEXT 1 NULL 0\n"
    "  sql TEXT 1 NULL 0\n"
    "  executed_at INTEGER 1 NULL 0\n"
    "  duration_ms INTEGER 1 NULL 0\n"
    "  status TEXT 1 NULL 0\n"
    "  rows INTEGER 0 NULL 0\n"
    "  error TEXT 0 NULL 0\n"
    "table kv\n"
    "  key TEXT 0 NULL 1\n"
    "  value TEXT 1 NULL 0\n"
    "table scripts\n"
    "  id TEXT 0 NULL 1\n"
    "  name TEXT 1 NULL 0\n"
    "  sql TEXT 1 NULL 0\n"
    "  connection_id TEXT 0 NULL 0\n"
    "  created_at INTEGER 1 NULL 0\n"
    "  updated_at INTEGER 1 NULL 0\n"
    "  folder TEXT 0 NULL 0\n"
    "  tags TEXT 1 '[]' 0\n"
    "  pinned INTEGER 1 0 0\n"
    "table snippets\n"
    "  id TEXT 0 NULL 1\n"
    "  name TEXT 1 NULL 0\n"
    "  prefix TEXT 1 NULL 0\n"
    "  body TEXT 1 NULL 0\n"
    "  updated_at INTEGER 1 NULL 0\n"
    "index history_connection on history: connection_id id desc\n"
    "index history_executed_at on history: executed_at desc\n";

// A file as an older release left it: the steps up to `version` applied.
void write_file_at_version(const std::string& path, std::int64_t version) {
  RawDb db(path);
  for (const MigrationStep& step : kStoreMigrations) {
    // Uses the same batches as the real migration, so each one also sets user_version. For version
    // 2 this runs steps 1 and 2 and leaves the file at 2.
    if (step.version <= version) db.exec(migration_batch(step));
  }
}

TEST(MigrationBatch, WrapsTheStepInItsTransaction) {
  // Index 1 holds the step for version 2, as the list starts at version 1. The doubled semicolon
  // is the step's own followed by the one from the format.
  EXPECT_EQ(migration_batch(kStoreMigrations[1]),
            "BEGIN; ALTER TABLE connections ADD COLUMN ssh_secrets TEXT NOT NULL DEFAULT '[]';; "
            "PRAGMA user_version = 2; COMMIT;");
}

TEST(Migrations, NewFileInMissingFoldersGetsTheWholeSchema) {
  TempDir dir;
  // None of the folders a, b and c exists yet, so opening has to create the whole chain before
  // SQLite can create the file.
  std::string path = (dir.path() / "a" / "b" / "c" / kStoreFileName).string();
  auto store = LocalStore::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  // This resets the unique_ptr inside the result, destroying the store and closing its connection
  // before the file is inspected.
  store->reset();
  RawDb db(path);
  EXPECT_EQ(schema_dump(db), kCurrentSchema);
  // AUTOINCREMENT keeps history ids growing after deletes.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");
}

// Every older version ends with exactly the schema of a new file, and the
// rows it had get the defaults of the added columns.
TEST(Migrations, OlderFilesReachTheCurrentSchemaAndKeepTheirRows) {
  // Each version gets a folder of its own, so the second round does not find the file migrated by
  // the first.
  for (std::int64_t version : {1, 2}) {
    SCOPED_TRACE("version " + std::to_string(version));
    TempDir dir;
    std::string path = dir.file(kStoreFileName);
    write_file_at_version(path, version);
    {
      RawDb db(path);
      // Names no column that a later step adds, so one batch works on both versions and the added
      // columns must be filled from their defaults.
      db.exec("INSERT INTO folders (id, name, position) VALUES ('f1', 'Work', 1);"
              "INSERT INTO connections (id, name, folder_id, environment, config, created_at) "
              "VALUES ('c1', 'Local PG', 'f1', 'Production', '{}', 1700000000000);"
              "INSERT INTO scripts (id, name, sql, created_at, updated_at) "
              "VALUES ('s1', 'Report', 'SELECT 1', 1, 2);"
              "INSERT INTO history (connection_name, database, sql, executed_at, duration_ms, "
              "status) VALUES ('Local PG', 'postgres', 'SELECT 1', 5, 1, 'ok');"
              "INSERT INTO kv (key, value) VALUES ('settings', '{\"theme\":\"dark\"}');");
      // Makes sure the file really starts at the old version; otherwise the open below would have
      // nothing to migrate and the test would prove little.
      EXPECT_EQ(db.scalar("PRAGMA user_version"), std::to_string(version));
    }
    auto store = LocalStore::open(path);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    store->reset();

    RawDb db(path);
    EXPECT_EQ(schema_dump(db), kCurrentSchema);
    // The final "[]" is the default of ssh_secrets, a column added by step 2. favorite and
    // has_password show 0 because the insert left them out.
    EXPECT_EQ(db.rows("SELECT id, name, folder_id, environment, favorite, config, has_password, "
                      "created_at, last_used_at, ssh_secrets FROM connections"),
              (std::vector<std::vector<std::string>>{{"c1", "Local PG", "f1", "Production", "0",
                                                       "{}", "0", "1700000000000", "NULL",
                                                       "[]"}}));
    // A nullable folder stays NULL, while tags and pinned are not null and so take their defaults,
    // '[]' and 0.
    EXPECT_EQ(db.rows("SELECT id, folder, tags, pinned, sql FROM scripts"),
              (std::vector<std::vector<std::string>>{{"s1", "NULL", "[]", "0", "SELECT 1"}}));
    EXPECT_EQ(db.scalar("SELECT sql FROM history"), "SELECT 1");
    EXPECT_EQ(db.scalar("SELECT value FROM kv WHERE key = 'settings'"), "{\"theme\":\"dark\"}");
  }
}

TEST(Migrations, CurrentFileOpensAgainUnchanged) {
  TempDir dir;
  std::string path = dir.file(kStoreFileName);
  // The store is a temporary that is destroyed at the end of this statement, so the file is
  // already closed when RawDb opens it.
  ASSERT_TRUE(LocalStore::open(path).has_value());
  std::string before;
  {
    RawDb db(path);
    // There is no column list, so the five values rely on the order id, name, prefix, body,
    // updated_at.
    db.exec("INSERT INTO snippets VALUES ('n1', 'Select', 'sel', 'SELECT * FROM', 9)");
    before = schema_dump(db);
  }
  auto again = LocalStore::open(path);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  again->reset();
  RawDb db(path);
  // The dump includes the version, so this also shows that no step ran a second time.
  EXPECT_EQ(schema_dump(db), before);
  EXPECT_EQ(db.scalar("SELECT body FROM snippets WHERE id = 'n1'"), "SELECT * FROM");
}

// A newer release's file is opened as it is; nothing is downgraded.
TEST(Migrations, NewerVersionIsLeftAlone) {
  TempDir dir;
  std::string path = dir.file(kStoreFileName);
  {
    RawDb db(path);
    // The file has none of the store's tables. If any step ran, it would add tables or fail, and
    // either would show.
    db.exec("CREATE TABLE future (x INTEGER); INSERT INTO future VALUES (42);"
            "PRAGMA user_version = 7;");
  }
  std::string before;
  {
    RawDb db(path);
    before = schema_dump(db);
  }
  auto store = LocalStore::open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  // Closed before the second dump, so that it reads what the store finally left in the file.
  store->reset();
  RawDb db(path);
  EXPECT_EQ(schema_dump(db), before);
  EXPECT_EQ(db.scalar("SELECT x FROM future"), "42");
}

TEST(Migrations, NegativeVersionFailsToOpen) {
  TempDir dir;
  std::string path = dir.file(kStoreFileName);
  {
    RawDb db(path);
    // The table and its row stand for data that must outlive the refusal.
    db.exec("CREATE TABLE kept (x INTEGER); INSERT INTO kept VALUES (1); PRAGMA user_version = -1;");
  }
  auto store = LocalStore::open(path);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, ErrorKind::storage);
  EXPECT_EQ(store.error().message, "Local storage error: schema version -1 is out of range");
  RawDb db(path);
  // The refused version is left as found, not reset to 0, which would make the next open migrate
  // the file.
  EXPECT_EQ(db.scalar("PRAGMA user_version"), "-1");
  EXPECT_EQ(db.scalar("SELECT x FROM kept"), "1");
}

// A step that cannot apply stops the open; the file keeps the version and
// the rows of the last step that committed, none of the failed step's
// statements stays applied, and later steps are not tried.
TEST(Migrations, FailingStepKeepsTheLastCommittedVersion) {
  struct Case {
    const char* name;
    const char* prepare;  // run on a version 2 file
    const char* message;
  };
  // Both cases collide with step 3 on a version 2 file. The first already has the folder column,
  // so the step's opening statement fails. The second lets that statement succeed and fails on
  // creating snippets, so earlier changes have to be undone.
  const Case cases[] = {
      {"first statement fails", "ALTER TABLE scripts ADD COLUMN folder TEXT;",
       "Local storage error: duplicate column name: folder"},
      {"a later statement fails",
       "CREATE TABLE snippets (id TEXT PRIMARY KEY, text TEXT);",
       "Local storage error: table snippets already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file(kStoreFileName);
    write_file_at_version(path, 2);
    {
      RawDb db(path);
      db.exec(c.prepare);
      // Inserted after the colliding change, and without naming folder, so that the same row fits
      // both cases.
      db.exec("INSERT INTO scripts (id, name, sql, created_at, updated_at) "
              "VALUES ('s1', 'Report', 'SELECT 1', 1, 2);");
    }
    auto store = LocalStore::open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, ErrorKind::storage);
    EXPECT_EQ(store.error().message, c.message);

    RawDb db(path);
    EXPECT_EQ(db.scalar("PRAGMA user_version"), "2");
    EXPECT_EQ(db.scalar("SELECT name FROM scripts WHERE id = 's1'"), "Report");
    // folder is left out of the list because the first case adds that column itself; tags and
    // pinned can only come from step 3.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_table_info('scripts') WHERE name IN "
                        "('tags', 'pinned')"),
              "0");
    // This index is not in a version 2 file, so finding it would mean that part of step 3 had
    // stayed applied.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'history_connection'"),
              "0");
  }
}

}  // namespace
}  // namespace cv::store
