// The readers of other tools' files, through the routing a read takes.
#include "store/import/readers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fstream>
#include <tuple>

#include "core/connection_url.hpp"
#include "core/json/writer.hpp"
#include "store/import/import_test_util.hpp"
#include "store/import/read_source.hpp"

namespace cv::store {
namespace {

using testing::put_file;
using testing::TempDir;

struct Read {
  Result<SourcePreview> preview;

  const ImportCandidate& named(std::string_view name) const {
    for (const auto& candidate : preview->connections) {
      if (candidate.connection.name == name) return candidate;
    }
    ADD_FAILURE() << "no connection named " << name;
    static const ImportCandidate kNone;
    return kNone;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (preview) {
      for (const auto& candidate : preview->connections) out.push_back(candidate.connection.name);
    }
    return out;
  }
  std::string error() const { return preview ? "(read)" : preview.error().message; }
};

Read read(ConnectionSourceApp app, const std::string& path, const ImportRoots& roots,
          std::optional<std::string> password = std::nullopt) {
  return Read{read_foreign_connections(app, path, password, roots)};
}

// ---- DBeaver ----

TEST(DbeaverReader, DataSourcesFile) {
  TempDir home;
  const auto file = put_file(home.path(), "ws/data-sources.json", testing::fixture("data-sources.json"));
  auto result = read(ConnectionSourceApp::dbeaver, home.file("ws"), testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  // The repeated id is one connection, with the later definition.
  EXPECT_EQ(result.names(), (std::vector<std::string>{"Shop PG (later)"}));
  const auto& config = result.named("Shop PG (later)").connection.config;
  EXPECT_EQ(config.host, "dbhost");
  EXPECT_EQ(config.port, 6543);
  EXPECT_EQ(config.database, "app");
  EXPECT_EQ(config.ssl_mode, SslMode::disable);
  EXPECT_EQ(result.preview->skipped, (std::vector<std::string>{"Odd: generic is not supported."}));
}

TEST(DbeaverReader, ConnectionFields) {
  TempDir home;
  const std::string h = home.path().string();
  const std::string text = R"({"connections":{
    "id-1":{"driver":"postgres-jdbc","provider":"postgresql","name":"  ","folder":"Prod//EU/","read-only":"yes",
      "configuration":{"host":" db ","port":"5432","user":"ann","type":"Production",
        "handlers":{
          "ssh_tunnel":{"enabled":true,"properties":{"authType":"public_key","keyPath":"id_ed25519","host":"jump","port":2222,"user":"ops"}},
          "postgre_ssl":{"enabled":true,"properties":{"sslMode":"bogus","ssl.verify.server":true,"ssl.mode":"disable","ssl.ca":"~/ca.pem"}}},
        "properties":{"sslmode":"disable"}}},
    "id-2":{"driver":"duckdb","name":"Duck","folder":"/","configuration":{"database":"$USER_HOME$/data/app.duckdb","port":70000}},
    "id-3":{"driver":"postgres-jdbc","name":"PlainPG","configuration":{"database":"~/x","port":5432.0,"properties":{"sslmode":"disable"},
        "handlers":{"ssh_tunnel":{"enabled":false,"properties":{"host":"nope"}},"x":{"enabled":true}}}},
    "id-4":{"driver":"mysql","name":"Agent","configuration":{"host":"h","url":"jdbc:mysql://urlhost:3307/shop",
        "handlers":{"ssh_tunnel":{"enabled":"1","properties":{"authType":"AGENT","host":"j"}}}}},
    "id-5":"not an object",
    "id-6":{"driver":"libsql-remote","name":"Turso"}}})";
  const auto file = put_file(home.path(), "data-sources.json", text);
  auto result = read(ConnectionSourceApp::dbeaver, file, testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.names(), (std::vector<std::string>{"id-1", "Duck", "PlainPG", "Agent"}));

  const auto& first = result.named("id-1").connection;
  EXPECT_EQ(first.folder, "Prod / EU");
  EXPECT_EQ(first.environment, Environment::production);
  EXPECT_TRUE(first.config.read_only);
  EXPECT_EQ(first.config.host, "db");
  EXPECT_EQ(first.config.ssl_mode, SslMode::verify_full);
  EXPECT_EQ(first.config.tls_files.ca_file, h + "/ca.pem");
  ASSERT_TRUE(first.config.ssh);
  EXPECT_EQ(first.config.ssh->host.auth, SshAuth(SshPrivateKeyAuth{h + "/.ssh/id_ed25519"}));
  EXPECT_EQ(first.config.ssh->host.port, 2222);

  const auto& duck = result.named("Duck").connection;
  EXPECT_EQ(duck.folder, std::nullopt);
  EXPECT_EQ(duck.config.database, h + "/data/app.duckdb");
  const auto& plain = result.named("PlainPG").connection;
  EXPECT_EQ(plain.config.database, "~/x");
  EXPECT_EQ(plain.config.port, 5432);
  EXPECT_EQ(plain.config.ssl_mode, SslMode::disable);
  EXPECT_FALSE(plain.config.ssh);
  const auto& agent = result.named("Agent").connection;
  EXPECT_EQ(agent.config.host, "h");
  EXPECT_EQ(agent.config.port, 3307);
  EXPECT_EQ(agent.config.database, "shop");
  EXPECT_EQ(agent.config.ssh->host.auth, SshAuth(SshAgentAuth{}));
  EXPECT_EQ(result.preview->skipped, (std::vector<std::string>{"Turso: libsql-remote is not supported."}));
  // A mode this build does not know is named, and taken as the strictest.
  EXPECT_EQ(result.preview->notes,
            (std::vector<std::string>{
                "id-1: the TLS setting sslMode=bogus is not known here, so it was imported as verify-full.",
                "id-1: its TLS settings disagree (verify-full and disable), so it was imported as the stronger, "
                "verify-full."}));
}

// Driver properties mean what the engine's JDBC driver makes of them, read
// together (pgjdbc's sslmode outweighs its ssl wherever either stands); an
// SSL handler that names no mode is a checked certificate to the ClickHouse
// driver (it speaks HTTPS) and to PostgreSQL's (the handler turns pgjdbc's
// ssl on), plain encryption to MySQL's. Where the handler and the driver
// properties disagree, the stronger wins.
TEST(DbeaverReader, TlsOnFollowsTheEnginesDriver) {
  TempDir home;
  const std::string text = R"({"connections":{
    "ch-prop":{"driver":"com_clickhouse","provider":"clickhouse","configuration":{"host":"ch","properties":{"ssl":"true"}}},
    "ch-handler":{"driver":"com_clickhouse","provider":"clickhouse","configuration":{"host":"ch",
        "handlers":{"clickhouse_ssl":{"enabled":true,"properties":{"ssl.ca":"/ca.pem"}}}}},
    "ch-bare-handler":{"driver":"com_clickhouse","provider":"clickhouse","configuration":{"host":"ch",
        "handlers":{"clickhouse_ssl":{"enabled":true}}}},
    "ch-unverified":{"driver":"com_clickhouse","provider":"clickhouse","configuration":{"host":"ch",
        "handlers":{"clickhouse_ssl":{"enabled":true,"properties":{"ssl.verify.server":false}}}}},
    "pg-prop":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg","properties":{"ssl":"true"}}},
    "pg-mode-decides":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg",
        "properties":{"sslmode":"verify-full","ssl":"false"}}},
    "pg-mode-lowers":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg",
        "properties":{"ssl":"true","sslmode":"require"}}},
    "my-verify":{"driver":"mysql8","provider":"mysql","configuration":{"host":"my",
        "properties":{"useSSL":"true","verifyServerCertificate":"true"}}},
    "maria-legacy":{"driver":"mariaDB","provider":"mysql","configuration":{"host":"ma","properties":{"useSsl":"true"}}},
    "mssql-encrypt":{"driver":"microsoft","provider":"sqlserver","configuration":{"host":"ms",
        "properties":{"encrypt":"true"}}},
    "mssql-trusted":{"driver":"microsoft","provider":"sqlserver","configuration":{"host":"ms",
        "properties":{"trustServerCertificate":"true","encrypt":"true"}}},
    "jtds-auth":{"driver":"jtds_sqlserver","provider":"sqlserver","configuration":{"host":"ms",
        "properties":{"ssl":"authenticate"}}},
    "pg-handler":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg",
        "handlers":{"postgre_ssl":{"enabled":true,"properties":{"ssl.ca":"/ca.pem"}}}}},
    "pg-bare-handler":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg",
        "handlers":{"postgre_ssl":{"enabled":true}}}},
    "pg-properties-stronger":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg",
        "handlers":{"postgre_ssl":{"enabled":true,"properties":{"sslMode":"require"}}},
        "properties":{"sslmode":"verify-full"}}},
    "pg-handler-stronger":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg",
        "handlers":{"postgre_ssl":{"enabled":true,"properties":{"sslMode":"verify-ca"}}},
        "properties":{"sslmode":"disable"}}},
    "my-handler":{"driver":"mysql8","provider":"mysql","configuration":{"host":"my",
        "handlers":{"mysql_ssl":{"enabled":true}}}},
    "mssql-default":{"driver":"microsoft","provider":"sqlserver","configuration":{"host":"ms"}},
    "mssql-off":{"driver":"microsoft","provider":"sqlserver","configuration":{"host":"ms",
        "properties":{"encrypt":"false"}}},
    "mssql-url-off":{"driver":"microsoft","provider":"sqlserver","configuration":{"host":"ms",
        "url":"jdbc:sqlserver://ms:1433;encrypt={false}"}},
    "jtds-default":{"driver":"jtds_sqlserver","provider":"sqlserver","configuration":{"host":"ms"}}}})";
  const auto file = put_file(home.path(), "data-sources.json", text);
  auto result = read(ConnectionSourceApp::dbeaver, file, testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  const std::pair<const char*, SslMode> cases[] = {
      {"ch-prop", SslMode::verify_full},       {"ch-handler", SslMode::verify_full},
      {"ch-bare-handler", SslMode::verify_full}, {"ch-unverified", SslMode::require},
      {"pg-prop", SslMode::verify_full},       {"pg-handler", SslMode::verify_full},
      {"pg-bare-handler", SslMode::verify_full}, {"pg-properties-stronger", SslMode::verify_full},
      {"pg-handler-stronger", SslMode::verify_ca}, {"my-handler", SslMode::verify_full},
      {"mssql-default", SslMode::verify_full}, {"mssql-off", SslMode::disable},
      {"mssql-url-off", SslMode::disable},     {"jtds-default", SslMode::prefer},
      {"pg-mode-decides", SslMode::verify_full}, {"pg-mode-lowers", SslMode::require},
      {"my-verify", SslMode::verify_ca},       {"maria-legacy", SslMode::verify_full},
      {"mssql-encrypt", SslMode::verify_full}, {"mssql-trusted", SslMode::require},
      {"jtds-auth", SslMode::verify_ca},
  };
  for (const auto& [name, mode] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result.named(name).connection.config.ssl_mode, mode);
  }
}

// MariaDB's driver reads a jdbc:mysql: URL with its own meanings: its
// sslMode=true and useSsl=true check the certificate and the host, which
// Connector/J's reading of the same words would not.
TEST(ImportReaders, MariadbDriverOnAMysqlUrlKeepsItsTlsMeaning) {
  TempDir home;
  const std::string datagrip = R"(<project version="4"><component name="DataSourceManagerImpl">
    <data-source name="mode true" uuid="1"><driver-ref>mariadb</driver-ref>
      <jdbc-url>jdbc:mysql://h:3306/db?sslMode=true</jdbc-url></data-source>
    <data-source name="permitted scheme" uuid="2"><driver-ref>mariadb</driver-ref>
      <jdbc-url>jdbc:mysql://h:3306/db?permitMysqlScheme&amp;sslMode=true</jdbc-url></data-source>
    <data-source name="legacy switch" uuid="3"><driver-ref>mariadb</driver-ref>
      <jdbc-url>JDBC:MySQL://h:3306/db?useSsl=true</jdbc-url></data-source>
    <data-source name="trusting" uuid="4"><driver-ref>mariadb</driver-ref>
      <jdbc-url>jdbc:mysql://h:3306/db?sslMode=trust</jdbc-url></data-source>
    <data-source name="connector j" uuid="5"><driver-ref>mysql.8</driver-ref>
      <jdbc-url>jdbc:mysql://h:3306/db?sslMode=VERIFY_CA</jdbc-url></data-source>
  </component></project>)";
  const std::string dbeaver = R"({"connections":{
    "mode true":{"driver":"mariaDB","provider":"mysql","configuration":{"host":"h",
        "url":"jdbc:mysql://h:3306/db?sslMode=true"}},
    "legacy switch":{"driver":"mariaDB","provider":"mysql","configuration":{"host":"h",
        "url":"jdbc:mysql://h:3306/db?useSsl=true"}}}})";
  const auto from_datagrip =
      read(ConnectionSourceApp::datagrip, put_file(home.path(), "dataSources.xml", datagrip), testing::roots_at(home.path()));
  const auto from_dbeaver =
      read(ConnectionSourceApp::dbeaver, put_file(home.path(), "data-sources.json", dbeaver), testing::roots_at(home.path()));
  ASSERT_TRUE(from_datagrip.preview) << from_datagrip.error();
  ASSERT_TRUE(from_dbeaver.preview) << from_dbeaver.error();
  const std::tuple<const decltype(from_datagrip)*, const char*, SslMode> cases[] = {
      {&from_datagrip, "mode true", SslMode::verify_full},   {&from_datagrip, "permitted scheme", SslMode::verify_full},
      {&from_datagrip, "legacy switch", SslMode::verify_full}, {&from_datagrip, "trusting", SslMode::require},
      {&from_datagrip, "connector j", SslMode::verify_ca},   {&from_dbeaver, "mode true", SslMode::verify_full},
      {&from_dbeaver, "legacy switch", SslMode::verify_full},
  };
  for (const auto& [result, name, mode] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result->named(name).connection.config.ssl_mode, mode);
    EXPECT_EQ(result->named(name).connection.config.host, "h");
    EXPECT_EQ(result->named(name).connection.config.port, 3306);
  }
}

