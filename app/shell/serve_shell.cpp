// Browser mode: the server, the facilities it offers and its lifetime.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/commands/history.hpp"
#include "app/commands/settings.hpp"
#include "app/logging.hpp"
#include "app/shell/channel.hpp"
#include "app/shell/close_guard.hpp"
#include "app/shell/facilities.hpp"
#include "app/shell/page_hold.hpp"
#include "app/shell/page_sessions.hpp"
#include "app/shell/serve.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/updater.hpp"
#include "app/state/app_state.hpp"

namespace cv::app {
namespace {

const Logger& log() {
  static const Logger logger("corvalith::serve");
  return logger;
}

// How long the end of serving gives the pages to store their drafts.
constexpr std::chrono::milliseconds kPagesStoreTime{750};

// The end of the serving, from a signal or from the page.
struct Stop {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;
  ShellOutcome outcome;

  void request(int code, bool restart) {
    {
      std::lock_guard lock(mutex);
      if (requested) return;
      requested = true;
      outcome.exit_code = code;
      outcome.restart = restart;
    }
    wake.notify_all();
  }
};

class ServeProcess final : public ProcessControl {
 public:
  explicit ServeProcess(Stop& stop) : stop_(stop) {}
  void exit(int code) override { stop_.request(code, false); }
  void restart() override { stop_.request(0, true); }

 private:
  Stop& stop_;
};

// Events may come from the host's tasks after the server is gone; the relay
// drops them then.
struct EventRelay {
  std::mutex mutex;
  ServeServer* server = nullptr;
};

}  // namespace

Result<ShellOutcome> run_serve_shell(const ShellRun& run) {
  const auto bridge = asset_set_bridge().find("/http.js");
  ServeServer server(ServeConfig{run.port, run.context.pages, bridge ? std::string(bridge->bytes()) : std::string(),
                                 run.context.content_policy, {}, {}});
  auto relay = std::make_shared<EventRelay>();
  relay->server = &server;

  ShellServices services;
  services.app_identifier = run.context.identifier;
  services.data_dir = run.data_dir;
  services.emit = [relay](std::string_view event, std::string payload) {
    std::lock_guard lock(relay->mutex);
    if (relay->server) relay->server->emit(event, std::move(payload));
  };
  // Signals are taken by one waiting thread; every other thread inherits
  // the blocked mask: the host's threads too, which the set-up starts, or a
  // signal could land on one of them and end the program at once, its
  // jobs' tools running on.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The terminal it was started from closing: an end like any other, its jobs stopped and told.
  sigaddset(&signals, SIGHUP);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);

  auto host = run.setup(services);
  if (!host) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::unexpected(std::move(host.error()));
  }

  Stop stop;
  ServeProcess process(stop);
  BrowserDialogs dialogs;
  std::error_code ec;
  auto updater = std::make_shared<Updater>(UpdaterConfig{effective_feed_url(run.context.update_feed.url),
                                                         run.context.update_feed.public_key, run.context.version,
                                                         std::filesystem::read_symlink("/proc/self/exe", ec)});
  Facilities facilities(dialogs, updater, process, nullptr);
  Channel channel(**host, run.context.permissions, &facilities);
  PageSessions pages(*host);
  PageHold hold(services.emit);
  server.set_route([&channel, &pages, &hold](std::string command, std::string args, std::string page, Reply reply) {
    if (command == "page_hold") {
      auto [ok, json] = hold.call(page, args);
      reply(ok, std::move(json));
      return;
    }
    if (auto refused = hold.refusal(page, command)) {
      reply(false, std::move(*refused));
      return;
    }
    Reply once = pages.track(page, command, args, reply_once(std::move(reply), command));
    channel.route(std::move(command), std::move(args), std::move(once));
  });
  server.set_page_streams([&hold](const std::string& page, bool open) { hold.page_streaming(page, open); });
  const auto* state_source = dynamic_cast<const SessionStateSource*>(host->get());
  std::shared_ptr<AppState> page_state = state_source ? state_source->session_state() : nullptr;
  server.set_page_gone([&pages, &hold, page_state, emit = services.emit](const std::string& page) {
    hold.page_gone(page);
    // Counted before the sessions go: the next page says what went with them.
    const std::vector<std::string> open = page_state ? CloseGuard(page_state).sessions_to_settle()
                                                     : std::vector<std::string>{};
    const PageSessions::Closed closed = pages.page_gone(page);
    std::string text = page_left_notice(closed.connections, transactions_among(closed.sessions, open));
    if (text.empty() || !page_state) return;
    log().warn("the next page says: {}", text);
    // Off the server's loop, which the store would hold; a page loaded
    // already reads the notices again when told.
    std::thread([page_state, emit, text = std::move(text)]() mutable {
      if (auto noted = add_start_notice(*page_state, std::move(text)); !noted) {
        log().error("the next page will not tell what the page's end closed: {}", noted.error().message);
        return;
      }
      if (emit) emit("start-notices", "null");
    }).detach();
  });
  server.set_control_commands(
      [host = *host](std::string_view command) { return host->is_control_command(command); });

  auto port = server.start();
  if (!port) {
    // The host's threads may still emit while the server goes away.
    {
      std::lock_guard lock(relay->mutex);
      relay->server = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::unexpected(std::move(port.error()));
  }
  std::thread signal_waiter([&stop, signals] {
    int received = 0;
    sigwait(&signals, &received);
    stop.request(0, false);
  });
  // Printed once, and never logged: the token is the only key to the server.
  std::fprintf(stdout, "Corvalith is serving on 127.0.0.1 only. Open this address in a browser:\n%s\n",
               server.url().c_str());
  std::fflush(stdout);

  {
    std::unique_lock lock(stop.mutex);
    stop.wake.wait(lock, [&] { return stop.requested; });
  }
  // Wakes the waiter when the page ended the serving.
  pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();
  // The pages store the drafts they hold for the next start; their writes
  // are still served for this moment.
  server.emit("app-closing", "null");
  std::this_thread::sleep_for(kPagesStoreTime);
  {
    std::lock_guard lock(relay->mutex);
    relay->server = nullptr;
  }
  // A restore's or a backup's tool would outlive the program in a group of
  // its own and stop as if done at the early end of its input.
  const auto* sessions = dynamic_cast<const SessionStateSource*>(host->get());
  const CloseGuard guard(sessions ? sessions->session_state() : nullptr);
  guard.stop_jobs(kStopJobsLimit);
  guard.note_transactions_left();
  guard.note_workspaces_not_kept();
  if (guard.jobs_left() > 0 && !stop.outcome.restart) {
    // A job's thread that outlived the limit waits on what no stop reaches,
    // and the server's requests and the host would wait for it as long; its
    // record lets the next start clean up after it.
    (void)wait_for_history_writes(std::chrono::seconds(2));
    std::fflush(nullptr);
    std::_Exit(stop.outcome.exit_code);
  }
  server.stop();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return stop.outcome;
}

}  // namespace cv::app
