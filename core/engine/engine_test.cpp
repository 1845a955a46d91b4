// Default answers of the engine interfaces.
#include "core/engine/engine.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/session_test_util.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

// Only the kind and the two connection calls are defined here, so list_databases() and
// capabilities() come from the base class and can be tested without any server.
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
class BareSession : public testing::UnusedSession {
 public:
  // The flavor goes to the base class, while engine and version are written into the inherited
  // info_. The three are set independently, so a test can pair Flavor::postgres with
  // EngineKind::redshift.
  BareSession(Flavor flavor, EngineKind engine, std::string version) : UnusedSession(flavor) {
    info_.engine = engine;
    info_.version = std::move(version);
  }
  // Answers the queued replies in order, recording each call.
  Result<StatementResult> execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                  std::uint32_t timeout_secs) override {
    // Counted before a reply is looked up, so a statement with no reply queued still shows, and
    // executed == 0 proves that nothing was sent.
    ++executed;
    // Both arguments are copied because sql is only a view of the caller's text, which may be gone
    // by the time a test inspects the call.
    calls.push_back({std::string(sql), std::vector<ParamValue>(params.begin(), params.end()),
                     row_limit, timeout_secs});
    // With no reply left the call answers an error, since front() on an empty vector is undefined.
    if (replies.empty()) return unused<StatementResult>();
    // The reply must be moved out before erase() destroys its slot. Erasing the front makes the
    // next queued reply answer the next statement.
    Result<StatementResult> reply = std::move(replies.front());
    replies.erase(replies.begin());
    return reply;
  }
  // Reports success without ever calling the sink, so a caller sees an empty result.
  Result<void> stream_rows(std::string_view, std::string_view, Params, const RowSink&) override {
    return {};
  }
  Result<void> apply_changes(std::string_view, const PlannedSource&) override { return {}; }

  struct ExecuteCall {
    std::string sql;
    std::vector<ParamValue> params;
    std::uint32_t row_limit = 0;
    std::uint32_t timeout_secs = 0;
  };
  int executed = 0;
  std::vector<ExecuteCall> calls;
  // Holds Results rather than plain values so that a test can queue a failure as well as rows.
  // Queue one entry per statement the tested call is expected to run, in that order.
  std::vector<Result<StatementResult>> replies;
};

TEST(EngineFactoryDefaults, ListDatabasesNamesTheCarriedKind) {
  // Deduction turns the literals into const char*, so names of different lengths still give one
  // pair type, which the braced list needs.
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
  // The capabilities also follow the kind the factory carries, not one fixed set.
  EXPECT_FALSE(FixedFactory(EngineKind::redshift).capabilities().schema_diff);
  EXPECT_TRUE(FixedFactory(EngineKind::greenplum).capabilities().backup);
}

// The defaults decline in different ways that callers must tell apart: an empty optional inside a
// success, a null view pointer, an empty list, or an unsupported error for a setting that cannot
// be applied.
TEST(EngineSessionDefaults, OptionalOperations) {
  BareSession s(Flavor::sqlite, EngineKind::sqlite, "3.40.1");
  auto script = s.run_script("select 1; select 2", 100, 0);
  ASSERT_TRUE(script.has_value());
  // The outer Result is a success and the inner optional is empty, so a session that does not run
  // scripts itself is not reported as a failure.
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

// A tab that names a schema on an engine without one says what to do instead.
TEST(EngineSessionDefaults, AChosenSchemaTheEngineCannotUseNamesTheNextStep) {
  BareSession s(Flavor::mysql, EngineKind::mariadb, "10.11.6-MariaDB");
  auto used = s.use_schema("public");
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(used.error().message, "This connection has no schema to choose for its statements.");
  ASSERT_TRUE(used.error().action.has_value());
  // Only the word "database" is pinned, so the rest of the hint can be reworded without breaking
  // the test.
  EXPECT_NE(used.error().action->find("database"), std::string::npos) << *used.error().action;
}

// Two kinds of refusal are covered: Redis and DynamoDB have no plans at all, while Redshift
// refuses only the measured form and still explains with analyze false.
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
    // A new session per case starts the count at 0, so the check at the end of the loop speaks for
    // this case alone.
    BareSession s(c.flavor, c.engine, c.version);
    auto r = s.explain("select 1", {}, c.analyze, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(r.error().message, c.message);
    // The refusal has to come before any statement is sent; with analyze set, a late one could
    // already have run the user's statement.
    EXPECT_EQ(s.executed, 0);
  }
}

