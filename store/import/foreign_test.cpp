#include "store/import/foreign.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/catalogue.hpp"
#include "core/conn_config.hpp"

namespace cv::store {
namespace {

TEST(EngineFromDriverName, MoreSpecificNamesWin) {
  struct Case {
    const char* text;
    std::optional<EngineKind> engine;
  };
  const Case cases[] = {
      {"PostgreSQL 15", EngineKind::postgres},   {"pgsql", EngineKind::postgres},
      {"Amazon Redshift", EngineKind::redshift}, {"Greenplum (PostgreSQL)", EngineKind::greenplum},
      {"MariaDB (MySQL)", EngineKind::mariadb},  {"mysql8", EngineKind::mysql},
      {"Turso libSQL", std::nullopt},            {"Firebird", std::nullopt},
      {"jtds", EngineKind::sqlserver},           {"ScyllaDB (Cassandra)", EngineKind::scylladb},
      {"Valkey (Redis)", EngineKind::valkey},    {"mongo", EngineKind::mongodb},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_from_driver_name(c.text), c.engine) << c.text;
}

TEST(EnvironmentFromLabel, TrimmedAndCaseless) {
  EXPECT_EQ(environment_from_label(" Production "), Environment::production);
  EXPECT_EQ(environment_from_label("PROD"), Environment::production);
  EXPECT_EQ(environment_from_label("uat"), Environment::staging);
  EXPECT_EQ(environment_from_label("dev"), Environment::development);
  EXPECT_EQ(environment_from_label("prd"), std::nullopt);
}

TEST(BuildSshHop, DefaultsAndAuthentication) {
  EXPECT_EQ(build_ssh_hop("   ", 22, "u", "/k", false), std::nullopt);
  auto zero_port = build_ssh_hop("h", 0, "u", std::nullopt, false);
  ASSERT_TRUE(zero_port);
  EXPECT_EQ(zero_port->port, 22);
  EXPECT_TRUE(std::holds_alternative<SshPasswordAuth>(zero_port->auth));
  auto agent = build_ssh_hop("h", std::nullopt, "u", std::string(), true);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(std::holds_alternative<SshAgentAuth>(agent->auth));
  auto key = build_ssh_hop("h", 2222, "u", std::string("/k"), true);
  EXPECT_EQ(key->auth, SshAuth(SshPrivateKeyAuth{"/k"}));
}

TEST(CleanImportText, RemovesControlsBeforeCounting) {
  EXPECT_EQ(clean_import_text("  a\x01" "b\xC2\x85" "c\x7F  ", 200), "abc");
  const std::string long_name = std::string(150, 'x') + "\t" + std::string(150, 'y');
  EXPECT_EQ(clean_import_text(long_name, 200), std::string(150, 'x') + std::string(50, 'y'));
  EXPECT_EQ(clean_import_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

ForeignConnection record(std::optional<EngineKind> engine, std::string name = "") {
  ForeignConnection r;
  r.engine = engine;
  r.name = std::move(name);
  return r;
}

TEST(FinishForeignImport, NormalisesEachRecord) {
  struct Case {
    const char* name;
    ForeignConnection input;
    std::string want_name;
    std::string want_host;
    std::uint16_t want_port;
    SslMode want_ssl;
  };
  ForeignConnection named_db = record(EngineKind::postgres);
  named_db.database = "db";
  ForeignConnection neo_plain = record(EngineKind::neo4j, "n");
  neo_plain.port = 7687;
  ForeignConnection neo_off = neo_plain;
  neo_off.ssl_mode = SslMode::disable;
  ForeignConnection file = record(EngineKind::sqlite);
  file.host = "ignored";
  file.port = 99;
  file.database = "/tmp/a.db";
  file.ssh = build_ssh_hop("jump", 22, "u", std::nullopt, false);
  ForeignConnection zero_port = record(EngineKind::mysql, "my");
  zero_port.port = 0;
  const Case cases[] = {
      {"postgres without host or port", record(EngineKind::postgres), "localhost:5432", "localhost", 5432,
       SslMode::prefer},
      {"name from host, port and database", named_db, "localhost:5432/db", "localhost", 5432, SslMode::prefer},
      {"neo4j bolt port with TLS unset", neo_plain, "n", "localhost", 7473, SslMode::verify_full},
      {"neo4j bolt port with TLS off", neo_off, "n", "localhost", 7474, SslMode::disable},
      {"sqlite file", file, ":0//tmp/a.db", "", 0, SslMode::prefer},
      {"port 0 takes the default", zero_port, "my", "localhost", 3306, SslMode::prefer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignImport collector;
    collector.connections.push_back(c.input);
    auto preview = finish_foreign_import(collector, ConnectionSourceApp::dbeaver);
    ASSERT_EQ(preview.connections.size(), 1u);
    const auto& config = preview.connections[0].connection.config;
    EXPECT_EQ(preview.connections[0].connection.name, c.want_name);
    EXPECT_EQ(config.host, c.want_host);
    EXPECT_EQ(config.port, c.want_port);
    EXPECT_EQ(config.ssl_mode, c.want_ssl);
    EXPECT_EQ(config.ssh.has_value(), c.input.ssh.has_value() && c.input.engine != EngineKind::sqlite);
  }
}

TEST(FinishForeignImport, AnHttpsEngineWithoutTlsSettingsChecksTheCertificate) {
  struct Case {
    EngineKind engine;
    std::optional<SslMode> given;
    SslMode want;
  };
  const Case cases[] = {
      {EngineKind::d1, std::nullopt, SslMode::verify_full},
      {EngineKind::libsql, std::nullopt, SslMode::verify_full},
      {EngineKind::neo4j, std::nullopt, SslMode::verify_full},
      {EngineKind::elasticsearch, std::nullopt, SslMode::verify_full},
      {EngineKind::clickhouse, std::nullopt, SslMode::verify_full},
      {EngineKind::snowflake, std::nullopt, SslMode::verify_full},
      {EngineKind::dynamodb, std::nullopt, SslMode::verify_full},
      {EngineKind::bigquery, std::nullopt, SslMode::verify_full},
      // What the file says stands.
      {EngineKind::clickhouse, SslMode::disable, SslMode::disable},
      {EngineKind::elasticsearch, SslMode::require, SslMode::require},
      {EngineKind::neo4j, SslMode::prefer, SslMode::prefer},
      // The wire engines keep their clients' usual default.
      {EngineKind::postgres, std::nullopt, SslMode::prefer},
      {EngineKind::mysql, std::nullopt, SslMode::prefer},
      {EngineKind::sqlserver, std::nullopt, SslMode::prefer},
      {EngineKind::oracle, std::nullopt, SslMode::prefer},
      {EngineKind::vertica, std::nullopt, SslMode::prefer},
      {EngineKind::redis, std::nullopt, SslMode::prefer},
      {EngineKind::mongodb, std::nullopt, SslMode::prefer},
      {EngineKind::cassandra, std::nullopt, SslMode::prefer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} given {}", engine_kind_name(c.engine),
                             c.given ? ssl_mode_name(*c.given) : "nothing"));
    ForeignConnection input = record(c.engine, "c");
    input.ssl_mode = c.given;
    ForeignImport collector;
    collector.connections.push_back(input);
    auto preview = finish_foreign_import(collector, ConnectionSourceApp::dbeaver);
    ASSERT_EQ(preview.connections.size(), 1u);
    EXPECT_EQ(preview.connections[0].connection.config.ssl_mode, c.want);
  }
}

TEST(FinishForeignImport, NotesProblemsAndTheLimit) {
  ForeignImport collector;
  collector.skipped.push_back("Reader: first.");
  ForeignConnection firebird = record(std::nullopt, "Prod");
  firebird.type_text = "Firebird";
  collector.connections.push_back(firebird);
  collector.connections.push_back(record(std::nullopt));
  ForeignConnection bad = record(EngineKind::postgres, "Bad");
  bad.username = std::string(200, 'u');
  collector.connections.push_back(bad);
  auto preview = finish_foreign_import(collector, ConnectionSourceApp::beekeeper);
  ASSERT_EQ(preview.connections.size(), 1u);
  EXPECT_EQ(preview.connections[0].problem, "Username and database must be at most 128 characters.");
  EXPECT_EQ(preview.skipped, (std::vector<std::string>{"Reader: first.", "Prod: Firebird is not supported.",
                                                       "(unnamed): The database type is unknown."}));

  ForeignImport many;
  for (int i = 0; i < 5001; ++i) many.connections.push_back(record(EngineKind::postgres, "c"));
  auto capped = finish_foreign_import(many, ConnectionSourceApp::dbeaver);
  EXPECT_EQ(capped.connections.size(), 5000u);
  EXPECT_EQ(capped.skipped.back(), "1 more connections: at most 5000 are read from one file.");
}

TEST(MarkAlreadySaved, MatchesHostWithoutCaseOnlyAndTakesTheFirstByName) {
  auto candidate = [](std::string host, std::string user) {
    ImportCandidate c;
    c.connection.config.engine = EngineKind::postgres;
    c.connection.config.host = std::move(host);
    c.connection.config.port = 5432;
    c.connection.config.database = "shop";
    c.connection.config.username = std::move(user);
    return c;
  };
  auto saved = [](std::string name, std::string host) {
    SavedConnection s;
    s.name = std::move(name);
    s.config.engine = EngineKind::postgres;
    s.config.host = std::move(host);
    s.config.port = 5432;
    s.config.database = "shop";
    s.config.username = "ann";
    return s;
  };
  std::vector<ImportCandidate> candidates = {candidate(" DB.Example ", "ann"), candidate("db.example", "Ann"),
                                             candidate("other", "ann")};
  candidates[0].problem = "a problem does not stop the mark";
  const std::vector<SavedConnection> store = {saved("A first", "db.example"), saved("B second", "DB.EXAMPLE")};
  mark_already_saved(candidates, store);
  EXPECT_EQ(candidates[0].duplicate_of, "A first");
  EXPECT_EQ(candidates[1].duplicate_of, std::nullopt);
  EXPECT_EQ(candidates[2].duplicate_of, std::nullopt);
}

// A connection reached through an SSH hop is another connection than the
// direct one to the same address, and than one through another hop.
TEST(MarkAlreadySaved, TellsConnectionsApartByTheirRoute) {
  const auto hop = [](std::string host, std::uint16_t port, std::string user) {
    SshHop h;
    h.host = std::move(host);
    h.port = port;
    h.username = std::move(user);
    return h;
  };
  const auto config = [](std::optional<SshTunnel> ssh) {
    ConnConfig c;
    c.engine = EngineKind::postgres;
    c.host = "db.internal";
    c.port = 5432;
    c.database = "shop";
    c.username = "ann";
    c.ssh = std::move(ssh);
    return c;
  };
  const SshTunnel bastion{hop("bastion.example", 22, "ops"), {}};
  const SshTunnel via_jump{hop("bastion.example", 22, "ops"), {hop("jump.example", 22, "ops")}};
  struct Case {
    const char* name;
    std::optional<SshTunnel> saved;
    std::optional<SshTunnel> candidate;
    bool duplicate;
  };
  const std::vector<Case> cases = {
      {"both direct", std::nullopt, std::nullopt, true},
      {"the candidate through a hop, the saved one direct", std::nullopt, bastion, false},
      {"the candidate direct, the saved one through a hop", bastion, std::nullopt, false},
      {"the same hop", bastion, bastion, true},
      {"the same hop, its host in other case and blanks",
       bastion, SshTunnel{hop(" Bastion.EXAMPLE ", 22, "ops"), {}}, true},
      {"another hop host", bastion, SshTunnel{hop("other.example", 22, "ops"), {}}, false},
      {"another hop port", bastion, SshTunnel{hop("bastion.example", 2222, "ops"), {}}, false},
      {"another hop user", bastion, SshTunnel{hop("bastion.example", 22, "root"), {}}, false},
      {"a jump host more", bastion, via_jump, false},
      {"the same jump host", via_jump, via_jump, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavedConnection saved;
    saved.name = "Saved";
    saved.config = config(c.saved);
    std::vector<ImportCandidate> candidates(1);
    candidates[0].connection.config = config(c.candidate);
    mark_already_saved(candidates, std::span<const SavedConnection>(&saved, 1));
    EXPECT_EQ(candidates[0].duplicate_of.has_value(), c.duplicate);
  }
}

}  // namespace
}  // namespace cv::store
