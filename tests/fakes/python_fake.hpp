// Runs one of the Python fakes of tests/fakes/ for a C++ test: starts it,
// reads the JSON line it prints once it listens, and stops it when this
// object goes (closing its stdin, then SIGTERM).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace cv::testing {

class PythonFakeProcess {
 public:
  // `script`: the file name under tests/fakes/; `args`: its command line.
  PythonFakeProcess(const std::string& script, std::vector<std::string> args) {
    const char* source = std::getenv("CV_SOURCE_DIR");
    const std::string path = std::string(source ? source : ".") + "/tests/fakes/" + script;
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      std::string python = "python3";
      argv.push_back(python.data());
      std::string s = path;
      argv.push_back(s.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    auto v = json::parse(line);
    if (!v || !v->find("port")) throw std::runtime_error(script + " did not start: " + line);
    started_ = std::move(*v);
  }
  ~PythonFakeProcess() {
    close(stdin_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PythonFakeProcess(const PythonFakeProcess&) = delete;
  PythonFakeProcess& operator=(const PythonFakeProcess&) = delete;

  // What the fake printed when it started ({"port": …, …}).
  const json::Value& started() const { return started_; }
  int port() const { return static_cast<int>(started_.find("port")->as_int()); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  json::Value started_;
};

}  // namespace cv::testing
