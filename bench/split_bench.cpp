// Throughput of statement splitting on an 8 MB script of mixed statements,
// the largest script the run command accepts; and of the editor's Format on
// 2 MB of the same statements, with how far its memory rose above the
// script's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.hpp"
#include "core/engine_kind.hpp"
#include "core/sql/pretty.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/tokenizer.hpp"

namespace {

// Each benchmark builds its script once, before its timed loop, by repeating short statements
// until a byte target is met, then runs one library call over that same text in every iteration.
// The language arrives as the integer in range(0) and is cast back to a flavor, which picks the
// extra statements and goes to the call as well. Throughput is worked out from the script's real
// length, not from the target. Here that target is 8 × 1,048,576 = 8,388,608 bytes.
constexpr std::size_t kScriptBytes = 8u << 20;

// Statements every SQL language reads, plus a few of the language's own.
std::vector<std::string_view> pieces(cv::Flavor flavor) {
  // Semicolons sit inside strings, comments and a quoted name, so cutting at each one would give
  // wrong statements. Every piece ends in a newline; without it the line comment would swallow the
  // piece appended after it. The views point at string literals, so they stay valid after the
  // vector is copied or returned.
  std::vector<std::string_view> out = {
      "SELECT a.id, b.name, COUNT(*) AS n FROM orders a JOIN customers b ON a.cid = b.id\n"
      "WHERE a.total > 100.5 AND b.note <> 'it''s; fine' GROUP BY a.id, b.name ORDER BY n DESC LIMIT 50;\n",
      "INSERT INTO t (a, b, c) VALUES (1, 'x', NULL), (2, 'y; z', 3.14), (3, 'caf\xC3\xA9 \xF0\x9F\x98\x80', 0x1F);\n",
      "-- a line comment; with a semicolon\n",
      "/* a block; comment */ UPDATE t SET a = a + 1, b = 'done' WHERE id = 42;\n",
      "DELETE FROM \"Quoted; Table\" WHERE k IN (SELECT k FROM u WHERE v = 'gone');\n",
  };
  switch (flavor) {
    case cv::Flavor::postgres:
      out.push_back("CREATE FUNCTION f(x int) RETURNS int AS $body$ BEGIN RETURN x + 1; END; $body$ LANGUAGE plpgsql;\n");
      out.push_back("SELECT * FROM t WHERE a = $1 AND b = $2;\n");
      // The semicolons and the END of the CASE all lie inside the BEGIN ATOMIC body; the last END
      // closes the function.
      out.push_back("CREATE OR REPLACE FUNCTION g(a int) RETURNS int LANGUAGE sql BEGIN ATOMIC "
                    "SELECT CASE WHEN a > 0 THEN a END; SELECT 1; END;\n");
      break;
    case cv::Flavor::mysql:
      out.push_back("CREATE PROCEDURE p() BEGIN SELECT 1; IF x THEN SELECT 'a\\'b'; END IF; END;\n");
      // The # comment runs to the end of its line, so the terminator has to stand on the next one.
      out.push_back("SELECT * FROM `t` WHERE a = ? # trailing\n;\n");
      out.push_back("/*!40101 SET NAMES utf8mb4 */;\nCREATE TABLE p (a INT) /*!50100 PARTITION BY HASH (a) */;\n");
      // The closing DELIMITER line must stay: the pieces repeat in a cycle, and those that follow
      // end in a plain semicolon again.
      out.push_back("DELIMITER ;;\nCREATE DEFINER=root@localhost TRIGGER tr BEFORE INSERT ON t FOR EACH ROW "
                    "BEGIN SET NEW.a = 1; END ;;\nDELIMITER ;\n");
      out.push_back("BEGIN NOT ATOMIC FOR i IN 1..3 DO SELECT i; END FOR; END;\n");
      break;
    case cv::Flavor::sqlserver:
      // The doubled ]] is an escaped bracket within the name, and GO counts as a batch separator
      // only on a line of its own.
      out.push_back("CREATE PROCEDURE p AS BEGIN SELECT [a]]b] FROM #tmp WHERE x = @p1; END;\nGO\n");
      out.push_back("BEGIN TRAN; UPDATE t SET a = 1; COMMIT;\n");
      break;
    case cv::Flavor::oracle:
      // The q'[...]' form lets the apostrophe in it's stand undoubled, and the slash alone on its
      // line ends the block.
      out.push_back("BEGIN UPDATE t SET a = q'[it's]'; COMMIT; END;\n/\n");
      out.push_back("SELECT * FROM dual WHERE a = :1;\n");
      break;
    // Any other flavor gets just the five shared pieces.
    default:
      break;
  }
  return out;
}

// Whole pieces are appended until the length reaches `bytes`, so the script never ends in
// mid-statement and may overshoot by less than one piece. The 512 spare bytes exceed the longest
// piece, which spares a reallocation at the end. With postgres there are 5 + 3 = 8 pieces, so i =
// 8 starts again at piece 0.
std::string mixed_script(cv::Flavor flavor, std::size_t bytes = kScriptBytes) {
  const auto parts = pieces(flavor);
  std::string script;
  script.reserve(bytes + 512);
  for (std::size_t i = 0; script.size() < bytes; ++i) script += parts[i % parts.size()];
  return script;
}

void BM_Tokenize(benchmark::State& state) {
  const auto flavor = static_cast<cv::Flavor>(state.range(0));
  const std::string script = mixed_script(flavor);
  // DoNotOptimize counts as a use of the result, so the compiler cannot drop the call as dead
  // work.
  for (auto _ : state) benchmark::DoNotOptimize(cv::tokenize_sql(script, flavor));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

void BM_AnalyzeStatements(benchmark::State& state) {
  const auto flavor = static_cast<cv::Flavor>(state.range(0));
  const std::string script = mixed_script(flavor);
  std::size_t statements = 0;
  for (auto _ : state) {
    const auto result = cv::analyze_statements(script, flavor);
    // Overwritten in each iteration, not summed, so the counter shows the statements of one pass
    // over the script.
    statements = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
  state.counters["statements"] = static_cast<double>(statements);
}

// The same scripts at 2, 8 and 32 MB: the time per byte stays the same.
void BM_AnalyzeStatementsBySize(benchmark::State& state) {
  const auto flavor = static_cast<cv::Flavor>(state.range(0));
  // range(1) is a size in MiB: 2 becomes 2 << 20 = 2,097,152 bytes.
  const std::string script = mixed_script(flavor, static_cast<std::size_t>(state.range(1)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(cv::analyze_statements(script, flavor).data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

void BM_PrettyPrint(benchmark::State& state) {
  const auto flavor = static_cast<cv::Flavor>(state.range(0));
  const std::string script = mixed_script(flavor, std::size_t{2} << 20);
  double growth = 0;
  for (auto _ : state) {
    // Keeps the largest growth of all iterations, since a later pass may reuse memory that an
    // earlier one already obtained.
    growth = std::max(growth, cv::bench::peak_growth_mib([&] {
      benchmark::DoNotOptimize(cv::pretty_print_sql(script, flavor).data());
    }));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
  state.counters["peak_growth_MiB"] = growth;
}

// Must stay above the registrations: they are static initializers that run from top to bottom and
// copy this vector's contents.
const std::vector<std::int64_t> kFlavors = {
    static_cast<std::int64_t>(cv::Flavor::postgres), static_cast<std::int64_t>(cv::Flavor::mysql),
    static_cast<std::int64_t>(cv::Flavor::sqlserver), static_cast<std::int64_t>(cv::Flavor::oracle)};

BENCHMARK(BM_Tokenize)->ArgsProduct({kFlavors})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeStatements)->ArgsProduct({kFlavors})->Unit(benchmark::kMillisecond);
// The product of 2 flavors and 3 sizes gives 6 runs, with the flavor in range(0) and the size in
// range(1).
BENCHMARK(BM_AnalyzeStatementsBySize)
    ->ArgsProduct({{static_cast<std::int64_t>(cv::Flavor::postgres), static_cast<std::int64_t>(cv::Flavor::mysql)},
                   {2, 8, 32}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrettyPrint)->ArgsProduct({kFlavors})->Unit(benchmark::kMillisecond);

}  // namespace

// The library prints the load before the runs; the load after them and the
// peak memory go with the figures too.
int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv, so it has to run before the check for
  // arguments left over.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("load after: %s\npeak resident: %.1f MiB\n", cv::bench::load_average().c_str(),
              cv::bench::peak_rss_mib());
  benchmark::Shutdown();
  return 0;
}
