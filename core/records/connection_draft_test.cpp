/*
 * Pins the exact JSON text of password changes, connection drafts, import replies and the export
 * list, and the exact messages for refused input. Round trips compare a record with its text,
 * while read_ok covers input that is accepted in a form the writer does not produce, such as
 * arrays, reordered keys or left-out defaults. The settings come from one shared pair of texts,
 * kConfigIn as sent and kConfigOut as written, which must both describe the record config()
 * builds. The expected strings are compared whole, so a change of key order, defaults or wording
 * shows up here.
 */
#include "core/records/connection_draft.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/records/grid_test_util.hpp"

namespace cv {
namespace {

using grid_testing::expect_read_errors;
using grid_testing::expect_round_trip;
using grid_testing::read_message;
using grid_testing::read_ok;
using grid_testing::ReadErrorCase;

// The seven required settings as sent, and the record they read as written.
constexpr const char* kConfigIn =
    R"({"engine":"postgres","host":"h","port":5432,"database":"d","username":"u",)"
    R"("ssl_mode":"require","connect_timeout_secs":10})";
// Reading kConfigIn fills in the defaults, and writing spells them out: null files and route, the
// options 60, 0, 0, 4 and the password method. "properties" is absent because an empty map is left
// out.
constexpr const char* kConfigOut =
    R"({"engine":"postgres","host":"h","port":5432,"database":"d","username":"u",)"
    R"("ssl_mode":"require","connect_timeout_secs":10,)"
    R"("tls_files":{"ca_file":null,"client_cert_file":null,"client_key_file":null},)"
    R"("ssh":null,"read_only":false,)"
    R"("options":{"keepalive_secs":60,"connect_retries":0,"idle_timeout_mins":0,"pool_size":4},)"
    R"("auth":{"method":"password"}})";

// Sets only what differs from a default ConnConfig. The engine, port 5432 and the timeout of 10
// seconds come from the struct itself, so changing those defaults breaks the comparisons with both
// texts.
ConnConfig config() {
  ConnConfig c;
  c.host = "h";
  c.database = "d";
  c.username = "u";
  c.ssl_mode = SslMode::require;
  return c;
}

// `members` is pasted directly after the config value, so it must be empty or start with a comma.
// Empty gives a draft without its required password.
std::string draft_with(const std::string& members) {
  return std::string(R"({"name":"Prod","environment":"Production","favorite":true,"config":)") +
         kConfigIn + members + "}";
}

const PasswordChange kKeep{PasswordChange::Keep{}};
const PasswordChange kClear{PasswordChange::Clear{}};
PasswordChange set(std::string value) {
  return PasswordChange{PasswordChange::Set{std::move(value)}};
}

TEST(PasswordChangeJson, RoundTripAndForms) {
  expect_round_trip(kKeep, R"({"action":"keep"})");
  expect_round_trip(set("s3cret"), R"({"action":"set","value":"s3cret"})");
  expect_round_trip(kClear, R"({"action":"clear"})");
  // A "value" beside "keep" is skipped, even when it stands ahead of the action.
  EXPECT_EQ(read_ok<PasswordChange>(R"({"value":"x","action":"keep"})"), kKeep);
  // The tag may follow the content, so the reader cannot rely on "action" being the first key.
  EXPECT_EQ(read_ok<PasswordChange>(R"({"value":"x","action":"set"})"), set("x"));
  // In the array form the action is the first element and the fields of that action follow it.
  EXPECT_EQ(read_ok<PasswordChange>(R"(["set","x"])"), set("x"));
  EXPECT_EQ(read_ok<PasswordChange>(R"(["clear"])"), kClear);
}

TEST(ConnectionDraftJson, RoundTripAndDefaults) {
  // Three changes go with settings that have no SSH route: reading does not compare the number of
  // changes with the number of hops.
  ConnectionDraft full{"c1", "Prod",   "f1",      Environment::production,
                       true, config(), set("pw"), {kKeep, set("hop"), kClear}};
  expect_round_trip(full, std::string(R"({"id":"c1","name":"Prod","folder_id":"f1",)"
                                      R"("environment":"Production","favorite":true,"config":)") +
                              kConfigOut +
                              R"(,"password":{"action":"set","value":"pw"},"ssh_secrets":[)"
                              R"({"action":"keep"},{"action":"set","value":"hop"},)"
                              R"({"action":"clear"}]})");

  // The one expected record for the three inputs below: keys left out, with an unknown "x"
  // skipped, keys set to null, and the array form.
  const ConnectionDraft fresh{std::nullopt, "Prod",   std::nullopt, Environment::production,
                              true,         config(), kKeep,        {}};
  // No id, no folder, no ssh_secrets; null id and folder mean the same.
  EXPECT_EQ(read_ok<ConnectionDraft>(draft_with(R"(,"password":{"action":"keep"},"x":1)")), fresh);
  EXPECT_EQ(read_ok<ConnectionDraft>(
                draft_with(R"(,"password":{"action":"keep"},"id":null,"folder_id":null)")),
            fresh);
  // Seven elements of the array form; the eighth may be left off.
  EXPECT_EQ(read_ok<ConnectionDraft>(std::string(R"([null,"Prod",null,"Production",true,)") +
                                     kConfigIn + R"(,{"action":"keep"}])"),
            fresh);
}

// Fixing the record type in plain functions lets one table hold cases for both records.
std::string change_msg(std::string_view t) { return read_message<PasswordChange>(t); }
std::string draft_msg(std::string_view t) { return read_message<ConnectionDraft>(t); }

TEST(ConnectionDraftJson, RefusesBrokenInput) {
  // The composed inputs are named locals so that their text outlives the c_str() pointers used in
  // the table.
  const std::string no_password = draft_with("");
  // Action names match by exact case, so "Set" is refused although "set" is known.
  const std::string bad_action = draft_with(R"(,"password":{"action":"Set","value":"x"})");
  // The password uses the array form inside an object, which is valid, so the failure comes from
  // ssh_secrets being an object instead of a list.
  const std::string bad_secrets =
      draft_with(R"(,"password":["keep"],"ssh_secrets":{"action":"keep"})");
  // The default of ssh_secrets covers only a missing key. An explicit null is refused, unlike for
  // "id" and "folder_id".
  const std::string null_secrets = draft_with(R"(,"password":["keep"],"ssh_secrets":null)");
  // Everything outside the config is valid, so the message comes from the nested settings and
  // names their first required key without mentioning "config".
  const std::string bad_config =
      R"({"name":"n","environment":"Local","favorite":false,"password":["keep"],"config":{}})";
  // Elements 0 to 5 are present and the password would be element 6, so the message reports length
  // 6 against the full 8.
  const std::string six = std::string(R"([null,"Prod",null,"Production",true,)") + kConfigIn + "]";
  // Each row holds a label, the reading function, the input and the full message. The lower-case
  // environment row also lacks favorite, config and password, yet the bad value is what gets
  // reported. For ["keep","x"] the reported length is 1, as the action itself is not counted.
  const ReadErrorCase cases[] = {
      {"set without value", change_msg, R"({"action":"set"})", "missing field `value`"},
      {"set with null value", change_msg, R"({"action":"set","value":null})",
       "invalid type: null, expected a string"},
      {"value without action", change_msg, R"({"value":"x"})", "missing field `action`"},
      {"action a number", change_msg, R"({"action":1})",
       "invalid type: integer `1`, expected variant identifier"},
      {"unknown action", change_msg, R"({"action":"Keep"})",
       "unknown variant `Keep`, expected one of `keep`, `set`, `clear`"},
      {"empty array", change_msg, "[]", "missing field `action`"},
      {"keep with an element", change_msg, R"(["keep","x"])",
       "invalid length 1, expected fewer elements in array"},
      {"change as a string", change_msg, R"("keep")",
       "invalid type: string \"keep\", expected internally tagged enum PasswordChange"},
      {"draft without password", draft_msg, no_password.c_str(), "missing field `password`"},
      {"draft empty", draft_msg, "{}", "missing field `name`"},
      {"draft environment lower case", draft_msg, R"({"name":"n","environment":"local"})",
       "unknown variant `local`, expected one of `Local`, `Development`, `Staging`, `Production`"},
      {"draft bad action", draft_msg, bad_action.c_str(),
       "unknown variant `Set`, expected one of `keep`, `set`, `clear`"},
      {"draft secrets not an array", draft_msg, bad_secrets.c_str(),
       "invalid type: map, expected a sequence"},
      {"draft secrets null", draft_msg, null_secrets.c_str(),
       "invalid type: null, expected a sequence"},
      {"draft bad config", draft_msg, bad_config.c_str(), "missing field `engine`"},
      {"draft of six elements", draft_msg, six.c_str(),
       "invalid length 6, expected struct ConnectionDraft with 8 elements"},
  };
  expect_read_errors(cases);
}

TEST(ImportReplies, WriteEveryKey) {
  // An empty list is still written, as [], and not left out.
  EXPECT_EQ(write_import_summary_json(ImportSummary{3, 1, {}}),
            R"({"imported":3,"with_password":1,"skipped":[]})");
  EXPECT_EQ(
      write_import_summary_json(ImportSummary{0, 0, {"Old: Port must be between 1 and 65535."}}),
      R"({"imported":0,"with_password":0,"skipped":["Old: Port must be between 1 and 65535."]})");

  const DetectedSource sources[] = {
      {ConnectionSourceApp::dbeaver, "/h/.dbeaver/d.json", "DBeaver"}};
  EXPECT_EQ(json::to_json(std::vector<DetectedSource>(std::begin(sources), std::end(sources))),
            R"([{"app":"dbeaver","path":"/h/.dbeaver/d.json","label":"DBeaver"}])");

  ConnectionImport found{"Shop", std::nullopt, Environment::local, false, config(), {}};
  // Mixes set and unset members: the absent duplicate_of must come out as null and the empty
  // missing list as [].
  const ConnectionSourceRead read{ConnectionSourceApp::beekeeper,
                                  {FoundConnection{found, "No password saved.", std::nullopt, {}}},
                                  {"broken entry"},
                                  {"Shop: a note"}};
  EXPECT_EQ(json::to_json(read),
            std::string(R"({"app":"beekeeper","connections":[{"connection":{"name":"Shop",)"
                        R"("folder":null,"environment":"Local","favorite":false,"config":)") +
                kConfigOut +
                R"(},"problem":"No password saved.",)"
                R"("duplicate_of":null,"missing":[]}],"skipped":["broken entry"],"notes":["Shop: a note"]})");
}

TEST(ExportList, IndentedLayout) {
  ConnectionImport one{"A", "Team", Environment::staging, true, config(), {}};
  // One property makes the "properties" key appear, which the compact texts above never show.
  one.config.properties["k"] = "v";
  std::string out;
  // The second argument switches on indentation, two spaces per level in the text below. The
  // writer puts its output into `out`.
  json::Writer w(out, true);
  const ConnectionImport list[] = {one};
  write_connection_import_list_pretty(w, list);
  // White space inside the raw string is part of the expectation, so its lines must stay at the
  // left margin and must not be reindented with the code.
  EXPECT_EQ(out, R"([
  {
    "name": "A",
    "folder": "Team",
    "environment": "Staging",
    "favorite": true,
    "config": {
      "engine": "postgres",
      "host": "h",
      "port": 5432,
      "database": "d",
      "username": "u",
      "ssl_mode": "require",
      "connect_timeout_secs": 10,
      "tls_files": {
        "ca_file": null,
        "client_cert_file": null,
        "client_key_file": null
      },
      "ssh": null,
      "read_only": false,
      "options": {
        "keepalive_secs": 60,
        "connect_retries": 0,
        "idle_timeout_mins": 0,
        "pool_size": 4
      },
      "auth": {
        "method": "password"
      },
      "properties": {
        "k": "v"
      }
    }
  }
])");

  // An empty list stays "[]" on one line even with the indented writer.
  std::string empty;
  json::Writer e(empty, true);
  write_connection_import_list_pretty(e, {});
  EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace cv
