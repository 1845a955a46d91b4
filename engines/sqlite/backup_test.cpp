// Online backup and restore: what is copied, progress, cancel, locks and
// refusals.
#include "engines/sqlite/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/sqlite/session.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite {
namespace {

using testing::TempDirTest;

// Test double for a job: it keeps each progress report and owns the flag that can stop the job.
// The flag is shared, so a test can set it from inside its own callback while the engine still
// holds it.
struct Recorder {
  std::vector<TransferProgress> reports;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The callback captures this, so the Recorder must stay alive and in place until the job has
  // returned.
  JobContext job() {
    return JobContext{cancel, [this](const TransferProgress& p) { reports.push_back(p); }};
  }
};

// Reads the first column of the first row through a fresh connection, so a test sees what is in
// the file and not what the session remembers. "<error>" stands for a failed open, a failed
// statement or no row, and "<null>" for SQL NULL, which keeps both apart from an empty text.
std::string one_value(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // Read-only without the create flag: a missing file gives "<error>" and is not made by the check
  // itself.
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string out = "<error>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    // The text belongs to the statement, so it is copied into out before the finalize below.
    const auto* text = sqlite3_column_text(stmt, 0);
    out = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  // Finalize comes first, because sqlite3_close refuses a connection that still has an open
  // statement. A null statement is allowed here.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

class BackupTest : public TempDirTest {
 protected:
  // A database of `rows` rows with 4096-byte pages.
  std::shared_ptr<SqliteSession> filled(int rows, std::string_view name = "source.db") {
    // The page size must be set before the first table is written. Two blobs of 3000 bytes do not
    // fit in one page of 4096, so each row takes a leaf page of its own and the row count steers
    // the page count: 900 rows make a little over 900 pages.
    return session_with(fmt::format(
                            "PRAGMA page_size = 4096; CREATE TABLE t(x BLOB);"
                            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c "
                            "WHERE i < {}) INSERT INTO t SELECT zeroblob(3000) FROM c;",
                            rows),
                        name);
  }
};

TEST_F(BackupTest, BacksUpMainWithProgressPerStep) {
  auto session = filled(900);
  // The expected size comes from SQLite's own count, so the test does not depend on how many inner
  // pages the table needs.
  const std::uint64_t pages =
      std::stoull(one_value(path("source.db"), "PRAGMA page_count"));
  // The bounds make the step count certain: more than 768 and at most 1024 pages means three full
  // steps of 256 and a last one with the rest.
  ASSERT_GT(pages, 768u);
  ASSERT_LE(pages, 1024u);
  Recorder recorder;
  Result<std::uint64_t> bytes = session->backup_to("", path("copy.db"), recorder.job());
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, pages * 4096);
  ASSERT_EQ(recorder.reports.size(), 4u);
  // Reports hold the running total after each step, not the size of the step. With 905 pages, say,
  // the last one reads "Page 905 of 905" with 905 * 4096 = 3706880 bytes, while the first has 256
  // * 4096 = 1048576.
  const std::uint64_t done[] = {256, 512, 768, pages};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The copy works on pages and knows nothing of rows, so the row counter stays at zero.
    EXPECT_EQ(recorder.reports[i].rows, 0u);
    EXPECT_EQ(recorder.reports[i].bytes, done[i] * 4096);
    EXPECT_EQ(recorder.reports[i].total_bytes, pages * 4096);
    EXPECT_EQ(recorder.reports[i].detail, fmt::format("Page {} of {}", done[i], pages));
  }
  EXPECT_EQ(one_value(path("copy.db"), "SELECT count(*) FROM t"), "900");
}

