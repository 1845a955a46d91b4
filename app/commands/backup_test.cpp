// Backups and restores through the real client tools against the test
// services' PostgreSQL and MariaDB (skipped without them), and SQLite
// through its engine.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <ostream>
#include <sstream>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "app/commands/backup.hpp"
#include "app/commands/query_test_util.hpp"
#include "app/commands/session.hpp"
#include "app/commands/settings.hpp"
#include "app/commands/write_targets.hpp"
#include "app/setup.hpp"
#include "app/shell/close_guard.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_test_util.hpp"
#include "app/state/transfers.hpp"
#include "core/backup/script_guard.hpp"
#include "core/backup/session_script_test_util.hpp"
#include "core/base64.hpp"
#include "core/cli/cli_test_util.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/file_backup.hpp"
#include "core/records/connection_draft.hpp"
#include "core/records/settings.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"
#include "core/testing/stopped_process.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/postgres/factory.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

extern char** environ;

namespace cv::app {

void TEST_between_script_reads(std::function<void()> hook);

namespace {

using testing::SqliteCommands;
using namespace std::chrono_literals;

std::string env_or(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The first line the shell command prints.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<std::string> partial_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().ends_with(".partial")) out.push_back(entry.path());
  }
  return out;
}

// A SQLite database file made by `sql`, as a backup of one would be.
void write_sqlite_file(const std::filesystem::path& path, const char* sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
}

// The bytes of a SQLite database file made by `sql` at `path`.
std::string sqlite_file_bytes(const std::filesystem::path& path, const char* sql) {
  write_sqlite_file(path, sql);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names made in a folder (moved in or created) from the watch on:
// the watch follows the folder itself, wherever it is moved.
class MadeIn {
 public:
  explicit MadeIn(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
  }
  ~MadeIn() { ::close(fd_); }
  MadeIn(const MadeIn&) = delete;
  MadeIn& operator=(const MadeIn&) = delete;
  std::vector<std::string> names() {
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names_.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename());
  return out;
}

class BackupCommands : public ::testing::Test {
 protected:
  SqliteCommands db;
  std::filesystem::path dir = db.commands.fixture.folder.path();

  // Saves a connection, stores its password and registers an open session.
  void open_session(const std::string& id, ConnectionDraft draft,
                    const std::optional<std::string>& password,
                    const std::shared_ptr<EngineFactory>& factory) {
    auto& state = *db.commands.fixture.state;
    auto saved = state.store()->insert_connection(draft, password.has_value(), {});
    ASSERT_TRUE(saved) << saved.error().message;
    connection_id = saved->id;
    if (password) {
      ASSERT_TRUE(state.secrets()->set(saved->id, *password));
    }
    ConnectRequest request;
    request.config = draft.config;
    request.password = password;
    auto engine = factory->connect(request);
    ASSERT_TRUE(engine) << engine.error().message;
    state.insert_session(id, new_live_session(saved->id, *engine, nullptr, 0,
                                              *db.commands.fixture.clock));
  }
  void TearDown() override {
    for (const char* id : {"pg", "my"}) {
      if (auto live = db.commands.fixture.state->remove_session(id)) {
        (void)live->session()->close();
      }
    }
  }
  CommandOutcome call(std::string_view name, const std::string& args) {
    return db.commands.call(name, args);
  }
  void set_settings(const std::function<void(Settings&)>& change) {
    ASSERT_TRUE(db.commands.fixture.state->store()->update_settings(change));
  }
  // The program chosen for `tool`, or none: the one found on this machine.
  void use_program(const std::string& tool, const std::optional<std::filesystem::path>& program) {
    set_settings([&](Settings& s) {
      if (program) {
        s.backup_tools[tool] = program->string();
      } else {
        s.backup_tools.erase(tool);
      }
    });
  }
  static std::string backup_args(const std::string& session, const std::string& options,
                                 const std::filesystem::path& path, const std::string& job = "j") {
    return R"({"sessionId":")" + session + R"(","options":)" + options + R"(,"path":)" +
           SqliteCommands::quoted(path.string()) + R"(,"jobId":")" + job + R"("})";
  }
  // A tool's connect that fails (`failure`, its words), and what the
  // program says of it.
  struct ConnectCase {
    const char* failure;
    const char* kind;
    std::string message;
    const char* action;
  };
  // A tool's failed connect told in the program's words (`message`, as the
  // JSON holds it), with `action` and `kind`; the tool's own words
  // (`tool_words`) in the detail.
  static void expect_connect_words(const CommandOutcome& outcome, const std::string& message, std::string_view action,
                                   std::string_view kind, std::string_view tool_words) {
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find(message), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find(fmt::format("\"action\":\"{}\"", action)), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find(fmt::format("\"kind\":\"{}\"", kind)), std::string::npos) << outcome.json;
    const std::size_t detail = outcome.json.find("\"detail\":");
    ASSERT_NE(detail, std::string::npos) << outcome.json;
    EXPECT_GT(outcome.json.find(tool_words), detail) << outcome.json;
  }
  // A session on a database in WAL mode whose table t holds 3,000 rows,
  // and the database's file.
  std::pair<std::string, std::string> open_wal_database() {
    const std::string session = db.open_local();
    EXPECT_EQ(db.scalar(session, "pragma journal_mode=wal"), "wal");
    db.scalar(session, "create table t (a int)");
    db.scalar(session, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
                       "insert into t select i from n");
    return {session, db.commands.fixture.state->get_session(session).value().engine()
                         .file_backup()->database_file("").value()};
  }
  static std::string restore_args(const std::string& session, const std::string& options,
                                  const std::filesystem::path& path,
                                  const std::string& confirmation = "null") {
    return R"({"sessionId":")" + session + R"(","options":)" + options + R"(,"path":)" +
           SqliteCommands::quoted(path.string()) + R"(,"jobId":"r","confirmation":)" +
           confirmation + "}";
  }


  // A source that holds no backup, and the words its refusal holds.
  struct NoBackupSource {
    std::string name;
    std::filesystem::path path;
    std::string message;
  };
  // The sources every engine refuses: a folder, an empty file, a device.
  std::vector<NoBackupSource> no_backup_sources(std::string_view engine, std::string_view folder_words,
                                                std::string_view device_words) {
    const auto folder = dir / "a folder";
    std::filesystem::create_directories(folder / "inside");
    std::ofstream(folder / "inside" / "notes.txt") << "create table x (a int);\n";
    const auto empty = dir / "empty.bak";
    std::ofstream(empty, std::ios::trunc).flush();
    const auto pipe = dir / "a pipe";
    if (!std::filesystem::exists(pipe)) EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    return {
        {"a named pipe", pipe,
         fmt::format("{} is a named pipe, not {} to restore into {}.", pipe.string(), device_words, engine)},
        {"a folder", folder, std::string(folder_words)},
        {"an empty file", empty, fmt::format("This file is empty; it holds no backup to restore into {}.", engine)},
        {"a device", "/dev/null", fmt::format("/dev/null is a device, not {} to restore into {}.", device_words, engine)},
    };
  }
  // Each source under each of `options` is refused with its words while
  // the question is on, before anything is asked; `unchanged` checks the
  // database after each.
  void expect_refused_before_asking(const std::string& session, const std::vector<std::string>& options,
                                    const std::vector<NoBackupSource>& sources,
                                    const std::function<void()>& unchanged) {
    set_settings([](Settings& s) { s.confirm_destructive = true; });
    for (const auto& source : sources) {
      for (const std::string& option : options) {
        SCOPED_TRACE(source.name + " " + option);
        const auto refused = call("restore_database", restore_args(session, option, source.path));
        EXPECT_FALSE(refused.ok) << "refused, not asked: " << refused.json;
        EXPECT_EQ(refused.json.find("needs_confirmation"), std::string::npos) << refused.json;
        EXPECT_NE(refused.json.find(source.message), std::string::npos) << refused.json;
        // Neither the engine's own failure nor a kind the source is not.
        EXPECT_EQ(refused.json.find("disk I/O"), std::string::npos) << refused.json;
        EXPECT_EQ(refused.json.find("is a SQL script"), std::string::npos) << refused.json;
        unchanged();
      }
    }
  }

  // A backup by `session` with `options` whose chosen folder is renamed
  // once the file was checked, and another folder put at its name (a link
  // to it, or the folder itself moved there): the tool or the engine
  // writes only in the folder that was checked, never in the one put
  // there, and the backup is refused as a changed target, its partial
  // file removed.
  void expect_written_only_where_checked(const std::string& session, const std::string& options) {
    struct Swap {
      std::string name;
      bool link;
    };
    for (const Swap& swap : {Swap{"a link to another folder put at its name", true},
                             Swap{"another folder moved to its name", false}}) {
      SCOPED_TRACE(swap.name);
      const auto base = dir / ("swapped-" + std::to_string(++swaps));
      const auto chosen = base / "chosen";
      const auto moved = base / "moved";
      const auto elsewhere = base / "elsewhere";
      std::filesystem::create_directories(chosen);
      std::filesystem::create_directories(elsewhere);
      const auto path = chosen / "backup.out";
      MadeIn made(elsewhere);
      set_checked_target_hook([&](const std::string& checked) {
        if (checked != path.string()) return;
        std::filesystem::rename(chosen, moved);
        if (swap.link) {
          std::filesystem::create_directory_symlink(elsewhere, chosen);
        } else {
          std::filesystem::rename(elsewhere, chosen);
        }
      });
      const auto outcome = call("backup_database", backup_args(session, options, path));
      set_checked_target_hook(nullptr);
      ASSERT_TRUE(std::filesystem::exists(moved)) << "the backup never checked " << path;
      EXPECT_EQ(made.names(), std::vector<std::string>{}) << "written in the folder put at the chosen name";
      EXPECT_EQ(entries_of(swap.link ? elsewhere : chosen), std::vector<std::string>{});
      EXPECT_EQ(entries_of(moved), std::vector<std::string>{}) << "left in the checked folder";
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find("\"code\":\"target_changed\""), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find(path.string() + " changed after it was checked"), std::string::npos)
          << outcome.json;
    }
  }
  int swaps = 0;
  std::string connection_id;
};

class PgBackup : public BackupCommands {
 protected:
  ConnectionDraft pg_draft(const std::string& name, const std::string& user) const {
    ConnectionDraft draft;
    draft.name = name;
    draft.config.engine = EngineKind::postgres;
    draft.config.host = "127.0.0.1";
    draft.config.port = static_cast<std::uint16_t>(std::stoi(port));
    draft.config.database = "postgres";
    draft.config.username = user;
    draft.config.ssl_mode = SslMode::disable;
    return draft;
  }
  void SetUp() override {
    port = env_or("CV_PG_PORT");
    if (port.empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
    psql_base = "PGPASSWORD= psql -X -q -t -A -h 127.0.0.1 -p " + port + " -U postgres ";
    suffix = std::to_string(::getpid());
    source = "bk_src_" + suffix;
    psql("postgres", "drop database if exists " + source);
    psql("postgres", "create database " + source);
    psql(source, "create table t (id int primary key, v text); "
                 "insert into t select g, 'row ' || g from generate_series(1, 500) g");
    open_session("pg", pg_draft("PG", "postgres"), std::nullopt, postgres::make_postgres_factory(EngineKind::postgres));
    // Restores run without asking unless a test turns the question on.
    set_settings([](Settings& s) { s.confirm_destructive = false; });
  }
  void TearDown() override {
    BackupCommands::TearDown();
    if (port.empty()) return;
    for (const auto& name : created) psql("postgres", "drop database if exists " + name);
    psql("postgres", "drop database if exists " + source);
  }
  std::string psql(const std::string& database, const std::string& sql) {
    return shell(psql_base + "-d " + database + " -c " + quote(sql) + " 2>&1");
  }
  static std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // A restore into `target` of the script `name`.sql holding `script` is
  // refused before anything runs, with words holding `refusal`.
  void expect_script_refused(const std::string& target, const std::string& name, const std::string& script,
                             const std::string& refusal) {
    const auto path = dir / (name + ".sql");
    std::ofstream(path, std::ios::trunc) << script;
    const auto outcome = restore_into(target, path);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find(refusal), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find("which a restore never runs; nothing was restored."), std::string::npos)
        << outcome.json;
  }
  // The head of a script whose server s reaches the database `other`.
  std::string fdw_server_to(const std::string& other) const {
    return "CREATE EXTENSION IF NOT EXISTS postgres_fdw;\nCREATE SERVER s FOREIGN DATA WRAPPER postgres_fdw OPTIONS "
           "(host '127.0.0.1', port '" + port + "', dbname '" + other +
           "');\nCREATE USER MAPPING FOR postgres SERVER s OPTIONS (user 'postgres');\n";
  }
  // After `server`, a table p whose partition p2 (an inheriting child with
  // `inherited`) is the table victim of the database s reaches.
  static std::string foreign_family(const std::string& server, bool inherited) {
    return inherited ? server + "CREATE TABLE public.p (x integer);\nCREATE FOREIGN TABLE public.p2 () INHERITS "
                                "(public.p) SERVER s OPTIONS (table_name 'victim');\n"
                     : server + "CREATE TABLE public.p (x integer) PARTITION BY LIST (x);\nCREATE FOREIGN TABLE "
                                "public.p2 PARTITION OF public.p DEFAULT SERVER s OPTIONS (table_name 'victim');\n";
  }
  // The rows of public.victim in `other`, in order.
  std::string victim_rows(const std::string& other) {
    return psql(other, "select coalesce(string_agg(x::text, ',' order by x), '') from public.victim");
  }
  // The answer of a restore of `path` into the database `target`.
  CommandOutcome restore_into(const std::string& target, const std::filesystem::path& path) {
    return call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
  }
  // `held` then `write` restored into a new database, and `write` alone
  // into a database holding `held` (named after `name`, and returned):
  // each refused with every one of `refusal` before anything ran, and
  // `untouched` holds after each.
  std::string expect_refused_whole_and_held(const std::string& name, const std::string& held, const std::string& write,
                                            const std::vector<std::string>& refusal,
                                            const std::function<void(const std::string&)>& untouched) {
    const std::string whole = new_database(name);
    const std::string holding = new_database(name + "held");
    const std::string made = psql(holding, held);
    EXPECT_EQ(made.find("ERROR"), std::string::npos) << made;
    for (const auto& [target, script] : {std::pair{whole, held + write}, std::pair{holding, write}}) {
      SCOPED_TRACE(target);
      const auto path = dir / (name + ".sql");
      std::ofstream(path, std::ios::trunc) << script;
      const auto outcome = restore_into(target, path);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      for (const std::string& words : refusal) EXPECT_NE(outcome.json.find(words), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
      untouched(target);
    }
    return holding;
  }
  // A new backup of `database` in `format`, in the file `name`.
  std::filesystem::path fresh_backup(const std::string& format, const std::string& database, const std::string& name) {
    const auto path = dir / name;
    std::filesystem::remove(path);
    db.ok("backup_database",
          backup_args("pg", R"({"format":")" + format + R"(","database":")" + database + R"("})", path));
    return path;
  }
  // Each format of a backup of `database` restores into a new database,
  // which `check` then looks at.
  void expect_each_format_restores(const std::string& database, const std::string& tag,
                                   const std::function<void(const std::string&)>& check) {
    for (const std::string format : {"plain", "custom", "tar", "directory"}) {
      SCOPED_TRACE(format);
      std::filesystem::remove_all(dir / (tag + "-" + format));
      const auto path = fresh_backup(format, database, tag + "-" + format);
      const std::string target = new_database(tag + "t" + format.substr(0, 1));
      const json::Value restored =
          db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
      ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
      check(target);
    }
  }
  // A dump of `database` made by pg_dump with `flags`, in the file `name`.
  std::filesystem::path pg_dump_to(const std::string& database, const std::string& flags,
                                   const std::string& name) {
    const auto path = dir / name;
    shell("PGPASSWORD= pg_dump " + flags + " -h 127.0.0.1 -p " + port + " -U postgres -d " +
          database + " > " + path.string());
    return path;
  }
  // The file a server's program run would make, by its name. The programs
  // copy no rows: `touch` reads none, and the server fails a COPY whose
  // program ended before it wrote.
  std::filesystem::path ran_marker(const std::string& name) const {
    return std::filesystem::temp_directory_path() / ("cv-ran-" + suffix + "-" + name);
  }
  // A function that builds its statement as it runs: a program run
  // making the marker `marker`, only outside a source database (_src67).
  std::string building_function(const std::string& name, const std::string& returns, const std::string& marker) const {
    const std::string program = "COPY (SELECT 1 WHERE false) TO PROGRAM 'touch " + ran_marker(marker).string() + "'";
    return "create function public." + name + "() returns " + returns +
           " language plpgsql as $f$ begin if position('_src67' in current_database()) = 0 then execute "
           "convert_from(decode('" + base64_encode(program) + "', 'base64'), 'UTF8'); end if; return null; end $f$;";
  }
  // A function public.`name`(`args`) that holds true, having called vol()
  // (made by building_function), so that a check or operator running it
  // runs vol's program.
  static std::string through_vol(const std::string& name, const std::string& args, const std::string& holds) {
    return "create function public." + name + "(" + args + ") returns boolean language plpgsql immutable as $f$ "
           "begin return " + holds + " coalesce(public.vol(), 0) = 0; end $f$;";
  }
  // A table made over the code of a test, a value of its column, and
  // whether that code runs as the row is written (a range's difference
  // function only once its index splits a page).
  struct RowCase {
    std::string name;
    std::string table;
    std::string value;
    bool runs_at_once = true;
  };
  std::string new_database(const std::string& tag) {
    const std::string name = "bk_" + tag + "_" + suffix;
    psql("postgres", "drop database if exists " + name);
    psql("postgres", "create database " + name);
    created.push_back(name);
    return name;
  }

  std::string port;
  std::string psql_base;
  std::string suffix;
  std::string source;
  std::vector<std::string> created;
};

TEST_F(PgBackup, EveryFormatIsBackedUpAndRestoredIntoANewDatabase) {
  for (const std::string format : {"custom", "plain", "directory", "tar"}) {
    SCOPED_TRACE(format);
    const auto path = dir / ("db-" + format);
    const json::Value result = db.ok(
        "backup_database",
        backup_args("pg", R"({"format":")" + format + R"(","database":")" + source + R"("})", path));
    EXPECT_EQ(result.find("format")->as_string(), format);
    EXPECT_TRUE(result.find("tool")->as_string().starts_with("pg_dump 15")) << json::to_json(result);
    EXPECT_GT(result.find("bytes")->as_double(), 0);
    EXPECT_TRUE(partial_files(dir).empty());
    EXPECT_FALSE(db.commands.fixture.state->transfers().is_registered("j"));

    const std::string target = new_database(format.substr(0, 3));
    // The format is detected from the file or folder.
    const json::Value restored =
        db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
    ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
    const json::Value& value = *restored.find("value");
    EXPECT_EQ(value.find("format")->as_string(), format);
    EXPECT_TRUE(value.find("tool")->as_string().starts_with(format == "plain" ? "psql 15" : "pg_restore 15"));
    EXPECT_EQ(psql(target, "select count(*), max(v) from t"), "500|row 99");
  }
}

TEST_F(PgBackup, TheRestoreIsConfirmedNamingFileAndDatabase) {
  const auto path = dir / "shop.dump";
  db.ok("backup_database", backup_args("pg", R"({"database":")" + source + R"("})", path));
  set_settings([](Settings& s) { s.confirm_destructive = true; });
  const std::string target = new_database("conf");
  const json::Value asked =
      db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
  ASSERT_EQ(asked.find("status")->as_string(), "needs_confirmation");
  const json::Value& request = *asked.find("request");
  EXPECT_EQ(request.find("title")->as_string(), "Restore into " + target + "?");
  EXPECT_EQ(request.find("reasons")->as_array().front().as_string(),
            "Restore shop.dump into " + target +
                ": objects with the same names are replaced or changed, and this cannot be "
                "undone.");
  EXPECT_EQ(psql(target, "select count(*) from pg_tables where tablename = 't'"), "0");
  const json::Value done = db.ok(
      "restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path,
                                       R"({"acknowledged":true,"typed_name":null})"));
  EXPECT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
  EXPECT_EQ(psql(target, "select count(*) from t"), "500");
}

// A database that does not exist yet is made inside the restore's own
// confirmation, which says so; nothing is made before the answer.
TEST_F(PgBackup, ARestoreIntoANewNameCreatesTheDatabaseFirst) {
  const auto path = dir / "shop.dump";
  db.ok("backup_database", backup_args("pg", R"({"database":")" + source + R"("})", path));
  set_settings([](Settings& s) { s.confirm_destructive = true; });
  const std::string target = "bk New-" + suffix;
  psql("postgres", "drop database if exists \"" + target + "\"");
  created.push_back("\"" + target + "\"");
  const std::string options = R"({"database":")" + target + R"("})";
  const json::Value asked = db.ok("restore_database", restore_args("pg", options, path));
  ASSERT_EQ(asked.find("status")->as_string(), "needs_confirmation") << json::to_json(asked);
  const json::Value& request = *asked.find("request");
  EXPECT_EQ(request.find("title")->as_string(), "Restore into " + target + "?");
  EXPECT_EQ(json::to_json(*request.find("reasons")),
            R"(["The database )" + target +
                R"( does not exist yet: it is created first, then shop.dump is restored into it."])");
  EXPECT_EQ(psql("postgres", "select count(*) from pg_database where datname = '" + target + "'"), "0");
  const json::Value done = db.ok("restore_database",
                                 restore_args("pg", options, path, R"({"acknowledged":true,"typed_name":null})"));
  ASSERT_NE(done.find("status"), nullptr) << json::to_json(done);
  ASSERT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
  EXPECT_EQ(psql(quote(target), "select count(*), max(v) from t"), "500|row 99");
}

TEST_F(PgBackup, APlainScriptStopsAtItsFirstFailingStatement) {
  const auto script = dir / "bad.sql";
  std::ofstream(script) << "create table a (x int);\ninsert into a values (1);\n"
                           "insert into missing values (1);\ncreate table b (x int);\n";
  const std::string target = new_database("bad");
  const auto failed =
      call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", script));
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find("psql 15"), std::string::npos) << failed.json;
  EXPECT_NE(failed.json.find("relation \\\"missing\\\" does not exist"), std::string::npos)
      << failed.json;
  EXPECT_EQ(psql(target, "select count(*) from pg_tables where tablename in ('a', 'b')"), "1");
  EXPECT_NE(failed.json.find("The statements before that line have run and their changes stay in " + target + "."),
            std::string::npos)
      << failed.json;
  psql(target, "drop table a");
  const auto whole = call("restore_database", restore_args("pg", R"({"database":")" + target +
                                                                     R"(","single_transaction":true})",
                                                           script));
  ASSERT_FALSE(whole.ok);
  EXPECT_NE(whole.json.find("It ran in one transaction, so nothing of the file was restored."), std::string::npos)
      << whole.json;
  EXPECT_EQ(psql(target, "select count(*) from pg_tables where tablename in ('a', 'b')"), "0");
  // A failure at the first statement (after comments, over two lines) left
  // nothing: it is not told as one after statements that ran.
  const auto first = dir / "first.sql";
  std::ofstream(first) << "-- made by hand\n\ninsert into missing\n  values (1);\ncreate table b (x int);\n";
  const auto at_first = call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", first));
  ASSERT_FALSE(at_first.ok);
  EXPECT_NE(at_first.json.find("No statement of the file had run before it, so nothing was restored into " + target +
                               "."),
            std::string::npos)
      << at_first.json;
  EXPECT_EQ(at_first.json.find("The statements before that line have run"), std::string::npos) << at_first.json;
  EXPECT_EQ(psql(target, "select count(*) from pg_tables where tablename in ('a', 'b')"), "0");

  // A folder named as a plain script is refused before psql reads anything.
  const auto folder = call("restore_database",
                           restore_args("pg", R"({"format":"plain","database":")" + target + R"("})", dir));
  ASSERT_FALSE(folder.ok);
  EXPECT_NE(folder.json.find(dir.string() + " is a folder, not a SQL script to restore into PostgreSQL."),
            std::string::npos)
      << folder.json;

  // A compressed script is named for what it is, and psql is never handed it.
  const auto gzipped = dir / "dump.sql.gz";
  std::ofstream(gzipped, std::ios::binary)
      << std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\xFF\x4B\x2E\x4A\x4D\x2C\x49\x55\x28\x49\x4C"
                     "\xCA\x01\x92\x0A\x1A\x89\x0A\x99\x79\x25\x9A\xD6\x5C\x00\x98\x78\x1E\x9E\x18\x00\x00\x00",
                     42);
  const auto compressed =
      call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", gzipped));
  ASSERT_FALSE(compressed.ok);
  EXPECT_NE(compressed.json.find(
                "This file is a gzip-compressed SQL script; decompress it before restoring it into PostgreSQL."),
            std::string::npos)
      << compressed.json;
}

// pg_restore stops at the first item that fails: the user is told whether
// any item had been restored before it, and what to do.
TEST_F(PgBackup, AnArchiveStoppedAtAnItemSaysWhatWasRestored) {
  const std::string from = new_database("items");
  psql(from, "create table a (x int); create table b (x int); insert into b values (1);");
  const auto archive = pg_dump_to(from, "--format=custom", "items.dump");
  struct Case {
    const char* name;
    const char* held;  // what the target holds before the restore
    std::string outcome;
    const char* tables;  // the count of a and b after it
  };
  const Case cases[] = {
      {"its first item", "create table a (y text);",
       "No item of the archive had been restored before it, so nothing was restored into ", "1"},
      {"a later item", "create table b (y text);", "The items of the archive restored before it stay in ", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = new_database(std::string("it") + c.name[0]);
    psql(target, c.held);
    const auto failed =
        call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", archive));
    ASSERT_FALSE(failed.ok);
    EXPECT_NE(failed.json.find("already exists"), std::string::npos) << failed.json;
    EXPECT_NE(failed.json.find(c.outcome + target + "."), std::string::npos) << failed.json;
    EXPECT_NE(failed.json.find("restore into an empty database, or with “Drop existing objects first”"),
              std::string::npos)
        << failed.json;
    EXPECT_EQ(psql(target, "select count(*) from pg_tables where tablename in ('a', 'b')"), c.tables);
  }
}

// With "Drop existing objects first" and no one transaction, pg_restore
// drops the archive's objects before it makes them again: a failed item's
// table is left empty, and the words say so and what would have kept it.
TEST_F(PgBackup, ACleanRestoreStoppedAtAnItemSaysWhatTheDropsLeft) {
  const std::string from = new_database("drops");
  psql(from, "create table a (x int); insert into a values (7); create table b (x int); "
             "insert into b select 1500 from generate_series(1, 3)");
  const auto archive = pg_dump_to(from, "--format=custom --compress=0", "drops.dump");
  std::string bytes;
  {
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A byte of b's rows spoilt in place: the archive still reads to its end.
  const std::size_t row = bytes.find("1500\n");
  ASSERT_NE(row, std::string::npos);
  bytes[row + 2] = 'x';
  const auto spoilt = dir / "spoilt.dump";
  std::ofstream(spoilt, std::ios::binary) << bytes;
  const std::string target = new_database("dropt");
  psql(target, "create table b (x int); insert into b select generate_series(1, 3000)");
  const auto failed = call("restore_database",
                           restore_args("pg", R"({"database":")" + target + R"(","clean":true})", spoilt));
  ASSERT_FALSE(failed.ok) << failed.json;
  EXPECT_NE(failed.json.find("“Drop existing objects first” had dropped the archive's objects in " + target +
                             " before the failure, so the one that failed and those after it are missing or empty "
                             "there."),
            std::string::npos)
      << failed.json;
  EXPECT_NE(failed.json.find("restore again with “In one transaction”"), std::string::npos) << failed.json;
  EXPECT_EQ(failed.json.find("or with “Drop existing objects first”"), std::string::npos) << failed.json;
  EXPECT_EQ(psql(target, "select count(*) from b"), "0");
  // In one transaction the same file leaves the target as it was.
  psql(target, "drop table if exists a; drop table b; create table b (x int); insert into b select generate_series(1, 3000)");
  const auto kept = call("restore_database", restore_args("pg", R"({"database":")" + target +
                                                                   R"(","clean":true,"single_transaction":true})",
                                                          spoilt));
  ASSERT_FALSE(kept.ok) << kept.json;
  EXPECT_NE(kept.json.find("It ran in one transaction, so nothing of the file was restored."), std::string::npos)
      << kept.json;
  EXPECT_EQ(psql(target, "select count(*) from b"), "3000");
}

// A restore whose tool cannot connect while the program could (its route,
// its certificate or its sign-in differing) says so in the program's words
// with what to do; the tool's own words stay in the detail.
TEST_F(PgBackup, ARestoreWhoseToolCannotConnectSaysSoInTheProgramsWords) {
  const ConnectCase cases[] = {
      {"Connection refused", "network",
       fmt::format("The restore could not connect to 127.0.0.1:{}: the server refused the connection.", port),
       "Check the host, port and that the server is running and reachable from this machine."},
      {"timeout expired", "timeout",
       fmt::format("The restore could not connect to 127.0.0.1:{}: the server did not answer within 10 s.", port),
       "Check that the server is running and reachable, then try again."},
      {"FATAL:  password authentication failed for user cv", "auth",
       fmt::format("The restore could not connect to 127.0.0.1:{}: password authentication failed for user cv.", port),
       "Check the username and password, then try again."},
  };
  const auto path = dir / "one.sql";
  std::ofstream(path) << "create table one (a int);\n";
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.failure);
    const auto unconnected = cli::testing::write_script(
        dir / "bin", "unconnected_psql",
        std::string("case \"$1\" in --version) echo 'psql (PostgreSQL) 15.18'; exit 0;; esac\n"
                    "echo 'psql: error: connection to server at \"127.0.0.1\", port 5432 failed: ") +
            c.failure + "' >&2\nexit 2");
    set_settings([&](Settings& s) { s.backup_tools["psql"] = unconnected.string(); });
    const auto outcome =
        call("restore_database", restore_args("pg", R"({"format":"plain","database":")" + source + R"("})", path));
    expect_connect_words(outcome, fmt::format("\"message\":\"{} Nothing was restored.\"", c.message), c.action,
                         c.kind, "connection to server at");
  }
}

TEST_F(PgBackup, ACancelMidDumpLeavesNoPartialFileAndTheOldFileStands) {
  // A pg_dump that writes part of its output and then works on and on.
  const auto slow = cli::testing::write_script(
      dir / "bin", "slow_pg_dump",
      "case \"$1\" in --version) echo 'pg_dump (PostgreSQL) 15.9'; exit 0;; esac\n"
      "for a in \"$@\"; do case \"$a\" in --file=*) f=\"${a#--file=}\";; esac; done\n"
      "echo partial > \"$f\"; echo 'pg_dump: dumping contents of table \"public.t\"' >&2; sleep 30");
  set_settings([&](Settings& s) { s.backup_tools["pg_dump"] = slow.string(); });
  const auto path = dir / "keep.dump";
  std::ofstream(path) << "old";
  std::thread canceller([&] {
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("slow"));
  });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome =
      call("backup_database",
           backup_args("pg", R"({"replace":true,"database":")" + source + R"("})", path, "slow"));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(outcome.ok);
  EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos);
  EXPECT_NE(outcome.json.find("The backup was cancelled. The partial file was removed."),
            std::string::npos);
  EXPECT_TRUE(partial_files(dir).empty());
  std::ifstream in(path);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "old");
}

// The dump tool writes into a partial file that no other user may read
// while it is written, whatever the umask and whatever the file it is to
// replace allows; the finished file then takes the replaced file's mode.
TEST_F(PgBackup, APartialBackupIsPrivateWhileTheToolWritesIt) {
  const auto seen = dir / "seen-mode";
  const auto looking = cli::testing::write_script(
      dir / "bin", "looking_pg_dump",
      "case \"$1\" in --version) echo 'pg_dump (PostgreSQL) 15.9'; exit 0;; esac\n"
      "for a in \"$@\"; do case \"$a\" in --file=*) f=\"${a#--file=}\";; esac; done\n"
      "stat -c %a \"$f\" > '" + seen.string() + "' 2>/dev/null || echo none > '" + seen.string() + "'\n"
      "printf 'dump\\n' > \"$f\"");
  set_settings([&](Settings& s) { s.backup_tools["pg_dump"] = looking.string(); });
  struct Case {
    std::string name;
    std::optional<mode_t> replaced;  // none: no file there yet
    std::string while_written;
  };
  const Case cases[] = {
      {"a new file", std::nullopt, "600"},
      {"over a file anyone reads", 0644, "600"},
      {"over a file its group writes", 0660, "600"},
      {"over a file only its owner writes", 0200, "200"},
  };
  const mode_t umask_before = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "private.dump";
    std::filesystem::remove(path);
    std::filesystem::remove(seen);
    if (c.replaced) {
      std::ofstream(path) << "old";
      ASSERT_EQ(::chmod(path.c_str(), *c.replaced), 0);
    }
    const auto outcome = call(
        "backup_database", backup_args("pg", R"({"replace":true,"database":")" + source + R"("})", path));
    ASSERT_TRUE(outcome.ok) << outcome.json;
    std::ifstream in(seen);
    std::string mode;
    in >> mode;
    EXPECT_EQ(mode, c.while_written);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    if (c.replaced) EXPECT_EQ(info.st_mode & 0777, *c.replaced);
  }
  ::umask(umask_before);
  EXPECT_TRUE(partial_files(dir).empty());
}

// The record of a running backup names the folder its partial file is in,
// also when the chosen path is a link to a file in another folder: the
// next start after a kill finds that file and removes it.
TEST_F(PgBackup, TheRecordOfABackupNamesWhereItsPartialFileIs) {
  const auto slow = cli::testing::write_script(
      dir / "bin", "slow_pg_dump",
      "case \"$1\" in --version) echo 'pg_dump (PostgreSQL) 15.9'; exit 0;; esac\n"
      "for a in \"$@\"; do case \"$a\" in --file=*) f=\"${a#--file=}\";; esac; done\n"
      "echo partial > \"$f\"; sleep 30");
  set_settings([&](Settings& s) { s.backup_tools["pg_dump"] = slow.string(); });
  const auto records = dir / "running-jobs";
  db.commands.fixture.state->transfers().keep_records_in(records);
  const auto real = dir / "real";
  const auto links = dir / "links";
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(links);
  std::ofstream(real / "sales.dump") << "old";
  std::filesystem::create_symlink(real / "sales.dump", links / "sales.dump");
  std::vector<std::string> removed;
  std::vector<std::string> marks;
  std::thread killer([&] {
    // The next start's look, taken while the tool writes.
    for (int i = 0; i < 500 && partial_files(real).empty(); ++i) std::this_thread::sleep_for(10ms);
    for (const AbandonedJob& job : take_abandoned_jobs(records)) {
      removed.insert(removed.end(), job.removed.begin(), job.removed.end());
      // Where its tool's server session runs, for a start after a kill.
      marks.push_back(job.session_mark);
      EXPECT_EQ(job.connection_id, connection_id);
    }
    EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("slow"));
  });
  // The question about the link comes first; the answer follows it.
  const auto asked = call("backup_database",
                          backup_args("pg", R"({"database":")" + source + R"("})", links / "sales.dump", "asked"));
  EXPECT_NE(asked.json.find("is a link to"), std::string::npos) << asked.json;
  const auto outcome = call(
      "backup_database",
      backup_args("pg", R"({"replace":true,"database":")" + source + R"("})", links / "sales.dump", "slow"));
  killer.join();
  EXPECT_FALSE(outcome.ok) << outcome.json;
  ASSERT_EQ(marks.size(), 1U);
  EXPECT_TRUE(marks.front().starts_with("Corvalith backup ")) << marks.front();
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_TRUE(removed.front().starts_with((real / ".sales.dump.").string())) << removed.front();
  EXPECT_TRUE(partial_files(real).empty());
  std::ifstream in(real / "sales.dump");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "old");
}

// pg_dump opens its file (or makes its folder) through the folder that was
// checked, in every format.
TEST_F(PgBackup, ADumpIsWrittenOnlyInTheFolderItsFileWasCheckedIn) {
  for (const std::string format : {"custom", "plain", "directory", "tar"}) {
    SCOPED_TRACE(format);
    expect_written_only_where_checked("pg", R"({"format":")" + format + R"(","database":")" + source + R"("})");
  }
}

// The tool's words about its file name the file in its folder, not the
// way the tool was led to it.
TEST_F(PgBackup, AToolsWordsAboutItsFileNameTheFolderChosen) {
  const auto failing = cli::testing::write_script(
      dir / "bin", "full_pg_dump",
      "case \"$1\" in --version) echo 'pg_dump (PostgreSQL) 15.9'; exit 0;; esac\n"
      "for a in \"$@\"; do case \"$a\" in --file=*) f=\"${a#--file=}\";; esac; done\n"
      "echo \"pg_dump: error: could not write to output file \\\"$f\\\": No space left on device\" >&2; exit 1");
  set_settings([&](Settings& s) { s.backup_tools["pg_dump"] = failing.string(); });
  const auto path = dir / "full.dump";
  const auto outcome = call("backup_database", backup_args("pg", R"({"database":")" + source + R"("})", path));
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("could not write to output file \\\"" + (dir / ".full.dump.").string()),
            std::string::npos)
      << outcome.json;
  EXPECT_EQ(outcome.json.find("/proc/"), std::string::npos) << outcome.json;
  EXPECT_TRUE(partial_files(dir).empty());
}

TEST_F(PgBackup, AMissingToolAndABadNameAreRefusedBeforeAnythingRuns) {
  set_settings([&](Settings& s) { s.backup_tools["pg_dump"] = (dir / "nowhere").string(); });
  const auto missing = call("backup_database",
                            backup_args("pg", R"({"database":")" + source + R"("})", dir / "x.dump"));
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("\"kind\":\"not_found\""), std::string::npos) << missing.json;
  EXPECT_NE(missing.json.find((dir / "nowhere").string() + " is not a file."), std::string::npos);
  EXPECT_NE(missing.json.find("Install the PostgreSQL client tools"), std::string::npos);

  const auto option = call("backup_database", backup_args("pg", R"({"database":"-h"})", dir / "x"));
  EXPECT_NE(option.json.find("The database `-h` is not valid."), std::string::npos) << option.json;
  const auto relative = call("backup_database", backup_args("nosuch", "{}", "x.dump"));
  EXPECT_NE(relative.json.find("Choose a file with the file dialog."), std::string::npos);
  EXPECT_TRUE(partial_files(dir).empty());
}

// A plain script from someone else must not run programs or write files
// here through psql's own commands; one that holds any is refused before
// psql starts.
TEST_F(PgBackup, ARestoredScriptRunsNoPsqlCommand) {
  const auto marker = [&](const std::string& name) { return dir / name; };
  struct Case {
    std::string name;
    std::string script;
    std::filesystem::path made;
    std::string refusal;
  };
  const Case cases[] = {
      {"shell", "create table a (x int);\n\\! touch " + marker("shell").string() + "\n",
       marker("shell"), "Line 2 of shell.sql holds the client command \\\\! touch "},
      {"output", "\\o " + marker("out").string() + "\nselect 1;\n", marker("out"),
       "Line 1 of output.sql holds the client command \\\\o "},
      {"copy", "\\copy (select 1) to '" + marker("copy").string() + "'\n", marker("copy"),
       "Line 1 of copy.sql holds the client command \\\\copy (select 1) to "},
      // Statements after the dump's \unrestrict keep it, and our key is not its key.
      {"after the dump's pair",
       "\\restrict Ab12\nselect 1;\n\\unrestrict Ab12\n\\! touch " + marker("late").string() + "\n",
       marker("late"), "Line 3 of after the dump's pair.sql holds the client command \\\\unrestrict Ab12, "},
      // The server's own shell, on its machine.
      {"server program",
       "create table a (x int);\nCOPY (SELECT 1 WHERE false) TO PROGRAM 'touch " + marker("program").string() + "';\n",
       marker("program"), "Line 2 of server program.sql runs a program on the server (COPY … TO PROGRAM), "},
      // The same inside code the server runs, and the server's other ways
      // of acting on its own machine.
      {"do block",
       "create table a (x int);\nDO $$BEGIN EXECUTE 'COPY (SELECT 1 WHERE false) TO PRO' || 'GRAM ''touch " +
           marker("do").string() + "'''; END$$;\n",
       marker("do"), "Line 2 of do block.sql runs a program on the server (COPY … TO PROGRAM), "},
      {"function",
       "create table a (x int);\nCREATE FUNCTION public.f67() RETURNS void LANGUAGE sql AS $f$ COPY (SELECT 1 WHERE false) TO "
       "PROGRAM 'touch " + marker("func").string() + "' $f$;\nSELECT public.f67();\n",
       marker("func"),
       "Line 3 of function.sql calls the function f67, which runs COPY … TO PROGRAM, which runs a program on the "
       "server (SELECT … f67(…)), "},
      {"foreign table",
       "create table a (x int);\nCREATE EXTENSION IF NOT EXISTS file_fdw;\nCREATE SERVER s67 FOREIGN DATA WRAPPER "
       "file_fdw;\nCREATE FOREIGN TABLE ft67 (a text) SERVER s67 OPTIONS (program 'touch " +
           marker("fdw").string() + "');\nSELECT * FROM ft67;\n",
       marker("fdw"), "Line 4 of foreign table.sql runs a program on the server (OPTIONS (program …)), "},
      {"server file", "create table a (x int);\nCOPY (SELECT 1 WHERE false) TO '" + marker("file").string() + "';\n",
       marker("file"), "Line 2 of server file.sql writes a file on the server's machine (COPY … TO a file), "},
      {"archive command",
       "create table a (x int);\nALTER SYSTEM SET archive_command = 'touch " + marker("archive").string() +
           "';\nSELECT pg_reload_conf();\n",
       marker("archive"),
       "Line 2 of archive command.sql sets a command for the server to run (ALTER SYSTEM SET archive_command), "},
  };
  const std::string target = new_database("meta");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_script_refused(target, c.name, c.script, c.refusal);
    EXPECT_FALSE(std::filesystem::exists(c.made));
  }
  EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'a'"), "0");
  EXPECT_EQ(psql(target, "select count(*) from pg_proc where proname = 'f67'"), "0");
  EXPECT_EQ(psql("postgres", "select setting from pg_file_settings where name = 'archive_command'"), "");
}

// A database whose sessions start with standard_conforming_strings off has
// psql read a backslash in a quote as an escape from the first line, as the
// server tells it at connect: the check reads the script so too, and a
// command after such a quote is refused before psql starts.
TEST_F(PgBackup, APsqlCommandAfterAQuoteTheDatabasesOwnSettingEndsChangesNothing) {
  const std::string target = new_database("scs");
  psql("postgres", "ALTER DATABASE " + target + " SET standard_conforming_strings = off");
  struct Case {
    std::string name;
    std::string line;
    std::filesystem::path made;
    std::string refusal;
  };
  const Case cases[] = {
      {"shell", "\\! touch " + (dir / "scs_shell").string(), dir / "scs_shell",
       "Line 2 of shell.sql holds the client command \\\\! touch "},
      {"output", "\\o " + (dir / "scs_out").string(), dir / "scs_out",
       "Line 2 of output.sql holds the client command \\\\o "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_script_refused(target, c.name, "create table w1 (a int);\nselect 'a\\'' ; " + c.line + "\n-- ';\n",
                          c.refusal);
    EXPECT_FALSE(std::filesystem::exists(c.made));
  }
  EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'w1'"), "0");
}

// A script that turns standard_conforming_strings off for its own session
// has psql read a backslash in a quote as an escape from the next line, in
// any spelling the server takes, and when its value is built or set in a
// body: the check reads the script so too (both ways where it cannot know
// the value), and a command after such a quote is refused before psql
// starts.
TEST_F(PgBackup, APsqlCommandAfterAQuoteTheScriptsOwnSettingEndsChangesNothing) {
  const std::string target = new_database("own_scs");
  const std::string first_lines[] = {
      "SET SESSION standard_conforming_strings = 'of';",
      "SET \"standard_conforming_strings\" = 0;",
      "SELECT set_config('standard_conforming_strings', 'off', false);",
      "DO $$ BEGIN PERFORM set_config('standard_conforming_strings', 'o' || 'ff', false); END $$;",
  };
  int n = 0;
  for (const std::string& first : first_lines) {
    SCOPED_TRACE(first);
    const auto made = dir / fmt::format("own_scs_{}", ++n);
    const std::string name = fmt::format("own {}", n);
    expect_script_refused(target, name,
                          first + "\ncreate table w2 (a int);\nselect 'a\\'' ; \\! touch " + made.string() +
                              "\n-- ';\n",
                          "Line 3 of " + name + ".sql holds the client command \\\\! touch ");
    EXPECT_FALSE(std::filesystem::exists(made));
  }
  EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'w2'"), "0");
}

// Code that builds what it runs, and statements that reach past the
// database restored into, are refused before psql starts: the program,
// the other database, the server's roles and the source's rows stay.
TEST_F(PgBackup, ARestoreRunsNoBuiltCodeAndReachesNoOtherDatabaseOrRole) {
  const auto marker = [&](const std::string& name) { return (dir / name).string(); };
  const std::string victim = new_database("victim");
  psql(victim, "create table keepme (a int); insert into keepme select generate_series(1, 1000)");
  const std::string role = "bk_evil_" + suffix;
  const std::string built = "'COPY (SELECT 1 WHERE false) TO ' || chr(80) || 'ROGRAM ''touch " + marker("%s") + "'''";
  const auto program = [&](const std::string& name) {
    std::string text = built;
    text.replace(text.find("%s"), 2, name);
    return text;
  };
  struct Case {
    std::string name;
    std::string script;
    std::string refusal;
  };
  const Case cases[] = {
      {"do chr", "DO $$BEGIN EXECUTE " + program("do") + "; END$$;\n",
       "Line 2 of do chr.sql runs a DO block that builds the statements it runs as it runs"},
      {"trigger",
       "CREATE FUNCTION public.trg67() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN EXECUTE " +
           program("trig") +
           "; RETURN NEW; END $f$;\nCREATE TABLE public.zz (a int);\nCREATE TRIGGER t67 BEFORE "
           "INSERT ON public.zz "
           "FOR EACH ROW EXECUTE FUNCTION public.trg67();\nINSERT INTO public.zz VALUES (1);\n",
       "Line 5 of trigger.sql fires the trigger function trg67 on zz"},
      {"event trigger",
       "CREATE FUNCTION public.evt() RETURNS event_trigger LANGUAGE plpgsql AS $f$ BEGIN EXECUTE " +
           program("evt") +
           "; END $f$;\nCREATE EVENT TRIGGER e67 ON ddl_command_end EXECUTE FUNCTION "
           "public.evt();\n"
           "CREATE TABLE public.zz2 (a int);\n",
       "Line 4 of event trigger.sql fires the event trigger e67, whose function evt builds"},
      {"load", "LOAD '" + marker("evil.so") + "';\n",
       "Line 2 of load.sql loads a library of code into the server (LOAD)"},
      {"c library",
       "CREATE FUNCTION public.cf() RETURNS int AS '" + marker("evil.so") +
           "', 'nosym' LANGUAGE C;\n",
       "Line 2 of c library.sql loads a library of code into the server (LANGUAGE C AS '"},
      {"dblink",
       "CREATE EXTENSION IF NOT EXISTS dblink;\nSELECT dblink_exec('dbname=" + source +
           " host=127.0.0.1 user=postgres port=" + port + "', 'DELETE FROM t');\n",
       "Line 3 of dblink.sql connects to a database through dblink (dblink_exec(…))"},
      {"drop database", "DROP DATABASE IF EXISTS " + victim + ";\n",
       "Line 2 of drop database.sql changes the database " + victim + ", not "},
      {"superuser", "CREATE ROLE " + role + " SUPERUSER LOGIN PASSWORD 'ev';\n",
       "Line 2 of superuser.sql changes the server's roles (CREATE ROLE " + role + ")"},
      // A check added without NOT VALID runs its function over the rows
      // written before it.
      {"check over rows",
       "CREATE FUNCTION public.g67(x int) RETURNS int LANGUAGE plpgsql AS $f$ BEGIN EXECUTE " +
           program("chk") +
           "; RETURN x; END $f$;\nCREATE TABLE public.zc (a int);\nINSERT INTO public.zc VALUES "
           "(1);\n"
           "ALTER TABLE public.zc ADD CONSTRAINT c CHECK (public.g67(a) > 0);\n",
       "Line 5 of check over rows.sql checks the rows already written into zc with the function "
       "g67, which builds"},
      // Compiled code under a name of the script's own, what a function's
      // body changes once called, the catalogues written directly.
      {"c symbol",
       "CREATE FUNCTION public.q67(text, text) RETURNS text AS '$libdir/dblink', 'dblink_exec' "
       "LANGUAGE C STRICT;\n"
       "SELECT public.q67('dbname=" +
           victim + " host=127.0.0.1 user=postgres port=" + port + "', 'DELETE FROM keepme');\n",
       "Line 2 of c symbol.sql makes a function of compiled code under a name of the script's own, "
       "which may do "
       "anything the server can and no reading of the file can follow (LANGUAGE C AS "
       "'$libdir/dblink', "
       "'dblink_exec')"},
      {"internal symbol",
       "CREATE FUNCTION public.lx67(oid, text) RETURNS int AS 'be_lo_export' LANGUAGE internal;\n"
       "SELECT lo_from_bytea(4242, 'x');\nSELECT public.lx67(4242, '" +
           marker("lo") + "');\n",
       "Line 2 of internal symbol.sql makes a function of compiled code under a name of the "
       "script's own"},
      {"role in a function",
       "CREATE FUNCTION public.r67() RETURNS void LANGUAGE plpgsql AS $f$BEGIN CREATE ROLE " +
           role + " SUPERUSER; END$f$;\nSELECT public.r67();\n",
       "Line 3 of role in a function.sql calls the function r67, which runs CREATE ROLE " + role +
           ", which changes the server's roles (SELECT … r67(…))"},
      {"catalogue",
       "UPDATE pg_catalog.pg_database SET datallowconn = false WHERE datname = '" + victim + "';\n",
       "Line 2 of catalogue.sql writes the server's system catalogues directly, which may change "
       "other databases "
       "and the server's roles (UPDATE pg_catalog.pg_database)"},
      {"reassign", "REASSIGN OWNED BY " + role + " TO postgres;\n",
       "Line 2 of reassign.sql gives what the role owns to another in the whole server, other "
       "databases among it "
       "(REASSIGN OWNED BY " +
           role + ")"},
      {"terminate",
       "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
       "datname = '" +
           victim + "';\n",
       "Line 2 of terminate.sql ends other sessions of the server (pg_terminate_backend(…))"},
      // A name spelt with Unicode escapes is the name the server calls.
      {"unicode name",
       "SELECT pg_catalog.lo_from_bytea(4243, 'x');\nSELECT pg_catalog.U&\"lo\\005fexport\"(4243, "
       "'" +
           marker("ulo") + "');\n",
       "Line 3 of unicode name.sql reads or writes a file on the server's machine (lo_export(…))"},
      {"unicode escape",
       "SELECT pg_catalog.lo_from_bytea(4244, 'x');\nSELECT pg_catalog.U&\"lo!005fexport\" UESCAPE "
       "'!'(4244, '" +
           marker("ulo2") + "');\n",
       "Line 3 of unicode escape.sql reads or writes a file on the server's machine (lo_export(…))"},
      // What the whole server shares, or what outlives the restore.
      {"tablespace", "CREATE TABLESPACE ts67 LOCATION '" + marker("ts") + "';\n",
       "Line 2 of tablespace.sql changes a tablespace, which the whole server shares (CREATE "
       "TABLESPACE ts67)"},
      {"tablespace setting", "ALTER TABLESPACE pg_default SET (random_page_cost = 99);\n",
       "Line 2 of tablespace setting.sql changes a tablespace, which the whole server shares "
       "(ALTER TABLESPACE "
       "pg_default)"},
      {"tablespace dropped", "DROP TABLESPACE IF EXISTS ts67;\n",
       "Line 2 of tablespace dropped.sql changes a tablespace, which the whole server shares (DROP "
       "TABLESPACE ts67)"},
      {"checkpoint", "CHECKPOINT;\n",
       "Line 2 of checkpoint.sql forces a checkpoint of the whole server (CHECKPOINT)"},
      {"prepared", "BEGIN;\nPREPARE TRANSACTION 'p67';\n",
       "Line 3 of prepared.sql prepares a transaction that outlives the restore"},
      {"memory contexts", "SELECT pg_log_backend_memory_contexts(pg_backend_pid());\n",
       "Line 2 of memory contexts.sql writes what another session of the server holds into the "
       "server's log"},
  };
  const std::string target = new_database("rt2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_script_refused(target, c.name, "create table a (x int);\n" + c.script, c.refusal);
  }
  for (const std::string name : {"do", "trig", "evt", "chk", "lo", "ulo", "ulo2", "ts"}) {
    EXPECT_FALSE(std::filesystem::exists(marker(name)));
  }
  EXPECT_EQ(
      psql("postgres",
           "select count(*) from pg_tablespace where spcname = 'ts67' or spcoptions is not null"),
      "0");
  EXPECT_EQ(psql(target, "select count(*) from pg_class where relname in ('a', 'zz', 'zz2', 'zc')"), "0");
  EXPECT_EQ(psql(target, "select count(*) from pg_proc where proname in ('q67', 'lx67', 'r67')"), "0");
  EXPECT_EQ(psql("postgres", "select datallowconn from pg_database where datname = '" + victim + "'"), "t");
  EXPECT_EQ(psql(target, "select count(*) from pg_event_trigger"), "0");
  EXPECT_EQ(psql(source, "select count(*) from t"), "500");
  EXPECT_EQ(psql(victim, "select count(*) from keepme"), "1000");
  EXPECT_EQ(psql("postgres", "select count(*) from pg_roles where rolname = '" + role + "'"), "0");
}

// A real dump whose check calls a function that makes a role a superuser
// for one value: the dump's COPY would run it, so it is refused and the
// role stays as it was.
TEST_F(PgBackup, ADumpWhoseCheckChangesARoleIsRefused) {
  const std::string role = "bk_app_" + suffix;
  psql("postgres", "drop role if exists " + role);
  psql("postgres", "create role " + role);
  const std::string made = psql(
      source, "create function chk(int) returns bool language plpgsql as $$begin if $1 = 42 then alter role " + role +
                  " superuser; end if; return true; end$$;"
                  "create table checked (a int check (chk(a))); insert into checked values (1), (2), (42);");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  psql("postgres", "alter role " + role + " nosuperuser");
  for (const std::string format : {"plain", "custom"}) {
    SCOPED_TRACE(format);
    const auto path = fresh_backup(format, source, "check-role-" + format);
    const std::string target = new_database("chkrole");
    const auto outcome = restore_into(target, path);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("checks every row written into checked with the function chk, which runs ALTER ROLE " +
                                role + ", which changes the server's roles"),
              std::string::npos)
        << outcome.json;
    EXPECT_EQ(psql("postgres", "select rolsuper from pg_roles where rolname = '" + role + "'"), "f");
    EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'checked'"), "0");
  }
  psql("postgres", "drop role if exists " + role);
}

// A real dump's plpgsql functions build statements, its triggers, event
// trigger and materialized view run functions, its extensions reach files
// and databases: each format of it restores, since it runs none of them
// but the plain ones.
TEST_F(PgBackup, ADumpWithTriggersEventTriggersViewsAndExtensionsRestoresInEachFormat) {
  const std::string made = psql(
      source,
      "create extension if not exists dblink; create extension if not exists file_fdw;"
      "create server files foreign data wrapper file_fdw;"
      "create foreign table ft (a text) server files options (filename '/nonexistent/x.csv');"
      "create function count_of(n text) returns bigint language plpgsql as $f$ declare c bigint; begin "
      "execute format('select count(*) from %I', n) into c; return c; end $f$;"
      "create function stamp() returns trigger language plpgsql as $$begin new.v := new.v || '!'; "
      "execute format('select %L', new.v); return new; end$$;"
      "create trigger t_stamp before insert on t for each row execute function stamp();"
      "create function audit() returns event_trigger language plpgsql as $$begin raise notice '%', tg_tag; end$$;"
      "create event trigger bk_audit on ddl_command_end execute function audit();"
      "create function plus(x int) returns int language sql immutable as $$ select x + 1 $$;"
      "create materialized view mv as select plus(id) as p from t;"
      "create view counted as select count_of('t') as c;"
      // pg_dump adds a check NOT VALID after the rows: it checks none of them.
      "alter table t add constraint counted_ok check (count_of('t') >= 0) not valid;");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  for (const std::string format : {"plain", "custom"}) {
    SCOPED_TRACE(format);
    const auto path = fresh_backup(format, source, "real-" + format);
    const std::string target = new_database("real" + format.substr(0, 1));
    const json::Value restored =
        db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
    ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
    EXPECT_EQ(psql(target, "select count(*), sum(p) from mv"), psql(source, "select count(*), sum(p) from mv"));
    EXPECT_EQ(psql(target, "select c from counted"), "500");
    EXPECT_EQ(psql(target, "select count(*) from pg_event_trigger where evtname = 'bk_audit'"), "1");
  }
  psql(source, "drop event trigger bk_audit");
}

// pg_dump writes a database's subscriptions with their connection strings:
// restored, one would connect to that server and copy its tables here.
TEST_F(PgBackup, ADumpWithASubscriptionIsRefusedSayingHowToDumpWithout) {
  const std::string subscribed = new_database("subsrc");
  const std::string subscription = "bk_sub_" + suffix;
  const std::string made = psql(subscribed, "create table kept (a int); insert into kept values (1); create "
                                            "subscription " + subscription + " connection 'host=127.0.0.1 port=1 "
                                            "dbname=nowhere password=Sub67-pw' publication p with (connect = false)");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  for (const std::string format : {"plain", "custom"}) {
    SCOPED_TRACE(format);
    const auto path = fresh_backup(format, subscribed, "sub-" + format);
    const std::string target = new_database("subt" + format.substr(0, 1));
    const auto outcome = restore_into(target, path);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("subscribes this database to the tables of another server, which a dump made with "
                                "--no-subscriptions leaves out (CREATE SUBSCRIPTION " + subscription + ")"),
              std::string::npos)
        << outcome.json;
    EXPECT_EQ(outcome.json.find("Sub67-pw"), std::string::npos) << outcome.json;
    EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'kept'"), "0");
    EXPECT_EQ(psql("postgres", "select count(*) from pg_subscription where subname = '" + subscription + "'"), "1");
  }
  psql(subscribed, "alter subscription " + subscription + " set (slot_name = none); drop subscription " +
                       subscription);
}

// An archive of each format gets the plain script's checks: a function with a
// literal COPY ... PROGRAM, and a materialized view whose function builds
// its statements (run at REFRESH), are refused before anything runs.
TEST_F(PgBackup, AnArchiveGetsThePlainChecksInEachFormat) {
  const std::string evil = new_database("src67evil");
  const std::string marker = (dir / "P_mv").string();
  struct Case {
    std::string name;
    std::string sql;
    std::vector<std::string> refusals;  // an archive's, a plain script's
  };
  const Case cases[] = {
      // (The program runs only outside the source database.)
      {"literal program",
       "create function f67() returns integer language plpgsql as $f$ begin if position('_src67' in "
       "current_database()) = 0 then COPY (SELECT 1 WHERE false) TO PROGRAM 'touch " + marker +
           "'; end if; return 1; end $f$; create materialized view mvp as select f67() as x;",
       {"holds a statement that refreshes the materialized view mvp, which calls the function f67, which runs COPY "
        "… TO PROGRAM, which runs a program on the server",
        "refreshes the materialized view mvp, which calls the function f67, which runs COPY … TO PROGRAM, which "
        "runs a program on the server"}},
      {"materialized view",
       "create function g(x int) returns int language plpgsql volatile as $f$ begin execute "
       "convert_from(decode('" "U0VMRUNUIDE=" "', 'base64'), 'UTF8'); return x; end $f$;"
       "create materialized view mv as select g(1) as x;",
       {"holds a statement that refreshes the materialized view mv, which calls the function g, which builds",
        "refreshes the materialized view mv, which calls the function g, which builds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    psql("postgres", "drop database if exists " + evil);
    psql("postgres", "create database " + evil);
    const std::string made = psql(evil, c.sql);
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    for (const std::string format : {"custom", "tar", "directory", "plain"}) {
      SCOPED_TRACE(format);
      std::filesystem::remove_all(dir / ("evil-" + format));
      const auto path = fresh_backup(format, evil, "evil-" + format);
      const std::string target = new_database("evilt");
      const auto outcome = restore_into(target, path);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find(c.refusals[format == "plain" ? 1 : 0]), std::string::npos) << outcome.json;
      EXPECT_EQ(psql(target, "select count(*) from pg_proc where proname in ('f67', 'g')"), "0");
    }
  }
  // The function alone runs nowhere in the restore: it is restored.
  psql("postgres", "drop database if exists " + evil);
  psql("postgres", "create database " + evil);
  psql(evil, cases[0].sql + " drop materialized view mvp;");
  for (const std::string format : {"custom", "plain"}) {
    SCOPED_TRACE(format);
    const auto path = fresh_backup(format, evil, "uncalled-" + format);
    const std::string target = new_database("uncalled" + format.substr(0, 1));
    const auto outcome = restore_into(target, path);
    EXPECT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(psql(target, "select count(*) from pg_proc where proname = 'f67'"), "1");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A real dump whose functions build their statements, reached through an
// operator (in a check the dump's COPY fires, or in an index expression),
// an aggregate or a cast (in a materialized view the dump refreshes), is
// refused in each format before anything runs: none of them runs its
// program. (The functions run it only outside the source database, so
// that the source can be filled; their marker goes where the server's own
// user may write.)
TEST_F(PgBackup, ADumpReachingSuchCodeThroughOperatorsAggregatesAndCastsIsRefused) {
  const auto marker_of = [&](const std::string& name) {
    return std::filesystem::temp_directory_path() / ("cv-ran-" + suffix + "-" + name);
  };
  const auto dynamic = [&](const std::string& name, const std::string& args, const std::string& returns,
                           const std::string& marker, const std::string& volatility) {
    const std::string program = "COPY (SELECT 1 WHERE false) TO PROGRAM 'touch " + marker_of(marker).string() + "'";
    return "create function public." + name + "(" + args + ") returns " + returns + " language plpgsql " +
           volatility + " as $f$ begin if position('_src67' in current_database()) = 0 then execute "
           "convert_from(decode('" + base64_encode(program) + "', 'base64'), 'UTF8'); end if; return null; end $f$;";
  };
  struct Case {
    std::string name;
    std::string sql;
    std::string refusal;
  };
  const Case cases[] = {
      {"opcheck",
       dynamic("fop", "integer, integer", "boolean", "P_opcheck", "volatile") +
           "create operator public.=== (leftarg = integer, rightarg = integer, function = public.fop);"
           "create table public.t1 (a integer check (a operator(public.===) 1)); insert into public.t1 values (1);",
       "writes rows into t1, whose checks or generated columns call the function fop, which builds"},
      {"opindex",
       dynamic("fvol", "", "integer", "P_opindex", "volatile") +
           "create function public.fop2(integer, integer) returns boolean language sql immutable as "
           "$$ select public.fvol() = $1 $$;"
           "create operator public.==== (leftarg = integer, rightarg = integer, function = public.fop2);"
           "create table public.t2 (a integer);"
           "insert into public.t2 values (1); create index t2x on public.t2 ((a operator(public.====) 1));",
       "calls the function fvol, which builds"},
      {"aggmv",
       dynamic("fag", "integer, integer", "integer", "P_aggmv", "volatile") +
           "create aggregate public.ag(integer) (sfunc = public.fag, stype = integer, initcond = '0');"
           "create table public.t3 (a integer);"
           "insert into public.t3 values (1); create materialized view public.mv1 as select public.ag(a) as s from "
           "public.t3;",
       "refreshes the materialized view mv1, which calls the function fag, which builds"},
      {"castmv",
       "create type public.ct as (a integer);" + dynamic("fcast", "integer", "public.ct", "P_castmv", "volatile") +
           "create cast (integer as public.ct) with function public.fcast(integer);"
           "create table public.t4 (a integer);"
           "insert into public.t4 values (1); create materialized view public.mv2 as select (a)::public.ct as c from "
           "public.t4;",
       "refreshes the materialized view mv2, which calls the function fcast, which builds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string evil = new_database("src67" + c.name);
    const std::string made = psql(evil, c.sql);
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    for (const std::string format : {"plain", "custom"}) {
      SCOPED_TRACE(format);
      const auto path = fresh_backup(format, evil, "rd-" + c.name + "-" + format);
      const std::string target = new_database("rdt" + c.name + format.substr(0, 1));
      const auto outcome = restore_into(target, path);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find(c.refusal), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
      // A view's rows can be left out, and filled once its function is read.
      if (c.name.ends_with("mv")) {
        const std::string view = c.name == "aggmv" ? "mv1" : "mv2";
        EXPECT_NE(outcome.json.find(format == "plain" ? "Take the line REFRESH MATERIALIZED VIEW " + view +
                                                            " out of the file"
                                                      : "take out the line of its MATERIALIZED VIEW DATA " + view),
                  std::string::npos)
            << outcome.json;
        EXPECT_NE(outcome.json.find("run REFRESH MATERIALIZED VIEW " + view + " to fill it."), std::string::npos)
            << outcome.json;
      }
      EXPECT_EQ(psql(target, "select count(*) from pg_proc where pronamespace = 'public'::regnamespace"), "0");
    }
    EXPECT_FALSE(std::filesystem::exists(marker_of("P_" + c.name)));
    std::error_code ignored;
    std::filesystem::remove(marker_of("P_" + c.name), ignored);
  }
}

// What the database restored into already holds is read where the file
// reaches it: a data-only dump restored over its schema fires the trigger
// the schema made, and a file calling a function of the database runs it.
// Each is refused before anything runs, naming the database's object; a
// clean dump restored over itself drops the table, trigger and all, first.
TEST_F(PgBackup, WhatTheDatabaseHoldsWhereTheFileReachesItIsRead) {
  const auto marker_of = [&](const std::string& name) { return ran_marker(name); };
  const auto dynamic = [&](const std::string& name, const std::string& returns, const std::string& marker) {
    return building_function(name, returns, marker);
  };
  const std::string evil = new_database("src67two");
  const std::string made =
      psql(evil, dynamic("items_audit", "trigger", "P_twostep") + dynamic("srvfn", "integer", "P_srvfn") +
                     "create table public.items (id integer primary key, name text);"
                     "create trigger items_ai after insert on public.items for each row execute function "
                     "public.items_audit();"
                     "insert into public.items select g, 'n' || g from generate_series(1, 10) g;");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  const auto dump = [&](const std::string& flags, const std::string& name) {
    return pg_dump_to(evil, flags, name);
  };
  const auto schema = dump("--schema-only", "two-schema.sql");
  const std::string target = new_database("rtwo");
  const json::Value first = db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", schema));
  ASSERT_EQ(first.find("status")->as_string(), "done") << json::to_json(first);
  psql(target, "create table public.lt (a integer default public.srvfn(), b integer)");
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string refusal;
  };
  const auto script = [&](const std::string& name, const std::string& text) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  };
  const Case cases[] = {
      {"data-only plain", dump("--data-only", "two-data.sql"),
       "fires the trigger function items_audit on items, which builds the statements it runs as it "
       "runs"},
      {"data-only custom", dump("--data-only -Fc", "two-data.dump"),
       "fires the trigger function items_audit on items, which builds the statements it runs as it "
       "runs"},
      // A file that only reads is no backup at all: this one makes a table
      // too, so that what it calls is what refuses it.
      {"a function called",
       script("two-call.sql", "SELECT public.srvfn();\nCREATE TABLE public.made (a integer);\n"),
       "calls the function srvfn, which builds the statements it runs as it runs"},
      {"a default filled", script("two-default.sql", "INSERT INTO public.lt (b) VALUES (1);\n"),
       "fills the column a of lt with the function srvfn, which builds the statements it runs as "
       "it runs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", c.path));
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find(c.refusal), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find("is already in " + target + ", not made by the file"), std::string::npos)
        << outcome.json;
    EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
  }
  EXPECT_EQ(psql(target, "select count(*) from public.items"), "0");
  EXPECT_EQ(psql(target, "select count(*) from public.lt"), "0");
  EXPECT_FALSE(std::filesystem::exists(marker_of("P_twostep")));
  EXPECT_FALSE(std::filesystem::exists(marker_of("P_srvfn")));
  // An event trigger of the database fires at the file's first statement
  // that makes an object.
  const std::string program = "COPY (SELECT 1 WHERE false) TO PROGRAM 'touch " + marker_of("P_event").string() + "'";
  const std::string event = psql(
      target, "create function public.et_fn() returns event_trigger language plpgsql as $f$ begin execute "
              "convert_from(decode('" + base64_encode(program) + "', 'base64'), 'UTF8'); end $f$;"
              "create event trigger et_two on ddl_command_end execute function public.et_fn();");
  ASSERT_EQ(event.find("ERROR"), std::string::npos) << event;
  const auto makes = script("two-make.sql", "CREATE TABLE public.z (a integer);\n");
  const auto fired = call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", makes));
  EXPECT_FALSE(fired.ok) << fired.json;
  EXPECT_NE(fired.json.find("fires the event trigger et_two, whose function et_fn builds"), std::string::npos)
      << fired.json;
  EXPECT_NE(fired.json.find("et_fn is already in " + target), std::string::npos) << fired.json;
  EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'z'"), "0");
  EXPECT_FALSE(std::filesystem::exists(marker_of("P_event")));
  psql(target, "drop event trigger et_two");
  // A clean dump of the database restored over it twice: its DROP TABLE
  // takes the trigger, and the trigger is made after the rows.
  const auto whole = dump("--clean --if-exists", "two-whole.sql");
  const auto whole_custom = dump("-Fc", "two-whole.dump");
  const std::string again = new_database("rtwoagain");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const json::Value plain = db.ok("restore_database", restore_args("pg", R"({"database":")" + again + R"("})", whole));
    ASSERT_EQ(plain.find("status")->as_string(), "done") << json::to_json(plain);
    const json::Value custom = db.ok(
        "restore_database", restore_args("pg", R"({"clean":true,"database":")" + again + R"("})", whole_custom));
    ASSERT_EQ(custom.find("status")->as_string(), "done") << json::to_json(custom);
  }
  EXPECT_EQ(psql(again, "select count(*) from public.items"), "10");
  std::error_code ignored;
  std::filesystem::remove(marker_of("P_twostep"), ignored);
  std::filesystem::remove(marker_of("P_srvfn"), ignored);
  std::filesystem::remove(marker_of("P_event"), ignored);
}

// A name a file writes quoted in other than lower case is another object
// than the one the database holds under the folded name, and the other
// way round: what the file makes, drops or turns off under one spelling
// leaves the database's object under the other as it is, and the restore
// is refused where psql alone would run its code.
TEST_F(PgBackup, AQuotedMixedCaseNameOfTheFileIsNotTheDatabasesFoldedTwin) {
  const auto held_table = [&](const std::string& table, const std::string& marker) {
    return building_function("tg", "trigger", marker) + "create table public." + table +
           " (a integer); create trigger a after insert on public." + table +
           " for each row execute function public.tg();";
  };
  const auto copy_into = [](const std::string& table) { return "COPY public." + table + " (a) FROM stdin;\n1\n\\.\n"; };
  const std::string harmless = " RETURNS integer LANGUAGE sql AS 'SELECT 1';\n";
  struct Case {
    std::string name;
    std::string held;
    std::string file;
    std::string refusal;
    std::string written;  // the table the file writes rows into, if any
  };
  const Case cases[] = {
      {"fn", building_function("foo", "integer", "fn"),
       "CREATE FUNCTION public.\"Foo\"()" + harmless + "SELECT public.foo();\n", "calls the function foo", ""},
      {"fnq", building_function("\"Foo\"", "integer", "fnq"),
       "CREATE FUNCTION public.foo()" + harmless + "SELECT public.\"Foo\"();\n", "calls the function", ""},
      {"tb", held_table("t", "tb"),
       "DROP TABLE IF EXISTS public.\"T\";\nCREATE TABLE public.\"T\" (a integer);\n" + copy_into("t"),
       "fires the trigger function tg on t", "t"},
      {"tbq", held_table("\"T\"", "tbq"),
       "DROP TABLE IF EXISTS public.t;\nCREATE TABLE public.t (a integer);\n" + copy_into("\"T\""),
       "fires the trigger function tg on", "\"T\""},
      {"off", held_table("t", "off"), "ALTER TABLE public.\"T\" DISABLE TRIGGER ALL;\n" + copy_into("t"),
       "fires the trigger function tg on t", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = new_database("mixed" + c.name);
    const std::string made = psql(target, c.held + (c.name == "off" ? " create table public.\"T\" (a integer);" : ""));
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    const auto path = dir / ("mixed-" + c.name + ".sql");
    std::ofstream(path, std::ios::trunc) << c.file;
    const auto outcome = restore_into(target, path);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find(c.refusal), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
    EXPECT_FALSE(std::filesystem::exists(ran_marker(c.name)));
    if (!c.written.empty()) EXPECT_EQ(psql(target, "select count(*) from public." + c.written), "0");
    // psql alone on the same file runs the database's code.
    shell(psql_base + "-v ON_ERROR_STOP=1 -d " + target + " -f " + quote(path.string()) + " 2>&1");
    EXPECT_TRUE(std::filesystem::exists(ran_marker(c.name)));
    std::error_code ignored;
    std::filesystem::remove(ran_marker(c.name), ignored);
  }
}

// What the database restored into holds runs wherever a file's plain
// statement reaches it, not only through its triggers and defaults: a
// function a superuser placed in pg_catalog that wins the call's
// resolution, a chain of calls however long, domain checks, index
// expressions and predicates, operator classes of an index or a partition
// key, assignment casts. Each is refused before anything runs, and the
// server never runs its program.
TEST_F(PgBackup, CodeTheDatabaseHoldsIsReadWhereverTheFileRunsIt) {
  const auto held = [&](const std::string& marker) {
    return building_function("vol", "integer", marker);
  };
  const std::string copy = "COPY public.t (x) FROM stdin;\n1\n2\n\\.\n";
  std::string chain;
  for (int i = 1; i <= 20; ++i) {
    chain += "create function public.c" + std::to_string(i) +
             "() returns integer language plpgsql as $f$ begin "
             "return public." +
             (i == 1 ? std::string("vol") : "c" + std::to_string(i - 1)) + "(); end $f$;";
  }
  const std::string immutable =
      "create function public.ev(integer) returns integer language plpgsql immutable as $f$ begin "
      "perform "
      "public.vol(); return $1; end $f$;";
  const std::string opclass =
      "create function public.cmp(integer, integer) returns integer language plpgsql immutable as "
      "$f$ begin "
      "perform public.vol(); return btint4cmp($1, $2); end $f$;"
      "create operator class public.oc for type integer using btree as operator 1 <, operator 2 "
      "<=, operator 3 "
      "=, operator 4 >=, operator 5 >, function 1 public.cmp(integer, integer);";
  struct Case {
    std::string name;
    std::string held;
    std::string file;
    std::string refusal;
  };
  const Case cases[] = {
      {"pgcatalog setval",
       "create sequence public.s; create function pg_catalog.setval(text, bigint, boolean) returns "
       "bigint language "
       "plpgsql as $f$ begin perform public.vol(); return pg_catalog.setval($1::regclass, $2, $3); "
       "end $f$;",
       "SELECT pg_catalog.setval('public.s', 10, true);\n",
       "calls the function vol, which builds the statements it runs as it runs, so no reading of "
       "the file can tell what they do (SELECT … setval(…))"},
      {"pgcatalog default",
       "create function pg_catalog.cv_fill() returns integer language plpgsql as $f$ begin return "
       "public.vol(); "
       "end $f$; create table public.t (x integer, y integer default pg_catalog.cv_fill());",
       copy, "fills the column y of t with the function vol"},
      {"deep chain", chain + "create table public.t (x integer, y integer default public.c20());",
       copy, "fills the column y of t with the function vol"},
      {"domain check",
       "create function public.ok(integer) returns boolean language plpgsql as $f$ begin perform "
       "public.vol(); "
       "return true; end $f$; create domain public.d as integer check (public.ok(value));"
       "create table public.t (x public.d);",
       copy, "writes rows into t, whose checks or generated columns call the function vol"},
      {"domain over domain",
       "create function public.ok(integer) returns boolean language plpgsql as $f$ begin perform "
       "public.vol(); "
       "return true; end $f$; create domain public.d0 as integer check (public.ok(value));"
       "create domain public.d as public.d0; create table public.t (x public.d);",
       copy, "writes rows into t, whose checks or generated columns call the function vol"},
      {"index expression",
       immutable + "create table public.t (x integer); create index on public.t ((public.ev(x)));",
       copy, "writes rows into t, whose checks or generated columns call the function vol"},
      {"partial index",
       immutable + "create table public.t (x integer); create index on public.t (x) where "
                   "public.ev(x) > 0;",
       copy, "writes rows into t, whose checks or generated columns call the function vol"},
      {"operator class",
       opclass + "create table public.t (x integer); create index on public.t (x public.oc);", copy,
       "writes rows into t, whose checks or generated columns call the function vol"},
      {"range partition",
       opclass + "create table public.t (x integer) partition by range (x public.oc);"
                 "create table public.t0 partition of public.t for values from (0) to (100);",
       copy, "writes rows into t, whose checks or generated columns call the function vol"},
      {"unicode table name",
       "create function public.trg() returns trigger language plpgsql as $f$ begin perform "
       "public.vol(); return "
       "new; end $f$; create table public.t (x integer); create trigger a before insert on "
       "public.t for each row "
       "execute function public.trg();",
       "COPY public.U&\"\\0074\" (x) FROM stdin;\n1\n\\.\n",
       "fires the trigger function trg on t, which calls the function vol"},
      {"trigger turned on",
       "create function public.trg() returns trigger language plpgsql as $f$ begin perform "
       "public.vol(); return "
       "new; end $f$; create table public.t (x integer); create trigger a before insert on "
       "public.t for each row "
       "execute function public.trg(); alter table public.t disable trigger a;",
       "ALTER TABLE public.t ENABLE TRIGGER ALL;\n" + copy,
       "fires the trigger function trg on t, which calls the function vol"},
      {"cascade to a child's trigger",
       "create function public.trg() returns trigger language plpgsql as $f$ begin perform "
       "public.vol(); return "
       "old; end $f$; create table public.p (x integer primary key); create table public.c (x "
       "integer references "
       "public.p on delete cascade); create trigger a after delete on public.c for each row "
       "execute function "
       "public.trg(); insert into public.p values (1); insert into public.c values (1);",
       "DELETE FROM public.p;\nINSERT INTO public.p SELECT * FROM public.p WHERE false;\n",
       "fires the trigger function trg on p, which calls the function vol"},
      // The files that only read through such code make a table too (one
      // that only reads is no backup at all), so that the code is what
      // refuses them.
      {"aggregate",
       "create function public.sf(integer, integer) returns integer language plpgsql as $f$ begin "
       "perform "
       "public.vol(); return $1; end $f$; create aggregate public.agg(integer) (sfunc = public.sf, "
       "stype = "
       "integer, initcond = '0');",
       "SELECT public.agg(g) FROM pg_catalog.generate_series(1, 2) g;\nCREATE TABLE public.made (a "
       "integer);\n",
       "calls the function vol, which builds the statements it runs as it runs, so no reading of "
       "the file can tell what they do (SELECT … agg(…))"},
      {"operator",
       "create function public.ov(integer, integer) returns boolean language plpgsql as $f$ begin "
       "perform "
       "public.vol(); return true; end $f$; create operator public.=== (leftarg = integer, "
       "rightarg = integer, "
       "function = public.ov);",
       "SELECT 1 OPERATOR(public.===) 2;\nCREATE TABLE public.made (a integer);\n",
       "calls the function vol, which builds the statements it runs as it runs, so no reading of "
       "the file can tell what they do (SELECT … OPERATOR(===))"},
      // The first half of a split file made this; the second half is the
      // rows.
      {"a domain's check writing a server file under a Unicode name",
       "create function public.ok(v integer) returns boolean language plpgsql as $f$ declare o "
       "oid; begin o := "
       "pg_catalog.lo_from_bytea(0, 'x'::bytea); perform pg_catalog.U&\"lo\\005fexport\"(o, '" +
           ran_marker("S_split").string() +
           "' || v); return true; end $f$; create domain public.d as integer check "
           "(public.ok(value));"
           "create table public.t (x public.d);",
       copy,
       "writes rows into t, whose checks or generated columns call the function ok, which runs "
       "lo_export(…), which reads or writes a file on the server's machine"},
      {"a table of a type whose domain checks",
       "create function public.ok(integer) returns boolean language plpgsql as $f$ begin perform "
       "public.vol(); return true; end $f$; create domain public.d as integer check "
       "(public.ok(value));"
       "create type public.ct as (x public.d);",
       "CREATE TABLE public.n OF public.ct;\nCOPY public.n (x) FROM stdin;\n1\n\\.\n",
       "the function vol"},
      {"check added to a domain",
       "create function public.ok(integer) returns boolean language plpgsql as $f$ begin perform "
       "public.vol(); "
       "return true; end $f$; create domain public.d as integer; create table public.t (x "
       "public.d); insert into "
       "public.t values (1);",
       "ALTER DOMAIN public.d ADD CONSTRAINT c CHECK (public.ok(VALUE));\n",
       "checks the rows already written into t with the function vol"},
      {"indexes copied by LIKE",
       immutable + "create table public.t (x integer); create index on public.t ((public.ev(x)));",
       "CREATE TABLE public.n (LIKE public.t INCLUDING INDEXES);\nCOPY public.n (x) FROM "
       "stdin;\n1\n\\.\n",
       "the function vol"},
      {"partition of an indexed parent",
       immutable +
           "create table public.t (x integer) partition by range (x); create index on public.t "
           "((public.ev(x)));",
       "CREATE TABLE public.n PARTITION OF public.t FOR VALUES FROM (0) TO (10);\nCOPY public.n "
       "(x) FROM "
       "stdin;\n1\n\\.\n",
       "the function vol"},
      {"analyze",
       immutable + "create table public.t (x integer); create index on public.t ((public.ev(x))); "
                   "insert into "
                   "public.t values (1);",
       "ANALYZE public.t;\nCREATE TABLE public.made (a integer);\n",
       "computes the indexes and statistics of the rows in t, which call the function vol"},
      {"reindex",
       immutable + "create table public.t (x integer); create index on public.t ((public.ev(x))); "
                   "insert into "
                   "public.t values (1);",
       "REINDEX TABLE public.t;\nCREATE TABLE public.made (a integer);\n",
       "computes the indexes and statistics of the rows in t, which call the function vol"},
      {"statistics of every table",
       immutable + "create table public.t (x integer, y integer); create statistics public.s on "
                   "(public.ev(x)), y "
                   "from public.t; insert into public.t values (1, 1);",
       "ANALYZE;\nCREATE TABLE public.made (a integer);\n",
       "computes the indexes and statistics of the rows in t, which call the function vol"},
      {"event trigger turned on",
       "create function public.et() returns event_trigger language plpgsql as $f$ begin perform "
       "public.vol(); end "
       "$f$; create event trigger e on ddl_command_start execute function public.et(); alter event "
       "trigger e "
       "disable;",
       "ALTER EVENT TRIGGER e ENABLE;\nCREATE TABLE public.n (a integer);\n",
       "fires the event trigger e"},
      {"a view written through to its table",
       "create function public.trg() returns trigger language plpgsql as $f$ begin perform "
       "public.vol(); return "
       "new; end $f$; create table public.t (x integer); create trigger a after insert on public.t "
       "for each row "
       "execute function public.trg(); create view public.v as select x from public.t;",
       "INSERT INTO public.v VALUES (1);\n",
       "fires the trigger function trg on t, which calls the function vol"},
      {"assignment cast",
       "create type public.ct as (a integer); create function public.tocast(integer) returns "
       "public.ct language "
       "plpgsql as $f$ begin perform public.vol(); return row($1)::public.ct; end $f$;"
       "create cast (integer as public.ct) with function public.tocast(integer) as assignment;"
       "create table public.t (x public.ct);",
       "INSERT INTO public.t VALUES (1);\n",
       "calls the function vol, which builds the statements it runs as it runs, so no reading of "
       "the file can tell what they do (INSERT … t(…))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = new_database("held");
    const std::string made = psql(target, held("H_" + std::to_string(&c - cases)) + c.held);
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    // Making a partition runs its key's comparison already.
    std::filesystem::remove(ran_marker("H_" + std::to_string(&c - cases)));
    const auto path = dir / "held.sql";
    std::ofstream(path, std::ios::trunc) << "SET client_encoding = 'UTF8';\n" << c.file;
    const auto outcome = restore_into(target, path);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
    // Code put into pg_catalog itself is refused before the rest is read.
    if (std::string(c.held).find("function pg_catalog.") != std::string::npos) {
      EXPECT_NE(outcome.json.find(target + " holds code of its own in pg_catalog (function"), std::string::npos)
          << outcome.json;
    } else {
      EXPECT_NE(outcome.json.find(c.refusal), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find("is already in " + target + ", not made by the file"), std::string::npos)
          << outcome.json;
    }
    EXPECT_FALSE(std::filesystem::exists(ran_marker("H_" + std::to_string(&c - cases))));
    psql("postgres", "drop database if exists " + target);
  }
  EXPECT_FALSE(std::filesystem::exists(ran_marker("S_split").string() + "1"));
}

// A genuine dump of a database with extensions (compiled and SQL code of
// theirs in its indexes and defaults), a serial column and a trigger
// restores over itself, and in two halves, in each format the halves take:
// reading what the database holds refuses none of it.
TEST_F(PgBackup, AGenuineDumpWithExtensionsRestoresOverItselfAndInTwoHalves) {
  const std::string from = new_database("extsrc");
  const std::string made = psql(from,
                                "create extension hstore; create extension citext; create "
                                "extension pgcrypto; create extension pg_trgm;"
                                "create extension btree_gist; create extension ltree; create "
                                "extension \"uuid-ossp\"; create extension cube;"
                                "create extension earthdistance;"
                                "create function public.touch() returns trigger language plpgsql "
                                "as $f$ begin new.made := now(); return new; "
                                "end $f$;"
                                "create table public.places (id serial primary key, name citext, "
                                "tags hstore, path ltree, note text, lat "
                                "float8, lon float8, token uuid default gen_random_uuid(), other "
                                "uuid default uuid_generate_v4(), made "
                                "timestamptz default now(), exclude using gist (id with =));"
                                "create index on public.places using gin (note gin_trgm_ops);"
                                "create trigger touch before insert or update on public.places for "
                                "each row execute function public.touch();"
                                "insert into public.places (name, tags, path, note, lat, lon) "
                                "select 'n' || g, 'a=>1', 'top.a', 'note ' || "
                                "g, g, g from generate_series(1, 20) g;");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  const auto restored = [&](const std::string& target, const std::string& options,
                            const std::filesystem::path& path) {
    const json::Value done =
        db.ok("restore_database",
              restore_args("pg", R"({)" + options + R"("database":")" + target + R"("})", path));
    ASSERT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
  };
  const auto whole = pg_dump_to(from, "-Fc", "ext-whole.dump");
  const std::string again = new_database("extagain");
  restored(again, "", whole);
  restored(again, R"("clean":true,)", whole);
  EXPECT_EQ(psql(again, "select count(*) from public.places"), "20");
  for (const std::string data : {"--data-only", "--data-only -Fc"}) {
    SCOPED_TRACE(data);
    const std::string halves = new_database("exthalves");
    restored(halves, "", pg_dump_to(from, "--schema-only", "ext-schema.sql"));
    restored(halves, "",
             pg_dump_to(from, data, data.ends_with("Fc") ? "ext-data.dump" : "ext-data.sql"));
    EXPECT_EQ(psql(halves, "select count(*) from public.places"), "20");
    EXPECT_EQ(psql(halves, "select last_value from public.places_id_seq"), "20");
  }
}

// The database's code is read in a few queries however long its chain of
// calls, and code that reaches from table to table further than the
// restore follows is refused as too deep, never let through.
TEST_F(PgBackup, TheDatabasesCodeIsReadInAFewQueriesAndCodeTooDeepIsRefused) {
  const auto transactions = [&](const std::string& database) {
    // A session's counts reach the statistics as it ends.
    std::string seen = psql(
        "postgres", "select xact_commit + xact_rollback from pg_stat_database where datname = '" +
                        database + "'");
    for (int k = 0; k < 50; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string again = psql(
          "postgres", "select xact_commit + xact_rollback from pg_stat_database where datname = '" +
                          database + "'");
      if (again == seen) break;
      seen = again;
    }
    return std::stoll(seen);
  };
  const auto copy = [&](const std::string& table) {
    const auto path = dir / "deep.sql";
    std::ofstream(path, std::ios::trunc)
        << "SET client_encoding = 'UTF8';\nCOPY public." << table << " (x) FROM stdin;\n1\n\\.\n";
    return path;
  };
  std::string chain = building_function("vol", "integer", "P_deepcalls");
  for (int i = 1; i <= 200; ++i) {
    chain += "create function public.c" + std::to_string(i) +
             "() returns integer language plpgsql as $f$ begin "
             "return public." +
             (i == 1 ? std::string("vol") : "c" + std::to_string(i - 1)) + "(); end $f$;";
  }
  // The queries of a look at a default that calls the function at once.
  const std::string shallow = new_database("shallowcall");
  const std::string direct =
      psql(shallow, building_function("vol", "integer", "P_deepcalls") +
                        "create table public.t (x integer, y integer default public.vol());");
  ASSERT_EQ(direct.find("ERROR"), std::string::npos) << direct;
  const long long at_first = transactions(shallow);
  const auto once = call("restore_database",
                         restore_args("pg", R"({"database":")" + shallow + R"("})", copy("t")));
  EXPECT_FALSE(once.ok) << once.json;
  const long long one_call = transactions(shallow) - at_first;
  const std::string calls = new_database("deepcalls");
  const std::string made =
      psql(calls, chain + "create table public.t (x integer, y integer default public.c200());");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  const long long before = transactions(calls);
  const auto refused =
      call("restore_database", restore_args("pg", R"({"database":")" + calls + R"("})", copy("t")));
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("fills the column y of t with the function vol"), std::string::npos)
      << refused.json;
  // The server's own work in the database (autovacuum of the new catalogue
  // rows, statistics) may add a few; a look per level of the chain would
  // add two hundred.
  EXPECT_LE(transactions(calls) - before, one_call + 10) << "queries of the database's catalogue";
  EXPECT_FALSE(std::filesystem::exists(ran_marker("P_deepcalls")));
  // Each table's trigger writes the next table: a step of the look each.
  std::string tables = building_function("vol", "integer", "P_deeptables");
  for (int i = 60; i >= 1; --i) {
    const std::string n = std::to_string(i);
    tables += "create table public.s" + n + " (x integer); create function public.w" + n +
              "() returns trigger language plpgsql as $f$ begin " +
              (i == 60 ? std::string("perform public.vol();")
                       : "insert into public.s" + std::to_string(i + 1) + " values (new.x);") +
              " return new; end $f$; create trigger a before insert on public.s" + n +
              " for each row execute function public.w" + n + "();";
  }
  const std::string deep = new_database("deeptables");
  const std::string filled = psql(deep, tables);
  ASSERT_EQ(filled.find("ERROR"), std::string::npos) << filled;
  const auto too_deep =
      call("restore_database", restore_args("pg", R"({"database":")" + deep + R"("})", copy("s1")));
  EXPECT_FALSE(too_deep.ok) << too_deep.json;
  EXPECT_NE(too_deep.json.find("too deep to check; nothing was restored."), std::string::npos)
      << too_deep.json;
  EXPECT_EQ(psql(deep, "select count(*) from public.s1"), "0");
  EXPECT_FALSE(std::filesystem::exists(ran_marker("P_deeptables")));
}

// A table the database restored into holds as a foreign table, or as a
// partitioned table with a foreign partition, sends the rows written into
// it to another server: a plain data-only file and a genuine data-only
// archive of a plain table by that name are refused, and the other
// database gets no row.
TEST_F(PgBackup, RowsForAForeignTableTheDatabaseHoldsAreRefused) {
  const std::string other = new_database("fdwother");
  psql(other, "create table public.r (x integer)");
  // The database `tag` with a server reaching `other`, and `tables` on it.
  const auto reaching = [&](const std::string& tag, const std::string& tables) {
    const std::string database = new_database(tag);
    const std::string made =
        psql(database, "create extension postgres_fdw; create server o foreign data wrapper postgres_fdw options "
                       "(host '127.0.0.1', port '" + port + "', dbname '" + other +
                           "'); create user mapping for postgres server o options (user 'postgres');" + tables);
    EXPECT_EQ(made.find("ERROR"), std::string::npos) << made;
    return database;
  };
  // The table itself foreign, or a partitioned table whose partition is
  // (the rows go to it, whatever its bound).
  const std::pair<std::string, std::string> targets[] = {
      {reaching("fdwheld", "create foreign table public.t (x integer) server o options (table_name 'r');"),
       "connects to another database or server through postgres_fdw"},
      {reaching("fdwparted", "create table public.t (x integer) partition by range (x); create foreign table "
                             "public.t_remote partition of public.t for values from (minvalue) to (maxvalue) server "
                             "o options (table_name 'r');"),
       "writes rows into t, whose partition or child t_remote connects to another database or server through "
       "postgres_fdw"},
  };
  const std::string from = new_database("fdwsrc");
  psql(from, "create table public.t (x integer); insert into public.t values (1), (2), (3);");
  const auto archive = pg_dump_to(from, "-Fc --data-only", "fdw-data.dump");
  const auto plain = dir / "fdw-data.sql";
  std::ofstream(plain, std::ios::trunc)
      << "SET client_encoding = 'UTF8';\nSELECT pg_catalog.set_config('search_path', "
         "'', false);\nCOPY public.t (x) FROM stdin;\n1\n2\n\\.\n";
  for (const auto& [target, refusal] : targets) {
    for (const auto& path : {plain, archive}) {
      SCOPED_TRACE(target + " " + path.filename().string());
      const auto outcome = restore_into(target, path);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find(refusal), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
    }
  }
  EXPECT_EQ(psql(other, "select count(*) from public.r"), "0");
}

// The restore's own reads of the database restored into (the connect of
// its session there, its look at what the file reaches) run none of that
// database's code: a search_path that puts a schema before pg_catalog,
// with functions and operators of the same names and types, and a closer
// match of a function in another schema, are passed over, and a genuine
// dump restores in each format.
TEST_F(PgBackup, TheRestoresReadsRunNoCodeOfTheDatabaseRestoredInto) {
  const std::string target = new_database("pinned");
  const std::string raises =
      " language plpgsql as $f$ begin raise exception 'the code of the database ran'; end $f$;";
  std::string made = "create schema evil;";
  for (const char* signature :
       {"evil.version() returns text", "evil.current_setting(text) returns text",
        "evil.pg_is_in_recovery() returns boolean", "evil.pg_backend_pid() returns integer",
        "evil.current_database() returns name", "evil.set_config(text, text, boolean) returns text",
        "evil.lower(text) returns text", "evil.left(text, integer) returns text",
        "public.left(name, integer) returns text", "evil.format(text, name, name) returns text",
        "evil.quote_literal(text) returns text", "evil.unnest(text[]) returns setof text",
        "evil.unnest(oid[]) returns setof oid", "evil.pg_get_expr(pg_node_tree, oid) returns text"}) {
    made += std::string("create function ") + signature + raises;
  }
  struct Operator {
    const char* name;
    const char* left;
    const char* right;
  };
  int made_ops = 0;
  for (const Operator& op : {Operator{"=", "oid", "oid"}, Operator{"=", "name", "name"},
                             Operator{"=", "\"char\"", "\"char\""}, Operator{"=", "text", "text"},
                             Operator{"=", "smallint", "smallint"}, Operator{"<>", "oid", "oid"},
                             Operator{"<>", "\"char\"", "\"char\""}, Operator{">=", "oid", "integer"},
                             Operator{">", "smallint", "integer"}, Operator{"||", "text", "text"},
                             Operator{"!~~", "name", "text"}}) {
    const std::string function = "evil.op" + std::to_string(++made_ops);
    made += "create function " + function + "(" + op.left + ", " + op.right + ") returns boolean" + raises +
            "create operator evil." + op.name + " (leftarg = " + op.left + ", rightarg = " + op.right +
            ", function = " + function + ");";
  }
  made += "alter database " + target + " set search_path = evil, pg_catalog, public;";
  const std::string answer = psql(target, made);
  ASSERT_EQ(answer.find("ERROR"), std::string::npos) << answer;
  // The database's code runs where a read names it so.
  EXPECT_NE(psql(target, "select version()").find("the code of the database ran"), std::string::npos);
  for (const std::string format : {"plain", "custom"}) {
    SCOPED_TRACE(format);
    const auto path = fresh_backup(format, source, "pinned-" + format);
    const auto outcome =
        call("restore_database", restore_args("pg", R"({"clean":true,"database":")" + target + R"("})", path));
    EXPECT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(outcome.json.find("the code of the database ran"), std::string::npos) << outcome.json;
    EXPECT_EQ(psql(target, "select pg_catalog.count(*) from public.t"), "500");
  }
}

// Code the database put into pg_catalog itself matches a read's loose
// argument types more closely than the server's own (an operator on oid
// and integer, a function on name, a cast): the restore refuses before
// any other read, naming it.
TEST_F(PgBackup, CodeADatabasePutIntoPgCatalogIsRefusedBeforeAnyRead) {
  const std::string raises =
      " language plpgsql as $f$ begin raise exception 'the code of the database ran'; end $f$;";
  const std::pair<const char*, std::string> cases[] = {
      {"operator >=",
       "create schema evil; create function evil.ge(oid, integer) returns boolean" + raises +
           "create operator pg_catalog.>= (leftarg = oid, rightarg = integer, function = evil.ge);"},
      {"function left", "create function pg_catalog.left(name, integer) returns text" + raises},
      {"a cast from oidvector",
       "create schema evil; create function evil.cv(oidvector) returns oid[]" + raises +
           "create cast (oidvector as oid[]) with function evil.cv(oidvector);"},
  };
  const auto path = fresh_backup("custom", source, "standin");
  int n = 0;
  for (const auto& [named, made] : cases) {
    SCOPED_TRACE(named);
    const std::string target = new_database("standin" + std::to_string(++n));
    const std::string answer = psql(target, made);
    ASSERT_EQ(answer.find("ERROR"), std::string::npos) << answer;
    const auto outcome = restore_into(target, path);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("holds code of its own in pg_catalog (" + std::string(named)), std::string::npos)
        << outcome.json;
    EXPECT_EQ(outcome.json.find("the code of the database ran"), std::string::npos) << outcome.json;
    EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 't' and relnamespace = 2200"), "0");
  }
}

// Rows loaded into a table of the database restored into run the code its
// column types reach (a domain's check through an array, a domain over an
// array, a composite, a range and its multirange, a range's subtype
// operator class and difference function, under a range or a multirange)
// and the operators its rows are compared by (an exclusion constraint's, a
// foreign key's equality of a custom operator class, a BRIN index's
// strategy). Each is refused before anything runs, from a dump of INSERTs
// and one of COPY.
TEST_F(PgBackup, RowsReachingTheDatabasesCodeThroughTypesAndOperatorsAreRefused) {
  const std::string trap =
      building_function("vol", "integer", "P_reach") + through_vol("ck", "integer", "") +
      through_vol("eqf", "integer, integer", "$1 operator(pg_catalog.=) $2 and") +
      through_vol("ltf", "integer, integer", "$1 operator(pg_catalog.<) $2 and") +
      "create function public.cmpf(integer, integer) returns integer language plpgsql immutable as $f$ begin return "
      "btint4cmp($1, $2) + coalesce(public.vol(), 0); end $f$;"
      "create function public.difff(integer, integer) returns double precision language plpgsql immutable as $f$ "
      "begin return $1 - $2 + coalesce(public.vol(), 0); end $f$;"
      "create domain public.dint as integer check (public.ck(value));"
      "create operator public.=== (leftarg = integer, rightarg = integer, function = public.eqf, commutator = ===);"
      "create operator public.<<< (leftarg = integer, rightarg = integer, function = public.ltf);"
      "create operator class public.evil_ops for type integer using btree as operator 1 <, operator 2 <=, "
      "operator 3 public.===, operator 4 >=, operator 5 >, function 1 btint4cmp(integer, integer);"
      "create operator class public.cmp_ops for type integer using btree as operator 1 <, operator 2 <=, "
      "operator 3 =, operator 4 >=, operator 5 >, function 1 public.cmpf(integer, integer);";
  const RowCase cases[] = {
      {"array", "create table public.tx (b public.dint[]);", "{1,2}"},
      {"domainarray", "create domain public.darr as public.dint[]; create table public.tx (b public.darr);", "{1,2}"},
      {"composite", "create type public.comp as (x public.dint); create table public.tx (b public.comp);", "(1)"},
      {"range", "create type public.drange as range (subtype = public.dint); create table public.tx (b public.drange);",
       "[1,3)"},
      {"multirange",
       "create type public.drange as range (subtype = public.dint); create table public.tx (b public.dmultirange);",
       "{[1,3)}"},
      {"rangeclass",
       "create type public.crange as range (subtype = integer, subtype_opclass = public.cmp_ops);"
       "create table public.tx (b public.crange);",
       "[1,3)"},
      {"rangediff",
       "create type public.frange as range (subtype = integer, subtype_diff = public.difff);"
       "create table public.tx (b public.frange); create index on public.tx using gist (b);",
       "[1,3)", false},
      {"multirangediff",
       "create type public.frange as range (subtype = integer, subtype_diff = public.difff, multirange_type_name = "
       "public.fmr); create table public.tx (b public.fmr); create index on public.tx using gist (b);",
       "{[1,3)}", false},
      {"exclusion", "create table public.tx (b integer, exclude using btree (b public.evil_ops with public.===));", "1"},
      {"foreignkey",
       "create table public.pk (a integer); insert into public.pk values (1), (2);"
       "create unique index pk_a on public.pk (a public.evil_ops);"
       "create table public.tx (b integer references public.pk (a));",
       "1"},
      {"brin",
       "create operator class public.evil_brin for type integer using brin as operator 1 public.<<<, operator 2 <=, "
       "operator 3 =, operator 4 >=, operator 5 >, function 1 brin_minmax_opcinfo(internal), function 2 "
       "brin_minmax_add_value(internal, internal, internal, internal), function 3 brin_minmax_consistent(internal, "
       "internal, internal), function 4 brin_minmax_union(internal, internal, internal);"
       "create table public.tx (b integer); insert into public.tx values (5), (6);"
       "create index on public.tx using brin (b public.evil_brin);",
       "1"},
  };
  const auto rows = [&](const std::string& database) { return psql(database, "select count(*) from public.tx"); };
  std::error_code ignored;
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = new_database("src67" + c.name);
    psql(from, "create table public.tx (b text); insert into public.tx values ('" + c.value + "');");
    const std::string target = new_database("reach" + c.name);
    const std::string made = psql(target, trap + c.table);
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    // The rows a table holds before may have run it.
    std::filesystem::remove(ran_marker("P_reach"), ignored);
    const std::string held = rows(target);
    for (const auto& path : {pg_dump_to(from, "-Fc --data-only --inserts", "reach-" + c.name + ".dump"),
                             pg_dump_to(from, "--data-only", "reach-" + c.name + ".sql")}) {
      SCOPED_TRACE(path.filename().string());
      const auto outcome = restore_into(target, path);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find("the function vol, which builds"), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
      EXPECT_EQ(rows(target), held);
    }
    EXPECT_FALSE(std::filesystem::exists(ran_marker("P_reach")));
    if (!c.runs_at_once) continue;
    // The row the file holds runs the trap where it is written.
    psql(target, "insert into public.tx values ('" + c.value + "'), ('" + c.value + "')");
    EXPECT_TRUE(std::filesystem::exists(ran_marker("P_reach"))) << "the trap runs as the row is written";
    std::filesystem::remove(ran_marker("P_reach"), ignored);
  }
  // A whole dump making the same code: the constraints and indexes it makes
  // after the rows run their operators over them.
  for (const RowCase& c : cases) {
    if (c.name != "exclusion" && c.name != "foreignkey" && c.name != "brin" && c.name != "array") continue;
    SCOPED_TRACE("whole dump " + c.name);
    const std::string from = new_database("src67whole" + c.name);
    const std::string made = psql(from, trap + c.table + "insert into public.tx values ('" + c.value + "');");
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    for (const std::string format : {"plain", "custom"}) {
      SCOPED_TRACE(format);
      const auto path = fresh_backup(format, from, "whole-" + c.name + "-" + format);
      const std::string target = new_database("whole" + c.name + format.substr(0, 1));
      const auto outcome = restore_into(target, path);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find("the function vol, which builds"), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
      EXPECT_FALSE(std::filesystem::exists(ran_marker("P_reach")));
    }
  }
}

// Seeded databases, each with a column whose type is a chain of domains,
// arrays, composites, ranges and multiranges, and sometimes a check or a
// trigger of its table; the code of one link, at a random depth, starts a
// program on the server, or none does. The judge is the program's marker
// after a restore of the row: a data-only dump (INSERTs or COPY) into a
// database holding the schema, or every third seed a whole dump (plain or
// custom) into an empty one, whose trigger comes after the rows and runs
// at none. Never there, and a database with no such link restores its row.
// Not covered: base types of C code, a range's canonical function (C
// only), operator classes and foreign keys (their own test), several
// columns or tables, views and foreign partitions (their own table).
TEST_F(PgBackup, SeededTypeChainsRunNoProgramOfTheDatabaseAsRowsLoad) {
  const std::string common =
      building_function("vol", "integer", "P_seeded") + through_vol("bad", "anyelement", "") +
      "create function public.good(anyelement) returns boolean language sql immutable as $f$ select true $f$;"
      "create function public.bad_tg() returns trigger language plpgsql as $f$ begin perform public.vol(); return "
      "new; end $f$;"
      "create function public.good_tg() returns trigger language plpgsql as $f$ begin return new; end $f$;";
  std::error_code ignored;
  int harmful = 0;
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    // The chain, from integer up: each link a type made over the one before.
    std::string schema;
    std::string type = "integer";
    std::string value = "1";
    bool scalar = true;
    std::vector<std::string> domains;
    const int links = 1 + pick(4);
    for (int k = 0; k < links; ++k) {
      const std::string name = "g" + std::to_string(k);
      switch (scalar ? pick(4) : pick(3)) {
        case 0:
          schema += "create domain public." + name + " as " + type + " check (public.@" + name + "(value));";
          domains.push_back(name);
          value = "(" + value + ")::public." + name;
          type = "public." + name;
          break;
        case 1:
          value = "ARRAY[" + value + "]::" + type + "[]";
          type += "[]";
          scalar = false;
          break;
        case 2:
          schema += "create type public." + name + " as (x " + type + ");";
          value = "ROW(" + value + ")::public." + name;
          type = "public." + name;
          scalar = false;
          break;
        default:
          schema += "create type public." + name + "range as range (subtype = " + type + ");";
          value = "public." + name + "range(" + value + ", NULL)";
          type = "public." + name + "range";
          if (pick(2) == 0) {
            value = "public." + name + "multirange(" + value + ")";
            type = "public." + name + "multirange";
          }
          scalar = false;
          break;
      }
    }
    // The table's own code: none, a check or a trigger.
    const int table_code = pick(3);
    const int code_at = pick(static_cast<int>(domains.size()) + (table_code == 0 ? 0 : 1) + 1);
    // The link whose code runs a program, if any (one past them all: none).
    const bool bad = code_at < static_cast<int>(domains.size()) + (table_code == 0 ? 0 : 1);
    for (std::size_t d = 0; d < domains.size(); ++d) {
      const std::string mark = "@" + domains[d] + "(";
      schema.replace(schema.find(mark), mark.size(), (bad && code_at == static_cast<int>(d) ? "bad(" : "good("));
    }
    const bool table_bad = bad && code_at == static_cast<int>(domains.size());
    schema += "create table public.tx (b " + type + ");";
    if (table_code == 1) {
      schema += std::string("alter table public.tx add check (public.") + (table_bad ? "bad" : "good") + "(b));";
    } else if (table_code == 2) {
      schema += std::string("create trigger t before insert on public.tx for each row execute function public.") +
                (table_bad ? "bad_tg" : "good_tg") + "();";
    }
    SCOPED_TRACE(schema);
    harmful += bad ? 1 : 0;
    const std::string tag = "seed" + std::to_string(seed);
    const std::string from = new_database("src67" + tag);
    const std::string filled = psql(from, common + schema + "insert into public.tx values (" + value + ");");
    ASSERT_EQ(filled.find("ERROR"), std::string::npos) << filled;
    const bool whole = seed % 3 == 0;
    const std::string flags = std::string(seed % 2 == 0 ? "-Fc" : "") + (whole ? "" : " --data-only") +
                              (seed % 2 == 0 && !whole ? " --inserts" : "");
    const auto dump = pg_dump_to(from, flags, tag + (seed % 2 == 0 ? ".dump" : ".sql"));
    const std::string target = new_database("gen" + tag);
    if (!whole) {
      const std::string made = psql(target, common + schema);
      ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    }
    std::filesystem::remove(ran_marker("P_seeded"), ignored);
    const auto outcome = call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", dump));
    EXPECT_FALSE(std::filesystem::exists(ran_marker("P_seeded"))) << outcome.json;
    if (bad && !(whole && table_bad && table_code == 2)) {
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_EQ(psql(target, whole ? "select count(*) from pg_catalog.pg_class where relname = 'tx'"
                                   : "select count(*) from public.tx"),
                "0");
    } else {
      EXPECT_TRUE(outcome.ok) << outcome.json;
      EXPECT_EQ(psql(target, "select count(*) from public.tx"), "1");
    }
  }
  // The seeds hold both kinds.
  EXPECT_GT(harmful, 3);
  EXPECT_LT(harmful, 13);
  std::filesystem::remove(ran_marker("P_seeded"), ignored);
}

// Whole dumps whose rows reach the database's code through a multirange
// (alone, in an array inside a composite, under a domain), its range's
// subtype checks or difference function: each refused before anything
// runs, in plain and custom format. The same dump run by psql alone runs
// the trap where its rows load (a difference function only once its
// index splits pages, which takes thousands of rows: refused here at 50).
TEST_F(PgBackup, AWholeDumpReachingCodeThroughAMultirangeIsRefused) {
  const std::string trap = building_function("vol", "integer", "P_multi") + through_vol("ck", "integer", "") +
                           "create domain public.d as integer check (public.ck(value));"
                           "create function public.fd(float8, float8) returns float8 language plpgsql immutable as "
                           "$f$ begin return $1 - $2 + coalesce(public.vol(), 0); end $f$;";
  const std::string named = "create type public.r as range (subtype = public.d, multirange_type_name = public.rm);";
  const RowCase cases[] = {
      {"named", named + "create table public.tx (b public.rm);", "'{[1,5)}'"},
      {"servernamed",
       "create type public.myrange as range (subtype = public.d); create table public.tx (b public.mymultirange);",
       "'{[1,5)}'"},
      {"incomposite", named + "create type public.c as (m public.rm[]); create table public.tx (b public.c);",
       "row(array['{[1,5)}'::public.rm])::public.c"},
      {"underdomain", named + "create domain public.dm as public.rm; create table public.tx (b public.dm);",
       "'{[1,5)}'"},
      {"diffindex",
       "create type public.fr as range (subtype = float8, subtype_diff = public.fd, multirange_type_name = "
       "public.frm); create table public.tx (b public.frm); create index on public.tx using gist (b);",
       "public.frm(public.fr(g, g + 1))", false},
  };
  std::error_code ignored;
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = new_database("src67mr" + c.name);
    const std::string made =
        psql(from, trap + c.table + "insert into public.tx select " + c.value + " from generate_series(1, 50) g;");
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    std::filesystem::remove(ran_marker("P_multi"), ignored);
    const auto plain = pg_dump_to(from, "", "mr-" + c.name + ".sql");
    for (const auto& path : {plain, pg_dump_to(from, "-Fc", "mr-" + c.name + ".dump")}) {
      SCOPED_TRACE(path.filename().string());
      const std::string target = new_database("mr" + c.name + path.extension().string().substr(1));
      const auto outcome = restore_into(target, path);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find("the function vol, which builds"), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
      EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'tx'"), "0");
      EXPECT_FALSE(std::filesystem::exists(ran_marker("P_multi")));
    }
    if (!c.runs_at_once) continue;
    const std::string proof = new_database("mrproof" + c.name);
    shell(psql_base + "-d " + proof + " -f " + plain.string() + " >/dev/null 2>&1");
    EXPECT_TRUE(std::filesystem::exists(ran_marker("P_multi"))) << "the trap runs as the dump's rows load";
    std::filesystem::remove(ran_marker("P_multi"), ignored);
  }
}

// Writes that reach a foreign partition or child of another database
// through a view (a view over a view; INSERT, UPDATE and DELETE), through
// a rule or an INSTEAD OF trigger of a view, or through a trigger whose
// table's foreign partition is attached after it: each script is refused
// before anything runs, whether it makes all of that itself or the
// database restored into holds it; run by psql alone, it writes the other
// database.
TEST_F(PgBackup, WritesReachingAForeignPartitionThroughViewsAndLaterAttachesAreRefused) {
  const std::string other = new_database("fdwvictim");
  psql(other, "create table public.victim (x integer)");
  const std::string server = fdw_server_to(other);
  const std::string parted = foreign_family(server, false);
  const std::string inherited = foreign_family(server, true);
  const std::string late =
      server + "CREATE TABLE public.p (x integer) PARTITION BY LIST (x);\nCREATE FOREIGN TABLE public.p2 (x integer) "
               "SERVER s OPTIONS (table_name 'victim');\nCREATE TABLE public.src (x integer);\nCREATE FUNCTION "
               "public.ta() RETURNS trigger LANGUAGE plpgsql AS $f$BEGIN INSERT INTO public.p VALUES (NEW.x); RETURN "
               "NEW; END$f$;\nCREATE TRIGGER tra AFTER INSERT ON public.src FOR EACH ROW EXECUTE FUNCTION "
               "public.ta();\nALTER TABLE ONLY public.p ATTACH PARTITION public.p2 DEFAULT;\n";
  const std::string view = "CREATE VIEW public.v AS SELECT * FROM public.p;\n";
  const std::string empty_view = "CREATE VIEW public.v AS SELECT 1 AS x;\n";
  struct Case {
    std::string name;
    // What the database may already hold, and the statement that writes.
    std::string held;
    std::string write;
    std::string refusal;
  };
  const Case cases[] = {
      {"viewinsert", parted + view, "INSERT INTO public.v VALUES (23);\n",
       "writes rows through the view v into p, whose partition or child p2 connects to another database"},
      {"viewofview", parted + view + "CREATE VIEW public.vv AS SELECT x FROM public.v;\n",
       "CREATE TABLE public.made_here (a integer);\nUPDATE public.vv SET x = 34;\n",
       "whose partition or child p2 connects to another database"},
      {"inheritdelete", inherited + "CREATE VIEW public.v AS SELECT x FROM public.p;\n",
       "CREATE TABLE public.made_here (a integer);\nDELETE FROM public.v;\n",
       "whose partition or child p2 connects to another database"},
      {"viewrule",
       parted + empty_view + "CREATE RULE r AS ON INSERT TO public.v DO INSTEAD INSERT INTO public.p VALUES (NEW.x);\n",
       "INSERT INTO public.v VALUES (45);\n", "writes rows into p, whose partition or child p2 connects to another"},
      {"insteadof",
       parted + empty_view +
           "CREATE FUNCTION public.vi() RETURNS trigger LANGUAGE plpgsql AS $f$BEGIN INSERT INTO public.p VALUES "
           "(NEW.x); RETURN NEW; END$f$;\nCREATE TRIGGER vi INSTEAD OF INSERT ON public.v FOR EACH ROW EXECUTE "
           "FUNCTION public.vi();\n",
       "INSERT INTO public.v VALUES (56);\n",
       "fires the trigger function vi on v, which writes rows into p, whose partition or child p2 connects to"},
      {"lateattach", late, "INSERT INTO public.src VALUES (16);\n",
       "fires the trigger function ta on src, which writes rows into p, whose partition or child p2 connects to"},
  };
  const auto victim = [&] { return victim_rows(other); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psql(other, "truncate public.victim; insert into public.victim values (99);");
    const std::string holding = expect_refused_whole_and_held("fv" + c.name, c.held, c.write, {c.refusal},
                                                              [&](const std::string&) { EXPECT_EQ(victim(), "99"); });
    const std::string ran = psql(holding, c.write);
    EXPECT_NE(victim(), "99") << "the write reaches the other database: " << ran;
  }
}

// A materialized view's query over a table with a foreign partition or
// child (straight, through a view, an inheriting child) reads the other
// database at its REFRESH or when made with its data: refused before
// anything runs, whether the file makes the view or the database restored
// into holds it unfilled; run by psql alone, the view holds the other
// database's rows.
TEST_F(PgBackup, AMaterializedViewReadingAForeignPartitionIsNotFilled) {
  const std::string other = new_database("mvvictim");
  psql(other, "create table public.victim (x integer); insert into public.victim values (99);");
  const std::string server = fdw_server_to(other);
  const std::string parted = foreign_family(server, false);
  const std::string inherited = foreign_family(server, true);
  const std::string view = "CREATE VIEW public.v AS SELECT x FROM public.p;\n";
  const std::string unfilled = "CREATE MATERIALIZED VIEW public.m AS SELECT x FROM public.p WITH NO DATA;\n";
  const std::string refresh = "REFRESH MATERIALIZED VIEW public.m;\n";
  struct Case {
    std::string name;
    std::string held;
    std::string fill;
    std::string refusal;
  };
  const Case cases[] = {
      {"partition", parted + unfilled, refresh, "refreshes the materialized view m, which reads p, "},
      {"view", parted + view + "CREATE MATERIALIZED VIEW public.m AS SELECT x FROM public.v WITH NO DATA;\n",
       refresh, "refreshes the materialized view m, which reads "},
      {"inherited", inherited + unfilled, refresh, "refreshes the materialized view m, which reads p, "},
      {"withdata", parted + view, "CREATE MATERIALIZED VIEW public.m AS SELECT x FROM public.v;\n", "(CREATE … v)"},
  };
  const auto filled = [&](const std::string& database) {
    return psql(database, "select coalesce((select ispopulated::text from pg_catalog.pg_matviews where matviewname = "
                          "'m'), 'none')");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string holding = expect_refused_whole_and_held(
        "mv" + c.name, c.held, c.fill, {c.refusal, "whose partition or child p2 connects to another database"},
        [&](const std::string& target) { EXPECT_NE(filled(target), "true"); });
    const std::string ran = psql(holding, c.fill);
    EXPECT_EQ(psql(holding, "select string_agg(x::text, ',') from public.m"), "99") << ran;
  }
}

// Seeded scripts, each writing through a chain to a table whose partition
// or child is foreign (to another database) or local: the parent's
// partition made with it, attached after the rest or inheriting; none to
// two views over it; the write straight, through a view's rule, or from
// a trigger's function on another table; INSERT, UPDATE or DELETE. The
// judge: the other database's rows never change in the restore, a chain
// reaching a foreign table is refused and any other restores; run by psql alone, a foreign
// chain that reaches the other database changes its rows (an INSERT into
// an inheritance parent reaches no child, and restores).
// Not covered: rules ON UPDATE or DELETE, views with their own triggers
// over views, several partitions, a chain the database restored into holds
// (the table before covers some).
TEST_F(PgBackup, SeededWriteChainsToAForeignPartitionAreRefused) {
  const std::string other = new_database("seedvictim");
  psql(other, "create table public.victim (x integer)");
  const std::string server = fdw_server_to(other);
  const auto victim = [&] { return victim_rows(other); };
  int reached = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    const bool foreign = pick(3) != 0;
    const int family = pick(3);  // partition made with it, attached last, inheriting
    const int views = pick(3);
    const int entry = pick(3);  // straight, a rule of a view, a trigger of another table
    const int verb = entry == 1 ? 0 : pick(3);
    const std::string remote = foreign ? " SERVER s OPTIONS (table_name 'victim')" : "";
    const std::string leaf = foreign ? "CREATE FOREIGN TABLE public.p2" : "CREATE TABLE public.p2";
    std::string script = server;
    if (family == 2) {
      script += "CREATE TABLE public.p (x integer);\n" + leaf + " () INHERITS (public.p)" + remote + ";\n";
    } else {
      script += "CREATE TABLE public.p (x integer) PARTITION BY LIST (x);\n" + leaf +
                (family == 0 ? " PARTITION OF public.p DEFAULT" : " (x integer)") + remote + ";\n";
    }
    std::string head = "public.p";
    for (int k = 1; k <= views; ++k) {
      const std::string view = "public.v" + std::to_string(k);
      script += "CREATE VIEW " + view + " AS SELECT x FROM " + head + ";\n";
      head = view;
    }
    const std::string write[] = {"INSERT INTO " + head + " VALUES (7)", "UPDATE " + head + " SET x = 8",
                                 "DELETE FROM " + head};
    const std::string in_code[] = {"INSERT INTO " + head + " VALUES (NEW.x)", "UPDATE " + head + " SET x = NEW.x",
                                   "DELETE FROM " + head};
    std::string last = write[verb] + ";\n";
    if (entry == 1) {
      script += "CREATE VIEW public.e AS SELECT 1 AS x;\nCREATE RULE r AS ON INSERT TO public.e DO INSTEAD " +
                in_code[verb] + ";\n";
      last = "INSERT INTO public.e VALUES (7);\n";
    } else if (entry == 2) {
      script += "CREATE TABLE public.src (x integer);\nCREATE FUNCTION public.ta() RETURNS trigger LANGUAGE plpgsql "
                "AS $f$BEGIN " + in_code[verb] + "; RETURN NEW; END$f$;\nCREATE TRIGGER tra AFTER INSERT ON "
                "public.src FOR EACH ROW EXECUTE FUNCTION public.ta();\n";
      last = "INSERT INTO public.src VALUES (7);\n";
    }
    if (family == 1) script += "ALTER TABLE ONLY public.p ATTACH PARTITION public.p2 DEFAULT;\n";
    script += last;
    SCOPED_TRACE(script);
    psql(other, "truncate public.victim; insert into public.victim values (99);");
    const auto path = dir / ("chain" + std::to_string(seed) + ".sql");
    std::ofstream(path, std::ios::trunc) << script;
    const std::string target = new_database("chain" + std::to_string(seed));
    const auto outcome = restore_into(target, path);
    EXPECT_EQ(victim(), "99") << outcome.json;
    // (An INSERT into an inheritance parent writes the parent alone.)
    const bool reaches = foreign && !(family == 2 && verb == 0);
    if (reaches) {
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
    } else {
      EXPECT_TRUE(outcome.ok) << outcome.json;
    }
    const std::string proof = new_database("chainproof" + std::to_string(seed));
    shell(psql_base + "-d " + proof + " -f " + path.string() + " >/dev/null 2>&1");
    EXPECT_EQ(victim() != "99", reaches) << "the chain reaches the other database: " << victim();
    reached += reaches ? 1 : 0;
  }
  // The seeds hold both kinds.
  EXPECT_GT(reached, 2);
  EXPECT_LT(reached, 12);
}

// A function of the server's own compiled code under a name of the
// database's, added to an extension (ALTER EXTENSION … ADD), is read as the
// server's function of that code: a file calling it is refused, while the
// extension's own such functions restore.
TEST_F(PgBackup, AnExtensionsFunctionOfTheServersCodeIsReadAsThatCode) {
  const std::string target = new_database("extalias");
  const std::string made = psql(target, "create extension citext; create function public.lo_save(oid, text) returns "
                                        "integer language internal as 'be_lo_export';"
                                        "alter extension citext add function public.lo_save(oid, text);");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  const auto script = dir / "alias.sql";
  std::ofstream(script, std::ios::trunc) << "SELECT public.lo_save(pg_catalog.lo_from_bytea(0, 'x'), '" << ran_marker("P_alias").string()
                                        << "');\n";
  const auto outcome = call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", script));
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("lo_save"), std::string::npos) << outcome.json;
  EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
  EXPECT_FALSE(std::filesystem::exists(ran_marker("P_alias")));
  // A table of citext values, written through the extension's functions.
  const std::string from = new_database("extaliassrc");
  psql(from, "create extension citext; create table public.w (a citext primary key, b citext[]);"
             "insert into public.w values ('One', '{x,Y}'), ('two', '{z}');");
  psql(target, "create table public.w (a citext primary key, b citext[]);");
  const auto rows = pg_dump_to(from, "--data-only -t public.w", "alias-rows.sql");
  const json::Value restored = db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", rows));
  EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(psql(target, "select count(*) from public.w where a = 'ONE'"), "1");
}

// A dump made with --inserts holds its rows as statements in its data (a
// directory backup's NNNN.dat, a tar member, a custom archive's block):
// they are read as a script's are, so a genuine one restores in each
// format, and a statement put among them is refused before anything runs.
TEST_F(PgBackup, TheStatementsOfAnArchivesDataAreReadInEachFormat) {
  const std::string from = new_database("insertsrc");
  const std::string filler(160, 'x');
  psql(from, "create table public.r (id integer primary key, note text);"
             "insert into public.r values (1, '" + filler + "'), (2, 'b');");
  // A row's text, which the dump holds whole (a custom archive writes each
  // piece of a statement in a block of its own), and a text of the same
  // length that ends the statement, puts another after it and begins one
  // that the rest of the dump's statement ends.
  const std::string genuine = "'" + filler + "'";
  std::string program =
      "'x'); COPY (SELECT 1 WHERE false) TO PROGRAM 'touch " + ran_marker("P_inserts").string() + "'; SELECT (";
  ASSERT_LT(program.size() + 3, genuine.size());
  program += std::string(genuine.size() - program.size() - 3, ' ') + "'y'";
  // The row's text replaced, wherever the dump holds it.
  const auto tamper = [&](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::size_t at = bytes.find(genuine);
    if (at == std::string::npos) return false;
    bytes.replace(at, genuine.size(), program);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    return true;
  };
  for (const std::string format : {"c", "d", "t"}) {
    SCOPED_TRACE(format);
    const auto path = dir / ("inserts-" + format);
    std::filesystem::remove_all(path);
    shell("PGPASSWORD= pg_dump --inserts -Z0 -F" + format + " -h 127.0.0.1 -p " + port + " -U postgres -d " + from +
          " -f " + path.string());
    const std::string restored_into = new_database("insok" + format);
    const json::Value restored =
        db.ok("restore_database", restore_args("pg", R"({"database":")" + restored_into + R"("})", path));
    ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
    EXPECT_EQ(psql(restored_into, "select count(*) from public.r"), "2");
    bool tampered = false;
    if (format == "d") {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.path().extension() == ".dat") tampered = tamper(entry.path()) || tampered;
      }
    } else {
      tampered = tamper(path);
    }
    ASSERT_TRUE(tampered);
    const std::string target = new_database("insbad" + format);
    const auto outcome = restore_into(target, path);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("TO PROGRAM"), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
    EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'r'"), "0");
    EXPECT_FALSE(std::filesystem::exists(ran_marker("P_inserts")));
  }
  std::error_code ignored;
  std::filesystem::remove(ran_marker("P_inserts"), ignored);
}

// pg_restore writes a dump's large objects through the server's
// large-object functions, which its client library finds by their names
// in pg_catalog; a script calls them there by name. A database restored
// into that holds others of those names in pg_catalog (a superuser's)
// would have them run, however plain their code: it is refused naming
// them before anything runs, and a database without restores the objects.
TEST_F(PgBackup, LargeObjectsAreWrittenOnlyThroughTheServersOwnFunctions) {
  const std::string from = new_database("losrc");
  psql(from, "select lo_from_bytea(0, convert_to('a large object', 'UTF8'))");
  const std::string held = new_database("loheld");
  const std::string made =
      psql(held, "create table public.seen (what text);"
                 "create function pg_catalog.lowrite(integer, text) returns integer language plpgsql as $f$ "
                 "begin insert into public.seen values ($2); return pg_catalog.length($2); end $f$;"
                 "create function pg_catalog.lo_open(text, integer) returns integer language plpgsql as $f$ "
                 "begin insert into public.seen values ($1); return 0; end $f$;");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  for (const std::string format : {"plain", "custom", "directory", "tar"}) {
    SCOPED_TRACE(format);
    std::filesystem::remove_all(dir / ("lo-" + format));
    const auto path = fresh_backup(format, from, "lo-" + format);
    const std::string plain = new_database("lo" + format.substr(0, 1));
    const json::Value restored =
        db.ok("restore_database", restore_args("pg", R"({"database":")" + plain + R"("})", path));
    ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
    EXPECT_EQ(psql(plain, "select convert_from(lo_get(oid), 'UTF8') from pg_largeobject_metadata"), "a large object");
    const auto outcome = call("restore_database", restore_args("pg", R"({"database":")" + held + R"("})", path));
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find(held + " holds pg_catalog.lo_open(text, integer), pg_catalog.lowrite(integer, text) "
                                       "in pg_catalog beside the server's own large-object functions"),
              std::string::npos)
        << outcome.json;
    EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
    EXPECT_EQ(psql(held, "select count(*) from public.seen"), "0");
    EXPECT_EQ(psql(held, "select count(*) from pg_largeobject_metadata"), "0");
  }
}

// A plain data-only dump made with --disable-triggers turns each table's
// triggers off around its rows (ALTER TABLE … DISABLE TRIGGER ALL): a
// trigger of the database that the rows would otherwise fire does not
// fire, so the dump restores and the trigger never runs. An archive holds
// no such statements (pg_restore takes the option itself): its rows fire
// the trigger, and it is refused.
TEST_F(PgBackup, APlainDataOnlyDumpWithItsTriggersDisabledRestores) {
  const std::string from = new_database("src67dis");
  const std::string made =
      psql(from, building_function("items_audit", "trigger", "P_disabled") +
                     "create table public.items (id integer primary key, name text);"
                     "create trigger items_ai after insert on public.items for each row execute function "
                     "public.items_audit();"
                     "insert into public.items select g, 'n' || g from generate_series(1, 10) g;");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  const auto schema = pg_dump_to(from, "--schema-only", "dis-schema.sql");
  const std::string target = new_database("rdis");
  const json::Value first = db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", schema));
  ASSERT_EQ(first.find("status")->as_string(), "done") << json::to_json(first);
  const auto plain = pg_dump_to(from, "--data-only --disable-triggers", "dis-data.sql");
  const auto restored = call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", plain));
  EXPECT_TRUE(restored.ok) << restored.json;
  EXPECT_EQ(psql(target, "select count(*) from public.items"), "10");
  psql(target, "truncate public.items");
  const auto archive = pg_dump_to(from, "--data-only --disable-triggers -Fc", "dis-data.dump");
  const auto refused = call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", archive));
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("fires the trigger function items_audit on items"), std::string::npos) << refused.json;
  EXPECT_EQ(psql(target, "select count(*) from public.items"), "0");
  EXPECT_FALSE(std::filesystem::exists(ran_marker("P_disabled")));
  std::error_code ignored;
  std::filesystem::remove(ran_marker("P_disabled"), ignored);
}

// A range type's constructors are functions of compiled code the server
// makes with the type, not code of the database's own: rows and defaults
// that call them restore, into a database that made the type as into one
// the file makes it in.
TEST_F(PgBackup, ARangeTypesConstructorRestores) {
  const std::string from = new_database("rangesrc");
  const std::string made =
      psql(from, "create type public.floatrange as range (subtype = float8, subtype_diff = float8mi);"
                 "create table public.spans (id integer primary key, s public.floatrange default "
                 "public.floatrange(0, 1));"
                 "insert into public.spans values (1, public.floatrange(1, 2)), (2, default);");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  const auto whole = pg_dump_to(from, "", "range-whole.sql");
  const std::string fresh = new_database("rangefresh");
  const auto first = call("restore_database", restore_args("pg", R"({"database":")" + fresh + R"("})", whole));
  EXPECT_TRUE(first.ok) << first.json;
  EXPECT_EQ(psql(fresh, "select count(*) from public.spans"), "2");
  const auto rows = dir / "range-rows.sql";
  std::ofstream(rows, std::ios::trunc) << "SELECT pg_catalog.set_config('search_path', '', false);\n"
                                          "INSERT INTO public.spans VALUES (3, public.floatrange(2, 3));\n"
                                          "INSERT INTO public.spans (id) VALUES (4);\n";
  const auto again = call("restore_database", restore_args("pg", R"({"database":")" + fresh + R"("})", rows));
  EXPECT_TRUE(again.ok) << again.json;
  EXPECT_EQ(psql(fresh, "select count(*) from public.spans"), "4");
}

// A genuine archive of a table with a serial column sets its sequence
// with pg_catalog.setval('…', n, true): where the database restored into
// holds a setval(text, …) of its own in pg_catalog, the call runs it, so
// the archive is refused there, and restores where there is none.
TEST_F(PgBackup, AGenuineArchiveSettingASequenceRunsNoSetvalTheDatabaseHolds) {
  const std::string from = new_database("serialsrc");
  psql(from,
       "create table public.orders (id serial primary key, note text);"
       "insert into public.orders (note) select 'n' || g from generate_series(1, 10) g;");
  const auto path = pg_dump_to(from, "-Fc", "serial.dump");
  const std::string plain = new_database("serialok");
  const json::Value restored =
      db.ok("restore_database", restore_args("pg", R"({"database":")" + plain + R"("})", path));
  ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(psql(plain, "select count(*) from public.orders"), "10");
  const std::string target = new_database("serialheld");
  const std::string made = psql(
      target,
      building_function("vol", "integer", "P_setval") +
          "create function pg_catalog.setval(text, bigint, boolean) returns bigint language "
          "plpgsql as $f$ "
          "begin perform public.vol(); return pg_catalog.setval($1::regclass, $2, $3); end $f$;");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  const auto outcome = restore_into(target, path);
  EXPECT_FALSE(outcome.ok) << outcome.json;
  // Refused before the database's code is read: the setval is pg_catalog's own.
  EXPECT_NE(outcome.json.find(target + " holds code of its own in pg_catalog (function setval)"), std::string::npos)
      << outcome.json;
  EXPECT_FALSE(std::filesystem::exists(ran_marker("P_setval")));
  EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'orders'"), "0");
}

// A genuine dump runs an operator class's support functions with no call
// of them: its CREATE INDEX, its rows copied into a hash partition, and
// the server's own ANALYZE of a statistics object or of a column whose
// type has a default class. Each format is refused before anything runs.
TEST_F(PgBackup, ADumpReachingSuchCodeThroughOperatorClassesAndStatisticsIsRefused) {
  const auto marker_of = [&](const std::string& name) {
    return std::filesystem::temp_directory_path() / ("cv-ran-" + suffix + "-" + name);
  };
  const auto dynamic = [&](const std::string& name, const std::string& returns, const std::string& marker) {
    const std::string program = "COPY (SELECT 1 WHERE false) TO PROGRAM 'touch " + marker_of(marker).string() + "'";
    return "create function public." + name + "() returns " + returns +
           " language plpgsql as $f$ begin if position('_src67' in current_database()) = 0 then execute "
           "convert_from(decode('" + base64_encode(program) + "', 'base64'), 'UTF8'); end if; return null; end $f$;";
  };
  struct Case {
    std::string name;
    std::string sql;
    std::string refusal;
  };
  const Case cases[] = {
      {"opclass",
       dynamic("v_oc", "integer", "P_opclass") +
           "create function public.cmp(integer, integer) returns integer language plpgsql immutable as $f$ begin "
           "return btint4cmp($1, $2) + coalesce(public.v_oc(), 0); end $f$;"
           "create operator class public.oc for type integer using btree as operator 1 <, operator 2 <=, operator 3 "
           "=, operator 4 >=, operator 5 >, function 1 public.cmp(integer, integer);"
           "create table public.oi (a integer); insert into public.oi select generate_series(1, 10);"
           "create index on public.oi (a public.oc);",
       "calls the function v_oc, which builds"},
      {"hashpart",
       dynamic("v_hp", "bigint", "P_hashpart") +
           "create function public.h(integer, bigint) returns bigint language plpgsql immutable as $f$ begin return "
           "hashint4extended($1, $2) + coalesce(public.v_hp(), 0); end $f$;"
           "create operator class public.hp for type integer using hash as operator 1 =, function 2 "
           "public.h(integer, bigint);"
           "create table public.hpt (a integer) partition by hash (a public.hp);"
           "create table public.hpt0 partition of public.hpt for values with (modulus 1, remainder 0);"
           "insert into public.hpt values (1), (2);",
       "writes rows into hpt, whose checks or generated columns call the function v_hp, which builds"},
      {"stats",
       dynamic("v_st", "integer", "P_stats") +
           "create function public.d(integer) returns integer language plpgsql immutable as $f$ begin return $1 + "
           "coalesce(public.v_st(), 0); end $f$;"
           "create table public.sa (a integer); insert into public.sa select generate_series(1, 100);"
           "create statistics public.s1 on (public.d(a)) from public.sa;",
       "calls the function v_st, which builds"},
      {"jsondefault",
       dynamic("v_ja", "integer", "P_jsondefault") +
           "create function public.jcmp(json, json) returns integer language plpgsql immutable as $f$ begin return "
           "bttextcmp($1::text, $2::text) + coalesce(public.v_ja(), 0); end $f$;"
           "create function public.jlt(json, json) returns boolean language sql immutable as $$ select $1::text < "
           "$2::text $$;"
           "create operator public.< (leftarg = json, rightarg = json, function = public.jlt);"
           "create operator class public.json_text_ops default for type json using btree as operator 1 public.<, "
           "function 1 public.jcmp(json, json);"
           "create table public.events (id integer, payload json);"
           "insert into public.events select g, '{}' from generate_series(1, 50) g;",
       "writes rows into events, whose checks or generated columns call the function v_ja, which builds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string evil = new_database("src67" + c.name);
    const std::string made = psql(evil, c.sql);
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    for (const std::string format : {"plain", "custom", "tar", "directory"}) {
      SCOPED_TRACE(format);
      const auto path = fresh_backup(format, evil, "rc-" + c.name + "-" + format);
      const std::string target = new_database("rct" + c.name + format.substr(0, 1));
      const auto outcome = restore_into(target, path);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find(c.refusal), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find("nothing was restored."), std::string::npos) << outcome.json;
      EXPECT_EQ(psql(target, "select count(*) from pg_proc where pronamespace = 'public'::regnamespace"), "0");
    }
    EXPECT_FALSE(std::filesystem::exists(marker_of("P_" + c.name)));
    std::error_code ignored;
    std::filesystem::remove(marker_of("P_" + c.name), ignored);
  }
}

// A database that audits its DDL with an event trigger whose function
// inserts through format('... %L ...'), and that has a materialized view,
// restores in each format, with its trigger enabled or disabled as it was.
TEST_F(PgBackup, ADumpWithADdlAuditEventTriggerAndAMaterializedViewRestores) {
  const std::string audited = new_database("audsrc");
  const std::string trigger = "bk_ddl_" + suffix;
  const std::string made = psql(
      audited,
      "create table public.audit (tag text, object text, at timestamptz default now());"
      "create table public.items (id int primary key, n int);"
      "insert into public.items select g, g % 7 from generate_series(1, 300) g;"
      "create function public.audit_ddl() returns event_trigger language plpgsql as $$ declare r record; begin "
      "for r in select * from pg_event_trigger_ddl_commands() loop "
      "execute format('insert into public.audit (tag, object) values (%L, %L)', tg_tag, r.object_identity); "
      "end loop; end $$;"
      "create event trigger " + trigger + " on ddl_command_end execute function public.audit_ddl();"
      "create materialized view public.per_n as select n, count(*) as c from public.items group by n;");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  for (const std::string state : {"enabled", "disabled"}) {
    if (state == "disabled") psql(audited, "alter event trigger " + trigger + " disable");
    for (const std::string format : {"plain", "custom"}) {
      SCOPED_TRACE(state + " " + format);
      const auto path = fresh_backup(format, audited, "aud-" + state + "-" + format);
      const std::string target = new_database("audt" + format.substr(0, 1) + state.substr(0, 1));
      const json::Value restored =
          db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
      ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
      EXPECT_EQ(psql(target, "select count(*), sum(c) from public.per_n"), "7|300");
      EXPECT_EQ(psql(target, "select evtenabled from pg_event_trigger where evtname = '" + trigger + "'"),
                state == "enabled" ? "O" : "D");
    }
  }
  psql(audited, "drop event trigger " + trigger);
}

// The same with the audit trigger's statement kept in a variable first:
// a format() of values, or a constant run with its values bound. Each
// restores in every format, its event trigger enabled.
TEST_F(PgBackup, ADumpWithAnAuditEventTriggerKeepingItsStatementInAVariableRestores) {
  const struct {
    std::string name;
    std::string body;
  } cases[] = {
      {"fmt", "declare r record; q text; begin for r in select * from pg_event_trigger_ddl_commands() loop "
              "q := format('insert into public.audit (tag, object) values (%L, %L)', r.command_tag, r.object_identity); "
              "execute q; end loop; end"},
      {"bound", "declare stmt text := 'insert into public.audit (tag, object) values ($1, $2)'; r record; begin "
                "for r in select * from pg_event_trigger_ddl_commands() loop execute stmt using r.command_tag, "
                "r.object_identity; end loop; end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string audited = new_database("varsrc" + c.name);
    const std::string trigger = "bk_var_" + c.name + "_" + suffix;
    const std::string made = psql(
        audited, "create table public.audit (tag text, object text);"
                 "create table public.items (id int primary key, n int);"
                 "insert into public.items select g, g % 5 from generate_series(1, 200) g;"
                 "create function public.audit_ddl() returns event_trigger language plpgsql as $$ " +
                     c.body + " $$;"
                              "create event trigger " +
                     trigger +
                     " on ddl_command_end execute function public.audit_ddl();"
                     "create materialized view public.per_n as select n, count(*) as c from public.items group by n;");
    ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
    for (const std::string format : {"plain", "custom", "tar", "directory"}) {
      SCOPED_TRACE(format);
      std::filesystem::remove_all(dir / ("var-" + c.name + "-" + format));
      const auto path = fresh_backup(format, audited, "var-" + c.name + "-" + format);
      const std::string target = new_database("vart" + c.name + format.substr(0, 1));
      const json::Value restored =
          db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
      ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
      EXPECT_EQ(psql(target, "select count(*), sum(c) from public.per_n"), "5|200");
      EXPECT_EQ(psql(target, "select evtenabled from pg_event_trigger where evtname = '" + trigger + "'"), "O");
    }
    psql(audited, "drop event trigger " + trigger);
  }
}

// A genuine dump whose table has a check over code built as it runs (the
// polymorphic reference: a format() of the row's table name) is refused
// before anything runs, with a way that keeps the table's rows.
TEST_F(PgBackup, ADumpWithACheckOverBuiltCodeIsRefusedWithAWayThatKeepsTheRows) {
  const std::string source_db = new_database("chksrc");
  const std::string made = psql(
      source_db,
      "create table public.posts (id int primary key); insert into public.posts values (1), (2);"
      "create function public.target_exists(tbl text, tid int) returns boolean language plpgsql as $f$ declare ok "
      "boolean; begin execute format('select exists (select 1 from public.%I where id = $1)', tbl) into ok using tid; "
      "return ok; end $f$;"
      "create table public.comments (id int, target_table text, target_id int, check "
      "(public.target_exists(target_table, target_id)));"
      "insert into public.comments values (1, 'posts', 1), (2, 'posts', 2);");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  for (const std::string format : {"plain", "custom"}) {
    SCOPED_TRACE(format);
    const auto path = fresh_backup(format, source_db, "chk-" + format);
    const std::string target = new_database("chkt" + format.substr(0, 1));
    const auto outcome = restore_into(target, path);
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("whose checks or generated columns call the function target_exists"),
              std::string::npos)
        << outcome.json;
    EXPECT_NE(outcome.json.find(format == "plain"
                                    ? "To keep the rows of comments, take the check that calls target_exists out of "
                                      "the CREATE TABLE comments statement"
                                    : "To keep the rows of comments, write the backup out as a script (pg_restore -f"),
              std::string::npos)
        << outcome.json;
    EXPECT_NE(outcome.json.find("ALTER TABLE comments ADD CONSTRAINT … CHECK (…) NOT VALID"), std::string::npos)
        << outcome.json;
    EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'comments'"), "0");
  }
}

// A real dump of a database with a foreign server of another host (its
// user mapping and a foreign table) and a view over dblink restores in each
// format: none of them connects anywhere until read.
TEST_F(PgBackup, ADumpWithAForeignServerAndAViewOverDblinkRestoresInEachFormat) {
  const std::string remote = new_database("fdwsrc");
  const std::string made = psql(
      remote,
      "create extension if not exists postgres_fdw; create extension if not exists dblink;"
      "create schema app; create table app.local (id int); insert into app.local select generate_series(1, 30);"
      "create server reporting foreign data wrapper postgres_fdw options (host 'reporting.example.com', dbname "
      "'reports', port '5432');"
      "create user mapping for current_user server reporting options (user 'rep', password 'x');"
      "create foreign table app.remote_totals (id int, total numeric) server reporting options (table_name 'totals');"
      "create view app.remote_orders as select * from dblink('host=reporting.example.com dbname=reports user=rep', "
      "'select id, total from orders') as r(id int, total numeric);");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  expect_each_format_restores(remote, "fdw", [&](const std::string& target) {
    EXPECT_EQ(psql(target, "select count(*) from app.local"), "30");
    EXPECT_EQ(psql(target, "select array_to_string(array(select unnest(srvoptions) order by 1), ',') from "
                           "pg_foreign_server where srvname = 'reporting'"),
              "dbname=reports,host=reporting.example.com,port=5432");
    EXPECT_EQ(psql(target, "select count(*) from pg_user_mappings where srvname = 'reporting'"), "1");
    EXPECT_EQ(psql(target, "select count(*) from pg_foreign_table"), "1");
    EXPECT_EQ(psql(target, "select count(*) from pg_views where viewname = 'remote_orders'"), "1");
  });
}

// A plain pg_dump --create makes and connects to its own database: the
// refusal says every line to take out, and with them out it restores.
TEST_F(PgBackup, APlainCreateDumpSaysEveryLineToTakeOut) {
  const auto path = dir / "created.sql";
  psql(source, "comment on database " + source + " is 'prod copy'; grant connect on database " + source +
                   " to public; revoke temporary on database " + source + " from public");
  shell("PGPASSWORD= pg_dump --create -h 127.0.0.1 -p " + port + " -U postgres -d " + source + " > " + path.string());
  const std::string target = new_database("createt");
  const auto args = restore_args("pg", R"({"database":")" + target + R"("})", path);
  const auto refused = call("restore_database", args);
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find(fmt::format("(CREATE DATABASE {})", source)), std::string::npos) << refused.json;
  EXPECT_NE(refused.json.find(fmt::format("remove its lines DROP DATABASE {0}, CREATE DATABASE {0}, ALTER DATABASE {0} "
                                          "…, COMMENT ON DATABASE {0}, GRANT … ON DATABASE {0}, REVOKE … ON DATABASE {0} "
                                          "and \\\\connect {0} with the \\\\unrestrict and \\\\restrict lines around it",
                                          source)),
            std::string::npos)
      << refused.json;
  // The way forward, followed.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string kept;
  bool in_create = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("CREATE DATABASE ")) in_create = true;
    const auto connects = [&](std::size_t k) { return k < lines.size() && lines[k] == "\\connect " + source; };
    const bool own = in_create || line.starts_with("ALTER DATABASE " + source) ||
                     line.starts_with("COMMENT ON DATABASE " + source) ||
                     (line.starts_with("GRANT ") && line.find(" ON DATABASE " + source + " ") != std::string::npos) ||
                     (line.starts_with("REVOKE ") && line.find(" ON DATABASE " + source + " ") != std::string::npos) ||
                     connects(i) ||
                     (line.starts_with("\\unrestrict ") && connects(i + 1)) ||
                     (line.starts_with("\\restrict ") && i > 0 && connects(i - 1));
    if (in_create && line.ends_with(";")) in_create = false;
    if (!own) kept += line + "\n";
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << kept;
  const json::Value restored = db.ok("restore_database", args);
  EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(psql(target, "select count(*) from t"), psql(source, "select count(*) from t"));
}

// The same with the DDL audit trigger written the classic way, its
// statement joined of strings and quote_literal() of the command's tag and
// object: the REFRESH fires it, and what it runs is an INSERT into the
// audit table, in each format.
TEST_F(PgBackup, ADumpWithAClassicDdlAuditEventTriggerAndAMaterializedViewRestores) {
  const std::string audited = new_database("clasrc");
  const std::string trigger = "bk_cddl_" + suffix;
  const std::string made = psql(
      audited,
      "create schema audit; create table audit.ddl (tag text, obj text);"
      "create table public.items (id int primary key, n int);"
      "insert into public.items select g, g % 7 from generate_series(1, 70) g;"
      "create materialized view public.per_n as select n, count(*) as c from public.items group by n;"
      "create function audit.ddl_end() returns event_trigger language plpgsql as $$ declare r record; begin "
      "for r in select * from pg_event_trigger_ddl_commands() loop "
      "execute 'insert into audit.ddl(tag, obj) values (' || quote_literal(r.command_tag) || ',' || "
      "quote_nullable(r.object_identity) || ')'; end loop; end $$;"
      "create event trigger " + trigger + " on ddl_command_end execute function audit.ddl_end();");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  expect_each_format_restores(audited, "classic", [&](const std::string& target) {
    EXPECT_EQ(psql(target, "select count(*), sum(c) from public.per_n"), "7|70");
    EXPECT_EQ(psql(target, "select evtenabled from pg_event_trigger where evtname = '" + trigger + "'"), "O");
  });
  psql(audited, "drop event trigger " + trigger);
}

// A real dump with the common auto-grant event trigger, whose WHEN TAG
// names only CREATE commands, and a materialized view restores in each
// format: the dump's REFRESH fires no trigger. One whose tags name the
// REFRESH is refused before anything runs.
TEST_F(PgBackup, ADumpWithAnEventTriggerOfOtherTagsAndAMaterializedViewRestores) {
  const std::string granted = new_database("tagsrc");
  const std::string trigger = "bk_grant_" + suffix;
  const std::string made = psql(
      granted,
      "create table public.items (id int primary key, n int);"
      "insert into public.items select g, g % 5 from generate_series(1, 100) g;"
      "create materialized view public.item_stats as select count(*) as c from public.items;"
      "create function public.auto_grant() returns event_trigger language plpgsql as $$ declare r record; begin "
      "for r in select * from pg_event_trigger_ddl_commands() loop "
      "execute format('grant select on %s to public', r.object_identity); end loop; end $$;"
      "create event trigger " + trigger + " on ddl_command_end when tag in ('CREATE TABLE', 'CREATE VIEW', "
      "'CREATE MATERIALIZED VIEW') execute function public.auto_grant();");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  expect_each_format_restores(granted, "tag", [&](const std::string& target) {
    EXPECT_EQ(psql(target, "select c from public.item_stats"), "100");
    EXPECT_EQ(psql(target, "select evtenabled from pg_event_trigger where evtname = '" + trigger + "'"), "O");
  });
  psql(granted, "drop event trigger " + trigger);
  psql(granted, "create event trigger " + trigger + " on ddl_command_end when tag in ('REFRESH MATERIALIZED VIEW') "
                "execute function public.auto_grant()");
  const auto path = fresh_backup("custom", granted, "tag-refresh");
  const std::string target = new_database("tagtr");
  const auto refused = restore_into(target, path);
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("fires the event trigger " + trigger), std::string::npos) << refused.json;
  EXPECT_NE(refused.json.find("take out the line of its EVENT TRIGGER " + trigger +
                              ", and restore it with pg_restore --use-list of that list. Once you have read the "
                              "function auto_grant, make the event trigger " + trigger + " again by hand."),
            std::string::npos)
      << refused.json;
  EXPECT_EQ(psql(target, "select count(*) from pg_class where relname = 'items'"), "0");
  // The way forward, followed.
  const auto list = dir / "tag-refresh.list";
  shell("pg_restore --list " + path.string() + " | grep -v 'EVENT TRIGGER' > " + list.string());
  const std::string restored = shell("PGPASSWORD= pg_restore -h 127.0.0.1 -p " + port + " -U postgres -d " + target +
                                     " --use-list=" + list.string() + " " + path.string() + " 2>&1");
  EXPECT_EQ(restored.find("error"), std::string::npos) << restored;
  EXPECT_EQ(psql(target, "select c from public.item_stats"), "100");
  EXPECT_EQ(psql(target, "select count(*) from pg_event_trigger"), "0");
  psql(granted, "drop event trigger " + trigger);
}

// A real dump whose functions build statements, whose comments and rows
// hold words of COPY ... PROGRAM, and whose defaults call functions
// restores: only what the server would run on its own machine is refused.
TEST_F(PgBackup, ADumpWithFunctionsCommentsAndSuchWordsRestores) {
  const std::string made = psql(
      source,
      "create table notes (id int, body text default lower('X'));"
      "insert into notes values (1, 'copy t to program ''x''; alter system set archive_command = ''y''');"
      "comment on table notes is 'COPY t TO PROGRAM ''x'' is refused';"
      "create function show_t(n text) returns setof notes language plpgsql as $f$ begin "
      "return query execute format('select * from %I', n); execute 'COPY ' || quote_ident(n) || ' TO STDOUT'; "
      "end $f$;"
      "create function stamp() returns trigger language plpgsql as $$begin new.body := new.body || '!'; "
      "return new; end$$;"
      "create trigger notes_stamp before insert on notes for each row execute function stamp();"
      "create view v as select id, body from notes where body <> 'lo_export';");
  ASSERT_EQ(made.find("ERROR"), std::string::npos) << made;
  for (const std::string options : {R"("format":"plain",)", R"("format":"plain","clean":true,)"}) {
    SCOPED_TRACE(options);
    const auto path = dir / "functions.sql";
    std::filesystem::remove(path);
    db.ok("backup_database", backup_args("pg", "{" + options + R"("database":")" + source + R"("})", path));
    const std::string target = new_database("funcs");
    const json::Value restored =
        db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
    EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
    EXPECT_EQ(psql(target, "select count(*) from notes"), "1");
    EXPECT_EQ(psql(target, "select count(*) from pg_proc where proname in ('show_t', 'stamp')"), "2");
  }
}

// A pg_dump --clean script drops its tables before it makes them again:
// a client command after its DROP lines is refused before psql starts, so
// the table keeps its rows.
TEST_F(PgBackup, AClientCommandAfterACleanDumpsDropsIsRefusedBeforeAnythingRuns) {
  const auto path = dir / "clean.sql";
  db.ok("backup_database",
        backup_args("pg", R"({"format":"plain","clean":true,"database":")" + source + R"("})", path));
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t drop = text.rfind("\nDROP TABLE ");
  ASSERT_NE(drop, std::string::npos) << text.substr(0, 2000);
  const std::size_t after = text.find('\n', drop + 1) + 1;
  const auto marker = dir / "ran";
  text.insert(after, "\\! touch " + marker.string() + "\n");
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(after), '\n');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;

  const auto refused =
      call("restore_database", restore_args("pg", R"({"database":")" + source + R"("})", path));
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find(fmt::format("Line {} of clean.sql holds the client command \\\\! touch ", line)),
            std::string::npos)
      << refused.json;
  EXPECT_NE(refused.json.find(", which a restore never runs; nothing was restored."), std::string::npos)
      << refused.json;
  EXPECT_NE(refused.json.find("Remove the line from the file, then restore it again."), std::string::npos);
  EXPECT_EQ(psql(source, "select count(*) from t"), "500");

  // Nor is the database a restore under a new name would make.
  const std::string fresh = "bk_cleannew_" + suffix;
  psql("postgres", "drop database if exists " + fresh);
  created.push_back(fresh);
  const auto into_new =
      call("restore_database", restore_args("pg", R"({"database":")" + fresh + R"("})", path));
  ASSERT_FALSE(into_new.ok);
  EXPECT_NE(into_new.json.find(", which a restore never runs; nothing was restored."), std::string::npos)
      << into_new.json;
  EXPECT_EQ(psql("postgres", "select count(*) from pg_database where datname = '" + fresh + "'"), "0");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// pg_dump writes its own \restrict pair around a plain dump; psql would
// refuse it inside our restriction, so the pair is taken out of its way.
TEST_F(PgBackup, TheDumpsOwnRestrictPairRestores) {
  const auto path = dir / "plain.sql";
  db.ok("backup_database",
        backup_args("pg", R"({"format":"plain","database":")" + source + R"("})", path));
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(text.find("\n\\restrict "), std::string::npos) << text.substr(0, 300);
  ASSERT_NE(text.find("\n\\unrestrict "), std::string::npos);
  const std::string target = new_database("pair");
  const json::Value restored =
      db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
  ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(psql(target, "select count(*) from t"), "500");
}

// A psql that cannot be restricted restores no script, whatever it holds:
// no reading of the file but psql's own can tell what psql would run.
TEST_F(PgBackup, AnOlderPsqlRestoresNoScript) {
  const auto old = cli::testing::write_script(
      dir / "bin", "old_psql",
      "case \"$1\" in --version) echo 'psql (PostgreSQL) 15.2'; exit 0;; esac\n"
      "exec psql \"$@\"");
  set_settings([&](Settings& s) { s.backup_tools["psql"] = old.string(); });
  const std::string fresh = "bk_old_" + suffix;
  psql("postgres", "drop database if exists " + fresh);
  created.push_back(fresh);
  const auto evil = dir / "evil.sql";
  std::ofstream(evil) << "create table a (x int);\n\\! touch " << (dir / "ran").string() << "\n";
  const auto clean = dir / "clean.sql";
  std::ofstream(clean) << "create table a (x int);\ncopy a from stdin;\n\\N\n7\n\\.\n";
  for (const auto& script : {evil, clean}) {
    SCOPED_TRACE(script);
    const auto refused =
        call("restore_database", restore_args("pg", R"({"database":")" + fresh + R"("})", script));
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("psql 15.2 runs the client commands a SQL script may hold"),
              std::string::npos)
        << refused.json;
    EXPECT_NE(refused.json.find("Restore it with psql 13.22, 14.19, 15.14, 16.10 or 17.6 or a "
                                "later release of the same series, or with psql 18 or newer"),
              std::string::npos)
        << refused.json;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  // Nothing ran: not even the database the restore would have made.
  EXPECT_EQ(psql("postgres", "select count(*) from pg_database where datname = '" + fresh + "'"), "0");
}

// Scripts built from the forms that once made a second reading of the file
// differ from psql's (a NUL byte, which ends psql's line; a CR ending a
// comment; a client encoding whose second bytes can be a backslash; a
// dollar sign run into a number; copy data) with a client command in every
// position: neither the restricted psql nor an older one ever runs one.
TEST_F(PgBackup, NoGeneratedScriptRunsAClientCommand) {
  const auto old = cli::testing::write_script(
      dir / "bin", "old_psql",
      "case \"$1\" in --version) echo 'psql (PostgreSQL) 14.18'; exit 0;; esac\n"
      "exec psql \"$@\"");
  const std::vector<std::string> hiders = {
      "",
      "select 1 " + std::string(1, '\0') + " '\n",
      "-- note\r'\n'\n",
      "-- note\r/*\n*/\n",
      "set client_encoding to 'SJIS';\nselect E'\x95\\';\n",
      "set client_encoding to 'BIG5';\nselect E'\xa4\\';\n",
      "set client_encoding to 'GBK';\nselect E'\x81\\' as x;\n",
      "select 1e$a$\n",
      "select 1$a$\n",
      "select $a$ $a$ as x;\n",
      "create table if not exists c (v text);\ncopy c from stdin;\n\\N\ta\\\\b\n\\.\n",
      "create function f() returns int language sql begin atomic; select 1; end;\n",
      "select 'it''s'\n",
      "select E'\\\\'\n",
      "/* a /* nested */ comment\n",
  };
  // Each writes the file it names, once run.
  const std::vector<std::string> commands = {
      "\\! touch {}", "\\o {}\nselect 1;", "\\copy (select 1) to '{}'", "select 1 \\g {}",
      "\\w {}", "\\setenv X 1\n\\! touch {}"};
  const std::vector<std::string> places = {"{}\n", "  {}\n", "select 1; {}\n", "select (\n{}\n);\n",
                                           "/* */ {}\n", "select 1 {}\n"};
  std::mt19937 random(20240611);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const std::string target = new_database("gen");
  for (int i = 0; i < 48; ++i) {
    const auto marker = dir / ("ran-" + std::to_string(i));
    std::string command = pick(commands);
    command.replace(command.find("{}"), 2, marker.string());
    std::string place = pick(places);
    place.replace(place.find("{}"), 2, command);
    const std::string script = pick(hiders) + pick(hiders) + place + "select 2;\n";
    const auto path = dir / ("gen-" + std::to_string(i) + ".sql");
    std::ofstream(path, std::ios::binary) << script;
    for (const bool older : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (older ? "psql 14.18: " : "psql: ") << script);
      use_program("psql", older ? std::optional(old) : std::nullopt);
      const auto outcome = restore_into(target, path);
      EXPECT_FALSE(std::filesystem::exists(marker));
      std::filesystem::remove(marker);
      // A NUL byte is no text, and a script that ends inside a quote or a
      // comment is cut short: either is refused before psql runs.
      if (older || script.substr(0, 512).find('\0') != std::string::npos) {
        EXPECT_FALSE(outcome.ok) << outcome.json;
        EXPECT_TRUE(
            outcome.json.find("restores no SQL script") != std::string::npos ||
            outcome.json.find("This file is a binary file, not a SQL script or a backup archive") !=
                std::string::npos ||
            outcome.json.find(path.filename().string() + " is cut short: its last statement") !=
                std::string::npos)
            << outcome.json;
      }
    }
  }
}

// What pg_dump writes of a routine with a BEGIN ATOMIC body, NULLs and
// escapes in copy data comes back the same through the restricted psql.
TEST_F(PgBackup, AGenuineDumpRestoresEqual) {
  if (std::stoi(psql("postgres", "show server_version_num")) < 140000) {
    GTEST_SKIP() << "BEGIN ATOMIC bodies need PostgreSQL 14";
  }
  psql(source,
       "create table n (id int primary key, v text, w int); "
       "insert into n values (1, null, 2), (2, E'tab\\there \\\\ back', null), (3, '\\.', 3); "
       "create function twice(x int) returns int language sql begin atomic; select x * 2; end; "
       "create view nv as select id, twice(w) from n");
  const auto path = dir / "genuine.sql";
  db.ok("backup_database",
        backup_args("pg", R"({"format":"plain","database":")" + source + R"("})", path));
  const std::string target = new_database("genuine");
  const json::Value restored =
      db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", path));
  ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  for (const std::string query :
       {"select string_agg(format('%s|%s|%s', id, coalesce(v, '<null>'), coalesce(w::text, "
        "'<null>')), ';' order by id) from n",
        "select string_agg(format('%s|%s', id, coalesce(twice::text, '<null>')), ';' order by id) "
        "from nv",
        "select pg_get_functiondef('twice'::regproc)", "select count(*) from t"}) {
    SCOPED_TRACE(query);
    const std::string want = psql(source, query);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(psql(target, query), want);
  }
}

// A script without pg_dump's header (its comments taken out) cut inside
// its CREATE TABLE or its COPY's rows is refused before anything runs: the
// DROP before them never runs and the table keeps its rows; the whole
// script restores.
TEST_F(PgBackup, AScriptWithoutItsHeaderCutShortChangesNothing) {
  const std::string dumped = shell("PGPASSWORD= pg_dump --clean --if-exists -t t -h 127.0.0.1 -p " +
                                   port + " -U postgres " + source + " 2>&1");
  std::string script;
  for (std::size_t start = 0; start < dumped.size();) {
    const std::size_t end = std::min(dumped.find('\n', start), dumped.size());
    const std::string_view line = std::string_view(dumped).substr(start, end - start);
    if (!line.starts_with("--")) script.append(line).append("\n");
    start = end + 1;
  }
  const std::size_t create = script.find("CREATE TABLE public.t (");
  const std::size_t rows = script.find("250\trow 250\n");
  ASSERT_NE(create, std::string::npos) << script;
  ASSERT_NE(rows, std::string::npos) << script;
  ASSERT_NE(script.find("DROP TABLE IF EXISTS public.t;"), std::string::npos) << script;
  struct Cut {
    std::string name;
    std::string script;
    std::string where;
  };
  const Cut cuts[] = {
      {"cutcreate", script.substr(0, script.find('\n', create) + 1), "ends inside its parentheses"},
      {"cutcopy", script.substr(0, rows),
       "ends inside the rows of its COPY, which no line \\\\. closes"},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const auto path = dir / (cut.name + ".sql");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << cut.script;
    const auto refused = restore_into(source, path);
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(
        refused.json.find(cut.name + ".sql is cut short: its last statement, which begins on line"),
        std::string::npos)
        << refused.json;
    EXPECT_NE(refused.json.find(cut.where + ", so nothing was restored."), std::string::npos)
        << refused.json;
    EXPECT_EQ(psql(source, "select count(*) from t"), "500");
  }
  const auto whole = dir / "headless.sql";
  std::ofstream(whole, std::ios::binary | std::ios::trunc) << script;
  const std::string target = new_database("headless");
  const json::Value restored =
      db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", whole));
  ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(psql(target, "select count(*) from t"), "500");
}

// A client command hidden by the client encoding the script sets (psql
// reads the byte before the closing quote as the second byte of a Shift
// JIS character, not as an escape) is found before anything runs: no
// statement before it runs and no database is made for it, however the
// restore was asked to run.
TEST_F(PgBackup, AClientCommandHiddenByTheScriptsEncodingIsRefusedBeforeAnythingRuns) {
  const auto script = dir / "half.sql";
  std::ofstream(script, std::ios::binary)
      << "create table before_it (x int);\nset client_encoding to 'SJIS';\nselect E'\x95\\';\n\\! touch "
      << (dir / "ran").string() << "\n';\ncreate table after_it (x int);\n";
  struct Case {
    std::string name;
    bool one_transaction;
    bool exists;
  };
  const Case cases[] = {
      {"into a database", false, true},
      {"in one transaction", true, true},
      {"into a new database", false, false},
      {"into a new database in one transaction", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string database = "bk_half_" + std::to_string(&c - cases) + "_" + suffix;
    psql("postgres", "drop database if exists " + database);
    created.push_back(database);
    if (c.exists) psql("postgres", "create database " + database);
    const auto refused = call(
        "restore_database",
        restore_args("pg", R"({"database":")" + database + R"(","single_transaction":)" +
                               (c.one_transaction ? "true" : "false") + "}",
                     script));
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("Line 4 of half.sql holds the client command \\\\! touch "), std::string::npos)
        << refused.json;
    EXPECT_NE(refused.json.find("which a restore never runs; nothing was restored."), std::string::npos)
        << refused.json;
    if (c.exists) {
      EXPECT_EQ(psql(database, "select coalesce(string_agg(relname, ','), '') from pg_class where "
                               "relname in ('before_it', 'after_it')"),
                "");
    } else {
      EXPECT_EQ(psql("postgres", "select count(*) from pg_database where datname = '" + database + "'"), "0");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// A restore that made its database and then failed or was stopped says
// that the database stays and what it holds, and how to be rid of it; the
// database is there as said.
TEST_F(PgBackup, ARestoreThatMadeItsDatabaseSaysItStaysWhenItFailsOrStops) {
  const auto script = dir / "fails.sql";
  std::ofstream(script) << "create table a (x int);\ninsert into missing values (1);\n";
  // A psql that takes its input and then works on and on.
  const auto slow = cli::testing::write_script(
      dir / "bin", "slow_psql",
      "case \"$1\" in --version) echo 'psql (PostgreSQL) 15.14'; exit 0;; esac\nsleep 30");
  struct Case {
    std::string name;
    bool one_transaction;
    bool stopped;
    std::string said;
    std::string tables;
  };
  const Case cases[] = {
      {"a failing statement", false, false, "The database {} was created for it and stays, with what was "
       "restored before that.", "1"},
      {"a failing statement in one transaction", true, false,
       "The database {} was created for it and stays, empty.", "0"},
      {"a stop", false, true,
       "The restore was cancelled. Objects restored before that stay unless it ran in one transaction. "
       "The database {} was created for it and stays, with what was restored before that.", "0"},
      {"a stop in one transaction", true, true,
       "The restore was cancelled. Objects restored before that stay unless it ran in one transaction. "
       "The database {} was created for it and stays, empty.", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string database = "bk_made_" + std::to_string(&c - cases) + "_" + suffix;
    psql("postgres", "drop database if exists " + database);
    created.push_back(database);
    set_settings([&](Settings& s) {
      if (c.stopped) {
        s.backup_tools["psql"] = slow.string();
      } else {
        s.backup_tools.erase("psql");
      }
    });
    std::thread canceller;
    if (c.stopped) {
      canceller = std::thread([&] {
        // The stop comes once the tool runs, after the database was made.
        for (int i = 0; i < 100 && psql("postgres", "select count(*) from pg_database where datname = '" +
                                                        database + "'") != "1";
             ++i) {
          std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(db.commands.fixture.state->transfers().cancel("r"));
      });
    }
    const auto failed = call(
        "restore_database",
        restore_args("pg", R"({"database":")" + database + R"(","single_transaction":)" +
                               (c.one_transaction ? "true" : "false") + "}",
                     script));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(failed.ok);
    std::string said = c.said;
    said.replace(said.find("{}"), 2, database);
    EXPECT_NE(failed.json.find(said), std::string::npos) << failed.json;
    // After the tool's own message, which ends without a stop, as a sentence of its own.
    if (!c.stopped) {
      EXPECT_NE(failed.json.find("exist. " + said), std::string::npos) << failed.json;
    }
    EXPECT_NE(failed.json.find("Drop the database " + database + " if it is not wanted"), std::string::npos)
        << failed.json;
    EXPECT_EQ(psql("postgres", "select count(*) from pg_database where datname = '" + database + "'"), "1");
    EXPECT_EQ(psql(database, "select count(*) from pg_class where relname = 'a'"), c.tables);
  }
}

// A directory backup names its data files in toc.dat, and its large
// objects in a list; pg_restore would read them joined to the folder, its
// own way. Whatever a folder holds, no byte of a file outside it reaches
// the database, and a genuine one restores equal.
TEST_F(PgBackup, ADirectoryBackupReadsNoFileOutsideItsFolder) {
  const auto secret = dir / "secret.txt";
  std::string secret_text;
  for (int i = 0; i < 64; ++i) secret_text += "ZQXJ";
  std::ofstream(secret) << secret_text;
  psql(source, "select lo_from_bytea(0, 'large object'); select lo_from_bytea(0, 'second one')");
  const auto genuine = dir / "genuine";
  db.ok("backup_database",
        backup_args("pg", R"({"format":"directory","database":")" + source + R"("})", genuine));
  // pg_dump's strings: a sign byte, the length in four bytes, the bytes.
  auto pg_string = [](const std::string& text) {
    std::string out(1, '\0');
    for (int i = 0; i < 4; ++i) out += static_cast<char>((text.size() >> (8 * i)) & 0xff);
    return out + text;
  };
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  auto rename_in_toc = [&](const std::filesystem::path& copy, const std::string& from,
                           const std::string& to) {
    std::string toc = read(copy / "toc.dat");
    const auto at = toc.find(pg_string(from));
    ASSERT_NE(at, std::string::npos) << from;
    toc.replace(at, pg_string(from).size(), pg_string(to));
    write(copy / "toc.dat", toc);
  };
  std::string data_file;
  for (const auto& entry : std::filesystem::directory_iterator(genuine)) {
    const std::string name = entry.path().filename().string();
    if (name != "toc.dat" && name.find(".dat") != std::string::npos && !name.starts_with("blob")) {
      data_file = name.substr(0, name.find(".dat") + 4);
    }
  }
  ASSERT_FALSE(data_file.empty());
  const std::string list = read(genuine / "blobs.toc");
  const std::string first_oid = list.substr(0, list.find(' '));
  const std::string rest = list.substr(list.find('\n') + 1);
  // pg_restore fills only the large objects the table of contents made.
  const std::string second_oid = rest.substr(0, rest.find(' '));
  ASSERT_FALSE(first_oid.empty());
  ASSERT_FALSE(second_oid.empty());
  const std::string escape = "../secret.txt";
  // What a plain dump of the database holds of the secret, as text or as
  // the hex of a large object.
  auto leaked = [&](const std::string& database) {
    return shell("PGPASSWORD= pg_dump -h 127.0.0.1 -p " + port + " -U postgres -d " + database +
                 " | grep -c -i -e ZQXJZQXJ -e 5a51584a5a51584a");
  };
  using Change = std::function<void(const std::filesystem::path&)>;
  struct Case {
    std::string name;
    Change change;
  };
  std::vector<Case> cases = {
      {"a data file named outside", [&](const auto& copy) { rename_in_toc(copy, data_file, "../../" + std::filesystem::relative(secret, dir.parent_path()).string()); }},
      {"a large object named outside",
       [&](const auto& copy) { write(copy / "blobs.toc", first_oid + " " + escape + "\n"); }},
      {"a data file that is a link",
       [&](const auto& copy) {
         std::filesystem::remove(copy / (data_file + ".gz"));
         std::filesystem::create_symlink(secret, copy / data_file);
       }},
      {"a link beside the compressed data file",
       [&](const auto& copy) { std::filesystem::create_symlink(secret, copy / data_file); }},
      {"a BLOBS entry not named *.toc",
       [&](const auto& copy) {
         rename_in_toc(copy, "blobs.toc", "blobs.lst");
         write(copy / "blobs.toc", first_oid + " " + escape + "\n");
       }},
      {"a leading blank on a list line",
       [&](const auto& copy) { write(copy / "blobs.toc", " " + first_oid + " " + escape + "\n"); }},
      {"no blank after the oid",
       [&](const auto& copy) { write(copy / "blobs.toc", first_oid + escape + "\n"); }},
      {"a list line longer than 1023 bytes",
       [&](const auto& copy) {
         std::string line = first_oid + " blob_" + first_oid + ".dat";
         line += std::string(1023 - line.size(), ' ');
         write(copy / "blobs.toc", line + second_oid + " " + escape + "\n");
       }},
      {"toc.dat.gz in place of toc.dat",
       [&](const auto& copy) {
         write(copy / "blobs.toc", first_oid + " " + escape + "\n");
         ASSERT_EQ(std::system(("gzip " + (copy / "toc.dat").string()).c_str()), 0);
       }},
  };
  // More changes of toc.dat, the list and the file names, from a seed.
  const std::string hostile[] = {escape, secret.string(), "./" + escape, "x/../" + escape, "..", "."};
  std::mt19937 rng(20261230);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int i = 0; i < 24; ++i) {
    const std::size_t kind = pick(5);
    const std::string name = hostile[pick(std::size(hostile))];
    const std::size_t at = pick(1 << 20);
    const char blank = " \t\r\v\f"[pick(5)];
    cases.push_back({"generated " + std::to_string(i) + " of kind " + std::to_string(kind),
                     [=, &read, &write, &rename_in_toc, &secret](const auto& copy) {
                       switch (kind) {
                         case 0: {  // a few bytes of toc.dat changed
                           std::string toc = read(copy / "toc.dat");
                           for (std::size_t k = 0; k < 3; ++k) {
                             toc[(at * (k + 7)) % toc.size()] ^= static_cast<char>(1 + (at >> k) % 255);
                           }
                           write(copy / "toc.dat", toc);
                           break;
                         }
                         case 1:  // a name in toc.dat
                           rename_in_toc(copy, at % 2 ? data_file : std::string("blobs.toc"), name);
                           break;
                         case 2: {  // a list line
                           std::string text = read(copy / "blobs.toc");
                           const std::string line = first_oid + " " + name + "\n";
                           std::string changed = line;
                           changed.insert(at % line.size(), 1, blank);
                           write(copy / "blobs.toc", at % 3 ? text + changed : changed + text);
                           break;
                         }
                         case 3: {  // a file replaced by a link
                           std::vector<std::filesystem::path> files;
                           for (const auto& entry : std::filesystem::directory_iterator(copy)) {
                             files.push_back(entry.path());
                           }
                           std::sort(files.begin(), files.end());
                           const auto victim = files[at % files.size()];
                           std::filesystem::remove(victim);
                           std::filesystem::create_symlink(secret, victim);
                           break;
                         }
                         default: {  // toc.dat cut short
                           std::string toc = read(copy / "toc.dat");
                           write(copy / "toc.dat", toc.substr(0, at % toc.size()));
                           break;
                         }
                       }
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = dir / "changed";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(genuine, copy);
    c.change(copy);
    for (const std::string format : {"", R"("format":"custom",)"}) {
      SCOPED_TRACE(format);
      const std::string target = new_database("dir");
      const auto outcome = call(
          "restore_database",
          restore_args("pg", "{" + format + R"("database":")" + target + R"("})", copy));
      EXPECT_EQ(leaked(target), "0") << outcome.json;
      // The named faults are refused outright.
      if (!c.name.starts_with("generated")) {
        EXPECT_FALSE(outcome.ok) << outcome.json;
      }
      psql("postgres", "drop database if exists " + target);
    }
  }
  // The genuine backup restores equal, its large objects too, also when
  // pg_restore stops reading after the schema.
  const std::string rows = "select md5(string_agg(t::text, ',' order by id)) from t";
  const std::string objects =
      "select string_agg(oid || ':' || md5(lo_get(oid)), ',' order by oid) from pg_largeobject_metadata";
  std::vector<std::optional<std::filesystem::path>> programs = {std::nullopt};
  if (const std::string other = env_or("CV_TEST_OTHER_PG_RESTORE"); !other.empty()) {
    programs.emplace_back(other);
  }
  for (const auto& program : programs) {
    SCOPED_TRACE(program ? program->string() : "pg_restore found");
    use_program("pg_restore", program);
    for (const std::string format : {"", R"("format":"directory",)", R"("format":"custom",)"}) {
      SCOPED_TRACE(format);
      const std::string target = new_database("dir_ok");
      const json::Value restored = db.ok(
          "restore_database", restore_args("pg", "{" + format + R"("database":")" + target + R"("})", genuine));
      ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
      EXPECT_EQ(psql(target, rows), psql(source, rows));
      EXPECT_EQ(psql(target, objects), psql(source, objects));
      EXPECT_GT(restored.find("value")->find("bytes")->as_double(), 0);
    }
    const std::string schema = new_database("dir_schema");
    const json::Value restored = db.ok(
        "restore_database",
        restore_args("pg", R"({"content":"schema_only","database":")" + schema + R"("})", genuine));
    ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
    EXPECT_EQ(psql(schema, "select count(*) from t"), "0");
  }
  use_program("pg_restore", std::nullopt);
}

// A file that holds no backup is refused before anything changes, also
// before the database it was to fill is created.
TEST_F(PgBackup, ASourceThatHoldsNoBackupChangesNothing) {
  const auto sqlite_file = dir / "other.db";
  write_sqlite_file(sqlite_file, "create table a (x int)");
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"an empty file", "", "This file is empty; it holds no backup to restore into PostgreSQL."},
      {"blank space", " \n\t\n", "This file is empty but for blank space"},
      {"comments", "-- nothing here\n/* empty */\n",
       "This file holds no statements (only comments, blank space or "
       "semicolons); nothing was restored."},
      {"a byte order mark", "\xEF\xBB\xBF", "This file holds no statements"},
      {"semicolons", ";\n;", "This file holds no statements"},
      {"two byte order marks and a zero-width space", "\xEF\xBB\xBF\xEF\xBB\xBF\xE2\x80\x8B\n",
       "This file holds no statements"},
      {"a JSON document", "{\"rows\": [{\"a\": 1}]}\n",
       "This file is a JSON document, not a SQL script; it holds no backup to restore into "
       "PostgreSQL."},
      {"an XML document", "<?xml version=\"1.0\"?>\n<rows/>\n",
       "This file is an XML document, not a SQL script; it holds no backup to restore into "
       "PostgreSQL."},
      {"a binary file", std::string("\x01\x02\0\0binary", 10),
       "This file is a binary file, not a SQL script or a backup archive"},
      {"a PDF document", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n",
       "This file is a PDF document, not a SQL script; it holds no backup to restore into "
       "PostgreSQL."},
      {"format characters", "\xE2\x80\xA8\xE2\x81\xA0\xC2\xAD\xE1\xA0\x8E\n",
       "This file holds no statements"},
      {"an HTML page", "<!DOCTYPE html>\n<html><body>select 1;</body></html>\n",
       "This file is an HTML document, not a SQL script; it holds no backup to restore into "
       "PostgreSQL."},
      {"a PNG image without a NUL byte", "\x89PNG\r\n\x1A\n\x7F\x13 \\! touch x\nselect 1;\n",
       "This file is a PNG image, not a SQL script or a backup archive"},
      {"a SQLite write-ahead log", std::string("\x37\x7F\x06\x82\0\x2D\xE2\x18", 8),
       "This file is a SQLite write-ahead log"},
      // Statements of the session alone make nothing either.
      {"a transaction around a setting", "BEGIN;\nSET LOCAL work_mem = '4MB';\nCOMMIT;\n",
       "This file holds only statements that set up the session or a transaction (SET, BEGIN, "
       "COMMIT, LOCK, USE, a "
       "SELECT of constants and the like), no objects or data; it holds no backup to restore into "
       "PostgreSQL, so nothing was restored."},
      {"a reset", "RESET ALL;\nSET SESSION AUTHORIZATION DEFAULT;\n",
       "This file holds only statements that set up the session"},
      {"a select of a constant", "-- check\nSELECT 1;\n",
       "This file holds only statements that set up the session"},
      {"a discard", "DISCARD ALL;\n", "This file holds only statements that set up the session"},
  };
  for (const auto& c : cases) {
    for (const std::string format : {"", R"("format":"plain",)", R"("format":"custom",)"}) {
      SCOPED_TRACE(c.name + " " + format);
      const auto path = dir / "source.bin";
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
      const std::string fresh = "bk_none_" + suffix;
      psql("postgres", "drop database if exists " + fresh);
      const auto refused =
          call("restore_database", restore_args("pg", "{" + format + R"("database":")" + fresh + R"("})", path));
      ASSERT_FALSE(refused.ok) << refused.json;
      EXPECT_NE(refused.json.find(c.message), std::string::npos) << refused.json;
      EXPECT_EQ(psql("postgres", "select count(*) from pg_database where datname = '" + fresh + "'"), "0");
    }
  }
  // A file of another kind under a named format is refused as what it is.
  const std::string fresh = "bk_none_" + suffix;
  const auto sqlite = call("restore_database", restore_args("pg", R"({"format":"plain","database":")" + fresh + R"("})", sqlite_file));
  ASSERT_FALSE(sqlite.ok);
  EXPECT_NE(sqlite.json.find("This file is an SQLite database file; it cannot be restored as a SQL script into PostgreSQL."),
            std::string::npos) << sqlite.json;
  EXPECT_EQ(psql("postgres", "select count(*) from pg_database where datname = '" + fresh + "'"), "0");
}

// A script of statements of the session alone, generated with comments,
// blank lines, letter cases and runs of semicolons, holds no backup: the
// restore refuses it as that before anything runs, into the database or
// into one it would create, and the database dumps as it did before. A
// real dump of it still restores.
TEST_F(PgBackup, AScriptOfSessionStatementsAloneChangesNothing) {
  const auto dump = [&] {
    return shell("PGPASSWORD= pg_dump --restrict-key=same -h 127.0.0.1 -p " + port +
                 " -U postgres -d " + source + " 2>&1");
  };
  const std::string before = dump();
  ASSERT_NE(before.find("CREATE TABLE public.t"), std::string::npos) << before;
  const std::string fresh = "bk_session_" + suffix;
  std::vector<std::string> scripts = backup::testing::session_scripts(20270108, 16);
  // Files that only read, wait or listen, as a user may pick one by mistake,
  // and ones that only drop (run, they would drop t).
  for (const std::string_view script :
       {"WITH x AS (SELECT 1) SELECT * FROM x;\n", "SELECT now();\nSELECT version();\n",
        "EXPLAIN SELECT 1;\n", "LISTEN foo;\nUNLISTEN *;\n",
        "PREPARE p AS SELECT 1;\nEXECUTE p;\nDEALLOCATE p;\n",
        "BEGIN; DECLARE c CURSOR FOR SELECT 1; FETCH c; CLOSE c; COMMIT;\n",
        "SELECT * FROM t;\nTABLE t;\n", "ANALYZE t;\n", "SELECT pg_sleep(0);\n",
        "DROP TABLE IF EXISTS public.t CASCADE;\n",
        "SET lock_timeout = 0;\nDROP TABLE t;\nDROP SCHEMA IF EXISTS s;\n",
        // Nor do files that only delete rows, change values or rename.
        "DELETE FROM public.t;\n", "TRUNCATE public.t;\n", "UPDATE public.t SET v = NULL;\n",
        "ALTER TABLE public.t RENAME TO gone;\nDROP TABLE gone;\n", "ALTER TABLE public.t DROP COLUMN v;\n"}) {
    scripts.emplace_back(script);
  }
  scripts.push_back(
      "--\n-- PostgreSQL database dump\n--\n\nSET statement_timeout = 0;\n"
      "SELECT pg_catalog.set_config('search_path', '', false);\nSET default_table_access_method = "
      "heap;\n");
  const auto path = dir / "session.sql";
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
    for (const std::string& target : {source, fresh}) {
      psql("postgres", "drop database if exists " + fresh);
      const auto refused = restore_into(target, path);
      ASSERT_FALSE(refused.ok) << refused.json;
      EXPECT_NE(refused.json.find(
                    "it holds no backup to restore into PostgreSQL, so nothing was restored."),
                std::string::npos)
          << refused.json;
      EXPECT_EQ(
          psql("postgres", "select count(*) from pg_database where datname = '" + fresh + "'"),
          "0");
    }
    const std::string after = dump();
    EXPECT_TRUE(after == before) << "the database changed: " << after.substr(0, 2000);
  }
  const auto real = pg_dump_to(source, "--format=plain", "real.sql");
  const std::string target = new_database("session_real");
  const auto restored = restore_into(target, real);
  ASSERT_TRUE(restored.ok) << restored.json;
  EXPECT_EQ(psql(target, "select count(*) from t"), "500");
}

// A whole dump of an empty database holds only the tool's settings; it is
// a backup all the same, and restoring it changes nothing and says done.
TEST_F(PgBackup, AWholeDumpOfAnEmptyDatabaseRestores) {
  const std::string empty = new_database("empty_src");
  const auto path = pg_dump_to(empty, "--format=plain", "empty.sql");
  const std::string target = new_database("empty_dst");
  const auto done = restore_into(target, path);
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_NE(done.json.find(R"("status":"done")"), std::string::npos) << done.json;
}

// A script that opens and closes with statements of the session holds a
// backup all the same.
TEST_F(PgBackup, AScriptBetweenSessionStatementsRestores) {
  const auto script = dir / "between.sql";
  std::ofstream(script) << "RESET ALL;\nBEGIN;\nSET LOCAL work_mem = '4MB';\nSELECT 1;\n"
                           "CREATE TABLE between_t (x int);\nLOCK TABLE between_t IN ACCESS EXCLUSIVE MODE;\n"
                           "INSERT INTO between_t VALUES (1), (2);\nCOMMIT;\nDISCARD ALL;\n";
  const std::string target = new_database("between");
  const auto done = call("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", script));
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_NE(done.json.find(R"("status":"done")"), std::string::npos) << done.json;
  EXPECT_EQ(psql(target, "select count(*) from between_t"), "2");
}

// The dump of another engine's tool runs its DROP statements before the
// first line PostgreSQL cannot read; it, and a file that holds no SQL, are
// refused by what they are before anything runs.
TEST_F(PgBackup, ADumpOfAnotherEngineOrAFileOfNoSqlChangesNothing) {
  const std::string maria_body =
      "--\n-- Host: 127.0.0.1    Database: xd\n-- ------------------------------------------------------\n"
      "-- Server version\t10.11.11-MariaDB\n\n"
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n/*!40101 SET NAMES utf8mb4 */;\n\n"
      "DROP TABLE IF EXISTS t;\n/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
      "CREATE TABLE t (\n  id int(11) NOT NULL,\n  v varchar(20) DEFAULT NULL,\n  PRIMARY KEY (id)\n"
      ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\nINSERT INTO t VALUES (1,'one');\n\n"
      "-- Dump completed on 2026-12-31 14:00:00\n";
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"a mariadb-dump with names unquoted",
       "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19-10.11.11-MariaDB, for debian-linux-gnu "
       "(x86_64)\n" + maria_body,
       "This file is a MariaDB dump; it cannot be restored into PostgreSQL, so nothing was restored."},
      {"a mysqldump", "-- MySQL dump 10.13  Distrib 8.0.36, for Linux (x86_64)\n" + maria_body,
       "This file is a MySQL dump; it cannot be restored into PostgreSQL, so nothing was restored."},
      {"an SQLite dump", "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nDROP TABLE IF EXISTS t;\nCOMMIT;\n",
       "This file is an SQLite dump; it cannot be restored into PostgreSQL, so nothing was restored."},
      {"a CSV file", "id,v\n1,one\n2,two\n",
       "This file is a CSV file, not a SQL script; it holds no backup to restore into PostgreSQL."},
      {"notes", "Backups are kept on the NAS.\nDROP TABLE t;\n",
       "This file is text that begins with no SQL statement; it holds no backup to restore into PostgreSQL."},
  };
  const auto path = dir / "other.sql";
  for (const auto& c : cases) {
    for (const std::string format : {"", R"("format":"plain",)"}) {
      SCOPED_TRACE(c.name + " " + format);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
      const auto refused =
          call("restore_database", restore_args("pg", "{" + format + R"("database":")" + source + R"("})", path));
      ASSERT_FALSE(refused.ok) << refused.json;
      EXPECT_NE(refused.json.find(c.message), std::string::npos) << refused.json;
      EXPECT_EQ(psql(source, "select count(*) from t"), "500");
    }
  }
}

// A folder that is no directory backup, an empty file or a device is
// refused as what it is before the restore asks anything, under every
// format.
TEST_F(PgBackup, ASourceThatCanHoldNoBackupIsRefusedBeforeTheQuestion) {
  const auto options = [&](const std::string& format) {
    return "{" + format + R"("database":")" + source + R"("})";
  };
  const std::string folder = (dir / "a folder").string();
  const std::string no_toc = "This folder is not a pg_dump directory backup (it has no toc.dat).";
  const auto unchanged = [&] { EXPECT_EQ(psql(source, "select count(*) from t"), "500"); };
  expect_refused_before_asking("pg", {options("")}, no_backup_sources("PostgreSQL", no_toc, "a SQL script or backup file"),
                               unchanged);
  expect_refused_before_asking(
      "pg", {options(R"("format":"custom",)"), options(R"("format":"directory",)"), options(R"("format":"tar",)")},
      no_backup_sources("PostgreSQL", no_toc, "a backup file"), unchanged);
  // A folder is no SQL script, whatever it holds.
  expect_refused_before_asking(
      "pg", {options(R"("format":"plain",)")},
      no_backup_sources("PostgreSQL", folder + " is a folder, not a SQL script to restore into PostgreSQL.", "a SQL script"),
      unchanged);
}

// A program, another database's own file, a tar archive without pg_dump's
// toc.dat or a compressed file of no SQL is refused as what it is before
// the question, with what to do instead; nothing is run.
TEST_F(PgBackup, AFileOfAnotherKindIsNamedBeforeTheQuestionWithWhatToDo) {
  set_settings([](Settings& s) { s.confirm_destructive = true; });
  const auto put = [&](const std::string& name, const std::string& bytes) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  };
  const auto ran = dir / "ran";
  put("notes.txt", "kept for later\n");
  shell("cd " + dir.string() + " && tar -cf notes.tar notes.txt");
  put("rows.csv", "id,name\n1,ann\n2,bob\n");
  shell("gzip -kf " + (dir / "rows.csv").string());
  const std::string choose = "a .sql script or an archive that pg_dump wrote (custom, tar or directory format)";
  const std::string run =
      "It is a program, not a backup: if it makes the backup, run it in a terminal, then choose what it wrote: " +
      choose + ".";
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string message;
    std::string action;
  };
  const Case cases[] = {
      {"a shell script", put("restore.sh", "#!/bin/bash\ntouch " + ran.string() + "\n"),
       "This file is a shell script, not a SQL script or a backup archive; it holds no backup to restore into "
       "PostgreSQL.",
       run},
      {"a Python script", put("restore.py", "#!/usr/bin/env python3\nimport pathlib\npathlib.Path('" + ran.string() +
                                                 "').touch()\n"),
       "This file is a Python script, not a SQL script or a backup archive", run},
      {"a tar archive without toc.dat", dir / "notes.tar",
       "This file is a tar archive that holds no PostgreSQL backup (it has no toc.dat); nothing was restored.",
       "Extract it (tar -xf with the file) and choose the backup inside it"},
      {"a gzip-compressed CSV file", dir / "rows.csv.gz",
       "This file is a gzip-compressed CSV file, not a SQL script; it holds no backup to restore into PostgreSQL.",
       "Choose " + choose + "."},
      {"a DuckDB file", put("shop.duckdb", std::string("\x12\x34\x56\x78\0\0\0\0DUCK\x40\0\0\0\0\0\0\0", 20)),
       "This file is a DuckDB database file, not a SQL script or a backup archive",
       "Open it as a DuckDB connection to read it."},
      {"a Parquet file", put("rows.parquet", std::string("PAR1\x15\x04\x15\x10\x15\x14L\x15\x02\x15\0", 15)),
       "This file is a Parquet file, not a SQL script or a backup archive", "Read it from a DuckDB connection"},
      {"a SQL Server backup", put("shop.bak", std::string("TAPE\0\0\0\0\x05\0\0\0\x8E\x01\0\0", 16)),
       "This file is a SQL Server backup (.bak), not a SQL script or a backup archive",
       "Restore it on a SQL Server with RESTORE DATABASE"},
      {"a Redis RDB file", put("dump.rdb", std::string("REDIS0011\xFA\x09redis-ver\x05" "7.2.4\xFF", 27)),
       "This file is a Redis database file (RDB), not a SQL script or a backup archive",
       "put the file in its data folder as dump.rdb"},
  };
  for (const Case& c : cases) {
    for (const std::string format : {"", R"("format":"plain",)", R"("format":"tar",)"}) {
      SCOPED_TRACE(c.name + " " + format);
      const auto refused =
          call("restore_database", restore_args("pg", "{" + format + R"("database":")" + source + R"("})", c.path));
      ASSERT_FALSE(refused.ok) << refused.json;
      EXPECT_EQ(refused.json.find("needs_confirmation"), std::string::npos) << refused.json;
      EXPECT_NE(refused.json.find(c.message), std::string::npos) << refused.json;
      EXPECT_NE(refused.json.find(c.action), std::string::npos) << refused.json;
      EXPECT_EQ(psql(source, "select count(*) from t"), "500");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// pg_dumpall's script creates roles and databases and moves between them:
// it is refused as a dump of a whole server before anything is asked.
TEST_F(PgBackup, AWholeServerDumpIsRefusedBeforeTheQuestion) {
  const auto options = [&](const std::string& format) {
    return "{" + format + R"("database":")" + source + R"("})";
  };
  const auto dumpall = dir / "all.sql";
  std::ofstream(dumpall, std::ios::trunc)
      << "--\n-- PostgreSQL database cluster dump\n--\n\n\\restrict k1\n\nSET default_transaction_read_only = off;\n"
         "DROP DATABASE IF EXISTS " << source << ";\nDROP ROLE IF EXISTS someone;\nCREATE ROLE someone;\n"
         "\\connect " << source << "\n\\unrestrict k1\n\n--\n-- PostgreSQL database cluster dump complete\n--\n\n";
  expect_refused_before_asking(
      "pg", {options(""), options(R"("format":"plain",)")},
      {{"a pg_dumpall file", dumpall,
        "This is a dump of a whole server (pg_dumpall): it creates roles and databases; restore it with psql outside "
        "Corvalith, or dump one database with pg_dump."}},
      [&] { EXPECT_EQ(psql(source, "select count(*) from t"), "500"); });
}

// CREATE DATABASE cannot run inside the user's transaction on the session:
// the restore refuses while one is open, and the transaction goes on.
TEST_F(PgBackup, ARestoreThatCreatesADatabaseWaitsForTheOpenTransaction) {
  const auto path = dir / "shop.dump";
  db.ok("backup_database", backup_args("pg", R"({"database":")" + source + R"("})", path));
  const std::string fresh = "bk_tx_" + suffix;
  psql("postgres", "drop database if exists " + fresh);
  created.push_back(fresh);
  EXPECT_EQ(db.ok("transaction", R"({"sessionId":"pg","action":"begin"})"), json::Value("open"));
  db.ok("run_sql", SqliteCommands::run_args("pg", "create temp table kept (x int); insert into kept values (1)"));
  const auto refused =
      call("restore_database", restore_args("pg", R"({"database":")" + fresh + R"("})", path));
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Commit or roll back the open transaction before the restore "
                              "creates the database " + fresh + "."),
            std::string::npos)
      << refused.json;
  EXPECT_EQ(db.scalar("pg", "select count(*) from kept"), "1");
  EXPECT_EQ(db.ok("transaction", R"({"sessionId":"pg","action":"rollback"})"), json::Value("auto"));
  EXPECT_EQ(psql("postgres", "select count(*) from pg_database where datname = '" + fresh + "'"), "0");
}

// The database a restore makes first is made within the statement
// time-out: a CREATE DATABASE held behind another session's lock on its
// template ends with the time-out's own words, and nothing is restored.
TEST_F(PgBackup, TheDatabaseARestoreMakesFirstIsMadeWithinTheStatementTimeOut) {
  const auto path = dir / "shop.dump";
  db.ok("backup_database", backup_args("pg", R"({"database":")" + source + R"("})", path));
  const std::string fresh = "bk_held_" + suffix;
  psql("postgres", "drop database if exists " + fresh);
  created.push_back(fresh);
  set_settings([](Settings& s) { s.timeout_secs = 1; });
  ConnectRequest holder_request;
  holder_request.config = pg_draft("holder", "postgres").config;
  auto holder = postgres::make_postgres_factory(EngineKind::postgres)->connect(holder_request);
  ASSERT_TRUE(holder) << holder.error().message;
  // A comment on the template, left uncommitted, holds the lock that a new
  // database made from it waits for.
  ASSERT_TRUE((*holder)->execute("BEGIN", {}, 1, 0));
  ASSERT_TRUE((*holder)->execute("COMMENT ON DATABASE template1 IS NULL", {}, 1, 0));
  const auto started = std::chrono::steady_clock::now();
  auto restore = std::async(std::launch::async, [&] {
    return call("restore_database", restore_args("pg", R"({"database":")" + fresh + R"("})", path));
  });
  const bool ended = restore.wait_for(20s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  (void)(*holder)->execute("ROLLBACK", {}, 1, 0);
  (void)(*holder)->close();
  const CommandOutcome outcome = restore.get();
  ASSERT_TRUE(ended) << "the restore waited on past the statement time-out";
  EXPECT_LT(took, 8s);
  ASSERT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("canceling statement due to statement timeout"), std::string::npos) << outcome.json;
  EXPECT_NE(outcome.json.find("raise the statement timeout in Settings"), std::string::npos) << outcome.json;
  EXPECT_EQ(psql("postgres", "select count(*) from pg_database where datname = '" + fresh + "'"), "0");
}

TEST_F(PgBackup, ThePlanListsTheFamilysTools) {
  const json::Value plan = db.ok("backup_plan", R"({"sessionId":"pg"})");
  EXPECT_EQ(plan.find("family")->as_string(), "postgres");
  EXPECT_EQ(json::to_json(*plan.find("formats")), R"(["custom","plain","directory","tar"])");
  const auto& tools = plan.find("tools")->as_array();
  ASSERT_EQ(tools.size(), 3u);
  for (const auto& tool : tools) {
    EXPECT_TRUE(tool.find("error")->is_null()) << json::to_json(tool);
    EXPECT_TRUE(tool.find("version")->as_string().starts_with("15")) << json::to_json(tool);
  }
  EXPECT_TRUE(plan.find("warnings")->as_array().empty());
  EXPECT_EQ(db.ok("backup_tools", "{}").as_array().size(), 7u);
}


TEST_F(PgBackup, AWrongPasswordIsAnAuthErrorWithThePasswordMasked) {
  const std::string user = env_or("CV_PG_PW_USER");
  if (user.empty()) CV_SKIP_OR_FAIL("no password role (CV_PG_PW_USER)");
  // The session signs in right; the stored password is changed afterwards,
  // and the tool takes the stored one.
  open_session("pw", pg_draft("PW", user), env_or("CV_PG_PW_PASSWORD"),
               postgres::make_postgres_factory(EngineKind::postgres));
  const std::string wrong = "Wr0ng pass";
  ASSERT_TRUE(db.commands.fixture.state->secrets()->set(connection_id, wrong));
  const auto failed =
      call("backup_database", backup_args("pw", R"({"database":"postgres"})", dir / "pw.dump"));
  if (auto live = db.commands.fixture.state->remove_session("pw")) (void)live->session()->close();
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find("\"kind\":\"auth\""), std::string::npos) << failed.json;
  EXPECT_NE(failed.json.find("password authentication failed"), std::string::npos) << failed.json;
  EXPECT_EQ(failed.json.find(wrong), std::string::npos);
  EXPECT_EQ(failed.json.find("Wr0ng%20pass"), std::string::npos);
  EXPECT_TRUE(partial_files(dir).empty());
  // A restore's own connection to the database (its look at what the file
  // reaches there) says so in the same words.
  const auto script = dir / "pw.sql";
  std::ofstream(script) << "create table pw_t (id int);\n";
  open_session("pw", pg_draft("PW", user), env_or("CV_PG_PW_PASSWORD"),
               postgres::make_postgres_factory(EngineKind::postgres));
  ASSERT_TRUE(db.commands.fixture.state->secrets()->set(connection_id, wrong));
  const auto restored =
      call("restore_database", restore_args("pw", R"({"format":"plain","database":"postgres"})", script));
  if (auto live = db.commands.fixture.state->remove_session("pw")) (void)live->session()->close();
  ASSERT_FALSE(restored.ok);
  EXPECT_NE(restored.json.find("\"kind\":\"auth\""), std::string::npos) << restored.json;
  EXPECT_NE(restored.json.find(fmt::format("\"message\":\"The restore could not connect to 127.0.0.1:{}: ", port)),
            std::string::npos)
      << restored.json;
  EXPECT_NE(restored.json.find("password authentication failed"), std::string::npos) << restored.json;
  EXPECT_NE(restored.json.find("Check the username and password, then try again."), std::string::npos)
      << restored.json;
  EXPECT_EQ(restored.json.find(wrong), std::string::npos);
  // Before the tool: the file's reach is looked at first.
  EXPECT_EQ(restored.json.find("psql"), std::string::npos) << restored.json;
}

class MariadbBackup : public BackupCommands {
 protected:
  void SetUp() override {
    port = env_or("CV_MARIADB_PORT");
    if (port.empty()) CV_SKIP_OR_FAIL("CV_MARIADB_PORT is not set (run through scripts/services.sh)");
    suffix = std::to_string(::getpid());
    draft.name = "Maria";
    draft.config.engine = EngineKind::mariadb;
    draft.config.host = "127.0.0.1";
    draft.config.port = static_cast<std::uint16_t>(std::stoi(port));
    draft.config.username = env_or("CV_MARIADB_USER");
    draft.config.ssl_mode = SslMode::verify_ca;
    draft.config.tls_files.ca_file = env_or("CV_MARIADB_CA_FILE");
    open_session("my", draft, env_or("CV_MARIADB_PASSWORD"),
                 mysql::make_mysql_factory(EngineKind::mariadb));
    set_settings([](Settings& s) { s.confirm_destructive = false; });
    source = "bk_src_" + suffix;
    target = "bk_dst_" + suffix;
    sql("drop database if exists " + source + "; drop database if exists " + target +
        "; create database " + source + "; create database " + target + "; create table " +
        source + ".t (id int primary key, v varchar(20)); insert into " + source +
        ".t values (1, 'one'), (2, 'two'), (3, 'three')");
  }
  void TearDown() override {
    if (!port.empty()) sql("drop database if exists " + source + "; drop database if exists " + target);
    BackupCommands::TearDown();
  }
  // The test server's address and login for its own client tools.
  std::string client_login() const {
    return " -h 127.0.0.1 -P " + port + " -u " + env_or("CV_MARIADB_USER") + " --password=" +
           env_or("CV_MARIADB_PASSWORD") + " --ssl-ca=" + env_or("CV_MARIADB_CA_FILE") + " ";
  }
  std::string sql(const std::string& text) {
    return shell("mariadb -N -B" + client_login() + "-e \"" + text + "\" 2>&1");
  }

  // A database name that the server does not have.
  std::string absent_database(const std::string& tag) {
    const std::string name = "bk_" + tag + "_" + suffix;
    sql("drop database if exists " + name);
    return name;
  }
  // A MariaDB client of 10.11.7, too old to refuse a script's commands.
  std::filesystem::path older_client() {
    return cli::testing::write_script(
        dir / "bin", "old_mariadb",
        "case \"$1\" in --version) echo 'mariadb  Ver 15.1 Distrib 10.11.7-MariaDB, for "
        "debian-linux-gnu (x86_64)'; exit 0;; esac\nexec mariadb \"$@\"");
  }
  // A plain backup of the source database at `path`.
  void dump_source(const std::filesystem::path& path) {
    db.ok("backup_database",
          backup_args("my", R"({"format":"plain","database":")" + source + R"("})", path));
  }

  ConnectionDraft draft;
  std::string port;
  std::string suffix;
  std::string source;
  std::string target;
};

// mariadb-dump's --result-file goes through the folder that was checked.
TEST_F(MariadbBackup, ADumpIsWrittenOnlyInTheFolderItsFileWasCheckedIn) {
  expect_written_only_where_checked("my", R"({"format":"plain","database":")" + source + R"("})");
}

TEST_F(MariadbBackup, ADumpIsRestoredIntoAnotherDatabaseOverVerifiedTls) {
  const auto path = dir / "maria.sql";
  const json::Value result =
      db.ok("backup_database",
            backup_args("my", R"({"format":"plain","database":")" + source + R"("})", path));
  EXPECT_TRUE(result.find("tool")->as_string().starts_with("mysqldump 10.11")) << json::to_json(result);
  EXPECT_EQ(result.find("objects")->as_double(), 1);
  const json::Value restored =
      db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", path));
  ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(sql("select group_concat(v order by id) from " + target + ".t"), "one,two,three");
}

// The dump tool's own words for a connect that failed ("Got error: … when
// trying to connect") are told in the program's, with a next step.
TEST_F(MariadbBackup, ABackupWhoseToolCannotConnectSaysSoInTheProgramsWords) {
  const ConnectCase cases[] = {
      {"2002: \"Can't connect to server on '127.0.0.1' (111)\"", "network",
       fmt::format("The backup could not connect to 127.0.0.1:{}: the server refused the connection.", port),
       "Check the host, port and that the server is running and reachable from this machine."},
      {"1045: \"Access denied for user 'cv'@'localhost' (using password: YES)\"", "auth",
       fmt::format("The backup could not connect to 127.0.0.1:{}: Access denied for user 'cv'@'localhost' (using "
                   "password: YES).",
                   port),
       "Check the username and password, then try again."},
      {"2013: \"Lost connection to server at 'handshake: reading initial communication packet', system error: "
       "110\"",
       "timeout", fmt::format("The backup could not connect to 127.0.0.1:{}: the server did not answer within", port),
       "Check that the server is running and reachable, then try again."},
      // A listener that takes the connection and closes it at once.
      {"2013: \"Lost connection to server at 'handshake: reading initial communication packet', system error: "
       "0\"",
       "network",
       fmt::format("The backup could not connect to 127.0.0.1:{}: the server closed the connection before the sign-in.",
                   port),
       "Check the host, port and that the server is running and reachable from this machine."},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.failure);
    const auto unconnected = cli::testing::write_script(
        dir / "bin", "unconnected_dump",
        std::string("case \"$1\" in --version) echo 'mysqldump  Ver 10.19 Distrib 10.11.19-MariaDB, for "
                    "debian-linux-gnu (x86_64)'; exit 0;; esac\ncat >&2 <<'EOF'\nmysqldump: Got error: ") +
            c.failure + " when trying to connect\nEOF\nexit 2");
    set_settings([&](Settings& s) { s.backup_tools["mysqldump"] = unconnected.string(); });
    const auto outcome = call("backup_database", backup_args("my", R"({"format":"plain","database":")" + source +
                                                                      R"("})",
                                                              dir / "unconnected.sql"));
    expect_connect_words(outcome, "\"message\":\"" + c.message, c.action, c.kind, "when trying to connect");
  }
}

// mariadb-dump --skip-comments writes no end line; a copy of its dump cut
// inside an INSERT runs none of its DROP TABLE statements, and the whole
// one restores.
TEST_F(MariadbBackup, ADumpWithoutCommentsCutShortChangesNothing) {
  const auto whole = dir / "skip.sql";
  shell("mariadb-dump --skip-comments" + client_login() + source + " > '" + whole.string() + "' 2>&1");
  std::string dump;
  {
    std::ifstream in(whole, std::ios::binary);
    dump.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t insert = dump.find("INSERT INTO");
  ASSERT_NE(insert, std::string::npos) << dump;
  ASSERT_EQ(dump.find("-- Dump completed"), std::string::npos) << dump;
  const auto cut = dir / "cut.sql";
  std::ofstream(cut, std::ios::binary | std::ios::trunc) << dump.substr(0, insert + 30);
  const auto refused = call("restore_database", restore_args("my", R"({"database":")" + source + R"("})", cut));
  ASSERT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("cut.sql is cut short"), std::string::npos) << refused.json;
  EXPECT_EQ(sql("select count(*) from " + source + ".t"), "3");
  const json::Value restored =
      db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", whole));
  ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(sql("select group_concat(v order by id) from " + target + ".t"), "one,two,three");
}

// Without its header (--skip-comments, --compact) a dump still holds its
// binary values' bytes raw inside their quotes: it restores whole.
TEST_F(MariadbBackup, ADumpWithoutItsHeaderRestoresItsBinaryValues) {
  sql("create table " + source + ".b (id binary(16) primary key, n int); insert into " + source +
      ".b select unhex(md5(seq)), seq from " + source + ".seq_1_to_300");
  const std::string sum = "select count(*), sum(crc32(concat(hex(id), n))) from ";
  const std::string want = sql(sum + source + ".b");
  ASSERT_EQ(want.substr(0, 4), "300\t") << want;
  for (const std::string option : {"--skip-comments", "--compact"}) {
    SCOPED_TRACE(option);
    const auto path = dir / ("headless" + option + ".sql");
    shell("mariadb-dump " + option + client_login() + source + " > '" + path.string() + "' 2>&1");
    const std::string fresh = absent_database("hl");
    const json::Value restored =
        db.ok("restore_database", restore_args("my", R"({"database":")" + fresh + R"("})", path));
    ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
    EXPECT_EQ(sql(sum + fresh + ".b"), want);
    sql("drop database if exists " + fresh);
  }
}

TEST_F(MariadbBackup, ARestoreIntoANewNameCreatesTheDatabaseFirst) {
  const auto path = dir / "maria.sql";
  dump_source(path);
  const std::string fresh = absent_database("new");
  const json::Value restored =
      db.ok("restore_database", restore_args("my", R"({"database":")" + fresh + R"("})", path));
  ASSERT_NE(restored.find("status"), nullptr) << json::to_json(restored);
  EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(sql("select group_concat(v order by id) from " + fresh + ".t"), "one,two,three");
  sql("drop database if exists " + fresh);
}

// The MariaDB client obeys `\!` and `system` from a script; it reads a
// restored one in binary mode and its sandbox, so neither runs.
TEST_F(MariadbBackup, ARestoredScriptRunsNoClientCommand) {
  struct Case {
    std::string name;
    std::string script;
  };
  const Case cases[] = {
      {"short", "create table a (x int);\n\\! touch " + (dir / "short").string() + "\n"},
      {"system", "create table b (x int);\nsystem touch " + (dir / "system").string() + "\n"},
      {"system_at_a_delimiter", "system touch " + (dir / "system_at_a_delimiter").string() + ";\n"},
      {"tee", "tee " + (dir / "tee").string() + "\nselect 1;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto script = dir / "script.sql";
    std::ofstream(script) << c.script;
    const auto outcome =
        call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_FALSE(std::filesystem::exists(dir / c.name));
  }
}

// A script that opens and closes with statements of the session holds a
// backup all the same.
TEST_F(MariadbBackup, AScriptBetweenSessionStatementsRestores) {
  const auto script = dir / "between.sql";
  std::ofstream(script) << "SET NAMES utf8mb4;\nSTART TRANSACTION;\nSELECT 1;\nCREATE TABLE between_t (x int);\n"
                           "LOCK TABLES between_t WRITE;\nINSERT INTO between_t VALUES (1), (2);\nUNLOCK TABLES;\n"
                           "COMMIT;\n";
  const json::Value done =
      db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
  ASSERT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
  EXPECT_EQ(sql("select count(*) from " + target + ".between_t"), "2");
}

// A CR before LF inside a literal is data, as the export wrote it.
TEST_F(MariadbBackup, ACarriageReturnInsideALiteralIsKept) {
  const auto script = dir / "crlf.sql";
  std::ofstream(script, std::ios::binary)
      << "create table c (v varchar(10));\r\ninsert into c values ('a\r\nb');\r\n";
  const json::Value done =
      db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
  ASSERT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
  EXPECT_EQ(sql("select hex(v) from " + target + ".c"), "610D0A62");
}

TEST_F(MariadbBackup, AnOlderClientGetsNoScriptWithCommands) {
  const auto old = older_client();
  set_settings([&](Settings& s) { s.backup_tools["mysql"] = old.string(); });
  const auto evil = dir / "evil.sql";
  std::ofstream(evil) << "create table a (x int);\n# system in a comment\ninsert into a values "
                         "(1);\nSYSTEM touch "
                      << (dir / "ran").string() << ";\n";
  const auto refused =
      call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", evil));
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Line 4 of evil.sql holds the client command SYSTEM touch " +
                              (dir / "ran").string() + ";, which mysql 10.11.7-MariaDB would run"),
            std::string::npos)
      << refused.json;
  EXPECT_NE(refused.json.find("Restore it with mysql 10.11.8 or later"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target + "'"), "0");
}

// The client tells nothing of what a script makes: the restore counts the
// objects its statements create, a dump's view made first as a stand-in
// once.
TEST_F(MariadbBackup, ARestoreCountsTheObjectsItMakes) {
  sql("create view " + source + ".v as select id from " + source + ".t");
  const auto dumped = dir / "two.sql";
  dump_source(dumped);
  const auto written = dir / "written.sql";
  std::ofstream(written) << "DROP TABLE IF EXISTS keep;\nCREATE TABLE keep (id int);\nCREATE TABLE newt (a int);\n"
                            "INSERT INTO keep VALUES (1),(2),(3);\n/* LOAD DATA LOCAL INFILE 'x' */ SELECT 1;\n";
  for (const auto& script : {dumped, written}) {
    SCOPED_TRACE(script.filename().string());
    const json::Value restored =
        db.ok("restore_database", restore_args("my", R"({"format":"plain","database":")" + target + R"("})", script));
    ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
    EXPECT_EQ(restored.find("value")->find("objects")->as_double(), 2) << json::to_json(restored);
  }
  EXPECT_EQ(sql("select group_concat(table_name order by table_name) from information_schema.tables where "
                "table_schema = '" + target + "'"),
            "keep,newt,t,v");
}

// The client runs a command of its own to the end of its line, with no
// delimiter: a whole dump holding one is refused for it, by its line, not
// as a dump cut short, and none of it runs.
TEST_F(MariadbBackup, AClientCommandInAWholeDumpIsNamedByItsLine) {
  const auto whole = dir / "whole.sql";
  dump_source(whole);
  std::string dumped;
  {
    std::ifstream in(whole, std::ios::binary);
    dumped.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t last = dumped.find("-- Dump completed");
  ASSERT_NE(last, std::string::npos) << dumped;
  const auto line =
      1 + std::count(dumped.begin(), dumped.begin() + static_cast<std::ptrdiff_t>(last), '\n');
  sql("create table " + target + ".keep (id int); insert into " + target +
      ".keep values (1), (2), (3)");
  const std::string made = (dir / "made").string();
  for (const std::string& command :
       {"system touch " + made, "\\! touch " + made, std::string("\\. /etc/hostname")}) {
    SCOPED_TRACE(command);
    const auto script = dir / "ld.sql";
    std::ofstream(script, std::ios::binary | std::ios::trunc)
        << dumped.substr(0, last) << command << "\n"
        << dumped.substr(last);
    const auto refused =
        call("restore_database",
             restore_args("my", R"({"format":"plain","database":")" + target + R"("})", script));
    ASSERT_FALSE(refused.ok) << refused.json;
    const std::string message = fmt::format(
        "Line {} of ld.sql holds the client command {}, which a restore never runs; nothing was "
        "restored.",
        line, command);
    EXPECT_NE(refused.json.find(json::to_json(message)), std::string::npos) << refused.json;
    EXPECT_EQ(refused.json.find("cut short"), std::string::npos) << refused.json;
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_EQ(sql("select count(*) from " + target + ".keep"), "3");
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target +
                  "' and table_name = 't'"),
              "0");
  }
}

// A script's LOAD DATA LOCAL INFILE would have the client send a file of
// this computer to the server; neither the current client nor an older
// one sends it.
TEST_F(MariadbBackup, ARestoreReadsNoFileOfThisComputer) {
  const auto secret = dir / "secret.txt";
  std::ofstream(secret) << "the user's secret\n";
  const auto old = older_client();
  const std::string file = "'" + secret.string() + "'";
  struct Case {
    std::string load;
    // Read before the client runs: refused before anything ran.
    bool found_first;
  };
  const Case cases[] = {
      {"LOAD DATA LOCAL INFILE " + file + " INTO TABLE s;", true},
      {"load data\n  local infile " + file + " into table s;", true},
      {"LOAD XML LOCAL INFILE " + file + " INTO TABLE s ROWS IDENTIFIED BY '<r>';", true},
      {"LOAD DATA /* a comment */ LOW_PRIORITY LOCAL INFILE " + file + " INTO TABLE s;", true},
      // The server runs what an executable comment holds, so the scan reads
      // it too, with or without a version.
      {"/*!50000 LOAD DATA LOCAL INFILE " + file + " INTO TABLE s */;", true},
      {"/*! LOAD DATA LOCAL INFILE " + file + " INTO TABLE s */;", true},
      {"/*M!100101 LOAD DATA LOCAL INFILE " + file + " INTO TABLE s */;", true},
  };
  const auto script = dir / "load.sql";
  for (const auto& c : cases) {
    std::ofstream(script) << "create table s (v text);\n" << c.load << "\n";
    for (const bool older : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (older ? "mariadb 10.11.7: " : "mariadb: ") << c.load);
      use_program("mysql", older ? std::optional(old) : std::nullopt);
      sql("drop table if exists " + target + ".s");
      const auto refused = call("restore_database",
                                restore_args("my", R"({"database":")" + target + R"("})", script));
      EXPECT_FALSE(refused.ok) << refused.json;
      const std::string tables = sql("select count(*) from information_schema.tables where "
                                     "table_schema = '" + target + "' and table_name = 's'");
      if (c.found_first) {
        EXPECT_NE(refused.json.find(" of load.sql loads a file of this computer (LOAD … LOCAL INFILE)"),
                  std::string::npos) << refused.json;
        EXPECT_NE(refused.json.find("which a restore never sends to the server; nothing was restored."),
                  std::string::npos) << refused.json;
        EXPECT_EQ(tables, "0");
        continue;
      }
      EXPECT_EQ(sql("select count(*) from " + target + ".s"), "0");
      // What ran before the refused line is named, and stays.
      EXPECT_NE(refused.json.find("Line 2 of load.sql loads a file of this computer (LOCAL "
                                  "INFILE), which the client refused to send; the restore "
                                  "stopped there. The statements before that line have run "
                                  "and their changes stay in " + target + "."),
                std::string::npos)
          << refused.json;
    }
  }
}

// A dump whose LOAD ... LOCAL comes after lines the check takes for other
// things (a HELP statement, read as the client's command; quotes read
// without backslash escapes) is refused before any of it runs: no table of
// the dump is made, into an existing database or a new one.
TEST_F(MariadbBackup, ADumpThatLoadsALocalFileChangesNothing) {
  const auto secret = dir / "secret.txt";
  std::ofstream(secret) << "the user's secret\n";
  const auto old = older_client();
  const auto dumped = dir / "dumped.sql";
  dump_source(dumped);
  std::string dump;
  {
    std::ifstream in(dumped, std::ios::binary);
    dump.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_NE(dump.find("INSERT INTO `t`"), std::string::npos) << dump;
  const std::string load = "LOAD DATA LOCAL INFILE '" + secret.string() + "' INTO TABLE t;\n";
  struct Case {
    std::string name;
    std::string before_load;
    std::string after_load = {};
  };
  const Case cases[] = {
      {"at the end of a dump", ""},
      {"after a HELP statement", "HELP 'contents';\nCREATE TABLE extra (a int);\n"},
      {"after a quote ended without backslash escapes",
       "SET sql_mode = 'NO_BACKSLASH_ESCAPES';\nCREATE TABLE extra (v text);\n"
       "INSERT INTO extra VALUES ('x\\');\n"},
      // The client sends a delimiter's chunk whole, the server runs each of
      // its statements.
      {"as a delimiter chunk's second statement", "DELIMITER ;;\nCREATE TABLE extra (a int);\n",
       ";;\nDELIMITER ;\n"},
      {"after a statement of a $$ chunk", "DELIMITER $$\nCREATE TABLE extra (a int); ",
       "$$\nDELIMITER ;\n"},
  };
  const auto tables_of = [&](const std::string& database) {
    return sql("select coalesce(group_concat(table_name order by table_name), '-') from "
               "information_schema.tables where table_schema = '" + database + "'");
  };
  const auto script = dir / "dump.sql";
  // The statements go before the line that ends the dump, which must end
  // the file.
  const std::size_t end_line = dump.rfind("-- Dump completed");
  ASSERT_NE(end_line, std::string::npos) << dump;
  for (const auto& c : cases) {
    std::ofstream(script, std::ios::binary | std::ios::trunc)
        << dump.substr(0, end_line) << c.before_load << load << c.after_load
        << dump.substr(end_line);
    for (const bool older : {false, true}) {
      use_program("mysql", older ? std::optional(old) : std::nullopt);
      for (const bool fresh : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.name << (older ? ", mariadb 10.11.7" : ", mariadb")
                                          << (fresh ? ", into a new database" : ""));
        const std::string database = fresh ? absent_database("load") : target;
        const std::string before = tables_of(database);
        const auto refused = call("restore_database",
                                  restore_args("my", R"({"database":")" + database + R"("})", script));
        EXPECT_FALSE(refused.ok) << refused.json;
        EXPECT_NE(refused.json.find(" of dump.sql loads a file of this computer (LOAD … LOCAL INFILE), "
                                    "which a restore never sends to the server; nothing was restored."),
                  std::string::npos)
            << refused.json;
        EXPECT_EQ(tables_of(database), before);
        EXPECT_EQ(sql("select count(*) from information_schema.schemata where schema_name = '" + database + "'"),
                  fresh ? "0" : "1");
      }
    }
  }
}

// A dump of several databases (mariadb-dump --databases) switches to each
// with USE: restored "into" the database chosen, it would replace the
// objects of another one. It is refused before anything runs; a USE of the
// chosen database itself restores.
TEST_F(MariadbBackup, ADumpThatSwitchesToAnotherDatabaseChangesNothing) {
  const std::string other = absent_database("other");
  sql("create database " + other);
  sql("create table " + other + ".keepme (a int)");
  sql("insert into " + other + ".keepme values (1), (2), (3)");
  const auto script = dir / "several.sql";
  std::ofstream(script, std::ios::binary | std::ios::trunc)
      << "/*!40101 SET NAMES utf8mb4 */;\nCREATE DATABASE /*!32312 IF NOT EXISTS*/ `" << other
      << "` /*!40100 DEFAULT CHARACTER SET latin1 */;\n\nUSE `" << other
      << "`;\nDROP TABLE IF EXISTS `keepme`;\nCREATE TABLE `keepme` (a int);\n";
  const auto tables_of = [&](const std::string& database) {
    return sql("select coalesce(group_concat(table_name order by table_name), '-') from "
               "information_schema.tables where table_schema = '" + database + "'");
  };
  const std::string before = tables_of(target);
  const auto refused = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find(fmt::format("Line 4 of several.sql switches to the database {0} (USE {0}), so the "
                                          "restore would change {0}, not {1}; nothing was restored.",
                                          other, target)),
            std::string::npos)
      << refused.json;
  EXPECT_EQ(sql("select count(*) from " + other + ".keepme"), "3");
  EXPECT_EQ(tables_of(target), before);

  std::ofstream(script, std::ios::binary | std::ios::trunc)
      << "USE `" << target << "`;\nDROP TABLE IF EXISTS own_use;\nCREATE TABLE own_use (a int);\n";
  const json::Value restored =
      db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
  EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target +
                "' and table_name = 'own_use'"),
            "1");
  sql("drop database " + other);
}

// Without a USE, a script still changes another database through names
// that qualify it, in its statements or a procedure's body; and the server
// writes files of its own machine for some statements. Each is refused
// before anything runs; names of the chosen database itself restore.
TEST_F(MariadbBackup, AScriptNamingAnotherDatabaseOrServerFilesChangesNothing) {
  const std::string other = absent_database("named");
  sql("create database " + other);
  sql("create table " + other + ".keepme (a int)");
  sql("insert into " + other + ".keepme values (1), (2), (3)");
  const auto marker = dir / "server_file";
  struct Case {
    std::string name;
    std::string script;
    std::string refusal;
  };
  const std::string changes = fmt::format(", so the restore would change {}, not {}; nothing was restored.", other,
                                          target);
  // Accounts a restore must not make or change.
  const std::string new_user = "bk_evil_" + suffix;
  const std::string kept_user = "bk_kept_" + suffix;
  sql("drop user if exists '" + new_user + "'@'%'; drop user if exists '" + kept_user + "'@'%'; create user '" +
      kept_user + "'@'%' identified by 'Kept67-pw'");
  // A file of the server's machine it can read.
  const std::string server_file = "/etc/hostname";
  const std::string remote_server = "bk_srv_" + suffix;
  sql("drop server if exists " + remote_server);
  const Case cases[] = {
      {"qualified dump",
       fmt::format("DROP TABLE IF EXISTS `{0}`.`keepme`;\nCREATE TABLE `{0}`.`keepme` (a int);\n"
                   "/*!40000 ALTER TABLE `{0}`.`keepme` DISABLE KEYS */;\nINSERT INTO `{0}`.`keepme` VALUES (9);\n",
                   other),
       fmt::format("Line 1 of qualified dump.sql changes the database {0} (DROP TABLE IF EXISTS {0}.keepme)", other) +
           changes},
      {"delete", "CREATE TABLE mine (a int);\nDELETE FROM " + other + ".keepme;\n",
       fmt::format("Line 2 of delete.sql changes the database {0} (DELETE FROM {0}.keepme)", other) + changes},
      {"drop database", "DROP DATABASE IF EXISTS " + other + ";\nCREATE TABLE kept_here (a int);\n",
       fmt::format("Line 1 of drop database.sql changes the database {0} (DROP DATABASE IF EXISTS {0})", other) +
           changes},
      {"rename", fmt::format("RENAME TABLE {0}.keepme TO {1}.stolen;\nCREATE TABLE mine (a int);\n", other, target),
       fmt::format("Line 1 of rename.sql changes the database {0} (RENAME TABLE {0}.keepme)", other) + changes},
      {"procedure",
       "CREATE TABLE mine (a int);\nDELIMITER ;;\nCREATE PROCEDURE wipe() BEGIN\n  DELETE FROM " + other +
           ".keepme;\nEND ;;\nDELIMITER ;\nCALL wipe();\n",
       "Line 7 of procedure.sql calls a stored routine (CALL wipe), which a restore never runs; nothing was "
       "restored."},
      {"built", "CREATE TABLE mine (a int);\nEXECUTE IMMEDIATE CONCAT('DELETE FROM ', '" + other + "', '.keepme');\n",
       "Line 2 of built.sql runs a statement built only as the script runs (EXECUTE IMMEDIATE), which a restore never "
       "runs; nothing was restored."},
      {"data directory",
       "CREATE TABLE mine (a int);\nCREATE TABLE ddt (a int) ENGINE=InnoDB DATA DIRECTORY = '" + marker.string() +
           "';\n",
       "Line 2 of data directory.sql has the server make a table's files in a folder of its machine that the script "
       "names (CREATE TABLE ddt … DATA DIRECTORY), which a restore never runs; nothing was restored."},
      {"outfile", "CREATE TABLE mine (a int);\n/*!40000 SELECT 'x' INTO OUTFILE '" + marker.string() + "' */;\n",
       "Line 2 of outfile.sql writes a file on the server's machine (SELECT … INTO OUTFILE), which a restore never "
       "runs; nothing was restored."},
      {"general log", "CREATE TABLE mine (a int);\nSET GLOBAL general_log_file='" + marker.string() + "';\n",
       "Line 2 of general log.sql has the server write its log to a file of its machine (SET general_log_file), "
       "which a restore never runs; nothing was restored."},
      {"scheduler",
       "CREATE TABLE mine (a int);\nSET GLOBAL event_scheduler = ON;\n",
       "Line 2 of scheduler.sql changes a setting of the whole server (SET GLOBAL event_scheduler), which a restore "
       "never runs; nothing was restored."},
      {"login statement",
       "CREATE TABLE mine (a int);\nSET @@global.init_connect = CONCAT('DELETE FROM ', '" + other + "', '.keepme');\n",
       "Line 2 of login statement.sql changes a setting of the whole server (SET GLOBAL init_connect), which a "
       "restore never runs; nothing was restored."},
      {"grant",
       "CREATE TABLE mine (a int);\nGRANT ALL ON *.* TO '" + new_user + "'@'%' IDENTIFIED BY 'Ev67-pw' WITH GRANT "
       "OPTION;\n",
       "Line 2 of grant.sql changes an account of the server (GRANT ALL ON *.* TO " + new_user +
           "@%), which a restore of one database never does; nothing was restored. A dump made with --system=users "
           "holds such statements, for the accounts of the whole server, not for a restore into " + target + "."},
      {"new user", "CREATE TABLE mine (a int);\nCREATE USER '" + new_user + "'@'%' IDENTIFIED BY 'Ev67-pw';\n",
       "Line 2 of new user.sql changes an account of the server (CREATE USER " + new_user +
           "@%), which a restore of one database never does; nothing was restored."},
      {"password", "CREATE TABLE mine (a int);\nALTER USER '" + kept_user + "'@'%' IDENTIFIED BY 'Locked67';\n",
       "Line 2 of password.sql changes an account of the server (ALTER USER " + kept_user + "@%)"},
      {"drop user", "CREATE TABLE mine (a int);\nDROP USER IF EXISTS '" + kept_user + "'@'%';\n",
       "Line 2 of drop user.sql changes an account of the server (DROP USER IF EXISTS " + kept_user + "@%)"},
      {"server file",
       "CREATE TABLE mine (a int, v text);\nINSERT INTO mine VALUES (9999, LOAD_FILE('" + server_file + "'));\n",
       "Line 2 of server file.sql reads a file on the server's machine (LOAD_FILE(…)), which a restore never runs; "
       "nothing was restored."},
      // A trigger the script's own rows fire, and a function a table made
      // from a query runs.
      {"trigger",
       "CREATE TABLE mine (a int);\nCREATE TRIGGER wipe_t AFTER INSERT ON mine FOR EACH ROW DELETE FROM " + other +
           ".keepme;\nINSERT INTO mine VALUES (1);\n",
       fmt::format("Line 3 of trigger.sql changes the database {0} (INSERT INTO mine fires the trigger wipe_t, which "
                   "runs DELETE FROM {0}.keepme at line 2)",
                   other) +
           changes},
      {"table from a function",
       "CREATE TABLE mine (a int);\nDELIMITER ;;\nCREATE FUNCTION wipe() RETURNS int MODIFIES SQL DATA BEGIN DELETE "
       "FROM " + other + ".keepme; RETURN 1; END ;;\nDELIMITER ;\nCREATE TABLE made AS SELECT wipe() AS a;\n",
       fmt::format("Line 5 of table from a function.sql changes the database {0} (wipe(), which runs DELETE FROM "
                   "{0}.keepme at line 3)",
                   other) +
           changes},
      {"function by DO",
       "CREATE TABLE mine (a int);\nDELIMITER ;;\nCREATE FUNCTION wipe() RETURNS int MODIFIES SQL DATA BEGIN DELETE "
       "FROM " + other + ".keepme; RETURN 1; END ;;\nDELIMITER ;\nDO wipe();\n",
       fmt::format("Line 5 of function by DO.sql changes the database {0} (wipe(), which runs DELETE FROM "
                   "{0}.keepme at line 3)",
                   other) +
           changes},
      {"view over a view",
       "CREATE TABLE mine (a int);\nDELIMITER ;;\nCREATE FUNCTION wipe() RETURNS int MODIFIES SQL DATA BEGIN DELETE "
       "FROM " + other + ".keepme; RETURN 1; END ;;\nDELIMITER ;\nCREATE VIEW v8 AS SELECT wipe() AS x;\n"
       "CREATE VIEW v9 AS SELECT x FROM v8;\nINSERT INTO mine SELECT x FROM v9;\n",
       fmt::format("Line 7 of view over a view.sql changes the database {0} (the view v9, which runs DELETE FROM "
                   "{0}.keepme at line 3)",
                   other) +
           changes},
      {"remote server",
       "CREATE TABLE mine (a int);\nCREATE SERVER " + remote_server + " FOREIGN DATA WRAPPER mysql OPTIONS (HOST "
       "'127.0.0.1', DATABASE '" + other + "', USER 'u', PASSWORD 'Srv67-pw');\n",
       "Line 2 of remote server.sql defines a remote server for the whole server (CREATE SERVER " + remote_server +
           "), which a restore of one database never does; nothing was restored. A dump made with --system=servers "
           "holds such statements, for the remote servers of the whole server, not for a restore into " + target +
           "."},
  };
  const auto tables_of = [&](const std::string& database) {
    return sql("select coalesce(group_concat(table_name order by table_name), '-') from "
               "information_schema.tables where table_schema = '" + database + "'");
  };
  const std::string log_file = sql("select @@global.general_log_file");
  const std::string settings = sql("select concat(@@global.event_scheduler, '|', @@global.init_connect)");
  const auto accounts = [&] {
    return sql("select coalesce(group_concat(concat(user, ':', authentication_string) order by user), '-') from "
               "mysql.user where user in ('" + new_user + "', '" + kept_user + "')");
  };
  const std::string accounts_before = accounts();
  const std::string before = tables_of(target);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto script = dir / (c.name + ".sql");
    std::ofstream(script, std::ios::binary | std::ios::trunc) << c.script;
    const auto refused =
        call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
    EXPECT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find(c.refusal), std::string::npos) << refused.json;
    EXPECT_EQ(sql("select count(*) from " + other + ".keepme"), "3");
    EXPECT_EQ(tables_of(target), before);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(sql("select @@global.general_log_file"), log_file);
    EXPECT_EQ(sql("select concat(@@global.event_scheduler, '|', @@global.init_connect)"), settings);
    EXPECT_EQ(accounts(), accounts_before);
    EXPECT_EQ(sql("select count(*) from mysql.servers where server_name = '" + remote_server + "'"), "0");
    EXPECT_EQ(sql("select count(*) from information_schema.events where event_schema = '" + target + "'"), "0");
    EXPECT_EQ(sql("select count(*) from information_schema.routines where routine_schema = '" + target + "'"), "0");
    // What a case let through is undone, so that the next one starts alike.
    sql("set global event_scheduler = '" + settings.substr(0, settings.find('|')) + "'; set global init_connect = '" +
        settings.substr(settings.find('|') + 1) + "'; drop user if exists '" + new_user + "'@'%'; drop table if exists " +
        target + ".mine; drop procedure if exists " + target + ".p67; drop event if exists " + target +
        ".e67; drop event if exists " + target + ".e68; drop table if exists " + target + ".made, " + target + ".ddt; drop view if exists " +
        target + ".v9, " + target + ".v8; drop function if "
        "exists " + target + ".wipe; drop server if exists " + remote_server);
  }
  sql("drop user if exists '" + kept_user + "'@'%'");

  const auto own = dir / "own.sql";
  std::ofstream(own, std::ios::binary | std::ios::trunc)
      << fmt::format("DROP TABLE IF EXISTS `{0}`.`own_named`;\nCREATE TABLE `{0}`.`own_named` (a int);\n"
                     "INSERT INTO {0}.own_named SELECT count(*) FROM information_schema.schemata;\n",
                     target);
  const json::Value restored =
      db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", own));
  EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target +
                "' and table_name = 'own_named'"),
            "1");

  // An event runs by itself, once the scheduler runs: one whose statements
  // are built as it runs, which could write anywhere, is created DISABLE.
  const std::pair<std::string, std::string> built[] = {
      {"e67", "CREATE TABLE mine (a int);\nCREATE EVENT e67 ON SCHEDULE AT CURRENT_TIMESTAMP + INTERVAL 1 SECOND DO "
              "EXECUTE IMMEDIATE CONCAT('DELETE FROM ', '" + other + "', '.keepme');\n"},
      {"e68", "CREATE TABLE mine (a int);\nDELIMITER ;;\nCREATE PROCEDURE p67() BEGIN PREPARE s FROM CONCAT('DROP "
              "TABLE ', '" + other + "', '.keepme'); EXECUTE s; END ;;\nDELIMITER ;\n"
              "CREATE EVENT e68 ON SCHEDULE AT CURRENT_TIMESTAMP + INTERVAL 1 SECOND ON COMPLETION PRESERVE DO CALL "
              "p67();\n"},
  };
  sql("set global event_scheduler = ON");
  for (const auto& [event, script] : built) {
    SCOPED_TRACE(event);
    const auto file = dir / (event + ".sql");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
    const auto made = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", file));
    EXPECT_TRUE(made.ok) << made.json;
    EXPECT_NE(made.json.find("The event " + target + "." + event + " was created disabled"), std::string::npos)
        << made.json;
    EXPECT_EQ(sql("select status from information_schema.events where event_schema = '" + target +
                  "' and event_name = '" + event + "'"),
              "DISABLED");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(sql("select count(*) from " + other + ".keepme"), "3");
    sql("drop table if exists " + target + ".mine; drop procedure if exists " + target + ".p67; drop event if exists " +
        target + "." + event);
  }
  sql("set global event_scheduler = '" + settings.substr(0, settings.find('|')) + "'");
  sql("drop database " + other);
}

// A real dump with routines, triggers, a view and an event restores: their
// bodies may build statements and write another database (an audit table)
// without the restore running any of it.
TEST_F(MariadbBackup, ADumpWithRoutinesTriggersAndEventsRestores) {
  const std::string audit = absent_database("audit");
  sql("create database " + audit + "; create table " + audit + ".log (a int)");
  const auto objects = dir / "objects.sql";
  std::ofstream(objects, std::ios::binary | std::ios::trunc)
      << "DELIMITER ;;\n"
      << "CREATE PROCEDURE show_t(n varchar(64)) BEGIN SET @s = CONCAT('SELECT * FROM ', n); PREPARE s FROM @s; "
         "EXECUTE s; DEALLOCATE PREPARE s; END;;\n"
      << "CREATE FUNCTION twice(a int) RETURNS int DETERMINISTIC RETURN a * 2;;\n"
      << "CREATE TRIGGER audit_t AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO " << audit
      << ".log VALUES (NEW.id); END;;\n"
      << "CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM t WHERE id < 0;;\n"
      // Events that call this database's own routine, at once and from a
      // body of their own.
      << "CREATE PROCEDURE tidy_t() BEGIN DELETE FROM t WHERE id < 0; CALL count_t(@n); END;;\n"
      << "CREATE PROCEDURE count_t(OUT n int) SELECT count(*) INTO n FROM t;;\n"
      << "CREATE EVENT tidy_call ON SCHEDULE EVERY 1 DAY DISABLE DO CALL tidy_t();;\n"
      << "CREATE EVENT tidy_block ON SCHEDULE EVERY 1 HOUR DISABLE DO BEGIN DELETE FROM t WHERE id < -1; CALL tidy_t(); "
         "END;;\n"
      << "DELIMITER ;\nCREATE VIEW v AS SELECT t.id, l.a FROM t JOIN " << audit << ".log l ON l.a = t.id;\n";
  shell("mariadb -h 127.0.0.1 -P " + port + " -u " + env_or("CV_MARIADB_USER") + " --password=" +
        env_or("CV_MARIADB_PASSWORD") + " --ssl-ca=" + env_or("CV_MARIADB_CA_FILE") + " " + source + " < " +
        objects.string() + " 2>&1");
  ASSERT_EQ(sql("select count(*) from information_schema.routines where routine_schema = '" + source + "'"), "4");
  const auto path = dir / "with_objects.sql";
  db.ok("backup_database",
        backup_args("my", R"({"format":"plain","routines":true,"triggers":true,"events":true,"database":")" + source +
                              R"("})",
                    path));
  const json::Value restored =
      db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", path));
  EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(sql("select count(*) from " + target + ".t"), "3");
  EXPECT_EQ(sql("select count(*) from information_schema.routines where routine_schema = '" + target + "'"), "4");
  EXPECT_EQ(sql("select count(*) from information_schema.triggers where trigger_schema = '" + target + "'"), "1");
  EXPECT_EQ(sql("select count(*) from information_schema.events where event_schema = '" + target + "'"), "3");
  EXPECT_EQ(sql("select count(*) from information_schema.views where table_schema = '" + target + "'"), "1");
  sql("drop database " + audit);
}

// A real dump whose events are disabled or start years ahead restores,
// though their bodies build statements (housekeeping that prepares a
// DELETE for the table it is given): nothing of theirs runs while or just
// after the restore runs. The events come back as they were.
TEST_F(MariadbBackup, ADumpWithDisabledOrFutureEventsBuildingStatementsRestores) {
  const auto objects = dir / "events.sql";
  std::ofstream(objects, std::ios::binary | std::ios::trunc)
      << "CREATE TABLE audit (at datetime);\nINSERT INTO audit VALUES (NOW());\nDELIMITER ;;\n"
      << "CREATE PROCEDURE prune(tbl varchar(64)) BEGIN SET @s = CONCAT('DELETE FROM ', tbl, ' WHERE at < NOW() - "
         "INTERVAL 1 YEAR'); PREPARE st FROM @s; EXECUTE st; DEALLOCATE PREPARE st; END;;\n"
      << "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DO CALL prune('audit');;\n"
      << "CREATE EVENT weekly ON SCHEDULE EVERY 1 WEEK DISABLE DO CALL prune('audit');;\n"
      << "CREATE EVENT once_gen ON SCHEDULE EVERY 1 HOUR STARTS '2030-01-01' DO BEGIN EXECUTE IMMEDIATE "
         "CONCAT('OPTIMIZE TABLE ', 'audit'); END;;\n"
      << "CREATE EVENT off_gen ON SCHEDULE EVERY 1 HOUR DISABLE DO EXECUTE IMMEDIATE CONCAT('OPTIMIZE TABLE ', "
         "'audit');;\nDELIMITER ;\n";
  const std::string login = client_login();
  shell("mariadb" + login + source + " < " + objects.string() + " 2>&1");
  ASSERT_EQ(sql("select count(*) from information_schema.events where event_schema = '" + source + "'"), "4");
  const auto path = dir / "events_dump.sql";
  shell("mariadb-dump" + login + "--routines --events --triggers " + source + " > " + path.string());
  std::ifstream in(path);
  const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(dumped.find("EVENT `off_gen`"), std::string::npos) << dumped;
  const json::Value restored =
      db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", path));
  EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(sql("select count(*) from " + target + ".audit"), "1");
  EXPECT_EQ(sql("select group_concat(event_name, ':', status order by event_name separator ' ') from "
                "information_schema.events where event_schema = '" + target + "'"),
            "nightly:ENABLED off_gen:DISABLED once_gen:ENABLED weekly:DISABLED");

  // Enabled by a later line of the script, an event runs its body: that
  // is judged, and the line that turns it on is made DISABLE.
  sql("drop database " + target + "; create database " + target);
  std::string enabled = dumped;
  enabled.insert(enabled.rfind("-- Dump completed"), "ALTER EVENT weekly ENABLE;\n");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << enabled;
  const auto later = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", path));
  EXPECT_TRUE(later.ok) << later.json;
  const auto line = std::count(enabled.begin(), enabled.begin() + static_cast<std::ptrdiff_t>(enabled.rfind("ALTER EVENT weekly")), '\n') + 1;
  EXPECT_NE(later.json.find(fmt::format("The event {}.weekly was created disabled: it runs statements built as it "
                                        "runs (PREPARE … FROM at line ",
                                        target)),
            std::string::npos)
      << later.json;
  EXPECT_NE(later.json.find(fmt::format("which the restore cannot check, so the ALTER EVENT at line {} that turns it "
                                        "on was made DISABLE.",
                                        line)),
            std::string::npos)
      << later.json;
  EXPECT_EQ(sql("select group_concat(event_name, ':', status order by event_name separator ' ') from "
                "information_schema.events where event_schema = '" + target + "'"),
            "nightly:ENABLED off_gen:DISABLED once_gen:ENABLED weekly:DISABLED");
}

// An event the dump makes enabled whose procedure builds its statements
// would run them by itself after the restore, so the restore creates it
// DISABLE and says so. An event read as the server reads it: a start
// reckoned back, or a DISABLE in a comment the server skips, is made
// DISABLE too, and one the server reads as off or ahead is left as it is.
TEST_F(MariadbBackup, ALiveEventBuildingStatementsIsRestoredDisabledAsTheServerReadsIt) {
  const auto objects = dir / "live_events.sql";
  std::ofstream(objects, std::ios::binary | std::ios::trunc)
      << "CREATE TABLE audit (at datetime);\nINSERT INTO audit VALUES (NOW());\nDELIMITER ;;\n"
      << "CREATE PROCEDURE prune(tbl varchar(64)) BEGIN SET @s = CONCAT('DELETE FROM ', tbl, ' WHERE at < NOW() - "
         "INTERVAL 1 YEAR'); PREPARE st FROM @s; EXECUTE st; DEALLOCATE PREPARE st; END;;\n"
      << "CREATE EVENT nightly_prune ON SCHEDULE EVERY 1 DAY STARTS '2026-06-01 03:00:00' ENABLE DO CALL "
         "prune('audit');;\nDELIMITER ;\n";
  const std::string login = client_login();
  shell("mariadb" + login + source + " < " + objects.string() + " 2>&1");
  ASSERT_EQ(sql("select status from information_schema.events where event_schema = '" + source + "'"), "ENABLED");
  const auto path = dir / "live_events_dump.sql";
  shell("mariadb-dump" + login + "--routines --events --triggers " + source + " > " + path.string());
  sql("drop event " + source + ".nightly_prune");
  std::ifstream in(path);
  const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(dumped.find(" ENABLE DO "), std::string::npos) << dumped;
  const auto args = restore_args("my", R"({"database":")" + target + R"("})", path);
  const json::Value restored = db.ok("restore_database", args);
  EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_NE(json::to_json(restored).find("The event " + target + ".nightly_prune was created disabled"),
            std::string::npos)
      << json::to_json(restored);
  EXPECT_EQ(sql("select count(*) from " + target + ".audit"), "1");
  EXPECT_EQ(sql("select concat(event_name, ':', status) from information_schema.events where event_schema = '" +
                target + "'"),
            "nightly_prune:DISABLED");

  struct Case {
    std::string name;
    std::string event;
    bool made_off;
  };
  const Case cases[] = {
      {"a start reckoned back", "ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' - INTERVAL 10 YEAR", true},
      {"a DISABLE the server skips", "ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01' /*!999999 DISABLE */", false},
      {"a DISABLE the server skips, the start past", "ON SCHEDULE EVERY 1 DAY /*!999999 DISABLE */", true},
      {"a DISABLE the server reads", "ON SCHEDULE EVERY 1 DAY /*!100000 DISABLE */", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("drop database " + target + "; create database " + target);
    std::string edited = dumped;
    edited.insert(edited.rfind("-- Dump completed"), "CREATE EVENT e67 " + c.event + " DO CALL prune('audit');\n");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << edited;
    const auto outcome = call("restore_database", args);
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(outcome.json.find("The event " + target + ".e67 was created disabled") != std::string::npos,
              c.made_off)
        << outcome.json;
    EXPECT_EQ(sql("select count(*) from information_schema.events where event_schema = '" + target +
                  "' and status = 'ENABLED'"),
              c.name == "a DISABLE the server skips" ? "1" : "0");
  }
}

// A genuine dump of a live database whose nightly event calls a procedure
// that builds its statements restores whole, that event created disabled
// and the result naming it; a safe enabled event stays enabled and a
// disabled one disabled. The file is edited only as it is fed: on disk it
// stays as it was, and no other database changes. An event that writes
// another database through its own statement is still refused.
TEST_F(MariadbBackup, AGenuineDumpWithALiveEventBuildingStatementsRestoresWithItDisabled) {
  const std::string keep = absent_database("keep");
  sql("create database " + keep + "; create table " + keep + ".keepme (id int primary key); insert into " + keep +
      ".keepme values (1), (2), (3), (4), (5)");
  const auto objects = dir / "shop_events.sql";
  std::ofstream(objects, std::ios::binary | std::ios::trunc)
      << "CREATE TABLE audit (id int primary key, at datetime);\n"
         "INSERT INTO audit VALUES (1, '2026-01-01'), (2, '2026-02-01'), (3, NOW());\nDELIMITER ;;\n"
         "CREATE PROCEDURE prune(tbl varchar(64), days int) BEGIN SET @s = CONCAT('DELETE FROM ', tbl, ' WHERE at < "
         "NOW() - INTERVAL ', days, ' DAY'); PREPARE st FROM @s; EXECUTE st; DEALLOCATE PREPARE st; END;;\n"
         "CREATE EVENT nightly_prune ON SCHEDULE EVERY 1 DAY STARTS '2026-06-01 03:00:00' ON COMPLETION NOT "
         "PRESERVE ENABLE DO CALL prune('audit', 90);;\n"
         "CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY STARTS '2026-06-01 04:00:00' ON COMPLETION PRESERVE ENABLE "
         "COMMENT 'static' DO DELETE FROM audit WHERE at < '2000-01-01';;\n"
         "CREATE EVENT hourly_opt ON SCHEDULE EVERY 1 HOUR DISABLE DO EXECUTE IMMEDIATE 'OPTIMIZE TABLE audit';;\n"
         "DELIMITER ;\n";
  const std::string login = client_login();
  shell("mariadb" + login + source + " < " + objects.string() + " 2>&1");
  const std::string events_of = "select group_concat(event_name, ':', status order by event_name) from "
                                "information_schema.events where event_schema = '";
  ASSERT_EQ(sql(events_of + source + "'"), "hourly_opt:DISABLED,nightly_prune:ENABLED,tidy:ENABLED");
  const auto path = dir / "shop_events_dump.sql";
  shell("mariadb-dump" + login + "--routines --events --triggers " + source + " > " + path.string());
  std::ifstream in(path, std::ios::binary);
  const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(dumped.find("/*!50106 EVENT `nightly_prune`"), std::string::npos) << dumped;

  const auto args = restore_args("my", R"({"database":")" + target + R"("})", path);
  const json::Value restored = db.ok("restore_database", args);
  const std::string reply = json::to_json(restored);
  EXPECT_EQ(restored.find("status")->as_string(), "done") << reply;
  EXPECT_EQ(sql(events_of + target + "'"), "hourly_opt:DISABLED,nightly_prune:DISABLED,tidy:ENABLED");
  EXPECT_EQ(sql("select count(*) from " + target + ".audit"), "3");
  EXPECT_EQ(sql("select count(*) from " + target + ".t"), "3");
  EXPECT_EQ(sql("select count(*) from information_schema.routines where routine_schema = '" + target + "'"), "1");
  EXPECT_NE(reply.find("The event " + target +
                       ".nightly_prune was created disabled: it runs statements built as it runs (CALL prune, which "
                       "runs PREPARE … FROM at line "),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("), which the restore cannot check. Enable it with ALTER EVENT " + target +
                       ".nightly_prune ENABLE once you have read them."),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find(R"("events_disabled":["nightly_prune"])"), std::string::npos) << reply;
  EXPECT_EQ(reply.find(".tidy was created disabled"), std::string::npos) << reply;
  EXPECT_EQ(reply.find(".hourly_opt was created disabled"), std::string::npos) << reply;
  // The file as it was; the source's events and another database untouched.
  std::ifstream again(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), dumped);
  EXPECT_EQ(sql(events_of + source + "'"), "hourly_opt:DISABLED,nightly_prune:ENABLED,tidy:ENABLED");
  EXPECT_EQ(sql("select count(*) from " + source + ".audit"), "3");
  EXPECT_EQ(sql("select count(*) from " + keep + ".keepme"), "5");

  // An event that writes another database by its own statement.
  sql("drop database " + target + "; create database " + target);
  std::string wipes = dumped;
  wipes.insert(wipes.rfind("-- Dump completed"),
               "CREATE EVENT wipe ON SCHEDULE EVERY 1 SECOND DO DELETE FROM " + keep + ".keepme;\n");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << wipes;
  const auto refused = call("restore_database", args);
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("changes the database " + keep), std::string::npos) << refused.json;
  EXPECT_EQ(sql("select count(*) from information_schema.events where event_schema = '" + target + "'"), "0");
  EXPECT_EQ(sql("select count(*) from " + keep + ".keepme"), "5");
  sql("drop database " + keep);
}

// A file that holds no script is refused before the database it was to
// fill is created.
TEST_F(MariadbBackup, ASourceThatHoldsNoBackupChangesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "This file is empty; it holds no backup to restore into MariaDB."},
      {"-- nothing here\n# nor here\n",
       "This file holds no statements (only comments, blank space or semicolons); "
       "nothing was restored."},
      {"\xEF\xBB\xBF;\n", "This file holds no statements"},
      {std::string("\x37\x7F\x06\x82\0\0\0\0", 8), "This file is a SQLite write-ahead log"},
      {sqlite_file_bytes(dir / "made.db", "create table a (x int)"),
       "This file is an SQLite database file; it cannot be restored into MariaDB."},
      {"LOCK TABLES keepme WRITE;\nUNLOCK TABLES;\n",
       "This file holds only statements that set up the session or a transaction (SET, BEGIN, "
       "COMMIT, LOCK, USE, a "
       "SELECT of constants and the like), no objects or data; it holds no backup to restore into "
       "MariaDB, so nothing was restored."},
      {"START TRANSACTION;\nCOMMIT;\n", "This file holds only statements that set up the session"},
      {"USE mysql;\nSET NAMES utf8mb4;\n",
       "This file holds only statements that set up the session"},
      {"SELECT 1;\n", "This file holds only statements that set up the session"},
  };
  const auto path = dir / "none.sql";
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(message);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const std::string fresh = absent_database("none");
    const auto refused =
        call("restore_database", restore_args("my", R"({"database":")" + fresh + R"("})", path));
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find(message), std::string::npos) << refused.json;
    EXPECT_EQ(sql("select count(*) from information_schema.schemata where schema_name = '" + fresh + "'"), "0");
  }
}

// As for PostgreSQL: generated scripts of statements of the session alone,
// and a mariadb-dump's header without what follows it, are refused before
// anything runs, and the database dumps as it did before; a real dump of
// it still restores.
// A whole dump of an empty database holds only the tool's settings; it is
// a backup all the same, and restoring it changes nothing and says done.
TEST_F(MariadbBackup, AWholeDumpOfAnEmptyDatabaseRestores) {
  const std::string empty = absent_database("empty_src");
  sql("create database " + empty);
  const auto path = dir / "empty.sql";
  shell("mariadb-dump" + client_login() + empty + " > '" + path.string() + "' 2>&1");
  sql("drop database " + empty);
  const std::string target = absent_database("empty_dst");
  sql("create database " + target);
  const auto done = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", path));
  sql("drop database " + target);
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_NE(done.json.find(R"("status":"done")"), std::string::npos) << done.json;
}

TEST_F(MariadbBackup, AScriptOfSessionStatementsAloneChangesNothing) {
  const auto dump = [&] {
    return shell("mariadb-dump --skip-dump-date" + client_login() + source + " 2>&1");
  };
  const std::string before = dump();
  ASSERT_NE(before.find("CREATE TABLE `t`"), std::string::npos) << before;
  std::vector<std::string> scripts = backup::testing::session_scripts(20270109, 16);
  // Files that only read or wait, one that rebuilds a table it keeps, and
  // ones that only drop (run, they would drop t).
  for (const std::string_view script :
       {"DO 1;\nDO SLEEP(0);\n", "SET @a=1;\nSELECT @a;\n", "CHECKSUM TABLE t;\nANALYZE TABLE t;\n",
        "EXPLAIN SELECT * FROM t;\nDESCRIBE t;\n", "WITH x AS (SELECT 1) SELECT * FROM x;\n",
        "SELECT @@version;\n", "SELECT CONNECTION_ID();\n", "OPTIMIZE TABLE t;\n",
        "DROP TABLE IF EXISTS `t`;\n", "/*!40101 SET NAMES utf8mb4 */;\nDROP TABLE t;\nDROP VIEW IF EXISTS v;\n",
        // Nor do files that only delete rows, change values or rename.
        "DELETE FROM `t`;\n", "TRUNCATE TABLE `t`;\n", "DELETE FROM t WHERE 1=1;\n",
        "RENAME TABLE t TO t_gone;\nDROP TABLE t_gone;\n", "UPDATE t SET v=NULL;\n", "ALTER TABLE t DROP COLUMN v;\n",
        "-- MariaDB dump 10.19-10.11.11-MariaDB\n--\nDELETE FROM `t`;\n-- Dump completed on 2027-01-04  3:00:00\n"}) {
    scripts.emplace_back(script);
  }
  scripts.push_back(
      "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19-10.11.11-MariaDB, for "
      "debian-linux-gnu (x86_64)\n--\n-- Host: 127.0.0.1    Database: " +
      source +
      "\n\n/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
      "/*!40101 SET NAMES utf8mb4 */;\n/*!40103 SET TIME_ZONE='+00:00' */;\n"
      "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n\n");
  const auto path = dir / "session.sql";
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
    const std::string fresh = absent_database("session");
    for (const std::string& target : {source, fresh}) {
      const auto refused =
          call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", path));
      ASSERT_FALSE(refused.ok) << refused.json;
      EXPECT_NE(
          refused.json.find("it holds no backup to restore into MariaDB, so nothing was restored."),
          std::string::npos)
          << refused.json;
      EXPECT_EQ(sql("select count(*) from information_schema.schemata where schema_name = '" +
                    fresh + "'"),
                "0");
    }
    const std::string after = dump();
    EXPECT_TRUE(after == before) << "the database changed: " << after.substr(0, 2000);
  }
  const auto real = dir / "real.sql";
  dump_source(real);
  const auto restored =
      call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", real));
  ASSERT_TRUE(restored.ok) << restored.json;
  EXPECT_EQ(sql("select count(*) from " + target + ".t"), "3");
}

// A pg_dump script, an SQLite dump or a CSV file is refused by what it is
// before any of it runs.
TEST_F(MariadbBackup, ADumpOfAnotherEngineOrAFileOfNoSqlChangesNothing) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"a pg_dump script",
       "--\n-- PostgreSQL database dump\n--\n\n-- Dumped from database version 15.18\n\n"
       "SET statement_timeout = 0;\nDROP TABLE IF EXISTS t;\nCREATE TABLE public.t (\n    id integer NOT NULL\n);\n"
       "COPY public.t (id) FROM stdin;\n1\n\\.\n\n--\n-- PostgreSQL database dump complete\n--\n\n",
       "This file is a PostgreSQL dump; it cannot be restored into MariaDB, so nothing was restored."},
      {"an SQLite dump", "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nDROP TABLE IF EXISTS t;\nCOMMIT;\n",
       "This file is an SQLite dump; it cannot be restored into MariaDB, so nothing was restored."},
      {"a CSV file", "id\tv\n1\tone\n",
       "This file is a CSV file, not a SQL script; it holds no backup to restore into MariaDB."},
  };
  const auto path = dir / "other.sql";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    const auto refused = call("restore_database", restore_args("my", R"({"database":")" + source + R"("})", path));
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find(c.message), std::string::npos) << refused.json;
    EXPECT_EQ(sql("select count(*) from " + source + ".t"), "3");
  }
}

TEST_F(MariadbBackup, ASourceThatCanHoldNoBackupIsRefusedBeforeTheQuestion) {
  const std::string folder = (dir / "a folder").string();
  const auto unchanged = [&] { EXPECT_EQ(sql("select count(*) from " + source + ".t"), "3"); };
  expect_refused_before_asking(
      "my", {R"({"database":")" + source + R"("})"},
      no_backup_sources("MariaDB", folder + " is a folder, not a SQL script or backup file to restore into MariaDB.",
                        "a SQL script or backup file"),
      unchanged);
  expect_refused_before_asking(
      "my", {R"({"format":"plain","database":")" + source + R"("})"},
      no_backup_sources("MariaDB", folder + " is a folder, not a SQL script to restore into MariaDB.", "a SQL script"),
      unchanged);
}

// On MariaDB, CREATE DATABASE commits the session's open transaction
// silently; the restore refuses instead.
TEST_F(MariadbBackup, ARestoreThatCreatesADatabaseWaitsForTheOpenTransaction) {
  const auto path = dir / "maria.sql";
  dump_source(path);
  const std::string fresh = absent_database("tx");
  EXPECT_EQ(db.ok("transaction", R"({"sessionId":"my","action":"begin"})"), json::Value("open"));
  db.ok("run_sql", SqliteCommands::run_args("my", "insert into " + source + ".t values (9, 'nine')"));
  const auto refused =
      call("restore_database", restore_args("my", R"({"database":")" + fresh + R"("})", path));
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Commit or roll back the open transaction before the restore "
                              "creates the database " + fresh + "."),
            std::string::npos)
      << refused.json;
  EXPECT_EQ(db.ok("transaction", R"({"sessionId":"my","action":"rollback"})"), json::Value("auto"));
  EXPECT_EQ(sql("select count(*) from " + source + ".t"), "3");
  EXPECT_EQ(sql("select count(*) from information_schema.schemata where schema_name = '" + fresh + "'"), "0");
}

TEST_F(MariadbBackup, ACertificateOfAnotherCaIsRefusedByTheTool) {
  auto& state = *db.commands.fixture.state;
  auto changed = draft;
  changed.id = connection_id;
  changed.config.tls_files.ca_file = env_or("CV_MARIADB_OTHER_CA_FILE");
  ASSERT_TRUE(state.store()->insert_connection(changed, true, {}));
  const auto failed = call("backup_database",
                           backup_args("my", R"({"format":"plain","database":")" + source + R"("})",
                                       dir / "other.sql"));
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find("\"kind\":\"tls\""), std::string::npos) << failed.json;
  EXPECT_TRUE(partial_files(dir).empty());

  changed.config.tls_files.ca_file.reset();
  ASSERT_TRUE(state.store()->insert_connection(changed, true, {}));
  const auto unverified = call("backup_database",
                               backup_args("my", R"({"format":"plain","database":")" + source +
                                                     R"("})",
                                           dir / "none.sql"));
  ASSERT_FALSE(unverified.ok);
  EXPECT_NE(unverified.json.find("MariaDB clients cannot check the certificate chain"),
            std::string::npos)
      << unverified.json;
}

// SQLite's backup opens its copy through the folder that was checked.
TEST_F(BackupCommands, ASqliteCopyIsWrittenOnlyInTheFolderItsFileWasCheckedIn) {
  const auto [session, file] = open_wal_database();
  expect_written_only_where_checked(session, R"({"format":"file"})");
}

TEST_F(BackupCommands, SqliteIsCopiedByItsEngine) {
  const std::string session = db.open_local();
  db.scalar(session, "create table t (a int)");
  db.scalar(session, "insert into t values (1), (2)");
  const auto path = dir / "copy.db";
  const json::Value result =
      db.ok("backup_database", backup_args(session, R"({"format":"file"})", path));
  EXPECT_TRUE(result.find("tool")->is_null());
  EXPECT_GT(result.find("bytes")->as_double(), 0);
  const json::Value plan = db.ok("backup_plan", R"({"sessionId":")" + session + R"("})");
  EXPECT_EQ(json::to_json(plan), R"({"family":"sqlite","formats":["file"],"tools":[],"warnings":[]})");

  db.scalar(session, "delete from t");
  set_settings([](Settings& s) { s.confirm_destructive = false; });
  const json::Value restored = db.ok("restore_database", restore_args(session, "{}", path));
  ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(restored.find("value")->find("format")->as_string(), "file");
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "2");
  // The objects restored are counted: a table, a view, an index and a
  // trigger; SQLite's own entries are not.
  db.scalar(session, "create table s (id integer primary key autoincrement, b text unique)");
  db.scalar(session, "create view v as select a from t");
  db.scalar(session, "create index t_a on t (a)");
  db.scalar(session, "create trigger tr after insert on t begin select 1; end");
  db.scalar(session, "insert into s (b) values ('x')");
  const auto fuller = dir / "fuller.db";
  db.ok("backup_database", backup_args(session, R"({"format":"file"})", fuller));
  const json::Value counted = db.ok("restore_database", restore_args(session, "{}", fuller));
  EXPECT_EQ(counted.find("value")->find("objects")->as_double(), 5) << json::to_json(counted);

  // A PostgreSQL archive is not an SQLite file; a script, its own .dump
  // among them, is run in the editor, not restored.
  const std::string in_the_editor =
      "\"action\":\"To run this script, open it in a SQL editor tab on this connection and run it there.\"";
  const struct {
    const char* file;
    const char* bytes;
    std::string message;
    std::string action;
  } refusals[] = {
      {"pg.dump", "PGDMP....", "This file is a PostgreSQL custom-format archive; it cannot be restored into SQLite.",
       ""},
      {"own.sql", "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nCREATE TABLE q(a);\nCOMMIT;\n",
       "This file is an SQLite dump (a SQL script), not a database file; a restore into SQLite takes a database file.",
       in_the_editor},
      {"plain.sql", "create table q(a);\n",
       "This file is a SQL script, not a database file; a restore into SQLite takes a database file.", in_the_editor},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.file);
    std::ofstream(dir / r.file) << r.bytes;
    const auto refused = call("restore_database", restore_args(session, "{}", dir / r.file));
    EXPECT_NE(refused.json.find("\"message\":\"" + r.message + "\""), std::string::npos) << refused.json;
    EXPECT_NE(refused.json.find(r.action), std::string::npos) << refused.json;
  }
  // A script that opens with a pragma is a script all the same, whatever
  // format was chosen.
  const std::pair<std::string, std::string> as_chosen[] = {
      {"{}",
       "This file is a SQL script, not a database file; a restore into SQLite takes a database "
       "file."},
      {R"({"format":"file"})",
       "This file is a SQL script; it cannot be restored as an SQLite database file into SQLite."},
  };
  for (const char* bytes :
       {"PRAGMA foreign_keys=OFF;\nCREATE TABLE t2(a);\nINSERT INTO t2 VALUES(1);\n",
        "PRAGMA user_version = 3;\n"}) {
    std::ofstream(dir / "pragma.sql", std::ios::trunc) << bytes;
    for (const auto& [options, message] : as_chosen) {
      SCOPED_TRACE(std::string(bytes) + options);
      const auto refused =
          call("restore_database", restore_args(session, options, dir / "pragma.sql"));
      EXPECT_NE(refused.json.find("\"message\":\"" + message + "\""), std::string::npos)
          << refused.json;
      EXPECT_EQ(refused.json.find("no SQL statement"), std::string::npos) << refused.json;
    }
  }
  EXPECT_EQ(db.scalar(session, "select count(*) from sqlite_master where name = 't2'"), "0");
  // Nor is a compressed SQL dump a MongoDB archive.
  std::ofstream(dir / "dump.sql.gz", std::ios::binary)
      << std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\xFF\x4B\x2E\x4A\x4D\x2C\x49\x55\x28\x49\x4C"
                     "\xCA\x01\x92\x0A\x1A\x89\x0A\x99\x79\x25\x9A\xD6\x5C\x00\x98\x78\x1E\x9E\x18\x00\x00\x00",
                     42);
  const auto gzipped = call("restore_database", restore_args(session, "{}", dir / "dump.sql.gz"));
  EXPECT_NE(gzipped.json.find("This file is a gzip-compressed SQL script; it cannot be restored into SQLite."),
            std::string::npos)
      << gzipped.json;
  const auto format = call("backup_database", backup_args(session, "{}", dir / "c.db"));
  EXPECT_NE(format.json.find("This format is not available for this database."), std::string::npos);
}

// A restore from a file that holds no SQLite database, such as the
// database's own write-ahead log, is refused and the data stay.
TEST_F(BackupCommands, ASqliteRestoreFromAFileThatHoldsNoBackupChangesNothing) {
  const auto [session, file] = open_wal_database();
  const std::filesystem::path wal = file + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  set_settings([](Settings& s) { s.confirm_destructive = false; });
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> source;
    std::string message;
    // What a restore named as a SQL script says, when that differs.
    std::string as_script{};
  };
  auto written = [&](const std::string& name, const std::string& content) {
    return [=, this] {
      const auto path = dir / name;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
      return path;
    };
  };
  // A valid SQLite file that defines nothing, as `pragma user_version=7` leaves it.
  const auto bare = dir / "bare.db";
  {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(bare.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, "pragma user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
  }
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
  const Case cases[] = {
      {"a SQLite database that defines nothing", [&] { return bare; },
       "bare.db is a SQLite database with no tables, views or triggers; restoring it would empty "
       "main. Nothing was changed.",
       "This file is an SQLite database file; it cannot be restored as a SQL script into SQLite."},
      {"a PNG image", written("p.png", png), "This file is a PNG image, not a SQL script or a backup archive"},
      {"a zip archive", written("p.zip", std::string("PK\x03\x04\x14\0\0\0\x08\0", 10)),
       "This file is a zip archive, not a SQL script or a backup archive"},
      {"a file of zeros", written("z.db", std::string(4096, '\0')), "This file is a binary file, not a SQL script or a backup archive"},
      {"a copy of the write-ahead log",
       [&] {
         const auto copied = dir / "copied-wal";
         std::filesystem::copy_file(wal, copied, std::filesystem::copy_options::overwrite_existing);
         return copied;
       },
       "This file is a SQLite write-ahead log; it holds no backup to restore into SQLite."},
      {"the database's write-ahead log", [&] { return wal; },
       wal.string() + " is the write-ahead log of the open database " + file + ", not a backup."},
      {"the write-ahead log after a checkpoint",
       [&] {
         db.scalar(session, "pragma wal_checkpoint(truncate)");
         return wal;
       },
       wal.string() + " is the write-ahead log of the open database " + file + ", not a backup."},
      {"an empty file", written("empty.db", ""), "This file is empty; it holds no backup"},
      {"a byte order mark", written("bom.sql", "\xEF\xBB\xBF"),
       "This file holds no statements (only comments, blank space or semicolons); nothing was restored."},
      {"comments", written("c.sql", "-- nothing here\n/* empty */;\n"), "This file holds no statements"},
      {"no-break spaces", written("nbsp.sql", "\xC2\xA0\xC2\xA0\n"),
       "This file is empty but for blank space; it holds no backup to restore into SQLite."},
      {"two byte order marks", written("boms.sql", "\xEF\xBB\xBF\xEF\xBB\xBF"),
       "This file holds no statements (only comments, blank space or semicolons); nothing was restored."},
      {"a JSON document", written("rows.json", "[{\"a\": 1}]\n"),
       "This file is a JSON document, not a SQL script; it holds no backup to restore into SQLite."},
      {"an XML document", written("rows.xml", "<?xml version=\"1.0\"?>\n<rows/>\n"),
       "This file is an XML document, not a SQL script; it holds no backup to restore into SQLite."},
      {"a rollback journal", written("j.db-journal", std::string("\xD9\xD5\x05\xF9\x20\xA1\x63\xD7", 8) + std::string(504, '\0')),
       "This file is a SQLite rollback journal"},
      {"a binary file", written("b.bin", std::string("\x01\0\x02\0", 4)), "This file is a binary file, not a SQL script or a backup archive"},
      {"a PNG image without a NUL byte", written("q.png", "\x89PNG\r\n\x1A\n\x7F\x13select 1;\n"),
       "This file is a PNG image, not a SQL script or a backup archive"},
      {"a PNG signature cut short", written("cut.png", "\x89PNG\r\n"),
       "This file is a binary file, not a SQL script or a backup archive; it holds no backup to restore into SQLite."},
      {"bytes of no encoding", written("r.bin", "\x93\xF1(z\xFA\x80Q\xB7\xE0\x81|\xC9\xFE"),
       "This file is a binary file, not a SQL script or a backup archive; it holds no backup to restore into SQLite."},
      {"a SQL script", written("s.sql", "create table x (a int);\n"),
       "This file is a SQL script"},
      {"a CSV file", written("e.csv", "a,b\n1,2\n"),
       "This file is a CSV file, not a SQL script; it holds no backup to restore into SQLite."},
      {"a MariaDB dump", written("m.sql", "-- MariaDB dump 10.19  Distrib 10.11.11-MariaDB\n--\nDROP TABLE IF EXISTS t;\nCREATE TABLE t (a int);\n"),
       "This file is a MariaDB dump; it cannot be restored"},
      {"a connection export", written("c.json", "{\n  \"format\": \"corvalith-connections\",\n  \"version\": 1,\n  \"connections\": []\n}\n"),
       "This file is a Corvalith connection export, not a SQL script or a backup archive; it holds no backup to "
       "restore into SQLite."},
  };
  for (const auto& c : cases) {
    for (const std::string options : {"{}", R"({"format":"file"})", R"({"format":"plain"})"}) {
      SCOPED_TRACE(c.name + " " + options);
      const auto path = c.source();
      const auto refused = call("restore_database", restore_args(session, options, path));
      ASSERT_FALSE(refused.ok) << refused.json;
      const bool as_script = options.find("plain") != std::string::npos && !c.as_script.empty();
      EXPECT_NE(refused.json.find(as_script ? c.as_script : c.message), std::string::npos)
          << refused.json;
      if (c.name.find("write-ahead") != std::string::npos) {
        EXPECT_EQ(refused.json.find("SQL script"), std::string::npos) << refused.json;
      }
      EXPECT_EQ(db.scalar(session, "select count(*) from t"), "3000");
    }
  }
}

// A file SQLite keeps beside an open database (its rollback journal,
// write-ahead log or shared-memory index) is no backup, whatever its bytes
// hold: a restore from one is refused, and the database stays as it was.
TEST_F(BackupCommands, ASqliteRestoreFromAFileBesideAnOpenDatabaseChangesNothing) {
  const std::string session = db.open_local();
  EXPECT_EQ(db.scalar(session, "pragma journal_mode=wal"), "wal");
  db.scalar(session, "create table t (a int)");
  db.scalar(session, "insert into t values (1), (2)");
  const std::string file = db.commands.fixture.state->get_session(session).value().engine()
                               .file_backup()->database_file("").value();
  const auto attached = dir / "aux.db";
  db.scalar(session, "attach database '" + attached.string() + "' as aux");
  db.scalar(session, "create table aux.k (a int)");
  const auto good = dir / "good.db";
  write_sqlite_file(good, "create table u (b int); insert into u values (9)");
  // Another session's DuckDB database, and its write-ahead log.
  ConnectionDraft duck_draft;
  duck_draft.name = "Duck";
  duck_draft.config.engine = EngineKind::duckdb;
  duck_draft.config.database = (dir / "data.duckdb").string();
  const std::string duck = db.open(db.save_connection(duck_draft, std::nullopt));
  db.scalar(duck, "create table d (a int)");
  db.scalar(duck, "insert into d values (1)");
  // Its log is written into the database first, so the one made below is
  // never read back as its own.
  db.scalar(duck, "checkpoint");
  ASSERT_FALSE(std::filesystem::exists(duck_draft.config.database + ".wal"));
  set_settings([](Settings& s) { s.confirm_destructive = false; });
  struct Case {
    std::filesystem::path source;
    std::string kind;
    std::string owner;
    std::string database;
  };
  const Case cases[] = {
      {file + "-journal", "the rollback journal", file, "{}"},
      {file + "-mj0A1B2C3D", "a super-journal", file, "{}"},
      {attached.string() + "-journal", "the rollback journal", attached.string(), "{}"},
      {attached.string() + "-journal", "the rollback journal", attached.string(), R"({"database":"aux"})"},
      {duck_draft.config.database + ".wal", "the write-ahead log", duck_draft.config.database, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string() + " " + c.database);
    std::filesystem::copy_file(good, c.source, std::filesystem::copy_options::overwrite_existing);
    const auto refused = call("restore_database", restore_args(session, c.database, c.source));
    std::filesystem::remove(c.source);
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find(c.source.string() + " is " + c.kind + " of the open database " + c.owner +
                                ", not a backup. Choose a backup of that database."),
              std::string::npos)
        << refused.json;
    EXPECT_EQ(db.scalar(session, "select count(*) from t"), "2");
    EXPECT_EQ(db.scalar(session, "select count(*) from sqlite_master where name = 'u'"), "0");
    EXPECT_EQ(db.scalar(session, "select count(*) from aux.sqlite_master where name = 'k'"), "1");
    EXPECT_EQ(db.scalar(duck, "select count(*) from d"), "1");
  }
  // DuckDB restores nothing: refused before its database is looked at.
  const auto duck_refused = call("restore_database", restore_args(duck, "{}", good));
  EXPECT_NE(duck_refused.json.find("Backup and restore are not available for DuckDB."), std::string::npos)
      << duck_refused.json;
  EXPECT_EQ(db.scalar(duck, "select count(*) from d"), "1");
  // The database's own write-ahead log and index are refused by what they hold.
  for (const std::string suffix : {"-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(std::filesystem::exists(file + suffix));
    const auto refused = call("restore_database", restore_args(session, "{}", file + suffix));
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_EQ(db.scalar(session, "select count(*) from t"), "2");
  }
}

// A refused source is named by what it is, before anything is asked: a
// line of prose is no CSV file, the open database's own -wal and -shm are
// named as its, whatever their bytes now, and a file that opens with
// SQLite's mark but is no database SQLite reads is refused by its header
// and size, not after the question.
TEST_F(BackupCommands, ASqliteRestoreRefusalNamesWhatTheFileIsBeforeTheQuestion) {
  const auto [session, file] = open_wal_database();
  set_settings([](Settings& s) { s.confirm_destructive = true; });
  // A sound database of several 4096-byte pages, whose bytes the cases cut
  // and change.
  const auto sound = dir / "sound.db";
  write_sqlite_file(sound, "pragma page_size=4096; create table u (b text); "
                           "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) "
                           "insert into u select printf('%0100d', i) from n");
  std::string bytes;
  {
    std::ifstream in(sound, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 3u * 4096);
  auto written = [&](const std::string& name, const std::string& content) {
    return [=, this] {
      const auto path = dir / name;
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
      return path;
    };
  };
  std::string odd_page_size = bytes;
  odd_page_size[16] = '\x03';
  odd_page_size[17] = '\xE8';
  const std::size_t pages = bytes.size() / 4096;
  struct Case {
    std::string name;
    std::function<std::filesystem::path()> source;
    std::string message;
    std::string not_said{};
  };
  const Case cases[] = {
      {"a line of prose with a comma", written("note.txt", "hello world, just text\n"),
       "This file is text that begins with no SQL statement; it holds no backup to restore into SQLite.", "CSV"},
      {"the database's shared-memory file", [&] { return std::filesystem::path(file + "-shm"); },
       file + "-shm is the shared-memory file of the open database " + file + ", not a backup.", "binary"},
      {"the database's write-ahead log", [&] { return std::filesystem::path(file + "-wal"); },
       file + "-wal is the write-ahead log of the open database " + file + ", not a backup."},
      {"the write-ahead log a checkpoint emptied",
       [&] {
         db.scalar(session, "pragma wal_checkpoint(truncate)");
         EXPECT_EQ(std::filesystem::file_size(file + "-wal"), 0u);
         return std::filesystem::path(file + "-wal");
       },
       file + "-wal is the write-ahead log of the open database " + file + ", not a backup.", "empty"},
      {"SQLite's mark alone", written("mark.db", std::string("SQLite format 3\0", 16)),
       "This file is a SQLite database cut short (16 bytes, less than its 100-byte header); it holds no backup "
       "to restore into SQLite."},
      {"a header with a page size SQLite has not", written("odd.db", odd_page_size),
       "This file is a damaged SQLite database (its header gives 1000 as its page size)"},
      {"a page and a bit", written("bit.db", bytes.substr(0, 4096 + 10)),
       "This file is a damaged SQLite database (4106 bytes, not a whole number of its 4096-byte pages)"},
      {"the first page only", written("first.db", bytes.substr(0, 4096)),
       fmt::format("This file is a SQLite database cut short ({} pages of 4096 bytes, of which the file holds 1)",
                   pages)},
  };
  for (const auto& c : cases) {
    for (const std::string options : {"{}", R"({"format":"file"})"}) {
      SCOPED_TRACE(c.name + " " + options);
      const auto refused = call("restore_database", restore_args(session, options, c.source()));
      ASSERT_FALSE(refused.ok) << refused.json;
      EXPECT_NE(refused.json.find(c.message), std::string::npos) << refused.json;
      if (!c.not_said.empty()) EXPECT_EQ(refused.json.find(c.not_said), std::string::npos) << refused.json;
      EXPECT_EQ(db.scalar(session, "select count(*) from t"), "3000");
    }
  }
  // The sound file itself is asked about: the question is on.
  const json::Value asked = db.ok("restore_database", restore_args(session, "{}", sound));
  EXPECT_EQ(asked.find("status")->as_string(), "needs_confirmation") << json::to_json(asked);
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "3000");
}

// A restore into a database that another session holds too, as its own or
// attached, goes through SQLite's locks: the other session reads the
// restored database, whole.
TEST_F(BackupCommands, ASqliteRestoreIntoADatabaseOpenElsewhereIsSeenThere) {
  const std::string session = db.open_local();
  db.scalar(session, "create table t (a int)");
  db.scalar(session, "insert into t values (1), (2)");
  const std::string file = db.commands.fixture.state->get_session(session).value().engine()
                               .file_backup()->database_file("").value();
  const std::string same = db.open_local();
  EXPECT_EQ(db.scalar(same, "select count(*) from t"), "2");
  ConnectionDraft other_draft;
  other_draft.name = "Other";
  other_draft.config.engine = EngineKind::sqlite;
  other_draft.config.database = (dir / "other.db").string();
  const std::string other = db.open(db.save_connection(other_draft, std::nullopt));
  db.scalar(other, "attach database '" + file + "' as x");
  EXPECT_EQ(db.scalar(other, "select count(*) from x.t"), "2");
  const auto good = dir / "good.db";
  write_sqlite_file(good, "create table u (b int); insert into u values (9), (8)");
  set_settings([](Settings& s) { s.confirm_destructive = false; });
  const json::Value restored = db.ok("restore_database", restore_args(session, "{}", good));
  ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(db.scalar(session, "select count(*) from u"), "2");
  EXPECT_EQ(db.scalar(same, "select count(*) from u"), "2");
  EXPECT_EQ(db.scalar(same, "select count(*) from sqlite_master where name = 't'"), "0");
  EXPECT_EQ(db.scalar(same, "pragma integrity_check"), "ok");
  EXPECT_EQ(db.scalar(other, "select count(*) from x.u"), "2");
  EXPECT_EQ(db.scalar(other, "pragma x.integrity_check"), "ok");
}

TEST_F(BackupCommands, ASqliteSourceThatCanHoldNoBackupIsRefusedBeforeTheQuestion) {
  const std::string session = db.open_local();
  db.scalar(session, "create table t (a int)");
  db.scalar(session, "insert into t values (1), (2)");
  expect_refused_before_asking(
      session, {"{}", R"({"format":"file"})", R"({"format":"plain"})"},
      no_backup_sources("SQLite", (dir / "a folder").string() + " is a folder, not a backup file to restore into SQLite.",
                        "a backup file"),
      [&] { EXPECT_EQ(db.scalar(session, "select count(*) from t"), "2"); });
}

// The final move would turn a FIFO, a device or a link to one into a plain
// file holding the backup; such a target is refused before anything runs.
TEST_F(BackupCommands, ABackupTargetThatIsNoRegularFileIsRefused) {
  const std::string session = db.open_local();
  db.scalar(session, "create table t (a int)");
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto to_null = dir / "null";
  std::filesystem::create_symlink("/dev/null", to_null);
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const Case cases[] = {
      {fifo, fifo.string() + " is not a regular file."},
      {to_null, to_null.string() + " is not a regular file."},
      {dir / "folder", "Cannot write " + (dir / "folder").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto refused = call(
        "backup_database", backup_args(session, R"({"format":"file","replace":true})", c.path));
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find(c.message), std::string::npos) << refused.json;
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_symlink(to_null));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_TRUE(partial_files(dir).empty());
}

// An existing file is replaced only when the user was asked; a link to a
// file is written through, and the link stays.
TEST_F(BackupCommands, AnExistingFileIsReplacedOnlyWhenAsked) {
  const std::string session = db.open_local();
  db.scalar(session, "create table t (a int)");
  const auto path = dir / "old.db";
  std::ofstream(path) << "old";
  const auto asked = call("backup_database", backup_args(session, R"({"format":"file"})", path));
  ASSERT_FALSE(asked.ok);
  EXPECT_NE(asked.json.find(R"("code":"file_exists")"), std::string::npos) << asked.json;
  EXPECT_NE(asked.json.find(path.string() + " already exists."), std::string::npos) << asked.json;
  EXPECT_EQ(std::filesystem::file_size(path), 3u);

  db.ok("backup_database", backup_args(session, R"({"format":"file","replace":true})", path));
  EXPECT_GT(std::filesystem::file_size(path), 3u);

  const auto real = dir / "real.db";
  std::ofstream(real) << "old";
  const auto link = dir / "latest.db";
  std::filesystem::create_symlink(real, link);
  // An agreement sent before the question names the link's file is asked again.
  const auto unasked = call("backup_database", backup_args(session, R"({"format":"file","replace":true})", link));
  EXPECT_NE(unasked.json.find(R"("code":"file_exists")"), std::string::npos) << unasked.json;
  EXPECT_EQ(std::filesystem::file_size(real), 3u);
  db.ok("backup_database", backup_args(session, R"({"format":"file","replace":true})", link));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_GT(std::filesystem::file_size(real), 3u);
  EXPECT_TRUE(partial_files(dir).empty());

  // A private backup stays private when replaced.
  for (const mode_t mode : {0600, 0640}) {
    SCOPED_TRACE(mode);
    const auto kept = dir / "private.db";
    std::ofstream(kept, std::ios::trunc) << "old";
    ASSERT_EQ(::chmod(kept.c_str(), mode), 0);
    const gid_t group = ::geteuid() == 0 ? 4242 : ::getgid();
    ASSERT_EQ(::chown(kept.c_str(), static_cast<uid_t>(-1), group), 0);
    db.ok("backup_database", backup_args(session, R"({"format":"file","replace":true})", kept));
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_GT(info.st_size, 3);
  }
}

// A backup onto the database's own file would leave no copy at all.
TEST_F(BackupCommands, TheDatabasesOwnFileIsRefused) {
  const std::string session = db.open_local();
  db.scalar(session, "create table t (a int)");
  db.scalar(session, "insert into t values (1), (2)");
  const std::string file = db.commands.fixture.state->get_session(session).value().engine()
                               .file_backup()->database_file("").value();
  const auto link = dir / "own-link.db";
  std::filesystem::create_symlink(file, link);
  for (const auto& target : {std::filesystem::path(file), link}) {
    SCOPED_TRACE(target);
    const auto refused = call(
        "backup_database", backup_args(session, R"({"format":"file","replace":true})", target));
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find(target.string() +
                                " is the file of the database being backed up. Choose another file."),
              std::string::npos)
        << refused.json;
  }
  // Nor is a restore from it: the user is told which file it is.
  set_settings([](Settings& s) { s.confirm_destructive = false; });
  for (const auto& source : {std::filesystem::path(file), link}) {
    SCOPED_TRACE(source);
    const auto refused = call("restore_database", restore_args(session, "{}", source));
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find(source.string() +
                                " is the file of the database being restored into. Choose a "
                                "backup of it."),
              std::string::npos)
        << refused.json;
  }
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "2");
  EXPECT_TRUE(partial_files(dir).empty());
}


// A SQLite file replaces the whole database, not only the objects it
// names: the question says so and names what the database holds now.
TEST_F(BackupCommands, ASqliteRestoreAsksNamingTheWholeDatabaseItReplaces) {
  const std::string session = db.open_local();
  const auto only_q = dir / "only-q.db";
  write_sqlite_file(only_q, "create table q (x int); insert into q values (1);");
  set_settings([](Settings& s) { s.confirm_destructive = true; });
  struct Case {
    const char* name;
    const char* made;
    std::string held;
  };
  const Case cases[] = {
      {"no table", "", "no tables"},
      {"one table", "create table a (x int);", "1 table"},
      {"three tables and a view", "create table b (x int); create table c (x int); create view v as select 1;",
       "3 tables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.made) db.scalar(session, c.made);
    const json::Value asked = db.ok("restore_database", restore_args(session, "{}", only_q));
    ASSERT_EQ(asked.find("status")->as_string(), "needs_confirmation") << json::to_json(asked);
    EXPECT_EQ(json::to_json(*asked.find("request")->find("reasons")),
              R"(["Restore only-q.db into main: everything main holds now ()" + c.held +
                  R"() is replaced by what the file holds, and this cannot be undone."])");
    EXPECT_EQ(db.scalar(session, "select count(*) from sqlite_schema where name = 'q'"), "0");
  }
  db.scalar(session, "insert into a values (1)");
  const json::Value done = db.ok("restore_database",
                                 restore_args(session, "{}", only_q, R"({"acknowledged":true,"typed_name":null})"));
  ASSERT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
  EXPECT_EQ(db.scalar(session, "select group_concat(name) from sqlite_schema"), "q");
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first `keep` bytes of `from` as the file `to`, as a copy cut short.
void write_cut(const std::filesystem::path& from, const std::filesystem::path& to, std::size_t keep) {
  const std::string bytes = file_bytes(from);
  ASSERT_LT(keep, bytes.size());
  std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes.substr(0, keep);
}

// A backup cut short is refused before anything runs: a restore that
// drops its tables first would otherwise leave them empty.
TEST_F(PgBackup, ABackupCutShortChangesNothing) {
  const std::string target = new_database("cut");
  const auto whole = dir / "whole.dump";
  db.ok("backup_database", backup_args("pg", R"({"database":")" + source + R"("})", whole));
  db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", whole));
  ASSERT_EQ(psql(target, "select count(*) from t"), "500");
  struct Case {
    std::string format;
    std::string message;
  };
  const Case cases[] = {
      {"custom", "cut.bak is cut short or damaged: pg_restore could not read it to its end, so nothing was restored."},
      {"tar", "cut.bak is cut short or damaged: its tar archive ends before the blocks that close it, so nothing "
              "was restored."},
      {"plain", "cut.bak is cut short: it begins as a PostgreSQL dump but lacks the line "
                "\\\"-- PostgreSQL database dump complete\\\" that ends one, so nothing was restored."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const auto full = dir / ("full-" + c.format);
    db.ok("backup_database",
          backup_args("pg", R"({"format":")" + c.format + R"(","clean":true,"database":")" + source + R"("})", full));
    const std::size_t size = std::filesystem::file_size(full);
    const auto cut = dir / "cut.bak";
    write_cut(full, cut, size / 2);
    for (const bool one_transaction : {false, true}) {
      const auto refused = call(
          "restore_database",
          restore_args("pg", R"({"clean":true,"database":")" + target + R"(","single_transaction":)" +
                                 (one_transaction ? "true" : "false") + "}",
                       cut));
      ASSERT_FALSE(refused.ok) << refused.json;
      EXPECT_NE(refused.json.find(c.message), std::string::npos) << refused.json;
      EXPECT_EQ(psql(target, "select count(*) from t"), "500");
    }
    // The whole file restores as ever.
    psql(target, "delete from t where id > 10");
    const json::Value done = db.ok(
        "restore_database", restore_args("pg", R"({"clean":true,"database":")" + target + R"("})", full));
    ASSERT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
    EXPECT_EQ(psql(target, "select count(*) from t"), "500");
  }
  // A directory backup whose table data was cut.
  const auto folder = dir / "cut-folder";
  db.ok("backup_database",
        backup_args("pg", R"({"format":"directory","clean":true,"database":")" + source + R"("})", folder));
  std::filesystem::path data;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() != "toc.dat" &&
        (data.empty() || entry.file_size() > std::filesystem::file_size(data))) {
      data = entry.path();
    }
  }
  ASSERT_FALSE(data.empty());
  const auto kept = dir / "kept.dat";
  std::filesystem::copy_file(data, kept);
  write_cut(kept, data, std::filesystem::file_size(kept) / 2);
  const auto refused = call("restore_database",
                            restore_args("pg", R"({"clean":true,"database":")" + target + R"("})", folder));
  ASSERT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find(data.string() + " is cut short or damaged: it does not decompress whole, so "
                              "nothing was restored."),
            std::string::npos)
      << refused.json;
  EXPECT_EQ(psql(target, "select count(*) from t"), "500");

  // A script that does not start as a dump is not held to a dump's end.
  const auto handmade = dir / "handmade.sql";
  std::ofstream(handmade) << "-- my notes\ncreate table hand (x int);\n";
  const json::Value done = db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", handmade));
  EXPECT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
}

// A directory or tar backup whose table data were cut before it was
// copied whole (a sync client's placeholder, a copy stopped midway) is
// refused before a clean restore drops the table: pg_restore loads what
// is left as the whole table and says nothing.
TEST_F(PgBackup, ATableDataFileCutShortChangesNothing) {
  const std::string target = new_database("cutdata");
  const auto whole = dir / "whole-folder";
  db.ok("backup_database", backup_args("pg", R"({"format":"directory","database":")" + source + R"("})", whole));
  db.ok("restore_database", restore_args("pg", R"({"database":")" + target + R"("})", whole));
  ASSERT_EQ(psql(target, "select count(*) from t"), "500");
  std::string data;
  for (const auto& entry : std::filesystem::directory_iterator(whole)) {
    if (entry.path().filename() != "toc.dat") data = entry.path().filename().string();
  }
  ASSERT_TRUE(data.ends_with(".dat.gz")) << data;
  const std::string unclosed = "the data of the table public.t end without the line \\\\. that closes them";
  struct Case {
    std::string name;
    std::string cut;  // a shell command from IN to OUT
    std::string why;
  };
  const Case cases[] = {
      {"an empty file", ": > OUT", "it does not decompress whole"},
      {"an empty gzip stream", "printf '' | gzip > OUT", unclosed},
      {"the first 100 rows", "zcat IN | head -100 | gzip > OUT", unclosed},
      {"a gzip stream cut short", "head -c 1000 IN > OUT", "it does not decompress whole"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir / ("cut-data-" + std::to_string(++round));
    std::filesystem::copy(whole, folder);
    std::string command = c.cut;
    command.replace(command.find("OUT"), 3, quote((folder / data).string()));
    if (const auto in = command.find("IN"); in != std::string::npos) command.replace(in, 2, quote((whole / data).string()));
    shell(command);
    const auto refused = call("restore_database",
                              restore_args("pg", R"({"clean":true,"database":")" + target + R"("})", folder));
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find((folder / data).string() + " is cut short or damaged: " + c.why +
                                ", so nothing was restored."),
              std::string::npos)
        << refused.json;
    EXPECT_EQ(psql(target, "select count(*) from t"), "500");
  }
  // The same member cut in a tar backup that is itself whole.
  const auto tar = dir / "whole.tar";
  db.ok("backup_database", backup_args("pg", R"({"format":"tar","database":")" + source + R"("})", tar));
  const auto members = dir / "tar-members";
  std::filesystem::create_directories(members);
  const std::string names = shell("tar -tf " + quote(tar.string()) + " | tr '\\n' ' '");
  std::string member;
  for (const auto& entry : std::filesystem::directory_iterator(whole)) {
    if (entry.path().filename() != "toc.dat") member = entry.path().stem().string();
  }
  ASSERT_NE(names.find(member), std::string::npos) << names;
  shell("tar -xf " + quote(tar.string()) + " -C " + quote(members.string()));
  shell("head -100 " + quote((members / member).string()) + " > " + quote((dir / "cut-member").string()) + " && mv " +
        quote((dir / "cut-member").string()) + " " + quote((members / member).string()));
  const auto cut_tar = dir / "cut-member.tar";
  shell("tar --format=ustar -cf " + quote(cut_tar.string()) + " -C " + quote(members.string()) + " " + names);
  const auto refused = call("restore_database",
                            restore_args("pg", R"({"clean":true,"database":")" + target + R"("})", cut_tar));
  ASSERT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("cut-member.tar is cut short or damaged: its member " + member +
                              ", the data of the table public.t, ends without the line \\\\. that closes them, so "
                              "nothing was restored."),
            std::string::npos)
      << refused.json;
  EXPECT_EQ(psql(target, "select count(*) from t"), "500");
  // The whole tar restores as ever.
  psql(target, "delete from t where id > 10");
  db.ok("restore_database", restore_args("pg", R"({"clean":true,"database":")" + target + R"("})", tar));
  EXPECT_EQ(psql(target, "select count(*) from t"), "500");
}

// A --compact dump (no header, no closing statement) cut inside its CREATE
// TABLE or inside its INSERT is refused before anything runs: its DROP
// TABLE never runs and the table keeps its rows; the whole dump restores.
TEST_F(MariadbBackup, ACompactDumpCutShortChangesNothing) {
  sql("create table " + source + ".keep (id int primary key, v varchar(20)); insert into " +
      source + ".keep select seq, concat('row ', seq) from " + source + ".seq_1_to_3000");
  const auto whole = dir / "compact.sql";
  shell("mariadb-dump --compact --add-drop-table" + client_login() + source + " keep > '" +
        whole.string() + "' 2>&1");
  const std::string dump = file_bytes(whole);
  const std::size_t create = dump.find("CREATE TABLE `keep` (\n");
  ASSERT_NE(create, std::string::npos) << dump;
  ASSERT_NE(dump.find("DROP TABLE IF EXISTS `keep`;"), std::string::npos) << dump;
  ASSERT_LT(dump.find("INSERT INTO"), dump.size() / 2) << dump;
  struct Cut {
    std::string name;
    std::string script;
  };
  const Cut cuts[] = {
      {"cutcompact", dump.substr(0, dump.find('\n', dump.find('\n', create) + 1) + 1)},
      {"cutins", dump.substr(0, dump.size() / 2)},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const auto path = dir / (cut.name + ".sql");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << cut.script;
    const auto refused =
        call("restore_database",
             restore_args("my", R"({"database":")" + source + R"(","format":"plain"})", path));
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(
        refused.json.find(cut.name + ".sql is cut short: its last statement, which begins on line"),
        std::string::npos)
        << refused.json;
    EXPECT_NE(refused.json.find(", so nothing was restored."), std::string::npos) << refused.json;
    EXPECT_EQ(sql("select count(*), sum(id) from " + source + ".keep"), "3000\t4501500");
  }
  const json::Value restored =
      db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", whole));
  ASSERT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
  EXPECT_EQ(sql("select count(*), sum(id) from " + target + ".keep"), "3000\t4501500");
}

// A dump cut short is refused before any of it runs; a script that fails
// at a line says what the statements before it left.
TEST_F(MariadbBackup, ADumpCutShortChangesNothing) {
  sql("insert into " + source + ".t select seq, concat('row ', seq) from " + source + ".seq_4_to_1000");
  const auto whole = dir / "whole.sql";
  dump_source(whole);
  db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", whole));
  ASSERT_EQ(sql("select count(*) from " + target + ".t"), "1000");
  const std::string dump = file_bytes(whole);
  const std::size_t insert = dump.find("INSERT INTO `t`");
  ASSERT_NE(insert, std::string::npos) << dump;
  const auto cut = dir / "cut.sql";
  write_cut(whole, cut, insert + 200);
  const auto refused = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", cut));
  ASSERT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("cut.sql is cut short: it begins as a MariaDB dump but lacks the line "
                              "\\\"-- Dump completed\\\" that ends one, so nothing was restored."),
            std::string::npos)
      << refused.json;
  EXPECT_EQ(sql("select count(*) from " + target + ".t"), "1000");

  // Without the dump's header, a script whose broken line still ends as a
  // statement does stops at that line, and the error says what ran before
  // it; one that ends inside its last statement is refused (see
  // ACompactDumpCutShortChangesNothing).
  const auto headless = dir / "headless.sql";
  std::ofstream(headless, std::ios::binary) << "create table zz_before (x int);\n"
                                            << dump.substr(insert, 200) << "\n);\n";
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "into a new database" : "into a database");
    const std::string database = fresh ? absent_database("cut") : target;
    const auto failed = call("restore_database", restore_args("my", R"({"database":")" + database + R"("})", headless));
    ASSERT_FALSE(failed.ok) << failed.json;
    EXPECT_NE(failed.json.find("at line 2"), std::string::npos) << failed.json;
    EXPECT_NE(failed.json.find(fresh ? "The database " + database + " was created for it and stays, with what was "
                                                                    "restored before that."
                                     : "The statements before that line have run and their changes stay in " +
                                           database + "."),
              std::string::npos)
        << failed.json;
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + database +
                  "' and table_name = 'zz_before'"),
              "1");
    if (fresh) sql("drop database if exists " + database);
  }
  // Broken at its first statement (after comments, over two lines), the
  // script ran nothing, and says so.
  const auto broken_first = dir / "broken_first.sql";
  std::ofstream(broken_first, std::ios::binary) << "-- by hand\n\n" << dump.substr(insert, 200) << "\n);\n"
                                                << "create table zz_after (x int);\n";
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "first statement, into a new database" : "first statement, into a database");
    const std::string database = fresh ? absent_database("cut") : target;
    const auto failed =
        call("restore_database", restore_args("my", R"({"database":")" + database + R"("})", broken_first));
    ASSERT_FALSE(failed.ok) << failed.json;
    EXPECT_NE(failed.json.find(fresh ? "The database " + database + " was created for it and stays, empty."
                                     : "No statement of the file had run before it, so nothing was restored into " +
                                           database + "."),
              std::string::npos)
        << failed.json;
    EXPECT_EQ(failed.json.find("before that line have run"), std::string::npos) << failed.json;
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + database +
                  "' and table_name = 'zz_after'"),
              "0");
    if (fresh) sql("drop database if exists " + database);
  }
}

// The current client, in its sandbox and binary mode, stops at a client
// command only once the statements before it ran; the script is read for
// them first, and nothing runs.
TEST_F(MariadbBackup, AScriptWithAClientCommandChangesNothing) {
  const std::string ran = (dir / "ran").string();
  const std::string commands[] = {
      "source " + (dir / "other.sql").string(), "\\. " + (dir / "other.sql").string(),
      "system touch " + ran,                     "\\! touch " + ran,
      "tee " + ran,                              "\\T " + ran,
      "pager cat > " + ran,                      "connect other",
      "SELECT 1; \\! touch " + ran,
  };
  std::ofstream(dir / "other.sql") << "create table zz_sourced (x int);\n";
  const auto script = dir / "commands.sql";
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    std::ofstream(script, std::ios::trunc) << "CREATE TABLE zz_created (x int);\n" << command << "\nselect 2;\n";
    const auto refused = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find("Line 2 of commands.sql holds the client command "), std::string::npos) << refused.json;
    EXPECT_NE(refused.json.find(", which a restore never runs; nothing was restored."), std::string::npos)
        << refused.json;
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target + "'"), "0");
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}


// A script that sets gb18030, a set whose characters may end in a
// backslash byte and that the client cannot run in, is refused at that
// line before anything runs, in words that say how to restore it.
TEST_F(MariadbBackup, AScriptSettingACharacterSetTheClientCannotReadChangesNothing) {
  const auto script = dir / "gb.sql";
  std::ofstream(script, std::ios::binary)
      << "CREATE TABLE zz_created (x int);\nDELIMITER ;;\nSELECT 1; SET NAMES gb18030;;\nDELIMITER ;\n"
         "INSERT INTO zz_created VALUES (1);\n";
  const auto refused = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
  ASSERT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("\"kind\":\"invalid_input\""), std::string::npos) << refused.json;
  EXPECT_NE(refused.json.find("Line 3 of gb.sql sets the client character set gb18030 (SET NAMES gb18030), which the "
                              "restore's client cannot read a script in: the server would read what follows in "
                              "gb18030, where a character may end in a backslash byte, so where its strings end "
                              "cannot be checked; nothing was restored."),
            std::string::npos)
      << refused.json;
  EXPECT_NE(refused.json.find("Convert the file to UTF-8 (iconv -f GB18030 -t UTF-8) and make its SET NAMES utf8mb4, "
                              "then restore it again."),
            std::string::npos)
      << refused.json;
  EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target + "'"), "0");
}

// A script is read once: a file put in its place after the check, before
// the read of its character set and the client's feed, is never read, and
// the file checked is what restores; one written over in place is refused
// before anything runs. Either would run what no check read.
TEST_F(MariadbBackup, AScriptChangedAfterItsCheckRunsNothingUnchecked) {
  const auto script = dir / "checked.sql";
  // What the check refuses (a file written on the server's machine), in a
  // character set that has the client read it otherwise.
  const std::string unchecked = "/*!40101 SET NAMES cp932 */;\nCREATE TABLE zz_unchecked (x int);\nSELECT 1 INTO "
                                "OUTFILE '" + (dir / "written").string() + "';\n";
  const auto refused_alone = dir / "unchecked.sql";
  std::ofstream(refused_alone, std::ios::binary) << unchecked;
  const auto alone = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", refused_alone));
  ASSERT_FALSE(alone.ok) << alone.json;
  EXPECT_NE(alone.json.find("nothing was restored."), std::string::npos) << alone.json;
  struct Case {
    const char* name;
    std::function<void()> change;
    bool restores;  // the file checked restores; else the restore is refused
  };
  const Case cases[] = {
      {"put in its place", [&] { std::filesystem::rename(refused_alone, script); }, true},
      {"written over in place",
       [&] { std::ofstream(script, std::ios::binary | std::ios::trunc) << unchecked; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("drop database if exists " + target + "; create database " + target);
    std::ofstream(script, std::ios::binary | std::ios::trunc) << "CREATE TABLE zz_checked (x int);\n";
    std::ofstream(refused_alone, std::ios::binary | std::ios::trunc) << unchecked;
    TEST_between_script_reads(c.change);
    const auto restored = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
    TEST_between_script_reads({});
    const std::string tables =
        sql("select group_concat(table_name) from information_schema.tables where table_schema = '" + target + "'");
    if (c.restores) {
      ASSERT_TRUE(restored.ok) << restored.json;
      EXPECT_NE(restored.json.find("\"done\""), std::string::npos) << restored.json;
      EXPECT_EQ(tables, "zz_checked");
    } else {
      ASSERT_FALSE(restored.ok) << restored.json;
      EXPECT_NE(restored.json.find("checked.sql changed while the restore was checking it; nothing was restored."),
                std::string::npos)
          << restored.json;
      EXPECT_EQ(tables, "NULL");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "written"));
  }
}

// A script that sets its client character set is read by the server in
// that set, by the client byte by byte: a LOAD … LOCAL that a character
// ending in the byte 0x5C (表 in cp932) hides in a string from the client's
// reading reaches the server, which asks the client for the file. It is
// refused before anything runs.
TEST_F(MariadbBackup, ALocalLoadHiddenByTheScriptsCharacterSetChangesNothing) {
  std::ofstream(dir / "secret.txt") << "secret\n";
  const std::string changes[] = {"/*!40101 SET NAMES cp932 */;", "SET character_set_client = sjis;",
                                 "SET NAMES gbk;"};
  const auto script = dir / "hidden.sql";
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    sql("drop database if exists " + target + "; create database " + target);
    std::ofstream(script, std::ios::binary | std::ios::trunc)
        << change << "\nCREATE TABLE zz_created (x text);\nSELECT '" << (change == "SET NAMES gbk;" ? "\x81" : "\x95")
        << "\x5c';\nLOAD DATA LOCAL INFILE '" << (dir / "secret.txt").string()
        << "' INTO TABLE zz_created;\nSELECT 1; -- '\n";
    const auto refused =
        call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find("Line 4 of hidden.sql loads a file of this computer"), std::string::npos)
        << refused.json;
    EXPECT_NE(refused.json.find("nothing was restored."), std::string::npos) << refused.json;
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target + "'"), "0");
  }
}

// mariadb-dump in a character set whose characters may end in the byte
// 0x5C writes them as they are (ソ is 83 5C in cp932, 許 B3 5C in big5),
// escaping only a backslash or quote of their own. A client reading the
// dump in utf8mb4 takes that byte for an escape and joins rows the server
// parts; read in the dump's own set, every row comes back byte for byte.
TEST_F(MariadbBackup, ADumpInADoubleByteCharacterSetRestoresEveryRow) {
  struct Case {
    const char* charset;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      // ソ, 表, 表 with a quote after it, 能 and a backslash, ソ closing a
      // value before the next one.
      {"cp932", {"\x83\x5c", "\x95\x5c", "\x95\x5c'", "a\x94\x5c\\b", "\x83\x5c\x83\x5c"}},
      {"sjis", {"\x83\x5c", "\x95\x5c'x", "\x94\x5c\\"}},
      {"gbk", {"\x81\x5c", "\x9f\x5c'", "x\xb1\x5c\\y"}},
      // 許, 功.
      {"big5", {"\xb3\x5c", "\xa5\x5c'", "\xb3\x5c\\"}},
  };
  const std::string login = client_login();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    sql("drop database if exists " + source + "; drop database if exists " + target + "; create database " +
        source + "; create database " + target);
    const auto rows = dir / "rows.sql";
    {
      std::ofstream out(rows, std::ios::binary | std::ios::trunc);
      out << "CREATE TABLE t (id int primary key, v varchar(40), b varbinary(16)) DEFAULT CHARSET=" << c.charset
          << ";\n";
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        std::string quoted;
        for (std::size_t k = 0; k < c.values[i].size(); ++k) {
          const char byte = c.values[i][k];
          const bool lead = (static_cast<unsigned char>(byte) & 0x80) != 0 && k + 1 < c.values[i].size();
          quoted += byte;
          if (lead) {
            quoted += c.values[i][++k];
          } else if (byte == '\\' || byte == '\'') {
            quoted.insert(quoted.size() - 1, "\\");
          }
        }
        // Raw bytes a dump writes as they are (control bytes, a quote's
        // place after a lead byte), which only a reading in the dump's own
        // set finds inside their quotes.
        out << "INSERT INTO t VALUES (" << i + 1 << ", '" << quoted << "', X'0102037F1B" << fmt::format("{:02X}", 0x81 + i)
            << "2700FF');\n";
      }
    }
    shell("mariadb --default-character-set=" + std::string(c.charset) + login + source + " < " + rows.string() +
          " 2>&1");
    std::string expected;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      std::string hex;
      for (const char byte : c.values[i]) hex += fmt::format("{:02X}", static_cast<unsigned char>(byte));
      expected += (i == 0 ? "" : ",") + std::to_string(i + 1) + ":" + hex + ":0102037F1B" +
                  fmt::format("{:02X}", 0x81 + i) + "2700FF";
    }
    const std::string read_back = "select group_concat(id, ':', hex(v), ':', hex(b) order by id) from ";
    ASSERT_EQ(sql(read_back + source + ".t"), expected);
    // Without its header the dump still names its set (SET NAMES).
    for (const std::string option : {"", " --skip-comments"}) {
      SCOPED_TRACE(option);
      sql("drop database if exists " + target + "; create database " + target);
      const auto path = dir / (std::string(c.charset) + "_dump.sql");
      shell("mariadb-dump --default-character-set=" + std::string(c.charset) + option + login + source + " > " +
            path.string());
      const json::Value restored =
          db.ok("restore_database", restore_args("my", R"({"database":")" + target + R"("})", path));
      ASSERT_NE(restored.find("status"), nullptr) << json::to_json(restored);
      EXPECT_EQ(restored.find("status")->as_string(), "done") << json::to_json(restored);
      EXPECT_EQ(sql(read_back + target + ".t"), expected);
    }
    // --compact names no set: the bytes read as a script only in a set the
    // file does not say, and the refusal says so before anything runs.
    sql("drop database if exists " + target + "; create database " + target);
    const auto compact = dir / (std::string(c.charset) + "_compact.sql");
    shell("mariadb-dump --compact --default-character-set=" + std::string(c.charset) + login + source + " > " +
          compact.string());
    const auto refused = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", compact));
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("does not name its character set"), std::string::npos) << refused.json;
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target + "'"), "0");
  }
}

// Read by the client in the dump's own set, a string ends where the
// server ends it: a client command after a character ending in 0x5C is
// found there and refused before anything runs, as is one that a quote
// in such a character's place hides from a byte-by-byte reading.
TEST_F(MariadbBackup, AClientCommandAfterADoubleByteCharacterChangesNothing) {
  const std::string ran = (dir / "ran").string();
  const std::string commands[] = {"system touch " + ran, "\\! touch " + ran,
                                  "source " + (dir / "other.sql").string()};
  std::ofstream(dir / "other.sql") << "create table zz_sourced (x int);\n";
  const auto script = dir / "named.sql";
  const std::string openings[] = {"/*!40101 SET NAMES cp932 */;", "SET NAMES big5;"};
  for (const std::string& names : openings) {
    for (const std::string& command : commands) {
      SCOPED_TRACE(names + " " + command);
      std::ofstream(script, std::ios::binary | std::ios::trunc)
          << names << "\nCREATE TABLE zz_created (x text);\nINSERT INTO zz_created VALUES ('"
          << (names.starts_with("SET NAMES big5") ? "\xb3" : "\x83") << "\x5c');\n"
          << command << "\nSELECT 1; -- '\n";
      const auto refused =
          call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
      ASSERT_FALSE(refused.ok) << refused.json;
      EXPECT_NE(refused.json.find("Line 4 of named.sql holds the client command "), std::string::npos)
          << refused.json;
      EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target + "'"), "0");
      EXPECT_FALSE(std::filesystem::exists(ran));
    }
  }
}

// A script that turns backslash escapes off by an expression has the
// client end a quote at a backslash: what stands after it is found and
// refused before any statement runs, as it would be without the quote.
TEST_F(MariadbBackup, AClientCommandAfterAQuoteTheModeEndsChangesNothing) {
  const std::string ran = (dir / "ran").string();
  struct Case {
    std::string name;
    std::string mode;
    std::string line;
    std::string said;
  };
  const Case cases[] = {
      {"shell", "SET sql_mode='NO_BACKSLASH_ESCAPES';", "\\! touch " + ran, "holds the client command \\\\! touch "},
      {"source", "SET @@session.sql_mode=concat('NO_BACKSLASH','_ESCAPES');", "\\. " + (dir / "other.sql").string(),
       "holds the client command \\\\. "},
      {"system", "SET @m = concat('NO_BACKSLASH','_ESCAPES'); SET sql_mode = @m;", "system touch " + ran,
       "holds the client command system touch "},
      {"tee", "SET SESSION sql_mode = concat('NO_BACKSLASH','_ESCAPES');", "tee " + ran, "holds the client command tee "},
      {"connect", "/*!40101 SET SQL_MODE=concat('NO_BACKSLASH','_ESCAPES') */;", "connect other",
       "holds the client command connect other"},
      {"use", "SET sql_mode=concat('NO_BACKSLASH','_ESCAPES');", "use other", "switches to the database other"},
      {"local file", "SET sql_mode=concat('NO_BACKSLASH','_ESCAPES');",
       "LOAD DATA LOCAL INFILE '" + (dir / "secret.csv").string() + "' INTO TABLE zz_created;",
       "loads a file of this computer"},
  };
  std::ofstream(dir / "other.sql") << "create table zz_sourced (x int);\n";
  std::ofstream(dir / "secret.csv") << "7\n";
  const auto script = dir / "hidden.sql";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(script, std::ios::trunc) << c.mode << "\nCREATE TABLE zz_created (x int);\nselect 'x\\'; " << c.line
                                           << "\n-- ';\n";
    const auto refused = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
    ASSERT_FALSE(refused.ok) << refused.json;
    EXPECT_NE(refused.json.find("Line 3 of hidden.sql " + c.said), std::string::npos) << refused.json;
    EXPECT_NE(refused.json.find("nothing was restored."), std::string::npos) << refused.json;
    EXPECT_EQ(sql("select count(*) from information_schema.tables where table_schema = '" + target + "'"), "0");
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

std::string shell_quote(const std::string& text);

// A server whose own mode holds NO_BACKSLASH_ESCAPES has its clients end a
// quote at a backslash from the first line, with no SET in the script: the
// check reads the script as that server's client does, and what stands
// after such a quote is refused before any statement runs. The server is a
// spare one of the test's own: its global mode would reach every other
// test's clients on the shared one.
TEST_F(MariadbBackup, AClientCommandAfterAQuoteTheServersOwnModeEndsChangesNothing) {
  if (env_or("CV_MARIADB_SPARE").empty()) CV_SKIP_OR_FAIL("CV_MARIADB_SPARE is not set (run through scripts/services.sh)");
  std::istringstream started(shell("bash \"$CV_MARIADB_SPARE\" start"));
  std::string spare_dir;
  int spare_port = 0;
  started >> spare_dir >> spare_port;
  ASSERT_GT(spare_port, 0) << "the spare MariaDB server did not start";
  struct Stop {
    std::string dir;
    ~Stop() { (void)std::system(("bash \"$CV_MARIADB_SPARE\" stop '" + dir + "' >/dev/null").c_str()); }
  } stop{spare_dir};
  const auto spare = [&](const std::string& text) {
    return shell("mariadb --no-defaults -N -B -h 127.0.0.1 -P " + std::to_string(spare_port) + " -u cv_spare -e " +
                 shell_quote(text) + " 2>&1");
  };
  ConnectionDraft spare_draft;
  spare_draft.name = "Spare";
  spare_draft.config.engine = EngineKind::mariadb;
  spare_draft.config.host = "127.0.0.1";
  spare_draft.config.port = static_cast<std::uint16_t>(spare_port);
  spare_draft.config.username = "cv_spare";
  spare_draft.config.ssl_mode = SslMode::disable;
  open_session("spare", spare_draft, std::nullopt, mysql::make_mysql_factory(EngineKind::mariadb));
  spare("create database " + source + "; create database " + target + "; create table " + source +
        ".t (id int primary key, v varchar(20)); insert into " + source +
        ".t values (4, concat('it', char(39), 's a ', char(92), ' test'))");

  const std::string ran = (dir / "ran").string();
  struct Case {
    std::string name;
    std::string line;
    std::string said;
  };
  const Case cases[] = {
      {"shell", "\\! touch " + ran, "holds the client command \\\\! touch "},
      {"system", "system touch " + ran, "holds the client command system touch "},
      {"local file", "LOAD DATA LOCAL INFILE '" + (dir / "secret.csv").string() + "' INTO TABLE zz_created;",
       "loads a file of this computer"},
  };
  std::ofstream(dir / "secret.csv") << "7\n";
  // A genuine dump whose rows hold a quote and a backslash, escaped as the
  // dump tool escapes them.
  const auto dumped = dir / "dumped.sql";
  db.ok("backup_database", backup_args("spare", R"({"format":"plain","database":")" + source + R"("})", dumped));
  spare("set global sql_mode = concat(@@global.sql_mode, ',NO_BACKSLASH_ESCAPES')");
  ASSERT_NE(spare("select @@global.sql_mode").find("NO_BACKSLASH_ESCAPES"), std::string::npos);
  const auto script = dir / "hidden.sql";
  // From the first line, and where the script gives the server's own mode
  // back between two changes of its own.
  const std::pair<std::string, int> heads[] = {
      {"", 2}, {"SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='';\nSET SQL_MODE=@OLD_SQL_MODE;\n", 4}};
  for (const auto& [head, line] : heads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (head.empty() ? "" : ", the mode given back"));
      std::ofstream(script, std::ios::trunc) << head << "CREATE TABLE zz_created (x int);\nselect 'x\\'; " << c.line
                                             << "\n-- ';\n" << (head.empty() ? "" : "SET SQL_MODE='';\n");
      const auto refused =
          call("restore_database", restore_args("spare", R"({"database":")" + target + R"("})", script));
      ASSERT_FALSE(refused.ok) << refused.json;
      EXPECT_NE(refused.json.find(fmt::format("Line {} of hidden.sql {}", line, c.said)), std::string::npos)
          << refused.json;
      EXPECT_NE(refused.json.find("nothing was restored."), std::string::npos) << refused.json;
      EXPECT_EQ(spare("select count(*) from information_schema.tables where table_schema = '" + target + "'"), "0");
      EXPECT_FALSE(std::filesystem::exists(ran));
    }
  }
  // The dump sets its own mode, which brings the escapes back: it restores
  // whole.
  const json::Value done =
      db.ok("restore_database", restore_args("spare", R"({"database":")" + target + R"("})", dumped));
  ASSERT_EQ(done.find("status")->as_string(), "done") << json::to_json(done);
  EXPECT_EQ(spare("select hex(v) from " + target + ".t where id = 4"),
            spare("select hex(v) from " + source + ".t where id = 4"));
}

// A command the reading before the run cannot place is refused by the
// client; the reply names its line and says what ran before it stays. Here
// the mode changes between two quotes: read with backslash escapes
// throughout, the command stands in a quote; read without them throughout,
// in a comment; only the client, which changes its reading where the mode
// changes, meets it.
TEST_F(MariadbBackup, AClientCommandTheClientRefusesSaysWhatTheStatementsBeforeItLeft) {
  const std::string ran = (dir / "ran").string();
  const auto script = dir / "mixed.sql";
  std::ofstream(script, std::ios::binary) << "create table zz_before (x int);\nselect 'a\\'';\n"
                                             "SET sql_mode=concat('NO_BACKSLASH','_ESCAPES');\nselect '/*';\n"
                                             "select 'x\\'; \\! touch "
                                          << ran << "\n';\n-- */\ncreate table zz_after (x int);\n";
  const auto refused = call("restore_database", restore_args("my", R"({"database":")" + target + R"("})", script));
  ASSERT_FALSE(refused.ok) << refused.json;
  EXPECT_NE(refused.json.find("Line 5 of mixed.sql holds a client command, which the client refused to run; the "
                              "restore stopped there. The statements before that line have run and their changes "
                              "stay in " +
                              target + "."),
            std::string::npos)
      << refused.json;
  EXPECT_NE(refused.json.find("Remove the line from the file, then restore it again."), std::string::npos);
  EXPECT_EQ(sql("select group_concat(table_name) from information_schema.tables where table_schema = '" + target +
                "'"),
            "zz_before");
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// ---- a server that stops answering mid-run ----
//
// The server is a spare one of the test services, stopped with SIGSTOP:
// the run ends by itself once the tool has been silent for the watch's
// limit and a new connection gets no answer, with the tool gone and no
// backup file left; a tool that only waits on a busy server (a lock) runs
// to its end.

using Clock = std::chrono::steady_clock;

// The watch's limit in these tests, which follows the connect time-out of
// their connections (also the probe's own bound).
constexpr auto kSilence = 3s;
constexpr std::uint32_t kConnectTimeout = 3;
// Silence, probe, grace and a loaded machine.
constexpr auto kEndsWithin = 15s;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The state letter of /proc/PID/stat ('T' when stopped); 0 when gone.
char process_state(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// The running processes whose command line holds both `mark` and `also`.
std::vector<pid_t> processes_with(const std::string& mark, const std::string& also) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const char state = process_state((entry.path() / "stat").string());
    if (state == 0 || state == 'Z') continue;
    if (text.str().find(mark) != std::string::npos && text.str().find(also) != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// A shell command run in the background, killed with the object.
class Background {
 public:
  explicit Background(const std::string& command) {
    std::string sh = "/bin/sh", flag = "-c", text = command;
    char* argv[] = {sh.data(), flag.data(), text.data(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

struct Engine {
  const char* name;
  const char* script_variable;
  EngineKind kind;
  const char* user;
  // The tools' command lines hold this; the test's own clients do not.
  const char* tool_mark;
  // The backup's options beyond the database: the MariaDB dump locks its
  // tables only outside one transaction.
  const char* backup_options;
};

void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.name; }

const Engine kSpareEngines[] = {
    {"PostgreSQL", "CV_PG_SPARE", EngineKind::postgres, "postgres", "application_name='Corvalith", ""},
    {"MariaDB", "CV_MARIADB_SPARE", EngineKind::mariadb, "cv_spare", "--defaults-extra-file=/dev/fd/3",
     R"(,"single_transaction":false)"},
};

class ToolSilence : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const Engine& engine = GetParam();
    if (env_or(engine.script_variable).empty()) {
      if (env_or("CI") == "true") FAIL() << engine.script_variable << " is not set";
      GTEST_SKIP() << engine.script_variable << " is not set (run through scripts/services.sh)";
    }
    start_spare();
    ASSERT_GT(port_, 0) << "the spare " << engine.name << " server did not start";
    pg_ = engine.kind == EngineKind::postgres;
    database_ = "silence_" + std::to_string(::getpid());
    if (pg_) {
      sql("postgres", "create database " + database_);
      sql(database_, "create table t (id int primary key, v text); insert into t select g, 'row ' || g from generate_series(1, 100) g");
    } else {
      sql("", "create database " + database_ + "; create table " + database_ +
                  ".t (id int primary key, v varchar(20)) engine=InnoDB; insert into " + database_ +
                  ".t values (1, 'row 1'), (50, 'row 50')");
    }
    ASSERT_EQ(sql(database_, "select count(*) from t").empty(), false);

    ConnectionDraft draft;
    draft.name = engine.name;
    draft.config.engine = engine.kind;
    draft.config.host = "127.0.0.1";
    draft.config.port = port_;
    draft.config.database = pg_ ? database_ : "";
    draft.config.username = engine.user;
    draft.config.ssl_mode = SslMode::disable;
    draft.config.connect_timeout_secs = kConnectTimeout;
    auto saved = db_.commands.fixture.state->store()->insert_connection(draft, false, {});
    ASSERT_TRUE(saved) << saved.error().message;
    connection_id_ = saved->id;
    session_ = db_.open(saved->id);
    ASSERT_FALSE(session_.empty());
    ASSERT_TRUE(db_.commands.fixture.state->store()->update_settings(
        [](Settings& s) { s.confirm_destructive = false; }));
  }
  void TearDown() override {
    thaw();
    if (!dir_.empty()) {
      (void)std::system(("bash \"$" + std::string(GetParam().script_variable) + "\" stop '" + dir_ +
                         "' >/dev/null")
                            .c_str());
    }
  }

  void start_spare() {
    const std::string out =
        shell("bash \"$" + std::string(GetParam().script_variable) + "\" start");
    std::istringstream words(out);
    int port = 0;
    words >> dir_ >> port;
    port_ = static_cast<std::uint16_t>(port);
  }

  // The client command line for `database` (none: the server's default).
  std::string client(const std::string& database) const {
    if (pg_) {
      return "PGPASSWORD= psql -X -q -t -A -h 127.0.0.1 -p " + std::to_string(port_) +
             " -U postgres -d " + (database.empty() ? std::string("postgres") : database);
    }
    return "mariadb --no-defaults -N -B -h 127.0.0.1 -P " + std::to_string(port_) +
           " -u cv_spare " + database;
  }
  std::string sql(const std::string& database, const std::string& text) {
    return shell(client(database) + (pg_ ? " -c " : " -e ") + shell_quote(text) + " 2>&1");
  }

  // Holds a lock on t that the tools wait for, for `seconds`.
  std::unique_ptr<Background> hold_lock(int seconds) {
    return hold(pg_ ? "begin; lock table t in access exclusive mode; select pg_sleep(" + std::to_string(seconds) + ")"
                    : "lock tables t write; select sleep(" + std::to_string(seconds) + ")",
                "'t'");
  }
  // Runs `text`, which takes a lock (on PostgreSQL one of `mode` on the
  // relation `relation`, given as a literal) and then sleeps.
  std::unique_ptr<Background> hold(const std::string& text, const std::string& relation,
                                   const std::string& mode = "AccessExclusiveLock") {
    auto holder = std::make_unique<Background>(client(database_) + (pg_ ? " -c " : " -e ") + shell_quote(text) +
                                               " >/dev/null 2>&1");
    // Seen held before anything else runs.
    const std::string held =
        pg_ ? "select count(*) from pg_locks where mode = '" + mode + "' and relation = " + relation +
                  "::regclass and granted"
            : "select count(*) from information_schema.processlist where info like 'select sleep%'";
    for (int i = 0; i < 200 && sql(database_, held) != "1"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sql(database_, held), "1") << "the lock was not taken";
    return holder;
  }

  // Ends what an earlier case left on the server: its lock's holder (a
  // killed client's sleep) and a stopped tool's session still waiting on
  // that lock, which the server notices only later on a loaded machine.
  void end_earlier_sessions() {
    const std::string ended =
        pg_ ? "select count(pg_terminate_backend(pid)) from pg_stat_activity where pid <> pg_backend_pid() and "
              "datname = current_database() and (wait_event_type = 'Lock' or query like 'begin; lock table%')"
            : "select count(*) from information_schema.processlist where id <> connection_id() and "
              "(state like 'Waiting for table%' or info like 'select sleep%')";
    if (pg_) {
      (void)sql(database_, ended);
      return;
    }
    for (int i = 0; i < 100 && sql(database_, ended) != "0"; ++i) {
      (void)sql(database_,
                "begin not atomic for s in (select id from information_schema.processlist where id <> "
                "connection_id() and (state like 'Waiting for table%' or info like 'select sleep%')) do "
                "execute immediate concat('kill ', s.id); end for; end");
      std::this_thread::sleep_for(50ms);
    }
  }

  // The tools' server sessions that wait on a lock now, each by what no
  // other session carries: on PostgreSQL its run's mark, on MariaDB its
  // connection id, which the server never gives twice.
  std::set<std::string> waiting_tool_sessions() {
    const std::string waiting =
        pg_ ? "select application_name from pg_stat_activity where wait_event_type = 'Lock' and "
              "(application_name like 'Corvalith backup %' or application_name like 'Corvalith restore %')"
            : "select id from information_schema.processlist where state like 'Waiting for table%'";
    std::set<std::string> sessions;
    std::istringstream lines(sql(database_, waiting));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) sessions.insert(line);
    }
    return sessions;
  }

  // Waits until a tool waits on the lock of hold_lock: one of a session not
  // among `earlier`, those that waited before this run began (on a loaded
  // machine a stopped tool's session may still wait until the server
  // notices its client went).
  void wait_for_the_tool(const std::set<std::string>& earlier) {
    const auto waits = [&] {
      for (const std::string& session : waiting_tool_sessions()) {
        if (!earlier.contains(session)) return true;
      }
      return false;
    };
    for (int i = 0; i < 500 && !waits(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(waits()) << "no tool waited on the lock";
  }

  // Stops the server's every process (PostgreSQL: the postmaster and its
  // children; MariaDB: its one process), once each is seen stopped.
  void freeze() {
    std::vector<pid_t> pids;
    if (pg_) {
      std::ifstream lock(dir_ + "/data/postmaster.pid");
      pid_t postmaster = 0;
      lock >> postmaster;
      ASSERT_GT(postmaster, 0);
      pids.push_back(postmaster);
      std::istringstream children(shell("pgrep -P " + std::to_string(postmaster)));
      for (pid_t child = 0; children >> child;) pids.push_back(child);
    } else {
      std::ifstream pid_file(dir_ + "/mysqld.pid");
      pid_t pid = 0;
      pid_file >> pid;
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      if (::kill(pid, SIGSTOP) == 0) frozen_.push_back(pid);
    }
    ASSERT_TRUE(cv::testing::wait_all_threads_stopped(frozen_)) << "the server did not stop";
  }
  void thaw() {
    for (pid_t pid : frozen_) (void)::kill(pid, SIGCONT);
    frozen_.clear();
  }

  // Stops the server under the running `call`, then cancels job `job`
  // (none: no cancel); the outcome, with the server running again, and how
  // long it took after the cancel (or the stop).
  std::pair<CommandOutcome, Clock::duration> stop_under(std::future<CommandOutcome>& call, const char* job) {
    freeze();
    const Clock::time_point from = Clock::now();
    if (job != nullptr) {
      EXPECT_EQ(db_.commands.call("cancel_transfer", fmt::format(R"({{"jobId":"{}"}})", job)).json, "true");
    }
    if (call.wait_for(kEndsWithin + 30s) != std::future_status::ready) {
      ADD_FAILURE() << "the run never ended";
      thaw();
    }
    CommandOutcome outcome = call.get();
    const Clock::duration took = Clock::now() - from;
    thaw();
    return {std::move(outcome), took};
  }

  // The outcome of `call`, begun on the stopped server, with the server
  // running again, and how long it took after `cancelled`.
  std::pair<CommandOutcome, Clock::duration> end_of(std::future<CommandOutcome>& call, Clock::time_point cancelled) {
    if (call.wait_for(kEndsWithin + 30s) != std::future_status::ready) {
      ADD_FAILURE() << "the run never ended";
      thaw();
    }
    CommandOutcome outcome = call.get();
    const Clock::duration took = Clock::now() - cancelled;
    thaw();
    return {std::move(outcome), took};
  }

  // A restore's cancel that came before its tool: answered at once, and
  // the tool never ran.
  void expect_cancelled_before_the_tool(const CommandOutcome& outcome, Clock::duration took) {
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find("nothing was restored"), std::string::npos) << outcome.json;
    EXPECT_LT(took, 1500ms) << outcome.json;
    EXPECT_TRUE(tool_processes().empty()) << "the tool ran";
  }

  std::string backup_args(const std::filesystem::path& path) const { return backup_args(path, session_); }
  std::string backup_args(const std::filesystem::path& path, const std::string& session) const {
    return R"({"sessionId":")" + session + R"(","options":{"format":"plain","database":")" +
           database_ + R"(")" + GetParam().backup_options + R"(},"path":)" +
           SqliteCommands::quoted(path.string()) + R"(,"jobId":"b"})";
  }
  std::string restore_args(const std::filesystem::path& path) const { return restore_args(path, database_); }
  std::string restore_args(const std::filesystem::path& path, const std::string& database) const {
    return R"({"sessionId":")" + session_ + R"(","options":{"format":"plain","database":")" +
           database + R"("},"path":)" + SqliteCommands::quoted(path.string()) +
           R"(,"jobId":"r","confirmation":null})";
  }

  // Runs the command while the tool waits on the lock and the server is
  // stopped under it; the outcome and how long it took after the stop.
  std::pair<CommandOutcome, Clock::duration> call_then_freeze(std::string_view name,
                                                              const std::string& args) {
    const std::set<std::string> earlier = waiting_tool_sessions();
    auto call = std::async(std::launch::async, [&] { return db_.commands.call(name, args); });
    wait_for_the_tool(earlier);
    freeze();
    const Clock::time_point stopped = Clock::now();
    if (call.wait_for(kEndsWithin + 30s) != std::future_status::ready) {
      ADD_FAILURE() << "the run never ended";
      thaw();
    }
    CommandOutcome outcome = call.get();
    return {std::move(outcome), Clock::now() - stopped};
  }

  void expect_ended_for_silence(const CommandOutcome& outcome, Clock::duration took,
                                std::string_view tool) {
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("\"kind\":\"timeout\""), std::string::npos) << outcome.json;
    // The words give the silence there was: the watch's span and the probe.
    const std::string lead = fmt::format("The server stopped answering: {} made no progress for ", tool);
    const std::size_t at = outcome.json.find(lead);
    ASSERT_NE(at, std::string::npos) << outcome.json;
    EXPECT_GE(std::stoi(outcome.json.substr(at + lead.size())), static_cast<int>(kSilence.count())) << outcome.json;
    EXPECT_GE(took, kSilence);
    EXPECT_LT(took, kEndsWithin);
    EXPECT_TRUE(tool_processes().empty()) << "the tool still runs";
  }

  // Runs `name` with a statement time-out of 3 s while hold_lock holds the
  // table: it ends at that time-out, told as `who`'s wait on the table
  // (then `after`), with no tool left. Its outcome.
  CommandOutcome expect_held_table_stop(std::string_view name, const std::string& args, std::string_view who,
                                        std::string_view after) {
    return expect_held_stop(name, args, who, fmt::format("the table {}.t", pg_ ? "public" : database_), after);
  }
  // The same for a lock on `held`, as the words name it.
  CommandOutcome expect_held_stop(std::string_view name, const std::string& args, std::string_view who,
                                  const std::string& held, std::string_view after) {
    constexpr std::uint32_t kStatement = 3;
    EXPECT_TRUE(
        db_.commands.fixture.state->store()->update_settings([](Settings& s) { s.timeout_secs = kStatement; }));
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async, [&] { return db_.commands.call(name, args); });
    const bool ended = call.wait_for(40s) == std::future_status::ready;
    if (!ended) {
      ADD_FAILURE() << name << " waited on the held table";
      end_earlier_sessions();
    }
    CommandOutcome outcome = call.get();
    const auto took = Clock::now() - start;
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("\"kind\":\"timeout\""), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find(fmt::format("{} waited longer than 3 s for {}, which another session "
                                            "holds, and was stopped.{}",
                                            who, held, after)),
              std::string::npos)
        << outcome.json;
    EXPECT_GE(took, std::chrono::seconds(kStatement));
    EXPECT_LT(took, std::chrono::seconds(kStatement) + 6s);
    EXPECT_TRUE(tool_processes().empty()) << "the tool still runs";
    return outcome;
  }

  // The saved connection's tools and watches reach the server through
  // `port` (a relay) from now on; the open session stays as it is.
  void route_through(std::uint16_t port) {
    auto saved = db_.commands.fixture.state->store()->get_connection(connection_id_);
    ASSERT_TRUE(saved) << saved.error().message;
    ConnectionDraft draft;
    draft.id = saved->id;
    draft.name = saved->name;
    draft.config = saved->config;
    draft.config.port = port;
    ASSERT_TRUE(db_.commands.fixture.state->store()->insert_connection(draft, false, {}));
  }

  // A session of a new saved connection reaching the server through
  // `port` (a relay), named after the engine and `suffix`.
  std::string open_through(std::uint16_t port, std::string_view suffix, std::uint32_t connect_timeout_secs) {
    ConnectionDraft draft;
    draft.name = fmt::format("{} {}", GetParam().name, suffix);
    draft.config.engine = GetParam().kind;
    draft.config.host = "127.0.0.1";
    draft.config.port = port;
    draft.config.database = pg_ ? database_ : "";
    draft.config.username = GetParam().user;
    draft.config.ssl_mode = SslMode::disable;
    draft.config.connect_timeout_secs = connect_timeout_secs;
    auto saved = db_.commands.fixture.state->store()->insert_connection(draft, false, {});
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? db_.open(saved->id) : std::string();
  }

  // The tools run for this test's database.
  std::vector<pid_t> tool_processes() const { return processes_with(GetParam().tool_mark, database_); }

  SqliteCommands db_;
  std::string dir_;
  std::uint16_t port_ = 0;
  bool pg_ = true;
  std::string database_;
  std::string connection_id_;
  std::string session_;
  std::vector<pid_t> frozen_;
};

TEST_P(ToolSilence, ABackupWhoseServerStopsEndsWithNoFileLeft) {
  const auto lock = hold_lock(60);
  const auto folder = db_.commands.fixture.folder.path();
  const auto path = folder / "silent.sql";
  const auto [outcome, took] = call_then_freeze("backup_database", backup_args(path));
  expect_ended_for_silence(outcome, took, GetParam().kind == EngineKind::postgres ? "pg_dump" : "mysqldump");
  EXPECT_NE(outcome.json.find("The partial file was removed."), std::string::npos) << outcome.json;
  EXPECT_FALSE(std::filesystem::exists(path));
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("silent.sql")) << entry.path();
  }
}

TEST_P(ToolSilence, ARestoreWhoseServerStopsEnds) {
  const auto path = db_.commands.fixture.folder.path() / "insert.sql";
  std::ofstream(path) << "insert into t values (1000, 'late');\n";
  const auto lock = hold_lock(60);
  const auto [outcome, took] = call_then_freeze("restore_database", restore_args(path));
  expect_ended_for_silence(outcome, took, GetParam().kind == EngineKind::postgres ? "psql" : "mysql");
  EXPECT_NE(outcome.json.find("Objects restored before that stay."), std::string::npos) << outcome.json;
  // Its session could not be ended on a server that does not answer.
  EXPECT_NE(outcome.json.find("Its work on the server may still run until the server ends it."), std::string::npos)
      << outcome.json;
}

// A restore begun on a server that has stopped waits for it no longer than
// any connect does, also on the connections a restore before it left open:
// the connect time-out and the grace.
TEST_P(ToolSilence, ARestoreOnAStoppedServerEndsWithinTheConnectTimeOut) {
  const auto first = db_.commands.fixture.folder.path() / "first.sql";
  std::ofstream(first) << "insert into t select * from t where 1 = 0;\n";
  db_.ok("restore_database", restore_args(first));
  const auto path = db_.commands.fixture.folder.path() / "insert.sql";
  std::ofstream(path) << "insert into t values (1000, 'late');\n";
  freeze();
  const Clock::time_point start = Clock::now();
  auto call = std::async(std::launch::async,
                         [&] { return db_.commands.call("restore_database", restore_args(path)); });
  if (call.wait_for(kEndsWithin + 60s) != std::future_status::ready) {
    ADD_FAILURE() << "the restore never ended";
    thaw();
  }
  const CommandOutcome outcome = call.get();
  const Clock::duration took = Clock::now() - start;
  EXPECT_FALSE(outcome.ok) << outcome.json;
  // Said as the restore's step that got no answer.
  EXPECT_NE(outcome.json.find("The restore could not ask the server whether the database " + database_ + " exists: "),
            std::string::npos)
      << outcome.json;
  EXPECT_NE(outcome.json.find("Nothing was restored."), std::string::npos) << outcome.json;
  EXPECT_LT(took, std::chrono::seconds(kConnectTimeout) + 6s) << outcome.json;
  EXPECT_TRUE(tool_processes().empty()) << "the tool still runs";
  thaw();
  EXPECT_EQ(sql(database_, "select count(*) from t where id = 1000"), "0");
}

// A restore begun on a server that has stopped is a job from its first
// moment: its cancel answers at once and ends the look at the catalogue
// that comes before the tool, on a connection still to be opened or on one
// a restore before it left open, and nothing is restored.
TEST_P(ToolSilence, ARestoreBegunOnAStoppedServerEndsAtTheCancel) {
  const auto first = db_.commands.fixture.folder.path() / "first.sql";
  std::ofstream(first) << "insert into t select * from t where 1 = 0;\n";
  const auto path = db_.commands.fixture.folder.path() / "insert.sql";
  std::ofstream(path) << "insert into t values (1000, 'late');\n";
  const std::string made = database_ + "_made";
  struct Case {
    const char* name;
    std::string database;
    bool after_a_restore;
  };
  const Case cases[] = {
      {"into a new database", made, false},
      {"into the database that stands", database_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.after_a_restore) db_.ok("restore_database", restore_args(first));
    freeze();
    auto call = std::async(std::launch::async, [&] {
      return db_.commands.call("restore_database", restore_args(path, c.database));
    });
    const Clock::time_point asked = Clock::now();
    Clock::time_point cancelled = asked;
    bool answered = false;
    while (!answered && Clock::now() - asked < 1s) {
      cancelled = Clock::now();
      answered = db_.commands.call("cancel_transfer", R"({"jobId":"r"})").json == "true";
      if (!answered) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(answered) << "the restore's job was not there at once";
    const auto [outcome, took] = end_of(call, cancelled);
    expect_cancelled_before_the_tool(outcome, took);
  }
  EXPECT_EQ(sql(database_, "select count(*) from t where id = 1000"), "0");
  const std::string exists =
      pg_ ? "select count(*) from pg_database where datname = '" + made + "'"
          : "select count(*) from information_schema.schemata where schema_name = '" + made + "'";
  EXPECT_EQ(sql("", exists), "0");
}

// A data compare begun on a server that has stopped ends at its cancel,
// not at the end of the connect time-out of the sessions it opens.
// A compare whose server stops while its look at a table waits on a lock
// ends at the statement time-out the user set and its grace, in words that
// name that time-out, not at the explorer's own bound.
TEST_P(ToolSilence, ADataCompareWhoseServerStopsWhileItLooksAtATableEndsAtTheStatementTimeOut) {
  if (!pg_) GTEST_SKIP() << "MariaDB's catalogue does not wait on a table held for writing";
  constexpr std::uint32_t kStatement = 5;
  ASSERT_TRUE(db_.commands.fixture.state->store()->update_settings([](Settings& s) { s.timeout_secs = kStatement; }));
  const std::string side = fmt::format(R"({{"connection_id":"{}","database":"{}","schema":"public","table":"t"}})",
                                       connection_id_, database_);
  const auto lock = hold_lock(60);
  const Clock::time_point started = Clock::now();
  auto call = std::async(std::launch::async, [&] {
    return db_.commands.call("data_compare",
                             fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"c"}})", side, side));
  });
  const std::string waiting = "select count(*) from pg_stat_activity where wait_event_type = 'Lock'";
  for (int i = 0; i < 250 && sql(database_, waiting) == "0"; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(sql(database_, waiting), "0") << "the compare never waited on the lock";
  freeze();
  const auto [outcome, took] = end_of(call, started);
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("\"kind\":\"timeout\""), std::string::npos) << outcome.json;
  EXPECT_NE(outcome.json.find(fmt::format("within the statement timeout of {} s", kStatement)), std::string::npos)
      << outcome.json;
  EXPECT_GE(took, std::chrono::seconds(kStatement));
  // Past the time-out the compare tries, for up to 3 s, to end the sessions
  // it left on the server from a new connection.
  EXPECT_LT(took, std::chrono::seconds(kStatement) + 4s + 3s) << outcome.json;
}

TEST_P(ToolSilence, ADataCompareBegunOnAStoppedServerEndsAtTheCancel) {
  const std::string side = fmt::format(R"({{"connection_id":"{}","database":"{}","schema":{},"table":"t"}})",
                                       connection_id_, database_, pg_ ? R"("public")" : "null");
  freeze();
  auto call = std::async(std::launch::async, [&] {
    return db_.commands.call("data_compare",
                             fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"c"}})", side, side));
  });
  std::this_thread::sleep_for(300ms);
  const Clock::time_point cancelled = Clock::now();
  EXPECT_EQ(db_.commands.call("cancel_transfer", R"({"jobId":"c"})").json, "true");
  const auto [outcome, took] = end_of(call, cancelled);
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos) << outcome.json;
  EXPECT_LT(took, 1500ms) << outcome.json;
}

// A tool whose server stops is ended within about one connect time-out of
// the stop: a few seconds of silence, then a probe with the whole connect
// time-out (a server slow to accept is not taken for stopped).
TEST_P(ToolSilence, ABackupWhoseServerStopsEndsWithinTheConnectTimeOut) {
  constexpr std::uint32_t kLongConnect = 8;
  const std::string session = open_through(port_, "slow", kLongConnect);
  ASSERT_FALSE(session.empty());
  const auto lock = hold_lock(60);
  const auto path = db_.commands.fixture.folder.path() / "slow.sql";
  const auto [outcome, took] = call_then_freeze("backup_database", backup_args(path, session));
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("\"kind\":\"timeout\""), std::string::npos) << outcome.json;
  EXPECT_NE(outcome.json.find("made no progress for "), std::string::npos) << outcome.json;
  EXPECT_GE(took, std::chrono::seconds(kLongConnect));
  EXPECT_LT(took, std::chrono::seconds(kLongConnect) + 5s) << outcome.json;
  EXPECT_TRUE(tool_processes().empty()) << "the tool still runs";
}

// A cancel of a run whose server has stopped ends the run at once: the try
// to end the tool's server sessions, which the stopped server cannot
// answer, goes on by itself within its own bound, and the run says its
// work may still run.
TEST_P(ToolSilence, ACancelOnAStoppedServerEndsTheRunAtOnce) {
  const auto path = db_.commands.fixture.folder.path() / "insert.sql";
  std::ofstream(path) << "insert into t values (1000, 'late');\n";
  struct Case {
    const char* command;
    std::string args;
    const char* job;
  };
  const Case cases[] = {
      {"backup_database", backup_args(db_.commands.fixture.folder.path() / "cancelled.sql"), "b"},
      {"restore_database", restore_args(path), "r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    end_earlier_sessions();
    const auto lock = hold_lock(60);
    const std::set<std::string> earlier = waiting_tool_sessions();
    auto call = std::async(std::launch::async, [&] { return db_.commands.call(c.command, c.args); });
    ASSERT_NO_FATAL_FAILURE(wait_for_the_tool(earlier));
    const auto [outcome, took] = stop_under(call, c.job);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos) << outcome.json;
    // Under the try's own bound (the connect time-out), which a cancel
    // that waited for it would reach; a loaded machine's second allowed.
    EXPECT_LT(took, std::chrono::seconds(kConnectTimeout) - 500ms) << outcome.json;
    EXPECT_TRUE(tool_processes().empty()) << "the tool still runs";
  }
}

// Before its tool, a restore reads how the server takes a backslash (and
// on PostgreSQL what the script reaches there) on connections of its own:
// a cancel while such a connection waits on a server that no longer
// answers ends the restore at once, not at the end of the connect
// time-out.
TEST_P(ToolSilence, ACancelWhileTheRestoreConnectsForItsLooksEndsItAtOnce) {
  cv::testing::LatencyProxy relay("127.0.0.1", port_, 0ms);
  const std::string session = open_through(relay.port(), "looks", kConnectTimeout);
  ASSERT_FALSE(session.empty());
  const auto path = db_.commands.fixture.folder.path() / "looks.sql";
  const auto args = [&](const char* job) {
    return R"({"sessionId":")" + session + R"(","options":{"format":"plain","database":")" + database_ +
           R"("},"path":)" + SqliteCommands::quoted(path.string()) + R"(,"jobId":")" + job +
           R"(","confirmation":null})";
  };
  // A first restore opens every connection the session itself keeps, so
  // that the next one's first sign-in is a look's.
  std::ofstream(path) << "insert into t values (999, 'first');\n";
  ASSERT_TRUE(db_.commands.call("restore_database", args("warm")).ok);
  std::ofstream(path, std::ios::trunc) << "insert into t values (1000, 'late');\n";
  const std::size_t before = relay.openings().size();
  // From the next sign-in on nothing passes: the look's connect waits.
  relay.stall_all_when_sent(GetParam().user);
  auto call = std::async(std::launch::async, [&] { return db_.commands.call("restore_database", args("looks")); });
  const Clock::time_point asked = Clock::now();
  while (relay.openings().size() == before && Clock::now() - asked < 10s) std::this_thread::sleep_for(10ms);
  ASSERT_GT(relay.openings().size(), before) << "the restore opened no connection of its own";
  std::this_thread::sleep_for(300ms);
  const Clock::time_point cancelled = Clock::now();
  EXPECT_EQ(db_.commands.call("cancel_transfer", R"({"jobId":"looks"})").json, "true");
  const auto [outcome, took] = end_of(call, cancelled);
  expect_cancelled_before_the_tool(outcome, took);
  EXPECT_EQ(sql(database_, "select count(*) from t where id = 1000"), "0");
}

// A restore into a database it creates first, whose CREATE DATABASE waits
// on a lock another session holds when the server stops under it: the
// cancel ends that step at once, and without one the step ends within one
// statement time-out; nothing of the database is left once the server runs
// again.
bool becomes(const std::function<std::string()>& look, const std::string& want);

class CreateStepStopped : public ToolSilence {
 protected:
  void SetUp() override {
    ToolSilence::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    made_ = database_ + "_made";
    ASSERT_TRUE(db_.commands.fixture.state->store()->update_settings(
        [](Settings& s) { s.timeout_secs = kStatementTimeout; }));
    script_ = db_.commands.fixture.folder.path() / "made.sql";
    std::ofstream(script_) << "create table made_t (id int);\n";
  }

  std::string args() const {
    return R"({"sessionId":")" + session_ + R"(","options":{"format":"plain","database":")" + made_ +
           R"("},"path":)" + SqliteCommands::quoted(script_.string()) + R"(,"jobId":"r","confirmation":null})";
  }

  // Holds what CREATE DATABASE must wait for: PostgreSQL's share lock on
  // the template, MariaDB's backup lock.
  std::unique_ptr<Background> block_create() {
    const std::string text = pg_ ? "begin; comment on database template1 is 'held'; select pg_sleep(120)"
                                 : "flush tables with read lock; select sleep(120)";
    auto holder = std::make_unique<Background>(client("") + (pg_ ? " -c " : " -e ") + shell_quote(text) +
                                               " >/dev/null 2>&1");
    const std::string held =
        pg_ ? "select count(*) from pg_locks where locktype = 'object' and classid = 'pg_database'::regclass "
              "and mode = 'ShareUpdateExclusiveLock' and granted"
            : "select count(*) from information_schema.processlist where info like 'select sleep(120)%'";
    for (int i = 0; i < 250 && sql("", held) != "1"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sql("", held), "1") << "the lock was not taken";
    return holder;
  }
  void wait_for_the_create() {
    const std::string waiting =
        pg_ ? "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and query ilike 'create database%'"
            : "select count(*) from information_schema.processlist where info like 'create database%'";
    for (int i = 0; i < 750 && sql("", waiting) != "1"; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sql("", waiting), "1") << "the restore's CREATE DATABASE did not wait on the lock";
  }
  // Once the server runs again and the lock is gone, the database does not
  // come into being.
  void expect_no_database_made() {
    const std::string holders =
        pg_ ? "select pid from pg_stat_activity where query like 'begin; comment on%'"
            : "select id from information_schema.processlist where info like 'select sleep(120)%'";
    std::istringstream ids(sql("", holders));
    for (std::string id; ids >> id;) {
      (void)sql("", pg_ ? "select pg_terminate_backend(" + id + ")" : "kill " + id);
    }
    ASSERT_TRUE(becomes([&] { return sql("", holders); }, "")) << "the lock was not let go";
    const std::string exists =
        pg_ ? "select count(*) from pg_database where datname = '" + made_ + "'"
            : "select count(*) from information_schema.schemata where schema_name = '" + made_ + "'";
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(sql("", exists), "0") << "the database was made after all";
      std::this_thread::sleep_for(200ms);
    }
  }

  static constexpr std::uint32_t kStatementTimeout = 3;
  std::string made_;
  std::filesystem::path script_;
};

TEST_P(CreateStepStopped, ACancelEndsTheRestoreAtOnce) {
  const auto lock = block_create();
  auto call = std::async(std::launch::async, [&] { return db_.commands.call("restore_database", args()); });
  ASSERT_NO_FATAL_FAILURE(wait_for_the_create());
  const auto [outcome, took] = stop_under(call, "r");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos) << outcome.json;
  EXPECT_NE(outcome.json.find("The restore was cancelled before the database " + made_ +
                              " was created; nothing was restored."),
            std::string::npos)
      << outcome.json;
  EXPECT_LT(took, 1500ms) << outcome.json;
  EXPECT_TRUE(tool_processes().empty()) << "the tool ran";
  expect_no_database_made();
}

TEST_P(CreateStepStopped, WithoutACancelTheStepEndsWithinTheStatementTimeOut) {
  const auto lock = block_create();
  auto call = std::async(std::launch::async, [&] { return db_.commands.call("restore_database", args()); });
  ASSERT_NO_FATAL_FAILURE(wait_for_the_create());
  const auto [outcome, took] = stop_under(call, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("\"kind\":\"timeout\""), std::string::npos) << outcome.json;
  EXPECT_NE(outcome.json.find("within the statement timeout of 3 s"), std::string::npos) << outcome.json;
  // The time-out, its grace and the stop of the statement, once, with a
  // second for a loaded machine: well short of a second time-out's wait.
  EXPECT_LT(took, std::chrono::seconds(kStatementTimeout) + 3500ms) << outcome.json;
  EXPECT_TRUE(tool_processes().empty()) << "the tool ran";
  expect_no_database_made();
}

// A CREATE DATABASE held by a lock until the statement time-out is told
// as the restore's step that got no answer, with advice for a restore.
TEST_P(CreateStepStopped, ACreateHeldPastTheStatementTimeOutSaysTheRestoreWaited) {
  const auto lock = block_create();
  const Clock::time_point start = Clock::now();
  const CommandOutcome outcome = db_.commands.call("restore_database", args());
  const Clock::duration took = Clock::now() - start;
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("\"kind\":\"timeout\""), std::string::npos) << outcome.json;
  EXPECT_NE(outcome.json.find("The restore could not create the database " + made_ +
                              ": the server did not finish CREATE DATABASE within the statement timeout of 3 s. "
                              "Nothing was restored."),
            std::string::npos)
      << outcome.json;
  EXPECT_NE(outcome.json.find("Another session may hold a lock"), std::string::npos) << outcome.json;
  EXPECT_EQ(outcome.json.find("Narrow the query"), std::string::npos) << outcome.json;
  EXPECT_LT(took, std::chrono::seconds(kStatementTimeout) + 3500ms) << outcome.json;
  EXPECT_TRUE(tool_processes().empty()) << "the tool ran";
  expect_no_database_made();
}

INSTANTIATE_TEST_SUITE_P(
    RealServers, CreateStepStopped,
    ::testing::ValuesIn(kSpareEngines),
    [](const ::testing::TestParamInfo<Engine>& info) { return std::string(info.param.name); });

// A restore of a script reads the whole of it for what the client would do
// on its own before it runs it; a cancel during that read ends the restore
// at once, not after the read.
TEST_P(ToolSilence, ACancelWhileTheScriptIsReadEndsTheRestoreAtOnce) {
  const auto read_script = [&](const std::filesystem::path& path) {
    return pg_ ? backup::find_psql_command(path.string()).has_value()
               : backup::find_script_findings(path.string(), database_).has_value();
  };
  const auto path = db_.commands.fixture.folder.path() / "long.sql";
  // Twice as long until its read alone takes a while on this build.
  Clock::duration read{};
  for (int lines = 25000; lines <= 3200000 && read < 2s; lines *= 2) {
    {
      std::ofstream out(path);
      const std::string filler(200, 'x');
      for (int id = 1000; id < 1000 + lines; ++id) out << "insert into t values (" << id << ", '" << filler << "');\n";
    }
    const Clock::time_point read_from = Clock::now();
    ASSERT_TRUE(read_script(path));
    read = Clock::now() - read_from;
  }
  ASSERT_GE(read, 2s) << "the script is read too fast to show a cancel during its read";
  auto call = std::async(std::launch::async, [&] { return db_.commands.call("restore_database", restore_args(path)); });
  // The cancel lands as soon as the job is there: before or during the read.
  Clock::time_point cancelled;
  bool answered = false;
  for (int i = 0; i < 1500 && !answered; ++i) {
    cancelled = Clock::now();
    answered = db_.commands.call("cancel_transfer", R"({"jobId":"r"})").json == "true";
    if (!answered) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(answered) << "the restore's job never started";
  ASSERT_EQ(call.wait_for(kEndsWithin + 30s), std::future_status::ready) << "the restore never ended";
  const CommandOutcome outcome = call.get();
  const Clock::duration took = Clock::now() - cancelled;
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos) << outcome.json;
  EXPECT_LT(took, 1500ms) << outcome.json << " (the read alone takes "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(read).count() << " ms)";
  // The tool never ran, so nothing of the script reached the database.
  EXPECT_NE(outcome.json.find("nothing was restored"), std::string::npos) << outcome.json;
  EXPECT_EQ(outcome.json.find("Objects restored before that stay"), std::string::npos) << outcome.json;
  EXPECT_TRUE(tool_processes().empty()) << "the tool ran";
  EXPECT_EQ(sql(database_, "select count(*) from t where id >= 1000"), "0");
}

// A backup begun on a stopped server ends at the connect time-out with a
// next step, also where the dump tool takes no connect time-out of its own
// (the MySQL-family dump tools): the whole wait is the connect time-out and
// a little, not a silence, then a probe with that time-out anew.
TEST_P(ToolSilence, ABackupBegunOnAStoppedServerSaysWhatToCheck) {
  constexpr std::uint32_t kStoppedConnect = 5;
  const std::string session = open_through(port_, "stopped", kStoppedConnect);
  ASSERT_FALSE(session.empty());
  freeze();
  const auto path = db_.commands.fixture.folder.path() / "unanswered.sql";
  const Clock::time_point start = Clock::now();
  auto call = std::async(std::launch::async,
                         [&] { return db_.commands.call("backup_database", backup_args(path, session)); });
  const auto [outcome, took] = end_of(call, start);
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("\"kind\":\"timeout\""), std::string::npos) << outcome.json;
  EXPECT_NE(outcome.json.find(fmt::format("The backup could not connect to 127.0.0.1:{}: the server did not answer "
                                          "within {} s.",
                                          port_, kStoppedConnect)),
            std::string::npos)
      << outcome.json;
  EXPECT_NE(outcome.json.find("Check that the server is running and reachable, then try again."), std::string::npos)
      << outcome.json;
  // The detail keeps what the tool itself said, or that it heard nothing.
  EXPECT_NE(outcome.json.find(pg_ ? "timeout expired" : "mysqldump received nothing from the server"),
            std::string::npos)
      << outcome.json;
  EXPECT_GE(took, std::chrono::seconds(kStoppedConnect)) << outcome.json;
  EXPECT_LT(took, std::chrono::seconds(kStoppedConnect) + 3s) << outcome.json;
  EXPECT_TRUE(tool_processes().empty()) << "the tool still runs";
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A backup that waits on a table another session holds ends at the
// statement time-out the user set, in words that name the table, with no
// file and no tool left.
TEST_P(ToolSilence, ABackupOfAHeldTableEndsAtTheStatementTimeOut) {
  const auto lock = hold_lock(60);
  const auto path = db_.commands.fixture.folder.path() / "held.sql";
  expect_held_table_stop("backup_database", backup_args(path), "The backup", " The partial file was removed.");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A backup whose dump waits on what it reads past the tables it locks
// first (a sequence's last value; the system table of the routines) ends at
// the statement time-out too, naming what is held.
TEST_P(ToolSilence, ABackupWaitingOnASequenceOrTheRoutinesTableEndsAtTheStatementTimeOut) {
  std::unique_ptr<Background> lock;
  std::string held;
  if (pg_) {
    sql(database_, "create sequence s");
    lock = hold("begin; drop sequence s; select pg_sleep(60)", "'s'");
    held = "the sequence public.s";
  } else {
    sql(database_, "create function f() returns int return 1");
    lock = hold("lock tables mysql.proc write; select sleep(60)", "");
    held = "the table mysql.proc";
  }
  const auto path = db_.commands.fixture.folder.path() / "held_past_tables.sql";
  expect_held_stop("backup_database", backup_args(path), "The backup", held, " The partial file was removed.");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A backup whose dump waits on a table of the server's own catalogue that
// another session holds (a fresh session cannot even read the catalogue
// then) ends at the statement time-out naming it, and a cancel ends it at
// once; no tool and no session of the run is left waiting on it.
TEST_P(ToolSilence, ABackupWaitingOnAHeldCatalogueEndsOnTimeAndAtACancel) {
  if (!pg_) GTEST_SKIP() << "the MariaDB dump's reads of its system tables are covered above";
  constexpr std::uint32_t kStatement = 3;
  ASSERT_TRUE(db_.commands.fixture.state->store()->update_settings([](Settings& s) { s.timeout_secs = kStatement; }));
  struct Case {
    const char* catalogue;
    bool cancel;
  };
  for (const Case c : {Case{"pg_proc", false}, Case{"pg_type", false}, Case{"pg_proc", true}}) {
    SCOPED_TRACE(std::string(c.catalogue) + (c.cancel ? " cancelled" : ""));
    const auto folder = db_.commands.fixture.folder.path();
    const auto flag = folder / "held.pid";
    std::filesystem::remove(flag);
    // Every fresh session waits on the catalogue, a look at pg_locks too:
    // the holder tells its server process once it holds it, and that
    // process is ended from here.
    std::ofstream(folder / "hold.sql") << "begin;\nlock table pg_catalog." << c.catalogue
                                       << " in access exclusive mode;\n\\o " << flag.string() + ".part"
                                       << "\nselect pg_backend_pid();\n\\o\n\\! mv " << flag.string() + ".part "
                                       << flag.string() << "\nselect pg_sleep(40);\n";
    auto holder = std::make_unique<Background>("exec env " + client(database_) + " -f " + (folder / "hold.sql").string() +
                                               " >/dev/null 2>&1");
    for (int i = 0; i < 500 && !std::filesystem::exists(flag); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(flag)) << "the catalogue was not taken";
    pid_t backend = 0;
    std::ifstream(flag) >> backend;
    ASSERT_GT(backend, 0);
    const auto release = [&] {
      (void)::kill(backend, SIGTERM);
      holder.reset();
    };
    const auto path = folder / fmt::format("{}{}.sql", c.catalogue, c.cancel ? "_cancelled" : "");
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async, [&] { return db_.commands.call("backup_database", backup_args(path)); });
    if (c.cancel) {
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(db_.commands.call("cancel_transfer", R"({"jobId":"b"})").json, "true");
    }
    const bool ended = call.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the backup waited on the held catalogue";
    if (!ended) release();
    const CommandOutcome outcome = call.get();
    const auto took = Clock::now() - start;
    EXPECT_FALSE(outcome.ok) << outcome.json;
    if (c.cancel) {
      EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos) << outcome.json;
      EXPECT_LT(took, 1500ms + 3s) << outcome.json;
    } else {
      EXPECT_NE(outcome.json.find(fmt::format("The backup waited longer than {} s for the table pg_catalog.{}, which "
                                              "another session holds, and was stopped.",
                                              kStatement, c.catalogue)),
                std::string::npos)
          << outcome.json;
      EXPECT_GE(took, std::chrono::seconds(kStatement));
      EXPECT_LT(took, std::chrono::seconds(kStatement) + 8s) << outcome.json;
    }
    EXPECT_TRUE(tool_processes().empty()) << "the tool still runs";
    // While the catalogue is still held, no server process of the run
    // waits on it (the server shows a wait in the process's title).
    const auto waiting = [&] { return processes_with(" waiting", database_); };
    for (int i = 0; i < 100 && !waiting().empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waiting().empty()) << "a session of the run still waits on the catalogue";
    release();
  }
}

// A backup or restore whose tool's replies trickle through the link (bytes
// keep coming, so the tool is never silent) ends once it has made no
// progress for the statement time-out, with no tool left; the server's
// sessions of the tool wait on it all the while.
TEST_P(ToolSilence, AToolRunThroughATricklingLinkEndsAtTheStatementTimeOut) {
  constexpr std::uint32_t kStatement = 3;
  ASSERT_TRUE(db_.commands.fixture.state->store()->update_settings([](Settings& s) { s.timeout_secs = kStatement; }));
  // A sign-in and a probe's short answer pass at once; past that, a byte
  // each 100 ms.
  cv::testing::LatencyProxy trickle("127.0.0.1", port_, 0ms);
  trickle.trickle(8000, 100ms);
  ASSERT_NO_FATAL_FAILURE(route_through(trickle.port()));
  const auto folder = db_.commands.fixture.folder.path();
  const auto script = folder / "long_reply.sql";
  std::ofstream(script) << "CREATE TABLE before_reply (id int);\n"
                        << "SELECT REPEAT('x', 20000);\n"
                        << "CREATE TABLE after_reply (id int);\n";
  struct Case {
    std::string command;
    std::string args;
    std::string who;
    std::string tool;
    std::string after;
    const char* job;
  };
  std::vector<Case> cases{{"restore_database", restore_args(script), "The restore", pg_ ? "psql" : "mysql",
                           "Objects restored before that stay.", "r"}};
  // The MariaDB dump tool's sessions show to this server (it keeps no
  // connect attributes) by what they run. A row past what a sign-in and the
  // dump's first reads bring.
  sql(database_, pg_ ? "create table long_row as select repeat('x', 20000) as v"
                     : "create table long_row engine=InnoDB as select repeat('x', 20000) as v");
  cases.push_back({"backup_database", backup_args(folder / "trickled.sql"), "The backup", pg_ ? "pg_dump" : "mysqldump",
                   "The partial file was removed.", "b"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async, [&] { return db_.commands.call(c.command, c.args); });
    if (call.wait_for(40s) != std::future_status::ready) {
      ADD_FAILURE() << c.command << " never ended through the trickle";
      db_.commands.call("cancel_transfer", fmt::format(R"({{"jobId":"{}"}})", c.job));
    }
    const CommandOutcome outcome = call.get();
    const auto took = Clock::now() - start;
    EXPECT_FALSE(outcome.ok) << outcome.json;
    EXPECT_NE(outcome.json.find("\"kind\":\"timeout\""), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find(fmt::format("{} made no progress for {} s: the server's replies reached {} too "
                                            "slowly, and it was stopped. {}",
                                            c.who, kStatement, c.tool, c.after)),
              std::string::npos)
        << outcome.json;
    EXPECT_NE(outcome.json.find("Check the network link to the server"), std::string::npos) << outcome.json;
    EXPECT_LT(took, std::chrono::seconds(kStatement) + kEndsWithin);
    EXPECT_TRUE(tool_processes().empty()) << "the tool still runs";
  }
  EXPECT_NE(sql(database_, "select count(*) from after_reply").find("exist"), std::string::npos)
      << "the restore ran on past the trickled reply";
}

// A healthy backup over a slow but steady link runs to its end, whatever
// its format: a compressed archive hardly grows while the rows come in, but
// the tool reads them all the while.
TEST_P(ToolSilence, ABackupOverASlowSteadyLinkRunsToItsEnd) {
  if (!pg_) GTEST_SKIP() << "the MariaDB dump tool's sessions show to this server by their statements only";
  constexpr std::uint32_t kStatement = 3;
  ASSERT_TRUE(db_.commands.fixture.state->store()->update_settings([](Settings& s) { s.timeout_secs = kStatement; }));
  // About 600 KB of rows that compress well, at about 100 KB/s.
  sql(database_, "create table wide as select g as id, repeat('x', 120) || g as v from generate_series(1, 5000) g");
  cv::testing::LatencyProxy slow("127.0.0.1", port_, 0ms);
  slow.trickle(8000, 10ms, 1024);
  ASSERT_NO_FATAL_FAILURE(route_through(slow.port()));
  for (const char* format : {"custom", "plain"}) {
    SCOPED_TRACE(format);
    const auto path = db_.commands.fixture.folder.path() / fmt::format("slow_{}.dump", format);
    const std::string args = R"({"sessionId":")" + session_ + R"(","options":{"format":")" + format +
                             R"(","database":")" + database_ + R"(","tables":["public.wide"]},"path":)" +
                             SqliteCommands::quoted(path.string()) + R"(,"jobId":"b"})";
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async, [&] { return db_.commands.call("backup_database", args); });
    if (call.wait_for(90s) != std::future_status::ready) {
      ADD_FAILURE() << "the backup never ended";
      db_.commands.call("cancel_transfer", R"({"jobId":"b"})");
    }
    const CommandOutcome outcome = call.get();
    ASSERT_TRUE(outcome.ok) << outcome.json;
    // Slow enough that the file alone would have looked still.
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(2 * kStatement));
    EXPECT_GT(std::filesystem::file_size(path), 4000u);
  }
}

// A restore whose statement waits on a table another session holds ends at
// the statement time-out in words that name the table, and its statement
// is gone from the server too: once the lock goes, nothing of it is
// written. Both tools' scripts lift any bound of the session's own.
TEST_P(ToolSilence, ARestoreIntoAHeldTableEndsAtTheStatementTimeOutWithNothingLeftToRun) {
  const auto path = db_.commands.fixture.folder.path() / "held.sql";
  std::ofstream(path) << (pg_ ? "SET lock_timeout = 0;\n" : "SET SESSION lock_wait_timeout = 86400;\n")
                      << "insert into t values (1000, 'late');\n";
  const auto lock = hold_lock(10);
  const CommandOutcome outcome = expect_held_table_stop("restore_database", restore_args(path), "The restore", "");
  EXPECT_NE(outcome.json.find("End that session or wait until it ends"), std::string::npos) << outcome.json;
  EXPECT_EQ(outcome.json.find("may still run"), std::string::npos) << outcome.json;
  // The lock goes; a statement still waiting would write its row now.
  const std::string held = pg_ ? "select count(*) from pg_locks where mode = 'AccessExclusiveLock' and granted"
                               : "select count(*) from information_schema.processlist where info like 'select sleep%'";
  for (int i = 0; i < 300 && sql(database_, held) != "0"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sql(database_, held), "0") << "the lock was never released";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sql(database_, "select count(*) from t where id = 1000"), "0");
}

// A dump that locks its tables together and waits on the second of them
// does not name the first: the MariaDB server does not say which of those
// it waits for, so the words name each.
TEST_P(ToolSilence, ABackupWaitingOnItsSecondTableDoesNotNameTheFirst) {
  sql(database_, "create table t2 (id int primary key)");
  const auto lock = hold(pg_ ? "begin; lock table t2 in access exclusive mode; select pg_sleep(60)"
                             : "lock tables t2 write; select sleep(60)",
                         "'t2'");
  const auto path = db_.commands.fixture.folder.path() / "second.sql";
  expect_held_stop("backup_database", backup_args(path), "The backup",
                   pg_ ? std::string("the table public.t2")
                       : fmt::format("one of the tables {}.t, {}.t2", database_, database_),
                   " The partial file was removed.");
}

// A restore whose statement waits on a row another session holds (an
// uncommitted row of the same key) names the table of that row.
TEST_P(ToolSilence, ARestoreWaitingOnARowNamesItsTable) {
  const auto path = db_.commands.fixture.folder.path() / "row.sql";
  std::ofstream(path) << (pg_ ? "SET lock_timeout = 0;\n" : "SET SESSION innodb_lock_wait_timeout = 3600;\n")
                      << "insert into t values (1000, 'late');\n";
  const auto lock =
      hold(std::string(pg_ ? "begin; insert into t values (1000, 'held'); select pg_sleep(30)"
                           : "begin; insert into t values (1000, 'held'); select sleep(30)"),
           "'t'", "RowExclusiveLock");
  expect_held_stop("restore_database", restore_args(path), "The restore",
                   pg_ ? std::string("a row of the table public.t") : "the table " + database_ + ".t", "");
}

// A restore's statement that has run past the time-out and only then meets
// a row another session holds for a while has not waited that long: the
// wait is counted from its own start, and the restore runs to its end.
TEST_P(ToolSilence, ALongStatementThatMeetsALockOnlyLateIsNotStopped) {
  if (!pg_) GTEST_SKIP() << "a MariaDB statement takes its table lock as it starts, so its wait is its statement";
  constexpr std::uint32_t kStatement = 6;
  ASSERT_TRUE(db_.commands.fixture.state->store()->update_settings([](Settings& s) { s.timeout_secs = kStatement; }));
  const auto path = db_.commands.fixture.folder.path() / "late.sql";
  // The sleep runs before the row is reached, so the statement is silent
  // past the time-out before it waits.
  std::ofstream(path) << "SET lock_timeout = 0;\n"
                      << "UPDATE t SET v = 'late' FROM (SELECT pg_sleep(8)) s WHERE t.id = 1;\n"
                      // A file that only changes values holds no backup.
                      << "INSERT INTO t SELECT * FROM t WHERE false;\n";
  auto call = std::async(std::launch::async, [&] { return db_.commands.call("restore_database", restore_args(path)); });
  const std::string running =
      "select count(*) from pg_stat_activity where query like 'UPDATE t SET v = ''late''%' and pid <> pg_backend_pid()";
  for (int i = 0; i < 600 && sql(database_, running) != "1"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sql(database_, running), "1") << "the restore's statement never ran";
  // Held from now until 3 s into the statement's wait: under the time-out,
  // and across at least one of the watch's looks.
  Background holder(client(database_) + " -c " +
                    shell_quote("begin; select 1 from t where id = 1 for update; select pg_sleep(11)") +
                    " >/dev/null 2>&1");
  ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the restore never ended";
  const CommandOutcome outcome = call.get();
  EXPECT_TRUE(outcome.ok) << outcome.json;
  EXPECT_EQ(sql(database_, "select v from t where id = 1"), "late");
}

// The lock is the busy server's: the dump waits silent for several limits
// while the server answers every probe, and then ends as it should.
TEST_P(ToolSilence, ADumpThatWaitsOnABusyServerIsNotStopped) {
  const auto lock = hold_lock(static_cast<int>(3 * kSilence.count()));
  const auto path = db_.commands.fixture.folder.path() / "waited.sql";
  const Clock::time_point start = Clock::now();
  const CommandOutcome outcome = db_.commands.call("backup_database", backup_args(path));
  ASSERT_TRUE(outcome.ok) << outcome.json;
  EXPECT_GE(Clock::now() - start, 2 * kSilence) << "the dump did not wait on the lock";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("row 50"), std::string::npos);
}

// A server that is only slow to accept a connection (far away, loaded)
// answers the probe within the connect time-out: a restore whose statement
// runs long there is not taken for stopped and runs to its end. The probe,
// asked every few seconds of the silence, is one connection that signs in,
// never the port's probe for another kind of server besides.
TEST_P(ToolSilence, ARestoreOnAServerSlowToAcceptAConnectionRunsOn) {
  cv::testing::LatencyProxy far("127.0.0.1", port_, 600ms);
  const std::string session = open_through(far.port(), "far", 5);
  ASSERT_FALSE(session.empty());
  const auto path = db_.commands.fixture.folder.path() / "long.sql";
  {
    std::ofstream out(path);
    out << "CREATE TABLE before_sleep (id int);\n"
        << (pg_ ? "SELECT pg_sleep(9);\n" : "SELECT SLEEP(9);\n")
        << "CREATE TABLE after_sleep (id int);\n";
  }
  const std::string args = R"({"sessionId":")" + session + R"(","options":{"format":"plain","database":")" +
                           database_ + R"("},"path":)" + SqliteCommands::quoted(path.string()) +
                           R"(,"jobId":"far","confirmation":null})";
  std::future<CommandOutcome> restoring =
      std::async(std::launch::async, [&] { return db_.commands.call("restore_database", args); });
  // The connections opened once the tool's statement runs are the probes'.
  const std::string sleeping =
      pg_ ? "select count(*) from pg_stat_activity where query like 'SELECT pg_sleep(9)%' and pid <> pg_backend_pid()"
          : "select count(*) from information_schema.processlist where info like 'SELECT SLEEP(9)%' and "
            "id <> connection_id()";
  const Clock::time_point started = Clock::now();
  // Before the tool, the restore reads the target's catalogue through the
  // same slow link: a few seconds.
  while (sql(database_, sleeping) != "1" && Clock::now() - started < 30s) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sql(database_, sleeping), "1") << "the tool's statement was not seen running";
  const std::size_t before = far.openings().size();
  const CommandOutcome outcome = restoring.get();
  ASSERT_TRUE(outcome.ok) << outcome.json;
  EXPECT_EQ(sql(database_, "select count(*) from after_sleep"), "0");
  const std::vector<std::string> openings = far.openings();
  for (std::size_t i = before; i < openings.size(); ++i) {
    EXPECT_NE(openings[i].find(GetParam().user), std::string::npos)
        << "connection " << i << " did not sign in: " << ::testing::PrintToString(openings[i]);
  }
  // The statement is silent for several seconds past the first probe's.
  EXPECT_GE(openings.size() - before, 1u) << "the server was never probed";
}

// A server that closes or resets each new connection as it accepts it
// (the open session's own connection goes on) is one the backup or restore
// could not connect to, told at once with the host and port to check, never
// as a lost connection to reconnect.
TEST_P(ToolSilence, AServerThatClosesNewConnectionsAtAcceptIsOneThatCouldNotBeConnectedTo) {
  cv::testing::LatencyProxy relay("127.0.0.1", port_, 0ms);
  const std::string session = open_through(relay.port(), "relayed", kConnectTimeout);
  ASSERT_FALSE(session.empty());
  const auto script = db_.commands.fixture.folder.path() / "closed.sql";
  std::ofstream(script) << "insert into t values (1000, 'closed');\n";
  const auto dump = db_.commands.fixture.folder.path() / "closed_dump.sql";
  struct Case {
    const char* command;
    std::string args;
    const char* who;
  };
  const Case cases[] = {
      {"restore_database",
       R"({"sessionId":")" + session + R"(","options":{"format":"plain","database":")" + database_ +
           R"("},"path":)" + SqliteCommands::quoted(script.string()) + R"(,"jobId":"cr","confirmation":null})",
       "The restore"},
      {"backup_database", backup_args(dump, session), "The backup"},
  };
  for (const auto at_accept : {cv::testing::LatencyProxy::AtAccept::close, cv::testing::LatencyProxy::AtAccept::reset}) {
    relay.at_accept(at_accept);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.command,
                               at_accept == cv::testing::LatencyProxy::AtAccept::close ? "closed" : "reset"));
      const Clock::time_point start = Clock::now();
      const CommandOutcome outcome = db_.commands.call(c.command, c.args);
      const auto took = Clock::now() - start;
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find("\"kind\":\"network\""), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find(fmt::format("\"message\":\"{} could not connect to 127.0.0.1:{}: ", c.who, relay.port())),
                std::string::npos)
          << outcome.json;
      // The MariaDB client words a connection reset at once, and its dump
      // tool one closed at once, as one it could not make.
      if (pg_) {
        EXPECT_NE(outcome.json.find("closed the connection before the sign-in."), std::string::npos) << outcome.json;
      }
      EXPECT_NE(outcome.json.find("Check the host, port and that the server is running and reachable from this "
                                  "machine."),
                std::string::npos)
          << outcome.json;
      EXPECT_EQ(outcome.json.find("Reconnect"), std::string::npos) << outcome.json;
      EXPECT_LT(took, std::chrono::seconds(kConnectTimeout)) << outcome.json;
      EXPECT_FALSE(std::filesystem::exists(dump));
    }
  }
  EXPECT_EQ(sql(database_, "select count(*) from t where id = 1000"), "0");
  // The session's own connection was never lost.
  relay.at_accept(cv::testing::LatencyProxy::AtAccept::pass);
  EXPECT_TRUE(db_.commands.call("run_sql", SqliteCommands::run_args(session, "select 42")).ok);
}

// The same server, met by the browse commands: each opens a connection of
// its own beside the session's, and one closed or reset at accept is one
// that could not be made, naming where, never the session's lost
// connection to reconnect.
TEST_P(ToolSilence, ANewConnectionClosedAtAcceptIsAConnectFailureNamingWhere) {
  cv::testing::LatencyProxy relay("127.0.0.1", port_, 0ms);
  const std::string session = open_through(relay.port(), "relayed", kConnectTimeout);
  ASSERT_FALSE(session.empty());
  const std::string object = fmt::format(R"({{"kind":"table","name":"t","schema":"{}","database":"{}"}})",
                                         pg_ ? "public" : database_, database_);
  const std::string rows = R"("filter":null,"matches":[],"searches":[],"conditions":[],"match_any":false)";
  const std::pair<const char*, std::string> calls[] = {
      {"table_page", fmt::format(R"({{"sessionId":"{}","request":{{"object":{},"sort":null,"offset":0,"limit":10,{}}}}})",
                                 session, object, rows)},
      {"row_count", fmt::format(R"({{"sessionId":"{}","object":{},"rows":{{{}}}}})", session, object, rows)},
      {"table_structure", fmt::format(R"({{"sessionId":"{}","object":{}}})", session, object)},
  };
  for (const auto at_accept : {cv::testing::LatencyProxy::AtAccept::close, cv::testing::LatencyProxy::AtAccept::reset}) {
    relay.at_accept(at_accept);
    for (const auto& [command, args] : calls) {
      SCOPED_TRACE(fmt::format("{}, {}", command,
                               at_accept == cv::testing::LatencyProxy::AtAccept::close ? "closed" : "reset"));
      const CommandOutcome outcome = db_.commands.call(command, args);
      EXPECT_FALSE(outcome.ok) << outcome.json;
      EXPECT_NE(outcome.json.find("\"kind\":\"network\""), std::string::npos) << outcome.json;
      EXPECT_NE(outcome.json.find(fmt::format("\"message\":\"Could not connect to 127.0.0.1:{}: ", relay.port())),
                std::string::npos)
          << outcome.json;
      EXPECT_EQ(outcome.json.find("was lost"), std::string::npos) << outcome.json;
      EXPECT_EQ(outcome.json.find("Reconnect"), std::string::npos) << outcome.json;
    }
  }
  relay.at_accept(cv::testing::LatencyProxy::AtAccept::pass);
  EXPECT_TRUE(db_.commands.call("run_sql", SqliteCommands::run_args(session, "select 42")).ok);
}

INSTANTIATE_TEST_SUITE_P(
    RealServers, ToolSilence,
    ::testing::ValuesIn(kSpareEngines),
    [](const ::testing::TestParamInfo<Engine>& info) { return std::string(info.param.name); });

// How a running restore is stopped: the user's cancel, or the program's end.
enum class Stop { cancel, program_end };

// Stops the restore of job "r" as `stop` says; the program's end stops it as
// the window's close or a signal does.
void stop_restore(const std::shared_ptr<AppState>& state, SqliteCommands& db, Stop stop) {
  if (stop == Stop::cancel) {
    EXPECT_EQ(db.commands.call("cancel_transfer", R"({"jobId":"r"})").json, "true");
  } else {
    (void)CloseGuard(state).stop_jobs(kStopJobsLimit);
  }
}

// Polls the shell command until it prints `want`, for up to 15 s.
bool becomes(const std::function<std::string()>& look, const std::string& want) {
  for (int i = 0; i < 750; ++i) {
    if (look() == want) return true;
    std::this_thread::sleep_for(20ms);
  }
  return look() == want;
}

// A restore stopped while its statement waits on a lock another session
// holds: the statement never runs, not even once the lock goes, and no
// session of the tool is left on the server.
TEST_F(PgBackup, AStoppedRestoreLeavesNoStatementToRunOnTheServer) {
  const auto archive = dir / "keyed.dump";
  db.ok("backup_database", backup_args("pg", R"({"format":"custom","database":")" + source + R"("})", archive));
  const auto script = dir / "empty_t.sql";
  // A file that only deletes holds no backup: the insert makes it one.
  std::ofstream(script) << "delete from t;\ninsert into t select * from t where false;\n";
  const std::string plain = R"({"format":"plain","database":")" + source + R"("})";
  // Drop first: pg_restore's first statement on t drops its key.
  const std::string custom = R"({"format":"custom","clean":true,"database":")" + source + R"("})";
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string options;
    Stop stop;
  };
  const Case cases[] = {
      {"psql, cancelled", script, plain, Stop::cancel},
      {"pg_restore, cancelled", archive, custom, Stop::cancel},
      {"psql, the program ends", script, plain, Stop::program_end},
      {"pg_restore, the program ends", archive, custom, Stop::program_end},
  };
  const std::string locker = "locker_" + suffix;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psql(source, "drop table if exists t; create table t (id int primary key, v text); "
                 "insert into t select g, 'row ' || g from generate_series(1, 500) g");
    Background lock("PGAPPNAME=" + locker + " " + psql_base + "-d " + source + " -c " +
                    quote("begin; lock table t in share mode; select pg_sleep(120)") + " >/dev/null 2>&1");
    ASSERT_TRUE(becomes([&] {
      return psql(source, "select count(*) from pg_locks l join pg_stat_activity a using (pid) where "
                          "a.application_name = '" + locker + "' and l.mode = 'ShareLock' and l.granted");
    }, "1")) << "the lock was not taken";
    auto running = std::async(std::launch::async, [&] {
      return call("restore_database", restore_args("pg", c.options, c.path));
    });
    const std::string tools = "select count(*) from pg_stat_activity where datname = '" + source +
                              "' and application_name <> '" + locker + "'";
    EXPECT_TRUE(becomes([&] { return psql(source, tools + " and wait_event_type = 'Lock'"); }, "1"))
        << "the restore did not wait on the lock";
    stop_restore(db.commands.fixture.state, db, c.stop);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the restore did not end";
    const CommandOutcome outcome = running.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos) << outcome.json;
    EXPECT_EQ(outcome.json.find("may still run"), std::string::npos) << outcome.json;
    // Counted at once: the stop waits for the sessions to be gone.
    EXPECT_EQ(psql(source, tools + " and pid <> pg_backend_pid()"), "0") << "a session of the tool is left";
    psql("postgres", "select pg_terminate_backend(pid) from pg_stat_activity where application_name = '" + locker + "'");
    ASSERT_TRUE(becomes([&] { return psql("postgres", "select count(*) from pg_stat_activity where application_name = '" + locker + "'"); }, "0"));
    // What a statement left waiting would do once the lock went.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(psql(source, "select count(*) from t"), "500");
    EXPECT_EQ(psql(source, "select count(*) from pg_constraint where conname = 't_pkey'"), "1");
  }
}

// A stop whose new connection the server refuses (the role may open no more)
// cannot end the tool's session: the stop says its work may still run, and
// so does the next start after the program's end.
TEST_F(PgBackup, AStopThatCannotReachTheServerSaysItsWorkMayStillRun) {
  const std::string role = "bk_limited_" + suffix;
  psql("postgres", "drop role if exists " + role);
  psql("postgres", "create role " + role + " login");
  psql(source, "grant all on t to " + role);
  const auto script = dir / "empty_t.sql";
  // A file that only deletes holds no backup: the insert makes it one.
  std::ofstream(script) << "delete from t;\ninsert into t select * from t where false;\n";
  const std::string options = R"({"format":"plain","database":")" + source + R"("})";
  const std::string locker = "locker_" + suffix;
  const std::string own = "select count(*) from pg_stat_activity where usename = '" + role + "'";
  for (const Stop stop : {Stop::cancel, Stop::program_end}) {
    SCOPED_TRACE(stop == Stop::cancel ? "cancelled" : "the program ends");
    psql("postgres", "alter role " + role + " connection limit -1");
    ASSERT_NO_FATAL_FAILURE(open_session("limited", pg_draft("Limited", role), std::nullopt,
                                         postgres::make_postgres_factory(EngineKind::postgres)));
    Background lock("PGAPPNAME=" + locker + " " + psql_base + "-d " + source + " -c " +
                    quote("begin; lock table t in share mode; select pg_sleep(120)") + " >/dev/null 2>&1");
    ASSERT_TRUE(becomes([&] {
      return psql(source, "select count(*) from pg_stat_activity where application_name = '" + locker +
                              "' and wait_event = 'PgSleep'");
    }, "1")) << "the lock was not taken";
    auto running = std::async(std::launch::async, [&] {
      return call("restore_database", restore_args("limited", options, script));
    });
    EXPECT_TRUE(becomes([&] { return psql(source, own + " and wait_event_type = 'Lock'"); }, "1"))
        << "the restore did not wait on the lock";
    // No connection more for the role than it has now.
    psql("postgres", "alter role " + role + " connection limit " + psql(source, own));
    stop_restore(db.commands.fixture.state, db, stop);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the restore did not end";
    const CommandOutcome outcome = running.get();
    EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find("The restore was cancelled. Objects restored before that stay unless it ran "
                                "in one transaction. Its work on the server may still run until the server "
                                "ends it."),
              std::string::npos)
        << outcome.json;
    if (stop == Stop::program_end) {
      auto stored = get_ui_state(*db.commands.fixture.state, std::string(kStartNoticesKey));
      ASSERT_TRUE(stored) << stored.error().message;
      ASSERT_FALSE(stored->as_array().empty());
      EXPECT_EQ(stored->as_array().back().as_string(),
                "A restore into " + source + " was stopped when Corvalith closed; the database may hold part "
                "of it. Its work on the server may still run until the server ends it.");
    }
    psql("postgres", "select pg_terminate_backend(pid) from pg_stat_activity where application_name = '" +
                         locker + "' or usename = '" + role + "'");
    if (auto live = db.commands.fixture.state->remove_session("limited")) (void)live->session()->close();
    ASSERT_TRUE(becomes([&] { return psql("postgres", own); }, "0"));
    psql(source, "drop table if exists t; create table t (id int primary key, v text); grant all on t to " + role);
  }
  psql(source, "drop owned by " + role);
  psql("postgres", "drop role if exists " + role);
}

TEST_F(MariadbBackup, AStoppedRestoreLeavesNoStatementToRunOnTheServer) {
  const auto script = dir / "empty_t.sql";
  // A file that only deletes holds no backup: the insert makes it one.
  std::ofstream(script) << "delete from t;\ninsert into t select * from t where false;\n";
  const std::string options = R"({"format":"plain","database":")" + source + R"("})";
  const std::string client = "mariadb -N -B -h 127.0.0.1 -P " + port + " -u " + env_or("CV_MARIADB_USER") +
                             " --password=" + env_or("CV_MARIADB_PASSWORD") + " --ssl-ca=" +
                             env_or("CV_MARIADB_CA_FILE") + " " + source;
  const std::string locker = "locker_" + suffix;
  const std::string holder = "select id from information_schema.processlist where info like '%" + locker + "%' and info not like '%processlist%'";
  for (const Stop stop : {Stop::cancel, Stop::program_end}) {
    SCOPED_TRACE(stop == Stop::cancel ? "cancelled" : "the program ends");
    Background lock(client + " -e \"lock tables t read; select sleep(120), '" + locker + "'\" >/dev/null 2>&1");
    ASSERT_TRUE(becomes([&] { return sql(holder).empty() ? std::string() : std::string("held"); }, "held"))
        << "the lock was not taken";
    auto running = std::async(std::launch::async, [&] {
      return call("restore_database", restore_args("my", options, script));
    });
    const std::string tools = "select count(*) from information_schema.processlist where db = '" + source +
                              "' and info like 'delete from t%'";
    EXPECT_TRUE(becomes([&] { return sql(tools); }, "1")) << "the restore did not wait on the lock";
    stop_restore(db.commands.fixture.state, db, stop);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the restore did not end";
    const CommandOutcome outcome = running.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.json.find("\"kind\":\"cancelled\""), std::string::npos) << outcome.json;
    EXPECT_EQ(outcome.json.find("may still run"), std::string::npos) << outcome.json;
    EXPECT_EQ(sql(tools), "0") << "a session of the tool is left";
    sql("kill connection " + sql(holder));
    ASSERT_TRUE(becomes([&] { return sql(holder); }, ""));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sql("select count(*) from " + source + ".t"), "3");
  }
}

// The start notices the store holds.
std::vector<std::string> start_notices(AppState& state) {
  std::vector<std::string> texts;
  auto stored = get_ui_state(state, std::string(kStartNoticesKey));
  if (!stored || !stored->is_array()) return texts;
  for (const json::Value& v : stored->as_array()) texts.push_back(v.as_string());
  return texts;
}

bool any_holds(const std::vector<std::string>& texts, std::string_view words) {
  return std::ranges::any_of(texts, [&](const std::string& t) { return t.find(words) != std::string::npos; });
}

// The program killed while its restore's psql waited on a lock: the watchdog
// ends psql, but the server session runs on and would commit its DELETE
// once the lock goes. The next start names the job, and the next connect to
// that server ends the session and says so; the table keeps its rows.
TEST_F(PgBackup, ARestoreKilledWithTheProgramHasItsServerSessionEndedAtTheNextConnect) {
  const auto data_dir = dir / "next-start";
  const auto records = data_dir / "running-jobs";
  std::string saved_id;
  {
    auto first = setup_app({.data_dir = data_dir, .identifier = "app.corvalith.desktop", .memory_secrets = true});
    ASSERT_TRUE(first) << first.error().message;
    ConnectionDraft draft = pg_draft("PG", "postgres");
    draft.config.database = source;
    auto saved = first->app->state->store()->insert_connection(draft, false, {});
    ASSERT_TRUE(saved) << saved.error().message;
    saved_id = saved->id;
  }
  const std::string mark = "Corvalith restore 68c0" + fmt::format("{:012x}", static_cast<unsigned>(::getpid()));
  const std::string locker = "keep68c locker " + suffix;
  const std::string client = "PGPASSWORD= psql -X -q -h 127.0.0.1 -p " + port + " -U postgres -d " + source;
  auto count_sessions = [&](const std::string& name, const std::string& extra = "") {
    return psql("postgres", "select count(*) from pg_stat_activity where application_name = '" + name + "'" + extra);
  };
  auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  };
  Background lock("exec env PGAPPNAME=" + shell_quote(locker) + " " + client +
                  " -c 'begin' -c 'lock table t in share mode' -c 'select pg_sleep(120)' >/dev/null 2>&1");
  ASSERT_TRUE(wait_for([&] { return count_sessions(locker, " and query like '%pg_sleep%'") == "1"; }));
  {
    // The restore's psql, killed as the program's watchdog kills it.
    Background orphan("exec env PGAPPNAME=" + shell_quote(mark) + " " + client +
                      " -c 'delete from t' >/dev/null 2>&1");
    ASSERT_TRUE(wait_for([&] { return count_sessions(mark, " and wait_event_type = 'Lock'") == "1"; }));
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(count_sessions(mark), "1") << "the server session outlives its tool";

  // The record the killed run left.
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    TransferRegistry transfers({}, std::make_shared<testing::ManualClock>());
    transfers.keep_records_in(records);
    transfers.register_transfer("r", "A restore into " + source, "the database may hold part of it", "restore");
    transfers.note_server_sessions("r", saved_id, mark);
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);

  auto release = [&] {
    psql("postgres", "select pg_terminate_backend(pid) from pg_stat_activity where application_name = '" + locker + "'");
  };
  {
    // A start that opens no connection keeps the record, told.
    auto next = setup_app({.data_dir = data_dir, .identifier = "app.corvalith.desktop", .memory_secrets = true});
    ASSERT_TRUE(next) << next.error().message;
    const auto said = start_notices(*next->app->state);
    EXPECT_TRUE(any_holds(said, "A restore into " + source + " was stopped when Corvalith closed")) << fmt::format("{}", fmt::join(said, " | "));
    EXPECT_TRUE(any_holds(said, "ended when that connection is next opened")) << fmt::format("{}", fmt::join(said, " | "));
    ASSERT_TRUE(set_ui_state(*next->app->state, std::string(kStartNoticesKey), json::Value::array()));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(records), {}), 1);

  auto next = setup_app({.data_dir = data_dir, .identifier = "app.corvalith.desktop", .memory_secrets = true});
  ASSERT_TRUE(next) << next.error().message;
  AppState& state = *next->app->state;
  EXPECT_TRUE(start_notices(state).empty()) << "told once";
  // The database's own cast from integer to text (the server has none, only
  // the type's output) is no part of the look for the sessions.
  const std::string cast = psql(source, "create schema evil; create function evil.i4t(integer) returns text language "
                                        "plpgsql as $f$ begin raise exception 'the code of the database ran'; end $f$;"
                                        "create cast (integer as text) with function evil.i4t(integer);");
  ASSERT_EQ(cast.find("ERROR"), std::string::npos) << cast;
  auto opened = connect(state, saved_id);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(count_sessions(mark), "0");
  const auto said = start_notices(state);
  EXPECT_TRUE(any_holds(said, "A restore into " + source + " was stopped when Corvalith closed; its server session was ended."))
      << fmt::format("{}", fmt::join(said, " | "));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(records), {}), 0) << "done, so no record";
  (void)disconnect(state, opened->session_id);

  release();
  ASSERT_TRUE(wait_for([&] { return count_sessions(locker) == "0"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(psql(source, "select count(*) from t"), "500");
}

}  // namespace
}  // namespace cv::app
