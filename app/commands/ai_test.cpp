// The provider-key commands, through the command table.
#include "app/commands/ai.hpp"

#include <gtest/gtest.h>

#include "app/ai/keys.hpp"
#include "app/commands/command_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/records/settings.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "tests/fakes/ai_provider_fake.hpp"

#include <fstream>
#include <sstream>

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::show;

struct AiKeyFixture : ::testing::Test {
  // Reads the secret store directly, past the commands, so a test sees what was really written. A
  // store that fails marks the test failed here and then reads as no entry.
  std::optional<std::string> stored(std::string_view name) {
    auto value = commands.fixture.state->secrets()->get(name);
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }
  CommandFixture commands;
};

TEST_F(AiKeyFixture, AKeyIsStoredTrimmedAndOnlyItsPresenceIsAnswered) {
  // The \t and \n are JSON escapes inside a raw string: the command receives a real tab and
  // newline around sk-1 and has to trim both ends.
  CommandOutcome set = commands.call("ai_set_key", R"({"provider":"openai","key":" \t sk-1\n"})");
  ASSERT_TRUE(set.ok) << show(set);
  EXPECT_EQ(set.json, "null");
  EXPECT_EQ(stored("ai:openai"), "sk-1");
  auto loaded = load_ai_key(*commands.fixture.state->secrets(), AiProvider::openai);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, "sk-1");

  CommandOutcome status = commands.call("ai_key_status", R"({"provider":"openai"})");
  EXPECT_EQ(status.json, "true");
  // A provider without an entry answers false; it is not an error.
  EXPECT_EQ(commands.call("ai_key_status", R"({"provider":"google"})").json, "false");
}

