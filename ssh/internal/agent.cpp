// Agent socket and the identity-list request (message 11, answer 12).
#include "ssh/internal/agent.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fmt/format.h>

#include "ssh/internal/os_error.hpp"

namespace cv::ssh::internal {
namespace {

constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kAgentFailure = 5;
constexpr std::uint32_t kMaxAnswer = 256 * 1024;

std::expected<void, std::string> transfer(int fd, std::uint8_t* data, std::size_t size, bool reading,
                                          Deadline deadline) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = reading ? ::recv(fd, data + done, size - done, MSG_DONTWAIT)
                              : ::send(fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::unexpected(std::string("the SSH agent closed the connection"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error_text(errno));
    const int wait = remaining_ms(deadline, 1000);
    if (wait == 0) return std::unexpected(std::string("the SSH agent did not answer in time"));
    pollfd entry{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    ::poll(&entry, 1, wait);
  }
  return {};
}

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

std::expected<UniqueFd, std::string> connect_agent() {
  const char* path = std::getenv("SSH_AUTH_SOCK");
  if (path == nullptr) return std::unexpected(std::string("Environment variable `SSH_AUTH_SOCK` not found"));
  struct stat info {};
  if (::stat(path, &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::unexpected(std::string(
        "Unable to connect to ssh-agent. The environment variable `SSH_AUTH_SOCK` was set, but it "
        "points to a nonexistent file or directory."));
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return std::unexpected(os_error_text(ENAMETOOLONG));
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return fd;
}

std::expected<std::size_t, std::string> count_agent_identities(int fd, Deadline deadline) {
  std::uint8_t request[5] = {0, 0, 0, 1, kRequestIdentities};
  if (auto sent = transfer(fd, request, sizeof request, false, deadline); !sent) {
    return std::unexpected(sent.error());
  }
  std::uint8_t header[4];
  if (auto got = transfer(fd, header, sizeof header, true, deadline); !got) return std::unexpected(got.error());
  const std::uint32_t length = read_u32(header);
  if (length == 0 || length > kMaxAnswer) {
    return std::unexpected(fmt::format("the SSH agent sent an answer of {} bytes", length));
  }
  std::vector<std::uint8_t> body(length);
  if (auto got = transfer(fd, body.data(), body.size(), true, deadline); !got) {
    return std::unexpected(got.error());
  }
  if (body[0] == kAgentFailure) return std::unexpected(std::string("the SSH agent refused to list its keys"));
  if (body[0] != kIdentitiesAnswer || body.size() < 5) {
    return std::unexpected(fmt::format("the SSH agent sent message {} instead of its keys", body[0]));
  }
  return read_u32(body.data() + 1);
}

}  // namespace cv::ssh::internal
