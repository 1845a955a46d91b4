// Child processes started without a shell: the output of a short program
// captured under a time limit.
#include "core/cli/child_process.hpp"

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
#include <expected>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace cv::cli {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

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

// Reads both streams to their end and reaps the child, all before
// `deadline`. On any end but finished the child has been killed and reaped.
CaptureEnd wait_child(Child& child, std::chrono::steady_clock::time_point deadline,
                   Captured& finished, int& error) {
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
  auto fail = [&](CaptureEnd end) {
    if (!reaped) kill_child(child.pid);
    return end;
  };

  char buffer[8192];
  while (child.out.get() >= 0 || child.err.get() >= 0 || !reaped) {
    if (!reaped && !try_reap()) return fail(CaptureEnd::wait_failed);
    if (reaped && child.out.get() < 0 && child.err.get() < 0) break;

    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(CaptureEnd::timed_out);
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
      return fail(CaptureEnd::wait_failed);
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
        return fail(CaptureEnd::wait_failed);
      }
    }
  }
  return CaptureEnd::finished;
}

}  // namespace

Captured capture_program(const std::string& path, std::string_view argv0,
                         const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  Captured captured;
  auto child = start_child(path, argv0, args);
  if (!child) {
    captured.end = CaptureEnd::start_failed;
    captured.error = child.error();
    return captured;
  }
  // The limit starts once the child runs and covers reading both streams.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  captured.end = wait_child(*child, deadline, captured, captured.error);
  return captured;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
      out.push_back(' ');
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02X}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace cv::cli
