// The key browser of a session: scan, count, open and write keys, and the
// command console.
#include "app/commands/keys.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> keys_scan(AppState&, const std::string&, const ScanRequest&) {
  return not_built_yet();
}

Result<json::Value> keys_count(AppState&, const std::string&, std::uint32_t) {
  return not_built_yet();
}

Result<json::Value> keys_value(AppState&, const std::string&, const ValueRequest&) {
  return not_built_yet();
}

Result<json::Value> keys_write(AppState&, const std::string&, const KeyWrite&,
                               const std::optional<Confirmation>&) {
  return not_built_yet();
}

Result<json::Value> keys_console(AppState&, const std::string&, const std::string&,
                                 const std::optional<Confirmation>&) {
  return not_built_yet();
}

}  // namespace cv::app
