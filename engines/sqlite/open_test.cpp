// Opening SQLite sessions: targets, probes, server information, the factory.
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "core/conn_config.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "engines/sqlite/factory.hpp"
#include "engines/sqlite/session.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite {
namespace {

using testing::TempDirTest;

// Opens SQLite sessions against scratch files and in-memory databases and checks what comes back,
// the refusals as much as the successes. Some cases go straight to target resolution or the
// session, others through the factory as a connection form would. Because a session spreads its
// work over several connections, the cases reach those connections by different calls: execute,
// paged queries, applied changes, object listing and streamed rows. Failures are compared by error
// kind, SQLite code or exact message, so a changed wording there breaks a test.
class OpenTest : public TempDirTest {};

// Goes through query_page, so callers reach a different connection from the one execute uses. A
// failed query records a test failure and yields an empty vector, letting the caller's comparison
// fail as well instead of crashing.
std::vector<std::string> first_column(EngineSession& session, std::string_view sql) {
  Result<ResultPage> page = session.query_page("main", sql, {}, CellLimits{});
  EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message);
  std::vector<std::string> out;
  if (page) {
    for (const CellRow& row : page->rows) out.push_back(testing::cell_text(row.at(0)));
  }
  return out;
}

// The spaces and tab around the name must be trimmed before it is recognised as a memory target.
// Both calls get the same config, so the difference between the two targets comes from the
// generated part of the name.
TEST_F(OpenTest, MemoryTargetsAreFreshAndPrivate) {
  ConnConfig config = config_for("  :memory: \t");
  Result<OpenTarget> a = resolve_open_target(config);
  Result<OpenTarget> b = resolve_open_target(config);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->target.starts_with("file:corvalith-"));
  EXPECT_TRUE(a->target.ends_with("?mode=memory&cache=shared"));
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(a->target.size(), std::string("file:corvalith-?mode=memory&cache=shared").size() + 36);
  // The prefix "file:corvalith-" is 15 characters long. Inside the UUID the version digit follows
  // 8 digits, a hyphen, 4 digits and another hyphen, which puts it at index 14.
  EXPECT_EQ(a->target[15 + 14], '4');  // the version nibble of the UUID
  EXPECT_NE(a->target, b->target);
  EXPECT_EQ(a->open_flags, kOpenReadWrite);
  config.read_only = true;
  // Read-only does not change the open flags of a memory target. The refusal of writes has to come
  // from the session, as the read-only memory test below checks.
  EXPECT_EQ(resolve_open_target(config)->open_flags, kOpenReadWrite);
}

// The three connections of one session share its temporary database; two
// sessions do not see each other's.
TEST_F(OpenTest, MemorySessionsShareWithinAndNotAcross) {
  auto one = open_session(" :memory: ");
  auto two = open_session(":memory:");
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(one->execute("CREATE TABLE t(x)", {}, 10, 0));
  ASSERT_TRUE(one->execute("INSERT INTO t VALUES (1)", {}, 10, 0));
  // The table was created through execute and is counted here through query_page, then listed
  // through list_children, so the row and the table must be visible beyond the connection that
  // wrote them.
  EXPECT_EQ(first_column(*one, "SELECT count(*) FROM t"), std::vector<std::string>{"1"});
  Result<std::vector<ObjectNode>> tables =
      one->list_children(testing::ref(ObjectKind::database, "main", "main"));
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].ref.name, "t");
  Result<StatementResult> missing = two->execute("SELECT * FROM t", {}, 10, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST_F(OpenTest, ReadOnlyMemorySessionRefusesWritesInsideSqlite) {
  auto session = open_session(":memory:", /*read_only=*/true);
  ASSERT_TRUE(session);
  // The engine's own guard refuses first.
  Result<StatementResult> guarded = session->execute("CREATE TABLE t(x)", {}, 10, 0);
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message, "This connection is read-only.");
  // The query-only PRAGMA refuses what reaches SQLite anyway.
  Result<void> edit = session->apply_changes("main", {});
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().kind, ErrorKind::permission);
  // query_page does not stop the statement with the guard's message. It reaches SQLite, whose own
  // SQLITE_READONLY code comes back in the error.
  Result<ResultPage> sneaked =
      session->query_page("main", "CREATE TABLE t(x)", {}, CellLimits{});
  ASSERT_FALSE(sneaked);
  EXPECT_EQ(sneaked.error().kind, ErrorKind::permission);
  EXPECT_EQ(sneaked.error().code, std::to_string(SQLITE_READONLY));
}