// A TLS word or key a driver would not read as written is never taken
// silently: MariaDB's driver reads a bare useSsl as useSsl=true (the bug:
// require, which checks nothing), and a mode word no driver documents, or a
// key the URL spells so that no driver knows it, is named in the notes.
// Every TLS key without a value is read by that one rule, each named (the
// bug: a bare verifyServerCertificate was read as false, so require, and a
// bare trustServerCertificate of MariaDB's driver was left out), except
// where it would check less than the driver is known to: a bare
// trustServerCertificate of another driver is named and not taken.
TEST(ImportReaders, TlsSettingsReadOtherwiseThanWrittenAreNamed) {
  TempDir home;
  struct Case {
    const char* name;
    const char* driver;
    const char* url;
    SslMode mode;
    // Words the preview's note on this connection holds; empty: no note.
    std::string noted;
  };
  const Case cases[] = {
      {"bare useSsl", "mariadb", "jdbc:mariadb://h:3306/db?useSsl", SslMode::verify_full, "useSsl"},
      {"bare useSsl among others", "mariadb", "jdbc:mariadb://h:3306/db?user=ann&amp;useSsl&amp;connectTimeout=5",
       SslMode::verify_full, "useSsl"},
      {"useSsl=true", "mariadb", "jdbc:mariadb://h:3306/db?useSsl=true", SslMode::verify_full, ""},
      {"unknown sslMode", "mysql.8", "jdbc:mysql://h:3306/db?sslMode=bogus", SslMode::verify_full, "sslMode=bogus"},
      {"fragment after ssl", "postgresql", "jdbc:postgresql://h:5432/db?ssl#x", SslMode::prefer, "ssl#x"},
      {"encoded equals", "postgresql", "jdbc:postgresql://h:5432/db?ssl%3Dtrue", SslMode::prefer, "ssl%3Dtrue"},
      {"bare ssl", "postgresql", "jdbc:postgresql://h:5432/db?ssl", SslMode::verify_full, ""},
      {"bare verifyServerCertificate", "mysql.8", "jdbc:mysql://h:3306/db?useSSL=true&amp;verifyServerCertificate",
       SslMode::verify_ca, "verifyServerCertificate without a value, read as verifyServerCertificate=true"},
      {"bare useSSL and verifyServerCertificate", "mysql.8", "jdbc:mysql://h:3306/db?useSSL&amp;verifyServerCertificate",
       SslMode::verify_ca, "useSSL and verifyServerCertificate without a value"},
      {"bare requireSSL and verifyServerCertificate", "mysql.8",
       "jdbc:mysql://h:3306/db?requireSSL&amp;verifyServerCertificate=", SslMode::verify_ca,
       "requireSSL and verifyServerCertificate without a value"},
      {"bare requireSSL", "mysql.8", "jdbc:mysql://h:3306/db?requireSSL", SslMode::require, "requireSSL=true"},
      {"bare trustServerCertificate", "mariadb", "jdbc:mariadb://h:3306/db?useSsl=true&amp;trustServerCertificate",
       SslMode::require, "MariaDB's driver reads as trustServerCertificate=true, so it was imported as require"},
      {"bare disableSslHostnameVerification", "mariadb",
       "jdbc:mariadb://h:3306/db?useSsl=true&amp;disableSslHostnameVerification", SslMode::verify_ca,
       "disableSslHostnameVerification=true"},
      {"bare useSsl and disableSslHostnameVerification", "mariadb",
       "jdbc:mariadb://h:3306/db?useSsl&amp;disableSslHostnameVerification", SslMode::verify_ca,
       "useSsl and disableSslHostnameVerification without a value"},
      {"bare sslMode of MariaDB", "mariadb", "jdbc:mariadb://h:3306/db?sslMode", SslMode::verify_full,
       "reads as sslMode=true"},
      {"bare sslMode of MySQL", "mysql.8", "jdbc:mysql://h:3306/db?sslMode", SslMode::verify_full, "sslMode="},
      {"bare trustServerCertificate of SQL Server", "sqlserver.ms",
       "jdbc:sqlserver://h:1433;encrypt=true;trustServerCertificate", SslMode::verify_full,
       "trustServerCertificate without a value, which only MariaDB's driver reads as true"},
  };
  std::string datagrip = R"(<project version="4"><component name="DataSourceManagerImpl">)";
  int uuid = 0;
  for (const Case& c : cases) {
    datagrip += fmt::format(R"(<data-source name="{}" uuid="{}"><driver-ref>{}</driver-ref><jdbc-url>{}</jdbc-url>)"
                            R"(</data-source>)",
                            c.name, ++uuid, c.driver, c.url);
  }
  datagrip += "</component></project>";
  const auto result =
      read(ConnectionSourceApp::datagrip, put_file(home.path(), "dataSources.xml", datagrip), testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result.named(c.name).connection.config.ssl_mode, c.mode);
    std::vector<std::string> notes;
    for (const std::string& note : result.preview->notes) {
      if (note.starts_with(std::string(c.name) + ": ")) notes.push_back(note);
    }
    if (c.noted.empty()) {
      EXPECT_TRUE(notes.empty()) << notes.front();
    } else {
      EXPECT_EQ(notes.size(), 1u);
      if (notes.empty()) continue;
      EXPECT_NE(notes.front().find(c.noted, std::string_view(c.name).size() + 2), std::string::npos)
          << notes.front();
    }
  }
}

// Where the import takes another mode than a setting of the file named, the
// preview's notes say which and why.
TEST(DbeaverReader, NotesTheModesItChanged) {
  TempDir home;
  const std::string text = R"({"connections":{
    "a":{"driver":"postgres-jdbc","provider":"postgresql","name":"Weaker handler","configuration":{"host":"pg",
        "handlers":{"postgre_ssl":{"enabled":true,"properties":{"sslMode":"require"}}},
        "properties":{"sslmode":"verify-full"}}},
    "b":{"driver":"microsoft","provider":"sqlserver","name":"Default","configuration":{"host":"ms"}},
    "c":{"driver":"postgres-jdbc","provider":"postgresql","name":"Agreeing","configuration":{"host":"pg",
        "handlers":{"postgre_ssl":{"enabled":true,"properties":{"sslMode":"require"}}},
        "properties":{"sslmode":"require"}}}}})";
  const auto file = put_file(home.path(), "data-sources.json", text);
  auto result = read(ConnectionSourceApp::dbeaver, file, testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.preview->notes,
            (std::vector<std::string>{
                "Weaker handler: its TLS settings disagree (require and verify-full), so it was imported as the "
                "stronger, verify-full.",
                "Default: no encrypt setting is given, and the SQL Server driver then encrypts and checks the "
                "certificate, so it was imported as verify-full."}));
}

// DBeaver keeps an SSH tunnel's user in its credentials file by default, so
// the data sources file often names none: the preview asks for what is
// missing (once the import dropped such a connection), and only where
// typing it clears the problem.
TEST(DbeaverReader, WhatIsMissingIsAskedFor) {
  TempDir home;
  const std::string tunnel = R"("handlers":{"ssh_tunnel":{"enabled":true,"properties":{"host":"bastion","port":22,"authType":"PASSWORD"}}})";
  const std::string text = R"({"connections":{
    "no-ssh-user":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg","user":"ann",)" + tunnel + R"(}},
    "no-users":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg",)" + tunnel + R"(}},
    "no-user":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg"}},
    "ssh-user-given":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"pg","user":"ann",
        "handlers":{"ssh_tunnel":{"enabled":true,"user":"ops","properties":{"host":"bastion","authType":"PASSWORD"}}}}},
    "redis-no-ssh-user":{"driver":"redis","provider":"redis","configuration":{"host":"cache",)" + tunnel + R"(}},
    "bad-host-too":{"driver":"postgres-jdbc","provider":"postgresql","configuration":{"host":"a b c","user":"",)" + tunnel + R"(}}}})";
  const auto file = put_file(home.path(), "data-sources.json", text);
  auto result = read(ConnectionSourceApp::dbeaver, file, testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  struct Case {
    const char* name;
    bool problem;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"no-ssh-user", true, {"ssh_username:0"}},
      {"no-users", true, {"username", "ssh_username:0"}},
      {"no-user", true, {"username"}},
      {"ssh-user-given", false, {}},
      {"redis-no-ssh-user", true, {"ssh_username:0"}},
      {"bad-host-too", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportCandidate& candidate = result.named(c.name);
    EXPECT_EQ(candidate.problem.has_value(), c.problem);
    EXPECT_EQ(candidate.missing, c.missing);
  }
}

TEST(DbeaverReader, Refusals) {
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const std::string not_dbeaver = "This is not a DBeaver data-sources.json file.";
  const Case cases[] = {
      {"array root", "[]", not_dbeaver},
      {"no connections", "{\"folders\":{}}", not_dbeaver},
      {"truncated", "{\"connections\":{\"a\":", not_dbeaver},
      {"empty connections", "{\"connections\":{}}", "(read)"},
      {"project export without data sources", testing::fixture("no-connections.dbp"),
       "This DBeaver project export has no connections."},
      {"zip bomb", testing::fixture("bomb.dbp"), "The archive holds too much data to be a connection list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = put_file(home.path(), "in.json", c.bytes);
    EXPECT_EQ(read(ConnectionSourceApp::dbeaver, file, roots).error(), c.message);
  }
}

TEST(DbeaverReader, ProjectExport) {
  TempDir home;
  const auto file = put_file(home.path(), "shop.dbp", testing::fixture("project.dbp"));
  auto result = read(ConnectionSourceApp::dbeaver, file, testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.names(), (std::vector<std::string>{"Shop PG (later)", "Second"}));
}

// ---- DataGrip ----

constexpr const char* kMainSources = R"(<?xml version="1.0" encoding="UTF-8"?>
<project version="4">
  <component name="DataSourceManagerImpl" format="xml" multifile-model="true">
    <data-source source="LOCAL" name="Shop" uuid="u-1" group-name="Prod//EU/">
      <driver-ref>postgresql</driver-ref>
      <jdbc-url>jdbc:postgresql://pg:5432/app</jdbc-url>
    </data-source>
    <data-source name="Events" uuid="u-2">
      <driver-ref>unknown-driver</driver-ref>
      <jdbc-url>jdbc:clickhouse://ch:8123/db</jdbc-url>
    </data-source>
    <data-source name="Twin"><driver-ref>mysql</driver-ref><jdbc-url>jdbc:mysql://a/x</jdbc-url></data-source>
    <data-source name="Twin"><user-name>second-half</user-name></data-source>
    <data-source name="Lite" uuid="u-4">
      <driver-ref>sqlite.xerial</driver-ref>
      <jdbc-url>jdbc:sqlite:$USER_HOME$/db/app.sqlite</jdbc-url>
    </data-source>
  </component>
</project>)";

constexpr const char* kLocalSources = R"(<project version="4">
  <component name="dataSourceStorageLocal">
    <data-source name="Shop" uuid="u-1">
      <user-name>ann</user-name>
      <ssh-properties><enabled>true</enabled><ssh-config-id>ssh-1</ssh-config-id></ssh-properties>
      <ssl-config><enabled>true</enabled><mode>VERIFY_FULL</mode><ca-cert>$PROJECT_DIR$/certs/ca.pem</ca-cert></ssl-config>
    </data-source>
    <data-source name="Only local" uuid="u-9"><user-name>x</user-name></data-source>
  </component>
</project>)";

void write_jetbrains_config(const std::filesystem::path& home) {
  put_file(home, ".config/JetBrains/DataGrip2024.1/options/sshConfigs.xml",
           R"(<application><component name="SshConfigs"><configs>
             <sshConfig id="ssh-1" host="global-jump" authType="PASSWORD"/>
             <sshConfig id="ssh-2" host="agent-jump" port="abc" username="me" authType="OPEN_SSH" keyPath="/k"/>
             <sshConfig id="ssh-3" authType="KEY_PAIR" keyPath="id_ed25519"/>
           </configs></component></application>)");
  put_file(home, ".config/JetBrains/DataGrip2023.3/options/sshConfigs.xml",
           R"(<application><sshConfig id="ssh-old" host="old"/></application>)");
}

