// Reading facility requests and carrying them out.
#include "app/shell/facilities.hpp"

#include <thread>

#include <fmt/format.h>

#include "app/logging.hpp"
#include "app/shell/updater.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/arguments.hpp"

namespace cv::app {
namespace {

// Turns a command name and a JSON argument text into one action and an answer through the Reply.
// Facilities::handle parses the arguments first, then tries the dialog table, then the updater,
// process and opener commands, and refuses a name that matches none of them. On each path the
// reply is either called here or moved on, to the dialog provider or to a detached thread, which
// then has to answer. Errors go out with false and a JSON text.
const Logger& log() {
  static const Logger logger("corvalith::shell::facilities");
  return logger;
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

std::string invalid_args(std::string_view command, std::string_view reason) {
  return json_string(fmt::format("invalid args `{}` for command `{}`: {}", "args", command, reason));
}

// The kind is not read from the page; handle sets it from the command. Rules that depend on the
// kind or on the allowed levels are checked by handle once this has succeeded.
json::ReadStatus read_dialog(const json::Value& v, DialogRequest& out) {
  json::RecordReader r(v, "DialogOptions", 7);
  r.optional("title", out.title)
      .optional("message", out.message)
      .defaulted("level", out.level)
      .defaulted("multiple", out.multiple)
      .optional("defaultPath", out.default_path)
      .defaulted("filters", out.filters)
      .defaulted("confirmReplace", out.confirm_replace);
  return r.finish();
}

// An update check or install blocks on the network, so it runs on a thread
// of its own; the reply is marshalled to the page by the channel.
template <class Fn>
void run_detached(std::shared_ptr<Updater> updater, Reply reply, Fn fn) {
  // The thread holds its own share of the updater, so the updater outlives a Facilities destroyed
  // during the call. fn is copied in and must not refer to the caller's locals; the two lambdas
  // passed below capture nothing.
  std::thread([updater = std::move(updater), reply = std::move(reply), fn]() mutable {
    auto result = fn(*updater);
    if (result) {
      reply(true, json::to_json(*result));
    } else {
      reply(false, serialize_error_reply(result.error()));
    }
  }).detach();
}

}  // namespace

json::ReadStatus read_json(const json::Value& v, FileFilter& out) {
  json::RecordReader r(v, "FileFilter", 2);
  r.required("name", out.name).required("extensions", out.extensions);
  return r.finish();
}

void Facilities::handle(std::string_view command, std::string_view args_json, Reply reply) {
  const std::string name(command);
  auto args = parse_argument_object(args_json, command);
  if (!args) {
    reply(false, json_string(args.error()));
    return;
  }
  log().debug("facility request {}", name);

  static constexpr std::pair<std::string_view, DialogKind> kDialogs[] = {
      {"dialog:open", DialogKind::open},       {"dialog:save", DialogKind::save},
      {"dialog:folder", DialogKind::folder},   {"dialog:message", DialogKind::message},
      {"dialog:confirm", DialogKind::confirm},
  };
  for (const auto& [dialog_name, kind] : kDialogs) {
    if (command != dialog_name) continue;
    DialogRequest request;
    request.kind = kind;
    if (auto st = read_dialog(*args, request); !st) {
      reply(false, invalid_args(command, st.error().message));
      return;
    }
    // The reader leaves the message optional because the open, save and folder dialogs do without
    // one, so the two kinds that need it are checked here.
    if ((kind == DialogKind::message || kind == DialogKind::confirm) && !request.message) {
      reply(false, invalid_args(command, fmt::format("command {} missing required key {}", command, "message")));
      return;
    }
    // Checked for every kind, not just message; a request that leaves the level out keeps "info"
    // and passes.
    if (request.level != "info" && request.level != "warning" && request.level != "error") {
      reply(false, invalid_args(command, fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`",
                                                     request.level)));
      return;
    }
    // The reply is moved away here, so nothing after this may use it, hence the return.
    dialogs_.show(request, std::move(reply));
    return;
  }

  if (command == "updater:check") {
    run_detached(updater_, std::move(reply), [](Updater& u) { return u.check(); });
  } else if (command == "updater:install") {
    run_detached(updater_, std::move(reply), [](Updater& u) { return u.install(); });
  } else if (command == "process:exit") {
    int code = 0;
    // A missing or null code means 0. The type is tested before the value, so as_int is reached
    // only for an integer: 0 and 255 pass, -1 and 256 are refused.
    if (const json::Value* v = args->find("code"); v != nullptr && !v->is_null()) {
      if (v->type() != json::Type::integer || v->as_int() < 0 || v->as_int() > 255) {
        reply(false, invalid_args(command, "invalid value: " + json::describe(*v) + ", expected an exit code 0-255"));
        return;
      }
      code = static_cast<int>(v->as_int());
    }
    // Answered before the exit is requested, because the process ends once the current reply has
    // reached the page.
    reply(true, "null");
    process_.exit(code);
  } else if (command == "process:restart") {
    reply(true, "null");
    process_.restart();
  } else if (command == "opener:open_url") {
    const json::Value* url = args->find("url");
    if (url == nullptr || !url->is_string()) {
      reply(false, invalid_args(command, fmt::format("command {} missing required key {}", command, "url")));
      return;
    }
    const std::string& text = url->as_string();
    const bool plain = text.find_first_of(" \t\r\n\"'<>") == std::string::npos;
    if (text.rfind("https://", 0) != 0 || text.size() <= 8 || !plain) {
      reply(false, serialize_error_reply(AppError::invalid_input("Only https links can be opened.")));
      return;
    }
    // Tested after the link itself, so a malformed link gets the same answer whether or not there
    // is an opener.
    if (opener_ == nullptr) {
      reply(false, serialize_error_reply(AppError::unsupported("Links cannot be opened in this mode.")));
      return;
    }
    if (auto opened = opener_->open(text); !opened) {
      reply(false, serialize_error_reply(opened.error()));
      return;
    }
    reply(true, "null");
  } else {
    reply(false, json_string(fmt::format("Command {} not found", command)));
  }
}

void BrowserDialogs::show(const DialogRequest&, Reply reply) {
  reply(false, serialize_error_reply(AppError::unsupported(
                   "Native dialogs are not available when Corvalith runs in a browser.")));
}

}  // namespace cv::app
