// What the schema diff's real-server tests share: the engines' own
// clients fed a script, the sides as saved connections with a session each,
// the compare through the command, and its warnings as the subjects they
// name ("kind table name property").
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app::testing {

inline std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// CV_SCHEMA_DIFF_CASE=name reruns the cases whose names hold it, as a
// failure names its case.
inline bool picked(const std::string& name) {
  const std::string wanted = env_text("CV_SCHEMA_DIFF_CASE");
  return wanted.empty() || name.find(wanted) != std::string::npos;
}

// {o}: the schema beside the side's, which the compare never reads.
inline std::string with_other(std::string text, const std::string& other) {
  for (std::size_t at = text.find("{o}"); at != std::string::npos; at = text.find("{o}", at + other.size())) {
    text.replace(at, 3, other);
  }
  return text;
}

inline std::string with_side(std::string text, const std::string& side) {
  for (std::size_t at = text.find("{s}"); at != std::string::npos; at = text.find("{s}", at + side.size())) {
    text.replace(at, 3, side);
  }
  return text;
}

struct Shell {
  int rc = 0;
  std::string output;
};

// A command of the engine's own client, fed `input`; its output and status.
inline Shell shell(const std::string& command, const std::string& input, const std::filesystem::path& dir) {
  const std::filesystem::path in = dir / fmt::format("in_{}.sql", ::getpid());
  std::ofstream(in) << input;
  Shell out;
  FILE* pipe = ::popen(fmt::format("{} < '{}' 2>&1", command, in.string()).c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.output.append(buffer, n);
  out.rc = ::pclose(pipe);
  return out;
}

struct NamedWarning {
  std::string kind;
  std::string table;
  std::string name;
  std::string property;
  std::string text;
};

// A MariaDB server: the test services' own, or one of the test's (its
// port, an account without password).
struct MariaServer {
  std::string port;
  std::string user;
  std::string password;
};
inline MariaServer shared_maria() {
  return {env_text("CV_MARIADB_PORT"), env_text("CV_MARIADB_USER"), env_text("CV_MARIADB_PASSWORD")};
}

// Saved connections, sessions and clean-up on the test services' servers:
// what each statement in `cleanup_` undoes runs at the end, last first.
class DiffServersTest : public ::testing::Test {
 protected:
  struct Engine {
    std::string client;     // the engine's own client, reading a script from stdin
    std::string connection;
    std::string session;
    MariaServer server{};   // MariaDB: the server it is on
  };

  void TearDown() override {
    for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) shell(it->first, it->second, dir());
  }

  std::filesystem::path dir() { return db.commands.fixture.folder.path(); }

  std::string save(const ConnectionDraft& draft, const std::optional<std::string>& password) {
    return db.save_connection(draft, password);
  }

  std::string pg_client(const std::string& tool, const std::string& database) const {
    return fmt::format("{}{} -h '{}' -p '{}' -U postgres -d '{}'", tool, tool == "psql" ? " -X" : "",
                       env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST"),
                       env_text("CV_PG_PORT"), database);
  }

  // Runs set-up statements with the engine's client; fails the test on error.
  void setup(const std::string& client, const std::string& sql) {
    const Shell done = shell(client, sql, dir());
    ASSERT_EQ(done.rc, 0) << sql << "\n" << done.output;
  }

  json::Value diff(const Engine& source, const std::string& source_db, const std::optional<std::string>& source_schema,
                   const Engine& target, const std::string& target_db,
                   const std::optional<std::string>& target_schema) {
    const auto side = [&](const Engine& e, const std::string& database, const std::optional<std::string>& schema) {
      return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":{}}})", e.connection, database,
                         schema ? SqliteCommands::quoted(*schema) : empty_schema_ ? "\"\"" : "null");
    };
    return db.ok("schema_diff", R"({"source":)" + side(source, source_db, source_schema) + R"(,"target":)" +
                                    side(target, target_db, target_schema) + "}");
  }

  // The errors of a script run as the editor runs it; empty when all ran.
  std::string run_script(const Engine& e, const std::string& sql) {
    json::Value reply =
        db.ok("run_sql", SqliteCommands::run_args(e.session, sql, R"({"acknowledged":true,"typed_name":null})"));
    const json::Value* value = reply.find("value");
    if (value == nullptr) return json::to_json(reply);
    std::string errors;
    for (const auto& outcome : value->find("outcomes")->as_array()) {
      if (!outcome.find("error")->is_null()) errors += json::to_json(*outcome.find("error")) + "\n";
    }
    return errors;
  }

  // The warnings of a compare with what each is about.
  static std::vector<NamedWarning> named_warnings(const json::Value& reply, std::vector<std::string>* properties) {
    std::vector<NamedWarning> out;
    const auto& texts = reply.find("warnings")->as_array();
    const auto& subjects = reply.find("warning_subjects")->as_array();
    EXPECT_EQ(texts.size(), subjects.size());
    for (std::size_t i = 0; i < std::min(texts.size(), subjects.size()); ++i) {
      const json::Value& s = subjects[i];
      out.push_back({s.find("kind")->as_string(), s.find("table")->as_string(), s.find("name")->as_string(),
                     s.find("property")->as_string(), texts[i].as_string()});
      if (properties != nullptr) properties->push_back(s.find("property")->as_string());
    }
    return out;
  }

  Engine pg_database(const ConnectionDraft& draft, const std::string& name) {
    const std::string admin = pg_client("psql", "postgres") + " -q -v ON_ERROR_STOP=1";
    setup(admin, fmt::format("drop database if exists {0}; create database {0};", name));
    cleanup_.push_back({admin, fmt::format("drop database if exists {} with (force);", name)});
    ConnectionDraft elsewhere = draft;
    elsewhere.name = "PG " + name;
    elsewhere.config.database = name;
    Engine e{pg_client("psql", name) + " -q -v ON_ERROR_STOP=1", save(elsewhere, std::nullopt), ""};
    e.session = db.open(e.connection);
    return e;
  }

  // The test services' own database postgres through a saved connection
  // and an open session of it.
  Engine local_postgres(const ConnectionDraft& draft) {
    Engine local{pg_client("psql", "postgres") + " -q -v ON_ERROR_STOP=1", save(draft, std::nullopt), ""};
    local.session = db.open(local.connection);
    return local;
  }

  // What a compare's warnings name, each "kind table name property".
  static std::vector<std::string> warned_subjects(const json::Value& compare) {
    std::vector<std::string> named;
    for (const NamedWarning& w : named_warnings(compare, nullptr)) {
      named.push_back(fmt::format("{} {} {} {}", w.kind, w.table, w.name, w.property));
    }
    return named;
  }

  SqliteCommands db;
  // MariaDB: each side's schema sent empty, as a request may name none.
  bool empty_schema_ = false;
  std::vector<std::pair<std::string, std::string>> cleanup_;
};

}  // namespace cv::app::testing
