// The MongoDB fake server of tests/fakes/mongo_fake.py on a port of its own,
// run with Debian's interpreter (its python3-bson), stopped when this goes.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/conn_config.hpp"

namespace cv::mongodb::testing {

class FakeMongo {
 public:
  // `config` is the fake's JSON configuration.
  explicit FakeMongo(const std::string& config = "{}") { start(config); }
  ~FakeMongo() { stop(); }
  FakeMongo(const FakeMongo&) = delete;
  FakeMongo& operator=(const FakeMongo&) = delete;

  std::uint16_t port() const { return port_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  // Starts again on the same port with the same configuration.
  void restart(const std::string& config) {
    stop();
    std::string with_port = config;
    with_port.insert(with_port.find('{') + 1,
                     "\"port\": " + std::to_string(port_) + (config.find(':') != std::string::npos ? ", " : ""));
    start(with_port);
  }

  ConnectRequest request(std::string database = "app") const {
    ConnectRequest r;
    r.config.engine = EngineKind::mongodb;
    r.config.host = "127.0.0.1";
    r.config.port = port_;
    r.config.database = std::move(database);
    r.config.ssl_mode = SslMode::disable;
    r.config.connect_timeout_secs = 3;
    r.config.options.pool_size = 4;
    return r;
  }

 private:
  void start(const std::string& config) {
    char name[] = "/tmp/cv-mongo-fake-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    (void)!::write(fd, config.data(), config.size());
    ::close(fd);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    const char* source = std::getenv("CV_SOURCE_DIR");
    const std::string fake = std::string(source ? source : ".") + "/tests/fakes/mongo_fake.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that dies leaves no fake behind holding its output pipe.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      ::close(pipe_fds[0]);
      ::execl("/usr/bin/python3", "python3", fake.c_str(), path_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }

  std::string path_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace cv::mongodb::testing
