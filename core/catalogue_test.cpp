// The engine catalogue, the factories' feature flags and the engine name
// tables with their JSON forms.
#include "core/catalogue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

// Checks the catalogue through its public functions in two ways: sweeps that visit whole
// enumerations, and small case tables with hand-written expected values. The sweeps over kinds
// walk kAllKinds, while those over flavors, groups and priorities cast a counter to the
// enumeration. JSON is checked both as exact text and by writing, parsing and reading a value back
// through parsed(). SCOPED_TRACE names the current row or kind, so a failure inside a loop can be
// placed. A new kind has to be added to kAllKinds by hand to take part in the sweeps.
constexpr EngineKind kAllKinds[] = {
    EngineKind::postgres,      EngineKind::mysql,
    EngineKind::mariadb,       EngineKind::singlestore,
    EngineKind::sqlite,        EngineKind::sqlserver,
    EngineKind::oracle,        EngineKind::cockroachdb,
    EngineKind::redshift,      EngineKind::greenplum,
    EngineKind::clickhouse,    EngineKind::duckdb,
    EngineKind::snowflake,     EngineKind::bigquery,
    EngineKind::vertica,       EngineKind::redis,
    EngineKind::valkey,        EngineKind::dragonfly,
    EngineKind::mongodb,       EngineKind::dynamodb,
    EngineKind::cassandra,     EngineKind::scylladb,
    EngineKind::elasticsearch, EngineKind::neo4j,
    EngineKind::libsql,        EngineKind::d1,
};

// Writes `v` as JSON text and parses that text again, so a caller's read_json sees what a real
// reader of the output would. A parse failure is recorded with EXPECT because ASSERT can't be used
// in a function that returns a value; the empty Value then lets the caller carry on.
template <class T>
json::Value parsed(const T& v) {
  auto doc = json::parse(json::to_json(v));
  EXPECT_TRUE(doc.has_value());
  return doc ? *doc : json::Value();
}

TEST(EngineCatalogue, RowIDescribesKindI) {
  for (std::size_t i = 0; i < engine_catalogue().size(); ++i) {
    const EngineInfo& row = engine_catalogue()[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<std::size_t>(row.engine), i);
    // Compares addresses, not contents: engine_info must hand out the table's own row, so a
    // reference to it stays valid for the whole process.
    EXPECT_EQ(&engine_info(row.engine), &row);
    EXPECT_EQ(engine_display_name(row.engine), row.name);
    // size() counts bytes, so a badge needs two ASCII characters; one accented letter in UTF-8
    // would already use up both.
    EXPECT_EQ(row.mark.size(), 2u);
    EXPECT_LT(row.hue, 360);
  }
}

TEST(EngineCatalogue, DisplayNamesForMessages) {
  EXPECT_EQ(engine_display_name(EngineKind::redshift), "Amazon Redshift");
  EXPECT_EQ(engine_display_name(EngineKind::sqlserver), "SQL Server");
  EXPECT_EQ(engine_display_name(EngineKind::d1), "Cloudflare D1");
  EXPECT_EQ(engine_display_name(EngineKind::libsql), "libSQL");
}

