// The provider-key commands, through the command table.
#include "app/commands/ai.hpp"

#include <gtest/gtest.h>

#include "app/ai/keys.hpp"
#include "app/commands/command_test_util.hpp"
#include "store/secret_store.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::show;

struct AiKeyFixture : ::testing::Test {
  std::optional<std::string> stored(std::string_view name) {
    auto value = commands.fixture.state->secrets()->get(name);
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }
  CommandFixture commands;
};

TEST_F(AiKeyFixture, AKeyIsStoredTrimmedAndOnlyItsPresenceIsAnswered) {
  CommandOutcome set = commands.call("ai_set_key", R"({"provider":"openai","key":" \t sk-1\n"})");
  ASSERT_TRUE(set.ok) << show(set);
  EXPECT_EQ(set.json, "null");
  EXPECT_EQ(stored("ai:openai"), "sk-1");
  auto loaded = load_ai_key(*commands.fixture.state->secrets(), AiProvider::openai);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, "sk-1");

  CommandOutcome status = commands.call("ai_key_status", R"({"provider":"openai"})");
  EXPECT_EQ(status.json, "true");
  EXPECT_EQ(commands.call("ai_key_status", R"({"provider":"google"})").json, "false");
}

TEST_F(AiKeyFixture, ABlankNullOrAbsentKeyRemovesTheEntry) {
  for (std::string_view args : {R"({"provider":"mistral","key":"  \u2003 "})",
                                R"({"provider":"mistral","key":null})", R"({"provider":"mistral"})"}) {
    SCOPED_TRACE(args);
    ASSERT_TRUE(commands.call("ai_set_key", R"({"provider":"mistral","key":"k"})").ok);
    EXPECT_EQ(commands.call("ai_key_status", R"({"provider":"mistral"})").json, "true");
    CommandOutcome removed = commands.call("ai_set_key", args);
    EXPECT_TRUE(removed.ok) << show(removed);
    EXPECT_EQ(stored("ai:mistral"), std::nullopt);
    EXPECT_EQ(commands.call("ai_key_status", R"({"provider":"mistral"})").json, "false");
  }
  // Removing a key that was never stored is no failure.
  EXPECT_EQ(commands.call("ai_set_key", R"({"provider":"deepseek"})").json, "null");
}

TEST_F(AiKeyFixture, TheCompatibleAliasIsTheCustomProvider) {
  ASSERT_TRUE(commands.call("ai_set_key", R"({"provider":"open_ai_compatible","key":"c"})").ok);
  EXPECT_EQ(stored("ai:custom"), "c");
  EXPECT_EQ(commands.call("ai_key_status", R"({"provider":{"custom":null}})").json, "true");
}

TEST_F(AiKeyFixture, ABadProviderOrKeyIsAnArgumentError) {
  EXPECT_EQ(commands.call("ai_key_status", R"({"provider":"Anthropic"})").json,
            R"("invalid args `provider` for command `ai_key_status`: unknown variant `Anthropic`, expected one of `anthropic`, `openai`, `google`, `deepseek`, `mistral`, `custom`, `open_ai_compatible`")");
  EXPECT_EQ(commands.call("ai_set_key", R"({"provider":"openai","key":5})").json,
            R"("invalid args `key` for command `ai_set_key`: invalid type: integer `5`, expected a string")");
}

}  // namespace
}  // namespace cv::app
