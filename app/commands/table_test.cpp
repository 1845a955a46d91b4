// The grid commands end to end over a real SQLite session.
#include "app/commands/table.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/commands/query_test_util.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// Sends the grid commands as JSON text to a SQLite session and compares the replies, mostly as
// exact text, so the order of members counts. A GridFixture opens the session, fills a table of
// four rows and wraps each command's own arguments with the session and the table. Each test makes
// its own fixture, and so starts from the same rows. Edits and refusals are checked twice: by the
// reply, and by reading the rows or the file afterwards.
constexpr std::string_view kItems = R"({"kind":"table","database":"main","schema":null,"name":"items"})";
// The start of a page's reply, ahead of its rows. Type names come back in capitals though the
// table is created with small letters.
constexpr std::string_view kColumns =
    R"("columns":[{"name":"id","type_name":"INTEGER","numeric":true},)"
    R"({"name":"name","type_name":"TEXT","numeric":false},)"
    R"({"name":"data","type_name":"BLOB","numeric":false}])";

struct GridFixture {
  GridFixture() {
    session = db.open_local();
    // The rows are picked for the filters below: two names start with `a`, only banana holds `an`,
    // and only row 1 has a blob, so nulls and bytes both show in pages.
    db.ok("run_sql", db.run_args(session,
                                 "create table items(id integer primary key, name text, data blob);"
                                 "insert into items values (1, 'apple', x'0102'), (2, 'banana', null),"
                                 " (3, 'cherry', null), (4, 'apricot', null)"));
  }
  // `args` is a list of JSON members without braces. It must hold at least one, since a comma is
  // written before it.
  CommandOutcome call(std::string_view command, const std::string& args) {
    return db.commands.call(command, R"({"sessionId":")" + session + R"(","object":)" +
                                         std::string(kItems) + "," + args + "}");
  }
  // table_page takes the table inside its `request` member, not beside the session id, so call()
  // cannot send it.
  CommandOutcome page(const std::string& request) {
    return db.commands.call("table_page", R"({"sessionId":")" + session +
                                              R"(","request":{"object":)" + std::string(kItems) +
                                              "," + request + "}}");
  }
  SqliteCommands db;
  std::string session;
};

// `request` holds the members that follow the object; `reply` is what must stand between the
// columns and the duration.
struct GridCase {
  std::string_view request;
  std::string_view reply;
};

TEST(TablePage, FiltersSortsAndPages) {
  GridFixture grid;
  const std::string columns(kColumns);
  // First case: the filter leaves apple and apricot, the descending sort puts apricot (4) first,
  // and both fit the limit of 2, so has_more is false. Second: id > 1 leaves 2, 3 and 4; offset 1
  // skips 2, limit 1 returns 3, and row 4 is still to come, so has_more is true. Third: only
  // banana contains `an`.
  const GridCase cases[] = {
      {R"("sort":[{"column":"name","descending":true}],"offset":0,"limit":2,"filter":"name like 'a%'")",
       R"("rows":[[{"kind":"number","value":"4"},{"kind":"text","value":"apricot"},{"kind":"null"}],)"
       R"([{"kind":"number","value":"1"},{"kind":"text","value":"apple"},)"
       R"({"kind":"binary","length":2,"head_hex":"0102"}]],"offset":0,"has_more":false)"},
      {R"("sort":null,"offset":1,"limit":1,"conditions":[{"column":"id","op":"gt","value":"1"}])",
       R"("rows":[[{"kind":"number","value":"3"},{"kind":"text","value":"cherry"},{"kind":"null"}]],)"
       R"("offset":1,"has_more":true)"},
      {R"("offset":0,"limit":5,"searches":[{"column":"name","contains":"an"}])",
       R"("rows":[[{"kind":"number","value":"2"},{"kind":"text","value":"banana"},{"kind":"null"}]],)"
       R"("offset":0,"has_more":false)"},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.request);
    const CommandOutcome outcome = grid.page(std::string(c.request));
    ASSERT_TRUE(outcome.ok) << outcome.json;
    // Only the text up to the duration is compared, as its value differs from run to run.
    const std::string expected = "{" + columns + "," + std::string(c.reply) + ",\"duration_ms\":";
    EXPECT_EQ(outcome.json.substr(0, expected.size()), expected);
  }
  const CommandOutcome refused = grid.page(R"("offset":0,"limit":2,"filter":"x;y")");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("\"The filter must be a single expression without `;`.\""),
            std::string::npos);
  // A sort column is looked up by name among the table's columns, so an unknown one gets its own
  // message.
  const CommandOutcome unknown =
      grid.page(R"("sort":[{"column":"nope","descending":false}],"offset":0,"limit":2)");
  EXPECT_NE(unknown.json.find("\"Unknown sort column `nope`.\""), std::string::npos);
}

