// The connection commands through the command table: saving, duplicating
// and deleting with their secrets, testing a draft, the list, folders,
// favourites and host-key trust.
#include "app/commands/connections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/ai/prompt.hpp"
#include "app/commands/command_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "app/connector/connector_test_util.hpp"
#include "core/json/writer.hpp"
#include "app/state/app_state.hpp"
#include "core/json/value.hpp"
#include "core/testing/service_test_env.hpp"
#include "ssh/host_key_store.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::show;

// The draft carries no id, so saving it makes a new connection; a test that wants to save an
// existing one over again sets `id` itself. No password or hop change is set either, and a save
// treats that as keep.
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

// Backs the list, folder and favourite tests. Rows are put straight into the local store, while
// what is checked goes through the command table, so these tests see the same JSON as a caller of
// the commands.
struct ConnectionsFixture : ::testing::Test {
  // Inserts the row without going through save_connection, so the secret handling of that command
  // plays no part here. A failed insert marks the test as failed but does not stop it: the caller
  // goes on with an empty id.
  std::string save(const std::string& name, std::optional<std::string> folder = std::nullopt) {
    ConnectionDraft d = draft(name);
    d.folder_id = std::move(folder);
    auto saved = commands.fixture.state->store()->insert_connection(d, false, {});
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    return saved ? saved->id : std::string();
  }
  // A failed call or a reply that does not parse gives a default Value instead of ending the test,
  // so the expectation on `listed.ok` is what names the cause.
  json::Value list() {
    CommandOutcome listed = commands.call("list_connections");
    EXPECT_TRUE(listed.ok) << show(listed);
    auto v = json::parse(listed.json);
    return v ? *v : json::Value();
  }
  CommandFixture commands;
};

// Compares the whole reply text: with nothing stored both keys must still be there as empty
// arrays, in this order, not left out or null.
TEST_F(ConnectionsFixture, AnEmptyStoreListsTwoEmptyLists) {
  EXPECT_EQ(commands.call("list_connections").json, R"({"connections":[],"folders":[]})");
}

TEST_F(ConnectionsFixture, ConnectionsByNameAndFoldersInTheirOrder) {
  // Saved out of order on purpose, so the sorted result below cannot come from the order of
  // insertion.
  save("b");
  save("A");
  save("c");
  // Second is created before Reports, the reverse of their alphabetical order. The list can only
  // match below when a folder's position counts before its name.
  CommandOutcome second = commands.call("create_folder", R"({"name":"Second"})");
  CommandOutcome first = commands.call("create_folder", R"({"name":"  Reports  "})");
  ASSERT_TRUE(first.ok && second.ok) << show(first) << show(second);
  auto folder = json::parse(first.json);
  ASSERT_TRUE(folder.has_value());
  // The spaces around the name are trimmed before it is stored.
  EXPECT_EQ(folder->find("name")->as_string(), "Reports");
  // The two members are the id and the name; the position that orders the folders is not part of
  // the reply.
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
  // 201 characters is one over the limit and the 200 used further down is the last length
  // accepted, so the pair pins both sides of the boundary.
  const std::string too_long = R"({"name":")" + std::string(201, 'f') + R"("})";
  EXPECT_EQ(commands.call("create_folder", too_long).json,
            serialize_error_reply(AppError::invalid_input("Folder name must be 1–200 characters.")));
  EXPECT_TRUE(commands.call("create_folder", R"({"name":")" + std::string(200, 'f') + R"("})").ok);
  // "null" is the reply of a command that succeeds without a value, so an unknown id counts as
  // success here, unlike in delete_connection, which answers not_found.
  EXPECT_EQ(commands.call("rename_folder", R"({"id":"none","name":"x"})").json, "null");
  EXPECT_EQ(commands.call("delete_folder", R"({"id":"none"})").json, "null");
  EXPECT_EQ(commands.call("set_favorite", R"({"id":"none","favorite":true})").json, "null");
}

