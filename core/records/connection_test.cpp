#include "core/records/connection.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

// "ok" when `text` reads as a T from its parsed value (as a command argument
// arrives), else the reading message.
template <class T>
std::string arg_message(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return "unparsable test input: " + doc.error().message;
  auto read = json::from_value<T>(*doc);
  return read ? "ok" : read.error();
}

// The same for JSON text, where the message carries the place.
template <class T>
std::string text_message(std::string_view text) {
  auto read = json::from_text<T>(text);
  return read ? "ok" : read.error().message;
}

template <class T>
T read_ok(std::string_view text) {
  auto read = json::from_text<T>(text);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
  return read ? *read : T{};
}

ConnConfig full_config() {
  ConnConfig c;
  c.engine = EngineKind::mysql;
  c.host = "db.internal";
  c.port = 3307;
  c.database = "shop";
  c.username = "app\"user";
  c.ssl_mode = SslMode::verify_ca;
  c.connect_timeout_secs = 30;
  c.tls_files = {"/tls/ca.pem", "/tls/c.pem", "/tls/c.key"};
  c.ssh = SshTunnel{
      SshHop{"bastion", 2222, "deploy", SshPrivateKeyAuth{"/k/id"}},
      {SshHop{"j1", 22, "ops", SshPasswordAuth{}}, SshHop{"j2", 22, "ops", SshAgentAuth{}}},
  };
  c.read_only = true;
  c.options = {30, 2, 15, 8};
  c.auth = AwsIamAuth{"eu-west-1", std::nullopt};
  c.properties["b"] = "2";
  c.properties["a"] = "\u00e9\n";
  return c;
}

constexpr std::string_view kFullConfigText =
    R"({"engine":"mysql","host":"db.internal","port":3307,"database":"shop",)"
    R"("username":"app\"user","ssl_mode":"verify-ca","connect_timeout_secs":30,)"
    R"("tls_files":{"ca_file":"/tls/ca.pem","client_cert_file":"/tls/c.pem",)"
    R"("client_key_file":"/tls/c.key"},)"
    R"("ssh":{"host":{"host":"bastion","port":2222,"username":"deploy",)"
    R"("auth":{"method":"private_key","path":"/k/id"}},)"
    R"("jumps":[{"host":"j1","port":22,"username":"ops","auth":{"method":"password"}},)"
    R"({"host":"j2","port":22,"username":"ops","auth":{"method":"agent"}}]},)"
    R"("read_only":true,)"
    R"("options":{"keepalive_secs":30,"connect_retries":2,"idle_timeout_mins":15,"pool_size":8},)"
    R"("auth":{"method":"aws_iam","region":"eu-west-1","profile":null},)"
    "\"properties\":{\"a\":\"\u00e9\\n\",\"b\":\"2\"}}";

constexpr std::string_view kDefaultConfigText =
    R"({"engine":"postgres","host":"localhost","port":5432,"database":"","username":"",)"
    R"("ssl_mode":"verify-full","connect_timeout_secs":10,)"
    R"("tls_files":{"ca_file":null,"client_cert_file":null,"client_key_file":null},)"
    R"("ssh":null,"read_only":false,)"
    R"("options":{"keepalive_secs":60,"connect_retries":0,"idle_timeout_mins":0,"pool_size":4},)"
    R"("auth":{"method":"password"}})";

// The seven required keys of a record otherwise at its defaults.
constexpr std::string_view kRequired =
    R"("engine":"postgres","host":"h","port":5432,"database":"d","username":"u",)"
    R"("ssl_mode":"require","connect_timeout_secs":10)";

std::string config_with(std::string_view extra) {
  std::string text = "{";
  text.append(kRequired);
  if (!extra.empty()) text.append(",").append(extra);
  return text.append("}");
}

ConnConfig required_only() {
  ConnConfig c;
  c.host = "h";
  c.database = "d";
  c.username = "u";
  c.ssl_mode = SslMode::require;
  return c;
}

// The stored text is hashed to notice changes, so these bytes are a format.
TEST(ConnConfigJson, StoredTextOfAFullRecord) {
  EXPECT_EQ(write_stored_conn_config(full_config()), kFullConfigText);
  auto back = read_conn_config(kFullConfigText);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full_config());
  EXPECT_EQ(write_stored_conn_config(*back), kFullConfigText);
}