// A copy opened through a folder's descriptor goes on in that folder when
// the folder is renamed and a link to another put at its name mid-copy:
// SQLite names the files it opens later by the path it resolved at the
// start, so it keeps none beside the copy.
TEST_F(BackupTest, ACopyThroughAHeldFolderMakesNoFileByItsNameLater) {
  // The size matters: the copy needs several steps, so work is still left when the first report
  // swaps the folder.
  auto session = filled(900);
  const std::filesystem::path chosen = path("chosen");
  const std::filesystem::path moved = path("moved");
  const std::filesystem::path elsewhere = path("elsewhere");
  std::filesystem::create_directories(chosen);
  std::filesystem::create_directories(elsewhere);
  // The descriptor stands for the directory itself and not for its name, so the path through
  // /proc/self/fd still leads there after the rename.
  const int folder = ::open(chosen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  bool swapped = false;
  // The job carries no cancel flag at all, so backup_to has to accept a null one.
  JobContext job{nullptr, [&](const TransferProgress&) {
                   // Only the first report swaps the folders. A second rename would find the link
                   // at that name and move it instead.
                   if (std::exchange(swapped, true)) return;
                   std::filesystem::rename(chosen, moved);
                   std::filesystem::create_directory_symlink(elsewhere, chosen);
                 }};
  Result<std::uint64_t> bytes =
      session->backup_to("", fmt::format("/proc/self/fd/{}/copy.db", folder), job);
  ::close(folder);
  // Without this check the test could pass though the swap never took place.
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(bytes) << bytes.error().message;
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(moved)) beside.push_back(entry.path().filename());
  // An exact list, so a journal left beside the copy would fail the test as surely as a missing
  // copy.
  EXPECT_EQ(beside, std::vector<std::string>{"copy.db"});
  // A file opened by the folder's old name would have followed the link and ended up here.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_EQ(one_value((moved / "copy.db").string(), "SELECT count(*) FROM t"), "900");
}

// Even with nothing to copy, the job reports once, so a caller waiting for progress hears
// something. The name of two blanks also checks that a blank name means main.
TEST_F(BackupTest, AnEmptyDatabaseTakesOneStep) {
  auto session = open_session(path("empty.db"));
  Recorder recorder;
  Result<std::uint64_t> bytes = session->backup_to("  ", path("copy.db"), recorder.job());
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(recorder.reports.size(), 1u);
}

TEST_F(BackupTest, AnAttachedDatabaseBecomesTheCopysMain) {
  auto session = filled(3);
  exec_file(path("aux.db"), "CREATE TABLE only_aux(x); INSERT INTO only_aux VALUES ('a');");
  // The attachment exists only on the session's connection, so backup_to has to find the schema
  // there and cannot just open the main file again.
  ASSERT_TRUE(session->execute("ATTACH '" + path("aux.db") + "' AS aux", {}, 1, 0));
  exec_file(path("copy.db"), "CREATE TABLE old(x)");  // replaced as a whole
  Recorder recorder;
  ASSERT_TRUE(session->backup_to("aux", path("copy.db"), recorder.job()));
  // The name has no schema in front, so the row is found because the attached database has become
  // the main one of the copy.
  EXPECT_EQ(one_value(path("copy.db"), "SELECT x FROM only_aux"), "a");
  // "0" proves that the earlier content was replaced and not merged. An unreadable copy would give
  // "<error>" instead.
  EXPECT_EQ(one_value(path("copy.db"), "SELECT count(*) FROM sqlite_master WHERE name = 'old'"),
            "0");
}

TEST_F(BackupTest, ANameWithAQuoteReachesSqliteQuoted) {
  auto session = filled(1);
  exec_file(path("q.db"), "CREATE TABLE q(x);");
  // In SQL the quote inside the name is doubled, so the schema is really called a"b. The call
  // below passes that plain name and leaves the quoting to the engine.
  ASSERT_TRUE(session->execute("ATTACH '" + path("q.db") + "' AS \"a\"\"b\"", {}, 1, 0));
  Recorder recorder;
  Result<std::uint64_t> bytes = session->backup_to("a\"b", path("copy.db"), recorder.job());
  ASSERT_TRUE(bytes) << bytes.error().message;
  // The file q.db holds one object, so the first catalog row tells the sources apart: a copy of
  // main by mistake would answer "t".
  EXPECT_EQ(one_value(path("copy.db"), "SELECT name FROM sqlite_master"), "q");
  Result<std::uint64_t> unknown = session->backup_to("nope", path("copy2.db"), recorder.job());
  ASSERT_FALSE(unknown);
}