// Deleting a folder must only detach its connections: the row stays, its folder_id becomes null
// and its favourite mark is untouched.
TEST_F(ConnectionsFixture, DeletingAFolderKeepsItsConnections) {
  auto created = json::parse(commands.call("create_folder", R"({"name":"F"})").json);
  ASSERT_TRUE(created.has_value());
  const std::string folder_id = created->find("id")->as_string();
  const std::string id = save("in folder", folder_id);
  // Set before the folder is deleted, so the last check can tell that clearing folder_id leaves
  // the other columns of the row alone.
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

// Trust depends on what a refused hop showed earlier in the same run. No hop has been tried here,
// so there is no key to match the fingerprint against and the command must refuse, whatever the
// caller sends.
TEST(TrustHostKey, OnlyAKeyShownInThisRunCanBeTrusted) {
  testing::TempFolder folder;
  auto local = store::LocalStore::open((folder.path() / "corvalith.db").string());
  ASSERT_TRUE(local.has_value());
  // Built by hand instead of through a fixture so that the known_hosts path lies in the temporary
  // folder and can be looked for afterwards.
  Application app{std::make_shared<AppState>(
                      std::shared_ptr<store::LocalStore>(std::move(*local)),
                      std::make_shared<store::MemorySecretStore>(),
                      ssh::new_host_key_store(folder.path() / "known_hosts")),
                  nullptr, nullptr};
  CommandOutcome outcome = run_command(app, *find_command("trust_host_key"), "trust_host_key",
                                       R"({"host":"bastion","port":22,"fingerprint":"SHA256:x"})");
  EXPECT_EQ(outcome.json, serialize_error_reply(AppError::invalid_input(
                              "Connect again to see this host's key before trusting it.")));
  // A refused trust must not create the file either, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "known_hosts"));
  // 70000 is above 65535, the largest value of a 16-bit port, so reading the arguments fails
  // before the command runs. That is why the reply is a plain JSON string and not a serialized
  // AppError.
  EXPECT_EQ(run_command(app, *find_command("trust_host_key"), "trust_host_key",
                        R"({"host":"bastion","port":70000,"fingerprint":"SHA256:x"})")
                .json,
            R"("invalid args `port` for command `trust_host_key`: invalid value: integer `70000`, expected u16")");
}

// What the save commands answer, as far as these tests look at it.
struct SavedReply {
  std::string id;
  std::string name;
  bool has_password = false;
  // One flag per SSH hop in the order of the secret entries, so flags[1] belongs to the entry
  // "<id>:ssh:1".
  std::vector<bool> flags;
};

// A reply that is not an object gives an empty SavedReply, whose empty id then fails the caller's
// checks. An object must carry all four fields read here.
SavedReply read_saved(const json::Value& v) {
  SavedReply out;
  if (!v.is_object()) return out;
  out.id = v.find("id")->as_string();
  out.name = v.find("name")->as_string();
  out.has_password = v.find("has_password")->as_bool();
  for (const auto& flag : v.find("ssh_secrets")->as_array()) out.flags.push_back(flag.as_bool());
  return out;
}

using Calls = std::vector<std::string>;
using Keep = PasswordChange::Keep;
using Set = PasswordChange::Set;
using Clear = PasswordChange::Clear;

// Password authentication gives the hop a secret of its own to save. The fields are filled by
// position: host, port, user name, authentication.
SshHop hop(std::string host) { return SshHop{std::move(host), 22, "me", SshPasswordAuth{}}; }

// A draft of a network connection with `hops` SSH hops (none: no route).
ConnectionDraft routed(std::string name, std::size_t hops) {
  ConnectionDraft d = draft(std::move(name));
  d.config.ssl_mode = SslMode::require;
  if (hops > 0) {
    // `hops` counts the bastion too, so 3 gives the bastion and two jump hosts. The subtraction is
    // only reached for hops > 0; on an unsigned 0 it would wrap to a huge count. In the numbering
    // of hop secrets the jump hosts come first and the bastion last: with 2 hops, ":ssh:1" is the
    // bastion's.
    d.config.ssh = SshTunnel{hop("bastion.example.test"),
                             std::vector<SshHop>(hops - 1, hop("jump.example.test"))};
  }
  return d;
}

// The typed secrets travel inside the draft's JSON, so these tests also cover writing and reading
// each PasswordChange.
std::string draft_args(const ConnectionDraft& d) {
  return R"({"draft":)" + json::to_json(d) + "}";
}

// Backs the tests that follow what a save does to the secret store. Use `save` where the raw
// outcome matters, above all a refusal, and `saved` where the command has to succeed and its row
// is wanted.
struct SaveFixture : ::testing::Test {
  CommandOutcome save(const ConnectionDraft& d) { return f.call("save_connection", draft_args(d)); }
  SavedReply saved(const ConnectionDraft& d) { return read_saved(f.ok("save_connection", draft_args(d))); }
  std::string id_args(const std::string& id) { return R"({"id":")" + id + R"("})"; }
  // Its secret store records the calls made to it, and peek looks at an entry without adding a
  // call. Tests therefore compare the exact call list, order included, not just the final content.
  testing::ConnectorFixture f;
};

// Two saves through one store: the first asks for nothing to be kept, the second mixes set, clear
// and an empty set. The call list of the second is exact only because the first made no call.
TEST_F(SaveFixture, NewConnectionsStoreOnlyTheSecretsTheyAreGiven) {
  // Keep everywhere: nothing to store, the secret store is not called.
  ConnectionDraft kept = routed("kept", 2);
  SavedReply a = saved(kept);
  EXPECT_FALSE(a.has_password);
  EXPECT_EQ(a.flags, (std::vector<bool>{false, false}));
  EXPECT_EQ(f.secrets->calls(), Calls{});

  // Set, set and clear; an empty set is a clear, and a clear of an entry that
  // never existed does not reach the secret store.
  ConnectionDraft typed = routed("typed", 3);
  typed.password = {Set{"db-pw"}};
  typed.ssh_secrets = {PasswordChange{Set{"hop-0"}}, PasswordChange{Clear{}},
                       PasswordChange{Set{""}}};
  SavedReply b = saved(typed);
  EXPECT_TRUE(b.has_password);
  EXPECT_EQ(b.flags, (std::vector<bool>{true, false, false}));
  // This fixes the entry names, which other tests rely on: the connection id alone for the
  // password, and the id with ":ssh:" and the hop number counted from 0 for a hop. The password is
  // stored before the hops.
  EXPECT_EQ(f.secrets->calls(), (Calls{"set " + b.id, "set " + b.id + ":ssh:0"}));
  EXPECT_EQ(f.secrets->peek(b.id), "db-pw");
  EXPECT_EQ(f.secrets->peek(b.id + ":ssh:0"), "hop-0");
  EXPECT_EQ(b.id.size(), 36u);
  EXPECT_NE(b.id, a.id);
}

// The steps run one after another on the same connection, each starting from the entries the one
// before left. Moving, adding or removing a step changes what the later ones must expect.
TEST_F(SaveFixture, ResavingAppliesEachChangeAndDropsRemovedHops) {
  ConnectionDraft d = routed("orders", 3);
  d.password = {Set{"pw"}};
  d.ssh_secrets = {PasswordChange{Set{"s0"}}, PasswordChange{Set{"s1"}}, PasswordChange{Set{"s2"}}};
  // This first save stores four entries: the password and hops 0, 1 and 2. The calls expected in
  // the steps below count down from these.
  const std::string id = saved(d).id;
  d.id = id;

  struct Step {
    const char* name;
    std::size_t hops;
    PasswordChange password;
    std::vector<PasswordChange> ssh;
    // From here on the fields are what the step must produce: the flags in the reply and the exact
    // calls to the secret store.
    bool has_password;
    std::vector<bool> flags;
    Calls calls;
  };
  // Traced: step two clears hop 1, leaving flags true, false, true. Step three keeps one hop, so
  // hop 2's entry is removed, hop 1 needs no call and the empty password is a clear. Step four has
  // no route and removes hop 0's entry. Entries are matched by hop position, not by host.
  const Step steps[] = {
      {"keep everywhere touches nothing", 3, {Keep{}}, {}, true, {true, true, true}, {}},
      {"extra changes beyond the hops are ignored, missing ones keep", 3, {Keep{}},
       {PasswordChange{Keep{}}, PasswordChange{Clear{}}, PasswordChange{Keep{}},
        PasswordChange{Set{"ignored"}}},
       true, {true, false, true}, {"remove " + id + ":ssh:1"}},
      {"one hop left: hop 2's entry goes, hop 1 has none to delete", 1, {Set{""}}, {}, false,
       {true}, {"remove " + id, "remove " + id + ":ssh:2"}},
      {"no route: every hop entry of the last save goes", 0, {Keep{}}, {}, false, {},
       {"remove " + id + ":ssh:0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ConnectionDraft next = routed("orders", step.hops);
    next.id = id;
    next.password = step.password;
    next.ssh_secrets = step.ssh;
    // Cleared before the save so that the comparison covers this step's calls alone.
    f.secrets->clear_calls();
    SavedReply reply = saved(next);
    EXPECT_EQ(reply.id, id);
    EXPECT_EQ(reply.has_password, step.has_password);
    EXPECT_EQ(reply.flags, step.flags);
    EXPECT_EQ(f.secrets->calls(), step.calls);
  }
  EXPECT_EQ(f.secrets->peek(id + ":ssh:0"), std::nullopt);
  // Resaving under the same id updates the row, so after four more saves there is still one
  // connection.
  EXPECT_EQ(f.ok("list_connections").find("connections")->as_array().size(), 1u);
}

// Whatever refuses a save does so before any secret is stored or deleted.
TEST_F(SaveFixture, ARefusedSaveChangesNoSecret) {
  ConnectionDraft gone = routed("gone", 1);
  // Saved and then deleted, which leaves a draft whose id was valid once, as when a form stays
  // open while the connection is deleted elsewhere.
  gone.id = saved(routed("gone", 1)).id;
  ASSERT_EQ(f.call("delete_connection", id_args(*gone.id)).json, "null");

  ConnectionDraft invalid = routed("invalid", 1);
  // Each bad draft differs from a valid one in a single respect, so the error it gets can only
  // come from that one check.
  invalid.config.port = 0;
  ConnectionDraft blank = routed("   ", 1);
  ConnectionDraft no_folder = routed("no folder", 1);
  no_folder.folder_id = "no-such-folder";
  struct Case {
    const char* name;
    ConnectionDraft draft;
    AppError error;
  };
  const Case cases[] = {
      {"invalid settings", invalid, AppError::invalid_input("Port must be between 1 and 65535.")},
      {"a name of only spaces", blank,
       AppError::invalid_input("Connection name must be 1\u2013200 characters.")},
      {"a folder that does not exist", no_folder,
       AppError::invalid_input("The folder chosen for this connection no longer exists; it may have been deleted "
                               "on another computer and synced here.")
           .with_action("Choose another folder, or none, then save again.")},
      {"a connection deleted meanwhile", gone,
       AppError::not_found("This connection no longer exists.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionDraft d = c.draft;
    // One secret to set and one to clear, so the draft asks for both kinds of change. The empty
    // call list below then shows that the refusal comes ahead of both.
    d.password = {Set{"pw"}};
    d.ssh_secrets = {PasswordChange{Clear{}}};
    f.secrets->clear_calls();
    EXPECT_EQ(save(d).json, serialize_error_reply(c.error));
    EXPECT_EQ(f.secrets->calls(), Calls{});
  }
  // The deleted connection was not re-created.
  EXPECT_TRUE(f.ok("list_connections").find("connections")->as_array().empty());
}

// A token holding a byte no request header can carry is refused at save,
// naming the field, with nothing stored and the token saved before kept;
// a tab, which a header carries, is kept as typed.
TEST_F(SaveFixture, ATokenNoRequestCanCarryIsRefusedAtSave) {
  for (EngineKind engine : {EngineKind::d1, EngineKind::libsql}) {
    ConnectionDraft d = draft(engine == EngineKind::d1 ? "d1" : "libsql");
    d.config.engine = engine;
    if (engine == EngineKind::d1) d.config.properties["account_id"] = std::string(32, 'a');
    d.password = {Set{"good-token"}};
    // Keeping the id makes the saves below resaves of this connection, so there is an earlier
    // token that a refused save could damage.
    d.id = saved(d).id;
    // The bad byte sits at the start, in the middle or at the end. The last token needs its
    // explicit length: built from the bare literal, the string would stop at the leading NUL and
    // be empty, and an empty set is a clear, which is not refused.
    for (const std::string token : {std::string("tok\nen"), std::string("tok\ren"), std::string("tok\x01en"),
                                    std::string("token\x7f"), std::string("\0token", 6)}) {
      // Written as JSON so that the control bytes show up as escapes in the failure trace.
      SCOPED_TRACE(json::to_json(json::Value(token)));
      ConnectionDraft bad = d;
      bad.password = {Set{token}};
      f.secrets->clear_calls();
      const CommandOutcome refused = save(bad);
      ASSERT_FALSE(refused.ok) << refused.json;
      auto reply = json::parse(refused.json);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->find("kind")->as_string(), "invalid_input");
      EXPECT_TRUE(reply->find("message")->as_string().starts_with("The API token holds a control character"))
          << refused.json;
      EXPECT_EQ(f.secrets->calls(), Calls{});
      // Asked after the call list was compared, so what this lookup does in the secret store is
      // not counted; the next round clears the list again.
      EXPECT_EQ(f.ok("stored_secrets", id_args(*d.id)).find("password")->as_bool(), true);
    }
    ConnectionDraft tab = d;
    tab.password = {Set{"tok\ten"}};
    EXPECT_TRUE(save(tab).ok);
  }
}

// A new connection whose save fails after its secrets were stored takes
// them back, so no entry is left under an id that no row has.
TEST_F(SaveFixture, AFailedNewSaveLeavesNoOrphanSecret) {
  ConnectionDraft d = routed("new", 1);
  d.password = {Set{"pw"}};
  d.ssh_secrets = {PasswordChange{Set{"hop"}}};

  // Made before the trigger exists, because the later part of the test needs a row that already
  // records both secrets.
  CommandOutcome first = save(d);
  ASSERT_TRUE(first.ok) << first.json;
  // The counterpart to the first connection: its row records no password, so a password stored for
  // it by a failed save would be unreachable.
  ConnectionDraft bare = routed("bare", 0);
  bare.id = saved(bare).id;

  // The row write refuses (a re-save's upsert too).
  ASSERT_TRUE(f.state->store()
                  ->with_connection([](store::Connection& db) {
                    // A BEFORE INSERT trigger in SQLite also fires for an upsert that would end as
                    // an update, so this one trigger refuses new connections and resaves alike.
                    // The message given to RAISE is the one that comes back in the storage error.
                    return db.exec(
                        "CREATE TRIGGER refuse BEFORE INSERT ON connections BEGIN "
                        "SELECT RAISE(ABORT, 'refused for the test'); END");
                  })
                  .has_value());
  f.secrets->clear_calls();
  EXPECT_EQ(save(d).json, serialize_error_reply(AppError::storage(
                              "Local storage error: refused for the test")));
  const Calls calls = f.secrets->calls();
  // Must stop the test on a mismatch, since calls[0] is read next.
  ASSERT_EQ(calls.size(), 4u);
  // A failed save answers no id, so it is taken from the first recorded call by skipping the four
  // characters of "set ".
  const std::string id = calls[0].substr(4);
  EXPECT_EQ(calls, (Calls{"set " + id, "set " + id + ":ssh:0", "remove " + id,
                          "remove " + id + ":ssh:0"}));
  EXPECT_EQ(f.secrets->peek(id), std::nullopt);
  EXPECT_EQ(f.secrets->peek(id + ":ssh:0"), std::nullopt);

  // An existing connection keeps the new value of an entry its row records,
  // but not an entry its row does not record: nothing would reach that one.
  ConnectionDraft existing = d;
  existing.id = read_saved(json::parse(first.json).value()).id;
  existing.password = {Set{"new-pw"}};
  existing.ssh_secrets = {PasswordChange{Keep{}}};
  EXPECT_FALSE(save(existing).ok);
  // The new password stays although the save failed. The row still says a password is kept, so
  // deleting the entry would leave the connection without the secret it records.
  EXPECT_EQ(f.secrets->peek(*existing.id), "new-pw");

  bare.password = {Set{"pw"}};
  f.secrets->clear_calls();
  EXPECT_FALSE(save(bare).ok);
  // The row of this connection records no password, so the entry just stored is taken back, as for
  // a new connection.
  EXPECT_EQ(f.secrets->calls(), (Calls{"set " + *bare.id, "remove " + *bare.id}));
  EXPECT_EQ(f.secrets->peek(*bare.id), std::nullopt);
}

// A machine without a secret store (no Secret Service on the session bus):
// every call fails with the keychain error.
class Unavailable final : public store::SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view) override { return fail(); }
  Result<void> set(std::string_view, std::string_view) override { return fail(); }
  Result<void> remove(std::string_view) override { return fail(); }
  // The status reports the store as not available, with its name and the reason, and it is not
  // counted as a call.
  store::SecretStoreStatus status() override { return {false, "Secret Service", "no bus"}; }
  // Counts reads, writes and deletes together, so 0 means that the code under test did not touch
  // the store at all.
  int calls = 0;

 private:
  // std::unexpected converts to a Result of either value type, so this one helper serves get, set
  // and remove.
  std::unexpected<AppError> fail() {
    ++calls;
    return std::unexpected(store::keychain_error("no session bus"));
  }
};

// Saves with nothing to store or delete go through without a secret store; a
// password to keep, or one to delete, is refused with the keychain error and
// leaves no row behind.
TEST_F(SaveFixture, WithoutASecretStoreOnlySavesThatNeedItAreRefused) {
  auto unavailable = std::make_shared<Unavailable>();
  // Shares the local database with the fixture but not its secret store. Calls through `state`
  // meet the missing keychain, while `f` can still save secrets and list the same rows.
  AppState state(f.state->store(), unavailable, f.host_keys);
  const AppError refused = store::keychain_error("no session bus");

  struct Case {
    const char* name;
    PasswordChange password;
    std::vector<PasswordChange> ssh;
    bool saved;
  };
  const Case cases[] = {
      {"keep", {Keep{}}, {PasswordChange{Keep{}}}, true},
      {"clear", {Clear{}}, {PasswordChange{Clear{}}}, true},
      {"an empty password", {Set{""}}, {PasswordChange{Set{""}}}, true},
      {"a password to keep", {Set{"pw"}}, {PasswordChange{Keep{}}}, false},
      {"a hop secret to keep", {Keep{}}, {PasswordChange{Set{"hop"}}}, false},
  };
  // Grows only with the saves that must succeed, so comparing it after each case also shows that a
  // refused save left no row.
  std::size_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionDraft d = routed(c.name, 1);
    d.password = c.password;
    d.ssh_secrets = c.ssh;
    unavailable->calls = 0;
    auto result = save_connection(state, d);
    if (c.saved) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_FALSE(result->has_password);
      EXPECT_EQ(unavailable->calls, 0);
      ++rows;
    } else {
      EXPECT_EQ(result, std::unexpected(refused));
    }
    EXPECT_EQ(f.ok("list_connections").find("connections")->as_array().size(), rows);
  }

  // A saved password cannot be deleted without the store: clearing it is refused.
  ConnectionDraft with_password = routed("with password", 0);
  with_password.password = {Set{"pw"}};
  ConnectionDraft clearing = with_password;
  // Saved through the fixture, whose secret store works, so that the row records a password before
  // the clear is tried through `state`.
  clearing.id = saved(with_password).id;
  clearing.password = {Clear{}};
  EXPECT_EQ(save_connection(state, clearing), std::unexpected(refused));
  EXPECT_EQ(f.secrets->peek(*clearing.id), "pw");
}

