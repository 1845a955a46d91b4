// The log of the SSH module, target "cv_ssh", through the core's log facade.
#pragma once

#include <string_view>

#include "core/log.hpp"

namespace cv::ssh {

inline constexpr std::string_view kLogTarget = "cv_ssh";

const Logger& ssh_log();

}  // namespace cv::ssh
