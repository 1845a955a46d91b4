// What the SSH route tests need around the real servers that
// scripts/services.d/sshd.sh starts: their settings from the environment, a
// loopback echo server as the "database", a blocking client with time
// limits, a private sshd a test may kill, and an ssh-agent of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/conn_config.hpp"

// Provides the surroundings of an SSH route test: server settings, sockets at both ends of the
// route and child processes that a test may disturb. Data starts in a Client, crosses the route
// under test and is returned by an EchoServer, while a CuttingProxy can stand in front of an sshd
// to drop its connections. EchoServer and CuttingProxy accept on a thread of their own that an
// eventfd wakes, and PrivateSshd and Agent own a process started by spawn. Their destructors stop
// and collect what they started, so they are meant to live as locals of a test.
extern char** environ;

namespace cv::ssh::testing {

// The servers of the test services. Tests skip without them, except under
// CI, where a missing service is a failure.
struct SshServices {
  std::uint16_t port1 = 0;
  std::uint16_t port2 = 0;
  std::string host_key1;  // "ssh-ed25519 AAAA..."
  std::string host_key2;
  std::string user;
  std::string password;
  // Path of a private key file, as is encrypted_key; the passphrase below belongs to the latter.
  std::string key;
  std::string encrypted_key;
  std::string passphrase;
  std::string sshd_bin;
  std::string sshd1_config;

  // All or nothing: a single unset variable gives nullopt. A variable set to an empty text counts
  // as set.
  static std::optional<SshServices> from_environment() {
    const char* names[] = {"CV_SSHD1_PORT", "CV_SSHD2_PORT", "CV_SSHD1_HOST_KEY", "CV_SSHD2_HOST_KEY",
                           "CV_SSH_USER", "CV_SSH_PASSWORD", "CV_SSH_KEY", "CV_SSH_KEY_ENCRYPTED",
                           "CV_SSH_KEY_PASSPHRASE", "CV_SSHD_BIN", "CV_SSHD1_CONFIG"};
    // This check comes first because building a std::string from a null getenv result is
    // undefined; the assignments below rely on it.
    for (const char* name : names) {
      if (std::getenv(name) == nullptr) return std::nullopt;
    }
    SshServices s;
    s.port1 = static_cast<std::uint16_t>(std::atoi(std::getenv("CV_SSHD1_PORT")));
    s.port2 = static_cast<std::uint16_t>(std::atoi(std::getenv("CV_SSHD2_PORT")));
    // The host key variables hold the path of a .pub file, not the key itself.
    s.host_key1 = public_key_text(std::getenv("CV_SSHD1_HOST_KEY"));
    s.host_key2 = public_key_text(std::getenv("CV_SSHD2_HOST_KEY"));
    s.user = std::getenv("CV_SSH_USER");
    s.password = std::getenv("CV_SSH_PASSWORD");
    s.key = std::getenv("CV_SSH_KEY");
    s.encrypted_key = std::getenv("CV_SSH_KEY_ENCRYPTED");
    s.passphrase = std::getenv("CV_SSH_KEY_PASSPHRASE");
    s.sshd_bin = std::getenv("CV_SSHD_BIN");
    s.sshd1_config = std::getenv("CV_SSHD1_CONFIG");
    return s;
  }

  // The algorithm and Base64 of a .pub file, without its comment.
  static std::string public_key_text(const std::string& file) {
    std::ifstream in(file);
    std::string type, blob;
    in >> type >> blob;
    // "ssh-ed25519 AAAA me@host" becomes "ssh-ed25519 AAAA", the form that a known_hosts line
    // needs after the host.
    return type + " " + blob;
  }

