// Reading a large libSQL or D1 result: stream_rows over the fake server serving a
// prepared reply of 100,000 and 1,000,000 rows of 4 columns, against curl
// piped into jq reading the same reply's rows, in the same run; and the
// peak resident memory after each size (the reply is read whole, so the
// bound is three times its size).
//   build/bench/sqlite_http_bench   (needs python3, curl and jq)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engines/sqlite_http/factory.hpp"
#include "engines/sqlite_http/session.hpp"
#include "tests/fakes/sqlite_http_fake.hpp"

namespace {

using namespace cv;

// A Hrana pipeline reply of `rows` rows: id, name, score, note.
std::string write_reply(const std::filesystem::path& dir, int rows) {
  // The row count in the name keeps the sizes apart. The stream closes as the function returns, so
  // the file is complete before a caller measures or serves it.
  const std::string path = (dir / fmt::format("reply-{}.json", rows)).string();
  std::ofstream out(path, std::ios::binary);
  // This text leaves the rows array open; the loop fills it and the text after the loop closes
  // every level.
  out << R"({"baton":null,"base_url":null,"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[{"name":"id","decltype":"INTEGER"},{"name":"name","decltype":"TEXT"},{"name":"score","decltype":"REAL"},{"name":"note","decltype":"TEXT"}],"rows":[)";
  for (int i = 1; i <= rows; ++i) {
    // The comma goes before every row but the first, because JSON allows none after the last
    // element.
    if (i > 1) out << ',';
    // Doubled braces are fmt's escape for literal ones. The integer is sent as a quoted string and
    // the float as a bare number: row 1001 has "1001" and 1001 % 1000 = 1, so 1.25.
    out << fmt::format(
        R"([{{"type":"integer","value":"{}"}},{{"type":"text","value":"customer name {}"}},{{"type":"float","value":{}.25}},{{"type":"text","value":"a note of some length for row {}"}}])",
        i, i, i % 1000, i);
  }
  out << R"(],"affected_row_count":0}}},{"type":"ok","response":{"type":"close"}}]})";
  return path;
}

// The same rows as a D1 /raw reply.
std::string write_d1_reply(const std::filesystem::path& dir, int rows) {
  const std::string path = (dir / fmt::format("d1-reply-{}.json", rows)).string();
  std::ofstream out(path, std::ios::binary);
  out << R"({"result":[{"results":{"columns":["id","name","score","note"],"rows":[)";
  for (int i = 1; i <= rows; ++i) {
    if (i > 1) out << ',';
    // Here the cells are plain JSON values without a type tag: row 1000 starts with 1000 and has
    // the score 0.25.
    out << fmt::format(R"([{},"customer name {}",{}.25,"a note of some length for row {}"])", i, i, i % 1000, i);
  }
  out << R"(]},"meta":{"changes":0}}],"errors":[],"success":true})";
  return path;
}

// The peak of the whole process so far, in KiB on Linux. It never falls, so a reading also covers
// all earlier benchmarks, and the smaller size has to run before the larger one.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A fake server and a session connected to it, shared by all benchmarks of one service. Members
// are destroyed in reverse order, so the session reference is released before the fake it talks
// to.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<testing::SqliteHttpFake> fake;
  std::shared_ptr<EngineSession> session;

