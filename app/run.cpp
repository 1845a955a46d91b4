// Start-up in its fixed order; each step runs only when the one before it
// succeeded, and a failure ends the process with its message.
#include "app/run.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/commands/history.hpp"
#include "app/data_dir.hpp"
#include "app/echo_host.hpp"
#include "app/logging.hpp"
#include "app/shell/packaged_context.hpp"
#include "app/shell/shell.hpp"
#include "core/tls/tls_config.hpp"
#include "ssh/hop.hpp"

namespace cv::app {
namespace {

constexpr std::string_view kUsage =
    "Usage: corvalith [--serve [--port N]] [--self-test] [--automation]\n"
    "  --serve      serve the interface on 127.0.0.1 for a browser instead of opening a window\n"
    "  --port N     the port of --serve (default: a free one)\n"
    "  --self-test  open the bridge self-test page with the echo host\n"
    "  --automation let a WebDriver client (WebKitWebDriver) drive the window, for tests\n";

void fail(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// The echo host behind the self-test page; each report goes to standard
// output as one line "self-test: {…}".
Result<std::shared_ptr<CommandHost>> self_test_setup(const ShellServices& services) {
  return std::make_shared<EchoHost>(services.emit, [](const std::string& args) {
    std::fprintf(stdout, "self-test: %s\n", args.c_str());
    std::fflush(stdout);
  });
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  bool port_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--serve") {
      line.serve = true;
    } else if (arg == "--self-test") {
      line.self_test = true;
    } else if (arg == "--automation") {
      line.automation = true;
    } else if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--port") {
      int port = -1;
      const std::string value = i + 1 < args.size() ? args[++i] : std::string();
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || port < 1 || port > 65535) {
        line.error = fmt::format("--port needs a port number from 1 to 65535, not \"{}\".", value);
        return line;
      }
      line.port = port;
      port_given = true;
    } else {
      line.error = fmt::format("Unknown option \"{}\".", arg);
      return line;
    }
  }
  if (port_given && !line.serve) {
    line.error = "--port goes with --serve.";
  } else if (line.automation && line.serve) {
    line.error = "--automation goes with the window, not --serve.";
  }
  return line;
}

int run(int argc, char** argv, const SetupHook& setup) {
  const CommandLine line = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!line.error.empty()) {
    fail(line.error);
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  if (line.help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }

  ensure_crypto_provider();
  if (auto installed = install_logging(log_config_from_environment()); !installed) {
    fail(installed.error().message);
    return 1;
  }
  route_library_logs();
  // Builds the SSH client settings now, so what libssh lacks is logged at start-up.
  (void)ssh::default_client_settings();
  const Logger log("corvalith::run");

  auto context = build_packaged_context_on_thread();
  if (!context) {
    fail(context.error().message);
    return 1;
  }

  ShellRun shell;
  shell.context = std::move(*context);
  shell.setup = setup;
  shell.port = line.port;
  shell.automation = line.automation;
  if (line.self_test) {
    shell.context.pages = asset_set_self_test();
    shell.setup = self_test_setup;
  }
  auto data_dir = app_data_dir(shell.context.identifier);
  if (!data_dir) {
    fail(fmt::format("error while running Corvalith: {}", data_dir.error().message));
    return 1;
  }
  shell.data_dir = std::move(*data_dir);

  const bool serve = line.serve || !has_display();
  // Before anything reads or writes the data folder; held until the process
  // ends (or restarts itself, which takes it anew).
  auto folder_lock = DataFolderLock::take(shell.data_dir);
  if (!folder_lock) {
    log.warn("the data folder is not locked: {}", folder_lock.error().message);
  } else if (!folder_lock->held()) {
    if (serve) {
      fail(std::string(kDataFolderBusy));
      return 1;
    }
    shell.folder_held_elsewhere = true;
  }
  log.info("starting {} {} ({})", shell.context.product_name, shell.context.version, serve ? "browser mode" : "window");
  auto outcome = serve ? run_serve_shell(shell) : run_window_shell(shell);
  (void)wait_for_history_writes(std::chrono::seconds(5));
  if (!outcome) {
    const AppError& error = outcome.error();
    fail(error.action ? fmt::format("error while running Corvalith: {} {}", error.message, *error.action)
                      : fmt::format("error while running Corvalith: {}", error.message));
    return 1;
  }
  if (outcome->restart) {
    log.info("restarting");
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    fail(fmt::format("error while running Corvalith: cannot restart: {}", std::strerror(errno)));
    return 1;
  }
  return outcome->exit_code;
}

}  // namespace cv::app