// Deleting, duplicating and dropping SSH hops reach the secret store only for
// the entries the row records, so without one they work for a connection
// without secrets, and refuse with the keychain error, changing nothing, for
// one whose secret would otherwise be left behind or not copied.
TEST_F(SaveFixture, WithoutASecretStoreOnlyRecordedEntriesAreReached) {
  auto unavailable = std::make_shared<Unavailable>();
  AppState state(f.state->store(), unavailable, f.host_keys);
  const AppError refused = store::keychain_error("no session bus");
  // Returns the array by value, so it outlives the temporary reply it is read from.
  auto connections = [&] { return f.ok("list_connections").find("connections")->as_array(); };
  // An id that is not listed gives an empty SavedReply, whose flags would then differ from those
  // expected.
  auto row_of = [&](const std::string& id) {
    for (const auto& c : connections()) {
      if (c.find("id")->as_string() == id) return read_saved(c);
    }
    return SavedReply{};
  };

  enum class Step { remove, duplicate, drop_hops };
  struct Case {
    const char* name;
    Step step;
    PasswordChange password;
    std::vector<PasswordChange> ssh;
    bool works;
  };
  const PasswordChange none{Keep{}};
  const PasswordChange secret{Set{"s"}};
  // What decides each case is whether the row records an entry the step has to reach. Dropping
  // hops works even with a saved password, since the password is kept and needs no call; dropping
  // hop 1 when it has a secret needs a remove and is refused.
  const Case cases[] = {
      {"deleting a connection without secrets", Step::remove, none, {none, none}, true},
      {"deleting one with a password", Step::remove, secret, {none, none}, false},
      {"deleting one with a hop secret", Step::remove, none, {none, secret}, false},
      {"duplicating a connection without secrets", Step::duplicate, none, {none, none}, true},
      {"duplicating one with a password", Step::duplicate, secret, {none, none}, false},
      {"duplicating one with a hop secret", Step::duplicate, none, {secret, none}, false},
      {"dropping hops without secrets", Step::drop_hops, secret, {none, none}, true},
      {"dropping a hop with a secret", Step::drop_hops, none, {none, secret}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionDraft d = routed(c.name, 2);
    d.password = c.password;
    d.ssh_secrets = c.ssh;
    // Saved with the fixture's working store, so the row can record secrets that `state` cannot
    // reach afterwards.
    const SavedReply before = saved(d);
    const std::size_t rows = connections().size();
    unavailable->calls = 0;

    // A default Result<void> holds success, so the branches below only have to store a failure.
    Result<void> outcome;
    if (c.step == Step::remove) {
      outcome = delete_connection(state, before.id);
      if (outcome) {
        EXPECT_EQ(connections().size(), rows - 1);
      }
    } else if (c.step == Step::duplicate) {
      auto copy = duplicate_connection(state, before.id);
      if (copy) {
        EXPECT_EQ(copy->name, std::string(c.name) + " copy");
        EXPECT_FALSE(copy->has_password);
        EXPECT_EQ(copy->ssh_secrets, (std::vector<bool>{false, false}));
        EXPECT_EQ(connections().size(), rows + 1);
      } else {
        outcome = std::unexpected(copy.error());
      }
    } else {
      // Down to the last hop, the password kept: only hop 1's entry goes.
      ConnectionDraft shorter = routed(c.name, 1);
      shorter.id = before.id;
      auto resaved = save_connection(state, shorter);
      if (resaved) {
        EXPECT_EQ(resaved->has_password, before.has_password);
        EXPECT_EQ(resaved->ssh_secrets, std::vector<bool>{false});
      } else {
        outcome = std::unexpected(resaved.error());
      }
    }
    if (c.works) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(unavailable->calls, 0);
    } else {
      EXPECT_EQ(outcome, std::unexpected(refused));
      // One call and no more: the first failure ends the operation instead of going on to the next
      // entry or to the row.
      EXPECT_EQ(unavailable->calls, 1);
      // Refused before anything changed: the row and its flags as they were.
      EXPECT_EQ(connections().size(), rows);
      const SavedReply after = row_of(before.id);
      EXPECT_EQ(after.has_password, before.has_password);
      EXPECT_EQ(after.flags, before.flags);
    }
  }
}

