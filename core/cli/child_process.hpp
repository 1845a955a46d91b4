// Child processes started without a shell (posix_spawn, each argument
// handed over as it is).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::cli {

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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

enum class CaptureEnd { finished, timed_out, start_failed, wait_failed };

struct Captured {
  CaptureEnd end = CaptureEnd::finished;
  int error = 0;   // errno of a start or wait failure
  int status = 0;  // the wait status once finished
  std::string out;
  std::string err;
};

// Runs `path` (argv[0] `argv0`) with `args`, inheriting standard input,
// environment and working directory, and reads both output streams to their
// end and reaps the child within `limit`. On any end but finished the child
// has been killed and reaped. Blocks the calling thread.
Captured capture_program(const std::string& path, std::string_view argv0,
                         const std::vector<std::string>& args, std::chrono::milliseconds limit);

// A program's UTF-8 text made fit for a message: a tab becomes a space, and
// every other control character (below U+0020, U+007F to U+009F) is written
// as "\x07" (C0 and DEL) or "\u0085" (C1), so a terminal bell or colour
// sequence never reaches the user's screen or the logs as such.
std::string escape_control_characters(std::string_view text);

}  // namespace cv::cli
