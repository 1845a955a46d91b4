#include "ssh/internal/tcp_connect.hpp"

#include "ssh/internal/os_error.hpp"

namespace cv::ssh::internal {

TcpResult tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline) {
  auto result = cv::net::tcp_connect(host, port, deadline);
  if (auto* fd = std::get_if<cv::net::UniqueFd>(&result)) return UniqueFd(fd->release());
  if (std::holds_alternative<cv::net::TcpTimedOut>(result)) return TcpTimedOut{};
  const int error = std::get<cv::net::TcpFailed>(result).error_number;
  if (error == 0) return TcpFailed{"could not resolve to any address"};
  return TcpFailed{os_error_text(error)};
}

}  // namespace cv::ssh::internal