// Covers the failure between two secrets, before the row is written;
// AFailedNewSaveLeavesNoOrphanSecret covers the failure of the row itself.
TEST_F(SaveFixture, ASecretStoreFailureOfANewSaveTakesBackWhatItStored) {
  // The keychain refuses the second entry the save stores (the first hop's),
  // after the password of the new id was stored.
  class FailSecondSet final : public store::SecretStore {
   public:
    explicit FailSecondSet(std::shared_ptr<testing::RecordingSecretStore> inner)
        : inner_(std::move(inner)) {}
    Result<std::optional<std::string>> get(std::string_view name) override { return inner_->get(name); }
    Result<void> set(std::string_view name, std::string_view value) override {
      // Only sets are counted, so the removes that clean up still pass through. The refused set is
      // not forwarded, so the recorder does not list it.
      if (++sets_ == 2) return std::unexpected(store::keychain_error("the keyring is locked"));
      return inner_->set(name, value);
    }
    Result<void> remove(std::string_view name) override { return inner_->remove(name); }
    store::SecretStoreStatus status() override { return inner_->status(); }

   private:
    std::shared_ptr<testing::RecordingSecretStore> inner_;
    int sets_ = 0;
  };
  auto recorder = std::make_shared<testing::RecordingSecretStore>();
  AppState state(f.state->store(), std::make_shared<FailSecondSet>(recorder), f.host_keys);
  ConnectionDraft d = routed("new", 1);
  d.password = {Set{"pw"}};
  d.ssh_secrets = {PasswordChange{Set{"hop"}}};
  auto saved_connection = save_connection(state, d);
  // The caller gets the error of the set that failed; the cleanup that follows does not replace
  // it.
  EXPECT_EQ(saved_connection, std::unexpected(store::keychain_error("the keyring is locked")));
  const Calls calls = recorder->calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string id = calls[0].substr(4);
  // Only the password is deleted again. The hop's entry was not stored, and a remove for it would
  // show up as a third call.
  EXPECT_EQ(calls, (Calls{"set " + id, "remove " + id}));
  EXPECT_EQ(recorder->peek(id), std::nullopt);
  EXPECT_TRUE(f.ok("list_connections").find("connections")->as_array().empty());
}