TEST(TablePage, DdlRunInTheEditorRefreshesTheCachedStructure) {
  GridFixture grid;
  // This page makes the structure cached. Without it the page after the DDL would read the table
  // for the first time and prove nothing.
  ASSERT_TRUE(grid.page(R"("offset":0,"limit":1)").ok);
  grid.db.ok("run_sql", grid.db.run_args(grid.session, "alter table items add column extra text"));
  const CommandOutcome after = grid.page(R"("offset":0,"limit":1)");
  EXPECT_NE(after.json.find(R"({"name":"extra","type_name":"TEXT","numeric":false})"),
            std::string::npos)
      << after.json;
}

TEST(RowCount, CountsTheFilteredRows) {
  GridFixture grid;
  // An empty `rows` object means no filter, while leaving `rows` out altogether is an error, as
  // the last case shows.
  EXPECT_EQ(grid.call("row_count", R"("rows":{})").json, R"({"count":4,"exact":true})");
  EXPECT_EQ(grid.call("row_count", R"("rows":{"filter":"id > 2"})").json,
            R"({"count":2,"exact":true})");
  // `matches` compares whole values: apple counts once, and apricot is not taken in.
  EXPECT_EQ(grid.call("row_count", R"("rows":{"matches":[{"column":"name","value":"apple"}]})").json,
            R"({"count":1,"exact":true})");
  const CommandOutcome missing = grid.call("row_count", R"("other":1)");
  EXPECT_EQ(missing.json,
            R"("invalid args `rows` for command `row_count`: command row_count missing required key rows")");
}

TEST(CellValue, ReadsTheWholeCellAndSavesIt) {
  GridFixture grid;
  // Key values travel as text even for an integer column.
  EXPECT_EQ(grid.call("cell_value", R"("key":[{"column":"id","value":"1"}],"column":"data")").json,
            R"({"kind":"binary","length":2,"head_hex":"0102"})");
  const CommandOutcome gone =
      grid.call("cell_value", R"("key":[{"column":"id","value":"9"}],"column":"data")");
  EXPECT_FALSE(gone.ok);
  EXPECT_NE(gone.json.find(R"("kind":"not_found","code":null,"message":"The row changed or is no )"
                           R"(longer unique. Reload the data.")"),
            std::string::npos);
  // An empty key names no row, so it is refused and does not fall back to some row of the table.
  EXPECT_NE(grid.call("cell_value", R"("key":[],"column":"data")").json.find("A row key is required."),
            std::string::npos);

  const std::string path = (grid.db.commands.fixture.folder.path() / "cell.bin").string();
  // `replace` is left out: no file stands at this path yet, so there is nothing to agree to.
  const CommandOutcome saved = grid.call(
      "save_cell", R"("key":[{"column":"id","value":"1"}],"column":"data","path":)" +
                       SqliteCommands::quoted(path));
  EXPECT_EQ(saved.json, "null");
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(bytes, std::string("\x01\x02", 2));
  // A path that is not absolute is refused, whatever folder the program runs in.
  const CommandOutcome relative = grid.call(
      "save_cell", R"("key":[{"column":"id","value":"1"}],"column":"data","path":"cell.bin")");
  EXPECT_FALSE(relative.ok);
  EXPECT_NE(relative.json.find("\"Choose a file with the file dialog.\""), std::string::npos);

  // A FIFO or a device the user picked stays what it is.
  const std::string fifo = (grid.db.commands.fixture.folder.path() / "cell.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& target : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(target);
    const CommandOutcome refused =
        grid.call("save_cell", R"("key":[{"column":"id","value":"1"}],"column":"data","path":)" +
                                   SqliteCommands::quoted(target));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("\"" + target + " is not a regular file.\""), std::string::npos)
        << refused.json;
  }
  // The refusal alone would not show that the target was left in place, so its type is read again.
  // lstat does not follow links, so a link put there would fail the check too.
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_EQ(::lstat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// A text that is not UTF-8 reaches the cell with U+FFFD in place of its
// bad bytes: the page says so, and such a value is not saved as if stored.
TEST(CellValue, AValueTheEngineAlteredIsNotSaved) {
  GridFixture grid;
  // The byte ff never occurs in UTF-8, and the cast marks the bytes as text without changing them.
  grid.db.ok("run_sql", grid.db.run_args(grid.session, "insert into items values "
                                                       "(5, cast(x'61ff62' as text), null)"));
  const std::string path = (grid.db.commands.fixture.folder.path() / "name.txt").string();
  const CommandOutcome refused = grid.call(
      "save_cell", R"("key":[{"column":"id","value":"5"}],"column":"name","path":)" +
                       SqliteCommands::quoted(path));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("Some texts are not valid UTF-8, so their invalid bytes are shown "
                              "as U+FFFD. Select them with CAST(column AS BLOB) to see every "
                              "byte. The value was not saved."),
            std::string::npos)
      << refused.json;
  // The refusal must leave no file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(path));
  // Reading the same row still succeeds, with the warning as a notice; only the save is refused.
  const CommandOutcome page = grid.page(
      R"("sort":null,"offset":0,"limit":10,"conditions":[{"column":"id","op":"eq","value":"5"}])");
  EXPECT_NE(page.json.find(R"("notices":["Some texts are not valid UTF-8)"), std::string::npos)
      << page.json;
}

TEST(GridEdits, PreviewThenApplyAndAMismatchSavesNothing) {
  GridFixture grid;
  // The text ends before the confirmation, so the preview takes it as it is and the apply adds
  // that member. The quote in b'x tests the escaping, and the insert gives no id, which SQLite
  // then assigns.
  const std::string edits =
      R"("changes":[{"op":"update","key":[{"column":"id","value":"2"}],"values":[{"column":"name","value":"b'x"}]},)"
      R"({"op":"insert","values":[{"column":"name","value":"date"}]},)"
      R"({"op":"delete","key":[{"column":"id","value":"3"}]}],"fullRow":false)";
  // The statements keep the order of the changes. The quote is doubled inside the literal, and the
  // ids, sent as text, are written as bare numbers.
  EXPECT_EQ(grid.call("preview_changes", edits).json,
            R"("UPDATE \"main\".\"items\" SET \"name\" = 'b''x' WHERE \"id\" = 2;\n)"
            R"(INSERT INTO \"main\".\"items\" (\"name\") VALUES ('date');\n)"
            R"(DELETE FROM \"main\".\"items\" WHERE \"id\" = 3;\n")");

  // The update of row 2 matches, then the delete of row 99 matches 0 rows where 1 is expected. Row
  // 2 still being banana afterwards shows that the update was undone with it.
  const CommandOutcome mismatch = grid.call(
      "apply_changes",
      R"("changes":[{"op":"update","key":[{"column":"id","value":"2"}],"values":[{"column":"name","value":"b'x"}]},)"
      R"({"op":"delete","key":[{"column":"id","value":"99"}]}],"fullRow":false,"confirmation":null)");
  EXPECT_FALSE(mismatch.ok);
  EXPECT_NE(mismatch.json.find(R"("kind":"constraint","code":null,"message":"Expected to change 1 )"
                               R"(row(s) but 0 matched. Nothing was saved; the row may have been )"
                               R"(changed or deleted by someone else.")"),
            std::string::npos);
  EXPECT_EQ(grid.db.scalar(grid.session, "select name from items where id = 2"), "banana");

  const CommandOutcome applied = grid.call("apply_changes", edits + R"(,"confirmation":null)");
  ASSERT_TRUE(applied.ok) << applied.json;
  // 67 is the length of the expected text, which stops before the part that varies; a change to
  // one needs a change to the other.
  EXPECT_EQ(applied.json.substr(0, 67),
            R"({"status":"done","value":{"inserted":1,"updated":1,"deleted":1,"dur)");
  // Row 2 is renamed, cherry is gone and date has come in last.
  EXPECT_EQ(grid.db.scalar(grid.session, "select group_concat(name, ',') from items"),
            "apple,b'x,apricot,date");
}

