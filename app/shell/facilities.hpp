// The shell facilities a page may call besides the application's commands:
// native dialogs, the updater, restart and exit, and opening https links.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_host.hpp"
#include "core/json/read.hpp"

namespace cv::app {

class Updater;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "sql"
};

enum class DialogKind { open, save, folder, message, confirm };

// What a dialog request asks for; read from the page's arguments.
struct DialogRequest {
  DialogKind kind = DialogKind::open;
  std::optional<std::string> title;
  std::optional<std::string> message;  // message and confirm
  std::string level = "info";          // message: "info", "warning" or "error"
  bool multiple = false;               // open
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  // save: whether choosing an existing file asks to replace it. A caller
  // that opens an existing file rather than writing over it asks nothing,
  // so the question never promises what will not happen.
  bool confirm_replace = true;
};

json::ReadStatus read_json(const json::Value& v, FileFilter& out);

// Shows dialogs. Replies: open → null (cancelled), a path, or an array of
// paths when `multiple`; save and folder → null or a path; message → null;
// confirm → true or false.
class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  virtual void show(const DialogRequest& request, Reply reply) = 0;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Both return at once; the process ends (or starts again) after the
  // current reply has reached the page.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Opens an https URL in the user's browser.
  virtual Result<void> open(const std::string& url) = 0;
};

class Facilities {
 public:
  // All must outlive this object; `opener` may be null (opening is then
  // refused as unavailable).
  Facilities(DialogProvider& dialogs, std::shared_ptr<Updater> updater, ProcessControl& process,
             UrlOpener* opener)
      : dialogs_(dialogs), updater_(std::move(updater)), process_(process), opener_(opener) {}

  // Carries out one permitted "facility:action" request.
  void handle(std::string_view command, std::string_view args_json, Reply reply);

 private:
  DialogProvider& dialogs_;
  std::shared_ptr<Updater> updater_;
  ProcessControl& process_;
  UrlOpener* opener_;
};

// The dialog provider of browser mode: a browser has no native dialog, so
// every one is refused as unavailable and the page asks for paths itself.
class BrowserDialogs final : public DialogProvider {
 public:
  void show(const DialogRequest& request, Reply reply) override;
};

}  // namespace cv::app
