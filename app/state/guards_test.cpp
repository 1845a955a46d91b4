// The write guard, the answer check and the process-kill question.
#include "app/state/guards.hpp"

#include <gtest/gtest.h>

#include "app/commands/query_support.hpp"
#include "core/records/connection.hpp"
#include "core/records/settings.hpp"
#include "core/sql/split_statements.hpp"

namespace cv::app {
namespace {

// Calls the write guard, the answer check and the kill question directly with small inputs. The
// two builders supply a connection called Billing DB and a pair of settings; the tests add the
// findings and the user's answer. Two tests start one step earlier and run request text through
// analyze_statements and statement_danger_reasons, so a change in that analysis shows up here as a
// changed decision or reason. Titles, reasons and errors are compared word for word, so rewording
// one means changing it here too.
SavedConnection connection(Environment environment, bool read_only = false) {
  SavedConnection c;
  c.id = "c1";
  c.name = "Billing DB";
  c.environment = environment;
  c.config.read_only = read_only;
  return c;
}

// Both parameters are plain bools, so swapped arguments still compile: the destructive switch
// comes first, the production one second.
Settings settings(bool confirm_destructive, bool confirm_production_writes) {
  Settings s;
  s.confirm_destructive = confirm_destructive;
  s.confirm_production_writes = confirm_production_writes;
  return s;
}

// Acknowledged with no name typed. That is enough where no name is required; where one is, the
// answer is refused, as the "no name typed" row further down shows.
const Confirmation kAcknowledged{true, std::nullopt};
// Holds the name set in connection(), so the two change together. The guard adds this line only
// while confirm_production_writes is on.
const std::string kProductionLine = "This changes data on the production connection Billing DB.";

TEST(RequireWriteConfirmation, ReadOnlyConnectionsRefuseEveryWrite) {
  const SavedConnection read_only = connection(Environment::local, true);
  // The second answer is the strongest a user can give, acknowledged and with the right name, and
  // it gets the same error as no answer at all.
  for (const std::optional<Confirmation>& answer :
       {std::optional<Confirmation>{},
        std::optional<Confirmation>{Confirmation{true, "Billing DB"}}}) {
    auto r = require_write_confirmation(read_only, settings(true, true), {true, {}}, answer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              AppError::permission("Billing DB is a read-only connection.")
                  .with_action("Edit the connection and turn off Read-only to make changes."));
  }
  // With writes false and no reasons the read-only flag has nothing to refuse, so reading needs no
  // answer.
  auto read =
      require_write_confirmation(read_only, settings(true, true), {false, {}}, std::nullopt);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->proceed());
}

// When the guard asks, and what it asks; no confirmation comes with these calls.
TEST(RequireWriteConfirmation, AsksForDestructiveAndProductionWrites) {
  struct Case {
    const char* name;
    Environment environment;
    bool confirm_destructive;
    bool confirm_production_writes;
    WriteCheck check;
    std::optional<ConfirmRequest> expected;  // none: proceeds
  };
  const std::vector<std::string> drop = {"DROP TABLE removes the table and its data."};
  // The rows separate what the settings decide from what production decides. On production a
  // destructive write asks even with both switches off, and wants the name typed; on staging it
  // asks through confirm_destructive, without a name. With both switches on there is still one
  // question, the destructive one, with the production line after the given reasons. The last row
  // has writes false: a reason alone is enough to ask.
  const Case cases[] = {
      {"plain write on local", Environment::local, true, true, {true, {}}, std::nullopt},
      {"destructive on local with both settings off",
       Environment::local,
       false,
       false,
       {true, drop},
       std::nullopt},
      {"destructive on staging",
       Environment::staging,
       true,
       false,
       {true, drop},
       ConfirmRequest{"Run a destructive statement?", drop, std::nullopt, true, "Billing DB",
                      Environment::staging}},
      {"destructive on production with both settings off",
       Environment::production,
       false,
       false,
       {true, drop},
       ConfirmRequest{"Run a destructive statement?", drop, "Billing DB", true, "Billing DB",
                      Environment::production}},
      {"destructive on production with both settings on",
       Environment::production,
       true,
       true,
       {true, drop},
       ConfirmRequest{"Run a destructive statement?",
                      {drop[0], kProductionLine},
                      "Billing DB",
                      true,
                      "Billing DB",
                      Environment::production}},
      {"write on production",
       Environment::production,
       false,
       true,
       {true, {}},
       ConfirmRequest{"Write to production?",
                      {kProductionLine},
                      std::nullopt,
                      false,
                      "Billing DB",
                      Environment::production}},
      {"write on production without the setting",
       Environment::production,
       true,
       false,
       {true, {}},
       std::nullopt},
      {"read on production", Environment::production, true, true, {false, {}}, std::nullopt},
      {"reasons without a write still ask",
       Environment::development,
       true,
       true,
       {false, drop},
       ConfirmRequest{"Run a destructive statement?", drop, std::nullopt, true, "Billing DB",
                      Environment::development}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = require_write_confirmation(
        connection(c.environment), settings(c.confirm_destructive, c.confirm_production_writes),
        c.check, std::nullopt);
    ASSERT_TRUE(r.has_value());
    // Compares the optionals whole: an empty expected value means the guard proceeds, a filled one
    // pins each field of the question, the order of the reasons included.
    EXPECT_EQ(r->needs_confirmation, c.expected);
  }
}

TEST(RequireWriteConfirmation, DropsOnlyConsecutiveRepeatsOfAReason) {
  // The second a follows an a and the last b follows a b, so both go; the a in fourth place stays
  // because the reason before it is b. Six reasons become four, still in order. Dropping all
  // repeats would leave only a and b.
  const WriteCheck check{true, {"a", "a", "b", "a", "b", "b"}};
  auto r = require_write_confirmation(connection(Environment::local), settings(true, true), check,
                                      std::nullopt);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->needs_confirmation.has_value());
  EXPECT_EQ(r->needs_confirmation->reasons, (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST(RequireWriteConfirmation, AnAcknowledgedAnswerLetsTheWriteThrough) {
  auto staging = require_write_confirmation(connection(Environment::staging), settings(true, true),
                                            {true, {"x"}}, kAcknowledged);
  ASSERT_TRUE(staging.has_value());
  EXPECT_TRUE(staging->proceed());

  // Production wants the name; the two leading spaces and the trailing tab are trimmed before the
  // comparison. No earlier call has asked anything: findings and answer arrive together, and that
  // is enough.
  auto production =
      require_write_confirmation(connection(Environment::production), settings(true, true),
                                 {true, {"x"}}, Confirmation{true, "  Billing DB\t"});
  ASSERT_TRUE(production.has_value());
  EXPECT_TRUE(production->proceed());
}

// Every request form the search editor sends (Elasticsearch and OpenSearch
// share them), as run_sql hands it to the guard: its analysis, its danger
// reasons, then the decision on a production connection and on a read-only
// one. A bulk body with a delete once went through as a plain write.
TEST(RequireWriteConfirmation, SearchRequestsAreGuardedByTheirEffect) {
  // The decision on production with both switches on. asks_destructive means at least one danger
  // reason was found, asks_write that the request changes data and none was.
  enum class Production { proceeds, asks_write, asks_destructive };
  struct Case {
    const char* request;
    Production production;  // the read-only connection refuses exactly what production asks about
  };
  using P = Production;
  // Several rows differ in one detail that moves the decision. A _delete_by_query with a term
  // filter is a plain write, with match_all it is destructive. A _reindex is destructive unless
  // op_type create keeps it from replacing documents. In a bulk body one delete after an index
  // action is enough to make the whole request destructive. The _search and _count rows sent by
  // POST show that the HTTP method alone does not decide.
  const Case cases[] = {
      {"GET /logs/_search\n{\"query\": {\"match_all\": {}}}", P::proceeds},
      {"POST /logs/_search\n{\"query\": {\"term\": {\"a\": 1}}}", P::proceeds},
      {"HEAD /logs", P::proceeds},
      {"GET /_cat/indices?v", P::proceeds},
      {"POST /logs/_count", P::proceeds},
      {"POST /_msearch\n{\"index\": \"logs\"}\n{\"query\": {\"match_all\": {}}}", P::proceeds},
      {"POST /_sql?format=txt\n{\"query\": \"SELECT 1\"}", P::proceeds},
      {"POST /_plugins/_sql\n{\"query\": \"SELECT 1\"}", P::proceeds},
      {"POST /logs/_doc\n{\"a\": 1}", P::asks_write},
      {"PUT /logs/_doc/1\n{\"a\": 1}", P::asks_write},
      {"PUT /logs/_create/1\n{\"a\": 1}", P::asks_write},
      {"POST /logs/_update/1\n{\"doc\": {\"a\": 2}}", P::asks_write},
      {"DELETE /logs/_doc/1", P::asks_write},
      {"PUT /logs", P::asks_write},
      {"PUT /logs/_mapping\n{\"properties\": {}}", P::asks_write},
      {"POST /logs/_refresh", P::asks_write},
      {"POST /logs/_open", P::asks_write},
      {"PATCH /logs", P::asks_write},
      {"POST /_bulk\n{\"index\": {\"_index\": \"logs\"}}\n{\"a\": 1}", P::asks_write},
      {"POST /_bulk\n{\"update\": {\"_index\": \"logs\", \"_id\": \"1\"}}\n{\"doc\": {\"a\": 1}}", P::asks_write},
      {"POST /_bulk\n{\"index\": {\"_index\": \"logs\"}}\n{\"a\": 1}\n{\"delete\": {\"_index\": \"logs\", \"_id\": \"1\"}}",
       P::asks_destructive},
      {"PUT /logs/_bulk\n{\"delete\": {\"_id\": \"1\"}}", P::asks_destructive},
      {"POST /logs/_delete_by_query\n{\"query\": {\"term\": {\"a\": 1}}}", P::asks_write},
      {"POST /logs/_delete_by_query\n{\"query\": {\"match_all\": {}}}", P::asks_destructive},
      {"POST /logs/_update_by_query\n{\"query\": {\"term\": {\"a\": 1}}, \"script\": \"ctx._source.a = 2\"}",
       P::asks_write},
      {"POST /logs/_update_by_query\n{\"script\": {\"source\": \"ctx._source.a = 2\"}}", P::asks_destructive},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\"}}", P::asks_destructive},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\", \"op_type\": \"create\"}}",
       P::asks_write},
      {"POST /_aliases\n{\"actions\": [{\"add\": {\"index\": \"logs\", \"alias\": \"current\"}}]}", P::asks_write},
      {"POST /_aliases\n{\"actions\": [{\"remove_index\": {\"index\": \"logs\"}}]}", P::asks_destructive},
      {"POST /logs/_close", P::asks_destructive},
      {"POST /logs/_shrink/small", P::asks_destructive},
      {"PUT /logs/_split/big", P::asks_destructive},
      {"PUT /logs/_clone/copy", P::asks_destructive},
      {"POST /_snapshot/backups/nightly/_restore", P::asks_destructive},
      {"PUT /_cluster/settings\n{\"persistent\": {}}", P::asks_destructive},
      {"DELETE /logs", P::asks_destructive},
      {"DELETE /_data_stream/logs", P::asks_destructive},
      // Every index, where the cluster allows wildcards.
      {"DELETE /*", P::asks_destructive},
      {"DELETE\t/logs", P::asks_destructive},
  };
  SavedConnection production = connection(Environment::production);
  const SavedConnection read_only = connection(Environment::local, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::vector<StatementInfo> statements = analyze_statements(c.request, Flavor::query_dsl);
    const WriteCheck check = statement_danger_reasons(statements, c.request, Flavor::query_dsl);

    // Both switches must be on: with confirm_production_writes off a plain write would proceed,
    // and the asks_write rows could not be told from the reads.
    auto asked = require_write_confirmation(production, settings(true, true), check, std::nullopt);
    ASSERT_TRUE(asked.has_value());
    if (c.production == P::proceeds) {
      EXPECT_TRUE(asked->proceed());
    } else {
      ASSERT_FALSE(asked->proceed());
      const ConfirmRequest& request = *asked->needs_confirmation;
      const bool destructive = c.production == P::asks_destructive;
      EXPECT_EQ(request.destructive, destructive);
      EXPECT_EQ(request.title, destructive ? "Run a destructive statement?" : "Write to production?");
      EXPECT_EQ(request.require_typed_name, destructive ? std::optional<std::string>("Billing DB") : std::nullopt);
    }

    // Both switches are off and the answer is acknowledged, so only the connection's read-only
    // flag is left to refuse. Requests that proceed on production pass here too; the others end in
    // an error, not a question.
    auto refused = require_write_confirmation(read_only, settings(false, false), check, kAcknowledged);
    EXPECT_EQ(refused.has_value(), c.production == P::proceeds);
  }
}

// The question says what the request does: the documents a bulk body's
// delete actions name, every document an empty filter reaches, a filter
// of the path's query string, a filter bounded by max_docs, what a script
// may delete, a line it cannot read, the documents a reindex
// writes over.
TEST(StatementDangerReasons, ADocumentRequestIsAskedAboutInWordsOfWhatItDoes) {
  // The wording follows what the request text alone can tell. A bare match_all deletes every
  // document; the same filter with max_docs 1 reaches only as many as that allows; a q= filter is
  // not read, so its reason speaks of what may happen.
  const struct {
    const char* request;
    const char* reason;
  } cases[] = {
      {"POST /orders/_bulk\n{\"delete\":{\"_id\":\"3\"}}",
       "The request deletes the documents its delete actions name by id."},
      {"POST /_bulk\n{\"delete\":{\"_index\":\"orders\",\"_id\":\"1\"}}",
       "The request deletes the documents its delete actions name by id."},
      {"POST /logs/_delete_by_query\n{\"query\": {\"match_all\": {}}}",
       "An empty filter deletes every document in the collection."},
      {"POST /customers/_delete_by_query?q=id:1",
       "The request's filter is a query string in its path (q=), which is not read first, so the documents it "
       "reaches cannot be seen first: it may reach every one."},
      {"POST /customers/_delete_by_query\n{\"query\": {\"match_all\": {}}, \"max_docs\": 1}",
       "The filter takes every document in the collection; the request reaches as many of them as its max_docs "
       "allows, whichever the server takes first."},
      {"POST /logs/_bulk\n{\"update\":{\"_id\":\"1\"}}\n{\"script\":{\"source\":\"ctx.op = 'delete'\"}}",
       "A script of the request may delete the documents it reaches."},
      {"POST /_bulk\nnot json", "A line of the request's body is no action the server knows, so what it deletes cannot "
                                "be seen first."},
      {"POST /_reindex\n{\"source\": {\"index\": \"a\"}, \"dest\": {\"index\": \"b\"}}",
       "The request writes into its destination, replacing the documents there that have the same ids."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const std::vector<StatementInfo> statements = analyze_statements(c.request, Flavor::query_dsl);
    const WriteCheck check = statement_danger_reasons(statements, c.request, Flavor::query_dsl);
    // Compares the whole list, so a request must yield exactly this one reason: a general reason
    // beside the specific one would fail.
    EXPECT_EQ(check.reasons, std::vector<std::string>{c.reason});
  }
}

TEST(CheckConfirmation, ChecksTheTypedNameExactly) {
  ConfirmRequest typed{"t", {}, "Billing DB", true, "Billing DB", Environment::production};
  ConfirmRequest untyped{"t", {}, std::nullopt, false, "Billing DB", Environment::staging};
  const AppError wrong = AppError::invalid_input("Type Billing DB exactly to confirm.");
  // asks and refused are never both true; with both false the answer lets the command through.
  struct Case {
    const char* name;
    const ConfirmRequest& request;
    std::optional<Confirmation> answer;
    bool asks;
    bool refused;
  };
  // The second row shows the order of the checks: the right name without acknowledgement asks
  // again and is no error. Once acknowledged, outer white space is ignored but letter case is not,
  // so "billing db" is refused. A name sent where none is required is not compared.
  const Case cases[] = {
      {"no answer", typed, std::nullopt, true, false},
      {"not acknowledged", typed, Confirmation{false, "Billing DB"}, true, false},
      {"exact name", typed, Confirmation{true, "Billing DB"}, false, false},
      {"name with surrounding spaces", typed, Confirmation{true, " Billing DB  "}, false, false},
      {"other letter case", typed, Confirmation{true, "billing db"}, false, true},
      {"no name typed", typed, Confirmation{true, std::nullopt}, false, true},
      {"name not required, one sent anyway", untyped, Confirmation{true, "whatever"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_confirmation(c.request, c.answer);
    if (c.refused) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), wrong);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    if (c.asks) {
      EXPECT_EQ(r->needs_confirmation, c.request);
    } else {
      EXPECT_TRUE(r->proceed());
    }
  }
}

TEST(KillConfirmationRequest, CancelAndTerminateAskDifferently) {
  // Cancelling wants no name even on production and is not marked destructive. With no user given,
  // the first reason reads "user unknown".
  const ConfirmRequest cancel =
      kill_confirmation_request(connection(Environment::production), 4711, std::nullopt, false);
  EXPECT_EQ(cancel, (ConfirmRequest{"Cancel process 4711?",
                                    {"pid 4711 \u00b7 user unknown \u00b7 connection Billing DB",
                                     "Cancelling stops the running statement; its transaction may "
                                     "roll back."},
                                    std::nullopt,
                                    false,
                                    "Billing DB",
                                    Environment::production}));

  // Terminating on production sets both the name to type and the destructive flag, and the
  // rollback is stated as certain where cancelling says "may".
  const ConfirmRequest terminate =
      kill_confirmation_request(connection(Environment::production), 12, "alice", true);
  EXPECT_EQ(terminate,
            (ConfirmRequest{"Terminate process 12?",
                            {"pid 12 \u00b7 user alice \u00b7 connection Billing DB",
                             "Terminating ends the session; its open transaction is rolled back."},
                            "Billing DB",
                            true,
                            "Billing DB",
                            Environment::production}));

  // A cluster task is named by its node and has no transaction to roll back.
  const ConfirmRequest task = kill_confirmation_request(connection(Environment::local), 4503599627370503,
                                                        std::nullopt, false, "nodeB:7", false);
  // The label replaces the numeric id in the title and in the pid line alike. With transactions
  // false the rollback clause is left out.
  EXPECT_EQ(task.title, "Cancel process nodeB:7?");
  EXPECT_EQ(task.reasons, (std::vector<std::string>{"pid nodeB:7 \u00b7 user unknown \u00b7 connection Billing DB",
                                                    "Cancelling stops the running statement."}));

  // Process, user and terminate are as in the production case above; the environment alone removes
  // the name to type.
  const ConfirmRequest local =
      kill_confirmation_request(connection(Environment::local), 12, "alice", true);
  EXPECT_FALSE(local.require_typed_name.has_value());
  // Every kill asks, whatever the settings say.
  auto asked = check_confirmation(local, std::nullopt);
  // A question without a name to type still needs an acknowledgement, so no answer gives the
  // question back.
  ASSERT_TRUE(asked.has_value());
  EXPECT_FALSE(asked->proceed());
}

}  // namespace
}  // namespace cv::app