TEST_F(BackupTest, CancelStopsBeforeTheNextStepAndLeavesNoCopy) {
  auto session = filled(900);
  Recorder recorder;
  // The flag goes up during the first report, after 256 of more than 900 pages. The job must see
  // it before its second step, hence exactly one report below.
  JobContext job{recorder.cancel, [&](const TransferProgress& p) {
                   recorder.reports.push_back(p);
                   recorder.cancel->store(true);
                 }};
  Result<std::uint64_t> bytes = session->backup_to("main", path("copy.db"), job);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(bytes.error().message, "The transfer was cancelled.");
  EXPECT_EQ(recorder.reports.size(), 1u);
  // The unfinished copy was rolled back in the destination.
  EXPECT_EQ(one_value(path("copy.db"), "SELECT count(*) FROM sqlite_master"), "0");

  // A flag that is up before the start must stop the job ahead of its first step, so no report
  // arrives at all.
  recorder.cancel->store(true);
  recorder.reports.clear();
  ASSERT_FALSE(session->backup_to("main", path("copy3.db"), recorder.job()));
  EXPECT_TRUE(recorder.reports.empty());
}

TEST_F(BackupTest, RestoreReplacesTheDatabaseAndOtherConnectionsSeeIt) {
  auto session = session_with("CREATE TABLE mine(x); INSERT INTO mine VALUES (1);", "target.db");
  exec_file(path("backup.db"), "CREATE TABLE theirs(y); INSERT INTO theirs VALUES ('restored');");
  Recorder recorder;
  Result<FileRestore> restored = session->restore_from("", path("backup.db"), recorder.job());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_GT(restored->bytes, 0u);
  // The count covers what the backup brought in: its one table, theirs.
  EXPECT_EQ(restored->objects, 1u);
  EXPECT_FALSE(recorder.reports.empty());
  // The session is not reopened: its own connection must notice the new schema and read the
  // restored row.
  Result<StatementResult> read = session->execute("SELECT y FROM theirs", {}, 10, 0);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->page->rows[0][0], Cell::text("restored"));
  EXPECT_EQ(session->list_children(testing::ref(ObjectKind::database, "main", "main"))->size(), 1u);
  // The old table must be gone, since a restore replaces the whole database and merges nothing.
  EXPECT_FALSE(session->execute("SELECT * FROM mine", {}, 10, 0));
}

