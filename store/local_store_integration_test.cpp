// The store across a restart: what one run saves, the next run finds, and no
// secret ever reaches the data folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/records/connection.hpp"
#include "core/records/connection_draft.hpp"
#include "core/records/settings.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

using testing::connection_draft;
using testing::StoreFixture;

constexpr std::string_view kPassword = "Tr0ub4dor-db-pass";
constexpr std::string_view kSshPassword = "c0rrect-h0rse-ssh";
constexpr std::string_view kKeyPassphrase = "b4ttery-st4ple-key";
constexpr std::string_view kHistoryPassword = "hist0ry-url-pass";

// What one run of the application leaves behind.
struct Saved {
  Folder folder;
  SavedConnection connection;
  Settings settings;
  std::vector<SavedScript> scripts;
  std::vector<Snippet> snippets;
  HistoryPage history;
};

// Saves a connection the way the save command does: the secrets go to the
// secret store under their entry names, the store learns only that they exist.
Saved save_everything(LocalStore& store, SecretStore& secrets) {
  Saved out;
  out.folder = store.create_folder("Production databases").value();

  ConnectionDraft draft = connection_draft("Billing");
  draft.folder_id = out.folder.id;
  draft.environment = Environment::production;
  SshHop jump{"jump.example.test", 22, "jumper", SshPasswordAuth{}};
  SshHop host{"bastion.example.test", 2222, "ops", SshPrivateKeyAuth{"/home/me/.ssh/id_ed25519"}};
  draft.config.ssh = SshTunnel{host, {jump}};
  draft.password.change = PasswordChange::Set{std::string(kPassword)};
  draft.ssh_secrets = {PasswordChange{PasswordChange::Set{std::string(kSshPassword)}},
                       PasswordChange{PasswordChange::Set{std::string(kKeyPassphrase)}}};
  draft.id = "8c1f0e55-2a7b-4c3d-9e4f-5a6b7c8d9e0f";
  EXPECT_TRUE(secrets.set(*draft.id, kPassword).has_value());
  EXPECT_TRUE(secrets.set(ssh_secret_name(*draft.id, 0), kSshPassword).has_value());
  EXPECT_TRUE(secrets.set(ssh_secret_name(*draft.id, 1), kKeyPassphrase).has_value());
  out.connection = store.insert_connection(draft, true, {true, true}).value();
  EXPECT_TRUE(store.touch_connection(out.connection.id).has_value());
  out.connection = store.get_connection(out.connection.id).value();

  Settings settings = default_settings();
  settings.theme = Theme::system;
  settings.row_limit = 2500;
  settings.keymap = {{"run", "Ctrl+Enter"}};
  settings.backup_tools = {{"pg_dump", "/usr/lib/postgresql/15/bin/pg_dump"}};
  out.settings = store.write_settings(settings).value();

  ScriptDraft script;
  script.name = "Unpaid invoices";
  script.sql = "SELECT * FROM invoices WHERE paid = false;";
  script.connection_id = out.connection.id;
  script.folder = "Billing";
  script.tags = {"finance", "daily"};
  script.pinned = true;
  EXPECT_TRUE(store.save_script(script).has_value());
  out.scripts = store.list_scripts().value();

  SnippetDraft snippet{std::nullopt, "Count rows", "cnt", "SELECT count(*) FROM "};
  EXPECT_TRUE(store.save_snippet(snippet).has_value());
  out.snippets = store.list_snippets().value();

  HistoryEntry ran;
  ran.connection_id = out.connection.id;
  ran.connection_name = "Billing";
  ran.database = "app";
  ran.sql = fmt::format("SELECT * FROM dblink('postgres://ops:{}@replica/app', 'SELECT 42')",
                        kHistoryPassword);
  ran.executed_at = 1'700'000'000'000;
  ran.duration_ms = 12;
  ran.rows = 1;
  HistoryEntry failed = ran;
  failed.sql = fmt::format("ALTER USER ops PASSWORD '{}'", kPassword);
  failed.status = HistoryStatus::error;
  failed.rows = std::nullopt;
  failed.error = fmt::format("could not reach postgres://ops:{}@replica/app", kHistoryPassword);
  EXPECT_TRUE(store.insert_history(std::vector{ran, failed}, 20000, 0).has_value());
  HistoryQuery all;
  all.limit = 500;
  out.history = store.list_history(all).value();
  return out;
}

// Every file of the data folder with its bytes.
std::vector<std::pair<std::string, std::string>> data_files(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir)) {
    if (item.is_regular_file()) {
      out.emplace_back(item.path().filename().string(), testing::read_bytes(item.path().string()));
    }
  }
  return out;
}

void expect_no_secret_in(const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    for (std::string_view secret : {kPassword, kSshPassword, kKeyPassphrase, kHistoryPassword}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }
  }
}

bool any_file_holds(const std::vector<std::pair<std::string, std::string>>& files,
                    std::string_view text) {
  for (const auto& file : files) {
    if (file.second.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(StoreAcrossRestart, EverythingSavedIsFoundAgain) {
  StoreFixture f;
  MemorySecretStore secrets;
  Saved saved = save_everything(*f.store, secrets);
  ASSERT_EQ(saved.scripts.size(), 1u);
  ASSERT_EQ(saved.snippets.size(), 1u);
  ASSERT_EQ(saved.history.entries.size(), 2u);

  f.reopen();
  ASSERT_NE(f.store, nullptr);
  EXPECT_EQ(f.store->list_folders(), (std::vector<Folder>{saved.folder}));
  EXPECT_EQ(f.store->list_connections(), (std::vector<SavedConnection>{saved.connection}));
  EXPECT_EQ(f.store->get_connection(saved.connection.id), saved.connection);
  EXPECT_EQ(f.store->read_settings(), saved.settings);
  EXPECT_EQ(f.store->list_scripts(), saved.scripts);
  EXPECT_EQ(f.store->list_snippets(), saved.snippets);
  HistoryQuery all;
  all.limit = 500;
  EXPECT_EQ(f.store->list_history(all), saved.history);

  EXPECT_TRUE(saved.connection.has_password);
  EXPECT_EQ(saved.connection.ssh_secrets, (std::vector<bool>{true, true}));
  EXPECT_EQ(secrets.get(saved.connection.id).value(), kPassword);
  EXPECT_EQ(secrets.get(ssh_secret_name(saved.connection.id, 1)).value(), kKeyPassphrase);
}

TEST(StoreAcrossRestart, NoSecretReachesTheDataFolder) {
  StoreFixture f;
  MemorySecretStore secrets;
  save_everything(*f.store, secrets);

  // While the store is open its recent writes sit in the write-ahead log.
  const std::filesystem::path db = f.path();
  ASSERT_TRUE(std::filesystem::exists(db.string() + "-wal"));
  ASSERT_TRUE(std::filesystem::exists(db.string() + "-shm"));
  auto open_files = data_files(f.dir.path());
  ASSERT_TRUE(any_file_holds(open_files, "Unpaid invoices")) << "the search sees stored rows";
  ASSERT_TRUE(any_file_holds(open_files, "postgres://ops:***@replica/app"));
  expect_no_secret_in(open_files);

  f.close();
  auto closed_files = data_files(f.dir.path());
  ASSERT_TRUE(any_file_holds(closed_files, "Unpaid invoices"));
  expect_no_secret_in(closed_files);
}

}  // namespace
}  // namespace cv::store
