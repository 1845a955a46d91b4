// The real executable: its window under a private Xvfb server, with the
// self-test page calling the echo host through the bridge, and browser mode
// when there is no display.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;

// A child process with its standard output on a pipe.
class Child {
 public:
  // Starts argv[0] with exactly the given environment. execvpe searches the PATH of the test
  // process, not the one in `env`. If the pipe cannot be made, pid_ stays -1 and started() is
  // false. `extra_fd`, when given, appears in the child as descriptor 3.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int extra_fd = -1) {
    int out[2];
    // Close-on-exec keeps these ends out of the programs started here; what a child needs is
    // passed on by dup2.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The exec call finds the end of both arrays by a null pointer. The pointers borrow from the
    // caller's strings, which outlive the call.
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The copy made by dup2 does not have the close-on-exec flag, so descriptor 1 survives the
      // exec while both original pipe ends close.
      dup2(out[1], 1);
      // dup2 onto itself would keep the close-on-exec flag.
      if (extra_fd == 3) {
        fcntl(3, F_SETFD, 0);
      } else if (extra_fd >= 0) {
        dup2(extra_fd, 3);
      }
      execvpe(args[0], args.data(), envp.data());
      // Reached only when the exec failed. _exit skips the exit handlers and stdio buffers copied
      // from the test process; 127 is the shell's status for a command not found.
      _exit(127);
    }
    // With the write end still open here, read() would not report end of file after the child is
    // gone.
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    // After wait_exit has reaped the process its number may belong to another one, so it must not
    // be signalled again. Otherwise the waitpid after the kill keeps a zombie from staying behind.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The first line of standard output that contains `marker`.
  std::optional<std::string> line_with(std::string_view marker, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::size_t nl;
      // Lines already buffered are checked before waiting for more. Lines without the marker are
      // dropped for good, while text after a match stays for the next call.
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.find(marker) != std::string::npos) return line;
      }
      pollfd p{out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The remaining time may round down to 0 or fall below it, and a negative timeout would make
      // poll wait without limit; hence at least 1 ms. A timeout or an interrupted poll goes back
      // to the deadline check.
      if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // Zero means the output was closed, so no further line can come; an unfinished last line is
      // not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // The exit status, or -1 when the process had to be killed.
  int wait_exit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      // WNOHANG returns at once while the process runs, which leaves the time limit to this loop.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A signal is reported as 128 plus its number, as shells do: SIGKILL, 9, gives 137. It
        // therefore differs from the small codes the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    // The process is still running here; exited_ stays false, so the destructor kills it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  // Output read from the pipe but not yet handed out by line_with.
  std::string buffer_;
};

// A private X server for the test.
class Xvfb {
 public:
  // Returns once the server has reported its display or 20 seconds have passed. On failure
  // display_ stays empty, which the test checks before going on.
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The display number comes back on descriptor 3 once the server is ready.
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, fds[1]);
    // The server has its own copy as descriptor 3. Closing this one lets the loop below see end of
    // file if the server dies, instead of waiting out the time limit.
    close(fds[1]);
    // The number and its newline may come in separate writes, and a closed
    // pipe would make the server fail on the second: read to the newline and
    // keep the pipe open while the server runs.
    status_ = fds[0];
    std::string text;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{status_, POLLIN, 0};
      // Waits at most a second at a time so the deadline is looked at again.
      if (poll(&p, 1, 1000) <= 0) continue;
      char chunk[32];
      const ssize_t n = read(status_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    // "7" and a newline become ":7", the form DISPLAY takes. Digits without the newline may be cut
    // short and are not used.
    if (text.find('\n') != std::string::npos) display_ = ":" + text.substr(0, text.find('\n'));
  }
  ~Xvfb() {
    // The server goes first, while its pipe still has a reader.
    server_.reset();
    if (status_ >= 0) close(status_);
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> server_;
  int status_ = -1;
  std::string display_;
};

