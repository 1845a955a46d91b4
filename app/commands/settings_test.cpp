// The settings record and the interface's state entries, through the
// command table.
#include "app/commands/settings.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/commands/command_test_util.hpp"
#include "app/commands/connections.hpp"
#include "app/setup.hpp"
#include "app/state/app_state.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "store/secret_store.hpp"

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

// A desktop without a Secret Service: every call fails.
class NoSecretService final : public store::SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view) override { return fail(); }
  Result<void> set(std::string_view, std::string_view) override { return fail(); }
  Result<void> remove(std::string_view) override { return fail(); }
  store::SecretStoreStatus status() override { return {false, "Secret Service", "no bus"}; }

 private:
  static std::unexpected<AppError> fail() { return std::unexpected(store::keychain_error("no session bus")); }
};

// The bytes of the store file and its write-ahead log, as anyone who can
// read the data folder sees them.
std::string stored_bytes(const std::filesystem::path& folder) {
  std::string all;
  for (const char* name : {"corvalith.db", "corvalith.db-wal"}) {
    std::ifstream in(folder / name, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// A workspace of two editor tabs, the first holding `text`.
json::Value workspace(const std::string& text) {
  auto parsed = json::parse(R"({"tabs":[{"title":"Query 1","text":"","scriptId":null,"dirty":true},)"
                            R"({"title":"Query 2","text":"select 1","scriptId":null}]})");
  EXPECT_TRUE(parsed.has_value());
  json::Value value = parsed ? std::move(*parsed) : json::Value();
  value.as_object()[0].value.as_array()[0].as_object()[1].value = json::Value(text);
  return value;
}

std::string saved_connection_with_password(AppState& state, const std::string& password) {
  ConnectionDraft draft;
  draft.name = "sales";
  draft.config.engine = EngineKind::postgres;
  draft.config.host = "db.example.test";
  draft.config.port = 5432;
  draft.config.database = "app";
  draft.config.username = "app_user";
  draft.password = PasswordChange{PasswordChange::Set{password}};
  auto saved = save_connection(state, draft);
  EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message);
  return saved ? saved->id : "";
}

struct TypedSecret {
  const char* statement;
  const char* secret;
};

// Each of these is typed in a tab and left there: a password statement of
// each family, Redis's sign-in, and the connection's own saved password
// typed as a literal.
const TypedSecret kTypedSecrets[] = {
    {"ALTER ROLE u PASSWORD 'Alter-pw-31'", "Alter-pw-31"},
    {"CREATE USER x IDENTIFIED BY 'Ident-pw-32'", "Ident-pw-32"},
    {"AUTH Redis-pw-33", "Redis-pw-33"},
    // Typing paused inside the literal: the second after the last key comes first.
    {"ALTER USER app WITH PASSWORD 'Unclosed-pw-35", "Unclosed-pw-35"},
    {"SELECT * FROM accounts WHERE note = 'Saved-pw-94'", "Saved-pw-94"},
};

TEST(UiState, ATabHoldingACredentialIsStoredSealedAndReopensAsTyped) {
  CommandFixture commands;
  AppState& state = *commands.fixture.state;
  const std::string connection = saved_connection_with_password(state, "Saved-pw-94");
  const std::string key = "workspace:" + connection;
  for (const TypedSecret& typed : kTypedSecrets) {
    SCOPED_TRACE(typed.statement);
    const json::Value value = workspace(typed.statement);
    ASSERT_TRUE(set_ui_state(state, key, value).has_value());
    const std::string bytes = stored_bytes(commands.fixture.folder.path());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(typed.secret), std::string::npos) << "the store file or its log holds the secret";
    // What the page is handed back is what it gave, to the byte.
    CommandOutcome read = commands.call("get_ui_state", R"({"key":")" + key + R"("})");
    ASSERT_TRUE(read.ok) << show(read);
    EXPECT_EQ(read.json, json::to_json(value));
  }
  // The tab without a secret stays readable; the other is sealed.
  auto stored = state.store()->kv_get("ui:" + key);
  ASSERT_TRUE(stored && *stored);
  const json::Value& tabs = *(*stored)->find("tabs");
  EXPECT_EQ(*tabs.as_array()[1].find("text"), json::Value("select 1"));
  const json::Value* sealed = tabs.as_array()[0].find("text");
  ASSERT_TRUE(sealed && sealed->is_object()) << json::to_json(**stored);
  EXPECT_NE(sealed->find("cv_sealed"), nullptr);

  // A workspace without a credential is stored as it was given.
  const json::Value plain = workspace("select * from accounts where note = 'pw'");
  ASSERT_TRUE(set_ui_state(state, key, plain).has_value());
  auto kept = state.store()->kv_get("ui:" + key);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(json::to_json(**kept), json::to_json(plain));
}

// Where the sealed text cannot be kept or opened, the tab comes back with
// the secret masked as the history masks it, and says so.
TEST(UiState, WithoutTheKeyATabComesBackMaskedAndMarked) {
  CommandFixture commands;
  const std::string key = "workspace:none";
  const json::Value value = workspace("ALTER ROLE u PASSWORD 'Alter-pw-31'");
  struct Case {
    const char* name;
    std::shared_ptr<store::SecretStore> writing;
    std::shared_ptr<store::SecretStore> reading;
  };
  const auto memory = std::make_shared<store::MemorySecretStore>();
  const Case cases[] = {
      {"no secret store", std::make_shared<NoSecretService>(), std::make_shared<NoSecretService>()},
      {"the keyring was reset", memory, std::make_shared<store::MemorySecretStore>()},
      {"the secret store went away", memory, std::make_shared<NoSecretService>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState writer(commands.fixture.state->store(), c.writing, nullptr);
    ASSERT_TRUE(set_ui_state(writer, key, value).has_value());
    EXPECT_EQ(stored_bytes(commands.fixture.folder.path()).find("Alter-pw-31"), std::string::npos);
    AppState reader(commands.fixture.state->store(), c.reading, nullptr);
    auto read = get_ui_state(reader, key);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    const auto& tabs = read->find("tabs")->as_array();
    EXPECT_EQ(*tabs[0].find("text"), json::Value("ALTER ROLE u PASSWORD '***'"));
    ASSERT_NE(tabs[0].find("secretsMasked"), nullptr) << json::to_json(*read);
    EXPECT_EQ(*tabs[0].find("secretsMasked"), json::Value(true));
    EXPECT_EQ(tabs[1], value.find("tabs")->as_array()[1]);
  }
}

// The data folder on a disk that fills up: the write of a tab list fails
// with the disk's own words, the end can say which tabs were not kept, and
// a write once there is room again clears it.
TEST(UiStateOnAFullDisk, AWorkspaceThatCannotBeWrittenIsNamedUntilItIsWrittenAgain) {
  testing::TempFolder folder;
  const auto disk = folder.path() / "small";
  std::filesystem::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=3m") != 0) {
    GTEST_SKIP() << "a small disk cannot be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  auto running = setup_app({.data_dir = disk / "data", .identifier = "app.corvalith.desktop", .memory_secrets = true});
  ASSERT_TRUE(running) << running.error().message;
  AppState& state = *running->app->state;
  auto tabs = [](std::size_t bytes) {
    return json::Value::object({{"tabs", json::Value::array({json::Value(std::string(bytes, 'x'))})}});
  };
  ASSERT_TRUE(set_ui_state(state, "workspace:none", tabs(10)));
  EXPECT_TRUE(workspaces_not_kept().empty());
  {
    // Every block of the disk taken.
    std::ofstream fill(disk / "fill", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
  }
  auto failed = set_ui_state(state, "workspace:none", tabs(1024 * 1024));
  ASSERT_FALSE(failed);
  const auto left = workspaces_not_kept();
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(left.front().first, "workspace:none");
  EXPECT_EQ(workspaces_not_kept_notice(state),
            "Text typed in the editor tabs of no connection could not be kept when Corvalith closed: the disk of "
            "the data folder was full.")
      << failed.error().message;

  std::filesystem::remove(disk / "fill");
  ASSERT_TRUE(set_ui_state(state, "workspace:none", tabs(1024 * 1024)));
  EXPECT_TRUE(workspaces_not_kept().empty());
  EXPECT_EQ(workspaces_not_kept_notice(state), "");
}

}  // namespace
}  // namespace cv::app
