// Opening DuckDB sessions: paths, read-only, the probe and what is refused.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engines/duckdb/factory.hpp"
#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using testing::TempDirTest;

// Checks what opening a database does to the file system, to other sessions and to the threads of
// the process, as well as the errors it returns. Some tests open a session directly and others go
// through the factory, where testing a connection and connecting are separate calls with different
// effects on a missing file. The files are made by the tests in the temporary directory, apart
// from the device node /dev/null. Where another process or a blocking open matters, a forked child
// or a helper thread supplies it and is ended before the test returns normally.
class DuckDbOpen : public TempDirTest {};

TEST_F(DuckDbOpen, TheProbeFillsTheServerInformation) {
  auto session = open_session(path("probe.duckdb"));
  ASSERT_TRUE(session);
  const ServerInfo& info = session->server_info();
  EXPECT_EQ(info.engine, EngineKind::duckdb);
  EXPECT_EQ(info.version, "DuckDB v1.4.4");
  EXPECT_EQ(info.user, "");
  // The name comes from the file without its extension.
  EXPECT_EQ(info.database, "probe");
  EXPECT_FALSE(info.tls);
  EXPECT_FALSE(info.read_only);
  // No settings are offered, so setting one is refused as unsupported, even though DuckDB itself
  // has a setting called threads.
  EXPECT_TRUE(session->session_options().empty());
  Result<std::vector<SessionOption>> option = session->set_session_option("threads", json::Value(2));
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(option.error().message, "This connection has no setting `threads`.");
  // The call succeeds but holds no list of results: the outer Result is good and the optional
  // inside it is empty.
  Result<std::optional<std::vector<StatementResult>>> script = session->run_script("SELECT 1", 10, 0);
  ASSERT_TRUE(script);
  EXPECT_FALSE(*script);
}

TEST_F(DuckDbOpen, PathsAndModes) {
  // An empty failure means that the open must succeed. Otherwise message_start is compared with
  // the beginning of the message, so that the library's own wording after "IO Error" is free to
  // vary.
  struct Case {
    std::string database;
    bool read_only;
    std::optional<ErrorKind> failure;
    std::string message_start;
  };
  // All 4096 bytes are the same printable character, which is why the expected message below calls
  // this a text file.
  write_file(path("random.bin"), std::string(4096, '\x5a'));
  // The length of 16 is given because the header ends in a NUL byte, which a string built from the
  // bare literal would lose. The padding brings the file to 4096 bytes.
  write_file(path("sqlite.db"), std::string("SQLite format 3\0", 16) + std::string(4080, '\0'));
  // The paths with spaces around them show that the path is trimmed before it is used: the
  // expected message has none of the spaces. An in-memory database opens even when read-only is
  // asked for.
  const Case cases[] = {
      {"  :memory:  ", false, std::nullopt, ""},
      {":memory:", true, std::nullopt, ""},
      {path("new.duckdb"), false, std::nullopt, ""},
      {path("missing/new.duckdb"), false, ErrorKind::storage,
       "The folder of " + path("missing/new.duckdb") + " does not exist."},
      {"  " + path("missing/x.duckdb") + " ", false, ErrorKind::storage,
       "The folder of " + path("missing/x.duckdb") + " does not exist."},
      // A read-only open leaves the missing file to the library.
      {path("absent.duckdb"), true, ErrorKind::storage, "IO Error"},
      {path("random.bin"), false, ErrorKind::storage, path("random.bin") + " is a text file, not a DuckDB database."},
      {path("sqlite.db"), false, ErrorKind::storage, path("sqlite.db") + " is a SQLite database, not a DuckDB database."},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<DuckDbSession>> session =
        DuckDbSession::open(config_for(c.database, c.read_only));
    // A session opened here is released at the end of its round, before the next case opens its
    // own.
    if (!c.failure) {
      EXPECT_TRUE(session) << c.database << ": " << (session ? "" : session.error().message);
      continue;
    }
    ASSERT_FALSE(session) << c.database;
    EXPECT_EQ(session.error().kind, *c.failure) << c.database << ": " << session.error().message;
    // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise, without
    // searching the rest of the text.
    EXPECT_EQ(session.error().message.rfind(c.message_start, 0), 0u) << session.error().message;
  }
  // A read-write open creates its missing file, while a read-only one leaves the path empty.
  EXPECT_TRUE(std::filesystem::exists(path("new.duckdb")));
  EXPECT_FALSE(std::filesystem::exists(path("absent.duckdb")));
  // The random file is left as it was.
  EXPECT_EQ(std::filesystem::file_size(path("random.bin")), 4096u);
}

