// The engine registry table and its lookups.
#include "app/state/engine_registry.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/catalogue.hpp"
#include "core/engine/engine.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

// The order is pinned here as well as the content. The static_assert beside the table checks only
// its length, so a kind listed twice in place of another would still compile and is caught by this
// comparison. Lookups don't depend on the order, because build_engine_registry places each factory
// by its kind's value.
TEST(EngineRegistryTable, ListsEveryKindOnceInRegistrationOrder) {
  const EngineKind expected[] = {
      EngineKind::postgres,      EngineKind::cockroachdb, EngineKind::redshift,
      EngineKind::greenplum,     EngineKind::sqlserver,   EngineKind::oracle,
      EngineKind::clickhouse,    EngineKind::duckdb,      EngineKind::sqlite,
      EngineKind::libsql,        EngineKind::d1,          EngineKind::snowflake,
      EngineKind::bigquery,      EngineKind::vertica,     EngineKind::mongodb,
      EngineKind::dynamodb,      EngineKind::redis,       EngineKind::valkey,
      EngineKind::dragonfly,     EngineKind::cassandra,   EngineKind::scylladb,
      EngineKind::elasticsearch, EngineKind::neo4j,       EngineKind::mysql,
      EngineKind::mariadb,       EngineKind::singlestore,
  };
  auto lines = engine_registry_lines();
  // This must stop the test on a mismatch: the loop below is bounded by the table's length but
  // also indexes `expected`, so a longer table would read past its end.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, expected[i]) << "line " << i;
  }
}

// Each kind answers its own factory or, while its engine is not built in,
// the same refusal through the lookup.
TEST(BuildEngineRegistry, EveryKindAnswersItsFactoryOrNotAvailable) {
  const EngineRegistry registry = build_engine_registry();
  for (const EngineRegistryLine& line : engine_registry_lines()) {
    SCOPED_TRACE(engine_kind_name(line.kind));
    auto factory = find_engine_factory(registry, line.kind);
    EXPECT_EQ(registry.available(line.kind), line.make != nullptr);
    if (line.make) {
      ASSERT_TRUE(factory.has_value());
      // Catches a family maker that ignores its argument: make_mysql_factory serves three kinds,
      // and the mariadb line must yield a factory that answers mariadb.
      EXPECT_EQ((*factory)->kind(), line.kind);
    } else {
      ASSERT_FALSE(factory.has_value());
      EXPECT_EQ(factory.error(), AppError::unsupported(std::string(engine_display_name(line.kind)) +
                                                       " is not available in this build yet."));
    }
  }
}

// Every factory declares the flags the catalogue gives its kind, so a flag
// switched off (or on) in one engine's factory cannot drift unnoticed.
TEST(BuildEngineRegistry, EveryFactoryDeclaresTheCatalogueFlags) {
  const EngineRegistry registry = build_engine_registry();
  for (const EngineRegistryLine& line : engine_registry_lines()) {
    SCOPED_TRACE(engine_kind_name(line.kind));
    auto factory = find_engine_factory(registry, line.kind);
    // Stricter than the test above: a line without a maker fails here, since there is no factory
    // to ask for its flags.
    ASSERT_TRUE(factory.has_value());
    const Capabilities expected = capabilities_for(line.kind);
    // Compared as JSON text, so a mismatch prints both sets of flags.
    EXPECT_EQ(json::to_json((*factory)->capabilities()), json::to_json(expected));
  }
}

TEST(BuildEngineRegistry, NamesTheEngineInTheRefusal) {
  // Value-initialising the array leaves every slot null, so the refusal is reached whatever the
  // real table builds in.
  const EngineRegistry registry(EngineRegistry::Factories{});
  auto redshift = registry.find(EngineKind::redshift);
  ASSERT_FALSE(redshift.has_value());
  EXPECT_EQ(redshift.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(redshift.error().message, "Amazon Redshift is not available in this build yet.");
}

class FamilyFactory : public EngineFactory {
 public:
  explicit FamilyFactory(EngineKind kind) : kind_(kind) {}
  EngineKind kind() const override { return kind_; }
  Result<ServerInfo> test_connection(const ConnectRequest&) const override {
    return std::unexpected(AppError::internal("not used"));
  }
  Result<std::shared_ptr<EngineSession>> connect(const ConnectRequest&) const override {
    return std::unexpected(AppError::internal("not used"));
  }

 private:
  EngineKind kind_;
};

TEST(EngineRegistry, AFamilyServesEachKindWithItsOwnValue) {
  // Slots not filled below stay null, which the postgres lookup at the end relies on.
  EngineRegistry::Factories factories;
  for (EngineKind kind : {EngineKind::mysql, EngineKind::mariadb, EngineKind::singlestore}) {
    factories[static_cast<std::size_t>(kind)] = std::make_shared<FamilyFactory>(kind);
  }
  const EngineRegistry registry(std::move(factories));
  auto mysql = registry.find(EngineKind::mysql);
  auto mariadb = registry.find(EngineKind::mariadb);
  ASSERT_TRUE(mysql.has_value());
  ASSERT_TRUE(mariadb.has_value());
  // One class serves the family, but each kind has its own instance; a shared one could report
  // only a single kind.
  EXPECT_NE(mysql->get(), mariadb->get());
  EXPECT_EQ((*mariadb)->kind(), EngineKind::mariadb);
  EXPECT_NE(dynamic_cast<FamilyFactory*>(mariadb->get()), nullptr);
  EXPECT_FALSE(registry.find(EngineKind::postgres).has_value());
}

}  // namespace
}  // namespace cv::app
