// Every command that writes a file the user chose, against every file it
// must never write over: the open databases' files and the files their
// engines keep beside them, the program's own data folder reached directly,
// through links, through ".." and through a hard link, and an existing file
// the user was not asked about. Each is refused with its reason and left
// byte for byte as it was; a chosen file the user agreed to replace is
// replaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/command_adapter.hpp"
#include "app/commands/write_targets.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_test_util.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/open_files.hpp"
#include "app/sync/folder_sync.hpp"
#include "core/fs/holding_process_test_util.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/settings.hpp"
#include "core/text.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;

std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// The bytes of a file; none when it does not exist.
std::optional<std::string> contents(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// "/" written as %2F, as a URI may.
std::string url_slashes_encoded(const std::string& path) {
  std::string out;
  for (const char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

// HOME set to `folder` while it lives, as the engines read it to expand "~".
class HomeAt {
 public:
  explicit HomeAt(const fs::path& folder) {
    if (const char* home = std::getenv("HOME")) before_ = home;
    ::setenv("HOME", folder.c_str(), 1);
  }
  ~HomeAt() {
    if (before_) ::setenv("HOME", before_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  HomeAt(const HomeAt&) = delete;
  HomeAt& operator=(const HomeAt&) = delete;

 private:
  std::optional<std::string> before_;
};

// An application whose data folder and user folder lie apart, with a
// SQLite database (in WAL mode, so its companions exist) and a DuckDB
// database open, each with a database of its engine attached.
class WriteTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(user);
    auto opened = store::LocalStore::open((data / "corvalith.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    AppStateOptions options;
    options.data_dir = data.string();
    options.engines = test_engines();
    auto state = std::make_shared<AppState>(std::shared_ptr<store::LocalStore>(std::move(*opened)),
                                            std::make_shared<store::MemorySecretStore>(), nullptr,
                                            std::move(options));
    app = std::make_unique<Application>(Application{state, std::make_shared<FolderSync>(),
                                                    std::make_shared<CompareRegistry>()});
    const std::string sqlite_id = add_connection(EngineKind::sqlite, sqlite_file);
    session = connect(sqlite_id);
    for (const char* sql :
         {"pragma journal_mode=wal", "create table items(id integer primary key, name text)",
          "insert into items values (1, 'apple'), (2, 'pear')",
          "create table copy(id integer primary key, name text)",
          "insert into copy values (1, 'apple')"}) {
      run(session, sql);
    }
    for (const std::string& sql : std::vector<std::string>{
             "attach '" + attached_sqlite.string() + "' as side", "pragma side.journal_mode=wal",
          "create table side.notes(id integer primary key, body text)",
          "insert into side.notes values (1, 'kept')"}) {
      run(session, sql);
    }
    duckdb_session = connect(add_connection(EngineKind::duckdb, duckdb_file));
    for (const std::string& sql : std::vector<std::string>{
             "attach '" + attached_duckdb.string() + "' as archive",
          "create table archive.old_orders(id integer)", "insert into archive.old_orders values (7)"}) {
      run(duckdb_session, sql);
    }

    const std::string table =
        R"({"connection_id":")" + sqlite_id + R"(","database":"main","schema":null,"table":")";
    const json::Value compared = ok("data_compare", R"({"source":)" + table + R"(items"},"target":)" +
                                                        table + R"(copy"},"options":{},"jobId":"c"})");
    compare_id = compared.find("compare_id")->as_string();
  }

  // The engines the application is given; none: the built-in ones.
  virtual std::optional<EngineRegistry> test_engines() { return std::nullopt; }

  CommandOutcome call(std::string_view name, const std::string& args) {
    const CommandRow* row = find_command(name);
    if (row == nullptr) {
      ADD_FAILURE() << "no command " << name;
      return {};
    }
    return run_command(*app, *row, name, args);
  }
  json::Value ok(std::string_view name, const std::string& args) {
    const CommandOutcome outcome = call(name, args);
    EXPECT_TRUE(outcome.ok) << name << ": " << outcome.json;
    auto value = json::parse(outcome.json);
    return value ? std::move(*value) : json::Value();
  }
  std::string add_connection(EngineKind engine, const fs::path& file) {
    ConnectionDraft draft;
    draft.name = file.filename().string();
    draft.environment = Environment::local;
    draft.config.engine = engine;
    draft.config.database = file.string();
    auto saved = app->state->store()->insert_connection(draft, false, {});
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? saved->id : std::string();
  }
  std::string connect(const std::string& connection_id) {
    const json::Value info = ok("connect", R"({"connectionId":")" + connection_id + R"("})");
    const json::Value* id = info.find("session_id");
    return id == nullptr ? std::string() : id->as_string();
  }
  void run(const std::string& on, std::string_view sql) {
    ok("run_sql", R"({"sessionId":")" + on + R"(","sql":)" + json_text(sql) +
                      R"(,"params":[],"confirmation":null})");
  }

  // The arguments of each writing command for `path`, with or without the
  // user's agreement to replace a file there.
  struct Writer {
    std::string_view command;
    std::function<std::string(const std::string& path, bool replace)> args;
  };
  std::vector<Writer> writers() {
    const std::string s = json_text(session);
    const auto flag = [](bool replace) { return replace ? "true" : "false"; };
    return {
        {"backup_database",
         [=](const std::string& p, bool r) {
           return R"({"sessionId":)" + s + R"(,"options":{"format":"file","replace":)" + flag(r) +
                  R"(},"path":)" + json_text(p) + R"(,"jobId":"b"})";
         }},
        {"export_data",
         [=](const std::string& p, bool r) {
           return R"({"sessionId":)" + s +
                  R"(,"source":{"type":"query","sql":"select * from items"},"format":"csv",)"
                  R"("options":null,"path":)" +
                  json_text(p) + R"(,"jobId":"e","replace":)" + flag(r) + "}";
         }},
        {"export_connections",
         [=](const std::string& p, bool r) {
           return R"({"path":)" + json_text(p) + R"(,"ids":null,"replace":)" + flag(r) + "}";
         }},
        {"save_cell",
         [=](const std::string& p, bool r) {
           return R"({"sessionId":)" + s +
                  R"(,"object":{"kind":"table","database":"main","schema":null,"name":"items"},)"
                  R"("key":[{"column":"id","value":"1"}],"column":"name","path":)" +
                  json_text(p) + R"(,"replace":)" + flag(r) + "}";
         }},
        {"data_compare_save",
         [this, flag](const std::string& p, bool r) {
           return R"({"compareId":)" + json_text(compare_id) + R"(,"kinds":[true,true,true],"path":)" +
                  json_text(p) + R"(,"replace":)" + flag(r) + "}";
         }},
        {"write_sql_file",
         [=](const std::string& p, bool r) {
           return R"({"path":)" + json_text(p) + R"(,"contents":"select 1;","replace":)" + flag(r) +
                  "}";
         }},
    };
  }

  // A write refused with `answer` ("{code}: {message}"), which left
  // `target` as `before` and no partial or temporary file beside it.
  void expect_refused_untouched(const CommandOutcome& outcome, const fs::path& target,
                                const std::optional<std::string>& before, const std::string& answer) {
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_EQ(contents(target), before);
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".partial") || name.ends_with(".tmp")) << "left behind: " << name;
    }
    const auto error = json::parse(outcome.json);
    if (!outcome.ok && error && error->find("code") != nullptr) {
      EXPECT_EQ(error->find("code")->as_string() + ": " + error->find("message")->as_string(), answer);
    }
  }

  testing::TempFolder root;
  const fs::path data = root.path() / "data";
  const fs::path user = root.path() / "user";
  const fs::path sqlite_file = user / "shop.db";
  const fs::path duckdb_file = user / "warehouse.duckdb";
  const fs::path attached_sqlite = user / "side.db";
  const fs::path attached_duckdb = user / "archive.duckdb";
  std::unique_ptr<Application> app;
  std::string session;
  std::string duckdb_session;
  std::string compare_id;
};

TEST_F(WriteTargets, NoCommandWritesOverAGuardedFileAndAnExistingOneOnlyWhenAsked) {
  ASSERT_TRUE(fs::exists(sqlite_file.string() + "-wal"));
  ASSERT_TRUE(fs::exists(sqlite_file.string() + "-shm"));
  ASSERT_TRUE(fs::exists(attached_sqlite.string() + "-wal"));
  fs::create_symlink(data / "corvalith.db", user / "store-link.db");
  fs::create_symlink(sqlite_file.string() + "-wal", user / "wal-link");
  // A link to a file not made yet, in the data folder.
  fs::create_symlink(data / "fresh.sql", user / "dangling.sql");
  fs::create_directory_symlink(data, user / "data-link");
  fs::create_hard_link(data / "corvalith.db", user / "store-hard-link.db");
  std::ofstream(user / "old.txt") << "keep me";

  struct Target {
    std::string name;
    fs::path path;
    std::string_view code;
    bool replace;
  };
  const std::string db = sqlite_file.string();
  const Target targets[] = {
      {"the database's own file", sqlite_file, "protected_file", true},
      {"its write-ahead log", db + "-wal", "protected_file", true},
      {"its shared-memory index", db + "-shm", "protected_file", true},
      {"its rollback journal, not there yet", db + "-journal", "protected_file", true},
      {"a super-journal name", db + "-mj0123ABCD", "protected_file", true},
      {"the DuckDB file", duckdb_file, "protected_file", true},
      {"the DuckDB write-ahead log", duckdb_file.string() + ".wal", "protected_file", true},
      {"a database attached to the SQLite session", attached_sqlite, "protected_file", true},
      {"the attached database's write-ahead log", attached_sqlite.string() + "-wal", "protected_file",
       true},
      {"the attached database's shared-memory index", attached_sqlite.string() + "-shm",
       "protected_file", true},
      {"the attached database's rollback journal", attached_sqlite.string() + "-journal",
       "protected_file", true},
      {"a database attached to the DuckDB session", attached_duckdb, "protected_file", true},
      {"the attached DuckDB write-ahead log", attached_duckdb.string() + ".wal", "protected_file",
       true},
      {"the database's log through a link", user / "wal-link", "protected_file", true},
      {"the store", data / "corvalith.db", "protected_file", true},
      {"the store's log", data / "corvalith.db-wal", "protected_file", true},
      {"a new file in the data folder", data / "notes.txt", "protected_file", true},
      {"the store through a link", user / "store-link.db", "protected_file", true},
      {"the data folder through a link to nothing yet", user / "dangling.sql", "protected_file", true},
      {"the store through a linked folder", user / "data-link" / "corvalith.db", "protected_file",
       true},
      {"the store through ..", user / ".." / "data" / "corvalith.db", "protected_file", true},
      {"the store through a hard link", user / "store-hard-link.db", "protected_file", true},
      {"an existing file nobody agreed to replace", user / "old.txt", "file_exists", false},
  };
  for (const Writer& writer : writers()) {
    for (const Target& target : targets) {
      SCOPED_TRACE(std::string(writer.command) + " onto " + target.name);
      const fs::path followed = fs::is_symlink(target.path) && fs::exists(target.path)
                                    ? fs::canonical(target.path)
                                    : target.path;
      const std::optional<std::string> before = contents(followed);
      const CommandOutcome outcome = call(writer.command, writer.args(target.path.string(), target.replace));
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_EQ(contents(followed), before);
      const auto error = json::parse(outcome.json);
      if (outcome.ok || !error || error->find("code") == nullptr) continue;
      EXPECT_EQ(error->find("code")->as_string(), target.code) << outcome.json;
      EXPECT_NE(error->find("message")->as_string().find(target.path.string()), std::string::npos)
          << outcome.json;
      EXPECT_FALSE(fs::exists(data / "fresh.sql"));
    }
  }
  // The databases are whole after all that.
  const json::Value rows = ok("run_sql", R"({"sessionId":)" + json_text(session) +
                                             R"(,"sql":"select count(*) from items","params":[],)"
                                             R"("confirmation":null})");
  EXPECT_NE(json::to_json(rows).find(R"("2")"), std::string::npos) << json::to_json(rows);
  for (const auto& [on, sql] : {std::pair{session, "select count(*) from side.notes"},
                                std::pair{duckdb_session, "select count(*) from archive.old_orders"}}) {
    const json::Value attached = ok("run_sql", R"({"sessionId":)" + json_text(on) + R"(,"sql":)" +
                                                   json_text(sql) + R"(,"params":[],"confirmation":null})");
    EXPECT_NE(json::to_json(attached).find(R"("1")"), std::string::npos) << json::to_json(attached);
  }
  auto reopened = store::LocalStore::open((data / "corvalith.db").string());
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_TRUE((*reopened)->list_connections());
}