// A file that is no DuckDB database is named for what it is, read-only or
// not, and left as it was. The library took a SQLite file for its SQLite
// extension and tried to download that; nothing the user opens reaches the
// network, so no error names a host.
TEST_F(DuckDbOpen, AFileOfAnotherKindIsNamedAndNothingIsFetched) {
  // Each file stands for a different way of being recognised: by a known header, by readable
  // content, by neither, or by having no bytes.
  write_file(path("app.sqlite"), std::string("SQLite format 3\0", 16) + std::string(4080, '\0'));
  write_file(path("notes.txt"), "id,name\n1,ann\n");
  write_file(path("data.parquet"), std::string("PAR1") + std::string(60, '\x01'));
  // The explicit count of 5 keeps the NUL byte and the byte after it, at which a plain C string
  // would end.
  write_file(path("blob.bin"), std::string("\x01\x02\x03\x00\xff", 5) + std::string(100, '\0'));
  write_file(path("empty.duckdb"), "");
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {path("app.sqlite"), path("app.sqlite") + " is a SQLite database, not a DuckDB database."},
      {path("notes.txt"), path("notes.txt") + " is a text file, not a DuckDB database."},
      {path("data.parquet"), path("data.parquet") + " is a Parquet file, not a DuckDB database."},
      {path("blob.bin"), path("blob.bin") + " is not a DuckDB database file."},
      {path("empty.duckdb"), path("empty.duckdb") + " is an empty file, not a DuckDB database."},
  };
  DuckDbFactory factory;
  for (const Case& c : cases) {
    // The size is taken before the first attempt, so that growth or truncation by any of the four
    // calls on this file shows up below.
    const auto size = std::filesystem::file_size(c.file);
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(c.file + (read_only ? " read-only" : ""));
      ConnectRequest request;
      request.config = config_for(c.file, read_only);
      // Testing and connecting must agree on the message, so that a user who skips the test gets
      // the same explanation.
      Result<ServerInfo> tested = factory.test_connection(request);
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().kind, ErrorKind::storage);
      EXPECT_EQ(tested.error().message, c.message);
      EXPECT_EQ(tested.error().action, "Choose a DuckDB database file.");
      // The message is complete in itself, so no library text is attached as detail.
      EXPECT_EQ(tested.error().detail, std::nullopt);
      Result<std::shared_ptr<EngineSession>> session = factory.connect(request);
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().message, c.message);
      EXPECT_EQ(std::filesystem::file_size(c.file), size);
    }
  }

  // Nor does a statement load an extension behind the user's back.
  auto session = open_session(path("plain.duckdb"));
  ASSERT_TRUE(session);
  // With both settings off, a statement that needs a missing extension fails instead of
  // downloading or loading it. They are read through a plain query, as a user's statement would
  // see them.
  for (const char* setting : {"autoinstall_known_extensions", "autoload_known_extensions"}) {
    SCOPED_TRACE(setting);
    StatementResult value = run(*session, std::string("SELECT current_setting('") + setting + "')");
    ASSERT_TRUE(value.page);
    EXPECT_EQ(value.page->rows.at(0).at(0), Cell::boolean(false));
  }
  // Attaching a SQLite file needs the extension and must therefore fail; the error text is then
  // searched for signs of a download attempt.
  Result<StatementResult> attached =
      session->execute("ATTACH '" + path("app.sqlite") + "' AS other (TYPE sqlite)", {}, 10, 0);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().message.find("http"), std::string::npos) << attached.error().message;
  EXPECT_EQ(attached.error().message.find("extensions.duckdb.org"), std::string::npos);
}

