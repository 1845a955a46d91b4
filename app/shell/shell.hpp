// The two ways the program shows its pages: a desktop window, or a loopback
// HTTP server for a browser. Both run until the user or the page ends them.
#pragma once

#include <filesystem>

#include "app/command_host.hpp"
#include "app/shell/packaged_context.hpp"
#include "core/error.hpp"

namespace cv::app {

struct ShellRun {
  PackagedContext context;
  std::filesystem::path data_dir;
  SetupHook setup;
  int port = 0;  // browser mode; 0 picks a free port
  // The window may be driven by a WebDriver client (WebKitWebDriver, which
  // starts the program with --automation). Never on by default: a driver
  // reaches every command of the page.
  bool automation = false;
  // Another process holds the data folder: the window raises it over the
  // session bus where it can, and otherwise says so and ends.
  bool folder_held_elsewhere = false;
};

struct ShellOutcome {
  int exit_code = 0;
  // The page asked for a restart: the caller starts the program again.
  bool restart = false;
};

// Opens the main window and runs the GTK main loop on the calling thread,
// which becomes the shell's main thread. Returns when the last window closes,
// Quit is chosen, the page exits or restarts, or SIGINT/SIGTERM arrives.
Result<ShellOutcome> run_window_shell(const ShellRun& run);

// Serves the pages on 127.0.0.1, prints the address to open (token included)
// on standard output, and returns when the page exits or restarts or
// SIGINT/SIGTERM arrives.
Result<ShellOutcome> run_serve_shell(const ShellRun& run);

// The page bridges of the two modes and the self-test page.
AssetSet asset_set_bridge();
AssetSet asset_set_self_test();

// The origin of the packaged pages in the window.
inline constexpr std::string_view kAppScheme = "corvalith";
inline constexpr std::string_view kAppOrigin = "corvalith://app";

// Whether `uri` belongs to the packaged pages' origin (only those may be
// shown in the window).
bool is_app_uri(std::string_view uri);

}  // namespace cv::app