// A database renamed by another program while it is open (a file manager,
// a sync client) is the same file under its new name: no command writes
// over it there, and none makes an empty database at the name it left.
TEST_F(WriteTargets, AnOpenDatabaseRenamedSinceItOpenedIsStillGuarded) {
  const std::vector<std::pair<fs::path, fs::path>> moves = {
      {sqlite_file, user / "shop-moved.db"},
      {attached_sqlite, user / "side-moved.db"},
      {duckdb_file, user / "warehouse-moved.duckdb"},
      {attached_duckdb, user / "archive-moved.duckdb"},
  };
  // The logs go with their databases, as a renamed folder takes them.
  std::vector<fs::path> moved_logs;
  for (const auto& [from, to] : moves) {
    fs::rename(from, to);
    for (std::string_view suffix : {"-wal", "-shm", "-journal", ".wal"}) {
      const fs::path log = from.string() + std::string(suffix);
      if (!fs::exists(log)) continue;
      fs::rename(log, to.string() + std::string(suffix));
      moved_logs.push_back(to.string() + std::string(suffix));
    }
  }
  EXPECT_GE(moved_logs.size(), 2u) << "the SQLite databases keep a write-ahead log while open";
  for (const Writer& writer : writers()) {
    for (const fs::path& log : moved_logs) {
      SCOPED_TRACE(std::string(writer.command) + " onto the moved log " + log.string());
      const std::optional<std::string> before = contents(log);
      const CommandOutcome outcome = call(writer.command, writer.args(log.string(), true));
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_EQ(contents(log), before);
      EXPECT_NE(outcome.json.find("protected_file"), std::string::npos) << outcome.json;
    }
  }
  for (const Writer& writer : writers()) {
    for (const auto& [from, to] : moves) {
      SCOPED_TRACE(std::string(writer.command) + " onto " + to.string());
      const std::optional<std::string> before = contents(to);
      const CommandOutcome outcome = call(writer.command, writer.args(to.string(), true));
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_EQ(contents(to), before);
      const auto error = json::parse(outcome.json);
      if (outcome.ok || !error || error->find("code") == nullptr) continue;
      EXPECT_EQ(error->find("code")->as_string(), "protected_file") << outcome.json;
      EXPECT_NE(error->find("message")->as_string().find(from.string()), std::string::npos) << outcome.json;
    }
  }
  // A write elsewhere, which reads the session's database afresh.
  const CommandOutcome elsewhere = call("export_data", writers()[1].args((user / "elsewhere.csv").string(), false));
  EXPECT_FALSE(elsewhere.ok) << elsewhere.json;
  EXPECT_NE(elsewhere.json.find("The database file " + sqlite_file.string() +
                                " was moved, renamed or replaced since it was opened here."),
            std::string::npos)
      << elsewhere.json;
  for (const auto& [from, to] : moves) EXPECT_FALSE(fs::exists(from)) << from;
}

