// The folder sync's costs against their floors:
// - the sync key derivation against the argon2 program with the same costs;
// - a connection sync run with nothing changed (10,000 connections, 1,000
//   folders, 1,000 tombstones, key cached) against opening the same file
//   with AES-256-GCM and parsing its JSON;
// - a scripts-folder pass over 5,000 unchanged files against `find` listing
//   sizes and times of the same folder.
// Run on demand: build/bench/bench/folder_sync_bench.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/records/connection_draft.hpp"
#include "store/library_records.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "store/sync/scripts_folder.hpp"
#include "store/sync/sync_file.hpp"
#include "store/sync/sync_payload.hpp"
#include "store/sync/sync_run.hpp"
#include "store/sync/sync_state.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPassphrase = "benchmark passphrase";

// The process id keeps parallel runs apart. The folder is emptied on each call, so a second call
// with the same name in one process wipes what the first one put there.
fs::path scratch(std::string_view name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("cv-sync-bench-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_DeriveSyncKey(benchmark::State& state) {
  std::array<std::uint8_t, 16> salt{};
  // DoNotOptimize counts the derived key as used, so the compiler cannot drop the call whose cost
  // is measured.
  for (auto _ : state) benchmark::DoNotOptimize(cv::store::derive_sync_key(kPassphrase, salt, cv::store::kNewSyncKeyParams));
}
BENCHMARK(BM_DeriveSyncKey)->Unit(benchmark::kMillisecond);

// The costs are spelled out here (19456 KiB, 2 passes, 1 lane, 48 bytes out), so a change to
// kNewSyncKeyParams must be repeated in this command or the two times stop being comparable. The
// time also includes starting the shell and the program.
void BM_Argon2Program(benchmark::State& state) {
  const std::string command = fmt::format(
      "printf '%s' '{}' | argon2 0123456789abcdef -id -k 19456 -t 2 -p 1 -l 48 -r > /dev/null", kPassphrase);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("argon2 is not installed");
  }
}
BENCHMARK(BM_Argon2Program)->Unit(benchmark::kMillisecond);

// The store, folder and key cache that both connection benchmarks share. The constructor leaves
// everything synced, so a later run() has nothing to do.
struct SyncSetup {
  fs::path home = scratch("store");
  fs::path folder = scratch("folder");
  std::unique_ptr<cv::store::LocalStore> store;
  cv::store::MemorySecretStore secrets;
  std::optional<cv::store::SyncKey> cache;
  // Goes up by one with each run, so every sync gets a later time than the one before, whatever
  // the machine's clock says.
  std::int64_t now = 1'800'000'000'000;

  SyncSetup() {
    store = std::move(*cv::store::LocalStore::open((home / "corvalith.db").string()));
    std::vector<std::string> folder_ids;
    for (int i = 0; i < 1000; ++i) {
      auto f = store->create_folder(fmt::format("Folder {}", i));
      folder_ids.push_back(f->id);
    }
    for (int i = 0; i < 10000; ++i) {
      cv::ConnectionDraft draft;
      draft.id = fmt::format("conn-{:05}", i);
      draft.name = fmt::format("Connection {}", i);
      // Ten connections to a folder: 7, 1007, 2007 and so on share folder 7.
      draft.folder_id = folder_ids[i % folder_ids.size()];
      draft.config.engine = cv::EngineKind::postgres;
      draft.config.host = fmt::format("db{}.example.test", i);
      draft.config.port = 5432;
      draft.config.database = "app";
      draft.config.username = "app_user";
      (void)store->insert_connection(draft, false, {});
    }
    // 1,000 tombstones: connections synced once, then deleted here.
    (void)run();
    // Rebuilds the ids of the insert loop, so both formats must stay alike. Ids 0 to 999 take one
    // connection from each folder and leave 9,000; the run that follows settles the deletions
    // before anything is timed.
    for (int i = 0; i < 1000; ++i) (void)store->delete_connection(fmt::format("conn-{:05}", i));
    (void)run();
  }
  cv::Result<cv::store::SyncReport> run() {
    return cv::store::sync_connections_file(*store, secrets, folder.string(), kPassphrase, cache,
                                            cv::store::kNewSyncKeyParams, ++now);
  }
};

