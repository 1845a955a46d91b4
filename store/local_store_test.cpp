// Opening the store file, its connection settings, and what the store does
// when the file, the disk or an operation fails: each failure has its fixed
// message and leaves what was stored intact.
#include "store/local_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "store/local_store_test_util.hpp"
#include "store/migrations.hpp"
#include "store/schema.hpp"

namespace cv::store {
namespace {

using testing::RawDb;
using testing::TempDir;
using testing::TmpfsMount;

// Turns a failed open into a test failure carrying its message and answers null, so callers assert
// on the pointer before using it.
std::unique_ptr<LocalStore> open_store(const std::string& path) {
  auto store = LocalStore::open(path);
  if (!store) {
    ADD_FAILURE() << store.error().message;
    return nullptr;
  }
  return std::move(*store);
}

// The one value of a single-row query run through the store.
Result<std::string> query_text(LocalStore& store, std::string_view sql) {
  return store.with_connection([&](Connection& db) -> Result<std::string> {
    auto statement = db.prepare(sql);
    // The error is handed on instead of asserted, so tests can check the failure itself. Compared
    // with a plain string, a failed result is unequal and fails the expectation.
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::string("no row");
    // The integer read is tried first and fails on any other type, which leads to the text read. A
    // count of 2 gives "2" and a journal mode gives "wal"; a NULL fails both reads, so queries
    // that may meet one wrap it in coalesce.
    if (auto number = statement->int64(0)) return std::to_string(*number);
    return statement->text(0);
  });
}

Result<void> exec(LocalStore& store, std::string_view sql) {
  return store.with_connection([&](Connection& db) { return db.exec(sql); });
}

TEST(LocalStore, AppliesTheConnectionSettings) {
  TempDir dir;
  auto store = open_store(dir.file(kStoreFileName));
  ASSERT_NE(store, nullptr);
  struct Case {
    const char* pragma;
    const char* value;
  };
  // The values are compared as text because query_text turns the integer settings into strings.
  const Case cases[] = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA synchronous", "1"},  // NORMAL
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout", "2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pragma);
    // These settings, apart from the journal mode, belong to the connection and not to the file,
    // so they have to be read through the store; a RawDb would show its own.
    auto value = query_text(*store, c.pragma);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(*value, c.value);
  }
}

TEST(LocalStore, DeletingAFolderKeepsItsConnections) {
  TempDir dir;
  auto store = open_store(dir.file(kStoreFileName));
  ASSERT_NE(store, nullptr);
  // Deleting the folder and keeping the connection depends on two things: the ON DELETE SET NULL
  // of the schema, and foreign_keys being on, without which folder_id would stay 'f1'.
  ASSERT_TRUE(exec(*store,
                   "INSERT INTO folders (id, name) VALUES ('f1', 'Work');"
                   "INSERT INTO connections (id, name, folder_id, environment, config, created_at) "
                   "VALUES ('c1', 'PG', 'f1', 'Local', '{}', 1);"
                   "DELETE FROM folders WHERE id = 'f1';")
                  .has_value());
  // A cleared folder_id is NULL, which query_text cannot read as text, so coalesce maps it to
  // 'none'.
  EXPECT_EQ(query_text(*store, "SELECT coalesce(folder_id, 'none') FROM connections "
                               "WHERE id = 'c1'"),
            "none");
}

TEST(LocalStore, DataDirectoryThatCannotBeMade) {
  TempDir dir;
  // A plain file stands where the path needs a folder, so making "app" beneath it fails for any
  // user, root included, which a permission test would not.
  testing::write_bytes(dir.file("plain-file"), "not a folder");
  auto store = LocalStore::open((dir.path() / "plain-file" / "app" / kStoreFileName).string());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, ErrorKind::storage);
  EXPECT_EQ(store.error().message, "Cannot create data directory: Not a directory");
}

