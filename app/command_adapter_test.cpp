// Paths cut at a NUL character: every command that takes a file path
// refuses one before anything else, so no handler can open another file.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "app/command_adapter.hpp"
#include "app/commands/command_test_util.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::show;

bool takes_path(const CommandRow& row) {
  for (std::string_view key : row.spec.keys()) {
    if (key == "path" || key == "folder") return true;
  }
  return false;
}

TEST(PathArguments, EveryCommandRefusesAPathHoldingNul) {
  CommandFixture commands;
  testing::TempFolder folder;
  const std::string file = (folder.path() / "a.sql").string();
  std::ofstream(file) << "select 1";
  // Cut at the NUL, the path names the file above.
  std::string cut = file + '\0' + "xyz";
  std::string quoted;
  json::append_quoted(quoted, cut);
  const std::string expected = serialize_error_reply(
      AppError::invalid_input("The path holds a NUL character, so it cannot name a file."));

  std::set<std::string_view> seen;
  for (const CommandRow& row : command_table()) {
    if (!takes_path(row)) continue;
    seen.insert(row.name);
    SCOPED_TRACE(std::string(row.name));
    // Only the path is given: the refusal comes before any other argument.
    for (std::string_view key : row.spec.keys()) {
      if (key != "path" && key != "folder") continue;
      const std::string args = "{\"" + std::string(key) + "\":" + quoted + "}";
      CommandOutcome outcome = commands.call(row.name, args);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.json, expected) << show(outcome);
    }
  }
  // A file named inside a record argument, as imports take their source.
  for (std::string_view command : {"import_preview", "import_data"}) {
    SCOPED_TRACE(std::string(command));
    CommandOutcome outcome =
        commands.call(command, R"({"source":{"type":"csv","path":)" + quoted + "}}");
    EXPECT_EQ(outcome.json, expected) << show(outcome);
  }
  // The table's file commands are all covered.
  for (std::string_view name :
       {"read_sql_file", "write_sql_file", "save_cell", "export_data", "export_connections",
        "import_connections", "backup_database", "restore_database", "set_scripts_folder"}) {
    EXPECT_TRUE(seen.contains(name)) << name;
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "select 1");
}

TEST(PathArguments, APathWithoutNulOrANonStringGoesOnToTheReaders) {
  CommandFixture commands;
  // Not a string: the argument reader's own rejection, unchanged.
  CommandOutcome typed = commands.call("read_sql_file", R"({"path":7})");
  EXPECT_FALSE(typed.ok);
  EXPECT_NE(typed.json.find("invalid args `path` for command `read_sql_file`"), std::string::npos)
      << typed.json;
  CommandOutcome relative = commands.call("read_sql_file", R"({"path":"a.sql"})");
  EXPECT_EQ(relative.json,
            serialize_error_reply(AppError::invalid_input("Choose a file with the file dialog.")));
}

}  // namespace
}  // namespace cv::app
