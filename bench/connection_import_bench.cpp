// Reading other tools' connection lists and importing them, beside a plain
// parse of the same bytes (nlohmann::json, libxml2's tree reader) in the
// same run:
//  - a 10,000-connection DBeaver data-sources.json, read and its first
//    5,000 imported into a store that holds 1,000 connections;
//  - a 10,000-source DataGrip dataSources.xml with its local file, the same;
//  - a connection export file of 4 MiB imported.
// Run: build/bench/bench/connection_import_bench (scripts/build.sh bench).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <nlohmann/json.hpp>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "store/import/export_file.hpp"
#include "store/import/read_source.hpp"
#include "store/import/save.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace cv;

// Created on first use and then fixed for the process. The id in the name keeps two runs apart. A
// child forked later inherits the path already set, although its own process id differs.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("cv-import-bench-{}", ::getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The temporary stream is closed at the end of the statement, so the file is complete when this
// returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written on the first call; later calls only return the path. The benchmarks here call it ahead
// of their timed loops, so building the text is not measured.
const fs::path& dbeaver_file() {
  static const fs::path path = [] {
    std::string text = "{\"folders\":{},\"connections\":{";
    for (int i = 0; i < 10'000; ++i) {
      if (i > 0) text += ',';
      // Entry 57 becomes host db57.example.internal in folder Team 7/Sub, tunnelled through
      // bastion7. The index makes every key unique, and the 220 padding characters add bulk that a
      // parser has to go through.
      text += fmt::format(
          R"("postgres-jdbc-{0}":{{"provider":"postgresql","driver":"postgres-jdbc","name":"Connection {0}",)"
          R"("folder":"Team {1}/Sub","read-only":false,"configuration":{{"host":"db{0}.example.internal",)"
          R"("port":"5432","database":"database_{0}","url":"jdbc:postgresql://db{0}.example.internal:5432/database_{0}",)"
          R"("type":"dev","user":"user{0}","auth-model":"native","handlers":{{"ssh_tunnel":{{"enabled":true,)"
          R"("properties":{{"host":"bastion{1}.example.internal","port":22,"authType":"PUBLIC_KEY","keyPath":"id_ed25519",)"
          R"("user":"ops"}}}},"postgre_ssl":{{"enabled":true,"properties":{{"sslMode":"verify-full","ssl.ca":"~/certs/ca.pem",)"
          R"("sslcert":"~/certs/client.pem","sslkey":"~/certs/client.key"}}}}}},"properties":{{"connectTimeout":"20",)"
          R"("loginTimeout":"20","ApplicationName":"bench","tcpKeepAlive":"true","sslfactory":"org.postgresql.ssl.DefaultJavaSSLFactory",)"
          R"("padding":"{2}"}}}}}})",
          i, i % 50, std::string(220, 'p'));
    }
    text += "}}";
    fs::path p = work_dir() / "dbeaver/data-sources.json";
    write(p, text);
    return p;
  }();
  return path;
}

// Builds a pair of files whose entries share a uuid: the main one holds the names, folders and
// addresses, the local one the user names and TLS settings. Only the main path is returned.
const fs::path& datagrip_file() {
  static const fs::path path = [] {
    std::string main = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<project version=\"4\">\n"
                       "  <component name=\"DataSourceManagerImpl\" format=\"xml\" multifile-model=\"true\">\n";
    std::string local = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<project version=\"4\">\n"
                        "  <component name=\"dataSourceStorageLocal\">\n";
    for (int i = 0; i < 10'000; ++i) {
      main += fmt::format(
          "    <data-source source=\"LOCAL\" name=\"Source {0}\" uuid=\"uuid-{0}\" group-name=\"Team {1}/Sub\">\n"
          "      <driver-ref>postgresql</driver-ref>\n      <synchronize>true</synchronize>\n"
          "      <jdbc-driver>org.postgresql.Driver</jdbc-driver>\n"
          "      <jdbc-url>jdbc:postgresql://db{0}.example.internal:5432/database_{0}</jdbc-url>\n"
          "      <working-dir>$ProjectFileDir$</working-dir>\n    </data-source>\n",
          i, i % 50);
      local += fmt::format(
          "    <data-source name=\"Source {0}\" uuid=\"uuid-{0}\">\n      <database-info product=\"PostgreSQL\" version=\"15.4\"/>\n"
          "      <user-name>user{0}</user-name>\n      <ssl-config><enabled>true</enabled><mode>VERIFY_FULL</mode></ssl-config>\n"
          "    </data-source>\n",
          i);
    }
    main += "  </component>\n</project>\n";
    local += "  </component>\n</project>\n";
    fs::path p = work_dir() / "grip/.idea/dataSources.xml";
    write(p, main);
    // The local file has to sit beside the main one under this name, since the import is given the
    // main path alone. The libxml2 benchmark and the memory benchmark spell the same path out
    // again.
    write(work_dir() / "grip/.idea/dataSources.local.xml", local);
    return p;
  }();
  return path;
}