TEST_F(SaveFixture, DuplicatesCopyTheConnectionAndItsSecrets) {
  auto folder = f.ok("create_folder", R"({"name":"Shop"})");
  ConnectionDraft d = routed("Orders", 2);
  d.folder_id = folder.find("id")->as_string();
  d.environment = Environment::production;
  d.favorite = true;
  d.password = {Set{"pw"}};
  // One hop with a secret and one without, so the copy must repeat the flags hop by hop, not set
  // them all alike.
  d.ssh_secrets = {PasswordChange{Set{"s0"}}, PasswordChange{Clear{}}};
  const SavedReply source = saved(d);

  json::Value copy = f.ok("duplicate_connection", id_args(source.id));
  const SavedReply first = read_saved(copy);
  EXPECT_EQ(first.name, "Orders copy");
  EXPECT_NE(first.id, source.id);
  // The source is a favourite in a folder, marked as production. The copy takes over the folder
  // and the environment but not the favourite mark.
  EXPECT_FALSE(copy.find("favorite")->as_bool());
  EXPECT_EQ(copy.find("folder_id")->as_string(), d.folder_id);
  EXPECT_EQ(copy.find("environment")->as_string(), "Production");
  EXPECT_TRUE(copy.find("last_used_at")->is_null());
  EXPECT_TRUE(first.has_password);
  EXPECT_EQ(first.flags, (std::vector<bool>{true, false}));
  // The secrets are stored again under the copy's own id, so deleting one of the two connections
  // leaves the other's entries in place.
  EXPECT_EQ(f.secrets->peek(first.id), "pw");
  EXPECT_EQ(f.secrets->peek(first.id + ":ssh:0"), "s0");
  // The suffix is added to whatever name the source has: it is neither recognised nor numbered.
  EXPECT_EQ(read_saved(f.ok("duplicate_connection", id_args(first.id))).name, "Orders copy copy");

  // Without a stored password the copy has none either.
  const SavedReply bare = saved(routed("bare", 0));
  EXPECT_FALSE(read_saved(f.ok("duplicate_connection", id_args(bare.id))).has_password);
}