// The editor's own statements that write or open a file are held to the
// same files: a DuckDB COPY or EXPORT DATABASE onto a file a session holds,
// or an ATTACH of the program's store, is refused before it runs.
TEST_F(WriteTargets, AnEditorStatementWritesNoGuardedFile) {
  const auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  const std::string db = sqlite_file.string();
  // Paths under the home folder, as "~/..." names them.
  const HomeAt home(root.path());
  const auto from_home = [&](const fs::path& path) { return "'~/" + fs::relative(path, root.path()).string() + "'"; };
  const std::string db_dir = sqlite_file.parent_path().string();
  fs::create_directories(user / "sub");
  struct Case {
    std::string name;
    std::string on;
    std::string sql;
    fs::path guarded;
  };
  const Case cases[] = {
      {"copy a query onto an attached DuckDB file", duckdb_session,
       "COPY (SELECT 1) TO " + quoted(attached_duckdb) + " (FORMAT csv)", attached_duckdb},
      {"copy a table onto the session's own file", duckdb_session,
       "copy archive.old_orders to " + quoted(duckdb_file), duckdb_file},
      {"copy onto its write-ahead log, after a comment", duckdb_session,
       "/* x */ Copy\n(select 1)\nTO " + quoted(duckdb_file.string() + ".wal"), duckdb_file.string() + ".wal"},
      {"copy onto the other session's SQLite file", duckdb_session, "COPY (SELECT 1) TO " + quoted(sqlite_file),
       sqlite_file},
      {"copy onto a file link", duckdb_session, "COPY (SELECT 1) TO 'file://" + attached_sqlite.string() + "'",
       attached_sqlite},
      {"copy onto the store", duckdb_session, "COPY (SELECT 1) TO " + quoted(data / "corvalith.db"),
       data / "corvalith.db"},
      {"the second statement of a script", duckdb_session,
       "select 1; COPY (SELECT 1) TO " + quoted(attached_duckdb) + ";", attached_duckdb},
      {"export into the data folder", duckdb_session, "EXPORT DATABASE " + quoted(data / "dump"), data / "dump"},
      {"attach the store to DuckDB", duckdb_session, "ATTACH " + quoted(data / "corvalith.db") + " AS s (TYPE sqlite)",
       data / "corvalith.db"},
      {"attach the store to SQLite", session, "attach database " + quoted(data / "corvalith.db") + " as s",
       data / "corvalith.db"},
      {"attach a write-ahead log to SQLite", session, "ATTACH " + quoted(db + "-wal") + " AS w", db + "-wal"},
      {"profile onto the session's own file", duckdb_session,
       "PRAGMA enable_profiling = 'json'; SET profiling_output = " + quoted(duckdb_file) + "; SELECT 1", duckdb_file},
      {"profile onto an attached DuckDB file, by a pragma call", duckdb_session,
       "pragma enable_profiling; pragma Profile_Output(" + quoted(attached_duckdb) + "); select 1", attached_duckdb},
      {"profile onto the store, by a pragma", duckdb_session,
       "PRAGMA profile_output = " + quoted(data / "corvalith.db"), data / "corvalith.db"},
      {"log queries onto the other session's SQLite file", duckdb_session,
       "SET \"Log_Query_Path\" TO " + quoted(sqlite_file) + "; select 1", sqlite_file},
      {"profile onto a relative path", duckdb_session,
       "set session profiling_output='" + fs::relative(duckdb_file).string() + "'", duckdb_file},
      {"keep secrets in the data folder", duckdb_session, "SET secret_directory = " + quoted(data),
       data / "corvalith.db"},
      // The path written another way than as a plain literal.
      {"profile onto the session's own file, as an escape string", duckdb_session,
       "PRAGMA enable_profiling; SET profiling_output = E'" + duckdb_file.string() + "'; SELECT 1", duckdb_file},
      {"profile onto an attached file, as an escape string with escapes", duckdb_session,
       "PRAGMA enable_profiling; SET profiling_output = e'" + attached_duckdb.parent_path().string() + "\\/" +
           attached_duckdb.filename().string() + "'; SELECT 1",
       attached_duckdb},
      {"log queries onto the other session's file, dollar-quoted", duckdb_session,
       "SET log_query_path = $$" + sqlite_file.string() + "$$; SELECT 1", sqlite_file},
      {"profile onto the store, tag-quoted", duckdb_session,
       "PRAGMA profile_output = $p$" + (data / "corvalith.db").string() + "$p$", data / "corvalith.db"},
      {"profile onto the session's own file, joined", duckdb_session,
       "PRAGMA enable_profiling; SET profiling_output = '" + duckdb_file.parent_path().string() + "/' || '" +
           duckdb_file.filename().string() + "'; SELECT 1",
       duckdb_file},
      {"profile onto an attached file, joined in brackets", duckdb_session,
       "PRAGMA profile_output = ('" + attached_duckdb.parent_path().string() + "/' || '" +
           attached_duckdb.filename().string() + "')",
       attached_duckdb},
      {"copy onto an attached file, joined", duckdb_session,
       "COPY (SELECT 1) TO '" + attached_sqlite.parent_path().string() + "/' || '" +
           attached_sqlite.filename().string() + "'",
       attached_sqlite},
      {"copy onto the session's own file, as an escape string", duckdb_session,
       "COPY (SELECT 1) TO E'" + duckdb_file.string() + "' (FORMAT csv)", duckdb_file},
      {"log to the session's own file", duckdb_session,
       "CALL enable_logging(storage_path = " + quoted(duckdb_file) + "); SELECT 1", duckdb_file},
      {"log into the data folder", duckdb_session,
       "CALL enable_logging(level = 'trace', storage = 'file', storage_config = {'path': " + quoted(data) +
           "}); SELECT 1",
       data / "corvalith.db"},
      {"log to the other session's file, joined", duckdb_session,
       "call Enable_Logging(storage_path := '" + sqlite_file.parent_path().string() + "/' || '" +
           sqlite_file.filename().string() + "')",
       sqlite_file},
      {"keep temporary files in the data folder", duckdb_session, "SET GLOBAL temp_directory = " + quoted(data),
       data / "corvalith.db"},
      // A COPY that overwrites a folder deletes what it holds first.
      {"copy in parts over the folder of the open files", duckdb_session,
       "COPY (SELECT 1 AS a, 2 AS b) TO " + quoted(user) + " (FORMAT csv, PARTITION_BY (a), OVERWRITE)", duckdb_file},
      {"copy per thread over that folder, written round about", duckdb_session,
       "copy (select 1 as a) to '" + (user / ".." / user.filename()).string() +
           "' (format parquet, per_thread_output, overwrite)",
       sqlite_file},
      {"copy in parts over a folder above them", duckdb_session,
       "COPY (SELECT 1 AS a, 2 AS b) TO " + quoted(user.parent_path()) + " (FORMAT csv, PARTITION_BY (a), OVERWRITE_OR_IGNORE true)",
       attached_duckdb},
      // A path computed by the engine is known only once it has written.
      {"profile onto the session's own file, concatenated", duckdb_session,
       "PRAGMA enable_profiling; SET profiling_output = concat('" + duckdb_file.parent_path().string() + "/', '" +
           duckdb_file.filename().string() + "'); SELECT 42",
       duckdb_file},
      {"profile onto the session's own file, from a variable", duckdb_session,
       "SET VARIABLE pth = " + quoted(duckdb_file) +
           "; PRAGMA enable_profiling; SET profiling_output = getvariable('pth'); SELECT 42",
       duckdb_file},
      {"profile onto an attached file, lowered", duckdb_session,
       "PRAGMA enable_profiling; SET profiling_output TO lower(" + quoted(attached_duckdb) + "); SELECT 42",
       attached_duckdb},
      {"log queries onto the other session's file, printed", duckdb_session,
       "SET log_query_path = printf('%s', " + quoted(sqlite_file) + "); SELECT 43", sqlite_file},
      {"profile onto the store, a literal joined to a call", duckdb_session,
       "PRAGMA profile_output('" + data.string() + "/' || lower('CORVALITH.DB'))", data / "corvalith.db"},
      {"log to the session's own file, formatted", duckdb_session,
       "CALL enable_logging(storage_path = format('{}', " + quoted(duckdb_file) + ")); SELECT 1", duckdb_file},
      {"copy onto an attached file, concatenated", duckdb_session,
       "COPY (SELECT 1) TO concat(" + quoted(attached_duckdb) + ", '') (FORMAT csv)", attached_duckdb},
      {"copy in parts over a folder above the data folder", duckdb_session,
       "COPY (SELECT 1 AS a, 2 AS b) TO " + quoted(data.parent_path()) + " WITH (PARTITION_BY (a), OVERWRITE 1)",
       data / "corvalith.db"},
      // Spellings the engine's file system resolves: "file:" with one
      // slash, the home folder as "~".
      {"copy onto the other session's file, by a one-slash file name", duckdb_session,
       "COPY (SELECT 1) TO 'file:" + db + "' (FORMAT csv)", sqlite_file},
      {"copy onto the session's own file, by a one-slash file name", duckdb_session,
       "copy (select 1) to 'FILE:" + duckdb_file.string() + "' (format csv)", duckdb_file},
      {"copy onto the store, by a one-slash file name", duckdb_session,
       "COPY (SELECT 1) TO 'file:" + (data / "corvalith.db").string() + "' (FORMAT csv)", data / "corvalith.db"},
      {"copy onto the store's write-ahead log, by a localhost file name", duckdb_session,
       "COPY (SELECT 1) TO 'file://localhost" + (data / "corvalith.db").string() + "-wal' (FORMAT csv)",
       data / "corvalith.db"},
      {"copy onto the other session's file, from the home folder", duckdb_session,
       "COPY (SELECT 1) TO " + from_home(sqlite_file) + " (FORMAT csv)", sqlite_file},
      {"copy onto the session's own file, from the home folder", duckdb_session,
       "COPY (SELECT 1) TO " + from_home(duckdb_file) + " (FORMAT csv)", duckdb_file},
      {"copy onto the other session's write-ahead log, by a one-slash file name", duckdb_session,
       "COPY (SELECT 1) TO 'file:" + db + "-wal' (FORMAT csv)", db + "-wal"},
      {"copy onto the store, from the home folder", duckdb_session,
       "COPY (SELECT 1) TO " + from_home(data / "corvalith.db") + " (FORMAT csv)", data / "corvalith.db"},
      {"log queries onto the other session's file, from the home folder", duckdb_session,
       "set log_query_path=" + from_home(sqlite_file) + "; select 1", sqlite_file},
      {"profile onto the session's own file, by a one-slash file name", duckdb_session,
       "SET profiling_output = 'file:" + duckdb_file.string() + "'", duckdb_file},
      {"copy in parts over the folder of the open files, from the home folder", duckdb_session,
       "COPY (SELECT 1 AS a) TO " + from_home(user) + " (FORMAT csv, PARTITION_BY (a), OVERWRITE)", duckdb_file},
      // EXPORT DATABASE writes a file for each table into its folder.
      {"export into the folder of the open files", duckdb_session, "EXPORT DATABASE " + quoted(user), duckdb_file},
      {"export into that folder, by a one-slash file name", duckdb_session,
       "EXPORT DATABASE 'file:" + user.string() + "' (FORMAT csv)", sqlite_file},
      {"export into that folder, from the home folder", duckdb_session,
       "export database " + from_home(user) + " (format parquet)", attached_duckdb},
      // SQLite's URI file names.
      {"attach a write-ahead log by a URI", session, "ATTACH 'file:" + db + "-wal' AS w", db + "-wal"},
      {"attach a write-ahead log by a three-slash URI", session, "attach 'file://" + db + "-wal' as w", db + "-wal"},
      {"attach a write-ahead log by a localhost URI", session, "ATTACH 'file://localhost" + db + "-wal' AS w",
       db + "-wal"},
      {"attach a write-ahead log by a percent-encoded URI with a query", session,
       "ATTACH 'file:" + db_dir + "/shop%2Edb%2Dwal?mode=rwc#x' AS w", db + "-wal"},
      {"attach the shared memory by an encoded URI", session,
       "ATTACH 'file:" + url_slashes_encoded(db + "-shm") + "' AS w", db + "-shm"},
      {"attach a write-ahead log by a relative URI", session,
       "ATTACH 'file:" + fs::relative(db + "-wal").string() + "' AS w", db + "-wal"},
      {"attach a write-ahead log by a relative path", session,
       "ATTACH '" + fs::relative(db + "-wal").string() + "' AS w", db + "-wal"},
      {"attach the store by a URI", session, "attach 'file:" + (data / "corvalith.db").string() + "?mode=ro' as s",
       data / "corvalith.db"},
      // VACUUM INTO writes a whole database at its path.
      {"vacuum into the session's write-ahead log", session, "VACUUM INTO " + quoted(db + "-wal"), db + "-wal"},
      {"vacuum an attached database into the main file's shared memory", session,
       "vacuum side into " + quoted(db + "-shm"), db + "-shm"},
      {"vacuum into the attached file", session, "VACUUM main INTO " + quoted(attached_sqlite), attached_sqlite},
      {"vacuum into the attached file's write-ahead log, by a URI", session,
       "VACUUM INTO 'file:" + attached_sqlite.string() + "-wal?mode=rwc'", attached_sqlite.string() + "-wal"},
      {"vacuum into the store, round about", session,
       "VACUUM INTO '" + (data / "sub" / ".." / "corvalith.db").string() + "'", data / "corvalith.db"},
      {"vacuum into the other session's file", session, "VACUUM INTO " + quoted(duckdb_file), duckdb_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> before = contents(c.guarded);
    const CommandOutcome outcome = call("run_sql", R"({"sessionId":)" + json_text(c.on) + R"(,"sql":)" +
                                                       json_text(c.sql) + R"(,"params":[],"confirmation":null})");
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("protected_file"), std::string::npos) << outcome.json;
    EXPECT_EQ(contents(c.guarded), before);
  }
  // Measuring a plan runs the statement too.
  const std::string copy = "COPY (SELECT 1) TO " + quoted(attached_duckdb) + " (FORMAT csv)";
  const std::optional<std::string> before = contents(attached_duckdb);
  const CommandOutcome measured = call("explain", R"({"sessionId":)" + json_text(duckdb_session) + R"(,"sql":)" +
                                                      json_text(copy) + R"(,"params":[],"analyze":true})");
  EXPECT_FALSE(measured.ok) << measured.json;
  EXPECT_NE(measured.json.find("protected_file"), std::string::npos) << measured.json;
  EXPECT_EQ(contents(attached_duckdb), before);
  // A file of the user's own is written as asked.
  const fs::path out = user / "out.csv";
  run(duckdb_session, "COPY (SELECT 42 AS a) TO " + quoted(out) + " (FORMAT csv)");
  EXPECT_NE(contents(out).value_or("").find("42"), std::string::npos);
  // So is a folder of the user's own overwritten in parts.
  const fs::path parts = user / "parts";
  fs::create_directories(parts);
  std::ofstream(parts / "old.csv") << "old";
  run(duckdb_session, "COPY (SELECT 7 AS a, 8 AS b) TO " + quoted(parts) + " (FORMAT csv, PARTITION_BY (a), OVERWRITE)");
  EXPECT_FALSE(fs::exists(parts / "old.csv"));
  EXPECT_TRUE(fs::exists(parts / "a=7"));
  // So is a profile to a new file of the user's own.
  const fs::path profile = user / "profile.json";
  ok("run_sql", R"({"sessionId":)" + json_text(duckdb_session) + R"(,"sql":)" +
                    json_text("PRAGMA enable_profiling = 'json'; SET profiling_output = " + quoted(profile) +
                              "; SELECT 42; PRAGMA disable_profiling") +
                    R"(,"params":[],"confirmation":null})");
  EXPECT_FALSE(contents(profile).value_or("").empty());
  // The engine logs into a folder: one of the user's own takes its logs; a
  // file of the user's at that path is refused before the engine fails on
  // it, and stays as it was.
  const fs::path logs = user / "logs";
  fs::create_directories(logs);
  ok("run_sql", R"({"sessionId":)" + json_text(duckdb_session) + R"(,"sql":)" +
                    json_text("CALL enable_logging(storage_path = " + quoted(logs) + "); SELECT 1") +
                    R"(,"params":[],"confirmation":null})");
  ok("run_sql", R"({"sessionId":)" + json_text(duckdb_session) + R"(,"sql":)" + json_text("CALL disable_logging()") +
                    R"(,"params":[],"confirmation":null})");
  const fs::path notes = user / "notes.txt";
  std::ofstream(notes) << "kept notes";
  const CommandOutcome onto_file =
      call("run_sql", R"({"sessionId":)" + json_text(duckdb_session) + R"(,"sql":)" +
                          json_text("CALL enable_logging(storage_path = " + quoted(notes) + "); SELECT 1") +
                          R"(,"params":[],"confirmation":null})");
  EXPECT_FALSE(onto_file.ok) << onto_file.json;
  EXPECT_NE(onto_file.json.find("folder"), std::string::npos) << onto_file.json;
  EXPECT_EQ(contents(notes), "kept notes");
  const json::Value rows =
      ok("run_sql", R"({"sessionId":)" + json_text(duckdb_session) +
                        R"(,"sql":"select count(*) from archive.old_orders","params":[],"confirmation":null})");
  EXPECT_NE(json::to_json(rows).find(R"("1")"), std::string::npos) << json::to_json(rows);
}

