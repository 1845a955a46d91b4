// The marks of copied credentials kept per connection, per server and per cluster.
#include "app/state/copied_tables.hpp"

#include <gtest/gtest.h>

#include "app/state/state_test_util.hpp"
#include "core/conn_config.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

ConnConfig config_of(EngineKind engine, std::string host, std::uint16_t port) {
  ConnConfig config;
  config.engine = engine;
  config.host = std::move(host);
  config.port = port;
  config.username = "u";
  return config;
}

ConnConfig tunnelled(ConnConfig config, std::string ssh_host) {
  config.ssh = SshTunnel{};
  config.ssh->host.host = std::move(ssh_host);
  config.ssh->host.port = 22;
  config.ssh->host.username = "u";
  return config;
}

// Every saved connection to one server shares its marks: the loopback
// addresses are one machine, a tunnel's loopback is the tunnel's host.
TEST(ServerOf, NamesOneServerHoweverTheConnectionReachesIt) {
  const std::string local = server_of(config_of(EngineKind::mariadb, "127.0.0.1", 3306));
  const std::string db1 = server_of(config_of(EngineKind::postgres, "db1.example.test", 5432));
  struct Case {
    std::string name;
    ConnConfig config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"localhost", config_of(EngineKind::mariadb, "localhost", 3306), local},
      {"another loopback address", config_of(EngineKind::mariadb, "127.0.0.2", 3306), local},
      {"IPv6 loopback", config_of(EngineKind::mariadb, "::1", 3306), local},
      {"MySQL's protocol to the same port", config_of(EngineKind::mysql, "127.0.0.1", 3306), local},
      {"host in capitals", config_of(EngineKind::postgres, "DB1.Example.Test", 5432), db1},
      {"through a tunnel to its loopback",
       tunnelled(config_of(EngineKind::postgres, "localhost", 5432), "db1.example.test"), db1},
      {"through a tunnel to a named host",
       tunnelled(config_of(EngineKind::postgres, "db1.example.test", 5432), "jump.example.test"),
       db1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_of(c.config), c.expected);
  }
  for (const ConnConfig& other : {config_of(EngineKind::mariadb, "127.0.0.1", 3307),
                                  config_of(EngineKind::postgres, "127.0.0.1", 3306),
                                  tunnelled(config_of(EngineKind::mariadb, "127.0.0.1", 3306),
                                            "db1.example.test")}) {
    EXPECT_NE(server_of(other), local) << server_of(other);
  }
}

class CopiedTablesTest : public ::testing::Test {
 protected:
  std::string saved(const ConnConfig& config) {
    ConnectionDraft draft;
    draft.name = "c" + std::to_string(++saved_);
    draft.config = config;
    auto row = f_.state->store()->insert_connection(draft, false, {});
    EXPECT_TRUE(row.has_value()) << row.error().message;
    return row ? row->id : std::string();
  }
  static std::vector<std::string> names(const std::vector<FilledTable>& tables) {
    std::vector<std::string> out;
    for (const FilledTable& table : tables) out.push_back(table.name + (table.created ? "+" : ""));
    return out;
  }

  testing::StateFixture f_;
  int saved_ = 0;
};

// A table filled on one connection is known, after a restart, to every
// connection to the same server, its mark the strongest either gave; a
// connection to another server knows nothing of it.
TEST_F(CopiedTablesTest, TheMarksOutliveTheRunForEveryConnectionToTheServer) {
  const std::string maker = saved(config_of(EngineKind::mariadb, "127.0.0.1", 3306));
  const std::string again = saved(config_of(EngineKind::mariadb, "localhost", 3306));
  const std::string elsewhere = saved(config_of(EngineKind::mariadb, "127.0.0.1", 3307));
  {
    CopiedTables first(f_.state->store());
    first.add(maker, {.name = "c2", .created = false});
    first.add(again, {.name = "c2", .created = true});
    first.add(maker, {.name = "c3", .created = false});
    EXPECT_EQ(names(first.of(maker)), (std::vector<std::string>{"c2+", "c3"}));
  }
  CopiedTables later(f_.state->store());
  EXPECT_EQ(names(later.of(maker)), (std::vector<std::string>{"c2+", "c3"}));
  EXPECT_EQ(names(later.of(again)), (std::vector<std::string>{"c2+", "c3"}));
  EXPECT_TRUE(later.of(elsewhere).empty());
  // One whose settings are gone keeps its own list.
  EXPECT_TRUE(later.of("no-such-connection").empty());
}