TEST_F(SaveFixture, ADuplicateWhoseNameGrowsTooLongStoresNothing) {
  // 196 characters and the 5 of " copy" make 201, one over the limit of 200.
  ConnectionDraft d = routed(std::string(196, 'n'), 0);
  d.password = {Set{"pw"}};
  const SavedReply source = saved(d);
  f.secrets->clear_calls();
  EXPECT_EQ(f.call("duplicate_connection", id_args(source.id)).json,
            serialize_error_reply(
                AppError::invalid_input("Connection name must be 1\u2013200 characters.")));
  // The source's password is read before the name is refused, so one get is expected; a set here
  // would mean a secret stored for a copy that does not exist.
  EXPECT_EQ(f.secrets->calls(), Calls{"get " + source.id});
  EXPECT_EQ(f.call("duplicate_connection", id_args("gone")).json,
            serialize_error_reply(AppError::not_found("This connection no longer exists.")));
}

TEST_F(SaveFixture, DeletingRemovesTheRecordedSecretEntriesThenTheRow) {
  ConnectionDraft d = routed("doomed", 3);
  d.password = {Set{"pw"}};
  // Hop 0 has no entry, so the calls below must go from the password straight to hop 1.
  d.ssh_secrets = {PasswordChange{Clear{}}, PasswordChange{Set{"s1"}}, PasswordChange{Set{"s2"}}};
  const SavedReply doomed = saved(d);
  ASSERT_EQ(doomed.flags, (std::vector<bool>{false, true, true}));

  // A failing delete stops it: the row and the later entries stay.
  f.secrets->clear_calls();
  f.secrets->fail_on("remove " + doomed.id + ":ssh:1");
  EXPECT_EQ(f.call("delete_connection", id_args(doomed.id)).json,
            serialize_error_reply(store::keychain_error("the keyring is locked")));
  // The password's entry is already gone when hop 1 fails. A stopped delete does not restore it,
  // and hop 2 is not tried.
  EXPECT_EQ(f.secrets->calls(), (Calls{"remove " + doomed.id, "remove " + doomed.id + ":ssh:1"}));
  EXPECT_EQ(f.secrets->peek(doomed.id + ":ssh:2"), "s2");
  EXPECT_EQ(f.ok("list_connections").find("connections")->as_array().size(), 1u);

  // The password first, then each hop that has an entry; hop 0 has none.
  f.secrets->fail_on("");
  f.secrets->clear_calls();
  EXPECT_EQ(f.call("delete_connection", id_args(doomed.id)).json, "null");
  // The row still records the password, so its remove is sent a second time although the entry is
  // gone. Removing an absent entry has to succeed, or a delete that stopped halfway could not be
  // finished by repeating it.
  EXPECT_EQ(f.secrets->calls(), (Calls{"remove " + doomed.id, "remove " + doomed.id + ":ssh:1",
                                       "remove " + doomed.id + ":ssh:2"}));
  EXPECT_EQ(f.secrets->peek(doomed.id + ":ssh:1"), std::nullopt);
  EXPECT_TRUE(f.ok("list_connections").find("connections")->as_array().empty());

  f.secrets->clear_calls();
  EXPECT_EQ(f.call("delete_connection", id_args(doomed.id)).json,
            serialize_error_reply(AppError::not_found("This connection no longer exists.")));
  // The missing row is noticed first, so there are no recorded entries to delete and the secret
  // store is left alone.
  EXPECT_EQ(f.secrets->calls(), Calls{});
}