// A result whose rows each hold one text cell per given line.
StatementResult plan_rows(std::vector<CellRow> rows) {
  StatementResult result;
  result.page = ResultPage{{ColumnMeta{"QUERY PLAN", "text", false}}, std::move(rows)};
  return result;
}

// Gives each line a row of its own with a single cell, the shape in which a server returns a text
// plan. Two lines "a" and "b" reach the plan reader as "a\nb".
StatementResult plan_lines(std::initializer_list<const char*> lines) {
  std::vector<CellRow> rows;
  for (const char* line : lines) rows.push_back({Cell::text(line)});
  return plan_rows(std::move(rows));
}

TEST(EngineSessionDefaults, ExplainRunsThePlanStatementAndReadsItsRows) {
  BareSession s(Flavor::postgres, EngineKind::postgres, "PostgreSQL 15.4");
  // The JSON document is cut in two after a comma, so neither row parses alone. The test passes
  // only if the rows are joined before parsing, and the line feed between them is harmless
  // whitespace in JSON.
  s.replies.push_back(plan_lines({R"([{"Plan": {"Node Type": "Result", "Total Cost": 0.01},)",
                                  R"("Planning Time": 0.02, "Execution Time": 0.03}])"}));
  const std::vector<ParamValue> params = {ParamValue("7")};
  // The surrounding blanks and the closing semicolon are there to be removed: " SELECT $1::int; "
  // must follow the EXPLAIN prefix as "SELECT $1::int".
  auto r = s.explain(" SELECT $1::int; ", params, true, 30);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].sql, "EXPLAIN (FORMAT JSON, VERBOSE, ANALYZE, BUFFERS) SELECT $1::int");
  // The parameters travel with the EXPLAIN statement, because its text still contains the $1
  // placeholder.
  EXPECT_EQ(s.calls[0].params, params);
  // The caller passes a time-out but no row limit; the limit of 10000 is set by explain() itself.
  EXPECT_EQ(s.calls[0].row_limit, 10000u);
  EXPECT_EQ(s.calls[0].timeout_secs, 30u);
  EXPECT_EQ(r->plan.label, "Result");
  EXPECT_EQ(r->plan.cost, 0.01);
  EXPECT_TRUE(r->analyzed);
  EXPECT_EQ(r->planning_ms, 0.02);
  EXPECT_EQ(r->execution_ms, 0.03);
}