  explicit Fixture(bool d1) {
    dir = std::filesystem::temp_directory_path() / "cv-sqlite-http-bench";
    std::filesystem::create_directories(dir);
    const std::string db = (dir / "db.sqlite").string();
    // For D1 the token given here must match the request's password below and the header in
    // CurlJq's command.
    std::vector<std::string> args = {"--service", d1 ? "d1" : "libsql", "--db", db};
    if (d1) args.insert(args.end(), {"--token", "bench-token"});
    fake = std::make_unique<testing::SqliteHttpFake>(args);
    ConnectRequest request;
    request.config.engine = d1 ? EngineKind::d1 : EngineKind::libsql;
    request.config.host = "127.0.0.1";
    request.config.port = fake->port();
    request.config.ssl_mode = SslMode::disable;
    if (d1) {
      // The account and database identifiers appear again in the URL that CurlJq builds; change
      // them together.
      request.config.properties["account_id"] = "0123456789abcdef0123456789abcdef";
      request.config.database = "00000000-0000-4000-8000-000000000001";
      request.password = "bench-token";
    }
    auto connected = d1 ? sqlite_http::D1Factory().connect(request) : sqlite_http::LibsqlFactory().connect(request);
    // A failed connect throws, so no Fixture exists without a session.
    if (!connected) throw std::runtime_error(connected.error().message);
    session = *connected;
  }
  // Both statics are built on the first call, whichever one is asked for, and live until the
  // process exits. Callers fetch theirs before the timed loop, so starting a fake and connecting
  // are not measured.
  static Fixture& get(bool d1) {
    static Fixture libsql(false);
    static Fixture cloudflare(true);
    return d1 ? cloudflare : libsql;
  }
};

void StreamRows(benchmark::State& state, bool d1) {
  Fixture& f = Fixture::get(d1);
  const int rows = static_cast<int>(state.range(0));
  const std::string reply = d1 ? write_d1_reply(f.dir, rows) : write_reply(f.dir, rows);
  const double bytes = static_cast<double>(std::filesystem::file_size(reply));
  for (auto _ : state) {
    // The script is set anew before each request and has a single entry, naming the prepared file.
    f.fake->script(fmt::format(R"([{{"file":"{}"}}])", reply));
    std::uint64_t seen = 0;
    auto result = f.session->stream_rows("main", "SELECT * FROM big", {},
                                         [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
                                           // Only the batch size is used; the cells are not read.
                                           seen += batch.size();
                                           return {};
                                         });
    // A stream that ends without an error but with too few or too many rows also counts as a
    // failure.
    if (!result || seen != static_cast<std::uint64_t>(rows)) state.SkipWithError("stream_rows failed");
  }
  state.counters["reply_MB"] = bytes / 1e6;
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024.0;
  // Bytes over bytes: a peak of 300,000 KiB for a reply of 100,000,000 bytes gives 307,200,000 /
  // 100,000,000 = 3.07.
  state.counters["rss_per_reply"] = static_cast<double>(peak_rss_kb()) * 1024.0 / bytes;
}

// The same reply through curl into jq, each row written out compactly.
void CurlJq(benchmark::State& state, bool d1) {
  Fixture& f = Fixture::get(d1);
  const int rows = static_cast<int>(state.range(0));
  const std::string reply = d1 ? write_d1_reply(f.dir, rows) : write_reply(f.dir, rows);
  const std::string body = (f.dir / "body.json").string();
  // The temporary stream closes at the end of this statement, so the body is on disk before curl
  // reads it.
  std::ofstream(body) << "{}";
  for (auto _ : state) {
    f.fake->script(fmt::format(R"([{{"file":"{}"}}])", reply));
    // The jq paths follow the nesting that the two writers produce, and -c prints one line per
    // row. A change to either reply's shape needs the matching path changed.
    const std::string command =
        d1 ? fmt::format(
                 "curl -s -H 'Authorization: Bearer bench-token' --data-binary @{} "
                 "http://127.0.0.1:{}/client/v4/accounts/0123456789abcdef0123456789abcdef/d1/database/"
                 "00000000-0000-4000-8000-000000000001/raw | jq -c '.result[0].results.rows[]' >/dev/null",
                 body, f.fake->port())
           : fmt::format(
                 "curl -s --data-binary @{} http://127.0.0.1:{}/v3/pipeline | jq -c "
                 "'.results[0].response.result.rows[]' >/dev/null",
                 body, f.fake->port());
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl | jq failed");
  }
}

// The iteration count is fixed at 2, so the library does not pick its own. The CurlJq runs use
// real time because their work happens in child processes, whose CPU time is not charged to this
// one.
BENCHMARK_CAPTURE(StreamRows, libsql, false)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(CurlJq, libsql, false)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(StreamRows, d1, true)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(CurlJq, d1, true)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