// A data source's shared half and local half may each hold TLS settings:
// the stronger stands, with its files, and the preview says they disagree.
TEST(DatagripReader, TheStrongerOfTheTwoHalvesTlsSettingsStands) {
  struct Case {
    const char* shared;
    const char* local;
    SslMode want;
    bool ca;
    bool noted;
  };
  const Case cases[] = {
      {"<ssl-config><enabled>false</enabled></ssl-config>",
       "<ssl-config><enabled>true</enabled><mode>VERIFY_FULL</mode><ca-cert>/k/ca.pem</ca-cert></ssl-config>",
       SslMode::verify_full, true, true},
      {"<ssl-config><enabled>true</enabled><mode>REQUIRE</mode></ssl-config>",
       "<ssl-config><enabled>true</enabled><mode>VERIFY_FULL</mode><ca-cert>/k/ca.pem</ca-cert></ssl-config>",
       SslMode::verify_full, true, true},
      {"<ssl-config><enabled>true</enabled><mode>VERIFY_FULL</mode><ca-cert>/k/ca.pem</ca-cert></ssl-config>",
       "<ssl-config><enabled>false</enabled></ssl-config>", SslMode::verify_full, true, true},
      {"", "<ssl-config><enabled>true</enabled><mode>VERIFY_CA</mode></ssl-config>", SslMode::verify_ca, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shared) + " / " + c.local);
    TempDir home;
    const auto project = home.path() / "p";
    put_file(project, ".idea/dataSources.xml",
             fmt::format(R"(<project version="4"><component name="DataSourceManagerImpl">)"
                         R"(<data-source name="T" uuid="u-1"><driver-ref>postgresql</driver-ref>)"
                         R"(<jdbc-url>jdbc:postgresql://db/app</jdbc-url>{}</data-source></component></project>)",
                         c.shared));
    put_file(project, ".idea/dataSources.local.xml",
             fmt::format(R"(<project version="4"><component name="dataSourceStorageLocal">)"
                         R"(<data-source name="T" uuid="u-1">{}</data-source></component></project>)",
                         c.local));
    auto result = read(ConnectionSourceApp::datagrip, project.string(), testing::roots_at(home.path()));
    ASSERT_TRUE(result.preview) << result.error();
    const auto& config = result.named("T").connection.config;
    EXPECT_EQ(ssl_mode_name(config.ssl_mode), ssl_mode_name(c.want));
    EXPECT_EQ(config.tls_files.ca_file.has_value(), c.ca);
    bool noted = false;
    for (const std::string& note : result.preview->notes) noted = noted || note.find("disagree") != std::string::npos;
    EXPECT_EQ(noted, c.noted);
  }
}

TEST(DatagripReader, ProjectFilesJoinTheirHalves) {
  TempDir home;
  write_jetbrains_config(home.path());
  const auto project = home.path() / "work/shop";
  put_file(project, ".idea/dataSources.xml", kMainSources);
  put_file(project, ".idea/dataSources.local.xml", kLocalSources);
  put_file(project, ".idea/sshConfigs.xml",
           R"(<application><sshConfig id="ssh-1" host="project-jump" port="2200" username="ops" authType="KEY_PAIR" keyPath="id_rsa"/></application>)");
  auto result = read(ConnectionSourceApp::datagrip, project.string(), testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.names(), (std::vector<std::string>{"Shop", "Events", "Twin", "Lite"}));
  const auto& shop = result.named("Shop").connection;
  EXPECT_EQ(shop.folder, "Prod / EU");
  EXPECT_EQ(shop.config.host, "pg");
  EXPECT_EQ(shop.config.database, "app");
  EXPECT_EQ(shop.config.username, "ann");
  EXPECT_EQ(shop.config.ssl_mode, SslMode::verify_full);
  EXPECT_EQ(shop.config.tls_files.ca_file, project.string() + "/certs/ca.pem");
  ASSERT_TRUE(shop.config.ssh);
  EXPECT_EQ(shop.config.ssh->host.host, "project-jump");
  EXPECT_EQ(shop.config.ssh->host.auth, SshAuth(SshPrivateKeyAuth{home.path().string() + "/.ssh/id_rsa"}));
  EXPECT_EQ(result.named("Events").connection.config.engine, EngineKind::clickhouse);
  EXPECT_EQ(result.named("Twin").connection.config.username, "second-half");
  EXPECT_EQ(result.named("Lite").connection.config.database, home.path().string() + "/db/app.sqlite");
  EXPECT_EQ(result.preview->skipped, (std::vector<std::string>{"Only local: The database type is unknown."}));
}

// The URL's TLS settings as the URL's driver reads them, weighed against
// the data source's own SSL settings; the preview names what changed.
TEST(DatagripReader, UrlTlsSettingsAreNeverLostOrWeakened) {
  TempDir home;
  const std::string text = R"(<project version="4"><component name="DataSourceManagerImpl">
    <data-source name="Per host" uuid="1"><driver-ref>mysql.8</driver-ref>
      <jdbc-url>jdbc:mysql://address=(host=h)(port=3306)(sslMode=VERIFY_IDENTITY)/app</jdbc-url></data-source>
    <data-source name="Braced" uuid="2"><driver-ref>sqlserver.ms</driver-ref>
      <jdbc-url>jdbc:sqlserver://h:1433;encrypt={true}</jdbc-url></data-source>
    <data-source name="Driver default" uuid="3"><driver-ref>sqlserver.ms</driver-ref>
      <jdbc-url>jdbc:sqlserver://h:1433;databaseName=app</jdbc-url></data-source>
    <data-source name="Stronger URL" uuid="4"><driver-ref>postgresql</driver-ref>
      <jdbc-url>jdbc:postgresql://h/app?sslmode=verify-full</jdbc-url>
      <ssl-config><enabled>true</enabled><mode>REQUIRE</mode></ssl-config></data-source>
  </component></project>)";
  const auto file = put_file(home.path(), "dataSources.xml", text);
  auto result = read(ConnectionSourceApp::datagrip, file, testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  const std::pair<const char*, SslMode> cases[] = {
      {"Per host", SslMode::verify_full},
      {"Braced", SslMode::verify_full},
      {"Driver default", SslMode::verify_full},
      {"Stronger URL", SslMode::verify_full},
  };
  for (const auto& [name, mode] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result.named(name).connection.config.ssl_mode, mode);
    EXPECT_EQ(result.named(name).connection.config.host, "h");
  }
  EXPECT_EQ(result.preview->notes,
            (std::vector<std::string>{
                "Driver default: no encrypt setting is given, and the SQL Server driver then encrypts and checks "
                "the certificate, so it was imported as verify-full.",
                "Stronger URL: its TLS settings disagree (require and verify-full), so it was imported as the "
                "stronger, verify-full."}));
}

TEST(DatagripReader, SettingsArchiveClipboardAndConfigFolders) {
  TempDir home;
  write_jetbrains_config(home.path());
  const auto roots = testing::roots_at(home.path());
  EXPECT_EQ(jetbrains_config_dirs(roots),
            (std::vector<std::string>{home.path().string() + "/.config/JetBrains/DataGrip2024.1"}));

  const auto archive = put_file(home.path(), "settings.zip", testing::fixture("settings.zip"));
  auto from_archive = read(ConnectionSourceApp::datagrip, archive, roots);
  ASSERT_TRUE(from_archive.preview) << from_archive.error();
  const auto& archived = from_archive.named("Archived").connection.config;
  ASSERT_TRUE(archived.ssh);
  EXPECT_EQ(archived.ssh->host.host, "jump");
  EXPECT_EQ(archived.ssh->host.auth, SshAuth(SshAgentAuth{}));

  const std::string clipboard =
      "#DataSourceSettings#\n#LocalDataSource: x\n#BEGIN#\n"
      "<data-source name=\"Copied\" uuid=\"c\"><driver-ref>postgresql</driver-ref>"
      "<ssh-properties><enabled>true</enabled><ssh-config-id>ssh-2</ssh-config-id></ssh-properties>"
      "<jdbc-url>jdbc:postgresql://copied/db</jdbc-url></data-source>\r\n#END#\n";
  for (const std::string& text : {clipboard, clipboard.substr(clipboard.find('\n') + 1)}) {
    const auto file = put_file(home.path(), "clip.txt", text);
    auto copied = read(ConnectionSourceApp::datagrip, file, roots);
    ASSERT_TRUE(copied.preview) << copied.error();
    const auto& config = copied.named("Copied").connection.config;
    ASSERT_TRUE(config.ssh);
    EXPECT_EQ(config.ssh->host.port, 22);
    EXPECT_EQ(config.ssh->host.auth, SshAuth(SshAgentAuth{}));
  }

  const auto no_sources = put_file(home.path(), "empty.xml", "<project/>");
  EXPECT_EQ(read(ConnectionSourceApp::datagrip, no_sources, roots).error(), "This file has no DataGrip data sources.");
  const auto archive_without = put_file(home.path(), "without.zip", testing::zip_of({{"options/other.xml", "<a/>"}}));
  EXPECT_EQ(read(ConnectionSourceApp::datagrip, archive_without, roots).error(),
            "This settings archive has no data sources. Export them with \"Database: global data sources\" selected.");
}

TEST(ParseProductFolderName, ProductAndVersion) {
  auto name = parse_product_folder_name("IntelliJIdea2023.3.2");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->product, "IntelliJIdea");
  EXPECT_EQ(name->version, (std::vector<std::uint32_t>{2023, 3, 2}));
  for (const char* refused : {"DataGrip2024.1-backup", "consentOptions", "2024.1", "DataGrip2024..1"}) {
    EXPECT_EQ(parse_product_folder_name(refused), std::nullopt) << refused;
  }
  TempDir home;
  for (const char* folder : {"DataGrip2023.3", "DataGrip2024.1", "DataGrip2024.1.2", "DataGrip2024.1-backup"}) {
    std::filesystem::create_directories(home.path() / ".config/JetBrains" / folder);
  }
  EXPECT_EQ(jetbrains_config_dirs(testing::roots_at(home.path())),
            (std::vector<std::string>{home.path().string() + "/.config/JetBrains/DataGrip2024.1.2"}));
}

// ---- TablePlus ----

// A protected export of `plain` as TablePlus writes one.
std::string seal(std::string_view plain, const std::string& password) {
  unsigned char salts[16 + 16];
  RAND_bytes(salts, sizeof salts);
  std::string head = "\x03\x01";
  head.append(reinterpret_cast<char*>(salts), 32);
  auto kdf = [&](const unsigned char* salt, unsigned char (&key)[32]) {
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, 8, 10'000, EVP_sha1(), 32, key);
  };
  unsigned char enc_key[32];
  unsigned char mac_key[32];
  kdf(salts, enc_key);
  kdf(salts + 8, mac_key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, enc_key, salts + 16);
  std::string cipher(plain.size() + 16, '\0');
  int n = 0;
  int m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<std::size_t>(n + m));
  std::string sealed = head + cipher;
  unsigned char mac[32];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), mac_key, 32, reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), mac,
       &mac_length);
  return sealed + std::string(reinterpret_cast<char*>(mac), 32);
}

TEST(TableplusReader, ConnectionsListWithGroupsAndSecrets) {
  TempDir home;
  put_file(home.path(), "Data/Connections.plist", testing::fixture("Connections.plist"));
  put_file(home.path(), "Data/ConnectionGroups.plist", testing::fixture("ConnectionGroups.plist"));
  auto result = read(ConnectionSourceApp::tableplus, home.file("Data"), testing::roots_at(home.path()), "ignored");
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.names(), (std::vector<std::string>{"PG prod"}));
  const auto& pg = result.named("PG prod").connection;
  EXPECT_EQ(pg.folder, "Shop");
  EXPECT_EQ(pg.environment, Environment::production);
  EXPECT_EQ(pg.config.ssl_mode, SslMode::require);
  EXPECT_EQ(pg.secrets.password, "s3cret");
  EXPECT_EQ(pg.secrets.ssh, (std::vector<std::optional<std::string>>{"keypass"}));
  EXPECT_EQ(pg.config.ssh->host.auth, SshAuth(SshPrivateKeyAuth{home.path().string() + "/.ssh/id_rsa"}));
  EXPECT_EQ(result.preview->skipped,
            (std::vector<std::string>{"Local socket: connects through a local socket, which Corvalith does not support."}));

  // Without its groups file the connections come without folders.
  std::filesystem::remove(home.file("Data/ConnectionGroups.plist"));
  auto without = read(ConnectionSourceApp::tableplus, home.file("Data"), testing::roots_at(home.path()));
  ASSERT_TRUE(without.preview);
  EXPECT_EQ(without.named("PG prod").connection.folder, std::nullopt);
}