TEST(ConnConfigJson, StoredTextOfTheDefaultRecord) {
  EXPECT_EQ(write_stored_conn_config(ConnConfig{}), kDefaultConfigText);
  auto back = read_conn_config(kDefaultConfigText);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, ConnConfig{});

  // An empty map reads as no properties and is left out again.
  std::string with_empty(kDefaultConfigText.substr(0, kDefaultConfigText.size() - 1));
  with_empty.append(R"(,"properties":{}})");
  auto empty = read_conn_config(with_empty);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, ConnConfig{});
  EXPECT_EQ(write_stored_conn_config(*empty), kDefaultConfigText);
}

TEST(ConnConfigJson, ConfigFieldInsideAnObject) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("id", "c1");
  write_conn_config_field(w, ConnConfig{});
  w.end_object();
  EXPECT_EQ(out, "{\"id\":\"c1\",\"config\":" + std::string(kDefaultConfigText) + "}");
}

TEST(ConnConfigJson, ReadsAcceptedForms) {
  struct Case {
    const char* name;
    std::string input;
    ConnConfig (*expected)();
  };
  const Case cases[] = {
      {"required keys only", config_with(""), required_only},
      {"ssh null and auth missing", config_with(R"("ssh":null)"), required_only},
      {"unknown keys skipped whatever their value",
       config_with(R"("extra":{"a":[1,{"b":null}]},"idle_timeout_min":5,"connect_timeout":9)"),
       required_only},
      {"keys in another order",
       R"({"connect_timeout_secs":10,"ssl_mode":"require","username":"u","database":"d",)"
       R"("port":5432,"host":"h","engine":"postgres"})",
       required_only},
      {"engine as a one-key object",
       R"({"engine":{"postgres":null},"host":"h","port":5432,"database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout_secs":10})",
       required_only},
      {"array of the seven required values", R"(["postgres","h",5432,"d","u","require",10])",
       required_only},
      {"options with one key", config_with(R"("options":{"pool_size":8})"),
       [] {
         auto c = required_only();
         c.options.pool_size = 8;
         return c;
       }},
      {"options with only an unknown key", config_with(R"("options":{"idle_timeout_min":3})"),
       required_only},
      {"options as an array of one", config_with(R"("options":[30])"),
       [] {
         auto c = required_only();
         c.options.keepalive_secs = 30;
         return c;
       }},
      {"empty tls_files", config_with(R"("tls_files":{})"), required_only},
      {"tls_files as a short array", config_with(R"("tls_files":["/ca.pem"])"),
       [] {
         auto c = required_only();
         c.tls_files.ca_file = "/ca.pem";
         return c;
       }},
      {"tunnel without jumps",
       config_with(
           R"("ssh":{"host":{"host":"b","port":22,"username":"u","auth":{"method":"agent"}}})"),
       [] {
         auto c = required_only();
         c.ssh = SshTunnel{SshHop{"b", 22, "u", SshAgentAuth{}}, {}};
         return c;
       }},
      {"tunnel and hop in array form", config_with(R"("ssh":[["b",22,"u",["agent"]]])"),
       [] {
         auto c = required_only();
         c.ssh = SshTunnel{SshHop{"b", 22, "u", SshAgentAuth{}}, {}};
         return c;
       }},
      {"tag after the variant's keys",
       config_with(R"("ssh":{"host":{"host":"b","port":0,"username":"u",)"
                   R"("auth":{"path":"/k","method":"private_key"}}})"),
       [] {
         auto c = required_only();
         c.ssh = SshTunnel{SshHop{"b", 0, "u", SshPrivateKeyAuth{"/k"}}, {}};
         return c;
       }},
      {"keys of other variants skipped",
       config_with(
           R"("ssh":{"host":{"host":"b","port":22,"username":"u",)"
           R"("auth":{"method":"agent","path":"x"}}},"auth":{"method":"password","region":"x"})"),
       [] {
         auto c = required_only();
         c.ssh = SshTunnel{SshHop{"b", 22, "u", SshAgentAuth{}}, {}};
         return c;
       }},
      {"aws sign-in with region only",
       config_with(R"("auth":{"method":"aws_iam","region":"eu-west-1"})"),
       [] {
         auto c = required_only();
         c.auth = AwsIamAuth{"eu-west-1", std::nullopt};
         return c;
       }},
      {"aws sign-in in array form with a null profile",
       config_with(R"("auth":["aws_iam","eu-west-1",null])"),
       [] {
         auto c = required_only();
         c.auth = AwsIamAuth{"eu-west-1", std::nullopt};
         return c;
       }},
      {"properties: a repeated key keeps the later value",
       config_with(R"("properties":{"b":"1","a":"x","b":"2"})"),
       [] {
         auto c = required_only();
         c.properties = {{"a", "x"}, {"b", "2"}};
         return c;
       }},
      {"port 0 and an empty host pass the reader",
       R"({"engine":"redis","host":"","port":0,"database":"","username":"","ssl_mode":"disable",)"
       R"("connect_timeout_secs":4294967295})",
       [] {
         ConnConfig c;
         c.engine = EngineKind::redis;
         c.host = "";
         c.port = 0;
         c.ssl_mode = SslMode::disable;
         c.connect_timeout_secs = 4294967295u;
         return c;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok<ConnConfig>(c.input), c.expected());
  }
}

TEST(ConnConfigJson, WritesWhatWasReadInItsOwnForm) {
  auto one_hop = read_ok<ConnConfig>(config_with(
      R"("ssh":{"host":{"host":"b","port":22,"username":"u","auth":{"method":"password","path":"x"}}},)"
      R"("engine_extra":1,"properties":{"z":"1","a":"2"},"auth":{"method":"gcp_iam","region":"r"})"));
  EXPECT_EQ(
      write_stored_conn_config(one_hop),
      R"({"engine":"postgres","host":"h","port":5432,"database":"d","username":"u",)"
      R"("ssl_mode":"require","connect_timeout_secs":10,)"
      R"("tls_files":{"ca_file":null,"client_cert_file":null,"client_key_file":null},)"
      R"("ssh":{"host":{"host":"b","port":22,"username":"u","auth":{"method":"password"}},)"
      R"("jumps":[]},"read_only":false,)"
      R"("options":{"keepalive_secs":60,"connect_retries":0,"idle_timeout_mins":0,"pool_size":4},)"
      R"("auth":{"method":"gcp_iam"},"properties":{"a":"2","z":"1"}})");
}

constexpr const char* kAllEngines =
    "one of `postgres`, `mysql`, `mariadb`, `singlestore`, `sqlite`, `sqlserver`, `oracle`, "
    "`cockroachdb`, `redshift`, `greenplum`, `clickhouse`, `duckdb`, `snowflake`, `bigquery`, "
    "`vertica`, `redis`, `valkey`, `dragonfly`, `mongodb`, `dynamodb`, `cassandra`, `scylladb`, "
    "`elasticsearch`, `neo4j`, `libsql`, `d1`";

TEST(ConnConfigJson, RefusedInputs) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  const std::string hop = R"({"host":"b","port":22,"username":"u","auth":{"method":"agent"}})";
  const Case cases[] = {
      {"empty object", "{}", "missing field `engine`"},
      {"null", "null", "invalid type: null, expected struct ConnConfig"},
      {"a string", "\"postgres\"", "invalid type: string \"postgres\", expected struct ConnConfig"},
      {"no connect_timeout_secs",
       R"({"engine":"postgres","host":"h","port":5432,"database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout":10})",
       "missing field `connect_timeout_secs`"},
      {"a bad value comes before a missing key", R"({"read_only":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"host null",
       R"({"engine":"postgres","host":null,"port":5432,"database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout_secs":10})",
       "invalid type: null, expected a string"},
      {"port as a string",
       R"({"engine":"postgres","host":"h","port":"5432","database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout_secs":10})",
       "invalid type: string \"5432\", expected u16"},
      {"port with a fraction",
       R"({"engine":"postgres","host":"h","port":22.5,"database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout_secs":10})",
       "invalid type: floating point `22.5`, expected u16"},
      {"port 65536",
       R"({"engine":"postgres","host":"h","port":65536,"database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout_secs":10})",
       "invalid value: integer `65536`, expected u16"},
      {"port -1",
       R"({"engine":"postgres","host":"h","port":-1,"database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout_secs":10})",
       "invalid value: integer `-1`, expected u16"},
      {"timeout beyond 32 bits",
       R"({"engine":"postgres","host":"h","port":1,"database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"engine with a capital",
       R"({"engine":"Postgres","host":"h","port":1,"database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout_secs":1})",
       std::string("unknown variant `Postgres`, expected ") + kAllEngines},
      {"engine object with a non-null value",
       R"({"engine":{"postgres":1},"host":"h","port":1,"database":"d","username":"u",)"
       R"("ssl_mode":"require","connect_timeout_secs":1})",
       "invalid type: map, expected a string"},
      {"ssl mode with an underscore",
       R"({"engine":"postgres","host":"h","port":1,"database":"d","username":"u",)"
       R"("ssl_mode":"verify_full","connect_timeout_secs":1})",
       "unknown variant `verify_full`, expected one of `disable`, `prefer`, `require`, "
       "`verify-ca`, `verify-full`"},
      {"tls_files null", config_with(R"("tls_files":null)"),
       "invalid type: null, expected struct TlsFiles"},
      {"tls_files entry as a number", config_with(R"("tls_files":{"ca_file":1})"),
       "invalid type: integer `1`, expected a string"},
      {"options null", config_with(R"("options":null)"),
       "invalid type: null, expected struct ConnOptions"},
      {"options array of five", config_with(R"("options":[1,2,3,4,5])"),
       "invalid length 5, expected fewer elements in array"},
      {"read_only as a string", config_with(R"("read_only":"yes")"),
       "invalid type: string \"yes\", expected a boolean"},
      {"property value as a number", config_with(R"("properties":{"a":1})"),
       "invalid type: integer `1`, expected a string"},
      {"property value null", config_with(R"("properties":{"a":null})"),
       "invalid type: null, expected a string"},
      {"properties as an array", config_with(R"("properties":["a"])"),
       "invalid type: sequence, expected a map"},
      {"properties null", config_with(R"("properties":null)"),
       "invalid type: null, expected a map"},
      {"auth as a bare string", config_with(R"("auth":"password")"),
       "invalid type: string \"password\", expected internally tagged enum AuthMethod"},
      {"auth null", config_with(R"("auth":null)"),
       "invalid type: null, expected internally tagged enum AuthMethod"},
      {"auth without method", config_with(R"("auth":{})"), "missing field `method`"},
      {"method as a number", config_with(R"("auth":{"method":1})"),
       "invalid type: integer `1`, expected variant identifier"},
      {"method with a capital", config_with(R"("auth":{"method":"Password"})"),
       "unknown variant `Password`, expected one of `password`, `aws_iam`, `azure_ad`, `gcp_iam`"},
      {"method with a hyphen", config_with(R"("auth":{"method":"aws-iam"})"),
       "unknown variant `aws-iam`, expected one of `password`, `aws_iam`, `azure_ad`, `gcp_iam`"},
      {"aws sign-in without region", config_with(R"("auth":{"method":"aws_iam"})"),
       "missing field `region`"},
      {"aws sign-in array without profile", config_with(R"("auth":["aws_iam","eu-west-1"])"),
       "invalid length 1, expected struct variant AuthMethod::AwsIam with 2 elements"},
      {"ssh jumps null", config_with(R"("ssh":{"host":)" + hop + R"(,"jumps":null})"),
       "invalid type: null, expected a sequence"},
      {"ssh without host", config_with(R"("ssh":{"jumps":[]})"), "missing field `host`"},
      {"ssh as a string", config_with(R"("ssh":"b")"),
       "invalid type: string \"b\", expected struct SshTunnel"},
      {"ssh array of three", config_with(R"("ssh":[)" + hop + ",[],1]"),
       "invalid length 3, expected fewer elements in array"},
      {"hop port 70000",
       config_with(
           R"("ssh":{"host":{"host":"b","port":70000,"username":"u","auth":{"method":"agent"}}})"),
       "invalid value: integer `70000`, expected u16"},
      {"hop without port",
       config_with(R"("ssh":{"host":{"host":"b","username":"u","auth":{"method":"agent"}}})"),
       "missing field `port`"},
      {"hop without username and auth", config_with(R"("ssh":{"host":{"host":"b","port":22}})"),
       "missing field `username`"},
      {"hop auth null",
       config_with(R"("ssh":{"host":{"host":"b","port":22,"username":"u","auth":null}})"),
       "invalid type: null, expected internally tagged enum SshAuth"},
      {"hop auth as a bare string",
       config_with(R"("ssh":{"host":{"host":"b","port":22,"username":"u","auth":"agent"}})"),
       "invalid type: string \"agent\", expected internally tagged enum SshAuth"},
      {"private key without path",
       config_with(R"("ssh":{"host":{"host":"b","port":22,"username":"u",)"
                   R"("auth":{"method":"private_key"}}})"),
       "missing field `path`"},
      {"agent array with an element too many",
       config_with(R"("ssh":{"host":{"host":"b","port":22,"username":"u","auth":["agent","x"]}})"),
       "invalid length 1, expected fewer elements in array"},
      {"array of six", R"(["postgres","h",5432,"d","u","require"])",
       "invalid length 6, expected struct ConnConfig with 13 elements"},
      {"array of fourteen",
       R"(["postgres","h",5432,"d","u","require",10,{},null,false,{},{"method":"password"},{},1])",
       "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arg_message<ConnConfig>(c.input), c.message);
  }
}

// Stored settings and export files are JSON text: a repeated key is refused
// and the message says where.
TEST(ConnConfigJson, TextReadingRefusesRepeatedKeysWithThePlace) {
  const std::string text =
      "{\n  \"engine\": \"postgres\",\n  \"host\": \"a\",\n  \"host\": \"b\"\n}";
  auto read = read_conn_config(text);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(read.error().message, "duplicate field `host` at line 4 column 3");

  EXPECT_EQ(text_message<ConnConfig>(
                config_with(R"("auth":{"method":"private_key","method":"password"})")),
            "duplicate field `method` at line 1 column 153");
  EXPECT_EQ(text_message<ConnConfig>(
                config_with(R"("ssh":{"host":{"host":"b","port":22,"username":"u",)"
                            R"("auth":{"method":"private_key","path":"/a","path":"/b"}}})")),
            "duplicate field `path` at line 1 column 216");
  EXPECT_EQ(text_message<ConnConfig>("{}"), "missing field `engine` at line 1 column 1");
}

TEST(ConnConfigJson, CommandArgumentMessagesCarryNoPlace) {
  auto doc = json::parse(R"({"engine":"nope"})");
  ASSERT_TRUE(doc);
  auto read = read_conn_config_arg(*doc);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::string("unknown variant `nope`, expected ") + kAllEngines);
}

