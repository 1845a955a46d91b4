// What the assistant's disclosure costs on a large schema: the schema model
// of a PostgreSQL database with 2,000 tables of 10 columns and 1,000 foreign
// keys, and the prompt built from it, against psql -At running the two
// statements the model sends. Reports the wall time and the growth of the
// peak resident memory.
//
// Run through the services script, for example:
//   scripts/services.sh run -- build/bench/bench/ai_prompt_bench
// The database cv_bench_ai is made on the first run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/ai/prompt.hpp"
#include "bench/pg_bench_util.hpp"
#include "engines/postgres/catalog/relation.hpp"
#include "engines/postgres/session.hpp"

namespace {

using cv::postgres::PgSession;

// Must be at least twice kKeys, because the key on table i points at table i + kKeys: t1 refers to
// t1001, and t1000 to t2000. Both counts matter only while the database is being made; a database
// that already exists is used as it stands, so new values show only once it has been dropped.
constexpr int kTables = 2000;
constexpr int kKeys = 1000;
constexpr const char* kDatabase = "cv_bench_ai";

using cv::bench::pg_bench_request;
using cv::bench::reset_peak_memory;
using cv::bench::resident_mib;

// The session on the bench database, made with its tables the first time.
std::shared_ptr<PgSession> bench_session(benchmark::State& state) {
  // Connects to the maintenance database first, since the bench database may not exist yet.
  const auto admin_request = pg_bench_request("postgres");
  if (!admin_request) {
    state.SkipWithError("CV_PG_PORT is not set: run through scripts/services.sh");
    return nullptr;
  }
  // Shared by both benchmarks, so one process looks for the database at most once. The early error
  // returns below leave it false, and the next call tries again.
  static bool ready = false;
  if (!ready) {
    auto admin = PgSession::open(*admin_request);
    if (!admin) {
      state.SkipWithError(admin.error().message.c_str());
      return nullptr;
    }
    auto exists = (*admin)->execute(
        fmt::format("SELECT count(*) FROM pg_database WHERE datname = '{}'", kDatabase), {}, 1, 0);
    if (exists && exists->page && cv::cell_display_text(exists->page->rows[0][0]) == "0") {
      (void)(*admin)->execute(fmt::format("CREATE DATABASE {}", kDatabase), {}, 1, 0);
      // A PostgreSQL connection is bound to one database, so filling the new one takes a second
      // session. The result of CREATE DATABASE is dropped; if the database is still missing, this
      // open reports it.
      auto fill = PgSession::open(*pg_bench_request(kDatabase));
      if (!fill) {
        state.SkipWithError(fill.error().message.c_str());
        return nullptr;
      }
      // All tables are made before the first key, as t1 already needs t1001. The braces are filled
      // in here, while each %s is left for the server's own format().
      auto made = (*fill)->execute(
          fmt::format("DO $$ BEGIN FOR i IN 1..{0} LOOP EXECUTE format('CREATE TABLE t%s (id int "
                      "PRIMARY KEY, ref_id int, name text NOT NULL, amount numeric(12,2), at "
                      "timestamptz, flag boolean, note varchar(200), code char(4), qty bigint, "
                      "data jsonb)', i); END LOOP; FOR i IN 1..{1} LOOP EXECUTE format('ALTER "
                      "TABLE t%s ADD CONSTRAINT t%s_ref FOREIGN KEY (ref_id) REFERENCES t%s(id)', "
                      "i, i, i + {1}); END LOOP; END $$",
                      kTables, kKeys),
          {}, 1, 0);
      if (!made) {
        state.SkipWithError(made.error().message.c_str());
        return nullptr;
      }
    }
    ready = true;
  }
  auto session = PgSession::open(*pg_bench_request(kDatabase));
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return nullptr;
  }
  return *session;
}

