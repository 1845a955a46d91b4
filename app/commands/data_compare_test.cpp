// The commands on kept compare results and stopping a transfer, through the
// command table.
#include "app/commands/data_compare.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app/commands/command_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::SqliteCommands;

// Both constants are whole serialized replies, so the tests that compare against them pin the kind
// of the error and its exact wording together. Rewording either message in the command has to be
// matched here.
const std::string kGone = serialize_error_reply(
    AppError::not_found("This compare is no longer available. Compare again."));
const std::string kChooseFile =
    serialize_error_reply(AppError::invalid_input("Choose a file with the file dialog."));

// Nothing is inserted first, so the id `c1` is unknown to every command called. The save uses an
// absolute path because a relative one would be turned down before the lookup and give a different
// error.
TEST(KeptCompares, AnIdThatIsNotKeptIsAnsweredAsNoLongerAvailable) {
  CommandFixture commands;
  EXPECT_EQ(commands.call("data_compare_sql", R"({"compareId":"c1","kinds":[true,true,true]})").json,
            kGone);
  EXPECT_EQ(commands.call("data_compare_save",
                          R"({"compareId":"c1","kinds":[true,true,true],"path":"/tmp/x.sql"})")
                .json,
            kGone);
  // Apply takes its kinds as an object with named flags, while the SQL and save commands take an
  // array of three booleans.
  EXPECT_EQ(commands.call("data_compare_apply",
                          R"({"compareId":"c1","kinds":{"insert":true,"update":false,"delete":false},"jobId":"j"})")
                .json,
            kGone);
  // Discarding it twice answers null both times.
  EXPECT_EQ(commands.call("data_compare_discard", R"({"compareId":"c1"})").json, "null");
  EXPECT_EQ(commands.call("data_compare_discard", R"({"compareId":"c1"})").json, "null");
}

// The id `c1` is not kept here either, so a command that looked it up first would answer with
// `kGone`. Getting `kChooseFile` is what proves the order. The path `tmp/x.sql` names a folder but
// is still relative, so it is refused like the bare file name.
TEST(KeptCompares, SaveChecksThePathBeforeTheRegistry) {
  CommandFixture commands;
  for (std::string_view path : {"", "x.sql", "tmp/x.sql"}) {
    SCOPED_TRACE(path);
    // The literal stops inside the open path string; the path and the closing quote and brace
    // follow. The paths go in unescaped, which works because none of them holds a quote or a
    // backslash.
    std::string args = R"({"compareId":"c1","kinds":[false,false,false],"path":")";
    args += path;
    args += "\"}";
    EXPECT_EQ(commands.call("data_compare_save", args).json, kChooseFile);
  }
}

TEST(KeptCompares, SaveIntoAFolderThatIsMissingNamesTheChosenPath) {
  CommandFixture commands;
  // An empty entry is enough, since the lookup only has to succeed for the save to reach the file
  // system. Without it the reply would be `kGone`.
  commands.app.compares->insert("c1", std::make_shared<CompareEntry>());
  const std::string path = "/nonexistent-cv-folder/sync.sql";
  const std::string reply =
      commands.call("data_compare_save",
                    R"({"compareId":"c1","kinds":[true,true,true],"path":")" + path + "\"}")
          .json;
  // The message must carry the path as the user chose it, followed by the system's text for a
  // missing folder.
  EXPECT_EQ(reply, serialize_error_reply(AppError::storage(
                       "Cannot write " + path + ": No such file or directory")));
}

TEST(KeptCompares, DiscardLetsGoOfTheKeptEntry) {
  CommandFixture commands;
  commands.app.compares->insert("c1", std::make_shared<CompareEntry>());
  // Discard answers null for an unknown id as well, so its reply alone proves nothing. The entry
  // is checked before and after the call instead.
  ASSERT_TRUE(commands.app.compares->get("c1").has_value());
  EXPECT_EQ(commands.call("data_compare_discard", R"({"compareId":"c1"})").json, "null");
  EXPECT_FALSE(commands.app.compares->get("c1").has_value());
}

// The rows of `table` in the SQLite file at `path`, or SQLite's error.
std::string sqlite_rows(const std::filesystem::path& path, const char* table) {
  sqlite3* handle = nullptr;
  std::string out;
  // Opening read-only never creates a file, so a database that had vanished would show up as an
  // error and not as a new, empty one.
  if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // The result is the row count as text, such as "10", not the rows themselves.
    const std::string sql = fmt::format("select count(*) from {}", table);
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      // SQLite owns this text and frees it with the statement, so it is copied into `out` before
      // the finalize.
      out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  // A count is never empty text, so an empty `out` means that a step failed. The message belongs
  // to the handle and has to be read before the close.
  if (out.empty()) out = sqlite3_errmsg(handle);
  sqlite3_close(handle);
  return out;
}

