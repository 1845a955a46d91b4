// Helpers of the engine's tests: the fakes over a file in a temporary
// folder, test certificates made once per run, and connect requests that
// reach a fake through its host and port as a user's settings would.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/sqlite/test_util.hpp"
#include "engines/sqlite_http/factory.hpp"
#include "tests/fakes/sqlite_http_fake.hpp"

namespace cv::sqlite_http::testing {

inline constexpr std::string_view kAccount = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kDatabaseId = "00000000-0000-4000-8000-000000000001";

// The certificates of every test in this binary, made on first use.
inline const std::string& certificate_dir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-sqlite-http-tls-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return std::string();
    if (!cv::testing::write_sqlite_http_certificates(pattern)) return std::string();
    return pattern;
  }();
  return dir;
}

inline std::string cert(std::string_view name) { return certificate_dir() + "/" + std::string(name); }

inline int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

class FakeTest : public sqlite::testing::TempDirTest {
 protected:
  // Starts the fake of `service` over db.sqlite made of `sql`.
  void start(std::string_view service, const std::string& sql, std::vector<std::string> extra = {},
             bool tls = false) {
    db_ = path("db.sqlite");
    exec_file(db_, sql.empty() ? "SELECT 1" : sql);
    std::vector<std::string> args = {"--service", std::string(service), "--db", db_};
    if (tls) {
      for (const char* a : {"--tls-cert", "", "--tls-key", ""}) args.emplace_back(a);
      args[args.size() - 3] = cert("server.pem");
      args[args.size() - 1] = cert("server.key");
    }
    for (std::string& a : extra) args.push_back(std::move(a));
    fake_ = std::make_unique<cv::testing::SqliteHttpFake>(args, tls ? cert("ca.pem") : "");
  }

  ConnectRequest request(EngineKind kind, std::optional<std::string> token = std::nullopt) const {
    ConnectRequest r;
    r.config.engine = kind;
    r.config.host = "127.0.0.1";
    r.config.port = fake_->port();
    r.config.ssl_mode = SslMode::disable;
    r.config.connect_timeout_secs = 5;
    if (kind == EngineKind::d1) {
      r.config.properties["account_id"] = std::string(kAccount);
      r.config.database = std::string(kDatabaseId);
    }
    r.password = std::move(token);
    return r;
  }

  // One value of the fake's file, read with the library directly.
  std::string file_value(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  std::string db_;
  std::unique_ptr<cv::testing::SqliteHttpFake> fake_;
};

inline std::string first_cell(const Result<StatementResult>& result) {
  if (!result) return "error: " + result.error().message;
  if (!result->page || result->page->rows.empty() || result->page->rows[0].empty()) return "<no rows>";
  return sqlite::testing::cell_text(result->page->rows[0][0]);
}

}  // namespace cv::sqlite_http::testing
