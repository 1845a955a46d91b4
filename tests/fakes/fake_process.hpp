// A fake of tests/fakes/ (Python, or Node.js for .mjs) run for a C++ test: started on loopback with
// its command line, its first output line (a JSON object with its ports)
// read, stopped when this object goes or stop() is called.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace cv::testing {

// The entries of a fake's JSON-lines log, in order.
inline std::vector<json::Value> read_jsonl(const std::string& path) {
  std::vector<json::Value> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
  }
  return out;
}

class FakeProcess {
 public:
  // `script`: the file name below tests/fakes/.
  FakeProcess(const std::string& script, std::vector<std::string> args) {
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
      std::string python = script.ends_with(".mjs") ? "node" : "python3";
      argv.push_back(python.data());
      std::string s = path;
      argv.push_back(s.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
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
    if (!v || !v->find("port")) throw std::runtime_error("the fake " + script + " did not start: " + line);
    ports_ = *v;
  }
  ~FakeProcess() { stop(); }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  // Ends the fake at once, as a server that dies mid-reply.
  void stop() {
    if (pid_ <= 0) return;
    close(stdin_);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Stops the fake's process where it is (SIGSTOP), or lets it go on: a
  // server that takes connections and answers nothing.
  void pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

  // A port the fake announced ("port", "second_port").
  int port(const char* name = "port") const {
    const json::Value* v = ports_.find(name);
    return v ? static_cast<int>(v->as_int()) : 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  json::Value ports_;
};

}  // namespace cv::testing