// Ports that are easy to get wrong: Neo4j's HTTP query API, the engines
// without one and the HTTPS services.
TEST(EngineCatalogue, DefaultPorts) {
  struct Case {
    EngineKind kind;
    std::optional<std::uint16_t> port;
    const char* json;
  };
  // Each port is given twice, as the value in the row and as the text expected in JSON, because an
  // absent port has to come out as null and not as 0 or a missing key.
  const Case cases[] = {
      {EngineKind::neo4j, 7474, "7474"},          {EngineKind::sqlite, std::nullopt, "null"},
      {EngineKind::duckdb, std::nullopt, "null"}, {EngineKind::bigquery, std::nullopt, "null"},
      {EngineKind::snowflake, 443, "443"},        {EngineKind::dynamodb, 443, "443"},
      {EngineKind::libsql, 443, "443"},           {EngineKind::d1, 443, "443"},
      {EngineKind::cockroachdb, 26257, "26257"},  {EngineKind::clickhouse, 8123, "8123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(engine_kind_name(c.kind));
    EXPECT_EQ(engine_info(c.kind).default_port, c.port);
    std::string text = json::to_json(engine_info(c.kind));
    // The trailing ,"summary" marks where the number ends. Without it a search for 443 would also
    // accept 4430; with it the port must match whole and stand directly before the summary.
    EXPECT_NE(text.find(std::string("\"default_port\":") + c.json + ",\"summary\""),
              std::string::npos)
        << text;
  }
}

TEST(EngineCatalogue, RowJsonHasItsKeysInOrder) {
  EXPECT_EQ(
      json::to_json(engine_info(EngineKind::postgres)),
      "{\"engine\":\"postgres\",\"name\":\"PostgreSQL\",\"mark\":\"Pg\",\"hue\":250,"
      "\"group\":\"relational\",\"language\":\"SQL\",\"default_port\":5432,"
      "\"summary\":\"5432 · SQL · v12–17\","
      "\"versions\":\"Versions 12–17 · also Timescale, Supabase, Neon\",\"priority\":\"MVP\"}");
  // Hue 0 is a real value and is written as such.
  EXPECT_EQ(json::to_json(engine_info(EngineKind::sqlserver)),
            "{\"engine\":\"sqlserver\",\"name\":\"SQL Server\",\"mark\":\"Ms\",\"hue\":0,"
            "\"group\":\"relational\",\"language\":\"T-SQL\",\"default_port\":1433,"
            "\"summary\":\"1433 · T-SQL · 2017–2022\",\"versions\":\"2017–2022\","
            "\"priority\":\"P1\"}");
}

TEST(EngineCatalogue, RowMembersNestInACallersObject) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_engine_info_members(w, engine_info(EngineKind::duckdb));
  // A member added after the ten must get its comma from the writer, which shows that
  // write_engine_info_members leaves the object open and in a state the caller can continue from.
  w.field("available", true);
  w.end_object();
  EXPECT_EQ(out,
            "{\"engine\":\"duckdb\",\"name\":\"DuckDB\",\"mark\":\"Dk\",\"hue\":85,"
            "\"group\":\"analytical\",\"language\":\"SQL\",\"default_port\":null,"
            "\"summary\":\"local file · SQL\",\"versions\":\"Local files, Parquet and CSV\","
            "\"priority\":\"P2\",\"available\":true}");
}

TEST(FlavorForKind, FamiliesShareTheirLanguage) {
  struct Case {
    EngineKind kind;
    Flavor flavor;
  };
  const Case cases[] = {
      {EngineKind::postgres, Flavor::postgres},
      {EngineKind::cockroachdb, Flavor::postgres},
      {EngineKind::redshift, Flavor::postgres},
      {EngineKind::greenplum, Flavor::postgres},
      {EngineKind::mysql, Flavor::mysql},
      {EngineKind::mariadb, Flavor::mysql},
      {EngineKind::singlestore, Flavor::mysql},
      {EngineKind::sqlite, Flavor::sqlite},
      {EngineKind::libsql, Flavor::sqlite},
      {EngineKind::d1, Flavor::sqlite},
      {EngineKind::redis, Flavor::redis},
      {EngineKind::valkey, Flavor::redis},
      {EngineKind::dragonfly, Flavor::redis},
      {EngineKind::cassandra, Flavor::cql},
      {EngineKind::scylladb, Flavor::cql},
      {EngineKind::dynamodb, Flavor::partiql},
      {EngineKind::elasticsearch, Flavor::query_dsl},
      {EngineKind::neo4j, Flavor::cypher},
      {EngineKind::sqlserver, Flavor::sqlserver},
      {EngineKind::oracle, Flavor::oracle},
      {EngineKind::clickhouse, Flavor::clickhouse},
      {EngineKind::duckdb, Flavor::duckdb},
      {EngineKind::snowflake, Flavor::snowflake},
      {EngineKind::bigquery, Flavor::bigquery},
      {EngineKind::vertica, Flavor::vertica},
      {EngineKind::mongodb, Flavor::mongodb},
  };
  // Stops the build when a kind is added without a row here. Only the number of rows is compared,
  // so a kind listed twice in place of another would not be noticed.
  static_assert(std::size(cases) == kEngineKindCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(engine_kind_name(c.kind));
    EXPECT_EQ(flavor_for_kind(c.kind), c.flavor);
  }
}

