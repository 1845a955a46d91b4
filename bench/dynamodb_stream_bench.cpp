// Reading a whole DynamoDB table from the test server (the DynamoDB stand-in
// of tests/fakes, started here on loopback): stream_rows of SELECT * over
// 100,000 items of ten attributes (S, N, B, BOOL, NULL, L, M, SS, NS and a
// short S) into a sink that drops the rows, against Debian's
// `aws dynamodb scan` (awscli 2, --endpoint-url on loopback, the test keys
// from a temporary credentials file) of the same table in the same run, its
// output thrown away. Each side runs three times, alternating; the best
// times give the ratio, printed with the machine load.
// Run from the source folder (CV_SOURCE_DIR) so the stand-in is found.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "core/json/value.hpp"
#include "engines/dynamodb/session.hpp"
#include "tests/fakes/fake_process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kItems = 100000;
constexpr int kRounds = 3;
constexpr const char* kTable = "bench_items";
constexpr const char* kKeyId = "AKIDCVTEST";
constexpr const char* kSecret = "cv-test-secret-key";
constexpr const char* kAws = "/usr/bin/aws";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Moves the value out of the parse result. The text must be valid JSON, which fill ensures by
// building it from its own formats.
cv::json::Value parsed(const std::string& text) { return std::move(*cv::json::parse(text)); }

// Doubled braces are literal braces to fmt. The number i makes each key distinct, so no item
// overwrites another and the table's row count equals kItems. For i = 3 the key is customer#3,
// total is 3.25 and paid is true.
std::string item_json(int i) {
  return fmt::format(
      R"({{"pk":{{"S":"customer#{0}"}},"total":{{"N":"{0}.25"}},"blob":{{"B":"AAECAwQFBgcICQ=="}},)"
      R"("paid":{{"BOOL":{1}}},"gone":{{"NULL":true}},"lines":{{"L":[{{"S":"a"}},{{"N":"2"}}]}},)"
      R"("addr":{{"M":{{"city":{{"S":"Lyon"}},"zip":{{"N":"69001"}}}}}},"tags":{{"SS":["x","y"]}},)"
      R"("scores":{{"NS":["1","2.5"]}},"note":{{"S":"a short note for item {0}"}}}})",
      i, i % 2 ? "true" : "false");
}

bool fill(const cv::dynamodb::DynamoClient& client) {
  // Only the key attribute is declared here; DynamoDB takes the other nine with the items, without
  // a schema.
  auto created = client.call("CreateTable", parsed(fmt::format(
      R"({{"TableName":"{}","BillingMode":"PAY_PER_REQUEST","KeySchema":[{{"AttributeName":"pk","KeyType":"HASH"}}],)"
      R"("AttributeDefinitions":[{{"AttributeName":"pk","AttributeType":"S"}}]}})", kTable)));
  if (!created) {
    std::fprintf(stderr, "CreateTable: %s\n", created.error().message.c_str());
    return false;
  }
  // DynamoDB accepts at most 25 puts in one BatchWriteItem request.
  constexpr int kBatch = 25;
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  auto writer = [&] {
    // Each fetch_add claims a range no other thread gets: 0, 25, 50 and so on up to 99,975. A
    // thread that draws 100,000 or more stops. Testing ok first keeps every thread from claiming
    // further work once one batch has failed.
    for (int start; ok && (start = next.fetch_add(kBatch)) < kItems;) {
      std::string requests;
      for (int i = start; i < std::min(start + kBatch, kItems); ++i) {
        if (!requests.empty()) requests += ',';
        requests += R"({"PutRequest":{"Item":)" + item_json(i) + "}}";
      }
      auto written = client.call("BatchWriteItem",
                                 parsed(fmt::format(R"({{"RequestItems":{{"{}":[{}]}}}})", kTable, requests)));
      // A successful BatchWriteItem can still hand back items it did not store, so a non-empty
      // UnprocessedItems counts as a failure too. Nothing is retried.
      const cv::json::Value* left = written ? written->find("UnprocessedItems") : nullptr;
      if (!written || (left && left->is_object() && !left->as_object().empty())) {
        std::fprintf(stderr, "BatchWriteItem failed at %d\n", start);
        ok = false;
      }
    }
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) writers.emplace_back(writer);
  for (std::thread& t : writers) t.join();
  return ok;
}