TEST(LocalStore, FileThatIsNotADatabaseIsRefusedUntouched) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The damaged header has the length and shape of a real one but a different format digit. The
  // explicit 16 keeps the zero byte that ends it, and 4080 more bytes bring the file to 4096, the
  // same size as the first case.
  const Case cases[] = {
      {"text", std::string(4096, 'x')},
      {"short text", "my notes\n"},
      {"damaged header", std::string("SQLite format 2\0", 16) + std::string(4080, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file(kStoreFileName);
    testing::write_bytes(path, c.bytes);
    auto store = LocalStore::open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, ErrorKind::storage);
    EXPECT_EQ(store.error().message, "Local storage error: file is not a database");
    // Comparing every byte shows that the refusal came before any setting or migration wrote to
    // the file.
    EXPECT_EQ(testing::read_bytes(path), c.bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no journal files are left beside it";
  }
}

TEST(LocalStore, WritesToAReadOnlyConnectionFailAndKeepTheData) {
  TempDir dir;
  auto store = open_store(dir.file(kStoreFileName));
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(exec(*store, "INSERT INTO kv (key, value) VALUES ('k', '1')").has_value());
  // query_only makes SQLite refuse writes on this connection while reads go on working, so the
  // last check can use the same store.
  ASSERT_TRUE(exec(*store, "PRAGMA query_only = ON").has_value());

  auto write = exec(*store, "UPDATE kv SET value = '2' WHERE key = 'k'");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, ErrorKind::storage);
  EXPECT_EQ(write.error().message, "Local storage error: attempt to write a readonly database");
  EXPECT_EQ(query_text(*store, "SELECT value FROM kv WHERE key = 'k'"), "1");
}

TEST(LocalStore, FullDatabaseFailsTheWriteAndKeepsEarlierRows) {
  TempDir dir;
  auto store = open_store(dir.file(kStoreFileName));
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(exec(*store, "INSERT INTO kv (key, value) VALUES ('kept', 'yes')").has_value());
  // The limit is set to the pages already in use, so the file cannot grow by even one page. This
  // stages a full database without needing a small file system.
  auto pages = query_text(*store, "PRAGMA page_count");
  ASSERT_TRUE(pages.has_value());
  ASSERT_TRUE(exec(*store, "PRAGMA max_page_count = " + *pages).has_value());

  // The first row is tiny, while the second holds 100000 characters and needs new pages. The
  // failure therefore comes inside the transaction with 'small' already inserted, and the batch
  // stops before its COMMIT.
  auto write = exec(*store,
                    "BEGIN; INSERT INTO kv (key, value) VALUES ('small', 'a');"
                    "INSERT INTO kv (key, value) VALUES ('big', printf('%.*c', 100000, 'x'));"
                    "COMMIT;");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, ErrorKind::storage);
  EXPECT_EQ(write.error().message, "Local storage error: database or disk is full");

  // The failed batch's transaction is gone with it, so once there is room
  // again the store goes on with only what was committed.
  ASSERT_TRUE(exec(*store, "PRAGMA max_page_count = 1073741823").has_value());
  // If the transaction had survived, 'small' would be listed here too, since a connection sees its
  // own uncommitted rows.
  EXPECT_EQ(query_text(*store, "SELECT group_concat(key) FROM kv"), "kept");
  EXPECT_TRUE(exec(*store, "INSERT INTO kv (key, value) VALUES ('later', 'ok')").has_value());
  // The two rows are 'kept' and 'later'.
  EXPECT_EQ(query_text(*store, "SELECT count(*) FROM kv"), "2");
}

TEST(LocalStore, TransactionLeftOpenByAnOperationIsRolledBack) {
  TempDir dir;
  auto store = open_store(dir.file(kStoreFileName));
  ASSERT_NE(store, nullptr);
  auto failed = store->with_connection([](Connection& db) -> Result<void> {
    // The batch itself succeeds and leaves its transaction open; the operation then fails for a
    // reason SQLite knows nothing about. Cleaning up is thus left to with_connection.
    CV_TRY(db.exec("BEGIN; INSERT INTO kv (key, value) VALUES ('half', 'done')"));
    return std::unexpected(AppError::storage("Local storage error: stopped half-way"));
  });
  ASSERT_FALSE(failed.has_value());
  // Asked in a second operation, because the rollback is due when the first one ends. Inside the
  // first, in_transaction() would still be true.
  auto open_transaction =
      store->with_connection([](Connection& db) -> Result<bool> { return db.in_transaction(); });
  EXPECT_EQ(open_transaction, false);
  EXPECT_EQ(query_text(*store, "SELECT count(*) FROM kv"), "0");
}