TEST_F(AiKeyFixture, ABlankNullOrAbsentKeyRemovesTheEntry) {
  for (std::string_view args : {R"({"provider":"mistral","key":"  \u2003 "})",
                                R"({"provider":"mistral","key":null})", R"({"provider":"mistral"})"}) {
    SCOPED_TRACE(args);
    // Stored again in each round, so that every form of the call has an entry to remove; otherwise
    // the later rounds would pass on an already empty store.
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
  // The object form {"custom":null} names the same provider as the plain string, and finds the key
  // saved under the alias.
  EXPECT_EQ(commands.call("ai_key_status", R"({"provider":{"custom":null}})").json, "true");
}

TEST_F(AiKeyFixture, ABadProviderOrKeyIsAnArgumentError) {
  // Provider names are matched with their case, so a capital letter makes the name unknown.
  EXPECT_EQ(commands.call("ai_key_status", R"({"provider":"Anthropic"})").json,
            R"("invalid args `provider` for command `ai_key_status`: unknown variant `Anthropic`, expected one of `anthropic`, `openai`, `google`, `deepseek`, `mistral`, `custom`, `open_ai_compatible`")");
  EXPECT_EQ(commands.call("ai_set_key", R"({"provider":"openai","key":5})").json,
            R"("invalid args `key` for command `ai_set_key`: invalid type: integer `5`, expected a string")");
}


// The assistant over a real SQLite session, with the provider fake as the
// custom endpoint, set the way a user with a local model server sets it.
struct AiAskFixture : ::testing::Test {
  void SetUp() override {
    session = db.open_local();
    db.scalar(session, "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INT NOT NULL)");
    db.scalar(session, "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT)");
    configure(true, "fake-chat");
  }
  void configure(bool enabled, std::string model) {
    auto& store = *db.commands.fixture.state->store();
    Settings s = *store.read_settings();
    s.ai_enabled = enabled;
    s.ai_provider = AiProvider::custom;
    s.ai_model = std::move(model);
    // The spaces and the trailing slash are deliberate: the disclosure must show the address
    // trimmed, and the request must still arrive at /v1/chat/completions without a doubled slash.
    s.ai_endpoint = " " + fake.base() + "/v1/ ";
    ASSERT_TRUE(store.write_settings(s));
  }
  // The request is spliced in as it stands, so it must already be valid JSON.
  std::string request_args(std::string_view request) {
    return R"({"sessionId":")" + session + R"(","request":)" + std::string(request) + "}";
  }
  testing::SqliteCommands db;
  // The fake expects this key; a test that saves another one gets its 401.
  cv::testing::AiProviderFake fake{{"--key", "sk-local-1234"}};
  std::string session;
};

TEST_F(AiAskFixture, TheAssistantOffRefusesBeforeAnythingElse) {
  configure(false, "fake-chat");
  for (std::string_view command : {"ai_ask", "ai_disclosure"}) {
    // No session has the id "closed", so being told that the assistant is off proves the setting
    // is checked before the session is looked up.
    CommandOutcome off = db.commands.call(
        command, R"({"sessionId":"closed","request":{"task":"summarize_schema"}})");
    EXPECT_FALSE(off.ok);
    EXPECT_NE(off.json.find("The AI assistant is off. Turn it on in Settings → AI assistant."),
              std::string::npos)
        << off.json;
  }
  EXPECT_TRUE(fake.requests().as_array().empty());
}

TEST_F(AiAskFixture, TheDisclosureSaysWhatWouldBeSentAndSendsNothing) {
  json::Value d = db.ok("ai_disclosure",
                        request_args(R"({"task":"sql","question":"orders per day"})"));
  EXPECT_EQ(d.find("provider")->as_string(), "Custom endpoint " + fake.base() + "/v1/");
  EXPECT_EQ(d.find("model")->as_string(), "fake-chat");
  EXPECT_EQ(json::to_json(*d.find("sent")),
            R"(["Column names and types for 2 tables","Your question"])");
  EXPECT_EQ(json::to_json(*d.find("tables")), R"(["orders","customers"])");
  EXPECT_TRUE(fake.requests().as_array().empty());

  // With the assistant on, the same kind of unknown session id is now what refuses the call.
  CommandOutcome closed = db.commands.call(
      "ai_disclosure", R"({"sessionId":"nope","request":{"task":"summarize_schema"}})");
  EXPECT_NE(closed.json.find("The connection is closed. Connect again."), std::string::npos);
}

TEST_F(AiAskFixture, AskingReturnsTheAnswerAndItsSqlAndRunsNothing) {
  ASSERT_TRUE(db.commands.call("ai_set_key", R"({"provider":"custom","key":"sk-local-1234"})").ok);
  fake.script(R"([{"text": "Use:\n```sql\nSELECT * FROM customers;\n```"}])");
  json::Value reply = db.ok("ai_ask", request_args(R"({"task":"sql","question":"all customers"})"));
  EXPECT_EQ(reply.find("text")->as_string(), "Use:\n```sql\nSELECT * FROM customers;\n```");
  EXPECT_EQ(reply.find("sql")->as_string(), "SELECT * FROM customers;");
  EXPECT_EQ(reply.find("model")->as_string(), "fake-chat");
  // The question mentions customers, and that table is expected first although orders was created
  // before it.
  EXPECT_EQ(reply.find("disclosure")->find("tables")->as_array()[0].as_string(), "customers");
  json::Value sent = fake.requests();
  ASSERT_EQ(sent.as_array().size(), 1u);
  EXPECT_EQ(sent.as_array()[0].find("path")->as_string(), "/v1/chat/completions");

  json::Value models = db.ok("ai_models", "{}");
  EXPECT_EQ(json::to_json(models), R"(["fake-chat","gpt-test"])");

  // The data folder never holds the key.
  for (const auto& entry : std::filesystem::directory_iterator(db.commands.fixture.folder.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    // A new stream for each file: inserting an empty file sets the stream's fail bit, which would
    // make later insertions do nothing.
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find("sk-local-1234"), std::string::npos) << entry.path();
  }
}

TEST_F(AiAskFixture, ProviderFailuresEndTheCommand) {
  ASSERT_TRUE(db.commands.call("ai_set_key", R"({"provider":"custom","key":"sk-wrong-9876"})").ok);
  CommandOutcome wrong = db.commands.call("ai_ask", request_args(R"({"task":"summarize_schema"})"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.json.find("Custom (OpenAI-compatible) 401 Unauthorized"), std::string::npos)
      << wrong.json;
  // The failure is shown to the user, so it must not carry the key that was sent.
  EXPECT_EQ(wrong.json.find("sk-wrong-9876"), std::string::npos) << wrong.json;

  // The wrong key is still saved, so a message about the model and not another 401 shows that the
  // missing model is caught before the provider answers.
  configure(true, "");
  CommandOutcome no_model =
      db.commands.call("ai_ask", request_args(R"({"task":"summarize_schema"})"));
  EXPECT_NE(no_model.json.find("Choose a model in Settings"), std::string::npos) << no_model.json;
}

}  // namespace
}  // namespace cv::app
