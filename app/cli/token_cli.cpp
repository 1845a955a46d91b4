// The token runner: one child process per call, its two output streams read
// through pipes under one deadline.
#include "app/cli/token_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/cli/find_cli.hpp"
#include "core/dialect/white_space.hpp"
#include "core/url/percent.hpp"

extern char** environ;

namespace cv::app {
namespace {

constexpr std::string_view kAuthAction =
    "Check the username and password. The saved password was not changed.";
constexpr std::string_view kTimeoutAction =
    "The server did not answer in time. Try again or raise the timeout.";

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

AppError cannot_run(std::string_view program, int error) {
  return AppError::auth(fmt::format("Cannot run `{}`: {}", program, std::strerror(error)))
      .with_action(kAuthAction);
}

// The first line of `text` that is not blank, trimmed.
std::optional<std::string> first_text_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A started child with the read ends of its output pipes.
struct Child {
  pid_t pid = -1;
  Fd out;
  Fd err;
  Fd exit_fd;  // a pidfd that turns readable at the exit; -1 where unavailable
};

// Starts the child; the error is the system's errno value.
std::expected<Child, int> start_child(const std::string& path, std::string_view program,
                                      const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  // dup2 clears close-on-exec on the child's 1 and 2 only.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);

  // argv[0] is the name the user knows; the file started is the found path.
  std::string argv0(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);

  Child child;
  child.pid = pid;
  child.out = std::move(out_read);
  child.err = std::move(err_read);
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) child.exit_fd = Fd(static_cast<int>(pidfd));
  return child;
}

// Kills and reaps a child that has not been reaped yet.
void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

enum class WaitEnd { finished, timed_out, failed };

// Reads both streams to their end and reaps the child, all before
// `deadline`. On any end but finished the child has been killed and reaped.
WaitEnd wait_child(Child& child, std::chrono::steady_clock::time_point deadline,
                   Finished& finished, int& error) {
  bool reaped = false;
  auto try_reap = [&]() -> bool {
    const pid_t done = ::waitpid(child.pid, &finished.status, WNOHANG);
    if (done == child.pid) reaped = true;
    if (done < 0 && errno != EINTR) {
      error = errno;
      return false;
    }
    return true;
  };
  auto fail = [&](WaitEnd end) {
    if (!reaped) kill_child(child.pid);
    return end;
  };

  char buffer[8192];
  while (child.out.get() >= 0 || child.err.get() >= 0 || !reaped) {
    if (!reaped && !try_reap()) return fail(WaitEnd::failed);
    if (reaped && child.out.get() < 0 && child.err.get() < 0) break;

    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(WaitEnd::timed_out);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // The open streams first, then the exit notice while there is none yet.
    std::array<pollfd, 3> fds{};
    std::array<Fd*, 2> streams{};
    std::size_t stream_count = 0;
    for (Fd* fd : {&child.out, &child.err}) {
      if (fd->get() < 0) continue;
      fds[stream_count] = {fd->get(), POLLIN, 0};
      streams[stream_count++] = fd;
    }
    std::size_t count = stream_count;
    if (!reaped) {
      if (child.exit_fd.get() >= 0) {
        fds[count++] = {child.exit_fd.get(), POLLIN, 0};
      } else {
        // Without a pidfd the exit is noticed by polling now and then.
        left = std::min<long>(left, 50);
      }
    }
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::max<long>(left, 1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return fail(WaitEnd::failed);
    }
    for (std::size_t i = 0; i < stream_count; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *streams[i];
      std::string& sink = streams[i] == &child.out ? finished.out : finished.err;
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        error = errno;
        return fail(WaitEnd::failed);
      }
    }
  }
  return WaitEnd::finished;
}

}  // namespace

Result<std::string> run_token_cli(std::string_view program, const std::vector<std::string>& args,
                                  std::string_view install_hint) {
  return run_token_cli_within(program, args, install_hint, kTokenCliLimit);
}

Result<std::string> run_token_cli_within(std::string_view program,
                                         const std::vector<std::string>& args,
                                         std::string_view install_hint,
                                         std::chrono::milliseconds limit) {
  const auto path = find_cli_program(program);
  if (!path) {
    return std::unexpected(
        AppError::auth(fmt::format("The `{}` command was not found.", program))
            .with_action(install_hint));
  }

  auto child = start_child(path->string(), program, args);
  if (!child) return std::unexpected(cannot_run(program, child.error()));
  // The limit starts once the child runs and covers reading both streams.
  const auto deadline = std::chrono::steady_clock::now() + limit;

  Finished finished;
  int error = 0;
  switch (wait_child(*child, deadline, finished, error)) {
    case WaitEnd::timed_out:
      return std::unexpected(
          AppError::timeout(fmt::format("`{}` did not answer within 60 seconds.", program))
              .with_action(kTimeoutAction));
    case WaitEnd::failed:
      return std::unexpected(cannot_run(program, error));
    case WaitEnd::finished:
      break;
  }

  if (!WIFEXITED(finished.status) || WEXITSTATUS(finished.status) != 0) {
    const std::string line =
        first_text_line(url::utf8_with_replacement(finished.err)).value_or("no error output");
    return std::unexpected(
        AppError::auth(fmt::format("`{}` failed: {}", program, line))
            .with_action(fmt::format("Sign in with the {} CLI, then connect again.", program)));
  }
  const std::string out = url::utf8_with_replacement(finished.out);
  const std::string_view token = trim_unicode_white_space(out);
  if (token.empty()) {
    return std::unexpected(AppError::auth(fmt::format("`{}` returned no token.", program))
                               .with_action(kAuthAction));
  }
  return std::string(token);
}

}  // namespace cv::app
