// Test support for the engine's tests: the PostgreSQL 15 test server that
// scripts/services.d/postgres.sh starts (its address comes from the
// environment), and the protocol fake of tests/fakes/pg_fake.py for the
// servers that cannot run here. Test code only (built into the test binary).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/conn_config.hpp"
#include "core/json/value.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres::pgtest {

struct TestServer {
  std::string host;
  std::uint16_t port = 0;
  std::string socket_dir;
  std::string ca_file;
  std::string client_cert;
  std::string client_key;
  std::string password_user;
  std::string password;
};

// The server of CV_PG_HOST and CV_PG_PORT; none when CV_PG_PORT is unset.
std::optional<TestServer> test_server();

// A request for the superuser postgres (trust sign-in), TLS off.
ConnectRequest request_for(const TestServer& server, std::string_view database = "postgres");

// A name unique to this test process, for tables and types.
std::string unique_name(std::string_view stem);

// Tests against the real server: skipped when it is not running, failed
// under CI=true. `admin` runs set-up statements as the superuser.
class PgServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::shared_ptr<PgSession> open(const ConnectRequest& request);
  std::shared_ptr<PgSession> open() { return open(request_for(server_)); }
  // Runs statements on a connection of its own; fails the test on error.
  void admin(std::string_view sql);
  // The first value of the first row of a query as text (none for NULL).
  std::optional<std::string> admin_value(std::string_view sql);

  TestServer server_;
};

// A server of the test's own from the spare script of the test services
// ($CV_PG_SPARE), which a test may stop with SIGSTOP without touching the
// server other tests share. Removed, running again, with the object.
class SpareServer {
 public:
  // None when it does not start.
  static std::unique_ptr<SpareServer> start();
  ~SpareServer();
  SpareServer(const SpareServer&) = delete;
  SpareServer& operator=(const SpareServer&) = delete;

  // A request for the superuser postgres (trust sign-in), TLS off.
  ConnectRequest request() const;
  // Stops the postmaster and every process it started (SIGSTOP): the
  // server takes connections into its backlog and answers nothing.
  void freeze();
  // Stops the postmaster only (SIGSTOP), once it is seen stopped: the
  // sessions already open run on, while new connections, a cancel
  // request's among them, wait in its backlog.
  void freeze_postmaster();
  // Stops one server process of a session (SIGSTOP), once it is seen
  // stopped: the server answers every other connection.
  void freeze_process(pid_t process);
  // Lets the stopped processes run again.
  void thaw();

 private:
  SpareServer() = default;
  std::vector<pid_t> processes() const;

  std::string dir_;
  std::uint16_t port_ = 0;
  std::vector<pid_t> frozen_;
};

// Cells of a result page's first column, for short checks.
std::vector<Cell> column(const ResultPage& page, std::size_t index = 0);

// The protocol fake, started with a script of canned answers and stopped
// (killed) when the object goes.
class FakePgServer {
 public:
  struct Answer {
    std::string sql;
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string tag = "SELECT 1";
  };
  // A statement of the answers and the fault of tests/fakes/pg_fake.py it
  // gets ("silent", "ready_mid_rows", ...).
  struct Fault {
    std::string sql;
    std::string fault;
  };
  explicit FakePgServer(const std::vector<Answer>& answers, bool silent_startup = false,
                        const std::vector<Fault>& faults = {});
  ~FakePgServer();
  FakePgServer(const FakePgServer&) = delete;
  FakePgServer& operator=(const FakePgServer&) = delete;

  std::uint16_t port() const { return port_; }
  // A request to the fake for `engine`, TLS off.
  ConnectRequest request(EngineKind engine) const;
  // The log lines written so far, parsed.
  std::vector<json::Value> events() const;
  // The SQL texts received (simple queries and parsed statements), in order.
  std::vector<std::string> statements() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The answers of the probe of a server whose version() is `version_text`.
std::vector<FakePgServer::Answer> probe_answers(std::string_view version_text);

}  // namespace cv::postgres::pgtest
