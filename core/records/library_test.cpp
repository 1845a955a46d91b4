/*
 * Pins the exact compact JSON of the script, snippet, compare plan, backup and disclosure records,
 * and the wire names of the enums around them. Record tests give expect_round_trip a value
 * together with its text, so a changed key, key order or null rule fails here. Enum tests walk the
 * name tables by index, then check refused spellings against the full error text. The last test
 * covers the list helpers, which append to one shared writer.
 */
#include "core/records/library.hpp"

#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::ReadErrorCase;

TEST(LibraryJson, ScriptWithoutConnectionFolderOrTagsWritesNullsAndEmptyList) {
  // The negative updated_at shows that times are signed numbers. An unset connection or folder is
  // written as null with its key kept, while an empty tag list is [] and not null.
  SavedScript bare{"s1", "Daily",      "select 1", std::nullopt, 1700000000000,
                   -5,   std::nullopt, {},         false};
  expect_round_trip(bare, R"({"id":"s1","name":"Daily","sql":"select 1","connection_id":null,)"
                          R"("created_at":1700000000000,"updated_at":-5,"folder":null,"tags":[],)"
                          R"("pinned":false})");
  // The name holds a quote and the SQL a real line break, so the writer must escape both and the
  // reader must undo it. Tags stay in the order given: "b" before "a" is not sorted.
  SavedScript full{"s2", "Q\"uote", "select\n2", "c9", 1, 2, "reports", {"b", "a"}, true};
  expect_round_trip(full, R"({"id":"s2","name":"Q\"uote","sql":"select\n2","connection_id":"c9",)"
                          R"("created_at":1,"updated_at":2,"folder":"reports","tags":["b","a"],)"
                          R"("pinned":true})");
}

TEST(LibraryJson, RoundTripsSnippetPlanBackupAndDisclosure) {
  expect_round_trip(Snippet{"n1", "Select all", "sel-all", "SELECT * FROM $1", 42},
                    R"({"id":"n1","name":"Select all","prefix":"sel-all",)"
                    R"("body":"SELECT * FROM $1","updated_at":42})");

  // The four flags are positional: key, compared, type_mismatch, synced. The type names differ
  // (int4 and integer) while type_mismatch is false, so the flag must be written as stored and not
  // worked out from the names.
  ComparePlan same{{CompareColumn{"id", "id", "int4", "integer", true, true, false, true}},
                   KeySource::primary,
                   {},
                   {}};
  expect_round_trip(same,
                    R"({"columns":[{"name":"id","target_name":"id","source_type":"int4",)"
                    R"("target_type":"integer","key":true,"compared":true,"type_mismatch":false,)"
                    R"("synced":true}],"key_source":"primary","only_in_source":[],)"
                    R"("only_in_target":[],"notices":[]})");
  // The opposite shape: no columns, but names on both sides and a notice. The source and target
  // lists have different lengths, so swapping them would show.
  ComparePlan differing{{}, KeySource::chosen, {"a", "b"}, {"z"},
                        {CompareNotice{"not_compared", "generated", {"g"}, "Column g is not compared."}}};
  expect_round_trip(differing, R"({"columns":[],"key_source":"chosen",)"
                               R"("only_in_source":["a","b"],"only_in_target":["z"],)"
                               R"("notices":[{"kind":"not_compared","reason":"generated","columns":["g"],)"
                               R"("text":"Column g is not compared."}]})");

  expect_round_trip(
      BackupResult{"/tmp/app.dump", BackupFormat::archive, 3, 4096, 15, std::nullopt, {}},
      R"({"path":"/tmp/app.dump","format":"archive","objects":3,"bytes":4096,)"
      R"("duration_ms":15,"tool":null,"warnings":[]})");
  // The byte count is 2^64 - 1, the largest unsigned 64-bit value. It must stay an integer in both
  // directions, because a double would round it up to 18446744073709551616.
  expect_round_trip(
      BackupResult{
          "d", BackupFormat::directory, 0, 18446744073709551615ull, 0, "pg_dump", {"w1", "w2"}},
      R"({"path":"d","format":"directory","objects":0,)"
      R"("bytes":18446744073709551615,"duration_ms":0,"tool":"pg_dump",)"
      R"("warnings":["w1","w2"]})");

  // A tool that was not found has null for path and version and carries the reason in error. The
  // next case is the reverse: path and version set, error null.
  expect_round_trip(BackupToolInfo{BackupTool::mongorestore, std::nullopt, std::nullopt, false,
                                   "mongorestore was not found."},
                    R"({"tool":"mongorestore","path":null,"version":null,"custom":false,)"
                    R"("error":"mongorestore was not found."})");
  expect_round_trip(
      BackupToolInfo{BackupTool::pg_dump, "/usr/bin/pg_dump", "pg_dump 15.4", true, std::nullopt},
      R"({"tool":"pg_dump","path":"/usr/bin/pg_dump","version":"pg_dump 15.4",)"
      R"("custom":true,"error":null})");

  expect_round_trip(AiDisclosure{"Custom endpoint local",
                                 "m1",
                                 {"The SQL in the editor"},
                                 {"Row data"},
                                 {"public.users"},
                                 1234},
                    R"({"provider":"Custom endpoint local","model":"m1",)"
                    R"("sent":["The SQL in the editor"],"not_sent":["Row data"],)"
                    R"("tables":["public.users"],"characters":1234})");
}