  // Builds a hop on loopback for the test user; a test that needs another host changes the field
  // afterwards.
  SshHop hop(std::uint16_t port, SshAuth auth) const {
    SshHop h;
    h.host = "127.0.0.1";
    h.port = port;
    h.username = user;
    h.auth = std::move(auth);
    return h;
  }
};

// CV_REQUIRE_SSH_SERVICES(s) declares s_found, which holds the settings, and s, a reference into
// it. FAIL and GTEST_SKIP return from the enclosing function, so the macro belongs directly in a
// test body and not in a helper. A missing service counts as a failure when CI is exactly "true".
#define CV_REQUIRE_SSH_SERVICES(var)                                                           \
  auto var##_found = ::cv::ssh::testing::SshServices::from_environment();                     \
  if (!var##_found) {                                                                          \
    const char* ci = std::getenv("CI");                                                        \
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "the sshd test services are not running"; \
    GTEST_SKIP() << "the sshd test services are not running (scripts/services.sh)";           \
  }                                                                                            \
  const ::cv::ssh::testing::SshServices& var = *var##_found

using Clock = std::chrono::steady_clock;

// Returns a listening socket that the caller must close, or -1 when binding or listening fails.
// Port 0 lets the kernel choose a free port, which local_port then reads back.
inline int listen_loopback(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR allows binding a fixed port while old connections on it are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline std::uint16_t closed_port() {
  const int fd = listen_loopback();
  const std::uint16_t port = local_port(fd);
  ::close(fd);
  return port;
}

// A TCP client connection with every wait bounded.
class Client {
 public:
  // A failed connect does not throw; it leaves fd_ at -1, which connected() reports. Tests use
  // this to show that a port no longer listens.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // The destructor closes the descriptor, so a copy would close it twice. Deleting the copy also
  // removes the implicit move, which is why tests hold a Client in place or by pointer.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_all(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // send may take just a part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return in place of a SIGPIPE that would end the test
      // program.
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Ends the sending direction alone, so the rest of the echo can still be read.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `size` bytes came, the stream ended or the limit passed.
  std::string read_up_to(std::size_t size, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    char buffer[16384];
    while (out.size() < size) {
      // Recomputed in each round, so the limit covers the whole read and not each piece: after 15
      // of 20 seconds, poll waits 5 more at most.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
      // Asks for no more than is still wanted. With size 5 and 3 bytes read it asks for 2, so
      // later bytes stay in the socket for the next call.
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (n <= 0) {
        // Remembered so that sees_end can answer at once after the end was met here.
        ended_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the peer ended the stream (or reset it) within the limit.
  bool sees_end(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (ended_) return true;
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    while (Clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      // Waits in slices of 100 ms and checks the deadline between them. Data that still arrives is
      // read and dropped, since just the end matters.
      if (::poll(&entry, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool ended_ = false;
};

// Echoes every connection until its client half-closes, then ends it.
class EchoServer {
 public:
  EchoServer() : listener_(listen_loopback()), stop_(::eventfd(0, EFD_CLOEXEC)) {
    port_ = local_port(listener_);
    // The thread starts last, when the port is known and the members it uses are constructed.
    thread_ = std::thread([this] { run(); });
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  ~EchoServer() {
    const std::uint64_t one = 1;
    // The eventfd is not read by the threads, so it stays readable after this one write and wakes
    // the accept loop and all workers.
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    // The accept thread is joined first because it adds to workers_; after that the list is final.
    // The descriptors are closed once no thread polls them.
    thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
    ::close(stop_);
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the worker starts, so a client that has received an echo is already
      // included. The number is a total and does not go down.
      ++connections_;
      workers_.emplace_back([this, fd] { echo(fd); });
    }
  }
  void echo(int fd) {
    char buffer[16384];
    while (true) {
      // Watches the stop event as well, so an idle client cannot hold up the destructor.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(n)) {
        const ssize_t w = ::send(fd, buffer + done, static_cast<std::size_t>(n) - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
    }
    ::close(fd);
  }

  int listener_;
  int stop_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;  // touched by the accept thread only until it is joined
};

// Relays every connection to an upstream port on 127.0.0.1 until `cut()`
// closes all that are open at once, as a network that drops the route;
// later connections are relayed again.
class CuttingProxy {
 public:
  explicit CuttingProxy(std::uint16_t upstream)
      : listener_(listen_loopback()), wake_(::eventfd(0, EFD_CLOEXEC)), upstream_(upstream) {
    port_ = local_port(listener_);
    thread_ = std::thread([this] { run(); });
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  ~CuttingProxy() {
    // Set before the wake-up. In the other order the thread could handle the wake-up, still see
    // false and go back to a poll without a time limit.
    stop_.store(true);
    cut();
    thread_.join();
    ::close(listener_);
    ::close(wake_);
  }
  std::uint16_t port() const { return port_; }
  // Just wakes the proxy thread, which does the closing. The connections may still be open when
  // this returns, so a test waits for the effect.
  void cut() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

 private:
  // The two ends are owned differently: client is a bare descriptor to close by hand, server
  // closes itself.
  struct Pair {
    int client;
    std::unique_ptr<Client> server;
  };
  void run() {
    std::vector<Pair> pairs;
    auto close_all = [&] {
      for (auto& pair : pairs) ::close(pair.client);
      pairs.clear();
    };
    char buffer[16384];
    while (!stop_.load()) {
      // Rebuilt in each round to match pairs: index 0 is the listener, 1 the wake-up, and pair i
      // sits at 2 + 2i and 3 + 2i, so pair 1 uses 4 and 5.
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      for (const auto& pair : pairs) {
        fds.push_back({pair.client, POLLIN, 0});
        fds.push_back({pair.server->fd(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t ignored = 0;
        // The read sets the counter back to zero; without it each later poll would return at once
        // and cut new connections.
        [[maybe_unused]] auto n = ::read(wake_, &ignored, sizeof ignored);
        close_all();
        // The poll results now refer to closed descriptors, so the round has to end here.
        continue;
      }
      // Ended pairs are marked first and removed afterwards, so the indices into pairs and fds
      // keep matching during the relay.
      std::vector<bool> ended(pairs.size(), false);
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        for (int side = 0; side < 2 && !ended[i]; ++side) {
          // Tests for a non-zero result and not for POLLIN alone, so that a hang-up or an error
          // also reaches recv and ends the pair.
          if (fds[2 + 2 * i + side].revents == 0) continue;
          const int from = side == 0 ? pairs[i].client : pairs[i].server->fd();
          const int to = side == 0 ? pairs[i].server->fd() : pairs[i].client;
          const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
          ended[i] = n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
        }
      }
      // Runs backwards so that an erase moves just the entries already visited. With three pairs
      // it visits 2, 1 and 0.
      for (std::size_t i = pairs.size(); i-- > 0;) {
        if (!ended[i]) continue;
        ::close(pairs[i].client);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // New pairs are added last, after the last use of the positions in fds.
      if ((fds[0].revents & POLLIN) != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        auto server = std::make_unique<Client>(upstream_);
        if (!server->connected()) {
          ::close(client);
          continue;
        }
        pairs.push_back({client, std::move(server)});
      }
    }
    close_all();
  }

  int listener_;
  int wake_;
  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `argv` with the environment plus `extra` ("NAME=value"); its pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {},
                   bool quiet = true) {
  // The extra entries come first, so they win over inherited ones.
  std::vector<std::string> env(extra);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Holds pointers into the strings of argv and env. env is complete by now; adding to it later
  // could move the strings and leave the pointers dangling.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the output and error streams of the child to /dev/null; those of the test stay as they
  // are.
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv must start with a path to the program.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the program to end. The result is its exit code, or -1 when it could not be started or
// a signal ended it.
inline int run(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) {
  const pid_t pid = spawn(argv, extra);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, for a condition that came true during the final sleep.
  return condition();
}

// Every process below `root`, found through the parent pids in /proc.
inline std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may contain spaces or parentheses itself, so the
    // last one is searched. In "4711 (sshd) S 4700" the text two characters after it starts with
    // the state S and the parent 4700.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    all.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> found{root};
  // The list grows while it is walked, so children of children are found too. An index is used
  // because push_back may move the elements. With root 10, child 11 and grandchild 12 the result
  // is 11 and 12.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : all) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// A copy of the first test sshd on a port of its own, so that a test may
// stop or kill the processes that serve its connections without touching
// the shared servers.
class PrivateSshd {
 public:
  // `options` are further "Name=value" settings on top of the first
  // server's configuration.
  explicit PrivateSshd(const SshServices& services, const std::vector<std::string>& options = {}) {
    port_ = closed_port();
    // -D keeps sshd in the foreground, so the pid from spawn is the listener itself, whose
    // descendants serve the connections.
    std::vector<std::string> argv = {services.sshd_bin, "-D", "-e", "-f", services.sshd1_config, "-o",
                                     "Port=" + std::to_string(port_), "-o", "PidFile=none"};
    for (const std::string& option : options) {
      argv.push_back("-o");
      argv.push_back(option);
    }
    pid_ = spawn(argv);
    // Ready means that a connection to the port succeeds; a process that was not started is not
    // waited for.
    ready_ = pid_ > 0 && wait_until([&] { return Client(port_).connected(); }, std::chrono::seconds(10));
  }
  PrivateSshd(const PrivateSshd&) = delete;
  PrivateSshd& operator=(const PrivateSshd&) = delete;
  ~PrivateSshd() {
    // The children go before the listener, because they are found through their parent pids, and
    // these change once the parent has died.
    signal_children(SIGCONT);
    signal_children(SIGKILL);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // Signals the processes serving connections; the listener stays.
  std::size_t signal_children(int signal) const {
    if (pid_ <= 0) return 0;
    const auto children = descendants(pid_);
    // Works on the list taken just before; a process started after that is not signalled.
    for (pid_t child : children) ::kill(child, signal);
    return children.size();
  }

 private:
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// An ssh-agent of the test's own on a socket in `folder`.
class Agent {
 public:
  explicit Agent(const std::filesystem::path& folder) : socket_((folder / "agent.sock").string()) {
    // -D keeps the agent in the foreground so that pid_ stays valid, and -a sets the socket path,
    // whose appearance marks it as ready.
    pid_ = spawn({"/usr/bin/ssh-agent", "-D", "-a", socket_});
    ready_ = pid_ > 0 && wait_until([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(10));
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }
  bool add(const std::string& key_file) const {
    // The socket is given to ssh-add alone, so the key reaches this agent whatever SSH_AUTH_SOCK
    // is in the test itself.
    return run({"/usr/bin/ssh-add", "-q", key_file}, {"SSH_AUTH_SOCK=" + socket_}) == 0;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace cv::ssh::testing