// The process id in the name keeps concurrent runs apart. "run" serves as XDG_RUNTIME_DIR, which
// must be accessible to its owner alone.
std::filesystem::path fresh_dir(std::string_view name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / fmt::format("cv-shell-{}-{}", name, getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  return dir;
}

// This is the child's whole environment, not an addition to the test's own. DISPLAY is absent on
// purpose of the browser test, and the home and XDG folders keep the application's files inside
// `dir`.
std::vector<std::string> base_env(const std::filesystem::path& dir) {
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + (dir / "home").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CACHE_HOME=" + (dir / "cache").string(),
      "XDG_RUNTIME_DIR=" + (dir / "run").string(),
      "NO_AT_BRIDGE=1",
      "NO_COLOR=1",
      // Leaks of the toolkit at exit are not ours to fix.
      "ASAN_OPTIONS=detect_leaks=0",
      "UBSAN_OPTIONS=print_stacktrace=1",
  };
}

// A feed signed with the development key that test builds carry.
std::string write_dev_feed(const std::filesystem::path& dir, std::string_view version) {
  std::FILE* pem = std::fopen(CV_APP_TESTDATA "/update_dev_key.pem", "r");
  // An empty result tells the caller that the key file is missing.
  if (!pem) return {};
  EVP_PKEY* key = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
  std::fclose(pem);
  std::string manifest;
  // The signature covers this exact text, so the manifest goes into the feed as a string. Embedded
  // as an object, it could be written with other spacing or order and no longer match.
  json::Writer(manifest)
      .begin_object()
      .field("version", version)
      .field("notes", "Test release.")
      .field("pub_date", "2025-02-01")
      .field("url", "file:///nonexistent")
      .field("sha256", "00")
      .end_object();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A null digest with a single signing call is the form OpenSSL requires for Ed25519, whose
  // signatures are 64 bytes long.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  unsigned char sig[64];
  std::size_t size = sizeof sig;
  EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // Base64 turns 64 bytes into 22 groups of 4 characters, 88 in all. EVP_EncodeBlock also writes a
  // terminating zero, which lands on the string's own terminator; its return value leaves that
  // out.
  std::string b64(88, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), sig, size)));
  std::string feed;
  json::Writer(feed).begin_object().field("manifest", manifest).field("signature", b64).end_object();
  const auto path = dir / "feed.json";
  std::ofstream(path) << feed;
  return "file://" + path.string();
}

// Follows the keys downwards and gives a shared null value when one is missing, so a failed lookup
// shows up as a failed expectation and not as a crash. A found value is part of `v`, which must
// outlive the reference.
const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value kNull;
  const json::Value* current = &v;
  for (std::string_view key : path) {
    current = current->find(key);
    if (current == nullptr) return kNull;
  }
  return *current;
}

// Strings come back without quotes, other values as JSON text: the number 42 gives "42" and a
// missing path "null".
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value& found = at(v, path);
  return found.is_string() ? found.as_string() : json::to_json(found);
}