// The compare's sessions close once it has run, so no session holds its
// two databases when its script is saved; a save over either (by its
// name, a link, a hard link, or a file SQLite keeps beside it) is refused
// all the same, and both keep their rows.
TEST(KeptCompares, SaveRefusesTheComparedDatabasesFiles) {
  SqliteCommands db;
  const std::filesystem::path dir = db.commands.fixture.folder.path();
  const std::filesystem::path source = dir / "cs.db";
  const std::filesystem::path target = dir / "ct.db";
  // The recursive query numbers rows from 1 up to the given count, with values `v1`, `v2` and so
  // on. Source gets ids 1 to 10 and target 1 to 7, so the shared rows are equal and ids 8, 9 and
  // 10 exist in the source alone.
  for (const auto& [file, rows] : {std::pair{source, 10}, std::pair{target, 7}}) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
    const std::string sql = fmt::format(
        "create table t (id integer primary key, v text); with recursive n(i) as (select 1 union all select i + 1 "
        "from n where i < {}) insert into t select i, 'v' || i from n",
        rows);
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
  }
  const auto connection = [&](const std::filesystem::path& file) {
    ConnectionDraft draft;
    draft.name = file.filename().string();
    draft.config.engine = EngineKind::sqlite;
    draft.config.database = file.string();
    return db.save_connection(draft, std::nullopt);
  };
  const std::string from = connection(source);
  const std::string to = connection(target);
  const auto side = [](const std::string& id) {
    return fmt::format(R"({{"connection_id":"{}","database":"main","schema":null,"table":"t"}})", id);
  };
  const json::Value compared = db.ok(
      "data_compare", fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"c"}})", side(from), side(to)));
  ASSERT_NE(compared.find("compare_id"), nullptr) << json::to_json(compared);
  const std::string id = compared.find("compare_id")->as_string();
  ASSERT_TRUE(db.commands.fixture.state->open_connection_ids().empty());
  std::filesystem::create_symlink(source, dir / "link.sql");
  // A hard link is a second name for the same file and has no path to resolve, so comparing
  // resolved names would miss it; the symlink above covers the case that resolving does catch.
  ASSERT_EQ(::link(target.c_str(), (dir / "hard.sql").c_str()), 0);
  struct Case {
    std::filesystem::path path;
    std::string refusal;
  };
  // Each refusal starts with the path that was asked for and ends with the database it would harm.
  // The journal name gets "belongs to", as it is not the database itself.
  const Case cases[] = {
      {source, source.string() + " is the file of the compare's source database " + source.string()},
      {target, target.string() + " is the file of the compare's target database " + target.string()},
      {dir / "link.sql", (dir / "link.sql").string() + " is the file of the compare's source database " + source.string()},
      {dir / "hard.sql", (dir / "hard.sql").string() + " is the file of the compare's target database " + target.string()},
      {target.string() + "-journal",
       target.string() + "-journal belongs to the compare's target database " + target.string()},
  };
  for (const Case& c : cases) {
    // Agreeing to replace an existing file must not lift the refusal, so each path is tried both
    // ways.
    for (const bool replace : {true, false}) {
      SCOPED_TRACE(c.path.string() + (replace ? " replace" : ""));
      const CommandOutcome saved = db.commands.call(
          "data_compare_save", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"path":{},"replace":{}}})",
                                           id, SqliteCommands::quoted(c.path.string()), replace));
      ASSERT_FALSE(saved.ok) << saved.json;
      EXPECT_NE(saved.json.find(c.refusal + ". Choose another file."), std::string::npos) << saved.json;
      EXPECT_NE(saved.json.find("protected_file"), std::string::npos) << saved.json;
      // Script text written over a database would make this query fail, so the expected count also
      // shows that the file is still a readable database.
      EXPECT_EQ(sqlite_rows(source, "t"), "10");
      EXPECT_EQ(sqlite_rows(target, "t"), "7");
      // SQLite looks for a rollback journal under this name, so a refused save must not leave a
      // file there.
      EXPECT_FALSE(std::filesystem::exists(target.string() + "-journal"));
    }
  }
  // Another file takes the script.
  const std::filesystem::path script = dir / "sync.sql";
  // The ten refused saves above have not used up the kept compare: the same id still works, here
  // with `replace` left out.
  const CommandOutcome saved = db.commands.call(
      "data_compare_save", fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"path":{}}})", id,
                                       SqliteCommands::quoted(script.string())));
  ASSERT_TRUE(saved.ok) << saved.json;
  std::ifstream written(script);
  const std::string text{std::istreambuf_iterator<char>(written), {}};
  // The inserts come from ids 8 to 10, which the target lacks.
  EXPECT_NE(text.find("INSERT INTO"), std::string::npos) << text;
}

TEST(CancelTransfer, SetsTheFlagOfARegisteredJobOnly) {
  CommandFixture commands;
  TransferRegistration job = commands.fixture.state->transfers().register_transfer("job-1").value();
  EXPECT_EQ(commands.call("cancel_transfer", R"({"jobId":"job-2"})").json, "false");
  // Cancelling an unknown job must leave the flags of other jobs alone.
  EXPECT_FALSE(job.cancel->load());
  EXPECT_EQ(commands.call("cancel_transfer", R"({"jobId":"job-1"})").json, "true");
  EXPECT_TRUE(job.cancel->load());
  // Finishing takes the job out of the registry, so a later cancel answers false even though `job`
  // is still in scope and its flag is still set.
  commands.fixture.state->transfers().finish_transfer("job-1");
  EXPECT_EQ(commands.call("cancel_transfer", R"({"jobId":"job-1"})").json, "false");
}

}  // namespace
}  // namespace cv::app
