// Masking a long script with a session's saved passwords, against `grep -F`
// reading the same text for the same passwords in the same run. Reports the
// time ratio and the memory the masking grew the process by.
//
//   build/bench/bench/mask_bench
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "core/redact.hpp"
#include "core/testing/word_texts.hpp"

namespace {

const std::string kSaved[] = {"Es!pw9-Lg7aZ3kQ9x", "ssh-Pa55:w\xC3\xB6rd"};

void BM_MaskLongScript(benchmark::State& state) {
  const std::string text = cv::testing::long_script(static_cast<std::size_t>(state.range(0)) << 20, 67);
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("cv-mask-bench-{}.sql", ::getpid());
  std::ofstream(path, std::ios::binary) << text;
  const std::string grep =
      fmt::format("grep -F -c -e '{}' -e '{}' '{}' > /dev/null", kSaved[0], kSaved[1], path.string());
  double masking = 0;
  double reading = 0;
  double grown = 0;
  for (auto _ : state) {
    grown = std::max(grown, cv::bench::peak_growth_mib([&] {
      masking += cv::bench::seconds_of([&] { benchmark::DoNotOptimize(cv::mask_saved_secrets(text, kSaved)); });
    }));
    reading += cv::bench::seconds_of([&] {
      // 1: no line holds a password, as none does.
      const int status = std::system(grep.c_str());
      if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) state.SkipWithError("grep -F failed");
    });
  }
  std::filesystem::remove(path);
  const auto runs = static_cast<double>(state.iterations());
  state.counters["mask_ms"] = masking / runs * 1000;
  state.counters["grep_F_ms"] = reading / runs * 1000;
  state.counters["ratio"] = masking / reading;
  state.counters["grown_MiB"] = grown;
  state.SetLabel(cv::bench::load_average());
}
BENCHMARK(BM_MaskLongScript)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