TEST(LocalStore, OperationEndedByAnExceptionPoisonsTheStore) {
  TempDir dir;
  auto store = open_store(dir.file(kStoreFileName));
  ASSERT_NE(store, nullptr);
  // The exception must reach the caller unchanged, and the store must also remember that an
  // operation was cut short.
  EXPECT_THROW(store->with_connection([](Connection&) -> Result<void> {
    throw std::runtime_error("bug");
  }),
               std::runtime_error);
  // Even a query that touches no table is refused. The kind is internal, not storage, as SQLite
  // itself reported nothing.
  auto after = query_text(*store, "SELECT 1");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, ErrorKind::internal);
  EXPECT_EQ(after.error().message, "storage lock poisoned");
}

// Another process holding the write lock is waited for up to the busy
// timeout, then the write fails with the storage error.
TEST(LocalStore, LockedFileIsWaitedForThenRefused) {
  TempDir dir;
  std::string path = dir.file(kStoreFileName);
  auto store = open_store(path);
  ASSERT_NE(store, nullptr);
  RawDb other(path);
  // BEGIN IMMEDIATE takes the write lock at once, and leaving the transaction open holds it for
  // the whole wait below.
  other.exec("BEGIN IMMEDIATE; INSERT INTO kv (key, value) VALUES ('other', '1');");

  auto started = std::chrono::steady_clock::now();
  auto write = exec(*store, "INSERT INTO kv (key, value) VALUES ('mine', '1')");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message, "Local storage error: database is locked");
  // The busy timeout is 2000 ms; the bound sits 100 ms lower to allow for coarse sleeps and
  // timers. There is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  other.exec("ROLLBACK");
}

TEST(Statement, TypedReadsNameTheColumn) {
  TempDir dir;
  auto store = open_store(dir.file(kStoreFileName));
  ASSERT_NE(store, nullptr);
  auto checked = store->with_connection([](Connection& db) -> Result<void> {
    // One row with a text, a null and an integer column covers each mismatch. The aliases give the
    // errors a name to show.
    auto statement = db.prepare("SELECT 'x' AS label, NULL AS empty, 7 AS seven");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    EXPECT_EQ(statement->int64(0).error().message,
              "Local storage error: column label (0) holds text, expected an integer");
    EXPECT_EQ(statement->text(1).error().message,
              "Local storage error: column empty (1) holds null, expected text");
    // The row has columns 0 to 2, so 5 has no name to report and the message gives the index
    // alone.
    EXPECT_EQ(statement->text(5).error().message,
              "Local storage error: column index 5 is out of range");
    // The same null column that text() refuses is a plain empty optional here.
    EXPECT_EQ(statement->optional_text(1).value(), std::nullopt);
    EXPECT_EQ(statement->optional_int64(2).value(), 7);
    EXPECT_EQ(statement->boolean(2).value(), true);
    return {};
  });
  EXPECT_TRUE(checked.has_value()) << checked.error().message;
}