TEST(SshTunnelJson, NullIsNoRouteAndJumpsAreAlwaysWritten) {
  auto null_value = json::parse("null");
  ASSERT_TRUE(null_value);
  std::optional<SshTunnel> route = SshTunnel{};
  ASSERT_TRUE(read_ssh_tunnel(*null_value, route));
  EXPECT_FALSE(route);

  SshTunnel one{SshHop{"b", 22, "u", SshPasswordAuth{}}, {}};
  EXPECT_EQ(
      json::to_json(one),
      R"({"host":{"host":"b","port":22,"username":"u","auth":{"method":"password"}},"jumps":[]})");
}

// The export file writes the same keys indented, two spaces a level.
TEST(SshTunnelJson, IndentedForm) {
  SshTunnel route{SshHop{"b", 22, "u", SshPrivateKeyAuth{"/k"}},
                  {SshHop{"j", 2200, "o", SshAgentAuth{}}}};
  EXPECT_EQ(json::to_json_pretty(route),
            "{\n"
            "  \"host\": {\n"
            "    \"host\": \"b\",\n"
            "    \"port\": 22,\n"
            "    \"username\": \"u\",\n"
            "    \"auth\": {\n"
            "      \"method\": \"private_key\",\n"
            "      \"path\": \"/k\"\n"
            "    }\n"
            "  },\n"
            "  \"jumps\": [\n"
            "    {\n"
            "      \"host\": \"j\",\n"
            "      \"port\": 2200,\n"
            "      \"username\": \"o\",\n"
            "      \"auth\": {\n"
            "        \"method\": \"agent\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(SavedConnectionJson, WritesEveryKeyWithNulls) {
  SavedConnection never_opened;
  never_opened.id = "c1";
  never_opened.name = "Local \"pg\"";
  never_opened.environment = Environment::production;
  never_opened.config = ConnConfig{};
  never_opened.created_at = 1700000000000;
  EXPECT_EQ(json::to_json(never_opened),
            R"({"id":"c1","name":"Local \"pg\"","folder_id":null,"environment":"Production",)"
            R"("favorite":false,"config":)" +
                std::string(kDefaultConfigText) +
                R"(,"has_password":false,"created_at":1700000000000,"last_used_at":null,)"
                R"("ssh_secrets":[]})");

  SavedConnection used = never_opened;
  used.folder_id = "f1";
  used.environment = Environment::staging;
  used.favorite = true;
  used.has_password = true;
  used.created_at = -5;
  used.last_used_at = 1700000000001;
  used.ssh_secrets = {true, false};
  std::string out;
  json::Writer w(out);
  write_saved_connection(w, used);
  EXPECT_EQ(out, R"({"id":"c1","name":"Local \"pg\"","folder_id":"f1","environment":"Staging",)"
                 R"("favorite":true,"config":)" +
                     std::string(kDefaultConfigText) +
                     R"(,"has_password":true,"created_at":-5,"last_used_at":1700000000001,)"
                     R"("ssh_secrets":[true,false]})");
}

