// Helpers of the engine's tests: a temporary folder per test and sessions
// on database files in it, each set never to fetch an extension.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/conn_config.hpp"
#include "core/json/value.hpp"
#include "engines/duckdb/session.hpp"

namespace cv::duckdb::testing {

// A statement that runs far longer than any test waits.
inline constexpr const char* kLongQuery =
    "SELECT sum(a.range * b.range) FROM range(100000000) a, range(100000000) b";

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-duckdb-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  static void write_file(const std::string& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
  }

  static ConnConfig config_for(std::string database, bool read_only = false) {
    ConnConfig config;
    config.engine = EngineKind::duckdb;
    config.database = std::move(database);
    config.read_only = read_only;
    return config;
  }

  // The extension switch goes first: an install would reach an outside host.
  static void no_extension_installs(DuckDbSession& session) {
    Result<StatementResult> set =
        session.execute("SET autoinstall_known_extensions = false", {}, 10, 0);
    ASSERT_TRUE(set) << set.error().message;
  }

  static std::shared_ptr<DuckDbSession> open_session(const std::string& database,
                                                     bool read_only = false) {
    Result<std::shared_ptr<DuckDbSession>> session =
        DuckDbSession::open(config_for(database, read_only));
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message);
    if (!session) return nullptr;
    no_extension_installs(**session);
    return *session;
  }

  // Runs `sql` on the session and expects success.
  static StatementResult run(DuckDbSession& session, std::string_view sql,
                             std::uint32_t row_limit = 1000) {
    Result<StatementResult> result = session.execute(sql, {}, row_limit, 0);
    EXPECT_TRUE(result) << sql.substr(0, 200) << ": " << (result ? "" : result.error().message);
    return result ? std::move(*result) : StatementResult{};
  }

  std::filesystem::path dir_;
};

inline std::vector<json::Value> texts(std::initializer_list<const char*> values) {
  std::vector<json::Value> out;
  for (const char* value : values) out.emplace_back(value ? json::Value(value) : json::Value());
  return out;
}

inline std::string cell_text(const Cell& cell) {
  return cell_display_text(cell).value_or("<null>");
}

// The threads of this process, by their names.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

inline std::size_t thread_count() { return thread_names().size(); }

}  // namespace cv::duckdb::testing
