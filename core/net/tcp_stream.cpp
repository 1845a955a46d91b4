/*
 * Reads and writes a non-blocking socket by trying the call first and polling only when it would
 * block, until the deadline runs out. A failure or timeout marks the stream broken, and later
 * reads and writes are refused before they touch the socket. Closing gives up the descriptor,
 * while interrupting only shuts the connection down.
 */
#include "core/net/tcp_stream.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

namespace cv::net {
namespace {

AppError closed_error() { return AppError::network("The connection is closed."); }

}  // namespace

TcpStream::TcpStream(UniqueFd fd) : fd_(std::move(fd)) {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

Result<std::size_t> TcpStream::read_some(std::span<char> buffer, Deadline deadline) {
  if (broken_ || !fd_) return std::unexpected(closed_error());
  while (true) {
    // Tried before the deadline is looked at, so bytes already received are returned even when it
    // has passed.
    const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      return std::unexpected(AppError::network(fmt::format("Network error: {}", std::strerror(errno))));
    }
    const int wait = remaining_ms(deadline, 1000);
    if (wait == 0) {
      broken_ = true;
      return std::unexpected(AppError::timeout("Timed out waiting for the server."));
    }
    pollfd entry{fd_.get(), POLLIN, 0};
    if (::poll(&entry, 1, wait) < 0 && errno != EINTR) {
      broken_ = true;
      return std::unexpected(AppError::network(fmt::format("Network error: {}", std::strerror(errno))));
    }
  }
}

Result<void> TcpStream::write_all(std::string_view bytes, Deadline deadline) {
  if (broken_ || !fd_) return std::unexpected(closed_error());
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error in place of a SIGPIPE that
    // could end the process.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      broken_ = true;
      return std::unexpected(AppError::network(fmt::format("Network error: {}", std::strerror(errno))));
    }
    const int wait = remaining_ms(deadline, 1000);
    if (wait == 0) {
      // Part of `bytes` may already be sent, so a later write could not resume at a message
      // boundary.
      broken_ = true;
      return std::unexpected(AppError::timeout("Timed out sending to the server."));
    }
    pollfd entry{fd_.get(), POLLOUT, 0};
    (void)::poll(&entry, 1, wait);
  }
  return {};
}

void TcpStream::close() { fd_.reset(); }

void TcpStream::interrupt() {
  // The descriptor stays open and owned here, so its number cannot be reused under a thread still
  // polling it.
  if (fd_) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace cv::net
