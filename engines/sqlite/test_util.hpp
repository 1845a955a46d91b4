// Helpers of the engine's tests: a temporary folder per test, database
// files made with the SQLite library directly, and sessions on them.
#pragma once

#include <sqlite3.h>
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
#include "engines/sqlite/session.hpp"

namespace cv::sqlite::testing {

// A fresh folder below the system's temporary folder, removed with the
// fixture.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so after it succeeds `pattern` itself holds the path
    // of the new folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "cv-sqlite-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not throw when a file cannot be removed, so a failed
    // removal does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // Runs `sql` on the file at `file` with the library directly (creating it).
  static void exec_file(const std::string& file, const std::string& sql) {
    // The error text is copied before it is freed, and the database is closed before the result is
    // checked. A failing ASSERT returns at once, so after it neither would be released. It leaves
    // only this function: the calling test goes on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  static void write_text_file(const std::string& file, std::string_view text) {
    // Binary mode writes the bytes as given, without newline translation, and an existing file is
    // replaced.
    std::ofstream out(file, std::ios::binary);
    out << text;
  }

  static ConnConfig config_for(std::string database, bool read_only = false) {
    ConnConfig config;
    config.engine = EngineKind::sqlite;
    config.database = std::move(database);
    config.read_only = read_only;
    return config;
  }

  static std::shared_ptr<SqliteSession> open_session(const std::string& database,
                                                     bool read_only = false) {
    Result<std::shared_ptr<SqliteSession>> session =
        SqliteSession::open(config_for(database, read_only));
    // ASSERT needs a function returning void, so a failed open is recorded with EXPECT and
    // answered with a null pointer. Tests check the pointer before they use it.
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message);
    return session ? *session : nullptr;
  }

  // A session on a new file made of `sql`.
  std::shared_ptr<SqliteSession> session_with(const std::string& sql,
                                              std::string_view name = "test.db") {
    // A second call in one test needs another `name`, or its SQL would run on the file the first
    // call made.
    const std::string file = path(name);
    exec_file(file, sql);
    return open_session(file);
  }

  std::filesystem::path dir_;
};

inline std::vector<json::Value> texts(std::initializer_list<const char*> values) {
  std::vector<json::Value> out;
  // A null pointer adds a default Value, so {"a", nullptr} still gives two entries.
  for (const char* value : values) out.emplace_back(value ? json::Value(value) : json::Value());
  return out;
}

inline ObjectRef ref(ObjectKind kind, std::string database, std::string name,
                     std::optional<std::string> parent = std::nullopt) {
  ObjectRef out;
  out.kind = kind;
  out.database = std::move(database);
  out.name = std::move(name);
  out.parent = std::move(parent);
  return out;
}

inline std::string cell_text(const Cell& cell) {
  return cell_display_text(cell).value_or("<null>");
}

}  // namespace cv::sqlite::testing
