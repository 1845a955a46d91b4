// SystemSecretStore against a real Secret Service. Each test that needs a
// session bus runs itself again in a child process: under
// scripts/with-secret-service.sh (a private bus with a gnome-keyring test
// keyring), or with DBUS_SESSION_BUS_ADDRESS pointing at a socket where no
// Secret Service answers. The child is a fresh process, so GLib's
// per-process bus connection never carries over between tests.
#include "store/secret_store.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/local_store_test_util.hpp"

namespace cv::store {
namespace {

using testing::running_under_ci;
using testing::TempDir;

constexpr const char* kChildVariable = "CV_STORE_TEST_CHILD";
constexpr int kServiceUnavailable = 77;  // with-secret-service.sh could not start one
constexpr std::string_view kTestService = "app.corvalith.desktop.test";
constexpr std::string_view kKeychainActionText =
    "Check that the system keychain is unlocked and Corvalith may access it.";

bool in_child() {
  const char* value = std::getenv(kChildVariable);
  return value != nullptr && std::string_view(value) == "1";
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

std::string wrapper_path() {
  if (const char* wrapper = std::getenv("CV_SECRET_SERVICE_WRAPPER")) return wrapper;
  if (const char* source = std::getenv("CV_SOURCE_DIR")) {
    return std::string(source) + "/scripts/with-secret-service.sh";
  }
  return {};
}

struct ChildRun {
  int status = -1;
  std::string output;
};

// Runs the current test alone in a new process of this binary, after
// `prefix` (a wrapper command, or nothing) and with `env` added.
ChildRun run_current_test_in_child(const std::vector<std::string>& prefix,
                                   const std::vector<std::pair<std::string, std::string>>& env) {
  std::string command = "env " + std::string(kChildVariable) + "=1";
  for (const auto& [name, value] : env) command += " " + name + "=" + shell_quote(value);
  for (const auto& part : prefix) command += " " + shell_quote(part);
  command += " " + shell_quote(std::filesystem::read_symlink("/proc/self/exe").string());
  command += " " + shell_quote("--gtest_filter=" + current_test_name()) + " 2>&1";
  ChildRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    run.output.append(buffer.data(), n);
  }
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The child must have run the test and passed it; skipping counts as failing.
void expect_child_passed(const ChildRun& run) {
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

// Runs the current test again under a private Secret Service. Skips when
// none can be started here, except under CI, where that fails the test.
void rerun_under_secret_service() {
  std::string wrapper = wrapper_path();
  if (wrapper.empty()) {
    FAIL() << "CV_SOURCE_DIR is not set; run the tests through ctest";
  }
  ChildRun run = run_current_test_in_child({"bash", wrapper}, {});
  if (run.status == kServiceUnavailable) {
    if (running_under_ci()) FAIL() << "the Secret Service cannot start:\n" << run.output;
    GTEST_SKIP() << "no Secret Service here:\n" << run.output;
  }
  expect_child_passed(run);
}

// A Unix socket path where nothing will ever answer: bound, then closed.
std::string dead_socket(const TempDir& dir) {
  std::string path = dir.file("dead.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  return path;
}

// A socket that accepts connections (through its backlog) and never says a
// word: a bus peer that hangs.
class SilentPeer {
 public:
  explicit SilentPeer(const TempDir& dir) : path_(dir.file("silent.sock")) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
  }
  ~SilentPeer() { close(fd_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

void expect_keychain_error(const AppError& error, std::string_view message) {
  EXPECT_EQ(error.kind, ErrorKind::keychain);
  EXPECT_EQ(error.message, message);
  EXPECT_EQ(error.action, kKeychainActionText);
}

// Get, set, replace and delete of one entry, and the answers for an entry
// that does not exist.
TEST(SystemSecretStoreLive, SetGetReplaceAndDelete) {
  if (!in_child()) return rerun_under_secret_service();
  SystemSecretStore store{std::string(kTestService)};
  const std::string name = "6f1c2a9e-3b7d-4c1e-9a2b-0d4e5f6a7b8c";

  EXPECT_EQ(store.get(name).value(), std::nullopt);
  EXPECT_TRUE(store.remove(name).has_value());
  ASSERT_TRUE(store.set(name, "first password").has_value());
  EXPECT_EQ(store.get(name).value(), "first password");
  ASSERT_TRUE(store.set(name, "second password").has_value());
  EXPECT_EQ(store.get(name).value(), "second password");
  ASSERT_TRUE(store.remove(name).has_value());
  EXPECT_EQ(store.get(name).value(), std::nullopt);
  EXPECT_TRUE(store.remove(name).has_value());
}

TEST(SystemSecretStoreLive, ValuesKeepEveryByte) {
  if (!in_child()) return rerun_under_secret_service();
  SystemSecretStore store{std::string(kTestService)};
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"empty", ""},
      {"unicode", "pässwörd 😀 密码"},
      {"inner NUL", std::string("before\0after", 12)},
      {"line breaks and quotes", "a\nb\r\n\"c\" 'd'"},
      {"not UTF-8", "\xff\xfe\x80"},
      {"64 KiB", std::string(65536, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.set(c.name, c.value).has_value());
    auto read = store.get(c.name);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read.value(), c.value);
  }
}

// Entries are told apart by name and by service; a connection's hops each
// have their own.
TEST(SystemSecretStoreLive, EntriesAreSeparate) {
  if (!in_child()) return rerun_under_secret_service();
  SystemSecretStore store{std::string(kTestService)};
  SystemSecretStore other_service{"app.corvalith.desktop.other"};
  const std::string id = "0a8d3c7e-1f2b-4e5d-8c9a-7b6e5d4c3b2a";
  ASSERT_TRUE(store.set(id, "password").has_value());
  for (std::size_t hop = 0; hop < 3; ++hop) {
    ASSERT_TRUE(store.set(ssh_secret_name(id, hop), "hop " + std::to_string(hop)).has_value());
  }
  EXPECT_EQ(store.get(id).value(), "password");
  for (std::size_t hop = 0; hop < 3; ++hop) {
    EXPECT_EQ(store.get(id + ":ssh:" + std::to_string(hop)).value(),
              "hop " + std::to_string(hop));
  }
  EXPECT_EQ(store.get(id + ":ssh:3").value(), std::nullopt);
  EXPECT_EQ(other_service.get(id).value(), std::nullopt);
  ASSERT_TRUE(store.remove(ssh_secret_name(id, 1)).has_value());
  EXPECT_EQ(store.get(ssh_secret_name(id, 0)).value(), "hop 0");
  EXPECT_EQ(store.get(ssh_secret_name(id, 1)).value(), std::nullopt);
  EXPECT_EQ(store.get(id).value(), "password");
}

// Nothing is cached: what one instance writes, another reads at once.
TEST(SystemSecretStoreLive, EveryReadAsksTheService) {
  if (!in_child()) return rerun_under_secret_service();
  SystemSecretStore writer{std::string(kTestService)};
  SystemSecretStore reader{std::string(kTestService)};
  ASSERT_TRUE(writer.set("sync:passphrase", "one").has_value());
  EXPECT_EQ(reader.get("sync:passphrase").value(), "one");
  ASSERT_TRUE(writer.set("sync:passphrase", "two").has_value());
  EXPECT_EQ(reader.get("sync:passphrase").value(), "two");
  ASSERT_TRUE(writer.remove("sync:passphrase").has_value());
  EXPECT_EQ(reader.get("sync:passphrase").value(), std::nullopt);
}

// Calls from several threads at once each run on their own thread's context
// and get their own answers.
TEST(SystemSecretStoreLive, ConcurrentCallsStayApart) {
  if (!in_child()) return rerun_under_secret_service();
  SystemSecretStore store{std::string(kTestService)};
  constexpr int kThreads = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, &failures, t] {
      for (int round = 0; round < 5; ++round) {
        std::string name = "thread-" + std::to_string(t);
        std::string value = name + " round " + std::to_string(round);
        if (!store.set(name, value)) failures[t] += "set failed; ";
        auto read = store.get(name);
        if (!read || read.value() != value) failures[t] += "read another value; ";
      }
      if (!store.remove("thread-" + std::to_string(t))) failures[t] += "remove failed; ";
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// The probe reads an entry that never exists and writes nothing.
TEST(SystemSecretStoreLive, StatusIsAvailable) {
  if (!in_child()) return rerun_under_secret_service();
  SystemSecretStore store{std::string(kTestService)};
  EXPECT_EQ(store.status(), (SecretStoreStatus{true, "Secret Service", std::nullopt}));
  EXPECT_EQ(store.get("__corvalith_probe").value(), std::nullopt);
  ASSERT_TRUE(store.set("__corvalith_probe", "left by someone").has_value());
  EXPECT_EQ(store.status(), (SecretStoreStatus{true, "Secret Service", std::nullopt}));
  ASSERT_TRUE(store.remove("__corvalith_probe").has_value());
}

TEST(SystemSecretStore, NoSessionBus) {
  if (!in_child()) {
    TempDir dir;
    return expect_child_passed(run_current_test_in_child(
        {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dead_socket(dir)}}));
  }
  SystemSecretStore store{std::string(kTestService)};
  const std::string message = "Secret Service error: Could not connect: Connection refused";
  EXPECT_EQ(store.status(), (SecretStoreStatus{false, "Secret Service", message}));
  expect_keychain_error(store.get("c1").error(), message);
  expect_keychain_error(store.set("c1", "x").error(), message);
  expect_keychain_error(store.remove("c1").error(), message);
}

// A bus peer that never answers costs the timeout, never a hang. Each
// operation runs in a process of its own, since GLib shares one attempt to
// reach the bus between the calls of a process.
TEST(SystemSecretStore, SilentBusTimesOut) {
  if (!in_child()) {
    TempDir dir;
    SilentPeer peer(dir);
    for (const char* operation : {"get", "set", "remove", "status"}) {
      SCOPED_TRACE(operation);
      auto started = std::chrono::steady_clock::now();
      expect_child_passed(run_current_test_in_child(
          {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + peer.path()},
               {"CV_STORE_TEST_OPERATION", operation}}));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
    return;
  }
  SystemSecretStore store{std::string(kTestService), std::chrono::milliseconds(300)};
  const std::string message = "Secret Service error: no answer within 300 ms";
  const char* chosen = std::getenv("CV_STORE_TEST_OPERATION");
  const std::string_view operation = chosen != nullptr ? chosen : "";
  auto started = std::chrono::steady_clock::now();
  if (operation == "get") expect_keychain_error(store.get("c1").error(), message);
  if (operation == "set") expect_keychain_error(store.set("c1", "x").error(), message);
  if (operation == "remove") expect_keychain_error(store.remove("c1").error(), message);
  if (operation == "status") {
    EXPECT_EQ(store.status(), (SecretStoreStatus{false, "Secret Service", message}));
  }
  // The timeout, plus at most the grace a cancelled call gets to wind up.
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(1300 + 500));
}

// Names address items through text attributes, so a name that is not text
// is refused before the bus is touched, instead of reaching another entry.
TEST(SystemSecretStore, EntryNameMustBeText) {
  SystemSecretStore store{std::string(kTestService)};
  const std::string names[] = {std::string("c1\0:ssh:0", 9), "c1\xff"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string message = "Secret Service error: the entry name is not valid UTF-8 text";
    expect_keychain_error(store.get(name).error(), message);
    expect_keychain_error(store.set(name, "x").error(), message);
    expect_keychain_error(store.remove(name).error(), message);
  }
}

}  // namespace
}  // namespace cv::store