// A database in WAL mode takes a backup of another page size: it restores
// whole, and the database stays in WAL mode at its own page size.
// A backup left in WAL mode (a `.backup` or VACUUM INTO of a WAL database)
// keeps that mode in its header, and a copy in WAL mode takes no new page size.
TEST_F(BackupTest, ABackupOfAnotherPageSizeRestoresIntoADatabaseInWalMode) {
  // The sizes lie on both sides of the target's 4096, up to 65536, the largest SQLite allows, and
  // the backups carry different journal modes in their headers.
  for (const auto& [page_size, source_mode] : std::vector<std::pair<int, std::string>>{
           {8192, "DELETE"}, {65536, "DELETE"}, {1024, "DELETE"}, {1024, "WAL"}, {8192, "WAL"}, {2048, "TRUNCATE"}}) {
    SCOPED_TRACE(fmt::format("{} {}", page_size, source_mode));
    const std::string target = fmt::format("wal{}{}.db", page_size, source_mode);
    // The page size comes before the journal mode, because a database in WAL mode can no longer
    // change it.
    exec_file(path(target), "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE keep(x); "
                            "INSERT INTO keep VALUES (1);");
    auto session = open_session(path(target), /*read_only=*/false);
    const std::string backup = fmt::format("paged{}{}.db", page_size, source_mode);
    // The blobs are random, so the content differs in each run. The index gives integrity_check
    // something to compare with the table after the pages have been laid out anew.
    exec_file(path(backup), fmt::format("PRAGMA page_size = {}; PRAGMA journal_mode = {}; CREATE TABLE p(a, b BLOB); "
                                        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
                                        "INSERT INTO p SELECT i, randomblob(500) FROM c; CREATE INDEX pa ON p(a);",
                                        page_size, source_mode));
    // A fingerprint taken from the backup before the restore: count, sum of keys, total blob
    // length and the largest blob. For 300 rows it starts "300:45150:150000:", since 1 + ... + 300
    // = 45150 and 300 * 500 = 150000.
    const std::string want = one_value(path(backup), "SELECT count(*) || ':' || sum(a) || ':' || "
                                                     "sum(length(b)) || ':' || hex(max(b)) FROM p");
    Recorder recorder;
    Result<FileRestore> restored = session->restore_from("main", path(backup), recorder.job());
    ASSERT_TRUE(restored) << restored.error().message;
    Result<StatementResult> read = session->execute(
        "SELECT count(*) || ':' || sum(a) || ':' || sum(length(b)) || ':' || hex(max(b)) FROM p", {}, 10, 0);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->page->rows[0][0], Cell::text(want));
    // The target's former table is gone although the pages could not be copied one for one.
    EXPECT_FALSE(session->execute("SELECT * FROM keep", {}, 10, 0));
    Result<StatementResult> mode = session->execute("PRAGMA main.journal_mode", {}, 10, 0);
    ASSERT_TRUE(mode) << mode.error().message;
    // The mode must be the target's own, also after a backup whose header says DELETE or TRUNCATE.
    EXPECT_EQ(mode->page->rows[0][0], Cell::text("wal"));
    Result<StatementResult> checked = session->execute("PRAGMA main.integrity_check", {}, 10, 0);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->page->rows[0][0], Cell::text("ok"));
  }
}

TEST_F(BackupTest, ABackupCutShortOrDamagedIsRefusedAndTheDatabaseKept) {
  auto session = session_with("CREATE TABLE mine(x); INSERT INTO mine VALUES (1);", "target.db");
  exec_file(path("whole.db"),
            "PRAGMA page_size = 4096; CREATE TABLE t(x BLOB);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
            "INSERT INTO t SELECT zeroblob(3000) FROM c;");
  // The intact length is the base for the cuts below. It is a multiple of the page size of 4096.
  const std::uintmax_t whole = std::filesystem::file_size(path("whole.db"));
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
    std::string says;
  };
  // Junk bytes written over the file from `at` on, `size` of them.
  const auto overwritten = [](std::streamoff at, std::size_t size) {
    // Captured by value, because at and size are gone once the outer lambda has returned.
    return [=](const std::string& file) {
      // Opening for reading and writing keeps the rest of the file. With out alone the stream
      // would empty it first.
      std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(at);
      const std::string junk(size, '\xAB');
      out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    };
  };
  // Half the length is a multiple of 2048, so 1000 more ends 1000 or 3048 bytes into a page and
  // never on a boundary. Taking 1000 off the end leaves 3096 bytes of the last page. The first
  // overwrite hits exactly page two, bytes 4096 to 8191; the second covers bytes 100 to 4095, all
  // of page one after its header.
  const Case cases[] = {
      {"cut in the middle", [&](const std::string& file) { std::filesystem::resize_file(file, whole / 2); },
       "is cut short"},
      {"cut inside a page",
       [&](const std::string& file) { std::filesystem::resize_file(file, whole / 2 + 1000); }, "is cut short"},
      {"cut inside its last page",
       [&](const std::string& file) { std::filesystem::resize_file(file, whole - 1000); }, "is cut short"},
      {"a page overwritten", overwritten(4096, 4096), "is a damaged SQLite database"},
      // The header stays sound; the catalog's page after it is garbage.
      {"the catalog's page overwritten", overwritten(100, 3996), "is a damaged SQLite database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("spoilt.db");
    // Each case starts from a fresh intact copy under the same name, so no damage carries over
    // from the case before.
    std::filesystem::copy_file(path("whole.db"), file, std::filesystem::copy_options::overwrite_existing);
    c.spoil(file);
    Recorder recorder;
    Result<FileRestore> restored = session->restore_from("main", file, recorder.job());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind, ErrorKind::invalid_input);
    EXPECT_NE(restored.error().message.find(c.says), std::string::npos) << restored.error().message;
    EXPECT_NE(restored.error().message.find("nothing was changed"), std::string::npos) << restored.error().message;
    EXPECT_EQ(restored.error().action, "Restore a complete copy of the backup.");
    // No report means that the refusal came before the first page was copied.
    EXPECT_TRUE(recorder.reports.empty());
    Result<StatementResult> kept = session->execute("SELECT x FROM mine", {}, 10, 0);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->page->rows.size(), 1u);
    // A second connection looks at the file itself, since the session alone could be answering
    // from its cache.
    EXPECT_EQ(one_value(path("target.db"), "PRAGMA integrity_check"), "ok");
  }
  // The whole copy restores.
  Recorder recorder;
  // The counterpart to the cases: the same file without damage is accepted, so the refusals come
  // from the damage and not from the way the file was built.
  Result<FileRestore> restored = session->restore_from("main", path("whole.db"), recorder.job());
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(one_value(path("target.db"), "SELECT count(*) FROM t"), "200");
}

