// A member of the argument object that the command does not read, or one
// given twice, refuses the call: a misspelt optional argument would read as
// absent, and several commands take an absent argument as "all" or as "no
// check".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "app/commands/query_test_util.hpp"

namespace cv::app {
namespace {

using testing::show;
using testing::SqliteCommands;

struct ArgumentKeysFixture : ::testing::Test {
  void SetUp() override {
    session = db.open_local();
    db.commands.add_history({"a", "b", "b"});
    ASSERT_TRUE(
        db.commands.call("save_script", R"({"draft":{"id":"s1","name":"a","sql":"x"}})").ok);
    ASSERT_TRUE(db.commands.call("ai_set_key", R"({"provider":"openai","key":"sk-1"})").ok);
    history_before = db.commands.history_size();
    ASSERT_GE(history_before, 3);
  }
  std::string export_path() const {
    return (db.commands.fixture.folder.path() / "out.json").string();
  }
  // What the calls below must leave as it was: the history, the export file
  // that is not written, the script's text and the saved key.
  void expect_untouched() {
    EXPECT_EQ(db.commands.history_size(), history_before);
    EXPECT_FALSE(std::filesystem::exists(export_path()));
    EXPECT_NE(db.commands.call("list_scripts").json.find(R"("sql":"x")"), std::string::npos);
    EXPECT_EQ(db.commands.call("ai_key_status", R"({"provider":"openai"})").json, "true");
  }
  SqliteCommands db;
  std::string session;
  std::int64_t history_before = 0;
};

struct RefusedCall {
  std::string_view command;
  std::string args;  // "$S" stands for the session id, "$P" for the export path
  std::string_view message;
};

std::string filled(std::string text, const std::string& session, const std::string& path) {
  for (auto [mark, value] : {std::pair{std::string_view("$S"), &session}, {"$P", &path}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), *value);
      at += value->size();
    }
  }
  return text;
}

TEST_F(ArgumentKeysFixture, AMisspeltOrRepeatedArgumentRefusesTheCall) {
  const RefusedCall cases[] = {
      // Absent clears every connection's history, absent writes every
      // connection, absent saves over a changed script, absent removes the key.
      {"clear_history", R"({"connection_id":"b"})",
       "invalid args `args` for command `clear_history`: unknown field `connection_id`, "
       "expected `connectionId`"},
      {"clear_history", R"({"connectionId":null,"connectionId":"b"})",
       "invalid args `args` for command `clear_history`: duplicate field `connectionId`"},
      {"export_connections", R"({"path":"$P","Ids":["none"]})",
       "invalid args `args` for command `export_connections`: unknown field `Ids`, expected one "
       "of `path`, `ids`, `replace`"},
      {"update_script_sql", R"({"id":"s1","sql":"y","basis":"stale"})",
       "invalid args `args` for command `update_script_sql`: unknown field `basis`, expected one "
       "of `id`, `sql`, `base`"},
      {"ai_set_key", R"({"provider":"openai","apiKey":"sk-2"})",
       "invalid args `args` for command `ai_set_key`: unknown field `apiKey`, expected "
       "`provider` or `key`"},
      // Absent runs on the session's own database, or lists every schema.
      {"run_sql",
       R"({"sessionId":"$S","sql":"delete from t","params":[],"confirmation":null,"Database":"other"})",
       "invalid args `args` for command `run_sql`: unknown field `Database`, expected one of "
       "`sessionId`, `sql`, `params`, `confirmation`, `database`, `schema`"},
      {"schema_model", R"({"sessionId":"$S","database":"main","schemas":"x"})",
       "invalid args `args` for command `schema_model`: unknown field `schemas`, expected one "
       "of `sessionId`, `database`, `schema`"},
  };
  for (const RefusedCall& c : cases) {
    const std::string args = filled(c.args, session, export_path());
    SCOPED_TRACE(args);
    const CommandOutcome outcome = db.commands.call(c.command, args);
    EXPECT_FALSE(outcome.ok) << show(outcome);
    EXPECT_EQ(outcome.json, SqliteCommands::quoted(c.message));
    EXPECT_EQ(read_command_inputs(db.commands.app, *find_command(c.command), c.command, args).json,
              outcome.json);
    expect_untouched();
  }
}

}  // namespace
}  // namespace cv::app