// A path that names no regular file is named for what it is, by Test and
// Connect, read-only or not, and at once: opening a FIFO to read its first
// bytes waited for a writer for good, and a folder was "an empty file".
TEST_F(DuckDbOpen, AFolderAFifoADeviceAndASocketAreNamedAtOnce) {
  const std::string folder = path("folder.duckdb");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string fifo = path("pipe.duckdb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string socket_path = path("socket.duckdb");
  // Binding a Unix socket to a path creates the socket's file there. The descriptor stays open
  // until the cases have run.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is strict to leave room for a closing NUL, which the zeroed structure already
  // holds. A long temporary directory fails here instead of overrunning the array.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct Case {
    std::string file;
    std::string kind;
  };
  const Case cases[] = {
      {folder, "a folder"},
      {fifo, "a named pipe (FIFO)"},
      {"/dev/null", "a device"},
      {socket_path, "a socket"},
  };
  // Should an open wait on the FIFO after all, a late writer ends the wait
  // every 3 s, so that the test fails instead of hanging.
  std::atomic<bool> done{false};
  // Opening a FIFO for reading blocks until a writer appears. The thread wakes every 100 ms so
  // that it notices done quickly, and acts on each 30th tick, which makes the 3 s.
  std::thread late_writer([&] {
    for (int tick = 1; !done; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (tick % 30 != 0) continue;
      // With O_NONBLOCK the open fails at once when nobody reads the FIFO, so this thread cannot
      // get stuck itself. If a reader is waiting, the open succeeds and the close gives that
      // reader an end of file.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  });
  DuckDbFactory factory;
  for (const Case& c : cases) {
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(c.file + (read_only ? " read-only" : ""));
      ConnectRequest request;
      request.config = config_for(c.file, read_only);
      const std::string message = c.file + " is " + c.kind + ", not a DuckDB database.";
      // The clock covers both calls, so testing and connecting together have to stay under 2 s.
      const auto started = std::chrono::steady_clock::now();
      Result<ServerInfo> tested = factory.test_connection(request);
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().kind, ErrorKind::storage);
      EXPECT_EQ(tested.error().message, message);
      EXPECT_EQ(tested.error().action, "Choose a DuckDB database file.");
      Result<std::shared_ptr<EngineSession>> session = factory.connect(request);
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().kind, ErrorKind::storage);
      EXPECT_EQ(session.error().message, message);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
          << "answered without waiting on the file";
    }
  }
  // The flag must be set before the join, since the thread's loop has no other end.
  done = true;
  late_writer.join();
  ::close(listener);
  // Nothing was made beside them, and the folder holds nothing.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // The paths must still be of their original kind, not replaced by a regular database file.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_socket(socket_path));
}

// Test only looks: a mistyped path is named and left missing, as for SQLite;
// Connect creates the file.
TEST_F(DuckDbOpen, TestingAMissingFileCreatesNothing) {
  DuckDbFactory factory;
  ConnectRequest request;
  // The spaces around the path must not reach the message or the name of the file created later.
  request.config = config_for("  " + path("tested.duckdb") + " ");
  Result<ServerInfo> missing = factory.test_connection(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "No database file at " + path("tested.duckdb") + ".");
  EXPECT_EQ(missing.error().action, "Connect to create a new empty database file there.");
  // Checked before connecting, because the connection below creates this very file.
  EXPECT_FALSE(std::filesystem::exists(path("tested.duckdb")));

  Result<std::shared_ptr<EngineSession>> session = factory.connect(request);
  ASSERT_TRUE(session) << session.error().message;
  (void)(*session)->close();
  // Assigning an error drops the pointer held in the result, so the test no longer keeps the
  // closed session alive when the file is tested again.
  session = std::unexpected(AppError::internal("released"));
  EXPECT_TRUE(std::filesystem::exists(path("tested.duckdb")));
  // The same request that failed before now succeeds, since the file exists.
  Result<ServerInfo> info = factory.test_connection(request);
  EXPECT_TRUE(info) << info.error().message;
}