TEST(EngineSessionDefaults, ExplainJoinsCellsWithTabsAndRowsWithLineFeeds) {
  // A row of only nulls stays as an empty line.
  BareSession s(Flavor::postgres, EngineKind::redshift, "Amazon Redshift 1.0.7");
  // Null cells are skipped, not joined as empty text. The third row therefore gets one tab between
  // "  Filter:" and "x > 1", not two, and the second row, holding nothing but nulls, becomes the
  // empty line between the two line feeds.
  s.replies.push_back(plan_rows({{Cell::text("XN Seq Scan on t  (cost=0.00..1.00 rows=1 width=4)")},
                                 {Cell::null(), Cell::null()},
                                 {Cell::text("  Filter:"), Cell::null(), Cell::text("x > 1")}}));
  auto r = s.explain("SELECT * FROM t", {}, false, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(s.calls.at(0).sql, "EXPLAIN SELECT * FROM t");
  EXPECT_EQ(r->raw, "XN Seq Scan on t  (cost=0.00..1.00 rows=1 width=4)\n\n  Filter:\tx > 1");
  EXPECT_EQ(r->plan.label, "XN Seq Scan");
  // The note loses the leading blanks of its line but keeps the inner tab, whereas raw keeps both.
  EXPECT_EQ(r->plan.props,
            (std::vector<std::pair<std::string, std::string>>{{"note", "Filter:\tx > 1"}}));
  EXPECT_FALSE(r->analyzed);
}

// Each case pairs a session with the exact statement it must send and a small reply in that
// engine's own format. The label shows that the matching reader was used: the text tree loses its
// bullet ("• scan" gives "scan"), and the JSON plans get a root called "query".
TEST(EngineSessionDefaults, ExplainStylesOfTheFamilies) {
  struct Case {
    const char* name;
    Flavor flavor;
    EngineKind engine;
    const char* version;
    bool analyze;
    StatementResult reply;
    const char* sql;
    const char* label;
  };
  const Case cases[] = {
      {"cockroachdb", Flavor::postgres, EngineKind::cockroachdb, "CockroachDB CCL v23.1", true,
       plan_lines({"planning time: 1ms", "• scan", "  table: t@t_pkey"}),
       "EXPLAIN ANALYZE (VERBOSE) SELECT 1", "scan"},
      {"mysql", Flavor::mysql, EngineKind::mysql, "8.0.36", false,
       plan_lines({R"({"query_block": {"select_id": 1}})"}), "EXPLAIN FORMAT=JSON SELECT 1",
       "query"},
      {"mariadb", Flavor::mysql, EngineKind::mariadb, "MariaDB 10.11.6", true,
       plan_lines({R"({"query_block": {"r_loops": 1}})"}), "ANALYZE FORMAT=JSON SELECT 1", "query"},
      {"singlestore", Flavor::mysql, EngineKind::singlestore, "SingleStore 8.5", false,
       plan_lines({R"({"executor": "Project"})"}), "EXPLAIN JSON SELECT 1", "query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BareSession s(c.flavor, c.engine, c.version);
    // The cases are const, so the reply is copied into the queue.
    s.replies.push_back(c.reply);
    auto r = s.explain("SELECT 1", {}, c.analyze, 5);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].sql, c.sql);
    EXPECT_EQ(r->plan.label, c.label);
    EXPECT_EQ(r->analyzed, c.analyze);
  }
}

// A measured MySQL plan arrives as a text tree, not JSON. It is kept whole in raw and the node
// tree stays empty, so a caller has to show raw when the root has no label and no children.
TEST(EngineSessionDefaults, ExplainMySqlMeasuredPlanKeepsTheTextTree) {
  BareSession s(Flavor::mysql, EngineKind::mysql, "8.0.36");
  s.replies.push_back(plan_lines({"-> Table scan on t  (actual time=0.1..0.2 rows=3 loops=1)"}));
  auto r = s.explain("SELECT * FROM t", {}, true, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(s.calls.at(0).sql, "EXPLAIN ANALYZE SELECT * FROM t");
  EXPECT_EQ(r->raw, "-> Table scan on t  (actual time=0.1..0.2 rows=3 loops=1)");
  EXPECT_EQ(r->plan.label, "");
  EXPECT_TRUE(r->plan.children.empty());
}

// Profiling takes two statements on one session: PROFILE runs the user's statement, then SHOW
// PROFILE JSON fetches what was measured. The order of the queued replies mirrors this.
TEST(EngineSessionDefaults, ExplainSingleStoreProfileReadsTheProfile) {
  BareSession s(Flavor::mysql, EngineKind::singlestore, "SingleStore 8.5");
  // Stands for the statement's own rows. They are not part of the plan, which is read from the
  // second reply alone.
  s.replies.push_back(plan_lines({"1"}));
  s.replies.push_back(plan_lines({R"({"executor": "Project", "actual_row_count": {"value": 3}})"}));
  const std::vector<ParamValue> params = {ParamValue(1)};
  auto r = s.explain("SELECT ?", params, true, 9);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0].sql, "PROFILE SELECT ?");
  EXPECT_EQ(s.calls[0].params, params);
  EXPECT_EQ(s.calls[1].sql, "SHOW PROFILE JSON");
  // The second statement has no placeholder, so the parameters must not be sent again. The
  // time-out is passed on to it unchanged.
  EXPECT_TRUE(s.calls[1].params.empty());
  EXPECT_EQ(s.calls[1].row_limit, 10000u);
  EXPECT_EQ(s.calls[1].timeout_secs, 9u);
  EXPECT_EQ(r->plan.label, "query");
  // The object "actual_row_count" becomes a child node, while the plain text value "executor" does
  // not, which leaves exactly one child.
  ASSERT_EQ(r->plan.children.size(), 1u);
  EXPECT_EQ(r->plan.children[0].label, "actual_row_count");
}

