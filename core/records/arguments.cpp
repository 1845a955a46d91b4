// The shell's argument rejection texts and the shared argument readers.
#include "core/records/arguments.hpp"

#include <fmt/format.h>

#include "core/catalogue.hpp"
#include "core/json/cursor.hpp"

namespace cv {

// The reason goes in last and unchanged, so a reader's message reaches the caller word for word.
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Key and command appear twice, once in the frame and once in the reason. For `object` and
// `table_ddl` the reason is "command table_ddl missing required key object".
std::string missing_key_message(std::string_view key, std::string_view command) {
  return invalid_args_message(key, command,
                              fmt::format("command {} missing required key {}", command, key));
}

namespace {

// Empty text is blank too, since the search then finds nothing. The four characters are the white
// space JSON allows; any other one, such as a form feed, is left for the parser to judge.
bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::expected<json::Value, std::string> parse_argument_object(std::string_view args_json,
                                                              std::string_view command) {
  // This must come before the parser, because empty text is not a JSON document and would be
  // refused.
  if (is_blank(args_json)) return json::Value::object();
  auto parsed = json::parse(args_json);
  if (!parsed) return std::unexpected(invalid_args_message("args", command, parsed.error().message));
  // Well-formed text such as `5` or `null` gets this far and is refused by its type, here rather
  // than later as a missing key.
  if (!parsed->is_object()) {
    return std::unexpected(invalid_args_message(
        "args", command, "invalid type: " + json::describe(*parsed) + ", expected a map"));
  }
  return std::move(*parsed);
}

std::optional<std::string> argument_syntax_failure(std::string_view args_json,
                                                   std::string_view command) {
  // The same blank test as in parse_argument_object, so that both agree on a call without
  // arguments.
  if (is_blank(args_json)) return std::nullopt;
  json::Cursor cursor(args_json);
  // Skipping takes one value and finish then refuses anything left after it, as in `{},`. If
  // skipping fails, finish is not run, so the cursor's error is that of the first fault. A value
  // that is not an object passes, since only the syntax is judged here.
  if (cursor.skip_value() && cursor.finish()) return std::nullopt;
  return invalid_args_message("args", command, cursor.error());
}

// The result has two levels: the outer one fails on a malformed confirmation, while the inner one
// is empty when the key is missing or null.
std::expected<std::optional<Confirmation>, std::string> read_confirmation_arg(
    const json::Value& args, std::string_view command) {
  return read_optional_arg<Confirmation>(args, command, "confirmation");
}

// This reader and the ones below fix only the key; a missing key and a refused value get their
// texts in read_arg.
std::expected<ConnectionDraft, std::string> read_connection_draft_arg(const json::Value& args,
                                                                      std::string_view command) {
  return read_arg<ConnectionDraft>(args, command, "draft");
}

std::expected<ObjectRef, std::string> read_object_ref_arg(const json::Value& args,
                                                          std::string_view command) {
  return read_arg<ObjectRef>(args, command, "object");
}

std::expected<UserChange, std::string> read_user_change_arg(const json::Value& args,
                                                            std::string_view command) {
  return read_arg<UserChange>(args, command, "change");
}

std::expected<AiProvider, std::string> read_ai_provider_arg(const json::Value& args,
                                                            std::string_view command) {
  return read_arg<AiProvider>(args, command, "provider");
}

std::expected<Flavor, std::string> read_flavor_arg(const json::Value& args,
                                                   std::string_view command) {
  return read_arg<Flavor>(args, command, "flavor");
}

std::expected<FindRequest, std::string> read_find_request_arg(const json::Value& args,
                                                              std::string_view command) {
  return read_arg<FindRequest>(args, command, "request");
}

}  // namespace cv
