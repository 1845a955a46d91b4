// Building the application the commands run in, once per process: the data
// directory, the local store "corvalith.db", the host-key store, the secret
// store, the application state, the folder-sync state, the compare registry,
// the dispatcher and the idle-session closer. The window and cvcall share
// it; the menu is the window's own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/command_adapter.hpp"
#include "app/command_host.hpp"
#include "app/dispatcher.hpp"
#include "app/state/idle_closer.hpp"
#include "core/error.hpp"

namespace cv::app {

struct SetupOptions {
  // None: the identifier under the user's data directory.
  std::optional<std::filesystem::path> data_dir;
  // Names the data directory and the secret store's service.
  std::string identifier;
  // Secrets kept in this process's memory instead of the system secret
  // store, for tools and tests.
  bool memory_secrets = false;
  EventSink emit;
  // The folder sync's own work: its start-up task (watchers, one connection
  // sync, one scripts-folder sync) and the scripts-folder sync the script
  // commands ask for. The program turns it on; tools that run single
  // commands leave it off.
  bool folder_sync_background = false;
};

// Everything setup_app built; the commands need it for as long as they run.
struct RunningApp {
  RunningApp() = default;
  RunningApp(RunningApp&&) = default;
  RunningApp& operator=(RunningApp&&) = default;
  // Ends the waits no time-out bounds (a sync waiting for another program's
  // turn at the folder) before the dispatcher waits for its commands, then
  // waits, at most 5 s, for the folder sync's threads to end.
  ~RunningApp();

  std::filesystem::path data_dir;
  std::shared_ptr<Application> app;
  std::shared_ptr<Dispatcher> dispatcher;
  std::unique_ptr<IdleCloser> idle_closer;
};

// The steps in their order; the first failure returns at once with its
// message (a data directory that cannot be found, a store that cannot be
// opened or migrated) and the later steps do not run.
Result<RunningApp> setup_app(const SetupOptions& options);

// The setup hook of the window: setup_app with the shell's data directory,
// identifier and event sink. The host it returns keeps everything alive.
SetupHook make_setup_hook();

}  // namespace cv::app
