#include "core/records/settings.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_read_errors;
using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

constexpr const char* kDefaultText =
    R"({"theme":"dark","language":"en","row_limit":500,"timeout_secs":30,)"
    R"("confirm_destructive":true,"confirm_production_writes":true,"keep_history":true,)"
    R"("editor_font_size":13,"editor_font_family":"JetBrains Mono","editor_line_height":150,)"
    R"("editor_ligatures":false,"editor_vim":false,"keymap":{},"page_size":100,)"
    R"("manual_commit":false,"mask_columns":true,"mask_patterns":["password","passwd","secret",)"
    R"("token","api_key","apikey","ssn","card_number","cvv","iban"],"history_max_entries":20000,)"
    R"("history_max_days":0,"history_redact_literals":false,"autosave_scripts":true,)"
    R"("ai_enabled":false,"ai_provider":"anthropic","ai_model":"",)"
    R"("ai_endpoint":"http://localhost:11434/v1","check_updates_on_launch":true,)"
    R"("auto_install_updates":false,"sync_folder":"","scripts_folder":"","backup_tools":{}})";

TEST(SettingsJson, DefaultRecordWritesAllThirtyKeys) {
  expect_round_trip(default_settings(), kDefaultText);
  auto v = json::parse(write_settings_json(default_settings()));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().size(), 30u);
}

TEST(SettingsJson, EveryFieldRoundTrips) {
  Settings s;
  s.theme = Theme::system;
  s.language = "de";
  s.row_limit = 0;
  s.timeout_secs = 4294967295u;
  s.confirm_destructive = false;
  s.editor_font_size = 65535;
  s.keymap = {{"run", "Mod-Enter"}, {"format", ""}};
  s.mask_patterns = {"pin", "pin"};
  s.ai_provider = AiProvider::custom;
  s.backup_tools = {{"pg_dump", "/opt/pg/bin/pg_dump"}};
  std::string text = write_settings_json(s);
  EXPECT_NE(text.find(R"("keymap":{"format":"","run":"Mod-Enter"})"), std::string::npos);
  EXPECT_NE(text.find(R"("mask_patterns":["pin","pin"])"), std::string::npos);
  EXPECT_NE(text.find(R"("ai_provider":"custom")"), std::string::npos);
  expect_round_trip(s, text);
}

TEST(SettingsJson, MissingKeysTakeTheDefaults) {
  EXPECT_EQ(read_ok<Settings>("{}"), default_settings());
  EXPECT_EQ(read_ok<Settings>("[]"), default_settings());

  // An older record without the newest keys.
  std::string older(kDefaultText);
  older.replace(older.find(R"(,"scripts_folder")"), std::string::npos, "}");
  older.replace(older.find(R"("theme":"dark")"), 14, R"("theme":"light")");
  Settings expected;
  expected.theme = Theme::light;
  EXPECT_EQ(read_ok<Settings>(older), expected);

  Settings custom;
  custom.ai_provider = AiProvider::custom;
  EXPECT_EQ(read_ok<Settings>(R"({"ai_provider":"open_ai_compatible","extra":{"a":[1]}})"), custom);
  EXPECT_EQ(write_settings_json(custom).find("open_ai_compatible"), std::string::npos);

  Settings dark_object;
  EXPECT_EQ(read_ok<Settings>(R"({"theme":{"dark":null}})"), dark_object);

  Settings first_three;
  first_three.theme = Theme::light;
  first_three.language = "fr";
  first_three.row_limit = 0;
  EXPECT_EQ(read_ok<Settings>(R"(["light","fr",0])"), first_three);

  Settings no_patterns;
  no_patterns.mask_patterns.clear();
  EXPECT_EQ(read_ok<Settings>(R"({"mask_patterns":[]})"), no_patterns);
  EXPECT_NE(write_settings_json(no_patterns).find(R"("mask_patterns":[])"), std::string::npos);

  Settings later;
  later.keymap = {{"run", "b"}};
  EXPECT_EQ(read_ok<Settings>(R"({"keymap":{"run":"a","run":"b"}})"), later);
}

std::string msg(std::string_view t) { return read_message<Settings>(t); }

TEST(SettingsJson, RefusesBrokenInput) {
  // The 30 fields in order and one more.
  const std::string long_array = std::string("[") +
                                 R"("dark","en",500,30,true,true,true,13,"f",150,false,false,{},)"
                                 R"(100,false,true,[],20000,0,false,true,false,"anthropic","",)"
                                 R"("",true,false,"","",{},1])";
  const ReadErrorCase cases[] = {
      {"theme capitalised", msg, R"({"theme":"Dark"})",
       "unknown variant `Dark`, expected one of `dark`, `light`, `system`"},
      {"theme object with an unknown name", msg, R"({"theme":{"Dark":null}})",
       "unknown variant `Dark`, expected one of `dark`, `light`, `system`"},
      {"theme object with a value", msg, R"({"theme":{"dark":1}})",
       "invalid type: map, expected a string"},
      {"theme object of two names", msg, R"({"theme":{"dark":null,"light":null}})",
       "invalid type: map, expected a string"},
      {"provider unknown", msg, R"({"ai_provider":"OpenAI"})",
       "unknown variant `OpenAI`, expected one of `anthropic`, `openai`, `google`, `deepseek`, "
       "`mistral`, `custom`, `open_ai_compatible`"},
      {"row limit too wide", msg, R"({"row_limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"row limit negative", msg, R"({"row_limit":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"row limit a fraction", msg, R"({"row_limit":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"font size too wide", msg, R"({"editor_font_size":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"row limit a string", msg, R"({"row_limit":"500"})",
       "invalid type: string \"500\", expected u32"},
      {"sync folder null", msg, R"({"sync_folder":null})", "invalid type: null, expected a string"},
      {"keymap null", msg, R"({"keymap":null})", "invalid type: null, expected a map"},
      {"keymap value a number", msg, R"({"keymap":{"run":1}})",
       "invalid type: integer `1`, expected a string"},
      {"backup tools an array", msg, R"({"backup_tools":[]})",
       "invalid type: sequence, expected a map"},
      {"mask patterns with a number", msg, R"({"mask_patterns":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"theme twice", msg, R"({"theme":"dark","theme":"light"})", "duplicate field `theme`"},
      {"array of 31", msg, long_array.c_str(),
       "invalid length 31, expected fewer elements in array"},
      {"a string", msg, R"("dark")", "invalid type: string \"dark\", expected struct Settings"},
  };
  expect_read_errors(cases);
}

}  // namespace
}  // namespace cv
