// The connection list, folders, favourites and host-key trust, through the
// command table.
#include "app/commands/connections.hpp"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.hpp"
#include "app/state/app_state.hpp"
#include "core/json/value.hpp"
#include "ssh/host_key_store.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::show;

ConnectionDraft draft(std::string name) {
  ConnectionDraft d;
  d.name = std::move(name);
  d.config.engine = EngineKind::postgres;
  d.config.host = "db.example.test";
  d.config.port = 5432;
  d.config.database = "app";
  d.config.username = "app_user";
  return d;
}

struct ConnectionsFixture : ::testing::Test {
  std::string save(const std::string& name, std::optional<std::string> folder = std::nullopt) {
    ConnectionDraft d = draft(name);
    d.folder_id = std::move(folder);
    auto saved = commands.fixture.state->store()->insert_connection(d, false, {});
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    return saved ? saved->id : std::string();
  }
  json::Value list() {
    CommandOutcome listed = commands.call("list_connections");
    EXPECT_TRUE(listed.ok) << show(listed);
    auto v = json::parse(listed.json);
    return v ? *v : json::Value();
  }
  CommandFixture commands;
};

TEST_F(ConnectionsFixture, AnEmptyStoreListsTwoEmptyLists) {
  EXPECT_EQ(commands.call("list_connections").json, R"({"connections":[],"folders":[]})");
}

TEST_F(ConnectionsFixture, ConnectionsByNameAndFoldersInTheirOrder) {
  save("b");
  save("A");
  save("c");
  CommandOutcome second = commands.call("create_folder", R"({"name":"Second"})");
  CommandOutcome first = commands.call("create_folder", R"({"name":"  Reports  "})");
  ASSERT_TRUE(first.ok && second.ok) << show(first) << show(second);
  auto folder = json::parse(first.json);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->find("name")->as_string(), "Reports");
  EXPECT_EQ(folder->as_object().size(), 2u);

  json::Value listed = list();
  std::vector<std::string> names;
  for (const auto& c : listed.find("connections")->as_array()) {
    names.push_back(c.find("name")->as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"}));
  const auto& folders = listed.find("folders")->as_array();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].find("name")->as_string(), "Second");
  EXPECT_EQ(folders[1].find("name")->as_string(), "Reports");
}

TEST_F(ConnectionsFixture, FolderNamesAreCheckedAndUnknownIdsChangeNothing) {
  const std::string too_long = R"({"name":")" + std::string(201, 'f') + R"("})";
  EXPECT_EQ(commands.call("create_folder", too_long).json,
            serialize_error_reply(AppError::invalid_input("Folder name must be 1–200 characters.")));
  EXPECT_TRUE(commands.call("create_folder", R"({"name":")" + std::string(200, 'f') + R"("})").ok);
  EXPECT_EQ(commands.call("rename_folder", R"({"id":"none","name":"x"})").json, "null");
  EXPECT_EQ(commands.call("delete_folder", R"({"id":"none"})").json, "null");
  EXPECT_EQ(commands.call("set_favorite", R"({"id":"none","favorite":true})").json, "null");
}

TEST_F(ConnectionsFixture, DeletingAFolderKeepsItsConnections) {
  auto created = json::parse(commands.call("create_folder", R"({"name":"F"})").json);
  ASSERT_TRUE(created.has_value());
  const std::string folder_id = created->find("id")->as_string();
  const std::string id = save("in folder", folder_id);
  EXPECT_EQ(commands.call("set_favorite", R"({"id":")" + id + R"(","favorite":true})").json, "null");
  EXPECT_EQ(commands.call("rename_folder", R"({"id":")" + folder_id + R"(","name":"G"})").json,
            "null");
  EXPECT_EQ(list().find("folders")->as_array()[0].find("name")->as_string(), "G");

  EXPECT_EQ(commands.call("delete_folder", R"({"id":")" + folder_id + R"("})").json, "null");
  json::Value listed = list();
  EXPECT_TRUE(listed.find("folders")->as_array().empty());
  const json::Value& connection = listed.find("connections")->as_array()[0];
  EXPECT_TRUE(connection.find("folder_id")->is_null());
  EXPECT_TRUE(connection.find("favorite")->as_bool());
}

TEST(TrustHostKey, OnlyAKeyShownInThisRunCanBeTrusted) {
  testing::TempFolder folder;
  auto local = store::LocalStore::open((folder.path() / "corvalith.db").string());
  ASSERT_TRUE(local.has_value());
  Application app{std::make_shared<AppState>(
                      std::shared_ptr<store::LocalStore>(std::move(*local)),
                      std::make_shared<store::MemorySecretStore>(),
                      ssh::new_host_key_store(folder.path() / "known_hosts")),
                  nullptr, nullptr};
  CommandOutcome outcome = run_command(app, *find_command("trust_host_key"), "trust_host_key",
                                       R"({"host":"bastion","port":22,"fingerprint":"SHA256:x"})");
  EXPECT_EQ(outcome.json, serialize_error_reply(AppError::invalid_input(
                              "Connect again to see this host's key before trusting it.")));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "known_hosts"));
  EXPECT_EQ(run_command(app, *find_command("trust_host_key"), "trust_host_key",
                        R"({"host":"bastion","port":70000,"fingerprint":"SHA256:x"})")
                .json,
            R"("invalid args `port` for command `trust_host_key`: invalid value: integer `70000`, expected u16")");
}

}  // namespace
}  // namespace cv::app