// The sync file in the sync folder holds every device's connections: no
// write replaces it or a conflict copy of it, by any name that reaches it.
// Other files in that folder, and a file of that name elsewhere, are the
// user's.
TEST_F(WriteTargets, NoCommandWritesOverTheSyncFile) {
  const fs::path folder = user / "cloud" / "sync";
  fs::create_directories(folder);
  ASSERT_TRUE(app->state->store()->update_settings([&](Settings& s) { s.sync_folder = folder.string(); }));
  const fs::path sync_file = folder / "Corvalith.connections.cvsync";
  const fs::path copy = folder / "Corvalith.connections (laptop's conflicted copy).cvsync";
  std::ofstream(sync_file) << "every device's connections";
  std::ofstream(copy) << "a conflict copy";
  fs::create_symlink(sync_file, user / "sync-link");
  fs::create_directory_symlink(folder, user / "sync-folder-link");
  struct Target {
    std::string name;
    fs::path path;
  };
  const Target refused[] = {
      {"the sync file", sync_file},
      {"a conflict copy", copy},
      {"the sync file through a link", user / "sync-link"},
      {"the sync file through a linked folder", user / "sync-folder-link" / "Corvalith.connections.cvsync"},
      {"the sync file through ..", folder / ".." / "sync" / "Corvalith.connections.cvsync"},
  };
  for (const Writer& writer : writers()) {
    for (const Target& target : refused) {
      SCOPED_TRACE(std::string(writer.command) + " onto " + target.name);
      const std::optional<std::string> before = contents(fs::canonical(target.path));
      const CommandOutcome outcome = call(writer.command, writer.args(target.path.string(), true));
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_EQ(contents(fs::canonical(target.path)), before);
      EXPECT_NE(outcome.json.find(R"("code":"protected_file")"), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find("is the sync file that every device syncs its connections through"),
                std::string::npos)
          << outcome.json;
    }
    // The user's own files, beside it or of its name elsewhere.
    fs::create_directories(user / "elsewhere");
    for (const fs::path& mine : {folder / "notes.txt", user / "elsewhere" / "Corvalith.connections.cvsync"}) {
      SCOPED_TRACE(std::string(writer.command) + " onto " + mine.string());
      fs::remove(mine);
      ok(writer.command, writer.args(mine.string(), true));
      EXPECT_TRUE(fs::exists(mine));
    }
  }
  // Nor does SQL the engine runs, by the names its file system reads.
  const HomeAt home(root.path());
  const std::string home_relative = fs::relative(sync_file, root.path()).string();
  const std::string statements[] = {
      "COPY (SELECT 1) TO 'file:" + sync_file.string() + "' (FORMAT csv)",
      "COPY (SELECT 1) TO '~/" + home_relative + "' (FORMAT csv)",
      "SET log_query_path = '~/" + home_relative + "'",
      "EXPORT DATABASE '" + folder.string() + "'",
      "EXPORT DATABASE 'file:" + folder.string() + "' (FORMAT csv)",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    const std::optional<std::string> before = contents(sync_file);
    const CommandOutcome outcome = call("run_sql", R"({"sessionId":)" + json_text(duckdb_session) + R"(,"sql":)" +
                                                       json_text(sql) + R"(,"params":[],"confirmation":null})");
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find(R"("code":"protected_file")"), std::string::npos) << outcome.json;
    EXPECT_EQ(contents(sync_file), before);
  }
  const CommandOutcome vacuum = call("run_sql", R"({"sessionId":)" + json_text(session) + R"(,"sql":)" +
                                                    json_text("VACUUM INTO 'file:" + sync_file.string() + "'") +
                                                    R"(,"params":[],"confirmation":null})");
  EXPECT_FALSE(vacuum.ok) << vacuum.json;
  EXPECT_NE(vacuum.json.find(R"("code":"protected_file")"), std::string::npos) << vacuum.json;
}

// The chosen file, or the folder it is in, swapped for a link after the
// command checked it and before it writes: what the link names is never
// written, and the user hears that the file changed.
TEST_F(WriteTargets, AFileSwappedForALinkAfterItsCheckIsNotWrittenThrough) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path victim = elsewhere / "victim.txt";
  struct Swap {
    std::string name;
    // Done at the moment between the check and the write.
    std::function<void(const fs::path& chosen)> swap;
  };
  const Swap swaps[] = {
      {"the file for a link to another file",
       [&](const fs::path& chosen) {
         fs::remove(chosen);
         fs::create_symlink(victim, chosen);
       }},
      {"its folder for a link to another folder",
       [&](const fs::path& chosen) {
         fs::rename(chosen.parent_path(), root.path() / "moved-away");
         fs::create_directory_symlink(elsewhere, chosen.parent_path());
       }},
  };
  for (const Writer& writer : writers()) {
    for (const Swap& s : swaps) {
      SCOPED_TRACE(std::string(writer.command) + ": " + s.name);
      const fs::path folder = user / "swapped";
      fs::remove_all(root.path() / "moved-away");
      fs::remove_all(folder);
      fs::create_directories(folder);
      const fs::path chosen = folder / "victim.txt";
      std::ofstream(chosen) << "old";
      std::ofstream(victim) << "precious";
      bool swapped = false;
      set_checked_target_hook([&](const std::string& path) {
        if (path != chosen.string() || swapped) return;
        swapped = true;
        s.swap(chosen);
      });
      const CommandOutcome outcome = call(writer.command, writer.args(chosen.string(), true));
      set_checked_target_hook(nullptr);
      EXPECT_TRUE(swapped);
      EXPECT_TRUE(contents(victim) == std::optional<std::string>("precious")) << "the link's file was written";
      EXPECT_FALSE(outcome.ok) << outcome.json;
      const auto error = json::parse(outcome.json);
      if (!outcome.ok && error && error->find("code") != nullptr) {
        EXPECT_EQ(error->find("code")->as_string(), "target_changed") << outcome.json;
      }
      // Nothing is left behind beside either file.
      for (const fs::path& place : {elsewhere, root.path() / "moved-away"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(place, ec)) {
          EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
          EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
      }
    }
  }
}

// Between the question and the agreed write another program flips the
// chosen name, by atomic renames, between a link to another file and the
// very file the user was asked about. Each write either replaces the file
// asked about or says the file changed; the link's file is never written.
TEST_F(WriteTargets, AnAgreedWriteRacingALinkFlippedInNeverWritesThroughIt) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path victim = elsewhere / "victim.txt";
  const fs::path folder = user / "flipped";
  fs::create_directories(folder);
  const fs::path chosen = folder / "out.txt";
  const fs::path second_name = folder / ".same-file";
  const fs::path link = folder / ".link";
  constexpr int kRounds = 150;
  constexpr auto kBudget = std::chrono::seconds(3);
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.command);
    std::ofstream(victim) << "precious";
    const auto started = std::chrono::steady_clock::now();
    int written = 0;
    int refused = 0;
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() - started < kBudget; ++round) {
      fs::remove(chosen);
      fs::remove(second_name);
      fs::remove(link);
      std::ofstream(chosen) << "old";
      const CommandOutcome asked = call(writer.command, writer.args(chosen.string(), false));
      ASSERT_NE(asked.json.find("file_exists"), std::string::npos) << asked.json;
      fs::create_hard_link(chosen, second_name);
      std::atomic<bool> stop{false};
      std::thread flipper([&] {
        while (!stop.load()) {
          // Each step an atomic rename: the name is always there, by turns
          // a link to the victim and the file that was asked about.
          (void)::link(chosen.c_str(), second_name.c_str());
          (void)::symlink(victim.c_str(), link.c_str());
          (void)::rename(link.c_str(), chosen.c_str());
          (void)::rename(second_name.c_str(), chosen.c_str());
        }
      });
      const CommandOutcome confirmed = call(writer.command, writer.args(chosen.string(), true));
      stop = true;
      flipper.join();
      ASSERT_EQ(contents(victim), std::optional<std::string>("precious"))
          << "round " << round << " wrote through the link: " << confirmed.json;
      if (confirmed.ok) {
        ++written;
        continue;
      }
      ++refused;
      const auto error = json::parse(confirmed.json);
      ASSERT_TRUE(error && error->find("code") != nullptr) << confirmed.json;
      ASSERT_EQ(error->find("code")->as_string(), "target_changed") << "round " << round << ": " << confirmed.json;
    }
    // Nothing partial is left in either folder.
    for (const fs::path& place : {elsewhere, folder}) {
      for (const auto& entry : fs::directory_iterator(place)) {
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
      }
    }
    RecordProperty(std::string(writer.command), fmt::format("{} written, {} refused", written, refused));
  }
}