// A database file stands in for a server: the test opens and closes it and
// answers what it reported; nothing is registered.
TEST_F(SaveFixture, TestingADraftAnswersTheServerInformation) {
  const std::pair<EngineKind, const char*> engines[] = {{EngineKind::sqlite, "sqlite"},
                                                        {EngineKind::duckdb, "duckdb"}};
  for (const auto& [engine, name] : engines) {
    SCOPED_TRACE(name);
    ConnectionDraft d = draft("file");
    // Drops the host, port and user name that draft() fills in, leaving only the engine and the
    // path for a file database.
    d.config = ConnConfig{};
    d.config.engine = engine;
    d.config.database = (f.folder.path() / (std::string("test.") + name)).string();
    // A mistyped path is named, not created.
    EXPECT_EQ(f.call("test_connection", draft_args(d)).json,
              serialize_error_reply(
                  AppError::not_found("No database file at " + d.config.database + ".")
                      .with_action("Connect to create a new empty database file there.")));
    EXPECT_FALSE(std::filesystem::exists(d.config.database));
  }

  ConnectionDraft d = draft("file");
  d.config = ConnConfig{};
  d.config.engine = EngineKind::sqlite;
  d.config.database = (f.folder.path() / "test.sqlite").string();
  // The temporary stream is destroyed at the end of this statement, so the file exists and is
  // closed before the test opens it.
  std::ofstream(d.config.database).flush();  // an empty file is an empty database
  json::Value info = f.ok("test_connection", draft_args(d));
  EXPECT_EQ(info.find("engine")->as_string(), "sqlite");
  // The session opened for the test must not stay registered with the state.
  EXPECT_EQ(f.state->session_count(), 0u);

  EXPECT_EQ(f.call("draft_databases", draft_args(d)).json,
            serialize_error_reply(AppError::unsupported("SQLite has no database list to choose from.")));
  // Oracle is refused in the same way as the file engines, so this case needs no server.
  ConnectionDraft oracle = draft("oracle");
  oracle.config.engine = EngineKind::oracle;
  EXPECT_EQ(f.call("draft_databases", draft_args(oracle)).json,
            serialize_error_reply(AppError::unsupported("Oracle has no database list to choose from.")));
}

// The scripted engine records the requests it gets, so the password a test would sign in with can
// be read without a server.
TEST(TestConnection, UsesTheSavedPasswordForKeepAndNoneForANewDraft) {
  auto factory = std::make_shared<testing::ScriptedFactory>(
      EngineKind::postgres, [](const ConnectRequest&) -> Result<std::shared_ptr<EngineSession>> {
        return std::make_shared<testing::FakeSession>();
      });
  testing::ConnectorFixture f(testing::registry_with({factory}));
  ConnectionDraft d = routed("pg", 0);
  d.password = {Set{"saved-pw"}};
  ConnectionDraft kept = d;
  kept.id = read_saved(f.ok("save_connection", draft_args(d))).id;
  kept.password = {Keep{}};
  f.ok("test_connection", draft_args(kept));
  // Has no id, so keep refers to no saved connection and there is no entry to read.
  ConnectionDraft fresh = d;
  fresh.password = {Keep{}};
  f.ok("test_connection", draft_args(fresh));
  // Exactly the two tests: saving a connection must not open a session. The size is asserted first
  // because both elements are indexed below.
  ASSERT_EQ(factory->requests().size(), 2u);
  EXPECT_EQ(factory->requests()[0].password, "saved-pw");
  // No password at all, which is not the same as an empty one.
  EXPECT_EQ(factory->requests()[1].password, std::nullopt);
}

// A keyring reset between two runs leaves the records saying "saved" while the
// keychain holds nothing: the list of what it holds says so, and a connect
// names the missing secret before anything is sent, rather than letting the
// server refuse a sign-in that carried none.
TEST(ConnectWithoutItsSecret, TheMissingSecretIsNamedAndNothingIsSent) {
  // Held here as well as in the registry so that each case can count what reached its engine.
  std::vector<std::shared_ptr<testing::ScriptedFactory>> factories;
  for (EngineKind kind : {EngineKind::d1, EngineKind::libsql, EngineKind::postgres, EngineKind::dynamodb}) {
    factories.push_back(std::make_shared<testing::ScriptedFactory>(
        kind, [](const ConnectRequest&) -> Result<std::shared_ptr<EngineSession>> {
          return std::make_shared<testing::FakeSession>();
        }));
  }
  testing::ConnectorFixture f(testing::registry_with({factories.begin(), factories.end()}));
  // `message` names the secret in the engine's own terms, and `held` is the exact reply of
  // stored_secrets. In the SSH case only the second entry is lost, so the password and the first
  // hop still read as true. The message counts hops from 1, so ":ssh:1" is hop 2.
  struct Case {
    const char* name;
    EngineKind engine;
    std::size_t hops;
    const char* lost;  // "password" or the hop whose secret is gone
    const char* message;
    const char* held;
  } cases[] = {
      {"D1 token", EngineKind::d1, 0, "password",
       "The API token of this connection is missing from the system keychain.", R"({"password":false,"ssh":[]})"},
      {"libSQL token", EngineKind::libsql, 0, "password",
       "The API token of this connection is missing from the system keychain.", R"({"password":false,"ssh":[]})"},
      {"PostgreSQL password", EngineKind::postgres, 0, "password",
       "The password of this connection is missing from the system keychain.", R"({"password":false,"ssh":[]})"},
      {"DynamoDB secret key", EngineKind::dynamodb, 0, "password",
       "The secret access key of this connection is missing from the system keychain.",
       R"({"password":false,"ssh":[]})"},
      {"second SSH hop", EngineKind::postgres, 2, ":ssh:1",
       "The SSH password of bastion.example.test (hop 2) is missing from the system keychain.",
       R"({"password":true,"ssh":[true,false]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionDraft d = routed(c.name, c.hops);
    d.config.engine = c.engine;
    if (c.engine == EngineKind::d1) d.config.properties["account_id"] = std::string(32, 'a');
    if (c.engine == EngineKind::dynamodb) {
      // The DynamoDB draft is given a region in place of a host.
      d.config.host.clear();
      d.config.properties["region"] = "eu-west-1";
    }
    d.password = {Set{"the-secret"}};
    d.ssh_secrets.assign(c.hops, PasswordChange{Set{"hop-secret"}});
    const std::string id = read_saved(f.ok("save_connection", draft_args(d))).id;
    ASSERT_FALSE(id.empty());
    // Made into a std::string first so that the text is compared, not two pointers. The lost entry
    // is then either the bare id or the id with the hop's suffix.
    const std::string lost = std::string(c.lost) == "password" ? id : id + c.lost;
    // Removed directly in the secret store, behind the back of the commands, so the row goes on
    // recording the secret.
    ASSERT_TRUE(f.secrets->remove(lost));
    // Two cases share the PostgreSQL engine, so its count does not start at 0 each time: the
    // password case ends with one request sent, and the SSH case starts from 1. The later checks
    // compare against this number.
    std::size_t sent = 0;
    for (const auto& factory : factories) {
      if (factory->kind() == c.engine) sent = factory->requests().size();
    }

    EXPECT_EQ(f.call("stored_secrets", R"({"id":")" + id + R"("})").json, c.held);
    CommandOutcome connected = f.call("connect", R"({"connectionId":")" + id + R"(","database":null})");
    ASSERT_FALSE(connected.ok) << connected.json;
    auto reply = json::parse(connected.json);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find("message")->as_string(), c.message);
    // The code lets a caller tell a missing secret from other failures of kind auth without
    // comparing message texts.
    EXPECT_EQ(reply->find("code")->as_string(), "secret_missing");
    EXPECT_EQ(reply->find("kind")->as_string(), "auth");

    // The form's Test of the saved connection, keeping its secrets, is told the same.
    ConnectionDraft kept = d;
    kept.id = id;
    kept.password = {Keep{}};
    kept.ssh_secrets.assign(c.hops, PasswordChange{Keep{}});
    CommandOutcome tested = f.call("test_connection", draft_args(kept));
    ASSERT_FALSE(tested.ok) << tested.json;
    EXPECT_EQ(json::parse(tested.json)->find("message")->as_string(), c.message);
    // Each engine used in the table has a factory in the list above, so the search finds one; a
    // case for a new engine needs its factory added there.
    const auto& factory = *std::find_if(factories.begin(), factories.end(), [&](const auto& x) { return x->kind() == c.engine; });
    EXPECT_EQ(factory->requests().size(), sent) << "nothing was sent without the secret";
    if (c.hops > 0) continue;  // the route's hosts are not there to reach
    // A secret typed again is what the test takes.
    kept.password = {Set{"typed-again"}};
    CommandOutcome retyped = f.call("test_connection", draft_args(kept));
    EXPECT_TRUE(retyped.ok) << retyped.json;
    // One more request than before the case: the two refused attempts added none, and only the
    // retyped secret got through.
    ASSERT_EQ(factory->requests().size(), sent + 1);
    EXPECT_EQ(factory->requests().back().password, "typed-again");
  }
}

