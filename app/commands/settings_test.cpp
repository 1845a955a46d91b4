// The settings record and the interface's state entries, through the
// command table.
#include "app/commands/settings.hpp"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.hpp"
#include "core/json/value.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::show;

TEST(Settings, TheDefaultsUntilSavedThenTheRecordAsStored) {
  CommandFixture commands;
  CommandOutcome initial = commands.call("get_settings");
  ASSERT_TRUE(initial.ok) << show(initial);
  EXPECT_EQ(initial.json, write_settings_json(default_settings()));

  CommandOutcome saved = commands.call(
      "save_settings",
      R"({"settings":{"row_limit":0,"page_size":3,"timeout_secs":999999,"ai_provider":"open_ai_compatible"}})");
  ASSERT_TRUE(saved.ok) << show(saved);
  auto reply = json::parse(saved.json);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->find("row_limit")->as_int(), 1);
  EXPECT_EQ(reply->find("page_size")->as_int(), 10);
  EXPECT_EQ(reply->find("timeout_secs")->as_int(), 86400);
  EXPECT_EQ(reply->find("ai_provider")->as_string(), "custom");
  EXPECT_EQ(commands.call("get_settings").json, saved.json);
}

TEST(Settings, AMalformedRecordIsRefusedAndNothingIsStored) {
  CommandFixture commands;
  CommandOutcome refused = commands.call("save_settings", R"({"settings":{"editor_font_size":13.5}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json.front(), '"') << refused.json;  // the plain argument error
  EXPECT_EQ(commands.call("get_settings").json, write_settings_json(default_settings()));
}

TEST(UiState, StoresAnyValueUnderItsKey) {
  CommandFixture commands;
  EXPECT_EQ(commands.call("get_ui_state", R"({"key":"never"})").json, "null");
  const std::string_view kValues[] = {R"({"b":1,"a":[true,null]})", "3", R"("text")", "false",
                                      "null"};
  for (std::string_view value : kValues) {
    SCOPED_TRACE(value);
    std::string args = R"({"key":"panel","value":)" + std::string(value) + "}";
    CommandOutcome set = commands.call("set_ui_state", args);
    ASSERT_TRUE(set.ok) << show(set);
    EXPECT_EQ(set.json, "null");
    EXPECT_EQ(commands.call("get_ui_state", R"({"key":"panel"})").json, value);
  }
  // Keys differing in case are separate; "settings" never touches the record.
  ASSERT_TRUE(commands.call("set_ui_state", R"({"key":"settings","value":1})").ok);
  EXPECT_EQ(commands.call("get_ui_state", R"({"key":"Settings"})").json, "null");
  EXPECT_EQ(commands.call("get_settings").json, write_settings_json(default_settings()));
}

TEST(UiState, AValueIsRequiredAndTheKeyIsLimited) {
  CommandFixture commands;
  EXPECT_EQ(commands.call("set_ui_state", R"({"key":"k"})").json,
            R"("invalid args `value` for command `set_ui_state`: command set_ui_state missing required key value")");
  const std::string longest(197, 'k');
  EXPECT_TRUE(commands.call("set_ui_state", R"({"key":")" + longest + R"(","value":1})").ok);
  EXPECT_EQ(commands.call("set_ui_state", R"({"key":")" + longest + R"(k","value":1})").json,
            serialize_error_reply(AppError::invalid_input("UI state is too large to save.")));
}

}  // namespace
}  // namespace cv::app