// Opening the session directly reports a missing read-only file as storage. The factory's
// connection test reports a missing file as not_found with another message, so the two must not be
// merged carelessly.
TEST_F(OpenTest, ReadOnlyMissingFileFailsAndCreatesNothing) {
  const std::string file = path("missing.db");
  Result<std::shared_ptr<SqliteSession>> session = SqliteSession::open(config_for(file, true));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::storage);
  EXPECT_EQ(session.error().message, file + " does not exist.");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(OpenTest, ReadWriteCreatesTheFileInAnExistingFolder) {
  const std::string file = path("new.db");
  auto session = open_session(file);
  ASSERT_TRUE(session);
  EXPECT_TRUE(std::filesystem::exists(file));

  // SQLite creates a missing file but not missing folders, so the error names the folder problem
  // in place of SQLite's general "unable to open" message.
  const std::string nested = path("no/such/folder/x.db");
  Result<std::shared_ptr<SqliteSession>> missing = SqliteSession::open(config_for(nested));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::storage);
  EXPECT_EQ(missing.error().message, "The folder of " + nested + " does not exist.");

  // The root path names no file at all, yet it must take the same folder error.
  Result<std::shared_ptr<SqliteSession>> root = SqliteSession::open(config_for("/"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "The folder of / does not exist.");
}

TEST_F(OpenTest, TextFileFailsOnTheProbe) {
  const std::string file = path("notes.db");
  // sqlite3_open does not read the header, so a file of the wrong format is noticed at the first
  // real read. A full 4096 bytes gives SQLite a complete header to reject.
  write_text_file(file, std::string(4096, 'x'));
  Result<std::shared_ptr<SqliteSession>> session = SqliteSession::open(config_for(file));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::storage);
  EXPECT_EQ(session.error().code, std::to_string(SQLITE_NOTADB));
  EXPECT_EQ(session.error().action, "Choose a SQLite database file.");
  EXPECT_EQ(session.error().message, "file is not a database");
}

