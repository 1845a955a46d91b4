// The little of the SSH agent protocol the module speaks itself: reaching
// the agent named by SSH_AUTH_SOCK and counting its identities, so that the
// user gets a precise reason before libssh takes the connection over.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "ssh/internal/fd.hpp"
#include "ssh/internal/tcp_connect.hpp"

namespace cv::ssh::internal {

// A connected agent socket, or the text that fills "Cannot reach the SSH
// agent ({})": the unset variable, a path that does not exist, or the
// system's error.
std::expected<UniqueFd, std::string> connect_agent();

// How many identities the agent holds, or the failure's text.
std::expected<std::size_t, std::string> count_agent_identities(int fd, Deadline deadline);

}  // namespace cv::ssh::internal
