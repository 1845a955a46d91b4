// The SSH module's logger.
#include "ssh/log.hpp"

#include <string>

namespace cv::ssh {

const Logger& ssh_log() {
  static const Logger logger{std::string(kLogTarget)};
  return logger;
}

}  // namespace cv::ssh