// What ai_disclosure does past its lookups: the schema model and the prompt.
void BM_Disclosure(benchmark::State& state) {
  std::shared_ptr<PgSession> session = bench_session(state);
  if (!session) return;
  cv::Settings settings;
  settings.ai_enabled = true;
  const cv::AiRequest request{cv::AiRequest::Sql{"orders of customers per day with t1 and t12"}};
  std::size_t characters = 0;
  double growth = 0;
  for (auto _ : state) {
    // The peak is lowered to the present level before the baseline is read, so an earlier
    // iteration's peak doesn't count. These reads of /proc lie inside the timed loop.
    reset_peak_memory();
    const double before = resident_mib("VmRSS:");
    auto model = session->schema_model(std::string(kDatabase), std::nullopt);
    if (!model) {
      state.SkipWithError(model.error().message.c_str());
      break;
    }
    auto prompt = cv::app::build_ai_prompt(settings, cv::Flavor::postgres,
                                           session->server_info().version, *model, request, std::nullopt);
    if (!prompt) {
      state.SkipWithError(prompt.error().message.c_str());
      break;
    }
    characters = prompt->disclosure.characters;
    // Keeps the largest growth of the iterations: a baseline of 80 MiB and a peak of 95 give 15,
    // and a later 3 doesn't replace it.
    growth = std::max(growth, resident_mib("VmHWM:") - before);
  }
  state.counters["prompt_bytes"] = static_cast<double>(characters);
  state.counters["peak_rss_growth_MiB"] = growth;
}

// The reference: psql -At running the model's two statements.
void BM_PsqlSchemaStatements(benchmark::State& state) {
  // Never queried here: opening it makes sure that the database psql connects to exists and is
  // filled.
  std::shared_ptr<PgSession> session = bench_session(state);
  if (!session) return;
  // The backslash makes the underscore literal. Unescaped it would match any character, and a
  // schema called pgdata would be left out too.
  const std::string condition =
      "((NULL::text IS NULL AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> "
      "'information_schema'))";
  // The limit on relations applies before the join to their columns. The bench tables give 2,000 x
  // 10 = 20,000 rows, below the final limit.
  const std::string columns = fmt::format(
      "WITH rels AS (SELECT c.oid, n.nspname, c.relname, c.relkind FROM pg_class c JOIN "
      "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN {} AND NOT "
      "COALESCE(c.relispartition, false) AND {} ORDER BY n.nspname, c.relname LIMIT 2001) SELECT "
      "r.nspname::text, r.relname::text, r.relkind::text, a.attname::text, "
      "format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, EXISTS (SELECT 1 FROM pg_index x "
      "WHERE x.indrelid = r.oid AND x.indisprimary AND a.attnum = ANY(x.indkey)) FROM rels r JOIN "
      "pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY "
      "r.nspname, r.relname, a.attnum LIMIT 40000;\n",
      cv::postgres::catalog::kRelationKinds, condition);
  std::string key_condition = condition;
  // The replacement is 10 characters long and contains the searched text at its second character.
  // The first match is at 25, so the search resumes at 35; from 26 it would find its own result
  // again and never end.
  for (std::size_t at = key_condition.find("n.nspname"); at != std::string::npos;
       at = key_condition.find("n.nspname", at + 10)) {
    key_condition.replace(at, 9, "tn.nspname");
  }
  const std::string keys =
      fmt::format("{}{} ORDER BY tn.nspname, t.relname, c.conname;\n",
                  cv::postgres::catalog::kForeignKeySelect, key_condition);
  const std::string file = fmt::format("/tmp/cv-ai-bench-{}.sql", ::getpid());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // psql reads it.
  std::ofstream(file) << columns << keys;
  const auto request = pg_bench_request(kDatabase);
  const std::string command = fmt::format("psql -X -At -h {} -p {} -U postgres -d {} -f {} > /dev/null",
                                          request->config.host, request->config.port, kDatabase,
                                          file);
  // Each iteration pays for a shell, a psql start and a new connection besides the two statements.
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
  }
  // Reached after a failed run as well, since the break leaves only the loop.
  std::remove(file.c_str());
}

// Wall time is needed because much of the work happens in the server or in psql, which this
// process's CPU time leaves out.
BENCHMARK(BM_Disclosure)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PsqlSchemaStatements)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
