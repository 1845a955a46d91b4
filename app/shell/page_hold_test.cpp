// One page of browser mode holds the workspace; the others' writes of the
// page state are refused until the hold moves to them.
#include "app/shell/page_hold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace cv::app {
namespace {

class PageHoldTest : public ::testing::Test {
 protected:
  // The answer's member `key`, which must be a boolean.
  bool answer(const std::string& page, std::string_view args, std::string_view key) {
    auto [ok, json_text] = hold.call(page, args);
    EXPECT_TRUE(ok) << json_text;
    auto value = json::parse(json_text);
    EXPECT_TRUE(value.has_value()) << json_text;
    const json::Value* member = value ? value->find(key) : nullptr;
    EXPECT_TRUE(member && member->is_bool()) << json_text;
    return member && member->as_bool();
  }
  bool claims(const std::string& page, std::string_view args = "{}") {
    return answer(page, args, "held");
  }
  bool writes(const std::string& page) { return !hold.refusal(page, "set_ui_state").has_value(); }

  std::vector<std::string> events;
  PageHold hold{[this](std::string_view event, std::string payload) {
    events.push_back(std::string(event) + " " + payload);
  }};
};

TEST_F(PageHoldTest, TheFirstPageHoldsAndTheSecondIsRefusedItsWritesWithWordsThatSaySo) {
  EXPECT_TRUE(claims("a"));
  EXPECT_TRUE(claims("a")) << "a page that holds it claims it again";
  EXPECT_FALSE(claims("b"));
  EXPECT_EQ(hold.holder(), "a");
  EXPECT_TRUE(writes("a"));
  EXPECT_FALSE(writes("b"));
  const auto refused = hold.refusal("b", "set_ui_state");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(json::parse(*refused)->as_string(), kNotHolderText);
  // Reads, other commands and callers that name no page are never refused.
  EXPECT_FALSE(hold.refusal("b", "get_ui_state").has_value());
  EXPECT_FALSE(hold.refusal("b", "run_sql").has_value());
  EXPECT_FALSE(hold.refusal("", "set_ui_state").has_value());
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(hold.call("", "{}").first) << "a page must name itself";
}

// The settings, the saved scripts and the snippets a holder shows are the
// holder's too: a page elsewhere that still shows an older copy would store
// it over them.
TEST_F(PageHoldTest, WritesOfTheSettingsTheSavedScriptsAndTheSnippetsAreTheHoldersOnly) {
  ASSERT_TRUE(claims("a"));
  for (const char* command : {"set_ui_state", "save_settings", "set_scripts_folder", "save_script",
                              "update_script_sql", "delete_script", "save_snippet", "delete_snippet"}) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(hold.refusal("a", command).has_value());
    const auto refused = hold.refusal("b", command);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(json::parse(*refused)->as_string(), kNotHolderText);
  }
  // Their reads stay open to a page that waits.
  for (const char* command : {"get_settings", "list_scripts", "scripts_folder_status", "list_snippets"}) {
    EXPECT_FALSE(hold.refusal("b", command).has_value()) << command;
  }
}

TEST_F(PageHoldTest, ATakeAsksTheHolderWhichStoresItsStateBeforeTheHoldMoves) {
  ASSERT_TRUE(claims("a"));
  EXPECT_FALSE(claims("b", R"({"take":true})"));
  EXPECT_TRUE(answer("b", R"({"take":true})", "asked"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), R"(page-hold-wanted {"holder":"a","by":"b"})");
  // Until the holder lets go, what it stores is still its own to store.
  EXPECT_TRUE(writes("a"));
  EXPECT_FALSE(writes("b"));
  events.clear();
  EXPECT_FALSE(answer("a", R"({"release":true})", "held"));
  EXPECT_EQ(events, std::vector<std::string>{R"(page-hold-moved {"holder":"b"})"});
  EXPECT_EQ(hold.holder(), "b");
  EXPECT_FALSE(writes("a"));
  EXPECT_TRUE(writes("b"));
  // A release by a page that does not hold it moves nothing.
  events.clear();
  EXPECT_FALSE(answer("a", R"({"release":true})", "held"));
  EXPECT_EQ(hold.holder(), "b");
  EXPECT_TRUE(events.empty());
}

TEST_F(PageHoldTest, AForcedTakeMovesTheHoldAtOnceAndTellsThePages) {
  ASSERT_TRUE(claims("a"));
  EXPECT_TRUE(claims("b", R"({"take":true,"force":true})"));
  EXPECT_EQ(events, std::vector<std::string>{R"(page-hold-moved {"holder":"b"})"});
  EXPECT_FALSE(writes("a"));
}

TEST_F(PageHoldTest, APageThatGoesAwayFreesTheHoldAtOnceOrHandsItToThePageThatAsked) {
  ASSERT_TRUE(claims("a"));
  hold.page_gone("a");
  EXPECT_EQ(hold.holder(), "");
  EXPECT_TRUE(writes("b")) << "with no holder nobody's write is another's";
  EXPECT_TRUE(claims("b")) << "a reloaded page is not held off by its own earlier self";
  EXPECT_TRUE(answer("c", R"({"take":true})", "asked"));
  events.clear();
  hold.page_gone("b");
  EXPECT_EQ(hold.holder(), "c");
  EXPECT_EQ(events, std::vector<std::string>{R"(page-hold-moved {"holder":"c"})"});
  // A page gone that held nothing changes nothing.
  events.clear();
  hold.page_gone("unknown");
  EXPECT_EQ(hold.holder(), "c");
  EXPECT_TRUE(events.empty());
}

TEST_F(PageHoldTest, AHolderWithoutAnEventStreamHoldsOffNoClaimAndIsToldWhenItComesBack) {
  ASSERT_TRUE(claims("a"));
  hold.page_streaming("a", false);
  hold.page_streaming("a", true);  // a stream that broke and came back at once
  EXPECT_FALSE(claims("b"));
  hold.page_streaming("a", false);  // its browser tab crashed: no stream, not yet gone
  EXPECT_TRUE(claims("b")) << "the crashed tab's reload is not held off for the grace";
  EXPECT_FALSE(writes("a"));
  events.clear();
  hold.page_streaming("a", true);
  EXPECT_EQ(events, std::vector<std::string>{R"(page-hold-moved {"holder":"b"})"});
  events.clear();
  hold.page_streaming("a", false);
  hold.page_streaming("a", true);
  EXPECT_TRUE(events.empty()) << "told once";
}

}  // namespace
}  // namespace cv::app
