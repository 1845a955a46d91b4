// The test library standing in for the Oracle client, driven by a script
// file per test and read back through its call log.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/conn_config.hpp"

namespace cv::oracle::testing {

// Points the process at the test library before any connection is opened;
// the library search runs once per process.
inline void use_fake_client() { ::setenv("CORVALITH_ORACLE_CLIENT", CV_ORACLE_FAKE_CLIENT_DIR, 1); }

class FakeOracle {
 public:
  explicit FakeOracle(const nlohmann::json& script) {
    use_fake_client();
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("cv_oracle_fake_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "script.json") << script.dump();
    ::setenv("CV_FAKE_ORACLE_SCRIPT", (dir_ / "script.json").c_str(), 1);
    ::setenv("CV_FAKE_ORACLE_LOG", (dir_ / "log.jsonl").c_str(), 1);
  }
  ~FakeOracle() {
    ::unsetenv("CV_FAKE_ORACLE_SCRIPT");
    ::unsetenv("CV_FAKE_ORACLE_LOG");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Later attaches read the new script.
  void rewrite(const nlohmann::json& script) const { std::ofstream(dir_ / "script.json") << script.dump(); }

  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  std::vector<nlohmann::json> calls(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : log()) {
      if (line.value("call", "") == name) out.push_back(line);
    }
    return out;
  }
  // The statements executed, in order.
  std::vector<std::string> executed() const {
    std::vector<std::string> out;
    for (const auto& line : calls("execute")) out.push_back(line["sql"].get<std::string>());
    return out;
  }
  void clear_log() const { std::ofstream(dir_ / "log.jsonl", std::ios::trunc); }

  static ConnectRequest request() {
    ConnectRequest r;
    r.config.engine = EngineKind::oracle;
    r.config.host = "db.example";
    r.config.port = 1521;
    r.config.database = "FREEPDB1";
    r.config.username = "app";
    r.config.ssl_mode = SslMode::disable;
    r.config.options.keepalive_secs = 0;
    r.config.options.pool_size = 2;
    r.password = "s3cret";
    return r;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace cv::oracle::testing
