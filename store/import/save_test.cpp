/*
 * Runs the import and export code against a real store file in a temporary folder, with a secret
 * store double that can be told to refuse one value. One test sends a mixed batch through
 * save_connection_imports, one writes an export and reads it back into the same store, and one
 * feeds in documents that must be refused and then probes the size limit. The fixture opens a new
 * store for each test, and the results are checked by reading rows, folders and secrets back as
 * well as by the returned summary.
 */
#include "store/import/save.hpp"

#include <gtest/gtest.h>

#include "store/import/export_file.hpp"
#include "store/import/import_test_util.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace cv::store {
namespace {

using testing::TempDir;

// A memory store that refuses the values it is told to refuse.
class RefusingSecretStore final : public SecretStore {
 public:
  std::string refused_value;
  MemorySecretStore inner;
  // Names in the order remove was asked for them. A record that failed has no row to read its id
  // from, so this list is how a test learns which entries were cleaned up.
  std::vector<std::string> removed;

  Result<std::optional<std::string>> get(std::string_view name) override { return inner.get(name); }
  Result<void> set(std::string_view name, std::string_view value) override {
    // Refused before the inner store is reached, so a refused value leaves no entry under its
    // name.
    if (value == refused_value) return std::unexpected(keychain_error("refused"));
    return inner.set(name, value);
  }
  Result<void> remove(std::string_view name) override {
    removed.emplace_back(name);
    return inner.remove(name);
  }
  SecretStoreStatus status() override { return inner.status(); }
};

// A record that passes the settings and name checks as it stands, so a test changes just the field
// it is about. It carries no secrets and no SSH tunnel.
ConnectionImport pg(std::string name, std::optional<std::string> folder = std::nullopt) {
  ConnectionImport record;
  record.name = std::move(name);
  record.folder = std::move(folder);
  record.config.engine = EngineKind::postgres;
  record.config.host = "db";
  record.config.port = 5432;
  record.config.database = "shop";
  record.config.username = "ann";
  return record;
}

SshHop hop(std::string host) {
  SshHop h;
  h.host = std::move(host);
  h.port = 22;
  h.username = "u";
  return h;
}

class SaveImports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = LocalStore::open(dir_.file("store.db"));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
    // `store_`.
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }
  std::vector<SavedConnection> saved() { return store_->list_connections().value(); }

  // Declared before `store_` because members are destroyed in reverse order: the store is closed
  // before its folder object goes.
  TempDir dir_;
  std::unique_ptr<LocalStore> store_;
};

