// The answers of the command adapter.
#include "app/command_adapter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/fs/user_file.hpp"

namespace cv::app {

CommandOutcome input_failure(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return {false, std::move(out)};
}

CommandOutcome handler_failure(const AppError& error) {
  return {false, serialize_error_reply(error)};
}

namespace adapter {

std::optional<AppError> path_argument_failure(const json::Value& args,
                                              std::span<const std::string_view> keys) {
  if (!args.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const json::Value* value = args.find(key);
    if (value == nullptr) continue;
    const json::Value* path = nullptr;
    if (value->is_string() && (key == "path" || key == "folder")) {
      path = value;
    } else if (value->is_object()) {
      path = value->find("path");
    }
    if (path == nullptr || !path->is_string()) continue;
    if (Result<void> checked = check_user_path(path->as_string()); !checked) {
      return std::move(checked.error());
    }
  }
  return std::nullopt;
}

std::optional<std::string> argument_keys_failure(const json::Value& args, std::string_view command,
                                                 std::span<const std::string_view> keys) {
  const auto& members = args.as_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members[i].key;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return invalid_args_message("args", command, json::unknown_field_message(key, keys));
    }
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (members[earlier].key == key) {
        return invalid_args_message("args", command, json::duplicate_field_message(key));
      }
    }
  }
  return std::nullopt;
}

std::string state_missing_message(StateKind kind, std::string_view command) {
  std::string_view field = "state";
  switch (kind) {
    case StateKind::app_state:
      field = "state";
      break;
    case StateKind::folder_sync:
      field = "sync";
      break;
    case StateKind::compare_registry:
      field = "registry";
      break;
    case StateKind::application:
      field = "app";
      break;
  }
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      field, command);
}

}  // namespace adapter
}  // namespace cv::app
