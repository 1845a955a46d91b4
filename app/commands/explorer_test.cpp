// The explorer commands end to end over a real SQLite session.
#include "app/commands/explorer.hpp"

#include <gtest/gtest.h>

#include "app/commands/query_test_util.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// Runs explorer commands by name through the app's command table and compares their JSON replies,
// byte for byte, with what a small SQLite schema should give. The first test creates that schema
// over one session, then walks a table of cases which all share the session and only read from it.
// The second test uses a session id that was never opened and checks the error reply. The two
// object references declared here are spliced into the requests as raw JSON.
constexpr std::string_view kItems = R"({"kind":"table","database":"main","schema":null,"name":"items"})";
constexpr std::string_view kNotes = R"({"kind":"table","database":"main","schema":null,"name":"notes"})";

// One request and its exact answer. The command and reply are views of string literals, which
// outlive the test. The arguments own their text because many are joined at run time, and a view
// of such a temporary would dangle.
struct ExplorerCase {
  std::string_view command;
  std::string args;  // after the session id
  std::string_view reply;
};

TEST(Explorer, CommandsAnswerWhatTheEngineReports) {
  SqliteCommands db;
  const std::string s = db.open_local();
  // The replies below depend on this script's wording as well as its schema: SQLite keeps the text
  // of a definition, so table_ddl gives back the lower-case column list and "on". The pieces join
  // into one string with no line breaks, so the semicolons alone separate the statements. The
  // foreign key is left unnamed, yet the replies call it notes_fk_0.
  db.ok("run_sql",
        db.run_args(s,
                    "create table items(id integer primary key, name text not null default 'x');"
                    "create table notes(body text, item_id integer references items(id));"
                    "create view v as select name from items;"
                    "create index items_name on items(name)"));
  const std::string items(kItems), notes(kNotes);
  // The two tables differ on purpose. The items table has a key, so its update sets name from ?1
  // and finds the row by id = ?2. The notes table has none, so row_identity is empty and
  // full_row_key lists both columns. Searching for "item" finds the table alone, not the index
  // items_name or the column item_id.
  const ExplorerCase cases[] = {
      {"list_children", R"("parent":null)",
       R"([{"kind":"database","database":"main","schema":null,"name":"main","expandable":true,)"
       R"("row_estimate":3,"comment":null,"current":true}])"},
      {"search_objects", R"("query":"item")",
       R"([{"kind":"table","database":"main","schema":null,"name":"items","expandable":true,)"
       R"("row_estimate":null,"comment":null,"current":false}])"},
      {"search_objects", R"("query":"zzz")", "[]"},
      {"table_structure", R"("object":)" + notes,
       R"({"object":{"kind":"table","database":"main","schema":null,"name":"notes"},"columns":[)"
       R"({"name":"body","data_type":"TEXT","nullable":true,"default":null,"primary_key":false,)"
       R"("generated":false,"identity":false,"editable":true,"importable":true,"numeric":false,)"
       R"("comment":null},)"
       R"({"name":"item_id","data_type":"INTEGER","nullable":true,"default":null,)"
       R"("primary_key":false,"generated":false,"identity":false,"editable":true,"importable":true,)"
       R"("numeric":true,)"
       R"("comment":null}],"constraints":[{"kind":"foreign_key","name":"notes_fk_0",)"
       R"j("definition":"FOREIGN KEY (item_id) REFERENCES items (id)"}],"indexes":[],)j"
       R"("row_identity":[],"full_row_key":["body","item_id"],"comment":null,"row_estimate":null,)"
       R"("foreign_keys":[{"name":"notes_fk_0","source":{"kind":"table","database":"main",)"
       R"("schema":null,"name":"notes"},"columns":["item_id"],"target":{"kind":"table",)"
       R"("database":"main","schema":null,"name":"items"},"target_columns":["id"],)"
       R"("on_update":null,"on_delete":null}],"size":null})"},
      {"table_ddl", R"("object":)" + items,
       R"("CREATE TABLE items(id integer primary key, name text not null default 'x');\n\n)"
       R"(CREATE INDEX items_name on items(name);\n")"},
      {"object_dependencies", R"("object":)" + items,
       R"({"uses":[],"used_by":[{"object":{"kind":"table","database":"main","schema":null,)"
       R"("name":"notes"},"relation":"foreign key notes_fk_0"},{"object":{"kind":"view",)"
       R"("database":"main","schema":null,"name":"v"},"relation":"view"}]})"},
      {"generate_sql", R"("object":)" + items + R"(,"kind":"update")",
       R"("UPDATE main.items\nSET name = ?1\nWHERE id = ?2;")"},
      // Without a key the whole row serves as one.
      {"generate_sql", R"("object":)" + notes + R"(,"kind":"delete")",
       R"("DELETE FROM main.notes\nWHERE body = ?1 AND item_id = ?2;")"},
      {"generate_sql", R"("object":)" + items + R"(,"kind":"select")",
       R"("SELECT id, name\nFROM main.items\nLIMIT 100;")"},
      {"qualified_name", R"("object":)" + items, R"("main.items")"},
      {"key_roles", R"("object":)" + items, "[]"},
      {"schema_model", R"("database":null,"schema":null)",
       R"({"tables":[{"object":{"kind":"table","database":"main","schema":null,"name":"items"},)"
       R"("columns":[{"name":"id","data_type":"INTEGER","nullable":false,"primary_key":true},)"
       R"({"name":"name","data_type":"TEXT","nullable":false,"primary_key":false}]},)"
       R"({"object":{"kind":"table","database":"main","schema":null,"name":"notes"},)"
       R"("columns":[{"name":"body","data_type":"TEXT","nullable":true,"primary_key":false},)"
       R"({"name":"item_id","data_type":"INTEGER","nullable":true,"primary_key":false}]},)"
       R"({"object":{"kind":"view","database":"main","schema":null,"name":"v"},)"
       R"("columns":[{"name":"name","data_type":"TEXT","nullable":true,"primary_key":false}]}],)"
       R"("foreign_keys":[{"name":"notes_fk_0","source":{"kind":"table","database":"main",)"
       R"("schema":null,"name":"notes"},"columns":["item_id"],"target":{"kind":"table",)"
       R"("database":"main","schema":null,"name":"items"},"target_columns":["id"],)"
       R"("on_update":null,"on_delete":null}],"truncated":false})"},
  };
  for (const ExplorerCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // The arguments are bare JSON members without outer braces, at least one per case, since a
    // comma already follows the session id. For qualified_name this sends
    // {"sessionId":"...","object":{"kind":"table",...}}.
    const CommandOutcome outcome =
        db.commands.call(c.command, R"({"sessionId":")" + s + R"(",)" + c.args + "}");
    EXPECT_TRUE(outcome.ok);
    // This compares text, not parsed JSON, so a reordered member or an added blank fails too.
    EXPECT_EQ(outcome.json, c.reply);
  }
}

TEST(Explorer, AnUnknownSessionIsClosed) {
  SqliteCommands db;
  // The object reference is well formed, so the session id is the only part of the request that
  // cannot be resolved.
  const CommandOutcome outcome =
      db.commands.call("qualified_name", R"({"sessionId":"gone","object":)" + std::string(kItems) + "}");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.json,
            R"({"kind":"not_found","code":null,"message":"The connection is closed. Connect again.",)"
            R"("detail":null,"hint":null,"action":null,"position":null})");
}

}  // namespace
}  // namespace cv::app