TEST(Statement, BoundTextKeepsEveryByte) {
  TempDir dir;
  auto store = open_store(dir.file(kStoreFileName));
  ASSERT_NE(store, nullptr);
  // The explicit length matters: built from the literal alone, the string would end at the zero
  // byte and hold just "a".
  const std::string value = std::string("a\0b ünï 😀", 13);
  auto round_trip = store->with_connection([&](Connection& db) -> Result<std::string> {
    auto insert = db.prepare("INSERT INTO kv (key, value) VALUES (?1, ?2)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    // The chain binds both parameters before running, and a failed bind would surface from run().
    CV_TRY(insert->bind(1, "k").bind(2, value).run());
    auto select = db.prepare("SELECT value FROM kv WHERE key = ?1");
    if (!select) return std::unexpected(std::move(select.error()));
    // Passing a std::string here and a literal above goes through two different bind overloads,
    // which must store the same key text.
    auto row = select->bind(1, std::string("k")).step();
    if (!row) return std::unexpected(std::move(row.error()));
    return select->text(0);
  });
  ASSERT_TRUE(round_trip.has_value()) << round_trip.error().message;
  EXPECT_EQ(*round_trip, value);
}

// The staged file-system failures below need a tmpfs of their own.

TEST(LocalStoreOnTmpfs, ReadOnlyFileSystemFailsAndKeepsTheFile) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  TempDir dir;
  // Declared after the folder so that it is destroyed first: the mount has to be gone before
  // TempDir removes the directory it covers.
  TmpfsMount mount(dir.path(), 4096);
  ASSERT_EQ(mount.error(), "");
  std::string current = dir.file("current.db");
  std::string old = dir.file("old.db");
  {
    // The inner scope closes the store before its bytes are read. Closing the last connection
    // moves the write-ahead log into the main file, so the copy taken below is complete.
    auto store = open_store(current);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(exec(*store, "INSERT INTO kv (key, value) VALUES ('k', 'current')").has_value());
  }
  {
    RawDb db(old);
    // Only the first step is applied, which leaves a version 1 file that any open must migrate,
    // and so write to.
    db.exec(migration_batch(kStoreMigrations[0]));
    db.exec("INSERT INTO kv (key, value) VALUES ('k', 'old')");
  }
  std::string current_bytes = testing::read_bytes(current);
  std::string old_bytes = testing::read_bytes(old);
  ASSERT_TRUE(mount.set_read_only(true));

  struct Case {
    const char* name;
    // The cases refer to the strings above instead of copying them, so those strings must outlive
    // the loop.
    const std::string& path;
    const std::string& bytes;
    const char* message;
  };
  const Case cases[] = {
      // A write-ahead file needs its shared-memory file beside it.
      {"current schema", current, current_bytes,
       "Local storage error: unable to open database file"},
      {"needs a migration", old, old_bytes,
       "Local storage error: attempt to write a readonly database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = LocalStore::open(c.path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().kind, ErrorKind::storage);
    EXPECT_EQ(store.error().message, c.message);
    EXPECT_EQ(testing::read_bytes(c.path), c.bytes);
  }

  // Write access comes back first, because reading a write-ahead file needs its shared-memory file
  // to be created.
  ASSERT_TRUE(mount.set_read_only(false));
  RawDb current_db(current);
  EXPECT_EQ(current_db.scalar("SELECT value FROM kv"), "current");
  RawDb old_db(old);
  // Still version 1: the refused migration did not move the number forward.
  EXPECT_EQ(old_db.scalar("PRAGMA user_version"), "1");
  EXPECT_EQ(old_db.scalar("SELECT value FROM kv"), "old");
}

// A disk that fills up during a migration fails the open; the file stays
// at its old version with its rows, and migrates once there is room.
TEST(LocalStoreOnTmpfs, FullDiskDuringMigrationLosesNothing) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  TempDir dir;
  // At 512 KiB the file system holds the small version 1 file, and filling up the rest takes
  // little time.
  TmpfsMount mount(dir.path(), 512);
  ASSERT_EQ(mount.error(), "");
  std::string path = dir.file(kStoreFileName);
  {
    RawDb db(path);
    db.exec(migration_batch(kStoreMigrations[0]));
    db.exec("INSERT INTO kv (key, value) VALUES ('k', 'kept')");
  }
  // Taken after RawDb has closed, so no later checkpoint or journal clean-up can change the file
  // under the comparison.
  std::string bytes = testing::read_bytes(path);
  {
    // Fill what is left of the file system.
    std::ofstream filler(dir.file("filler"), std::ios::binary);
    // Each block is flushed so that the full disk shows at once: a failed flush marks the stream
    // bad, and the next write ends the loop.
    std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }

  auto store = LocalStore::open(path);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, ErrorKind::storage);
  EXPECT_EQ(store.error().message, "Local storage error: database or disk is full");
  EXPECT_EQ(testing::read_bytes(path), bytes);

  // Removing the filler is the only change between the two opens, so the success of the second
  // shows that the first left a file that can still be migrated.
  std::filesystem::remove(dir.file("filler"));
  auto retried = LocalStore::open(path);
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  // The retry runs the remaining steps 2 and 3 in one open.
  EXPECT_EQ(query_text(**retried, "PRAGMA user_version"), "3");
  EXPECT_EQ(query_text(**retried, "SELECT value FROM kv WHERE key = 'k'"), "kept");
}

}  // namespace
}  // namespace cv::store