// A backup in WAL mode, damaged or whole, is read where it lies: no -wal or
// -shm file is left beside it.
TEST_F(BackupTest, ACheckedBackupInWalModeGetsNoFilesBesideIt) {
  auto session = session_with("CREATE TABLE mine(x); INSERT INTO mine VALUES (1);", "target.db");
  exec_file(path("wal.db"),
            "PRAGMA page_size = 4096; PRAGMA journal_mode = WAL; CREATE TABLE t(x BLOB);"
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20) "
            "INSERT INTO t SELECT zeroblob(3000) FROM c;");
  // The last connection to close moves the log into the database and removes it. Without this
  // check, a -wal file found later might not come from the restore, and the plain file copy below
  // might lack rows.
  ASSERT_FALSE(std::filesystem::exists(path("wal.db-wal")));
  std::filesystem::copy_file(path("wal.db"), path("spoilt.db"));
  {
    // The stream lives in its own block, so the junk is flushed and the file closed before the
    // restore reads it.
    std::fstream out(path("spoilt.db"), std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(4096);
    const std::string junk(4096, '\xAB');
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // The damaged file goes first, while the target still holds its own table. The whole one then
  // replaces it, which the count after the loop confirms.
  for (const char* file : {"spoilt.db", "wal.db"}) {
    SCOPED_TRACE(file);
    Recorder recorder;
    Result<FileRestore> restored = session->restore_from("main", path(file), recorder.job());
    EXPECT_EQ(bool(restored), std::string_view(file) == "wal.db");
    // Opening a WAL database in the usual way creates these two files, so their absence shows that
    // the backup was read without them.
    EXPECT_FALSE(std::filesystem::exists(path(file) + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path(file) + "-shm"));
  }
  EXPECT_EQ(one_value(path("target.db"), "SELECT count(*) FROM t"), "20");
}

TEST_F(BackupTest, RestoreRefusals) {
  auto session = session_with("CREATE TABLE mine(x); INSERT INTO mine VALUES (1);", "target.db");
  // The file is long enough to hold a database header but has none. It is refused as storage, a
  // kind apart from the invalid_input of a damaged database.
  write_text_file(path("notes.txt"), std::string(2048, 'n'));
  Recorder recorder;
  Result<FileRestore> text = session->restore_from("main", path("notes.txt"), recorder.job());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, ErrorKind::storage);
  EXPECT_EQ(text.error().action, "Choose a SQLite database file.");
  EXPECT_TRUE(session->execute("SELECT * FROM mine", {}, 10, 0));

  Result<FileRestore> missing =
      session->restore_from("main", path("missing.db"), recorder.job());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::storage);
  EXPECT_EQ(missing.error().action,
            "Check that the file exists and that you may read (and write) it.");
  EXPECT_EQ(missing.error().message,
            "unable to open database file: " + path("missing.db"));
  // SQLite creates a missing file when the open flags allow it. A restore must not leave such an
  // empty database behind.
  EXPECT_FALSE(std::filesystem::exists(path("missing.db")));

  auto read_only = open_session(path("target.db"), /*read_only=*/true);
  // The backup named here does not exist, yet the error is about permission: the read-only check
  // comes before the file is looked at.
  Result<FileRestore> refused =
      read_only->restore_from("main", path("does-not-matter.db"), recorder.job());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(refused.error().message, "This connection is read-only.");
  // One recorder serves all three refusals, so this covers each of them.
  EXPECT_TRUE(recorder.reports.empty());
}