// Finds the largest document within the import limit by growing the list and writing it out again.
// If 20,000 records fit and 20,050 do not, the file holds 20,000.
const fs::path& export_file() {
  static const fs::path path = [] {
    std::vector<ConnectionImport> records;
    std::string text;
    std::string last_fit;
    for (int i = 0;; ++i) {
      ConnectionImport record;
      record.name = fmt::format("Exported {}", i);
      record.folder = fmt::format("Team {}", i % 50);
      record.config.host = fmt::format("db{}.example.internal", i);
      record.config.database = fmt::format("database_{}", i);
      record.config.username = fmt::format("user{}", i);
      records.push_back(record);
      // Every trial writes the whole document anew, so the size is checked once per 50 records and
      // not after each one.
      if (records.size() % 50 == 0) {
        text = store::write_export_document(records);
        // The text that is too large is dropped, and last_fit still holds the one from the step
        // before.
        if (text.size() > store::kMaxExportFileBytes) break;
        last_fit = std::move(text);
      }
    }
    text = std::move(last_fit);
    fs::path p = work_dir() / "export.json";
    write(p, text);
    return p;
  }();
  return path;
}

// A fresh store with 1,000 saved connections.
std::unique_ptr<store::LocalStore> store_with_saved(int run) {
  const auto path = work_dir() / fmt::format("store-{}.db", run);
  // Each benchmark that comes here counts its runs from 0, so the same file names return within
  // one process. Without the removal a store would start with the rows of an earlier benchmark.
  fs::remove(path);
  auto local = std::move(*store::LocalStore::open(path.string()));
  std::vector<ConnectionImport> saved;
  for (int i = 0; i < 1000; ++i) {
    ConnectionImport record;
    record.name = fmt::format("Saved {}", i);
    // The step of 7 spreads the overlap over the imported lists: saved record 1 has the host,
    // database and user of entry 7, record 999 those of entry 6,993. Of the first 5,000 entries,
    // 715 have such a twin, so marking has real matches to find.
    record.config.host = fmt::format("db{}.example.internal", i * 7);
    record.config.database = fmt::format("database_{}", i * 7);
    record.config.username = fmt::format("user{}", i * 7);
    saved.push_back(record);
  }
  // These records' secrets go to a store that ends with this function; the timed import gets one
  // of its own.
  store::MemorySecretStore secrets;
  (void)store::save_connection_imports(*local, saved, secrets);
  return local;
}

// Makes the work directory the home folder given to the reader, so that the real home of whoever
// runs this is not passed in.
store::ImportRoots roots() {
  store::ImportRoots r;
  r.home = work_dir().string();
  return r;
}