TEST(TableplusReader, ProtectedExports) {
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  const auto sealed = put_file(home.path(), "cli.tableplusconnection", testing::fixture("tableplus-sealed.tableplusconnection"));

  auto without = read_foreign_connections(ConnectionSourceApp::tableplus, sealed, std::nullopt, roots);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().code, "password_required");
  EXPECT_EQ(without.error().kind, ErrorKind::auth);
  EXPECT_EQ(without.error().message, "This TablePlus export is protected by a password.");
  auto empty = read_foreign_connections(ConnectionSourceApp::tableplus, sealed, "", roots);
  EXPECT_EQ(empty.error().code, "password_required");
  auto wrong = read_foreign_connections(ConnectionSourceApp::tableplus, sealed, "wrong", roots);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "wrong_password");
  EXPECT_EQ(wrong.error().message, "The password is wrong, or the file was changed after it was exported.");

  // Sealed with the openssl command-line tool: an independent check.
  auto right = read(ConnectionSourceApp::tableplus, sealed, roots, "correct horse");
  ASSERT_TRUE(right.preview) << right.error();
  const auto& pg = right.named("Sealed PG").connection;
  EXPECT_EQ(pg.secrets.password, "pw-from-export");
  EXPECT_EQ(pg.folder, "Imported");
  EXPECT_EQ(pg.config.ssl_mode, SslMode::prefer);

  std::string changed = testing::fixture("tableplus-sealed.tableplusconnection");
  changed[40] = static_cast<char>(changed[40] ^ 1);
  const auto tampered = put_file(home.path(), "tampered", changed);
  EXPECT_EQ(read_foreign_connections(ConnectionSourceApp::tableplus, tampered, "correct horse", roots).error().code,
            "wrong_password");

  const auto not_a_list = put_file(home.path(), "junk", seal("just some words", "pw"));
  EXPECT_EQ(read(ConnectionSourceApp::tableplus, not_a_list, roots, "pw").error(),
            "This is not a TablePlus connection list or export.");
  const auto empty_list = put_file(home.path(), "emptylist", seal(R"({"connections":[]})", "pw"));
  auto none = read(ConnectionSourceApp::tableplus, empty_list, roots, "pw");
  ASSERT_TRUE(none.preview) << none.error();
  EXPECT_TRUE(none.preview->connections.empty());

  std::string short_file(81, ' ');
  short_file[0] = 3;
  short_file[1] = 1;
  const auto plain = put_file(home.path(), "short", short_file);
  EXPECT_EQ(read(ConnectionSourceApp::tableplus, plain, roots).error(),
            "This is not a TablePlus connection list or export.");
  const auto cut = put_file(home.path(), "cut", testing::fixture("tableplus-sealed.tableplusconnection").substr(0, 100));
  EXPECT_EQ(read(ConnectionSourceApp::tableplus, cut, roots, "correct horse").error(),
            "This is not a TablePlus connection list or export.");
  const auto cut_list = put_file(home.path(), "cut.plist", testing::fixture("Connections.plist").substr(0, 200));
  EXPECT_EQ(read(ConnectionSourceApp::tableplus, cut_list, roots).error(),
            "This is not a TablePlus connection list or export.");
  const auto no_list = put_file(home.path(), "nolist.json", R"({"groups":[{"ID":"1","Name":"G"}]})");
  EXPECT_EQ(read(ConnectionSourceApp::tableplus, no_list, roots).error(), "This file has no TablePlus connections.");
}

// ---- Sequel Ace and Sequel Pro ----

TEST(SequelReader, FavoritesTree) {
  TempDir home;
  put_file(home.path(), "Data/Favorites.plist", testing::fixture("Favorites.plist"));
  auto result = read(ConnectionSourceApp::sequel_ace, home.file("Data"), testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.names(), (std::vector<std::string>{"Shop", "Tunnel"}));
  const auto& shop = result.named("Shop").connection;
  EXPECT_EQ(shop.environment, Environment::production);
  EXPECT_EQ(shop.config.port, 3307);
  EXPECT_EQ(shop.config.tls_files.ca_file, home.path().string() + "/ca.pem");
  const auto& tunnel = result.named("Tunnel").connection;
  EXPECT_EQ(tunnel.folder, "Team");
  EXPECT_EQ(tunnel.environment, Environment::development);
  EXPECT_EQ(tunnel.config.ssh->host.port, 2222);
  EXPECT_EQ(tunnel.config.ssh->host.auth, SshAuth(SshPrivateKeyAuth{home.path().string() + "/.ssh/id_rsa"}));
  EXPECT_EQ(result.preview->skipped,
            (std::vector<std::string>{"Sock: connects through a local socket, which Corvalith does not support."}));
}

TEST(SequelReader, DepthAndChecks) {
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  auto nested = [](int levels) {
    std::string text = R"({"Favorites Root":{"Children":[)";
    for (int i = 0; i < levels; ++i) text += R"({"Name":"g","Children":[)";
    text += R"({"name":"deep","host":"h","useSSL":true,"sslCACertFileLocation":"/ca","sslCACertFileLocationEnabled":0})";
    for (int i = 0; i < levels; ++i) text += "]}";
    return text + "]}}";
  };
  const auto at_limit = put_file(home.path(), "32.plist", nested(32));
  auto read32 = read(ConnectionSourceApp::sequel_pro, at_limit, roots);
  ASSERT_TRUE(read32.preview) << read32.error();
  ASSERT_EQ(read32.names(), (std::vector<std::string>{"deep"}));
  EXPECT_EQ(read32.named("deep").connection.config.ssl_mode, SslMode::require);
  EXPECT_EQ(read32.named("deep").connection.config.tls_files.ca_file, std::nullopt);
  const auto past = put_file(home.path(), "33.plist", nested(33));
  EXPECT_TRUE(read(ConnectionSourceApp::sequel_pro, past, roots).names().empty());

  const auto no_children = put_file(home.path(), "nochildren.plist", R"({"Favorites Root":{}})");
  EXPECT_TRUE(read(ConnectionSourceApp::sequel_ace, no_children, roots).preview.has_value());
  const auto no_root = put_file(home.path(), "noroot.plist", R"({"Other":{}})");
  EXPECT_EQ(read(ConnectionSourceApp::sequel_ace, no_root, roots).error(),
            "This is not a Sequel Ace or Sequel Pro Favorites.plist file.");
  const auto garbage = put_file(home.path(), "garbage.plist", "name = x");
  EXPECT_EQ(read(ConnectionSourceApp::sequel_ace, garbage, roots).error(), "This is not a Favorites.plist file.");
  const auto truncated = put_file(home.path(), "trunc.plist", testing::fixture("Favorites.plist").substr(0, 100));
  EXPECT_EQ(read(ConnectionSourceApp::sequel_ace, truncated, roots).error(), "This is not a Favorites.plist file.");
}

// ---- Beekeeper Studio ----

void make_app_db(const std::string& path, const std::string& extra_sql = "") {
  testing::RawDb db(path);
  db.exec(
      "CREATE TABLE saved_connection (id INTEGER PRIMARY KEY, name TEXT, connectionType TEXT, host TEXT, port INTEGER,"
      " username TEXT, defaultDatabase TEXT, socketPathEnabled INTEGER, options TEXT, ssl INTEGER,"
      " sslCaFile TEXT, sslRejectUnauthorized INTEGER, trustServerCertificate INTEGER, sshEnabled INTEGER,"
      " sshHost TEXT, sshPort INTEGER, sshUsername TEXT, sshMode TEXT, sshKeyfile TEXT, sshBastionHost TEXT,"
      " sshBastionMode TEXT, readOnlyMode INTEGER, connectionFolderId INTEGER);"
      "CREATE TABLE connection_folder (id INTEGER PRIMARY KEY, name TEXT, parentId INTEGER);"
      "INSERT INTO connection_folder VALUES (1, 'A', NULL), (2, 'B', 1), (3, 'C', 2), (7, 'Loop', 8), (8, 'Back', 7);"
      "INSERT INTO saved_connection (id, name, connectionType, host, port, username, defaultDatabase, sshEnabled,"
      " sshHost, sshMode, sshKeyfile, sshBastionHost, sshBastionMode, connectionFolderId, readOnlyMode, ssl,"
      " sslRejectUnauthorized) VALUES"
      " (1, 'Main', 'postgresql', NULL, 70000, 'ann', 'shop', 1, 'jump', 'keyfile', 'id_ed25519', 'bastion', 'Agent',"
      "  3, 1, 1, 1),"
      " (2, 'Sock', 'mysql', 'h', 3306, 'u', '', 0, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0, 0),"
      " (3, 'Turso', 'libsql', 'h', 0, '', '', 0, NULL, NULL, NULL, NULL, NULL, 7, 0, 0, 0),"
      " (4, 'Encrypted', 'postgresql', 'h', 0, '', '', 0, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0, 0),"
      " (5, 'Server', 'sqlserver', 'mssql', 1433, 'sa', 'db', 0, NULL, NULL, NULL, NULL, NULL, NULL, 0, 1, 1);"
      "UPDATE saved_connection SET socketPathEnabled = 1 WHERE id = 2;"
      "UPDATE saved_connection SET options = '{\"connectionMethod\":\"connectionString\"}' WHERE id = 4;"
      "UPDATE saved_connection SET options = 'not json' WHERE id = 5;" +
      extra_sql);
}

TEST(BeekeeperReader, AppDatabase) {
  TempDir home;
  make_app_db(home.file("app.db"));
  auto result = read(ConnectionSourceApp::beekeeper, home.path().string(), testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.names(), (std::vector<std::string>{"Main", "Server"}));
  const auto& main = result.named("Main").connection;
  EXPECT_EQ(main.folder, "A / B / C");
  EXPECT_EQ(main.config.host, "localhost");
  EXPECT_EQ(main.config.port, 5432);
  EXPECT_TRUE(main.config.read_only);
  // TLS that rejects unauthorized servers checks the certificate, CA file or not.
  EXPECT_EQ(main.config.ssl_mode, SslMode::verify_full);
  ASSERT_TRUE(main.config.ssh);
  EXPECT_EQ(main.config.ssh->host.auth, SshAuth(SshPrivateKeyAuth{home.path().string() + "/.ssh/id_ed25519"}));
  ASSERT_EQ(main.config.ssh->jumps.size(), 1u);
  EXPECT_EQ(main.config.ssh->jumps[0].auth, SshAuth(SshPasswordAuth{}));
  EXPECT_EQ(result.named("Server").connection.config.ssl_mode, SslMode::verify_full);
  EXPECT_EQ(result.preview->skipped,
            (std::vector<std::string>{"Sock: connects through a local socket, which Corvalith does not support.",
                                      "Encrypted: uses a connection string, which Beekeeper Studio keeps encrypted.",
                                      "Turso: libsql is not supported."}));
}

// Beekeeper's own TLS fields against what its drivers do with them: Node's
// TLS checks chain and host name whenever unauthorized servers are
// rejected, CA file or not; the SQL Server driver checks unless the
// certificate is trusted; without either nothing is checked. No import is
// weaker than the file asked for.
TEST(BeekeeperReader, TlsFieldsImportAtLeastAsStrictAsTheyAsked) {
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  struct Case {
    const char* fields;
    const char* type;
    std::optional<SslMode> want;
    bool noted = false;
  };
  const Case cases[] = {
      // Flags read as Node reads them; what no reader takes counts as on.
      // "Reject unauthorized" left unset is Beekeeper's default, which checks.
      {R"("ssl":1.0)", "postgresql", SslMode::verify_full},
      {R"("ssl":" On ")", "postgresql", SslMode::verify_full},
      {R"("ssl":true,"sslRejectUnauthorized":null)", "postgresql", SslMode::verify_full},
      {R"("ssl":true,"sslRejectUnauthorized":null)", "mysql", SslMode::verify_full},
      {R"("ssl":"0")", "postgresql", std::nullopt},
      {R"("ssl":true,"sslRejectUnauthorized":1.0)", "postgresql", SslMode::verify_full},
      {R"("ssl":true,"sslRejectUnauthorized":"on")", "postgresql", SslMode::verify_full},
      {R"("ssl":true,"sslRejectUnauthorized":" TRUE ")", "postgresql", SslMode::verify_full},
      {R"("ssl":true,"sslRejectUnauthorized":"off")", "postgresql", SslMode::require},
      {R"("ssl":true,"sslRejectUnauthorized":"sometimes")", "postgresql", SslMode::verify_full, true},
      {R"("ssl":"maybe")", "postgresql", SslMode::verify_full, true},
      {R"("ssl":"maybe","sslRejectUnauthorized":false)", "postgresql", SslMode::require, true},
      {R"("ssl":false)", "postgresql", std::nullopt},
      {R"("ssl":true)", "postgresql", SslMode::verify_full},
      {R"("ssl":true,"sslRejectUnauthorized":false)", "postgresql", SslMode::require},
      {R"("ssl":true,"sslRejectUnauthorized":false,"sslCaFile":"/ca.pem")", "postgresql", SslMode::require},
      {R"("ssl":true,"sslRejectUnauthorized":true)", "postgresql", SslMode::verify_full},
      {R"("ssl":true,"sslRejectUnauthorized":true)", "mysql", SslMode::verify_full},
      {R"("ssl":true,"sslRejectUnauthorized":true,"sslCaFile":"/ca.pem")", "mysql", SslMode::verify_full},
      {R"("ssl":true,"sslRejectUnauthorized":true)", "mariadb", SslMode::verify_full},
      {R"("ssl":true,"trustServerCertificate":false)", "sqlserver", SslMode::verify_full},
      {R"("ssl":true,"trustServerCertificate":true)", "sqlserver", SslMode::require},
      {R"("ssl":true,"trustServerCertificate":true,"sslRejectUnauthorized":null)", "sqlserver", SslMode::require},
      {R"("ssl":true)", "sqlserver", SslMode::verify_full},
      {R"("ssl":true,"trustServerCertificate":true,"sslRejectUnauthorized":true)", "sqlserver", SslMode::verify_full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.fields);
    const auto file = put_file(home.path(), "tls.json",
                               std::string(R"({"connections":[{"name":"T","connectionType":")") + c.type +
                                   R"(","host":"db.example",)" + c.fields + "}]}");
    auto result = read(ConnectionSourceApp::beekeeper, file, roots);
    ASSERT_TRUE(result.preview) << result.error();
    const SslMode imported = result.named("T").connection.config.ssl_mode;
    bool noted = false;
    for (const std::string& note : result.preview->notes) {
      if (note.find("TLS") == std::string::npos) continue;
      noted = true;
      // A note tells the mode the connection took, not another.
      EXPECT_NE(note.find(fmt::format("imported as {}", ssl_mode_name(imported))), std::string::npos) << note;
    }
    EXPECT_EQ(noted, c.noted);
    if (c.want) {
      EXPECT_EQ(imported, *c.want);
    } else {
      EXPECT_NE(imported, SslMode::verify_full);
    }
  }
}