// Checks both directions for each entry of a name table: value i is written as names[i], and that
// text reads back as value i. This needs enumerators that count up from zero in table order. N is
// deduced from the table, so an added name is covered without a change here, but an enumerator
// without a name is not visited.
template <class E, std::size_t N>
void expect_names_round_trip(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    // Puts the name into the failure output, since the loop index alone would not tell which entry
    // broke.
    SCOPED_TRACE(names[i]);
    const std::string text = "\"" + std::string(names[i]) + "\"";
    EXPECT_EQ(json::to_json(static_cast<E>(i)), text);
    auto back = json::from_text<E>(text);
    // Must come before the dereference below. On failure it leaves only this function, so the
    // tables checked after this one still run.
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, static_cast<E>(i));
  }
}

TEST(LibraryEnums, EveryNameMapsToItsValueInTableOrder) {
  expect_names_round_trip<KeySource>(kKeySourceNames);
  expect_names_round_trip<BackupFormat>(kBackupFormatNames);
  expect_names_round_trip<BackupContent>(kBackupContentNames);
  expect_names_round_trip<BackupTool>(kBackupToolNames);
  expect_names_round_trip<AiProvider>(kAiProviderNames);
  expect_names_round_trip<Theme>(kThemeNames);
  expect_names_round_trip<HistoryStatus>(kHistoryStatusNames);
  expect_names_round_trip<TxAction>(kTxActionNames);
  expect_names_round_trip<SqlTemplate>(kSqlTemplateNames);
  // The loop above takes its expected text from the tables themselves, so it cannot notice a
  // misspelt entry; these literals can. The enumerator ends in an underscore because delete is a
  // C++ keyword, and the wire name has none.
  EXPECT_EQ(json::to_json(SqlTemplate::delete_), "\"delete\"");
  EXPECT_EQ(json::to_json(BackupContent::schema_only), "\"schema_only\"");
}

// The alias works in one direction only, which is why it cannot be part of the round trips above:
// open_ai_compatible is read as custom, and writing that value gives "custom".
TEST(LibraryEnums, AiProviderAliasReadsAsCustomAndIsWrittenAsCustom) {
  auto alias = read_ai_provider(json::Value("open_ai_compatible"));
  ASSERT_TRUE(alias.has_value());
  EXPECT_EQ(*alias, AiProvider::custom);
  EXPECT_EQ(json::to_json(*alias), "\"custom\"");
}

// Each wrapper fixes the enum type, so that one case table can mix readers of different enums
// behind the same signature.
std::string read_provider(std::string_view t) { return read_message<AiProvider>(t); }
std::string read_theme_text(std::string_view t) { return read_message<Theme>(t); }
std::string read_action(std::string_view t) { return read_message<TxAction>(t); }
std::string read_template(std::string_view t) { return read_message<SqlTemplate>(t); }
std::string read_format(std::string_view t) { return read_message<BackupFormat>(t); }
std::string read_content(std::string_view t) { return read_message<BackupContent>(t); }
std::string read_status(std::string_view t) { return read_message<HistoryStatus>(t); }

