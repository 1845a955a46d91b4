// Engine log records through the core's log facade.
#include "engines/postgres/log.hpp"

#include "core/log.hpp"
#include "core/redact.hpp"

namespace cv::postgres {

void log_connection_closed(std::string_view error) {
  static const Logger logger("cv_postgres::connect");
  logger.debug("postgres connection closed error={}", redact_secrets(error));
}

}  // namespace cv::postgres