// Another program swaps the chosen name, as fast as it can, between a new
// file and a new link to another file (each put there by an atomic rename,
// so a freed inode number is soon taken again), or between one file and
// one link that trade places (so the link asked about comes back as it
// was), while the command is sent again and again with the agreement to
// replace. The link's file is written only where the user was asked about
// that very link and it stood from the question to the write (a swapper
// held up by a loaded machine). Each new link leads to a file of its own,
// in turn among a pool of them, so the file written says which link the
// write went through, and the question names the file its link led to:
// the two must be one. The link that trades places comes back as it was,
// so there the judge counts swaps: it takes two at least to move it away
// and back. A failure names the seed, which CV_RACE_SEED sets to run that
// round order again. Not told apart: two new links a multiple of the
// pool's size apart.
TEST_F(WriteTargets,
       ANameSwappedBetweenAFileAndALinkWhileAgreedWritesRunNeverWritesThroughTheLink) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path victim = elsewhere / "victim.txt";
  std::vector<fs::path> victims;
  for (int i = 0; i < 128; ++i) victims.push_back(elsewhere / fmt::format("victim-{}.txt", i));
  const fs::path folder = user / "swapping";
  fs::create_directories(folder);
  const fs::path chosen = folder / "target";
  const fs::path fresh_file = folder / ".fresh-file";
  const fs::path fresh_link = folder / ".fresh-link";
  const char* seed_text = std::getenv("CV_RACE_SEED");
  const unsigned seed = seed_text != nullptr
                            ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10))
                            : std::random_device{}();
  SCOPED_TRACE(fmt::format("CV_RACE_SEED={}", seed));
  constexpr int kRounds = 200;
  constexpr auto kBudget = std::chrono::seconds(2);
  for (const bool trading_places : {false, true}) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(fmt::format("{}, {}", writer.command,
                               trading_places ? "one file and one link" : "new files and links"));
      std::ofstream(victim) << "precious";
      for (const fs::path& one : victims) std::ofstream(one) << "precious";
      std::ofstream(chosen) << "old";
      if (trading_places) (void)::symlink(victim.c_str(), fresh_link.c_str());
      std::atomic<bool> stop{false};
      std::atomic<long> swaps{0};
      std::thread swapper([&, seed] {
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> spins(0, 200);
        std::size_t next_victim = 0;
        for (bool to_link = true; !stop.load(); to_link = !to_link) {
          if (trading_places) {
            (void)::renameat2(AT_FDCWD, fresh_link.c_str(), AT_FDCWD, chosen.c_str(),
                              RENAME_EXCHANGE);
          } else if (to_link) {
            (void)::symlink(victims[next_victim++ % victims.size()].c_str(), fresh_link.c_str());
            (void)::rename(fresh_link.c_str(), chosen.c_str());
          } else {
            std::ofstream(fresh_file) << "old";
            (void)::rename(fresh_file.c_str(), chosen.c_str());
          }
          swaps.fetch_add(1);
          // A varying pause moves the swaps across the command's steps.
          for (int spin = spins(random); spin > 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
      });
      const auto started = std::chrono::steady_clock::now();
      int written = 0;
      int round = 0;
      int stood_still = 0;
      std::string failure;
      // The swap count when the last call that asked about the file began,
      // and the file that question named.
      long asked_at = -1;
      std::string asked_file;
      for (; round < kRounds && std::chrono::steady_clock::now() - started < kBudget; ++round) {
        const long before = swaps.load();
        const CommandOutcome outcome = call(writer.command, writer.args(chosen.string(), true));
        // A question stays asked until a write takes it, whatever the calls
        // between answer.
        const long question = asked_at;
        const std::string question_file = asked_file;
        if (outcome.ok) {
          asked_at = -1;
          asked_file.clear();
        }
        if (!trading_places) {
          std::vector<std::string> written_through;
          for (const fs::path& one : victims) {
            if (contents(one) == std::optional<std::string>("precious")) continue;
            written_through.push_back(fs::weakly_canonical(one).string());
            std::ofstream(one) << "precious";
          }
          if (written_through.size() > 1 ||
              (written_through.size() == 1 && written_through[0] != question_file)) {
            failure = fmt::format(
                "round {} wrote through a link not asked about ({}; the question named {}): {}",
                round, fmt::join(written_through, ", "),
                question_file.empty() ? "none" : question_file, outcome.json);
            break;
          }
          stood_still += static_cast<int>(written_through.size());
        } else if (contents(victim) != std::optional<std::string>("precious")) {
          // One swap is let pass: the one under way when the question
          // began, or one done after the write and before this look.
          if (question < 0 || swaps.load() - question > 1) {
            failure = fmt::format("round {} wrote through the link: {}", round, outcome.json);
            break;
          }
          ++stood_still;
          std::ofstream(victim) << "precious";
        }
        if (outcome.json.find("file_exists") != std::string::npos) {
          asked_at = before;
          const auto asked_error = json::parse(outcome.json);
          const json::Value* detail = asked_error ? asked_error->find("detail") : nullptr;
          asked_file = detail != nullptr && detail->is_string() ? detail->as_string() : "";
        }
        if (outcome.ok) {
          ++written;
          continue;
        }
        const auto error = json::parse(outcome.json);
        const json::Value* code = error ? error->find("code") : nullptr;
        if (code == nullptr ||
            (code->as_string() != "target_changed" && code->as_string() != "file_exists")) {
          failure = fmt::format("round {} answered {}", round, outcome.json);
          break;
        }
      }
      stop = true;
      swapper.join();
      EXPECT_EQ(failure, "");
      for (const fs::path& place : {elsewhere, folder}) {
        for (const auto& entry : fs::directory_iterator(place)) {
          EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos)
              << entry.path();
          EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
              << entry.path();
        }
      }
      RecordProperty(std::string(writer.command),
                     fmt::format("{} of {} written, {} through a link that stood still", written,
                                 round, stood_still));
      fs::remove(chosen);
      fs::remove(fresh_file);
      fs::remove(fresh_link);
    }
  }
}

// The target's folder exchanged with a link to another folder, over and
// over, while agreed writes run: whatever each answers, no partial or
// temporary file is left in either folder.
TEST_F(WriteTargets, AFolderExchangedWithALinkWhileAgreedWritesRunLeavesNoPartialFileInEither) {
  const fs::path base = user / "exchanging";
  const fs::path folder = base / "sub";
  const fs::path link = base / "sublnk";
  const fs::path elsewhere = base / "vdir";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, link);
  const fs::path chosen = folder / "out";
  const auto entries_of = [](const fs::path& place) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(place))
      names.push_back(entry.path().filename().string());
    return names;
  };
  constexpr int kRounds = 60;
  constexpr auto kBudget = std::chrono::seconds(3);
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.command);
    std::ofstream(chosen) << "old";
    std::atomic<bool> stop{false};
    std::thread exchanger([&] {
      // An even number of swaps in all puts each name back where it was.
      for (long swaps = 0; !stop.load() || swaps % 2 != 0;) {
        if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
          ++swaps;
      }
    });
    int written = 0;
    int round = 0;
    const auto started = std::chrono::steady_clock::now();
    for (; round < kRounds && std::chrono::steady_clock::now() - started < kBudget; ++round) {
      if (call(writer.command, writer.args(chosen.string(), true)).ok) ++written;
    }
    stop = true;
    exchanger.join();
    // The path may lead through the link when a write holds it: the file
    // is then made there, whole, as the path named it at that moment.
    for (const fs::path& place : {folder, elsewhere}) {
      for (const std::string& name : entries_of(place))
        EXPECT_EQ(name, "out") << "left in " << place;
    }
    RecordProperty(std::string(writer.command), fmt::format("{} of {} written", written, round));
    for (const fs::path& place : {folder, elsewhere}) {
      for (const auto& entry : fs::directory_iterator(place)) fs::remove_all(entry.path());
    }
  }
}

// The user is asked about the file there, and before the answer comes it
// is swapped for a link, or the link that was there is pointed at another
// file (a new link in its place often takes the old one's inode number):
// the agreement was about the file seen then, so the link's file is not
// replaced.
TEST_F(WriteTargets, AnAgreementToReplaceAFileDoesNotCoverTheLinkSwappedInForIt) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path seen = elsewhere / "seen.txt";
  const fs::path victim = elsewhere / "victim.txt";
  for (const bool was_link : {false, true}) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(std::string(writer.command) + (was_link ? ", a link pointed elsewhere" : ", a file"));
      const fs::path chosen = user / (std::string(writer.command) + (was_link ? ".link" : ".asked"));
      fs::remove(chosen);
      std::ofstream(seen) << "asked about";
      std::ofstream(victim) << "precious";
      if (was_link) {
        fs::create_symlink(seen, chosen);
      } else {
        std::ofstream(chosen) << "old";
      }
      const CommandOutcome asked = call(writer.command, writer.args(chosen.string(), false));
      ASSERT_FALSE(asked.ok);
      EXPECT_NE(asked.json.find("file_exists"), std::string::npos) << asked.json;
      fs::remove(chosen);
      fs::create_symlink(victim, chosen);
      const CommandOutcome confirmed = call(writer.command, writer.args(chosen.string(), true));
      EXPECT_FALSE(confirmed.ok) << confirmed.json;
      EXPECT_NE(confirmed.json.find("target_changed"), std::string::npos) << confirmed.json;
      EXPECT_TRUE(contents(victim) == std::optional<std::string>("precious")) << "the link's file was written";
      // Asked again about what is there now, the user may agree to it.
      const CommandOutcome again = call(writer.command, writer.args(chosen.string(), false));
      EXPECT_NE(again.json.find("file_exists"), std::string::npos) << again.json;
      const CommandOutcome agreed = call(writer.command, writer.args(chosen.string(), true));
      EXPECT_TRUE(agreed.ok) << agreed.json;
      EXPECT_TRUE(fs::is_symlink(chosen));
    }
  }
}

// A link to a file not made yet stands at the path as a link to a file
// does: the user is asked about it first, and once agreed the write makes
// the file it names; one pointed elsewhere meanwhile is not written through.
TEST_F(WriteTargets, ALinkToNothingYetIsAskedAboutAsALinkToAFileIs) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path victim = elsewhere / "victim.txt";
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.command);
    const fs::path chosen = user / (std::string(writer.command) + ".dangling");
    const fs::path named = elsewhere / (std::string(writer.command) + ".later");
    fs::create_symlink(named, chosen);
    const CommandOutcome asked = call(writer.command, writer.args(chosen.string(), false));
    EXPECT_FALSE(asked.ok) << asked.json;
    EXPECT_NE(asked.json.find("file_exists"), std::string::npos) << asked.json;
    EXPECT_FALSE(fs::exists(named));

    // Pointed at another file before the answer: the agreement was not about it.
    std::ofstream(victim) << "precious";
    fs::remove(chosen);
    fs::create_symlink(victim, chosen);
    const CommandOutcome swapped = call(writer.command, writer.args(chosen.string(), true));
    EXPECT_FALSE(swapped.ok) << swapped.json;
    EXPECT_NE(swapped.json.find("target_changed"), std::string::npos) << swapped.json;
    EXPECT_TRUE(contents(victim) == std::optional<std::string>("precious")) << "the link's file was written";

    fs::remove(chosen);
    fs::create_symlink(named, chosen);
    const CommandOutcome again = call(writer.command, writer.args(chosen.string(), false));
    EXPECT_NE(again.json.find("file_exists"), std::string::npos) << again.json;
    const CommandOutcome agreed = call(writer.command, writer.args(chosen.string(), true));
    EXPECT_TRUE(agreed.ok) << agreed.json;
    EXPECT_TRUE(fs::is_symlink(chosen));
    EXPECT_TRUE(fs::is_regular_file(named));
  }
}

