// Default answers of the engine interfaces.
#include "core/engine/engine.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

class FixedFactory : public EngineFactory {
 public:
  explicit FixedFactory(EngineKind kind) : kind_(kind) {}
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

// A session that answers only what the defaults read: its flavor and version.
class BareSession : public EngineSession {
 public:
  BareSession(Flavor flavor, EngineKind engine, std::string version)
      : dialect_(dialect_for_flavor(flavor)) {
    info_.engine = engine;
    info_.version = std::move(version);
  }
  const ServerInfo& server_info() const override { return info_; }
  const SqlDialect& dialect() const override { return dialect_; }
  Result<std::vector<ObjectNode>> list_children(const std::optional<ObjectRef>&) override {
    return unused<std::vector<ObjectNode>>();
  }
  Result<std::vector<ObjectNode>> search_objects(std::string_view, std::uint32_t) override {
    return unused<std::vector<ObjectNode>>();
  }
  Result<StatementResult> execute(std::string_view, Params, std::uint32_t,
                                  std::uint32_t) override {
    ++executed;
    return unused<StatementResult>();
  }
  Result<RowsPage> fetch_more(std::uint32_t) override { return unused<RowsPage>(); }
  Result<void> cancel() override { return {}; }
  Result<TableStructure> describe_object(const ObjectRef&) override {
    return unused<TableStructure>();
  }
  Result<std::string> object_definition(const ObjectRef&) override {
    return unused<std::string>();
  }
  Result<ObjectDependencies> object_dependencies(const ObjectRef&) override {
    return unused<ObjectDependencies>();
  }
  Result<SchemaModel> schema_model(const std::optional<std::string>&,
                                   const std::optional<std::string>&) override {
    return unused<SchemaModel>();
  }
  Result<ResultPage> query_page(std::string_view, std::string_view, Params,
                                const CellLimits&) override {
    return unused<ResultPage>();
  }
  Result<void> stream_rows(std::string_view, std::string_view, Params, const RowSink&) override {
    return {};
  }
  Result<ObjectSummary> object_summary(const ObjectRef&) override {
    return unused<ObjectSummary>();
  }
  Result<void> apply_changes(std::string_view, const PlannedSource&) override { return {}; }
  Result<void> close() override { return {}; }

  int executed = 0;

 private:
  template <class T>
  static Result<T> unused() {
    return std::unexpected(AppError::internal("not used"));
  }
  ServerInfo info_;
  const SqlDialect& dialect_;
};

TEST(EngineFactoryDefaults, ListDatabasesNamesTheCarriedKind) {
  for (auto [kind, name] : {std::pair{EngineKind::postgres, "PostgreSQL"},
                            std::pair{EngineKind::mariadb, "MariaDB"},
                            std::pair{EngineKind::redshift, "Amazon Redshift"}}) {
    SCOPED_TRACE(name);
    auto r = FixedFactory(kind).list_databases(ConnectRequest{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(r.error().message, std::string(name) + " has no database list to choose from.");
    EXPECT_FALSE(r.error().action.has_value());
  }
  EXPECT_FALSE(FixedFactory(EngineKind::redshift).capabilities().schema_diff);
  EXPECT_TRUE(FixedFactory(EngineKind::greenplum).capabilities().backup);
}

TEST(EngineSessionDefaults, OptionalOperations) {
  BareSession s(Flavor::sqlite, EngineKind::sqlite, "3.40.1");
  auto script = s.run_script("select 1; select 2", 100, 0);
  ASSERT_TRUE(script.has_value());
  EXPECT_FALSE(script->has_value());
  EXPECT_EQ(s.monitor(), nullptr);
  EXPECT_EQ(s.user_admin(), nullptr);
  EXPECT_EQ(s.documents(), nullptr);
  EXPECT_EQ(s.key_browser(), nullptr);
  EXPECT_EQ(s.file_backup(), nullptr);
  EXPECT_TRUE(s.session_options().empty());
  auto roles = s.key_roles(ObjectRef{});
  ASSERT_TRUE(roles.has_value());
  EXPECT_TRUE(roles->empty());
  auto set = s.set_session_option("consistency", json::Value("ONE"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(set.error().message, "This connection has no setting `consistency`.");
}

TEST(EngineSessionDefaults, ExplainRefusesBeforeRunningAnything) {
  struct Case {
    const char* name;
    Flavor flavor;
    EngineKind engine;
    const char* version;
    bool analyze;
    const char* message;
  };
  const Case cases[] = {
      {"redis", Flavor::redis, EngineKind::redis, "7.0.11", false,
       "Query plans are not available for this engine."},
      {"dynamodb", Flavor::partiql, EngineKind::dynamodb, "", true,
       "Query plans are not available for this engine."},
      {"redshift analyze", Flavor::postgres, EngineKind::redshift,
       "Amazon Redshift 1.0.7", true,
       "Amazon Redshift cannot run a statement to measure its plan (no EXPLAIN ANALYZE); "
       "Explain shows the estimated plan."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BareSession s(c.flavor, c.engine, c.version);
    auto r = s.explain("select 1", {}, c.analyze, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(s.executed, 0);
  }
}

TEST(ExplainStyle, ChosenFromTheVersionText) {
  struct Case {
    Flavor flavor;
    const char* version;
    std::optional<ExplainStyle> style;
  };
  const Case cases[] = {
      {Flavor::postgres, "PostgreSQL 15.4", ExplainStyle::postgres},
      {Flavor::postgres, "CockroachDB CCL v23.1", ExplainStyle::cockroachdb},
      {Flavor::postgres, "CockroachD", ExplainStyle::postgres},
      {Flavor::postgres, "Amazon Redshift 1.0", ExplainStyle::redshift},
      {Flavor::postgres, "Amazon Redshif", ExplainStyle::postgres},
      {Flavor::mysql, "8.0.36", ExplainStyle::mysql},
      {Flavor::mysql, "MariaDB 10.11.6", ExplainStyle::mariadb},
      {Flavor::mysql, "SingleStore 8.5", ExplainStyle::singlestore},
      {Flavor::sqlite, "3.40", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(explain_style_for(c.flavor, c.version), c.style);
  }
}

TEST(CheckRowsMatched, FailsOnlyOnAGivenDifferentCount) {
  EXPECT_TRUE(check_rows_matched(std::nullopt, 7).has_value());
  EXPECT_TRUE(check_rows_matched(1, 1).has_value());
  auto r = check_rows_matched(1, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::constraint);
  EXPECT_EQ(r.error().message,
            "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been "
            "changed or deleted by someone else.");
  EXPECT_FALSE(r.error().code.has_value());
}

TEST(ResultRecords, ForeignKeysWriteNullActions) {
  auto table = [](std::string name) {
    ObjectRef ref;
    ref.database = "d";
    ref.name = std::move(name);
    return ref;
  };
  ForeignKeyInfo fk;
  fk.name = "fk";
  fk.source = table("a");
  fk.columns = {"b_id"};
  fk.target = table("b");
  fk.target_columns = {"id"};
  EXPECT_EQ(json::to_json(fk),
            R"({"name":"fk","source":{"kind":"table","database":"d","schema":null,"name":"a"},)"
            R"("columns":["b_id"],"target":{"kind":"table","database":"d","schema":null,)"
            R"("name":"b"},"target_columns":["id"],"on_update":null,"on_delete":null})");
}

}  // namespace
}  // namespace cv
