// What the shell needs from the rest of the application: someone who answers
// the named commands of the page, and a way for the application to push
// events to every page.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv::app {

// The answer to one command. `ok` true resolves the page's promise with
// `json` (the reply value as JSON text); false rejects it with `json`, which
// is the error reply object or a plain JSON string. May be called from any
// thread; the shell delivers it on its own thread. A second call is ignored.
using Reply = std::function<void(bool ok, std::string json)>;

// The command dispatcher as the shell sees it.
class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // Starts `command` with its argument object (JSON text) and returns without
  // waiting. The shell calls it on its main thread (the window's thread), or
  // on a server thread in browser mode, so it must never block. `reply` is
  // called once when the command ends, or never for a command that does not
  // finish.
  virtual void call(std::string command, std::string args_json, Reply reply) = 0;

  // True for the commands that stop or ask after other work (cancel_query
  // and the like): they must get through however much else is running.
  virtual bool is_control_command(std::string_view command) const {
    (void)command;
    return false;
  }
};

// Pushes event `event` with its payload (JSON text) to every open page.
// Callable from any thread; events sent before a page listens are lost.
using EventSink = std::function<void(std::string_view event, std::string payload_json)>;

// What the shell hands to the setup hook.
struct ShellServices {
  std::string app_identifier;
  // The application data directory (the identifier under the user's data
  // directory); it may not exist yet.
  std::filesystem::path data_dir;
  EventSink emit;
};

// Builds everything the commands need and returns their host. Called once on
// the main thread before any window is shown; a failure ends start-up with
// "error while running Corvalith" and its message.
using SetupHook = std::function<Result<std::shared_ptr<CommandHost>>(const ShellServices&)>;

}  // namespace cv::app