TEST_F(DuckDbOpen, SessionsOfOneFileShareOneDatabase) {
  const std::string file = path("shared.duckdb");
  auto first = open_session(file);
  auto second = open_session(file);
  ASSERT_TRUE(first && second);
  // The table is made after both sessions are open, so the second one sees a live change and not
  // just what was in the file when it opened.
  run(*first, "CREATE TABLE t AS SELECT 7 AS v");
  StatementResult seen = run(*second, "SELECT v FROM t");
  ASSERT_TRUE(seen.page);
  ASSERT_EQ(seen.page->rows.size(), 1u);
  EXPECT_EQ(seen.page->rows[0][0], Cell::number("7"));
  // ":memory:" stays private to its session.
  auto memory_a = open_session(":memory:");
  auto memory_b = open_session(":memory:");
  run(*memory_a, "CREATE TABLE only_here(x INTEGER)");
  // The second memory database has no such table, and the failure is reported as not_found, not as
  // a general error.
  Result<StatementResult> missing = memory_b->execute("SELECT * FROM only_here", {}, 10, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

// A read-only connection to a file that a read-write connection of this
// program holds shares that database and refuses writes itself; the other
// way round, the file cannot be opened for writing, and the message says why.
// The library's own text ("different configuration") gave no next step.
TEST_F(DuckDbOpen, ReadOnlyAndReadWriteConnectionsOfOneFile) {
  const std::string file = path("both.duckdb");
  auto writer = open_session(file);
  ASSERT_TRUE(writer);
  run(*writer, "CREATE TABLE t AS SELECT 7 AS v");
  // The writer is still open here, so this session has to share its database while keeping its own
  // read-only rule.
  Result<std::shared_ptr<DuckDbSession>> reader = DuckDbSession::open(config_for(file, true));
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_TRUE((*reader)->server_info().read_only);
  StatementResult seen = run(**reader, "SELECT v FROM t");
  ASSERT_TRUE(seen.page);
  EXPECT_EQ(seen.page->rows.at(0).at(0), Cell::number("7"));
  // The underlying database is writable, so the refusal must come from the connection's own check
  // and carries its message.
  Result<StatementResult> write = (*reader)->execute("INSERT INTO t VALUES (8)", {}, 10, 0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "This connection is read-only.");
  // The writer is not limited by the read-only session beside it.
  run(*writer, "INSERT INTO t VALUES (9)");

  // The file has to exist before it can be opened read-only. The session that creates it lives in
  // an inner block, so it is released before the read-only one opens the file.
  const std::string other = path("read-first.duckdb");
  { auto create = open_session(other); ASSERT_TRUE(create); }
  Result<std::shared_ptr<DuckDbSession>> first = DuckDbSession::open(config_for(other, true));
  ASSERT_TRUE(first) << first.error().message;
  // The first session is still in scope and holds the file read-only, which is what makes this
  // open fail.
  Result<std::shared_ptr<DuckDbSession>> refused = DuckDbSession::open(config_for(other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::storage);
  EXPECT_EQ(refused.error().message,
            other + " is open read-only in another connection of this program; disconnect it to open the "
                    "file for writing, or open this connection read-only too.");
}

// Sessions within one process share a database, so the conflict over the file's lock needs a
// second process. The child uses the C interface directly and leaves through _exit, so that it
// runs none of the test program's exit handlers.
TEST_F(DuckDbOpen, AFileHeldByAnotherProcessIsAClearError) {
  const std::string file = path("held.duckdb");
  // The pipe tells the parent when the child has the file: the byte is written after the open
  // succeeded, and the parent's read waits for it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child holds the file open read-write until it is killed.
    duckdb_database db = nullptr;
    if (duckdb_open(file.c_str(), &db) != DuckDBSuccess) _exit(1);
    char ok = 1;
    (void)!write(ready[1], &ok, 1);
    // The child sleeps here with the database open, and the parent's signal ends it.
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  Result<std::shared_ptr<DuckDbSession>> session = DuckDbSession::open(config_for(file));
  // The child is killed and reaped before the outcome is checked, so a failed assertion below
  // leaves no process holding the file.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::storage) << session.error().message;
  // The reason in the message is the library's, so the test looks for the word "lock" and not a
  // full sentence.
  EXPECT_NE(session.error().message.find("lock"), std::string::npos) << session.error().message;
}

TEST_F(DuckDbOpen, TestConnectionLeavesNoThreadBehind) {
  DuckDbFactory factory;
  ConnectRequest request;
  // Testing a connection does not create a file, so a session makes it first.
  request.config = config_for(path("probe.duckdb"));
  { auto created = open_session(path("probe.duckdb")); ASSERT_TRUE(created); }
  // The library's own worker threads start with the first database.
  { auto warm = factory.test_connection(request); ASSERT_TRUE(warm) << warm.error().message; }
  // The count is taken after one warm-up test, so that threads the library starts once are not
  // mistaken for leftovers.
  const std::size_t before = testing::thread_count();
  for (int i = 0; i < 3; ++i) {
    Result<ServerInfo> info = factory.test_connection(request);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->version, "DuckDB v1.4.4");
  }
  // Fewer threads than before are accepted, as the library may end some of its own.
  EXPECT_LE(testing::thread_count(), before);
  // The names are checked as well, because a leftover query thread could be hidden in the count by
  // another thread that ended.
  for (const std::string& name : testing::thread_names()) EXPECT_NE(name, "duckdb-query");
}

// An empty path gets the factory's own invalid_input message, which names both valid choices, and
// not an error about a file.
TEST_F(DuckDbOpen, TheFactoryValidatesFirst) {
  DuckDbFactory factory;
  ConnectRequest request;
  request.config = config_for("");
  Result<std::shared_ptr<EngineSession>> session = factory.connect(request);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(session.error().message,
            "Choose a database file, or enter :memory: for a temporary database.");
}

}  // namespace
}  // namespace cv::duckdb