TEST_F(SaveImports, FoldersSecretsAndSkips) {
  ASSERT_TRUE(store_->create_folder("team"));
  std::vector<ConnectionImport> records;
  // Folder names are trimmed but compared with case. " Team " becomes "Team", does not match the
  // existing "team" and creates a second folder, which "two" then finds; "three" gets the old one.
  records.push_back(pg("one", " Team "));
  records.push_back(pg("two", "Team"));
  records.push_back(pg("three", "team"));
  auto bad_port = pg("bad port");
  bad_port.config.port = 0;
  records.push_back(bad_port);
  auto refused = pg("refused");
  refused.secrets.password = "good";
  // No jumps still makes one hop, the final host, so `secrets.ssh` has one entry. The password
  // "good" is stored first, then the hop secret is refused, which leaves one entry for the caller
  // to remove.
  refused.config.ssh = SshTunnel{hop("s"), {}};
  refused.secrets.ssh = {"refuse me"};
  records.push_back(refused);
  auto routed = pg("routed");
  // Two jumps and the final host make three hops. Of their secrets the first is missing and the
  // last is empty, and both count as not given, so the row's flags become false, true, false.
  routed.config.ssh = SshTunnel{hop("final"), {hop("j1"), hop("j2")}};
  routed.secrets.password = "pw";
  routed.secrets.ssh = {std::nullopt, "hop1", ""};
  records.push_back(routed);
  auto long_folder = pg("long folder", std::string(300, 'f'));
  records.push_back(long_folder);
  // One character past the limit of 200. The record after it reuses the name "one" and is still
  // saved, as names need not be unique.
  records.push_back(pg(std::string(201, 'n')));
  records.push_back(pg("one"));

  RefusingSecretStore secrets;
  secrets.refused_value = "refuse me";
  auto summary = save_connection_imports(*store_, records, secrets);
  ASSERT_TRUE(summary) << summary.error().message;
  // Nine records less four skipped. Only "routed" counts as having a password; its hop secret adds
  // nothing to that number.
  EXPECT_EQ(summary->imported, 5u);
  EXPECT_EQ(summary->with_password, 1u);
  EXPECT_EQ(summary->skipped,
            (std::vector<std::string>{"bad port: Port must be between 1 and 65535.",
                                      "refused: Secret Service error: refused",
                                      "long folder: Folder name must be 1–200 characters.",
                                      std::string(201, 'n') + ": Connection name must be 1–200 characters."}));
  // The refused record's password was stored first and is gone again.
  ASSERT_EQ(secrets.removed.size(), 1u);
  EXPECT_EQ(secrets.inner.get(secrets.removed[0]).value(), std::nullopt);

  auto folders = store_->list_folders().value();
  // Just "team" and "Team": the skipped records left no folder behind.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1].name, "Team");
  std::map<std::string, SavedConnection> by_name;
  for (auto& connection : saved()) by_name[connection.name] = connection;
  EXPECT_EQ(by_name.size(), 4u);  // two connections are named "one"
  EXPECT_EQ(by_name["two"].folder_id, folders[1].id);
  EXPECT_EQ(by_name["three"].folder_id, folders[0].id);
  const auto& r = by_name["routed"];
  EXPECT_TRUE(r.has_password);
  EXPECT_EQ(r.ssh_secrets, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(secrets.inner.get(r.id).value(), "pw");
  EXPECT_EQ(secrets.inner.get(ssh_secret_name(r.id, 1)).value(), "hop1");
}

TEST_F(SaveImports, ExportFileRoundTrip) {
  auto folder = store_->create_folder("Ops").value();
  auto gone = store_->create_folder("Gone").value();
  RefusingSecretStore secrets;
  auto a = pg("b second", "Ops");
  a.favorite = true;
  a.environment = Environment::production;
  a.config.properties = {{"z", "1"}, {"a", "2"}};
  a.secrets.password = "never exported";
  auto b = pg("A first", "Gone");
  ASSERT_TRUE(save_connection_imports(*store_, std::vector<ConnectionImport>{a, b}, secrets));
  // Deleting the folder leaves its connection in place, so the export below still writes two
  // records.
  ASSERT_TRUE(store_->delete_folder(gone.id));
  const auto before = saved();

  const std::string path = dir_.file("out.json");
  auto written = write_connection_export(*store_, path, std::nullopt);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 2u);
  const std::string text = testing::read_bytes(path);
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"corvalith-connections\",\n  \"version\": 1,\n  \"connections\": [\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(text.find("secrets"), std::string::npos);
  EXPECT_EQ(text.find("never exported"), std::string::npos);
  EXPECT_LT(text.find("A first"), text.find("b second"));
  EXPECT_LT(text.find("\"a\": \"2\""), text.find("\"z\": \"1\""));

  // An unknown id is passed over and a repeated one is written once, so three ids give one record.
  auto chosen = write_connection_export(*store_, dir_.file("one.json"),
                                        std::vector<std::string>{before[1].id, "nobody", before[1].id});
  EXPECT_EQ(chosen.value(), 1u);
  // An empty list selects nothing and still writes a valid file, whereas nullopt selects every
  // connection.
  EXPECT_EQ(write_connection_export(*store_, dir_.file("none.json"), std::vector<std::string>{}).value(), 0u);
  EXPECT_NE(testing::read_bytes(dir_.file("none.json")).find("\"connections\": []"), std::string::npos);

  auto summary = import_connection_export(*store_, path);
  ASSERT_TRUE(summary) << summary.error().message;
  // No password comes back, although "b second" was saved with one, because the export leaves
  // secrets out.
  EXPECT_EQ(*summary, (ImportSummary{2, 0, {}}));
  const auto after = saved();
  ASSERT_EQ(after.size(), 4u);
  // Relies on the list placing equal names next to each other, so each step of two compares an
  // original with its imported copy.
  for (std::size_t i = 0; i < after.size(); i += 2) {
    EXPECT_EQ(after[i].name, after[i + 1].name);
    EXPECT_EQ(after[i].config, after[i + 1].config);
    EXPECT_EQ(after[i].favorite, after[i + 1].favorite);
    EXPECT_EQ(after[i].environment, after[i + 1].environment);
    EXPECT_NE(after[i].id, after[i + 1].id);
  }
  for (const auto& connection : after) {
    if (connection.name == "b second") {
      EXPECT_EQ(connection.folder_id, folder.id);
    }
  }
}