// An app.db row whose "reject unauthorized" is NULL has Beekeeper's default,
// which checks the certificate and the host name.
// Beekeeper's TLS fields the import cannot use are named, a passphrase
// without its value.
TEST(BeekeeperReader, TlsFieldsThatAreNotImportedAreNamed) {
  constexpr std::string_view kSecret = "bk-passphrase-9";
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  const auto file = put_file(home.path(), "tls.json",
                             std::string(R"({"connections":[{"name":"T","connectionType":"postgresql","host":"db",)"
                                         R"("ssl":true,"sslKeyPassphrase":")") +
                                 std::string(kSecret) + R"(","sslCiphers":"AES256-SHA","tlsMinVersion":"TLSv1.3"}]})");
  auto result = read(ConnectionSourceApp::beekeeper, file, roots);
  ASSERT_TRUE(result.preview) << result.error();
  std::string shown;
  json::Writer w(shown);
  write_json(w, *result.preview);
  EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
  for (const char* named : {"it sets sslKeyPassphrase,", "it sets sslCiphers=AES256-SHA,", "it sets tlsMinVersion=TLSv1.3,"}) {
    EXPECT_NE(shown.find(named), std::string::npos) << named << " in " << shown;
  }
}

TEST(BeekeeperReader, AnUnsetRejectUnauthorizedChecksTheServer) {
  TempDir home;
  make_app_db(home.file("app.db"), "UPDATE saved_connection SET sslRejectUnauthorized = NULL;");
  auto result = read(ConnectionSourceApp::beekeeper, home.path().string(), testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.named("Main").connection.config.ssl_mode, SslMode::verify_full);
  // SQL Server's driver checks unless the certificate is trusted.
  EXPECT_EQ(result.named("Server").connection.config.ssl_mode, SslMode::verify_full);
}

// A connection saved by its URL keeps its host, user, database and TLS there.
TEST(BeekeeperReader, AConnectionSavedByItsUrlIsReadFromIt) {
  TempDir home;
  const auto file = put_file(
      home.path(), "url.json",
      R"({"connections":[)"
      R"({"name":"ByUrl","connectionType":"postgresql","ssl":0,)"
      R"("url":"postgresql://ann@db.example.com:6543/app?sslmode=verify-full"},)"
      R"({"name":"Columns win","connectionType":"postgresql","host":"col.example","username":"bob","ssl":0,)"
      R"("url":"postgresql://ann@db.example.com/app"},)"
      R"({"name":"Unread","connectionType":"postgresql","host":"h","url":"%%%"}]})");
  auto result = read(ConnectionSourceApp::beekeeper, file, testing::roots_at(home.path()));
  ASSERT_TRUE(result.preview) << result.error();
  const auto& by_url = result.named("ByUrl").connection.config;
  EXPECT_EQ(by_url.host, "db.example.com");
  EXPECT_EQ(by_url.port, 6543);
  EXPECT_EQ(by_url.username, "ann");
  EXPECT_EQ(by_url.database, "app");
  EXPECT_EQ(by_url.ssl_mode, SslMode::verify_full);
  const auto& columns = result.named("Columns win").connection.config;
  EXPECT_EQ(columns.host, "col.example");
  EXPECT_EQ(columns.username, "bob");
  EXPECT_EQ(columns.database, "app");
  EXPECT_EQ(result.preview->notes,
            (std::vector<std::string>{
                "Unread: its connection URL could not be read, so only its other settings were imported."}));

  // The same in the app's own database.
  make_app_db(home.file("app.db"),
              "ALTER TABLE saved_connection ADD COLUMN url TEXT;"
              "INSERT INTO saved_connection (id, name, connectionType, ssl, url) VALUES (9, 'Db url', 'postgresql', 0,"
              " 'postgresql://ann@db.example.com:6543/app?sslmode=verify-full&sslrootcert=/ca.pem');");
  auto app_db = read(ConnectionSourceApp::beekeeper, home.file("app.db"), testing::roots_at(home.path()));
  ASSERT_TRUE(app_db.preview) << app_db.error();
  const auto& from_db = app_db.named("Db url").connection.config;
  EXPECT_EQ(from_db.host, "db.example.com");
  EXPECT_EQ(from_db.username, "ann");
  EXPECT_EQ(from_db.ssl_mode, SslMode::verify_full);
  EXPECT_EQ(from_db.tls_files.ca_file, "/ca.pem");
}

TEST(BeekeeperReader, ExportsAndRefusals) {
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  const auto exported = put_file(home.path(), "export.json",
                                 R"({"connection_folders":[{"id":1,"name":"Team"}],"connections":[)"
                                 R"({"name":"Exported","connectionType":"mysql","host":"h","connectionFolderId":1}]})");
  auto result = read(ConnectionSourceApp::beekeeper, exported, roots);
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.named("Exported").connection.folder, "Team");

  const std::string not_beekeeper = "This is not a Beekeeper Studio app.db file or connection export.";
  for (const char* text : {"[]", R"({"other":[]})", "garbage", R"([{"name":"no type"}])", R"({"connections":[{"na)"}) {
    const auto file = put_file(home.path(), "bad.json", text);
    EXPECT_EQ(read(ConnectionSourceApp::beekeeper, file, roots).error(), not_beekeeper) << text;
  }
  {
    testing::RawDb db(home.file("other.db"));
    db.exec("CREATE TABLE t (x)");
  }
  EXPECT_EQ(read(ConnectionSourceApp::beekeeper, home.file("other.db"), roots).error(),
            "This is not a Beekeeper Studio app.db file.");
  {
    testing::RawDb db(home.file("empty.db"));
    db.exec("CREATE TABLE saved_connection (id INTEGER PRIMARY KEY, name TEXT)");
  }
  auto empty = read(ConnectionSourceApp::beekeeper, home.file("empty.db"), roots);
  ASSERT_TRUE(empty.preview) << empty.error();
  EXPECT_TRUE(empty.preview->connections.empty());
  const std::string truncated = testing::read_bytes(home.file("empty.db")).substr(0, 200);
  const auto broken = put_file(home.path(), "broken.db", truncated);
  EXPECT_TRUE(read(ConnectionSourceApp::beekeeper, broken, roots).error().starts_with(
      "Cannot read the Beekeeper Studio database: "));
}

// A view that never ends is stopped; the file is opened read-only and its
// schema is not trusted to call the program's functions.
TEST(BeekeeperReader, HostileDatabaseIsInterrupted) {
  TempDir home;
  {
    testing::RawDb db(home.file("hostile.db"));
    db.exec(
        "CREATE VIEW saved_connection AS WITH RECURSIVE forever(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM forever)"
        " SELECT n AS id, 'x' AS name, 'postgresql' AS connectionType FROM forever WHERE n < 0");
  }
  const auto before = testing::read_bytes(home.file("hostile.db"));
  auto result = read(ConnectionSourceApp::beekeeper, home.file("hostile.db"), testing::roots_at(home.path()));
  EXPECT_EQ(result.error(), "Cannot read the Beekeeper Studio database: interrupted");
  EXPECT_EQ(testing::read_bytes(home.file("hostile.db")), before);
}

// ---- Navicat ----

TEST(NavicatReader, ConnectionElements) {
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  const auto file = put_file(home.path(), "export.ncx", R"(<?xml version="1.0" encoding="UTF-8"?>
<Connections Ver="1.5">
  <Group><Connection ConnectionName="My" ConnType="MYSQL" Host=" h " Port="+3306" Database="shop" DatabaseFileName="/x"
     UserName="u" SSH="True" SSH_AuthenMethod="PASSWORD" SSH_PrivateKey="/k" SSH_Host="jump" SSH_Port="2022" SSH_UserName="ops"
     SSL="true" host="ignored"/></Group>
  <Connection ConnectionName="Lite" ConnType="SQLITE" DatabaseFileName="~/a.db" Database="ignored" Port="-1"/>
  <Connection ConnectionName="Pg" ConnType="POSTGRESQL" Port="70000" SSH="1" SSH_Host="no" SSL="false" SSL_CACert="/ca"
     SSL_PGSSLMode="verify-full"/>
  <Connection ConnectionName="Key" ConnType="POSTGRESQL" Port="3306a" SSH="true" SSH_AuthenMethod="PUBLICKEY"
     SSH_PrivateKey="id_rsa" SSH_Host="jump"/>
  <Connection ConnectionName="Blank" ConnType="   "/>
  <Connection ConnectionName="Fb" ConnType="FIREBIRD"/>
</Connections>)");
  auto result = read(ConnectionSourceApp::navicat, file, roots);
  ASSERT_TRUE(result.preview) << result.error();
  EXPECT_EQ(result.names(), (std::vector<std::string>{"My", "Lite", "Pg", "Key"}));
  const auto& my = result.named("My").connection.config;
  EXPECT_EQ(my.host, "h");
  EXPECT_EQ(my.port, 3306);
  EXPECT_EQ(my.database, "shop");
  EXPECT_EQ(my.ssl_mode, SslMode::require);
  EXPECT_EQ(my.ssh->host.auth, SshAuth(SshPasswordAuth{}));
  EXPECT_EQ(my.ssh->host.port, 2022);
  EXPECT_EQ(result.named("Lite").connection.config.database, home.path().string() + "/a.db");
  const auto& pg = result.named("Pg").connection.config;
  EXPECT_EQ(pg.port, 5432);
  EXPECT_FALSE(pg.ssh);
  EXPECT_EQ(pg.ssl_mode, SslMode::prefer);
  EXPECT_EQ(pg.tls_files.ca_file, std::nullopt);
  EXPECT_EQ(result.named("Key").connection.config.ssh->host.auth,
            SshAuth(SshPrivateKeyAuth{home.path().string() + "/.ssh/id_rsa"}));
  EXPECT_EQ(result.preview->skipped, (std::vector<std::string>{"Fb: FIREBIRD is not supported."}));

  const auto none = put_file(home.path(), "none.ncx", R"(<Connections><Connection ConnType=" "/></Connections>)");
  EXPECT_EQ(read(ConnectionSourceApp::navicat, none, roots).error(), "This is not a Navicat connection export (.ncx).");
  const auto utf16 = put_file(home.path(), "utf16.ncx", std::string("\xFF\xFE<\0C\0", 6));
  EXPECT_EQ(read(ConnectionSourceApp::navicat, utf16, roots).error(), "The file is not UTF-8 text.");
  const auto truncated = put_file(home.path(), "trunc.ncx", "<Connections><Connection ConnType=\"MYSQL\"");
  EXPECT_EQ(read(ConnectionSourceApp::navicat, truncated, roots).error(), "The file is not valid XML.");
}

// ---- TLS settings of each tool, in the tool's own fields ----

// One connection of one tool's file, with the TLS fields of a case: the mode
// it imports as, and whether the preview notes a TLS setting it could not
// keep as written (unknown, or outweighed by another).
struct TlsCase {
  const char* label;
  ConnectionSourceApp app;
  std::string file_name;
  std::string text;
  SslMode want;
  bool noted = false;
  // When given, the preview's notes of the connection, each after "T: ".
  std::optional<std::vector<std::string>> notes{};
};

// A secret of a TLS case's file, which the preview never holds.
constexpr std::string_view kTlsSecret = "hunter2-secret";

void expect_tls_cases(const std::vector<TlsCase>& cases) {
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto file = put_file(home.path(), c.file_name, c.text);
    auto result = read(c.app, file, roots);
    ASSERT_TRUE(result.preview) << result.error();
    ASSERT_EQ(result.names().size(), 1u);
    EXPECT_EQ(ssl_mode_name(result.preview->connections[0].connection.config.ssl_mode), ssl_mode_name(c.want));
    bool noted = false;
    for (const std::string& note : result.preview->notes) noted = noted || note.find("TLS") != std::string::npos;
    EXPECT_EQ(noted, c.noted) << (result.preview->notes.empty() ? "" : result.preview->notes[0]);
    EXPECT_TRUE(result.preview->skipped.empty()) << result.preview->skipped[0];
    if (c.notes) {
      std::vector<std::string> want;
      for (const std::string& note : *c.notes) want.push_back("T: " + note);
      EXPECT_EQ(result.preview->notes, want);
    }
    std::string shown;
    json::Writer w(shown);
    write_json(w, *result.preview);
    EXPECT_EQ(shown.find(kTlsSecret), std::string::npos) << shown;
  }
}

std::string navicat(std::string_view type, std::string_view attributes) {
  return fmt::format(R"(<Connections Ver="1.5"><Connection ConnectionName="T" ConnType="{}" Host="db" UserName="u" {}/></Connections>)",
                     type, attributes);
}

std::string sequel(std::string_view fields) {
  return fmt::format(R"({{"Favorites Root":{{"Children":[{{"name":"T","host":"db","user":"u",{}}}]}}}})", fields);
}

std::string tableplus(std::string_view driver, std::string_view fields) {
  return fmt::format(R"([{{"ConnectionName":"T","Driver":"{}","DatabaseHost":"db","DatabaseUser":"u","DatabaseName":"d"{}}}])",
                     driver, fields);
}

