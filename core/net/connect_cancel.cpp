#include "core/net/connect_cancel.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace cv::net {

ConnectCancel::Watch::Watch(Watch&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

ConnectCancel::Watch& ConnectCancel::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConnectCancel::Watch::~Watch() { release(); }

void ConnectCancel::Watch::release() {
  if (owner_ != nullptr && fd_ >= 0) owner_->forget(fd_);
  owner_ = nullptr;
  fd_ = -1;
}

ConnectCancel::ConnectCancel() : signal_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectCancel::~ConnectCancel() {
  if (signal_fd_ >= 0) ::close(signal_fd_);
  for (const int fd : watched_) ::close(fd);
}

void ConnectCancel::fire() {
  std::lock_guard lock(mutex_);
  if (fired_.exchange(true)) return;
  if (signal_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signal_fd_, &one, sizeof one);
  }
  for (const int fd : watched_) ::shutdown(fd, SHUT_RDWR);
}

ConnectCancel::Watch ConnectCancel::watch(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return {};
  std::lock_guard lock(mutex_);
  if (fired_.load()) ::shutdown(copy, SHUT_RDWR);
  watched_.push_back(copy);
  return Watch(this, copy);
}

void ConnectCancel::forget(int fd) {
  std::lock_guard lock(mutex_);
  const auto at = std::find(watched_.begin(), watched_.end(), fd);
  if (at == watched_.end()) return;
  watched_.erase(at);
  ::close(fd);
}

}  // namespace cv::net
