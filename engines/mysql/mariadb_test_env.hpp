// Test support for the tests that run against the MariaDB servers that
// scripts/services.d/mariadb.sh starts: their addresses from the
// environment, sessions opened on them, and a scratch database per test.
// Without the servers the tests skip, except under CI=true, where they fail.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/conn_config.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql::testing {

struct MariaDbEnv {
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t plain_port = 0;
  std::string user;
  std::string password;
  std::string socket;
  std::string ca_file;
  std::string other_ca_file;
  std::string client_cert;
  std::string client_key;
  std::string cert_user;
};

inline std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

inline std::optional<MariaDbEnv> mariadb_env() {
  MariaDbEnv env;
  env.host = env_text("CV_MARIADB_HOST");
  const std::string port = env_text("CV_MARIADB_PORT");
  if (env.host.empty() || port.empty()) return std::nullopt;
  env.port = static_cast<std::uint16_t>(std::stoi(port));
  const std::string plain = env_text("CV_MARIADB_PLAIN_PORT");
  if (!plain.empty()) env.plain_port = static_cast<std::uint16_t>(std::stoi(plain));
  env.user = env_text("CV_MARIADB_USER");
  env.password = env_text("CV_MARIADB_PASSWORD");
  env.socket = env_text("CV_MARIADB_SOCKET");
  env.ca_file = env_text("CV_MARIADB_CA_FILE");
  env.other_ca_file = env_text("CV_MARIADB_OTHER_CA_FILE");
  env.client_cert = env_text("CV_MARIADB_CLIENT_CERT");
  env.client_key = env_text("CV_MARIADB_CLIENT_KEY");
  env.cert_user = env_text("CV_MARIADB_CERT_USER");
  return env;
}

inline bool in_ci() { return env_text("CI") == "true"; }

// Skips the test (fails it under CI) when the servers are not there.
#define CV_REQUIRE_MARIADB(env_var)                                              \
  std::optional<::cv::mysql::testing::MariaDbEnv> env_var =                     \
      ::cv::mysql::testing::mariadb_env();                                      \
  if (!env_var) {                                                               \
    if (::cv::mysql::testing::in_ci()) FAIL() << "CV_MARIADB_HOST is not set";  \
    GTEST_SKIP() << "no MariaDB test server (run through scripts/services.sh)"; \
  }

inline ConnectRequest mariadb_request(const MariaDbEnv& env, SslMode mode = SslMode::disable) {
  ConnectRequest request;
  request.config.engine = EngineKind::mariadb;
  request.config.host = env.host;
  request.config.port = env.port;
  request.config.username = env.user;
  request.config.ssl_mode = mode;
  request.config.connect_timeout_secs = 10;
  request.password = env.password;
  return request;
}

// A database of its own for one test, made on set-up and dropped at the end.
class ScratchDatabase {
 public:
  ScratchDatabase(const MariaDbEnv& env, std::string_view label)
      : name_(fmt::format("cvt_{}_{}", label, ::getpid())) {
    auto session = MySqlSession::open(mariadb_request(env));
    if (!session) {
      ADD_FAILURE() << session.error().message;
      return;
    }
    admin_ = std::move(*session);
    run(fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
    run(fmt::format("CREATE DATABASE `{}`", name_));
  }
  ~ScratchDatabase() {
    if (admin_) {
      (void)admin_->execute(fmt::format("DROP DATABASE IF EXISTS `{}`", name_), {}, 1, 0);
      (void)admin_->close();
    }
  }

  const std::string& name() const { return name_; }

  // Runs one statement as the test account; a failure fails the test.
  void run(std::string_view sql) {
    auto done = admin_->execute(sql, {}, 100, 0);
    if (!done) ADD_FAILURE() << sql << ": " << done.error().message;
  }
  // Runs each statement inside the database.
  void run_in(const std::vector<std::string>& statements) {
    run(fmt::format("USE `{}`", name_));
    for (const std::string& sql : statements) run(sql);
  }

  MySqlSession& admin() { return *admin_; }

 private:
  std::string name_;
  std::shared_ptr<MySqlSession> admin_;
};

// A session whose default database is `database`.
inline Result<std::shared_ptr<MySqlSession>> open_in(const MariaDbEnv& env, std::string database,
                                                     bool read_only = false) {
  ConnectRequest request = mariadb_request(env);
  request.config.database = std::move(database);
  request.config.read_only = read_only;
  return MySqlSession::open(request);
}

}  // namespace cv::mysql::testing
