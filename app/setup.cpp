// The application's set-up.
#include "app/setup.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "app/commands/settings.hpp"
#include "app/compare/compare_registry.hpp"
#include "app/data_dir.hpp"
#include "app/shell/close_guard.hpp"
#include "app/state/app_state.hpp"
#include "app/sync/folder_sync.hpp"
#include "ssh/host_key_store.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"

namespace cv::app {
namespace {

// The window's command host: the dispatcher, with the rest of the running
// application kept alive behind it.
class AppHost final : public CommandHost, public SessionStateSource {
 public:
  explicit AppHost(RunningApp running) : running_(std::move(running)) {}
  // Kept compares end with the program; their journals go with them.
  ~AppHost() override { running_.app->compares->clear(); }
  void call(std::string command, std::string args_json, Reply reply) override {
    running_.dispatcher->call(std::move(command), std::move(args_json), std::move(reply));
  }
  bool is_control_command(std::string_view command) const override {
    return running_.dispatcher->is_control_command(command);
  }
  std::shared_ptr<AppState> session_state() const override { return running_.app->state; }

 private:
  RunningApp running_;
};

// How long the close waits for the folder sync's own threads.
constexpr std::chrono::seconds kBackgroundEndLimit{5};

}  // namespace

RunningApp::~RunningApp() {
  if (!app || !app->folder_sync) return;
  app->folder_sync->end_waits();
  // A command still running may ask for a sync: the commands end first.
  idle_closer.reset();
  dispatcher.reset();
  // The watchers' threads and the syncs they started hold the application
  // and nobody joins them: one still running as the process exits runs on
  // into the destructors of the libraries it is in. A run that already has
  // the folder ends within the bound; waits for the folder end at once.
  (void)app->folder_sync->stop_and_wait(kBackgroundEndLimit);
}

Result<RunningApp> setup_app(const SetupOptions& options) {
  RunningApp running;

  if (options.data_dir) {
    running.data_dir = *options.data_dir;
  } else {
    auto dir = app_data_dir(options.identifier);
    if (!dir) return std::unexpected(std::move(dir.error()));
    running.data_dir = std::move(*dir);
  }

  if (auto prepared = prepare_data_dir(running.data_dir); !prepared) {
    return std::unexpected(std::move(prepared.error()));
  }
  auto opened = store::LocalStore::open((running.data_dir / "corvalith.db").string());
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<store::LocalStore> local = std::move(*opened);

  // Reads no file until a hop asks.
  std::shared_ptr<ssh::HostKeyStore> host_keys =
      ssh::new_host_key_store(running.data_dir / "known_hosts");

  // Contacts nothing until a command asks for a secret.
  std::shared_ptr<store::SecretStore> secrets;
  if (options.memory_secrets) {
    secrets = std::make_shared<store::MemorySecretStore>();
  } else {
    secrets = std::make_shared<store::SystemSecretStore>(options.identifier);
  }

  AppStateOptions state_options;
  state_options.emit = options.emit;
  state_options.data_dir = running.data_dir.string();
  auto app = std::make_shared<Application>();
  app->state = std::make_shared<AppState>(std::move(local), std::move(secrets),
                                          std::move(host_keys), std::move(state_options));
  {
    // Jobs the last run left unfinished (it was killed or crashed): said at
    // this start as the end's own stop says them, their partial files gone.
    const std::filesystem::path records = running.data_dir / "running-jobs";
    for (AbandonedJob& job : take_abandoned_jobs(records)) {
      const bool sessions_left = !job.record.empty();
      if (!job.told) {
        std::string text = stopped_job_notice(job.what, job.left);
        // A kill leaves the tool's server session running on (waiting on a
        // lock, say): it would still change the database.
        if (sessions_left) text += " Its session on the server is ended when that connection is next opened.";
        if (auto noted = add_start_notice(*app->state, std::move(text)); !noted) {
          return std::unexpected(std::move(noted.error()));
        }
      }
      if (sessions_left) {
        app->state->transfers().keep_server_work_left(
            {std::move(job.what), std::move(job.connection_id), std::move(job.session_mark), std::move(job.record)});
      }
    }
    app->state->transfers().keep_records_in(records);
  }
  app->folder_sync = std::make_shared<FolderSync>();
  app->compares = std::make_shared<CompareRegistry>();
  if (options.folder_sync_background) {
    // The hook and the start-up task hold the application weakly: neither
    // may keep it alive after the shell lets it go.
    std::weak_ptr<Application> weak_app = app;
    app->folder_sync->scripts_sync_requested = [weak_app] {
      if (auto live = weak_app.lock()) request_scripts_folder_sync(*live);
    };
    app->folder_sync->connection_sync_requested = [weak_app] {
      if (auto live = weak_app.lock()) request_connection_sync(*live);
    };
    std::thread([weak_app, task = BackgroundTask(app->folder_sync->background)] {
      if (auto live = weak_app.lock()) start_folder_sync(*live);
    }).detach();
  }

  running.app = app;
  running.dispatcher = std::make_shared<Dispatcher>(app);
  running.idle_closer = std::make_unique<IdleCloser>(app->state);
  return running;
}

SetupHook make_setup_hook() {
  return [](const ShellServices& shell) -> Result<std::shared_ptr<CommandHost>> {
    SetupOptions options{.data_dir = shell.data_dir,
                         .identifier = shell.app_identifier,
                         .memory_secrets = false,
                         .emit = shell.emit,
                         .folder_sync_background = true};
    auto running = setup_app(options);
    if (!running) return std::unexpected(std::move(running.error()));
    return std::make_shared<AppHost>(std::move(*running));
  };
}

}  // namespace cv::app