TEST(Capabilities, PostgresFamilyMembersDiffer) {
  // The thirteen values fill the flags in declaration order. A flag added at the end of
  // Capabilities would stay false here, and the comparisons below would then fail for a kind that
  // sets it.
  Capabilities all{true, true, true, true, true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(capabilities_for(EngineKind::postgres), all);
  EXPECT_EQ(capabilities_for(EngineKind::greenplum), all);

  Capabilities cockroach = capabilities_for(EngineKind::cockroachdb);
  EXPECT_TRUE(cockroach.schema_diff);
  EXPECT_FALSE(cockroach.backup);

  Capabilities redshift = capabilities_for(EngineKind::redshift);
  EXPECT_FALSE(redshift.schema_diff);
  EXPECT_FALSE(redshift.backup);
  // Only the two computed flags vary within the family.
  redshift.schema_diff = redshift.backup = true;
  // With the two computed flags forced to true, equality proves that the other eleven are all set
  // for redshift as well.
  EXPECT_EQ(redshift, all);
}

TEST(Capabilities, OtherFamiliesShareOneRecord) {
  const std::vector<std::vector<EngineKind>> families = {
      {EngineKind::mysql, EngineKind::mariadb, EngineKind::singlestore},
      {EngineKind::redis, EngineKind::valkey, EngineKind::dragonfly},
      {EngineKind::cassandra, EngineKind::scylladb},
  };
  for (const auto& family : families) {
    for (EngineKind member : family) {
      SCOPED_TRACE(engine_kind_name(member));
      EXPECT_EQ(capabilities_for(member), capabilities_for(family.front()));
    }
  }
  // Distinct families do differ, so the comparison above is not vacuous.
  EXPECT_NE(capabilities_for(EngineKind::mysql), capabilities_for(EngineKind::redis));
  EXPECT_NE(capabilities_for(EngineKind::redis), capabilities_for(EngineKind::cassandra));
}

// Flags that only a few engines lack, checked across all 26 kinds.
TEST(Capabilities, RareGapsFallOnTheRightEngines) {
  for (EngineKind kind : kAllKinds) {
    SCOPED_TRACE(engine_kind_name(kind));
    const Capabilities caps = capabilities_for(kind);
    EXPECT_TRUE(caps.explorer && caps.query_editor && caps.import_export && caps.cancel);
    // The right-hand side is the expected flag itself, so the check works in both directions: for
    // neo4j it is false and grid_edit must be off, for every kind not named it is true and
    // grid_edit must be on.
    EXPECT_EQ(caps.grid_edit, kind != EngineKind::clickhouse && kind != EngineKind::neo4j);
    EXPECT_EQ(caps.explain, kind != EngineKind::redis && kind != EngineKind::valkey &&
                                kind != EngineKind::dragonfly && kind != EngineKind::dynamodb);
    // The engines whose sessions have no activity monitor.
    EXPECT_EQ(caps.monitoring, kind != EngineKind::sqlite && kind != EngineKind::snowflake &&
                                   kind != EngineKind::dynamodb && kind != EngineKind::libsql &&
                                   kind != EngineKind::d1);
  }
}

TEST(Capabilities, FixedRecordsOfSingleEngineFactories) {
  struct Case {
    EngineKind kind;
    const char* json;
  };
  const Case cases[] = {
      {EngineKind::clickhouse,
       "{\"explorer\":true,\"query_editor\":true,\"grid_edit\":false,\"import_export\":true,"
       "\"cancel\":true,\"ddl\":true,\"schemas\":false,\"materialized_views\":true,"
       "\"explain\":true,\"monitoring\":true,\"transactions\":false,\"schema_diff\":true,"
       "\"backup\":false}"},
      {EngineKind::mongodb,
       "{\"explorer\":true,\"query_editor\":true,\"grid_edit\":true,\"import_export\":true,"
       "\"cancel\":true,\"ddl\":false,\"schemas\":false,\"materialized_views\":false,"
       "\"explain\":true,\"monitoring\":true,\"transactions\":true,\"schema_diff\":false,"
       "\"backup\":true}"},
      {EngineKind::d1,
       "{\"explorer\":true,\"query_editor\":true,\"grid_edit\":true,\"import_export\":true,"
       "\"cancel\":true,\"ddl\":true,\"schemas\":false,\"materialized_views\":false,"
       "\"explain\":true,\"monitoring\":false,\"transactions\":false,\"schema_diff\":true,"
       "\"backup\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(engine_kind_name(c.kind));
    // Comparing text covers all 13 flags, their key names and their order at once, including flags
    // the sweep above doesn't look at, such as ddl and backup.
    EXPECT_EQ(json::to_json(capabilities_for(c.kind)), c.json);
  }
}

TEST(Capabilities, JsonRoundTripForEveryKind) {
  for (EngineKind kind : kAllKinds) {
    SCOPED_TRACE(engine_kind_name(kind));
    Capabilities back;
    // ASSERT leaves the whole test, not just this turn of the loop, so after a failed read the
    // remaining kinds are not tried and `back` is never compared half-read.
    ASSERT_TRUE(read_json(parsed(capabilities_for(kind)), back).has_value());
    EXPECT_EQ(back, capabilities_for(kind));
  }
}

TEST(Capabilities, ReadingRequiresEveryFlag) {
  // Twelve of the thirteen flags, with only `backup` left out, so the error can name just one
  // field.
  auto doc = json::parse(
      "{\"explorer\":true,\"query_editor\":true,\"grid_edit\":true,\"import_export\":true,"
      "\"cancel\":true,\"ddl\":true,\"schemas\":true,\"materialized_views\":true,"
      "\"explain\":true,\"monitoring\":true,\"transactions\":true,\"schema_diff\":true}");
  ASSERT_TRUE(doc.has_value());
  Capabilities caps;
  auto st = read_json(*doc, caps);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "missing field `backup`");
  // Every flag in the input is true and every default is false, so a reader that stored even one
  // flag before failing would show up here.
  EXPECT_EQ(caps, Capabilities{});
}

TEST(EngineNames, EveryEnumeratorRoundTrips) {
  for (EngineKind kind : kAllKinds) {
    SCOPED_TRACE(engine_kind_name(kind));
    EXPECT_EQ(engine_kind_from_name(engine_kind_name(kind)), kind);
    // Starting from a fixed enumerator means a reader that reports success without storing
    // anything is caught for every kind but postgres.
    EngineKind back = EngineKind::postgres;
    ASSERT_TRUE(read_json(parsed(kind), back).has_value());
    EXPECT_EQ(back, kind);
  }
  // Casting the counter relies on the enumerators running from 0 to the count minus 1 without
  // gaps, the same rule that lets the name tables be indexed by value. The two loops below depend
  // on it too.
  for (int i = 0; i < kFlavorCount; ++i) {
    auto flavor = static_cast<Flavor>(i);
    SCOPED_TRACE(flavor_name(flavor));
    Flavor back = Flavor::postgres;
    ASSERT_TRUE(read_json(parsed(flavor), back).has_value());
    EXPECT_EQ(back, flavor);
  }
  for (int i = 0; i < kEngineGroupCount; ++i) {
    auto group = static_cast<EngineGroup>(i);
    SCOPED_TRACE(engine_group_name(group));
    EngineGroup back = EngineGroup::relational;
    ASSERT_TRUE(read_json(parsed(group), back).has_value());
    EXPECT_EQ(back, group);
  }
  for (int i = 0; i < kEnginePriorityCount; ++i) {
    auto priority = static_cast<EnginePriority>(i);
    SCOPED_TRACE(engine_priority_name(priority));
    EnginePriority back = EnginePriority::mvp;
    ASSERT_TRUE(read_json(parsed(priority), back).has_value());
    EXPECT_EQ(back, priority);
  }
}

TEST(EngineNames, WireNames) {
  // A round trip passes with any spelling that writer and reader share, so it can't notice a
  // renamed enumerator. These literals can: they hold the texts that other programs and stored
  // data would see.
  EXPECT_EQ(json::to_json(EngineKind::d1), "\"d1\"");
  EXPECT_EQ(json::to_json(EngineKind::sqlserver), "\"sqlserver\"");
  EXPECT_EQ(json::to_json(Flavor::query_dsl), "\"query_dsl\"");
  EXPECT_EQ(json::to_json(Flavor::partiql), "\"partiql\"");
  EXPECT_EQ(json::to_json(EngineGroup::search_graph), "\"search_graph\"");
  EXPECT_EQ(json::to_json(EnginePriority::mvp), "\"MVP\"");
  EXPECT_EQ(json::to_json(EnginePriority::p2), "\"P2\"");
}

TEST(EngineNames, NamesAreMatchedExactly) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Covers a wrong case, a name outside the table and a wrong JSON type. The integer 3 is the
  // underlying value of p2, yet it must be refused, since only names are accepted.
  const Case cases[] = {
      {"\"mvp\"", "unknown variant `mvp`, expected one of `MVP`, `P0`, `P1`, `P2`"},
      {"\"P3\"", "unknown variant `P3`, expected one of `MVP`, `P0`, `P1`, `P2`"},
      {"3", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc.has_value());
    // None of the inputs means p0, so finding it unchanged afterwards shows that a failed read
    // leaves the target alone.
    EnginePriority out = EnginePriority::p0;
    auto st = read_json(*doc, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(out, EnginePriority::p0);
  }
  // The lookups accept wire names only: neither a capital letter, nor a longer form of the name,
  // nor a hyphen in place of the underscore is forgiven.
  EXPECT_EQ(engine_kind_from_name("Postgres"), std::nullopt);
  EXPECT_EQ(engine_kind_from_name("postgresql"), std::nullopt);
  EXPECT_EQ(flavor_from_name("QUERY_DSL"), std::nullopt);
  EXPECT_EQ(engine_group_from_name("key-value"), std::nullopt);
  EXPECT_EQ(engine_priority_from_name("p0"), std::nullopt);

  auto doc = json::parse("\"Postgres\"");
  ASSERT_TRUE(doc.has_value());
  EngineKind kind = EngineKind::mysql;
  auto st = read_json(*doc, kind);
  ASSERT_FALSE(st.has_value());
  // The message lists all 26 names in enumerator order, so adding a kind changes this text as
  // well.
  EXPECT_EQ(st.error().message,
            "unknown variant `Postgres`, expected one of `postgres`, `mysql`, `mariadb`, "
            "`singlestore`, `sqlite`, `sqlserver`, `oracle`, `cockroachdb`, `redshift`, "
            "`greenplum`, `clickhouse`, `duckdb`, `snowflake`, `bigquery`, `vertica`, `redis`, "
            "`valkey`, `dragonfly`, `mongodb`, `dynamodb`, `cassandra`, `scylladb`, "
            "`elasticsearch`, `neo4j`, `libsql`, `d1`");
}

}  // namespace
}  // namespace cv