// A link to a file in a folder not made yet: that folder made a link to
// another one before the answer sends the write elsewhere under the same
// link text, so the agreement does not cover it.
TEST_F(WriteTargets, ALinkWhoseMissingFolderBecomesALinkIsNotWrittenThrough) {
  const fs::path elsewhere = root.path() / "elsewhere";
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.command);
    const std::string stem = std::string(writer.command);
    const fs::path chosen = user / (stem + ".link");
    const fs::path folder = user / (stem + ".dd");
    const fs::path moved = elsewhere / (stem + ".moved");
    fs::create_directories(moved);
    fs::create_symlink(fs::path(stem + ".dd") / "new.out", chosen);
    const CommandOutcome asked = call(writer.command, writer.args(chosen.string(), false));
    EXPECT_NE(asked.json.find("is a link to " + (fs::canonical(user) / (stem + ".dd") / "new.out").string()),
              std::string::npos)
        << asked.json;

    fs::create_directory_symlink(moved, folder);
    const CommandOutcome confirmed = call(writer.command, writer.args(chosen.string(), true));
    EXPECT_FALSE(confirmed.ok) << confirmed.json;
    EXPECT_NE(confirmed.json.find("target_changed"), std::string::npos) << confirmed.json;
    EXPECT_FALSE(fs::exists(moved / "new.out"));

    // Asked again, the question names the folder the link now leads into.
    const CommandOutcome again = call(writer.command, writer.args(chosen.string(), false));
    EXPECT_NE(again.json.find("is a link to " + (fs::canonical(moved) / "new.out").string()), std::string::npos)
        << again.json;
    const CommandOutcome agreed = call(writer.command, writer.args(chosen.string(), true));
    EXPECT_TRUE(agreed.ok) << agreed.json;
    EXPECT_TRUE(fs::is_regular_file(moved / "new.out"));
  }
}

// A link leads the write to another file: the question names that file, and
// an agreement sent before any question (or about another link) is answered
// with the question, never written through.
TEST_F(WriteTargets, AReplaceOverALinkIsTakenOnlyAfterTheQuestionNamedItsFile) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere / "sub");
  struct Case {
    std::string_view name;
    bool target_exists;
    bool relative;
  };
  const Case cases[] = {{"to_file", true, false}, {"dangling", false, false}, {"relative", true, true}};
  for (const Writer& writer : writers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", writer.command, c.name));
      const std::string stem = fmt::format("{}.{}", writer.command, c.name);
      const fs::path chosen = user / (stem + ".lnk");
      const fs::path victim = elsewhere / (stem + ".txt");
      if (c.target_exists) std::ofstream(victim) << "precious";
      if (c.relative) {
        fs::create_symlink(fs::relative(elsewhere / "sub", user) / ".." / victim.filename(), chosen);
      } else {
        fs::create_symlink(victim, chosen);
      }
      const std::string reached = (fs::canonical(elsewhere) / victim.filename()).string();
      const CommandOutcome first = call(writer.command, writer.args(chosen.string(), true));
      EXPECT_FALSE(first.ok) << first.json;
      EXPECT_NE(first.json.find("file_exists"), std::string::npos) << first.json;
      EXPECT_NE(first.json.find("\"detail\":" + json_text(reached)), std::string::npos) << first.json;
      EXPECT_NE(first.json.find("is a link to " + reached), std::string::npos) << first.json;
      EXPECT_EQ(contents(victim), c.target_exists ? std::optional<std::string>("precious") : std::nullopt);

      const CommandOutcome agreed = call(writer.command, writer.args(chosen.string(), true));
      EXPECT_TRUE(agreed.ok) << agreed.json;
      EXPECT_TRUE(fs::is_symlink(chosen));
      EXPECT_NE(contents(victim), std::optional<std::string>("precious"));
      EXPECT_TRUE(contents(victim).has_value());

      // The agreement was spent on that write: the next one asks again.
      const CommandOutcome next = call(writer.command, writer.args(chosen.string(), true));
      EXPECT_NE(next.json.find("file_exists"), std::string::npos) << next.json;
    }
  }
}

TEST_F(WriteTargets, AFileTheUserAgreedToReplaceIsReplaced) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.command);
    const fs::path file = user / (std::string(writer.command) + ".out");
    std::ofstream(file) << "old";
    const CommandOutcome outcome = call(writer.command, writer.args(file.string(), true));
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_NE(contents(file), std::optional<std::string>("old"));

    // A new file needs no agreement.
    const fs::path fresh = user / (std::string(writer.command) + ".new");
    const CommandOutcome created = call(writer.command, writer.args(fresh.string(), false));
    ASSERT_TRUE(created.ok) << created.json;
    EXPECT_TRUE(fs::exists(fresh));
  }
}

// A replaced file's access stays as it was: the file written in its place
// keeps its permission bits and its group, so a file shared with one group
// is neither widened to the writer's own group nor closed to its own.
TEST_F(WriteTargets, AReplacedFileKeepsItsModeAndGroup) {
  // Root may give a file any group; anyone else only one of their own.
  gid_t other = 4242;
  if (::geteuid() != 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    const auto found = std::find_if(groups.begin(), groups.end(), [](gid_t g) { return g != ::getegid(); });
    if (found == groups.end()) GTEST_SKIP() << "this user belongs to no second group to give the file";
    other = *found;
  }
  for (const Writer& writer : writers()) {
    for (const mode_t mode : {mode_t{0640}, mode_t{0600}, mode_t{0664}}) {
      SCOPED_TRACE(fmt::format("{} over a {:o} file", writer.command, mode));
      const fs::path file = user / (std::string(writer.command) + ".shared");
      fs::remove(file);
      std::ofstream(file) << "old";
      ASSERT_EQ(::chown(file.c_str(), static_cast<uid_t>(-1), other), 0);
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
      const CommandOutcome outcome = call(writer.command, writer.args(file.string(), true));
      ASSERT_TRUE(outcome.ok) << outcome.json;
      EXPECT_NE(contents(file), std::optional<std::string>("old"));
      struct stat info {};
      ASSERT_EQ(::lstat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, mode);
      EXPECT_EQ(info.st_gid, other);
    }
  }
}

// A database another program holds open (the sqlite3 shell in WAL mode, or
// in rollback mode inside a transaction; a DuckDB file opened through the
// DuckDB library) and the files beside it are refused by every writing
// command and left as they were; once that program has gone, each writes.
TEST_F(WriteTargets, NoCommandWritesOverADatabaseAnotherProgramHoldsOpen) {
  CV_REQUIRE_PROGRAM("sqlite3");
  CV_REQUIRE_PROGRAM("python3");
  const std::string library = testing_holders::loaded_duckdb_library();
  ASSERT_FALSE(library.empty());
  struct Holder {
    std::string name;
    fs::path file;
    std::function<std::unique_ptr<testing_holders::HoldingProcess>(const std::string&)> start;
    std::vector<std::string> suffixes;
  };
  const Holder holders[] = {
      {"the sqlite3 shell in WAL mode",
       user / "other-wal.db",
       [](const std::string& file) {
         return testing_holders::sqlite3_shell(
             file, "pragma journal_mode=wal; create table t(a); insert into t values (1);");
       },
       {"", "-wal", "-shm"}},
      {"the sqlite3 shell inside a transaction",
       user / "other-rollback.db",
       [](const std::string& file) {
         return testing_holders::sqlite3_shell(
             file, "create table t(a); insert into t values (1); begin; insert into t values (2);");
       },
       {"", "-journal"}},
      {"DuckDB through its library",
       user / "other.duckdb",
       [&](const std::string& file) { return testing_holders::duckdb_holder(library, file); },
       {""}},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    auto process = holder.start(holder.file.string());
    ASSERT_TRUE(process->ready()) << process->output();
    for (const Writer& writer : writers()) {
      for (const std::string& suffix : holder.suffixes) {
        const std::string target = holder.file.string() + suffix;
        SCOPED_TRACE(std::string(writer.command) + " onto " + target);
        const std::optional<std::string> before = contents(target);
        ASSERT_TRUE(before);
        const CommandOutcome outcome = call(writer.command, writer.args(target, true));
        EXPECT_FALSE(outcome.ok) << outcome.json;
        EXPECT_EQ(contents(target), before);
        const auto error = json::parse(outcome.json);
        if (outcome.ok || !error || error->find("code") == nullptr) continue;
        EXPECT_EQ(error->find("code")->as_string(), "file_in_use") << outcome.json;
        const std::string said = suffix.empty()
                                     ? " is open as a database in another program"
                                     : " belongs to the database " + holder.file.string() +
                                           ", which another program has open";
        EXPECT_EQ(
            error->find("message")->as_string(),
            target + said + ", so nothing was written. Close it there or choose another file.");
      }
    }
    // A statement of this program's own session that writes a file is
    // refused onto it too.
    for (const std::string& suffix : holder.suffixes) {
      const std::string target = holder.file.string() + suffix;
      SCOPED_TRACE("a COPY onto " + target);
      const std::optional<std::string> before = contents(target);
      const CommandOutcome outcome =
          call("run_sql", R"({"sessionId":)" + json_text(duckdb_session) + R"(,"sql":)" +
                              json_text("COPY (SELECT 1) TO '" + target + "' (FORMAT csv)") +
                              R"(,"params":[],"confirmation":null})");
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find("file_in_use"), std::string::npos) << outcome.json;
      EXPECT_EQ(contents(target), before);
    }
    process->stop();
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(std::string(writer.command) + " after the holder went");
      const CommandOutcome outcome = call(writer.command, writer.args(holder.file.string(), true));
      EXPECT_TRUE(outcome.ok) << outcome.json;
    }
  }
}

