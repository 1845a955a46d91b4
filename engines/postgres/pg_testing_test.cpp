// Test support: the test server from the environment and the protocol fake.
#include "engines/postgres/pg_testing.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/testing/stopped_process.hpp"
#include "engines/postgres/connect.hpp"
#include "engines/postgres/connection.hpp"
#include "engines/postgres/internal/pq.hpp"

// Finds the shared test server through the environment and opens sessions and superuser
// connections on it, and runs two kinds of server that belong to a single test: a spare PostgreSQL
// behind a shell script and a protocol fake in Python. Both print their port on standard output,
// and it is read before a connection request can be built. The spare server records the processes
// it has stopped in one list, which must be thawed before the server is removed. The fake works
// from a JSON script written before it is spawned and appends to a log, which is read back to
// learn what it received.
extern char** environ;

namespace cv::postgres::pgtest {
namespace {

// An unset variable and one set to nothing both give the empty string, so callers need only test
// empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool in_ci() { return env("CI") == "true"; }

}  // namespace

std::optional<TestServer> test_server() {
  const std::string port = env("CV_PG_PORT");
  if (port.empty()) return std::nullopt;
  TestServer s;
  s.host = env("CV_PG_HOST").empty() ? "127.0.0.1" : env("CV_PG_HOST");
  s.port = static_cast<std::uint16_t>(std::stoi(port));
  s.socket_dir = env("CV_PG_SOCKET_DIR");
  s.ca_file = env("CV_PG_CA_FILE");
  s.client_cert = env("CV_PG_CLIENT_CERT");
  s.client_key = env("CV_PG_CLIENT_KEY");
  s.password_user = env("CV_PG_PW_USER");
  s.password = env("CV_PG_PW_PASSWORD");
  return s;
}

ConnectRequest request_for(const TestServer& server, std::string_view database) {
  ConnectRequest r;
  r.config.engine = EngineKind::postgres;
  r.config.host = server.host;
  r.config.port = server.port;
  r.config.database = std::string(database);
  r.config.username = "postgres";
  r.config.ssl_mode = SslMode::disable;
  r.config.connect_timeout_secs = 10;
  return r;
}

// The process id keeps test processes that run side by side apart, and the counter, shared by all
// stems, separates names within one: in process 4120, "t" and then "u" give t_4120_1 and u_4120_2.
std::string unique_name(std::string_view stem) {
  static int counter = 0;
  return fmt::format("{}_{}_{}", stem, getpid(), ++counter);
}

void PgServerTest::SetUp() {
  std::optional<TestServer> server = test_server();
  if (!server) {
    // GTEST_FAIL returns from SetUp, so the skip below is reached only outside CI.
    if (in_ci()) GTEST_FAIL() << "CV_PG_PORT is not set: the PostgreSQL test server did not start";
    GTEST_SKIP() << "CV_PG_PORT is not set (run the tests through scripts/services.sh)";
  }
  server_ = *server;
}

std::shared_ptr<PgSession> PgServerTest::open(const ConnectRequest& request) {
  Result<std::shared_ptr<PgSession>> session = PgSession::open(request);
  // A function that returns a value cannot use ASSERT_*, so a failed open is recorded and the test
  // runs on with a null session.
  EXPECT_TRUE(session) << (session ? "" : session.error().message);
  return session ? *session : nullptr;
}

void PgServerTest::admin(std::string_view sql) {
  Result<OpenedConnection> opened =
      open_pg_connection(request_for(server_), "postgres", ConnectPurpose::edit);
  // ASSERT_* returns from admin() only; the calling test goes on after the recorded failure unless
  // it checks for one.
  ASSERT_TRUE(opened) << opened.error().message;
  Result<void> done = opened->connection->run_simple(sql);
  ASSERT_TRUE(done) << done.error().message << " in " << sql;
}

std::optional<std::string> PgServerTest::admin_value(std::string_view sql) {
  Result<OpenedConnection> opened =
      open_pg_connection(request_for(server_), "postgres", ConnectPurpose::edit);
  EXPECT_TRUE(opened);
  if (!opened) return std::nullopt;
  // PQexec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  pq::Result result(PQexec(opened->connection->raw(), text.c_str()));
  EXPECT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(result.get());
  // A failed query has no rows either and ends here as none. The NULL check matters because
  // PQgetvalue returns an empty string for NULL.
  if (PQntuples(result.get()) < 1 || PQgetisnull(result.get(), 0, 0)) return std::nullopt;
  return std::string(PQgetvalue(result.get(), 0, 0));
}

// ---- the spare server ----------------------------------------------------------

std::unique_ptr<SpareServer> SpareServer::start() {
  if (env("CV_PG_SPARE").empty()) return nullptr;
  FILE* pipe = ::popen("bash \"$CV_PG_SPARE\" start", "r");
  if (pipe == nullptr) return nullptr;
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  // The output was read to its end first, so the script cannot block on a full pipe; its exit
  // status then decides, whatever it printed.
  if (::pclose(pipe) != 0) return nullptr;
  std::unique_ptr<SpareServer> server(new SpareServer);
  std::istringstream words(out);
  // Expects the directory and then the port, split at white space: "/tmp/spare 5440" fills both. A
  // missing port leaves port_ at 0.
  words >> server->dir_ >> server->port_;
  if (server->dir_.empty() || server->port_ == 0) return nullptr;
  return server;
}

SpareServer::~SpareServer() {
  // A process held by SIGSTOP does not act on an ordinary termination signal until it is
  // continued, so thawing comes before the stop script.
  thaw();
  const std::string line = "bash \"$CV_PG_SPARE\" stop '" + dir_ + "' >/dev/null";
  (void)std::system(line.c_str());
}

ConnectRequest SpareServer::request() const {
  TestServer server;
  server.host = "127.0.0.1";
  server.port = port_;
  ConnectRequest r = request_for(server);
  // Replaces the 10 s of request_for(), bounding the wait on a frozen server, which accepts
  // connections but never answers.
  r.config.connect_timeout_secs = 3;
  return r;
}

std::vector<pid_t> SpareServer::processes() const {
  // The first line of postmaster.pid is the postmaster's process id; without the file the value
  // stays 0 and the list is empty.
  std::ifstream lock(dir_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  lock >> postmaster;
  // kill() takes 0 and negative numbers as process groups, so neither may enter the list.
  if (postmaster <= 0) return {};
  // The postmaster must stay first: freeze_postmaster() takes front() as its target. The server's
  // other processes are its direct children, which pgrep -P lists.
  std::vector<pid_t> out{postmaster};
  FILE* pipe = ::popen(fmt::format("pgrep -P {}", postmaster).c_str(), "r");
  if (pipe == nullptr) return out;
  int child = 0;
  while (std::fscanf(pipe, "%d", &child) == 1) out.push_back(child);
  ::pclose(pipe);
  return out;
}

void SpareServer::freeze() {
  // The postmaster first, so that it starts no process the list misses.
  for (pid_t process : processes()) {
    // A process that exited since it was listed refuses the signal and is left out, so it is
    // neither waited for nor continued later.
    if (::kill(process, SIGSTOP) == 0) frozen_.push_back(process);
  }
  EXPECT_TRUE(cv::testing::wait_all_threads_stopped(frozen_)) << "the spare server did not stop";
}

void SpareServer::freeze_postmaster() {
  const std::vector<pid_t> all = processes();
  if (all.empty() || ::kill(all.front(), SIGSTOP) != 0) return;
  frozen_.push_back(all.front());
  const pid_t postmaster[] = {all.front()};
  // kill() returns before the process has actually stopped, hence the wait.
  EXPECT_TRUE(cv::testing::wait_all_threads_stopped(postmaster)) << "the postmaster did not stop";
}

void SpareServer::freeze_process(pid_t process) {
  if (::kill(process, SIGSTOP) != 0) return;
  frozen_.push_back(process);
  const pid_t stopped[] = {process};
  EXPECT_TRUE(cv::testing::wait_all_threads_stopped(stopped)) << "the server process did not stop";
}

void SpareServer::thaw() {
  // A process may be listed twice, after freeze_postmaster() and then freeze(); the second SIGCONT
  // changes nothing. Clearing the list keeps a later thaw, such as the destructor's, from
  // signalling these ids again.
  for (pid_t process : frozen_) (void)::kill(process, SIGCONT);
  frozen_.clear();
}

std::vector<Cell> column(const ResultPage& page, std::size_t index) {
  std::vector<Cell> out;
  for (const CellRow& row : page.rows) out.push_back(row.at(index));
  return out;
}

// ---- the protocol fake ------------------------------------------------------

FakePgServer::FakePgServer(const std::vector<Answer>& answers, bool silent_startup,
                           const std::vector<Fault>& faults) {
  // mkdtemp replaces the X's in place, so the template must be a writable array, and dir_ is
  // copied from it afterwards.
  char dir[] = "/tmp/cv-pg-fake.XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir;
  std::string script;
  json::Writer w(script);
  w.begin_object().key("silent_startup").value(silent_startup).key("answers").begin_array();
  for (const Answer& a : answers) {
    w.begin_object().key("sql").value(a.sql).key("tag").value(a.tag).key("columns").begin_array();
    for (const std::string& c : a.columns) w.value(c);
    w.end_array().key("rows").begin_array();
    for (const auto& row : a.rows) {
      w.begin_array();
      for (const auto& v : row) {
        if (v) {
          w.value(*v);
        } else {
          w.null();
        }
      }
      w.end_array();
    }
    w.end_array();
    for (const Fault& f : faults) {
      // A fault is matched by the exact SQL text and written inside that answer; one whose text
      // matches no answer does not reach the script.
      if (f.sql == a.sql) w.key("fault").value(f.fault);
    }
    w.end_object();
  }
  w.end_array().end_object();
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the fake starts.
  std::ofstream(dir_ + "/script.json") << script;

  const char* source = std::getenv("CV_SOURCE_DIR");
  const std::string fake = std::string(source ? source : ".") + "/tests/fakes/pg_fake.py";
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script_path = dir_ + "/script.json", log_path = dir_ + "/log.jsonl";
  // Creates the log empty, so that events() finds a file even before the fake has logged anything.
  std::ofstream(log_path).close();
  // The array borrows its pointers from fake, script_path and log_path, which must live until the
  // spawn returns.
  std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(fake.c_str()),
                             const_cast<char*>(script_path.c_str()),
                             const_cast<char*>(log_path.c_str()), nullptr};
  const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end still open, the read below would never see end of file if the fake
  // exited without printing a port.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start python3");
  }
  // Blocks until the fake prints its first line, such as "45123", which becomes port_. If it exits
  // without output, port_ is 0.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  port_ = static_cast<std::uint16_t>(std::stoi(line.empty() ? "0" : line));
}