std::string jetbrains(std::string_view driver, std::string_view url, std::string_view ssl) {
  return fmt::format(R"(<project version="4"><component name="DataSourceManagerImpl"><data-source name="T" uuid="u-1">)"
                     R"(<driver-ref>{}</driver-ref><jdbc-url>{}</jdbc-url><user-name>u</user-name>{}</data-source></component></project>)",
                     driver, url, ssl);
}

std::string dbeaver(std::string_view driver, std::string_view provider, std::string_view configuration) {
  return fmt::format(R"({{"connections":{{"c":{{"name":"T","driver":"{}","provider":"{}","configuration":{{"host":"db","user":"u",{}}}}}}}}})",
                     driver, provider, configuration);
}

TEST(ImportTls, NavicatFieldsImportAtLeastAsStrictAsTheyAsked) {
  const auto c = [](const char* label, std::string_view type, std::string_view attributes, SslMode want, bool noted = false) {
    return TlsCase{label, ConnectionSourceApp::navicat, "t.ncx", navicat(type, attributes), want, noted};
  };
  expect_tls_cases({
      c("PostgreSQL, SSL off", "POSTGRESQL", R"(SSL="false" SSL_PGSSLMode="verify-full")", SslMode::prefer),
      c("PostgreSQL, SSL on without a mode", "POSTGRESQL", R"(SSL="true")", SslMode::require),
      c("PostgreSQL require", "POSTGRESQL", R"(SSL="true" SSL_PGSSLMode="REQUIRE")", SslMode::require),
      // libpq checks the chain under require once a root certificate is given.
      c("PostgreSQL require with a CA", "POSTGRESQL", R"(SSL="true" SSL_PGSSLMode="REQUIRE" SSL_CACert="/ca.pem")", SslMode::verify_ca),
      c("PostgreSQL verify-ca", "POSTGRESQL", R"(SSL="true" SSL_PGSSLMode="VERIFY_CA")", SslMode::verify_ca),
      c("PostgreSQL verify-full", "POSTGRESQL", R"(SSL="true" SSL_PGSSLMode="verify-full")", SslMode::verify_full),
      c("PostgreSQL, a mode of another version", "POSTGRESQL", R"(SSL="true" SSL_PGSSLMode="VERIFY_SOMETHING")", SslMode::verify_full, true),
      c("MySQL, SSL on", "MYSQL", R"(SSL="true")", SslMode::require),
      // The MySQL client checks the chain against a CA it is given.
      c("MySQL with a CA", "MYSQL", R"(SSL="true" SSL_CACert="/ca.pem")", SslMode::verify_ca),
      // Verifying the CA without a CA file checks the chain against the system's roots.
      c("MariaDB, verify CA without a CA", "MARIADB", R"(SSL="true" SSL_VerifyCACert="true")", SslMode::verify_ca),
      c("MySQL, verify CA without a CA", "MYSQL", R"(SSL="true" SSL_VerifyCACert="TRUE")", SslMode::verify_ca),
      c("MySQL, verify CA off", "MYSQL", R"(SSL="true" SSL_VerifyCACert="false")", SslMode::require),
      c("PostgreSQL verify-full, verify CA", "POSTGRESQL", R"(SSL="true" SSL_PGSSLMode="VERIFY-FULL" SSL_VerifyCACert="true")",
        SslMode::verify_full),
      c("SSL written as 1", "POSTGRESQL", R"(SSL="1" SSL_PGSSLMode="VERIFY-FULL")", SslMode::verify_full),
      c("SSL written as yes", "POSTGRESQL", R"(SSL="yes" SSL_PGSSLMode="VERIFY-CA")", SslMode::verify_ca),
      c("SSL written as no", "POSTGRESQL", R"(SSL="no" SSL_PGSSLMode="VERIFY-FULL")", SslMode::prefer),
      c("SSL of a spelling no reader takes", "MYSQL", R"(SSL="sometimes")", SslMode::verify_full, true),
      c("verify CA of a spelling no reader takes", "MYSQL", R"(SSL="true" SSL_VerifyCACert="perhaps")", SslMode::verify_full,
        true),
      // A check switched on under a name no reader takes is the strictest
      // check; one switched off, or another setting, leaves the mode.
      c("a check of a name no reader takes", "MYSQL", R"(SSL="true" SSL_VerifyServerCertificate="true")",
        SslMode::verify_full, true),
      c("a validation of a name no reader takes", "POSTGRESQL", R"(SSL="true" SSL_ValidateServer="1")",
        SslMode::verify_full, true),
      c("a check of a name no reader takes, off", "MYSQL", R"(SSL="true" SSL_VerifyServerCertificate="false")",
        SslMode::require, true),
      c("a cipher list", "MYSQL", R"(SSL="true" SSL_Cipher="AES256")", SslMode::require, true),
      // redis-cli checks the chain against the CA it is given whenever TLS is on.
      c("Redis with a CA", "REDIS", R"(SSL="true" SSL_CACert="/ca.pem")", SslMode::verify_ca),
      // MongoDB's drivers check certificate and host unless told otherwise;
      // SQL Server's require checks nothing, so a CA given means a check.
      c("MongoDB, SSL on", "MONGODB", R"(SSL="true")", SslMode::verify_full),
      c("MongoDB, invalid host names allowed", "MONGODB", R"(SSL="true" SSL_AllowInvalidHostName="true")",
        SslMode::verify_ca),
      c("MongoDB, weak certificate validation", "MONGODB",
        R"(SSL="true" SSL_WeakCertValidation="true" SSL_AllowInvalidHostName="false")", SslMode::require),
      c("MongoDB, weak validation with a CA", "MONGODB",
        R"(SSL="true" SSL_WeakCertValidation="true" SSL_CACert="/ca.pem")", SslMode::require),
      c("MongoDB with a CA", "MONGODB", R"(SSL="true" SSL_AllowInvalidHostName="true" SSL_CACert="/ca.pem")",
        SslMode::verify_ca),
      c("SQL Server with a CA", "SQLSERVER", R"(SSL="true" SSL_CACert="/ca.pem")", SslMode::verify_ca),
      // Oracle over TCPS checks the chain against the wallet.
      c("Oracle, SSL on", "ORACLE", R"(SSL="true")", SslMode::verify_ca),
      c("Oracle, SSL off", "ORACLE", R"(SSL="false")", SslMode::prefer),
  });
}

TEST(ImportTls, SequelFieldsImportAtLeastAsStrictAsTheyAsked) {
  const auto c = [](const char* label, std::string_view fields, SslMode want) {
    return TlsCase{label, ConnectionSourceApp::sequel_ace, "Favorites.plist", sequel(fields), want};
  };
  expect_tls_cases({
      c("SSL off", R"("useSSL":false)", SslMode::prefer),
      c("SSL on", R"("useSSL":true)", SslMode::require),
      c("SSL on with a CA", R"("useSSL":true,"sslCACertFileLocation":"/ca.pem","sslCACertFileLocationEnabled":1)", SslMode::verify_ca),
      c("SSL on with a CA switched off", R"("useSSL":true,"sslCACertFileLocation":"/ca.pem","sslCACertFileLocationEnabled":0)", SslMode::require),
  });
}

TEST(ImportTls, TableplusFieldsImportAtLeastAsStrictAsTheyAsked) {
  const auto c = [](const char* label, std::string_view driver, std::string_view fields, SslMode want, bool noted = false) {
    return TlsCase{label, ConnectionSourceApp::tableplus, "tp.json", tableplus(driver, fields), want, noted};
  };
  expect_tls_cases({
      c("PostgreSQL preferred", "PostgreSQL", R"(,"tLSMode":0)", SslMode::prefer),
      c("PostgreSQL required", "PostgreSQL", R"(,"tLSMode":1)", SslMode::require),
      c("PostgreSQL required with a CA", "PostgreSQL", R"(,"tLSMode":1,"TlsKeyPaths":["/ca.pem","",""])", SslMode::verify_ca),
      c("PostgreSQL verify-ca", "PostgreSQL", R"(,"tLSMode":2)", SslMode::verify_ca),
      c("PostgreSQL verify-full", "PostgreSQL", R"(,"tLSMode":3)", SslMode::verify_full),
      c("MySQL required with a CA", "MySQL", R"(,"tLSMode":1,"TlsKeyPaths":["/ca.pem","",""])", SslMode::verify_ca),
      // A CA file is there to check the server's certificate, which prefer never does.
      {"PostgreSQL preferred with a CA", ConnectionSourceApp::tableplus, "tp.json",
       tableplus("PostgreSQL", R"(,"tLSMode":0,"TlsKeyPaths":["/ca.pem","",""])"), SslMode::verify_ca, true,
       std::vector<std::string>{"its TLS mode is preferred (tLSMode=0) but it names a CA file, which only a check of "
                                "the server's certificate uses, so it was imported as verify-ca."}},
      c("MySQL preferred with a CA", "MySQL", R"(,"tLSMode":0,"TlsKeyPaths":["/ca.pem","",""])", SslMode::verify_ca, true),
      c("PostgreSQL preferred with only a client certificate", "PostgreSQL",
        R"(,"tLSMode":0,"TlsKeyPaths":["","/c.pem","/k.pem"])", SslMode::prefer),
      c("a mode of another version", "PostgreSQL", R"(,"tLSMode":7)", SslMode::verify_full, true),
      c("a mode written as a number in a string", "PostgreSQL", R"(,"tLSMode":"2")", SslMode::verify_ca),
      c("a mode written as a word", "PostgreSQL", R"(,"tLSMode":"VERIFY_FULL")", SslMode::verify_full, true),
      c("a mode written as a flag", "MySQL", R"(,"tLSMode":true)", SslMode::verify_full, true),
      // No mode is TablePlus's default, PREFERRED, as tLSMode 0 writes it.
      c("no mode", "PostgreSQL", "", SslMode::prefer),
  });
}

// What the connection checks, as a note says it by the mode it took.
constexpr std::string_view kFull = "checks the certificate and the host name (verify-full)";
constexpr std::string_view kChain = "checks the certificate's chain but not the host name (verify-ca)";
constexpr std::string_view kRequire = "uses TLS and checks no certificate (require)";

