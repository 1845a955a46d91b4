// Test helper: another process that holds a database open (the sqlite3
// shell, a script on the DuckDB library, this test binary run again) until
// the test lets it go.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/write_guard.hpp"

extern char** environ;

namespace cv::testing_holders {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Whether `program` is found on PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// A running process, fed `input` on its stdin, counted ready once it
// printed a line "ready"; stop() closes its stdin and waits for it.
class HoldingProcess {
 public:
  HoldingProcess(std::vector<std::string> argv, const std::string& input,
                 const std::vector<std::string>& env_extra = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    ::signal(SIGPIPE, SIG_IGN);
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(input_, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    wait_ready();
  }
  ~HoldingProcess() { stop(); }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  bool ready() const { return ready_; }
  // What it printed so far.
  const std::string& output() const { return printed_; }

  void stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }

 private:
  void wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready_ && std::chrono::steady_clock::now() < deadline) {
      pollfd watched{output_, POLLIN, 0};
      if (::poll(&watched, 1, 200) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return;
      printed_.append(buffer, static_cast<std::size_t>(n));
      ready_ = printed_.starts_with("ready\n") || printed_.find("\nready\n") != std::string::npos;
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool ready_ = false;
  std::string printed_;
};

// The sqlite3 shell on `file`, having run `statements` (each ending in
// ";"), holding the file open.
inline std::unique_ptr<HoldingProcess> sqlite3_shell(const std::string& file,
                                                     const std::string& statements) {
  return std::make_unique<HoldingProcess>(std::vector<std::string>{"sqlite3", "-batch", file},
                                          statements + "\n.print ready\n");
}

// What the sqlite3 shell prints on its output for `statements` run on
// `file`, then "ready": what a later reader of the file sees (errors go to
// the test's own stderr).
inline std::string sqlite3_answer(const std::string& file, const std::string& statements) {
  HoldingProcess shell({"sqlite3", "-batch", file}, statements + "\n.print ready\n");
  shell.stop();
  return shell.output();
}

// The DuckDB library this process has loaded, as /proc/self/maps names it.
inline std::string loaded_duckdb_library() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos && line.find("libduckdb", slash) != std::string::npos)
      return line.substr(slash);
  }
  return {};
}

// A Python process that opens `file` through the DuckDB library at
// `library` and holds it until stopped.
inline std::unique_ptr<HoldingProcess> duckdb_holder(const std::string& library,
                                                     const std::string& file) {
  static constexpr const char* kScript =
      "import ctypes, sys\n"
      "lib = ctypes.CDLL(sys.argv[1])\n"
      "db = ctypes.c_void_p()\n"
      "if lib.duckdb_open(sys.argv[2].encode(), ctypes.byref(db)) != 0: sys.exit(1)\n"
      "print('ready', flush=True)\n"
      "sys.stdin.read()\n"
      "lib.duckdb_close(ctypes.byref(db))\n";
  return std::make_unique<HoldingProcess>(
      std::vector<std::string>{"python3", "-c", kScript, library, file}, "");
}

// This test binary run again for the one test `filter` names, with `env`
// added: a second instance of the program's own code.
inline std::unique_ptr<HoldingProcess> this_binary_again(const std::string& filter,
                                                         const std::vector<std::string>& env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return std::make_unique<HoldingProcess>(
      std::vector<std::string>{self, "--gtest_filter=" + filter}, "", env);
}

// In the second instance, once it holds what it was started for: says so
// and waits for its input to end.
inline void announce_ready_and_wait() {
  std::cout << "\nready" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
}

// What the guard says of `path` with nothing of this program's guarded:
// "allowed", or the error's code and message.
inline std::string guard_answer(const std::string& path) {
  const Result<void> judged = check_unguarded_target(path, GuardedFiles{});
  if (judged) return "allowed";
  return judged.error().code.value_or("") + ": " + judged.error().message;
}

// guard_answer's words for a database another program holds, and for a
// file beside one.
inline std::string held_elsewhere_answer(const std::string& path) {
  return "file_in_use: " + path +
         " is open as a database in another program, so nothing was written. Close it there or "
         "choose another file.";
}
inline std::string beside_held_answer(const std::string& path, const std::string& database) {
  return "file_in_use: " + path + " belongs to the database " + database +
         ", which another program has open, so nothing was written. Close it there or choose "
         "another file.";
}

// Skips the test (fails it under CI) when `program` is missing.
#define CV_REQUIRE_PROGRAM(program)                                                 \
  do {                                                                              \
    if (!::cv::testing_holders::on_path(program)) {                                 \
      if (::cv::testing_holders::in_ci()) GTEST_FAIL() << program << " is missing"; \
      GTEST_SKIP() << program << " is missing";                                     \
    }                                                                               \
  } while (false)

}  // namespace cv::testing_holders