// A database another program opens after a write command checked its file
// and before the command puts the new file there (a long export, a backup
// under way): each command checks again at that moment, refuses in the
// words of the first check, removes its partial file and leaves the
// database as it was; once that program has gone, what it wrote is there.
TEST_F(WriteTargets, NoCommandReplacesADatabaseAnotherProgramOpenedDuringTheWrite) {
  CV_REQUIRE_PROGRAM("sqlite3");
  CV_REQUIRE_PROGRAM("python3");
  const std::string library = testing_holders::loaded_duckdb_library();
  ASSERT_FALSE(library.empty());
  using Start = std::function<std::unique_ptr<testing_holders::HoldingProcess>(const std::string&)>;
  struct Holder {
    std::string name;
    // Of the file name, after the command's.
    std::string suffix;
    // Makes the database the user chose to replace.
    std::function<void(const std::string&)> make;
    Start start;
    // Whether the database reads whole, with what the holder wrote, once
    // the holder has gone.
    std::function<bool(const std::string&)> whole;
  };
  const auto make_sqlite = [](const std::string& file) {
    EXPECT_EQ(testing_holders::sqlite3_answer(file, "create table t(a); insert into t values (1), (2), (3);"),
              "ready\n");
  };
  const auto count_is = [](std::string count) {
    return [count](const std::string& file) {
      return testing_holders::sqlite3_answer(file, "select count(*) from t;") == count + "\nready\n";
    };
  };
  const Start duckdb = [&](const std::string& file) { return testing_holders::duckdb_holder(library, file); };
  const Holder holders[] = {
      {"the sqlite3 shell in WAL mode, a row written", "_wal.db", make_sqlite,
       [](const std::string& file) {
         return testing_holders::sqlite3_shell(file, "pragma journal_mode=wal; insert into t values (4);");
       },
       count_is("4")},
      {"the sqlite3 shell inside a transaction", "_transaction.db", make_sqlite,
       [](const std::string& file) {
         return testing_holders::sqlite3_shell(file, "begin; insert into t values (4);");
       },
       count_is("3")},
      {"DuckDB through its library", ".duckdb", [&](const std::string& file) { duckdb(file)->stop(); },
       duckdb, [&](const std::string& file) { return duckdb(file)->ready(); }},
  };
  const fs::path folder = user / "opened";
  fs::create_directories(folder);
  for (const Holder& holder : holders) {
    for (const Writer& writer : writers()) {
      const fs::path target = folder / (std::string(writer.command) + holder.suffix);
      SCOPED_TRACE(std::string(writer.command) + " onto a database opened by " + holder.name);
      holder.make(target.string());
      ASSERT_TRUE(fs::exists(target));
      std::unique_ptr<testing_holders::HoldingProcess> opened;
      std::optional<std::string> before;
      set_checked_target_hook([&](const std::string& path) {
        if (path != target.string() || opened) return;
        opened = holder.start(path);
        before = contents(target);
      });
      const CommandOutcome outcome = call(writer.command, writer.args(target.string(), true));
      set_checked_target_hook(nullptr);
      ASSERT_TRUE(opened) << "the command never checked " << target;
      ASSERT_TRUE(opened->ready()) << opened->output();
      expect_refused_untouched(outcome, target, before, testing_holders::held_elsewhere_answer(target.string()));
      opened->stop();
      EXPECT_TRUE(holder.whole(target.string())) << "the database no longer reads whole";
    }
  }
}

// A session of this program opened on the file while the write runs (a
// saved connection on it, or an ATTACH of it in another session) holds it
// as surely as one opened before the write: the file is not replaced, no
// partial file stays, and the refusal reads as it would have at the start.
TEST_F(WriteTargets, NoCommandReplacesADatabaseASessionHereOpenedDuringTheWrite) {
  CV_REQUIRE_PROGRAM("sqlite3");
  const fs::path folder = user / "opened_here";
  fs::create_directories(folder);
  const std::string other = connect(add_connection(EngineKind::sqlite, user / "other.db"));
  int attached = 0;
  struct Opener {
    std::string name;
    // Of the file name, after the command's.
    std::string suffix;
    std::function<void(const std::string&)> make;
    std::function<void(const std::string&)> open;
  };
  const auto make_sqlite = [](const std::string& file) {
    EXPECT_EQ(testing_holders::sqlite3_answer(file, "create table t(a); insert into t values (1), (2), (3);"),
              "ready\n");
  };
  const auto open_saved = [&](EngineKind engine) {
    return [this, engine](const std::string& file) { connect(add_connection(engine, file)); };
  };
  const Opener openers[] = {
      {"a SQLite connection saved on it", ".db", make_sqlite, open_saved(EngineKind::sqlite)},
      {"an ATTACH of it in another session", "_attached.db", make_sqlite,
       [&](const std::string& file) {
         run(other, fmt::format("attach '{}' as held_{}", file, ++attached));
       }},
      {"a DuckDB connection saved on it", ".duckdb",
       [this](const std::string& file) {
         const std::string made = connect(add_connection(EngineKind::duckdb, file));
         run(made, "create table t(a integer)");
         ok("disconnect", R"({"sessionId":)" + json_text(made) + "}");
       },
       open_saved(EngineKind::duckdb)},
  };
  for (const Opener& opener : openers) {
    for (const Writer& writer : writers()) {
      const fs::path target = folder / (std::string(writer.command) + opener.suffix);
      SCOPED_TRACE(std::string(writer.command) + " onto a database opened during the write by " + opener.name);
      opener.make(target.string());
      ASSERT_TRUE(fs::exists(target));
      bool opened = false;
      std::optional<std::string> before;
      set_checked_target_hook([&](const std::string& path) {
        if (path != target.string() || opened) return;
        opened = true;
        opener.open(path);
        before = contents(target);
      });
      const CommandOutcome outcome = call(writer.command, writer.args(target.string(), true));
      set_checked_target_hook(nullptr);
      ASSERT_TRUE(opened) << "the command never checked " << target;
      expect_refused_untouched(
          outcome, target, before,
          fmt::format("protected_file: {0} is the file of the open database {0}. Choose another file.",
                      target.string()));
    }
  }
}

// Where a session of the file `gated` first reads, it waits until the test
// opens the gate: a compare or a diff held mid-run, its sessions open.
struct ReadGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::string gated;  // guarded by mutex, as the flags
  bool reached = false;
  bool open = false;

  bool gates(const std::string& file) {
    std::lock_guard lock(mutex);
    return !gated.empty() && file == gated;
  }
  void hold() {
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [this] { return open; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return reached; });
  }
  void close_on(const std::string& file) {
    std::lock_guard lock(mutex);
    gated = file;
    reached = false;
    open = false;
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// A real engine session that names its files as the engine's own does.
class FileNamingSession : public EngineSessionWrapper, public OpenDatabaseFiles {
 public:
  explicit FileNamingSession(std::shared_ptr<EngineSession> real) : EngineSessionWrapper(std::move(real)) {}

  std::vector<HeldDatabaseFile> open_database_files() override {
    auto* files = dynamic_cast<OpenDatabaseFiles*>(&target());
    return files == nullptr ? std::vector<HeldDatabaseFile>{} : files->open_database_files();
  }
};

// A real engine session that waits at the gate before its reads.
class GatedSession final : public FileNamingSession {
 public:
  GatedSession(std::shared_ptr<EngineSession> real, std::shared_ptr<ReadGate> gate)
      : FileNamingSession(std::move(real)), gate_(std::move(gate)) {}

  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>& parent) override {
    gate_->hold();
    return EngineSessionWrapper::list_children(parent);
  }
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override {
    gate_->hold();
    return EngineSessionWrapper::execute(sql, params, row_limit, timeout_secs);
  }
  Result<TableStructure> describe_object(const ObjectRef& object) override {
    gate_->hold();
    return EngineSessionWrapper::describe_object(object);
  }
  Result<TableStructure> describe_object_within(const ObjectRef& object, std::uint32_t timeout_secs) override {
    gate_->hold();
    return EngineSessionWrapper::describe_object_within(object, timeout_secs);
  }
  Result<SchemaModel> schema_model(const std::optional<std::string>& database,
                                   const std::optional<std::string>& schema) override {
    gate_->hold();
    return EngineSessionWrapper::schema_model(database, schema);
  }
  Result<ResultPage> query_page(std::string_view database, std::string_view sql, Params params,
                                const CellLimits& limits) override {
    gate_->hold();
    return EngineSessionWrapper::query_page(database, sql, params, limits);
  }
  Result<ResultPage> query_page_within(std::string_view database, std::string_view sql, Params params,
                                       const CellLimits& limits, std::uint32_t timeout_secs) override {
    gate_->hold();
    return EngineSessionWrapper::query_page_within(database, sql, params, limits, timeout_secs);
  }
  Result<void> stream_rows(std::string_view database, std::string_view sql, Params params,
                           const RowSink& sink) override {
    gate_->hold();
    return EngineSessionWrapper::stream_rows(database, sql, params, sink);
  }
  Result<void> stream_rows_within(std::string_view database, std::string_view sql, Params params,
                                  const RowSink& sink, std::uint32_t timeout_secs) override {
    gate_->hold();
    return EngineSessionWrapper::stream_rows_within(database, sql, params, sink, timeout_secs);
  }
  Result<void> stream_rows_each_within(std::string_view database, std::string_view sql, Params params,
                                       const RowSink& sink, std::uint32_t timeout_secs) override {
    gate_->hold();
    return EngineSessionWrapper::stream_rows_each_within(database, sql, params, sink, timeout_secs);
  }
  Result<std::vector<std::string>> stream_rows_with_notices(std::string_view database, std::string_view sql,
                                                            Params params, const RowSink& sink,
                                                            std::uint32_t timeout_secs) override {
    gate_->hold();
    return EngineSessionWrapper::stream_rows_with_notices(database, sql, params, sink, timeout_secs);
  }

 private:
  const std::shared_ptr<ReadGate> gate_;
};

// A real engine session that waits at the gate before it runs an ATTACH.
class AttachGatedSession final : public FileNamingSession {
 public:
  AttachGatedSession(std::shared_ptr<EngineSession> real, std::shared_ptr<ReadGate> gate)
      : FileNamingSession(std::move(real)), gate_(std::move(gate)) {}

  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override {
    if (sql_text::iequals(sql.substr(0, 6), "ATTACH")) gate_->hold();
    return EngineSessionWrapper::execute(sql, params, row_limit, timeout_secs);
  }

 private:
  const std::shared_ptr<ReadGate> gate_;
};

// The engine's own factory, whose sessions of the gated file are gated.
class GatingFactory final : public EngineFactory {
 public:
  GatingFactory(std::shared_ptr<EngineFactory> real, std::shared_ptr<ReadGate> gate,
                std::shared_ptr<ReadGate> opening, std::shared_ptr<ReadGate> attaching)
      : real_(std::move(real)), gate_(std::move(gate)), opening_(std::move(opening)),
        attaching_(std::move(attaching)) {}