// A TLS field of a tool's own that the import cannot use is named in the
// preview's notes, never dropped unseen; a secret among them is named by
// its key alone and its value is nowhere in the preview.
TEST(ImportTls, FieldsThatAreNotImportedAreNamedInThePreview) {
  constexpr std::string_view kSecret = kTlsSecret;
  // Each note says what the connection checks instead, by the mode it took.
  constexpr std::string_view kCipher =
      "it sets {}, a TLS version or cipher limit that is not imported; the connection takes what the server and this "
      "program agree on. The connection {}.";
  constexpr std::string_view kPassphrase =
      "it sets {}, the client key's passphrase, which is not imported; choose a client key without a passphrase. The "
      "connection {}.";
  constexpr std::string_view kOther = "it sets {}, a TLS setting that is not imported; the connection {}.";
  const auto cipher = [&](std::string_view setting, std::string_view taken = kFull) {
    return fmt::format(fmt::runtime(kCipher), setting, taken);
  };
  const auto passphrase = [&](std::string_view key, std::string_view taken = kFull) {
    return fmt::format(fmt::runtime(kPassphrase), key, taken);
  };
  const auto other = [&](std::string_view setting, std::string_view taken = kFull) {
    return fmt::format(fmt::runtime(kOther), setting, taken);
  };
  struct Case {
    const char* label;
    ConnectionSourceApp app;
    std::string file_name;
    std::string text;
    SslMode want;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"Navicat", ConnectionSourceApp::navicat, "t.ncx",
       navicat("POSTGRESQL", fmt::format(R"(SSL="true" SSL_PGSSLMode="verify-full" SSL_Cipher="ECDHE-RSA-AES256-GCM-SHA384")"
                                         R"( SSL_ClientKeyPassword="{}" SSL_Renegotiate="1" SSL_CACert="")",
                                         kSecret)),
       SslMode::verify_full,
       {cipher("SSL_Cipher=ECDHE-RSA-AES256-GCM-SHA384"), passphrase("SSL_ClientKeyPassword"),
        other("SSL_Renegotiate=1")}},
      // With TLS off none of them is used by the tool either.
      // The files the connection checks with are named with its mode.
      {"Navicat, a CA file", ConnectionSourceApp::navicat, "t.ncx",
       navicat("MYSQL", R"(SSL="true" SSL_CACert="/k/ca.pem" SSL_Cipher="AES256-SHA")"), SslMode::verify_ca,
       {cipher("SSL_Cipher=AES256-SHA",
               "checks the certificate's chain but not the host name (verify-ca, with the CA file /k/ca.pem)")}},
      // Driver properties beside no URL are not told as a URL's.
      {"DBeaver driver properties", ConnectionSourceApp::dbeaver, "data-sources.json",
       dbeaver("postgres-jdbc", "postgresql",
               R"("properties":{"sslmode":"verify-full","sslfactory":"org.postgresql.ssl.NonValidatingFactory"})"),
       SslMode::require,
       {"its driver properties ask for TLS with verify-full, but sslfactory=NonValidatingFactory makes the PostgreSQL "
        "JDBC driver accept any certificate, so it was imported as require, which is what that driver did."}},
      {"Navicat, TLS off", ConnectionSourceApp::navicat, "t.ncx",
       navicat("MYSQL", R"(SSL="false" SSL_Cipher="AES128-SHA")"), SslMode::prefer, {}},
      {"Sequel Ace", ConnectionSourceApp::sequel_ace, "Favorites.plist",
       sequel(R"("useSSL":1,"sslCipherList":"DHE-RSA-AES256-SHA:AES128-SHA","sslKeyFileLocationEnabled":0)"),
       SslMode::require, {cipher("sslCipherList=DHE-RSA-AES256-SHA:AES128-SHA", kRequire)}},
      {"TablePlus", ConnectionSourceApp::tableplus, "tp.json",
       tableplus("PostgreSQL", fmt::format(R"(,"tLSMode":2,"TlsKeyPassword":"{}","TlsVerifyHostname":false,)"
                                           R"("tLSProtocolMin":"TLSv1.3","TlsKeyPaths":["","",""])",
                                           kSecret)),
       SslMode::verify_ca,
       {passphrase("TlsKeyPassword", kChain), other("TlsVerifyHostname=false", kChain),
        cipher("tLSProtocolMin=TLSv1.3", kChain)}},
      {"DataGrip", ConnectionSourceApp::datagrip, "dataSources.xml",
       jetbrains("postgresql", "jdbc:postgresql://db/app",
                 fmt::format("<ssl-config><enabled>true</enabled><mode>VERIFY_FULL</mode>"
                             "<client-key-password>{}</client-key-password>"
                             "<cipher-suites>TLS_AES_128_GCM_SHA256</cipher-suites><crl-file>/crl.pem</crl-file>"
                             "</ssl-config>",
                             kSecret)),
       SslMode::verify_full,
       {passphrase("client-key-password"), cipher("cipher-suites=TLS_AES_128_GCM_SHA256"), other("crl-file=/crl.pem")}},
      {"DataGrip, TLS off", ConnectionSourceApp::datagrip, "dataSources.xml",
       jetbrains("postgresql", "jdbc:postgresql://db/app",
                 "<ssl-config><enabled>false</enabled><cipher-suites>x</cipher-suites></ssl-config>"),
       SslMode::prefer, {}},
      // pgjdbc's non-validating factory, handed on by the handler, accepts
      // any certificate whatever the mode: require, which is what it did.
      {"DBeaver PostgreSQL handler", ConnectionSourceApp::dbeaver, "data-sources.json",
       dbeaver("postgres-jdbc", "postgresql",
               fmt::format(R"("handlers":{{"postgre_ssl":{{"enabled":true,"properties":{{"sslMode":"verify-full",)"
                           R"("ssl.factory":"org.postgresql.ssl.NonValidatingFactory","ssl.key.password":"{}",)"
                           R"("ssl.cipher.suites":"TLS_AES_128_GCM_SHA256","ssl.ca":"/ca.pem"}}}}}})",
                           kSecret)),
       SslMode::require,
       {"its SSL settings ask for TLS with verify-full, but ssl.factory=org.postgresql.ssl.NonValidatingFactory makes "
        "the PostgreSQL JDBC driver accept any certificate, so it was imported as require, which is what that driver "
        "did.",
        passphrase("ssl.key.password", kRequire), cipher("ssl.cipher.suites=TLS_AES_128_GCM_SHA256", kRequire)}},
      // A CA file does not make the factory check anything.
      {"DBeaver factory beside require and a CA", ConnectionSourceApp::dbeaver, "data-sources.json",
       dbeaver("postgres-jdbc", "postgresql",
               R"("handlers":{"postgre_ssl":{"enabled":true,"properties":{"sslMode":"require",)"
               R"("ssl.factory":"org.postgresql.ssl.NonValidatingFactory","ssl.ca":"/ca.pem"}}})"),
       SslMode::require, {}},
      {"DBeaver other factory", ConnectionSourceApp::dbeaver, "data-sources.json",
       dbeaver("postgres-jdbc", "postgresql",
               R"("handlers":{"postgre_ssl":{"enabled":true,"properties":{"sslMode":"verify-ca",)"
               R"("ssl.factory":"org.example.OwnFactory"}}})"),
       SslMode::verify_ca, {other("ssl.factory=org.example.OwnFactory", kChain)}},
      {"DBeaver MySQL handler", ConnectionSourceApp::dbeaver, "data-sources.json",
       dbeaver("mysql8", "mysql",
               R"("handlers":{"mysql_ssl":{"enabled":true,"properties":{"ssl.require":true,"ssl.verify.server":true,)"
               R"("ssl.cipher.suites":"TLS_AES_256_GCM_SHA384","ssl.public.key.retrieve":true}}})"),
       SslMode::verify_full,
       {cipher("ssl.cipher.suites=TLS_AES_256_GCM_SHA384"), other("ssl.public.key.retrieve=true")}},
  };
  std::vector<TlsCase> tls;
  for (const Case& c : cases) tls.push_back(TlsCase{c.label, c.app, c.file_name, c.text, c.want, !c.notes.empty(), c.notes});
  expect_tls_cases(tls);
}

// However a tool spells a secret of its TLS settings, its value is not in
// the preview; its key is.
TEST(ImportTls, SecretsUnderAnyOfTheToolsNamesAreNotShown) {
  const std::string pem = fmt::format("-----BEGIN PRIVATE KEY-----{}-----END PRIVATE KEY-----", kTlsSecret);
  struct Case {
    ConnectionSourceApp app;
    std::string file_name;
    std::string key;
    std::string text;
  };
  std::vector<Case> cases;
  for (const char* key : {"SSL_ClientKeyPass", "SSL_PKCS12Pass", "SSL_Token", "SSL_Pin", "SSL_Credential"}) {
    cases.push_back({ConnectionSourceApp::navicat, "t.ncx", key,
                     navicat("POSTGRESQL", fmt::format(R"(SSL="true" {}="{}")", key, kTlsSecret))});
  }
  cases.push_back({ConnectionSourceApp::navicat, "t.ncx", "SSL_ClientKeyText",
                   navicat("POSTGRESQL", fmt::format(R"(SSL="true" SSL_ClientKeyText="{}")", pem))});
  for (const char* key : {"ssl.pkcs12.pass", "ssl.key.pass", "sslpasswd", "ssl.pass"}) {
    cases.push_back({ConnectionSourceApp::dbeaver, "data-sources.json", key,
                     dbeaver("postgres-jdbc", "postgresql",
                             fmt::format(R"("handlers":{{"postgre_ssl":{{"enabled":true,"properties":{{)"
                                         R"("sslMode":"verify-full","{}":"{}"}}}}}})",
                                         key, kTlsSecret))});
  }
  for (const char* key : {"TlsKeyPass", "TlsClientKeyPIN"}) {
    cases.push_back({ConnectionSourceApp::tableplus, "tp.json", key,
                     tableplus("PostgreSQL", fmt::format(R"(,"tLSMode":2,"{}":"{}")", key, kTlsSecret))});
  }
  cases.push_back({ConnectionSourceApp::sequel_ace, "Favorites.plist", "sslKeyPass",
                   sequel(fmt::format(R"("useSSL":1,"sslKeyPass":"{}")", kTlsSecret))});
  for (const char* key : {"keystore-pass", "pass"}) {
    cases.push_back({ConnectionSourceApp::datagrip, "dataSources.xml", key,
                     jetbrains("postgresql", "jdbc:postgresql://db/app",
                               fmt::format("<ssl-config><enabled>true</enabled><mode>VERIFY_FULL</mode><{0}>{1}</{0}>"
                                           "</ssl-config>",
                                           key, kTlsSecret))});
  }
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto result = read(c.app, put_file(home.path(), c.file_name, c.text), roots);
    ASSERT_TRUE(result.preview) << result.error();
    std::string shown;
    json::Writer w(shown);
    write_json(w, *result.preview);
    EXPECT_EQ(shown.find(kTlsSecret), std::string::npos) << shown;
    EXPECT_NE(shown.find("it sets " + c.key + ","), std::string::npos) << shown;
  }
}

TEST(ImportTls, JetbrainsSslConfigImportsAtLeastAsStrictAsItAsked) {
  const auto c = [](const char* label, std::string_view driver, std::string_view url, std::string_view ssl, SslMode want,
                    bool noted = false) {
    return TlsCase{label, ConnectionSourceApp::datagrip, "dataSources.xml", jetbrains(driver, url, ssl), want, noted};
  };
  expect_tls_cases({
      c("off", "postgresql", "jdbc:postgresql://db/app", "<ssl-config><enabled>false</enabled></ssl-config>", SslMode::prefer),
      c("on without a mode", "postgresql", "jdbc:postgresql://db/app", "<ssl-config><enabled>true</enabled></ssl-config>", SslMode::require),
      c("on, spaced and upper case", "postgresql", "jdbc:postgresql://db/app",
        "<ssl-config><enabled> TRUE </enabled></ssl-config>", SslMode::require),
      c("off, upper case", "postgresql", "jdbc:postgresql://db/app",
        "<ssl-config><enabled>FALSE</enabled></ssl-config>", SslMode::prefer),
      c("an enabled value no reader takes", "postgresql", "jdbc:postgresql://db/app",
        "<ssl-config><enabled>perhaps</enabled></ssl-config>", SslMode::require, true),
      c("require", "postgresql", "jdbc:postgresql://db/app",
        "<ssl-config><enabled>true</enabled><mode>REQUIRE</mode></ssl-config>", SslMode::require),
      c("verify-ca", "postgresql", "jdbc:postgresql://db/app",
        "<ssl-config><enabled>true</enabled><mode>VERIFY_CA</mode></ssl-config>", SslMode::verify_ca),
      c("verify-full", "mysql.8", "jdbc:mysql://db/app",
        "<ssl-config><enabled>true</enabled><mode>VERIFY_FULL</mode></ssl-config>", SslMode::verify_full),
      c("a mode of another version", "postgresql", "jdbc:postgresql://db/app",
        "<ssl-config><enabled>true</enabled><mode>FULL_CHECK</mode></ssl-config>", SslMode::verify_full, true),
      // The URL's own setting counts too; the stronger of the two wins.
      c("require beside a verifying URL", "postgresql", "jdbc:postgresql://db/app?sslmode=verify-full",
        "<ssl-config><enabled>true</enabled><mode>REQUIRE</mode></ssl-config>", SslMode::verify_full, true),
      c("require beside an agreeing URL", "postgresql", "jdbc:postgresql://db/app?sslmode=require",
        "<ssl-config><enabled>true</enabled><mode>REQUIRE</mode></ssl-config>", SslMode::require),
      // Settings written as attributes are not taken, so they are named.
      c("settings as attributes", "postgresql", "jdbc:postgresql://db/app", R"(<ssl-config mode="VERIFY_FULL" enabled="true"/>)",
        SslMode::verify_full, true),
      c("attributes beside a mode", "postgresql", "jdbc:postgresql://db/app",
        R"(<ssl-config kind="x"><enabled>true</enabled><mode>REQUIRE</mode></ssl-config>)", SslMode::verify_full, true),
      // The driver's properties reach it as the URL's parameters do.
      c("driver property sslmode", "postgresql", "jdbc:postgresql://db/app",
        R"(<driver-properties><property name="sslmode" value="verify-full"/></driver-properties>)", SslMode::verify_full),
      c("driver property ssl alone", "postgresql", "jdbc:postgresql://db/app",
        R"(<driver-properties><property name="ssl" value="true"/></driver-properties>)", SslMode::verify_full),
      c("driver property weaker than the URL", "postgresql", "jdbc:postgresql://db/app?sslmode=verify-full",
        R"(<driver-properties><property name="sslmode" value="require"/></driver-properties>)", SslMode::verify_full, true),
      c("Connector/J driver property", "mysql.8", "jdbc:mysql://db/app",
        R"(<driver-properties><property name="sslMode" value="VERIFY_CA"/></driver-properties>)", SslMode::verify_ca),
      // A MongoDB URL behind "jdbc:" means what it means pasted: tls and ssl
      // check the certificate and its name unless told not to.
      c("MongoDB URL with tls", "mongo", "jdbc:mongodb://db:27017/app?tls=true", "", SslMode::verify_full),
      c("MongoDB URL with ssl", "mongo", "jdbc:mongodb://db:27017/app?ssl=true", "", SslMode::verify_full),
      c("MongoDB URL with tls, no driver", "", "jdbc:mongodb://db:27017/app?tls=true", "", SslMode::verify_full),
      c("MongoDB URL, certificate unchecked", "mongo", "jdbc:mongodb://db:27017/app?tls=true&amp;tlsInsecure=true", "",
        SslMode::require),
  });
}