TEST(FolderJson, IdAndName) {
  EXPECT_EQ(json::to_json(Folder{"f1", "Prod \u00e9"}), "{\"id\":\"f1\",\"name\":\"Prod \u00e9\"}");
}

TEST(ServerInfoJson, TlsNullOrWithNullVersion) {
  ServerInfo plain{EngineKind::redis, "7.0.15", 3, std::nullopt, "default", "0", false};
  EXPECT_EQ(json::to_json(plain),
            R"({"engine":"redis","version":"7.0.15","latency_ms":3,"tls":null,"user":"default",)"
            R"("database":"0","read_only":false})");
  ServerInfo tls{EngineKind::sqlserver,
                 "16.0",
                 120,
                 TlsInfo{std::nullopt, true, SslMode::verify_full},
                 "sa",
                 "master",
                 true};
  const std::string text =
      R"({"engine":"sqlserver","version":"16.0","latency_ms":120,)"
      R"("tls":{"version":null,"verified":true,"mode":"verify-full"},"user":"sa",)"
      R"("database":"master","read_only":true})";
  EXPECT_EQ(json::to_json(tls), text);
  EXPECT_EQ(read_ok<ServerInfo>(text), tls);
  EXPECT_EQ(json::to_json(TlsInfo{"TLSv1.3", false, SslMode::require}),
            R"({"version":"TLSv1.3","verified":false,"mode":"require"})");
}