FakePgServer::~FakePgServer() {
  // pid_ starts at -1, and kill(-1) would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the child, and makes sure it has ended before its directory is removed.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

ConnectRequest FakePgServer::request(EngineKind engine) const {
  ConnectRequest r;
  r.config.engine = engine;
  r.config.host = "127.0.0.1";
  r.config.port = port_;
  r.config.username = "fake";
  r.config.ssl_mode = SslMode::disable;
  r.config.connect_timeout_secs = 5;
  return r;
}

std::vector<json::Value> FakePgServer::events() const {
  std::ifstream in(dir_ + "/log.jsonl");
  std::vector<json::Value> out;
  std::string line;
  while (std::getline(in, line)) {
    Result<json::Value> v = json::parse(line);
    // The fake may still be writing, so a last line cut short does not parse and is dropped; a
    // later call reads the whole file again.
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<std::string> FakePgServer::statements() const {
  std::vector<std::string> out;
  for (const json::Value& e : events()) {
    const json::Value* sql = e.find("sql");
    if (sql && sql->is_string()) out.push_back(sql->as_string());
  }
  return out;
}

// The texts repeat what PgSession::open sends, so a change there must be made here too. It sends
// version() and then one of the other three: the short pair for the cockroachdb and redshift
// families, the pg_stat_ssl form for other servers, or the CAST(NULL ...) form for legacy ones.
// Only version_text picks the branch; the server_version values are fixed.
std::vector<FakePgServer::Answer> probe_answers(std::string_view version_text) {
  // Stands for SQL NULL; in the last column it leaves the session's TLS information unset.
  const std::optional<std::string> none;
  return {
      {"SELECT pg_catalog.version()", {"version"}, {{std::string(version_text)}}, "SELECT 1"},
      {"SELECT current_user::text, current_database()::text",
       {"current_user", "current_database"},
       {{std::string("fake"), std::string("fakedb")}},
       "SELECT 1"},
      {"SELECT pg_catalog.current_setting('server_version'), CAST(current_user AS pg_catalog.text), "
       "CAST(pg_catalog.current_database() AS pg_catalog.text), pg_catalog.pg_is_in_recovery(), "
       "(SELECT version FROM pg_catalog.pg_stat_ssl WHERE pid OPERATOR(pg_catalog.=) pg_catalog.pg_backend_pid())",
       {"current_setting", "current_user", "current_database", "pg_is_in_recovery", "version"},
       {{std::string("12.12"), std::string("fake"), std::string("fakedb"), std::string("f"), none}},
       "SELECT 1"},
      {"SELECT pg_catalog.current_setting('server_version'), CAST(current_user AS pg_catalog.text), "
       "CAST(pg_catalog.current_database() AS pg_catalog.text), pg_catalog.pg_is_in_recovery(), "
       "CAST(NULL AS pg_catalog.text)",
       {"current_setting", "current_user", "current_database", "pg_is_in_recovery", "text"},
       {{std::string("9.6.24"), std::string("fake"), std::string("fakedb"), std::string("f"),
         none}},
       "SELECT 1"},
  };
}

}  // namespace cv::postgres::pgtest