// Built on first use, before the caller's timing loop, so either benchmark can be run alone
// through a filter.
SyncSetup& sync_setup() {
  static SyncSetup setup;
  return setup;
}

// A high-water mark that never falls: a difference of two readings shows only growth beyond the
// earlier peak, and is 0 when the work fits into memory already used.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_UnchangedConnectionSync(benchmark::State& state) {
  SyncSetup& setup = sync_setup();
  const long before = max_rss_kib();
  for (auto _ : state) {
    auto report = setup.run();
    // A run that writes or changes something measures other work than the idle case, so its time
    // is rejected.
    if (!report || report->wrote_file || report->changed) state.SkipWithError("the run was not idle");
  }
  const auto file_bytes = fs::file_size(setup.folder / cv::store::kSyncFileName);
  state.counters["file_kib"] = static_cast<double>(file_bytes) / 1024;
  state.counters["peak_rss_growth_kib"] = static_cast<double>(max_rss_kib() - before);
}
BENCHMARK(BM_UnchangedConnectionSync)->Unit(benchmark::kMillisecond);

// The floor: AES-256-GCM open of the same file and a JSON parse of its plaintext.
void BM_SyncFileFloor(benchmark::State& state) {
  SyncSetup& setup = sync_setup();
  std::ifstream in(setup.folder / cv::store::kSyncFileName, std::ios::binary);
  // Read once outside the loop, so the floor holds decryption and parsing but no disk access.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // Filled by the runs in the setup's constructor, so no key derivation is timed here.
  const auto& key = setup.cache->key;
  for (auto _ : state) {
    // 81 is the 65-byte header plus the 16-byte tag at the end: a file of 1,000 bytes holds 919
    // bytes of ciphertext, and GCM plaintext has the same length.
    std::string plain(bytes.size() - 81, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    // The nonce is the header's last 12 bytes, 53 to 64, which is GCM's default length.
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), raw + 53);
    // A null output marks the header as authenticated data only. It must go in before the
    // ciphertext, or the tag will not match.
    EVP_DecryptUpdate(ctx, nullptr, &len, raw, 65);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, raw + 65,
                      static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(raw + bytes.size() - 16));
    // The tag is checked only here, so it has to be set before this call.
    if (EVP_DecryptFinal_ex(ctx, nullptr, &len) != 1) state.SkipWithError("tag");
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(nlohmann::json::parse(plain));
  }
}
BENCHMARK(BM_SyncFileFloor)->Unit(benchmark::kMillisecond);

struct ScriptsSetup {
  fs::path home = scratch("scripts-store");
  fs::path folder = scratch("scripts-folder");
  std::unique_ptr<cv::store::LocalStore> store;
  ScriptsSetup() {
    store = std::move(*cv::store::LocalStore::open((home / "corvalith.db").string()));
    // A hundred files in each of 50 subfolders: file 51 is "team1/script 51.sql".
    for (int i = 0; i < 5000; ++i) {
      fs::create_directories(folder / fmt::format("team{}", i % 50));
      // The temporary stream closes at the end of the statement, so each file is complete on disk
      // before the first sync reads the folder.
      std::ofstream(folder / fmt::format("team{}", i % 50) / fmt::format("script {}.sql", i))
          << fmt::format("select {} from t where id = {};\n", i, i);
    }
    (void)cv::store::sync_scripts_folder(*store, folder.string(), 1);
  }
};

void BM_UnchangedScriptsPass(benchmark::State& state) {
  static ScriptsSetup setup;
  for (auto _ : state) {
    auto report = cv::store::sync_scripts_folder(*setup.store, setup.folder.string(), 2);
    // The file count is checked too, since a pass that found no files would also report no
    // changes.
    if (!report || report->files != 5000 || report->imported + report->updated + report->written != 0) {
      state.SkipWithError("the pass was not idle");
    }
  }
}
BENCHMARK(BM_UnchangedScriptsPass)->Unit(benchmark::kMillisecond);

void BM_FindFloor(benchmark::State& state) {
  static ScriptsSetup setup;
  // Prints size and modification time, so find has to stat each file.
  const std::string command =
      fmt::format("find '{}' -name '*.sql' -printf '%s %T@\\n' > /dev/null", setup.folder.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindFloor)->Unit(benchmark::kMillisecond);

}  // namespace
