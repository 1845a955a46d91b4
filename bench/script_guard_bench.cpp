// The restore's check of a plain script before anything runs: a dump of
// about 200 MB of each engine (INSERTs of long lines and of short ones, and
// PostgreSQL's COPY data) read by the MariaDB and the PostgreSQL check,
// against `wc -l` reading the same file in the same run. Reports the ratio.
//
//   build/bench/bench/script_guard_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "core/backup/script_guard.hpp"

namespace {

constexpr std::size_t kBytes = 200u << 20;

// A dump of `kind` ("maria long", "maria short", "pg long", "pg short",
// "pg copy") of about kBytes, written once per run.
std::string dump_of(const std::string& kind) {
  std::string name = kind;
  std::replace(name.begin(), name.end(), ' ', '-');
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("cv-script-bench-{}-{}.sql", ::getpid(), name);
  if (std::filesystem::exists(path)) return path.string();
  std::ofstream out(path, std::ios::binary);
  const bool maria = kind.starts_with("maria");
  const bool long_lines = kind.ends_with("long");
  std::size_t written = 0;
  const auto put = [&](const std::string& text) {
    out << text;
    written += text.size();
  };
  if (kind == "pg copy") {
    put("COPY public.t (id, name, v) FROM stdin;\n");
    for (int i = 0; written < kBytes; ++i) put(fmt::format("{}\tname {} text here\t{}.5\n", i, i, i));
    put("\\.\n");
    return path.string();
  }
  const std::string insert = maria ? "INSERT INTO `t` VALUES " : "INSERT INTO public.t VALUES ";
  for (int i = 0; written < kBytes;) {
    std::string line = insert;
    for (int k = 0; k < (long_lines ? 20000 : 1); ++k, ++i) {
      line += k > 0 ? "," : "";
      line += maria ? fmt::format("({},'name \\'{}\\' text here',{}.5)", i, i, i)
                    : fmt::format("({},'name ''{}'' text here',{}.5)", i, i, i);
    }
    put(line + ";\n");
  }
  return path.string();
}

void Check(benchmark::State& state, const std::string& kind) {
  const std::string path = dump_of(kind);
  double check = 0;
  double wc = 0;
  for (auto _ : state) {
    wc = cv::bench::seconds_of(
        [&] { benchmark::DoNotOptimize(std::system(("wc -l < '" + path + "' > /dev/null").c_str())); });
    check = cv::bench::seconds_of([&] {
      if (kind.starts_with("maria")) {
        auto found = cv::backup::find_script_findings(path, "db");
        if (!found || found->command || found->statement) state.SkipWithError("the dump was refused");
      } else {
        auto found = cv::backup::find_psql_command(path, 64 * 1024, "db");
        if (!found || *found) state.SkipWithError("the dump was refused");
      }
    });
  }
  state.counters["check_s"] = check;
  state.counters["wc_s"] = wc;
  state.counters["ratio"] = check / wc;
  state.SetLabel(cv::bench::load_average());
  std::filesystem::remove(path);
}

BENCHMARK_CAPTURE(Check, maria_long, std::string("maria long"))->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(Check, maria_short, std::string("maria short"))->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(Check, pg_long, std::string("pg long"))->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(Check, pg_short, std::string("pg short"))->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(Check, pg_copy, std::string("pg copy"))->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
