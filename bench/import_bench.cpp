// Importing the PostgreSQL benchmark table's CSV copy back into an empty
// table of the same shape through import_data (check pass and write pass,
// default options), against psql's \copy from the same file. Reports rows
// per second and the peak resident memory of each run (psql's is its own,
// as a child); the import's must not grow with the file.
//
// Run through the services script, for example:
//   scripts/services.sh run -- build/bench/bench/import_bench
// CV_IMPORT_ROWS=200000 takes only the table's first rows, for quicker runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/commands/transfer.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "bench/pg_bench_table.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace {

using namespace cv_bench;

constexpr const char* kTarget = "cv_bench_import";
constexpr int kColumns = 10;

std::string scratch(std::string_view name) {
  return (std::filesystem::temp_directory_path() / fmt::format("cv_import_bench_{}_{}", ::getpid(), name))
      .string();
}

// The rows imported: the whole table, or the first CV_IMPORT_ROWS of it.
std::int64_t import_rows() {
  const char* wanted = std::getenv("CV_IMPORT_ROWS");
  const std::int64_t n = wanted ? std::atoll(wanted) : 0;
  return n > 0 && n < kRows ? n : kRows;
}

// The scratch file, removed when the run ends.
struct ScratchFile {
  ~ScratchFile() { std::filesystem::remove(path); }
  std::string path;
};

// The table's CSV copy, written once by psql; and the empty target.
const std::string& source_file(benchmark::State& state, cv::postgres::PgSession& session) {
  static const ScratchFile file{scratch("source.csv")};
  const std::string& path = file.path;
  static bool written = false;
  if (!written) {
    const auto request = bench_request();
    const std::string command = fmt::format(
        "psql -X -q -h {} -p {} -U postgres -d postgres -c \"\\copy (select * from {} order by id "
        "limit {}) to '{}' csv header\"",
        request->config.host, request->config.port, kTable, import_rows(), path);
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql could not write the CSV file");
    (void)session.execute(fmt::format("DROP TABLE IF EXISTS {}", kTarget), {}, 1, 0);
    (void)session.execute(fmt::format("CREATE TABLE {} (LIKE {})", kTarget, kTable), {}, 1, 0);
    written = true;
  }
  return path;
}

void empty_target(cv::postgres::PgSession& session) {
  (void)session.execute(fmt::format("TRUNCATE {}", kTarget), {}, 1, 0);
}

void BM_ImportCsv(benchmark::State& state) {
  auto session = bench_session(state);
  if (!session) return;
  const std::string& file = source_file(state, *session);
  const std::string folder = scratch("home");
  std::filesystem::create_directories(folder);
  auto local = cv::store::LocalStore::open(folder + "/corvalith.db");
  if (!local) {
    state.SkipWithError(local.error().message.c_str());
    return;
  }
  auto app = std::make_shared<cv::app::AppState>(std::move(*local),
                                                 std::make_shared<cv::store::MemorySecretStore>(),
                                                 nullptr, cv::app::AppStateOptions{});
  cv::ConnectionDraft draft;
  draft.name = "bench";
  draft.config = bench_request()->config;
  auto saved = app->store()->insert_connection(draft, false, {});
  if (!saved) {
    state.SkipWithError(saved.error().message.c_str());
    return;
  }
  app->insert_session("bench", cv::app::new_live_session(saved->id, session, nullptr, 0,
                                                          *cv::app::system_clock()));
  cv::ObjectRef object;
  object.database = "postgres";
  object.schema = "public";
  object.name = kTarget;
  cv::ImportSource source{cv::ImportSource::Csv{file, {}}};
  std::vector<cv::ColumnMapping> mapping;
  const char* names[kColumns] = {"id", "small", "name", "ratio", "amount",
                                 "at", "even", "hash", "other", "day"};
  for (std::uint32_t i = 0; i < kColumns; ++i) mapping.push_back({names[i], i, std::nullopt});

  std::int64_t rows = 0;
  double peak = 0;
  double start_rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_target(*session);
    reset_peak_memory();
    start_rss = peak_memory_mib();
    state.ResumeTiming();
    // Argument 0 takes the defaults, as the dialog sends them untouched.
    std::optional<cv::ImportOptions> options;
    if (state.range(0) > 0) options = cv::ImportOptions{static_cast<std::uint32_t>(state.range(0)), 0, false};
    auto reply = cv::app::import_data(*app, "bench", object, source, mapping, options, "bench",
                                      std::nullopt);
    if (!reply) {
      state.SkipWithError(reply.error().message.c_str());
      break;
    }
    const cv::json::Value* written = reply->find("value")->find("rows");
    if (written->as_int() != import_rows()) {
      state.SkipWithError(cv::json::to_json(*reply).c_str());
      break;
    }
    rows += import_rows();
    peak = std::max(peak, peak_memory_mib());
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_growth_MiB"] = peak - start_rss;
  std::filesystem::remove_all(folder);
}

// The reference: psql's \copy of the same file into the same table.
void BM_PsqlCopyFromCsv(benchmark::State& state) {
  auto session = bench_session(state);
  if (!session) return;
  const std::string& file = source_file(state, *session);
  const auto request = bench_request();
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty_target(*session);
    state.ResumeTiming();
    const std::string command = fmt::format(
        "psql -X -q -h {} -p {} -U postgres -d postgres -c \"\\copy {} from '{}' csv header\"",
        request->config.host, request->config.port, kTarget, file);
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
    rows += import_rows();
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_ImportCsv)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PsqlCopyFromCsv)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