// A URL pasted into the connection form and the same URL in a tool's file
// take the same mode, and name the same settings they cannot use.
TEST(ImportTls, APastedUrlAndAFilesUrlAgree) {
  struct Case {
    std::string url;  // as pasted; the file writes a JDBC URL behind "jdbc:"
    std::string driver;
    std::string provider;
    SslMode want;
    std::vector<std::string> named;
  };
  const Case cases[] = {
      {"postgresql://u@pg.example.com/app?sslmode=require&sslrootcert=/k/ca.pem", "postgres-jdbc", "postgresql",
       SslMode::verify_ca, {}},
      {"postgresql://u@pg.example.com/app?sslmode=require", "postgres-jdbc", "postgresql", SslMode::require, {}},
      {"rediss://rd.example.com:6380/0?ssl_ca_certs=/k/ca.pem", "redis", "redis", SslMode::verify_full,
       {"ssl_ca_certs=/k/ca.pem"}},
      {"rediss://rd.example.com:6380/0?ssl_keyfile_password=" + std::string(kTlsSecret), "redis", "redis",
       SslMode::verify_full, {"ssl_keyfile_password"}},
  };
  TempDir home;
  const auto roots = testing::roots_at(home.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto pasted = parse_connection_url(c.url);
    ASSERT_TRUE(pasted) << pasted.error().message;
    const std::string written = c.url.starts_with("postgresql") ? "jdbc:" + c.url : c.url;
    auto result = read(ConnectionSourceApp::dbeaver,
                       put_file(home.path(), "data-sources.json",
                                dbeaver(c.driver, c.provider, fmt::format(R"("url":"{}")", written))),
                       roots);
    ASSERT_TRUE(result.preview) << result.error();
    ASSERT_EQ(result.preview->connections.size(), 1u);
    EXPECT_EQ(ssl_mode_name(pasted->config.ssl_mode), ssl_mode_name(c.want));
    EXPECT_EQ(ssl_mode_name(result.preview->connections[0].connection.config.ssl_mode), ssl_mode_name(c.want));
    const std::vector<std::string> from_url = url_notes(*pasted);
    ASSERT_EQ(from_url.size(), c.named.size());
    ASSERT_EQ(result.preview->notes.size(), c.named.size());
    for (std::size_t i = 0; i < c.named.size(); ++i) {
      EXPECT_TRUE(from_url[i].starts_with("The URL sets " + c.named[i] + ",")) << from_url[i];
      EXPECT_TRUE(result.preview->notes[i].starts_with("T: it sets " + c.named[i] + ",")) << result.preview->notes[i];
      // Both say the mode the connection took.
      const std::string taken = fmt::format("({}", ssl_mode_name(c.want));
      EXPECT_NE(from_url[i].find(taken), std::string::npos) << from_url[i];
      EXPECT_NE(result.preview->notes[i].find(taken), std::string::npos) << result.preview->notes[i];
    }
    std::string shown;
    json::Writer w(shown);
    write_json(w, *result.preview);
    EXPECT_EQ(shown.find(kTlsSecret), std::string::npos) << shown;
    EXPECT_EQ(json::to_json(*pasted).find(kTlsSecret), std::string::npos);
  }
}

TEST(ImportTls, DbeaverSslHandlerImportsAtLeastAsStrictAsItAsked) {
  const auto c = [](const char* label, std::string_view driver, std::string_view provider, std::string_view configuration,
                    SslMode want, bool noted = false) {
    return TlsCase{label, ConnectionSourceApp::dbeaver, "data-sources.json", dbeaver(driver, provider, configuration), want, noted};
  };
  expect_tls_cases({
      c("PostgreSQL handler, verify-full", "postgres-jdbc", "postgresql",
        R"("handlers":{"postgre_ssl":{"enabled":true,"properties":{"sslMode":"verify-full"}}})", SslMode::verify_full),
      c("PostgreSQL handler, verify-ca", "postgres-jdbc", "postgresql",
        R"("handlers":{"postgre_ssl":{"enabled":true,"properties":{"ssl.mode":"verify-ca"}}})", SslMode::verify_ca),
      c("PostgreSQL handler off", "postgres-jdbc", "postgresql",
        R"("handlers":{"postgre_ssl":{"enabled":false,"properties":{"sslMode":"verify-full"}}})", SslMode::prefer),
      c("MySQL handler, server verified", "mysql8", "mysql",
        R"("handlers":{"mysql_ssl":{"enabled":true,"properties":{"ssl.verify.server":true}}})", SslMode::verify_full),
      c("MySQL handler, not verified", "mysql8", "mysql",
        R"("handlers":{"mysql_ssl":{"enabled":true,"properties":{"ssl.verify.server":false}}})", SslMode::require),
      c("a mode of another version", "postgres-jdbc", "postgresql",
        R"("handlers":{"postgre_ssl":{"enabled":true,"properties":{"sslMode":"verify-everything"}}})", SslMode::verify_full, true),
      // A Redis URL with TLS: rediss checks the certificate and its name.
      c("rediss URL", "redis", "redis", R"("url":"rediss://cache:6380")", SslMode::verify_full),
      // pgjdbc's non-validating factory accepts any certificate, whatever sslmode asks.
      c("non-validating factory beside verify-full", "postgres-jdbc", "postgresql",
        R"("url":"jdbc:postgresql://db:5432/d?ssl=true&sslfactory=org.postgresql.ssl.NonValidatingFactory&sslmode=verify-full")",
        SslMode::require, true),
      c("non-validating factory beside ssl=true", "postgres-jdbc", "postgresql",
        R"("url":"jdbc:postgresql://db:5432/d?ssl=true&sslfactory=org.postgresql.ssl.NonValidatingFactory")", SslMode::require,
        true),
      c("non-validating factory beside require", "postgres-jdbc", "postgresql",
        R"("url":"jdbc:postgresql://db:5432/d?sslmode=require&sslfactory=org.postgresql.ssl.NonValidatingFactory")",
        SslMode::require),
      // A CA given with TLS required is there to check the server against.
      c("PostgreSQL handler, require with a CA", "postgres-jdbc", "postgresql",
        R"("handlers":{"postgre_ssl":{"enabled":true,"properties":{"sslMode":"require","ssl.ca.cert":"/ca.pem"}}})",
        SslMode::verify_ca),
      // The handler's "verify server certificate" starts checked.
      c("MySQL handler with only a CA", "mysql8", "mysql",
        R"("handlers":{"mysql_ssl":{"enabled":true,"properties":{"ssl.ca.cert":"/ca.pem"}}})", SslMode::verify_full),
      c("MySQL handler with a CA, told not to verify", "mysql8", "mysql",
        R"("handlers":{"mysql_ssl":{"enabled":true,"properties":{"ssl.ca.cert":"/ca.pem","ssl.verify.server":false}}})",
        SslMode::require),
      c("driver property CA with require", "postgres-jdbc", "postgresql",
        R"("properties":{"sslmode":"require","sslrootcert":"/ca.pem"})", SslMode::verify_ca),
  });
}

// Only the handler of the connection's own driver decides, in whatever
// order the file lists them; another driver's is named. Where which driver
// a handler serves is unknown, or none is the connection's own, the
// stronger wins and the other is named.
TEST(ImportTls, DbeaverSslHandlersOfOtherDriversNeverWeakenTheOwn) {
  const auto c = [](const char* label, std::string_view driver, std::string_view provider, std::string_view handlers,
                    SslMode want, std::vector<std::string> notes) {
    return TlsCase{label,
                   ConnectionSourceApp::dbeaver,
                   "data-sources.json",
                   dbeaver(driver, provider, fmt::format(R"("handlers":{{{}}})", handlers)),
                   want,
                   !notes.empty(),
                   std::move(notes)};
  };
  constexpr std::string_view pg_full = R"("postgre_ssl":{"enabled":true,"properties":{"sslMode":"verify-full"}})";
  constexpr std::string_view pg_require = R"("postgre_ssl":{"enabled":true,"properties":{"sslMode":"require"}})";
  constexpr std::string_view my_unverified =
      R"("mysql_ssl":{"enabled":true,"properties":{"ssl.require":"true","ssl.verify.server":"false"}})";
  constexpr std::string_view other_require = R"("other_ssl":{"enabled":true,"properties":{"sslMode":"require"}})";
  const std::string mysql_aside =
      "mysql_ssl holds another driver's TLS settings, which this connection's driver does not read; they were not "
      "imported.";
  const std::string postgre_aside =
      "postgre_ssl holds another driver's TLS settings, which this connection's driver does not read; they were not "
      "imported.";
  expect_tls_cases({
      c("own handler first", "postgres-jdbc", "postgresql", fmt::format("{},{}", pg_full, my_unverified),
        SslMode::verify_full, {mysql_aside}),
      c("own handler last", "postgres-jdbc", "postgresql", fmt::format("{},{}", my_unverified, pg_full),
        SslMode::verify_full, {mysql_aside}),
      // The own handler decides even where another driver's asks for more.
      c("own handler weaker", "mysql8", "mysql", fmt::format("{},{}", my_unverified, pg_full), SslMode::require,
        {postgre_aside}),
      c("handler of an unknown driver after the own", "postgres-jdbc", "postgresql",
        fmt::format("{},{}", pg_full, other_require), SslMode::verify_full,
        {"its TLS handlers disagree (other_ssl asks for require, postgre_ssl for verify-full), so it was imported "
         "as the stronger, verify-full."}),
      c("handler of an unknown driver before the own", "postgres-jdbc", "postgresql",
        fmt::format("{},{}", other_require, pg_full), SslMode::verify_full,
        {"its TLS handlers disagree (other_ssl asks for require, postgre_ssl for verify-full), so it was imported "
         "as the stronger, verify-full."}),
      c("a driver that reads neither handler", "com_clickhouse", "clickhouse", fmt::format("{},{}", pg_full, my_unverified),
        SslMode::verify_full,
        {"its TLS handlers disagree (mysql_ssl asks for require, postgre_ssl for verify-full), so it was imported "
         "as the stronger, verify-full."}),
      c("only another driver's handler", "postgres-jdbc", "postgresql", std::string(my_unverified), SslMode::require,
        {"mysql_ssl holds another driver's TLS settings, and no handler of this connection's driver is given, so "
         "they were imported."}),
      c("own handler alone", "postgres-jdbc", "postgresql", std::string(pg_require), SslMode::require, {}),
  });
}

// A mode word the driver does not document (a typo, a newer word) makes
// the driver refuse to connect, never fall back to plain text: the import
// checks everything and the preview names the word.
TEST(ImportTls, AnUnknownModeWordIsNamedAndChecksEverything) {
  const auto datagrip = [](const char* label, std::string_view driver, std::string_view url, std::string_view word) {
    return TlsCase{label, ConnectionSourceApp::datagrip, "dataSources.xml", jetbrains(driver, url, ""),
                   SslMode::verify_full, true,
                   std::vector<std::string>{fmt::format("the TLS setting {} is not known here, so it was imported as "
                                                        "verify-full.", word)}};
  };
  const auto dbeaver_properties = [](const char* label, std::string_view driver, std::string_view provider,
                                     std::string_view properties, std::string_view word) {
    return TlsCase{label, ConnectionSourceApp::dbeaver, "data-sources.json",
                   dbeaver(driver, provider, fmt::format(R"("properties":{{{}}})", properties)), SslMode::verify_full,
                   true,
                   std::vector<std::string>{fmt::format("the TLS setting {} is not known here, so it was imported as "
                                                        "verify-full.", word)}};
  };
  expect_tls_cases({
      datagrip("PostgreSQL URL", "postgresql", "jdbc:postgresql://h:5432/db?user=u&amp;sslmode=verify-fulll",
               "sslmode=verify-fulll"),
      datagrip("PostgreSQL URL with ssl=true", "postgresql", "jdbc:postgresql://h:5432/db?ssl=true&amp;sslmode=verify-fulll",
               "sslmode=verify-fulll"),
      datagrip("MySQL URL", "mysql.8", "jdbc:mysql://h:3306/db?user=u&amp;sslMode=VERIFY_IDENTITYY",
               "sslMode=VERIFY_IDENTITYY"),
      datagrip("MySQL URL with useSSL", "mysql.8", "jdbc:mysql://h:3306/db?useSSL=true&amp;sslMode=VERIFY_IDENTITYY",
               "sslMode=VERIFY_IDENTITYY"),
      datagrip("MariaDB URL", "mariadb", "jdbc:mariadb://h/db?user=u&amp;sslMode=verify-fulll", "sslMode=verify-fulll"),
      dbeaver_properties("DBeaver PostgreSQL driver property", "postgres-jdbc", "postgresql",
                         R"("sslmode":"verify-fulll")", "sslmode=verify-fulll"),
      dbeaver_properties("DBeaver MySQL driver property", "mysql8", "mysql", R"("sslMode":"VERIFY_IDENTITYY")",
                         "sslMode=VERIFY_IDENTITYY"),
      // Connector/J names its modes; true is none of them, and require
      // (the weakest reading of "true") would check no certificate.
      datagrip("MySQL URL with sslMode=true", "mysql.8", "jdbc:mysql://h:3306/db?user=u&amp;sslMode=true",
               "sslMode=true"),
      datagrip("MySQL URL with libpq's require", "mysql.8", "jdbc:mysql://h:3306/db?sslMode=require",
               "sslMode=require"),
      dbeaver_properties("DBeaver MySQL driver property true", "mysql8", "mysql", R"("sslMode":"true")",
                         "sslMode=true"),
      datagrip("PostgreSQL URL with sslmode=true", "postgresql", "jdbc:postgresql://h:5432/db?sslmode=true",
               "sslmode=true"),
      datagrip("PostgreSQL URL with Connector/J's REQUIRED", "postgresql",
               "jdbc:postgresql://h:5432/db?sslmode=REQUIRED", "sslmode=REQUIRED"),
      // MariaDB's driver documents trust: TLS without a check.
      TlsCase{"MariaDB trust", ConnectionSourceApp::datagrip, "dataSources.xml",
              jetbrains("mariadb", "jdbc:mariadb://h/db?sslMode=trust", ""), SslMode::require},
  });
}

}  // namespace
}  // namespace cv::store
