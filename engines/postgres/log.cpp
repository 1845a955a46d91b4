// Engine log records on spdlog's process-wide sink.
#include "engines/postgres/log.hpp"

#include <spdlog/spdlog.h>

#include "core/redact.hpp"

namespace cv::postgres {

void log_connection_closed(std::string_view error) {
  const std::shared_ptr<spdlog::logger> base = spdlog::default_logger();
  if (!base) return;
  // The application's sink filters by target; a logger of our own target
  // on the same sinks lets that filter decide.
  const std::shared_ptr<spdlog::logger> logger = base->clone("cv_postgres::connect");
  if (base->name() == "corvalith") logger->set_level(spdlog::level::trace);
  logger->debug("postgres connection closed error={}", redact_secrets(error));
}

}  // namespace cv::postgres