// A table past the bound is not kept by name, but the list says it is no
// longer whole, in a later run too, to every connection sharing it.
TEST_F(CopiedTablesTest, AListPastTheBoundSaysSoAfterARestart) {
  const std::string maker = saved(config_of(EngineKind::mariadb, "127.0.0.1", 3306));
  const std::string again = saved(config_of(EngineKind::mariadb, "127.0.0.1", 3306));
  const std::string elsewhere = saved(config_of(EngineKind::mariadb, "127.0.0.1", 3307));
  {
    CopiedTables first(f_.state->store());
    for (std::size_t at = 0; at < CopiedTables::kMostKept; ++at)
      first.add(maker, {.name = "t" + std::to_string(at), .created = true});
    EXPECT_FALSE(first.overflowed(maker));
    first.add(maker, {.name = "one_more", .created = true});
    EXPECT_TRUE(first.overflowed(maker));
  }
  CopiedTables later(f_.state->store());
  EXPECT_TRUE(later.overflowed(maker));
  EXPECT_TRUE(later.overflowed(again));
  EXPECT_FALSE(later.overflowed(elsewhere));
  EXPECT_EQ(later.of(maker).size(), CopiedTables::kMostKept);
}

// PostgreSQL's marks stay with the connection that made them.
TEST_F(CopiedTablesTest, PostgresMarksStayTheConnections) {
  const std::string maker = saved(config_of(EngineKind::postgres, "127.0.0.1", 5432));
  const std::string again = saved(config_of(EngineKind::postgres, "127.0.0.1", 5432));
  CopiedTables(f_.state->store()).add(maker, {.name = "v1", .created = true});
  CopiedTables later(f_.state->store());
  EXPECT_EQ(names(later.of(maker)), std::vector<std::string>{"v1+"});
  EXPECT_TRUE(later.of(again).empty());
}

// Past the bound a cluster's two oldest stretches become one over both, so
// what was kept is still covered; another cluster's are left alone, and all
// of them outlive the run.
TEST_F(CopiedTablesTest, StretchesPastTheBoundMergeTheOldestAndOutliveTheRun) {
  {
    CopiedTables first(f_.state->store());
    first.add_stretch({.system = "other", .from = 5, .to = 6});
    for (std::uint64_t at = 0; at <= CopiedTables::kMostStretches; ++at)
      first.add_stretch({.system = "ours", .from = 100 + 10 * at, .to = 102 + 10 * at});
  }
  const std::vector<CopiedTables::Stretch> kept = CopiedTables(f_.state->store()).stretches();
  std::vector<CopiedTables::Stretch> ours;
  for (const CopiedTables::Stretch& stretch : kept) {
    if (stretch.system == "ours") ours.push_back(stretch);
  }
  ASSERT_EQ(ours.size(), CopiedTables::kMostStretches);
  ASSERT_EQ(kept.size(), CopiedTables::kMostStretches + 1);
  EXPECT_EQ(kept.front().system, "other");
  EXPECT_EQ(kept.front().from, 5u);
  EXPECT_EQ(ours.front().from, 100u);
  EXPECT_EQ(ours.front().to, std::optional<std::uint64_t>(112));
  EXPECT_EQ(ours.back().from, 100u + 10 * CopiedTables::kMostStretches);
  // One open at its end stays open when merged.
  CopiedTables more(f_.state->store());
  more.add_stretch({.system = "ours", .from = 1000, .to = std::nullopt});
  for (int at = 0; at < 70; ++at) more.add_stretch({.system = "ours", .from = 2000u + at, .to = 2001u + at});
  const std::vector<CopiedTables::Stretch> after = more.stretches();
  bool open = false;
  for (const CopiedTables::Stretch& stretch : after) open = open || (stretch.system == "ours" && !stretch.to);
  EXPECT_TRUE(open);
}

}  // namespace
}  // namespace cv::app
