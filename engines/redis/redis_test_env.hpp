// The test servers of the Redis engine's tests: the Redis instances that
// scripts/services.sh starts, and the scripted fake of tests/fakes.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/conn_config.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"
#include "core/testing/stopped_process.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis::testing {

inline const char* env_or_null(const char* name) { return std::getenv(name); }

#define CV_REQUIRE_REDIS()                                                                  \
  do {                                                                                      \
    if (!std::getenv("CV_REDIS_PORT"))                                                      \
      CV_SKIP_OR_FAIL("no Redis test server (CV_REDIS_PORT is not set; run through scripts/services.sh)"); \
  } while (0)

inline ConnectRequest request_for(std::uint16_t port, std::optional<std::string> password = std::nullopt) {
  ConnectRequest request;
  request.config.engine = EngineKind::redis;
  request.config.host = "127.0.0.1";
  request.config.port = port;
  request.config.ssl_mode = SslMode::disable;
  request.config.connect_timeout_secs = 5;
  request.password = std::move(password);
  return request;
}

inline ConnectRequest plain_request() {
  return request_for(static_cast<std::uint16_t>(std::atoi(std::getenv("CV_REDIS_PORT"))));
}

// The fake on a port of its own, running `script` (JSON), stopped when this
// goes.
class FakeRedis {
 public:
  explicit FakeRedis(const std::string& script) {
    char name[] = "/tmp/cv-redis-fake-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    (void)::write(fd, script.data(), script.size());
    ::close(fd);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const char* source = std::getenv("CV_SOURCE_DIR");
    const std::string fake = std::string(source ? source : ".") + "/tests/fakes/redis_fake.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::execlp("python3", "python3", fake.c_str(), path_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  ~FakeRedis() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(path_.c_str());
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The replies every session's connect sequence needs from the fake.
inline std::string fake_connect_script(const std::string& more) {
  return R"({"INFO server": "$22\r\nredis_version:7.0.99\r\n\r\n",
  "ACL WHOAMI": "$7\r\ndefault\r\n",
  "INFO cluster": "$19\r\ncluster_enabled:0\r\n\r\n",
  "CONFIG GET databases": "*2\r\n$9\r\ndatabases\r\n$1\r\n4\r\n",
  "MEMORY USAGE __corvalith_probe__": "$-1\r\n",
  "CLIENT SETNAME Corvalith-editor": "+OK\r\n",
  "CLIENT SETNAME Corvalith": "+OK\r\n",
  "CLIENT ID": ":7\r\n")" + (more.empty() ? std::string() : ",\n" + more) + "}";
}

// A redis-server of the test's own, so the test may kill and restart it.
class OwnServer {
 public:
  OwnServer() {
    char dir[] = "/tmp/cv-redis-own-XXXXXX";
    dir_ = ::mkdtemp(dir);
    FakeRedis probe("{}");
    port_ = probe.port();
  }
  ~OwnServer() {
    stop();
    std::system(("rm -rf " + dir_).c_str());
  }
  bool start() {
    const std::string command = std::string(std::getenv("CV_REDIS_SERVER")) +
                                " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes --port " +
                                std::to_string(port_) + " --dir " + dir_ + " --pidfile " + dir_ +
                                "/redis.pid --logfile " + dir_ + "/redis.log";
    if (std::system(command.c_str()) != 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (RedisSession::open(request_for(port_))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    resume();
    std::system(("kill -9 $(cat " + dir_ + "/redis.pid 2>/dev/null) 2>/dev/null").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // SIGSTOP: the kernel still accepts connections and takes their bytes, the
  // server answers nothing until resume.
  bool pause() {
    if (!signal(SIGSTOP)) return false;
    const pid_t stopped[] = {pid()};
    return cv::testing::wait_all_threads_stopped(stopped);
  }
  bool resume() { return signal(SIGCONT); }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid() const {
    std::ifstream file(dir_ + "/redis.pid");
    pid_t pid = 0;
    if (!(file >> pid) || pid <= 0) return 0;
    return pid;
  }
  bool signal(int number) {
    const pid_t server = pid();
    return server > 0 && ::kill(server, number) == 0;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
};

// An own server behind a link of the test's own, which the test may slow,
// stall or cut; `through_link` reaches the server over it.
struct LinkedServer {
  std::unique_ptr<OwnServer> server;
  std::unique_ptr<cv::testing::LatencyProxy> link;

  bool start(std::chrono::milliseconds round_trip) {
    server = std::make_unique<OwnServer>();
    if (!server->start()) return false;
    relink(round_trip);
    return true;
  }
  // A fresh link, for a test whose earlier one it stalled or cut.
  void relink(std::chrono::milliseconds round_trip) {
    link.reset();
    link = std::make_unique<cv::testing::LatencyProxy>("127.0.0.1", server->port(), round_trip);
  }
  ConnectRequest through_link() const { return request_for(link->port()); }
  ConnectRequest direct() const { return request_for(server->port()); }
  // The link goes before the server, so no relayed connection outlives it.
  void stop() {
    link.reset();
    server.reset();
  }
};

}  // namespace cv::redis::testing