// The whole path a user's import takes: read the foreign file, compare it with what is saved, then
// save. Each iteration needs a new store, because the one before already holds the imported
// connections.
void read_and_import(benchmark::State& state, ConnectionSourceApp app, const fs::path& file) {
  int run = 0;
  for (auto _ : state) {
    // Filling the store with 1,000 connections is setup and stays off the clock.
    state.PauseTiming();
    auto local = store_with_saved(run++);
    store::MemorySecretStore secrets;
    // The timer then runs to the end of the iteration, so destroying the preview, the chosen list
    // and the store is timed too.
    state.ResumeTiming();
    auto preview = store::read_foreign_connections(app, file.string(), std::nullopt, roots());
    if (!preview) {
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      state.SkipWithError(preview.error().message.c_str());
      break;
    }
    auto saved = local->list_connections();
    // Marking must come before the next loop, which moves each connection out of its candidate and
    // leaves nothing dependable to compare.
    store::mark_already_saved(preview->connections, *saved);
    std::vector<ConnectionImport> chosen;
    // Every candidate in the preview is taken, including those just marked as saved.
    for (auto& candidate : preview->connections) chosen.push_back(std::move(candidate.connection));
    auto summary = store::save_connection_imports(*local, chosen, secrets);
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
}

void BM_DbeaverReadAndImport(benchmark::State& state) {
  read_and_import(state, ConnectionSourceApp::dbeaver, dbeaver_file());
}
// The text is loaded before the loop, so this times parsing from memory and freeing the tree, with
// no file access.
void BM_DbeaverNlohmannParse(benchmark::State& state) {
  const std::string text = read(dbeaver_file());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
void BM_DatagripReadAndImport(benchmark::State& state) {
  read_and_import(state, ConnectionSourceApp::datagrip, datagrip_file());
}
void BM_DatagripXmlReadMemory(benchmark::State& state) {
  const std::string main = read(datagrip_file());
  const std::string local = read(work_dir() / "grip/.idea/dataSources.local.xml");
  for (auto _ : state) {
    // Both files are parsed because the import needs the pair. Each tree is freed at once, so
    // memory does not build up over the iterations.
    for (const auto* text : {&main, &local}) {
      // XML_PARSE_NONET keeps libxml2 from fetching anything over the network. The length
      // parameter is an int, which these files of a few megabytes fit.
      xmlDocPtr doc = xmlReadMemory(text->data(), static_cast<int>(text->size()), nullptr, "UTF-8", XML_PARSE_NONET);
      xmlFreeDoc(doc);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(main.size() + local.size()));
}
// Unlike the two foreign imports this one starts from an empty store, so it measures reading the
// document and inserting its records with nothing saved beforehand.
void BM_ExportFileImport(benchmark::State& state) {
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new name per iteration keeps an import from meeting the records of the one before.
    const auto path = work_dir() / fmt::format("empty-{}.db", run++);
    fs::remove(path);
    auto local = std::move(*store::LocalStore::open(path.string()));
    state.ResumeTiming();
    auto summary = store::import_connection_export(*local, export_file().string());
    if (!summary) {
      state.SkipWithError(summary.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(export_file())));
}
void BM_ExportFileNlohmannParse(benchmark::State& state) {
  const std::string text = read(export_file());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The peak memory `work` adds, in MiB: run in a child whose high-water mark
// is reset first, so each figure stands alone.
double peak_mib(const std::function<void()>& work) {
  // The pipe brings one double back from the child, whose own memory is gone once it exits. A
  // result of -1 means there is no figure.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  // The child starts with a copy of the parent's memory, so work can use the strings it captured
  // and the file paths already set.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Turns a line such as "VmRSS:   51200 kB" into 51200: stol skips the leading blanks and stops
    // at the unit. A key that is not found gives 0.
    auto read_kib = [](std::string_view key) {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
      }
      return 0L;
    };
    // Freed heap pages the parent left resident would hide new allocations.
    ::malloc_trim(0);
    // Writing 5 here sets the kernel's high-water mark back to the present resident size. It has
    // to follow the trim and precede the baseline, or an old peak of the parent would be counted
    // as work's.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = read_kib("VmRSS:");
    work();
    // A baseline of 51,200 kB and a mark of 153,600 kB give 100.0 MiB. Memory that work frees
    // before it returns still counts, because the mark does not go down.
    const double added = static_cast<double>(read_kib("VmHWM:") - before) / 1024.0;
    (void)::write(pipe_fds[1], &added, sizeof added);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end, so if the child dies before writing, the read meets
  // end of file and this value stays.
  double added = -1;
  (void)::read(pipe_fds[0], &added, sizeof added);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return added;
}

// All inputs are loaded in the parent, which puts them in each child's baseline and also makes
// sure the files exist before the first fork.
void BM_PeakMemory(benchmark::State& state) {
  const std::string dbeaver = read(dbeaver_file());
  const std::string grip = read(datagrip_file());
  const std::string grip_local = read(work_dir() / "grip/.idea/dataSources.local.xml");
  const std::string exported = read(export_file());
  for (auto _ : state) {
    // This reader opens the file itself, so file text it holds counts towards its figure; the
    // nlohmann figure below covers the tree alone, since its text was loaded beforehand.
    state.counters["dbeaver_read_mib"] = peak_mib([] {
      auto preview = store::read_foreign_connections(ConnectionSourceApp::dbeaver, dbeaver_file().string(), std::nullopt, roots());
      benchmark::DoNotOptimize(preview);
    });
    state.counters["dbeaver_nlohmann_mib"] = peak_mib([&] { benchmark::DoNotOptimize(nlohmann::json::parse(dbeaver)); });
    state.counters["grip_read_mib"] = peak_mib([] {
      auto preview = store::read_foreign_connections(ConnectionSourceApp::datagrip, datagrip_file().string(), std::nullopt, roots());
      benchmark::DoNotOptimize(preview);
    });
    // Both trees are alive together before either is freed, so the peak is that of the pair.
    state.counters["grip_libxml2_mib"] = peak_mib([&] {
      xmlDocPtr a = xmlReadMemory(grip.data(), static_cast<int>(grip.size()), nullptr, "UTF-8", XML_PARSE_NONET);
      xmlDocPtr b = xmlReadMemory(grip_local.data(), static_cast<int>(grip_local.size()), nullptr, "UTF-8", XML_PARSE_NONET);
      xmlFreeDoc(a);
      xmlFreeDoc(b);
    });
    state.counters["export_read_mib"] = peak_mib([&] { benchmark::DoNotOptimize(store::read_export_document(exported)); });
    state.counters["export_nlohmann_mib"] = peak_mib([&] { benchmark::DoNotOptimize(nlohmann::json::parse(exported)); });
  }
}

// The count is fixed because every iteration also pays for an untimed store of 1,000 connections,
// which a count chosen from the timed part alone would not take into account.
BENCHMARK(BM_DbeaverReadAndImport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DbeaverNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatagripReadAndImport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DatagripXmlReadMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportFileImport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExportFileNlohmannParse)->Unit(benchmark::kMillisecond);
// One iteration is enough: the counters are assigned and not summed, so another would only
// overwrite them. The counters are the result here, not the time.
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