  EngineKind kind() const override { return real_->kind(); }
  Capabilities capabilities() const override { return real_->capabilities(); }
  Result<ServerInfo> test_connection(const ConnectRequest& request) const override {
    return real_->test_connection(request);
  }
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest& request) const override {
    Result<std::shared_ptr<EngineSession>> session = real_->connect(request);
    // Opened, holding its file, and not yet handed back.
    if (session && opening_->gates(request.config.database)) opening_->hold();
    if (session && attaching_->gates(request.config.database)) {
      return std::make_shared<AttachGatedSession>(std::move(*session), attaching_);
    }
    if (!session || !gate_->gates(request.config.database)) return session;
    return std::make_shared<GatedSession>(std::move(*session), gate_);
  }
  Result<void> answers(const ConnectRequest& request) const override { return real_->answers(request); }
  Result<std::optional<std::string>> held_system_table(const ConnectRequest& request) const override {
    return real_->held_system_table(request);
  }
  Result<std::vector<std::string>> list_databases(const ConnectRequest& request) const override {
    return real_->list_databases(request);
  }

 private:
  const std::shared_ptr<EngineFactory> real_;
  const std::shared_ptr<ReadGate> gate_;
  const std::shared_ptr<ReadGate> opening_;
  const std::shared_ptr<ReadGate> attaching_;
};

// The sessions the program opens for its own work (a data compare's two
// sides, a schema diff's) hold their files as a user's session does: while
// one runs, no command writes over the databases it reads or the files
// their engines keep beside them (the bug: each write answered ok, and the
// compared database read "file is not a database" afterwards).
class OwnSessionTargets : public WriteTargets {
 protected:
  std::optional<EngineRegistry> test_engines() override {
    EngineRegistry::Factories factories{};
    for (const EngineRegistryLine& line : engine_registry_lines()) {
      if (line.make == nullptr) continue;
      std::shared_ptr<EngineFactory> made = line.make(line.kind);
      if (line.kind == EngineKind::sqlite || line.kind == EngineKind::duckdb) {
        made = std::make_shared<GatingFactory>(std::move(made), gate, opening, attaching);
      }
      factories[static_cast<std::size_t>(line.kind)] = std::move(made);
    }
    return EngineRegistry(std::move(factories));
  }

  // A database of `engine` at `file` whose table keep holds `rows` rows,
  // saved as a connection nobody connected; its id.
  std::string compared_database(EngineKind engine, const fs::path& file, int rows) {
    const std::string id = add_connection(engine, file);
    const std::string made = connect(id);
    if (engine == EngineKind::sqlite) run(made, "pragma journal_mode=wal");
    run(made, "create table keep(id integer primary key, v text)");
    run(made, fmt::format("insert into keep with recursive n(i) as (select 1 union all select i + 1 from n "
                          "where i < {}) select i, 'v' || cast(i as varchar) from n",
                          rows));
    ok("disconnect", R"({"sessionId":)" + json_text(made) + "}");
    return id;
  }
  std::string kept_rows(const std::string& connection_id) {
    const std::string on = connect(connection_id);
    const json::Value counted = ok("run_sql", R"({"sessionId":)" + json_text(on) +
                                                  R"(,"sql":"select count(*) from keep","params":[],)"
                                                  R"("confirmation":null})");
    ok("disconnect", R"({"sessionId":)" + json_text(on) + "}");
    return json::to_json(counted);
  }

  // The file engines, each with the files it keeps beside a database it
  // has open, and how a compare names it.
  struct FileEngine {
    std::string name;
    EngineKind kind;
    std::string extension;
    std::vector<std::string> beside;
    // DuckDB names a database by its file's stem, SQLite its own "main".
    bool named_by_file;
    std::string schema;
  };
  static std::vector<FileEngine> file_engines() {
    return {{"SQLite", EngineKind::sqlite, ".db", {"", "-wal", "-shm", "-journal"}, false, "null"},
            {"DuckDB", EngineKind::duckdb, ".duckdb", {"", ".wal"}, true, "\"main\""}};
  }
  // Every write command, told to replace, onto `database` and each file
  // `engine` keeps beside it: each is refused and leaves the file as it was.
  void expect_no_write_over(const FileEngine& engine, const fs::path& database) {
    for (const Writer& writer : writers()) {
      for (const std::string& suffix : engine.beside) {
        const fs::path written = database.string() + suffix;
        SCOPED_TRACE(std::string(writer.command) + " onto " + written.string());
        const std::optional<std::string> before = contents(written);
        const CommandOutcome outcome = call(writer.command, writer.args(written.string(), true));
        EXPECT_FALSE(outcome.ok) << outcome.json;
        EXPECT_EQ(contents(written), before);
        EXPECT_NE(outcome.json.find("protected_file"), std::string::npos) << outcome.json;
      }
    }
  }

  const std::shared_ptr<ReadGate> gate = std::make_shared<ReadGate>();
  const std::shared_ptr<ReadGate> opening = std::make_shared<ReadGate>();
  const std::shared_ptr<ReadGate> attaching = std::make_shared<ReadGate>();
};

TEST_F(OwnSessionTargets, NoCommandWritesOverTheFilesARunningCompareOrDiffHolds) {
  for (const FileEngine& engine : file_engines()) {
    for (const std::string_view command : {"data_compare", "schema_diff"}) {
      SCOPED_TRACE(std::string(command) + " over " + engine.name);
      const std::string stem = engine.name + "_" + std::string(command);
      const fs::path source_file = user / (stem + "_source" + engine.extension);
      const fs::path target_file = user / (stem + "_target" + engine.extension);
      const std::string source = compared_database(engine.kind, source_file, 500);
      const std::string target = compared_database(engine.kind, target_file, 400);
      const auto side = [&](const std::string& id, const fs::path& file) {
        const std::string database = engine.named_by_file ? file.stem().string() : "main";
        std::string text = R"({"connection_id":")" + id + R"(","database":)" + json_text(database) +
                           R"(,"schema":)" + engine.schema;
        return text + (command == "data_compare" ? R"(,"table":"keep"})" : "}");
      };
      const std::string args = R"({"source":)" + side(source, source_file) + R"(,"target":)" + side(target, target_file) +
                               (command == "data_compare" ? R"(,"options":{},"jobId":"held"})" : "}");
      gate->close_on(target_file.string());
      CommandOutcome ran;
      std::thread running([&] { ran = call(command, args); });
      const bool reached = gate->wait_reached();
      EXPECT_TRUE(reached) << "the " << command << " never read its target";
      // The diff may be done with its source by now; the compare holds both.
      std::vector<fs::path> held{target_file};
      if (command == "data_compare") held.push_back(source_file);
      for (const fs::path& file : reached ? held : std::vector<fs::path>{}) expect_no_write_over(engine, file);
      gate->release();
      running.join();
      gate->close_on("");
      EXPECT_TRUE(ran.ok) << ran.json;
      EXPECT_NE(kept_rows(source).find(R"("500")"), std::string::npos);
      EXPECT_NE(kept_rows(target).find(R"("400")"), std::string::npos);
      // Once the run has let its sessions go, the files are the user's to
      // write again.
      const CommandOutcome freed = call("write_sql_file", R"({"path":)" + json_text(target_file.string()) +
                                                              R"(,"contents":"select 1;","replace":true})");
      EXPECT_TRUE(freed.ok) << freed.json;
    }
  }
}

// A compare's side holds its file from the moment its engine opens it,
// before the session is handed back: a write sent in that moment (the
// first tenth of a second of a compare) went over the database, SQLite's
// and DuckDB's alike.
TEST_F(OwnSessionTargets, NoCommandWritesOverAFileASessionIsOpening) {
  for (const FileEngine& engine : file_engines()) {
    SCOPED_TRACE(engine.name);
    const fs::path source_file = user / ("opening_source_" + engine.name + engine.extension);
    const fs::path target_file = user / ("opening_target_" + engine.name + engine.extension);
    const std::string source = compared_database(engine.kind, source_file, 300);
    const std::string target = compared_database(engine.kind, target_file, 200);
    const auto side = [&](const std::string& id, const fs::path& file) {
      const std::string database = engine.named_by_file ? file.stem().string() : "main";
      return R"({"connection_id":")" + id + R"(","database":)" + json_text(database) + R"(,"schema":)" +
             engine.schema + R"(,"table":"keep"})";
    };
    opening->close_on(target_file.string());
    CommandOutcome ran;
    std::thread running([&] {
      ran = call("data_compare", R"({"source":)" + side(source, source_file) + R"(,"target":)" +
                                     side(target, target_file) + R"(,"options":{},"jobId":"opening"})");
    });
    const bool reached = opening->wait_reached();
    EXPECT_TRUE(reached) << "the compare never opened its target";
    if (reached) expect_no_write_over(engine, target_file);
    opening->release();
    running.join();
    opening->close_on("");
    EXPECT_TRUE(ran.ok) << ran.json;
    EXPECT_NE(kept_rows(target).find(R"("200")"), std::string::npos);
  }
}

// A file an ATTACH names is held from the moment the statement is sent:
// the engine has it open before the session names it among its files
// (DuckDB reads a large database's log there), and a write in between
// went over the database being attached.
TEST_F(OwnSessionTargets, NoCommandWritesOverAFileAnAttachIsOpening) {
  for (const FileEngine& engine : file_engines()) {
    SCOPED_TRACE(engine.name);
    const fs::path main_file = user / ("attaching_main_" + engine.name + engine.extension);
    const fs::path attached_file = user / ("attaching_other_" + engine.name + engine.extension);
    const std::string attached = compared_database(engine.kind, attached_file, 150);
    attaching->close_on(main_file.string());
    const std::string session = connect(add_connection(engine.kind, main_file));
    CommandOutcome ran;
    std::thread running([&] {
      ran = call("run_sql", R"({"sessionId":)" + json_text(session) + R"(,"sql":)" +
                                json_text("attach '" + attached_file.string() + "' as other") +
                                R"(,"params":[],"confirmation":null})");
    });
    const bool reached = attaching->wait_reached();
    EXPECT_TRUE(reached) << "the session never ran its ATTACH";
    if (reached) expect_no_write_over(engine, attached_file);
    attaching->release();
    running.join();
    attaching->close_on("");
    EXPECT_TRUE(ran.ok) << ran.json;
    ok("disconnect", R"({"sessionId":)" + json_text(session) + "}");
    EXPECT_NE(kept_rows(attached).find(R"("150")"), std::string::npos);
  }
}

}  // namespace
}  // namespace cv::app