TEST_F(BackupTest, ACancelledRestoreLeavesTheDatabaseAsItWas) {
  // Only the file is needed here, so the returned session is dropped at once. With 900 rows the
  // restore cannot finish in a single step.
  filled(900, "big.db");
  auto session = session_with("CREATE TABLE mine(x); INSERT INTO mine VALUES (1);", "target.db");
  Recorder recorder;
  // The flag goes up when the first report arrives, with part of the database already copied, so
  // the old content has to come back through a rollback.
  JobContext job{recorder.cancel, [&](const TransferProgress&) { recorder.cancel->store(true); }};
  Result<FileRestore> bytes = session->restore_from("main", path("big.db"), job);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, ErrorKind::cancelled);
  Result<StatementResult> mine = session->execute("SELECT x FROM mine", {}, 10, 0);
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->page->rows[0][0], Cell::number("1"));
}

// The lock-wait rule on its own connections: no busy timeout, a short limit.
TEST_F(BackupTest, StepsRetryWhileLockedThenGiveUp) {
  exec_file(path("src.db"), "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  sqlite3* source = nullptr;
  sqlite3* destination = nullptr;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path("src.db").c_str(), &source), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(path("dst.db").c_str(), &destination), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(path("src.db").c_str(), &holder), SQLITE_OK);
  // An exclusive lock keeps other connections from reading src.db, so each backup step finds the
  // source busy. The connections have no busy timeout, so SQLite answers at once and the waiting
  // is left to run_backup_steps.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  BackupPacing pacing;
  // A pause of 10 ms within a limit of 200 ms leaves room for about 20 tries, which keeps the test
  // short.
  pacing.lock_wait_limit = std::chrono::milliseconds(200);
  pacing.busy_pause = std::chrono::milliseconds(10);
  Recorder recorder;
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  ASSERT_NE(backup, nullptr);
  const auto start = std::chrono::steady_clock::now();
  Result<std::uint64_t> locked = run_backup_steps(backup, destination, 4096, recorder.job(), pacing);
  // The job must use up the whole limit and not give up at the first busy answer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, ErrorKind::timeout);
  EXPECT_EQ(locked.error().message, "The database stayed locked by another connection.");
  EXPECT_EQ(locked.error().action, "Commit or roll back open transactions, then try again.");
  // Reports go on during the wait, although no page moves.
  EXPECT_GT(recorder.reports.size(), 2u);

  // Once the lock goes, the same backup finishes.
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // A busy step does not spoil the backup handle, and run_backup_steps leaves it open on failure,
  // so the caller can go on with the same one.
  Result<std::uint64_t> done = run_backup_steps(backup, destination, 4096, recorder.job(), pacing);
  EXPECT_TRUE(done);
  // The caller owns the handle and must finish it before closing the connections, because
  // sqlite3_close refuses a connection with an unfinished backup.
  sqlite3_backup_finish(backup);
  sqlite3_close(holder);
  sqlite3_close(destination);
  sqlite3_close(source);
  EXPECT_EQ(one_value(path("dst.db"), "SELECT x FROM t"), "1");
}

TEST(BackupDatabaseName, BlankMeansMain) {
  EXPECT_EQ(backup_database_name(""), "main");
  EXPECT_EQ(backup_database_name(" \t"), "main");
  // Only a name made up wholly of blanks turns into main. Others pass through untrimmed, since a
  // space may be part of a schema's name.
  EXPECT_EQ(backup_database_name(" aux"), " aux");
}

}  // namespace
}  // namespace cv::sqlite
