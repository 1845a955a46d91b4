// Reading a command's arguments out of its argument object, one key at a
// time, with the shell's rejection texts, and the argument readers of the
// records that many commands take. A failure is the text with which the
// dispatcher rejects the call (a plain string, not the error record); the
// command body then does not run.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine_kind.hpp"
#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/records/account_change.hpp"
#include "core/records/connection_draft.hpp"
#include "core/records/grid.hpp"
#include "core/records/guarded.hpp"
#include "core/records/library.hpp"
#include "core/records/object_ref.hpp"

namespace cv {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason);
// The same with the reason "command {command} missing required key {key}".
std::string missing_key_message(std::string_view key, std::string_view command);

// The argument object of a call of `command` from its JSON text. Text that
// is empty or only white space is a call without arguments: an empty
// object. Text that does not parse, and a value that is not an object, are
// refused with the invalid-arguments text for the key `args` naming the
// fault, never read as "no arguments": a command whose arguments are all
// optional would then run as if asked for everything.
std::expected<json::Value, std::string> parse_argument_object(std::string_view args_json,
                                                              std::string_view command);
// The refusal of parse_argument_object for text that does not parse, found
// without building the value; nothing for text that parses (or is empty).
std::optional<std::string> argument_syntax_failure(std::string_view args_json,
                                                   std::string_view command);

// A required argument: a missing key, or an argument payload that is not an
// object, fails as missing; null goes to T's reader, which refuses it.
template <class T>
std::expected<T, std::string> read_arg(const json::Value& args, std::string_view command,
                                       std::string_view key) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v) return std::unexpected(missing_key_message(key, command));
  using json::read_json;
  T out{};
  auto st = read_json(*v, out);
  if (!st) return std::unexpected(invalid_args_message(key, command, st.error().message));
  return out;
}

// An optional argument: missing or null gives none.
template <class T>
std::expected<std::optional<T>, std::string> read_optional_arg(const json::Value& args,
                                                               std::string_view command,
                                                               std::string_view key) {
  const json::Value* v = args.is_object() ? args.find(key) : nullptr;
  if (!v || v->is_null()) return std::optional<T>();
  using json::read_json;
  T out{};
  auto st = read_json(*v, out);
  if (!st) return std::unexpected(invalid_args_message(key, command, st.error().message));
  return std::optional<T>(std::move(out));
}

// "confirmation", optional.
std::expected<std::optional<Confirmation>, std::string> read_confirmation_arg(
    const json::Value& args, std::string_view command);
// "draft".
std::expected<ConnectionDraft, std::string> read_connection_draft_arg(const json::Value& args,
                                                                      std::string_view command);
// "object".
std::expected<ObjectRef, std::string> read_object_ref_arg(const json::Value& args,
                                                          std::string_view command);
// "change".
std::expected<UserChange, std::string> read_user_change_arg(const json::Value& args,
                                                            std::string_view command);
// "provider".
std::expected<AiProvider, std::string> read_ai_provider_arg(const json::Value& args,
                                                            std::string_view command);
// "flavor".
std::expected<Flavor, std::string> read_flavor_arg(const json::Value& args,
                                                   std::string_view command);
// "request" of documents_find and documents_statement.
std::expected<FindRequest, std::string> read_find_request_arg(const json::Value& args,
                                                              std::string_view command);

}  // namespace cv
