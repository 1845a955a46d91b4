// A data compare of two 1,000,000-row tables of 10 mixed columns in the test
// PostgreSQL, 1% of rows differing: both ordered reads streamed through the
// keyed merge into a journal, as data_compare drives them, against psql
// printing the same two ordered reads one after the other. Reports the wall
// time and the growth of resident memory after 100,000 and 1,000,000 rows
// per side.
//
// Run through the services script, for example:
//   scripts/services.sh run -- build/bench/bench/data_compare_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "bench/pg_bench_table.hpp"
#include "core/buffered_file.hpp"
#include "core/compare/compare_plan.hpp"
#include "core/compare/compare_run.hpp"
#include "core/engine/row_identity.hpp"
#include "core/sql/grid_filter.hpp"
#include "core/sql/grid_read.hpp"

namespace {

using namespace cv_bench;

constexpr const char* kSource = "cv_bench_compare_src";
constexpr const char* kTarget = "cv_bench_compare_tgt";

// Both tables, keyed on id; every hundredth target row has another name.
bool make_tables(cv::EngineSession& session, benchmark::State& state) {
  // The tables are built once per process and serve both benchmarks. A failed attempt leaves this
  // false, so the next benchmark starts again from the drop.
  static bool ready = false;
  if (ready) return true;
  // The order matters. The target is copied from the source before the update, so the two differ
  // only in the changed names. CREATE TABLE AS carries no key over, so each table gets its own.
  // VACUUM cannot run inside a transaction block, which is why the statements are sent one at a
  // time, last of all so the statistics match the final rows.
  for (const std::string sql : {
           fmt::format("DROP TABLE IF EXISTS {}, {}", kSource, kTarget),
           fmt::format("CREATE TABLE {} AS SELECT * FROM {}", kSource, kTable),
           fmt::format("ALTER TABLE {} ADD PRIMARY KEY (id)", kSource),
           fmt::format("CREATE TABLE {} AS SELECT * FROM {}", kTarget, kSource),
           fmt::format("UPDATE {} SET name = name || ' changed' WHERE id % 100 = 0", kTarget),
           fmt::format("ALTER TABLE {} ADD PRIMARY KEY (id)", kTarget),
           fmt::format("VACUUM ANALYZE {}", kSource),
           fmt::format("VACUUM ANALYZE {}", kTarget),
       }) {
    if (auto done = session.execute(sql, {}, 1, 0); !done) {
      state.SkipWithError(done.error().message.c_str());
      return false;
    }
  }
  ready = true;
  return true;
}

cv::ObjectRef table_ref(const char* name) {
  cv::ObjectRef ref;
  ref.kind = cv::ObjectKind::table;
  ref.database = "postgres";
  ref.schema = "public";
  ref.name = name;
  return ref;
}

// What the merge needs from planning: one ordered query per side, how many key columns there are,
// and how many columns a row has in total.
struct Reads {
  cv::GridQuery source;
  cv::GridQuery target;
  std::size_t keys = 0;
  std::size_t columns = 0;
};

// Describes both tables, pairs their columns in a plan and builds one query per side from it. Any
// failure marks the benchmark as skipped and returns nothing, so callers only have to return.
std::optional<Reads> plan_reads(cv::EngineSession& source, cv::EngineSession& target,
                                benchmark::State& state) {
  auto s = cv::describe_with_row_identity(source, table_ref(kSource));
  auto t = cv::describe_with_row_identity(target, table_ref(kTarget));
  if (!s || !t) {
    state.SkipWithError("cannot describe the tables");
    return std::nullopt;
  }
  auto plan = cv::build_compare_plan(*s, source.dialect(), *t, target.dialect(), {});
  if (!plan) {
    state.SkipWithError(plan.error().message.c_str());
    return std::nullopt;
  }
  // The same key count goes into both queries. A keyed merge walks the two sides in step, so both
  // must come back in the same key order or equal rows would be taken for missing ones.
  const std::size_t k = cv::plan_key_count(*plan);
  auto sr = cv::build_compare_query(source.dialect(), table_ref(kSource), *s,
                                    cv::plan_source_columns(*plan), k, {});
  auto tr = cv::build_compare_query(target.dialect(), table_ref(kTarget), *t,
                                    cv::plan_target_columns(*plan), k, {});
  if (!sr || !tr) {
    state.SkipWithError("cannot build the reads");
    return std::nullopt;
  }
  return Reads{std::move(*sr), std::move(*tr), k, cv::plan_source_columns(*plan).size()};
}

void BM_DataCompare(benchmark::State& state) {
  auto source = bench_session(state);
  if (!source || !make_tables(*source, state)) return;
  // The merge reads both sides at the same time, so the target needs a connection of its own
  // beside the source's.
  auto opened = cv::postgres::PgSession::open(*bench_request());
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  std::shared_ptr<cv::postgres::PgSession> target = *opened;
  auto reads = plan_reads(*source, *target, state);
  if (!reads) return;
  const std::string journal_path =
      (std::filesystem::temp_directory_path() / fmt::format("cv_compare_bench_{}.jsonl", ::getpid()))
          .string();
  double growth_100k = 0;
  double growth_1m = 0;
  std::uint64_t different = 0;
  for (auto _ : state) {
    // Each iteration begins without the journal of the one before.
    std::filesystem::remove(journal_path);
    // The reset has to come before the starting figure, or the peak of an earlier iteration would
    // hide the growth of this one.
    reset_peak_memory();
    const double start = peak_memory_mib();
    auto journal = cv::create_buffered_file(journal_path, cv::NewFile::private_new);
    if (!journal) {
      state.SkipWithError(journal.error().message.c_str());
      break;
    }
    // Each change is written to the journal as the merge finds it, so the list of differences is
    // not collected here. The callback refers to the journal, which must stay open until the merge
    // is done.
    cv::CompareState merge(reads->keys, reads->columns, {}, [&](const cv::SyncChange& change) {
      return cv::write_sync_change_line(change, *journal);
    });
    bool noted = false;
    const cv::MergeControl control{nullptr, [&](std::uint64_t rows) {
                                     // The progress count covers both sides together, so 200,000
                                     // rows stand for 100,000 per side. The test is for at least
                                     // that many because a report may step past the exact number,
                                     // and noted keeps the first reading.
                                     if (!noted && rows >= 200'000) {
                                       growth_100k = peak_memory_mib() - start;
                                       noted = true;
                                     }
                                   }};
    // The reads hold plain pointers to the sessions, which stay owned by this function and must
    // outlive the merge.
    const cv::SideRead s{source.get(), "postgres", reads->source.sql, cv::to_param_values(reads->source.params)};
    const cv::SideRead t{target.get(), "postgres", reads->target.sql, cv::to_param_values(reads->target.params)};
    if (auto done = cv::run_keyed_merge(s, t, merge, control); !done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
    // Buffered lines may reach the disk only at the close, so its result is checked like any
    // write, and its time counts as part of the compare.
    if (auto closed = cv::close_buffered_file(std::move(*journal)); !closed) {
      state.SkipWithError(closed.error().message.c_str());
      break;
    }
    growth_1m = peak_memory_mib() - start;
    different = merge.counts().different;
  }
  std::filesystem::remove(journal_path);
  (void)target->close();
  // A check on the result as much as a figure: with every hundredth row changed, 10,000 is
  // expected.
  state.counters["different"] = static_cast<double>(different);
  state.counters["rss_growth_100k_MiB"] = growth_100k;
  state.counters["rss_growth_1M_MiB"] = growth_1m;
  // Rows of both sides are counted over all iterations, 6,000,000 for three, and the library
  // divides them by the elapsed time.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(2 * kRows * state.iterations()), benchmark::Counter::kIsRate);
}

// The reference: psql printing both ordered reads as CSV, one after the other.
void BM_PsqlOrderedReads(benchmark::State& state) {
  auto session = bench_session(state);
  if (!session || !make_tables(*session, state)) return;
  // One session stands in for both sides because it only plans here; psql opens its own
  // connections to read.
  auto reads = plan_reads(*session, *session, state);
  if (!reads) return;
  const auto request = bench_request();
  // The SQL sits inside single quotes for the shell and no parameters are passed along, so it must
  // contain neither a single quote nor a placeholder. The reads are built without a filter.
  const auto psql = [&](const std::string& sql) {
    return fmt::format("psql -X -q -h {} -p {} -U postgres -d postgres --csv -c '{}' > /dev/null",
                       request->config.host, request->config.port, sql);
  };
  // The second read starts only if the first succeeded, so a failure is not covered up by the
  // later command.
  const std::string both = psql(reads->source.sql) + " && " + psql(reads->target.sql);
  const auto [rows, peak] = run_psql(state, both);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(2 * rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak;
}

// Wall time is what counts: much of the work is done in the server or in psql, and the CPU time of
// this process would leave that out.
BENCHMARK(BM_DataCompare)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PsqlOrderedReads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