TEST(GridEdits, ProductionAsksAndReadOnlyRefuses) {
  GridFixture grid;
  const std::string edit =
      R"({"op":"delete","key":[{"column":"id","value":"1"}]})";
  // This connection reaches the same database as the fixture's session, so the counts read there
  // show what was done here.
  const std::string prod =
      grid.db.open(grid.db.add_connection("Prod DB", Environment::production, false));
  // `confirmation` is raw JSON, either `null` or an object, and is put in without quotes.
  const auto apply = [&](const std::string& session, std::string_view confirmation) {
    return grid.db.commands.call("apply_changes", R"({"sessionId":")" + session + R"(","object":)" +
                                                      std::string(kItems) + R"(,"changes":[)" + edit +
                                                      R"(],"fullRow":false,"confirmation":)" +
                                                      std::string(confirmation) + "}");
  };
  // Without consent the reply carries what the user is to be asked, and the row is not deleted. No
  // typed name is required here, so the acknowledgement alone is enough further down.
  EXPECT_EQ(apply(prod, "null").json,
            R"({"status":"needs_confirmation","request":{"title":"Write to production?",)"
            R"("reasons":["This changes data on the production connection Prod DB."],)"
            R"("require_typed_name":null,"destructive":false,"connection_name":"Prod DB",)"
            R"("environment":"Production"}})");
  const std::string ro = grid.db.open(grid.db.add_connection("Reader", Environment::local, true));
  // Consent is given here on purpose: it does not lift the read-only rule.
  const CommandOutcome refused = apply(ro, R"({"acknowledged":true})");
  EXPECT_NE(refused.json.find("\"Reader is a read-only connection.\""), std::string::npos);
  // Still 4 after one apply that asked and one that was refused. The acknowledged apply then
  // deletes the row, which leaves 3.
  EXPECT_EQ(grid.db.scalar(grid.session, "select count(*) from items"), "4");
  EXPECT_TRUE(apply(prod, R"({"acknowledged":true})").ok);
  EXPECT_EQ(grid.db.scalar(grid.session, "select count(*) from items"), "3");
}

}  // namespace
}  // namespace cv::app