TEST(EngineSessionDefaults, ExplainFailuresComeBackUnchanged) {
  {
    BareSession s(Flavor::postgres, EngineKind::postgres, "PostgreSQL 15.4");
    // The server's kind, code and message must all survive, so explain() may not wrap the error in
    // one of its own.
    s.replies.push_back(
        std::unexpected(AppError::syntax("syntax error at or near \"SELEC\"").with_code("42601")));
    auto r = s.explain("SELEC 1", {}, false, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::syntax);
    EXPECT_EQ(r.error().code, "42601");
    EXPECT_EQ(r.error().message, "syntax error at or near \"SELEC\"");
  }
  {
    BareSession s(Flavor::mysql, EngineKind::singlestore, "SingleStore 8.5");
    s.replies.push_back(plan_lines({"1"}));
    // PROFILE succeeds and only the fetch fails. The error of the second statement is the one
    // returned, and both calls are on record.
    s.replies.push_back(std::unexpected(AppError::server("no profile")));
    auto r = s.explain("SELECT 1", {}, true, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no profile");
    EXPECT_EQ(s.calls.size(), 2u);
  }
  {
    // A statement without rows gives an empty text, which is no JSON plan.
    BareSession s(Flavor::postgres, EngineKind::postgres, "PostgreSQL 15.4");
    // The statement itself succeeds here, so the failure comes from reading the plan and has kind
    // internal rather than a server or syntax kind.
    s.replies.push_back(StatementResult{});
    auto r = s.explain("SELECT 1", {}, false, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::internal);
    // Only the prefix is pinned; the whole message is printed on a mismatch.
    EXPECT_TRUE(r.error().message.starts_with("unreadable plan: ")) << r.error().message;
  }
}

// The names are matched in full: "CockroachD" and "Amazon Redshif" are one letter short and fall
// back to the plain postgres style. Within the mysql flavor a bare number such as "8.0.36" means
// mysql itself, and a flavor without a style gives nullopt.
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

// The first argument is the expected count and the second the matched one. Without an expectation
// a count of 7 passes; expecting 1 and matching 0 fails as a constraint error.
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
  // Sets only the database and the name, so the "table" kind and the null schema in the expected
  // text are the defaults of ObjectRef.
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
  // The whole text is compared, which pins the key order and the compact form. Unset actions and
  // schemas must appear as null rather than be left out.
  EXPECT_EQ(json::to_json(fk),
            R"({"name":"fk","source":{"kind":"table","database":"d","schema":null,"name":"a"},)"
            R"("columns":["b_id"],"target":{"kind":"table","database":"d","schema":null,)"
            R"("name":"b"},"target_columns":["id"],"on_update":null,"on_delete":null})");
}

}  // namespace
}  // namespace cv