TEST_F(SaveImports, ExportFileRefusals) {
  struct Case {
    const char* name;
    std::string text;
    // Compared as a prefix, so a case may give just the start of a message whose end it does not
    // pin down.
    std::string message;
  };
  const std::string not_export = "This is not a Corvalith connection export: ";
  const Case cases[] = {
      {"empty", "", not_export + "EOF while parsing a value at line 1 column 1"},
      {"array", "[]", not_export + "invalid type: sequence, expected struct ExportFile at line 1 column 1"},
      {"no version", R"({"format":"corvalith-connections","connections":[]})", not_export + "missing field `version`"},
      {"trailing text", R"({"format":"corvalith-connections","version":1,"connections":[]} x)", not_export},
      {"version 2", R"({"format":"corvalith-connections","version":2,"connections":[]})",
       "This is not a Corvalith connection export (version 1)."},
      {"format case", R"({"format":"Corvalith-Connections","version":1,"connections":[]})",
       "This is not a Corvalith connection export (version 1)."},
      // A file in another encoding is a document fault, not a read failure.
      {"latin-1 name",
       "{\"format\":\"corvalith-connections\",\"version\":1,\"connections\":[\n{\"name\":\"Caf\xE9\"}]}",
       not_export + "invalid unicode code point at line 2 column 13"},
      {"utf-16", std::string("\xFF\xFE{\0}\0", 6), not_export + "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("in.json");
    testing::write_bytes(path, c.text);
    auto result = import_connection_export(*store_, path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
  }
  EXPECT_TRUE(saved().empty());

  const std::string record =
      R"({"name":"pg","extra":1,"environment":"Local","favorite":false,"secrets":{"password":"in file","ssh":[]},)"
      R"("config":{"engine":"postgres","host":"h","port":5432,"database":"d","username":"u","ssl_mode":"prefer",)"
      R"("connect_timeout_secs":10}})";
  std::string text = R"({"format":"corvalith-connections","version":1,"unknown":true,"connections":[)" + record + "]}";
  const std::string path = dir_.file("extra.json");
  // Spaces after the JSON pad the file to exactly the limit, which is accepted; the same text with
  // one more byte is refused further down. The unknown members are ignored, and so is the password
  // in the record.
  testing::write_bytes(path, text + std::string(kMaxExportFileBytes - text.size(), ' '));
  auto exact = import_connection_export(*store_, path);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(*exact, (ImportSummary{1, 0, {}}));
  EXPECT_FALSE(saved()[0].has_password);
  testing::write_bytes(path, text + std::string(kMaxExportFileBytes + 1 - text.size(), ' '));
  EXPECT_EQ(import_connection_export(*store_, path).error().message, "The file is too large to be a connection export.");
}

}  // namespace
}  // namespace cv::store