TEST(EnvironmentJson, NamesAreCaseSensitive) {
  for (std::size_t i = 0; i < kEnvironmentNames.size(); ++i) {
    auto environment = static_cast<Environment>(i);
    SCOPED_TRACE(kEnvironmentNames[i]);
    EXPECT_EQ(json::to_json(environment), "\"" + std::string(kEnvironmentNames[i]) + "\"");
    EXPECT_EQ(read_ok<Environment>(json::to_json(environment)), environment);
  }
  EXPECT_EQ(arg_message<Environment>("\"production\""),
            "unknown variant `production`, expected one of `Local`, `Development`, `Staging`, "
            "`Production`");
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_environment_field(w, Environment::development);
  write_engine_field(w, EngineKind::d1);
  w.end_object();
  EXPECT_EQ(out, R"({"environment":"Development","engine":"d1"})");
}

TEST(ConnectionImportJson, ReadsWithAndWithoutSecrets) {
  const std::string config = std::string(kDefaultConfigText);
  auto bare = read_ok<ConnectionImport>(
      R"({"id":"ignored","name":"pg","environment":"Local","favorite":true,"config":)" + config +
      "}");
  EXPECT_EQ(bare,
            (ConnectionImport{"pg", std::nullopt, Environment::local, true, ConnConfig{}, {}}));

  auto with_secrets = read_ok<ConnectionImport>(
      R"({"secrets":{"password":"pw","ssh":["a",null]},"folder":"Work","name":"pg",)"
      R"("environment":"Production","favorite":false,"config":)" +
      config + "}");
  ImportSecrets secrets{"pw", {"a", std::nullopt}};
  EXPECT_EQ(with_secrets, (ConnectionImport{"pg", "Work", Environment::production, false,
                                            ConnConfig{}, secrets}));

  // A record without secrets has no "secrets" member (export files never
  // carry one); one with any secret writes them all.
  EXPECT_EQ(json::to_json(bare), R"({"name":"pg","folder":null,"environment":"Local",)"
                                 R"("favorite":true,"config":)" +
                                     config + "}");
  ConnectionImport hop_only = bare;
  hop_only.secrets.ssh = {std::nullopt, "k"};
  EXPECT_EQ(json::to_json(hop_only), R"({"name":"pg","folder":null,"environment":"Local",)"
                                     R"("favorite":true,"config":)" +
                                         config + R"(,"secrets":{"password":null,"ssh":[null,"k"]}})");
}

