// Importing a CSV file of 1,000,000 rows x 10 columns into an empty table
// through import_data (check pass and write pass, default options), against
// the server's own bulk load of the same file: psql's \copy for PostgreSQL
// (the benchmark table's CSV copy), LOAD DATA LOCAL INFILE through the
// mariadb client for MariaDB (a file of the same shape written here).
// Reports rows per second and the peak resident memory of each run (the
// tool's is its own, as a child); the import's must not grow with the file.
//
// Run through the services script, for example:
//   scripts/services.sh run -- build/bench/bench/import_bench
// CV_IMPORT_ROWS=200000 takes only the first rows, for quicker runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "app/commands/transfer.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "bench/bench_util.hpp"
#include "bench/mysql_bench_util.hpp"
#include "bench/pg_bench_table.hpp"
#include "engines/mysql/session.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace {

using namespace cv_bench;

constexpr const char* kTarget = "cv_bench_import";
constexpr int kColumns = 10;
constexpr const char* kColumnNames[kColumns] = {"id", "small", "name", "ratio", "amount",
                                                "at", "even", "hash", "other", "day"};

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

// The mean seconds of an import with the default options, kept for the
// ratio that the tool's run prints; 0 until measured.
double pg_import_seconds = 0;
double maria_import_seconds = 0;

// Runs import_data of `file` into `object` once per iteration, after
// `empty` has emptied the target; with argument 0 (the defaults) its mean
// time goes to `seconds`.
void import_loop(benchmark::State& state, std::shared_ptr<cv::EngineSession> session,
                 const cv::ConnConfig& config, const cv::ObjectRef& object, const std::string& file,
                 const std::function<void()>& empty, double& seconds) {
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
  draft.config = config;
  auto saved = app->store()->insert_connection(draft, false, {});
  if (!saved) {
    state.SkipWithError(saved.error().message.c_str());
    return;
  }
  app->insert_session("bench", cv::app::new_live_session(saved->id, std::move(session), nullptr, 0,
                                                          *cv::app::system_clock()));
  cv::ImportSource source{cv::ImportSource::Csv{file, {}}};
  std::vector<cv::ColumnMapping> mapping;
  for (std::uint32_t i = 0; i < kColumns; ++i) mapping.push_back({kColumnNames[i], i, std::nullopt});

  std::int64_t rows = 0;
  double peak = 0;
  double start_rss = 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty();
    reset_peak_memory();
    start_rss = peak_memory_mib();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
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
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rows += import_rows();
    peak = std::max(peak, peak_memory_mib());
  }
  if (state.range(0) == 0 && state.iterations() > 0) seconds = total / static_cast<double>(state.iterations());
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_growth_MiB"] = peak - start_rss;
  std::filesystem::remove_all(folder);
}

void BM_ImportCsv(benchmark::State& state) {
  auto session = bench_session(state);
  if (!session) return;
  const std::string& file = source_file(state, *session);
  cv::ObjectRef object;
  object.database = "postgres";
  object.schema = "public";
  object.name = kTarget;
  import_loop(state, session, bench_request()->config, object, file,
              [&] { empty_target(*session); }, pg_import_seconds);
}

// Runs a bulk-load command line of the server's own client once per
// iteration, after `empty`; beside its rate and peak memory (the largest
// child's), the import's time over its own (`ours`, when measured) and the
// machine's load.
void tool_loop(benchmark::State& state, const std::function<void()>& empty,
               const std::string& command, double ours) {
  std::int64_t rows = 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    empty();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("failed: " + command).c_str());
      break;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rows += import_rows();
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (ours > 0 && total > 0) {
    state.counters["import_ratio"] = ours / (total / static_cast<double>(state.iterations()));
  }
  state.SetLabel("load " + cv::bench::load_average());
}

// The reference: psql's \copy of the same file into the same table.
void BM_PsqlCopyFromCsv(benchmark::State& state) {
  auto session = bench_session(state);
  if (!session) return;
  const std::string& file = source_file(state, *session);
  const auto request = bench_request();
  tool_loop(state, [&] { empty_target(*session); },
            fmt::format("psql -X -q -h {} -p {} -U postgres -d postgres -c \"\\copy {} from '{}' csv "
                        "header\"",
                        request->config.host, request->config.port, kTarget, file),
            pg_import_seconds);
}

// --- MariaDB -------------------------------------------------------------