// The state file and the feed must exist before the application starts. The report is checked
// while it runs, the screenshot follows, and the saved state is read after it has ended.
TEST(RealWindow, ThePageReachesTheCoreThroughTheBridge) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const auto dir = fresh_dir("window");
  const auto app_dir = dir / "data" / "app.corvalith.desktop";
  std::filesystem::create_directories(app_dir);
  std::ofstream(app_dir / ".window-state.json")
      << R"({"main":{"width":1000,"height":700,"x":20,"y":30,"maximized":false,"visible":true,)"
         R"("decorated":true,"fullscreen":false}})";
  const std::string feed = write_dev_feed(dir, "9.0.0");
  ASSERT_FALSE(feed.empty());

  std::vector<std::string> env = base_env(dir);
  // With a display the same command line opens a window; the browser test leaves this variable
  // out.
  env.push_back("DISPLAY=" + x.display());
  env.push_back("CORVALITH_TEST_UPDATE_FEED=" + feed);
  Child app({CV_CORVALITH_EXE, "--self-test"}, env);
  ASSERT_TRUE(app.started());
  auto line = app.line_with("self-test: ", 120s);
  ASSERT_TRUE(line.has_value()) << "the page never reported";
  // 11 is the length of the marker with its trailing space, so the rest of the line is the JSON
  // report.
  auto report = json::parse(line->substr(line->find("self-test: ") + 11));
  ASSERT_TRUE(report.has_value()) << *line;

  // An accented letter, a line separator, a closing script tag and quotes are characters that
  // break when a reply is placed in a script without escaping.
  EXPECT_EQ(text_at(*report, {"echo", "resolved", "text"}), "h\u00e9llo \u2028 </script> \"q\"");
  EXPECT_EQ(text_at(*report, {"echo", "resolved", "n"}), "42");
  EXPECT_EQ(text_at(*report, {"fail", "rejected"}),
            R"({"kind":"invalid_input","code":null,"message":"it failed","detail":null,"hint":null,"action":null,"position":null})");
  EXPECT_EQ(text_at(*report, {"unknown", "rejected"}), "Command no_such_command not found");
  EXPECT_EQ(text_at(*report, {"refused", "rejected"}), "fs:read_file is not allowed by the permission set main.");
  EXPECT_EQ(text_at(*report, {"event"}), R"({"event":"self-test-event","payload":{"n":1,"s":"x"}})");
  EXPECT_EQ(text_at(*report, {"update", "resolved", "available"}), "true");
  EXPECT_EQ(text_at(*report, {"update", "resolved", "version"}), "9.0.0");
  // The content policy is in force, the origin is secure and stays put.
  EXPECT_EQ(text_at(*report, {"eval"}), "blocked");
  EXPECT_EQ(text_at(*report, {"secure"}), "true");
  EXPECT_EQ(text_at(*report, {"opened"}), "refused");
  EXPECT_EQ(text_at(*report, {"location"}), "corvalith://app/index.html");
  // The saved width came back (no window manager, so no decorations).
  ASSERT_TRUE(at(*report, {"size"}).is_array());
  EXPECT_EQ(at(*report, {"size"}).as_array()[0].as_int(), 1000);

  std::filesystem::create_directories(CV_ARTIFACT_DIR);
  const std::string shot = std::string(CV_ARTIFACT_DIR) + "/shell-window.png";
  // A picture from an earlier run would otherwise satisfy the checks below.
  std::filesystem::remove(shot);
  Child import({"import", "-display", x.display(), "-window", "root", shot}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(import.wait_exit(60s), 0);
  // A missing picture counts as 0 bytes, because file_size would throw for it.
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0u, 1000u);

  // Status 0 shows that the application handled the signal and ended by itself; dying from
  // SIGTERM, 15, would give 143.
  kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(30s), 0);
  std::ifstream saved(app_dir / ".window-state.json");
  auto state = json::parse(std::string(std::istreambuf_iterator<char>(saved), {}));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(text_at(*state, {"main", "width"}), "1000");
  EXPECT_EQ(text_at(*state, {"main", "height"}), "700");
  EXPECT_EQ(text_at(*state, {"main", "visible"}), "true");
  std::filesystem::remove_all(dir);
}

TEST(BrowserMode, StartsWhenThereIsNoDisplayAndEndsOnRequest) {
  const auto dir = fresh_dir("serve");
  Child app({CV_CORVALITH_EXE, "--self-test"}, base_env(dir));
  ASSERT_TRUE(app.started());
  auto line = app.line_with("http://127.0.0.1:", 60s);
  ASSERT_TRUE(line.has_value());
  std::smatch m;
  // line_with matched just the start of the address; this checks the entire line and takes out the
  // port and the token.
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(^http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{48})$)"))) << *line;
  const std::string origin = "http://127.0.0.1:" + m[1].str();
  const std::string token = m[2].str();

  httplib::Client client(origin);
  auto refused = client.Post("/__cv/invoke?command=echo", "{}", "application/json");
  // A result is false when no response arrived, and it must not be dereferenced then.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  auto echoed = client.Post("/__cv/invoke?command=echo", auth, R"({"x":"y"})", "application/json");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, R"({"ok":true,"value":{"x":"y"}})");
  auto dialog = client.Post("/__cv/invoke?command=dialog:open", auth, "{}", "application/json");
  ASSERT_TRUE(dialog);
  EXPECT_NE(dialog->body.find("Native dialogs are not available when Corvalith runs in a browser."), std::string::npos);
  // The reply has to arrive although the command ends the process. Code 7 cannot be mistaken for a
  // normal end, the -1 of a timeout or a signal.
  auto exit = client.Post("/__cv/invoke?command=process:exit", auth, R"({"code":7})", "application/json");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->body, R"({"ok":true,"value":null})");
  EXPECT_EQ(app.wait_exit(30s), 7);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::app