TEST(ConnectionImportJson, RefusedInputs) {
  const std::string config = std::string(kDefaultConfigText);
  struct Case {
    const char* name;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"empty secrets",
       R"({"name":"pg","environment":"Local","favorite":true,"config":)" + config +
           R"(,"secrets":{}})",
       "missing field `ssh`"},
      {"secrets null",
       R"({"name":"pg","environment":"Local","favorite":true,"config":)" + config +
           R"(,"secrets":null})",
       "invalid type: null, expected struct ImportSecrets"},
      {"required keys checked in order", R"({"config":)" + config + "}", "missing field `name`"},
      {"favorite missing", R"({"name":"pg","environment":"Local","config":)" + config + "}",
       "missing field `favorite`"},
      {"bad value ahead of missing keys", R"({"favorite":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"bad config ahead of missing keys", R"({"config":{}})", "missing field `engine`"},
      {"environment in lower case",
       R"({"name":"pg","environment":"staging","favorite":true,"config":)" + config + "}",
       "unknown variant `staging`, expected one of `Local`, `Development`, `Staging`, "
       "`Production`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arg_message<ConnectionImport>(c.input), c.message);
  }
  EXPECT_EQ(text_message<ConnectionImport>(
                "{\"name\":\"a\",\n\"name\":\"b\",\"environment\":\"Local\",\"favorite\":true}"),
            "duplicate field `name` at line 2 column 1");
}

TEST(ConnectionImportJson, ListInFileOrder) {
  const std::string config = std::string(kDefaultConfigText);
  auto doc =
      json::parse(R"([{"name":"b","environment":"Local","favorite":false,"config":)" + config +
                  R"(},{"name":"a","environment":"Staging","favorite":true,)"
                  R"("config":)" +
                  config + "}]");
  ASSERT_TRUE(doc);
  std::vector<ConnectionImport> list;
  ASSERT_TRUE(read_connection_import_list(*doc, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "b");
  EXPECT_EQ(list[1].name, "a");
  EXPECT_EQ(list[1].environment, Environment::staging);

  auto second_bad = json::parse(R"([{"name":"b","environment":"Local","favorite":false,"config":)" +
                                config + R"(},{"name":1}])");
  ASSERT_TRUE(second_bad);
  auto st = read_connection_import_list(*second_bad, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(list.size(), 2u);  // nothing of the failed read is kept

  auto object = json::parse("{}");
  ASSERT_TRUE(object);
  EXPECT_EQ(read_connection_import_list(*object, list).error().message,
            "invalid type: map, expected a sequence");
}

TEST(ConnectionSourceAppJson, ReadsTheSevenNames) {
  for (std::size_t i = 0; i < kConnectionSourceAppNames.size(); ++i) {
    SCOPED_TRACE(kConnectionSourceAppNames[i]);
    auto value = json::Value(kConnectionSourceAppNames[i]);
    auto app = read_connection_source_app(value);
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(*app, static_cast<ConnectionSourceApp>(i));
    EXPECT_EQ(connection_source_app_name(*app), kConnectionSourceAppNames[i]);
  }
  auto wrong = read_connection_source_app(json::Value("DBeaver"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "unknown variant `DBeaver`, expected one of `tableplus`, `dbeaver`, `sequel_ace`, "
            "`sequel_pro`, `datagrip`, `navicat`, `beekeeper`");
}

}  // namespace
}  // namespace cv