constexpr const char* kMariaDatabase = "cv_import_bench";

using cv::bench::env_text;

cv::ConnectRequest maria_request() { return cv::bench::mariadb_bench_request(); }

// The rows of the PostgreSQL table in MariaDB's words (a DATETIME without
// its zone, 1 and 0 for the boolean), written here once.
const std::string& maria_file() {
  static const ScratchFile file{scratch("maria.csv")};
  static bool written = false;
  if (!written) {
    std::FILE* out = std::fopen(file.path.c_str(), "w");
    std::fputs("id,small,name,ratio,amount,at,even,hash,other,day\n", out);
    std::string line;
    for (std::int64_t g = 1; g <= import_rows(); ++g) {
      const std::int64_t at = g, day = g % 10000;
      line = fmt::format(
          "{},{},name {},{},{:.3f},2024-{:02}-{:02} {:02}:{:02}:{:02},{},{:016x}{:016x},{},{}\n", g,
          g % 1000, g, static_cast<double>(g) * 1.5, static_cast<double>(g) / 7.0, 1 + at / 2592000,
          1 + at / 86400 % 30, at / 3600 % 24, at / 60 % 60, at % 60, g % 2 == 0 ? 1 : 0,
          static_cast<std::uint64_t>(g) * 0x9E3779B97F4A7C15ull,
          static_cast<std::uint64_t>(g) * 0xC2B2AE3D27D4EB4Full, g * 31,
          fmt::format("{}-{:02}-{:02}", 2000 + day / 365, 1 + day % 365 / 31, 1 + day % 28));
      std::fputs(line.c_str(), out);
    }
    std::fclose(out);
    written = true;
  }
  return file.path;
}

// A session with the empty target table; null (and the benchmark skipped)
// without a server.
std::shared_ptr<cv::mysql::MySqlSession> maria_session(benchmark::State& state) {
  if (env_text("CV_MARIADB_HOST").empty()) {
    state.SkipWithError("CV_MARIADB_HOST is not set: run through scripts/services.sh");
    return nullptr;
  }
  auto opened = cv::mysql::MySqlSession::open(maria_request());
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return nullptr;
  }
  for (const std::string& sql :
       {fmt::format("CREATE DATABASE IF NOT EXISTS {}", kMariaDatabase),
        fmt::format("DROP TABLE IF EXISTS {}.t", kMariaDatabase),
        fmt::format("CREATE TABLE {}.t (id BIGINT, small INT, name VARCHAR(40), ratio DOUBLE, "
                    "amount DECIMAL(12,3), at DATETIME, even BOOLEAN, hash CHAR(32), other BIGINT, "
                    "day DATE)",
                    kMariaDatabase)}) {
    if (auto done = (*opened)->execute(sql, {}, 1, 0); !done) {
      state.SkipWithError(done.error().message.c_str());
      return nullptr;
    }
  }
  return *opened;
}

void BM_ImportCsvMariaDb(benchmark::State& state) {
  auto session = maria_session(state);
  if (!session) return;
  cv::ObjectRef object;
  object.database = kMariaDatabase;
  object.name = "t";
  import_loop(
      state, session, maria_request().config, object, maria_file(),
      [&] { (void)session->execute(fmt::format("TRUNCATE {}.t", kMariaDatabase), {}, 1, 0); },
      maria_import_seconds);
}

// The reference: LOAD DATA LOCAL INFILE of the same file through the
// server's own client.
void BM_LoadDataLocalInfile(benchmark::State& state) {
  auto session = maria_session(state);
  if (!session) return;
  const cv::ConnectRequest request = maria_request();
  tool_loop(
      state,
      [&] { (void)session->execute(fmt::format("TRUNCATE {}.t", kMariaDatabase), {}, 1, 0); },
      fmt::format("mariadb --local-infile=1 --skip-ssl -h {} -P {} -u {} --password='{}' {} -e "
                  "\"LOAD DATA LOCAL INFILE '{}' INTO TABLE t FIELDS TERMINATED BY ',' OPTIONALLY "
                  "ENCLOSED BY '\\\"' IGNORE 1 LINES\"",
                  request.config.host, request.config.port, request.config.username,
                  request.password.value_or(""), kMariaDatabase, maria_file()),
      maria_import_seconds);
}

BENCHMARK(BM_ImportCsv)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PsqlCopyFromCsv)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ImportCsvMariaDb)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LoadDataLocalInfile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
