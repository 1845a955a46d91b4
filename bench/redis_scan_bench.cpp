// Key scanning of the Redis engine: every key of a database walked the way
// keys_scan walks it (one SCAN of COUNT 1000, the TYPE/PTTL pipeline of its
// keys, the reply's JSON, the page dropped) until the cursor comes round,
// against the server's own walk in the same run: redis-cli EVAL of a Lua loop
// of SCAN COUNT 1000 with TYPE and PTTL per key. Reports the ratio of the
// two, keys per second, how far the resident memory grew (for 100,000 and
// 1,000,000 keys: it should stay flat), the machine's load, and
// `redis-cli --scan | wc -l` for comparison (10 keys a round trip).
//
// Needs the test Redis of scripts/services.d/redis.sh (database 1 is
// emptied and filled with DEBUG POPULATE):
//   scripts/services.sh run -- build/bench/bench/redis_scan_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "engines/redis/session.hpp"

namespace {

constexpr std::uint32_t kDatabase = 1;
constexpr const char* kWalk =
    "local c='0' local n=0 repeat local r=redis.call('SCAN',c,'COUNT',1000) c=r[1] "
    "for _,k in ipairs(r[2]) do redis.call('TYPE',k) redis.call('PTTL',k) n=n+1 end until c=='0' return n";

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

double load_average() {
  std::ifstream loadavg("/proc/loadavg");
  double one = 0;
  loadavg >> one;
  return one;
}

std::shared_ptr<cv::redis::RedisSession> bench_session(std::string& error) {
  static std::shared_ptr<cv::redis::RedisSession> session;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    if (env_text("CV_REDIS_PORT").empty()) {
      failure = "CV_REDIS_PORT is not set; run through scripts/services.sh";
    } else {
      cv::ConnectRequest request;
      request.config.engine = cv::EngineKind::redis;
      request.config.host = "127.0.0.1";
      request.config.port = static_cast<std::uint16_t>(std::atoi(env_text("CV_REDIS_PORT").c_str()));
      request.config.ssl_mode = cv::SslMode::disable;
      request.config.database = std::to_string(kDatabase);
      if (auto opened = cv::redis::RedisSession::open(request)) {
        session = std::move(*opened);
      } else {
        failure = opened.error().message;
      }
    }
  }
  error = failure;
  return session;
}

// The database holds exactly `keys` keys.
bool populate(cv::redis::RedisSession& session, std::int64_t keys, std::string& error) {
  for (const cv::redis::Words& words :
       {cv::redis::Words{"FLUSHDB"}, cv::redis::Words{"DEBUG", "POPULATE", std::to_string(keys), "bench"}}) {
    if (auto done = session.query_value(kDatabase, words); !done) {
      error = done.error().message;
      return false;
    }
  }
  return true;
}

// The wall time of a shell command line, in seconds; negative when it failed.
double timed_shell(const std::string& line) {
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(line.c_str());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status == 0 ? secs : -1;
}

void BM_KeysScan(benchmark::State& state) {
  std::string error;
  auto session = bench_session(error);
  const std::int64_t keys = state.range(0);
  if (!session || !populate(*session, keys, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string cli = fmt::format("redis-cli -h 127.0.0.1 -p {} -n {}", env_text("CV_REDIS_PORT"), kDatabase);
  double ours = 0;
  double server = 0;
  std::int64_t growth = 0;
  const double load = load_average();
  for (auto _ : state) {
    // The server's walk first, then ours, in the same iteration.
    const double walk = timed_shell(fmt::format("{} EVAL \"{}\" 0 > /dev/null", cli, kWalk));
    if (walk < 0) {
      state.SkipWithError("redis-cli EVAL failed");
      return;
    }
    const std::int64_t before = resident_bytes();
    std::int64_t peak = before;
    std::int64_t seen = 0;
    const auto start = std::chrono::steady_clock::now();
    cv::ScanRequest request;
    request.database = kDatabase;
    request.count = 1000;
    for (;;) {
      auto page = session->scan(request);
      if (!page) {
        state.SkipWithError(page.error().message.c_str());
        return;
      }
      seen += static_cast<std::int64_t>(page->keys.size());
      benchmark::DoNotOptimize(cv::json::to_json(*page));
      if (seen % 50'000 < 1000) peak = std::max(peak, resident_bytes());
      if (!page->cursor) break;
      request.cursor = std::move(page->cursor);
    }
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server += walk;
    growth = std::max(growth, std::max(peak, resident_bytes()) - before);
    if (seen != keys) state.SkipWithError("the scan did not see every key once");
  }
  state.counters["keys_per_s"] =
      benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["server_walk_s"] = server / static_cast<double>(state.iterations());
  state.counters["scan_s"] = ours / static_cast<double>(state.iterations());
  state.counters["ratio_to_server"] = ours / server;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / (1024.0 * 1024.0);
  state.counters["load1"] = load;
}
// The time of an iteration holds both walks; the counters tell them apart.
BENCHMARK(BM_KeysScan)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// redis-cli --scan: ten keys a round trip in Debian 12's 7.0 client.
void BM_RedisCliScan(benchmark::State& state) {
  std::string error;
  auto session = bench_session(error);
  if (!session || !populate(*session, 1'000'000, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string line =
      fmt::format("redis-cli -h 127.0.0.1 -p {} -n {} --scan | wc -l > /dev/null", env_text("CV_REDIS_PORT"), kDatabase);
  const double load = load_average();
  for (auto _ : state) {
    if (timed_shell(line) < 0) state.SkipWithError("redis-cli --scan failed");
  }
  state.counters["load1"] = load;
}
BENCHMARK(BM_RedisCliScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