TEST(LibraryEnums, RefusedNamesAndTypes) {
  // Each row holds a label, a reader, the input and the expected message. Names match by exact
  // case, so "OpenAI" and "Begin" are refused. A one-key object stands for its key when the value
  // is null, hence the two rows that expect "ok"; {"dark":1} is refused as a map. The provider
  // message lists the alias last, after the names that can be written.
  const ReadErrorCase cases[] = {
      {"provider in other case", read_provider, R"("OpenAI")",
       "unknown variant `OpenAI`, expected one of `anthropic`, `openai`, `google`, `deepseek`, "
       "`mistral`, `custom`, `open_ai_compatible`"},
      {"provider alias as one-key object", read_provider, R"({"open_ai_compatible":null})", "ok"},
      {"theme as one-key object", read_theme_text, R"({"dark":null})", "ok"},
      {"theme as one-key object with a value", read_theme_text, R"({"dark":1})",
       "invalid type: map, expected a string"},
      {"theme unknown", read_theme_text, R"("auto")",
       "unknown variant `auto`, expected one of `dark`, `light`, `system`"},
      {"theme number", read_theme_text, "5", "invalid type: integer `5`, expected a string"},
      {"theme null", read_theme_text, "null", "invalid type: null, expected a string"},
      {"action capital", read_action, R"("Begin")",
       "unknown variant `Begin`, expected one of `begin`, `commit`, `rollback`"},
      {"template", read_template, R"("merge")",
       "unknown variant `merge`, expected one of `select`, `insert`, `update`, `delete`"},
      {"format", read_format, R"("zip")",
       "unknown variant `zip`, expected one of `custom`, `plain`, `directory`, `tar`, "
       "`archive`, `file`"},
      {"content", read_content, R"("schema")",
       "unknown variant `schema`, expected one of `all`, `schema_only`, `data_only`"},
      {"status", read_status, R"("failed")",
       "unknown variant `failed`, expected one of `ok`, `error`, `cancelled`"},
  };
  grid_testing::expect_read_errors(cases);

  // From here on the named readers are called directly on a parsed value, without going through
  // JSON text.
  auto del = read_sql_template(json::Value("delete"));
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(*del, SqlTemplate::delete_);
  auto rollback = read_tx_action(json::Value("rollback"));
  ASSERT_TRUE(rollback.has_value());
  EXPECT_EQ(*rollback, TxAction::rollback);
  // No separate success check is needed: a result that holds no value does not compare equal to an
  // enumerator.
  EXPECT_EQ(read_backup_content(json::Value("data_only")), BackupContent::data_only);
  EXPECT_EQ(read_backup_format(json::Value("tar")), BackupFormat::tar);
  EXPECT_EQ(read_history_status(json::Value("cancelled")), HistoryStatus::cancelled);
  EXPECT_EQ(read_theme(json::Value("system")), Theme::system);
}

TEST(LibraryLists, WriteTextsOptionalTextsAndRows) {
  std::string out;
  json::Writer w(out);
  // The outer array turns the six calls below into its elements, so the commas between them are
  // checked along with their contents.
  w.begin_array();
  write_str_array(w, std::vector<std::string>{});
  write_str_array(w, std::vector<std::string>{"a\tb", "c"});
  // An absent text keeps its place as null instead of being dropped, so later entries do not
  // shift.
  write_opt_str_array(w, std::vector<std::optional<std::string>>{"id", std::nullopt});
  write_opt_str_array(w, std::vector<std::optional<std::string>>{});
  write_cell_row(w, std::vector<Cell>{});
  // A null cell is written with its kind alone. A number cell carries its digits as a string, "1".
  write_cell_row(w, std::vector<Cell>{Cell::null(), Cell::number("1")});
  w.end_array();
  EXPECT_EQ(out, R"([[],["a\tb","c"],["id",null],[],[],)"
                 R"([{"kind":"null"},{"kind":"number","value":"1"}]])");
}

}  // namespace
}  // namespace cv