// One `aws dynamodb scan` of the whole table (the tool pages through it),
// its JSON output into /dev/null; the exit status.
int aws_scan(int port, const std::filesystem::path& home) {
  const std::string endpoint = fmt::format("http://127.0.0.1:{}", port);
  std::vector<std::string> args = {kAws, "dynamodb", "scan", "--table-name", kTable, "--endpoint-url",
                                   endpoint, "--region", "eu-west-1", "--output", "json"};
  // This list replaces the whole environment of the child, so AWS variables set in the caller's
  // shell cannot change its credentials or region. The empty AWS_PAGER turns paging off.
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home.string(),
      "AWS_CONFIG_FILE=" + (home / "config").string(),
      "AWS_SHARED_CREDENTIALS_FILE=" + (home / "credentials").string(),
      "AWS_EC2_METADATA_DISABLED=true",
      "AWS_PAGER=",
  };
  // These pointers refer into the strings of args, which must stay unchanged until posix_spawn
  // returns. Both arrays need the closing null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; the tool's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, hence the full path in kAws. It returns the error number
  // itself, with 0 for success.
  const int started = posix_spawn(&pid, kAws, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, as a failed start does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
  std::printf("load: %s\n", cv::bench::load_average().c_str());
  if (access(kAws, X_OK) != 0) {
    std::fprintf(stderr, "%s is missing: install Debian's awscli (scripts/packages.txt)\n", kAws);
    return 1;
  }
  // Declared before the session, so it is destroyed after it and the server outlasts the
  // connection.
  cv::testing::FakeProcess front("dynamo_front.mjs", {"--watch-stdin"});
  cv::ConnectRequest request;
  request.config.engine = cv::EngineKind::dynamodb;
  request.config.host = "127.0.0.1";
  request.config.port = static_cast<std::uint16_t>(front.port());
  request.config.ssl_mode = cv::SslMode::disable;
  request.config.username = kKeyId;
  request.config.properties["region"] = "eu-west-1";
  request.password = kSecret;
  auto session = cv::dynamodb::DynamoSession::open(request);
  if (!session) {
    std::fprintf(stderr, "connect: %s\n", session.error().message.c_str());
    return 1;
  }
  const auto fill_start = Clock::now();
  if (!fill((*session)->client())) return 1;
  std::printf("filled %d items in %.1f s\n", kItems, seconds_since(fill_start));

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and is read
  // only after the call.
  char pattern[] = "/tmp/cv-dynamo-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path home = pattern;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool starts.
  std::ofstream(home / "config") << "[default]\nregion = eu-west-1\n";
  std::ofstream(home / "credentials") << fmt::format("[default]\naws_access_key_id = {}\naws_secret_access_key = {}\n",
                                                     kKeyId, kSecret);

  // Larger than any real time, so the first round replaces both.
  double ours_best = 1e9, aws_best = 1e9;
  for (int round = 1; round <= kRounds; ++round) {
    std::uint64_t rows = 0;
    std::size_t columns = 0;
    const auto ours_start = Clock::now();
    auto streamed = (*session)->stream_rows(
        "", fmt::format(R"(SELECT * FROM "{}")", kTable), {},
        [&](std::span<const cv::ColumnMeta> cols, std::vector<cv::CellRow>& batch) -> cv::Result<void> {
          rows += batch.size();
          columns = cols.size();
          return {};
        });
    const double ours = seconds_since(ours_start);
    // The count guards against a fast but incomplete read: 99,999 rows without an error is
    // reported as "short" and ends the run.
    if (!streamed || rows != kItems) {
      std::fprintf(stderr, "stream_rows: %s (%llu rows)\n", streamed ? "short" : streamed.error().message.c_str(),
                   static_cast<unsigned long long>(rows));
      return 1;
    }
    const auto aws_start = Clock::now();
    // The measured time includes starting the tool's process as well as the scan.
    const int status = aws_scan(front.port(), home);
    const double aws = seconds_since(aws_start);
    if (status != 0) {
      std::fprintf(stderr, "aws dynamodb scan exited with %d\n", status);
      return 1;
    }
    // The two minimums may come from different rounds: 2.0, 1.8 and 1.9 s against 3.0, 3.6 and 3.2
    // s give 1.8 / 3.0, printed as 0.60x.
    ours_best = std::min(ours_best, ours);
    aws_best = std::min(aws_best, aws);
    std::printf("round %d: stream_rows %.2f s (%llu rows, %zu columns, %.0f items/s), aws dynamodb scan %.2f s; load: %s\n",
                round, ours, static_cast<unsigned long long>(rows), columns, kItems / ours, aws,
                cv::bench::load_average().c_str());
  }
  std::printf("best: stream_rows %.2f s, aws dynamodb scan %.2f s: %.2fx the scan's wall time (goal at most 1.2x); peak RSS %.0f MiB\n",
              ours_best, aws_best, ours_best / aws_best, cv::bench::peak_rss_mib());
  std::printf("load: %s\n", cv::bench::load_average().c_str());
  std::filesystem::remove_all(home);
  return 0;
}