// A file whose header is intact but whose pages are damaged opens and then
// fails where a damaged page is read.
TEST_F(OpenTest, CorruptPagesFailWithKindStorage) {
  const std::string file = path("corrupt.db");
  std::string fill = "CREATE TABLE t(x TEXT);";
  // Each value is 600 hex characters, so 200 rows need about 120,000 bytes, far more than the
  // pages overwritten below.
  for (int i = 0; i < 200; ++i) fill += "INSERT INTO t VALUES (hex(randomblob(300)));";
  // The page size takes effect only if it is set before the first table is written, and the
  // offsets below rely on it.
  exec_file(file, "PRAGMA page_size = 4096;" + fill);
  {
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 8192 skips page 1, with the header and schema, and page 2, the root of the table. The
    // junk then covers pages 3 to 8.
    io.seekp(4096 * 2);
    const std::string junk(4096 * 6, '\x5a');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto session = open_session(file);
  ASSERT_TRUE(session);
  // max(x) has no index to use, so the query must scan the whole table and run into the damaged
  // pages.
  Result<StatementResult> read = session->execute("SELECT count(*), max(x) FROM t", {}, 10, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::storage);
  // The code may be an extended one, whose low byte is the primary code. SQLITE_CORRUPT_VTAB, for
  // example, is 267, and 267 & 0xff gives 11, SQLITE_CORRUPT.
  EXPECT_EQ(std::stoi(*read.error().code) & 0xff, SQLITE_CORRUPT);
}

TEST_F(OpenTest, ServerInfo) {
  const std::string file = path("info.db");
  ConnConfig config = config_for(file);
  Result<std::shared_ptr<SqliteSession>> session = SqliteSession::open(config);
  ASSERT_TRUE(session);
  const ServerInfo& info = (*session)->server_info();
  EXPECT_EQ(info.version, std::string("SQLite ") + sqlite3_libversion());
  EXPECT_EQ(info.database, "main");
  EXPECT_EQ(info.user, "");
  EXPECT_FALSE(info.tls.has_value());
  EXPECT_FALSE(info.read_only);
  EXPECT_EQ(info.engine, EngineKind::sqlite);
  // Addresses are compared: the session must hand out the shared dialect object, not a copy of it.
  EXPECT_EQ(&(*session)->dialect(), &sqlite_dialect());
  // The session itself implements the backup interface, so the pointer must equal the session
  // converted to that base.
  EXPECT_EQ((*session)->file_backup(), static_cast<FileBackup*>(session->get()));
  EXPECT_EQ((*session)->monitor(), nullptr);
  EXPECT_EQ((*session)->user_admin(), nullptr);
}

// SQLite keeps foreign key enforcement per connection, so setting it on one says nothing about the
// others. Four routes are tried: execute, query_page, apply_changes and stream_row_count.
TEST_F(OpenTest, ForeignKeysAreEnforcedOnEveryConnection) {
  auto session = session_with(
      "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(p INTEGER REFERENCES p(id));");
  ASSERT_TRUE(session);
  Result<StatementResult> query = session->execute("INSERT INTO c VALUES (5)", {}, 10, 0);
  ASSERT_FALSE(query);
  // This is an extended code, 787, made of 19 for SQLITE_CONSTRAINT plus 3 << 8. The plain 19
  // would not tell a foreign key failure from another constraint.
  EXPECT_EQ(query.error().code, std::to_string(SQLITE_CONSTRAINT_FOREIGNKEY));
  EXPECT_EQ(first_column(*session, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  Result<void> edit = session->apply_changes(
      "main", [done = false]() mutable -> std::optional<PlannedItem> {
        // The callable is asked for items until it returns nullopt; the flag makes it yield a
        // single insert and then end.
        if (done) return std::nullopt;
        done = true;
        return PlannedItem(PlannedStatement{"INSERT INTO c VALUES (6)", {}, 1});
      });
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().kind, ErrorKind::constraint);
  // The fresh connections of exports too.
  std::vector<std::string> seen;
  Result<std::uint64_t> streamed = session->stream_row_count(
      "PRAGMA foreign_keys", {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) {
        // Rows are appended because the callback takes them in batches and may run more than once.
        for (const CellRow& row : rows) seen.push_back(testing::cell_text(row[0]));
        return Result<void>{};
      });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
}

// A file another process holds locked fails Test and Connect within the
// connect time-out, not the statements' longer wait for the lock.
TEST_F(OpenTest, ALockedFileFailsWithinTheConnectTimeout) {
  const std::string file = path("locked.db");
  exec_file(file, "CREATE TABLE t(a);");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  // With the default rollback journal, an exclusive transaction keeps readers out too, so even a
  // probe that only reads has to wait.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  SqliteFactory factory;
  ConnectRequest request;
  request.config = config_for(file);
  request.config.connect_timeout_secs = 1;
  // The two calls return different result types. Reducing both to an optional error lets one loop
  // apply the same timing checks.
  const std::function<std::optional<AppError>()> calls[] = {
      [&]() -> std::optional<AppError> {
        Result<ServerInfo> info = factory.test_connection(request);
        return info ? std::nullopt : std::optional<AppError>(info.error());
      },
      [&]() -> std::optional<AppError> {
        Result<std::shared_ptr<EngineSession>> session = factory.connect(request);
        return session ? std::nullopt : std::optional<AppError>(session.error());
      },
  };
  for (const auto& call : calls) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<AppError> error = call();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(error) << "the locked file was opened";
    EXPECT_NE(error->message.find("locked"), std::string::npos) << error->message;
    // The lower bound shows that the call waited for the lock instead of failing at once, with
    // some slack below the 1 s limit. The upper bound leaves room for a slow machine while still
    // catching a longer statement wait.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  // The same request succeeds after the rollback, which ties the earlier failures to the lock and
  // not to the file or config.
  EXPECT_TRUE(factory.test_connection(request)) << "the file opens once it is free";
}

TEST_F(OpenTest, FactoryTestsAndConnects) {
  SqliteFactory factory;
  EXPECT_EQ(factory.kind(), EngineKind::sqlite);
  const Capabilities caps = factory.capabilities();
  EXPECT_TRUE(caps.explorer && caps.query_editor && caps.grid_edit && caps.import_export &&
              caps.cancel && caps.ddl && caps.explain && caps.transactions && caps.schema_diff &&
              caps.backup);
  EXPECT_FALSE(caps.schemas || caps.materialized_views || caps.monitoring);

  // Test only looks: a missing file is named and left missing; Connect creates it.
  ConnectRequest request;
  // The padding must be trimmed: the message and the created file below use the bare path.
  request.config = config_for("  " + path("tested.db") + " ");
  Result<ServerInfo> missing = factory.test_connection(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "No database file at " + path("tested.db") + ".");
  EXPECT_EQ(missing.error().action, "Connect to create a new empty database file there.");
  EXPECT_FALSE(std::filesystem::exists(path("tested.db")));

  Result<std::shared_ptr<EngineSession>> session = factory.connect(request);
  ASSERT_TRUE(session);
  EXPECT_TRUE((*session)->execute("SELECT 1", {}, 1, 0));
  EXPECT_TRUE(std::filesystem::exists(path("tested.db")));

  // The request that failed before connect now passes, since connect created the file.
  Result<ServerInfo> info = factory.test_connection(request);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->version.starts_with("SQLite 3."));

  ConnectRequest memory;
  memory.config = config_for(":memory:");
  EXPECT_TRUE(factory.test_connection(memory));

  ConnectRequest relative;
  relative.config = config_for("relative.db");
  // A relative path is refused as invalid input before anything is created, so no file appears in
  // the working directory.
  Result<ServerInfo> refused = factory.test_connection(relative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_FALSE(std::filesystem::exists("relative.db"));

  Result<std::vector<std::string>> listed = factory.list_databases(request);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "SQLite has no database list to choose from.");
}

}  // namespace
}  // namespace cv::sqlite