// A password or SSH password saved again while a session of the connection
// is open is masked in that session from then on, in its history and in
// what the assistant is sent, beside the one it signed in with; so is it in
// another connection's session, where it may be pasted by mistake.
TEST(SaveWhileOpen, TheOpenSessionMasksTheNewlySavedSecretsAndTheOldOnes) {
  testing::SqliteCommands db;
  // Gives no draft when the PostgreSQL test service is not configured, and the next line then ends
  // the test.
  std::optional<ConnectionDraft> pg = testing::test_postgres_draft("PG");
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
  const std::string id = db.save_connection(*pg, "Old-saved-pw-41");
  const std::string session = db.open(id);
  // A session of a different connection, which has neither of the PostgreSQL passwords as its own.
  // It shows that newly saved secrets reach every open session, not just those of the connection
  // saved.
  const std::string other = db.open_local();

  ConnectionDraft again = *pg;
  again.id = id;
  again.password = {Set{"New-saved-pw-52"}};
  SshHop hop;
  hop.host = "bastion.example.test";
  hop.port = 22;
  hop.username = "jump";
  hop.auth = SshPasswordAuth{};
  again.config.ssh = SshTunnel{hop, {}};
  again.ssh_secrets = {PasswordChange{Set{"New-ssh-pw-63"}}};
  // Has to come after both sessions are open: what is tested is that a save reaches sessions
  // already running. The SSH route added here is not used by the open session, yet its password
  // must be masked there too.
  db.ok("save_connection", draft_args(again));

  // Holds the password signed in with, the one saved later and the SSH password, each as a plain
  // literal, so one statement checks the three.
  const std::string statement = "select 'Old-saved-pw-41' as a, 'New-saved-pw-52' as b, 'New-ssh-pw-63' as c";
  const std::string masked = "select '***' as a, '***' as b, '***' as c";
  db.ok("run_sql", db.run_args(session, statement));
  db.ok("run_sql", db.run_args(other, statement));
  ASSERT_EQ(db.history(2).size(), 2u);
  json::Value listed = db.ok("list_history", R"({"query":{"limit":10}})");
  std::vector<std::string> kept;
  for (const json::Value& entry : listed.find("entries")->as_array()) kept.push_back(entry.find("sql")->as_string());
  // One masked entry per session. Counting them does not depend on the order in which the history
  // lists them.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), masked), 2) << json::to_json(listed);

  auto lease = db.commands.fixture.state->get_session(session);
  ASSERT_TRUE(lease) << lease.error().message;
  Settings settings;
  settings.ai_enabled = true;
  // The second request also carries a secret in its error text, since a server may quote part of
  // the statement in its message. Masking the SQL alone would let that one through.
  for (const AiRequest& request : {AiRequest{AiRequest::ExplainQuery{statement}},
                                   AiRequest{AiRequest::ExplainError{statement, "boom near 'New-ssh-pw-63'"}}}) {
    // The secrets to mask come from the open session, read after the save, so the prompt covers
    // the old password as well as the new ones.
    auto prompt = build_ai_prompt(settings, Flavor::postgres, "", SchemaModel{}, request, (*lease)->saved_secrets());
    ASSERT_TRUE(prompt) << prompt.error().message;
    for (const char* secret : {"Old-saved-pw-41", "New-saved-pw-52", "New-ssh-pw-63"}) {
      EXPECT_EQ(prompt->user_prompt.find(secret), std::string::npos) << prompt->user_prompt;
    }
  }
}

}  // namespace
}  // namespace cv::app
